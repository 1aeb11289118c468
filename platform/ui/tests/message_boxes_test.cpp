// Message boxes as Windows lays them out: sized to their text, wrapped at the box's width rule, the
// icon their type asks for beside it, all of it inside the work area and above the buttons.
#include "windows.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace
{

// One box to show. The text serves twice, as the message and as what the test measures again; icon
// says whether the type should bring an icon control.
struct BoxCase
{
    const wchar_t *text;
    UINT type;
    bool icon;
};

// The child's rectangle in the client coordinates of the box. ScreenToClient moves a single point,
// so both corners are converted.
RECT rectIn(HWND box, HWND child)
{
    RECT r{};
    GetWindowRect(child, &r);
    POINT corner{r.left, r.top}, end{r.right, r.bottom};
    ScreenToClient(box, &corner);
    ScreenToClient(box, &end);
    return {corner.x, corner.y, end.x, end.y};
}

TEST(UiMessageBox, ABoxHoldsItsWholeTextAndItsIconInsideTheWorkArea)
{
    // The texts differ in how they break: one short line, one that wraps at spaces, one with its
    // own line break, Japanese with hardly a space to wrap at, and a question with two buttons.
    const BoxCase cases[] = {
        {L"The input is not correct. (703)", MB_OK | MB_ICONEXCLAMATION, true},
        {L"The computer was not restarted after ZANDOVA Orvalis was installed or uninstalled. You should "
         L"restart this computer before installing it again. (1139)",
         MB_OK, false},
        {L"Free capacity of this drive is about 511MB.\n512MB is required to install. (580)",
         MB_OK | MB_ICONEXCLAMATION, true},
        {L"ZANDOVA Orvalis のインストール後またはアンインストール後にコンピューターが再起動されていません。"
         L"もう一度インストールする前に、このコンピューターを再起動してください。 (1139)",
         MB_OK | MB_ICONERROR, true},
        {L"Are you sure you want to cancel ZANDOVA Orvalis installation ?", MB_YESNO | MB_ICONQUESTION, true},
    };
    plat::ScopedVirtualClock clock;
    const DWORD ui = GetCurrentThreadId();
    plat::ui::Driver d(ui);
    RECT area{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    for (const BoxCase &c : cases)
    {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.type));
        std::thread driver;
        {
            plat::Clock::Participant participant;
            driver = std::thread([&] {
                // This thread starts before MessageBoxW is called below, so the box may not be
                // there yet; the driver settles before it looks.
                d.settle();
                HWND box = d.findBox();
                ASSERT_NE(box, nullptr);
                // Pictures are written only if the variable names a directory. c refers to an
                // element of the array, so the subtraction gives its index: the third case becomes
                // 2.png.
                if (const char *dir = std::getenv("PEL_BOX_PNGS"))
                    plat::ui::renderToPng(box, std::string(dir) + "/" + std::to_string(&c - cases) + ".png");
                RECT window{};
                GetWindowRect(box, &window);
                EXPECT_GE(window.left, area.left);
                EXPECT_LE(window.right, area.right);
                EXPECT_GE(window.top, area.top);
                EXPECT_LE(window.bottom, area.bottom);
                HWND message = d.control(box, 0xFFFF);
                const RECT text = rectIn(box, message);
                // What the text needs at its width, in its font, fits its control.
                HDC dc = GetDC(message);
                // A fresh DC holds the system font. Measuring without the control's own font would
                // give sizes that say nothing about the box.
                HGDIOBJ old =
                    SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(message, WM_GETFONT, 0, 0)));
                // Only the width is given. DT_CALCRECT draws nothing and sets the bottom to the
                // height the wrapped text needs.
                RECT need{0, 0, text.right - text.left, 0};
                DrawTextW(dc, c.text, -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
                SelectObject(dc, old);
                ReleaseDC(message, dc);
                EXPECT_LE(need.bottom, text.bottom - text.top);
                // Wrapping cannot split a long word; the measured rectangle then grows to the
                // right past the width given, which this catches.
                EXPECT_LE(need.right, text.right - text.left);
                HWND icon = d.control(box, 0x14);
                // A box without an icon must have no such control at all, not just an empty one.
                EXPECT_EQ(icon != nullptr, c.icon);
                if (icon)
                {
                    EXPECT_NE(SendMessageW(icon, STM_GETICON, 0, 0), 0);
                    EXPECT_LE(rectIn(box, icon).right, text.left) << "the icon beside the text";
                }
                RECT client{};
                GetClientRect(box, &client);
                // The ids cover both button sets used above; those a box lacks come back null and
                // are skipped.
                for (int id : {IDOK, IDYES, IDNO})
                    if (HWND button = d.control(box, id))
                    {
                        const RECT b = rectIn(box, button);
                        EXPECT_GE(b.top, text.bottom) << "the text above the buttons";
                        EXPECT_LE(b.bottom, client.bottom);
                        EXPECT_GE(b.left, 0);
                    }
                // The click ends the box and lets MessageBoxW return. The mask strips the icon
                // bits: MB_YESNO with a question mark is 0x24, and 0x24 & 0xF is 4, MB_YESNO.
                d.click(d.control(box, (c.type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK));
            });
            MessageBoxW(nullptr, c.text, L"ZANDOVA Orvalis セットアップウィザード", c.type);
        }
        // The next case uses the same driver, so this thread has to be finished first.
        driver.join();
    }
}

} // namespace
