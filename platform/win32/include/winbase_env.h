// The process's Windows environment: the variables a Windows process of the machine sees, apart
// from the Linux environment it runs in. It starts with the machine's standard set (SystemDrive
// C:, SystemRoot and windir C:\Windows, ProgramFiles, ...); names are matched without regard to
// case and keep the case they were set with.
#pragma once

#include "ntdef.h"

// The length without the terminator when the buffer holds the value, else the size needed with
// it. A variable that is not set: 0 with ERROR_ENVVAR_NOT_FOUND.
DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
// A NULL value deletes the variable (ERROR_ENVVAR_NOT_FOUND when it was not set). A name that is
// empty or holds '=' after its first character is ERROR_INVALID_PARAMETER.
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
