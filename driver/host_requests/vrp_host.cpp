// What the VRP layer reads of the host record behind a VRP: the SRB its request came as, the SRB's
// flags and the request's data buffer. A synchronous VRP has no record.
#include "disk_io.h"

#include "host_record.h"

namespace
{

PQB_HOST_RECORD recordOf(PQB_VRP_STATE state)
{
    return static_cast<PQB_HOST_RECORD>(state->hostRecord);
}

} // namespace

PSCSI_REQUEST_BLOCK hostSrbOf(PQB_VRP_STATE state)
{
    PQB_HOST_RECORD record = recordOf(state);
    if (!record || !record->request || !(record->srbFlags & QB_RECORD_SRB_MARK))
        return nullptr;
    return requestSrb(record->request);
}

ULONG hostSrbFlags(PQB_VRP_STATE state)
{
    PQB_HOST_RECORD record = recordOf(state);
    return record ? record->srbFlags : 0;
}

PVOID hostDataBuffer(PQB_VRP_STATE state)
{
    PQB_HOST_RECORD record = recordOf(state);
    return record ? record->dataBuffer : nullptr;
}
