#include "engine_env.h"

namespace
{

// Until host records exist the engine serves nothing: every request it is given goes back.
ULONG executeVrpEntry(PVOID, PQB_HOST_REQUEST, PQB_VRP vrp, ULONG)
{
    vrp->status = QB_VRP_NOT_EXECUTABLE;
    return vrp->status;
}

BOOLEAN allocHostRecordEntry(PVOID, PQB_HOST_REQUEST, ULONG, SIZE_T)
{
    return FALSE;
}

BOOLEAN completeHostRequestEntry(PVOID, PQB_HOST_REQUEST, NTSTATUS)
{
    return FALSE;
}

VOID finishHostRecordEntry(PVOID, PQB_HOST_REQUEST)
{
}

VOID notifyEntry(PVOID, ULONG, PQB_HOST_REQUEST, ULONG)
{
}

} // namespace

PCQB_ENGINE_ENV driverEngineEnv(PQB_DRV_CTX ctx)
{
    static QB_ENGINE_ENV env;
    env = {ctx,        executeVrpEntry, allocHostRecordEntry, completeHostRequestEntry, finishHostRecordEntry,
           notifyEntry};
    return &env;
}
