// The device-inspection classes against stand-in devices: the interface walk, the storage queries
// and their byte counts, and the way from a USB disk to its hub and port.
#include "device_stand_in.h"

#include <gtest/gtest.h>

namespace
{

using standin::Answer;
using standin::DeviceStandIn;
using standin::Disk;
using standin::LogCapture;
using standin::Node;

// A new object stands before the first interface: its error is 1 and it has no path until next()
// succeeds. Each next() moves one disk on, and the path and the device instance belong to that
// disk until the following call.
TEST(DiskInterfaces, WalkGrowsTheDetailBufferOnceAndEnds)
{
    DeviceStandIn devices;
    Disk first, second;
    first.number = 0;
    second.number = 1;
    std::wstring firstPath = devices.addDisk(first);
    std::wstring secondPath = devices.addDisk(second);

    CEumDeviceInterface interfaces;
    EXPECT_EQ(interfaces.getLastError(), 1u);
    EXPECT_EQ(interfaces.getDevicePath(), nullptr);
    ASSERT_EQ(interfaces.next(), 0u);
    EXPECT_EQ(interfaces.getDevicePath(), firstPath);
    EXPECT_EQ(interfaces.getDevInst(), 0x100u);
    EXPECT_EQ(devices.detailCalls, 2); // the fixed part first, then the real size
    ASSERT_EQ(interfaces.next(), 0u);
    EXPECT_EQ(interfaces.getDevicePath(), secondPath);
    EXPECT_EQ(interfaces.getDevInst(), 0x101u);
    EXPECT_EQ(devices.detailCalls, 3); // the grown buffer holds a path of the same length
    EXPECT_EQ(interfaces.next(), DWORD(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(interfaces.getLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    // The end of the walk clears the path and the instance, so the last disk cannot be mistaken
    // for a current one.
    EXPECT_EQ(interfaces.getDevicePath(), nullptr);
    EXPECT_EQ(interfaces.getDevInst(), 0u);
}

TEST(DiskInterfaces, FailuresOfTheSetAndOfTheBuffer)
{
    {
        DeviceStandIn devices;
        LogCapture log;
        devices.classDevsError = ERROR_ACCESS_DENIED;
        CEumDeviceInterface interfaces;
        // The cause, 5 for access denied, shows up in the log alone. The caller of next() sees an
        // invalid handle, because there is no device set to walk.
        EXPECT_EQ(interfaces.next(), DWORD(ERROR_INVALID_HANDLE));
        EXPECT_TRUE(log.has(L"CEumDeviceInterface::open() : SetupDiGetClassDevs() = 5."));
    }
    {
        DeviceStandIn devices;
        devices.addDisk(Disk{});
        devices.allocationsBeforeFailure = 0;
        CEumDeviceInterface interfaces;
        EXPECT_EQ(interfaces.next(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    }
    {
        DeviceStandIn devices;
        devices.addDisk(Disk{});
        devices.allocationsBeforeFailure = 1; // the first buffer, not the grown one
        CEumDeviceInterface interfaces;
        EXPECT_EQ(interfaces.next(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
        // The fixed-size first buffer was obtained, but it holds no complete path, so none is
        // offered after the growth failed.
        EXPECT_EQ(interfaces.getDevicePath(), nullptr);
    }
}

TEST(DiskInterfaces, AnotherRefusalOfTheDetailStillCountsAsAStep)
{
    // A detail structure of the wrong size is refused; the step succeeds with an empty path, so the
    // disk behind it goes unchecked. The declarations' own size is what the walk must use.
    DeviceStandIn devices;
    devices.addDisk(Disk{});
    devices.detailCbSize = 6;
    CEumDeviceInterface interfaces;
    ASSERT_EQ(interfaces.next(), 0u);
    ASSERT_NE(interfaces.getDevicePath(), nullptr);
    EXPECT_STREQ(interfaces.getDevicePath(), L"");
    EXPECT_EQ(interfaces.next(), DWORD(ERROR_NO_MORE_ITEMS));
}

// No volume Q exists, so the open fails with 2, file not found. Each query has to notice the
// invalid handle by itself: no request goes out, and the descriptor pointer stays null, which
// leaves the caller nothing to free.
TEST(StorageQueries, AFailedOpenAsksNothing)
{
    DeviceStandIn devices;
    LogCapture log;
    CStorageDeviceInfo volume(L'Q');
    EXPECT_EQ(volume.getHandle(), INVALID_HANDLE_VALUE);
    STORAGE_DEVICE_NUMBER number;
    DEVICE_SEEK_PENALTY_DESCRIPTOR seek;
    PSTORAGE_DEVICE_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(volume.getStorageDeviceNumber(&number), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(volume.getSeekPenaltyDescriptor(&seek), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(volume.getStorageDeviceDescriptor(&descriptor), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_TRUE(devices.requests.empty());
    EXPECT_EQ(devices.opened, std::vector<std::wstring>{L"\\\\.\\Q:"});
    EXPECT_TRUE(log.has(L"CDeviceInfo::open() : CreateFile(\\\\.\\Q:) = 2."));
}

// The descriptor has a variable length, so it is read in up to two steps: first the 40-byte head,
// then, if its Size is larger, the whole at that Size. Both the bytes returned and Size are
// checked. In the row 96/40/200/96 the buffer was made for 96 bytes, so a second Size of 200 would
// point past its end and is refused.
TEST(StorageQueries, DescriptorIsRequeriedAtItsSizeAndCounted)
{
    struct Case
    {
        ULONG firstSize;   // Size in the first answer
        DWORD firstBytes;  // bytes of the first answer
        ULONG secondSize;  // Size in the second answer
        DWORD secondBytes; // bytes of the second answer
        DWORD result;
        size_t requests;
    };
    const Case cases[] = {
        {40, 40, 0, 0, 0, 1},   // exactly the head
        {96, 40, 96, 96, 0, 2}, // re-queried at 96
        {96, 40, 96, 39, ERROR_INVALID_DATA, 2},
        {96, 40, 200, 96, ERROR_INVALID_DATA, 2}, // the second Size no longer fits
        {40, 39, 0, 0, ERROR_INVALID_DATA, 1},
        {39, 40, 0, 0, ERROR_INVALID_DATA, 1},
        {96, 39, 0, 0, ERROR_INVALID_DATA, 1}, // a short answer's Size is not believed
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.firstSize << "/" << c.firstBytes);
        DeviceStandIn devices;
        std::wstring path = devices.addDisk(Disk{});
        int call = 0;
        // The first request gets the first pair of values and later ones the second. The byte
        // count is set apart from Size, so that a row can make the two contradict each other.
        devices.device(path).handlers[IOCTL_STORAGE_QUERY_PROPERTY] = [&](const BYTE *, DWORD,
                                                                          DWORD outSize) {
            bool first = call++ == 0;
            Answer answer =
                DeviceStandIn::descriptorOf(BusTypeSata, first ? c.firstSize : c.secondSize, outSize);
            answer.bytes = first ? c.firstBytes : c.secondBytes;
            return answer;
        };
        CDiskDeviceInfo disk(path.c_str());
        PSTORAGE_DEVICE_DESCRIPTOR descriptor = nullptr;
        EXPECT_EQ(disk.getStorageDeviceDescriptor(&descriptor), c.result);
        EXPECT_EQ(devices.requestsFor(IOCTL_STORAGE_QUERY_PROPERTY), c.requests);
        ASSERT_NE(descriptor, nullptr); // the caller's in every outcome
        if (c.result == 0)
        {
            EXPECT_EQ(descriptor->Size, c.requests == 2 ? c.secondSize : c.firstSize);
        }
        // Freed through the same call table that the class allocates with, on failed rows as well,
        // because an error does not take the buffer back.
        DeviceCalls().CoTaskMemFree(descriptor);
    }
}

// The caller may hand in a buffer of its own. This one has 8 bytes, less than the 40-byte head, so
// it must be enlarged before the first query; the pointer is passed by address because it may
// change.
TEST(StorageQueries, DescriptorBufferIsReusedAndAllocationFailuresReported)
{
    DeviceStandIn devices;
    std::wstring path = devices.addDisk(Disk{});
    CDiskDeviceInfo disk(path.c_str());
    auto *descriptor = static_cast<PSTORAGE_DEVICE_DESCRIPTOR>(DeviceCalls().CoTaskMemAlloc(8));
    ASSERT_EQ(disk.getStorageDeviceDescriptor(&descriptor), 0u); // a Size of 64: re-queried
    EXPECT_EQ(descriptor->Size, 64u);
    devices.allocationsBeforeFailure = 1; // the 40 bytes, not the 64
    // The buffer already grown to 64 does not help here: the call starts again with the head and
    // needs a second allocation for the full size.
    EXPECT_EQ(disk.getStorageDeviceDescriptor(&descriptor), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    // The failed call leaves the caller with a block that still has to be released, once.
    DeviceCalls().CoTaskMemFree(descriptor);
}

// Both records have a fixed length of 12 bytes, so there is no second query. An answer counts when
// it is complete, and a record cut short is an error even though the request itself succeeded.
TEST(StorageQueries, SeekPenaltyAndNumberNeedTheirWholeRecords)
{
    DeviceStandIn devices;
    std::wstring path = devices.addDisk(Disk{});
    CDiskDeviceInfo disk(path.c_str());
    standin::Device &device = devices.device(path);

    DEVICE_SEEK_PENALTY_DESCRIPTOR seek;
    EXPECT_EQ(disk.getSeekPenaltyDescriptor(&seek), 0u);
    EXPECT_EQ(seek.IncursSeekPenalty, 1);
    // All 12 bytes arrive, but the record's own Size says 8, which does not reach the seek penalty
    // flag.
    device.handlers[IOCTL_STORAGE_QUERY_PROPERTY] = [](const BYTE *, DWORD, DWORD) {
        DEVICE_SEEK_PENALTY_DESCRIPTOR short_{12, 8, 0};
        return Answer::of(short_);
    };
    EXPECT_EQ(disk.getSeekPenaltyDescriptor(&seek), DWORD(ERROR_INVALID_DATA));
    // The reverse case: Size is right, but 11 bytes were returned.
    device.handlers[IOCTL_STORAGE_QUERY_PROPERTY] = [](const BYTE *, DWORD, DWORD) {
        DEVICE_SEEK_PENALTY_DESCRIPTOR whole{12, 12, 0};
        return Answer::of(whole, 11);
    };
    EXPECT_EQ(disk.getSeekPenaltyDescriptor(&seek), DWORD(ERROR_INVALID_DATA));

    STORAGE_DEVICE_NUMBER number;
    // Eight bytes cover the type and the number, but not the partition number that follows.
    device.handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = [](const BYTE *, DWORD, DWORD) {
        STORAGE_DEVICE_NUMBER n{FILE_DEVICE_DISK, 5, 0};
        return Answer::of(n, 8);
    };
    EXPECT_EQ(disk.getStorageDeviceNumber(&number), DWORD(ERROR_INVALID_DATA));
    // When the device itself refuses, its error code is passed on unchanged and is not turned into
    // ERROR_INVALID_DATA.
    device.handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = [](const BYTE *, DWORD, DWORD) {
        return Answer::refused(ERROR_NOT_READY);
    };
    EXPECT_EQ(disk.getStorageDeviceNumber(&number), DWORD(ERROR_NOT_READY));
}

// The letter comes from the environment, so the object needs no opened device.
TEST(BootDriveLetter, FromSystemDrive)
{
    DeviceStandIn devices;
    CDiskDeviceInfo disk;
    WCHAR letter = 0;
    EXPECT_EQ(disk.getBootDriveLetter(&letter), 0u);
    EXPECT_EQ(letter, L'C');
    devices.environment.clear();
    EXPECT_EQ(disk.getBootDriveLetter(&letter), DWORD(ERROR_ENVVAR_NOT_FOUND));
    // A value of 300 characters is refused as a whole; its first letter is not taken as the
    // answer.
    devices.environment[L"SYSTEMDRIVE"] = std::wstring(300, L'D');
    EXPECT_EQ(disk.getBootDriveLetter(&letter), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

// A machine with a root hub, an external hub on its port 2 and disks on both.
class UsbTopology : public ::testing::Test
{
  protected:
    // The chain of parents runs from the controller 0x10 to the root hub 0x20 and on to the
    // external hub 0x30. Disk 1 sits on port 3 of the external hub, disk 2 on port 1 of the root
    // hub, and disk 0 is a SATA disk. A USB disk n gets two nodes, 0x200+n for the USB device and
    // 0x300+n for the disk on top of it; the tests use these numbers directly.
    UsbTopology()
    {
        devices.nodes[kController] = Node{0, L"PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0", L"", L""};
        devices.addHub(kRootHub, kController, L"USB\\ROOT_HUB30\\4&1D9A7E3C&0&0", 4, true);
        devices.addHub(kExternalHub, kRootHub, L"USB\\VID_05E3&PID_0610\\5&2A6B6C1&0&2", 4, false);
        devices.connect(kRootHub, 2, kExternalHub);
        Disk disk;
        disk.number = 1;
        behindExternal = devices.addUsbDisk(disk, kExternalHub, 3);
        disk.number = 2;
        onRoot = devices.addUsbDisk(disk, kRootHub, 1);
        disk.number = 0;
        sata = devices.addDisk(disk);
    }

    static constexpr DEVINST kController = 0x10;
    static constexpr DEVINST kRootHub = 0x20;
    static constexpr DEVINST kExternalHub = 0x30;
    DeviceStandIn devices;
    std::wstring behindExternal, onRoot, sata;
};

// From the disk's node 0x301 the walk climbs to 0x201 and then to 0x30, the first node with a hub
// interface. It has to remember the node it came from, because that child's driver key is what
// identifies the port on the hub.
TEST_F(UsbTopology, TheWalkStopsAtTheFirstHubAboveTheDisk)
{
    CUsbDiskDeviceInfo disk(behindExternal.c_str());
    DEVINST instance = 0;
    EXPECT_EQ(disk.getDeviceInstance(&instance), 0u);
    EXPECT_EQ(instance, 0x301u);
    std::wstring hubPath, driverKey;
    ASSERT_EQ(disk.getUsbHub(hubPath, driverKey), 0u);
    EXPECT_EQ(hubPath, devices.nodes[kExternalHub].hubInterface);
    EXPECT_EQ(driverKey, *devices.nodes[0x201].driverKey); // the USB device node, the hub's child

    // This overload goes further than the one above: it opens the hub it found and looks for the
    // port whose driver key equals the child's.
    CUsbHubDeviceInfo hub;
    ULONG port = 0;
    ASSERT_EQ(disk.getUsbHub(hub, &port), 0u);
    EXPECT_EQ(port, 3u);
    USB_NODE_CONNECTION_INFORMATION_EX connection;
    ASSERT_EQ(hub.getUsbNodeConnectionInformationEx(&connection, port), 0u);
    EXPECT_EQ(connection.DeviceDescriptor.idProduct, 0x201);
    USB_HUB_CAPABILITIES_EX capabilities;
    ASSERT_EQ(hub.getHubCapabilitiesEx(&capabilities), 0u);
    // The flag is clear, so the hub opened is the external one and not the root hub above it.
    EXPECT_EQ(capabilities.CapabilityFlags.HubIsRoot, 0u);

    CUsbDiskDeviceInfo rootDisk(onRoot.c_str());
    CUsbHubDeviceInfo root;
    ASSERT_EQ(rootDisk.getUsbHub(root, &port), 0u);
    EXPECT_EQ(port, 1u);
}

// The hub and the USB device both have ids that begin with NUSB3 instead of USB, and the walk must
// still climb through them to reach the hub.
TEST_F(UsbTopology, NusbThreeControllersCountAsUsb)
{
    Disk disk;
    disk.number = 4;
    devices.addHub(0x40, kController, L"NUSB3\\ROOT_HUB30\\5&3", 2, true);
    std::wstring path = devices.addUsbDisk(disk, 0x40, 2, L"NUSB3");
    CUsbDiskDeviceInfo usb(path.c_str());
    CUsbHubDeviceInfo hub;
    ULONG port = 0;
    ASSERT_EQ(usb.getUsbHub(hub, &port), 0u);
    EXPECT_EQ(port, 2u);
}

// The first parent is the PCI controller, whose id does not count as USB, so the walk gives up
// there. That no node information was requested shows that no hub was queried for a disk that
// cannot be on one.
TEST_F(UsbTopology, ASataDiskEndsAtItsFirstParent)
{
    LogCapture log;
    CUsbDiskDeviceInfo disk(sata.c_str());
    std::wstring hubPath, driverKey;
    EXPECT_EQ(disk.getUsbHub(hubPath, driverKey), DWORD(ERROR_NOT_FOUND));
    EXPECT_TRUE(hubPath.empty());
    EXPECT_TRUE(
        log.has(L"CUsbDiskDeviceInfo::getUsbHub() : PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0 != \"usb\"."));
    EXPECT_EQ(devices.requestsFor(IOCTL_USB_GET_NODE_INFORMATION), 0u);
}

// Covers the ways the search can end without a result: no hub on the way up, no key to find the
// port with, and a disk number that leads to no interface.
TEST_F(UsbTopology, EndsOfTheWalk)
{
    CUsbDiskDeviceInfo disk(onRoot.c_str());
    std::wstring hubPath, driverKey;
    devices.nodes[kRootHub].hubInterface.clear(); // the USB nodes lead to a controller, no hub
    EXPECT_EQ(disk.getUsbHub(hubPath, driverKey), DWORD(ERROR_NOT_FOUND));
    // Having an interface path again makes the root hub a hub once more, so the next failure can
    // come from the missing key alone. Any text will do, as this overload returns the path without
    // opening it.
    devices.nodes[kRootHub].hubInterface = L"\\\\?\\usb#hub";
    devices.nodes[0x202].driverKey.reset(); // the child has no driver key
    EXPECT_EQ(disk.getUsbHub(hubPath, driverKey), DWORD(ERROR_NOT_FOUND));

    // The disk by its number, whose answers differ from its interface's.
    CUsbDiskDeviceInfo byNumber(2u);
    standin::Device &physical = devices.device(L"\\\\.\\PhysicalDrive2");
    // The number 2 is right, but the type 0x24 is not FILE_DEVICE_DISK. That gives the result 1,
    // apart from the system error codes.
    physical.handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = DeviceStandIn::numberHandler(0x24, 2);
    DEVINST instance = 0;
    EXPECT_EQ(byNumber.getDeviceInstance(&instance), 1u);
    // Now the type fits, and the number is compared with those of the interfaces. The fixture has
    // the disks 0, 1 and 2, so 9 finds none.
    physical.handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = DeviceStandIn::numberHandler(FILE_DEVICE_DISK, 9);
    EXPECT_EQ(byNumber.getDeviceInstance(&instance), DWORD(ERROR_NOT_FOUND)); // no interface is disk 9
}

// The port search compares driver keys without regard to case, and it first asks the node what it
// is, since ports can be searched on a hub but not on a composite parent.
TEST_F(UsbTopology, CompositeParentsAndDriverKeyCase)
{
    CUsbHubDeviceInfo hub;
    ASSERT_EQ(hub.open(devices.nodes[kExternalHub].hubInterface.c_str(), 0), 0u);
    ULONG port = 0;
    std::wstring key = *devices.nodes[0x201].driverKey;
    std::wstring lower = key;
    for (WCHAR &c : lower)
        c = static_cast<WCHAR>(std::towlower(c));
    // Makes sure that the key contains capitals; otherwise the lookup below would prove nothing
    // about case.
    ASSERT_NE(lower, key);
    EXPECT_EQ(hub.getConnectionIndex(lower.c_str(), &port), 0u);
    EXPECT_EQ(port, 3u);
    EXPECT_EQ(hub.getConnectionIndex(L"{36fc9e60-c465-11cf-8056-444553540000}\\9999", &port),
              DWORD(ERROR_NOT_FOUND));

    standin::Device &device = devices.device(devices.nodes[kExternalHub].hubInterface);
    // The node answers in full but calls itself a composite parent, which gives 1 and not a system
    // error.
    device.handlers[IOCTL_USB_GET_NODE_INFORMATION] = [](const BYTE *, DWORD, DWORD) {
        USB_NODE_INFORMATION info{};
        info.NodeType = UsbMIParent;
        return Answer::of(info);
    };
    EXPECT_EQ(hub.getConnectionIndex(key.c_str(), &port), 1u);
    // A zeroed record reads as a plain hub, so the short count of 75 bytes is the one thing wrong
    // with this answer.
    device.handlers[IOCTL_USB_GET_NODE_INFORMATION] = [](const BYTE *, DWORD, DWORD) {
        USB_NODE_INFORMATION info{};
        return Answer::of(info, 75);
    };
    EXPECT_EQ(hub.getConnectionIndex(key.c_str(), &port), DWORD(ERROR_INVALID_DATA));
}

// The name is fetched in two requests: the first tells ActualLength, the second brings the text
// into a buffer of that length. The characters kept are limited by the smaller of ActualLength and
// the bytes returned, less the kName bytes before the name. With five characters claimed and three
// returned, "ABCDE" becomes "ABC".
TEST_F(UsbTopology, DriverKeyNamesAreCountedAndTerminated)
{
    CUsbHubDeviceInfo hub;
    ASSERT_EQ(hub.open(devices.nodes[kExternalHub].hubInterface.c_str(), 0), 0u);
    standin::Device &device = devices.device(devices.nodes[kExternalHub].hubInterface);
    // The bytes in front of the text. The fourth row returns one byte less than this, so not even
    // the fixed fields are complete.
    constexpr DWORD kName = offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName);
    struct Case
    {
        DWORD actual;      // ActualLength claimed
        DWORD secondBytes; // bytes the second answer reports
        std::wstring name; // characters the answer holds (no terminator)
        std::wstring wanted;
        DWORD result;
    };
    const Case cases[] = {
        {kName + 5 * sizeof(WCHAR), kName + 5 * sizeof(WCHAR), L"ABCDE", L"ABCDE", 0},
        {kName + 5 * sizeof(WCHAR), kName + 3 * sizeof(WCHAR), L"ABCDE", L"ABC", 0}, // bytes returned cut it
        {kName + 2 * sizeof(WCHAR), kName + 5 * sizeof(WCHAR), L"ABCDE", L"AB", 0},  // so does ActualLength
        {kName + 5 * sizeof(WCHAR), kName - 1, L"ABCDE", L"", ERROR_INVALID_DATA},
        {0x7FFFFFF0, kName, L"A", L"", ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.actual << "/" << c.secondBytes);
        int call = 0;
        // The data is filled with 0xEE and has no terminator, so reading beyond the counted
        // characters would show up as junk in the name. It is made large enough for the whole text
        // even when the request asks for less.
        device.handlers[IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME] = [&](const BYTE *in, DWORD,
                                                                            DWORD outSize) {
            Answer answer;
            answer.data.assign(std::max<size_t>(outSize, kName + c.name.size() * sizeof(WCHAR)), 0xEE);
            std::memcpy(answer.data.data(), in, 4);
            std::memcpy(answer.data.data() + 4, &c.actual, 4);
            std::memcpy(answer.data.data() + kName, c.name.data(), c.name.size() * sizeof(WCHAR));
            // The first answer reports no more than the fixed structure, as that request is there
            // to learn the length.
            answer.bytes = call++ == 0 ? std::min<DWORD>(outSize, sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME))
                                       : c.secondBytes;
            return answer;
        };
        std::wstring name = L"unchanged";
        EXPECT_EQ(hub.getConnectionDriverkeyName(1, name), c.result);
        if (c.result == 0)
        {
            EXPECT_EQ(name, c.wanted);
        }
    }
}

// A port with nothing attached refuses the request, and the search has to go on to the next port.
// The device sits on the last of the four, so stopping early or counting one port too few would
// miss it.
TEST(UsbHubQueries, PortsOutsideTheHubAreSkipped)
{
    DeviceStandIn devices;
    devices.nodes[0x10] = Node{0, L"PCI\\VEN_8086", L"", L""};
    std::wstring path = devices.addHub(0x20, 0x10, L"USB\\ROOT_HUB30\\1", 4, true);
    devices.connect(0x20, 4, 0x55);
    devices.nodes[0x55] = Node{0x20, L"USB\\VID_1&PID_2\\3", L"", L"{key}\\0055"};
    CUsbHubDeviceInfo hub;
    ASSERT_EQ(hub.open(path.c_str(), 0), 0u);
    ULONG port = 0;
    EXPECT_EQ(hub.getConnectionIndex(L"{KEY}\\0055", &port), 0u);
    EXPECT_EQ(port, 4u);
    EXPECT_EQ(devices.requestsFor(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME), 5u); // 1-3 refused, 4 twice
}

} // namespace
