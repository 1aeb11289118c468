// The dialog manager: dialogs from a module's templates, modal loops, the dialog keys.
#include "plat/ui/resources.h"
#include "gdi_internal.h"
#include "ui_internal.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace plat::ui
{
namespace
{

// Messages whose dialog-procedure result is the message's result itself, not DWLP_MSGRESULT.
bool returnsDirectly(UINT msg)
{
    // createFromTemplate reads the WM_INITDIALOG result, and a WM_CTLCOLOR result is the brush
    // itself, so putting msgResult in their place would lose both.
    return msg == WM_INITDIALOG || (msg >= 0x0132 && msg <= 0x0138) /* WM_CTLCOLOR* */;
}

// A horizontal dialog unit is a quarter of base.x, and the division drops the remainder: with
// base.x 6, 50 units give 75 pixels and 7 units give 10.
int toPixelsX(int du, POINT base)
{
    return du * base.x / 4;
}

// A vertical unit is an eighth of base.y: with base.y 13, 14 units give 182 / 8 = 22 pixels.
int toPixelsY(int du, POINT base)
{
    return du * base.y / 8;
}

} // namespace

// Gives the font and base units for a template's point size and face, made on first use and cached
// by pixel height and face. Dialogs with the same pair share one HFONT, so none of them may delete
// it.
DialogFont dialogFontOf(uint16_t pointSize, const wchar_t *face)
{
    static std::mutex lock;
    static auto &fonts = *new std::map<std::pair<int, std::wstring>, DialogFont>();
    // Points become pixels at 96 dpi, rounded: 8 points give 11 and 9 points give 12. A size of 0
    // counts as 8.
    const int pixels = MulDiv(pointSize ? pointSize : 8, 96, 72);
    const std::wstring name = face && *face ? face : L"MS Shell Dlg";
    // Held from the lookup to the insertion, so two threads asking for the same font cannot both
    // create it.
    std::lock_guard<std::mutex> guard(lock);
    auto found = fonts.find({pixels, name});
    if (found != fonts.end())
        return found->second;
    // The average of the Latin letters, rounded, and the cell with the leading of the system's dialog
    // faces (2 pixels at 8 points): what the text engine draws is what the layout is measured with.
    const FontSpec spec{pixels, false};
    // The face name is not part of what is measured: two faces of one size get different fonts but
    // the same base units.
    const int letters = textWidth(spec, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // letters / 26 is twice the average width of the 52 letters, so adding 1 and halving rounds
    // it: a width of 299 gives 11, then 6. The leading for 11 pixels is 16 / 6 = 2. The lower
    // bound of 1 keeps widths from collapsing to zero.
    const POINT base{std::max((letters / 26 + 1) / 2, 1), fontMetrics(spec).height + (pixels + 5) / 6};
    // A negative height asks for the character height without the internal leading, which is what
    // the point size means.
    HFONT font = CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                             name.c_str());
    return fonts[{pixels, name}] = DialogFont{font, base};
}

// Offers a message to the dialog's own procedure first; a zero result there means not handled and
// leads to the defaults below.
LRESULT CALLBACK dialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    DLGPROC proc = nullptr;
    {
        // The pointer is copied under the lock and called after its release. The procedure will
        // call functions such as GetDlgItem that take this same non-recursive mutex, and holding
        // it would block the thread on itself.
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        if (Window *w = Registry::get().find(hwnd))
            proc = w->dlgProc;
    }
    if (proc)
    {
        if (INT_PTR handled = proc(hwnd, msg, wParam, lParam))
        {
            if (returnsDirectly(msg))
                return handled;
            std::lock_guard<std::mutex> guard(Registry::get().lock());
            // Looked up again because the procedure may have destroyed the window; the result is
            // then 0.
            Window *w = Registry::get().find(hwnd);
            return w ? w->msgResult : 0;
        }
    }
    switch (msg)
    {
    case WM_CLOSE:
        // A dialog's close box is its Cancel.
        SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDCANCEL)));
        // Returning here keeps the close from DefWindowProcW, which would destroy the window. The
        // dialog goes only if the handler of that IDCANCEL ends it.
        return 0;
    case WM_INITDIALOG:
        return TRUE;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// Builds the dialog and its controls from the template, then sends WM_INITDIALOG. A modal dialog
// or a page comes back without having been shown here: runModal shows the first, the code that
// owns the page the second. Null means the template, the dialog window or one of its controls
// could not be had.
HWND createFromTemplate(HINSTANCE instance, UINT id, HWND parent, DLGPROC proc, LPARAM param, bool modal,
                        bool asPage)
{
    LANGID language = 0;
    const res::DialogDef *def = res::findDialog(instance, id, &language);
    if (!def)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // CreateWindowExW needs its class to exist, so this comes before the first window is made.
    registerStandardClasses();
    const DialogFont dialogFont = dialogFontOf(def->pointSize, def->font);
    const POINT base = dialogFont.base;
    const DWORD frame = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME | WS_DISABLED;
    // A page drops its frame bits and WS_DISABLED and becomes a child of the sheet. WS_VISIBLE is
    // removed in both cases, so nothing shows before WM_INITDIALOG has filled the controls.
    const DWORD style = asPage ? (def->style & ~(frame | WS_VISIBLE)) | WS_CHILD : def->style & ~WS_VISIBLE;
    const bool child = (style & WS_CHILD) != 0;
    HWND dlg =
        CreateWindowExW(def->exStyle, L"#32770", def->caption, style, asPage ? 0 : toPixelsX(def->x, base),
                        asPage ? 0 : toPixelsY(def->y, base), toPixelsX(def->cx, base),
                        toPixelsY(def->cy, base), parent, nullptr, instance, nullptr);
    if (!dlg)
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(dlg);
        w->isDialog = true;
        // Set before the controls are made, so that what they send their parent during creation
        // can already reach the procedure.
        w->dlgProc = proc;
        w->templateId = id;
        w->language = language;
        // Kept for MapDialogRect, which must convert with the same units as the layout below.
        w->baseUnits = base;
        w->modal = modal;
        if (!child && !parent && (def->style & DS_CENTER))
            w->rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    }
    HWND firstTab = nullptr;
    for (uint32_t i = 0; i < def->controlCount; ++i)
    {
        const res::ControlDef &c = def->controls[i];
        // For a child window the menu parameter carries the control id, the one GetDlgItem
        // searches for.
        HWND control =
            CreateWindowExW(c.exStyle, c.className, c.text, c.style | WS_CHILD, toPixelsX(c.x, base),
                            toPixelsY(c.y, base), toPixelsX(c.cx, base), toPixelsY(c.cy, base), dlg,
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(c.id)), instance, nullptr);
        if (!control)
        {
            // One failed control undoes the whole dialog; destroying it takes the controls made so
            // far with it. WM_INITDIALOG has not been sent by then.
            DestroyWindow(dlg);
            return nullptr;
        }
        // The font is in place before WM_INITDIALOG, so a procedure that measures there works with
        // the final one.
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(dialogFont.font), FALSE);
        if (!firstTab && (c.style & WS_TABSTOP) && !(c.style & WS_DISABLED))
            firstTab = control;
    }
    SendMessageW(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(dialogFont.font), FALSE);
    // firstTab is null when the template has no enabled tab stop; the focus is then left where it
    // was.
    if (SendMessageW(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTab), param) && firstTab)
        SetFocus(firstTab);
    // The procedure may have destroyed the dialog during WM_INITDIALOG, hence the IsWindow test.
    if (!modal && !asPage && (def->style & WS_VISIBLE) && IsWindow(dlg))
        ShowWindow(dlg, SW_SHOW);
    return dlg;
}

// A window that is gone counts as ended and leaves *result alone, so the caller keeps the value it
// read last.
bool dialogEnded(HWND dlg, INT_PTR *result)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(dlg);
    if (!w)
        return true;
    if (result)
        *result = w->endResult;
    return w->ended;
}

// Disables the owner, shows the dialog and pumps messages until EndDialog has marked it or the
// window is gone, then destroys it and returns the result.
INT_PTR runModal(HWND dlg)
{
    HWND owner = GetWindow(dlg, GW_OWNER);
    // The owner is enabled again only if it was enabled here. Otherwise an inner dialog would
    // unlock a window that an outer one had disabled.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled)
        EnableWindow(owner, FALSE);
    // Stays -1 when the window is already gone at the first check; later checks overwrite it with
    // endResult.
    INT_PTR result = -1;
    // The procedure may have called EndDialog during WM_INITDIALOG; such a dialog is not shown and
    // no loop runs.
    if (!dialogEnded(dlg, &result))
    {
        // Shown through WM_WINDOWPOSCHANGING, which may keep it hidden.
        ShowWindow(dlg, SW_SHOW);
        runModalLoop(dlg, [&] { return dialogEnded(dlg, &result); });
    }
    dialogEnded(dlg, &result);
    // The owner comes back before the dialog goes, so the focus has somewhere to return.
    if (ownerWasEnabled)
        EnableWindow(owner, TRUE);
    // EndDialog merely marks and hides the window; its destruction is left to this point.
    if (IsWindow(dlg))
        DestroyWindow(dlg);
    return result;
}

// Turns Escape and Enter aimed at the dialog or a window inside it into commands. True means the
// key is used up and must not be dispatched as well; other keys return false and go on to the
// control.
bool isDialogMessage(HWND dlg, const MSG &msg)
{
    if (msg.message != WM_KEYDOWN)
        return false;
    HWND target = msg.hwnd;
    bool inside = target == dlg;
    // Climbs from the target until a window's parent is dlg, so a control on a property page
    // counts as inside the sheet too.
    for (HWND p = target; p && !inside; p = GetParent(p))
        inside = GetParent(p) == dlg;
    if (!inside)
        return false;
    if (msg.wParam == VK_ESCAPE)
    {
        // Sent even if the dialog has no IDCANCEL control; lParam is then 0.
        SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDCANCEL)));
        return true;
    }
    if (msg.wParam == VK_RETURN)
    {
        // The default push button, else IDOK.
        int id = IDOK;
        {
            // Looks at direct children and does not stop at a match, so the last default button
            // counts. The lock must be released before GetDlgItem, which takes it again.
            std::lock_guard<std::mutex> guard(Registry::get().lock());
            if (Window *w = Registry::get().find(dlg))
                for (HWND c : w->children)
                    if (Window *cw = Registry::get().find(c);
                        cw && cw->className == L"Button" && (cw->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
                        id = cw->id;
        }
        HWND button = GetDlgItem(dlg, id);
        // A disabled default button swallows Enter without a command. With no such button at all,
        // the command is still sent with a null lParam.
        if (button && !IsWindowEnabled(button))
            return true;
        SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return true;
    }
    return false;
}

} // namespace plat::ui

HWND WINAPI CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    // MAKEINTRESOURCE keeps a numeric id in the pointer value. Templates are found by such ids
    // here, so a real string name fails as not found.
    if (!IS_INTRESOURCE(lpTemplateName))
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return plat::ui::createFromTemplate(hInstance,
                                        static_cast<UINT>(reinterpret_cast<uintptr_t>(lpTemplateName)),
                                        hWndParent, lpDialogFunc, dwInitParam, false);
}

// Returns what EndDialog was given, or -1 if the dialog could not be created.
INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent,
                               DLGPROC lpDialogFunc, LPARAM dwInitParam)
{
    if (!IS_INTRESOURCE(lpTemplateName))
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return -1;
    }
    HWND dlg = plat::ui::createFromTemplate(hInstance,
                                            static_cast<UINT>(reinterpret_cast<uintptr_t>(lpTemplateName)),
                                            hWndParent, lpDialogFunc, dwInitParam, true);
    if (!dlg)
        return -1;
    return plat::ui::runModal(dlg);
}

// Records the result and hides the dialog; runModal destroys it once its loop sees the mark. A
// modeless dialog is therefore hidden but still exists afterwards.
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    {
        std::lock_guard<std::mutex> guard(plat::ui::Registry::get().lock());
        plat::ui::Window *w = plat::ui::Registry::get().find(hDlg);
        if (!w || !w->isDialog)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        w->ended = true;
        w->endResult = nResult;
    }
    ShowWindow(hDlg, SW_HIDE);
    PostMessageW(hDlg, WM_NULL, 0, 0); // wakes the modal loop, wherever EndDialog was called from
    return TRUE;
}

// Searches direct children, and the first with the id wins. It takes the registry lock, so it must
// not be called with that lock held.
HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem)
{
    std::lock_guard<std::mutex> guard(plat::ui::Registry::get().lock());
    plat::ui::Window *w = plat::ui::Registry::get().find(hDlg);
    if (!w)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND c : w->children)
        if (plat::ui::Window *cw = plat::ui::Registry::get().find(c); cw && cw->id == nIDDlgItem)
            return c;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SetWindowTextW(item, lpString) : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    if (!item)
    {
        // A missing control still yields an empty string; GetDlgItemInt relies on this, as its
        // buffer starts uninitialised.
        if (lpString && cchMax > 0)
            lpString[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(item, lpString, cchMax));
}

// bSigned picks how the same bits are written: 0xFFFFFFFF becomes "-1" or "4294967295".
BOOL WINAPI SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned)
{
    std::wstring text = bSigned ? std::to_wstring(static_cast<int>(uValue)) : std::to_wstring(uValue);
    return SetDlgItemTextW(hDlg, nIDDlgItem, text.c_str());
}

// Accepts leading blanks, a minus if bSigned, then digits to the end: "  -12" gives -12, while
// "12a" and "12 " fail.
UINT WINAPI GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL *lpTranslated, BOOL bSigned)
{
    wchar_t buffer[64];
    GetDlgItemTextW(hDlg, nIDDlgItem, buffer, 64);
    std::wstring text(buffer);
    size_t at = text.find_first_not_of(L' ');
    text = at == std::wstring::npos ? L"" : text.substr(at);
    bool negative = bSigned && !text.empty() && text[0] == L'-';
    size_t digits = negative ? 1 : 0;
    unsigned long long value = 0;
    // Empty text and a lone minus have no digits and fail here.
    bool ok = digits < text.size();
    for (size_t i = digits; i < text.size() && ok; ++i)
    {
        if (text[i] < L'0' || text[i] > L'9')
            ok = false;
        else
            value = value * 10 + static_cast<unsigned>(text[i] - L'0');
        // Tested after each digit, so value stops growing long before 64 bits overflow. The limits
        // are 2147483647, or 2147483648 after a minus, and 4294967295 when unsigned.
        if (value > (negative ? 0x80000000ULL : bSigned ? 0x7FFFFFFFULL : 0xFFFFFFFFULL))
            ok = false;
    }
    if (lpTranslated)
        *lpTranslated = ok;
    // A field holding "0" returns 0 as well; *lpTranslated tells the two apart.
    if (!ok)
        return 0;
    // Negated as a 64-bit number, since 2147483648 does not fit a positive int.
    return negative ? static_cast<UINT>(-static_cast<long long>(value)) : static_cast<UINT>(value);
}

BOOL WINAPI CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck)
{
    HWND item = GetDlgItem(hDlg, nIDButton);
    if (!item)
        return FALSE;
    SendMessageW(item, BM_SETCHECK, uCheck, 0);
    return TRUE;
}

// A missing control gives 0, the same as an unchecked button.
UINT WINAPI IsDlgButtonChecked(HWND hDlg, int nIDButton)
{
    HWND item = GetDlgItem(hDlg, nIDButton);
    return item ? static_cast<UINT>(SendMessageW(item, BM_GETCHECK, 0, 0)) : 0;
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    HWND item = GetDlgItem(hDlg, nIDDlgItem);
    return item ? SendMessageW(item, Msg, wParam, lParam) : 0;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    POINT base{6, 13};
    {
        std::lock_guard<std::mutex> guard(plat::ui::Registry::get().lock());
        plat::ui::Window *w = plat::ui::Registry::get().find(hDlg);
        if (!w || !w->isDialog || !lpRect)
        {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Copied under the lock; the conversion needs no window. Edges are converted one by one:
        // with base {6, 13}, {0, 0, 50, 14} becomes {0, 0, 75, 22}.
        base = w->baseUnits;
    }
    lpRect->left = plat::ui::toPixelsX(lpRect->left, base);
    lpRect->right = plat::ui::toPixelsX(lpRect->right, base);
    lpRect->top = plat::ui::toPixelsY(lpRect->top, base);
    lpRect->bottom = plat::ui::toPixelsY(lpRect->bottom, base);
    return TRUE;
}

BOOL WINAPI IsDialogMessageW(HWND hDlg, LPMSG lpMsg)
{
    return lpMsg && plat::ui::isDialogMessage(hDlg, *lpMsg);
}
