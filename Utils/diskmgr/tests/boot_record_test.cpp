// The boot record installer: the image's checks, the fields it patches, the saved first sector, a
// second installation and removal; on disks held in memory, and on a booted machine with the
// fixed area in the dump file.
#include "disk_machine.h"
#include "disk_stand_in.h"
#include "my_mbr.h"
#include "partition_prop.h"
#include "quor_dump.h"
#include "sector_disks.h"

#include "plat/security.h"
#include "plat/storage/partition_table.h"
#include "plat/win32/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace
{

constexpr wchar_t kFolder[] = L"C:\\Pel\\";

void setInstallPath()
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis", 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE *>(kFolder), sizeof(kFolder));
    RegCloseKey(key);
    CreateDirectoryW(L"C:\\Pel", nullptr);
}

void writeFile(const std::wstring &path, const std::vector<BYTE> &bytes)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    if (!bytes.empty())
        WriteFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr);
    CloseHandle(f);
}

std::optional<std::vector<BYTE>> readFile(const std::wstring &path)
{
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::vector<BYTE> bytes(70000);
    DWORD n = 0;
    ReadFile(f, bytes.data(), DWORD(bytes.size()), &n, nullptr);
    CloseHandle(f);
    bytes.resize(n);
    return bytes;
}

// An image of `size` bytes with the marker at `marker` (none when negative).
std::vector<BYTE> image(size_t size, int marker)
{
    std::vector<BYTE> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = BYTE(0xA0 + i % 31);
    if (marker >= 0)
        std::memcpy(&bytes[size_t(marker)], "$QBR", 4);
    return bytes;
}

// The system disk's first sector: boot code, signature and an active partition.
std::vector<BYTE> systemSector()
{
    std::vector<BYTE> s = plat::storage::buildMbr({0xC0FFEE11, {{0x07, true, 2048, 1 << 20}}});
    for (size_t i = 0; i < 440; ++i)
        s[i] = BYTE(0x30 + i % 7);
    return s;
}

uint32_t get32(const std::vector<BYTE> &s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, &s[at], 4);
    return v;
}

struct InMemory
{
    dmtest::SectorDisks disks;
    CDiskDevice system;
    CPartitionProp nvc;
    InMemory(ULONG sectorSize = 512)
    {
        disks.add(0, 4 << 20, sectorSize);
        dmtest::describe(system, 0, sectorSize, 4 << 20);
        system.m_ulBoot = system.m_ulSystem = 1;
        std::vector<BYTE> first = systemSector();
        first.resize(sectorSize, 0x5A);
        disks.put(0, 0, first);
        nvc.m_pDisk = &system;
        nvc.m_ullStartSector = 3 << 20;
        nvc.m_ullSizeInSectors = 1 << 20;
        nvc.m_ucMbrType = 0x28;
        nvc.m_ulUniqueId = 0x1234ABCD;
        setInstallPath();
    }
};

TEST(BootRecord, ImagesAreCheckedBeforeAnyWrite)
{
    struct Case
    {
        const char *name;
        size_t size; // 0: an empty file; SIZE_MAX: none
        int marker;
        BOOL installed;
    };
    const Case cases[] = {
        {"missing", SIZE_MAX, 0, FALSE},       {"empty", 0, -1, FALSE},
        {"3 sectors", 1536, 0, FALSE},         {"4 sectors", 2048, 0, TRUE},
        {"not whole sectors", 2049, 0, FALSE}, {"127 sectors", 65024, 100, TRUE},
        {"too large", 65025, 0, FALSE},        {"marker at 416", 2048, 416, TRUE},
        {"marker at 417", 2048, 417, FALSE},   {"marker at 436", 2048, 436, FALSE},
        {"no marker", 4096, -1, FALSE},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        InMemory m;
        const std::wstring path = std::wstring(kFolder) + L"QBRIMG.BIN";
        if (c.size != SIZE_MAX)
            writeFile(path, image(c.size, c.marker));
        EXPECT_EQ(CMyMbr::install(&m.system, path.c_str(), &m.nvc), c.installed);
        if (!c.installed)
        {
            EXPECT_EQ(m.disks.writes, 0u);
            EXPECT_FALSE(readFile(std::wstring(kFolder) + L"MBRORG.BIN"));
            continue;
        }
        const std::vector<BYTE> img = image(c.size, c.marker), original = systemSector();
        const ULONG n = ULONG(c.size / 512);
        auto lba0 = m.disks.sector(0, 0);
        EXPECT_TRUE(std::equal(lba0.begin(), lba0.begin() + 420, img.begin()));
        EXPECT_EQ(get32(lba0, 420), 0u); // the NVC disk holds Windows: no fixed area
        EXPECT_EQ(get32(lba0, 424), (3u << 20) + 1);
        EXPECT_EQ(lba0[428] | lba0[429] << 8, int(n));
        EXPECT_EQ(lba0[430], BYTE(img[430] | 0x80));
        EXPECT_EQ(lba0[434], 0xFF);
        EXPECT_EQ(lba0[435], 0xFF);
        EXPECT_EQ(get32(lba0, 436), 0x1234ABCDu);
        EXPECT_TRUE(std::equal(lba0.begin() + 440, lba0.end(), original.begin() + 440));
        EXPECT_EQ(readFile(std::wstring(kFolder) + L"MBRORG.BIN"), original);
        // The copy behind the partition's boot sector: the image as read, the old sector in sector 3.
        for (ULONG s = 0; s < n; ++s)
        {
            auto copy = m.disks.sector(0, (3 << 20) + 1 + s);
            const std::vector<BYTE> want =
                s == 3 ? original : std::vector<BYTE>(img.begin() + s * 512, img.begin() + (s + 1) * 512);
            EXPECT_EQ(copy, want) << "sector " << s;
        }
    }
}

TEST(BootRecord, ReinstallKeepsTheSavedSectorAndRemovalPutsTheCodeBack)
{
    InMemory m;
    dmtest::LogCapture log;
    const std::wstring path = std::wstring(kFolder) + L"QBRIMG.BIN";
    const std::wstring backup = std::wstring(kFolder) + L"MBRORG.BIN";
    writeFile(path, image(4096, 8));
    const std::vector<BYTE> original = systemSector();
    ASSERT_TRUE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
    const auto installed = m.disks.sector(0, 0);

    // The same again: LBA 0 stays, the saved sector stays the disk's own, and the NVC copy's sector 3
    // is the saved code with the disk's table, never the installed record.
    const ULONG before = m.disks.writes;
    ASSERT_TRUE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
    EXPECT_TRUE(log.has(L"CMyMbr::Install() Don't need to update QBR"));
    EXPECT_EQ(m.disks.sector(0, 0), installed);
    EXPECT_EQ(m.disks.writes, before + 1); // the NVC copy only
    EXPECT_EQ(readFile(backup), original);
    EXPECT_EQ(m.disks.sector(0, (3 << 20) + 1 + 3), original);

    // The partition moved: LBA 0 names the new place; the saved sector is still the first one.
    m.nvc.m_ullStartSector = 2 << 20;
    ASSERT_TRUE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
    EXPECT_EQ(get32(m.disks.sector(0, 0), 424), (2u << 20) + 1);
    EXPECT_EQ(readFile(backup), original);

    // The partition table changed meanwhile: removal keeps the table on the disk now.
    auto current = m.disks.sector(0, 0);
    current[446 + 16 + 4] = 0x07;
    current[446 + 16 + 8] = 0x42;
    m.disks.put(0, 0, current);
    ASSERT_TRUE(CMyMbr::uninstall(&m.system));
    auto restored = m.disks.sector(0, 0);
    EXPECT_TRUE(std::equal(restored.begin(), restored.begin() + 440, original.begin()));
    EXPECT_TRUE(std::equal(restored.begin() + 440, restored.end(), current.begin() + 440));
    // Nothing installed now: removal succeeds without the saved sector.
    DeleteFileW(backup.c_str());
    EXPECT_TRUE(CMyMbr::uninstall(&m.system));
    EXPECT_TRUE(log.has(L"CMyMbr::QBR is not installed."));
}

TEST(BootRecord, RefusalsAndARestoredFirstSector)
{
    const std::wstring path = std::wstring(kFolder) + L"QBRIMG.BIN";
    {
        // A protective MBR has no active partition.
        InMemory m;
        dmtest::LogCapture log;
        writeFile(path, image(2048, 0));
        m.disks.put(0, 0, plat::storage::buildMbr({0, {{0xEE, false, 1, 100000}}}));
        EXPECT_FALSE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
        EXPECT_TRUE(log.has(L"No active partition found on the disk"));
        EXPECT_EQ(m.disks.writes, 0u);
    }
    {
        // Installed, but the saved sector is not whole: refused before any write.
        InMemory m;
        writeFile(path, image(2048, 0));
        ASSERT_TRUE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
        writeFile(std::wstring(kFolder) + L"MBRORG.BIN", std::vector<BYTE>(300, 1));
        const ULONG before = m.disks.writes;
        m.nvc.m_ullStartSector = 2 << 20;
        EXPECT_FALSE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
        EXPECT_EQ(m.disks.writes, before);
    }
    {
        // A partition too small for the image, or one whose copy would pass the end of the disk:
        // nothing is written anywhere.
        InMemory m;
        writeFile(path, image(2048, 0));
        for (auto [start, size] : {std::pair<ULONGLONG, ULONGLONG>{3 << 20, 4}, {(4 << 20) - 4, 1 << 20}})
        {
            m.nvc.m_ullStartSector = start;
            m.nvc.m_ullSizeInSectors = size;
            const ULONG before = m.disks.writes;
            EXPECT_FALSE(CMyMbr::install(&m.system, path.c_str(), &m.nvc)) << start;
            EXPECT_EQ(m.disks.writes, before);
        }
    }
    {
        // LBA 0 cannot be written: the disk's own sector is written back.
        InMemory m;
        dmtest::LogCapture log;
        writeFile(path, image(2048, 0));
        m.disks.failWrite = 2; // the NVC copy, then LBA 0
        EXPECT_FALSE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
        EXPECT_TRUE(log.has(L"Failed to write MBR"));
        EXPECT_TRUE(log.has(L"Restore original MBR"));
        EXPECT_EQ(m.disks.sector(0, 0), systemSector());
    }
    {
        // 4096-byte sectors: no installation, but removal patches the code of the whole sector.
        InMemory m(4096);
        writeFile(path, image(2048, 0));
        EXPECT_FALSE(CMyMbr::install(&m.system, path.c_str(), &m.nvc));
        auto sector = m.disks.sector(0, 0);
        std::memcpy(&sector[100], "$QBR", 4);
        m.disks.put(0, 0, sector);
        std::vector<BYTE> saved(512, 0x11);
        writeFile(std::wstring(kFolder) + L"MBRORG.BIN", saved);
        ASSERT_TRUE(CMyMbr::uninstall(&m.system));
        auto restored = m.disks.sector(0, 0);
        EXPECT_EQ(std::vector<BYTE>(restored.begin(), restored.begin() + 440), std::vector<BYTE>(440, 0x11));
        EXPECT_TRUE(std::equal(restored.begin() + 440, restored.end(), sector.begin() + 440));
    }
}

TEST(BootRecord, OnAnotherDiskTheFixedAreaIsTheDumpFile)
{
    dmtest::DiskMachine pc({{"hdd", 64ULL << 20}, {"hdd", 64ULL << 20}});
    plat::win32::setProcessTokenForTest(
        plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
    ASSERT_TRUE(pc.boot());
    setInstallPath();
    const std::wstring path = std::wstring(kFolder) + L"QBRIMG.BIN";
    const std::vector<BYTE> img = image(8 * 512, 0);
    writeFile(path, img);
    CDiskDevice system, nvcDisk;
    dmtest::describe(system, 0, 512, (64 << 20) / 512);
    system.m_ulBoot = system.m_ulSystem = 1;
    dmtest::describe(nvcDisk, 1, 512, (64 << 20) / 512);
    CPartitionProp nvc;
    nvc.m_pDisk = &nvcDisk;
    nvc.m_ullStartSector = 2048;
    nvc.m_ullSizeInSectors = 1 << 16;
    nvc.m_ulUniqueId = 7;
    std::vector<BYTE> before(512);
    ASSERT_TRUE(CDiskDevice::write(FALSE, 0, 0, 512, before.data()));
    {
        dmtest::LogCapture log;
        ASSERT_TRUE(CMyMbr::install(&system, path.c_str(), &nvc)) << log.all();
        EXPECT_TRUE(log.has(L"CMyMbr::Install() QBR data verified."));
    }
    std::vector<BYTE> lba0(512);
    ASSERT_TRUE(CDiskDevice::write(FALSE, 0, 0, 512, lba0.data()));
    CQuorDump dump;
    ASSERT_EQ(dump.openDump(GENERIC_READ | GENERIC_WRITE, 0), 0u);
    QUOR_DUMP_AREA areas[4] = {};
    ASSERT_EQ(dump.getDumpAreaInfo(areas, 4), 1u);
    dump.closeDump();
    EXPECT_EQ(get32(lba0, 420), ULONG(areas[0].firstLba));
    EXPECT_EQ(lba0[430], img[430]); // not the system disk
    std::vector<BYTE> fixed(img.size());
    ASSERT_TRUE(CDiskDevice::write(FALSE, 0, areas[0].firstLba * 512, ULONG(fixed.size()), fixed.data()));
    std::vector<BYTE> expected = img;
    std::memcpy(&expected[3 * 512], before.data(), 512);
    EXPECT_EQ(fixed, expected);
    ASSERT_TRUE(CMyMbr::uninstall(&system));
    std::vector<BYTE> after(512);
    ASSERT_TRUE(CDiskDevice::write(FALSE, 0, 0, 512, after.data()));
    EXPECT_EQ(after, before);
    plat::win32::setProcessTokenForTest(std::nullopt);
}

} // namespace
