/*
 * Builds the list of devices a simulated PC shows (root, storage and USB controllers, hubs, disks)
 * and the kernel objects that let programs open the hubs, USB controllers and volumes. build()
 * runs in stages that rely on their order: nodes from parent to child, then the driver, device and
 * link objects, then the volumes read from the disks' partition tables. A request on one of those
 * devices enters at dispatch(), which uses the context in the device extension to reach a Hubs
 * handler; the handler answers from the node, topology and volume tables that build() filled.
 * Driver keys, drive letters and volume GUIDs are kept in the registry, so a later build over the
 * same registry finds them again. teardown() undoes the kernel side in reverse, and runs before a
 * rebuild, after a failed build and on destruction.
 */
#include "plat/machine/device_tree.h"

#include "ntddstor.h"
#include "ntddvol.h"
#include "plat/nt/io.h"
#include "plat/hive.h"
#include "plat/storage/driver_object.h"
#include "plat/storage/partition_table.h"
#include "plat/wstr.h"
#include "usbioctl.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <set>
#include <string>

namespace plat::machine
{
namespace
{

// The setup class GUIDs serve twice: as a node's class, and as the first part of its driver key,
// which is a subkey of kClassKey. The braces belong to the key name.
constexpr wchar_t kDiskClass[] = L"{4d36e967-e325-11ce-bfc1-08002be10318}";
constexpr wchar_t kUsbClass[] = L"{36fc9e60-c465-11cf-8056-444553540000}";
constexpr wchar_t kScsiAdapterClass[] = L"{4d36e97b-e325-11ce-bfc1-08002be10318}";
constexpr wchar_t kSystemClass[] = L"{4d36e97d-e325-11ce-bfc1-08002be10318}";
// Interface classes form the tail of an interface path. interfacePath() lowers the instance ID but
// appends these as they stand, so they are written in lower case here.
constexpr wchar_t kDiskInterface[] = L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr wchar_t kHubInterface[] = L"{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr wchar_t kControllerInterface[] = L"{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
// The Enum and Class paths end in a backslash because an instance ID or driver key is appended
// directly; kMountedDevices is opened as it is.
constexpr wchar_t kEnumKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\";
constexpr wchar_t kClassKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr wchar_t kMountedDevices[] = L"SYSTEM\\MountedDevices";

// The arguments reach swprintf as unsigned long, so patterns must use the l length (%lu, %04lX);
// arguments the pattern does not use are ignored. The result has to fit in 127 characters plus the
// terminator, so text of unbounded length, such as a serial number, is appended by the callers
// instead of being formatted here.
std::wstring format(const wchar_t *pattern, unsigned long a, unsigned long b = 0, unsigned long c = 0)
{
    wchar_t text[128];
    std::swprintf(text, 128, pattern, a, b, c);
    return text;
}

std::wstring widen(const std::string &text)
{
    return plat::utf8ToWide(text);
}

// Turns an instance ID into a device interface path: backslashes become '#', letters go to lower
// case, and the interface class follows after another '#'. For example PCI\VEN_8086\3&A0 gives
// \\?\pci#ven_8086#3&a0#{class}. Other code here cuts off the first four characters, so the prefix
// must keep that length.
std::wstring interfacePath(const std::wstring &instanceId, const wchar_t *interfaceClass)
{
    std::wstring path = L"\\\\?\\";
    for (wchar_t c : instanceId)
        path.push_back(c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(c)));
    return path + L"#" + interfaceClass;
}

// Borrows the text without copying it: the string passed in must outlive the result and stay
// unchanged meanwhile. Length counts bytes, not characters, and leaves out the terminator; it must
// fit in a USHORT.
UNICODE_STRING counted(const std::wstring &text)
{
    UNICODE_STRING s;
    s.Buffer = const_cast<PWSTR>(text.data());
    s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    return s;
}

// Registry strings may be stored with one terminator, several or none, so trailing NULs are
// stripped. The division rounds down, which drops an odd last byte instead of reading past the
// data.
std::wstring stringValue(const plat::hive::Value &value)
{
    std::wstring text(value.data.size() / sizeof(wchar_t), L'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

// The node's driver key, kept in the registry so that it survives restarts.
std::wstring driverKeyOf(plat::hive::Hive &hive, const std::wstring &instanceId,
                         const std::wstring &classGuid)
{
    // A key recorded under the node's Enum entry wins, as long as it is a REG_SZ that is not
    // empty. That is what keeps a device's number the same when other devices come or go.
    std::wstring enumPath;
    plat::hive::Value value;
    if (NT_SUCCESS(hive.openKey(L"", kEnumKey + instanceId, &enumPath)) &&
        NT_SUCCESS(hive.queryValue(enumPath, L"Driver", &value)) && value.type == REG_SZ)
    {
        std::wstring key = stringValue(value);
        if (!key.empty())
            return key;
    }
    // Otherwise the first free four-digit number under the class is taken: with 0000 and 0001
    // present the device gets {class}\0002. A key that opens counts as used, whoever made it.
    for (unsigned long n = 0; n < 10000; ++n)
    {
        std::wstring key = classGuid + format(L"\\%04lu", n);
        std::wstring path;
        if (NT_SUCCESS(hive.openKey(L"", kClassKey + key, &path)))
            continue;
        ULONG disposition = 0;
        // When the registry refuses one of the two keys, the name is still returned so the node
        // has a driver key, but it is not recorded under the node and a later build may choose
        // differently.
        if (!NT_SUCCESS(hive.createKey(L"", kClassKey + key, {false, true}, &path, &disposition)) ||
            !NT_SUCCESS(hive.createKey(L"", kEnumKey + instanceId, {false, true}, &enumPath, &disposition)))
            return key;
        // The size passed includes the terminator, as REG_SZ data normally does; stringValue()
        // removes it again on reading.
        hive.setValue(enumPath, L"Driver", REG_SZ, key.c_str(), (key.size() + 1) * sizeof(wchar_t));
        hive.setValue(enumPath, L"ClassGUID", REG_SZ, classGuid.c_str(),
                      (classGuid.size() + 1) * sizeof(wchar_t));
        return key;
    }
    // All 10000 numbers are in use: the node is left with an empty driver key.
    return {};
}

// The volume's GUID from SYSTEM\MountedDevices, or a new one recorded there. New ones are drawn
// from the volume's identity, so that machines made alike name their volumes alike.
std::wstring volumeGuid(plat::hive::Hive &hive, const std::wstring &mounted, const std::vector<UCHAR> &id)
{
    // A match needs the prefix followed by exactly 38 characters, the length of a GUID in braces,
    // so the whole name has 48. The value's data is the volume's identity, and comparing it finds
    // the GUID whatever letter the volume has now.
    const std::wstring prefix = L"\\??\\Volume";
    plat::hive::Value value;
    for (ULONG i = 0; NT_SUCCESS(hive.enumerateValue(mounted, i, &value)); ++i)
        if (value.name.size() == prefix.size() + 38 &&
            plat::equalsNoCase(value.name.substr(0, prefix.size()), prefix) && value.data == id)
            return value.name.substr(prefix.size());
    // Two 64-bit hashes over the identity bytes, both meant to wrap around. The same bytes give
    // the same GUID, so changing these constants would rename volumes on machines that have not
    // recorded theirs yet.
    uint64_t h1 = 14695981039346656037ULL, h2 = 1099511628211ULL;
    for (UCHAR b : id)
    {
        h1 = (h1 ^ b) * 1099511628211ULL;
        h2 = (h2 ^ b) * 14695981039346656037ULL + 0x9E3779B97F4A7C15ULL;
    }
    wchar_t text[40];
    // The hash bits are laid out as a version 4 GUID: the third group starts with a fixed 4, and
    // 0x8000 over 14 bits of h2 makes the fourth group start with 8, 9, a or b. Braces, digits and
    // dashes take 38 characters, which with the terminator fit the 40 of the buffer.
    std::swprintf(text, 40, L"{%08lx-%04lx-4%03lx-%04lx-%012llx}", static_cast<unsigned long>(h1 >> 32),
                  static_cast<unsigned long>((h1 >> 16) & 0xFFFF), static_cast<unsigned long>(h1 & 0xFFF),
                  static_cast<unsigned long>(0x8000 | ((h2 >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(h2 & 0xFFFFFFFFFFFFULL));
    std::wstring guid = text;
    hive.setValue(mounted, prefix + guid, REG_BINARY, id.data(), id.size());
    return guid;
}

// Chooses the Hubs handler in dispatch(), and in build() the device type a new device object gets.
enum class Kind
{
    Hub,
    Volume,
    Controller,
};

// Lives in the device extension of the devices build() creates. The owner is a plain pointer, so
// the Hubs object has to outlive the devices; teardown() deletes them before it releases it.
struct DeviceContext
{
    Kind kind;
    DeviceTree::Hubs *owner;
    // Also the controller number for Kind::Controller. It indexes the topology's or the tree's
    // tables directly, so those must not be reordered while the devices exist.
    size_t index; // hub number or volume index
};

// Finishes a request at once. The status block is filled before IoCompleteRequest because the IRP
// belongs to the I/O manager afterwards and may be gone, so callers return this result without
// touching the IRP again.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A name answered as Windows answers it: the whole record when it fits, else the head alone with
// the size needed (ActualLength at `lengthAt`).
NTSTATUS nameReply(PIRP irp, PUCHAR buffer, ULONG outputLength, size_t head, size_t lengthAt,
                   const std::wstring &name)
{
    // Total size of the record with its terminator. With a name of 10 characters, a head of 4
    // bytes and two-byte characters this is 4 + 11 * 2 = 26. The caller must already have checked
    // that the buffer holds the four bytes at lengthAt.
    const ULONG whole = static_cast<ULONG>(head + (name.size() + 1) * sizeof(WCHAR));
    std::memcpy(buffer + lengthAt, &whole, sizeof(ULONG));
    if (outputLength < whole)
    {
        // A short buffer is still a success, because the caller is expected to read ActualLength
        // and ask again. At most one character of the name field is returned, zeroed so that it
        // reads as an empty name: a 6-byte buffer in the example above gets the length 26, a NUL
        // and 6 bytes of information.
        const ULONG headBytes = static_cast<ULONG>(std::min<size_t>(outputLength, head + sizeof(WCHAR)));
        if (headBytes > head)
            std::memset(buffer + head, 0, headBytes - head);
        return complete(irp, STATUS_SUCCESS, headBytes);
    }
    std::memcpy(buffer + head, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return complete(irp, STATUS_SUCCESS, whole);
}

// What "\\.\" opens: the interface path without its "\\?\".
std::wstring openName(const TreeNode &node)
{
    return node.interfaces.empty() ? std::wstring() : node.interfaces[0].path.substr(4);
}

} // namespace

// The kernel half of the tree. It owns the driver and device objects and the links recorded here,
// and holds the lookup tables the request handlers need.
struct DeviceTree::Hubs
{
    PDRIVER_OBJECT hubDriver = nullptr;
    PDRIVER_OBJECT volumeDriver = nullptr;
    std::vector<PDEVICE_OBJECT> devices;
    // Holds just the links that were really created, so teardown() does not delete a name that
    // belongs to something else.
    std::vector<std::wstring> links;
    const DeviceTree *tree = nullptr;
    // Stays -1 for a hub until its node is added. Like the values of onPort these are indexes into
    // nodes_, one less than the node's devInst.
    std::vector<int> hubNode;                  // node index of each hub
    std::map<std::pair<int, int>, int> onPort; // (hub, port) -> node index of the child

    NTSTATUS hubControl(size_t hub, PIRP irp);
    NTSTATUS controllerControl(size_t controller, PIRP irp);
    NTSTATUS volumeControl(size_t volume, PIRP irp);
};

namespace
{

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Both drivers share this routine, so the device's context, not its driver, decides who
    // answers. Control codes are interpreted per kind of device, and each handler refuses those it
    // does not know.
    auto context = static_cast<DeviceContext *>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction)
    {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        // Opening and closing need no work because the devices keep no state per handle.
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        return context->kind == Kind::Hub          ? context->owner->hubControl(context->index, irp)
               : context->kind == Kind::Controller ? context->owner->controllerControl(context->index, irp)
                                                   : context->owner->volumeControl(context->index, irp);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver->MajorFunction[major] = dispatch;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS DeviceTree::Hubs::hubControl(size_t hubIndex, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Input and output share this one system buffer. Whatever a request needs from its input is
    // therefore copied out before any part of the reply is written.
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    const UsbHub &hub = tree->topology_.hubs[hubIndex];
    const bool superSpeed = false;
    switch (code)
    {
    case IOCTL_USB_GET_NODE_INFORMATION: {
        if (outputLength < sizeof(USB_NODE_INFORMATION))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        USB_NODE_INFORMATION info{};
        info.NodeType = static_cast<USB_HUB_NODE>(hub.nodeType);
        // The two kinds of node information share a union, so just the member that matches
        // NodeType may be filled.
        if (hub.nodeType == UsbMIParent)
            info.u.MiParentInformation.NumberOfInterfaces = 2;
        else
        {
            USB_HUB_DESCRIPTOR &d = info.u.HubInformation.HubDescriptor;
            d.bDescriptorLength = 9;
            d.bDescriptorType = USB_HUB_DESCRIPTOR_TYPE;
            d.bNumberOfPorts = hub.ports;
            // The descriptor counts this time in units of 2 ms, so 50 means 100 ms.
            d.bPowerOnToPowerGood = 50;
            info.u.HubInformation.HubIsBusPowered = !hub.root();
        }
        std::memcpy(buffer, &info, sizeof(info));
        return complete(irp, STATUS_SUCCESS, sizeof(info));
    }
    case IOCTL_USB_GET_HUB_CAPABILITIES_EX: {
        // A hub can be configured not to know this request. The refusal comes before the size
        // check, so the caller learns that the request is unsupported even with a short buffer.
        if (!hub.capabilities)
            return complete(irp, STATUS_NOT_SUPPORTED);
        if (outputLength < sizeof(USB_HUB_CAPABILITIES_EX))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        USB_HUB_CAPABILITIES_EX caps{};
        caps.CapabilityFlags.HighSpeedCapable = 1;
        caps.CapabilityFlags.HubIsHighSpeed = 1;
        caps.CapabilityFlags.HubIsRoot = hub.root() ? 1 : 0;
        caps.CapabilityFlags.HubIsBusPowered = hub.root() ? 0 : 1;
        std::memcpy(buffer, &caps, sizeof(caps));
        return complete(irp, STATUS_SUCCESS, sizeof(caps));
    }
    case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME: {
        if (inputLength < sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME) ||
            outputLength < sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        USB_NODE_CONNECTION_DRIVERKEY_NAME head;
        std::memcpy(&head, buffer, sizeof(head));
        // Ports are numbered from 1, as in onPort, so 0 is refused along with numbers past the
        // hub's last port.
        if (head.ConnectionIndex < 1 || head.ConnectionIndex > hub.ports)
            return complete(irp, STATUS_INVALID_PARAMETER);
        auto child = onPort.find({static_cast<int>(hubIndex), static_cast<int>(head.ConnectionIndex)});
        if (child == onPort.end())
            return complete(irp, STATUS_INVALID_DEVICE_STATE); // nothing plugged in
        const std::wstring &key = tree->nodes_[child->second].driverKey;
        // The size counts the name's terminator. A key such as {class}\0000 has 43 characters, so
        // with two-byte characters and an 8-byte head the reply needs 8 + 44 * 2 = 96 bytes.
        const ULONG whole = static_cast<ULONG>(offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName) +
                                               (key.size() + 1) * sizeof(WCHAR));
        head.ActualLength = whole;
        if (outputLength < whole)
        {
            // Too short for the name: the head alone, which tells the caller the size.
            head.DriverKeyName[0] = L'\0';
            std::memcpy(buffer, &head, sizeof(head));
            return complete(irp, STATUS_SUCCESS, sizeof(head));
        }
        // The head is copied up to the name field and no further; the name with its terminator
        // follows from the key itself.
        std::memcpy(buffer, &head, offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName));
        std::memcpy(buffer + offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName), key.c_str(),
                    (key.size() + 1) * sizeof(WCHAR));
        return complete(irp, STATUS_SUCCESS, whole);
    }
    case IOCTL_USB_GET_NODE_CONNECTION_NAME: {
        // Less is asked for than in the driver key request: the two leading fields are enough,
        // since an empty answer consists of just those.
        if (inputLength < offsetof(USB_NODE_CONNECTION_NAME, NodeName) ||
            outputLength < offsetof(USB_NODE_CONNECTION_NAME, NodeName))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        ULONG port;
        std::memcpy(&port, buffer, sizeof(port));
        if (port < 1 || port > hub.ports)
            return complete(irp, STATUS_INVALID_PARAMETER);
        auto child = onPort.find({static_cast<int>(hubIndex), static_cast<int>(port)});
        std::wstring name;
        // A disk on the port gets the same empty name as a port with nothing on it, because this
        // request names hubs; the connection information request tells the two apart.
        if (child != onPort.end() && tree->nodes_[child->second].hub >= 0)
            name = openName(tree->nodes_[child->second]);
        if (name.empty())
        {
            // No hub there: an empty name.
            const ULONG head = offsetof(USB_NODE_CONNECTION_NAME, NodeName);
            std::memcpy(buffer + offsetof(USB_NODE_CONNECTION_NAME, ActualLength), &head, sizeof(head));
            return complete(irp, STATUS_SUCCESS, head);
        }
        return nameReply(irp, buffer, outputLength, offsetof(USB_NODE_CONNECTION_NAME, NodeName),
                         offsetof(USB_NODE_CONNECTION_NAME, ActualLength), name);
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX: {
        // The older code is answered by every hub, the extended one just where the hub is
        // configured for it. The two replies have the same size and are built by the same steps.
        if (code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX && !hub.connectionEx)
            return complete(irp, STATUS_NOT_SUPPORTED);
        if (inputLength < sizeof(USB_NODE_CONNECTION_INFORMATION_EX) ||
            outputLength < sizeof(USB_NODE_CONNECTION_INFORMATION_EX))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        ULONG port;
        std::memcpy(&port, buffer, sizeof(port));
        if (port < 1 || port > hub.ports)
            return complete(irp, STATUS_INVALID_PARAMETER);
        USB_NODE_CONNECTION_INFORMATION_EX info{};
        info.ConnectionIndex = port;
        auto child = onPort.find({static_cast<int>(hubIndex), static_cast<int>(port)});
        // An empty port is a success too: the structure stays zeroed except for its index, and a
        // zero ConnectionStatus means that no device is connected.
        if (child != onPort.end())
        {
            const TreeNode &node = tree->nodes_[child->second];
            USB_DEVICE_DESCRIPTOR &d = info.DeviceDescriptor;
            d.bLength = sizeof(USB_DEVICE_DESCRIPTOR);
            d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
            d.bMaxPacketSize0 = 64;
            d.bcdDevice = 0x0100;
            d.iManufacturer = 1;
            d.iProduct = 2;
            d.bNumConfigurations = 1;
            if (node.hub >= 0)
            {
                // For a child hub the node's hub number leads back to the topology, which holds
                // its vendor and product IDs.
                const UsbHub &childHub = tree->topology_.hubs[node.hub];
                d.bcdUSB = 0x0200;
                d.bDeviceClass = USB_DEVICE_CLASS_HUB;
                d.idVendor = childHub.vid;
                d.idProduct = childHub.pid;
                info.Speed = UsbHighSpeed;
                info.DeviceIsHub = TRUE;
            }
            else if (const UsbPlacement *p = tree->topology_.placement(static_cast<size_t>(node.disk)))
            {
                // The USB version is binary-coded decimal: 0x0300 reads as 3.00, which a disk
                // placed at UsbSuperSpeed reports, and 0x0200 as 2.00.
                d.bcdUSB = p->speed == UsbSuperSpeed || superSpeed ? 0x0300 : 0x0200;
                d.idVendor = p->vid;
                d.idProduct = p->pid;
                d.iSerialNumber = 3;
                info.Speed = p->speed;
            }
            info.CurrentConfigurationValue = 1;
            // The node's index serves as the address, which makes it different for each device in
            // the tree.
            info.DeviceAddress = static_cast<USHORT>(child->second);
            info.ConnectionStatus = DeviceConnected;
        }
        if (code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION)
        {
            // The same head, with a low-speed flag in the speed's place.
            static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) ==
                          sizeof(USB_NODE_CONNECTION_INFORMATION_EX));
            // UsbLowSpeed is 0, the same value a zeroed structure has, so without the connection
            // test an empty port would claim a low-speed device. A connected high-speed hub yields
            // 0 here, a connected low-speed device 1.
            info.Speed = info.ConnectionStatus == DeviceConnected && info.Speed == UsbLowSpeed;
        }
        std::memcpy(buffer, &info, sizeof(info));
        return complete(irp, STATUS_SUCCESS, sizeof(info));
    }
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DeviceTree::Hubs::controllerControl(size_t controller, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // Both replies begin with a four-byte length that nameReply() writes unconditionally, so this
    // check has to come first. It also means that an unknown code with a short buffer fails for
    // its size.
    if (outputLength < sizeof(ULONG))
        return complete(irp, STATUS_BUFFER_TOO_SMALL);
    // The answer comes from the node list: the controller's own node for its driver key, or the
    // root hub attached to that controller for the hub's name. If no node matches, the request
    // falls through to the refusal below.
    for (const TreeNode &n : tree->nodes_)
    {
        if (code == IOCTL_GET_HCD_DRIVERKEY_NAME && n.controller == static_cast<int>(controller))
            return nameReply(irp, buffer, outputLength, offsetof(USB_HCD_DRIVERKEY_NAME, DriverKeyName), 0,
                             n.driverKey);
        if (code == IOCTL_USB_GET_ROOT_HUB_NAME && n.hub >= 0 && tree->topology_.hubs[n.hub].root() &&
            tree->topology_.hubs[n.hub].controller == static_cast<int>(controller))
            return nameReply(irp, buffer, outputLength, offsetof(USB_ROOT_HUB_NAME, RootHubName), 0,
                             openName(n));
    }
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS DeviceTree::Hubs::volumeControl(size_t volume, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const VolumeInfo &v = tree->volumes_[volume];
    if (code == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)
    {
        if (outputLength < sizeof(VOLUME_DISK_EXTENTS))
            return complete(irp, STATUS_BUFFER_TOO_SMALL);
        VOLUME_DISK_EXTENTS extents{};
        // A volume here is one contiguous piece of one disk, so the single extent built into the
        // structure is enough and no longer reply is needed.
        extents.NumberOfDiskExtents = 1;
        extents.Extents[0].DiskNumber = v.diskNumber;
        extents.Extents[0].StartingOffset.QuadPart = static_cast<LONGLONG>(v.startingOffset);
        extents.Extents[0].ExtentLength.QuadPart = static_cast<LONGLONG>(v.length);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &extents, sizeof(extents));
        return complete(irp, STATUS_SUCCESS, sizeof(extents));
    }
    if (code != IOCTL_STORAGE_GET_DEVICE_NUMBER)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (outputLength < sizeof(STORAGE_DEVICE_NUMBER))
        return complete(irp, STATUS_BUFFER_TOO_SMALL);
    // Ties the volume to its disk: the type and disk number are followed by the partition number
    // from the partition table.
    STORAGE_DEVICE_NUMBER number{FILE_DEVICE_DISK, v.diskNumber, v.partitionNumber};
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &number, sizeof(number));
    return complete(irp, STATUS_SUCCESS, sizeof(number));
}

DeviceTree::DeviceTree() = default;

DeviceTree::~DeviceTree()
{
    teardown();
}

// Does nothing when no kernel side exists, so it may be called repeatedly. It also copes with a
// half-finished build, since the lists hold what was created so far and a driver pointer stays
// null until its driver exists.
void DeviceTree::teardown()
{
    if (!kernel_)
        return;
    // Links go first, so that no name leads to a device that is about to go. Devices go before
    // their drivers, and the Hubs object last, because every device context points to it.
    for (const std::wstring &link : kernel_->links)
    {
        UNICODE_STRING name = counted(link);
        IoDeleteSymbolicLink(&name);
    }
    for (PDEVICE_OBJECT device : kernel_->devices)
        IoDeleteDevice(device);
    if (kernel_->hubDriver)
        plat::storage::deleteDriverObject(kernel_->hubDriver);
    if (kernel_->volumeDriver)
        plat::storage::deleteDriverObject(kernel_->volumeDriver);
    kernel_.reset();
    nodes_.clear();
    volumes_.clear();
}

// The tree keeps a copy of the topology and refers to disks by their index in the given list; the
// disk pointers and the PnP manager are used during the call and not stored. error is written on
// failure and must not be null then.
bool DeviceTree::build(const UsbTopology &topology, const std::vector<plat::storage::ScsiDisk *> &disks,
                       plat::storage::PnpManager &pnp, std::string *error)
{
    teardown();
    topology_ = topology;
    kernel_ = std::make_unique<Hubs>();
    kernel_->tree = this;
    auto hive = plat::hive::current();
    // Undoes whatever this build has made before reporting. The message is taken by value and so
    // is complete before teardown() clears the nodes and volumes its text may have been built
    // from. Registry entries written up to then remain.
    auto fail = [&](std::string message) {
        teardown();
        *error = std::move(message);
        return false;
    };
    if (!hive)
        return fail("the device tree has no registry");

    // Gives a node its number and driver key and returns its index. devInst is the index plus one,
    // so index 0 has devInst 1. The enumerator is the part of the instance ID before the first
    // backslash, PCI for PCI\VEN_8086. A child needs its parent's devInst, so the parent must have
    // been added already.
    auto add = [&](TreeNode node) {
        node.devInst = static_cast<ULONG>(nodes_.size() + 1);
        node.enumerator = node.instanceId.substr(0, node.instanceId.find(L'\\'));
        if (node.driverKey.empty() && !node.classGuid.empty())
            node.driverKey = driverKeyOf(*hive, node.instanceId, node.classGuid);
        nodes_.push_back(std::move(node));
        return static_cast<int>(nodes_.size() - 1);
    };
    // Has to be the first node added: the controllers below give their parent as the literal 1.
    TreeNode root;
    root.instanceId = L"HTREE\\ROOT\\0";
    root.className = L"System";
    root.classGuid.clear(); // the root has no driver key
    root.description = L"Root";
    add(root);

    // Disks by machine index, with what the PnP manager made of them.
    std::vector<std::optional<plat::storage::DiskNode>> diskNodes(disks.size());
    // Disks are matched by object. A node in the SurpriseRemoved state belongs to a stack that is
    // going away and is passed over; a disk left without any other node does not appear in the
    // tree at all.
    for (const plat::storage::DiskNode &n : pnp.nodes())
        for (size_t i = 0; i < disks.size(); ++i)
            if (n.disk == disks[i] && n.state != plat::storage::NodeState::SurpriseRemoved)
                diskNodes[i] = n;

    // Storage controllers: one per SCSI port of the disks that are not on USB.
    std::map<int, int> controllerOfPort;
    for (size_t i = 0; i < disks.size(); ++i)
    {
        if (!diskNodes[i] || topology_.placement(i))
            continue;
        // Several disks on one port share its controller. The disk loop below looks the port up
        // again under the same conditions, so an entry is sure to be there for each non-USB disk
        // it handles.
        int port = disks[i]->identity().address.port;
        if (controllerOfPort.count(port))
            continue;
        TreeNode c;
        c.parent = 1;
        // The port number makes the instance ID distinct: port 0 ends in B8 and port 2 in BA.
        c.instanceId =
            format(L"PCI\\VEN_8086&DEV_2822&SUBSYS_00000000&REV_10\\3&11583659&0&%02lX", 0xB8u + port);
        c.hardwareIds = {L"PCI\\VEN_8086&DEV_2822&SUBSYS_00000000&REV_10", L"PCI\\VEN_8086&DEV_2822"};
        c.classGuid = kScsiAdapterClass;
        c.className = L"SCSIAdapter";
        c.service = L"storahci";
        c.description = L"Standard SATA AHCI Controller";
        controllerOfPort[port] = add(c);
    }

    // USB: controllers, root hubs, external hubs in tier order, so parents come first.
    std::vector<int> controllerNode(topology_.controllers.size());
    for (size_t k = 0; k < topology_.controllers.size(); ++k)
    {
        TreeNode c;
        c.parent = 1;
        c.instanceId =
            format(L"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&%02lX", 0xA0u + k);
        c.hardwareIds = {L"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10", L"PCI\\VEN_8086&DEV_A36D"};
        c.classGuid = kUsbClass;
        c.className = L"USB";
        c.service = L"USBXHCI";
        c.description = L"USB eXtensible Host Controller";
        // Marks the node as this controller of the topology. The link loop and controllerControl()
        // find it by this number.
        c.controller = static_cast<int>(k);
        // Added even when the controller is not openable: the path is then listed, but no device
        // or link is made for it.
        c.interfaces.push_back({kControllerInterface, interfacePath(c.instanceId, kControllerInterface)});
        controllerNode[k] = add(c);
    }
    kernel_->hubNode.assign(topology_.hubs.size(), -1);
    // A hub's parent is looked up through hubNode, which is still -1 until the parent's node
    // exists. Going tier by tier makes sure that it does, whatever order the topology lists its
    // hubs in.
    for (unsigned tier = 0; tier <= kMaxExternalHubTiers; ++tier)
        for (size_t h = 0; h < topology_.hubs.size(); ++h)
        {
            const UsbHub &hub = topology_.hubs[h];
            if (hub.tier != tier)
                continue;
            const std::wstring e = widen(topology_.controllers[hub.controller].enumerator);
            TreeNode n;
            n.hub = static_cast<int>(h);
            n.classGuid = kUsbClass;
            n.className = L"USB";
            n.service = L"USBHUB3";
            if (hub.root())
            {
                n.parent = nodes_[controllerNode[hub.controller]].devInst;
                // The hub's index keeps root hubs apart: hub 0 gets 2F1B4E30 and hub 1 gets
                // 2F1B4E31.
                n.instanceId = e + format(L"\\ROOT_HUB30\\4&%08lX&0&0", 0x2F1B4E30u + h);
                n.hardwareIds = {e + L"\\ROOT_HUB30", e + L"\\ROOT_HUB"};
                n.description = L"USB Root Hub (USB 3.0)";
            }
            else
            {
                n.parent = nodes_[kernel_->hubNode[hub.parent]].devInst;
                n.port = hub.port;
                // Index and port both enter the instance ID. Hub 2 on port 4 ends in
                // 5&1C9A3F72&0&4.
                n.instanceId = e + format(L"\\VID_%04lX&PID_%04lX\\", hub.vid, hub.pid) +
                               format(L"5&%08lX&0&%lu", 0x1C9A3F70u + h, hub.port);
                n.hardwareIds = {e + format(L"\\VID_%04lX&PID_%04lX", hub.vid, hub.pid)};
                n.description = L"Generic USB Hub";
            }
            n.interfaces.push_back({kHubInterface, interfacePath(n.instanceId, kHubInterface)});
            kernel_->hubNode[h] = add(n);
            // A root hub belongs to its controller and sits on no port, so it has no entry here.
            if (!hub.root())
                kernel_->onPort[{hub.parent, hub.port}] = kernel_->hubNode[h];
        }

    // The disks, a USB device node above each USB disk.
    for (size_t i = 0; i < disks.size(); ++i)
    {
        if (!diskNodes[i])
            continue;
        const plat::storage::DiskNode &d = *diskNodes[i];
        ULONG parent;
        if (const UsbPlacement *p = topology_.placement(i))
        {
            const UsbHub &hub = topology_.hubs[p->hub];
            const std::wstring e = widen(topology_.controllers[hub.controller].enumerator);
            const std::string &serial = disks[i]->identity().usbSerial;
            TreeNode u;
            u.parent = nodes_[kernel_->hubNode[p->hub]].devInst;
            u.port = p->port;
            u.disk = static_cast<int>(i);
            // A serial number, where the disk has one, becomes the last part of the ID, which then
            // does not depend on the port. Otherwise it is made from the disk's index and port:
            // disk 1 on port 3 ends in 6&3D2C1B0B&0&3. A changed ID also means a new Enum entry
            // and driver key.
            u.instanceId =
                e + format(L"\\VID_%04lX&PID_%04lX\\", p->vid, p->pid) +
                (serial.empty() ? format(L"6&%08lX&0&%lu", 0x3D2C1B0Au + i, p->port) : widen(serial));
            u.hardwareIds = {e + format(L"\\VID_%04lX&PID_%04lX", p->vid, p->pid)};
            u.classGuid = kUsbClass;
            u.className = L"USB";
            u.service = L"USBSTOR";
            u.description = L"USB Mass Storage Device";
            int index = add(u);
            // The port leads to the USB device, not to the disk node below it, because hub
            // requests ask about what is plugged in.
            kernel_->onPort[{p->hub, p->port}] = index;
            parent = nodes_[index].devInst;
        }
        else
            parent = nodes_[controllerOfPort[disks[i]->identity().address.port]].devInst;
        TreeNode n;
        n.parent = parent;
        n.disk = static_cast<int>(i);
        // The ID comes from the PnP manager's own node, so the tree and the storage stack name the
        // disk alike.
        n.instanceId = d.deviceId + L"\\" + d.instanceId;
        n.hardwareIds = d.hardwareIds;
        n.classGuid = kDiskClass;
        n.className = L"DiskDrive";
        n.service = L"disk";
        n.description = L"Disk drive";
        n.friendlyName = plat::storage::friendlyDiskName(disks[i]->identity());
        // The number of nodes so far keeps these names distinct: with five nodes before it a disk
        // gets \Device\00000035. It is a label for listings; no device of that name is created
        // here.
        n.physicalObjectName = format(L"\\Device\\%08lx", 0x30u + static_cast<unsigned long>(nodes_.size()));
        // A disk without a number gets no interface and therefore no link further down.
        if (d.diskNumber)
        {
            n.diskNumber = static_cast<LONG>(*d.diskNumber);
            n.interfaces.push_back({kDiskInterface, interfacePath(n.instanceId, kDiskInterface)});
        }
        add(n);
    }
    (void)kSystemClass;

    // The kernel's side: the hub devices, the volumes, the interface links.
    NTSTATUS status =
        plat::storage::createDriverObject(L"\\Driver\\usbhub", driverEntry, L"", &kernel_->hubDriver);
    // The second driver is attempted once the first exists. One check then covers both, and
    // teardown() removes whichever of them was made.
    if (NT_SUCCESS(status))
        status =
            plat::storage::createDriverObject(L"\\Driver\\volmgr", driverEntry, L"", &kernel_->volumeDriver);
    if (!NT_SUCCESS(status))
        return fail("cannot make the hub and volume drivers");
    // Creates a device and fills its context. The index must be the one the matching handler
    // expects: the hub's, the controller's or the volume's.
    auto makeDevice = [&](PDRIVER_OBJECT driver, const std::wstring &name, Kind kind, size_t index) {
        UNICODE_STRING deviceName = counted(name);
        PDEVICE_OBJECT device = nullptr;
        NTSTATUS made =
            IoCreateDevice(driver, sizeof(DeviceContext), &deviceName,
                           kind == Kind::Volume ? FILE_DEVICE_DISK : FILE_DEVICE_USB, 0, FALSE, &device);
        if (!NT_SUCCESS(made))
            return made;
        *static_cast<DeviceContext *>(device->DeviceExtension) = {kind, kernel_.get(), index};
        device->Flags |= DO_BUFFERED_IO;
        // For a device created outside its driver's entry routine the I/O manager does not clear
        // this flag, and opens fail while it is set. It is cleared after the extension is filled,
        // so no request can meet an empty context.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        kernel_->devices.push_back(device);
        return STATUS_SUCCESS;
    };
    // Records the link for teardown() just when it was created; a name that already existed is
    // reported as a failure and left alone.
    auto makeLink = [&](const std::wstring &link, const std::wstring &target) {
        UNICODE_STRING linkName = counted(link);
        UNICODE_STRING targetName = counted(target);
        NTSTATUS made = IoCreateSymbolicLink(&linkName, &targetName);
        if (NT_SUCCESS(made))
            kernel_->links.push_back(link);
        return made;
    };
    // Controllers and hubs get their device here, before the link that points to it. A disk gets a
    // link alone, to the name its number gives: disk 2 leads to \Device\Harddisk2\DR2.
    for (const TreeNode &n : nodes_)
        for (const TreeInterface &i : n.interfaces)
        {
            std::wstring target;
            if (n.controller >= 0)
            {
                if (!topology_.controllers[n.controller].openable)
                    continue; // listed, but its device cannot be reached
                target = format(L"\\Device\\USBFDO-%lu", static_cast<unsigned long>(n.controller));
                status = makeDevice(kernel_->hubDriver, target, Kind::Controller,
                                    static_cast<size_t>(n.controller));
                if (!NT_SUCCESS(status))
                    return fail("cannot make the device of a host controller");
            }
            else if (n.hub >= 0)
            {
                target = format(L"\\Device\\USBPDO-%lu", static_cast<unsigned long>(n.hub));
                status = makeDevice(kernel_->hubDriver, target, Kind::Hub, static_cast<size_t>(n.hub));
                if (!NT_SUCCESS(status))
                    return fail("cannot make the device of a hub");
            }
            else
                target = format(L"\\Device\\Harddisk%lu\\DR%lu", static_cast<unsigned long>(n.diskNumber),
                                static_cast<unsigned long>(n.diskNumber));
            if (!NT_SUCCESS(makeLink(L"\\??\\" + i.path.substr(4), target)))
                return fail("cannot link the interface " + plat::wideToUtf8(i.path));
        }

    // Volumes and their letters.
    std::wstring mounted;
    ULONG disposition = 0;
    if (!NT_SUCCESS(hive->createKey(L"", kMountedDevices, {false, true}, &mounted, &disposition)))
        return fail("cannot open SYSTEM\\MountedDevices");
    // Letters the registry remembers, by volume identity, and in taken the letters no other volume
    // may get. A letter stays taken even if its volume is not present now, so a disk that returns
    // finds its letter free.
    std::map<std::vector<UCHAR>, wchar_t> kept;
    std::vector<bool> taken(26, false);
    plat::hive::Value value;
    for (ULONG i = 0; NT_SUCCESS(hive->enumerateValue(mounted, i, &value)); ++i)
    {
        const std::wstring prefix = L"\\DosDevices\\";
        // Accepts names of exactly 14 characters, such as \DosDevices\D:, in any case; the volume
        // GUID entries under the same key are passed by.
        if (value.name.size() == prefix.size() + 2 &&
            plat::equalsNoCase(value.name.substr(0, prefix.size()), prefix) && value.name.back() == L':')
        {
            wchar_t letter = plat::upcase(value.name[prefix.size()]);
            if (letter >= L'A' && letter <= L'Z')
            {
                taken[letter - L'A'] = true;
                kept[value.data] = letter;
            }
        }
    }
    // Volumes are collected before the remaining letters are dealt out and before any device is
    // made, so their final number and order are settled first.
    std::vector<std::pair<std::vector<UCHAR>, VolumeInfo>> fresh;
    // A disk that cannot have volumes is left without them and the machine boots on: what the log
    // says is all that shows it.
    auto passOver = [](int diskNumber, const std::string &why) {
        std::fprintf(stderr, "kernel: disk %d gets no volume: %s\n", diskNumber, why.c_str());
    };
    std::map<std::vector<UCHAR>, int> identities; // MBR signature or GPT disk identifier: its disk
    std::set<std::vector<UCHAR>> ids;
    auto addVolume = [&](int diskNumber, std::vector<UCHAR> id, VolumeInfo v, bool takeC) {
        // Two volumes with one identity would claim the same registry entries and the same letter,
        // so the first one found keeps it.
        if (!ids.insert(id).second)
        {
            std::fprintf(stderr,
                         "kernel: disk %d partition %lu gets no volume: another volume has its identity\n",
                         diskNumber, static_cast<unsigned long>(v.partitionNumber));
            return;
        }
        // A remembered letter comes first. Next, the boot candidate gets C unless the registry
        // holds C for some other volume. Anything else keeps no letter for now and is served from
        // D onward later.
        auto it = kept.find(id);
        if (it != kept.end())
            v.letter = it->second;
        else if (takeC && !taken[L'C' - L'A'])
            v.letter = L'C';
        if (v.letter)
            taken[v.letter - L'A'] = true;
        fresh.push_back({std::move(id), v});
    };
    for (const TreeNode &n : nodes_)
    {
        // The USB device node above a disk refers to the same disk, so the class test keeps the
        // partition table from being read twice.
        if (n.diskNumber < 0 || n.className != L"DiskDrive")
            continue;
        plat::storage::ScsiDisk &disk = *disks[static_cast<size_t>(n.disk)];
        const uint32_t ss = disk.identity().sectorSize;
        // Reads the disk's image directly, not through the driver stack. Sector numbers become
        // byte offsets by the disk's own sector size: LBA 1 starts at byte 512 or 4096
        // accordingly.
        auto table = plat::storage::readPartitionTable(
            [&disk, ss](uint64_t lba, uint32_t count, uint8_t *out) {
                return NT_SUCCESS(disk.store().read(lba * ss, out, static_cast<size_t>(count) * ss));
            },
            disk.identity().capacitySectors, ss);
        // No readable table or a raw disk is an ordinary case and passes silently; a table that is
        // present but unusable is logged.
        if (!table || table->style == plat::storage::TableStyle::Raw)
            continue;
        if (!table->usable)
        {
            passOver(n.diskNumber, "its partition table is not usable: " + table->fault);
            continue;
        }
        // A clone of another disk stays offline, as Windows keeps a disk whose identity collides.
        const bool gpt = table->style == plat::storage::TableStyle::Gpt;
        const auto *rawId = reinterpret_cast<const UCHAR *>(&table->gpt.diskId);
        const auto *rawSignature = reinterpret_cast<const UCHAR *>(&table->mbr.signature);
        // A GPT identity has 16 bytes and an MBR signature 4, so a disk of one style cannot
        // collide with one of the other.
        std::vector<UCHAR> identity = gpt ? std::vector<UCHAR>(rawId, rawId + sizeof(GUID))
                                          : std::vector<UCHAR>(rawSignature, rawSignature + 4);
        // emplace leaves an existing entry untouched, so the disk that comes first in the node
        // list keeps its volumes and the message can name it.
        if (auto [at, added] = identities.emplace(identity, n.diskNumber); !added)
        {
            passOver(n.diskNumber, std::string(gpt ? "its GPT disk identifier" : "its MBR signature") +
                                       " is that of disk " + std::to_string(at->second) +
                                       "; it stays offline");
            continue;
        }
        if (gpt)
        {
            // A GPT volume is known by its partition's GUID, as Windows keeps it.
            for (const plat::storage::GptPartition &p : table->gpt.partitions)
            {
                if (p.type != plat::storage::kGptBasicData)
                    continue;
                // The identity is the 8-byte tag followed by the 16 bytes of the partition's GUID.
                // It holds no position, so the volume keeps its letter if the partition is moved.
                std::vector<UCHAR> id(24);
                std::memcpy(id.data(), "DMIO:ID:", 8);
                std::memcpy(id.data() + 8, &p.id, 16);
                VolumeInfo v;
                v.diskNumber = static_cast<ULONG>(n.diskNumber);
                v.partitionNumber = p.number;
                // C is not offered to a GPT volume here; it gets that letter just when the
                // registry already records it.
                addVolume(n.diskNumber, std::move(id), v, false);
            }
            continue;
        }
        const plat::storage::MbrLayout &layout = table->mbr;
        for (const plat::storage::MbrPartition &p : layout.partitions)
        {
            // Entries numbered 0 do not stand for a partition and are skipped.
            if (!p.number)
                continue;
            std::vector<UCHAR> id(12);
            // Widened before multiplying: sector 8,388,608 times 512 is 2^32, which would wrap to
            // 0 in 32 bits. An MBR volume is known by the disk signature and this offset, 4 + 8 =
            // 12 bytes, so a partition starting at sector 2048 of a 512-byte disk stores
            // 1,048,576. Changing the signature or the start makes it a new volume with a new
            // letter.
            const uint64_t offset = static_cast<uint64_t>(p.firstSector) * ss;
            std::memcpy(id.data(), &layout.signature, 4);
            std::memcpy(id.data() + 4, &offset, 8);
            VolumeInfo v;
            v.diskNumber = static_cast<ULONG>(n.diskNumber);
            v.partitionNumber = p.number;
            v.startingOffset = offset;
            v.length = static_cast<uint64_t>(p.sectorCount) * ss;
            // The active partition of the machine's first disk is the candidate for C. The test
            // uses the machine's disk index, not the kernel's disk number, which may differ.
            addVolume(n.diskNumber, std::move(id), v, n.disk == 0 && p.active);
        }
    }
    // Deals out the lowest free letter from D on, in the order the volumes were found. With C in
    // use and D remembered for an absent volume, the first new one gets E.
    for (auto &[id, v] : fresh)
    {
        if (!v.letter)
            for (wchar_t l = L'D'; l <= L'Z' && !v.letter; ++l)
                if (!taken[l - L'A'])
                {
                    v.letter = l;
                    taken[l - L'A'] = true;
                }
        // With D to Z used up, the volume is dropped before anything is recorded: no registry
        // entry, no device, no number.
        if (!v.letter)
            continue;
        std::wstring name = std::wstring(L"\\DosDevices\\") + v.letter + L":";
        // Written back for new and remembered letters alike, so that the next build finds the
        // volume by its identity.
        hive->setValue(mounted, name, REG_BINARY, id.data(), id.size());
        v.guid = volumeGuid(*hive, mounted, id);
        // Numbered from 1 without gaps, since dropped volumes have already been passed over.
        v.deviceName =
            format(L"\\Device\\HarddiskVolume%lu", static_cast<unsigned long>(volumes_.size() + 1));
        volumes_.push_back(v);
    }
    plat::security::SecurityDescriptor volumeSecurity;
    // A protected access list with full access for SYSTEM and the administrators group and no
    // entry for anyone else.
    plat::security::parseSddl(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", volumeSecurity);
    for (size_t i = 0; i < volumes_.size(); ++i)
    {
        // The volume's position goes into the device context, so volumes_ must keep its order from
        // here on. Each volume can be reached by two links, its letter and its GUID name.
        if (!NT_SUCCESS(makeDevice(kernel_->volumeDriver, volumes_[i].deviceName, Kind::Volume, i)) ||
            !NT_SUCCESS(
                makeLink(std::wstring(L"\\??\\") + volumes_[i].letter + L":", volumes_[i].deviceName)) ||
            !NT_SUCCESS(makeLink(L"\\??\\Volume" + volumes_[i].guid, volumes_[i].deviceName)))
            return fail("cannot make the volume " + plat::wideToUtf8(volumes_[i].deviceName));
        // The last device in the list is the volume just made, because making links adds none.
        plat::nt::setDeviceSecurity(kernel_->devices.back(), volumeSecurity);
    }
    return true;
}

std::string DeviceTree::toJson() const
{
    // The hub a node hangs on: its parent's hub number.
    auto hubOf = [this](const TreeNode &n) {
        // Parents are given as devInst, which starts at 1, so one is subtracted for the index. A
        // node with no parent in the list, or one whose parent is not a hub, yields -1.
        return n.parent >= 1 && n.parent <= nodes_.size() ? nodes_[n.parent - 1].hub : -1;
    };
    nlohmann::json nodes = nlohmann::json::array();
    auto text = [](const std::wstring &s) { return plat::wideToUtf8(s); };
    for (const TreeNode &n : nodes_)
    {
        nlohmann::json ids = nlohmann::json::array();
        for (const std::wstring &id : n.hardwareIds)
            ids.push_back(text(id));
        nlohmann::json interfaces = nlohmann::json::array();
        for (const TreeInterface &i : n.interfaces)
            interfaces.push_back({{"class", text(i.classGuid)}, {"path", text(i.path)}});
        // The location is built for nodes that sit on a port and is empty for the rest. Hubs are
        // counted from 1 in it: port 3 of hub index 1 reads Port_#0003.Hub_#0002.
        nodes.push_back(
            {{"devinst", n.devInst},
             {"parent", n.parent},
             {"id", text(n.instanceId)},
             {"hardware_ids", ids},
             {"enumerator", text(n.enumerator)},
             {"class_guid", text(n.classGuid)},
             {"class", text(n.className)},
             {"service", text(n.service)},
             {"description", text(n.description)},
             {"friendly_name", text(n.friendlyName)},
             {"physical_object", text(n.physicalObjectName)},
             {"driver", text(n.driverKey)},
             {"port", n.port},
             {"location", n.port ? text(format(L"Port_#%04lu.Hub_#%04lu", static_cast<unsigned long>(n.port),
                                               static_cast<unsigned long>(hubOf(n) + 1)))
                                 : std::string()},
             {"interfaces", interfaces}});
    }
    nlohmann::json volumes = nlohmann::json::array();
    for (const VolumeInfo &v : volumes_)
        volumes.push_back({{"letter", text(std::wstring(1, v.letter))},
                           {"disk", v.diskNumber},
                           {"partition", v.partitionNumber},
                           {"device", text(v.deviceName)}});
    return nlohmann::json{{"nodes", nodes}, {"volumes", volumes}}.dump();
}

} // namespace plat::machine
