// The font engine: FreeType over the machine's fonts (DejaVu Sans for Latin, a CJK font where one is
// installed), one engine for measuring and drawing. A character no font has is an empty box, so a
// missing glyph still shows where text is; without FreeType every character is such a box.
#include "gdi_internal.h"

#if PEL_UI_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <mutex>

namespace plat::ui
{

// Paints into a surface stored row by row and lays out text on it. Measuring and drawing share one
// run() function, where a null surface means measuring only, so the widths wrapText breaks lines
// by are those drawString advances by. With FreeType, run() goes to a single locked Fonts object
// that takes the first loaded face holding each character and falls back to an empty box;
// otherwise each character is a box. Filling clips to the surface's edges, which lets callers pass
// rectangles lying partly outside.
void Surface::fill(int x, int y, int w, int h, uint32_t color)
{
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width), y1 = std::min(y + h, height);
    for (int j = y0; j < y1; ++j)
        std::fill(px.begin() + static_cast<long>(j) * width + x0,
                  px.begin() + static_cast<long>(j) * width + x1, color);
}

void Surface::frame(int x, int y, int w, int h, uint32_t color)
{
    // Needed because the edges are drawn one pixel thick whatever the size: a width of 0 would
    // still paint a column at x and another at x - 1.
    if (w <= 0 || h <= 0)
        return;
    fill(x, y, w, 1, color);
    fill(x, y + h - 1, w, 1, color);
    fill(x, y, 1, h, color);
    fill(x + w - 1, y, 1, h, color);
}

// Mixes three 8-bit channels by alpha out of 255; the top byte of the result is 0. A channel of
// 200 over 100 with alpha 51 gives (200 * 51 + 100 * 204) / 255 = 120. Points outside the surface
// are ignored.
void Surface::blend(int x, int y, uint32_t color, unsigned alpha)
{
    if (!inside(x, y) || alpha == 0)
        return;
    uint32_t &p = px[static_cast<size_t>(y) * width + x];
    auto mix = [&](int shift) {
        unsigned a = (color >> shift) & 0xFF, b = (p >> shift) & 0xFF;
        return ((a * alpha + b * (255 - alpha)) / 255) << shift;
    };
    p = mix(16) | mix(8) | mix(0);
}

// Keeps the overlapping top left part and fills the new area with color. If the size is unchanged
// nothing is touched, so this can't be used to clear a surface.
void Surface::resize(int w, int h, uint32_t color)
{
    w = std::max(w, 0);
    h = std::max(h, 0);
    if (w == width && h == height)
        return;
    std::vector<uint32_t> next(static_cast<size_t>(w) * h, color);
    for (int j = 0; j < std::min(h, height); ++j)
        for (int i = 0; i < std::min(w, width); ++i)
            next[static_cast<size_t>(j) * w + i] = px[static_cast<size_t>(j) * width + i];
    // width and height change only after the copy, which needs the old width to find the rows in
    // px.
    px.swap(next);
    width = w;
    height = h;
}

namespace
{

int boxWidth(wchar_t c, int pixels)
{
    // Characters from 0x2E80 up, where the CJK blocks begin, take a full square and others about
    // half: at 12 pixels that is 12 against 7.
    return c >= 0x2E80 ? pixels : pixels / 2 + 1;
}

// The baseline y is the bottom edge, and one column stays free on each side. At 12 pixels a Latin
// letter at x = 0 covers columns 1 to 5 and rows y - 10 to y. A space draws nothing, though
// callers still advance past it.
void drawBox(Surface *s, const Clip *clip, int x, int y, wchar_t c, uint32_t color, int pixels)
{
    if (!s || c == L' ')
        return;
    const int w = boxWidth(c, pixels);
    for (int i = x + 1; i < x + w - 1; ++i)
        for (int j : {y - pixels + 2, y})
            if (!clip || clip->contains(i, j))
                s->set(i, j, color);
    for (int j = y - pixels + 2; j <= y; ++j)
        for (int i : {x + 1, x + w - 2})
            if (!clip || clip->contains(i, j))
                s->set(i, j, color);
}

#if PEL_UI_FREETYPE
class Fonts
{
  public:
    static Fonts &get()
    {
        static Fonts *fonts = new Fonts(); // the faces stay loaded for the process
        return *fonts;
    }

    int run(Surface *s, const Clip *clip, int x, int y, const std::wstring &text, uint32_t color,
            const FontSpec &font)
    {
        // A face keeps its current size and its last loaded glyph, so two threads using it at once
        // would overwrite each other's state.
        std::lock_guard<std::mutex> guard(lock_);
        const int pixels = std::clamp(font.pixels, 1, 400);
        int pen = x;
        for (wchar_t c : text)
        {
            FT_Face face = faceFor(static_cast<FT_ULong>(c));
            // A missing face, a size the face refuses and a failed load all end in the box. When
            // only measuring, the glyph is loaded without rendering its bitmap.
            if (!face || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) != 0 ||
                FT_Load_Char(face, static_cast<FT_ULong>(c), s ? FT_LOAD_RENDER : FT_LOAD_DEFAULT) != 0)
            {
                drawBox(s, clip, pen, y, c, color, pixels);
                pen += boxWidth(c, pixels);
                continue;
            }
            FT_GlyphSlot g = face->glyph;
            if (s)
                for (int pass = 0; pass < (font.bold ? 2 : 1); ++pass)
                    for (unsigned row = 0; row < g->bitmap.rows; ++row)
                        for (unsigned col = 0; col < g->bitmap.width; ++col)
                        {
                            const int px = pen + pass + g->bitmap_left + static_cast<int>(col);
                            // bitmap_top is the height of the bitmap's first row above the
                            // baseline, so it is subtracted as y grows downwards.
                            const int py = y - g->bitmap_top + static_cast<int>(row);
                            if (!clip || clip->contains(px, py))
                                s->blend(
                                    px, py, color,
                                    g->bitmap.buffer[row * static_cast<unsigned>(g->bitmap.pitch) + col]);
                        }
            // FreeType gives the advance in 1/64 pixel: 448 becomes 7, or 8 in bold.
            pen += static_cast<int>(g->advance.x >> 6) + (font.bold ? 1 : 0);
        }
        return pen - x;
    }

    // Compares names without regard to case and returns the installed spelling. An unknown name
    // gives the first loaded face, or "Sans" if none was loaded.
    std::wstring face(const std::wstring &requested)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const std::wstring &name : names_)
            if (same(name, requested))
                return name;
        return names_.empty() ? L"Sans" : names_.front();
    }

  private:
    Fonts()
    {
        // On failure no face is loaded, so every character is drawn as a box.
        if (FT_Init_FreeType(&library_) != 0)
            return;
        const char *candidates[] = {
            "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
            "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
            "/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
            "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf",
            "/usr/share/fonts/truetype/vlgothic/VL-Gothic-Regular.ttf",
            "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
        };
        // Files that can't be opened are skipped. The order of the list is the order of preference
        // in faceFor, and each name is stored at the same index as its face.
        for (const char *path : candidates)
        {
            FT_Face face = nullptr;
            if (FT_New_Face(library_, path, 0, &face) == 0)
            {
                faces_.push_back(face);
                std::string family = face->family_name ? face->family_name : "";
                names_.emplace_back(family.begin(), family.end());
            }
        }
    }
    static bool same(const std::wstring &a, const std::wstring &b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
                   return std::towlower(x) == std::towlower(y);
               });
    }
    FT_Face faceFor(FT_ULong c)
    {
        // Glyph index 0 means the face lacks the character, so the search moves on to the next
        // face.
        for (FT_Face f : faces_)
            if (FT_Get_Char_Index(f, c) != 0)
                return f;
        return nullptr;
    }
    std::mutex lock_;
    FT_Library library_ = nullptr;
    std::vector<FT_Face> faces_;
    std::vector<std::wstring> names_;
};

int run(Surface *s, const Clip *clip, int x, int y, const std::wstring &text, uint32_t color,
        const FontSpec &font)
{
    return Fonts::get().run(s, clip, x, y, text, color, font);
}
#else
int run(Surface *s, const Clip *clip, int x, int y, const std::wstring &text, uint32_t color,
        const FontSpec &font)
{
    int pen = x;
    for (wchar_t c : text)
    {
        drawBox(s, clip, pen, y, c, color, font.pixels);
        pen += boxWidth(c, font.pixels) + (font.bold ? 1 : 0);
    }
    return pen - x;
}
#endif

} // namespace

int textWidth(const FontSpec &font, const std::wstring &text)
{
    return run(nullptr, nullptr, 0, 0, text, 0, font);
}

FontMetrics fontMetrics(const FontSpec &font)
{
    const int pixels = std::max(font.pixels, 1);
    // A fifth of the size, but at least one pixel, lies below the baseline: 15 pixels split into
    // 12 above and 3 below, and 3 pixels into 2 and 1.
    const int descent = std::max(pixels / 5, 1);
    return FontMetrics{pixels - descent, descent, pixels, std::max(textWidth(font, L"x"), 1)};
}

int drawString(Surface *surface, const Clip *clip, int x, int y, const std::wstring &text, uint32_t color,
               const FontSpec &font)
{
    return run(surface, clip, x, y, text, color, font);
}

// Each newline ends a line, so empty text gives one empty line and a trailing newline adds one.
// With wordBreak, words are added to a line for as long as they fit in width.
std::vector<std::wstring> wrapText(const FontSpec &font, const std::wstring &text, int width, bool wordBreak)
{
    std::vector<std::wstring> lines;
    size_t begin = 0;
    for (;;)
    {
        const size_t end = text.find(L'\n', begin);
        const std::wstring para =
            text.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
        if (!wordBreak)
            lines.push_back(para);
        else
        {
            std::wstring line;
            size_t i = 0;
            auto isBreak = [](wchar_t ch) { return ch == L' ' || ch >= 0x2E80; };
            while (i < para.size())
            {
                size_t j = i;
                // CJK text has no blanks between words, so each such character is a word of its
                // own and a line may break after it.
                if (para[j] >= 0x2E80)
                {
                    // A closing mark or a full stop never starts a line: it stays with what it closes.
                    ++j;
                    while (
                        j < para.size() &&
                        std::wcschr(L"\u3001\u3002\uFF0C\uFF0E\uFF09\u300D\u300F\u3011\uFF01\uFF1F", para[j]))
                        ++j;
                }
                else
                    while (j < para.size() && !isBreak(para[j]))
                        ++j;
                if (j == i)
                    j = i + 1; // a blank
                const std::wstring word = para.substr(i, j - i);
                std::wstring trial = line + word;
                // If three letters fit, "aa bb" is split into "aa", a blank and "bb"; the last
                // overflows, so "aa" is stored without its blank and "bb" starts the next line. A
                // blank never causes a break, and a word too wide for an empty line is kept whole.
                if (!line.empty() && textWidth(font, trial) > width && word != L" ")
                {
                    while (!line.empty() && line.back() == L' ')
                        line.pop_back();
                    lines.push_back(line);
                    line = word;
                }
                else
                    line = std::move(trial);
                i = j;
            }
            // Blanks at the end of the last line are dropped too, so they don't count when its
            // width is measured.
            while (!line.empty() && line.back() == L' ')
                line.pop_back();
            lines.push_back(line);
        }
        if (end == std::wstring::npos)
            break;
        begin = end + 1;
    }
    return lines;
}

std::wstring installedFace(const std::wstring &requested)
{
#if PEL_UI_FREETYPE
    return Fonts::get().face(requested);
#else
    (void)requested;
    return L"Sans";
#endif
}

} // namespace plat::ui
