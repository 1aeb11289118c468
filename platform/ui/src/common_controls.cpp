// The up-down control, and what the standard controls do beyond their state: owner-drawn buttons,
// text margins, icon statics, the colours their parent answers to WM_CTLCOLOR*, and the seam that
// makes a combo box run out of space.
#include "controls_internal.h"
#include "gdi_internal.h"

#include <algorithm>
#include <atomic>
#include <cwctype>

namespace plat::ui
{

// Runs the up-down control and answers the extra messages that the button, static and combo box
// procedures offer here before handling them themselves; a true return means the message is
// answered and its reply is in `*result`. State sits in the window record and is reached through
// withWindow under the registry lock. Values are copied out and the lock released before a parent
// or buddy is sent a message, as its procedure may need the lock. failComboAdds arms a countdown
// that comboAddFails uses up as rows are added.
void registerListView();
void registerRichEdit();

namespace
{

// Adds that still succeed before the failures start; a negative value switches the seam off.
std::atomic<int> g_comboAddsBeforeFailure{-1};
// Adds left to fail once the countdown above has reached zero.
std::atomic<int> g_comboFailures{0};

// Runs `fn` on the window's record with the registry locked; for an unknown window it returns a
// zero value of `fn`'s type. `fn` must not send messages or call anything that takes the lock,
// because the mutex is not recursive.
template <class Fn> auto withWindow(HWND hwnd, Fn fn) -> decltype(fn(std::declval<Window &>()))
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    if (!w)
        return decltype(fn(std::declval<Window &>()))();
    return fn(*w);
}

// Asks the parent for the control's colours with a DC of its own; keeps the answer for the renderer.
HDC askColors(HWND control, UINT msg, bool keepDc)
{
    HWND parent = GetParent(control);
    // GetParent also returns the owner of a popup, so the WS_CHILD test is needed to keep to real
    // children.
    if (!parent || !(GetWindowLongPtrW(control, GWL_STYLE) & WS_CHILD))
        return nullptr;
    // A caller that will draw gets the control's own DC. Otherwise a 1 by 1 surface is enough,
    // since the parent's colour settings are all that is read back.
    HDC dc = keepDc ? GetDC(control) : surfaceDc(std::make_shared<Surface>(1, 1, 0), 0, 0, Clip{0, 0, 1, 1});
    // These defaults stand if the parent leaves the DC as it is.
    SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    SetBkMode(dc, OPAQUE);
    auto brush = reinterpret_cast<HBRUSH>(
        SendMessageW(parent, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    LOGBRUSH lb{};
    // GetObjectW fills in a LOGBRUSH just for a valid brush, so a null or stale handle counts as
    // no brush.
    const bool haveBrush = brush && GetObjectW(brush, sizeof(lb), &lb) == sizeof(lb);
    const COLORREF text = GetTextColor(dc), back = GetBkColor(dc);
    const int mode = GetBkMode(dc);
    withWindow(control, [&](Window &w) {
        w.colors.set = true;
        w.colors.text = fromColorRef(text);
        w.colors.back = fromColorRef(back);
        w.colors.transparent = mode == TRANSPARENT;
        // Both no brush and a null brush mean that the background is not filled.
        w.colors.hollow = !haveBrush || lb.lbStyle == BS_NULL;
        w.colors.brush = haveBrush ? fromColorRef(lb.lbColor) : 0xF0F0F0;
        return 0;
    });
    if (!keepDc)
    {
        // With `keepDc` the DC goes to the caller instead, who has to release it.
        ReleaseDC(control, dc);
        return nullptr;
    }
    return dc;
}

void paintOwnerDrawn(HWND button)
{
    PAINTSTRUCT ps;
    // The empty paint pair validates the window so that WM_PAINT does not come again. The drawing
    // then uses a DC from GetDC, which is not clipped to the update region, in line with
    // ODA_DRAWENTIRE.
    BeginPaint(button, &ps);
    EndPaint(button, &ps);
    HDC dc = askColors(button, WM_CTLCOLORBTN, true);
    if (!dc)
        return;
    DRAWITEMSTRUCT di{};
    di.CtlType = ODT_BUTTON;
    di.CtlID = static_cast<UINT>(GetDlgCtrlID(button));
    di.itemAction = ODA_DRAWENTIRE;
    // The pushed bit comes from what BM_SETSTATE stored; the check bits in the same answer are not
    // used.
    const LRESULT state = SendMessageW(button, BM_GETSTATE, 0, 0);
    di.itemState = ((state & BST_PUSHED) ? ODS_SELECTED : 0) | (IsWindowEnabled(button) ? 0 : ODS_DISABLED) |
                   (GetFocus() == button ? ODS_FOCUS : 0);
    di.hwndItem = button;
    di.hDC = dc;
    GetClientRect(button, &di.rcItem);
    // The parent draws on the DC it has just coloured for WM_CTLCOLORBTN, so its text and
    // background colours still apply. The DC must stay open until this returns.
    SendMessageW(GetParent(button), WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
    ReleaseDC(button, dc);
}

void spin(HWND updown, int delta);

LRESULT CALLBACK upDownProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Answers 0 if the window is unknown or has no up-down data, as before WM_NCCREATE.
    auto with = [&](auto fn) {
        return withWindow(hwnd, [&](Window &w) -> LRESULT {
            UpDownData *u = extraOf<UpDownData>(w);
            return u ? fn(w, *u) : 0;
        });
    };
    // Copies what it needs under the lock and sets the text afterwards, because SetWindowTextW
    // sends WM_SETTEXT to the buddy, whose procedure may lock the registry.
    auto showInBuddy = [&] {
        HWND buddy = nullptr;
        int position = 0;
        DWORD style = 0;
        with([&](Window &w, UpDownData &u) {
            buddy = u.buddy;
            position = u.position;
            style = w.style;
            return 0;
        });
        if (buddy && (style & UDS_SETBUDDYINT))
        {
            std::wstring text = std::to_wstring(position);
            // Commas go in from the right and stop short of a minus sign: -1234567 gets them at 5
            // and 2 and becomes -1,234,567, while -123 stays as it is.
            if (!(style & UDS_NOTHOUSANDS))
                for (int at = static_cast<int>(text.size()) - 3; at > (position < 0 ? 1 : 0); at -= 3)
                    text.insert(static_cast<size_t>(at), L",");
            SetWindowTextW(buddy, text.c_str());
        }
    };
    switch (msg)
    {
    case WM_NCCREATE: {
        // The data has to exist before WM_CREATE, which may already send UDM_SETBUDDY.
        withWindow(hwnd, [](Window &w) {
            w.extra = std::make_shared<UpDownData>();
            return 0;
        });
        return TRUE;
    }
    case WM_CREATE: {
        // UDS_AUTOBUDDY takes the control made just before as buddy.
        HWND previous = nullptr;
        bool autoBuddy = false;
        {
            // The buddy is the sibling just before this control in the parent's list; a first
            // child has none. The lock ends with the block, since UDM_SETBUDDY takes it again.
            std::lock_guard<std::mutex> guard(Registry::get().lock());
            Window *w = Registry::get().find(hwnd);
            Window *p = w && w->parent ? Registry::get().find(w->parent) : nullptr;
            autoBuddy = w && (w->style & UDS_AUTOBUDDY);
            if (p)
                for (size_t i = 1; i < p->children.size(); ++i)
                    if (p->children[i] == hwnd)
                        previous = p->children[i - 1];
        }
        if (autoBuddy && previous)
            SendMessageW(hwnd, UDM_SETBUDDY, reinterpret_cast<WPARAM>(previous), 0);
        return 0;
    }
    case UDM_SETBUDDY:
        return with([&](Window &, UpDownData &u) {
            // The reply is the buddy that was set before, or null.
            HWND before = u.buddy;
            u.buddy = reinterpret_cast<HWND>(wParam);
            return reinterpret_cast<LRESULT>(before);
        });
    case UDM_GETBUDDY:
        return with([](Window &, UpDownData &u) { return reinterpret_cast<LRESULT>(u.buddy); });
    case UDM_SETRANGE:
    case UDM_SETRANGE32:
        with([&](Window &, UpDownData &u) {
            if (msg == UDM_SETRANGE)
            {
                // The 16-bit form carries the upper bound in the low word and the lower bound in
                // the high word, both signed. MAKELONG(100, 0) is the range 0 to 100. The position
                // is not touched here; the next UDM_SETPOS clamps it.
                u.high = static_cast<short>(LOWORD(lParam));
                u.low = static_cast<short>(HIWORD(lParam));
            }
            else
            {
                u.low = static_cast<int>(wParam);
                u.high = static_cast<int>(lParam);
            }
            return 0;
        });
        return 0;
    case UDM_GETRANGE:
        return with([](Window &, UpDownData &u) -> LRESULT { return MAKELONG(u.high, u.low); });
    case UDM_GETRANGE32:
        return with([&](Window &, UpDownData &u) {
            if (wParam)
                *reinterpret_cast<int *>(wParam) = u.low;
            if (lParam)
                *reinterpret_cast<int *>(lParam) = u.high;
            return 0;
        });
    case UDM_SETPOS:
    case UDM_SETPOS32: {
        // The 16-bit form is sign-extended, so a low word of 0xFFFF means -1.
        const int wanted = msg == UDM_SETPOS ? static_cast<short>(LOWORD(lParam)) : static_cast<int>(lParam);
        LRESULT before = with([&](Window &w, UpDownData &u) -> LRESULT {
            const int old = u.position;
            // The bounds may be inverted, and std::clamp needs them in order. With low 10 and high
            // 0, a wanted 15 becomes 10.
            u.position = std::clamp(wanted, std::min(u.low, u.high), std::max(u.low, u.high));
            w.needsPaint = true;
            return old;
        });
        showInBuddy();
        return before;
    }
    case UDM_GETPOS:
    case UDM_GETPOS32: {
        // With an integer buddy the position is what the buddy says; text that is no number in the
        // range is an error, and the position stays what it was.
        HWND buddy = nullptr;
        DWORD style = 0;
        int low = 0, high = 0, position = 0;
        // The values are copied out first, because reading the buddy's text sends it messages.
        with([&](Window &w, UpDownData &u) {
            buddy = u.buddy;
            style = w.style;
            low = std::min(u.low, u.high);
            high = std::max(u.low, u.high);
            position = u.position;
            return 0;
        });
        bool error = false;
        if (buddy && (style & UDS_SETBUDDYINT))
        {
            const int length = GetWindowTextLengthW(buddy);
            // One extra place for the terminator, which the resize below cuts off again.
            std::wstring text(static_cast<size_t>(length) + 1, L'\0');
            GetWindowTextW(buddy, text.data(), length + 1);
            text.resize(static_cast<size_t>(length));
            std::wstring digits;
            for (wchar_t c : text)
                if (c != L',' && c != L' ')
                    digits += c;
            long long value = 0;
            // At most 11 characters, sign included, keep the sum far inside a long long. "1,234"
            // arrives here as "1234".
            bool ok = !digits.empty() && digits.size() < 12;
            size_t i = digits.size() > 0 && digits[0] == L'-' ? 1 : 0;
            // A lone minus sign has nothing after it and is rejected here.
            ok = ok && i < digits.size();
            for (; ok && i < digits.size(); ++i)
            {
                if (!std::iswdigit(digits[i]))
                    ok = false;
                else
                    value = value * 10 + (digits[i] - L'0');
            }
            if (ok && digits[0] == L'-')
                value = -value;
            // The range is checked on the wide value, before the cast to int could cut it.
            if (!ok || value < low || value > high)
                error = true;
            else
            {
                position = static_cast<int>(value);
                // Stores the typed number, so that the next step starts from what the user sees.
                with([&](Window &, UpDownData &u) {
                    u.position = position;
                    return 0;
                });
            }
        }
        // The 16-bit answer has the position in the low word and the error flag in the high word:
        // -1 without error is 0x0000FFFF. The 32-bit form below returns the whole position and
        // reports the error through `lParam`.
        if (msg == UDM_GETPOS)
            return MAKELONG(static_cast<WORD>(position), error ? 1 : 0);
        if (lParam)
            *reinterpret_cast<BOOL *>(lParam) = error;
        return position;
    }
    case WM_LBUTTONDOWN: {
        RECT r{};
        GetClientRect(hwnd, &r);
        // The upper half counts up: at a height of 20, y from 0 to 9 gives 1 and from 10 on gives
        // -1.
        spin(hwnd, static_cast<short>(HIWORD(lParam)) < r.bottom / 2 ? 1 : -1);
        return 0;
    }
    case WM_KEYDOWN:
        if (wParam == VK_UP || wParam == VK_DOWN)
            spin(hwnd, wParam == VK_UP ? 1 : -1);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// One step of the control: read the position, ask the parent, then set. Reading through
// UDM_GETPOS32 picks up a number typed into the buddy since the last step.
void spin(HWND updown, int delta)
{
    int position = 0, low = 0, high = 0;
    BOOL error = FALSE;
    position = static_cast<int>(SendMessageW(updown, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)));
    SendMessageW(updown, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high));
    if (low > high)
        delta = -delta; // an inverted range counts down with the up arrow
    NMUPDOWN nm{};
    nm.hdr.hwndFrom = updown;
    nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(updown));
    nm.hdr.code = UDN_DELTAPOS;
    nm.iPos = position;
    nm.iDelta = delta;
    HWND parent = GetParent(updown);
    // The parent gets the structure itself and may change iDelta before letting the step go ahead,
    // which is why the line below reads it from there.
    if (parent && SendMessageW(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm)))
        return; // the parent refused the change
    // UDM_SETPOS32 clamps, so a step past the end of the range stays at the end, and it also
    // refreshes the buddy.
    SendMessageW(updown, UDM_SETPOS32, 0, position + nm.iDelta);
}

} // namespace

// The part of the button procedure beyond its check state; true when it answered the message.
bool buttonExtra(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT *result)
{
    *result = 0;
    switch (msg)
    {
    case WM_PAINT: {
        const DWORD type = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)) & BS_TYPEMASK;
        if (type == BS_OWNERDRAW)
            paintOwnerDrawn(hwnd);
        else
        {
            // Nothing is drawn here: the parent's colours are kept in the record. Push buttons ask
            // with the button message; the other types, such as check boxes and radio buttons, ask
            // as statics do.
            askColors(hwnd,
                      type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC,
                      false);
            // No BeginPaint runs on this path, so the window must be validated or WM_PAINT would
            // keep coming.
            ValidateRect(hwnd, nullptr);
        }
        return true;
    }
    case BCM_SETTEXTMARGIN:
    case BCM_GETTEXTMARGIN: {
        auto *margin = reinterpret_cast<RECT *>(lParam);
        // The comma expression stores FALSE as the reply and returns true, so a null margin still
        // counts as answered.
        if (!margin)
            return *result = FALSE, true;
        withWindow(hwnd, [&](Window &w) {
            if (msg == BCM_SETTEXTMARGIN)
            {
                w.textMargin = *margin;
                w.needsPaint = true;
            }
            else
                *margin = w.textMargin;
            return 0;
        });
        *result = TRUE;
        return true;
    }
    case BM_GETSTATE:
        *result = withWindow(hwnd, [&](Window &w) -> LRESULT {
            // Combines the check state with the pushed flag that BM_SETSTATE keeps in rangeLow,
            // and the focus.
            return w.control.check | (w.control.rangeLow ? BST_PUSHED : 0) |
                   (w.focus == hwnd ? BST_FOCUS : 0);
        });
        return true;
    case BM_SETSTATE:
        // The pushed look sits in a slot a button has no other use for.
        withWindow(hwnd, [&](Window &w) {
            w.control.rangeLow = wParam ? 1 : 0;
            w.needsPaint = true;
            return 0;
        });
        return true;
    case BM_SETSTYLE:
        withWindow(hwnd, [&](Window &w) {
            // Just the low 16 bits, the button's own styles, are replaced; the WS_ bits above them
            // stay.
            w.style = (w.style & ~0xFFFFu) | LOWORD(wParam);
            w.needsPaint = true;
            return 0;
        });
        return true;
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, TRUE);
        return true;
    default:
        return false;
    }
}

// Statics: icons (SS_ICON by "#number" text or STM_SETICON) and their parent's colours.
bool staticExtra(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT *result)
{
    *result = 0;
    switch (msg)
    {
    case WM_CREATE: {
        auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
        if (create && (create->style & 0x1F) == SS_ICON && create->lpszName && create->lpszName[0] == L'#')
        {
            // "#32" gives 32. The number is looked up among the creating module's icons first,
            // then among the system's.
            const UINT id = static_cast<UINT>(std::wcstoul(create->lpszName + 1, nullptr, 10));
            HICON icon = LoadIconW(create->hInstance, MAKEINTRESOURCEW(id));
            if (!icon)
                icon = LoadIconW(nullptr, MAKEINTRESOURCEW(id));
            withWindow(hwnd, [&](Window &w) {
                w.icons[1] = icon;
                return 0;
            });
        }
        // False even when an icon was loaded, so that the default procedure sees WM_CREATE as
        // well.
        return false;
    }
    case 0x0170: // STM_SETICON
        *result = withWindow(hwnd, [&](Window &w) {
            // Slot 1 is also the one that WM_CREATE fills, so the reply may be the icon named by
            // the control's text.
            HICON before = w.icons[1];
            w.icons[1] = reinterpret_cast<HICON>(wParam);
            w.needsPaint = true;
            return reinterpret_cast<LRESULT>(before);
        });
        return true;
    case 0x0171: // STM_GETICON
        *result = withWindow(hwnd, [](Window &w) { return reinterpret_cast<LRESULT>(w.icons[1]); });
        return true;
    case WM_PAINT:
        askColors(hwnd, WM_CTLCOLORSTATIC, false);
        ValidateRect(hwnd, nullptr);
        return true;
    default:
        return false;
    }
}

// CB_ERRSPACE for an add the seam says fails; false when the add goes ahead.
bool comboAddFails()
{
    // After failComboAdds(2, 1) two adds pass while the countdown goes 2, 1, 0; the third fails
    // and resets it to -1, and the fourth passes. listMessage calls this with the registry locked,
    // so it must not take that lock.
    int before = g_comboAddsBeforeFailure.load();
    if (before < 0 || g_comboFailures.load() <= 0)
        return false;
    if (before > 0)
    {
        g_comboAddsBeforeFailure = before - 1;
        return false;
    }
    if (--g_comboFailures <= 0)
        g_comboAddsBeforeFailure = -1;
    return true;
}

// The combo box messages beyond adding, selecting and reading rows.
bool comboExtra(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT *result)
{
    switch (msg)
    {
    case CB_GETLBTEXTLEN:
        *result = withWindow(hwnd, [&](Window &w) -> LRESULT {
            // The length leaves out the terminator, so a buffer for CB_GETLBTEXT needs one
            // character more.
            return wParam < w.control.rows.size() ? static_cast<LRESULT>(w.control.rows[wParam].text.size())
                                                  : CB_ERR;
        });
        return true;
    case CB_FINDSTRINGEXACT:
        *result = withWindow(hwnd, [&](Window &w) -> LRESULT {
            const std::wstring wanted = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
            const size_t n = w.control.rows.size();
            // The search starts after row `wParam` and wraps, ending with that row: with 3 rows
            // and `wParam` 1 it visits 2, 0, 1. A negative value starts at row 0, and an empty
            // list never reaches the modulo.
            const size_t start = static_cast<int>(wParam) < 0 ? 0 : static_cast<size_t>(wParam) + 1;
            for (size_t k = 0; k < n; ++k)
            {
                const size_t i = (start + k) % n;
                if (lowerName(w.control.rows[i].text) == lowerName(wanted))
                    return static_cast<LRESULT>(i);
            }
            return CB_ERR;
        });
        return true;
    case CB_SETITEMDATA:
    case CB_GETITEMDATA:
        *result = withWindow(hwnd, [&](Window &w) -> LRESULT {
            // One bounds check serves reading and writing; a negative index arrives as a huge
            // unsigned value and fails it too.
            if (wParam >= w.control.rows.size())
                return CB_ERR;
            if (msg == CB_GETITEMDATA)
                return w.control.rows[wParam].data;
            w.control.rows[wParam].data = lParam;
            return TRUE;
        });
        return true;
    default:
        return false;
    }
}

void failComboAdds(int after, int count)
{
    // The count is stored before the countdown, which is what arms the seam. A negative `after` is
    // raised to 0, as -1 would mean off, and a count of 0 or less switches it off.
    g_comboFailures = count;
    g_comboAddsBeforeFailure = count > 0 ? std::max(after, 0) : -1;
}

void registerCommonControls()
{
    registerListView();
    // One structure serves both classes below; just the procedure and the name change between the
    // registrations.
    WNDCLASSW wc{};
    wc.lpfnWndProc = upDownProc;
    wc.lpszClassName = UPDOWN_CLASSW;
    RegisterClassW(&wc);
    // A tracked popup menu: a box window of its own class, its items buttons.
    wc.lpfnWndProc = dialogProc;
    wc.lpszClassName = L"#32768";
    RegisterClassW(&wc);
}

} // namespace plat::ui

BOOL WINAPI InitCommonControls(void)
{
    // Repeated calls do no harm, because the registration behind this runs once.
    plat::ui::registerStandardClasses();
    return TRUE;
}
