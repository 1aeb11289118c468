// Devices in the test's process: a stand-in for the calls of the inspection classes that answers
// from a small description of disks, volumes, hubs and the device tree, and records what it was
// asked. Every answer can be replaced by a test, byte count included.
#pragma once

#include "device_calls.h"
#include "device_info.h"
#include "strsafe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace standin
{

// One answer to a request: refused with `error`, or `data` with a byte count (by default what
// fits the caller's buffer).
struct Answer
{
    BOOL ok = TRUE;
    DWORD error = ERROR_SUCCESS;
    // What is copied to the caller, cut to the size of its buffer.
    std::vector<BYTE> data;
    // Reported to the caller as it stands, even when it differs from what was copied, so a test
    // can claim a short reply over complete data.
    std::optional<DWORD> bytes;

    // A refused answer copies nothing and reports 0 bytes; error becomes the last error.
    static Answer refused(DWORD error)
    {
        Answer answer;
        answer.ok = FALSE;
        answer.error = error;
        return answer;
    }
    // Copies the record byte by byte, so Record must be a plain structure. Passing bytes changes
    // the reported count and not the data.
    template <class Record> static Answer of(const Record &record, std::optional<DWORD> bytes = std::nullopt)
    {
        Answer answer;
        answer.data.resize(sizeof(Record));
        std::memcpy(answer.data.data(), &record, sizeof(Record));
        answer.bytes = bytes;
        return answer;
    }
};

using Handler = std::function<Answer(const BYTE *input, DWORD inputSize, DWORD outputSize)>;

// One openable path: how opens of it turn out and how it answers requests. A control code with no
// handler is refused with ERROR_INVALID_FUNCTION.
struct Device
{
    std::vector<DWORD> openErrors; // the errors of the first opens, one each
    // Applies once openErrors is used up, and to every open from then on.
    DWORD openError = ERROR_SUCCESS;
    std::map<DWORD, Handler> handlers; // by control code
};

// A device of the tree, stored in nodes under its DEVINST.
struct Node
{
    // 0 means there is no parent, and CM_Get_Parent then answers CR_NO_SUCH_DEVNODE.
    DEVINST parent = 0;
    std::wstring id;
    std::wstring hubInterface; // the node's USB hub interface path, if it is a hub
    // No value and an empty string differ: without a value the registry query answers
    // CR_NO_SUCH_VALUE, while an empty key is returned successfully.
    std::optional<std::wstring> driverKey;
};

// What a request was sent with.
struct Request
{
    // Upper-cased, since it is the key the handle was opened under.
    std::wstring path;
    DWORD code;
    std::vector<BYTE> input;
};

// Folds a to z only and leaves other characters alone, which is enough for paths and variable
// names to match whatever their case.
inline std::wstring upper(std::wstring text)
{
    for (WCHAR &c : text)
        if (c >= L'a' && c <= L'z')
            c = static_cast<WCHAR>(c - L'a' + L'A');
    return text;
}

// A disk of the stand-in: every answer the classification asks for.
struct Disk
{
    ULONG number = 0;
    ULONG deviceType = FILE_DEVICE_DISK;
    STORAGE_BUS_TYPE bus = BusTypeSata;
    int seekPenalty = 1;       // IncursSeekPenalty; -1: the query is refused
    ULONG logicalSector = 512; // 0: the alignment query is refused
    int rotationRate = 7200;   // IDENTIFY word 217; -1: IDENTIFY is refused
    // The count reported for the IDENTIFY reply: 16 bytes of header and 512 of data. A smaller
    // value does not shorten the data itself.
    DWORD identifyBytes = 528;
    std::string model = "ZANDOVA HD1000";
};

// An open turns a path into a handle, the handle leads back to the path, and the path to the
// Device whose handler answers. Handlers are looked up at each request, so a test can replace one
// between two calls, even while a handle is open.
class DeviceStandIn : public CDeviceCalls
{
  public:
    // A made-up value that is never dereferenced; it only has to be recognised when it comes back.
    inline static const HDEVINFO kSet = reinterpret_cast<HDEVINFO>(uintptr_t(0x5E70));

    DeviceStandIn()
    {
        previous_ = SetDeviceCalls(this);
        environment[L"SYSTEMDRIVE"] = L"C:";
    }
    ~DeviceStandIn() override
    {
        SetDeviceCalls(previous_);
        EXPECT_TRUE(handles_.empty()) << "handles left open: " << handles_.size();
        EXPECT_FALSE(setOpen_) << "device information set left open";
        EXPECT_TRUE(blocks_.empty()) << "task memory left: " << blocks_.size();
    }

    // ---- the description ----
    std::map<std::wstring, Device> devices; // by upper-case path
    // The position in this list is the index used for enumeration, so disks are found in the order
    // they were added.
    std::vector<std::pair<std::wstring, DEVINST>> interfaces;
    std::map<DEVINST, Node> nodes;
    std::map<std::wstring, std::wstring> environment; // by upper-case name
    DWORD classDevsError = ERROR_SUCCESS;
    // Set this to make the detail call accept another cbSize than the one of this build.
    std::optional<DWORD> detailCbSize; // what the detail structure's cbSize must be; default sizeof
    // Counts down with each allocation granted. With 2, two succeed and the third and all later
    // ones fail; UINT32_MAX means no limit.
    uint32_t allocationsBeforeFailure = UINT32_MAX; // then every allocation fails
    // A request of exactly this size still succeeds.
    SIZE_T largestAllocation = 1 << 20;             // a bigger request fails

    // Creates the entry if there is none, so merely naming a path here makes it openable.
    Device &device(const std::wstring &path)
    {
        return devices[upper(path)];
    }

    // A disk as "\\.\PhysicalDriveN" and as an interface whose device is `devInst`.
    std::wstring addDisk(const Disk &disk, DEVINST devInst = 0)
    {
        WCHAR physical[40];
        std::swprintf(physical, 40, L"\\\\.\\PhysicalDrive%u", disk.number);
        std::wstring path = L"\\\\?\\scsi#disk&ven_zandova#" + std::to_wstring(disk.number) +
                            L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
        // The two names get separate Device entries with equal answers. Replacing a handler or an
        // open error under one name leaves the other as it was.
        for (const std::wstring &name : {std::wstring(physical), path})
            describeDisk(device(name), disk);
        // Without a given node the disk gets 0x100 plus its number, so disk 2 becomes 0x102.
        if (!devInst)
            devInst = 0x100 + disk.number;
        interfaces.emplace_back(path, devInst);
        // A node already present is kept. addUsbDisk relies on this, having placed its disk node
        // under a USB device first.
        if (!nodes.count(devInst))
            nodes[devInst] = Node{0x10, L"SCSI\\DISK&VEN_ZANDOVA\\" + std::to_wstring(disk.number), L"", L""};
        // The interface path, not the PhysicalDrive name, which a caller must spell out.
        return path;
    }

    // The volume answers just the device number query, naming the disk it lies on and partition 1.
    // addVolume(L'C', 2) puts "\\.\C:" on disk 2.
    void addVolume(WCHAR letter, ULONG diskNumber, ULONG deviceType = FILE_DEVICE_DISK)
    {
        std::wstring path = L"\\\\.\\";
        path += letter;
        path += L":";
        device(path).handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = numberHandler(deviceType, diskNumber, 1);
    }

    // A hub with `ports` ports; its node (with a hub interface) and its answers.
    std::wstring addHub(DEVINST devInst, DEVINST parent, const std::wstring &id, ULONG ports, bool root)
    {
        std::wstring path =
            L"\\\\?\\usb#hub#" + std::to_wstring(devInst) + L"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
        nodes[devInst] =
            Node{parent, id, path, L"{36fc9e60-c465-11cf-8056-444553540000}\\" + std::to_wstring(devInst)};
        // The reference stays valid while handlers are added, because a std::map does not move its
        // elements.
        Device &hub = device(path);
        hub.handlers[IOCTL_USB_GET_NODE_INFORMATION] = [ports](const BYTE *, DWORD, DWORD) {
            USB_NODE_INFORMATION info{};
            info.NodeType = UsbHub;
            // The descriptor holds the count in one byte, so ports must not exceed 255.
            info.u.HubInformation.HubDescriptor.bNumberOfPorts = static_cast<UCHAR>(ports);
            return Answer::of(info);
        };
        hub.handlers[IOCTL_USB_GET_HUB_CAPABILITIES_EX] = [root](const BYTE *, DWORD, DWORD) {
            USB_HUB_CAPABILITIES_EX caps{};
            // 0x10 is the HubIsRoot bit, by which a root hub is told from an external one.
            caps.CapabilityFlags.ul = root ? 0x10 : 0x01;
            return Answer::of(caps);
        };
        // Looks the child up when asked, so devices may be put on ports after the hub was added.
        // Capturing this is sound because the handler is stored in the same object.
        hub.handlers[IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME] = [this, devInst](const BYTE *in, DWORD,
                                                                                     DWORD outSize) {
            // Both port requests begin with the connection index, a ULONG; the rest of the input
            // is not looked at.
            ULONG port;
            std::memcpy(&port, in, sizeof(port));
            auto child = portChild(devInst, port);
            if (!child)
                return Answer::refused(ERROR_INVALID_PARAMETER);
            std::wstring key = nodes[*child].driverKey.value_or(L"");
            Answer answer;
            // Length in bytes of the whole reply, with the terminator. The key addUsbDisk makes
            // for disk 3 has 43 characters, so this is 8 + 44 * 2 = 96.
            DWORD actual = offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName) +
                           static_cast<DWORD>((key.size() + 1) * sizeof(WCHAR));
            // Never smaller than the fixed structure, even for an empty key.
            answer.data.resize(std::max<size_t>(actual, sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME)));
            std::memcpy(answer.data.data(), &port, sizeof(port));
            std::memcpy(answer.data.data() + 4, &actual, sizeof(actual));
            std::memcpy(answer.data.data() + offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName),
                        key.c_str(), (key.size() + 1) * sizeof(WCHAR));
            answer.bytes = std::min<DWORD>(outSize, actual);
            // A first call with only the fixed structure succeeds and reports that size, and the
            // actual length in the reply tells the caller how big a buffer to bring the second
            // time.
            if (outSize < actual)
                answer.bytes = std::min<DWORD>(outSize, sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME));
            return answer;
        };
        hub.handlers[IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX] = [this, devInst](const BYTE *in, DWORD,
                                                                                     DWORD) {
            ULONG port;
            std::memcpy(&port, in, sizeof(port));
            auto child = portChild(devInst, port);
            if (!child)
                return Answer::refused(ERROR_INVALID_PARAMETER);
            USB_NODE_CONNECTION_INFORMATION_EX info{};
            info.ConnectionIndex = port;
            info.DeviceDescriptor.idVendor = 0x1234;
            // The child's node number doubles as the product id, so a test can see which device
            // was found. It is cut to 16 bits.
            info.DeviceDescriptor.idProduct = static_cast<USHORT>(*child);
            info.Speed = UsbHighSpeed;
            info.ConnectionStatus = DeviceConnected;
            return Answer::of(info);
        };
        return path;
    }

    // A USB disk: its device node under a USB device node on `port` of `hub`.
    std::wstring addUsbDisk(Disk disk, DEVINST hub, ULONG port, const std::wstring &usbPrefix = L"USB")
    {
        // disk is passed by value, so setting the bus here does not touch the caller's
        // description.
        disk.bus = BusTypeUsb;
        // Node numbers come from the disk number: disk 3 gets USB node 0x203 and disk node 0x303.
        // Two disks with one number would share their nodes.
        DEVINST usbNode = 0x200 + disk.number;
        DEVINST diskNode = 0x300 + disk.number;
        nodes[usbNode] =
            Node{hub, usbPrefix + L"\\VID_1234&PID_5678\\SERIAL" + std::to_wstring(disk.number), L"",
                 L"{36FC9E60-C465-11CF-8056-444553540000}\\000" + std::to_wstring(disk.number)};
        nodes[diskNode] =
            Node{usbNode, L"USBSTOR\\DISK&VEN_ZANDOVA\\" + std::to_wstring(disk.number), L"", L""};
        // Without this entry the hub would refuse requests for the port, although the tree already
        // shows the device below it.
        ports_[{hub, port}] = usbNode;
        return addDisk(disk, diskNode);
    }

    // ---- what was asked ----
    std::vector<std::wstring> opened; // every CreateFileW path, in order
    // Includes refused requests, since each is recorded before it is answered. Requests on a
    // handle that is not open are left out.
    std::vector<Request> requests;
    std::vector<DWORD> sleeps;
    // Counts size queries and fetches alike.
    int detailCalls = 0;

    size_t requestsFor(DWORD code) const
    {
        return std::count_if(requests.begin(), requests.end(),
                             [code](const Request &r) { return r.code == code; });
    }

    // ---- the calls ----
    HANDLE CreateFileW(LPCWSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override
    {
        std::wstring path = lpFileName ? lpFileName : L"";
        // Recorded before the lookup, so failed attempts count as well. The spelling is kept as
        // the caller gave it.
        opened.push_back(path);
        auto found = devices.find(upper(path));
        if (found == devices.end())
        {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        Device &device = found->second;
        DWORD error = device.openError;
        // The listed errors come first, one for each open, and take precedence over openError. An
        // ERROR_SUCCESS in the list lets that open through.
        if (!device.openErrors.empty())
        {
            error = device.openErrors.front();
            device.openErrors.erase(device.openErrors.begin());
        }
        if (error != ERROR_SUCCESS)
        {
            ::SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        // Numbers are not reused, so a handle kept after its close is recognised as not open.
        HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x10000 + nextHandle_++));
        handles_[handle] = upper(path);
        return handle;
    }

    BOOL CloseHandle(HANDLE hObject) override
    {
        // Closing twice, or closing INVALID_HANDLE_VALUE, fails the test here, though the caller
        // still gets TRUE.
        EXPECT_EQ(handles_.erase(hObject), 1u) << "closing a handle that is not open";
        return TRUE;
    }

    BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                         LPDWORD returned, LPOVERLAPPED) override
    {
        auto handle = handles_.find(hDevice);
        EXPECT_NE(handle, handles_.end()) << "a request on a handle that is not open";
        // EXPECT does not stop the test, so the bad handle is also refused as an error the caller
        // can handle.
        if (handle == handles_.end())
        {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        const BYTE *input = static_cast<const BYTE *>(in);
        // The input is copied because the caller's buffer may be gone when the test looks at it. A
        // null input is recorded as empty.
        requests.push_back(
            Request{handle->second, code, std::vector<BYTE>(input, input + (input ? inSize : 0))});
        Device &device = devices[handle->second];
        auto handler = device.handlers.find(code);
        Answer answer = handler == device.handlers.end() ? Answer::refused(ERROR_INVALID_FUNCTION)
                                                         : handler->second(input, inSize, outSize);
        if (!answer.ok)
        {
            *returned = 0;
            ::SetLastError(answer.error);
            return FALSE;
        }
        // Copies no more than the caller's buffer holds. The reported count is a separate matter:
        // it is the answer's own if it has one, otherwise what was copied. The caller must pass
        // returned.
        DWORD fits = static_cast<DWORD>(std::min<size_t>(answer.data.size(), outSize));
        if (out && fits)
            std::memcpy(out, answer.data.data(), fits);
        *returned = answer.bytes.value_or(fits);
        ::SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    HDEVINFO SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) override
    {
        EXPECT_TRUE(ClassGuid && IsEqualGUID(*ClassGuid, GUID_DEVINTERFACE_DISK));
        EXPECT_EQ(Enumerator, nullptr);
        EXPECT_EQ(Flags, DWORD(DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
        if (classDevsError != ERROR_SUCCESS)
        {
            ::SetLastError(classDevsError);
            return INVALID_HANDLE_VALUE;
        }
        EXPECT_FALSE(setOpen_) << "a second set while one is open";
        setOpen_ = true;
        return kSet;
    }

    BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA, const GUID *guid, DWORD index,
                                     PSP_DEVICE_INTERFACE_DATA data) override
    {
        EXPECT_EQ(set, kSet);
        EXPECT_TRUE(guid && IsEqualGUID(*guid, GUID_DEVINTERFACE_DISK));
        // As with the real call, the caller has to fill in cbSize before asking.
        if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        {
            ::SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        // ERROR_NO_MORE_ITEMS marks the regular end of an enumeration, as opposed to a failure.
        if (index >= interfaces.size())
        {
            ::SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        // The index travels in Reserved to the detail call, which uses it to find the interface.
        data->Reserved = index;
        return TRUE;
    }

    BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size,
                                          PDWORD required, PSP_DEVINFO_DATA info) override
    {
        ++detailCalls;
        const auto &[path, devInst] = interfaces.at(data->Reserved);
        DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(WCHAR));
        // Checked only when a buffer is passed, so a pure size query with a null detail needs no
        // cbSize.
        if (detail && detail->cbSize != detailCbSize.value_or(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)))
        {
            ::SetLastError(ERROR_INVALID_USER_BUFFER);
            return FALSE;
        }
        // The size and the device node are filled in before the buffer is measured, so the caller
        // has both even when the call fails with ERROR_INSUFFICIENT_BUFFER.
        if (required)
            *required = needed;
        if (info)
            info->DevInst = devInst;
        if (size < needed)
        {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(reinterpret_cast<BYTE *>(detail) +
                        offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath),
                    path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        return TRUE;
    }

    BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override
    {
        EXPECT_EQ(set, kSet);
        EXPECT_TRUE(setOpen_);
        setOpen_ = false;
        return TRUE;
    }

    CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG) override
    {
        auto node = nodes.find(devInst);
        // An unknown node and a node without a parent give different errors, though a walk up the
        // tree ends at either.
        if (node == nodes.end())
            return CR_INVALID_DEVNODE;
        if (!node->second.parent)
            return CR_NO_SUCH_DEVNODE;
        *parent = node->second.parent;
        return CR_SUCCESS;
    }

    CONFIGRET CM_Get_Device_IDW(DEVINST devInst, PWSTR buffer, ULONG length, ULONG) override
    {
        auto node = nodes.find(devInst);
        if (node == nodes.end())
            return CR_INVALID_DEVNODE;
        const std::wstring &id = node->second.id;
        // An id that fills the buffer exactly is accepted and gets no terminator: 5 characters
        // into a length of 5 succeed without a final zero. The caller must leave room and supply
        // the zero itself.
        if (id.size() > length)
            return CR_BUFFER_SMALL;
        std::wmemcpy(buffer, id.c_str(), id.size());
        if (id.size() < length)
            buffer[id.size()] = L'\0';
        return CR_SUCCESS;
    }

    CONFIGRET CM_Get_Device_Interface_List_SizeW(PULONG length, LPGUID guid, DEVINSTID_W id, ULONG) override
    {
        EXPECT_TRUE(guid && IsEqualGUID(*guid, GUID_DEVINTERFACE_USB_HUB));
        // The length is in characters: the path plus two zeros, one ending the string and one
        // ending the list. A node that is not a hub, or an unknown id, gives 1, an empty list.
        const Node *node = byId(id);
        *length = node && !node->hubInterface.empty() ? static_cast<ULONG>(node->hubInterface.size() + 2) : 1;
        return CR_SUCCESS;
    }

    CONFIGRET CM_Get_Device_Interface_ListW(LPGUID, DEVINSTID_W id, PZZWSTR buffer, ULONG length,
                                            ULONG) override
    {
        const Node *node = byId(id);
        std::wstring path = node ? node->hubInterface : L"";
        if (path.size() + 2 > length)
            return CR_BUFFER_SMALL;
        // This copy brings the string's own terminator; the zero written after it ends the list.
        std::wmemcpy(buffer, path.c_str(), path.size() + 1);
        buffer[path.size() + 1] = L'\0';
        return CR_SUCCESS;
    }

    CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST devInst, ULONG property, PULONG type, PVOID buffer,
                                                PULONG length, ULONG) override
    {
        EXPECT_EQ(property, ULONG(CM_DRP_DRIVER));
        auto node = nodes.find(devInst);
        if (node == nodes.end())
            return CR_INVALID_DEVNODE;
        if (!node->second.driverKey)
            return CR_NO_SUCH_VALUE;
        const std::wstring &key = *node->second.driverKey;
        // In bytes, not characters, as the registry call counts.
        ULONG needed = static_cast<ULONG>((key.size() + 1) * sizeof(WCHAR));
        if (type)
            *type = REG_SZ;
        // The needed size is handed back with the error, so the caller can allocate and ask again.
        if (*length < needed)
        {
            *length = needed;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(buffer, key.c_str(), needed);
        *length = needed;
        return CR_SUCCESS;
    }

    LPVOID CoTaskMemAlloc(SIZE_T cb) override
    {
        if (refuseAllocation(cb))
            return nullptr;
        // At least one byte, so that a null result means a refusal and not a request for nothing.
        LPVOID block = std::malloc(cb ? cb : 1);
        blocks_.insert(block);
        return block;
    }
    LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) override
    {
        // Refusing leaves pv allocated and on the books, so the caller still has to free it, as
        // with the real function.
        if (refuseAllocation(cb))
            return nullptr;
        LPVOID block = std::realloc(pv, cb ? cb : 1);
        if (block)
        {
            // The old address is replaced by the new one, even when both are equal, so blocks_
            // keeps matching what must be freed.
            blocks_.erase(pv);
            blocks_.insert(block);
        }
        return block;
    }
    void CoTaskMemFree(LPVOID pv) override
    {
        // Freeing null is allowed and does nothing.
        if (pv)
        {
            EXPECT_EQ(blocks_.erase(pv), 1u) << "freeing a block the stand-in did not hand out";
        }
        std::free(pv);
    }

    DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) override
    {
        auto found = environment.find(upper(name));
        if (found == environment.end())
        {
            ::SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        const std::wstring &value = found->second;
        // Two meanings of the result, as in Windows: too small a buffer gives the size needed with
        // the terminator, success gives the length without it. For "C:" that is 3 or 2.
        if (value.size() + 1 > size)
            return static_cast<DWORD>(value.size() + 1);
        std::wmemcpy(buffer, value.c_str(), value.size() + 1);
        return static_cast<DWORD>(value.size());
    }

    void Sleep(DWORD ms) override
    {
        // Only noted, so tests of retries do not wait.
        sleeps.push_back(ms);
    }

    // ---- answer builders ----
    static Handler numberHandler(ULONG deviceType, ULONG number, ULONG partition = 0)
    {
        // Captures the values by copy, since the handler outlives this call.
        return [=](const BYTE *, DWORD, DWORD) {
            STORAGE_DEVICE_NUMBER n{deviceType, number, partition};
            return Answer::of(n);
        };
    }

    static Answer descriptorOf(STORAGE_BUS_TYPE bus, ULONG size, DWORD outSize)
    {
        Answer answer;
        // size is what the descriptor claims. The data is never shorter than the structure, so
        // that its fields can be written even for a claimed size of 39.
        answer.data.assign(std::max<ULONG>(size, sizeof(STORAGE_DEVICE_DESCRIPTOR)), 0);
        auto *descriptor = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR *>(answer.data.data());
        descriptor->Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
        descriptor->Size = size;
        descriptor->BusType = bus;
        // With size 39 and a larger buffer the caller is told 39 bytes; with a smaller buffer, the
        // buffer's size.
        answer.bytes = std::min<DWORD>(outSize, size);
        return answer;
    }

    // 528 bytes of SENDCMDOUTPARAMS with the IDENTIFY data of a model and a rotation rate.
    static std::vector<BYTE> identifyReply(const std::string &model, int rotationRate)
    {
        std::vector<BYTE> reply(offsetof(SENDCMDOUTPARAMS, bBuffer) + IDENTIFY_BUFFER_SIZE, 0);
        BYTE *data = reply.data() + offsetof(SENDCMDOUTPARAMS, bBuffer);
        std::string padded = model;
        // Pads a short model with blanks and cuts a longer one to 40 characters.
        padded.resize(40, ' ');
        // ATA strings hold the first character of each pair in the high byte of a word, so the
        // pairs are swapped. "ZA" is stored as 'A' at 54 and 'Z' at 55. Byte 54 is the start of
        // word 27.
        for (size_t i = 0; i < 40; i += 2)
        {
            data[54 + i] = static_cast<BYTE>(padded[i + 1]);
            data[54 + i + 1] = static_cast<BYTE>(padded[i]);
        }
        // Word 217 starts at byte 434, low byte first. 7200 is 0x1C20, stored as 0x20 and 0x1C.
        data[434] = static_cast<BYTE>(rotationRate & 0xFF);
        data[435] = static_cast<BYTE>((rotationRate >> 8) & 0xFF);
        return reply;
    }

    static void describeDisk(Device &device, const Disk &disk)
    {
        device.handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = numberHandler(disk.deviceType, disk.number);
        // Each handler keeps its own copy of disk, so changing the description after addDisk has
        // no effect.
        device.handlers[IOCTL_STORAGE_QUERY_PROPERTY] = [disk](const BYTE *in, DWORD, DWORD outSize) {
            STORAGE_PROPERTY_QUERY query;
            std::memcpy(&query, in, sizeof(query));
            switch (query.PropertyId)
            {
            case StorageDeviceProperty:
                // 64 bytes is more than the structure itself, so this passes as a complete
                // descriptor.
                return descriptorOf(disk.bus, 64, outSize);
            case StorageDeviceSeekPenaltyProperty: {
                if (disk.seekPenalty < 0)
                    return Answer::refused(ERROR_INVALID_FUNCTION);
                DEVICE_SEEK_PENALTY_DESCRIPTOR seek{sizeof(seek), sizeof(seek),
                                                    static_cast<BOOLEAN>(disk.seekPenalty)};
                return Answer::of(seek);
            }
            case StorageAccessAlignmentProperty: {
                if (disk.logicalSector == 0)
                    return Answer::refused(ERROR_INVALID_FUNCTION);
                STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment{};
                alignment.Version = alignment.Size = sizeof(alignment);
                alignment.BytesPerLogicalSector = disk.logicalSector;
                // At least 4096, so a disk with 512-byte logical sectors reports larger physical
                // ones. Code reading the wrong field would show up.
                alignment.BytesPerPhysicalSector = std::max<ULONG>(disk.logicalSector, 4096);
                return Answer::of(alignment);
            }
            default:
                return Answer::refused(ERROR_INVALID_FUNCTION);
            }
        };
        device.handlers[SMART_RCV_DRIVE_DATA] = [disk](const BYTE *, DWORD, DWORD) {
            if (disk.rotationRate < 0)
                return Answer::refused(ERROR_INVALID_FUNCTION);
            Answer answer;
            answer.data = identifyReply(disk.model, disk.rotationRate);
            answer.bytes = disk.identifyBytes;
            return answer;
        };
        device.handlers[IOCTL_DISK_GET_DRIVE_GEOMETRY_EX] = [disk](const BYTE *, DWORD, DWORD) {
            DISK_GEOMETRY_EX geometry{};
            // A logicalSector of 0 refuses only the alignment query; the geometry still answers,
            // with 512.
            geometry.Geometry.BytesPerSector = disk.logicalSector ? disk.logicalSector : 512;
            geometry.Geometry.MediaType = FixedMedia;
            geometry.DiskSize.QuadPart = 64LL << 30;
            return Answer::of(geometry);
        };
    }

  private:
    bool refuseAllocation(SIZE_T cb)
    {
        // The size limit is tested first, so a request that is too big does not use up the count.
        if (cb > largestAllocation)
            return true;
        if (allocationsBeforeFailure == 0)
            return true;
        if (allocationsBeforeFailure != UINT32_MAX)
            --allocationsBeforeFailure;
        return false;
    }
    const Node *byId(const wchar_t *id) const
    {
        // The comparison is exact, case included. Among equal ids the node with the lowest DEVINST
        // wins.
        for (const auto &[devInst, node] : nodes)
            if (id && node.id == id)
                return &node;
        return nullptr;
    }
    std::optional<DEVINST> portChild(DEVINST hub, ULONG port) const
    {
        auto found = ports_.find({hub, port});
        if (found == ports_.end())
            return std::nullopt;
        return found->second;
    }

    CDeviceCalls *previous_ = nullptr;
    // Open handles and the path each was opened with; an entry goes when the handle is closed.
    std::map<HANDLE, std::wstring> handles_;
    std::set<LPVOID> blocks_;
    // Maps a hub and port number to the device node there. A missing entry is an empty port.
    std::map<std::pair<DEVINST, ULONG>, DEVINST> ports_;
    bool setOpen_ = false;
    int nextHandle_ = 1;

  public:
    // Ports of hubs that hold something (a hub or a USB device node).
    void connect(DEVINST hub, ULONG port, DEVINST child)
    {
        // For devices other than those of addUsbDisk, which fills its port itself. The child's
        // node has to be added separately.
        ports_[{hub, port}] = child;
    }
};

// A table row's name as a test name: what the row calls itself, with '_' for '-'.
template <class Row> std::string RowName(const ::testing::TestParamInfo<Row> &info)
{
    std::string name = info.param.name;
    // GoogleTest accepts only letters, digits and underscores in these names, and they must be
    // unique within the suite.
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Collects the lines the classes log (formatted as the debug log formats them) for the test's
// scope.
class LogCapture
{
  public:
    LogCapture()
    {
        // Set before the writer is installed, so that a line logged from then on finds its
        // capture. The destructor undoes both in reverse. Keep one capture alive at a time, as
        // there is a single current one.
        current() = this;
        previous_ = SetDeviceLogWriter(&LogCapture::write);
    }
    ~LogCapture()
    {
        SetDeviceLogWriter(previous_);
        current() = nullptr;
    }
    // lines and formats grow together: the same index gives a finished line and the format it was
    // made from.
    std::vector<std::wstring> lines;
    std::vector<std::wstring> formats;

    bool has(const std::wstring &text) const
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::wstring &line) { return line.find(text) != std::wstring::npos; });
    }
    std::string all() const
    {
        std::string text;
        // Narrows each character to a char, which keeps ASCII text readable in a failure message.
        for (const std::wstring &line : lines)
            text += std::string(line.begin(), line.end()) + "\n";
        return text;
    }

  private:
    static LogCapture *&current()
    {
        // The writer is a plain function without an object, so it reaches the active capture
        // through this pointer.
        static LogCapture *capture = nullptr;
        return capture;
    }
    static void write(LPCWSTR format, ...);
    DEBUG_LOG_WRITER previous_;
};

inline void LogCapture::write(LPCWSTR format, ...)
{
    // A longer message is cut to 511 characters and a terminator, and the cut text is what gets
    // collected.
    WCHAR message[512];
    va_list args;
    va_start(args, format);
    StringCchVPrintfW(message, 512, format, args);
    va_end(args);
    if (LogCapture *capture = current())
    {
        capture->lines.emplace_back(message);
        capture->formats.emplace_back(format);
    }
}

} // namespace standin
