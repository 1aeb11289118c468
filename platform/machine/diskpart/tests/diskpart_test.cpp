// DiskPart.exe on a booted machine: scripts over fixture tables on disk 1 (primaries, an extended
// container with logical drives, GPT, a raw disk), the tables read back from the image, and the
// disk service numbering them the same way.
#include "plat/diskpart/disk_table.h"

#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/security.h"
#include "plat/storage/partition_table.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/identity.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using plat::diskpart::Entry;
using plat::storage::LogicalDrive;
using plat::storage::MbrPartition;

constexpr uint64_t kMiB = 2048; // sectors

struct Part
{
    uint64_t first, count;
    uint8_t type;
    bool operator==(const Part &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Part &p)
{
    return out << "{" << p.first << "," << p.count << ",0x" << std::hex << int(p.type) << std::dec << "}";
}

class DiskPartTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        machine = dir.path() / "pc";
        std::string error;
        std::vector<plat::machine::DiskRequest> requests(2);
        ASSERT_TRUE(plat::machine::parseDiskRequest("hdd:64M", &requests[0], &error)) << error;
        const std::string second = "hdd:" + disk1Size + (gpt ? ",gpt,data=8M" : "");
        ASSERT_TRUE(plat::machine::parseDiskRequest(second, &requests[1], &error)) << error;
        ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, requests)) << error;
        setenv("PELMORA_MACHINE", machine.c_str(), 1);
        plat::win32::setProcessTokenForTest(
            plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
    }
    void TearDown() override
    {
        if (pc)
        {
            EXPECT_TRUE(pc->shutdown().clean()) << pc->leakReport().text();
        }
        plat::win32::setProcessTokenForTest(std::nullopt);
        unsetenv("PELMORA_MACHINE");
    }
    std::filesystem::path image() const
    {
        return plat::machine::disksDir(machine) / "disk1.img";
    }
    // Through the running machine's disk, as any program would write it.
    void writeImage(uint64_t lba, const std::vector<uint8_t> &bytes)
    {
        HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(lba * 512);
        DWORD done = 0;
        EXPECT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
        EXPECT_TRUE(WriteFile(disk, bytes.data(), DWORD(bytes.size()), &done, nullptr));
        EXPECT_EQ(done, bytes.size());
        CloseHandle(disk);
    }
    // Primaries in slot order, and logical drives in the container (the primary of type 0x05).
    void fixture(const std::vector<MbrPartition> &primaries, const std::vector<LogicalDrive> &drives = {})
    {
        plat::storage::MbrLayout layout{0x1234ABCD, primaries};
        writeImage(0, plat::storage::buildMbr(layout));
        for (const MbrPartition &p : primaries)
            if (p.type == plat::storage::kPartitionExtended)
                for (const auto &w :
                     plat::storage::buildLogicalChain(p.firstSector, p.sectorCount, drives, 512))
                    writeImage(w.lba, w.data);
    }
    void boot()
    {
        pc = std::make_unique<plat::machine::Machine>(machine);
        std::string error;
        ASSERT_TRUE(pc->boot(&error)) << error;
    }
    DWORD run(const std::string &script)
    {
        std::filesystem::path file = plat::machine::driveDir(machine, 'C') / "script.txt";
        std::ofstream(file, std::ios::binary) << script;
        std::wstring command = L"DiskPart.exe /s \"C:\\script.txt\"";
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION info = {};
        if (!CreateProcessW(L"C:\\Windows\\System32\\DiskPart.exe", command.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW, nullptr, L"C:\\Windows\\System32", &startup, &info))
            return ~GetLastError();
        EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }
    std::vector<Part> table()
    {
        std::ifstream in(image(), std::ios::binary);
        plat::diskpart::DiskTable t;
        std::string error;
        const uint64_t sectors = std::filesystem::file_size(image()) / 512;
        EXPECT_TRUE(t.load(
            [&](uint64_t lba, uint32_t count, uint8_t *out) {
                in.seekg(std::streamoff(lba * 512));
                return bool(in.read(reinterpret_cast<char *>(out), std::streamsize(count) * 512));
            },
            sectors, 512, &error))
            << error;
        std::vector<Part> out;
        for (const Entry &e : t.entries())
            out.push_back({e.first, e.count, e.type});
        return out;
    }

    plat::testing::TempDir dir;
    std::filesystem::path machine;
    std::unique_ptr<plat::machine::Machine> pc;
    std::string disk1Size = "64M";
    bool gpt = false;
};

const uint64_t kDisk = 64 * kMiB;

TEST_F(DiskPartTest, ScriptsOverFixtureTables)
{
    const std::vector<MbrPartition> three = {{0x07, false, 1 * kMiB, 8 * kMiB},
                                             {0x07, false, 20 * kMiB, 4 * kMiB},
                                             {0x07, false, 30 * kMiB, 10 * kMiB}};
    const MbrPartition ext{0x05, false, 40 * kMiB, 20 * kMiB};
    const std::vector<LogicalDrive> drives = {{0x07, 40 * kMiB, 41 * kMiB, 4 * kMiB},
                                              {0x07, 46 * kMiB, 47 * kMiB, 4 * kMiB}};
    struct Case
    {
        const char *name;
        std::vector<MbrPartition> primaries;
        std::vector<LogicalDrive> logical;
        std::string script;
        DWORD exit;
        std::vector<Part> after;
    };
    const std::vector<Case> cases = {
        {"raw disk, sized create",
         {},
         {},
         "select disk 1\r\ncreate partition primary size=8 id=28\r\n",
         0,
         {{kMiB, 8 * kMiB, 0x28}}},
        {"unsized create takes the largest extent",
         three,
         {},
         "SELECT DISK 1\ncreate partition primary id=28\n",
         0,
         {{kMiB, 8 * kMiB, 7},
          {20 * kMiB, 4 * kMiB, 7},
          {30 * kMiB, 10 * kMiB, 7},
          {40 * kMiB, kDisk - 40 * kMiB, 0x28}}},
        {"sized create takes the first extent that holds it",
         three,
         {},
         "select disk 1\ncreate partition primary size=5 id=28\n",
         0,
         {{kMiB, 8 * kMiB, 0x07},
          {9 * kMiB, 5 * kMiB, 0x28},
          {20 * kMiB, 4 * kMiB, 7},
          {30 * kMiB, 10 * kMiB, 7}}},
        {"a full table refuses",
         {three[0], three[1], three[2], ext},
         drives,
         "select disk 1\ncreate partition primary id=28\n",
         4,
         {}},
        {"no room refuses",
         {{0x07, false, kMiB, kDisk - kMiB}},
         {},
         "select disk 1\ncreate partition primary size=1 id=28\n",
         4,
         {}},
        {"disk -1 refuses", {}, {}, "select disk -1\nclean\n", 4, {}},
        {"a missing disk refuses", {}, {}, "select disk 7\nclean\n", 4, {}},
        {"no disk selected refuses", {}, {}, "clean\n", 4, {}},
        {"an unknown line stops the script", three, {}, "select disk 1\nformat fs=ntfs\nclean\n", 5, {}},
        {"delete renumbers the ones behind",
         three,
         {},
         "select disk 1\nselect partition 2\ndelete partition override\nselect partition 2\ndelete "
         "partition\n",
         0,
         {{kMiB, 8 * kMiB, 0x07}}},
        {"a logical drive is deleted from the chain",
         {three[0], ext},
         drives,
         "select disk 1\nselect partition 3\ndelete partition override\n",
         0,
         {{kMiB, 8 * kMiB, 7}, {40 * kMiB, 20 * kMiB, 5}, {47 * kMiB, 4 * kMiB, 7}}},
        {"a container with drives is kept",
         {three[0], ext},
         drives,
         "select disk 1\nselect partition 2\ndelete partition override\n",
         4,
         {}},
        {"extend grows over the space behind",
         three,
         {},
         "select disk 1\nselect partition 1\nextend\n",
         0,
         {{kMiB, 19 * kMiB, 7}, {20 * kMiB, 4 * kMiB, 7}, {30 * kMiB, 10 * kMiB, 7}}},
        {"a logical drive grows to the next record",
         {three[0], ext},
         drives,
         "select disk 1\nselect partition 3\nextend\n",
         0,
         {{kMiB, 8 * kMiB, 7},
          {40 * kMiB, 20 * kMiB, 5},
          {41 * kMiB, 5 * kMiB, 7},
          {47 * kMiB, 4 * kMiB, 7}}},
        {"nothing to extend refuses",
         {{0x07, false, kMiB, kDisk - kMiB}},
         {},
         "select disk 1\nselect partition 1\nextend\n",
         4,
         {}},
        {"clean empties the table", {three[0], ext}, drives, "select disk 1\nclean\n", 0, {}},
        {"C: is not deleted",
         {},
         {},
         "select disk 0\nselect partition 1\ndelete partition override\n",
         4,
         {}},
        {"disk 0 is not cleaned", {}, {}, "select disk 0\nclean\n", 4, {}},
    };
    boot();
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        writeImage(0, std::vector<uint8_t>(512 * 64, 0));
        if (!c.primaries.empty())
            fixture(c.primaries, c.logical);
        const std::vector<Part> before = table();
        EXPECT_EQ(run(c.script), c.exit);
        EXPECT_EQ(table(), c.exit == 0 ? c.after : before);
    }
    // C: is still whole.
    std::vector<uint8_t> sector0(512);
    std::ifstream(plat::machine::disksDir(machine) / "disk0.img", std::ios::binary)
        .read(reinterpret_cast<char *>(sector0.data()), 512);
    auto c = plat::storage::parseMbr(sector0.data(), 512);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->partitions.size(), 1u);
}

class DiskPartGptTest : public DiskPartTest
{
  protected:
    DiskPartGptTest()
    {
        gpt = true;
    }
};

TEST_F(DiskPartGptTest, AnMbrIdIsRefusedOnGptAndABasicPartitionIsMade)
{
    boot();
    const std::vector<Part> before = table();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(run("select disk 1\ncreate partition primary size=4 id=28\n"), 4u);
    EXPECT_EQ(table(), before);
    EXPECT_EQ(run("select disk 1\ncreate partition primary size=4\n"), 0u);
    auto after = table();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].count, 4 * kMiB);
    EXPECT_EQ(run("select disk 1\nselect partition 2\ndelete partition override\n"), 0u);
    EXPECT_EQ(table(), before);
}

TEST(DiskPartScript, Lines)
{
    std::string error;
    auto c = plat::diskpart::parseLine("  Create Partition PRIMARY size=1024 id=28\r", &error);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, plat::diskpart::Command::CreatePrimary);
    EXPECT_EQ(*c->sizeMb, 1024u);
    EXPECT_EQ(*c->id, 0x28);
    for (const char *bad :
         {"select disk", "select disk x", "create partition primary id=zz", "create partition primary size=0",
          "create partition logical", "delete disk", "extend size=5", "select partition 1 2"})
    {
        EXPECT_FALSE(plat::diskpart::parseLine(bad, &error)) << bad;
        EXPECT_NE(error, "") << bad;
    }
    EXPECT_FALSE(plat::diskpart::parseLine("   ", &error));
    EXPECT_EQ(error, "");
}

} // namespace
