// A shell command run to its end, with what it printed (standard output and error together) and its
// exit status: how system tests run pcsim as a user types it.
#pragma once

#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace systest
{

struct CommandOutput
{
    int status = -1; // -1 when it could not run or did not exit
    std::string output;

    bool has(const std::string &text) const
    {
        return output.find(text) != std::string::npos;
    }
};

inline CommandOutput runCommand(const std::string &command)
{
    CommandOutput result;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        result.output.append(buffer, got);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace systest
