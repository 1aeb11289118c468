// The control-device plumbing that the driver control library and the 32-bit RAM-cache agent have
// in common: the two handles of "\\.\Pelmora" (one synchronous, one for overlapped I/O, each
// opened once and kept), the wait for an overlapped request that went pending, and the requests
// every driver access object makes the same way. Both libraries compile this source into
// themselves with hidden symbols, so each keeps its own copy and exports nothing more; the log
// lines are the ones both have always written.
//
// The templates take the access object so that its own (virtual) openDevice, getDriverInfo and
// callDriver are the ones called.
#pragma once

#include "debug_log.h"
#include "public.h"
#include "windows.h"

#include <cstring>

void qdevInitHeader(QB_IOCTL_HEADER &header);

// Opens the synchronous handle into device unless it is open: FALSE when it cannot be opened.
BOOL qdevOpenDevice(HANDLE &device);
// Opens the overlapped handle into device unless it is open: the handle, or null.
HANDLE qdevOpenDevice2(HANDLE &device);
// Closes a handle if it is open and marks it closed.
BOOL qdevCloseDevice(HANDLE &device);
// Waits for a request that went pending: TRUE when it completed with success.
BOOL qdevFinishPending(HANDLE device, LPOVERLAPPED overlapped);

// Reads the driver information once and keeps it; the device stays open only on success.
template <class Driver> BOOL qdevInitialize(Driver &driver, PUCHAR driverInfo)
{
    WriteDebugLog(L"CQuorDriver::initialize() IN");
    if (!driverInfo || !driver.openDevice())
    {
        WriteDebugLog(L"CQuorDriver::initialize() OUT...Err");
        return FALSE;
    }
    UCHAR info[QB_DRIVER_INFO_BASE_LENGTH];
    if (!driver.getDriverInfo(info))
    {
        driver.closeDevice();
        WriteDebugLog(L"CQuorDriver::initialize() OUT...Err");
        return FALSE;
    }
    std::memcpy(driverInfo, info, sizeof(info));
    WriteDebugLog(L"CQuorDriver::initialize() OUT");
    return TRUE;
}

template <class Driver> BOOL qdevGetDriverInfo(Driver &driver, PVOID info32)
{
    WriteDebugLog(L"CQuorDriver::getDriverInfo() IN");
    if (!info32)
        return FALSE;
    UCHAR record[QB_DRIVER_INFO_BASE_LENGTH] = {};
    std::memcpy(record, QB_IOCTL_SIGNATURE, 8);
    // The status position holds the driver version: nothing to test there.
    if (!driver.callDriverSync(QB_IOCTL_GET_DRIVER_INFO, record, sizeof(record), record, sizeof(record)))
        return FALSE;
    std::memcpy(info32, record, sizeof(record));
    return TRUE;
}

// One request on the overlapped handle given, with an event of its own.
template <class Driver>
BOOL qdevCallOverlapped(Driver &driver, HANDLE device, ULONG code, PVOID input, ULONG inputLength,
                        PVOID output, ULONG outputLength)
{
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent)
        return FALSE;
    BOOL result = driver.callDriver(device, code, input, inputLength, output, outputLength, &overlapped);
    CloseHandle(overlapped.hEvent);
    return result;
}
