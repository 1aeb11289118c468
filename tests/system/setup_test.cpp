// PelmoraSetup.exe as a process of booted machines, run the way a user runs it:
// `pcsim media insert DIR` and `pcsim run 'D:\x64\PelmoraSetup.exe' ...`. Each run is told by its
// ResultCode, its whole exit code and the box it showed (a headless box prints its caption and
// text). The wizard is the real Qcfgwiz.dll over the real disk manager, but where a test makes the
// wizard fail: there a stand-in answers as QcfgwizStandin.ini says. The disk manager's installer
// entry points are a custom-action library that records its calls (support/test_actions.cpp).
#include "command_output.h"
#include "plat/faults.h"
#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/storage/disk_identity.h"
#include "plat/testing/temp_dir.h"
#include "plat/wstr.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// These key paths carry no root, since the helpers hand them to the machine's hive. Through the
// registry API the same keys lie under HKEY_LOCAL_MACHINE, as APendingRestart opens one.
const std::wstring kProduct = L"SOFTWARE\\ZANDOVA\\Orvalis";
// The tests take this key as the sign that the package is registered: it must be missing after a
// run that stopped before the package or was rolled back, and after the removal.
const std::wstring kUninstall =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}";
// With an UninstallString here the device detector counts as installed, which changes what the
// setup reads: the same Setup\ProductVersion makes it refuse with this key and is ignored without
// it.
const std::wstring kDetector =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZANDOVA_Orvalis_Device_"
    L"Detector_{16D9590C-4131-498e-B63B-DEC6868F0DE4}";
const std::wstring kParameters = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora\\Parameters";
// The exit code is printed as an unsigned 32-bit number, so -1 reads 2^32 - 1 = 4294967295.
const char kMinusOne[] = "exit code 4294967295 (0xFFFFFFFF)";
// Zero alone does not prove an install: some refusals and a cancelled wizard end with it too. So
// the tests check ResultCode beside it.
const char kZero[] = "exit code 0 (0x00000000)";

using Result = systest::CommandOutput;

// A user's way through the wizard with its recommended settings, to the summary's Finish (the media
// hold no licence text, so the licence page is not shown).
const char kWizardWalk[] = "window 401\n"
                           "press next\n"
                           "wait-window 403 30s\n"
                           "press next\n"
                           "wait-window 405 60s\n"
                           "click 6001\n"
                           "press finish\n";

// A test first edits config, then calls create(), boot() and setup() in that order. Registry
// values can be laid down between create() and boot() or on the running machine. Win32 calls made
// by the test process itself, such as CreateMutexW, come after create(), which sets
// PELMORA_MACHINE.
class SetupSystem : public ::testing::Test
{
  public:
    // The machine is shut down in the body, before dir_ is destroyed as a member: its processes
    // must be gone while their folder still exists.
    ~SetupSystem() override
    {
        // A test that failed before its boot has no running machine to end.
        if (booted_)
            pcsim("shutdown");
        ::unsetenv("PELMORA_MACHINE");
    }

    // A machine with these disks (the first the system disk) and media in D:.
    void create(std::vector<std::string> presets = {"hdd"},
                std::function<void(plat::storage::DiskIdentity &)> edit = {})
    {
        // This amounts to mode 0755: a program run as another account can pass through the folder
        // to the machine and the media, but cannot write in it.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        std::vector<plat::machine::DiskRequest> requests;
        for (const std::string &preset : presets)
        {
            // A disk edited to other sectors gets its tables written in them.
            // Room for the install folder page's 512 MB.
            plat::machine::DiskRequest request{preset, 2ULL << 30};
            // The edit runs twice for a disk: here on a throwaway identity, to learn the sector
            // size before the disk is made, and further down on the identity that was written. It
            // must therefore give the same result both times and not count its calls. Without an
            // edit the request keeps its default sector size.
            if (auto probe = plat::storage::DiskIdentity::preset(preset, request.sizeBytes, 0); probe && edit)
            {
                edit(*probe);
                request.sectorSize = probe->sectorSize;
            }
            requests.push_back(request);
        }
        std::string error;
        ASSERT_TRUE(plat::machine::createMachine(machine(), config, &error, requests)) << error;
        if (edit)
        {
            // The names of the identity files are in the configuration that createMachine wrote,
            // so it is read back rather than taken from config.
            plat::machine::MachineConfig written;
            ASSERT_TRUE(plat::machine::loadConfig(machine(), &written, &error)) << error;
            for (const auto &disk : written.disks)
            {
                fs::path file = plat::machine::disksDir(machine()) / disk["identity"].get<std::string>();
                std::stringstream text;
                text << std::ifstream(file).rdbuf();
                auto identity = plat::storage::DiskIdentity::fromJsonText(text.str(), &error);
                ASSERT_TRUE(identity) << error;
                edit(*identity);
                // The identity was read into memory first, because opening with trunc empties the
                // file. The temporary stream closes at the end of the statement, so the new text
                // is complete before the machine boots.
                std::ofstream(file, std::ios::trunc) << identity->toJson().dump(2);
            }
        }
        fs::path media = dir_.path() / "media" / "x64";
        fs::create_directories(media);
        fs::copy_file(PELMORA_SETUP, media / "PelmoraSetup.exe");
        fs::copy_file(QCFGWIZ, media / "Qcfgwiz.dll");
        // The wizard's disks come from the disk manager, through the actions' library.
        fs::copy_file(PELMORA_CDM, media / "PelmoraCDM.product.dll");
        fs::copy_file(PELMORA_PACKAGE, media / "Pelmora.msi");
        // One library serves under both names, so the package's calls through either are recorded
        // in the machine's actions.log, and a line in actions.fail makes the named entry point
        // fail.
        fs::copy_file(TEST_ACTIONS, media / "PelmoraCDM.dll");
        fs::copy_file(TEST_ACTIONS, media / "PelmoraMsiHelper.dll");
        fs::create_directories(media / "Driver");
        // These files hold just their own names, which is enough for tests that look at whether a
        // file was installed. TheWholeProductOnAFreshMachine overwrites them with the built ones.
        // The Driver folder has to exist by now, since an ofstream creates no folders.
        for (const char *file :
             {"PelmoraSvc.exe", "Pelmoradrv.dll", "PelmoraLSL.dll", "PelmoraNotify.exe", "PelmoraChkEnv.exe",
              "Driver/Pelmora.sys", "Driver/Pelmora.inf", "Driver/WdfCoInstaller01009.dll"})
            std::ofstream(media / file) << file << "\n";
        // The log is turned on ahead of the first run because log() and wizardStarted() read it.
        // Without it, a check that the wizard did not start would pass whatever the setup did.
        dword(kProduct, L"LogMode", 1);
        ::setenv("PELMORA_MACHINE", machine().c_str(), 1);
        Result inserted = pcsim("media insert '" + (dir_.path() / "media").string() + "'");
        ASSERT_EQ(inserted.status, 0) << inserted.output;
    }
    // booted_ is set after the check, so a boot that failed is not followed by a shutdown in the
    // destructor.
    void boot()
    {
        Result r = pcsim("boot --detach");
        ASSERT_EQ(r.status, 0) << r.output;
        booted_ = true;
    }
    // The machine is up again afterwards, so booted_ stays as it was.
    void restart()
    {
        Result r = pcsim("restart");
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // The environment goes in front of the command as shell assignments, so it holds for this one
    // command and not for the test process. The arguments are pasted as they are: callers quote
    // paths with spaces or backslashes themselves.
    Result pcsim(const std::string &args, const std::string &environment = "")
    {
        return systest::runCommand(environment + " " + PCSIM + " --machine '" + machine().string() + "' " +
                                   args);
    }
    // The setup with its arguments; `faults` armed for it and what it starts.
    Result setup(const std::string &arguments = "/s", const std::string &faults = "",
                 const std::string &options = "")
    {
        // The single quotes keep the shell from eating the backslash in a fault such as one for
        // Option\L1SizeKB.
        std::string environment =
            faults.empty() ? "" : std::string(plat::Faults::kInheritVariable) + "='" + faults + "'";
        // The options stand before the program's path, so pcsim takes them (--as user,
        // --ui-script), while the arguments after it reach the setup. An interactive run has to
        // pass "" because the default is the silent /s.
        return pcsim("run " + options + " 'D:\\x64\\PelmoraSetup.exe' " + arguments, environment);
    }
    // The stand-in in place of the wizard, answering as `ini` says.
    void wizard(const std::string &ini)
    {
        // This needs the D: drive that create() filled. It may be called again between runs on a
        // booted machine: the library is overwritten and the ini file is written anew, so no
        // earlier answer remains.
        const fs::path media = plat::machine::driveDir(machine(), 'D') / "x64";
        fs::copy_file(QCFGWIZ_STANDIN, media / "Qcfgwiz.dll", fs::copy_options::overwrite_existing);
        std::ofstream(media / "QcfgwizStandin.ini") << "[Wizard]\r\n" << ini;
    }
    // Whether the setup started the wizard (the real one logs its calls into the setup's log).
    bool wizardStarted()
    {
        return log().find("QCFG_start() IN") != std::string::npos;
    }

    // The key may exist already: tests also use this to change values that the setup wrote. Every
    // ASSERT macro returns from the function it stands in, which is why this helper and its
    // callers return void.
    void set(const std::wstring &key, const std::wstring &name, ULONG type, const void *data, size_t size)
    {
        // The Hive lives for this call alone, here and in the readers below, so none is held open
        // across a run of the setup.
        plat::hive::Hive hive(machine());
        std::wstring path;
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(hive.setValue(path, name, type, data, size), STATUS_SUCCESS);
    }
    void dword(const std::wstring &key, const std::wstring &name, DWORD value)
    {
        set(key, name, REG_DWORD, &value, sizeof(value));
    }
    // The stored size counts the terminator: L"L1" is written as three characters, the form in
    // which string() gives a value back.
    void text(const std::wstring &key, const std::wstring &name, const std::wstring &value)
    {
        set(key, name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
    }
    // Installed as this version says.
    void installed(const std::wstring &productVersion, const std::wstring &fullVersion = L"",
                   const std::wstring &driverVersion = L"")
    {
        // An empty version leaves its value out instead of writing an empty text, so a row can
        // describe an installation that recorded its product version and nothing more.
        text(kUninstall, L"UninstallString", L"MsiExec.exe /X{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}");
        text(kProduct, L"ProductVersion", productVersion);
        if (!fullVersion.empty())
            text(kProduct, L"FullVersion", fullVersion);
        if (!driverVersion.empty())
            text(kProduct, L"DriverVersion", driverVersion);
    }

    // A DWORD, or -1 when missing.
    long long number(const std::wstring &key, const std::wstring &name)
    {
        plat::hive::Hive hive(machine());
        plat::hive::Value v;
        // A value of another type or length also counts as missing. The wide return type keeps -1
        // apart from real data: a stored 0xFFFFFFFF comes back as 4294967295.
        if (!NT_SUCCESS(hive.queryValue(key, name, &v)) || v.type != REG_DWORD || v.data.size() != 4)
            return -1;
        DWORD d;
        std::memcpy(&d, v.data.data(), 4);
        return d;
    }
    long long resultCode()
    {
        // The answer is -1 when no run has managed to write a code. The value outlives the run
        // that wrote it, so in a test with several runs it must be read before the next one.
        return number(kProduct, L"ResultCode");
    }
    // A text with its terminator, or "<none>".
    std::wstring string(const std::wstring &key, const std::wstring &name)
    {
        plat::hive::Hive hive(machine());
        plat::hive::Value v;
        if (!NT_SUCCESS(hive.queryValue(key, name, &v)) || v.type != REG_SZ)
            return L"<none>";
        return std::wstring(reinterpret_cast<const wchar_t *>(v.data.data()),
                            v.data.size() / sizeof(wchar_t));
    }
    std::vector<std::wstring> subkeys(const std::wstring &key)
    {
        plat::hive::Hive hive(machine());
        std::wstring path, name;
        std::vector<std::wstring> names;
        // The index runs up until the enumeration fails, which is how its end shows. A missing key
        // and a key without subkeys both give an empty list.
        if (NT_SUCCESS(hive.openKey(L"", key, &path)))
            for (ULONG i = 0; NT_SUCCESS(hive.enumerateKey(path, i, &name)); ++i)
                names.push_back(name);
        return names;
    }
    bool keyExists(const std::wstring &key)
    {
        plat::hive::Hive hive(machine());
        std::wstring path;
        return NT_SUCCESS(hive.openKey(L"", key, &path));
    }
    std::string log()
    {
        std::stringstream text;
        // A missing log reads as an empty text and not as a failure, so the callers search it
        // without asking first whether the setup came far enough to write one.
        text << std::ifstream(plat::machine::driveDir(machine(), 'D') / "x64" / "PelmoraSetup.LOG").rdbuf();
        return text.str();
    }
    std::string machineFile(const std::string &name)
    {
        std::stringstream text;
        text << std::ifstream(machine() / name).rdbuf();
        return text.str();
    }

    fs::path machine() const
    {
        return dir_.path() / "pc";
    }
    // This is the host's path to the machine's C: drive, so the tests lay down and check files
    // through std::filesystem without running a program on the machine.
    fs::path c() const
    {
        return plat::machine::driveDir(machine(), 'C');
    }

    // It is public because the refusal rows set it from outside the class. createMachine reads it
    // once, so changes have to come before create().
    plat::machine::MachineConfig config;

  private:
    plat::testing::TempDir dir_;
    bool booted_ = false;
};

// ---- refusals

TEST_F(SetupSystem, ASecondSetupWhileOneRuns)
{
    create();
    boot();
    // The test process plays the first setup. The handle must stay open across the run, because a
    // named mutex disappears with its last handle.
    HANDLE running = CreateMutexW(nullptr, TRUE, L"Global\\{964D45F5-5706-4f12-BCAC-7DF96F571B07}");
    ASSERT_NE(running, nullptr);
    Result r = setup("");
    CloseHandle(running);
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10000);
    // The run is not silent, yet a second setup ends without a box.
    EXPECT_FALSE(r.has("[ZANDOVA Orvalis]")) << r.output;
}

TEST_F(SetupSystem, ComCannotStart)
{
    create();
    boot();
    // The fault travels in the command's environment, so it is armed for the setup and not for
    // CoInitializeEx in the test process.
    Result r = setup("", "CoInitializeEx,1,C0000001,0,");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10001);
}

// A standard user gets past the setup's own mutex to the administrators' check and its box, but
// cannot write ResultCode.
TEST_F(SetupSystem, AStandardUser)
{
    create();
    boot();
    Result r = setup("", "", "--as user");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_TRUE(r.has("[ZANDOVA Orvalis] To install, administrator privileges are required. (2011)"))
        << r.output;
    // This -1 is number()'s answer for a missing value, not the exit code.
    EXPECT_EQ(resultCode(), -1);
    EXPECT_FALSE(keyExists(kProduct + L"\\Option"));
}

// On a Japanese machine the setup's boxes, wait window and restart prompt are its Japanese ones.
TEST_F(SetupSystem, OnAJapaneseMachineItsTextsAreJapanese)
{
    // The language belongs to the machine's configuration, so it is set before create().
    config.uiLanguage = "ja-JP";
    config.uiLanguages = {"en-US", "ja-JP"};
    create();
    boot();
    // A bad option is the short way to a box: the setup refuses before the wizard, and the machine
    // is still fresh for the install that follows.
    Result r = setup("/bogus");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10006);
    EXPECT_TRUE(r.has("[ZANDOVA Orvalis] 入力パラメーターが正しくありません。 (2007)")) << r.output;

    fs::path script = machine() / "install.script";
    // The script is the common walk through the wizard, then the wait window (106) and the restart
    // prompt (141). Button 1051 puts the restart off, so the setup ends while the machine stays up
    // and its exit code can be read.
    std::ofstream(script) << kWizardWalk
                          << "window 106\n"
                             "expect-text 1023 \"インストールしています。しばらくお待ちください...\"\n"
                             "window 141\n"
                             "expect-text 1049 \"インストールが正常に完了しました。\\nキャッシュは再起動後に"
                             "有効になります。\"\n"
                             "expect-text 1051 \"後で再起動\"\n"
                             "click 1051\n"
                             "wait-closed\n"
                             "end\n";
    r = setup("", "", "--ui-script '" + script.string() + "'");
    EXPECT_TRUE(r.has(kZero)) << r.output;
    EXPECT_EQ(resultCode(), 0);
}

// One row is one refusal. Several rows share a ResultCode, such as 10014, and are told apart by
// the exit code and the box.
struct Refusal
{
    // gtest makes it part of the test's name, so it has to be unique and hold letters, digits and
    // underscores alone.
    const char *name;
    // The row calls create() itself, because changes to config must come before it and registry
    // values after it.
    std::function<void(SetupSystem &)> prepare; // before the machine boots
    std::string arguments;
    long long resultCode;
    const char *exitCode;
    // It is looked for directly after the box's caption, so the beginning of the text is enough.
    std::string box; // "" for none
};

// gtest finds this by the namespace of Refusal and prints the row's name in messages instead of
// the bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *out)
{
    *out << r.name;
}

// gtest does not let TEST_F and TEST_P share one fixture class, so the rows get a class of their
// own.
class SetupRefuses : public SetupSystem, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(SetupRefuses, WithItsCodeAndBox)
{
    const Refusal &row = GetParam();
    row.prepare(*this);
    boot();
    Result r = setup(row.arguments);
    EXPECT_TRUE(r.has(row.exitCode)) << r.output;
    EXPECT_EQ(resultCode(), row.resultCode) << r.output;
    // Without an expected text the caption itself must be absent, which is how the silent rows
    // show that no box came up.
    if (row.box.empty())
        EXPECT_FALSE(r.has("[ZANDOVA Orvalis]")) << r.output;
    else
        EXPECT_TRUE(r.has("[ZANDOVA Orvalis] " + row.box)) << r.output;
    // None of them gets as far as the wizard.
    EXPECT_FALSE(wizardStarted()) << log();
}

void fourK(plat::storage::DiskIdentity &d)
{
    // The sectors are recounted from the capacity in bytes before the sector size changes, so the
    // disk keeps its size: 2 GiB become 524288 sectors of 4096 bytes. A second run over the result
    // changes nothing, as create() needs.
    d.capacitySectors = d.capacityBytes() / 4096;
    d.sectorSize = 4096;
}

// The version rows are measured against the build under test, which
// SilentInstallOnAFreshMachineThenTheUpdate shows to be V2.0.0001-0059 with driver V2.00.0181.2. A
// row departs from an installable machine in one respect, so its code can be laid to that.
const Refusal kRefusals[] = {
    {"major_differs",
     [](SetupSystem &s) {
         s.create();
         // Another major version ends with -1, while a newer build of the same major version
         // (newer_build) ends with 0, though both write 10014.
         s.installed(L"V3.0.0001");
     },
     "", 10014, kMinusOne, "This environment does not supported. (2008)"},
    {"windows_6_1",
     [](SetupSystem &s) {
         // The configuration is changed before create(), which hands it to createMachine.
         s.config.windows = {6, 1, 7601};
         s.create();
     },
     "", 10003, kMinusOne,
     "ZANDOVA Orvalis cannot be installed because this environment is not supported.\n"},
    {"memory_2047_mb",
     [](SetupSystem &s) {
         // One megabyte short of 2048.
         s.config.memoryMb = 2047;
         s.create();
     },
     "", 10004, kMinusOne, "This environment does not supported. (2010)"},
    {"sata_4096_byte_sectors",
     [](SetupSystem &s) {
         // The edit applies to both disks, so the system disk has 4096-byte sectors as well.
         s.create({"hdd", "hdd"}, fourK);
     },
     "", 10005, kMinusOne, "This environment does not supported. (2010)"},
    {"bad_option", [](SetupSystem &s) { s.create(); }, "/bogus", 10006, kMinusOne,
     "Input parameter error (2007)"},
    {"bad_option_silent", [](SetupSystem &s) { s.create(); }, "/s /bogus", 10006, kMinusOne, ""},
    {"solid_state_disk", [](SetupSystem &s) { s.create({"ssd"}); }, "", 10015, kMinusOne,
     "This environment does not supported. (2008)"},
    {"solid_state_data_disk",
     [](SetupSystem &s) {
         // The system disk is a hard disk here: a solid-state data disk alone is enough for the
         // refusal.
         s.create({"hdd", "ssd"});
     },
     "/s", 10015, kMinusOne, ""},
    {"newer_build",
     [](SetupSystem &s) {
         s.create();
         s.installed(L"V2.0.0002");
     },
     "", 10014, kZero, "A newer version is already installed. (2003)"},
    {"build_46",
     [](SetupSystem &s) {
         s.create();
         // The product version equals the one being installed, so the build number decides: 0046
         // against 0059.
         s.installed(L"V2.0.0001", L"V2.0.0001-0046");
     },
     "", 10014, kZero, "This environment does not supported. (2008)"},
    {"newer_driver",
     [](SetupSystem &s) {
         s.create();
         // Product version and build are the same as the setup's own, so the driver decides:
         // 0182.1 is newer than 0181.2.
         s.installed(L"V2.0.0001", L"V2.0.0001-0059", L"V2.00.0182.1");
     },
     "", 10014, kZero, "A newer version is already installed. (2003)"},
    {"setup_data_without_package",
     [](SetupSystem &s) {
         s.create();
         // The detector is there and the package's own uninstall key is not, so the version left
         // under Setup is what the setup goes by.
         s.text(kDetector, L"UninstallString", L"C:\\Program Files\\ZANDOVA\\Detector\\uninst.exe");
         s.text(kProduct + L"\\Setup", L"ProductVersion", L"V2.0.0001");
     },
     "/s", 10014, kZero, ""},
};

// The row's name ends the test's name, as in Rows/SetupRefuses.WithItsCodeAndBox/build_46, so a
// single row can be run by a filter.
INSTANTIATE_TEST_SUITE_P(Rows, SetupRefuses, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SetupSystem, APendingRestart)
{
    create();
    boot();
    HKEY key;
    // The key is volatile and would not survive a restart, so it is made on the running machine
    // through the registry API and not with the hive helpers before boot(). Closing the handle
    // does not remove it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\ZANDOVA\\Orvalis\\ShouldReboot", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    Result r = setup("");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_TRUE(
        r.has("[ZANDOVA Orvalis] The computer was not restarted after ZANDOVA Orvalis was installed or "
              "uninstalled. You should restart this computer before installing it again. (1139)"))
        << r.output;
    EXPECT_EQ(resultCode(), 10016);
}

TEST_F(SetupSystem, AnotherUserAndNo)
{
    create();
    boot();
    ASSERT_EQ(pcsim("logon add bob").status, 0);
    Result r = setup("");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    // No is the default answer of the box.
    EXPECT_TRUE(
        r.has("Other users are logged on to this computer. Would you like to continue installation? (2004)"))
        << r.output;
    // A cancelled wizard writes 10011 as well, but ends with exit code 0; here it is -1.
    EXPECT_EQ(resultCode(), 10011);
    // Silent runs do not ask.
    r = setup("/s");
    // The other user is still logged on, so this run succeeds because it is silent and not because
    // the cause went away.
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    EXPECT_FALSE(r.has("[ZANDOVA Orvalis]")) << r.output;
    EXPECT_EQ(resultCode(), 0);
}

// ---- the wizard and the hand-over

// The stand-in in place of the wizard: its cancel, its error and a silent run that comes back empty.
TEST_F(SetupSystem, WizardCancelAndError)
{
    create();
    boot();
    wizard("ExitType=0\r\n");
    Result r = setup("");
    EXPECT_TRUE(r.has(kZero)) << r.output;
    EXPECT_EQ(resultCode(), 10011);
    EXPECT_FALSE(keyExists(kProduct + L"\\Option")); // the install ends without it
    // This is read before the next run, while the log holds one session. The end call shows that
    // the wizard is closed properly after a cancel too. Flags and size are those that
    // InteractiveInstall finds in the real wizard's log.
    EXPECT_EQ(machineFile("qcfgwiz.log"), "init 0x400C5\nstart 524288 null\nend\n");
    // Answer 3 is treated like answer 0, as a cancel.
    wizard("ExitType=3\r\n");
    r = setup("");
    EXPECT_TRUE(r.has(kZero)) << r.output;
    EXPECT_EQ(resultCode(), 10011);
    // Answer 2 is the wizard's error and, unlike a cancel, gives exit code -1.
    wizard("ExitType=2\r\n");
    r = setup("");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10012);
    // A silent wizard that comes back with nothing could not run: nobody cancelled it.
    wizard("ExitType=0\r\n");
    // The answer is the same 0 that the first run took for a cancel; being silent is what turns it
    // into an error.
    r = setup("/s");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10012);
}

TEST_F(SetupSystem, RegistryWritesThatFail)
{
    create();
    boot();
    // The three runs fail at different writes and so show which code belongs to which group of
    // values: 10007 for Option, 10008 for Setup, 10010 for the driver's Parameters. The last field
    // of the fault picks the value by the end of its path, so the other writes go through.
    Result r = setup("/s", "RegSetValueExW,1,C0000022,0,Option\\L1SizeKB");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10007);
    r = setup("/s", "RegSetValueExW,1,C0000022,0,Setup\\TARGET_COUNT");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10008);
    // This is checked before the third run, which meets neither of the first two faults and gets
    // further.
    EXPECT_FALSE(keyExists(kUninstall)); // the package never ran
    r = setup("/s", "RegSetValueExW,1,C0000022,0,Parameters\\Delay_at_S4");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10010);
}

TEST_F(SetupSystem, AFailingPackageStepIsRolledBack)
{
    create();
    // The file goes into the machine's folder, so it can be written only after create(), and it
    // must be there before the package calls the entry point.
    std::ofstream(machine() / "actions.fail") << "fnInstallQuorService 1603\n";
    boot();
    Result r = setup("/s");
    EXPECT_TRUE(r.has(kMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), 10009);
    // The uninstall key, the copied service program and InstallPath come from the package, so the
    // rollback has to take them back.
    EXPECT_FALSE(keyExists(kUninstall));
    EXPECT_FALSE(fs::exists(c() / "Program Files/ZANDOVA/Orvalis/PelmoraSvc.exe"));
    EXPECT_EQ(string(kProduct, L"InstallPath"), L"<none>");
    // What the setup wrote before the package ran stays.
    EXPECT_EQ(number(kProduct + L"\\Option", L"Mode"), 1);
    EXPECT_EQ(number(kProduct + L"\\Device", L"AutoTarget"), 0);
    EXPECT_EQ(number(kProduct + L"\\Setup", L"TARGET_COUNT"), 1);
    EXPECT_NE(log().find("Failed to install."), std::string::npos);
}

TEST_F(SetupSystem, TheDetectorIsToldAtStartAndAfterSuccess)
{
    create();
    fs::create_directories(c() / "Program Files/ZANDOVA/Detector");
    fs::copy_file(QDD_STANDIN, c() / "Program Files/ZANDOVA/Detector/Qdd.exe");
    // The uninstaller named here is not laid down, and the install succeeds without it.
    text(kDetector, L"UninstallString", L"C:\\Program Files\\ZANDOVA\\Detector\\uninst.exe");
    boot();
    Result r = setup("/s");
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    std::stringstream shell;
    shell << std::ifstream(machine() / "run" / "shell.log").rdbuf();
    std::string lines = shell.str();
    size_t first = lines.find("\"parameters\":\"/del\"");
    // This has to stop the test: with first at npos, first + 1 wraps to 0 and the second search
    // would start from the beginning again.
    ASSERT_NE(first, std::string::npos) << lines;
    // The search goes on behind the first hit, so it needs a second launch with /del: one at the
    // start, one after the success.
    EXPECT_NE(lines.find("\"parameters\":\"/del\"", first + 1), std::string::npos) << lines;
    EXPECT_NE(lines.find("\"verb\":\"runas\""), std::string::npos);
    // The log is JSON, where a backslash is written twice, and the C++ literal doubles it once
    // more.
    EXPECT_NE(lines.find("C:\\\\Program Files\\\\ZANDOVA\\\\Detector\\\\Qdd.exe"), std::string::npos)
        << lines;
}

TEST_F(SetupSystem, AStartMenuFolderInUseGoesAtTheNextRestart)
{
    create();
    fs::path folder = c() / "ProgramData/Microsoft/Windows/Start Menu/Programs/ZANDOVA/Utilities/Orvalis";
    fs::create_directories(folder);
    std::ofstream(folder / "Install Orvalis.lnk") << "shortcut";
    std::ofstream(folder / "Manual.lnk") << "shortcut";
    boot();
    // Sharing the file for deletion leaves the mapping below as the one thing that blocks it.
    HANDLE file = CreateFileW(L"C:\\ProgramData\\Microsoft\\Windows\\Start "
                              L"Menu\\Programs\\ZANDOVA\\Utilities\\Orvalis\\Install Orvalis.lnk",
                              GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file); // mapped: its deletion is refused as access denied
    void *view = section ? MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0) : nullptr;
    ASSERT_NE(view, nullptr);
    Result r = setup("/s");
    EXPECT_TRUE(r.has(kZero)) << r.output;
    // The blocked shortcut does not fail the install: the setup removes what it can and leaves the
    // rest for the restart.
    EXPECT_TRUE(fs::exists(folder / "Install Orvalis.lnk"));
    EXPECT_FALSE(fs::exists(folder / "Manual.lnk"));
    // The test's own mapping must be gone before the restart, or the deletion would be refused
    // then as well.
    UnmapViewOfFile(view);
    CloseHandle(section);
    restart();
    EXPECT_FALSE(fs::exists(folder));
}

// ---- whole installs

TEST_F(SetupSystem, SilentInstallOnAFreshMachineThenTheUpdate)
{
    config.memoryMb = 4096;
    create();
    // Without the device detector, what a setup left under Setup is not read.
    text(kProduct + L"\\Setup", L"ProductVersion", L"V2.0.0001");
    boot();
    Result r = setup("/s");
    // The program's path is part of the match, so the exit code is the setup's own and not that of
    // another program in the output.
    EXPECT_TRUE(r.has("D:\\x64\\PelmoraSetup.exe: " + std::string(kZero))) << r.output << log();
    EXPECT_FALSE(r.has("[ZANDOVA Orvalis]")) << r.output;
    EXPECT_EQ(resultCode(), 0);
    // The flags differ from the interactive run's 0x400C5 in the bit 0x80000 alone.
    EXPECT_NE(log().find("QCFG_init() IN : flags = 0xC00C5"), std::string::npos) << log();
    // 262144 KB are 256 MB. The same number must then turn up as L1SizeKB under Option, L1SIZE
    // under Setup and L1_capable_in_kb under the driver's Parameters.
    EXPECT_NE(log().find("QCFG_start() IN : 262144 KB"), std::string::npos) << log();
    const std::wstring option = kProduct + L"\\Option", device = kProduct + L"\\Device",
                       setupKey = kProduct + L"\\Setup";
    EXPECT_EQ(number(option, L"Mode"), 1);
    EXPECT_EQ(number(option, L"L1SizeKB"), 262144);
    // The value is left out unless /DEBUG= is given.
    EXPECT_EQ(number(option, L"Debug"), -1);
    // The silent wizard chose the machine's disk, and the setup wrote it as the wizard named it.
    EXPECT_EQ(number(device, L"AutoTarget"), 0);
    const std::wstring disk = L"##?#scsi#disk&ven_ata&prod_kestrel_hd7200#4&2d595ca7&0&000000#{53f56307-b6bf-"
                              L"11d0-94f2-00a0c91efb8b}";
    // The whole list is compared, so a second target would fail the test too.
    EXPECT_EQ(subkeys(device), std::vector<std::wstring>{disk});
    EXPECT_EQ(number(device + L"\\" + disk, L"Target"), 1);
    EXPECT_EQ(string(setupKey, L"MODE"), std::wstring(L"L1") + L'\0');
    EXPECT_EQ(number(setupKey, L"L1SIZE"), 262144);
    EXPECT_EQ(number(setupKey, L"TARGET_COUNT"), 1);
    EXPECT_EQ(string(setupKey, L"TARGET_0"), std::wstring(L"SATA     Kestrel HD7200  KH700271828") + L'\0');
    // The targets are numbered from 0, so with TARGET_COUNT at 1 there is no TARGET_1.
    EXPECT_EQ(string(setupKey, L"TARGET_1"), L"<none>");
    EXPECT_EQ(number(kParameters, L"L1_capable_in_kb"), 262144);
    EXPECT_EQ(number(kParameters, L"flags_override"), 0x4020);
    EXPECT_EQ(number(kParameters, L"Delay"), 0);
    EXPECT_EQ(number(kParameters, L"Delay_at_S4"), 45);
    EXPECT_EQ(number(kParameters, L"Value"), -1); // the driver's own: its default starts the cache
    EXPECT_EQ(string(kProduct, L"FullVersion"), std::wstring(L"V2.0.0001-0059") + L'\0');
    EXPECT_EQ(string(kProduct, L"DriverVersion"), std::wstring(L"V2.00.0181.2") + L'\0');
    EXPECT_EQ(string(kUninstall, L"UninstallString"),
              std::wstring(L"MsiExec.exe /X{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}") + L'\0');
    EXPECT_TRUE(fs::exists(c() / "Program Files/ZANDOVA/Orvalis/PelmoraSvc.exe"));
    EXPECT_NE(log().find("CMsiCtrl::launchDo() : msiexec.exe /i \"D:\\x64\\Pelmora.msi\" /qn "
                         "TARGETDIR=\"C:\\Program Files\\ZANDOVA\\Orvalis\\\" AUTOREBOOT=NO BE_SILENT=YES"),
              std::string::npos)
        << log();
    // Comparing the whole file also fixes the order of the calls and that none came twice: driver,
    // service, task, restart flag.
    EXPECT_EQ(machineFile("actions.log"),
              "fnInstallQuorDriver|C:\\Program Files\\ZANDOVA\\Orvalis\\|\n"
              "fnInstallQuorService|C:\\Program Files\\ZANDOVA\\Orvalis\\;D:\\x64\\PelmoraSetup.exe|\n"
              "fnQuorCreateTask|C:\\Program Files\\ZANDOVA\\Orvalis\\|\n"
              "fnSetRebootQuorFlag||\n");

    // After the restart the same build updates: the driver's size is kept, the package rewritten.
    restart();
    // Half of the installed size, so a size the update kept can be told from the 262144 it would
    // write anew.
    dword(kParameters, L"L1_capable_in_kb", 131072);
    dword(kParameters, L"Value", 0x10); // a permanent stop turned automatic start off
    // The check after the update expects the version back, which shows that the package rewrote
    // it.
    plat::hive::Hive(machine()).deleteValue(kProduct, L"DriverVersion"); // counts as an older driver
    r = setup("/s");
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    EXPECT_EQ(resultCode(), 0);
    EXPECT_NE(log().find("REINSTALL=ALL REINSTALLMODE=vamus BE_SILENT=YES"), std::string::npos) << log();
    EXPECT_EQ(number(kParameters, L"L1_capable_in_kb"), 131072);
    EXPECT_EQ(number(kParameters, L"Value"), 0x10); // the user's permanent stop stays
    EXPECT_EQ(string(kProduct, L"DriverVersion"), std::wstring(L"V2.00.0181.2") + L'\0');

    // Without the driver's size (a setup cut short before it wrote it) the update writes it again,
    // the size the installation chose.
    ASSERT_EQ(plat::hive::Hive(machine()).deleteValue(kParameters, L"L1_capable_in_kb"), STATUS_SUCCESS);
    r = setup("/s");
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    EXPECT_EQ(resultCode(), 0);
    // With the driver's value gone, the size under Option is what remains of the installation's
    // choice, so the two must agree.
    EXPECT_EQ(number(kParameters, L"L1_capable_in_kb"), number(kProduct + L"\\Option", L"L1SizeKB"));
}

TEST_F(SetupSystem, DebugValueAndSolidStateWithFree)
{
    // The same machine is refused with 10015 in the row solid_state_disk; the added /DEBUG=3 is
    // what differs here.
    create({"ssd"});
    boot();
    Result r = setup("/s /DEBUG=3");
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    EXPECT_EQ(number(kProduct + L"\\Option", L"Debug"), 3);
    EXPECT_EQ(resultCode(), 0);
}

TEST_F(SetupSystem, InteractiveInstall)
{
    create();
    boot();
    fs::path script = machine() / "install.script";
    std::ofstream(script)
        << kWizardWalk
        << "window 106\n"
           "expect-text 1023 \"Installing now. Please wait ...\"\n"
           "window 141\n"
           "expect-text 1049 \"Installation was completed successfully.\\nThe cache is enabled "
           "after restart.\"\n"
           "click 1051\n"
           "wait-closed\n"
           "end\n";
    // The script's path is quoted for the shell, and the pictures go into the machine's folder,
    // which vanishes with the test.
    Result r = setup("", "", "--ui-script '" + script.string() + "' --shots '" + machine().string() + "'");
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    EXPECT_EQ(resultCode(), 0);
    EXPECT_NE(log().find("QCFG_init() IN : flags = 0x400C5"), std::string::npos) << log();
    EXPECT_NE(log().find("QCFG_start() IN : 524288 KB"), std::string::npos) << log();
    EXPECT_TRUE(keyExists(kProduct + L"\\ShouldReboot"));
    // Restart later: the next setup asks for the restart first.
    r = setup("/s");
    // This is the refusal of APendingRestart, now brought about by the setup itself: the machine
    // has not been restarted since the install, so ShouldReboot is still there.
    EXPECT_EQ(resultCode(), 10016) << r.output;
}

#ifdef PELMORA_SVC
// The product's own libraries in place of the stand-ins: the package installs the driver package,
// the service and the notifier's task, after the restart the service runs and the next setup
// updates; the removal takes the task, the product's registry data and its folders away.
TEST_F(SetupSystem, TheWholeProductOnAFreshMachine)
{
    create();
    fs::path media = plat::machine::driveDir(machine(), 'D') / "x64";
    for (const auto &[built, name] : std::vector<std::pair<const char *, const char *>>{
             {PELMORA_CDM, "PelmoraCDM.dll"},
             {PELMORA_MSIHELPER, "PelmoraMsiHelper.dll"},
             {PELMORA_NOTIFY, "PelmoraNotify.exe"},
             {PELMORA_SVC, "PelmoraSvc.exe"},
             {PELMORADRV_DLL, "Pelmoradrv.dll"},
             {PELMORA_LSL, "PelmoraLSL.dll"},
             {PELMORA_INF, "Driver/Pelmora.inf"},
             {PELMORA_SYS, "Driver/Pelmora.sys"},
             {WDF_COINSTALLER, "Driver/WdfCoInstaller01009.dll"}})
        fs::copy_file(built, media / name, fs::copy_options::overwrite_existing);
    boot();
    Result r = setup("/s");
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    EXPECT_EQ(resultCode(), 0);
    EXPECT_TRUE(keyExists(L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc"));
    EXPECT_TRUE(fs::exists(c() / "Windows/System32/drivers/Pelmora.sys")); // the driver package is in
    EXPECT_TRUE(keyExists(kUninstall));
    Result tasks = pcsim("tasks");
    EXPECT_TRUE(tasks.has("Task \\ZANDOVA Orvalis Notifier")) << tasks.output;
    // Both backslashes belong there: the install folder is handed over with one at its end, and
    // another stands before the file name.
    EXPECT_TRUE(tasks.has("path: \"C:\\Program Files\\ZANDOVA\\Orvalis\\\\PelmoraNotify.exe\""))
        << tasks.output;
    restart();
    Result services = pcsim("services");
    EXPECT_NE(services.output.find("PelmoraSvc"), std::string::npos) << services.output;
    EXPECT_EQ(number(kParameters, L"Value"), -1) << "the driver's own value, its default in force";
    dword(kParameters, L"Value", 0xE84000); // the user stopped the cache for good: automatic start off
    r = setup("/s");
    EXPECT_TRUE(r.has(kZero)) << r.output << log();
    EXPECT_NE(log().find("REINSTALL=ALL"), std::string::npos);
    EXPECT_EQ(number(kParameters, L"Value"), 0xE84000) << "the update keeps the stop";

    restart();
    // The removal goes through Windows Installer with the product code and not through the setup
    // program.
    r = pcsim("run 'C:\\Windows\\System32\\msiexec.exe' /x {DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04} /qn "
              "AUTOREBOOT=NO");
    // 3010 is Windows Installer's answer for success with a restart still needed.
    EXPECT_TRUE(r.has("exit code 3010")) << r.output;
    EXPECT_TRUE(pcsim("tasks").has("No scheduled tasks.")) << pcsim("tasks").output;
    for (const wchar_t *gone : {L"\\Device", L"\\Setup", L"\\Option"})
        EXPECT_FALSE(keyExists(kProduct + gone)) << plat::wideToUtf8(gone);
    // This flag outlives the removal and keeps the product's key in being until the restart, after
    // which the whole tree must be gone.
    EXPECT_TRUE(keyExists(kProduct + L"\\ShouldReboot"));
    EXPECT_FALSE(keyExists(L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc"));
    EXPECT_FALSE(keyExists(kUninstall));
    // Nothing is left in the install folder but the debug log this machine turned on, which the
    // service now writes as it runs.
    std::vector<std::string> left;
    // A recursive_directory_iterator throws on a missing folder, and the folder may rightly be
    // gone.
    if (fs::exists(c() / "Program Files/ZANDOVA"))
        for (const auto &e : fs::recursive_directory_iterator(c() / "Program Files/ZANDOVA"))
            left.push_back(e.path().lexically_relative(c() / "Program Files/ZANDOVA").string());
    // The iterator gives a folder before its contents, so the two names can be compared in a fixed
    // order.
    EXPECT_TRUE(left.empty() || left == (std::vector<std::string>{"Orvalis", "Orvalis/PelmoraSvc.LOG"}));
    EXPECT_FALSE(fs::exists(c() / "ProgramData/Zandova")); // the setup program's data folder
    restart();
    EXPECT_FALSE(keyExists(L"SOFTWARE\\ZANDOVA"));
}
#endif

} // namespace
