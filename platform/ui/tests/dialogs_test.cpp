// Dialogs from the module's own templates: modal loops and owners, sends from workers while a modal
// loop runs, controls, the dialog keys, and the loader's languages.
#include "commctrl.h"
#include "wingdi.h"
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace
{

// Runs dialogs, strings and raw resources out of the test module itself and checks them against
// the Windows behaviour programs rely on. The modal tests have no outside driver: each dialog
// procedure posts itself the message that moves the test on, or starts a worker that does, and
// ends the dialog with a value the test expects. What the procedures see goes into static
// variables, because a lambda used as a DLGPROC cannot capture. The loader tests call the resource
// functions directly, and the language test changes process-wide settings that are put back after
// each case.
HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

// Sets the languages for one scope. The destructor goes back to an empty preferred list and US
// English (0x0409), also when a failed ASSERT leaves the test early, so the next test starts from
// the defaults.
struct Languages
{
    explicit Languages(std::vector<LANGID> preferred, LANGID user = 0x0409)
    {
        plat::ui::res::setPreferredUiLanguages(std::move(preferred));
        plat::ui::res::setUserUiLanguage(user);
    }
    ~Languages()
    {
        plat::ui::res::setPreferredUiLanguages({});
        plat::ui::res::setUserUiLanguage(0x0409);
    }
};

// Holds 255 characters and the terminator; a longer text is cut.
std::wstring textOf(HWND hwnd)
{
    wchar_t buffer[256];
    GetWindowTextW(hwnd, buffer, 256);
    return buffer;
}

TEST(UiDialogs, WorkerSendsReachTheControlsWhileTheModalLoopRuns)
{
    plat::ScopedVirtualClock clock;
    plat::Clock::Participant ui;
    static std::thread s_worker;
    static std::wstring s_status;
    static int s_position;
    DLGPROC proc = [](HWND dlg, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG)
        {
            // The range comes before the worker starts: the 300 it sends lies within 0 to 1000,
            // but would be beyond a default range ending at 100.
            SendDlgItemMessageW(dlg, 1004, PBM_SETRANGE32, 0, 1000);
            s_worker = plat::Clock::get().spawn([dlg] {
                // Each returns only once the UI thread, inside its modal loop, has handled it.
                SetDlgItemTextW(dlg, 1001, L"Measuring disk 1 now.");
                SendDlgItemMessageW(dlg, 1004, PBM_SETPOS, 300, 0);
                // Posted, not sent. The procedure joins the worker while handling this message, so
                // a worker waiting for its answer would never end. It also comes last: when it
                // arrives, both sends before it have been handled.
                PostMessageW(dlg, WM_APP + 0xB, 50, 0);
            });
            return TRUE;
        }
        if (msg == WM_APP + 0xB)
        {
            // The join cannot hang, as the worker has nothing left to wait for.
            s_worker.join();
            s_status = textOf(GetDlgItem(dlg, 1001));
            s_position = static_cast<int>(SendDlgItemMessageW(dlg, 1004, PBM_GETPOS, 0, 0));
            // Passes on the 50 the worker posted, which DialogBoxParamW then returns to the test.
            EndDialog(dlg, static_cast<INT_PTR>(wParam));
            return TRUE;
        }
        return FALSE;
    };
    EXPECT_EQ(DialogBoxParamW(self(), MAKEINTRESOURCEW(300), nullptr, proc, 0), 50);
    EXPECT_EQ(s_status, L"Measuring disk 1 now.");
    EXPECT_EQ(s_position, 300);
}

TEST(UiDialogs, NestedModalLoopsDisableTheirOwnersUntilTheyEnd)
{
    static HWND s_outer;
    static std::vector<std::pair<BOOL, BOOL>> s_enabled; // (outer enabled, inner seen)
    DLGPROC inner = [](HWND dlg, UINT msg, WPARAM, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG)
        {
            // Posted so that the command is handled by the inner modal loop once it runs, not
            // during creation.
            PostMessageW(dlg, WM_COMMAND, IDCANCEL, 0);
            return TRUE;
        }
        if (msg == WM_COMMAND)
        {
            // Looks at the outer dialog while the inner one is still open; this is the first of
            // the two entries.
            s_enabled.push_back({IsWindowEnabled(s_outer), TRUE});
            EndDialog(dlg, 9);
            return TRUE;
        }
        return FALSE;
    };
    // Static so that the outer procedure, which cannot capture, can reach the inner one.
    static DLGPROC s_inner = inner;
    DLGPROC outer = [](HWND dlg, UINT msg, WPARAM, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG)
        {
            s_outer = dlg;
            // The inner dialog is opened from a posted message, so the outer modal loop is already
            // running and the two loops really nest.
            PostMessageW(dlg, WM_APP, 0, 0);
            return TRUE;
        }
        if (msg == WM_APP)
        {
            INT_PTR r = DialogBoxParamW(self(), MAKEINTRESOURCEW(301), dlg, s_inner, 0);
            // Second entry, taken after the inner loop has returned. r == 9 shows that the inner
            // result came back to this call and was not mixed up with the outer dialog's 4.
            s_enabled.push_back({IsWindowEnabled(dlg), r == 9});
            EndDialog(dlg, 4);
            return TRUE;
        }
        return FALSE;
    };
    // The vector is static and would keep its entries if the test ran again in the same process.
    s_enabled.clear();
    EXPECT_EQ(DialogBoxParamW(self(), MAKEINTRESOURCEW(300), nullptr, outer, 0), 4);
    ASSERT_EQ(s_enabled.size(), 2u);
    EXPECT_FALSE(s_enabled[0].first); // the outer dialog is disabled while the inner one runs
    EXPECT_TRUE(s_enabled[1].first);  // and enabled again once it has ended
    EXPECT_TRUE(s_enabled[1].second);
    EXPECT_FALSE(IsWindow(s_outer));
}

TEST(UiDialogs, ControlsAndDialogKeys)
{
    static std::vector<int> s_commands;
    DLGPROC proc = [](HWND dlg, UINT msg, WPARAM wParam, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG)
        {
            HWND check = GetDlgItem(dlg, 1003);
            // The click also sends WM_COMMAND to the dialog while WM_INITDIALOG is still being
            // handled, so s_commands already fills up here.
            SendMessageW(check, BM_CLICK, 0, 0);
            EXPECT_EQ(IsDlgButtonChecked(dlg, 1003), static_cast<UINT>(BST_CHECKED));
            SendMessageW(GetDlgItem(dlg, 1007), BM_CLICK, 0, 0); // disabled: no command
            HWND edit = GetDlgItem(dlg, 1002);
            // Of the five characters sent, 'a' is no digit and '4' comes after the limit of three
            // is reached. That leaves "123" and three change notifications.
            SendMessageW(edit, EM_SETLIMITTEXT, 3, 0);
            for (wchar_t c : std::wstring(L"1a234"))
                SendMessageW(edit, WM_CHAR, c, 0);
            // Starts as FALSE, so the later check proves that GetDlgItemInt reported success.
            BOOL ok = FALSE;
            EXPECT_EQ(GetDlgItemInt(dlg, 1002, &ok, FALSE), 123u); // digits only, three at most
            EXPECT_TRUE(ok);
            HWND list = GetDlgItem(dlg, 1005);
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"first"));
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"second"));
            EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 2);
            // The list has two items, so index 5 does not exist and the call must fail.
            EXPECT_EQ(SendMessageW(list, LB_SETCURSEL, 5, 0), LB_ERR);
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(dlg, 1006)));
            SendMessageW(GetDlgItem(dlg, 1004), PBM_SETPOS, 500, 0); // past the range's end: clamped
            // No range was set in this test, so the upper end is the default of 100.
            EXPECT_EQ(SendMessageW(GetDlgItem(dlg, 1004), PBM_GETPOS, 0, 0), 100);
            // Goes to the edit control, not to the dialog, and is posted so that the modal loop
            // sees it and can turn it into a Cancel command.
            PostMessageW(edit, WM_KEYDOWN, VK_ESCAPE, 0);
            return TRUE;
        }
        if (msg == WM_COMMAND)
        {
            // The low word is the id of the control or command; the high word with the
            // notification code is left out, so the counts below are per control.
            s_commands.push_back(LOWORD(wParam));
            if (LOWORD(wParam) == IDCANCEL)
                EndDialog(dlg, IDCANCEL);
            return TRUE;
        }
        return FALSE;
    };
    s_commands.clear();
    EXPECT_EQ(DialogBoxParamW(self(), MAKEINTRESOURCEW(300), nullptr, proc, 0), IDCANCEL);
    // The check box's click and the edit's changes reached the dialog, the disabled button's did not;
    // Escape became Cancel.
    EXPECT_EQ(std::count(s_commands.begin(), s_commands.end(), 1003), 1);
    EXPECT_EQ(std::count(s_commands.begin(), s_commands.end(), 1007), 0);
    EXPECT_EQ(std::count(s_commands.begin(), s_commands.end(), 1002), 3); // '1', '2', '3'
    EXPECT_EQ(s_commands.back(), IDCANCEL);
}

TEST(UiDialogs, TheLoaderPrefersTheProcessLanguagesThenTheUsersThenEnglish)
{
    // One row per step of the search. Japanese (0x0411) is found in the preferred list, then as
    // the user's language after French (0x040C) finds nothing. With French and German (0x0407)
    // both missing, English is taken. In the last row the list is empty and the user's language is
    // English.
    struct Case
    {
        std::vector<LANGID> preferred;
        LANGID user;
        const wchar_t *caption;
        const wchar_t *string100;
        // Only in English: a language is chosen per block of 16, so the Japanese block, which lacks
        // it, has none.
        const wchar_t *string101;
    } cases[] = {
        {{0x0411}, 0x0409, L"入れ子", L"こんにちは", L""},
        {{0x040C}, 0x0411, L"入れ子", L"こんにちは", L""},
        {{0x040C}, 0x0407, L"Nested", L"Hello", L"Measuring %s now."},
        {{}, 0x0409, L"Nested", L"Hello", L"Measuring %s now."},
    };
    for (const Case &c : cases)
    {
        // Built anew in each round, so the settings are reset before the next case sets its own.
        Languages languages(c.preferred, c.user);
        // Created without a modal loop: the caption comes from the template of the chosen
        // language, and the test must destroy the window itself.
        HWND dlg = CreateDialogParamW(self(), MAKEINTRESOURCEW(301), nullptr, nullptr, 0);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(textOf(dlg), c.caption);
        DestroyWindow(dlg);
        wchar_t buffer[100];
        EXPECT_GT(LoadStringW(self(), 100, buffer, 100), 0);
        EXPECT_EQ(std::wstring(buffer), c.string100);
        // The return value is not checked, since the first two cases expect no text. The buffer
        // still holds string 100, so the comparison also shows that a missing string empties it.
        LoadStringW(self(), 101, buffer, 100);
        EXPECT_EQ(std::wstring(buffer), c.string101);
    }
}

TEST(UiDialogs, ADialogLaysOutAndDrawsWithItsTemplatesFont)
{
    // Dialog units come from the font the controls draw with, so a text that fits in the system's
    // layout fits here: a dialog unit is a quarter of the average letter measured in that font.
    HWND dlg = CreateDialogParamW(self(), MAKEINTRESOURCEW(300), nullptr, nullptr, 0);
    ASSERT_NE(dlg, nullptr);
    HWND status = GetDlgItem(dlg, 1001);
    auto font = reinterpret_cast<HFONT>(SendMessageW(status, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    // The dialog and its control must report the very same font handle, not just equal fonts.
    EXPECT_EQ(reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0)), font);
    LOGFONTW logfont{};
    ASSERT_EQ(GetObjectW(font, sizeof(logfont), &logfont), static_cast<int>(sizeof(logfont)));
    // 8 points are 8 * 96 / 72 = 10.67 pixels, rounded to 11. The minus sign means the height of
    // the characters without the internal leading.
    EXPECT_EQ(logfont.lfHeight, -11); // 8 points at 96 dpi

    HDC dc = GetDC(dlg);
    HGDIOBJ before = SelectObject(dc, font);
    const std::wstring letters = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent{};
    ASSERT_TRUE(GetTextExtentPoint32W(dc, letters.c_str(), static_cast<int>(letters.size()), &extent));
    // The old font goes back before the device context is released, so the dialog's font is not
    // left selected in it.
    SelectObject(dc, before);
    ReleaseDC(dlg, dc);
    // Four horizontal units are one average letter wide and eight vertical units one letter high,
    // so the mapped rectangle gives the base units directly.
    RECT units{0, 0, 4, 8};
    ASSERT_TRUE(MapDialogRect(dlg, &units));
    // The average over 52 letters, rounded to the nearest pixel in whole numbers: a width of 312
    // gives 312 / 26 = 12 and (12 + 1) / 2 = 6.
    EXPECT_EQ(units.right, (extent.cx / 26 + 1) / 2);
    EXPECT_GE(units.bottom, extent.cy);

    DestroyWindow(dlg);
}

TEST(UiDialogs, StringTablesSitInBlocksOfSixteen)
{
    wchar_t buffer[100];
    // A string's block is its id / 16 + 1, so 115 is in block 7 + 1 = 8.
    EXPECT_GT(LoadStringW(self(), 115, buffer, 100), 0);
    EXPECT_EQ(std::wstring(buffer), L"Last of the first block");
    // Block 7 is there, as strings 100 and 101 show, but it has no text for 102: an empty place
    // gives length 0.
    EXPECT_EQ(LoadStringW(self(), 102, buffer, 100), 0);
    // The strings 96 to 111 are block 7, 112 to 127 block 8; block 501 (strings 8000 to 8015) is not
    // there, so a probe of "string 501" finds no languages.
    auto count = [](HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR n) -> BOOL {
        // The last argument carries the address of the counter, because this callback cannot
        // capture. Returning TRUE keeps the enumeration going.
        ++*reinterpret_cast<int *>(n);
        return TRUE;
    };
    int languages = 0;
    EXPECT_TRUE(EnumResourceLanguagesW(self(), RT_STRING, MAKEINTRESOURCEW(7), count,
                                       reinterpret_cast<LONG_PTR>(&languages)));
    EXPECT_EQ(languages, 2);
    languages = 0;
    EXPECT_TRUE(EnumResourceLanguagesW(self(), RT_STRING, MAKEINTRESOURCEW(8), count,
                                       reinterpret_cast<LONG_PTR>(&languages)));
    EXPECT_EQ(languages, 1);
    // Cleared first, so the code checked below must come from this call. The counter address may
    // be 0, because the callback does not run when nothing is found.
    SetLastError(0);
    EXPECT_FALSE(EnumResourceLanguagesW(self(), RT_STRING, MAKEINTRESOURCEW(501), count, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    // A read-only pointer to the text in place when the buffer size is 0.
    LPCWSTR inPlace = nullptr;
    // With size 0 the third argument is taken as the address of a pointer, not as a buffer. The
    // result is the length of the text, 25 characters here.
    EXPECT_EQ(LoadStringW(self(), 116, reinterpret_cast<LPWSTR>(&inPlace), 0), 25);
    EXPECT_EQ(std::wstring(inPlace), L"First of the second block");
}

TEST(UiDialogs, FilesOfTheModulesOwnTypes)
{
    const std::string expected = "[VERSION]\r\nKEY=Value\r\n";
    // Both spellings must find the same resource, since type names are compared without regard to
    // case.
    for (LPCWSTR type : {L"COMPONENTS", L"components"})
    {
        HRSRC found = FindResourceW(self(), MAKEINTRESOURCEW(142), type);
        ASSERT_NE(found, nullptr);
        // The size is exactly the 22 bytes of the text, with no terminator, so the string below is
        // built with a length.
        ASSERT_EQ(SizeofResource(self(), found), expected.size());
        const char *bytes = static_cast<const char *>(LockResource(LoadResource(self(), found)));
        EXPECT_EQ(std::string(bytes, expected.size()), expected);
    }
    // Here the type is the number 300, which is looked up separately from any named type.
    HRSRC numbered = FindResourceW(self(), MAKEINTRESOURCEW(143), MAKEINTRESOURCEW(300));
    ASSERT_NE(numbered, nullptr);
    EXPECT_EQ(
        std::string(static_cast<const char *>(LockResource(LoadResource(self(), numbered))), expected.size()),
        expected);
    SetLastError(0);
    // The two errors differ: 143 is missing under a type that exists, whereas no resource has the
    // type "OTHER" at all.
    EXPECT_EQ(FindResourceW(self(), MAKEINTRESOURCEW(143), L"COMPONENTS"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(FindResourceW(self(), MAKEINTRESOURCEW(142), L"OTHER"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    // A named type is no number: the bitmap loader does not see it.
    EXPECT_EQ(FindResourceW(self(), MAKEINTRESOURCEW(142), RT_BITMAP), nullptr);
}

TEST(UiDialogs, MissingTemplatesFail)
{
    SetLastError(0);
    // -1 means that no dialog could be created. The template is missing, so the null procedure
    // does not come into play.
    EXPECT_EQ(DialogBoxParamW(self(), MAKEINTRESOURCEW(999), nullptr, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

} // namespace
