// The standard controls: button (push, check box, radio), static, edit, list box, combo box and
// progress bar. Their state sits in the window record, where the test driver and the renderer read it.
#include "commctrl.h"
#include "ui_internal.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace plat::ui
{
// Implements the window procedures of the standard controls and registers their classes. Button,
// static and combo box procedures first offer a message to their extra handler, then treat it
// themselves, and leave the rest to DefWindowProcW; list box and combo box share listMessage.
// State is read and changed in the window record under the registry lock, and parents are notified
// after the lock is released. registerStandardClasses has to run before such a control is created,
// and both it and InitCommonControlsEx may be called repeatedly.
bool buttonExtra(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT *result);
bool staticExtra(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT *result);
bool comboAddFails();
bool comboExtra(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT *result);
void registerCommonControls();

namespace
{

// Locks the registry for the whole of `fn` and returns a zero value if the window is unknown. The
// mutex is not recursive, so `fn` must not send messages or call withWindow again.
template <class Fn> auto withWindow(HWND hwnd, Fn fn) -> decltype(fn(std::declval<Window &>()))
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    if (!w)
        return decltype(fn(std::declval<Window &>()))();
    return fn(*w);
}

// Copies parent and id under the lock and sends after it is released, because the parent's handler
// will often query this control again. The id goes in the low word of `wParam`, the code in the
// high word.
void notifyParent(HWND hwnd, WORD code)
{
    HWND parent = nullptr;
    int id = 0;
    withWindow(hwnd, [&](Window &w) {
        parent = w.parent;
        id = w.id;
        return 0;
    });
    if (parent)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(hwnd));
}

LRESULT CALLBACK buttonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Messages answered there, WM_PAINT among them, never reach the switch below.
    if (LRESULT extra = 0; buttonExtra(hwnd, msg, wParam, lParam, &extra))
        return extra;
    switch (msg)
    {
    case BM_GETCHECK:
        return withWindow(hwnd, [](Window &w) { return static_cast<LRESULT>(w.control.check); });
    case BM_SETCHECK:
        withWindow(hwnd, [&](Window &w) {
            w.control.check = static_cast<int>(wParam);
            w.needsPaint = true;
            return 0;
        });
        return 0;
    case BM_CLICK: {
        bool enabled = IsWindowEnabled(hwnd);
        // A disabled button neither changes its state nor notifies.
        if (!enabled)
            return 0;
        DWORD type = 0;
        HWND parent = nullptr;
        withWindow(hwnd, [&](Window &w) {
            type = w.style & BS_TYPEMASK;
            parent = w.parent;
            return 0;
        });
        // Just the automatic types change their own state here. For the others the click is merely
        // reported, and the parent decides on the check.
        if (type == BS_AUTOCHECKBOX)
            withWindow(hwnd, [](Window &w) {
                // The indeterminate state also goes to checked.
                w.control.check = w.control.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
                return 0;
            });
        else if (type == BS_AUTO3STATE)
            withWindow(hwnd, [](Window &w) {
                // Cycles unchecked, checked, indeterminate: 0, 1, 2 and back to 0.
                w.control.check = (w.control.check + 1) % 3;
                return 0;
            });
        else if (type == BS_AUTORADIOBUTTON && parent)
        {
            // The radio buttons of one group: from the group's first (WS_GROUP) to the next group.
            std::lock_guard<std::mutex> guard(Registry::get().lock());
            Window *p = Registry::get().find(parent);
            // These pointers hold just while the registry stays locked, so collecting and changing
            // happen in the same block.
            std::vector<Window *> group;
            bool inGroup = false;
            for (HWND c : p ? p->children : std::vector<HWND>{})
            {
                Window *cw = Registry::get().find(c);
                if (!cw)
                    continue;
                // A WS_GROUP child starts a new group. With A and C marked among A, B, C, D, a
                // click on D drops A and B at C and leaves C and D; a click on B stops at C and
                // leaves A and B.
                if (cw->style & WS_GROUP)
                {
                    if (inGroup)
                        break;
                    group.clear();
                }
                group.push_back(cw);
                if (c == hwnd)
                    inGroup = true;
            }
            // Other controls may stand between the radio buttons of a group; they are passed over.
            for (Window *cw : group)
                if ((cw->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                    cw->control.check = cw->hwnd == hwnd ? BST_CHECKED : BST_UNCHECKED;
        }
        // Sent after the state has changed, so a parent that asks with BM_GETCHECK sees the new
        // one.
        notifyParent(hwnd, BN_CLICKED);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

LRESULT CALLBACK staticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (LRESULT extra = 0; staticExtra(hwnd, msg, wParam, lParam, &extra))
        return extra;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK editProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg)
    {
    case WM_SETTEXT: {
        // The default procedure stores the text first, so that the parent finds it in place when
        // EN_CHANGE arrives.
        LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
        withWindow(hwnd, [](Window &w) {
            w.control.caretAtEnd = false;
            return 0;
        });
        notifyParent(hwnd, EN_CHANGE);
        return r;
    }
    case EM_SETLIMITTEXT:
        withWindow(hwnd, [&](Window &w) {
            // 0 selects the built-in limit that WM_CHAR applies. Text that is already longer is
            // not cut.
            w.control.limitText = static_cast<int>(wParam);
            return 0;
        });
        return 0;
    case WM_CHAR: {
        const wchar_t c = static_cast<wchar_t>(wParam);
        // The lambda tells whether the text changed, and EN_CHANGE follows just then, outside the
        // lock. A read-only edit returns before the caret state is touched.
        bool changed = withWindow(hwnd, [&](Window &w) {
            if (w.style & ES_READONLY)
                return false;
            w.control.caretAtEnd = true;
            // Backspace comes before the digit and length tests, so it also works in a number edit
            // and in a full one.
            if (c == 0x08)
            {
                if (w.text.empty())
                    return false;
                w.text.pop_back();
                return true;
            }
            if ((w.style & ES_NUMBER) && !std::iswdigit(c))
                return false;
            // With a limit of 3, a fourth character is dropped without a notification.
            const size_t limit = w.control.limitText > 0 ? static_cast<size_t>(w.control.limitText) : 30000;
            if (w.text.size() >= limit)
                return false;
            w.text.push_back(c);
            w.needsPaint = true;
            return true;
        });
        if (changed)
            notifyParent(hwnd, EN_CHANGE);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// What listMessage answers for a message that is not a list's (LB_ERRSPACE is -2).
constexpr LRESULT kNotList = -0x7FFF0000;

// List box and combo box share one row store; `combo` picks the message numbers.
LRESULT listMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool combo)
{
    // A null pointer becomes an empty row rather than a crash.
    auto text = [](LPARAM l) { return std::wstring(l ? reinterpret_cast<LPCWSTR>(l) : L""); };
    const UINT add = combo ? CB_ADDSTRING : LB_ADDSTRING;
    const UINT reset = combo ? CB_RESETCONTENT : LB_RESETCONTENT;
    const UINT count = combo ? CB_GETCOUNT : LB_GETCOUNT;
    const UINT setSel = combo ? CB_SETCURSEL : LB_SETCURSEL;
    const UINT getSel = combo ? CB_GETCURSEL : LB_GETCURSEL;
    const UINT getText = combo ? CB_GETLBTEXT : LB_GETTEXT;
    return withWindow(hwnd, [&](Window &w) -> LRESULT {
        ControlState &s = w.control;
        // The paint flag is set up front, so the early returns below need not do it. Just the path
        // that ends in kNotList puts the old value back.
        const bool paintBefore = w.needsPaint;
        w.needsPaint = true;
        // The order of the tests matters: comboAddFails counts down on each call, so it may run
        // for combo box adds alone.
        if (msg == add && combo && comboAddFails())
            return CB_ERRSPACE;
        if (msg == add)
        {
            s.rows.push_back({text(lParam), 0});
            return static_cast<LRESULT>(s.rows.size() - 1);
        }
        if (!combo && msg == LB_INSERTSTRING)
        {
            // A negative index appends, and one past the end is brought back to the end.
            size_t at =
                static_cast<int>(wParam) < 0 ? s.rows.size() : std::min<size_t>(wParam, s.rows.size());
            s.rows.insert(s.rows.begin() + static_cast<long>(at), {text(lParam), 0});
            return static_cast<LRESULT>(at);
        }
        if (!combo && msg == LB_DELETESTRING)
        {
            if (wParam >= s.rows.size())
                return LB_ERR;
            s.rows.erase(s.rows.begin() + static_cast<long>(wParam));
            // A selection that now points past the end is cleared: with 3 rows and row 2 selected,
            // a deletion leaves 2 rows and no selection.
            if (s.selection >= static_cast<int>(s.rows.size()))
                s.selection = -1;
            return static_cast<LRESULT>(s.rows.size());
        }
        if (msg == reset)
        {
            s.rows.clear();
            s.selection = -1;
            return 0;
        }
        if (msg == count)
            return static_cast<LRESULT>(s.rows.size());
        if (msg == setSel)
        {
            int index = static_cast<int>(wParam);
            // An index of -1 is the usual way to clear the selection; it also returns LB_ERR,
            // which has the same value as CB_ERR.
            if (index < 0 || index >= static_cast<int>(s.rows.size()))
            {
                s.selection = -1;
                return LB_ERR;
            }
            s.selection = index;
            // A combo box shows its selected row as its own window text, so the two are kept in
            // step.
            if (combo)
                w.text = s.rows[static_cast<size_t>(index)].text;
            return index;
        }
        if (msg == getSel)
            return s.selection;
        if (msg == getText)
        {
            if (wParam >= s.rows.size())
                return LB_ERR;
            const std::wstring &t = s.rows[wParam].text;
            if (lParam)
            {
                // Copies the terminator too, so the caller's buffer needs room for the text length
                // plus one.
                std::wmemcpy(reinterpret_cast<LPWSTR>(lParam), t.c_str(), t.size() + 1);
            }
            return static_cast<LRESULT>(t.size());
        }
        // The combo box counterpart, CB_GETLBTEXTLEN, is answered earlier, in comboExtra.
        if (!combo && msg == LB_GETTEXTLEN)
            return wParam < s.rows.size() ? static_cast<LRESULT>(s.rows[wParam].text.size()) : LB_ERR;
        w.needsPaint = paintBefore;
        return kNotList;
    });
}

LRESULT CALLBACK listBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    LRESULT r = listMessage(hwnd, msg, wParam, lParam, false);
    return r == kNotList ? DefWindowProcW(hwnd, msg, wParam, lParam) : r;
}

LRESULT CALLBACK comboBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // comboExtra has let go of the lock by the time it returns, so listMessage can take it afresh.
    if (LRESULT extra = 0; comboExtra(hwnd, msg, wParam, lParam, &extra))
        return extra;
    LRESULT r = listMessage(hwnd, msg, wParam, lParam, true);
    return r == kNotList ? DefWindowProcW(hwnd, msg, wParam, lParam) : r;
}

LRESULT CALLBACK progressProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // std::clamp needs ordered bounds. If the range is set as 50 to 10, the upper bound is raised
    // to 50 and the position is held at 50.
    auto clampTo = [](ControlState &s, int v) {
        return std::clamp(v, s.rangeLow, std::max(s.rangeLow, s.rangeHigh));
    };
    switch (msg)
    {
    case PBM_SETRANGE:
    case PBM_SETRANGE32:
        return withWindow(hwnd, [&](Window &w) -> LRESULT {
            ControlState &s = w.control;
            // The reply is the old range, with the low bound in the low word, so it has to be
            // taken before the change.
            LRESULT before = MAKELONG(s.rangeLow, s.rangeHigh);
            if (msg == PBM_SETRANGE)
            {
                s.rangeLow = LOWORD(lParam);
                s.rangeHigh = HIWORD(lParam);
            }
            else
            {
                s.rangeLow = static_cast<int>(wParam);
                s.rangeHigh = static_cast<int>(lParam);
            }
            // A narrower range pulls the position in: 80 becomes 50 when the range is now 0 to 50.
            s.position = clampTo(s, s.position);
            w.needsPaint = true;
            return before;
        });
    case PBM_SETPOS:
    case PBM_DELTAPOS:
    case PBM_STEPIT:
        return withWindow(hwnd, [&](Window &w) -> LRESULT {
            ControlState &s = w.control;
            int before = s.position;
            // An unset step of 0 counts as 10. At 95 in a range of 0 to 100, PBM_STEPIT aims at
            // 105 and stops at 100; it does not wrap. The reply is the position before the move.
            int target = msg == PBM_SETPOS     ? static_cast<int>(wParam)
                         : msg == PBM_DELTAPOS ? before + static_cast<int>(wParam)
                                               : before + (s.limitText ? s.limitText : 10);
            s.position = clampTo(s, target);
            w.needsPaint = true;
            return before;
        });
    case PBM_SETSTEP:
        // The step shares the slot an edit uses for its limit: a progress bar has none.
        return withWindow(hwnd, [&](Window &w) -> LRESULT {
            LRESULT before = w.control.limitText ? w.control.limitText : 10;
            w.control.limitText = static_cast<int>(wParam);
            return before;
        });
    case PBM_GETPOS:
        return withWindow(hwnd, [](Window &w) { return static_cast<LRESULT>(w.control.position); });
    case PBM_GETRANGE:
        return withWindow(hwnd, [&](Window &w) -> LRESULT {
            // The structure is optional. Apart from it, a nonzero `wParam` asks for the low bound
            // and zero for the high one.
            if (lParam)
                *reinterpret_cast<PBRANGE *>(lParam) = PBRANGE{w.control.rangeLow, w.control.rangeHigh};
            return wParam ? w.control.rangeLow : w.control.rangeHigh;
        });
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void registerStandardClasses()
{
    // Several entry points lead here, possibly on different threads; the flag lets one of them
    // register while the others wait.
    static std::once_flag once;
    std::call_once(once, [] {
        struct
        {
            const wchar_t *name;
            WNDPROC proc;
        } classes[] = {{L"Button", buttonProc},     {L"Static", staticProc},
                       {L"Edit", editProc},         {L"ListBox", listBoxProc},
                       {L"ComboBox", comboBoxProc}, {L"msctls_progress32", progressProc},
                       {L"#32770", dialogProc},     {L"SysLink", sysLinkProc}};
        for (auto &c : classes)
        {
            WNDCLASSW wc{};
            wc.lpfnWndProc = c.proc;
            wc.lpszClassName = c.name;
            RegisterClassW(&wc);
        }
        // Still inside call_once, so nothing called from here may call registerStandardClasses,
        // which would wait on its own flag.
        registerCommonControls();
    });
}

} // namespace plat::ui

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX *picce)
{
    // The size must match exactly. The class flags in the structure are not looked at: a valid
    // call registers the whole set.
    if (!picce || picce->dwSize != sizeof(INITCOMMONCONTROLSEX))
        return FALSE;
    plat::ui::registerStandardClasses();
    return TRUE;
}

