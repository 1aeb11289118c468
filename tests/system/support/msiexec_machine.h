// A booted machine (its host in the test process) on which a test runs msiexec.exe as a process,
// with installation media in D:\x64 for the test to fill.
#pragma once

#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace systest
{

// Reads in binary so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, the same as an empty file.
inline std::string readText(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at line feeds only, so "a\r\nb\n" gives "a\r" and "b": the carriage return stays, and the
// final line feed adds no empty line.
inline std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class MsiexecMachine : public ::testing::Test
{
  protected:
    MsiexecMachine()
    {
        std::string error;
        // 64ULL << 20 is 67,108,864 bytes, or 64 MiB. EXPECT_TRUE records a failure without
        // leaving the constructor, so the steps below still run.
        EXPECT_TRUE(plat::machine::createMachine(folder(), {}, &error, {{"hdd", 64ULL << 20}})) << error;
        std::filesystem::create_directories(media());
        ::setenv("PELMORA_MACHINE", folder().c_str(), 1);
    }
    ~MsiexecMachine() override
    {
        // machine_ is null when the test never called boot().
        if (machine_ && machine_->running())
            machine_->shutdown();
        ::unsetenv("PELMORA_MACHINE");
    }

    void boot()
    {
        std::string error;
        machine_ = std::make_unique<plat::machine::Machine>(folder());
        machine_->setServeSocket(true);
        EXPECT_TRUE(machine_->boot(&error)) << error;
    }

    // Runs msiexec.exe with the arguments after its name; its exit code.
    DWORD msiexec(const std::wstring &arguments)
    {
        // The program's name leads the line because a program takes the first word as its own
        // name, not as an argument.
        std::wstring line = L"msiexec.exe " + arguments;
        // CreateProcessW may write to its command line, so it gets a mutable, zero-terminated
        // copy.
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
        // No time limit: an msiexec.exe that waits for input blocks the test.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        // Needs the process handle, so it comes before the CloseHandle calls.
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

  private:
    // Declared before machine_, so it is destroyed after it and the folder outlasts the Machine
    // object.
    plat::testing::TempDir dir_;
    std::unique_ptr<plat::machine::Machine> machine_;
};

} // namespace systest
