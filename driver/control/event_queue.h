// The driver's event queue: wait requests that pend on the control device until their event is
// signalled, they are cancelled, their time-out runs out, their handle is cleaned up or the driver
// goes.
//
// Pending waits live in the control device's pending collection, guarded by its spin lock, with
// eight one-byte counters (saturating at 255) of signals that found no wait. A wait belongs to the
// handle (file object) it came on: a duplicate is one of the same type, tag and handle, and a
// client's cancel reaches only the waits of its own handle. A wait leaves the collection and then
// goes through claimControlCompletion, so exactly one side completes it: whoever takes it, or the
// cancel routine that the framework runs meanwhile. A cancel that comes before the wait is queued
// is seen when it is queued. Signalling is allowed up to DISPATCH_LEVEL.
#pragma once

#include "driver_core.h"

// QB_IOCTL_WAIT_EVENT and QB_IOCTL_CANCEL_EVENT, under the control device's wait lock: TRUE when
// the dispatcher is to complete the request now, with `*status` and `*information`; FALSE when the
// wait pends.
BOOLEAN eventRequest(ULONG code, WDFREQUEST request, PQB_EVENT_REQUEST record, NTSTATUS *status,
                     ULONG_PTR *information);
// A null tag signals the type; a non-null one cancels the waits of that type and tag. TRUE when a
// wait was completed.
BOOLEAN signalEvent(ULONG type, ULONG64 tag);
// Completes every pending wait with status 2 and disarms the time-out record.
ULONG cancelAllWaits();
// Completes the pending waits of a file object that is cleaned up.
VOID completeFileWaits(WDFFILEOBJECT fileObject);
// The cancel routine's part for a wait or cancel-event request.
VOID cancelWaitRequest(WDFREQUEST request);
// The timed callback of the control device's time-out record: one tick of the pending waits.
VOID onWaitTick(WDFMEMORY record, ULONG64 context);
