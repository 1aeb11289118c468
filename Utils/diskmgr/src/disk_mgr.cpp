/*
 * Builds and keeps the list of disks by setting the VDS client's records beside the disk devices
 * SetupAPI reports as present. getDiskList() drives it: getCurrentDiskList() takes a device
 * manager snapshot into m_devices and queries VDS until the two counts agree or the rounds run
 * out. setUsbExtraInfo() then adds names and USB speed to the records, and the CDiskDevice objects
 * are made from those. The speed comes from a recursive walk over controllers, hubs and ports.
 * CDiskMgr owns its objects through m_disks and m_parked, while the VDS client is a global outside
 * any one manager.
 */
#include "disk_mgr.h"

#include "cfgmgr32.h"
#include "disk_calls.h"
#include "disk_naming.h"
#include "quor_vds.h"
#include "usb_requests.h"

#include <cstring>
#include <cwctype>
#include <memory>
#include <new>

namespace
{

// Fifteen rounds have fourteen waits between them, so counts that never agree hold the caller for
// about 14 seconds plus the queries themselves.
constexpr int kDiskListRounds = 15;
constexpr DWORD kDiskListRoundMs = 1000;
// No name a hub or controller gives is this long; a larger claim is not believed.
constexpr ULONG kMaxNameRecord = 64 * 1024;

// The disk list's view of the library's one CQuorVds.
class CQuorVdsDisks : public IQuorVdsDisks
{
  public:
    BOOL initialize() override
    {
        return QuorVdsInstance() != nullptr;
    }
    ULONG queryDisks(std::vector<QUOR_DISK_PROP> &disks) override
    {
        // Reset first, so that a missing instance leaves 0 and not the count of an earlier query.
        unlisted_ = 0;
        CQuorVds *vds = QuorVdsInstance();
        return vds ? vds->queryDisks(disks, &unlisted_) : QUOR_VDS_UNAVAILABLE;
    }
    ULONG unlistedDisks() const override
    {
        return unlisted_;
    }
    ULONG refresh() override
    {
        CQuorVds *vds = QuorVdsInstance();
        return vds ? vds->refresh() : QUOR_VDS_UNAVAILABLE;
    }
    ~CQuorVdsDisks() override
    {
        DestroyQuorVds();
    }

  private:
    ULONG unlisted_ = 0;
};

IQuorVdsDisks *makeQuorVdsDisks()
{
    return new (std::nothrow) CQuorVdsDisks;
}

IQuorVdsDisks *g_vds = nullptr;
// True only while g_vds came from the factory. ReleaseQuorVdsDisks() decides by this flag, so code
// that sets g_vds must set it as well.
bool g_vdsOwned = false;
QUOR_VDS_FACTORY g_vdsFactory = makeQuorVdsDisks;

std::wstring upper(std::wstring text)
{
    for (WCHAR &c : text)
        c = WCHAR(std::towupper(c));
    return text;
}

// The name a request answers in a record whose name starts at `nameOffset`: a size call with the
// bare head, then the whole record. The name is cut to what came back.
BOOL readName(HANDLE device, DWORD code, const void *head, ULONG headSize, ULONG nameOffset,
              ULONG lengthOffset, std::wstring &name, LPCWSTR tooSmall = nullptr)
{
    CDiskCalls &calls = DiskCalls();
    std::unique_ptr<BYTE[]> first(new (std::nothrow) BYTE[headSize]());
    if (!first)
        return FALSE;
    std::memcpy(first.get(), head, headSize);
    DWORD returned = 0;
    if (!calls.DeviceIoControl(device, code, first.get(), headSize, first.get(), headSize, &returned,
                               nullptr))
        return FALSE;
    ULONG size = 0;
    std::memcpy(&size, first.get() + lengthOffset, sizeof(size));
    // A record no larger than its head has no usable name, and a size over the limit is refused
    // before it can set the allocation below.
    if (size <= headSize || size > kMaxNameRecord)
    {
        if (tooSmall)
            DM_LOG(tooSmall);
        return FALSE;
    }
    std::unique_ptr<BYTE[]> full(new (std::nothrow) BYTE[size]());
    if (!full)
        return FALSE;
    // The second buffer starts out zeroed, so the head goes in again; without it a port request
    // would ask about port 0.
    std::memcpy(full.get(), head, headSize);
    if (!calls.DeviceIoControl(device, code, full.get(), size, full.get(), size, &returned, nullptr))
        return FALSE;
    // The smaller of the claimed and returned sizes counts. With nameOffset 8 and 30 bytes
    // returned, (30 - 8) / 2 allows 11 characters, even if the record claimed 40 bytes.
    ULONG end = returned < size ? returned : size;
    if (end <= nameOffset)
        return FALSE;
    size_t chars = (end - nameOffset) / sizeof(WCHAR);
    const WCHAR *text = reinterpret_cast<const WCHAR *>(full.get() + nameOffset);
    size_t length = 0;
    while (length < chars && text[length])
        ++length;
    name.assign(text, length);
    return TRUE;
}

BOOL controllerName(HANDLE controller, DWORD code, std::wstring &name)
{
    QUOR_USB_NAME head{};
    return readName(controller, code, &head, sizeof(head), offsetof(QUOR_USB_NAME, Name),
                    offsetof(QUOR_USB_NAME, ActualLength), name);
}

BOOL portName(HANDLE hub, DWORD code, ULONG port, std::wstring &name, LPCWSTR tooSmall = nullptr)
{
    QUOR_USB_PORT_NAME head{};
    head.ConnectionIndex = port;
    return readName(hub, code, &head, sizeof(head), offsetof(QUOR_USB_PORT_NAME, Name),
                    offsetof(QUOR_USB_PORT_NAME, ActualLength), name, tooSmall);
}

// A text property of a device: the size first, then the text.
void textProperty(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, std::wstring &text)
{
    CDiskCalls &calls = DiskCalls();
    DWORD type = 0, required = 0;
    // A size query without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER. Any other
    // outcome is taken as no text, and the caller's string stays as it was.
    if (calls.SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, nullptr, 0, &required) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0)
        return;
    // For 20 bytes required this makes 12 characters, of which 22 bytes are offered to the call.
    // The last character stays zero, so the text ends even if the stored value has no terminator.
    std::vector<WCHAR> buffer(required / sizeof(WCHAR) + 2, 0);
    if (!calls.SetupDiGetDeviceRegistryPropertyW(set, device, property, &type,
                                                 reinterpret_cast<PBYTE>(buffer.data()),
                                                 DWORD((buffer.size() - 1) * sizeof(WCHAR)), &required))
        return;
    text = buffer.data();
}

// A SetupAPI set that is destroyed whatever way its user leaves.
struct DeviceSet
{
    explicit DeviceSet(HDEVINFO set) : set(set)
    {
    }
    ~DeviceSet()
    {
        // The handle can be invalid here, since users wrap the result of SetupDiGetClassDevsW
        // first and test it afterwards.
        if (set != INVALID_HANDLE_VALUE)
            DiskCalls().SetupDiDestroyDeviceInfoList(set);
    }
    DeviceSet(const DeviceSet &) = delete;
    DeviceSet &operator=(const DeviceSet &) = delete;
    HDEVINFO set;
};

} // namespace

// Creates the client on first use and returns the same one until it is released or replaced. The
// result is null when there is no factory or the factory fails, which getCurrentDiskList() allows
// for.
IQuorVdsDisks *QuorVdsDisks()
{
    if (!g_vds && g_vdsFactory)
    {
        g_vds = g_vdsFactory();
        g_vdsOwned = g_vds != nullptr;
        if (g_vds)
            g_vds->initialize();
    }
    return g_vds;
}

// Hands back the previous client undeleted and clears the owned flag, so that object is now the
// caller's to delete, even if the factory made it. After a null argument the next QuorVdsDisks()
// call goes to the factory again.
IQuorVdsDisks *SetQuorVdsDisks(IQuorVdsDisks *vds)
{
    IQuorVdsDisks *previous = g_vds;
    g_vds = vds;
    g_vdsOwned = false;
    return previous;
}

// Counts from the next creation on; a client already in g_vds stays in use.
void SetQuorVdsFactory(QUOR_VDS_FACTORY factory)
{
    g_vdsFactory = factory;
}

void ReleaseQuorVdsDisks()
{
    // A client put in place from outside stays its owner's.
    if (!g_vdsOwned)
        return;
    delete g_vds;
    g_vds = nullptr;
    g_vdsOwned = false;
}

CDiskMgr::CDiskMgr()
{
    DM_LOG(L"CDiskMgr::CDiskMgr() IN");
    getDiskList(m_disks);
    DM_LOG(L"CDiskMgr::CDiskMgr() Found %d disks", int(m_disks.size()));
}

CDiskMgr::~CDiskMgr()
{
    clean();
    // trimWhere() took these out of m_disks, so each object sits in one list and is deleted once.
    for (auto it = m_parked.rbegin(); it != m_parked.rend(); ++it)
        delete *it;
    m_parked.clear();
}

// Deletes the listed disks, newest first, which ends pointers to them from getDiskObject() or
// add(). Parked disks are untouched, and the emptied list makes the next getDiskObject() scan
// again.
void CDiskMgr::clean()
{
    for (auto it = m_disks.rbegin(); it != m_disks.rend(); ++it)
        delete *it;
    m_disks.clear();
}

// Appends new objects to `disks` without clearing it; the caller owns them. A record whose object
// cannot be allocated or initialized is left out, so the result can be shorter than the VDS list,
// and 0 is returned all the same.
ULONG CDiskMgr::getDiskList(std::vector<CDiskDevice *> &disks)
{
    std::vector<QUOR_DISK_PROP> records;
    getCurrentDiskList(records);
    for (size_t i = 0; i < records.size(); ++i)
    {
        CDiskDevice *disk = new (std::nothrow) CDiskDevice(&records[i]);
        if (!disk)
            continue;
        if (!disk->initialize())
        {
            delete disk;
            continue;
        }
        disks.push_back(disk);
    }
    return 0;
}

// Equal counts are the sign that VDS has caught up with the device manager. Unlisted disks count
// too: with 3 devices present, 2 records and 1 unlisted disk agree. When the rounds run out the
// last list is used as it is, and the caller gets 0 in both cases.
ULONG CDiskMgr::getCurrentDiskList(std::vector<QUOR_DISK_PROP> &disks)
{
    DM_LOG(L"CDiskMgr::getCurrentDiskList() IN");
    // Taken once, before the loop, so the rounds measure VDS against a fixed snapshot; a disk
    // plugged in during the waits can raise only the VDS side.
    getDeviceInfo();
    IQuorVdsDisks *vds = QuorVdsDisks();
    for (int round = 1; round <= kDiskListRounds; ++round)
    {
        disks.clear();
        size_t reported = 0;
        if (vds)
        {
            vds->queryDisks(disks);
            reported = disks.size() + vds->unlistedDisks();
        }
        if (reported == m_devices.size())
        {
            setUsbExtraInfo(disks);
            return 0;
        }
        DM_LOG(L"CQuorCache::updateDiskList() Num of devices of VDS cache data(%d) is not unmatch to device "
               L"manager(%d)",
               int(disks.size()), int(m_devices.size()));
        if (round < kDiskListRounds)
        {
            DiskCalls().Sleep(kDiskListRoundMs);
            if (vds)
                vds->refresh();
        }
    }
    DM_LOG(L"CQuorCache::updateDiskList() unmatch to device manager. retry over");
    setUsbExtraInfo(disks);
    return 0;
}

// Refills m_devices with one entry per present disk device. An entry is added even if some of its
// properties could not be read, because getCurrentDiskList() compares the number of entries;
// unread fields stay empty.
ULONG CDiskMgr::getDeviceInfo()
{
    m_devices.clear();
    CDiskCalls &calls = DiskCalls();
    DeviceSet devices(calls.SetupDiGetClassDevsW(&kDiskDriveClass, nullptr, nullptr, DIGCF_PRESENT));
    if (devices.set == INVALID_HANDLE_VALUE)
        return 1;
    DWORD error = ERROR_SUCCESS;
    for (DWORD index = 0;; ++index)
    {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        if (!calls.SetupDiEnumDeviceInfo(devices.set, index, &data))
        {
            // Read at once, before another call can replace it. ERROR_NO_MORE_ITEMS is the normal
            // end; another error returns 1, but the entries gathered so far stay in m_devices.
            error = GetLastError();
            break;
        }
        QUOR_DEVICE_MANAGER_ENTRY entry;
        ULONG length = 0;
        if (calls.CM_Get_Device_ID_Size(&length, data.DevInst, 0) != CR_SUCCESS)
            DM_LOG(L"Failed to get device id size.");
        else
        {
            std::vector<WCHAR> id(size_t(length) + 1, 0);
            if (calls.CM_Get_Device_IDW(data.DevInst, id.data(), length + 1, 0) != CR_SUCCESS)
                DM_LOG(L"Failed to get device Instance ID");
            else
                entry.instanceId = id.data();
        }
        getDeviceParent(data.DevInst, entry.parentDriverKey);
        textProperty(devices.set, &data, SPDRP_ENUMERATOR_NAME, entry.enumerator);
        textProperty(devices.set, &data, SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, entry.physicalObject);
        textProperty(devices.set, &data, SPDRP_FRIENDLYNAME, entry.friendlyName);
        RegistryProperty(devices.set, &data, entry.hardwareIds);
        m_devices.push_back(std::move(entry));
    }
    return error == ERROR_SUCCESS || error == ERROR_NO_MORE_ITEMS ? 0 : 1;
}

// Gets the driver key of the parent node, which for a USBSTOR disk is the USB device itself. A hub
// reports the same key for the port, so setUsbExtraInfo() can join the two. On failure driverKey
// is not changed.
BOOL CDiskMgr::getDeviceParent(DEVINST device, std::wstring &driverKey)
{
    CDiskCalls &calls = DiskCalls();
    DEVINST parent = 0;
    CONFIGRET result = calls.CM_Get_Parent(&parent, device, 0);
    if (result != CR_SUCCESS)
    {
        DM_LOG(L"CDiskMgr::getDeviceParent() Failed to get node parent. err=%d", result);
        return FALSE;
    }
    WCHAR key[100] = {};
    // Counted in bytes: 200 minus 2 gives 198, which keeps the last character out of the call's
    // reach.
    ULONG type = 0, length = sizeof(key) - sizeof(WCHAR);
    result = calls.CM_Get_DevNode_Registry_PropertyW(parent, CM_DRP_DRIVER, &type, key, &length, 0);
    if (result != CR_SUCCESS)
    {
        DM_LOG(L"CDiskMgr::getDeviceParent() Failed to get parent driver key. err=%d", result);
        return FALSE;
    }
    key[99] = 0;
    driverKey = key;
    return TRUE;
}

// Accepts a single string or a multi-string. The list is cleared only once the data has been read,
// so a failed read leaves it as it was, while an unexpected type leaves it empty.
BOOL CDiskMgr::RegistryProperty(HDEVINFO set, PSP_DEVINFO_DATA device, std::vector<std::wstring> &strings)
{
    CDiskCalls &calls = DiskCalls();
    DWORD type = 0, required = 0;
    if (!calls.SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, &type, nullptr, 0,
                                                 &required) &&
        (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0))
    {
        DM_LOG(L"RegistryProperty() Failed to get reg prop");
        return FALSE;
    }
    // Two terminators beyond what was asked for, so a list without its own still ends.
    std::vector<WCHAR> buffer(required / sizeof(WCHAR) + 2, 0);
    if (!calls.SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, &type,
                                                 reinterpret_cast<PBYTE>(buffer.data()),
                                                 DWORD((buffer.size() - 2) * sizeof(WCHAR)), &required))
    {
        DM_LOG(L"RegistryProperty() Failed to get reg prop");
        return FALSE;
    }
    strings.clear();
    if (type == REG_SZ)
        strings.emplace_back(buffer.data());
    else if (type == REG_MULTI_SZ)
    {
        // An empty string ends the list. For the characters A, 0, B, C, 0, 0 the strings start at
        // 0 and 2, and the zero at 5 stops the loop.
        for (size_t at = 0; at < buffer.size() && buffer[at];)
        {
            std::wstring one(buffer.data() + at);
            at += one.size() + 1;
            strings.push_back(std::move(one));
        }
    }
    else
    {
        DM_LOG(L"RegistryProperty() Unexpected type");
        return FALSE;
    }
    DM_LOG(L"RegistryProperty() Found %d strings", int(strings.size()));
    return TRUE;
}

void CDiskMgr::setUsbExtraInfo(std::vector<QUOR_DISK_PROP> &disks)
{
    std::vector<QUOR_USB_PORT_ENTRY> ports;
    // The walk opens controllers and hubs, so it waits until a USBSTOR disk matches, and its
    // result then serves the remaining records.
    bool walked = false;
    for (size_t i = 0; i < disks.size(); ++i)
    {
        QUOR_DISK_PROP &record = disks[i];
        std::wstring path = record.vdsDiskProp.pwszDevicePath ? record.vdsDiskProp.pwszDevicePath : L"";
        DM_LOG(L"CDiskMgr::setUsbExtraInfo() search dev%d=[%s]", int(i), path.c_str());
        for (size_t j = 0; j < m_devices.size(); ++j)
        {
            const QUOR_DEVICE_MANAGER_ENTRY &entry = m_devices[j];
            std::wstring target = L"\\\\?\\" + entry.instanceId;
            DM_LOG(L"CDiskMgr::setUsbExtraInfo() target dev%d=[%s]", int(j), target.c_str());
            // The length test must come first, as the next test reads the character just past the
            // target.
            if (path.size() <= target.size())
            {
                DM_LOG(L"CDiskMgr::setUsbExtraInfo() Too short");
                continue;
            }
            // Without this, an instance ending in \12 would match a path that goes on with #123#.
            if (path[target.size()] != L'#')
            {
                DM_LOG(L"CDiskMgr::setUsbExtraInfo() Invalid pos id");
                continue;
            }
            std::wstring head = path.substr(0, target.size());
            for (WCHAR &c : head)
                if (c == L'#')
                    c = L'\\';
            if (upper(head) != upper(target))
            {
                DM_LOG(L"CDiskMgr::setUsbExtraInfo() Unmatch. [%s][%s]", head.c_str(), target.c_str());
                continue;
            }
            record.setPhysicalObjectName(entry.physicalObject.c_str());
            for (const std::wstring &id : entry.hardwareIds)
                if (!record.appendHardwareId(id.c_str()))
                    DM_LOG(L"CDiskMgr::setUsbExtraInfo() Failed to copy the device manager's names");
            if (entry.enumerator == L"USBSTOR")
            {
                if (!walked)
                {
                    enumUsbStor3(ports);
                    walked = true;
                    DM_LOG(L"CDiskMgr::setUsbExtraInfo() IN %d", int(ports.size()));
                }
                DM_LOG(L"CDiskMgr::setUsbExtraInfo() Search driver key[%s]", entry.parentDriverKey.c_str());
                for (const QUOR_USB_PORT_ENTRY &port : ports)
                {
                    DM_LOG(L"CDiskMgr::setUsbExtraInfo() driver key [%s]", port.driverKey.c_str());
                    if (upper(port.driverKey) == upper(entry.parentDriverKey))
                    {
                        record.ulUsbSpeed = port.speed;
                        DM_LOG(L"CDiskMgr::setUsbExtraInfo() Found. devnode speed=%d", port.speed);
                        break;
                    }
                }
            }
            DM_LOG(L"CDiskMgr::setUsbExtraInfo() Found. phys obj = %s num=%d", entry.physicalObject.c_str(),
                   int(j));
            break;
        }
    }
}

// Asks each host controller for its root hub and lets EnumUsbHubs() fill `ports` from there. A
// controller that cannot be opened or named is passed over. Returns 1 when the controller set
// could be opened and 0 when not, the reverse of getDeviceInfo().
ULONG CDiskMgr::enumUsbStor3(std::vector<QUOR_USB_PORT_ENTRY> &ports)
{
    ports.clear();
    ++m_usbWalks;
    CDiskCalls &calls = DiskCalls();
    DeviceSet controllers(calls.SetupDiGetClassDevsW(&kUsbHostControllerInterface, nullptr, nullptr,
                                                     DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (controllers.set == INVALID_HANDLE_VALUE)
        return 0;
    for (DWORD index = 0;; ++index)
    {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (!calls.SetupDiEnumDeviceInterfaces(controllers.set, nullptr, &kUsbHostControllerInterface, index,
                                               &data))
            break;
        DWORD required = 0;
        // This call is expected to fail and only supplies the size; a value below the fixed
        // structure means it gave nothing usable.
        calls.SetupDiGetDeviceInterfaceDetailW(controllers.set, &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            continue;
        std::vector<BYTE> buffer(size_t(required) + sizeof(WCHAR), 0);
        auto detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        // SetupAPI wants the size of the fixed structure here, not that of the buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!calls.SetupDiGetDeviceInterfaceDetailW(controllers.set, &data, detail, required, &required,
                                                    nullptr))
            continue;
        HANDLE controller = calls.CreateFileW(detail->DevicePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, 0, nullptr);
        if (controller == INVALID_HANDLE_VALUE)
            continue;
        std::wstring driverKey, rootHub;
        bool named = GetHCDDriverKeyName(controller, driverKey) && GetRootHubName(controller, rootHub);
        calls.CloseHandle(controller);
        if (named)
            EnumUsbHubs(rootHub, ports);
    }
    return 1;
}

// Recurses through EnumerateHubPorts() for each hub found on a port, with the tier one higher, so
// the tier limit also bounds the recursion. The result tells whether this hub answered, not
// whether its ports or the hubs below it did.
BOOL CDiskMgr::EnumUsbHubs(const std::wstring &hubName, std::vector<QUOR_USB_PORT_ENTRY> &ports, ULONG tier)
{
    // The devices on this hub's ports would sit a tier deeper than USB has.
    if (tier >= QUOR_USB_MAX_TIERS)
    {
        DM_LOG(L"CDiskMgr::EnumUsbHubs() Hub [%s] at tier %d: deeper than USB allows", hubName.c_str(),
               int(tier));
        return FALSE;
    }
    CDiskCalls &calls = DiskCalls();
    std::wstring path = L"\\\\.\\" + hubName;
    HANDLE hub =
        calls.CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hub == INVALID_HANDLE_VALUE)
        return FALSE;
    USB_NODE_INFORMATION node{};
    DWORD returned = 0;
    BOOL ok = calls.DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof(node), &node,
                                    sizeof(node), &returned, nullptr);
    if (!ok)
        DM_LOG(L"CDiskMgr::EnumUsbHubs() Failed to get hub node info. err=%d", GetLastError());
    else
        EnumerateHubPorts(hub, node.u.HubInformation.HubDescriptor.bNumberOfPorts, ports, tier);
    // The handle stays open while the hubs below are walked, so a walk holds at most one hub
    // handle per tier.
    calls.CloseHandle(hub);
    return ok;
}

// Adds driver key and speed for each port that holds a device other than a hub. A port that
// answers neither request, or whose driver key cannot be read, is left out and the loop goes on.
void CDiskMgr::EnumerateHubPorts(HANDLE hub, ULONG portCount, std::vector<QUOR_USB_PORT_ENTRY> &ports,
                                 ULONG tier)
{
    CDiskCalls &calls = DiskCalls();
    for (ULONG port = 1; port <= portCount; ++port)
    {
        std::vector<BYTE> buffer(kConnectionInformationSize, 0);
        auto info = reinterpret_cast<PUSB_NODE_CONNECTION_INFORMATION_EX>(buffer.data());
        info->ConnectionIndex = port;
        DWORD returned = 0;
        ULONG speed;
        if (calls.DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, buffer.data(),
                                  DWORD(buffer.size()), buffer.data(), DWORD(buffer.size()), &returned,
                                  nullptr))
        {
            DM_LOG(L"CDiskMgr::EnumerateHubPorts()IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX success");
            speed = info->Speed;
        }
        else
        {
            // The failed call may have written to the buffer, so it is cleared, and the port
            // number wiped with it is put back for the older request.
            std::fill(buffer.begin(), buffer.end(), 0);
            info->ConnectionIndex = port;
            if (!calls.DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, buffer.data(),
                                       DWORD(buffer.size()), buffer.data(), DWORD(buffer.size()), &returned,
                                       nullptr))
                continue;
            // The older answer has a low-speed flag where the newer has the speed.
            speed = info->Speed ? UsbLowSpeed : UsbFullSpeed;
        }
        if (info->ConnectionStatus != NoDeviceConnected)
        {
            DM_LOG(L"CDiskMgr::EnumerateHubPorts() Port%d connected", port);
            if (info->DeviceIsHub)
                DM_LOG(L"CDiskMgr::EnumerateHubPorts() Port%d is hub", port);
            else
            {
                std::wstring driverKey;
                if (GetDriverKeyName(hub, port, driverKey))
                    ports.push_back({driverKey, speed});
            }
        }
        else
            DM_LOG(L"CDiskMgr::EnumerateHubPorts() Port%d not connected", port);
        if (info->DeviceIsHub)
        {
            DM_LOG(L"CDiskMgr::EnumerateHubPorts() Port%d Hub connected", port);
            std::wstring name;
            if (GetExternalHubName(hub, port, name))
                EnumUsbHubs(name, ports, tier + 1);
            else
                DM_LOG(L"CDiskMgr::EnumerateHubPorts() Failed to get ext hub name");
        }
    }
}

BOOL CDiskMgr::GetRootHubName(HANDLE controller, std::wstring &name)
{
    return controllerName(controller, IOCTL_USB_GET_ROOT_HUB_NAME, name);
}

BOOL CDiskMgr::GetHCDDriverKeyName(HANDLE controller, std::wstring &name)
{
    return controllerName(controller, IOCTL_GET_HCD_DRIVERKEY_NAME, name);
}

BOOL CDiskMgr::GetExternalHubName(HANDLE hub, ULONG port, std::wstring &name)
{
    return portName(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, port, name);
}

BOOL CDiskMgr::GetDriverKeyName(HANDLE hub, ULONG port, std::wstring &name)
{
    return portName(hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, port, name,
                    L"CDiskMgr::GetDriverKeyName() Invalid Data size");
}

// Looks a disk up by its identifier, ignoring case, and scans first if the list is empty. The
// caller must supply 128 readable bytes, though the text may end earlier at a zero. The object
// found still belongs to the manager; null means no disk matched.
CDiskDevice *CDiskMgr::getDiskObject(const CHAR identifier[128])
{
    if (m_disks.empty())
        getDiskList(m_disks);
    BYTE bytes[129] = {};
    std::memcpy(bytes, identifier, 128);
    std::wstring id = QuorAnsiText(bytes, 128);
    DM_LOG(L"CDiskMgr::getDiskObject() DeviceId = %s", id.c_str());
    for (size_t i = 0; i < m_disks.size(); ++i)
    {
        if (upper(m_disks[i]->m_strQuorId) == upper(id))
        {
            DM_LOG(L"CDiskMgr::getDiskObject() device found");
            return m_disks[i];
        }
        DM_LOG(L"CDiskMgr::getDiskObject() Id%d = %s", int(i), m_disks[i]->m_strQuorId.c_str());
    }
    return nullptr;
}

// Scans afresh, moves the disks with the given id into m_disks and deletes the others, which
// nobody else holds yet. Returns the last one added, still owned by the manager, or null when none
// matched.
CDiskDevice *CDiskMgr::add(const QB_DEVICE_INFO *info)
{
    std::wstring id =
        QuorAnsiText(reinterpret_cast<const BYTE *>(info->identifier), sizeof(info->identifier));
    std::vector<CDiskDevice *> fresh;
    getDiskList(fresh);
    CDiskDevice *last = nullptr;
    for (CDiskDevice *disk : fresh)
    {
        if (disk->m_strQuorId == id)
        {
            m_disks.push_back(disk);
            DM_LOG(L"%s", L"CDiskMgr::add() device added %1");
            last = disk;
        }
        else
            delete disk;
    }
    return last;
}

// Moves the dropped disks to m_parked instead of deleting them, so pointers handed out earlier by
// getDiskObject() or add() stay valid until the manager is destroyed.
void CDiskMgr::trimWhere(bool checkDiskNumber)
{
    // Runs from the end so that erase() shifts only entries already looked at: dropping index 1 of
    // 3 moves index 2 down, and index 0 is next.
    for (size_t i = m_disks.size(); i-- > 0;)
    {
        CDiskDevice *disk = m_disks[i];
        // The null test has to stay first, since the next one reads through m_pDriverRecord.
        bool drop = !disk->m_pDriverRecord || disk->m_pDriverRecord->info.osiNumber == -1 ||
                    (checkDiskNumber && disk->m_lDiskNumber == -1) || !disk->m_bActive;
        if (!drop)
            continue;
        m_disks.erase(m_disks.begin() + std::ptrdiff_t(i));
        m_parked.push_back(disk);
    }
}

// Parks disks without a disk number as well, which trim2() keeps if they pass the other tests.
void CDiskMgr::trim()
{
    trimWhere(true);
}

void CDiskMgr::trim2()
{
    trimWhere(false);
}
