/*
 * Runs the service's work on one thread: it follows the cache driver's state, publishes it in a
 * shared-memory record and adds a target left by the setup to the driver's cache map. Run calls
 * RunInit, signals the started event, waits for Windows to boot where needed, and then loops over
 * the stop, message, status and power events. The driver's callback and the service manager's
 * thread only note times and set events; the loop does the handling. m_lock guards the suspend and
 * resume state and the power event. Every way out of Run goes through TermInfoView.
 */
#include "worker.h"

#include "service_defs.h"
#include "service_messages.h"

#include "debug_log.h"
#include "objbase.h"
#include "oleauto.h"
#include "wbemidl.h"
#include "winbase_process.h"
#include "winsvc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Until a driver library is bound every call fails, as with a library that cannot reach its driver.
INT failInfo(PVOID)
{
    return 0;
}
INT failDevices(PQB_DEVICE_INFO, PULONG)
{
    return 0;
}
INT failAdd(ULONG, const QB_REGION *)
{
    return 0;
}
INT failStats(PQB_CONF_AND_STATS)
{
    return 0;
}
INT failCall()
{
    return 0;
}
// The null registration makes RunInit fail, so a worker without a bound library ends at its
// start-up.
PQDRV_EVENT_REGISTRATION failRegister(QDRV_EVENT_CALLBACK, ULONG, PVOID, ULONG)
{
    return nullptr;
}
INT failUnregister(PQDRV_EVENT_REGISTRATION)
{
    return 0;
}

// The entries are positional and must follow the order of QDRV_IMPORTS. The same stub serves
// several entries where the signatures agree.
const QDRV_IMPORTS kUnbound = {failInfo, failDevices,  failAdd,        failStats, failInfo,
                               failCall, failRegister, failUnregister, failCall,  failInfo};

// Sent for a stop message and for a driver status change alike. It goes out with its NUL, 11 bytes
// in all.
const char kNvcStopNotice[] = "CNVCCHANGE";
// Rounds of one second each, so the wait for the boot lasts about three minutes at most, plus the
// time of the checks.
constexpr DWORD kBootRounds = 180;
constexpr ULONGLONG kResumeSettleMs = 3000;
constexpr int kHourTicks = 3600;

// Returns an open key that the caller must close, or NULL. The 64-bit view is asked for, so that a
// 32-bit build would read the same keys.
HKEY openMachineKey(LPCWSTR path, REGSAM access)
{
    HKEY key = nullptr;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS
               ? key
               : nullptr;
}

} // namespace

// *value is written only on success, so a caller can set its default beforehand. A value longer
// than four bytes makes the query itself fail; a shorter one is caught by the size test.
BOOL ReadMachineDword(LPCWSTR path, LPCWSTR name, DWORD *value)
{
    HKEY key = openMachineKey(path, KEY_READ);
    if (!key)
        return FALSE;
    DWORD type = 0, data = 0, size = sizeof(data);
    LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data))
        return FALSE;
    *value = data;
    return TRUE;
}

CWorker::CWorker()
{
    // Calls go to the failing stubs until BindDriverLibrary replaces them, so no entry is a null
    // pointer.
    m_drv = kUnbound;
    InitializeCriticalSection(&m_lock);
}

CWorker::~CWorker()
{
    std::free(m_nvcMap);
    DeleteCriticalSection(&m_lock);
}

// m_drv is used by the worker's thread without a lock, so the library has to be bound before
// Initialize.
BOOL CWorker::BindDriverLibrary(const PEL_ORDINAL_EXPORT *table)
{
    return BindQdrvImports(table, &m_drv);
}

void CWorker::Terminate()
{
    WriteDebugLog(L"CWorker::Terminate() IN:");
    CQuorThread::Terminate();
    WriteDebugLog(L"CWorker::Terminate() OUT:");
}

DWORD CWorker::Initialize(LPVOID startedEvent)
{
    // Stored before the base class gets control, because Run signals it from the worker's own
    // thread.
    m_startedEvent = static_cast<HANDLE>(startedEvent);
    return CQuorThread::Initialize(startedEvent);
}

void CWorker::StopThread()
{
    CQuorThread::StopThread();
}

// Called by the driver library with the context given at registration. It only sets the event;
// onStatusChanged then does the reading on the worker's thread, where it may sleep.
VOID CWorker::ReceiveEvent(ULONG status, ULONG kind, PVOID context)
{
    auto *registered = static_cast<CallbackContext *>(context);
    WriteDebugLog(L"CWorker::ReceiveEvent() Receive an event. Type=%d", registered->kind);
    SetEvent(registered->worker->m_statusEvent);
}

// Returns 0, or 1 at the first step that fails. What was created until then stays in the members,
// and Run releases it through TermInfoView.
DWORD CWorker::RunInit()
{
    EnterCriticalSection(&m_lock);
    // The start counts as a resume, so waitResumeSettled also keeps its three seconds of distance
    // from the service's start.
    m_resumeTick = GetTickCount64();
    LeaveCriticalSection(&m_lock);
    UpdateDriverStatus();
    LoadNvcMap();
    if (m_nvcMap)
    {
        buildNvcExtract();
        WriteDebugLog(L"CWorker::RunInit() qbr Status = [0x%x] core Status = [0x%x]",
                      m_nvcExtract.ucQbrStatus, m_nvcExtract.ucCoreStatus);
    }
    if (!InitializeInfoView())
        return 1;

    // Created before the callback is registered, since the callback may come at once and sets this
    // event.
    m_statusEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_statusEvent)
        return 1;
    // The context is a member because the library keeps its address for as long as the
    // registration lasts.
    m_callbackContext = {this, QB_EVENT_STATUS_CHANGED};
    m_registration =
        m_drv.register_event_callback(ReceiveEvent, 0, &m_callbackContext, QB_EVENT_STATUS_CHANGED);
    if (!m_registration)
    {
        WriteDebugLog(L"CWorker::RunInit() Failed to register callback routine");
        return 1;
    }
    m_messageEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE power = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The service manager's thread may already be in PowerManagement, which tests and signals this
    // handle under the same lock.
    EnterCriticalSection(&m_lock);
    m_powerEvent = power;
    LeaveCriticalSection(&m_lock);
    if (!m_messageEvent || !power)
        return 1;

    // The record is read as raw bytes: the feature bits at offset 16 and the wait in seconds at
    // offset 40, copied out without relying on alignment.
    UCHAR info[68] = {};
    if (m_drv.get_driver_info_ex(info))
    {
        ULONG features = 0, wait = 0;
        std::memcpy(&features, info + 16, sizeof(features));
        std::memcpy(&wait, info + 40, sizeof(wait));
        if (features & QB_FEATURE_SECTION1)
        {
            // Five seconds are added to the driver's own figure: 10 becomes 15, which gives
            // onPowerEvent up to 16 flush attempts with 15 pauses of a second between them.
            m_maxS3S4DetectWait = wait + 5;
            WriteDebugLog(L"CWorker::RunInit() max_s3_s4_detect_wait = %d sec", m_maxS3S4DetectWait);
        }
        else
            WriteDebugLog(L"CWorker::RunInit() max_s3_s4_detect_wait is not supported");
    }
    // The receiver comes last: it signals m_messageEvent, which must exist before the first
    // message is queued.
    return m_receiver.Initialize(m_messageEvent) == 0 ? 0 : 1;
}

DWORD CWorker::Run(LPVOID startedEvent)
{
    WriteDebugLog(L"CWorker.Run(): starting ...");
    DWORD failed = RunInit();
    m_running = 1;
    BOOL held = FALSE;
    if (!failed)
    {
        // Bounded: whoever else may wait on the mutex can also keep it. The record then waits for
        // the first update that gets the mutex.
        DWORD taken = WaitForSingleObject(m_infoMutex, QUOR_INFO_VIEW_MUTEX_WAIT_MS);
        // An abandoned mutex is owned by the waiter just like a free one; its former owner ended
        // without releasing it.
        if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED)
        {
            held = TRUE;
            WriteDebugLog(L"CWorker.Run(): Took the mutex of the shared memory.");
        }
        else if (taken == WAIT_TIMEOUT)
            WriteDebugLog(L"CWorker.Run(): The mutex of the shared memory is held elsewhere.");
        else
            failed = 1;
    }
    // Signalled after a failure as well, because the module's thread waits for it without a time
    // limit. It comes before the wait for the boot, so the RUNNING report does not depend on that
    // wait.
    SetEvent(m_startedEvent);
    // The start of the boot delay that IsWindowsBooted measures.
    m_startTick = GetTickCount();
    if (failed)
    {
        // Given back here because TermInfoView takes and releases the mutex once for itself, which
        // would leave this first hold in place.
        if (held)
            ReleaseMutex(m_infoMutex);
        TermInfoView();
        WriteDebugLog(L"CWorker.Run(): All sub threads stopped.");
        return 0;
    }

    if (m_serviceStatus == QUOR_SVC_STATUS_STARTED_NVC)
    {
        reportDeletedData();
        if (!notifyBootComplete())
        {
            if (held)
                ReleaseMutex(m_infoMutex);
            WriteDebugLog(L"CWorker.Run() Stop this process before complete boot.");
            TermInfoView();
            return 0;
        }
    }
    else
        WriteDebugLog(L"CWorker.Run() Driver not working with NVC.");

    // With the driver's core running the loop wakes every second to count down to the statistics;
    // otherwise it sleeps until an event comes.
    BOOL tick = m_serviceStatus >= QUOR_SVC_STATUS_STARTED;
    // While the setup's target waits, the first report waits for the driver's answer to it.
    std::wstring waiting;
    // A target waits when the core runs, the setup left a name, and that name is not both marked
    // in the registry and present in the driver's map. A mark without the map entry is a former
    // attempt that did not take.
    BOOL targetWaits = m_serviceStatus >= QUOR_SVC_STATUS_STARTED && getWaitingAddTarget(&waiting) &&
                       !(IsTargetAdded() && isTargetCached(waiting));
    m_statusLogging = !targetWaits;
    UpdateDriverStatus();
    UpdateInfoView(held);

    // Called even when no target waits: it also sets m_targetConfirmed, on which the self-stop
    // below depends.
    addTargets();
    if (targetWaits)
    {
        if (!m_targetConfirmed)
            m_firstReported = TRUE; // the refusal's event stands for it
        m_statusLogging = TRUE;
        UpdateDriverStatus();
    }
    // The service has then done its job: it disables itself for the next start and has itself
    // stopped. The stop comes back as an ordinary control, so the loop below is still entered and
    // ends on m_stopEvent.
    if (IsTargetAdded() && m_targetConfirmed)
    {
        disableService();
        stopService();
        deleteDriverDelay();
    }

    int countdown = kHourTicks;
    for (;;)
    {
        // When several events are set, the wait returns the lowest index, so a stop goes before
        // the remaining work.
        HANDLE events[4] = {m_stopEvent, m_messageEvent, m_statusEvent, m_powerEvent};
        DWORD woken = WaitForMultipleObjects(4, events, FALSE, tick ? 1000 : INFINITE);
        switch (woken)
        {
        case WAIT_OBJECT_0:
            WriteDebugLog(L"CWorker.Run():Receive stop event");
            if (tick)
                UpdateStats(2);
            TermInfoView();
            WriteDebugLog(L"CWorker.Run(): All sub threads stopped.");
            return 0;
        case WAIT_OBJECT_0 + 1:
            WriteDebugLog(L"CWorker.Run() Receive a message from client");
            // The event is auto-reset and holds one signal however many messages came in, so the
            // queue is emptied at each wake-up. The popped message belongs to this loop and is
            // freed here.
            while (PQUOR_SVC_MSG_HEADER message = m_receiver.PopMessage())
            {
                HandleMessage(message, sizeof(*message) + message->length);
                std::free(message);
            }
            WriteDebugLog(L"CWorker.Run():No messages");
            break;
        case WAIT_OBJECT_0 + 2:
            onStatusChanged();
            break;
        case WAIT_OBJECT_0 + 3:
            onPowerEvent();
            break;
        case WAIT_TIMEOUT:
            // Only the one-second timeouts count. 3600 of them make about an hour, and longer when
            // other events keep interrupting the wait.
            if (--countdown <= 0)
            {
                UpdateStats(0);
                UpdateInfoView(FALSE);
                countdown = kHourTicks;
            }
            break;
        default:
            WriteDebugLog(L"CWorker.Run():Wait end. event=0x%x", woken);
            TermInfoView();
            WriteDebugLog(L"CWorker.Run(): All sub threads stopped.");
            return 0;
        }
        // The handlers above may have changed the status. A core that stopped ends the ticking;
        // one that came back starts with a full countdown, not with what was left of the old one.
        if (m_serviceStatus < QUOR_SVC_STATUS_STARTED)
            tick = FALSE;
        else if (!tick)
        {
            tick = TRUE;
            countdown = kHourTicks;
        }
    }
}

// Does nothing without a map or when bit 0x08 of byte 8 is clear.
void CWorker::reportDeletedData()
{
    if (!m_nvcMap || !(m_nvcMap[8] & 0x08))
        return;
    WCHAR insert[8];
    // A nonzero byte 78 takes precedence: it is reported in hexadecimal, 31 as "0x1F", and the
    // map's entries are not looked at.
    if (m_nvcMap[78])
    {
        FormatBounded(insert, 8, L"0x%02X", m_nvcMap[78]);
        WriteServiceEvent(EVENTLOG_WARNING_TYPE, MSG_CACHE_DATA_DELETED, insert);
        return;
    }
    for (int entry = 0; entry < QUOR_NVC_MAP_ENTRIES; ++entry)
        if ((m_nvcMap[256 + entry * QUOR_NVC_MAP_ENTRY_SIZE + 2] & 0x03) == 0x03)
        {
            FormatBounded(insert, 8, L"0x%02X", 4);
            WriteServiceEvent(EVENTLOG_WARNING_TYPE, MSG_CACHE_DATA_DELETED, insert);
        }
}

// Tells the driver that Windows has booted, unless it detects that itself. FALSE means only that a
// stop came during the wait; giving up after the last round still makes the call and returns TRUE.
BOOL CWorker::notifyBootComplete()
{
    if (m_driverInfo.ulFeatures & QB_FEATURE_DETECTS_BOOT_COMPLETE)
    {
        WriteDebugLog(L"CWorker.Run() Driver supports auto boot complete.");
        return TRUE;
    }
    for (DWORD round = 0; round < kBootRounds; ++round)
    {
        if (IsWindowsBooted())
        {
            WriteDebugLog(L"CWorker::NotifyBootComp() Call boot complete ioctl");
            if (m_drv.boot_complete())
                WriteDebugLog(L"CWorker::NotifyBootComp() Return from boot complete ioctl");
            WriteDebugLog(L"CWorker.Run() Boot completed.");
            UpdateStats(1);
            return TRUE;
        }
        WriteDebugLog(L"CWorker::NotifyBootComp() Not completed");
        // This wait is the pause between two rounds as well, so a stop does not have to wait for
        // the second to pass.
        if (WaitForSingleObject(m_stopEvent, 1000) == WAIT_OBJECT_0)
            return FALSE;
        WriteDebugLog(L"CWorker.Run() Retry boot complete check.");
    }
    WriteDebugLog(L"CWorker.Run() Give up waiting the boot completion.");
    m_drv.boot_complete();
    UpdateStats(1);
    return TRUE;
}

// Acts on the two known commands and logs the rest. In the default case the log line is not NULL,
// because the two kinds without one have their own cases.
void CWorker::HandleMessage(const QUOR_SVC_MSG_HEADER *message, size_t size)
{
    ServiceMessage kind = ClassifyServiceMessage(message, size);
    switch (kind)
    {
    case ServiceMessage::NvcStart:
        WriteDebugLog(L"CWorker.Run():Receive NVC START message");
        WriteDebugLog(L"CWorker.Run():Cache enabled");
        // The status is read before the flush, and the map after it, so the record published next
        // carries the map as it is after the flush.
        UpdateDriverStatus();
        m_drv.flush();
        LoadNvcMap();
        UpdateInfoView(FALSE);
        m_drv.boot_complete();
        break;
    case ServiceMessage::NvcStop:
        WriteDebugLog(L"CWorker.Run():Receive NVC STOP message");
        WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, MSG_CACHE_DISABLED);
        UpdateDriverStatus();
        LoadNvcMap();
        UpdateInfoView(FALSE);
        // Sent after the record is updated, so a client that reads the record on this notice finds
        // the new state.
        m_receiver.SendMessageToClient(kNvcStopNotice, sizeof(kNvcStopNotice));
        break;
    default:
        WriteDebugLog(ServiceMessageLogLine(kind));
        break;
    }
}

// Sleeps for the rest of the three seconds since the last resume. A resume at 10000 and a call at
// 11200 give 1200 ms passed and a sleep of 1800 ms.
void CWorker::waitResumeSettled()
{
    // The lock is held for the copy only; holding it through the sleep would block the service
    // manager's thread in PowerManagement.
    EnterCriticalSection(&m_lock);
    ULONGLONG resumed = m_resumeTick;
    LeaveCriticalSection(&m_lock);
    ULONGLONG passed = GetTickCount64() - resumed;
    if (passed < kResumeSettleMs)
    {
        WriteDebugLog(L"CWorker.Run():Waiting %d msec", DWORD(kResumeSettleMs - passed));
        Sleep(DWORD(kResumeSettleMs - passed));
    }
    else
        WriteDebugLog(L"CWorker.Run():No need to wait");
}

void CWorker::onStatusChanged()
{
    WriteDebugLog(L"CWorker.Run():Status changed");
    // The pause comes before the look at m_suspending, so a suspend announced just after the
    // status change is still noticed.
    Sleep(500);
    EnterCriticalSection(&m_lock);
    LONG suspending = m_suspending;
    LeaveCriticalSection(&m_lock);
    // Nothing is lost by leaving now: the resume sets the power event, and onPowerEvent reads the
    // status again.
    if (suspending)
    {
        WriteDebugLog(L"CWorker.Run():Now suspending. ignore this event");
        return;
    }
    waitResumeSettled();
    UpdateDriverStatus();
    UpdateInfoView(FALSE);
    m_receiver.SendMessageToClient(kNvcStopNotice, sizeof(kNvcStopNotice));
}

// Handles a resume, not the suspend itself: PowerManagement sets the event for the resume notices
// only.
void CWorker::onPowerEvent()
{
    WriteDebugLog(L"CWorker.Run():Receive Power management notification");
    waitResumeSettled();
    UpdateDriverStatus();
    LoadNvcMap();
    // LoadNvcMap may leave no map; the extract and this update of the record are then left out.
    if (m_nvcMap)
    {
        buildNvcExtract();
        WriteDebugLog(L"CWorker::Run() qbr Status = [0x%x] core Status = [0x%x]", m_nvcExtract.ucQbrStatus,
                      m_nvcExtract.ucCoreStatus);
        UpdateInfoView(FALSE);
    }
    if (m_serviceStatus > QUOR_SVC_STATUS_STOPPED_BY_USER)
    {
        BOOL flushed = FALSE;
        // The limit counts the retries, so there is one attempt more than m_maxS3S4DetectWait;
        // with 0 the flush is tried once. The sleep is skipped after the last attempt.
        for (ULONG attempt = 0; attempt <= m_maxS3S4DetectWait; ++attempt)
        {
            if (m_drv.flush())
            {
                flushed = TRUE;
                break;
            }
            if (attempt < m_maxS3S4DetectWait)
            {
                Sleep(1000);
                WriteDebugLog(L"CWorker.Run():Retry nvc flush");
            }
        }
        WriteDebugLog(flushed ? L"CWorker.Run():Flushed" : L"CWorker.Run():Retry over");
    }
    EnterCriticalSection(&m_lock);
    // The length of the last sleep: a suspend at 5000 and a resume at 65000 log 60 seconds.
    ULONGLONG slept = m_resumeTick - m_suspendTick;
    LeaveCriticalSection(&m_lock);
    WriteDebugLog(L"CWorker.Run():Slept %d sec", DWORD(slept / 1000));
}

// Runs on the service manager's thread, so it only records the change and wakes the worker. One
// wake-up may send several resume notices; the auto-reset event can merge them into one signal.
DWORD CWorker::PowerManagement(DWORD eventType, LPVOID eventData)
{
    WriteDebugLog(
        L"CWorker::PowerManagement(): ##### Called by Service Manager. (eventType=%08x, eventData==%08x)",
        eventType, (ULONG)(ULONG_PTR)eventData);
    EnterCriticalSection(&m_lock);
    switch (eventType)
    {
    case PBT_APMSUSPEND:
    case PBT_APMSTANDBY:
        m_suspending = 1;
        m_suspendTick = GetTickCount64();
        break;
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND:
    case PBT_APMRESUMESTANDBY:
    case PBT_APMRESUMEAUTOMATIC:
        // Both values are set before the event, so the worker, once awake, finds the new resume
        // time and no suspend in progress.
        m_resumeTick = GetTickCount64();
        m_suspending = 0;
        // Null before RunInit has created the event and after TermInfoView has closed it.
        if (m_powerEvent)
            SetEvent(m_powerEvent);
        break;
    default:
        break;
    }
    LeaveCriticalSection(&m_lock);
    WriteDebugLog(L"CWorker::PowerManagement(): ##### Return to Service Manager. (eventType==%08x)",
                  eventType);
    return 0;
}

// The registry is read once and the answer kept in m_bootTrigger, where 0 means not read yet.
// Without the value the trigger is 1, the check through WMI.
DWORD CWorker::GetBootCompleteTrigger()
{
    if (m_bootTrigger)
        return m_bootTrigger;
    m_bootTrigger = 1;
    DWORD trigger = 0;
    if (ReadMachineDword(QUOR_SERVICE_KEY, L"BootCompleteTrigger", &trigger))
    {
        m_bootTrigger = trigger;
        WriteDebugLog(L"CWorker::GetBootCompleteTrigger() Trigger type=%d", trigger);
        // Set to 0 first because a missing delay value leaves it untouched; the boot then counts
        // as complete at the first check.
        m_bootDelay = 0;
        if (trigger == 2)
        {
            ReadMachineDword(QUOR_SERVICE_KEY, L"BootCompleteDelayTime", &m_bootDelay);
            WriteDebugLog(L"CWorker::GetBootCompleteTrigger() Boot complete delay time=%d sec", m_bootDelay);
        }
    }
    return m_bootTrigger;
}

// With trigger 2 the boot is complete after a fixed delay from m_startTick. Otherwise it is
// complete once WMI accepts a connection and a query on the services; the query's rows are not
// read.
BOOL CWorker::IsWindowsBooted()
{
    if (GetBootCompleteTrigger() == 2)
    {
        DWORD now = GetTickCount();
        // The 32-bit tick count starts again at 0 after about 49.7 days. A value below the start
        // means that this happened, and the wait ends.
        if (now < m_startTick)
            return TRUE;
        // Computed in 64 bits because the delay comes from the registry: 5000000 seconds are
        // 5000000000 ms, which does not fit into 32.
        if (ULONGLONG(now - m_startTick) >= ULONGLONG(m_bootDelay) * 1000)
        {
            WriteDebugLog(L"CWorker::IsWindowsBooted() Exceeded delay time. Now boot complete");
            return TRUE;
        }
        WriteDebugLog(L"CWorker::IsWindowsBooted() Not reached at delay time.");
        return FALSE;
    }

    // The result decides about CoUninitialize at the end: only a successful call, including one on
    // an already initialised thread, has to be balanced.
    HRESULT initialised = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    BOOL booted = FALSE;
    IWbemLocator *locator = nullptr;
    IWbemServices *services = nullptr;
    IEnumWbemClassObject *enumerator = nullptr;
    BSTR space = nullptr, language = nullptr, query = nullptr;
    HRESULT result = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      reinterpret_cast<LPVOID *>(&locator));
    if (FAILED(result))
        WriteDebugLog(L"Failed to create IWbemLocator object. Error: 0x%x\n", result);
    else if (!(space = SysAllocString(L"\\\\.\\root\\cimv2")) || !(language = SysAllocString(L"WQL")) ||
             !(query = SysAllocString(L"select * from Win32_Service")))
        WriteDebugLog(L"SysAllocString failed: not enough memory");
    else if (FAILED(result = locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                    &services)))
        WriteDebugLog(L"Could not connect. Error code = 0x%X\n", result);
    else if (FAILED(services->ExecQuery(language, query, 0, nullptr, &enumerator)))
        WriteDebugLog(L"ExecQuery() failed");
    else
    {
        WriteDebugLog(L"CWorker::IsWindowsBooted() Boot completed");
        booted = TRUE;
    }
    // The branches above stop at the first failure, so each pointer is released only if it was
    // obtained. This must come before CoUninitialize; SysFreeString accepts NULL.
    if (enumerator)
        enumerator->Release();
    if (services)
        services->Release();
    if (locator)
        locator->Release();
    SysFreeString(query);
    SysFreeString(language);
    SysFreeString(space);
    if (SUCCEEDED(initialised))
        CoUninitialize();
    return booted;
}

// Any value but 1, and a missing one, means not added.
BOOL CWorker::IsTargetAdded()
{
    DWORD added = 0;
    return ReadMachineDword(QUOR_SERVICE_KEY, L"TargetAdded", &added) && added == 1;
}

BOOL CWorker::MarkTargetAdded()
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_SERVICE_KEY, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return FALSE;
    DWORD one = 1;
    LSTATUS status =
        RegSetValueExW(key, L"TargetAdded", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), sizeof(one));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// Takes only the first name, TARGET_0; the count merely has to be nonzero. *name is changed only
// on success.
BOOL CWorker::getWaitingAddTarget(std::wstring *name)
{
    DWORD count = 0;
    if (!ReadMachineDword(QUOR_SETUP_KEY, L"TARGET_COUNT", &count) || count == 0)
    {
        WriteDebugLog(L"CWorker::getWaitingAddTarget() Target count = 0");
        return FALSE;
    }
    WCHAR valueName[32];
    FormatBounded(valueName, 32, L"%s%d", L"TARGET_", 0);
    // Room for 260 bytes. A longer value makes the query fail and counts as no target.
    WCHAR buffer[130] = {};
    DWORD type = 0, size = sizeof(buffer);
    LSTATUS status = ERROR_FILE_NOT_FOUND;
    if (HKEY key = openMachineKey(QUOR_SETUP_KEY, KEY_READ))
    {
        status = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS || type != REG_SZ)
    {
        WriteDebugLog(L"CWorker::getWaitingAddTarget() Failed to get target name.[%s]", valueName);
        return FALSE;
    }
    // The characters stored, up to the first NUL: a value without one, or with an odd byte count,
    // ends where its whole characters end.
    size_t characters = size / sizeof(WCHAR);
    name->assign(buffer, characters);
    size_t nul = name->find(L'\0');
    if (nul != std::wstring::npos)
        name->resize(nul);
    return TRUE;
}

// A missing value gives 0, so the region is added without flags.
DWORD CWorker::getDefaultAreaFlags()
{
    DWORD flags = 0;
    if (ReadMachineDword(QUOR_NVC_TARGET_KEY, L"DefaultAreaFlags", &flags))
        WriteDebugLog(L"CWorker::getDefaultAreaFlags() Set default area flags = 0x%x", flags);
    return flags;
}

namespace
{
// A record's identifier (at most its field's size) in the thread's ANSI code page.
std::wstring identifierOf(const QB_DEVICE_INFO &device)
{
    // The length comes from the driver's record and is cut to the field's size, so the conversion
    // stays inside the array.
    int length = int(device.identifierLength < QB_DEVICE_IDENTIFIER_SIZE ? device.identifierLength
                                                                         : QB_DEVICE_IDENTIFIER_SIZE);
    WCHAR identifier[QB_DEVICE_IDENTIFIER_SIZE + 1] = {};
    // A length of 0 is kept away from the conversion, which treats it as an error; the result is
    // then an empty name.
    int converted = length ? MultiByteToWideChar(CP_ACP, 0, device.identifier, length, identifier,
                                                 QB_DEVICE_IDENTIFIER_SIZE)
                           : 0;
    return std::wstring(identifier, converted);
}
} // namespace

// Asks the driver afresh at each call. A failed allocation or query gives FALSE, which callers
// take as not cached.
BOOL CWorker::isTargetCached(const std::wstring &name)
{
    auto *devices = static_cast<PQB_DEVICE_INFO>(std::calloc(QB_MAX_DEVICE_RECORDS, sizeof(QB_DEVICE_INFO)));
    ULONG count = QB_MAX_DEVICE_RECORDS;
    BOOL cached = FALSE;
    // The driver's count is checked against the array's size as well, so a larger count does not
    // lead past the records.
    if (devices && m_drv.get_devices_info(devices, &count))
        for (ULONG i = 0; i < count && i < QB_MAX_DEVICE_RECORDS && !cached; ++i)
            cached = (devices[i].devFlags & QB_DEVFLAG_IN_CACHE_MAP) && identifierOf(devices[i]) == name;
    std::free(devices);
    return cached;
}

// Returns TRUE only when the driver took the target in this call. The separate m_targetConfirmed
// says whether nothing is left to do, and Run bases the self-stop on it.
BOOL CWorker::addTargets()
{
    m_targetConfirmed = FALSE;
    std::wstring target;
    if (IsTargetAdded())
    {
        // The mark goes in before the attempt: only the driver's map says the attempt took.
        if (!getWaitingAddTarget(&target) || isTargetCached(target))
        {
            m_targetConfirmed = TRUE;
            WriteDebugLog(L"CWorker::addTargets() Already targets have been added");
            return FALSE;
        }
        if (m_serviceStatus < QUOR_SVC_STATUS_STARTED)
        {
            WriteDebugLog(L"CWorker::addTargets() Core not running. Stop to add targets");
            return FALSE;
        }
        WriteDebugLog(L"CWorker::addTargets() The target marked as added is not cached. Try again [%s]",
                      target.c_str());
    }
    else
    {
        // Left before the mark is written, so the next start of the service begins as if no
        // attempt had been made.
        if (m_serviceStatus < QUOR_SVC_STATUS_STARTED)
        {
            WriteDebugLog(L"CWorker::addTargets() Core not running. Stop to add targets");
            return FALSE;
        }
        if (!MarkTargetAdded())
        {
            WriteDebugLog(L"CWorker::addTargets() Failed to mark as add comp");
            return FALSE;
        }
        // No name from the setup is a finished state too: with the mark just written, Run goes on
        // to disable and stop the service.
        if (!getWaitingAddTarget(&target))
        {
            m_targetConfirmed = TRUE;
            WriteDebugLog(L"CWorker::addTargets() No targets are set during setup process");
            return FALSE;
        }
    }
    WriteDebugLog(L"CWorker::addTargets() Target should be added [%s]", target.c_str());
    auto *devices = static_cast<PQB_DEVICE_INFO>(std::calloc(QB_MAX_DEVICE_RECORDS, sizeof(QB_DEVICE_INFO)));
    ULONG count = QB_MAX_DEVICE_RECORDS;
    if (!devices || !m_drv.get_devices_info(devices, &count))
    {
        WriteDebugLog(L"CWorker::addTargets() Can't get devices ifno");
        std::free(devices);
        return FALSE;
    }
    if (count > QB_MAX_DEVICE_RECORDS)
        count = QB_MAX_DEVICE_RECORDS;
    DWORD areaFlags = getDefaultAreaFlags();
    BOOL added = FALSE, found = FALSE;
    for (ULONG i = 0; i < count && !found; ++i)
    {
        const QB_DEVICE_INFO &device = devices[i];
        // Skipped before the name is compared, so a target that is already in the map ends as not
        // found and is not added twice.
        if (device.devFlags & QB_DEVFLAG_IN_CACHE_MAP)
        {
            WriteDebugLog(L"CWorker::addTargets() This[0x%x] has been added already.", device.osiNumber);
            continue;
        }
        if (identifierOf(device) != target)
            continue;
        found = TRUE;
        WriteDebugLog(L"CWorker::addTargets() Found target");
        // Only the first of the four regions is filled, from block 0 to the device's last one; the
        // others stay zero.
        QB_REGION regions[4] = {};
        regions[0].start = 0;
        regions[0].end = device.lastLba;
        regions[0].reserved = 0;
        regions[0].type = areaFlags;
        DWORD refusal = 0;
        // Up to five attempts with four pauses of five seconds, so a driver that keeps refusing
        // holds the worker here for about 20 seconds.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            // Cleared first, so that the code read after the call cannot be left over from an
            // earlier one. GetLastError is read before any logging for the same reason.
            SetLastError(ERROR_SUCCESS);
            BOOL took = m_drv.add_device_to_map(ULONG(device.osiNumber), regions);
            refusal = GetLastError();
            if (took)
            {
                WriteDebugLog(L"CWorker.addTargets():Device OSI=0x%x has been added as target",
                              device.osiNumber);
                added = TRUE;
                break;
            }
            // Only the last refusal goes to the event log, with the target's name and the last
            // error code.
            if (attempt == 4)
            {
                WriteDebugLog(L"CWorker.addTargets():Retry over. Failed to add the device");
                WCHAR insert[QB_DEVICE_IDENTIFIER_SIZE + 48];
                FormatBounded(insert, QB_DEVICE_IDENTIFIER_SIZE + 48, L"%s (status 0x%X)", target.c_str(),
                              refusal);
                WriteServiceEvent(EVENTLOG_ERROR_TYPE, MSG_TARGET_REFUSED, insert);
                break;
            }
            WriteDebugLog(L"CWorker.addTargets():Failed to add the device. Retry after 5sec(left=%d)",
                          3 - attempt);
            Sleep(5000);
        }
    }
    std::free(devices);
    if (!found)
    {
        WriteDebugLog(L"CWorker::addTargets() No targets found should be added");
        return FALSE;
    }
    // Done after a refusal too, so the published record shows the driver's state after the
    // attempts.
    UpdateDriverStatus();
    LoadNvcMap();
    UpdateInfoView(FALSE);
    // The driver's success alone is not enough; the target must also show up in its map when asked
    // again.
    m_targetConfirmed = added && isTargetCached(target);
    return added;
}

// Changes only the start type, which counts from the next start; the running service goes on until
// stopService. A failure is logged and does not keep Run from the next step.
void CWorker::disableService()
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
    {
        WriteDebugLog(L"+ Couldn't open service manager");
        return;
    }
    SC_HANDLE service = OpenServiceW(manager, QUOR_SERVICE_NAME, SERVICE_ALL_ACCESS);
    if (!service)
        WriteDebugLog(L"+ Couldn't open service");
    else
    {
        if (ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
            WriteDebugLog(L"- ChangeServiceConfig( SERVICE_DISABLED ) Success !! ");
        else
            WriteDebugLog(L" ChangeServiceConfig() Error !! ");
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
}

// Has sc.exe send the stop instead of ending the loop directly, so the service ends through its
// normal control path. It does not wait for sc.exe, because the stop it sends is handled by the
// loop that follows this call.
void CWorker::stopService()
{
    // The worker's start-up ends before the main thread reports RUNNING; sc.exe's stop must not
    // reach the manager in between.
    if (m_runningReported &&
        WaitForSingleObject(m_runningReported, QUOR_RUNNING_REPORT_WAIT_MS) != WAIT_OBJECT_0)
        WriteDebugLog(L" stopService(): no RUNNING report within %d ms", QUOR_RUNNING_REPORT_WAIT_MS);
    // sc.exe from the system folder by its full path: never a program of that name beside the
    // service or in its current directory.
    WCHAR system[MAX_PATH] = {};
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // The eight characters left free are those of "\sc.exe" and the NUL.
    if (length == 0 || length >= MAX_PATH - 8)
    {
        WriteDebugLog(L" ExecCommand(): Failed !! <GetSystemDirectory> err=%d", GetLastError());
        return;
    }
    std::wstring program = std::wstring(system) + L"\\sc.exe";
    std::wstring command = L"\"" + program + L"\" stop " QUOR_SERVICE_NAME;
    WCHAR module[MAX_PATH] = {};
    DWORD moduleLength = GetModuleFileNameW(nullptr, module, MAX_PATH);
    // A length of MAX_PATH means the path was cut, and it is then treated as empty.
    std::wstring folder(module, moduleLength < MAX_PATH ? moduleLength : 0);
    // Cuts after the last backslash: C:\A\svc.exe becomes C:\A\. Without a backslash the folder is
    // empty, and sc.exe inherits the current directory.
    folder.erase(folder.find_last_of(L'\\') == std::wstring::npos ? 0 : folder.find_last_of(L'\\') + 1);
    WriteDebugLog(L"***** command = %s ******", command.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into its command line, so it gets a copy and the original stays
    // intact for the log.
    std::wstring line = command;
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &startup, &process))
    {
        WriteDebugLog(L" ExecCommand(): Success !! <exeFile=%s>", program.c_str());
        // Closing the handles does not end the new process; it only gives up this process's hold
        // on it.
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    else
        WriteDebugLog(L" ExecCommand(): Failed !! <command=%s> err=%d", command.c_str(), GetLastError());
}

void CWorker::deleteDriverDelay()
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0,
                                   KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"CWorker::Run() : RegOpenKeyEx(%s) = %d.", QUOR_DRIVER_PARAMETERS_KEY, status);
        return;
    }
    status = RegDeleteValueW(key, L"Delay");
    if (status != ERROR_SUCCESS)
        WriteDebugLog(L"CWorker::Run() : RegQueryValueEx(%s) = %d.", L"Delay", status);
    RegCloseKey(key);
}

// Releases what RunInit created, whole or in part. Each member is reset once released, so a second
// call finds nothing to do.
void CWorker::TermInfoView()
{
    // First of all the callback is taken back, because it sets m_statusEvent, which is closed
    // further down.
    if (m_registration)
    {
        m_drv.unregister_event_callback(m_registration);
        m_registration = nullptr;
    }
    if (m_infoView)
    {
        // Another process's handle may keep the record after this one goes: without its magic no
        // reader takes it for the state of a running service.
        DWORD taken = WaitForSingleObject(m_infoMutex, QUOR_INFO_VIEW_MUTEX_WAIT_MS);
        // Cleared even when the mutex could not be had in time; only the release depends on owning
        // it.
        std::memset(m_infoView->magic, 0, sizeof(m_infoView->magic));
        if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED)
            ReleaseMutex(m_infoMutex);
        UnmapViewOfFile(m_infoView);
        m_infoView = nullptr;
    }
    if (m_infoMapping)
    {
        CloseHandle(m_infoMapping);
        m_infoMapping = nullptr;
    }
    if (m_infoMutex)
    {
        CloseHandle(m_infoMutex);
        m_infoMutex = nullptr;
        WriteDebugLog(L"CWorker::TermInfoView() Mutex has been closed");
    }
    // The service control manager's thread signals this event under the same lock.
    EnterCriticalSection(&m_lock);
    if (m_powerEvent)
    {
        CloseHandle(m_powerEvent);
        m_powerEvent = nullptr;
    }
    LeaveCriticalSection(&m_lock);
    // The receiver signals m_messageEvent from its own thread, so it has to end before that event
    // is closed.
    m_receiver.Terminate();
    if (m_messageEvent)
    {
        CloseHandle(m_messageEvent);
        m_messageEvent = nullptr;
    }
    if (m_statusEvent)
    {
        CloseHandle(m_statusEvent);
        m_statusEvent = nullptr;
    }
    std::free(m_nvcMap);
    // The destructor frees the map again; the null makes that harmless.
    m_nvcMap = nullptr;
}
