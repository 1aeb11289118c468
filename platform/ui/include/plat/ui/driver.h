// The test driver: reads and acts on a program's windows the way a user would, from a thread of its
// own (never a clock participant). It acts only when the program's UI thread waits for messages with
// nothing to handle and every other participant thread is blocked (the clock's idle state), so what
// it reads is settled and its actions land where a user's would. Actions are refused on a disabled
// or hidden control, as a user could not make them.
#pragma once

#include "winuser_window.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plat::ui
{

// A row of a list view as a user sees it.
struct ListRowInfo
{
    std::vector<std::wstring> texts; // per column
    int stateImage = 0;              // bits 12-15 of the row's state
    int overlay = 0;                 // bits 8-11
    int image = -1;
    bool selected = false;
    bool focused = false;
};

// A box shown (message box, task dialog, popup menu, folder browser) and how it was answered.
struct BoxRecord
{
    std::string kind; // "message", "task", "menu", "folder"
    std::wstring caption;
    std::wstring text;    // a task dialog's main instruction, the browser's title
    std::wstring content; // a task dialog's content
    std::wstring icon;    // "warning", "information", "error", "shield" or empty
    std::vector<std::wstring> choices;
    int defaultAnswer = 0;
    int answer = 0;      // the button or command; 0 for a dismissed menu
    std::wstring chosen; // the folder chosen
};
std::vector<BoxRecord> shownBoxes();
void clearShownBoxes();

struct MenuItemInfo
{
    UINT id;
    std::wstring text;
    bool grayed;
    bool isDefault;
    bool separator;
};
std::vector<MenuItemInfo> menuItems(HMENU menu);

struct ControlInfo
{
    HWND hwnd = nullptr;
    int id = 0;
    std::wstring className;
    std::wstring text;
    bool enabled = false;
    bool visible = false;
    int checked = 0;
    std::vector<std::wstring> rows;
    int selection = -1;
    int position = 0;
    int rangeLow = 0;
    int rangeHigh = 0;
    RECT rect{};                       // in the dialog's client coordinates
    std::vector<ListRowInfo> listRows; // a list view's rows
    std::wstring selectedText;         // a rich edit's selected text
};

class Driver
{
  public:
    enum class State
    {
        Idle,  // the UI thread waits for messages, everything else is blocked
        Ended, // the UI thread has no window left and waits for none
        Stuck, // the UI thread is blocked outside a message wait and nothing is due
    };

    // Drives the windows of `uiThread` (a thread id); 0 takes the thread of the first window made.
    // While a driver lives, message boxes are windows it answers (useBoxWindows).
    explicit Driver(DWORD uiThread = 0);
    ~Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // Waits until the program settles. With `advanceTime` on the virtual clock, time moves on to the
    // next deadline while the UI thread is blocked outside its message waits (a worker's pause, a
    // join), as it would for a user who waits.
    State settle(bool advanceTime = true);
    // Moves virtual time deadline by deadline until `done` holds or `limit` has passed (on the real
    // clock: waits that long at most); the program settles in between. False when the limit passed
    // first.
    bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit);

    // The newest live top-level window of the UI thread made from template `id` (or a property sheet
    // whose shown page is), or with `caption`.
    HWND findDialog(UINT id) const;
    HWND findWindow(const std::wstring &caption) const;
    // The newest message box still shown, or null.
    HWND findBox() const;
    // The top-level windows of the UI thread, newest last; `visibleOnly` skips hidden ones.
    std::vector<HWND> topWindows(bool visibleOnly) const;
    HWND control(HWND dialog, int id) const;
    ControlInfo read(HWND hwnd) const;
    UINT templateOf(HWND dialog) const;

    // Actions; each settles the program afterwards. False with `why` when refused.
    bool click(HWND control, std::string *why = nullptr);
    bool type(HWND edit, const std::wstring &text, std::string *why = nullptr);
    bool setText(HWND edit, const std::wstring &text, std::string *why = nullptr);
    bool select(HWND list, int row, std::string *why = nullptr);
    bool escape(HWND dialog, std::string *why = nullptr);
    bool enter(HWND dialog, std::string *why = nullptr);
    bool close(HWND dialog, std::string *why = nullptr);
    // Clicks a button of the property sheet that `window` is or holds: "back", "next", "finish",
    // "cancel", "ok", "apply" or "help"; refused as a click is when the button is disabled or hidden.
    bool press(HWND window, const std::wstring &button, std::string *why = nullptr);
    // A list view row clicked, right-clicked or double-clicked in its first column; a key pressed
    // on a control (the window with the keyboard focus hears it as a user's key would go there).
    bool clickRow(HWND list, int row, std::string *why = nullptr);
    bool rightClickRow(HWND list, int row, std::string *why = nullptr);
    bool doubleClickRow(HWND list, int row, std::string *why = nullptr);
    // `modifiers` holds kShiftKey and kControlKey for the keys held down with it.
    static constexpr UINT kShiftKey = 1, kControlKey = 2;
    bool pressKey(HWND control, UINT key, std::string *why = nullptr, UINT modifiers = 0);
    // A drag with the left button from one point of a window's client area to another, and a
    // double click at one.
    bool drag(HWND window, POINT from, POINT to, std::string *why = nullptr);
    bool doubleClickAt(HWND window, POINT at, std::string *why = nullptr);
    // The pointer moves over a window (its centre), or off every window for null.
    bool hover(HWND window, std::string *why = nullptr);
    // The pressed and released left button at a window's centre, with the pointer over it.
    bool mouseDown(HWND window, std::string *why = nullptr);
    bool mouseUp(HWND window, std::string *why = nullptr);
    // An up-down control's arrow.
    bool spin(HWND updown, bool up, std::string *why = nullptr);
    // The tip the list's parent gives for a row (empty without LVS_EX_INFOTIP).
    std::wstring listTip(HWND list, int row);
    // A menu's commands are the buttons of the menu window findMenu gives.
    HWND findMenu() const;
    // The folder browser shown: the edit 0x3744 holds its choice.
    HWND findFolderBrowser() const;
    bool chooseFolder(HWND browser, const std::wstring &path, std::string *why = nullptr);
    // Runs `action` on the UI thread inside its message wait, then settles.
    void onUiThread(std::function<void()> action);

    DWORD uiThread() const;

  private:
    bool usable(HWND control, std::string *why) const;
    mutable DWORD thread_;
};

// Message boxes shown as modal windows (counted: on while any user wants them), else answered at once
// with their default button as the win32 layer does.
void useBoxWindows(bool on);

// Renders a top-level window with its controls to a PNG file (24-bit). False when it cannot write.
bool renderToPng(HWND window, const std::filesystem::path &file);
// The rendered pixels (0xRRGGBB), for tests; width and height out.
std::vector<uint32_t> renderPixels(HWND window, int *width, int *height);

} // namespace plat::ui
