// The service control manager's client calls. Not connected to the manager yet: every call fails.
#include "windows.h"

namespace
{

template <class T> T notYet(T result)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return result;
}

} // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR, LPCWSTR, DWORD)
{
    return notYet<SC_HANDLE>(nullptr);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE, LPCWSTR, DWORD)
{
    return notYet<SC_HANDLE>(nullptr);
}

SC_HANDLE WINAPI CreateServiceW(SC_HANDLE, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR,
                                LPDWORD, LPCWSTR, LPCWSTR, LPCWSTR)
{
    return notYet<SC_HANDLE>(nullptr);
}

BOOL WINAPI DeleteService(SC_HANDLE)
{
    return notYet(FALSE);
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE)
{
    return notYet(FALSE);
}

BOOL WINAPI StartServiceW(SC_HANDLE, DWORD, LPCWSTR *)
{
    return notYet(FALSE);
}

BOOL WINAPI ControlService(SC_HANDLE, DWORD, LPSERVICE_STATUS)
{
    return notYet(FALSE);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE, LPSERVICE_STATUS)
{
    return notYet(FALSE);
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE, SC_STATUS_TYPE, LPBYTE, DWORD, LPDWORD)
{
    return notYet(FALSE);
}

BOOL WINAPI ChangeServiceConfigW(SC_HANDLE, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR,
                                 LPCWSTR, LPCWSTR)
{
    return notYet(FALSE);
}

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW *)
{
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX, LPVOID)
{
    return notYet<SERVICE_STATUS_HANDLE>(nullptr);
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS)
{
    return notYet(FALSE);
}
