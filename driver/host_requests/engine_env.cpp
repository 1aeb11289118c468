#include "engine_env.h"

#include "host_record.h"
#include "disk_io.h"

namespace
{

// The VRP's execution state in its record is made ready for it, then the device I/O layer runs it.
ULONG executeVrpEntry(PVOID, PQB_HOST_REQUEST request, PQB_VRP vrp, ULONG index)
{
    PQB_HOST_RECORD record = asHostRecord(request);
    if (!record || index >= record->vrpCount || vrp != static_cast<PQB_VRP>(record->vrpArray) + index)
    {
        vrp->status = QB_VRP_NOT_EXECUTABLE;
        return vrp->status;
    }
    // The slot's previous VRP is final: nothing of its run is left in the state.
    PQB_VRP_STATE state = hostRecordState(record, index);
    initVrpState(state, record, index, vrp);
    return executeVrp(state, QB_VRP_NEW);
}

BOOLEAN allocHostRecordEntry(PVOID, PQB_HOST_REQUEST request, ULONG vrpCount, SIZE_T pieceBytes)
{
    return allocHostRecord(request, vrpCount, pieceBytes);
}

BOOLEAN completeHostRequestEntry(PVOID, PQB_HOST_REQUEST request, NTSTATUS status)
{
    return completeHostRequest(request, status);
}

VOID finishHostRecordEntry(PVOID, PQB_HOST_REQUEST record)
{
    finishHostRecord(record);
}

VOID notifyEntry(PVOID, ULONG type, PQB_HOST_REQUEST request, ULONG value)
{
    engineNotify(type, request, value);
}

} // namespace

PCQB_ENGINE_ENV driverEngineEnv(PQB_DRV_CTX ctx)
{
    static QB_ENGINE_ENV env;
    env = {ctx,        executeVrpEntry, allocHostRecordEntry, completeHostRequestEntry, finishHostRecordEntry,
           notifyEntry};
    setEngineServices(&env);
    return &env;
}
