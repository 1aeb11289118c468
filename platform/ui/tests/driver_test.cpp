// The test driver on a dialog run by the UI thread, and the renderer's pixels.
#include "commctrl.h"
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace
{

// Its own address is the lookup key, so the module found is the one this test code is linked into,
// which is where dialogs 300 and 301 are loaded from.
HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

// Returning TRUE tells the dialog manager that a message was handled, and FALSE leaves it to the
// default handling. OK ends the dialog with 11 instead of IDOK, so a test that sees 11 knows that
// this branch ran.
INT_PTR CALLBACK testDialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG)
    {
        // The order of insertion fixes the indices: "Disk 1" is row 1, and index 3 is one past the
        // end. The first test relies on both.
        for (const wchar_t *row : {L"Disk 0", L"Disk 1", L"Disk 2"})
            SendDlgItemMessageW(dlg, 1005, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
        // With the progress bar's default range of 0 to 100, 50 fills half of it. The render test
        // samples one pixel on each side of that middle.
        SendDlgItemMessageW(dlg, 1004, PBM_SETPOS, 50, 0);
        return TRUE;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK)
    {
        SetDlgItemTextW(dlg, 1001, L"closing");
        EndDialog(dlg, 11);
        return TRUE;
    }
    // The dialog manager turns the Escape key into this command. A dialog procedure has to end a
    // modal dialog itself, so without this branch Escape would leave it open.
    if (msg == WM_COMMAND && LOWORD(wParam) == IDCANCEL)
    {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// Runs dialog 300 modally on this thread while `script` drives it from a thread of its own.
INT_PTR driven(const std::function<void(plat::ui::Driver &)> &script)
{
    // Taken here because the same call inside the lambda would give the id of the driver thread.
    const DWORD ui = GetCurrentThreadId();
    std::thread driver;
    INT_PTR result = 0;
    {
        // Lives only as long as the dialog runs. The block closes before the join, so this thread
        // no longer counts on the clock while it waits for a script that may still be settling.
        plat::Clock::Participant participant;
        // The thread starts before the dialog exists, so a script has to settle before it looks
        // for the dialog. Capturing by reference works because the join comes before this function
        // returns.
        driver = std::thread([&] {
            plat::ui::Driver d(ui);
            script(d);
        });
        result = DialogBoxParamW(self(), MAKEINTRESOURCEW(300), nullptr, testDialog, 0);
    }
    // The scripts write to locals of the calling test, so they must have finished before the
    // caller reads those. Destroying a thread that is still joinable would also terminate the
    // program.
    driver.join();
    return result;
}

TEST(UiDriver, ReadsActsAndIsRefusedWhereAUserWouldBe)
{
    plat::ScopedVirtualClock clock;
    // Starts with a value other than the expected Ended, so a script that stops early cannot pass
    // the last check.
    plat::ui::Driver::State end = plat::ui::Driver::State::Idle;
    std::string refusedDisabled, refusedHidden;
    plat::ui::ControlInfo edit, check, list, bar;
    EXPECT_EQ(driven([&](plat::ui::Driver &d) {
                  ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
                  HWND dlg = d.findDialog(300);
                  ASSERT_NE(dlg, nullptr);
                  EXPECT_EQ(d.findWindow(L"Test dialog"), dlg);
                  // Controls 1007 and 1006 are the disabled and the hidden one. A refused click
                  // returns false and puts its reason into the string, which is compared after the
                  // dialog has closed.
                  EXPECT_FALSE(d.click(d.control(dlg, 1007), &refusedDisabled));
                  EXPECT_FALSE(d.click(d.control(dlg, 1006), &refusedHidden));
                  // The edit box drops the letter: "12x3" is typed, the call still reports
                  // success, and the box then reads "123".
                  EXPECT_TRUE(d.type(d.control(dlg, 1002), L"12x3"));
                  EXPECT_TRUE(d.click(d.control(dlg, 1003)));
                  EXPECT_TRUE(d.select(d.control(dlg, 1005), 1));
                  EXPECT_FALSE(d.select(d.control(dlg, 1005), 3));
                  // The controls are read into plain values before OK is clicked, because their
                  // windows are gone once the dialog has ended.
                  edit = d.read(d.control(dlg, 1002));
                  check = d.read(d.control(dlg, 1003));
                  list = d.read(d.control(dlg, 1005));
                  bar = d.read(d.control(dlg, 1004));
                  EXPECT_TRUE(d.click(d.control(dlg, IDOK)));
                  end = d.settle();
              }),
              11);
    EXPECT_EQ(refusedDisabled, "the window is disabled");
    EXPECT_EQ(refusedHidden, "the window is hidden");
    EXPECT_EQ(edit.text, L"123");
    EXPECT_EQ(check.checked, BST_CHECKED);
    EXPECT_EQ(list.rows, (std::vector<std::wstring>{L"Disk 0", L"Disk 1", L"Disk 2"}));
    EXPECT_EQ(list.selection, 1);
    EXPECT_EQ(bar.position, 50);
    EXPECT_EQ(end, plat::ui::Driver::State::Ended);
}

TEST(UiDriver, EscapeCancelsAndADisabledOwnerRefusesClicks)
{
    plat::ScopedVirtualClock clock;
    EXPECT_EQ(driven([](plat::ui::Driver &d) {
                  d.settle();
                  HWND dlg = d.findDialog(300);
                  // The dialog is disabled, not its button. The click on OK must still be refused,
                  // since a disabled parent keeps input from its children.
                  d.onUiThread([dlg] { EnableWindow(dlg, FALSE); });
                  std::string why;
                  EXPECT_FALSE(d.click(d.control(dlg, IDOK), &why));
                  EXPECT_EQ(why, "the window is disabled");
                  // Undone before the escape, which has to get through: it ends the dialog through
                  // IDCANCEL, and only then can driven() return.
                  d.onUiThread([dlg] { EnableWindow(dlg, TRUE); });
                  EXPECT_TRUE(d.escape(dlg));
              }),
              IDCANCEL);
}

TEST(UiDriver, AProgramBlockedOnNothingIsStuck)
{
    plat::ScopedVirtualClock clock;
    // Static because a lambda must capture nothing to convert to a DLGPROC, and a static local can
    // be used without a capture.
    static HANDLE s_never;
    s_never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    plat::ui::Driver::State state = plat::ui::Driver::State::Idle;
    DLGPROC proc = [](HWND dlg, UINT msg, WPARAM, LPARAM) -> INT_PTR {
        if (msg == WM_APP)
        {
            WaitForSingleObject(s_never, INFINITE); // a wait no user action answers
            EndDialog(dlg, 0);
            return TRUE;
        }
        return FALSE;
    };
    const DWORD ui = GetCurrentThreadId();
    std::thread driver;
    {
        plat::Clock::Participant participant;
        driver = std::thread([&] {
            plat::ui::Driver d(ui);
            d.settle();
            // Posted, not sent: SendMessageW would hold this thread until the handler returned,
            // and the handler waits for an event that this thread sets.
            PostMessageW(d.findDialog(301), WM_APP, 0, 0);
            state = d.settle();
            // Only after the state has been recorded. This releases the handler, which ends the
            // dialog and lets the UI thread reach the join.
            SetEvent(s_never);
        });
        DialogBoxParamW(self(), MAKEINTRESOURCEW(301), nullptr, proc, 0);
    }
    driver.join();
    CloseHandle(s_never);
    EXPECT_EQ(state, plat::ui::Driver::State::Stuck);
}

TEST(UiRender, PixelsFollowTheControlsAndTheLanguage)
{
    // A modeless dialog needs no message loop here: WM_INITDIALOG is handled inside the create
    // call, so the bar already stands at 50.
    HWND dlg = CreateDialogParamW(self(), MAKEINTRESOURCEW(300), nullptr, testDialog, 0);
    ASSERT_NE(dlg, nullptr);
    int width = 0, height = 0;
    std::vector<uint32_t> px = plat::ui::renderPixels(dlg, &width, &height);
    RECT bar;
    GetWindowRect(GetDlgItem(dlg, 1004), &bar);
    // The frame is 1 pixel and the caption 22 above the client area; the bar is half full.
    const int y = 1 + 22 + (bar.top + bar.bottom) / 2;
    // For example, a bar from x 10 to 110 gives 1 + 10 + 25 = 36 and 1 + 10 + 75 = 86, on either
    // side of the fill's end near 61.
    const int quarter = 1 + bar.left + (bar.right - bar.left) / 4;
    const int threeQuarters = 1 + bar.left + 3 * (bar.right - bar.left) / 4;
    // The pixels are 0xRRGGBB, the reverse of a COLORREF: this is red 0x06, green 0xB0, blue 0x25.
    EXPECT_EQ(px[static_cast<size_t>(y * width + quarter)], 0x06B025u);
    EXPECT_EQ(px[static_cast<size_t>(y * width + threeQuarters)], 0xFFFFFFu);

    // The process id keeps test runs at the same time from writing to one file.
    auto file =
        std::filesystem::temp_directory_path() / ("pel_ui_render_" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(plat::ui::renderToPng(dlg, file));
    std::ifstream in(file, std::ios::binary);
    // Enough for the 8-byte signature, the 4-byte length of the first chunk and its 4-byte type,
    // which is why the type is read at offset 12.
    std::string head(16, '\0');
    in.read(head.data(), 16);
    EXPECT_EQ(head.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(head.substr(12, 4), "IHDR");
    std::filesystem::remove(file);
    DestroyWindow(dlg);

    // The same template in two languages: the same size, other pixels in the caption and the button.
    auto render = [](LANGID language, int *w, int *h) {
        // Set before the dialog is created, because the template is chosen then. The list is
        // emptied again afterwards so that later tests do not inherit the language.
        plat::ui::res::setPreferredUiLanguages({language});
        HWND d = CreateDialogParamW(self(), MAKEINTRESOURCEW(301), nullptr, nullptr, 0);
        std::vector<uint32_t> p = plat::ui::renderPixels(d, w, h);
        DestroyWindow(d);
        plat::ui::res::setPreferredUiLanguages({});
        return p;
    };
    int we = 0, he = 0, wj = 0, hj = 0;
    std::vector<uint32_t> english = render(0x0409, &we, &he);
    std::vector<uint32_t> japanese = render(0x0411, &wj, &hj);
    // Both sizes must match before the loop, which uses one index for both images.
    ASSERT_EQ(we, wj);
    ASSERT_EQ(he, hj);
    size_t captionDiffers = 0;
    // Rows 1 to 22 are the caption, below the one-pixel frame.
    for (int yy = 1; yy < 23; ++yy)
        for (int xx = 0; xx < we; ++xx)
            captionDiffers +=
                english[static_cast<size_t>(yy * we + xx)] != japanese[static_cast<size_t>(yy * we + xx)];
    EXPECT_GT(captionDiffers, 10u);
}

} // namespace
