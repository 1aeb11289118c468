/*
 * Turns a requested RAM cache size into registry writes and engine operations, and reports sizes
 * and delays back. parameterCommunication parks requests as Tentative values; applyTentativeValues
 * later hands them to applyL1Size or applyDelay and deletes them. applyL1Size picks one route:
 * alter a start still pending, or resize, stop or start the cache. The routes share the parameter
 * block, the engine configuration and a slot mask saved by the stop and consumed by the next
 * start. They take the driver's wait lock themselves, so their caller must not hold it.
 */
#include "memory_size.h"

#include "cache_control.h"
#include "identification.h"
#include "service_key.h"
#include "driver_core.h"

#include "nt/cm_resources.h"

#include <cstring>

namespace
{

constexpr ULONG kResourceTag = 'vRlQ'; // "QlRv"
constexpr ULONGLONG kGiB = 1ULL << 30;

} // namespace

ULONGLONG queryPhysicalMemorySize()
{
    UNICODE_STRING path =
        RTL_CONSTANT_STRING(L"\\REGISTRY\\MACHINE\\HARDWARE\\RESOURCEMAP\\System Resources\\Physical Memory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return 0;
    UNICODE_STRING name = RTL_CONSTANT_STRING(L".Translated");
    ULONG needed = 0;
    // Without a buffer this query fails with one of the two size errors and leaves the byte count
    // in needed. A value that grows before the second query makes that one fail, and the result is
    // 0.
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, nullptr, 0, &needed);
    ULONGLONG total = 0;
    if ((status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) && needed)
    {
        auto info = static_cast<PKEY_VALUE_FULL_INFORMATION>(
            ExAllocatePoolWithTag(NonPagedPool, needed, kResourceTag));
        if (info && NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValueFullInformation, info, needed, &needed)))
        {
            const UCHAR *data = reinterpret_cast<const UCHAR *>(info) + info->DataOffset;
            ULONG length = info->DataLength;
            // Walked by the counts: the list's structures end in one-element arrays.
            constexpr size_t kFull = offsetof(CM_RESOURCE_LIST, List);
            // On x64 this is 4 bytes of list count, 8 of interface type and bus number, and 8 of
            // version, revision and count: 20.
            constexpr size_t kPartials = kFull + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                                         offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
            ULONG fullCount = 0;
            ULONG count = 0;
            if (length >= kPartials)
            {
                std::memcpy(&fullCount, data + offsetof(CM_RESOURCE_LIST, Count), sizeof(fullCount));
                std::memcpy(&count,
                            data + kFull + offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                                offsetof(CM_PARTIAL_RESOURCE_LIST, Count),
                            sizeof(count));
            }
            for (ULONG i = 0; fullCount && i < count; ++i)
            {
                size_t at = kPartials + i * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
                // The stored count may exceed the data. With 20-byte descriptors and 50 bytes of
                // data, the one at 20 is read and the walk ends before the one at 40.
                if (at + sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) > length)
                    break;
                CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor;
                std::memcpy(&descriptor, data + at, sizeof(descriptor));
                if (descriptor.Type == CmResourceTypeMemory || descriptor.Type == CmResourceTypeMemoryLarge)
                    total += RtlCmDecodeMemIoResource(&descriptor, nullptr);
            }
        }
        if (info)
            ExFreePoolWithTag(info, kResourceTag);
    }
    ZwClose(key);
    return total;
}

ULONGLONG nominalMemorySize(ULONGLONG physical)
{
    if (physical < kGiB)
        return physical;
    for (ULONG i = 30; i < 62; ++i)
    {
        ULONGLONG power = 1ULL << i;
        ULONGLONG half = power + (power >> 1);
        if (physical == power)
            return power;
        if (physical < half)
            return half;
        if (physical < (power << 1))
            return power << 1;
    }
    return 0;
}

namespace
{

constexpr ULONG kResizeCode = 0xCB63206C; // QB_IOCTL_RESIZE_L1
constexpr ULONG kResizeRetryMs = 50;
// A resize the engine cannot reach (memory pressure) is given up after this many tries.
constexpr ULONG kResizeAttempts = 100;
constexpr ULONGLONG kFourTiB = 1ULL << 42;
constexpr ULONG kNone = 0xFFFFFFFF;

struct ResizeBlock
{
    ULONG requested; // chunks; 0 only reports
    ULONG chunks;
    ULONG chunkBytes;
    ULONG reserved;
};
static_assert(sizeof(ResizeBlock) == 16);

// The completion status is dropped: the waiter judges the resize by the answer in its block.
VOID resizeDone(PQB_HOST_REQUEST, PVOID context, NTSTATUS)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// One resize submitted and waited for; FALSE when the engine did not take it.
BOOLEAN resizeOnce(PQB_DRV_CTX ctx, ResizeBlock *block)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The request and the event are in use until completion, and both live on this stack, so the
    // wait has no timeout.
    QB_HOST_REQUEST operation;
    initResizeOperation(&operation, block, &done);
    if (!submitToEngine(ctx, &operation))
        return FALSE;
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return TRUE;
}

// 4 TiB is 2^32 KB, one more than a ULONG holds; from there on the result is 0 instead of a
// wrapped number.
ULONG kbOf(ULONGLONG bytes)
{
    return bytes >= kFourTiB ? 0 : static_cast<ULONG>(bytes >> 10);
}

BOOLEAN autoStartOn(PQB_DRV_CTX ctx)
{
    return (readShared(&ctx->parameters.Value) & QB_VALUE_AUTO_START) != 0;
}

// Asks for the chunk size, converts KB to whole chunks and retries until the engine reports that
// count. The wait lock is held while the reached size is stored, not over the waits and sleeps.
ULONG resizeL1(PQB_DRV_CTX ctx, ULONG l1Kb)
{
    if (l1Kb == readShared(&ctx->engineShared.currentL1Kb))
        return QB_IOCTL_STATUS_SUCCESS;
    ResizeBlock block = {};
    if (!resizeOnce(ctx, &block))
        return QB_IOCTL_STATUS_REFUSED;
    // Rounds down: with 1 MiB chunks, 2500 KB becomes 2 chunks. A size below one chunk is refused
    // as invalid.
    ULONG chunkKb = block.chunkBytes >> 10;
    ULONG chunks = chunkKb ? l1Kb / chunkKb : 0;
    if (!chunks)
        return QB_IOCTL_STATUS_INVALID_PARAMETER;
    for (ULONG attempt = 0; attempt < kResizeAttempts; ++attempt)
    {
        if (attempt)
            sleepMs(kResizeRetryMs);
        // The answer overwrites the block, so each try rebuilds it. Its chunks field starts at 0,
        // which cannot equal the non-zero target, so a try without an answer counts as a miss.
        block = {chunks, 0, 0, 0};
        if (!resizeOnce(ctx, &block))
            return QB_IOCTL_STATUS_REFUSED;
        if (block.chunks == chunks)
        {
            WdfWaitLockAcquire(ctx->globalLock, nullptr);
            writeEngineParameters(ctx, TRUE);
            WdfWaitLockRelease(ctx->globalLock);
            return QB_IOCTL_STATUS_SUCCESS;
        }
    }
    return QB_IOCTL_STATUS_REFUSED;
}

ULONG turnOff(PQB_DRV_CTX ctx)
{
    // Remembers the cached slots for turnOn. This and both sizes must be read before the stop,
    // which clears the configuration.
    writeShared(&ctx->savedSlotMask, readShared(&ctx->cachedSlotMask));
    ULONG runningKb = readShared(&ctx->engineShared.currentL1Kb);
    ULONG configuredKb = ctx->engineConfig.l1SizeKb;
    stopCache(ctx, TRUE);
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    setEngineModeValue(ctx, QB_MODE_WORKING);
    writeShared(&ctx->slotStateMask[0], 0);
    writeShared(&ctx->slotStateMask[1], 0);
    ULONG result = QB_IOCTL_STATUS_REFUSED;
    if (!cachingRuns(ctx))
    {
        // The stop cleared the configuration: the 0 is written as such, not as a difference.
        if (NT_SUCCESS(writeL1Size(0)))
        {
            ctx->parameters.loadedL1Kb = 0;
            result = QB_IOCTL_STATUS_SUCCESS;
        }
        else
        {
            // The registry refused the 0, so the old size goes back to memory and registry; with
            // none configured, the size that was running is written.
            ctx->engineConfig.l1SizeKb = configuredKb;
            writeL1Size(configuredKb ? configuredKb : runningKb);
        }
    }
    WdfWaitLockRelease(ctx->globalLock);
    return result;
}

ULONG turnOn(PQB_DRV_CTX ctx, ULONG l1Kb)
{
    if (!l1Kb)
        return QB_IOCTL_STATUS_SUCCESS;
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG previous = readL1Size();
    ULONG result = QB_IOCTL_STATUS_REFUSED;
    if (!NT_SUCCESS(writeL1Size(l1Kb)))
    {
        writeL1Size(previous);
    }
    else
    {
        // writeAutoStart derives the stored bit from this flag, so the flag is set first.
        writeShared(&ctx->parameters.running, 1);
        if (!NT_SUCCESS(writeAutoStart(ctx)))
        {
            writeL1Size(previous);
            writeShared(&ctx->parameters.running, 0);
            writeAutoStart(ctx);
        }
        else
        {
            startCache(ctx);
            if (cachingRuns(ctx))
            {
                // The exchange empties the mask, so a saved set is attached once. 0x5 brings back
                // slots 0 and 2, except a slot that is now empty or a device with a leaving mark.
                ULONG saved = exchangeShared(&ctx->savedSlotMask, 0);
                for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
                {
                    PQB_DEV_CTX device = (saved & (1u << slot)) ? slotDevice(ctx, slot) : nullptr;
                    if (device && !(readShared(&device->pnpFlags) & QB_PNP_LEAVING_MARKS))
                        attachConfiguredDisk(ctx, device);
                }
                result = QB_IOCTL_STATUS_SUCCESS;
            }
        }
    }
    WdfWaitLockRelease(ctx->globalLock);
    return result;
}

// Works while a start is counted down: a size replaces loadedL1Kb, 0 cancels the start. loadedL1Kb
// changes only after the registry accepted the write; otherwise the old size is written back.
ULONG changeDelayedSize(PQB_DRV_CTX ctx, ULONG l1Kb)
{
    PQB_PARAMETERS p = &ctx->parameters;
    if (l1Kb)
    {
        if (l1Kb == p->loadedL1Kb)
            return QB_IOCTL_STATUS_SUCCESS;
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        ULONG previous = p->loadedL1Kb;
        ULONG result = QB_IOCTL_STATUS_SUCCESS;
        if (NT_SUCCESS(writeL1Size(l1Kb)))
            p->loadedL1Kb = l1Kb;
        else
        {
            writeL1Size(previous);
            result = QB_IOCTL_STATUS_REFUSED;
        }
        WdfWaitLockRelease(ctx->globalLock);
        return result;
    }
    // Cancel the delayed start.
    ULONG delay = exchangeShared(&p->startDelay, 0);
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG previous = p->loadedL1Kb;
    ctx->engineConfig.l1SizeKb = previous;
    if (!NT_SUCCESS(writeL1Size(0)))
    {
        writeL1Size(previous);
        // The start still comes as it was going to.
        writeShared(&p->startDelay, delay);
        WdfWaitLockRelease(ctx->globalLock);
        return QB_IOCTL_STATUS_REFUSED;
    }
    p->loadedL1Kb = 0;
    WdfWaitLockRelease(ctx->globalLock);
    PQB_WORKER worker = &ctx->delayedStartWorker;
    if (delay && workerRunning(worker) && workerPeriod(worker))
        setWorkerPeriod(worker, 0);
    return QB_IOCTL_STATUS_SUCCESS;
}

} // namespace

// Types 1 to 8 report; 0x101 to 0x105 read and 0x201 to 0x205 write Tentative values 1 to 5, so
// 0x203 stores T03. Type 1 is the size of a running cache, type 2 that of one not running; both
// are 0 with auto start off.
ULONG parameterCommunication(PQB_DRV_CTX ctx, ULONG type, PULONG value)
{
    PQB_PARAMETERS p = &ctx->parameters;
    BOOLEAN autoStart = autoStartOn(ctx);
    BOOLEAN runs = cachingRuns(ctx);
    switch (type)
    {
    case 1:
        *value = autoStart && runs ? readShared(&ctx->engineShared.currentL1Kb) : 0;
        return QB_IOCTL_STATUS_SUCCESS;
    case 2:
        *value = autoStart && !runs
                     ? (readShared(&p->startDelay) ? p->loadedL1Kb : ctx->engineConfig.l1SizeKb)
                     : 0;
        return QB_IOCTL_STATUS_SUCCESS;
    case 3:
        *value = readShared(&p->resumeDelay) ? readShared(&p->resumeDelay) : readShared(&p->startDelay);
        return QB_IOCTL_STATUS_SUCCESS;
    case 4:
        *value = p->Delay;
        return QB_IOCTL_STATUS_SUCCESS;
    case 5:
        *value = p->Delay_at_s4;
        return QB_IOCTL_STATUS_SUCCESS;
    case 6:
        *value = readShared(&ctx->engineShared.attachedSlotMask);
        return QB_IOCTL_STATUS_SUCCESS;
    case 7:
        *value = kbOf(ctx->physicalMemory);
        return QB_IOCTL_STATUS_SUCCESS;
    case 8:
        *value = kbOf(ctx->nominalMemory);
        return QB_IOCTL_STATUS_SUCCESS;
    default:
        break;
    }
    if (type >= 0x101 && type <= 0x105)
    {
        if (!NT_SUCCESS(readTentative(type - 0x100, value)))
        {
            *value = kNone;
            return QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND;
        }
        return QB_IOCTL_STATUS_SUCCESS;
    }
    if (type >= 0x201 && type <= 0x205)
        return NT_SUCCESS(writeTentative(type - 0x200, *value)) ? QB_IOCTL_STATUS_SUCCESS
                                                                : QB_IOCTL_STATUS_FAILED;
    return QB_IOCTL_STATUS_INVALID_PARAMETER;
}

// A failure does not stop the later values; the last status with bit 0x80 set is returned.
ULONG applyTentativeValues(PQB_DRV_CTX ctx)
{
    ULONG result = QB_IOCTL_STATUS_SUCCESS;
    for (ULONG n = 1; n <= 5; ++n)
    {
        ULONG value;
        if (!NT_SUCCESS(readTentative(n, &value)))
            continue;
        ULONG status = QB_IOCTL_STATUS_SUCCESS;
        if (n == 1)
            status = applyL1Size(ctx, value);
        else if (n == 2 || n == 3)
            status = applyDelay(ctx, n, value);
        // Deletes the value, after a failure too, so that it is not applied again. Values 4 and 5
        // are discarded unapplied.
        writeTentative(n, kNone);
        if (status & 0x80)
            result = status;
    }
    return result;
}

ULONG applyL1Size(PQB_DRV_CTX ctx, ULONG l1Kb)
{
    if (l1Kb == kNone)
        return QB_IOCTL_STATUS_SUCCESS;
    if (!autoStartOn(ctx))
        return QB_IOCTL_STATUS_INVALID_STATE;
    PQB_PARAMETERS p = &ctx->parameters;
    BOOLEAN pending = readShared(&p->startDelay) != 0;
    if ((!pending && l1Kb == ctx->engineConfig.l1SizeKb) || (pending && l1Kb == p->loadedL1Kb))
        return QB_IOCTL_STATUS_SUCCESS;
    ULONGLONG capKb = ramCapKb(ctx);
    // A cap of 0 sets no limit. With a cap of 8388608 KB, a request for 16777216 KB goes on as
    // 8388608.
    if (capKb && l1Kb > capKb)
        l1Kb = static_cast<ULONG>(capKb);
    if (pending)
        return changeDelayedSize(ctx, l1Kb);
    // A configured size is treated as on even when caching does not run, so a 0 then reaches
    // turnOff. turnOn is left for a cache neither configured nor running.
    if (ctx->engineConfig.l1SizeKb || cachingRuns(ctx))
        return l1Kb ? resizeL1(ctx, l1Kb) : turnOff(ctx);
    return turnOn(ctx, l1Kb);
}

ULONG applyDelay(PQB_DRV_CTX ctx, ULONG which, ULONG value)
{
    PQB_PARAMETERS p = &ctx->parameters;
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    NTSTATUS status = which == 2 ? writeDelays(&value, nullptr) : writeDelays(nullptr, &value);
    if (NT_SUCCESS(status))
    {
        // All ones deleted the registry value, so memory takes what loadParameters uses for a
        // missing one. A countdown already in startDelay is not changed here.
        if (which == 2)
            p->Delay = value == kNone ? QB_DEFAULT_DELAY : value;
        else
            p->Delay_at_s4 = value == kNone ? 0 : value;
    }
    WdfWaitLockRelease(ctx->globalLock);
    PQB_WORKER worker = &ctx->delayedStartWorker;
    if (!workerRunning(worker) && !startWorker(worker, runWorkerLoop, delayedStartRoutine, 0, ctx))
        return QB_IOCTL_STATUS_FAILED;
    return NT_SUCCESS(status) ? QB_IOCTL_STATUS_SUCCESS : QB_IOCTL_STATUS_FAILED;
}

// The block has two roles: its contents are copied into the request here, and its address receives
// the answer. A caller that changes the block must call this again before submitting, and keep
// block and event alive until completion.
VOID initResizeOperation(PQB_HOST_REQUEST operation, PVOID block, PKEVENT event)
{
    initDriverRequest(operation, QB_OP_CONTROL, 0, resizeDone, event);
    operation->source.control.controlCode = kResizeCode;
    std::memcpy(operation->source.control.parameters, block, QB_CONTROL_PARAMETER_BYTES);
    operation->source.control.kind = QB_MEMORY_NONE;
    operation->destination.memory.address = reinterpret_cast<ULONGLONG>(block);
    operation->destination.memory.request = nullptr;
    operation->destination.memory.length = sizeof(ResizeBlock);
    operation->destination.memory.kind = QB_MEMORY_KERNEL;
}
