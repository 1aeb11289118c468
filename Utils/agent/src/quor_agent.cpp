/*
 * Holds the two handles to the cache driver and a buffer for its driver information, and sends
 * control codes over them. Opening, closing and the first information read are left to the qdev
 * helpers, which get the object itself or one of its handles. Synchronous requests go through
 * callDriver on m_hDevice, so initialize() must succeed first; overlapped ones use the separate
 * m_hOverlapped.
 */
#include "quor_agent.h"

#include "debug_log.h"
#include "quor_device.h"

#include <cstring>
#include <new>

namespace
{

const WCHAR kAsterisks[] = L"****************************************************************";

} // namespace

// Opens nothing: both handles start as INVALID_HANDLE_VALUE. A failed allocation leaves
// m_driverInfo null instead of throwing.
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
    return qdevInitialize(*this, m_driverInfo);
}

BOOL CQuorAgent::getDriverInfo(PVOID info32)
{
    return qdevGetDriverInfo(*this, info32);
}

BOOL CQuorAgent::callDriver(HANDLE device, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                            ULONG outputLength, LPOVERLAPPED overlapped)
{
    WriteDebugLog(L" ");
    DWORD bytes = 0;
    BOOL result = FALSE;
    // A pending request is a failure unless an OVERLAPPED was given; then qdevFinishPending
    // settles the result. The error code is fetched before any logging, which could overwrite it.
    if (DeviceIoControl(device, code, input, inputLength, output, outputLength, &bytes, overlapped))
        result = TRUE;
    else if (DWORD error = GetLastError(); error == ERROR_IO_PENDING && overlapped)
        result = qdevFinishPending(device, overlapped);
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
    return qdevCallOverlapped(*this, m_hOverlapped, code, input, inputLength, output, outputLength);
}

BOOL CQuorAgent::openDevice()
{
    return qdevOpenDevice(m_hDevice);
}

BOOL CQuorAgent::closeDevice()
{
    return qdevCloseDevice(m_hDevice);
}

HANDLE CQuorAgent::openDevice2()
{
    return qdevOpenDevice2(m_hOverlapped);
}

BOOL CQuorAgent::closeDevice2()
{
    return qdevCloseDevice(m_hOverlapped);
}
