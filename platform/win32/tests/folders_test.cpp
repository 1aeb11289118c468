// Attributes, folders and their descriptors, finding files, the temporary folder, file times,
// the startup record and the token's privileges.
#include "machine_fixture.h"

#include "sddl.h"

#include "plat/win32/identity.h"
#include "plat/wstr.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace
{

using plat::security::Sid;
using plat::security::Token;

class Folders : public MachineTest
{
  protected:
    ~Folders() override
    {
        plat::win32::setProcessTokenForTest(std::nullopt);
    }
    static DWORD errorOf(BOOL ok)
    {
        return ok ? ERROR_SUCCESS : GetLastError();
    }
    static DWORD createFile(LPCWSTR path, DWORD access = GENERIC_WRITE, DWORD disposition = CREATE_NEW,
                            DWORD attributes = FILE_ATTRIBUTE_NORMAL)
    {
        HANDLE h = CreateFileW(path, access, 0, nullptr, disposition, attributes, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return GetLastError();
        CloseHandle(h);
        return ERROR_SUCCESS;
    }
    static Token standardUser()
    {
        return Token::standardUser(plat::security::machineUserSid(1000));
    }
    static Token administrator()
    {
        return Token::elevatedAdministrator(plat::security::machineUserSid(0));
    }
    static std::vector<std::wstring> find(LPCWSTR pattern, DWORD *error = nullptr)
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(pattern, &data);
        if (h == INVALID_HANDLE_VALUE)
        {
            if (error)
                *error = GetLastError();
            return names;
        }
        do
            names.push_back(data.cFileName);
        while (FindNextFileW(h, &data));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        std::sort(names.begin(), names.end());
        if (error)
            *error = ERROR_SUCCESS;
        return names;
    }
};

TEST_F(Folders, AttributesAreKeptAndReadOnlyRefusesChanges)
{
    writeFile(driveC() / "f.txt", "data");
    EXPECT_EQ(GetFileAttributesW(L"C:\\f.txt"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesW(L"C:\\"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW(L"C:\\missing.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(SetFileAttributesW(L"C:\\missing.txt", FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    const DWORD sysHidden = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY;
    ASSERT_TRUE(SetFileAttributesW(L"C:\\F.TXT", sysHidden));
    EXPECT_EQ(GetFileAttributesW(L"C:\\f.txt"), sysHidden);
    struct Case
    {
        DWORD access;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {GENERIC_READ, OPEN_EXISTING, ERROR_SUCCESS},
        {GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {FILE_APPEND_DATA, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {DELETE, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {GENERIC_READ, CREATE_ALWAYS, ERROR_ACCESS_DENIED},
        {GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases)
        EXPECT_EQ(createFile(L"C:\\f.txt", c.access, c.disposition), c.error) << std::hex << c.access;
    EXPECT_FALSE(DeleteFileW(L"C:\\f.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readFile(driveC() / "f.txt"), "data");

    ASSERT_TRUE(SetFileAttributesW(L"C:\\f.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(L"C:\\f.txt"), DWORD(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(L"C:\\f.txt"));

    // A new file takes the attributes its creation names.
    ASSERT_EQ(createFile(L"C:\\h.txt", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(GetFileAttributesW(L"C:\\h.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN));
}

TEST_F(Folders, CreateAndRemoveFolders)
{
    EXPECT_TRUE(CreateDirectoryW(L"C:\\Work", nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(driveC() / "Work"));
    struct Case
    {
        const wchar_t *path;
        DWORD error;
    } creates[] = {
        {L"C:\\work", ERROR_ALREADY_EXISTS},
        {L"C:\\Missing\\Inner", ERROR_PATH_NOT_FOUND},
        {L"C:\\", ERROR_ALREADY_EXISTS},
    };
    for (const Case &c : creates)
        EXPECT_EQ(errorOf(CreateDirectoryW(c.path, nullptr)), c.error) << plat::wideToUtf8(c.path);

    writeFile(driveC() / "Work" / "inside.txt", "x");
    writeFile(driveC() / "plain.txt", "x");
    Case removes[] = {
        {L"C:\\Work", ERROR_DIR_NOT_EMPTY},
        {L"C:\\plain.txt", ERROR_DIRECTORY},
        {L"C:\\Nothing", ERROR_FILE_NOT_FOUND},
        {L"C:\\Nothing\\Deeper", ERROR_PATH_NOT_FOUND},
    };
    for (const Case &c : removes)
        EXPECT_EQ(errorOf(RemoveDirectoryW(c.path)), c.error) << plat::wideToUtf8(c.path);
    ASSERT_TRUE(DeleteFileW(L"C:\\Work\\inside.txt"));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\WORK"));
    EXPECT_FALSE(std::filesystem::exists(driveC() / "Work"));
}

// Links and junctions are reparse points: seen as such, gone through, and removed alone.
TEST_F(Folders, ReparsePointsAreRemovedWithoutTheirTargets)
{
    writeFile(driveC() / "Data" / "keep.txt", "kept");
    ASSERT_TRUE(CreateSymbolicLinkW(L"C:\\FolderLink", L"C:\\Data", SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(CreateSymbolicLinkW(L"C:\\FileLink", L"Data\\keep.txt", 0));
    std::filesystem::create_directory_symlink(driveC() / "Data", driveC() / "Junction");
    EXPECT_FALSE(CreateSymbolicLinkW(L"C:\\FileLink", L"C:\\Data", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    for (LPCWSTR folder : {L"C:\\FolderLink", L"C:\\Junction"})
        EXPECT_EQ(GetFileAttributesW(folder),
                  static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
            << plat::wideToUtf8(folder);
    EXPECT_EQ(GetFileAttributesW(L"C:\\FileLink"),
              static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE));
    WIN32_FIND_DATAW data{};
    for (auto [name, tag] : {std::pair<LPCWSTR, DWORD>{L"C:\\FolderLink", IO_REPARSE_TAG_SYMLINK},
                             {L"C:\\Junction", IO_REPARSE_TAG_MOUNT_POINT}})
    {
        HANDLE find = FindFirstFileW(name, &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE);
        EXPECT_EQ(data.dwReserved0, tag) << plat::wideToUtf8(name);
        FindClose(find);
    }
    EXPECT_EQ(find(L"C:\\Junction\\*"), (std::vector<std::wstring>{L".", L"..", L"keep.txt"}));

    EXPECT_FALSE(DeleteFileW(L"C:\\Junction"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(RemoveDirectoryW(L"C:\\FileLink"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    EXPECT_TRUE(RemoveDirectoryW(L"C:\\Junction")) << "a junction to a folder that is not empty";
    EXPECT_TRUE(RemoveDirectoryW(L"\\\\?\\C:\\FolderLink"));
    EXPECT_TRUE(DeleteFileW(L"C:\\FileLink"));
    EXPECT_EQ(readFile(driveC() / "Data" / "keep.txt"), "kept");
    EXPECT_EQ(find(L"C:\\*"), (std::vector<std::wstring>{L"Data"}));
}

TEST_F(Folders, AFolderDescriptorDecidesWhoCreatesInIt)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                                     1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Private", &sa));
    LocalFree(sd);
    writeFile(driveC() / "Private" / "planted.txt", "old");

    plat::win32::setProcessTokenForTest(standardUser());
    EXPECT_EQ(createFile(L"C:\\Private\\script.txt"), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(createFile(L"C:\\Private\\script.txt", GENERIC_WRITE, OPEN_ALWAYS), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(errorOf(CreateDirectoryW(L"C:\\Private\\Sub", nullptr)), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(std::filesystem::exists(driveC() / "Private" / "script.txt"));
    // Only creating is the folder's to decide: an existing file opens as before.
    EXPECT_EQ(createFile(L"C:\\Private\\planted.txt", GENERIC_READ, OPEN_EXISTING), DWORD(ERROR_SUCCESS));

    for (const Token &token : {administrator(), Token::system()})
    {
        plat::win32::setProcessTokenForTest(token);
        EXPECT_EQ(createFile(L"C:\\Private\\script.txt"), DWORD(ERROR_SUCCESS));
        EXPECT_TRUE(DeleteFileW(L"C:\\Private\\script.txt"));
    }
    EXPECT_TRUE(CreateDirectoryW(L"C:\\Private\\Sub", nullptr));

    // A folder without a descriptor lets everyone in.
    plat::win32::setProcessTokenForTest(standardUser());
    EXPECT_EQ(createFile(L"C:\\open.txt"), DWORD(ERROR_SUCCESS));
}

TEST_F(Folders, FindMatchesWildcardsWithoutCase)
{
    writeFile(driveC() / "Dir" / "PelmoraDump0.Dat", std::string(1000, 'x'));
    writeFile(driveC() / "Dir" / "a.txt", "");
    writeFile(driveC() / "Dir" / "B.TXT", "");
    writeFile(driveC() / "Dir" / "noext", "");
    std::filesystem::create_directories(driveC() / "Dir" / "Sub");
    using Names = std::vector<std::wstring>;
    struct Case
    {
        const wchar_t *pattern;
        Names names;
    } cases[] = {
        {L"C:\\Dir\\*", {L".", L"..", L"B.TXT", L"PelmoraDump0.Dat", L"Sub", L"a.txt", L"noext"}},
        {L"C:\\Dir\\*.*", {L".", L"..", L"B.TXT", L"PelmoraDump0.Dat", L"Sub", L"a.txt", L"noext"}},
        {L"C:\\dir\\*.txt", {L"B.TXT", L"a.txt"}},
        {L"C:\\Dir\\pelmoradump?.dat", {L"PelmoraDump0.Dat"}},
        {L"C:\\Dir\\PELMORADUMP0.DAT", {L"PelmoraDump0.Dat"}},
        {L"C:\\Dir\\*.bin", {}},
        {L"C:\\*", {L"Dir"}},
    };
    for (const Case &c : cases)
    {
        DWORD error;
        EXPECT_EQ(find(c.pattern, &error), c.names) << plat::wideToUtf8(c.pattern);
        EXPECT_EQ(error, c.names.empty() ? DWORD(ERROR_FILE_NOT_FOUND) : DWORD(ERROR_SUCCESS));
    }
    DWORD error;
    find(L"C:\\Missing\\*", &error);
    EXPECT_EQ(error, DWORD(ERROR_PATH_NOT_FOUND));

    ASSERT_TRUE(
        SetFileAttributesW(L"C:\\Dir\\PelmoraDump0.Dat", FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(L"C:\\Dir\\PelmoraDump0.Dat", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(data.nFileSizeLow, 1000u);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    h = FindFirstFileW(L"C:\\Dir\\Sub", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, DWORD(FILE_ATTRIBUTE_DIRECTORY));
    FindClose(h);
    EXPECT_FALSE(FindClose(h));
}

TEST_F(Folders, TempPathBelongsToTheCaller)
{
    plat::win32::setProcessTokenForTest(Token::system());
    wchar_t path[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, path);
    EXPECT_EQ(std::wstring(path), L"C:\\Windows\\Temp\\");
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(GetTempPathW(16, path), 17u); // no room for the terminator
    EXPECT_TRUE(std::filesystem::is_directory(driveC() / "Windows" / "Temp"));
    // Writable by all.
    plat::win32::setProcessTokenForTest(standardUser());
    EXPECT_EQ(createFile(L"C:\\Windows\\Temp\\mine.txt"), DWORD(ERROR_SUCCESS));

    plat::win32::setProcessTokenForTest(administrator());
    ASSERT_GT(GetTempPathW(MAX_PATH, path), 0u);
    std::wstring user(path);
    EXPECT_EQ(user.rfind(L"C:\\Users\\", 0), 0u) << plat::wideToUtf8(user);
    EXPECT_TRUE(user.ends_with(L"\\AppData\\Local\\Temp\\")) << plat::wideToUtf8(user);
    EXPECT_NE(GetFileAttributesW(path), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Folders, SystemTimeToFileTimeChecksTheFields)
{
    auto ticks = [](WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) -> int64_t {
        SYSTEMTIME t{y, mo, 0, d, h, mi, s, ms};
        FILETIME f;
        if (!SystemTimeToFileTime(&t, &f))
            return -1;
        return static_cast<int64_t>((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime);
    };
    EXPECT_EQ(ticks(1601, 1, 1), 0);
    EXPECT_EQ(ticks(1970, 1, 1), 116444736000000000LL);
    EXPECT_EQ(ticks(1970, 1, 1, 1, 2, 3, 4), 116444736000000000LL + 37230040000LL);
    EXPECT_GT(ticks(2024, 2, 29), 0);
    for (auto bad : {ticks(2023, 2, 29), ticks(2024, 13, 1), ticks(1600, 12, 31), ticks(2024, 1, 1, 24),
                     ticks(2024, 1, 1, 0, 60), ticks(2024, 1, 1, 0, 0, 0, 1000), ticks(2024, 4, 31)})
        EXPECT_EQ(bad, -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    STARTUPINFOW info;
    std::memset(&info, 0xAB, sizeof(info));
    GetStartupInfoW(&info);
    EXPECT_EQ(info.cb, sizeof(info));
    EXPECT_EQ(info.dwFlags, 0u);
    EXPECT_EQ(info.lpTitle, nullptr);
}

TEST_F(Folders, ManageVolumePrivilegeForAdministratorsAndSystem)
{
    LUID luid;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_MANAGE_VOLUME_NAME, &luid));
    LUID other;
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"seshutdownprivilege", &other));
    EXPECT_NE(luid.LowPart, other.LowPart);
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &other));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SUCH_PRIVILEGE));

    struct Case
    {
        Token token;
        DWORD error;
    } cases[] = {
        {Token::system(), ERROR_SUCCESS},
        {administrator(), ERROR_SUCCESS},
        {standardUser(), ERROR_NOT_ALL_ASSIGNED},
    };
    for (const Case &c : cases)
    {
        plat::win32::setProcessTokenForTest(c.token);
        HANDLE token;
        ASSERT_TRUE(OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
        TOKEN_PRIVILEGES wanted{1, {{luid, SE_PRIVILEGE_ENABLED}}};
        TOKEN_PRIVILEGES previous;
        DWORD size = 0;
        SetLastError(0xDEAD);
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(previous), &previous, &size));
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error == ERROR_SUCCESS)
        {
            EXPECT_EQ(previous.PrivilegeCount, 1u);
            EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
            // Enabled already: nothing changes, so nothing to give back.
            EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(previous), &previous, &size));
            EXPECT_EQ(previous.PrivilegeCount, 0u);
            EXPECT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
        }
        CloseHandle(token);

        // Adjusting needs the right to.
        ASSERT_TRUE(OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_QUERY, &token));
        EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        CloseHandle(token);
    }
}

} // namespace
