// Initialization files: read whole at each call, as the calls are rare and the files small.
#include "windows.h"

#include "plat/wstr.h"
#include "win_paths.h"

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace
{

struct Entry
{
    std::wstring key;
    std::wstring value;
};

struct Section
{
    std::wstring name;
    std::vector<Entry> entries;
};

std::wstring decode(const std::string &bytes)
{
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
    {
        std::wstring text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        {
            char32_t unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1])
                                                                       << 8;
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size())
            {
                char32_t low =
                    static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
                if (low >= 0xDC00 && low < 0xE000)
                {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            text.push_back(static_cast<wchar_t>(unit));
        }
        return text;
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return plat::utf8ToWide(std::string_view(bytes).substr(3));
    return plat::ansiToWide(bytes);
}

bool blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

std::wstring trim(std::wstring_view text)
{
    size_t first = 0, last = text.size();
    while (first < last && blank(text[first]))
        ++first;
    while (last > first && blank(text[last - 1]))
        --last;
    return std::wstring(text.substr(first, last - first));
}

std::wstring unquote(std::wstring value)
{
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::vector<Section> parse(const std::wstring &text)
{
    std::vector<Section> sections;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find_first_of(L"\r\n", at);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = trim(std::wstring_view(text).substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == L';')
            continue;
        if (line[0] == L'[')
        {
            size_t close = line.find(L']');
            sections.push_back({trim(std::wstring_view(line).substr(
                                    1, close == std::wstring::npos ? std::wstring::npos : close - 1)),
                                {}});
            continue;
        }
        if (sections.empty())
            continue; // lines before the first section belong to none
        size_t equals = line.find(L'=');
        if (equals == std::wstring::npos)
            sections.back().entries.push_back({line, L""});
        else
            sections.back().entries.push_back({trim(std::wstring_view(line).substr(0, equals)),
                                               unquote(trim(std::wstring_view(line).substr(equals + 1)))});
    }
    return sections;
}

std::optional<std::vector<Section>> load(LPCWSTR fileName)
{
    if (!fileName || !*fileName)
        return std::nullopt;
    std::wstring path = fileName;
    if (path.find_first_of(L"\\/:") == std::wstring::npos)
        path = L"C:\\Windows\\" + path;
    DWORD error;
    auto file = plat::win32::resolvePath(path, error);
    if (!file)
        return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(decode(bytes));
}

const Section *findSection(const std::vector<Section> &sections, LPCWSTR name)
{
    std::wstring wanted = trim(name);
    for (const Section &s : sections)
        if (plat::equalsNoCase(s.name, wanted))
            return &s;
    return nullptr;
}

const Entry *findEntry(const Section &section, LPCWSTR key)
{
    std::wstring wanted = trim(key);
    for (const Entry &e : section.entries)
        if (plat::equalsNoCase(e.key, wanted))
            return &e;
    return nullptr;
}

DWORD copyValue(const std::wstring &value, LPWSTR buffer, DWORD size)
{
    size_t count = std::min<size_t>(value.size(), size - 1);
    std::wmemcpy(buffer, value.data(), count);
    buffer[count] = L'\0';
    return static_cast<DWORD>(count);
}

// Names each terminated, the list ended by one more terminator; cut to fit with both terminators.
DWORD copyList(const std::vector<std::wstring> &names, LPWSTR buffer, DWORD size)
{
    std::wstring list;
    for (const std::wstring &n : names)
        list.append(n).push_back(L'\0');
    if (list.size() + 1 <= size)
    {
        std::wmemcpy(buffer, list.data(), list.size());
        buffer[list.size()] = L'\0';
        return static_cast<DWORD>(list.size());
    }
    if (size < 2)
    {
        buffer[0] = L'\0';
        return 0;
    }
    std::wmemcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = L'\0';
    buffer[size - 1] = L'\0';
    return size - 2;
}

} // namespace

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName)
{
    if (!lpReturnedString || nSize == 0)
        return 0;
    auto sections = load(lpFileName);
    if (!lpAppName)
    {
        std::vector<std::wstring> names;
        if (sections)
            for (const Section &s : *sections)
                names.push_back(s.name);
        return copyList(names, lpReturnedString, nSize);
    }
    const Section *section = sections ? findSection(*sections, lpAppName) : nullptr;
    if (!lpKeyName)
    {
        std::vector<std::wstring> names;
        if (section)
            for (const Entry &e : section->entries)
                names.push_back(e.key);
        return copyList(names, lpReturnedString, nSize);
    }
    const Entry *entry = section ? findEntry(*section, lpKeyName) : nullptr;
    if (entry)
        return copyValue(entry->value, lpReturnedString, nSize);
    std::wstring fallback = lpDefault ? lpDefault : L"";
    while (!fallback.empty() && fallback.back() == L' ')
        fallback.pop_back();
    SetLastError(ERROR_FILE_NOT_FOUND);
    return copyValue(fallback, lpReturnedString, nSize);
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName)
{
    if (!lpAppName || !lpKeyName)
        return static_cast<UINT>(nDefault);
    auto sections = load(lpFileName);
    const Section *section = sections ? findSection(*sections, lpAppName) : nullptr;
    const Entry *entry = section ? findEntry(*section, lpKeyName) : nullptr;
    if (!entry)
        return static_cast<UINT>(nDefault);
    std::wstring_view text = entry->value;
    bool negative = false;
    if (!text.empty() && (text[0] == L'-' || text[0] == L'+'))
    {
        negative = text[0] == L'-';
        text.remove_prefix(1);
    }
    unsigned base = 10;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
    {
        base = 16;
        text.remove_prefix(2);
    }
    uint32_t value = 0; // wraps as a 32-bit number does
    for (wchar_t c : text)
    {
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<unsigned>(c - L'0');
        else if (base == 16 && c >= L'a' && c <= L'f')
            digit = static_cast<unsigned>(c - L'a' + 10);
        else if (base == 16 && c >= L'A' && c <= L'F')
            digit = static_cast<unsigned>(c - L'A' + 10);
        else
            break;
        value = value * base + digit;
    }
    return negative ? 0u - value : value;
}
