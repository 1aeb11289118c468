/*
 * Draws a dialog skin in three parts: a header in the non-client area, a gradient panel behind the
 * controls, and a bottom row of bitmap buttons. The header enlarges its window once in init() and
 * afterwards measures and paints itself on request. The button bar loads the shared font and state
 * bitmaps, subclasses existing dialog buttons, then sizes and places them; it must be initialized
 * before attachButtons(), and arrange() follows. Gradients need GDI+ to have been started by the
 * caller.
 */
#include "skin.h"

#include "gdiplus.h"

#include <algorithm>

namespace
{

const wchar_t kSkinFace[] = L"メイリオ";
const wchar_t *const kButtonBitmaps[3] = {L"bt_normal", L"bt_hover", L"bt_down"};
constexpr COLORREF kDark = RGB(40, 40, 40);

// Falls back to 96, the unscaled value, when no DC or no usable resolution is available.
int dpiOf(HWND window)
{
    HDC dc = GetDC(window);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
    if (dc)
        ReleaseDC(window, dc);
    return dpi > 0 ? dpi : 96;
}

// Gives 0 by 0 for a null or unreadable bitmap, which drawStretched3 treats as nothing to draw.
SIZE bitmapSize(HBITMAP bitmap)
{
    BITMAP info = {};
    if (!bitmap || !GetObjectW(bitmap, sizeof(info), &info))
        return SIZE{0, 0};
    return SIZE{info.bmWidth, info.bmHeight};
}

} // namespace

// Rounds to the nearest pixel: 67 at 144 dpi is 100.5 and becomes 101.
int skinScale(int value, int dpi)
{
    return MulDiv(value, dpi, 96);
}

// The caller owns the returned font. The negative height asks for character height rather than
// cell height: 11 points at 96 dpi is 14.67, so -15. A DC passed in is only read; one fetched here
// is released again.
HFONT createSkinFont(int points, BOOL bold, HDC dc)
{
    HDC screen = dc ? dc : GetDC(nullptr);
    const int height = -MulDiv(GetDeviceCaps(screen, LOGPIXELSY), points, 72);
    if (!dc)
        ReleaseDC(nullptr, screen);
    return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       kSkinFace);
}

// Keeps the outer columns one pixel wide and stretches only the middle, so that side borders do
// not blur. A 20 pixel source drawn 100 wide copies column 0 to 0, columns 1 to 18 across 1 to 98,
// and column 19 to 99. Heights are stretched throughout.
void drawStretched3(HDC target, int x, int y, int width, int height, HDC source, int sourceWidth,
                    int sourceHeight)
{
    if (width <= 0 || height <= 0 || sourceWidth <= 0 || sourceHeight <= 0)
        return;
    if (width == 2 && sourceWidth >= 2)
    {
        // No room for a middle: the two ends.
        StretchBlt(target, x, y, 1, height, source, 0, 0, 1, sourceHeight, SRCCOPY);
        StretchBlt(target, x + 1, y, 1, height, source, sourceWidth - 1, 0, 1, sourceHeight, SRCCOPY);
        return;
    }
    // With a single target column or a source without a middle there is nothing to split, so the
    // whole image is stretched.
    if (width < 3 || sourceWidth < 3)
    {
        StretchBlt(target, x, y, width, height, source, 0, 0, sourceWidth, sourceHeight, SRCCOPY);
        return;
    }
    StretchBlt(target, x, y, 1, height, source, 0, 0, 1, sourceHeight, SRCCOPY);
    StretchBlt(target, x + 1, y, width - 2, height, source, 1, 0, sourceWidth - 2, sourceHeight, SRCCOPY);
    StretchBlt(target, x + width - 1, y, 1, height, source, sourceWidth - 1, 0, 1, sourceHeight, SRCCOPY);
}

// The bitmap must already be selected into the source DC; the handle only supplies its size where
// sourceWidth or sourceHeight is 0.
void drawBitmap(HDC target, int x, int y, int width, int height, HDC source, HBITMAP bitmap, int sourceWidth,
                int sourceHeight)
{
    const SIZE own = bitmapSize(bitmap);
    StretchBlt(target, x, y, width, height, source, 0, 0, sourceWidth ? sourceWidth : own.cx,
               sourceHeight ? sourceHeight : own.cy, SRCCOPY);
}

// Draws nothing for an empty rectangle or when GDI+ refuses the DC, for instance because it was
// not started.
void fillVerticalGradient(HDC dc, const RECT &rect, COLORREF top, COLORREF bottom)
{
    if (rect.right <= rect.left || rect.bottom <= rect.top)
        return;
    GpGraphics *graphics = nullptr;
    if (GdipCreateFromHDC(dc, &graphics) != Ok)
        return;
    const GpPoint from{rect.left, rect.top};
    const GpPoint to{rect.left, rect.bottom};
    auto argb = [](COLORREF c) {
        // COLORREF holds red in its low byte while ARGB holds blue there, so the channels are
        // reordered and alpha is set to opaque: RGB(137, 139, 141) becomes 0xFF898B8D.
        return static_cast<ARGB>(0xFF000000u | (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c));
    };
    GpLineGradient *brush = nullptr;
    if (GdipCreateLineBrushI(&from, &to, argb(top), argb(bottom), WrapModeTile, &brush) == Ok)
    {
        GpBrush *fill = reinterpret_cast<GpBrush *>(brush);
        GdipFillRectangleI(graphics, fill, rect.left, rect.top, rect.right - rect.left,
                           rect.bottom - rect.top);
        GdipDeleteBrush(fill);
    }
    GdipDeleteGraphics(graphics);
}

// ---- header

CSkinHeader::CSkinHeader()
    : m_hInstance(nullptr), m_hWnd(nullptr), m_nDpi(96), m_hbmFiller(nullptr), m_hbmBrand(nullptr),
      m_nBrandWidth(0), m_nBrandHeight(0), m_bIcon(FALSE), m_hIcon(nullptr), m_hTitleFont(nullptr),
      m_hSubtitleFont(nullptr), m_hPen1(nullptr), m_hPen2(nullptr), m_nClientWidth(0), m_nHeight(0)
{
}

CSkinHeader::~CSkinHeader()
{
    for (HGDIOBJ object : {static_cast<HGDIOBJ>(m_hbmFiller), static_cast<HGDIOBJ>(m_hbmBrand),
                           static_cast<HGDIOBJ>(m_hTitleFont), static_cast<HGDIOBJ>(m_hSubtitleFont),
                           static_cast<HGDIOBJ>(m_hPen1), static_cast<HGDIOBJ>(m_hPen2)})
        if (object)
            DeleteObject(object);
    if (m_hIcon)
        DestroyIcon(m_hIcon);
}

// Without both bitmaps this returns FALSE before the window is resized. The brand height and
// subtitle are then still empty, so getHeight() gives 0 and paint() does nothing.
BOOL CSkinHeader::init(HINSTANCE instance, HWND window, LPCWSTR title, LPCWSTR subtitle)
{
    m_hInstance = instance;
    m_hWnd = window;
    m_nDpi = dpiOf(window);
    m_hbmFiller = LoadBitmapW(instance, L"BMP_FILLER");
    m_hbmBrand = LoadBitmapW(instance, L"BMP_BRAND");
    if (!m_hbmFiller || !m_hbmBrand)
        return FALSE;
    const SIZE brand = bitmapSize(m_hbmBrand);
    m_nBrandWidth = brand.cx;
    m_nBrandHeight = brand.cy;
    m_bIcon = FALSE;
    if (title && *title)
    {
        m_strTitle = title;
        m_hTitleFont = createSkinFont(11, TRUE);
    }
    if (subtitle && *subtitle)
    {
        m_strSubtitle = subtitle;
        m_hSubtitleFont = createSkinFont(9, FALSE);
    }
    m_hPen1 = CreatePen(PS_SOLID, 1, kDark);
    m_hPen2 = CreatePen(PS_SOLID, 1, kDark);
    RECT client{};
    GetClientRect(window, &client);
    // The width must be known before getHeight(), because the subtitle wraps to it.
    m_nClientWidth = client.right - client.left;
    m_nHeight = getHeight();
    RECT frame{};
    GetWindowRect(window, &frame);
    // Adds the header to the current outer height. The window's WM_NCCALCSIZE handler has to
    // reserve the same strip, or the client area grows instead.
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top + m_nHeight,
                 SWP_NOMOVE | SWP_NOZORDER);
    return TRUE;
}

// Without a subtitle the height is just the scaled brand bitmap. With one, the wrapped text is
// measured from its top at 34: text 15 pixels high at unscaled size ends at 49, and 49 + 10 = 59
// exceeds the minimum of 55, so 59 + 2 is added. The last 2 rows are the lines paint() draws at
// the bottom. textHeight is written only when the text is measured.
int CSkinHeader::getHeight(int *textHeight)
{
    if (!m_hWnd || !IsWindow(m_hWnd))
        return 0;
    const int height = scaled(m_nBrandHeight);
    if (m_strSubtitle.IsEmpty())
        return height;
    // With no width to wrap to, the last known height is kept.
    if (m_nClientWidth == 0)
        return m_nHeight;
    RECT measured{textLeft(), scaled(34), m_nClientWidth - scaled(16), scaled(34)};
    HDC dc = GetDC(m_hWnd);
    HGDIOBJ old = SelectObject(dc, m_hSubtitleFont);
    DrawTextW(dc, m_strSubtitle, -1, &measured, DT_CALCRECT | DT_WORDBREAK);
    SelectObject(dc, old);
    ReleaseDC(m_hWnd, dc);
    if (textHeight)
        *textHeight = measured.bottom - measured.top;
    const int extra = std::max(scaled(10) + static_cast<int>(measured.bottom), scaled(55));
    return height + extra + 2;
}

// Composes the header in a memory bitmap and copies it in one step to avoid flicker. It uses the
// window DC, since the strip lies outside the client area.
void CSkinHeader::paint()
{
    if (!m_hWnd || !m_hbmBrand || !m_hbmFiller)
        return;
    RECT client{}, frame{};
    GetClientRect(m_hWnd, &client);
    GetWindowRect(m_hWnd, &frame);
    POINT origin{0, 0};
    ClientToScreen(m_hWnd, &origin);
    // Client origin in window coordinates. The header ends right above it: with the client 100
    // pixels below the window top and a header 70 high, the copy starts at row 30.
    const int left = origin.x - frame.left, top = origin.y - frame.top;
    const int width = client.right - client.left;
    m_nClientWidth = width;
    int textHeight = 0;
    // Measured again with the current width, as a resize may change how the subtitle wraps.
    const int height = getHeight(&textHeight);
    m_nHeight = height;
    if (width <= 0 || height <= 0)
        return;
    const int c = height - scaled(19);

    HDC window = GetWindowDC(m_hWnd);
    HDC memory = CreateCompatibleDC(window);
    HBITMAP surface = CreateCompatibleBitmap(window, width, height);
    HGDIOBJ oldSurface = SelectObject(memory, surface);
    SetBkMode(memory, TRANSPARENT);
    SetTextColor(memory, RGB(255, 255, 255));

    HDC source = CreateCompatibleDC(window);
    const int brandWidth = scaled(m_nBrandWidth), brandHeight = scaled(m_nBrandHeight);
    HGDIOBJ oldSource = SelectObject(source, m_hbmBrand);
    StretchBlt(memory, width - brandWidth, 0, brandWidth, brandHeight, source, 0, 0, m_nBrandWidth,
               m_nBrandHeight, SRCCOPY);
    const SIZE filler = bitmapSize(m_hbmFiller);
    SelectObject(source, m_hbmFiller);
    StretchBlt(memory, 0, 0, width - brandWidth, scaled(filler.cy), source, 0, 0, filler.cx, filler.cy,
               SRCCOPY);
    // The member bitmaps must be selected out before the DC goes away, because they are reused at
    // the next paint.
    SelectObject(source, oldSource);
    DeleteDC(source);

    fillVerticalGradient(memory, RECT{0, scaled(19), width, height}, RGB(50, 50, 50), RGB(0, 0, 0));

    // The icon place: nothing is ever put there.
    const int iconY = scaled(19) + (c - scaled(48)) / 2;
    // This position applies only when there is no title; with one, the subtitle starts at a fixed
    // offset below it.
    int subtitleTop = std::min(iconY, scaled(19) + (c - textHeight) / 2);
    if (!m_strTitle.IsEmpty())
    {
        HGDIOBJ old = SelectObject(memory, m_hTitleFont);
        RECT title{textLeft(), scaled(30), width - 16, scaled(53)};
        DrawTextW(memory, m_strTitle, -1, &title, DT_WORDBREAK);
        SelectObject(memory, old);
        subtitleTop = scaled(53);
    }
    if (!m_strSubtitle.IsEmpty())
    {
        HGDIOBJ old = SelectObject(memory, m_hSubtitleFont);
        RECT subtitle{textLeft(), subtitleTop, width - scaled(16), height};
        DrawTextW(memory, m_strSubtitle, -1, &subtitle, DT_WORDBREAK);
        SelectObject(memory, old);
    }
    HGDIOBJ oldPen = SelectObject(memory, m_hPen1);
    MoveToEx(memory, 0, height - 2, nullptr);
    LineTo(memory, width, height - 2);
    SelectObject(memory, m_hPen2);
    MoveToEx(memory, 0, height - 1, nullptr);
    LineTo(memory, width, height - 1);
    SelectObject(memory, oldPen);

    BitBlt(window, left, top - height, width, height, memory, 0, 0, SRCCOPY);
    // The surface must leave the DC before it can be deleted.
    SelectObject(memory, oldSurface);
    DeleteObject(surface);
    DeleteDC(memory);
    ReleaseDC(m_hWnd, window);
}

// ---- panel

CSkinPanel::CSkinPanel() : m_hInstance(nullptr), m_hWnd(nullptr), m_nDpi(96), m_nSeparatorY(0), m_hBrush{}
{
}

CSkinPanel::~CSkinPanel() = default;

// Stores the values without copying any resource. The brushes in m_hBrush are set by the caller,
// who has to keep them alive while the panel paints.
void CSkinPanel::init(HINSTANCE instance, HWND window, int dpi, int separatorY)
{
    m_hInstance = instance;
    m_hWnd = window;
    m_nDpi = dpi;
    m_nSeparatorY = separatorY;
}

void CSkinPanel::paint(HWND window, HDC dc)
{
    RECT client{};
    GetClientRect(window, &client);
    const int y = m_nSeparatorY;
    // Two single-pixel rows at the separator and a third band down to the client bottom. A null
    // brush skips its band.
    RECT band[3] = {{client.left, y, client.right, y + 1},
                    {client.left, y + 1, client.right, y + 2},
                    {client.left, y + 2, client.right, client.bottom}};
    for (int i = 0; i < 3; ++i)
        if (m_hBrush[i])
            FillRect(dc, &band[i], m_hBrush[i]);
    // Drawn after the bands, so it covers them where they overlap; it stops 47 scaled pixels above
    // the bottom.
    fillVerticalGradient(dc,
                         RECT{client.left, client.top, client.right, client.bottom - skinScale(47, m_nDpi)},
                         RGB(137, 139, 141), RGB(72, 80, 88));
}

// ---- buttons

CSkinButton::CSkinButton()
    : m_hInstance(nullptr), m_nDpi(96), m_pBar(nullptr), m_nId(0), m_nState(0), m_hWnd(nullptr), m_szText{},
      m_pfnPrevProc(nullptr)
{
}

CSkinButton::~CSkinButton()
{
    // The dialog may outlive the bar: give the button its own procedure back.
    if (m_hWnd && IsWindow(m_hWnd) && m_pfnPrevProc)
    {
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnPrevProc));
        SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, 0);
    }
}

// Hooks an existing dialog button. Id 0 marks a gap and succeeds without a window, while an id
// with no control returns FALSE and leaves m_hWnd null.
BOOL CSkinButton::attach(HINSTANCE instance, int dpi, CSkinButtonBar *bar, int id, HWND dialog)
{
    m_hInstance = instance;
    m_nDpi = dpi;
    m_pBar = bar;
    m_nId = id;
    if (id == 0)
        return TRUE;
    m_hWnd = GetDlgItem(dialog, id);
    if (!m_hWnd)
        return FALSE;
    RECT margin{5, 0, 5, 0};
    SendMessageW(m_hWnd, BCM_SETTEXTMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
    // measure() and paint() use this copy, so later changes to the window text do not show by
    // themselves.
    GetWindowTextW(m_hWnd, m_szText, 256);
    // The window keeps a raw pointer to this object, which therefore must not move while attached.
    // It is set before the procedure is swapped, because SkinButtonProc looks it up for each
    // message.
    SetWindowLongPtrW(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_pfnPrevProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SkinButtonProc)));
    return TRUE;
}

// The 10 extra pixels match the 5 pixel insets paint() leaves on both sides. At 96 dpi a text 40
// wide gives 50 and is raised to the minimum of 67, while one 80 wide gives 90. The height is at
// least that of the bitmaps.
SIZE CSkinButton::measure() const
{
    RECT text{0, 0, 0, 0};
    HDC dc = GetDC(m_hWnd);
    HGDIOBJ old = SelectObject(dc, m_pBar->m_hFont);
    DrawTextW(dc, m_szText, -1, &text, DT_CALCRECT | DT_SINGLELINE);
    SelectObject(dc, old);
    ReleaseDC(m_hWnd, dc);
    return SIZE{
        std::max(static_cast<LONG>(text.right - text.left + 10), static_cast<LONG>(skinScale(67, m_nDpi))),
        std::max(static_cast<LONG>(text.bottom - text.top), static_cast<LONG>(m_pBar->m_nBitmapHeight))};
}

void CSkinButton::redraw()
{
    RedrawWindow(m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// Draws through a paint buffer when one is available and straight to the window otherwise. The
// buffer has to be ended before EndPaint, as it copies into that DC.
void CSkinButton::paint()
{
    PAINTSTRUCT ps = {};
    HDC dc = BeginPaint(m_hWnd, &ps);
    if (!dc)
        return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    HDC target = dc;
    HPAINTBUFFER buffer = BeginBufferedPaint(dc, &client, BPBF_TOPDOWNDIB, nullptr, &target);
    if (!buffer)
        target = dc;
    SetBkMode(target, TRANSPARENT);
    HGDIOBJ oldFont = SelectObject(target, m_pBar->m_hFont);
    const int state = std::clamp(m_nState, 0, 2);
    drawStretched3(target, client.left, client.top, client.right - client.left, client.bottom - client.top,
                   m_pBar->m_hdcState[state], m_pBar->m_nBitmapWidth, m_pBar->m_nBitmapHeight);
    RECT text{client.left + 5, client.top, client.right - 5, client.bottom};
    // Moves the caption down 2 pixels while the button is pressed.
    if (state == 2)
        OffsetRect(&text, 0, 2);
    // Disabled wins over pressed when the text color is chosen.
    const COLORREF color =
        !IsWindowEnabled(m_hWnd) ? RGB(134, 137, 103) : (state == 2 ? RGB(255, 255, 255) : RGB(0, 0, 0));
    SetTextColor(target, color);
    DrawTextW(target, m_szText, -1, &text, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    if (GetFocus() == m_hWnd)
    {
        RECT focus = client;
        InflateRect(&focus, -3, -3);
        DrawFocusRect(target, &focus);
    }
    SelectObject(target, oldFont);
    if (buffer)
        EndBufferedPaint(buffer, TRUE);
    EndPaint(m_hWnd, &ps);
}

// Tracks m_nState as an index into the bar's bitmaps: 0 at rest, 1 under the pointer, 2 pressed.
// Mouse messages still reach the previous procedure, so clicks and notifications work as before.
// Messages that arrive before m_pfnPrevProc is set go to DefWindowProcW.
LRESULT CALLBACK CSkinButton::SkinButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto *self = reinterpret_cast<CSkinButton *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->m_pfnPrevProc)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg)
    {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_PAINT:
    case WM_DRAWITEM:
        // Painted here; the validated window leaves the button's own painting nothing to draw.
        self->paint();
        break;
    case WM_ENABLE:
        // Only schedules a repaint and does not forward the message, so the previous procedure
        // takes no part in the change of look.
        InvalidateRect(hwnd, nullptr, FALSE);
        return 1;
    case WM_MOUSEMOVE:
        if (self->m_nState == 0)
        {
            self->m_nState = 1;
            self->redraw();
            // Windows posts WM_MOUSELEAVE only on request, and once per request. It is asked for
            // on the change from 0 to 1, so continued movement does not repeat it.
            TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, hwnd, 0};
            TrackMouseEvent(&track);
        }
        break;
    case WM_LBUTTONDOWN:
        if (self->m_nState != 2)
        {
            self->m_nState = 2;
            self->redraw();
        }
        break;
    case WM_LBUTTONUP:
        if (self->m_nState != 1)
        {
            self->m_nState = 1;
            self->redraw();
        }
        break;
    case WM_MOUSELEAVE:
        self->m_nState = 0;
        self->redraw();
        break;
    default:
        break;
    }
    return CallWindowProcW(self->m_pfnPrevProc, hwnd, msg, wParam, lParam);
}

// ---- bar

CSkinButtonBar::CSkinButtonBar()
    : m_hInstance(nullptr), m_hWnd(nullptr), m_nDpi(96),
      m_hFont(nullptr), m_hbmState{}, m_hdcState{}, m_hOldState{}, m_nBitmapWidth(0), m_nBitmapHeight(0),
      m_bScrollBar(FALSE), m_nTotalWidth(0), m_nBarHeight(0)
{
}

CSkinButtonBar::~CSkinButtonBar()
{
    // The buttons go first: their destructors restore the window procedures while the font and DCs
    // they paint with still exist.
    m_arrEntries.clear();
    for (int i = 0; i < 3; ++i)
    {
        if (m_hdcState[i])
        {
            // Puts the original bitmap back so that the state bitmap is free to be deleted below.
            SelectObject(m_hdcState[i], m_hOldState[i]);
            DeleteDC(m_hdcState[i]);
        }
        if (m_hbmState[i])
            DeleteObject(m_hbmState[i]);
    }
    if (m_hFont)
        DeleteObject(m_hFont);
}

// Keeps a DC with its bitmap selected for each state that loads, ready for painting. One that
// fails leaves null handles and makes the result FALSE, but the others are still loaded. The
// shared size is the largest width and height found.
BOOL CSkinButtonBar::init(HINSTANCE instance, HWND window)
{
    m_hInstance = instance;
    m_hWnd = window;
    m_nDpi = dpiOf(window);
    m_hFont = createSkinFont(9, FALSE);
    BOOL all = TRUE;
    for (int i = 0; i < 3; ++i)
    {
        m_hbmState[i] = LoadBitmapW(instance, kButtonBitmaps[i]);
        if (!m_hbmState[i])
        {
            all = FALSE;
            continue;
        }
        const SIZE size = bitmapSize(m_hbmState[i]);
        m_nBitmapWidth = std::max(m_nBitmapWidth, static_cast<int>(size.cx));
        m_nBitmapHeight = std::max(m_nBitmapHeight, static_cast<int>(size.cy));
        m_hdcState[i] = CreateCompatibleDC(nullptr);
        m_hOldState[i] = SelectObject(m_hdcState[i], m_hbmState[i]);
    }
    return all;
}

// Replaces earlier entries, which unhooks their buttons. Needs the window and font from init(),
// because each button is measured here.
void CSkinButtonBar::attachButtons(const int *ids, int count)
{
    m_arrEntries.clear();
    m_nTotalWidth = 0;
    m_nBarHeight = 0;
    for (int i = 0; i < count; ++i)
    {
        // Held by pointer so the button's address stays the same when the vector grows; the window
        // stores that address.
        Entry entry{std::make_unique<CSkinButton>(), 0};
        entry.button->attach(m_hInstance, m_nDpi, this, ids[i], m_hWnd);
        // Gaps and ids without a control keep width 0 and add nothing to the totals.
        if (ids[i] != 0 && entry.button->m_hWnd)
        {
            const SIZE size = entry.button->measure();
            entry.width = size.cx;
            m_nTotalWidth += size.cx;
            m_nBarHeight = std::max(m_nBarHeight, static_cast<int>(size.cy));
        }
        m_arrEntries.push_back(std::move(entry));
    }
}

// Lays the buttons out from the left and gives the gap whatever width is left over. In a 500 pixel
// client with widths 100, gap, 80, 80 the total is 260, the gap 240, and the buttons start at 0,
// 340 and 420. Each 0 entry would add the full remainder, so the list should hold one at most.
void CSkinButtonBar::arrange()
{
    RECT client{};
    GetClientRect(m_hWnd, &client);
    const int available = client.right - client.left - (m_bScrollBar ? GetSystemMetrics(SM_CXVSCROLL) : 0);
    int x = 0;
    for (Entry &entry : m_arrEntries)
    {
        if (entry.button->m_nId == 0)
        {
            x += available - m_nTotalWidth;
            continue;
        }
        if (!entry.button->m_hWnd)
            continue;
        SetWindowPos(entry.button->m_hWnd, nullptr, x, client.bottom - m_nBarHeight, entry.width,
                     m_nBarHeight, SWP_NOZORDER | SWP_FRAMECHANGED);
        x += entry.width;
    }
    RECT strip{client.left, client.bottom - m_nBarHeight, client.right, client.bottom};
    RedrawWindow(m_hWnd, &strip, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
}

// Fills the gap with the image for the resting state, so the row looks continuous. The widths
// before the first 0 entry give its start: in the layout of 100, gap, 80, 80 on 500 pixels it
// covers 240 from x = 100. Without that image nothing is drawn.
void CSkinButtonBar::paint(HDC dc)
{
    if (!m_hdcState[0])
        return;
    RECT client{};
    GetClientRect(m_hWnd, &client);
    int x = 0;
    for (const Entry &entry : m_arrEntries)
    {
        if (entry.button->m_nId == 0)
            break;
        x += entry.width;
    }
    const int scrollBar = m_bScrollBar ? GetSystemMetrics(SM_CXVSCROLL) : 0;
    const int y = client.bottom - m_nBarHeight;
    drawStretched3(dc, x, y, client.right - client.left - m_nTotalWidth - scrollBar, m_nBarHeight,
                   m_hdcState[0], m_nBitmapWidth, m_nBitmapHeight);
    // The corner under the scroll bar is drawn separately, since the gap width excludes it.
    if (m_bScrollBar)
        drawStretched3(dc, client.right - scrollBar, y, scrollBar, m_nBarHeight, m_hdcState[0],
                       m_nBitmapWidth, m_nBitmapHeight);
}
