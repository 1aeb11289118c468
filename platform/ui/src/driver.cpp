// The test driver over the window table and the thread queues.
#include "plat/ui/driver.h"

#include "controls_internal.h"
#include "richedit.h"
#include "plat/fatal.h"
#include "ui_internal.h"

#include <algorithm>
#include <thread>

namespace plat::ui
{
namespace
{

// A window shows only if its ancestors do too, so the walk goes up to the top. The caller holds
// the registry lock; a parent no longer in the table ends the walk as visible.
bool visibleLocked(Registry &reg, Window *w)
{
    for (; w; w = w->parent ? reg.find(w->parent) : nullptr)
        if (!(w->style & WS_VISIBLE))
            return false;
    return true;
}

// The top-level window above `w`, or null when `w` is null or a parent is no longer in the table.
// The caller holds the registry lock.
Window *topOf(Registry &reg, Window *w)
{
    while (w && w->parent)
        w = reg.find(w->parent);
    return w;
}

} // namespace

Driver::Driver(DWORD uiThread) : thread_(uiThread)
{
    // settle blocks in waitUntilIdle, so the driver's own thread must not be one the clock counts.
    PLAT_CHECK(!Clock::isParticipant(), "the test driver runs on a thread outside the system under test");
    // The switch is not tied to one driver: the destructor of whichever driver goes first turns it
    // off for the others.
    useBoxWindows(true);
}

Driver::~Driver()
{
    useBoxWindows(false);
}

// Searches windows of all threads; the last match, the newest, wins.
HWND Driver::findBox() const
{
    HWND found = nullptr;
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    for (Window *w : reg.windows())
        if (w->isBox)
            found = w->hwnd;
    return found;
}

// The thread given at construction, or with 0 the thread of the first window in the table,
// remembered once found. It stays 0 while there is no window. It may take the registry lock, so
// callers ask before taking that lock themselves.
DWORD Driver::uiThread() const
{
    if (!thread_)
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        std::vector<Window *> all = Registry::get().windows();
        if (!all.empty())
            thread_ = all.front()->thread; // the first window made
    }
    return thread_;
}

// Runs the program until nothing more happens by itself. Idle means the UI thread waits for input
// with empty queues; Stuck means it has windows but is not waiting so; Ended means it has none.
// With advanceTime, virtual time may be moved on to get past a wait.
Driver::State Driver::settle(bool advanceTime)
{
    Clock &clock = Clock::get();
    for (;;)
    {
        clock.waitUntilIdle();
        const DWORD t = uiThread();
        bool anyWindow = false;
        {
            Registry &reg = Registry::get();
            std::lock_guard<std::mutex> guard(reg.lock());
            ThreadQueue *q = t ? reg.queue(t) : nullptr;
            // An empty queue is not enough: a waiter already woken has work it has not yet
            // started, so the thread counts as idle only while still asleep.
            if (q && q->idleWait && q->waiter && !q->waiter->woken && q->posted.empty() && q->sent.empty())
                return State::Idle;
            for (Window *w : reg.windows())
                anyWindow = anyWindow || w->thread == t;
            if (q && q->waiter && q->waiter->woken)
                continue; // a wake-up in flight: look again once it has landed
        }
        // Reached only when the UI thread is not idle, so an idle program's timers are not run
        // off. One deadline is passed at a time, and the state is looked at again after it.
        if (advanceTime && clock.mode() == Clock::Mode::Virtual && clock.nextDeadline())
        {
            clock.advanceToNextDeadline();
            continue;
        }
        return anyWindow ? State::Stuck : State::Ended;
    }
}

// Repeats settle and `done` until `done` holds or `limit` has passed on the program's clock.
// `done` is called without the registry lock, so it may use the other driver methods.
bool Driver::waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    Clock &clock = Clock::get();
    const Ticks end = clock.now() + toTicks(limit);
    for (;;)
    {
        // Time is not advanced here: settle could otherwise jump past `end`, or past a moment at
        // which `done` would have held.
        settle(false);
        if (done())
            return true;
        if (clock.mode() != Clock::Mode::Virtual)
        {
            // On the real clock the program's own timers and threads move on by themselves.
            if (clock.now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::optional<Ticks> next = clock.nextDeadline();
        // A deadline exactly at `end` still runs. With a limit of 500 ms and timers at 200 and
        // 600, the clock moves to 200, `done` is tried again, and the wait then fails with the
        // clock still at 200.
        if (!next || *next > end)
            return false;
        clock.advanceToNextDeadline();
    }
}

std::vector<HWND> Driver::topWindows(bool visibleOnly) const
{
    // Asked before the lock is taken, because uiThread may take the same mutex.
    const DWORD t = uiThread();
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    std::vector<HWND> out;
    for (Window *w : reg.windows())
        if (w->thread == t && !w->parent && (!visibleOnly || (w->style & WS_VISIBLE)))
            out.push_back(w->hwnd);
    return out; // handles grow: the newest comes last
}

// A top-level dialog made from the template comes first, the newest if there are several. Failing
// that, a visible page made from it gives the handle of its sheet, not of the page.
HWND Driver::findDialog(UINT id) const
{
    HWND found = nullptr;
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    for (Window *w : reg.windows())
        if (w->isDialog && w->templateId == id && !w->parent)
            found = w->hwnd;
    if (found)
        return found;
    // A page of a property sheet: the sheet that shows it.
    for (Window *w : reg.windows())
        if (w->isDialog && w->templateId == id && w->parent && visibleLocked(reg, w))
            found = topOf(reg, w)->hwnd;
    return found;
}

// The caption must match exactly. Hidden windows count too, and the newest match wins.
HWND Driver::findWindow(const std::wstring &caption) const
{
    HWND found = nullptr;
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    for (Window *w : reg.windows())
        if (!w->parent && w->text == caption)
            found = w->hwnd;
    return found;
}

HWND Driver::control(HWND dialog, int id) const
{
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    Window *d = reg.find(dialog);
    if (!d)
        return nullptr;
    // Depth first, so controls of a property sheet's page are found from the sheet too.
    std::vector<Window *> stack{d};
    // Ids are compared as children are pushed, so the direct children are tested before any
    // grandchild. They are walked backwards: of siblings sharing an id the last is returned, where
    // GetDlgItem returns the first.
    while (!stack.empty())
    {
        Window *w = stack.back();
        stack.pop_back();
        for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
            if (Window *c = reg.find(*it))
            {
                if (c->id == id)
                    return c->hwnd;
                stack.push_back(c);
            }
    }
    return nullptr;
}

UINT Driver::templateOf(HWND dialog) const
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(dialog);
    return w ? w->templateId : 0;
}

// Copies the state under one hold of the lock, so the snapshot is consistent and stays valid when
// the window changes or goes. An unknown window gives a default ControlInfo.
ControlInfo Driver::read(HWND hwnd) const
{
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    ControlInfo info;
    Window *w = reg.find(hwnd);
    if (!w)
        return info;
    info.hwnd = hwnd;
    info.id = w->id;
    info.className = w->className;
    info.text = w->text;
    // Looks at the window's own style, while `visible` below takes the ancestors in; usable is the
    // test that checks both up the chain.
    info.enabled = !(w->style & WS_DISABLED);
    info.visible = visibleLocked(reg, w);
    info.checked = w->control.check;
    for (const ListRow &r : w->control.rows)
        info.rows.push_back(r.text);
    info.selection = w->control.selection;
    info.position = w->control.position;
    info.rangeLow = w->control.rangeLow;
    info.rangeHigh = w->control.rangeHigh;
    info.rect = w->rect;
    // extraOf is an unchecked cast, so the class name has to settle the type first.
    if (RichEditData *rich = info.className == RICHEDIT_CLASSW || info.className == MSFTEDIT_CLASS
                                 ? extraOf<RichEditData>(*w)
                                 : nullptr)
    {
        info.rows = rich->paragraphs; // a rich edit's rows are its paragraphs
        // The selection may run backwards: anchor 7 and caret 3 give the four characters from
        // position 3.
        info.selectedText = w->text.substr(static_cast<size_t>(rich->selectionMin()),
                                           static_cast<size_t>(rich->selectionMax() - rich->selectionMin()));
    }
    if (ListViewData *lv = info.className == WC_LISTVIEWW ? extraOf<ListViewData>(*w) : nullptr)
        for (const ListViewItem &item : lv->items)
        {
            ListRowInfo row;
            row.texts = item.texts;
            // The state image index sits in bits 12 to 15 and the overlay in bits 8 to 11: a state
            // of 0x2102 is state image 2, overlay 1, selected.
            row.stateImage = static_cast<int>((item.state & LVIS_STATEIMAGEMASK) >> 12);
            row.overlay = static_cast<int>((item.state & LVIS_OVERLAYMASK) >> 8);
            row.image = item.image;
            row.selected = (item.state & LVIS_SELECTED) != 0;
            row.focused = (item.state & LVIS_FOCUSED) != 0;
            info.listRows.push_back(row);
            // An item without texts still adds an empty row, so row numbers keep matching the
            // items.
            info.rows.push_back(item.texts.empty() ? L"" : item.texts.front());
        }
    return info;
}

// The gate the input actions pass first: the window must exist, be shown and have no disabled
// ancestor, as for a user. The reason for a refusal goes to `why` if that is not null.
bool Driver::usable(HWND control, std::string *why) const
{
    auto refuse = [&](const char *reason) {
        if (why)
            *why = reason;
        return false;
    };
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    Window *w = reg.find(control);
    if (!w)
        return refuse("the window is gone");
    if (!visibleLocked(reg, w))
        return refuse("the window is hidden");
    // A modal dialog disables its owner, not the owner's controls, so the flag has to be looked
    // for up the chain.
    for (Window *p = w; p; p = p->parent ? reg.find(p->parent) : nullptr)
        if (p->style & WS_DISABLED)
            return refuse("the window is disabled");
    if (Window *top = topOf(reg, w); top && (top->style & WS_DISABLED))
        return refuse("the window is disabled");
    return true;
}

// Has the UI thread run `action` from its own queue, then waits for the program to settle. Nothing
// happens if the thread has no queue or has ended.
void Driver::onUiThread(std::function<void()> action)
{
    const DWORD t = uiThread();
    {
        Registry &reg = Registry::get();
        std::lock_guard<std::mutex> guard(reg.lock());
        ThreadQueue *q = reg.queue(t);
        if (!q || q->gone)
            return;
        // The function travels with a WM_NULL for no window, so it runs in the thread's message
        // loop, where real input would arrive.
        q->posted.push_back({nullptr, WM_NULL, 0, 0, std::move(action)});
        // Done under the same lock as the push, so the thread cannot go to sleep between the two.
        reg.wakeLocked(*q);
    }
    // The action may still be running when this returns: a click that opens a modal dialog comes
    // back only after that dialog's loop. Actions therefore capture by value, not by reference to
    // the caller's locals.
    settle();
}

// True means the click was handed over, not that it had an effect.
bool Driver::click(HWND control, std::string *why)
{
    if (!usable(control, why))
        return false;
    onUiThread([control] { SendMessageW(control, BM_CLICK, 0, 0); });
    return true;
}

bool Driver::type(HWND edit, const std::wstring &text, std::string *why)
{
    if (!usable(edit, why))
        return false;
    onUiThread([edit, text] {
        // One WM_CHAR per character and no key messages, so the control's own typing rules apply,
        // unlike in setText, which replaces the whole text at once.
        for (wchar_t c : text)
            SendMessageW(edit, WM_CHAR, c, 0);
    });
    return true;
}

bool Driver::setText(HWND edit, const std::wstring &text, std::string *why)
{
    if (!usable(edit, why))
        return false;
    onUiThread([edit, text] { SetWindowTextW(edit, text.c_str()); });
    return true;
}

bool Driver::select(HWND list, int row, std::string *why)
{
    if (!usable(list, why))
        return false;
    ControlInfo info = read(list);
    // Combo and list boxes take any index by message, so a bad row is refused here with a reason.
    if (row < 0 || row >= static_cast<int>(info.rows.size()))
    {
        if (why)
            *why = "no such row";
        return false;
    }
    const bool combo = info.className == L"ComboBox";
    onUiThread([list, row, combo, id = info.id] {
        SendMessageW(list, combo ? CB_SETCURSEL : LB_SETCURSEL, static_cast<WPARAM>(row), 0);
        // Setting a selection by message does not notify the parent as a user's choice does, so
        // the notification is sent by hand, after the new selection is in place.
        if (HWND parent = GetParent(list))
            SendMessageW(parent, WM_COMMAND, MAKEWPARAM(id, combo ? CBN_SELCHANGE : LBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(list));
    });
    return true;
}

bool Driver::escape(HWND dialog, std::string *why)
{
    if (!usable(dialog, why))
        return false;
    // Passed straight to the dialog-key code with the dialog itself as the target, so Escape
    // becomes IDCANCEL wherever the focus is.
    onUiThread([dialog] { isDialogMessage(dialog, MSG{dialog, WM_KEYDOWN, VK_ESCAPE, 0, 0, {}}); });
    return true;
}

bool Driver::enter(HWND dialog, std::string *why)
{
    if (!usable(dialog, why))
        return false;
    onUiThread([dialog] { isDialogMessage(dialog, MSG{dialog, WM_KEYDOWN, VK_RETURN, 0, 0, {}}); });
    return true;
}

// Clicks a button by its label, whatever the label's case. `window` may be a page or a control:
// the button is looked up on the top-level window above it.
bool Driver::press(HWND window, const std::wstring &name, std::string *why)
{
    static const std::pair<const wchar_t *, int> buttons[] = {
        {L"back", 0x3023}, {L"next", 0x3024},  {L"finish", 0x3025}, {L"cancel", IDCANCEL},
        {L"ok", IDOK},     {L"apply", 0x3021}, {L"help", 9}};
    int id = 0;
    for (const auto &[label, value] : buttons)
        if (lowerName(name) == label)
            id = value;
    HWND sheet = nullptr;
    {
        Registry &reg = Registry::get();
        std::lock_guard<std::mutex> guard(reg.lock());
        Window *top = topOf(reg, reg.find(window));
        sheet = top ? top->hwnd : nullptr;
    }
    // Called after the lock is released, because GetDlgItem takes it. An unknown label leaves id 0
    // and finds no target.
    HWND target = id && sheet ? GetDlgItem(sheet, id) : nullptr;
    if (!target)
    {
        if (why)
            *why = "the window has no " + std::string(name.begin(), name.end()) + " button";
        return false;
    }
    // click tests the button itself, so a disabled "next" is refused even though it was found.
    return click(target, why);
}

bool Driver::close(HWND dialog, std::string *why)
{
    if (!usable(dialog, why))
        return false;
    // Without WS_SYSMENU there is no close box a user could press.
    if (!(GetWindowLongPtrW(dialog, GWL_STYLE) & WS_SYSMENU))
    {
        if (why)
            *why = "the window has no close box";
        return false;
    }
    // The same command a title bar's close box gives; default handling turns it into WM_CLOSE,
    // which dialogProc turns into IDCANCEL.
    onUiThread([dialog] { SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); });
    return true;
}

namespace
{

// A client point inside `row`'s first column, and the list's screen origin; false without the row
// or with the row scrolled out of view, `why` saying which.
bool rowPoint(HWND list, int row, POINT *client, POINT *screen, const char **why)
{
    *why = "no such row";
    RECT r{};
    if (!GetWindowRect(list, &r))
        return false;
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(list);
    ListViewData *lv = w ? extraOf<ListViewData>(*w) : nullptr;
    if (!lv || row < 0 || row >= static_cast<int>(lv->items.size()))
        return false;
    const ListViewLayout l = listViewLayout(*w, *lv);
    // A row scrolled out of view is not there to be clicked.
    const int perPage = std::max(1, (w->rect.bottom - w->rect.top - l.headerHeight) / l.rowHeight);
    // Rows cut off at the bottom do not count as in view: with top 5 and 10 whole rows per page,
    // rows 5 to 14 can be clicked.
    if (row < lv->top || row >= lv->top + perPage)
    {
        *why = "row not in view";
        return false;
    }
    // Without columns the full width stands in for the first one. With a column of 120, a header
    // of 24, rows of 16 and top 5, row 7 gives x 60 and y 24 + 32 + 8 = 64.
    const int first = lv->columns.empty() ? w->rect.right - w->rect.left : lv->columns.front().width;
    *client = POINT{std::max(1, first / 2), l.headerHeight + (row - lv->top) * l.rowHeight + l.rowHeight / 2};
    *screen = POINT{r.left + client->x, r.top + client->y};
    return true;
}

// Returns the centre relative to the window and stores the one on the screen: a window from (100,
// 50) to (180, 74) gives (40, 12) and (140, 62).
POINT centreOf(HWND hwnd, POINT *screen)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    *screen = POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    return POINT{(r.right - r.left) / 2, (r.bottom - r.top) / 2};
}

// `match` runs with the registry lock held, so it may use Registry::find but no function that
// takes the lock, such as GetDlgItem.
HWND newestTop(const std::function<bool(Window &)> &match)
{
    HWND found = nullptr;
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    for (Window *w : Registry::get().windows())
        if (!w->parent && (w->style & WS_VISIBLE) && match(*w))
            found = w->hwnd;
    return found;
}

} // namespace

// A mouse action on a list row: refused on a control a user cannot reach or a row that is not there.
static bool rowAction(Driver &d, HWND list, int row, std::string *why, std::vector<UINT> messages)
{
    POINT client{}, screen{};
    const char *reason = nullptr;
    if (!rowPoint(list, row, &client, &screen, &reason))
    {
        if (why)
            *why = reason;
        return false;
    }
    d.onUiThread([list, client, screen, messages] {
        // The pointer moves first, so code that asks for its position while handling the messages
        // finds it on the row.
        movePointer(screen, list);
        const LPARAM at = MAKELPARAM(client.x, client.y);
        for (UINT msg : messages)
            SendMessageW(list, msg, msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK ? MK_LBUTTON : 0, at);
    });
    return true;
}

bool Driver::clickRow(HWND list, int row, std::string *why)
{
    return usable(list, why) && rowAction(*this, list, row, why, {WM_LBUTTONDOWN, WM_LBUTTONUP});
}

bool Driver::rightClickRow(HWND list, int row, std::string *why)
{
    return usable(list, why) && rowAction(*this, list, row, why, {WM_RBUTTONDOWN, WM_RBUTTONUP});
}

bool Driver::doubleClickRow(HWND list, int row, std::string *why)
{
    // Windows sends the second press as WM_LBUTTONDBLCLK in place of a second WM_LBUTTONDOWN, and
    // both releases arrive.
    return usable(list, why) &&
           rowAction(*this, list, row, why, {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
}

// Mouse messages at points of a window's client area, the pointer moved to each; the left button is
// down from WM_LBUTTONDOWN (or WM_LBUTTONDBLCLK) to WM_LBUTTONUP.
static void pointerSteps(Driver &d, HWND window, std::vector<std::pair<UINT, POINT>> steps)
{
    d.onUiThread([window, steps] {
        RECT r{};
        // Read once, so the screen points stay relative to where the window was at the start, even
        // if a step moves it.
        GetWindowRect(window, &r);
        WPARAM buttons = 0;
        for (const auto &[msg, at] : steps)
        {
            movePointer(POINT{r.left + at.x, r.top + at.y}, window);
            if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK)
                buttons = MK_LBUTTON;
            else if (msg == WM_LBUTTONUP)
                buttons = 0;
            SendMessageW(window, msg, buttons, MAKELPARAM(at.x, at.y));
        }
    });
}

bool Driver::drag(HWND window, POINT from, POINT to, std::string *why)
{
    if (!usable(window, why))
        return false;
    // Both points are in the client area of `window`. The move carries MK_LBUTTON and the release
    // 0, which is how a control tells a drag from a plain move.
    pointerSteps(*this, window, {{WM_LBUTTONDOWN, from}, {WM_MOUSEMOVE, to}, {WM_LBUTTONUP, to}});
    return true;
}

bool Driver::doubleClickAt(HWND window, POINT at, std::string *why)
{
    if (!usable(window, why))
        return false;
    pointerSteps(*this, window,
                 {{WM_LBUTTONDOWN, at}, {WM_LBUTTONUP, at}, {WM_LBUTTONDBLCLK, at}, {WM_LBUTTONUP, at}});
    return true;
}

bool Driver::pressKey(HWND control, UINT key, std::string *why, UINT modifiers)
{
    if (!usable(control, why))
        return false;
    // The dialog keys belong to the top-level window, so a control on a page must hand them to its
    // sheet.
    HWND top = control;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = topOf(Registry::get(), Registry::get().find(control));
        top = w ? w->hwnd : control;
    }
    onUiThread([control, key, top, modifiers] {
        // Shift and Ctrl are down while the key is pressed, as the program's GetKeyState sees them.
        setKeyState(VK_SHIFT, (modifiers & kShiftKey) != 0);
        setKeyState(VK_CONTROL, (modifiers & kControlKey) != 0);
        // The dialog's keys (Escape, Enter) first, as a dialog's message loop takes them.
        if (!isDialogMessage(top, MSG{control, WM_KEYDOWN, key, 0, 0, {}}))
        {
            SendMessageW(control, WM_KEYDOWN, key, 0);
            // No message loop translates this key, so the character a space would produce is sent
            // by hand. Other keys give no WM_CHAR here; text goes through type.
            if (key == VK_SPACE && !modifiers)
                SendMessageW(control, WM_CHAR, L' ', 0);
            SendMessageW(control, WM_KEYUP, key, 0);
        }
        // Released again so that later actions do not run with the modifiers held.
        setKeyState(VK_SHIFT, false);
        setKeyState(VK_CONTROL, false);
    });
    return true;
}

// The pointer at a window's centre, and one mouse message there.
static void pointerAt(Driver &d, HWND window, UINT msg)
{
    POINT screen{};
    const POINT client = centreOf(window, &screen);
    d.onUiThread([window, client, screen, msg] {
        movePointer(screen, window);
        SendMessageW(window, msg, msg == WM_LBUTTONDOWN ? MK_LBUTTON : 0, MAKELPARAM(client.x, client.y));
    });
}

bool Driver::hover(HWND window, std::string *why)
{
    if (!window)
    {
        // No window means the pointer leaves: (-1, -1) lies outside the screen's origin and no
        // window is named under it.
        onUiThread([] { movePointer(POINT{-1, -1}, nullptr); });
        return true;
    }
    if (!usable(window, why))
        return false;
    pointerAt(*this, window, WM_MOUSEMOVE);
    return true;
}

bool Driver::mouseDown(HWND window, std::string *why)
{
    if (!usable(window, why))
        return false;
    // The button stays down until mouseUp, so a test can look at the pressed state in between.
    pointerAt(*this, window, WM_LBUTTONDOWN);
    return true;
}

bool Driver::mouseUp(HWND window, std::string *why)
{
    if (!usable(window, why))
        return false;
    pointerAt(*this, window, WM_LBUTTONUP);
    return true;
}

bool Driver::spin(HWND updown, bool up, std::string *why)
{
    if (!usable(updown, why))
        return false;
    onUiThread([updown, up] {
        RECT r{};
        GetClientRect(updown, &r);
        // The top row of pixels stands for up and the bottom row for down: y is 0 or, for a height
        // of 20, 19. The minimum of 1 keeps the two apart in a very low control.
        SendMessageW(updown, WM_LBUTTONDOWN, MK_LBUTTON,
                     MAKELPARAM(1, up ? 0 : std::max<LONG>(r.bottom - 1, 1)));
        SendMessageW(updown, WM_LBUTTONUP, 0, 0);
    });
    return true;
}

std::wstring Driver::listTip(HWND list, int row)
{
    // Shared with the action, which may outlive this call if the program settles before it is
    // done; a local captured by reference would then dangle. Without a UI thread the tip stays
    // empty.
    auto tip = std::make_shared<std::wstring>();
    onUiThread([list, row, tip] { *tip = listViewTip(list, row); });
    return *tip;
}

HWND Driver::findMenu() const
{
    const DWORD t = uiThread();
    // "#32768" is the window class Windows uses for popup menus.
    return newestTop([t](Window &w) { return w.thread == t && w.className == L"#32768"; });
}

HWND Driver::findFolderBrowser() const
{
    const DWORD t = uiThread();
    // The browser is recognised by its path field, the child with the id that chooseFolder writes
    // to. The lookup uses Registry::find because newestTop already holds the lock.
    return newestTop([t](Window &w) {
        if (w.thread != t || !w.isBox)
            return false;
        for (HWND c : w.children)
            if (Window *cw = Registry::get().find(c); cw && cw->id == 0x3744)
                return true;
        return false;
    });
}

bool Driver::chooseFolder(HWND browser, const std::wstring &path, std::string *why)
{
    if (!usable(browser, why))
        return false;
    onUiThread([browser, path] {
        // The path goes in before the OK, since the command's handler reads what the field holds
        // at that moment.
        SetDlgItemTextW(browser, 0x3744, path.c_str());
        SendMessageW(browser, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(browser, IDOK)));
    });
    return true;
}

} // namespace plat::ui
