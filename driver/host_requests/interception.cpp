#include "interception.h"

#include "driver_control.h"
#include "device.h"
#include "disk_io.h"
#include "engine.h"
#include "host_request.h"
#include "driver_core.h"

#include "ntddscsi.h"

#include <initializer_list>

namespace
{

constexpr ULONG kRestartRecorded = 0x8000;

// A stop of a queue must not overlap another stop whose callback is still due: the SRB queue's
// stoppers take turns through the device's stop state.
constexpr LONG kNoStop = 0;
constexpr LONG kBarrierStop = 1; // a barrier's stop, until its callback runs
constexpr LONG kQuiesceStop = 2; // a quiesce inside its own stop call

constexpr ULONG kBarrierWaitPasses = 300;

LONG volatile *stopState(PQB_DEV_CTX device)
{
    return reinterpret_cast<LONG volatile *>(&device->queueStopState);
}

BOOLEAN isPassThroughCode(ULONG code)
{
    return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT ||
           code == IOCTL_IDE_PASS_THROUGH || code == IOCTL_ATA_PASS_THROUGH ||
           code == IOCTL_ATA_PASS_THROUGH_DIRECT;
}

ULONG slotBit(PQB_DEV_CTX device)
{
    LONG slot = readShared(&device->slot);
    return slot >= 0 ? 1u << slot : 0;
}

VOID takeWord(ULONG volatile *word)
{
    while (InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(word), 1, 0) != 0)
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            sleepMs(10);
}

VOID releaseWord(ULONG volatile *word)
{
    InterlockedExchange(reinterpret_cast<LONG volatile *>(word), 0);
}

// Completes an SRB the deferred way, or a pass-through request at once.
VOID fail(PQB_DEV_CTX device, WDFREQUEST request, NTSTATUS status, BOOLEAN srb)
{
    if (srb)
        completeLater(device->driverContext, request, status, 0);
    else
        completeFilterRequest(request, status, 0);
}

VOID holdOrFail(PQB_DEV_CTX device, ULONG which, WDFREQUEST request, BOOLEAN srb)
{
    NTSTATUS status = holdRequest(&device->held[which], request);
    if (!NT_SUCCESS(status))
    {
        fail(device, request, status, srb);
        return;
    }
    // What ended the wait may have come between the look and the hold, and replayed the queue
    // while this request was not in it yet: the request would wait for a replay that never comes.
    PQB_DRV_CTX ctx = device->driverContext;
    if (which == QB_HELD_POWER && isDeviceReady(device, TRUE))
        replayPowerHold(device);
    else if (which == QB_HELD_STOPPED && !readShared(&device->dispatchStopped))
    {
        orShared(&ctx->replayMask, slotBit(device));
        kickWorker(&ctx->replayWorker);
    }
}

VOID sendWithCompletion(PQB_DEV_CTX device, WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE routine)
{
    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, routine, device);
    markDeviceBusy(device);
    if (!WdfRequestSend(request, device->ioTarget, WDF_NO_SEND_OPTIONS))
    {
        // As if the disk had completed it: the stop and lock bookkeeping stays right.
        WDF_REQUEST_COMPLETION_PARAMS params;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
        params.IoStatus.Status = WdfRequestGetStatus(request);
        routine(request, device->ioTarget, &params, device);
    }
}

VOID dropCachedLines(PQB_DEV_CTX device)
{
    QB_HOST_REQUEST drop;
    initDriverRequest(&drop, QB_OP_DROP_LINES, readShared(&device->slot), nullptr, nullptr);
    submitToEngine(device->driverContext, &drop);
}

// A fill that raced the command may have read what the disk held before it: the lines go again.
VOID invalidatingCompleted(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                           WDFCONTEXT context)
{
    dropCachedLines(static_cast<PQB_DEV_CTX>(context));
    completeFilterRequest(request, params->IoStatus.Status, params->IoStatus.Information);
}

// A command that changes the disk's data behind the cache: the disk's lines are dropped before it
// goes down, so no read is served from what it replaces.
VOID passDownInvalidating(PQB_DEV_CTX device, WDFREQUEST request, BOOLEAN srb)
{
    dropCachedLines(device);
    releaseUserBuffer(getRequestContext(request));
    WdfRequestFormatRequestUsingCurrentType(request);
    WdfRequestSetCompletionRoutine(request, invalidatingCompleted, device);
    markDeviceBusy(device);
    if (!WdfRequestSend(request, device->ioTarget, WDF_NO_SEND_OPTIONS))
    {
        // It never reached the disk; the lines went for nothing.
        fail(device, request, WdfRequestGetStatus(request), srb);
    }
}

// Submits a cache request; one the engine gate refuses because caching stopped goes down uncached.
VOID submitOrPassDown(PQB_DEV_CTX device, WDFREQUEST request, PQB_HOST_REQUEST record, BOOLEAN srb)
{
    PQB_DRV_CTX ctx = device->driverContext;
    NTSTATUS status = submitWithCancel(ctx, record);
    if (status == STATUS_SUCCESS || status == STATUS_PENDING)
        return;
    if (status == STATUS_REQUEST_NOT_ACCEPTED)
    {
        if (!engineGateOpen(ctx))
        {
            passDown(device, request, srb);
            return;
        }
        status = STATUS_INVALID_DEVICE_REQUEST;
    }
    fail(device, request, status, srb);
}

// The end of a stop of request dispatch: the stop count, and a restart when the queue waits for one.
VOID endStop(PQB_DEV_CTX device)
{
    for (LONG count = readShared(&device->stopCount); count > 0; count = readShared(&device->stopCount))
        if (InterlockedCompareExchange(&device->stopCount, count - 1, count) == count)
        {
            writeShared(&device->stopRequested, 0);
            break;
        }
    if (readShared(&device->stopCount) == 0 && queueStoppedAndIdle(device->internalControlQueue))
    {
        orShared(&device->driverContext->restartMask, slotBit(device));
        kickWorker(&device->driverContext->replayWorker);
    }
}

// A SHUTDOWN that went down uncached: nothing unlocks after it, so its completion does.
VOID shutdownCompleted(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                       WDFCONTEXT context)
{
    auto device = static_cast<PQB_DEV_CTX>(context);
    endStop(device);
    queueUnlockCompleted(nullptr, target, params, device);
    completeFilterRequest(request, params->IoStatus.Status, params->IoStatus.Information);
}

ULONG heldCount(PQB_HELD_QUEUE held)
{
    ULONG queued = 0;
    WdfIoQueueGetState(held->queue, &queued, nullptr);
    return queued;
}

// What a queue held when the replay began is dispatched again, once: what must wait again goes
// back, and is not taken a second time here.
VOID replayHeld(PQB_DEV_CTX device, ULONG which)
{
    for (ULONG left = heldCount(&device->held[which]); left > 0; --left)
    {
        WDFREQUEST request = takeHeldRequest(&device->held[which]);
        if (!request)
            break;
        srbDispatch(device, request);
    }
}

PVOID pendingBarrier(PQB_DEV_CTX device)
{
    return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&device->pendingContinuation),
                                             nullptr, nullptr);
}

// A barrier's stop or its end is still to come.
BOOLEAN barrierDue(PQB_DEV_CTX device)
{
    return readShared(&device->queueStopState) == static_cast<ULONG>(kBarrierStop) || pendingBarrier(device);
}

// Takes the SRB queue's stop for a barrier, until its callback runs; FALSE when another barrier
// has it or waits for its in-flight SRBs. A quiesce holds it only inside its own stop call.
BOOLEAN claimBarrierStop(PQB_DEV_CTX device)
{
    for (;;)
    {
        if (pendingBarrier(device))
            return FALSE;
        LONG seen = InterlockedCompareExchange(stopState(device), kBarrierStop, kNoStop);
        if (seen == kNoStop)
        {
            if (!pendingBarrier(device))
                return TRUE;
            InterlockedExchange(stopState(device), kNoStop);
            return FALSE;
        }
        if (seen == kBarrierStop)
            return FALSE;
        YieldProcessor();
    }
}

// The barrier is over: the SRB that started it goes its way again.
VOID barrierEnd(PQB_DEV_CTX device)
{
    writeShared(&device->stopRequested, 0);
    InterlockedDecrement(&device->stopCount);
    LONG entries = readShared(&device->barrierEntries);
    replayHeld(device, QB_HELD_BARRIER);
    // The request may no longer be a barrier (caching stopped, the disk detached or powering down):
    // then nothing that ends a barrier will run, and dispatch would stay stopped for good.
    if (readShared(&device->barrierEntries) == entries)
        shutdownServed(device);
}

VOID flushBarrier(PQB_DEV_CTX device, WDFREQUEST request, ULONG cls, PQB_HOST_REQUEST record)
{
    PQB_DRV_CTX ctx = device->driverContext;
    if (readShared(&device->frameworkPowerState) == QB_D0 && !readShared(&device->dispatchStopped) &&
        !queueStoppedAndIdle(device->internalControlQueue))
    {
        if (!claimBarrierStop(device))
        {
            // Another barrier's stop or end is still due: this one waits for that end, which
            // dispatches it again, rather than stopping the queue a second time.
            NTSTATUS status = holdRequest(&device->held[QB_HELD_BARRIER], request);
            if (!NT_SUCCESS(status))
            {
                completeLater(ctx, request, status, 0);
                return;
            }
            writeShared(&device->dispatchStopped, 1);
            // That end may have replayed the barrier queue before this request was in it, or
            // replayed this request, and ended, before the stop above.
            if (!barrierDue(device))
            {
                LONG entries = readShared(&device->barrierEntries);
                replayHeld(device, QB_HELD_BARRIER);
                // No barrier began and none is under way (the request may no longer be one), and
                // no unlock is to come: nothing else would end that stop. Not through the stop
                // count, which is the barriers' own.
                if (readShared(&device->barrierEntries) == entries && readShared(&device->stopCount) == 0 &&
                    !readShared(&device->queueLocked))
                    queueUnlockCompleted(nullptr, device->ioTarget, nullptr, device);
            }
            return;
        }
        NTSTATUS status = holdRequest(&device->held[QB_HELD_BARRIER], request);
        if (!NT_SUCCESS(status))
        {
            InterlockedExchange(stopState(device), kNoStop);
            completeLater(ctx, request, status, 0);
            return;
        }
        writeShared(&device->dispatchStopped, 1);
        InterlockedIncrement(&device->stopCount);
        writeShared(&device->stopRequested, 1);
        if (cls == QB_CLASS_LOCK_QUEUE)
        {
            // Nothing waits for this flush: it only pushes the engine's writes out ahead of the lock.
            QB_HOST_REQUEST flush;
            initDriverRequest(&flush, QB_OP_FLUSH, readShared(&device->slot), nullptr, nullptr);
            submitToEngine(ctx, &flush);
        }
        if (device->foreignPort)
            WdfIoQueueStop(device->internalControlQueue, barrierQueueStopped, device);
        else
            barrierQueueStopped(device->internalControlQueue, device);
        return;
    }
    writeShared(&device->dispatchStopped, 1);
    InterlockedIncrement(&device->stopCount);
    InterlockedIncrement(&device->barrierEntries);
    if (cls == QB_CLASS_LOCK_QUEUE)
    {
        sendWithCompletion(device, request, queueLockCompleted);
        return;
    }
    writeShared(&device->stopRequested, 1);
    NTSTATUS status = submitWithCancel(ctx, record);
    if (status == STATUS_SUCCESS || status == STATUS_PENDING)
        return;
    if (status == STATUS_REQUEST_NOT_ACCEPTED && !engineGateOpen(ctx))
    {
        sendWithCompletion(device, request, shutdownCompleted);
        return;
    }
    WDF_REQUEST_COMPLETION_PARAMS params;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
    params.IoStatus.Status = status == STATUS_REQUEST_NOT_ACCEPTED ? STATUS_INVALID_DEVICE_REQUEST : status;
    queueLockCompleted(request, device->ioTarget, &params, device);
}

// A read the memory manager issued; read from the command block, since classification fills the
// operation only for what the cache would serve.
BOOLEAN isPagingRead(WDFREQUEST request, PQB_HOST_REQUEST record)
{
    if (!(record->priority & QB_PRIORITY_PAGING))
        return FALSE;
    if (record->operation == QB_OP_READ)
        return TRUE;
    PSCSI_REQUEST_BLOCK srb = requestSrb(request);
    if (!srb || srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return FALSE;
    QB_COMMAND command;
    return classifyCdb(srb->Cdb, &command) && command.operation == QB_OP_READ;
}

} // namespace

BOOLEAN queueStoppedAndIdle(WDFQUEUE queue)
{
    WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(queue, nullptr, nullptr);
    return WDF_IO_QUEUE_STOPPED(state) && (state & WdfIoQueueDriverNoRequests);
}

NTSTATUS holdRequest(PQB_HELD_QUEUE held, WDFREQUEST request)
{
    // Not under the held queue's flag: the request leaving its queue may end a stop of that queue,
    // and the stop's callback replays this held queue on this thread. The framework's queue calls
    // need no lock of ours; a queue purged meanwhile refuses the request.
    // A replayed request that must wait again goes back to the head of the queue it came from: no
    // request may be forwarded to its own queue.
    return WdfRequestGetIoQueue(request) == held->queue ? WdfRequestRequeue(request)
                                                        : WdfRequestForwardToIoQueue(request, held->queue);
}

WDFREQUEST takeHeldRequest(PQB_HELD_QUEUE held)
{
    WDFREQUEST request = nullptr;
    acquireSpinFlag(&held->lock);
    NTSTATUS status = WdfIoQueueRetrieveNextRequest(held->queue, &request);
    releaseSpinFlag(&held->lock);
    return NT_SUCCESS(status) ? request : nullptr;
}

VOID purgeHeldQueue(PQB_HELD_QUEUE held)
{
    acquireSpinFlag(&held->lock);
    WdfIoQueuePurge(held->queue, nullptr, nullptr);
    releaseSpinFlag(&held->lock);
}

VOID onFilterRequestCanceledOnQueue(WDFQUEUE queue, WDFREQUEST request)
{
    completeFilterRequest(request, STATUS_CANCELLED, 0);
}

VOID EvtIoInCallerContext(WDFDEVICE device, WDFREQUEST request)
{
    if (PQB_REQUEST_CTX rc = getRequestContext(request))
    {
        rc->request = request;
        lockDirectPassThrough(request, rc);
    }
    NTSTATUS status = WdfDeviceEnqueueRequest(device, request);
    if (!NT_SUCCESS(status))
        completeFilterRequest(request, status == STATUS_WDF_BUSY ? STATUS_INVALID_DEVICE_STATE : status, 0);
}

VOID passDown(PQB_DEV_CTX device, WDFREQUEST request, BOOLEAN srb)
{
    // The disk's driver locks a direct buffer itself; this driver's lock is not needed below.
    releaseUserBuffer(getRequestContext(request));
    WdfRequestFormatRequestUsingCurrentType(request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    markDeviceBusy(device);
    if (!WdfRequestSend(request, device->ioTarget, &options))
        fail(device, request, WdfRequestGetStatus(request), srb);
}

VOID EvtFilterIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                              ULONG controlCode)
{
    PQB_DEV_CTX device = getDeviceContext(WdfIoQueueGetDevice(queue));
    PQB_REQUEST_CTX rc = getRequestContext(request);
    if (!rc)
    {
        WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // The buffer fields were filled in the caller's context and are kept.
    rc->request = request;
    rc->queue = queue;
    if (readShared(&device->slot) < 0)
    {
        passDown(device, request, FALSE);
        return;
    }
    BOOLEAN flag = cachingRuns(device->driverContext) && readShared(&device->detachedMask);
    if (isDeviceReady(device, flag))
        passThroughDispatch(device, request, controlCode, inputLength);
    else
        holdOrFail(device, QB_HELD_POWER, request, FALSE);
}

VOID passThroughDispatch(PQB_DEV_CTX device, WDFREQUEST request, ULONG controlCode, size_t inputLength)
{
    PQB_DRV_CTX ctx = device->driverContext;
    // Read once: identification and hardware release change it beside this path.
    PQB_DISK_IDENTITY identity = deviceIdentity(device);
    if (!identity || !isPassThroughCode(controlCode))
    {
        passDown(device, request, FALSE);
        return;
    }
    if (controlCode == IOCTL_IDE_PASS_THROUGH || controlCode == IOCTL_ATA_PASS_THROUGH ||
        controlCode == IOCTL_ATA_PASS_THROUGH_DIRECT)
    {
        PVOID buffer = nullptr;
        size_t length = 0;
        if (NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &buffer, &length)))
            applyDeviceSelect(controlCode, static_cast<PUCHAR>(buffer), static_cast<ULONG>(inputLength),
                              WdfRequestIsFrom32BitProcess(request), readShared(&ctx->parameters.Value),
                              identity->kind);
    }
    if (!cachingRuns(ctx) ||
        (!slotAttached(ctx, readShared(&device->slot)) && !readShared(&device->detachedMask)))
    {
        passDown(device, request, FALSE);
        return;
    }
    QB_HOST_REQUEST record;
    QB_CLASSIFY_RESULT result;
    switch (classifyFilterRequest(device, identity, request, &record, &result))
    {
    case QB_CLASS_NO_BUFFER:
        completeFilterRequest(request,
                              NT_SUCCESS(result.status) ? STATUS_INSUFFICIENT_RESOURCES : result.status, 0);
        break;
    case QB_CLASS_CACHE:
        if (readShared(&device->detachedMask))
            holdOrFail(device, QB_HELD_POWER, request, FALSE);
        else
            submitOrPassDown(device, request, &record, FALSE);
        break;
    case QB_CLASS_REFUSED:
        completeFilterRequest(request,
                              NT_SUCCESS(result.status) ? STATUS_INVALID_DEVICE_REQUEST : result.status, 0);
        break;
    case QB_CLASS_INVALIDATE:
        passDownInvalidating(device, request, FALSE);
        break;
    default:
        passDown(device, request, FALSE);
        break;
    }
}

VOID EvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength,
                                ULONG controlCode)
{
    PQB_DEV_CTX device = getDeviceContext(WdfIoQueueGetDevice(queue));
    PQB_DRV_CTX ctx = device->driverContext;
    PQB_REQUEST_CTX rc = getRequestContext(request);
    if (!rc)
    {
        WdfRequestComplete(request, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    rc->request = request;
    rc->queue = queue;
    // Noted on every path, cached or not: the engine's SRBs sent inside the window must pass the lock.
    PSCSI_REQUEST_BLOCK srb = requestSrb(request);
    if (srb && srb->Function == SRB_FUNCTION_LOCK_QUEUE)
        writeShared(&device->queueLocked, 1);
    else if (srb && srb->Function == SRB_FUNCTION_UNLOCK_QUEUE)
        writeShared(&device->queueLocked, 0);
    LONG slot = readShared(&device->slot);
    if (slot >= 0 && cachingRuns(ctx) && (readShared(&device->detachedMask) || slotAttached(ctx, slot)))
    {
        srbDispatch(device, request);
        return;
    }
    if (srb && !(srb->SrbFlags & SRB_FLAGS_BYPASS_LOCKED_QUEUE) &&
        readShared(&device->devicePowerState) > QB_D0)
    {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        PoSetPowerState(WdfDeviceWdmGetDeviceObject(device->device), DevicePowerState, state);
        writeShared(&device->devicePowerState, QB_D0);
    }
    passDown(device, request, TRUE);
}

VOID srbDispatch(PQB_DEV_CTX device, WDFREQUEST request)
{
    PQB_DRV_CTX ctx = device->driverContext;
    QB_HOST_REQUEST record;
    QB_CLASSIFY_RESULT result;
    ULONG cls = classifyFilterRequest(device, deviceIdentity(device), request, &record, &result);
    if (!result.bypassLockedQueue)
    {
        if (cls != QB_CLASS_SHUTDOWN && readShared(&device->dispatchStopped))
        {
            holdOrFail(device, QB_HELD_STOPPED, request, TRUE);
            return;
        }
        if (!isDeviceReady(device, TRUE))
        {
            // A paging read cannot wait for the disk to come back: the system may need it to get there.
            if (readShared(&device->systemPowerState) == QB_S0 && readShared(&device->detachedMask) &&
                isPagingRead(request, &record))
                passDown(device, request, TRUE);
            else
                holdOrFail(device, QB_HELD_POWER, request, TRUE);
            return;
        }
    }
    else if (cls == QB_CLASS_CACHE)
    {
        passDown(device, request, TRUE);
        return;
    }
    switch (cls)
    {
    case QB_CLASS_PASS_DOWN:
        passDown(device, request, TRUE);
        break;
    case QB_CLASS_NO_BUFFER:
        completeLater(ctx, request, NT_SUCCESS(result.status) ? STATUS_INSUFFICIENT_RESOURCES : result.status,
                      0);
        break;
    case QB_CLASS_INVALIDATE:
        passDownInvalidating(device, request, TRUE);
        break;
    case QB_CLASS_CACHE:
        markDeviceBusy(device);
        submitOrPassDown(device, request, &record, TRUE);
        break;
    case QB_CLASS_SHUTDOWN:
    case QB_CLASS_LOCK_QUEUE:
        flushBarrier(device, request, cls, &record);
        break;
    case QB_CLASS_UNLOCK_QUEUE:
        sendWithCompletion(device, request, queueUnlockCompleted);
        break;
    default:
        completeLater(ctx, request, NT_SUCCESS(result.status) ? STATUS_INVALID_DEVICE_REQUEST : result.status,
                      0);
        break;
    }
}

VOID shutdownServed(PQB_DEV_CTX device)
{
    endStop(device);
    queueUnlockCompleted(nullptr, device->ioTarget, nullptr, device);
}

VOID barrierQueueStopped(WDFQUEUE queue, WDFCONTEXT context)
{
    auto device = static_cast<PQB_DEV_CTX>(context);
    if (readShared(&device->inFlight) > 0)
    {
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&device->pendingContinuation),
                                          reinterpret_cast<PVOID>(barrierEnd), nullptr);
        // Only now may another barrier stop the queue: it sees this one's end still due.
        InterlockedCompareExchange(stopState(device), kNoStop, kBarrierStop);
        // The last completion may have come before the continuation was stored.
        if (readShared(&device->inFlight) == 0)
            runPendingBarrier(device);
        return;
    }
    InterlockedCompareExchange(stopState(device), kNoStop, kBarrierStop);
    barrierEnd(device);
}

VOID runPendingBarrier(PQB_DEV_CTX device)
{
    auto slot = reinterpret_cast<PVOID volatile *>(&device->pendingContinuation);
    PVOID pending = InterlockedCompareExchangePointer(slot, nullptr, nullptr);
    if (pending && InterlockedCompareExchangePointer(slot, nullptr, pending) == pending)
        reinterpret_cast<PQB_BARRIER_CONTINUATION>(pending)(device);
}

VOID queueLockCompleted(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                        WDFCONTEXT context)
{
    auto device = static_cast<PQB_DEV_CTX>(context);
    endStop(device);
    NTSTATUS status = params->IoStatus.Status;
    if (request)
        completeFilterRequest(request, status, params->IoStatus.Information);
    // A lock that failed below is no lock: nothing will unlock it.
    if (!NT_SUCCESS(status))
        queueUnlockCompleted(nullptr, target, params, device);
}

VOID queueUnlockCompleted(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                          WDFCONTEXT context)
{
    auto device = static_cast<PQB_DEV_CTX>(context);
    PQB_DRV_CTX ctx = device->driverContext;
    writeShared(&device->dispatchStopped, 0);
    orShared(&ctx->replayMask, slotBit(device));
    kickWorker(&ctx->replayWorker);
    // What the engine queued for the disk while dispatch was stopped waits for a kick, and the replay
    // may wait for the driver's wait lock behind a drain that waits for exactly those requests.
    vrpKick();
    if (request)
        completeFilterRequest(request, params->IoStatus.Status, params->IoStatus.Information);
}

VOID replayPowerHold(PQB_DEV_CTX device)
{
    PQB_DRV_CTX ctx = device->driverContext;
    for (ULONG left = heldCount(&device->held[QB_HELD_POWER]); left > 0; --left)
    {
        WDFREQUEST request = takeHeldRequest(&device->held[QB_HELD_POWER]);
        if (!request)
            break;
        WDF_REQUEST_PARAMETERS params;
        WDF_REQUEST_PARAMETERS_INIT(&params);
        WdfRequestGetParameters(request, &params);
        if (params.Type == WdfRequestTypeDeviceControl)
        {
            NTSTATUS status = holdRequest(&device->held[QB_HELD_PASS_THROUGH], request);
            if (!NT_SUCCESS(status))
            {
                completeFilterRequest(request, status, 0);
                continue;
            }
            orShared(&ctx->passThroughReplayMask, slotBit(device));
            kickWorker(&ctx->replayWorker);
        }
        else if (params.Type == WdfRequestTypeDeviceControlInternal)
        {
            srbDispatch(device, request);
        }
        else
        {
            completeFilterRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }
}

ULONG replayWork(PVOID context)
{
    auto ctx = static_cast<PQB_DRV_CTX>(context);
    if (!ctx->driver)
        return 0;
    // The driver's wait lock keeps every device in its slot while its queues are replayed.
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG passThrough = exchangeShared(&ctx->passThroughReplayMask, 0);
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
    {
        PQB_DEV_CTX device = (passThrough & (1u << slot)) ? slotDevice(ctx, slot) : nullptr;
        if (!device)
            continue;
        while (WDFREQUEST request = takeHeldRequest(&device->held[QB_HELD_PASS_THROUGH]))
        {
            WDF_REQUEST_PARAMETERS params;
            WDF_REQUEST_PARAMETERS_INIT(&params);
            WdfRequestGetParameters(request, &params);
            passThroughDispatch(device, request, params.Parameters.DeviceIoControl.IoControlCode,
                                params.Parameters.DeviceIoControl.InputBufferLength);
        }
    }
    takeWord(&ctx->replayLock);
    for (;;)
    {
        ULONG replay = exchangeShared(&ctx->replayMask, 0);
        ULONG restart = exchangeShared(&ctx->restartMask, 0);
        if (!replay && !restart)
            break;
        for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        {
            PQB_DEV_CTX device = slotDevice(ctx, slot);
            if (!device)
                continue;
            if (replay & (1u << slot))
                replayHeld(device, QB_HELD_STOPPED);
            // A start would take a barrier's stop, callback and all: that barrier's end starts the
            // queue itself. (Not under the stop state: a start dispatches on this thread, perhaps
            // into a barrier.)
            if ((restart & (1u << slot)) && !barrierDue(device))
                WdfIoQueueStart(device->internalControlQueue);
        }
    }
    releaseWord(&ctx->replayLock);
    WdfWaitLockRelease(ctx->globalLock);
    return readShared(&ctx->replayMask) | readShared(&ctx->restartMask) |
           readShared(&ctx->passThroughReplayMask);
}

VOID stopDispatch(PQB_DEV_CTX device)
{
    PQB_DRV_CTX ctx = device->driverContext;
    ULONG bit = slotBit(device);
    BOOLEAN restart = (andShared(&ctx->restartMask, ~bit) & bit) != 0;
    BOOLEAN replay = (andShared(&ctx->replayMask, ~bit) & bit) != 0;
    WdfIoQueuePurge(device->deviceControlQueue, nullptr, nullptr);
    WdfIoQueuePurge(device->internalControlQueue, nullptr, nullptr);
    if (restart)
        WdfIoQueueStart(device->internalControlQueue);
    if (replay)
        replayHeld(device, QB_HELD_STOPPED);
    for (ULONG which : {QB_HELD_PASS_THROUGH, QB_HELD_POWER, QB_HELD_STOPPED, QB_HELD_BARRIER})
        purgeHeldQueue(&device->held[which]);
}

ULONG quiesceDispatch(PQB_DRV_CTX ctx, PULONG states)
{
    takeWord(&ctx->replayLock);
    BOOLEAN anyDevice = FALSE;
    ULONG examined = 0;
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
    {
        states[slot] = 0;
        PQB_DEV_CTX device = slotDevice(ctx, slot);
        if (!device)
            continue;
        anyDevice = TRUE;
        if (!slotAttached(ctx, slot) || readShared(&device->devicePowerState) != QB_D0)
            continue;
        // A barrier stopping the queue ends first: its request must reach the engine while the disk
        // is still attached, or it would wait for a resume that waits for this queue.
        for (ULONG pass = 0; pass < kBarrierWaitPasses && barrierDue(device); ++pass)
        {
            sleepMs(10);
            drainEngine(ctx, 90);
        }
        WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(device->internalControlQueue, nullptr, nullptr);
        if (!queueStoppedAndIdle(device->internalControlQueue))
        {
            examined |= 1u << slot;
            if (InterlockedCompareExchange(stopState(device), kQuiesceStop, kNoStop) != kNoStop)
            {
                // A barrier still stopping the queue: its requests are waited for below, and its
                // own end starts the queue again, so no restart is owed for it.
                continue;
            }
            WdfIoQueueStop(device->internalControlQueue, nullptr, nullptr);
            InterlockedExchange(stopState(device), kNoStop);
            states[slot] = static_cast<ULONG>(state);
        }
        else if (andShared(&ctx->restartMask, ~(1u << slot)) & (1u << slot))
        {
            states[slot] = static_cast<ULONG>(state) | kRestartRecorded;
        }
    }
    if (!anyDevice)
        return 1;
    auto count = [ctx, examined] {
        ULONG owned = 0;
        for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        {
            PQB_DEV_CTX device = (examined & (1u << slot)) ? slotDevice(ctx, slot) : nullptr;
            if (!device || queueStoppedAndIdle(device->internalControlQueue))
                continue;
            ULONG driverRequests = 0;
            WdfIoQueueGetState(device->internalControlQueue, nullptr, &driverRequests);
            owned += driverRequests;
        }
        return owned;
    };
    ULONG remaining = count();
    ULONG passes = (remaining > 30 ? remaining : 30) * 10;
    BOOLEAN drained = FALSE;
    for (ULONG pass = 0; pass < passes; ++pass)
    {
        if (remaining < 2 && (pass == 0 || drained))
            break;
        sleepMs(10);
        drained = drainEngine(ctx, 90) != 0;
        remaining = count();
    }
    return remaining;
}

VOID restartDispatch(PQB_DRV_CTX ctx, PULONG states)
{
    BOOLEAN kick = FALSE;
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
    {
        PQB_DEV_CTX device = slotDevice(ctx, slot);
        if (!device || !states[slot])
            continue;
        ULONG now = static_cast<ULONG>(WdfIoQueueGetState(device->internalControlQueue, nullptr, nullptr));
        ULONG recorded = states[slot] & ~kRestartRecorded;
        BOOLEAN wasStopped = WDF_IO_QUEUE_STOPPED(static_cast<WDF_IO_QUEUE_STATE>(recorded));
        BOOLEAN wasStoppedIdle = wasStopped && (recorded & WdfIoQueueDriverNoRequests);
        // A restart the quiesce took, and the quiesce's own stop, are owed whatever the states
        // compare to: a stopped queue with requests waiting looks the same before and after, and
        // nothing else would ever start it again.
        BOOLEAN owed = (states[slot] & kRestartRecorded) || !wasStopped;
        if (owed || (recorded != now && !wasStoppedIdle))
        {
            orShared(&ctx->restartMask, 1u << slot);
            kick = TRUE;
        }
    }
    if (kick)
        kickWorker(&ctx->replayWorker);
    releaseWord(&ctx->replayLock);
}
