// A machine booted inside the test process (its host serves the machine's socket), on which the
// test runs programs as processes: msiexec.exe with installation media in D:\x64, or qcfghost with
// the wizard library.
#pragma once

#include "kept_machine.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/testing/child_process.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace systest
{

inline std::string readText(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class HostedMachine : public ::testing::Test
{
  protected:
    // The system disk of `diskBytes`, then the `more` disks.
    explicit HostedMachine(unsigned long long diskBytes = 64ULL << 20,
                           const std::vector<plat::machine::DiskRequest> &more = {})
    {
        std::string error;
        std::vector<plat::machine::DiskRequest> disks = {{"hdd", diskBytes}};
        disks.insert(disks.end(), more.begin(), more.end());
        EXPECT_TRUE(plat::machine::createMachine(folder(), {}, &error, disks)) << error;
        ::setenv("PELMORA_MACHINE", folder().c_str(), 1);
    }
    ~HostedMachine() override
    {
        if (machine_ && machine_->running())
        {
            const plat::nt::LeakReport &report = machine_->shutdown();
            EXPECT_TRUE(!checkShutdown || report.clean()) << report.text();
        }
        ::unsetenv("PELMORA_MACHINE");
        keepIfFailed(dir_.path());
    }

    void boot()
    {
        std::string error;
        machine_ = std::make_unique<plat::machine::Machine>(folder());
        machine_->setServeSocket(true);
        EXPECT_TRUE(machine_->boot(&error)) << error;
    }

    // Who is told of a restart or shutdown a program asks for (on a host thread; it must return at
    // once); without one the request is refused.
    void onShutdown(std::function<void(bool reboot)> handler)
    {
        machine_->setShutdownHandler(std::move(handler));
    }

    // Runs msiexec.exe with the arguments after its name; its exit code.
    DWORD msiexec(const std::wstring &arguments)
    {
        std::wstring line = L"msiexec.exe " + arguments;
        std::vector<wchar_t> buffer(line.begin(), line.end());
        buffer.push_back(0);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(L"C:\\Windows\\System32\\msiexec.exe", buffer.data(), nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, &startup, &process))
        {
            ADD_FAILURE() << "CreateProcessW: " << GetLastError();
            return 0xFFFFFFFF;
        }
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return code;
    }

    std::filesystem::path root() const
    {
        return dir_.path();
    }
    std::filesystem::path folder() const
    {
        return dir_.path() / "pc";
    }
    std::filesystem::path c() const
    {
        return plat::machine::driveDir(folder(), 'C');
    }
    std::filesystem::path media() const
    {
        return plat::machine::driveDir(folder(), 'D') / "x64";
    }
    std::filesystem::path installed() const
    {
        return c() / "Program Files/ZANDOVA/Orvalis";
    }

    // Whether the machine's shutdown must leave nothing behind.
    bool checkShutdown = false;

  private:
    plat::testing::TempDir dir_;
    std::unique_ptr<plat::machine::Machine> machine_;
};

#ifdef QCFGHOST
// The wizard library in C:\Wiz beside qcfghost, which binds it by ordinal as the setup program
// does, and the disk manager's double answering from the JSON text `cdm`.
class WizardHostMachine : public HostedMachine
{
  protected:
    explicit WizardHostMachine(const char *cdm, const std::vector<plat::machine::DiskRequest> &more = {})
        : HostedMachine(1ULL << 30, more)
    {
        checkShutdown = true;
        std::filesystem::create_directories(wizardFolder());
        for (const char *file : {QCFGHOST, QCFGWIZ_LIBRARY, CDM_DOUBLE_LIBRARY})
            std::filesystem::copy_file(file, wizardFolder() / std::filesystem::path(file).filename());
        std::ofstream(wizardFolder() / "PelmoraCDM.json") << cdm;
        boot();
    }

    // qcfghost's output lines and its exit code; a line script, when given, plays the user and
    // the windows it shoots go to shots().
    std::vector<std::string> qcfghost(const std::vector<std::string> &arguments,
                                      const std::string &script = {}, int *exitCode = nullptr)
    {
        std::vector<std::string> environment;
        if (!script.empty())
        {
            std::ofstream(root() / "script.txt") << script;
            environment = {"PELMORA_UI_SCRIPT=" + (root() / "script.txt").string(),
                           "PELMORA_UI_SHOTS=" + shots().string()};
        }
        plat::ChildProcess child(wizardFolder() / "qcfghost", arguments, wizardFolder(), environment);
        std::vector<std::string> lines;
        std::string line;
        // qcfghost writes no empty line: one is the end of its output.
        while (child.readLine(line, 60000) && !line.empty())
            lines.push_back(line);
        int code = child.finish();
        if (exitCode)
            *exitCode = code;
        return lines;
    }

    std::filesystem::path wizardFolder() const
    {
        return c() / "Wiz";
    }
    std::filesystem::path shots() const
    {
        return root() / "shots";
    }
};
#endif

} // namespace systest
