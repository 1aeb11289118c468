// The RAM cache dialog: the sizes offered by Windows width and the debug bit, the driver's size
// preselected, the size controls following the two radios, and OK's bounds.
#include "l1_setting_dlg.h"

#include "dialog_fixture.h"

namespace
{

using Rows = std::vector<std::wstring>;

// What the dialog is told about the computer. The defaults describe 64-bit Windows with 8192 MB of
// memory and a driver cache of 262144 KB, which is 256 MB; a test changes only the fields it is
// about.
struct Machine
{
    BOOL win64 = TRUE;
    DWORD physMB = 8192;
    DWORD drvL1KB = 262144;
    DWORD debug = 0;
    BOOL pending = FALSE;
};

class L1SettingDialog : public DialogTest
{
  protected:
    // Runs the dialog for `m` while `user` acts on it; the dialog object comes back for its results.
    void run(CL1SettingDlg &dlg, const Machine &m, const std::function<void(plat::ui::Driver &, HWND)> &user)
    {
        // The dialog gets its input through these members, so they must all be set before DoModal
        // builds the controls.
        dlg.m_bWin64 = m.win64;
        dlg.m_ulPhysMemMB = m.physMB;
        dlg.m_ulAvailMemMB = m.physMB / 2;
        // The current size is 128 MB and differs from the driver's default of 256 MB, so a control
        // showing the wrong one of the two is noticed.
        dlg.m_ulCurrentL1SizeKB = 131072;
        dlg.m_ulDebug = m.debug;
        dlg.m_bChangePending = m.pending;
        dlg.m_ulDrvL1SizeKB = m.drvL1KB;
        plat::ScopedVirtualClock clock;
        driven<INT_PTR>([&] { return dlg.DoModal(); },
                        [&](plat::ui::Driver &d) {
                            ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
                            HWND w = d.findDialog(613);
                            ASSERT_NE(w, nullptr);
                            user(d, w);
                            // A test that pressed OK or closed the window has already ended the
                            // dialog. Otherwise it is escaped here, because DoModal would not
                            // return and the join in driven would never be reached.
                            if (d.findDialog(613))
                                d.escape(w);
                        });
    }
    // The controls that follow the enable and disable radios as one group. The message text 6026
    // and the OK button 6030 are left out because they follow rules of their own.
    static constexpr int kSizeControls[] = {6033, 6034, 6038, 6031, 6032, 6025, 6027, 6028, 6029, 6035};
};

TEST_F(L1SettingDialog, TheDriversSizeIsPreselectedAndTheTextsFilled)
{
    CL1SettingDlg dlg;
    run(dlg, {}, [](plat::ui::Driver &d, HWND w) {
        auto size = d.read(d.control(w, 6029));
        EXPECT_EQ(size.rows, (Rows{L"16", L"32", L"64", L"128", L"192", L"256"}));
        // The driver's 262144 KB are 256 MB, the sixth row, so the index is 5.
        EXPECT_EQ(size.selection, 5);
        EXPECT_EQ(d.read(d.control(w, 6028)).text, L"( Recommended Capacity : 256 MB )");
        EXPECT_EQ(d.read(d.control(w, 6033)).text, L" 8192 MB");
        EXPECT_EQ(d.read(d.control(w, 6034)).text, L" 128 MB");
        EXPECT_EQ(d.read(d.control(w, 6038)).text, L""); // no change pending
        EXPECT_EQ(d.read(d.control(w, 6025)).text, L"");
        EXPECT_EQ(d.read(d.control(w, 6046)).text, L"Setting of the Cache");
        EXPECT_EQ(d.read(d.control(w, 6047)).text, L"Setup cache capacity or enable / disable the cache.");
        EXPECT_EQ(d.read(d.control(w, 6036)).checked, BST_CHECKED);
        EXPECT_FALSE(d.read(d.control(w, 6030)).enabled); // until something changes
        EXPECT_FALSE(d.read(d.control(w, 6026)).visible);
        // Row 2 is 64 MB. Selecting it also enables OK, which was still disabled above, and the
        // result comes back in KB as 65536.
        EXPECT_TRUE(d.select(d.control(w, 6029), 2));
        EXPECT_TRUE(d.click(d.control(w, 6030)));
    });
    EXPECT_EQ(dlg.m_nResultCode, 1);
    EXPECT_EQ(dlg.m_ulL1SizeKB, 64u * 1024);
}

TEST_F(L1SettingDialog, TheOfferFollowsWindowsWidthAndTheDebugBit)
{
    struct Case
    {
        BOOL win64;
        DWORD debug;
        Rows rows;
        const wchar_t *recommended;
    } cases[] = {
        {FALSE, 0, {L"16", L"32"}, L"( Recommended Capacity : 32 MB )"},
        {FALSE,
         1,
         {L"16", L"32", L"64", L"128", L"192", L"256", L"384", L"512", L"768", L"1024"},
         L"( Recommended Capacity : 32 MB )"},
        {TRUE,
         1,
         {L"16", L"32", L"64", L"128", L"192", L"256", L"384", L"512", L"768", L"1024"},
         L"( Recommended Capacity : 256 MB )"},
    };
    for (const Case &c : cases)
    {
        CL1SettingDlg dlg;
        Machine m;
        m.win64 = c.win64;
        m.debug = c.debug;
        // This is less memory than the 4095 MB that limit the size to 512 MB in the refusal test,
        // yet with the debug bit 1024 MB is accepted here.
        m.physMB = 2048;
        run(dlg, m, [&](plat::ui::Driver &d, HWND w) {
            EXPECT_EQ(d.read(d.control(w, 6029)).rows, c.rows);
            EXPECT_EQ(d.read(d.control(w, 6028)).text, c.recommended);
            // The last size offered: without the debug bit always within the bounds; with it, no bound.
            EXPECT_TRUE(d.select(d.control(w, 6029), static_cast<int>(c.rows.size()) - 1));
            EXPECT_TRUE(d.click(d.control(w, 6030)));
        });
        EXPECT_EQ(dlg.m_nResultCode, 1) << c.win64 << c.debug;
        // The rows are in MB and the result is in KB, so a last row of 32 must give 32768 and one
        // of 1024 must give 1048576.
        EXPECT_EQ(dlg.m_ulL1SizeKB, std::stoul(c.rows.back()) * 1024);
    }
}

TEST_F(L1SettingDialog, CacheOffDisablesTheSizeUntilEnabledAndOkTurnsItOff)
{
    CL1SettingDlg dlg;
    Machine m;
    // A driver size of zero is how the dialog learns that the cache is off, and it opens with the
    // disable radio checked.
    m.drvL1KB = 0;
    m.pending = TRUE;
    run(dlg, m, [](plat::ui::Driver &d, HWND w) {
        EXPECT_EQ(d.read(d.control(w, 6037)).checked, BST_CHECKED);
        EXPECT_EQ(d.read(d.control(w, 6036)).checked, BST_UNCHECKED);
        for (int id : kSizeControls)
            EXPECT_FALSE(d.read(d.control(w, id)).enabled) << id;
        EXPECT_EQ(d.read(d.control(w, 6038)).text, L" 0 MB"); // pending: the driver's size
        EXPECT_FALSE(d.read(d.control(w, 6030)).enabled);
        // Enable: the recommended size, the controls back; Disable again: OK stays usable.
        EXPECT_TRUE(d.click(d.control(w, 6036)));
        // Row 5 is 256 MB, the recommended size for 64-bit Windows. It is filled in because the
        // driver's zero offers nothing to preselect.
        EXPECT_EQ(d.read(d.control(w, 6029)).selection, 5);
        for (int id : kSizeControls)
            EXPECT_TRUE(d.read(d.control(w, id)).enabled) << id;
        EXPECT_TRUE(d.click(d.control(w, 6037)));
        EXPECT_FALSE(d.read(d.control(w, 6029)).enabled);
        EXPECT_TRUE(d.click(d.control(w, 6030)));
    });
    EXPECT_EQ(dlg.m_nResultCode, 1);
    // Turning the cache off is an accepted result like any other: the code is 1 and the size is
    // zero.
    EXPECT_EQ(dlg.m_ulL1SizeKB, 0u);
}

TEST_F(L1SettingDialog, AnUnlistedSizeIsRefusedAndTheDialogStays)
{
    struct Case
    {
        DWORD physMB;
        const wchar_t *message;
    } cases[] = {{8192, L"Setting is wrong. Please set it within 16 MB- 1024 MB."},
                 {4095, L"Setting is wrong. Please set it within 16 MB- 512 MB."}};
    for (const Case &c : cases)
    {
        CL1SettingDlg dlg;
        Machine m;
        // 40960 KB are 40 MB, which lies between the offered 32 and 64, so no row matches and the
        // selection is -1.
        m.drvL1KB = 40960;
        m.physMB = c.physMB;
        int codeWhileOpen = -1;
        run(dlg, m, [&](plat::ui::Driver &d, HWND w) {
            EXPECT_EQ(d.read(d.control(w, 6029)).selection, -1);
            // The enable radio makes OK usable but does not fill in the recommended size here,
            // unlike when the cache was off. OK is therefore pressed with nothing selected.
            EXPECT_TRUE(d.click(d.control(w, 6036)));
            EXPECT_EQ(d.read(d.control(w, 6029)).selection, -1);
            EXPECT_TRUE(d.click(d.control(w, 6030)));
            EXPECT_EQ(d.findDialog(613), w);
            EXPECT_EQ(d.read(d.control(w, 6026)).text, c.message);
            // The code has to be read while the dialog is open: the refusal sets it to 2, and
            // closing the window then replaces that with 0. The starting value of -1 shows whether
            // this line was reached.
            codeWhileOpen = dlg.m_nResultCode;
            EXPECT_TRUE(d.close(w));
        });
        EXPECT_EQ(codeWhileOpen, 2);
        EXPECT_EQ(dlg.m_nResultCode, 0);      // closed: cancelled
        EXPECT_EQ(dlg.m_ulL1SizeKB, 0xFFFFu); // the size keeps its last value
    }
}

} // namespace
