// The installer's handle as a custom action sees it (msi.dll): the properties of the installation
// that runs the action. msiexec makes one handle per action; tests make their own
// (plat/win32/msi_handles.h).
//
// MsiGetPropertyW: *pcchValueBuf is the buffer's size on entry and the value's length on return,
// both in characters without the terminator. A buffer that cannot hold the value and its
// terminator (size 0 included) gets what fits, terminated, and ERROR_MORE_DATA with the length
// needed; a null buffer with a count answers the length with ERROR_SUCCESS; a buffer without a count
// is ERROR_INVALID_PARAMETER. A property that is not defined reads as empty. A handle that is not
// open is ERROR_INVALID_HANDLE. "msi.dll" is a module of the platform: GetProcAddress finds both
// calls by name, and MsiGetPropertyW by its ordinal 74.
#pragma once

#include "ntdef.h"

typedef ULONG MSIHANDLE;

#define MSI_ORDINAL_GET_PROPERTY_W 74

UINT WINAPI MsiGetPropertyW(MSIHANDLE hInstall, LPCWSTR szName, LPWSTR szValueBuf, LPDWORD pcchValueBuf);
UINT WINAPI MsiCloseHandle(MSIHANDLE hAny);
