// The checker's disk classification against stand-in disks: one row per kind of disk, with the
// flags it gets and whether an IDENTIFY request reached it.
#include "device_stand_in.h"
#include "restricted_disk_info.h"

#include <gtest/gtest.h>

namespace
{

using standin::Answer;
using standin::DeviceStandIn;
using standin::Disk;
using standin::LogCapture;

// Initialised by position in kRows, so the order of the members is part of the table: the fields
// up to boot describe the disk, the flags after it are what the record must report, and
// identifyBytes can be left out at the end.
struct Row
{
    const char *name;
    STORAGE_BUS_TYPE bus;
    int seekPenalty;   // -1: not answered
    int rotationRate;  // IDENTIFY word 217; -1: IDENTIFY refused
    ULONG sector;      // logical sector size; 0: not answered
    std::string model; // blank-padded to 40 by the drive
    // Picks the constructor: true builds the record from the letter C, false from the disk's
    // interface path. The same disk can then give other results, as 4k-connected and 4k-boot show.
    bool boot;
    // what the record says
    bool ssd;
    // Stays true for the connected 4096-byte disk and is false for the boot disk with 4096-byte
    // sectors or an unanswered sector query.
    bool sector512;
    bool plain;
    // True only in boot rows. The model match depends on case, and a refused IDENTIFY also counts
    // as hybrid there.
    bool hybrid;
    // Says whether at least one IDENTIFY request was sent. The number of requests is not compared.
    bool identifySent;
    // The byte count the IDENTIFY reply claims. 528 is the 16 bytes before bBuffer plus 512 bytes
    // of IDENTIFY data. The rows with 512 keep the full data and shorten just this count.
    DWORD identifyBytes = 528;
};

// On a connected SATA disk a seek penalty of 0 settles solid state without an IDENTIFY. When the
// penalty is not answered, the rotation rate decides: 1 gives solid state, 7200 does not. A
// refused IDENTIFY gives solid state too, but a reply of 512 bytes does not.
const Row kRows[] = {
    // bus          seek rot    sector model                    boot   ssd    512    plain  hybrid identify
    {"sata-ssd", BusTypeSata, 0, 1, 512, "ZANDOVA SSD", false, true, true, true, false, false},
    {"sata-ssd-boot", BusTypeSata, 0, 1, 512, "ZANDOVA SSD", true, true, true, true, false, true},
    {"ata-ssd", BusTypeAta, 0, 1, 512, "ZANDOVA SSD", false, true, true, true, false, false},
    {"sata-hdd", BusTypeSata, 1, 7200, 512, "ZANDOVA HD", false, false, true, true, false, false},
    {"no-seek-rot1", BusTypeSata, -1, 1, 512, "ZANDOVA SSD", false, true, true, true, false, true},
    {"no-seek-rot7200", BusTypeSata, -1, 7200, 512, "ZANDOVA HD", false, false, true, true, false, true},
    {"no-seek-unaskable", BusTypeSata, -1, -1, 512, "", false, true, true, true, false, true},
    {"no-seek-scsi", BusTypeScsi, -1, 1, 512, "ZANDOVA SSD", false, false, true, true, false, false},
    {"usb-ssd", BusTypeUsb, 0, 1, 512, "ZANDOVA SSD", false, false, true, true, false, false},
    {"nvme-ssd", BusTypeNvme, 0, 1, 512, "ZANDOVA NV", false, false, true, true, false, false},
    {"raid", BusTypeRAID, 0, 1, 512, "ZANDOVA RAID", false, false, true, false, false, false},
    {"4k-connected", BusTypeSata, 1, 7200, 4096, "ZANDOVA HD", false, false, true, true, false, false},
    {"4k-boot", BusTypeSata, 1, 7200, 4096, "ZANDOVA HD", true, false, false, true, false, true},
    {"sector-unanswered-boot", BusTypeSata, 1, 7200, 0, "ZANDOVA HD", true, false, false, true, false, true},
    {"hybrid-builtin-boot", BusTypeSata, 1, 7200, 512, "ZANDOVA VR07XZH", true, false, true, true, true,
     true},
    {"hybrid-lowercase-boot", BusTypeSata, 1, 7200, 512, "zandova vr07xzh", true, false, true, true, false,
     true},
    {"hybrid-not-boot", BusTypeSata, 1, 7200, 512, "ZANDOVA VR07XZH", false, false, true, true, false, false},
    {"hybrid-st-boot", BusTypeSata, 1, 7200, 512, "ST1000LX003-1", true, false, true, true, true, true},
    {"ssd-and-hybrid-boot", BusTypeSata, 0, 1, 512, "ST500LX003", true, true, true, true, true, true},
    {"identify-refused-boot", BusTypeSata, 1, -1, 512, "", true, false, true, true, true, true},
    {"raid-identify-refused-boot", BusTypeRAID, -1, -1, 512, "", true, false, true, false, true, true},
    {"reply-512-boot", BusTypeSata, 1, 7200, 512, "ZANDOVA VR07XZH", true, false, true, true, false, true,
     512},
    {"reply-512-no-seek", BusTypeSata, -1, 1, 512, "ZANDOVA SSD", false, false, true, true, false, true, 512},
};

// GoogleTest finds this by argument-dependent lookup, so a failing row is shown by its name and
// not as a dump of its bytes.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class Classification : public ::testing::TestWithParam<Row>
{
};

TEST_P(Classification, FlagsAndIdentifyRequests)
{
    const Row &row = GetParam();
    // Declared before the record so that it is destroyed after it. Its destructor then checks that
    // the record closed its handles and freed its memory.
    DeviceStandIn devices;
    Disk disk;
    disk.number = 2;
    disk.bus = row.bus;
    disk.seekPenalty = row.seekPenalty;
    disk.rotationRate = row.rotationRate;
    disk.logicalSector = row.sector;
    disk.model = row.model;
    disk.identifyBytes = row.identifyBytes;
    std::wstring path = devices.addDisk(disk);
    // C: lies on disk 2 in every row, which is how a record built from the letter reaches the disk
    // described above.
    devices.addVolume(L'C', 2);

    auto record = row.boot ? std::make_unique<CRestrictedDiskInfo>(L'C')
                           : std::make_unique<CRestrictedDiskInfo>(path.c_str());

    EXPECT_EQ(record->isSolidState(), row.ssd);
    EXPECT_EQ(record->isSector512(), row.sector512);
    EXPECT_EQ(record->isPlainDisk(), row.plain);
    EXPECT_EQ(record->isHybrid(), row.hybrid);
    EXPECT_EQ(record->getDiskNumber(), 2);
    // A record built from a drive letter has no interface path to report, so the boot rows expect
    // an empty string.
    EXPECT_EQ(record->getDevicePath(), row.boot ? std::wstring() : path);
    ASSERT_NE(record->getStorageDeviceDescriptor(), nullptr);
    // Both 0 and 1 are answers and leave a descriptor. Only -1, the refused query, leaves none.
    EXPECT_EQ(record->getSeekPenaltyDescriptor() != nullptr, row.seekPenalty >= 0);
    size_t identify = devices.requestsFor(SMART_RCV_DRIVE_DATA);
    EXPECT_EQ(identify > 0, row.identifySent);
    for (const standin::Request &request : devices.requests)
    {
        if (request.code != SMART_RCV_DRIVE_DATA)
            continue;
        // An ASSERT, because the copy below reads sizeof(command) bytes from this vector.
        ASSERT_EQ(request.input.size(), sizeof(SENDCMDINPARAMS));
        SENDCMDINPARAMS command;
        std::memcpy(&command, request.input.data(), sizeof(command));
        EXPECT_EQ(command.cBufferSize, DWORD(IDENTIFY_BUFFER_SIZE));
        EXPECT_EQ(command.irDriveRegs.bCommandReg, ID_CMD);
        EXPECT_EQ(command.irDriveRegs.bDriveHeadReg, 0xA0); // an even disk number
        EXPECT_EQ(command.bDriveNumber, 2);
        EXPECT_EQ(request.path, L"\\\\.\\PHYSICALDRIVE2");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Classification, ::testing::ValuesIn(kRows), standin::RowName<Row>);

TEST(ClassificationRequest, OddDiskNumberSelectsTheSecondDrive)
{
    DeviceStandIn devices;
    Disk disk;
    disk.number = 3;
    // With the seek penalty refused, the record has to fall back on IDENTIFY, which is the request
    // examined here.
    disk.seekPenalty = -1;
    devices.addDisk(disk);
    CRestrictedDiskInfo record(devices.interfaces[0].first.c_str());
    // Besides checking that there is a single request, this guarantees that the search below finds
    // one before its result is dereferenced.
    ASSERT_EQ(devices.requestsFor(SMART_RCV_DRIVE_DATA), 1u);
    const auto &input = std::find_if(devices.requests.begin(), devices.requests.end(), [](const auto &r) {
                            return r.code == SMART_RCV_DRIVE_DATA;
                        })->input;
    SENDCMDINPARAMS command;
    std::memcpy(&command, input.data(), sizeof(command));
    // 0xB0 is 0xA0 with bit 0x10 added. Disk 2 in the table gives 0xA0, disk 3 gives 0xB0, while
    // bDriveNumber carries the full number.
    EXPECT_EQ(command.irDriveRegs.bDriveHeadReg, 0xB0);
    EXPECT_EQ(command.bDriveNumber, 3);
}

TEST(ClassificationFailures, UnclassifiableDisksKeepTheInitialValues)
{
    // Each case adds a good disk, then lets spoil break one answer before the record is built.
    struct Case
    {
        const char *name;
        std::function<void(DeviceStandIn &, const std::wstring &)> spoil;
    };
    // The cases follow the steps of a classification: opening the device, asking its number,
    // checking its type and reading its descriptor. A failure at any of them must leave the same
    // initial values.
    const Case cases[] = {
        {"missing", [](DeviceStandIn &d, const std::wstring &p) { d.devices.erase(standin::upper(p)); }},
        {"number refused",
         [](DeviceStandIn &d, const std::wstring &p) {
             d.device(p).handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = [](const BYTE *, DWORD, DWORD) {
                 return Answer::refused(ERROR_INVALID_FUNCTION);
             };
         }},
        {"not a disk",
         [](DeviceStandIn &d, const std::wstring &p) {
             // 0x24 serves as a device type other than FILE_DEVICE_DISK; the number itself is
             // still answered.
             d.device(p).handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = DeviceStandIn::numberHandler(0x24, 2);
         }},
        {"descriptor short",
         [](DeviceStandIn &d, const std::wstring &p) {
             // 39 is one byte less than the 40 of STORAGE_DEVICE_DESCRIPTOR. The handler gives
             // this reply to every property query, whatever property is asked for.
             d.device(p).handlers[IOCTL_STORAGE_QUERY_PROPERTY] = [](const BYTE *, DWORD, DWORD outSize) {
                 return DeviceStandIn::descriptorOf(BusTypeSata, 39, outSize);
             };
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        DeviceStandIn devices;
        Disk disk;
        disk.number = 2;
        disk.seekPenalty = 0; // would be solid state
        std::wstring path = devices.addDisk(disk);
        c.spoil(devices, path);
        CRestrictedDiskInfo record(path.c_str());
        // The seek penalty of 0 would make this true, so false shows that classification stopped
        // before using it.
        EXPECT_FALSE(record.isSolidState());
        EXPECT_TRUE(record.isSector512());
        EXPECT_TRUE(record.isPlainDisk());
        EXPECT_FALSE(record.isHybrid());
        EXPECT_EQ(record.getDiskNumber(), -1);
        EXPECT_TRUE(record.getDevicePath().empty());
        EXPECT_EQ(record.getStorageDeviceDescriptor(), nullptr);
    }
}

TEST(ClassificationFailures, SetDiskInfoResults)
{
    DeviceStandIn devices;
    Disk disk;
    disk.number = 4;
    std::wstring path = devices.addDisk(disk);
    // No device has this path, so the constructor classifies nothing and setDiskInfo can be called
    // directly with chosen devices.
    CRestrictedDiskInfo record(L"\\\\?\\nothing");
    {
        // Each device object lives in its own block, so it is gone before the answers are changed
        // for the next one.
        CUsbDiskDeviceInfo missing(L"\\\\?\\nothing");
        EXPECT_EQ(record.setDiskInfo(missing, FALSE), DWORD(ERROR_INVALID_HANDLE));
    }
    devices.device(path).handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] = DeviceStandIn::numberHandler(0x24, 4);
    {
        CUsbDiskDeviceInfo cdrom(path.c_str());
        EXPECT_EQ(record.setDiskInfo(cdrom, FALSE), DWORD(ERROR_INVALID_PARAMETER));
    }
    // The disk type is put back so that the next failure can come only from the property query.
    devices.device(path).handlers[IOCTL_STORAGE_GET_DEVICE_NUMBER] =
        DeviceStandIn::numberHandler(FILE_DEVICE_DISK, 4);
    devices.device(path).handlers[IOCTL_STORAGE_QUERY_PROPERTY] = [](const BYTE *, DWORD, DWORD) {
        return Answer::refused(ERROR_IO_DEVICE);
    };
    {
        // The device's own ERROR_IO_DEVICE is not passed on; the caller sees
        // ERROR_INVALID_PARAMETER.
        CUsbDiskDeviceInfo silent(path.c_str());
        EXPECT_EQ(record.setDiskInfo(silent, FALSE), DWORD(ERROR_INVALID_PARAMETER));
    }
}

TEST(ClassificationOpen, RetriesAllButFileNotFound)
{
    struct Case
    {
        // Errors of the first opens, used up one by one. Once they are gone, each further open
        // gets the value of always.
        std::vector<DWORD> errors;
        DWORD always;
        bool opened;
        size_t attempts;
        size_t sleeps;
    };
    // In the third case the first two opens fail, each followed by a sleep, and the third
    // succeeds: 3 attempts, 2 sleeps. In the fourth, file-not-found on the second open ends the
    // loop at once, leaving 2 attempts and 1 sleep.
    const Case cases[] = {
        {{}, ERROR_FILE_NOT_FOUND, false, 1, 0},
        {{}, ERROR_SHARING_VIOLATION, false, 6, 5},
        {{ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}, ERROR_SUCCESS, true, 3, 2},
        {{ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND}, ERROR_SUCCESS, false, 2, 1},
    };
    for (const Case &c : cases)
    {
        DeviceStandIn devices;
        LogCapture log;
        Disk disk;
        disk.number = 1;
        devices.addDisk(disk);
        CRestrictedDiskInfo record(L"\\\\?\\nothing");
        // Drops the open made by the constructor, so that only the attempts of openDiskDevice are
        // counted. The sleeps are not cleared, so the constructor must not have slept.
        devices.opened.clear();
        standin::Device &physical = devices.device(L"\\\\.\\PhysicalDrive1");
        physical.openErrors = c.errors;
        physical.openError = c.always;
        HANDLE handle = record.openDiskDevice(1);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opened);
        if (handle != INVALID_HANDLE_VALUE)
            DeviceCalls().CloseHandle(handle);
        EXPECT_EQ(devices.opened.size(), c.attempts);
        // The expected list is c.sleeps entries of 500 each, so both the number of waits and their
        // length are checked.
        EXPECT_EQ(devices.sleeps, std::vector<DWORD>(c.sleeps, 500));
        if (c.sleeps == 5)
        {
            // 32 is ERROR_SHARING_VIOLATION. Retry counts down from 5 to 1, and the sixth failure
            // logs the closing line without a retry number.
            EXPECT_TRUE(log.has(L"Failed to open the device[\\\\.\\PhysicalDrive1]. err=32 Retry=5"));
            EXPECT_TRUE(log.has(L"Failed to open the device[\\\\.\\PhysicalDrive1]. err=32 Retry=1"));
            EXPECT_TRUE(
                log.has(L"Failed to open the device[\\\\.\\PhysicalDrive1] in identify device. err=32"));
        }
    }
}

TEST(ClassificationOpen, UnopenableDisksCountAsSolidStateAndNot512)
{
    DeviceStandIn devices;
    Disk disk;
    disk.number = 1;
    devices.addDisk(disk);
    // openError lasts, unlike the openErrors list, so all the retries fail as well.
    devices.device(L"\\\\.\\PhysicalDrive1").openError = ERROR_ACCESS_DENIED;
    CRestrictedDiskInfo record(L"\\\\?\\nothing");
    // 0 is the solid-state result, the same value a rotation rate of 1 gives in
    // ReplyLengthsDecide.
    EXPECT_EQ(record.chkIdentifyDevice(1), 0u);
    EXPECT_EQ(record.chkLogSectorSize(1), 0u);
    EXPECT_EQ(record.chkHybridHdd(1), 1u); // no handle: not hybrid
    EXPECT_EQ(devices.requests.size(), 0u);
}

TEST(ClassificationAnswers, ReplyLengthsDecide)
{
    DeviceStandIn devices;
    Disk disk;
    disk.number = 1;
    disk.rotationRate = 1;
    devices.addDisk(disk);
    CRestrictedDiskInfo record(L"\\\\?\\nothing");
    standin::Device &physical = devices.device(L"\\\\.\\PhysicalDrive1");
    // The base case: a full reply with a rotation rate of 1 gives 0, so the 1 further down is due
    // to the byte count alone.
    EXPECT_EQ(record.chkIdentifyDevice(1), 0u);
    physical.handlers[SMART_RCV_DRIVE_DATA] = [](const BYTE *, DWORD, DWORD) {
        Answer answer;
        answer.data = DeviceStandIn::identifyReply("X", 1);
        // One byte short of 528. The data still holds a rotation rate of 1, but the reply must be
        // ignored.
        answer.bytes = 527;
        return answer;
    };
    EXPECT_EQ(record.chkIdentifyDevice(1), 1u);
    // An alignment answer of another length counts as 512.
    physical.handlers[IOCTL_STORAGE_QUERY_PROPERTY] = [](const BYTE *, DWORD, DWORD) {
        // The structure is 28 bytes long, but the answer claims 24, so the 4096 in it must not be
        // used.
        STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR alignment{};
        alignment.BytesPerLogicalSector = 4096;
        return Answer::of(alignment, 24);
    };
    EXPECT_EQ(record.chkLogSectorSize(1), 1u);
}

TEST(ClassificationLog, SummaryLineAndOutsideTextAsArguments)
{
    DeviceStandIn devices;
    LogCapture log;
    DEVINST root = 0x20;
    // The parent of the root hub. Its own parent is 0, which ends a walk up the tree.
    devices.nodes[0x10] = standin::Node{0, L"PCI\\VEN_8086&DEV_A36D", L"", L""};
    devices.addHub(root, 0x10, L"USB\\ROOT_HUB30\\4&1", 4, true);
    Disk disk;
    disk.number = 3;
    disk.seekPenalty = 0;
    disk.model = "%s%s%n ZANDOVA"; // a model is outside text
    // Disk 3 gets USB node 0x203 on port 2 of the hub and disk node 0x303 below it. The port comes
    // back as ConnectionIndex.
    std::wstring path = devices.addUsbDisk(disk, root, 2);
    devices.addVolume(L'C', 3);

    CRestrictedDiskInfo record(L'C');
    EXPECT_FALSE(record.isSolidState()); // USB is never tested for solid state
    ASSERT_NE(record.getUsbConnectionInformation(), nullptr);
    EXPECT_EQ(record.getUsbConnectionInformation()->ConnectionIndex, 2u);
    EXPECT_EQ(record.getHubFlag(), 1u); // a root hub
    EXPECT_TRUE(log.has(L"[ DISK 3 ]: BusType = 7 SeekPenalty = 0 Speed = 2 VID = 0x1234 PID = 0x0203 "))
        << log.all();
    EXPECT_TRUE(log.has(L"CRestrictedDiskInfo::chkHybridHdd() : Boot Device Model Name = %s%s%n ZANDOVA"));
    // The model may reach the log only as an argument: it shows up in the finished lines but in
    // none of the format strings.
    for (const std::wstring &format : log.formats)
        EXPECT_EQ(format.find(L"ZANDOVA"), std::wstring::npos) << "outside text used as a format";
}

TEST(ClassificationLog, SummaryStaysWithin512Characters)
{
    DeviceStandIn devices;
    LogCapture log;
    Disk disk;
    disk.number = 0;
    devices.addDisk(disk);
    CRestrictedDiskInfo record(devices.interfaces[0].first.c_str());
    for (const std::wstring &line : log.lines)
        EXPECT_LT(line.size(), 512u);
    // 11 is BusTypeSata, and the penalty of 1 is the default of Disk. Number 0 is a valid disk,
    // distinct from the initial -1.
    EXPECT_TRUE(log.has(L"[ DISK 0 ]: BusType = 11 SeekPenalty = 1 "));
}

} // namespace
