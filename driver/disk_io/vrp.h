// The VRP layer: how one VRP runs. A VRP either copies between two memory buffers, done at once, or
// becomes one SRB request for the disk of its slot, queued on that disk and sent by a kick (see
// device_io.h); the request's completion brings the VRP back here, and the VRP may be sent again (a
// data overrun of a read) or retried from a work item (no memory) before it is final.
//
// The execution state is what the layer keeps while one VRP runs. A host record holds one per VRP;
// a synchronous VRP keeps its state on the caller's stack. The state's lock word serialises every
// step of its VRP (the first run, the SRB completion, the retry work items), and no step touches the
// state after it let its VRP go: a VRP of a host record is reported through the engine's
// VRP-completed entry, a synchronous VRP (no host record) by its event, and the event is the last
// thing the completing side touches, so the waiter may free the state once it is signalled. A
// synchronous VRP never reaches the engine.
//
// VRP statuses besides the final ones (engine.h): 0xFFFF new, 2 sent, 3 its SRB finished, 4 to be
// retried by a work item, 5 the retry's run, 6 a work item will finish it.
#pragma once

#include "engine.h"
#include "driver_core.h"

#define QB_VRP_SRB_DONE 3
#define QB_VRP_RETRY 4
#define QB_VRP_RETRYING 5
#define QB_VRP_WORK_PENDING 6

#define QB_SENSE_SIZE 18

// Value bits the layer obeys.
#define QB_VALUE_DELIVER_FROM_WORK_ITEM 0x40 // every finished VRP is reported from a work item
#define QB_VALUE_NO_PRIORITY_HINTS 0x8000    // SRB requests keep the normal I/O priority

typedef struct _QB_VRP_STATE
{
    PVOID hostRecord;   // the QB_HOST_RECORD; null for a synchronous VRP
    ULONG index;        // of the VRP in its host record
    WDFREQUEST request; // the SRB request, while one exists
    WDFWORKITEM workItem;
    PMDL partialMdl; // the MDL of the SRB's data, while its request exists
    UCHAR srbStatus;
    LONG requestStatus;
    ULONG result; // SRB status << 8 | SCSI status
    ULONG overrunRetried;
    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[QB_SENSE_SIZE];
    KEVENT event; // notification; signalled when a synchronous VRP is final
    QB_SPIN_FLAG lock;
    PQB_VRP vrp;
    PQB_DEV_CTX device; // the disk of the SRB request, once one was built
} QB_VRP_STATE, *PQB_VRP_STATE;

// The context of a work item that retries or reports a VRP.
typedef struct _QB_VRP_WORKER_CTX
{
    PQB_DEV_CTX device; // null when the work item hangs on the control device
    PQB_VRP_STATE state;
    ULONG pending;
    ULONG status; // the status the work item runs or delivers
} QB_VRP_WORKER_CTX, *PQB_VRP_WORKER_CTX;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QB_VRP_WORKER_CTX, getVrpWorkerContext)

// Descriptor B of a pass-through VRP (operation 65). Descriptor A names the data buffer (any memory
// form) unless the direction is none.
#define QB_PASS_THROUGH_NONE 1
#define QB_PASS_THROUGH_IN 2
#define QB_PASS_THROUGH_OUT 3

#pragma pack(push, 1)
typedef struct _QB_PASS_THROUGH_DESCRIPTOR
{
    ULONG direction; // QB_PASS_THROUGH_*
    UCHAR slot;
    UCHAR srbStatus; // written when the VRP finishes
    UCHAR cdb[16];   // its length follows the operation code's group
    UCHAR zero[2];
} QB_PASS_THROUGH_DESCRIPTOR, *PQB_PASS_THROUGH_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(QB_PASS_THROUGH_DESCRIPTOR) == sizeof(QB_DESCRIPTOR));
static_assert(offsetof(QB_PASS_THROUGH_DESCRIPTOR, slot) == 4 &&
              offsetof(QB_PASS_THROUGH_DESCRIPTOR, cdb) == 6);

FORCEINLINE PQB_PASS_THROUGH_DESCRIPTOR passThroughOf(PQB_VRP vrp)
{
    return reinterpret_cast<PQB_PASS_THROUGH_DESCRIPTOR>(&vrp->b);
}

// Fills a state for `vrp`: zeroed, its event initialised. `hostRecord` null: a synchronous VRP.
VOID initVrpState(PQB_VRP_STATE state, PVOID hostRecord, ULONG index, PQB_VRP vrp);
// The same for a state whose memory is zeroed already (a record's states zeroed with it at once).
VOID initZeroedVrpState(PQB_VRP_STATE state, PVOID hostRecord, ULONG index, PQB_VRP vrp);

// VRPs as the driver makes them for itself (identification): a request of the driver (priority bit
// 3), status new, descriptors of the kernel-address form.
VOID initReadVrp(PQB_VRP vrp, UCHAR slot, ULONGLONG blockAddress, ULONG blockCount, PVOID buffer,
                 ULONG length);
VOID initWriteVrp(PQB_VRP vrp, UCHAR slot, ULONGLONG blockAddress, ULONG blockCount, PVOID buffer,
                  ULONG length);
VOID initFlushVrp(PQB_VRP vrp, UCHAR slot);
// `cdbLength` bytes of `cdb` (at most 16); `buffer` may be null for QB_PASS_THROUGH_NONE.
VOID initPassThroughVrp(PQB_VRP vrp, UCHAR slot, ULONG direction, const UCHAR *cdb, ULONG cdbLength,
                        PVOID buffer, ULONG length);

// Runs one step of the VRP of `state` with `startStatus` as its status; the VRP's status after it.
// At or below DISPATCH_LEVEL. Never sends: what it builds waits for the next kick.
ULONG executeVrp(PQB_VRP_STATE state, ULONG startStatus);
// Runs a VRP and waits for it; its final status. PASSIVE_LEVEL.
ULONG syncVrp(PQB_VRP vrp);

// Writes a trace entry for the VRP of `state`; unless forced, only when it did not succeed.
VOID vrpTrace(PQB_VRP_STATE state, BOOLEAN force);

// ---- parts of the layer ----

// The VRP status of an SRB outcome (SRB status << 8 | SCSI status).
ULONG mapSrbStatus(ULONG result);

// Builds the SRB request of a VRP and queues it on the disk: `direction` is QB_PASS_THROUGH_*,
// `hostMdl` the host request's MDL that describes `buffer` (null for kernel memory). With the lock
// word held.
NTSTATUS buildSrbRequest(PQB_DEV_CTX device, PQB_VRP_STATE state, UCHAR function, PVOID buffer, ULONG length,
                         PMDL hostMdl, ULONG direction, ULONG cdbLength, const UCHAR *cdb, ULONG sortKey);
// Reads back the SRB of the state's finished request and frees the request; the VRP result.
ULONG srbFinished(PQB_DEV_CTX device, PQB_VRP_STATE state);

// A work item for the VRP of `state` (on the device, or the control device when there is none).
// STATUS_UNSUCCESSFUL when the state already has one.
NTSTATUS queueRetry(PQB_DEV_CTX device, PFN_WDF_WORKITEM routine, PQB_VRP_STATE state, ULONG status);
EVT_WDF_WORKITEM retryWork;   // runs the VRP again
EVT_WDF_WORKITEM deliverWork; // reports the finished VRP
