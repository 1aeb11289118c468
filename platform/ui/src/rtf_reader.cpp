// An RTF reader for text and paragraphs. It reads the plain text of the body, the paragraph and line
// breaks, tabs and the usual special characters, the hex escapes in the document's code page and the
// Unicode escapes with their fallbacks; it skips the destinations that draw nothing here (font,
// colour and style tables, document information, pictures, objects, field instructions, and every
// starred destination it does not know). A HYPERLINK field's result is a link: its place in the text
// and the address its instruction names. Nothing in the data is trusted: group depth, control word
// and number lengths and the text produced are bounded, \bin never skips past the end, and every
// read is checked against the size.
#include "richedit.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace plat::ui
{
namespace
{

constexpr int kMaxDepth = 200;
constexpr size_t kMaxChars = 4u << 20;
constexpr size_t kMaxWord = 32;

// Windows-1252's 0x80-0x9F; the rest of the byte range is Latin-1.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

bool skippedDestination(const std::string &word)
{
    static const char *const words[] = {"fonttbl",    "colortbl",     "stylesheet",
                                        "info",       "pict",         "object",
                                        "fldinst",    "header",       "footer",
                                        "headerl",    "headerr",      "headerf",
                                        "footerl",    "footerr",      "footerf",
                                        "footnote",   "listtable",    "listoverridetable",
                                        "rsidtbl",    "themedata",    "colorschememapping",
                                        "datastore",  "latentstyles", "generator",
                                        "xmlnstbl",   "filetbl",      "revtbl",
                                        "pgdsctbl",   "mmathPr",      "userprops",
                                        "nonshppict", "bkmkstart",    "bkmkend",
                                        "xe",         "tc",           "txe",
                                        "private",    "template",     "comment"};
    for (const char *w : words)
        if (word == w)
            return true;
    return false;
}

struct Group
{
    bool skip = false;
    int unicodeSkip = 1;      // \ucN: fallback characters after each \uN
    bool instruction = false; // a field's instruction, read for its address
    bool result = false;      // a field's result, the link's text
};

constexpr size_t kMaxInstruction = 2048;

// The address of `HYPERLINK "address"` (or of an unquoted one), else empty.
std::wstring hyperlinkTarget(const std::wstring &instruction)
{
    size_t at = instruction.find_first_not_of(L" \t");
    if (at == std::wstring::npos || instruction.compare(at, 9, L"HYPERLINK") != 0)
        return {};
    at = instruction.find_first_not_of(L" \t", at + 9);
    if (at == std::wstring::npos)
        return {};
    if (instruction[at] == L'"')
    {
        const size_t end = instruction.find(L'"', at + 1);
        return end == std::wstring::npos ? std::wstring() : instruction.substr(at + 1, end - at - 1);
    }
    return instruction.substr(at, instruction.find_first_of(L" \t", at) - at);
}

class Reader
{
  public:
    Reader(const unsigned char *data, size_t size) : p_(data), end_(data + size)
    {
    }

    bool read(std::vector<std::wstring> *paragraphs, std::vector<RtfLink> *links)
    {
        out_ = paragraphs;
        links_ = links;
        out_->assign(1, std::wstring());
        skipBlanks();
        if (end_ - p_ < 5 || std::memcmp(p_, "{\\rtf", 5) != 0)
            return false;
        std::vector<Group> groups;
        groups.push_back(Group{});
        bool ok = true;
        while (p_ < end_ && ok)
        {
            const unsigned char c = *p_++;
            Group &g = groups.back();
            if (c == '{')
            {
                if (groups.size() >= kMaxDepth)
                {
                    ok = false; // deeper than any document needs: stop with what was read
                    break;
                }
                groups.push_back(g);
                pendingSkip_ = 0; // a group ends a \u's fallback
                continue;
            }
            if (c == '}')
            {
                flushBytes();
                pendingSkip_ = 0;
                if (groups.size() <= 1)
                    break; // the document's own group ends it
                const bool resultEnds = g.result && !groups[groups.size() - 2].result;
                groups.pop_back();
                if (resultEnds)
                    endLink();
                continue;
            }
            if (c == '\\')
            {
                ok = control(groups);
                continue;
            }
            if (c == '\r' || c == '\n')
                continue; // line ends in RTF are no text
            if (pendingSkip_ > 0)
            {
                --pendingSkip_;
                continue;
            }
            if (g.instruction)
                instruct(static_cast<wchar_t>(c));
            else if (!g.skip)
                byte(c);
        }
        flushBytes();
        if (out_->size() > 1 && out_->back().empty())
            out_->pop_back(); // the \par that ends the last paragraph opens no new one
        return ok;
    }

  private:
    void skipBlanks()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\r' || *p_ == '\n' || *p_ == '\t'))
            ++p_;
    }

    bool room() const
    {
        return produced_ < kMaxChars;
    }

    void put(wchar_t ch)
    {
        if (!room())
            return;
        ++produced_;
        out_->back() += ch;
    }

    void paragraph()
    {
        flushBytes();
        if (!room())
            return;
        ++produced_;
        out_->emplace_back();
    }

    void instruct(wchar_t ch)
    {
        if (instruction_.size() < kMaxInstruction)
            instruction_ += ch;
    }

    // A field's result begins: a link when its instruction named an address.
    void beginLink()
    {
        flushBytes();
        linkTarget_ = hyperlinkTarget(instruction_);
        linkStart_ = static_cast<LONG>(produced_);
    }

    void endLink()
    {
        if (links_ && !linkTarget_.empty() && static_cast<LONG>(produced_) > linkStart_)
            links_->push_back(RtfLink{linkStart_, static_cast<LONG>(produced_), linkTarget_});
        linkTarget_.clear();
    }

    // Bytes of the code page gather until something else comes, so a two-byte character is whole.
    void byte(unsigned char c)
    {
        if (codePage_ == 1252 || codePage_ == 0)
        {
            flushBytes();
            put(c >= 0x80 && c < 0xA0 ? static_cast<wchar_t>(kCp1252High[c - 0x80])
                                      : static_cast<wchar_t>(c));
            return;
        }
        if (bytes_.size() < 64)
            bytes_ += static_cast<char>(c);
        else
        {
            flushBytes();
            bytes_ += static_cast<char>(c);
        }
    }

    void flushBytes()
    {
        if (bytes_.empty())
            return;
        std::string in;
        in.swap(bytes_);
        const std::string name = "CP" + std::to_string(codePage_);
        iconv_t cd = iconv_open("WCHAR_T", name.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1))
        {
            for (size_t i = 0; i < in.size(); ++i)
                put(static_cast<unsigned char>(in[i]) < 0x80 ? static_cast<wchar_t>(in[i]) : L'?');
            return;
        }
        std::vector<wchar_t> wide(in.size() + 1);
        char *src = in.data();
        size_t srcLeft = in.size();
        char *dst = reinterpret_cast<char *>(wide.data());
        size_t dstLeft = wide.size() * sizeof(wchar_t);
        while (srcLeft > 0)
        {
            if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1))
                break;
            // A byte the code page does not map is a '?', and reading goes on after it.
            if (dstLeft < sizeof(wchar_t))
                break;
            *reinterpret_cast<wchar_t *>(dst) = L'?';
            dst += sizeof(wchar_t);
            dstLeft -= sizeof(wchar_t);
            ++src;
            --srcLeft;
        }
        iconv_close(cd);
        for (wchar_t *w = wide.data(); reinterpret_cast<char *>(w) < dst; ++w)
            put(*w);
    }

    static bool letter(unsigned char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    bool control(std::vector<Group> &groups)
    {
        if (p_ >= end_)
            return true;
        Group &g = groups.back();
        const unsigned char c = *p_;
        if (!letter(c))
        {
            ++p_;
            switch (c)
            {
            case '\\':
            case '{':
            case '}':
                text(g, static_cast<wchar_t>(c));
                return true;
            case '~':
                text(g, 0x00A0);
                return true;
            case '_':
                text(g, L'-');
                return true;
            case '-':
                return true;
            case '*':
                starred_ = true;
                return true;
            case '\'': {
                int value = 0;
                for (int i = 0; i < 2; ++i)
                {
                    if (p_ >= end_ || !std::isxdigit(*p_))
                        return true; // a broken escape is dropped
                    const unsigned char h = *p_++;
                    value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                if (pendingSkip_ > 0)
                {
                    --pendingSkip_;
                    return true;
                }
                if (g.instruction)
                    instruct(static_cast<wchar_t>(value));
                else if (!g.skip)
                    byte(static_cast<unsigned char>(value));
                return true;
            }
            case '\r':
            case '\n':
                if (!g.skip)
                    paragraph();
                return true;
            default:
                return true;
            }
        }
        std::string word;
        while (p_ < end_ && letter(*p_))
        {
            if (word.size() < kMaxWord)
                word += static_cast<char>(*p_);
            ++p_;
        }
        bool hasNumber = false;
        long long number = 0;
        bool negative = false;
        if (p_ < end_ && *p_ == '-')
        {
            negative = true;
            ++p_;
        }
        int digits = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
        {
            if (digits < 10)
                number = number * 10 + (*p_ - '0');
            ++digits;
            ++p_;
            hasNumber = true;
        }
        number = std::clamp<long long>(negative ? -number : number, -2147483648LL, 2147483647LL);
        if (p_ < end_ && *p_ == ' ')
            ++p_; // the blank that ends a control word belongs to it
        const bool starred = starred_;
        starred_ = false;
        if (pendingSkip_ > 0 && word != "u")
        {
            --pendingSkip_; // a control word stands for one fallback character
            return true;
        }
        if (word == "field" && !g.skip)
        {
            instruction_.clear();
            return true;
        }
        if (word == "fldinst" && !g.skip)
        {
            g.skip = g.instruction = true;
            return true;
        }
        if (word == "fldrslt" && !g.skip && !g.result)
        {
            g.result = true;
            beginLink();
            return true;
        }
        if (skippedDestination(word) || (starred && !g.skip && word != "ud" && word != "upr"))
        {
            g.skip = true;
            return true;
        }
        if (word == "bin")
        {
            // Binary data of the given length: skipped, never past the end.
            const size_t n = hasNumber && number > 0 ? static_cast<size_t>(number) : 0;
            p_ += std::min<size_t>(n, static_cast<size_t>(end_ - p_));
            return true;
        }
        if (word == "ansicpg" && hasNumber && number > 0 && number < 100000)
        {
            flushBytes();
            codePage_ = static_cast<int>(number);
            return true;
        }
        if (word == "uc" && hasNumber)
        {
            g.unicodeSkip = static_cast<int>(std::clamp<long long>(number, 0, 16));
            return true;
        }
        if (word == "u" && hasNumber)
        {
            const long long v = number < 0 ? number + 65536 : number;
            text(g, static_cast<wchar_t>(v & 0xFFFF));
            pendingSkip_ = g.unicodeSkip;
            return true;
        }
        if (g.skip)
            return true;
        if (word == "par" || word == "line" || word == "sect" || word == "page")
            paragraph();
        else if (word == "tab")
            text(g, L'\t');
        else if (word == "emdash")
            text(g, 0x2014);
        else if (word == "endash")
            text(g, 0x2013);
        else if (word == "bullet")
            text(g, 0x2022);
        else if (word == "lquote")
            text(g, 0x2018);
        else if (word == "rquote")
            text(g, 0x2019);
        else if (word == "ldblquote")
            text(g, 0x201C);
        else if (word == "rdblquote")
            text(g, 0x201D);
        else if (word == "emspace" || word == "enspace" || word == "qmspace")
            text(g, L' ');
        return true;
    }

    void text(const Group &g, wchar_t ch)
    {
        if (g.instruction)
        {
            instruct(ch);
            return;
        }
        if (g.skip)
            return;
        flushBytes();
        put(ch);
    }

    const unsigned char *p_;
    const unsigned char *end_;
    std::vector<std::wstring> *out_ = nullptr;
    std::vector<RtfLink> *links_ = nullptr;
    std::wstring instruction_; // the last field's instruction
    std::wstring linkTarget_;  // the address of the field whose result is being read
    LONG linkStart_ = 0;
    size_t produced_ = 0; // characters and paragraph breaks so far: the position in the text
    int codePage_ = 1252;
    std::string bytes_;
    int pendingSkip_ = 0;
    bool starred_ = false;
};

} // namespace

bool readRtf(const unsigned char *data, size_t size, std::vector<std::wstring> *paragraphs,
             std::vector<RtfLink> *links)
{
    paragraphs->clear();
    if (links)
        links->clear();
    if (!data)
        return false;
    Reader reader(data, size);
    return reader.read(paragraphs, links);
}

} // namespace plat::ui
