// The calls through which the device-inspection classes reach devices, the device tree, the task
// allocator, the environment and the debug log. The platform answers them; a test or a fuzzer can
// put its own answers in their place for the whole process, so that any device answer and byte
// count can be fed to the classes without a machine.
#pragma once

#include "cfgmgr32.h"
#include "setupapi.h"
#include "windows.h"

class CDeviceCalls
{
  public:
    virtual ~CDeviceCalls() = default;

    virtual HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                               DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
    virtual BOOL CloseHandle(HANDLE hObject);
    virtual BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                 DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                 LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

    virtual HDEVINFO SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                          DWORD Flags);
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                             const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
    virtual BOOL SetupDiGetDeviceInterfaceDetailW(
        HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
        PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
        PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

    virtual CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
    virtual CONFIGRET CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
    virtual CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                         DEVINSTID_W pDeviceID, ULONG ulFlags);
    virtual CONFIGRET CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                                    PZZWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
    virtual CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty,
                                                        PULONG pulRegDataType, PVOID Buffer, PULONG pulLength,
                                                        ULONG ulFlags);

    virtual LPVOID CoTaskMemAlloc(SIZE_T cb);
    virtual LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
    virtual void CoTaskMemFree(LPVOID pv);

    virtual DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
    virtual void Sleep(DWORD dwMilliseconds);
};

// The calls in use: the platform's unless a stand-in was put in their place.
CDeviceCalls &DeviceCalls();
// Puts a stand-in in the platform's place for the whole process (NULL gives the platform back) and
// returns the one it replaces. Not for use while another thread inspects devices.
CDeviceCalls *SetDeviceCalls(CDeviceCalls *pCalls);

// The debug log the classes write to: the module's debug-log helper unless replaced. Formats are
// the classes' own; outside text always comes as an argument.
typedef void (*DEBUG_LOG_WRITER)(LPCWSTR format, ...);
DEBUG_LOG_WRITER DeviceLogWriter();
DEBUG_LOG_WRITER SetDeviceLogWriter(DEBUG_LOG_WRITER writer);
