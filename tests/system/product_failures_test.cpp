// What a user meets when something stands in the way of the product on a fresh simulated PC: a
// second setup, a pending or refused restart, a standard user, disks the setup refuses, an update,
// a cached disk pulled out under reads and a reinstall after the removal. Each runs the real product
// from the media; the setup's boxes show in its output as "[caption] text".
#include "product_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

extern char **environ;

namespace
{

using namespace systest::product;
namespace fs = std::filesystem;

const char kBox[] = "[ZANDOVA Orvalis] ";
const char kUpdateQuestion[] =
    "Would you like to upgrade ZANDOVA Orvalis from V2.0.0001 to V2.0.0001? (2009)";
const char kRestartPending[] =
    "The computer was not restarted after ZANDOVA Orvalis was installed or uninstalled. You should "
    "restart this computer before installing it again. (1139)";
const char kOtherUsers[] =
    "Other users are logged on to this computer. Would you like to continue installation? (2004)";
const std::wstring kShouldReboot = kProduct + L"\\ShouldReboot";

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What a refused setup run by an administrator leaves: its result code and the data folder it makes
// as it starts.
std::vector<std::string> leftByARefusal(long long resultCode)
{
    return sorted(
        {"registry + HKLM\\SOFTWARE\\ZANDOVA\\ = key", "registry + HKLM\\SOFTWARE\\ZANDOVA\\Orvalis\\ = key",
         "registry + HKLM\\SOFTWARE\\ZANDOVA\\Orvalis\\ResultCode = dword " + std::to_string(resultCode),
         "file + C:\\ProgramData\\Zandova\\ = folder", "file + C:\\ProgramData\\Zandova\\Orvalis\\ = folder",
         "file + C:\\ProgramData\\Zandova\\Orvalis\\v2.0\\ = folder"});
}

class ProductFailures : public systest::MediaMachine
{
  public:
    ProductFailures()
    {
    }
    ~ProductFailures() override
    {
        ::unsetenv("PELMORA_MACHINE");
    }

    // "--ui-script FILE" for `run`, with these lines.
    std::string script(const std::string &name, const std::string &lines) const
    {
        fs::path file = machine().parent_path() / (name + ".script");
        std::ofstream(file) << lines;
        return "--ui-script '" + file.string() + "'";
    }
    // What changed since the snapshot, less the logs: the installer's own and the event log's length.
    std::vector<std::string> changesSince(const std::string &name) const
    {
        Result r = snapshot("diff", name);
        std::vector<std::string> lines;
        std::istringstream text(r.output);
        for (std::string line; std::getline(text, line);)
        {
            if (line.rfind("registry ", 0) != 0 && line.rfind("file ", 0) != 0 &&
                line.rfind("disk ", 0) != 0 && line.rfind("task ", 0) != 0)
                continue; // the event log's length and the count
            // The installer's logs, and a user's profile, which the machine makes at their first program.
            if (line.find("C:\\Windows\\Temp\\MSI") != std::string::npos ||
                line.rfind("file + C:\\Users\\", 0) == 0)
                continue;
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // The line of the disk with this identifier, "" when the driver does not know it.
    std::string deviceLine(const std::wstring &identifier) const
    {
        std::istringstream text(cachedemo("devices").output);
        for (std::string line; std::getline(text, line);)
            if (line.find(plat::wideToUtf8(identifier)) != std::string::npos)
                return line;
        return "";
    }
    bool cached(const std::wstring &identifier) const
    {
        std::istringstream line(deviceLine(identifier));
        std::string slot, isCached;
        line >> slot >> isCached;
        return slot != "absent" && isCached == "yes";
    }
    // The installer's log of its last run that held this text.
    std::string installerLogWith(const std::string &text) const
    {
        for (const auto &entry : fs::directory_iterator(drive('C') / "Windows" / "Temp"))
        {
            std::string log = fileText(entry.path());
            if (log.find(text) != std::string::npos)
                return log;
        }
        return "";
    }
    void installAndRestart(const std::string &arguments = "/s")
    {
        Result r = setup(arguments);
        ASSERT_TRUE(r.has(kExitZero)) << r.output;
        restart();
        waitFor("service PelmoraSvc stopped");
    }
    // The interactive update up to its restart prompt and the button pressed there, then `after`.
    Result update(const std::string &button, const std::string &after = "")
    {
        return setup("", script("update", std::string("box \"") + kUpdateQuestion +
                                              "\"\n"
                                              "answer yes\n"
                                              "window 106\n"
                                              "wait-window 141 600s\n"
                                              "click " +
                                              button + "\n" + after + "end\n"));
    }
    void setMachineValue(const std::string &name, const std::string &value) const
    {
        fs::path file = plat::machine::configPath(machine());
        nlohmann::json config = nlohmann::json::parse(fileText(file));
        config[name] = value;
        std::ofstream(file, std::ios::trunc) << config.dump(2);
    }
};

// A program run in the background, in a process group of its own so that it can be ended with
// whatever it started; its output is read as it comes.
class Background
{
  public:
    explicit Background(const std::string &command)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::string line = command;
        char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), line.data(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", &actions, &attributes, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
    }
    ~Background()
    {
        end();
        if (out_)
            std::fclose(out_);
    }
    // Reads on until a line holds `text`; false when the program ends first.
    bool awaitLine(const std::string &text, std::string *seen)
    {
        char buffer[4096];
        while (out_ && std::fgets(buffer, sizeof(buffer), out_))
        {
            *seen += buffer;
            if (std::string(buffer).find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    void end()
    {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

// ---- refusals on a fresh machine: nothing is installed, at most the result code is written

struct Refusal
{
    const char *name;
    std::vector<plat::machine::DiskRequest> disks;
    std::string options; // of `pcsim run`
    long long resultCode;
    std::string box; // "" for none
    // What the user does next on the same machine, if anything.
    std::function<void(ProductFailures &)> then;
};

void PrintTo(const Refusal &r, std::ostream *out)
{
    *out << r.name;
}

class RefusedOnAFreshMachine : public ProductFailures, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(RefusedOnAFreshMachine, WithItsBoxAndCodeAndNothingInstalled)
{
    const Refusal &row = GetParam();
    create(row.disks);
    boot();
    ASSERT_EQ(snapshot("save", "fresh").status, 0);
    Result r = setup("", row.options);
    EXPECT_TRUE(r.has(kExitMinusOne)) << r.output;
    EXPECT_EQ(resultCode(), row.resultCode) << r.output;
    if (row.box.empty())
        EXPECT_FALSE(r.has(kBox)) << r.output;
    else
        EXPECT_TRUE(r.has(kBox + row.box)) << r.output;
    EXPECT_EQ(changesSince("fresh"),
              row.resultCode >= 0 ? leftByARefusal(row.resultCode) : std::vector<std::string>{})
        << r.output;
    if (row.then)
        row.then(*this);
}

const std::vector<plat::machine::DiskRequest> kTwoDisks = {{"hdd", 2ULL << 30}, {"hdd", 2ULL << 30}};

const Refusal kRefusals[] = {
    // The administrators' check refuses a standard user with its box; the result code cannot be
    // written.
    {"standard_user",
     kTwoDisks,
     "--as user",
     -1,
     "To install, administrator privileges are required. (2011)",
     {}},
    {"solid_state_system_disk",
     {{"ssd", 2ULL << 30}, {"hdd", 2ULL << 30}},
     "",
     10015,
     "This environment does not supported. (2008)",
     [](ProductFailures &f) {
         // With /FREE the same machine installs, and the driver caches what the recommendation chose.
         f.installAndRestart("/s /FREE");
         const std::wstring target = f.text(kSetup, L"TARGET_0");
         EXPECT_NE(target, L"<none>");
         EXPECT_EQ(f.text(kDriver + L"\\Device\\D00", L"Identifier"), target);
         EXPECT_TRUE(f.cached(target)) << f.cachedemo("devices").output;
     }},
    {"only_4096_byte_sata_disks",
     {{"hdd", 2ULL << 30, "", 0, "", 4096}, {"hdd", 2ULL << 30, "", 0, "", 4096}},
     "",
     10005,
     "This environment does not supported. (2010)",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, RefusedOnAFreshMachine, ::testing::ValuesIn(kRefusals),
                         [](const auto &info) { return std::string(info.param.name); });

// A second setup while the first waits at its question exits at once and changes nothing but the
// result code.
TEST_F(ProductFailures, ASetupStartedWhileOneRuns)
{
    create();
    boot();
    ASSERT_EQ(pcsim("logon add bob").status, 0); // the first setup asks whether to go on
    ASSERT_EQ(snapshot("save", "fresh").status, 0);
    Background first(std::string(PCSIM) + " --machine '" + machine().string() + "' run " +
                     script("first", std::string("box \"") + kOtherUsers + "\"\nwait-closed 600s\n") +
                     " 'D:\\x64\\PelmoraSetup.exe'");
    std::string seen;
    ASSERT_TRUE(first.awaitLine(kOtherUsers, &seen)) << seen;
    Result second = setup("");
    EXPECT_TRUE(second.has(kExitMinusOne)) << second.output;
    EXPECT_FALSE(second.has(kBox)) << second.output;
    EXPECT_EQ(resultCode(), 10000);
    first.end();
    EXPECT_EQ(changesSince("fresh"), leftByARefusal(10000));
}

// ---- after an installation

TEST_F(ProductFailures, SetupAgainBeforeTheRestart)
{
    create();
    boot();
    Result r = setup("/s");
    ASSERT_TRUE(r.has(kExitZero)) << r.output;
    EXPECT_TRUE(keyExists(kShouldReboot));
    ASSERT_EQ(snapshot("save", "installed").status, 0);
    r = setup("");
    EXPECT_TRUE(r.has(kExitMinusOne)) << r.output;
    EXPECT_TRUE(r.has(kBox + std::string(kRestartPending))) << r.output;
    EXPECT_EQ(resultCode(), 10016);
    r = setup("/s");
    EXPECT_TRUE(r.has(kExitMinusOne)) << r.output;
    EXPECT_FALSE(r.has(kBox)) << r.output;
    EXPECT_EQ(resultCode(), 10016);
    EXPECT_EQ(
        changesSince("installed"),
        std::vector<std::string>{"registry ~ HKLM\\SOFTWARE\\ZANDOVA\\Orvalis\\ResultCode = dword 0 -> dword "
                                 "10016"});
}

// After the restart the same setup updates: asked first, the package reinstalled in its folder, the
// driver's parameters written again, and the disk cached after the next restart.
TEST_F(ProductFailures, SetupAgainAfterTheRestartUpdates)
{
    create();
    boot();
    installAndRestart();
    const std::wstring folder = text(kProduct, L"InstallPath");
    const long long size = number(kParameters, L"L1_capable_in_kb");
    setNumber(kParameters, L"flags_override", 0);
    setNumber(kParameters, L"Delay_at_S4", 1);
    ASSERT_EQ(snapshot("save", "installed").status, 0);
    Result r = update("1051");
    EXPECT_TRUE(r.has(kExitZero)) << r.output;
    EXPECT_TRUE(r.has(kBox + std::string(kUpdateQuestion))) << r.output;
    EXPECT_EQ(resultCode(), 0);
    EXPECT_NE(installerLogWith("REINSTALL=ALL REINSTALLMODE=vamus"), "");
    EXPECT_EQ(text(kProduct, L"InstallPath"), folder);
    EXPECT_EQ(number(kParameters, L"L1_capable_in_kb"), size);
    EXPECT_EQ(count(pcsim("services").output, "PelmoraSvc"), 1u);
    EXPECT_EQ(count(pcsim("tasks").output, "Task \\ZANDOVA Orvalis Notifier"), 1u);
    // Nothing beside the folder, no second service or task: only the driver's parameters changed.
    EXPECT_EQ(
        changesSince("installed"),
        sorted({"registry + HKLM\\SOFTWARE\\ZANDOVA\\Orvalis\\ShouldReboot\\ = key",
                "registry + HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pelmora\\Parameters\\Delay = dword 0",
                "registry ~ HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pelmora\\Parameters\\Delay_at_S4 = "
                "dword 1 -> dword 45",
                "registry ~ HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pelmora\\Parameters\\flags_override = "
                "dword 0 -> dword 16416"}));
    restart();
    const std::wstring target = text(kSetup, L"TARGET_0");
    EXPECT_TRUE(cached(target)) << cachedemo("devices").output;
}

// "Restart now" that the machine refuses: the box says why, the installation stands, and every new
// setup asks for the restart until the machine has restarted.
TEST_F(ProductFailures, ARestartTheMachineRefuses)
{
    create();
    boot();
    installAndRestart();
    setMachineValue("shutdown", "blocked");
    Result r = update("1050", "box \"Could not restart. (1138-5)\"\nanswer ok\n");
    EXPECT_TRUE(r.has(kExitZero)) << r.output;
    EXPECT_TRUE(r.has(kBox + std::string("Could not restart. (1138-5)"))) << r.output;
    EXPECT_EQ(resultCode(), 0);
    EXPECT_TRUE(keyExists(kShouldReboot));
    r = setup("");
    EXPECT_TRUE(r.has(kBox + std::string(kRestartPending))) << r.output;
    EXPECT_EQ(resultCode(), 10016);
    restart();
    EXPECT_FALSE(keyExists(kShouldReboot));
    r = setup("/s");
    EXPECT_TRUE(r.has(kExitZero)) << r.output;
    EXPECT_EQ(resultCode(), 0);
}

// A cached data disk pulled out while a program reads it: the reads fail, none hangs; the system
// disk stays cached and reads what its image holds; the pulled disk keeps its entry and is cached
// again when it is plugged in; nothing leaks at shutdown.
TEST_F(ProductFailures, ACachedDataDiskPulledOutUnderReads)
{
    create();
    boot();
    installAndRestart();
    Result added = cachedemo("add 1");
    ASSERT_EQ(added.status, 0) << added.output;
    const std::wstring system = text(kDriver + L"\\Device\\D00", L"Identifier");
    const std::wstring data = text(kDriver + L"\\Device\\D01", L"Identifier");
    ASSERT_TRUE(cached(data)) << cachedemo("devices").output;

    ::setenv("PELMORA_MACHINE", machine().c_str(), 1);
    HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive1", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE) << GetLastError();
    std::vector<char> buffer(64 << 10);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(disk, buffer.data(), DWORD(buffer.size()), &got, nullptr)) << GetLastError();
    // Reads on, through the first gigabyte and round again, until one fails.
    std::future<DWORD> reader = std::async(std::launch::async, [&] {
        std::vector<char> block(64 << 10);
        for (LONGLONG offset = 0;; offset = (offset + LONGLONG(block.size())) % (1LL << 30))
        {
            LARGE_INTEGER at;
            at.QuadPart = offset;
            DWORD read = 0;
            if (!SetFilePointerEx(disk, at, nullptr, FILE_BEGIN) ||
                !ReadFile(disk, block.data(), DWORD(block.size()), &read, nullptr))
                return GetLastError();
        }
    });
    Result pulled = pcsim("disk remove 1");
    EXPECT_EQ(pulled.status, 0) << pulled.output;
    ASSERT_EQ(reader.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    // A read the cache had taken fails as the driver says a disk is gone (STATUS_DEVICE_NOT_CONNECTED),
    // one that comes after as the disk class driver refuses a removed disk (STATUS_NO_SUCH_DEVICE).
    const DWORD error = reader.get();
    EXPECT_TRUE(error == ERROR_NOT_READY || error == ERROR_FILE_NOT_FOUND) << error;
    EXPECT_FALSE(ReadFile(disk, buffer.data(), DWORD(buffer.size()), &got, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    CloseHandle(disk);

    Result verified = pcsim("io 0 verify 0 64M");
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_TRUE(cached(system)) << cachedemo("devices").output;
    EXPECT_EQ(text(kDriver + L"\\Device\\D01", L"Identifier"), data);
    EXPECT_EQ(deviceLine(data).rfind("absent", 0), 0u) << cachedemo("devices").output;

    Result inserted = pcsim("disk insert 1");
    EXPECT_EQ(inserted.status, 0) << inserted.output;
    EXPECT_TRUE(cached(data)) << cachedemo("devices").output;
    verified = pcsim("io 2 verify 0 64M"); // plugged in again, it is the next disk
    EXPECT_EQ(verified.status, 0) << verified.output;

    shutdown();
    std::string log = fileText(machine() / "run" / "host.log");
    EXPECT_NE(log.find("shut down."), std::string::npos) << log;
    EXPECT_EQ(log.find("leak"), std::string::npos) << log;
}

TEST_F(ProductFailures, ReinstallAfterTheRemoval)
{
    create();
    boot();
    installAndRestart();
    Result removed = uninstall();
    EXPECT_TRUE(removed.has(kExitRestart)) << removed.output;
    restart();
    installAndRestart();
    EXPECT_EQ(number(kProduct + L"\\Service", L"TargetAdded"), 1);
    const std::wstring target = text(kSetup, L"TARGET_0");
    EXPECT_EQ(text(kDriver + L"\\Device\\D00", L"Identifier"), target);
    EXPECT_TRUE(cached(target)) << cachedemo("devices").output;
}

// The real wizard finished, then the package cannot run: the user is told, not left with a closed wizard.
TEST_F(ProductFailures, AnInstallThatFailsAfterTheWizardSaysSo)
{
    create();
    boot();
    Result r =
        setup("",
              script("failing", "window 401\n"
                                "press next\n"
                                "wait-window 403 30s\n"
                                "press next\n"
                                "wait-window 405 60s\n"
                                "click 6001\n"
                                "press finish\n"
                                "box \"ZANDOVA Orvalis could not be installed (result code 10009). Correct "
                                "the cause and run the setup again. (2012)\"\n"
                                "answer ok\n"
                                "end\n"),
              "CreateProcessW,1,C0000022,0,msiexec");
    EXPECT_TRUE(r.has(kExitMinusOne)) << r.output << setupLog();
    EXPECT_EQ(resultCode(), 10009);
    EXPECT_FALSE(keyExists(kUninstall));
}

} // namespace
