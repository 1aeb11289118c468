#include "device_io.h"

#include "vrp.h"
#include "driver_core.h"

#include <cstring>

namespace
{

constexpr ULONG kRemovableMedia = 0x1;
constexpr ULONG kSyncStepMs = 100;

LONG volatile *word(ULONG volatile *p)
{
    return reinterpret_cast<LONG volatile *>(p);
}

PSCSI_REQUEST_BLOCK srbOf(WDFREQUEST request)
{
    WDF_REQUEST_COMPLETION_PARAMS params;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
    WdfRequestGetCompletionParams(request, &params);
    if (params.Parameters.Others.Argument1.Ptr)
        return static_cast<PSCSI_REQUEST_BLOCK>(params.Parameters.Others.Argument1.Ptr);
    PIRP irp = WdfRequestWdmGetIrp(request);
    return irp ? static_cast<PSCSI_REQUEST_BLOCK>(IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1)
               : nullptr;
}

PQB_VRP_STATE stateOf(WDFREQUEST request)
{
    PIRP irp = WdfRequestWdmGetIrp(request);
    return irp ? static_cast<PQB_VRP_STATE>(IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument4)
               : nullptr;
}

// A request that never reached the disk ends as aborted, the way the disk would report it. It was
// never counted in flight.
VOID abortQueued(WDFREQUEST request)
{
    if (PSCSI_REQUEST_BLOCK srb = srbOf(request))
        srb->SrbStatus = SRB_STATUS_ABORTED;
    if (PQB_VRP_STATE state = stateOf(request))
        executeVrp(state, QB_VRP_SRB_DONE);
    else
        WdfObjectDelete(request);
}

// While some disk is frozen the kick worker ticks every second, so a release that failed, or that
// no kick got to, is tried again.
VOID keepReleasing(PQB_DRV_CTX ctx)
{
    if (workerPeriod(&ctx->vrpKickWorker) != QB_TIMER_PERIOD_MS)
        setWorkerPeriod(&ctx->vrpKickWorker, QB_TIMER_PERIOD_MS);
}

// The present slots whose disk has a frozen queue to release or requests queued: every other disk's
// kick would find nothing to do (what a kick checks first), so a hit, which queues nothing, costs
// no kick.
ULONG slotsToKick(PQB_DRV_CTX ctx)
{
    ULONG slots = 0;
    for (ULONG mask = readShared(&ctx->presentSlotMask); mask; mask &= mask - 1)
    {
        LONG slot = __builtin_ctz(mask);
        if (PQB_DEV_CTX device = slotDevice(ctx, slot))
            if (readShared(&device->queueFrozen) || readShared(&device->vrpQueue.count))
                slots |= 1u << slot;
    }
    return slots;
}

BOOLEAN anyDiskFrozen(PQB_DRV_CTX ctx)
{
    ULONG mask = readShared(&ctx->presentSlotMask);
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        if (mask & (1u << slot))
            if (PQB_DEV_CTX device = slotDevice(ctx, slot))
                if (readShared(&device->queueFrozen))
                    return TRUE;
    return FALSE;
}

VOID sendRequest(PQB_DEV_CTX device, WDFREQUEST request)
{
    markDeviceBusy(device);
    // Counted before the send: a completion inside WdfRequestSend must not see 0 early. A request
    // that was not sent never completes, so it leaves the count at once.
    InterlockedIncrement(&device->inFlight);
    // The class driver holds the port's queue locked from its lock-queue SRB until the D-IRP it sent is
    // back, and the D0 exit on that IRP's way drains the engine, which may wait for this request: it
    // must pass the lock while the disk is still powered.
    if (readShared(&device->powerDownDrain) ||
        (readShared(&device->queueLocked) && readShared(&device->frameworkPowerState) == QB_D0))
        if (PSCSI_REQUEST_BLOCK srb = srbOf(request))
            srb->SrbFlags |= SRB_FLAGS_BYPASS_LOCKED_QUEUE;
    if (!WdfRequestSend(request, device->ioTarget, WDF_NO_SEND_OPTIONS))
    {
        srbRequestDone(device);
        abortQueued(request);
    }
}

// While the send lock word is held by someone else: the requests of the driver itself go, the
// others go back behind them (the engine never depends on the order of queued requests). 1 when
// something was sent.
ULONG sendDriverRequests(PQB_DEV_CTX device)
{
    ULONG sent = 0;
    for (ULONG n = readShared(&device->vrpQueue.count); n && readShared(&device->bypassCount); --n)
    {
        auto request = static_cast<WDFREQUEST>(popLockedQueue(&device->vrpQueue));
        if (!request)
            break;
        PQB_VRP_STATE state = stateOf(request);
        if (state && !(state->vrp->priority & QB_PRIORITY_DRIVER) &&
            NT_SUCCESS(pushLockedQueue(&device->vrpQueue, request)))
            continue;
        if (state && (state->vrp->priority & QB_PRIORITY_DRIVER))
        {
            // Never below 0: a sender holding the word may clear the count meanwhile.
            for (LONG count = readShared(&device->bypassCount); count > 0;
                 count = readShared(&device->bypassCount))
                if (InterlockedCompareExchange(&device->bypassCount, count - 1, count) == count)
                    break;
        }
        sendRequest(device, request);
        sent = 1;
    }
    return sent;
}

BOOLEAN mayRelease(PQB_DEV_CTX device)
{
    return readShared(&device->queueFrozen) && !readShared(&device->releaseInProgress);
}

// Queued requests can go now. Requests of the driver itself hold the queue above PASSIVE_LEVEL.
BOOLEAN maySend(PQB_DEV_CTX device)
{
    return readShared(&device->vrpQueue.count) && !readShared(&device->queueFrozen) &&
           !readShared(&device->releaseInProgress) &&
           !(readShared(&device->dispatchStopped) && !readShared(&device->stopRequested) &&
             !readShared(&device->powerDownDrain)) &&
           !(readShared(&device->bypassCount) && KeGetCurrentIrql() > PASSIVE_LEVEL);
}

// Sends the release of the device's frozen queue; the caller claimed releaseInProgress.
VOID sendRelease(PQB_DEV_CTX device)
{
    writeShared(&device->releaseFreeze, readShared(&device->queueFrozen));
    if (!NT_SUCCESS(buildRelease(device)))
    {
        writeShared(&device->releaseInProgress, 0);
        keepReleasing(device->driverContext);
        return;
    }
    markDeviceBusy(device);
    WDFREQUEST release = device->releaseRequest;
    if (!WdfRequestSend(release, device->ioTarget, WDF_NO_SEND_OPTIONS))
    {
        WDF_REQUEST_COMPLETION_PARAMS params;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
        params.IoStatus.Status = WdfRequestGetStatus(release);
        releaseCompleted(release, device->ioTarget, &params, device);
    }
}

} // namespace

BOOLEAN tryTakeSendLock(PQB_DEV_CTX device)
{
    return InterlockedCompareExchange(word(&device->sendLock.flag), 1, 0) == 0;
}

VOID takeSendLock(PQB_DEV_CTX device)
{
    while (!tryTakeSendLock(device))
    {
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            sleepMs(100);
    }
}

VOID releaseSendLock(PQB_DEV_CTX device)
{
    InterlockedExchange(word(&device->sendLock.flag), 0);
}

VOID markDeviceBusy(PQB_DEV_CTX device)
{
    if (device->idleHandle)
        PoSetDeviceBusyEx(device->idleHandle);
}

PQB_DEV_CTX deviceForSlot(PQB_DRV_CTX ctx, LONG slot)
{
    PQB_DEV_CTX device = slotDevice(ctx, slot);
    if (!device)
        return nullptr;
    LONG system = readShared(&device->systemPowerState);
    if (system == 0 || system == QB_S0)
        return device;
    if (device->foreignPort || !readShared(&device->dispatchStopped))
        return readShared(&device->frameworkPowerState) == QB_D0 ? device : nullptr;
    return readShared(&device->stopRequested) || readShared(&device->powerDownDrain) ? device : nullptr;
}

VOID vrpKick()
{
    PQB_DRV_CTX ctx = driverContext();
    if (!slotsToKick(ctx))
        return;
    if (mayRunInline(ctx))
        kickAllDisks(ctx);
    else
        kickWorker(&ctx->vrpKickWorker);
}

ULONG vrpKickWork(PVOID context)
{
    auto ctx = static_cast<PQB_DRV_CTX>(context);
    if (!ctx->driver)
        return 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    kickAllDisks(ctx);
    KeLowerIrql(old);
    // Requests of the driver itself are sent only at PASSIVE_LEVEL.
    vrpKick();
    // The tick stops once no queue waits for its release; a freeze noted meanwhile turns it on again.
    if (workerPeriod(&ctx->vrpKickWorker) && !anyDiskFrozen(ctx))
    {
        setWorkerPeriod(&ctx->vrpKickWorker, 0);
        if (anyDiskFrozen(ctx))
            keepReleasing(ctx);
    }
    return 0;
}

VOID kickAllDisks(PQB_DRV_CTX ctx)
{
    ULONG mask = slotsToKick(ctx);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
    {
        for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        {
            if (!(mask & (1u << slot)))
                continue;
            PQB_DEV_CTX device = deviceForSlot(ctx, slot);
            if (device && readShared(&device->bypassCount))
            {
                kickDisk(device);
                mask &= ~(1u << slot);
            }
        }
    }
    for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
        if (mask & (1u << slot))
            if (PQB_DEV_CTX device = deviceForSlot(ctx, slot))
                kickDisk(device);
}

ULONG kickDisk(PQB_DEV_CTX device)
{
    ULONG sent = 0;
    // Two releases at most: the port may freeze again behind the first, but a release it keeps
    // refusing is left to the tick.
    ULONG releases = 0;
    // Whoever holds the send lock word looks again after letting it go: a request queued or a freeze
    // noted meanwhile found the word taken and left its kick to the holder.
    for (;;)
    {
        if (!(mayRelease(device) && releases < 2) && !maySend(device))
            return sent;
        // A resume in progress sends the queue itself; a disk awaiting re-evaluation sends nothing
        // but the driver's own requests, which the re-evaluation may be waiting for.
        if (!tryTakeSendLock(device))
        {
            if (KeGetCurrentIrql() == PASSIVE_LEVEL && readShared(&device->bypassCount) &&
                !readShared(&device->queueFrozen))
                sent |= sendDriverRequests(device);
            return sent;
        }
        deviceIoCalls()->isDeviceReady(device, FALSE);
        // A frozen queue is released even with nothing of ours queued: the class driver's own
        // requests wait behind it too. One release at a time.
        if (releases < 2 && readShared(&device->queueFrozen) &&
            InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(&device->releaseInProgress), 1, 0) ==
                0)
        {
            ++releases;
            sendRelease(device);
        }
        // A release that completed inside the send found the word held: its queue goes now.
        if (maySend(device))
        {
            sendQueued(device);
            sent = 1;
        }
        releaseSendLock(device);
    }
}

VOID sendQueued(PQB_DEV_CTX device)
{
    if (readShared(&device->bypassCount) && KeGetCurrentIrql() > PASSIVE_LEVEL)
        return;
    while (auto request = static_cast<WDFREQUEST>(popLockedQueue(&device->vrpQueue)))
        sendRequest(device, request);
    writeShared(&device->bypassCount, 0);
}

VOID noteQueueFrozen(PQB_DEV_CTX device)
{
    // Numbered: a release sent before this freeze must not clear it.
    ULONG freeze =
        static_cast<ULONG>(InterlockedIncrement(reinterpret_cast<LONG volatile *>(&device->freezeCount)));
    writeShared(&device->queueFrozen, freeze ? freeze : 1);
    // The tick is the release's safety net should every kick find the send lock word taken.
    keepReleasing(device->driverContext);
}

VOID srbRequestDone(PQB_DEV_CTX device)
{
    if (InterlockedDecrement(&device->inFlight) == 0)
        deviceIoCalls()->runPendingBarrier(device);
}

VOID srbCompleted(WDFREQUEST, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT context)
{
    srbRequestDone(getDeviceContext(WdfIoTargetGetDevice(target)));
    executeVrp(static_cast<PQB_VRP_STATE>(context), QB_VRP_SRB_DONE);
    vrpKick();
}

NTSTATUS createSrbRequest(PQB_DEV_CTX device, IO_PRIORITY_HINT hint, PSCSI_REQUEST_BLOCK srb, PVOID context,
                          WDFREQUEST *request, PIRP *irp)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device->ioTarget;
    NTSTATUS status = WdfRequestCreate(&attributes, device->ioTarget, request);
    if (!NT_SUCCESS(status))
        return status;
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
    status = WdfRequestReuse(*request, &reuse);
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForInternalIoctlOthers(device->ioTarget, *request, 0, nullptr,
                                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status))
    {
        WdfObjectDelete(*request);
        return status;
    }
    *irp = WdfRequestWdmGetIrp(*request);
    if (!(readShared(&device->driverContext->parameters.Value) & QB_VALUE_NO_PRIORITY_HINTS))
        IoSetIoPriorityHint(*irp, hint);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(*irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.Others.Argument1 = srb;
    next->Parameters.Others.Argument4 = context;
    return STATUS_SUCCESS;
}

NTSTATUS buildRelease(PQB_DEV_CTX device)
{
    PSCSI_REQUEST_BLOCK srb = &device->releaseSrb;
    WDFREQUEST request;
    PIRP irp;
    NTSTATUS status = createSrbRequest(device, IoPriorityNormal, srb, nullptr, &request, &irp);
    if (!NT_SUCCESS(status))
        return status;
    std::memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = (device->physicalDevice->Characteristics & kRemovableMedia) ? SRB_FUNCTION_FLUSH_QUEUE
                                                                                : SRB_FUNCTION_RELEASE_QUEUE;
    srb->SrbFlags = SRB_FLAGS_BYPASS_FROZEN_QUEUE;
    srb->OriginalRequest = irp;
    if (device->scsiAddressValid)
    {
        srb->PathId = device->scsiPath;
        srb->TargetId = device->scsiTarget;
        srb->Lun = device->scsiLun;
    }
    WdfRequestSetCompletionRoutine(request, releaseCompleted, device);
    device->releaseRequest = request;
    return STATUS_SUCCESS;
}

VOID releaseCompleted(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params,
                      WDFCONTEXT context)
{
    auto device = static_cast<PQB_DEV_CTX>(context);
    NTSTATUS status = params ? params->IoStatus.Status : WdfRequestGetStatus(request);
    device->releaseRequest = nullptr;
    WdfObjectDelete(request);
    // The port may have frozen again after this release thawed it (a request that waited behind the
    // freeze failed): only the freeze the release was sent for ends.
    if (NT_SUCCESS(status))
        InterlockedCompareExchange(reinterpret_cast<LONG volatile *>(&device->queueFrozen), 0,
                                   static_cast<LONG>(readShared(&device->releaseFreeze)));
    writeShared(&device->releaseInProgress, 0);
    if (NT_SUCCESS(status))
        vrpKick();
    else
        keepReleasing(device->driverContext);
}

VOID stopDiskIo(PQB_DEV_CTX device, BOOLEAN surpriseRemoved)
{
    if (!surpriseRemoved)
    {
        while (readShared(&device->releaseInProgress))
            sleepMs(100);
        writeShared(&device->queueFrozen, 0);
    }
    WdfIoTargetStop(device->ioTarget, WdfIoTargetWaitForSentIoToComplete);
    while (auto request = static_cast<WDFREQUEST>(popLockedQueue(&device->vrpQueue)))
        abortQueued(request);
    writeShared(&device->bypassCount, 0);
    WdfIoTargetStart(device->ioTarget);
}

ULONG syncVrp(PQB_VRP vrp)
{
    QB_VRP_STATE state;
    initVrpState(&state, nullptr, 0, vrp);
    executeVrp(&state, vrp->status);
    // The event, not the status, ends the wait: it is the completing side's last touch of the state.
    LARGE_INTEGER step;
    step.QuadPart = -static_cast<LONGLONG>(kSyncStepMs) * 10000;
    while (!KeReadStateEvent(&state.event))
    {
        vrpKick();
        KeWaitForSingleObject(&state.event, Executive, KernelMode, FALSE, &step);
    }
    vrpTrace(&state, TRUE);
    return vrp->status;
}

VOID vrpTrace(PQB_VRP_STATE state, BOOLEAN force)
{
    PQB_VRP vrp = state->vrp;
    if (!force && vrp->status == QB_VRP_SUCCESS)
        return;
    PQB_TRACE_RING ring = &driverContext()->vrpTrace;
    LONG sequence = InterlockedIncrement(&ring->lastSequence);
    // Unsigned: the index stays in the ring when the sequence wraps past 2^31.
    PQB_VRP_TRACE_ENTRY entry = &ring->entries[static_cast<ULONG>(sequence) % QB_TRACE_ENTRY_COUNT];
    std::memset(entry, 0, sizeof(*entry));
    entry->sequence = sequence;
    entry->result = state->result;
    entry->requestStatus = state->requestStatus;
    entry->srbStatus = state->srbStatus;
    static_assert(sizeof(entry->vrp) == sizeof(QB_VRP) && sizeof(entry->srb) == sizeof(SCSI_REQUEST_BLOCK));
    std::memcpy(entry->vrp, vrp, sizeof(entry->vrp));
    std::memcpy(entry->srb, &state->srb, sizeof(entry->srb));
    std::memcpy(entry->sense, state->sense, sizeof(entry->sense));
    getBcdTime(&entry->time);
}

namespace
{

const QB_DEVICE_IO_CALLS *volatile gCalls;

} // namespace

VOID setDeviceIoCalls(const QB_DEVICE_IO_CALLS *calls)
{
    __atomic_store_n(&gCalls, calls, __ATOMIC_RELEASE);
}

const QB_DEVICE_IO_CALLS *deviceIoCalls()
{
    return __atomic_load_n(&gCalls, __ATOMIC_ACQUIRE);
}
