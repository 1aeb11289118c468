// Property sheets and wizards: the sheet window, its buttons, the Wizard 97 header band with its
// bitmap and the watermark of pages without a header, pages made at their first activation, the PSN_
// notifications and the PSM_ messages.
#include "prsht.h"
#include "wingdi.h"

#include "plat/ui/resources.h"
#include "ui_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Runs a modal sheet of dialog pages. PropertySheetW collects the page objects into a Sheet,
// makeSheet builds the window and its buttons, setCurSel brings up the first page, and runModal
// keeps control until endSheet has stored a result. Button clicks and PSM_ messages reach
// sheetProc, which finds its Sheet in g_sheets by window handle and asks the pages through
// WM_NOTIFY; their answers decide whether the sheet moves, stays or closes. A page's window is
// made by makePage at its first activation and afterwards shown and hidden until the page is
// destroyed.
struct _PSP
{
    // CreatePropertySheetPageW points the text fields in here at the strings below, so a plain
    // copy of this object would hold pointers into the first one.
    PROPSHEETPAGEW psp{};
    std::wstring title, headerTitle, headerSubTitle;
    // Null until makePage has built the dialog; notifyPage and the hiding loop in setCurSel pass
    // over pages in that state.
    HWND hwnd = nullptr;
};

namespace plat::ui
{
namespace
{

constexpr int kButtonWidth = 75, kButtonHeight = 23, kGap = 7, kMargin = 11;
// The row holds one button with a margin above and below it: 23 + 2 * 11 = 45 pixels.
constexpr int kHeaderHeight = 58, kButtonRow = kButtonHeight + 2 * kMargin;
// The band and its texts are found again by these ids, and pictureProc tells the band from the
// watermark pane by kHeaderId.
constexpr int kHeaderTitleId = 0x3027, kHeaderSubTitleId = 0x3028, kHeaderId = 0x3026;
constexpr int kWatermarkId = 0x3029;
constexpr int kBitmapMargin = 8;

struct Sheet
{
    HWND hwnd = nullptr;
    DWORD flags = 0;
    std::vector<HPROPSHEETPAGE> pages; // owned
    // -1 while no page is active, as before the first activation; otherwise an index into pages,
    // which removePage lowers when an earlier page goes.
    int current = -1;
    // Set by endSheet. setCurSel, wizardMove and cancel read it again after notifying a page,
    // because the page may have closed the sheet while it answered.
    bool ended = false;
    INT_PTR result = 0;
    SIZE pageSize{};
    int pageTop = 0;
    // Wizard 97's pictures: the header's on the right of the band, the watermark on the left of a
    // page that hides the header. Loaded from the sheet's resources, they are the sheet's to free.
    HBITMAP headerBitmap = nullptr, watermark = nullptr;
    // False for a handle the caller handed in, which the destructor must leave alone.
    bool ownHeaderBitmap = false, ownWatermark = false;
    HFONT titleFont = nullptr;
    // Destroys the pages together with the sheet, so the caller's page handles are gone after
    // PropertySheetW has taken them in, also when the sheet window could not be created.
    ~Sheet()
    {
        for (HPROPSHEETPAGE p : pages)
            DestroyPropertySheetPage(p);
        if (ownHeaderBitmap && headerBitmap)
            DeleteObject(headerBitmap);
        if (ownWatermark && watermark)
            DeleteObject(watermark);
        if (titleFont)
            DeleteObject(titleFont);
    }
    bool wizard() const
    {
        return (flags & (PSH_WIZARD | PSH_WIZARD97)) != 0;
    }
    // PSH_HEADER counts only together with PSH_WIZARD97; a plain PSH_WIZARD sheet gets no band.
    bool header() const
    {
        return (flags & PSH_WIZARD97) && (flags & PSH_HEADER);
    }
};

// Guards the map, not the sheets in it. It must not be held while a page is notified: the page may
// send the sheet a message, and sheetOf would lock the same mutex again on the same thread.
std::mutex g_sheetsLock;
std::map<HWND, std::shared_ptr<Sheet>> g_sheets;

// Null for a window that is no sheet. The shared_ptr copied under the lock keeps the Sheet alive
// even if its map entry is erased right after.
std::shared_ptr<Sheet> sheetOf(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(g_sheetsLock);
    auto it = g_sheets.find(hwnd);
    return it == g_sheets.end() ? nullptr : it->second;
}

// A text can be a pointer or a string id packed into one; IS_INTRESOURCE tells them apart, and an
// id is looked up in the instance's resources. Null gives an empty string, so callers need no
// check of their own.
std::wstring textOf(HINSTANCE instance, LPCWSTR text)
{
    if (!text)
        return L"";
    if (!IS_INTRESOURCE(text))
        return text;
    std::wstring loaded;
    res::loadString(instance, static_cast<UINT>(reinterpret_cast<uintptr_t>(text)), &loaded);
    return loaded;
}

// Gives 0 for a template named by a string or held in memory, so pages can be told apart by id
// only if their template has a number.
UINT templateIdOf(const PROPSHEETPAGEW &psp)
{
    return (psp.dwFlags & PSP_DLGINDIRECT) || !IS_INTRESOURCE(psp.pszTemplate)
               ? 0
               : static_cast<UINT>(reinterpret_cast<uintptr_t>(psp.pszTemplate));
}

// Reads the size from the template, without making a window. A template that isn't found gives 0
// by 0, which leaves the maximum in makeSheet as it was.
SIZE templateSize(const PROPSHEETPAGEW &psp)
{
    const res::DialogDef *def = res::findDialog(psp.hInstance, templateIdOf(psp));
    if (!def)
        return SIZE{0, 0};
    const POINT base = dialogFontOf(def->pointSize, def->font).base;
    // Dialog units count quarters of the font's base width and eighths of its base height: with a
    // base of 6 by 13, a template of 252 by 140 becomes 378 by 227 pixels.
    return SIZE{def->cx * base.x / 4, def->cy * base.y / 8};
}

HWND button(HWND sheet, int id)
{
    return GetDlgItem(sheet, id);
}

// Sends and waits, so the page's code has run when this returns and may have changed the sheet. A
// page without a window, or an index out of range, gives 0, which the callers read as consent; a
// page nobody has opened thus can't hold up Apply.
LRESULT notifyPage(Sheet &s, int index, UINT code, LPARAM lParam = 0)
{
    if (index < 0 || index >= static_cast<int>(s.pages.size()) || !s.pages[static_cast<size_t>(index)]->hwnd)
        return 0;
    PSHNOTIFY n{};
    n.hdr.hwndFrom = s.hwnd;
    n.hdr.idFrom = 0;
    n.hdr.code = code;
    n.lParam = lParam;
    return SendMessageW(s.pages[static_cast<size_t>(index)]->hwnd, WM_NOTIFY, 0,
                        reinterpret_cast<LPARAM>(&n));
}

// The index must be in range; setCurSel checks it in its loop condition. A page that already has
// its window is left as it is, with whatever the user entered.
bool makePage(Sheet &s, int index)
{
    _PSP *page = s.pages[static_cast<size_t>(index)];
    if (page->hwnd)
        return true;
    page->hwnd = createFromTemplate(page->psp.hInstance, templateIdOf(page->psp), s.hwnd,
                                    page->psp.pfnDlgProc, reinterpret_cast<LPARAM>(&page->psp), false, true);
    // A handle that no longer names a window counts as a failure too. hwnd goes back to null so
    // that a later activation tries again.
    if (!page->hwnd || !IsWindow(page->hwnd))
    {
        page->hwnd = nullptr;
        return false;
    }
    // A page that hides the header starts at the sheet's upper edge, where the band would be. Only
    // the position changes here; the size stays the one the template gave.
    const bool full = s.header() && (page->psp.dwFlags & PSP_HIDEHEADER);
    SetWindowPos(page->hwnd, nullptr, s.wizard() ? 0 : kGap, full ? 0 : s.pageTop, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return true;
}

// Band and watermark take turns: one is hidden when the other shows. A sheet without a band
// returns at once, so a watermark pane there stays hidden as makeSheet left it.
void showHeader(Sheet &s, _PSP *page)
{
    if (!s.header())
        return;
    const bool hide = (page->psp.dwFlags & PSP_HIDEHEADER) != 0;
    HWND band = button(s.hwnd, kHeaderId);
    ShowWindow(band, hide ? SW_HIDE : SW_SHOWNA);
    if (HWND mark = button(s.hwnd, kWatermarkId))
        ShowWindow(mark, hide ? SW_SHOWNA : SW_HIDE);
    // The statics are children of the band, not of the sheet. A page without the flag clears the
    // text, or the title of the page before it would stay.
    SetDlgItemTextW(band, kHeaderTitleId,
                    (page->psp.dwFlags & PSP_USEHEADERTITLE) ? page->headerTitle.c_str() : L"");
    SetDlgItemTextW(band, kHeaderSubTitleId,
                    (page->psp.dwFlags & PSP_USEHEADERSUBTITLE) ? page->headerSubTitle.c_str() : L"");
}

// The first page with the id wins when several share a template; -1 means none, and setCurSel
// refuses that index.
int indexOfId(Sheet &s, LRESULT id)
{
    for (size_t i = 0; i < s.pages.size(); ++i)
        if (templateIdOf(s.pages[i]->psp) == static_cast<UINT>(id))
            return static_cast<int>(i);
    return -1;
}

// Activates `index`; a page that refuses passes the activation on in `direction` (0: no further).
bool setCurSel(Sheet &s, int index, int direction)
{
    const int count = static_cast<int>(s.pages.size());
    if (index < 0 || index >= count)
        return false;
    const int old = s.current;
    // The page being left is asked before anything changes; a nonzero answer keeps it active.
    if (old >= 0 && notifyPage(s, old, PSN_KILLACTIVE) != 0)
        return false;
    int i = index;
    // Pages can refuse in a circle and send the sheet back and forth, so the attempts are limited:
    // 3 pages allow 7. Running off either end also stops the search, as when the last page refuses
    // with direction 1.
    for (int tries = 0; tries <= 2 * count && i >= 0 && i < count; ++tries)
    {
        if (!makePage(s, i))
            break;
        s.current = i; // the page reads its own index while it activates
        LRESULT answer = notifyPage(s, i, PSN_SETACTIVE);
        // The page may have closed the sheet while it answered. The Sheet object is still there,
        // held by the caller, but its windows must not be touched any more.
        if (s.ended || !IsWindow(s.hwnd))
            return false;
        if (s.current != i)
            return true; // the page moved the sheet on by itself
        if (answer == 0)
        {
            _PSP *page = s.pages[static_cast<size_t>(i)];
            showHeader(s, page);
            // The new page is shown before the others are hidden, so there is no moment without a
            // visible page.
            ShowWindow(page->hwnd, SW_SHOW);
            for (int other = 0; other < count; ++other)
                if (other != i && s.pages[static_cast<size_t>(other)]->hwnd)
                    ShowWindow(s.pages[static_cast<size_t>(other)]->hwnd, SW_HIDE);
            return true;
        }
        if (answer == -1)
        {
            // With direction 1 a refusal by page 2 leads to page 3; with 0, as for PSM_SETCURSEL,
            // the first refusal ends the search.
            if (direction == 0)
                break;
            i += direction;
            continue;
        }
        // An answer other than 0 and -1 is the template id of the page to activate instead, which
        // is then asked in its turn.
        int jump = indexOfId(s, answer);
        if (jump < 0)
            break;
        i = jump;
    }
    // Each candidate was written to s.current, so a failure has to put back the index of the page
    // that is still on screen.
    s.current = old;
    return false;
}

// Flag and result go into the Sheet because PropertySheetW reads them there once runModal has
// returned.
void endSheet(Sheet &s, INT_PTR result)
{
    s.ended = true;
    s.result = result;
    EndDialog(s.hwnd, result);
}

void wizardMove(Sheet &s, UINT code, int direction)
{
    if (s.current < 0)
        return;
    LRESULT answer = notifyPage(s, s.current, code);
    if (answer == -1 || s.ended)
        return;
    // The answer 0 means one step in the button's direction, another value the template id of the
    // target. On page 1, Next with answer 0 leads to page 2; with answer 105 it leads to the page
    // made from template 105.
    int target = answer == 0 ? s.current + direction : indexOfId(s, answer);
    if (target < 0 || target >= static_cast<int>(s.pages.size()))
        return;
    // After a jump, refusals are passed on the way the jump went: from page 4 to page 1 the
    // direction is -1, so page 0 is tried if page 1 refuses.
    setCurSel(s, target, answer == 0 ? direction : (target > s.current ? 1 : -1));
}

// Only the current page can object. PSN_RESET then goes to the pages that have a window, before
// endSheet, while those windows still exist.
void cancel(Sheet &s)
{
    if (s.current >= 0 && notifyPage(s, s.current, PSN_QUERYCANCEL) != 0)
        return;
    if (s.ended)
        return;
    for (int i = 0; i < static_cast<int>(s.pages.size()); ++i)
        notifyPage(s, i, PSN_RESET);
    endSheet(s, 0);
}

// The current page checks its input in PSN_KILLACTIVE, then the pages apply in order. The first
// that objects is brought to the front and stops the run with the sheet still open; the pages
// before it have applied by then.
void applyAll(Sheet &s, bool close)
{
    if (s.current >= 0 && notifyPage(s, s.current, PSN_KILLACTIVE) != 0)
        return;
    for (int i = 0; i < static_cast<int>(s.pages.size()); ++i)
        if (notifyPage(s, i, PSN_APPLY) != PSNRET_NOERROR)
        {
            setCurSel(s, i, 0);
            return;
        }
    if (close)
        endSheet(s, 1);
}

void setWizButtons(Sheet &s, DWORD flags)
{
    EnableWindow(button(s.hwnd, ID_WIZBACK), (flags & PSWIZB_BACK) != 0);
    HWND next = button(s.hwnd, ID_WIZNEXT), finish = button(s.hwnd, ID_WIZFINISH);
    // makeSheet puts Next and Finish in the same place, so without PSH_WIZARDHASFINISH exactly one
    // of them is shown. PSWIZB_DISABLEDFINISH alone shows Finish greyed.
    const bool finishing = (flags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
    const bool both = (s.flags & PSH_WIZARDHASFINISH) != 0;
    EnableWindow(next, (flags & PSWIZB_NEXT) != 0);
    EnableWindow(finish, (flags & PSWIZB_FINISH) != 0);
    ShowWindow(next, finishing && !both ? SW_HIDE : SW_SHOWNA);
    ShowWindow(finish, finishing || both ? SW_SHOWNA : SW_HIDE);
    // Enter presses the button in front.
    HWND front = finishing ? finish : next;
    for (HWND b : {next, finish})
    {
        // The button type is a number within BS_TYPEMASK, not a flag, so the old type is cleared
        // before the new one goes in.
        LONG_PTR style = GetWindowLongPtrW(b, GWL_STYLE) & ~static_cast<LONG_PTR>(BS_TYPEMASK);
        SetWindowLongPtrW(b, GWL_STYLE, style | (b == front ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON));
    }
}

// An unknown code gives 0, and PSM_PRESSBUTTON then posts nothing.
int pressedId(WPARAM which)
{
    switch (which)
    {
    case PSBTN_BACK:
        return ID_WIZBACK;
    case PSBTN_NEXT:
        return ID_WIZNEXT;
    case PSBTN_FINISH:
        return ID_WIZFINISH;
    case PSBTN_OK:
        return IDOK;
    case PSBTN_APPLYNOW:
        return ID_APPLY_NOW;
    case PSBTN_CANCEL:
        return IDCANCEL;
    case PSBTN_HELP:
        return IDHELP;
    default:
        return 0;
    }
}

int indexOfPage(Sheet &s, HPROPSHEETPAGE page)
{
    auto it = std::find(s.pages.begin(), s.pages.end(), page);
    return it == s.pages.end() ? -1 : static_cast<int>(it - s.pages.begin());
}

void removePage(Sheet &s, int index)
{
    if (index < 0 || index >= static_cast<int>(s.pages.size()))
        return;
    HPROPSHEETPAGE page = s.pages[static_cast<size_t>(index)];
    const bool wasCurrent = index == s.current;
    // The page leaves the list before its window is destroyed, so messages sent meanwhile can't
    // reach it through an index.
    s.pages.erase(s.pages.begin() + index);
    if (page->hwnd && IsWindow(page->hwnd))
        DestroyWindow(page->hwnd);
    DestroyPropertySheetPage(page);
    // With page 3 current, removing page 1 makes the same page number 2.
    if (index < s.current)
        --s.current;
    else if (wasCurrent)
    {
        // At -1, setCurSel doesn't send PSN_KILLACTIVE to the page that has moved into the removed
        // one's index. That page is activated next, or the last one if there is none: removing
        // page 4 of 0 to 4 brings up page 3.
        s.current = -1;
        if (!s.pages.empty())
            setCurSel(s, std::min(index, static_cast<int>(s.pages.size()) - 1), 0);
    }
}

// A dialog procedure's return value only says that the message was handled; the result for the
// sender travels in DWLP_MSGRESULT.
INT_PTR answer(HWND hwnd, LRESULT result)
{
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK sheetProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Held until the message is done, since a notification below can end the sheet and the
    // references into it must stay valid.
    std::shared_ptr<Sheet> held = sheetOf(hwnd);
    if (!held)
        return FALSE;
    Sheet &s = *held;
    switch (msg)
    {
    case WM_COMMAND:
        // Presses are posted, so one can still arrive after the sheet has ended; it is swallowed.
        if (s.ended)
            return TRUE;
        switch (LOWORD(wParam))
        {
        case ID_WIZBACK:
            wizardMove(s, PSN_WIZBACK, -1);
            return TRUE;
        case ID_WIZNEXT:
            wizardMove(s, PSN_WIZNEXT, 1);
            return TRUE;
        case ID_WIZFINISH:
            // s.ended is read after the notification: if the page closed the sheet itself, its
            // result must not be overwritten.
            if (s.current >= 0 && notifyPage(s, s.current, PSN_WIZFINISH) == 0 && !s.ended)
                endSheet(s, 1);
            return TRUE;
        case IDCANCEL:
            cancel(s);
            return TRUE;
        case IDOK:
            applyAll(s, true);
            return TRUE;
        case ID_APPLY_NOW:
            applyAll(s, false);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_CLOSE:
        // The close box cancels, also while the Cancel button is disabled.
        if (!s.ended)
            cancel(s);
        return TRUE;
    case PSM_SETWIZBUTTONS:
        setWizButtons(s, static_cast<DWORD>(lParam));
        return answer(hwnd, 0);
    case PSM_PRESSBUTTON:
        // Posted rather than sent, so a page can press a button from inside its own notification
        // and the command runs after that handler has returned.
        if (int id = pressedId(wParam))
            PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(button(hwnd, id)));
        return answer(hwnd, 0);
    // A page handle in lParam takes precedence over the index in wParam.
    case PSM_SETCURSEL: {
        int index =
            lParam ? indexOfPage(s, reinterpret_cast<HPROPSHEETPAGE>(lParam)) : static_cast<int>(wParam);
        return answer(hwnd, setCurSel(s, index, 0));
    }
    case PSM_SETCURSELID:
        return answer(hwnd, setCurSel(s, indexOfId(s, lParam), 0));
    case PSM_ADDPAGE:
        if (!lParam)
            return answer(hwnd, FALSE);
        // From here on the sheet owns the page and destroys it; its window is made when it is
        // first activated.
        s.pages.push_back(reinterpret_cast<HPROPSHEETPAGE>(lParam));
        return answer(hwnd, TRUE);
    case PSM_REMOVEPAGE:
        removePage(s, lParam ? indexOfPage(s, reinterpret_cast<HPROPSHEETPAGE>(lParam))
                             : static_cast<int>(wParam));
        return answer(hwnd, 0);
    case PSM_GETCURRENTPAGEHWND:
        return answer(hwnd, s.current >= 0
                                ? reinterpret_cast<LRESULT>(s.pages[static_cast<size_t>(s.current)]->hwnd)
                                : 0);
    case PSM_HWNDTOINDEX:
        for (size_t i = 0; i < s.pages.size(); ++i)
            if (s.pages[i]->hwnd && s.pages[i]->hwnd == reinterpret_cast<HWND>(wParam))
                return answer(hwnd, static_cast<LRESULT>(i));
        return answer(hwnd, -1);
    case PSM_INDEXTOHWND:
        // wParam is unsigned, so the one comparison also turns away an index of -1.
        return answer(hwnd, wParam < s.pages.size() ? reinterpret_cast<LRESULT>(s.pages[wParam]->hwnd) : 0);
    case PSM_PAGETOINDEX:
        return answer(hwnd, indexOfPage(s, reinterpret_cast<HPROPSHEETPAGE>(lParam)));
    case PSM_INDEXTOPAGE:
        return answer(hwnd, wParam < s.pages.size() ? reinterpret_cast<LRESULT>(s.pages[wParam]) : 0);
    case PSM_IDTOINDEX:
        return answer(hwnd, indexOfId(s, lParam));
    case PSM_INDEXTOID:
        return answer(hwnd,
                      wParam < s.pages.size() ? static_cast<LRESULT>(templateIdOf(s.pages[wParam]->psp)) : 0);
    case PSM_SETTITLEW:
        SetWindowTextW(hwnd, reinterpret_cast<LPCWSTR>(lParam));
        return answer(hwnd, 0);
    case PSM_SETFINISHTEXTW:
        SetWindowTextW(button(hwnd, ID_WIZFINISH), reinterpret_cast<LPCWSTR>(lParam));
        // A Finish text also brings up Finish and disables Next, while Back stays usable.
        setWizButtons(s, PSWIZB_BACK | PSWIZB_FINISH);
        return answer(hwnd, 0);
    case PSM_SETHEADERTITLEW:
    case PSM_SETHEADERSUBTITLEW:
        if (wParam < s.pages.size())
        {
            _PSP *page = s.pages[wParam];
            (msg == PSM_SETHEADERTITLEW ? page->headerTitle : page->headerSubTitle) =
                lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
            // Only the current page's texts are on screen; for another page the text is stored
            // until showHeader reads it.
            if (static_cast<int>(wParam) == s.current)
                showHeader(s, page);
        }
        return answer(hwnd, 0);
    case PSM_CHANGED:
    case PSM_UNCHANGED:
    case PSM_CANCELTOCLOSE:
        return answer(hwnd, 0);
    case PSM_APPLY:
        applyAll(s, false);
        return answer(hwnd, TRUE);
    default:
        return FALSE;
    }
}

// A null or unreadable handle gives 0 by 0, which pictureProc and makeSheet take as no picture.
SIZE bitmapSize(HBITMAP bitmap)
{
    BITMAP bm{};
    if (!bitmap || !GetObjectW(bitmap, sizeof(bm), &bm))
        return SIZE{0, 0};
    return SIZE{bm.bmWidth, bm.bmHeight};
}

void drawBitmap(HDC hdc, HBITMAP bitmap, int x, int y)
{
    const SIZE size = bitmapSize(bitmap);
    HDC memory = CreateCompatibleDC(hdc);
    if (!memory)
        return;
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(hdc, x, y, size.cx, size.cy, memory, 0, 0, SRCCOPY);
    // The memory DC must let go of the bitmap before it is deleted, since the bitmap lives on in
    // the Sheet.
    SelectObject(memory, old);
    DeleteDC(memory);
}

// The header band (white, a line below, the header bitmap on the right) and the watermark pane
// (white, the watermark on the left) paint themselves; their texts are child statics.
LRESULT CALLBACK pictureProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // WM_PAINT fills the whole client area, so there is nothing to erase beforehand.
    if (msg == WM_ERASEBKGND)
        return 1;
    if (msg == WM_CTLCOLORSTATIC)
    {
        // The band's texts stand on its white.
        SetBkColor(reinterpret_cast<HDC>(wParam), RGB(0xFF, 0xFF, 0xFF));
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    }
    if (msg != WM_PAINT)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    PAINTSTRUCT ps{};
    HDC hdc = BeginPaint(hwnd, &ps);
    RECT r{};
    GetClientRect(hwnd, &r);
    FillRect(hdc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    std::shared_ptr<Sheet> s = sheetOf(GetParent(hwnd));
    if (s && GetDlgCtrlID(hwnd) == kHeaderId)
    {
        const SIZE size = bitmapSize(s->headerBitmap);
        // Centred in the height above the line: a bitmap 49 high in the 58 pixel band starts at y
        // = 4, and one taller than the band at 0.
        if (size.cx > 0)
            drawBitmap(hdc, s->headerBitmap, r.right - size.cx - kBitmapMargin,
                       std::max<int>((r.bottom - 1 - size.cy) / 2, 0));
        RECT line{r.left, r.bottom - 1, r.right, r.bottom};
        HBRUSH grey = CreateSolidBrush(RGB(0xA0, 0xA0, 0xA0));
        FillRect(hdc, &line, grey);
        DeleteObject(grey);
    }
    else if (s && s->watermark)
        drawBitmap(hdc, s->watermark, 0, 0);
    EndPaint(hwnd, &ps);
    return 0;
}

void registerHeaderClass()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (LPCWSTR name : {L"PelWizardHeader", L"PelWizardWatermark"})
        {
            WNDCLASSW wc{};
            wc.lpfnWndProc = pictureProc;
            wc.lpszClassName = name;
            RegisterClassW(&wc);
        }
    });
}

// The sheet's bitmap of one kind: the caller's handle, or loaded from the sheet's resources (then
// the sheet frees it).
HBITMAP sheetBitmap(const PROPSHEETHEADERW &h, DWORD wanted, DWORD useHandle, HBITMAP handle, LPCWSTR name,
                    bool *owned)
{
    *owned = false;
    if (!(h.dwFlags & PSH_WIZARD97) || !(h.dwFlags & wanted))
        return nullptr;
    if (h.dwFlags & useHandle)
        return handle;
    if (!name)
        return nullptr;
    HBITMAP loaded = LoadBitmapW(h.hInstance, name);
    *owned = loaded != nullptr;
    return loaded;
}

HWND child(HWND parent, LPCWSTR cls, LPCWSTR text, DWORD style, int x, int y, int cx, int cy, int id)
{
    // For a child window the menu argument carries the control id, the one GetDlgItem searches
    // for.
    return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, cx, cy, parent,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

HWND makeSheet(const PROPSHEETHEADERW &h, const std::shared_ptr<Sheet> &s)
{
    registerStandardClasses();
    registerHeaderClass();
    SIZE page{0, 0};
    for (HPROPSHEETPAGE p : s->pages)
    {
        // Width and height are taken separately over the pages: 300 by 200 and 250 by 240 make
        // room for 300 by 240.
        SIZE size = templateSize(p->psp);
        page.cx = std::max(page.cx, size.cx);
        page.cy = std::max(page.cy, size.cy);
    }
    s->pageSize = page;
    s->pageTop = s->header() ? kHeaderHeight : s->wizard() ? 0 : kGap;
    // At least 4 * (75 + 7) + 11 = 339 pixels, so that four buttons fit however narrow the pages
    // are.
    const int width =
        std::max<int>(page.cx + (s->wizard() ? 0 : 2 * kGap), 4 * (kButtonWidth + kGap) + kMargin);
    const int height = s->pageTop + page.cy + kButtonRow;
    std::wstring caption = textOf(h.hInstance, h.pszCaption);
    if ((h.dwFlags & PSH_PROPTITLE) && !caption.empty())
        caption = L"Properties for " + caption;
    HWND hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, L"#32770", caption.c_str(),
                                WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, width, height,
                                h.hwndParent, nullptr, h.hInstance, nullptr);
    if (!hwnd)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hwnd);
        w->isDialog = true;
        w->dlgProc = sheetProc;
        w->modal = true;
    }
    s->hwnd = hwnd;
    {
        std::lock_guard<std::mutex> guard(g_sheetsLock);
        // Entered before the children are made, as they look the sheet up through their parent
        // when they paint.
        g_sheets[hwnd] = s;
    }
    s->headerBitmap =
        sheetBitmap(h, PSH_HEADER, PSH_USEHBMHEADER, h.hbmHeader, h.pszbmHeader, &s->ownHeaderBitmap);
    s->watermark = sheetBitmap(h, PSH_WATERMARK, PSH_USEHBMWATERMARK, h.hbmWatermark, h.pszbmWatermark,
                               &s->ownWatermark);
    if (s->watermark)
    {
        HWND mark =
            child(hwnd, L"PelWizardWatermark", L"", 0, 0, 0, width, s->pageTop + page.cy, kWatermarkId);
        ShowWindow(mark, SW_HIDE);
    }
    if (s->header())
    {
        // The texts end where the header bitmap begins.
        const int picture = std::max<int>(bitmapSize(s->headerBitmap).cx + 2 * kBitmapMargin, 78);
        HWND band = child(hwnd, L"PelWizardHeader", L"", 0, 0, 0, width, kHeaderHeight, kHeaderId);
        HWND title = child(band, L"Static", L"", SS_LEFT, 22, 10, width - 22 - picture, 16, kHeaderTitleId);
        child(band, L"Static", L"", SS_LEFT, 44, 28, width - 44 - picture, 26, kHeaderSubTitleId);
        s->titleFont = CreateFontW(-12, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                                   L"MS Shell Dlg");
        if (s->titleFont)
            SendMessageW(title, WM_SETFONT, reinterpret_cast<WPARAM>(s->titleFont), FALSE);
    }
    const int y = height - kMargin - kButtonHeight;
    // Buttons are placed from right to left. In a wizard 339 wide without Help, Cancel is at 253,
    // Next and Finish at 171, and Back at 96, touching Next.
    int x = width - kMargin - kButtonWidth;
    auto add = [&](int id, DWORD style) {
        child(hwnd, L"Button", systemButtonText(id), WS_TABSTOP | style, x, y, kButtonWidth, kButtonHeight,
              id);
    };
    if (h.dwFlags & PSH_HASHELP)
    {
        add(IDHELP, BS_PUSHBUTTON);
        x -= kButtonWidth + kGap;
    }
    if (s->wizard())
    {
        add(IDCANCEL, BS_PUSHBUTTON);
        x -= kButtonWidth + kGap;
        add(ID_WIZFINISH, BS_PUSHBUTTON);
        add(ID_WIZNEXT, BS_DEFPUSHBUTTON);
        x -= kButtonWidth;
        add(ID_WIZBACK, BS_PUSHBUTTON);
        setWizButtons(*s, PSWIZB_BACK | PSWIZB_NEXT);
    }
    else
    {
        if (!(h.dwFlags & PSH_NOAPPLYNOW))
        {
            add(ID_APPLY_NOW, BS_PUSHBUTTON);
            x -= kButtonWidth + kGap;
        }
        add(IDCANCEL, BS_PUSHBUTTON);
        x -= kButtonWidth + kGap;
        add(IDOK, BS_DEFPUSHBUTTON);
    }
    return hwnd;
}

} // namespace

// The system's own buttons speak the UI language the process's resources are loaded in, as the
// system's do; English for every language without texts of its own.
LPCWSTR systemButtonText(int id)
{
    constexpr WORD kJapanese = 0x11; // primary language of ja-JP
    const std::vector<LANGID> languages = res::candidateLanguages();
    // Only the first candidate language decides. PRIMARYLANGID drops the sublanguage, so 0x0411
    // gives 0x11.
    const bool japanese = !languages.empty() && PRIMARYLANGID(languages.front()) == kJapanese;
    switch (id)
    {
    case ID_WIZBACK:
        return japanese ? L"< 戻る(&B)" : L"< &Back";
    case ID_WIZNEXT:
        return japanese ? L"次へ(&N) >" : L"&Next >";
    case ID_WIZFINISH:
        return japanese ? L"完了" : L"&Finish";
    case IDCANCEL:
        return japanese ? L"キャンセル" : L"Cancel";
    case ID_APPLY_NOW:
        return japanese ? L"適用(&A)" : L"&Apply";
    case IDHELP:
        return japanese ? L"ヘルプ" : L"Help";
    case IDABORT:
        return japanese ? L"中止(&A)" : L"&Abort";
    case IDRETRY:
        return japanese ? L"再試行(&R)" : L"&Retry";
    case IDIGNORE:
        return japanese ? L"無視(&I)" : L"&Ignore";
    case IDYES:
        return japanese ? L"はい(&Y)" : L"&Yes";
    case IDNO:
        return japanese ? L"いいえ(&N)" : L"&No";
    case IDTRYAGAIN:
        return japanese ? L"再実行(&T)" : L"&Try Again";
    case IDCONTINUE:
        return japanese ? L"続行(&C)" : L"&Continue";
    case IDCLOSE:
        return japanese ? L"閉じる(&C)" : L"&Close";
    default:
        return L"OK";
    }
}

} // namespace plat::ui

HPROPSHEETPAGE WINAPI CreatePropertySheetPageW(LPCPROPSHEETPAGEW psp)
{
    if (!psp || psp->dwSize < PROPSHEETPAGEW_V1_SIZE || psp->dwSize > sizeof(PROPSHEETPAGEW) ||
        (psp->dwFlags & PSP_DLGINDIRECT))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto page = std::make_unique<_PSP>();
    // Copies just the bytes the caller's structure has; the fields after them keep the zeros from
    // psp{}.
    std::memcpy(&page->psp, psp, psp->dwSize);
    page->title = (psp->dwFlags & PSP_USETITLE) ? plat::ui::textOf(psp->hInstance, psp->pszTitle) : L"";
    // A first-version structure ends before the header texts, so they may not be read from it, and
    // the flags are cleared so that showHeader won't ask for them.
    if (psp->dwSize >= PROPSHEETPAGEW_V2_SIZE)
    {
        page->headerTitle = plat::ui::textOf(psp->hInstance, psp->pszHeaderTitle);
        page->headerSubTitle = plat::ui::textOf(psp->hInstance, psp->pszHeaderSubTitle);
    }
    else
        page->psp.dwFlags &= ~static_cast<DWORD>(PSP_USEHEADERTITLE | PSP_USEHEADERSUBTITLE);
    // Points at the page's own copies, so the caller may free its strings. They are members of the
    // heap object, whose address release() doesn't change.
    page->psp.pszTitle = page->title.c_str();
    page->psp.pszHeaderTitle = page->headerTitle.c_str();
    page->psp.pszHeaderSubTitle = page->headerSubTitle.c_str();
    return page.release();
}

BOOL WINAPI DestroyPropertySheetPage(HPROPSHEETPAGE hPage)
{
    if (!hPage)
        return FALSE;
    // A page window is a child of the sheet and may already have gone with it when the Sheet's
    // destructor comes here.
    if (hPage->hwnd && IsWindow(hPage->hwnd))
        DestroyWindow(hPage->hwnd);
    delete hPage;
    return TRUE;
}

INT_PTR WINAPI PropertySheetW(LPCPROPSHEETHEADERW h)
{
    using namespace plat::ui;
    if (!h || h->dwSize < offsetof(PROPSHEETHEADERW, pfnCallback) || (h->dwFlags & PSH_MODELESS))
    {
        SetLastError(h && (h->dwFlags & PSH_MODELESS) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return -1;
    }
    auto s = std::make_shared<Sheet>();
    s->flags = h->dwFlags;
    for (UINT i = 0; i < h->nPages; ++i)
    {
        // Array entries are stepped over by the first one's dwSize, not by sizeof, so that older,
        // shorter structures line up.
        HPROPSHEETPAGE page = (h->dwFlags & PSH_PROPSHEETPAGE)
                                  ? CreatePropertySheetPageW(reinterpret_cast<LPCPROPSHEETPAGEW>(
                                        reinterpret_cast<const char *>(h->ppsp) + i * h->ppsp->dwSize))
                                  : h->phpage[i];
        if (page)
            s->pages.push_back(page);
    }
    if (s->pages.empty())
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    HWND hwnd = makeSheet(*h, s);
    if (!hwnd)
        return -1;
    if ((h->dwFlags & PSH_USECALLBACK) && h->pfnCallback)
        h->pfnCallback(hwnd, PSCB_INITIALIZED, 0);
    UINT start = (h->dwFlags & PSH_USEPSTARTPAGE) ? 0 : h->nStartPage;
    // A start page beyond the end becomes the last one: 9 with 3 pages gives 2. If it and the
    // pages after it refuse, a second search begins at page 0.
    if (!s->ended && !setCurSel(*s, static_cast<int>(std::min<size_t>(start, s->pages.size() - 1)), 1) &&
        !s->ended && s->current < 0)
        setCurSel(*s, 0, 1);
    runModal(hwnd);
    INT_PTR result = s->ended ? s->result : 0;
    {
        std::lock_guard<std::mutex> guard(g_sheetsLock);
        g_sheets.erase(hwnd);
    }
    return result;
}
