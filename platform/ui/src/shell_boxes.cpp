// Task dialogs, popup menus and the folder browser. While a driver runs (useBoxWindows) each is a
// modal window of plain controls the driver answers; otherwise each answers at once (the default
// button, no command, cancelled). Every one shown is recorded with its answer.
#include "controls_internal.h"
#include "gdi_internal.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"
#include "shlobj.h"
#include "winbase_fileops.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace plat::ui
{

// Shows task dialogs, popup menus and the folder browser, and keeps menus as plain data in one
// process-wide table. Each shown box is recorded first; if boxWindowsInUse() says so, a window is
// then made, filled with controls and run modally, and its answer goes back into the same record
// through the index. The box procedure and the function that opened the box share a per-thread
// entry keyed by the window handle, put in before the run and erased after it. Menu handles are
// looked up under g_menuLock, which is not held across a call that takes it again.
bool boxWindowsInUse();

namespace
{

std::mutex g_recordLock;
// Allocated once and not deleted, so the list can still be used while static objects are being
// destroyed at process exit. g_recordLock guards each access.
std::vector<BoxRecord> *g_records = new std::vector<BoxRecord>();

// Returns the record's position, which the caller keeps and later hands to answered(). Boxes
// opened from within another box get higher positions, so the list is in order of showing, not of
// answering.
size_t record(BoxRecord r)
{
    std::lock_guard<std::mutex> guard(g_recordLock);
    g_records->push_back(std::move(r));
    return g_records->size() - 1;
}

void answered(size_t index, int answer, const std::wstring &chosen = L"")
{
    std::lock_guard<std::mutex> guard(g_recordLock);
    // clearShownBoxes() may have emptied the list while the box was open; an index past the end is
    // then dropped instead of written.
    if (index < g_records->size())
    {
        (*g_records)[index].answer = answer;
        (*g_records)[index].chosen = chosen;
    }
}

HMENU controlId(int id)
{
    // For a child window CreateWindowExW takes the control id in its menu parameter, hence the
    // cast through a pointer-sized integer.
    return reinterpret_cast<HMENU>(static_cast<intptr_t>(id));
}

// A modal window of the box kind: the driver finds it with findBox.
HWND makeBoxWindow(const std::wstring &caption, int width, int height, HWND owner, DLGPROC proc,
                   bool closeBox, const wchar_t *className = L"#32770")
{
    // The window classes have to be registered before CreateWindowExW can find className.
    registerStandardClasses();
    // Created without WS_VISIBLE, so callers can add controls and move the box before the modal
    // run shows it.
    HWND box =
        CreateWindowExW(0, className, caption.c_str(), WS_POPUP | WS_CAPTION | (closeBox ? WS_SYSMENU : 0), 0,
                        0, width, height, owner, nullptr, nullptr, nullptr);
    if (!box)
        return nullptr;
    // The lock is taken only after CreateWindowExW has returned. The dialog fields, proc among
    // them, are therefore set after creation, and messages sent during creation do not reach proc.
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(box);
    w->isDialog = true;
    w->isBox = true;
    w->dlgProc = proc;
    w->modal = true;
    return box;
}

std::wstring textOf(HINSTANCE module, LPCWSTR text)
{
    if (!text)
        return L"";
    // Text parameters may carry a string resource id in place of a pointer. This test has to come
    // before the value is read as a string, because an id is not a readable address.
    if (IS_INTRESOURCE(text))
    {
        std::wstring loaded;
        res::loadString(module, static_cast<UINT>(reinterpret_cast<uintptr_t>(text)), &loaded);
        return loaded;
    }
    return text;
}

// ---- task dialogs

struct TaskState
{
    // Borrowed from the caller of TaskDialogIndirect, which stays blocked for the whole run; the
    // entry is erased before that call returns.
    const TASKDIALOGCONFIG *config;
    int escapeAnswer; // 0: Escape and the close box do nothing
};
// Being per thread, the map needs no lock: a window's procedure runs on the thread that created
// the window. Keying by window keeps nested boxes on one thread apart.
thread_local std::map<HWND, TaskState> g_tasks; // the thread that owns the boxes

// Turns a button command into the dialog's result. The id is first mapped for Escape and the close
// box, then offered to the callback, and only then ends the dialog.
INT_PTR CALLBACK taskProc(HWND box, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg != WM_COMMAND)
        return msg == WM_INITDIALOG;
    auto it = g_tasks.find(box);
    if (it == g_tasks.end())
        return TRUE;
    int id = LOWORD(wParam);
    // IDCANCEL without a Cancel button can't be a click on one, so it is treated as Escape or the
    // close box. With Yes and Close as the only buttons it becomes IDCLOSE; with Yes and No and no
    // cancellation flag, escapeAnswer is 0 and the dialog stays open.
    if (id == IDCANCEL && !GetDlgItem(box, IDCANCEL))
    {
        if (!it->second.escapeAnswer)
            return TRUE;
        id = it->second.escapeAnswer;
    }
    const TASKDIALOGCONFIG *c = it->second.config;
    // The callback gets the mapped id, so it sees the same answer the caller would receive.
    // Without a callback the dialog ends at once.
    if (c->pfCallback &&
        c->pfCallback(box, TDN_BUTTON_CLICKED, static_cast<WPARAM>(id), 0, c->lpCallbackData) == S_FALSE)
        return TRUE; // the callback keeps the dialog open
    EndDialog(box, id);
    return TRUE;
}

// The standard icons are small resource ids cast to pointers, so they are compared by value and
// must not be read as strings. No icon gives an empty name; an unknown one gives "other".
const wchar_t *iconName(LPCWSTR icon)
{
    if (icon == TD_WARNING_ICON)
        return L"warning";
    if (icon == TD_ERROR_ICON)
        return L"error";
    if (icon == TD_INFORMATION_ICON)
        return L"information";
    if (icon == TD_SHIELD_ICON)
        return L"shield";
    return icon ? L"other" : L"";
}

// ---- menus

struct MenuItem
{
    UINT id = 0;
    // Kept without MF_POPUP: a non-null sub is what marks a popup, and GetMenuState adds the bit
    // back when asked.
    UINT flags = 0;
    std::wstring text;
    HMENU sub = nullptr;
};

// The data behind one menu handle. Items are only appended, so positions that were handed out or
// stored in defaultItem stay right for the menu's life.
struct Menu
{
    std::vector<MenuItem> items;
    int defaultItem = -1; // position
};

std::mutex g_menuLock;
std::map<HMENU, std::unique_ptr<Menu>> *g_menus = new std::map<HMENU, std::unique_ptr<Menu>>();
// The next handle value, guarded by g_menuLock. Handles are counters and not addresses, and are
// not used again, so the handle of a destroyed menu is just not found.
uintptr_t g_nextMenu = 0x30000;

HMENU newMenu()
{
    std::lock_guard<std::mutex> guard(g_menuLock);
    HMENU h = reinterpret_cast<HMENU>(g_nextMenu);
    g_nextMenu += 4;
    (*g_menus)[h] = std::make_unique<Menu>();
    return h;
}

// Takes g_menuLock itself, and std::mutex is not recursive, so a caller that already holds it
// would deadlock. The pointer stays owned by the table and ends with DestroyMenu.
Menu *menuOf(HMENU h)
{
    std::lock_guard<std::mutex> guard(g_menuLock);
    auto it = g_menus->find(h);
    return it == g_menus->end() ? nullptr : it->second.get();
}

// The item at a position or with a command (searching popups too), or null.
MenuItem *itemOf(HMENU menu, UINT item, bool byPosition, Menu **owner = nullptr, int *position = nullptr)
{
    // Both lookups return a pointer into the items vector. It holds only until the next append to
    // that menu, which may move the items. The out parameters are written only when an item is
    // found.
    Menu *m = menuOf(menu);
    if (!m)
        return nullptr;
    if (byPosition)
    {
        if (item >= m->items.size())
            return nullptr;
        if (owner)
            *owner = m;
        if (position)
            *position = static_cast<int>(item);
        return &m->items[item];
    }
    for (size_t i = 0; i < m->items.size(); ++i)
    {
        // A popup entry has no command of its own and a separator can't be chosen, so neither
        // matches by id. For example, searching for 0 does not stop at a separator whose id is 0.
        if (!m->items[i].sub && m->items[i].id == item && !(m->items[i].flags & MF_SEPARATOR))
        {
            if (owner)
                *owner = m;
            if (position)
                *position = static_cast<int>(i);
            return &m->items[i];
        }
        // Searches depth first in item order, so with duplicate ids the first one met wins. The
        // owner reported is the menu that directly holds the item, not the one the search began
        // in.
        if (m->items[i].sub)
            if (MenuItem *found = itemOf(m->items[i].sub, item, false, owner, position))
                return found;
    }
    return nullptr;
}

struct MenuRun
{
    UINT chosen = 0;
};
// Carries the chosen command from menuProc to TrackPopupMenu, which makes the entry before the run
// and erases it after reading it.
thread_local std::map<HWND, MenuRun> g_menuRuns;

INT_PTR CALLBACK menuProc(HWND box, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg != WM_COMMAND)
        return msg == WM_INITDIALOG;
    const int id = LOWORD(wParam);
    // A cancel with no such item counts as no choice and gives 0. If the menu does have an item
    // whose command equals IDCANCEL, its button exists and the id is kept as a real command.
    g_menuRuns[box].chosen = id == IDCANCEL && !GetDlgItem(box, IDCANCEL) ? 0 : static_cast<UINT>(id);
    // The result is the same for a choice and a cancel; the command itself travels in g_menuRuns,
    // so 0 can mean that nothing was chosen.
    EndDialog(box, 1);
    return TRUE;
}

// ---- folder browser

constexpr int kBrowseTitle = 0x3742;
constexpr int kBrowsePath = 0x3744;

struct BrowseRun
{
    std::wstring expanded;
    bool okEnabled = true;
};
thread_local std::map<HWND, BrowseRun> g_browses;

// Answers the messages a browse callback sends to the box as well as its buttons. A TRUE return
// marks a message as handled.
INT_PTR CALLBACK browseProc(HWND box, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg)
    {
    case WM_INITDIALOG:
        return TRUE;
    case BFFM_SETSELECTIONW: {
        std::wstring path;
        // wParam tells what lParam holds: a path string when nonzero, an item id list otherwise. A
        // null lParam or a list with no file system path empties the edit field.
        if (wParam)
            path = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
        else if (lParam)
        {
            wchar_t buffer[MAX_PATH]{};
            if (SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(lParam), buffer))
                path = buffer;
        }
        SetDlgItemTextW(box, kBrowsePath, path.c_str());
        return TRUE;
    }
    case BFFM_SETEXPANDED:
        g_browses[box].expanded = wParam && lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
        return TRUE;
    case BFFM_ENABLEOK:
        EnableWindow(GetDlgItem(box, IDOK), lParam != 0);
        return TRUE;
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        // The edit field also reports its changes through WM_COMMAND, so the id is checked;
        // otherwise typing a path would close the browser.
        if (id == IDOK || id == IDCANCEL)
            EndDialog(box, id);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

} // namespace

// A modal run that keeps the window for another round (the folder browser stays on a bad choice).
INT_PTR runModalKeep(HWND dlg)
{
    HWND owner = GetWindow(dlg, GW_OWNER);
    // The owner is enabled again only if this run disabled it. An owner that an outer modal box
    // had already disabled stays that way.
    const bool ownerWasEnabled = owner && IsWindowEnabled(owner);
    if (ownerWasEnabled)
        EnableWindow(owner, FALSE);
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        // The last round's EndDialog left this flag set. Without clearing it, a second round would
        // end at once with the old answer.
        if (Window *w = Registry::get().find(dlg))
            w->ended = false;
    }
    // Stays at -1 unless dialogEnded writes a result, so a run without an answer can't be mistaken
    // for IDOK or IDCANCEL.
    INT_PTR result = -1;
    ShowWindow(dlg, SW_SHOW);
    runModalLoop(dlg, [&] { return dialogEnded(dlg, &result); });
    dialogEnded(dlg, &result);
    if (ownerWasEnabled)
        EnableWindow(owner, TRUE);
    return result;
}

std::vector<BoxRecord> shownBoxes()
{
    std::lock_guard<std::mutex> guard(g_recordLock);
    // Returns a copy made under the lock, so the caller can go through it while further boxes are
    // recorded.
    return *g_records;
}

void clearShownBoxes()
{
    std::lock_guard<std::mutex> guard(g_recordLock);
    g_records->clear();
}

void recordBox(const BoxRecord &r)
{
    record(r);
}

// The menu's items as the driver reads them.
std::vector<MenuItemInfo> menuItems(HMENU menu)
{
    std::vector<MenuItemInfo> out;
    // Looked up before the lock below is taken, because menuOf locks the same non-recursive mutex.
    // An unknown handle gives an empty list.
    Menu *m = menuOf(menu);
    if (!m)
        return out;
    std::lock_guard<std::mutex> guard(g_menuLock);
    // Lists this menu only, without going into its popups. Separators are kept so that list
    // positions match menu positions.
    for (size_t i = 0; i < m->items.size(); ++i)
        out.push_back({m->items[i].id, m->items[i].text, (m->items[i].flags & MF_GRAYED) != 0,
                       static_cast<int>(i) == m->defaultItem, (m->items[i].flags & MF_SEPARATOR) != 0});
    return out;
}

} // namespace plat::ui

using plat::ui::BoxRecord;

// Gathers the buttons, works out the default and the Escape answer, records the box, and then
// either runs a window or takes the default at once. The output pointers may each be null.
HRESULT WINAPI TaskDialogIndirect(const TASKDIALOGCONFIG *pTaskConfig, int *pnButton, int *pnRadioButton,
                                  BOOL *pfVerificationFlagChecked)
{
    if (!pTaskConfig || pTaskConfig->cbSize != sizeof(TASKDIALOGCONFIG) ||
        (pTaskConfig->cButtons && !pTaskConfig->pButtons))
        return E_INVALIDARG;
    const TASKDIALOGCONFIG &c = *pTaskConfig;
    // Custom buttons come first and common ones follow in the order of the table below. The order
    // matters twice: for the layout and for which button is the default when none is named.
    std::vector<std::pair<int, std::wstring>> buttons;
    for (UINT i = 0; i < c.cButtons; ++i)
        buttons.push_back(
            {c.pButtons[i].nButtonID, plat::ui::textOf(c.hInstance, c.pButtons[i].pszButtonText)});
    const struct
    {
        DWORD flag;
        int id;
    } common[] = {{TDCBF_OK_BUTTON, IDOK},       {TDCBF_YES_BUTTON, IDYES},
                  {TDCBF_NO_BUTTON, IDNO},       {TDCBF_CANCEL_BUTTON, IDCANCEL},
                  {TDCBF_RETRY_BUTTON, IDRETRY}, {TDCBF_CLOSE_BUTTON, IDCLOSE}};
    for (const auto &b : common)
        if (c.dwCommonButtons & b.flag)
            buttons.push_back({b.id, plat::ui::systemButtonText(b.id)});
    if (buttons.empty())
        buttons.push_back({IDOK, plat::ui::systemButtonText(IDOK)}); // a task dialog always has a way out
    // The default is the button named, else the first.
    int defaultId = buttons.front().first;
    for (const auto &b : buttons)
        if (b.first == c.nDefaultButton)
            defaultId = b.first;
    const bool hasCancel =
        std::any_of(buttons.begin(), buttons.end(), [](auto &b) { return b.first == IDCANCEL; });
    const bool hasClose =
        std::any_of(buttons.begin(), buttons.end(), [](auto &b) { return b.first == IDCLOSE; });
    // Picks what Escape and the close box answer: IDCANCEL if there is a Cancel button or the flag
    // allows cancelling, else IDCLOSE if there is a Close button, else 0. The value 0 also leaves
    // out the close box when the window is made.
    const int escapeAnswer = hasCancel || (c.dwFlags & TDF_ALLOW_DIALOG_CANCELLATION) ? IDCANCEL
                             : hasClose                                               ? IDCLOSE
                                                                                      : 0;

    BoxRecord r;
    r.kind = "task";
    r.caption = plat::ui::textOf(c.hInstance, c.pszWindowTitle);
    r.text = plat::ui::textOf(c.hInstance, c.pszMainInstruction);
    r.content = plat::ui::textOf(c.hInstance, c.pszContent);
    r.icon = (c.dwFlags & TDF_USE_HICON_MAIN) ? L"handle" : plat::ui::iconName(c.pszMainIcon);
    r.defaultAnswer = defaultId;
    for (const auto &b : buttons)
        r.choices.push_back(b.second);
    const size_t index = plat::ui::record(r);

    int answer = defaultId;
    if (plat::ui::boxWindowsInUse())
    {
        const int buttonWidth = 150, buttonHeight = 26, gap = 10;
        // Each button takes 160 with its gap, plus one more gap at the left. Three buttons need 3
        // * 160 + 10 = 490; a single one needs 170, so the minimum of 360 applies.
        const int width = std::max(360, static_cast<int>(buttons.size()) * (buttonWidth + gap) + gap);
        const int height = 160;
        HWND box = plat::ui::makeBoxWindow(r.caption, width, height, c.hwndParent, plat::ui::taskProc,
                                           escapeAnswer != 0);
        if (!box)
            return E_OUTOFMEMORY;
        // Must be in place before the callbacks below run, since they receive the window and may
        // press a button; taskProc ignores commands for a box with no entry.
        plat::ui::g_tasks[box] = {pTaskConfig, escapeAnswer};
        const wchar_t *icon = c.pszMainIcon == TD_WARNING_ICON       ? IDI_WARNING
                              : c.pszMainIcon == TD_ERROR_ICON       ? IDI_ERROR
                              : c.pszMainIcon == TD_INFORMATION_ICON ? IDI_INFORMATION
                                                                     : nullptr;
        int textLeft = gap;
        if (icon)
        {
            HWND iconStatic = CreateWindowExW(0, L"Static", L"", WS_CHILD | WS_VISIBLE | SS_ICON, gap, gap,
                                              32, 32, box, plat::ui::controlId(0xFFFD), nullptr, nullptr);
            SendMessageW(iconStatic, 0x0170, reinterpret_cast<WPARAM>(LoadIconW(nullptr, icon)), 0);
            textLeft = gap * 2 + 32;
        }
        CreateWindowExW(0, L"Static", r.text.c_str(), WS_CHILD | WS_VISIBLE, textLeft, gap,
                        width - textLeft - gap, 36, box, plat::ui::controlId(0xFFFF), nullptr, nullptr);
        CreateWindowExW(0, L"Static", r.content.c_str(), WS_CHILD | WS_VISIBLE, textLeft, gap + 40,
                        width - textLeft - gap, 50, box, plat::ui::controlId(0xFFFE), nullptr, nullptr);
        // Starts so that the row ends one gap from the right edge: a single button in a width of
        // 360 starts at 200 and ends at 350.
        int x = width - static_cast<int>(buttons.size()) * (buttonWidth + gap);
        for (const auto &b : buttons)
        {
            CreateWindowExW(0, L"Button", b.second.c_str(),
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP |
                                (b.first == defaultId ? BS_DEFPUSHBUTTON : 0),
                            x, height - gap - buttonHeight, buttonWidth, buttonHeight, box,
                            plat::ui::controlId(b.first), nullptr, nullptr);
            x += buttonWidth + gap;
        }
        // Called once all controls exist, so the callback can change them before the box is run.
        if (c.pfCallback)
        {
            c.pfCallback(box, TDN_DIALOG_CONSTRUCTED, 0, 0, c.lpCallbackData);
            c.pfCallback(box, TDN_CREATED, 0, 0, c.lpCallbackData);
        }
        INT_PTR result = plat::ui::runModal(box);
        // The window handle is passed as null because the modal run is over by now; only the
        // callback data still identifies the dialog.
        if (c.pfCallback)
            c.pfCallback(nullptr, TDN_DESTROYED, 0, 0, c.lpCallbackData);
        plat::ui::g_tasks.erase(box);
        // Button ids are positive, so a result of 0 or less means the run ended without a button,
        // and the default stands in.
        answer = result > 0 ? static_cast<int>(result) : defaultId;
    }
    plat::ui::answered(index, answer);
    if (pnButton)
        *pnButton = answer;
    if (pnRadioButton)
        *pnRadioButton = c.nDefaultRadioButton;
    if (pfVerificationFlagChecked)
        *pfVerificationFlagChecked = FALSE;
    return S_OK;
}

HRESULT WINAPI TaskDialog(HWND hwndOwner, HINSTANCE hInstance, LPCWSTR pszWindowTitle,
                          LPCWSTR pszMainInstruction, LPCWSTR pszContent, DWORD dwCommonButtons,
                          LPCWSTR pszIcon, int *pnButton)
{
    // Zeroed, so there are no flags, custom buttons, callback or named default. The default is
    // thus the first common button in table order: OK and Cancel together give IDOK.
    TASKDIALOGCONFIG c{};
    c.cbSize = sizeof(c);
    c.hwndParent = hwndOwner;
    c.hInstance = hInstance;
    c.pszWindowTitle = pszWindowTitle;
    c.pszMainInstruction = pszMainInstruction;
    c.pszContent = pszContent;
    c.dwCommonButtons = dwCommonButtons;
    c.pszMainIcon = pszIcon;
    return TaskDialogIndirect(&c, pnButton, nullptr, nullptr);
}

// ---- menus

HMENU WINAPI CreatePopupMenu(void)
{
    return plat::ui::newMenu();
}

// Bars and popups are the same kind of entry here; what makes a menu a popup is that another
// menu's item refers to it.
HMENU WINAPI CreateMenu(void)
{
    return plat::ui::newMenu();
}

// Destroys the menu and, through recursion, the popups its items refer to. A popup that was
// appended must not be used after its parent is destroyed.
BOOL WINAPI DestroyMenu(HMENU hMenu)
{
    // Popup handles are gathered under the lock but destroyed after it is released, since each
    // nested call takes the same lock again.
    std::vector<HMENU> subs;
    {
        std::lock_guard<std::mutex> guard(plat::ui::g_menuLock);
        auto it = plat::ui::g_menus->find(hMenu);
        if (it == plat::ui::g_menus->end())
        {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        for (const plat::ui::MenuItem &item : it->second->items)
            if (item.sub)
                subs.push_back(item.sub);
        plat::ui::g_menus->erase(it);
    }
    for (HMENU sub : subs)
        DestroyMenu(sub);
    return TRUE;
}

// Builds a menu tree from a flat resource list in which each item gives its depth. Only numeric
// resource names are looked up.
HMENU WINAPI LoadMenuW(HINSTANCE hInstance, LPCWSTR lpMenuName)
{
    if (!IS_INTRESOURCE(lpMenuName))
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const plat::ui::res::MenuDef *def =
        plat::ui::res::findMenu(hInstance, static_cast<UINT>(reinterpret_cast<uintptr_t>(lpMenuName)));
    if (!def)
    {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    HMENU bar = CreateMenu();
    // The last entry is the menu being filled and the first is always the bar. For depths 0 (a
    // popup), 1, 1, 0 the stack grows to two after the first item, takes both children, and is cut
    // back to the bar for the fourth.
    std::vector<HMENU> stack{bar};
    for (uint32_t i = 0; i < def->count; ++i)
    {
        const plat::ui::res::MenuItemDef &d = def->items[i];
        // A depth beyond the open popups is held to the innermost one, so the resize below never
        // adds null handles and the stack never becomes empty.
        const size_t depth = std::min<size_t>(d.depth, stack.size() - 1);
        stack.resize(depth + 1);
        plat::ui::MenuItem item;
        item.id = d.id;
        item.flags = d.flags & ~static_cast<uint32_t>(MF_POPUP);
        item.text = d.text ? d.text : L"";
        // The popup has to be created before the item is stored, because the item is copied into
        // the vector, and outside the lock, which CreatePopupMenu takes.
        if (d.flags & plat::ui::res::kMenuPopup)
            item.sub = CreatePopupMenu();
        if (plat::ui::Menu *m = plat::ui::menuOf(stack.back()))
        {
            std::lock_guard<std::mutex> guard(plat::ui::g_menuLock);
            m->items.push_back(item);
        }
        if (item.sub)
            stack.push_back(item.sub);
    }
    return bar;
}

HMENU WINAPI GetSubMenu(HMENU hMenu, int nPos)
{
    // A negative position is refused before the cast, which would turn it into a huge unsigned
    // one.
    plat::ui::MenuItem *item = nPos < 0 ? nullptr : plat::ui::itemOf(hMenu, static_cast<UINT>(nPos), true);
    return item ? item->sub : nullptr;
}

int WINAPI GetMenuItemCount(HMENU hMenu)
{
    plat::ui::Menu *m = plat::ui::menuOf(hMenu);
    if (!m)
    {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return static_cast<int>(m->items.size());
}

UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos)
{
    plat::ui::MenuItem *item = nPos < 0 ? nullptr : plat::ui::itemOf(hMenu, static_cast<UINT>(nPos), true);
    // Both a missing item and a popup give -1, as a popup has no command id.
    return !item ? static_cast<UINT>(-1) : item->sub ? static_cast<UINT>(-1) : item->id;
}

int WINAPI GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags)
{
    plat::ui::MenuItem *item = plat::ui::itemOf(hMenu, uIDItem, (flags & MF_BYPOSITION) != 0);
    if (!item)
        return 0;
    // Without a usable buffer the call answers with the full length, leaving out the terminating
    // null, so callers can size a buffer first.
    if (!lpString || cchMax <= 0)
        return static_cast<int>(item->text.size());
    // One place is kept for the terminating null: "Paste" with cchMax 4 copies "Pas" and returns
    // 3.
    const size_t n = std::min(item->text.size(), static_cast<size_t>(cchMax) - 1);
    std::wmemcpy(lpString, item->text.data(), n);
    lpString[n] = 0;
    return static_cast<int>(n);
}

UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags)
{
    plat::ui::Menu *owner = nullptr;
    int position = -1;
    plat::ui::MenuItem *item = plat::ui::itemOf(hMenu, uId, (uFlags & MF_BYPOSITION) != 0, &owner, &position);
    if (!item)
        return static_cast<UINT>(-1);
    // The default mark is kept on the menu, not on the item, so it is worked out here by comparing
    // positions in the menu that directly holds the item.
    return item->flags | (owner && owner->defaultItem == position ? MF_DEFAULT : 0) |
           (item->sub ? MF_POPUP : 0);
}

BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem)
{
    plat::ui::Menu *m = plat::ui::menuOf(hMenu);
    if (!m)
    {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    plat::ui::MenuItem item;
    item.flags = uFlags & ~static_cast<UINT>(MF_POPUP);
    // The same parameter is a popup's handle or a command id, depending on this flag. Appending a
    // popup hands it over to the parent's DestroyMenu.
    if (uFlags & MF_POPUP)
        item.sub = reinterpret_cast<HMENU>(uIDNewItem);
    else
        item.id = static_cast<UINT>(uIDNewItem);
    item.text = lpNewItem && !(uFlags & MF_SEPARATOR) ? lpNewItem : L"";
    std::lock_guard<std::mutex> guard(plat::ui::g_menuLock);
    m->items.push_back(item);
    return TRUE;
}

BOOL WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable)
{
    plat::ui::MenuItem *item = plat::ui::itemOf(hMenu, uIDEnableItem, (uEnable & MF_BYPOSITION) != 0);
    if (!item)
        return -1;
    const UINT before = item->flags & (MF_GRAYED | MF_DISABLED);
    // Both bits are replaced together, so passing neither enables the item. The former bits are
    // returned, and -1 means there is no such item.
    item->flags = (item->flags & ~(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    return static_cast<BOOL>(before);
}

DWORD WINAPI CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck)
{
    plat::ui::MenuItem *item = plat::ui::itemOf(hMenu, uIDCheckItem, (uCheck & MF_BYPOSITION) != 0);
    if (!item)
        return static_cast<DWORD>(-1);
    const DWORD before = item->flags & MF_CHECKED;
    // Only the check bit changes; other bits in uCheck, such as the one that selects lookup by
    // position, do not reach the item.
    item->flags = (item->flags & ~MF_CHECKED) | (uCheck & MF_CHECKED);
    return before;
}

BOOL WINAPI SetMenuDefaultItem(HMENU hMenu, UINT uItem, UINT fByPos)
{
    plat::ui::Menu *m = plat::ui::menuOf(hMenu);
    if (!m)
    {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    if (uItem == static_cast<UINT>(-1))
    {
        m->defaultItem = -1;
        return TRUE;
    }
    plat::ui::Menu *owner = nullptr;
    int position = -1;
    // A search by command also goes into popups, but defaultItem is a position in this very menu.
    // An item found in a popup is therefore refused.
    if (!plat::ui::itemOf(hMenu, uItem, fByPos != 0, &owner, &position) || owner != m)
        return FALSE;
    m->defaultItem = position;
    return TRUE;
}

UINT WINAPI GetMenuDefaultItem(HMENU hMenu, UINT fByPos, UINT)
{
    plat::ui::Menu *m = plat::ui::menuOf(hMenu);
    if (!m || m->defaultItem < 0)
        return static_cast<UINT>(-1);
    return fByPos ? static_cast<UINT>(m->defaultItem) : m->items[static_cast<size_t>(m->defaultItem)].id;
}

// Records the menu's items, runs them as a column of buttons if box windows are in use, and then
// returns the command or posts it, depending on the flags.
BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int, HWND hWnd, const RECT *)
{
    if (!plat::ui::menuOf(hMenu) || (hWnd && !IsWindow(hWnd)))
    {
        SetLastError(hWnd && !IsWindow(hWnd) ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    BoxRecord r;
    r.kind = "menu";
    std::vector<plat::ui::MenuItemInfo> items = plat::ui::menuItems(hMenu);
    for (const auto &i : items)
    {
        r.choices.push_back(i.separator ? L"-" : i.text);
        if (i.isDefault)
            r.defaultAnswer = static_cast<int>(i.id);
    }
    const size_t index = plat::ui::record(r);
    UINT chosen = 0;
    if (plat::ui::boxWindowsInUse())
    {
        const int itemHeight = 22, width = 220;
        // Separators take no row: three commands and one separator give a height of 3 * 22 + 4 =
        // 70. The minimum of one row keeps an empty menu from having no area.
        int count = 0;
        for (const auto &i : items)
            count += i.separator ? 0 : 1;
        HWND box = plat::ui::makeBoxWindow(L"", width, std::max(count, 1) * itemHeight + 4, hWnd,
                                           plat::ui::menuProc, false, L"#32768");
        if (!box)
            return FALSE;
        // Replaces the caption style that makeBoxWindow gives each box with a plain border.
        SetWindowLongPtrW(box, GWL_STYLE, WS_POPUP | WS_BORDER);
        SetWindowPos(box, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        int row = 0;
        for (const auto &i : items)
        {
            if (i.separator)
                continue;
            // Items are buttons the driver clicks; the default item is the default button.
            HWND button = CreateWindowExW(0, L"Button", i.text.c_str(),
                                          WS_CHILD | WS_VISIBLE | (i.isDefault ? BS_DEFPUSHBUTTON : 0) |
                                              (i.grayed ? WS_DISABLED : 0),
                                          2, 2 + row * itemHeight, width - 4, itemHeight, box,
                                          plat::ui::controlId(static_cast<int>(i.id)), nullptr, nullptr);
            (void)button;
            ++row;
        }
        // The entry is reset before the run, so a run that ends without a command reads 0.
        plat::ui::g_menuRuns[box] = {};
        plat::ui::runModal(box);
        chosen = plat::ui::g_menuRuns[box].chosen;
        plat::ui::g_menuRuns.erase(box);
    }
    plat::ui::answered(index, static_cast<int>(chosen));
    // With this flag the return value is the command itself, or 0 for none, and no message is
    // posted.
    if (uFlags & TPM_RETURNCMD)
        return static_cast<BOOL>(chosen);
    // Posted and not sent, so the window handles the command only after this call has returned to
    // its caller.
    if (chosen && hWnd && !(uFlags & TPM_NONOTIFY))
        PostMessageW(hWnd, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return chosen != 0;
}

BOOL WINAPI TrackPopupMenuEx(HMENU hMenu, UINT uFlags, int x, int y, HWND hwnd, const void *)
{
    return TrackPopupMenu(hMenu, uFlags, x, y, 0, hwnd, nullptr);
}

// ---- folder browser

PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderW(LPBROWSEINFOW lpbi)
{
    if (!lpbi)
        return nullptr;
    BoxRecord r;
    r.kind = "folder";
    r.text = lpbi->lpszTitle ? lpbi->lpszTitle : L"";
    r.caption = L"Browse For Folder";
    const size_t index = plat::ui::record(r);
    // With no driver to type a path, the browser counts as cancelled and no window is made.
    if (!plat::ui::boxWindowsInUse())
    {
        plat::ui::answered(index, IDCANCEL);
        return nullptr;
    }
    const int width = 360, height = 150, gap = 10;
    HWND box = plat::ui::makeBoxWindow(r.caption, width, height, lpbi->hwndOwner, plat::ui::browseProc, true);
    if (!box)
        return nullptr;
    CreateWindowExW(0, L"Static", r.text.c_str(), WS_CHILD | WS_VISIBLE, gap, gap, width - 2 * gap, 30, box,
                    plat::ui::controlId(plat::ui::kBrowseTitle), nullptr, nullptr);
    CreateWindowExW(0, L"Edit", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, gap, 50,
                    width - 2 * gap, 22, box, plat::ui::controlId(plat::ui::kBrowsePath), nullptr, nullptr);
    CreateWindowExW(0, L"Button", plat::ui::systemButtonText(IDOK), WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON,
                    width - 2 * (75 + gap), height - 33, 75, 23, box, plat::ui::controlId(IDOK), nullptr,
                    nullptr);
    CreateWindowExW(0, L"Button", plat::ui::systemButtonText(IDCANCEL), WS_CHILD | WS_VISIBLE,
                    width - 75 - gap, height - 33, 75, 23, box, plat::ui::controlId(IDCANCEL), nullptr,
                    nullptr);
    plat::ui::g_browses[box] = {};
    // The path field and buttons already exist here, so a callback that answers with
    // BFFM_SETSELECTIONW or BFFM_ENABLEOK finds its control.
    if (lpbi->lpfn)
        lpbi->lpfn(box, BFFM_INITIALIZED, 0, lpbi->lParam);
    // Shown only now: the callback has chosen what it shows first.
    PIDLIST_ABSOLUTE chosen = nullptr;
    std::wstring path;
    for (;;)
    {
        // A window already gone, for instance destroyed from the callback, counts as a cancel.
        // Otherwise each round reuses the same window, with the typed path still in it.
        INT_PTR answer = IsWindow(box) ? plat::ui::runModalKeep(box) : IDCANCEL;
        if (answer != IDOK)
            break;
        wchar_t buffer[MAX_PATH]{};
        GetDlgItemTextW(box, plat::ui::kBrowsePath, buffer, MAX_PATH);
        path = buffer;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        const bool isFolder =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        if ((lpbi->ulFlags & BIF_RETURNONLYFSDIRS) && !isFolder)
            continue; // not a folder of the file system: the browser stays
        // A path that can't be turned into an item id list gives null, and the loop then runs the
        // browser again. The caller owns the list that is returned.
        chosen = ILCreateFromPathW(path.c_str());
        if (chosen)
            break;
    }
    if (IsWindow(box))
        DestroyWindow(box);
    plat::ui::g_browses.erase(box);
    if (chosen && lpbi->pszDisplayName)
    {
        std::wstring name = path;
        // Drops trailing slashes but keeps a drive root whole. "C:\Work\" becomes "C:\Work" and
        // then "Work" below, while "C:\" has three characters and passes both steps unchanged.
        while (name.size() > 3 && (name.back() == L'\\' || name.back() == L'/'))
            name.pop_back();
        const size_t slash = name.find_last_of(L"\\/");
        if (slash != std::wstring::npos && name.size() > 3)
            name = name.substr(slash + 1);
        // The caller's buffer holds MAX_PATH characters, the last of them kept for the terminating
        // null.
        const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
        std::wmemcpy(lpbi->pszDisplayName, name.data(), n);
        lpbi->pszDisplayName[n] = 0;
    }
    plat::ui::answered(index, chosen ? IDOK : IDCANCEL, chosen ? path : L"");
    return chosen;
}
