// Windows, thread queues, posting and sending, message waits and timers.
#include "ui_internal.h"

#include "plat/fatal.h"
#include "plat/immortal.h"
#include "plat/ui/script.h"
#include "plat/wstr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

namespace plat::ui
{
namespace
{

// Gives each thread a queue of posted messages, cross-thread sends, timers and a quit flag, and
// turns these into the messages a program's loop receives. Posting, sending, invalidating and
// timer calls change that state under the one Registry lock and wake the thread that must act.
// fetch is the single place where a thread picks its next work or blocks on the Clock, and
// GetMessageW, PeekMessageW and runModalLoop all go through it. Window procedures, timer callbacks
// and driver calls run with the lock released, since they may call back into these functions and
// the mutex is not recursive.
constexpr size_t kQueueLimit = 10000; // posted messages per thread, as Windows limits them

} // namespace

// The calling thread's queue lives as long as the thread: its end fails the sends still waiting on
// it and destroys the windows it still owns, as Windows does.
struct QueueOwner
{
    // Shared with the Registry's map, so other threads can reach the queue by thread id. Empty
    // until the thread first calls ownQueue, and then there is nothing to tear down.
    std::shared_ptr<ThreadQueue> queue;
    // The order matters: the windows go first, while the queue still works, and only then is the
    // queue marked gone and taken out of the map.
    ~QueueOwner()
    {
        if (!queue)
            return;
        std::vector<HWND> owned;
        {
            // Collects handles rather than Window pointers, because the DestroyWindow calls run
            // after the lock is released, when a pointer could already be stale. Only windows
            // without a parent are listed; in Windows, destroying one takes its children along.
            std::lock_guard<std::mutex> guard(Registry::get().lock());
            for (Window *w : Registry::get().windows())
                if (w->thread == queue->thread && !w->parent)
                    owned.push_back(w->hwnd);
        }
        for (HWND hwnd : owned)
            DestroyWindow(hwnd);
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        // Set under the same lock that SendMessageW and postLocked hold while they test it: a
        // sender either sees the flag and gives up, or already has its entry in the list failed
        // below.
        queue->gone = true;
        for (SentMessage *sent : queue->sent)
        {
            sent->done = true;
            sent->failed = true;
            // A null sender means the sending thread is not blocked at this moment, perhaps
            // because it is handling a message itself. It tests done before it blocks again, so it
            // needs no wake.
            if (sent->sender)
                Clock::get().wake(*sent->sender, 0);
        }
        // Drops pointers only: each SentMessage lives on its sender's stack.
        queue->sent.clear();
        Registry::get().queues_.erase(queue->thread);
    }
};

namespace
{
thread_local QueueOwner t_queue;
}

Registry &Registry::get()
{
    static Registry *registry = new Registry(); // never destroyed: threads may still post at exit
    return *registry;
}

// The pointer is borrowed from the map and stays valid only while the caller holds the lock, since
// remove frees the window. An unknown handle gives null.
Window *Registry::find(HWND hwnd)
{
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Takes ownership and gives the window its handle. Handles rise by 4 and are not reused here, so
// an old handle does not come to mean a newer window.
Window *Registry::add(std::unique_ptr<Window> window)
{
    window->hwnd = reinterpret_cast<HWND>(nextHandle_);
    nextHandle_ += 4;
    Window *raw = window.get();
    windows_[raw->hwnd] = std::move(window);
    firstWindow.notify_all();
    return raw;
}

// Frees the Window as well, because the map owns it; raw pointers from find, add or windows dangle
// afterwards.
void Registry::remove(HWND hwnd)
{
    windows_.erase(hwnd);
}

// Null for a thread that has not yet used its queue, and for one that has ended.
ThreadQueue *Registry::queue(DWORD thread)
{
    auto it = queues_.find(thread);
    return it == queues_.end() ? nullptr : it->second.get();
}

// Creates the queue on first use, so a thread can receive posts only after one of its own calls
// has come through here. The caller holds the lock, because this may write to the shared map.
ThreadQueue &Registry::ownQueue()
{
    if (!t_queue.queue)
    {
        t_queue.queue = std::make_shared<ThreadQueue>();
        t_queue.queue->thread = GetCurrentThreadId();
        queues_[t_queue.queue->thread] = t_queue.queue;
    }
    return *t_queue.queue;
}

// waiter is set only while the thread is blocked in fetch or SendMessageW. A thread that is not
// blocked needs no wake: it looks at its queue under the lock before it waits.
void Registry::wakeLocked(ThreadQueue &queue)
{
    if (queue.waiter)
        Clock::get().wake(*queue.waiter, 0);
}

// A snapshot of borrowed pointers, to be used before the lock is released.
std::vector<Window *> Registry::windows()
{
    std::vector<Window *> all;
    for (auto &[hwnd, window] : windows_)
        all.push_back(window.get());
    return all;
}

std::wstring lowerName(std::wstring name)
{
    for (wchar_t &c : name)
        c = static_cast<wchar_t>(std::towlower(c));
    return name;
}

// Looks up the procedure under the lock but calls it after the inner block has released it. An
// unknown window, or one without a procedure, answers 0. Callers must not hold the lock.
LRESULT callProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        if (Window *w = Registry::get().find(hwnd))
            proc = w->proc;
    }
    if (!proc)
        return 0;
    return proc(hwnd, msg, wParam, lParam);
}

namespace
{

// Compares the window handle exactly, so a thread message with a null handle passes only when
// there is no filter. A range of 0 to 0 means no range; with 0x100 to 0x108, message 0x102 passes
// and 0x113 does not.
bool matches(const PostedMessage &m, HWND filter, UINT low, UINT high)
{
    if (m.call)
        return false;
    if (filter && m.hwnd != filter)
        return false;
    if (low == 0 && high == 0)
        return true;
    return m.msg >= low && m.msg <= high;
}

// Handles one message sent from another thread; the lock is held on entry and exit.
void handleSent(std::unique_lock<std::mutex> &held, ThreadQueue &q)
{
    SentMessage *sent = q.sent.front();
    // Taken off the list before the lock opens, so that a nested fetch or send inside the
    // procedure does not handle it a second time.
    q.sent.pop_front();
    bool alive = Registry::get().find(sent->hwnd) != nullptr;
    // handling works as a stack: the procedure may itself wait and handle further sends, and the
    // innermost is at the back, where InSendMessage and ReplyMessage look.
    q.handling.push_back(sent);
    held.unlock();
    LRESULT result = alive ? callProc(sent->hwnd, sent->msg, sent->wParam, sent->lParam) : 0;
    held.lock();
    q.handling.pop_back();
    if (sent->done) // answered early by ReplyMessage
        return;
    sent->result = result;
    // Lets the sender tell a window that had gone before handling from a procedure that answered
    // 0.
    sent->failed = !alive;
    sent->done = true;
    if (sent->sender)
        Clock::get().wake(*sent->sender, 0);
}

// Takes the call by value, because its queue entry no longer exists when it runs.
void runCall(std::unique_lock<std::mutex> &held, std::function<void()> call)
{
    held.unlock();
    call();
    held.lock();
}

// Quit is kept apart from Message so that GetMessageW can return FALSE and a modal loop can stop;
// None comes back only from a pass that may not block.
enum class Fetch
{
    Message,
    Quit,
    None
};

// One pass of a message wait: sent messages first, then driver calls and posted messages in order,
// the quit request, WM_PAINT, WM_TIMER. Blocks when `block` and nothing is there.
Fetch fetch(MSG *out, HWND filter, UINT low, UINT high, bool remove, bool block)
{
    Registry &reg = Registry::get();
    for (;;)
    {
        // Read anew on every pass, so that after a timed wait the timers are compared with the
        // current time.
        const Ticks now = Clock::get().now();
        std::unique_lock<std::mutex> held(reg.lock());
        ThreadQueue &q = reg.ownQueue();
        // Sent messages are handled here and are not returned to the caller. The pass then starts
        // over, because the lock was open meanwhile and the queue may have changed.
        if (!q.sent.empty())
        {
            handleSent(held, q);
            continue;
        }
        // Driver calls are picked whatever the filter, so a wait for one window or message range
        // still runs them.
        auto it = std::find_if(q.posted.begin(), q.posted.end(), [&](const PostedMessage &m) {
            return m.call || matches(m, filter, low, high);
        });
        if (it != q.posted.end() && it->call)
        {
            // The call is moved out and its entry erased before runCall opens the lock: another
            // thread could then post, which would make the iterator invalid.
            std::function<void()> call = std::move(it->call);
            q.posted.erase(it);
            runCall(held, std::move(call));
            continue;
        }
        // The message's time is the moment of fetching, not of posting.
        if (it != q.posted.end())
        {
            *out =
                MSG{it->hwnd, it->msg, it->wParam, it->lParam, static_cast<DWORD>(now / kTicksPerMillisecond),
                    {}};
            if (remove)
                q.posted.erase(it);
            return Fetch::Message;
        }
        // Tested after the posted messages, so those already queued that match the filter are
        // delivered before WM_QUIT. The filter does not hold back the quit itself.
        if (q.quit)
        {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, 0, {}};
            if (remove)
                q.quit = false;
            return Fetch::Quit;
        }
        if ((low == 0 && high == 0) || (WM_PAINT >= low && WM_PAINT <= high))
        {
            for (Window *w : reg.windows())
                if (w->thread == q.thread && w->needsPaint && (!filter || w->hwnd == filter))
                {
                    *out = MSG{w->hwnd, WM_PAINT, 0, 0, 0, {}};
                    if (remove)
                        w->needsPaint = false; // headless: a procedure that never validates cannot spin
                    return Fetch::Message;
                }
        }
        // The earliest due time among the timers that pass the filter. It limits the wait below;
        // when it stays empty, only a wake ends the wait.
        std::optional<Ticks> nextDue;
        if ((low == 0 && high == 0) || (WM_TIMER >= low && WM_TIMER <= high))
        {
            Timer *due = nullptr;
            for (Timer &t : q.timers)
            {
                if (filter && t.hwnd != filter)
                    continue;
                // The timer longest overdue wins: at 100 ms, one due at 80 goes before one due at
                // 95. On a tie the one earlier in the list is kept.
                if (t.due <= now && (!due || t.due < due->due))
                    due = &t;
                if (!nextDue || t.due < *nextDue)
                    nextDue = t.due;
            }
            if (due)
            {
                *out = MSG{due->hwnd,
                           WM_TIMER,
                           due->id,
                           reinterpret_cast<LPARAM>(due->proc),
                           static_cast<DWORD>(now / kTicksPerMillisecond),
                           {}};
                // Counts from now, not from the old due time, so missed periods collapse into one.
                // A 50 ms timer due at 100 and fetched at 180 is next due at 230. A peek without
                // removal leaves it due.
                if (remove)
                    due->due = now + due->interval;
                return Fetch::Message;
            }
        }
        if (!block)
            return Fetch::None;
        Clock::Waiter waiter;
        // Published while the lock is still held, so a post cannot slip in unnoticed between the
        // checks above and the wait. It is cleared before the waiter leaves scope.
        q.waiter = &waiter;
        // Marks a thread with nothing to do. The wait in SendMessageW leaves it unset, because
        // that thread is in the middle of a call.
        q.idleWait = true;
        Clock::get().block(held, waiter, nextDue);
        q.idleWait = false;
        q.waiter = nullptr;
    }
}

} // namespace

void runModalLoop(HWND dialog, const std::function<bool()> &done)
{
    // A program `pcsim run` started without a script would wait here for a user who is not there.
    if (const char *undriven = std::getenv("PELMORA_UI_UNDRIVEN"); undriven && *undriven && !scriptActive())
    {
        wchar_t caption[256] = {};
        if (dialog)
            GetWindowTextW(dialog, caption, 256);
        std::fprintf(stderr,
                     "%s: the window \"%s\" waits for a user, and no script drives it: give the program a "
                     "line script with --ui-script FILE (--shots DIR keeps a picture of each window)\n",
                     undriven, plat::wideToUtf8(caption).c_str());
        // _Exit runs no exit handlers and need not flush streams, so the message is flushed by
        // hand.
        std::fflush(stderr);
        std::_Exit(3);
    }
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        // Counts nested loops: a dialog opened from another dialog's procedure raises it from 1 to
        // 2. Both ways out of the loop reach the decrement.
        ++Registry::get().ownQueue().modalDepth;
    }
    MSG msg;
    while (!done())
    {
        if (fetch(&msg, nullptr, 0, 0, true, true) == Fetch::Quit)
        {
            // fetch has cleared the quit flag, so it is set again with the same code for the loop
            // outside this one to end too.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        // A message the dialog used as a key command must not reach the control as well.
        if (dialog && isDialogMessage(dialog, msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    --Registry::get().ownQueue().modalDepth;
}

} // namespace plat::ui

using plat::ui::Registry;
using plat::ui::Window;

BOOL WINAPI IsWindow(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    return Registry::get().find(hWnd) != nullptr;
}

namespace plat::ui
{
namespace
{
// With the lock held: appends to `thread`'s queue; `missing` is the error for a thread without one.
BOOL postLocked(DWORD thread, const PostedMessage &message, DWORD missing)
{
    Registry &reg = Registry::get();
    ThreadQueue *q = reg.queue(thread);
    if (!q || q->gone)
    {
        SetLastError(missing);
        return FALSE;
    }
    // Driver calls in the queue count as well. With 10000 entries waiting, the next post is
    // refused and nothing is dropped.
    if (q->posted.size() >= kQueueLimit)
    {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    q->posted.push_back(message);
    reg.wakeLocked(*q);
    return TRUE;
}
} // namespace
} // namespace plat::ui

// A null window means the calling thread's own queue, which is created if need be. Otherwise the
// message goes to the thread that owns the window.
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    DWORD thread = 0;
    if (!hWnd)
        thread = reg.ownQueue().thread;
    else if (Window *w = reg.find(hWnd))
        thread = w->thread;
    else
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return plat::ui::postLocked(thread, {hWnd, Msg, wParam, lParam, {}}, ERROR_INVALID_WINDOW_HANDLE);
}

// Unlike a post with a null window, this creates no queue: a thread that has none yet is refused,
// even if it is the caller.
BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    return plat::ui::postLocked(idThread, {nullptr, Msg, wParam, lParam, {}}, ERROR_INVALID_THREAD_ID);
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    Registry &reg = Registry::get();
    std::unique_lock<std::mutex> held(reg.lock());
    Window *w = reg.find(hWnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    plat::ui::ThreadQueue &own = reg.ownQueue();
    if (w->thread == own.thread)
    {
        // On the same thread the procedure is called directly, past the queue, and it must be able
        // to take the lock itself.
        held.unlock();
        return plat::ui::callProc(hWnd, Msg, wParam, lParam);
    }
    plat::ui::ThreadQueue *target = reg.queue(w->thread);
    if (!target || target->gone)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Lives on this stack while the target holds a pointer to it, so this function must not return
    // before done is set.
    plat::ui::SentMessage sent;
    sent.hwnd = hWnd;
    sent.msg = Msg;
    sent.wParam = wParam;
    sent.lParam = lParam;
    target->sent.push_back(&sent);
    reg.wakeLocked(*target);
    // While waiting for the answer, the sender handles what others send to it, so two threads
    // sending to each other never deadlock.
    while (!sent.done)
    {
        if (!own.sent.empty())
        {
            plat::ui::handleSent(held, own);
            continue;
        }
        plat::Clock::Waiter waiter;
        // One waiter serves two purposes: through sent.sender the answer wakes it, through
        // own.waiter new work for this thread does. The loop tests again after either.
        sent.sender = &waiter;
        own.waiter = &waiter;
        plat::Clock::get().block(held, waiter, std::nullopt);
        own.waiter = nullptr;
        sent.sender = nullptr;
    }
    // Set when the window was gone before its turn came, or when its thread ended with the message
    // still waiting.
    if (sent.failed)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return sent.result;
}

// True only for sends from another thread; a send within the thread calls the procedure without
// touching handling.
BOOL WINAPI InSendMessage(void)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    return !Registry::get().ownQueue().handling.empty();
}

// Answers the innermost send from another thread before its procedure returns, so the sender goes
// on with lResult while the procedure keeps running. FALSE when no such send is being handled.
BOOL WINAPI ReplyMessage(LRESULT lResult)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    plat::ui::ThreadQueue &q = Registry::get().ownQueue();
    if (q.handling.empty() || q.handling.back()->done)
        return FALSE;
    plat::ui::SentMessage *sent = q.handling.back();
    sent->result = lResult;
    sent->done = true;
    if (sent->sender)
        plat::Clock::get().wake(*sent->sender, 0);
    return TRUE;
}

// Returns -1 for a null pointer, which a loop testing only for nonzero takes as a message. The
// blocking fetch never yields None, so anything but quit is TRUE.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (!lpMsg)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return plat::ui::fetch(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true) == plat::ui::Fetch::Quit
               ? FALSE
               : TRUE;
}

// Does not block, yet still handles sent messages and driver calls on the way. A pending quit
// counts as a message and gives TRUE.
BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    return plat::ui::fetch(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0, false) !=
           plat::ui::Fetch::None;
}

// Makes no WM_CHAR out of key messages, and its answer says so.
BOOL WINAPI TranslateMessage(const MSG *)
{
    return FALSE;
}

LRESULT WINAPI DispatchMessageW(const MSG *lpMsg)
{
    if (!lpMsg)
        return 0;
    // Must come before the window test: a thread timer has no window and would be dropped there.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam)
    {
        reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
        return 0;
    }
    if (!lpMsg->hwnd)
        return 0;
    if (!IsWindow(lpMsg->hwnd))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpMsg->message == WM_PAINT)
        plat::ui::paintFrameFirst(lpMsg->hwnd);
    return plat::ui::callProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Only sets a flag, and the caller is running, so nobody has to be woken. A second call before the
// flag is fetched replaces the exit code.
void WINAPI PostQuitMessage(int nExitCode)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    plat::ui::ThreadQueue &q = Registry::get().ownQueue();
    q.quit = true;
    q.quitCode = nExitCode;
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    const plat::Ticks now = plat::Clock::get().now();
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    plat::ui::ThreadQueue &q = reg.ownQueue();
    if (hWnd)
    {
        Window *w = reg.find(hWnd);
        if (!w)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->thread != q.thread)
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    else
    {
        // A thread timer gets an id of its own.
        static UINT_PTR nextId = 0x7F00;
        // The id passed in is ignored. The counter is shared by all threads under the registry
        // lock, and the first id given out is 0x7F01.
        nIDEvent = ++nextId;
    }
    // Windows clamps the period to at least 10 ms.
    const plat::Ticks interval = std::max<plat::Ticks>(uElapse, 10) * plat::kTicksPerMillisecond;
    // The same window and id restart the timer instead of adding one: 1000 ms set at 0 and again
    // at 600 is next due at 1600.
    for (plat::ui::Timer &t : q.timers)
        if (t.hwnd == hWnd && t.id == nIDEvent)
        {
            t.interval = interval;
            t.due = now + interval;
            t.proc = lpTimerFunc;
            reg.wakeLocked(q);
            return hWnd ? 1 : nIDEvent;
        }
    q.timers.push_back({hWnd, nIDEvent, interval, now + interval, lpTimerFunc});
    return hWnd ? 1 : nIDEvent;
}

// Searches only the calling thread's timers. A thread timer is found by a null window and the id
// SetTimer returned.
BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    plat::ui::ThreadQueue &q = reg.ownQueue();
    auto it = std::find_if(q.timers.begin(), q.timers.end(),
                           [&](const plat::ui::Timer &t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    if (it == q.timers.end())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    q.timers.erase(it);
    // A WM_TIMER already fetched is not taken back, as in Windows; none stays queued here.
    return TRUE;
}

// Ignores the rectangle: one flag covers the whole window, so several calls before the next fetch
// give a single WM_PAINT. The owner may be another thread, hence the wake.
BOOL WINAPI InvalidateRect(HWND hWnd, const RECT *, BOOL)
{
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    Window *w = reg.find(hWnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->needsPaint = true;
    if (plat::ui::ThreadQueue *q = reg.queue(w->thread))
        reg.wakeLocked(*q);
    return TRUE;
}

BOOL WINAPI ValidateRect(HWND hWnd, const RECT *)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hWnd);
    if (!w)
        return FALSE;
    w->needsPaint = false;
    return TRUE;
}

BOOL WINAPI UpdateWindow(HWND hWnd)
{
    bool paint = false;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hWnd);
        if (!w)
            return FALSE;
        paint = w->needsPaint;
        // Cleared before the message is sent, so an invalidation made by the procedure while it
        // paints is kept for a later pass.
        w->needsPaint = false;
    }
    // The frame is painted even when no WM_PAINT is due. The lock is released by now, as
    // SendMessageW takes it itself.
    plat::ui::paintFrameFirst(hWnd);
    if (paint)
        SendMessageW(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}
