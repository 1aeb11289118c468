/*
 * Forwards the device, Setup API, configuration manager, memory, environment and sleep calls of
 * the inspection classes to Windows, through an object that can be exchanged at run time.
 * DeviceCalls() gives the object in force: the one set by SetDeviceCalls(), or the built-in
 * forwarder while none is set. The log writer works the same way, with WriteDebugLog as its
 * fallback. Both settings are atomics shared by all threads, so reading them needs no lock, but
 * nothing here keeps a replacement alive or waits for calls still running in it.
 */
#include "device_calls.h"

#include "combaseapi.h"
#include "debug_log.h"

#include <atomic>

namespace
{

CDeviceCalls g_platformCalls;
// Null stands for the platform object, so nothing has to be installed before the first use. The
// pointer is not owned: whoever sets an object must keep it alive until it is replaced and no
// caller still holds the reference.
std::atomic<CDeviceCalls *> g_calls{nullptr};
std::atomic<DEBUG_LOG_WRITER> g_logWriter{nullptr};

} // namespace

HANDLE CDeviceCalls::CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                 LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                 DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    // The leading :: picks the Windows function; without it the method would call itself. Nothing
    // runs after the call, so the thread's last error is still the one callers read with
    // GetLastError(); a replacement has to set it too.
    return ::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                         dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL CDeviceCalls::CloseHandle(HANDLE hObject)
{
    return ::CloseHandle(hObject);
}

BOOL CDeviceCalls::DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                   DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                   LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    return ::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                             lpBytesReturned, lpOverlapped);
}

HDEVINFO CDeviceCalls::SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                            DWORD Flags)
{
    return ::SetupDiGetClassDevsW(ClassGuid, Enumerator, hwndParent, Flags);
}

BOOL CDeviceCalls::SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                               const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                               PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    return ::SetupDiEnumDeviceInterfaces(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid, MemberIndex,
                                         DeviceInterfaceData);
}

BOOL CDeviceCalls::SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
    PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData)
{
    return ::SetupDiGetDeviceInterfaceDetailW(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                              DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData);
}

BOOL CDeviceCalls::SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    return ::SetupDiDestroyDeviceInfoList(DeviceInfoSet);
}

CONFIGRET CDeviceCalls::CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags)
{
    return ::CM_Get_Parent(pdnDevInst, dnDevInst, ulFlags);
}

CONFIGRET CDeviceCalls::CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags)
{
    return ::CM_Get_Device_IDW(dnDevInst, Buffer, BufferLen, ulFlags);
}

CONFIGRET CDeviceCalls::CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                           DEVINSTID_W pDeviceID, ULONG ulFlags)
{
    return ::CM_Get_Device_Interface_List_SizeW(pulLen, InterfaceClassGuid, pDeviceID, ulFlags);
}

CONFIGRET CDeviceCalls::CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                      PZZWSTR Buffer, ULONG BufferLen, ULONG ulFlags)
{
    return ::CM_Get_Device_Interface_ListW(InterfaceClassGuid, pDeviceID, Buffer, BufferLen, ulFlags);
}

CONFIGRET CDeviceCalls::CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty,
                                                          PULONG pulRegDataType, PVOID Buffer,
                                                          PULONG pulLength, ULONG ulFlags)
{
    return ::CM_Get_DevNode_Registry_PropertyW(dnDevInst, ulProperty, pulRegDataType, Buffer, pulLength,
                                               ulFlags);
}

// A buffer from here is later resized or freed through whichever object is current by then, so
// exchange objects only while no buffer is held, unless both use the same allocator.
LPVOID CDeviceCalls::CoTaskMemAlloc(SIZE_T cb)
{
    return ::CoTaskMemAlloc(cb);
}

LPVOID CDeviceCalls::CoTaskMemRealloc(LPVOID pv, SIZE_T cb)
{
    return ::CoTaskMemRealloc(pv, cb);
}

void CDeviceCalls::CoTaskMemFree(LPVOID pv)
{
    ::CoTaskMemFree(pv);
}

DWORD CDeviceCalls::GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize)
{
    return ::GetEnvironmentVariableW(lpName, lpBuffer, nSize);
}

void CDeviceCalls::Sleep(DWORD dwMilliseconds)
{
    ::Sleep(dwMilliseconds);
}

CDeviceCalls &DeviceCalls()
{
    // The acquire pairs with the release half of the exchange, so a thread that sees a new object
    // also sees it fully built.
    CDeviceCalls *calls = g_calls.load(std::memory_order_acquire);
    return calls ? *calls : g_platformCalls;
}

// Returns the pointer as it was stored: null means the platform object was in use, and passing
// that null back restores it.
CDeviceCalls *SetDeviceCalls(CDeviceCalls *pCalls)
{
    return g_calls.exchange(pCalls, std::memory_order_acq_rel);
}

DEBUG_LOG_WRITER DeviceLogWriter()
{
    DEBUG_LOG_WRITER writer = g_logWriter.load(std::memory_order_acquire);
    return writer ? writer : &WriteDebugLog;
}

DEBUG_LOG_WRITER SetDeviceLogWriter(DEBUG_LOG_WRITER writer)
{
    // Unlike SetDeviceCalls(), a stored null comes back as WriteDebugLog, so the result can be
    // called directly as well as handed back to restore the state.
    DEBUG_LOG_WRITER previous = g_logWriter.exchange(writer, std::memory_order_acq_rel);
    return previous ? previous : &WriteDebugLog;
}
