// The wizard library's stand-alone dialogs and installer-time functions as their callers run them:
// qcfghost binds Qcfgwiz.dll by ordinal on a booted machine and a line script plays the user.
#include "support/hosted_machine.h"

#include "plat/com/task_store.h"

#include "windows.h"
#include "winreg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// The kind 536871936 is 0x20000400, which is 1024 with bit 29 added. That bit is what lets the
// target dialog open with disk 0 already checked. A test can pass another disk list to the
// constructor.
class DialogsOnMachine : public systest::WizardHostMachine
{
  protected:
    // Disk 0 holds Windows and is accelerated now (bit 29 of its kind).
    explicit DialogsOnMachine(
        const char *cdm = R"({"disks": [{"number": 0, "type": 536871936, "size_mb": 1024,
                                                               "model": "HDD", "quor_id": "SBOOT0"}]})")
        : WizardHostMachine(cdm)
    {
    }

    // qcfghost's output lines; its exit code must be 0 (a script that fails ends it with 3).
    std::vector<std::string> host(const std::vector<std::string> &arguments, const std::string &script)
    {
        // The code starts at -1, so a run that leaves it unset does not count as success. The
        // check is an EXPECT because the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        int code = -1;
        std::vector<std::string> lines = qcfghost(arguments, script, &code);
        EXPECT_EQ(code, 0) << (lines.empty() ? "" : lines.back());
        return lines;
    }
    static void setDword(const wchar_t *key, const wchar_t *name, DWORD value)
    {
        HKEY k = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
        RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
        RegCloseKey(k);
    }
    // The key is opened and not created, since RegCreateKeyExW would bring into being the very key
    // asked about. Any failure to open reads as absent.
    static bool keyExists(const wchar_t *key)
    {
        HKEY k = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
            return false;
        RegCloseKey(k);
        return true;
    }
};

TEST_F(DialogsOnMachine, TheRamCacheDialogOffersTheDriversSizeAndGivesTheChosenOne)
{
    // The size is written before the host starts, so the dialog finds it when it opens.
    setDword(L"System\\CurrentControlSet\\Services\\Pelmora\\Parameters", L"L1_capable_in_kb", 262144);
    // Button 6030 is disabled until an entry of list 6029 is selected, and the script checks both
    // states before pressing it.
    const std::string script = "window 613\n"
                               "expect-checked 6036 1\n"
                               "expect-disabled 6030\n"
                               "select 6029 2\n"
                               "expect-enabled 6030\n"
                               "shot l1\n"
                               "click 6030\n"
                               "end\n";
    std::vector<std::string> lines = host({"0x200", "131072"}, script);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "start 1");
    // The choice comes back through the dialog's own reader, 65536 KB or 64 MiB, while the setup's
    // size stays 0.
    EXPECT_EQ(lines.back(), "l1 0 dialog 65536");
    EXPECT_TRUE(fs::exists(shots() / "l1.png"));
}

TEST_F(DialogsOnMachine, TheTargetDialogStartsFromTheDriversTargetsAndGivesThemBack)
{
    // No row is clicked, so the one checked target read back below comes from the state the dialog
    // opened with. Clicking 6008 leaves box 41103 unchecked, and the reader gives autotarget 0.
    const std::string script = "window 413\n"
                               "expect-visible 41012\n"
                               "shot target\n"
                               "click 6008\n"
                               "expect-checked 41103 0\n"
                               "click 1\n"
                               "end\n";
    std::vector<std::string> lines = host({"0x40"}, script);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "start 1");
    EXPECT_EQ(lines[2], "targets 1 checked 1");
    EXPECT_NE(lines[3].find("target 0 disk 0 flag 1"), std::string::npos) << lines[3];
    EXPECT_NE(lines[3].find("quorid \"SBOOT0\""), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "autotarget 0");
    EXPECT_TRUE(fs::exists(shots() / "target.png"));
}

TEST_F(DialogsOnMachine, TheNotifierTaskIsRegisteredAndDeleted)
{
    EXPECT_EQ(host({"--fn", "fnQuorCreateSchTask", "C:\\Program Files\\ZANDOVA\\Orvalis"}, "end\n"),
              std::vector<std::string>{"fnQuorCreateSchTask 0x00000000"});
    // The tasks are read from the machine's folder after the host process has ended, so the
    // registration has to outlive it.
    auto tasks = plat::com::tasks::load(folder());
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["name"], "ZANDOVA Orvalis Notifier");
    // The folder was passed without a closing backslash; the function puts one in before the
    // program's name.
    EXPECT_EQ(tasks[0]["actions"][0]["path"], "C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraNotify.exe");
    EXPECT_TRUE(plat::com::tasks::logonStarts(folder(), L"alice").size() == 1);
    // Deletion prints its result in decimal where creation prints hexadecimal. The first call
    // removes the task, which makes the second call the missing case.
    EXPECT_EQ(host({"--fn", "fnQuorDeleteSchTask", "0"}, "end\n"),
              std::vector<std::string>{"fnQuorDeleteSchTask 0"});
    // A missing task: HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0x80070002.
    EXPECT_EQ(host({"--fn", "fnQuorDeleteSchTask", "0"}, "end\n"),
              std::vector<std::string>{"fnQuorDeleteSchTask 2147942402"});
}

TEST_F(DialogsOnMachine, RestartLaterLeavesThePendingRestartKey)
{
    const std::string script = "window 141\n"
                               "expect-text 1049 \"Restart the computer to complete the uninstallation.\"\n"
                               "shot restart\n"
                               "click 1051\n"
                               "end\n";
    EXPECT_EQ(host({"--fn", "fnRebootQuorSystem", "0"}, script),
              std::vector<std::string>{"fnRebootQuorSystem 0"});
    // Registry key names ignore case, so this spelling and ZANDOVA elsewhere name the same branch.
    // The key is looked up after the host has ended and must persist.
    EXPECT_TRUE(keyExists(L"Software\\Zandova\\Orvalis\\ShouldReboot"));
}

} // namespace
