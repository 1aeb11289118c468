// The list view in report mode: rows with sub-item texts, state (state image in bits 12-15, overlay
// in 8-11, kept exactly as set), image lists, custom draw through the parent, info tips, and the
// mouse and key notifications a user's actions raise.
#include "controls_internal.h"
#include "gdi_internal.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace plat::ui
{
namespace
{

// Implements the list view window class: rows, columns and view settings live in a ListViewData
// attached to the window, and messages read or change it. Access goes through withList, which
// holds the registry lock, and changes that affect the picture mark the window with needsPaint.
// Notifications to the parent are sent only after that lock is released, because the parent may
// answer by sending messages back to the list. Painting works on a copy of the data for the same
// reason. registerListView has to run before a window of this class can be created, and
// WM_NCCREATE then attaches the data the other handlers need.
constexpr int kInfoTipSize = 1024; // what the control offers the parent for a tip

// Runs `fn` on the window and its list data under the registry lock. If the handle has no window
// or no list data, the result is a value-initialized one, such as 0 or false. The lock is a plain
// std::mutex, so `fn` must not send messages to a list or call withList again; that would lock it
// twice on one thread.
template <class Fn>
auto withList(HWND hwnd, Fn fn) -> decltype(fn(std::declval<Window &>(), std::declval<ListViewData &>()))
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    ListViewData *lv = w ? extraOf<ListViewData>(*w) : nullptr;
    if (!lv)
        return decltype(fn(std::declval<Window &>(), std::declval<ListViewData &>()))();
    return fn(*w, *lv);
}

// Fills in the common header and sends WM_NOTIFY synchronously, so the parent can write answers
// into the structure before this returns. Must be called without the registry lock. Without a
// parent the answer is 0, which callers treat as default handling.
LRESULT notify(HWND list, NMHDR *header, UINT code)
{
    HWND parent = GetParent(list);
    header->hwndFrom = list;
    header->idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(list));
    header->code = code;
    return parent ? SendMessageW(parent, WM_NOTIFY, header->idFrom, reinterpret_cast<LPARAM>(header)) : 0;
}

void copyText(const std::wstring &text, LPWSTR out, int capacity)
{
    if (!out || capacity <= 0)
        return;
    // One place is reserved for the terminator: a capacity of 5 copies "abcd" out of "abcdefg" and
    // then writes the 0.
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity) - 1);
    std::wmemcpy(out, text.data(), n);
    out[n] = 0;
}

// Sums the widths before `column`. An index past the end gives the right edge of the last column,
// which callers use as the total width and as the right edge of a cell.
int columnLeft(const ListViewData &lv, int column)
{
    int x = 0;
    for (int c = 0; c < column && c < static_cast<int>(lv.columns.size()); ++c)
        x += lv.columns[static_cast<size_t>(c)].width;
    return x;
}

int imageWidth(HIMAGELIST list)
{
    int cx = 0, cy = 0;
    // A handle that is not a live image list counts as width 0, so callers need no check of their
    // own.
    return ImageList_GetIconSize(list, &cx, &cy) ? cx : 0;
}

RECT rowRect(const Window &w, const ListViewData &lv, int row)
{
    const ListViewLayout l = listViewLayout(w, lv);
    RECT client{};
    const int width =
        std::max<int>(columnLeft(lv, static_cast<int>(lv.columns.size())), (w.rect.right - w.rect.left));
    // Rows are placed relative to the first shown one. With a 21-pixel header, 20-pixel rows and
    // top = 3, row 5 starts at 21 + 2 * 20 = 61. Rows above top get positions above the first
    // visible row, with no clipping here.
    const int y = l.headerHeight + (row - lv.top) * l.rowHeight;
    client = RECT{0, y, width, y + l.rowHeight};
    return client;
}

RECT cellRect(const Window &w, const ListViewData &lv, int row, int column)
{
    // Top and bottom come from the row; only the horizontal edges are replaced. A column that does
    // not exist gets an empty width.
    RECT r = rowRect(w, lv, row);
    r.left = columnLeft(lv, column);
    r.right =
        r.left +
        (column < static_cast<int>(lv.columns.size()) ? lv.columns[static_cast<size_t>(column)].width : 0);
    return r;
}

// Row under a client point, or -1; the part of the row in `flags`.
int hitTest(const Window &w, const ListViewData &lv, POINT pt, UINT *flags, int *column)
{
    const ListViewLayout l = listViewLayout(w, lv);
    *flags = LVHT_NOWHERE;
    if (column)
        *column = -1;
    // Points on the header or left of the list are turned away first. A point just above the rows
    // would otherwise divide to 0 and be taken for the first row.
    if (pt.y < l.headerHeight || pt.x < 0)
        return -1;
    const int row = lv.top + (pt.y - l.headerHeight) / l.rowHeight;
    if (row < 0 || row >= static_cast<int>(lv.items.size()))
        return -1;
    int c = -1;
    // The left edge belongs to a column and the right edge to the next one. A column of width 0
    // can therefore not be hit.
    for (int i = 0; i < static_cast<int>(lv.columns.size()); ++i)
        if (pt.x >= columnLeft(lv, i) && pt.x < columnLeft(lv, i + 1))
            c = i;
    if (column)
        *column = c;
    // The state image takes up room only when the row has a state index and the list has a state
    // image list, just as in painting.
    const int stateWidth =
        (lv.items[static_cast<size_t>(row)].state & LVIS_STATEIMAGEMASK) && lv.lists[LVSIL_STATE]
            ? imageWidth(lv.lists[LVSIL_STATE])
            : 0;
    // To the right of the last column there is no cell. Such a point still counts as the row when
    // full-row selection is on; otherwise it is a miss and flags stays LVHT_NOWHERE.
    if (c < 0 && !(lv.exStyle & LVS_EX_FULLROWSELECT))
        return -1;
    *flags = pt.x < stateWidth + 2 ? LVHT_ONITEMSTATEICON : LVHT_ONITEMLABEL;
    return row;
}

// Sets the state bits under `mask` of one row (or every row for -1) and tells the parent.
void setState(HWND list, int row, UINT state, UINT mask)
{
    struct Change
    {
        int row;
        UINT before, after;
        LPARAM param;
    };
    // Changes are collected under the lock and announced after it is released, since a parent may
    // query the list from its handler. The item data is copied along because the row may have
    // moved or gone by then.
    std::vector<Change> changes;
    withList(list, [&](Window &w, ListViewData &lv) {
        const bool single = (w.style & LVS_SINGLESEL) != 0;
        for (int i = 0; i < static_cast<int>(lv.items.size()); ++i)
        {
            ListViewItem &item = lv.items[static_cast<size_t>(i)];
            UINT after = item.state;
            // Bits outside the mask survive: state 0x2002 with mask 0xF000 and new state 0x1000
            // becomes 0x1002, so the row stays selected while its state image changes.
            if (row == -1 || i == row)
                after = (item.state & ~mask) | (state & mask);
            else if ((mask & state & LVIS_FOCUSED) || (single && (mask & state & LVIS_SELECTED)))
                // One focused row, and one selected row in a single-selection list.
                after = item.state & ~(mask & state & (LVIS_FOCUSED | (single ? LVIS_SELECTED : 0)));
            // Rows whose state comes out the same raise no notification, so setting a state twice
            // tells the parent once.
            if (after != item.state)
            {
                changes.push_back({i, item.state, after, item.param});
                item.state = after;
            }
        }
        w.needsPaint = true;
        return 0;
    });
    for (const Change &c : changes)
    {
        NMLISTVIEW nm{};
        nm.iItem = c.row;
        nm.uNewState = c.after;
        nm.uOldState = c.before;
        nm.uChanged = LVIF_STATE;
        nm.lParam = c.param;
        notify(list, &nm.hdr, LVN_ITEMCHANGED);
    }
}

void paint(HWND list)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(list, &ps);
    if (!dc)
        return;
    // The data is copied so that drawing can call the parent without holding the lock. Messages
    // the parent sends during the paint change the live list, not the rows being drawn. The window
    // snapshot carries just the rectangle and style, which the layout functions need.
    ListViewData lv;
    Window snapshot;
    bool enabled = true;
    withList(list, [&](Window &w, ListViewData &data) {
        lv = data;
        snapshot.rect = w.rect;
        snapshot.style = w.style;
        enabled = !(w.style & WS_DISABLED);
        return 0;
    });
    RECT client{};
    GetClientRect(list, &client);
    HBRUSH back = CreateSolidBrush(toColorRef(lv.back));
    FillRect(dc, &client, back);
    DeleteObject(back);
    SetBkMode(dc, TRANSPARENT);
    const ListViewLayout l = listViewLayout(snapshot, lv);

    NMLVCUSTOMDRAW cd{};
    cd.nmcd.dwDrawStage = CDDS_PREPAINT;
    cd.nmcd.hdc = dc;
    cd.nmcd.rc = client;
    // The first custom draw answer governs the whole paint: it can suppress the default drawing
    // and decides whether the parent is asked about rows and told when painting is done.
    const LRESULT control = notify(list, &cd.nmcd.hdr, NM_CUSTOMDRAW);
    if (!(control & CDRF_SKIPDEFAULT))
    {
        if (l.headerHeight > 0)
        {
            RECT band{0, 0, client.right, l.headerHeight};
            FillRect(dc, &band, GetSysColorBrush(COLOR_BTNFACE));
            for (size_t c = 0; c < lv.columns.size(); ++c)
            {
                // The label is set in by 4 pixels on the left and 2 on the right, so it stays
                // clear of the separator drawn in the last pixel of the column.
                RECT cell{columnLeft(lv, static_cast<int>(c)) + 4, 0,
                          columnLeft(lv, static_cast<int>(c) + 1) - 2, l.headerHeight};
                SetTextColor(dc, RGB(0, 0, 0));
                DrawTextW(dc, lv.columns[c].text.c_str(), -1, &cell,
                          DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
                HBRUSH line = CreateSolidBrush(RGB(0xD5, 0xD5, 0xD5));
                RECT sep{columnLeft(lv, static_cast<int>(c) + 1) - 1, 2,
                         columnLeft(lv, static_cast<int>(c) + 1), l.headerHeight - 2};
                FillRect(dc, &sep, line);
                DeleteObject(line);
            }
        }
        for (int row = lv.top; row < static_cast<int>(lv.items.size()); ++row)
        {
            const RECT rr = rowRect(snapshot, lv, row);
            // Rows run downwards, so the first one starting below the client area ends the loop. A
            // row cut by the lower edge is still drawn.
            if (rr.top >= client.bottom)
                break;
            const ListViewItem &item = lv.items[static_cast<size_t>(row)];
            const bool selected = (item.state & LVIS_SELECTED) != 0;
            NMLVCUSTOMDRAW icd{};
            icd.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
            icd.nmcd.hdc = dc;
            icd.nmcd.rc = rr;
            icd.nmcd.dwItemSpec = static_cast<DWORD_PTR>(row);
            icd.nmcd.uItemState = (selected ? CDIS_SELECTED : 0) |
                                  ((item.state & LVIS_FOCUSED) ? CDIS_FOCUS : 0) |
                                  (enabled ? 0 : CDIS_DISABLED);
            icd.nmcd.lItemlParam = item.param;
            // CLR_DEFAULT means the parent has expressed no wish. Any other value found after the
            // notification is used in place of the system colour.
            icd.clrText = CLR_DEFAULT;
            icd.clrTextBk = CLR_DEFAULT;
            // Rows are announced only if the answer for the whole control asked for it; otherwise
            // 0 stands for default drawing.
            LRESULT itemAnswer =
                (control & CDRF_NOTIFYITEMDRAW) ? notify(list, &icd.nmcd.hdr, NM_CUSTOMDRAW) : 0;
            // Skips the rest of the row, including its grid lines and the post-paint notification.
            if (itemAnswer & CDRF_SKIPDEFAULT)
                continue;
            // A list without columns still draws one cell per row, using the row's whole
            // rectangle.
            for (int c = 0; c < std::max<int>(1, static_cast<int>(lv.columns.size())); ++c)
            {
                RECT cell = lv.columns.empty() ? rr : cellRect(snapshot, lv, row, c);
                if (c == 0 && !lv.columns.empty() && !(lv.exStyle & LVS_EX_FULLROWSELECT))
                    cell.right = cell.left + lv.columns[0].width;
                // Each cell starts from the row's structure, so colours and state the parent set
                // for the row carry over to its cells. What it sets for one cell ends with that
                // cell.
                NMLVCUSTOMDRAW scd = icd;
                scd.nmcd.dwDrawStage = CDDS_ITEMPREPAINT | CDDS_SUBITEM;
                scd.nmcd.rc = cell;
                scd.iSubItem = c;
                LRESULT cellAnswer =
                    (itemAnswer & CDRF_NOTIFYSUBITEMDRAW) ? notify(list, &scd.nmcd.hdr, NM_CUSTOMDRAW) : 0;
                if (cellAnswer & CDRF_SKIPDEFAULT)
                    continue;
                // Reads the state from the notification rather than from the item, so a parent
                // that clears CDIS_SELECTED suppresses the highlight. Without full-row selection
                // only the first cell is highlighted.
                const bool highlight =
                    (scd.nmcd.uItemState & CDIS_SELECTED) && ((lv.exStyle & LVS_EX_FULLROWSELECT) || c == 0);
                // A text colour from the parent goes first, then the highlight colour, then the
                // normal or disabled system colour.
                COLORREF textColor = scd.clrText != CLR_DEFAULT ? scd.clrText
                                     : highlight                ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                                     : enabled                  ? GetSysColor(COLOR_WINDOWTEXT)
                                                                : GetSysColor(COLOR_GRAYTEXT);
                if (highlight || scd.clrTextBk != CLR_DEFAULT)
                {
                    // A background set by the parent beats the highlight. The cell is filled only
                    // if there is one of the two; otherwise the list background shows through.
                    HBRUSH fill = CreateSolidBrush(highlight && scd.clrTextBk == CLR_DEFAULT
                                                       ? GetSysColor(COLOR_HIGHLIGHT)
                                                       : scd.clrTextBk);
                    FillRect(dc, &cell, fill);
                    DeleteObject(fill);
                }
                int x = cell.left + 2;
                const int overlay = static_cast<int>((item.state & LVIS_OVERLAYMASK) >> 8);
                if (c == 0)
                {
                    // State 0x2102 holds state image 2, overlay 1 and the selected bit. The index
                    // counts from 1, with 0 for no image, so 2 draws image 1 of the state list.
                    const int stateImage = static_cast<int>((item.state & LVIS_STATEIMAGEMASK) >> 12);
                    if (stateImage > 0 && lv.lists[LVSIL_STATE])
                    {
                        int cx = 0, cy = 0;
                        ImageList_GetIconSize(lv.lists[LVSIL_STATE], &cx, &cy);
                        // Without an item image list the overlay marks the state image.
                        const UINT over = lv.lists[LVSIL_SMALL] ? 0 : INDEXTOOVERLAYMASK(overlay);
                        ImageList_Draw(lv.lists[LVSIL_STATE], stateImage - 1, dc, x,
                                       cell.top + (l.rowHeight - cy) / 2, ILD_TRANSPARENT | over);
                        // x moves past the picture and a 2-pixel gap, so that the item image and
                        // the text line up after whatever was drawn before them.
                        x += cx + 2;
                    }
                    if (lv.lists[LVSIL_SMALL] && item.image >= 0)
                    {
                        int cx = 0, cy = 0;
                        ImageList_GetIconSize(lv.lists[LVSIL_SMALL], &cx, &cy);
                        ImageList_Draw(lv.lists[LVSIL_SMALL], item.image, dc, x,
                                       cell.top + (l.rowHeight - cy) / 2,
                                       ILD_TRANSPARENT | INDEXTOOVERLAYMASK(overlay));
                        x += cx + 2;
                    }
                }
                // A row can have fewer texts than there are columns, and the missing ones draw as
                // empty. One branch is a temporary, so the expression yields a string of its own,
                // which the reference keeps alive until the end of the cell.
                const std::wstring &text = static_cast<size_t>(c) < item.texts.size()
                                               ? item.texts[static_cast<size_t>(c)]
                                               : std::wstring();
                RECT textRect{x + 2, cell.top, cell.right - 2, cell.bottom};
                SetTextColor(dc, textColor);
                DrawTextW(dc, text.c_str(), -1, &textRect, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
            }
            if (lv.exStyle & LVS_EX_GRIDLINES)
            {
                HBRUSH grid = CreateSolidBrush(RGB(0xF0, 0xF0, 0xF0));
                RECT under{0, rr.bottom - 1, client.right, rr.bottom};
                FillRect(dc, &under, grid);
                for (size_t c = 1; c <= lv.columns.size(); ++c)
                {
                    RECT v{columnLeft(lv, static_cast<int>(c)) - 1, rr.top,
                           columnLeft(lv, static_cast<int>(c)), rr.bottom};
                    FillRect(dc, &v, grid);
                }
                DeleteObject(grid);
            }
            if (itemAnswer & CDRF_NOTIFYPOSTPAINT)
            {
                icd.nmcd.dwDrawStage = CDDS_ITEMPOSTPAINT;
                notify(list, &icd.nmcd.hdr, NM_CUSTOMDRAW);
            }
        }
    }
    // More rows than fit: a vertical bar at the right edge, its thumb the shown part of the rows.
    const int perPage = std::max(1, (client.bottom - l.headerHeight) / l.rowHeight);
    const int count = static_cast<int>(lv.items.size());
    if (count > perPage)
    {
        const int bar = GetSystemMetrics(SM_CXVSCROLL);
        RECT track{client.right - bar, 0, client.right, client.bottom};
        HBRUSH trackBrush = CreateSolidBrush(RGB(0xF0, 0xF0, 0xF0));
        FillRect(dc, &track, trackBrush);
        DeleteObject(trackBrush);
        const int height = client.bottom;
        // For a height of 200, 9 rows per page and 36 rows, the thumb is 50 high. At the last top
        // row, 27, it starts at 150 * 27 / 27 = 150 and so ends at the lower edge. The minimum of
        // 8 keeps it visible in long lists.
        const int thumbHeight = std::max(8, height * perPage / count);
        const int thumbTop = (height - thumbHeight) * lv.top / std::max(1, count - perPage);
        RECT thumb{track.left + 2, thumbTop, track.right - 2, thumbTop + thumbHeight};
        HBRUSH thumbBrush = CreateSolidBrush(RGB(0xCD, 0xCD, 0xCD));
        FillRect(dc, &thumb, thumbBrush);
        DeleteObject(thumbBrush);
    }
    if (control & CDRF_NOTIFYPOSTPAINT)
    {
        cd.nmcd.dwDrawStage = CDDS_POSTPAINT;
        notify(list, &cd.nmcd.hdr, NM_CUSTOMDRAW);
    }
    EndPaint(list, &ps);
}

// A mouse button on the list: the row under it takes focus and selection (right button too), then
// the parent hears of it.
void mouse(HWND list, UINT msg, LPARAM lParam)
{
    // The coordinates are signed 16-bit values. Without the casts to short, a point left of or
    // above the window, such as 0xFFFF for -1, would become a large positive position.
    const POINT pt{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    UINT flags = 0;
    int column = -1;
    LPARAM param = 0;
    const int row = withList(list, [&](Window &w, ListViewData &lv) {
        int r = hitTest(w, lv, pt, &flags, &column);
        // Read under the same lock as the hit test, so the value belongs to the row that was hit.
        if (r >= 0)
            param = lv.items[static_cast<size_t>(r)].param;
        return r;
    });
    if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN)
    {
        // Button presses set focus and selection and raise no click notification; that follows on
        // release. A press below the rows leaves the selection as it is.
        SetFocus(list);
        if (row >= 0)
            setState(list, row, LVIS_FOCUSED | LVIS_SELECTED, LVIS_FOCUSED | LVIS_SELECTED);
        return;
    }
    const bool swallow = withList(list, [&](Window &, ListViewData &lv) {
        const bool was = lv.afterDouble;
        // A double click arrives as down, up, double click, up. The flag set by the double click
        // swallows the next left release, so the parent gets one NM_CLICK and one NM_DBLCLK rather
        // than a second click. Other messages reaching this point leave the flag standing.
        lv.afterDouble = msg == WM_LBUTTONDBLCLK || (was && msg != WM_LBUTTONUP);
        return was && msg == WM_LBUTTONUP;
    });
    if (swallow)
        return;
    NMITEMACTIVATE nm{};
    // row is -1 for a click outside the rows. The parent is still notified and can tell from iItem
    // that no row was hit.
    nm.iItem = row;
    nm.iSubItem = std::max(column, 0);
    nm.ptAction = pt;
    nm.lParam = param;
    nm.uChanged = 0;
    const UINT code = msg == WM_LBUTTONUP ? NM_CLICK : msg == WM_RBUTTONUP ? NM_RCLICK : NM_DBLCLK;
    notify(list, &nm.hdr, code);
}

void key(HWND list, WPARAM vk)
{
    NMLVKEYDOWN nm{};
    nm.wVKey = static_cast<WORD>(vk);
    // The parent hears of the key before the list acts on it, and also of keys the list itself
    // does not use.
    notify(list, &nm.hdr, LVN_KEYDOWN);
    if (vk != VK_UP && vk != VK_DOWN && vk != VK_HOME && vk != VK_END)
        return;
    const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    // An empty list has nothing to focus, and count - 1 would be below 0, which is not a valid
    // upper bound for the clamp further down.
    if (count == 0)
        return;
    // Starting from -1 makes the search begin at row 0; the answer is -1 if no row has the focus.
    int focused =
        static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED));
    // Up or down with no focused row goes to the first row. At the ends the clamp holds the
    // position: up from row 0 gives -1 and is brought back to 0.
    int next = vk == VK_HOME  ? 0
               : vk == VK_END ? count - 1
               : focused < 0  ? 0
                              : focused + (vk == VK_DOWN ? 1 : -1);
    next = std::clamp(next, 0, count - 1);
    setState(list, next, LVIS_FOCUSED | LVIS_SELECTED, LVIS_FOCUSED | LVIS_SELECTED);
    // setState has already removed the old selection in a single-selection list. In the other kind
    // it keeps it, so the remaining rows are cleared here, after the new row is selected; those
    // that were selected raise their own notification.
    if (!(GetWindowLongPtrW(list, GWL_STYLE) & LVS_SINGLESEL))
        for (int i = 0; i < count; ++i)
            if (i != next)
                setState(list, i, 0, LVIS_SELECTED);
    SendMessageW(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(next), FALSE);
}

// Moves the first shown row by `rows`, kept between the first row and the last page.
void scrollRows(HWND list, int rows)
{
    withList(list, [&](Window &w, ListViewData &lv) -> LRESULT {
        const ListViewLayout l = listViewLayout(w, lv);
        const int perPage = std::max(1, (w.rect.bottom - w.rect.top - l.headerHeight) / l.rowHeight);
        // The last allowed top row still fills the page: 36 rows with 9 per page give 27. If all
        // rows fit, it is 0 and the list cannot scroll.
        const int last = std::max(0, static_cast<int>(lv.items.size()) - perPage);
        const int top = std::clamp(lv.top + rows, 0, last);
        if (top != lv.top)
        {
            lv.top = top;
            w.needsPaint = true;
        }
        return 0;
    });
}

int pageRows(HWND list)
{
    // The message can answer 0 when no whole row fits; raising that to 1 keeps page scrolling
    // moving.
    return std::max(1, static_cast<int>(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0)));
}

LRESULT itemMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool *handled)
{
    *handled = true;
    switch (msg)
    {
    case LVM_GETITEMCOUNT:
        return withList(hwnd,
                        [](Window &, ListViewData &lv) { return static_cast<LRESULT>(lv.items.size()); });
    case LVM_INSERTITEMW: {
        auto *item = reinterpret_cast<const LVITEMW *>(lParam);
        // Only whole rows can be inserted. Texts of further columns are set afterwards with the
        // item or item text messages.
        if (!item || item->iSubItem != 0)
            return -1;
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            ListViewItem row;
            // There is at least one text even before the first column exists, so that texts[0]
            // below is valid.
            row.texts.resize(std::max<size_t>(1, lv.columns.size()));
            // LPSTR_TEXTCALLBACKW is a marker value and not a string, so it must not be read. Such
            // a row starts with an empty text.
            if ((item->mask & LVIF_TEXT) && item->pszText && item->pszText != LPSTR_TEXTCALLBACKW)
                row.texts[0] = item->pszText;
            if (item->mask & LVIF_IMAGE)
                row.image = item->iImage;
            if (item->mask & LVIF_PARAM)
                row.param = item->lParam;
            if (item->mask & LVIF_STATE)
                row.state = item->state & item->stateMask;
            // A negative index appends, and one past the end is cut to the end: index 99 in a list
            // of 3 rows inserts at 3. The position really used is returned.
            const size_t at =
                item->iItem < 0 ? lv.items.size() : std::min<size_t>(item->iItem, lv.items.size());
            lv.items.insert(lv.items.begin() + static_cast<long>(at), row);
            w.needsPaint = true;
            return static_cast<LRESULT>(at);
        });
    }
    case LVM_SETITEMW:
    case LVM_GETITEMW: {
        auto *item = reinterpret_cast<LVITEMW *>(lParam);
        if (!item)
            return FALSE;
        if (msg == LVM_SETITEMW && (item->mask & LVIF_STATE) && item->iSubItem == 0)
        {
            // Checked before setState, which takes -1 to mean every row; a bad index would
            // otherwise change the whole list.
            const bool exists = withList(hwnd, [&](Window &, ListViewData &lv) {
                return item->iItem >= 0 && item->iItem < static_cast<int>(lv.items.size());
            });
            if (!exists)
                return FALSE;
            // Runs before the withList call below and not inside it, because setState takes the
            // lock itself and then notifies the parent.
            setState(hwnd, item->iItem, item->state, item->stateMask);
        }
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            // Sub-item 0 is valid even without columns; beyond that, the sub-item must belong to
            // an existing column.
            if (item->iItem < 0 || item->iItem >= static_cast<int>(lv.items.size()) || item->iSubItem < 0 ||
                item->iSubItem > std::max<int>(0, static_cast<int>(lv.columns.size()) - 1))
                return FALSE;
            ListViewItem &row = lv.items[static_cast<size_t>(item->iItem)];
            // Texts are stored only as far as they have been needed. The row is extended here so
            // that the reference by index below is valid for reading as well as writing.
            if (row.texts.size() <= static_cast<size_t>(item->iSubItem))
                row.texts.resize(static_cast<size_t>(item->iSubItem) + 1);
            if (msg == LVM_SETITEMW)
            {
                // A null text clears the cell, while the callback marker leaves the old text in
                // place. Image and item data belong to the whole row and are taken only with
                // sub-item 0.
                if ((item->mask & LVIF_TEXT) && item->pszText != LPSTR_TEXTCALLBACKW)
                    row.texts[static_cast<size_t>(item->iSubItem)] = item->pszText ? item->pszText : L"";
                if ((item->mask & LVIF_IMAGE) && item->iSubItem == 0)
                    row.image = item->iImage;
                if ((item->mask & LVIF_PARAM) && item->iSubItem == 0)
                    row.param = item->lParam;
                w.needsPaint = true;
                return TRUE;
            }
            if (item->mask & LVIF_TEXT)
                copyText(row.texts[static_cast<size_t>(item->iSubItem)], item->pszText, item->cchTextMax);
            if (item->mask & LVIF_IMAGE)
                item->iImage = row.image;
            if (item->mask & LVIF_PARAM)
                item->lParam = row.param;
            if (item->mask & LVIF_STATE)
                item->state = row.state & item->stateMask;
            return TRUE;
        });
    }
    case LVM_SETITEMSTATE: {
        auto *item = reinterpret_cast<const LVITEMW *>(lParam);
        const int row = static_cast<int>(wParam);
        const bool exists = item && withList(hwnd, [&](Window &, ListViewData &lv) {
                                // Here -1 is allowed and applies the state to every row, unlike in
                                // LVM_SETITEMW.
                                return row == -1 || (row >= 0 && row < static_cast<int>(lv.items.size()));
                            });
        if (!exists)
            return FALSE;
        setState(hwnd, row, item->state, item->stateMask);
        return TRUE;
    }
    case LVM_GETITEMSTATE:
        return withList(hwnd, [&](Window &, ListViewData &lv) -> LRESULT {
            // The index is unsigned, so a -1 passed by the caller is a huge number and is refused
            // by this one comparison.
            return wParam < lv.items.size()
                       ? static_cast<LRESULT>(lv.items[wParam].state & static_cast<UINT>(lParam))
                       : 0;
        });
    case LVM_GETITEMTEXTW:
    case LVM_SETITEMTEXTW: {
        auto *item = reinterpret_cast<LVITEMW *>(lParam);
        if (!item)
            return 0;
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            if (wParam >= lv.items.size() || item->iSubItem < 0 ||
                item->iSubItem > std::max<int>(0, static_cast<int>(lv.columns.size()) - 1))
                return msg == LVM_SETITEMTEXTW ? FALSE : 0;
            ListViewItem &row = lv.items[wParam];
            if (row.texts.size() <= static_cast<size_t>(item->iSubItem))
                row.texts.resize(static_cast<size_t>(item->iSubItem) + 1);
            std::wstring &text = row.texts[static_cast<size_t>(item->iSubItem)];
            if (msg == LVM_SETITEMTEXTW)
            {
                // The callback marker empties the text here, whereas LVM_SETITEMW keeps the old
                // one.
                text = item->pszText && item->pszText != LPSTR_TEXTCALLBACKW ? item->pszText : L"";
                w.needsPaint = true;
                return TRUE;
            }
            copyText(text, item->pszText, item->cchTextMax);
            // Returns the number of characters copyText wrote, without the terminator: a
            // 7-character text in a buffer of 5 gives 4.
            return item->pszText && item->cchTextMax > 0
                       ? static_cast<LRESULT>(
                             std::min<size_t>(text.size(), static_cast<size_t>(item->cchTextMax) - 1))
                       : 0;
        });
    }
    case LVM_DELETEITEM:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            if (wParam >= lv.items.size())
                return FALSE;
            lv.items.erase(lv.items.begin() + static_cast<long>(wParam));
            w.needsPaint = true;
            return TRUE;
        });
    case LVM_DELETEALLITEMS:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            lv.items.clear();
            lv.top = 0;
            w.needsPaint = true;
            return TRUE;
        });
    case LVM_GETNEXTITEM:
        return withList(hwnd, [&](Window &, ListViewData &lv) -> LRESULT {
            // All requested bits must be present in a row. If neither focus nor selection is asked
            // for, want is 0 and the next row of any state matches.
            const UINT want = LOWORD(lParam) & (LVNI_FOCUSED | LVNI_SELECTED);
            // The search starts after the given row, so -1 covers the list from row 0 and a
            // previous result continues from there.
            for (int i = static_cast<int>(wParam) + 1; i < static_cast<int>(lv.items.size()); ++i)
                if ((lv.items[static_cast<size_t>(i)].state & want) == want)
                    return i;
            return -1;
        });
    case LVM_GETSELECTEDCOUNT:
        return withList(hwnd, [&](Window &, ListViewData &lv) -> LRESULT {
            return std::count_if(lv.items.begin(), lv.items.end(),
                                 [](const ListViewItem &i) { return (i.state & LVIS_SELECTED) != 0; });
        });
    case LVM_GETITEMRECT:
    case LVM_GETSUBITEMRECT: {
        auto *r = reinterpret_cast<RECT *>(lParam);
        if (!r)
            return FALSE;
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            if (wParam >= lv.items.size())
                return FALSE;
            // The rectangle carries the request on entry, the part wanted in left and the column
            // in top, so both are read before it is overwritten.
            const int code = r->left;
            const int column = msg == LVM_GETSUBITEMRECT ? r->top : 0;
            if (column < 0 || (column > 0 && column >= static_cast<int>(lv.columns.size())))
                return FALSE;
            if (msg == LVM_GETSUBITEMRECT && column > 0)
                *r = cellRect(w, lv, static_cast<int>(wParam), column);
            else if (code == LVIR_BOUNDS)
                *r = rowRect(w, lv, static_cast<int>(wParam));
            else
            {
                *r = cellRect(w, lv, static_cast<int>(wParam), 0);
                // The first cell is split where the state image ends. With 16-pixel images
                // stateWidth is 18, so the icon part takes the first 20 pixels and the label
                // begins there.
                const int stateWidth = lv.lists[LVSIL_STATE] ? imageWidth(lv.lists[LVSIL_STATE]) + 2 : 0;
                if (code == LVIR_ICON)
                    r->right = r->left + stateWidth + 2;
                else
                    r->left += stateWidth + 2;
            }
            return TRUE;
        });
    }
    case LVM_HITTEST:
    case LVM_SUBITEMHITTEST: {
        auto *info = reinterpret_cast<LVHITTESTINFO *>(lParam);
        if (!info)
            return -1;
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            int column = -1;
            info->iItem = hitTest(w, lv, info->pt, &info->flags, &column);
            // A point outside the columns reports sub-item 0, because callers may use the value as
            // an index; the item itself can still be -1.
            info->iSubItem = std::max(column, 0);
            return info->iItem;
        });
    }
    case LVM_ENSUREVISIBLE:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            if (wParam >= lv.items.size())
                return FALSE;
            const ListViewLayout l = listViewLayout(w, lv);
            const int perPage = std::max(1, (w.rect.bottom - w.rect.top - l.headerHeight) / l.rowHeight);
            const int row = static_cast<int>(wParam);
            // Scrolls as little as possible. A row above the view becomes the first one; a row
            // below becomes the last: with 9 rows per page, row 12 sets top to 4 and rows 4 to 12
            // are shown.
            if (row < lv.top)
                lv.top = row;
            else if (row >= lv.top + perPage)
                lv.top = row - perPage + 1;
            w.needsPaint = true;
            return TRUE;
        });
    case LVM_GETTOPINDEX:
        return withList(hwnd, [](Window &, ListViewData &lv) { return static_cast<LRESULT>(lv.top); });
    case LVM_GETCOUNTPERPAGE:
        return withList(hwnd, [](Window &w, ListViewData &lv) -> LRESULT {
            const ListViewLayout l = listViewLayout(w, lv);
            return std::max(0, (w.rect.bottom - w.rect.top - l.headerHeight) / l.rowHeight);
        });
    default:
        *handled = false;
        return 0;
    }
}

LRESULT columnMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool *handled)
{
    *handled = true;
    switch (msg)
    {
    case LVM_INSERTCOLUMNW: {
        auto *col = reinterpret_cast<const LVCOLUMNW *>(lParam);
        if (!col)
            return -1;
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            ListViewColumn c;
            if ((col->mask & LVCF_TEXT) && col->pszText)
                c.text = col->pszText;
            // Widths are held at 0 or more wherever they are set. Column positions are sums of
            // widths, and the hit test needs them not to run backwards.
            if (col->mask & LVCF_WIDTH)
                c.width = std::max(col->cx, 0);
            if (col->mask & LVCF_FMT)
                c.format = col->fmt;
            const size_t at = std::min<size_t>(wParam, lv.columns.size());
            lv.columns.insert(lv.columns.begin() + static_cast<long>(at), c);
            // The first column takes over the text that rows already have from their insertion, so
            // nothing is shifted for it. Rows with fewer texts than `at` stay short and read as
            // empty there.
            if (lv.columns.size() > 1)
                for (ListViewItem &item : lv.items)
                    if (item.texts.size() >= at && at > 0)
                        item.texts.insert(
                            item.texts.begin() + static_cast<long>(std::min(at, item.texts.size())), L"");
            w.needsPaint = true;
            return static_cast<LRESULT>(at);
        });
    }
    case LVM_DELETECOLUMN:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            if (wParam >= lv.columns.size())
                return FALSE;
            lv.columns.erase(lv.columns.begin() + static_cast<long>(wParam));
            for (ListViewItem &item : lv.items)
                if (wParam < item.texts.size() && (wParam > 0 || item.texts.size() > 1))
                    item.texts.erase(item.texts.begin() + static_cast<long>(wParam));
            w.needsPaint = true;
            return TRUE;
        });
    case LVM_SETCOLUMNWIDTH:
    case LVM_GETCOLUMNWIDTH:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            if (wParam >= lv.columns.size())
                return msg == LVM_GETCOLUMNWIDTH ? 0 : FALSE;
            if (msg == LVM_GETCOLUMNWIDTH)
                return lv.columns[wParam].width;
            // The width comes as a signed 16-bit value in the low word; the cast restores its sign
            // so that a negative width ends up as 0 instead of a very large one.
            lv.columns[wParam].width = std::max(static_cast<int>(static_cast<short>(LOWORD(lParam))), 0);
            w.needsPaint = true;
            return TRUE;
        });
    case LVM_GETCOLUMNW:
    case LVM_SETCOLUMNW: {
        auto *col = reinterpret_cast<LVCOLUMNW *>(lParam);
        if (!col)
            return FALSE;
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            if (wParam >= lv.columns.size())
                return FALSE;
            ListViewColumn &c = lv.columns[wParam];
            if (msg == LVM_SETCOLUMNW)
            {
                if (col->mask & LVCF_TEXT)
                    c.text = col->pszText ? col->pszText : L"";
                if (col->mask & LVCF_WIDTH)
                    c.width = std::max(col->cx, 0);
                if (col->mask & LVCF_FMT)
                    c.format = col->fmt;
                w.needsPaint = true;
                return TRUE;
            }
            if (col->mask & LVCF_TEXT)
                copyText(c.text, col->pszText, col->cchTextMax);
            if (col->mask & LVCF_WIDTH)
                col->cx = c.width;
            if (col->mask & LVCF_FMT)
                col->fmt = c.format;
            return TRUE;
        });
    }
    case LVM_SETEXTENDEDLISTVIEWSTYLE:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            const DWORD before = lv.exStyle;
            // A mask of 0 means that all styles are replaced. Otherwise only the masked bits
            // change: 0x21 with mask 0x20 and value 0 becomes 0x01. The previous style is
            // returned.
            const DWORD mask = wParam ? static_cast<DWORD>(wParam) : 0xFFFFFFFF;
            lv.exStyle = (lv.exStyle & ~mask) | (static_cast<DWORD>(lParam) & mask);
            w.needsPaint = true;
            return before;
        });
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
        return withList(hwnd, [](Window &, ListViewData &lv) { return static_cast<LRESULT>(lv.exStyle); });
    case LVM_SETIMAGELIST:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            // Keeps the index within the kinds of list the control stores; the value comes
            // straight from the sender.
            if (wParam > LVSIL_STATE)
                return 0;
            // The previous handle goes back to the sender. The control keeps just the handle and
            // destroys neither the old list nor the new one.
            HIMAGELIST before = lv.lists[wParam];
            lv.lists[wParam] = reinterpret_cast<HIMAGELIST>(lParam);
            w.needsPaint = true;
            return reinterpret_cast<LRESULT>(before);
        });
    case LVM_GETIMAGELIST:
        return withList(hwnd, [&](Window &, ListViewData &lv) -> LRESULT {
            return wParam <= LVSIL_STATE ? reinterpret_cast<LRESULT>(lv.lists[wParam]) : 0;
        });
    case LVM_SETBKCOLOR:
    case LVM_SETTEXTBKCOLOR:
        return withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            // Stored in the pixel order of a Surface and converted back for painting and for
            // LVM_GETBKCOLOR. CLR_NONE is not a colour and becomes white.
            if (msg == LVM_SETBKCOLOR)
                lv.back = static_cast<COLORREF>(lParam) == CLR_NONE
                              ? 0xFFFFFF
                              : fromColorRef(static_cast<COLORREF>(lParam));
            w.needsPaint = true;
            return TRUE;
        });
    case LVM_GETBKCOLOR:
        return withList(hwnd,
                        [](Window &, ListViewData &lv) { return static_cast<LRESULT>(toColorRef(lv.back)); });
    case LVM_SETTEXTCOLOR:
        return TRUE;
    default:
        *handled = false;
        return 0;
    }
}

LRESULT CALLBACK listViewProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg)
    {
    case WM_NCCREATE: {
        // Locks the registry directly, because withList does nothing for a window whose list data
        // has not been attached yet. The TRUE below lets the creation go on.
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        if (Window *w = Registry::get().find(hwnd))
            w->extra = std::make_shared<ListViewData>();
        return TRUE;
    }
    case WM_PAINT:
        paint(hwnd);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_LBUTTONDBLCLK:
        mouse(hwnd, msg, lParam);
        return 0;
    case WM_KEYDOWN:
        key(hwnd, wParam);
        return 0;
    case WM_MOUSEWHEEL:
        // Turning the wheel away from the user gives a positive delta, which must lower the top
        // row, hence the minus. A delta of 240 moves 240 / 120 * 3 = 6 rows up.
        scrollRows(hwnd, -GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA * 3);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_VSCROLL: {
        // Top and bottom use a distance larger than the list is expected to need and rely on the
        // clamp in scrollRows to stop at the first or last page.
        const int rows = LOWORD(wParam) == SB_LINEUP     ? -1
                         : LOWORD(wParam) == SB_LINEDOWN ? 1
                         : LOWORD(wParam) == SB_PAGEUP   ? -pageRows(hwnd)
                         : LOWORD(wParam) == SB_PAGEDOWN ? pageRows(hwnd)
                         : LOWORD(wParam) == SB_TOP      ? -0x7FFF
                         : LOWORD(wParam) == SB_BOTTOM   ? 0x7FFF
                                                         : 0;
        scrollRows(hwnd, rows);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    case LVM_SCROLL: {
        int rowHeight = 1;
        withList(hwnd, [&](Window &w, ListViewData &lv) -> LRESULT {
            rowHeight = std::max(1, listViewLayout(w, lv).rowHeight);
            return 0;
        });
        const int dy = static_cast<int>(static_cast<INT_PTR>(lParam));
        // The distance is in pixels and is rounded away from zero to whole rows, so a small scroll
        // still moves: with 20-pixel rows, 1 gives 1 row and -21 gives -2.
        scrollRows(hwnd, dy >= 0 ? (dy + rowHeight - 1) / rowHeight : -((-dy + rowHeight - 1) / rowHeight));
        InvalidateRect(hwnd, nullptr, TRUE);
        return TRUE;
    }
    default:
        break;
    }
    // Zero is a valid answer to many messages, so the flag and not the result tells whether a
    // message was taken. What neither function knows goes to the default procedure.
    bool handled = false;
    LRESULT r = itemMessage(hwnd, msg, wParam, lParam, &handled);
    if (handled)
        return r;
    r = columnMessage(hwnd, msg, wParam, lParam, &handled);
    if (handled)
        return r;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

} // namespace

// The single source of header and row height for painting, hit testing and scrolling, so these
// agree on where a row lies. It runs under the registry lock in most callers and asks the image
// lists for their size, which takes their lock second; code holding the image list lock must not
// wait for the registry.
ListViewLayout listViewLayout(const Window &w, const ListViewData &lv)
{
    int rowHeight = fontMetrics(FontSpec{}).height + 5;
    for (int which : {LVSIL_SMALL, LVSIL_STATE})
    {
        int cx = 0, cy = 0;
        // Rows grow to hold the tallest image plus 2 pixels: 32-pixel images need at least 34. A
        // missing list, or a handle that is no longer a list, has no influence.
        if (lv.lists[which] && ImageList_GetIconSize(lv.lists[which], &cx, &cy))
            rowHeight = std::max(rowHeight, cy + 2);
    }
    return ListViewLayout{(w.style & LVS_NOCOLUMNHEADER) ? 0 : 21, rowHeight};
}

std::wstring listViewTip(HWND list, int row)
{
    const bool tips = withList(list, [&](Window &, ListViewData &lv) {
        return (lv.exStyle & LVS_EX_INFOTIP) != 0 && row >= 0 && row < static_cast<int>(lv.items.size());
    });
    if (!tips)
        return L"";
    // Filled with zeros, so a parent that does not answer leaves an empty tip.
    std::vector<wchar_t> buffer(kInfoTipSize, 0);
    NMLVGETINFOTIPW nm{};
    nm.pszText = buffer.data();
    nm.cchTextMax = kInfoTipSize;
    nm.iItem = row;
    nm.lParam =
        withList(list, [&](Window &, ListViewData &lv) { return lv.items[static_cast<size_t>(row)].param; });
    // Sent without the registry lock; the parent writes its text into the buffer during this call.
    notify(list, &nm.hdr, LVN_GETINFOTIPW);
    buffer.back() = 0; // a parent that filled the whole buffer still leaves a terminated tip
    return std::wstring(buffer.data());
}

void registerListView()
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = listViewProc;
    wc.lpszClassName = WC_LISTVIEWW;
    RegisterClassW(&wc);
}

} // namespace plat::ui
