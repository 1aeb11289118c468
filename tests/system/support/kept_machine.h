// What a failed system test leaves for a look afterwards: its folder (the machine, its logs, the
// media) is moved out of the temporary folder that goes with the test, and named in the test's
// output. A machine still running then (a shutdown that never ended) first has the stacks of its
// host and of each of its programs written beside it, and is then ended as a power cut would.
#pragma once

#include "plat/machine/host_lock.h"
#include "plat/machine_programs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace systest
{

// Where kept folders go: PEL_KEPT_MACHINES, or pelmora-kept in the temporary folder.
inline std::filesystem::path keptMachinesRoot()
{
    const char *chosen = std::getenv("PEL_KEPT_MACHINES");
    return chosen && *chosen ? std::filesystem::path(chosen)
                             : std::filesystem::temp_directory_path() / "pelmora-kept";
}

// Every thread's stack of the host and of the machine's programs, where gdb is at hand, added to
// stacks.txt in the machine's folder under a line that says why.
inline void writeMachineStacks(const std::filesystem::path &machine, const std::string &why)
{
    if (std::system("command -v gdb >/dev/null 2>&1") != 0)
        return;
    const std::filesystem::path into = machine / "stacks.txt";
    {
        std::ofstream(into, std::ios::app) << "==== " << why << "\n";
    }
    std::vector<pid_t> pids;
    if (const plat::machine::HostState host = plat::machine::queryHost(machine); host.running && host.pid)
        pids.push_back(host.pid);
    for (const plat::MachineProgram &program : plat::machinePrograms(machine))
        pids.push_back(program.pid);
    for (pid_t pid : pids)
    {
        const std::string command = "{ echo '== process " + std::to_string(pid) + "'; cat /proc/" +
                                    std::to_string(pid) + "/cmdline | tr '\\0' ' '; echo; " +
                                    "timeout 20 gdb -batch -nx -p " + std::to_string(pid) +
                                    " -ex 'thread apply all bt' 2>&1; } >> '" + into.string() + "'";
        (void)!std::system(command.c_str());
    }
}

// Ends what still runs on the machine, without a shutdown: the host first, so nothing restarts.
inline void cutMachine(const std::filesystem::path &machine)
{
    if (const plat::machine::HostState host = plat::machine::queryHost(machine); host.running && host.pid)
        ::kill(host.pid, SIGKILL);
    for (const plat::MachineProgram &program : plat::machinePrograms(machine))
        ::kill(program.pid, SIGKILL);
}

// Moves `folder` to the kept folders when the current test has failed; `what` names the part.
inline void keepIfFailed(const std::filesystem::path &folder, const std::string &what = "")
{
    if (!::testing::Test::HasFailure())
        return;
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return;
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "test";
    for (char &c : name)
        if (c == '/')
            c = '_';
    static std::atomic<int> sequence{0};
    name += "-" + std::to_string(::getpid()) + "-" + std::to_string(sequence++);
    if (!what.empty())
        name += "-" + what;
    const fs::path root = keptMachinesRoot();
    fs::create_directories(root, ec);
    const fs::path kept = root / name;
    // A machine below the folder, or the folder itself, may still be up.
    std::vector<fs::path> machines = {folder};
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, ec))
        if (entry.is_directory())
            machines.push_back(entry.path());
    for (const fs::path &machine : machines)
        if (plat::machine::queryHost(machine).running)
        {
            if (!fs::exists(machine / "stacks.txt", ec))
                writeMachineStacks(machine, "the test failed with the machine still up");
            cutMachine(machine);
        }
    fs::rename(folder, kept, ec);
    // Elsewhere than the temporary folder's file system, a copy that keeps the images sparse.
    if (ec &&
        std::system(("cp -a --sparse=always '" + folder.string() + "' '" + kept.string() + "'").c_str()) != 0)
    {
        std::fprintf(stderr, "the folder of this failed test could not be kept in %s (%s)\n", kept.c_str(),
                     ec.message().c_str());
        return;
    }
    std::fprintf(stderr, "the folder of this failed test is kept in %s\n", kept.c_str());
}

} // namespace systest
