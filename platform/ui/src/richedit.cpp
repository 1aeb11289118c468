// The rich edit control: paragraphs of text. EM_STREAMIN pulls the caller's bytes through its
// callback (bounded, so a stream that never ends cannot hang the window) and reads them as RTF or
// as plain text; the renderer draws the paragraphs wrapped to the control, its links and its
// selection. Positions count in the window text, where each paragraph ends in one carriage return.
#include "afx_internal.h"
#include "controls_internal.h"
#include "gdi_internal.h"
#include "richedit.h"

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <mutex>

namespace plat::ui
{
namespace
{

// The bound is tested before each callback, and one callback adds at most kChunk bytes, so a
// stream can pass it by less than one chunk.
constexpr size_t kMaxStream = 2u << 20; // bytes EM_STREAMIN takes from one stream
constexpr LONG kChunk = 4096;

// Cuts text at CR LF, a lone CR or a lone LF, each counting as one break. The result has at least
// one entry: empty text gives one empty paragraph, and "a\r\n" gives "a" and "".
std::vector<std::wstring> splitLines(const std::wstring &text)
{
    std::vector<std::wstring> out(1);
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == L'\r' || text[i] == L'\n')
        {
            // Skips the LF of a CR LF pair, which would otherwise open a second, empty paragraph.
            if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
                ++i;
            out.emplace_back();
            continue;
        }
        out.back() += text[i];
    }
    return out;
}

// Puts one carriage return between paragraphs and none after the last. A CR LF in the source thus
// takes one position here, and links and selections count in this form, not in the text that came
// in.
std::wstring joined(const std::vector<std::wstring> &paragraphs)
{
    std::wstring text;
    for (size_t i = 0; i < paragraphs.size(); ++i)
    {
        if (i)
            text += L'\r'; // a rich edit ends its paragraphs with a bare carriage return
        text += paragraphs[i];
    }
    return text;
}

// Stores the paragraphs and their links, with the window text their joined form; `append` adds them
// at the end. New text starts with the caret at its beginning.
LRESULT store(HWND hwnd, std::vector<std::wstring> paragraphs, bool append, std::vector<RtfLink> links = {})
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    RichEditData *r = w ? extraOf<RichEditData>(*w) : nullptr;
    if (!r)
        return 0;
    // The result counts the characters of the new paragraphs, without the breaks between them.
    size_t count = 0;
    for (const std::wstring &p : paragraphs)
        count += p.size();
    // Taken before the text changes. Links arrive with positions relative to the new text, so
    // appended ones move by the length of the old: after 10 characters, a link at 2 to 5 becomes
    // 12 to 15.
    const LONG offset = append ? static_cast<LONG>(w->text.size()) : 0;
    if (!append)
        r->links.clear();
    for (RtfLink &link : links)
        r->links.push_back(RtfLink{link.cpMin + offset, link.cpMax + offset, std::move(link.target)});
    if (append && !r->paragraphs.empty() && !paragraphs.empty())
    {
        // The first new paragraph continues the last old one, so {"ab"} and {"c", "d"} make
        // {"abc", "d"}. That is also what makes the link offset right, as no break comes between
        // old and new text.
        r->paragraphs.back() += paragraphs.front();
        r->paragraphs.insert(r->paragraphs.end(), paragraphs.begin() + 1, paragraphs.end());
    }
    else
        r->paragraphs = std::move(paragraphs);
    // The window text is rebuilt from the paragraphs on each change, so the two stay in step;
    // selection and link positions index into it.
    w->text = joined(r->paragraphs);
    if (!append)
        r->topLine = r->anchor = r->caret = 0;
    w->needsPaint = true;
    return static_cast<LRESULT>(count);
}

// Collects the whole stream first, then decides how to read it, and stores it in one go. The
// callback runs with no registry lock held, so it may use the window. Nothing is read without a
// callback or without SF_TEXT or SF_RTF.
LRESULT streamIn(HWND hwnd, WPARAM format, EDITSTREAM *stream)
{
    if (!stream || !stream->pfnCallback || !(format & (SF_TEXT | SF_RTF)))
        return 0;
    std::string bytes;
    std::vector<unsigned char> chunk(kChunk);
    stream->dwError = 0;
    while (bytes.size() < kMaxStream)
    {
        // Starts at zero, so a callback that reports no count ends the stream.
        LONG got = 0;
        const DWORD error = stream->pfnCallback(stream->dwCookie, chunk.data(), kChunk, &got);
        if (error)
        {
            // The caller finds the callback's error here, while the bytes received before it are
            // still parsed and stored.
            stream->dwError = error;
            break;
        }
        if (got <= 0)
            break;
        // A count larger than the chunk is cut to it, so no bytes beyond the buffer are read.
        bytes.append(reinterpret_cast<const char *>(chunk.data()),
                     static_cast<size_t>(std::min<LONG>(got, kChunk)));
    }
    std::vector<std::wstring> paragraphs;
    std::vector<RtfLink> links;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    // Leading blanks are passed over just for the signature test; the parser still gets every
    // byte.
    const size_t start = bytes.find_first_not_of(" \r\n\t");
    // SF_RTF alone is not enough: a stream without the signature falls through to the text
    // branches, so plain text sent as RTF is still shown.
    if ((format & SF_RTF) && start != std::string::npos && bytes.compare(start, 5, "{\\rtf") == 0)
        readRtf(data, bytes.size(), &paragraphs, &links); // broken RTF keeps what was read before the fault
    else if (format & SF_UNICODE)
        paragraphs =
            splitLines(std::wstring(reinterpret_cast<const char16_t *>(bytes.data()),
                                    reinterpret_cast<const char16_t *>(bytes.data()) + bytes.size() / 2));
    else
    {
        // Text that is not RTF goes in as it is, byte by byte in the ANSI code page's first half.
        std::wstring text(bytes.size(), L'\0');
        // The cast to unsigned char keeps high bytes from being sign-extended: byte 0xE9 becomes
        // character 0xE9.
        for (size_t i = 0; i < bytes.size(); ++i)
            text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
        paragraphs = splitLines(text);
    }
    return store(hwnd, std::move(paragraphs), (format & SFF_SELECTION) != 0, std::move(links));
}

// Moves the first shown line by `lines`, kept between the first line and the last page.
LRESULT scrollLines(HWND hwnd, int lines)
{
    // Ends as the number of lines really moved, negative when going up and zero at either end of
    // the text.
    LRESULT moved = 0;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hwnd);
        RichEditData *r = w ? extraOf<RichEditData>(*w) : nullptr;
        if (!r)
            return 0;
        const int count = static_cast<int>(richEditLines(*r, w->rect.right - w->rect.left, w->style).size());
        // The highest first line that still fills the control: 30 wrapped lines with 10 shown give
        // 20, and a text that fits gives 0.
        const int last = std::max(0, count - richEditLinesShown(w->rect.bottom - w->rect.top));
        // The sum is made and bounded in long long before it is narrowed to int, so the huge
        // distances sent for top and bottom cannot wrap round.
        const int top = std::clamp(static_cast<int>(std::clamp<long long>(
                                       static_cast<long long>(r->topLine) + lines, -0x7FFFFFFF, 0x7FFFFFFF)),
                                   0, last);
        moved = top - r->topLine;
        if (moved)
        {
            r->topLine = top;
            w->needsPaint = true;
        }
    }
    // Called after the block above has released the registry's lock, which is held just while the
    // data changes.
    if (moved)
        InvalidateRect(hwnd, nullptr, TRUE);
    return moved;
}

// The wrapped line that holds `cp` (a position at a line's end belongs to the next line).
size_t lineOf(const std::vector<RichLine> &lines, LONG cp)
{
    size_t i = 0;
    while (i + 1 < lines.size() && lines[i + 1].cp <= cp)
        ++i;
    return i;
}

// The position nearest to a point of the control's client area, or with `under` the character the
// point is on.
LONG charFromPoint(const Window &w, const RichEditData &r, int x, int y, bool under = false)
{
    // Wraps the text afresh at the control's present width, so the result agrees with the width
    // the window has now. The caller holds the registry's lock.
    const std::vector<RichLine> lines = richEditLines(r, w.rect.right - w.rect.left, w.style);
    if (lines.empty())
        return 0;
    // Integer division rounds toward zero, so a point just above the text would land on the first
    // shown row. The explicit -1 picks the row before it, which lets a drag above the text move
    // upward. The clamp below keeps rows outside the text on the first or last line.
    const int row = r.topLine + (y < kRichEditTop ? -1 : (y - kRichEditTop) / kRichEditLineHeight);
    const RichLine &line = lines[static_cast<size_t>(std::clamp(row, 0, static_cast<int>(lines.size()) - 1))];
    const FontSpec font{kRichEditFontPixels, false};
    size_t best = 0;
    int bestDistance = 0x7FFFFFFF;
    // Runs one step past the last character, so the position after it can be chosen too.
    for (size_t k = 0; k <= line.text.size(); ++k)
    {
        const int left = kRichEditLeft + textWidth(font, line.text.substr(0, k));
        if (under)
        {
            // Stops at the first character that starts right of the point, leaving the one before
            // it. With left edges at 0, 8 and 16 and the point at 13, this gives 1, while the
            // nearest edge gives 2.
            if (left > x)
                break;
            best = k;
            continue;
        }
        const int distance = std::abs(left - x);
        // The strict comparison keeps the earlier position when two are equally near.
        if (distance < bestDistance)
        {
            best = k;
            bestDistance = distance;
        }
    }
    return line.cp + static_cast<LONG>(best);
}

// A word and the blanks after it, as a double click takes them: letters and digits (and every
// character beyond ASCII) make words, any other mark stands alone.
void wordAt(const std::wstring &text, LONG cp, LONG *begin, LONG *end)
{
    // Sorts characters into blanks (0), word characters (1), other marks (2) and the paragraph
    // break (3); wordAt extends over neighbours of one kind.
    auto kind = [](wchar_t ch) {
        return ch == L' ' || ch == L'\t'                         ? 0
               : ch == L'\r'                                     ? 3
               : (std::iswalnum(ch) || ch == L'_' || ch >= 0x80) ? 1
                                                                 : 2;
    };
    const LONG size = static_cast<LONG>(text.size());
    LONG b = std::clamp<LONG>(cp, 0, size), e = b;
    if (b == size && b > 0)
        b = e = size - 1; // past the end: the last word
    // On a paragraph break, or in empty text, the range stays empty at `b`.
    if (b < size && kind(text[static_cast<size_t>(b)]) != 3)
    {
        const int k = kind(text[static_cast<size_t>(b)]);
        // Kind 2 does not grow, so a click on the first comma of "a,,b" takes that comma alone.
        while (b > 0 && kind(text[static_cast<size_t>(b - 1)]) == k && k != 2)
            --b;
        e = b + 1;
        while (e < size && kind(text[static_cast<size_t>(e)]) == k && k != 2)
            ++e;
        // Adds the blanks that follow: in "foo  bar" position 1 gives 0 to 3 from the word and 5
        // with the blanks. It stops at a carriage return, so the range stays in its paragraph.
        while (e < size && kind(text[static_cast<size_t>(e)]) == 0)
            ++e;
    }
    *begin = b;
    *end = e;
}

// Sets the selection (kept inside the text); with `show`, scrolls so that its caret is in view.
void select(HWND hwnd, LONG anchor, LONG caret, bool show)
{
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hwnd);
        RichEditData *r = w ? extraOf<RichEditData>(*w) : nullptr;
        if (!r)
            return;
        const LONG size = static_cast<LONG>(w->text.size());
        // Anchor and caret are bounded separately and may stand in either order; the caret is the
        // end that moves.
        r->anchor = std::clamp<LONG>(anchor, 0, size);
        r->caret = std::clamp<LONG>(caret, 0, size);
        if (show)
        {
            const std::vector<RichLine> lines = richEditLines(*r, w->rect.right - w->rect.left, w->style);
            const int line = static_cast<int>(lineOf(lines, r->caret));
            const int shown = richEditLinesShown(w->rect.bottom - w->rect.top);
            if (line < r->topLine)
                r->topLine = line;
            else if (line >= r->topLine + shown)
                r->topLine = line - shown + 1;
        }
        w->needsPaint = true;
    }
    InvalidateRect(hwnd, nullptr, TRUE);
}

bool movingKey(WPARAM key)
{
    return key == VK_LEFT || key == VK_RIGHT || key == VK_UP || key == VK_DOWN || key == VK_PRIOR ||
           key == VK_NEXT || key == VK_HOME || key == VK_END;
}

// Where a moving key takes the caret: a character, a line, the line's ends, a page, the text's ends.
LONG movedCaret(const Window &w, const RichEditData &r, UINT key, bool control, int page)
{
    const LONG size = static_cast<LONG>(w.text.size());
    const std::vector<RichLine> lines = richEditLines(r, w.rect.right - w.rect.left, w.style);
    if (lines.empty())
        return 0;
    const size_t line = lineOf(lines, r.caret);
    // The column counts characters from the start of the wrapped line, not pixels.
    const LONG column = r.caret - lines[line].cp;
    // Goes to another wrapped line at the same column, limiting both: above the first line means
    // the first, and column 20 on a line of 5 characters becomes 5.
    auto onLine = [&](long long target) {
        const size_t to =
            static_cast<size_t>(std::clamp<long long>(target, 0, static_cast<long long>(lines.size()) - 1));
        return lines[to].cp + std::min<LONG>(column, static_cast<LONG>(lines[to].text.size()));
    };
    switch (key)
    {
    case VK_LEFT:
        return std::max<LONG>(0, r.caret - 1);
    case VK_RIGHT:
        return std::min(size, r.caret + 1);
    case VK_UP:
        return onLine(static_cast<long long>(line) - 1);
    case VK_DOWN:
        return onLine(static_cast<long long>(line) + 1);
    case VK_PRIOR:
        return onLine(static_cast<long long>(line) - page);
    case VK_NEXT:
        return onLine(static_cast<long long>(line) + page);
    // Home and End act on the wrapped line, or on the whole text with control held.
    case VK_HOME:
        return control ? 0 : lines[line].cp;
    case VK_END:
        return control ? size : lines[line].cp + static_cast<LONG>(lines[line].text.size());
    default:
        return r.caret;
    }
}

// Tells the parent that the mouse acts on a link, when it asked for ENM_LINK; true when the parent
// took the message, so the control does nothing more with it.
bool notifyLink(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    ENLINK link{};
    HWND parent = nullptr;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hwnd);
        RichEditData *r = w ? extraOf<RichEditData>(*w) : nullptr;
        if (!r || !(r->eventMask & ENM_LINK) || r->links.empty())
            return false;
        // The short casts keep the sign, as the mouse may be left of or above the client area. The
        // last argument asks for the character under the point, since the nearest position could
        // already belong to a neighbour.
        const LONG cp = charFromPoint(*w, *r, static_cast<short>(LOWORD(lParam)),
                                      static_cast<short>(HIWORD(lParam)), true);
        // The range is half open: a link from 12 to 15 covers characters 12, 13 and 14.
        const auto hit = std::find_if(r->links.begin(), r->links.end(),
                                      [cp](const RtfLink &l) { return cp >= l.cpMin && cp < l.cpMax; });
        if (hit == r->links.end())
            return false;
        link.nmhdr = NMHDR{hwnd, static_cast<UINT_PTR>(w->id), EN_LINK};
        link.msg = msg;
        link.wParam = wParam;
        link.lParam = lParam;
        link.chrg = CHARRANGE{hit->cpMin, hit->cpMax};
        parent = w->parent;
    }
    // Sent after the lock is released, because the parent may query this control while handling it
    // and the control's handlers take the same, non-recursive lock. SendMessageW waits for the
    // answer, so `link` can live on the stack.
    return parent && SendMessageW(parent, WM_NOTIFY, link.nmhdr.idFrom, reinterpret_cast<LPARAM>(&link)) != 0;
}

// A page is one line less than is shown, so a line of the old page stays in view: 10 shown lines
// move by 9. It is at least 1, so a very low control still scrolls. It is called without the
// registry's lock.
int pageLines(HWND hwnd)
{
    RECT r{};
    GetClientRect(hwnd, &r);
    return std::max(1, richEditLinesShown(r.bottom - r.top) - 1);
}

LRESULT CALLBACK richEditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Runs `fn` on the window and its data under the registry's lock, or gives 0 when either is
    // absent. `fn` must not call `select`, `store` or send messages to the control, since those
    // take the lock again and a std::mutex would block on itself.
    auto with = [&](auto fn) -> LRESULT {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hwnd);
        RichEditData *r = w ? extraOf<RichEditData>(*w) : nullptr;
        return r ? fn(*w, *r) : 0;
    };
    switch (msg)
    {
    case WM_NCCREATE: {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        if (Window *w = Registry::get().find(hwnd))
        {
            // The control's data comes into being here, from the text and style the window was
            // created with; before that the other handlers find none and do nothing.
            auto data = std::make_shared<RichEditData>();
            data->paragraphs = splitLines(w->text);
            data->readOnly = (w->style & ES_READONLY) != 0;
            w->extra = data;
        }
        return TRUE;
    }
    case WM_SETTEXT:
        store(hwnd, splitLines(lParam ? reinterpret_cast<LPCWSTR>(lParam) : L""), false);
        return TRUE;
    case EM_STREAMIN:
        return streamIn(hwnd, wParam, reinterpret_cast<EDITSTREAM *>(lParam));
    case EM_SETREADONLY:
        return with([&](Window &w, RichEditData &r) -> LRESULT {
            r.readOnly = wParam != 0;
            // The style bit follows the flag, so code that reads either sees the same state.
            w.style = r.readOnly ? (w.style | ES_READONLY) : (w.style & ~static_cast<DWORD>(ES_READONLY));
            return TRUE;
        });
    case EM_GETLINECOUNT:
        return with([](Window &, RichEditData &r) -> LRESULT {
            // Counts paragraphs, whereas the first visible line and scrolling count wrapped lines.
            return std::max<LRESULT>(1, static_cast<LRESULT>(r.paragraphs.size()));
        });
    case EM_SETBKGNDCOLOR:
        return with([&](Window &w, RichEditData &r) -> LRESULT {
            const COLORREF before = toColorRef(r.back);
            // A nonzero wParam asks for the default background, white here, and lParam is then
            // ignored. The former colour is returned as a COLORREF.
            r.back = wParam ? 0xFFFFFF : fromColorRef(static_cast<COLORREF>(lParam));
            w.needsPaint = true;
            return static_cast<LRESULT>(before);
        });
    case EM_SETEVENTMASK:
        return with([&](Window &, RichEditData &r) -> LRESULT {
            const LRESULT before = static_cast<LRESULT>(r.eventMask);
            // notifyLink checks this mask; without ENM_LINK in it the parent hears nothing of
            // links.
            r.eventMask = static_cast<DWORD>(lParam);
            return before;
        });
    case EM_EXGETSEL:
        return with([&](Window &, RichEditData &r) -> LRESULT {
            // Reports the ends in ascending order, so it does not tell which of them is the caret.
            if (auto *range = reinterpret_cast<CHARRANGE *>(lParam))
                *range = CHARRANGE{r.selectionMin(), r.selectionMax()};
            return 0;
        });
    case EM_EXSETSEL: {
        const auto *range = reinterpret_cast<const CHARRANGE *>(lParam);
        if (!range)
            return 0;
        LONG anchor = range->cpMin, caret = range->cpMax;
        const LONG size =
            with([](Window &w, RichEditData &) -> LRESULT { return static_cast<LRESULT>(w.text.size()); });
        if (anchor < 0) // no selection: the caret stays where it is
            anchor = caret = with([](Window &, RichEditData &r) -> LRESULT { return r.caret; });
        else if (caret < 0 || caret > size)
            caret = size;
        // Outside `with`, as `select` takes the lock itself.
        select(hwnd, anchor, caret, true);
        return with([](Window &, RichEditData &r) -> LRESULT { return r.selectionMax(); });
    }
    case EM_GETSELTEXT:
        return with([&](Window &w, RichEditData &r) -> LRESULT {
            // The message carries no buffer size: the caller must provide room for the selection
            // and a terminator, which EM_EXGETSEL lets it work out.
            auto *out = reinterpret_cast<LPWSTR>(lParam);
            if (!out)
                return 0;
            const std::wstring text = w.text.substr(static_cast<size_t>(r.selectionMin()),
                                                    static_cast<size_t>(r.selectionMax() - r.selectionMin()));
            std::copy(text.begin(), text.end(), out);
            out[text.size()] = 0;
            return static_cast<LRESULT>(text.size());
        });
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        with([&](Window &w, RichEditData &r) -> LRESULT {
            r.focused = msg == WM_SETFOCUS;
            w.needsPaint = true;
            return 0;
        });
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK: {
        // Links go first: when the parent handles the message, neither focus nor selection
        // changes.
        if (notifyLink(hwnd, msg, wParam, lParam))
            return 0;
        const int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
        // Done before the lock is taken, because SetFocus sends WM_SETFOCUS and that handler needs
        // the lock.
        if (msg == WM_LBUTTONDOWN && GetFocus() != hwnd)
            SetFocus(hwnd);
        LONG anchor = 0, caret = 0;
        bool change = false;
        with([&](Window &w, RichEditData &r) -> LRESULT {
            const LONG cp = charFromPoint(w, r, x, y);
            // The old anchor is the default, so a drag or a click with shift extends the selection
            // from where it began.
            anchor = r.anchor;
            caret = cp;
            if (msg == WM_LBUTTONDOWN)
            {
                r.dragging = change = true;
                if (!(wParam & MK_SHIFT))
                    anchor = cp;
            }
            else if (msg == WM_MOUSEMOVE)
                change = r.dragging && (wParam & MK_LBUTTON);
            else if (msg == WM_LBUTTONUP)
                r.dragging = false;
            else
            {
                // Asks for the character under the mouse rather than the nearest position, so a
                // double click on the right half of a word's last letter still takes that word.
                wordAt(w.text, charFromPoint(w, r, x, y, true), &anchor, &caret);
                change = true;
            }
            return 0;
        });
        // The lambda just works out the new ends; they are applied here, once its lock is gone.
        if (change)
            select(hwnd, anchor, caret, true);
        return 0;
    }
    case EM_EXLIMITTEXT:
    case EM_AUTOURLDETECT:
        return 0;
    case WM_CHAR: {
        const wchar_t c = static_cast<wchar_t>(wParam);
        const bool readOnly = with([](Window &, RichEditData &r) -> LRESULT { return r.readOnly; }) != 0;
        if (readOnly)
            return 0;
        // Two empty paragraphs: the first joins the last existing one unchanged, the second opens
        // a new line at the end.
        if (c == L'\r')
            return store(hwnd, {L"", L""}, true);
        return store(hwnd, {std::wstring(1, c)}, true);
    }
    case WM_MOUSEWHEEL:
        // One wheel notch, a delta of 120, scrolls three lines up; -240 scrolls six down. The
        // division is done in whole notches, so a smaller delta moves nothing.
        scrollLines(hwnd, -GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA * 3);
        return 0;
    case WM_VSCROLL: {
        // Fetched before scrollLines, which takes the lock itself. The large values for top and
        // bottom are just distances longer than the text, cut to its ends there.
        const int page = pageLines(hwnd);
        const int lines = LOWORD(wParam) == SB_LINEUP     ? -1
                          : LOWORD(wParam) == SB_LINEDOWN ? 1
                          : LOWORD(wParam) == SB_PAGEUP   ? -page
                          : LOWORD(wParam) == SB_PAGEDOWN ? page
                          : LOWORD(wParam) == SB_TOP      ? -0x7FFFFFF
                          : LOWORD(wParam) == SB_BOTTOM   ? 0x7FFFFFF
                                                          : 0;
        scrollLines(hwnd, lines);
        return 0;
    }
    case WM_KEYDOWN: {
        // GetKeyState sets the high bit for a key held down, which makes its short result
        // negative.
        const bool shift = GetKeyState(VK_SHIFT) < 0, control = GetKeyState(VK_CONTROL) < 0;
        const int page = pageLines(hwnd);
        if (control && wParam == 'A')
        {
            // The end is cut to the text's length by `select`, and the view stays where it is.
            select(hwnd, 0, 0x7FFFFFFF, false);
            return 0;
        }
        if (shift && movingKey(wParam))
        {
            // The caret moves and the anchor stays: the selection grows or shrinks with it.
            LONG anchor = 0, caret = 0;
            with([&](Window &w, RichEditData &r) -> LRESULT {
                anchor = r.anchor;
                caret = movedCaret(w, r, static_cast<UINT>(wParam), control, page);
                return 0;
            });
            select(hwnd, anchor, caret, true);
            return 0;
        }
        // Without shift the keys move through a text a user reads, and the selection ends.
        if (movingKey(wParam))
            if (with([](Window &w, RichEditData &r) -> LRESULT {
                    // Tells whether there was a selection to remove, so the control is redrawn for
                    // that just when something changed.
                    const bool had = r.anchor != r.caret;
                    r.anchor = r.caret;
                    w.needsPaint = w.needsPaint || had;
                    return had;
                }))
                InvalidateRect(hwnd, nullptr, TRUE);
        // Without shift these keys scroll the view and leave the caret in place, so Home and End
        // go to the ends of the text, not of a line.
        const int lines = wParam == VK_UP      ? -1
                          : wParam == VK_DOWN  ? 1
                          : wParam == VK_PRIOR ? -page
                          : wParam == VK_NEXT  ? page
                          : wParam == VK_HOME  ? -0x7FFFFFF
                          : wParam == VK_END   ? 0x7FFFFFF
                                               : 0;
        if (lines)
            scrollLines(hwnd, lines);
        return 0;
    }
    case EM_LINESCROLL:
        // lParam is the number of lines, positive for down.
        scrollLines(hwnd, static_cast<int>(lParam));
        return TRUE;
    case EM_GETFIRSTVISIBLELINE:
        return with([](Window &, RichEditData &r) -> LRESULT { return r.topLine; });
    case WM_PAINT:
        // Marks the control as painted and draws nothing; the text is drawn elsewhere from the
        // stored data.
        ValidateRect(hwnd, nullptr);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

void registerRichEdit()
{
    static std::once_flag once;
    // Registers both class names with the same procedure, so a window made under either behaves
    // alike; call_once makes repeated or concurrent calls register them a single time.
    std::call_once(once, [] {
        for (const wchar_t *name : {RICHEDIT_CLASSW, MSFTEDIT_CLASS})
        {
            WNDCLASSW wc{};
            wc.lpfnWndProc = richEditProc;
            wc.lpszClassName = name;
            RegisterClassW(&wc);
        }
    });
}

} // namespace plat::ui

namespace plat::ui::afx
{
BOOL initRichEdit()
{
    // The standard classes come first, then the rich edit ones. The result is TRUE in every case,
    // so it does not report a failed registration.
    plat::ui::registerStandardClasses();
    plat::ui::registerRichEdit();
    return TRUE;
}
} // namespace plat::ui::afx
