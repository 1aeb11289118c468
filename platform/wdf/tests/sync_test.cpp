#include "wdf_test_support.h"

#include "plat/nt/kernel.h"
#include "plat/nt/spin_lock_counts.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace wdftest;
using namespace std::chrono_literals;

namespace
{

using WaitLockTest = DriverTest;
using WaitLockDeathTest = DriverTest;
using SpinLockTest = DriverTest;
using SpinLockDeathTest = DriverTest;

TEST_F(WaitLockTest, ATimedAcquireGivesUpWhenTheVirtualTimeOutPasses)
{
    WDFWAITLOCK lock = context->lock;
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter = clock.spawn([&] {
        LONGLONG timeout = -10 * plat::kTicksPerSecond;
        result = WdfWaitLockAcquire(lock, &timeout);
    });
    clock.waitUntilIdle();
    clock.advance(9s);
    clock.waitUntilIdle();
    EXPECT_EQ(result.load(), STATUS_PENDING);
    clock.advance(1s);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
    WdfWaitLockRelease(lock);
}

TEST_F(WaitLockTest, AZeroTimeOutOnlyTriesAndAWaiterGetsTheLockOnRelease)
{
    WDFWAITLOCK lock = context->lock;
    {
        plat::nt::ScopedIrql dispatch(DISPATCH_LEVEL);
        LONGLONG zero = 0;
        ASSERT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_SUCCESS);
    }
    std::atomic<NTSTATUS> tried{STATUS_PENDING}, waited{STATUS_PENDING};
    std::thread other = clock.spawn([&] {
        LONGLONG zero = 0;
        tried = WdfWaitLockAcquire(lock, &zero);
        waited = WdfWaitLockAcquire(lock, nullptr);
        WdfWaitLockRelease(lock);
    });
    clock.waitUntilIdle();
    EXPECT_EQ(tried.load(), STATUS_TIMEOUT);
    EXPECT_EQ(waited.load(), STATUS_PENDING);
    WdfWaitLockRelease(lock);
    other.join();
    EXPECT_EQ(waited.load(), STATUS_SUCCESS);
}

TEST_F(WaitLockDeathTest, AcquiringTheLockTheThreadHoldsIsAViolation)
{
    ASSERT_EQ(WdfWaitLockAcquire(context->lock, nullptr), STATUS_SUCCESS);
    EXPECT_DEATH(WdfWaitLockAcquire(context->lock, nullptr), "already held by this thread.*would deadlock");
    WdfWaitLockRelease(context->lock);
}

TEST_F(WaitLockDeathTest, ReleasingALockTheThreadDoesNotHoldIsAViolation)
{
    EXPECT_DEATH(WdfWaitLockRelease(context->lock),
                 "WdfWaitLockRelease: WDFWAITLOCK .* is not held by this thread");
}

TEST_F(WaitLockDeathTest, WaitingForTheLockAbovePassiveLevelIsAViolation)
{
    plat::nt::ScopedIrql dispatch(DISPATCH_LEVEL);
    LONGLONG timeout = -1;
    EXPECT_DEATH(WdfWaitLockAcquire(context->lock, &timeout),
                 "time-out at IRQL 2; it may only be called at PASSIVE");
    EXPECT_DEATH(WdfWaitLockAcquire(context->lock, nullptr), "at IRQL 2; it may only be called at PASSIVE");
}

TEST_F(WaitLockDeathTest, DeletingAHeldLockIsAViolation)
{
    WDFWAITLOCK lock;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    EXPECT_DEATH(WdfObjectDelete(lock), "was deleted while a thread holds it");
    WdfWaitLockRelease(lock);
}

TEST_F(SpinLockTest, AcquireRaisesToDispatchLevelAndReleaseRestoresTheCallersLevel)
{
    for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)})
    {
        plat::nt::ScopedIrql level(start);
        WdfSpinLockAcquire(context->spinLock);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        WdfSpinLockRelease(context->spinLock);
        EXPECT_EQ(KeGetCurrentIrql(), start);
    }
}

std::atomic<int> g_spinLocksOfKind[2];

// A framework spin lock counts as one of its kind and, as it takes a kernel spin lock, one of those.
TEST_F(SpinLockTest, AnAcquisitionReachesTheCounterAsAFrameworkAndAKernelLock)
{
    plat::nt::countSpinLocks(
        [](plat::nt::SpinLockKind kind) { ++g_spinLocksOfKind[static_cast<int>(kind)]; });
    WdfSpinLockAcquire(context->spinLock);
    WdfSpinLockRelease(context->spinLock);
    plat::nt::countSpinLocks(nullptr);
    EXPECT_EQ(g_spinLocksOfKind[static_cast<int>(plat::nt::SpinLockKind::Framework)].load(), 1);
    EXPECT_EQ(g_spinLocksOfKind[static_cast<int>(plat::nt::SpinLockKind::Kernel)].load(), 1);
}

TEST_F(SpinLockTest, TheLockExcludesOtherThreads)
{
    WDFSPINLOCK lock = context->spinLock;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i)
        {
            WdfSpinLockAcquire(lock);
            long seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
            WdfSpinLockRelease(lock);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

TEST_F(SpinLockDeathTest, AcquiringTheSpinLockTwiceIsAViolation)
{
    WdfSpinLockAcquire(context->spinLock);
    EXPECT_DEATH(WdfSpinLockAcquire(context->spinLock), "already held by this thread");
    WdfSpinLockRelease(context->spinLock);
}

} // namespace
