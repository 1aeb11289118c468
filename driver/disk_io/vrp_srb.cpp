// The SRB request of a VRP: the framework request, its IRP and SRB, built for the disk below the
// filter and queued there; and how a finished one is read back.
#include "vrp.h"

#include "device_io.h"

#include <cstring>

namespace
{

constexpr ULONG kSrbTimeoutSeconds = 30;
constexpr ULONG kHostSrbMark = 0x8000000;
constexpr ULONG kHostFlagsKept = 0xFFFF3F;
constexpr ULONG kDriverRequestFlags = SRB_FLAGS_BYPASS_LOCKED_QUEUE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
constexpr ULONG kOwnRequestFlags = SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_NO_KEEP_AWAKE;

IO_PRIORITY_HINT hintOf(UCHAR priority)
{
    switch (priority & QB_PRIORITY_CODE_MASK)
    {
    case QB_PRIORITY_LOW:
        return IoPriorityLow;
    case QB_PRIORITY_HIGH:
        return IoPriorityHigh;
    case QB_PRIORITY_VERY_LOW:
        return IoPriorityVeryLow;
    case QB_PRIORITY_CRITICAL:
        return IoPriorityCritical;
    default:
        return IoPriorityNormal;
    }
}

ULONG srbFlagsFor(PQB_DEV_CTX device, ULONG sourceFlags, ULONG directionFlags)
{
    ULONG flags;
    if (sourceFlags & kHostSrbMark)
    {
        flags = sourceFlags & kHostFlagsKept;
        // The paging mark tells the port the disk holds a paging file; it must not say so otherwise.
        if ((sourceFlags & QB_SRB_FLAG_PAGING) && (readShared(&device->pnpFlags) & QB_PNP_PAGING))
            flags |= QB_SRB_FLAG_PAGING;
    }
    else
    {
        flags = (sourceFlags & SRB_FLAGS_DISABLE_SYNCH_TRANSFER) | kOwnRequestFlags;
        if (readShared(&device->dispatchStopped))
            flags |= sourceFlags;
    }
    return flags | directionFlags;
}

VOID fillSrb(PQB_DEV_CTX device, PQB_VRP_STATE state, PIRP irp, UCHAR function, PVOID buffer, ULONG length,
             ULONG flags, ULONG cdbLength, const UCHAR *cdb, ULONG sortKey)
{
    PSCSI_REQUEST_BLOCK srb = &state->srb;
    std::memset(srb, 0, sizeof(*srb));
    if (device->scsiAddressValid)
    {
        srb->PathId = device->scsiPath;
        srb->TargetId = device->scsiTarget;
        srb->Lun = device->scsiLun;
    }
    srb->OriginalRequest = irp;
    srb->QueueSortKey = sortKey;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->DataBuffer = length ? buffer : nullptr;
    srb->DataTransferLength = length;
    srb->Function = function;
    srb->TimeOutValue = kSrbTimeoutSeconds;
    std::memset(state->sense, 0, sizeof(state->sense));
    srb->SenseInfoBuffer = state->sense;
    srb->SenseInfoBufferLength = sizeof(state->sense);
    if (function != SRB_FUNCTION_LOCK_QUEUE)
    {
        srb->CdbLength = static_cast<UCHAR>(cdbLength);
        std::memcpy(srb->Cdb, cdb, cdbLength);
    }
    srb->QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb->SrbFlags = flags;
}

VOID freeSrbRequest(PQB_VRP_STATE state)
{
    WDFREQUEST request = state->request;
    PMDL mdl = state->partialMdl;
    if (request)
    {
        PIRP irp = WdfRequestWdmGetIrp(request);
        if (irp && irp->MdlAddress == mdl)
            irp->MdlAddress = nullptr;
    }
    if (mdl)
        IoFreeMdl(mdl);
    if (request)
        WdfObjectDelete(request);
    state->request = nullptr;
    state->partialMdl = nullptr;
}

} // namespace

NTSTATUS buildSrbRequest(PQB_DEV_CTX device, PQB_VRP_STATE state, UCHAR function, PVOID buffer, ULONG length,
                         PMDL hostMdl, ULONG direction, ULONG cdbLength, const UCHAR *cdb, ULONG sortKey)
{
    ULONG directionFlags;
    switch (direction)
    {
    case QB_PASS_THROUGH_NONE:
        directionFlags = SRB_FLAGS_NO_DATA_TRANSFER;
        length = 0;
        break;
    case QB_PASS_THROUGH_IN:
        directionFlags = SRB_FLAGS_DATA_IN;
        break;
    case QB_PASS_THROUGH_OUT:
        directionFlags = SRB_FLAGS_DATA_OUT;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (directionFlags && (!buffer || !length))
        return STATUS_INVALID_PARAMETER;
    if (cdbLength > sizeof(state->srb.Cdb))
        return STATUS_INVALID_PARAMETER;

    PQB_VRP vrp = state->vrp;
    WDFREQUEST request;
    PIRP irp;
    NTSTATUS status = createSrbRequest(device, hintOf(vrp->priority), &state->srb, state, &request, &irp);
    if (!NT_SUCCESS(status))
        return status;
    PMDL mdl = nullptr;
    if (directionFlags)
    {
        mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
        if (!mdl)
        {
            WdfObjectDelete(request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (hostMdl)
            IoBuildPartialMdl(hostMdl, mdl, buffer, length);
        else
            MmBuildMdlForNonPagedPool(mdl);
        irp->MdlAddress = mdl;
    }

    BOOLEAN driverRequest = (vrp->priority & QB_PRIORITY_DRIVER) != 0;
    ULONG sourceFlags = driverRequest ? kDriverRequestFlags : deviceIoCalls()->hostSrbFlags(state);
    fillSrb(device, state, irp, function, buffer, length, srbFlagsFor(device, sourceFlags, directionFlags),
            cdbLength, cdb, sortKey);
    WdfRequestSetCompletionRoutine(request, srbCompleted, state);
    state->request = request;
    state->partialMdl = mdl;
    state->device = device;
    // Counted before it can be seen: a kick at DISPATCH_LEVEL must leave it for PASSIVE_LEVEL.
    if (driverRequest)
        InterlockedIncrement(&device->bypassCount);
    status = pushLockedQueue(&device->vrpQueue, request);
    if (!NT_SUCCESS(status))
    {
        if (driverRequest)
            InterlockedDecrement(&device->bypassCount);
        freeSrbRequest(state);
        return status;
    }
    return STATUS_SUCCESS;
}

ULONG srbFinished(PQB_DEV_CTX device, PQB_VRP_STATE state)
{
    if (!device)
        device = state->device;
    PSCSI_REQUEST_BLOCK srb = &state->srb;
    NTSTATUS status = state->request ? WdfRequestGetStatus(state->request) : STATUS_UNSUCCESSFUL;
    UCHAR srbStatus = srb->SrbStatus;
    state->srbStatus = srbStatus;
    state->requestStatus = status;
    UCHAR flags = srbStatus & (SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    if (status == STATUS_TIMEOUT || status == STATUS_IO_TIMEOUT)
        srbStatus = flags | SRB_STATUS_TIMEOUT;
    else if (status == STATUS_PENDING)
        srbStatus = flags | SRB_STATUS_ABORTED;
    else if (!NT_SUCCESS(status) && SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS)
        srbStatus = flags | SRB_STATUS_ERROR;
    srb->SrbStatus = srbStatus;
    if (srb->Function != SRB_FUNCTION_IO_CONTROL && !(srbStatus & SRB_STATUS_AUTOSENSE_VALID))
        state->sense[0] = 0;
    // The port holds everything behind a frozen queue until it is released.
    if ((srbStatus & SRB_STATUS_QUEUE_FROZEN) && device)
        noteQueueFrozen(device);
    freeSrbRequest(state);
    state->result = (ULONG(srbStatus) << 8) | srb->ScsiStatus;
    return state->result;
}
