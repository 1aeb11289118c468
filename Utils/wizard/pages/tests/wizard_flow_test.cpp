// The wizard's page flow on a machine folder with the stand-in model: which pages a user sees in
// each setup mode, where Back and Cancel lead, how the wizard ends, and what each page decides.
#include "wizard_flow.h"

#include "sddl.h"

namespace
{

// The setup's interactive RAM-cache-only wizard: welcome, folder, (hidden) targets, summary.
TEST_F(WizardFlow, TheRamCacheSetupShowsWelcomeFolderAndSummaryAndFinishes)
{
    // The last argument, 262144 KB, is the machine's current RAM cache, yet the new size expected
    // below is the default of 16384 KB.
    ULONG exit = run(
        0x400C5,
        [&](Driver &d) {
            ASSERT_EQ(shown(d), 401u);
            EXPECT_EQ(buttons(d), "-N-");
            EXPECT_EQ(text(d, 40101).substr(0, 15), L"ZANDOVA Orvalis");
            ASSERT_TRUE(d.press(sheet(d), L"next"));
            ASSERT_EQ(shown(d), 403u);
            EXPECT_EQ(buttons(d), "BN-");
            EXPECT_EQ(text(d, 40302), L"C:\\Program Files\\ZANDOVA\\Orvalis\\");
            ASSERT_TRUE(d.press(sheet(d), L"next"));
            ASSERT_EQ(shown(d), 405u) << "the targets page passes by unseen";
            EXPECT_EQ(buttons(d), "B--") << "Finish waits for the agreement";
            EXPECT_EQ(d.read(d.control(sheet(d), 40502)).rows,
                      (std::vector<std::wstring>{L"Cache capacity", L"Target disks to accelerate",
                                                 L"Drive letters to accelerate"}));
            ASSERT_TRUE(d.click(d.control(sheet(d), 6001)));
            EXPECT_EQ(buttons(d), "B-F");
            ASSERT_TRUE(d.press(sheet(d), L"finish"));
        },
        262144);
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_FINISH));
    EXPECT_EQ(wizard->getInstallDir(), L"C:\\Program Files\\ZANDOVA\\Orvalis\\");
    EXPECT_EQ(wizard->m_ulSetupMode, static_cast<ULONG>(SETUPMODE_L1ONLY));
    EXPECT_EQ(wizard->m_ulL1SizeKB, 16384u) << "no Option\\L1SizeKB: the default";
    EXPECT_EQ(wizard->getTargetDeviceCount(1), 2) << "every row of the list, checked or not";
    // Only disk 0 is in recommendTargets, so one of the two rows counts as checked.
    EXPECT_EQ(wizard->getTargetDeviceCount(0), 1);
    ULONG flag = 0;
    EXPECT_EQ(wizard->getTargetDevice(0, &flag)->m_ulDiskNumber, 0u);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(standin().progressDialogs, 1) << "the targets page loaded the devices once";
    // The whole vector is compared, so a second recommendation would fail here just as other bits
    // would.
    EXPECT_EQ(standin().recommendations, std::vector<ULONG>{0x110});
}

// No target chosen: the hidden page still refuses, but tells the user why and lets them go Back.
TEST_F(WizardFlow, TheHiddenTargetsPageSaysWhyItRefusesNoTarget)
{
    // With no recommended disk all target flags are 0, and the page has nothing to accept.
    standin().recommendTargets = {};
    ULONG exit = run(0x400C5, [&](Driver &d) {
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        EXPECT_EQ(boxText(d), L"No device to accelerate is selected. Go back and select at least one device, "
                              L"or cancel the setup. (595)");
        answer(d, IDOK);
        EXPECT_EQ(shown(d), 0u) << "the targets page stays, unseen";
        // Back has to work from the unseen page and skip to the folder page, or the user could not
        // get out after the message.
        ASSERT_TRUE(d.press(sheet(d), L"back"));
        EXPECT_EQ(shown(d), 403u);
        ASSERT_TRUE(d.press(sheet(d), L"cancel"));
        answer(d, IDYES);
    });
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_CANCEL));
}

TEST_F(WizardFlow, CancelOnTheModePageShowsTheCancelPageWhoseFinishSuspends)
{
    // Here Cancel opens the cancel page without asking. In the test above, Cancel on the folder
    // page asked in a box instead.
    ULONG exit = run(0x88, [&](Driver &d) {
        ASSERT_TRUE(d.press(sheet(d), L"cancel"));
        ASSERT_EQ(shown(d), 406u) << "the wizard stays open";
        EXPECT_EQ(buttons(d), "--F");
        EXPECT_FALSE(enabled(d, IDCANCEL));
        // The resume box starts ticked, and leaving it so is what makes Finish end in SUSPEND.
        EXPECT_EQ(d.read(d.control(sheet(d), 40602)).checked, BST_CHECKED);
        EXPECT_EQ(text(d, 0x3027), L"Abort the setup");
        ASSERT_TRUE(d.press(sheet(d), L"finish"));
    });
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_SUSPEND));
}

TEST_F(WizardFlow, TheModePageOverwritesTheRamCacheOnlyMode)
{
    // 0x40088 includes the bits 0x40080 with which the summary test below starts in the RAM-cache
    // mode, so the step mode found at the end can only come from the mode page.
    run(0x40088, [&](Driver &d) {
        ASSERT_TRUE(d.click(d.control(sheet(d), 40803)));
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        ASSERT_EQ(shown(d), 405u);
        d.press(sheet(d), L"cancel");
        d.press(sheet(d), L"finish");
    });
    EXPECT_EQ(wizard->m_ulSetupMode, static_cast<ULONG>(SETUPMODE_STEP));
}

struct FolderCase
{
    const wchar_t *folder;
    uint64_t freeBytes;
    // The number of the message that refuses the folder, or 0 when it is accepted.
    UINT refusal;
    // 0 means that the reported capacity is not compared in this case.
    ULONG freeMB;
    DWORD freeError = 0; // every free-space query of C: fails so
};

TEST_F(WizardFlow, TheInstallFolderCheckRefusesWhatCannotHoldTheProduct)
{
    std::filesystem::create_directories(dir.path() / "drives" / "E");
    // The two capacity cases sit on either side of the limit. 511 MB plus 4095 bytes counts as 511
    // whole MB and is refused with 580, while exactly 512 MB passes. A failed measurement gets its
    // own number, 594, so it is not mistaken for a full drive.
    const FolderCase cases[] = {
        {L"\\\\server\\share\\Orvalis\\", 1ull << 40, 703, 0},
        {L"E:\\Orvalis\\", 1ull << 40, 703, 0}, // removable
        {L"C:\\Orv*lis\\", 1ull << 40, 703, 0},
        {L"C:\\Orv\"lis\\", 1ull << 40, 703, 0},
        {L"C:\\Orv|lis\\", 1ull << 40, 703, 0},
        {L"C:\\Program Files\\ZANDOVA\\Orvalis\\", (511ull << 20) + 4095, 580, 511},
        {L"C:\\Program Files\\ZANDOVA\\Orvalis\\", 512ull << 20, 0, 512},
        {L"C:\\Program Files", 1ull << 30, 0, 1024},
        {L"Q:\\Orvalis\\", 1ull << 40, 703, 0},                                          // no such drive
        {L"C:\\Program Files\\ZANDOVA\\Orvalis\\", 1ull << 40, 594, 0, ERROR_NOT_READY}, // nothing measurable
    };
    // The removable type and the folder made above let E: exist as a drive, so its refusal is due
    // to the type. The free bytes of C: are only a start value that each case overwrites.
    config["drives"] = {{"E", {{"type", "removable"}}}, {"C", {{"free_bytes", 0}}}};
    for (const FolderCase &c : cases)
    {
        config["drives"]["C"]["free_bytes"] = c.freeBytes;
        config["drives"]["C"]["free_error"] = c.freeError;
        // Each case is written to the machine file before its check; otherwise the check would
        // measure the capacity of the case before.
        saveConfig();
        ULONG freeMB = 0;
        EXPECT_EQ(CWizInstallDir::checkFolder(c.folder, &freeMB), c.refusal) << plat::wideToUtf8(c.folder);
        if (c.freeMB)
        {
            EXPECT_EQ(freeMB, c.freeMB) << plat::wideToUtf8(c.folder);
        }
    }
    // Three characters for the drive and 257 letters make 260. The null pointer shows that the
    // capacity output is optional.
    EXPECT_EQ(CWizInstallDir::checkFolder(CString(L"C:\\") + CString(L'a', 257), nullptr), 703u)
        << "260 characters";

    // What Windows' path rules refuse or change, and what the installation could not create.
    config["drives"]["C"] = {{"free_bytes", 1ull << 40}};
    // The entry for C: was replaced as a whole, which also drops the free_error that the last case
    // left behind.
    saveConfig();
    std::ofstream(dir.path() / "drives" / "C" / "notes.txt") << "x";
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor allows everyone to read and nothing more, and files and folders below inherit
    // it, so no folder can be created inside.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FR;;;WD)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
    SECURITY_ATTRIBUTES closed{sizeof(closed), sd, FALSE};
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Closed", &closed));
    // The conversion function allocates the descriptor, which the caller frees with LocalFree,
    // here only after CreateDirectoryW has used it.
    LocalFree(sd);
    std::filesystem::create_directories(dir.path() / "drives" / "D" / "x64");
    // The length limit falls between 229 and 230 characters, with the drive and the last backslash
    // counted: 3 + 225 + 1 is accepted and 3 + 226 + 1 is refused. CONSOLE shows that a name which
    // merely begins like a device is fine, while lpt1.txt is refused in spite of its extension.
    const std::pair<CString, UINT> more[] = {
        {L"C:\\notes.txt", 703},            // a file
        {L"C:\\notes.txt\\Orvalis\\", 703}, // under a file
        {L"C:\\Closed\\Orvalis\\", 703},    // nobody may create in it
        {L"C:\\a:b\\", 703},                // a stream, not a folder
        {L"C:\\CON\\", 703},                // a device
        {L"C:\\Program Files\\lpt1.txt\\", 703},
        {L"C:\\Orvalis.\\", 703}, // the dot would be dropped
        {L"C:\\Orvalis \\", 703},
        {L"D:\\Orvalis\\", 703},                            // the installation media
        {CString(L"C:\\") + CString(L'a', 256), 703},       // 259 characters
        {CString(L"C:\\") + CString(L'a', 225) + L"\\", 0}, // room for the product's longest path
        {CString(L"C:\\") + CString(L'a', 226) + L"\\", 703},
        {L"C:\\Program Files\\CONSOLE\\Orvalis\\", 0},
    };
    for (const auto &[folder, refusal] : more)
        EXPECT_EQ(CWizInstallDir::checkFolder(folder, nullptr), refusal)
            << plat::wideToUtf8(std::wstring(folder));
    // The fixture created this folder empty, and several cases above were checked inside it, so
    // anything found now would come from those checks.
    EXPECT_EQ(std::vector<std::filesystem::path>(
                  std::filesystem::directory_iterator(dir.path() / "drives" / "C" / "Program Files"), {}),
              std::vector<std::filesystem::path>{})
        << "the probe leaves nothing behind";
}

TEST_F(WizardFlow, TheFolderPageShowsTheRefusalAndStays)
{
    // One byte count for two results: 511 MB plus 4095 bytes is rounded down to 511 in the message
    // and lies below the required 512.
    config["drives"] = {{"C", {{"free_bytes", (511ull << 20) + 4095}}}};
    saveConfig();
    // The flag 0x4 alone opens the wizard on the folder page, so the first Next already runs the
    // folder check.
    run(0x4, [&](Driver &d) {
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        EXPECT_EQ(boxText(d),
                  L"Free capacity of this drive is about 511MB.\n512MB is required to install. (580)");
        answer(d, IDOK);
        // The folder browser's choice gets its trailing backslash.
        ASSERT_TRUE(d.click(d.control(sheet(d), 40303)));
        HWND browser = d.findFolderBrowser();
        ASSERT_NE(browser, nullptr);
        ASSERT_TRUE(d.chooseFolder(browser, L"C:\\Program Files"));
        EXPECT_EQ(text(d, 40302), L"C:\\Program Files\\");
        // The text is typed straight into the field, so the check has to catch what the folder
        // browser would not have offered.
        ASSERT_TRUE(d.setText(d.control(sheet(d), 40302), L"\\\\server\\share"));
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        EXPECT_EQ(boxText(d), L"The input is not correct. (703)");
        answer(d, IDOK);
        EXPECT_EQ(shown(d), 403u);
        ASSERT_TRUE(d.press(sheet(d), L"cancel"));
        answer(d, IDYES);
    });
    EXPECT_EQ(wizard->m_ulExitType, static_cast<ULONG>(QCFGWIZ_EXIT_CANCEL));
}

struct SizeCase
{
    const char *architecture;
    int memoryMB;
    ULONG debug;
    ULONG currentKB;
    // An accepted case must name a choice, because the expected size at the end of the test is
    // computed from it.
    const wchar_t *choice; // null: keep the page's selection
    int rows;
    const wchar_t *refusal; // null: accepted
};

TEST_F(WizardFlow, TheRamCachePageOffersAndLimitsSizesByMachine)
{
    // The cases pin down two rules. The debug value 1 lengthens the list from 6 rows to 10, and
    // the upper limit is 1024 MB only on x64 with at least 4096 MB of memory: 4095 MB, or x86 with
    // 8192 MB, gives 512 MB. The last case starts from 4096 KB, which is no row, so Next is
    // pressed with nothing selected.
    const SizeCase cases[] = {
        {"x64", 8192, 0, 65536, L"256", 6, nullptr},
        {"x86", 8192, 1, 16384, L"1024", 10, L"Setting is wrong. Please set it within 16 MB- 512 MB."},
        {"x64", 4096, 1, 16384, L"1024", 10, nullptr},
        {"x64", 4095, 1, 16384, L"1024", 10, L"Setting is wrong. Please set it within 16 MB- 512 MB."},
        {"x64", 8192, 0, 4096, nullptr, 6, L"Setting is wrong. Please set it within 16 MB- 1024 MB."},
    };
    for (const SizeCase &c : cases)
    {
        config = {{"memory_mb", c.memoryMB}, {"architecture", c.architecture}};
        saveConfig();
        SCOPED_TRACE(std::string(c.architecture) + " " + std::to_string(c.memoryMB));
        // run() builds the new wizard before its assignment destroys the old one, so dropping the
        // old one here keeps the two from existing together.
        wizard.reset();
        // run() passes this member to the wizard after initialize and before the dialog opens.
        debug = c.debug;
        std::wstring message;
        run(
            0x200,
            [&](Driver &d) {
                HWND combo = d.control(sheet(d), 6045);
                plat::ui::ControlInfo info = d.read(combo);
                EXPECT_EQ(static_cast<int>(info.rows.size()), c.rows);
                if (c.choice)
                {
                    auto at = std::find(info.rows.begin(), info.rows.end(), std::wstring(c.choice));
                    ASSERT_NE(at, info.rows.end());
                    d.select(combo, static_cast<int>(at - info.rows.begin()));
                }
                else
                    EXPECT_EQ(info.selection, -1) << "4096 KB is not in the list";
                d.press(sheet(d), L"next");
                // The refusal is a text on the page, not a box, so it is read here before Cancel
                // and compared after the run.
                message = text(d, 6042);
                d.press(sheet(d), L"cancel");
                answer(d, IDYES);
            },
            c.currentKB);
        // The page stays on a refusal; one page only, so an accepted Next has nowhere to go either.
        EXPECT_EQ(message, c.refusal ? c.refusal : L"");
        // A refusal leaves the start value 0xFFFF in place. An accepted choice is stored in KB:
        // 256 gives 262144.
        EXPECT_EQ(wizard->m_ulNewL1SizeKB, c.refusal ? 0xFFFFu : 1024u * std::wcstoul(c.choice, nullptr, 10));
    }
}

TEST_F(WizardFlow, TheSummaryListsTheRamCacheAndTheCheckedTargets)
{
    // Disk 2 has no letter and disk 5 has two, so the letter row cannot simply repeat the disk
    // row. Disk 6 can be selected but is not recommended, so it must be missing from both.
    standin().disks = {
        {0, L"A", 1u << 2, kSystemBoot, 10, 0x80000001u, 0},
        {2, L"B", 0, 0, 10, 0x80000001u, 0},
        {5, L"C", (1u << 3) | (1u << 4), 0, 10, 0x80000001u, 0},
        {6, L"D", 1u << 5, 0, 10, 0x80000001u, 0},
    };
    standin().recommendTargets = {0, 2, 5};
    CWizFinish *page = nullptr;
    // No dialog is opened: initialize is enough to create the page, and summaryRows is called on
    // it directly.
    wizard = std::make_unique<CQuorSetupWizard>();
    wizard->initialize(0x40080);
    page = wizard->m_pFinish;
    // The devices come first, since the recommendation builds its target rows from the loaded
    // list.
    wizard->loadDevice();
    wizard->setRecommendSetting(0x10);
    // 262144 KB divides into 256 MB, while 512 KB is less than one MB and keeps its unit.
    for (auto [kb, shownValue] : {std::pair<ULONG, const wchar_t *>{262144, L"256MB"}, {512, L"512KB"}})
    {
        wizard->m_ulL1SizeKB = kb;
        std::vector<SUMMARY_ROW> rows = page->summaryRows();
        ASSERT_EQ(rows.size(), 3u) << "no cache-device row for the RAM cache";
        EXPECT_EQ(rows[0].item, L"Cache capacity");
        EXPECT_EQ(rows[0].value, shownValue);
        EXPECT_EQ(rows[1].value, L"Disk00,Disk02,Disk05");
        EXPECT_EQ(rows[2].value, L"C:D:E:");
    }
    standin().recommendTargets = {};
    // The target rows are rebuilt with all flags 0; disks that are listed but unchecked must not
    // show up in the summary.
    wizard->setRecommendSetting(0x10);
    std::vector<SUMMARY_ROW> rows = page->summaryRows();
    EXPECT_EQ(rows[1].value, L"");
    EXPECT_EQ(rows[2].value, L"");
    // Outside the RAM-cache mode a row for the cache device comes first, so the capacity moves
    // from row 0 to row 1.
    wizard->m_ulSetupMode = SETUPMODE_STEP;
    // 8191 MB is one short of 8 GB, and the expected 7GB shows that the value is cut, not rounded.
    wizard->m_ulCacheSizeMB = 8191;
    rows = page->summaryRows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].value, L"") << "no cache device";
    EXPECT_EQ(rows[1].value, L"7GB");
}

TEST_F(WizardFlow, TheWelcomeLinkOpensTheInformationAddressWithItsSuffix)
{
    EXPECT_EQ(CWizWelcome::informationAddress(),
              L"https://www.zandova.co.jp/orvalis/information.html?id=301");
}

TEST_F(WizardFlow, TheLicencePageFallsBackToEnglishAndNeedsAcceptance)
{
    // Only the en-US folder exists, so a text on the page proves that the fallback was used.
    std::filesystem::create_directories(dir.path() / "drives" / "C" / "eula" / "en-US");
    std::ofstream(dir.path() / "drives" / "C" / "eula" / "en-US" / "License.rtf") << "{\\rtf1 Terms}";
    ULONG exit = run(0x82, [&](Driver &d) {
        ASSERT_EQ(shown(d), 402u);
        EXPECT_EQ(buttons(d), "---");
        // A rich edit shows the text the RTF holds, not its marks.
        const plat::ui::ControlInfo text = d.read(d.control(sheet(d), 40203));
        EXPECT_EQ(text.className, L"RichEdit20W");
        EXPECT_EQ(text.text, L"Terms");
        // The header band carries the wizard's bitmap on its right, the accent of its centre in the middle.
        int width = 0, height = 0;
        std::vector<uint32_t> px;
        // Rendering runs on the UI thread, which owns the window, and the driver thread reads the
        // copied pixels afterwards.
        d.onUiThread([&] { px = plat::ui::renderPixels(sheet(d), &width, &height); });
        RECT client{};
        GetClientRect(sheet(d), &client);
        ASSERT_GT(width, 0);
        // The pixels lie row after row, so the index is the row times the width plus the column:
        // row 51, and a column counted back from the right edge of the client area so that it
        // follows the sheet's width.
        EXPECT_EQ(px[static_cast<size_t>((1 + 22 + 28) * width + 1 + client.right - 8 - 25)], 0xF2A900u);
        EXPECT_EQ(d.read(d.control(sheet(d), 40202)).checked, BST_CHECKED);
        ASSERT_TRUE(d.click(d.control(sheet(d), 40201)));
        EXPECT_EQ(buttons(d), "-N-");
        // Choosing decline again has to take Next away, so the button follows the current choice
        // and not the first click.
        ASSERT_TRUE(d.click(d.control(sheet(d), 40202)));
        EXPECT_EQ(buttons(d), "---");
        d.click(d.control(sheet(d), 40201));
        ASSERT_TRUE(d.press(sheet(d), L"next"));
        EXPECT_EQ(shown(d), 405u);
        d.press(sheet(d), L"cancel");
        d.press(sheet(d), L"finish");
    });
    EXPECT_EQ(exit, static_cast<ULONG>(QCFGWIZ_EXIT_SUSPEND));
}

TEST_F(WizardFlow, WithoutALicenceTextNextNeverComes)
{
    // No licence file is created in this test, so even the accept button must leave Next disabled.
    run(0x82, [&](Driver &d) {
        ASSERT_TRUE(d.click(d.control(sheet(d), 40201)));
        EXPECT_EQ(buttons(d), "---");
        d.press(sheet(d), L"cancel");
        // Cancel asks in a box on the licence page, whereas the test above reached the cancel page
        // from the summary.
        answer(d, IDYES);
    });
}

TEST_F(WizardFlow, ASecondInitialisationAddsNoPageTwice)
{
    CQuorSetupWizard sheetObject;
    sheetObject.initialize(0x89);
    // 0x8D is 0x89 with 0x4 added, the flag of the folder page. Only that page may be new, since
    // adding the earlier ones again would raise the count above 4.
    sheetObject.initialize(0x8D);
    EXPECT_EQ(sheetObject.GetPageCount(), 4);
    EXPECT_NE(sheetObject.m_pInstallDir, nullptr);
}

} // namespace
