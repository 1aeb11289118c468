// How rendered statics lay out their text (wrapped at words, aligned, cut to the control, mnemonic
// marks kept or dropped) and a multi-line button's text, on dialog 311.
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"

#include "dialog_driving.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

constexpr uint32_t kFace = 0xF0F0F0;
constexpr int kLine = 13; // the renderer's line of dialog text

INT_PTR CALLBACK plain(HWND dlg, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK)
        EndDialog(dlg, IDOK);
    return msg == WM_INITDIALOG || msg == WM_COMMAND;
}

// A control's pixels in the rendered dialog, with a margin of `pad` pixels around it.
struct Area
{
    int width = 0, height = 0, pad = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const // control coordinates; the margin is negative or past the size
    {
        return px[static_cast<size_t>((y + pad) * (width + 2 * pad) + x + pad)];
    }
    bool inkIn(int x0, int y0, int x1, int y1, uint32_t back = kFace) const
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (at(x, y) != back)
                    return true;
        return false;
    }
    // The first and last column that holds ink, in the control.
    std::pair<int, int> inkColumns(uint32_t back = kFace) const
    {
        int first = -1, last = -1;
        for (int x = 0; x < width; ++x)
            if (inkIn(x, 0, x + 1, height, back))
            {
                first = first < 0 ? x : first;
                last = x;
            }
        return {first, last};
    }
};

Area area(const std::vector<uint32_t> &px, int imageWidth, HWND dlg, HWND control, int pad)
{
    RECT d{}, c{};
    GetWindowRect(dlg, &d);
    GetWindowRect(control, &c);
    Area a;
    a.width = c.right - c.left;
    a.height = c.bottom - c.top;
    a.pad = pad;
    const int left = 1 + c.left - d.left - pad, top = 1 + 22 + c.top - d.top - pad;
    for (int y = 0; y < a.height + 2 * pad; ++y)
        for (int x = 0; x < a.width + 2 * pad; ++x)
            a.px.push_back(px[static_cast<size_t>((top + y) * imageWidth + left + x)]);
    return a;
}

TEST(UiRender, StaticsWrapAlignAndCutTheirTextAsTheirStylesSay)
{
    plat::ScopedVirtualClock clock;
    std::vector<Area> areas;
    driveDialog(311, plain, [&](plat::ui::Driver &d, HWND dlg) {
        int width = 0, height = 0;
        std::vector<uint32_t> px = plat::ui::renderPixels(dlg, &width, &height);
        for (int id = 1201; id <= 1209; ++id)
            areas.push_back(area(px, width, dlg, d.control(dlg, id), 6));
    });
    ASSERT_EQ(areas.size(), 9u);
    const Area &wrapped = areas[0], &centred = areas[1], &right = areas[2], &noPrefix = areas[3],
               &doubled = areas[4], &marked = areas[5], &broken = areas[6], &oneLine = areas[7],
               &button = areas[8];
    // Three lines fill the box; the rest of the text is cut at its bottom and nothing passes its side.
    for (int line = 0; line < 3; ++line)
        EXPECT_TRUE(wrapped.inkIn(0, line * kLine, wrapped.width, (line + 1) * kLine)) << line;
    EXPECT_FALSE(wrapped.inkIn(0, wrapped.height, wrapped.width, wrapped.height + 6));
    EXPECT_FALSE(wrapped.inkIn(wrapped.width, -6, wrapped.width + 6, wrapped.height + 6));
    // A line feed starts a line.
    EXPECT_TRUE(broken.inkIn(0, 0, broken.width, kLine));
    EXPECT_TRUE(broken.inkIn(0, kLine, broken.width, 2 * kLine));
    EXPECT_FALSE(broken.inkIn(0, 2 * kLine, broken.width, broken.height));
    // SS_CENTER and SS_RIGHT.
    const auto [cl, cr] = centred.inkColumns();
    ASSERT_GE(cl, 0);
    EXPECT_LE(std::abs(cl - (centred.width - 1 - cr)), 2) << cl << " " << cr;
    const auto [rl, rr] = right.inkColumns();
    EXPECT_GE(rr, right.width - 3);
    EXPECT_GT(rl, right.width / 2);
    // SS_NOPREFIX shows "A&B" as "A&&B" shows without it; without it "A&B" shows "AB".
    EXPECT_EQ(noPrefix.px, doubled.px);
    EXPECT_NE(marked.px, doubled.px);
    // SS_LEFTNOWORDWRAP keeps one line, cut at the control's side.
    EXPECT_FALSE(oneLine.inkIn(0, kLine, oneLine.width, oneLine.height + 6));
    EXPECT_TRUE(oneLine.inkIn(oneLine.width - 4, 0, oneLine.width, kLine));
    EXPECT_FALSE(oneLine.inkIn(oneLine.width, 0, oneLine.width + 6, kLine));
    // BS_MULTILINE: two lines inside the button's face.
    const uint32_t buttonFace = button.at(button.width / 2, 2);
    EXPECT_TRUE(button.inkIn(2, 2, button.width - 2, button.height / 2, buttonFace));
    EXPECT_TRUE(button.inkIn(2, button.height / 2 + 1, button.width - 2, button.height - 2, buttonFace));
}

} // namespace
