// A machine folder for the system tests with the product installed by hand, as the demo installs
// it: the driver as the disk class filter, the service in the install folder, the debug log on.
// The test boots it with pcsim and runs programs in it as processes.
#pragma once

#include "kept_machine.h"
#include "machine_steps.h"

#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/event_log.h"
#include "plat/wstr.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace systest
{

namespace fs = std::filesystem;

inline const wchar_t kProductKey[] = L"SOFTWARE\\ZANDOVA\\Orvalis";
inline const wchar_t kInstallFolder[] = L"C:\\Program Files\\ZANDOVA\\Orvalis\\";
inline const wchar_t kDriverKey[] = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";
inline const wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc";

// Lines of `output` that start with `prefix`, without it.
inline std::vector<std::string> lines(const std::string &output, const std::string &prefix)
{
    std::vector<std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size()));
    return found;
}

// A program the test runs beside itself, reading what it prints line by line.
class Running
{
  public:
    explicit Running(const std::string &command) : pipe_(::popen((command + " 2>&1").c_str(), "r"))
    {
    }
    ~Running()
    {
        finish();
    }
    // The next line, or empty at the end.
    std::string line()
    {
        char buffer[4096];
        if (!pipe_ || !std::fgets(buffer, sizeof(buffer), pipe_))
            return "";
        output_ += buffer;
        return buffer;
    }
    // Reads lines until one starts with `prefix`; false at the end.
    bool until(const std::string &prefix)
    {
        for (std::string next = line(); !next.empty(); next = line())
            if (next.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    Result finish()
    {
        if (pipe_)
        {
            for (std::string next = line(); !next.empty(); next = line())
            {
            }
            int status = ::pclose(pipe_);
            pipe_ = nullptr;
            result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            result_.output = output_;
        }
        return result_;
    }

  private:
    FILE *pipe_;
    std::string output_;
    Result result_;
};

class ProductMachine : public MachineSteps
{
  protected:
    // A system disk and the data disks given; the caller adds what its case needs before boot().
    void create(const std::vector<plat::machine::DiskRequest> &disks,
                plat::machine::MachineConfig config = {})
    {
        openToUsers();
        std::string error;
        ASSERT_TRUE(plat::machine::createMachine(machine, config, &error, disks)) << error;
        fs::path c = plat::machine::driveDir(machine, 'C');
        fs::create_directories(c / "Windows/System32/drivers");
        fs::copy_file(PELMORA_SYS, c / "Windows/System32/drivers/Pelmora.sys");
        fs::create_directories(installFolder());
        fs::copy_file(PELMORA_SVC, installFolder() / "PelmoraSvc.exe");
        fs::copy_file(PELMORADRV_DLL, installFolder() / "Pelmoradrv.dll");
        fs::create_directories(c / "Tools");
        fs::copy_file(DISKMGR_PROBE, c / "Tools" / "diskmgr_probe.exe");

        plat::hive::Hive hive(machine);
        const wchar_t filters[] = L"Pelmora\0";
        set(hive, L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}",
            L"LowerFilters", REG_MULTI_SZ, filters, sizeof(filters));
        text(hive, kDriverKey, L"ImagePath", L"System32\\drivers\\Pelmora.sys", REG_EXPAND_SZ);
        dword(hive, kDriverKey, L"Type", 1);
        dword(hive, kDriverKey, L"Start", 0);
        text(hive, kServiceKey, L"ImagePath", std::wstring(L"\"") + kInstallFolder + L"PelmoraSvc.exe\"",
             REG_EXPAND_SZ);
        dword(hive, kServiceKey, L"Type", SERVICE_WIN32_OWN_PROCESS);
        dword(hive, kServiceKey, L"Start", SERVICE_AUTO_START);
        dword(hive, kServiceKey, L"ErrorControl", 1);
        dword(hive, kProductKey, L"LogMode", 1);
        ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
    }
    ~ProductMachine() override
    {
        pcsim("shutdown");
        ::unsetenv("PELMORA_MACHINE");
        keepIfFailed(dir.path());
    }

    fs::path installFolder() const
    {
        return plat::machine::driveDir(machine, 'C') / "Program Files" / "ZANDOVA" / "Orvalis";
    }
    using MachineSteps::dword;
    using MachineSteps::text;
    void dword(const std::wstring &key, const std::wstring &name, DWORD value)
    {
        plat::hive::Hive hive(machine);
        dword(hive, key, name, value);
    }
    void text(const std::wstring &key, const std::wstring &name, const std::wstring &value)
    {
        plat::hive::Hive hive(machine);
        text(hive, key, name, value);
    }
    // A REG_DWORD of the hive, or -1 when it is missing.
    long long readDword(const std::wstring &key, const std::wstring &name)
    {
        plat::hive::Hive hive(machine);
        std::wstring path;
        plat::hive::Value value;
        if (hive.openKey(L"", key, &path) != STATUS_SUCCESS ||
            hive.queryValue(path, name, &value) != STATUS_SUCCESS || value.data.size() != 4)
            return -1;
        DWORD v;
        std::memcpy(&v, value.data.data(), 4);
        return v;
    }

    Result probe(const std::string &commands, const std::string &as = "")
    {
        return pcsim(probeArgs(commands, as));
    }
    static std::string probeArgs(const std::string &commands, const std::string &as = "")
    {
        return "run " + (as.empty() ? "" : "--as " + as + " ") + "'C:\\Tools\\diskmgr_probe.exe' " + commands;
    }

    // The numbers (low 16 bits) and texts of one source's events, oldest first.
    std::vector<std::pair<unsigned, std::string>> events(const std::wstring &source = L"PelmoraSvc")
    {
        std::vector<plat::win32::eventlog::Record> records;
        std::string error;
        EXPECT_TRUE(plat::win32::eventlog::readRecords(machine, &records, &error)) << error;
        std::vector<std::pair<unsigned, std::string>> found;
        for (const auto &record : records)
            if (record.source == source)
                found.emplace_back(record.eventId & 0xFFFF,
                                   plat::wideToUtf8(plat::win32::eventlog::recordText(machine, record)));
        return found;
    }
    std::vector<unsigned> eventNumbers()
    {
        std::vector<unsigned> numbers;
        for (const auto &event : events())
            numbers.push_back(event.first);
        return numbers;
    }
    std::string serviceLog()
    {
        std::ifstream in(installFolder() / "PelmoraSvc.LOG");
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    // Waits for what the machine's processes write: each change to the event log, the install
    // folder (the service's debug log), the registry or run/ checks `done` again. A minute without
    // it is a fault.
    bool eventually(const std::function<bool()> &done)
    {
        int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0)
            return done();
        fs::create_directories(machine / "eventlog");
        for (const fs::path &folder : {machine / "eventlog", installFolder(),
                                       plat::machine::registryDir(machine), plat::machine::runDir(machine)})
            ::inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool met = done();
        while (!met && std::chrono::steady_clock::now() < deadline)
        {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 1000) > 0)
            {
                char events[4096];
                while (::read(watch, events, sizeof(events)) > 0)
                {
                }
            }
            met = done();
        }
        ::close(watch);
        return met;
    }
};

} // namespace systest
