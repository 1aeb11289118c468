/*
 * Converts registry keys and values to a line-based text form and back, and guards that text with
 * a checksummed last line. formatHiveText writes a bracketed line per key followed by its values,
 * and parseHiveText rebuilds the same list, handing each value line to a Reader cursor. Data that
 * does not fit the readable form of its type is written as raw hex with the type number, so its
 * bytes survive a round trip. sealHiveText appends the marker line, and unsealHiveText checks it
 * and returns the text before it, ready for parsing.
 */
#include "plat/hive_text.h"

#include "plat/wstr.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace plat::hive
{
namespace
{

// Writes the text between quotes in the escaped form that Reader::quoted decodes, so the two must
// be changed together. No raw newline or quote reaches the output, which keeps a value on one line
// and makes its closing quote unambiguous.
void appendQuoted(std::string &out, std::wstring_view text)
{
    out.push_back('"');
    for (WCHAR wc : text)
    {
        uint32_t c = static_cast<uint32_t>(wc);
        switch (c)
        {
        case '\\':
            out += "\\\\";
            continue;
        case '"':
            out += "\\\"";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        {
            char buf[24];
            std::snprintf(buf, sizeof(buf), "\\u{%x}", c);
            out += buf;
        }
        else
            out += wideToUtf8(std::wstring_view(&wc, 1));
    }
    out.push_back('"');
}

// Writes two lowercase digits per byte with commas between them, so 0x0A, 0xFF gives 0a,ff. Empty
// data adds nothing, which Reader::hexBytes reads back as an empty vector.
void appendHexBytes(std::string &out, const std::vector<UCHAR> &data)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i)
    {
        if (i)
            out.push_back(',');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers test for the negative
// result before using it in arithmetic.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A cursor over one line; every reader returns false with a reason on malformed input.
struct Reader
{
    // A view only, so the line's storage must outlive the reader.
    std::string_view s;
    size_t pos = 0;
    std::string why;

    // Returns false so that a caller can record the reason and leave in a single return statement.
    bool fail(std::string reason)
    {
        why = std::move(reason);
        return false;
    }
    bool atEnd() const
    {
        return pos >= s.size();
    }
    // Advances only on a match and sets no reason on a mismatch, so it can probe for optional
    // characters; the caller decides whether a miss is an error.
    bool eat(char c)
    {
        if (pos < s.size() && s[pos] == c)
        {
            ++pos;
            return true;
        }
        return false;
    }

    // Reads a quoted string from the cursor and leaves the cursor just past the closing quote. The
    // output is assigned only on success.
    bool quoted(std::wstring *text)
    {
        if (!eat('"'))
            return fail("expected '\"'");
        std::wstring out;
        size_t runStart = pos;
        // Plain characters are converted a whole run at a time, because a multi-byte UTF-8
        // sequence cannot be decoded byte by byte. Neither a quote nor a backslash byte can occur
        // inside such a sequence, so runs never split one.
        auto flushRun = [&]() { out += utf8ToWide(s.substr(runStart, pos - runStart)); };
        while (true)
        {
            if (atEnd())
                return fail("unterminated string");
            char c = s[pos];
            if (c == '"')
            {
                flushRun();
                ++pos;
                break;
            }
            if (c != '\\')
            {
                ++pos;
                continue;
            }
            // The run must be flushed while the cursor is still on the backslash, or the backslash
            // itself would be copied into the result.
            flushRun();
            ++pos;
            if (atEnd())
                return fail("unterminated escape");
            char e = s[pos++];
            switch (e)
            {
            case '\\':
                out.push_back(L'\\');
                break;
            case '"':
                out.push_back(L'"');
                break;
            case 'n':
                out.push_back(L'\n');
                break;
            case 'r':
                out.push_back(L'\r');
                break;
            case 't':
                out.push_back(L'\t');
                break;
            case 'u': {
                if (!eat('{'))
                    return fail("expected '{' after \\u");
                uint64_t v = 0;
                size_t n = 0;
                // Takes at most eight digits; a ninth is left in place and then fails the test for
                // the closing brace.
                while (!atEnd() && hexDigit(s[pos]) >= 0 && n < 8)
                {
                    v = v * 16 + static_cast<uint64_t>(hexDigit(s[pos++]));
                    ++n;
                }
                if (n == 0 || !eat('}') || v > 0xFFFFFFFFu)
                    return fail("bad \\u{} escape");
                out.push_back(static_cast<WCHAR>(static_cast<uint32_t>(v)));
                break;
            }
            default:
                return fail(std::string("unknown escape \\") + e);
            }
            // The next plain run starts after the escape, so its source characters are not copied
            // as text.
            runStart = pos;
        }
        *text = std::move(out);
        return true;
    }

    // Reads hex digits up to the first other character, which is left for the caller to judge. The
    // limit must not exceed 16, or the 64-bit total would lose its high digits.
    bool hexNumber(size_t maxDigits, uint64_t *value)
    {
        uint64_t v = 0;
        size_t n = 0;
        while (!atEnd() && hexDigit(s[pos]) >= 0)
        {
            if (++n > maxDigits)
                return fail("number too long");
            v = v * 16 + static_cast<uint64_t>(hexDigit(s[pos++]));
        }
        if (n == 0)
            return fail("expected a hex number");
        *value = v;
        return true;
    }

    // Consumes the rest of the line as comma-separated pairs. Nothing at all means empty data, but
    // a trailing comma as in 01, is an error because another byte must follow it.
    bool hexBytes(std::vector<UCHAR> *data)
    {
        data->clear();
        if (atEnd())
            return true;
        while (true)
        {
            if (pos + 2 > s.size() || hexDigit(s[pos]) < 0 || hexDigit(s[pos + 1]) < 0)
                return fail("expected a hex byte");
            data->push_back(static_cast<UCHAR>(hexDigit(s[pos]) * 16 + hexDigit(s[pos + 1])));
            pos += 2;
            if (atEnd())
                return true;
            if (!eat(','))
                return fail("expected ',' between bytes");
        }
    }
};

// Parses name=type:data. On failure the value may be partly filled, so the caller has to discard
// it.
bool parseValueLine(Reader &r, Value *value)
{
    // An unquoted @ stands for the empty name, matching what formatValueName writes.
    if (r.eat('@'))
        value->name.clear();
    else if (!r.quoted(&value->name))
        return false;
    if (value->name.size() > kMaxValueNameChars)
        return r.fail("value name too long");
    if (!r.eat('='))
        return r.fail("expected '='");
    // The search starts after the name and the equals sign, so a colon inside a quoted name cannot
    // be taken for the end of the type.
    size_t colon = r.s.find(':', r.pos);
    if (colon == std::string_view::npos)
        return r.fail("expected a type and ':'");
    std::string_view kind = r.s.substr(r.pos, colon - r.pos);
    r.pos = colon + 1;
    if (kind == "dword" || kind == "qword")
    {
        uint64_t v;
        bool dword = kind == "dword";
        if (!r.hexNumber(dword ? 8 : 16, &v))
            return false;
        value->type = dword ? REG_DWORD : REG_QWORD;
        value->data.resize(dword ? 4 : 8);
        // Stores the number lowest byte first whatever the host's byte order: dword:00000001
        // becomes the bytes 01 00 00 00.
        for (size_t i = 0; i < value->data.size(); ++i)
            value->data[i] = static_cast<UCHAR>(v >> (8 * i));
    }
    else if (kind == "sz" || kind == "expand_sz")
    {
        std::wstring text;
        if (!r.quoted(&text))
            return false;
        value->type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
        value->data = stringData(text);
    }
    else if (kind == "multi_sz")
    {
        std::vector<std::wstring> items;
        // A line that ends right after the colon gives an empty list, which is how formatValueData
        // writes a list without strings.
        while (!r.atEnd())
        {
            if (!items.empty() && !r.eat(','))
                return r.fail("expected ',' between strings");
            std::wstring item;
            if (!r.quoted(&item))
                return false;
            // In the stored form an empty string marks the end of the list, and an embedded
            // terminator would split one string into two, so neither could be read back as
            // written.
            if (item.empty() || item.find(L'\0') != std::wstring::npos)
                return r.fail("a multi_sz string cannot be empty or hold a terminator");
            items.push_back(std::move(item));
        }
        value->type = REG_MULTI_SZ;
        value->data = multiStringData(items);
    }
    else if (kind == "hex")
    {
        value->type = REG_BINARY;
        if (!r.hexBytes(&value->data))
            return false;
    }
    else if (kind.size() > 5 && kind.substr(0, 4) == "hex(" && kind.back() == ')')
    {
        // The size test above guarantees at least one character between the parentheses: hex(4)
        // has six characters, leaving a one-character view at offset 4. Requiring the inner reader
        // to reach its end rejects stray characters after the digits.
        Reader t{kind.substr(4, kind.size() - 5)};
        uint64_t type;
        if (!t.hexNumber(8, &type) || !t.atEnd())
            return r.fail("bad type in hex(...)");
        value->type = static_cast<ULONG>(type);
        if (!r.hexBytes(&value->data))
            return false;
    }
    else
        return r.fail("unknown value type '" + std::string(kind) + "'");
    // The string and number forms stop at the end of their own syntax, so leftovers such as a
    // second string after sz are caught here.
    if (!r.atEnd())
        return r.fail("unexpected text after the value");
    return true;
}

// Accepts an empty path, and otherwise requires each backslash-separated part to be non-empty,
// within the length limit and free of control characters. A leading, trailing or doubled backslash
// therefore fails as an empty name.
bool validKeyPath(std::wstring_view path, std::string *why)
{
    if (path.empty())
        return true;
    size_t start = 0;
    while (true)
    {
        size_t end = path.find(L'\\', start);
        std::wstring_view part = path.substr(start, end == std::wstring_view::npos ? end : end - start);
        if (part.empty())
        {
            *why = "empty key name in path";
            return false;
        }
        if (part.size() > kMaxKeyNameChars)
        {
            *why = "key name too long";
            return false;
        }
        for (WCHAR c : part)
            if (static_cast<uint32_t>(c) < 0x20)
            {
                *why = "control character in key name";
                return false;
            }
        if (end == std::wstring_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

// The vector starts zeroed and has room for one extra character, so the terminator is already in
// place after the copy.
std::vector<UCHAR> stringData(std::wstring_view text)
{
    std::vector<UCHAR> data((text.size() + 1) * sizeof(WCHAR));
    std::memcpy(data.data(), text.data(), text.size() * sizeof(WCHAR));
    return data;
}

// Each string gets its own terminator and stringData adds the one that closes the list: a and b
// become a, 0, b, 0, 0. An empty list is a single terminator.
std::vector<UCHAR> multiStringData(const std::vector<std::wstring> &items)
{
    std::wstring all;
    for (const std::wstring &item : items)
    {
        all += item;
        all.push_back(L'\0');
    }
    return stringData(all);
}

// Accepts only data that stringData would produce from text without embedded terminators. Odd
// sizes, a missing terminator or an inner one return false, and formatValueData then falls back to
// hex.
bool readString(const std::vector<UCHAR> &data, std::wstring *text)
{
    if (data.size() < sizeof(WCHAR) || data.size() % sizeof(WCHAR) != 0)
        return false;
    std::wstring s(data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(s.data(), data.data(), data.size());
    if (s.back() != L'\0')
        return false;
    s.pop_back();
    if (s.find(L'\0') != std::wstring::npos)
        return false;
    *text = std::move(s);
    return true;
}

bool readMultiString(const std::vector<UCHAR> &data, std::vector<std::wstring> *items)
{
    if (data.size() < sizeof(WCHAR) || data.size() % sizeof(WCHAR) != 0)
        return false;
    std::wstring s(data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(s.data(), data.data(), data.size());
    std::vector<std::wstring> out;
    size_t pos = 0;
    while (true)
    {
        size_t end = s.find(L'\0', pos);
        if (end == std::wstring::npos)
            return false;
        // An empty string closes the list and must be the last character; anything after it would
        // be lost in the readable form, so it is refused.
        if (end == pos)
        {
            if (end + 1 != s.size())
                return false;
            break;
        }
        out.emplace_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    *items = std::move(out);
    return true;
}

std::string formatValueName(std::wstring_view name)
{
    if (name.empty())
        return "@";
    std::string out;
    appendQuoted(out, name);
    return out;
}

// Uses the readable form only when parsing it would restore the exact bytes. Otherwise the type
// number and raw bytes are written, so a REG_DWORD holding three bytes comes out as hex(4):
// followed by those bytes.
std::string formatValueData(ULONG type, const std::vector<UCHAR> &data)
{
    std::string out;
    char buf[40];
    if (type == REG_DWORD && data.size() == 4)
    {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(data[i]) << (8 * i);
        std::snprintf(buf, sizeof(buf), "dword:%08x", v);
        return buf;
    }
    if (type == REG_QWORD && data.size() == 8)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v |= static_cast<uint64_t>(data[i]) << (8 * i);
        std::snprintf(buf, sizeof(buf), "qword:%016llx", static_cast<unsigned long long>(v));
        return buf;
    }
    std::wstring text;
    if ((type == REG_SZ || type == REG_EXPAND_SZ) && readString(data, &text))
    {
        out = type == REG_SZ ? "sz:" : "expand_sz:";
        appendQuoted(out, text);
        return out;
    }
    std::vector<std::wstring> items;
    if (type == REG_MULTI_SZ && readMultiString(data, &items))
    {
        out = "multi_sz:";
        for (size_t i = 0; i < items.size(); ++i)
        {
            if (i)
                out.push_back(',');
            appendQuoted(out, items[i]);
        }
        return out;
    }
    if (type == REG_BINARY)
        out = "hex:";
    else
    {
        std::snprintf(buf, sizeof(buf), "hex(%x):", type);
        out = buf;
    }
    appendHexBytes(out, data);
    return out;
}

// Writes keys and values in the order given. The heading becomes a comment line, which
// parseHiveText skips.
std::string formatHiveText(const std::vector<TextKey> &keys, std::string_view heading)
{
    std::string out;
    if (!heading.empty())
    {
        out += "; ";
        out += heading;
        out += "\n";
    }
    for (const TextKey &key : keys)
    {
        out += "\n[";
        out += wideToUtf8(key.path);
        out += "]\n";
        for (const Value &v : key.values)
        {
            out += formatValueName(v.name);
            out.push_back('=');
            out += formatValueData(v.type, v.data);
            out.push_back('\n');
        }
    }
    return out;
}

namespace
{

// Starts with a semicolon, so the parser treats the marker line as a comment.
const char kEndMarker[] = "; end of hive, crc32 ";

uint32_t crc32(std::string_view bytes)
{
    // Built once, on the first call; each entry is the effect of shifting one byte through the
    // CRC, low bit first.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (char ch : bytes)
        c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Pads the checksum to eight digits, which gives the marker the fixed length unsealHiveText relies
// on. An empty body yields 00000000.
std::string markerFor(std::string_view body)
{
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%08x", crc32(body));
    return std::string(kEndMarker) + hex + "\n";
}

} // namespace

std::string sealHiveText(std::string text)
{
    // The marker must begin its own line, and the added newline has to be in place before the
    // checksum is taken because it counts as part of the body.
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    text += markerFor(text);
    return text;
}

// On success the body is a view into the given text, so that text must stay alive while the body
// is used. On failure the body is left untouched, and the error pointer may be null.
bool unsealHiveText(std::string_view text, std::string_view *body, std::string *error)
{
    // Prefix without its terminating zero, eight checksum digits and the newline: 21 + 8 + 1 = 30
    // characters.
    size_t markerLength = sizeof(kEndMarker) - 1 + 8 + 1;
    size_t start = text.size() >= markerLength ? text.size() - markerLength : std::string_view::npos;
    if (start == std::string_view::npos || text.substr(start, sizeof(kEndMarker) - 1) != kEndMarker ||
        text.back() != '\n' || (start > 0 && text[start - 1] != '\n'))
    {
        if (error)
            *error =
                text.empty() ? "the hive file is empty" : "the hive file has no end marker: it was cut short";
        return false;
    }
    std::string_view content = text.substr(0, start);
    // Rebuilding the whole marker and comparing it checks the checksum and its exact spelling
    // together, so uppercase digits do not match.
    if (text.substr(start) != markerFor(content))
    {
        if (error)
            *error = "the hive file does not match its checksum: it was changed or damaged";
        return false;
    }
    *body = content;
    return true;
}

// Builds the list locally and hands it over only when all lines have parsed, so a failure leaves
// the caller's keys unchanged. Repeated keys or values are not merged; they stay as separate
// entries in file order.
NTSTATUS parseHiveText(std::string_view text, std::vector<TextKey> *keys, std::string *error)
{
    std::vector<TextKey> out;
    size_t lineNo = 0;
    size_t pos = 0;
    auto corrupt = [&](const std::string &why) {
        if (error)
            *error = "line " + std::to_string(lineNo) + ": " + why;
        return STATUS_REGISTRY_CORRUPT;
    };
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++lineNo;
        // Dropping the carriage return accepts CRLF files. Spaces inside a quoted string are
        // unaffected, since the closing quote comes after them.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[')
        {
            // A lone [ also fails here, so the line has at least two characters when its length is
            // reduced by two below. Only the last character is tested, so a ] inside the path is
            // kept.
            if (line.back() != ']')
                return corrupt("a key line must end with ']'");
            std::wstring path = utf8ToWide(line.substr(1, line.size() - 2));
            std::string why;
            if (!validKeyPath(path, &why))
                return corrupt(why);
            out.push_back(TextKey{std::move(path), {}});
            continue;
        }
        // Values belong to the most recent key line, so there must be one before the back of the
        // list is used.
        if (out.empty())
            return corrupt("a value before the first key");
        Reader r{line};
        Value value;
        if (!parseValueLine(r, &value))
            return corrupt(r.why);
        out.back().values.push_back(std::move(value));
    }
    *keys = std::move(out);
    return STATUS_SUCCESS;
}

} // namespace plat::hive
