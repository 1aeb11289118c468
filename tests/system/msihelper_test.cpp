// The custom actions of PelmoraMsiHelper.dll run by msiexec.exe on a booted machine from the
// product's package, beside the disk manager's entry points (a recording library,
// support/test_actions.cpp) and with a recording wizard library stand-in in the install folder.
#include "support/hosted_machine.h"

#include "plat/hive.h"
#include "plat/wstr.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

using systest::linesOf;
using systest::readText;

const std::wstring kProduct = L"SOFTWARE\\ZANDOVA\\Orvalis";
const std::wstring kCode = L"{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}";
const char kFolder[] = "C:\\Program Files\\ZANDOVA\\Orvalis";

class MsiHelperActions : public systest::HostedMachine
{
  protected:
    MsiHelperActions()
    {
        fs::create_directories(media());
        fs::copy_file(PELMORA_PACKAGE, media() / "Pelmora.msi");
        fs::copy_file(TEST_ACTIONS, media() / "PelmoraCDM.dll");
        fs::copy_file(MSIHELPER_LIBRARY, media() / "PelmoraMsiHelper.dll");
        fs::copy_file(WIZARD_STAND_IN, media() / "Qcfgwiz.dll");
        // The folder has to exist before the loop below, because an ofstream does not create
        // missing directories and would fail without a word.
        fs::create_directories(media() / "Driver");
        // These payload files hold nothing but their own name, for example "PelmoraSvc.exe" and a
        // newline, so no code in them can run.
        for (const char *file :
             {"PelmoraSvc.exe", "Pelmoradrv.dll", "PelmoraLSL.dll", "PelmoraNotify.exe", "PelmoraChkEnv.exe",
              "Driver/Pelmora.inf", "Driver/Pelmora.sys", "Driver/WdfCoInstaller01009.dll"})
            std::ofstream(media() / file) << file << "\n";
        ::setenv("QCFGWIZ_STANDIN_RECORD", (root() / "wizard.log").c_str(), 1);
        ::unsetenv("QCFGWIZ_STANDIN_RESULT");
        plat::hive::setCurrent(folder());
        boot();
    }
    // Both variables belong to the whole test process, so a value left set would carry over into
    // later tests.
    ~MsiHelperActions() override
    {
        ::unsetenv("QCFGWIZ_STANDIN_RECORD");
        ::unsetenv("QCFGWIZ_STANDIN_RESULT");
    }

    // Adds the quiet mode and the verbose log that steps() parses, and returns msiexec's exit
    // code: 3010 means success with a restart still required, 1603 a failed installation.
    DWORD run(const std::wstring &arguments)
    {
        return msiexec(arguments + L" /qn /l*v \"C:\\msi.log\" AUTOREBOOT=NO");
    }
    // The wizard library's calls since the last look, without the loads.
    std::vector<std::string> wizardCalls()
    {
        std::vector<std::string> calls;
        for (const std::string &line : linesOf(readText(root() / "wizard.log")))
            if (line != "attach")
                calls.push_back(line);
        // Dropping the record makes the next look show new calls only, so each run's calls must be
        // compared before the next run and can be fetched once.
        fs::remove(root() / "wizard.log");
        return calls;
    }
    // The steps of the installer's log with what they returned ("Name returned N").
    std::vector<std::string> steps()
    {
        std::vector<std::string> found;
        std::string name;
        // The answer stands on a later line than the action's name, so the name is kept until a
        // "returned" line completes it: "Action: Custom InstallDriver" and then "  returned 0"
        // give "InstallDriver returned 0".
        std::regex action("Action: Custom (\\S+)"), returned("  returned (\\S+)");
        for (const std::string &line : linesOf(readText(c() / "msi.log")))
        {
            std::smatch match;
            if (std::regex_search(line, match, action))
                name = match[1];
            else if (std::regex_search(line, match, returned) && !name.empty())
            {
                found.push_back(name + " returned " + std::string(match[1]));
                name.clear(); // a rollback's answer follows later, under no step of its own
            }
        }
        return found;
    }
    // Gives nullopt when the key cannot be opened or queried, which the tests read as the key
    // being absent; otherwise it tells whether the key is volatile, that is, gone after a restart.
    std::optional<bool> isVolatile(const std::wstring &key)
    {
        plat::hive::Hive hive(folder());
        std::wstring path;
        plat::hive::KeyInfo info;
        if (hive.openKey(L"", key, &path) != STATUS_SUCCESS || hive.queryKey(path, &info) != STATUS_SUCCESS)
            return std::nullopt;
        return info.isVolatile;
    }
    void createKey(const std::wstring &key)
    {
        plat::hive::Hive hive(folder());
        std::wstring path;
        // A failed ASSERT leaves only this helper: the calling test is marked as failed but goes
        // on.
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
    }
};

TEST_F(MsiHelperActions, InstallRegistersTheTaskAndRemovalRunsEveryStepInThePackagesOrder)
{
    // The recorded line holds the folder twice, first as the argument with its trailing backslash,
    // then as the current directory without one.
    const std::string folderArgument = std::string(kFolder) + "\\";
    EXPECT_EQ(run(L"/i \"D:\\x64\\Pelmora.msi\""), 3010u) << readText(c() / "msi.log");
    // The wizard registers the notifier for the install folder, called from inside it.
    EXPECT_EQ(wizardCalls(),
              std::vector<std::string>{"fnQuorCreateSchTask " + folderArgument + " " + kFolder});
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"InstallDriver returned 0", "InstallService returned 0",
                                        "CreateNotifierTask returned 0", "SetRebootFlag returned 0"}));
    // The flag must be volatile so that the restart it asks for also clears it.
    EXPECT_EQ(isVolatile(kProduct + L"\\ShouldReboot"), std::optional<bool>(true));

    // What setup and the driver's configuration leave behind.
    createKey(kProduct + L"\\Device\\D00");
    createKey(kProduct + L"\\Setup");
    createKey(kProduct + L"\\Option");
    EXPECT_EQ(run(L"/x " + kCode), 3010u) << readText(c() / "msi.log");
    EXPECT_EQ(wizardCalls(), (std::vector<std::string>{"fnStopQuorComponents 0 " + std::string(kFolder),
                                                       "fnUninstallQuorPartition 0 " + std::string(kFolder),
                                                       "fnUninstallQuorComponents 0 " + std::string(kFolder),
                                                       "fnQuorDeleteSchTask 0 " + std::string(kFolder)}));
    // The first four steps match the four wizard calls above in order; the other six leave no
    // trace in the wizard's record.
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"StopComponents returned 0", "UninstallPartition returned 0",
                                        "UninstallComponents returned 0", "DeleteNotifierTask returned 0",
                                        "StopService returned 0", "UninstallService returned 0",
                                        "FreeDumpFile returned 0", "UninstallDriver returned 0",
                                        "CleanRegistry returned 0", "SetRebootFlagAfterRemoval returned 0"}));
    for (const wchar_t *gone : {L"\\Device", L"\\Setup", L"\\Option"})
        EXPECT_EQ(isVolatile(kProduct + gone), std::nullopt) << plat::wideToUtf8(gone);
    // The restart flag comes last, after the product key went: the next boot leaves no key behind.
    EXPECT_EQ(isVolatile(kProduct + L"\\ShouldReboot"), std::optional<bool>(true));
    // The flag's own volatility is not enough here, since a stable parent key would outlast the
    // restart.
    EXPECT_EQ(isVolatile(kProduct), std::optional<bool>(true));
}

TEST_F(MsiHelperActions, AFailedTaskRegistrationRollsTheInstallBack)
{
    ::setenv("QCFGWIZ_STANDIN_RESULT", "0x80070005", 1);
    EXPECT_EQ(run(L"/i \"D:\\x64\\Pelmora.msi\""), 1603u) << readText(c() / "msi.log");
    ::unsetenv("QCFGWIZ_STANDIN_RESULT");
    // The delete call comes from the rollback, so it appears in this record but not among the
    // steps below.
    EXPECT_EQ(wizardCalls(),
              (std::vector<std::string>{"fnQuorCreateSchTask " + std::string(kFolder) + "\\ " + kFolder,
                                        "fnQuorDeleteSchTask 0 " + std::string(kFolder)}));
    EXPECT_EQ(steps(), (std::vector<std::string>{"InstallDriver returned 0", "InstallService returned 0",
                                                 "CreateNotifierTask returned 2147942405"}));
    EXPECT_FALSE(fs::exists(c() / "Program Files/ZANDOVA/Orvalis/PelmoraNotify.exe"));
    // With the product key gone, no ShouldReboot can remain under it either.
    EXPECT_EQ(isVolatile(kProduct), std::nullopt);
    std::string log = readText(c() / "msi.log");
    EXPECT_NE(log.find("Rollback: "), std::string::npos) << log;
}

} // namespace
