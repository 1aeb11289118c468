// The status record and the model behind it: the driver's status, the NVC map copy, the NVC
// configuration and the hourly statistics.
#include "worker.h"

#include "service_defs.h"

#include "aclapi.h"
#include "debug_log.h"
#include "sddl.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// Copies the value out byte by byte, so the offset needs no alignment: UpdateStats() reads 8-byte
// values at offsets such as 100 and 116. There is no bounds check; the caller must keep offset
// plus sizeof(T) inside the buffer.
template <class T> T readAt(const void *base, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const UCHAR *>(base) + offset, sizeof(T));
    return value;
}

// 2^bits, or 0 for a shift the field cannot hold.
ULONGLONG power2(UCHAR bits)
{
    // A shift of 12 gives 4096. From 32 on the result is 0, which also keeps the shift within the
    // width of the 64-bit operand.
    return bits < 32 ? (1ULL << bits) : 0;
}

// The stamp is packed BCD, so printing each byte in hex gives its decimal digits: bytes 0x20 and
// 0x24 come out as 2024.
void logBcdTime(LPCWSTR what, const UCHAR *stamp)
{
    QB_BCD_TIME time;
    std::memcpy(&time, stamp, sizeof(time));
    WriteDebugLog(L"CWorker::UpdateStats() %s %02x%02x/%02x/%02x %02x:%02x:%02x", what, time.century,
                  time.year, time.month, time.day, time.hour, time.minute, time.second);
}

// An object of the record's name that outlived the service's last run, because another process
// still holds a handle to it: the service's own when SYSTEM or the administrators own it, as
// nobody else can make them its owner.
BOOL ownedBySystem(HANDLE object)
{
    // The owner SID points into the descriptor rather than being a copy, so the descriptor may be
    // freed only after the comparisons below.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // An owner that cannot be read counts as a foreign one, so the caller gives the object up.
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS)
        return FALSE;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr, administrators = nullptr;
    BOOL own = FALSE;
    // If either SID cannot be built, the result stays FALSE. The first may exist when the second
    // failed, hence the separate null checks before freeing.
    if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system) &&
        AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                 0, &administrators))
        own = EqualSid(owner, system) || EqualSid(owner, administrators);
    if (system)
        FreeSid(system);
    if (administrators)
        FreeSid(administrators);
    LocalFree(descriptor);
    return own;
}

} // namespace

// Creates the mutex first, then the mapping it guards, then the view. TRUE means all three exist;
// on FALSE none is left open, so m_infoView stays null and UpdateInfoView() does nothing.
BOOL CWorker::InitializeInfoView()
{
    PSECURITY_DESCRIPTOR mutexDescriptor = nullptr, mappingDescriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(QUOR_INFO_VIEW_MUTEX_SDDL, SDDL_REVISION_1,
                                                              &mutexDescriptor, nullptr) ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(QUOR_INFO_VIEW_MAPPING_SDDL, SDDL_REVISION_1,
                                                              &mappingDescriptor, nullptr))
    {
        // The first descriptor may have been converted when the second failed. LocalFree accepts
        // null, so one call covers both cases.
        LocalFree(mutexDescriptor);
        return FALSE;
    }
    // These attributes take effect only when the call really creates the object. An object that
    // already exists keeps its own security, which is why its owner is checked below.
    SECURITY_ATTRIBUTES mutexAttributes{sizeof(mutexAttributes), mutexDescriptor, FALSE};
    SECURITY_ATTRIBUTES mappingAttributes{sizeof(mappingAttributes), mappingDescriptor, FALSE};
    BOOL created = FALSE;
    // Up to four attempts with a second between them, so a foreign mutex holds start-up for about
    // three seconds before the method gives up.
    for (int attempt = 1;; ++attempt)
    {
        m_infoMutex = CreateMutexW(&mutexAttributes, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
        if (!m_infoMutex)
        {
            WriteDebugLog(L"CWorker::InitializeInfoView() Failed to create a mutex object. err=%d",
                          GetLastError());
            break;
        }
        // Creation also succeeds when the name is taken and returns a handle to the existing
        // object. Only the last error tells the two apart, so it must be read before any other
        // call can change it.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
        if (ownedBySystem(m_infoMutex))
        {
            WriteDebugLog(L"CWorker::InitializeInfoView() The mutex object already exist. Opened it again.");
            break;
        }
        // The handle has to be closed before the next attempt, as our own handle would keep the
        // foreign object and its name alive.
        CloseHandle(m_infoMutex);
        m_infoMutex = nullptr;
        WriteDebugLog(L"CWorker::InitializeInfoView() The mutex object already exist.");
        if (attempt == 4)
        {
            WriteDebugLog(L"CWorker::InitializeInfoView() Give up retrying...");
            break;
        }
        Sleep(1000);
        WriteDebugLog(L"CWorker::InitializeInfoView() retry a mutex creation.");
    }
    if (m_infoMutex)
    {
        // Backed by the paging file, not by a file on disk. Unlike the mutex, a mapping with a
        // foreign owner is refused at once, without a retry.
        m_infoMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &mappingAttributes, PAGE_READWRITE, 0,
                                           sizeof(QUOR_INFO_VIEW), QUOR_INFO_VIEW_MAPPING_NAME);
        if (!m_infoMapping)
            WriteDebugLog(L"CWorker::InitializeInfoView() Failed to map. err=%d", GetLastError());
        else if (GetLastError() == ERROR_ALREADY_EXISTS && !ownedBySystem(m_infoMapping))
        {
            WriteDebugLog(L"CWorker::InitializeInfoView() Mapping already exist.");
            CloseHandle(m_infoMapping);
            m_infoMapping = nullptr;
        }
        else
        {
            m_infoView = static_cast<PQUOR_INFO_VIEW>(
                MapViewOfFile(m_infoMapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(QUOR_INFO_VIEW)));
            if (!m_infoView)
                WriteDebugLog(L"CWorker::InitializeInfoView() Failed to map view. err=%d", GetLastError());
            else
            {
                // A mapping that outlived the last run still holds the old record, so it is
                // cleared before the created mark is set.
                std::memset(m_infoView, 0, sizeof(QUOR_INFO_VIEW));
                m_infoView->lCreatedMark = QUOR_INFO_VIEW_CREATED_MARK;
                WriteDebugLog(L"CWorker::InitializeInfoView() Map view has been creaated");
                created = TRUE;
            }
        }
    }
    LocalFree(mutexDescriptor);
    LocalFree(mappingDescriptor);
    if (created)
        return TRUE;
    // The view needs no unmapping here: once it has been mapped, the method has already returned
    // TRUE.
    if (m_infoMapping)
    {
        CloseHandle(m_infoMapping);
        m_infoMapping = nullptr;
    }
    if (m_infoMutex)
    {
        CloseHandle(m_infoMutex);
        m_infoMutex = nullptr;
        WriteDebugLog(L"CWorker::InitializeInfoView() Mutex has been closed");
    }
    return FALSE;
}

// Publishes the model's current values and returns 1 when the service status differs from the one
// in the record. The 0 for no change is also returned when nothing could be written.
ULONG CWorker::UpdateInfoView(BOOL mutexHeld)
{
    if (!m_infoView)
    {
        WriteDebugLog(L"CWorker::UpdateInfoView() Info View is not opened");
        return 0;
    }
    // A caller that passes TRUE must already own the mutex, and gives that ownership up: the
    // release at the end runs in both cases.
    if (!mutexHeld)
    {
        DWORD taken = WaitForSingleObject(m_infoMutex, QUOR_INFO_VIEW_MUTEX_WAIT_MS);
        // An abandoned mutex still passes ownership to the waiter, so it counts as taken. Treating
        // it as a failure would leave the mutex held by this thread.
        if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED)
        {
            WriteDebugLog(L"CWorker::UpdateInfoView() Failed to wait the mutex object");
            return 0;
        }
    }
    // Built aside and copied back in one piece, so a reader sees the old record or the new one.
    std::unique_ptr<QUOR_INFO_VIEW> record(new (std::nothrow) QUOR_INFO_VIEW);
    // When the allocation fails, the old record stays as it is and the result is 0, but the mutex
    // is still released.
    ULONG changed = 0;
    if (record)
    {
        // Starting from the present contents keeps the fields not set below, such as lCreatedMark.
        std::memcpy(record.get(), m_infoView, sizeof(QUOR_INFO_VIEW));
        std::memcpy(record->magic, QUOR_INFO_VIEW_MAGIC, 4);
        record->ulTick = GetTickCount();
        record->ulVersion = QUOR_INFO_VIEW_VERSION;
        // Compared before the next line overwrites the old value. After a fresh start the old
        // value is the 0 left by InitializeInfoView().
        changed = record->ulServiceStatus != m_serviceStatus;
        record->ulServiceStatus = m_serviceStatus;
        record->nvc = m_nvcExtract;
        record->layout[0] = QUOR_INFO_VIEW_LAYOUT_0;
        record->layout[1] = QUOR_INFO_VIEW_LAYOUT_1;
        record->layout[2] = 0;
        record->layout[3] = 0;
        record->ulDriverVersion = m_driverInfo.ulDriverVersion;
        record->ulInterfaceVersion = m_driverInfo.ulInterfaceVersion;
        record->ulFeatures = m_driverInfo.ulFeatures;
        record->ulCoreStatus = m_driverInfo.ulCoreStatus;
        record->nvcConfig = m_nvcConfig;
        record->statistics = m_statistics;
        record->lTailMark = m_tailMark;
        std::memcpy(record->tail, m_tail, sizeof(m_tail));
        record->ulDeviceCount = 0;
        std::memcpy(m_infoView, record.get(), sizeof(QUOR_INFO_VIEW));
    }
    ReleaseMutex(m_infoMutex);
    WriteDebugLog(L"CWorker::UpdateInfoView() Release mutex");
    return changed;
}

// FALSE as well when the registry value cannot be read.
BOOL CWorker::isRamOnly()
{
    DWORD flags = 0;
    return ReadMachineDword(QUOR_DRIVER_PARAMETERS_KEY, L"flags_override", &flags) &&
           (flags & QUOR_FLAGS_OVERRIDE_RAM_ONLY);
}

// Writes at most one event. The first call describes the state as found, later ones the
// transition; a change that matches no case, such as between the two stopped states, writes
// nothing.
void CWorker::writeStatusEvents(ULONG previous, ULONG status)
{
    DWORD event = 0;
    if (!m_firstReported)
    {
        // Set even when the first status yields no event, so the next call is already judged as a
        // transition.
        m_firstReported = TRUE;
        if (status == QUOR_SVC_STATUS_STOPPED || status == QUOR_SVC_STATUS_STOPPED_BY_USER)
            event = MSG_CACHE_IS_DISABLED;
        else if (status == QUOR_SVC_STATUS_STARTED)
            event = isRamOnly() ? MSG_CACHE_IS_ENABLED : MSG_CACHE_NOT_WORKING;
        else if (status == QUOR_SVC_STATUS_STARTED_NVC)
            event = MSG_CACHE_IS_ENABLED;
    }
    else
    {
        // Both stopped states count as one, and so do both started ones. A move from
        // STOPPED_BY_USER to STARTED_NVC therefore writes MSG_CACHE_ENABLED.
        bool wasStopped = previous == QUOR_SVC_STATUS_STOPPED || previous == QUOR_SVC_STATUS_STOPPED_BY_USER;
        bool wasStarted = previous == QUOR_SVC_STATUS_STARTED || previous == QUOR_SVC_STATUS_STARTED_NVC;
        bool isStopped = status == QUOR_SVC_STATUS_STOPPED || status == QUOR_SVC_STATUS_STOPPED_BY_USER;
        bool isStarted = status == QUOR_SVC_STATUS_STARTED || status == QUOR_SVC_STATUS_STARTED_NVC;
        if (wasStopped && isStarted)
            event = MSG_CACHE_ENABLED;
        else if (previous == QUOR_SVC_STATUS_STARTED && status == QUOR_SVC_STATUS_STARTED_NVC)
            event = MSG_CACHE_IS_ENABLED;
        else if (previous == QUOR_SVC_STATUS_STARTED_NVC && status == QUOR_SVC_STATUS_STARTED)
            event = MSG_CACHE_NOT_WORKING;
        else if (wasStarted && isStopped)
            event = MSG_CACHE_DISABLED;
    }
    if (event)
        WriteServiceEvent(EVENTLOG_INFORMATION_TYPE, event);
}

// Asks the driver for its state, maps the core status to a service status and returns 1 when that
// is to be treated as a change. It does not publish anything; UpdateInfoView() does that.
ULONG CWorker::UpdateDriverStatus()
{
    // Cleared first, so that after a failed query the record shows zeros instead of the last
    // driver's version and features.
    std::memset(&m_driverInfo, 0, sizeof(m_driverInfo));
    UCHAR info[32] = {};
    ULONG previous = m_serviceStatus, status;
    if (m_drv.get_driver_info(info))
    {
        std::memcpy(&m_driverInfo, info, sizeof(info));
        switch (m_driverInfo.ulCoreStatus)
        {
        case 1:
            status = QUOR_SVC_STATUS_STOPPED;
            WriteDebugLog(L"CWorker::UpdateDriverStatus() Core status is [STOPPED]");
            break;
        case 2:
        case 4:
            status = QUOR_SVC_STATUS_STARTED;
            WriteDebugLog(L"CWorker::UpdateDriverStatus() Core status is [STARTED]");
            break;
        case 3:
        case 5:
            status = QUOR_SVC_STATUS_STARTED_NVC;
            WriteDebugLog(L"CWorker::UpdateDriverStatus() Core status is [STARTED W/NVC]");
            break;
        // A pending delayed start, with or without an L1 size: it counts as stopped until the
        // start fires.
        case QB_CORE_STATUS_DELAYED:
        case QB_CORE_STATUS_DELAYED_L1:
            status = QUOR_SVC_STATUS_STOPPED_BY_USER;
            WriteDebugLog(L"CWorker::UpdateDriverStatus() Core status is [DELAYED start pending]");
            break;
        default:
            status = QUOR_SVC_STATUS_INVALID;
            WriteDebugLog(L"CWorker::UpdateDriverStatus() Core status is invalid");
            break;
        }
    }
    else
    {
        status = QUOR_SVC_STATUS_NOT_WORKING;
        if (previous == QUOR_SVC_STATUS_UNKNOWN)
            WriteDebugLog(L"CWorker::UpdateDriverStatus() The driver is not working");
        else if (previous != QUOR_SVC_STATUS_NOT_WORKING)
            WriteDebugLog(L"CWorker::UpdateDriverStatus() The driver has stopped");
    }
    // An unchanged status ends here only after the first report. Until then each call goes on and
    // returns 1, so the first event is still written if m_statusLogging is turned on later.
    if (status == previous && m_firstReported)
        return 0;
    WriteDebugLog(L"CWorker::UpdateDriverStatus() Driver status changed from %d to %d", previous, status);
    if (m_statusLogging)
        writeStatusEvents(previous, status);
    m_serviceStatus = status;
    return 1;
}

// Takes the extract from the map copy, so LoadNvcMap() has to run first. Without a map the extract
// keeps its earlier contents.
void CWorker::buildNvcExtract()
{
    if (!m_nvcMap)
        return;
    m_nvcExtract.ucNvcStatus = m_nvcMap[15];
    m_nvcExtract.ucQbrStatus = m_nvcMap[77];
    m_nvcExtract.ucCoreStatus = m_nvcMap[78];
    m_nvcExtract.ucZero = 0;
    std::memcpy(m_nvcExtract.entries, m_nvcMap + 256, sizeof(m_nvcExtract.entries));
}

// Returns 0 when the copy matches the state, including when it was dropped, and 1 when the read or
// the allocation failed. It goes by m_serviceStatus, so UpdateDriverStatus() should have run
// before.
ULONG CWorker::LoadNvcMap()
{
    // Relies on the numeric order of the status constants: any value below STARTED means there is
    // no map to keep.
    if (m_serviceStatus < QUOR_SVC_STATUS_STARTED)
    {
        std::free(m_nvcMap);
        m_nvcMap = nullptr;
        return 0;
    }
    // Read into a local buffer first, so a failed read leaves the previous copy whole.
    UCHAR map[QB_NVC_MAP_SIZE];
    if (!m_drv.read_nvcmap(map))
        return 1;
    if (!m_nvcMap)
    {
        m_nvcMap = static_cast<UCHAR *>(std::malloc(QB_NVC_MAP_SIZE));
        if (!m_nvcMap)
            return 1;
    }
    std::memcpy(m_nvcMap, map, QB_NVC_MAP_SIZE);
    GetCoreConfig();
    return 0;
}

// Derives the NVC configuration from the map copy; FALSE, with the configuration untouched, when
// there is none.
BOOL CWorker::GetCoreConfig()
{
    if (!m_nvcMap)
        return FALSE;
    // Sizes in 64 bits; a shift count the field cannot take leaves the field 0.
    ULONGLONG blockKb = power2(m_nvcMap[12]) / 1024;
    // 2097152 sectors shifted right by 11 give 1024 MB.
    ULONGLONG nvcMb = readAt<ULONGLONG>(m_nvcMap, 32) >> 11; // sectors of 512 bytes, in MB
    ULONGLONG ways = power2(m_nvcMap[13]);
    ULONG flags = readAt<ULONG>(m_nvcMap, 8);
    // The two 16-bit fields become 0 when the value does not fit, as with 16 ways bits (65536),
    // while the size in MB is capped at its maximum instead.
    m_nvcConfig.usBlockKb = blockKb <= 0xFFFF ? USHORT(blockKb) : 0;
    m_nvcConfig.ulNvcMb = nvcMb <= 0xFFFFFFFF ? ULONG(nvcMb) : 0xFFFFFFFF;
    m_nvcConfig.usWays = ways <= 0xFFFF ? USHORT(ways) : 0;
    m_nvcConfig.ulFlags = flags;
    WriteDebugLog(L"CWorker::GetCoreConfig() flags=0x%x capaMB=%d MB blksize=%d KB", flags,
                  m_nvcConfig.ulNvcMb, ULONG(m_nvcConfig.usBlockKb));
    return TRUE;
}

// Adds one reading of the driver's counters to the running sums. Every successful call adds, so
// reading the same figures twice would count them twice. A reason of 1 also logs a trace.
void CWorker::UpdateStats(ULONG reason)
{
    QB_CONF_AND_STATS record;
    if (!m_drv.get_conf_and_stats(&record))
    {
        WriteDebugLog(L"CWorker::UpdateStats() QDRV_get_conf_and_stats error. ");
        // A failed read may mean the driver's state has changed, so the status is refreshed. The
        // sums and the tick stay as they were.
        UpdateDriverStatus();
        return;
    }
    const auto *bytes = reinterpret_cast<const UCHAR *>(&record);
    // Only the top two bits count, and they must equal 1: 0x40000000 is write-back, 0xC0000000 is
    // not. The mode decides which offsets are read below.
    bool writeBack = (readAt<ULONG>(bytes, 20) >> 30) == 1;
    if (reason == 1)
    {
        WriteDebugLog(writeBack ? L"CWorker::UpdateStats() Writeback Trace"
                                : L"CWorker::UpdateStats() Writethru Trace");
        UCHAR map[QB_NVC_MAP_SIZE];
        if (readAt<ULONG>(bytes, writeBack ? 232 : 176) != 0 && m_drv.read_nvcmap(map))
        {
            logBcdTime(L"QBR start time", map + 96);
            logBcdTime(L"Core start time", map + 104);
        }
    }
    DWORD now = GetTickCount();
    // The unsigned difference stays right when the tick count wraps to 0 after about 49.7 days.
    WriteDebugLog(L"CWorker.UpdateStats():time=%d", (now - m_statisticsTick) / 1000);
    m_statistics.sums[0] += readAt<ULONGLONG>(bytes, 48);
    m_statistics.sums[1] += readAt<ULONGLONG>(bytes, writeBack ? 116 : 72);
    m_statistics.sums[2] += readAt<ULONGLONG>(bytes, writeBack ? 88 : 104);
    m_statistics.sums[3] += readAt<ULONGLONG>(bytes, writeBack ? 100 : 120);
    m_statistics.sums[4] += readAt<ULONG>(bytes, 44);
    m_statistics.l1Hits += readAt<ULONG>(bytes, 56);
    m_statistics.l2Hits += readAt<ULONG>(bytes, 60);
    if (writeBack)
        WriteDebugLog(L"CWorker::UpdateStats() L1Hit = %I64d L2Hit = %I64d", m_statistics.l1Hits,
                      m_statistics.l2Hits);
    m_statistics.ucValid = 1;
    m_statisticsTick = now;
    // Replaces the whole configuration with the leading bytes of the record, including what
    // GetCoreConfig() derived from the map; whichever of the two ran last is what UpdateInfoView()
    // publishes.
    std::memcpy(&m_nvcConfig, bytes, sizeof(m_nvcConfig));
}
