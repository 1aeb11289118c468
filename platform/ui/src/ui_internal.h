// The window table and the thread queues. One lock guards all of it: the clock's dispatcher lock,
// because every message wait is a clock wait, and a waker must mark its waiter runnable under that
// lock for idle detection to hold. Window procedures always run with the lock released; while it is
// held nothing may call into the clock (now(), sleep()) or back into this layer.
#pragma once

#include "winuser_window.h"

#include "plat/clock.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plat::ui
{

// What a standard control holds, read by the test driver and the renderer.
struct ListRow
{
    std::wstring text;
    LPARAM data = 0;
};

struct ControlState
{
    int check = BST_UNCHECKED;
    int rangeLow = 0;
    int rangeHigh = 100;
    int position = 0;
    int limitText = 0;
    bool caretAtEnd = false; // an edit's caret: at the end after typing, at the start after WM_SETTEXT
    std::vector<ListRow> rows;
    int selection = -1;
    LONG_PTR icon = 0; // a static's icon (STM_SETICON)
};

struct Window
{
    HWND hwnd = nullptr;
    DWORD thread = 0;
    std::wstring className;
    std::wstring text;
    WNDPROC proc = nullptr;
    HWND parent = nullptr;
    HWND owner = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    RECT rect{}; // in the parent's client coordinates (screen for top-level windows)
    HINSTANCE instance = nullptr;
    LONG_PTR userData = 0;
    std::vector<HWND> children;
    bool needsPaint = false;
    HWND focus = nullptr;

    // Dialogs.
    bool isDialog = false;
    DLGPROC dlgProc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR dlgUser = 0;
    bool modal = false;
    bool ended = false;
    INT_PTR endResult = 0;
    UINT templateId = 0;
    bool isBox = false; // a message box
    LANGID language = 0;
    POINT baseUnits{6, 13};

    ControlState control;

    // Painting. The surface holds what the window's own painting drew (GetDC, BeginPaint); the
    // renderer shows it in place of the standard look once `painted`.
    std::shared_ptr<struct Surface> surface;
    bool painted = false;
    bool ncNeedsPaint = false;
    RECT client{}; // the client area in window coordinates, once WM_NCCALCSIZE moved it
    bool clientSet = false;
    struct Colors
    {
        bool set = false; // the parent answered WM_CTLCOLOR* for this control
        bool transparent = false;
        bool hollow = false;
        uint32_t text = 0;
        uint32_t back = 0;
        uint32_t brush = 0;
    } colors;
    RECT textMargin{};
    HFONT font = nullptr;
    HICON icons[2]{};
    bool trackLeave = false;     // TME_LEAVE asked for
    std::shared_ptr<void> extra; // the state of a common control (list view, up-down, rich edit, ...)
};

// The offset of a window's client area inside its window rectangle.
inline POINT clientOffset(const Window &w)
{
    return w.clientSet ? POINT{w.client.left, w.client.top} : POINT{0, 0};
}

struct SentMessage
{
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
    bool failed = false;
    Clock::Waiter *sender = nullptr;
};

struct PostedMessage
{
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    // An action of the test driver, run inside the thread's message wait instead of being returned.
    std::function<void()> call;
};

struct Timer
{
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    Ticks interval = 0;
    Ticks due = 0;
    TIMERPROC proc = nullptr;
};

struct ThreadQueue
{
    DWORD thread = 0;
    std::deque<PostedMessage> posted;
    std::deque<SentMessage *> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    Clock::Waiter *waiter = nullptr; // the thread's current message wait, if any
    bool idleWait = false;           // blocked in GetMessage with nothing to hand out
    int modalDepth = 0;
    std::vector<SentMessage *> handling; // sends being handled, innermost last (ReplyMessage)
    bool gone = false;
};

class Registry
{
  public:
    static Registry &get();
    std::mutex &lock()
    {
        return Clock::get().lock();
    }

    // All below with the lock held.
    Window *find(HWND hwnd);
    Window *add(std::unique_ptr<Window> window);
    void remove(HWND hwnd);
    ThreadQueue *queue(DWORD thread); // null when the thread has none
    ThreadQueue &ownQueue();          // the calling thread's, made on first use
    void wakeLocked(ThreadQueue &queue);
    std::vector<Window *> windows();
    std::map<std::wstring, WNDCLASSW> classes; // by lower-case name
    std::condition_variable firstWindow;       // a window was made

  private:
    std::map<HWND, std::unique_ptr<Window>> windows_;
    std::map<DWORD, std::shared_ptr<ThreadQueue>> queues_;
    uintptr_t nextHandle_ = 0x10010;
    friend struct QueueOwner;
};

std::wstring lowerName(std::wstring name);
// Calls the window's procedure on the calling thread (the owner).
LRESULT callProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Runs message waits of the calling thread until `done` holds (checked after each message), or until
// WM_QUIT, which it reposts. The modal loops of dialogs and property sheets.
// Keys for `dialog` go through its dialog keys (Escape, Enter) first.
void runModalLoop(HWND dialog, const std::function<bool()> &done);
bool isDialogMessage(HWND dialog, const MSG &msg);
// `asPage`: a property sheet's page, a child at the parent's origin whatever the template's style.
HWND createFromTemplate(HINSTANCE instance, UINT id, HWND parent, DLGPROC proc, LPARAM param, bool modal,
                        bool asPage = false);
// The font a template names (its point size at 96 dpi and its face) and the base units the system
// measures with it; the font lives as long as the process, as the system's dialog fonts do.
struct DialogFont
{
    HFONT font;
    POINT base;
};
DialogFont dialogFontOf(uint16_t pointSize, const wchar_t *face);
// The text of a button the system makes itself (a box's, a sheet's), in the process's UI language.
LPCWSTR systemButtonText(int id);
// Runs a dialog made by createFromTemplate(modal) to its end: owner disabled, shown, destroyed after.
INT_PTR runModal(HWND dialog);
bool dialogEnded(HWND dialog, INT_PTR *result);
// Registers the standard control classes once.
void registerStandardClasses();
LRESULT CALLBACK dialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK sysLinkProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Sends WM_NCPAINT first when a top-level window's frame waits to be drawn.
void paintFrameFirst(HWND hwnd);
// The driver's pointer is at `screen`, over `over`.
void movePointer(POINT screen, HWND over);
// A key goes down or up in the calling thread's input state (GetKeyState reads it).
void setKeyState(UINT key, bool down);
// Sends WM_NCCALCSIZE and keeps the client area it gives.
void recalcClient(HWND hwnd);
// Makes the calling thread a clock participant when a script drives this program.
void joinScriptAsUiThread();

} // namespace plat::ui
