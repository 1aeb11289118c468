// InitiateSystemShutdownW: the caller's privilege, then the host's restart.
#include "identity_internal.h"
#include "machine_config.h"
#include "windows.h"

#include "plat/win32/service_admin.h"

// Asks the host for a shutdown or restart of this machine once three checks have passed. A named
// machine is refused first, then a caller without the shutdown privilege, then a machine whose
// configuration has "shutdown" set to "blocked". The result of requestMachineShutdown becomes the
// last error.
BOOL WINAPI InitiateSystemShutdownW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout,
                                    BOOL bForceAppsClosed, BOOL bRebootAfterShutdown)
{
    auto fail = [](DWORD error) {
        SetLastError(error);
        return FALSE;
    };
    if (lpMachineName && *lpMachineName)
        return fail(RPC_S_SERVER_UNAVAILABLE);
    if (!plat::win32::processPrivilegeEnabled(SE_SHUTDOWN_NAME))
        return fail(ERROR_PRIVILEGE_NOT_HELD);
    nlohmann::json config = plat::win32::machineConfig();
    if (config.is_object() && config.contains("shutdown") && config["shutdown"] == "blocked")
        return fail(ERROR_ACCESS_DENIED);
    DWORD error = plat::win32::requestMachineShutdown(bRebootAfterShutdown != FALSE);
    if (error != ERROR_SUCCESS)
        return fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
