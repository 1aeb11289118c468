// Renders a window and its controls in one plain look, and writes PNG files. Text is drawn with
// FreeType from the machine's fonts (DejaVu Sans for Latin, a CJK font where one is installed); a
// character no font has is drawn as an empty box, so a missing glyph still shows where text is.
#include "plat/ui/driver.h"

#include "ui_internal.h"

#include <zlib.h>

#if PEL_UI_FREETYPE
#include <ft2build.h>
#include FT_FREETYPE_H
#endif

#include <algorithm>
#include <cstring>
#include <fstream>

namespace plat::ui
{
namespace
{

constexpr uint32_t kFace = 0xF0F0F0;
constexpr uint32_t kFrame = 0x707070;
constexpr uint32_t kCaption = 0x2B579A;
constexpr uint32_t kCaptionText = 0xFFFFFF;
constexpr uint32_t kText = 0x000000;
constexpr uint32_t kGrayText = 0x8C8C8C;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBorder = 0x7A7A7A;
constexpr uint32_t kButton = 0xE1E1E1;
constexpr uint32_t kHighlight = 0x0078D7;
constexpr uint32_t kBar = 0x06B025;
constexpr int kCaptionHeight = 22;
constexpr int kBorderWidth = 1;
constexpr int kFontPixels = 12;

class Canvas
{
  public:
    Canvas(int width, int height)
        : w_(std::max(width, 1)), h_(std::max(height, 1)), px_(static_cast<size_t>(w_ * h_), kFace)
    {
    }
    int width() const
    {
        return w_;
    }
    int height() const
    {
        return h_;
    }
    std::vector<uint32_t> &pixels()
    {
        return px_;
    }

    void fill(int x, int y, int w, int h, uint32_t color)
    {
        for (int j = std::max(y, 0); j < std::min(y + h, h_); ++j)
            for (int i = std::max(x, 0); i < std::min(x + w, w_); ++i)
                px_[static_cast<size_t>(j * w_ + i)] = color;
    }
    void frame(int x, int y, int w, int h, uint32_t color)
    {
        fill(x, y, w, 1, color);
        fill(x, y + h - 1, w, 1, color);
        fill(x, y, 1, h, color);
        fill(x + w - 1, y, 1, h, color);
    }
    void blend(int x, int y, uint32_t color, unsigned alpha)
    {
        if (x < 0 || y < 0 || x >= w_ || y >= h_ || alpha == 0)
            return;
        uint32_t &p = px_[static_cast<size_t>(y * w_ + x)];
        auto mix = [&](int shift) {
            unsigned a = (color >> shift) & 0xFF, b = (p >> shift) & 0xFF;
            return ((a * alpha + b * (255 - alpha)) / 255) << shift;
        };
        p = mix(16) | mix(8) | mix(0);
    }

  private:
    int w_, h_;
    std::vector<uint32_t> px_;
};

#if PEL_UI_FREETYPE
class Fonts
{
  public:
    static Fonts &get()
    {
        static Fonts *fonts = new Fonts(); // the faces stay loaded for the process
        return *fonts;
    }
    // Draws `text` with its baseline at y; returns the advance in pixels.
    int draw(Canvas *canvas, int x, int y, const std::wstring &text, uint32_t color)
    {
        std::lock_guard<std::mutex> guard(lock_);
        int pen = x;
        for (wchar_t c : text)
        {
            FT_Face face = faceFor(static_cast<FT_ULong>(c));
            if (!face || FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_RENDER) != 0)
            {
                pen += box(canvas, pen, y, c, color);
                continue;
            }
            FT_GlyphSlot g = face->glyph;
            if (canvas)
                for (unsigned row = 0; row < g->bitmap.rows; ++row)
                    for (unsigned col = 0; col < g->bitmap.width; ++col)
                        canvas->blend(pen + g->bitmap_left + static_cast<int>(col),
                                      y - g->bitmap_top + static_cast<int>(row), color,
                                      g->bitmap.buffer[row * static_cast<unsigned>(g->bitmap.pitch) + col]);
            pen += static_cast<int>(g->advance.x >> 6);
        }
        return pen - x;
    }

  private:
    Fonts()
    {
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
        for (const char *path : candidates)
        {
            FT_Face face = nullptr;
            if (FT_New_Face(library_, path, 0, &face) == 0)
            {
                FT_Set_Pixel_Sizes(face, 0, kFontPixels);
                faces_.push_back(face);
            }
        }
    }
    FT_Face faceFor(FT_ULong c)
    {
        for (FT_Face f : faces_)
            if (FT_Get_Char_Index(f, c) != 0)
                return f;
        return nullptr;
    }
    int box(Canvas *canvas, int x, int y, wchar_t c, uint32_t color)
    {
        const int width = c >= 0x2E80 ? kFontPixels : kFontPixels / 2 + 1;
        if (canvas)
            canvas->frame(x + 1, y - kFontPixels + 2, width - 2, kFontPixels - 1, color);
        return width;
    }
    std::mutex lock_;
    FT_Library library_ = nullptr;
    std::vector<FT_Face> faces_;
};

int drawText(Canvas *canvas, int x, int y, const std::wstring &text, uint32_t color)
{
    return Fonts::get().draw(canvas, x, y, text, color);
}
#else
int drawText(Canvas *canvas, int x, int y, const std::wstring &text, uint32_t color)
{
    // No font library: every character is a box of its cell.
    int pen = x;
    for (wchar_t c : text)
    {
        const int width = c >= 0x2E80 ? kFontPixels : kFontPixels / 2 + 1;
        if (canvas && c != L' ')
            canvas->frame(pen + 1, y - kFontPixels + 2, width - 2, kFontPixels - 1, color);
        pen += width;
    }
    return pen - x;
}
#endif

// A control's text without its mnemonic marks ("&Next" shows as "Next"; "&&" is one "&").
std::wstring shown(const std::wstring &text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == L'&' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

struct Snapshot
{
    Window window;
    std::vector<Window> children; // depth first, parents before children, with offsets applied
};

void drawControl(Canvas &c, const Window &w, int ox, int oy)
{
    const int x = ox + w.rect.left, y = oy + w.rect.top;
    const int cw = w.rect.right - w.rect.left, ch = w.rect.bottom - w.rect.top;
    const bool enabled = !(w.style & WS_DISABLED);
    const uint32_t ink = enabled ? kText : kGrayText;
    const std::wstring text = shown(w.text);
    const int baseline = y + (ch + kFontPixels) / 2 - 2;
    if (w.className == L"Button")
    {
        const DWORD type = w.style & BS_TYPEMASK;
        if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
            type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON)
        {
            const int box = 13, by = y + (ch - box) / 2;
            c.fill(x, by, box, box, kWhite);
            c.frame(x, by, box, box, kBorder);
            if (w.control.check == BST_CHECKED)
                c.fill(x + 3, by + 3, box - 6, box - 6, ink);
            else if (w.control.check == BST_INDETERMINATE)
                c.fill(x + 3, by + 5, box - 6, 3, ink);
            drawText(&c, x + box + 4, baseline, text, ink);
            return;
        }
        if (type == BS_GROUPBOX)
        {
            c.frame(x, y + kFontPixels / 2, cw, ch - kFontPixels / 2, kBorder);
            int width = drawText(nullptr, 0, 0, text, ink);
            c.fill(x + 6, y, width + 4, kFontPixels, kFace);
            drawText(&c, x + 8, y + kFontPixels - 2, text, ink);
            return;
        }
        c.fill(x, y, cw, ch, kButton);
        c.frame(x, y, cw, ch, type == BS_DEFPUSHBUTTON ? kHighlight : kBorder);
        const int width = drawText(nullptr, 0, 0, text, ink);
        drawText(&c, x + (cw - width) / 2, baseline, text, ink);
        return;
    }
    if (w.className == L"Edit")
    {
        c.fill(x, y, cw, ch, enabled && !(w.style & ES_READONLY) ? kWhite : kFace);
        c.frame(x, y, cw, ch, kBorder);
        std::wstring visible = (w.style & ES_PASSWORD) ? std::wstring(w.text.size(), L'*') : w.text;
        drawText(&c, x + 3, baseline, visible, ink);
        return;
    }
    if (w.className == L"ListBox" || w.className == L"ComboBox")
    {
        c.fill(x, y, cw, ch, kWhite);
        c.frame(x, y, cw, ch, kBorder);
        if (w.className == L"ComboBox")
        {
            drawText(&c, x + 3, baseline, w.text, ink);
            return;
        }
        const int rowHeight = kFontPixels + 4;
        for (size_t i = 0; i < w.control.rows.size(); ++i)
        {
            int ry = y + 1 + static_cast<int>(i) * rowHeight;
            if (ry + rowHeight > y + ch)
                break;
            const bool selected = static_cast<int>(i) == w.control.selection;
            if (selected)
                c.fill(x + 1, ry, cw - 2, rowHeight, kHighlight);
            drawText(&c, x + 3, ry + rowHeight - 4, w.control.rows[i].text, selected ? kWhite : ink);
        }
        return;
    }
    if (w.className == L"msctls_progress32")
    {
        c.fill(x, y, cw, ch, kWhite);
        c.frame(x, y, cw, ch, kBorder);
        const int span = std::max(w.control.rangeHigh - w.control.rangeLow, 1);
        const int filled = (cw - 2) * (w.control.position - w.control.rangeLow) / span;
        c.fill(x + 1, y + 1, std::clamp(filled, 0, cw - 2), ch - 2, kBar);
        return;
    }
    if (w.className == L"PelWizardHeader")
    {
        // A wizard's header band: white, a line below; its title and subtitle are child statics.
        c.fill(x, y, cw, ch, kWhite);
        c.fill(x, y + ch - 1, cw, 1, kBorder);
        return;
    }
    // Statics and anything else: the text, aligned as the style says.
    const int width = drawText(nullptr, 0, 0, text, ink);
    const DWORD align = w.style & 0x3;
    const int tx = align == SS_CENTER ? x + (cw - width) / 2 : align == SS_RIGHT ? x + cw - width : x;
    drawText(&c, tx, y + kFontPixels - 1, text, ink);
}

bool snapshot(HWND hwnd, Snapshot *out)
{
    Registry &reg = Registry::get();
    std::lock_guard<std::mutex> guard(reg.lock());
    Window *w = reg.find(hwnd);
    if (!w)
        return false;
    out->window = *w;
    out->window.children.clear();
    std::vector<std::pair<Window *, POINT>> stack;
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
        if (Window *c = reg.find(*it))
            stack.push_back({c, {0, 0}});
    while (!stack.empty())
    {
        auto [c, offset] = stack.back();
        stack.pop_back();
        if (!(c->style & WS_VISIBLE))
            continue;
        Window copy = *c;
        copy.rect.left += offset.x;
        copy.rect.right += offset.x;
        copy.rect.top += offset.y;
        copy.rect.bottom += offset.y;
        out->children.push_back(copy);
        for (auto it = c->children.rbegin(); it != c->children.rend(); ++it)
            if (Window *cc = reg.find(*it))
                stack.push_back({cc, {copy.rect.left, copy.rect.top}});
    }
    return true;
}

void appendChunk(std::string &png, const char *type, const std::string &data)
{
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            png += static_cast<char>((v >> s) & 0xFF);
    };
    be32(static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    be32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
}

} // namespace

std::vector<uint32_t> renderPixels(HWND window, int *width, int *height)
{
    Snapshot s;
    if (!snapshot(window, &s))
    {
        *width = *height = 0;
        return {};
    }
    const bool caption = (s.window.style & WS_CAPTION) == WS_CAPTION;
    const int cw = s.window.rect.right - s.window.rect.left, ch = s.window.rect.bottom - s.window.rect.top;
    const int top = kBorderWidth + (caption ? kCaptionHeight : 0);
    Canvas canvas(cw + 2 * kBorderWidth, ch + top + kBorderWidth);
    canvas.frame(0, 0, canvas.width(), canvas.height(), kFrame);
    if (caption)
    {
        canvas.fill(kBorderWidth, kBorderWidth, canvas.width() - 2 * kBorderWidth, kCaptionHeight, kCaption);
        drawText(&canvas, kBorderWidth + 6, kBorderWidth + kCaptionHeight / 2 + kFontPixels / 2 - 2,
                 s.window.text, kCaptionText);
    }
    for (const Window &c : s.children)
        drawControl(canvas, c, kBorderWidth, top);
    *width = canvas.width();
    *height = canvas.height();
    return std::move(canvas.pixels());
}

bool renderToPng(HWND window, const std::filesystem::path &file)
{
    int width = 0, height = 0;
    std::vector<uint32_t> pixels = renderPixels(window, &width, &height);
    if (pixels.empty())
        return false;
    std::string raw;
    raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 3 + 1));
    for (int y = 0; y < height; ++y)
    {
        raw += '\0'; // no filter
        for (int x = 0; x < width; ++x)
        {
            uint32_t p = pixels[static_cast<size_t>(y * width + x)];
            raw += static_cast<char>((p >> 16) & 0xFF);
            raw += static_cast<char>((p >> 8) & 0xFF);
            raw += static_cast<char>(p & 0xFF);
        }
    }
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packedSize,
                  reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return false;
    packed.resize(packedSize);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    for (uint32_t v : {static_cast<uint32_t>(width), static_cast<uint32_t>(height)})
        for (int s = 24; s >= 0; s -= 8)
            header += static_cast<char>((v >> s) & 0xFF);
    header += std::string("\x08\x02\x00\x00\x00", 5); // 8 bits, RGB, deflate, no filter, no interlace
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", "");
    std::filesystem::path temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        if (!out)
            return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, file, ec);
    return !ec;
}

} // namespace plat::ui
