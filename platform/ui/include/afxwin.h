// The application framework over the window layer: an application object per module, windows and
// dialogs as C++ objects with message maps, dialog data exchange, and the standard controls.
//
// A module's application object (one global CWinApp or CWinAppEx) is registered by its constructor.
// A library's InitInstance runs when LoadLibraryW first loads it, its ExitInstance before the last
// FreeLibrary unloads it; a program's run from AfxWinMain. Dialogs take their templates from the
// module that holds their class (the module of the object's most derived class), unless
// AfxSetResourceHandle names another.
#pragma once

#include "afx_types.h"
#include "atlstr.h"
#include "commctrl.h"
#include "winuser_window.h"

#include <vector>

// Turns window messages into calls on C++ objects. A class with a message map has a static table
// of entries, each holding a small function that casts the target back to its class and calls the
// handler, and the table links to that of the base class, so a search can go from the most derived
// class to the root. CWnd pairs an object with a window handle and passes many calls to the Win32
// function of the same name; the control classes do the same with messages. CDialog adds a
// template and a modal run, and a CDataExchange carries the direction and failure of one exchange
// between controls and members.
class CDC;
class CFont;
class CWnd;
class CCmdTarget;
class CDataExchange;

// Entries share this one signature whatever parameters the handler takes; the macro that builds an
// entry unpacks wParam and lParam for it.
typedef LRESULT (*AFX_MSG_INVOKE)(CCmdTarget *target, WPARAM wParam, LPARAM lParam);

// One row of a message map. Nothing stores the number of rows: END_MESSAGE_MAP closes the array
// with a row of zeros whose pfn is null, and that row marks the end.
struct AFX_MSGMAP_ENTRY
{
    UINT nMessage;
    UINT nCode; // WM_COMMAND and WM_NOTIFY: the notification code
    // The ids a row applies to, as a first and a last. The macros below put the same id in both,
    // or 0 in both for messages that carry no control id.
    UINT nID;
    UINT nLastID;
    AFX_MSG_INVOKE pfn;
};

struct AFX_MSGMAP
{
    // The base map is reached through a function, not by its address, because each map is a static
    // inside its own function and exists only once that function has run. This also keeps maps
    // independent of the order in which source files are initialised.
    const AFX_MSGMAP *(*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY *lpEntries;
};

// GetThisMessageMap is static so that a derived map can name it without an object; GetMessageMap
// is virtual so that an object yields the map of its most derived class. The macro ends in
// protected access, so members declared after it need their own access specifier.
#define DECLARE_MESSAGE_MAP()                                                                                \
  public:                                                                                                    \
    static const AFX_MSGMAP *GetThisMessageMap();                                                            \
                                                                                                             \
  protected:                                                                                                 \
    const AFX_MSGMAP *GetMessageMap() const override;

// Opens the array of rows and leaves it unfinished, so just the entry macros and END_MESSAGE_MAP
// can follow. The two typedefs are what those macros use to name the class and its base.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                               \
    const AFX_MSGMAP *theClass::GetMessageMap() const                                                        \
    {                                                                                                        \
        return GetThisMessageMap();                                                                          \
    }                                                                                                        \
    const AFX_MSGMAP *theClass::GetThisMessageMap()                                                          \
    {                                                                                                        \
        typedef theClass ThisClass;                                                                          \
        typedef baseClass TheBaseClass;                                                                      \
        static const AFX_MSGMAP_ENTRY entries[] = {

// Ends the array and links it to the base. A base without a map of its own still works, since the
// name then resolves to the nearest ancestor's function. Naming a class further up than the direct
// base would leave the handlers in between out of the chain.
#define END_MESSAGE_MAP()                                                                                    \
    {                                                                                                        \
        0, 0, 0, 0, nullptr                                                                                  \
    }                                                                                                        \
    }                                                                                                        \
    ;                                                                                                        \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};                               \
    return &map;                                                                                             \
    }

// The lambda captures nothing, so it converts to the plain pointer AFX_MSG_INVOKE. It sits inside
// a member function of the class, so it may call private and protected handlers. The static_cast
// checks nothing: the target has to be a ThisClass, as it is when the row was found through the
// object's own map. The body is one macro argument, so a comma outside parentheses would split it.
#define PEL_AFX_CALL(body)                                                                                   \
    [](CCmdTarget *t, WPARAM wParam, LPARAM lParam) -> LRESULT {                                             \
        (void)wParam;                                                                                        \
        (void)lParam;                                                                                        \
        auto *self = static_cast<ThisClass *>(t);                                                            \
        body                                                                                                 \
    }

// The handler gets both parameters unconverted, and its return value is the result of the entry.
#define ON_MESSAGE(message, memberFxn)                                                                       \
    {                                                                                                        \
        (message), 0, 0, 0, PEL_AFX_CALL(return self->memberFxn(wParam, lParam);)                            \
    }                                                                                                        \
    ,
// Code 0 is what a menu item sends and is also the value of BN_CLICKED, so for a button's id this
// makes the same row as ON_BN_CLICKED.
#define ON_COMMAND(id, memberFxn)                                                                            \
    {                                                                                                        \
        WM_COMMAND, 0, (id), (id), PEL_AFX_CALL(self->memberFxn(); return 0;)                                \
    }                                                                                                        \
    ,
// The handler takes no arguments, so it has to ask the control for its new state.
#define ON_CONTROL(code, id, memberFxn)                                                                      \
    {                                                                                                        \
        WM_COMMAND, (code), (id), (id), PEL_AFX_CALL(self->memberFxn(); return 0;)                           \
    }                                                                                                        \
    ,
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
// A single-line edit control sends EN_CHANGE also when the program changes its text, so the
// handler can run from inside a call to SetWindowText.
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
// Notification codes of the common controls count down from zero, and the cast stores them in the
// unsigned nCode: -2 becomes 0xFFFFFFFE. The result starts at 0, which the entry returns unless
// the handler writes another value.
#define ON_NOTIFY(code, id, memberFxn)                                                                       \
    {                                                                                                        \
        WM_NOTIFY, static_cast<UINT>(code), (id), (id),                                                      \
            PEL_AFX_CALL(LRESULT result = 0; self->memberFxn(reinterpret_cast<NMHDR *>(lParam), &result);    \
                         return result;)                                                                     \
    }                                                                                                        \
    ,
// OnTimer is not virtual in CWnd. The call goes through a ThisClass pointer, so a class's own
// OnTimer hides the inherited one and is chosen at compile time. The same holds for the other
// ON_WM_ macros, and a handler declared without its row is not reached through the map.
#define ON_WM_TIMER()                                                                                        \
    {                                                                                                        \
        WM_TIMER, 0, 0, 0, PEL_AFX_CALL(self->OnTimer(static_cast<UINT_PTR>(wParam)); return 0;)             \
    }                                                                                                        \
    ,
#define ON_WM_DESTROY()                                                                                      \
    {                                                                                                        \
        WM_DESTROY, 0, 0, 0, PEL_AFX_CALL(self->OnDestroy(); return 0;)                                      \
    }                                                                                                        \
    ,
// The entry returns 0 whatever the handler did, so a handler that still wants the window's usual
// response has to call the base class's OnClose itself.
#define ON_WM_CLOSE()                                                                                        \
    {                                                                                                        \
        WM_CLOSE, 0, 0, 0, PEL_AFX_CALL(self->OnClose(); return 0;)                                          \
    }                                                                                                        \
    ,
#define ON_WM_PAINT()                                                                                        \
    {                                                                                                        \
        WM_PAINT, 0, 0, 0, PEL_AFX_CALL(self->OnPaint(); return 0;)                                          \
    }                                                                                                        \
    ,
#define ON_WM_SHOWWINDOW()                                                                                   \
    {                                                                                                        \
        WM_SHOWWINDOW, 0, 0, 0,                                                                              \
            PEL_AFX_CALL(self->OnShowWindow(static_cast<BOOL>(wParam), static_cast<UINT>(lParam));           \
                         return 0;)                                                                          \
    }                                                                                                        \
    ,
// The lParam points at the structure the system is about to apply, so what the handler writes
// there changes the coming move or resize.
#define ON_WM_WINDOWPOSCHANGING()                                                                            \
    {                                                                                                        \
        WM_WINDOWPOSCHANGING, 0, 0, 0,                                                                       \
            PEL_AFX_CALL(self->OnWindowPosChanging(reinterpret_cast<WINDOWPOS *>(lParam)); return 0;)        \
    }                                                                                                        \
    ,

// The virtual destructor lets an object be deleted through a pointer to any of its bases.
class CObject
{
  public:
    virtual ~CObject() = default;
};

class CCmdTarget : public CObject
{
  public:
    static const AFX_MSGMAP *GetThisMessageMap();

  protected:
    virtual const AFX_MSGMAP *GetMessageMap() const;
    // GetMessageMap is protected, and deriving from this class would let CWnd call it just on
    // other CWnd objects. The friendship also lets it ask through a plain CCmdTarget pointer.
    friend class CWnd;
};

class CWinApp : public CCmdTarget
{
  public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    virtual int Run();

    LPCWSTR m_pszAppName = nullptr;
    HINSTANCE m_hInstance = nullptr;
    CWnd *m_pMainWnd = nullptr;
    BOOL m_started = FALSE;
};

// Adds nothing to CWinApp but its constructors, so the two can stand in for each other.
class CWinAppEx : public CWinApp
{
  public:
    using CWinApp::CWinApp;
};

// One object for one window handle. Copying is forbidden because two objects would then claim the
// same window. The one-line wrappers pass m_hWnd on as it is, even while it is still null, so
// attach or create the window before calling them.
class CWnd : public CCmdTarget
{
  public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;

    HWND m_hWnd = nullptr;
    // Null means that no window is attached. The method reads a member, so the object pointer
    // itself must not be null.
    HWND GetSafeHwnd() const
    {
        return m_hWnd;
    }
    // Lets the object be passed straight to a Win32 function that takes a handle.
    operator HWND() const
    {
        return m_hWnd;
    }

    static CWnd *FromHandlePermanent(HWND hwnd);
    BOOL Attach(HWND hwnd);
    HWND Detach();
    BOOL SubclassDlgItem(UINT id, CWnd *parent);
    BOOL SubclassWindow(HWND hwnd);

    BOOL DestroyWindow();
    BOOL ShowWindow(int cmd)
    {
        // The leading :: selects the Win32 function. Without it the name would find this member,
        // which takes no handle, and the call would not compile. The other wrappers need it for
        // the same reason.
        return ::ShowWindow(m_hWnd, cmd);
    }
    // The result is the earlier state, not success: nonzero when the window was disabled before.
    // ShowWindow likewise tells whether the window was visible before.
    BOOL EnableWindow(BOOL enable = TRUE)
    {
        return ::EnableWindow(m_hWnd, enable);
    }
    BOOL IsWindowEnabled() const
    {
        return ::IsWindowEnabled(m_hWnd);
    }
    // FALSE also when a parent is hidden, so it can differ from the window's own WS_VISIBLE bit,
    // which GetStyle shows.
    BOOL IsWindowVisible() const
    {
        return ::IsWindowVisible(m_hWnd);
    }
    void SetWindowText(LPCWSTR text)
    {
        ::SetWindowTextW(m_hWnd, text);
    }
    void GetWindowText(CString &text) const;
    CWnd *GetDlgItem(int id) const;
    void SetDlgItemText(int id, LPCWSTR text)
    {
        ::SetDlgItemTextW(m_hWnd, id, text);
    }
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::SendMessageW(m_hWnd, msg, wParam, lParam);
    }
    // Returns before the message is handled, so anything lParam points to has to outlive the call.
    // SendMessage waits for the answer, and a local variable will do there.
    BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::PostMessageW(m_hWnd, msg, wParam, lParam);
    }
    // With a null proc the ticks arrive as WM_TIMER, where an ON_WM_TIMER row can pick them up;
    // with a proc they go to that function instead. Setting an id that is already running on this
    // window replaces that timer.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc)
    {
        return ::SetTimer(m_hWnd, id, elapse, proc);
    }
    BOOL KillTimer(UINT_PTR id)
    {
        return ::KillTimer(m_hWnd, id);
    }
    // Paints at once if some part of the window is marked for repainting, and does nothing
    // otherwise.
    void UpdateWindow()
    {
        ::UpdateWindow(m_hWnd);
    }
    // Marks the whole client area; the painting itself waits for the next WM_PAINT, so several
    // calls in a row cost one repaint.
    void Invalidate(BOOL erase = TRUE)
    {
        ::InvalidateRect(m_hWnd, nullptr, erase);
    }
    // TRUE takes the controls' contents into the members, FALSE puts the members into the
    // controls.
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    CWnd *GetParent() const;
    int GetDlgCtrlID() const
    {
        return ::GetDlgCtrlID(m_hWnd);
    }

    // The procedure of every framework window: the message map, then the window's default.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void DoDataExchange(CDataExchange *pDX);
    virtual void PostNcDestroy();
    virtual void OnFinalRelease();
    LRESULT Default();
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Handlers the message-map macros name; the defaults pass the message on.
    void OnTimer(UINT_PTR id);
    void OnDestroy();
    void OnClose();
    void OnPaint();
    void OnShowWindow(BOOL show, UINT status);
    void OnWindowPosChanging(WINDOWPOS *pos);

    // Notifications a parent reflects to its child control, and the child's own handlers.
    static CWnd *FromHandle(HWND hwnd); // a temporary object for a window the framework does not know
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
    BOOL ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult);
    virtual void PreSubclassWindow();
    HBRUSH OnCtlColor(CDC *pDC, CWnd *pWnd, UINT nCtlColor);
    void OnNcCalcSize(BOOL bCalcValidRects, NCCALCSIZE_PARAMS *lpncsp);
    void OnNcPaint();
    void OnSize(UINT nType, int cx, int cy);
    void OnMouseMove(UINT nFlags, CPoint point);
    void OnLButtonDown(UINT nFlags, CPoint point);
    void OnLButtonUp(UINT nFlags, CPoint point);
    void OnMouseLeave();
    BOOL OnEraseBkgnd(CDC *pDC);
    void OnSetFocus(CWnd *pOldWnd);
    void OnKillFocus(CWnd *pNewWnd);
    void OnContextMenu(CWnd *pWnd, CPoint pos);
    void OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct);

    // Client coordinates, so left and top come back as 0 and right and bottom are the size.
    void GetClientRect(LPRECT rect) const
    {
        ::GetClientRect(m_hWnd, rect);
    }
    // Screen coordinates. A child's rectangle has to go through its parent's ScreenToClient before
    // MoveWindow can use it, since children are placed relative to the parent.
    void GetWindowRect(LPRECT rect) const
    {
        ::GetWindowRect(m_hWnd, rect);
    }
    void ScreenToClient(LPPOINT point) const
    {
        ::ScreenToClient(m_hWnd, point);
    }
    void ScreenToClient(LPRECT rect) const;
    void ClientToScreen(LPPOINT point) const
    {
        ::ClientToScreen(m_hWnd, point);
    }
    void ClientToScreen(LPRECT rect) const;
    BOOL SetWindowPos(const CWnd *insertAfter, int x, int y, int cx, int cy, UINT flags);
    void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE)
    {
        ::MoveWindow(m_hWnd, x, y, cx, cy, repaint);
    }
    // Turns edges into a position and a size: 10, 20, 110, 70 moves the window to 10, 20 with
    // width 100 and height 50. The pointer is read without a check, so it must not be null.
    void MoveWindow(LPCRECT rect, BOOL repaint = TRUE)
    {
        ::MoveWindow(m_hWnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                     repaint);
    }
    CDC *GetDC();
    CDC *GetWindowDC();
    // Gives back a device context taken with GetDC or GetWindowDC; each one taken needs its
    // release.
    int ReleaseDC(CDC *dc);
    // The default flags repaint before the call returns, unlike Invalidate. With neither a
    // rectangle nor a region the whole client area is redrawn.
    BOOL RedrawWindow(LPCRECT rect = nullptr, HRGN region = nullptr,
                      UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE)
    {
        return ::RedrawWindow(m_hWnd, rect, region, flags);
    }
    void InvalidateRect(LPCRECT rect, BOOL erase = TRUE)
    {
        ::InvalidateRect(m_hWnd, rect, erase);
    }
    // A window does not copy the font it is given, so the font has to live for as long as the
    // window draws with it.
    void SetFont(CFont *font, BOOL redraw = TRUE);
    CFont *GetFont() const;
    // The large and the small icon are set separately. The result is the icon replaced, or null if
    // there was none.
    HICON SetIcon(HICON icon, BOOL big)
    {
        return reinterpret_cast<HICON>(
            ::SendMessageW(m_hWnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }
    // The result stands for the window that had the focus before. It may be one of FromHandle's
    // temporary objects, so do not keep the pointer.
    CWnd *SetFocus()
    {
        return FromHandle(::SetFocus(m_hWnd));
    }
    BOOL SetForegroundWindow()
    {
        return ::SetForegroundWindow(m_hWnd);
    }
    // Static, as it concerns the calling thread and not this window: the system reports no focus
    // window while another thread has the focus.
    static CWnd *GetFocus()
    {
        return FromHandle(::GetFocus());
    }
    DWORD GetStyle() const
    {
        // The call returns a signed, pointer-sized value. The cast keeps the 32 style bits and
        // drops any sign extension caused by the top one, WS_POPUP.
        return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_STYLE));
    }
    DWORD GetExStyle() const
    {
        return static_cast<DWORD>(::GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE));
    }
    BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);
    void CheckDlgButton(int id, UINT check)
    {
        ::CheckDlgButton(m_hWnd, id, check);
    }
    // A three-state button can also answer BST_INDETERMINATE, which is 2, so compare with
    // BST_CHECKED rather than testing for nonzero.
    UINT IsDlgButtonChecked(int id) const
    {
        return ::IsDlgButtonChecked(m_hWnd, id);
    }
    void CheckRadioButton(int first, int last, int check);
    int GetCheckedRadioButton(int first, int last);
    int GetDlgItemText(int id, CString &text) const;
    LRESULT SendDlgItemMessage(int id, UINT msg, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::SendDlgItemMessageW(m_hWnd, id, msg, wParam, lParam);
    }
    // Counts characters without the terminating null, so a buffer for the text needs one more.
    int GetWindowTextLength() const
    {
        return ::GetWindowTextLengthW(m_hWnd);
    }

    static const AFX_MSGMAP *GetThisMessageMap();

  protected:
    const AFX_MSGMAP *GetMessageMap() const override;

  public:
    WNDPROC m_pfnSuper = nullptr;
    // The message being handled, for Default().
    MSG m_current{};
};

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// The state of one exchange. The functions below take the direction from it, which lets a single
// DoDataExchange body serve for both reading and writing. Nothing in the class clears m_bFailed
// again, so each pass needs a new object.
class CDataExchange
{
  public:
    CDataExchange(CWnd *dlg, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dlg)
    {
    }
    BOOL m_bSaveAndValidate;
    CWnd *m_pDlgWnd;
    HWND PrepareCtrl(int id);
    // A failed validation: the exchanges after it do nothing and UpdateData returns FALSE. (No
    // exception: it would cross from this library through the product's DoDataExchange.)
    void Fail()
    {
        m_bFailed = TRUE;
    }
    BOOL m_bFailed = FALSE;
};

void DDX_Control(CDataExchange *pDX, int id, CWnd &control);
// The value is a reference because the same call either fills it from the control or shows it
// there.
void DDX_Text(CDataExchange *pDX, int id, CString &value);
void DDX_Text(CDataExchange *pDX, int id, int &value);
void DDX_Text(CDataExchange *pDX, int id, UINT &value);
void DDX_Check(CDataExchange *pDX, int id, int &value);
void DDX_Radio(CDataExchange *pDX, int id, int &value);
void DDX_CBIndex(CDataExchange *pDX, int id, int &index);
void DDX_LBIndex(CDataExchange *pDX, int id, int &index);
// Takes the value by copy, so it has to follow the DDX_Text of the same member; placed before it,
// it would check the number from the previous exchange.
void DDV_MinMaxInt(CDataExchange *pDX, int value, int minimum, int maximum);

class CDialog : public CWnd
{
  public:
    CDialog() = default;
    // Just stores the id and the parent. No window exists until Create or DoModal, so the controls
    // cannot be used before OnInitDialog.
    explicit CDialog(UINT idTemplate, CWnd *parent = nullptr)
        : m_nIDTemplate(idTemplate), m_pParentWnd(parent)
    {
    }
    BOOL Create(UINT idTemplate, CWnd *parent = nullptr);
    virtual INT_PTR DoModal();
    // As the answer to WM_INITDIALOG, TRUE lets the system put the focus on the first control, and
    // FALSE keeps the focus the handler has set itself.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // Ends a modal run and supplies the value for it. A dialog made with Create is closed with
    // DestroyWindow instead.
    void EndDialog(int result);

    UINT m_nIDTemplate = 0;
    CWnd *m_pParentWnd = nullptr;
    // The module whose templates the dialog uses.
    HINSTANCE TemplateModule() const;

    static const AFX_MSGMAP *GetThisMessageMap();

  protected:
    const AFX_MSGMAP *GetMessageMap() const override;
    // AfxDlgProc is a free function, so it needs this to reach the protected GetMessageMap.
    friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

class CStatic : public CWnd
{
  public:
    // Hides the SetIcon of CWnd, which takes a size flag and sets the window's own icon with
    // WM_SETICON. This one hands the icon to the control, with the handle in wParam.
    HICON SetIcon(HICON icon)
    {
        return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, 0x0170, reinterpret_cast<WPARAM>(icon), 0));
    }
    HICON GetIcon() const
    {
        return reinterpret_cast<HICON>(::SendMessageW(m_hWnd, 0x0171, 0, 0));
    }
};

class CButton : public CWnd
{
  public:
    int GetCheck() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0));
    }
    void SetCheck(int check)
    {
        ::SendMessageW(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(check), 0);
    }
    // Several flags in one value: a button that is checked (1) and has the focus (8) gives 9. Test
    // single bits with a mask; GetCheck returns the check state alone.
    UINT GetState() const
    {
        return static_cast<UINT>(::SendMessageW(m_hWnd, BM_GETSTATE, 0, 0));
    }
    // Changes just the pressed look; the check state stays as it is and no click is reported.
    void SetState(BOOL pushed)
    {
        ::SendMessageW(m_hWnd, BM_SETSTATE, pushed, 0);
    }
    void SetButtonStyle(UINT style, BOOL redraw = TRUE)
    {
        ::SendMessageW(m_hWnd, BM_SETSTYLE, style, redraw);
    }
    BOOL SetTextMargin(RECT *margin)
    {
        return static_cast<BOOL>(
            ::SendMessageW(m_hWnd, BCM_SETTEXTMARGIN, 0, reinterpret_cast<LPARAM>(margin)));
    }
    // Owner-drawn buttons draw here: the parent's WM_DRAWITEM comes back to the button.
    virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct);
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult) override;
};

class CEdit : public CWnd
{
  public:
    // Limits what the user can type or paste. Text already present, or set by the program, may be
    // longer.
    void SetLimitText(UINT limit)
    {
        ::SendMessageW(m_hWnd, EM_SETLIMITTEXT, limit, 0);
    }
};

class CListBox : public CWnd
{
  public:
    // Returns the index of the new item, which in a sorted list need not be the last one. A
    // negative value means failure.
    int AddString(LPCWSTR text)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
    }
    int GetCount() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0));
    }
    // Returns -1 when nothing is selected, so check it before using it as an index.
    int GetCurSel() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LB_GETCURSEL, 0, 0));
    }
    // An index of -1 clears the selection, and the call then returns -1 although nothing failed.
    // The control sends no LBN_SELCHANGE for a change made this way, so an ON_LBN_SELCHANGE
    // handler does not run.
    int SetCurSel(int index)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LB_SETCURSEL, static_cast<WPARAM>(index), 0));
    }
    void ResetContent()
    {
        ::SendMessageW(m_hWnd, LB_RESETCONTENT, 0, 0);
    }
};

class CComboBox : public CWnd
{
  public:
    int AddString(LPCWSTR text)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
    }
    // Returns -1 when no item is selected, which includes text the user typed into the edit field.
    int GetCurSel() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0));
    }
    // As in the list box, no selection message follows: code that depends on the choice must be
    // called by hand.
    int SetCurSel(int index)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0));
    }
    int GetCount() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0));
    }
    // Leaves out the terminating null and returns -1 for an index out of range, so check it before
    // sizing a buffer.
    int GetLBTextLen(int index) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
    }
    void GetLBText(int index, CString &text) const;
    void ResetContent()
    {
        ::SendMessageW(m_hWnd, CB_RESETCONTENT, 0, 0);
    }
    // The search starts after the given index and wraps round: with five items and start 2 the
    // order is 3, 4, 0, 1, 2. Pass -1 to search from the top. Case is ignored, and -1 means no
    // match.
    int FindStringExact(int start, LPCWSTR text) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, CB_FINDSTRINGEXACT, static_cast<WPARAM>(start),
                                               reinterpret_cast<LPARAM>(text)));
    }
    // The value belongs to the item, not to its position. In a sorted box use the index AddString
    // returned, as a later insertion can shift it.
    int SetItemData(int index, DWORD_PTR data)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, CB_SETITEMDATA, static_cast<WPARAM>(index), data));
    }
    // A failure comes back as -1, which after the cast has all bits set and looks the same as an
    // item that stores that value.
    DWORD_PTR GetItemData(int index) const
    {
        return static_cast<DWORD_PTR>(::SendMessageW(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    }
};

class CProgressCtrl : public CWnd
{
  public:
    void SetRange32(int low, int high)
    {
        ::SendMessageW(m_hWnd, PBM_SETRANGE32, static_cast<WPARAM>(low), high);
    }
    // Returns the previous position. A position outside the range is moved to the nearer limit, so
    // call SetRange32 first.
    int SetPos(int position)
    {
        return static_cast<int>(::SendMessageW(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(position), 0));
    }
    int GetPos() const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, PBM_GETPOS, 0, 0));
    }
};

CWinApp *AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);
// A program's entry: its application's InitInstance, then Run (when InitInstance says go on), then
// ExitInstance; returns the exit code.
int AfxWinMain();

namespace plat::ui::afx
{
// The application object of a module (null when it has none).
CWinApp *appOf(HMODULE module);
// Runs InitInstance of every library's application that has not started: what load-time bound
// libraries need, since no LoadLibraryW call loads them.
void startLibraries();
} // namespace plat::ui::afx

#include "afx_controls.h"
