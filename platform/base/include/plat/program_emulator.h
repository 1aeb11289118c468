// 32-bit programs on a host whose kernel cannot run them: they run under QEMU's user-mode emulator,
// which the build found and names by absolute path. Where the kernel runs them (and the build was
// not told to emulate anyway), nothing changes.
#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

namespace plat
{

// The emulator, or empty where 32-bit programs run as they are.
const std::string &programEmulator();
// For an exec of `file` with `argv` (its argv[0] first): where `file` is a 32-bit x86 program and
// there is an emulator, `argv` becomes the emulator's command line that runs it with the same
// argv[0], and the emulator is returned; else `file`. Reads the file's header: call before a fork.
std::string emulatedExec(const std::string &file, std::vector<std::string> &argv);
// The program file a process runs, as its /proc exe names it, or for a program under the emulator
// the program the emulator runs.
std::string processProgram(pid_t pid, std::error_code &ec);

} // namespace plat
