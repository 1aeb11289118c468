// Special folders, their item lists, and SHCreateDirectoryEx.
#include "shlobj.h"

#include "machine_config.h"
#include "win_paths.h"

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <system_error>

namespace
{

// An item list of ours: one item holding this marker and the path, then the empty item.
constexpr char kMarker[8] = {'P', 'E', 'L', 'P', 'A', 'T', 'H', '1'};

// Flag bits are masked off first, so an id combined with CSIDL_FLAG_CREATE still finds its folder.
// An id outside this table gives nullopt, which specialFolder turns into E_INVALIDARG.
std::optional<std::wstring> folderOf(int csidl)
{
    switch (csidl & ~CSIDL_FLAG_MASK)
    {
    case CSIDL_PROGRAM_FILES:
        return L"C:\\Program Files";
    // An x86 machine has a single program folder, so both ids lead to the same path there.
    case CSIDL_PROGRAM_FILESX86:
        return plat::win32::machineIsX86() ? L"C:\\Program Files" : L"C:\\Program Files (x86)";
    case CSIDL_PROGRAM_FILES_COMMON:
        return L"C:\\Program Files\\Common Files";
    case CSIDL_COMMON_APPDATA:
        return L"C:\\ProgramData";
    case CSIDL_COMMON_STARTMENU:
        return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu";
    case CSIDL_COMMON_PROGRAMS:
        return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    case CSIDL_COMMON_DESKTOPDIRECTORY:
        return L"C:\\Users\\Public\\Desktop";
    case CSIDL_WINDOWS:
        return L"C:\\Windows";
    case CSIDL_SYSTEM:
        return L"C:\\Windows\\System32";
    default:
        return std::nullopt;
    }
}

bool folderExists(const std::wstring &path)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so it must be ruled out
    // before that bit is tested.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder's path, made when asked: S_OK, E_INVALIDARG or E_FAIL.
HRESULT specialFolder(int csidl, bool create, std::wstring *path)
{
    auto folder = folderOf(csidl);
    if (!folder)
        return E_INVALIDARG;
    if (!folderExists(*folder))
    {
        if (!create)
            return E_FAIL;
        int made = SHCreateDirectoryExW(nullptr, folder->c_str(), nullptr);
        // The folder may have appeared between the check and the creation, so ERROR_ALREADY_EXISTS
        // counts as success. Other codes go back as an HRESULT, with the output path untouched.
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS)
            return HRESULT_FROM_WIN32(static_cast<ULONG>(made));
    }
    *path = *folder;
    return S_OK;
}

// Lays out a two-byte size, the marker, the path with its terminator and a two-byte zero that ends
// the list. With a four-byte wchar_t, "C:\Windows" takes 44 bytes of text, an item of 54 and a
// block of 56. The caller owns the block and releases it with ILFree.
PIDLIST_ABSOLUTE makeList(const std::wstring &path)
{
    const size_t text = (path.size() + 1) * sizeof(wchar_t);
    const size_t item = sizeof(USHORT) + sizeof(kMarker) + text;
    // The item's size is stored in a USHORT, so a longer path has no valid form.
    if (item > 0xFFFF)
        return nullptr;
    auto *block = static_cast<BYTE *>(CoTaskMemAlloc(item + sizeof(USHORT)));
    if (!block)
        return nullptr;
    // The size counts its own two bytes but not the empty item after it.
    const USHORT cb = static_cast<USHORT>(item), end = 0;
    std::memcpy(block, &cb, sizeof(cb));
    std::memcpy(block + sizeof(cb), kMarker, sizeof(kMarker));
    std::memcpy(block + sizeof(cb) + sizeof(kMarker), path.c_str(), text);
    std::memcpy(block + item, &end, sizeof(end));
    return reinterpret_cast<PIDLIST_ABSOLUTE>(block);
}

} // namespace

HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath)
{
    // Folders are not looked up for another user: a token is refused.
    if (!pszPath || hToken)
        return E_INVALIDARG;
    *pszPath = L'\0';
    std::wstring path;
    // The wish to create travels as a flag bit inside csidl. On failure the caller's buffer holds
    // the empty string set above.
    HRESULT result = specialFolder(csidl, (csidl & CSIDL_FLAG_CREATE) != 0, &path);
    // No buffer length is passed, so the caller must provide room for the path and its terminator.
    if (SUCCEEDED(result))
        std::wmemcpy(pszPath, path.c_str(), path.size() + 1);
    return result;
}

BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate)
{
    if (!pszPath)
        return FALSE;
    // fCreate is folded into the id as CSIDL_FLAG_CREATE, the form SHGetFolderPathW expects.
    return SUCCEEDED(SHGetFolderPathW(hwnd, csidl | (fCreate ? CSIDL_FLAG_CREATE : 0), nullptr, 0, pszPath));
}

HRESULT WINAPI SHGetFolderLocation(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                   PIDLIST_ABSOLUTE *ppidl)
{
    if (!ppidl || hToken)
        return E_INVALIDARG;
    *ppidl = nullptr;
    std::wstring path;
    HRESULT result = specialFolder(csidl, (csidl & CSIDL_FLAG_CREATE) != 0, &path);
    if (FAILED(result))
        return result;
    *ppidl = makeList(path);
    // The folder was found by now, so a null list is reported as lack of memory.
    return *ppidl ? S_OK : E_OUTOFMEMORY;
}

HRESULT WINAPI SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE *ppidl)
{
    return SHGetFolderLocation(hwnd, csidl, nullptr, 0, ppidl);
}

PIDLIST_ABSOLUTE WINAPI ILCreateFromPathW(LPCWSTR pszPath)
{
    DWORD error;
    // The path is made full before it is stored; a null pointer or a path that cannot be completed
    // gives a null list.
    auto full = pszPath ? plat::win32::fullPathName(pszPath, error) : std::nullopt;
    return full ? makeList(*full) : nullptr;
}

BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath)
{
    if (!pszPath)
        return FALSE;
    *pszPath = L'\0';
    if (!pidl)
        return FALSE;
    const BYTE *block = reinterpret_cast<const BYTE *>(pidl);
    USHORT cb;
    std::memcpy(&cb, block, sizeof(cb));
    // The smallest item holds the size, the marker and one character. The empty item, with size 0,
    // fails here, and the marker is compared only when the size covers it.
    if (cb < sizeof(cb) + sizeof(kMarker) + sizeof(wchar_t) ||
        std::memcmp(block + sizeof(cb), kMarker, sizeof(kMarker)) != 0)
        return FALSE;
    // The count includes the terminator: an item of 54 bytes gives (54 - 10) / 4 = 11 for the ten
    // characters of "C:\Windows".
    const size_t chars = (cb - sizeof(cb) - sizeof(kMarker)) / sizeof(wchar_t);
    // The caller's buffer is taken to hold MAX_PATH characters, terminator included.
    if (chars > MAX_PATH)
        return FALSE;
    std::wmemcpy(pszPath, reinterpret_cast<const wchar_t *>(block + sizeof(cb) + sizeof(kMarker)), chars);
    // Ends the text whatever the item's last character was.
    pszPath[chars - 1] = L'\0';
    return TRUE;
}

void WINAPI ILFree(PIDLIST_RELATIVE pidl)
{
    // Matches the CoTaskMemAlloc in makeList.
    CoTaskMemFree(pidl);
}

int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES *psa)
{
    if (!pszPath || !*pszPath)
        return ERROR_BAD_PATHNAME;
    std::wstring path = pszPath;
    // Only full paths: "X:\..." or "\\server\share\...".
    if (!(path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')))
        return ERROR_BAD_PATHNAME;
    // MAX_PATH includes the terminator, so the longest path taken has MAX_PATH - 1 characters.
    if (path.size() >= MAX_PATH)
        return ERROR_FILENAME_EXCED_RANGE;
    DWORD attributes = GetFileAttributesW(pszPath);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // Every missing folder from the top down; only the last one gets the caller's descriptor.
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    // Starts behind "X:\" and stops at each separator and at the end. For "C:\a\b" the prefixes
    // are "C:\a" at 4 and "C:\a\b" at 6; the last one is the whole path because trailing slashes
    // were cut.
    for (size_t at = 3; at <= path.size(); ++at)
    {
        if (at < path.size() && path[at] != L'\\' && path[at] != L'/')
            continue;
        std::wstring prefix = path.substr(0, at);
        if (folderExists(prefix))
            continue;
        const bool last = at == path.size();
        // A failure ends the walk, and folders already made higher up stay.
        if (!CreateDirectoryW(prefix.c_str(), last ? const_cast<SECURITY_ATTRIBUTES *>(psa) : nullptr))
        {
            DWORD error = GetLastError();
            SetLastError(error);
            return static_cast<int>(error);
        }
    }
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

int WINAPI SHCreateDirectory(HWND hwnd, LPCWSTR pszPath)
{
    return SHCreateDirectoryExW(hwnd, pszPath, nullptr);
}
