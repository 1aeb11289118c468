// Another process of the machine: this test program started again as a small interpreter of Win32
// calls (see cross_process_test.cpp), driven a line at a time through its standard input, answering
// a line at a time on its standard output. It inherits PELMORA_MACHINE.
#pragma once

#include "plat/testing/child_process.h"

#include <cstdlib>
#include <filesystem>
#include <string>

constexpr const char *kChildVariable = "PELMORA_WIN32_TEST_CHILD";
// The Linux user the child becomes before it starts, when set (the test runs as root).
constexpr const char *kChildUidVariable = "PELMORA_WIN32_TEST_UID";

class Win32Child : public plat::ChildProcess
{
  public:
    static std::filesystem::path thisProgram()
    {
        return std::filesystem::read_symlink("/proc/self/exe");
    }

    explicit Win32Child(const std::filesystem::path &program = thisProgram(),
                        const std::filesystem::path &workingDirectory = {}, const std::string &uid = {})
        : ChildProcess(program, {}, workingDirectory,
                       {std::string(kChildVariable) + "=1", std::string(kChildUidVariable) + "=" + uid})
    {
    }

    // This program as another Linux user (nobody): a standard user of the machine.
    static constexpr const char *kOtherUid = "65534";
    static Win32Child asOtherUser()
    {
        return Win32Child(thisProgram(), {}, kOtherUid);
    }

    // Sends one command and returns the child's one-line answer ("" if it is gone).
    std::string ask(const std::string &command)
    {
        std::string answer;
        if (sendLine(command))
            readLine(answer);
        return answer;
    }
};
