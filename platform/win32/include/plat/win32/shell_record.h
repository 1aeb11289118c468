// What ShellExecuteW and ShellExecuteExW were asked to open on the machine, for tests and for
// people looking at a run: one JSON object a line in run/shell.log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace plat::win32
{

struct ShellExecution
{
    std::wstring verb, file, parameters, directory, className;
    int show = 0;
    bool started = false; // a program was started for it
};

std::vector<ShellExecution> shellExecutions(const std::filesystem::path &machine);

} // namespace plat::win32
