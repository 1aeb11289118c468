// The calls a setup program makes of the machine: token groups and SIDs, the process heap,
// sessions of logged-on users, special folders and item lists, folder creation, temporary names,
// restart-time renames, the shell's path helpers, ShellExecute and faults that reach a child.
#include "machine_fixture.h"

#include "shellapi.h"
#include "shlobj.h"
#include "shlwapi.h"
#include "wtsapi32.h"

#include "plat/faults.h"
#include "plat/win32/identity.h"
#include "plat/win32/sessions.h"
#include "plat/win32/shell_record.h"
#include "plat/win32/task_memory.h"
#include "plat/wstr.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace
{

using plat::security::Sid;
using plat::security::Token;

// Adds to the machine fixture the state these tests change for the whole process: the token, the
// session variable and PROBE_OUT, which child processes inherit and which places the probe's
// output in the test's own folder. Tests install the probe, start it, wait for it to end and then
// read its lines. The destructor takes the token and both variables back, even after a failed
// assertion, so the next test does not start with them.
class SetupCalls : public MachineTest
{
  protected:
    SetupCalls()
    {
        ::setenv("PROBE_OUT", (dir.path() / "probe.out").c_str(), 1);
    }
    ~SetupCalls() override
    {
        plat::win32::setProcessTokenForTest(std::nullopt);
        ::unsetenv("PROBE_OUT");
        ::unsetenv(plat::win32::kSessionVariable);
    }
    // Takes a host path and makes the missing parent folders. copy_file throws when the target
    // exists, so a test can install to a given path once.
    void installProbe(const std::filesystem::path &where)
    {
        std::filesystem::create_directories(where.parent_path());
        std::filesystem::copy_file(PROCESS_PROBE, where);
    }
    // Call it after the child has ended, or the lines may be incomplete. A missing file gives an
    // empty list, so check for that before indexing.
    std::vector<std::string> probeOutput()
    {
        std::vector<std::string> lines;
        std::ifstream in(dir.path() / "probe.out");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Membership in BUILTIN\Administrators as a setup tests it: every group SID of the token.
    static bool holdsAdministrators()
    {
        HANDLE token;
        // INVALID_HANDLE_VALUE has the same value as the pseudo handle for the current process, so
        // this opens the process's own token, the one setProcessTokenForTest replaces.
        if (!OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_QUERY, &token))
            return false;
        DWORD size = 0;
        // This call is meant to fail: with no buffer it reports the size to allocate, and the
        // second call must then use exactly that size.
        EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        auto *groups = static_cast<TOKEN_GROUPS *>(HeapAlloc(GetProcessHeap(), 0, size));
        DWORD again = 0;
        EXPECT_TRUE(GetTokenInformation(token, TokenGroups, groups, size, &again));
        EXPECT_EQ(again, size);
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID admins = nullptr;
        EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                             0, 0, 0, 0, 0, &admins));
        bool member = false;
        // The Sid pointers lead into the groups block, so the comparisons have to be done before
        // HeapFree. Attributes are not looked at: a group counts as held whether or not it is
        // enabled.
        for (DWORD i = 0; i < groups->GroupCount; ++i)
            member = member || EqualSid(groups->Groups[i].Sid, admins);
        FreeSid(admins);
        HeapFree(GetProcessHeap(), 0, groups);
        CloseHandle(token);
        return member;
    }
};

// ---- tokens and SIDs

TEST_F(SetupCalls, RootAndSystemHoldAdministratorsOtherUsersDoNot)
{
    struct Case
    {
        Token token;
        bool member;
    } cases[] = {{Token::elevatedAdministrator(plat::security::machineUserSid(0)), true},
                 {Token::system(), true},
                 {Token::standardUser(plat::security::machineUserSid(1000)), false}};
    for (const Case &c : cases)
    {
        // Each case replaces the token of the case before; the fixture's destructor removes the
        // last one.
        plat::win32::setProcessTokenForTest(c.token);
        EXPECT_EQ(holdsAdministrators(), c.member) << plat::wideToUtf8(c.token.user().toString());
    }
}

TEST_F(SetupCalls, TokenGroupsNeedTheirWholeSizeAndPointIntoTheBuffer)
{
    plat::win32::setProcessTokenForTest(Token::standardUser(plat::security::machineUserSid(1000)));
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    DWORD got = 0;
    // One byte too few must fail as a whole and still report the full size, so a caller can
    // allocate and try again.
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, buffer.data(), size - 1, &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(got, size);
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), size, &got));
    auto *groups = reinterpret_cast<TOKEN_GROUPS *>(buffer.data());
    ASSERT_EQ(groups->GroupCount, 4u); // Users, Everyone, Authenticated Users, Interactive
    for (DWORD i = 0; i < groups->GroupCount; ++i)
    {
        auto *sid = static_cast<BYTE *>(groups->Groups[i].Sid);
        // Each SID has to lie wholly inside the caller's buffer, end included. Freeing that one
        // buffer therefore frees the SIDs too, and a copy of it would still point into the old
        // one.
        EXPECT_TRUE(sid >= buffer.data() && sid + GetLengthSid(sid) <= buffer.data() + size);
        EXPECT_TRUE(IsValidSid(sid));
        EXPECT_TRUE(groups->Groups[i].Attributes & SE_GROUP_ENABLED);
    }
    CloseHandle(token);
}

TEST_F(SetupCalls, SidsHaveTheirBinaryFormAndSizes)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    // The call has eight sub-authority arguments, so counts of 0 and 9 lie just outside what it
    // can take.
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 0, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    EXPECT_FALSE(AllocateAndInitializeSid(&nt, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0,
                                         0, 0, 0, &sid));
    // Eight fixed bytes and four for each sub-authority: 8 + 2 * 4 = 16.
    EXPECT_EQ(GetLengthSid(sid), 16u);
    // Revision 1, two sub-authorities, the authority 5 in six bytes with the highest first, then
    // 32 and 545 with the lowest byte first: 0x21 + 2 * 256 = 545.
    const BYTE expected[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0};
    EXPECT_EQ(std::memcmp(sid, expected, 16), 0);
    BYTE copy[SECURITY_MAX_SID_SIZE];
    // One byte less than the 16 the SID takes.
    EXPECT_FALSE(CopySid(15, copy, sid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_TRUE(CopySid(sizeof(copy), copy, sid));
    EXPECT_TRUE(EqualSid(copy, sid));
    // Byte 12 is the low byte of the second sub-authority, so 0x221 (545) becomes 0x220 (544)
    // while the length stays the same.
    copy[12] = 0x20; // Administrators
    EXPECT_FALSE(EqualSid(copy, sid));
    // Unequal SIDs are an answer and not a failure, so the last error must say success. A caller
    // can tell the two apart by it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // The first byte is the revision. 2 in place of 1 makes the SID invalid, and its length is
    // then given as 0.
    BYTE bad[8] = {2, 0};
    EXPECT_FALSE(IsValidSid(bad));
    EXPECT_EQ(GetLengthSid(bad), 0u);
    EXPECT_EQ(FreeSid(sid), nullptr);
}

TEST_F(SetupCalls, TheProcessHeapZeroesOnRequestAndRefusesForeignBlocks)
{
    auto *block = static_cast<BYTE *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::count(block, block + 64, 0), 64);
    // An address on the stack was not handed out by the heap, so freeing it must fail with an
    // error and leave the process running.
    int local = 0;
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, &local));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(1), 0, 8), nullptr);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    // The first free ended the block's life, so the same pointer is now as foreign as the stack
    // address above. Freeing null, next, succeeds and does nothing.
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, block)); // twice
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
}

// ---- sessions

struct SessionView
{
    DWORD id;
    std::wstring station, user;
};

// Lists the sessions with their users. The strings are copied into the views before the buffers
// are freed, so the result outlives them. Each name and the list itself must go back through
// WTSFreeMemory, or the count of live allocations checked below would not come out even.
std::vector<SessionView> sessions()
{
    std::vector<SessionView> out;
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
    for (DWORD i = 0; i < count; ++i)
    {
        LPWSTR user = nullptr;
        DWORD bytes = 0;
        EXPECT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, info[i].SessionId, WTSUserName,
                                                &user, &bytes));
        // The size is in bytes and counts the terminator: five characters give 6 *
        // sizeof(wchar_t), and the empty name of session 0 gives one character.
        EXPECT_EQ(bytes, (std::wcslen(user) + 1) * sizeof(wchar_t));
        out.push_back({info[i].SessionId, info[i].pWinStationName, user});
        WTSFreeMemory(user);
    }
    WTSFreeMemory(info);
    return out;
}

TEST_F(SetupCalls, ServicesAndConsoleAreTheOnlySessionsUntilSomeoneLogsOn)
{
    // Taken before the first listing, so that the same count afterwards shows every buffer was
    // given back.
    size_t live = plat::win32::liveTaskAllocations();
    std::vector<SessionView> list = sessions();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 0u);
    EXPECT_EQ(list[0].user, L""); // the services' session has no user
    EXPECT_EQ(list[1].id, 1u);
    EXPECT_EQ(list[1].station, L"Console");
    EXPECT_EQ(list[1].user, L"Administrator");
    EXPECT_EQ(plat::win32::liveTaskAllocations(), live);

    DWORD session = 0;
    ASSERT_EQ(plat::win32::logOnUser(dir.path(), L"alice", &session), static_cast<DWORD>(ERROR_SUCCESS));
    // Ids 0 and 1 are taken by the services and the console, so the first logon gets 2 and the
    // next one 3.
    EXPECT_EQ(session, 2u);
    ASSERT_EQ(plat::win32::logOnUser(dir.path(), L"bob", &session), static_cast<DWORD>(ERROR_SUCCESS));
    list = sessions();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2].user, L"alice");
    EXPECT_EQ(list[3].id, 3u);
    EXPECT_EQ(list[3].user, L"bob");

    // The name is matched without regard to case. With alice gone, bob moves up from index 3 to
    // index 2 of the list, so a position in the list does not identify a session.
    EXPECT_EQ(plat::win32::logOffUser(dir.path(), L"ALICE"), static_cast<DWORD>(ERROR_SUCCESS));
    list = sessions();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].user, L"bob");
    EXPECT_EQ(plat::win32::logOffUser(dir.path(), L"alice"), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(SetupCalls, LogonRefusesBadNamesAndSecondLogons)
{
    // One name for each reason to refuse: empty, a slash, a quote, 21 characters where 20 is the
    // limit, nothing but dots, and a control character.
    for (const wchar_t *name : {L"", L"a/b", L"a\"b", L"twenty-one-characters", L"...", L"tab\tname"})
        EXPECT_EQ(plat::win32::logOnUser(dir.path(), name, nullptr), static_cast<DWORD>(ERROR_INVALID_NAME))
            << plat::wideToUtf8(name);
    // The console session already belongs to Administrator, so this is a second logon although the
    // case differs. Carol below shows the same for a user who has just logged on.
    EXPECT_EQ(plat::win32::logOnUser(dir.path(), L"administrator", nullptr),
              static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(plat::win32::logOnUser(dir.path(), L"carol", nullptr), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(plat::win32::logOnUser(dir.path(), L"Carol", nullptr),
              static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST_F(SetupCalls, SessionQueriesCheckTheirArguments)
{
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    // The version argument is 2 here, where sessions() passes 1.
    EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    // Session 7 does not exist, which is reported as a file not found and not as a bad argument.
    EXPECT_FALSE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 7, WTSUserName, &buffer, &bytes));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSSessionId,
                                            &buffer, &bytes));
    EXPECT_EQ(bytes, sizeof(DWORD));
    // For WTSSessionId the buffer holds a number and no text, in spite of its LPWSTR type, so it
    // must be read as a DWORD and not as a string.
    EXPECT_EQ(*reinterpret_cast<DWORD *>(buffer), 1u);
    WTSFreeMemory(buffer);
}

TEST_F(SetupCalls, AProcessIsInTheConsoleSessionUnlessStartedInAnother)
{
    // A value no session here has, so that the 1 expected below must have been written by the
    // call.
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 1u);
    plat::win32::setProcessTokenForTest(Token::system());
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 0u); // services run in session 0
    plat::win32::setProcessTokenForTest(std::nullopt);
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A child started in session 2 is there, seen from inside and from its creator.
    installProbe(driveC() / "Tools" / "probe.exe");
    ::setenv(plat::win32::kSessionVariable, "2", 1);
    // The event must exist before the child starts, since the child waits on it by name. It is set
    // after the session has been asked for, so the child is still running when its id is looked
    // up.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"SessionProbeRelease");
    ::setenv("PROBE_WAIT", "SessionProbeRelease", 1);
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION child = {};
    // CreateProcessW may write to the command line, so it gets a string of its own and not a
    // literal.
    std::wstring line = L"C:\\Tools\\probe.exe env PELMORA_SESSION";
    ASSERT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    ::unsetenv("PROBE_WAIT");
    EXPECT_TRUE(ProcessIdToSessionId(child.dwProcessId, &session));
    EXPECT_EQ(session, 2u);
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    // Read after the wait, when the child has written both of its lines.
    EXPECT_EQ(probeOutput(), (std::vector<std::string>{"2", "2"}));
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(release);
}

// ---- special folders, item lists and folders

TEST_F(SetupCalls, SpecialFoldersAnswerOnlyWhenTheyExistOrAreMade)
{
    wchar_t path[MAX_PATH];
    // The folder is a known one but does not exist yet, hence E_FAIL. An unknown folder number
    // gives E_INVALIDARG, as the last check shows.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL);
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_COMMON_PROGRAMS, FALSE));
    // TRUE makes the folder with its missing parents. ProgramData is one of those, which is why
    // the query that failed at the start succeeds further down.
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, path, CSIDL_COMMON_PROGRAMS, TRUE));
    EXPECT_STREQ(path, L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs");
    EXPECT_TRUE(std::filesystem::is_directory(driveC() / "ProgramData" / "Microsoft" / "Windows" /
                                              "Start Menu" / "Programs"));
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_STREQ(path, L"C:\\ProgramData");
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

TEST_F(SetupCalls, ProgramFilesComesThroughItsItemList)
{
    // The folder has to exist before its item list is asked for, since the drive does not come
    // with it.
    std::filesystem::create_directories(driveC() / "Program Files");
    size_t live = plat::win32::liveTaskAllocations();
    PIDLIST_ABSOLUTE list = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_PROGRAM_FILES, &list), S_OK);
    wchar_t path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListW(list, path));
    EXPECT_STREQ(path, L"C:\\Program Files");
    // The caller owns the list. Freeing it brings the count of live allocations back to where it
    // was.
    ILFree(list);
    EXPECT_EQ(plat::win32::liveTaskAllocations(), live);
    ITEMIDLIST foreign = {};
    // A list the shell did not hand out is refused, and the path is emptied, so the folder found
    // before does not stay behind as a false answer.
    EXPECT_FALSE(SHGetPathFromIDListW(&foreign, path));
    EXPECT_STREQ(path, L"");
}

TEST_F(SetupCalls, ShCreateDirectoryMakesTheWholePath)
{
    // The result is the error code itself, so these checks do not go through GetLastError.
    EXPECT_EQ(SHCreateDirectory(nullptr, L"C:\\ProgramData\\Zandova\\Orvalis\\v2.0"), ERROR_SUCCESS);
    EXPECT_TRUE(std::filesystem::is_directory(driveC() / "ProgramData" / "Zandova" / "Orvalis" / "v2.0"));
    EXPECT_EQ(SHCreateDirectory(nullptr, L"C:\\ProgramData\\Zandova"), ERROR_ALREADY_EXISTS);
    writeFile(driveC() / "file.txt", "x");
    // A file in the way has a code of its own, different from that of a folder that is already
    // there.
    EXPECT_EQ(SHCreateDirectory(nullptr, L"C:\\file.txt"), ERROR_FILE_EXISTS);
    EXPECT_EQ(SHCreateDirectory(nullptr, L"relative\\folder"), ERROR_BAD_PATHNAME);
    // The drive prefix and MAX_PATH letters make 263 characters, more than a path may have.
    EXPECT_EQ(SHCreateDirectory(nullptr, (L"C:\\" + std::wstring(MAX_PATH, L'a')).c_str()),
              ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(SetupCalls, TemporaryNamesAreUniqueAndTheFileIsMade)
{
    std::filesystem::create_directories(driveC() / "Temp");
    wchar_t first[MAX_PATH], second[MAX_PATH];
    // No more than three characters of the prefix are used, so "qvxyz" gives a name that starts
    // with "qvx". The second call has a closing backslash on the folder, which is accepted too.
    UINT a = GetTempFileNameW(L"C:\\Temp", L"qvxyz", 0, first);
    UINT b = GetTempFileNameW(L"C:\\Temp\\", L"qvx", 0, second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::wstring(first).starts_with(L"C:\\Temp\\qvx")) << plat::wideToUtf8(first);
    EXPECT_TRUE(std::wstring(first).ends_with(L".TMP"));
    // INVALID_FILE_ATTRIBUTES has every bit set, so a clear directory bit shows both that the file
    // exists and that it is no folder.
    EXPECT_EQ(GetFileAttributesW(first) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // A number given only makes the name.
    EXPECT_EQ(GetTempFileNameW(L"C:\\Temp", L"ab", 0x1A, first), 0x1Au);
    // The number is written in upper-case hexadecimal after the prefix, and the same number is
    // returned.
    EXPECT_STREQ(first, L"C:\\Temp\\ab1A.TMP");
    EXPECT_EQ(GetFileAttributesW(first), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetTempFileNameW(L"C:\\Missing", L"qvx", 0, first), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

// ---- restart-time renames

std::vector<std::wstring> pendingList()
{
    HKEY key;
    std::vector<std::wstring> strings;
    // A missing key or a missing value gives an empty list, so a caller can read "nothing
    // scheduled" without a check of its own.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return strings;
    wchar_t data[1024];
    // Holds the size of the buffer when the query starts and the length of the data when it
    // returns, in bytes both times.
    DWORD type = 0, bytes = sizeof(data);
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<LPBYTE>(data),
                         &bytes) == ERROR_SUCCESS)
    {
        EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
        const size_t chars = bytes / sizeof(wchar_t);
        EXPECT_EQ(data[chars - 1], L'\0');
        size_t start = 0;
        // Stops short of the last null, which ends the list as a whole. Each earlier null ends one
        // string, and an empty string is kept because it is the target of a deletion: x, null,
        // null, null gives "x" and "".
        for (size_t i = 0; i + 1 < chars; ++i)
            if (data[i] == L'\0')
            {
                strings.emplace_back(data + start, i - start);
                start = i + 1;
            }
    }
    RegCloseKey(key);
    return strings;
}

TEST_F(SetupCalls, DelayedMovesAppendPairsToTheBootsList)
{
    // No target means delete at the next start. The pair gets an empty second string, and the
    // closing backslash of the source is dropped.
    ASSERT_TRUE(MoveFileExW(L"C:\\Program Files\\ZANDOVA\\Orvalis\\", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    ASSERT_TRUE(
        MoveFileExW(L"C:\\a.new", L"C:\\a.dll", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(MoveFileExW(L"C:\\b.new", L"C:\\b.dll", MOVEFILE_DELAY_UNTIL_REBOOT));
    // The strings come in pairs, source first, in the order of the calls. A "!" before the target
    // stands for MOVEFILE_REPLACE_EXISTING, so a.dll has it and b.dll does not.
    EXPECT_EQ(pendingList(), (std::vector<std::wstring>{L"\\??\\C:\\Program Files\\ZANDOVA\\Orvalis", L"",
                                                        L"\\??\\C:\\a.new", L"!\\??\\C:\\a.dll",
                                                        L"\\??\\C:\\b.new", L"\\??\\C:\\b.dll"}));
    // A delayed move cannot also allow copying, so the two flags together are refused.
    EXPECT_FALSE(MoveFileExW(L"C:\\x", L"C:\\y", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SetupCalls, OnlyAnAdministratorSchedulesForTheBoot)
{
    plat::win32::setProcessTokenForTest(Token::standardUser(plat::security::machineUserSid(1000)));
    EXPECT_FALSE(MoveFileExW(L"C:\\x", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The list is read with the standard user's token gone, and finding it empty shows that the
    // refused call wrote nothing.
    plat::win32::setProcessTokenForTest(std::nullopt);
    EXPECT_TRUE(pendingList().empty());
}

TEST_F(SetupCalls, MovesNowRenameOnTheDrive)
{
    writeFile(driveC() / "a.txt", "a");
    writeFile(driveC() / "b.txt", "b");
    // Without the replace flag an existing target stops the move. Both files must stay as they
    // were for the next call to succeed.
    EXPECT_FALSE(MoveFileExW(L"C:\\a.txt", L"C:\\b.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(MoveFileExW(L"C:\\a.txt", L"C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
    // The content of a.txt under the name b.txt shows that the file was moved over the old one.
    EXPECT_EQ(readFile(driveC() / "b.txt"), "a");
    EXPECT_FALSE(std::filesystem::exists(driveC() / "a.txt"));
    EXPECT_FALSE(MoveFileExW(L"C:\\a.txt", L"C:\\c.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(MoveFileExW(L"C:\\b.txt", nullptr, 0)); // no target: deleted now
    EXPECT_FALSE(std::filesystem::exists(driveC() / "b.txt"));
}

// ---- the shell's path helpers

TEST_F(SetupCalls, PathRemoveFileSpecCutsTheLastComponentAndKeepsTheRoot)
{
    struct Case
    {
        const wchar_t *in, *out;
        // TRUE exactly in the cases where out differs from in. A bare root, be it a drive or a
        // server with its share, has nothing left to cut and comes back whole.
        BOOL cut;
    } cases[] = {{L"C:\\dir\\file.txt", L"C:\\dir", TRUE},
                 {L"C:\\dir\\", L"C:\\dir", TRUE},
                 {L"C:\\file", L"C:\\", TRUE},
                 {L"C:\\", L"C:\\", FALSE},
                 {L"\\file", L"\\", TRUE},
                 {L"file", L"", TRUE},
                 {L"", L"", FALSE},
                 {L"\\\\server\\share\\file", L"\\\\server\\share", TRUE},
                 {L"\\\\server\\share", L"\\\\server\\share", FALSE},
                 {L"C:\\Program Files\\ZANDOVA\\Uninstall.exe", L"C:\\Program Files\\ZANDOVA", TRUE}};
    for (const Case &c : cases)
    {
        // The path is cut in place, so each case is first copied into a buffer that may be written
        // to.
        wchar_t buffer[MAX_PATH];
        std::wcscpy(buffer, c.in);
        EXPECT_EQ(PathRemoveFileSpecW(buffer), c.cut) << plat::wideToUtf8(c.in);
        EXPECT_STREQ(buffer, c.out) << plat::wideToUtf8(c.in);
    }
}

TEST_F(SetupCalls, StrToIntReadsADecimalPrefix)
{
    struct Case
    {
        const wchar_t *text;
        // Reading stops at the first character that is no digit: "12ab" gives 12 and "x1" gives 0.
        // Leading zeros do not mean octal, so "0010" is 10 and not 8.
        int value;
    } cases[] = {{L"1234567", 1234567}, {L"-12", -12}, {L"12ab", 12}, {L"", 0}, {L"x1", 0}, {L"0010", 10}};
    for (const Case &c : cases)
        EXPECT_EQ(StrToIntW(c.text), c.value) << plat::wideToUtf8(c.text);
}

TEST_F(SetupCalls, PathIsDirectoryEmptyNeedsAnEmptyFolder)
{
    std::filesystem::create_directories(driveC() / "Empty");
    writeFile(driveC() / "Full" / "x", "x");
    EXPECT_TRUE(PathIsDirectoryEmptyW(L"C:\\Empty"));
    // Neither the case of the letters nor a closing backslash matters.
    EXPECT_TRUE(PathIsDirectoryEmptyW(L"c:\\empty\\"));
    EXPECT_FALSE(PathIsDirectoryEmptyW(L"C:\\Full"));
    // A file and a missing path are no empty folders either, so FALSE does not mean that the
    // folder has something in it.
    EXPECT_FALSE(PathIsDirectoryEmptyW(L"C:\\Full\\x"));
    EXPECT_FALSE(PathIsDirectoryEmptyW(L"C:\\Missing"));
}

// ---- the command line and full paths

TEST_F(SetupCalls, AChildReadsItsCommandLineAsItsCreatorGaveIt)
{
    installProbe(driveC() / "Tools" / "probe.exe");
    // msiexec's own quoting: a backslash before the closing quote is a plain character.
    std::wstring line = L"probe.exe line TARGETDIR=\"C:\\Program Files\\X\\\" /qn";
    std::vector<wchar_t> buffer(line.begin(), line.end());
    // CreateProcessW needs a terminated buffer it may write to, and the vector's copy of the
    // characters has no terminator yet.
    buffer.push_back(0);
    STARTUPINFOW startup{sizeof(startup)};
    PROCESS_INFORMATION process{};
    // The program is named on its own, so the first word of the line can stay a plain "probe.exe"
    // and the child has to see the line unchanged.
    ASSERT_TRUE(CreateProcessW(L"C:\\Tools\\probe.exe", buffer.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::wifstream in(dir.path() / "probe.out");
    std::wstring got;
    std::getline(in, got);
    EXPECT_EQ(got, line);
}

TEST_F(SetupCalls, FullPathsAgainstTheCurrentDirectory)
{
    WCHAR buffer[MAX_PATH];
    LPWSTR part = nullptr;
    // On success the result counts the characters without the terminator: "D:\x64\Pelmora.msi" has
    // 18, once ".." has taken back the first folder.
    EXPECT_EQ(GetFullPathNameW(L"D:\\x64\\..\\x64\\Pelmora.msi", MAX_PATH, buffer, &part), 18u);
    EXPECT_EQ(std::wstring(buffer), L"D:\\x64\\Pelmora.msi");
    EXPECT_EQ(std::wstring(part), L"Pelmora.msi");
    EXPECT_EQ(GetFullPathNameW(L"C:\\Tools\\", MAX_PATH, buffer, &part), 9u);
    // A path that ends in a backslash has no file part, so part must be set to null and not keep
    // the pointer from the call before.
    EXPECT_EQ(part, nullptr);
    // Here the result is 18 + 1, terminator included. A result larger than the buffer passed in
    // therefore means that the path did not fit.
    EXPECT_EQ(GetFullPathNameW(L"D:\\x64\\Pelmora.msi", 5, buffer, nullptr), 19u); // the size it needs
    EXPECT_EQ(GetFullPathNameW(L"\\\\server\\share", MAX_PATH, buffer, nullptr), 0u);
}

// ---- ShellExecute

TEST_F(SetupCalls, ShellExecuteStartsAProgramWithItsParametersInItsFolder)
{
    installProbe(driveC() / "Qdd" / "Qdd.exe");
    HINSTANCE result =
        ShellExecuteW(nullptr, L"runas", L"C:\\Qdd\\Qdd.exe", L"exit 7", L"C:\\Qdd", SW_SHOWNORMAL);
    // The result is a number in the guise of a handle: more than 32 means success, and lower
    // values are error codes.
    EXPECT_GT(reinterpret_cast<INT_PTR>(result), 32);
    auto records = plat::win32::shellExecutions(dir.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].verb, L"runas");
    EXPECT_EQ(records[0].file, L"C:\\Qdd\\Qdd.exe");
    EXPECT_EQ(records[0].parameters, L"exit 7");
    EXPECT_EQ(records[0].directory, L"C:\\Qdd");
    EXPECT_TRUE(records[0].started);

    SHELLEXECUTEINFOW info = {sizeof(info)};
    // Asks for the process handle, which the caller then owns and has to close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = L"C:\\Qdd\\Qdd.exe";
    info.lpParameters = L"exit 3010";
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    // 3010 does not fit in eight bits, where it would come back as 194, so this shows that the
    // exit code arrives in full.
    EXPECT_EQ(code, 3010u);
    CloseHandle(info.hProcess);
}

TEST_F(SetupCalls, ShellExecuteRecordsAnAddressAndOpensNothing)
{
    SHELLEXECUTEINFOW info = {sizeof(info)};
    info.fMask = SEE_MASK_CLASSNAME | SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"opennew";
    info.lpClass = L"htmlfile";
    info.lpFile = L"https://example.invalid/info?id=301";
    info.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteExW(&info));
    EXPECT_GT(reinterpret_cast<INT_PTR>(info.hInstApp), 32);
    // The call succeeds and a handle was asked for, yet no process was started. Callers have to
    // check hProcess for null before they wait on it.
    EXPECT_EQ(info.hProcess, nullptr);
    auto records = plat::win32::shellExecutions(dir.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].file, L"https://example.invalid/info?id=301");
    EXPECT_EQ(records[0].className, L"htmlfile");
    EXPECT_EQ(records[0].show, SW_SHOWNORMAL);
    EXPECT_FALSE(records[0].started);

    EXPECT_EQ(
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", L"C:\\Missing.exe", nullptr, nullptr, 1)),
        SE_ERR_FNF);
    // The structure is the one that just worked, so its size field is the reason for the refusal.
    info.cbSize = 0;
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// ---- faults for child processes

TEST_F(SetupCalls, InheritedArmingsReachAChildWithTheCallsStillToCome)
{
    plat::ScopedFaults faults;
    plat::Faults::Arming passed{"RegSetValueExW", 3, STATUS_ACCESS_DENIED, "Orvalis;Option", false, true};
    plat::Faults::arm(passed);
    plat::Faults::arm("RegSetValueExW", 1, STATUS_ACCESS_DENIED, "Local"); // this process's own
    // This is the first of three matching calls, so it succeeds and leaves two to come.
    // "Orvalis;Option" matches as a part of the longer name, while "Local" does not occur in it.
    EXPECT_EQ(plat::Faults::hit("RegSetValueExW", "HKLM\\Orvalis;Option"), STATUS_SUCCESS);
    installProbe(driveC() / "Tools" / "probe.exe");
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION child = {};
    std::wstring line = L"C:\\Tools\\probe.exe env PELMORA_FAULTS";
    ASSERT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    // Stops the test before the first line is indexed, since a child that wrote nothing leaves the
    // list empty.
    ASSERT_FALSE(probeOutput().empty());
    // The count has gone from 3 to 2, the status is in hexadecimal, and the semicolon of the name
    // is written as %3B. The arming for "Local" is not in the text, as it was not marked to be
    // inherited.
    EXPECT_EQ(probeOutput()[0], "RegSetValueExW,2,C0000022,0,Orvalis%3BOption");

    // What the child arms from that text fails its second matching call.
    plat::Faults::clear();
    // The process's own armings are cleared first, so the two calls below are judged by the text
    // alone. A count of 2 lets the first one pass and fails the second.
    ASSERT_TRUE(plat::Faults::armFromText(probeOutput()[0]));
    EXPECT_EQ(plat::Faults::hit("RegSetValueExW", "Orvalis;Option"), STATUS_SUCCESS);
    EXPECT_EQ(plat::Faults::hit("RegSetValueExW", "Orvalis;Option"), STATUS_ACCESS_DENIED);
    // A count that is no number makes the whole text invalid.
    EXPECT_FALSE(plat::Faults::armFromText("RegSetValueExW,x,0,0,"));
}

} // namespace
