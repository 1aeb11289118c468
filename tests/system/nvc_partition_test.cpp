// The NVC partition end to end: a program on a booted machine allocates the dump files, creates and
// formats an NVC partition on the second disk through DiskPart.exe and installs a boot record image
// into LBA 0 of the system disk; pcsim shows the partition and the dump file's one extent at the LBA
// the record names, the same after a restart; deleting and uninstalling give both disks' first
// sectors back byte for byte.
#include "support/machine_steps.h"

#include "plat/hive.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

using systest::Result;

class NvcPartitionSystemTest : public systest::MachineSteps
{
  protected:
    NvcPartitionSystemTest()
    {
        openToUsers();
        std::string error;
        std::vector<plat::machine::DiskRequest> disks(2);
        EXPECT_TRUE(plat::machine::parseDiskRequest("hdd:32G", &disks[0], &error)) << error;
        EXPECT_TRUE(plat::machine::parseDiskRequest("hdd:128G,mbr", &disks[1], &error)) << error;
        EXPECT_TRUE(plat::machine::createMachine(machine, {}, &error, disks)) << error;
        fs::path c = plat::machine::driveDir(machine, 'C');
        fs::create_directories(c / "Tools");
        fs::copy_file(NVC_PROBE, c / "Tools" / "nvc_probe.exe");
        std::ofstream(c / "Tools" / "clean.txt") << "select disk 1\r\nclean\r\n";
        fs::permissions(c / "Tools" / "clean.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::others_read);
        fs::create_directories(c / "Program Files" / "Pelmora");
        // The boot code lies outside the system: eight sectors with the marker and a pattern.
        image.resize(8 * 512);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = char(0x40 + i % 53);
        std::memcpy(image.data() + 16, "$QBR", 4);
        std::ofstream(c / "Program Files" / "Pelmora" / "QBRIMG.BIN", std::ios::binary)
            .write(image.data(), std::streamsize(image.size()));
        plat::hive::Hive hive(machine);
        text(hive, L"SOFTWARE\\ZANDOVA\\Orvalis", L"InstallPath", L"C:\\Program Files\\Pelmora\\");
    }
    ~NvcPartitionSystemTest() override
    {
        pcsim("shutdown");
    }

    std::vector<unsigned char> sector0(int disk)
    {
        std::vector<unsigned char> s(512);
        std::ifstream(plat::machine::disksDir(machine) / ("disk" + std::to_string(disk) + ".img"),
                      std::ios::binary)
            .read(reinterpret_cast<char *>(s.data()), 512);
        return s;
    }

    std::vector<char> image;
};

TEST_F(NvcPartitionSystemTest, PartitionDumpFileAndBootRecordSurviveARestartAndGoAway)
{
    const auto disk0 = sector0(0), disk1 = sector0(1);
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;
    // A standard user's DiskPart, the first program of the machine, cannot open the disk.
    Result user = pcsim("run --as user 'C:\\Windows\\System32\\DiskPart.exe' /s 'C:\\Tools\\clean.txt'");
    EXPECT_NE(user.output.find("Access is denied."), std::string::npos) << user.output;
    EXPECT_NE(user.output.find("exit code 4"), std::string::npos) << user.output;

    Result made = pcsim("run 'C:\\Tools\\nvc_probe.exe' dump create:1:2048 "
                        "'install:C:\\Program Files\\Pelmora\\QBRIMG.BIN'");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    unsigned long long start = 0, sectors = 0;
    const size_t at = made.output.find("partition ");
    ASSERT_NE(at, std::string::npos) << made.output;
    ASSERT_EQ(std::sscanf(made.output.c_str() + at, "partition %llu %llu", &start, &sectors), 2);
    EXPECT_EQ(sectors, 2048ull << 11);

    auto record = sector0(0);
    uint32_t fixed = 0, copy = 0;
    std::memcpy(&fixed, &record[420], 4);
    std::memcpy(&copy, &record[424], 4);
    EXPECT_EQ(copy, start + 1);
    EXPECT_EQ(std::memcmp(record.data() + 16, "$QBR", 4), 0);
    EXPECT_NE(fixed, 0u);
    EXPECT_TRUE(std::equal(record.begin() + 440, record.end(), disk0.begin() + 440));

    const std::string partitionLine = "partition 1  primary  start " + std::to_string(start) + "  sectors " +
                                      std::to_string(sectors) + "  type 0x28";
    const std::string extentLine = "LBA " + std::to_string(fixed) + ", 16384 sectors";
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass == 0 ? "before the restart" : "after the restart");
        Result layout = pcsim("layout 1");
        ASSERT_EQ(layout.exitCode, 0) << layout.output;
        EXPECT_NE(layout.output.find(partitionLine), std::string::npos) << layout.output;
        Result volume = pcsim("volume C: 'C:\\Windows\\System32\\PelmoraDump0.Dat'");
        ASSERT_EQ(volume.exitCode, 0) << volume.output;
        EXPECT_NE(volume.output.find("in 1 extent"), std::string::npos) << volume.output;
        EXPECT_NE(volume.output.find(extentLine), std::string::npos) << volume.output;
        if (pass == 0)
        {
            Result restart = pcsim("restart");
            ASSERT_EQ(restart.exitCode, 0) << restart.output;
        }
    }

    Result removed = pcsim("run 'C:\\Tools\\nvc_probe.exe' delete:1 uninstall");
    ASSERT_EQ(removed.exitCode, 0) << removed.output;
    Result layout = pcsim("layout 1");
    EXPECT_EQ(layout.output.find("partition 1"), std::string::npos) << layout.output;
    ASSERT_EQ(pcsim("shutdown").exitCode, 0);
    EXPECT_EQ(sector0(0), disk0);
    EXPECT_EQ(sector0(1), disk1);
}

} // namespace
