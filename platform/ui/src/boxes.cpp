// Message boxes as windows: while a driver or a script runs, MessageBoxW shows a modal box that the
// driver finds and answers, instead of answering its default at once.
#include "plat/ui/driver.h"
#include "plat/win32/message_box.h"

#include "ui_internal.h"

#include <atomic>

namespace plat::ui
{
// Shows a message box as a real `#32770` window and reports which button ended it. useBoxWindows
// installs showBox as the message box handler for its first user and removes it with the last.
// showBox marks the window record as a box, measures the text, creates icon, text and buttons as
// children, then hands the window to runModal. The answer comes from boxProc through EndDialog,
// and recordBox gets a copy of the exchange before the caller gets the result.
void recordBox(const BoxRecord &r);

namespace
{

// Calls of useBoxWindows(true) not yet matched by a call with false; above zero, the handler is
// installed.
std::atomic<int> g_boxUsers{0};

// The order given here is the left-to-right order on screen and the order of the choices in the
// record.
std::vector<int> buttonsOf(UINT type)
{
    // The mask drops the icon and default-button bits: MB_YESNO | MB_ICONQUESTION is 0x24 and
    // leaves 4, MB_YESNO.
    switch (type & MB_TYPEMASK)
    {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
        return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    case MB_RETRYCANCEL:
        return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
        return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
        return {IDOK};
    }
}

const wchar_t *labelOf(int id)
{
    return systemButtonText(id == IDOK || id == IDCANCEL || id == IDABORT || id == IDRETRY ||
                                    id == IDIGNORE || id == IDYES || id == IDNO || id == IDTRYAGAIN
                                ? id
                                : IDCONTINUE);
}

INT_PTR CALLBACK boxProc(HWND box, UINT msg, WPARAM wParam, LPARAM)
{
    // TRUE for WM_INITDIALOG leaves the initial focus to the dialog code; FALSE for the rest marks
    // them as not handled here.
    if (msg != WM_COMMAND)
        return msg == WM_INITDIALOG;
    int id = LOWORD(wParam);
    // A box that has a Cancel button skips this and ends with IDCANCEL. In a Yes/No box there is
    // neither Cancel nor OK, so Escape is swallowed and the box stays.
    if (id == IDCANCEL && !GetDlgItem(box, IDCANCEL))
    {
        // Escape and the close box: an OK box ends with OK, the others have no way out but a button.
        if (!GetDlgItem(box, IDOK) || GetDlgItem(box, IDYES))
            return TRUE;
        id = IDOK;
    }
    EndDialog(box, id);
    return TRUE;
}

// The system's icon a box's type asks for, or null.
HICON boxIcon(UINT type)
{
    // The icon sits in bits 4 to 7, so 0x24 gives 0x20, MB_ICONQUESTION, whatever the button type
    // is.
    switch (type & 0xF0)
    {
    case MB_ICONHAND:
        return LoadIconW(nullptr, IDI_HAND);
    case MB_ICONQUESTION:
        return LoadIconW(nullptr, IDI_QUESTION);
    case MB_ICONEXCLAMATION:
        return LoadIconW(nullptr, IDI_EXCLAMATION);
    case MB_ICONASTERISK:
        return LoadIconW(nullptr, IDI_ASTERISK);
    default:
        return nullptr;
    }
}

// The text's size wrapped at `width`.
SIZE measure(HDC dc, const std::wstring &text, int width, bool wrap)
{
    // DT_CALCRECT draws nothing and only adjusts this rectangle. DT_NOPREFIX measures ampersands
    // as plain characters, which has to match the SS_NOPREFIX static that shows the text.
    RECT r{0, 0, width, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | (wrap ? DT_WORDBREAK : 0));
    return {r.right - r.left, r.bottom - r.top};
}

int showBox(const plat::win32::MessageBoxShown &shown)
{
    registerStandardClasses();
    const std::vector<int> buttons = buttonsOf(shown.type);
    const int d = dpi();
    // Scales from 96 dpi with rounding: at 144 dpi, 75 becomes 113 and 8 becomes 12.
    auto px = [d](int value) { return MulDiv(value, d, 96); };
    const int buttonWidth = px(75), buttonHeight = px(23), gap = px(8), margin = px(12);
    // Decides on the close box. An OK box counts too, because boxProc turns its IDCANCEL into
    // IDOK.
    const bool cancelable = std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end() ||
                            (shown.type & MB_TYPEMASK) == MB_OK;
    // The size is provisional: the final one needs the window's DC and its frame thickness, and
    // both need a window first.
    HWND box = CreateWindowExW(0, L"#32770", shown.caption.c_str(),
                               WS_POPUP | WS_CAPTION | (cancelable ? WS_SYSMENU : 0), 0, 0, px(260), px(120),
                               shown.owner, nullptr, nullptr, nullptr);
    if (!box)
        return shown.defaultAnswer;
    {
        // The lock covers just this block. The messages sent below reach window procedures that
        // take the same non-recursive mutex.
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(box);
        w->isDialog = true;
        w->isBox = true;
        w->dlgProc = boxProc;
        w->modal = true;
    }
    // The message font, and the box sized to its text as Windows sizes it: the longest line, but no
    // wider than 278 dialog units, then 5/8, 3/4 and 7/8 of the work area, the first that lets the
    // box fit the work area's height.
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    HDC dc = GetDC(box);
    HGDIOBJ oldFont = SelectObject(dc, font);
    SIZE letters{};
    const wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    GetTextExtentPoint32W(dc, kLetters, 52, &letters);
    // A horizontal dialog unit is a quarter of the average letter width. If the 52 letters are 312
    // pixels wide, the average is (12 + 1) / 2 = 6 and the limit is 278 * 6 / 4 = 417.
    const int dialogUnits = MulDiv(278, (letters.cx / 26 + 1) / 2, 4);
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int areaWidth = area.right - area.left, areaHeight = area.bottom - area.top;
    HICON icon = boxIcon(shown.type);
    const int iconSize = GetSystemMetrics(SM_CXICON);
    const int textLeft = margin + (icon ? iconSize + px(10) : 0);
    const int chrome = px(16) + GetSystemMetrics(SM_CYCAPTION); // frame and caption around the client
    const int band = buttonHeight + 2 * gap;
    // Without word breaks only the text's own line breaks count, so this is its longest line.
    const int longest = measure(dc, shown.text, 0x7FFF, false).cx;
    // Wide enough for the caption beside the close box, as far as the work area allows.
    const int captionWidth =
        std::min(measure(dc, shown.caption, 0x7FFF, false).cx + px(64), areaWidth * 7 / 8);
    SIZE text{};
    for (int width :
         {std::min(longest, dialogUnits), areaWidth * 5 / 8, areaWidth * 3 / 4, areaWidth * 7 / 8})
    {
        // Empty text has a longest line of 0, hence the minimum of 1. If no width fits the height,
        // the measurement at 7/8 of the work area stands.
        text = measure(dc, shown.text, std::max(width, 1), true);
        if (std::max<int>(text.cy, icon ? iconSize : 0) + 2 * margin + band + chrome <= areaHeight)
            break;
    }
    SelectObject(dc, oldFont);
    ReleaseDC(box, dc);
    // There is one gap fewer than buttons: three at 96 dpi take 3 * (75 + 8) - 8 = 241.
    const int buttonsWidth = static_cast<int>(buttons.size()) * (buttonWidth + gap) - gap;
    const int clientWidth =
        std::max({textLeft + text.cx + margin, buttonsWidth + 2 * margin, captionWidth, px(120)});
    const int content = std::max<int>(text.cy, icon ? iconSize : 0) + 2 * margin;
    const int clientHeight = content + band;
    RECT window{}, client{};
    GetWindowRect(box, &window);
    GetClientRect(box, &client);
    // Window size minus client size is the frame, which does not depend on the provisional size,
    // so adding it gives the outer size for the wanted client area.
    const int width = clientWidth + (window.right - window.left) - (client.right - client.left);
    const int height = clientHeight + (window.bottom - window.top) - (client.bottom - client.top);
    // The box is centred over its owner, or in the work area when there is no live owner.
    RECT around = area;
    if (shown.owner && IsWindow(shown.owner))
        GetWindowRect(shown.owner, &around);
    MoveWindow(box, around.left + ((around.right - around.left) - width) / 2,
               around.top + ((around.bottom - around.top) - height) / 2, width, height, FALSE);
    if (icon)
    {
        // The content height without margins is the taller of icon and text, so the taller one
        // starts at the margin and the other is centred beside it.
        HWND picture =
            CreateWindowExW(0, L"Static", L"", WS_CHILD | WS_VISIBLE | SS_ICON, margin,
                            margin + (content - 2 * margin - iconSize) / 2, iconSize, iconSize, box,
                            reinterpret_cast<HMENU>(static_cast<intptr_t>(0x14)), nullptr, nullptr);
        SendMessageW(picture, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    }
    HWND message =
        CreateWindowExW(0, L"Static", shown.text.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, textLeft,
                        margin + (content - 2 * margin - text.cy) / 2, text.cx, text.cy, box,
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(0xFFFF)), nullptr, nullptr);
    SendMessageW(message, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    // The row of buttons is right-aligned and ends one margin before the client edge.
    int x = clientWidth - margin - buttonsWidth;
    for (int id : buttons)
    {
        const DWORD kind = id == shown.defaultAnswer ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        HWND button = CreateWindowExW(0, L"Button", labelOf(id), WS_CHILD | WS_VISIBLE | WS_TABSTOP | kind, x,
                                      clientHeight - gap - buttonHeight, buttonWidth, buttonHeight, box,
                                      reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
        SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        x += buttonWidth + gap;
    }
    INT_PTR answer = runModal(box);
    // Zero or a negative value is no button id, so it falls back to the default answer.
    const int result = answer > 0 ? static_cast<int>(answer) : shown.defaultAnswer;
    BoxRecord r;
    r.kind = "message";
    r.caption = shown.caption;
    r.text = shown.text;
    r.defaultAnswer = shown.defaultAnswer;
    r.answer = result;
    for (int id : buttons)
        r.choices.push_back(labelOf(id));
    recordBox(r);
    return result;
}

} // namespace

bool boxWindowsInUse()
{
    return g_boxUsers > 0;
}

void useBoxWindows(bool on)
{
    // The handler changes just at the edges: on, on, off, off installs at the first call and
    // removes at the fourth, by passing an empty function. Each call with false must follow its
    // own call with true.
    if (on ? g_boxUsers++ == 0 : --g_boxUsers == 0)
        plat::win32::setMessageBoxHandler(
            on ? std::function<int(const plat::win32::MessageBoxShown &)>(showBox)
               : std::function<int(const plat::win32::MessageBoxShown &)>());
}

} // namespace plat::ui
