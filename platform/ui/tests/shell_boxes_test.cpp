// Task dialogs, popup menus and the folder browser: answered at once without a driver, driven and
// recorded with one; and the framework's reflection of a list's notifications to its own object.
#include "afxwin.h"
#include "shlobj.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"
#include "plat/ui/script.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

// Checks task dialogs, popup menus and the folder browser, both unattended and answered from a
// second thread, and then how an MFC list object receives its own notifications. In the driven
// tests the test thread blocks in the modal call while the driver thread finds the window and
// answers it; results are compared after the join. The record of shown boxes outlives a single
// test, so tests that count its entries clear it first.
HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

// Keeps the caller's button pointer without copying the array, so the array has to outlive the
// TaskDialogIndirect call. A defaultButton of 0 names none.
TASKDIALOGCONFIG detailConfig(HWND owner, const TASKDIALOG_BUTTON *buttons, UINT count, int defaultButton)
{
    // Zeroes the fields not set below, such as the flags and the callback.
    TASKDIALOGCONFIG c{};
    c.cbSize = sizeof(c);
    c.hwndParent = owner;
    c.pszWindowTitle = L"[Disk01]D:";
    c.pszMainIcon = TD_WARNING_ICON;
    c.pszMainInstruction = L"This device cannot hold the cache.";
    c.pszContent = L"Free some space first.";
    c.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    c.pButtons = buttons;
    c.cButtons = count;
    c.nDefaultButton = defaultButton;
    return c;
}

TEST(UiTaskDialog, WithoutADriverTheDefaultAnswersAndABadSizeIsRefused)
{
    plat::ui::clearShownBoxes();
    const TASKDIALOG_BUTTON buttons[] = {{1, L"Measure again"}, {2, L"Use the measured"}};
    TASKDIALOGCONFIG c = detailConfig(nullptr, buttons, 2, 2);
    int answer = 0;
    ASSERT_EQ(TaskDialogIndirect(&c, &answer, nullptr, nullptr), S_OK);
    EXPECT_EQ(answer, 2);
    c.nDefaultButton = 0; // none named: the first button
    ASSERT_EQ(TaskDialogIndirect(&c, &answer, nullptr, nullptr), S_OK);
    EXPECT_EQ(answer, 1);
    // Any value other than the structure's size will do here. The refused call leaves no record,
    // which is why three calls give two entries below.
    c.cbSize = 4;
    EXPECT_EQ(TaskDialogIndirect(&c, &answer, nullptr, nullptr), E_INVALIDARG);
    std::vector<plat::ui::BoxRecord> shown = plat::ui::shownBoxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, "task");
    EXPECT_EQ(shown[0].icon, L"warning");
    EXPECT_EQ(shown[0].caption, L"[Disk01]D:");
    // The config's own buttons come first, in array order, followed by the common ones.
    EXPECT_EQ(shown[0].choices,
              (std::vector<std::wstring>{L"Measure again", L"Use the measured", L"&Close"}));
}

TEST(UiTaskDialog, ItsCommonButtonsSpeakTheProcesssUiLanguage)
{
    plat::ui::clearShownBoxes();
    TASKDIALOGCONFIG c = detailConfig(nullptr, nullptr, 0, 0);
    c.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON | TDCBF_CLOSE_BUTTON;
    int answer = 0;
    // 0x0411 is Japanese and 0x0409 US English. The same config is shown under each, so just the
    // language can change the button texts.
    plat::ui::res::setPreferredUiLanguages({0x0411});
    ASSERT_EQ(TaskDialogIndirect(&c, &answer, nullptr, nullptr), S_OK);
    plat::ui::res::setPreferredUiLanguages({0x0409});
    ASSERT_EQ(TaskDialogIndirect(&c, &answer, nullptr, nullptr), S_OK);
    // The preference belongs to the process, so it is emptied again to keep it from reaching later
    // tests.
    plat::ui::res::setPreferredUiLanguages({});
    std::vector<plat::ui::BoxRecord> shown = plat::ui::shownBoxes();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].choices, (std::vector<std::wstring>{L"はい(&Y)", L"いいえ(&N)", L"閉じる(&C)"}));
    EXPECT_EQ(shown[1].choices, (std::vector<std::wstring>{L"&Yes", L"&No", L"&Close"}));
}

TEST(UiTaskDialog, ADriverAnswersItsCloseButtonAndEscapeMeansClose)
{
    plat::ScopedVirtualClock clock;
    plat::ui::clearShownBoxes();
    const DWORD ui = GetCurrentThreadId();
    int first = 0, second = 0;
    std::wstring instruction, content;
    std::thread driver;
    plat::ui::Driver d(ui); // made first: boxes are windows from the first one on
    {
        plat::Clock::Participant participant;
        driver = std::thread([&] {
            // Lets the UI thread bring up the box before the driver looks for it.
            d.settle();
            HWND box = d.findBox();
            // Control 0xFFFF holds the main instruction and 0xFFFE the content. Both are read
            // before the click, which closes the box.
            instruction = d.read(d.control(box, 0xFFFF)).text;
            content = d.read(d.control(box, 0xFFFE)).text;
            d.click(d.control(box, IDCLOSE));
            d.settle();
            // Looks the box up again, because the click closed the first one and this is the
            // window of the second call.
            d.escape(d.findBox());
        });
        TASKDIALOGCONFIG c = detailConfig(nullptr, nullptr, 0, IDCLOSE);
        TaskDialogIndirect(&c, &first, nullptr, nullptr);
        TaskDialogIndirect(&c, &second, nullptr, nullptr);
    }
    driver.join();
    EXPECT_EQ(instruction, L"This device cannot hold the cache.");
    EXPECT_EQ(content, L"Free some space first.");
    EXPECT_EQ(first, IDCLOSE);
    EXPECT_EQ(second, IDCLOSE);
    ASSERT_EQ(plat::ui::shownBoxes().size(), 2u);
    EXPECT_EQ(plat::ui::shownBoxes()[1].answer, IDCLOSE);
}

TEST(UiMenu, ALoadedMenuKeepsItsItemsDefaultAndStatesAndIsDismissedWithoutADriver)
{
    HMENU bar = LoadMenuW(self(), MAKEINTRESOURCEW(200));
    ASSERT_NE(bar, nullptr);
    // The submenu belongs to the bar, so destroying the bar destroys it too, as the end of the
    // test checks.
    HMENU file = GetSubMenu(bar, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(GetMenuItemCount(file), 3);
    EXPECT_EQ(GetMenuItemID(file, 0), 201u);
    EXPECT_TRUE(GetMenuState(file, 202, MF_BYCOMMAND) & MF_GRAYED);
    EXPECT_TRUE(SetMenuDefaultItem(file, 201, FALSE));
    EXPECT_EQ(GetMenuDefaultItem(file, FALSE, 0), 201u);
    // No item has the identifier 999, so the call fails.
    EXPECT_FALSE(SetMenuDefaultItem(file, 999, FALSE));
    // With TPM_RETURNCMD the result is the chosen command, and 0 means that nothing was chosen.
    EXPECT_EQ(TrackPopupMenu(file, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(DestroyMenu(bar));
    EXPECT_FALSE(DestroyMenu(file)); // it went with its bar
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MENU_HANDLE));
}

int CALLBACK browseCallback(HWND hwnd, UINT msg, LPARAM, LPARAM data)
{
    // Sent once the browser's window is ready, the earliest point at which it can take a
    // selection.
    if (msg == BFFM_INITIALIZED)
    {
        // TRUE says that data is a path string, not an item list. It is the lParam the caller put
        // in BROWSEINFOW.
        SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data);
        SendMessageW(hwnd, BFFM_SETEXPANDED, TRUE, data);
    }
    return 0;
}

TEST(UiFolderBrowser, TheCallbackChoosesWhatIsShownAndTheDriverChoosesTheFolder)
{
    plat::ScopedVirtualClock clock;
    const DWORD ui = GetCurrentThreadId();
    std::wstring shownFirst;
    wchar_t display[MAX_PATH]{};
    wchar_t chosen[MAX_PATH]{};
    PIDLIST_ABSOLUTE list = nullptr;
    std::thread driver;
    plat::ui::Driver d(ui);
    {
        plat::Clock::Participant participant;
        driver = std::thread([&] {
            d.settle();
            HWND browser = d.findFolderBrowser();
            // Read before chooseFolder changes the selection, so it shows what the callback
            // selected.
            shownFirst = d.read(d.control(browser, 0x3744)).text;
            d.chooseFolder(browser, L"D:\\Tools\\Cache");
        });
        BROWSEINFOW info{};
        info.lpszTitle = L"Change the folder";
        info.pszDisplayName = display;
        info.lpfn = browseCallback;
        info.lParam = reinterpret_cast<LPARAM>(L"C:\\Program Files\\ZANDOVA\\Orvalis\\");
        // The returned item list belongs to the caller, who frees it with CoTaskMemFree.
        list = SHBrowseForFolderW(&info);
    }
    driver.join();
    EXPECT_EQ(shownFirst, L"C:\\Program Files\\ZANDOVA\\Orvalis\\");
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(SHGetPathFromIDListW(list, chosen));
    EXPECT_STREQ(chosen, L"D:\\Tools\\Cache");
    // The display name is just the last part of the path; the full path comes from the item list.
    EXPECT_STREQ(display, L"Cache");
    CoTaskMemFree(list);
    // This test does not clear the records, so it looks at the newest one instead of counting.
    EXPECT_EQ(plat::ui::shownBoxes().back().chosen, L"D:\\Tools\\Cache");
}

TEST(UiScript, ATaskDialogAndTheFolderBrowserAreAnsweredByLines)
{
    plat::ScopedVirtualClock clock;
    plat::ui::clearShownBoxes();
    const DWORD ui = GetCurrentThreadId();
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    // 65534 is 0xFFFE, the content control. Paths are escaped twice, once for C++ and once for the
    // script's quoted text, so four backslashes here end up as one.
    ASSERT_TRUE(plat::ui::parseScript("box \"This device cannot hold the cache.\"\n"
                                      "expect-text 65534 \"Free some space first.\"\n"
                                      "expect-default 2\n"
                                      "answer close\n"
                                      "folder\n"
                                      "expect-text 0x3744 \"C:\\\\Data\"\n"
                                      "choose-folder \"E:\\\\Target\"\n",
                                      &lines, &error))
        << error;
    plat::ui::ScriptResult result;
    plat::ui::Driver d(ui);
    int answer = 0;
    PIDLIST_ABSOLUTE chosen = nullptr;
    std::thread driver;
    {
        plat::Clock::Participant participant;
        driver = std::thread([&] { result = plat::ui::runScript(d, lines, {}); });
        const TASKDIALOG_BUTTON buttons[] = {{1, L"Measure again"}, {2, L"Use the measured"}};
        TASKDIALOGCONFIG c = detailConfig(nullptr, buttons, 2, 2);
        TaskDialogIndirect(&c, &answer, nullptr, nullptr);
        BROWSEINFOW info{};
        info.lpfn = browseCallback;
        info.lParam = reinterpret_cast<LPARAM>(L"C:\\Data");
        chosen = SHBrowseForFolderW(&info);
    }
    driver.join();
    EXPECT_TRUE(result.ok) << result.line << ": " << result.message;
    // The script checked that button 2 is the default but answered with close, so the result
    // cannot come from the default.
    EXPECT_EQ(answer, IDCLOSE);
    wchar_t path[MAX_PATH]{};
    EXPECT_TRUE(SHGetPathFromIDListW(chosen, path));
    EXPECT_STREQ(path, L"E:\\Target");
    CoTaskMemFree(chosen);
    EXPECT_EQ(plat::ui::shownBoxes().size(), 2u);
}

// A list that handles its own clicks and its menu's command, in a dialog that must not hear them.
class CDeviceList : public CListCtrl
{
  public:
    // Events in the order they arrive, so the test can compare the sequence as well as the
    // contents.
    std::vector<std::string> heard;
    // Runs when DDX_Control attaches this object to the dialog's control. The window already
    // exists by then, so the column and rows can be inserted here.
    void PreSubclassWindow() override
    {
        heard.push_back("presubclass");
        InsertColumn(0, L"Device", LVCFMT_LEFT, 150);
        InsertItem(0, L"Disk 0");
        InsertItem(1, L"Disk 1");
    }
    void OnClick(NMHDR *, LRESULT *result)
    {
        heard.push_back("click");
        *result = 0;
    }
    void OnRightClick(NMHDR *, LRESULT *)
    {
        // Destroyed with this function, which is late enough because TrackPopupMenu returns after
        // the menu has closed.
        CMenu menu;
        menu.LoadMenu(200);
        CMenu *popup = menu.GetSubMenu(0);
        popup->SetDefaultItem(201);
        POINT at{};
        GetCursorPos(&at);
        // Passing this makes the list the menu's owner, so command 201 goes to the list's message
        // map and not to the dialog's.
        popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, at.x, at.y, this);
    }
    void OnOpen()
    {
        heard.push_back("open");
    }
    DECLARE_MESSAGE_MAP()
};

// A reflected notification handled here is not passed on to the parent, so the dialog's own
// NM_CLICK entry for this list stays silent.
BEGIN_MESSAGE_MAP(CDeviceList, CListCtrl)
ON_NOTIFY_REFLECT(NM_CLICK, OnClick)
ON_NOTIFY_REFLECT(NM_RCLICK, OnRightClick)
ON_COMMAND(201, OnOpen)
END_MESSAGE_MAP()

class CListDlg : public CDialog
{
  public:
    CListDlg() : CDialog(310)
    {
    }
    CDeviceList m_list;
    // Counts list clicks that reach the dialog; the test expects 0.
    int m_parentHeard = 0;
    // Starts at a value other than CTLCOLOR_STATIC, so the final check proves that OnCtlColor ran
    // for control 1106.
    UINT m_staticKind = 99;

  protected:
    void DoDataExchange(CDataExchange *pDX) override
    {
        CDialog::DoDataExchange(pDX);
        // Attaches m_list on the first exchange. The exchange on OK finds it already attached, so
        // "presubclass" is heard once.
        DDX_Control(pDX, 1101, m_list);
    }
    void OnListClick(NMHDR *, LRESULT *)
    {
        ++m_parentHeard;
    }
    HBRUSH OnCtlColor(CDC *pDC, CWnd *pWnd, UINT nCtlColor)
    {
        // The base class picks the brush, which is returned unchanged; the handler just notes the
        // kind.
        HBRUSH brush = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
        if (pWnd && pWnd->GetDlgCtrlID() == 1106)
            m_staticKind = nCtlColor;
        return brush;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CListDlg, CDialog)
ON_NOTIFY(NM_CLICK, 1101, OnListClick)
ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

TEST(UiFramework, AListHandlesItsReflectedNotificationsAndItsMenusCommand)
{
    plat::ScopedVirtualClock clock;
    const DWORD ui = GetCurrentThreadId();
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    // Row 0's click reaches OnClick, row 1's right click opens the menu, and answering 201 reaches
    // OnOpen. Click 1 is OK, which closes the dialog.
    ASSERT_TRUE(plat::ui::parseScript("window 310\n"
                                      "click-row 1101 0\n"
                                      "rclick-row 1101 1\n"
                                      "menu\n"
                                      "expect-default 201\n"
                                      "expect-disabled 202\n"
                                      "answer 201\n"
                                      "window 310\n"
                                      "expect-row 1101 1 \"Disk 1\"\n"
                                      "click 1\n"
                                      "end\n",
                                      &lines, &error))
        << error;
    plat::ui::ScriptResult result;
    CListDlg dlg;
    std::thread driver;
    {
        plat::Clock::Participant participant;
        driver = std::thread([&] {
            plat::ui::Driver d(ui);
            result = plat::ui::runScript(d, lines, {});
            if (!result.ok) // a failed script leaves the dialog open: close it so the test ends
                for (HWND top : d.topWindows(true))
                    d.onUiThread([top] { EndDialog(top, IDABORT); });
        });
        dlg.DoModal();
    }
    driver.join();
    EXPECT_TRUE(result.ok) << result.line << ": " << result.message;
    // The right click records nothing itself; "open" shows that the menu's command came back to
    // the list.
    EXPECT_EQ(dlg.m_list.heard, (std::vector<std::string>{"presubclass", "click", "open"}));
    EXPECT_EQ(dlg.m_parentHeard, 0);
    EXPECT_EQ(dlg.m_staticKind, static_cast<UINT>(CTLCOLOR_STATIC));
}

} // namespace
