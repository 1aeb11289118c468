#include "host_request.h"

#include "driver_control.h"
#include "host_record.h"
#include "interception.h"
#include "driver_core.h"

#include "ntddscsi.h"

#include <cstring>

namespace
{

VOID finish(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    if (status == STATUS_CANCELLED)
        InterlockedIncrement(reinterpret_cast<LONG volatile *>(&ctx->requestsCompletedCancelled));
    completeFilterRequest(request, status, information);
}

VOID setFlags(PQB_REQUEST_CTX rc, ULONG bits)
{
    orShared(&rc->flags, bits);
}

VOID clearFlags(PQB_REQUEST_CTX rc, ULONG bits)
{
    andShared(&rc->flags, ~bits);
}

ULONG readFlags(PQB_REQUEST_CTX rc)
{
    return readShared(&rc->flags);
}

// Completions queued while this thread submits a request of its own: the thread completes them
// itself once the engine is left, so a hit ends on the thread that sent it rather than on another
// thread draining the shared list while the sender sleeps on its event. Newest first.
struct LocalCompletions
{
    PQB_REQUEST_CTX head = nullptr;
    ULONG submitting = 0;
};
thread_local LocalCompletions t_local;

VOID pushShared(PQB_DRV_CTX ctx, PQB_REQUEST_CTX rc)
{
    auto head = reinterpret_cast<PQB_REQUEST_CTX volatile *>(&ctx->completionList);
    PQB_REQUEST_CTX next = __atomic_load_n(head, __ATOMIC_SEQ_CST);
    do
    {
        rc->completionNext = next;
    } while (!__atomic_compare_exchange_n(head, &next, rc, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    InterlockedExchange(reinterpret_cast<LONG volatile *>(&ctx->completionPending), 1);
}

VOID completeQueued(PQB_DRV_CTX ctx, PQB_REQUEST_CTX rc);

// Newest first as pushed: turned around, so requests complete in the order they were queued.
PQB_REQUEST_CTX oldestFirst(PQB_REQUEST_CTX list)
{
    PQB_REQUEST_CTX ordered = nullptr;
    while (list)
    {
        PQB_REQUEST_CTX next = list->completionNext;
        list->completionNext = ordered;
        ordered = list;
        list = next;
    }
    return ordered;
}

VOID completeInOrder(PQB_DRV_CTX ctx, PQB_REQUEST_CTX ordered)
{
    while (ordered)
    {
        PQB_REQUEST_CTX rc = ordered;
        ordered = rc->completionNext;
        rc->completionNext = nullptr;
        completeQueued(ctx, rc);
    }
}

// After a submit: this thread's completions, inline, or to the shared list and its worker when the
// stack has no room left.
VOID drainLocal(PQB_DRV_CTX ctx)
{
    while (PQB_REQUEST_CTX list = t_local.head)
    {
        t_local.head = nullptr;
        PQB_REQUEST_CTX ordered = oldestFirst(list);
        if (!mayRunInline(ctx))
        {
            while (ordered)
            {
                PQB_REQUEST_CTX rc = ordered;
                ordered = rc->completionNext;
                pushShared(ctx, rc);
            }
            kickWorker(&ctx->completionWorker);
            return;
        }
        completeInOrder(ctx, ordered);
    }
}

ULONG submitOwn(PQB_DRV_CTX ctx, PQB_HOST_REQUEST request)
{
    ++t_local.submitting;
    ULONG taken = submitToEngine(ctx, request);
    --t_local.submitting;
    drainLocal(ctx);
    return taken;
}

} // namespace

ULONG classifyFilterRequest(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity, WDFREQUEST request,
                            PQB_HOST_REQUEST record, PQB_CLASSIFY_RESULT result)
{
    QB_CLASSIFY_DISK disk;
    describeDisk(device->driverContext, device, identity, &disk);
    std::memset(record, 0, sizeof(*record));
    ULONG cls = classifyRequest(request, &disk, record, result);
    // Completion and sense copies use only the areas classification checked.
    if (PQB_REQUEST_CTX rc = getRequestContext(request))
    {
        rc->dataOffset = result->dataOffset;
        rc->senseOffset = result->senseOffset;
        rc->senseLength = result->senseLength;
    }
    return cls;
}

VOID lockDirectPassThrough(WDFREQUEST request, PQB_REQUEST_CTX context)
{
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(request, &params);
    if (params.Type != WdfRequestTypeDeviceControl)
        return;
    ULONG code = params.Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_SCSI_PASS_THROUGH_DIRECT && code != IOCTL_ATA_PASS_THROUGH_DIRECT)
        return;
    // Probing needs the caller's address space, which only its own thread at PASSIVE_LEVEL has.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL || context->mdl)
        return;
    PVOID buffer = nullptr;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &buffer, &length)))
        return;
    QB_PASS_THROUGH_INPUT input{};
    input.controlCode = code;
    input.buffer = static_cast<const UCHAR *>(buffer);
    input.inputLength = static_cast<ULONG>(params.Parameters.DeviceIoControl.InputBufferLength);
    input.outputLength = static_cast<ULONG>(params.Parameters.DeviceIoControl.OutputBufferLength);
    input.is32Bit = WdfRequestIsFrom32BitProcess(request);
    PVOID data = nullptr;
    ULONG bytes = 0;
    LOCK_OPERATION operation = IoReadAccess;
    if (!directBufferLock(&input, &data, &bytes, &operation))
        return;
    PMDL mdl = IoAllocateMdl(data, bytes, FALSE, TRUE, nullptr);
    if (!mdl)
        return;
    KPROCESSOR_MODE mode = WdfRequestGetRequestorMode(request);
    __try
    {
        MmProbeAndLockPages(mdl, mode, operation);
    }
    __except (EXCEPTION_EXECUTE_HANDLER)
    {
        IoFreeMdl(mdl);
        return;
    }
    context->controlCode = code;
    context->requestorMode = static_cast<UCHAR>(mode);
    context->userBuffer = data;
    context->userLength = bytes;
    context->lockOperation = operation;
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&context->mdl), mdl);
}

VOID releaseUserBuffer(PQB_REQUEST_CTX context)
{
    if (!context)
        return;
    auto mdl = static_cast<PMDL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&context->mdl), nullptr));
    if (!mdl)
        return;
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

VOID EvtFilterRequestCleanup(WDFOBJECT request)
{
    PQB_REQUEST_CTX rc = getRequestContext(request);
    releaseUserBuffer(rc);
    if (rc)
        releaseRecordHold(rc);
}

VOID completeFilterRequest(WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    // The caller's buffer goes back before the request does: its owner may reuse it at once.
    releaseUserBuffer(getRequestContext(request));
    WdfRequestCompleteWithInformation(request, status, information);
}

NTSTATUS submitWithCancel(PQB_DRV_CTX ctx, PQB_HOST_REQUEST request)
{
    // A closed gate would refuse anyway; the request is then never made cancelable.
    if (!engineGateOpen(ctx))
        return STATUS_REQUEST_NOT_ACCEPTED;
    WDFREQUEST handle = request->request;
    PQB_REQUEST_CTX rc = handle ? getRequestContext(handle) : nullptr;
    if (rc)
    {
        if (!rc->lockReady)
        {
            KeInitializeSpinLock(&rc->lock);
            rc->lockReady = TRUE;
        }
        KIRQL irql = lockRequestContext(rc);
        NTSTATUS status = WdfRequestMarkCancelableEx(handle, cancelHostRequest);
        if (!NT_SUCCESS(status))
        {
            setFlags(rc, QB_RQ_DONE);
            unlockRequestContext(rc, irql);
            return status;
        }
        setFlags(rc, QB_RQ_CANCELABLE | QB_RQ_SUBMITTED);
        unlockRequestContext(rc, irql);
    }
    if (submitOwn(ctx, request))
        return STATUS_SUCCESS;
    if (!rc)
        return STATUS_REQUEST_NOT_ACCEPTED;

    // The engine never had the request: take it back from cancellation.
    KIRQL irql = lockRequestContext(rc);
    clearFlags(rc, QB_RQ_SUBMITTED);
    unlockRequestContext(rc, irql);
    BOOLEAN cancelled = FALSE;
    if (!reclaimFromCancel(rc, handle, &cancelled))
        return STATUS_PENDING; // its cancel routine completes it
    return cancelled ? STATUS_CANCELLED : STATUS_REQUEST_NOT_ACCEPTED;
}

BOOLEAN reclaimFromCancel(PQB_REQUEST_CTX rc, WDFREQUEST request, PBOOLEAN cancelled)
{
    *cancelled = FALSE;
    if (!rc->lockReady)
    {
        releaseRecordHold(rc); // never made cancelable
        return TRUE;
    }
    KIRQL irql = lockRequestContext(rc);
    ULONG flags = readFlags(rc);
    if (!(flags & QB_RQ_CANCELABLE) || (flags & QB_RQ_CANCEL_RAN))
    {
        // Its cancel routine, if it ran, left the request to whoever holds it now.
        clearFlags(rc, QB_RQ_CANCELABLE);
        *cancelled = (flags & QB_RQ_CANCEL_RAN) != 0;
        unlockRequestContext(rc, irql);
        releaseRecordHold(rc);
        return TRUE;
    }
    // The cancel routine may run inside the unmarking, on this thread: the lock is not held over it.
    setFlags(rc, QB_RQ_UNMARKING);
    unlockRequestContext(rc, irql);
    NTSTATUS status = WdfRequestUnmarkCancelable(request);
    irql = lockRequestContext(rc);
    clearFlags(rc, QB_RQ_UNMARKING | QB_RQ_CANCELABLE);
    BOOLEAN owned = TRUE;
    if (status == STATUS_CANCELLED)
    {
        if (readFlags(rc) & QB_RQ_CANCEL_RAN)
            *cancelled = TRUE;
        else
        {
            setFlags(rc, QB_RQ_LEFT_TO_CANCEL);
            owned = FALSE;
        }
    }
    unlockRequestContext(rc, irql);
    // No cancel can name the record from here on: the routine has run, never will, or will only
    // complete the request.
    releaseRecordHold(rc);
    return owned;
}

VOID cancelHostRequest(WDFREQUEST request)
{
    PQB_DRV_CTX ctx = driverContext();
    PQB_REQUEST_CTX rc = getRequestContext(request);
    KIRQL irql = lockRequestContext(rc);
    InterlockedIncrement(reinterpret_cast<LONG volatile *>(&ctx->engineRequestsCancelled));
    setFlags(rc, QB_RQ_CANCEL_RAN | QB_RQ_CANCELLING);
    ULONG flags = readFlags(rc);
    if (flags & QB_RQ_LEFT_TO_CANCEL)
    {
        // Taken back from the engine after this routine was due: it ends here, cancelled unless it
        // succeeded.
        NTSTATUS status = STATUS_CANCELLED;
        ULONG_PTR information = 0;
        if ((flags & QB_RQ_COMPLETING) && !(flags & QB_RQ_BACK_TO_HOLD) && NT_SUCCESS(rc->status))
        {
            status = rc->status;
            information = static_cast<ULONG_PTR>(rc->information);
        }
        clearFlags(rc, QB_RQ_CANCELLING | QB_RQ_LEFT_TO_CANCEL | QB_RQ_BACK_TO_HOLD);
        setFlags(rc, QB_RQ_DONE);
        unlockRequestContext(rc, irql);
        finishHostRequest(ctx, request, status, information);
        return;
    }
    if ((flags & QB_RQ_CANCELABLE) && (flags & QB_RQ_SUBMITTED) &&
        !(flags & (QB_RQ_COMPLETING | QB_RQ_UNMARKING)))
    {
        // The engine owns the request: ask it to end it. A record it does not know (none yet, or one
        // it already ended) is answered as not accepted, and the request ends its own way.
        QB_HOST_REQUEST cancel;
        initDriverRequest(&cancel, QB_OP_CANCEL, 0, cancelDone, rc);
        cancel.source.disk.blockAddress =
            reinterpret_cast<ULONGLONG>(__atomic_load_n(&rc->hostRecord, __ATOMIC_SEQ_CST));
        rc->cancelRecord = &cancel;
        submitToEngine(ctx, &cancel);
        // Whether or not the engine took it, the record dies with this frame.
        rc->cancelRecord = nullptr;
    }
    // Otherwise whoever takes the request back from cancellation finds this routine ran.
    clearFlags(rc, QB_RQ_CANCELLING);
    unlockRequestContext(rc, irql);
    completionKick();
}

VOID finishHostRequest(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    PQB_REQUEST_CTX rc = getRequestContext(request);
    // The device outlives the request; the request does not outlive its completion.
    PQB_DEV_CTX device = nullptr;
    if (rc && (readFlags(rc) & QB_RQ_SHUTDOWN_SERVED))
        if (WDFQUEUE queue = WdfRequestGetIoQueue(request))
            device = getDeviceContext(WdfIoQueueGetDevice(queue));
    finish(ctx, request, status, information);
    if (device)
        shutdownServed(device);
}

namespace
{
// The request's end noted in its context, or the request finished at once when it has none (it was
// never cancelable, and has nothing to be queued by).
PQB_REQUEST_CTX noteCompletion(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    PQB_REQUEST_CTX rc = getRequestContext(request);
    if (!rc)
    {
        finish(ctx, request, status, information);
        return nullptr;
    }
    rc->request = request;
    rc->status = status;
    rc->information = information;
    return rc;
}
} // namespace

VOID queueCompletion(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    PQB_REQUEST_CTX rc = noteCompletion(ctx, request, status, information);
    if (!rc)
        return;
    if (t_local.submitting)
    {
        rc->completionNext = t_local.head;
        t_local.head = rc;
        return;
    }
    pushShared(ctx, rc);
}

VOID completeLater(PQB_DRV_CTX ctx, WDFREQUEST request, NTSTATUS status, ULONG_PTR information)
{
    if (PQB_REQUEST_CTX rc = getRequestContext(request))
        setFlags(rc, QB_RQ_COMPLETING);
    // Later is on the worker, never in a submitting thread's own drain.
    if (PQB_REQUEST_CTX rc = noteCompletion(ctx, request, status, information))
        pushShared(ctx, rc);
    kickWorker(&ctx->completionWorker);
}

namespace
{

// An SRB whose disk left the engine while the engine had it waits for the disk again.
VOID holdAgain(PQB_DRV_CTX ctx, WDFREQUEST request, PQB_REQUEST_CTX rc)
{
    WDFQUEUE queue = WdfRequestGetIoQueue(request);
    PQB_DEV_CTX device = queue ? getDeviceContext(WdfIoQueueGetDevice(queue)) : nullptr;
    BOOLEAN shutdown = (readFlags(rc) & QB_RQ_SHUTDOWN_SERVED) != 0;
    // It starts afresh when it is dispatched again.
    writeShared(&rc->flags, 0);
    releaseRecordHold(rc);
    rc->status = 0;
    rc->information = 0;
    NTSTATUS status =
        device ? holdRequest(&device->held[QB_HELD_POWER], request) : STATUS_DEVICE_NOT_CONNECTED;
    if (!NT_SUCCESS(status))
    {
        if (PSCSI_REQUEST_BLOCK srb = requestSrb(request))
            srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        setFlags(rc, QB_RQ_DONE);
        finish(ctx, request, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    if (!device)
        return;
    // Its barrier, if it was a SHUTDOWN, starts again with it.
    if (shutdown)
        shutdownServed(device);
    // A resume that came meanwhile has replayed the hold already.
    if (NT_SUCCESS(status) && !readShared(&device->detachedMask))
        replayPowerHold(device);
}

VOID completeQueued(PQB_DRV_CTX ctx, PQB_REQUEST_CTX rc)
{
    WDFREQUEST request = rc->request;
    BOOLEAN cancelled = FALSE;
    if (!reclaimFromCancel(rc, request, &cancelled))
        return; // its cancel routine completes it
    NTSTATUS status = rc->status;
    ULONG_PTR information = static_cast<ULONG_PTR>(rc->information);
    ULONG flags = readFlags(rc);
    if (cancelled && (!NT_SUCCESS(status) || (flags & QB_RQ_BACK_TO_HOLD)))
    {
        status = STATUS_CANCELLED;
        information = 0;
        clearFlags(rc, QB_RQ_BACK_TO_HOLD);
    }
    else if (flags & QB_RQ_BACK_TO_HOLD)
    {
        holdAgain(ctx, request, rc);
        return;
    }
    setFlags(rc, QB_RQ_DONE);
    finishHostRequest(ctx, request, status, information);
}

} // namespace

VOID drainCompletions(PQB_DRV_CTX ctx)
{
    auto pending = reinterpret_cast<LONG volatile *>(&ctx->completionPending);
    auto head = reinterpret_cast<PQB_REQUEST_CTX volatile *>(&ctx->completionList);
    // Looked at before it is claimed: a claim writes the word every processor's kick reads.
    while (readShared(&ctx->completionPending) && InterlockedCompareExchange(pending, 0, 1) == 1)
        completeInOrder(ctx, oldestFirst(__atomic_exchange_n(head, nullptr, __ATOMIC_SEQ_CST)));
}

VOID completionKick()
{
    PQB_DRV_CTX ctx = driverContext();
    // Nothing queued: a drain now or on the worker would find nothing; whoever queues one kicks after.
    if (!readShared(&ctx->completionPending))
        return;
    if (mayRunInline(ctx))
        drainCompletions(ctx);
    else
        kickWorker(&ctx->completionWorker);
}

ULONG completionWork(PVOID context)
{
    auto ctx = static_cast<PQB_DRV_CTX>(context);
    if (!ctx->driver)
        return 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    drainCompletions(ctx);
    KeLowerIrql(old);
    return 0;
}
