// The control device's request protocol as pure functions: the header check, the decision what a
// request with a given code and buffer is to do, and the writers of the records that need nothing
// of the running driver but a snapshot of its values.
//
// Nothing here calls the kernel or the framework: every function reads and writes only the buffer
// it is given, within the length it is given, so the control device uses them as they stand and the
// fuzzer runs them alone. Lengths are size_t and every size is computed in 64 bits; a field is read
// only after the length that holds it was checked.
#pragma once

#include "ntstatus.h"
#include "public.h"

#include <cstddef>

// What the dispatcher does with a request.
enum QB_CONTROL_ACTION : ULONG
{
    QbActionFail,        // complete with `ntStatus` and no data
    QbActionAnswer,      // the status word is set: complete with STATUS_SUCCESS and `information`
    QbActionNop,         // STATUS_SUCCESS, no data
    QbActionWaitEvent,   // the event queue decides
    QbActionCancelEvent, // the event queue decides
    QbActionDriverInfo,
    QbActionDevicesInfo, // `capacity` records at most
    QbActionStart,
    QbActionStop,
    QbActionAddDevice,
    QbActionRemoveDevice,
    QbActionReadTrace,
    QbActionDumpDevices, // `capacity` records at most
    QbActionParameter,
    QbActionUiFinish,
    QbActionEngine, // the control gate decides
};

typedef struct _QB_CONTROL_DECISION
{
    QB_CONTROL_ACTION action;
    NTSTATUS ntStatus;  // for QbActionFail
    ULONG statusWord;   // for QbActionAnswer: already written into the buffer
    size_t information; // bytes to return with STATUS_SUCCESS
    ULONG capacity;     // records the buffer has room for, clamped
} QB_CONTROL_DECISION, *PQB_CONTROL_DECISION;

// The header check: equal input and output lengths of at least 16 bytes and the signature. With
// `withStatus` the status word is zeroed.
BOOLEAN checkIoctlHeader(PUCHAR buffer, size_t inputLength, size_t outputLength, BOOLEAN withStatus);

// The length a request of an engine code needs (the table of the protocol), 0 for a code it has
// none for.
size_t engineRequestLength(ULONG code);

// Decides what a request is to do, writing the status word of every answer it gives itself. Never
// reads past `length` bytes of `buffer`.
QB_CONTROL_DECISION decodeControlRequest(ULONG code, PUCHAR buffer, size_t inputLength, size_t outputLength);

// What the driver-information record reports, gathered under the driver's wait lock.
typedef struct _QB_DRIVER_STATE
{
    ULONG Value;
    ULONG Value2;
    ULONG coreStatus;
    ULONG presentSlots;
    ULONG attachedSlots;
    ULONG engineSlots;
    ULONG engineReported;
    ULONG requestCounters[5];
    ULONG specialSlotWord; // the engine's: slot number with bit 31 set, or 0
    ULONGLONG enginePairs[4][2];
    ULONG Value4;
    ULONG flags_override_bit;
    ULONG flags_override;
    ULONG l1Kb;
    ULONG Value3;
    ULONG cancelledControlRequests;
    ULONG cancelledHostRequests;
    ULONG currentL1Kb;
    ULONG delayLeft;
} QB_DRIVER_STATE, *PQB_DRIVER_STATE;

// The core status of the driver information from the start state.
ULONG driverCoreStatus(BOOLEAN autoStart, BOOLEAN cachingRuns, ULONG configuredL1Kb);

// Fills the base and each section that fits whole in `length` bytes; the rest stays as sent.
// FALSE for a buffer shorter than the base.
BOOLEAN fillDriverInfo(PUCHAR buffer, size_t length, const QB_DRIVER_STATE *state);

// QB_IOCTL_READ_TRACE on a buffer of `length` bytes; `ring` may be null (nothing to copy): the
// status word, also written.
ULONG readTraceSnapshot(PUCHAR buffer, size_t length, const QB_TRACE_RING *ring, const QB_BCD_TIME *now);

// An identifier of a remove request that the record can hold (the low 16 bits of the length):
// TRUE and the length; FALSE for one longer than the record.
BOOLEAN removeIdentifier(const QB_REMOVE_DEVICE_REQUEST *request, PUSHORT length);
