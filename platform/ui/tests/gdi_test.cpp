// Drawing: bitmaps by number or name, stretching, text measured as drawn, the DPI setting,
// buffered paint, GDI+ gradients, the non-client area, window order styles and mouse tracking.
#include "commctrl.h"
#include "gdiplus.h"
#include "winuser_icons.h"
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/resources.h"

#include "dialog_driving.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

HMODULE self()
{
    return plat::ui::res::moduleOf(reinterpret_cast<const void *>(&self));
}

// A white drawing surface in memory for one test. It owns the device context and the bitmap and
// frees both when it goes out of scope.
struct MemoryDc
{
    MemoryDc(int w, int h) : dc(CreateCompatibleDC(nullptr)), bitmap(CreateCompatibleBitmap(dc, w, h))
    {
        old = SelectObject(dc, bitmap);
        RECT all{0, 0, w, h};
        FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    }
    // The first bitmap is selected back before the deletion, because a bitmap cannot be deleted
    // while it is selected into a device context.
    ~MemoryDc()
    {
        SelectObject(dc, old);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Must stay declared before the bitmap: members are initialised in the order of declaration,
    // and the bitmap is created from this device context.
    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ old;
};

TEST(UiGdi, BitmapsLoadByNumberOrByNameInAnyCaseAndStretchToTheNearestPixel)
{
    HBITMAP face = LoadBitmapW(self(), L"BT_FACE");
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(LoadBitmapW(self(), L"bt_face") != nullptr, true);
    EXPECT_EQ(LoadBitmapW(self(), L"BT_NONE"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    BITMAP b{};
    // GetObjectW returns the number of bytes it stored, so a full BITMAP proves that the handle is
    // a bitmap.
    ASSERT_EQ(GetObjectW(face, sizeof(b), &b), static_cast<int>(sizeof(b)));
    EXPECT_EQ(b.bmWidth, 6);
    EXPECT_EQ(b.bmHeight, 3);
    EXPECT_EQ(b.bmBitsPixel, 24);

    // The 1 by 1 source is just a holder: its own bitmap gives way to the loaded one.
    MemoryDc source(1, 1), target(12, 6);
    SelectObject(source.dc, face);
    BITMAPINFO info{};
    // The size has to be filled in before the call, since it tells GetDIBits which kind of header
    // it was given.
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    ASSERT_EQ(GetDIBits(target.dc, face, 0, 0, nullptr, &info, DIB_RGB_COLORS), 3); // the header only
    EXPECT_EQ(info.bmiHeader.biWidth, 6);
    // Doubling both sides makes target pixel (x, y) come from source pixel (x / 2, y / 2): (1, 5)
    // shows (0, 2), (2, 2) shows (1, 1), and (10, 0) shows (5, 0).
    ASSERT_TRUE(StretchBlt(target.dc, 0, 0, 12, 6, source.dc, 0, 0, 6, 3, SRCCOPY));
    EXPECT_EQ(GetPixel(target.dc, 0, 0), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(target.dc, 1, 5), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(target.dc, 2, 2), RGB(128, 128, 128));
    EXPECT_EQ(GetPixel(target.dc, 10, 0), RGB(0, 0, 0));
    // Puts the source's own bitmap back, which frees the loaded one for deletion and leaves the
    // holder as its destructor expects it.
    SelectObject(source.dc, source.bitmap);
    DeleteObject(face);
    EXPECT_FALSE(DeleteObject(face)); // gone
}

TEST(UiGdi, AnIconResourceLoadsByItsNumberAndExtractingNeedsAFile)
{
    // The resource by its number, as a window class's icon is loaded.
    EXPECT_NE(LoadIconW(self(), MAKEINTRESOURCEW(128)), nullptr);
    // Numbers 128 and 130 exist and 129 between them does not, so a lookup that took the nearest
    // number would fail here.
    EXPECT_NE(LoadIconW(self(), MAKEINTRESOURCEW(130)), nullptr);
    EXPECT_EQ(LoadIconW(self(), MAKEINTRESOURCEW(129)), nullptr);
    // Extracting reads a file's icons: a module handle names no file, and a file that cannot be
    // opened holds none.
    SetLastError(0);
    EXPECT_EQ(ExtractIconW(self(), nullptr, 128), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ExtractIconW(nullptr, L"C:\\Missing\\Nothing.exe", 0), nullptr);
}

TEST(UiGdi, APenLineStopsBeforeItsEndPointAndBrushesFillWhatTheySay)
{
    MemoryDc m(10, 4);
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(40, 40, 40));
    HGDIOBJ old = SelectObject(m.dc, pen);
    MoveToEx(m.dc, 0, 2, nullptr);
    // The end point x = 10 lies just outside the bitmap, so the line covers all ten columns, 0 to
    // 9.
    LineTo(m.dc, 10, 2);
    EXPECT_EQ(GetPixel(m.dc, 0, 2), RGB(40, 40, 40));
    EXPECT_EQ(GetPixel(m.dc, 9, 2), RGB(40, 40, 40));
    EXPECT_EQ(GetPixel(m.dc, 5, 1), RGB(255, 255, 255));
    MoveToEx(m.dc, 0, 0, nullptr);
    LineTo(m.dc, 5, 0);
    EXPECT_EQ(GetPixel(m.dc, 4, 0), RGB(40, 40, 40));
    EXPECT_EQ(GetPixel(m.dc, 5, 0), RGB(255, 255, 255)); // the end point is not drawn
    // SelectObject returns the object it replaces, which shows that the pen was in use. It also
    // frees the pen for the deletion at the end.
    EXPECT_EQ(SelectObject(m.dc, old), pen);
    // A system colour index + 1 is a brush to FillRect; the hollow brush fills nothing.
    RECT r{0, 3, 10, 4};
    // The added 1 keeps colour index 0 apart from a null brush. The rectangle covers row 3 alone,
    // clear of the lines drawn above.
    EXPECT_TRUE(FillRect(m.dc, &r, reinterpret_cast<HBRUSH>(COLOR_HIGHLIGHT + 1)));
    EXPECT_EQ(GetPixel(m.dc, 3, 3), RGB(0, 0x78, 0xD7));
    EXPECT_TRUE(FillRect(m.dc, &r, static_cast<HBRUSH>(GetStockObject(HOLLOW_BRUSH))));
    EXPECT_FALSE(FillRect(m.dc, &r, reinterpret_cast<HBRUSH>(0x5555))); // no such brush
    // Still the highlight colour: neither the hollow brush, which succeeds, nor the unknown
    // handle, which fails, has changed the row.
    EXPECT_EQ(GetPixel(m.dc, 3, 3), RGB(0, 0x78, 0xD7));
    DeleteObject(pen);
}

TEST(UiGdi, TextIsMeasuredByTheEngineThatDrawsItAndAnAbsentFaceDrawsWithAnInstalledOne)
{
    MemoryDc m(200, 80);
    // A negative height asks for the size of the characters without the internal leading. The face
    // is one that is not installed here, so the check below expects another name.
    HFONT font = CreateFontW(-15, 0, 0, 0, FW_BOLD, 0, 0, 0, SHIFTJIS_CHARSET, 0, 0, 0, 0, L"メイリオ");
    SelectObject(m.dc, font);
    wchar_t face[32]{};
    ASSERT_GT(GetTextFaceW(m.dc, 32, face), 1);
    EXPECT_STRNE(face, L"メイリオ");
    SIZE extent{};
    ASSERT_TRUE(GetTextExtentPoint32W(m.dc, L"Settings", 8, &extent));
    // DT_CALCRECT draws nothing and only moves the right and bottom edges. Starting from an empty
    // rectangle at (10, 10), the differences are the text's size and can be compared with the
    // extent.
    RECT calc{10, 10, 10, 10};
    DrawTextW(m.dc, L"Settings", -1, &calc, DT_CALCRECT | DT_SINGLELINE);
    EXPECT_EQ(calc.right - calc.left, extent.cx);
    EXPECT_EQ(calc.bottom - calc.top, extent.cy);
    SetTextColor(m.dc, RGB(0, 0, 0));
    SetBkMode(m.dc, TRANSPARENT);
    RECT draw{10, 10, 190, 70};
    DrawTextW(m.dc, L"Settings", -1, &draw, DT_SINGLELINE);
    // Both start outside the bitmap, so if nothing was drawn inkRight stays at -1 and the
    // assertion below fails.
    int inkLeft = 200, inkRight = -1;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 200; ++x)
            if (GetPixel(m.dc, x, y) != RGB(255, 255, 255))
            {
                inkLeft = std::min(inkLeft, x);
                inkRight = std::max(inkRight, x);
            }
    ASSERT_GE(inkRight, 0);
    EXPECT_GE(inkLeft, calc.left);
    EXPECT_LE(inkRight, calc.right + 1); // a glyph may reach into the last column of its advance
    // A long text in a narrow box wraps: each line fits and the height grows by lines.
    RECT narrow{0, 0, 60, 0};
    // DrawTextW returns the height of the text, not a number of lines. Dividing by the height of
    // one line gives the count: with 20 pixels a line, a result of 60 means three lines.
    const int lines =
        DrawTextW(m.dc, L"Select devices to accelerate", -1, &narrow, DT_CALCRECT | DT_WORDBREAK);
    EXPECT_EQ(lines % extent.cy, 0);
    EXPECT_GE(lines / extent.cy, 3);
    EXPECT_LE(narrow.right, 60 + extent.cx); // only a word wider than the box may pass it
    DeleteObject(font);
}

TEST(UiGdi, LogPixelsIsSettableTo96Or192Only)
{
    MemoryDc m(1, 1);
    // The setting is shared by the whole process: the device context was created before the change
    // and still reports the new value. The test therefore goes back to 96 before it ends.
    ASSERT_TRUE(plat::ui::setDpi(192));
    EXPECT_EQ(GetDeviceCaps(m.dc, LOGPIXELSX), 192);
    EXPECT_EQ(GetDeviceCaps(m.dc, LOGPIXELSY), 192);
    // 67 * 192 / 96 = 134, the usual way to scale a length designed for 96 DPI.
    EXPECT_EQ(MulDiv(67, GetDeviceCaps(m.dc, LOGPIXELSX), 96), 134);
    EXPECT_EQ(MulDiv(19, GetDeviceCaps(m.dc, LOGPIXELSY), 96), 38);
    EXPECT_EQ(GetSystemMetrics(SM_CXVSCROLL), 34);
    EXPECT_FALSE(plat::ui::setDpi(120));
    // A refused value leaves the earlier one in force.
    EXPECT_EQ(plat::ui::dpi(), 192);
    ASSERT_TRUE(plat::ui::setDpi(96));
    EXPECT_EQ(GetDeviceCaps(m.dc, LOGPIXELSX), 96);
    // A zero divisor gives -1 instead of a division fault.
    EXPECT_EQ(MulDiv(7, 5, 0), -1);
    // -5 * 3 / 2 is -7.5, which becomes -8.
    EXPECT_EQ(MulDiv(-5, 3, 2), -8); // rounds half away from zero
}

TEST(UiGdi, ABufferedPaintReachesItsTargetOnlyWhenItEndsWithUpdate)
{
    MemoryDc m(20, 20);
    RECT part{5, 5, 15, 15};
    // The discarded paint has to come first. It leaves the target white, as the second round
    // expects before its own update.
    for (BOOL update : {FALSE, TRUE})
    {
        HDC buffer = nullptr;
        HPAINTBUFFER paint = BeginBufferedPaint(m.dc, &part, BPBF_TOPDOWNDIB, nullptr, &buffer);
        ASSERT_NE(paint, nullptr);
        HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
        FillRect(buffer, &part, red); // the buffer draws in the target's coordinates
        DeleteObject(red);
        // Drawing into the buffer has not touched the target yet; that is decided by the flag
        // given to EndBufferedPaint.
        EXPECT_EQ(GetPixel(m.dc, 10, 10), RGB(255, 255, 255));
        EXPECT_EQ(EndBufferedPaint(paint, update), S_OK);
        EXPECT_EQ(GetPixel(m.dc, 10, 10), update ? RGB(255, 0, 0) : RGB(255, 255, 255));
        EXPECT_EQ(GetPixel(m.dc, 4, 4), RGB(255, 255, 255));
    }
}

TEST(UiGdiPlus, GradientsFailUntilGdiPlusIsStartedAndThenDrawFromColourToColour)
{
    MemoryDc m(10, 100);
    GpGraphics *graphics = nullptr;
    // Holds only while nothing else in the process has GDI+ running, so the test shuts it down
    // again at the end.
    ASSERT_EQ(GdipCreateFromHDC(m.dc, &graphics), GdiplusNotInitialized);
    ULONG_PTR token = 0;
    Gdiplus::GdiplusStartupInput input;
    ASSERT_EQ(Gdiplus::GdiplusStartup(&token, &input, nullptr), Ok);
    ASSERT_EQ(GdipCreateFromHDC(m.dc, &graphics), Ok);
    GpRect area{0, 0, 10, 100};
    GpLineGradient *gradient = nullptr;
    // The alpha value comes first in MakeARGB. The gradient runs from (137, 139, 141) in the top
    // row to (72, 80, 88) at the bottom, over 100 rows.
    ASSERT_EQ(GdipCreateLineBrushFromRectI(&area, Gdiplus::MakeARGB(255, 137, 139, 141),
                                           Gdiplus::MakeARGB(255, 72, 80, 88), LinearGradientModeVertical,
                                           WrapModeTile, &gradient),
              Ok);
    ASSERT_EQ(GdipFillRectangleI(graphics, reinterpret_cast<GpBrush *>(gradient), 0, 0, 10, 100), Ok);
    const COLORREF top = GetPixel(m.dc, 5, 0), bottom = GetPixel(m.dc, 5, 99), middle = GetPixel(m.dc, 5, 50);
    EXPECT_NEAR(GetRValue(top), 137, 1);
    EXPECT_NEAR(GetBValue(bottom), 88, 1);
    // Halfway between 139 and 80 is 109 in whole numbers. The tolerance allows for rounding and
    // for row 50 lying just past the middle.
    EXPECT_NEAR(GetGValue(middle), (139 + 80) / 2, 2);
    EXPECT_EQ(GdipDeleteBrush(reinterpret_cast<GpBrush *>(gradient)), Ok);
    EXPECT_EQ(GdipDeleteBrush(reinterpret_cast<GpBrush *>(gradient)), InvalidParameter);
    // Graphics objects have to be deleted before GdiplusShutdown.
    EXPECT_EQ(GdipDeleteGraphics(graphics), Ok);
    Gdiplus::GdiplusShutdown(token);
    EXPECT_EQ(GdipCreateFromHDC(m.dc, &graphics), GdiplusNotInitialized);
}

constexpr int kHeader = 30;
// A global because a window procedure is a plain function and has no test locals to count in.
int g_ncPaints = 0;

// Takes a header off the top of the client area, then paints it blue as non-client area and the
// rest green.
LRESULT CALLBACK headerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg)
    {
    case WM_NCCALCSIZE:
        // Only when wParam is TRUE does lParam point to NCCALCSIZE_PARAMS. Its first rectangle
        // comes in as the new window rectangle and goes out as the client area, so moving the top
        // by 30 leaves 70 of 100 rows.
        if (wParam)
            reinterpret_cast<NCCALCSIZE_PARAMS *>(lParam)->rgrc[0].top += kHeader;
        return 0;
    case WM_NCPAINT: {
        ++g_ncPaints;
        // A window device context starts at the window's corner, so rows 0 to 29 are the header. A
        // client one would start below it.
        HDC dc = GetWindowDC(hwnd);
        RECT band{0, 0, 100, kHeader};
        HBRUSH blue = CreateSolidBrush(RGB(0, 0, 200));
        FillRect(dc, &band, blue);
        DeleteObject(blue);
        ReleaseDC(hwnd, dc);
        return 0;
    }
    case WM_PAINT: {
        PAINTSTRUCT ps;
        // BeginPaint also marks the area as painted. Without it the system would go on sending
        // WM_PAINT.
        HDC dc = BeginPaint(hwnd, &ps);
        HBRUSH green = CreateSolidBrush(RGB(0, 200, 0));
        FillRect(dc, &ps.rcPaint, green);
        DeleteObject(green);
        EndPaint(hwnd, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

TEST(UiWindows, WmNcCalcSizeMovesTheClientAndWmNcPaintDrawsTheSpaceAboveIt)
{
    WNDCLASSW wc{};
    wc.lpfnWndProc = headerProc;
    wc.lpszClassName = L"PelHeaderWindow";
    RegisterClassW(&wc);
    // A bare popup at (0, 0) has no frame or caption of its own, so screen positions can be
    // compared directly with kHeader.
    HWND window = CreateWindowExW(0, L"PelHeaderWindow", L"skin", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.bottom, 100 - kHeader);
    // Placed at client (0, 0), which is screen row 30 once the header has been taken off.
    HWND child = CreateWindowExW(0, L"Static", L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, window, nullptr,
                                 nullptr, nullptr);
    RECT childRect{};
    GetWindowRect(child, &childRect);
    EXPECT_EQ(childRect.top, kHeader);
    POINT p{0, 0};
    ClientToScreen(window, &p);
    EXPECT_EQ(p.y, kHeader);
    // Creating the visible window may already have painted it, so counting starts afresh just
    // before the update.
    g_ncPaints = 0;
    UpdateWindow(window);
    EXPECT_EQ(g_ncPaints, 1);
    int width = 0, height = 0;
    std::vector<uint32_t> px = plat::ui::renderPixels(window, &width, &height);
    // The image is 100 pixels wide plus one pixel of frame on each side. The sampled rows 10 and
    // 70 lie well inside the header and the client, so the frame's offset does not matter to them.
    ASSERT_EQ(width, 102);
    EXPECT_EQ(px[static_cast<size_t>(10 * width + 50)], 0x0000C8u);             // the header band
    EXPECT_EQ(px[static_cast<size_t>((kHeader + 40) * width + 50)], 0x00C800u); // the client
    // Growing the window asks again; the client keeps below the header.
    SetWindowPos(window, nullptr, 0, 0, 100, 150, SWP_NOMOVE | SWP_NOZORDER);
    GetClientRect(window, &client);
    EXPECT_EQ(client.bottom, 150 - kHeader);
    DestroyWindow(window);
}

TEST(UiWindows, TopmostIsAnOrderAndAToolWindowHasTheNarrowCaption)
{
    HWND normal = CreateWindowExW(0, L"Static", L"normal", WS_POPUP | WS_CAPTION, 0, 0, 50, 50, nullptr,
                                  nullptr, nullptr, nullptr);
    HWND tool = CreateWindowExW(WS_EX_TOOLWINDOW, L"Static", L"tool", WS_POPUP | WS_CAPTION, 0, 0, 50, 50,
                                nullptr, nullptr, nullptr, nullptr);
    // SWP_NOMOVE and SWP_NOSIZE make the zeros for position and size count for nothing; only the
    // order changes.
    SetWindowPos(normal, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_TRUE(GetWindowLongPtrW(normal, GWL_EXSTYLE) & WS_EX_TOPMOST);
    SetWindowPos(normal, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_TRUE(GetWindowLongPtrW(normal, GWL_EXSTYLE) & WS_EX_TOPMOST); // SWP_NOZORDER keeps the order
    SetWindowPos(normal, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    EXPECT_FALSE(GetWindowLongPtrW(normal, GWL_EXSTYLE) & WS_EX_TOPMOST);
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    // Rendered for the sizes alone. Both windows are created 50 by 50 with a caption, so only the
    // tool window style can make the second image lower.
    plat::ui::renderPixels(normal, &w1, &h1);
    plat::ui::renderPixels(tool, &w2, &h2);
    EXPECT_LT(h2, h1);
    DestroyWindow(normal);
    DestroyWindow(tool);
}

// The button's procedure from before the subclassing. It is stored while the dialog initialises,
// and trackingButton passes every message on to it.
WNDPROC g_previous = nullptr;
int g_leaves = 0;
int g_moves = 0;

LRESULT CALLBACK trackingButton(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_MOUSEMOVE)
    {
        ++g_moves;
        // Tracking has to be asked for: without it no WM_MOUSELEAVE comes. One leave uses up the
        // request, so each move asks again, and asking twice while the pointer stays does not
        // bring two leaves.
        TRACKMOUSEEVENT t{sizeof(t), TME_LEAVE, hwnd, 0};
        TrackMouseEvent(&t);
    }
    if (msg == WM_MOUSELEAVE)
        ++g_leaves;
    // Leaving this out would stop the button from drawing itself and reacting to clicks.
    return CallWindowProcW(g_previous, hwnd, msg, wParam, lParam);
}

INT_PTR CALLBACK trackingDialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG)
    {
        HWND ok = GetDlgItem(dlg, IDOK);
        g_previous = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(ok, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(trackingButton)));
        return TRUE;
    }
    if (msg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
    {
        EndDialog(dlg, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

TEST(UiWindows, TmeLeaveBringsOneMouseLeaveWhenThePointerGoesElsewhere)
{
    plat::ScopedVirtualClock clock;
    // The counters are globals that outlive a run, so a repeated test has to start them from zero.
    g_leaves = g_moves = 0;
    // No count can be -1, so a script that never ran cannot match the expected values.
    int leavesWhileOver = -1, leavesAfter = -1, leavesUntracked = -1;
    const INT_PTR result = driveDialog(310, trackingDialog, [&](plat::ui::Driver &d, HWND dlg) {
        HWND ok = d.control(dlg, IDOK), cancel = d.control(dlg, IDCANCEL);
        d.hover(ok);
        // The second hover over the same button brings another move but no leave.
        d.hover(ok);
        leavesWhileOver = g_leaves;
        d.hover(cancel);
        leavesAfter = g_leaves;
        // The pointer now leaves Cancel, which is not subclassed, and the tracking on OK is
        // already used up, so the count stays at 1.
        d.hover(nullptr);
        leavesUntracked = g_leaves; // the leave ended the tracking
    });
    EXPECT_EQ(result, IDOK); // the subclassed button still works through its old procedure
    // One for each hover over OK; moves over Cancel go to that button's own procedure.
    EXPECT_EQ(g_moves, 2);
    EXPECT_EQ(leavesWhileOver, 0);
    EXPECT_EQ(leavesAfter, 1);
    EXPECT_EQ(leavesUntracked, 1);
}

} // namespace
