// The setup program's parts that need no booted machine: the command line, the cache size, the
// installer's line and exit codes, the enable parameters and the restart prompt's texts.
#include "setup_fixture.h"

#include "msi_ctrl.h"
#include "setup_app.h"
#include "setup_dialogs.h"

#include <cstdlib>

namespace
{

// The rows fix these rules: /s and /free ignore case, /DEBUG= also allows SSDs, and an unknown or
// empty argument clears optionOK without undoing an earlier /s. A seven-digit debug value passes,
// while an eight-digit one clears optionOK but is still stored.
TEST(SetupArguments, EachArgumentAsTheSetupReadsIt)
{
    struct Case
    {
        std::vector<std::wstring> args;
        bool silent, ssd, ok;
        DWORD debug;
    } cases[] = {
        {{}, false, false, true, 0},
        {{L"/s"}, true, false, true, 0},
        {{L"/S"}, true, false, true, 0},
        {{L"/free"}, false, true, true, 0},
        {{L"/FREE", L"/s"}, true, true, true, 0},
        {{L"/DEBUG=1"}, false, true, true, 1},
        {{L"/debug=1"}, false, false, false, 0}, // "/DEBUG=" is case-sensitive
        {{L"x/DEBUG=5"}, false, true, true, 0},  // the value from the eighth character: "=5"
        {{L"/DEBUG=1234567"}, false, true, true, 1234567},
        {{L"/DEBUG=12345678"}, false, true, false, 12345678},
        {{L"/s", L"/uninstall"}, true, false, false, 0},
        {{L""}, false, false, false, 0},
    };
    for (const Case &c : cases)
    {
        std::wstring line;
        for (const std::wstring &a : c.args)
            line += L"[" + a + L"]";
        SCOPED_TRACE(testing::Message() << "arguments " << line);
        SetupArguments parsed = parseSetupArguments(c.args);
        // BOOL is an integer, so it is compared with FALSE to get a true bool before matching the
        // table.
        EXPECT_EQ(parsed.silent != FALSE, c.silent);
        EXPECT_EQ(parsed.ssdAllowed != FALSE, c.ssd);
        EXPECT_EQ(parsed.optionOK != FALSE, c.ok);
        EXPECT_EQ(parsed.debugFlag, c.debug);
        // This has no column of its own: it is expected with no arguments at all, or once one
        // argument was recognised. So /s with /uninstall still gives TRUE, while /debug=1 alone
        // gives FALSE.
        EXPECT_EQ(parsed.l1Only != FALSE, c.args.empty() || c.ssd || c.silent);
    }
}

TEST(SetupArguments, CacheSizeFromMemory)
{
    // Each result is 64 MB per gigabyte after rounding the memory down to a step that grows with
    // it. So 7 GB counts as 6 and gives 384, 11 counts as 8 and gives 512, and 23 counts as 16 and
    // gives 1024.
    const std::pair<DWORD, DWORD> cases[] = {{2, 128},   {3, 192},   {4, 256},  {5, 256},  {6, 384},
                                             {7, 384},   {8, 512},   {11, 512}, {12, 768}, {16, 1024},
                                             {23, 1024}, {24, 1536}, {64, 4096}};
    for (const auto &[gigabytes, megabytes] : cases)
        EXPECT_EQ(defaultCacheSizeMB(gigabytes << 10), megabytes) << gigabytes << " GB";
    // 3071 MB is one short of 3 GB, so it is treated as 2 GB.
    EXPECT_EQ(defaultCacheSizeMB(2048 + 1023), 128u); // whole gigabytes count
}

TEST(SetupInstaller, TheLinesForMsiexec)
{
    const wchar_t pkg[] = L"D:\\x64\\Pelmora.msi";
    // A null folder and an empty one differ: null leaves out both /qn and TARGETDIR, while empty
    // keeps them with an empty value. /qn therefore depends on the folder, not on silent, which
    // only adds BE_SILENT=YES at the end.
    struct Case
    {
        const wchar_t *folder;
        bool update, silent;
        const wchar_t *line;
    } cases[] = {
        {L"C:\\P\\", false, false,
         L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\" /qn TARGETDIR=\"C:\\P\\\" AUTOREBOOT=NO"},
        {L"C:\\P\\", false, true,
         L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\" /qn TARGETDIR=\"C:\\P\\\" AUTOREBOOT=NO BE_SILENT=YES"},
        {L"", true, false,
         L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\" /qn TARGETDIR=\"\" AUTOREBOOT=NO REINSTALL=ALL "
         L"REINSTALLMODE=vamus"},
        {L"", true, true,
         L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\" /qn TARGETDIR=\"\" AUTOREBOOT=NO REINSTALL=ALL "
         L"REINSTALLMODE=vamus "
         L"BE_SILENT=YES"},
        {nullptr, false, false, L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\""},
        {nullptr, true, true,
         L"msiexec.exe /i \"D:\\x64\\Pelmora.msi\" REINSTALL=ALL REINSTALLMODE=vamus BE_SILENT=YES"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(std::wstring(buildMsiexecCommand(pkg, c.folder, c.update, c.silent)), c.line);
    // 3010 and 1641 are successes that need or have begun a restart. The failures are a cancel
    // (1602), a fatal error (1603), another installation running (1618) and a package that cannot
    // be opened (1619).
    const std::pair<DWORD, bool> codes[] = {{0, true},     {3010, true},  {1641, true}, {1602, false},
                                            {1603, false}, {1618, false}, {1619, false}};
    for (const auto &[code, success] : codes)
        EXPECT_EQ(isMsiexecSuccess(code) != FALSE, success) << code;
}

using SetupRegistry = SetupMachine;

TEST_F(SetupRegistry, EnableParameters)
{
    const std::wstring setup = L"Software\\ZANDOVA\\Orvalis\\Setup";
    CMsiCtrl msi;
    // The common application-data folder is there for the media copy.
    EXPECT_TRUE(std::filesystem::is_directory(c() / "ProgramData/Zandova/Orvalis/v2.0"));
    {
        plat::hive::Hive hive(folder());
        std::wstring key;
        ASSERT_EQ(hive.createKey(L"", L"Software\\ZANDOVA\\Orvalis\\Service", {false, true}, &key, nullptr),
                  STATUS_SUCCESS);
        DWORD one = 1;
        ASSERT_EQ(hive.setValue(key, L"TargetAdded", REG_DWORD, &one, sizeof(one)), STATUS_SUCCESS);
    }
    EXPECT_TRUE(msi.createEnableParamReg({CString(L"SATA Disk 1"), CString(L"SATA Disk 2")}, 524288));
    ULONG type = 0;
    EXPECT_EQ(value(setup, L"MODE", &type), wideBytes(L"L1"));
    EXPECT_EQ(type, static_cast<ULONG>(REG_SZ));
    // The size is stored as passed, without scaling.
    EXPECT_EQ(value(setup, L"L1SIZE"), dwordBytes(524288));
    EXPECT_EQ(value(setup, L"TARGET_COUNT"), dwordBytes(2));
    EXPECT_EQ(value(setup, L"TARGET_0"), wideBytes(L"SATA Disk 1"));
    EXPECT_EQ(value(setup, L"TARGET_1"), wideBytes(L"SATA Disk 2"));
    EXPECT_EQ(value(L"Software\\ZANDOVA\\Orvalis\\Service", L"TargetAdded"), "<none>");

    // A second run over the same key has to replace the count of 2 with 0.
    EXPECT_TRUE(msi.createEnableParamReg({}, 131072));
    EXPECT_EQ(value(setup, L"TARGET_COUNT"), dwordBytes(0));
    // A folder with a quote would put words of its own on msiexec's line.
    EXPECT_FALSE(msi.launchDo(L"C:\\a\" EVIL=\"1", FALSE));
}

TEST_F(SetupRegistry, TheRestartPromptsTexts)
{
    CRestartDlg prompt(IDS_INSTALL_COMPLETED);
    // Creating the prompt modeless runs OnInitDialog without a modal loop, so the test can read
    // the controls at once.
    ASSERT_TRUE(prompt.Create(IDD_RESTART));
    auto text = [&](int id) {
        WCHAR buffer[512] = {};
        GetDlgItemTextW(prompt.GetSafeHwnd(), id, buffer, 512);
        return std::wstring(buffer);
    };
    WCHAR caption[64] = {};
    GetWindowTextW(prompt.GetSafeHwnd(), caption, 64);
    EXPECT_EQ(std::wstring(caption), L"ZANDOVA Orvalis");
    // The control's own string is the format, and the text of IDS_INSTALL_COMPLETED is filled into
    // it.
    EXPECT_EQ(text(IDC_RESTART_TEXT),
              L"Installation was completed successfully.\nThe cache is enabled after restart.");
    EXPECT_EQ(text(IDC_RESTART_NOW), L"Restart now");
    // No string exists under id 1060, so setDialogTexts() leaves the template's text.
    EXPECT_EQ(text(1060), L"No string of mine");
    EXPECT_NE(SendDlgItemMessageW(prompt.GetSafeHwnd(), IDC_RESTART_ICON, STM_GETICON, 0, 0), 0);
    prompt.DestroyWindow();

    // Checked before the key is made, so the TRUE at the end can only come from
    // createVolatileRegistry().
    EXPECT_FALSE(CRestartDlg::checkShouldReboot());
    CRestartDlg::createVolatileRegistry();
    CRestartDlg::createVolatileRegistry(); // a second time only opens it
    EXPECT_TRUE(CRestartDlg::checkShouldReboot());
}

// The wait window stands in the middle of the work area the desktop reports, not of a guessed screen.
TEST_F(SetupRegistry, TheWaitWindowIsCentredOnTheWorkArea)
{
    CQuorWaitWindow wait;
    ASSERT_TRUE(wait.Create(IDD_WAIT_WINDOW, nullptr, nullptr));
    RECT area{}, rect{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.bottom, GetSystemMetrics(SM_CYSCREEN) - 40) << "the taskbar is no part of it";
    // Create() returns TRUE in any case, so this call is what shows that a window exists.
    ASSERT_TRUE(GetWindowRect(wait.GetSafeHwnd(), &rect));
    // The sums of opposite edges are twice the centres, which avoids halving here. The 1 allows
    // for the integer division in OnInitDialog: a width of 301 in an area 1920 wide starts at 809
    // and ends at 1110, giving 1919 against 1920.
    EXPECT_LE(std::abs((rect.left + rect.right) - (area.left + area.right)), 1);
    EXPECT_LE(std::abs((rect.top + rect.bottom) - (area.top + area.bottom)), 1);
    wait.DestroyWindow();
}

} // namespace
