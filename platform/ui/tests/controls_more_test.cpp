// Up-down control, combo box out of space, owner-drawn buttons, text margins, icon statics and the
// colours a parent answers, on dialog 310.
#include "commctrl.h"
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"

#include "dialog_driving.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace
{

// Checks controls by running dialog 310 modally on the test thread while a script on a driver
// thread acts on it. One dialog procedure serves these tests: it sets up the up-down control,
// answers the colour, drawing and notification messages, and records what it saw in g_seen. The
// scripts copy results into locals of the test, which are mostly checked after driveDialog has
// returned and the driver thread has been joined. The icon test needs no dialog and calls the icon
// functions directly.
HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

// Written by the dialog procedure and read by the tests; refuseDelta goes the other way and tells
// the procedure how to answer.
struct Seen
{
    std::vector<UINT> order; // WM_CTLCOLORBTN, WM_DRAWITEM of the owner-drawn button
    COLORREF drawText = 0, drawBack = 0;
    UINT drawState = 0;
    int deltas = 0;
    bool refuseDelta = false;
};
Seen g_seen;
// Null until the owner-draw test makes it. Until then the procedure's colour answers are 0, the
// same as its FALSE.
HBRUSH g_dark = nullptr;

INT_PTR CALLBACK dialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg)
    {
    case WM_INITDIALOG:
        // UDM_SETRANGE32 takes the low end in wParam and the high end in lParam: 1 to 64, starting
        // at 8.
        SendDlgItemMessageW(dlg, 1103, UDM_SETRANGE32, 1, 64);
        SendDlgItemMessageW(dlg, 1103, UDM_SETPOS32, 0, 8);
        return TRUE;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC: {
        // Colour messages carry the control's window in lParam and its device context in wParam.
        // Controls other than 1105 and 1106 get FALSE and keep their default colours.
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
        if (id == 1105)
        {
            g_seen.order.push_back(msg);
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB(40, 40, 40));
            return reinterpret_cast<INT_PTR>(g_dark);
        }
        if (id == 1106)
        {
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
            // Keeps the text from painting its own background over the returned brush.
            SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
            return reinterpret_cast<INT_PTR>(g_dark);
        }
        return FALSE;
    }
    case WM_DRAWITEM: {
        auto *di = reinterpret_cast<DRAWITEMSTRUCT *>(lParam);
        g_seen.order.push_back(msg);
        // Read back from the device context instead of using the constants, so the test shows that
        // the colours set in WM_CTLCOLORBTN are still in place when the button is drawn.
        g_seen.drawText = GetTextColor(di->hDC);
        g_seen.drawBack = GetBkColor(di->hDC);
        g_seen.drawState = di->itemState;
        HBRUSH back = CreateSolidBrush(GetBkColor(di->hDC));
        FillRect(di->hDC, &di->rcItem, back);
        DeleteObject(back);
        return TRUE;
    }
    case WM_NOTIFY:
        if (reinterpret_cast<NMHDR *>(lParam)->code == UDN_DELTAPOS)
        {
            ++g_seen.deltas;
            // A dialog procedure's return value only says that the message was handled; the real
            // answer goes through DWLP_MSGRESULT, where nonzero refuses the change.
            SetWindowLongPtrW(dlg, DWLP_MSGRESULT, g_seen.refuseDelta);
            return TRUE;
        }
        return FALSE;
    case WM_COMMAND:
        // driveDialog ends every script with a click on OK, and this is where that click closes
        // the dialog.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
        {
            EndDialog(dlg, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

// Turns a point inside a control into an index in the rendered picture, row by row from the top.
// For a control 10 right and 20 down of the dialog's corner, the point (3, 3) is x = 1 + 10 + 3 =
// 14 and y = 23 + 20 + 3 = 46. The point is not checked, so it must lie within the picture.
uint32_t pixelAt(const std::vector<uint32_t> &px, int width, HWND dlg, HWND control, int dx, int dy)
{
    RECT d{}, c{};
    GetWindowRect(dlg, &d);
    GetWindowRect(control, &c);
    const int captionAndBorder = 1 + 22;
    const int x = 1 + c.left - d.left + dx, y = captionAndBorder + c.top - d.top + dy;
    return px[static_cast<size_t>(y * width + x)];
}

TEST(UiUpDown, GetPos32FlagsABuddyTextOutOfRangeAndKeepsThePosition)
{
    plat::ScopedVirtualClock clock;
    // The order of the cases counts: a refused text reports the last good position, so "65", "0",
    // "abc" and the empty text all give the 64 accepted just before them.
    struct Case
    {
        const wchar_t *text;
        int position;
        BOOL error;
    } cases[] = {{L"12", 12, FALSE}, {L"64", 64, FALSE}, {L"65", 64, TRUE}, {L"0", 64, TRUE},
                 {L"abc", 64, TRUE}, {L"", 64, TRUE},    {L"3", 3, FALSE}};
    std::vector<std::pair<int, BOOL>> got;
    std::wstring shownAtStart;
    int afterSpin = 0, afterRefused = 0;
    driveDialog(310, dialog, [&](plat::ui::Driver &d, HWND dlg) {
        HWND updown = d.control(dlg, 1103), edit = d.control(dlg, 1102);
        shownAtStart = d.read(edit).text; // the auto buddy shows the position
        d.onUiThread([&] {
            for (const Case &c : cases)
            {
                SetWindowTextW(edit, c.text);
                // Neither TRUE nor FALSE, so a flag the control fails to write shows up in the
                // comparison.
                BOOL error = 7;
                int pos =
                    static_cast<int>(SendMessageW(updown, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error)));
                got.push_back({pos, error});
            }
        });
        // The last case left the position at 3, so one step up gives 4.
        d.spin(updown, true);
        afterSpin = static_cast<int>(SendMessageW(updown, UDM_GETPOS32, 0, 0));
        g_seen.refuseDelta = true;
        // The parent is still asked, which is why two deltas are counted although the position
        // moves once.
        d.spin(updown, true);
        afterRefused = static_cast<int>(SendMessageW(updown, UDM_GETPOS32, 0, 0));
        g_seen.refuseDelta = false;
    });
    EXPECT_EQ(shownAtStart, L"8");
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ(got[i].first, cases[i].position) << i;
        EXPECT_EQ(got[i].second, cases[i].error) << i;
    }
    EXPECT_EQ(afterSpin, 4);
    EXPECT_EQ(afterRefused, 4); // the parent said no to the change
    EXPECT_EQ(g_seen.deltas, 2);
}

TEST(UiComboBox, AddStringFailsWithErrSpaceWhereTheSeamSays)
{
    plat::ScopedVirtualClock clock;
    std::vector<LRESULT> results;
    driveDialog(310, dialog, [&](plat::ui::Driver &d, HWND dlg) {
        HWND combo = d.control(dlg, 1104);
        d.onUiThread([&] {
            // Lets two adds through and fails the next one. The failed "64" leaves no item behind,
            // so "128" gets index 2.
            plat::ui::failComboAdds(2, 1);
            for (const wchar_t *s : {L"16", L"32", L"64", L"128"})
                results.push_back(SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)));
        });
    });
    EXPECT_EQ(results, (std::vector<LRESULT>{0, 1, CB_ERRSPACE, 2}));
}

TEST(UiOwnerDraw, TheParentDrawsTheButtonWithTheColoursItAnswered)
{
    plat::ScopedVirtualClock clock;
    // Clears what earlier dialogs recorded, so that order starts with this dialog's first
    // messages.
    g_seen = Seen{};
    // Must exist before the dialog opens, because the procedure hands it out whenever a colour is
    // asked for.
    g_dark = CreateSolidBrush(RGB(40, 40, 40));
    std::vector<uint32_t> px;
    int width = 0, height = 0;
    RECT margin{5, 0, 5, 0}, readBack{};
    uint32_t staticBack = 0;
    driveDialog(310, dialog, [&](plat::ui::Driver &d, HWND dlg) {
        HWND button = d.control(dlg, 1105);
        d.onUiThread([&] {
            SendMessageW(button, BCM_SETTEXTMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
            SendMessageW(button, BCM_GETTEXTMARGIN, 0, reinterpret_cast<LPARAM>(&readBack));
        });
        px = plat::ui::renderPixels(dlg, &width, &height);
        staticBack = pixelAt(px, width, dlg, d.control(dlg, 1106), 70, 2);
        // The template's icon control shows the system warning icon it names by number.
        EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(d.control(dlg, 1107), 0x0171 /* STM_GETICON */, 0, 0)),
                  LoadIconW(nullptr, IDI_WARNING));
        // The handler filled the button with the background colour it found: 40 is 0x28 in each
        // channel, so the order of the channels does not matter here.
        EXPECT_EQ(pixelAt(px, width, dlg, button, 3, 3), 0x282828u);
    });
    // At least two, since the button may be drawn more than once; the first colour request and the
    // first drawing are enough.
    ASSERT_GE(g_seen.order.size(), 2u);
    EXPECT_EQ(g_seen.order[0], static_cast<UINT>(WM_CTLCOLORBTN));
    EXPECT_EQ(g_seen.order[1], static_cast<UINT>(WM_DRAWITEM));
    EXPECT_EQ(g_seen.drawText, RGB(255, 255, 255));
    EXPECT_EQ(g_seen.drawBack, RGB(40, 40, 40));
    EXPECT_EQ(readBack.left, 5);
    EXPECT_EQ(readBack.right, 5);
    // The static is drawn on the brush its parent returned.
    EXPECT_EQ(staticBack, 0x282828u);
    // Only after the dialog has ended, because its controls draw with this brush.
    DeleteObject(g_dark);
}

TEST(UiIcons, SystemIconsAreSharedAndOutliveDestroyIcon)
{
    HICON warning = LoadIconW(nullptr, IDI_WARNING);
    ASSERT_NE(warning, nullptr);
    // Loading again gives the same handle, not a copy; a number that names no system icon gives
    // null.
    EXPECT_EQ(LoadIconW(nullptr, IDI_WARNING), warning);
    EXPECT_NE(LoadIconW(nullptr, IDI_INFORMATION), warning);
    EXPECT_EQ(LoadIconW(nullptr, MAKEINTRESOURCEW(1)), nullptr);
    BITMAP b{};
    // GetObjectW returns the number of bytes it filled in, so the full size means that the
    // structure is complete.
    ASSERT_EQ(GetObjectW(warning, sizeof(b), &b), static_cast<int>(sizeof(b)));
    EXPECT_EQ(b.bmWidth, 32);
    EXPECT_TRUE(DestroyIcon(warning)); // a shared icon outlives its DestroyIcon
    EXPECT_EQ(LoadIconW(nullptr, IDI_WARNING), warning);
}

} // namespace
