// Processes: starting a program of the machine's drives, waiting for it and reading its exit code,
// and the system folder.
//
// A process is a Linux process running the program's file (an ELF file with the Windows name). It
// runs as the same Linux user as its creator, so it has the creator's identity on the machine; the
// child of a service counts as SYSTEM like its parent. Its environment is the creator's (or the
// block given), with PELMORA_MACHINE; its current directory the one given, else the creator's.
// Windows and console flags, priority classes and the STARTUPINFO's window fields are accepted and
// mean nothing here.
#pragma once

#include "minwinbase.h"
#include "ntdef.h"
#include "winerror.h"

#define DEBUG_PROCESS 0x00000001
#define DEBUG_ONLY_THIS_PROCESS 0x00000002
#define CREATE_SUSPENDED_PROCESS 0x00000004
#define DETACHED_PROCESS 0x00000008
#define CREATE_NEW_CONSOLE 0x00000010
#define NORMAL_PRIORITY_CLASS 0x00000020
#define IDLE_PRIORITY_CLASS 0x00000040
#define HIGH_PRIORITY_CLASS 0x00000080
#define CREATE_NEW_PROCESS_GROUP 0x00000200
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000
#define CREATE_NO_WINDOW 0x08000000

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100

#ifndef SW_HIDE
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOW 5
#endif

typedef struct _STARTUPINFOW
{
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION
{
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The program is lpApplicationName (a path of the machine, ".exe" not added), or else the first
// token of lpCommandLine: a quoted name, or unquoted, tried at each blank in turn as Windows does
// ("C:\Program Files\X\a b.exe" finds "C:\Program.exe" first), with ".exe" added when the name has
// no extension, looked for in the program's folder, the current directory and the system folder.
// The argv of the new program is lpCommandLine split by the Windows rules (quotes, backslashes
// before quotes). A missing program is ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND for a missing
// folder), a file that is not a program ERROR_BAD_EXE_FORMAT, a missing current directory
// ERROR_DIRECTORY. CREATE_SUSPENDED_PROCESS and DEBUG_* are ERROR_NOT_SUPPORTED. Handle inheritance
// and the security attributes are ignored. hProcess is waitable (signalled when the process ends);
// hThread is a handle that is signalled then too.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes,
                           LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                           DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                           LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while it runs, then its exit code: the whole 32-bit value that a program of this
// platform returned or passed to exit() (a Linux exit status holds only 8 bits, so the platform
// hands the rest to its creator beside it); for a program killed by a signal, 0xC000013A for SIGINT
// and SIGTERM, else 0xC0000005 for a crash.
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
// Ends a process this one started; its exit code is then uExitCode. A process that has already
// ended: ERROR_ACCESS_DENIED.
BOOL WINAPI TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD WINAPI GetCurrentProcessId();
// The pseudo handle of the calling process (INVALID_HANDLE_VALUE, as Windows has it).
HANDLE WINAPI GetCurrentProcess();
// The record the process was started with, as far as it means anything here: cb set, no desktop,
// title or window placement, no flags, no standard handles.
void WINAPI GetStartupInfoW(LPSTARTUPINFOW lpStartupInfo);
// The command line as the creator gave it to CreateProcessW (quotes and all); for a process not
// started that way, its arguments quoted back.
LPWSTR WINAPI GetCommandLineW();

// "C:\Windows\System32"; the length without the terminator, or the size needed with it.
UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
