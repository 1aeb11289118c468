// The framework side of classification: gathers what the pure core reads from a framework request,
// its IRP and its context, and from the filter device's identity; see classify.h.
#include "classify.h"

#include "driver_core.h"

#include <cstring>

namespace
{

constexpr ULONG kNoMedium = 0x1000; // identity flag: removable medium with capacity 0

// These five codes go to the pass-through classifier; any other device control code is treated as
// an engine control request.
bool isPassThroughCode(ULONG code)
{
    switch (code)
    {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_IDE_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
        return true;
    default:
        return false;
    }
}

// Asks the framework for at least one byte only, so a buffer too short for its structure still
// arrives here and is judged by the length handed on beside it. A zero length and a failed
// retrieval both give null.
PVOID inputBuffer(WDFREQUEST request, size_t length)
{
    PVOID buffer = nullptr;
    if (!length || !NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &buffer, nullptr)))
        return nullptr;
    return buffer;
}

PVOID outputBuffer(WDFREQUEST request, size_t length)
{
    PVOID buffer = nullptr;
    if (!length || !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &buffer, nullptr)))
        return nullptr;
    return buffer;
}

// Splits device controls in two: engine control gets separate input and output buffers, a
// pass-through gets one shared buffer plus whatever was locked for the request at arrival.
ULONG classifyDeviceControl(WDFREQUEST request, const QB_CLASSIFY_DISK *disk,
                            const WDF_REQUEST_PARAMETERS &params, IO_PRIORITY_HINT hint,
                            PQB_HOST_REQUEST hostRequest, PQB_CLASSIFY_RESULT result)
{
    ULONG code = params.Parameters.DeviceIoControl.IoControlCode;
    size_t inputLength = params.Parameters.DeviceIoControl.InputBufferLength;
    size_t outputLength = params.Parameters.DeviceIoControl.OutputBufferLength;
    if (!isPassThroughCode(code))
    {
        auto input = static_cast<const UCHAR *>(inputBuffer(request, inputLength));
        // A missing input is passed with length 0, so the pair stays consistent. The output keeps
        // its length even when its pointer is null, since a null output is how the classifier
        // learns that the buffer is not available.
        return classifyControl(disk->cachingRuns, request, hint, code, input,
                               input ? static_cast<ULONG>(inputLength) : 0,
                               static_cast<PUCHAR>(outputBuffer(request, outputLength)),
                               static_cast<ULONG>(outputLength), hostRequest, result);
    }
    // Both lengths name the one system buffer of a METHOD_BUFFERED request; a failed retrieval
    // leaves the core a null buffer with non-zero lengths, which is class 2.
    QB_PASS_THROUGH_INPUT input{};
    input.controlCode = code;
    // Either retrieval yields the same system buffer, but one with zero length cannot be asked
    // for: a request with input 0 and output 512 is fetched through its output side.
    input.buffer = static_cast<const UCHAR *>(inputLength ? inputBuffer(request, inputLength)
                                                          : outputBuffer(request, outputLength));
    input.inputLength = static_cast<ULONG>(inputLength);
    input.outputLength = static_cast<ULONG>(outputLength);
    input.is32Bit = WdfRequestIsFrom32BitProcess(request);
    PQB_REQUEST_CTX context = getRequestContext(request);
    // The mdl field decides whether the other lock fields count. Without it they stay zero from
    // the initializer, and the classifier sees a request with nothing locked.
    if (context && __atomic_load_n(&context->mdl, __ATOMIC_SEQ_CST))
    {
        input.locked = TRUE;
        input.lockedBuffer = context->userBuffer;
        input.lockedLength = context->userLength;
        input.lockedOperation = static_cast<LOCK_OPERATION>(context->lockOperation);
    }
    return classifyPassThrough(disk, request, hint, &input, hostRequest, result);
}

} // namespace

VOID describeDisk(PQB_DRV_CTX driverContext, PQB_DEV_CTX device, PQB_DISK_IDENTITY identity,
                  PQB_CLASSIFY_DISK disk)
{
    // Cleared first, so the early return below leaves block size and capacity 0, with which
    // nothing is served.
    std::memset(disk, 0, sizeof(*disk));
    disk->cachingRuns = __atomic_load_n(&driverContext->parameters.running, __ATOMIC_SEQ_CST) != 0;
    disk->Value = __atomic_load_n(&driverContext->parameters.Value, __ATOMIC_SEQ_CST);
    // The range is checked before narrowing to a byte; a device without a slot holds -1 and comes
    // out as 0xFF.
    disk->slot =
        device && device->slot >= 0 && device->slot < QB_MAX_SLOTS ? static_cast<UCHAR>(device->slot) : 0xFF;
    if (!device || !identity)
        return;
    disk->kind = identity->kind;
    disk->blockSize = identity->blockSize;
    if (!(__atomic_load_n(&identity->identityFlags, __ATOMIC_SEQ_CST) & kNoMedium))
        disk->capacityBlocks = capacityInBlocks(identity->lastLba, identity->blockSize);
}

ULONG classifyRequest(WDFREQUEST request, const QB_CLASSIFY_DISK *disk, PQB_HOST_REQUEST hostRequest,
                      PQB_CLASSIFY_RESULT result)
{
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(request, &params);
    PIRP irp = WdfRequestWdmGetIrp(request);
    // Without an IRP there is no hint to read, and the request counts as normal priority.
    IO_PRIORITY_HINT hint = irp ? IoGetIoPriorityHint(irp) : IoPriorityNormal;
    ULONG cls;
    switch (params.Type)
    {
    case WdfRequestTypeDeviceControlInternal:
        // The SRB from the stack location itself: the framework's parameters describe an internal
        // request as a device control, whose buffer lengths overlay the SRB pointer.
        cls = classifySrb(disk, request, hint,
                          irp ? IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb : nullptr, hostRequest,
                          result);
        break;
    case WdfRequestTypeDeviceControl:
        cls = classifyDeviceControl(request, disk, params, hint, hostRequest, result);
        break;
    default:
        // Other request types carry no SRB; the null pointer makes the classifier answer pass
        // down.
        cls = classifySrb(disk, request, hint, nullptr, hostRequest, result);
        break;
    }
    // These are the two classes for which the host request is filled; passed-down, refused and
    // invalidating requests are not counted.
    if (cls == QB_CLASS_CACHE || cls == QB_CLASS_SHUTDOWN)
        raiseCount(requestCountsHere(driverContext()), &QB_REQUEST_COUNTS::requestsClassified);
    return cls;
}

BOOLEAN classifyControlRequest(PQB_DRV_CTX driverContext, WDFREQUEST request, PQB_HOST_REQUEST hostRequest)
{
    QB_CLASSIFY_DISK disk;
    describeDisk(driverContext, nullptr, nullptr, &disk);
    std::memset(hostRequest, 0, sizeof(*hostRequest));
    QB_CLASSIFY_RESULT result;
    // The class alone is not enough, because SRBs and pass-throughs can be class 3 as well; the
    // operation check admits engine control only.
    return classifyRequest(request, &disk, hostRequest, &result) == QB_CLASS_CACHE &&
           hostRequest->operation == QB_OP_CONTROL;
}
