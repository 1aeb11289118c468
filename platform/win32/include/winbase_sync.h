// Mutexes, named or not, waitable with WaitForSingleObject and WaitForMultipleObjects beside events.
//
// A mutex belongs to a thread: the owner may wait on it again (each wait needs its own
// ReleaseMutex), and only the owner releases it (else ERROR_NOT_OWNER). When the owning thread ends,
// or its process dies, without releasing, the mutex is abandoned: the next wait that takes it
// returns WAIT_ABANDONED (WAIT_ABANDONED_0 + index), and that waiter owns it.
//
// Named mutexes are shared by every process of the machine. Names are case-sensitive; "Global\"
// and "Local\" prefixes name the same single namespace (the machine's); any further backslash is
// ERROR_PATH_NOT_FOUND, a name longer than MAX_PATH ERROR_FILENAME_EXCED_RANGE. Mutexes and file
// mappings share that namespace: a name that another kind holds is ERROR_INVALID_HANDLE. An object
// lives while some process holds a handle to it (or, for a mapping, a view).
//
// Security: a named object keeps the descriptor its creator gave (SECURITY_ATTRIBUTES from
// sddl.h), or else the default one (SYSTEM, the administrators and the creator have full access,
// everyone else may synchronise and query). Every open is checked against it with the object
// kind's own generic mapping: CreateMutexW of an existing name asks MUTEX_ALL_ACCESS, OpenMutexW
// what it names (ERROR_ACCESS_DENIED when not granted), and a handle keeps the access it was given
// (ReleaseMutex and a wait need SYNCHRONIZE, as on Windows). Creating a name under
// "Global\" needs an administrator or SYSTEM: anyone else gets ERROR_ACCESS_DENIED, so no user can
// plant an object that a service will open as its own.
#pragma once

#include "accessmask.h"
#include "minwinbase.h"
#include "ntdef.h"
#include "winerror.h"

#ifndef MUTEX_MODIFY_STATE
#define MUTEX_MODIFY_STATE MUTANT_QUERY_STATE
#endif

// The generic rights of the kinds sharing the namespace, as access checks map them.
#define MUTEX_GENERIC_READ (STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE)
#define MUTEX_GENERIC_WRITE STANDARD_RIGHTS_WRITE
#define MUTEX_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE)
#define EVENT_GENERIC_READ (STANDARD_RIGHTS_READ | EVENT_QUERY_STATE)
#define EVENT_GENERIC_WRITE (STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE)
#define EVENT_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE)

// A new named mutex: ERROR_SUCCESS, and the caller owns it if bInitialOwner. An existing one: a
// handle to it with ERROR_ALREADY_EXISTS, and bInitialOwner is ignored.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// ERROR_FILE_NOT_FOUND when no mutex has that name.
HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Critical sections: one process's locks, owned by a thread and recursive. A thread that waits for
// one blocks on the platform's clock, as every wait here does. EnterCriticalSection never fails;
// Delete needs no owner and no waiter.
typedef struct _RTL_CRITICAL_SECTION
{
    PVOID DebugInfo; // the lock itself, made by Initialize and freed by Delete
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// The spin count is kept and changes nothing.
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
