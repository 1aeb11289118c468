// The installer-time exports: the notifier task with every setting, the settings and viewer
// programs told to stop, and the stored setup program started to keep or remove the components.
#include "installer_functions.h"

#include "dialog_fixture.h"
#include "standin_record.h"

#include "objbase.h"
#include "wingdi.h"
#include "plat/com/task_store.h"
#include "plat/win32/identity.h"
#include "plat/win32/process_launch.h"

#include <csignal>

#include <fstream>

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const wchar_t *kProductKey = L"Software\\ZANDOVA\\Orvalis";
constexpr const wchar_t *kSetupKey = L"Software\\ZANDOVA\\Orvalis\\Setup";
constexpr const wchar_t *kFolder = L"C:\\Program Files\\ZANDOVA\\Orvalis";

class InstallerFunctions : public DialogTest
{
  protected:
    // This is the host path of the folder that kFolder names on drive C:. Both spellings must stay
    // in step, because the programs are copied through this one and started through the other.
    fs::path programFolder() const
    {
        return driveC() / "Program Files" / "ZANDOVA" / "Orvalis";
    }
    // The folder is made first because copy_file does not create missing parents. An existing copy
    // is overwritten, so a repeated call for the same folder does not throw.
    void installStandins(const fs::path &folder, std::initializer_list<const char *> programs)
    {
        fs::create_directories(folder);
        for (const char *program : programs)
            fs::copy_file(fs::path(PEL_STANDINS_DIR) / program, folder / program,
                          fs::copy_options::overwrite_existing);
    }
    // The caller owns the returned process handle and must close it; the thread handle is closed
    // here because no test needs it.
    HANDLE start(const std::wstring &program)
    {
        // The quotes are needed because the folder contains a space and CreateProcessW, given no
        // application name, takes the program from this line. It is a local string because
        // CreateProcessW wants a buffer it may write to.
        std::wstring commandLine = L"\"" + std::wstring(kFolder) + L"\\" + program + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, kFolder,
                                   &startup, &info));
        CloseHandle(info.hThread);
        return info.hProcess;
    }
    // The records are read from this test's own machine folder, so runs started by another test
    // are not counted.
    std::vector<standin::Run> runs() const
    {
        return standin::runs(dir.path());
    }
};

// Registers the task twice, compares the stored entry field by field, asks which programs a logon
// would start, and then deletes the task twice.
TEST_F(InstallerFunctions, TheNotifierTaskIsRegisteredOnceWithEverySettingAndDeleted)
{
    EXPECT_EQ(fnQuorCreateSchTask(kFolder), S_OK);
    EXPECT_EQ(fnQuorCreateSchTask(kFolder), S_OK); // again: still one task
    // The list is loaded from the machine folder, so the checks below see what was saved and not
    // just what the export returned.
    json list = plat::com::tasks::load(dir.path());
    ASSERT_EQ(list.size(), 1u);
    const json &t = list[0];
    EXPECT_EQ(t["name"], "ZANDOVA Orvalis Notifier");
    EXPECT_EQ(t["author"], "ZANDOVA CORPORATION");
    EXPECT_EQ(t["description"],
              "This task runs ZANDOVA Orvalis Notifier. Please do not change or delete this task.");
    EXPECT_EQ(t["principal"], (json{{"id", "Author"},
                                    {"run_level", "least privilege"},
                                    {"user", "Builtin\\Users"},
                                    {"logon_type", "group"}}));
    const json &s = t["settings"];
    EXPECT_EQ(s["allow_demand_start"], true);
    EXPECT_EQ(s["restart_interval"], "");
    EXPECT_EQ(s["multiple_instances"], "parallel");
    EXPECT_EQ(s["stop_if_going_on_batteries"], false);
    EXPECT_EQ(s["disallow_start_if_on_batteries"], false);
    EXPECT_EQ(s["allow_hard_terminate"], true);
    EXPECT_EQ(s["start_when_available"], false);
    EXPECT_EQ(s["run_only_if_network_available"], false);
    // PT0S is a duration of zero, which Task Scheduler takes as no time limit, so the notifier may
    // run for as long as the user is logged on.
    EXPECT_EQ(s["execution_time_limit"], "PT0S");
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["hidden"], true);
    EXPECT_EQ(s["run_only_if_idle"], false);
    EXPECT_EQ(s["wake_to_run"], false);
    EXPECT_EQ(s["idle"], (json{{"duration", ""},
                               {"wait_timeout", ""},
                               {"stop_on_idle_end", false},
                               {"restart_on_idle", false}}));
    EXPECT_EQ(t["triggers"],
              json::parse(R"([{"type":"logon","id":"","enabled":true,"delay":"PT5S","user":""}])"));
    ASSERT_EQ(t["actions"].size(), 1u);
    EXPECT_EQ(t["actions"][0]["path"], "C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraNotify.exe");
    EXPECT_EQ(t["sddl"], "");

    // The same task is now seen from the side that acts on it: a logon of alice yields one start,
    // and the stored PT5S has become five seconds.
    auto starts = plat::com::tasks::logonStarts(dir.path(), L"alice");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].delay, std::chrono::seconds(5));

    EXPECT_EQ(fnQuorDeleteSchTask(0), S_OK);
    EXPECT_TRUE(plat::com::tasks::load(dir.path()).empty());
    // The task is already gone, so the second delete reports Win32 error 2 as an HRESULT,
    // 0x80070002, instead of succeeding silently.
    EXPECT_EQ(fnQuorDeleteSchTask(0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(InstallerFunctions, TheTaskNeedsAFolderAndAnAdministrator)
{
    // A null folder and an empty one are both refused, and the store is then checked to be still
    // empty.
    EXPECT_EQ(fnQuorCreateSchTask(nullptr), E_INVALIDARG);
    EXPECT_EQ(fnQuorCreateSchTask(L""), E_INVALIDARG);
    EXPECT_TRUE(plat::com::tasks::load(dir.path()).empty());

    // The token applies to the whole process, so it has to be reset below; otherwise later tests
    // in this program would also run as a standard user. The check in between is an EXPECT, so a
    // failure there still reaches the reset.
    plat::win32::setProcessTokenForTest(
        plat::security::Token::standardUser(plat::security::Sid::literal(L"S-1-5-21-1-2-3-1001")));
    EXPECT_EQ(fnQuorCreateSchTask(kFolder), E_ACCESSDENIED);
    plat::win32::setProcessTokenForTest(std::nullopt);
    EXPECT_TRUE(plat::com::tasks::load(dir.path()).empty());

    // COM in the other model on this thread: the export leaves it as it was.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The thread is already in the multithreaded apartment, so the export's request for the other
    // model fails and its error comes back unchanged. The S_OK asserted above also shows that the
    // earlier calls left no COM initialization behind, since that would have given S_FALSE.
    EXPECT_EQ(fnQuorCreateSchTask(kFolder), RPC_E_CHANGED_MODE);
    // This balances the test's own CoInitializeEx. A refused initialization adds no reference, so
    // one call is enough.
    CoUninitialize();
}

TEST_F(InstallerFunctions, StopStartsNothingWithoutAFolderOrARunningProgram)
{
    // Both programs are present on disk, so a missing file cannot be the reason that nothing runs.
    installStandins(programFolder(), {"PelmoraConf.exe", "PelmoraView.exe"});
    EXPECT_EQ(fnStopQuorComponents(0), 0u); // no InstallPath
    // The stored path ends in a backslash, unlike kFolder. With the path now readable, the second
    // call shows that a program which is installed but not running is not started just to be
    // stopped.
    setString(kProductKey, L"InstallPath", std::wstring(kFolder) + L"\\");
    EXPECT_EQ(fnStopQuorComponents(0), 0u);
    EXPECT_TRUE(runs().empty());
}

TEST_F(InstallerFunctions, ARunningSettingsProgramIsToldToStopAndEnds)
{
    installStandins(programFolder(), {"PelmoraConf.exe", "PelmoraView.exe"});
    setString(kProductKey, L"InstallPath", std::wstring(kFolder) + L"\\");
    // The stop event first, so that the stop finds it however far the program got.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"PelmoraStandinStop-PelmoraConf.exe");
    HANDLE conf = start(L"PelmoraConf.exe");
    EXPECT_EQ(fnStopQuorComponents(0), 0u);
    // The zero timeout only polls: the program must already have ended when the export returned.
    EXPECT_EQ(WaitForSingleObject(conf, 0), WAIT_OBJECT_0);
    CloseHandle(conf);
    // A named event lives as long as a handle to it is open, so this one is held until both runs
    // of the program are over.
    CloseHandle(event);
    // Two runs are expected, the test's own start without arguments and the export's with /stop.
    // They are counted rather than indexed, so the order of the records does not matter.
    size_t plain = 0, stops = 0;
    for (const standin::Run &run : runs())
    {
        EXPECT_EQ(run.program, L"PelmoraConf.exe"); // the viewer was not running: not started
        EXPECT_EQ(run.directory, L"C:\\Program Files\\ZANDOVA\\Orvalis");
        plain += run.commandLine.empty();
        stops += run.commandLine == L"/stop";
    }
    EXPECT_EQ(plain, 1u);
    EXPECT_EQ(stops, 1u);
}

TEST_F(InstallerFunctions, AViewerThatIgnoresStopIsLeftAfterTheTwoWaits)
{
    installStandins(programFolder(), {"PelmoraConf.exe", "PelmoraView.exe"});
    setString(kProductKey, L"InstallPath", std::wstring(kFolder) + L"\\");
    // The temporary stream closes at the end of this statement, so the settings are completely
    // written before the viewer starts.
    std::ofstream(programFolder() / "Standins.ini") << "[PelmoraView]\r\nIgnoreStop=1\r\n";
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"PelmoraStandinStop-PelmoraView.exe");
    HANDLE view = start(L"PelmoraView.exe");
    {
        // The export's waits run on virtual time, so the test does not have to sit through them.
        plat::ScopedVirtualClock clock;
        // The flag is atomic because the calling thread sets it while this thread loops on it.
        std::atomic<bool> done{false};
        std::thread call = plat::Clock::get().spawn([&] {
            EXPECT_EQ(fnStopQuorComponents(0), 0u);
            done = true;
        });
        // The viewer never ends: only time ends the waits.
        while (!done)
        {
            // First let the call run until it can only wait, then jump to the next deadline. The
            // flag is tested again in between because the call may have finished meanwhile, and
            // then no wait is left to end.
            plat::Clock::get().waitUntilIdle();
            if (!done)
                plat::Clock::get().advanceToNextDeadline();
        }
        call.join();
    }
    // The export has given up and returned 0, yet the viewer is still alive: it is left running,
    // not killed.
    EXPECT_EQ(WaitForSingleObject(view, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::kill(plat::win32::processIdOf(view), SIGKILL);
    // The signal is sent without waiting for its effect, so this wait makes sure the process is
    // gone before the handles are closed and the fixture is torn down.
    WaitForSingleObject(view, INFINITE);
    CloseHandle(view);
    CloseHandle(event);
}

class UninstallComponents : public InstallerFunctions
{
  protected:
    // Every test starts with a complete Setup key. The export builds the setup's folder from these
    // two values, here C:\Program Files\ZANDOVA\Setup\2.1.0, and the tests then spoil one part at
    // a time.
    UninstallComponents()
    {
        setString(kSetupKey, L"InstallPath", L"C:\\Program Files\\ZANDOVA\\Setup");
        setString(kSetupKey, L"ProductVersion", L"2.1.0");
    }
    fs::path setupFolder() const
    {
        return driveC() / "Program Files" / "ZANDOVA" / "Setup" / "2.1.0";
    }
    // Runs the export while the user answers dialog 610 with `choice` (-1: Escape).
    void uninstall(int choice)
    {
        // The clock has to exist before driven, which registers this thread as a participant of
        // it.
        plat::ScopedVirtualClock clock;
        driven<UINT>([] { return fnUninstallQuorComponents(0); },
                     [&](plat::ui::Driver &d) {
                         ASSERT_EQ(d.settle(), plat::ui::Driver::State::Idle);
                         HWND dlg = d.findDialog(610);
                         ASSERT_NE(dlg, nullptr);
                         EXPECT_EQ(d.read(d.control(dlg, 6006)).checked, BST_CHECKED);
                         EXPECT_TRUE(GetWindowLongPtrW(dlg, GWL_EXSTYLE) &
                                     WS_EX_TOPMOST); // above the installer
                         EXPECT_EQ(GetForegroundWindow(), dlg);
                         if (choice < 0)
                         {
                             // The other radio is picked before Escape, so the keep command line
                             // expected for this case proves that the pick is dropped and the
                             // preset is used.
                             EXPECT_TRUE(d.click(d.control(dlg, 6007)));
                             EXPECT_TRUE(d.escape(dlg));
                             return;
                         }
                         // A choice of 0 clicks the preset 6006 and any other value clicks 6007;
                         // OK then ends the dialog.
                         EXPECT_TRUE(d.click(d.control(dlg, choice ? 6007 : 6006)));
                         EXPECT_TRUE(d.click(d.control(dlg, IDOK)));
                     });
    }
};

TEST_F(UninstallComponents, KeepOrRemoveStartsTheStoredSetupWithItsCommandLine)
{
    installStandins(setupFolder(), {"Setup.exe"});
    struct Case
    {
        int choice;
        const wchar_t *commandLine;
    } cases[] = {{0, L"/s /QDD{29F5D397-09FF-45c0-9C6C-A650C4F4BCBB}"},
                 {1, L"/uninstall"},
                 {-1, L"/s /QDD{29F5D397-09FF-45c0-9C6C-A650C4F4BCBB}"}}; // Escape keeps the preset
    // The records pile up across the cases, so the first case must leave one run, the second two
    // and the third three, with the newest at the back.
    size_t count = 0;
    for (const Case &c : cases)
    {
        uninstall(c.choice);
        auto all = runs();
        ASSERT_EQ(all.size(), ++count) << c.choice;
        EXPECT_EQ(all.back().program, L"Setup.exe");
        EXPECT_EQ(all.back().path, L"C:\\Program Files\\ZANDOVA\\Setup\\2.1.0\\Setup.exe");
        EXPECT_EQ(all.back().directory, L"C:\\Program Files\\ZANDOVA\\Setup\\2.1.0");
        EXPECT_EQ(all.back().commandLine, c.commandLine) << c.choice;
    }
    // After three successful starts the key is still there; only a failed start removes it, as the
    // next test shows.
    EXPECT_TRUE(keyExists(kSetupKey));
}

TEST_F(UninstallComponents, ASetupThatCannotStartLosesItsKey)
{
    // The dialog is still shown and answered, because both values can be read; the failure comes
    // only when the program is started.
    uninstall(1); // no Setup.exe there
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(keyExists(kSetupKey));
}

TEST_F(UninstallComponents, MissingOrUnfitValuesShowNoDialogAndRunNothing)
{
    installStandins(setupFolder(), {"Setup.exe"});
    struct Case
    {
        const wchar_t *name;
        std::wstring value;
        DWORD type;
        bool keyKept;
    } cases[] = {
        {L"ProductVersion", L"2.1.0", REG_EXPAND_SZ, true},         // not REG_SZ: missing
        {L"ProductVersion", std::wstring(260, L'v'), REG_SZ, true}, // no room for its terminator: missing
    };
    for (const Case &c : cases)
    {
        // Each case overwrites both the value and its type, so the second one replaces the
        // REG_EXPAND_SZ left by the first.
        setString(kSetupKey, c.name, c.value, c.type);
        plat::ScopedVirtualClock clock;
        // Nobody answers here: the export has to return by itself, while the driver only checks
        // that no dialog has appeared.
        driven<UINT>([] { return fnUninstallQuorComponents(0); },
                     [](plat::ui::Driver &d) {
                         d.settle();
                         EXPECT_EQ(d.findDialog(610), nullptr);
                     });
        EXPECT_EQ(keyExists(kSetupKey), c.keyKept);
    }
    // Both fit alone, the folder they make does not: the dialog is answered, nothing is run.
    setString(kSetupKey, L"ProductVersion", std::wstring(200, L'v'));
    // The path has 103 characters and the version 200, each below the 260 of MAX_PATH. Joined by a
    // backslash they make 304, which is above it.
    setString(kSetupKey, L"InstallPath", L"C:\\" + std::wstring(100, L'p'));
    uninstall(0);
    EXPECT_TRUE(runs().empty());
    // A folder that is too long keeps the key, unlike a setup that was tried and could not start.
    EXPECT_TRUE(keyExists(kSetupKey));

    // With the whole key gone neither value can be read, which must end as quietly as a single
    // missing value.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSetupKey);
    plat::ScopedVirtualClock clock;
    driven<UINT>([] { return fnUninstallQuorComponents(0); },
                 [](plat::ui::Driver &d) {
                     d.settle();
                     EXPECT_EQ(d.findDialog(610), nullptr);
                 });
}

} // namespace
