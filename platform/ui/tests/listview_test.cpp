// The list view and image lists: state bits, texts, custom draw, notifications of a user's mouse and
// keys, info tips; each test one behaviour a caller relies on.
#include "commctrl.h"
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"
#include "plat/ui/script.h"

#include "dialog_driving.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace
{

// Passes its own address to moduleOf, so the answer is the module this test is linked into. That
// module must hold bitmap 214 and dialog 310, which the tests below load by number.
HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

// For a child window the menu argument carries the control id, here 77. The parent owns the list,
// so the tests destroy only the parent and the list goes with it.
HWND makeList(HWND parent, DWORD style = LVS_REPORT)
{
    return CreateWindowExW(0, WC_LISTVIEWW, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 200, 120, parent,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(77)), nullptr, nullptr);
}

// Inserts column 0 and column 1 from one struct; the mask stays text and width, so both fields
// must be set again for the second. The widths add up to 180, which fits the 200 wide list of
// makeList. LVCOLUMNW wants a writable pointer, hence the casts from literals.
void addColumns(HWND list)
{
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH;
    c.pszText = const_cast<LPWSTR>(L"Device");
    c.cx = 120;
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&c));
    c.pszText = const_cast<LPWSTR>(L"Rank");
    c.cx = 60;
    SendMessageW(list, LVM_INSERTCOLUMNW, 1, reinterpret_cast<LPARAM>(&c));
}

// Returns the index the row was given, counted from 0, or -1 if the list refused it. State image
// and overlay go in as bits of the state argument, not as separate fields.
int addRow(HWND list, const wchar_t *text, UINT state, LPARAM data = 0, int image = -1)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_STATE | LVIF_PARAM | LVIF_IMAGE;
    item.iItem = 1000; // past the end: appended
    item.pszText = const_cast<LPWSTR>(text);
    item.state = state;
    // Takes every one of the low sixteen bits from state: selection and focus at the bottom, the
    // overlay in 0x0F00, the state image in 0xF000. A narrower mask would drop part of what the
    // caller passed.
    item.stateMask = 0xFFFF;
    item.lParam = data;
    item.iImage = image;
    return static_cast<int>(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

// What a test hangs behind the parent window. onNotify's result is handed back to the list as the
// answer to WM_NOTIFY, so it steers the control. stages and subItems grow together: the same index
// in both describes one notification.
struct Parent
{
    HWND hwnd = nullptr;
    // Copies, because the control's own struct is only good while its notification is being
    // handled.
    std::vector<NMCUSTOMDRAW> stages;
    std::vector<int> subItems;
    std::function<LRESULT(NMHDR *)> onNotify;
};
// Null unless a test wants to hear notifications. It points at a local of that test, which has to
// set it back to null before the local goes away.
Parent *g_parent = nullptr;

LRESULT CALLBACK parentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Both checks matter: most tests here set no Parent at all, and the custom draw test inserts
    // its rows before it fills onNotify. Calling an empty std::function would throw.
    if (msg == WM_NOTIFY && g_parent && g_parent->onNotify)
        return g_parent->onNotify(reinterpret_cast<NMHDR *>(lParam));
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Gives each test a fresh visible parent, 300 by 200, large enough for the whole list.
HWND makeParent()
{
    // The initialiser runs once per process. A second RegisterClassW with the same name would
    // fail, and several tests come through here.
    static bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = parentProc;
        wc.lpszClassName = L"PelListParent";
        return RegisterClassW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    // Registers the list view class, so it has to come before makeList.
    InitCommonControls();
    return CreateWindowExW(0, L"PelListParent", L"parent", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                           nullptr, nullptr, nullptr);
}

TEST(UiListView, StateImageAndOverlayBitsAreKeptExactlyAsSet)
{
    HWND parent = makeParent();
    HWND list = makeList(parent);
    addColumns(list);
    // State image 5 is 0x5000 and overlay 3 is 0x0300, so the row starts with 0x5300 and the read
    // below must return just that.
    ASSERT_EQ(addRow(list, L"Disk 0", INDEXTOSTATEIMAGEMASK(5) | INDEXTOOVERLAYMASK(3)), 0);
    ASSERT_EQ(addRow(list, L"Disk 1", INDEXTOSTATEIMAGEMASK(1)), 1);
    EXPECT_EQ(ListView_GetItemState(list, 0, 0xFFFF), INDEXTOSTATEIMAGEMASK(5) | INDEXTOOVERLAYMASK(3));
    // Changing the overlay alone leaves the state image, and the other row, as they were.
    ListView_SetItemState(list, 0, INDEXTOOVERLAYMASK(0), LVIS_OVERLAYMASK);
    // Writing overlay 0 under the overlay mask clears 0x0F00 only: 0x5300 becomes 0x5000.
    EXPECT_EQ(ListView_GetItemState(list, 0, 0xFFFF), INDEXTOSTATEIMAGEMASK(5));
    ListView_SetItemState(list, 1, INDEXTOOVERLAYMASK(1), LVIS_OVERLAYMASK);
    EXPECT_EQ(ListView_GetItemState(list, 1, LVIS_STATEIMAGEMASK | LVIS_OVERLAYMASK),
              INDEXTOSTATEIMAGEMASK(1) | INDEXTOOVERLAYMASK(1));
    // The mask of a read filters the answer: the row holds 0x1100, and asking for the overlay
    // alone gives 0x0100.
    EXPECT_EQ(ListView_GetItemState(list, 1, LVIS_OVERLAYMASK), INDEXTOOVERLAYMASK(1));
    DestroyWindow(parent);
}

TEST(UiListView, TextsAreCopiedBoundedAndRowsKeepTheirData)
{
    HWND parent = makeParent();
    HWND list = makeList(parent, LVS_REPORT | LVS_SINGLESEL);
    addColumns(list);
    addRow(list, L"[Disk00]C:", 0, 0x1234);
    addRow(list, L"[Disk01]", 0, 0x5678);
    // LVM_SETITEMTEXTW takes the row from wParam; of the struct it needs only the column and the
    // text, so no mask is set.
    LVITEMW sub{};
    sub.iSubItem = 1;
    sub.pszText = const_cast<LPWSTR>(L"fast");
    EXPECT_TRUE(SendMessageW(list, LVM_SETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&sub)));
    sub.iSubItem = 2; // no such column
    EXPECT_FALSE(SendMessageW(list, LVM_SETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&sub)));

    // Filled with x, so that a terminator the control failed to write would show up in the string
    // comparison.
    wchar_t small[5] = {L'x', L'x', L'x', L'x', L'x'};
    LVITEMW get{};
    get.pszText = small;
    get.cchTextMax = 5;
    // Room for five characters means four of text and the terminator. "[Disk00]C:" is cut to
    // "[Dis", and the result 4 leaves the terminator out.
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMTEXTW, 0, reinterpret_cast<LPARAM>(&get)), 4);
    EXPECT_STREQ(small, L"[Dis");
    LVITEMW data{};
    data.mask = LVIF_PARAM;
    data.iItem = 1;
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data)));
    EXPECT_EQ(data.lParam, 0x5678);
    // Rows 0 and 1 exist, so index 2 is the first one past the end: the call must report failure.
    data.iItem = 2;
    EXPECT_FALSE(SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&data)));

    // One selected row in a single-selection list.
    ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // Selecting row 1 must take selection and focus away from row 0 without being told to.
    ListView_SetItemState(list, 1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // Starting at -1 searches from the first row. Had row 0 stayed selected, the answer would be
    // 0.
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 1);
    EXPECT_EQ(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0), 1);
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    EXPECT_EQ(ListView_GetItemCount(list), 0);
    DestroyWindow(parent);
}

TEST(UiImageList, WhiteIsTransparentAndAnOverlayIsDrawnOverTheImage)
{
    HBITMAP strip = LoadBitmapW(self(), MAKEINTRESOURCEW(214));
    ASSERT_NE(strip, nullptr);
    HIMAGELIST images = ImageList_Create(4, 4, ILC_COLOR32 | ILC_MASK, 3, 3);
    // The strip is cut into images of the list's width, 4 pixels, and white becomes the mask. The
    // result is the index of the first image added, 0 in an empty list.
    ASSERT_EQ(ImageList_AddMasked(images, strip, RGB(255, 255, 255)), 0);
    EXPECT_EQ(ImageList_GetImageCount(images), 3);
    // Overlay slot 1 now means image 1. The refused call below names the same slot with an image
    // beyond 0 to 2, and the drawing further down relies on the slot still holding image 1.
    ASSERT_TRUE(ImageList_SetOverlayImage(images, 1, 1));
    EXPECT_FALSE(ImageList_SetOverlayImage(images, 5, 1)); // no such image

    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP target = CreateCompatibleBitmap(dc, 8, 8);
    SelectObject(dc, target);
    RECT all{0, 0, 8, 8};
    // Yellow occurs in none of the expected image colours, so a pixel that was left alone cannot
    // be mistaken for a drawn one.
    HBRUSH yellow = CreateSolidBrush(RGB(255, 255, 0));
    FillRect(dc, &all, yellow);
    ASSERT_TRUE(ImageList_Draw(images, 0, dc, 0, 0, ILD_TRANSPARENT));
    EXPECT_EQ(GetPixel(dc, 0, 0), RGB(255, 255, 0)); // the white corner lets the yellow through
    EXPECT_EQ(GetPixel(dc, 1, 1), RGB(255, 0, 0));
    // Image 2 with overlay 1 (image 1, green where it is not white): the overlay's left half is
    // white, so image 2 shows there; its right half covers image 2.
    ASSERT_TRUE(ImageList_Draw(images, 2, dc, 4, 4, ILD_TRANSPARENT | INDEXTOOVERLAYMASK(1)));
    // The image was drawn at (4, 4), so subtract that to find its own pixel: (5, 5) is (1, 1), (7,
    // 5) is (3, 1) in the overlay's right half, and (4, 4) is the corner, where both images let
    // the yellow through.
    EXPECT_EQ(GetPixel(dc, 5, 5), RGB(0, 0, 255));
    EXPECT_EQ(GetPixel(dc, 7, 5), RGB(0, 160, 0));
    EXPECT_EQ(GetPixel(dc, 4, 4), RGB(255, 255, 0));
    DeleteObject(yellow);
    // The target bitmap is still selected into the DC, and a selected bitmap cannot be deleted;
    // the DC has to go first.
    DeleteDC(dc);
    DeleteObject(target);
    DeleteObject(strip);
    ImageList_Destroy(images);
}

// Custom draw is a dialogue: the answer to one stage decides whether the control asks about the
// next finer one. The handler records each question, and the test then compares the record with
// the answers given.
TEST(UiListView, CustomDrawAsksPerStageAsTheAnswersRequest)
{
    Parent p;
    g_parent = &p;
    HWND parent = makeParent();
    HWND list = makeList(parent);
    addColumns(list);
    addRow(list, L"Disk 0", 0);
    addRow(list, L"Disk 1", LVIS_SELECTED);
    // Captured by reference, so the second half of the test changes the answer without installing
    // another handler.
    LRESULT prepaint = CDRF_NOTIFYITEMDRAW;
    p.onNotify = [&](NMHDR *h) -> LRESULT {
        if (h->code != NM_CUSTOMDRAW)
            return 0;
        auto *cd = reinterpret_cast<NMLVCUSTOMDRAW *>(h);
        p.stages.push_back(cd->nmcd);
        p.subItems.push_back(cd->iSubItem);
        switch (cd->nmcd.dwDrawStage)
        {
        case CDDS_PREPAINT:
            return prepaint;
        case CDDS_ITEMPREPAINT:
            // Without this answer the control would draw the row whole and not ask about its
            // cells.
            return CDRF_NOTIFYSUBITEMDRAW;
        case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
            if (cd->iSubItem == 1)
            {
                // The parent paints the cell itself and the control leaves it alone.
                HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
                FillRect(cd->nmcd.hdc, &cd->nmcd.rc, green);
                DeleteObject(green);
                return CDRF_SKIPDEFAULT;
            }
            // Column 0 is still drawn by the control, which picks up the text colour written into
            // its struct here.
            cd->clrText = RGB(0x6D, 0x6D, 0x6D);
            return CDRF_DODEFAULT;
        default:
            return CDRF_DODEFAULT;
        }
    };
    // Sends WM_PAINT and returns once it is handled, so the record is complete on the next line.
    UpdateWindow(list);
    // Pre-paint, then per row the item and its two cells.
    ASSERT_EQ(p.stages.size(), 7u);
    EXPECT_EQ(p.stages[0].dwDrawStage, static_cast<DWORD>(CDDS_PREPAINT));
    EXPECT_EQ(p.stages[1].dwDrawStage, static_cast<DWORD>(CDDS_ITEMPREPAINT));
    EXPECT_EQ(p.stages[1].dwItemSpec, 0u);
    EXPECT_EQ(p.stages[2].dwDrawStage, static_cast<DWORD>(CDDS_ITEMPREPAINT | CDDS_SUBITEM));
    // The seven entries are 1 + 2 * (1 + 2): index 0 the pre-paint, 1 row 0, 2 and 3 its cells, 4
    // row 1, 5 and 6 its cells. Index 3 is therefore column 1 of row 0.
    EXPECT_EQ(p.subItems[3], 1);
    EXPECT_EQ(p.stages[4].dwItemSpec, 1u);
    EXPECT_EQ(p.stages[4].uItemState & CDIS_SELECTED, static_cast<UINT>(CDIS_SELECTED));
    // The second column's cell is the parent's green, in the rendered window too.
    RECT cell{LVIR_BOUNDS, 1, 0, 0}; // the code in left, the column in top
    ASSERT_TRUE(SendMessageW(list, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&cell)));
    int width = 0, height = 0;
    std::vector<uint32_t> px = plat::ui::renderPixels(parent, &width, &height);
    RECT lr{};
    GetWindowRect(list, &lr);
    RECT pr{};
    GetWindowRect(parent, &pr);
    // The cell is measured from the list's corner and the pixels from the parent's, so the
    // distance between the two windows is added. The middle of the cell keeps the probe away from
    // its edges.
    const int x = 1 + (lr.left - pr.left) + (cell.left + cell.right) / 2,
              y = 1 + (lr.top - pr.top) + (cell.top + cell.bottom) / 2;
    // Pixels lie row after row, hence y * width + x. The parent's brush had green 200, which is
    // 0xC8 in the middle byte.
    EXPECT_EQ(px[static_cast<size_t>(y * width + x)], 0x00C800u);

    // Without CDRF_NOTIFYITEMDRAW the parent hears only the pre-paint.
    p.stages.clear();
    prepaint = CDRF_DODEFAULT;
    // The list has already painted itself; with nothing invalid, UpdateWindow would send no
    // WM_PAINT and the count would be 0.
    InvalidateRect(list, nullptr, TRUE);
    UpdateWindow(list);
    EXPECT_EQ(p.stages.size(), 1u);
    // Cleared before the windows go, so that anything the list sends while it is destroyed no
    // longer reaches the local p.
    g_parent = nullptr;
    DestroyWindow(parent);
}

// One mouse or key notification. A key has no row and is stored with item -1; a mouse entry has
// key 0.
struct Heard
{
    UINT code;
    int item;
    WORD key;
};
// Filled by the dialog procedure and read by the test once the dialog is over. The test empties it
// first, since it outlives a single run.
std::vector<Heard> g_heard;
// Has to be filled before the dialog opens, because WM_INITDIALOG hands it to the list.
HIMAGELIST g_states = nullptr;

INT_PTR CALLBACK controlsDialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG)
    {
        HWND list = GetDlgItem(dlg, 1101);
        // A wParam of 0 means that all the styles in lParam are applied. Without LVS_EX_INFOTIP
        // the list would not ask its parent for tips.
        SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_INFOTIP);
        SendMessageW(list, LVM_SETIMAGELIST, LVSIL_STATE, reinterpret_cast<LPARAM>(g_states));
        addColumns(list);
        // State images count from 1, with 0 meaning none, so the three rows use all three images
        // of the strip.
        addRow(list, L"Disk 0", INDEXTOSTATEIMAGEMASK(1) | INDEXTOOVERLAYMASK(1));
        addRow(list, L"Disk 1", INDEXTOSTATEIMAGEMASK(2));
        addRow(list, L"Disk 2", INDEXTOSTATEIMAGEMASK(3));
        return TRUE;
    }
    if (msg == WM_NOTIFY)
    {
        auto *h = reinterpret_cast<NMHDR *>(lParam);
        if (h->code == LVN_GETINFOTIPW)
        {
            // A parent that writes as much as the control allows: the tip stays terminated.
            auto *tip = reinterpret_cast<NMLVGETINFOTIPW *>(h);
            // Fills the buffer to its last character and writes no terminator. The letter tells
            // which row was asked about: row 0 gives a, row 1 gives b.
            for (int i = 0; i < tip->cchTextMax; ++i)
                tip->pszText[i] = static_cast<wchar_t>(L'a' + tip->iItem);
            return 0;
        }
        if (h->code == NM_CLICK || h->code == NM_RCLICK || h->code == NM_DBLCLK)
            g_heard.push_back({h->code, reinterpret_cast<NMITEMACTIVATE *>(h)->iItem, 0});
        if (h->code == LVN_KEYDOWN)
            g_heard.push_back({h->code, -1, reinterpret_cast<NMLVKEYDOWN *>(h)->wVKey});
        return TRUE;
    }
    if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
    {
        EndDialog(dlg, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

TEST(UiListView, AUsersClicksKeysAndTipsReachTheParentAndTheRowsShowIt)
{
    plat::ScopedVirtualClock clock;
    g_heard.clear();
    HBITMAP strip = LoadBitmapW(self(), MAKEINTRESOURCEW(214));
    g_states = ImageList_Create(4, 4, ILC_COLOR32 | ILC_MASK, 3, 3);
    ImageList_AddMasked(g_states, strip, RGB(255, 255, 255));
    plat::ui::ControlInfo before, after;
    std::wstring tip;
    std::string refused;
    EXPECT_EQ(driveDialog(310, controlsDialog,
                          [&](plat::ui::Driver &d, HWND dlg) {
                              HWND list = d.control(dlg, 1101);
                              // Snapshots are taken while the dialog is open and compared after it
                              // has closed, when the list itself can no longer be asked.
                              before = d.read(list);
                              EXPECT_TRUE(d.clickRow(list, 1));
                              EXPECT_TRUE(d.rightClickRow(list, 2));
                              EXPECT_TRUE(d.doubleClickRow(list, 0));
                              EXPECT_TRUE(d.pressKey(list, VK_SPACE));
                              // Three rows are numbered 0 to 2, so 3 is the first that does not
                              // exist. The driver must give a reason, and the list must hear
                              // nothing.
                              EXPECT_FALSE(d.clickRow(list, 3, &refused));
                              tip = d.listTip(list, 1);
                              after = d.read(list);
                          }),
              IDOK);
    ASSERT_EQ(before.listRows.size(), 3u);
    EXPECT_EQ(before.listRows[0].texts[0], L"Disk 0");
    EXPECT_EQ(before.listRows[0].stateImage, 1);
    EXPECT_EQ(before.listRows[0].overlay, 1);
    EXPECT_EQ(before.listRows[2].stateImage, 3);
    // The double click accounts for two entries, 2 and 3, because its first press is reported as a
    // plain click. The refused click adds none.
    ASSERT_EQ(g_heard.size(), 5u); // click, right click, click and double click, key
    EXPECT_EQ(g_heard[0].code, static_cast<UINT>(NM_CLICK));
    EXPECT_EQ(g_heard[0].item, 1);
    EXPECT_EQ(g_heard[1].code, static_cast<UINT>(NM_RCLICK));
    EXPECT_EQ(g_heard[1].item, 2);
    EXPECT_EQ(g_heard[3].code, static_cast<UINT>(NM_DBLCLK));
    EXPECT_EQ(g_heard[3].item, 0);
    EXPECT_EQ(g_heard[4].code, static_cast<UINT>(LVN_KEYDOWN));
    EXPECT_EQ(g_heard[4].key, VK_SPACE);
    EXPECT_EQ(refused, "no such row");
    // The right click focused and selected its row; the double click then took row 0.
    EXPECT_TRUE(after.listRows[0].focused);
    EXPECT_FALSE(after.listRows[2].selected);
    // The length shows a buffer of 1024 characters whose last one the control took back for the
    // terminator; b is the letter of row 1.
    EXPECT_EQ(tip, std::wstring(1023, L'b'));
    ImageList_Destroy(g_states);
    DeleteObject(strip);
}

// A device list longer than its box: twenty disks.
INT_PTR CALLBACK longListDialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG)
    {
        HWND list = GetDlgItem(dlg, 1101);
        SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT);
        addColumns(list);
        for (int i = 0; i < 20; ++i)
            addRow(list, (L"Disk " + std::to_wstring(i)).c_str(), 0);
        return TRUE;
    }
    if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
    {
        EndDialog(dlg, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

// Runs a script against the dialog from a second thread, while the calling thread sits in the
// modal loop and owns the windows. The optional after step gets the list while the dialog is still
// open, whether or not the script succeeded.
plat::ui::ScriptResult runOnLongList(const char *text,
                                     std::function<void(plat::ui::Driver &, HWND)> after = {})
{
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    EXPECT_TRUE(plat::ui::parseScript(text, &lines, &error)) << error;
    const HMODULE module = self();
    // Read here, because inside the lambda the same call would name the driver's thread.
    const DWORD ui = GetCurrentThreadId();
    plat::ui::ScriptResult result;
    std::thread driver;
    {
        // Lives just as long as the modal loop: it exists before the driver starts and is gone
        // before join blocks this thread.
        plat::Clock::Participant participant;
        driver = std::thread([&] {
            plat::ui::Driver d(ui);
            result = plat::ui::runScript(d, lines, {});
            if (after)
                after(d, d.control(d.findDialog(310), 1101));
            // Scripts need not close the dialog themselves. Whatever is still open is ended on the
            // thread that owns it; otherwise DialogBoxParamW would not return.
            for (HWND top : d.topWindows(true))
                d.onUiThread([top] { EndDialog(top, IDABORT); });
        });
        DialogBoxParamW(module, MAKEINTRESOURCEW(310), nullptr, longListDialog, 0);
    }
    // result is written by the driver's thread, so it may be read only after the join.
    driver.join();
    return result;
}

TEST(UiListView, ALongListScrollsToTheRowsItCannotShowAtOnce)
{
    plat::ScopedVirtualClock clock;
    // The last disk is below the box: a user cannot click it before scrolling.
    plat::ui::ScriptResult hidden = runOnLongList("window 310\n"
                                                  "click-row 1101 19\n");
    EXPECT_FALSE(hidden.ok);
    EXPECT_EQ(hidden.line, 2);
    EXPECT_NE(hidden.message.find("row not in view"), std::string::npos) << hidden.message;

    // The keys bring the row they select into view.
    plat::ui::ScriptResult keys = runOnLongList("window 310\n"
                                                "click-row 1101 0\n"
                                                "key 1101 end\n"
                                                "click-row 1101 19\n"
                                                "key 1101 home\n"
                                                "click-row 1101 0\n"
                                                "expect-row 1101 19 \"Disk 19\"\n");
    // Row 19 can be clicked only because the end key scrolled to it, and row 0 only because home
    // scrolled back. The last line reads row 19 again while it is out of view: reading a row,
    // unlike clicking it, does not need it shown.
    EXPECT_TRUE(keys.ok) << keys.line << ": " << keys.message;

    // The wheel and the scroll bar move the shown rows, bounded by the first row and the last page.
    std::vector<LRESULT> tops;
    plat::ui::ScriptResult wheel = runOnLongList("window 310\n", [&](plat::ui::Driver &d, HWND list) {
        // All the scrolling runs in one call on the list's own thread, so no other input comes
        // between a move and the reading of its top row.
        d.onUiThread([&] {
            const auto top = [&] { tops.push_back(SendMessageW(list, LVM_GETTOPINDEX, 0, 0)); };
            const int page = static_cast<int>(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0));
            // The page size takes index 0, so the six moves fill 1 to 6.
            tops.push_back(page);
            // A negative delta turns the wheel towards the user and scrolls down. The cast keeps
            // the low sixteen bits, since the delta travels in the high word of wParam.
            SendMessageW(list, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
            top();
            SendMessageW(list, WM_VSCROLL, SB_LINEDOWN, 0);
            top();
            SendMessageW(list, WM_VSCROLL, SB_BOTTOM, 0);
            top();
            SendMessageW(list, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
            top();
            SendMessageW(list, WM_VSCROLL, SB_PAGEUP, 0);
            top();
            // In report view the distance is in pixels; this is much further than the list can go,
            // so it must stop at the first row.
            SendMessageW(list, LVM_SCROLL, 0, -1000);
            top();
        });
    });
    EXPECT_TRUE(wheel.ok) << wheel.line << ": " << wheel.message;
    ASSERT_EQ(tops.size(), 7u);
    // The last page starts where its rows just reach the end: with 8 rows to a page the top row is
    // 12, and a page up from there gives 4.
    const LRESULT page = tops[0], last = 20 - page;
    ASSERT_GT(page, 1);
    // The wheel and the line down must reach rows 3 and 4 before the end stops them, so the last
    // top row has to be at least 4. A page of 17 would stop at 3.
    ASSERT_LT(page, 17);
    EXPECT_EQ(tops[1], 3);
    EXPECT_EQ(tops[2], 4);
    EXPECT_EQ(tops[3], last);
    EXPECT_EQ(tops[4], last);
    EXPECT_EQ(tops[5], last - page);
    EXPECT_EQ(tops[6], 0);
}

} // namespace
