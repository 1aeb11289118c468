// The process's Windows environment, the version test, run-time libraries and the task allocator.
#include "windows.h"

#include "plat/win32/task_memory.h"

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR, LPWSTR, DWORD)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR, LPCWSTR)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD, BYTE)
{
    return ConditionMask;
}

BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW, DWORD, DWORDLONG)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE, LPCSTR)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
}

BOOL WINAPI FreeLibrary(HMODULE)
{
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T)
{
    return nullptr;
}

LPVOID WINAPI CoTaskMemRealloc(LPVOID, SIZE_T)
{
    return nullptr;
}

void WINAPI CoTaskMemFree(LPVOID)
{
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR, LPCWSTR, INT nDefault, LPCWSTR)
{
    return static_cast<UINT>(nDefault);
}

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR lpReturnedString, DWORD nSize, LPCWSTR)
{
    if (lpReturnedString && nSize)
        lpReturnedString[0] = L'\0';
    return 0;
}

namespace plat::win32
{
void failTaskAllocations(uint32_t, uint32_t)
{
}
size_t liveTaskAllocations()
{
    return 0;
}
void hideKernel32Export(const std::string &)
{
}
} // namespace plat::win32
