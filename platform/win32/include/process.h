// The run-time library's thread start, over the platform's threads: the handle it returns is a
// thread handle (waitable, GetExitCodeThread, CloseHandle), and the thread takes part in the
// clock's idle detection as CreateThread's do.
#pragma once

#include <cstdint>

#ifndef __stdcall
#define __stdcall
#endif

// 0 on failure, with errno set (EAGAIN: no resources, EINVAL: no routine or a suspended start).
uintptr_t _beginthreadex(void *security, unsigned stack_size, unsigned(__stdcall *start_address)(void *),
                         void *arglist, unsigned initflag, unsigned *thrdaddr);
// Ends the calling thread, which _beginthreadex started, with that exit code.
[[noreturn]] void _endthreadex(unsigned retval);
