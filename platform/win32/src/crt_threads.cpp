// The run-time library's thread start, over CreateThread's threads.
#include "winbase_io.h"
#include "winbase_thread.h"

#include "process.h"

#include <cerrno>

namespace
{

struct Start
{
    unsigned(__stdcall *routine)(void *);
    void *argument;
};

// The platform thread's procedure: runs the routine on a raw thread and gives back its code.
DWORD WINAPI runCrtThread(LPVOID parameter)
{
    Start start = *static_cast<Start *>(parameter);
    delete static_cast<Start *>(parameter);
    return start.routine(start.argument);
}

} // namespace

uintptr_t _beginthreadex(void *security, unsigned stack_size, unsigned(__stdcall *start_address)(void *),
                         void *arglist, unsigned initflag, unsigned *thrdaddr)
{
    if (!start_address || (initflag & CREATE_SUSPENDED))
    {
        errno = EINVAL;
        return 0;
    }
    auto *start = new Start{start_address, arglist};
    DWORD id = 0;
    HANDLE thread =
        CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size, runCrtThread, start, 0, &id);
    if (!thread)
    {
        delete start;
        errno = EAGAIN;
        return 0;
    }
    if (thrdaddr)
        *thrdaddr = id;
    return reinterpret_cast<uintptr_t>(thread);
}

void _endthreadex(unsigned retval)
{
    ExitThread(retval);
}
