// The installation checker on whole machines: each test creates a machine of one kind, turns the
// debug log on, puts PelmoraChkEnv.exe where the installer package puts it, boots the machine in the
// test process and runs the checker as a process of that machine. What it answers is its exit code
// (0 installable, 1 not) and the reason in its log, PelmoraChkEnv.LOG beside it.
#include "plat/hive.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/storage/disk_identity.h"
#include "plat/testing/child_process.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using plat::storage::BusType;
using plat::storage::DiskIdentity;

// Relative to the root of drive C:. programFolder() joins it to the Linux folder that holds the
// drive, hence the forward slashes.
constexpr const char *kProgramFolder = "Program Files/ZANDOVA/Orvalis";
// The log line of a refused boot disk up to its reason. Tests append the reason and the ending, so
// `SSD` gives `...CrestritedDiskInfo(SSD)  Error.`, and the spelling must match the checker's text
// exactly.
const std::string kBootTest =
    "QuorIsSystemDiskOK() : CGenDiskInfo...CrestritedSystemInfo()...CrestritedDiskInfo(";

// A disk to create: a named preset and an optional change to it. create() applies `edit` twice, to
// a trial identity and to the one written for the machine, so it should set values outright and
// not depend on being called once.
struct DiskSpec
{
    std::string preset = "hdd";
    std::function<void(DiskIdentity &)> edit;
};

DiskSpec hdd()
{
    return {};
}
DiskSpec ssd()
{
    return {"ssd", {}};
}
DiskSpec edited(std::string preset, std::function<void(DiskIdentity &)> edit)
{
    return {std::move(preset), std::move(edit)};
}
// 4096-byte logical sectors over the same image.
void fourK(DiskIdentity &d)
{
    // The capacity is converted while sectorSize still has its old value; the other order would
    // mix the two units. A disk of 1 GiB ends up with 262144 sectors of 4096 bytes.
    d.capacitySectors = d.capacityBytes() / 4096;
    d.sectorSize = 4096;
}

// A test first sets `config`, then calls create(), then writes any files it needs, and then calls
// run() as often as it likes. The machine boots at the first run() and stays up for the later
// ones; log() and logged() read what the checker left on its drive.
class Checker : public ::testing::Test
{
  protected:
    ~Checker() override
    {
        // The machine is shut down here and not just destroyed, so that its leak report can fail
        // the test. A test that never booted has nothing to report.
        if (machine_ && machine_->running())
        {
            const plat::nt::LeakReport &report = machine_->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
        ::unsetenv("PELMORA_MACHINE");
    }

    // Creates the machine: the first disk holds the system volume C:. `machineJson` may change the
    // written machine.json (its USB topology).
    void create(std::vector<DiskSpec> disks = {hdd()}, std::function<void(nlohmann::json &)> machineJson = {})
    {
        std::vector<plat::machine::DiskRequest> requests;
        for (const DiskSpec &disk : disks)
        {
            // A disk edited to other sectors gets its tables written in them.
            plat::machine::DiskRequest request{disk.preset, 1ULL << 30};
            // The trial identity serves only to learn the sector size the edit leads to, which
            // createMachine needs when it writes the partition tables. The other edited values are
            // dropped here and applied again to the written identity below.
            if (auto probe = DiskIdentity::preset(disk.preset, request.sizeBytes, 0); probe && disk.edit)
            {
                disk.edit(*probe);
                request.sectorSize = probe->sectorSize;
            }
            requests.push_back(request);
        }
        std::string error;
        // ASSERT macros return from the function they stand in, so create() has to stay void, and
        // a failure here ends create() but not the test that called it.
        ASSERT_TRUE(plat::machine::createMachine(folder(), config, &error, requests)) << error;
        // Read back from the folder because the names of the identity files are in the written
        // configuration; the loop below finds each disk's file through it.
        plat::machine::MachineConfig written;
        ASSERT_TRUE(plat::machine::loadConfig(folder(), &written, &error)) << error;
        for (size_t i = 0; i < disks.size(); ++i)
        {
            if (!disks[i].edit)
                continue;
            // Entry i of the written disks belongs to entry i of `disks`, so the order of the
            // requests must be kept.
            fs::path file =
                plat::machine::disksDir(folder()) / written.disks[i]["identity"].get<std::string>();
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            auto identity = DiskIdentity::fromJsonText(text.str(), &error);
            ASSERT_TRUE(identity) << error;
            disks[i].edit(*identity);
            // validate() returns an empty text for a consistent identity. This stops an edit that
            // describes an impossible disk before the checker can be blamed for the outcome.
            ASSERT_EQ(identity->validate(), "");
            std::ofstream(file, std::ios::trunc) << identity->toJson().dump(2);
        }
        if (machineJson)
        {
            // The document is complete by now, so the callback can reach entries createMachine
            // wrote, such as `disks`, and add to them.
            nlohmann::json json;
            std::ifstream(plat::machine::configPath(folder())) >> json;
            machineJson(json);
            std::ofstream(plat::machine::configPath(folder()), std::ios::trunc) << json.dump(2);
        }
        {
            // The inner block ends the life of the hive object before create() returns, so it is
            // gone when run() boots the machine from the same folder.
            plat::hive::Hive hive(folder());
            std::wstring key;
            ASSERT_EQ(hive.createKey(L"", L"SOFTWARE\\ZANDOVA\\Orvalis", {false, true}, &key, nullptr),
                      STATUS_SUCCESS);
            // Every check through logged() depends on this value: it is what turns the checker's
            // debug log on.
            ULONG on = 1;
            ASSERT_EQ(hive.setValue(key, L"LogMode", REG_DWORD, &on, sizeof(on)), STATUS_SUCCESS);
        }
        fs::create_directories(programFolder());
        fs::copy_file(CHKENV_PROGRAM, programFolder() / "PelmoraChkEnv.exe");
        ::setenv("PELMORA_MACHINE", folder().c_str(), 1);
    }

    // Boots the machine unless it runs, runs the checker with the arguments and returns its exit code.
    int run(const std::vector<std::string> &arguments = {}, fs::path program = {})
    {
        // machine_ is set even if boot() fails, so a later run() in the same test does not try to
        // boot again.
        if (!machine_)
        {
            machine_ = std::make_unique<plat::machine::Machine>(folder());
            machine_->setServeSocket(true);
            std::string error;
            if (!machine_->boot(&error))
            {
                ADD_FAILURE() << error;
                // The checker answers 0 or 1, so -1 fails either expectation.
                return -1;
            }
        }
        // Without a program the copy on the machine's own drive C: runs. Its folder is also the
        // working directory.
        if (program.empty())
            program = programFolder() / "PelmoraChkEnv.exe";
        plat::ChildProcess checker(program, arguments, program.parent_path());
        return checker.finish();
    }

    std::string log() const
    {
        // If there is no log file the text is empty and logged() is false for everything. A check
        // that a line is absent therefore proves little alone; the tests pair it with an exit code
        // or with a line that must be there.
        std::ifstream in(programFolder() / "PelmoraChkEnv.LOG", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool logged(const std::string &text) const
    {
        return log().find(text) != std::string::npos;
    }
    // Writes a file of drive C: (path relative to its root).
    void writeDriveFile(const std::string &path, const std::string &bytes)
    {
        fs::path file = plat::machine::driveDir(folder(), 'C') / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    fs::path folder() const
    {
        return dir_.path() / "pc";
    }
    fs::path programFolder() const
    {
        return plat::machine::driveDir(folder(), 'C') / kProgramFolder;
    }

    // Read by create() only; changes made after it do not reach the machine.
    plat::machine::MachineConfig config;

  private:
    // Declared before machine_ so that it is destroyed after it: the folder must outlive the
    // machine that uses it.
    plat::testing::TempDir dir_;
    std::unique_ptr<plat::machine::Machine> machine_;
};

TEST_F(Checker, TheDefaultMachineIsSuitable)
{
    create();
    EXPECT_EQ(run(), 0) << log();
    EXPECT_TRUE(logged("wmain() : IN "));
    EXPECT_TRUE(logged("QuorIsCapacityOfMainMemoryEnough() : PhysicalMemory-OK"));
    EXPECT_TRUE(logged("wmain() : non, [QuorChkEnv Ini File Option]"));
    EXPECT_TRUE(logged("wmain() : OUT ...Success."));
    // The boot disk is met again among the connected disks.
    EXPECT_TRUE(logged("CGenDiskInfo::addArrivalDisk() : pDisk : \\\\?\\")) << log();
    EXPECT_TRUE(logged("CGenDiskInfo::checkConnectDevice() : OUT(1)"));
}

class CheckerVersion : public Checker, public ::testing::WithParamInterface<std::pair<ULONG, ULONG>>
{
};

TEST_P(CheckerVersion, ExitCode)
{
    config.windows.major = GetParam().first;
    config.windows.minor = GetParam().second;
    create();
    // Pairs compare the major number first: (6, 1) is below (6, 2), but (10, 0) is not, although
    // its minor number is smaller.
    bool old = GetParam() < std::pair<ULONG, ULONG>(6, 2);
    EXPECT_EQ(run(), old ? 1 : 0) << log();
    EXPECT_EQ(logged("wmain() : OUT (Error, Win7 or Win8 ) "), old);
    // An old Windows ends the run before memory and disks are looked at.
    EXPECT_EQ(logged("QuorIsCapacityOfMainMemoryEnough() : IN"), !old);
}

INSTANTIATE_TEST_SUITE_P(Windows, CheckerVersion,
                         ::testing::Values(std::pair<ULONG, ULONG>(6, 1), std::pair<ULONG, ULONG>(6, 2),
                                           std::pair<ULONG, ULONG>(10, 0)),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so 6.1
                             // becomes 6_1.
                             return std::to_string(info.param.first) + "_" +
                                    std::to_string(info.param.second);
                         });

class CheckerMemory : public Checker, public ::testing::WithParamInterface<ULONGLONG>
{
};

TEST_P(CheckerMemory, ExitCode)
{
    config.memoryMb = GetParam();
    create();
    bool enough = GetParam() >= 2048;
    EXPECT_EQ(run(), enough ? 0 : 1) << log();
    EXPECT_TRUE(logged("QuorIsCapacityOfMainMemoryEnough() : PhysicalMemory:" + std::to_string(GetParam())));
    EXPECT_EQ(logged("wmain() : OUT (Error, Memory Size) "), !enough);
    // Memory is checked before the disks, so at 2047 MB the disk check must not even begin, while
    // 2048 MB, exactly the limit, goes on to it.
    EXPECT_EQ(logged("QuorIsSystemDiskOK() : IN"), enough);
}

INSTANTIATE_TEST_SUITE_P(Megabytes, CheckerMemory, ::testing::Values(2047, 2048));

// Boot disks the checker refuses, each with the line of the first test it fails.
struct BootRow
{
    // Also the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char *name;
    DiskSpec disk;
    // Only the word between the parentheses of the log line; the test puts kBootTest before it.
    const char *line;
};

class CheckerBootDisk : public Checker, public ::testing::WithParamInterface<BootRow>
{
};

TEST_P(CheckerBootDisk, RefusedWithItsLine)
{
    create({GetParam().disk});
    EXPECT_EQ(run(), 1) << log();
    EXPECT_TRUE(logged(kBootTest + GetParam().line + ")  Error.")) << log();
    EXPECT_TRUE(logged("wmain() : OUT (Error, Connected Disk) "));
    // A refused boot disk ends the run before the connected disks are examined, although the
    // closing line says `Connected Disk` in both cases.
    EXPECT_FALSE(logged("CGenDiskInfo::checkConnectDevice() : IN"));
}

// GoogleTest finds this through the namespace of BootRow and prints the row's name in failures
// instead of its raw bytes.
void PrintTo(const BootRow &row, std::ostream *out)
{
    *out << row.name;
}

// The two rows with a double defect fix the order of the tests: SSD is reported before HybridHDD,
// and RAID before SectorSize. A disk whose model is empty is refused under HybridHDD too.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckerBootDisk,
    ::testing::Values(
        BootRow{"ssd", ssd(), "SSD"},
        BootRow{"raid", edited("hdd", [](DiskIdentity &d) { d.busType = BusType::Raid; }), "RAID"},
        BootRow{"sector_4k", edited("hdd", fourK), "SectorSize"},
        BootRow{"hybrid_builtin", edited("hdd", [](DiskIdentity &d) { d.ataModel = "ZANDOVA VR07XZH"; }),
                "HybridHDD"},
        BootRow{"identify_refused", edited("hdd", [](DiskIdentity &d) { d.ataModel.clear(); }), "HybridHDD"},
        BootRow{"ssd_and_hybrid", edited("ssd", [](DiskIdentity &d) { d.ataModel = "ST1000LX003"; }), "SSD"},
        BootRow{"raid_and_4k",
                edited("hdd",
                       [](DiskIdentity &d) {
                           d.busType = BusType::Raid;
                           fourK(d);
                       }),
                "RAID"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Checker, ASecondSataSsdIsRefused)
{
    // The first disk passes as the boot disk, so the refusal can only come from the check of the
    // connected disks.
    create({hdd(), ssd()});
    EXPECT_EQ(run(), 1) << log();
    EXPECT_TRUE(logged("CGenDiskInfo::addArrivalDisk() : OUT [ConnectDisk-Ssd]"));
    EXPECT_TRUE(logged("CGenDiskInfo::checkConnectDevice() :  <<< SSD,RAID,not512b,Hybrid >>> "));
    EXPECT_TRUE(logged("QuorIsSystemDiskOK() : DiskCheck.checkConnectDevice() Error."));
    EXPECT_TRUE(logged("wmain() : OUT (Error, Connected Disk) "));
}

TEST_F(Checker, ASecondRaidDiskIsRefused)
{
    create({hdd(), edited("hdd", [](DiskIdentity &d) { d.busType = BusType::Raid; })});
    EXPECT_EQ(run(), 1) << log();
    EXPECT_TRUE(logged("CGenDiskInfo::addArrivalDisk() : OUT [ConnectDisk-RAID]"));
}

TEST_F(Checker, ASecond4kDiskIsAccepted)
{
    // The same edit on the boot disk is refused with `SectorSize`; on a further disk the sector
    // size does not count.
    create({hdd(), edited("hdd", fourK)});
    EXPECT_EQ(run(), 0) << log();
}

TEST_F(Checker, ADiskWithoutASeekPenaltyAnswerIsAskedByIdentify)
{
    // With no seek penalty answer the checker turns to the rotation rate of the identify data,
    // where ATA defines 1 as a medium that does not rotate.
    create({hdd(), edited("ssd", [](DiskIdentity &d) { d.seekPenaltyAnswered = false; })});
    EXPECT_EQ(run(), 1) << log();
    EXPECT_TRUE(logged("dspd Not, Active(IoCtrol Error) !! ...Try, Identify Device. "));
    EXPECT_TRUE(logged("[SSD]usRotRate = 1."));
    EXPECT_TRUE(logged("CGenDiskInfo::addArrivalDisk() : OUT [ConnectDisk-Ssd]"));
}

TEST_F(Checker, AShortIdentifyReplyGivesNoModel)
{
    // The model would be hybrid by the built-in table, but only a whole reply names it.
    create({edited("hdd", [](DiskIdentity &d) {
        d.ataModel = "ZANDOVA VR07XZH";
        // 512 bytes count as a short reply here: the model stays empty in the log and the disk
        // passes. The `identify_refused` row also ends without a model, but that disk is refused.
        d.smartReplyBytes = 512;
    })});
    EXPECT_EQ(run(), 0) << log();
    EXPECT_TRUE(logged("CRestrictedDiskInfo::chkHybridHdd() : Boot Device Model Name = ."));
}

TEST_F(Checker, AUsbSsdBehindAnExternalHubIsAccepted)
{
    // A rotation rate of 1 makes this a solid-state disk, a kind refused on SATA in the tests
    // above; what differs is the USB bus, logged as BusType 7.
    create({hdd(), edited("usb", [](DiskIdentity &d) { d.rotationRate = 1; })}, [](nlohmann::json &json) {
        // The external hub hangs on port 2 of the controller's own hub, number 0, and so becomes
        // hub 1. The disk sits on port 3 of that hub, which is the 0x3 the log must show; finding
        // port 2 would mean the search stopped one hub early.
        json["usb"] = {{"controllers", {{{"enumerator", "USB"}, {"ports", 4}}}},
                       {"hubs", {{{"parent", 0}, {"port", 2}, {"ports", 4}}}}};
        json["disks"][1]["usb"] = {{"hub", 1}, {"port", 3}, {"vid", 0x1234}, {"pid", 0x5678}, {"speed", 2}};
    });
    EXPECT_EQ(run(), 0) << log();
    EXPECT_TRUE(logged("CUsbDiskDeviceInfo::getUsbHub() : OUT[Success] uConnectionIndex : 0x3")) << log();
    EXPECT_TRUE(logged("BusType = 7 SeekPenalty = 0 Speed = 2 VID = 0x1234 PID = 0x5678 "));
}

TEST_F(Checker, TheIniListNamesTheBootDiskHybrid)
{
    create({edited("hdd", [](DiskIdentity &d) { d.ataModel = "ZANDOVA MX2000"; })});
    // The pattern is lower case and shorter than the model, so `zandova mx` has to match `ZANDOVA
    // MX2000` by its beginning and without regard to case. The `%d` and the spaces in the file
    // name must reach the log unchanged.
    writeDriveFile("Setup/hybrid %d list.ini", "[Pelmora HybridHDD List]\r\n"
                                               "NUM_OF_HYBRID-HDD=1\r\n"
                                               "HYBRID-HDD_0=zandova mx\r\n");
    EXPECT_EQ(run({"/ini", "C:\\Setup\\hybrid %d list.ini"}), 1) << log();
    EXPECT_TRUE(logged("wmain() : [QuorChkEnv Ini File Option]"));
    EXPECT_TRUE(logged("wmain() : File = C:\\Setup\\hybrid %d list.ini "));
    EXPECT_TRUE(logged(kBootTest + "HybridHDD)  Error."));
}

TEST_F(Checker, IniOptionForms)
{
    // The built-in patterns do not cover this model, so the exit code shows whether the list was
    // read: 0 without it, 1 with it.
    create({edited("hdd", [](DiskIdentity &d) { d.ataModel = "ZANDOVA MX2000"; })});
    writeDriveFile("Setup/list.ini",
                   "[Pelmora HybridHDD List]\r\nNUM_OF_HYBRID-HDD=1\r\nHYBRID-HDD_0=ZANDOVA MX\r\n");
    // "/INI" as the last argument: no list is read.
    EXPECT_EQ(run({"/INI"}), 0) << log();
    EXPECT_FALSE(logged("wmain() : File = "));
    // Arguments before the switch mean nothing; the first "/INI" counts.
    EXPECT_EQ(run({"/x", "/Ini", "C:\\Setup\\list.ini", "/INI", "C:\\none.ini"}), 1) << log();
    EXPECT_TRUE(logged("wmain() : File = C:\\Setup\\list.ini "));
    EXPECT_FALSE(logged("wmain() : File = C:\\none.ini "));
}

TEST_F(Checker, AFileWithoutTheListUsesTheBuiltInPatterns)
{
    create();
    // The count stands under another section, so the file is treated as having no list, and the
    // default disk is then judged by the built-in patterns and passes.
    writeDriveFile("Setup/other.ini", "[Other]\r\nNUM_OF_HYBRID-HDD=1\r\n");
    EXPECT_EQ(run({"/INI", "C:\\Setup\\other.ini"}), 0) << log();
    EXPECT_TRUE(logged("CRestrictedDiskInfo::chkHybridHdd() : File Nothing [C:\\Setup\\other.ini]."));
}

TEST_F(Checker, ACheckerThatCannotStartIsNoSuccess)
{
    // Run from outside the machine's drives, the program cannot tell its own module.
    create();
    // This starts the program from where it was built, not the copy on drive C:. The exit code
    // must be 1, since a run that checked nothing must not look like an installable machine.
    EXPECT_EQ(run({}, CHKENV_PROGRAM), 1);
    EXPECT_FALSE(logged("Success"));
}

} // namespace
