// Threads and queues: order of posted messages, sends across threads, timers on the virtual clock,
// window lifetime.
#include "winuser_window.h"

#include "plat/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

// One recorded message; wParam carries the sender's number or the timer's id, which is what the
// tests compare.
struct Seen
{
    UINT msg;
    WPARAM wParam;
};

std::vector<Seen> g_seen; // touched only by the window's own thread

// Records timers, paints and application messages, and leaves out the rest. Creation, activation
// and WM_CLOSE would otherwise upset the exact counts the tests expect.
LRESULT CALLBACK recordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_TIMER || msg == WM_PAINT || msg >= WM_APP)
        g_seen.push_back({msg, wParam});
    if (msg == WM_PAINT)
    {
        // Without this the window would stay invalid and WM_PAINT would come again and again,
        // ahead of any timer.
        ValidateRect(hwnd, nullptr);
        return 0;
    }
    if (msg == WM_APP + 100) // a reply that proves the owner's thread handled it
        return static_cast<LRESULT>(GetCurrentThreadId());
    if (msg == WM_CLOSE)
    {
        DestroyWindow(hwnd);
        // The 3 comes back from pump, so a test can tell that its loop ended through WM_CLOSE.
        PostQuitMessage(3);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Every caller starts with an empty record. The class is registered on the first call only, as a
// second registration of the name would fail.
HWND makeWindow()
{
    static bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = recordingProc;
        wc.lpszClassName = L"PelRecording";
        return RegisterClassW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    g_seen.clear();
    return CreateWindowExW(0, L"PelRecording", L"rec", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                           nullptr);
}

// Dispatches until WM_QUIT, for which GetMessageW returns 0, and gives back the code passed to
// PostQuitMessage. A failure is -1, so the test is for above 0, not for nonzero.
int pump()
{
    MSG msg;
    BOOL r;
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0)
        DispatchMessageW(&msg);
    return static_cast<int>(msg.wParam);
}

TEST(UiMessages, PostedInOrderThenPaintThenTimer)
{
    plat::ScopedVirtualClock clock;
    HWND hwnd = makeWindow();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_TRUE(SetTimer(hwnd, 7, 100, nullptr));
    InvalidateRect(hwnd, nullptr, FALSE);
    for (WPARAM i = 0; i < 5; ++i)
        ASSERT_TRUE(PostMessageW(hwnd, WM_APP + 1, i, 0));
    // The timer is due, the window needs painting and five messages wait: the posted ones come first,
    // in order, then WM_PAINT, then WM_TIMER.
    std::thread advancer([] { plat::Clock::get().advance(std::chrono::milliseconds(100)); });
    // Joined before the first GetMessageW, so the timer is already due when the queue is first
    // looked at.
    advancer.join();
    MSG msg;
    // Five posts, a paint and a timer make seven. Nobody posts WM_QUIT here, so an eighth
    // GetMessageW could wait for ever.
    for (int i = 0; i < 7 && GetMessageW(&msg, nullptr, 0, 0); ++i)
        DispatchMessageW(&msg);
    ASSERT_EQ(g_seen.size(), 7u);
    for (WPARAM i = 0; i < 5; ++i)
    {
        EXPECT_EQ(g_seen[i].msg, static_cast<UINT>(WM_APP + 1));
        EXPECT_EQ(g_seen[i].wParam, i);
    }
    EXPECT_EQ(g_seen[5].msg, static_cast<UINT>(WM_PAINT));
    EXPECT_EQ(g_seen[6].msg, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(g_seen[6].wParam, 7u);
    KillTimer(hwnd, 7);
    DestroyWindow(hwnd);
}

TEST(UiMessages, PostsFromManyThreadsKeepEachSendersOrder)
{
    HWND hwnd = makeWindow();
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([hwnd, t] {
            // The value holds sender and position: 2013 is message 13 of thread 2. Fifty messages
            // stay well below the 1000 that separates the senders.
            for (int i = 0; i < 50; ++i)
                PostMessageW(hwnd, WM_APP + 2, static_cast<WPARAM>(t * 1000 + i), 0);
        });
    for (auto &p : posters)
        p.join();
    // Posted after all the joins, so it stands behind the 200 messages and none is cut off by the
    // quit.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(pump(), 3);
    std::vector<int> last(4, -1);
    ASSERT_EQ(g_seen.size(), 200u);
    for (const Seen &s : g_seen)
    {
        int t = static_cast<int>(s.wParam) / 1000;
        int i = static_cast<int>(s.wParam) % 1000;
        // Starting from -1, each sender's numbers must rise by exactly one, which shows a lost
        // message as well as a swapped one. How the senders mix is left open.
        EXPECT_EQ(i, last[t] + 1);
        last[static_cast<size_t>(t)] = i;
    }
}

TEST(UiMessages, TimersFollowTheVirtualClock)
{
    plat::ScopedVirtualClock clock;
    plat::Clock::Participant self;
    HWND hwnd = makeWindow();
    ASSERT_TRUE(SetTimer(hwnd, 200, 1000, nullptr));
    // A test thread outside the system moves time; each second the window sees its timer once.
    std::thread advancer([hwnd] {
        plat::Clock::get().advance(std::chrono::milliseconds(3500));
        // Posted messages overtake timers, as the first test shows. Closing before the system is
        // idle could destroy the window with a tick still waiting.
        plat::Clock::get().waitUntilIdle();
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(pump(), 3);
    advancer.join();
    int timers = 0;
    for (const Seen &s : g_seen)
        timers += s.msg == WM_TIMER;
    // In 3500 ms a timer of 1000 ms is due at 1000, 2000 and 3000; the next would be at 4000.
    EXPECT_EQ(timers, 3);
}

TEST(UiMessages, SendAcrossThreadsRunsOnTheOwnerAndWaitsForTheAnswer)
{
    plat::ScopedVirtualClock clock;
    plat::Clock::Participant self;
    HWND hwnd = makeWindow();
    const DWORD owner = GetCurrentThreadId();
    std::atomic<LRESULT> answer{0};
    std::thread sender = plat::Clock::get().spawn([&] {
        answer = SendMessageW(hwnd, WM_APP + 100, 0, 0);
        SetWindowTextW(hwnd, L"from the worker"); // a send too: done once it returns
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    // The sender's calls are answered from within this loop: GetMessageW runs messages sent by
    // other threads while it waits.
    EXPECT_EQ(pump(), 3);
    sender.join();
    EXPECT_EQ(answer.load(), static_cast<LRESULT>(owner));
}

TEST(UiMessages, TwoThreadsSendingToEachOtherDoNotDeadlock)
{
    plat::ScopedVirtualClock clock;
    plat::Clock::Participant self;
    HWND mine = makeWindow();
    std::atomic<HWND> theirs{nullptr};
    std::atomic<LRESULT> nested{0};
    WNDCLASSW wc{};
    static HWND s_back;
    // A window procedure has to be a lambda without captures, so the handle reaches it through a
    // static.
    s_back = mine;
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_APP + 5) // while the first thread waits for this answer, it answers us
            return SendMessageW(s_back, WM_APP + 100, 0, 0);
        return DefWindowProcW(h, m, w, l);
    };
    wc.lpszClassName = L"PelBounce";
    RegisterClassW(&wc);
    std::atomic<bool> done{false};
    std::thread other = plat::Clock::get().spawn([&] {
        HWND h =
            CreateWindowExW(0, L"PelBounce", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        // Stored before WM_APP + 6 is posted: the first thread takes that message as the sign that
        // theirs can be used.
        theirs = h;
        PostMessageW(s_back, WM_APP + 6, 0, 0);
        MSG msg;
        while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        DestroyWindow(h);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_APP + 6)
        DispatchMessageW(&msg);
    // This thread waits for the answer to WM_APP + 5 while the other waits for its own answer to
    // WM_APP + 100. It ends only if a waiting sender still handles what is sent to it; the thread
    // id then travels back through both.
    nested = SendMessageW(theirs, WM_APP + 5, 0, 0);
    done = true;
    // The other thread may be asleep in GetMessageW and looks at done only between messages.
    // WM_NULL does nothing but wake it, so it must follow the store.
    PostMessageW(theirs, WM_NULL, 0, 0);
    other.join();
    EXPECT_EQ(nested.load(), static_cast<LRESULT>(GetCurrentThreadId()));
    DestroyWindow(mine);
}

TEST(UiMessages, GoneWindowsRefusePostsAndSends)
{
    HWND hwnd = makeWindow();
    ASSERT_TRUE(DestroyWindow(hwnd));
    // Cleared before each call, so the code read afterwards comes from that call. For the send it
    // matters most, as 0 could also be an ordinary answer.
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(hwnd, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    SetLastError(0);
    EXPECT_EQ(SendMessageW(hwnd, WM_APP, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    // A thread that ends destroys its windows; a send waiting on it comes back failed.
    HWND orphan = nullptr;
    std::thread maker([&] {
        orphan = CreateWindowExW(0, L"PelRecording", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
    });
    // Once joined, the thread has ended, and its windows must be gone with it although nobody
    // destroyed them.
    maker.join();
    EXPECT_FALSE(IsWindow(orphan));
    EXPECT_FALSE(PostMessageW(orphan, WM_APP, 0, 0));
}

TEST(UiMessages, WindowPosChangingDecidesVisibility)
{
    static bool s_keepHidden = true;
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        // The procedure sees the change before it is applied and may edit it. Taking the show flag
        // out keeps the window hidden, both for WS_VISIBLE at creation and for ShowWindow.
        if (m == WM_WINDOWPOSCHANGING && s_keepHidden)
            reinterpret_cast<WINDOWPOS *>(l)->flags &= ~SWP_SHOWWINDOW;
        return DefWindowProcW(h, m, w, l);
    };
    wc.lpszClassName = L"PelShy";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, L"PelShy", L"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    ShowWindow(hwnd, SW_SHOW);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // The same call now succeeds, which shows that the procedure's edit, and nothing else, kept
    // the window hidden.
    s_keepHidden = false;
    ShowWindow(hwnd, SW_SHOW);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    DestroyWindow(hwnd);
}

} // namespace
