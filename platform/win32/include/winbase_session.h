// Which session a process runs in (wtsapi32.h lists the sessions).
#pragma once

#include "ntdef.h"

// 0 for the services and their children, the session a logon task was started in, else 1 (the
// console). An unknown process is ERROR_INVALID_PARAMETER; one this process may not look at
// ERROR_ACCESS_DENIED.
BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD *pSessionId);
