// The setup program's build of the classification: no boot disk, no hybrid test, and the sector
// flag from the drive geometry of ATA and SATA disks with a seek penalty.
#include "device_stand_in.h"
#include "restricted_disk_info.h"

#include <gtest/gtest.h>

namespace
{

using standin::Answer;
using standin::DeviceStandIn;
using standin::Disk;

struct Row
{
    const char *name;
    STORAGE_BUS_TYPE bus;
    // 1 stands for a seek penalty and 0 for none. With -1 the test expects one
    // SMART_RCV_DRIVE_DATA request instead, and the 7200 rotation rate set below then keeps the
    // disk from counting as solid state.
    int seekPenalty;
    ULONG bytesPerSector; // 0: the geometry request is refused; 1: a short answer
    bool ssd;
    bool sector512;
};

// Only ATA and SATA rows with seekPenalty 1 let the geometry decide: 512 gives true, while 4096, a
// refusal and a short answer all give false. The other rows expect true although their geometry
// says 4096.
const Row kRows[] = {
    {"sata-hdd-512", BusTypeSata, 1, 512, false, true},
    {"sata-hdd-4k", BusTypeSata, 1, 4096, false, false},
    {"ata-hdd-4k", BusTypeAta, 1, 4096, false, false},
    {"geometry-refused", BusTypeSata, 1, 0, false, false},
    {"geometry-short", BusTypeSata, 1, 1, false, false},
    {"sata-ssd-4k", BusTypeSata, 0, 4096, true, true},
    {"no-seek-penalty-4k", BusTypeSata, -1, 4096, false, true},
    {"usb-4k", BusTypeUsb, 1, 4096, false, true},
    {"scsi-4k", BusTypeScsi, 1, 4096, false, true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace; without
// it a failing case prints the raw bytes of the row.
void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

class SetupRule : public ::testing::TestWithParam<Row>
{
};

TEST_P(SetupRule, EveryDiskByItsGeometry)
{
    const Row &row = GetParam();
    for (bool byLetter : {false, true})
    {
        SCOPED_TRACE(byLetter ? "by letter" : "by path");
        // Made anew for each pass, so the request counts checked at the end start from zero.
        DeviceStandIn devices;
        Disk disk;
        disk.number = 1;
        disk.bus = row.bus;
        disk.seekPenalty = row.seekPenalty;
        disk.rotationRate = 7200;
        disk.logicalSector = 512; // what the alignment query would say: the setup rule does not ask it
        std::wstring path = devices.addDisk(disk);
        devices.addVolume(L'C', 1);
        // Both names mean disk 1, so the row's geometry is answered whichever of them the class
        // opens.
        for (const std::wstring &name : {path, std::wstring(L"\\\\.\\PhysicalDrive1")})
            devices.device(name).handlers[IOCTL_DISK_GET_DRIVE_GEOMETRY_EX] = [&row](const BYTE *, DWORD,
                                                                                     DWORD) {
                if (row.bytesPerSector == 0)
                    return Answer::refused(ERROR_NOT_READY);
                DISK_GEOMETRY_EX geometry{};
                geometry.Geometry.BytesPerSector = row.bytesPerSector;
                // 32 bytes stop short of the full structure, which is 40 bytes long.
                return Answer::of(geometry, row.bytesPerSector == 1 ? DWORD(32) : DWORD(sizeof(geometry)));
            };
        auto record = byLetter ? std::make_unique<CRestrictedDiskInfo>(L'C')
                               : std::make_unique<CRestrictedDiskInfo>(path.c_str());
        EXPECT_EQ(record->isSolidState(), row.ssd);
        EXPECT_EQ(record->isSector512(), row.sector512);
        EXPECT_TRUE(record->isPlainDisk());
        EXPECT_FALSE(record->isHybrid());
        EXPECT_EQ(devices.requestsFor(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX), 1u); // asked of every disk
        EXPECT_EQ(devices.requestsFor(SMART_RCV_DRIVE_DATA), row.seekPenalty < 0 ? 1u : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SetupRule, ::testing::ValuesIn(kRows), standin::RowName<Row>);

TEST(SetupGeometry, Results)
{
    DeviceStandIn devices;
    Disk disk;
    disk.number = 0;
    disk.logicalSector = 4096;
    std::wstring path = devices.addDisk(disk);
    DISK_GEOMETRY_EX geometry;
    CDiskDeviceInfo closed(L"\\\\?\\nothing");
    EXPECT_EQ(closed.getDriveGeometryEx(&geometry), DWORD(ERROR_INVALID_HANDLE));
    CDiskDeviceInfo open(path.c_str());
    ASSERT_EQ(open.getDriveGeometryEx(&geometry), 0u);
    EXPECT_EQ(geometry.Geometry.BytesPerSector, 4096u);
    // The handler is replaced while the disk is already open and takes effect on its next request.
    // An answer of 39 bytes out of 40 must be rejected as invalid data.
    devices.device(path).handlers[IOCTL_DISK_GET_DRIVE_GEOMETRY_EX] = [](const BYTE *, DWORD, DWORD outSize) {
        EXPECT_EQ(outSize, 40u);
        DISK_GEOMETRY_EX g{};
        return Answer::of(g, 39);
    };
    EXPECT_EQ(open.getDriveGeometryEx(&geometry), DWORD(ERROR_INVALID_DATA));
}

} // namespace
