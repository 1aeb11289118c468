// Host records: what the engine keeps of a host request it serves, and how the request ends.
//
// The engine asks for a record once per request (allocHostRecord). The record starts with a copy of
// the host request from its request handle to its VRP array, so the engine uses the record as the
// request from then on; magic QB_HOST_RECORD_MAGIC tells it from a host request (QB_HOST_REQUEST_MAGIC)
// at the same offset. It owns one VRP execution state per VRP, its VRP array ("QbVo") and its piece
// records ("QbVe"), framework memory objects that go with the record ("QbVr"): deleting the record
// (finishHostRecord) frees all three. Each comes from the driver's lookaside list of its kind when it
// fits there (a hit costs no pool), else from the pool as a child of the record. The record outlives
// the request's completion until the engine releases its last piece; once the request is completed,
// the record's request handle is null and no VRP may reach the request's buffers.
//
// Completion runs inside the engine's lock. It writes the request's SRB or pass-through outcome and
// queues the request for deferred completion, never completing it there: completion, re-holding and
// cancellation are decided by the completion queue outside every engine lock. Counters balance:
// every submission to the engine is matched by one counted completion, every record allocated by one
// freed.
#pragma once

#include "host_request.h"
#include "disk_io.h"

#define QB_HOST_RECORD_MAGIC 0xDCBA
// Marks the SRB flags of a record made for an SRB.
#define QB_RECORD_SRB_MARK 0x8000000

// Pool tags, as pool listings show them.
#define QB_TAG_HOST_RECORD 'rVbQ' // "QbVr"
#define QB_TAG_VRP_ARRAY 'oVbQ'   // "QbVo"
#define QB_TAG_PIECES 'eVbQ'      // "QbVe"

typedef struct _QB_HOST_RECORD
{
    // The host request as submitted, from its request to its VRP array.
    WDFREQUEST request; // cleared when the request is completed
    struct _QB_HOST_RECORD *hostRecord;
    USHORT operation;
    UCHAR priority;
    UCHAR vrpIndex;
    ULONG status;
    QB_DESCRIPTOR destination;
    QB_DESCRIPTOR source;
    PVOID pieces;
    ULONG vrpCount;
    PVOID vrpArray;

    ULONG magic;    // QB_HOST_RECORD_MAGIC
    ULONG srbFlags; // the SRB's flags OR QB_RECORD_SRB_MARK for an SRB; 0 otherwise
    PQB_DEV_CTX
    device; // filter device of the request's queue; null inside the driver or for the control device
    // SCSI or ATA pass-through: system buffer + data offset; direct pass-through: the locked user
    // buffer; engine control: the output buffer; SRB: its data buffer.
    PVOID dataBuffer;
    WDFMEMORY memory;
    WDFMEMORY vrpMemory;
    WDFMEMORY pieceMemory;                  // null without piece records
    PQB_HOST_COMPLETION completionCallback; // a request without a framework request
    PVOID completionContext;
    ULONG finished; // the engine released it
    // vrpCount QB_VRP_STATEs follow the record (hostRecordState).
} QB_HOST_RECORD, *PQB_HOST_RECORD;

static_assert(offsetof(QB_HOST_RECORD, operation) == offsetof(QB_HOST_REQUEST, operation));
static_assert(offsetof(QB_HOST_RECORD, destination) == offsetof(QB_HOST_REQUEST, destination));
static_assert(offsetof(QB_HOST_RECORD, pieces) == offsetof(QB_HOST_REQUEST, pieces));
static_assert(offsetof(QB_HOST_RECORD, vrpCount) == offsetof(QB_HOST_REQUEST, vrpCount));
static_assert(offsetof(QB_HOST_RECORD, vrpArray) == offsetof(QB_HOST_REQUEST, vrpArray));
static_assert(offsetof(QB_HOST_RECORD, magic) == offsetof(QB_HOST_REQUEST, magic));
static_assert(sizeof(QB_HOST_RECORD) % alignof(QB_VRP_STATE) == 0);

FORCEINLINE PQB_VRP_STATE hostRecordState(PQB_HOST_RECORD record, ULONG index)
{
    return reinterpret_cast<PQB_VRP_STATE>(reinterpret_cast<PUCHAR>(record) + sizeof(QB_HOST_RECORD)) + index;
}

// The record of a host request, when `request` is one (a record stands for its request).
FORCEINLINE PQB_HOST_RECORD asHostRecord(PQB_HOST_REQUEST request)
{
    return request && request->magic == QB_HOST_RECORD_MAGIC ? reinterpret_cast<PQB_HOST_RECORD>(request)
                                                             : nullptr;
}

// Creates the driver's lookaside lists of records, VRP arrays and piece records (children of the
// driver), so that serving a request of up to two pieces takes no pool; at PASSIVE_LEVEL in
// DriverEntry. Without them records come from the pool.
NTSTATUS initHostRecordLists(WDFDRIVER driver);

// Makes the record of `request` with `vrpCount` VRPs and `pieceBytes` bytes of piece records (all
// zeroed), stores hostRecord, pieces, vrpCount and vrpArray in `request` and copies its head into the
// record. FALSE (nothing made) for no VRPs, a request that has a record already, a cancel, or no
// memory. Any IRQL up to DISPATCH_LEVEL; never touches the request context's lock.
BOOLEAN allocHostRecord(PQB_HOST_REQUEST request, ULONG vrpCount, SIZE_T pieceBytes);

// The engine is done with a host request or host record: a request of the driver's own is called
// back; a framework request gets its SRB, pass-through or control outcome and is queued for
// completion. FALSE for a record of no known kind. Runs inside the engine's lock.
BOOLEAN completeHostRequest(PQB_HOST_REQUEST request, NTSTATUS status);

// The engine released the record's last piece: the record, its VRPs and its pieces are freed.
VOID finishHostRecord(PQB_HOST_REQUEST record);

// Copies the sense data of VRP `index` of a record into its request: an SRB's sense buffer, or the
// sense area of a SCSI pass-through (at most 18 bytes, never beyond the area classification checked).
VOID copySense(PQB_HOST_REQUEST record, ULONG index);

// The request no longer names its record: the hold allocHostRecord took on the record's memory
// for its cancel goes. Once the request can no longer be cancelled; safe to call more than once.
VOID releaseRecordHold(PQB_REQUEST_CTX rc);

// The engine's notification callback (QB_NOTIFY_*).
VOID engineNotify(ULONG type, PQB_HOST_REQUEST request, ULONG value);

// Completion callback of a cancel record; its context is the cancelled request's context.
QB_HOST_COMPLETION cancelDone;

// The control status word (QB_IOCTL_STATUS_*) for an engine status.
ULONG controlStatusWord(NTSTATUS status);

// What the device I/O layer reads of the host record behind a VRP (its upward calls); null or 0 for
// a synchronous VRP. The SRB the host request came as, or null.
PSCSI_REQUEST_BLOCK hostSrbOf(PQB_VRP_STATE state);
// The SRB's flags with 0x8000000 for an SRB; 0 otherwise.
ULONG hostSrbFlags(PQB_VRP_STATE state);
// The start of the request's data as the host record keeps it.
PVOID hostDataBuffer(PQB_VRP_STATE state);
