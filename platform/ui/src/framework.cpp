// The application framework: application objects per module, the window map, message maps,
// dialogs and dialog data exchange.
#include "afxwin.h"
#include "afx_internal.h"

#include "plat/ui/resources.h"
#include "plat/win32/module_events.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace
{

// Pairs a registered application object with the module that contains it. The CWinApp constructor
// adds the entry and its destructor removes it, so the pointer here does not own anything.
struct App
{
    CWinApp *app;
    HMODULE module = nullptr; // found once the module has finished loading
};

// The state shared by the whole process. The one lock guards the three members below, and it is
// recursive so that a thread holding it can enter another function that takes it.
struct Framework
{
    std::recursive_mutex lock;
    std::vector<App> apps;
    // Holds attached windows only: Attach adds an entry and Detach removes it. The temporary
    // wrappers made by FromHandle do not go in here.
    std::map<HWND, CWnd *> windows;
    // While this is not null it wins over the calling module in the resource lookups.
    HINSTANCE resourceOverride = nullptr;
};

// Created at first use, so a static application object finds it ready whatever the order of
// initialisation, and never deleted, so destructors that run at exit can still lock it.
Framework &framework()
{
    static Framework *f = new Framework(); // application objects of libraries go at exit
    return *f;
}

// Finds the module from the address of the application object itself. A null answer is not
// remembered, so the next call tries again. Callers hold the framework lock, because this writes
// to the entry.
HMODULE moduleOfApp(App &a)
{
    if (!a.module)
        a.module = plat::ui::res::moduleOf(a.app);
    return a.module;
}

// Runs when a module has been attached. The flag is set before InitInstance, so a nested
// notification or startLibraries does not start the same application twice.
void attached(HMODULE module)
{
    CWinApp *app = plat::ui::afx::appOf(module);
    if (app && !app->m_started)
    {
        app->m_started = TRUE;
        app->InitInstance();
    }
}

// The counterpart of attached: only an application that was started gets ExitInstance, and
// clearing the flag first keeps a second notification from running it again.
void detaching(HMODULE module)
{
    CWinApp *app = plat::ui::afx::appOf(module);
    if (app && app->m_started)
    {
        app->m_started = FALSE;
        app->ExitInstance();
    }
}

// The value is of no interest; its initialiser registers the two callbacks while this file's
// statics are set up.
const bool g_hooked = [] {
    plat::win32::setModuleEvents(attached, detaching);
    return true;
}();

// Searches from the given map towards the base classes and returns the first match, so an entry of
// a derived class hides one of its base. A table ends at the first entry with a null pfn.
const AFX_MSGMAP_ENTRY *findEntry(const AFX_MSGMAP *map, UINT msg, UINT code, UINT id)
{
    for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
    {
        for (const AFX_MSGMAP_ENTRY *e = map->lpEntries; e && e->pfn; ++e)
        {
            if (e->nMessage != msg)
                continue;
            // For these four the message number is not enough: the notification code must match
            // too, and for the two that are not reflected the id must lie in the entry's range. An
            // entry with nID 100 and nLastID 105 takes id 103 but not 106.
            if (msg == WM_COMMAND || msg == WM_NOTIFY || msg == WM_REFLECT_BASE + WM_COMMAND ||
                msg == WM_REFLECT_BASE + WM_NOTIFY)
            {
                // A reflected message has already reached the control it concerns, so the id is
                // not compared.
                if (msg >= WM_REFLECT_BASE)
                {
                    if (e->nCode == code)
                        return e;
                    continue;
                }
                if (e->nCode == code && id >= e->nID && id <= e->nLastID)
                    return e;
                continue;
            }
            return e;
        }
        if (!map->pfnGetBaseMap)
            break;
    }
    return nullptr;
}

// The address must be taken by the public function itself and passed in. Taken in here, it would
// point back into the framework instead of into its caller.
HMODULE callerModule(void *returnAddress)
{
    return plat::ui::res::moduleOf(returnAddress);
}

} // namespace

namespace plat::ui::afx
{

// Null stands for the program itself. The result is null when the module has registered no
// application object. The lock also covers moduleOfApp, which may fill in an entry during the
// search.
CWinApp *appOf(HMODULE module)
{
    Framework &f = framework();
    std::lock_guard<std::recursive_mutex> guard(f.lock);
    HMODULE wanted = module ? module : plat::ui::res::moduleOf(nullptr); // null: the program
    for (App &a : f.apps)
        if (moduleOfApp(a) == wanted)
            return a.app;
    return nullptr;
}

// Starts the library applications that are not running yet. The program's own is left out, since
// AfxWinMain starts it afterwards.
void startLibraries()
{
    // Collected under the lock but started after it is released: an InitInstance may load a module
    // or build an application object, which would change the list during the loop.
    std::vector<CWinApp *> pending;
    {
        Framework &f = framework();
        std::lock_guard<std::recursive_mutex> guard(f.lock);
        HMODULE program = plat::ui::res::moduleOf(nullptr);
        for (App &a : f.apps)
            if (!a.app->m_started && moduleOfApp(a) != program)
                pending.push_back(a.app);
    }
    for (CWinApp *app : pending)
    {
        app->m_started = TRUE;
        app->InitInstance();
    }
}

} // namespace plat::ui::afx

// ---- application objects

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_pszAppName(lpszAppName)
{
    (void)g_hooked;
    // Registered without a module, because a static application object is built while its module
    // may still be loading. moduleOfApp fills the module in at a later lookup.
    Framework &f = framework();
    std::lock_guard<std::recursive_mutex> guard(f.lock);
    f.apps.push_back({this, nullptr});
}

// Once the entry is gone, appOf can no longer hand out a pointer to this object.
CWinApp::~CWinApp()
{
    Framework &f = framework();
    std::lock_guard<std::recursive_mutex> guard(f.lock);
    f.apps.erase(std::remove_if(f.apps.begin(), f.apps.end(), [&](const App &a) { return a.app == this; }),
                 f.apps.end());
}

// TRUE lets AfxWinMain go on to Run; an override that returns FALSE skips the message loop.
BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::ExitInstance()
{
    return 0;
}

int CWinApp::Run()
{
    // A program without a main window has nothing to wait for: its run ends at once.
    if (!m_pMainWnd)
        return 0;
    MSG msg;
    // GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the loop. Testing for
    // non-zero would keep looping on the error.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // WM_QUIT carries the exit code given to PostQuitMessage in wParam.
    return static_cast<int>(msg.wParam);
}

// Gives the application of the module that calls it, or the program's when that module has none.
// It must not be inlined, or the return address would belong to some outer caller.
__attribute__((noinline)) CWinApp *AfxGetApp()
{
    CWinApp *app = plat::ui::afx::appOf(callerModule(__builtin_return_address(0)));
    return app ? app : plat::ui::afx::appOf(nullptr);
}

// Reports the calling module and, unlike AfxGetResourceHandle, ignores the resource override.
__attribute__((noinline)) HINSTANCE AfxGetInstanceHandle()
{
    return callerModule(__builtin_return_address(0));
}

// The override comes first, then the calling module. The inner block releases the lock before the
// module is looked up.
__attribute__((noinline)) HINSTANCE AfxGetResourceHandle()
{
    {
        Framework &f = framework();
        std::lock_guard<std::recursive_mutex> guard(f.lock);
        if (f.resourceOverride)
            return f.resourceOverride;
    }
    return callerModule(__builtin_return_address(0));
}

// Makes the same choice as AfxGetResourceHandle for functions that pass their own return address,
// such as LoadBitmap and LoadMenu.
HINSTANCE plat::ui::afx::resourceModule(const void *caller)
{
    {
        Framework &f = framework();
        std::lock_guard<std::recursive_mutex> guard(f.lock);
        if (f.resourceOverride)
            return f.resourceOverride;
    }
    return plat::ui::res::moduleOf(caller);
}

// Takes effect for all threads and modules at once. Null goes back to choosing by caller.
void AfxSetResourceHandle(HINSTANCE module)
{
    Framework &f = framework();
    std::lock_guard<std::recursive_mutex> guard(f.lock);
    f.resourceOverride = module;
}

// Libraries start before the program, so its InitInstance can rely on them. ExitInstance runs even
// when InitInstance returned FALSE.
int AfxWinMain()
{
    plat::ui::afx::startLibraries();
    CWinApp *app = plat::ui::afx::appOf(nullptr);
    if (!app)
        return -1;
    app->m_started = TRUE;
    int code = 0;
    if (app->InitInstance())
        code = app->Run();
    int exitCode = app->ExitInstance();
    app->m_started = FALSE;
    // The loop's code counts if there is a main window or the code is not 0; otherwise
    // ExitInstance decides. Without a main window, Run gives 0, so an ExitInstance result of 3
    // makes the program return 3. With a main window still set and a code of 0, the same 3 is
    // dropped.
    return app->m_pMainWnd || code ? code : exitCode;
}

// Chooses the module here, while the return address still names the caller, and leaves the loading
// to the overload that takes a module.
__attribute__((noinline)) BOOL CStringW::LoadString(UINT id)
{
    HINSTANCE module = nullptr;
    {
        Framework &f = framework();
        std::lock_guard<std::recursive_mutex> guard(f.lock);
        module = f.resourceOverride;
    }
    return LoadString(module ? module : callerModule(__builtin_return_address(0)), id);
}

// ---- message maps

const AFX_MSGMAP *CCmdTarget::GetThisMessageMap()
{
    // The root of the chain: a table with only the end entry, and no base map, which is where
    // findEntry stops.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

const AFX_MSGMAP *CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

// Adds no entries of its own, so a message that no derived class maps is left to DefWindowProc.
const AFX_MSGMAP *CWnd::GetThisMessageMap()
{
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CCmdTarget::GetThisMessageMap, entries};
    return &map;
}

const AFX_MSGMAP *CWnd::GetMessageMap() const
{
    return GetThisMessageMap();
}

// ---- windows

CWnd::~CWnd()
{
    // Lets go of the window without destroying it. For a subclassed window Detach also puts the
    // earlier procedure back, so that messages no longer come to this object.
    if (m_hWnd)
        Detach();
}

// Finds attached objects only and never makes a wrapper; any other handle gives null.
CWnd *CWnd::FromHandlePermanent(HWND hwnd)
{
    Framework &f = framework();
    std::lock_guard<std::recursive_mutex> guard(f.lock);
    auto it = f.windows.find(hwnd);
    return it == f.windows.end() ? nullptr : it->second;
}

// Refuses a null handle and an object that already has a window. A handle already in the map is
// taken over by the new object.
BOOL CWnd::Attach(HWND hwnd)
{
    if (!hwnd || m_hWnd)
        return FALSE;
    Framework &f = framework();
    std::lock_guard<std::recursive_mutex> guard(f.lock);
    m_hWnd = hwnd;
    f.windows[hwnd] = this;
    return TRUE;
}

// Returns the handle to the caller, or null if there was none, and leaves the object ready for
// another Attach.
HWND CWnd::Detach()
{
    HWND hwnd = m_hWnd;
    if (hwnd)
    {
        Framework &f = framework();
        std::lock_guard<std::recursive_mutex> guard(f.lock);
        auto it = f.windows.find(hwnd);
        // Another object may have taken over the handle, or this may be a temporary wrapper that
        // was never in the map; neither case may remove the entry.
        if (it != f.windows.end() && it->second == this)
            f.windows.erase(it);
        // A null m_pfnSuper means the procedure was not replaced, and a destroyed window has none
        // to restore.
        if (m_pfnSuper && IsWindow(hwnd))
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    }
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
    return hwnd;
}

// Attaches before switching the procedure, so AfxWndProc finds the object from the first message
// on. PreSubclassWindow therefore sees a valid m_hWnd while the old procedure is still in place.
BOOL CWnd::SubclassWindow(HWND hwnd)
{
    if (!Attach(hwnd))
        return FALSE;
    PreSubclassWindow();
    // The call returns the previous procedure, which DefWindowProc needs to pass messages on and
    // Detach needs to restore.
    m_pfnSuper = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(AfxWndProc)));
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd *parent)
{
    HWND item = parent ? ::GetDlgItem(parent->m_hWnd, static_cast<int>(id)) : nullptr;
    return item && SubclassWindow(item);
}

// The object stays attached until WM_NCDESTROY reaches AfxWndProc, which then detaches it.
BOOL CWnd::DestroyWindow()
{
    return m_hWnd && ::DestroyWindow(m_hWnd);
}

void CWnd::GetWindowText(CString &text) const
{
    int length = ::GetWindowTextLengthW(m_hWnd);
    // The length leaves out the terminator, so the buffer has one more place: "abc" has length 3,
    // needs 4 characters, and is cut back to 3 below.
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    ::GetWindowTextW(m_hWnd, buffer.data(), length + 1);
    buffer.resize(static_cast<size_t>(length));
    text = CString(buffer);
}

// Null can mean that there is no such control, or that it exists without an attached object.
CWnd *CWnd::GetDlgItem(int id) const
{
    HWND item = ::GetDlgItem(m_hWnd, id);
    return item ? FromHandlePermanent(item) : nullptr;
}

CWnd *CWnd::GetParent() const
{
    return FromHandlePermanent(::GetParent(m_hWnd));
}

// TRUE reads the controls into the members, FALSE writes the members to the controls. The result
// is FALSE as soon as one step of the exchange has failed.
BOOL CWnd::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return !dx.m_bFailed;
}

void CWnd::DoDataExchange(CDataExchange *)
{
}

// AfxWndProc calls this after Detach, so m_hWnd is already null in an override.
void CWnd::PostNcDestroy()
{
}

void CWnd::OnFinalRelease()
{
}

// A subclassed window goes back to its former procedure, which keeps the behaviour of, say, a
// standard button; others get the system default.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_pfnSuper)
        return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// Sends on the message as AfxWndProc recorded it, so changing a handler's decoded arguments does
// not alter what the default procedure sees.
LRESULT CWnd::Default()
{
    return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

// The low word is the id and the high word the code: 0x00010064 means id 100, code 1. The
// handler's own result is dropped.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const AFX_MSGMAP_ENTRY *e = findEntry(GetMessageMap(), WM_COMMAND, HIWORD(wParam), LOWORD(wParam));
    if (!e)
        return FALSE;
    e->pfn(this, wParam, lParam);
    return TRUE;
}

// TRUE means handled, with the answer in pResult; FALSE makes WindowProc call the default. The
// test against m_hWnd keeps a window from reflecting a message to itself.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT *pResult)
{
    // A control's notification goes to the control's own object first (reflection).
    if (HWND child = plat::ui::afx::notifyingChild(message, wParam, lParam); child && child != m_hWnd)
        if (CWnd *c = FromHandlePermanent(child); c && c->OnChildNotify(message, wParam, lParam, pResult))
            return TRUE;
    if (message == WM_COMMAND)
    {
        *pResult = 0;
        return OnCommand(wParam, lParam);
    }
    const AFX_MSGMAP_ENTRY *e = nullptr;
    if (message == WM_NOTIFY)
    {
        auto *header = reinterpret_cast<NMHDR *>(lParam);
        if (!header)
            return FALSE;
        e = findEntry(GetMessageMap(), WM_NOTIFY, header->code, static_cast<UINT>(header->idFrom));
    }
    else if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC)
    {
        // The whole range of colour messages shares one WM_CTLCOLOR entry; callCtlColor keeps
        // track of which of them it was.
        e = findEntry(GetMessageMap(), WM_CTLCOLOR, 0, 0);
        if (e)
        {
            *pResult = plat::ui::afx::callCtlColor(e->pfn, this, message, wParam, lParam);
            return TRUE;
        }
    }
    else
        e = findEntry(GetMessageMap(), message, 0, 0);
    if (!e)
        return FALSE;
    *pResult = e->pfn(this, wParam, lParam);
    return TRUE;
}

// Like the base handlers after it, this ignores its arguments and lets Default pass on the
// recorded message.
void CWnd::OnTimer(UINT_PTR)
{
    Default();
}

void CWnd::OnDestroy()
{
    Default();
}

void CWnd::OnClose()
{
    Default();
}

void CWnd::OnPaint()
{
    Default();
}

void CWnd::OnShowWindow(BOOL, UINT)
{
    Default();
}

void CWnd::OnWindowPosChanging(WINDOWPOS *)
{
    Default();
}

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    CWnd *wnd = CWnd::FromHandlePermanent(hwnd);
    if (!wnd)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    // A handler may cause another message to the same object, which overwrites m_current.
    // Restoring it lets the outer handler still call Default for its own message.
    MSG saved = wnd->m_current;
    wnd->m_current = MSG{hwnd, msg, wParam, lParam, 0, {}};
    LRESULT result = wnd->WindowProc(msg, wParam, lParam);
    wnd->m_current = saved;
    // This is the last message a window gets. The entry must go now, since the system may reuse
    // the handle value for another window.
    if (msg == WM_NCDESTROY)
    {
        wnd->Detach();
        wnd->PostNcDestroy();
    }
    return result;
}

// ---- dialogs

const AFX_MSGMAP *CDialog::GetThisMessageMap()
{
    typedef CDialog ThisClass;
    // Windows reports Enter and Escape in a dialog with these ids as well, so the keys take the
    // same path as the buttons.
    static const AFX_MSGMAP_ENTRY entries[] = {ON_COMMAND(IDOK, OnOK)
                                                   ON_COMMAND(IDCANCEL, OnCancel){0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CWnd::GetThisMessageMap, entries};
    return &map;
}

const AFX_MSGMAP *CDialog::GetMessageMap() const
{
    return GetThisMessageMap();
}

HINSTANCE CDialog::TemplateModule() const
{
    {
        Framework &f = framework();
        std::lock_guard<std::recursive_mutex> guard(f.lock);
        if (f.resourceOverride)
            return f.resourceOverride;
    }
    // The module of the most derived class: where its virtual table is.
    return plat::ui::res::moduleOf(*reinterpret_cast<void *const *>(this));
}

// Needed only for WM_INITDIALOG, where lParam is the object passed by DoModal or Create. After
// subclassing, AfxWndProc sees the messages first, and FALSE here leaves the rest to the system's
// dialog procedure.
INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg != WM_INITDIALOG)
        return FALSE;
    auto *dialog = reinterpret_cast<CDialog *>(lParam);
    if (!dialog || !dialog->SubclassWindow(hwnd))
        return TRUE;
    // This message did not come through AfxWndProc, so it is recorded by hand for a Default call
    // inside OnInitDialog.
    MSG saved = dialog->m_current;
    dialog->m_current = MSG{hwnd, msg, wParam, lParam, 0, {}};
    BOOL focus = dialog->OnInitDialog();
    dialog->m_current = saved;
    return focus;
}

// Returns when the dialog ends, with the value given to EndDialog, or -1 if the dialog could not
// be created.
INT_PTR CDialog::DoModal()
{
    HWND parent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    return DialogBoxParamW(TemplateModule(), MAKEINTRESOURCEW(m_nIDTemplate), parent, AfxDlgProc,
                           reinterpret_cast<LPARAM>(this));
}

// Does not wait for the dialog to close. OnInitDialog has already run when this returns.
BOOL CDialog::Create(UINT idTemplate, CWnd *parent)
{
    m_nIDTemplate = idTemplate;
    m_pParentWnd = parent;
    return CreateDialogParamW(TemplateModule(), MAKEINTRESOURCEW(idTemplate),
                              parent ? parent->m_hWnd : nullptr, AfxDlgProc,
                              reinterpret_cast<LPARAM>(this)) != nullptr;
}

// The first exchange also attaches the controls named by DDX_Control. TRUE leaves the initial
// focus to the system.
BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

// A failed exchange or validation keeps the dialog open.
void CDialog::OnOK()
{
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::EndDialog(int result)
{
    ::EndDialog(m_hWnd, result);
}

// ---- dialog data exchange

HWND CDataExchange::PrepareCtrl(int id)
{
    HWND item = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
    if (!item)
        Fail();
    return item;
}

// Works the same in both directions and only once per control object: after that m_hWnd is set and
// later exchanges pass it by.
void DDX_Control(CDataExchange *pDX, int id, CWnd &control)
{
    if (pDX->m_bFailed || control.m_hWnd)
        return;
    HWND item = pDX->PrepareCtrl(id);
    if (item)
        control.SubclassWindow(item);
}

void DDX_Text(CDataExchange *pDX, int id, CString &value)
{
    HWND item = pDX->m_bFailed ? nullptr : pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate)
    {
        int length = GetWindowTextLengthW(item);
        std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
        GetWindowTextW(item, buffer.data(), length + 1);
        buffer.resize(static_cast<size_t>(length));
        value = CString(buffer);
    }
    else
        SetWindowTextW(item, value);
}

// Text that is not a number in range fails the exchange and leaves value as it was.
void DDX_Text(CDataExchange *pDX, int id, int &value)
{
    if (pDX->m_bFailed || !pDX->PrepareCtrl(id))
        return;
    if (pDX->m_bSaveAndValidate)
    {
        BOOL ok = FALSE;
        int read = static_cast<int>(GetDlgItemInt(pDX->m_pDlgWnd->m_hWnd, id, &ok, TRUE));
        if (!ok)
            pDX->Fail();
        else
            value = read;
    }
    else
        SetDlgItemInt(pDX->m_pDlgWnd->m_hWnd, id, static_cast<UINT>(value), TRUE);
}

void DDX_Text(CDataExchange *pDX, int id, UINT &value)
{
    if (pDX->m_bFailed || !pDX->PrepareCtrl(id))
        return;
    if (pDX->m_bSaveAndValidate)
    {
        BOOL ok = FALSE;
        UINT read = GetDlgItemInt(pDX->m_pDlgWnd->m_hWnd, id, &ok, FALSE);
        if (!ok)
            pDX->Fail();
        else
            value = read;
    }
    else
        SetDlgItemInt(pDX->m_pDlgWnd->m_hWnd, id, value, FALSE);
}

// The numbers are the button states themselves: 0 unchecked, 1 checked, 2 indeterminate.
void DDX_Check(CDataExchange *pDX, int id, int &value)
{
    HWND item = pDX->m_bFailed ? nullptr : pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate)
        value = static_cast<int>(SendMessageW(item, BM_GETCHECK, 0, 0));
    else
        SendMessageW(item, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

// Exchanges the position in the group, counted from 0. With buttons 201 to 203 and 202 checked,
// value becomes 1; it stays -1 if none is checked, and writing -1 clears them all.
void DDX_Radio(CDataExchange *pDX, int id, int &value)
{
    if (pDX->m_bFailed || !pDX->PrepareCtrl(id))
        return;
    // The group's buttons carry consecutive ids from the first one.
    HWND dlg = pDX->m_pDlgWnd->m_hWnd;
    if (pDX->m_bSaveAndValidate)
        value = -1;
    for (int i = 0;; ++i)
    {
        HWND button = ::GetDlgItem(dlg, id + i);
        // The group ends at a missing id or at the next button with WS_GROUP. The first button
        // normally has that style itself, hence the test on i.
        if (!button || (i > 0 && (GetWindowLongPtrW(button, GWL_STYLE) & WS_GROUP)))
            break;
        if (pDX->m_bSaveAndValidate)
        {
            if (SendMessageW(button, BM_GETCHECK, 0, 0) == BST_CHECKED)
                value = i;
        }
        else
            SendMessageW(button, BM_SETCHECK, i == value ? BST_CHECKED : BST_UNCHECKED, 0);
    }
}

namespace
{
// Takes the two message numbers so that combo and list boxes can share it. An index of -1 means no
// selection in both directions.
void exchangeIndex(CDataExchange *pDX, int id, int &index, UINT get, UINT set)
{
    HWND item = pDX->m_bFailed ? nullptr : pDX->PrepareCtrl(id);
    if (!item)
        return;
    if (pDX->m_bSaveAndValidate)
        index = static_cast<int>(SendMessageW(item, get, 0, 0));
    else
        SendMessageW(item, set, static_cast<WPARAM>(index), 0);
}
} // namespace

void DDX_CBIndex(CDataExchange *pDX, int id, int &index)
{
    exchangeIndex(pDX, id, index, CB_GETCURSEL, CB_SETCURSEL);
}

void DDX_LBIndex(CDataExchange *pDX, int id, int &index)
{
    exchangeIndex(pDX, id, index, LB_GETCURSEL, LB_SETCURSEL);
}

// Both bounds are allowed: for 1 to 10, 10 passes and 11 fails. It checks the member, so it has to
// follow the DDX call that reads it.
void DDV_MinMaxInt(CDataExchange *pDX, int value, int minimum, int maximum)
{
    if (pDX->m_bSaveAndValidate && !pDX->m_bFailed && (value < minimum || value > maximum))
        pDX->Fail();
}
