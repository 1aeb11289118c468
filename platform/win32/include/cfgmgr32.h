// The configuration manager: the device tree of the machine's kernel host, node by node.
//
// A device instance handle names one node of the running machine's tree (the root is a node too)
// and stays valid until the machine shuts down; a handle the tree does not know is
// CR_INVALID_DEVNODE. Every call asks the kernel host afresh; without a running machine the calls
// answer CR_NO_CM_SERVICES.
#pragma once

#include "guiddef.h"
#include "ntdef.h"

typedef DWORD DEVINST, *PDEVINST, DEVNODE, *PDEVNODE;
typedef DWORD CONFIGRET, RETURN_TYPE;
typedef PWSTR DEVINSTID_W;
typedef PWSTR PZZWSTR;

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_FAILURE 0x00000013
#define CR_BUFFER_SMALL 0x0000001A
#define CR_REGISTRY_ERROR 0x0000001D
#define CR_INVALID_DEVICE_ID 0x0000001E
#define CR_INVALID_DATA 0x0000001F
#define CR_NO_SUCH_VALUE 0x00000025
#define CR_NO_CM_SERVICES 0x00000032
#define CR_ACCESS_DENIED 0x00000033
#define CR_CALL_NOT_IMPLEMENTED 0x00000034
#define CR_INVALID_PROPERTY 0x00000035
#define CR_NO_SUCH_DEVICE_INTERFACE 0x00000037

#define MAX_DEVICE_ID_LEN 200

#define CM_GET_DEVICE_INTERFACE_LIST_PRESENT 0x00000000
#define CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES 0x00000001

// Registry properties of a node (CM_Get_DevNode_Registry_PropertyW).
#define CM_DRP_DEVICEDESC 0x00000001
#define CM_DRP_HARDWAREID 0x00000002
#define CM_DRP_COMPATIBLEIDS 0x00000003
#define CM_DRP_SERVICE 0x00000005
#define CM_DRP_CLASS 0x00000008
#define CM_DRP_CLASSGUID 0x00000009
#define CM_DRP_DRIVER 0x0000000A
#define CM_DRP_LOCATION_INFORMATION 0x0000000E
#define CM_DRP_ENUMERATOR_NAME 0x00000017

#define CM_LOCATE_DEVNODE_NORMAL 0x00000000

// The node of a device instance ID, or the root for NULL or "".
CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags);
// The first child, and the next sibling, in the tree's order; CR_NO_SUCH_DEVNODE when there is none.
CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// The parent of a node; CR_NO_SUCH_DEVNODE for the root.
CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// BufferLen in characters. The terminator is left out when only it does not fit; an ID longer
// than the buffer is CR_BUFFER_SMALL.
CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
// Characters of the list of the interface paths of that class (all devices, or the one device
// pDeviceID names), each terminated, with the list's own terminator: 1 when there is none.
CONFIGRET WINAPI CM_Get_Device_Interface_List_SizeW(PULONG pulLen, LPGUID InterfaceClassGuid,
                                                    DEVINSTID_W pDeviceID, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Device_Interface_ListW(LPGUID InterfaceClassGuid, DEVINSTID_W pDeviceID,
                                               PZZWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
// *pulLength in bytes, in and out: a buffer too small is CR_BUFFER_SMALL with the size needed; a
// property the node lacks is CR_NO_SUCH_VALUE. CM_DRP_DRIVER, CM_DRP_CLASSGUID, CM_DRP_CLASS,
// CM_DRP_SERVICE, CM_DRP_ENUMERATOR_NAME and CM_DRP_LOCATION_INFORMATION ("Port_#0003.Hub_#0002" on
// a hub) are REG_SZ, CM_DRP_HARDWAREID REG_MULTI_SZ.
CONFIGRET WINAPI CM_Get_DevNode_Registry_PropertyW(DEVINST dnDevInst, ULONG ulProperty, PULONG pulRegDataType,
                                                   PVOID Buffer, PULONG pulLength, ULONG ulFlags);
