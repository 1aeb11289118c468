// What a machine folder holds against a second host, a broken disk image and a disk deleted while
// the machine runs.
#include "plat/machine/host.h"

#include "plat/machine/folder.h"
#include "plat/machine/host_lock.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct HostGuardTest : ::testing::Test
{
    plat::testing::TempDir dir;
    std::filesystem::path machine = dir.path() / "pc";

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, {{"hdd", 16ULL << 20}})) << error;
        setenv("PELMORA_MACHINE", machine.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PELMORA_MACHINE");
    }

    HANDLE openDisk()
    {
        return CreateFileW(L"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

TEST_F(HostGuardTest, ASecondHostOfTheFolderIsRefusedAndLeavesTheFirstOneReachable)
{
    plat::machine::Machine first(machine);
    std::string error;
    ASSERT_TRUE(first.boot(&error)) << error;
    EXPECT_TRUE(plat::machine::queryHost(machine).running);

    plat::machine::Machine second(machine);
    EXPECT_FALSE(second.boot(&error));
    EXPECT_NE(error.find("already running"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(machine / "run" / "kernel.sock")); // run/ was left alone
    HANDLE disk = openDisk();
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(disk);

    EXPECT_TRUE(first.shutdown().clean()) << first.leakReport().text();
    EXPECT_FALSE(plat::machine::queryHost(machine).running);
    ASSERT_TRUE(second.boot(&error)) << error;
    EXPECT_TRUE(second.shutdown().clean()) << second.leakReport().text();
}

TEST_F(HostGuardTest, ADiskImageThatCannotBeOpenedSaysWhy)
{
    std::filesystem::resize_file(machine / "disks" / "disk0.img", 8ULL << 20);
    plat::machine::Machine pc(machine);
    std::string error;
    EXPECT_FALSE(pc.boot(&error));
    EXPECT_NE(error.find("cannot open the disk image"), std::string::npos) << error;
    EXPECT_NE(error.find("holds 8388608 bytes, but the disk's identity says 16777216"), std::string::npos)
        << error;
    EXPECT_FALSE(plat::machine::queryHost(machine).running); // a failed boot lets go of the machine

    std::filesystem::resize_file(machine / "disks" / "disk0.img", 16ULL << 20);
    std::filesystem::remove(machine / "disks" / "disk0.img");
    EXPECT_FALSE(pc.boot(&error));
    EXPECT_NE(error.find("disk0.img is missing"), std::string::npos) << error;

    if (geteuid() == 0)
        return; // root reads and writes whatever the mode says
    ASSERT_TRUE(plat::machine::createMachine(dir.path() / "pc2", {}, &error, {{"hdd", 16ULL << 20}}))
        << error;
    ASSERT_EQ(::chmod((dir.path() / "pc2" / "disks" / "disk0.img").c_str(), 0444), 0);
    plat::machine::Machine readOnly(dir.path() / "pc2");
    EXPECT_FALSE(readOnly.boot(&error));
    EXPECT_NE(error.find("permission denied"), std::string::npos) << error;
}

// The image is the disk: once it is deleted, writing into the unlinked file would lose every byte.
TEST_F(HostGuardTest, ADeletedImageOfARunningMachineFailsItsIo)
{
    plat::machine::Machine pc(machine);
    std::string error;
    ASSERT_TRUE(pc.boot(&error)) << error;
    HANDLE disk = openDisk();
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    char sector[512] = {1, 2, 3};
    DWORD bytes = 0;
    EXPECT_TRUE(WriteFile(disk, sector, sizeof(sector), &bytes, nullptr)) << GetLastError();
    std::filesystem::remove(machine / "disks" / "disk0.img");
    LARGE_INTEGER start{};
    SetFilePointerEx(disk, start, nullptr, FILE_BEGIN);
    EXPECT_FALSE(WriteFile(disk, sector, sizeof(sector), &bytes, nullptr));
    SetFilePointerEx(disk, start, nullptr, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(disk, sector, sizeof(sector), &bytes, nullptr));
    CloseHandle(disk);
    pc.shutdown();
}

TEST_F(HostGuardTest, AMachineWithADamagedHiveDoesNotBoot)
{
    std::filesystem::path hive = machine / "registry" / "hive.txt";
    std::filesystem::resize_file(hive, std::filesystem::file_size(hive) / 2);
    plat::machine::Machine pc(machine);
    std::string error;
    EXPECT_FALSE(pc.boot(&error));
    EXPECT_NE(error.find(hive.string() + ": the hive file has no end marker"), std::string::npos) << error;
    EXPECT_FALSE(plat::machine::queryHost(machine).running);
}

} // namespace
