// The RTF reader (text, paragraphs, links) and the rich edit control: EM_STREAMIN through the
// caller's callback, scrolling, and what a user selects and the links tell.
#include "afxwin.h"
#include "dialog_driving.h"
#include "richedit.h"
#include "winuser_window.h"

#include "plat/clock.h"
#include "plat/ui/driver.h"
#include "plat/ui/script.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
        {"{\\rtf1 {\\field{\\*\\fldinst PAGE}{\\fldrslt 3}}}", {L"3"}},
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

TEST(UiRtf, AHyperlinkFieldsResultIsALinkToItsAddress)
{
    using Link = plat::ui::RtfLink;
    struct Case
    {
        const char *rtf;
        std::vector<Link> want;
    } cases[] = {
        // Positions count the text's characters, each paragraph's end one.
        {"{\\rtf1 ab\\par c{\\field{\\*\\fldinst{HYPERLINK \"https://a.example/t?x=1\"}}{\\fldrslt{\\ul "
         "link}}}d}",
         {{4, 8, L"https://a.example/t?x=1"}}},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK https://b.example }{\\fldrslt x}} and "
         "{\\field{\\*\\fldinst HYPERLINK \"mailto:c@example\"}{\\fldrslt \\u26085?y}}}",
         {{0, 1, L"https://b.example"}, {6, 8, L"mailto:c@example"}}},
        // Other fields, an empty result and an address never closed make no link.
        {"{\\rtf1 {\\field{\\*\\fldinst PAGE}{\\fldrslt 3}}{\\field{\\*\\fldinst HYPERLINK \"u\"}{\\fldrslt "
         "}}"
         "{\\field{\\*\\fldinst HYPERLINK \"open}{\\fldrslt z}}}",
         {}},
    };
    for (const Case &c : cases)
    {
        std::vector<std::wstring> paragraphs;
        std::vector<Link> links;
        plat::ui::readRtf(reinterpret_cast<const unsigned char *>(c.rtf), std::strlen(c.rtf), &paragraphs,
                          &links);
        EXPECT_EQ(links, c.want) << c.rtf;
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

// A licence's read-only rich edit 1201 on dialog 310.
HWND createLicenceEdit(HWND dlg)
{
    return CreateWindowExW(
        0, RICHEDIT_CLASSW, L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY,
        10, 10, 220, 90, dlg, reinterpret_cast<HMENU>(static_cast<intptr_t>(1201)), nullptr, nullptr);
}

// OK and Cancel end the dialog.
bool endedByButton(HWND dlg, UINT msg, WPARAM wParam)
{
    if (msg != WM_COMMAND || (LOWORD(wParam) != IDOK && LOWORD(wParam) != IDCANCEL))
        return false;
    EndDialog(dlg, LOWORD(wParam));
    return true;
}

// Dialog 310 run by `proc` while the driver plays `script`, then `after` on the driver's thread
// (with the dialog and its rich edit) and a click on OK. The script's result.
plat::ui::ScriptResult playOnLicenceDialog(DLGPROC proc, const char *script,
                                           const std::function<void(plat::ui::Driver &, HWND, HWND)> &after)
{
    plat::ScopedVirtualClock clock;
    std::vector<plat::ui::ScriptLine> lines;
    std::string error;
    if (!plat::ui::parseScript(script, &lines, &error))
    {
        ADD_FAILURE() << error;
        return {};
    }
    plat::ui::ScriptResult result;
    EXPECT_EQ(driveDialog(310, proc,
                          [&](plat::ui::Driver &d, HWND dlg) {
                              result = plat::ui::runScript(d, lines, {});
                              after(d, dlg, d.control(dlg, 1201));
                          }),
              IDOK);
    return result;
}

// A licence text longer than its box: forty clauses.
INT_PTR CALLBACK licenceDialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM)
{
    if (msg == WM_INITDIALOG)
    {
        HWND edit = createLicenceEdit(dlg);
        std::wstring text;
        for (int i = 1; i <= 40; ++i)
            text += L"Clause " + std::to_wstring(i) + L"\r\n";
        SetWindowTextW(edit, text.c_str());
        return TRUE;
    }
    return endedByButton(dlg, msg, wParam);
}

TEST(UiRichEdit, ALongTextScrollsByKeysWheelAndScrollBar)
{
    ASSERT_TRUE(AfxInitRichEdit2());
    std::vector<LRESULT> tops;
    std::string ended;
    const plat::ui::ScriptResult result = playOnLicenceDialog(
        licenceDialog, "window 310\nkey 1201 down\nkey 1201 down\n",
        [&](plat::ui::Driver &d, HWND, HWND edit) {
            const auto top = [&] { tops.push_back(SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0)); };
            d.onUiThread([&] {
                top(); // two lines down
                SendMessageW(edit, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
                top();
                SendMessageW(edit, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(WHEEL_DELTA)), 0);
                top();
                SendMessageW(edit, WM_VSCROLL, SB_BOTTOM, 0);
                top();
                SendMessageW(edit, WM_VSCROLL, SB_LINEDOWN, 0);
                top();
                SendMessageW(edit, WM_KEYDOWN, VK_HOME, 0);
                top();
                SendMessageW(edit, EM_LINESCROLL, 0, -5);
                top();
            });
            // End, as a user presses it, shows the last page again.
            d.pressKey(edit, VK_END, &ended);
            d.onUiThread([&] { top(); });
        });
    EXPECT_TRUE(result.ok) << result.line << ": " << result.message;
    EXPECT_TRUE(ended.empty()) << ended;
    ASSERT_EQ(tops.size(), 8u);
    EXPECT_EQ(tops[0], 2);
    EXPECT_EQ(tops[1], 5);
    EXPECT_EQ(tops[2], 2);
    const LRESULT last = tops[3];
    // Forty clauses and the empty paragraph after the last line break, less one box of lines.
    EXPECT_GT(last, 20);
    EXPECT_LT(last, 41);
    EXPECT_EQ(tops[4], last);
    EXPECT_EQ(tops[5], 0);
    EXPECT_EQ(tops[6], 0);
    EXPECT_EQ(tops[7], last);
}

// A licence with a link: "First clause of the terms.\rSee the full terms online.\rLast line", the
// link on "the full terms" (31 to 45). The dialog asks for ENM_LINK and keeps what EN_LINK tells.
struct LinkNote
{
    UINT msg;
    CHARRANGE range;
};
std::vector<LinkNote> linkNotes;

const char kLinkedLicence[] =
    "{\\rtf1\\ansi First clause of the terms.\\par See "
    "{\\field{\\*\\fldinst HYPERLINK \"https://terms.example/\"}{\\fldrslt the full terms}}"
    " online.\\par Last line\\par}";

INT_PTR CALLBACK linkedLicenceDialog(HWND dlg, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG)
    {
        HWND edit = createLicenceEdit(dlg);
        Source s{kLinkedLicence};
        EDITSTREAM stream{reinterpret_cast<DWORD_PTR>(&s), 0, readSource};
        SendMessageW(edit, EM_STREAMIN, SF_RTF, reinterpret_cast<LPARAM>(&stream));
        SendMessageW(edit, EM_SETEVENTMASK, 0, ENM_LINK);
        return TRUE;
    }
    if (msg == WM_NOTIFY && reinterpret_cast<NMHDR *>(lParam)->code == EN_LINK)
    {
        const auto *link = reinterpret_cast<ENLINK *>(lParam);
        linkNotes.push_back({link->msg, link->chrg});
        return FALSE; // the control goes on with the click
    }
    return endedByButton(dlg, msg, wParam);
}

constexpr uint32_t kHighlight = 0x0078D7;

// Lines are 15 pixels from y 2, text from x 4: y 9 is on the first line, 24 the second, 39 the third.
TEST(UiRichEdit, TheUserSelectsTextAndTheLinkTellsItsParent)
{
    ASSERT_TRUE(AfxInitRichEdit2());
    linkNotes.clear();
    const char *script = "window 310\n"
                         "dblclick 1201 8 9\n"
                         "expect-selected 1201 \"First \"\n"
                         "key 1201 shift+end\n"
                         "expect-selected 1201 \"First clause of the terms.\"\n"
                         "key 1201 shift+down\n"
                         "expect-selected 1201 \"First clause of the terms.\\rSee the full terms online.\"\n"
                         "key 1201 shift+left\n"
                         "expect-selected 1201 \"First clause of the terms.\\rSee the full terms online\"\n"
                         "key 1201 down\n"
                         "expect-selected 1201 \"\"\n"
                         "drag 1201 4 24 4 39\n"
                         "expect-selected 1201 \"See the full terms online.\\r\"\n"
                         "key 1201 ctrl+a\n"
                         "expect-selected 1201 \"First clause of the terms.\\rSee the full terms "
                         "online.\\rLast line\"\n"
                         "dblclick 1201 34 24\n"
                         "expect-selected 1201 \"the \"\n";
    CHARRANGE all{}, afterSet{};
    LRESULT setResult = 0;
    wchar_t selected[64]{};
    LRESULT copied = 0;
    size_t notesWithTheMask = 0, notesWithout = 0;
    int selectedPixels = 0, linkPixels = 0, unfocusedSelectedPixels = 0;
    const plat::ui::ScriptResult result =
        playOnLicenceDialog(linkedLicenceDialog, script, [&](plat::ui::Driver &d, HWND dlg, HWND edit) {
            auto count = [&](uint32_t colour) {
                int w = 0, h = 0;
                int n = 0;
                for (uint32_t p : plat::ui::renderPixels(dlg, &w, &h))
                    n += p == colour;
                return n;
            };
            d.onUiThread([&] {
                notesWithTheMask = linkNotes.size();
                CHARRANGE none{0, 0}, everything{0, -1};
                SendMessageW(edit, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&none));
                const int before = count(kHighlight); // the dialog's own (its default button's frame)
                SendMessageW(edit, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&everything));
                SendMessageW(edit, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&all));
                selectedPixels = count(kHighlight) - before;
                CHARRANGE part{40, 31}; // the anchor after the caret: the same characters
                setResult = SendMessageW(edit, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&part));
                SendMessageW(edit, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&afterSet));
                copied = SendMessageW(edit, EM_GETSELTEXT, 0, reinterpret_cast<LPARAM>(selected));
                SetFocus(d.control(dlg, 1101)); // elsewhere the selection is not drawn
                unfocusedSelectedPixels = count(kHighlight) - before;
                linkPixels = count(0x0066CC);
                // Without ENM_LINK the parent hears nothing of the link.
                SendMessageW(edit, EM_SETEVENTMASK, 0, 0);
                SendMessageW(edit, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(34, 24));
                SendMessageW(edit, WM_LBUTTONUP, 0, MAKELPARAM(34, 24));
                notesWithout = linkNotes.size() - notesWithTheMask;
            });
        });
    EXPECT_TRUE(result.ok) << result.line << ": " << result.message;
    EXPECT_EQ(all.cpMin, 0);
    EXPECT_EQ(all.cpMax, 63);
    EXPECT_GT(selectedPixels, 0);
    EXPECT_GT(linkPixels, 0);
    EXPECT_EQ(unfocusedSelectedPixels, 0);
    EXPECT_EQ(setResult, 40);
    EXPECT_EQ(afterSet.cpMin, 31);
    EXPECT_EQ(afterSet.cpMax, 40);
    EXPECT_EQ(copied, 9);
    EXPECT_STREQ(selected, L"the full ");
    // The double click on the link: its button down, up, the double click and up again.
    ASSERT_EQ(notesWithTheMask, 4u);
    for (const LinkNote &note : linkNotes)
    {
        EXPECT_EQ(note.range.cpMin, 31);
        EXPECT_EQ(note.range.cpMax, 45);
    }
    EXPECT_EQ(linkNotes[0].msg, static_cast<UINT>(WM_LBUTTONDOWN));
    EXPECT_EQ(linkNotes[2].msg, static_cast<UINT>(WM_LBUTTONDBLCLK));
    EXPECT_EQ(notesWithout, 0u);
}

} // namespace
