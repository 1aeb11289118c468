// The device installer and configuration manager calls over the kernel host's device tree.
#include "cfgmgr32.h"
#include "setupapi.h"
#include "winbase_io.h"

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *, PCWSTR, HWND, DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID *, DWORD,
                                        PSP_DEVICE_INTERFACE_DATA)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
                                             PSP_DEVINFO_DATA)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST, DEVINST, ULONG)
{
    return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST, PWSTR, ULONG, ULONG)
{
    return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG, LPGUID, DEVINSTID_W, ULONG)
{
    return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID, DEVINSTID_W, PZZWSTR, ULONG, ULONG)
{
    return CR_CALL_NOT_IMPLEMENTED;
}

CONFIGRET WINAPI CM_Get_DevNode_Registry_PropertyW(DEVINST, ULONG, PULONG, PVOID, PULONG, ULONG)
{
    return CR_CALL_NOT_IMPLEMENTED;
}
