// The product installed on a booted machine as the installer package installs it: the build's files
// in the install folder, the driver package and the service through PelmoraCDM.dll's entry points,
// a restart that loads the copied driver and starts the service, the RAM cache switched on for a
// disk and off again, and a removal that leaves nothing behind.
#include "plat/hive.h"
#include "support/machine_steps.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "plat/wstr.h"
#include "standin_record.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

using systest::Result;

const wchar_t kProductKey[] = L"SOFTWARE\\ZANDOVA\\Orvalis";
const wchar_t kInstallFolder[] = L"C:\\Program Files\\ZANDOVA\\Orvalis\\";
const wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";

class InstallSystemTest : public systest::MachineSteps
{
  protected:
    InstallSystemTest()
    {
        openToUsers();
        std::string error;
        EXPECT_TRUE(plat::machine::createMachine(machine, {}, &error,
                                                 {{"hdd", 64ULL << 20}, {"hdd", 32ULL << 20, "mbr"}}))
            << error;
        fs::create_directories(installFolder() / "Driver");
        fs::copy_file(PELMORA_CDM, installFolder() / "PelmoraCDM.dll");
        fs::copy_file(PELMORADRV_DLL, installFolder() / "Pelmoradrv.dll");
        fs::copy_file(PELMORA_SVC, installFolder() / "PelmoraSvc.exe");
        fs::copy_file(PELMORA_INF, installFolder() / "Driver" / "Pelmora.inf");
        fs::copy_file(PELMORA_SYS, installFolder() / "Driver" / "Pelmora.sys");
        fs::copy_file(WDF_COINSTALLER, installFolder() / "Driver" / "WdfCoInstaller01009.dll");
        fs::path c = plat::machine::driveDir(machine, 'C');
        fs::create_directories(c / "Tools");
        fs::copy_file(CDMCTL, c / "Tools" / "cdmctl.exe");
        fs::copy_file(CACHEDEMO, c / "Tools" / "cachedemo.exe");
        // Where an unquoted path with blanks would find a program first.
        fs::copy_file(PLANTED_PROGRAM, c / "Program.exe");

        plat::hive::Hive hive(machine);
        text(hive, kProductKey, L"InstallPath", kInstallFolder);
        // The libraries log nothing: their log state would outlive their unloading in cdmctl.
        dword(hive, kProductKey, L"LogMode", 0);
        dword(hive, std::wstring(kProductKey) + L"\\Service", L"BootCompleteTrigger", 2);
        dword(hive, std::wstring(kProductKey) + L"\\Service", L"BootCompleteDelayTime", 0);
        // The driver's automatic start off, as a permanent stop leaves it: the package leaves the value to
        // the driver, and the disk manager's enable below starts only a cache that is off.
        dword(hive, L"SYSTEM\\CurrentControlSet\\Services\\Pelmora\\Parameters", L"Value", 0);
        ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
    }
    ~InstallSystemTest() override
    {
        pcsim("shutdown");
        ::unsetenv("PELMORA_MACHINE");
    }

    fs::path installFolder() const
    {
        return plat::machine::driveDir(machine, 'C') / "Program Files" / "ZANDOVA" / "Orvalis";
    }
    // A value as text (a list joined by '|'), or nullopt.
    std::optional<std::wstring> value(const std::wstring &key, const std::wstring &name)
    {
        plat::hive::Hive hive(machine);
        plat::hive::Value found;
        if (!NT_SUCCESS(hive.queryValue(key, name, &found)))
            return std::nullopt;
        const ULONG type = found.type;
        const std::vector<UCHAR> &data = found.data;
        if (type == REG_DWORD && data.size() == 4)
            return std::to_wstring(*reinterpret_cast<const DWORD *>(data.data()));
        std::wstring out(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
        while (!out.empty() && out.back() == 0)
            out.pop_back();
        std::replace(out.begin(), out.end(), L'\0', L'|');
        return out;
    }

    Result cdmctl(const std::string &args)
    {
        return pcsim("run 'C:\\Tools\\cdmctl.exe' " + args);
    }
    bool storeHoldsACopy()
    {
        std::error_code ec;
        fs::path store = plat::machine::driveDir(machine, 'C') / "Windows" / "System32" / "DRVSTORE";
        for (const auto &entry : fs::directory_iterator(store, ec))
            if (entry.path().filename().string().rfind("Pelmora_", 0) == 0)
                return true;
        return false;
    }
};

TEST_F(InstallSystemTest, InstallRestartCacheAndRemove)
{
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;

    for (const char *action : {"fnInstallQuorDriver", "fnInstallQuorService"})
    {
        Result installed = cdmctl(std::string("action ") + action);
        EXPECT_EQ(installed.exitCode, 0) << action << "\n" << installed.output;
        EXPECT_NE(installed.output.find("result 0x00000000"), std::string::npos) << installed.output;
    }
    EXPECT_EQ(value(kClassKey, L"LowerFilters"), L"Pelmora");
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\Pelmora", L"ImagePath"),
              L"System32\\drivers\\Pelmora.sys");
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc", L"ImagePath"),
              std::wstring(L"\"") + kInstallFolder + L"PelmoraSvc.exe\"");
    EXPECT_TRUE(storeHoldsACopy());
    fs::path driverFile =
        plat::machine::driveDir(machine, 'C') / "Windows" / "System32" / "drivers" / "Pelmora.sys";
    EXPECT_TRUE(fs::exists(driverFile));

    // The kernel host loads the copied driver at the next boot; the service starts from its quoted path.
    Result restart = pcsim("restart");
    ASSERT_EQ(restart.exitCode, 0) << restart.output;
    Result loaded = pcsim("run 'C:\\Tools\\cachedemo.exe' devices");
    EXPECT_EQ(loaded.exitCode, 0) << loaded.output;
    Result services = pcsim("services");
    EXPECT_NE(services.output.find("PelmoraSvc"), std::string::npos) << services.output;
    EXPECT_NE(services.output.find("running"), std::string::npos) << services.output;

    // The RAM cache on disk 1, through the service.
    Result events = pcsim("eventlog --source PelmoraSvc");
    Result enabled = cdmctl("enable --l1-kb 524288 1");
    EXPECT_EQ(enabled.exitCode, 0) << enabled.output;
    Result devices = pcsim("run 'C:\\Tools\\cachedemo.exe' devices");
    EXPECT_EQ(devices.exitCode, 0) << devices.output;
    EXPECT_NE(devices.output.find("cached"), std::string::npos) << devices.output;
    Result stats = pcsim("run 'C:\\Tools\\cachedemo.exe' stats");
    EXPECT_EQ(stats.exitCode, 0) << stats.output;
    Result laterEvents = pcsim("eventlog --source PelmoraSvc");
    EXPECT_GT(laterEvents.output.size(), events.output.size()) << laterEvents.output;

    Result disabled = cdmctl("disable");
    EXPECT_EQ(disabled.exitCode, 0) << disabled.output;
    for (const char *action : {"fnStopQuorService", "fnUninstallQuorService", "fnUninstallQuorDriver"})
    {
        Result removed = cdmctl(std::string("action ") + action);
        EXPECT_EQ(removed.exitCode, 0) << action << "\n" << removed.output;
    }
    Result last = pcsim("restart");
    ASSERT_EQ(last.exitCode, 0) << last.output;
    EXPECT_NE(pcsim("run 'C:\\Tools\\cachedemo.exe' devices").exitCode, 0);
    EXPECT_EQ(pcsim("services").output.find("PelmoraSvc"), std::string::npos);
    EXPECT_EQ(value(kClassKey, L"LowerFilters"), std::nullopt); // the list the package started goes
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\Pelmora", L"ImagePath"), std::nullopt);
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc", L"ImagePath"), std::nullopt);
    EXPECT_FALSE(fs::exists(driverFile));
    EXPECT_FALSE(storeHoldsACopy());

    // The planted program never ran.
    for (const standin::Run &run : standin::runs(machine))
        EXPECT_NE(run.program, L"Program.exe") << plat::wideToUtf8(run.commandLine);
}

} // namespace
