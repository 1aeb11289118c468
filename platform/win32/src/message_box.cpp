// Headless message boxes: the text goes to standard error, the answer is the default button's.
#include "plat/win32/message_box.h"

#include "winbase_io.h"
#include "winuser.h"

#include "plat/immortal.h"
#include "plat/wstr.h"

#include <cstdio>
#include <mutex>

namespace plat::win32
{
namespace
{

struct Handler
{
    std::mutex lock;
    std::function<int(const MessageBoxShown &)> handler;
};
Handler &handler()
{
    return plat::immortal<Handler>();
}

// The buttons of each set, left to right.
struct Buttons
{
    int ids[3];
    int count;
};

// Fills out with the button set that the type bits of a message box style select; an unknown set
// returns false and leaves out untouched.
bool buttonsOf(UINT type, Buttons &out)
{
    switch (type & MB_TYPEMASK)
    {
    case MB_OK:
        out = {{IDOK}, 1};
        return true;
    case MB_OKCANCEL:
        out = {{IDOK, IDCANCEL}, 2};
        return true;
    case MB_ABORTRETRYIGNORE:
        out = {{IDABORT, IDRETRY, IDIGNORE}, 3};
        return true;
    case MB_YESNOCANCEL:
        out = {{IDYES, IDNO, IDCANCEL}, 3};
        return true;
    case MB_YESNO:
        out = {{IDYES, IDNO}, 2};
        return true;
    case MB_RETRYCANCEL:
        out = {{IDRETRY, IDCANCEL}, 2};
        return true;
    case MB_CANCELTRYCONTINUE:
        out = {{IDCANCEL, IDTRYAGAIN, IDCONTINUE}, 3};
        return true;
    default:
        return false;
    }
}

} // namespace

void setMessageBoxHandler(std::function<int(const MessageBoxShown &)> function)
{
    // An empty function takes the handler away again, and boxes then answer with their default
    // button.
    Handler &h = handler();
    std::lock_guard<std::mutex> guard(h.lock);
    h.handler = std::move(function);
}

} // namespace plat::win32

int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    using namespace plat::win32;
    Buttons buttons;
    if (!buttonsOf(uType, buttons))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The default button's bits sit in the third hex digit: MB_YESNO with MB_DEFBUTTON2 gives
    // index 1 and so IDNO. An index past the set, as with MB_OK and MB_DEFBUTTON2, falls back to
    // the first button.
    int index = static_cast<int>((uType & MB_DEFMASK) >> 8);
    MessageBoxShown shown{lpCaption ? lpCaption : L"Error", lpText ? lpText : L"", uType,
                          buttons.ids[index < buttons.count ? index : 0], hWnd};
    std::fprintf(stderr, "[%s] %s\n", plat::wideToUtf8(shown.caption).c_str(),
                 plat::wideToUtf8(shown.text).c_str());
    std::function<int(const MessageBoxShown &)> chooser;
    {
        // The handler is copied under the lock and called outside it, so it may show another box
        // or replace itself without a deadlock.
        Handler &h = handler();
        std::lock_guard<std::mutex> guard(h.lock);
        chooser = h.handler;
    }
    // Zero from the handler means it makes no choice. Any other value is returned as it is,
    // without a check that the box has such a button.
    int answer = chooser ? chooser(shown) : 0;
    return answer ? answer : shown.defaultAnswer;
}
