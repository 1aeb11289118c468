// Handles, devices and overlapped I/O, events and waits: the Win32 calls with which a program
// opens a kernel device ("\\.\Name") of its machine and talks to it.
//
// The machine is the one the environment variable PELMORA_MACHINE names; the process's first open
// connects to its kernel host, and every handle shares that connection. Calls fail the way Windows
// fails them, with the error in GetLastError: a status from the kernel becomes its Win32 error.
// A handle opened with FILE_FLAG_OVERLAPPED returns FALSE with ERROR_IO_PENDING from a request the
// driver pends, and completes it later through the OVERLAPPED (Internal holds the status,
// InternalHigh the byte count) and its event. Buffers given to a pending request must stay valid
// until it completes, as on Windows. If the kernel host goes away, outstanding requests end with
// ERROR_DEV_NOT_EXIST, the handles fail from then on, and a new open connects afresh.
// Paths that are not device names open files of the machine's drives (winbase_files.h).
#pragma once

#include "accessmask.h"
#include "minwinbase.h"
#include "ntdef.h"
#include "winerror.h"

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
#define WAIT_ABANDONED ((DWORD)0x00000080L)
#define WAIT_ABANDONED_0 ((DWORD)0x00000080L)
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

typedef struct _OVERLAPPED
{
    ULONG_PTR Internal;     // the request's NTSTATUS; STATUS_PENDING until it completes
    ULONG_PTR InternalHigh; // bytes transferred
    union {
        struct
        {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);
BOOL WINAPI CloseHandle(HANDLE hObject);

// lpFileName is "\\.\Name", a symbolic link of the kernel's namespace (\??\Name): sharing and
// security attributes are passed to the driver as given; the template is ignored. Any other name is
// a file of the machine's drives (winbase_files.h).
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
// A synchronous handle reads and writes at its file pointer and moves it; an overlapped handle
// needs an OVERLAPPED, whose Offset/OffsetHigh say where.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// A device has no size to seek from: FILE_END answers ERROR_INVALID_FUNCTION.
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod);
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
// The calling thread's requests on the handle.
BOOL WINAPI CancelIo(HANDLE hFile);
// The request of that OVERLAPPED, or with NULL every request on the handle; ERROR_NOT_FOUND when
// there is none.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// Named events share the namespace, rules and security of named mutexes (winbase_sync.h): an
// existing name is a handle to that event (EVENT_ALL_ACCESS checked) with ERROR_ALREADY_EXISTS,
// whatever the reset kind and state asked. SetEvent and ResetEvent need EVENT_MODIFY_STATE, waits
// SYNCHRONIZE.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
// ERROR_FILE_NOT_FOUND when no event has that name.
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);
void WINAPI Sleep(DWORD dwMilliseconds);
