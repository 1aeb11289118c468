// Pixel surfaces, the font engine and the GDI object table, shared by the drawing calls, the
// controls that paint themselves and the renderer. Colours inside are 0xRRGGBB; COLORREF outside.
#pragma once

#include "wingdi.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plat::ui
{

inline uint32_t fromColorRef(COLORREF c)
{
    return (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
           GetBValue(c);
}

inline COLORREF toColorRef(uint32_t p)
{
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

struct Surface
{
    Surface(int w, int h, uint32_t color)
        : width(std::max(w, 0)), height(std::max(h, 0)), px(static_cast<size_t>(width) * height, color)
    {
    }
    int width;
    int height;
    std::vector<uint32_t> px;

    bool inside(int x, int y) const
    {
        return x >= 0 && y >= 0 && x < width && y < height;
    }
    uint32_t at(int x, int y) const
    {
        return inside(x, y) ? px[static_cast<size_t>(y) * width + x] : 0;
    }
    void set(int x, int y, uint32_t color)
    {
        if (inside(x, y))
            px[static_cast<size_t>(y) * width + x] = color;
    }
    void fill(int x, int y, int w, int h, uint32_t color);
    void frame(int x, int y, int w, int h, uint32_t color);
    void blend(int x, int y, uint32_t color, unsigned alpha);
    // Grows or shrinks, keeping what lies inside both sizes.
    void resize(int w, int h, uint32_t color);
};

// A rectangle drawing is cut to (surface coordinates); null = the whole surface.
struct Clip
{
    int left, top, right, bottom;
    bool contains(int x, int y) const
    {
        return x >= left && y >= top && x < right && y < bottom;
    }
};

struct FontSpec
{
    int pixels = 12; // cell height
    bool bold = false;
};

struct FontMetrics
{
    int ascent;
    int descent;
    int height;
    int averageWidth;
};

// The one text engine: what it measures is what it draws.
int textWidth(const FontSpec &font, const std::wstring &text);
FontMetrics fontMetrics(const FontSpec &font);
// Draws with the baseline at y; returns the advance.
int drawString(Surface *surface, const Clip *clip, int x, int y, const std::wstring &text, uint32_t color,
               const FontSpec &font);
// The lines `text` shows as within `width`: a line feed ends a line; with `wordBreak`, a word that
// does not fit goes to the next line (a CJK character is a word of its own) and the blanks at a break
// are dropped. A word wider than the line stands alone on its line.
std::vector<std::wstring> wrapText(const FontSpec &font, const std::wstring &text, int width, bool wordBreak);
// The installed face that draws `requested` (the same name when it is installed).
std::wstring installedFace(const std::wstring &requested);

// A decoded bitmap resource or file (BMP); null for a malformed one.
std::shared_ptr<Surface> decodeBmp(const unsigned char *data, size_t size, int *bitsPerPixel);

// What a DC draws into and how, for controls that paint through the same calls.
HDC surfaceDc(const std::shared_ptr<Surface> &surface, int originX, int originY, const Clip &clip);
std::shared_ptr<Surface> bitmapSurface(HBITMAP bitmap);
// The font a DC or a font handle draws with.
FontSpec fontOf(HFONT font);
FontSpec dcFont(HDC hdc);
// A window's surface, made (and sized to the window) on first use.
std::shared_ptr<Surface> windowSurface(HWND hwnd);

} // namespace plat::ui
