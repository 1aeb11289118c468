// Running a VRP: the step function, the operations, the memory a descriptor names, and the work items
// that retry a VRP or report it at PASSIVE_LEVEL.
#include "vrp.h"

#include "device_io.h"

#include "scsi.h"

#include <algorithm>
#include <cstring>

namespace
{

// The memory a descriptor names, resolved.
struct Memory
{
    // When `mdl` is set, this is an address in the range the MDL describes, possibly a user
    // address, so copyWithRequest reaches the bytes through a system mapping instead of using it
    // directly.
    PUCHAR address = nullptr;
    ULONG length = 0;
    PMDL mdl = nullptr; // the host request's MDL that describes `address`, if any
};

// Null for a synchronous VRP, which has no host record, so callers test the result before they use
// it.
PQB_HOST_REQUEST headOf(PQB_VRP_STATE state)
{
    // The record starts with a copy of its host request and stands for it.
    return static_cast<PQB_HOST_REQUEST>(state->hostRecord);
}

ULONG valueBits(PQB_DRV_CTX ctx)
{
    return readShared(&ctx->parameters.Value);
}

UCHAR diskSlot(const QB_DESCRIPTOR &descriptor)
{
    return descriptor.disk.slot;
}

// The request's own buffer (kind 0): the locked user buffer of a direct pass-through with its MDL,
// else the host record's data buffer with the IRP's MDL.
ULONG resolveRequestMemory(PQB_VRP_STATE state, const QB_MEMORY_DESCRIPTOR &descriptor, Memory *memory)
{
    PQB_HOST_REQUEST head = headOf(state);
    // A synchronous VRP ends here, since it has no host request whose buffer could be meant. The
    // status depends on whether the descriptor names a request: FAILED if it does, INVALID if its
    // request field is zero.
    if (!head || !head->request)
        return descriptor.request ? QB_VRP_FAILED : QB_VRP_INVALID;
    PQB_REQUEST_CTX rc = getRequestContext(head->request);
    PUCHAR buffer;
    PMDL mdl;
    if (rc && rc->mdl && rc->userBuffer)
    {
        buffer = static_cast<PUCHAR>(rc->userBuffer);
        mdl = rc->mdl;
    }
    else
    {
        PIRP irp = WdfRequestWdmGetIrp(head->request);
        buffer = static_cast<PUCHAR>(deviceIoCalls()->hostDataBuffer(state));
        mdl = irp ? irp->MdlAddress : nullptr;
    }
    if (!buffer)
        return QB_VRP_INVALID;
    // For this kind the address field is an offset into the buffer, not an address, and an offset
    // that needs more than 32 bits is refused before it is added.
    if (descriptor.address > MAXULONG)
        return QB_VRP_INVALID;
    memory->address = buffer + descriptor.address;
    memory->length = descriptor.length;
    memory->mdl = mdl;
    if (mdl)
    {
        // Everything the VRP moves must lie in what the MDL describes.
        auto start = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
        // With an MDL of 4096 bytes, offset 3584 and length 1024 would end at 4608 and is refused,
        // while length 512 ends exactly at 4096 and passes.
        if (memory->address < start || memory->address + memory->length > start + MmGetMdlByteCount(mdl))
            return QB_VRP_INVALID;
    }
    return QB_VRP_SUCCESS;
}

// Turns a memory descriptor into an address, a length and perhaps an MDL. A length of zero is not
// refused here, because the callers differ: transfers and pass-through reject it, a copy treats it
// as nothing to do.
ULONG resolveMemory(PQB_VRP_STATE state, const QB_DESCRIPTOR &descriptor, Memory *memory)
{
    switch (descriptor.memory.kind)
    {
    case QB_MEMORY_REQUEST:
        return resolveRequestMemory(state, descriptor.memory, memory);
    case QB_MEMORY_KERNEL:
        if (!descriptor.memory.address)
            return QB_VRP_INVALID;
        // A kernel address is taken as it stands and `mdl` stays null, which tells buildSrbRequest
        // that the buffer is kernel memory.
        memory->address = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(descriptor.memory.address));
        memory->length = descriptor.memory.length;
        return QB_VRP_SUCCESS;
    default:
        return QB_VRP_INVALID;
    }
}

// The device a disk VRP goes to, or the status it ends with.
ULONG diskDevice(PQB_DRV_CTX ctx, UCHAR slot, PQB_DEV_CTX *device)
{
    *device = slot < QB_MAX_SLOTS ? deviceForSlot(ctx, slot) : nullptr;
    // The slot is checked against QB_MAX_SLOTS before the lookup, and a disk that was pulled out
    // counts as absent. `*device` is written even on failure, so it is null for an empty slot;
    // queueRetry then hangs its work item on the control device.
    if (!*device || (readShared(&(*device)->pnpFlags) & QB_PNP_SURPRISE_REMOVED))
        return QB_VRP_NO_DEVICE;
    return QB_VRP_SUCCESS;
}

// What a failed build means for the VRP: no memory is retried once from a work item.
ULONG buildResult(NTSTATUS status, ULONG vrpStatus)
{
    if (NT_SUCCESS(status))
        return QB_VRP_SENT;
    // A first run (NEW) gets RETRY, which runVrp turns into a work item; a run that already is a
    // retry ends with NO_RESOURCES. The immediate resend of an overrun read also runs as RETRYING,
    // so it gets no work item if memory is short.
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        return vrpStatus == QB_VRP_RETRYING ? QB_VRP_NO_RESOURCES : QB_VRP_RETRY;
    return QB_VRP_INVALID;
}

// SCSI commands carry their numbers with the highest byte first. For value 0x1234 and 2 bytes, the
// shifts are 8 and then 0, which stores 0x12 and 0x34.
VOID putBigEndian(PUCHAR at, ULONGLONG value, ULONG bytes)
{
    for (ULONG i = 0; i < bytes; ++i)
        at[i] = static_cast<UCHAR>(value >> (8 * (bytes - 1 - i)));
}

// Reads and writes: A or B is the disk, the other the memory.
ULONG transferVrp(PQB_VRP_STATE state, PQB_DEV_CTX *out, BOOLEAN write)
{
    PQB_VRP vrp = state->vrp;
    ULONG status = vrp->status;
    // Each disk operation is entered at least twice: first to build and queue its SRB request,
    // then with this status to collect the outcome. On the second entry `*out` is the disk that
    // executeVrp took from the state.
    if (status == QB_VRP_SRB_DONE)
    {
        // srbFinished frees the finished request, so it has to run before a resend builds the next
        // one in the same state.
        ULONG mapped = mapSrbStatus(srbFinished(*out, state));
        if (!write && mapped == QB_VRP_OVERRUN && !state->overrunRetried)
        {
            // Only a new run clears this flag in runVrp, so a second overrun skips this branch and
            // QB_VRP_OVERRUN becomes the final status.
            state->overrunRetried = 1;
            return QB_VRP_RETRYING;
        }
        return mapped;
    }
    if (status != QB_VRP_RETRYING && status != QB_VRP_NEW)
        return QB_VRP_NOT_EXECUTABLE;

    PQB_DRV_CTX ctx = driverContext();
    const QB_DISK_DESCRIPTOR &disk = write ? vrp->a.disk : vrp->b.disk;
    const QB_DESCRIPTOR &memoryDescriptor = write ? vrp->b : vrp->a;
    ULONG result = diskDevice(ctx, disk.slot, out);
    if (result != QB_VRP_SUCCESS)
        return result;
    PQB_DISK_IDENTITY identity = &ctx->identities[disk.slot];
    ULONG blockSize = identity->blockSize;
    // Also keeps the remainder and the division below from dividing by zero.
    if (!blockSize)
        return QB_VRP_NOT_EXECUTABLE;
    Memory memory;
    result = resolveMemory(state, memoryDescriptor, &memory);
    if (result != QB_VRP_SUCCESS)
        return result;
    // With 512-byte blocks, 700 bytes leave a remainder and end here as NO_RESOURCES, whatever the
    // block count says. 1024 bytes pass and give a count of 2, which must then equal the
    // descriptor's own count or the VRP is INVALID.
    if (!memory.length || memory.length % blockSize)
        return QB_VRP_NO_RESOURCES;
    ULONG count = memory.length / blockSize;
    if (disk.blockCount != count)
        return QB_VRP_INVALID;

    UCHAR cdb[16] = {};
    ULONG cdbLength;
    ULONGLONG lba = disk.blockAddress;
    // READ(10) holds a 32-bit address and a 16-bit count; nothing is ever cut to fit it.
    if ((identity->lastLba >> 32) || (lba >> 32) || count > 0xFFFF)
    {
        cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
        putBigEndian(&cdb[2], lba, 8);
        putBigEndian(&cdb[10], count, 4);
        cdbLength = 16;
    }
    else
    {
        cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
        putBigEndian(&cdb[2], lba, 4);
        putBigEndian(&cdb[7], count, 2);
        cdbLength = 10;
    }
    // Byte 1 holds the force-unit-access bit at the same place in the 10-byte and the 16-byte
    // write, so one line serves both forms.
    if (write && vrp->operation == QB_OP_WRITE_FUA)
        cdb[1] |= 0x08;
    // The key has only 32 bits. Cutting the address would give block 2^32 + 8 the key 8, among the
    // first blocks of the disk; such addresses all get the highest key instead.
    ULONG sortKey = (lba >> 32) ? MAXULONG : static_cast<ULONG>(lba);
    NTSTATUS built =
        buildSrbRequest(*out, state, SRB_FUNCTION_EXECUTE_SCSI, memory.address, memory.length, memory.mdl,
                        write ? QB_PASS_THROUGH_OUT : QB_PASS_THROUGH_IN, cdbLength, cdb, sortKey);
    // `status` is the one this run started with, and it decides whether a lack of memory may still
    // be retried.
    return buildResult(built, status);
}

ULONG flushVrp(PQB_VRP_STATE state, PQB_DEV_CTX *out)
{
    PQB_VRP vrp = state->vrp;
    ULONG status = vrp->status;
    if (status == QB_VRP_SRB_DONE)
        return mapSrbStatus(srbFinished(*out, state));
    if (status != QB_VRP_RETRYING && status != QB_VRP_NEW)
        return QB_VRP_NOT_EXECUTABLE;
    ULONG result = diskDevice(driverContext(), diskSlot(vrp->a), out);
    if (result != QB_VRP_SUCCESS)
        return result;
    UCHAR function = SRB_FUNCTION_EXECUTE_SCSI;
    UCHAR hostCdbLength = 0;
    if (PSCSI_REQUEST_BLOCK hostSrb = deviceIoCalls()->hostSrbOf(state))
    {
        // A SHUTDOWN or FLUSH of the class driver reaches the disk as what it was.
        if (hostSrb->Function == SRB_FUNCTION_SHUTDOWN || hostSrb->Function == SRB_FUNCTION_FLUSH)
            function = hostSrb->Function;
        hostCdbLength = hostSrb->CdbLength;
    }
    // The address and count fields stay zero, which in SYNCHRONIZE CACHE means from block 0 to the
    // end of the medium.
    UCHAR cdb[16] = {};
    ULONG cdbLength = 10;
    cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
    // A host command of 16 bytes is answered with the 16-byte flush; any other length, or no host
    // SRB at all, leaves the 10-byte form.
    if (hostCdbLength == 16)
    {
        cdb[0] = SCSIOP_SYNCHRONIZE_CACHE16;
        cdbLength = 16;
    }
    NTSTATUS built = buildSrbRequest(*out, state, function, nullptr, 0, nullptr, QB_PASS_THROUGH_NONE,
                                     cdbLength, cdb, MAXULONG);
    return buildResult(built, status);
}

ULONG passThroughVrp(PQB_VRP_STATE state, PQB_DEV_CTX *out)
{
    PQB_VRP vrp = state->vrp;
    PQB_PASS_THROUGH_DESCRIPTOR pass = passThroughOf(vrp);
    ULONG status = vrp->status;
    if (status == QB_VRP_SRB_DONE)
    {
        ULONG result = srbFinished(*out, state);
        pass->srbStatus = static_cast<UCHAR>(result >> 8);
        // Descriptor A is reused for the answer: it loses the data buffer's description and holds
        // the 18 sense bytes, or zeros when there are none. The descriptor has 24 bytes, so the
        // sense fits. A VRP that is to run again as new needs its descriptor A filled again.
        std::memset(&vrp->a, 0, sizeof(vrp->a));
        if (result & (SRB_STATUS_AUTOSENSE_VALID << 8))
            std::memcpy(&vrp->a, state->sense, QB_SENSE_SIZE);
        return mapSrbStatus(result);
    }
    if (status != QB_VRP_RETRYING && status != QB_VRP_NEW)
        return QB_VRP_NOT_EXECUTABLE;
    ULONG result = diskDevice(driverContext(), pass->slot, out);
    if (result != QB_VRP_SUCCESS)
        return result;
    Memory memory;
    // Without data the defaults of `memory` go to buildSrbRequest: no address, length 0, no MDL.
    // With a direction, an empty buffer is an error.
    if (pass->direction != QB_PASS_THROUGH_NONE)
    {
        result = resolveMemory(state, vrp->a, &memory);
        if (result != QB_VRP_SUCCESS)
            return result;
        if (!memory.length)
            return QB_VRP_INVALID;
    }
    // The length comes from the operation code, not from whoever filled the descriptor: an INQUIRY
    // is sent with 6 bytes. Zero means the code has no length to go by.
    ULONG cdbLength = deviceIoCalls()->cdbGroupLength(pass->cdb[0]);
    if (!cdbLength)
        return QB_VRP_INVALID;
    UCHAR cdb[16];
    std::memcpy(cdb, pass->cdb, sizeof(cdb));
    NTSTATUS built = buildSrbRequest(*out, state, SRB_FUNCTION_EXECUTE_SCSI, memory.address, memory.length,
                                     memory.mdl, pass->direction, cdbLength, cdb, 0);
    return buildResult(built, status);
}

// Operations 32 and 33: between the request's buffer and a kernel address.
ULONG copyWithRequest(PQB_VRP_STATE state, BOOLEAN toRequest)
{
    PQB_VRP vrp = state->vrp;
    ULONG status = vrp->status;
    if (status != QB_VRP_NEW && status != QB_VRP_RETRYING)
        return QB_VRP_NOT_EXECUTABLE;
    const QB_DESCRIPTOR &requestSide = toRequest ? vrp->a : vrp->b;
    const QB_DESCRIPTOR &kernelSide = toRequest ? vrp->b : vrp->a;
    if (requestSide.memory.kind != QB_MEMORY_REQUEST || kernelSide.memory.kind != QB_MEMORY_KERNEL)
        return QB_VRP_INVALID;
    Memory request, kernel;
    ULONG result = resolveRequestMemory(state, requestSide.memory, &request);
    if (result == QB_VRP_SUCCESS)
        result = resolveMemory(state, kernelSide, &kernel);
    if (result != QB_VRP_SUCCESS)
        return result;
    // The shorter side sets the length, so neither buffer is overrun when the two descriptors
    // disagree.
    ULONG length = std::min(request.length, kernel.length);
    if (!length)
        return QB_VRP_SUCCESS;
    PUCHAR at = request.address;
    PMDL partial = nullptr;
    BOOLEAN mappedHere = FALSE;
    // The request's pages are reached through a system address, because the address in the
    // descriptor may belong to another process than the one running now. Without an MDL the buffer
    // address is used directly.
    if (request.mdl)
    {
        partial = IoAllocateMdl(request.address, length, FALSE, FALSE, nullptr);
        // Like buildResult, a first run asks for the work item and a retry gives up. Nothing has
        // been copied yet, so running the whole operation again is harmless.
        if (!partial)
            return status == QB_VRP_NEW ? QB_VRP_RETRY : QB_VRP_NO_RESOURCES;
        IoBuildPartialMdl(request.mdl, partial, request.address, length);
        if ((request.mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) &&
            request.mdl->MappedSystemVa)
        {
            // An existing system mapping is reused, at the same distance from its start. If the
            // MDL starts at 0x10200 and the address is 0x10600, the copy begins 0x400 bytes into
            // the mapping.
            at = static_cast<PUCHAR>(request.mdl->MappedSystemVa) +
                 (request.address - static_cast<PUCHAR>(MmGetMdlVirtualAddress(request.mdl)));
        }
        else
        {
            at = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(partial, KernelMode, MmCached, nullptr,
                                                                  FALSE, HighPagePriority));
            // Only a mapping made here may be undone below; the one found in the request's MDL
            // belongs to the request.
            mappedHere = at != nullptr;
        }
        if (!at)
        {
            IoFreeMdl(partial);
            return status == QB_VRP_NEW ? QB_VRP_RETRY : QB_VRP_NO_RESOURCES;
        }
    }
    if (toRequest)
        std::memcpy(at, kernel.address, length);
    else
        std::memcpy(kernel.address, at, length);
    // The mapping has to go before the partial MDL that describes it is freed.
    if (mappedHere)
        MmUnmapLockedPages(at, partial);
    if (partial)
        IoFreeMdl(partial);
    return QB_VRP_SUCCESS;
}

ULONG copyKernel(PQB_VRP_STATE state)
{
    PQB_VRP vrp = state->vrp;
    // A kernel copy needs no resources and never asks for a retry, so it accepts only a new run.
    if (vrp->status != QB_VRP_NEW)
        return QB_VRP_NOT_EXECUTABLE;
    if (vrp->a.memory.kind != QB_MEMORY_KERNEL || vrp->b.memory.kind != QB_MEMORY_KERNEL ||
        !vrp->a.memory.address || !vrp->b.memory.address)
        return QB_VRP_INVALID;
    ULONG length = std::min(vrp->a.memory.length, vrp->b.memory.length);
    // Descriptor A is the target and B the source. The two ranges may overlap, which memmove
    // allows and memcpy does not.
    std::memmove(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(vrp->a.memory.address)),
                 reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(vrp->b.memory.address)), length);
    return QB_VRP_SUCCESS;
}

ULONG dispatchVrp(PQB_VRP_STATE state, PQB_DEV_CTX *device)
{
    switch (state->vrp->operation)
    {
    case QB_OP_READ:
        return transferVrp(state, device, FALSE);
    case QB_OP_WRITE:
    case QB_OP_WRITE_FUA:
        return transferVrp(state, device, TRUE);
    case QB_OP_FLUSH:
        return flushVrp(state, device);
    case QB_OP_COPY_TO_REQUEST:
        return copyWithRequest(state, TRUE);
    case QB_OP_COPY_FROM_REQUEST:
        return copyWithRequest(state, FALSE);
    case QB_OP_COPY_KERNEL:
        return copyKernel(state);
    case QB_OP_PASS_THROUGH:
        return passThroughVrp(state, device);
    default:
        return QB_VRP_FAILED;
    }
}

// The operation dispatcher, with the lock word held. `device` is the disk the VRP went to, when it
// is known (the completion side passes it in).
ULONG runVrp(PQB_VRP_STATE state, PQB_DEV_CTX *device)
{
    PQB_VRP vrp = state->vrp;
    ULONG status = vrp->status;
    // A retry or a completion continues the same run and keeps these fields; clearing
    // `overrunRetried` there would let a read be resent without end.
    if (status == QB_VRP_NEW)
    {
        state->overrunRetried = 0;
        state->srbStatus = 0;
        state->requestStatus = STATUS_SUCCESS;
        state->result = 0;
    }
    // Limits the loop to one immediate resend per step; a second request for one would end as
    // NO_RESOURCES.
    BOOLEAN dispatched = FALSE;
    for (;;)
    {
        switch (status)
        {
        case QB_VRP_SENT:
            return status;
        case QB_VRP_SRB_DONE:
        case QB_VRP_RETRYING:
        case QB_VRP_NEW: {
            ULONG result = dispatchVrp(state, device);
            // A read that overran is sent once more, at once.
            if (result == QB_VRP_RETRYING && !dispatched)
            {
                dispatched = TRUE;
                // The operations read their status from the VRP, not from an argument, so the VRP
                // must be updated before the next turn of the loop.
                vrp->status = status = result;
                continue;
            }
            if (result == QB_VRP_RETRY)
            {
                // The next turn takes the RETRY case, which queues the work item or, if that
                // fails, ends the VRP with NO_RESOURCES.
                vrp->status = status = result;
                continue;
            }
            return result == QB_VRP_RETRYING ? QB_VRP_NO_RESOURCES : result;
        }
        case QB_VRP_RETRY:
            return NT_SUCCESS(queueRetry(*device, retryWork, state, QB_VRP_RETRYING)) ? QB_VRP_WORK_PENDING
                                                                                      : QB_VRP_NO_RESOURCES;
        case QB_VRP_WORK_PENDING:
            // A pending work item owns the next step, so a run started with this status changes
            // nothing.
            return state->workItem ? status : QB_VRP_NOT_EXECUTABLE;
        default:
            if (vrpStatusFinal(status) || state->workItem)
                return status;
            return state->request ? status : QB_VRP_NOT_EXECUTABLE;
        }
    }
}

VOID endWork(WDFWORKITEM item, PQB_DEV_CTX device)
{
    // Balances the increment in queueRetry, which likewise counts only items that belong to a
    // disk.
    if (device)
        InterlockedDecrement(reinterpret_cast<LONG volatile *>(&device->workItems));
    // The kick walks the disks: while the item lives, a device's deletion waits for this callback.
    vrpKick();
    WdfObjectDelete(item);
}

// A VRP of a host record is done: the engine hears of it, outside the state's lock word.
VOID reportToEngine(PQB_DRV_CTX ctx, PQB_VRP vrp)
{
    // The entry is read once into a local, so the null test and the call see the same pointer.
    // Without an engine the kick and the notifications still run.
    auto complete = reinterpret_cast<PQB_ENGINE_COMPLETE_VRP>(
        __atomic_load_n(&ctx->engine.completeVrp, __ATOMIC_SEQ_CST));
    if (complete)
        complete(ctx->engine.engine, vrp);
    deviceIoCalls()->completionKick();
    deviceIoCalls()->processEngineNotifications(ctx);
}

} // namespace

VOID initVrpState(PQB_VRP_STATE state, PVOID hostRecord, ULONG index, PQB_VRP vrp)
{
    std::memset(state, 0, sizeof(*state));
    initZeroedVrpState(state, hostRecord, index, vrp);
}

// Sets only what must not be zero; every other field relies on the memory having been zeroed
// before.
VOID initZeroedVrpState(PQB_VRP_STATE state, PVOID hostRecord, ULONG index, PQB_VRP vrp)
{
    state->hostRecord = hostRecord;
    state->index = index;
    state->vrp = vrp;
    KeInitializeEvent(&state->event, NotificationEvent, FALSE);
}

namespace
{

VOID initDriverVrp(PQB_VRP vrp, USHORT operation)
{
    // Clears both descriptors too, so it must come before the caller fills them in.
    std::memset(vrp, 0, sizeof(*vrp));
    vrp->operation = operation;
    vrp->priority = QB_PRIORITY_DRIVER;
    vrp->status = QB_VRP_NEW;
}

VOID kernelMemory(QB_DESCRIPTOR *descriptor, PVOID buffer, ULONG length)
{
    std::memset(descriptor, 0, sizeof(*descriptor));
    descriptor->memory.address = reinterpret_cast<ULONG_PTR>(buffer);
    descriptor->memory.length = length;
    descriptor->memory.kind = QB_MEMORY_KERNEL;
}

VOID diskRange(QB_DESCRIPTOR *descriptor, UCHAR slot, ULONGLONG blockAddress, ULONG blockCount)
{
    std::memset(descriptor, 0, sizeof(*descriptor));
    descriptor->disk.blockAddress = blockAddress;
    descriptor->disk.blockCount = blockCount;
    descriptor->disk.slot = slot;
}

} // namespace

VOID initReadVrp(PQB_VRP vrp, UCHAR slot, ULONGLONG blockAddress, ULONG blockCount, PVOID buffer,
                 ULONG length)
{
    initDriverVrp(vrp, QB_OP_READ);
    kernelMemory(&vrp->a, buffer, length);
    diskRange(&vrp->b, slot, blockAddress, blockCount);
}

VOID initWriteVrp(PQB_VRP vrp, UCHAR slot, ULONGLONG blockAddress, ULONG blockCount, PVOID buffer,
                  ULONG length)
{
    initDriverVrp(vrp, QB_OP_WRITE);
    diskRange(&vrp->a, slot, blockAddress, blockCount);
    kernelMemory(&vrp->b, buffer, length);
}

VOID initFlushVrp(PQB_VRP vrp, UCHAR slot)
{
    initDriverVrp(vrp, QB_OP_FLUSH);
    diskRange(&vrp->a, slot, 0, 0);
    // Zero is the kind of the host request's own buffer, so a descriptor that names no memory has
    // to say so explicitly.
    vrp->b.memory.kind = QB_MEMORY_NONE;
}

VOID initPassThroughVrp(PQB_VRP vrp, UCHAR slot, ULONG direction, const UCHAR *cdb, ULONG cdbLength,
                        PVOID buffer, ULONG length)
{
    initDriverVrp(vrp, QB_OP_PASS_THROUGH);
    if (direction == QB_PASS_THROUGH_NONE)
        vrp->a.memory.kind = QB_MEMORY_NONE;
    else
        kernelMemory(&vrp->a, buffer, length);
    PQB_PASS_THROUGH_DESCRIPTOR pass = passThroughOf(vrp);
    pass->direction = direction;
    pass->slot = slot;
    // `cdbLength` only limits this copy and is not kept; passThroughVrp derives the length to send
    // from the first byte. The bytes beyond it are zero from initDriverVrp.
    std::memcpy(pass->cdb, cdb, std::min(cdbLength, ULONG(sizeof(pass->cdb))));
}

ULONG mapSrbStatus(ULONG result)
{
    if (result == 0x0100)
        return QB_VRP_SUCCESS;
    UCHAR scsiStatus = static_cast<UCHAR>(result);
    // The SCSI status is looked at before the SRB status, since it says more about a command the
    // disk itself refused. For example 0x8402 is an error with valid sense and maps to
    // QB_VRP_SENSE, while 0x0402 has no sense and maps to QB_VRP_FAILED.
    if (scsiStatus == SCSISTAT_CHECK_CONDITION)
        return (result & (SRB_STATUS_AUTOSENSE_VALID << 8)) ? QB_VRP_SENSE : QB_VRP_FAILED;
    if (scsiStatus == SCSISTAT_BUSY || scsiStatus == SCSISTAT_QUEUE_FULL)
        return QB_VRP_BUSY;
    // The mask drops the two flag bits, autosense valid (0x80) and queue frozen (0x40), so an SRB
    // status of 0x52 is still recognised as the data overrun 0x12.
    switch ((result >> 8) & 0x3F)
    {
    case SRB_STATUS_BUSY:
        return QB_VRP_BUSY;
    case SRB_STATUS_INVALID_REQUEST:
        return QB_VRP_INVALID;
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
        return QB_VRP_NO_DEVICE;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        return QB_VRP_TIMEOUT;
    case SRB_STATUS_DATA_OVERRUN:
        return QB_VRP_OVERRUN;
    case SRB_STATUS_NOT_POWERED:
    case SRB_STATUS_LINK_DOWN:
        return QB_VRP_NOT_POWERED;
    default:
        return QB_VRP_FAILED;
    }
}

ULONG executeVrp(PQB_VRP_STATE state, ULONG startStatus)
{
    PQB_DRV_CTX ctx = driverContext();
    PQB_VRP vrp = state->vrp;
    if (!acquireSpinFlag(&state->lock))
        return QB_VRP_FAILED;
    vrp->status = startStatus;
    // Null until a request was built for this state. The operations replace the local copy with
    // the disk they look up, and a work item queued in this step hangs on that disk.
    PQB_DEV_CTX device = state->device;
    ULONG result = runVrp(state, &device);
    if ((valueBits(ctx) & QB_VALUE_DELIVER_FROM_WORK_ITEM) && vrpStatusFinal(result))
    {
        vrp->status = QB_VRP_RETRY;
        // From here the work item owns the end of the VRP, and this step returns a status that is
        // not final. If it cannot be queued, the result stands and is delivered below in the usual
        // way.
        if (NT_SUCCESS(queueRetry(device, deliverWork, state, result)))
            result = QB_VRP_WORK_PENDING;
    }
    vrp->status = result;
    PVOID hostRecord = state->hostRecord;
    // Tells an end nobody is waiting for from one in the first run, whose caller gets the final
    // status as the return value and so is not told through the engine.
    BOOLEAN asynchronousEnd = startStatus == QB_VRP_SRB_DONE || startStatus == QB_VRP_RETRYING;
    if (vrpStatusFinal(result) && hostRecord && asynchronousEnd)
        vrpTrace(state, FALSE);
    releaseSpinFlag(&state->lock);
    // Once the lock word is free, the completion or a work item may already be running the next
    // step, so a result that is not final must not lead to any further touch of the state.
    if (!vrpStatusFinal(result))
        return result;
    if (hostRecord && asynchronousEnd)
        reportToEngine(ctx, vrp);
    else if (!hostRecord || startStatus == QB_VRP_NEW)
        KeSetEvent(&state->event, IO_NO_INCREMENT, FALSE); // the last touch of a synchronous state
    return result;
}

NTSTATUS queueRetry(PQB_DEV_CTX device, PFN_WDF_WORKITEM routine, PQB_VRP_STATE state, ULONG status)
{
    // A state has room for one work item. Both callbacks clear the field before they go on, so
    // that the step they run can queue another.
    if (state->workItem)
        return STATUS_UNSUCCESSFUL;
    PQB_DRV_CTX ctx = driverContext();
    WDFOBJECT parent =
        device ? static_cast<WDFOBJECT>(device->device)
               : (ctx->controlDevice ? static_cast<WDFOBJECT>(ctx->controlDevice->device) : nullptr);
    if (!parent)
        return STATUS_UNSUCCESSFUL;
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, routine);
    // The framework's own callback lock is not used; the state's lock word keeps the steps of one
    // VRP apart.
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QB_VRP_WORKER_CTX);
    attributes.ParentObject = parent;
    WDFWORKITEM item;
    NTSTATUS created = WdfWorkItemCreate(&config, &attributes, &item);
    if (!NT_SUCCESS(created))
        return created;
    PQB_VRP_WORKER_CTX work = getVrpWorkerContext(item);
    work->device = device;
    work->state = state;
    work->pending = 1;
    work->status = status;
    // The context, this field and the disk's counter are all set before the item is enqueued,
    // because the callback may start at once on another processor and reads, clears and decrements
    // them.
    state->workItem = item;
    if (device)
        InterlockedIncrement(reinterpret_cast<LONG volatile *>(&device->workItems));
    WdfWorkItemEnqueue(item);
    return STATUS_SUCCESS;
}

VOID retryWork(WDFWORKITEM item)
{
    PQB_VRP_WORKER_CTX work = getVrpWorkerContext(item);
    PQB_VRP_STATE state = work->state;
    PQB_DEV_CTX device = work->device;
    work->pending = 0;
    // Cleared before the run: if finished VRPs are delivered from a work item, executeVrp queues
    // deliverWork for this state, and queueRetry would refuse while the field is set.
    state->workItem = nullptr;
    // A synchronous state may be gone once this returns a final status.
    executeVrp(state, work->status);
    endWork(item, device);
}

VOID deliverWork(WDFWORKITEM item)
{
    PQB_DRV_CTX ctx = driverContext();
    PQB_VRP_WORKER_CTX work = getVrpWorkerContext(item);
    PQB_VRP_STATE state = work->state;
    PQB_DEV_CTX device = work->device;
    work->pending = 0;
    // executeVrp queues this item with the lock word held, so waiting for it here makes sure that
    // its WORK_PENDING is written first and the final status below is not overwritten.
    acquireSpinFlag(&state->lock);
    state->workItem = nullptr;
    PQB_VRP vrp = state->vrp;
    vrp->status = work->status;
    PVOID hostRecord = state->hostRecord;
    if (hostRecord && work->status != QB_VRP_SUCCESS)
        vrpTrace(state, FALSE);
    releaseSpinFlag(&state->lock);
    // Unlike executeVrp, this reports every VRP of a host record, even one that ended in its first
    // run, because that run's caller was only told that work is pending.
    if (hostRecord)
        reportToEngine(ctx, vrp);
    else
        KeSetEvent(&state->event, IO_NO_INCREMENT, FALSE); // the last touch of a synchronous state
    endWork(item, device);
}
