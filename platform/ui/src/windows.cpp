// Window classes, creation and destruction, visibility, enabling, text and geometry.
#include "ui_internal.h"

#include "plat/wstr.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using plat::ui::Registry;
using plat::ui::Window;

namespace
{

// The caller must hold the registry lock. The pointer is good only until that lock is released,
// because DestroyWindow on the owning thread may then remove the window.
Window *findLocked(HWND hwnd)
{
    return Registry::get().find(hwnd);
}

// The top-level window a window belongs to.
HWND rootOf(HWND hwnd)
{
    // Follows parent links only, so an owned dialog is its own root and its owner is not reached.
    // Takes the lock itself and must not be called with it held. An unknown handle gives null.
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hwnd);
    while (w && w->parent)
        w = findLocked(w->parent);
    return w ? w->hwnd : nullptr;
}

} // namespace

namespace plat::ui
{
// Asks the window where its client area lies (WM_NCCALCSIZE); the default leaves it the whole window.
void recalcClient(HWND hwnd)
{
    // Works in two locked stages with the send between them, since window procedures run unlocked.
    // The window is looked up again afterwards because its procedure may have destroyed it.
    NCCALCSIZE_PARAMS params{};
    WINDOWPOS pos{};
    RECT before{};
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hwnd);
        if (!w)
            return;
        before = w->rect;
        pos = WINDOWPOS{hwnd,
                        nullptr,
                        w->rect.left,
                        w->rect.top,
                        w->rect.right - w->rect.left,
                        w->rect.bottom - w->rect.top,
                        0};
    }
    // The procedure answers by shrinking rgrc[0]. DefWindowProcW leaves it as it is, which yields
    // a client area equal to the whole window.
    params.rgrc[0] = params.rgrc[1] = params.rgrc[2] = before;
    params.lppos = &pos;
    SendMessageW(hwnd, WM_NCCALCSIZE, TRUE, reinterpret_cast<LPARAM>(&params));
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hwnd);
    if (!w)
        return;
    const RECT &r = params.rgrc[0];
    const LONG width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
    // Turns the answer into window coordinates and keeps it inside the window. With a window at
    // (100,50)-(300,200) and an answer of (104,74)-(296,196), the client area becomes
    // (4,24)-(196,146).
    RECT client{std::clamp<LONG>(r.left - before.left, 0, width),
                std::clamp<LONG>(r.top - before.top, 0, height),
                std::clamp<LONG>(r.right - before.left, 0, width),
                std::clamp<LONG>(r.bottom - before.top, 0, height)};
    // An answer with its edges crossed collapses to an empty area, so no reader gets a negative
    // width or height.
    client.right = std::max(client.right, client.left);
    client.bottom = std::max(client.bottom, client.top);
    // Set only when the client area differs from the full window. While it is false, clientOffset
    // gives (0,0) and GetClientRect measures the window rectangle instead.
    w->clientSet = client.left != 0 || client.top != 0 || client.right != width || client.bottom != height;
    w->client = client;
    w->ncNeedsPaint = true;
    w->needsPaint = true;
}
} // namespace plat::ui

ATOM WINAPI RegisterClassW(const WNDCLASSW *lpWndClass)
{
    // Classes are known by name alone here, so an atom in place of the name is refused, as
    // CreateWindowExW also does.
    if (!lpWndClass || !lpWndClass->lpszClassName || !lpWndClass->lpfnWndProc ||
        IS_INTRESOURCE(lpWndClass->lpszClassName))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    auto &classes = Registry::get().classes;
    // The lower-case key makes class names match regardless of case, provided every lookup lowers
    // its name the same way.
    std::wstring name = plat::ui::lowerName(lpWndClass->lpszClassName);
    // A second registration under the same name fails and leaves the first in force.
    if (classes.count(name))
    {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    classes[name] = *lpWndClass;
    // The value follows the size of the table after the insert, so the first class gets 0xC001 and
    // the third 0xC003. It is never zero, which callers take as failure.
    return static_cast<ATOM>(0xC000 + classes.size());
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam)
{
    // Must run before the class lookup below, so that a program's very first window can already be
    // a standard control.
    plat::ui::registerStandardClasses();
    plat::ui::joinScriptAsUiThread();
    if (!lpClassName || IS_INTRESOURCE(lpClassName))
    {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // The window is built and registered under the lock, in a block of its own so that the lock is
    // free again before the first message goes to its procedure.
    HWND hwnd = nullptr;
    {
        Registry &reg = Registry::get();
        std::lock_guard<std::mutex> guard(reg.lock());
        auto cls = reg.classes.find(plat::ui::lowerName(lpClassName));
        if (cls == reg.classes.end())
        {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (hWndParent && !reg.find(hWndParent))
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // A child's rectangle is relative to its parent's client area, so a child without a parent
        // would have no position.
        if ((dwStyle & WS_CHILD) && !hWndParent)
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto window = std::make_unique<Window>();
        // Ties the window to the calling thread, making its queue if this is the first use.
        // DestroyWindow later accepts only this thread.
        window->thread = reg.ownQueue().thread;
        window->className = cls->second.lpszClassName;
        window->proc = cls->second.lpfnWndProc;
        window->text = lpWindowName ? lpWindowName : L"";
        window->style = dwStyle & ~WS_VISIBLE; // shown below, through WM_WINDOWPOSCHANGING
        window->exStyle = dwExStyle;
        window->instance = hInstance;
        // Negative sizes count as zero: X = 10 with nWidth = -5 gives left and right both 10.
        window->rect = RECT{X, Y, X + std::max(nWidth, 0), Y + std::max(nHeight, 0)};
        // For a child, hMenu carries the control's number rather than a menu. A top-level window
        // keeps id 0 and may have an owner instead of a parent.
        if (dwStyle & WS_CHILD)
        {
            window->parent = hWndParent;
            window->id = static_cast<int>(reinterpret_cast<intptr_t>(hMenu));
        }
        else if (hWndParent)
        {
            // The owner of a top-level window is the top-level window of the one given.
            Window *owner = reg.find(hWndParent);
            while (owner->parent)
                owner = reg.find(owner->parent);
            window->owner = owner->hwnd;
        }
        // From here the handle can be found by others, even though its procedure has not yet heard
        // of it. Appending to the parent's list keeps children in creation order, which GetWindow
        // relies on.
        Window *added = reg.add(std::move(window));
        hwnd = added->hwnd;
        if (Window *parent = added->parent ? reg.find(added->parent) : nullptr)
            parent->children.push_back(hwnd);
    }
    // Holds the caller's own values, so the procedure still sees WS_VISIBLE and an unclamped size
    // although the stored window has neither.
    CREATESTRUCTW create{
        lpParam,      hInstance,   hMenu,    hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
        lpWindowName, lpClassName, dwExStyle};
    // The order is WM_NCCREATE, then WM_NCCALCSIZE, then WM_CREATE, so a WM_CREATE handler can
    // already ask for the client area. The comma expression yields false only to let the chain go
    // on. Zero from the first message or -1 from the last abandons the window.
    if (!plat::ui::callProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) ||
        (plat::ui::recalcClient(hwnd), false) ||
        plat::ui::callProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1)
    {
        // The window is already registered and listed with its parent, so it goes through full
        // destruction. The error is set afterwards so that nothing in there overwrites it.
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Showing comes last, when the window is fully set up, and runs through the same messages as
    // any later ShowWindow.
    if (dwStyle & WS_VISIBLE)
        ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
    // Handles are copied out under the lock because the lists change while the destroy messages
    // run unlocked.
    std::vector<HWND> children;
    std::vector<HWND> owned;
    {
        Registry &reg = Registry::get();
        std::lock_guard<std::mutex> guard(reg.lock());
        Window *w = reg.find(hWnd);
        if (!w)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Destroy messages are called directly on the current thread, which must therefore be the
        // one that owns the window.
        if (w->thread != reg.ownQueue().thread)
        {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        children = w->children;
        for (Window *other : reg.windows())
            if (other->owner == hWnd)
                owned.push_back(other->hwnd);
    }
    // Owned top-level windows go first, while their owner still exists and has not been hidden.
    for (HWND o : owned)
        DestroyWindow(o);
    // Once the parent is hidden, its children no longer count as visible, so they are not each
    // sent hide messages when their turn comes.
    if (IsWindowVisible(hWnd))
        ShowWindow(hWnd, SW_HIDE);
    // WM_DESTROY arrives while the children still exist, so a handler can read their contents.
    // WM_NCDESTROY follows when they have been destroyed and is the last message sent here.
    plat::ui::callProc(hWnd, WM_DESTROY, 0, 0);
    for (HWND c : children)
        DestroyWindow(c);
    plat::ui::callProc(hWnd, WM_NCDESTROY, 0, 0);
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    // One of the procedures above may already have destroyed this window, which counts as success.
    Window *w = reg.find(hWnd);
    if (!w)
        return TRUE;
    if (Window *parent = w->parent ? reg.find(w->parent) : nullptr)
        parent->children.erase(std::remove(parent->children.begin(), parent->children.end(), hWnd),
                               parent->children.end());
    if (plat::ui::ThreadQueue *q = reg.queue(w->thread))
    {
        // What was posted to the window goes with it.
        q->posted.erase(
            std::remove_if(q->posted.begin(), q->posted.end(),
                           [&](const plat::ui::PostedMessage &m) { return m.hwnd == hWnd && !m.call; }),
            q->posted.end());
        // Timers are dropped along with the posted messages so that none comes due for a handle
        // that is gone. Posted driver actions, the entries with a call, were left in the queue
        // above.
        q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                       [&](const plat::ui::Timer &t) { return t.hwnd == hWnd; }),
                        q->timers.end());
    }
    // Has to be last: it ends the life of the window whose parent and thread were needed above.
    reg.remove(hWnd);
    return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    switch (Msg)
    {
    // Zero here would make CreateWindowExW give up on each window whose procedure passes this
    // message on.
    case WM_NCCREATE:
        return TRUE;
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        if (!w)
            return FALSE;
        // A null pointer clears the text instead of failing.
        w->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
        w->needsPaint = true;
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        auto *out = reinterpret_cast<LPWSTR>(lParam);
        if (!w || !out || wParam == 0)
            return 0;
        // wParam counts the terminator too, so "Hello" with room for 4 copies "Hel" and returns 3.
        // The zero check above keeps the subtraction from wrapping around to a huge size.
        size_t n = std::min(w->text.size(), static_cast<size_t>(wParam) - 1);
        std::wmemcpy(out, w->text.data(), n);
        out[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits of the command are masked off because the system uses them itself:
        // 0xF063 still matches SC_CLOSE, 0xF060. It goes out as WM_CLOSE so the window can refuse.
        if ((wParam & 0xFFF0) == SC_CLOSE)
            SendMessageW(hWnd, WM_CLOSE, 0, 0);
        return 0;
    // Nothing is drawn, but the window must be marked as painted or it would go on asking for
    // WM_PAINT.
    case WM_PAINT:
        ValidateRect(hWnd, nullptr);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_SETFONT:
    case WM_GETFONT: {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        if (!w)
            return 0;
        // Only the handle is stored. The redraw request in lParam is not looked at, and WM_SETFONT
        // returns 0.
        if (Msg == WM_SETFONT)
            w->font = reinterpret_cast<HFONT>(wParam);
        return Msg == WM_GETFONT ? reinterpret_cast<LRESULT>(w->font) : 0;
    }
    case WM_SETICON:
    case WM_GETICON: {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        if (!w)
            return 0;
        // Any size other than ICON_BIG shares slot 0. Both messages return what the slot held on
        // entry, which for WM_SETICON is the icon being replaced.
        HICON &slot = w->icons[wParam == ICON_BIG ? 1 : 0];
        HICON before = slot;
        if (Msg == WM_SETICON)
            slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(before);
    }
    // The answer has two parts: the text colours set on the device context in wParam, and the
    // brush returned for the background. These controls take the dialog face colours, while edits
    // and list boxes below take the window colours.
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORMSGBOX:
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
        SetTextColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(reinterpret_cast<HDC>(wParam), GetSysColor(COLOR_WINDOW));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    // GetParent also returns the owner of a top-level window, so the WS_CHILD test is what stops
    // the message from crossing from a dialog to its owner.
    case WM_CONTEXTMENU:
        // Unhandled, it goes up to the parent, as a user's right click would.
        if (HWND parent = GetParent(hWnd); parent && (GetWindowLongPtrW(hWnd, GWL_STYLE) & WS_CHILD))
            return SendMessageW(parent, WM_CONTEXTMENU, wParam, lParam);
        return 0;
    // Zero is the answer other code here counts on: it lets WM_CREATE succeed and leaves the
    // WM_NCCALCSIZE rectangle untouched.
    default:
        return 0;
    }
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags)
{
    RECT before{};
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        if (!w)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        before = w->rect;
    }
    // The handler gets true geometry even for the parts the flags leave alone, since callers such
    // as ShowWindow pass zeros there.
    WINDOWPOS pos{hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags};
    if (uFlags & SWP_NOMOVE)
    {
        pos.x = before.left;
        pos.y = before.top;
    }
    if (uFlags & SWP_NOSIZE)
    {
        pos.cx = before.right - before.left;
        pos.cy = before.bottom - before.top;
    }
    // The window decides here what happens: a handler that strips SWP_SHOWWINDOW keeps it hidden.
    SendMessageW(hWnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
    bool resized = false;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        if (!w)
            return FALSE;
        // From here on pos.flags decides, not uFlags, as the handler may have changed both flags
        // and numbers. A window at (10,20)-(110,70) given SWP_NOMOVE and a size of 200 by 50 ends
        // at (10,20)-(210,70) and counts as resized.
        if (!(pos.flags & SWP_NOMOVE) || !(pos.flags & SWP_NOSIZE))
        {
            int width = (pos.flags & SWP_NOSIZE) ? before.right - before.left : pos.cx;
            int height = (pos.flags & SWP_NOSIZE) ? before.bottom - before.top : pos.cy;
            int left = (pos.flags & SWP_NOMOVE) ? before.left : pos.x;
            int top = (pos.flags & SWP_NOMOVE) ? before.top : pos.y;
            resized = width != before.right - before.left || height != before.bottom - before.top;
            w->rect = RECT{left, top, left + width, top + height};
        }
        // Topmost and not-topmost are the only z-order requests that leave a trace; other values
        // of hwndInsertAfter change nothing.
        if (!(pos.flags & SWP_NOZORDER) && pos.hwndInsertAfter == HWND_TOPMOST)
            w->exStyle |= WS_EX_TOPMOST;
        if (!(pos.flags & SWP_NOZORDER) && pos.hwndInsertAfter == HWND_NOTOPMOST)
            w->exStyle &= ~WS_EX_TOPMOST;
        if (pos.flags & SWP_SHOWWINDOW)
            w->style |= WS_VISIBLE;
        // Tested after the show flag, so hiding wins if both are given.
        if (pos.flags & SWP_HIDEWINDOW)
            w->style &= ~WS_VISIBLE;
        // A hidden window loses its pending paint, but a frame already waiting to be drawn keeps
        // waiting until it is shown.
        w->needsPaint = (w->style & WS_VISIBLE) != 0;
        w->ncNeedsPaint = w->ncNeedsPaint || w->needsPaint;
    }
    // A pure move skips this because the client area is stored relative to the window. It must
    // stay outside the locked block, as recalcClient takes the lock and sends a message.
    if (resized || (pos.flags & SWP_FRAMECHANGED))
        plat::ui::recalcClient(hWnd);
    SendMessageW(hWnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
    return TRUE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    bool wasVisible = false;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        if (!w)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasVisible = (w->style & WS_VISIBLE) != 0;
    }
    // Every command but SW_HIDE simply shows the window; minimized and maximized states are not
    // told apart.
    const bool show = nCmdShow != SW_HIDE;
    // WM_SHOWWINDOW goes out only on a real change, while the SetWindowPos below runs each time.
    // The visible bit is changed there, so a WM_WINDOWPOSCHANGING handler can still prevent it.
    if (show != wasVisible)
        SendMessageW(hWnd, WM_SHOWWINDOW, show, 0);
    SetWindowPos(hWnd, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE |
                     (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW));
    // The result is the earlier state of the window's own style bit, not success, and takes no
    // account of hidden parents.
    return wasVisible;
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL)
{
    // The repaint argument is ignored, since SetWindowPos marks a visible window for painting
    // anyway.
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    if (!w)
        return FALSE;
    // The window and all its ancestors must have the style bit, so a visible control in a hidden
    // dialog gives FALSE. Owners are not consulted.
    for (; w; w = w->parent ? findLocked(w->parent) : nullptr)
        if (!(w->style & WS_VISIBLE))
            return FALSE;
    return TRUE;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable)
{
    bool wasDisabled = false;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = findLocked(hWnd);
        if (!w)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (bEnable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        w->needsPaint = true;
    }
    // The state was already the one asked for, so no WM_ENABLE is sent. For example, disabling a
    // disabled window compares true with true and returns TRUE.
    if (wasDisabled == !bEnable)
        return wasDisabled;
    SendMessageW(hWnd, WM_ENABLE, bEnable, 0);
    // Tells whether the window was disabled before, so a first successful disabling returns FALSE.
    return wasDisabled;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    // Looks at the window's own bit only: a control in a disabled dialog still reports itself
    // enabled.
    return w && !(w->style & WS_DISABLED);
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    if (!w || !lpRect)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Each ancestor adds its position and its client offset until screen coordinates are reached.
    // A control at (10,10)-(60,30) in a top-level window at (100,50) with client offset (4,24)
    // gives (114,84)-(164,104).
    RECT r = w->rect;
    for (Window *p = w->parent ? findLocked(w->parent) : nullptr; p;
         p = p->parent ? findLocked(p->parent) : nullptr)
    {
        const POINT inset = plat::ui::clientOffset(*p);
        r.left += p->rect.left + inset.x;
        r.right += p->rect.left + inset.x;
        r.top += p->rect.top + inset.y;
        r.bottom += p->rect.top + inset.y;
    }
    *lpRect = r;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    // The result starts at (0,0), so only the size carries information: a client area of
    // (4,24)-(196,146) is reported as (0,0)-(192,122).
    if (!w || !lpRect)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = w->clientSet ? RECT{0, 0, w->client.right - w->client.left, w->client.bottom - w->client.top}
                           : RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

HWND WINAPI SetFocus(HWND hWnd)
{
    // Focus is remembered on the top-level window, so each one keeps its own. An unregistered
    // handle has no root and leaves the focus as it was.
    HWND root = rootOf(hWnd);
    HWND before = nullptr;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *r = findLocked(root);
        if (!r)
            return nullptr;
        // The new focus is stored before any message goes out, so handlers that look it up already
        // find the new window.
        before = r->focus;
        r->focus = hWnd;
    }
    // The window losing the focus hears it first, then the one taking it; both redraw.
    if (before != hWnd)
    {
        // The remembered window may have been destroyed since it took the focus.
        if (before && IsWindow(before))
        {
            SendMessageW(before, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
            InvalidateRect(before, nullptr, FALSE);
        }
        SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(before), 0);
        InvalidateRect(hWnd, nullptr, FALSE);
    }
    return before;
}

namespace
{
// Shared by all threads and kept outside the registry lock, hence atomic.
std::atomic<HWND> g_foreground{nullptr};
}

BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    if (!IsWindow(hWnd))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Naming a control brings its top-level window to the foreground. Only the handle is recorded;
    // no activation messages are sent.
    g_foreground = rootOf(hWnd);
    return TRUE;
}

HWND WINAPI GetForegroundWindow(void)
{
    // Read once, so the handle checked is the handle returned even if another thread changes it
    // meanwhile. A destroyed window gives null.
    HWND foreground = g_foreground;
    return foreground && IsWindow(foreground) ? foreground : nullptr;
}

namespace plat::ui
{
namespace
{
// Each thread has its own key state, so setKeyState must run on the thread that will later call
// GetKeyState.
thread_local bool keysDown[256];
}

void setKeyState(UINT key, bool down)
{
    if (key < 256)
        keysDown[key] = down;
}
} // namespace plat::ui

SHORT WINAPI GetKeyState(int nVirtKey)
{
    // The high bit makes the result negative while the key is down. The low bit, which Windows
    // uses for toggled keys, is never set.
    return nVirtKey >= 0 && nVirtKey < 256 && plat::ui::keysDown[nVirtKey] ? static_cast<SHORT>(0x8000) : 0;
}

HWND WINAPI GetFocus(void)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    DWORD self = Registry::get().ownQueue().thread;
    // Focus is held per top-level window, so this takes the first visible one of the calling
    // thread that has any. A hidden window's remembered focus does not count.
    for (Window *w : Registry::get().windows())
        if (w->thread == self && !w->parent && w->focus && (w->style & WS_VISIBLE))
            return w->focus;
    return nullptr;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    if (!IsWindow(hWnd))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Goes through the window's procedure, so a control can react to its new text. A null string
    // is sent as an empty one.
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString ? lpString : L"")) != 0;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    // A negative count is passed on below as 0, for which WM_GETTEXT writes nothing; converted
    // directly it would look like an enormous buffer.
    if (!IsWindow(hWnd))
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The stored text, never sending: Windows answers other threads' windows the same way.
    return static_cast<int>(DefWindowProcW(hWnd, WM_GETTEXT,
                                           nMaxCount < 0 ? 0 : static_cast<WPARAM>(nMaxCount),
                                           reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthW(HWND hWnd)
{
    // Reads the stored text directly like GetWindowTextW, so a procedure's own WM_GETTEXTLENGTH
    // answer is not asked for. An unknown handle gives 0.
    return static_cast<int>(DefWindowProcW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

HWND WINAPI GetParent(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    if (!w)
        return nullptr;
    // A child yields its parent and a top-level window its owner, or null if it has none. Callers
    // that need a true parent must check WS_CHILD as well.
    return w->parent ? w->parent : w->owner;
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    if (!w)
        return nullptr;
    if (uCmd == GW_OWNER)
        return w->owner;
    if (uCmd == GW_CHILD)
        return w->children.empty() ? nullptr : w->children.front();
    // Top-level windows have no sibling list here, so asking for their next window gives null, as
    // does any other command.
    if (uCmd != GW_HWNDNEXT || !w->parent)
        return nullptr;
    // Siblings in the order they were made, as a dialog's controls come from its template.
    Window *parent = findLocked(w->parent);
    if (!parent)
        return nullptr;
    // With children A, B and C, B leads to C and C to null, which ends a caller's loop.
    auto at = std::find(parent->children.begin(), parent->children.end(), hWnd);
    return at == parent->children.end() || at + 1 == parent->children.end() ? nullptr : *(at + 1);
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The table holds windows of this process only, so the process id is the same for all of them.
    if (lpdwProcessId)
        *lpdwProcessId = GetCurrentProcessId();
    return w->thread;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (nIndex)
    {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_ID:
        return w->id;
    case GWL_STYLE:
        return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE:
        return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA:
        return w->userData;
    case DWLP_MSGRESULT:
        // On a window that is not a dialog this reads as 0 without setting an error.
        return w->isDialog ? w->msgResult : 0;
    case DWLP_USER:
        return w->isDialog ? w->dlgUser : 0;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The old value is returned, so 0 can mean either a failure or a previous value of 0; the last
    // error is not cleared on success.
    LONG_PTR before = 0;
    switch (nIndex)
    {
    case GWLP_WNDPROC:
        before = reinterpret_cast<LONG_PTR>(w->proc);
        // Takes effect with the next message. The caller keeps the returned procedure and passes
        // messages on to it through CallWindowProcW.
        w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
        break;
    case GWLP_ID:
        before = w->id;
        w->id = static_cast<int>(dwNewLong);
        break;
    case GWL_STYLE:
        before = static_cast<LONG_PTR>(w->style);
        // Only the bits change: no message is sent and nothing is marked for painting. A frame
        // change takes a SetWindowPos with SWP_FRAMECHANGED to be measured again.
        w->style = static_cast<DWORD>(dwNewLong);
        break;
    case GWL_EXSTYLE:
        before = static_cast<LONG_PTR>(w->exStyle);
        w->exStyle = static_cast<DWORD>(dwNewLong);
        break;
    case GWLP_USERDATA:
        before = w->userData;
        w->userData = dwNewLong;
        break;
    case DWLP_MSGRESULT:
        before = w->msgResult;
        w->msgResult = dwNewLong;
        break;
    case DWLP_USER:
        before = w->dlgUser;
        w->dlgUser = dwNewLong;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return before;
}

int WINAPI GetDlgCtrlID(HWND hWnd)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = findLocked(hWnd);
    // Creation gives a number only to children, so a top-level window reports 0 unless one was set
    // through GWLP_ID. An unknown handle also gives 0.
    return w ? w->id : 0;
}
