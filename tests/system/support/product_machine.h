// A fresh simulated PC with the product's installation media in D:, the way a user meets it: the
// test inserts a copy of the media the build laid out, runs PelmoraSetup.exe and the other product
// programs as processes with `pcsim run`, restarts the machine and reads what changed. Each test has
// its own machine and its own copy of the media (the setup writes its log beside itself).
#pragma once

#include "command_output.h"
#include "kept_machine.h"
#include "plat/faults.h"
#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "plat/wstr.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace systest
{

namespace product
{
namespace fs = std::filesystem;

inline const std::wstring kProduct = L"SOFTWARE\\ZANDOVA\\Orvalis";
inline const std::wstring kSetup = kProduct + L"\\Setup";
inline const std::wstring kUninstall =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}";
inline const std::wstring kDriver = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";
inline const std::wstring kParameters = kDriver + L"\\Parameters";
inline const std::wstring kService = L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc";
inline const char kProductCode[] = "{DB4D9937-0B14-4ef1-BF9A-BB7E3B9DCB04}";
inline const char kExitZero[] = "exit code 0 (0x00000000)";
inline const char kExitMinusOne[] = "exit code 4294967295 (0xFFFFFFFF)";
inline const char kExitRestart[] = "exit code 3010 (0x00000BC2)";

} // namespace product

class MediaMachine : public ::testing::Test
{
  public:
    using Result = CommandOutput;

    ~MediaMachine() override
    {
        // A host that would not shut down was cut: there is nothing to wait for.
        if (booted_ && !hostStuck_)
            pcsim("shutdown");
        keepIfFailed(dir_.path());
    }

    // A machine with these disks, the first the system disk, and the media in D:. Small by default:
    // 4 GB of memory and disks of 2 GB, which still leave the RAM cache room for a working set.
    void create(std::vector<plat::machine::DiskRequest> disks = {{"hdd", 2ULL << 30}, {"hdd", 2ULL << 30}})
    {
        namespace fs = std::filesystem;
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        std::string error;
        ASSERT_TRUE(plat::machine::createMachine(machine(), config, &error, disks)) << error;
        fs::copy(PEL_MEDIA_DIR, media(), fs::copy_options::recursive);
        Result inserted = pcsim("media insert '" + media().string() + "'");
        ASSERT_EQ(inserted.status, 0) << inserted.output;
    }
    void boot()
    {
        Result r = pcsim("boot --detach");
        ASSERT_EQ(r.status, 0) << r.output;
        booted_ = true;
    }
    void restart()
    {
        Result r = pcsim("restart");
        hostStuck_ = r.has("did not shut down");
        if (hostStuck_)
            stuckHost("the restart did not end");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void shutdown()
    {
        Result r = pcsim("shutdown");
        hostStuck_ = r.has("did not shut down");
        if (hostStuck_)
            stuckHost("the shutdown did not end");
        ASSERT_EQ(r.status, 0) << r.output;
        booted_ = false;
    }

    // pcsim on this machine; `environment` goes before the command (VAR=value ...).
    Result pcsim(const std::string &args, const std::string &environment = "") const
    {
        return runCommand(environment + " " + PCSIM + " --machine '" + machine().string() + "' " + args);
    }
    // A program of the machine run as a process (`options` such as "--as user" come before it).
    Result run(const std::string &path, const std::string &args = "", const std::string &options = "",
               const std::string &faults = "") const
    {
        std::string environment =
            faults.empty() ? "" : std::string(plat::Faults::kInheritVariable) + "='" + faults + "'";
        if (!leakChecks)
            environment += " ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\"";
        return pcsim("run " + options + " '" + path + "' " + args, environment);
    }
    Result setup(const std::string &args = "/s", const std::string &options = "",
                 const std::string &faults = "") const
    {
        return run("D:\\x64\\PelmoraSetup.exe", args, options, faults);
    }
    // Silent, the installer restarts the machine itself at the end; /norestart leaves the restart
    // to the test, and the removal then exits 3010.
    Result uninstall(const std::string &options = "") const
    {
        return run("C:\\Windows\\System32\\msiexec.exe",
                   std::string("/x ") + product::kProductCode + " /qn /norestart", options);
    }
    // tools/cachedemo on the running machine ("devices", "stats").
    Result cachedemo(const std::string &args) const
    {
        return runCommand(std::string(CACHEDEMO) + " --machine '" + machine().string() + "' " + args);
    }
    // The target dialog as the settings program runs it after the installation: qcfghost beside the
    // installed wizard library, `script` playing the user, the checked disks applied after OK. The
    // host is taken away again, so it is no leftover of the product.
    Result targetDialog(const std::string &script) const
    {
        namespace fs = std::filesystem;
        const fs::path folder = drive('C') / "Program Files" / "ZANDOVA" / "Orvalis";
        std::error_code ec;
        fs::copy_file(QCFGHOST, folder / "qcfghost.exe", fs::copy_options::overwrite_existing, ec);
        if (ec)
            return {-1, "cannot copy qcfghost: " + ec.message()};
        const fs::path scriptFile = dir_.path() / "target-dialog.txt";
        std::ofstream(scriptFile) << script;
        Result r = run("C:\\Program Files\\ZANDOVA\\Orvalis\\qcfghost", "--apply 0x40",
                       "--ui-script '" + scriptFile.string() + "'");
        fs::remove(folder / "qcfghost.exe", ec);
        return r;
    }
    Result snapshot(const std::string &verb, const std::string &name = "fresh") const
    {
        return pcsim("snapshot " + verb + " " + name);
    }

    // Waits on observable state: `what` as `pcsim wait` takes it ("service PelmoraSvc stopped", ...).
    void waitFor(const std::string &what, int seconds = 120) const
    {
        Result r = pcsim("wait --timeout " + std::to_string(seconds) + " " + what);
        if (r.status != 0 && r.has("in vain"))
            writeMachineStacks(machine(), "the wait for " + what + " ended in vain");
        ASSERT_EQ(r.status, 0) << what << ": " << r.output;
    }

    // What the machine's last boot wrote at its start ("" while it is down or booting).
    std::string bootTime() const
    {
        return fileText(plat::machine::runDir(machine()) / "boot-time");
    }
    // A restart a program asked for: waits until a boot after `before` has started its services.
    void waitForBootAfter(const std::string &before, int seconds = 120) const
    {
        const std::filesystem::path started = plat::machine::runDir(machine()) / "services-started";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        auto booted = [&] {
            const std::string now = bootTime();
            return !now.empty() && now != before && std::filesystem::exists(started);
        };
        while (!booted() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(booted()) << "the machine did not boot again within " << seconds << " s";
    }
    // The first sector of disk N as its image holds it.
    std::vector<unsigned char> firstSector(int disk) const
    {
        std::vector<unsigned char> sector(512);
        std::ifstream(plat::machine::disksDir(machine()) / ("disk" + std::to_string(disk) + ".img"),
                      std::ios::binary)
            .read(reinterpret_cast<char *>(sector.data()), 512);
        return sector;
    }

    // Registry reads straight from the machine's hive.
    long long number(const std::wstring &key, const std::wstring &name) const // -1 when missing
    {
        plat::hive::Hive hive(machine());
        plat::hive::Value v;
        if (!NT_SUCCESS(hive.queryValue(key, name, &v)) || v.type != REG_DWORD || v.data.size() != 4)
            return -1;
        DWORD d;
        std::memcpy(&d, v.data.data(), 4);
        return d;
    }
    std::wstring text(const std::wstring &key, const std::wstring &name) const // "<none>" when missing
    {
        plat::hive::Hive hive(machine());
        plat::hive::Value v;
        if (!NT_SUCCESS(hive.queryValue(key, name, &v)) || (v.type != REG_SZ && v.type != REG_EXPAND_SZ))
            return L"<none>";
        std::wstring s(reinterpret_cast<const wchar_t *>(v.data.data()), v.data.size() / sizeof(wchar_t));
        while (!s.empty() && s.back() == L'\0')
            s.pop_back();
        return s;
    }
    bool keyExists(const std::wstring &key) const
    {
        plat::hive::Hive hive(machine());
        std::wstring path;
        return NT_SUCCESS(hive.openKey(L"", key, &path));
    }
    void setNumber(const std::wstring &key, const std::wstring &name, DWORD value) const
    {
        plat::hive::Hive hive(machine());
        std::wstring path;
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(hive.setValue(path, name, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
    }
    long long resultCode() const
    {
        return number(product::kProduct, L"ResultCode");
    }
    std::string setupLog() const
    {
        return fileText(media() / "x64" / "PelmoraSetup.LOG");
    }
    static std::string fileText(const std::filesystem::path &file)
    {
        std::stringstream text;
        text << std::ifstream(file).rdbuf();
        return text.str();
    }

    std::filesystem::path machine() const
    {
        return dir_.path() / "pc";
    }
    std::filesystem::path media() const
    {
        return dir_.path() / "media";
    }
    std::filesystem::path drive(char letter) const
    {
        return plat::machine::driveDir(machine(), letter);
    }

    plat::machine::MachineConfig config = [] {
        plat::machine::MachineConfig c;
        c.memoryMb = 4096;
        return c;
    }();
    // Off only where LeakSanitizer's own tracer dies at a program's exit (a SIGSEGV reading a
    // thread's dynamic TLS slot), which says nothing about leaks either way.
    bool leakChecks = true;

  private:
    // Its stacks, then the cut: the test goes on without the time the host would cost again.
    void stuckHost(const std::string &why) const
    {
        writeMachineStacks(machine(), why);
        cutMachine(machine());
    }

    plat::testing::TempDir dir_;
    bool booted_ = false;
    bool hostStuck_ = false;
};

} // namespace systest
