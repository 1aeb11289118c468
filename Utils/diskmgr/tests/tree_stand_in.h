// The device manager's disk drives and the USB host controllers and hubs, in the test's process:
// a stand-in that answers the disk list's SetupAPI, configuration-manager and USB requests from a
// small description, and a scripted virtual disk service.
#pragma once

#include "disk_mgr.h"
#include "disk_stand_in.h"
#include "usbioctl.h"

#include "../src/usb_requests.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dmtest
{

// Plays the device tree for the disk list from tables a test fills in: TreeStandIn answers
// enumeration, property and USB requests from its disks, controllers and hubs, and passes file
// requests it doesn't know to StandIn. Device nodes are plain numbers, 100 plus the disk's index
// for a disk and 100 more for its parent. On the USB side the path leads from a controller's path
// to a handle, to the root hub's name, to that hub's handle and then to its ports. ScriptedVds
// supplies the second view of the disks while it lives, and diskPair builds both views of one disk
// so that they match.
struct DmDisk
{
    std::wstring instanceId;
    std::wstring enumerator = L"SCSI";
    std::wstring physicalObject;
    std::wstring friendlyName = L"Disk";
    std::vector<std::wstring> hardwareIds = {L"SCSI\\DiskVendor", L"GenDisk"};
    // Can be set to another type to report hardware ids that are not a string list.
    DWORD hardwareIdType = REG_MULTI_SZ;
    // Belongs to the disk's parent node. When empty, the parent answers that it has no such value.
    std::wstring parentDriverKey;
};

// A port's place in the hub's list gives its number, counted from 1. The name is served by the
// driver-key request for a device and by the connection-name request for a hub, and the other
// request is refused.
struct UsbPort
{
    bool connected = true;
    bool isHub = false;
    std::wstring name; // the device's driver key, or the hub's name
    UCHAR speed = UsbHighSpeed;
};

struct UsbHub
{
    std::vector<UsbPort> ports;
    bool refusesEx = false; // only the older connection request
};

struct UsbController
{
    std::wstring path;
    std::wstring driverKey = L"{36fc9e60-c465-11cf-8056-444553540000}\\0000";
    std::wstring rootHub;
    // When false, opening the controller fails with access denied although it is still enumerated.
    bool opens = true;
    ULONG claimedExtra = 0; // a size answer larger than what the name request then returns
};

// Nodes and controller handles hold indexes into the vectors, so the lists should not be reordered
// or shortened while the code under test still uses them.
class TreeStandIn : public StandIn
{
  public:
    std::vector<DmDisk> disks;
    std::vector<UsbController> controllers;
    std::map<std::wstring, UsbHub> hubs; // by name
    // Equal counts at the end of a test show that each device set handed out was destroyed.
    int setsMade = 0, setsDestroyed = 0;
    // Makes the enumeration end with an error other than ERROR_NO_MORE_ITEMS, after the listed
    // disks have been returned.
    bool enumerationFails = false;

    HDEVINFO SetupDiGetClassDevsW(const GUID *guid, PCWSTR, HWND, DWORD flags) override
    {
        ++setsMade;
        // The two return values are mere markers. Later calls ignore the set they are given, so
        // the kind of set is decided by which enumeration function is called.
        if (std::memcmp(guid, &kDiskDriveClass, sizeof(GUID)) == 0)
            return reinterpret_cast<HDEVINFO>(0xD15C);
        if (std::memcmp(guid, &kUsbHostControllerInterface, sizeof(GUID)) == 0 &&
            (flags & DIGCF_DEVICEINTERFACE))
            return reinterpret_cast<HDEVINFO>(0x05B0);
        // Takes back the count made above, because a refused request gives the caller nothing to
        // destroy.
        --setsMade;
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) override
    {
        ++setsDestroyed;
        return TRUE;
    }
    BOOL SetupDiEnumDeviceInfo(HDEVINFO, DWORD index, PSP_DEVINFO_DATA data) override
    {
        if (index >= disks.size())
        {
            SetLastError(enumerationFails ? ERROR_INVALID_DATA : ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        // The third disk gets node 102 and its parent node 202. The property and id calls subtract
        // the offset again to find the disk.
        data->DevInst = 100 + index;
        return TRUE;
    }
    BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                           PBYTE buffer, DWORD size, PDWORD required) override
    {
        const DmDisk &disk = disks.at(data->DevInst - 100);
        std::vector<WCHAR> value;
        DWORD kind = REG_SZ;
        // An empty string means the device lacks the property, which the caller sees as
        // ERROR_INVALID_DATA.
        auto text = [&](const std::wstring &t) {
            if (t.empty())
                return false;
            value.assign(t.begin(), t.end());
            value.push_back(0);
            return true;
        };
        bool present = false;
        switch (property)
        {
        case SPDRP_ENUMERATOR_NAME:
            present = text(disk.enumerator);
            break;
        case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME:
            present = text(disk.physicalObject);
            break;
        case SPDRP_FRIENDLYNAME:
            present = text(disk.friendlyName);
            break;
        case SPDRP_HARDWAREID:
            kind = disk.hardwareIdType;
            // Each id gets its own zero and one more closes the list. Presence is taken from the
            // list of ids, since the buffer holds that closing zero even when there are none.
            for (const std::wstring &id : disk.hardwareIds)
            {
                value.insert(value.end(), id.begin(), id.end());
                value.push_back(0);
            }
            value.push_back(0);
            present = !disk.hardwareIds.empty();
            break;
        }
        if (!present)
        {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        DWORD bytes = DWORD(value.size() * sizeof(WCHAR));
        // Size and type are written before the buffer is checked, so a first call without a buffer
        // fails with ERROR_INSUFFICIENT_BUFFER but still tells the caller how much to allocate.
        if (required)
            *required = bytes;
        if (type)
            *type = kind;
        if (!buffer || size < bytes)
        {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(buffer, value.data(), bytes);
        return TRUE;
    }
    CONFIGRET CM_Get_Device_ID_Size(PULONG length, DEVINST node, ULONG) override
    {
        *length = ULONG(disks.at(node - 100).instanceId.size());
        return CR_SUCCESS;
    }
    CONFIGRET CM_Get_Device_IDW(DEVINST node, PWSTR buffer, ULONG length, ULONG) override
    {
        const std::wstring &id = disks.at(node - 100).instanceId;
        // The size call above reports the length without the terminator, so a caller has to add
        // one character or it is refused here.
        if (length < id.size() + 1)
            return CR_BUFFER_SMALL;
        std::wcscpy(buffer, id.c_str());
        return CR_SUCCESS;
    }
    // Gives a parent for any node without checking it; only the numbers 200 and up that result
    // from disk nodes have a driver key to look up.
    CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG) override
    {
        *parent = node + 100;
        return CR_SUCCESS;
    }
    CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST node, ULONG property, PULONG type, PVOID buffer,
                                                PULONG length, ULONG) override
    {
        // Expects a parent node. A disk's own node, such as 100, would wrap below zero and make
        // at() throw.
        const std::wstring &key = disks.at(node - 200).parentDriverKey;
        if (property != CM_DRP_DRIVER || key.empty())
            return CR_NO_SUCH_VALUE;
        // Lengths are in bytes here, terminator included, unlike the character counts of the id
        // calls above.
        ULONG bytes = ULONG((key.size() + 1) * sizeof(WCHAR));
        if (*length < bytes)
        {
            *length = bytes;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(buffer, key.c_str(), bytes);
        *type = REG_SZ;
        return CR_SUCCESS;
    }

    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID *, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA data) override
    {
        if (index >= controllers.size())
        {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        // The reserved field carries the index to the detail call, which has nothing else to
        // identify the controller by.
        data->Reserved = index;
        return TRUE;
    }
    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                          PDWORD required, PSP_DEVINFO_DATA) override
    {
        const std::wstring &path = controllers.at(data->Reserved).path;
        // Counts from the offset of DevicePath rather than the structure's size, which already
        // includes one character and possibly padding.
        DWORD bytes = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                            (path.size() + 1) * sizeof(WCHAR));
        if (required)
            *required = bytes;
        if (!detail || size < bytes)
        {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::wcscpy(detail->DevicePath, path.c_str());
        return TRUE;
    }

    HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                       DWORD flags, HANDLE templ) override
    {
        std::wstring path = name;
        // Controllers are matched by their exact path first, then hubs by the name behind the four
        // characters \\.\, and anything else is StandIn's to open.
        for (size_t i = 0; i < controllers.size(); ++i)
            if (controllers[i].path == path)
            {
                if (!controllers[i].opens)
                {
                    SetLastError(ERROR_ACCESS_DENIED);
                    return INVALID_HANDLE_VALUE;
                }
                return usbHandle(L"hc:" + std::to_wstring(i));
            }
        if (path.rfind(L"\\\\.\\", 0) == 0 && hubs.count(path.substr(4)))
            return usbHandle(L"hub:" + path.substr(4));
        return StandIn::CreateFileW(name, access, share, sa, disposition, flags, templ);
    }
    BOOL CloseHandle(HANDLE handle) override
    {
        // erase returns 0 for a handle that isn't a USB one, and StandIn then closes it.
        if (usb_.erase(handle))
            return TRUE;
        return StandIn::CloseHandle(handle);
    }
    BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, LPOVERLAPPED overlapped) override
    {
        // Only handles made by usbHandle are found here. Their text says what was opened: "hc:0"
        // is the first controller, and "hub:" is followed by the hub's name.
        auto found = usb_.find(handle);
        if (found == usb_.end())
            return StandIn::DeviceIoControl(handle, code, in, inSize, out, outSize, returned, overlapped);
        const std::wstring &what = found->second;
        if (what.rfind(L"hc:", 0) == 0)
        {
            const UsbController &hc = controllers.at(std::stoul(what.substr(3)));
            if (code == IOCTL_GET_HCD_DRIVERKEY_NAME)
                return name(hc.driverKey, offsetof(QUOR_USB_NAME, Name),
                            offsetof(QUOR_USB_NAME, ActualLength), out, outSize, returned, hc.claimedExtra);
            if (code == IOCTL_USB_GET_ROOT_HUB_NAME)
                return name(hc.rootHub, offsetof(QUOR_USB_NAME, Name), offsetof(QUOR_USB_NAME, ActualLength),
                            out, outSize, returned, hc.claimedExtra);
            SetLastError(ERROR_INVALID_FUNCTION);
            return FALSE;
        }
        const UsbHub &hub = hubs.at(what.substr(4));
        if (code == IOCTL_USB_GET_NODE_INFORMATION)
        {
            auto node = static_cast<PUSB_NODE_INFORMATION>(out);
            std::memset(node, 0, outSize);
            node->u.HubInformation.HubDescriptor.bNumberOfPorts = UCHAR(hub.ports.size());
            *returned = sizeof(USB_NODE_INFORMATION);
            return TRUE;
        }
        // Each port request starts with the port number as a ULONG. Ports count from 1, so 0 and
        // numbers past the last port are refused.
        ULONG index = *static_cast<const ULONG *>(in);
        if (index == 0 || index > hub.ports.size())
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const UsbPort &port = hub.ports[index - 1];
        if (code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX ||
            code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION)
        {
            if (code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX && hub.refusesEx)
            {
                // Refusing the extended request leads the caller to the older one, which the same
                // hub still answers.
                SetLastError(ERROR_INVALID_FUNCTION);
                return FALSE;
            }
            auto info = static_cast<PUSB_NODE_CONNECTION_INFORMATION_EX>(out);
            info->ConnectionStatus = port.connected ? DeviceConnected : NoDeviceConnected;
            info->DeviceIsHub = port.isHub;
            // The older record has a low-speed flag in the place of the speed, so it gets 1 for a
            // low-speed device and 0 for any other. A high-speed port can't be told from a
            // full-speed one that way.
            info->Speed =
                code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION ? (port.speed == UsbLowSpeed) : port.speed;
            *returned = sizeof(USB_NODE_CONNECTION_INFORMATION_EX);
            return TRUE;
        }
        if (code == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME && !port.isHub)
            return name(port.name, offsetof(QUOR_USB_PORT_NAME, Name),
                        offsetof(QUOR_USB_PORT_NAME, ActualLength), out, outSize, returned, 0);
        if (code == IOCTL_USB_GET_NODE_CONNECTION_NAME && port.isHub)
            return name(port.name, offsetof(QUOR_USB_PORT_NAME, Name),
                        offsetof(QUOR_USB_PORT_NAME, ActualLength), out, outSize, returned, 0);
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }

  private:
    HANDLE usbHandle(const std::wstring &what)
    {
        HANDLE handle = reinterpret_cast<HANDLE>(next_++);
        usb_[handle] = what;
        return handle;
    }
    // A name record: the whole size when the buffer is only the head, else the name.
    static BOOL name(const std::wstring &text, size_t nameOffset, size_t lengthOffset, LPVOID out,
                     DWORD outSize, LPDWORD returned, ULONG claimedExtra)
    {
        ULONG whole = ULONG(nameOffset + (text.size() + 1) * sizeof(WCHAR));
        // The claimed size may exceed the real one, while the check below uses the real one. With
        // 10 extra, a buffer of the true size is still filled and the returned count is 10 less
        // than the claim.
        ULONG claimed = whole + claimedExtra;
        std::memcpy(static_cast<BYTE *>(out) + lengthOffset, &claimed, sizeof(claimed));
        // A short buffer is no error: the call succeeds with only the length filled in, and the
        // caller asks again with a larger buffer. The buffer must at least hold that length field.
        if (outSize < whole)
        {
            *returned = outSize;
            return TRUE;
        }
        std::memcpy(static_cast<BYTE *>(out) + nameOffset, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        *returned = whole;
        return TRUE;
    }
    // Open USB handles and what each stands for. A handle missing here is treated as StandIn's.
    std::map<HANDLE, std::wstring> usb_;
};

// The virtual disk service's answers, round by round: the disks it lists in each round (the last
// answer stays for the rounds after it).
class ScriptedVds : public IQuorVdsDisks
{
  public:
    // Installs itself for as long as it lives and then restores the service that was set before.
    ScriptedVds()
    {
        previous_ = SetQuorVdsDisks(this);
    }
    ~ScriptedVds() override
    {
        SetQuorVdsDisks(previous_);
    }
    // Needs at least one entry before the first query, as at() throws on an empty list.
    std::vector<std::vector<DiskRecord>> rounds;
    int queries = 0, refreshes = 0;
    ULONG unlisted = 0; // disks each round reports but leaves out of its list

    ULONG unlistedDisks() const override
    {
        return unlisted;
    }

    BOOL initialize() override
    {
        return TRUE;
    }
    ULONG queryDisks(std::vector<QUOR_DISK_PROP> &list) override
    {
        // With two rounds, the queries use entries 0, 1, 1 and so on. Only a query moves the
        // script on; refresh() is merely counted.
        std::vector<DiskRecord> &round = rounds.at(std::min<size_t>(size_t(queries), rounds.size() - 1));
        ++queries;
        // Records are appended, so whatever the caller already had in the list stays.
        for (DiskRecord &record : round)
            list.push_back(record.prop(false)); // the service knows nothing of the device manager
        return 0;
    }
    ULONG refresh() override
    {
        ++refreshes;
        return 0;
    }

  private:
    IQuorVdsDisks *previous_;
};

const std::wstring kUsbClass = L"{36fc9e60-c465-11cf-8056-444553540000}";

// The two views of one disk.
struct DiskPair
{
    DmDisk dm;
    DiskRecord vds;
};

// Makes the two views of disk number n, which should be a single digit to keep the fixed-width
// parts in shape. For 1 on SCSI the instance id is SCSI\DISK&VEN_V1&PROD_P\4&2A7AE4A&0&000001, and
// the service's path holds scsi#disk&ven_v1&prod_p#4&2a7ae4a&0&000001.
inline DiskPair diskPair(int number, const std::wstring &enumerator = L"SCSI")
{
    std::wstring n = std::to_wstring(number);
    DiskPair p;
    p.dm.enumerator = enumerator;
    p.dm.instanceId = enumerator + L"\\DISK&VEN_V" + n + L"&PROD_P\\4&2A7AE4A&0&00000" + n;
    p.dm.physicalObject = L"\\Device\\0000004" + n;
    p.dm.hardwareIds = {enumerator + L"\\DiskV" + n, L"GenDisk" + n};
    // Set for every disk, whatever its enumerator. To tie a USB disk to a port, the port's name
    // has to equal this key.
    p.dm.parentDriverKey = kUsbClass + L"\\000" + n;
    p.vds.name = L"\\\\?\\PhysicalDrive" + n;
    std::wstring path = L"\\\\?\\" + p.dm.instanceId + L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    for (WCHAR &c : path)
        if (c == L'\\' && &c > path.data() + 3)
            c = L'#';
    // The path ends up in lower case while the instance id stays in upper case, so the two views
    // match only when compared without regard to case.
    for (WCHAR &c : path)
        c = WCHAR(std::towlower(c));
    p.vds.devicePath = path;
    // For other enumerators the bus type keeps the record's default.
    if (enumerator == L"USBSTOR")
        p.vds.busType = QUOR_BUS_USB;
    return p;
}

} // namespace dmtest
