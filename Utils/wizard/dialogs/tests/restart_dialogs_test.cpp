// The restart dialog and its pending-restart key, the refused restart's message, and the
// cache-area removal: its dialog only after a shrink, which OK alone closes, and the disk
// manager's disable with the user's answer.
#include "installer_functions.h"
#include "removal_dlgs.h"
#include "restart_dlg.h"

#include "dialog_fixture.h"
#include "model_env.h"
#include "wingdi.h"

#include <fstream>

namespace
{

namespace fs = std::filesystem;

// The tests write the ExtendVolume mark under this key. Registry key names ignore case, so this
// spelling and the all-capitals one used elsewhere reach the same key.
constexpr const wchar_t *kProductKey = L"Software\\Zandova\\Orvalis";

class RestartDialog : public DialogTest
{
  protected:
    // The shutdown privilege belongs to the process token, so it would stay enabled for the tests
    // that run later in this process. Switching it off gives each test the same start.
    ~RestartDialog() override
    {
        HANDLE token = nullptr;
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token);
        // One entry whose attributes stay 0, which AdjustTokenPrivileges takes as "disable". The
        // lookup on the next line fills in the LUID.
        TOKEN_PRIVILEGES off = {1, {{{0, 0}, 0}}};
        LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &off.Privileges[0].Luid);
        AdjustTokenPrivileges(token, FALSE, &off, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    // Runs the reboot export; the user clicks `button`, then answers a box if one comes.
    std::wstring reboot(int button)
    {
        plat::ScopedVirtualClock clock;
        std::wstring boxText;
        // The first lambda makes the blocking call and the second plays the user. A failed ASSERT
        // leaves only the second lambda, so reboot still returns, with boxText empty.
        driven<UINT>([] { return fnRebootQuorSystem(0); },
                     [&](plat::ui::Driver &d) {
                         ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
                         HWND dlg = d.findDialog(141);
                         ASSERT_NE(dlg, nullptr);
                         EXPECT_EQ(d.read(dlg).text, L"ZANDOVA Orvalis");
                         EXPECT_EQ(d.read(d.control(dlg, 1049)).text,
                                   L"Restart the computer to complete the uninstallation.");
                         EXPECT_EQ(d.read(d.control(dlg, 1050)).text, L"Restart now");
                         EXPECT_TRUE(d.click(d.control(dlg, button)));
                         // The box is optional: "later" (1051) is expected to bring none and
                         // leaves the result empty, while a refused restart gives text and caption
                         // joined by a bar, as in "Cannot restart (1138-5)|Error".
                         if (HWND box = d.findBox())
                         {
                             boxText = d.read(d.control(box, 0xFFFF)).text + L"|" + d.read(box).text;
                             EXPECT_TRUE(d.click(d.control(box, IDOK)));
                         }
                         EXPECT_EQ(d.settle(), plat::ui::Driver::State::Ended);
                     });
        return boxText;
    }
    // The key's existence alone is the mark; no value in it is read.
    bool pending() const
    {
        return keyExists(QUOR_SHOULD_REBOOT_KEY);
    }
};

TEST_F(RestartDialog, LaterRecordsOneVolatileKeyThatARestartDrops)
{
    EXPECT_EQ(reboot(1051), L"");
    EXPECT_EQ(reboot(1051), L""); // again before a restart: the key is only opened
    EXPECT_TRUE(pending());
    // Any spelling of the product key finds it; it lives in the volatile hive alone.
    EXPECT_TRUE(keyExists(L"SOFTWARE\\ZANDOVA\\Orvalis\\ShouldReboot"));
    std::ifstream persistent(dir.path() / "registry" / "hive.txt");
    std::string text((std::istreambuf_iterator<char>(persistent)), {});
    EXPECT_EQ(text.find("ShouldReboot"), std::string::npos);
    // Dropping the volatile hive plays the part of the restart, after which the key must be gone.
    ASSERT_EQ(plat::hive::current()->clearVolatile(), STATUS_SUCCESS);
    EXPECT_FALSE(pending());
}

TEST_F(RestartDialog, ARefusedRestartSaysWhyAndKeepsTheKey)
{
    struct Case
    {
        // Goes into machine.json as the "shutdown" entry; null writes no file.
        const char *seam;
        const wchar_t *box;
    } cases[] = {
        {nullptr, L"Cannot restart (1138-1722)|Error"},              // no machine runs to restart
        {"privilege-withheld", L"Cannot restart (1138-1314)|Error"}, // the privilege is not held
        {"blocked", L"Cannot restart (1138-5)|Error"},
    };
    for (const Case &c : cases)
    {
        // The file outlasts its round, so the null row has to come first. The temporary stream is
        // closed at the end of the statement, so the text is on disk before the dialog runs.
        if (c.seam)
            std::ofstream(dir.path() / "machine.json") << "{\"shutdown\": \"" << c.seam << "\"}";
        EXPECT_EQ(reboot(1050), c.box) << (c.seam ? c.seam : "none");
        EXPECT_TRUE(pending());
    }
}

TEST_F(DialogTest, TheShrunkVolumeMarkIsADwordOfOne)
{
    EXPECT_FALSE(CDelQuorPartDlg::isShrinkedVolume()); // no product key
    // The REG_BINARY row holds the same four bytes as the first row, so only the value's type can
    // make the answer differ.
    struct Case
    {
        DWORD type;
        DWORD value;
        BOOL shrunk;
    } cases[] = {{REG_DWORD, 1, TRUE}, {REG_DWORD, 2, FALSE}, {REG_DWORD, 0, FALSE}, {REG_BINARY, 1, FALSE}};
    for (const Case &c : cases)
    {
        // The first round creates the key and the later ones open it, each overwriting the same
        // value.
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(k, L"ExtendVolume", 0, c.type, reinterpret_cast<const BYTE *>(&c.value),
                       sizeof(c.value));
        RegCloseKey(k);
        EXPECT_EQ(CDelQuorPartDlg::isShrinkedVolume(), c.shrunk) << c.type << " " << c.value;
    }
}

class UninstallPartition : public DialogTest
{
  protected:
    UninstallPartition()
    {
        fs::create_directories(driveC() / "wizard");
        fs::copy_file(PEL_FAKE_CDM, driveC() / "wizard" / "PelmoraCDM.dll");
        SetModelLibraryFolder(L"C:\\wizard\\");
        ::setenv("PEL_FAKE_CDM_LOG", (dir.path() / "cdm.log").c_str(), 1);
    }
    // The environment variable and the library folder are process-wide and would otherwise carry
    // over into later tests.
    ~UninstallPartition() override
    {
        ::unsetenv("PEL_FAKE_CDM_LOG");
        SetModelLibraryFolder(nullptr);
    }
    // Returns the whole log of the test so far, or an empty string when no log file was written.
    std::string calls() const
    {
        std::ifstream in(dir.path() / "cdm.log");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(UninstallPartition, WithoutAShrinkTheCacheAreaIsFreedWithoutADialog)
{
    plat::ScopedVirtualClock clock;
    driven<UINT>([] { return fnUninstallQuorPartition(0); },
                 [](plat::ui::Driver &d) {
                     // The state is not checked, because without a dialog the call may already
                     // have ended.
                     d.settle();
                     EXPECT_EQ(d.findDialog(415), nullptr);
                 });
    EXPECT_EQ(calls(), "CDM_set_mode(0)\nCDM_disable(0)\n");
}

TEST_F(UninstallPartition, AfterAShrinkTheDialogDecidesAndOnlyOkClosesIt)
{
    setDword(kProductKey, L"ExtendVolume", 1);
    // The mark is set once and serves both rounds: the first leaves the box checked and expects
    // CDM_disable(1), the second clears it and expects CDM_disable(0).
    for (bool uncheck : {false, true})
    {
        plat::ScopedVirtualClock clock;
        driven<UINT>([] { return fnUninstallQuorPartition(0); },
                     [&](plat::ui::Driver &d) {
                         ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
                         HWND dlg = d.findDialog(415);
                         ASSERT_NE(dlg, nullptr);
                         EXPECT_EQ(d.read(d.control(dlg, 41501)).checked, BST_CHECKED);
                         EXPECT_TRUE(GetWindowLongPtrW(dlg, GWL_EXSTYLE) & WS_EX_TOPMOST);
                         EXPECT_EQ(GetForegroundWindow(), dlg);
                         EXPECT_TRUE(d.escape(dlg));
                         EXPECT_TRUE(d.close(dlg));
                         // Comparing with dlg, not just with null, also rules out a dialog that
                         // closed and was opened anew.
                         EXPECT_EQ(d.findDialog(415), dlg); // still there
                         if (uncheck)
                         {
                             EXPECT_TRUE(d.click(d.control(dlg, 41501)));
                         }
                         EXPECT_TRUE(d.click(d.control(dlg, IDOK)));
                     });
    }
    // Both rounds write to one log, so the order of the rounds shows here, with set_mode before
    // disable in each.
    EXPECT_EQ(calls(), "CDM_set_mode(0)\nCDM_disable(1)\nCDM_set_mode(0)\nCDM_disable(0)\n");
}

TEST_F(UninstallPartition, WithoutTheDiskManagerNothingIsDisabled)
{
    // A disk manager lies in the usual folder; the one the model is told to use has none.
    SetModelLibraryFolder(L"C:\\nowhere\\");
    // No driver is needed: the shrink mark is not set, so no dialog waits for an answer.
    EXPECT_EQ(fnUninstallQuorPartition(0), 0u);
    EXPECT_EQ(calls(), "") << "a disk manager was reached"; // the test above: the same call reaches it
}

} // namespace
