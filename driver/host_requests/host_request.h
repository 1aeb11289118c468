// Host requests: the framework requests the cache may serve, the record classification fills for
// each, and the ways such a request ends.
//
// A host request is classified into a QB_HOST_REQUEST (on the caller's stack; the engine copies
// what it keeps), submitted to the engine marked cancelable, and completed through the driver's
// completion queue, so that no completion runs inside the engine's lock or too deep in the stack.
// A request that never reaches the engine is completed the same deferred way.
//
// Cancellation: the context's lock and flags decide who completes, exactly once. While the engine
// holds a request, its cancel routine asks the engine to end it (a cancel record on the routine's
// stack naming the host record, whose memory stays while the request can be cancelled). Whoever
// takes a request back from cancellation (the drain, or a refused submission) unmarks it without
// the lock held; a cancel routine that runs meanwhile leaves the request to it, and one that is due
// but has not run yet completes it itself.
//
// A direct pass-through buffer is locked once, in the caller's context, when the request arrives,
// and recorded in the request's context; it is unlocked before the request leaves the driver
// (completed, cancelled, refused or passed down) and, failing that, in the request's cleanup. It is
// never locked again elsewhere: a worker thread runs in no caller's context.
#pragma once

#include "classify.h"
#include "driver_core.h"

// The dispatch class of a request of a filter device, with its host request and what
// classification decided beyond it; `identity` is the device's record as the request read it.
ULONG classifyFilterRequest(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity, WDFREQUEST request,
                            PQB_HOST_REQUEST record, PQB_CLASSIFY_RESULT result);

// Locks the data buffer of a direct pass-through request in the caller's context, when it is one
// the cache could serve. A buffer that cannot be locked is left unlocked: classification then
// refuses the request if it is a cache request.
VOID lockDirectPassThrough(WDFREQUEST request, PQB_REQUEST_CTX context);
// Unlocks and frees the locked buffer, if any; safe to call more than once and from any path.
VOID releaseUserBuffer(PQB_REQUEST_CTX context);
// The request context's cleanup: the last chance to unlock the buffer.
VOID EvtFilterRequestCleanup(WDFOBJECT request);
// Completes a request the driver owns, after its buffer is unlocked.
VOID completeFilterRequest(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);

// Submits to the engine, cancelable while the engine holds it. STATUS_SUCCESS: the engine owns the
// request. STATUS_PENDING: it was cancelled meanwhile and its cancel routine completes it. Any
// other status: the engine did not take it and the caller still owns it, not cancelable
// (STATUS_REQUEST_NOT_ACCEPTED when the engine gate refused it).
NTSTATUS submitWithCancel(PQB_DRV_CTX ctx, PQB_HOST_REQUEST request);
EVT_WDF_REQUEST_CANCEL cancelHostRequest;
// Takes a request back from cancellation. TRUE: the caller owns it again and completes it;
// `cancelled` says whether its cancel routine ran. FALSE: its cancel routine completes it, with the
// context's stored outcome when that is a success, else with STATUS_CANCELLED. Never holds the
// context's lock while unmarking, so a cancel routine that runs inside the unmarking cannot wait for it.
BOOLEAN reclaimFromCancel(PQB_REQUEST_CTX rc, WDFREQUEST request, PBOOLEAN cancelled);
// Completes a request the driver took back, and ends the flush barrier of a SHUTDOWN the engine served.
VOID finishHostRequest(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information);

// The deferred completion. Queueing never fails and never allocates: the request's context is the
// link. The drain, outside every engine lock, takes the request back from cancellation and completes
// it once, or sends an SRB whose disk left the engine back to the power hold.
VOID queueCompletion(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
VOID completeLater(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
VOID drainCompletions(PQB_DRV_CTX ctx);
VOID completionKick();
// Work routine of the completion worker.
ULONG completionWork(PVOID context);
