// The process's current directory and the path of its executable.
#include "disk_files.h"
#include "win_paths.h"

#include <cwchar>
#include <optional>
#include <system_error>

#include <dlfcn.h>
#include <link.h>

namespace fs = std::filesystem;
using namespace plat::win32;

namespace
{

// What the Get*W calls do with a result and a caller's buffer.
DWORD copyOut(const std::wstring &text, DWORD capacity, LPWSTR buffer)
{
    if (!buffer || capacity <= text.size())
        return static_cast<DWORD>(text.size() + 1);
    std::wmemcpy(buffer, text.data(), text.size());
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

// The file of a loaded library, found among the process's loaded objects (an unknown handle is
// never dereferenced); the program's own handle gives the empty path.
std::optional<fs::path> libraryFile(HMODULE module)
{
    static void *const self = dlopen(nullptr, RTLD_LAZY);
    if (module == self)
        return fs::path();
    struct Search
    {
        HMODULE module;
        std::optional<fs::path> file;
    } search{module, std::nullopt};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) -> int {
            auto *s = static_cast<Search *>(data);
            if (!info->dlpi_name || !*info->dlpi_name)
                return 0;
            void *h = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
            if (!h)
                return 0;
            dlclose(h);
            if (h != s->module)
                return 0;
            s->file = fs::path(info->dlpi_name);
            return 1;
        },
        &search);
    return search.file;
}

} // namespace

DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    return copyOut(currentDirectory(), nBufferLength, lpBuffer);
}

DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR *lpFilePart)
{
    if (!lpFileName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD error;
    auto full = fullPathName(lpFileName, error);
    if (!full)
    {
        SetLastError(error);
        return 0;
    }
    // A trailing separator names a folder and stays, as Windows keeps it.
    const wchar_t last = lpFileName[0] ? lpFileName[std::wcslen(lpFileName) - 1] : 0;
    if ((last == L'\\' || last == L'/') && full->back() != L'\\')
        *full += L'\\';
    DWORD length = copyOut(*full, nBufferLength, lpBuffer);
    if (lpFilePart && lpBuffer && length < nBufferLength)
    {
        size_t slash = full->find_last_of(L'\\');
        *lpFilePart = slash + 1 < full->size() ? lpBuffer + slash + 1 : nullptr;
    }
    return length;
}

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName)
{
    if (!lpPathName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD error;
    auto full = fullPathName(lpPathName, error);
    auto folder = full ? resolvePath(*full, error) : std::nullopt;
    if (!folder)
    {
        SetLastError(error);
        return FALSE;
    }
    std::error_code ec;
    auto status = fs::status(*folder, ec);
    if (!fs::exists(status))
    {
        SetLastError(missingFileError(*folder));
        return FALSE;
    }
    if (!fs::is_directory(status))
    {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    setCurrentDirectory(*full);
    return TRUE;
}

namespace plat::win32
{
// The file of a library LoadLibraryW or LoadLibraryExW loaded (either handle), or nullopt.
std::optional<std::filesystem::path> moduleFile(HMODULE module);
} // namespace plat::win32

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::error_code ec;
    fs::path executable;
    if (hModule)
    {
        // A library LoadLibraryW or LoadLibraryExW loaded, else any library of the process.
        std::optional<fs::path> file = plat::win32::moduleFile(hModule);
        if (!file)
            file = libraryFile(hModule);
        if (!file)
        {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        executable = *file;
    }
    if (executable.empty())
        executable = fs::read_symlink("/proc/self/exe", ec);
    auto path = ec ? std::nullopt : windowsPathOf(executable);
    if (!path)
    {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!lpFilename || nSize == 0)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path->size() < nSize)
    {
        std::wmemcpy(lpFilename, path->data(), path->size() + 1);
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path->size());
    }
    std::wmemcpy(lpFilename, path->data(), nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}
