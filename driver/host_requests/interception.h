// Request interception: every request of a filter device arrives in its internal-control queue
// (SRBs of the disk class driver) or its device-control queue (pass-through requests), and is sent
// to the engine, held, or passed down to the disk unchanged.
//
// Held requests wait in four manual queues of the device: power hold (the disk is not ready, or is
// detached from the engine), stopped dispatch (a flush barrier or queue lock is in progress), flush
// barrier (the SHUTDOWN or LOCK_QUEUE SRB that started it) and pass-through hold (pass-through
// requests released from the power hold, replayed by the replay worker). A request is never held
// without a way out: a resume releases the power hold, the end of a barrier or an unlock releases
// the stopped dispatch, and hardware release purges them all.
//
// A flush barrier drains the cache's own traffic before a SHUTDOWN or LOCK_QUEUE SRB goes down:
// it waits until the device's SRB requests in flight are back. Its continuation is stored once,
// the in-flight count is checked again after storing it, and whichever side claims it (by
// compare-exchange) runs it: the barrier can neither run twice nor wait for a wake-up that came
// before it was stored.
#pragma once

#include "driver_core.h"

EVT_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtFilterIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE onFilterRequestCanceledOnQueue;

VOID passThroughDispatch(PQB_DEV_CTX device, WDFREQUEST request, ULONG controlCode, size_t inputLength);
VOID srbDispatch(PQB_DEV_CTX device, WDFREQUEST request);

NTSTATUS holdRequest(PQB_HELD_QUEUE held, WDFREQUEST request);
// The oldest held request, or null.
WDFREQUEST takeHeldRequest(PQB_HELD_QUEUE held);
VOID purgeHeldQueue(PQB_HELD_QUEUE held);

VOID replayPowerHold(PQB_DEV_CTX device);
// Work routine of the held-request replay worker: the replay and restart bits still set.
ULONG replayWork(PVOID context);
// Hardware release: every queue of the device is emptied.
VOID stopDispatch(PQB_DEV_CTX device);
// Held requests of every disk stay out of the engine until restartDispatch. `states` has one word
// per slot. The driver-owned requests still counted when the wait ended.
ULONG quiesceDispatch(PQB_DRV_CTX ctx, PULONG states);
// Every restart the quiesce took over, and every queue it stopped itself, is started again.
VOID restartDispatch(PQB_DRV_CTX ctx, PULONG states);

// Passes a request down unchanged and forgets it; a failed send completes it (deferred for SRBs).
VOID passDown(PQB_DEV_CTX device, WDFREQUEST request, BOOLEAN srb);

EVT_WDF_IO_QUEUE_STATE barrierQueueStopped;
EVT_WDF_REQUEST_COMPLETION_ROUTINE queueLockCompleted;
EVT_WDF_REQUEST_COMPLETION_ROUTINE queueUnlockCompleted;
// A SHUTDOWN SRB that the engine served has been completed (or held again): its barrier ends.
VOID shutdownServed(PQB_DEV_CTX device);
// Runs the device's pending flush barrier if this caller claims it.
VOID runPendingBarrier(PQB_DEV_CTX device);
// Whether the internal-control queue accepts requests, dispatches none and the driver owns none.
BOOLEAN queueStoppedAndIdle(WDFQUEUE queue);
