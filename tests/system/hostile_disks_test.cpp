// One machine with a system disk and a data disk for each crafted table (MBR entries outside the
// disk, over the table or over each other, a looping chain, GPT headers with wrong figures and a
// right CRC, entries outside the usable range, boot sectors that claim too much; and sound ones).
// It boots; what each reader of the machine says of each disk is checked in one pass. (A cloned
// disk is the kernel host's own test: the disk manager's list of such a machine waits on its
// offline disk.)
#include "support/machine_steps.h"

#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/testing/crafted_disks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

using systest::Result;

// The lines of an output that follow the line starting with `head` up to the next line starting with
// `next`.
std::string block(const std::string &output, const std::string &head, const std::string &next)
{
    const size_t at = output.find(head);
    if (at == std::string::npos)
        return {};
    const size_t end = output.find(next, at + head.size());
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string lineOf(const std::string &output, const std::string &start)
{
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0)
            return line;
    return {};
}

class HostileDisksSystemTest : public systest::MachineSteps
{
  protected:
    HostileDisksSystemTest()
    {
        openToUsers();
        disks = plat::testing::craftedDisks();
        std::string create = "create --disk hdd:64M";
        for (const plat::testing::CraftedDisk &c : disks)
            create += c.sectorSize == 4096 ? " --disk hdd:4G,sector=4096" : " --disk hdd:4G";
        Result created = pcsim(create);
        EXPECT_EQ(created.exitCode, 0) << created.output;
        for (size_t i = 0; i < disks.size(); ++i)
            EXPECT_TRUE(plat::testing::writeImage(
                machine / "disks" / ("disk" + std::to_string(i + 1) + ".img"), disks[i]))
                << disks[i].name;
        fs::path tools = plat::machine::driveDir(machine, 'C') / "Tools";
        fs::create_directories(tools);
        fs::copy_file(WIZMODEL, tools / "wizmodel.exe");
        fs::copy_file(CDMCTL, tools / "cdmctl.exe");
        fs::copy_file(PELMORA_CDM, tools / "PelmoraCDM.dll");
        fs::copy_file(PELMORADRV_DLL, tools / "Pelmoradrv.dll");
        fs::copy_file(fs::path(STANDINS_DIR) / "Qbm.dll", tools / "Qbm.dll");
        fs::copy_file(fs::path(STANDINS_DIR) / "PelmoraChkQbr.exe", tools / "PelmoraChkQbr.exe");
        std::ofstream(tools / "Qbm.ini") << "[Parameter]\nValid=1\n";
        // The data disks count as solid-state for the model (disks 1 to 25: as far as the flag reaches),
        // so that their layout decides.
        plat::hive::Hive hive(machine);
        dword(hive, L"SOFTWARE\\ZANDOVA\\Orvalis", L"QuorSetupDebugFlag", 0x03FFFFFEu);
    }
    ~HostileDisksSystemTest() override
    {
        pcsim("shutdown");
    }

    std::vector<plat::testing::CraftedDisk> disks;
};

TEST_F(HostileDisksSystemTest, TheMachineBootsAndEveryReaderReportsRightOrRefuses)
{
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;
    std::string hostLog;
    {
        std::ifstream in(plat::machine::runDir(machine) / "host.log");
        std::stringstream text;
        text << in.rdbuf();
        hostLog = text.str();
    }
    const Result volumes = pcsim("volumes");
    ASSERT_EQ(volumes.exitCode, 0) << volumes.output;
    const Result model = pcsim("run 'C:\\Tools\\wizmodel.exe'");
    ASSERT_EQ(model.exitCode, 0) << model.output;
    const Result listed = pcsim("run 'C:\\Tools\\cdmctl.exe' disks --direct");
    EXPECT_EQ(listed.exitCode, 0) << listed.output;

    for (size_t i = 0; i < disks.size(); ++i)
    {
        const plat::testing::CraftedDisk &c = disks[i];
        const std::string n = std::to_string(i + 1);
        SCOPED_TRACE(c.name + " (disk " + n + ")");

        // pcsim layout reads the image as DiskPart does: a table it does not use is refused.
        const Result layout = pcsim("layout " + n);
        EXPECT_EQ(layout.exitCode == 0, c.usable) << layout.output;
        if (!c.usable)
        {
            EXPECT_NE(layout.output.find("not usable"), std::string::npos) << layout.output;
        }

        // The kernel host: no volume, and the log says why.
        const std::string passedOver = "kernel: disk " + n + " gets no volume: ";
        EXPECT_EQ(hostLog.find(passedOver) != std::string::npos, !c.usable) << hostLog;

        // The disk service: no partition of a table it does not use, no volume bigger than the disk,
        // and no volume that gives up what its boot sector cannot vouch for.
        const std::string service =
            block(volumes.output, "\\\\?\\PhysicalDrive" + n + " ", "\\\\?\\PhysicalDrive");
        ASSERT_FALSE(service.empty()) << volumes.output;
        EXPECT_EQ(service.find("partition") != std::string::npos, c.usable) << service;
        const bool lettered =
            service.find("volume ") != std::string::npos && service.find(":\\") != std::string::npos;
        EXPECT_EQ(lettered, c.volumeBytes != 0) << service;
        const bool vouched = c.name == "mbr_sound" || c.name == "gpt_sound";
        if (c.volumeBytes)
        {
            EXPECT_EQ(service.find("shrinkable ") != std::string::npos, vouched) << service;
        }

        // The disk manager lists every disk, whatever its table.
        EXPECT_FALSE(lineOf(listed.output, "disk " + n + " ").empty()) << listed.output;

        // The wizard's model never offers a cache area on a table the platform does not use.
        if (i + 1 < 26)
        {
            const std::string line = lineOf(model.output, "disk " + n + " ");
            ASSERT_FALSE(line.empty()) << model.output;
            EXPECT_EQ(line.find(" nvc 0xA ") != std::string::npos, !c.usable) << line;
        }
    }
}

} // namespace
