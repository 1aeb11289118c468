#include "ntddk.h"
#include "plat/clock.h"
#include "plat/nt/kernel.h"
#include "plat/nt/spin_lock_counts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace
{

LARGE_INTEGER relative(LONGLONG ms)
{
    LARGE_INTEGER t;
    t.QuadPart = -ms * plat::kTicksPerMillisecond;
    return t;
}

LARGE_INTEGER poll()
{
    LARGE_INTEGER t;
    t.QuadPart = 0;
    return t;
}

struct DispatcherTest : ::testing::Test
{
    plat::ScopedVirtualClock virtualClock;
    plat::Clock &clock = plat::Clock::get();
};

TEST_F(DispatcherTest, WaitAnyReturnsTheLowestSignalledIndex)
{
    KEVENT events[3];
    for (auto &e : events)
        KeInitializeEvent(&e, NotificationEvent, FALSE);
    KeSetEvent(&events[2], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER zero = poll();
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
}

TEST_F(DispatcherTest, SynchronizationEventReleasesOneWaiterAndResets)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> passed{0};
    auto waiter = [&] {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ++passed;
    };
    std::thread a = clock.spawn(waiter), b = clock.spawn(waiter);
    clock.waitUntilIdle();
    KeSetEvent(&event, 0, FALSE);
    clock.waitUntilIdle();
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    KeSetEvent(&event, 0, FALSE);
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2);
}

TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> passed{0};
    auto waiter = [&] {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        ++passed;
    };
    std::thread a = clock.spawn(waiter), b = clock.spawn(waiter);
    clock.waitUntilIdle();
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    a.join();
    b.join();
    EXPECT_EQ(passed.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
}

TEST_F(DispatcherTest, RelativeTimeoutExpiresOnTheVirtualClock)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread t = clock.spawn([&] {
        LARGE_INTEGER timeout = relative(1500);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    });
    clock.waitUntilIdle();
    clock.advance(1499ms);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    clock.advance(1ms);
    t.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, AbsoluteTimeoutIsSystemTime)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    LARGE_INTEGER deadline;
    KeQuerySystemTime(&deadline);
    deadline.QuadPart += 2 * plat::kTicksPerSecond;
    std::thread t =
        clock.spawn([&] { result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline); });
    clock.waitUntilIdle();
    clock.advance(1s);
    EXPECT_EQ(result.load(), STATUS_PENDING);
    clock.advance(1s);
    t.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitAllWaitsForEveryObjectAndConsumesThemTogether)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread t = clock.spawn([&] {
        PVOID objects[2] = {&a, &b};
        result =
            KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    clock.waitUntilIdle();
    KeSetEvent(&a, 0, FALSE);
    clock.waitUntilIdle();
    EXPECT_EQ(result.load(), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&a), 1); // not taken while b is still clear
    KeSetEvent(&b, 0, FALSE);
    t.join();
    EXPECT_EQ(result.load(), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(DispatcherTest, SemaphoreCountsReleasesAndRefusesPastItsLimit)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
    LARGE_INTEGER zero = poll();
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    EXPECT_DEATH(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), "exceeds the limit");
}

// Sets and waits that need no lock race with those that block: no wake-up is lost (the ping-pong
// would hang) and no signal is taken twice (the counts would not add up).
TEST_F(DispatcherTest, LockFreeSetsAndWaitsRaceWithBlockingOnes)
{
    constexpr int kRounds = 20000;
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::thread other = clock.spawn([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    std::thread self = clock.spawn([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            KeSetEvent(&ping, 0, FALSE);
            KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
        }
    });
    other.join();
    self.join();
    EXPECT_EQ(KeReadStateEvent(&ping), 0);
    EXPECT_EQ(KeReadStateEvent(&pong), 0);

    // Pairs taken by a WaitAll against single counts taken by polls that need no lock.
    constexpr LONG kReleases = 20000;
    KSEMAPHORE first, second;
    KeInitializeSemaphore(&first, 0, kReleases);
    KeInitializeSemaphore(&second, 0, kReleases);
    std::atomic<bool> released{false};
    long pairs = 0, singles = 0;
    std::thread producer = clock.spawn([&] {
        for (LONG i = 0; i < kReleases; ++i)
        {
            KeReleaseSemaphore(&first, 0, 1, FALSE);
            KeReleaseSemaphore(&second, 0, 1, FALSE);
        }
        released = true;
    });
    std::thread both = clock.spawn([&] {
        PVOID objects[2] = {&first, &second};
        for (;;)
        {
            bool last = released;
            LARGE_INTEGER zero = poll();
            if (KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr) ==
                STATUS_WAIT_0)
                ++pairs;
            else if (last)
                break;
        }
    });
    std::thread one = clock.spawn([&] {
        for (;;)
        {
            bool last = released;
            LARGE_INTEGER zero = poll();
            if (KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, &zero) == STATUS_WAIT_0)
                ++singles;
            else if (last)
                break;
        }
    });
    producer.join();
    both.join();
    one.join();
    EXPECT_EQ(KeReadStateSemaphore(&first), 0);
    EXPECT_EQ(KeReadStateSemaphore(&first) + pairs + singles, kReleases);
    EXPECT_EQ(KeReadStateSemaphore(&second) + pairs, kReleases);
}

// A waiter may free its event as soon as its wait returns: the set that woke it, with or without the
// lock, touches the event no more (the sanitizers see it when it does).
TEST_F(DispatcherTest, AWaiterFreesItsEventTheMomentItsWaitReturns)
{
    constexpr int kRounds = 5000;
    std::atomic<KEVENT *> published{nullptr};
    std::thread setter = clock.spawn([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            KEVENT *event;
            while (!(event = published.exchange(nullptr)))
                std::this_thread::yield();
            KeSetEvent(event, 0, FALSE);
        }
    });
    std::thread waiter = clock.spawn([&] {
        for (int i = 0; i < kRounds; ++i)
        {
            auto event = std::make_unique<KEVENT>();
            KeInitializeEvent(event.get(), i % 2 ? SynchronizationEvent : NotificationEvent, FALSE);
            published = event.get();
            KeWaitForSingleObject(event.get(), Executive, KernelMode, FALSE, nullptr);
        }
    });
    setter.join();
    waiter.join();
}

TEST_F(DispatcherTest, DelayExecutionSleepsOnTheClock)
{
    std::atomic<bool> done{false};
    std::thread t = clock.spawn([&] {
        LARGE_INTEGER interval = relative(10);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        done = true;
    });
    clock.waitUntilIdle();
    clock.advance(9ms);
    EXPECT_FALSE(done.load());
    clock.advance(1ms);
    t.join();
    EXPECT_TRUE(done.load());
}

using IrqlRulesDeathTest = DispatcherTest;

TEST_F(IrqlRulesDeathTest, WaitingAbovePassiveLevelAborts)
{
    // Signalled too: even a wait that would not block.
    for (BOOLEAN state : {FALSE, TRUE})
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, state);
        EXPECT_DEATH(
            {
                plat::nt::ScopedIrql raised(DISPATCH_LEVEL);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            },
            "only block at PASSIVE_LEVEL");
    }
    EXPECT_DEATH(
        {
            plat::nt::ScopedIrql raised(APC_LEVEL);
            LARGE_INTEGER interval = relative(1);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        },
        "only block at PASSIVE_LEVEL");
}

TEST_F(IrqlRulesDeathTest, AnObjectNeverInitialisedIsAViolation)
{
    KEVENT zeroed{};
    LARGE_INTEGER zero = poll();
    EXPECT_DEATH(KeWaitForSingleObject(&zeroed, Executive, KernelMode, FALSE, &zero), "not an initialised");
    EXPECT_DEATH(KeSetEvent(&zeroed, 0, FALSE), "not an initialised");
}

TEST_F(IrqlRulesDeathTest, PollingAtDispatchLevelIsAllowed)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    plat::nt::ScopedIrql raised(DISPATCH_LEVEL);
    LARGE_INTEGER zero = poll();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
}

TEST(SpinLockTest, RaisesToDispatchLevelAndRestores)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

TEST(SpinLockDeathTest, RecursionAndForeignReleaseAreViolations)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(
        {
            KIRQL first;
            KIRQL second;
            KeAcquireSpinLock(&lock, &first);
            KeAcquireSpinLock(&lock, &second);
        },
        "already held by this thread");
    EXPECT_DEATH(
        {
            plat::nt::ScopedIrql raised(DISPATCH_LEVEL);
            KeReleaseSpinLockFromDpcLevel(&lock);
        },
        "not held by this thread");
    EXPECT_DEATH(
        {
            plat::nt::ScopedIrql raised(DISPATCH_LEVEL);
            KeLowerIrql(HIGH_LEVEL);
        },
        "above the current IRQL");
}

TEST(SpinLockTest, ExcludesConcurrentHolders)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i)
        {
            KLOCK_QUEUE_HANDLE handle;
            KeAcquireInStackQueuedSpinLock(&lock, &handle);
            ++counter;
            KeReleaseInStackQueuedSpinLock(&handle);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
}

std::atomic<int> g_kernelSpinLocks{0};

// Every way of taking a kernel spin lock reports once, also those the kernel makes of its own entries
// (the queued locks, the cancel lock); a release reports nothing, nor does anything once it is unset.
TEST(SpinLockTest, EveryAcquisitionReachesTheCounterOnce)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    plat::nt::countSpinLocks([](plat::nt::SpinLockKind kind) {
        if (kind == plat::nt::SpinLockKind::Kernel)
            ++g_kernelSpinLocks;
    });
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    KeReleaseInStackQueuedSpinLock(&handle);
    {
        plat::nt::ScopedIrql dpc(DISPATCH_LEVEL);
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
        ASSERT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    IoAcquireCancelSpinLock(&old);
    IoReleaseCancelSpinLock(old);
    plat::nt::countSpinLocks(nullptr);
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(g_kernelSpinLocks.load(), 6);
}

} // namespace
