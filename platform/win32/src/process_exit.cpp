// The child's half of the whole exit code (see processes.cpp): at exit, the status the program
// passed to exit() or returned from main goes to the pipe its creator gave it.
#include "windows.h"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace
{

int g_exitFd = -1;

void reportExit(int status, void *)
{
    if (g_exitFd < 0)
        return;
    uint32_t whole = static_cast<uint32_t>(status);
    (void)!::write(g_exitFd, &whole, sizeof(whole));
    ::close(g_exitFd);
    g_exitFd = -1;
}

// Before main: the pipe is this process's alone, so its own children do not inherit it.
[[gnu::constructor]] void takeExitPipe()
{
    const char *value = std::getenv("PELMORA_EXIT_FD");
    if (!value)
        return;
    char *end = nullptr;
    long fd = std::strtol(value, &end, 10);
    ::unsetenv("PELMORA_EXIT_FD");
    if (!end || *end || fd < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0)
        return;
    g_exitFd = static_cast<int>(fd);
    ::on_exit(reportExit, nullptr);
}

} // namespace

HANDLE WINAPI GetCurrentProcess()
{
    return INVALID_HANDLE_VALUE;
}

DWORD WINAPI GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}
