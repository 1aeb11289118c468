// What the process asks of the kernel host's service control manager beyond the Win32 calls.
#pragma once

#include <cstdint>
#include <span>

#include <sys/types.h>

namespace plat::win32
{

// Tells the host about a child this process just started, before the child runs: the child of a
// service counts as SYSTEM, as its parent does. Does nothing for other processes.
void registerChildWithHost(pid_t child);

// A control the manager sent this process's dispatcher (the link's receiver calls it).
void deliverServiceControl(uint64_t request, std::span<const char> body);

} // namespace plat::win32
