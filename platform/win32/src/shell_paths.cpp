// The shell's path helpers over text.
#include "shlwapi.h"

#include "win_paths.h"

#include <cwchar>
#include <system_error>

namespace
{

// Splits and classifies Windows paths as text, mostly without touching the disk; only
// PathIsDirectoryEmptyW asks the file system. rootLength marks the part that PathRemoveFileSpecW
// must not cut into, and PathStripToRootW repeats that cut until PathIsRootW agrees. Both edit the
// caller's buffer in place and only ever shorten it. The path splitting takes the backslash alone
// as a separator.
bool isSlash(wchar_t c)
{
    return c == L'\\';
}

// How many characters of `path` its root takes: "\\server\share", "X:\", "X:", "\" or none.
size_t rootLength(const wchar_t *path, size_t length)
{
    if (length >= 2 && isSlash(path[0]) && isSlash(path[1]))
    {
        // Passes the server, one backslash and the share. For "\\srv\share\x" it stops at 5, moves
        // to 6 and ends at 11, before the backslash after the share.
        size_t at = 2;
        for (int part = 0; part < 2 && at <= length; ++part)
        {
            while (at < length && !isSlash(path[at]))
                ++at;
            if (part == 0 && at < length)
                ++at;
        }
        return at;
    }
    if (length >= 2 && path[1] == L':')
        return length >= 3 && isSlash(path[2]) ? 3 : 2;
    return length >= 1 && isSlash(path[0]) ? 1 : 0;
}

} // namespace

BOOL WINAPI PathIsUNCW(LPCWSTR pszPath)
{
    if (!pszPath || !isSlash(pszPath[0]) || !isSlash(pszPath[1]))
        return FALSE;
    // Behind "\\?\" only "UNC\" in capitals makes a network path; "\\?\C:\" is a local one.
    if (pszPath[2] == L'?' && isSlash(pszPath[3]))
        return std::wcsncmp(pszPath + 4, L"UNC\\", 4) == 0;
    // "\\.\" leads to devices, not to a server.
    return pszPath[2] != L'.' || !isSlash(pszPath[3]);
}

BOOL WINAPI PathIsRootW(LPCWSTR pszPath)
{
    if (!pszPath || !*pszPath)
        return FALSE;
    const size_t length = std::wcslen(pszPath);
    if (length == 1)
        return isSlash(pszPath[0]);
    if (length == 3 && pszPath[1] == L':' && isSlash(pszPath[2]))
        return TRUE;
    if (!isSlash(pszPath[0]) || !isSlash(pszPath[1]))
        return FALSE;
    // "\\server", "\\server\share" or "\\server\share\": at most one backslash after the server.
    size_t separators = 0;
    for (size_t i = 2; i < length; ++i)
        if (isSlash(pszPath[i]) && i + 1 < length)
            ++separators;
    return separators <= 1;
}

BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath)
{
    if (!pszPath || !*pszPath)
        return FALSE;
    const size_t length = std::wcslen(pszPath);
    const size_t root = rootLength(pszPath, length);
    // The value length means that no backslash was found behind the root. "C:\a\b" is cut at 4 to
    // "C:\a", then at the root to "C:\", and after that nothing is left to remove.
    size_t last = length;
    for (size_t i = root; i < length; ++i)
        if (isSlash(pszPath[i]))
            last = i;
    if (last < length)
    {
        pszPath[last] = L'\0';
        return TRUE;
    }
    if (length > root)
    {
        pszPath[root] = L'\0';
        return TRUE;
    }
    return FALSE;
}

BOOL WINAPI PathStripToRootW(LPWSTR pszPath)
{
    if (!pszPath)
        return FALSE;
    // Each round shortens the text, so the loop ends. A relative "a\b" becomes "a", then empty,
    // and the result is FALSE.
    while (!PathIsRootW(pszPath))
        if (!PathRemoveFileSpecW(pszPath))
            return FALSE;
    return TRUE;
}

UINT WINAPI PathGetCharTypeW(WCHAR ch)
{
    if (ch < 0x20 || ch == L'"' || ch == L'<' || ch == L'>' || ch == L'|')
        return GCT_INVALID;
    if (ch == L'*' || ch == L'?')
        return GCT_WILD;
    if (ch == L'\\' || ch == L'/' || ch == L':')
        return GCT_SEPARATOR;
    // wcschr would also match a zero character, but that was already returned as invalid above.
    if (ch >= 0x7F || std::wcschr(L" ;,+=[]", ch))
        return GCT_LFNCHAR;
    return GCT_LFNCHAR | GCT_SHORTCHAR;
}

BOOL WINAPI PathIsDirectoryEmptyW(LPCWSTR pszPath)
{
    if (!pszPath)
        return FALSE;
    DWORD error;
    auto folder = plat::win32::resolvePath(pszPath, error);
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec))
        return FALSE;
    return std::filesystem::is_empty(*folder, ec) && !ec;
}

int WINAPI StrToIntW(LPCWSTR pszSrc)
{
    if (!pszSrc)
        return 0;
    bool negative = *pszSrc == L'-';
    if (negative)
        ++pszSrc;
    unsigned value = 0; // wraps past the int range, as the shell's own does
    for (; *pszSrc >= L'0' && *pszSrc <= L'9'; ++pszSrc)
        value = value * 10 + static_cast<unsigned>(*pszSrc - L'0');
    // Negating as unsigned avoids signed overflow: "-2147483648" comes out as the smallest int.
    return static_cast<int>(negative ? 0u - value : value);
}
