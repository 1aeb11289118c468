// Reads, writes and flushes through \\.\PhysicalDriveN, and the disk IOCTLs of the class driver.
#include "stack_test_util.h"

#include "ntdddisk.h"
#include "ntddstor.h"
#include "plat/storage/partition_table.h"
#include "plat/testing/crafted_disks.h"

#include <cstring>

namespace stacktest
{
namespace
{

class DiskIo : public StackTest, public ::testing::WithParamInterface<CompletionMode>
{
};

TEST_P(DiskIo, WritesReachTheImageAndReadsReturnItThroughTheFilter)
{
    ScsiDisk &disk = addDisk();
    disk.setCompletionMode(GetParam());
    boot();
    PDEVICE_OBJECT drive = physicalDrive(0);
    ASSERT_TRUE(drive);
    disk.resetCounters();

    std::vector<uint8_t> data = pattern(24 * 1024, 7);
    IO_STATUS_BLOCK written =
        readWrite(drive, IRP_MJ_WRITE, data.data(), static_cast<ULONG>(data.size()), 8192);
    EXPECT_EQ(written.Status, STATUS_SUCCESS);
    EXPECT_EQ(written.Information, data.size());
    std::vector<uint8_t> image(data.size());
    ASSERT_EQ(disk.store().read(8192, image.data(), image.size()), STATUS_SUCCESS);
    EXPECT_EQ(image, data);

    std::vector<uint8_t> back(data.size());
    IO_STATUS_BLOCK read = readWrite(drive, IRP_MJ_READ, back.data(), static_cast<ULONG>(back.size()), 8192);
    EXPECT_EQ(read.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.Information, back.size());
    EXPECT_EQ(back, data);

    // Every command the disk executed went past the filter, as READ/WRITE (10).
    std::vector<Seen> writes = Recorder::get().srbs(L"recfilt", SCSIOP_WRITE);
    std::vector<Seen> reads = Recorder::get().srbs(L"recfilt", SCSIOP_READ);
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(writes[0].lba, 16u);
    EXPECT_EQ(writes[0].blocks, 48u);
    EXPECT_TRUE(writes[0].srbFlags & SRB_FLAGS_DATA_OUT);
    EXPECT_TRUE(reads[0].srbFlags & SRB_FLAGS_DATA_IN);
    DiskCounters counters = disk.counters();
    EXPECT_EQ(counters.writeCommands, 1u);
    EXPECT_EQ(counters.readCommands, 1u);
    EXPECT_EQ(counters.otherCommands, 0u);
}

TEST_P(DiskIo, TheClassDriverPendsTheReadWhichAnInlineDiskCompletesInsideTheCall)
{
    ScsiDisk &disk = addDisk();
    disk.setCompletionMode(GetParam());
    boot();
    std::vector<uint8_t> buffer(4096);
    auto request = Request::readWrite(physicalDrive(0), IRP_MJ_READ, buffer.data(), 4096, 0);
    EXPECT_EQ(request->dispatchStatus(), STATUS_PENDING);
    if (GetParam() == CompletionMode::Inline)
    {
        EXPECT_TRUE(request->completed());
    }
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskIo, ::testing::Values(CompletionMode::Inline, CompletionMode::Async),
                         [](const auto &info) {
                             return info.param == CompletionMode::Inline ? "Inline" : "Async";
                         });

using DiskTransfer = StackTest;

TEST_F(DiskTransfer, LargeTransfersSplitAtTheAdaptersMaximumTransferLength)
{
    ScsiDisk &disk = addDisk();
    boot();
    disk.resetCounters();
    const ULONG length = 4 * kMaximumTransferLength + 4096;
    std::vector<uint8_t> data = pattern(length, 3);
    ASSERT_EQ(readWrite(physicalDrive(0), IRP_MJ_WRITE, data.data(), length, 1 << 20).Status, STATUS_SUCCESS);
    std::vector<uint8_t> back(length);
    IO_STATUS_BLOCK read = readWrite(physicalDrive(0), IRP_MJ_READ, back.data(), length, 1 << 20);
    EXPECT_EQ(read.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.Information, length);
    EXPECT_EQ(back, data);

    std::vector<Seen> reads = Recorder::get().srbs(L"recfilt", SCSIOP_READ);
    ASSERT_EQ(reads.size(), 5u);
    ULONGLONG lba = (1 << 20) / 512;
    for (size_t i = 0; i < reads.size(); ++i)
    {
        EXPECT_EQ(reads[i].lba, lba);
        EXPECT_EQ(reads[i].dataLength, i < 4 ? kMaximumTransferLength : 4096u);
        lba += reads[i].blocks;
    }
    EXPECT_EQ(disk.counters().readCommands, 5u);
    EXPECT_EQ(disk.counters().writeCommands, 5u);
}

TEST_F(DiskTransfer, ADiskBeyondTwoTerabytesIsReadWithSixteenByteCommands)
{
    ScsiDisk &disk = addDisk("hdd", (1ull << 32) * 512 + (1ull << 20));
    manager = std::make_unique<PnpManager>(&loader);
    ASSERT_EQ(manager->addDisk(disk), STATUS_SUCCESS);
    EXPECT_EQ(Recorder::get().srbs(L"recfilt", SCSIOP_READ_CAPACITY16).size(), 1u);
    Recorder::get().reset();

    GET_LENGTH_INFORMATION length{};
    ASSERT_EQ(
        control(physicalDrive(0), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length)).Status,
        STATUS_SUCCESS);
    EXPECT_EQ(static_cast<ULONGLONG>(length.Length.QuadPart), disk.identity().capacityBytes());
    std::vector<uint8_t> data = pattern(4096, 9);
    const LONGLONG offset = static_cast<LONGLONG>(disk.identity().capacityBytes() - 4096);
    ASSERT_EQ(readWrite(physicalDrive(0), IRP_MJ_WRITE, data.data(), 4096, offset).Status, STATUS_SUCCESS);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(readWrite(physicalDrive(0), IRP_MJ_READ, back.data(), 4096, offset).Status, STATUS_SUCCESS);
    EXPECT_EQ(back, data);
    std::vector<Seen> reads = Recorder::get().srbs(L"recfilt", SCSIOP_READ16);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].lba, static_cast<ULONGLONG>(offset) / 512);
}

struct BadTransfer
{
    const char *name;
    LONGLONG offset;
    ULONG length;
};

void PrintTo(const BadTransfer &p, std::ostream *os)
{
    *os << p.name;
}

class RefusedTransfer : public StackTest, public ::testing::WithParamInterface<BadTransfer>
{
};

TEST_P(RefusedTransfer, IsInvalidParameterAndReachesNoDisk)
{
    ScsiDisk &disk = addDisk("hdd", 1 << 20);
    boot();
    disk.resetCounters();
    std::vector<uint8_t> buffer(8192);
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE})
    {
        IO_STATUS_BLOCK result =
            readWrite(physicalDrive(0), major, buffer.data(), GetParam().length, GetParam().offset);
        EXPECT_EQ(result.Status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(result.Information, 0u);
    }
    EXPECT_EQ(disk.counters().readCommands + disk.counters().writeCommands, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transfers, RefusedTransfer,
                         ::testing::Values(BadTransfer{"OffsetNotASectorMultiple", 100, 512},
                                           BadTransfer{"LengthNotASectorMultiple", 0, 1000},
                                           BadTransfer{"StartsPastTheEnd", (1 << 20) + 512, 512},
                                           BadTransfer{"RunsPastTheEnd", (1 << 20) - 512, 1024},
                                           BadTransfer{"NegativeOffset", -512, 512}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DiskTransfer, ALengthOfZeroSucceedsWithoutACommand)
{
    ScsiDisk &disk = addDisk();
    boot();
    disk.resetCounters();
    IO_STATUS_BLOCK result = readWrite(physicalDrive(0), IRP_MJ_READ, nullptr, 0, 0);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 0u);
    EXPECT_EQ(disk.counters().readCommands, 0u);
}

TEST_F(DiskTransfer, FlushIsSynchronizeCache)
{
    ScsiDisk &disk = addDisk();
    boot();
    disk.resetCounters();
    EXPECT_EQ(Request::simple(physicalDrive(0), IRP_MJ_FLUSH_BUFFERS)->status(), STATUS_SUCCESS);
    EXPECT_EQ(Recorder::get().srbs(L"recfilt", SCSIOP_SYNCHRONIZE_CACHE).size(), 1u);
    EXPECT_EQ(disk.counters().flushCommands, 1u);
}

TEST_F(DiskTransfer, FourKilobyteSectorsSetTheUnitOfTransfers)
{
    addDisk("ssd", 16 << 20, 4096);
    boot();
    std::vector<uint8_t> data = pattern(8192, 1);
    EXPECT_EQ(readWrite(physicalDrive(0), IRP_MJ_WRITE, data.data(), 4096, 512).Status,
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(readWrite(physicalDrive(0), IRP_MJ_WRITE, data.data(), 8192, 4096).Status, STATUS_SUCCESS);
    std::vector<Seen> writes = Recorder::get().srbs(L"recfilt", SCSIOP_WRITE);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].lba, 1u);
    EXPECT_EQ(writes[0].blocks, 2u);
    DISK_GEOMETRY geometry{};
    ASSERT_EQ(
        control(physicalDrive(0), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry))
            .Status,
        STATUS_SUCCESS);
    EXPECT_EQ(geometry.BytesPerSector, 4096u);
}

TEST(DiskIoRealClock, TheStackRunsOnTheRealClockToo)
{
    plat::nt::KernelMark mark = plat::nt::kernelMark();
    {
        Registry registry;
        TestLoader loader;
        loader.provide(L"recfilt", filterEntry);
        registry.addService(L"recfilt");
        registry.setFilters(L"LowerFilters", {L"recfilt"});
        std::unique_ptr<ScsiDisk> disk = makeDisk();
        PnpManager manager(&loader);
        ASSERT_EQ(manager.addDisk(*disk), STATUS_SUCCESS);
        PDEVICE_OBJECT drive = plat::nt::lookupDevice(L"\\??\\PhysicalDrive0");
        std::vector<uint8_t> data = pattern(3 * kMaximumTransferLength, 8), back(data.size());
        ASSERT_EQ(readWrite(drive, IRP_MJ_WRITE, data.data(), static_cast<ULONG>(data.size()), 0).Status,
                  STATUS_SUCCESS);
        ASSERT_EQ(readWrite(drive, IRP_MJ_READ, back.data(), static_cast<ULONG>(back.size()), 0).Status,
                  STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        ASSERT_EQ(manager.setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(manager.setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(manager.shutdown(), STATUS_SUCCESS);
    }
    EXPECT_TRUE(plat::nt::checkKernelLeaks(mark).clean()) << plat::nt::checkKernelLeaks(mark).text();
}

// ---- the class driver's own IOCTLs ----

using DiskControl = StackTest;

TEST_F(DiskControl, GeometryAndLengthDescribeTheDisk)
{
    addDisk("hdd", 512ull << 20);
    boot();
    PDEVICE_OBJECT drive = physicalDrive(0);
    DISK_GEOMETRY geometry{};
    IO_STATUS_BLOCK result =
        control(drive, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry));
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, sizeof(geometry));
    EXPECT_EQ(geometry.BytesPerSector, 512u);
    EXPECT_EQ(geometry.SectorsPerTrack, 63u);
    EXPECT_EQ(geometry.TracksPerCylinder, 255u);
    EXPECT_EQ(geometry.Cylinders.QuadPart, (512ll << 20) / 512 / (63 * 255));
    EXPECT_EQ(geometry.MediaType, FixedMedia);

    DISK_GEOMETRY_EX ex{};
    result = control(drive, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &ex, sizeof(ex));
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, sizeof(ex)); // what the buffer holds, not only the fixed part
    EXPECT_EQ(ex.DiskSize.QuadPart, 512ll << 20);

    GET_LENGTH_INFORMATION length{};
    EXPECT_EQ(control(drive, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length)).Status,
              STATUS_SUCCESS);
    EXPECT_EQ(length.Length.QuadPart, 512ll << 20);
}

TEST_F(DiskControl, GeometryExCarriesPartitionAndDetectionRecordsWhenTheyFit)
{
    addDisk("hdd", 512ull << 20);
    boot();
    alignas(8) UCHAR buffer[256] = {};
    IO_STATUS_BLOCK result =
        control(physicalDrive(0), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, buffer, sizeof(buffer));
    const ULONG whole =
        FIELD_OFFSET(DISK_GEOMETRY_EX, Data) + sizeof(DISK_PARTITION_INFO) + sizeof(DISK_DETECTION_INFO);
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, whole);
    DISK_PARTITION_INFO partition;
    std::memcpy(&partition, buffer + FIELD_OFFSET(DISK_GEOMETRY_EX, Data), sizeof(partition));
    EXPECT_EQ(partition.SizeOfPartitionInfo, sizeof(DISK_PARTITION_INFO));
    EXPECT_EQ(partition.PartitionStyle, static_cast<ULONG>(PARTITION_STYLE_RAW)); // a blank disk
    DISK_DETECTION_INFO detection;
    std::memcpy(&detection, buffer + FIELD_OFFSET(DISK_GEOMETRY_EX, Data) + sizeof(partition),
                sizeof(detection));
    EXPECT_EQ(detection.SizeOfDetectInfo, sizeof(DISK_DETECTION_INFO));
    EXPECT_EQ(detection.DetectionType, DetectNone);
}

TEST_F(DiskControl, ShortOutputBuffersAreTooSmall)
{
    addDisk();
    boot();
    UCHAR buffer[64];
    for (auto [code, size] :
         {std::pair<ULONG, ULONG>{IOCTL_DISK_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY)},
          {IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, FIELD_OFFSET(DISK_GEOMETRY_EX, Data)},
          {IOCTL_DISK_GET_LENGTH_INFO, sizeof(GET_LENGTH_INFORMATION)},
          {IOCTL_STORAGE_GET_DEVICE_NUMBER, sizeof(STORAGE_DEVICE_NUMBER)},
          {IOCTL_DISK_GET_DRIVE_LAYOUT_EX, FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry)}})
    {
        IO_STATUS_BLOCK result = control(physicalDrive(0), code, nullptr, 0, buffer, size - 1);
        EXPECT_EQ(result.Status, STATUS_BUFFER_TOO_SMALL) << std::hex << code;
        EXPECT_EQ(result.Information, 0u);
    }
}

void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putLe64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct LayoutBuffer
{
    alignas(8) uint8_t bytes[8192] = {};
    DRIVE_LAYOUT_INFORMATION_EX *layout()
    {
        return reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX *>(bytes);
    }
    PARTITION_INFORMATION_EX &entry(size_t i)
    {
        return layout()->PartitionEntry[i];
    }
};

TEST_F(DiskControl, DriveLayoutReadsTheMbrThroughTheStack)
{
    ScsiDisk &disk = addDisk();
    uint8_t mbr[512] = {};
    putLe32(mbr + 440, 0xA1B2C3D4);
    uint8_t *e = mbr + 446;
    e[0] = 0x80;
    e[4] = PARTITION_IFS;
    putLe32(e + 8, 2048);
    putLe32(e + 12, 4096);
    e += 16;
    e[4] = PARTITION_EXTENDED;
    putLe32(e + 8, 8192);
    putLe32(e + 12, 1024);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    ASSERT_EQ(disk.store().write(0, mbr, sizeof(mbr)), STATUS_SUCCESS);
    uint8_t emptyChain[512] = {};
    emptyChain[510] = 0x55;
    emptyChain[511] = 0xAA;
    ASSERT_EQ(disk.store().write(8192 * 512, emptyChain, sizeof(emptyChain)), STATUS_SUCCESS);
    boot();

    LayoutBuffer out;
    IO_STATUS_BLOCK result =
        control(physicalDrive(0), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.bytes, sizeof(out.bytes));
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                                      4 * sizeof(PARTITION_INFORMATION_EX));
    EXPECT_EQ(out.layout()->PartitionStyle, static_cast<ULONG>(PARTITION_STYLE_MBR));
    EXPECT_EQ(out.layout()->PartitionCount, 4u);
    EXPECT_EQ(out.layout()->Mbr.Signature, 0xA1B2C3D4u);
    EXPECT_EQ(out.entry(0).StartingOffset.QuadPart, 2048 * 512);
    EXPECT_EQ(out.entry(0).PartitionLength.QuadPart, 4096 * 512);
    EXPECT_EQ(out.entry(0).PartitionNumber, 1u);
    EXPECT_TRUE(out.entry(0).Mbr.BootIndicator);
    EXPECT_TRUE(out.entry(0).Mbr.RecognizedPartition);
    EXPECT_EQ(out.entry(0).Mbr.HiddenSectors, 2048u);
    EXPECT_EQ(out.entry(1).Mbr.PartitionType, PARTITION_EXTENDED);
    EXPECT_FALSE(out.entry(1).Mbr.RecognizedPartition);
    EXPECT_EQ(out.entry(1).PartitionNumber, 0u);
    EXPECT_EQ(out.entry(2).Mbr.PartitionType, PARTITION_ENTRY_UNUSED);
    std::vector<Seen> reads = Recorder::get().srbs(L"recfilt", SCSIOP_READ);
    ASSERT_EQ(reads.size(), 2u); // the boot record, then the container's first record
    EXPECT_EQ(reads[0].lba, 0u);
    EXPECT_EQ(reads[1].lba, 8192u);

    // The output must hold every entry.
    result =
        control(physicalDrive(0), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.bytes,
                FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + sizeof(PARTITION_INFORMATION_EX));
    EXPECT_EQ(result.Status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(DiskControl, DriveLayoutOfAProtectiveMbrReportsTheGptEntries)
{
    ScsiDisk &disk = addDisk();
    uint8_t mbr[512] = {};
    mbr[446 + 4] = 0xEE;
    putLe32(mbr + 446 + 8, 1);
    putLe32(mbr + 446 + 12, 0xFFFFFFFF);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    uint8_t header[512] = {};
    std::memcpy(header, "EFI PART", 8);
    putLe32(header + 12, 92);
    putLe64(header + 24, 1);
    putLe64(header + 32, disk.identity().capacitySectors - 1);
    putLe64(header + 40, 34);
    putLe64(header + 48, disk.identity().capacitySectors - 34);
    for (int i = 0; i < 16; ++i)
        header[56 + i] = static_cast<uint8_t>(0x10 + i);
    putLe64(header + 72, 2);
    putLe32(header + 80, 128);
    putLe32(header + 84, 128);
    std::vector<uint8_t> entries(128 * 128);
    uint8_t *e = entries.data() + 128; // the second slot; the first is unused
    for (int i = 0; i < 16; ++i)
    {
        e[i] = static_cast<uint8_t>(0xA0 + i);
        e[16 + i] = static_cast<uint8_t>(0xB0 + i);
    }
    putLe64(e + 32, 2048);
    putLe64(e + 40, 2048 + 1000 - 1);
    putLe64(e + 48, 0x8000000000000001ull);
    const char16_t name[] = u"Data";
    std::memcpy(e + 56, name, sizeof(name));
    putLe32(header + 88, plat::storage::crc32(entries.data(), entries.size()));
    putLe32(header + 16, plat::storage::crc32(header, 92));
    ASSERT_EQ(disk.store().write(0, mbr, 512), STATUS_SUCCESS);
    ASSERT_EQ(disk.store().write(512, header, 512), STATUS_SUCCESS);
    ASSERT_EQ(disk.store().write(1024, entries.data(), entries.size()), STATUS_SUCCESS);
    boot();

    LayoutBuffer out;
    IO_STATUS_BLOCK result =
        control(physicalDrive(0), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.bytes, sizeof(out.bytes));
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(out.layout()->PartitionStyle, static_cast<ULONG>(PARTITION_STYLE_GPT));
    ASSERT_EQ(out.layout()->PartitionCount, 1u);
    EXPECT_EQ(out.layout()->Gpt.MaxPartitionCount, 128u);
    EXPECT_EQ(out.layout()->Gpt.StartingUsableOffset.QuadPart, 34 * 512);
    EXPECT_EQ(out.layout()->Gpt.DiskId.Data1, 0x13121110u);
    EXPECT_EQ(out.entry(0).PartitionStyle, PARTITION_STYLE_GPT);
    EXPECT_EQ(out.entry(0).StartingOffset.QuadPart, 2048 * 512);
    EXPECT_EQ(out.entry(0).PartitionLength.QuadPart, 1000 * 512);
    EXPECT_EQ(out.entry(0).PartitionNumber, 1u);
    EXPECT_EQ(out.entry(0).Gpt.PartitionType.Data1, 0xA3A2A1A0u);
    EXPECT_EQ(out.entry(0).Gpt.Attributes, 0x8000000000000001ull);
    EXPECT_EQ(std::wstring(out.entry(0).Gpt.Name), L"Data");
}

// Every crafted disk on one machine: a sound table's layout names only what lies inside the disk,
// one the platform does not use is answered as corrupt; logical drives follow the four slots, four
// entries for each of their records.
TEST_F(DiskControl, DriveLayoutOfCraftedDisks)
{
    const std::vector<plat::testing::CraftedDisk> crafted = plat::testing::craftedDisks();
    for (const plat::testing::CraftedDisk &c : crafted)
    {
        ScsiDisk &disk = addDisk("hdd", c.sectors * c.sectorSize, c.sectorSize);
        for (const plat::storage::SectorWrite &w : c.writes)
            ASSERT_EQ(disk.store().write(w.lba * c.sectorSize, w.data.data(), w.data.size()), STATUS_SUCCESS);
    }
    boot();
    for (size_t i = 0; i < crafted.size(); ++i)
    {
        const plat::testing::CraftedDisk &c = crafted[i];
        SCOPED_TRACE(c.name);
        LayoutBuffer out;
        IO_STATUS_BLOCK result = control(physicalDrive(static_cast<ULONG>(i)), IOCTL_DISK_GET_DRIVE_LAYOUT_EX,
                                         nullptr, 0, out.bytes, sizeof(out.bytes));
        if (!c.usable)
        {
            EXPECT_EQ(result.Status, STATUS_DISK_CORRUPT_ERROR);
            EXPECT_EQ(result.Information, 0u);
            continue;
        }
        ASSERT_EQ(result.Status, STATUS_SUCCESS);
        for (ULONG k = 0; k < out.layout()->PartitionCount; ++k)
            EXPECT_LE(static_cast<uint64_t>(out.entry(k).StartingOffset.QuadPart +
                                            out.entry(k).PartitionLength.QuadPart),
                      c.sectors * c.sectorSize);
        if (c.name != "mbr_logical_sound")
            continue;
        ASSERT_EQ(out.layout()->PartitionCount, 12u);
        EXPECT_EQ(out.entry(0).Mbr.PartitionType, PARTITION_EXTENDED);
        EXPECT_EQ(out.entry(0).PartitionNumber, 0u);
        const std::vector<plat::storage::LogicalDrive> drives = plat::testing::crafted::twoLogical();
        for (size_t d = 0; d < drives.size(); ++d)
        {
            const PARTITION_INFORMATION_EX &drive = out.entry(4 + 4 * d);
            EXPECT_EQ(drive.PartitionNumber, d + 1);
            EXPECT_TRUE(drive.Mbr.RecognizedPartition);
            EXPECT_EQ(static_cast<uint64_t>(drive.StartingOffset.QuadPart), drives[d].firstSector * 512);
            EXPECT_EQ(static_cast<uint64_t>(drive.PartitionLength.QuadPart), drives[d].sectorCount * 512);
            EXPECT_EQ(drive.Mbr.HiddenSectors, drives[d].firstSector - drives[d].ebrLba);
            EXPECT_EQ(out.entry(6 + 4 * d).Mbr.PartitionType, PARTITION_ENTRY_UNUSED);
        }
        EXPECT_EQ(out.entry(5).Mbr.PartitionType, PARTITION_EXTENDED);
        EXPECT_EQ(static_cast<uint64_t>(out.entry(5).StartingOffset.QuadPart), drives[1].ebrLba * 512);
        EXPECT_EQ(out.entry(9).Mbr.PartitionType, PARTITION_ENTRY_UNUSED);
        // A buffer for the four slots alone is too small for them.
        result = control(
            physicalDrive(static_cast<ULONG>(i)), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.bytes,
            FIELD_OFFSET(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 5 * sizeof(PARTITION_INFORMATION_EX));
        EXPECT_EQ(result.Status, STATUS_BUFFER_TOO_SMALL);
    }
}

TEST_F(DiskControl, ADiskWithoutABootSignatureIsRaw)
{
    addDisk();
    boot();
    LayoutBuffer out;
    IO_STATUS_BLOCK result =
        control(physicalDrive(0), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.bytes, sizeof(out.bytes));
    ASSERT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(out.layout()->PartitionStyle, static_cast<ULONG>(PARTITION_STYLE_RAW));
    EXPECT_EQ(out.layout()->PartitionCount, 0u);
}

} // namespace
} // namespace stacktest
