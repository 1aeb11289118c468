// The device installer's view of the machine's devices: device information sets of the present
// devices that expose an interface class, and their interface paths.
//
// SetupDiGetClassDevsW takes a snapshot of the kernel host's device tree: later arrivals and
// removals do not change a set. Only DIGCF_DEVICEINTERFACE sets of present devices are offered
// (DIGCF_PRESENT may be left out: the machine keeps no absent devices); an enumerator filter or
// another flag answers ERROR_INVALID_FLAGS. The sizes a caller puts in cbSize are the sizes of
// these declarations (WCHAR is 4 bytes here, so they differ from Windows' numbers); any other
// value is ERROR_INVALID_USER_BUFFER. The device instance handles a set hands out are those of the
// configuration manager (cfgmgr32.h) and stay valid after the set is destroyed.
#pragma once

#include "guiddef.h"
#include "ntdef.h"
#include "winerror.h"

#ifndef PEL_HWND_DEFINED
#define PEL_HWND_DEFINED
struct HWND__;
typedef struct HWND__ *HWND;
#endif

typedef PVOID HDEVINFO;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

typedef struct _SP_DEVINFO_DATA
{
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA
{
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W
{
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

// INVALID_HANDLE_VALUE with the error on failure; ERROR_INVALID_PARAMETER without a class GUID.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
// The set's interfaces of that class in the order the tree lists their devices; DeviceInfoData
// (a filter to one device) must be NULL here. ERROR_NO_MORE_ITEMS past the last.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// RequiredSize is offsetof(DevicePath) plus the path with its terminator, in bytes. A buffer too
// small (or NULL with size 0) is ERROR_INSUFFICIENT_BUFFER, with RequiredSize and DeviceInfoData
// filled all the same; a NULL buffer with a size, or a size below the structure's, is
// ERROR_INVALID_USER_BUFFER.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
