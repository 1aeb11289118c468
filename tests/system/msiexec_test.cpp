// msiexec.exe as a program of a booted machine, running the shipped package description with a
// custom-action library in place of the disk manager's and the custom actions' (support/test_actions.cpp).
#include "machine_snapshot.h"
#include "hosted_machine.h"

#include "plat/hive.h"
#include "plat/wstr.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

using systest::readText;

// The braces and letter case go unchanged into the uninstall key, the /x command line and the name
// of the folder record() returns, so one constant feeds all three.
const std::wstring kCode = L"{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}";
// Built from kCode during start-up, which works because constants in one source file are
// initialized in order of definition; kCode must stay above it.
const std::wstring kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + kCode;
// Paths relative both to the media and to the install folder. The constructor writes them under
// the first and the tests look for them under the second, so an entry added here is created and
// checked without further code.
const char *const kPayload[] = {"PelmoraSvc.exe",     "Pelmoradrv.dll",     "PelmoraLSL.dll",
                                "Qcfgwiz.dll",        "PelmoraNotify.exe",  "PelmoraChkEnv.exe",
                                "Driver/Pelmora.sys", "Driver/Pelmora.inf", "Driver/WdfCoInstaller01009.dll"};

// Fixture that lays out an installation medium, boots the machine and runs msiexec on it. The
// tests judge a run by its exit code and by what it left in the machine's folder: files, registry
// hive, msiexec's log and the list of custom actions called.
class Msiexec : public systest::HostedMachine
{
  protected:
    // The media and the registry key are in place before boot(). The checks here are EXPECT, as
    // gtest's ASSERT macros return from the function and cannot be used in a constructor.
    Msiexec()
    {
        fs::create_directories(media());
        fs::copy_file(PELMORA_PACKAGE, media() / "Pelmora.msi");
        // One test library stands under both names, so the actions of both end up in the single
        // list that actions() reads and their order across the two can be compared.
        fs::copy_file(TEST_ACTIONS, media() / "PelmoraCDM.dll");
        fs::copy_file(TEST_ACTIONS, media() / "PelmoraMsiHelper.dll");
        fs::create_directories(media() / "Driver");
        // Each file's content is its own relative path and a version, such as "Driver/Pelmora.sys
        // 1", so a file copied to the wrong place or left over from an older version shows in a
        // comparison.
        for (const char *file : kPayload)
            std::ofstream(media() / file) << file << " 1\n";
        {
            // The block ends the hive object's life before the machine boots.
            plat::hive::Hive hive(folder());
            std::wstring key;
            EXPECT_EQ(hive.createKey(L"", L"SOFTWARE\\ActionTest", {false, true}, &key, nullptr),
                      STATUS_SUCCESS);
        }
        boot();
    }

    // Whatever is passed in more is appended directly after AUTOREBOOT=NO, so it must begin with a
    // blank. AUTOREBOOT=NO makes a successful run end with 3010 (restart required) and not with
    // 1641 (restart started).
    DWORD install(const std::wstring &more = L"")
    {
        return msiexec(L"/i \"D:\\x64\\Pelmora.msi\" /qn /l*v \"C:\\msi.log\" AUTOREBOOT=NO" + more);
    }
    // Names the product by its code and not by the package's path. It logs to the same file as
    // install(), so log() shows the latest of these runs.
    DWORD uninstall()
    {
        return msiexec(L"/x " + kCode + L" /qn /l*v \"C:\\msi.log\" AUTOREBOOT=NO");
    }

    std::wstring text(const std::wstring &key, const std::wstring &name)
    {
        plat::hive::Hive hive(folder());
        plat::hive::Value value;
        if (!NT_SUCCESS(hive.queryValue(key, name, &value)) || value.type != REG_SZ)
            return L"<none>";
        return std::wstring(reinterpret_cast<const wchar_t *>(value.data.data()),
                            value.data.size() / sizeof(wchar_t));
    }
    // Any failure to open the key counts as its absence.
    bool keyExists(const std::wstring &key)
    {
        plat::hive::Hive hive(folder());
        std::wstring path;
        return NT_SUCCESS(hive.openKey(L"", key, &path));
    }
    // One line for each call, fields separated by '|': the action's name, then the data it was
    // given. Calls pile up over several runs, so a test that wants one run's calls deletes
    // actions.log first.
    std::vector<std::string> actions()
    {
        return systest::linesOf(readText(folder() / "actions.log"));
    }
    std::string log()
    {
        return readText(c() / "msi.log");
    }
    // The folder named after the product code in which an install keeps the two action libraries;
    // a removal must take it away.
    fs::path record() const
    {
        return c() / "Windows/Installer" / plat::wideToUtf8(kCode);
    }
};

// The calls of a complete install in order; an update must produce the same list. Only the service
// step gets two paths, separated by a semicolon.
const std::vector<std::string> kInstallSteps = {
    "fnInstallQuorDriver|C:\\Program Files\\ZANDOVA\\Orvalis\\|",
    "fnInstallQuorService|C:\\Program Files\\ZANDOVA\\Orvalis\\;D:\\x64\\PelmoraSetup.exe|",
    "fnQuorCreateTask|C:\\Program Files\\ZANDOVA\\Orvalis\\|", "fnSetRebootQuorFlag||"};

// The stages build on each other: install, refused second install, update, removal, refused second
// removal. Moving one changes what the next finds.
TEST_F(Msiexec, InstallsUpdatesAndRemovesTheProduct)
{
    EXPECT_EQ(install(), 3010u) << log(); // the package schedules a restart
    for (const char *file : kPayload)
        EXPECT_EQ(readText(installed() / file), std::string(file) + " 1\n");
    EXPECT_EQ(text(L"SOFTWARE\\ZANDOVA\\Orvalis", L"InstallPath"),
              std::wstring(L"C:\\Program Files\\ZANDOVA\\Orvalis\\") + L'\0');
    EXPECT_EQ(text(L"SOFTWARE\\ZANDOVA\\Orvalis", L"ProductVersion"), std::wstring(L"V2.0.0001") + L'\0');
    EXPECT_EQ(text(kUninstallKey, L"UninstallString"), L"MsiExec.exe /X" + kCode + L'\0');
    EXPECT_EQ(text(kUninstallKey, L"DisplayName"), std::wstring(L"ZANDOVA Orvalis") + L'\0');
    EXPECT_EQ(text(kUninstallKey, L"DisplayVersion"), std::wstring(L"V2.0.0001") + L'\0');
    EXPECT_TRUE(fs::exists(record() / "PelmoraCDM.dll"));
    EXPECT_TRUE(fs::exists(record() / "PelmoraMsiHelper.dll"));
    // Deferred actions see their data and nothing else.
    EXPECT_EQ(actions(), kInstallSteps);
    EXPECT_NE(log().find("Command line: msiexec.exe /i \"D:\\x64\\Pelmora.msi\" /qn"), std::string::npos)
        << log();
    EXPECT_NE(log().find("Property(S): TARGETDIR = C:\\Program Files\\ZANDOVA\\Orvalis\\"),
              std::string::npos);

    // 1638 says that the product is already installed: without REINSTALL a second install is
    // refused.
    EXPECT_EQ(install(), 1638u);

    // The update rewrites everything in the recorded folder and reruns the install steps.
    std::ofstream(media() / "PelmoraSvc.exe", std::ios::trunc) << "PelmoraSvc.exe 2\n";
    // Without this the list would still begin with the first install's calls.
    fs::remove(folder() / "actions.log");
    // Asks for another folder on purpose; the checks below show that the files still went to the
    // recorded one and that the log says so.
    EXPECT_EQ(install(L" TARGETDIR=\"C:\\Elsewhere\\\" REINSTALL=ALL REINSTALLMODE=vamus"), 3010u) << log();
    EXPECT_EQ(readText(installed() / "PelmoraSvc.exe"), "PelmoraSvc.exe 2\n");
    EXPECT_FALSE(fs::exists(c() / "Elsewhere"));
    EXPECT_NE(log().find("TARGETDIR given (C:\\Elsewhere\\) is ignored"), std::string::npos) << log();
    EXPECT_EQ(actions(), kInstallSteps);

    fs::remove(folder() / "actions.log");
    EXPECT_EQ(uninstall(), 3010u) << log();
    // The custom actions stop the programs and take the disk manager's part away before the disk
    // manager's steps, and clean the registry while the files and InstallPath are still there; the
    // restart flag comes after the product key went.
    EXPECT_EQ(actions(), (std::vector<std::string>{"fnStopQuorComponents||", "fnUninstallQuorPartition||",
                                                   "fnUninstallQuorComponents||", "fnQuorDeleteTask||",
                                                   "fnStopQuorService||", "fnUninstallQuorService||",
                                                   "fnFreeDumpFile||", "fnUninstallQuorDriver||",
                                                   "fnUninstallDelRegistory||", "fnSetRebootQuorFlag||"}));
    EXPECT_FALSE(fs::exists(installed())) << log();
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(keyExists(L"SOFTWARE\\ZANDOVA")); // the company's key held nothing else
    EXPECT_FALSE(keyExists(kUninstallKey));
    // 1605 is the code for a product that is not installed, so the registration went with the
    // files.
    EXPECT_EQ(msiexec(L"/x " + kCode + L" /qn"), 1605u);
}

// One row of the rollback test: what is made to fail, and the exit code and calls that must
// follow.
struct FailingStep
{
    // Also becomes part of the test's name, with '-' turned into '_'.
    const char *name;
    const char *failure; // actions.fail, or "missing FILE" for a source the media lacks
    DWORD exitCode;
    // Forward calls first, then the undo calls; empty if the install fails before its first
    // action.
    std::vector<std::string> calls;
};

// gtest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// otherwise gtest would print a failing parameter as raw bytes.
void PrintTo(const FailingStep &step, std::ostream *out)
{
    *out << step.name;
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class MsiexecRollback : public Msiexec, public ::testing::WithParamInterface<FailingStep>
{
};

TEST_P(MsiexecRollback, LeavesTheMachineAsItWas)
{
    const FailingStep &step = GetParam();
    // Something of an earlier life that the install overwrites and must give back.
    fs::create_directories(installed());
    std::ofstream(installed() / "Pelmoradrv.dll") << "old\n";
    {
        plat::hive::Hive hive(folder());
        std::wstring key;
        ASSERT_EQ(hive.createKey(L"", L"SOFTWARE\\ZANDOVA\\Orvalis", {false, true}, &key, nullptr),
                  STATUS_SUCCESS);
        // An array and not a pointer, so sizeof counts the terminating null too: 8 characters are
        // stored for C:\Old\.
        const wchar_t old[] = L"C:\\Old\\";
        ASSERT_EQ(hive.setValue(key, L"InstallPath", REG_SZ, old, sizeof(old)), STATUS_SUCCESS);
    }
    std::string failure = step.failure;
    // "missing " is 8 characters long, so "missing Driver/Pelmora.sys" removes Driver/Pelmora.sys
    // from the media. Any other text, such as "fnInstallQuorService 1602", goes whole to the test
    // library as the action to fail and its code.
    if (failure.rfind("missing ", 0) == 0)
        fs::remove(media() / failure.substr(8));
    else
        std::ofstream(folder() / "actions.fail") << failure << "\n";
    // Taken after the old file and value are planted and the failure is prepared, so that only the
    // install's own doings can differ. The log and the temporary folder are left out, as a failed
    // run rightly writes there.
    auto before = systest::snapshot(folder(), {"Windows/Temp", "msi.log"});
    EXPECT_EQ(install(), step.exitCode) << log();
    EXPECT_EQ(systest::difference(before, systest::snapshot(folder(), {"Windows/Temp", "msi.log"})), "")
        << log();
    EXPECT_EQ(actions(), step.calls);
    EXPECT_NE(log().find("Rollback: "), std::string::npos);
}

// The calls the rows below are put together from. The undo calls of driver and service carry the
// install folder, while the same actions in a normal removal get no data.
const std::string kDriver = "fnInstallQuorDriver|C:\\Program Files\\ZANDOVA\\Orvalis\\|";
const std::string kService =
    "fnInstallQuorService|C:\\Program Files\\ZANDOVA\\Orvalis\\;D:\\x64\\PelmoraSetup.exe|";
const std::string kUndoDriver = "fnUninstallQuorDriver|C:\\Program Files\\ZANDOVA\\Orvalis\\|";
const std::string kUndoService = "fnUninstallQuorService|C:\\Program Files\\ZANDOVA\\Orvalis\\|";
const std::string kTask = "fnQuorCreateTask|C:\\Program Files\\ZANDOVA\\Orvalis\\|";
const std::string kUndoTask = "fnQuorDeleteTask||";

// Undoing runs backwards and includes the step that failed: if the service step fails, the calls
// are driver, service, undo service, undo driver. The 1602 row shows that an action's own code
// reaches the caller and is not turned into 1603.
INSTANTIATE_TEST_SUITE_P(
    EachCheckedStep, MsiexecRollback,
    ::testing::Values(FailingStep{"files", "missing Driver/Pelmora.sys", 1603, {}},
                      FailingStep{"driver", "fnInstallQuorDriver 1603", 1603, {kDriver, kUndoDriver}},
                      FailingStep{"service",
                                  "fnInstallQuorService 1603",
                                  1603,
                                  {kDriver, kService, kUndoService, kUndoDriver}},
                      FailingStep{"service-user-exit",
                                  "fnInstallQuorService 1602",
                                  1602,
                                  {kDriver, kService, kUndoService, kUndoDriver}},
                      FailingStep{"task",
                                  "fnQuorCreateTask 1603",
                                  1603,
                                  {kDriver, kService, kTask, kUndoTask, kUndoService, kUndoDriver}}),
    [](const auto &info) {
        // gtest allows only letters, digits and underscores in these names: "service-user-exit"
        // becomes "service_user_exit".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(Msiexec, RefusesWithItsExitCodes)
{
    // 1639 stands for a bad command line: here no package after /i, then no operation at all, an
    // unknown switch, and a /x argument that is no product code.
    EXPECT_EQ(msiexec(L"/i"), 1639u);
    EXPECT_EQ(msiexec(L"/qn"), 1639u);
    EXPECT_EQ(msiexec(L"/i \"D:\\x64\\Pelmora.msi\" /bogus"), 1639u);
    EXPECT_EQ(msiexec(L"/x not-a-code"), 1639u);
    EXPECT_EQ(msiexec(L"/i \"D:\\x64\\Missing.msi\" /qn"), 1619u);
    // Well-formed text whose product code is a number; it must be refused with the same 1619 as a
    // package that does not exist.
    std::ofstream(media() / "Bad.msi") << "{\"ProductCode\": 1}";
    EXPECT_EQ(msiexec(L"/i \"D:\\x64\\Bad.msi\" /qn"), 1619u);
    EXPECT_EQ(msiexec(L"/x " + kCode + L" /qn"), 1605u);
    // The mutex Windows Installer holds during an installation. The test owns it from creation on,
    // so msiexec, a different process, must report 1618: another installation is running.
    HANDLE busy = CreateMutexW(nullptr, TRUE, L"Global\\_MSIExecute");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(install(), 1618u);
    CloseHandle(busy);
    EXPECT_FALSE(fs::exists(installed()));
    // Every refusal leaves a log in the system's temporary folder.
    size_t logs = 0;
    // rfind from position 0 matches only at the start of the name, and each match adds 1.
    for (const auto &entry : fs::directory_iterator(c() / "Windows/Temp"))
        logs += entry.path().filename().string().rfind("MSI", 0) == 0;
    EXPECT_GE(logs, 6u);
}

// The exit code is 3010 with or without a file in use, so the files and the log have to tell the
// difference. The test does not restart the machine; it ends at the log's announcement.
TEST_F(Msiexec, AFileInUseAtRemovalGoesAtTheNextRestart)
{
    ASSERT_EQ(install(), 3010u) << log();
    // Sharing for reading only refuses others a deletion while the handle is open; the mapped view
    // below keeps the file in use as a loaded library would.
    HANDLE file = CreateFileW(L"C:\\Program Files\\ZANDOVA\\Orvalis\\Pelmoradrv.dll", GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(section, nullptr);
    void *view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(uninstall(), 3010u);
    EXPECT_TRUE(fs::exists(installed() / "Pelmoradrv.dll"));
    EXPECT_FALSE(fs::exists(installed() / "PelmoraSvc.exe"));
    EXPECT_NE(log().find("Pelmoradrv.dll is in use: it goes at the next restart"), std::string::npos)
        << log();
    UnmapViewOfFile(view);
    CloseHandle(section);
    CloseHandle(file);
}

// The setup program's folder under the common application data goes with the product, and its
// parents and the company's key with it when nothing else lies in them; the boot record's backup,
// which no install wrote, stays behind in the install folder.
TEST_F(Msiexec, RemovalTakesTheSetupsDataFolderAndKeepsTheBootRecordsBackup)
{
    ASSERT_EQ(install(), 3010u) << log();
    const fs::path data = c() / "ProgramData/Zandova";
    fs::create_directories(data / "Orvalis/v2.0");
    std::ofstream(installed() / "MBRORG.BIN") << std::string(512, 'M');
    EXPECT_EQ(uninstall(), 3010u) << log();
    EXPECT_FALSE(fs::exists(data)) << log();
    EXPECT_TRUE(fs::exists(c() / "ProgramData"));
    // Must be an ASSERT: the directory iterator below throws if the folder is gone.
    ASSERT_TRUE(fs::exists(installed() / "MBRORG.BIN")) << log();
    // Exactly one entry left, so the backup is all that the removal spared.
    EXPECT_EQ(std::distance(fs::directory_iterator(installed()), fs::directory_iterator()), 1);

    // A parent folder or key that another product still uses stays.
    ASSERT_EQ(install(), 3010u) << log();
    // The first removal took this folder, so it is made again, this time with a neighbour that
    // must survive.
    fs::create_directories(data / "Orvalis/v2.0");
    fs::create_directories(data / "Other");
    {
        plat::hive::Hive hive(folder());
        std::wstring key;
        ASSERT_EQ(hive.createKey(L"", L"SOFTWARE\\ZANDOVA\\Other", {false, true}, &key, nullptr),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(uninstall(), 3010u) << log();
    EXPECT_FALSE(fs::exists(data / "Orvalis"));
    EXPECT_TRUE(fs::exists(data / "Other"));
    EXPECT_FALSE(keyExists(L"SOFTWARE\\ZANDOVA\\Orvalis"));
    EXPECT_TRUE(keyExists(L"SOFTWARE\\ZANDOVA\\Other"));
}

// The product's folders go when they are empty, though an earlier life made them; the folders they
// stand in stay, though the removal leaves them empty.
TEST_F(Msiexec, RemovalTakesTheProductsEmptyFoldersWhoeverMadeThemAndNoOthers)
{
    // Made before the install, so the removal cannot count them among the folders it created
    // itself.
    fs::create_directories(installed() / "Driver");
    ASSERT_EQ(install(), 3010u) << log();
    // Clears everything else out of Program Files, so that the removal really leaves it empty and
    // its survival proves something.
    for (const auto &entry : fs::directory_iterator(c() / "Program Files"))
        if (entry.path().filename() != "ZANDOVA")
            fs::remove_all(entry.path());
    EXPECT_EQ(uninstall(), 3010u) << log();
    EXPECT_FALSE(fs::exists(c() / "Program Files" / "ZANDOVA")) << log();
    EXPECT_TRUE(fs::exists(c() / "Program Files")) << log();
    EXPECT_TRUE(fs::exists(c() / "ProgramData")) << log();
    EXPECT_TRUE(fs::exists(c() / "Windows")) << log();
}

// An install that restarts the machine itself: when the restart is asked for, the log holds every
// line up to it, and it is never opened again (a rewrite would empty it first, and the restart ending
// the run then would leave it empty): the lines after it are appended.
TEST_F(Msiexec, ItsLogKeepsWhatWasWrittenBeforeTheRestartItStarts)
{
    // Guards the text and the watch, which the shutdown callback fills while the test waits for
    // msiexec.
    std::mutex guard;
    std::string atRestart;
    int watch = -1;
    onShutdown([&](bool reboot) {
        std::lock_guard<std::mutex> lock(guard);
        // Only the first restart counts; a watch already set means that it was seen.
        if (!reboot || watch >= 0)
            return;
        // The log is read before the watch is set, as this read opens the file too and would
        // otherwise be reported as a reopening.
        atRestart = log();
        // Non-blocking, so that the read below returns at once with -1 when nothing was reported,
        // instead of waiting forever.
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch >= 0 && ::inotify_add_watch(watch, (c() / "msi.log").c_str(), IN_OPEN) < 0)
            ADD_FAILURE() << "inotify_add_watch: " << errno;
    });
    // No AUTOREBOOT=NO this time: msiexec starts the restart itself and ends with 1641.
    EXPECT_EQ(msiexec(L"/i \"D:\\x64\\Pelmora.msi\" /qn /l*v \"C:\\msi.log\""), 1641u) << log();
    std::lock_guard<std::mutex> lock(guard);
    ASSERT_GE(watch, 0) << log();
    alignas(inotify_event) char events[4096];
    // Must come before the next log(), whose own opening of the file would be counted. Zero or
    // less means that no opening was reported.
    ssize_t opened = ::read(watch, events, sizeof(events));
    ::close(watch);
    EXPECT_LE(opened, 0) << "the log was opened again after the restart was asked for";
    for (const char *line : {"Command line: msiexec.exe /i", "Property(S): TARGETDIR = ", "Action: ",
                             "Installation succeeded; restarting the machine"})
        EXPECT_NE(atRestart.find(line), std::string::npos) << line << "\n" << atRestart;
    const std::string whole = log();
    // The finished log must begin with exactly the text seen at the restart, so later lines were
    // only added at the end.
    EXPECT_EQ(whole.compare(0, atRestart.size(), atRestart), 0) << whole;
    EXPECT_NE(whole.find("=== Logging stopped: exit code 1641 ==="), std::string::npos) << whole;
}

} // namespace
