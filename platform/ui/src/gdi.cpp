// Device contexts and GDI objects over pixel surfaces. Handles are table entries; a handle that is
// not in the table (deleted, never made) fails the call as GDI does, never crashes it.
#include "gdi_internal.h"
#include "plat/ui/resources.h"
#include "ui_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>

namespace plat::ui
{
namespace
{

constexpr DWORD kIcon = 100; // our own type number for icons

// One struct serves pens, brushes, fonts, bitmaps and icons; type says which of the other fields
// count. The table holds objects by shared_ptr, so a call that has looked one up keeps it alive
// even if another thread deletes the handle meanwhile.
struct GdiObject
{
    DWORD type = 0;
    // Stored as 0xRRGGBB, the order the surfaces use. COLORREF has red in the low byte, so values
    // are converted with fromColorRef on the way in and toColorRef on the way out.
    uint32_t color = 0;
    bool hollow = false;
    int penStyle = PS_SOLID;
    int penWidth = 1;
    LOGFONTW logfont{};
    std::shared_ptr<Surface> bits;
    std::shared_ptr<Surface> mask; // icons: where the icon is transparent (non-zero)
    int bpp = 32;
    // A stock object stays in the table: DeleteObject reports success for it but does not erase
    // it.
    bool stock = false;
};

// What SaveDC keeps. The surface, base and clip are not in here, because RestoreDC gets them back
// by selecting the bitmap again.
struct DcState
{
    HGDIOBJ pen, brush, font, bitmap;
    uint32_t text, back;
    int bkMode;
    int ox, oy;
};

// A pixel's place on the surface is the logical point plus the viewport origin plus the base. A
// null pen, brush or font stands for the stock default, which is looked up when it is needed.
struct Dc
{
    HWND window = nullptr;
    // SelectObject accepts a bitmap only when this is set; a window's DC must go on drawing on the
    // window's surface.
    bool memory = false;
    std::shared_ptr<Surface> target;
    int baseX = 0, baseY = 0; // where logical (0,0) lies on the surface before the viewport moves it
    int ox = 0, oy = 0;       // the viewport origin
    // In surface coordinates, not logical ones, so moving the viewport does not move the clip.
    // Right and bottom lie just outside.
    Clip clip{0, 0, 0, 0};
    HGDIOBJ pen = nullptr, brush = nullptr, font = nullptr, bitmap = nullptr;
    uint32_t text = 0x000000, back = 0xFFFFFF;
    int bkMode = OPAQUE;
    POINT pos{};
    std::vector<DcState> saved;
};

// One lock guards the maps and the counter. std::mutex cannot be taken twice by the same thread,
// so code that holds it must not call add, object, dcOf or GetStockObject.
struct Table
{
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<GdiObject>> objects;
    std::map<uintptr_t, std::shared_ptr<Dc>> dcs;
    // Objects and DCs draw from the same counter, so no value names both. It starts far above 31,
    // since brushColor reads the values 1 to 31 as system colours.
    uintptr_t next = 0x20000;
    std::map<int, HGDIOBJ> stock;
    std::map<int, HGDIOBJ> sysBrushes;
    std::map<uintptr_t, HICON> systemIcons;
};

Table &table()
{
    static Table *t = new Table(); // handles may be used until the process ends
    return *t;
}

// A program's DPI from its environment (PELMORA_UI_DPI, 96 or 192), as a display setting would be.
int dpiFromEnvironment()
{
    // Text that is not a number makes atoi return 0, which ends up as 96 like every value other
    // than 192.
    const char *value = std::getenv("PELMORA_UI_DPI");
    const int dpi = value ? std::atoi(value) : 96;
    return dpi == 192 ? 192 : 96;
}

std::atomic<int> g_dpi{dpiFromEnvironment()};

// The display's size at 96 dots per inch, from the environment (PELMORA_UI_SCREEN=1024x768).
SIZE screenSize()
{
    // The environment is read at the first call only; later changes to the variable have no
    // effect.
    static const SIZE size = [] {
        SIZE s{1920, 1080};
        if (const char *value = std::getenv("PELMORA_UI_SCREEN"))
        {
            int cx = 0, cy = 0;
            // Both numbers must be there and in range, or the default stands for both: 800x400 is
            // refused for its height and gives 1920x1080, not 800x1080.
            if (std::sscanf(value, "%dx%d", &cx, &cy) == 2 && cx >= 640 && cy >= 480 && cx <= 7680 &&
                cy <= 4320)
                s = {cx, cy};
        }
        return s;
    }();
    return size;
}

// The caller must already hold t.lock. This is for functions that search the table and add to it
// under one lock, such as GetStockObject.
HGDIOBJ addLocked(Table &t, std::shared_ptr<GdiObject> object)
{
    const uintptr_t h = t.next;
    t.next += 4;
    t.objects[h] = std::move(object);
    return reinterpret_cast<HGDIOBJ>(h);
}

HGDIOBJ add(std::shared_ptr<GdiObject> object)
{
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    return addLocked(t, std::move(object));
}

// The lock covers just the lookup. The returned pointer keeps the object alive after that, and an
// unknown handle gives null.
std::shared_ptr<GdiObject> object(HGDIOBJ h)
{
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    return it == t.objects.end() ? nullptr : it->second;
}

// Works as object does, but for the DC map. Callers change the Dc through the pointer, and later
// calls with the same handle see the change.
std::shared_ptr<Dc> dcOf(HDC h)
{
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.dcs.find(reinterpret_cast<uintptr_t>(h));
    return it == t.dcs.end() ? nullptr : it->second;
}

HDC addDc(std::shared_ptr<Dc> dc)
{
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const uintptr_t h = t.next;
    t.next += 4;
    t.dcs[h] = std::move(dc);
    return reinterpret_cast<HDC>(h);
}

// The brush has no handle yet; the caller puts it in the table with add, or with addLocked if it
// holds the lock.
std::shared_ptr<GdiObject> makeBrush(uint32_t color, bool hollow)
{
    auto b = std::make_shared<GdiObject>();
    b->type = OBJ_BRUSH;
    b->color = color;
    b->hollow = hollow;
    return b;
}

// Gives 0xRRGGBB. An index without a case of its own gets the button face grey.
uint32_t sysColor(int index)
{
    switch (index)
    {
    case COLOR_WINDOW:
    case COLOR_HIGHLIGHTTEXT:
        return 0xFFFFFF;
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
        return 0x000000;
    case COLOR_HIGHLIGHT:
        return 0x0078D7;
    case COLOR_GRAYTEXT:
        return 0x6D6D6D;
    case COLOR_HOTLIGHT:
        return 0x0066CC;
    case COLOR_BTNFACE:
    default:
        return 0xF0F0F0;
    }
}

// A brush handle, or a system colour index + 1 as FillRect also takes.
bool brushColor(HBRUSH brush, uint32_t *color)
{
    // COLOR_WINDOW is 5, so (HBRUSH)(COLOR_WINDOW + 1) arrives as 6 and gives sysColor(5), white.
    // Zero is not a colour and falls through to the table, where it is not found.
    const uintptr_t v = reinterpret_cast<uintptr_t>(brush);
    if (v > 0 && v <= 31)
    {
        *color = sysColor(static_cast<int>(v - 1));
        return true;
    }
    auto b = object(brush);
    // False means a hollow brush as well as a handle that is no brush, and color is left
    // untouched. FillRect looks the handle up again to tell the two apart.
    if (!b || b->type != OBJ_BRUSH || b->hollow)
        return false;
    *color = b->color;
    return true;
}

// The surface rectangle of a logical one, cut to the DC's clip.
bool toSurface(const Dc &dc, int x, int y, int w, int h, Clip *out)
{
    // With viewport 10 and base 8, x = 5 and w = 20 give 23 to 43; a clip that ends at 40 cuts
    // this to 23 to 40. If nothing is left the result is false, and the rectangle in out may then
    // be inside out and must not be used.
    Clip r{x + dc.ox + dc.baseX, y + dc.oy + dc.baseY, x + w + dc.ox + dc.baseX, y + h + dc.oy + dc.baseY};
    r.left = std::max(r.left, dc.clip.left);
    r.top = std::max(r.top, dc.clip.top);
    r.right = std::min(r.right, dc.clip.right);
    r.bottom = std::min(r.bottom, dc.clip.bottom);
    *out = r;
    return r.left < r.right && r.top < r.bottom;
}

// A zero or negative size comes out of toSurface as empty, so nothing is drawn. Callers that
// accept negative sizes, like PatBlt, must turn them round first.
void fillLogical(const Dc &dc, int x, int y, int w, int h, uint32_t color)
{
    Clip r{};
    if (dc.target && toSurface(dc, x, y, w, h, &r))
        dc.target->fill(r.left, r.top, r.right - r.left, r.bottom - r.top, color);
}

void plot(const Dc &dc, int x, int y, uint32_t color)
{
    const int sx = x + dc.ox + dc.baseX, sy = y + dc.oy + dc.baseY;
    if (dc.target && dc.clip.contains(sx, sy))
        dc.target->set(sx, sy, color);
}

FontSpec specOf(const LOGFONTW &lf)
{
    FontSpec f;
    // GDI uses the sign to tell cell height from character height; here both count as the pixel
    // size. So -12 and 12 give 12, 0 gives the default 12, and 1000 is held to 400.
    const LONG h = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
    f.pixels = h == 0 ? 12 : static_cast<int>(std::clamp<LONG>(h, 1, 400));
    // Weights are reduced to two: FW_SEMIBOLD (600) and above are bold, everything below is
    // normal.
    f.bold = lf.lfWeight >= 600;
    return f;
}

// With whole set, logical (0,0) is the corner of the window, frame included; otherwise it is the
// corner of the client area. The result is not in the table until the caller passes it to addDc.
std::shared_ptr<Dc> makeWindowDc(HWND hwnd, bool whole)
{
    std::shared_ptr<Surface> surface = windowSurface(hwnd);
    if (!surface)
        return nullptr;
    auto dc = std::make_shared<Dc>();
    dc->window = hwnd;
    dc->target = surface;
    // windowSurface takes the registry lock itself, so it is called before this guard. The window
    // is looked up again because it may have gone between the two locks.
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    if (!w)
        return nullptr;
    w->painted = true;
    const POINT inset = whole ? POINT{0, 0} : clientOffset(*w);
    dc->baseX = inset.x;
    dc->baseY = inset.y;
    // The clip keeps client drawing off the frame. Until the window has a client rectangle, the
    // whole surface is open to it.
    if (whole || !w->clientSet)
        dc->clip = Clip{0, 0, surface->width, surface->height};
    else
        dc->clip = Clip{w->client.left, w->client.top, w->client.right, w->client.bottom};
    // A window's DC starts with the window's own font; if that is null, SelectObject and
    // GetCurrentObject report the stock GUI font.
    dc->font = w->font;
    return dc;
}

} // namespace

// Makes the surface at the first call and fits it to the window's present size at each later one.
// It resizes the same Surface object, so DCs made earlier still draw on the surface the window
// uses.
std::shared_ptr<Surface> windowSurface(HWND hwnd)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    if (!w)
        return nullptr;
    const int width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
    if (!w->surface)
        w->surface = std::make_shared<Surface>(width, height, 0xF0F0F0);
    else
        w->surface->resize(width, height, 0xF0F0F0);
    return w->surface;
}

// The origin and clip are in surface coordinates. The DC counts as a memory DC, so a bitmap can be
// selected into it. The caller has to give the handle back with ReleaseDC or DeleteDC.
HDC surfaceDc(const std::shared_ptr<Surface> &surface, int originX, int originY, const Clip &clip)
{
    auto dc = std::make_shared<Dc>();
    dc->target = surface;
    dc->memory = true;
    dc->baseX = originX;
    dc->baseY = originY;
    dc->clip = clip;
    return addDc(dc);
}

// Takes icon handles as well as bitmaps; any other handle gives null.
std::shared_ptr<Surface> bitmapSurface(HBITMAP bitmap)
{
    auto b = object(bitmap);
    return b && (b->type == OBJ_BITMAP || b->type == kIcon) ? b->bits : nullptr;
}

FontSpec fontOf(HFONT font)
{
    auto f = object(font);
    return f && f->type == OBJ_FONT ? specOf(f->logfont) : FontSpec{};
}

// A DC with no font selected, like an unknown DC, gets a default FontSpec, so callers that must
// fail on a bad handle check dcOf themselves.
FontSpec dcFont(HDC hdc)
{
    auto dc = dcOf(hdc);
    return dc ? fontOf(static_cast<HFONT>(dc->font)) : FontSpec{};
}

bool setDpi(int value)
{
    if (value != 96 && value != 192)
        return false;
    g_dpi = value;
    return true;
}

int dpi()
{
    return g_dpi;
}

// A bitmap object over a surface (the image lists and the icon loader make them too).
HBITMAP makeBitmap(std::shared_ptr<Surface> surface, int bpp)
{
    // bpp is kept for GetObjectW and GetDIBits to report; the surface is made without regard to
    // it.
    auto b = std::make_shared<GdiObject>();
    b->type = OBJ_BITMAP;
    b->bits = std::move(surface);
    b->bpp = bpp;
    return static_cast<HBITMAP>(add(b));
}

// A shared icon is marked as stock, so DeleteObject leaves it in place for its other users.
HICON makeIcon(std::shared_ptr<Surface> surface, std::shared_ptr<Surface> mask, bool shared)
{
    auto b = std::make_shared<GdiObject>();
    b->type = kIcon;
    b->bits = std::move(surface);
    b->mask = std::move(mask);
    b->stock = shared;
    return static_cast<HICON>(add(b));
}

// The icon's picture and transparency (null mask: opaque).
bool iconPixels(HICON icon, std::shared_ptr<Surface> *bits, std::shared_ptr<Surface> *mask)
{
    auto b = object(icon);
    if (!b || b->type != kIcon)
        return false;
    *bits = b->bits;
    *mask = b->mask;
    return true;
}

// Copies with nearest-pixel scaling; `transparent` skips source pixels of that colour; `mask`
// (same size as the source) skips where it is non-zero. rop is applied per pixel.
bool blit(HDC dest, int xd, int yd, int wd, int hd, const Surface &src, int srcBaseX, int srcBaseY, int xs,
          int ys, int ws, int hs, DWORD rop, const uint32_t *transparent, const Surface *mask)
{
    auto dc = dcOf(dest);
    // An empty source or destination is no error: nothing is copied, and the call succeeds as long
    // as the DC exists.
    if (!dc || !dc->target || wd == 0 || hd == 0 || ws <= 0 || hs <= 0)
        return dc != nullptr;
    // The loops run over destination pixels and ask where each comes from, so enlarging leaves no
    // gaps.
    for (int j = 0; j < std::abs(hd); ++j)
        for (int i = 0; i < std::abs(wd); ++i)
        {
            // Two source pixels stretched to four give i * 2 / 4 = 0, 0, 1, 1. The product is
            // formed in 64 bits because i * ws can pass the range of int.
            const int sx = srcBaseX + xs + static_cast<int>(static_cast<long long>(i) * ws / std::abs(wd));
            const int sy = srcBaseY + ys + static_cast<int>(static_cast<long long>(j) * hs / std::abs(hd));
            // Where the source has no pixel, the destination keeps what it had.
            if (!src.inside(sx, sy))
                continue;
            const uint32_t p = src.at(sx, sy);
            if (transparent && p == *transparent)
                continue;
            // The mask is read at the source position, base included, so it has to line up with
            // the whole source surface, not just the copied part.
            if (mask && mask->at(sx, sy))
                continue;
            // A negative width runs leftwards from xd and mirrors the picture: with xd = 10 and wd
            // = -3 the columns are 9, 8 and 7. Height works the same way.
            const int dx = xd + (wd < 0 ? -i - 1 : i) + dc->ox + dc->baseX;
            const int dy = yd + (hd < 0 ? -j - 1 : j) + dc->oy + dc->baseY;
            if (!dc->clip.contains(dx, dy))
                continue;
            uint32_t out = p;
            const uint32_t d = dc->target->at(dx, dy);
            // SRCAND followed by SRCPAINT is the classic way to draw a masked picture. Any code
            // other than these two copies the pixel as it is.
            if (rop == SRCAND)
                out = p & d;
            else if (rop == SRCPAINT)
                out = p | d;
            dc->target->set(dx, dy, out);
        }
    return true;
}

// The surface a DC draws on and where logical (0,0) lies there.
bool dcSurface(HDC hdc, std::shared_ptr<Surface> *surface, int *x, int *y)
{
    auto dc = dcOf(hdc);
    // out-parameters are written only on success, so a caller must look at the result before using
    // them.
    if (!dc || !dc->target)
        return false;
    *surface = dc->target;
    *x = dc->baseX + dc->ox;
    *y = dc->baseY + dc->oy;
    return true;
}

// In the surface's 0xRRGGBB order, not as a COLORREF. An unknown DC gives 0, the same as black.
uint32_t dcTextColor(HDC hdc)
{
    auto dc = dcOf(hdc);
    return dc ? dc->text : 0;
}

} // namespace plat::ui

using plat::ui::Dc;
using plat::ui::GdiObject;

// Multiplies, divides and rounds to nearest, halves away from zero. Zero as divisor and a result
// outside int both give -1, which can also be a true result.
int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator)
{
    if (nDenominator == 0)
        return -1;
    // The product of two 32-bit numbers fits in 64 bits, so only the final result can be out of
    // range.
    long long product = static_cast<long long>(nNumber) * nNumerator;
    long long half = std::llabs(nDenominator) / 2;
    // C++ division cuts towards zero, so half the divisor is first added away from zero. 5 * 1 / 2
    // becomes (5 + 1) / 2 = 3, and -5 * 1 / 2 becomes (-5 - 1) / 2 = -3. The two branches keep
    // that right when the divisor is negative.
    long long result = ((product < 0) != (nDenominator < 0))
                           ? (product - (product < 0 ? half : -half)) / nDenominator
                           : (product + (product < 0 ? -half : half)) / nDenominator;
    if (result > 0x7FFFFFFF || result < -0x7FFFFFFFLL - 1)
        return -1;
    return static_cast<int>(result);
}

HDC WINAPI GetDC(HWND hWnd)
{
    if (!hWnd)
    {
        // The screen: a surface of its own that nobody shows.
        static std::shared_ptr<plat::ui::Surface> *screen =
            new std::shared_ptr<plat::ui::Surface>(std::make_shared<plat::ui::Surface>(1, 1, 0));
        // Each call makes a new DC over the same one-pixel surface. That is enough to ask for
        // device figures or to measure text, which need just a valid DC.
        return plat::ui::surfaceDc(*screen, 0, 0, plat::ui::Clip{0, 0, 1, 1});
    }
    auto dc = plat::ui::makeWindowDc(hWnd, false);
    if (!dc)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return plat::ui::addDc(dc);
}

// Unlike GetDC, the origin is the corner of the window and the clip takes in the frame.
HDC WINAPI GetWindowDC(HWND hWnd)
{
    if (!hWnd)
        return GetDC(nullptr);
    auto dc = plat::ui::makeWindowDc(hWnd, true);
    if (!dc)
    {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return plat::ui::addDc(dc);
}

// The window is not looked at. Dropping the DC does not lose the drawing, since the pixels are in
// the surface that the window also holds.
int WINAPI ReleaseDC(HWND, HDC hDC)
{
    plat::ui::Table &t = plat::ui::table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.dcs.erase(reinterpret_cast<uintptr_t>(hDC)) ? 1 : 0;
}

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    if (!lpPaint)
        return nullptr;
    // Cleared before anything can fail, so that after a failure hdc is null and an EndPaint with
    // this struct releases nothing.
    std::memset(lpPaint, 0, sizeof(*lpPaint));
    HDC dc = GetDC(hWnd);
    if (!dc)
        return nullptr;
    // Marks the window as painted. Without it the update region would remain and the window would
    // be sent WM_PAINT again and again.
    ValidateRect(hWnd, nullptr);
    lpPaint->hdc = dc;
    // rcPaint is the whole client area, not just the part that was invalid.
    GetClientRect(hWnd, &lpPaint->rcPaint);
    return dc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT *lpPaint)
{
    if (lpPaint)
        ReleaseDC(hWnd, lpPaint->hdc);
    return TRUE;
}

// The DC passed in is not used: surfaces have one pixel layout, so there is nothing to be
// compatible with.
HDC WINAPI CreateCompatibleDC(HDC)
{
    auto dc = std::make_shared<Dc>();
    dc->memory = true;
    // A new memory DC holds a 1x1 bitmap until another is selected.
    dc->target = std::make_shared<plat::ui::Surface>(1, 1, 0);
    dc->clip = plat::ui::Clip{0, 0, 1, 1};
    return plat::ui::addDc(dc);
}

// Does the same as ReleaseDC, as both kinds of DC are in one map. A bitmap selected into the DC
// stays in the table and is the caller's to delete.
BOOL WINAPI DeleteDC(HDC hdc)
{
    plat::ui::Table &t = plat::ui::table();
    std::lock_guard<std::mutex> guard(t.lock);
    return t.dcs.erase(reinterpret_cast<uintptr_t>(hdc)) ? TRUE : FALSE;
}

// Memory DCs and the screen's DC belong to no window and give null, as an unknown handle does.
HWND WINAPI WindowFromDC(HDC hDC)
{
    auto dc = plat::ui::dcOf(hDC);
    return dc ? dc->window : nullptr;
}

// Sizes follow the current DPI: at 192 the width is 1920 * 192 / 96 = 3840. Zero means a bad DC or
// an index not handled here.
int WINAPI GetDeviceCaps(HDC hdc, int index)
{
    if (!plat::ui::dcOf(hdc))
        return 0;
    switch (index)
    {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return plat::ui::dpi();
    case BITSPIXEL:
        return 32;
    case HORZRES:
        return 1920 * plat::ui::dpi() / 96;
    case VERTRES:
        return 1080 * plat::ui::dpi() / 96;
    default:
        return 0;
    }
}

int WINAPI SaveDC(HDC hdc)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return 0;
    dc->saved.push_back(
        {dc->pen, dc->brush, dc->font, dc->bitmap, dc->text, dc->back, dc->bkMode, dc->ox, dc->oy});
    // The new depth is the level to hand to RestoreDC, counted from 1, which leaves 0 free to mean
    // failure.
    return static_cast<int>(dc->saved.size());
}

BOOL WINAPI RestoreDC(HDC hdc, int nSavedDC)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc || dc->saved.empty())
        return FALSE;
    // Negative numbers count back from the newest: with three states saved, -1 gives index 2.
    // Positive ones are levels from SaveDC, so 1 gives index 0. Zero wraps to a huge index and is
    // refused by the next check.
    size_t index = nSavedDC < 0 ? dc->saved.size() - std::min<size_t>(dc->saved.size(), -nSavedDC)
                                : static_cast<size_t>(nSavedDC - 1);
    if (index >= dc->saved.size())
        return FALSE;
    // Taken as a copy because the resize below destroys this entry, along with all those saved
    // after it.
    const plat::ui::DcState s = dc->saved[index];
    dc->saved.resize(index);
    dc->pen = s.pen;
    dc->brush = s.brush;
    dc->font = s.font;
    dc->text = s.text;
    dc->back = s.back;
    dc->bkMode = s.bkMode;
    dc->ox = s.ox;
    dc->oy = s.oy;
    // The bitmap goes through SelectObject, not a plain assignment, since the surface, base and
    // clip have to change with it.
    if (s.bitmap != dc->bitmap && s.bitmap)
        SelectObject(hdc, s.bitmap);
    return TRUE;
}

// The object's type picks the slot. The former handle is returned so the caller can put it back;
// an empty slot is reported as the stock object it stands for, so that what comes back can be
// selected again.
HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h)
{
    auto dc = plat::ui::dcOf(hdc);
    auto o = plat::ui::object(h);
    if (!dc || !o)
        return nullptr;
    HGDIOBJ before = nullptr;
    switch (o->type)
    {
    case OBJ_PEN:
        before = dc->pen ? dc->pen : GetStockObject(BLACK_PEN);
        dc->pen = h;
        break;
    case OBJ_BRUSH:
        before = dc->brush ? dc->brush : GetStockObject(WHITE_BRUSH);
        dc->brush = h;
        break;
    case OBJ_FONT:
        before = dc->font ? dc->font : GetStockObject(DEFAULT_GUI_FONT);
        dc->font = h;
        break;
    case OBJ_BITMAP:
        if (!dc->memory)
            return nullptr;
        before = dc->bitmap;
        if (!before)
        {
            // The 1x1 bitmap a memory DC is made with, so it can be selected back.
            static HGDIOBJ initial = plat::ui::makeBitmap(std::make_shared<plat::ui::Surface>(1, 1, 0), 1);
            // All memory DCs share this one handle as their first bitmap. It is made once and kept
            // in a static.
            before = initial;
        }
        dc->bitmap = h;
        // The DC takes its own reference to the surface, so the pixels stay even if the bitmap's
        // handle is deleted while selected.
        dc->target = o->bits;
        // The base belonged to the former surface; a DC from surfaceDc can have a non-zero one.
        // The clip is likewise replaced by the full size of the new bitmap. The viewport origin
        // stays.
        dc->baseX = dc->baseY = 0;
        dc->clip = plat::ui::Clip{0, 0, o->bits->width, o->bits->height};
        break;
    default:
        return nullptr;
    }
    return before;
}

BOOL WINAPI DeleteObject(HGDIOBJ ho)
{
    plat::ui::Table &t = plat::ui::table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(ho));
    if (it == t.objects.end())
        return FALSE;
    // Stock objects are shared through their caches, so erasing one would leave a dead handle
    // there for everybody else.
    if (!it->second->stock)
        t.objects.erase(it);
    return TRUE;
}

// Each stock object is made when first asked for and then found by its index. The lock is held
// from the search to the insertion, so two threads cannot make the same one twice.
HGDIOBJ WINAPI GetStockObject(int i)
{
    plat::ui::Table &t = plat::ui::table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.stock.find(i);
    if (it != t.stock.end())
        return it->second;
    std::shared_ptr<GdiObject> o;
    switch (i)
    {
    case WHITE_BRUSH:
    case LTGRAY_BRUSH:
    case GRAY_BRUSH:
    case DKGRAY_BRUSH:
    case BLACK_BRUSH:
    case DC_BRUSH: {
        // WHITE_BRUSH to BLACK_BRUSH are 0 to 4, so the index picks the colour directly:
        // GRAY_BRUSH is 2 and gives 0x808080. DC_BRUSH lies outside the array and must not be used
        // as an index.
        static const uint32_t colors[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
        o = plat::ui::makeBrush(i == DC_BRUSH ? 0xFFFFFF : colors[i], false);
        break;
    }
    case NULL_BRUSH:
        // Hollow makes brushColor return false, so shapes drawn with this brush are left unfilled.
        o = plat::ui::makeBrush(0, true);
        break;
    case WHITE_PEN:
    case BLACK_PEN:
    case NULL_PEN:
    case DC_PEN:
        o = std::make_shared<GdiObject>();
        o->type = OBJ_PEN;
        o->color = i == WHITE_PEN ? 0xFFFFFF : 0;
        o->penStyle = i == NULL_PEN ? PS_NULL : PS_SOLID;
        break;
    case DEFAULT_GUI_FONT:
        o = std::make_shared<GdiObject>();
        o->type = OBJ_FONT;
        o->logfont.lfHeight = -12;
        o->logfont.lfWeight = FW_NORMAL;
        std::wcscpy(o->logfont.lfFaceName, L"Segoe UI");
        break;
    default:
        return nullptr;
    }
    o->stock = true;
    // add would take the lock a second time and hang, so the variant for lock holders is used.
    HGDIOBJ h = plat::ui::addLocked(t, o);
    t.stock[i] = h;
    return h;
}

// Each type follows the same pattern: a null buffer asks for the size needed, one that is too
// small gets 0 and is not written, and otherwise the struct is copied and its size returned.
int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv)
{
    auto o = plat::ui::object(h);
    if (!o)
        return 0;
    switch (o->type)
    {
    case OBJ_BITMAP:
    case plat::ui::kIcon: {
        if (!pv)
            return sizeof(BITMAP);
        if (c < static_cast<int>(sizeof(BITMAP)))
            return 0;
        // Rows in a BITMAP are rounded up to 16-bit words: 17 pixels at 1 bit give (17 + 15) / 16
        // = 2 words, 4 bytes. The bits pointer is null because the pixels stay in the surface.
        BITMAP b{0,
                 o->bits->width,
                 o->bits->height,
                 ((o->bits->width * o->bpp + 15) / 16) * 2,
                 1,
                 static_cast<WORD>(o->bpp),
                 nullptr};
        std::memcpy(pv, &b, sizeof(b));
        return sizeof(BITMAP);
    }
    case OBJ_FONT:
        if (!pv)
            return sizeof(LOGFONTW);
        if (c < static_cast<int>(sizeof(LOGFONTW)))
            return 0;
        std::memcpy(pv, &o->logfont, sizeof(LOGFONTW));
        return sizeof(LOGFONTW);
    case OBJ_BRUSH: {
        if (!pv)
            return sizeof(LOGBRUSH);
        if (c < static_cast<int>(sizeof(LOGBRUSH)))
            return 0;
        LOGBRUSH b{static_cast<UINT>(o->hollow ? BS_NULL : BS_SOLID), plat::ui::toColorRef(o->color), 0};
        std::memcpy(pv, &b, sizeof(b));
        return sizeof(LOGBRUSH);
    }
    case OBJ_PEN: {
        if (!pv)
            return sizeof(LOGPEN);
        if (c < static_cast<int>(sizeof(LOGPEN)))
            return 0;
        LOGPEN p{static_cast<UINT>(o->penStyle), {o->penWidth, 0}, plat::ui::toColorRef(o->color)};
        std::memcpy(pv, &p, sizeof(p));
        return sizeof(LOGPEN);
    }
    default:
        return 0;
    }
}

DWORD WINAPI GetObjectType(HGDIOBJ h)
{
    // DCs and objects never share a handle value, so the order of the two lookups does not affect
    // the answer.
    if (auto dc = plat::ui::dcOf(static_cast<HDC>(h)))
        return dc->memory ? OBJ_MEMDC : OBJ_DC;
    auto o = plat::ui::object(h);
    // kIcon is an internal number that callers could not make sense of, so icons are reported as
    // 0.
    return o && o->type != plat::ui::kIcon ? o->type : 0;
}

// Empty slots give the same defaults as SelectObject reports. The bitmap has none, so a DC without
// one selected returns null.
HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return nullptr;
    switch (type)
    {
    case OBJ_PEN:
        return dc->pen ? dc->pen : GetStockObject(BLACK_PEN);
    case OBJ_BRUSH:
        return dc->brush ? dc->brush : GetStockObject(WHITE_BRUSH);
    case OBJ_FONT:
        return dc->font ? dc->font : GetStockObject(DEFAULT_GUI_FONT);
    case OBJ_BITMAP:
        return dc->bitmap;
    default:
        return nullptr;
    }
}

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return CLR_INVALID;
    // The old colour is read before the new one replaces it and is returned as a COLORREF, so
    // callers can set it back later.
    COLORREF before = plat::ui::toColorRef(dc->text);
    dc->text = plat::ui::fromColorRef(color);
    return before;
}

COLORREF WINAPI GetTextColor(HDC hdc)
{
    auto dc = plat::ui::dcOf(hdc);
    return dc ? plat::ui::toColorRef(dc->text) : CLR_INVALID;
}

// Used by textRun to fill the box behind text while the background mode is OPAQUE.
COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return CLR_INVALID;
    COLORREF before = plat::ui::toColorRef(dc->back);
    dc->back = plat::ui::fromColorRef(color);
    return before;
}

COLORREF WINAPI GetBkColor(HDC hdc)
{
    auto dc = plat::ui::dcOf(hdc);
    return dc ? plat::ui::toColorRef(dc->back) : CLR_INVALID;
}

int WINAPI SetBkMode(HDC hdc, int mode)
{
    auto dc = plat::ui::dcOf(hdc);
    // An unknown mode is refused and the present one kept. Zero is neither TRANSPARENT nor OPAQUE,
    // so it is free to mean failure.
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE))
        return 0;
    int before = dc->bkMode;
    dc->bkMode = mode;
    return before;
}

int WINAPI GetBkMode(HDC hdc)
{
    auto dc = plat::ui::dcOf(hdc);
    return dc ? dc->bkMode : 0;
}

COLORREF WINAPI SetPixel(HDC hdc, int x, int y, COLORREF color)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return static_cast<COLORREF>(-1);
    plat::ui::plot(*dc, x, y, plat::ui::fromColorRef(color));
    return color;
}

COLORREF WINAPI GetPixel(HDC hdc, int x, int y)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc || !dc->target)
        return CLR_INVALID;
    const int sx = x + dc->ox + dc->baseX, sy = y + dc->oy + dc->baseY;
    // The test is against the surface and not the clip, so pixels outside the area the DC may draw
    // on can still be read.
    if (!dc->target->inside(sx, sy))
        return CLR_INVALID;
    return plat::ui::toColorRef(dc->target->at(sx, sy));
}

BOOL WINAPI SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return FALSE;
    // The old origin has to be handed out before it is overwritten below.
    if (lppt)
        *lppt = POINT{dc->ox, dc->oy};
    dc->ox = x;
    dc->oy = y;
    return TRUE;
}

BOOL WINAPI OffsetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return FALSE;
    // The sum is worked out before the call, and SetViewportOrgEx then stores the origin as it was
    // before the move in lppt.
    return SetViewportOrgEx(hdc, dc->ox + x, dc->oy + y, lppt);
}

BOOL WINAPI GetViewportOrgEx(HDC hdc, LPPOINT lppt)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc || !lppt)
        return FALSE;
    *lppt = POINT{dc->ox, dc->oy};
    return TRUE;
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color)
{
    return static_cast<HBRUSH>(plat::ui::add(plat::ui::makeBrush(plat::ui::fromColorRef(color), false)));
}

HBRUSH WINAPI CreateBrushIndirect(const LOGBRUSH *plbrush)
{
    if (!plbrush)
        return nullptr;
    // BS_NULL gives a hollow brush; any other style is treated as solid in lbColor.
    return static_cast<HBRUSH>(plat::ui::add(
        plat::ui::makeBrush(plat::ui::fromColorRef(plbrush->lbColor), plbrush->lbStyle == BS_NULL)));
}

COLORREF WINAPI GetSysColor(int nIndex)
{
    return plat::ui::toColorRef(plat::ui::sysColor(nIndex));
}

// One brush is kept per index and marked as stock, so a caller that deletes it does no harm to the
// others. As in GetStockObject, the search and the insertion share one lock.
HBRUSH WINAPI GetSysColorBrush(int nIndex)
{
    plat::ui::Table &t = plat::ui::table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.sysBrushes.find(nIndex);
    if (it != t.sysBrushes.end())
        return static_cast<HBRUSH>(it->second);
    auto b = plat::ui::makeBrush(plat::ui::sysColor(nIndex), false);
    b->stock = true;
    HGDIOBJ h = plat::ui::addLocked(t, b);
    t.sysBrushes[nIndex] = h;
    return static_cast<HBRUSH>(h);
}

int WINAPI GetSystemMetrics(int nIndex)
{
    // Read once, so one answer does not mix two DPI values if setDpi runs meanwhile. At 192 a
    // scroll bar is MulDiv(17, 192, 96) = 34, while borders stay at one pixel.
    const int d = plat::ui::dpi();
    switch (nIndex)
    {
    case SM_CXSCREEN:
        return plat::ui::screenSize().cx * d / 96;
    case SM_CYSCREEN:
        return plat::ui::screenSize().cy * d / 96;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
        return MulDiv(17, d, 96);
    case SM_CYCAPTION:
        return MulDiv(23, d, 96);
    case SM_CXBORDER:
    case SM_CYBORDER:
        return 1;
    case SM_CXICON:
    case SM_CYICON:
        return MulDiv(32, d, 96);
    case SM_CXSMICON:
    case SM_CYSMICON:
        return MulDiv(16, d, 96);
    default:
        return 0;
    }
}

// Answers only SPI_GETWORKAREA: the screen without a strip 40 units high at the bottom. For a
// 1920x1080 screen that ends at 1040 at 96 DPI, and at 2160 - 80 = 2080 at 192.
BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT, PVOID pvParam, UINT)
{
    if (uiAction != SPI_GETWORKAREA || !pvParam)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *static_cast<RECT *>(pvParam) = {0, 0, GetSystemMetrics(SM_CXSCREEN),
                                     GetSystemMetrics(SM_CYSCREEN) - MulDiv(40, plat::ui::dpi(), 96)};
    return TRUE;
}

HPEN WINAPI CreatePen(int iStyle, int cWidth, COLORREF color)
{
    auto p = std::make_shared<GdiObject>();
    p->type = OBJ_PEN;
    p->penStyle = iStyle;
    // GDI takes width 0 to mean one pixel, and penLine needs at least 1 or its blocks would be
    // empty.
    p->penWidth = std::max(cWidth, 1);
    p->color = plat::ui::fromColorRef(color);
    return static_cast<HPEN>(plat::ui::add(p));
}

int WINAPI FillRect(HDC hDC, const RECT *lprc, HBRUSH hbr)
{
    auto dc = plat::ui::dcOf(hDC);
    uint32_t color = 0;
    if (!dc || !lprc)
        return 0;
    // The value may be a real brush or a system colour index plus one; brushColor sorts that out.
    if (!plat::ui::brushColor(hbr, &color))
    {
        auto b = plat::ui::object(hbr);
        return b && b->type == OBJ_BRUSH ? 1 : 0; // a hollow brush fills nothing, and that is no error
    }
    plat::ui::fillLogical(*dc, lprc->left, lprc->top, lprc->right - lprc->left, lprc->bottom - lprc->top,
                          color);
    return 1;
}

int WINAPI FrameRect(HDC hDC, const RECT *lprc, HBRUSH hbr)
{
    auto dc = plat::ui::dcOf(hDC);
    uint32_t color = 0;
    if (!dc || !lprc || !plat::ui::brushColor(hbr, &color))
        return 0;
    const int w = lprc->right - lprc->left, h = lprc->bottom - lprc->top;
    if (w <= 0 || h <= 0)
        return 1;
    // Four strips one pixel thick, all inside the rectangle, because right and bottom are
    // exclusive: the last row is bottom - 1 and the last column right - 1.
    plat::ui::fillLogical(*dc, lprc->left, lprc->top, w, 1, color);
    plat::ui::fillLogical(*dc, lprc->left, lprc->bottom - 1, w, 1, color);
    plat::ui::fillLogical(*dc, lprc->left, lprc->top, 1, h, color);
    plat::ui::fillLogical(*dc, lprc->right - 1, lprc->top, 1, h, color);
    return 1;
}

namespace
{
// Bresenham's line in logical coordinates. fillLogical moves and clips each block, so lines that
// run off the surface are harmless.
void penLine(const Dc &dc, int x0, int y0, int x1, int y1)
{
    auto pen = plat::ui::object(dc.pen ? dc.pen : GetStockObject(BLACK_PEN));
    if (!pen || pen->penStyle == PS_NULL)
        return;
    // The end point is not drawn, as GDI leaves it.
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // dx is positive and dy negative; err tells which axis is behind. From (0,0) to (3,1), dx = 3,
    // dy = -1 and err starts at 2. The steps go to (1,0), (2,1) and (3,1), so (0,0), (1,0) and
    // (2,1) are drawn.
    int err = dx + dy, x = x0, y = y0, step = 0;
    while (x != x1 || y != y1)
    {
        // The pattern is counted in steps from the start of this line: dots are one on, one off,
        // and dashes six on, three off. Other styles are drawn solid.
        const bool dot = pen->penStyle == PS_DOT    ? step % 2 == 0
                         : pen->penStyle == PS_DASH ? step % 9 < 6
                                                    : true;
        // A thick pen paints a square round the point: width 3 starts one pixel up and left. Width
        // 2 starts at the point itself, as (2 - 1) / 2 is 0, and grows right and down.
        if (dot)
            plat::ui::fillLogical(dc, x - (pen->penWidth - 1) / 2, y - (pen->penWidth - 1) / 2, pen->penWidth,
                                  pen->penWidth, pen->color);
        ++step;
        // Taken before either test, since both must judge the same error value; a diagonal step
        // passes both.
        const int e2 = 2 * err;
        if (e2 >= dy)
        {
            err += dy;
            x += sx;
        }
        if (e2 <= dx)
        {
            err += dx;
            y += sy;
        }
    }
}
} // namespace

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return FALSE;
    uint32_t color = 0;
    // The inside is filled first so the outline lands on top. With a hollow brush the fill is
    // skipped and the outline still drawn.
    if (plat::ui::brushColor(static_cast<HBRUSH>(dc->brush ? dc->brush : GetStockObject(WHITE_BRUSH)),
                             &color))
        plat::ui::fillLogical(*dc, left, top, right - left, bottom - top, color);
    // Each side leaves out its end pixel, and the next side starts there, so every corner is
    // painted once. A 4 by 3 rectangle gets 3 + 2 + 3 + 2 = 10 pixels, its full border.
    penLine(*dc, left, top, right - 1, top);
    penLine(*dc, right - 1, top, right - 1, bottom - 1);
    penLine(*dc, right - 1, bottom - 1, left, bottom - 1);
    penLine(*dc, left, bottom - 1, left, top);
    return TRUE;
}

BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return FALSE;
    if (lppt)
        *lppt = dc->pos;
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL WINAPI LineTo(HDC hdc, int x, int y)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return FALSE;
    penLine(*dc, dc->pos.x, dc->pos.y, x, y);
    // The end point was not drawn, but it becomes the current position, so the next LineTo starts
    // on it and a chain of lines has no gaps.
    dc->pos = POINT{x, y};
    return TRUE;
}

BOOL WINAPI DrawFocusRect(HDC hDC, const RECT *lprc)
{
    auto dc = plat::ui::dcOf(hDC);
    if (!dc || !lprc || !dc->target)
        return FALSE;
    // A dotted frame that inverts what lies below, so drawing it twice takes it away.
    auto invert = [&](int x, int y) {
        // Works on the surface directly because it has to read the old pixel, so it applies the
        // offsets and the clip itself.
        const int sx = x + dc->ox + dc->baseX, sy = y + dc->oy + dc->baseY;
        if (dc->clip.contains(sx, sy) && dc->target->inside(sx, sy))
            dc->target->set(sx, sy, ~dc->target->at(sx, sy) & 0xFFFFFF);
    };
    for (int x = lprc->left; x < lprc->right; x += 2)
    {
        invert(x, lprc->top);
        invert(x, lprc->bottom - 1);
    }
    // The top and bottom rows are left out here. The loop above has already inverted pixels in
    // them, and inverting the same pixel again would undo it. Starting at top + 2 keeps the
    // spacing of two down from the corner.
    for (int y = lprc->top + 2; y < lprc->bottom - 1; y += 2)
    {
        invert(lprc->left, y);
        invert(lprc->right - 1, y);
    }
    return TRUE;
}

// Only WHITENESS, PATCOPY and BLACKNESS are known. BLACKNESS needs no branch of its own because
// color is already 0.
BOOL WINAPI PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return FALSE;
    uint32_t color = 0;
    if (rop == WHITENESS)
        color = 0xFFFFFF;
    else if (rop == PATCOPY)
    {
        if (!plat::ui::brushColor(static_cast<HBRUSH>(dc->brush ? dc->brush : GetStockObject(WHITE_BRUSH)),
                                  &color))
            return TRUE;
    }
    else if (rop != BLACKNESS)
        return FALSE;
    // x = 10 with w = -4 means the columns 6 to 9, so it becomes x = 6, w = 4. fillLogical would
    // draw nothing for a negative size.
    if (w < 0)
    {
        x += w;
        w = -w;
    }
    if (h < 0)
    {
        y += h;
        h = -h;
    }
    plat::ui::fillLogical(*dc, x, y, w, h, color);
    return TRUE;
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy)
{
    // At most 2^26 pixels, so 8192 by 8192 just passes. The product is 64-bit because two large
    // ints could overflow and slip under the limit.
    if (cx < 0 || cy < 0 || static_cast<long long>(cx) * cy > (1LL << 26))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    (void)hdc;
    return plat::ui::makeBitmap(std::make_shared<plat::ui::Surface>(cx, cy, 0), 32);
}

HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT, UINT nBitCount, const void *)
{
    if (nWidth < 0 || nHeight < 0 || static_cast<long long>(nWidth) * nHeight > (1LL << 26))
        return nullptr;
    // The surface starts with colour 0, and the bit count is only recorded. A count of 0 is taken
    // as 1, a monochrome bitmap.
    return plat::ui::makeBitmap(std::make_shared<plat::ui::Surface>(nWidth, nHeight, 0),
                                static_cast<int>(nBitCount ? nBitCount : 1));
}

HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO *pbmi, UINT, void **ppvBits, HANDLE, DWORD)
{
    if (ppvBits)
        *ppvBits = nullptr; // the pixels live in the surface; no caller here writes them directly
    if (!pbmi)
        return nullptr;
    // A negative height in the header means rows run from the top down. The surface has one row
    // order, so only the size matters here.
    return CreateCompatibleBitmap(hdc, pbmi->bmiHeader.biWidth, std::abs(pbmi->bmiHeader.biHeight));
}

// Used in two steps: with null bits it fills in the header so the caller can size a buffer, and
// with a buffer it copies rows in the format the header asks for.
int WINAPI GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi, UINT)
{
    auto o = plat::ui::object(hbm);
    if (!plat::ui::dcOf(hdc) || !o || o->type != OBJ_BITMAP || !lpbmi)
        return 0;
    BITMAPINFOHEADER &h = lpbmi->bmiHeader;
    if (!lpvBits)
    {
        h.biWidth = o->bits->width;
        h.biHeight = o->bits->height;
        h.biPlanes = 1;
        h.biBitCount = static_cast<WORD>(o->bpp);
        h.biCompression = BI_RGB;
        // DIB rows are rounded up to 4 bytes: 5 pixels at 24 bits are 120 bits, so (120 + 31) / 32
        // = 4 words, 16 bytes per row.
        h.biSizeImage = static_cast<DWORD>(((o->bits->width * o->bpp + 31) / 32) * 4 * o->bits->height);
        return o->bits->height;
    }
    if (h.biBitCount != 32 && h.biBitCount != 24)
        return 0;
    const bool topDown = h.biHeight < 0;
    const int width = o->bits->width, height = o->bits->height;
    // Based on the bit count the caller asks for, which may differ from the bitmap's own bpp.
    const int stride = ((width * h.biBitCount + 31) / 32) * 4;
    auto *out = static_cast<unsigned char *>(lpvBits);
    int copied = 0;
    // Stops at the bitmap's last line even if more were asked for; the number really copied is
    // returned.
    for (UINT line = start; line < start + cLines && static_cast<int>(line) < height; ++line, ++copied)
    {
        const int row = topDown ? static_cast<int>(line) : height - 1 - static_cast<int>(line);
        unsigned char *dst = out + static_cast<size_t>(line - start) * stride;
        for (int x = 0; x < width; ++x)
        {
            const uint32_t p = o->bits->at(x, row);
            unsigned char *q = dst + x * (h.biBitCount / 8);
            // A DIB holds blue, green, red in that order, and pixels are 0xRRGGBB, so the lowest
            // byte goes first.
            q[0] = p & 0xFF;
            q[1] = (p >> 8) & 0xFF;
            q[2] = (p >> 16) & 0xFF;
            if (h.biBitCount == 32)
                q[3] = 0;
        }
    }
    return copied;
}

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    // These three codes use no source, so hdcSrc may be null; StretchBlt would fail on that.
    if (rop == BLACKNESS || rop == WHITENESS || rop == PATCOPY)
        return PatBlt(hdc, x, y, cx, cy, rop);
    return StretchBlt(hdc, x, y, cx, cy, hdcSrc, x1, y1, cx, cy, rop);
}

BOOL WINAPI StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc,
                       int ySrc, int wSrc, int hSrc, DWORD rop)
{
    std::shared_ptr<plat::ui::Surface> src;
    int bx = 0, by = 0;
    // bx and by take in the source's base and viewport, so xSrc and ySrc can stay logical.
    if (!plat::ui::dcSurface(hdcSrc, &src, &bx, &by) || !plat::ui::dcOf(hdcDest))
        return FALSE;
    // blit copies nothing for a negative source size, so the rectangle is turned round: xSrc = 10
    // with wSrc = -4 becomes 6 and 4. The sign moves to the destination width, as mirroring is
    // decided there.
    if (wSrc < 0)
    {
        xSrc += wSrc;
        wSrc = -wSrc;
        wDest = -wDest;
    }
    if (hSrc < 0)
    {
        ySrc += hSrc;
        hSrc = -hSrc;
        hDest = -hDest;
    }
    if (wDest < 0)
        xDest += wDest;
    if (hDest < 0)
        yDest += hDest;
    const plat::ui::Surface copy = *src; // the source may be the target
    return plat::ui::blit(hdcDest, xDest, yDest, wDest, hDest, copy, bx, by, xSrc, ySrc, wSrc, hSrc, rop,
                          nullptr, nullptr);
}

BOOL WINAPI TransparentBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc,
                           int ySrc, int wSrc, int hSrc, UINT crTransparent)
{
    std::shared_ptr<plat::ui::Surface> src;
    int bx = 0, by = 0;
    if (!plat::ui::dcSurface(hdcSrc, &src, &bx, &by) || wDest < 0 || hDest < 0 || wSrc < 0 || hSrc < 0)
        return FALSE;
    // blit compares this with raw surface pixels, so it must be in their order, not a COLORREF.
    const uint32_t key = plat::ui::fromColorRef(crTransparent);
    // A copy, because blit reads while it writes. If one surface were both, moving a row right by
    // one would read pixels just written and smear the first across the row.
    const plat::ui::Surface copy = *src;
    return plat::ui::blit(hdcDest, xDest, yDest, wDest, hDest, copy, bx, by, xSrc, ySrc, wSrc, hSrc, SRCCOPY,
                          &key, nullptr);
}

HFONT WINAPI CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight,
                         DWORD bItalic, DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet,
                         DWORD iOutPrecision, DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily,
                         LPCWSTR pszFaceName)
{
    LOGFONTW lf{};
    lf.lfHeight = cHeight;
    lf.lfWidth = cWidth;
    lf.lfEscapement = cEscapement;
    lf.lfOrientation = cOrientation;
    lf.lfWeight = cWeight;
    lf.lfItalic = static_cast<BYTE>(bItalic);
    lf.lfUnderline = static_cast<BYTE>(bUnderline);
    lf.lfStrikeOut = static_cast<BYTE>(bStrikeOut);
    lf.lfCharSet = static_cast<BYTE>(iCharSet);
    lf.lfOutPrecision = static_cast<BYTE>(iOutPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(iClipPrecision);
    lf.lfQuality = static_cast<BYTE>(iQuality);
    lf.lfPitchAndFamily = static_cast<BYTE>(iPitchAndFamily);
    // At most 31 characters are copied into the zeroed array of 32, so a long name is cut and
    // still ends in a null.
    if (pszFaceName)
        std::wcsncpy(lf.lfFaceName, pszFaceName, 31);
    return CreateFontIndirectW(&lf);
}

HFONT WINAPI CreateFontIndirectW(const LOGFONTW *lplf)
{
    if (!lplf)
        return nullptr;
    auto f = std::make_shared<GdiObject>();
    f->type = OBJ_FONT;
    f->logfont = *lplf;
    // The caller's struct may fill all 32 characters without a terminator; later code reads the
    // name as a null-terminated string.
    f->logfont.lfFaceName[31] = 0;
    return static_cast<HFONT>(plat::ui::add(f));
}

int WINAPI GetTextFaceW(HDC hdc, int c, LPWSTR lpName)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc)
        return 0;
    auto f = plat::ui::object(dc->font ? dc->font : GetStockObject(DEFAULT_GUI_FONT));
    // Asks for the face that is really used for the selected name, which can differ from the name
    // itself.
    const std::wstring face = plat::ui::installedFace(f ? f->logfont.lfFaceName : L"");
    // Counts include the terminator. With c = 5, Segoe UI is cut to Sego plus the null, and 5 is
    // returned.
    if (!lpName)
        return static_cast<int>(face.size()) + 1;
    if (c <= 0)
        return 0;
    const size_t n = std::min(face.size(), static_cast<size_t>(c) - 1);
    std::wmemcpy(lpName, face.data(), n);
    lpName[n] = 0;
    return static_cast<int>(n) + 1;
}

BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm)
{
    if (!plat::ui::dcOf(hdc) || !lptm)
        return FALSE;
    const plat::ui::FontSpec spec = plat::ui::dcFont(hdc);
    // Leading is reported as 0, and the font height is given as the widest character's width.
    const plat::ui::FontMetrics m = plat::ui::fontMetrics(spec);
    *lptm = TEXTMETRICW{m.height, m.ascent,       m.descent, 0,
                        0,        m.averageWidth, m.height,  spec.bold ? FW_BOLD : FW_NORMAL};
    return TRUE;
}

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl)
{
    // A null string is fine when c is 0. The width is then that of empty text, and the height
    // still that of the font.
    if (!plat::ui::dcOf(hdc) || !psizl || c < 0 || (c > 0 && !lpString))
        return FALSE;
    const plat::ui::FontSpec spec = plat::ui::dcFont(hdc);
    psizl->cx = plat::ui::textWidth(spec, std::wstring(lpString ? lpString : L"", static_cast<size_t>(c)));
    psizl->cy = plat::ui::fontMetrics(spec).height;
    return TRUE;
}

namespace
{
// Draws one line with its top at the given y. The clip is in surface coordinates and may be
// narrower than the DC's. The caller must have checked that the DC has a target.
void textRun(const Dc &dc, int x, int top, const std::wstring &text, const plat::ui::FontSpec &spec,
             const plat::ui::Clip &clip)
{
    const plat::ui::FontMetrics m = plat::ui::fontMetrics(spec);
    if (dc.bkMode == OPAQUE)
    {
        const int w = plat::ui::textWidth(spec, text);
        plat::ui::Clip r{};
        // toSurface cuts the background box to the DC's clip, and the lines below cut it to the
        // caller's too, so the box never reaches past the area the letters are held to.
        if (plat::ui::toSurface(dc, x, top, w, m.height, &r))
        {
            r.left = std::max(r.left, clip.left);
            r.top = std::max(r.top, clip.top);
            r.right = std::min(r.right, clip.right);
            r.bottom = std::min(r.bottom, clip.bottom);
            if (r.left < r.right && r.top < r.bottom)
                dc.target->fill(r.left, r.top, r.right - r.left, r.bottom - r.top, dc.back);
        }
    }
    // drawString is given surface coordinates and a baseline, so the offsets and the ascent are
    // added here.
    plat::ui::drawString(dc.target.get(), &clip, x + dc.ox + dc.baseX, top + m.ascent + dc.oy + dc.baseY,
                         text, dc.text, spec);
}
} // namespace

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc || c < 0 || (c > 0 && !lpString))
        return FALSE;
    if (dc->target)
        textRun(*dc, x, y, std::wstring(lpString ? lpString : L"", static_cast<size_t>(c)),
                plat::ui::dcFont(hdc), dc->clip);
    return TRUE;
}

int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format)
{
    auto dc = plat::ui::dcOf(hdc);
    if (!dc || !lprc || (!lpchText && cchText != 0))
        return 0;
    // A negative count means the string ends at its null. A null pointer gets this far only with a
    // count of 0 and becomes empty text.
    std::wstring raw =
        lpchText ? (cchText < 0 ? std::wstring(lpchText) : std::wstring(lpchText, cchText)) : L"";
    std::wstring text;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        // A single ampersand marks a shortcut key and is dropped, and a double one stands for
        // itself: &File gives File, and A&&B gives A&B. The inner ++i steps over the second so it
        // is not taken for another mark.
        if (raw[i] == L'&' && !(format & DT_NOPREFIX))
        {
            if (i + 1 < raw.size() && raw[i + 1] == L'&')
                text += raw[++i];
            continue;
        }
        // Dropping the carriage return leaves just the line feed of a CR LF pair, so it counts as
        // one break.
        if (raw[i] == L'\r')
            continue;
        if (raw[i] == L'\t' && (format & DT_EXPANDTABS))
        {
            text += L"        ";
            continue;
        }
        text += raw[i];
    }
    const plat::ui::FontSpec spec = plat::ui::dcFont(hdc);
    const plat::ui::FontMetrics m = plat::ui::fontMetrics(spec);
    const int width = lprc->right - lprc->left;
    std::vector<std::wstring> lines;
    if (format & DT_SINGLELINE)
    {
        std::wstring one;
        // A single line has no breaks, so line feeds turn into spaces.
        for (wchar_t ch : text)
            one += ch == L'\n' ? L' ' : ch;
        lines.push_back(one);
    }
    else
        lines = plat::ui::wrapText(spec, text, width, (format & DT_WORDBREAK) != 0);
    const int height = static_cast<int>(lines.size()) * m.height;
    int widest = 0;
    for (const std::wstring &line : lines)
        widest = std::max(widest, plat::ui::textWidth(spec, line));
    // Measures without drawing: only right and bottom are changed, and left and top stay where the
    // caller put them.
    if (format & DT_CALCRECT)
    {
        lprc->right = lprc->left + widest;
        lprc->bottom = lprc->top + height;
        return height;
    }
    int top = lprc->top;
    if (format & DT_SINGLELINE)
    {
        // Vertical placement applies to single lines only. In a rectangle 30 high, a 16 pixel line
        // starts (30 - 16) / 2 = 7 below the top.
        if (format & DT_VCENTER)
            top = lprc->top + (lprc->bottom - lprc->top - m.height) / 2;
        else if (format & DT_BOTTOM)
            top = lprc->bottom - m.height;
    }
    if (dc->target)
    {
        plat::ui::Clip clip = dc->clip;
        if (!(format & DT_NOCLIP))
        {
            plat::ui::Clip r{};
            // The rectangle lies wholly outside the DC's clip. Nothing can be seen, but the caller
            // still gets the height it would have had.
            if (!plat::ui::toSurface(*dc, lprc->left, lprc->top, width, lprc->bottom - lprc->top, &r))
                return top - lprc->top + height;
            clip = r;
        }
        int y = top;
        for (const std::wstring &line : lines)
        {
            const int w = plat::ui::textWidth(spec, line);
            // Each line is aligned by itself: a 40 wide line centred in 100 starts 30 from the
            // left. One wider than the rectangle starts left of it.
            const int x = (format & DT_CENTER)  ? lprc->left + (width - w) / 2
                          : (format & DT_RIGHT) ? lprc->right - w
                                                : lprc->left;
            textRun(*dc, x, y, line, spec, clip);
            y += m.height;
        }
    }
    // With vertical placement the result runs from the rectangle's top to the bottom of the text:
    // 7 + 16 = 23 in the case above.
    return (format & (DT_VCENTER | DT_BOTTOM)) ? top - lprc->top + height : height;
}

BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom)
{
    if (!lprc)
        return FALSE;
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL WINAPI SetRectEmpty(LPRECT lprc)
{
    return SetRect(lprc, 0, 0, 0, 0);
}

BOOL WINAPI IsRectEmpty(const RECT *lprc)
{
    // A null pointer counts as empty, and so does a rectangle whose edges are reversed.
    return !lprc || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

// Each side moves by dx or dy, so the width grows by twice dx. Negative values shrink it and can
// turn the edges round, which is not checked.
BOOL WINAPI InflateRect(LPRECT lprc, int dx, int dy)
{
    if (!lprc)
        return FALSE;
    lprc->left -= dx;
    lprc->right += dx;
    lprc->top -= dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy)
{
    if (!lprc)
        return FALSE;
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL WINAPI PtInRect(const RECT *lprc, POINT pt)
{
    // Left and top belong to the rectangle, right and bottom do not, so a point on the edge shared
    // by two neighbours is in just one of them.
    return lprc && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top && pt.y < lprc->bottom;
}

BOOL WINAPI IntersectRect(LPRECT lprcDst, const RECT *lprcSrc1, const RECT *lprcSrc2)
{
    if (!lprcDst || !lprcSrc1 || !lprcSrc2)
        return FALSE;
    // Built in a local first, so the destination may be one of the sources.
    RECT r{std::max(lprcSrc1->left, lprcSrc2->left), std::max(lprcSrc1->top, lprcSrc2->top),
           std::min(lprcSrc1->right, lprcSrc2->right), std::min(lprcSrc1->bottom, lprcSrc2->bottom)};
    // Rectangles that only touch have no area in common; the result is then all zeros and FALSE.
    if (r.left >= r.right || r.top >= r.bottom)
    {
        *lprcDst = RECT{};
        return FALSE;
    }
    *lprcDst = r;
    return TRUE;
}

BOOL WINAPI CopyRect(LPRECT lprcDst, const RECT *lprcSrc)
{
    if (!lprcDst || !lprcSrc)
        return FALSE;
    *lprcDst = *lprcSrc;
    return TRUE;
}

// ---- buffered paint

namespace
{
// What has to survive from BeginBufferedPaint to EndBufferedPaint. The handle callers get is a
// pointer to this struct.
struct PaintBuffer
{
    HDC target;
    RECT rect;
    HDC memory;
    HBITMAP bitmap;
    HGDIOBJ old;
};
} // namespace

// No state has to be set up per thread here, so this and its counterpart just report success.
HRESULT WINAPI BufferedPaintInit(void)
{
    return S_OK;
}

HRESULT WINAPI BufferedPaintUnInit(void)
{
    return S_OK;
}

HPAINTBUFFER WINAPI BeginBufferedPaint(HDC hdcTarget, const RECT *prcTarget, BP_BUFFERFORMAT,
                                       BP_PAINTPARAMS *, HDC *phdc)
{
    auto target = plat::ui::dcOf(hdcTarget);
    if (!target || !prcTarget || !phdc || IsRectEmpty(prcTarget))
        return nullptr;
    auto *buffer = new PaintBuffer{hdcTarget, *prcTarget, CreateCompatibleDC(hdcTarget), nullptr, nullptr};
    buffer->bitmap = CreateCompatibleBitmap(hdcTarget, prcTarget->right - prcTarget->left,
                                            prcTarget->bottom - prcTarget->top);
    // Must come before the copy: a new memory DC has a one-pixel surface and clip, and nearly all
    // of the copy would be cut off.
    buffer->old = SelectObject(buffer->memory, buffer->bitmap);
    // The buffer starts as what the target holds there, and takes the target's drawing state.
    BitBlt(buffer->memory, 0, 0, prcTarget->right - prcTarget->left, prcTarget->bottom - prcTarget->top,
           hdcTarget, prcTarget->left, prcTarget->top, SRCCOPY);
    // Lets the caller draw with the target's coordinates: if the rectangle begins at 50, logical
    // 50 becomes pixel 0 of the buffer. It comes after the copy, which addresses the buffer from
    // (0,0).
    SetViewportOrgEx(buffer->memory, -prcTarget->left, -prcTarget->top, nullptr);
    if (auto m = plat::ui::dcOf(buffer->memory))
    {
        m->font = target->font;
        m->text = target->text;
        m->back = target->back;
        m->bkMode = target->bkMode;
    }
    *phdc = buffer->memory;
    return buffer;
}

// Frees everything BeginBufferedPaint made, so the handle must not be used again. With
// fUpdateTarget FALSE the drawing is thrown away.
HRESULT WINAPI EndBufferedPaint(HPAINTBUFFER hBufferedPaint, BOOL fUpdateTarget)
{
    auto *buffer = static_cast<PaintBuffer *>(hBufferedPaint);
    if (!buffer)
        return E_INVALIDARG;
    // Undoes the shift, so that (0,0) below is the buffer's first pixel again.
    SetViewportOrgEx(buffer->memory, 0, 0, nullptr);
    if (fUpdateTarget)
        BitBlt(buffer->target, buffer->rect.left, buffer->rect.top, buffer->rect.right - buffer->rect.left,
               buffer->rect.bottom - buffer->rect.top, buffer->memory, 0, 0, SRCCOPY);
    // The old bitmap goes back in first, as GDI wants a bitmap out of every DC before it is
    // deleted; then the bitmap, the DC and the struct follow.
    SelectObject(buffer->memory, buffer->old);
    DeleteObject(buffer->bitmap);
    DeleteDC(buffer->memory);
    delete buffer;
    return S_OK;
}
