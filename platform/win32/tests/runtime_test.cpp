// The run-time pieces programs lean on: critical sections that wait on the clock, the run-time
// thread start, code page conversions and headless message boxes.
#include "windows.h"

#include "plat/clock.h"
#include "plat/win32/message_box.h"
#include "process.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// State the test and its thread share: stage is 0 at first, 1 just before the thread asks for the
// lock and 2 once it holds it. It lives on the test's stack, so the thread must have ended before
// the test returns.
struct Shared
{
    CRITICAL_SECTION lock;
    std::atomic<int> stage{0};
};

unsigned __stdcall enterAndLeave(void *parameter)
{
    auto *shared = static_cast<Shared *>(parameter);
    shared->stage = 1;
    EnterCriticalSection(&shared->lock); // blocks while the test holds it
    shared->stage = 2;
    LeaveCriticalSection(&shared->lock);
    return 7;
}

unsigned __stdcall endEarly(void *)
{
    // No return statement follows because _endthreadex ends the thread here, with 99 as its exit
    // code.
    _endthreadex(99);
}

TEST(CriticalSections, AWaiterBlocksOnTheClockUntilTheOwnerLeavesAsOftenAsItEntered)
{
    // With this clock the test can ask whether the thread has blocked, through waitUntilIdle,
    // instead of sleeping and hoping it got that far.
    plat::ScopedVirtualClock clock;
    Shared shared;
    InitializeCriticalSection(&shared.lock);
    EnterCriticalSection(&shared.lock);
    EnterCriticalSection(&shared.lock); // recursive
    // A try by the owner counts as a third entry, so the leave below takes the count back to two.
    EXPECT_TRUE(TryEnterCriticalSection(&shared.lock));
    LeaveCriticalSection(&shared.lock);

    unsigned id = 0;
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, enterAndLeave, &shared, 0, &id));
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // Idle: the thread is blocked in the critical section, as the clock sees it.
    plat::Clock::get().waitUntilIdle();
    EXPECT_EQ(shared.stage.load(), 1);
    // The count drops from two to one, so the test still owns the lock and stage has to stay at 1.
    LeaveCriticalSection(&shared.lock);
    plat::Clock::get().waitUntilIdle();
    EXPECT_EQ(shared.stage.load(), 1); // still entered once
    LeaveCriticalSection(&shared.lock);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(shared.stage.load(), 2);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
    // Entering again shows that the thread gave the lock back. This entry needs its own leave
    // before the lock is deleted.
    EXPECT_TRUE(TryEnterCriticalSection(&shared.lock));
    LeaveCriticalSection(&shared.lock);
    DeleteCriticalSection(&shared.lock);
}

TEST(RuntimeThreads, EndThreadExEndsWithItsCodeAndBadStartsSetErrno)
{
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, endEarly, nullptr, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 99u);
    CloseHandle(thread);

    // Cleared first, so that an EINVAL left by earlier code cannot pass for the one expected here.
    errno = 0;
    EXPECT_EQ(_beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(AlignedBlocks, AreAlignedAsAskedAndRefuseAnAlignmentThatIsNoPowerOfTwo)
{
    for (size_t alignment : {size_t(1), size_t(2), size_t(16), size_t(4096)})
    {
        void *block = _aligned_malloc(4097, alignment);
        ASSERT_NE(block, nullptr) << alignment;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
        // Writing the whole block shows that its full size is usable. 4097 is one more than the
        // largest alignment tried, so at 4096 the last byte lies past the next aligned boundary.
        std::memset(block, 0xA5, 4097);
        _aligned_free(block);
    }
    // A size of zero still yields a block, which has to be freed like the others.
    void *empty = _aligned_malloc(0, 64);
    EXPECT_NE(empty, nullptr);
    _aligned_free(empty);
    errno = 0;
    // 24 is 16 + 8, two set bits, so it is no power of two. Zero, tried next, is refused in the
    // same way.
    EXPECT_EQ(_aligned_malloc(16, 24), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(_aligned_malloc(16, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    _aligned_free(nullptr);
}

TEST(CodePages, MultiByteToWideCharReadsAnsiAndUtf8)
{
    struct Case
    {
        UINT codePage;
        DWORD flags;
        std::string bytes;
        std::wstring wide;
        // Zero means the conversion must give exactly wide; otherwise the call must return 0 and
        // leave this code as the last error.
        DWORD error;
    } cases[] = {
        {CP_ACP, 0, "caf\xe9 \x80", L"caf\u00e9 \u20ac", 0},  // 1252: e-acute, euro
        {CP_ACP, MB_ERR_INVALID_CHARS, "\x81", L"\u0081", 0}, // undefined in 1252: the control
        {CP_UTF8, 0, "caf\xc3\xa9", L"caf\u00e9", 0},
        {CP_UTF8, 0, "a\xff", L"a\ufffd", 0}, // invalid: the replacement
        {CP_UTF8, MB_ERR_INVALID_CHARS, "a\xff", L"", ERROR_NO_UNICODE_TRANSLATION},
        {CP_UTF8, MB_ERR_INVALID_CHARS, "\xc0\xaf", L"", ERROR_NO_UNICODE_TRANSLATION}, // overlong
        {CP_UTF8, 0x80000, "a", L"", ERROR_INVALID_FLAGS},
        {42, 0, "a", L"", ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases)
    {
        SetLastError(0);
        wchar_t out[16] = {};
        // The length is passed, so no terminator is converted: the five bytes of the UTF-8
        // "caf\xc3\xa9" give n = 4.
        int n = MultiByteToWideChar(c.codePage, c.flags, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                    out, 16);
        if (c.error)
        {
            EXPECT_EQ(n, 0) << c.bytes;
            EXPECT_EQ(GetLastError(), c.error) << c.bytes;
        }
        else
            EXPECT_EQ(std::wstring(out, n > 0 ? n : 0), c.wide) << c.bytes;
    }
    // -1 counts the terminator; 0 asks for the size; too small a buffer fails.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
    wchar_t small[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, small, 2), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // The way back refuses a lone surrogate only when asked to.
    const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    char bytes[16];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, bytes, 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_GT(WideCharToMultiByte(CP_UTF8, 0, lone, -1, bytes, 16, nullptr, nullptr), 0);
}

TEST(MessageBoxes, TheBoxAnswersItsDefaultButtonOrWhatTheTestChooses)
{
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"caption", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"caption", MB_YESNO | MB_DEFBUTTON2), IDNO);
    // A style that is not accepted gives 0, which is no button's id, and the reason is in
    // GetLastError.
    EXPECT_EQ(MessageBoxW(nullptr, L"text", L"caption", 0xE), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    plat::win32::MessageBoxShown seen{};
    plat::win32::setMessageBoxHandler([&](const plat::win32::MessageBoxShown &shown) {
        seen = shown;
        // Differs from the default answer, IDOK, so the result below can have come from nowhere
        // but this handler.
        return IDCANCEL;
    });
    EXPECT_EQ(MessageBoxW(nullptr, L"Install failed", L"Pelmora", MB_OKCANCEL), IDCANCEL);
    // The handler refers to the local variable seen, so it must be taken away before this test
    // returns.
    plat::win32::setMessageBoxHandler(nullptr);
    EXPECT_EQ(seen.caption, L"Pelmora");
    EXPECT_EQ(seen.text, L"Install failed");
    EXPECT_EQ(seen.defaultAnswer, IDOK);
}

TEST(WideEntry, WmainGetsTheArgumentsAsWideStringsEndedByNull)
{
    FILE *out = ::popen(WMAIN_PROBE " A \xc3\xa9\xe2\x82\xac ''", "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), out))
        text.append(buffer, n);
    int status = ::pclose(out);
    // Each argument is a line of hexadecimal characters, each followed by a space. The last bare
    // newline is the empty argument.
    EXPECT_EQ(text, "0041 \n00e9 20ac \n\n");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

} // namespace
