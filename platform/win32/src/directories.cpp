// Attributes, folders, finding files and the temporary folder, on the machine's drives.
#include "file_attributes.h"
#include "security_attributes.h"
#include "win_paths.h"

#include "windows.h"

#include "plat/win32/identity.h"
#include "plat/win32/objects.h"
#include "plat/wstr.h"

#include <cstring>
#include <cwchar>
#include <string>
#include <system_error>
#include <vector>

#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32
{
namespace
{

// Serves Win32 file calls from Linux ones. The calls that take a path check their pointers, turn
// the path into a Linux one with resolvePath, work on that and report failure through the last
// error. Attribute bits and folder descriptors have no place in a Linux inode, so they are kept in
// extended attributes on the file or folder itself and read back at each query. A search works
// from memory instead: FindFirstFileW collects all matches into a FindObject behind a handle,
// FindNextFileW hands out the rest in order, and FindClose ends it.
constexpr char kAttributesName[] = "user.pelmora.attributes";
constexpr char kDescriptorName[] = "user.pelmora.sddl";
// The bits that may be stored. The directory and reparse point bits are left out because
// fileAttributes derives them from the file system on each read.
constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// ENOENT becomes a missing path here; setFileAttributes asks missingFileError first when a missing
// file must be told from a missing folder. Codes without a case count as access denied.
DWORD errorOf(int error)
{
    switch (error)
    {
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    default:
        return ERROR_ACCESS_DENIED;
    }
}

// Uses the call that does not follow links. The value comes back with its exact length and no
// terminator, so the binary attribute word and the SDDL text can share this helper.
std::optional<std::string> readAttribute(const fs::path &file, const char *name)
{
    char buffer[4096];
    ssize_t n = ::lgetxattr(file.c_str(), name, buffer, sizeof(buffer));
    if (n < 0)
        return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// Ticks since 1601 of a Linux time.
FILETIME fileTime(const struct timespec &t)
{
    // The Unix epoch counted in 100-nanosecond ticks since 1601. A time of 1 second and 500
    // nanoseconds gives this value plus 10000005.
    constexpr uint64_t kUnixEpoch = 116444736000000000ULL;
    uint64_t ticks = kUnixEpoch + static_cast<uint64_t>(t.tv_sec) * 10000000ULL + t.tv_nsec / 100;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

bool hasWildcard(std::wstring_view text)
{
    return text.find_first_of(L"*?") != std::wstring_view::npos;
}

// Windows wildcards over whole names, without regard to case.
bool matches(std::wstring_view pattern, std::wstring_view name)
{
    // The pattern "*.*" also has to match names without a dot, so it is treated as a lone star.
    if (pattern == L"*.*")
        pattern = L"*";
    // Greedy matching that remembers just the last star: starP is its place in the pattern, starN
    // the first name character it has not swallowed. For "a*c" against "abcc", the star first
    // takes nothing, then "b", then "bc" after the first "c" leaves a character over, and the
    // match succeeds.
    size_t p = 0, n = 0, starP = std::wstring_view::npos, starN = 0;
    while (n < name.size())
    {
        if (p < pattern.size() && (pattern[p] == L'?' || plat::upcase(pattern[p]) == plat::upcase(name[n])))
        {
            ++p;
            ++n;
        }
        else if (p < pattern.size() && pattern[p] == L'*')
        {
            starP = p++;
            starN = n;
        }
        else if (starP != std::wstring_view::npos)
        {
            // On a mismatch, go back to just after the last star and let it swallow one more
            // character. Earlier stars need no retry.
            p = starP + 1;
            n = ++starN;
        }
        else
            return false;
    }
    // The name is used up, so what remains of the pattern may only be stars, which match nothing.
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

// The result of one search, taken as a snapshot: files made or removed later do not change it. The
// index next names the entry to hand out next and equals the size of found once the search is
// exhausted.
class FindObject : public Object
{
  public:
    std::vector<WIN32_FIND_DATAW> found;
    size_t next = 0;
};

WIN32_FIND_DATAW findData(const fs::path &file, const std::wstring &name)
{
    WIN32_FIND_DATAW data{};
    struct stat64 st;
    // This call follows links, so a link shows the times and size of its target. If the target is
    // gone, these fields stay zero.
    if (::stat64(file.c_str(), &st) == 0)
    {
        data.ftCreationTime = fileTime(st.st_ctim);
        data.ftLastAccessTime = fileTime(st.st_atim);
        data.ftLastWriteTime = fileTime(st.st_mtim);
        if (!S_ISDIR(st.st_mode))
        {
            // The size is split into two 32-bit halves: 5 GiB, 0x140000000, gives high 1 and low
            // 0x40000000.
            data.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
            data.nFileSizeLow = static_cast<DWORD>(st.st_size);
        }
    }
    data.dwFileAttributes = fileAttributes(file);
    if (data.dwFileAttributes != INVALID_FILE_ATTRIBUTES &&
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        std::error_code ec;
        fs::path target = fs::read_symlink(file, ec);
        // An absolute link target is reported as a junction, a relative one as a symbolic link.
        // CreateSymbolicLinkW stores relative targets, so its links come back as symbolic links.
        data.dwReserved0 = !ec && target.is_absolute() ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
    }
    // At most MAX_PATH - 1 characters are copied into the zeroed structure, so a longer name is
    // cut but still terminated.
    std::wcsncpy(data.cFileName, name.c_str(), MAX_PATH - 1);
    return data;
}

std::wstring userName()
{
    uid_t uid = ::geteuid();
    if (uid == 0)
        return L"Administrator";
    // An account without a password entry still needs a stable folder name: uid 1000 becomes
    // "User1000".
    if (struct passwd *entry = ::getpwuid(uid))
        return plat::utf8ToWide(entry->pw_name);
    return L"User" + std::to_wstring(uid);
}

} // namespace

// Links are answered first and never reach the stored attributes. For the rest, a stored word
// replaces the archive default, then the directory bit is added from the file system.
DWORD fileAttributes(const fs::path &file)
{
    struct stat64 st;
    if (::lstat64(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    {
        // The link's own attributes, not its target's; a folder link is a folder.
        bool folder = ::stat64(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // A link whose target is missing counts as a file, since the second stat fails.
        return FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    }
    if (::stat64(file.c_str(), &st) != 0)
        return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = S_ISDIR(st.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE;
    // A value of another size is ignored, which keeps the copy within bounds and leaves the
    // default standing.
    if (auto kept = readAttribute(file, kAttributesName); kept && kept->size() == sizeof(DWORD))
        std::memcpy(&attributes, kept->data(), sizeof(DWORD));
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // Zero is never returned. A file whose stored word is 0 reads as FILE_ATTRIBUTE_NORMAL, while
    // a folder still has its directory bit.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool setFileAttributes(const fs::path &file, DWORD attributes, DWORD &error)
{
    // Other bits are dropped silently. FILE_ATTRIBUTE_NORMAL is one of them, so setting it stores
    // 0, which clears the earlier attributes and reads back as normal on a file.
    attributes &= kSettable;
    if (::lsetxattr(file.c_str(), kAttributesName, &attributes, sizeof(attributes), 0) != 0)
    {
        error = errno == ENOENT ? missingFileError(file) : errorOf(errno);
        return false;
    }
    return true;
}

bool isReadOnly(const fs::path &file)
{
    DWORD attributes = fileAttributes(file);
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing file would
    // pass as read-only.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

// An empty optional means that no descriptor was read, and mayCreateIn then makes no check. Text
// that fails to parse must not end up there, so it yields a descriptor whose access list is
// present but empty, which grants nothing.
std::optional<plat::security::SecurityDescriptor> folderDescriptor(const fs::path &folder)
{
    auto text = readAttribute(folder, kDescriptorName);
    if (!text)
        return std::nullopt;
    plat::security::SecurityDescriptor sd;
    if (!NT_SUCCESS(plat::security::parseSddl(plat::utf8ToWide(*text), sd)))
    {
        // A descriptor that no longer reads lets no one in rather than everyone.
        sd = {};
        sd.dacl = plat::security::Acl{};
    }
    return sd;
}

bool setFolderDescriptor(const fs::path &folder, const plat::security::SecurityDescriptor &sd, DWORD &error)
{
    std::string text = plat::wideToUtf8(plat::security::formatSddl(sd));
    if (::lsetxattr(folder.c_str(), kDescriptorName, text.data(), text.size(), 0) != 0)
    {
        error = errorOf(errno);
        return false;
    }
    return true;
}

// Returns ERROR_SUCCESS, which is zero, when the right is granted, so a caller can treat a nonzero
// result as the error to report. The check runs against the caller's effective token.
DWORD mayCreateIn(const fs::path &folder, ACCESS_MASK right)
{
    auto sd = folderDescriptor(folder);
    if (!sd)
        return ERROR_SUCCESS;
    DWORD error = ERROR_SUCCESS;
    auto token = effectiveToken(error);
    if (!token)
        return error;
    auto check = plat::security::accessCheck(*sd, *token, right, plat::security::kFileGenericMapping);
    return NT_SUCCESS(check.status) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

} // namespace plat::win32

using namespace plat::win32;

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName)
{
    if (!lpFileName)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD error;
    auto file = resolvePath(lpFileName, error);
    if (!file)
    {
        SetLastError(error);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = fileAttributes(*file);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        SetLastError(missingFileError(*file));
    return attributes;
}

BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    if (!lpFileName)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error;
    auto file = resolvePath(lpFileName, error);
    if (!file)
        return fail(error);
    // Checked before writing, so that a missing file is reported by missingFileError rather than
    // as a failed attribute write.
    if (fileAttributes(*file) == INVALID_FILE_ATTRIBUTES)
        return fail(missingFileError(*file));
    if (!setFileAttributes(*file, dwFileAttributes, error))
        return fail(error);
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    if (!lpPathName)
        return fail(ERROR_INVALID_PARAMETER);
    std::optional<plat::security::SecurityDescriptor> sd;
    DWORD error;
    if (!descriptorOf(lpSecurityAttributes, sd, error))
        return fail(error);
    auto folder = resolvePath(lpPathName, error);
    if (!folder)
        return fail(error);
    if (folder->filename().empty())
        return fail(ERROR_ALREADY_EXISTS); // a drive's root
    std::error_code ec;
    // Only the last level is created; a missing parent is an error.
    if (!fs::is_directory(folder->parent_path(), ec))
        return fail(ERROR_PATH_NOT_FOUND);
    if (DWORD refused = mayCreateIn(folder->parent_path(), FILE_ADD_SUBDIRECTORY))
        return fail(refused);
    // Made under a temporary name and renamed in with its descriptor, so nobody finds it open.
    fs::path temp = folder->parent_path() / (".mkdir." + std::to_string(::getpid()) + "." +
                                             std::to_string(reinterpret_cast<uintptr_t>(&ec)));
    // The process id and the address of a local variable keep the names of concurrent calls apart,
    // and FindFirstFileW skips the prefix. The umask may narrow the mode given here, hence the
    // chmod that follows.
    if (::mkdir(temp.c_str(), 0777) != 0)
        return fail(errorOf(errno));
    ::chmod(temp.c_str(), 0777); // the descriptor decides, not the Linux user that made it
    if (sd && !setFolderDescriptor(temp, *sd, error))
    {
        ::rmdir(temp.c_str());
        return fail(error);
    }
    // A plain rename would replace an existing empty folder. With RENAME_NOREPLACE the call fails
    // with EEXIST instead, even if another process made the folder in the meantime.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, folder->c_str(), RENAME_NOREPLACE) != 0)
    {
        // Saved first, because the rmdir may overwrite errno.
        int why = errno;
        ::rmdir(temp.c_str());
        return fail(why == EEXIST ? ERROR_ALREADY_EXISTS : errorOf(why));
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName)
{
    if (!lpPathName)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error;
    auto folder = resolvePath(lpPathName, error);
    if (!folder)
        return fail(error);
    struct stat64 st;
    // The link itself is examined here, so that a link to a folder is not taken for the folder.
    if (::lstat64(folder->c_str(), &st) != 0)
        return fail(missingFileError(*folder));
    if (S_ISLNK(st.st_mode))
    {
        // A folder's reparse point goes alone; its target is not touched.
        if (!(fileAttributes(*folder) & FILE_ATTRIBUTE_DIRECTORY))
            return fail(ERROR_DIRECTORY);
        // On Linux rmdir refuses a symbolic link, so it has to be unlinked.
        if (::unlink(folder->c_str()) != 0)
            return fail(errorOf(errno));
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode))
        return fail(ERROR_DIRECTORY);
    if (fileAttributes(*folder) & FILE_ATTRIBUTE_READONLY)
        return fail(ERROR_ACCESS_DENIED);
    // Removes empty folders only; one with contents fails and is reported as ERROR_DIR_NOT_EMPTY.
    if (::rmdir(folder->c_str()) != 0)
        return fail(errorOf(errno));
    return TRUE;
}

HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData)
{
    auto failFind = [](DWORD error) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (!lpFileName || !lpFindFileData)
        return failFind(ERROR_INVALID_PARAMETER);
    DWORD error;
    auto full = fullPathName(lpFileName, error);
    if (!full)
        return failFind(error);
    // Splits after the last backslash: "C:\logs\a*.txt" gives the folder "C:\logs\" and the
    // pattern "a*.txt". A path that ends in a backslash leaves no pattern and finds nothing.
    size_t cut = full->find_last_of(L'\\');
    std::wstring pattern = full->substr(cut + 1);
    std::wstring folderPath = full->substr(0, cut + 1);
    if (pattern.empty())
        return failFind(ERROR_FILE_NOT_FOUND);
    auto folder = resolvePath(folderPath, error);
    if (!folder)
        return failFind(error);
    auto find = std::make_shared<FindObject>();
    // The folder keeps its trailing backslash, so a drive's root such as "C:\" is exactly three
    // characters long. A root has no dot entries to list.
    const bool root = folderPath.size() == 3;
    if (!root && hasWildcard(pattern))
        for (const wchar_t *dot : {L".", L".."})
            if (matches(pattern, dot))
                find->found.push_back(findData(*folder / plat::wideToUtf8(dot), dot));
    DIR *dir = ::opendir(folder->c_str());
    if (!dir)
        return failFind(ERROR_PATH_NOT_FOUND);
    while (struct dirent *entry = ::readdir(dir))
    {
        std::string name = entry->d_name;
        // The dot entries were added above where they belong, and the prefix hides folders that
        // CreateDirectoryW has not yet renamed into place.
        if (name == "." || name == ".." || name.rfind(".mkdir.", 0) == 0)
            continue;
        std::wstring wide = plat::utf8ToWide(name);
        if (matches(pattern, wide))
            find->found.push_back(findData(*folder / name, wide));
    }
    ::closedir(dir);
    if (find->found.empty())
        return failFind(ERROR_FILE_NOT_FOUND);
    *lpFindFileData = find->found[find->next++];
    // The first match has already been handed out and next moved to 1, so FindNextFileW continues
    // with the second.
    HANDLE handle = insertHandle(find);
    if (!handle)
        return failFind(ERROR_NO_SYSTEM_RESOURCES);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    auto find = referenceHandleAs<FindObject>(hFindFile);
    if (!find)
        return fail(ERROR_INVALID_HANDLE);
    if (!lpFindFileData)
        return fail(ERROR_INVALID_PARAMETER);
    // The index stays put at the end, so further calls give the same answer.
    if (find->next >= find->found.size())
        return fail(ERROR_NO_MORE_FILES);
    *lpFindFileData = find->found[find->next++];
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    // Makes sure the handle belongs to a search, so that CloseHandle is not used here on another
    // kind of object.
    if (!referenceHandleAs<FindObject>(hFindFile))
        return fail(ERROR_INVALID_HANDLE);
    return CloseHandle(hFindFile);
}

DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    const bool system = processToken().user() == plat::security::Sid::literal(L"SY");
    std::wstring path =
        system ? L"C:\\Windows\\Temp\\" : L"C:\\Users\\" + userName() + L"\\AppData\\Local\\Temp\\";
    DWORD error;
    if (auto folder = resolvePath(path, error))
    {
        std::error_code ec;
        if (!fs::is_directory(*folder, ec))
        {
            fs::create_directories(*folder, ec);
            // Applies only to a system folder made just now; an existing one keeps its mode and
            // descriptor. The sticky bit in the mode stops users from removing each other's files.
            if (system && !ec)
            {
                // Everyone may put files here; each keeps to its own.
                ::chmod(folder->c_str(), 01777);
                plat::security::SecurityDescriptor sd;
                if (NT_SUCCESS(
                        plat::security::parseSddl(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x6;;;BU)", sd)))
                    setFolderDescriptor(*folder, sd, error);
            }
        }
    }
    const DWORD length = static_cast<DWORD>(path.size());
    // The needed size counts the terminator, the returned length does not. "C:\Windows\Temp\" has
    // 16 characters: a buffer of 16 returns 17 and is left untouched, one of 17 is filled and
    // returns 16.
    if (!lpBuffer || nBufferLength <= length)
        return length + 1;
    std::wmemcpy(lpBuffer, path.c_str(), length + 1);
    return length;
}

BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR lpSymlinkFileName, LPCWSTR lpTargetFileName, DWORD dwFlags)
{
    // The directory flag is accepted, but whether the link counts as a folder is read from its
    // target later, in fileAttributes.
    if (!lpSymlinkFileName || !lpTargetFileName || !*lpTargetFileName ||
        (dwFlags & ~SYMBOLIC_LINK_FLAG_DIRECTORY))
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error;
    auto link = resolvePath(lpSymlinkFileName, error);
    if (!link)
        return fail(error);
    std::wstring target = lpTargetFileName;
    fs::path stored;
    if (target.size() >= 2 && target[1] == L':')
    {
        auto resolved = resolvePath(target, error);
        if (!resolved)
            return fail(error);
        // Kept relative, so the machine's folder may move; an absolute Linux target reads as a junction.
        std::error_code ec;
        // The path is taken from the link's own folder, where Linux starts when it follows a
        // relative link. A link in C:\a to C:\b\f is stored as "../b/f" when both lie under the
        // same drive folder.
        stored = fs::relative(*resolved, link->parent_path(), ec);
        if (ec || stored.empty())
            return fail(ERROR_INVALID_PARAMETER);
    }
    else
    {
        for (wchar_t &c : target)
            if (c == L'\\')
                c = L'/';
        // A target that starts with a backslash but names no drive would become an absolute Linux
        // path and lead to the host's root, so it is refused.
        if (!target.empty() && target[0] == L'/')
            return fail(ERROR_INVALID_PARAMETER);
        // A relative target is stored as given, apart from its slashes, and need not exist yet.
        stored = plat::wideToUtf8(target);
    }
    if (::symlink(stored.c_str(), link->c_str()) != 0)
        return fail(errorOf(errno));
    return TRUE;
}
