#include "quor_agent.h"

#include "debug_log.h"

#include <cstring>
#include <new>

namespace
{

const WCHAR kDevicePath[] = L"\\\\.\\Pelmora";
const WCHAR kAsterisks[] = L"****************************************************************";

} // namespace

void qagentInitHeader(QB_IOCTL_HEADER &header)
{
    std::memcpy(header.signature, QB_IOCTL_SIGNATURE, sizeof(header.signature));
    header.status = 0;
    header.reserved = 0;
}

CQuorAgent::CQuorAgent()
    : m_hDevice(INVALID_HANDLE_VALUE), m_driverInfo(new (std::nothrow) UCHAR[QB_DRIVER_INFO_BASE_LENGTH]()),
      m_hOverlapped(INVALID_HANDLE_VALUE)
{
}

CQuorAgent::~CQuorAgent()
{
    closeDevice();
    closeDevice2();
    delete[] m_driverInfo;
}

BOOL CQuorAgent::initialize()
{
    WriteDebugLog(L"CQuorDriver::initialize() IN");
    if (!m_driverInfo || !openDevice())
    {
        WriteDebugLog(L"CQuorDriver::initialize() OUT...Err");
        return FALSE;
    }
    UCHAR info[QB_DRIVER_INFO_BASE_LENGTH];
    if (!getDriverInfo(info))
    {
        closeDevice();
        WriteDebugLog(L"CQuorDriver::initialize() OUT...Err");
        return FALSE;
    }
    std::memcpy(m_driverInfo, info, sizeof(info));
    WriteDebugLog(L"CQuorDriver::initialize() OUT");
    return TRUE;
}

BOOL CQuorAgent::getDriverInfo(PVOID info32)
{
    WriteDebugLog(L"CQuorDriver::getDriverInfo() IN");
    if (!info32)
        return FALSE;
    UCHAR record[QB_DRIVER_INFO_BASE_LENGTH] = {};
    std::memcpy(record, QB_IOCTL_SIGNATURE, 8);
    if (!callDriverSync(QB_IOCTL_GET_DRIVER_INFO, record, sizeof(record), record, sizeof(record)))
        return FALSE;
    std::memcpy(info32, record, sizeof(record));
    return TRUE;
}

BOOL CQuorAgent::callDriver(HANDLE device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                            ULONG outputLength, LPOVERLAPPED overlapped)
{
    WriteDebugLog(L" ");
    DWORD bytes = 0;
    BOOL result = FALSE;
    if (DeviceIoControl(device, code, input, inputLength, output, outputLength, &bytes, overlapped))
        result = TRUE;
    else if (DWORD error = GetLastError(); error == ERROR_IO_PENDING && overlapped)
    {
        DWORD wait = WaitForSingleObject(overlapped->hEvent, INFINITE);
        // The event only says that the request ended; its result says how.
        if (wait == WAIT_OBJECT_0 && GetOverlappedResult(device, overlapped, &bytes, FALSE))
        {
            WriteDebugLog(L"IO completed");
            result = TRUE;
        }
        else
            WriteDebugLog(L"IO ended abnormally. type=%d", wait == WAIT_OBJECT_0 ? GetLastError() : wait);
    }
    else
    {
        WriteDebugLog(kAsterisks);
        WriteDebugLog(L"***** DeviceIoControl() Error[GetLastError() = %d] *****", error);
        WriteDebugLog(kAsterisks);
        WriteDebugLog(overlapped ? L"[WAIT Callback] " : L"[not, WAIT Callback] ");
    }
    WriteDebugLog(L" ");
    return result;
}

BOOL CQuorAgent::callDriverSync(ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength)
{
    return callDriver(m_hDevice, code, input, inputLength, output, outputLength, nullptr);
}

BOOL CQuorAgent::callDriverOverlapped(ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                      ULONG outputLength)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
        return FALSE;
    BOOL result = callDriver(m_hOverlapped, code, input, inputLength, output, outputLength, &overlapped);
    CloseHandle(overlapped.hEvent);
    return result;
}

BOOL CQuorAgent::openDevice()
{
    WriteDebugLog(L"CQuorDriver::openDevice() IN");
    if (m_hDevice != INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CQuorDriver::openDevice() already opened");
        return TRUE;
    }
    m_hDevice = CreateFileW(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (m_hDevice == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"Can't open Device: %s\n", kDevicePath);
        return FALSE;
    }
    return TRUE;
}

BOOL CQuorAgent::closeDevice()
{
    if (m_hDevice != INVALID_HANDLE_VALUE)
        CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
    return TRUE;
}

HANDLE CQuorAgent::openDevice2()
{
    if (m_hOverlapped != INVALID_HANDLE_VALUE)
        return m_hOverlapped;
    HANDLE device = CreateFileW(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CQuorDriver::registerCallback() Can't open Device: %s\n", kDevicePath);
        return nullptr;
    }
    m_hOverlapped = device;
    return device;
}

BOOL CQuorAgent::closeDevice2()
{
    if (m_hOverlapped != INVALID_HANDLE_VALUE)
        CloseHandle(m_hOverlapped);
    m_hOverlapped = INVALID_HANDLE_VALUE;
    return TRUE;
}
