// Threads: their handles are signalled when they end, they count for idle detection, and the
// installed memory comes from the machine's configuration.
#include "windows.h"

#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace
{

using namespace std::chrono_literals;

// Holds the thread until the test sets the event, so the test can look at a thread that is
// certainly still running. The return value becomes the exit code.
DWORD WINAPI waitThenReturn(LPVOID parameter)
{
    HANDLE go = static_cast<HANDLE>(parameter);
    WaitForSingleObject(go, INFINITE);
    return 42;
}

TEST(Threads, AHandleIsSignalledWhenTheThreadEndsAndKeepsItsExitCode)
{
    size_t before = plat::win32::openHandleCount();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, waitThenReturn, go, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    // A time-out of 0 only polls: the thread is blocked on the event, so its handle cannot be
    // signalled yet.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // The thread has ended by now, so nothing waits on the event any more when it is closed next.
    CloseHandle(thread);
    CloseHandle(go);
    EXPECT_EQ(plat::win32::openHandleCount(), before);
}

TEST(Threads, RefusedRequestsAndInjectedFailuresLeaveNoHandle)
{
    plat::ScopedFaults faults;
    size_t before = plat::win32::openHandleCount();
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // A suspended start is refused outright, not ignored: a caller that counts on the thread
    // standing still must not get a running one.
    EXPECT_EQ(CreateThread(nullptr, 0, waitThenReturn, nullptr, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    // The fault is armed as an NTSTATUS, but the caller sees the Win32 error
    // ERROR_NOT_ENOUGH_MEMORY.
    plat::Faults::arm("CreateThread", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CreateThread(nullptr, 0, waitThenReturn, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    // All three failed creations must have given back whatever handle they had reserved.
    EXPECT_EQ(plat::win32::openHandleCount(), before);
}

// The flag is set only after the sleep, so it tells the test whether the five seconds have passed
// for this thread.
DWORD WINAPI sleepFiveSeconds(LPVOID parameter)
{
    Sleep(5000);
    static_cast<std::atomic<bool> *>(parameter)->store(true);
    return 0;
}

TEST(Threads, AThreadTakesPartInIdleDetectionFromItsCreation)
{
    // Sleep follows this clock, so the five seconds pass only when the test advances it.
    plat::ScopedVirtualClock clock;
    std::atomic<bool> woke{false};
    HANDLE thread = CreateThread(nullptr, 0, sleepFiveSeconds, &woke, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    plat::Clock::get().waitUntilIdle(); // the thread is asleep, not just not yet started
    EXPECT_FALSE(woke);
    plat::Clock::get().advance(5s);
    // The thread writes to "woke" on this test's stack, so its end must be awaited before the test
    // returns.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(woke);
    CloseHandle(thread);
}

// Goes through the three outcomes in turn: a null pointer, a machine directory without a
// configuration, and a configured size.
TEST(InstalledMemory, ComesFromTheMachineConfiguration)
{
    plat::testing::TempDir dir;
    ULONGLONG kb = 0;
    EXPECT_FALSE(GetPhysicallyInstalledSystemMemory(nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
    EXPECT_FALSE(GetPhysicallyInstalledSystemMemory(&kb)); // no machine.json
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next call reads it. 6144 MB come back as 6291456 KB.
    std::ofstream(dir.path() / "machine.json") << R"({"memory_mb": 6144, "safe_mode": 0})";
    EXPECT_TRUE(GetPhysicallyInstalledSystemMemory(&kb));
    EXPECT_EQ(kb, 6144ull * 1024);
    ::unsetenv("PELMORA_MACHINE");
}

} // namespace
