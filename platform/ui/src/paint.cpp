// Redrawing, coordinates between windows, the pointer the driver moves and mouse tracking.
#include "gdi_internal.h"
#include "ui_internal.h"

#include <mutex>

namespace plat::ui
{
namespace
{

// Guards only g_cursor. Window state sits under the Registry lock, and movePointer takes the two
// one after the other, never nested, so no lock order has to be kept between them.
std::mutex g_cursorLock;
POINT g_cursor{0, 0};

// The window's client origin on the screen.
bool clientOrigin(HWND hwnd, POINT *out)
{
    // The Registry lock taken below is a plain std::mutex, which is not recursive, so callers must
    // not already hold it.
    RECT r{};
    if (!GetWindowRect(hwnd, &r))
        return false;
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    if (!w)
        return false;
    const POINT inset = clientOffset(*w);
    *out = POINT{r.left + inset.x, r.top + inset.y};
    return true;
}

} // namespace

// The driver's pointer moved to a screen point over `hwnd` (or off every window, null): a window
// that asked for TME_LEAVE and is no longer under it hears WM_MOUSELEAVE.
void movePointer(POINT screen, HWND over)
{
    {
        std::lock_guard<std::mutex> guard(g_cursorLock);
        g_cursor = screen;
    }
    // Handles are gathered under the lock and posted to after it is released. With `over` null,
    // every tracking window differs from it and is told.
    std::vector<HWND> left;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        for (Window *w : Registry::get().windows())
            if (w->trackLeave && w->hwnd != over)
            {
                // One request yields one message: the window must call TrackMouseEvent again to
                // hear of the next leave.
                w->trackLeave = false;
                left.push_back(w->hwnd);
            }
    }
    for (HWND h : left)
        PostMessageW(h, WM_MOUSELEAVE, 0, 0);
}

// Paints what waits: the frame first (WM_NCPAINT), as Windows does before the client.
void paintFrameFirst(HWND hwnd)
{
    bool frame = false;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hwnd);
        if (w && w->ncNeedsPaint && !w->parent)
        {
            // Cleared before the send, so a frame redraw requested while WM_NCPAINT is being
            // handled sets it again and is not lost.
            w->ncNeedsPaint = false;
            frame = true;
        }
    }
    if (frame)
        SendMessageW(hwnd, WM_NCPAINT, 1, 0);
}

} // namespace plat::ui

using plat::ui::Registry;
using plat::ui::Window;

// The rectangle and region are ignored: invalidating marks the whole window.
BOOL WINAPI RedrawWindow(HWND hWnd, const RECT *, HRGN, UINT flags)
{
    std::vector<HWND> targets{hWnd};
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hWnd);
        if (!w)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // The list grows while it is walked, breadth first: A with children B and C, where B has
        // child D, becomes A, B, C, D. An index is used because insert may reallocate and
        // invalidate iterators.
        if (flags & RDW_ALLCHILDREN)
            for (size_t i = 0; i < targets.size(); ++i)
                if (Window *t = Registry::get().find(targets[i]))
                    targets.insert(targets.end(), t->children.begin(), t->children.end());
        for (HWND h : targets)
            if (Window *t = Registry::get().find(h))
            {
                if (flags & RDW_INVALIDATE)
                    t->needsPaint = true;
                if (flags & RDW_FRAME)
                    t->ncNeedsPaint = true;
            }
        if (plat::ui::ThreadQueue *q = Registry::get().queue(w->thread))
            Registry::get().wakeLocked(*q);
    }
    // Runs after the lock is released, parents before their children.
    if (flags & RDW_UPDATENOW)
        for (HWND h : targets)
            UpdateWindow(h);
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint)
{
    POINT origin{};
    if (!lpPoint || !plat::ui::clientOrigin(hWnd, &origin))
        return FALSE;
    // With the client origin at (108, 131), screen point (150, 200) becomes (42, 69).
    lpPoint->x -= origin.x;
    lpPoint->y -= origin.y;
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint)
{
    POINT origin{};
    if (!lpPoint || !plat::ui::clientOrigin(hWnd, &origin))
        return FALSE;
    lpPoint->x += origin.x;
    lpPoint->y += origin.y;
    return TRUE;
}

int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints)
{
    // A null window keeps origin (0, 0), so it stands for screen coordinates.
    POINT from{}, to{};
    if ((hWndFrom && !plat::ui::clientOrigin(hWndFrom, &from)) ||
        (hWndTo && !plat::ui::clientOrigin(hWndTo, &to)))
        return 0;
    // From origin (100, 50) to origin (30, 20) the shift is (70, 30), so point (5, 5) becomes (75,
    // 35).
    const int dx = from.x - to.x, dy = from.y - to.y;
    for (UINT i = 0; lpPoints && i < cPoints; ++i)
    {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    // Each shift is cut to 16 bits, so -10 is packed as 0xFFF6. A zero shift returns 0, the same
    // as failure.
    return MAKELONG(static_cast<WORD>(dx), static_cast<WORD>(dy));
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint)
{
    if (!lpPoint)
        return FALSE;
    std::lock_guard<std::mutex> guard(plat::ui::g_cursorLock);
    *lpPoint = plat::ui::g_cursor;
    return TRUE;
}

BOOL WINAPI SetCursorPos(int X, int Y)
{
    std::lock_guard<std::mutex> guard(plat::ui::g_cursorLock);
    plat::ui::g_cursor = POINT{X, Y};
    return TRUE;
}

BOOL WINAPI TrackMouseEvent(LPTRACKMOUSEEVENT lpEventTrack)
{
    if (!lpEventTrack || lpEventTrack->cbSize != sizeof(TRACKMOUSEEVENT))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(lpEventTrack->hwndTrack);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // TME_CANCEL together with TME_LEAVE withdraws the request. Without TME_LEAVE nothing changes,
    // yet the call succeeds.
    if (lpEventTrack->dwFlags & TME_LEAVE)
        w->trackLeave = !(lpEventTrack->dwFlags & TME_CANCEL);
    return TRUE;
}
