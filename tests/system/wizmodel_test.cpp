// The wizard's model as a program on a booted machine in direct mode: a SATA system disk with C:,
// an SSD with free space, a GPT disk and a disk with four primary partitions (both made solid-state
// by QuorSetupDebugFlag, as only the driver's records say so otherwise), and a USB 2 disk; the disk
// manager, the benchmark double and the checker stand-in in C:\Tools beside the program.
#include "support/machine_steps.h"

#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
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

// The constructor prepares a machine that is switched off: disk images, files on C: and the
// registry hive are all written directly. A test therefore makes its own changes first where they
// must be seen at start, then boots, then runs wizmodel.exe and reads its lines.
class WizardModelSystemTest : public systest::MachineSteps
{
  protected:
    WizardModelSystemTest()
    {
        openToUsers();
        // Disks are numbered in the order of the options: 0 the system disk, 1 the SSD, 2 the GPT
        // disk, 3 the disk without a table and 4 the USB one. The numbers in the calls, flags and
        // expectations below rest on this order.
        Result created = pcsim("create --disk hdd:64M --disk ssd:2G,data=1800M --disk hdd:2G,gpt,data=1G "
                               "--disk hdd:2G --disk usb:2G,data=100M");
        EXPECT_EQ(created.exitCode, 0) << created.output;
        fourPrimaries(3);
        fs::path tools = plat::machine::driveDir(machine, 'C') / "Tools";
        fs::create_directories(tools);
        fs::copy_file(WIZMODEL, tools / "wizmodel.exe");
        fs::copy_file(PELMORA_CDM, tools / "PelmoraCDM.dll");
        fs::copy_file(QCFGWIZ_LIBRARY, tools / "Qcfgwiz.dll");
        fs::copy_file(PELMORADRV_DLL, tools / "Pelmoradrv.dll");
        fs::copy_file(fs::path(STANDINS_DIR) / "Qbm.dll", tools / "Qbm.dll");
        fs::copy_file(fs::path(STANDINS_DIR) / "PelmoraChkQbr.exe", tools / "PelmoraChkQbr.exe");
        std::ofstream(tools / "Qbm.ini") << "[Parameter]\nValid=1\n[Disk1]\nSaved=1\nBase=700\n";
        plat::hive::Hive hive(machine);
        // Bit n stands for disk n, so the value 2 + 4 + 8 = 14 covers disks 1, 2 and 3. The hive
        // object goes out of scope with the constructor, before a test boots the machine.
        dword(hive, L"SOFTWARE\\ZANDOVA\\Orvalis", L"QuorSetupDebugFlag", (1u << 1) | (1u << 2) | (1u << 3));
    }
    // A test that stopped before its boot comes through here too, and the result of the shutdown
    // is not checked.
    ~WizardModelSystemTest() override
    {
        pcsim("shutdown");
    }

    // Four primary entries of 1 MiB each in sector 0 of a disk without a table.
    void fourPrimaries(int disk)
    {
        unsigned char sector[512] = {};
        for (int e = 0; e < 4; ++e)
        {
            // The partition table of an MBR starts at byte 446 with 16 bytes an entry: the type at
            // 4, the first sector at 8 and the sector count at 12.
            unsigned char *entry = sector + 446 + 16 * e;
            entry[4] = 0x07;
            // The starts are 2048, 4096, 6144 and 8192, so the entries touch but do not overlap;
            // 2048 sectors of 512 bytes are 1 MiB.
            uint32_t start = 2048u * (e + 1), count = 2048;
            std::memcpy(entry + 8, &start, 4);
            std::memcpy(entry + 12, &count, 4);
        }
        // Without the closing 55 AA the sector would not count as a partition table.
        sector[510] = 0x55;
        sector[511] = 0xAA;
        // Opening for reading and writing keeps the rest of the image; with out alone the file
        // would be cut to nothing first.
        std::fstream image(machine / "disks" / ("disk" + std::to_string(disk) + ".img"),
                           std::ios::in | std::ios::out | std::ios::binary);
        image.write(reinterpret_cast<const char *>(sector), sizeof(sector));
    }
    void machineJson(const std::string &key, const nlohmann::json &value)
    {
        fs::path file = machine / "machine.json";
        // The temporary input stream is closed at the end of this statement, before the same file
        // is truncated and written. The other keys are carried over unchanged.
        nlohmann::json config = nlohmann::json::parse(std::ifstream(file));
        config[key] = value;
        std::ofstream(file, std::ios::trunc) << config.dump(2);
    }

    // The program's lines by their first word and disk number ("disk 1", "recommend 0x13", "check").
    static std::map<std::string, std::string> lines(const std::string &output)
    {
        // A later line with the same key replaces an earlier one. A check or shrink line is kept
        // under its first word alone, since its second word is the result under test.
        std::map<std::string, std::string> found;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
        {
            std::istringstream words(line);
            std::string first, second;
            words >> first >> second;
            if (first == "disk" || first == "recommend")
                found[first + " " + second] = line;
            else if (first == "check" || first == "shrink")
                found[first] = line;
        }
        return found;
    }
};

TEST_F(WizardModelSystemTest, DisksRecommendationsAndTheCheck)
{
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;
    Result run = pcsim("run 'C:\\Tools\\wizmodel.exe'");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto found = lines(run.output);
    // Each row is a fragment to be found in the line with that key, so one line can be tested by
    // several rows. The GPT disk and the disk with four primaries must give different codes,
    // 0x40000014 and 0x40000015.
    struct
    {
        const char *disk;
        const char *text;
    } expect[] = {
        {"disk 0", "[Disk00]"},
        {"disk 0", "nvc 0xA \"You can not select this device because it's not supported.\""},
        {"disk 1", "type 0x41"},
        {"disk 1", "nvc 0x80000001 \"You can select this device.\""},
        {"disk 2", "nvc 0x40000014"},
        {"disk 3", "nvc 0x40000015"},
        {"disk 4", "nvc 0xC \"You can not select this device because it's connected via USB1.1 or USB2.0.\""},
        {"recommend 0x13", "cache 1 size "},
        {"recommend 0x110", "cache none size 0 targets 0:1"},
    };
    // Looking up a key that was not printed gives an empty string, so a missing line fails here
    // with the whole output instead of throwing.
    for (const auto &e : expect)
        EXPECT_NE(found[e.disk].find(e.text), std::string::npos) << e.disk << ": " << e.text << "\n"
                                                                 << run.output;
    std::string check = found["check"];
    EXPECT_EQ(check.rfind("check ", 0), 0u) << run.output;

    // An encrypted volume stops the check with 2.
    machineJson("encryptable_volumes", {{"C:", {{"conversion_status", 1}}}});
    Result encrypted = pcsim("run 'C:\\Tools\\wizmodel.exe'");
    EXPECT_EQ(lines(encrypted.output)["check"],
              "check 2 \"Setup is aborted because BitLocker(TM) is installed.\"")
        << encrypted.output;
    // The volume entry is cleared so that the mark written next is the one reason left for the
    // check to stop.
    machineJson("encryptable_volumes", nlohmann::json::object());

    // The encryption product's mark in sector 0: 1, and the sector is not written.
    ASSERT_EQ(pcsim("shutdown").exitCode, 0);
    fs::path image = machine / "disks" / "disk0.img";
    std::string sector(512, '\0');
    {
        // Only bytes 4 to 7 change and the partition table stays. The seek is needed both to
        // return to the start and to switch the stream from reading to writing. The block closes
        // the file before the machine boots from it.
        std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
        io.read(sector.data(), 512);
        sector.replace(4, 4, "$VXM");
        io.seekp(0);
        io.write(sector.data(), 512);
    }
    ASSERT_EQ(pcsim("boot --detach").exitCode, 0);
    Result marked = pcsim("run 'C:\\Tools\\wizmodel.exe'");
    EXPECT_EQ(lines(marked.output)["check"], "check 1 \"Setup is aborted because Vaultix is installed.\"")
        << marked.output;
    // The comparison is with the sector as marked, so a write that altered any of its 512 bytes
    // during the boot or the run would show.
    std::string after(512, '\0');
    std::ifstream(image, std::ios::binary).read(after.data(), 512);
    EXPECT_EQ(after, sector);
}

TEST_F(WizardModelSystemTest, JapaneseTexts)
{
    // Both language settings go into the file before the boot.
    machineJson("ui_language", "ja-JP");
    machineJson("ui_languages", {"en-US", "ja-JP"});
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;
    Result run = pcsim("run 'C:\\Tools\\wizmodel.exe'");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    auto found = lines(run.output);
    EXPECT_NE(found["disk 1"].find("[ディスク01]"), std::string::npos) << run.output;
    EXPECT_NE(found["disk 1"].find("このデバイスを選択できます。"), std::string::npos) << run.output;
}

TEST_F(WizardModelSystemTest, AShrinkBehindItsDialog)
{
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;
    // The size of disk 1's partition, as the machine's disk service lists it.
    auto partition = [this] {
        std::istringstream in(pcsim("volumes").output);
        bool disk1 = false;
        for (std::string line; std::getline(in, line);)
        {
            // A heading line says which disk the following rows belong to. The space after
            // PhysicalDrive1 keeps drive 10 and above from matching.
            if (line.rfind("\\\\?\\PhysicalDrive", 0) == 0)
                disk1 = line.find("PhysicalDrive1 ") != std::string::npos;
            size_t at = line.find(" size ");
            // Six is the length of " size ", and stoll stops at the first character that is no
            // digit. The -1LL below has the same type as its result, as a lambda with a deduced
            // return type requires.
            if (disk1 && line.find("partition 1") != std::string::npos && at != std::string::npos)
                return std::stoll(line.substr(at + 6));
        }
        return -1LL;
    };
    const long long before = partition();
    // This also rejects the -1 given when the partition was not listed.
    ASSERT_GT(before, 0);
    fs::path script = dir.path() / "shrink.script";
    // The script presses nothing: it waits for the dialog to close by itself when the work is
    // done.
    std::ofstream(script) << "window 414\nshot shrink\nwait-closed\nend\n";
    fs::path shots = dir.path() / "shots";
    Result run = pcsim("run --ui-script '" + script.string() + "' --shots '" + shots.string() +
                       "' 'C:\\Tools\\wizmodel.exe' --shrink 1200");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(lines(run.output)["shrink"], "shrink 1") << run.output;
    EXPECT_TRUE(fs::exists(shots / "shrink.png")) << run.output;
    // The service is asked again after the run. The difference must be exact, 1200 MiB or
    // 1258291200 bytes.
    EXPECT_EQ(before - partition(), 1200LL << 20);
}

} // namespace
