// Threads of the process, and the installed memory of the machine.
//
// A thread handle is waitable: it is signalled once the thread's procedure has returned, and stays
// so. Threads started here take part in the clock's idle detection like the system's own threads,
// so a test on the virtual clock can wait until they are all blocked. The memory the machine has
// installed is the one its machine.json gives (the machine in PELMORA_MACHINE).
#pragma once

#include "minwinbase.h"
#include "ntdef.h"

typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 259

// CREATE_SUSPENDED is not offered: ERROR_NOT_SUPPORTED. Security and stack size are ignored.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
DWORD WINAPI GetCurrentThreadId();
// Ends the calling thread (one that CreateThread or _beginthreadex started) with that exit code; its
// frames unwind, so their destructors run.
[[noreturn]] void WINAPI ExitThread(DWORD dwExitCode);
// STILL_ACTIVE while the thread runs, then what its procedure returned.
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// Kilobytes of memory installed in the machine. ERROR_INVALID_PARAMETER for a null pointer;
// ERROR_FILE_NOT_FOUND when no machine or no readable machine.json is there.
BOOL WINAPI GetPhysicallyInstalledSystemMemory(PULONGLONG TotalMemoryInKilobytes);
