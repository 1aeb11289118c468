// The cache name of a disk from what it answers, and the disk object's texts, kind and marks.
#include "disk_device.h"
#include "disk_naming.h"
#include "disk_stand_in.h"

#include <gtest/gtest.h>

namespace
{

using dmtest::Designator;
using dmtest::DiskRecord;
using dmtest::ScsiAnswers;

// One row of the naming table. A row starts from a default record and default answers and changes
// just what it is about, so the defaults in DiskRecord and ScsiAnswers are part of each expected
// name.
struct NameCase
{
    const char *what;
    // Runs before the disk is built and may change both the record the disk is made from and what
    // the drive answers to INQUIRY.
    std::function<void(DiskRecord &, ScsiAnswers &)> setup;
    std::wstring expected; // empty: no name
};

// Eight identifier bytes, so a name made from them ends in sixteen hexadecimal digits,
// 50014EE0ABCDEF12.
const std::vector<BYTE> kNaa = {0x50, 0x01, 0x4e, 0xe0, 0xab, 0xcd, 0xef, 0x12};

class DiskNaming : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(DiskNaming, BuildsTheCacheNameByTheFirstSourceThatYieldsOne)
{
    const NameCase &c = GetParam();
    dmtest::StandIn calls;
    dmtest::LogCapture log;
    DiskRecord record;
    ScsiAnswers answers;
    c.setup(record, answers);
    // The handler holds a copy of the answers, so setup has to run first; later changes to the
    // local object would not reach the drive.
    calls.drive(0).inquiry = answers;
    QUOR_DISK_PROP prop = record.prop();
    CDiskDevice disk(&prop);
    EXPECT_EQ(dmtest::narrow(disk.getQuorId()), dmtest::narrow(c.expected)) << log.all();
    // An empty name must also leave an error line in the log, so a disk that is silently left
    // without a name fails the row.
    if (c.expected.empty())
    {
        EXPECT_TRUE(log.has(L"CDiskDevice::BuildQuorDevName() error"));
    }
}

// The first letter of an expected name tells its source: S for page 0x80, R for page 0x83, U for
// the USB device path, s for the SCSI address and e for the hardware identifier with the end of
// the object name. After S, U and s come the 8 vendor and 16 product characters, then the
// identifier. Test names come from the row's index, so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, DiskNaming,
    ::testing::Values(
        NameCase{"serial page, ATA vendor keeps its blanks",
                 [](DiskRecord &, ScsiAnswers &a) {
                     a.pages = {0x00, 0x80};
                     // The two leading blanks belong to the serial. With the eight that pad the
                     // product to 16 characters, ten blanks stand before WD-123.
                     a.page[0x80] = dmtest::serialPage("  WD-123");
                 },
                 L"SATA     TestDisk          WD-123"},
        NameCase{"control and high bytes become blanks, a NUL in the product too",
                 [](DiskRecord &, ScsiAnswers &a) {
                     // The literal is split because a hexadecimal escape takes in every hex digit
                     // after it, and B and C would join \x07. The explicit length of 8 keeps the
                     // text after the NUL.
                     a.vendor = std::string("\xC3\x07"
                                            "BC\0EFG",
                                            8);
                     a.product = std::string("Pro\0duct        ", 16);
                     a.pages = {0x80};
                     a.page[0x80] = dmtest::serialPage("X1");
                 },
                 L"S  BC EFGPro duct        X1"},
        NameCase{"page 0x80 wins over 0x83",
                 [](DiskRecord &, ScsiAnswers &a) {
                     a.pages = {0x80, 0x83};
                     a.page[0x80] = dmtest::serialPage("SER");
                     // Both pages would yield an identifier here, so the S and the serial in the
                     // result prove the order of preference.
                     a.page[0x83] = dmtest::identificationPage({{1, 3, kNaa}});
                 },
                 L"SATA     TestDisk        SER"},
        NameCase{"a failed serial page falls to an NAA designator in hexadecimal",
                 [](DiskRecord &, ScsiAnswers &a) {
                     a.pages = {0x80, 0x83};
                     a.page[0x80] = {0, 0x80, 0, 0}; // empty serial: 87
                     // The first designator, of type 8, must be passed over: the name comes from
                     // the NAA one after it, not from 'x'.
                     a.page[0x83] = dmtest::identificationPage({{2, 8, {'x'}}, {1, 3, kNaa}});
                 },
                 L"RATA     TestDisk        50014EE0ABCDEF12"},
        NameCase{"a T10 vendor designator in ASCII is the name alone",
                 [](DiskRecord &, ScsiAnswers &a) {
                     a.pages = {0x83};
                     // Vendor and product are left out for this kind: the name is R followed
                     // directly by the designator's own text.
                     a.page[0x83] = dmtest::identificationPage({{2, 1, {'V', 'E', 'N', 'D', ' ', 'I', 'D'}}});
                 },
                 L"RVEND ID"},
        NameCase{"a designator running past the page gives no identifier",
                 [](DiskRecord &r, ScsiAnswers &a) {
                     a.pages = {0x83};
                     std::vector<BYTE> page = dmtest::identificationPage({{1, 3, kNaa}});
                     // Byte 7 is the length of the first designator, after the 4-byte page header
                     // and three bytes of its own header. The page is 16 bytes long, and an
                     // identifier of 40 bytes from offset 8 would end at 48. The designator is
                     // dropped and the name falls to the default address, 0.0.0.0.
                     page[7] = 40; // longer than the page
                     a.page[0x83] = page;
                 },
                 L"sATA     TestDisk        0.0.0.0"},
        NameCase{"the page list stays within the bytes returned",
                 [](DiskRecord &r, ScsiAnswers &a) {
                     a.pages = {0x00, 0x80};
                     a.page[0x80] = dmtest::serialPage("SER");
                     r.address = L"Port1Path2Target3Lun4";
                 },
                 L"SATA     TestDisk        SER"},
        NameCase{"USB serial from the path, cut at its second-to-last '&'",
                 [](DiskRecord &r, ScsiAnswers &) {
                     r.busType = QUOR_BUS_USB;
                     // The serial is the part between the second and third '#', 7&2a7ae4a&0. It is
                     // put in upper case and loses everything through its second-to-last '&',
                     // which leaves 2A7AE4A&0.
                     r.devicePath = L"\\\\?\\usbstor#disk&ven_usb&prod_stick#7&2a7ae4a&0#{53f56307}";
                 },
                 L"UATA     TestDisk        2A7AE4A&0"},
        NameCase{"a USB serial with one '&' stays whole",
                 [](DiskRecord &r, ScsiAnswers &) {
                     r.busType = QUOR_BUS_USB;
                     // There is no third '#', so the serial runs to the end of the path.
                     r.devicePath = L"\\\\?\\usbstor#disk&ven_usb&prod_stick#0123456789ab&0";
                 },
                 L"UATA     TestDisk        0123456789AB&0"},
        NameCase{"a USB path with nothing after the second '#' falls to type e",
                 [](DiskRecord &r, ScsiAnswers &) {
                     r.busType = QUOR_BUS_USB;
                     // The record still has its default SCSI address, yet the expected name is of
                     // type e: a USB disk without a serial does not fall to the address.
                     r.devicePath = L"\\\\?\\usbstor#disk&ven_usb&prod_stick#";
                 },
                 L"eGenDisk00000042"},
        NameCase{"the SCSI address",
                 [](DiskRecord &r, ScsiAnswers &) { r.address = L"Port2Path0Target1Lun0"; },
                 L"sATA     TestDisk        2.0.1.0"},
        NameCase{"an address without Lun falls to type e",
                 [](DiskRecord &r, ScsiAnswers &) { r.address = L"Port2Path0Target1"; }, L"eGenDisk00000042"},
        NameCase{"a key without digits falls to type e",
                 [](DiskRecord &r, ScsiAnswers &) { r.address = L"Port2PathTarget1Lun0"; },
                 L"eGenDisk00000042"},
        NameCase{"an object name without a backslash ends in eight underscores",
                 [](DiskRecord &r, ScsiAnswers &) {
                     r.address.clear();
                     // Type e normally ends in the last part of the object name, 00000042 by
                     // default. Without a backslash there is no such part, and underscores fill
                     // its eight places.
                     r.physicalObject = L"noslash";
                 },
                 L"eGenDisk________"},
        NameCase{"every hardware identifier with a backslash: the first one",
                 [](DiskRecord &r, ScsiAnswers &) {
                     r.address.clear();
                     // By default the second identifier, GenDisk, is used because it has no
                     // backslash. Here neither qualifies, so the first is taken whole.
                     r.hardwareIds = {L"SCSI\\A", L"SCSI\\B"};
                 },
                 L"eSCSI\\A00000042"},
        NameCase{"another bus asks nothing and is type e",
                 [](DiskRecord &r, ScsiAnswers &a) {
                     r.busType = 6;
                     // This status leaves a SATA disk without a name in the last row. Getting a
                     // name here shows that the INQUIRY has no say for this bus.
                     a.standardStatus = 2;
                 },
                 L"eGenDisk00000042"},
        NameCase{"CHECK CONDITION on the standard INQUIRY gives no name",
                 [](DiskRecord &, ScsiAnswers &a) { a.standardStatus = 2; }, L""}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return "case" + std::to_string(info.index); });

// The lengths inside an answer are the disk's own claims, while the count of returned bytes is
// what really arrived. The name may be built only from the latter.
TEST(DiskNamingFaults, TheSerialAndThePageListStayWithinWhatTheDiskReturned)
{
    dmtest::StandIn calls;
    DiskRecord record;
    // The page list claims 12 pages but the disk returned 5 bytes; the serial claims 200 bytes but
    // 7 came. Zeroed buffers hold nothing beyond.
    calls.drive(0).inquiry = [](BOOL evpd, BYTE page, USHORT length) {
        // The defaults serve the standard INQUIRY, which still has to supply the vendor and
        // product; only pages 0 and 0x80 are replaced below.
        ScsiAnswers plain;
        dmtest::Inquiry answer = plain(evpd, page, length);
        if (evpd && page == 0)
        {
            answer.data = {0, 0, 0, 12, 0x80, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83, 0x83};
            // Five bytes are the 4-byte header and one list entry, 0x80. The 0x83 entries never
            // reach the library's buffer.
            answer.dataBytes = 5;
        }
        if (evpd && page == 0x80)
        {
            answer.status = 0;
            answer.data = {0, 0x80, 0, 200, 'A', 'B', 'C', 'D', 'E', 'F'};
            // Seven bytes are the header and three characters, so the serial is ABC although D, E
            // and F stand in the vector.
            answer.dataBytes = 7;
        }
        return answer;
    };
    QUOR_DISK_PROP prop = record.prop();
    CDiskDevice disk(&prop);
    EXPECT_EQ(dmtest::narrow(disk.getQuorId()), "SATA     TestDisk        ABC");
    // Only EVPD requests are recorded, so the standard INQUIRY does not appear in this list.
    EXPECT_EQ(calls.inquiryPages, (std::vector<BYTE>{0x00, 0x80}));
}

TEST(DiskNamingFaults, ADriveThatCannotBeOpenedGetsNoNameAfterSixAttempts)
{
    dmtest::StandIn calls;
    dmtest::LogCapture log;
    calls.drive(0).openError = ERROR_ACCESS_DENIED;
    DiskRecord record;
    QUOR_DISK_PROP prop = record.prop();
    CDiskDevice disk(&prop);
    EXPECT_EQ(disk.getQuorId(), L"");
    EXPECT_EQ(calls.opens.size(), 6u);
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>(5, 500));
    EXPECT_EQ(log.count(L"Failed to open the device[\\\\.\\PhysicalDrive0]. err=5 Retry="), 5u);
    EXPECT_TRUE(log.has(L"Failed to open the device[\\\\.\\PhysicalDrive0] in identify device. err=5"));

    // A missing drive is not retried.
    dmtest::StandIn missing;
    DiskRecord other;
    other.name = L"\\\\?\\PhysicalDrive4";
    QUOR_DISK_PROP otherProp = other.prop();
    CDiskDevice gone(&otherProp);
    EXPECT_EQ(gone.getQuorId(), L"");
    EXPECT_EQ(missing.opens.size(), 1u);
    EXPECT_TRUE(missing.sleeps.empty());

    // Error 2 once, then the drive is found... on the next build only: the first build ends at once.
    dmtest::StandIn once;
    once.drive(0).openErrors = {ERROR_FILE_NOT_FOUND};
    QUOR_DISK_PROP again = record.prop();
    CDiskDevice late(&again);
    EXPECT_EQ(late.getQuorId(), L"");
    // The one listed error was used up by the first build, so this second open succeeds.
    EXPECT_TRUE(late.BuildQuorDevName(0));
    EXPECT_EQ(once.opens.size(), 2u);
    EXPECT_TRUE(once.sleeps.empty());
}

TEST(DiskNumber, TheDigitsAfterPhysicalDrive)
{
    // The prefix must match in case and at least one digit must follow. Leading zeros are accepted
    // and read as decimal, 017 being 17. Ten digits are refused even when the value would fit a
    // LONG, as 1234567890 does; nine are the most accepted.
    const std::pair<PCWSTR, LONG> cases[] = {
        {L"\\\\?\\PhysicalDrive3", 3},
        {L"\\\\?\\PhysicalDrive0", 0},
        {L"\\\\?\\PhysicalDrive017", 17},
        {L"\\\\?\\PhysicalDrive", -1},
        {L"\\\\?\\PhysicalDriveX", -1},
        {L"\\\\?\\PhysicalDrive1234567890", -1},
        {L"\\\\?\\PhysicalDrive123456789", 123456789},
        {L"\\\\?\\physicaldrive2", -1},
        {L"", -1},
        {nullptr, -1},
    };
    for (const auto &[name, number] : cases)
        EXPECT_EQ(QuorParseDiskNumber(name), number) << (name ? dmtest::narrow(name) : "null");
}

struct BusCase
{
    ULONG busType;
    const wchar_t *text;
    // Null means that no bus type line may be logged for this bus.
    const wchar_t *line;
    ULONG media;
    ULONG kind;
};

TEST(DiskObject, BusTextKindCodeAndMarks)
{
    // The kind is a set of bits: 0x400 for the buses shown as IDE, 0x100 for USB, and 0x1000 added
    // when the media type is 11. Bus 11 with media 11 therefore gives 0x400 + 0x1000 = 0x1400.
    const BusCase cases[] = {
        {1, L"SCSI", L"bus type=SCSI/SAS", 12, 0},
        {10, L"SCSI", L"bus type=SCSI/SAS", 11, 0x1000},
        {2, L"IDE", L"bus type=IDE", 12, 0x400},
        {3, L"IDE", L"bus type=IDE", 12, 0x400},
        {11, L"IDE", L"bus type=IDE", 11, 0x1400},
        {7, L"USB", L"bus type=USB", 12, 0x100},
        {8, L"SCSI", L"bus type=RAID", 12, 0},
        {9, L"SCSI", L"bus type=iSCSI", 12, 0},
        {4, L"NA", nullptr, 12, 0},
        {13, L"NA", nullptr, 11, 0x1000},
        {0, L"UNKNOWN", nullptr, 12, 0},
        {14, L"UNKNOWN", nullptr, 12, 0},
    };
    for (const BusCase &c : cases)
    {
        dmtest::StandIn calls;
        dmtest::LogCapture log;
        DiskRecord record;
        record.busType = c.busType;
        record.mediaType = c.media;
        QUOR_DISK_PROP prop = record.prop();
        CDiskDevice disk(&prop);
        EXPECT_EQ(disk.m_strBus, c.text) << c.busType;
        EXPECT_EQ(disk.getDiskType(), c.kind) << c.busType;
        EXPECT_EQ(log.count(L"CDiskDevice::CDiskDevice() bus type="), c.line ? 1u : 0u) << c.busType;
        if (c.line)
        {
            EXPECT_TRUE(log.has(c.line)) << c.busType;
        }
    }

    // Flags, expected boot mark, expected system mark. Either 0x80 or 0x4000 is enough for system
    // and 0x100 makes boot, so 0x4180 sets both marks, each as 1 and not as the raw bit.
    const std::tuple<ULONG, ULONG, ULONG> marks[] = {{0, 0, 0},      {0x100, 1, 0},  {0x80, 0, 1},
                                                     {0x4000, 0, 1}, {0x4180, 1, 1}, {0x40, 0, 0}};
    for (const auto &[flags, boot, system] : marks)
    {
        dmtest::StandIn calls;
        DiskRecord record;
        record.flags = flags;
        QUOR_DISK_PROP prop = record.prop();
        CDiskDevice disk(&prop);
        EXPECT_EQ(disk.m_ulBoot, boot) << flags;
        EXPECT_EQ(disk.m_ulSystem, system) << flags;
    }
}

TEST(DiskObject, TheDriverRecordGivesTheKindAndTheNvcBit)
{
    dmtest::StandIn calls;
    DiskRecord record;
    record.bytesPerSector = 0;
    QUOR_DISK_PROP prop = record.prop();
    CDiskDevice disk(&prop);
    EXPECT_EQ(disk.m_ullSectors, 0u); // no sector size, no sectors
    EXPECT_EQ(disk.getDiskType(), 0x400u);
    EXPECT_EQ(disk.isNvcDevice(), 0);
    QB_DEVICE_INFO info{};
    info.devFlags = 0x2010;
    EXPECT_EQ(disk.setQuorDevInfo(&info), 0u);
    // The driver's flags replace the kind worked out from the bus; merged with the earlier 0x400
    // they would give 0x2410.
    EXPECT_EQ(disk.getDiskType(), 0x2010u);
    EXPECT_EQ(disk.isNvcDevice(), 0x10);
    // The record passed in was zeroed, so the -1 is set by the library.
    EXPECT_EQ(disk.m_pDriverRecord->lMark, -1);
    EXPECT_EQ(disk.getFriendlyName(), L"ATA TestDisk");
    EXPECT_EQ(disk.getSerial(), L"");
    EXPECT_EQ(disk.m_strModelId, L"GenDisk");
    EXPECT_EQ(disk.getDevicePath(), record.devicePath);

    // The same driver flags are used again, so the bus is the only thing that can change the
    // answer.
    record.busType = QUOR_BUS_SCSI;
    QUOR_DISK_PROP scsiProp = record.prop();
    CDiskDevice scsi(&scsiProp);
    scsi.setQuorDevInfo(&info);
    EXPECT_EQ(scsi.isNvcDevice(), 0); // only an IDE disk can be the NVC
}

TEST(DiskObject, ACopyOfTheRecordOwnsItsStrings)
{
    dmtest::StandIn calls;
    auto record = std::make_unique<DiskRecord>();
    QUOR_DISK_PROP prop = record->prop();
    CDiskDevice disk(&prop);
    // Frees the strings the record was filled from. A pointer still leading into them would dangle
    // in the checks below.
    record.reset();
    EXPECT_STREQ(disk.m_prop.vdsDiskProp.pwszFriendlyName, L"ATA TestDisk");
    // Stops the test here if the count is wrong, because the next check reads the second item.
    ASSERT_EQ(disk.m_prop.hardwareIds.ulCount, 2u);
    EXPECT_STREQ(disk.m_prop.hardwareIds.pItems[1], L"GenDisk");
    EXPECT_STREQ(disk.m_prop.pwszPhysicalObjectName, L"\\Device\\00000042");
}

TEST(SerialCut, KeepsTheTextFromTheSecondToLastAmpersand)
{
    // The second-to-last '&' itself is dropped: A&B&C&D becomes C&D, and && becomes a single &.
    // With fewer than two there is no such place to cut, and the text is returned whole.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"7&2A7AE4A&0", L"2A7AE4A&0"},
        {L"0123456789AB&0", L"0123456789AB&0"},
        {L"A&B&C&D", L"C&D"},
        {L"&&", L"&"},
        {L"&X", L"&X"},
        {L"", L""},
        {L"NOAMP", L"NOAMP"},
    };
    for (const auto &[serial, cut] : cases)
        EXPECT_EQ(QuorCutUsbSerial(serial), cut) << dmtest::narrow(serial);
}

} // namespace
