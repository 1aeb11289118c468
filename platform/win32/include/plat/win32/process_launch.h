// Starting programs of the machine as processes: what CreateProcessW does, with the choices a tool
// that runs programs for someone else needs (pcsim run: another Linux user).
#pragma once

#include "ntdef.h"
#include "plat/command_line.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace plat::win32
{

using plat::quoteArgument;
using plat::splitCommandLine;

struct LaunchOptions
{
    std::optional<uid_t> uid; // run as this Linux user (the caller must be root)
    std::optional<gid_t> gid;
    std::vector<std::string> environment; // put before the inherited environment ("NAME=value")
};

// As CreateProcessW with the given application name, command line and current directory (each may
// be null); a process handle, or null with *error.
HANDLE launchProcess(LPCWSTR applicationName, std::wstring commandLine, LPCWSTR currentDirectory,
                     const LaunchOptions &options, DWORD *processId, DWORD *error);

// The Linux pid of a process handle's process, or 0.
pid_t processIdOf(HANDLE process);

// A new handle to the object of a process this process started and has not yet reaped, or null:
// every handle to one process is one object, signalled once for all of them.
HANDLE openStartedProcess(pid_t pid);

} // namespace plat::win32
