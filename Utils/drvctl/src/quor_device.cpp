#include "quor_device.h"

namespace
{

const WCHAR kDevicePath[] = L"\\\\.\\Pelmora";

} // namespace

void qdevInitHeader(QB_IOCTL_HEADER &header)
{
    std::memcpy(header.signature, QB_IOCTL_SIGNATURE, sizeof(header.signature));
    header.status = 0;
    header.reserved = 0;
}

BOOL qdevOpenDevice(HANDLE &device)
{
    WriteDebugLog(L"CQuorDriver::openDevice() IN");
    if (device != INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CQuorDriver::openDevice() already opened");
        return TRUE;
    }
    device = CreateFileW(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"Can't open Device: %s\n", kDevicePath);
        return FALSE;
    }
    return TRUE;
}

HANDLE qdevOpenDevice2(HANDLE &device)
{
    if (device != INVALID_HANDLE_VALUE)
        return device;
    HANDLE opened = CreateFileW(kDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
    {
        WriteDebugLog(L"CQuorDriver::registerCallback() Can't open Device: %s\n", kDevicePath);
        return nullptr;
    }
    device = opened;
    return opened;
}

BOOL qdevCloseDevice(HANDLE &device)
{
    if (device != INVALID_HANDLE_VALUE)
        CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    return TRUE;
}

BOOL qdevFinishPending(HANDLE device, LPOVERLAPPED overlapped)
{
    DWORD bytes = 0;
    DWORD wait = WaitForSingleObject(overlapped->hEvent, INFINITE);
    // The event only says that the request ended; its result says how.
    if (wait == WAIT_OBJECT_0 && GetOverlappedResult(device, overlapped, &bytes, FALSE))
    {
        WriteDebugLog(L"IO completed");
        return TRUE;
    }
    WriteDebugLog(L"IO ended abnormally. type=%d", wait == WAIT_OBJECT_0 ? GetLastError() : wait);
    return FALSE;
}
