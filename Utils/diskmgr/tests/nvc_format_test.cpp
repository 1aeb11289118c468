// The NVC partition's format: the inverted boot sector, FSInfo, FATs and root directory, and the
// management record with its layout bands, on disks held in memory.
#include "disk_stand_in.h"
#include "driver_params.h"
#include "nvc_params.h"
#include "partition_prop.h"
#include "sector_disks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace
{

// Reads a field at any byte offset, aligned or not, such as the ULONG at 70, in the machine's own
// byte order. The caller must keep offset + sizeof(T) within the vector, as nothing checks it.
template <typename T> T at(const std::vector<BYTE> &s, size_t offset)
{
    T v;
    std::memcpy(&v, &s[offset], sizeof(T));
    return v;
}

// Creates the key when it is missing. A failed assertion returns from this helper only, and the
// test goes on.
void setNvc(LPCWSTR name, DWORD value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_NVC_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// A missing key and a missing value both give nullopt. Tests use that to show that a failed format
// never got as far as storing the L1 size.
std::optional<DWORD> driverValue(LPCWSTR name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key))
        return std::nullopt;
    DWORD value = 0, size = 4, type = 0;
    LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS ? std::optional<DWORD>(value) : std::nullopt;
}

// One partition on one in-memory disk, built anew for each case. Format sees changes made to disk
// after Initialize, such as the model, so part works on this very member and the struct must stay
// where it was built.
struct Fixture
{
    dmtest::SectorDisks disks;
    CDiskDevice disk;
    CPartitionProp part;
    Fixture(ULONGLONG start, ULONGLONG sectors, ULONG sectorSize = 512)
    {
        // The L1 size update opens the driver's parameter key but does not create it, so without
        // this step Format would have nowhere to store L1_capable_in_kb.
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        // The disk reaches 64 sectors past the partition's end, so the partition's last sector,
        // where the backup record goes, is not the disk's last. The description below must give
        // the same size.
        disks.add(1, start + sectors + 64, sectorSize);
        dmtest::describe(disk, 1, sectorSize, start + sectors + 64);
        disk.m_strModel = L"ATA Samsung SSD";
        VDS_PARTITION_PROP prop{};
        prop.PartitionStyle = QUOR_PARTITION_STYLE_MBR;
        prop.ulPartitionNumber = 2;
        // VDS_PARTITION_PROP counts in bytes; Initialize turns both figures back into sectors of
        // the disk.
        prop.ullOffset = start * sectorSize;
        prop.ullSize = sectors * sectorSize;
        prop.Mbr.partitionType = QUOR_NVC_PARTITION_TYPE;
        EXPECT_TRUE(part.Initialize(&prop, &disk));
    }
};

TEST(NvcFormat, RecordAndLayoutAcrossTheBands)
{
    constexpr ULONGLONG k20TiB = 20ULL << 31; // sectors
    struct Case
    {
        // In each case, bitmap says that the layout has a bitmap area, wideDir that directory
        // entries take 4 bytes instead of 2, and dataSectors gives the exact data size or nullopt
        // where only the general rules are checked. blockBits is the block size the format ends up
        // using, which can differ from the one set in the registry.
        const char *name;
        ULONGLONG start, sectors, target;
        std::vector<std::pair<LPCWSTR, DWORD>> values;
        std::wstring model, bus;
        BYTE blockBits;
        bool bitmap, wideDir;
        std::optional<ULONGLONG> dataSectors;
        BYTE clusterSectors;
        DWORD l1Kb;
    };
    // The l1Kb figures equal 16 blocks of the size in the registry, even where the format uses
    // another. Block 12 gives 16 * 4 KiB = 64 and block 17 gives 16 * 128 KiB = 2048, although
    // those rows may end with blockBits 15 and 16. The pair 0x3FFFFF and 0x400000 sits on either
    // side of 2 GiB, where a cluster grows from 2 sectors to 4.
    const Case cases[] = {
        {"defaults on 16 GiB", 2048, 0x2000000, 0, {}, L"", L"", 15, false, false, 0x1FFF600, 32, 512},
        {"middle band", 2048, 0x80100C9, 0, {}, L"", L"", 15, false, false, 0x8000000, 64, 512},
        {"large band", 2048, 0x8C00000, 0, {}, L"", L"", 15, true, false, std::nullopt, 64, 512},
        {"large band, 20 TiB target",
         2048,
         0x8C00000,
         k20TiB,
         {},
         L"",
         L"",
         15,
         true,
         true,
         std::nullopt,
         64,
         512},
        {"small target keeps 2-byte entries",
         2048,
         0x8C00000,
         1000,
         {},
         L"",
         L"",
         15,
         true,
         false,
         std::nullopt,
         64,
         512},
        {"0x3FFFFF sectors", 63, 0x3FFFFF, 0, {}, L"", L"", 15, false, false, std::nullopt, 2, 512},
        {"0x400000 sectors", 63, 0x400000, 0, {}, L"", L"", 15, false, false, std::nullopt, 4, 512},
        {"block 12 reset without INTEL",
         2048,
         0x400000,
         0,
         {{L"BitsBlkSize", 12}},
         L"ATA Samsung",
         L"",
         15,
         false,
         false,
         std::nullopt,
         4,
         64},
        {"block 12 kept on INTEL",
         2048,
         0x400000,
         0,
         {{L"BitsBlkSize", 12}},
         L"INTEL SSDSC2",
         L"",
         12,
         false,
         false,
         std::nullopt,
         4,
         64},
        {"block 12 kept without the limit",
         2048,
         0x400000,
         0,
         {{L"BitsBlkSize", 12}, {L"Limit", 0}},
         L"ATA",
         L"",
         12,
         false,
         false,
         std::nullopt,
         4,
         64},
        {"block 17 on USB",
         2048,
         0x400000,
         0,
         {{L"BitsBlkSize", 17}},
         L"",
         L"USB",
         16,
         false,
         false,
         std::nullopt,
         4,
         2048},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f(c.start, c.sectors);
        // The values must be in the registry before Format runs, since it reads them there.
        for (const auto &[name, value] : c.values)
            setNvc(name, value);
        if (!c.model.empty())
            f.disk.m_strModel = c.model;
        f.disk.m_strBus = c.bus;
        ASSERT_TRUE(f.part.Format(c.target));
        const ULONGLONG X = c.start;
        // The management record is sector 128 of the partition, and its backup is the partition's
        // very last sector.
        auto map = f.disks.sector(1, X + 128);
        EXPECT_EQ(map, f.disks.sector(1, X + c.sectors - 1));
        // The record carries a checksum: its 512 bytes add up to 0 modulo 256, so a change to one
        // field needs the checksum worked out again.
        BYTE sum = 0;
        for (BYTE b : map)
            sum = BYTE(sum + b);
        EXPECT_EQ(sum, 0);
        EXPECT_EQ(std::memcmp(&map[0], "QUOR", 4), 0);
        EXPECT_EQ(at<USHORT>(map, 4), 512);
        EXPECT_EQ(map[6], 1);
        // 0x89 is the default of the Flags parameter. Wide directory entries add 0x20, giving
        // 0xA9.
        EXPECT_EQ(at<ULONG>(map, 8), 0x89u | (c.wideDir ? 0x20u : 0u));
        EXPECT_EQ(map[12], c.blockBits);
        EXPECT_EQ(map[13], 3);
        EXPECT_EQ(map[14], 0x0F);
        EXPECT_EQ(at<ULONGLONG>(map, 16), X + 128);
        // The record mixes two bases. The data start at 24 is an absolute sector, so X is taken
        // off, while the starts at 40 and 48 count from the record, so 128 is added. All L values
        // below are relative to the partition.
        const ULONGLONG Ld = at<ULONGLONG>(map, 24) - X, Sd = at<ULONGLONG>(map, 32);
        const ULONGLONG Lb = at<ULONG>(map, 40) + 128ULL, Sb = at<ULONG>(map, 44);
        const ULONGLONG Lc = at<ULONG>(map, 48) + 128ULL, Bm = at<ULONG>(map, 52);
        const ULONGLONG Le = Ld + Sd, Lf = c.sectors - 1;
        // The areas follow one another without overlap: record from 128, directory from Lb, bitmap
        // from Lc, data from Ld to Le, backup at Lf. In the 16 GiB case Le is 0x1FFFFC0, Ld is
        // 2496, Lc is the same for want of a bitmap, and Lb is 448.
        EXPECT_TRUE(136 <= Lb && Lb <= Lc && Lc <= Ld && Ld <= Le && Le <= Lf)
            << Lb << " " << Lc << " " << Ld;
        EXPECT_EQ(Lc - Lb, Sb);
        EXPECT_EQ(Ld - Lc, Bm);
        // One bitmap sector has 4096 bits and stands for 4096 data sectors, hence the shift by 12.
        EXPECT_EQ(Bm, c.bitmap ? Sd >> 12 : 0);
        // The data area ends on a multiple of 64 sectors counted from the start of the disk, not
        // of the partition. That matters for the cases starting at sector 63. Fewer than 64
        // sectors are lost before the backup.
        EXPECT_EQ((X + Le) % 64, 0u);
        EXPECT_LT(Lf - Le, 64u);
        // A set is 8 blocks, from the default BitsNvcWay of 3. With 15 block bits a block is 64
        // sectors and a set 512; the data area holds whole sets only.
        const ULONGLONG set = 8ULL << (c.blockBits - 9);
        EXPECT_EQ(Sd % set, 0u);
        // One directory entry per data block, rounded up to whole sectors. For 0x1FFF600 data
        // sectors there are 524248 blocks, so 2-byte entries take 1048496 bytes, or 2048 sectors.
        EXPECT_EQ(Sb, ((c.wideDir ? 4 : 2) * (Sd >> (c.blockBits - 9)) + 511) / 512);
        if (c.dataSectors)
        {
            EXPECT_EQ(Sd, *c.dataSectors);
        }
        if (c.bitmap)
        {
            EXPECT_EQ(Sd % 0x40000, 0u); // a multiple of 128 MiB
        }
        EXPECT_EQ(at<ULONG>(map, 56), 8u);
        // The gap between the record's first 8 sectors and the directory: 448 - 136 = 312 in the
        // 16 GiB case.
        EXPECT_EQ(at<USHORT>(map, 60), USHORT(Lb - 136));
        EXPECT_EQ(at<USHORT>(map, 62), 0xFFFF);
        EXPECT_EQ(at<ULONG>(map, 64), 1u);
        EXPECT_EQ(at<USHORT>(map, 68), 1);
        EXPECT_EQ(at<ULONG>(map, 70), 2u);
        EXPECT_EQ(at<USHORT>(map, 74), 6);
        EXPECT_EQ(map[76], 1);
        EXPECT_EQ(at<ULONG>(map, 84), f.part.getUniqueId());
        for (size_t i = 77; i < 512; ++i)
        {
            // Bytes 84 to 87 hold the unique id checked above; the rest from 77 on must stay zero.
            if (i < 84 || i > 87)
            {
                EXPECT_EQ(map[i], 0) << "byte " << i;
            }
        }

        auto boot = f.disks.sector(1, X);
        EXPECT_EQ(boot, f.disks.sector(1, X + 6));
        // The boot sector is stored with its bits inverted, so it is turned back before its FAT32
        // fields are read. The comparison with the copy at sector 6 works on the stored form.
        for (BYTE &b : boot)
            b = BYTE(~b);
        EXPECT_EQ(std::memcmp(&boot[3], "QUOR1.00", 8), 0);
        EXPECT_EQ(std::memcmp(&boot[82], "FAT32   ", 8), 0);
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
        EXPECT_EQ(boot[13], c.clusterSectors);
        EXPECT_EQ(at<ULONG>(boot, 28), ULONG(X));
        EXPECT_EQ(at<ULONG>(boot, 32), ULONG(c.sectors));
        const ULONG F = at<ULONG>(boot, 36);
        // FAT32 needs 4 bytes per cluster, so 8 cover both FATs, and the final halving gives one.
        // At 16 GiB with 32-sector clusters there are 1048575 clusters, 16384 sectors for both and
        // 8192 for each.
        EXPECT_EQ(F, ((8 * ((ULONG(c.sectors) - 32) / c.clusterSectors) + 511) / 512) / 2);
        // Unlike the boot sector, FSInfo and the FATs are stored as they are, so their signatures
        // are compared without inverting.
        auto fsinfo = f.disks.sector(1, X + 1);
        EXPECT_EQ(fsinfo, f.disks.sector(1, X + 7));
        EXPECT_EQ(at<ULONG>(fsinfo, 0), 0x41615252u);
        EXPECT_EQ(at<ULONG>(fsinfo, 508), 0xAA550000u);
        auto fat = f.disks.sector(1, X + 32);
        EXPECT_EQ(fat, f.disks.sector(1, X + 32 + F));
        EXPECT_EQ(at<ULONG>(fat, 0), 0x0FFFFFF8u);
        EXPECT_EQ(at<ULONG>(fat, 8), 0x0FFFFFFFu);
        auto root = f.disks.sector(1, X + 32 + 2 * F);
        // A FAT of 48 sectors would put the root directory on sector 128, where the record,
        // written later, replaces it.
        if (X + 32 + 2 * F != X + 128)
        {
            EXPECT_EQ(std::memcmp(&root[0], "QUOR", 4), 0);
            EXPECT_EQ(root[11], 0x08);
        }
        EXPECT_EQ(driverValue(L"L1_capable_in_kb"), c.l1Kb);
    }
}

TEST(NvcFormat, RefusalsWriteNothingAndNameTheValue)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<LPCWSTR, DWORD>> values;
        ULONG sectorSize;
        ULONGLONG sectors, target;
        const wchar_t *line;
    };
    // The set width case uses two values that are each allowed alone: 8 way bits plus 20 - 9 = 11
    // block bits make 2^19 sectors. The last case is one more than the boot sector's 32-bit sector
    // count can hold.
    const Case cases[] = {
        {"block size 21", {{L"BitsBlkSize", 21}}, 512, 0x400000, 0, L"BitsBlkSize=21"},
        {"ways 9", {{L"BitsNvcWay", 9}}, 512, 0x400000, 0, L"BitsNvcWay=9"},
        {"a set wider than 2^18 sectors",
         {{L"BitsNvcWay", 8}, {L"BitsBlkSize", 20}},
         512,
         0x400000,
         0,
         L"BitsNvcWay=8"},
        {"a negative directory shift",
         {{L"BitsNvcWay", 8}, {L"BitsHdd", 4}},
         512,
         0x400000,
         1000,
         L"BitsHdd=4"},
        {"too small for the areas", {}, 512, 300, 0, L"No room for the NVC layout"},
        {"4096-byte sectors", {}, 4096, 0x40000, 0, L"Invalid sector size 4096"},
        {"2^32 sectors", {}, 512, 1ULL << 32, 0, L"Partition too large"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        dmtest::LogCapture log;
        Fixture f(2048, c.sectors, c.sectorSize);
        for (const auto &[name, value] : c.values)
            setNvc(name, value);
        EXPECT_FALSE(f.part.Format(c.target));
        // Zero writes show that the checks come before the first change to the disk, so a refused
        // partition keeps its old contents.
        EXPECT_EQ(f.disks.writes, 0u);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_FALSE(driverValue(L"L1_capable_in_kb"));
    }
}

TEST(NvcFormat, AFailedWriteStopsTheFormatThere)
{
    // An undisturbed format counts the writes first. The number of zero-fill chunks in the middle
    // is not fixed here, so the later failure points are counted back from the total.
    ULONG total = 0;
    {
        Fixture f(2048, 0x400000);
        ASSERT_TRUE(f.part.Format(0));
        total = f.disks.writes;
    }
    // BPB, its copy, both FSInfo copies, the first zero-fill chunk, FAT, FAT2, root, record, backup.
    const ULONG points[] = {1, 2, 3, 4, 5, total - 4, total - 3, total - 2, total - 1, total};
    // Entry i belongs to points[i]. The partition starts at 0x800, so 0x807 is the FSInfo copy at
    // sector 7 and 0x820 the first FAT at 32. A failed boot sector copy is reported with the
    // address of the first one, and for the zero fill no line is checked.
    const wchar_t *lines[] = {L"Failed to write the BPB at 0x800",
                              L"Failed to write the BPB at 0x800",
                              L"Failed to write FSinfo at 0x801",
                              L"Failed to write FSinfo at 0x807",
                              nullptr,
                              L"Failed to write FAT at 0x820",
                              L"Failed to write FAT2 at",
                              L"Failed to write the root dir at",
                              L"Failed to write the NVC management data",
                              L"Failed to write the NVC management backup data"};
    for (size_t i = 0; i < std::size(points); ++i)
    {
        SCOPED_TRACE(i);
        dmtest::LogCapture log;
        Fixture f(2048, 0x400000);
        f.disks.failWrite = points[i];
        EXPECT_FALSE(f.part.Format(0));
        // The failing write is itself counted, so equality means that nothing was written after
        // it.
        EXPECT_EQ(f.disks.writes, points[i]);
        if (lines[i])
        {
            EXPECT_TRUE(log.has(lines[i])) << log.all();
        }
        // The L1 size is stored only once the disk writes have succeeded, so a broken format
        // leaves the driver's setting alone.
        EXPECT_FALSE(driverValue(L"L1_capable_in_kb"));
    }
}

TEST(NvcFormat, InitializeConvertsBytesToTheDisksSectors)
{
    dmtest::LogCapture log;
    CDiskDevice disk;
    dmtest::describe(disk, 3, 4096, 1 << 20);
    VDS_PARTITION_PROP prop{};
    prop.PartitionStyle = QUOR_PARTITION_STYLE_GPT;
    prop.ulPartitionNumber = 4;
    prop.ullOffset = 1 << 20;
    prop.ullSize = 64 << 20;
    prop.Mbr.partitionType = 0x28; // not read for GPT
    CPartitionProp part;
    EXPECT_TRUE(part.Initialize(&prop, &disk));
    // 1 MiB / 4096 = 256 and 64 MiB / 4096 = 16384; with 512-byte sectors both would be eight
    // times as large.
    EXPECT_EQ(part.getStartSector(), 256u);
    EXPECT_EQ(part.getSizeInSectors(), 16384u);
    EXPECT_EQ(part.getPartitionNumber(), 4u);
    EXPECT_EQ(part.getMbrType(), 0);
    EXPECT_TRUE(log.has(L"CPartitionProp::Initialize() Style GPT"));
    // An unknown partition style is logged but is no failure.
    prop.PartitionStyle = 7;
    EXPECT_TRUE(part.Initialize(&prop, &disk));
    EXPECT_TRUE(log.has(L"CPartitionProp::Initialize() Unknown style"));
    // The sector size is the divisor of the conversion, so zero has to be refused.
    disk.m_ulBytesPerSector = 0;
    EXPECT_FALSE(part.Initialize(&prop, &disk));
}

} // namespace
