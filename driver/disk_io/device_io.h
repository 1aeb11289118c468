// The device I/O layer's per-disk side: the queue of SRB requests built for a disk's VRPs, the kick
// that sends them, the count of those in flight (which the flush barrier waits on), the release of
// a frozen port queue, the synchronous VRP and the VRP trace ring.
//
// Requests are not sent where they are built: they wait in the disk's VRP queue until a kick. A
// kick runs inline when the kernel stack and IRQL allow it (the same rule as inline completion),
// else on the VRP kick worker. A disk is skipped while its send lock word is held (a resume is
// sending or replaying, or the disk waits for re-evaluation); whoever holds the word sends what is
// queued. Requests of the driver itself are sent only at PASSIVE_LEVEL.
//
// The in-flight count goes up before a request is sent, so a completion inside the send can never
// make it fall to 0 early, and down exactly once for each (at its completion, or at once when the
// send failed); the request that brings it back to 0 runs a pending flush barrier.
//
// An SRB that comes back with a frozen port queue makes the disk hold every further send until a
// release SRB has completed successfully. One release is out at a time (claimed by compare-exchange).
// A release that fails or cannot be sent is tried again at the next kick, and every second on the
// kick worker while some disk stays frozen; a frozen disk is released even when nothing of the
// cache waits, since the class driver's own requests wait behind the freeze too. A kick that finds
// the send lock word taken leaves its work to the holder, who looks again after letting it go.
#pragma once

#include "driver_core.h"

struct _QB_VRP_STATE;

// The calls the layer makes upward: to the host side (completions, a disk's readiness, the flush
// barrier, what it reads of a host record, the length of a command block) and to cache control (the
// engine's notifications). The driver's entry sets them once, before the first disk comes.
typedef struct _QB_DEVICE_IO_CALLS
{
    VOID (*completionKick)();
    BOOLEAN (*isDeviceReady)(PQB_DEV_CTX device, BOOLEAN flag);
    VOID (*runPendingBarrier)(PQB_DEV_CTX device);
    VOID (*processEngineNotifications)(PQB_DRV_CTX ctx);
    ULONG (*cdbGroupLength)(UCHAR operationCode);
    // Of the host request of a VRP's state; null or 0 for a synchronous VRP: the SRB it came as, the
    // SRB's flags (with 0x8000000 for an SRB) and the start of its data as the host record keeps it.
    PSCSI_REQUEST_BLOCK (*hostSrbOf)(struct _QB_VRP_STATE *state);
    ULONG (*hostSrbFlags)(struct _QB_VRP_STATE *state);
    PVOID (*hostDataBuffer)(struct _QB_VRP_STATE *state);
} QB_DEVICE_IO_CALLS;

VOID setDeviceIoCalls(const QB_DEVICE_IO_CALLS *calls);
const QB_DEVICE_IO_CALLS *deviceIoCalls();

VOID vrpKick();
// Work routine of the VRP kick worker.
ULONG vrpKickWork(PVOID context);
VOID kickAllDisks(PQB_DRV_CTX ctx);
// 1 when the disk's queue was sent.
ULONG kickDisk(PQB_DEV_CTX device);
// With the send lock word held.
VOID sendQueued(PQB_DEV_CTX device);
// The completion routine of every SRB request of the cache; its context is the VRP's state.
EVT_WDF_REQUEST_COMPLETION_ROUTINE srbCompleted;
// The port reported a frozen queue: the disk sends nothing more until a release succeeded.
VOID noteQueueFrozen(PQB_DEV_CTX device);
// One sent SRB request of the cache is back: the in-flight count, and the flush barrier waiting on it.
VOID srbRequestDone(PQB_DEV_CTX device);
// A request of the disk's I/O target whose next stack location carries srb (Argument1) and
// context (Argument4) as an internal device control, with the priority hint unless the driver's
// values turn hints off. Nothing is left behind when it fails.
NTSTATUS createSrbRequest(PQB_DEV_CTX device, IO_PRIORITY_HINT hint, PSCSI_REQUEST_BLOCK srb, PVOID context,
                          WDFREQUEST *request, PIRP *irp);
NTSTATUS buildRelease(PQB_DEV_CTX device);
EVT_WDF_REQUEST_COMPLETION_ROUTINE releaseCompleted;
// At hardware release: sent I/O drains, queued requests are aborted. PASSIVE_LEVEL.
VOID stopDiskIo(PQB_DEV_CTX device, BOOLEAN surpriseRemoved);

// The device of a slot when the cache may send it requests now, or null.
PQB_DEV_CTX deviceForSlot(PQB_DRV_CTX ctx, LONG slot);
VOID markDeviceBusy(PQB_DEV_CTX device);

// The send lock word. A try never waits; a take at PASSIVE_LEVEL sleeps 100 ms between attempts.
BOOLEAN tryTakeSendLock(PQB_DEV_CTX device);
VOID takeSendLock(PQB_DEV_CTX device);
VOID releaseSendLock(PQB_DEV_CTX device);
