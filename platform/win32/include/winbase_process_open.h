// Opening a running process of the machine to wait for its end.
#pragma once

#include "ntdef.h"

#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif

// Any process that exists (ERROR_INVALID_PARAMETER for one that does not, or pid 0). The handle is
// signalled when the process ends, whoever started it; only SYNCHRONIZE and the query rights mean
// anything (GetExitCodeProcess answers for processes this one started).
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
