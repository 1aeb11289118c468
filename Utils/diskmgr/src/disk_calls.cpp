/*
 * Puts the Windows file, device, SetupAPI and Configuration Manager calls behind one object that
 * can be exchanged at run time, and does the same for the log writer. Callers fetch the current
 * object with DiskCalls() and call its methods, which pass their arguments and results through
 * unchanged. SetDiskCalls() and SetDiskLogWriter() swap the two shared atomic pointers and hand
 * back what was in use before, so that a caller can restore it.
 */
#include "disk_calls.h"

#include "debug_log.h"

#include <atomic>

namespace
{

// Used whenever nothing else is installed. It has static storage, so the references and pointers
// handed out to it need no release.
CDiskCalls g_platformCalls;
// Null stands for g_platformCalls, so no setup call is needed before first use. The pointer is not
// owned: nothing here deletes an installed object.
std::atomic<CDiskCalls *> g_calls{nullptr};
std::atomic<DISK_LOG_WRITER> g_logWriter{nullptr};

} // namespace

HANDLE CDiskCalls::CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                               DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    // The leading :: picks the Windows function; without it the name would mean this method, which
    // would call itself without end. Nothing runs after the call, so the caller can still read its
    // error with GetLastError().
    return ::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                         dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL CDiskCalls::CloseHandle(HANDLE hObject)
{
    return ::CloseHandle(hObject);
}

BOOL CDiskCalls::DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                 DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                 LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    return ::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                             lpBytesReturned, lpOverlapped);
}

BOOL CDiskCalls::SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                  PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod)
{
    return ::SetFilePointerEx(hFile, liDistanceToMove, lpNewFilePointer, dwMoveMethod);
}

BOOL CDiskCalls::ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                          LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped)
{
    return ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL CDiskCalls::WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                           LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    return ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
}

// The pause is part of the object too, so a replacement governs the waiting between open attempts
// in openDrive() as well as the opens themselves.
void CDiskCalls::Sleep(DWORD dwMilliseconds)
{
    ::Sleep(dwMilliseconds);
}

HDEVINFO CDiskCalls::SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                          DWORD Flags)
{
    // The set returned here is the caller's to release, through SetupDiDestroyDeviceInfoList()
    // below.
    return ::SetupDiGetClassDevsW(ClassGuid, Enumerator, hwndParent, Flags);
}

BOOL CDiskCalls::SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                       PSP_DEVINFO_DATA DeviceInfoData)
{
    return ::SetupDiEnumDeviceInfo(DeviceInfoSet, MemberIndex, DeviceInfoData);
}

BOOL CDiskCalls::SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   DWORD Property, PDWORD PropertyRegDataType,
                                                   PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                   PDWORD RequiredSize)
{
    return ::SetupDiGetDeviceRegistryPropertyW(DeviceInfoSet, DeviceInfoData, Property, PropertyRegDataType,
                                               PropertyBuffer, PropertyBufferSize, RequiredSize);
}

BOOL CDiskCalls::SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                             const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    return ::SetupDiEnumDeviceInterfaces(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid, MemberIndex,
                                         DeviceInterfaceData);
}

BOOL CDiskCalls::SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
    PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData)
{
    return ::SetupDiGetDeviceInterfaceDetailW(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                              DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

BOOL CDiskCalls::SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    return ::SetupDiDestroyDeviceInfoList(DeviceInfoSet);
}

CONFIGRET CDiskCalls::CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags)
{
    // The CM_ calls report failure in their CONFIGRET result, so callers must test that and not
    // GetLastError().
    return ::CM_Get_Device_ID_Size(pulLen, dnDevInst, ulFlags);
}

CONFIGRET CDiskCalls::CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags)
{
    return ::CM_Get_Device_IDW(dnDevInst, Buffer, BufferLen, ulFlags);
}

CONFIGRET CDiskCalls::CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    return ::CM_Get_Parent(pdnDevInst, dnDevInst, ulFlags);
}

CONFIGRET CDiskCalls::CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty,
                                                        PULONG pulRegDataType, PVOID Buffer, PULONG pulLength,
                                                        ULONG ulFlags)
{
    return ::CM_Get_DevNode_Registry_PropertyW(dnDevInst, ulProperty, pulRegDataType, Buffer, pulLength,
                                               ulFlags);
}

CDiskCalls &DiskCalls()
{
    // The pointer is read once into a local, so the test and the use below see the same object
    // even if SetDiskCalls() runs in between. A caller that keeps the reference stays with the old
    // object after a swap, so a replaced object must outlive such users.
    CDiskCalls *calls = g_calls.load();
    return calls ? *calls : g_platformCalls;
}

CDiskCalls *SetDiskCalls(CDiskCalls *pCalls)
{
    // Exchange stores the new pointer and fetches the old one in a single step, so two concurrent
    // swaps cannot both get the same predecessor. Passing null returns to the platform object.
    CDiskCalls *previous = g_calls.exchange(pCalls);
    // The result is never null. Handing &g_platformCalls back in later stores it explicitly, which
    // has the same effect as null.
    return previous ? previous : &g_platformCalls;
}

DISK_LOG_WRITER DiskLogWriter()
{
    // One load for test and use, as in DiskCalls(); with no writer installed, the lines go to
    // WriteDebugLog.
    DISK_LOG_WRITER writer = g_logWriter.load();
    return writer ? writer : WriteDebugLog;
}

DISK_LOG_WRITER SetDiskLogWriter(DISK_LOG_WRITER writer)
{
    // As in SetDiskCalls(), null restores the default and the returned writer can be passed back
    // to undo the change.
    DISK_LOG_WRITER previous = g_logWriter.exchange(writer);
    return previous ? previous : WriteDebugLog;
}
