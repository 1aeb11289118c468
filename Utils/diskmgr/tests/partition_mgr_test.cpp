// The partition manager on a booted machine: free space as the disk service lists it, partitions
// made and deleted by DiskPart.exe scripts, and the scripts' folder.
#include "disk_device.h"
#include "disk_machine.h"
#include "disk_stand_in.h"
#include "nvc_params.h"
#include "partition_mgr.h"
#include "quor_vds.h"

#include "plat/security.h"
#include "plat/storage/partition_table.h"
#include "plat/win32/identity.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{

using plat::storage::MbrPartition;

constexpr uint64_t M = 2048; // sectors per MiB

struct Part
{
    uint64_t first, count;
    uint8_t type;
    bool operator==(const Part &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Part &p)
{
    return out << "{" << p.first / M << "M," << p.count / M << "M,0x" << std::hex << int(p.type) << std::dec
               << "}";
}

class PartitionMgrTest : public ::testing::Test
{
  protected:
    PartitionMgrTest() : pc({{}, {"hdd", 4ULL << 30}})
    {
        plat::win32::setProcessTokenForTest(
            plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
    }
    ~PartitionMgrTest() override
    {
        DestroyQuorVds();
        plat::win32::setProcessTokenForTest(std::nullopt);
    }
    std::filesystem::path image() const
    {
        return plat::machine::disksDir(pc.folder()) / "disk1.img";
    }
    // Written into the image before the boot.
    void fixture(const std::vector<MbrPartition> &primaries,
                 const std::vector<plat::storage::LogicalDrive> &drives = {})
    {
        std::fstream f(image(), std::ios::in | std::ios::out | std::ios::binary);
        auto put = [&](uint64_t lba, const std::vector<uint8_t> &bytes) {
            f.seekp(std::streamoff(lba * 512));
            f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        };
        put(0, plat::storage::buildMbr({0x600DD15C, primaries}));
        for (const MbrPartition &p : primaries)
            if (p.type == plat::storage::kPartitionExtended)
                for (const auto &w :
                     plat::storage::buildLogicalChain(p.firstSector, p.sectorCount, drives, 512))
                    put(w.lba, w.data);
    }
    // A partition's first sector, inverted as the format leaves it, reading "FAT32   " or not.
    void bootSector(uint64_t lba, bool fat32)
    {
        std::vector<uint8_t> s(512, 0);
        std::memcpy(&s[82], fat32 ? "FAT32   " : "NTFS    ", 8);
        for (uint8_t &b : s)
            b = uint8_t(~b);
        std::fstream f(image(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(lba * 512));
        f.write(reinterpret_cast<const char *>(s.data()), 512);
    }
    void boot()
    {
        ASSERT_TRUE(pc.boot());
        disk.m_lDiskNumber = 1;
        disk.m_ulBytesPerSector = 512;
        disk.m_ullSectors = (4ULL << 30) / 512;
        disk.m_ulSectorsPerTrack = 63;
    }
    std::vector<Part> layout()
    {
        CPartitionMgr fresh(&disk);
        EXPECT_TRUE(fresh.GetPartitionInfo());
        std::vector<Part> out;
        for (const CPartitionProp &p : fresh.partitions())
            out.push_back({p.getStartSector(), p.getSizeInSectors(), p.getMbrType()});
        return out;
    }
    // The folders the scripts were made in: none may stay.
    size_t scriptFolders()
    {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((std::wstring(temp) + L"PelmoraPart*").c_str(), &found);
        if (find == INVALID_HANDLE_VALUE)
            return 0;
        size_t n = 1;
        while (FindNextFileW(find, &found))
            ++n;
        FindClose(find);
        return n;
    }

    dmtest::DiskMachine pc;
    CDiskDevice disk;
};

TEST_F(PartitionMgrTest, LargestFreeExtentOfTopLevelSpace)
{
    struct Case
    {
        const char *name;
        std::vector<MbrPartition> primaries;
        std::vector<plat::storage::LogicalDrive> drives;
        BOOL found;
        uint64_t start, length;
    };
    const uint64_t end = 4096 * M;
    const Case cases[] = {
        {"four primaries",
         {{7, false, M, 10 * M},
          {7, false, 20 * M, 10 * M},
          {7, false, 40 * M, 10 * M},
          {7, false, 60 * M, 10 * M}},
         {},
         FALSE,
         0,
         0},
        {"three primaries",
         {{7, false, M, 10 * M}, {7, false, 100 * M, 10 * M}, {7, false, 300 * M, 10 * M}},
         {},
         TRUE,
         310 * M,
         end - 310 * M},
        {"free space inside the extended partition is passed over",
         {{7, false, M, 10 * M}, {5, false, 11 * M, end - 11 * M}},
         {{7, 11 * M, 12 * M, 10 * M}},
         TRUE,
         0,
         0},
        {"of equal extents the first",
         {{7, false, M, 10 * M}, {7, false, 21 * M, 10 * M}, {7, false, 41 * M, end - 41 * M}},
         {},
         TRUE,
         11 * M,
         10 * M},
        // Tables the platform does not use: no free space to place an NVC partition in.
        {"overlapping primaries", {{7, false, M, 10 * M}, {7, false, 5 * M, 10 * M}}, {}, TRUE, 0, 0},
        {"a primary past the end of the disk", {{7, false, M, 5120 * M}}, {}, TRUE, 0, 0},
    };
    boot();
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        DestroyQuorVds(); // its service belongs to the machine that stops
        pc.shutdown();
        fixture(c.primaries, c.drives);
        boot();
        CPartitionMgr mgr(&disk);
        ULONGLONG start = 7, length = 7;
        EXPECT_EQ(mgr.findMaxFreeSpace(&start, &length), c.found);
        if (c.found)
        {
            EXPECT_EQ(start, c.start);
            EXPECT_EQ(length, c.length);
        }
    }
}

TEST_F(PartitionMgrTest, CreateDeleteAndExtendThroughScripts)
{
    fixture({{7, false, M, 100 * M}, {7, false, 1300 * M, 4096 * M - 1300 * M}});
    // A script left where an attacker could have put it is never read or removed.
    wchar_t temp[MAX_PATH] = {};
    boot();
    GetTempPathW(MAX_PATH, temp);
    const std::wstring planted = std::wstring(temp) + L"quorscr.tmp";
    HANDLE file = CreateFileW(planted.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, "select disk 0\r\nclean\r\n", 22, &written, nullptr);
    CloseHandle(file);

    dmtest::LogCapture log;
    CPartitionMgr mgr(&disk);
    CPartitionProp *created = nullptr;
    ASSERT_TRUE(mgr.createPartition(200 * M, 2097152, 0x28, nullptr, 0, &created))
        << log.all(); // size=1024 id=28
    ASSERT_TRUE(created);
    EXPECT_EQ(created->getStartSector(), 101 * M);
    EXPECT_EQ(created->getSizeInSectors(), 1024 * M);
    EXPECT_EQ(created->getMbrType(), 0x28);
    EXPECT_EQ(mgr.getNvcPartition(), created);
    // Without a start, the whole largest extent.
    CPartitionProp *second = nullptr;
    ASSERT_TRUE(mgr.createPartition(0, 2097152, 0x28, nullptr, 0, &second));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getStartSector(), 1125 * M);
    EXPECT_EQ(second->getSizeInSectors(), 175 * M);
    const Part data = {1300 * M, 4096 * M - 1300 * M, 7};
    EXPECT_EQ(layout(), (std::vector<Part>{
                            {M, 100 * M, 7}, {101 * M, 1024 * M, 0x28}, {1125 * M, 175 * M, 0x28}, data}));

    // Deleting both, the nearer partition in front grows over what each leaves; the data stays.
    CPartitionMgr remover(&disk);
    EXPECT_TRUE(remover.deleteNvcPartition(TRUE, TRUE));
    EXPECT_EQ(layout(), (std::vector<Part>{{M, 1299 * M, 7}, data}));
    EXPECT_EQ(scriptFolders(), 0u);
    file = CreateFileW(planted.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    char back[64] = {};
    ReadFile(file, back, sizeof(back), &written, nullptr);
    EXPECT_EQ(std::string(back, written), "select disk 0\r\nclean\r\n");
    CloseHandle(file);
}

TEST_F(PartitionMgrTest, DeletionVerifiesTheBootSectorAndKeepsTheData)
{
    // Two of ours in front of a data partition, and one 0x28 that is not ours behind it.
    fixture({{0x28, false, M, 10 * M},
             {0x28, false, 11 * M, 10 * M},
             {7, false, 21 * M, 10 * M},
             {0x28, false, 31 * M, 10 * M}});
    bootSector(M, true);
    bootSector(11 * M, true);
    bootSector(31 * M, false);
    boot();
    CPartitionMgr mgr(&disk);
    EXPECT_TRUE(mgr.deleteNvcPartition(TRUE, FALSE));
    EXPECT_EQ(layout(), (std::vector<Part>{{21 * M, 10 * M, 7}, {31 * M, 10 * M, 0x28}}));
    // Without the check the stranger goes too.
    CPartitionMgr blind(&disk);
    EXPECT_TRUE(blind.deleteNvcPartition(FALSE, FALSE));
    EXPECT_EQ(layout(), (std::vector<Part>{{21 * M, 10 * M, 7}}));
    EXPECT_EQ(scriptFolders(), 0u);
}

TEST_F(PartitionMgrTest, FailuresLeaveWhatDiskPartLeft)
{
    fixture({{7, false, M, 100 * M}});
    boot();
    dmtest::LogCapture log;
    // Before the layout is read the disk is unknown: nothing runs.
    CPartitionMgr early(&disk);
    EXPECT_FALSE(early.clean());
    EXPECT_TRUE(log.has(L"CPartitionMgr::clean() No disk number"));

    // A format that cannot use the parameters fails; the partition it was made for stays.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_NVC_KEY, 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    DWORD bad = 21;
    RegSetValueExW(key, L"BitsBlkSize", 0, REG_DWORD, reinterpret_cast<BYTE *>(&bad), 4);
    CPartitionMgr mgr(&disk);
    CPartitionProp *created = nullptr;
    EXPECT_FALSE(mgr.createPartition(0, 0, 0x28, nullptr, 0, &created));
    ASSERT_TRUE(created);
    EXPECT_EQ(layout(), (std::vector<Part>{{M, 100 * M, 7}, {101 * M, 3995 * M, 0x28}}));
    // The next create formats the partition its own script makes, never the one left over: none here.
    DWORD good = 15;
    RegSetValueExW(key, L"BitsBlkSize", 0, REG_DWORD, reinterpret_cast<BYTE *>(&good), 4);
    RegCloseKey(key);
    EXPECT_FALSE(mgr.createPartition(0, 0, 0x28, nullptr, 0, &created));
    EXPECT_TRUE(log.has(L"ExecCommand(): Failed to execute new process."));
    EXPECT_EQ(created, nullptr);
    // Extending the last partition: nothing behind it.
    EXPECT_FALSE(mgr.extendPartition(2));
    EXPECT_EQ(scriptFolders(), 0u);
}

} // namespace
