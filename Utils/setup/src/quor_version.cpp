/*
 * Turns version texts into packed numbers, orders those numbers and prints them again. The parsing
 * functions share one splitter, while the two comparisons take packed values: one orders the
 * builds and uses major.minor as a cross-check, the other looks at major and minor alone. The
 * number after the hyphen has no place in the packed form and is read separately from the text.
 */
#include "quor_version.h"

#include "debug_log.h"

#include <vector>

namespace
{

// The numbers of a version text, split at v, V, '.' and '-' (empty pieces skipped), each read as
// an unsigned decimal up to its first non-digit; at most `limit` of them.
std::vector<DWORD> versionFields(LPCWSTR pszVersion, size_t limit)
{
    // "V2.0.0001-0059" gives 2, 0, 1, 59. A piece without leading digits still counts as a field,
    // with value 0, so later fields keep their positions. A null text gives no fields.
    std::vector<DWORD> fields;
    if (!pszVersion)
        return fields;
    std::wstring copy(pszVersion);
    size_t i = 0;
    while (i < copy.size() && fields.size() < limit)
    {
        auto separator = [](wchar_t c) { return c == L'v' || c == L'V' || c == L'.' || c == L'-'; };
        while (i < copy.size() && separator(copy[i]))
            ++i;
        if (i >= copy.size())
            break;
        size_t end = i;
        while (end < copy.size() && !separator(copy[end]))
            ++end;
        DWORD value = 0;
        for (size_t k = i; k < end && copy[k] >= L'0' && copy[k] <= L'9'; ++k)
            value = value * 10 + static_cast<DWORD>(copy[k] - L'0');
        fields.push_back(value);
        i = end;
    }
    return fields;
}

} // namespace

DWORD parseVersion(LPCWSTR pszVersion)
{
    // Missing fields become 0, so "V2.1" packs to 0x210000; a null text gives 0, no version.
    std::vector<DWORD> f = versionFields(pszVersion, 3);
    f.resize(3, 0);
    return (f[0] & 0xF) << 20 | (f[1] & 0xF) << 16 | (f[2] & 0xFFFF);
}

DWORD getVersionField3(LPCWSTR pszVersion)
{
    std::vector<DWORD> f = versionFields(pszVersion, 4);
    return f.size() >= 3 ? f[2] : 0;
}

DWORD getVersionField4(LPCWSTR pszVersion)
{
    std::vector<DWORD> f = versionFields(pszVersion, 4);
    return f.size() >= 4 ? f[3] : 0;
}

int compareQuorVersionNumber(DWORD dwSetup, DWORD dwInstalled)
{
    // With setup 2.1.5 over installed 2.0.9 the build gives -1 but major.minor gives 21 against
    // 20, so the result is -2. Equal builds under different major.minor also give -2.
    int c = quorBuild(dwInstalled) < quorBuild(dwSetup)   ? 1
            : quorBuild(dwSetup) < quorBuild(dwInstalled) ? -1
                                                          : 0;
    DWORD d = quorMajor(dwSetup) * 10 + quorMinor(dwSetup);
    DWORD e = quorMajor(dwInstalled) * 10 + quorMinor(dwInstalled);
    int result = (c == 1 && d < e) || (c == -1 && e < d) || (c == 0 && d != e) ? -2 : c;
    WriteDebugLog(L"compareQuorVersionNumber() : setup 0x%X, installed 0x%X = %d", dwSetup, dwInstalled,
                  result);
    return result;
}

DWORD compareQuorMajorVersionNumber(void *, DWORD dwSetup, DWORD dwInstalled)
{
    DWORD result;
    // Nothing installed counts as equal, because InitInstance refuses on a nonzero result.
    if (dwInstalled == 0)
    {
        WriteDebugLog(L"compareQuorMajorVersionNumber() : New Install");
        return QUOR_SETUP_VERSION_MAJOR_AND_MINOR_EQU;
    }
    if (quorMajor(dwSetup) != quorMajor(dwInstalled))
    {
        WriteDebugLog(L"compareQuorMajorVersionNumber() : QUOR_SETUP_VERSION_MAJOR_NOT_MINOR_EQU");
        result = QUOR_SETUP_VERSION_MAJOR_NOT_MINOR_EQU;
    }
    else if (quorMinor(dwSetup) == quorMinor(dwInstalled))
    {
        WriteDebugLog(L"compareQuorMajorVersionNumber() : QUOR_SETUP_VERSION_MAJOR_AND_MINOR_EQU");
        result = QUOR_SETUP_VERSION_MAJOR_AND_MINOR_EQU;
    }
    else if (quorMinor(dwSetup) < quorMinor(dwInstalled))
    {
        WriteDebugLog(L"compareQuorMajorVersionNumber() : QUOR_SETUP_VERSION_MAJOR_EQU_MINOR_OLD");
        result = QUOR_SETUP_VERSION_MAJOR_EQU_MINOR_OLD;
    }
    else
    {
        WriteDebugLog(L"compareQuorMajorVersionNumber() : QUOR_SETUP_VERSION_MAJOR_EQU_MINOR_NEW");
        result = QUOR_SETUP_VERSION_MAJOR_EQU_MINOR_NEW;
    }
    return result;
}

CString formatQuorVersion(DWORD dwPacked)
{
    // 0x200001 becomes "V2.0.0001".
    WCHAR text[260] = {};
    FormatBounded(text, 260, L"V%01d.%01d.%04d", quorMajor(dwPacked), quorMinor(dwPacked),
                  quorBuild(dwPacked));
    return CString(text);
}
