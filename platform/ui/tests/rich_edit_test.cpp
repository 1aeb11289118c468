// The RTF reader and the rich edit control's EM_STREAMIN through the caller's callback.
#include "afxwin.h"
#include "richedit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

std::vector<std::wstring> read(const std::string &rtf, bool *ok = nullptr)
{
    std::vector<std::wstring> paragraphs;
    const bool r =
        plat::ui::readRtf(reinterpret_cast<const unsigned char *>(rtf.data()), rtf.size(), &paragraphs);
    if (ok)
        *ok = r;
    return paragraphs;
}

using Paragraphs = std::vector<std::wstring>;

TEST(UiRtf, TextAndParagraphsAreReadAndWhatDrawsNothingIsSkipped)
{
    struct Case
    {
        const char *rtf;
        Paragraphs want;
    } cases[] = {
        {"{\\rtf1\\ansi Hello\\par World\\par}", {L"Hello", L"World"}},
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0\\green0\\blue0;}\\f0\\fs20 Terms}", {L"Terms"}},
        {"{\\rtf1{\\*\\generator Riched20;}{\\info{\\title x}}A\\tab B}", {L"A\tB"}},
        {"{\\rtf1 caf\\'e9 \\{x\\} a\\\\b\\~c}", {L"caf\u00e9 {x} a\\b\u00a0c"}},
        {"{\\rtf1\\uc1\\u26085?\\u26412?\\u-3988?}", {L"\u65e5\u672c\uf06c"}},
        {"{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa\\'96\\'7b}", {L"\u65e5\u672c"}},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt link}}}", {L"link"}},
        {"{\\rtf1 a{\\pict\\pngblip 89504e47}b\\bin3 xyzc}", {L"abc"}},
        {"{\\rtf1 one\\line two\\par\\par three}", {L"one", L"two", L"", L"three"}},
        {"{\\rtf1 \\ldblquote q\\rdblquote\\emdash}", {L"\u201cq\u201d\u2014"}},
    };
    for (const Case &c : cases)
    {
        bool ok = false;
        EXPECT_EQ(read(c.rtf, &ok), c.want) << c.rtf;
        EXPECT_TRUE(ok) << c.rtf;
    }
}

TEST(UiRtf, MalformedInputEndsWithoutReadingPastItAndKeepsWhatWasRead)
{
    bool ok = true;
    EXPECT_EQ(read("plain text", &ok), Paragraphs{L""});
    EXPECT_FALSE(ok);
    // Unclosed groups, a cut escape, a \bin longer than the data, a huge number.
    EXPECT_EQ(read("{\\rtf1 abc{\\b def"), Paragraphs{L"abcdef"});
    EXPECT_EQ(read("{\\rtf1 x\\'4"), Paragraphs{L"x"});
    EXPECT_EQ(read("{\\rtf1 x\\bin999999999 yz"), Paragraphs{L"x"});
    EXPECT_EQ(read("{\\rtf1 \\u99999999999999999999? ok}"), Paragraphs{L"\uffff ok"});
    // Nesting deeper than any document stops the reader instead of its stack.
    std::string deep = "{\\rtf1 a";
    deep += std::string(100000, '{');
    EXPECT_EQ(read(deep, &ok), Paragraphs{L"a"});
    EXPECT_FALSE(ok);
    // A control word that goes on for ever is cut, not stored whole.
    EXPECT_EQ(read("{\\rtf1 \\" + std::string(100000, 'x') + " t}"), Paragraphs{L"t"});
}

struct Source
{
    std::string bytes;
    size_t at = 0;
    int calls = 0;
    DWORD failAt = 0; // the call (1-based) that reports an error
};

DWORD CALLBACK readSource(DWORD_PTR cookie, LPBYTE buffer, LONG cb, LONG *pcb)
{
    auto *s = reinterpret_cast<Source *>(cookie);
    ++s->calls;
    if (s->failAt && static_cast<DWORD>(s->calls) == s->failAt)
        return 5;
    // Small pieces, so a paragraph and a two-byte character arrive split.
    const size_t n = std::min<size_t>({static_cast<size_t>(cb), s->bytes.size() - s->at, 7});
    std::memcpy(buffer, s->bytes.data() + s->at, n);
    s->at += n;
    *pcb = static_cast<LONG>(n);
    return 0;
}

DWORD CALLBACK endless(DWORD_PTR cookie, LPBYTE buffer, LONG cb, LONG *pcb)
{
    ++reinterpret_cast<Source *>(cookie)->calls;
    std::memset(buffer, 'a', static_cast<size_t>(cb));
    *pcb = cb;
    return 0;
}

TEST(UiRichEdit, StreamInReadsRtfThroughTheCallersCallbackAndIsBounded)
{
    ASSERT_TRUE(AfxInitRichEdit2());
    HWND edit = CreateWindowExW(0, RICHEDIT_CLASSW, L"", WS_POPUP | ES_MULTILINE | ES_READONLY, 0, 0, 200,
                                100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(edit, nullptr);
    Source s{"{\\rtf1\\ansi\\ansicpg932 License\\par \\'93\\'fa\\'96\\'7b\\par}"};
    EDITSTREAM stream{reinterpret_cast<DWORD_PTR>(&s), 0, readSource};
    EXPECT_EQ(SendMessageW(edit, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&stream)), 9);
    EXPECT_EQ(stream.dwError, 0u);
    EXPECT_EQ(SendMessageW(edit, EM_GETLINECOUNT, 0, 0), 2);
    wchar_t text[32]{};
    GetWindowTextW(edit, text, 32);
    EXPECT_STREQ(text, L"License\r\u65e5\u672c");
    SendMessageW(edit, WM_CHAR, L'x', 0); // read-only: typing changes nothing
    EXPECT_EQ(GetWindowTextLengthW(edit), 10);

    // The callback's error stops the stream and is reported; what came before it is kept.
    Source failing{"{\\rtf1 abcdefghijklmnop}", 0, 0, 3};
    EDITSTREAM second{reinterpret_cast<DWORD_PTR>(&failing), 0, readSource};
    SendMessageW(edit, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&second));
    EXPECT_EQ(second.dwError, 5u);
    GetWindowTextW(edit, text, 32);
    EXPECT_STREQ(text, L"abcdefg"); // two pieces of seven bytes came before the error

    // A stream that never ends is cut at the control's limit, not followed for ever.
    Source forever;
    EDITSTREAM third{reinterpret_cast<DWORD_PTR>(&forever), 0, endless};
    EXPECT_EQ(SendMessageW(edit, EM_STREAMIN, SF_TEXT, reinterpret_cast<LPARAM>(&third)), 2 << 20);
    EXPECT_EQ(forever.calls, 512);
    DestroyWindow(edit);
}

} // namespace
