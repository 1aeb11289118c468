// The installation cut short by a power cut: at each cut point of the table the machine's host and
// every program of the machine die (a fault point armed with the power-cut status), the machine
// boots again, and from there a silent setup and a restart leave a product that caches its target,
// while a removal and a restart leave the machine as it came, but for the logs. Every row starts
// from a copy of one fresh machine, made once.
#include "plat/machine/host_lock.h"
#include "product_machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace
{

using namespace systest::product;
using systest::runCommand;
namespace fs = std::filesystem;

struct Cut
{
    const char *name;
    std::string point, qualifier;
    enum Where
    {
        Settings,  // in the setup's run, before it starts the installer
        Setup,     // in the setup's run (and the programs it starts)
        Host,      // in the machine's host while the setup runs
        FirstBoot, // in the boot after a whole setup
    } where;
};

void PrintTo(const Cut &c, std::ostream *out)
{
    *out << c.name;
}

std::string cutText(const Cut &c)
{
    char status[16];
    std::snprintf(status, sizeof(status), "%08X", static_cast<unsigned>(plat::Faults::kPowerCut));
    return c.point + ",1," + status + ",0," + c.qualifier;
}

const Cut kCuts[] = {
    {"SetupOptionKey", "RegSetValueExW", "ZANDOVA\\Orvalis\\Option\\L1SizeKB", Cut::Settings},
    {"SetupTargets", "RegSetValueExW", "ZANDOVA\\Orvalis\\Setup\\TARGET_0", Cut::Settings},
    {"CheckEnvironment", "MsiAction", "CheckEnvironment", Cut::Setup},
    {"InstallFiles", "MsiAction", "InstallFiles", Cut::Setup},
    {"WriteRegistryValues", "MsiAction", "WriteRegistryValues", Cut::Setup},
    {"InstallDriver", "MsiAction", "InstallDriver", Cut::Setup},
    {"InstallService", "MsiAction", "InstallService", Cut::Setup},
    {"CreateNotifierTask", "MsiAction", "CreateNotifierTask", Cut::Setup},
    {"SetRebootFlag", "MsiAction", "SetRebootFlag", Cut::Setup},
    {"ScheduleReboot", "MsiAction", "ScheduleReboot", Cut::Setup},
    {"RegisterProduct", "MsiAction", "RegisterProduct", Cut::Setup},
    {"UninstallKeyAfterRecord", "MsiAction", "RegisterProduct\\DisplayName", Cut::Setup},
    {"UninstallKeyHalfWritten", "MsiAction", "RegisterProduct\\UninstallString", Cut::Setup},
    {"DriverParameters", "RegSetValueExW", "Services\\Pelmora\\Parameters\\flags_override", Cut::Setup},
    {"DriverVersion", "RegSetValueExW", "ZANDOVA\\Orvalis\\DriverVersion", Cut::Setup},
    {"FullVersion", "RegSetValueExW", "ZANDOVA\\Orvalis\\FullVersion", Cut::Setup},
    {"ResultCode", "RegSetValueExW", "ZANDOVA\\Orvalis\\ResultCode", Cut::Setup},
    {"ServiceCreatedHalf", "CreateServiceValue", "PelmoraSvc\\ImagePath", Cut::Host},
    {"FirstBootMarkedTarget", "DeviceIoControl", "CB4FE030", Cut::FirstBoot},
};

class PowerCut : public systest::MediaMachine, public ::testing::WithParamInterface<Cut>
{
  public:
    static fs::path templateMachine()
    {
        static plat::testing::TempDir dir;
        return dir.path() / "fresh";
    }

    // The fresh machine with its snapshot "fresh", made by the first row and copied by every row.
    void fromTemplate()
    {
        if (!fs::exists(templateMachine()))
        {
            // A small data disk in use (a partition table and a volume): only its bytes matter here.
            create({{"hdd", 2ULL << 30}, {"hdd", 64ULL << 20, "mbr", 32ULL << 20}});
            if (HasFatalFailure())
                return;
            ASSERT_EQ(snapshot("save").status, 0);
            ASSERT_EQ(runCommand("cp -a --sparse=always '" + machine().string() + "' '" +
                                 templateMachine().string() + "'")
                          .status,
                      0);
            return;
        }
        fs::create_directories(machine().parent_path());
        ASSERT_EQ(runCommand("cp -a --sparse=always '" + templateMachine().string() + "' '" +
                             machine().string() + "'")
                      .status,
                  0);
        fs::copy(PEL_MEDIA_DIR, media(), fs::copy_options::recursive);
        Result inserted = pcsim("media insert '" + media().string() + "'");
        ASSERT_EQ(inserted.status, 0) << inserted.output;
    }

    // Everything of the data disk's image, for a comparison.
    std::string dataDisk() const
    {
        return fileText(plat::machine::disksDir(machine()) / "disk1.img");
    }

    std::vector<std::string> changesSince(const std::string &name) const
    {
        Result r = snapshot("diff", name);
        std::vector<std::string> lines;
        std::istringstream text(r.output);
        for (std::string line; std::getline(text, line);)
        {
            const bool log = line.starts_with("eventlog ~") ||
                             line.find("differences since") != std::string::npos ||
                             (line.starts_with("file + C:\\Windows\\Temp\\MSI") &&
                              line.find(".LOG = ") != std::string::npos);
            if (!log)
                lines.push_back(line);
        }
        return lines;
    }

    // Up to the cut: the host is gone afterwards, the machine down as the cut left it.
    void cutAt(const Cut &cut)
    {
        const std::string faults = cutText(cut);
        const std::string inHost = std::string(plat::Faults::kInheritVariable) + "='" + faults + "'";
        if (cut.where == Cut::Host)
        {
            Result up = pcsim("boot --detach", inHost);
            ASSERT_EQ(up.status, 0) << up.output;
            setup("/s");
        }
        else if (cut.where == Cut::Setup || cut.where == Cut::Settings)
        {
            boot();
            setup("/s", "", faults);
        }
        else
        {
            boot();
            Result r = setup("/s");
            ASSERT_TRUE(r.has(kExitZero)) << r.output << setupLog();
            // The cut may end the host before the restart has reported it up: what follows checks.
            pcsim("restart", inHost);
        }
        // The cut ends the host: the boot after it finds the machine down.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (plat::machine::queryHost(machine()).running && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (plat::machine::queryHost(machine()).running)
        {
            const std::string services = fileText(plat::machine::runDir(machine()) / "services.log");
            pcsim("shutdown");
            FAIL() << "the cut did not fire; the services wrote:\n" << services;
        }
    }
};

TEST_P(PowerCut, ASetupAgainCachesTheTargetAndARemovalLeavesOnlyLogs)
{
    const Cut &cut = GetParam();
    // After a cut that ends the host, the setup's and msiexec's exits crash LeakSanitizer's tracer
    // on a dynamic TLS slot of theirs before it reports anything: only there are leaks not checked.
    leakChecks = cut.where != Cut::Host && cut.where != Cut::FirstBoot;
    fromTemplate();
    if (HasFatalFailure())
        return;
    const std::string data = dataDisk();
    cutAt(cut);
    if (HasFatalFailure())
        return;
    const fs::path cutMachine = machine().parent_path() / "cut";
    ASSERT_EQ(
        runCommand("cp -a --sparse=always '" + machine().string() + "' '" + cutMachine.string() + "'").status,
        0);
    boot();

    // The setup again: it finishes or repairs what the cut left, and the target is cached.
    Result r = setup("/s");
    EXPECT_TRUE(r.has(kExitZero)) << r.output << setupLog();
    EXPECT_EQ(resultCode(), 0);
    restart();
    waitFor("service PelmoraSvc stopped");
    const std::string target = plat::wideToUtf8(text(kSetup, L"TARGET_0"));
    Result devices = cachedemo("devices");
    EXPECT_TRUE(devices.has("0        yes")) << devices.output;
    EXPECT_TRUE(devices.has(target)) << devices.output;
    shutdown();
    EXPECT_TRUE(dataDisk() == data);

    // From the same cut, the removal instead.
    systest::keepIfFailed(machine(), "setup");
    fs::remove_all(machine());
    fs::rename(cutMachine, machine());
    boot();
    r = uninstall();
    restart();
    std::vector<std::string> left = changesSince("fresh");
    if (cut.where == Cut::Settings)
    {
        // Nothing was handed to the installer: there is no product to remove, only the setup's own
        // settings, which its next run writes again.
        EXPECT_TRUE(r.has("exit code 1605 ")) << r.output;
        std::erase_if(left, [](const std::string &line) {
            return line.starts_with("registry + HKLM\\SOFTWARE\\ZANDOVA\\") ||
                   line.starts_with("file + C:\\ProgramData\\Zandova\\");
        });
    }
    else
        EXPECT_TRUE(r.has(kExitRestart)) << r.output;
    EXPECT_EQ(left, std::vector<std::string>{});
    shutdown();
    EXPECT_TRUE(dataDisk() == data);
}

INSTANTIATE_TEST_SUITE_P(EveryCutPoint, PowerCut, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut> &info) {
                             return std::string(info.param.name);
                         });

} // namespace

namespace
{

// Disks of 4096-byte logical sectors, which the driver refuses: the silent setup never makes one its
// target, so the first boot adds what it chose, and "The cache is enabled." stands for a cached disk.
struct SectorCase
{
    const char *name;
    std::vector<plat::machine::DiskRequest> disks;
    int refusedDisk; // the disk of 4096-byte sectors
};

void PrintTo(const SectorCase &c, std::ostream *out)
{
    *out << c.name;
}

class WideSectors : public systest::MediaMachine, public ::testing::WithParamInterface<SectorCase>
{
};

TEST_P(WideSectors, AreNeverTheSetupsTarget)
{
    const SectorCase &c = GetParam();
    create(c.disks);
    boot();
    Result r = setup("/s");
    ASSERT_TRUE(r.has(kExitZero)) << r.output << setupLog();
    const std::string target = plat::wideToUtf8(text(kSetup, L"TARGET_0"));
    restart();
    waitFor("service PelmoraSvc stopped");
    // The refused disk's row: not the target, not cached.
    const std::string devices = cachedemo("devices").output;
    std::istringstream lines(devices);
    bool seen = false;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(std::to_string(c.refusedDisk) + " ", 0) == 0)
        {
            seen = true;
            EXPECT_EQ(line.find(target), std::string::npos) << devices;
            EXPECT_NE(line.find(" no "), std::string::npos) << devices;
        }
    EXPECT_TRUE(seen) << devices;
    Result events = pcsim("eventlog --source PelmoraSvc");
    EXPECT_FALSE(events.has("could not be added")) << events.output;
    if (target != "<none>")
    {
        EXPECT_NE(devices.find(target), std::string::npos) << devices;
        EXPECT_TRUE(events.has("The cache is enabled.")) << events.output;
    }
    // The target dialog does not offer it: a click on its row leaves it disabled (state image 2)
    // and unchecked.
    const std::string row = std::to_string(c.refusedDisk);
    r = targetDialog("window 413\nclick-row 41001 " + row + "\nwindow 413\nexpect-row-state 41001 " + row +
                     " 2 0\nclick 2\nend\n");
    EXPECT_EQ(r.status, 0) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    SystemOrUsb, WideSectors,
    ::testing::Values(
        SectorCase{"system_disk_4096", {{"hdd", 2ULL << 30, "", 0, "", 4096}, {"hdd", 2ULL << 30}}, 0},
        SectorCase{"usb_disk_4096", {{"hdd", 2ULL << 30}, {"usb", 2ULL << 30, "", 0, "", 4096}}, 1}),
    [](const ::testing::TestParamInfo<SectorCase> &info) { return std::string(info.param.name); });

} // namespace

namespace
{

// A removal cut short: the next removal finishes it, and the machine is as it came but for the logs.
class PowerCutRemoval : public systest::MediaMachine
{
};

TEST_F(PowerCutRemoval, TheNextRemovalFinishesIt)
{
    create({{"hdd", 2ULL << 30}, {"hdd", 64ULL << 20, "mbr", 32ULL << 20}});
    ASSERT_EQ(snapshot("save").status, 0);
    boot();
    Result r = setup("/s");
    ASSERT_TRUE(r.has(kExitZero)) << r.output << setupLog();
    restart();
    waitFor("service PelmoraSvc stopped");
    char status[16];
    std::snprintf(status, sizeof(status), "%08X", static_cast<unsigned>(plat::Faults::kPowerCut));
    r = run("C:\\Windows\\System32\\msiexec.exe", std::string("/x ") + kProductCode + " /qn /norestart", "",
            std::string("MsiAction,1,") + status + ",0,UninstallDriver");
    ASSERT_FALSE(plat::machine::queryHost(machine()).running) << "the cut did not fire: " << r.output;
    boot();
    r = uninstall();
    EXPECT_TRUE(r.has(kExitRestart)) << r.output;
    restart();
    Result diff = snapshot("diff");
    std::istringstream lines(diff.output);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(
            line.starts_with("eventlog ~") || line.find("differences since") != std::string::npos ||
            (line.starts_with("file + C:\\Windows\\Temp\\MSI") && line.find(".LOG = ") != std::string::npos))
            << line;
}

} // namespace
