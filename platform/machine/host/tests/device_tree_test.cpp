// A booted machine with a USB disk behind an external hub: the tree and its interfaces as the
// configuration manager shows them, the hub requests, the volumes and what survives a restart.
#include "plat/machine/device_tree.h"
#include "plat/machine/host.h"

#include "cfgmgr32.h"
#include "ntdddisk.h"
#include "ntddstor.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "setupapi.h"
#include "usbioctl.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{

class DeviceTreeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        machine = dir.path() / "pc";
        std::string error;
        ASSERT_TRUE(plat::machine::createMachine(
            machine, {}, &error, {{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}, {"usb", 16ULL << 20}}))
            << error;
        // The USB disk moves behind an external hub on port 2 of the root hub.
        plat::machine::MachineConfig config;
        ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
        config.usb = {{"controllers", {{{"enumerator", "USB"}, {"ports", 4}}}},
                      {"hubs", {{{"parent", 0}, {"port", 2}, {"ports", 4}}}}};
        config.disks[2]["usb"] = {{"hub", 1}, {"port", 3}, {"vid", 0x0781}, {"pid", 0x5581}, {"speed", 2}};
        std::ofstream(plat::machine::configPath(machine)) << plat::machine::configToJson(config).dump(2);
        setenv("PELMORA_MACHINE", machine.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELMORA_MACHINE");
    }

    static std::vector<std::wstring> diskPaths(std::vector<DWORD> *devInsts = nullptr)
    {
        std::vector<std::wstring> paths;
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                            DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        EXPECT_NE(set, INVALID_HANDLE_VALUE);
        if (set == INVALID_HANDLE_VALUE)
            return paths;
        for (DWORD i = 0;; ++i)
        {
            SP_DEVICE_INTERFACE_DATA data{sizeof(data)};
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, i, &data))
            {
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
                break;
            }
            DWORD needed = 0;
            SP_DEVINFO_DATA info{sizeof(info)};
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, &info));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            std::vector<char> buffer(needed);
            auto detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
            detail->cbSize = 6; // Windows' 32-bit number, not this platform's size
            EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &info));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, &info));
            paths.push_back(detail->DevicePath);
            if (devInsts)
                devInsts->push_back(info.DevInst);
        }
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
        return paths;
    }

    static std::wstring deviceId(DEVINST devInst)
    {
        wchar_t id[MAX_DEVICE_ID_LEN];
        EXPECT_EQ(CM_Get_Device_IDW(devInst, id, MAX_DEVICE_ID_LEN, 0), static_cast<CONFIGRET>(CR_SUCCESS));
        return id;
    }

    static std::wstring driverKey(DEVINST devInst)
    {
        wchar_t key[100];
        ULONG bytes = sizeof(key);
        EXPECT_EQ(CM_Get_DevNode_Registry_PropertyW(devInst, CM_DRP_DRIVER, nullptr, key, &bytes, 0),
                  static_cast<CONFIGRET>(CR_SUCCESS));
        return key;
    }

    plat::testing::TempDir dir;
    std::filesystem::path machine;
};

TEST_F(DeviceTreeTest, AUsbDiskHangsOnItsPortOfTheExternalHub)
{
    plat::machine::Machine pc(machine);
    std::string error;
    ASSERT_TRUE(pc.boot(&error)) << error;
    std::vector<DWORD> devInsts;
    std::vector<std::wstring> paths = diskPaths(&devInsts);
    ASSERT_EQ(paths.size(), 3u);
    for (const std::wstring &path : paths)
    {
        EXPECT_EQ(path.rfind(L"\\\\?\\", 0), 0u);
        EXPECT_TRUE(path.ends_with(L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"));
        // The path opens its disk with no access at all.
        HANDLE disk = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  0, nullptr);
        ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
        STORAGE_DEVICE_NUMBER number{};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                                    sizeof(number), &bytes, nullptr));
        EXPECT_EQ(number.DeviceType, static_cast<ULONG>(FILE_DEVICE_DISK));
        CloseHandle(disk);
    }
    // The USB disk: its parent is the USB device node, whose parent is the external hub.
    DEVINST usbDevice = 0, hub = 0, sata = 0;
    ASSERT_EQ(CM_Get_Parent(&usbDevice, devInsts[2], 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(deviceId(usbDevice).rfind(L"USB\\VID_0781&PID_5581\\", 0), 0u);
    ULONG size = 0;
    EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&size, const_cast<LPGUID>(&GUID_DEVINTERFACE_USB_HUB),
                                                 deviceId(usbDevice).data(),
                                                 CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(size, 1u); // no hub: the empty list
    ASSERT_EQ(CM_Get_Parent(&hub, usbDevice, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    std::wstring hubId = deviceId(hub);
    ASSERT_EQ(CM_Get_Device_Interface_List_SizeW(&size, const_cast<LPGUID>(&GUID_DEVINTERFACE_USB_HUB),
                                                 hubId.data(), CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_SUCCESS));
    ASSERT_GT(size, 2u);
    std::vector<wchar_t> list(size);
    ASSERT_EQ(CM_Get_Device_Interface_ListW(const_cast<LPGUID>(&GUID_DEVINTERFACE_USB_HUB), hubId.data(),
                                            list.data(), size, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              static_cast<CONFIGRET>(CR_SUCCESS));
    const std::wstring wantedKey = driverKey(usbDevice);
    EXPECT_EQ(wantedKey.rfind(L"{36fc9e60-c465-11cf-8056-444553540000}\\", 0), 0u);

    // The hub answers for its ports.
    HANDLE hubHandle =
        CreateFileW(list.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hubHandle, INVALID_HANDLE_VALUE) << GetLastError();
    USB_NODE_INFORMATION node{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(hubHandle, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof(node), &node,
                                sizeof(node), &bytes, nullptr));
    EXPECT_EQ(bytes, 76u);
    EXPECT_EQ(node.NodeType, UsbHub);
    EXPECT_EQ(node.u.HubInformation.HubDescriptor.bNumberOfPorts, 4);
    USB_HUB_CAPABILITIES_EX caps{};
    ASSERT_TRUE(DeviceIoControl(hubHandle, IOCTL_USB_GET_HUB_CAPABILITIES_EX, nullptr, 0, &caps, sizeof(caps),
                                &bytes, nullptr));
    EXPECT_EQ(caps.CapabilityFlags.HubIsRoot, 0u);
    // A short buffer gets the head with the whole record's length; then the name.
    USB_NODE_CONNECTION_DRIVERKEY_NAME head{3, 0, {0}};
    ASSERT_TRUE(DeviceIoControl(hubHandle, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, &head, sizeof(head),
                                &head, sizeof(head), &bytes, nullptr));
    EXPECT_EQ(bytes, sizeof(head));
    ASSERT_GT(head.ActualLength, sizeof(head));
    std::vector<char> whole(head.ActualLength);
    auto name = reinterpret_cast<PUSB_NODE_CONNECTION_DRIVERKEY_NAME>(whole.data());
    name->ConnectionIndex = 3;
    ASSERT_TRUE(DeviceIoControl(hubHandle, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, name,
                                head.ActualLength, name, head.ActualLength, &bytes, nullptr));
    EXPECT_EQ(bytes, head.ActualLength);
    EXPECT_EQ(std::wstring(name->DriverKeyName), wantedKey);
    USB_NODE_CONNECTION_INFORMATION_EX info{};
    info.ConnectionIndex = 3;
    ASSERT_TRUE(DeviceIoControl(hubHandle, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, &info, sizeof(info),
                                &info, sizeof(info), &bytes, nullptr));
    EXPECT_EQ(bytes, 35u);
    EXPECT_EQ(info.DeviceDescriptor.idVendor, 0x0781);
    const USB_CONNECTION_STATUS status = info.ConnectionStatus; // packed: read, never bound
    EXPECT_EQ(status, DeviceConnected);
    EXPECT_EQ(info.Speed, UsbHighSpeed);
    for (ULONG port : {0u, 5u})
    {
        info.ConnectionIndex = port;
        EXPECT_FALSE(DeviceIoControl(hubHandle, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, &info,
                                     sizeof(info), &info, sizeof(info), &bytes, nullptr));
    }
    CloseHandle(hubHandle);

    // A SATA disk's parent is its controller, which is not USB.
    ASSERT_EQ(CM_Get_Parent(&sata, devInsts[1], 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_EQ(deviceId(sata).rfind(L"PCI\\", 0), 0u);
    EXPECT_TRUE(pc.shutdown().clean()) << pc.leakReport().text();
}

TEST_F(DeviceTreeTest, TheSystemVolumeIsCAndDriverKeysAndLettersSurviveARestart)
{
    std::vector<std::wstring> keys;
    for (int boot = 0; boot < 2; ++boot)
    {
        plat::machine::Machine pc(machine);
        std::string error;
        ASSERT_TRUE(pc.boot(&error)) << error;
        HANDLE c = CreateFileW(L"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
        STORAGE_DEVICE_NUMBER number{};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(c, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number),
                                    &bytes, nullptr));
        EXPECT_EQ(number.DeviceType, static_cast<ULONG>(FILE_DEVICE_DISK));
        EXPECT_EQ(number.DeviceNumber, 0u);
        EXPECT_EQ(number.PartitionNumber, 1u);
        CloseHandle(c);
        std::vector<std::wstring> now;
        for (const plat::machine::TreeNode &n : pc.devices()->nodes())
            now.push_back(n.instanceId + L"=" + n.driverKey);
        if (boot == 0)
            keys = now;
        else
            EXPECT_EQ(now, keys);
        ASSERT_EQ(pc.devices()->volumes().size(), 1u);
        EXPECT_EQ(pc.devices()->volumes()[0].letter, L'C');
        EXPECT_TRUE(pc.shutdown().clean()) << pc.leakReport().text();
    }
}

TEST_F(DeviceTreeTest, SmartIdentifyAnswersTheDiskWhateverTheDriveBitsSay)
{
    plat::machine::Machine pc(machine);
    std::string error;
    ASSERT_TRUE(pc.boot(&error)) << error;
    struct Case
    {
        const wchar_t *disk;
        ULONG number;
        bool ata;
    } cases[] = {{L"\\\\.\\PhysicalDrive1", 1, true}, {L"\\\\.\\PhysicalDrive2", 2, false}};
    for (const Case &c : cases)
    {
        HANDLE disk = CreateFileW(c.disk, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        SENDCMDINPARAMS in{};
        in.cBufferSize = IDENTIFY_BUFFER_SIZE;
        in.irDriveRegs.bDriveHeadReg = 0xB0; // the odd drive, as callers put it for an odd disk number
        in.irDriveRegs.bCommandReg = ID_CMD;
        in.bDriveNumber = 7;
        std::vector<BYTE> out(528);
        DWORD bytes = 0;
        BOOL ok =
            DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, &in, sizeof(in), out.data(), 528, &bytes, nullptr);
        EXPECT_EQ(ok != FALSE, c.ata);
        if (c.ata)
        {
            EXPECT_EQ(bytes, 528u);
            const BYTE *identify = out.data() + 16;
            EXPECT_EQ(identify[217 * 2] | identify[217 * 2 + 1] << 8, 1); // the SSD: non-rotating
        }
        auto record = pc.pnp().classDriver().smartRecord(c.number);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->driveHead, 0xB0);
        EXPECT_EQ(record->driveNumber, 7);
        CloseHandle(disk);
    }
    EXPECT_TRUE(pc.shutdown().clean()) << pc.leakReport().text();
}

} // namespace

namespace
{

class DeviceKnobsTest : public DeviceTreeTest
{
  protected:
    // The hub refuses what the knobs say; the SSD leaves the seek penalty unanswered and cuts its
    // SMART reply.
    void SetUp() override
    {
        DeviceTreeTest::SetUp();
        std::string error;
        plat::machine::MachineConfig config;
        ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
        config.usb["hubs"][0]["node_type"] = 1;
        config.usb["hubs"][0]["capabilities"] = false;
        std::ofstream(plat::machine::configPath(machine)) << plat::machine::configToJson(config).dump(2);
        std::vector<plat::machine::MachineDisk> disks;
        ASSERT_TRUE(plat::machine::loadDisks(machine, config, &disks, &error)) << error;
        plat::storage::DiskIdentity ssd = disks[1].identity;
        ssd.seekPenaltyAnswered = false;
        ssd.smartReplyBytes = 512;
        std::ofstream(plat::machine::disksDir(machine) / "disk1.json") << ssd.toJson().dump(2);
    }
};

TEST_F(DeviceKnobsTest, AHubCanClaimToBeACompositeParentAndRefuseItsCapabilities)
{
    plat::machine::Machine pc(machine);
    std::string error;
    ASSERT_TRUE(pc.boot(&error)) << error;
    std::wstring hubPath;
    for (const plat::machine::TreeNode &n : pc.devices()->nodes())
        if (n.hub == 1)
            hubPath = n.interfaces.at(0).path;
    HANDLE hub = CreateFileW(hubPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
    ASSERT_NE(hub, INVALID_HANDLE_VALUE);
    USB_NODE_INFORMATION node{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof(node), &node, sizeof(node),
                                &bytes, nullptr));
    EXPECT_EQ(node.NodeType, UsbMIParent);
    USB_HUB_CAPABILITIES_EX caps{};
    EXPECT_FALSE(DeviceIoControl(hub, IOCTL_USB_GET_HUB_CAPABILITIES_EX, nullptr, 0, &caps, sizeof(caps),
                                 &bytes, nullptr));
    CloseHandle(hub);
    EXPECT_TRUE(pc.shutdown().clean()) << pc.leakReport().text();
}

TEST_F(DeviceKnobsTest, TheSeekPenaltyGoesUnansweredWhileIdentifyKeepsTheRotationRate)
{
    plat::machine::Machine pc(machine);
    std::string error;
    ASSERT_TRUE(pc.boot(&error)) << error;
    HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY query{StorageDeviceSeekPenaltyProperty, PropertyStandardQuery, {0}};
    DEVICE_SEEK_PENALTY_DESCRIPTOR penalty{};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &penalty,
                                 sizeof(penalty), &bytes, nullptr));
    SENDCMDINPARAMS in{};
    in.irDriveRegs.bDriveHeadReg = 0xA0;
    in.irDriveRegs.bCommandReg = ID_CMD;
    std::vector<BYTE> out(528);
    ASSERT_TRUE(
        DeviceIoControl(disk, SMART_RCV_DRIVE_DATA, &in, sizeof(in), out.data(), 528, &bytes, nullptr));
    EXPECT_EQ(bytes, 512u);          // cut by the knob
    EXPECT_EQ(out[16 + 217 * 2], 1); // word 217 still says non-rotating
    CloseHandle(disk);
    EXPECT_TRUE(pc.shutdown().clean()) << pc.leakReport().text();
}

TEST_F(DeviceTreeTest, LibrariesOfTheDrivesLoadOnceAndCountTheirReferences)
{
    const auto file = machine / "drives" / "C" / "Program Files" / "Lib" / "PassFilter.sys";
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(PASS_FILTER_SYS, file);
    HMODULE first = LoadLibraryW(L"c:\\program files\\lib\\passfilter.SYS");
    ASSERT_NE(first, nullptr) << GetLastError();
    HMODULE second = LoadLibraryW(L"C:\\Program Files\\Lib\\PassFilter.sys");
    EXPECT_EQ(first, second);
    EXPECT_NE(GetProcAddress(first, "DriverEntry"), nullptr);
    EXPECT_EQ(GetProcAddress(first, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_FALSE(FreeLibrary(first)); // the last reference is gone
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
