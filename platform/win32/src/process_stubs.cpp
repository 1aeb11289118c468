// Processes and the console's control handlers. Not there yet: the calls fail.
#include "windows.h"

#include <unistd.h>

// Fixed answers without state: two calls report that they are not implemented, the exit code query
// calls every handle invalid, and only the process id is real, taken from getpid().
BOOL WINAPI CreateProcessW(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                           LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE, LPDWORD)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

DWORD WINAPI GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
