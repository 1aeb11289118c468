// The USB host controller and hub requests of the topology walk, and the name records they answer.
// WCHAR is 4 bytes here, so the records' sizes are these declarations' own.
#pragma once

#include "usbioctl.h"

#ifndef IOCTL_USB_GET_ROOT_HUB_NAME
#define IOCTL_USB_GET_ROOT_HUB_NAME CTL_CODE(FILE_DEVICE_USB, 258, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif
#ifndef IOCTL_GET_HCD_DRIVERKEY_NAME
#define IOCTL_GET_HCD_DRIVERKEY_NAME CTL_CODE(FILE_DEVICE_USB, 265, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif
#ifndef IOCTL_USB_GET_NODE_CONNECTION_NAME
#define IOCTL_USB_GET_NODE_CONNECTION_NAME CTL_CODE(FILE_DEVICE_USB, 261, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif
#ifndef IOCTL_USB_GET_NODE_CONNECTION_INFORMATION
#define IOCTL_USB_GET_NODE_CONNECTION_INFORMATION                                                            \
    CTL_CODE(FILE_DEVICE_USB, USB_GET_NODE_CONNECTION_INFORMATION, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif

// {3ABF6F2D-71C4-462a-8A92-1E6861E6AF27}
inline constexpr GUID kUsbHostControllerInterface = {
    0x3abf6f2d, 0x71c4, 0x462a, {0x8a, 0x92, 0x1e, 0x68, 0x61, 0xe6, 0xaf, 0x27}};
// {4D36E967-E325-11CE-BFC1-08002BE10318}
inline constexpr GUID kDiskDriveClass = {
    0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A controller's driver key or root hub name.
typedef struct _QUOR_USB_NAME
{
    ULONG ActualLength;
    WCHAR Name[1];
} QUOR_USB_NAME;

// The name of what hangs on a hub's port.
typedef struct _QUOR_USB_PORT_NAME
{
    ULONG ConnectionIndex;
    ULONG ActualLength;
    WCHAR Name[1];
} QUOR_USB_PORT_NAME;
static_assert(offsetof(QUOR_USB_PORT_NAME, Name) ==
              offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName));

// The older connection request answers the same head, with a low-speed flag where the speed is.
constexpr ULONG kConnectionInformationSize =
    sizeof(USB_NODE_CONNECTION_INFORMATION_EX) + 30 * sizeof(USB_PIPE_INFO);
