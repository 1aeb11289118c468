// Moving files now or at the next boot, and temporary file names.
#include "disk_files.h"
#include "plat/win32/identity.h"
#include "win_paths.h"
#include "windows.h"

#include "plat/wstr.h"

#include <cstdio>
#include <cwchar>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Written by this call, read by the machine's boot (platform/machine/pending_renames.h).
constexpr wchar_t kSessionManagerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
// A list of pairs, source then target, each ended by a NUL; an empty target asks for the source to
// be deleted.
constexpr wchar_t kPendingRenamesValue[] = L"PendingFileRenameOperations";

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Serialises the read-modify-write of the list among the machine's processes.
class ListLock
{
  public:
    // flock waits until no other process holds the lock. O_CLOEXEC keeps a program started
    // meanwhile from inheriting the descriptor and so holding the lock longer.
    ListLock()
    {
        if (auto machine = plat::win32::machineFolder())
            fd_ = ::open((*machine / "registry" / "pending-renames.lock").c_str(),
                         O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~ListLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

  private:
    int fd_ = -1;
};

// Nothing is moved here: the call only appends one pair to the registry list. Whether the source
// exists is not checked.
BOOL scheduleAtBoot(LPCWSTR existing, LPCWSTR target, DWORD flags)
{
    DWORD error;
    // Stored as a full path, because this process's current directory means nothing at boot.
    auto source = plat::win32::fullPathName(existing, error);
    if (!source)
        return fail(error);
    std::wstring to;
    if (target && *target)
    {
        auto full = plat::win32::fullPathName(target, error);
        if (!full)
            return fail(error);
        to = ((flags & MOVEFILE_REPLACE_EXISTING) ? L"!\\??\\" : L"\\??\\") + *full;
    }
    // Only who may write the Session Manager's key, an administrator, schedules for the boot.
    plat::security::Token token = plat::win32::processToken();
    if (!token.isMember(plat::security::Sid::literal(L"BA")) && !token.isMember(plat::security::Sid::literal(L"SY")))
        return fail(ERROR_ACCESS_DENIED);
    // Taken before the list is read and held until return. Otherwise two processes could read the
    // same list, and the later write would lose the earlier one's pair.
    ListLock lock;
    HKEY key;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, nullptr, 0,
                                     KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(status));
    // The list so far, without its final terminator; a value of another type is replaced.
    std::vector<wchar_t> list;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, kPendingRenamesValue, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && bytes >= sizeof(wchar_t))
    {
        list.resize(bytes / sizeof(wchar_t));
        if (RegQueryValueExW(key, kPendingRenamesValue, nullptr, &type, reinterpret_cast<LPBYTE>(list.data()),
                             &bytes) != ERROR_SUCCESS)
            list.clear();
        list.resize(bytes / sizeof(wchar_t));
        // The pairs hold empty strings of their own, so only the value's last NUL ends the list.
        if (!list.empty() && list.back() == L'\0')
            list.pop_back();
    }
    std::wstring pair = L"\\??\\" + *source;
    list.insert(list.end(), pair.begin(), pair.end());
    list.push_back(L'\0');
    list.insert(list.end(), to.begin(), to.end());
    list.push_back(L'\0');
    list.push_back(L'\0');
    status = RegSetValueExW(key, kPendingRenamesValue, 0, REG_MULTI_SZ,
                            reinterpret_cast<const BYTE *>(list.data()),
                            static_cast<DWORD>(list.size() * sizeof(wchar_t)));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(status));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    if (!lpExistingFileName || !*lpExistingFileName ||
        (dwFlags & ~DWORD(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT |
                          MOVEFILE_WRITE_THROUGH)) ||
        ((dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) && (dwFlags & MOVEFILE_COPY_ALLOWED)))
        return fail(ERROR_INVALID_PARAMETER);
    // Handled before the null target is looked at, as scheduleAtBoot gives that its own meaning, a
    // deletion at boot; the test below deletes at once.
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT)
        return scheduleAtBoot(lpExistingFileName, lpNewFileName, dwFlags);
    if (!lpNewFileName)
        return DeleteFileW(lpExistingFileName);
    DWORD error;
    auto fromFull = plat::win32::fullPathName(lpExistingFileName, error);
    // Empty if either path is bad. The second is worked out only when the first succeeded, so
    // `error` belongs to the one that failed.
    auto toFull = fromFull ? plat::win32::fullPathName(lpNewFileName, error) : std::nullopt;
    if (!toFull)
        return fail(error);
    auto from = plat::win32::resolvePath(*fromFull, error);
    if (!from)
        return fail(error);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is missing still counts as
    // a file that can be moved.
    if (!fs::exists(fs::symlink_status(*from, ec)))
        return fail(plat::win32::missingFileError(*from));
    auto to = plat::win32::resolvePath(*toFull, error);
    if (!to)
        return fail(error);
    const bool folder = fs::is_directory(*from, ec);
    const bool sameDrive = plat::upcase((*fromFull)[0]) == plat::upcase((*toFull)[0]);
    // Between drives a file is copied and then deleted, which the caller must allow with
    // MOVEFILE_COPY_ALLOWED. A folder is refused even with that flag.
    if (!sameDrive && (folder || !(dwFlags & MOVEFILE_COPY_ALLOWED)))
        return fail(ERROR_NOT_SAME_DEVICE);
    if (fs::exists(fs::symlink_status(*to, ec)))
    {
        // Replacing works only for a file over a file; if either side is a folder, the flag does
        // not help.
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) || folder || fs::is_directory(*to, ec))
            return fail(ERROR_ALREADY_EXISTS);
        if (!DeleteFileW(lpNewFileName))
            return FALSE;
    }
    if (!fs::is_directory(to->parent_path(), ec))
        return fail(ERROR_PATH_NOT_FOUND);
    if (sameDrive)
    {
        // rename would silently replace an existing file, so the ERROR_ALREADY_EXISTS that callers
        // expect depends on the check above.
        if (::rename(from->c_str(), to->c_str()) != 0)
            return fail(plat::win32::errorFromErrno(errno));
        return TRUE;
    }
    fs::copy_file(*from, *to, ec);
    if (ec)
        return fail(plat::win32::errorFromErrno(ec.value()));
    if (!DeleteFileW(lpExistingFileName))
    {
        // Saved first, since removing the copy may change the last error and the caller should
        // learn why the source could not be deleted.
        DWORD why = GetLastError();
        fs::remove(*to, ec); // a move leaves one file, never two
        return fail(why);
    }
    return TRUE;
}

UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName)
{
    if (!lpPathName || !lpTempFileName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring folder = lpPathName;
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    // At most three characters are used: "report" becomes "rep", and a null prefix becomes empty.
    std::wstring prefix = lpPrefixString ? std::wstring(lpPrefixString).substr(0, 3) : std::wstring();
    auto nameOf = [&](UINT number) {
        wchar_t hex[16];
        // Hexadecimal without padding: number 26 with prefix "rep" in C:\T gives C:\T\rep1A.TMP.
        std::swprintf(hex, 16, L"%X", number);
        return folder + prefix + hex + L".TMP";
    };
    auto copyOut = [&](const std::wstring &name) -> bool {
        // The caller's buffer is taken to hold MAX_PATH characters including the final NUL, so 259
        // is the longest name that fits.
        if (name.size() >= MAX_PATH)
        {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return false;
        }
        std::wmemcpy(lpTempFileName, name.c_str(), name.size() + 1);
        return true;
    };
    // With a number given, the name is only composed: no file is created and neither the folder
    // nor the name is checked. Only the low 16 bits count, so 0x12345 gives 2345.TMP after the
    // prefix.
    if (uUnique)
    {
        uUnique &= 0xFFFF;
        return copyOut(nameOf(uUnique)) ? uUnique : 0;
    }
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    // Windows starts from the tick count; any start works as long as each name is tried once.
    const UINT start = (GetTickCount() ^ static_cast<UINT>(::getpid())) & 0xFFFF;
    // The mask wraps the count, so each 16-bit number comes up once. From 0xFFFE the order is
    // FFFE, FFFF, 0, 1 and on; 0 is skipped because returning it means failure.
    for (UINT i = 0; i < 0x10000; ++i)
    {
        UINT number = (start + i) & 0xFFFF;
        if (!number)
            continue;
        std::wstring name = nameOf(number);
        if (name.size() >= MAX_PATH)
        {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        // CREATE_NEW makes creating the file the test for a free name, so two callers cannot both
        // win the same one. The empty file is left in place to keep the name taken.
        HANDLE file =
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
        {
            CloseHandle(file);
            copyOut(name);
            return number;
        }
        // Only a taken name is worth another try. Any other error, such as a denied folder, would
        // come back for each number, so it is left as the last error and the search ends.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}
