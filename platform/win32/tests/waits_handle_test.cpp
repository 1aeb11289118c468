// Handles, events and waits of the user-mode side, without a kernel host.
#include "windows.h"

#include "plat/clock.h"
#include "plat/win32/objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Owns a set of events that all start unsignalled, one for each flag given: TRUE for manual reset,
// FALSE for auto reset. Threads waiting on them must be joined before it goes out of scope, since
// the destructor closes the handles.
struct Events
{
    std::vector<HANDLE> handles;
    Events(std::initializer_list<BOOL> manualReset)
    {
        for (BOOL manual : manualReset)
            handles.push_back(CreateEventW(nullptr, manual, FALSE, nullptr));
    }
    ~Events()
    {
        for (HANDLE h : handles)
            CloseHandle(h);
    }
    HANDLE operator[](size_t i) const
    {
        return handles[i];
    }
    // Looking is a real wait with time-out 0, so it takes the signal of an auto-reset event: a
    // second look returns false unless the event was set again. A manual-reset event stays as it
    // was.
    bool signalled(size_t i) const
    {
        return WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0;
    }
};

TEST(HandleTest, HandlesAreSmallMultiplesOfFourThatCloseOnce)
{
    size_t before = plat::win32::openHandleCount();
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(a) % 4, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(plat::win32::openHandleCount(), before + 2);
    EXPECT_TRUE(CloseHandle(a));
    // A closed handle names nothing any more: closing it again and setting it both fail, while b,
    // opened beside it, goes on working.
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The low bits of a handle are the caller's: they name the same object.
    EXPECT_TRUE(SetEvent(reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(b) | 1)));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(b));
    EXPECT_EQ(plat::win32::openHandleCount(), before);
}

TEST(HandleTest, NullAndThePseudoHandleBehaveAsOnWindows)
{
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // INVALID_HANDLE_VALUE is the current process: closing it does nothing, waiting on it never ends.
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(WaitForSingleObject(INVALID_HANDLE_VALUE, 0), WAIT_TIMEOUT);
    // The pseudo handle is valid for closing and waiting, but it names a process and not an event,
    // so setting it is refused.
    EXPECT_FALSE(SetEvent(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(HandleTest, TheLastErrorBelongsToTheThread)
{
    SetLastError(1234);
    DWORD other = 0;
    // Joined at once, so "other" is complete when it is read, and the 1234 set before must have
    // survived the other thread's 77.
    std::thread([&] {
        SetLastError(77);
        other = GetLastError();
    }).join();
    EXPECT_EQ(other, 77u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(HandleTest, DeviceCallsRefuseHandlesThatAreNoDevice)
{
    // An open, valid handle of the wrong kind: the calls must look at what the handle names, not
    // just whether it exists. The last two calls try the pseudo handle and null instead.
    Events events{TRUE};
    DWORD bytes;
    char buffer[4];
    OVERLAPPED ov{};
    LARGE_INTEGER zero{};
    EXPECT_FALSE(DeviceIoControl(events[0], 0, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(events[0], buffer, sizeof(buffer), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetOverlappedResult(events[0], &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CancelIoEx(INVALID_HANDLE_VALUE, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetFilePointerEx(nullptr, zero, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(HandleTest, OpensOutsideADeviceOrWithoutAMachineFail)
{
    const char *saved = std::getenv("PELMORA_MACHINE");
    // Copied before the variable is removed, because the pointer from getenv may no longer be
    // valid after that.
    std::string machine = saved ? saved : "";
    ::unsetenv("PELMORA_MACHINE");
    EXPECT_EQ(CreateFileW(L"\\\\.\\Pelmora", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The two opens fail differently: a device name reports a missing file, a path on a drive
    // reports a missing path.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND); // no kernel, no device
    EXPECT_EQ(CreateFileW(L"C:\\Program Files\\x.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Put back only if it was set before, so that later tests find the environment as it was, an
    // absent variable included.
    if (saved)
        ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
}

TEST(EventTest, AnAutoResetEventReleasesOneWaiterAManualOneAll)
{
    // Runs the same steps for both kinds: with three waiters, one signal releases 1 from the
    // auto-reset event and 3 from the manual one.
    for (BOOL manual : {FALSE, TRUE})
    {
        Events events{manual};
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(plat::Clock::get().spawn([&] {
                if (WaitForSingleObject(events[0], INFINITE) == WAIT_OBJECT_0)
                    ++released;
            }));
        // The waiters were spawned through the clock, so this returns once all three are blocked.
        // Without it a thread might reach its wait only after the signal, and the count would
        // prove nothing.
        plat::Clock::get().waitUntilIdle();
        ASSERT_TRUE(SetEvent(events[0]));
        plat::Clock::get().waitUntilIdle();
        EXPECT_EQ(released, manual ? 3 : 1);
        EXPECT_EQ(events.signalled(0), manual == TRUE); // the one released waiter took it
        // Lets the remaining waiters of the auto-reset event go, one for each signal. The idle
        // wait in between matters: setting an event that is already signalled adds nothing, so two
        // quick signals could release only one thread.
        while (released < 3)
        {
            SetEvent(events[0]);
            plat::Clock::get().waitUntilIdle();
        }
        for (std::thread &t : waiters)
            t.join();
        // The manual event is still signalled after releasing everyone, and only a reset ends
        // that.
        ResetEvent(events[0]);
        EXPECT_FALSE(events.signalled(0));
    }
}

TEST(WaitTest, AWaitForAnyReturnsTheLowestSignalledObject)
{
    Events events{FALSE, TRUE, FALSE};
    SetEvent(events[2]);
    SetEvent(events[1]);
    // Event 2 was set first, but the position in the array decides, not the order of the signals,
    // so index 1 is returned.
    EXPECT_EQ(WaitForMultipleObjects(3, events.handles.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_TRUE(events.signalled(2)); // only the one returned was taken
    // The same object twice is allowed in a wait for any.
    HANDLE twice[2] = {events[0], events[0]};
    SetEvent(events[0]);
    // Both entries are signalled through the one event, and again the lower index wins.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitTest, AWaitForAllTakesEveryObjectAtOnceOrNone)
{
    Events events{FALSE, FALSE};
    SetEvent(events[0]);
    // WAIT_FAILED serves as the mark for "has not returned yet", since a successful wait cannot
    // store it.
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter = plat::Clock::get().spawn(
        [&] { result = WaitForMultipleObjects(2, events.handles.data(), TRUE, INFINITE); });
    // The waiter has to be blocked with only event 0 signalled before the test looks; otherwise
    // the partial set would not have been tested.
    plat::Clock::get().waitUntilIdle();
    EXPECT_EQ(result, WAIT_FAILED);
    EXPECT_TRUE(events.signalled(0)); // a wait for all leaves a partial set alone...
    SetEvent(events[0]);              // (looking took it: signal it again)
    SetEvent(events[1]);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_FALSE(events.signalled(0)); // ...and takes the whole set when it is complete
    EXPECT_FALSE(events.signalled(1));

    HANDLE twice[2] = {events[0], events[0]};
    // Waiting for all with the same handle twice is refused, although a wait for any accepts it.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WaitTest, BadWaitsFail)
{
    Events events{TRUE};
    // One handle repeated 65 times, one more than a wait may take. The vector only holds copies;
    // the event itself is closed once, by "events".
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, events[0]);
    struct Case
    {
        DWORD count;
        const HANDLE *handles;
        DWORD error;
    } cases[] = {{0, many.data(), ERROR_INVALID_PARAMETER},
                 {MAXIMUM_WAIT_OBJECTS + 1, many.data(), ERROR_INVALID_PARAMETER},
                 {1, nullptr, ERROR_INVALID_PARAMETER}};
    for (const Case &c : cases)
    {
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    SetEvent(events[0]);
    // Exactly 64 handles are still allowed, even though they all name the same object.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitTest, TimeOutsAndSleepsRunOnTheVirtualClock)
{
    plat::ScopedVirtualClock virtualClock;
    plat::Clock &clock = plat::Clock::get();
    Events events{FALSE, FALSE};
    std::atomic<DWORD> result{WAIT_FAILED};
    std::atomic<bool> slept{false};
    std::thread waiter =
        clock.spawn([&] { result = WaitForMultipleObjects(2, events.handles.data(), FALSE, 5000); });
    std::thread sleeper = clock.spawn([&] {
        Sleep(2000);
        slept = true;
    });
    // Both threads must have entered their waits at time 0 before the clock moves; a later start
    // would push their deadlines back and spoil the sums below.
    clock.waitUntilIdle();
    clock.advance(1999ms);
    clock.waitUntilIdle();
    EXPECT_FALSE(slept);
    clock.advance(1ms);
    sleeper.join();
    EXPECT_TRUE(slept);
    // 2000 ms have passed so far, so this brings the clock to 4999, one short of the 5000 ms
    // time-out.
    clock.advance(2999ms);
    clock.waitUntilIdle();
    EXPECT_EQ(result, WAIT_FAILED); // one millisecond to go
    clock.advance(1ms);
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);

    // A signal before the deadline wins, and leaves no timer behind.
    waiter = clock.spawn([&] { result = WaitForSingleObject(events[1], 5000); });
    // The second wait starts at 5000 and would end at 10000. It must be blocked, with its timer
    // set, before the signal comes, or the last check would find no timer whether or not one is
    // removed.
    clock.waitUntilIdle();
    SetEvent(events[1]);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_FALSE(clock.nextDeadline());
}

} // namespace
