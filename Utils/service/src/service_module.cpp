/*
 * Runs the program as a Windows service or, in a console, as the same service for diagnosis.
 * ServiceWMain reads the command line and installs, uninstalls or enters ServiceMain, through the
 * dispatcher or directly. ServiceMain registers the control handler and calls Run, which starts
 * the embedded worker, waits for its thread to end and clears up. Stop controls come in on another
 * thread, report STOP_PENDING and only ask the worker to stop, so the STOPPED report stays with
 * ServiceMain. Status changes are made under one lock that these threads share.
 */
#include "service_module.h"

#include "service_defs.h"

#include "debug_log.h"
#include "wincon.h"
#include "winuser.h"

#include <atomic>
#include <cwctype>
#include <string>

namespace
{

// The constructor sets it. The static entries and ServiceWMain reach the module through it, so the
// module must exist before ServiceWMain is called.
CServiceModule *g_module = nullptr;
// 1 under the service control manager, 0 in the console run.
std::atomic<LONG> g_isService{0};
// Every change of the service status and its report. It lives as long as the process: a control
// handler that saw the service running may still enter it after ServiceMain has returned.
CRITICAL_SECTION &statusLock()
{
    static CRITICAL_SECTION *lock = [] {
        static CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        return &section;
    }();
    return *lock;
}
// Set while controls may act: from before the handler is registered until the stop is reported.
std::atomic<bool> g_statusLockReady{false};

void showMessage(LPCWSTR text)
{
    MessageBoxW(nullptr, text, QUOR_SERVICE_NAME, MB_OK);
}

} // namespace

CServiceModule::CServiceModule()
{
    g_module = this;
}

CServiceModule::~CServiceModule()
{
    if (g_module == this)
        g_module = nullptr;
}

void WINAPI CServiceModule::_ServiceMain(DWORD argc, LPWSTR *argv)
{
    g_module->ServiceMain(argc, argv);
}

DWORD WINAPI CServiceModule::_HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context)
{
    WriteDebugLog(L"_HandlerEx in");
    return g_module->HandlerEx(control, eventType, eventData);
}

void CServiceModule::ServiceMain(DWORD argc, LPWSTR *argv)
{
    RegisterServiceEventSource();
    g_statusLockReady = true;
    // m_status starts as SERVICE_STOPPED, which SetServiceStatus treats as final. The state is
    // therefore moved on directly here; otherwise the START_PENDING and RUNNING reports would be
    // dropped.
    EnterCriticalSection(&statusLock());
    m_status.dwCurrentState = SERVICE_START_PENDING;
    LeaveCriticalSection(&statusLock());
    m_hServiceStatus = RegisterServiceCtrlHandlerExW(QUOR_SERVICE_NAME, _HandlerEx, nullptr);
    // In the console run a missing handle is accepted, because nothing is then reported to the
    // manager.
    if (!m_hServiceStatus && g_isService)
    {
        WriteServiceEvent(EVENTLOG_WARNING_TYPE, MSG_HANDLER_FAILED);
        g_statusLockReady = false;
        return;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    Run();
    // Run has joined the worker and closed the events by now. The process may end soon after the
    // manager sees STOPPED, so no work that must complete may follow this report.
    SetServiceStatus(SERVICE_STOPPED);
}

// The change, its log entry and the report happen under one hold of the lock, so two threads
// cannot report their states in the wrong order.
void CServiceModule::SetServiceStatus(DWORD state)
{
    EnterCriticalSection(&statusLock());
    // Nothing is reported after the stop: a control that raced with the end changes nothing.
    if (m_status.dwCurrentState == SERVICE_STOPPED && state != SERVICE_STOPPED)
    {
        LeaveCriticalSection(&statusLock());
        return;
    }
    // Cleared before the report goes out, so a stop control that checks the flag from here on is
    // ignored.
    if (state == SERVICE_STOPPED)
        g_statusLockReady = false;
    m_status.dwCurrentState = state;
    // While the start is pending no control is accepted, so the manager refuses a stop until
    // another state is reported.
    m_status.dwControlsAccepted =
        state == SERVICE_START_PENDING
            ? 0
            : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    switch (state)
    {
    case SERVICE_STOPPED:
        WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVICE_STOPPED);
        break;
    case SERVICE_START_PENDING:
        WriteDebugLog(L"CServiceModule.SetServiceStatus():SERVICE_START_PENDING.");
        break;
    case SERVICE_STOP_PENDING:
        WriteDebugLog(L"CServiceModule.SetServiceStatus():SERVICE_STOP_PENDING.");
        break;
    case SERVICE_RUNNING: {
        WCHAR insert[64];
        // The milliseconds since Windows started, cut to seconds: 95500 gives "Boot time=95s".
        FormatBounded(insert, 64, L"Boot time=%ds", GetTickCount() / 1000);
        WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_SERVICE_STARTED, insert);
        WriteDebugLog(L"CServiceModule.SetServiceStatus():SERVICE_RUNNING.");
        break;
    }
    case SERVICE_CONTINUE_PENDING:
        WriteDebugLog(L"CServiceModule.SetServiceStatus():SERVICE_CONTINUE_PENDING.");
        break;
    case SERVICE_PAUSE_PENDING:
        WriteDebugLog(L"CServiceModule.SetServiceStatus():SERVICE_PAUSE_PENDING.");
        break;
    case SERVICE_PAUSED:
        WriteDebugLog(L"CServiceModule.SetServiceStatus():SERVICE_PAUSED.");
        break;
    default:
        WriteDebugLog(L"CServiceModule.SetServiceStatus():Code(0x%08X).", state);
        break;
    }
    if (g_isService)
        ::SetServiceStatus(m_hServiceStatus, &m_status);
    LeaveCriticalSection(&statusLock());
}

// The pending report goes first, so the manager knows of the stop while the worker is still
// finishing.
void CServiceModule::stopPending()
{
    SetServiceStatus(SERVICE_STOP_PENDING);
    RunStop();
}

DWORD CServiceModule::HandlerEx(DWORD control, DWORD eventType, LPVOID eventData)
{
    switch (control)
    {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        WriteDebugLog(L"Catch Handler (code=%d). Service is stopping...", control);
        // A control that comes after the last report finds nothing left to stop.
        if (g_statusLockReady)
            stopPending();
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
        break;
    case SERVICE_CONTROL_DEVICEEVENT:
        WriteDebugLog(L"Catch Handler (code=%d). Device detected...", control);
        break;
    case SERVICE_CONTROL_POWEREVENT:
        // This only notes the time and signals an event; the slow part runs on the worker's
        // thread, and the control handler can return soon.
        m_worker.PowerManagement(eventType, eventData);
        break;
    default:
        WriteServiceEvent(EVENTLOG_WARNING_TYPE, MSG_UNKNOWN_CONTROL);
        break;
    }
    return NO_ERROR;
}

// Runs on a thread the system creates for the event. Returning TRUE marks the event as handled, so
// the default handler does not end the process on Ctrl+C and Run can close down in order.
BOOL WINAPI CServiceModule::ConsoleCtrlHandler(DWORD controlType)
{
    LPCWSTR line = nullptr;
    bool stop = true;
    switch (controlType)
    {
    case CTRL_C_EVENT:
        line = L"Catch event(CTRL_C_EVENT).";
        break;
    case CTRL_BREAK_EVENT:
        line = L"Catch event(CTRL_BREAK_EVENT).";
        break;
    case CTRL_CLOSE_EVENT:
        line = L"Catch event(CTRL_CLOSE_EVENT).";
        break;
    case CTRL_SHUTDOWN_EVENT:
        line = L"Catch event(CTRL_SHUTDOWN_EVENT).";
        break;
    case CTRL_LOGOFF_EVENT:
        line = L"Catch event(CTRL_LOGOFF_EVENT).";
        stop = !g_isService;
        break;
    default:
        stop = false;
        break;
    }
    if (line)
        WriteDebugLog(line);
    if (stop && g_module && g_statusLockReady)
        g_module->stopPending();
    return TRUE;
}

void CServiceModule::Run()
{
    if (RunInit() == 0)
    {
        // The worker signals this event after a failed start-up too, so the wait ends either way.
        if (WaitForSingleObject(m_hStartedEvent, INFINITE) != WAIT_OBJECT_0)
            WriteDebugLog(L"CServiceModule.Run(): failed to wait stop event.");
        else
        {
            if (m_worker.IsRunning())
            {
                SetServiceStatus(SERVICE_RUNNING);
                // Set only after the RUNNING report: the worker's stopService waits for it before
                // it asks the manager for a stop.
                SetEvent(m_hRunningEvent);
            }
            WriteDebugLog(L"CMirelThread.WaitThread():stop wait... (handle=0x%08X)", 0u);
            if (m_worker.WaitThread(INFINITE) == WAIT_FAILED)
                WriteDebugLog(L"CServiceModule.Run(): failed to wait stop event.");
            else
                WriteDebugLog(L"CServiceModule.Run(): catch stop event.");
        }
    }
    // Also after a failed wait: the worker is joined and its handles go.
    RunTerm();
}

// Returns 0 or an error code. A failure leaves what was already created to RunTerm, which Run
// calls in both cases.
DWORD CServiceModule::RunInit()
{
    if (!g_isService)
    {
        WriteDebugLog(L"CServiceModule.RunInit(): can not be running as service.");
        if (!SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE))
        {
            DWORD error = GetLastError();
            WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_SHUTDOWN_HANDLER_FAILED);
            return error;
        }
    }
    m_hStartedEvent = CreateEventW(nullptr, FALSE, FALSE, QUOR_STARTED_EVENT_NAME);
    if (!m_hStartedEvent)
    {
        DWORD error = GetLastError();
        WriteDebugLog(L"CServiceModule.RunInit(): CreateEvent error. err=%d.", error);
        WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_EVENT_FAILED);
        return error;
    }
    // Manual reset: it stays set, so the worker finds the report made even when it starts to wait
    // much later.
    m_hRunningEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hRunningEvent)
    {
        DWORD error = GetLastError();
        WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_EVENT_FAILED);
        return error;
    }
    // Handed over before the worker is initialised, because its thread may use it from then on.
    m_worker.SetRunningReportedEvent(m_hRunningEvent);
    DWORD result = m_worker.Initialize(m_hStartedEvent);
    if (result)
    {
        WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_THREAD_FAILED);
        return result;
    }
    return 0;
}

void CServiceModule::RunStop()
{
    WriteDebugLog(L"CServiceModule::RunStop() IN:");
    m_worker.StopThread();
    WriteDebugLog(L"CServiceModule::RunStop() OUT:");
}

// The worker ends first, since its thread uses both events; only then are they closed. The null
// checks let this follow a RunInit that stopped halfway.
void CServiceModule::RunTerm()
{
    WriteDebugLog(L"CServiceModule::RunTerm() IN:");
    m_worker.Terminate();
    if (!g_isService)
        SetConsoleCtrlHandler(ConsoleCtrlHandler, FALSE);
    if (m_hStartedEvent)
    {
        CloseHandle(m_hStartedEvent);
        m_hStartedEvent = nullptr;
    }
    if (m_hRunningEvent)
    {
        m_worker.SetRunningReportedEvent(nullptr);
        CloseHandle(m_hRunningEvent);
        m_hRunningEvent = nullptr;
    }
    WriteDebugLog(L"CServiceModule::RunTerm() OUT:");
}

BOOL CServiceModule::Install()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
    {
        showMessage(L"Couldn't open service manager");
        return FALSE;
    }
    WCHAR module[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    // The quotes keep a path with spaces whole. Without them the manager would try C:\Program
    // first for a program under C:\Program Files.
    std::wstring image = L"\"" + std::wstring(module, length) + L"\"";
    // The list of dependencies ends with an empty string, so the written NUL is needed besides the
    // literal's own.
    const WCHAR dependencies[] = L"RPCSS\0";
    SC_HANDLE service =
        CreateServiceW(manager, QUOR_SERVICE_NAME, QUOR_SERVICE_DISPLAY_NAME, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(),
                       nullptr, nullptr, dependencies, nullptr, nullptr);
    CloseServiceHandle(manager);
    if (!service)
    {
        showMessage(L"Couldn't create service");
        return FALSE;
    }
    CloseServiceHandle(service);
    showMessage(L"Install Service was succeeded.");
    return TRUE;
}

BOOL CServiceModule::Uninstall()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
    {
        showMessage(L"Couldn't open service manager");
        return FALSE;
    }
    SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, SERVICE_STOP | DELETE);
    if (!service)
    {
        CloseServiceHandle(manager);
        showMessage(L"Couldn't open service");
        return FALSE;
    }
    SERVICE_STATUS status{};
    // The result does not matter here: a service that is not running fails the stop but can still
    // be deleted. One that is still running goes away when it has stopped and its last handle is
    // closed.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    BOOL deleted = DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    showMessage(deleted ? L"Uninstall Service was succeeded." : L"Service could not be deleted");
    return deleted;
}

// Without an argument the program expects to have been started by the service manager. -INSTALL
// and -C, in upper or lower case, choose the installation and the console run; another option
// leads to the removal.
int ServiceWMain(int argc, wchar_t **argv)
{
    g_isService = 0;
    if (argc <= 1)
        g_isService = 1;
    else
    {
        std::wstring option = argv[1];
        for (wchar_t &c : option)
            c = static_cast<wchar_t>(std::towupper(c));
        if (option == L"-INSTALL")
        {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            if (manager)
            {
                SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, SERVICE_QUERY_CONFIG);
                CloseServiceHandle(manager);
                // A service that is already installed counts as success and is left unchanged. If
                // the manager could not be opened, Install below tries again and shows the
                // message.
                if (service)
                {
                    CloseServiceHandle(service);
                    return 0;
                }
            }
            return g_module->Install() ? 0 : 1;
        }
        if (option != L"-C")
        {
            SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
            if (!manager)
                return 0;
            SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, SERVICE_QUERY_STATUS);
            CloseServiceHandle(manager);
            if (!service)
                return 0;
            CloseServiceHandle(service);
            return g_module->Uninstall() ? 0 : 1;
        }
    }
    HANDLE instance = CreateMutexW(nullptr, TRUE, QUOR_SERVICE_NAME);
    if (!instance)
        return 0;
    if (g_isService)
    {
        // The table takes a writable string, hence the local array.
        WCHAR name[] = QUOR_SERVICE_NAME;
        SERVICE_TABLE_ENTRYW table[] = {{name, CServiceModule::_ServiceMain}, {nullptr, nullptr}};
        // Blocks until the service has stopped. It fails when the manager did not start the
        // program, for example from a console, and the program then goes on as a console run.
        if (StartServiceCtrlDispatcherW(table))
        {
            CloseHandle(instance);
            return 0;
        }
        // Cleared before ServiceMain, so that RunInit installs the console handler and no status
        // goes to the manager.
        g_isService = 0;
    }
    g_module->ServiceMain(0, nullptr);
    CloseHandle(instance);
    return 0;
}
