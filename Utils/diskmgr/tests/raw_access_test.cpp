// Raw sectors of "\\.\PhysicalDrive%d" on a booted machine: where they land, what a failed
// positioning does, and the chunks of a clean-up.
#include "disk_device.h"
#include "disk_machine.h"
#include "disk_stand_in.h"

#include <gtest/gtest.h>

#include <numeric>

namespace
{

// Byte i is (7 * i + seed) mod 256, so seed 1 gives 1, 8, 15 and so on. The seeds used in this
// file differ at every position, which keeps one disk's data from passing for another's.
std::vector<char> pattern(size_t length, int seed)
{
    std::vector<char> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = char((i * 7 + size_t(seed)) & 0xFF);
    return bytes;
}

TEST(RawAccess, ReadsAndWritesLandInTheRightSectorOn512And4096ByteDisks)
{
    dmtest::DiskMachine pc({{}, {"hdd", 16ULL << 20, dmtest::fourK}});
    ASSERT_TRUE(pc.boot());
    const std::pair<ULONG, ULONG> disks[] = {{0, 512}, {1, 4096}};
    for (const auto &[disk, sector] : disks)
    {
        std::vector<char> data = pattern(2 * sector, int(disk) + 1);
        // The offset is in bytes, 2560 on disk 0 and 20480 on disk 1, so a sector size mixed up
        // between the disks would land elsewhere.
        ULONGLONG offset = 5ULL * sector;
        // One function serves both directions: TRUE writes the buffer to the disk, FALSE fills it
        // from there.
        EXPECT_TRUE(CDiskDevice::write(TRUE, disk, offset, ULONG(data.size()), data.data())) << disk;
        std::vector<char> back(data.size());
        EXPECT_TRUE(CDiskDevice::write(FALSE, disk, offset, ULONG(back.size()), back.data())) << disk;
        EXPECT_EQ(back, data) << disk;
    }
    // A position the disk cannot take transfers nothing, at offset 0 least of all.
    std::vector<char> sector0 = pattern(512, 9);
    // Known bytes at offset 0 show up a transfer that goes ahead after its positioning failed.
    ASSERT_TRUE(CDiskDevice::write(TRUE, 0, 0, 512, sector0.data()));
    std::vector<char> junk(512, 'X');
    // As a signed 64-bit file position, 1 << 63 is negative. The read below must also leave every
    // 'X' in the buffer.
    EXPECT_FALSE(CDiskDevice::write(TRUE, 0, 1ULL << 63, 512, junk.data()));
    EXPECT_FALSE(CDiskDevice::write(FALSE, 0, 1ULL << 63, 512, junk.data()));
    EXPECT_EQ(junk, std::vector<char>(512, 'X'));
    EXPECT_FALSE(CDiskDevice::write(FALSE, 7, 0, 512, junk.data())); // no such drive
    pc.shutdown();

    // The images are compared after shutdown without going through CDiskDevice, so a read and a
    // write that share the same wrong offset cannot hide each other.
    EXPECT_EQ(pc.image(0, 0, 512), sector0);
    EXPECT_EQ(pc.image(0, 5 * 512, 1024), pattern(1024, 1));
    EXPECT_EQ(pc.image(1, 5 * 4096, 8192), pattern(8192, 2));
}

TEST(RawAccess, CleanupWritesChunksOfEightSectorsOfTheDisksSize)
{
    dmtest::DiskMachine pc({{}, {"hdd", 16ULL << 20, dmtest::fourK}});
    ASSERT_TRUE(pc.boot());
    const std::pair<ULONG, ULONG> disks[] = {{0, 512}, {1, 4096}};
    for (const auto &[number, sector] : disks)
    {
        // The pattern covers sectors 9 to 30 and the clean-up takes 10 to 29, so one sector on
        // either side stays as a guard.
        std::vector<char> data = pattern(22 * sector, 3);
        ASSERT_TRUE(CDiskDevice::write(TRUE, number, 9ULL * sector, ULONG(data.size()), data.data()));
        CDiskDevice disk;
        disk.m_lDiskNumber = LONG(number);
        disk.m_ulBytesPerSector = sector;
        plat::storage::DiskCounters before = pc.machine().disk(number).counters();
        EXPECT_TRUE(disk.cleanupSectors(10, 20));
        plat::storage::DiskCounters after = pc.machine().disk(number).counters();
        EXPECT_EQ(after.writeCommands - before.writeCommands, 3u) << number; // 8, 8 and 4 sectors
        EXPECT_EQ(after.blocksWritten - before.blocksWritten, 20u) << number;
        // A count of zero succeeds and must not issue a single write command.
        EXPECT_TRUE(disk.cleanupSectors(10, 0));
        EXPECT_EQ(pc.machine().disk(number).counters().writeCommands, after.writeCommands);

        std::vector<char> back(data.size());
        ASSERT_TRUE(CDiskDevice::write(FALSE, number, 9ULL * sector, ULONG(back.size()), back.data()));
        // In the buffer, sector 9 is the first, the zeroed sectors 10 to 29 follow up to 21 *
        // sector, and sector 30 is the last.
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + sector, data.begin())) << number;
        EXPECT_TRUE(
            std::all_of(back.begin() + sector, back.begin() + 21 * sector, [](char c) { return c == 0; }));
        EXPECT_TRUE(std::equal(back.begin() + 21 * sector, back.end(), data.begin() + 21 * sector)) << number;
    }
    CDiskDevice noSize;
    noSize.m_lDiskNumber = 0;
    EXPECT_FALSE(noSize.cleanupSectors(0, 8)); // 0 bytes per sector
    pc.shutdown();
}

TEST(RawAccess, OpenRetriesFollowTheErrors)
{
    dmtest::LogCapture log;
    {
        dmtest::StandIn calls;
        // Every open is refused here: one attempt and five retries, with a sleep of 500 ms between
        // them, 2.5 seconds in all had they been real.
        calls.drive(3).openError = ERROR_ACCESS_DENIED;
        char buffer[512];
        EXPECT_FALSE(CDiskDevice::write(FALSE, 3, 0, 512, buffer));
        EXPECT_EQ(calls.opens.size(), 6u);
        EXPECT_EQ(calls.sleeps, std::vector<DWORD>(5, 500));
        EXPECT_TRUE(log.has(L"CDiskDevice::write() Cannot open the device[\\\\.\\PhysicalDrive3] err=5"));
    }
    {
        dmtest::StandIn calls;
        // A missing device ends the loop at the first attempt, without a sleep.
        calls.drive(3).openErrors = {ERROR_FILE_NOT_FOUND};
        char buffer[512];
        EXPECT_FALSE(CDiskDevice::write(FALSE, 3, 0, 512, buffer));
        EXPECT_EQ(calls.opens.size(), 1u);
        EXPECT_TRUE(calls.sleeps.empty());
        EXPECT_TRUE(log.has(L"CDiskDevice::write() The device \\\\.\\PhysicalDrive3 not found"));
    }
    {
        dmtest::StandIn calls;
        // The two errors are used up by the first two attempts, each followed by a sleep, and the
        // third open succeeds.
        calls.drive(3).openErrors = {ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION};
        CDiskDevice disk;
        disk.m_lDiskNumber = 3;
        disk.m_ulBytesPerSector = 512;
        EXPECT_FALSE(disk.cleanupSectors(0, 1)); // opened on the third attempt; the stand-in cannot seek
        EXPECT_EQ(calls.opens.size(), 3u);
        EXPECT_EQ(calls.sleeps, std::vector<DWORD>(2, 500));
    }
}

} // namespace
