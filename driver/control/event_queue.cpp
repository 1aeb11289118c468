/*
 * Holds clients' wait requests until something ends them, and answers a wait at once when a signal
 * was already counted. eventRequest either completes a request or puts it in the control device's
 * pending collection; signals, cancels, handle cleanup and the timer tick then walk that
 * collection under the control spin lock and take out what they finish. Each of them asks
 * claimControlCompletion before completing, while cancelWaitRequest settles the same question
 * through the flags in the request context. Where both locks are needed, the control lock is taken
 * before the request context lock. The timer is armed when a wait with a time-out is queued, and
 * it is disarmed when a tick finds nothing left to count down or the collection empties.
 */
#include "event_queue.h"

#include "control_device.h"
#include "driver_core.h"

namespace
{

constexpr ULONG_PTR kEventRequestBytes = sizeof(QB_EVENT_REQUEST);
// Stopping at the limit matters because a one-byte counter would wrap from 255 to 0, which reads
// as "no signal".
constexpr UCHAR kCounterLimit = 255;

// Null when the input buffer cannot be retrieved or is too short; the callers must be ready for a
// pending request without a readable record.
PQB_EVENT_REQUEST bufferOf(WDFREQUEST request)
{
    PVOID buffer = nullptr;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, kEventRequestBytes, &buffer, nullptr)))
        return nullptr;
    return static_cast<PQB_EVENT_REQUEST>(buffer);
}

PQB_CTRL_DEV_CTX controlContext()
{
    return driverContext()->controlDevice;
}

// Under the control spin lock.
VOID countSignal(PQB_CTRL_DEV_CTX control, ULONG type)
{
    // `type` indexes the array unchecked, so the caller must have compared it with QB_EVENT_TYPES.
    if (control->signals[type] < kCounterLimit)
        ++control->signals[type];
}

// Under the control spin lock: takes the request out of the pending collection; FALSE when it is
// not there.
BOOLEAN takePending(PQB_CTRL_DEV_CTX control, WDFREQUEST request)
{
    // The index stays valid between finding and removing the item because the lock is held
    // throughout.
    for (ULONG i = 0;; ++i)
    {
        WDFOBJECT item = WdfCollectionGetItem(control->pendingWaits, i);
        if (!item)
            return FALSE;
        if (item == request)
        {
            WdfCollectionRemoveItem(control->pendingWaits, i);
            return TRUE;
        }
    }
}

// Under the control spin lock: takes the wait at `index` out of the collection with its final
// status word, and completes it unless the cancel routine now owns it.
VOID finishPending(PQB_CTRL_DEV_CTX control, ULONG index, WDFREQUEST request, PQB_EVENT_REQUEST wait,
                   ULONG statusWord, NTSTATUS status)
{
    // Removing the request drops the collection's reference, so this one keeps the handle valid
    // until the last use below.
    WdfObjectReference(request);
    WdfCollectionRemoveItem(control->pendingWaits, index);
    // Bytes are returned only with a success status and a readable record.
    ULONG_PTR information = NT_SUCCESS(status) && wait ? kEventRequestBytes : 0;
    // Must be written before the claim: if the cancel routine owns the request, it may complete it
    // at any moment afterwards.
    if (wait)
        wait->header.status = statusWord;
    // On FALSE the cancel routine completes the request with the outcome handed over here.
    if (claimControlCompletion(request, status, information))
        WdfRequestCompleteWithInformation(request, status, information);
    WdfObjectDereference(request);
}

// Signals (tag 0) or cancels (tag non-zero) the waits of `type`; with a file object only that
// handle's waits. A driver-wide signal that finds no wait is counted. TRUE when a wait completed.
BOOLEAN signalWaits(PQB_CTRL_DEV_CTX control, ULONG type, ULONG64 tag, WDFFILEOBJECT file)
{
    if (type >= QB_EVENT_TYPES || !control)
        return FALSE;
    // The tag picks the mode. A signal ignores the tags of the waits and ends every match by type,
    // while a cancel needs an equal tag.
    const BOOLEAN cancel = tag != 0;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = control->device;
    WDFCOLLECTION done = nullptr;
    // Without this list no wait can be collected for completion. A driver-wide signal is then
    // counted for a later wait; a cancel or a signal bound to one handle is dropped.
    if (!NT_SUCCESS(WdfCollectionCreate(&attributes, &done)))
    {
        if (!cancel && !file)
        {
            WdfSpinLockAcquire(control->lock);
            countSignal(control, type);
            WdfSpinLockRelease(control->lock);
        }
        return FALSE;
    }
    BOOLEAN matched = FALSE;
    WdfSpinLockAcquire(control->lock);
    for (ULONG i = 0;;)
    {
        auto request = static_cast<WDFREQUEST>(WdfCollectionGetItem(control->pendingWaits, i));
        if (!request)
            break;
        PQB_EVENT_REQUEST wait = bufferOf(request);
        if (!wait || wait->Type != type || (cancel && wait->Tag != tag) ||
            (file && WdfRequestGetFileObject(request) != file))
        {
            // The index moves on only past a wait that stays; a removal shifts the following items
            // down into the current index.
            ++i;
            continue;
        }
        // Set before the claim, so a wait that the cancel routine is about to finish still counts
        // as found and the signal is not counted as well.
        matched = TRUE;
        WdfObjectReference(request);
        WdfCollectionRemoveItem(control->pendingWaits, i);
        wait->header.status = cancel ? QB_IOCTL_STATUS_CANCELLED : QB_IOCTL_STATUS_SUCCESS;
        // The claim comes first, so the list holds just the requests this call must complete. If
        // the list cannot take one, it is completed on the spot, as nothing else would find it
        // again.
        if (claimControlCompletion(request, STATUS_SUCCESS, kEventRequestBytes) &&
            !NT_SUCCESS(WdfCollectionAdd(done, request)))
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kEventRequestBytes);
        WdfObjectDereference(request);
    }
    // Counted under the same lock hold as the scan. Otherwise a wait could be queued in between,
    // see no signal and miss this one.
    if (!matched && !cancel && !file)
        countSignal(control, type);
    BOOLEAN empty = WdfCollectionGetCount(control->pendingWaits) == 0;
    WdfSpinLockRelease(control->lock);
    if (empty)
        disarmTimedCallback(&control->driverContext->timer, control->timedCallback);

    BOOLEAN completed = FALSE;
    // Completion waits until the spin lock is released. The extra reference keeps the handle valid
    // after it leaves the list.
    while (auto request = static_cast<WDFREQUEST>(WdfCollectionGetFirstItem(done)))
    {
        WdfObjectReference(request);
        WdfCollectionRemoveItem(done, 0);
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, kEventRequestBytes);
        WdfObjectDereference(request);
        completed = TRUE;
    }
    WdfObjectDelete(done);
    return completed || matched;
}

} // namespace

BOOLEAN eventRequest(ULONG code, WDFREQUEST request, PQB_EVENT_REQUEST record, NTSTATUS *status,
                     ULONG_PTR *information)
{
    *status = STATUS_SUCCESS;
    *information = kEventRequestBytes;
    PQB_CTRL_DEV_CTX control = controlContext();
    WDFFILEOBJECT file = WdfRequestGetFileObject(request);
    if (code == QB_IOCTL_CANCEL_EVENT)
    {
        // A client reaches only the waits of its own handle, and its signal is not kept for others.
        BOOLEAN found = signalWaits(control, record->Type, record->Tag, file);
        // The cancel request itself is completed at once either way; the status word tells whether
        // a wait of this handle matched.
        record->header.status = found ? QB_IOCTL_STATUS_SUCCESS : QB_IOCTL_STATUS_REFUSED;
        return TRUE;
    }
    // Guards the index into the signal counters below.
    if (record->Type >= QB_EVENT_TYPES)
    {
        record->header.status = QB_IOCTL_STATUS_INVALID_PARAMETER;
        return TRUE;
    }
    BOOLEAN pends = FALSE;
    // Held from the duplicate search until the request is queued, so no signal can slip in between
    // the look at the counter and the queueing.
    WdfSpinLockAcquire(control->lock);
    BOOLEAN duplicate = FALSE;
    for (ULONG i = 0;; ++i)
    {
        auto other = static_cast<WDFREQUEST>(WdfCollectionGetItem(control->pendingWaits, i));
        if (!other)
            break;
        PQB_EVENT_REQUEST wait = bufferOf(other);
        if (wait && wait->Type == record->Type && wait->Tag == record->Tag &&
            WdfRequestGetFileObject(other) == file)
        {
            duplicate = TRUE;
            break;
        }
    }
    if (duplicate)
    {
        // The new request is refused; the earlier wait stays pending.
        record->header.status = QB_IOCTL_STATUS_FAILED;
    }
    else if (record->Type == 3 || record->Type == 4)
    {
        // These two types succeed immediately: they neither pend nor use up a counted signal.
        record->header.status = QB_IOCTL_STATUS_SUCCESS;
    }
    else if (control->signals[record->Type])
    {
        // One wait uses up the whole count: after three signals without a wait, the next wait
        // succeeds and the one after it pends.
        control->signals[record->Type] = 0;
        record->header.status = QB_IOCTL_STATUS_SUCCESS;
    }
    else
    {
        // A cancel that came before the wait is queued has left its mark; the wait ends with it.
        PQB_REQUEST_CTX rc = getRequestContext(request);
        KIRQL irql = lockRequestContext(rc);
        BOOLEAN cancelled = (readShared(&rc->flags) & QB_RQ_CANCEL_RAN) != 0;
        unlockRequestContext(rc, irql);
        if (cancelled)
        {
            *status = STATUS_CANCELLED;
            *information = 0;
        }
        else if (!NT_SUCCESS(WdfCollectionAdd(control->pendingWaits, request)))
        {
            // It could never be found again: refused at once rather than left without an end.
            record->header.status = QB_IOCTL_STATUS_FAILED;
        }
        else
        {
            record->header.status = 0;
            // A time-out of 0 means no limit, so such a wait does not need the timer.
            if (record->Timeout)
                armTimedCallback(&control->driverContext->timer, control->timedCallback, 1);
            pends = TRUE;
        }
    }
    WdfSpinLockRelease(control->lock);
    // Once the lock is released, a pending request may already be completed by another thread, so
    // neither it nor its record may be touched after FALSE.
    return !pends;
}

BOOLEAN signalEvent(ULONG type, ULONG64 tag)
{
    // With no file object the signal or cancel reaches the waits of every handle.
    return signalWaits(controlContext(), type, tag, nullptr);
}

ULONG cancelAllWaits()
{
    PQB_CTRL_DEV_CTX control = controlContext();
    if (!control)
        return 0;
    WdfSpinLockAcquire(control->lock);
    // Takes the first item each time; finishPending removes it, which is what ends the loop.
    while (auto request = static_cast<WDFREQUEST>(WdfCollectionGetFirstItem(control->pendingWaits)))
    {
        PQB_EVENT_REQUEST wait = bufferOf(request);
        // A wait without a readable record cannot carry a status word, so it ends with
        // STATUS_CANCELLED and no data.
        finishPending(control, 0, request, wait, QB_IOCTL_STATUS_CANCELLED,
                      wait ? STATUS_SUCCESS : STATUS_CANCELLED);
    }
    WdfSpinLockRelease(control->lock);
    return disarmTimedCallback(&control->driverContext->timer, control->timedCallback);
}

VOID completeFileWaits(WDFFILEOBJECT fileObject)
{
    PQB_CTRL_DEV_CTX control = controlContext();
    if (!control)
        return;
    WdfSpinLockAcquire(control->lock);
    for (ULONG i = 0;;)
    {
        auto request = static_cast<WDFREQUEST>(WdfCollectionGetItem(control->pendingWaits, i));
        if (!request)
            break;
        if (WdfRequestGetFileObject(request) != fileObject)
        {
            ++i;
            continue;
        }
        // The null record means no status word is written and no bytes are returned. The index
        // stays, as the next item moves into this place.
        finishPending(control, i, request, nullptr, 0, STATUS_FILE_FORCED_CLOSED);
    }
    BOOLEAN empty = WdfCollectionGetCount(control->pendingWaits) == 0;
    WdfSpinLockRelease(control->lock);
    if (empty)
        disarmTimedCallback(&control->driverContext->timer, control->timedCallback);
}

VOID cancelWaitRequest(WDFREQUEST request)
{
    PQB_CTRL_DEV_CTX control = controlContext();
    PQB_REQUEST_CTX rc = getRequestContext(request);
    BOOLEAN complete = FALSE;
    BOOLEAN removed = FALSE;
    NTSTATUS status = STATUS_CANCELLED;
    ULONG_PTR information = 0;
    WdfSpinLockAcquire(control->lock);
    KIRQL irql = lockRequestContext(rc);
    // The mark is set under the request context lock, where eventRequest looks for it before
    // queueing.
    orShared(&rc->flags, QB_RQ_CANCEL_RAN | QB_RQ_CANCELLING);
    if (!(readShared(&rc->flags) & QB_RQ_CANCELABLE))
    {
        // Whoever took it stored its outcome and left the completion to this routine.
        complete = TRUE;
        status = rc->status;
        information = static_cast<ULONG_PTR>(rc->information);
    }
    else if (takePending(control, request))
    {
        removed = complete = TRUE;
        // Cleared once the request is taken, so it no longer counts as cancelable and this routine
        // is its one owner.
        andShared(&rc->flags, ~ULONG(QB_RQ_CANCELABLE));
    }
    // Otherwise the dispatcher still has it and finds the mark.
    if (complete)
        orShared(&rc->flags, QB_RQ_DONE);
    andShared(&rc->flags, ~ULONG(QB_RQ_CANCELLING));
    unlockRequestContext(rc, irql);
    BOOLEAN empty = WdfCollectionGetCount(control->pendingWaits) == 0;
    WdfSpinLockRelease(control->lock);
    // Only a removal made here can have emptied the collection on behalf of this call.
    if (removed && empty)
        disarmTimedCallback(&control->driverContext->timer, control->timedCallback);
    // Runs with both locks released. When nothing was taken, eventRequest finds the mark and ends
    // the wait with STATUS_CANCELLED.
    if (complete)
        WdfRequestCompleteWithInformation(request, status, information);
}

VOID onWaitTick(WDFMEMORY record, ULONG64 context)
{
    auto control = reinterpret_cast<PQB_CTRL_DEV_CTX>(context);
    if (!control)
        control = controlContext();
    if (!control)
        return;
    BOOLEAN keepTicking = FALSE;
    WdfSpinLockAcquire(control->lock);
    for (ULONG i = 0;;)
    {
        auto request = static_cast<WDFREQUEST>(WdfCollectionGetItem(control->pendingWaits, i));
        if (!request)
            break;
        PQB_EVENT_REQUEST wait = bufferOf(request);
        // The time left cannot be read this time, so the wait is kept and the timer goes on to try
        // again at the next tick.
        if (!wait)
        {
            keepTicking = TRUE;
            ++i;
            continue;
        }
        if (wait->Timeout == 0)
        {
            ++i;
            continue;
        }
        // The count runs down in the request's own record. With a time-out of 2, the first tick
        // leaves 1 and keeps the timer going, and the second reaches 0 and ends the wait with the
        // time-out status word.
        if (--wait->Timeout)
        {
            keepTicking = TRUE;
            ++i;
            continue;
        }
        finishPending(control, i, request, wait, QB_IOCTL_STATUS_TIMEOUT, STATUS_SUCCESS);
    }
    BOOLEAN pending = WdfCollectionGetCount(control->pendingWaits) != 0;
    WdfSpinLockRelease(control->lock);
    // The callback is armed again for one tick at a time. If only waits without a limit remain it
    // stops, and eventRequest arms it again for the next wait that has one.
    if (pending && keepTicking)
        armTimedCallback(&control->driverContext->timer, record, 1);
    else
        disarmTimedCallback(&control->driverContext->timer, record);
}
