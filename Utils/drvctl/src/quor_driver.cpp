#include "quor_driver.h"

#include "debug_log.h"
#include "quor_device.h"

#include <atomic>
#include <cstring>
#include <new>

namespace
{

constexpr DWORD kThreadEndWaitMs = 3000;
constexpr int kUnregisterAttempts = 3;
constexpr ULONG kCancelTimeout = 10;

// The caller clears the flag to stop a loop; the loop clears it when it ends.
ULONG loadRunning(PQDRV_EVENT_REGISTRATION registration)
{
    return std::atomic_ref<ULONG>(registration->running).load();
}
void storeRunning(PQDRV_EVENT_REGISTRATION registration, ULONG value)
{
    std::atomic_ref<ULONG>(registration->running).store(value);
}

// One request on the overlapped handle given, with its own event.
BOOL callOverlapped(CQuorDriver &driver, HANDLE device, ULONG code, PVOID buffer, ULONG length)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
    {
        WriteDebugLog(L"CQuorDriver::callDriverOverlapped() CreateEvent error. err = %d", GetLastError());
        return FALSE;
    }
    BOOL result = driver.callDriver(device, code, buffer, length, buffer, length, &overlapped);
    CloseHandle(overlapped.hEvent);
    return result;
}

// Sends a record whose header leads it and reports its status word.
template <class Record> BOOL sendRecord(CQuorDriver &driver, ULONG code, Record &record)
{
    qdevInitHeader(record.header);
    if (!driver.callDriverSync(code, &record, sizeof(record), &record, sizeof(record)))
        return FALSE;
    WriteDebugLog(L"callDriver return status 0x%x", record.header.status);
    if (!qdrvStatusOk(record.header.status))
    {
        // The driver's own answer, for a caller that reports why it was refused.
        SetLastError(record.header.status);
        return FALSE;
    }
    return TRUE;
}

} // namespace

CQuorDriver::CQuorDriver()
    : m_hDevice(INVALID_HANDLE_VALUE), m_driverInfo(new (std::nothrow) UCHAR[QB_DRIVER_INFO_BASE_LENGTH]()),
      m_hOverlapped(INVALID_HANDLE_VALUE), m_registrations(nullptr), m_count(0), m_capacity(0)
{
}

CQuorDriver::~CQuorDriver()
{
    WriteDebugLog(L"CQuorDriver::~CQuorDriver() IN");
    unregisterAllCallback();
    // A thread whose callback held it through every attempt must still end before its
    // registration can go.
    while (m_count > 0)
        forceEnd(m_registrations[m_count - 1]);
    closeDevice();
    closeDevice2();
    delete[] m_driverInfo;
    delete[] m_registrations;
}

BOOL CQuorDriver::initialize()
{
    return qdevInitialize(*this, m_driverInfo);
}

BOOL CQuorDriver::getDriverInfo(PVOID info32)
{
    return qdevGetDriverInfo(*this, info32);
}

BOOL CQuorDriver::getDriverInfoEx(PVOID info68)
{
    WriteDebugLog(L"CQuorDriver::getDriverInfoEx() IN");
    if (!info68)
        return FALSE;
    std::memset(info68, 0, QB_DRIVER_INFO_SECTION1_LENGTH);
    std::memcpy(info68, QB_IOCTL_SIGNATURE, 8);
    return callDriverSync(QB_IOCTL_GET_DRIVER_INFO, info68, QB_DRIVER_INFO_SECTION1_LENGTH, info68,
                          QB_DRIVER_INFO_SECTION1_LENGTH);
}

BOOL CQuorDriver::getDriverInfoEx2(PVOID info236)
{
    WriteDebugLog(L"CQuorDriver::getDriverInfoEx2() IN");
    constexpr ULONG kLength = 236; // sections 1 and 2, and 8 bytes the driver leaves as sent
    if (!info236)
        return FALSE;
    std::memset(info236, 0, kLength);
    std::memcpy(info236, QB_IOCTL_SIGNATURE, 8);
    return callDriverSync(QB_IOCTL_GET_DRIVER_INFO, info236, kLength, info236, kLength);
}

BOOL CQuorDriver::getDevicesInfo(PQB_DEVICE_INFO devices, PULONG count)
{
    WriteDebugLog(L"CQuorDriver::getDevicesInfo() IN");
    if (!devices || !count || *count == 0)
        return FALSE;
    auto *list = new (std::nothrow) QB_DEVICES_INFO();
    if (!list)
        return FALSE;
    std::memcpy(list->header.signature, QB_IOCTL_SIGNATURE, 8);
    list->header.count = QB_MAX_DEVICE_RECORDS;
    if (!callDriverSync(QB_IOCTL_GET_DEVICES_INFO, list, sizeof(*list), list, sizeof(*list)))
    {
        WriteDebugLog(L"CQuorDriver::getDevicesInfo() Failed to call DeviceIoControl");
        delete list;
        return FALSE;
    }
    ULONG records = list->header.count < QB_MAX_DEVICE_RECORDS ? list->header.count : QB_MAX_DEVICE_RECORDS;
    *count = records;
    std::memcpy(devices, list->devices, records * sizeof(QB_DEVICE_INFO));
    WriteDebugLog(L"CQuorDriver::getDevicesInfo() OUT(Devices=%d)", records);
    delete list;
    return TRUE;
}

BOOL CQuorDriver::start(ULONG osiNumber, ULONG uniqueId, ULONG FixedNum, ULONG BitsHdd)
{
    WriteDebugLog(L"CQuorDriver::start() IN");
    QB_START_REQUEST request{};
    request.osiNumber = static_cast<LONG>(osiNumber);
    request.uniqueId = uniqueId;
    request.FixedNum = static_cast<LONG>(FixedNum);
    request.BitsHdd = BitsHdd;
    return sendRecord(*this, QB_IOCTL_START, request);
}

BOOL CQuorDriver::sendHeaderOnly(ULONG code)
{
    struct
    {
        QB_IOCTL_HEADER header;
    } request{};
    return sendRecord(*this, code, request);
}

BOOL CQuorDriver::sendSlot(ULONG code, ULONG slot)
{
    QB_SLOT_REQUEST request{};
    request.osiNumber = slot;
    return sendRecord(*this, code, request);
}

BOOL CQuorDriver::stop()
{
    WriteDebugLog(L"CQuorDriver::stop() IN");
    return sendHeaderOnly(QB_IOCTL_STOP);
}

BOOL CQuorDriver::flush()
{
    WriteDebugLog(L"CQuorDriver::flush() IN");
    return sendHeaderOnly(QB_IOCTL_FLUSH);
}

BOOL CQuorDriver::bootComplete()
{
    WriteDebugLog(L"CQuorDriver::bootComplete() IN");
    return sendHeaderOnly(QB_IOCTL_BOOT_COMPLETE);
}

BOOL CQuorDriver::startWB2WT(ULONG slot)
{
    WriteDebugLog(L"CQuorDriver::startWB2WT() IN");
    return sendSlot(QB_IOCTL_START_WB2WT, slot);
}

BOOL CQuorDriver::forceVolatile(ULONG slot)
{
    WriteDebugLog(L"CQuorDriver::forceVolatile() IN");
    return sendSlot(QB_IOCTL_FORCE_VOLATILE, slot);
}

BOOL CQuorDriver::addDevice(ULONG osiNumber, const QB_REGION *regions)
{
    WriteDebugLog(L"CQuorDriver::addDevice() IN");
    QB_ADD_DEVICE_REQUEST request{};
    request.osiNumber = osiNumber;
    if (regions)
        std::memcpy(request.regions, regions, sizeof(request.regions));
    return sendRecord(*this, QB_IOCTL_ADD_DEVICE, request);
}

BOOL CQuorDriver::removeDevice(ULONG osiNumber, const void *identifier, ULONG length)
{
    WriteDebugLog(L"CQuorDriver::removeDevice() IN");
    if (length > QB_REMOVE_IDENTIFIER_SIZE || (length && !identifier))
    {
        WriteDebugLog(L"CQuorDriver::removeDevice() Invalid identifier. length=%d", length);
        return FALSE;
    }
    QB_REMOVE_DEVICE_REQUEST request{};
    request.osiNumber = static_cast<LONG>(osiNumber);
    request.identifierLength = length;
    if (length)
        std::memcpy(request.identifier, identifier, length);
    return sendRecord(*this, QB_IOCTL_REMOVE_DEVICE, request);
}

BOOL CQuorDriver::getConfigAndStats(PQB_CONF_AND_STATS record)
{
    WriteDebugLog(L"CQuorDriver::getConfigAndStats() IN");
    if (!record)
        return FALSE;
    auto *request = new (std::nothrow) QB_CONF_AND_STATS_REQUEST();
    if (!request)
        return FALSE;
    BOOL ok = sendRecord(*this, QB_IOCTL_GET_CONFIG_AND_STATS, *request);
    if (ok)
        std::memcpy(record, &request->record, sizeof(request->record));
    delete request;
    return ok;
}

BOOL CQuorDriver::readNvcMap(PVOID map512)
{
    WriteDebugLog(L"CQuorDriver::readNvcMap() IN");
    if (!map512)
        return FALSE;
    auto *request = new (std::nothrow) QB_NVC_MAP_REQUEST();
    if (!request)
        return FALSE;
    BOOL ok = sendRecord(*this, QB_IOCTL_READ_NVC_MAP, *request);
    if (ok)
        std::memcpy(map512, request->map, sizeof(request->map));
    delete request;
    return ok;
}

BOOL CQuorDriver::setQbrParameter(ULONGLONG value)
{
    WriteDebugLog(L"CQuorDriver::setQbrParameter() IN");
    QB_QBR_PARAMETER_REQUEST request{};
    request.residentStatus = value;
    return sendRecord(*this, QB_IOCTL_SET_QBR_PARAMETER, request);
}

BOOL CQuorDriver::notifyFixedArea(const ULONGLONG *values)
{
    WriteDebugLog(L"CQuorDriver::notifyFixedArea() IN");
    if (!values)
        return FALSE;
    QB_FIXED_AREA_REQUEST request{};
    std::memcpy(request.values, values, sizeof(request.values));
    WriteDebugLog(L"CQuorDriver::notifyFixedArea() LBA = %I64d", request.values[0]);
    return sendRecord(*this, QB_IOCTL_NOTIFY_FIXED_AREA, request);
}

// ---- Event callbacks ----

PQDRV_EVENT_REGISTRATION CQuorDriver::registerCallback(QDRV_EVENT_CALLBACK callback, ULONG timeout,
                                                       PVOID user, ULONG type)
{
    WriteDebugLog(L"CQuorDriver::registerCallback() IN");
    if (!callback)
        return nullptr;
    HANDLE device = openDevice2();
    if (!device)
        return nullptr;
    auto *registration = new (std::nothrow) QDRV_EVENT_REGISTRATION{};
    if (!registration || !append(registration))
    {
        delete registration;
        if (m_count == 0)
            closeDevice2();
        return nullptr;
    }
    registration->overlappedHandle = device;
    registration->timeout = timeout;
    registration->callback = callback;
    registration->user = user;
    registration->owner = this;
    registration->type = type;
    // Set before the thread starts, so an unregistering that comes first still stops its loop.
    registration->running = 1;
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, waitEventThreadProc, registration, 0, &threadId);
    if (!thread)
    {
        WriteDebugLog(L"CQuorDriver::registerCallback() Failed to create a thread. err=%d", GetLastError());
        removeAt(m_count - 1);
        delete registration;
        if (m_count == 0)
            closeDevice2();
        return nullptr;
    }
    registration->thread = thread;
    WriteDebugLog(L"CQuorDriver::registerCallback() OUT(Thread=%d)", threadId);
    return registration;
}

DWORD WINAPI CQuorDriver::waitEventThreadProc(LPVOID parameter)
{
    auto *registration = static_cast<PQDRV_EVENT_REGISTRATION>(parameter);
    WriteDebugLog(L"Callback waitEvent() start(Thread=%d)", GetCurrentThreadId());
    static_cast<CQuorDriver *>(registration->owner)->waitEvent(registration);
    WriteDebugLog(L"Callback waitEvent() end(Thread=%d)", GetCurrentThreadId());
    return 0;
}

BOOL CQuorDriver::waitEvent(PQDRV_EVENT_REGISTRATION registration)
{
    auto *request = new (std::nothrow) QB_EVENT_REQUEST;
    if (!request)
    {
        registration->callback(0, QDRV_CALLBACK_FAILED, registration->user);
        return TRUE;
    }
    while (loadRunning(registration) == 1)
    {
        qdevInitHeader(request->header);
        request->Type = registration->type;
        request->Timeout = registration->timeout;
        request->Tag = reinterpret_cast<ULONG64>(registration);
        WriteDebugLog(L"Thread(%d) Timeout=0x%x Type=0x%x Tag = 0x%I64x", GetCurrentThreadId(),
                      request->Timeout, request->Type, request->Tag);
        // The registration's own copy of the handle: the owner's field belongs to its caller thread.
        if (!callOverlapped(*this, registration->overlappedHandle, QB_IOCTL_WAIT_EVENT, request,
                            sizeof(*request)))
        {
            registration->callback(0, QDRV_CALLBACK_FAILED, registration->user);
            break;
        }
        ULONG status = request->header.status;
        if (status == QB_IOCTL_STATUS_TIMEOUT)
        {
            registration->callback(QB_IOCTL_STATUS_TIMEOUT, QDRV_CALLBACK_TIMEOUT, registration->user);
            continue;
        }
        if (!qdrvStatusOk(status))
        {
            WriteDebugLog(L"Error Return(%x)", status);
            break;
        }
        if (status == QB_IOCTL_STATUS_SUCCESS)
        {
            WriteDebugLog(L"An event received.");
            registration->callback(QB_IOCTL_STATUS_SUCCESS, QDRV_CALLBACK_EVENT, registration->user);
            continue;
        }
        WriteDebugLog(status == QB_IOCTL_STATUS_CANCELLED ? L"Request canceled"
                      : status == 0                       ? L"Invalid status"
                                                          : L"Unknown status");
        break;
    }
    storeRunning(registration, 0);
    delete request;
    return TRUE;
}

BOOL CQuorDriver::cancelEvent(PQDRV_EVENT_REGISTRATION registration)
{
    WriteDebugLog(L"CQuorDriver::cancelEvent() IN");
    QB_EVENT_REQUEST request{};
    qdevInitHeader(request.header);
    request.Type = registration->type;
    request.Timeout = kCancelTimeout;
    request.Tag = reinterpret_cast<ULONG64>(registration);
    if (callOverlapped(*this, registration->overlappedHandle, QB_IOCTL_CANCEL_EVENT, &request,
                       sizeof(request)))
    {
        WriteDebugLog(L"callDriver return status 0x%x", request.header.status);
        if (request.header.status == QB_IOCTL_STATUS_SUCCESS)
            WriteDebugLog(L"Request canceled.");
    }
    return TRUE;
}

BOOL CQuorDriver::unregisterCallback(PQDRV_EVENT_REGISTRATION registration)
{
    WriteDebugLog(L"CQuorDriver::unregisterCallback() IN");
    LONG index = indexOf(registration);
    if (index < 0)
    {
        WriteDebugLog(L"CQuorDriver::unregisterCallback() Not registered");
        return FALSE;
    }
    // A callback in progress then ends the loop instead of queueing another wait.
    storeRunning(registration, 0);
    for (int retry = 1;
         retry <= kUnregisterAttempts && WaitForSingleObject(registration->thread, 0) != WAIT_OBJECT_0;
         ++retry)
    {
        WriteDebugLog(L"Thread is still running. retry=%d", retry);
        cancelEvent(registration);
        if (WaitForSingleObject(registration->thread, kThreadEndWaitMs) != WAIT_OBJECT_0)
            WriteDebugLog(L"Try next");
    }
    if (WaitForSingleObject(registration->thread, 0) != WAIT_OBJECT_0)
    {
        WriteDebugLog(L"CQuorDriver::unregisterCallback() Thread does not end; kept");
        return FALSE;
    }
    release(index);
    return TRUE;
}

BOOL CQuorDriver::unregisterAllCallback()
{
    WriteDebugLog(L"CQuorDriver::unregisterAllCallback() IN(Events=%d)", m_count);
    for (LONG i = m_count - 1; i >= 0; --i)
        unregisterCallback(m_registrations[i]);
    return TRUE;
}

void CQuorDriver::forceEnd(PQDRV_EVENT_REGISTRATION registration)
{
    // Every wait on the shared handle goes (the others are gone already); a wait queued after a
    // cancel is caught by the next round.
    while (WaitForSingleObject(registration->thread, 0) != WAIT_OBJECT_0)
    {
        CancelIoEx(registration->overlappedHandle, nullptr);
        cancelEvent(registration);
        WaitForSingleObject(registration->thread, kThreadEndWaitMs);
    }
    release(indexOf(registration));
}

void CQuorDriver::release(LONG index)
{
    PQDRV_EVENT_REGISTRATION registration = m_registrations[index];
    CloseHandle(registration->thread);
    removeAt(index);
    delete registration;
    if (m_count == 0)
        closeDevice2();
}

LONG CQuorDriver::indexOf(PQDRV_EVENT_REGISTRATION registration) const
{
    for (LONG i = 0; registration && i < m_count; ++i)
        if (m_registrations[i] == registration)
            return i;
    return -1;
}

BOOL CQuorDriver::append(PQDRV_EVENT_REGISTRATION registration)
{
    if (m_count == m_capacity)
    {
        LONG capacity = m_capacity ? m_capacity * 2 : 1;
        auto *grown = new (std::nothrow) PQDRV_EVENT_REGISTRATION[capacity];
        if (!grown)
            return FALSE;
        for (LONG i = 0; i < m_count; ++i)
            grown[i] = m_registrations[i];
        delete[] m_registrations;
        m_registrations = grown;
        m_capacity = capacity;
    }
    m_registrations[m_count++] = registration;
    return TRUE;
}

void CQuorDriver::removeAt(LONG index)
{
    for (LONG i = index; i + 1 < m_count; ++i)
        m_registrations[i] = m_registrations[i + 1];
    --m_count;
}

// ---- Requests and handles ----

BOOL CQuorDriver::callDriver(HANDLE device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                             ULONG outputLength, LPOVERLAPPED overlapped)
{
    DWORD bytes = 0;
    if (DeviceIoControl(device, code, input, inputLength, output, outputLength, &bytes, overlapped))
        return TRUE;
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING && overlapped)
        return qdevFinishPending(device, overlapped);
    WriteDebugLog(L"DeviceIoControl error. err = %d", error);
    return FALSE;
}

BOOL CQuorDriver::callDriverSync(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength)
{
    return callDriver(m_hDevice, code, input, inputLength, output, outputLength, nullptr);
}

BOOL CQuorDriver::callDriverOverlapped(ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                       ULONG outputLength)
{
    return qdevCallOverlapped(*this, m_hOverlapped, code, input, inputLength, output, outputLength);
}

BOOL CQuorDriver::openDevice()
{
    return qdevOpenDevice(m_hDevice);
}

BOOL CQuorDriver::closeDevice()
{
    return qdevCloseDevice(m_hDevice);
}

BOOL CQuorDriver::noOperation()
{
    return TRUE;
}

HANDLE CQuorDriver::openDevice2()
{
    return qdevOpenDevice2(m_hOverlapped);
}

BOOL CQuorDriver::closeDevice2()
{
    return qdevCloseDevice(m_hOverlapped);
}
