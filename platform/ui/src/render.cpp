// Renders a window and its controls in one plain look, and writes PNG files. What a window painted
// itself (its surface) is shown as it painted it; standard controls are drawn from their state, in
// the colours their parent's WM_CTLCOLOR answer gave them.
#include "plat/ui/driver.h"

#include "controls_internal.h"
#include "gdi_internal.h"
#include "richedit.h"
#include "ui_internal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace plat::ui
{
// Turns a window tree into an image. snapshot copies the window and its visible descendants out of
// the registry, renderPixels draws frame and caption and passes each copied child to drawControl,
// and renderToPng packs the pixels into a PNG file. The registry's lock is held by snapshot alone,
// so the drawing works on copies. Parents come before their children in the list, so a child is
// painted over its parent. drawControl chooses the look by class name and leaves at the first
// branch that completes the control.
bool iconPixels(HICON icon, std::shared_ptr<Surface> *bits, std::shared_ptr<Surface> *mask);

namespace
{

// Colours are 0xRRGGBB, the order in which renderToPng writes the bytes. A COLORREF keeps red in
// its lowest byte and has to go through fromColorRef first.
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
constexpr uint32_t kLink = 0x0066CC;
constexpr int kCaptionHeight = 22;
constexpr int kBorderWidth = 1;
constexpr int kFontPixels = 12;

using Canvas = Surface;

// y is the baseline, not the upper edge of the text, and the result is the width the text
// advances.
int drawText(Surface *canvas, int x, int y, const std::wstring &text, uint32_t color)
{
    return drawString(canvas, nullptr, x, y, text, color, FontSpec{kFontPixels, false});
}

// A control's text without its mnemonic marks ("&Next" shows as "Next"; "&&" is one "&").
std::wstring shown(const std::wstring &text)
{
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // The mark is skipped and the character after it taken as it is, so "Save && &Exit"
        // becomes "Save & Exit". A mark at the very end has nothing to follow it and stays.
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

void copySurface(Canvas &c, const Surface &from, int x, int y)
{
    for (int j = 0; j < from.height; ++j)
        for (int i = 0; i < from.width; ++i)
            c.set(x + i, y + j, from.at(i, j));
}

void drawIcon(Canvas &c, HICON icon, int x, int y)
{
    std::shared_ptr<Surface> bits, mask;
    if (!iconPixels(icon, &bits, &mask))
        return;
    for (int j = 0; j < bits->height; ++j)
        for (int i = 0; i < bits->width; ++i)
            if (!mask || !mask->at(i, j))
                c.set(x + i, y + j, bits->at(i, j));
}

// A rich edit's paragraphs, wrapped at word boundaries to the control's width, from its first shown
// line on: links underlined in the link colour, the selection highlighted while the control has the
// focus; with WS_VSCROLL a bar at the right whose thumb is the shown part of the lines.
void drawRichEdit(Canvas &c, const Window &w, const RichEditData &r, int x, int y, int cw, int ch,
                  uint32_t ink)
{
    const FontSpec font{kRichEditFontPixels, false};
    const std::vector<RichLine> lines = richEditLines(r, cw, w.style);
    const int shown = richEditLinesShown(ch);
    const Clip clip{x + 1, y + 2, x + cw - 1, y + ch - 2};
    // Without the focus both ends are 0, an empty range, so no character counts as selected.
    const LONG selMin = r.focused ? r.selectionMin() : 0, selMax = r.focused ? r.selectionMax() : 0;
    const uint32_t highlight = fromColorRef(GetSysColor(COLOR_HIGHLIGHT)),
                   highlightText = fromColorRef(GetSysColor(COLOR_HIGHLIGHTTEXT)),
                   linkInk = fromColorRef(GetSysColor(COLOR_HOTLIGHT));
    // fill takes no clip, so the rectangle is cut here; otherwise the highlight of a line that is
    // only partly shown would run over the control's border.
    auto fillClipped = [&c, &clip](int left, int top, int width, int height, uint32_t color) {
        const int l = std::max(left, clip.left), t = std::max(top, clip.top);
        const int rgt = std::min(left + width, clip.right), b = std::min(top + height, clip.bottom);
        if (rgt > l && b > t)
            c.fill(l, t, rgt - l, b - t, color);
    };
    auto linkAt = [&r](LONG cp) {
        for (const RtfLink &link : r.links)
            if (cp >= link.cpMin && cp < link.cpMax)
                return true;
        return false;
    };
    // pen is the baseline of the current line, which is why the highlight begins a font height
    // above it and the underline one pixel below. The loop goes a line past the lower edge, so
    // that a partly visible line is drawn and then clipped.
    int pen = y + kRichEditTop + kRichEditFontPixels;
    for (size_t i = static_cast<size_t>(std::max(0, r.topLine));
         i < lines.size() && pen < y + ch + kRichEditLineHeight; ++i)
    {
        // Runs of characters that draw alike: selected or not, link or not.
        const std::wstring &text = lines[i].text;
        size_t start = 0;
        while (start < text.size())
        {
            const LONG cp = lines[i].cp + static_cast<LONG>(start);
            const bool selected = cp >= selMin && cp < selMax, link = linkAt(cp);
            size_t end = start + 1;
            while (end < text.size())
            {
                const LONG next = lines[i].cp + static_cast<LONG>(end);
                // A run ends where either property changes: in "abcdef" with positions 2 to 4
                // selected the runs are "ab", "cd" and "ef".
                if ((next >= selMin && next < selMax) != selected || linkAt(next) != link)
                    break;
                ++end;
            }
            const std::wstring run = text.substr(start, end - start);
            // Each run starts at the measured width of all the text before it in the line, so
            // rounding doesn't add up from run to run.
            const int left = x + kRichEditLeft + textWidth(font, text.substr(0, start));
            const int width = textWidth(font, run);
            const uint32_t color = selected ? highlightText : link ? linkInk : ink;
            if (selected)
                fillClipped(left, pen - kRichEditFontPixels, width, kRichEditLineHeight, highlight);
            drawString(&c, &clip, left, pen, run, color, font);
            if (link)
                fillClipped(left, pen + 1, width, 1, color);
            start = end;
        }
        pen += kRichEditLineHeight;
    }
    if ((w.style & WS_VSCROLL) && static_cast<int>(lines.size()) > shown)
    {
        const int bar = GetSystemMetrics(SM_CXVSCROLL);
        const int count = static_cast<int>(lines.size());
        const int height = ch - 2;
        c.fill(x + cw - 1 - bar, y + 1, bar, height, 0xF0F0F0);
        // The thumb's share is that of the shown lines: a height of 100 with 5 of 20 lines gives
        // 25. At topLine 15 it begins at 75 * 15 / 15 = 75 and ends flush with the bar. Long texts
        // still get 8 pixels.
        const int thumb = std::max(8, height * shown / count);
        const int top = (height - thumb) * r.topLine / std::max(1, count - shown);
        c.fill(x + cw + 1 - bar, y + 1 + top, bar - 4, thumb, 0xCDCDCD);
    }
}

// Text laid out in a box as a static or a multi-line button lays it out: wrapped at words (unless
// `wrap` is off), each line aligned, the block at the top or centred, cut to the box.
void drawTextBlock(Canvas &c, const std::wstring &text, const FontSpec &font, int x, int y, int w, int h,
                   DWORD align, bool wrap, bool centreVertically, uint32_t ink)
{
    const FontMetrics m = fontMetrics(font);
    const int line = m.height + 1;
    const std::vector<std::wstring> lines = wrapText(font, text, w, wrap);
    const int block = static_cast<int>(lines.size()) * line;
    // Two lines of 14 pixels in a box 40 high start 6 pixels down. A block taller than its box
    // starts at the top, so that the beginning is what remains visible.
    int top = centreVertically ? y + std::max((h - block) / 2, 0) : y;
    const Clip clip{std::max(x, 0), std::max(y, 0), x + w, y + h};
    for (const std::wstring &one : lines)
    {
        if (top >= y + h)
            break;
        const int width = textWidth(font, one);
        const int tx = align == SS_CENTER ? x + (w - width) / 2 : align == SS_RIGHT ? x + w - width : x;
        drawString(&c, &clip, tx, top + m.ascent, one, ink, font);
        top += line;
    }
}

void drawControl(Canvas &c, const Window &w, int ox, int oy)
{
    // The offset is the place of the rendered window's content on the canvas; snapshot has already
    // made the rectangle relative to that content, however deep the control is nested.
    const int x = ox + w.rect.left, y = oy + w.rect.top;
    const int cw = w.rect.right - w.rect.left, ch = w.rect.bottom - w.rect.top;
    const bool enabled = !(w.style & WS_DISABLED);
    // The disabled grey takes precedence over a colour the parent gave.
    const uint32_t ink = !enabled ? kGrayText : w.colors.set ? w.colors.text : kText;
    const std::wstring text = shown(w.text);
    // The control's own font (a dialog gives its controls its template's), measured as it is drawn.
    const FontSpec font = w.font ? fontOf(w.font) : FontSpec{kFontPixels, false};
    const int fontPixels = font.pixels;
    // Hides the function of the same name, so the branches below draw in the control's own font.
    // With a null canvas it measures without drawing.
    auto drawText = [&font](Surface *canvas, int tx, int ty, const std::wstring &t, uint32_t color) {
        return drawString(canvas, nullptr, tx, ty, t, color, font);
    };
    // Centres one line in the control: height 23 with a 12 pixel font puts the baseline 15 pixels
    // below the top.
    const int baseline = y + (ch + fontPixels) / 2 - 2;
    if (w.painted && w.surface)
    {
        // What the window painted itself, as it painted it.
        copySurface(c, *w.surface, x, y);
        return;
    }
    // Push buttons keep their own face colour, and a hollow brush leaves what the parent has
    // painted.
    if (w.colors.set && !w.colors.hollow &&
        (w.className == L"Static" || (w.className == L"Button" && (w.style & BS_TYPEMASK) != BS_PUSHBUTTON &&
                                      (w.style & BS_TYPEMASK) != BS_DEFPUSHBUTTON)))
        c.fill(x, y, cw, ch, w.colors.brush);
    if (w.className == L"Static" && (w.style & 0x1F) == SS_ICON)
    {
        // Returns whether or not the icon could be had, so the control's text doesn't appear in
        // its place.
        drawIcon(c, w.icons[1], x, y);
        return;
    }
    if (w.className == UPDOWN_CLASSW)
    {
        c.fill(x, y, cw, ch, kButton);
        c.frame(x, y, cw, ch / 2, kBorder);
        c.frame(x, y + ch / 2, cw, ch - ch / 2, kBorder);
        // Three rows 1, 3 and 5 pixels wide make a triangle: downwards in the upper half for the
        // up arrow, upwards in the lower half for the down arrow.
        for (int k = 0; k < 3; ++k)
        {
            c.fill(x + cw / 2 - k, y + ch / 4 - 1 + k, 2 * k + 1, 1, ink);
            c.fill(x + cw / 2 - k, y + (3 * ch) / 4 + 1 - k, 2 * k + 1, 1, ink);
        }
        return;
    }
    // Only the class name tells what extra holds, so it is checked before the cast. A rich edit
    // without data goes on through the branches below.
    if (const RichEditData *rich = w.className == RICHEDIT_CLASSW || w.className == MSFTEDIT_CLASS
                                       ? static_cast<const RichEditData *>(w.extra.get())
                                       : nullptr)
    {
        c.fill(x, y, cw, ch, rich->back);
        c.frame(x, y, cw, ch, kBorder);
        drawRichEdit(c, w, *rich, x, y, cw, ch, ink);
        return;
    }
    if (w.className == L"Button")
    {
        // Button types are numbers in the low bits, not flags, so they have to be compared whole.
        const DWORD type = w.style & BS_TYPEMASK;
        if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
            type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON)
        {
            const int box = 13, by = y + (ch - box) / 2;
            c.fill(x, by, box, box, kWhite);
            c.frame(x, by, box, box, kBorder);
            // A checked box gets a square of 7 by 7 pixels, an undecided one a bar 7 wide and 3
            // high; radio buttons share this look.
            if (w.control.check == BST_CHECKED)
                c.fill(x + 3, by + 3, box - 6, box - 6, ink);
            else if (w.control.check == BST_INDETERMINATE)
                c.fill(x + 3, by + 5, box - 6, 3, ink);
            drawText(&c, x + box + 4, baseline, text, ink);
            return;
        }
        if (type == BS_GROUPBOX)
        {
            // The frame starts half a font height down so that its upper line runs through the
            // middle of the caption; the fill below wipes the line out behind the text.
            c.frame(x, y + fontPixels / 2, cw, ch - fontPixels / 2, kBorder);
            if (text.empty())
                return;
            int width = drawText(nullptr, 0, 0, text, ink);
            c.fill(x + 6, y, width + 4, fontPixels, kFace);
            drawText(&c, x + 8, y + fontPixels - 2, text, ink);
            return;
        }
        c.fill(x, y, cw, ch, kButton);
        c.frame(x, y, cw, ch, type == BS_DEFPUSHBUTTON ? kHighlight : kBorder);
        if (w.style & BS_MULTILINE)
        {
            drawTextBlock(c, text, font, x + 3, y + 1, cw - 6, ch - 2, SS_CENTER, true, true, ink);
            return;
        }
        // A text wider than the button is cut at its sides, as the button's own painting cuts it.
        const int width = drawText(nullptr, 0, 0, text, ink);
        const Clip inside{x + 1, y + 1, x + cw - 1, y + ch - 1};
        drawString(&c, &inside, x + (cw - width) / 2, baseline, text, ink, font);
        return;
    }
    if (w.className == L"Edit")
    {
        c.fill(x, y, cw, ch, enabled && !(w.style & ES_READONLY) ? kWhite : kFace);
        c.frame(x, y, cw, ch, kBorder);
        // Works on the raw text, since an ampersand in an edit is content and not a mnemonic mark.
        // A password shows one star for each character.
        std::wstring visible = (w.style & ES_PASSWORD) ? std::wstring(w.text.size(), L'*') : w.text;
        // Inside the border; a caret at the end of a longer text scrolls it into view.
        const Clip inside{x + 1, y + 1, x + cw - 1, y + ch - 1};
        const int room = cw - 6, wide = drawString(nullptr, nullptr, 0, 0, visible, ink, font);
        // In a control 100 wide there is room for 94 pixels; a text of 120 is moved 26 to the left
        // so that its end shows.
        const int shift = w.control.caretAtEnd && wide > room ? wide - room : 0;
        drawString(&c, &inside, x + 3 - shift, baseline, visible, ink, font);
        return;
    }
    if (w.className == L"ComboBox")
    {
        // Closed: the template's height is that of its list when dropped.
        const int closed = std::min(ch, fontPixels + 9), button = std::min(closed, cw / 2);
        c.fill(x, y, cw, closed, enabled ? kWhite : kFace);
        c.frame(x, y, cw, closed, kBorder);
        c.fill(x + cw - button, y + 1, button - 1, closed - 2, kButton);
        for (int k = 0; k < 3; ++k)
            c.fill(x + cw - button / 2 - 2 + k, y + closed / 2 - 1 + k, 5 - 2 * k, 1, ink);
        const Clip inside{x + 1, y + 1, x + cw - button, y + closed - 1};
        drawString(&c, &inside, x + 3, y + (closed + fontPixels) / 2 - 2, w.text, ink, font);
        return;
    }
    if (w.className == L"ListBox")
    {
        c.fill(x, y, cw, ch, kWhite);
        c.frame(x, y, cw, ch, kBorder);
        const int rowHeight = fontPixels + 4;
        for (size_t i = 0; i < w.control.rows.size(); ++i)
        {
            int ry = y + 1 + static_cast<int>(i) * rowHeight;
            // A row that would cross the lower edge is left out whole: with rows of 16 pixels a
            // list 50 high shows three.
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
        // For a range of 0 to 200 and position 50, a control 102 wide fills 100 * 50 / 200 = 25
        // pixels. The span is at least 1 so that an empty range doesn't divide by zero, and the
        // clamp catches positions outside the range.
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
    if (w.className == L"#32770")
        return; // a dialog inside a window (a sheet's page): its caption is no text of the page
    if (w.className == L"Static")
    {
        // SS_LEFT, SS_CENTER and SS_RIGHT wrap at words; SS_LEFTNOWORDWRAP and SS_SIMPLE keep one
        // line per line feed. Both are cut to the control.
        const DWORD type = w.style & SS_TYPEMASK;
        const bool wrap = type == SS_LEFT || type == SS_CENTER || type == SS_RIGHT;
        // With SS_NOPREFIX an ampersand is ordinary text, so the raw string is drawn.
        // drawTextBlock tells only centre and right from left, so the types that don't wrap are
        // passed as SS_LEFT.
        drawTextBlock(c, (w.style & SS_NOPREFIX) ? w.text : text, font, x, y, cw, ch, wrap ? type : SS_LEFT,
                      wrap, false, ink);
        return;
    }
    if (lowerName(w.className) == L"syslink")
    {
        // The text without its <a> marks; what they enclose in the link's colour, underlined.
        int pen = x;
        const int base = y + fontPixels - 1;
        bool inLink = false;
        // Each round draws the text up to the next tag and then steps over the tag: "See
        // <a>help</a>." is drawn as "See ", "help" in the link's colour, and ".".
        for (size_t i = 0; i < w.text.size();)
        {
            const size_t tag = w.text.find(L'<', i);
            const std::wstring run =
                w.text.substr(i, tag == std::wstring::npos ? std::wstring::npos : tag - i);
            const int advance = drawText(&c, pen, base, run, inLink && enabled ? kLink : ink);
            if (inLink)
                c.fill(pen, base + 2, advance, 1, enabled ? kLink : ink);
            pen += advance;
            if (tag == std::wstring::npos)
                break;
            const size_t close = w.text.find(L'>', tag);
            // A "<" that is never closed is no tag; the rest is shown as it stands.
            if (close == std::wstring::npos)
            {
                pen += drawText(&c, pen, base, w.text.substr(tag), ink);
                break;
            }
            const std::wstring name = lowerName(w.text.substr(tag + 1, close - tag - 1));
            // "a" must stand alone or be followed by a space, so a tag such as "abbr" doesn't
            // begin a link. Other tags vanish from the text without changing the state.
            inLink = name.rfind(L"a", 0) == 0 && (name.size() == 1 || name[1] == L' ') ? true
                     : name == L"/a"                                                   ? false
                                                                                       : inLink;
            i = close + 1;
        }
        return;
    }
    // Anything else: its text on one line.
    drawText(&c, x, y + fontPixels - 1, text, ink);
}

bool snapshot(HWND hwnd, Snapshot *out)
{
    Registry &reg = Registry::get();
    // The Window pointers from find are used only under this lock; what leaves the function are
    // copies.
    std::lock_guard<std::mutex> guard(reg.lock());
    Window *w = reg.find(hwnd);
    if (!w)
        return false;
    out->window = *w;
    out->window.children.clear();
    std::vector<std::pair<Window *, POINT>> stack;
    // Pushed in reverse, because the stack gives back the last one first; the children thus come
    // out in their own order, which is the order they are painted in.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
        if (Window *c = reg.find(*it))
            stack.push_back({c, clientOffset(*w)});
    while (!stack.empty())
    {
        auto [c, offset] = stack.back();
        stack.pop_back();
        // A hidden window's children are never pushed, so the whole branch below it drops out.
        if (!(c->style & WS_VISIBLE))
            continue;
        Window copy = *c;
        // Turns the position from relative to the parent into relative to the rendered window: a
        // control at 10, 20 in a page at 7, 7 without a client offset of its own lands at 17, 27.
        copy.rect.left += offset.x;
        copy.rect.right += offset.x;
        copy.rect.top += offset.y;
        copy.rect.bottom += offset.y;
        out->children.push_back(copy);
        for (auto it = c->children.rbegin(); it != c->children.rend(); ++it)
            if (Window *cc = reg.find(*it))
                stack.push_back(
                    {cc, {copy.rect.left + clientOffset(*c).x, copy.rect.top + clientOffset(*c).y}});
    }
    return true;
}

void appendChunk(std::string &png, const char *type, const std::string &data)
{
    // PNG numbers have their highest byte first, whatever the machine's own order.
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            png += static_cast<char>((v >> s) & 0xFF);
    };
    be32(static_cast<uint32_t>(data.size()));
    // The length counts the data alone, but the checksum covers the type as well, so the two are
    // joined before crc32 runs over them.
    std::string body = std::string(type, 4) + data;
    png += body;
    be32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
}

} // namespace

std::vector<RichLine> richEditLines(const RichEditData &r, int width, DWORD style)
{
    const FontSpec font{kRichEditFontPixels, false};
    // The scroll bar's width is taken off whenever the style has it, even if all lines fit, so the
    // breaks don't depend on how many lines there are.
    const int textWidth =
        width - 2 * kRichEditLeft - ((style & WS_VSCROLL) ? GetSystemMetrics(SM_CXVSCROLL) : 0);
    std::vector<RichLine> out;
    LONG cp = 0;
    for (const std::wstring &p : r.paragraphs)
    {
        // The lines wrapText makes, found again in the paragraph so that each knows its position.
        size_t at = 0;
        const std::vector<std::wstring> wrapped = wrapText(font, p, textWidth, true);
        for (size_t k = 0; k < wrapped.size(); ++k)
        {
            size_t begin = at;
            // Spaces dropped at a break are stepped over, unless the wrapped line itself begins
            // with one.
            while (begin < p.size() && p[begin] == L' ' && !wrapped[k].empty() && wrapped[k][0] != L' ')
                ++begin;
            // A line reaches to where the next one's text begins, so the spaces at the break
            // belong to it and no position is lost. "aa bb" broken into two lines gives "aa " at
            // position 0 and "bb" at position 3.
            size_t end =
                k + 1 < wrapped.size() ? p.find(wrapped[k + 1], begin + wrapped[k].size()) : p.size();
            // If the next line's text can't be found, the line takes just its own length, cut to
            // the paragraph's end.
            if (end == std::wstring::npos || end < begin)
                end = std::min(p.size(), begin + wrapped[k].size());
            out.push_back(RichLine{cp + static_cast<LONG>(begin), p.substr(begin, end - begin)});
            at = end;
        }
        // A paragraph break takes one position: after "ab" the next paragraph starts at 3. Links
        // and the selection are compared with these positions.
        cp += static_cast<LONG>(p.size()) + 1;
    }
    return out;
}

int richEditLinesShown(int height)
{
    // At least one line, also for a control too low to hold it.
    return std::max(1, (height - 2 * kRichEditTop) / kRichEditLineHeight);
}

std::vector<uint32_t> renderPixels(HWND window, int *width, int *height)
{
    Snapshot s;
    if (!snapshot(window, &s))
    {
        *width = *height = 0;
        return {};
    }
    // WS_CAPTION is made of two bits, one of which is WS_BORDER, so both must be set; a window
    // with just a border has no caption.
    const bool caption = (s.window.style & WS_CAPTION) == WS_CAPTION;
    // A tool window's caption is the narrow one.
    const int captionHeight = (s.window.exStyle & WS_EX_TOOLWINDOW) ? kCaptionHeight - 6 : kCaptionHeight;
    const int cw = s.window.rect.right - s.window.rect.left, ch = s.window.rect.bottom - s.window.rect.top;
    const int top = kBorderWidth + (caption ? captionHeight : 0);
    // The window's rectangle counts as the inner area, and frame and caption are added around it:
    // 300 by 200 with a normal caption gives a canvas of 302 by 224.
    Surface canvas(cw + 2 * kBorderWidth, ch + top + kBorderWidth, kFace);
    canvas.frame(0, 0, canvas.width, canvas.height, kFrame);
    if (caption)
    {
        canvas.fill(kBorderWidth, kBorderWidth, canvas.width - 2 * kBorderWidth, captionHeight, kCaption);
        drawText(&canvas, kBorderWidth + 6, kBorderWidth + captionHeight / 2 + kFontPixels / 2 - 2,
                 s.window.text, kCaptionText);
    }
    if (s.window.painted && s.window.surface)
        copySurface(canvas, *s.window.surface, kBorderWidth, top);
    for (const Window &c : s.children)
        drawControl(canvas, c, kBorderWidth, top);
    *width = canvas.width;
    *height = canvas.height;
    return std::move(canvas.px);
}

bool renderToPng(HWND window, const std::filesystem::path &file)
{
    int width = 0, height = 0;
    std::vector<uint32_t> pixels = renderPixels(window, &width, &height);
    // No pixels means the window wasn't in the registry; no file is written then.
    if (pixels.empty())
        return false;
    std::string raw;
    // Three bytes a pixel and one filter byte in front of each row.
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
    // compressBound gives the largest size the packed data can have, so the buffer is big enough;
    // compress2 then puts the real size into packedSize, to which the string is cut.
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
    // Written under another name beside the target and then renamed, so that the target's name
    // doesn't stand for a half-written image. The inner block closes the stream before the rename.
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
