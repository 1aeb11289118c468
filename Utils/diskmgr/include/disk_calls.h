// The calls through which the disk manager library reaches drives, the device tree, the USB hubs,
// the clock and the debug log. The platform answers them; a test or a fuzzer can put its own answers
// in their place for the whole process, so that any drive answer and byte count can be fed to the
// library without a machine.
#pragma once

#include "cfgmgr32.h"
#include "setupapi.h"
#include "windows.h"

class CDiskCalls
{
  public:
    virtual ~CDiskCalls() = default;

    virtual HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                               DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
    virtual BOOL CloseHandle(HANDLE hObject);
    virtual BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                 DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                 LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
    virtual BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                  PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
    virtual BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                          LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
    virtual BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                           LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
    virtual void Sleep(DWORD dwMilliseconds);

    virtual HDEVINFO SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent,
                                          DWORD Flags);
    virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                       PSP_DEVINFO_DATA DeviceInfoData);
    virtual BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                   DWORD Property, PDWORD PropertyRegDataType,
                                                   PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                   PDWORD RequiredSize);
    virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                             const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
    virtual BOOL SetupDiGetDeviceInterfaceDetailW(
        HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
        PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData, DWORD DeviceInterfaceDetailDataSize,
        PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
    virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

    virtual CONFIGRET CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags);
    virtual CONFIGRET CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
    virtual CONFIGRET CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
    virtual CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty,
                                                        PULONG pulRegDataType, PVOID Buffer, PULONG pulLength,
                                                        ULONG ulFlags);
};

// The calls in use: the platform's unless a stand-in was put in their place.
CDiskCalls &DiskCalls();
// Puts a stand-in in the platform's place for the whole process (NULL gives the platform back) and
// returns the one it replaces. Not for use while another thread uses the library.
CDiskCalls *SetDiskCalls(CDiskCalls *pCalls);

// The debug log the library writes to: the module's debug-log helper unless replaced. Formats are
// the library's own; outside text always comes as an argument.
typedef void (*DISK_LOG_WRITER)(LPCWSTR format, ...);
DISK_LOG_WRITER DiskLogWriter();
DISK_LOG_WRITER SetDiskLogWriter(DISK_LOG_WRITER writer);

#define DM_LOG(...) DiskLogWriter()(__VA_ARGS__)
