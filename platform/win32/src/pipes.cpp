// Named pipes of the machine.
#include "winbase_io.h"
#include "winbase_pipe.h"

namespace
{
BOOL notYet()
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
} // namespace

HANDLE WINAPI CreateNamedPipeW(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES)
{
    notYet();
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI ConnectNamedPipe(HANDLE, LPOVERLAPPED)
{
    return notYet();
}
BOOL WINAPI DisconnectNamedPipe(HANDLE)
{
    return notYet();
}
BOOL WINAPI WaitNamedPipeW(LPCWSTR, DWORD)
{
    return notYet();
}
BOOL WINAPI SetNamedPipeHandleState(HANDLE, LPDWORD, LPDWORD, LPDWORD)
{
    return notYet();
}
BOOL WINAPI PeekNamedPipe(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD)
{
    return notYet();
}
BOOL WINAPI GetNamedPipeClientProcessId(HANDLE, PULONG)
{
    return notYet();
}
BOOL WINAPI GetNamedPipeServerProcessId(HANDLE, PULONG)
{
    return notYet();
}
BOOL WINAPI ImpersonateNamedPipeClient(HANDLE)
{
    return notYet();
}
