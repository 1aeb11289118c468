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
    RECT rect{}; // in the dialog's client coordinates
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

    // The newest live top-level window of the UI thread made from template `id`, or with `caption`.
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
