// Message boxes as windows: while a driver or a script runs, MessageBoxW shows a modal box that the
// driver finds and answers, instead of answering its default at once.
#include "plat/ui/driver.h"
#include "plat/win32/message_box.h"

#include "ui_internal.h"

#include <atomic>

namespace plat::ui
{
void recordBox(const BoxRecord &r);

namespace
{

std::atomic<int> g_boxUsers{0};

std::vector<int> buttonsOf(UINT type)
{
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
    if (msg != WM_COMMAND)
        return msg == WM_INITDIALOG;
    int id = LOWORD(wParam);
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

int showBox(const plat::win32::MessageBoxShown &shown)
{
    registerStandardClasses();
    const std::vector<int> buttons = buttonsOf(shown.type);
    const int buttonWidth = 75, buttonHeight = 23, gap = 8;
    const int width = std::max(260, static_cast<int>(buttons.size()) * (buttonWidth + gap) + 2 * gap);
    int lines = 1;
    for (wchar_t c : shown.text)
        lines += c == L'\n';
    const int textHeight = lines * 16;
    const int height = gap * 3 + textHeight + buttonHeight + 12;
    const bool cancelable = std::find(buttons.begin(), buttons.end(), IDCANCEL) != buttons.end() ||
                            (shown.type & MB_TYPEMASK) == MB_OK;
    HWND box = CreateWindowExW(0, L"#32770", shown.caption.c_str(),
                               WS_POPUP | WS_CAPTION | (cancelable ? WS_SYSMENU : 0), 0, 0, width, height,
                               shown.owner, nullptr, nullptr, nullptr);
    if (!box)
        return shown.defaultAnswer;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(box);
        w->isDialog = true;
        w->isBox = true;
        w->dlgProc = boxProc;
        w->modal = true;
    }
    CreateWindowExW(0, L"Static", shown.text.c_str(), WS_CHILD | WS_VISIBLE, 2 * gap, 2 * gap,
                    width - 4 * gap, textHeight, box, reinterpret_cast<HMENU>(static_cast<intptr_t>(0xFFFF)),
                    nullptr, nullptr);
    int x = width - static_cast<int>(buttons.size()) * (buttonWidth + gap) - gap;
    for (int id : buttons)
    {
        const DWORD kind = id == shown.defaultAnswer ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON;
        CreateWindowExW(0, L"Button", labelOf(id), WS_CHILD | WS_VISIBLE | WS_TABSTOP | kind, x,
                        height - gap - buttonHeight, buttonWidth, buttonHeight, box,
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
        x += buttonWidth + gap;
    }
    INT_PTR answer = runModal(box);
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
    if (on ? g_boxUsers++ == 0 : --g_boxUsers == 0)
        plat::win32::setMessageBoxHandler(
            on ? std::function<int(const plat::win32::MessageBoxShown &)>(showBox)
               : std::function<int(const plat::win32::MessageBoxShown &)>());
}

} // namespace plat::ui
