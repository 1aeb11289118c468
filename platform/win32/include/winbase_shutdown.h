// Restarting or shutting down the machine.
//
// The caller's token must hold SeShutdownPrivilege and have it enabled (AdjustTokenPrivileges),
// else ERROR_PRIVILEGE_NOT_HELD. The call returns at once; the kernel host then ends the
// machine's programs (the caller among them), stops its services and restarts it as `pcsim
// restart` does: volatile keys gone, restart-time renames done. Seams in machine.json: "shutdown":
// "privilege-withheld" (no one but SYSTEM holds the privilege) or "blocked" (the request is
// refused with ERROR_ACCESS_DENIED).
#pragma once

#include "ntdef.h"

// lpMachineName NULL or empty (this machine; any other is RPC_S_SERVER_UNAVAILABLE). The message,
// time-out and forcing are accepted and change nothing: programs are always ended.
BOOL WINAPI InitiateSystemShutdownW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout,
                                    BOOL bForceAppsClosed, BOOL bRebootAfterShutdown);
