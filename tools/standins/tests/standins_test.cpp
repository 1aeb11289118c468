// The stand-in programs on a machine: each run recorded with its command line, the settings and
// viewer programs ending on a second instance's "/stop" unless told to ignore it, the stored setup
// program's exit code from its settings.
#include "standin_record.h"

#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace
{

namespace fs = std::filesystem;

// Gives each test a machine folder of its own, with copies of the programs and PELMORA_MACHINE
// pointing at it, so log and settings start empty.
class Standins : public ::testing::Test
{
  protected:
    Standins()
    {
        fs::create_directories(folder());
        for (const char *program : {"PelmoraConf.exe", "PelmoraView.exe", "PelmoraNotify.exe", "Setup.exe"})
            fs::copy_file(fs::path(PEL_STANDINS_DIR) / program, folder() / program);
        ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
    }
    ~Standins() override
    {
        ::unsetenv("PELMORA_MACHINE");
    }
    // The host's path of C:\Program Files\ZANDOVA\Orvalis, which start and kView spell the Windows
    // way; the two must name the same folder, or the programs and their Standins.ini are not
    // found.
    fs::path folder() const
    {
        return dir.path() / "drives" / "C" / "Program Files" / "ZANDOVA" / "Orvalis";
    }
    // Takes the command line by value because CreateProcessW may write into its buffer. The caller
    // owns the returned process handle and normally hands it to finish.
    HANDLE start(std::wstring commandLine, DWORD *pid = nullptr)
    {
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION info = {};
        EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                                   CREATE_NEW_PROCESS_GROUP, nullptr, L"C:\\Program Files\\ZANDOVA\\Orvalis",
                                   &startup, &info))
            << GetLastError();
        CloseHandle(info.hThread);
        if (pid)
            *pid = info.dwProcessId;
        return info.hProcess;
    }
    // Waits without a limit, so a program that never ends blocks the test, and closes the handle,
    // so each handle is finished once.
    static DWORD finish(HANDLE process)
    {
        EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        CloseHandle(process);
        return code;
    }
    static constexpr const wchar_t *kView = L"\"C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraView.exe\"";

    plat::testing::TempDir dir;
};

TEST_F(Standins, ASecondInstanceWithStopEndsTheFirst)
{
    // The stop event made here first, so the second instance finds it however far the first got.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"PelmoraStandinStop-PelmoraView.exe");
    HANDLE first = start(kView);
    EXPECT_EQ(finish(start(std::wstring(kView) + L" /stop")), 0u);
    // The event is manual reset and stays set, so the first instance ends even if it opens the
    // event after the stop has signalled it.
    EXPECT_EQ(finish(first), 0u);
    // The first instance has ended, so this closes the last handle and the named event goes with
    // it; the next stop cannot open it and returns 1.
    CloseHandle(event);
    EXPECT_EQ(finish(start(std::wstring(kView) + L" /stop")), 1u); // nothing left to stop
    // The first instance and the stops run at once: their lines come in either order.
    auto runs = standin::runs(dir.path());
    // Three, because a stop records its run before it looks for the event, so the failed one is
    // logged too.
    ASSERT_EQ(runs.size(), 3u);
    size_t plain = 0, stops = 0;
    for (const standin::Run &run : runs)
    {
        EXPECT_EQ(run.program, L"PelmoraView.exe");
        EXPECT_EQ(run.path, L"C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraView.exe");
        EXPECT_EQ(run.directory, L"C:\\Program Files\\ZANDOVA\\Orvalis");
        EXPECT_EQ(run.session, 1u);
        EXPECT_EQ(run.user, L"Administrator");
        plain += run.commandLine.empty();
        stops += run.commandLine == L"/stop";
    }
    EXPECT_EQ(plain, 1u);
    EXPECT_EQ(stops, 2u);
}

TEST_F(Standins, ASettingMakesTheViewerIgnoreStop)
{
    // Written before the start, since the viewer reads IgnoreStop once, before it first waits.
    std::ofstream(folder() / "Standins.ini") << "[PelmoraView]\r\nIgnoreStop=1\r\n";
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"PelmoraStandinStop-PelmoraView.exe");
    DWORD pid = 0;
    HANDLE first = start(kView, &pid);
    // The stop returns 0 as soon as it has set the event; it does not wait for the viewer to end.
    EXPECT_EQ(finish(start(std::wstring(kView) + L" /stop")), 0u);
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Only waits for the killed process and closes its handle; the exit code is not checked.
    finish(first);
    CloseHandle(event);
}

TEST_F(Standins, TheStoredSetupAndTheNotifierRecordTheirRuns)
{
    // The section is the program's file name without ".exe". 1602 does not fit the 8 bits of a
    // Unix exit status, which would leave 66, so the check also shows that the whole code comes
    // through.
    std::ofstream(folder() / "Standins.ini") << "[Setup]\r\nExitCode=1602\r\n";
    EXPECT_EQ(finish(start(L"\"C:\\Program Files\\ZANDOVA\\Orvalis\\Setup.exe\" /s "
                           L"/QDD{29F5D397-09FF-45c0-9C6C-A650C4F4BCBB}")),
              1602u);
    EXPECT_EQ(finish(start(L"\"C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraNotify.exe\"")), 0u);
    auto runs = standin::runs(dir.path());
    // Indexes work here: finish waits for Setup.exe to end before the notifier starts, so the
    // lines have a fixed order.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].program, L"Setup.exe");
    EXPECT_EQ(runs[0].commandLine, L"/s /QDD{29F5D397-09FF-45c0-9C6C-A650C4F4BCBB}");
    EXPECT_EQ(runs[1].program, L"PelmoraNotify.exe");
}

TEST(StandinFiles, TheLicenceTextsAndTheParameterFileAreThere)
{
    const fs::path out(PEL_STANDINS_DIR);
    for (const char *locale : {"en-US", "ja-JP"})
    {
        std::ifstream in(out / "eula" / locale / "License.rtf");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // A missing file reads as empty text and fails here as well.
        EXPECT_TRUE(text.starts_with("{\\rtf1")) << locale;
    }
    std::ifstream ini(out / "Qbm.ini");
    std::string text((std::istreambuf_iterator<char>(ini)), {});
    // The searched text includes the CR LF line ends, so a file with bare LF ends does not match.
    EXPECT_NE(text.find("[WEB]\r\nINFORMATION="), std::string::npos);
    EXPECT_NE(text.find("[Parameter]\r\nValid=1"), std::string::npos); // the benchmark double's file is valid
    EXPECT_TRUE(fs::exists(out / "Qbm.dll"));
    EXPECT_TRUE(fs::exists(out / "PelmoraChkQbr.exe"));
}

} // namespace
