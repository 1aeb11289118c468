// Wizard property sheets: pages made at first activation, the wizard buttons and their answers,
// posted button changes and presses, cancel through the button and the close box, pages added while
// the sheet runs, and the header band.
#include "afxdlgs.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"
#include "plat/ui/script.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Each test builds a sheet with its pages, runs it modally on the test's own thread through
// driven(), and lets a script on a second thread press buttons and read controls. The sheet and
// its pages append an entry here whenever the framework calls one of their overrides, so the order
// of entries is the order of calls. Tests that check the log clear it first, because it outlives
// them, and read it back once the modal loop has ended or from a page's own hook.
std::vector<std::string> g_log;

// A page whose answers are plain members, so a test can set them up front or change them between
// two presses; each override logs its call before it answers.
class CLogPage : public CPropertyPage
{
  public:
    // The title and subtitle are string resource ids for the header band; 0 leaves the band's
    // title empty, as the first test checks on its third page.
    CLogPage(UINT id, const char *name, UINT title = 0, UINT subtitle = 0)
        : CPropertyPage(id, 0, title, subtitle), m_name(name)
    {
    }
    std::string m_name;
    DWORD m_buttons = PSWIZB_BACK | PSWIZB_NEXT;
    // Returned as is from OnWizardNext: 0 moves on to the following page, -1 stays, and a page's
    // template id jumps to that page. m_back works the same way for Back.
    LRESULT m_next = 0;
    LRESULT m_back = 0;
    BOOL m_allowCancel = TRUE;
    // Runs inside OnSetActive, between the "active" and "active done" entries, so a test can tell
    // what happens during an activation from what happens after it.
    std::function<void()> m_onActive;
    std::function<void()> m_onCancel;

    CPropertySheet *sheet() const
    {
        // The lookup finds the C++ object already attached to the parent window. It needs the
        // page's own window to exist, so call this from the page's handlers and not before the
        // sheet runs.
        return static_cast<CPropertySheet *>(CWnd::FromHandlePermanent(::GetParent(m_hWnd)));
    }
    BOOL OnInitDialog() override
    {
        g_log.push_back(m_name + " init");
        return CPropertyPage::OnInitDialog();
    }
    BOOL OnSetActive() override
    {
        g_log.push_back(m_name + " active " + std::to_string(sheet()->GetActiveIndex()));
        // The wizard buttons belong to the sheet and are shared by its pages, so each activation
        // asks for its own set. This comes before the hook, which lets a hook see that the change
        // has not yet taken effect.
        sheet()->SetWizardButtons(m_buttons);
        if (m_onActive)
            m_onActive();
        g_log.push_back(m_name + " active done");
        return CPropertyPage::OnSetActive();
    }
    LRESULT OnWizardNext() override
    {
        g_log.push_back(m_name + " next");
        return m_next;
    }
    LRESULT OnWizardBack() override
    {
        g_log.push_back(m_name + " back");
        return m_back;
    }
    BOOL OnQueryCancel() override
    {
        g_log.push_back(m_name + " query cancel");
        // The hook runs before the answer is given, so it can add or switch pages while the sheet
        // still waits to hear whether it may close.
        if (m_onCancel)
            m_onCancel();
        return m_allowCancel;
    }
    BOOL OnWizardFinish() override
    {
        g_log.push_back(m_name + " finish");
        return TRUE;
    }
};

class CTestSheet : public CPropertySheet
{
  public:
    CTestSheet() : CPropertySheet(330u)
    {
        // Added to the flags before DoModal, since the sheet takes its wizard layout and header
        // band from them when it is created.
        m_psh.dwFlags |= PSH_WIZARD97 | PSH_HEADER;
    }
    BOOL OnInitDialog() override
    {
        g_log.push_back("sheet init");
        return CPropertySheet::OnInitDialog();
    }
};

// Runs the sheet modally on this thread while `script` drives it from a thread of its own.
INT_PTR driven(CPropertySheet &sheet, const std::function<void(plat::ui::Driver &)> &script)
{
    // Taken here because inside the lambda the call would give the driver thread's id.
    const DWORD ui = GetCurrentThreadId();
    std::thread driver;
    INT_PTR result = 0;
    {
        plat::Clock::Participant participant;
        // The thread must start before DoModal, which blocks until the sheet ends. Capturing by
        // reference works because the join below comes before any of these locals go away.
        driver = std::thread([&] {
            plat::ui::Driver d(ui);
            d.settle();
            // A failed ASSERT in a script returns from the script only, so the check after it
            // still runs.
            script(d);
            // A failed step leaves the sheet open: end it so the test reports instead of hanging.
            if (d.settle() != plat::ui::Driver::State::Ended)
                d.onUiThread([&] { ::EndDialog(sheet.m_hWnd, 0); });
        });
        result = sheet.DoModal();
    }
    // After the join, everything the script wrote into the test's locals can be read by the
    // caller.
    driver.join();
    return result;
}

bool enabled(plat::ui::Driver &d, HWND sheet, int id)
{
    plat::ui::ControlInfo info = d.read(d.control(sheet, id));
    // A hidden button counts as not enabled, whatever its enabled state.
    return info.enabled && info.visible;
}

size_t count(const std::string &entry)
{
    // Entries are compared whole: "first active 0" does not count "first active done".
    return static_cast<size_t>(std::count(g_log.begin(), g_log.end(), entry));
}

TEST(UiPropertySheet, PagesAreMadeOnceAndTheWizardButtonsAnswerAsTheirPagesSay)
{
    plat::ScopedVirtualClock clock;
    g_log.clear();
    CTestSheet sheet;
    CLogPage first(320, "first", 331, 332), second(321, "second", 333, 334), third(322, "third");
    first.m_buttons = PSWIZB_NEXT;
    third.m_buttons = PSWIZB_BACK | PSWIZB_FINISH;
    second.m_next = -1; // stays until told otherwise
    // The walk is 320, 321, 321 again (held by -1), 322, back to 320, then 321 and 322 once more,
    // and Finish.
    third.m_back = 320; // a template id: that page
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    sheet.AddPage(&third);
    INT_PTR result = driven(sheet, [&](plat::ui::Driver &d) {
        ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
        HWND s = d.findDialog(320);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(d.read(s).text, L"Sheet caption");
        EXPECT_EQ(d.read(d.control(s, 0x3027)).text, L"First title");
        EXPECT_EQ(d.read(d.control(s, 0x3028)).text, L"First subtitle");
        EXPECT_FALSE(enabled(d, s, 0x3023));
        EXPECT_TRUE(enabled(d, s, 0x3024));
        EXPECT_FALSE(d.read(d.control(s, 0x3025)).visible);
        std::string why;
        EXPECT_FALSE(d.press(s, L"back", &why)) << "a user cannot click a disabled Back";
        ASSERT_TRUE(d.press(s, L"next"));
        // A page is looked up by its template id, but the window found is the sheet, so the same
        // handle serves for the whole run.
        EXPECT_EQ(d.findDialog(321), s);
        EXPECT_EQ(d.findDialog(320), nullptr) << "the first page is hidden";
        EXPECT_EQ(d.read(d.control(s, 0x3027)).text, L"Second title");
        ASSERT_TRUE(d.press(s, L"next"));
        EXPECT_EQ(d.findDialog(321), s) << "-1 keeps the page";
        // Set from the driver's thread between two presses; the page reads it when the next press
        // reaches OnWizardNext.
        second.m_next = 0;
        ASSERT_TRUE(d.press(s, L"next"));
        EXPECT_EQ(d.findDialog(322), s);
        EXPECT_TRUE(enabled(d, s, 0x3025));
        EXPECT_FALSE(d.read(d.control(s, 0x3024)).visible) << "Finish stands in Next's place";
        EXPECT_EQ(d.read(d.control(s, 0x3027)).text, L"") << "a page without a header title";
        ASSERT_TRUE(d.press(s, L"back"));
        EXPECT_EQ(d.findDialog(320), s) << "the id jumped over the second page";
        ASSERT_TRUE(d.press(s, L"next"));
        ASSERT_TRUE(d.press(s, L"next"));
        ASSERT_TRUE(d.press(s, L"finish"));
        EXPECT_EQ(d.settle(), plat::ui::Driver::State::Ended);
    });
    EXPECT_EQ(result, ID_WIZFINISH);
    EXPECT_EQ(count("first init"), 1u);
    EXPECT_EQ(count("second init"), 1u);
    // Once at the start and once after the jump back, while the init entry above stays at one: a
    // page's window is kept between activations.
    EXPECT_EQ(count("first active 0"), 2u);
    EXPECT_EQ(count("third active 2"), 2u);
    EXPECT_EQ(g_log.front(), "sheet init");
    EXPECT_EQ(g_log.back(), "third finish");
    // The page object is a local and lives on, but its window went with the sheet.
    EXPECT_EQ(first.m_hWnd, nullptr);
}

TEST(UiPropertySheet, PressesRunAfterTheHandlerAndButtonChangesArePosted)
{
    plat::ScopedVirtualClock clock;
    g_log.clear();
    CTestSheet sheet;
    CLogPage first(320, "first"), second(321, "second"), third(322, "third");
    // Starts as true so that the check at the end also fails if the hook never ran.
    bool backBefore = true;
    // The second page passes itself by: it presses Next from inside its activation.
    second.m_onActive = [&] {
        // The entry is logged before the hook runs, so the count is 1 only during the first
        // activation. The later one comes from the third page, whose Back is enabled, and would
        // overwrite the result.
        if (count("second active 1") == 1)
            backBefore = ::IsWindowEnabled(::GetDlgItem(::GetParent(second.m_hWnd), ID_WIZBACK));
        second.sheet()->PressButton(PSBTN_NEXT);
    };
    second.m_buttons = PSWIZB_BACK | PSWIZB_NEXT;
    first.m_buttons = PSWIZB_NEXT;
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    sheet.AddPage(&third);
    driven(sheet, [&](plat::ui::Driver &d) {
        HWND s = d.findDialog(320);
        ASSERT_TRUE(d.press(s, L"next"));
        EXPECT_EQ(d.findDialog(322), s);
        ASSERT_TRUE(d.press(s, L"back"));
        EXPECT_EQ(d.findDialog(322), s) << "the second page pressed Next again";
        d.press(s, L"cancel");
    });
    EXPECT_FALSE(backBefore) << "the first page's buttons still held while the second activated";
    const std::vector<std::string> want = {"second active 1", "second active done", "second next",
                                           "third active 2"};
    // The four entries must be adjacent: "second next" straight after "second active done" shows
    // that the press was not handled inside the hook.
    auto at = std::search(g_log.begin(), g_log.end(), want.begin(), want.end());
    EXPECT_NE(at, g_log.end()) << "the press ran after the activation had returned";
}

TEST(UiPropertySheet, CancelAsksThePageAndAPageAddedWhileRunningTakesOver)
{
    plat::ScopedVirtualClock clock;
    g_log.clear();
    CTestSheet sheet;
    CLogPage first(320, "first"), late(323, "late");
    first.m_allowCancel = FALSE;
    late.m_buttons = PSWIZB_FINISH;
    // Like a wizard's cancel page: appended and shown instead of closing.
    first.m_onCancel = [&] {
        // Only the first cancel adds the page; a later one would find two pages and change
        // nothing.
        if (sheet.GetPageCount() == 1)
        {
            sheet.AddPage(&late);
            sheet.SetActivePage(&late);
            ::EnableWindow(::GetDlgItem(sheet.m_hWnd, IDCANCEL), FALSE);
        }
    };
    sheet.AddPage(&first);
    INT_PTR result = driven(sheet, [&](plat::ui::Driver &d) {
        HWND s = d.findDialog(320);
        ASSERT_TRUE(d.press(s, L"cancel"));
        EXPECT_EQ(d.findDialog(323), s);
        EXPECT_EQ(sheet.GetActiveIndex(), 1);
        std::string why;
        EXPECT_FALSE(d.press(s, L"cancel", &why));
        ASSERT_TRUE(d.close(s)) << "the close box still cancels";
        EXPECT_EQ(d.settle(), plat::ui::Driver::State::Ended);
    });
    EXPECT_EQ(result, IDCANCEL);
    // The close box asked the page active by then, "late", whose default answer lets the sheet end
    // with IDCANCEL.
    EXPECT_EQ(count("first query cancel"), 1u);
    EXPECT_EQ(count("late query cancel"), 1u);
}

TEST(UiPropertySheet, AScriptPressesTheSheetsButtons)
{
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    ASSERT_TRUE(
        plat::ui::parseScript("window 320\npress next\nwindow 321\npress finish\nend\n", &lines, &error))
        << error;
    plat::ScopedVirtualClock clock;
    g_log.clear();
    CTestSheet sheet;
    CLogPage first(320, "first"), second(321, "second");
    second.m_buttons = PSWIZB_BACK | PSWIZB_FINISH;
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    plat::ui::ScriptResult run;
    EXPECT_EQ(driven(sheet, [&](plat::ui::Driver &d) { run = plat::ui::runScript(d, lines, "."); }),
              ID_WIZFINISH);
    EXPECT_TRUE(run.ok) << run.line << ": " << run.message;
    // A press that names no button is refused when the script is parsed, before anything runs.
    EXPECT_FALSE(plat::ui::parseScript("press\n", &lines, &error));
}

TEST(UiPropertySheet, TheWizardButtonsSpeakTheProcesssUiLanguage)
{
    struct Case
    {
        // The preferred list comes before the user's language, which counts only when the list is
        // empty (second case). A French preference (0x040C) gives the English texts.
        std::vector<LANGID> preferred;
        LANGID user;
        const wchar_t *back, *next, *finish, *cancel;
    } cases[] = {
        {{0x0411}, 0x0409, L"< 戻る(&B)", L"次へ(&N) >", L"完了", L"キャンセル"},
        {{}, 0x0411, L"< 戻る(&B)", L"次へ(&N) >", L"完了", L"キャンセル"},
        {{0x0409}, 0x0411, L"< &Back", L"&Next >", L"&Finish", L"Cancel"},
        {{0x040C}, 0x0409, L"< &Back", L"&Next >", L"&Finish", L"Cancel"},
    };
    for (const Case &c : cases)
    {
        plat::ui::res::setPreferredUiLanguages(c.preferred);
        plat::ui::res::setUserUiLanguage(c.user);
        plat::ScopedVirtualClock clock;
        CTestSheet sheet;
        CLogPage first(320, "first");
        sheet.AddPage(&first);
        driven(sheet, [&](plat::ui::Driver &d) {
            HWND s = d.findDialog(320);
            EXPECT_EQ(d.read(d.control(s, ID_WIZBACK)).text, c.back);
            EXPECT_EQ(d.read(d.control(s, ID_WIZNEXT)).text, c.next);
            EXPECT_EQ(d.read(d.control(s, ID_WIZFINISH)).text, c.finish);
            EXPECT_EQ(d.read(d.control(s, IDCANCEL)).text, c.cancel);
            d.press(s, L"cancel");
        });
    }
    // These settings are process-wide, so they are put back for the tests that follow.
    plat::ui::res::setPreferredUiLanguages({});
    plat::ui::res::setUserUiLanguage(0x0409);
}

TEST(UiPropertySheet, TheHeaderBandIsDrawnWhite)
{
    plat::ScopedVirtualClock clock;
    g_log.clear();
    CTestSheet sheet;
    CLogPage first(320, "first", 331, 332);
    sheet.AddPage(&first);
    driven(sheet, [&](plat::ui::Driver &d) {
        HWND s = d.findDialog(320);
        int width = 0, height = 0;
        std::vector<uint32_t> pixels;
        // Rendering runs on the thread that owns the windows, as the driver runs on another.
        d.onUiThread([&] { pixels = plat::ui::renderPixels(s, &width, &height); });
        ASSERT_GT(width, 0);
        // Below the caption, right of the title: the band; below the band: the dialog face.
        EXPECT_EQ(pixels[static_cast<size_t>(30 * width + width - 20)], 0xFFFFFFu);
        EXPECT_NE(pixels[static_cast<size_t>(100 * width + width - 20)], 0xFFFFFFu);
        d.press(s, L"cancel");
    });
}

TEST(UiPropertySheet, TheHeaderBitmapShowsOnTheBandAndTheWatermarkOnAPageWithoutHeader)
{
    plat::ScopedVirtualClock clock;
    g_log.clear();
    CTestSheet sheet;
    sheet.m_psh.dwFlags |= PSH_WATERMARK;
    sheet.m_psh.pszbmHeader = MAKEINTRESOURCEW(340);    // 20 x 16, red
    sheet.m_psh.pszbmWatermark = MAKEINTRESOURCEW(341); // 30 x 40, blue
    CLogPage inner(320, "inner", 331, 332), outer(321, "outer");
    outer.m_psp.dwFlags |= PSP_HIDEHEADER;
    outer.m_buttons = PSWIZB_BACK | PSWIZB_FINISH;
    sheet.AddPage(&inner);
    sheet.AddPage(&outer);
    driven(sheet, [&](plat::ui::Driver &d) {
        HWND s = d.findDialog(320);
        ASSERT_NE(s, nullptr);
        // Each call renders the sheet anew, so it shows the page active at that moment.
        auto pixel = [&](int x, int y) { // client coordinates of the sheet
            int width = 0, height = 0;
            std::vector<uint32_t> pixels;
            d.onUiThread([&] { pixels = plat::ui::renderPixels(s, &width, &height); });
            // Skips the frame's 1 pixel and the caption's 22: client (5, 5) is row 28, column 6 of
            // the image.
            return pixels[static_cast<size_t>((1 + 22 + y) * width + 1 + x)];
        };
        RECT client{};
        GetClientRect(s, &client);
        const int right = client.right;
        // The header bitmap: right-aligned in the band with a margin, centred in its height.
        EXPECT_EQ(pixel(right - 8 - 10, 28), 0xCC0000u);
        // The bitmap is 20 wide and ends 8 from the right edge, so it starts at right - 28. The
        // check above, at right - 18, hits its middle; right - 33 lies beside it.
        EXPECT_EQ(pixel(right - 8 - 25, 28), 0xFFFFFFu);
        EXPECT_NE(pixel(5, 100), 0x0000CCu) << "no watermark on a page with a header";
        d.press(s, L"next");
        d.settle();
        // The page without a header: the watermark on its left, white beside it, no header bitmap.
        EXPECT_EQ(pixel(5, 5), 0x0000CCu);
        // The last pixel of the 30 x 40 watermark, which shows that it sits unscaled in the top
        // left corner; x 40 below is past its side.
        EXPECT_EQ(pixel(29, 39), 0x0000CCu);
        EXPECT_EQ(pixel(40, 5), 0xFFFFFFu);
        EXPECT_EQ(pixel(right - 8 - 10, 28), 0xFFFFFFu);
        d.press(s, L"back");
        d.settle();
        EXPECT_EQ(pixel(right - 8 - 10, 28), 0xCC0000u);
        EXPECT_NE(pixel(5, 5), 0x0000CCu);
        d.press(s, L"cancel");
    });
}

} // namespace
