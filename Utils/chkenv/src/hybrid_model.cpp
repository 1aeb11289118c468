// The hybrid-drive model patterns: the built-in table and the optional INI list.
#include "restricted_disk_info.h"

#include "chk_log.h"
#include "chk_text.h"
#include "strsafe.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <new>
#include <vector>

namespace
{

// Only the first 40 characters of a model take part in matching, which is the length of the model
// field in an ATA identify reply.
constexpr size_t kModelChars = 40;
const WCHAR kSection[] = L"Pelmora HybridHDD List";
const WCHAR kCountKey[] = L"NUM_OF_HYBRID-HDD";
constexpr WCHAR kEntryPrefix[] = L"HYBRID-HDD_";
// "ST1000LX003" fits the first pattern: "ST", then "LX003" somewhere after it. The second needs a
// blank right after an H, which the blank padding behind a short model name supplies.
const WCHAR *const kBuiltInPatterns[] = {L"ST*LX003", L"ZANDOVA VR*H *"};

std::atomic<LPCWSTR> g_hybridListFile{nullptr};

// The number n of an entry key as the walk names it ("HYBRID-HDD_%d"), or -1.
long long EntryNumber(std::wstring_view key)
{
    constexpr std::wstring_view prefix = kEntryPrefix;
    if (!ChkStartsWithNoCase(key, prefix))
        return -1;
    std::wstring_view digits = key.substr(prefix.size());
    // Only the spelling that "%d" produces counts: "HYBRID-HDD_01" gives -1, because the walk
    // would ask for "HYBRID-HDD_1". Ten digits are enough for INT_MAX and cannot overflow the
    // 64-bit sum.
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == L'0'))
        return -1;
    long long value = 0;
    for (WCHAR c : digits)
    {
        if (c < L'0' || c > L'9')
            return -1;
        value = value * 10 + (c - L'0');
    }
    return value <= INT_MAX ? value : -1;
}

// The highest entry number among the section's keys, or -1. The walk stops there: every entry
// after it is missing, so reading on would only skip empty entries.
long long LastEntryNumber(LPCWSTR pszIniFile)
{
    std::vector<WCHAR> keys;
    DWORD size = 4096;
    DWORD length = 0;
    for (;;)
    {
        try
        {
            keys.assign(size, L'\0');
        }
        catch (const std::bad_alloc &)
        {
            break;
        }
        // A null key name asks for the names of all keys in the section, each ended by a zero,
        // with one more zero after the last.
        length = GetPrivateProfileStringW(kSection, nullptr, L"", keys.data(), size, pszIniFile);
        // A cut list is reported as size - 2, so 4094 for a buffer of 4096 means doubling and
        // reading again. The upper limit ends the doubling before the DWORD would wrap to 0.
        if (length + 2 < size || size > 0x40000000)
            break;
        size *= 2; // the list was cut
    }
    long long last = -1;
    for (size_t at = 0; at < keys.size() && keys[at] != L'\0';)
    {
        size_t end = std::find(keys.begin() + at, keys.end(), L'\0') - keys.begin();
        last = std::max(last, EntryNumber(std::wstring_view(keys.data() + at, end - at)));
        at = end + 1;
    }
    return last;
}

BOOL FindIniModel(std::wstring_view model, LPCWSTR pszIniFile)
{
    UINT count = GetPrivateProfileIntW(kSection, kCountKey, 0, pszIniFile);
    if (count == 0)
    {
        CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd() : File Nothing [%s].", pszIniFile);
        return FALSE;
    }
    long long last = LastEntryNumber(pszIniFile);
    // The smaller bound wins: with a count of 1000 and keys 0, 1 and 5 the walk covers 0 to 5. A
    // section without entry keys gives last = -1 and no step at all.
    long long entries = std::min<long long>(count, last + 1);
    for (long long n = 0; n < entries; ++n)
    {
        WCHAR key[32];
        StringCchPrintfW(key, 32, L"%s%d", kEntryPrefix, static_cast<int>(n));
        WCHAR pattern[MAX_PATH] = {};
        GetPrivateProfileStringW(kSection, key, L"", pattern, MAX_PATH, pszIniFile);
        // A gap in the numbering is skipped, not taken as the end. An empty pattern must not reach
        // isHybridModel(), where it would be a prefix of length zero.
        if (pattern[0] == L'\0')
        {
            CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd() : No Model Name : [%s].", key);
            continue;
        }
        if (CRestrictedDiskInfo::isHybridModel(model, pattern))
            return TRUE;
    }
    return FALSE;
}

} // namespace

// Only the pointer is kept, so the caller's text must stay alive and unchanged as long as lookups
// may run. Release here and acquire in the getter let another thread see the text behind the
// pointer.
void CRestrictedDiskInfo::setHybridListFile(LPCWSTR pszIniFile)
{
    g_hybridListFile.store(pszIniFile, std::memory_order_release);
}

LPCWSTR CRestrictedDiskInfo::getHybridListFile()
{
    return g_hybridListFile.load(std::memory_order_acquire);
}

// Without a star the pattern is a prefix and case is ignored. With a star its pieces must occur in
// order, compared case-sensitively; neither the first nor the last piece is tied to an end of the
// model.
BOOL CRestrictedDiskInfo::isHybridModel(std::wstring_view model, std::wstring_view pattern)
{
    model = model.substr(0, std::min(model.size(), kModelChars));
    size_t star = pattern.find(L'*');
    if (star == std::wstring_view::npos)
    {
        CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd() : Model Name [%.*s] : [%.*s]",
                  static_cast<int>(model.size()), model.data(), static_cast<int>(pattern.size()),
                  pattern.data());
        return pattern.size() <= model.size() && ChkEqualNoCase(model.substr(0, pattern.size()), pattern);
    }
    size_t position = 0;
    std::wstring_view rest = pattern;
    for (;;)
    {
        // The remaining pattern holds a star each time the loop gets here, so star is a real
        // index. Searching from position keeps the pieces from overlapping.
        star = rest.find(L'*');
        size_t found = model.find(rest.substr(0, star), position);
        if (found == std::wstring_view::npos)
            return FALSE;
        position = found + star;
        rest = rest.substr(star + 1);
        if (rest.empty())
        {
            CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd() : *** HybridHdd(1) ***");
            return TRUE;
        }
        if (rest.find(L'*') == std::wstring_view::npos)
        {
            if (model.find(rest, position) == std::wstring_view::npos)
                return FALSE;
            CHK_TRACE(L"CRestrictedDiskInfo::chkHybridHdd() : *** HybridHdd(2) ***");
            return TRUE;
        }
    }
}

// The INI list can only add matches: when it has none, or no file is given, the built-in patterns
// still decide.
BOOL CRestrictedDiskInfo::findHybridModel(std::wstring_view model, LPCWSTR pszIniFile)
{
    if (pszIniFile && FindIniModel(model, pszIniFile))
        return TRUE;
    for (const WCHAR *pattern : kBuiltInPatterns)
        if (isHybridModel(model, pattern))
            return TRUE;
    return FALSE;
}
