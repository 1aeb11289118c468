// Processes: the program found as Windows finds it, argv split by the Windows rules, the whole exit
// code, the current directory; 32-bit programs; console control events; the system folder and the
// tick count.
#include "machine_fixture.h"

#include "plat/clock.h"
#include "plat/win32/process_launch.h"
#include "tlhelp32.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace
{

using plat::win32::splitCommandLine;

class ProcessTest : public MachineTest
{
  protected:
    ProcessTest()
    {
        ::setenv("PROBE_OUT", (dir.path() / "probe.out").c_str(), 1);
    }
    ~ProcessTest() override
    {
        ::unsetenv("PROBE_OUT");
    }

    void install(const std::filesystem::path &where)
    {
        std::filesystem::create_directories(where.parent_path());
        std::filesystem::copy_file(PROCESS_PROBE, where);
    }

    // Runs the command line to its end; the exit code, or the error of a failed start (as ~error).
    DWORD run(std::wstring commandLine, LPCWSTR application = nullptr, LPCWSTR directory = nullptr)
    {
        STARTUPINFOW startup = {sizeof(startup)};
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessW(application, commandLine.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | NORMAL_PRIORITY_CLASS, nullptr,
                            directory, &startup, &info))
            return ~GetLastError();
        EXPECT_NE(info.dwProcessId, 0u);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return code;
    }

    // Starts the probe, which stays until the named event is set.
    bool startHeld(const char *event, PROCESS_INFORMATION &info)
    {
        install(driveC() / "Tools" / "probe.exe");
        ::setenv("PROBE_WAIT", event, 1);
        STARTUPINFOW startup = {sizeof(startup)};
        std::wstring line = L"\"C:\\Tools\\probe.exe\" env PATH";
        BOOL started =
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
        ::unsetenv("PROBE_WAIT");
        return started;
    }

    std::vector<std::string> output()
    {
        std::ifstream in(dir.path() / "probe.out");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST(CommandLine, SplitsAsTheWindowsRuntimeDoes)
{
    struct Case
    {
        const wchar_t *line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"\"C:\\Windows\\System32\\sc.exe\" stop PelmoraSvc",
         {L"C:\\Windows\\System32\\sc.exe", L"stop", L"PelmoraSvc"}},
        {L"C:\\a\\b.exe  x\ty ", {L"C:\\a\\b.exe", L"x", L"y"}},
        {L"p \"a b\" c", {L"p", L"a b", L"c"}},
        {L"p a\\\\\\b d\"e f\"g h", {L"p", L"a\\\\\\b", L"de fg", L"h"}},
        {L"p a\\\\\\\"b c d", {L"p", L"a\\\"b", L"c", L"d"}},
        {L"p a\\\\\\\\\"b c\" d e", {L"p", L"a\\\\b c", L"d", L"e"}},
        {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
        {L"p \"\"", {L"p", L""}},
        {L"\"C:\\dir\\\"x", {L"C:\\dir\\x"}},
        {L"config PelmoraSvc start= disabled", {L"config", L"PelmoraSvc", L"start=", L"disabled"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(splitCommandLine(c.line), c.args) << std::wstring(c.line).size();
}

TEST(CommandLine, QuotingGivesTheArgumentBack)
{
    for (std::wstring arg : {L"plain", L"with blank", L"", L"quote\"inside", L"trailing\\",
                             L"back\\\\\"slash", L"C:\\Program Files\\X\\"})
        EXPECT_EQ(splitCommandLine(L"p " + plat::win32::quoteArgument(arg)),
                  (std::vector<std::wstring>{L"p", arg}));
}

TEST_F(ProcessTest, TheWholeExitCodeReachesTheCreator)
{
    install(driveC() / "Tools" / "probe.exe");
    EXPECT_EQ(run(L"\"C:\\Tools\\probe.exe\" exit 0"), 0u);
    EXPECT_EQ(run(L"\"C:\\Tools\\probe.exe\" exit 1062"), 1062u);
    EXPECT_EQ(run(L"\"C:\\Tools\\probe.exe\" exit 0xC0000409"), 0xC0000409u);
}

TEST_F(ProcessTest, ArgumentsAndCurrentDirectoryReachTheProgram)
{
    install(driveC() / "Tools" / "probe.exe");
    std::filesystem::create_directories(driveC() / "Work" / "Here");
    EXPECT_EQ(run(L"probe args \"a b\" c\\\"d", L"C:\\Tools\\probe.exe", L"C:\\Work\\Here\\"), 0u);
    EXPECT_EQ(output(), (std::vector<std::string>{"args", "a b", "c\"d", "C:\\Work\\Here"}));
    SetCurrentDirectoryW(L"C:\\Work");
    EXPECT_EQ(run(L"\"C:\\Tools\\probe.exe\" args"), 0u);
    EXPECT_EQ(output().back(), "C:\\Work");
}

TEST_F(ProcessTest, AnUnquotedNameIsTriedAtEachBlank)
{
    install(driveC() / "Program Files" / "Probe Dir" / "probe.exe");
    // The program's argv splits at every blank whatever ran: it sees "Files\Probe" as its mode.
    EXPECT_EQ(run(L"C:\\Program Files\\Probe Dir\\probe.exe"), 2u);
    EXPECT_EQ(output(), (std::vector<std::string>{"C:\\Program Files\\Probe Dir\\probe.exe"}));
    // A program at the first blank wins, as on Windows.
    install(driveC() / "Program.exe");
    EXPECT_EQ(run(L"C:\\Program Files\\Probe Dir\\probe.exe"), 2u);
    EXPECT_EQ(output(), (std::vector<std::string>{"C:\\Program.exe"}));
}

TEST_F(ProcessTest, AProgramAnInstallerWroteStartsFromWhereItLies)
{
    std::ifstream in(PROCESS_PROBE, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    std::filesystem::create_directories(driveC() / "Program Files" / "Probe");
    HANDLE file = CreateFileW(L"C:\\Program Files\\Probe\\probe.exe", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(file, bytes.data(), DWORD(bytes.size()), &wrote, nullptr));
    CloseHandle(file);
    EXPECT_EQ(run(L"\"C:\\Program Files\\Probe\\probe.exe\" exit 7"), 7u);
}

TEST_F(ProcessTest, ABareNameIsFoundInTheSystemFolderWithExe)
{
    install(driveC() / "Windows" / "System32" / "probe.exe");
    EXPECT_EQ(run(L"probe exit 5"), 5u);
}

TEST_F(ProcessTest, StartFailuresAreTheWindowsErrors)
{
    writeFile(driveC() / "Tools" / "text.exe", "not a program\n");
    std::filesystem::permissions(driveC() / "Tools" / "text.exe", std::filesystem::perms::owner_all);
    install(driveC() / "Tools" / "probe.exe");
    EXPECT_EQ(run(L"\"C:\\Tools\\missing.exe\""), ~static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(run(L"x", L"C:\\Nowhere\\missing.exe"), ~static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(run(L"\"C:\\Tools\\text.exe\""), ~static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    EXPECT_EQ(run(L"\"C:\\Tools\\probe.exe\"", nullptr, L"C:\\Nowhere"),
              ~static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(ProcessTest, TerminateProcessEndsARunningChildWithTheCodeGiven)
{
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, L"ProbeNeverSet");
    ASSERT_NE(never, nullptr);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(startHeld("ProbeNeverSet", info)) << GetLastError();
    EXPECT_TRUE(TerminateProcess(info.hProcess, 0x80000003));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0x80000003u);
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(info.hProcess, 1)) << "it has ended";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetExitCodeProcess(info.hProcess, &code) ? code : 0, 0x80000003u);
    EXPECT_FALSE(TerminateProcess(never, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    CloseHandle(never);
}

TEST_F(ProcessTest, AProcessOpenedByItsIdIsTheObjectItsCreatorHolds)
{
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"ProbeGo");
    ASSERT_NE(go, nullptr);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(startHeld("ProbeGo", info)) << GetLastError();
    HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.dwProcessId);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(opened, INFINITE), WAIT_OBJECT_0);
    // One process, one object: whoever learns of its end first, every handle has it.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(opened, &code));
    EXPECT_EQ(code, 0u) << "not STILL_ACTIVE";
    CloseHandle(opened);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    CloseHandle(go);
}

TEST_F(ProcessTest, SignalsArriveAsConsoleControlEvents)
{
    install(driveC() / "Tools" / "probe.exe");
    struct Case
    {
        int signal;
        DWORD event;
    } cases[] = {{SIGINT, CTRL_C_EVENT},
                 {SIGQUIT, CTRL_BREAK_EVENT},
                 {SIGHUP, CTRL_CLOSE_EVENT},
                 {SIGTERM, CTRL_SHUTDOWN_EVENT}};
    for (const Case &c : cases)
    {
        EXPECT_EQ(run(L"\"C:\\Tools\\probe.exe\" ctrl " + std::to_wstring(c.signal) + L" 1"), 100 + c.event);
        EXPECT_EQ(output(), (std::vector<std::string>{std::to_string(c.event)}));
    }
}

TEST_F(ProcessTest, AnEventNoHandlerTakesEndsTheProcess)
{
    install(driveC() / "Tools" / "probe.exe");
    EXPECT_EQ(run(L"\"C:\\Tools\\probe.exe\" ctrl " + std::to_wstring(SIGINT) + L" 0"), 0xC000013Au);
}

// A 32-bit program starts as a 64-bit one does (through the emulator where the kernel cannot run
// it), sees its own command line and directory, and the machine's process list names its own file.
TEST_F(ProcessTest, AThirtyTwoBitProgramRunsAndIsListedAsItself)
{
    if (!*PROCESS_PROBE32)
        GTEST_SKIP() << "no 32-bit toolchain: the 32-bit probe was not built";
    if (!PEL_RUN_M32)
        GTEST_SKIP() << "this machine cannot run 32-bit programs";
    std::filesystem::create_directories(driveC() / "Tools");
    std::filesystem::copy_file(PROCESS_PROBE32, driveC() / "Tools" / "probe32.exe");
    EXPECT_EQ(run(L"\"C:\\Tools\\probe32.exe\" exit 0xC0000409"), 0xC0000409u);
    EXPECT_EQ(run(L"probe32 args \"a b\"", L"C:\\Tools\\probe32.exe", L"C:\\Tools"), 0u);
    EXPECT_EQ(output(), (std::vector<std::string>{"args", "a b", "C:\\Tools"}));

    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Probe32Release");
    ::setenv("PROBE_WAIT", "Probe32Release", 1);
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION child = {};
    std::wstring line = L"\"C:\\Tools\\probe32.exe\" env X";
    ASSERT_TRUE(
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    ::unsetenv("PROBE_WAIT");
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (std::wstring(entry.szExeFile) == L"probe32.exe")
            found = entry.th32ProcessID;
    CloseHandle(snapshot);
    EXPECT_EQ(found, child.dwProcessId);
    SetEvent(release);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    CloseHandle(release);
}

TEST(SystemDirectory, IsTheWindowsSystemFolder)
{
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
    EXPECT_EQ(std::wstring(buffer), L"C:\\Windows\\System32");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u);
    EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), 20u);
}

TEST_F(ProcessTest, TheTickCountRunsFromTheMachinesBootAndWraps)
{
    plat::ScopedVirtualClock clock;
    std::filesystem::create_directories(dir.path() / "run");
    // Booted 2^32 - 1000 ms ago: the 32-bit count is a second away from its wrap.
    plat::Ticks boot = plat::Clock::get().systemTime() - (0xFFFFFFFFLL - 999) * plat::kTicksPerMillisecond;
    std::ofstream(dir.path() / "run" / "boot-time") << boot << "\n";
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu - 999);
    plat::Clock::get().advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(GetTickCount(), 500u);
    EXPECT_EQ(GetTickCount64(), 0x100000000ull + 500);
}

} // namespace
