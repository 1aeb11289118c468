// The disk manager's classes in programs on a booted machine, with the driver and the service
// installed by hand as the demo does: the names the library gives the disks are the driver's
// identifiers, the driver control library is bound from the program's folder and from the install
// folder, and the service's status record and request pipe answer.
#include "plat/hive.h"
#include "support/machine_steps.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

using systest::Result;

const wchar_t kProductKey[] = L"SOFTWARE\\ZANDOVA\\Orvalis";
const wchar_t kInstallFolder[] = L"C:\\Program Files\\ZANDOVA\\Orvalis\\";

class DiskManagerSystemTest : public systest::MachineSteps
{
  protected:
    DiskManagerSystemTest()
    {
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        std::string error;
        EXPECT_TRUE(
            plat::machine::createMachine(machine, {}, &error, {{"hdd", 64ULL << 20}, {"hdd", 32ULL << 20}}))
            << error;
        fs::path c = plat::machine::driveDir(machine, 'C');
        fs::create_directories(c / "Windows/System32/drivers");
        fs::copy_file(PELMORA_SYS, c / "Windows/System32/drivers/Pelmora.sys");
        fs::create_directories(installFolder());
        fs::copy_file(PELMORA_SVC, installFolder() / "PelmoraSvc.exe");
        fs::copy_file(PELMORADRV_DLL, installFolder() / "Pelmoradrv.dll");
        fs::create_directories(c / "Tools");
        fs::copy_file(DISKMGR_PROBE, c / "Tools" / "diskmgr_probe.exe");

        plat::hive::Hive hive(machine);
        const wchar_t filters[] = L"Pelmora\0";
        set(hive, L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}",
            L"LowerFilters", REG_MULTI_SZ, filters, sizeof(filters));
        std::wstring driver = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";
        text(hive, driver, L"ImagePath", L"System32\\drivers\\Pelmora.sys", REG_EXPAND_SZ);
        dword(hive, driver, L"Type", 1);
        dword(hive, driver, L"Start", 0);
        dword(hive, driver + L"\\Parameters", L"Value", 0);
        std::wstring service = L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc";
        text(hive, service, L"ImagePath", std::wstring(L"\"") + kInstallFolder + L"PelmoraSvc.exe\"",
             REG_EXPAND_SZ);
        dword(hive, service, L"Type", SERVICE_WIN32_OWN_PROCESS);
        dword(hive, service, L"Start", SERVICE_AUTO_START);
        dword(hive, service, L"ErrorControl", 1);
        dword(hive, kProductKey, L"LogMode", 1);
        dword(hive, std::wstring(kProductKey) + L"\\Service", L"BootCompleteTrigger", 2);
        dword(hive, std::wstring(kProductKey) + L"\\Service", L"BootCompleteDelayTime", 0);
        ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
    }
    ~DiskManagerSystemTest() override
    {
        pcsim("shutdown");
        ::unsetenv("PELMORA_MACHINE");
    }

    fs::path installFolder() const
    {
        return plat::machine::driveDir(machine, 'C') / "Program Files" / "ZANDOVA" / "Orvalis";
    }

    Result probe(const std::string &commands, const std::string &as = "")
    {
        return pcsim("run " + (as.empty() ? "" : "--as " + as + " ") + "'C:\\Tools\\diskmgr_probe.exe' " +
                     commands);
    }
    static std::vector<std::string> lines(const std::string &output, const std::string &prefix)
    {
        std::vector<std::string> found;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line.substr(prefix.size()));
        return found;
    }
    // The service's debug log, once it holds `text` (the service writes it on its own threads).
    bool serviceLogged(const std::string &text)
    {
        fs::path log = installFolder() / "PelmoraSvc.LOG";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::ifstream in(log);
            std::stringstream content;
            content << in.rdbuf();
            if (content.str().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

TEST_F(DiskManagerSystemTest, NamesMatchTheDriversRecordsAndTheServiceHearsTheStart)
{
    // No InstallPath yet: the library is looked for beside the program.
    fs::copy_file(PELMORADRV_DLL, plat::machine::driveDir(machine, 'C') / "Tools" / "Pelmoradrv.dll");
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;
    // The service logs from its start on; the probes do not (a library's log state outlives the
    // library's unloading, which the leak checker of the probes would report).
    {
        plat::hive::Hive hive(machine);
        dword(hive, kProductKey, L"LogMode", 0);
    }

    Result first = probe("bind name:0 name:1");
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(lines(first.output, "bind "), std::vector<std::string>{"1"}) << first.output;
    std::vector<std::string> records = lines(first.output, "record ");
    std::vector<std::string> names = lines(first.output, "name ");
    ASSERT_EQ(records.size(), 2u) << first.output;
    ASSERT_EQ(names.size(), 2u) << first.output;
    // The driver and the library name each SATA disk alike, letter case aside.
    for (size_t i = 0; i < 2; ++i)
    {
        std::string name = names[i].substr(names[i].find(' ') + 1);
        EXPECT_NE(name, "") << first.output;
        EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                                [&](const std::string &record) { return upper(record) == upper(name); }))
            << name << "\n"
            << first.output;
    }

    // With InstallPath the library comes from the install folder, joined without a separator.
    fs::remove(plat::machine::driveDir(machine, 'C') / "Tools" / "Pelmoradrv.dll");
    {
        plat::hive::Hive hive(machine);
        text(hive, kProductKey, L"InstallPath", kInstallFolder);
    }
    Result second = probe("bind status send");
    ASSERT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(lines(second.output, "bind "), std::vector<std::string>{"1"}) << second.output;
    EXPECT_EQ(lines(second.output, "status "), std::vector<std::string>{"0x0 QUOR"}) << second.output;
    EXPECT_EQ(lines(second.output, "send "), std::vector<std::string>{"1"}) << second.output;
    EXPECT_TRUE(serviceLogged("CWorker.Run():Receive NVC START message"));

    // A standard user reads the record but may not write to the service.
    Result user = probe("status send", "user");
    EXPECT_EQ(lines(user.output, "status "), std::vector<std::string>{"0x0 QUOR"}) << user.output;
    EXPECT_EQ(lines(user.output, "send "), std::vector<std::string>{"0"}) << user.output;
}

} // namespace
