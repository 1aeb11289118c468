// Console control handlers. The signals are caught into a pipe (all a signal handler may safely
// do); a thread reads it and runs each event's handlers on a thread of its own, newest first.
#include "windows.h"

#include "plat/immortal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace
{

// A parent on Linux sees only the low eight bits of an exit status, here 0x3A, which is 58.
constexpr int kControlCExit = static_cast<int>(0xC000013A);

struct Handlers
{
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> routines; // oldest first
    bool ignoreCtrlC = false;
    bool installed = false;
};

Handlers &handlers()
{
    return plat::immortal<Handlers>();
}

int g_signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    // The signal may land between a failed call and the code that reads its errno, so the value
    // that write could change is put back.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

DWORD eventOf(int signal)
{
    switch (signal)
    {
    case SIGINT:
        return CTRL_C_EVENT;
    case SIGQUIT:
        return CTRL_BREAK_EVENT;
    case SIGHUP:
        return CTRL_CLOSE_EVENT;
    default:
        return CTRL_SHUTDOWN_EVENT;
    }
}

void runHandlers(DWORD event)
{
    std::vector<PHANDLER_ROUTINE> routines;
    {
        Handlers &h = handlers();
        std::lock_guard<std::mutex> guard(h.lock);
        if (event == CTRL_C_EVENT && h.ignoreCtrlC)
            return;
        // Copied newest first under the lock and run after its release, so a routine may itself
        // call SetConsoleCtrlHandler without deadlock. Changes made meanwhile count from the next
        // event on.
        routines.assign(h.routines.rbegin(), h.routines.rend());
    }
    // The first routine to return nonzero has handled the event; older ones and the default exit
    // are then skipped.
    for (PHANDLER_ROUTINE routine : routines)
        if (routine(event))
            return;
    std::exit(kControlCExit); // the default handler ends the process
}

void signalLoop()
{
    for (;;)
    {
        unsigned char byte;
        ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        // With a thread for each event, a slow routine does not hold up later signals, but
        // routines for two events can overlap.
        std::thread([event = eventOf(byte)] { runHandlers(event); }).detach();
    }
}

// With the lock held.
bool installLocked(Handlers &h)
{
    if (h.installed)
        return true;
    // The order matters: the pipe and its reader must exist before the signals are routed to
    // onSignal, which writes to the pipe without checking it.
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return false;
    try
    {
        std::thread(signalLoop).detach();
    }
    catch (...)
    {
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
        ::sigaction(signal, &action, nullptr);
    h.installed = true;
    return true;
}

} // namespace

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    Handlers &h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    if (!HandlerRoutine)
    {
        // A null routine switches only the ignoring of Ctrl+C, which also silences the registered
        // routines for that event. The other events still reach them.
        h.ignoreCtrlC = Add != FALSE;
        if (!installLocked(h))
        {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        return TRUE;
    }
    if (!Add)
    {
        auto it = std::find(h.routines.rbegin(), h.routines.rend(), HandlerRoutine);
        if (it == h.routines.rend())
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // A reverse iterator's base() lies one element further on, so the step is needed to hit
        // the found one. With A, B, A registered, removing A drops the last A and leaves A, B.
        h.routines.erase(std::next(it).base());
        return TRUE;
    }
    if (!installLocked(h))
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    h.routines.push_back(HandlerRoutine);
    return TRUE;
}
