#include "device_io.h"

#include "device.h"
#include "host_request.h"
#include "identification.h"
#include "interception.h"
#include "vrp.h"
#include "workers.h"

#include <cstring>

namespace
{

constexpr ULONG kRemovableMedia = 0x1;
constexpr ULONG kNoPriorityHintsBit = 0x8000;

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

VOID sleepMs(ULONG ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A request that never reached the disk ends as aborted, the way the disk would report it.
VOID abortQueued(PQB_DEV_CTX device, WDFREQUEST request)
{
    if (PSCSI_REQUEST_BLOCK srb = srbOf(request))
        srb->SrbStatus = SRB_STATUS_ABORTED;
    InterlockedIncrement(&device->inFlight);
    PIRP irp = WdfRequestWdmGetIrp(request);
    PVOID state = irp ? IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument4 : nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
    params.IoStatus.Status = STATUS_REQUEST_ABORTED;
    srbCompleted(request, device->ioTarget, &params, state);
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
    return readShared(&device->stopRequested) ? device : nullptr;
}

VOID vrpKick()
{
    PQB_DRV_CTX ctx = driverContext();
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
    return 0;
}

VOID kickAllDisks(PQB_DRV_CTX ctx)
{
    ULONG mask = readShared(&ctx->presentSlotMask);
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
    if (!readShared(&device->vrpQueue.count) ||
        (readShared(&device->dispatchStopped) && !readShared(&device->stopRequested)))
        return 0;
    // A resume in progress sends the queue itself; a disk awaiting re-evaluation sends nothing.
    if (!tryTakeSendLock(device))
        return 0;
    isDeviceReady(device, FALSE);
    ULONG sent = 0;
    if (readShared(&device->releaseInProgress))
    {
        // The frozen queue is being released; its completion sends what waits.
    }
    else if (!readShared(&device->queueFrozen))
    {
        sendQueued(device);
        sent = 1;
    }
    else
    {
        writeShared(&device->releaseInProgress, 1);
        if (!NT_SUCCESS(buildRelease(device)))
        {
            writeShared(&device->releaseInProgress, 0);
        }
        else
        {
            markDeviceBusy(device);
            WDFREQUEST release = device->releaseRequest;
            if (!WdfRequestSend(release, device->ioTarget, WDF_NO_SEND_OPTIONS))
            {
                WDF_REQUEST_COMPLETION_PARAMS params;
                WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
                params.IoStatus.Status = WdfRequestGetStatus(release);
                releaseCompleted(release, device->ioTarget, &params, device);
            }
            // A release that completed inside the send found the word held: send for it.
            if (!readShared(&device->releaseInProgress) && !readShared(&device->queueFrozen))
            {
                sendQueued(device);
                sent = 1;
            }
        }
    }
    releaseSendLock(device);
    return sent;
}

VOID sendQueued(PQB_DEV_CTX device)
{
    if (readShared(&device->bypassCount) && KeGetCurrentIrql() > PASSIVE_LEVEL)
        return;
    while (auto request = static_cast<WDFREQUEST>(popLockedQueue(&device->vrpQueue)))
    {
        markDeviceBusy(device);
        // Counted before the send: a completion inside WdfRequestSend must not see 0 early.
        InterlockedIncrement(&device->inFlight);
        if (!WdfRequestSend(request, device->ioTarget, WDF_NO_SEND_OPTIONS))
        {
            InterlockedDecrement(&device->inFlight);
            abortQueued(device, request);
        }
    }
    writeShared(&device->bypassCount, 0);
}

VOID srbRequestDone(PQB_DEV_CTX device)
{
    if (InterlockedDecrement(&device->inFlight) == 0)
        runPendingBarrier(device);
}

VOID srbCompleted(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                  WDFCONTEXT context)
{
    PQB_DEV_CTX device = getDeviceContext(WdfIoTargetGetDevice(target));
    srbRequestDone(device);
    // The VRP of the execution state (context) continues in the VRP layer, which arrives with the
    // engine; until then no request of the cache is ever queued.
    vrpKick();
}

NTSTATUS buildRelease(PQB_DEV_CTX device)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device->ioTarget;
    WDFREQUEST request;
    NTSTATUS status = WdfRequestCreate(&attributes, device->ioTarget, &request);
    if (!NT_SUCCESS(status))
        return status;
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_NOT_SUPPORTED);
    status = WdfRequestReuse(request, &reuse);
    if (NT_SUCCESS(status))
        status = WdfIoTargetFormatRequestForInternalIoctlOthers(device->ioTarget, request, 0, nullptr,
                                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!NT_SUCCESS(status))
    {
        WdfObjectDelete(request);
        return status;
    }
    PIRP irp = WdfRequestWdmGetIrp(request);
    if (!(readShared(&device->driverContext->parameters.Value) & kNoPriorityHintsBit))
        IoSetIoPriorityHint(irp, IoPriorityNormal);
    PSCSI_REQUEST_BLOCK srb = &device->releaseSrb;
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
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.Others.Argument1 = srb;
    next->Parameters.Others.Argument4 = nullptr;
    WdfRequestSetCompletionRoutine(request, releaseCompleted, device);
    device->releaseRequest = request;
    return STATUS_SUCCESS;
}

VOID releaseCompleted(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                      WDFCONTEXT context)
{
    auto device = static_cast<PQB_DEV_CTX>(context);
    NTSTATUS status = params ? params->IoStatus.Status : WdfRequestGetStatus(request);
    device->releaseRequest = nullptr;
    WdfObjectDelete(request);
    writeShared(&device->releaseInProgress, 0);
    if (NT_SUCCESS(status))
    {
        writeShared(&device->queueFrozen, 0);
        vrpKick();
    }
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
        abortQueued(device, request);
    writeShared(&device->bypassCount, 0);
    WdfIoTargetStart(device->ioTarget);
}

// Until the VRP layer exists no VRP can run: the engine reads every range from the disk directly.
ULONG executeVrp(PQB_VRP_STATE state, ULONG)
{
    state->vrp->status = QB_VRP_NOT_EXECUTABLE;
    return QB_VRP_NOT_EXECUTABLE;
}

ULONG syncVrp(PQB_VRP vrp)
{
    vrp->status = QB_VRP_NOT_EXECUTABLE;
    return QB_VRP_NOT_EXECUTABLE;
}
