// The rich edit control: paragraphs of text. EM_STREAMIN pulls the caller's bytes through its
// callback (bounded, so a stream that never ends cannot hang the window) and reads them as RTF or
// as plain text; the renderer draws the paragraphs wrapped to the control.
#include "afx_internal.h"
#include "controls_internal.h"
#include "gdi_internal.h"
#include "richedit.h"

#include <algorithm>
#include <mutex>

namespace plat::ui
{
namespace
{

constexpr size_t kMaxStream = 2u << 20; // bytes EM_STREAMIN takes from one stream
constexpr LONG kChunk = 4096;

std::vector<std::wstring> splitLines(const std::wstring &text)
{
    std::vector<std::wstring> out(1);
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == L'\r' || text[i] == L'\n')
        {
            if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
                ++i;
            out.emplace_back();
            continue;
        }
        out.back() += text[i];
    }
    return out;
}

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

// Stores the paragraphs, with the window text their joined form; `append` adds them at the end.
LRESULT store(HWND hwnd, std::vector<std::wstring> paragraphs, bool append)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock());
    Window *w = Registry::get().find(hwnd);
    RichEditData *r = w ? extraOf<RichEditData>(*w) : nullptr;
    if (!r)
        return 0;
    size_t count = 0;
    for (const std::wstring &p : paragraphs)
        count += p.size();
    if (append && !r->paragraphs.empty() && !paragraphs.empty())
    {
        r->paragraphs.back() += paragraphs.front();
        r->paragraphs.insert(r->paragraphs.end(), paragraphs.begin() + 1, paragraphs.end());
    }
    else
        r->paragraphs = std::move(paragraphs);
    w->text = joined(r->paragraphs);
    if (!append)
        r->topLine = 0;
    w->needsPaint = true;
    return static_cast<LRESULT>(count);
}

LRESULT streamIn(HWND hwnd, WPARAM format, EDITSTREAM *stream)
{
    if (!stream || !stream->pfnCallback || !(format & (SF_TEXT | SF_RTF)))
        return 0;
    std::string bytes;
    std::vector<unsigned char> chunk(kChunk);
    stream->dwError = 0;
    while (bytes.size() < kMaxStream)
    {
        LONG got = 0;
        const DWORD error = stream->pfnCallback(stream->dwCookie, chunk.data(), kChunk, &got);
        if (error)
        {
            stream->dwError = error;
            break;
        }
        if (got <= 0)
            break;
        bytes.append(reinterpret_cast<const char *>(chunk.data()),
                     static_cast<size_t>(std::min<LONG>(got, kChunk)));
    }
    std::vector<std::wstring> paragraphs;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t start = bytes.find_first_not_of(" \r\n\t");
    if ((format & SF_RTF) && start != std::string::npos && bytes.compare(start, 5, "{\\rtf") == 0)
        readRtf(data, bytes.size(), &paragraphs); // broken RTF keeps what was read before the fault
    else if (format & SF_UNICODE)
        paragraphs =
            splitLines(std::wstring(reinterpret_cast<const char16_t *>(bytes.data()),
                                    reinterpret_cast<const char16_t *>(bytes.data()) + bytes.size() / 2));
    else
    {
        // Text that is not RTF goes in as it is, byte by byte in the ANSI code page's first half.
        std::wstring text(bytes.size(), L'\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
        paragraphs = splitLines(text);
    }
    return store(hwnd, std::move(paragraphs), (format & SFF_SELECTION) != 0);
}

// Moves the first shown line by `lines`, kept between the first line and the last page.
LRESULT scrollLines(HWND hwnd, int lines)
{
    LRESULT moved = 0;
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock());
        Window *w = Registry::get().find(hwnd);
        RichEditData *r = w ? extraOf<RichEditData>(*w) : nullptr;
        if (!r)
            return 0;
        const int count = static_cast<int>(richEditLines(*r, w->rect.right - w->rect.left, w->style).size());
        const int last = std::max(0, count - richEditLinesShown(w->rect.bottom - w->rect.top));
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
    if (moved)
        InvalidateRect(hwnd, nullptr, TRUE);
    return moved;
}

int pageLines(HWND hwnd)
{
    RECT r{};
    GetClientRect(hwnd, &r);
    return std::max(1, richEditLinesShown(r.bottom - r.top) - 1);
}

LRESULT CALLBACK richEditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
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
            w.style = r.readOnly ? (w.style | ES_READONLY) : (w.style & ~static_cast<DWORD>(ES_READONLY));
            return TRUE;
        });
    case EM_GETLINECOUNT:
        return with([](Window &, RichEditData &r) -> LRESULT {
            return std::max<LRESULT>(1, static_cast<LRESULT>(r.paragraphs.size()));
        });
    case EM_SETBKGNDCOLOR:
        return with([&](Window &w, RichEditData &r) -> LRESULT {
            const COLORREF before = toColorRef(r.back);
            r.back = wParam ? 0xFFFFFF : fromColorRef(static_cast<COLORREF>(lParam));
            w.needsPaint = true;
            return static_cast<LRESULT>(before);
        });
    case EM_SETEVENTMASK:
        return with([&](Window &w, RichEditData &) -> LRESULT {
            // The mask shares the slot an edit keeps its limit in: a rich edit has no other use for it.
            const LRESULT before = w.control.position;
            w.control.position = static_cast<int>(lParam);
            return before;
        });
    case EM_EXLIMITTEXT:
    case EM_AUTOURLDETECT:
        return 0;
    case WM_CHAR: {
        const wchar_t c = static_cast<wchar_t>(wParam);
        const bool readOnly = with([](Window &, RichEditData &r) -> LRESULT { return r.readOnly; }) != 0;
        if (readOnly)
            return 0;
        if (c == L'\r')
            return store(hwnd, {L"", L""}, true);
        return store(hwnd, {std::wstring(1, c)}, true);
    }
    case WM_MOUSEWHEEL:
        scrollLines(hwnd, -GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA * 3);
        return 0;
    case WM_VSCROLL: {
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
        // The keys that move through a text a user reads.
        const int page = pageLines(hwnd);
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
        scrollLines(hwnd, static_cast<int>(lParam));
        return TRUE;
    case EM_GETFIRSTVISIBLELINE:
        return with([](Window &, RichEditData &r) -> LRESULT { return r.topLine; });
    case WM_PAINT:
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
    plat::ui::registerStandardClasses();
    plat::ui::registerRichEdit();
    return TRUE;
}
} // namespace plat::ui::afx
