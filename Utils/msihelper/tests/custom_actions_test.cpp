// The custom actions against a machine's registry and drives, with installer handles made by the
// test and a stand-in wizard library in the install folder that records each call.
#include "pelmora_msihelper.h"

#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/machine/pending_renames.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/module_events.h"
#include "plat/win32/msi_handles.h"
#include "plat/win32/ordinal_table.h"
#include "plat/wstr.h"
#include "strsafe.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Ends in a backslash, so the helper's joined library path has a doubled separator and the tests
// cover that form.
const wchar_t kInstallFolder[] = L"C:\\Program Files\\ZANDOVA\\Orvalis\\";
// Spelled with a different case than the name the helper loads, so these tests also rely on file
// lookup ignoring case.
const wchar_t kWizardPath[] = L"C:\\Program Files\\ZANDOVA\\Orvalis\\Qcfgwiz.dll";
// Registry names ignore case, but log text does not: expected log lines use the header's
// "Software" spelling instead.
const std::wstring kProduct = L"SOFTWARE\\ZANDOVA\\Orvalis";

// Held while a line is added to g_log and while logged() searches it.
std::mutex g_logLock;
std::vector<std::wstring> g_log;

void captureLog(LPCWSTR format, ...)
{
    WCHAR line[1024];
    va_list args;
    va_start(args, format);
    // An overlong line is cut but still terminated, so it can be stored as a string.
    StringCchVPrintfW(line, 1024, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.push_back(line);
}

// Gives each test a machine of its own in a temporary directory, with the process's registry, the
// wizard's record file and the helper's log all pointed at it. The install folder exists but holds
// no wizard and InstallPath is not set, so each test adds what its case needs.
class CustomActions : public ::testing::Test
{
  protected:
    CustomActions()
    {
        std::string error;
        // EXPECT is used because googletest's ASSERT macros return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(plat::machine::createMachine(machine, {}, &error)) << error;
        ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
        plat::hive::setCurrent(machine); // the process's registry is this test's machine's
        ::setenv("QCFGWIZ_STANDIN_RECORD", record.c_str(), 1);
        ::unsetenv("QCFGWIZ_STANDIN_RESULT");
        fs::create_directories(installFolder());
        WCHAR current[MAX_PATH] = {};
        // Forwarding changes the current directory of the whole process, so the original is kept
        // for the destructor. The call's length argument is evaluated before assign() reads the
        // buffer.
        savedDirectory.assign(current, GetCurrentDirectoryW(MAX_PATH, current));
        g_log.clear();
        previousWriter = SetMsiHelperLogWriter(captureLog);
    }
    // Writer, directory and environment belong to the process and would leak into the next test.
    // The directory is left here, before the members are destroyed and the temporary tree with
    // them.
    ~CustomActions() override
    {
        SetMsiHelperLogWriter(previousWriter);
        SetCurrentDirectoryW(savedDirectory.c_str());
        ::unsetenv("QCFGWIZ_STANDIN_RECORD");
        ::unsetenv("QCFGWIZ_STANDIN_RESULT");
        ::unsetenv("PELMORA_MACHINE");
    }

    // The host path of the folder the helper knows as C:\Program Files\ZANDOVA\Orvalis.
    fs::path installFolder() const
    {
        return plat::machine::driveDir(machine, 'C') / "Program Files" / "ZANDOVA" / "Orvalis";
    }
    // Overwrites, so a test can exchange one wizard build for another in the same folder.
    void installWizard(const char *library)
    {
        fs::copy_file(library, installFolder() / "Qcfgwiz.dll", fs::copy_options::overwrite_existing);
    }
    // Creates the key if needed and stores the text with its terminator, counted in bytes: "x"
    // takes two characters. A failed ASSERT leaves only this helper, and the test itself goes on.
    void setText(const std::wstring &key, const std::wstring &name, const std::wstring &value)
    {
        plat::hive::Hive hive(machine);
        std::wstring path;
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(hive.setValue(path, name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t)),
                  STATUS_SUCCESS);
    }
    void setDword(const std::wstring &key, const std::wstring &name, DWORD value)
    {
        plat::hive::Hive hive(machine);
        std::wstring path;
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(hive.setValue(path, name, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    }
    void createKey(const std::wstring &key)
    {
        plat::hive::Hive hive(machine);
        std::wstring path;
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
    }
    bool keyExists(const std::wstring &key)
    {
        plat::hive::Hive hive(machine);
        std::wstring path;
        return hive.openKey(L"", key, &path) == STATUS_SUCCESS;
    }
    // The key is opened first because that fills in the path the value query needs; a missing key
    // and a missing value both give false.
    bool valueExists(const std::wstring &key, const std::wstring &name)
    {
        plat::hive::Hive hive(machine);
        std::wstring path;
        plat::hive::Value value;
        return hive.openKey(L"", key, &path) == STATUS_SUCCESS &&
               hive.queryValue(path, name, &value) == STATUS_SUCCESS;
    }
    // An empty result means the key could not be read, which keeps a missing key apart from one
    // that is not volatile.
    std::optional<bool> isVolatile(const std::wstring &key)
    {
        plat::hive::Hive hive(machine);
        std::wstring path;
        plat::hive::KeyInfo info;
        if (hive.openKey(L"", key, &path) != STATUS_SUCCESS || hive.queryKey(path, &info) != STATUS_SUCCESS)
            return std::nullopt;
        return info.isVolatile;
    }
    // What the stand-in recorded since the last look.
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // Removing the record makes the next look start from nothing. If no wizard ran there is no
        // file, which gives an empty list and no error.
        fs::remove(record);
        return lines;
    }
    // Looks for a part of a line, so a test can give just the stable portion of a message.
    bool logged(const std::wstring &text)
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        for (const std::wstring &line : g_log)
            if (line.find(text) != std::wstring::npos)
                return true;
        return false;
    }

    // Must stay ahead of machine and record: members are initialised in order of declaration, and
    // both paths are built from it.
    plat::testing::TempDir dir;
    fs::path machine = dir.path() / "pc";
    fs::path record = dir.path() / "wizard-calls.txt";
    std::wstring savedDirectory;
    MSIHELPER_LOG_WRITER previousWriter = nullptr;
};

// Runs five actions against six settings, 30 turns in all, and checks the result, what the wizard
// saw and that its module is gone after each.
TEST_F(CustomActions, ForwardingGivesEachExportsResultAndLeavesNothingLoaded)
{
    // The order carries meaning: from Result0 on, the wizard is expected to be called. A new
    // failure setting belongs before it.
    enum Setting
    {
        NoInstallPath,
        NoLibrary,
        NoExport,
        Result0,
        Result1,
        ResultDenied,
    };
    // One row per forwarding action. The create and delete actions call wizard exports whose names
    // differ from their own, so both names are listed.
    struct Export
    {
        const char *name;
        UINT(WINAPI *action)(MSIHANDLE);
        const char *wizardExport;
        UINT noInstallPath, missing; // the result without InstallPath, and without library or export
        bool passesResult;           // else 0 whatever the wizard answered
    } exports[] = {
        {"fnUninstallQuorPartition", fnUninstallQuorPartition, "fnUninstallQuorPartition", 0, 0, true},
        {"fnUninstallQuorComponents", fnUninstallQuorComponents, "fnUninstallQuorComponents", 0, 0, true},
        {"fnStopQuorComponents", fnStopQuorComponents, "fnStopQuorComponents", 1015, 0, false},
        {"fnQuorCreateTask", fnQuorCreateTask, "fnQuorCreateSchTask", 1015, 1169, true},
        {"fnQuorDeleteTask", fnQuorDeleteTask, "fnQuorDeleteSchTask", 1015, 0, true},
    };
    const std::string folder = plat::wideToUtf8(kInstallFolder);
    for (const Export &e : exports)
        for (Setting setting : {NoInstallPath, NoLibrary, NoExport, Result0, Result1, ResultDenied})
        {
            SCOPED_TRACE(std::string(e.name) + " setting " + std::to_string(setting));
            {
                // Takes away the path the previous turn left. The block ends the hive object's
                // life before the action touches the registry.
                plat::hive::Hive hive(machine);
                std::wstring path;
                if (hive.openKey(L"", kProduct, &path) == STATUS_SUCCESS)
                    hive.deleteValue(path, L"InstallPath");
            }
            // Each turn starts without a library; removing a file that is not there is no error.
            fs::remove(installFolder() / "Qcfgwiz.dll");
            if (setting != NoInstallPath)
                setText(kProduct, L"InstallPath", kInstallFolder);
            // The bare library loads but lacks the export. The NoInstallPath turn gets the full
            // wizard, so an empty record there shows that the missing path alone stopped the call.
            if (setting == NoExport)
                installWizard(WIZARD_STAND_IN_BARE);
            else if (setting != NoLibrary)
                installWizard(WIZARD_STAND_IN);
            // The failure value reaches the wizard as decimal text, 2147942405, and has to come
            // back as the same 32 bits.
            const UINT scripted = setting == Result1 ? 1 : setting == ResultDenied ? 0x80070005 : 0;
            ::setenv("QCFGWIZ_STANDIN_RESULT", std::to_string(scripted).c_str(), 1);
            // Every action gets a handle carrying the property, though only the create action
            // reads it.
            MSIHANDLE handle =
                plat::win32::openInstallerHandle({{L"CustomActionData", kInstallFolder}}, true);

            UINT result = e.action(handle);
            MsiCloseHandle(handle);

            // For example, NoExport gives 1169 for creating a task and 0 for deleting one, and
            // ResultDenied gives 0 for the stop action, which hides the wizard's answer.
            UINT expected = setting == NoInstallPath                      ? e.noInstallPath
                            : setting == NoLibrary || setting == NoExport ? e.missing
                            : e.passesResult                              ? scripted
                                                                          : 0;
            EXPECT_EQ(result, expected);
            std::vector<std::string> seen = calls();
            if (setting >= Result0)
            {
                // Made again for the call, called once with 0 or exactly the property, in the folder.
                const std::string argument =
                    std::string(e.wizardExport) == "fnQuorCreateSchTask" ? folder : "0";
                // The record shows the load, then the export, its argument and the current
                // directory. The directory comes without the trailing backslash, hence the
                // shortened folder. Seeing "attach" on each turn proves the earlier turn really
                // unloaded the module.
                EXPECT_EQ(seen, (std::vector<std::string>{"attach",
                                                          std::string(e.wizardExport) + " " + argument + " " +
                                                              folder.substr(0, folder.size() - 1)}));
            }
            else if (setting == NoExport)
            {
                // The library was loaded and nothing in it was called.
                EXPECT_EQ(seen, std::vector<std::string>{"attach"});
            }
            else
            {
                EXPECT_TRUE(seen.empty());
            }
            // Checked after every setting, since the path that finds no export has to release the
            // module as well.
            EXPECT_EQ(plat::win32::moduleReferences(kWizardPath), 0u);
        }
    EXPECT_EQ(plat::win32::openInstallerHandles(), 0u);
}

// Sends values of different lengths through the session and on to the wizard, then repeats the
// read on a closed handle.
TEST_F(CustomActions, ThePropertyArrivesWholeAndAMissingOneIsPathNotFound)
{
    setText(kProduct, L"InstallPath", kInstallFolder);
    installWizard(WIZARD_STAND_IN);
    // 259 and 260 lie on either side of the InstallPath limit, which must not apply to the
    // property; 4000 is far beyond it. The last value has a space, characters outside ASCII and a
    // trailing backslash.
    std::vector<std::wstring> values = {L"",
                                        L"x",
                                        std::wstring(259, L'a'),
                                        std::wstring(260, L'b'),
                                        std::wstring(4000, L'c'),
                                        L"C:\\Programme\\Zandova \u00e9\u6f22\\"};
    for (const std::wstring &value : values)
    {
        SCOPED_TRACE(value.size());
        MSIHANDLE handle = plat::win32::openInstallerHandle({{L"CustomActionData", value}}, true);
        LPWSTR got = nullptr;
        // Holds for the empty value too: an empty property is a successful read, and it is the
        // create action that refuses it.
        ASSERT_TRUE(GetProperty(handle, &got));
        EXPECT_EQ(std::wstring(got), value);
        std::free(got);
        // A log line holds 511 characters: the longest value's line is cut.
        std::wstring line = L"GetProperty(): Property=\"CustomActionData\", Value=\"" + value + L"\", Size=" +
                            std::to_wstring(value.size());
        // Only the first 400 characters are compared, so a cut at the end of a long line does not
        // matter.
        EXPECT_TRUE(logged(line.substr(0, 400)));

        // Uses the same handle again, as reading the property does not use it up.
        UINT result = fnQuorCreateTask(handle);
        MsiCloseHandle(handle);
        std::vector<std::string> seen = calls();
        if (value.empty())
        {
            // An empty folder would put the notifier at a drive's root.
            EXPECT_EQ(result, 3u);
            EXPECT_TRUE(seen.empty());
            continue;
        }
        EXPECT_EQ(result, 0u);
        // Stops the test here if a line is missing, because the next check indexes the second one.
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1],
                  "fnQuorCreateSchTask " + plat::wideToUtf8(value) + " C:\\Program Files\\ZANDOVA\\Orvalis");
    }
    // A closed handle: the reader refuses, the wizard is never asked.
    MSIHANDLE handle = plat::win32::openInstallerHandle({{L"CustomActionData", kInstallFolder}}, true);
    MsiCloseHandle(handle);
    // Starts as a junk pointer, so the null check below shows that a failed read clears the
    // output.
    LPWSTR got = reinterpret_cast<LPWSTR>(1);
    EXPECT_FALSE(GetProperty(handle, &got));
    EXPECT_EQ(got, nullptr);
    // InstallPath and the wizard are both in place, so the 3 can only come from the refused
    // property.
    EXPECT_EQ(fnQuorCreateTask(handle), 3u);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(plat::win32::openInstallerHandles(), 0u);
}

// Uses the stop action because it answers 1015 only for a missing path and 0 for everything else,
// so the cause is clear from the number.
TEST_F(CustomActions, AnInstallPathThatDoesNotFitCountsAsMissing)
{
    installWizard(WIZARD_STAND_IN);
    // 260 characters leave no room for the terminator within the 520-byte buffer.
    setText(kProduct, L"InstallPath", std::wstring(L"C:\\") + std::wstring(257, L'p'));
    // A zero handle will do, as the stop action does not look at the session.
    EXPECT_EQ(fnStopQuorComponents(0), 1015u);
    // Four bytes fit the buffer easily; the value is refused for its type.
    setDword(kProduct, L"InstallPath", 7);
    EXPECT_EQ(fnStopQuorComponents(0), 1015u);
    EXPECT_TRUE(calls().empty());
}

// Sets the flag twice, checks the key and its parent, then simulates a restart, once with the
// product key present and once without it.
TEST_F(CustomActions, TheRestartFlagIsOneVolatileKeyThatARestartTakesAway)
{
    struct Case
    {
        const char *name;
        bool productKeyFirst;
    } cases[] = {{"product key installed", true}, {"product key already removed", false}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // Storing a value creates the product key as a lasting one; in the other case the action
        // has to create the parents itself.
        if (c.productKeyFirst)
            setText(kProduct, L"InstallPath", kInstallFolder);
        EXPECT_EQ(fnSetRebootQuorFlag(0), 0u);
        // The second call must find the key and leave it, which the count of one subkey below
        // confirms.
        EXPECT_EQ(fnSetRebootQuorFlag(0), 0u);
        EXPECT_EQ(isVolatile(kProduct + L"\\ShouldReboot"), std::optional<bool>(true));
        {
            plat::hive::Hive hive(machine);
            std::wstring path;
            plat::hive::KeyInfo info;
            ASSERT_EQ(hive.openKey(L"", kProduct, &path), STATUS_SUCCESS);
            ASSERT_EQ(hive.queryKey(path, &info), STATUS_SUCCESS);
            EXPECT_EQ(info.subKeys, 1u);
            // Parents created along with a volatile key are volatile too, so the product key is
            // lasting only if it was there first.
            EXPECT_EQ(info.isVolatile, !c.productKeyFirst);
            // Dropping the volatile keys is what a restart does to the registry.
            ASSERT_EQ(hive.clearVolatile(), STATUS_SUCCESS);
        }
        EXPECT_FALSE(keyExists(kProduct + L"\\ShouldReboot"));
        // After the removal's last step and a restart, no product key is left.
        EXPECT_EQ(keyExists(L"SOFTWARE\\ZANDOVA"), c.productKeyFirst);
        // Clears what the first case left, child before parent, so the second one starts without a
        // product key.
        plat::hive::Hive hive(machine);
        std::wstring path;
        if (hive.openKey(L"", L"SOFTWARE\\ZANDOVA\\Orvalis", &path) == STATUS_SUCCESS)
            hive.deleteKey(path);
        if (hive.openKey(L"", L"SOFTWARE\\ZANDOVA", &path) == STATUS_SUCCESS)
            hive.deleteKey(path);
    }
}

// Runs the clean-up over four registry layouts and checks that a step which fails or finds nothing
// does not keep the later ones from running.
TEST_F(CustomActions, RegistryCleanUpTakesEveryStepWhateverTheOneBeforeMet)
{
    enum Tree
    {
        Full,
        NoDevice,
        DeviceEntryWithSubkey,
        NoProductKey,
    };
    for (Tree tree : {Full, NoDevice, DeviceEntryWithSubkey, NoProductKey})
    {
        SCOPED_TRACE(tree);
        {
            plat::hive::Hive hive(machine);
            std::wstring path;
            // Listed from the deepest up, so each key has lost its subkeys when its turn comes,
            // including the Inner key a previous turn leaves behind.
            std::vector<std::wstring> keys = {kProduct + L"\\Device\\A\\Inner",
                                              kProduct + L"\\Device\\A",
                                              kProduct + L"\\Device\\B",
                                              kProduct + L"\\Device",
                                              kProduct + L"\\Setup",
                                              kProduct + L"\\Option",
                                              kProduct,
                                              L"SOFTWARE\\ZANDOVA"};
            for (const std::wstring &key : keys)
                if (hive.openKey(L"", key, &path) == STATUS_SUCCESS)
                    hive.deleteKey(path);
            hive.clearVolatile();
        }
        {
            // Works off the removals scheduled by the previous turn; otherwise the count of one
            // further down would include them.
            plat::hive::Hive hive(machine);
            hive.clearVolatile();
            plat::machine::runPendingRenames(machine, hive);
        }
        g_log.clear();
        if (tree != NoProductKey)
        {
            setText(kProduct, L"InstallPath", kInstallFolder);
            setDword(kProduct, L"ResultCode", 0);
            setDword(kProduct + L"\\Setup", L"TARGET_COUNT", 1);
            setDword(kProduct + L"\\Option", L"Mode", 1);
        }
        if (tree == Full || tree == DeviceEntryWithSubkey)
        {
            // Two entries, so a walk that skipped one after a deletion would leave Device in
            // place.
            setDword(kProduct + L"\\Device\\A", L"Flags", 1);
            setDword(kProduct + L"\\Device\\B", L"Flags", 2);
        }
        if (tree == DeviceEntryWithSubkey)
            createKey(kProduct + L"\\Device\\A\\Inner");

        // The result is 0 for each layout; the differences show only in the registry and in the
        // log.
        EXPECT_EQ(fnUninstallDelRegistory(0), 0u);

        if (tree == NoProductKey)
        {
            // Without the product key there is no InstallPath either, so the checks on the
            // scheduled folder removal are skipped.
            EXPECT_TRUE(logged(L"fnUninstallDelRegistory(): Failed to open [Orvalis] key."));
            EXPECT_FALSE(keyExists(kProduct));
            continue;
        }
        EXPECT_FALSE(valueExists(kProduct, L"ResultCode"));
        // The path has to be there still when the folder removal is scheduled at the end.
        EXPECT_TRUE(valueExists(kProduct, L"InstallPath"));
        EXPECT_FALSE(keyExists(kProduct + L"\\Setup"));
        EXPECT_FALSE(keyExists(kProduct + L"\\Option"));
        if (tree == DeviceEntryWithSubkey)
        {
            // The walk ends at the entry that has a subkey; Device stays, logged.
            EXPECT_TRUE(keyExists(kProduct + L"\\Device\\A\\Inner"));
            EXPECT_TRUE(logged(L"Failed to delete [Software\\ZANDOVA\\Orvalis\\Device\\A]"));
            EXPECT_TRUE(logged(L"Failed to delete [Software\\ZANDOVA\\Orvalis\\Device]"));
        }
        else
        {
            EXPECT_FALSE(keyExists(kProduct + L"\\Device"));
        }
        if (tree == NoDevice)
        {
            // Setup and Option were already found gone above, so the missing Device key did not
            // end the clean-up.
            EXPECT_TRUE(logged(L"Failed to open [Software\\ZANDOVA\\Orvalis\\Device]"));
        }
        plat::hive::Hive hive(machine);
        std::vector<plat::machine::PendingRename> pending = plat::machine::pendingRenames(hive);
        // Exactly one request, and a hard stop otherwise, as the lines below read the first entry.
        ASSERT_EQ(pending.size(), 1u);
        std::wstring source = pending[0].source;
        // InstallPath ends in a backslash, so the check accepts the recorded path with or without
        // it.
        while (!source.empty() && source.back() == L'\\')
            source.pop_back();
        // Compares only the tail, which leaves open how the start of the path is written in the
        // record.
        EXPECT_TRUE(source.ends_with(L"\\ZANDOVA\\Orvalis")) << plat::wideToUtf8(pending[0].source);
        // An empty target marks a deletion and not a rename.
        EXPECT_TRUE(pending[0].target.empty());
    }
}

// Schedules the folder's removal, plays the next boot and looks at whether the folder is left,
// first empty and then with a file in it.
TEST_F(CustomActions, TheScheduledRemovalTakesTheFolderOnlyWhenEmpty)
{
    for (bool holdsFiles : {false, true})
    {
        SCOPED_TRACE(holdsFiles);
        // Needed on the second turn, because the first one ends with the folder removed.
        fs::create_directories(installFolder());
        if (holdsFiles)
            std::ofstream(installFolder() / "PelmoraConf.exe") << "left behind";
        setText(kProduct, L"InstallPath", kInstallFolder);
        EXPECT_EQ(fnUninstallDelRegistory(0), 0u);
        plat::hive::Hive hive(machine);
        plat::machine::runPendingRenames(machine, hive); // what the next boot does first
        // The empty folder is gone and the one with a file stays, so the expected answer equals
        // holdsFiles.
        EXPECT_EQ(fs::exists(installFolder()), holdsFiles);
        // The request is used up in both cases: a folder that was kept is not tried again at a
        // later boot.
        EXPECT_TRUE(plat::machine::pendingRenames(hive).empty());
    }
}

// Loads the built library from a drive of the machine and resolves its actions through the loader,
// where the fixture's tests call the functions directly.
TEST(MsiHelperLibrary, ExportsEachActionByNameAndByItsOrdinal)
{
    plat::testing::TempDir dir;
    fs::path machine = dir.path() / "pc";
    std::string error;
    ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error)) << error;
    fs::path folder = plat::machine::driveDir(machine, 'C') / "Tools";
    fs::create_directories(folder);
    fs::copy_file(MSIHELPER_LIBRARY, folder / "PelmoraMsiHelper.dll");
    ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
    plat::hive::setCurrent(machine);
    HMODULE library = LoadLibraryW(L"C:\\Tools\\PelmoraMsiHelper.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    // Has to agree with the library's ordinal table; the numbers are repeated here so that a
    // change there shows up as a failure.
    struct
    {
        WORD ordinal;
        const char *name;
    } exports[] = {{2, "fnUninstallQuorPartition"}, {3, "fnUninstallQuorComponents"},
                   {4, "fnStopQuorComponents"},     {6, "fnSetRebootQuorFlag"},
                   {8, "fnQuorCreateTask"},         {9, "fnQuorDeleteTask"},
                   {10, "fnUninstallDelRegistory"}};
    for (const auto &e : exports)
    {
        FARPROC byName = GetProcAddress(library, e.name);
        FARPROC byOrdinal =
            GetProcAddress(library, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(e.ordinal)));
        EXPECT_NE(byName, nullptr) << e.name;
        // Both ways must lead to the same address, which catches a row that pairs a number with
        // the wrong function.
        EXPECT_EQ(byName, byOrdinal) << e.name;
    }
    // Covers the gaps within the table and the numbers on either side of it.
    for (WORD other : {1, 5, 7, 11})
        EXPECT_EQ(GetProcAddress(library, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(other))), nullptr)
            << other;
    // The property reader is shared inside the library but must not be visible as an export.
    EXPECT_EQ(GetProcAddress(library, "GetProperty"), nullptr);
    // Bound by ordinal as the package binds it: no property on a dead handle.
    auto createTask = reinterpret_cast<UINT(WINAPI *)(MSIHANDLE)>(
        GetProcAddress(library, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(8))));
    ASSERT_NE(createTask, nullptr);
    // No InstallPath is set here either, yet the answer is 3 and not 1015, since the property is
    // read before the install folder is looked up.
    EXPECT_EQ(createTask(0), 3u);
    EXPECT_TRUE(FreeLibrary(library));
    ::unsetenv("PELMORA_MACHINE");
}

} // namespace
