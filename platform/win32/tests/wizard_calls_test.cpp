// What a configuration wizard asks of the machine: the shell's path rules, drive kinds and free
// space, the processor and memory, running programs and their end, and the right to restart.
#include "machine_fixture.h"

#include "shlwapi.h"
#include "tlhelp32.h"

#include "plat/wstr.h"

#include <nlohmann/json.hpp>

#include <cwchar>
#include <string>
#include <vector>

namespace
{

// Tests change the machine by editing `config` and calling saveConfig(); the Win32 calls that
// follow are expected to show the new values at once, with no restart in between. `config` holds
// the complete document, so keys set earlier in a test stay in force until that test changes them.
class WizardCalls : public MachineTest
{
  protected:
    WizardCalls()
    {
        ::setenv("PROBE_OUT", (dir.path() / "probe.out").c_str(), 1);
        // The memory test depends on this figure: 4096 MB in total, of which it expects 2048 MB to
        // be available while no other key says otherwise.
        config = {{"memory_mb", 4096}};
        saveConfig();
    }
    // PROBE_WAIT is set by a single test, but it is cleared here so that a failed ASSERT in the
    // middle of that test cannot leave it to the next one.
    ~WizardCalls() override
    {
        ::unsetenv("PROBE_OUT");
        ::unsetenv("PROBE_WAIT");
    }
    void saveConfig()
    {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before the caller's next Win32 call. Opening it truncates, which replaces the old
        // document instead of merging with it.
        std::ofstream(dir.path() / "machine.json") << config.dump();
    }
    nlohmann::json config;
};

TEST_F(WizardCalls, ShellPathRulesForUncRootsAndCharacters)
{
    // Two leading backslashes are not enough to make a UNC path: `\\?\C:\x` and
    // `\\.\PhysicalDrive0` have them and are still FALSE, while the `\\?\UNC\` form counts.
    for (auto [path, unc] : {std::pair<const wchar_t *, BOOL>{L"\\\\server\\share\\x", TRUE},
                             {L"\\\\?\\UNC\\server\\share", TRUE},
                             {L"\\\\?\\C:\\x", FALSE},
                             {L"\\\\.\\PhysicalDrive0", FALSE},
                             {L"C:\\x", FALSE},
                             {L"\\x", FALSE}})
        EXPECT_EQ(PathIsUNCW(path), unc) << plat::wideToUtf8(path);

    // One case of PathStripToRootW: the input, the text expected in the buffer afterwards and the
    // return value. A path without a root fails and leaves an empty string, not the original text.
    struct Strip
    {
        const wchar_t *in, *out;
        BOOL ok;
    } strips[] = {{L"C:\\Program Files\\ZANDOVA\\Orvalis\\", L"C:\\", TRUE},
                  {L"C:\\", L"C:\\", TRUE},
                  {L"\\\\server\\share\\a\\b", L"\\\\server\\share", TRUE},
                  {L"\\folder\\file", L"\\", TRUE},
                  {L"relative\\path", L"", FALSE}};
    for (const Strip &s : strips)
    {
        // The call shortens the string in place, so each literal is copied to a writable buffer
        // first.
        wchar_t buffer[MAX_PATH];
        std::wcscpy(buffer, s.in);
        EXPECT_EQ(PathStripToRootW(buffer), s.ok) << plat::wideToUtf8(s.in);
        EXPECT_STREQ(buffer, s.out) << plat::wideToUtf8(s.in);
    }

    for (wchar_t c : {L'"', L'<', L'>', L'|', L'\x01', L'\x1F', L'\t'})
        EXPECT_EQ(PathGetCharTypeW(c), static_cast<UINT>(GCT_INVALID)) << int(c);
    for (wchar_t c : {L'*', L'?'})
        EXPECT_EQ(PathGetCharTypeW(c), static_cast<UINT>(GCT_WILD));
    for (wchar_t c : {L'\\', L'/', L':'})
        EXPECT_EQ(PathGetCharTypeW(c), static_cast<UINT>(GCT_SEPARATOR));
    // The result is a set of flags compared as a whole: a space and the katakana 0x30A2 fit long
    // names only, while `a` also fits a short 8.3 name and carries both flags.
    EXPECT_EQ(PathGetCharTypeW(L' '), static_cast<UINT>(GCT_LFNCHAR));
    EXPECT_EQ(PathGetCharTypeW(L'a'), static_cast<UINT>(GCT_LFNCHAR | GCT_SHORTCHAR));
    EXPECT_EQ(PathGetCharTypeW(0x30A2), static_cast<UINT>(GCT_LFNCHAR));
}

TEST_F(WizardCalls, DotDotClimbsAsWindowsDoesButNeverAboveTheRoot)
{
    writeFile(driveC() / "Windows" / "win.ini", "x");
    EXPECT_NE(GetFileAttributesW(L"C:\\Program Files\\..\\Windows\\win.ini"), INVALID_FILE_ATTRIBUTES);
    // Each `..` at the root stays at the root and the single dot drops out, so this names the same
    // C:\Windows\win.ini as the line before.
    EXPECT_NE(GetFileAttributesW(L"C:\\..\\..\\Windows\\.\\win.ini"), INVALID_FILE_ATTRIBUTES);
    ULARGE_INTEGER free{};
    EXPECT_TRUE(GetDiskFreeSpaceExW(L"C:\\Windows\\..", &free, nullptr, nullptr));
}

TEST_F(WizardCalls, DriveTypesComeFromTheMachine)
{
    // E and D get both a folder and a type in machine.json. C has no entry and still reads as
    // fixed, and Z, with neither, has no root.
    std::filesystem::create_directories(dir.path() / "drives" / "E");
    std::filesystem::create_directories(dir.path() / "drives" / "D");
    config["drives"] = {{"E", {{"type", "removable"}}}, {"D", {{"type", "cdrom"}}}};
    saveConfig();
    EXPECT_EQ(GetDriveTypeW(L"C:\\"), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(GetDriveTypeW(L"c:"), static_cast<UINT>(DRIVE_FIXED));
    // Null asks about the root of the current directory's drive, which is the fixed C: here.
    EXPECT_EQ(GetDriveTypeW(nullptr), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(GetDriveTypeW(L"E:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    EXPECT_EQ(GetDriveTypeW(L"D:\\"), static_cast<UINT>(DRIVE_CDROM));
    EXPECT_EQ(GetDriveTypeW(L"Z:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    // Only a root has a type. A bare `c:` is accepted as one, but an existing folder below the
    // root is not.
    EXPECT_EQ(GetDriveTypeW(L"C:\\Windows"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    EXPECT_EQ(GetDriveTypeW(L"\\\\server\\share\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
}

TEST_F(WizardCalls, FreeSpaceNeedsAnExistingFolderAndTakesTheDrivesSeam)
{
    std::filesystem::create_directories(driveC() / "Program Files");
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\Program Files\\", &available, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    // Nothing below Program Files was created, and the call does not fall back to the nearest
    // existing parent. Code that asks about a folder still to be installed has to climb to an
    // existing one itself.
    EXPECT_FALSE(GetDiskFreeSpaceExW(L"C:\\Program Files\\ZANDOVA\\Orvalis\\", &available, nullptr, nullptr));
    EXPECT_TRUE(GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND)
        << GetLastError();
    EXPECT_FALSE(GetDiskFreeSpaceExW(L"Q:\\", &available, nullptr, nullptr));

    // The figure is one byte short of 511 MiB + 4 KiB, so an answer rounded to 4096-byte blocks in
    // either direction would fail the comparison below.
    config["drives"] = {{"C", {{"free_bytes", (511ull << 20) + 4095}}}};
    saveConfig();
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\Program Files", &available, &total, &free));
    EXPECT_EQ(available.QuadPart, (511ull << 20) + 4095);
    EXPECT_EQ(free.QuadPart, available.QuadPart);
    EXPECT_GE(total.QuadPart, free.QuadPart);

    // This key joins free_bytes, which is still set from the step above: the error wins over the
    // figure.
    config["drives"]["C"]["free_error"] = ERROR_NOT_READY;
    saveConfig();
    EXPECT_FALSE(GetDiskFreeSpaceExW(L"C:\\Program Files", &available, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
}

TEST_F(WizardCalls, TheProcessorAndMemoryFollowMachineJson)
{
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(info.dwPageSize, 4096u);
    MEMORYSTATUSEX memory{};
    EXPECT_FALSE(GlobalMemoryStatusEx(&memory)); // dwLength not set
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The size stays in the structure, so the second query further down needs no new setup.
    memory.dwLength = sizeof(memory);
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(memory.ullTotalPhys, 4096ull << 20);
    EXPECT_EQ(memory.ullAvailPhys, 2048ull << 20);
    EXPECT_EQ(memory.dwMemoryLoad, 50u);

    // Only these two keys change. The total stays 4096 MB, so with 1024 MB available 3072 MB are
    // in use, and 3072 / 4096 gives the load of 75.
    config["architecture"] = "x86";
    config["available_memory_mb"] = 1024;
    saveConfig();
    GetNativeSystemInfo(&info);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
    ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
    EXPECT_EQ(memory.ullAvailPhys, 1024ull << 20);
    EXPECT_EQ(memory.dwMemoryLoad, 75u);
    // 0x80000000 is 2 GiB, the usual user address space of a 32-bit process.
    EXPECT_LE(memory.ullTotalVirtual, 0x80000000ull);
}

TEST_F(WizardCalls, ASnapshotListsTheMachinesProgramsAndAnOpenedOneSignalsItsEnd)
{
    std::filesystem::create_directories(driveC() / "Program Files" / "ZANDOVA");
    std::filesystem::copy_file(PROCESS_PROBE, driveC() / "Program Files" / "ZANDOVA" / "PelmoraView.exe");
    // The event is manual-reset and exists before the probe starts, so its name can already be
    // opened and a signal set early is not lost to a late waiter.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"ViewProbeRelease");
    ::setenv("PROBE_WAIT", "ViewProbeRelease", 1);
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION child = {};
    // CreateProcessW may write into its command line, so it gets the buffer of a string, not a
    // literal. The quotes keep the path with its space together as one argument.
    std::wstring line = L"\"C:\\Program Files\\ZANDOVA\\PelmoraView.exe\" env X";
    ASSERT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));

    // A snapshot shows one moment, so it is taken while the probe is still held by the event.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    EXPECT_FALSE(Process32FirstW(snapshot, &entry)); // dwSize not set
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    entry.dwSize = sizeof(entry);
    std::vector<std::wstring> names;
    DWORD found = 0;
    // `found` stays 0 if the probe is not listed. The name is compared without regard to case, as
    // Windows treats file names.
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    {
        names.push_back(entry.szExeFile);
        if (plat::equalsNoCase(entry.szExeFile, L"pelmoraview.exe"))
            found = entry.th32ProcessID;
    }
    // The last error is read before CloseHandle, which could replace it. It tells a list read to
    // its end from one that broke off.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    CloseHandle(snapshot);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], L"[System Process]");
    EXPECT_EQ(names[1], L"System");
    EXPECT_EQ(found, child.dwProcessId);

    // This handle comes from the process id alone and is separate from child.hProcess; both must
    // report the end of the probe.
    HANDLE opened = OpenProcess(SYNCHRONIZE, FALSE, found);
    ASSERT_NE(opened, nullptr) << GetLastError();
    // A zero timeout only polls: the probe must still be running here, or the wait after SetEvent
    // would prove nothing.
    EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
    CloseHandle(opened);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(release);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, child.dwProcessId), nullptr); // gone (and reaped)
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Id 0 belongs to the idle entry that heads the snapshot; it is listed but cannot be opened.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
}

TEST_F(WizardCalls, AClosedHandleOfARunningProcessLeavesNothingBehind)
{
    // The watcher of an opened process stops with its handle, whether or not the process ended.
    HANDLE self = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    // The process asking is the one watched, so the handle is certain to be closed before the
    // process ends.
    EXPECT_EQ(WaitForSingleObject(self, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(self));
}

// An enabled privilege belongs to the process token and would outlast a test, so the destructor
// turns it off again. It runs before the base destructors, while the fixture's machine folder is
// still there.
class ShutdownRight : public WizardCalls
{
  protected:
    ~ShutdownRight() override
    {
        setShutdownPrivilege(false);
    }
    // AdjustTokenPrivileges's last error: ERROR_SUCCESS or ERROR_NOT_ALL_ASSIGNED.
    static DWORD setShutdownPrivilege(bool enabled)
    {
        HANDLE token;
        // INVALID_HANDLE_VALUE has the value of the pseudo handle GetCurrentProcess() returns, so
        // this opens the test's own token.
        EXPECT_TRUE(OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
        // One privilege is changed. Its LUID starts as zero and is filled in by the lookup below;
        // attributes of 0 disable it.
        TOKEN_PRIVILEGES change{1, {{{0, 0}, enabled ? DWORD(SE_PRIVILEGE_ENABLED) : 0u}}};
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &change.Privileges[0].Luid));
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &change, 0, nullptr, nullptr));
        // AdjustTokenPrivileges returns TRUE even when it could not assign the privilege, so only
        // the last error tells, and it must be read before CloseHandle.
        DWORD error = GetLastError();
        CloseHandle(token);
        return error;
    }
};

TEST_F(ShutdownRight, TheRestartNeedsTheEnabledPrivilegeAndARunningMachine)
{
    // The privilege starts out disabled, and it is checked before the host is looked for: the same
    // call fails with a different error once the privilege is on.
    EXPECT_FALSE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(setShutdownPrivilege(true), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE)); // no host here
}

TEST_F(ShutdownRight, SeamsWithholdThePrivilegeOrBlockTheRestart)
{
    config["shutdown"] = "privilege-withheld";
    saveConfig();
    // The adjustment itself succeeds but assigns nothing, so the restart below fails just as if
    // nobody had asked for the privilege.
    EXPECT_EQ(setShutdownPrivilege(true), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    EXPECT_FALSE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));

    config["shutdown"] = "blocked";
    saveConfig();
    EXPECT_EQ(setShutdownPrivilege(true), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE));
    // With the privilege granted the refusal comes from the restart itself, and it differs from
    // the error a missing host gives in the test above.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

} // namespace
