#include "kernel_utils.h"

#include "driver.h"

#include <cstring>

namespace
{

// The kernel stack that inline work must leave free.
constexpr ULONG_PTR kInlineStackReserve = 0x1800;

struct GUARD_TRAILER
{
    UCHAR fill[16];
    WDFMEMORY memory;
    ULONG marker;
    UCHAR tail[4];
};
static_assert(sizeof(GUARD_TRAILER) == QB_GUARD_TRAILER_SIZE);
static_assert(offsetof(GUARD_TRAILER, memory) == 16 && offsetof(GUARD_TRAILER, marker) == 24);

UCHAR toBcd(ULONG value)
{
    return static_cast<UCHAR>(((value / 10 % 10) << 4) | (value % 10));
}

} // namespace

BOOLEAN initTrackedAllocations()
{
    PQB_DRV_CTX ctx = driverContext();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    if (!NT_SUCCESS(WdfSpinLockCreate(&attributes, &ctx->trackedLock)))
        return FALSE;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    if (!NT_SUCCESS(WdfCollectionCreate(&attributes, &ctx->trackedAllocations)))
    {
        WdfObjectDelete(ctx->trackedLock);
        ctx->trackedLock = nullptr;
        ctx->trackedAllocations = nullptr;
        return FALSE;
    }
    return TRUE;
}

PVOID allocTracked(ULONG size)
{
    PQB_DRV_CTX ctx = driverContext();
    if (!ctx->trackedAllocations)
        return nullptr;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    WDFMEMORY memory;
    PVOID buffer;
    // In 64 bits: a size near 4 GiB must not wrap into a block too small for its trailer.
    if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPool, QB_TAG_TRACKED,
                                    SIZE_T(size) + QB_TRACKED_OVERHEAD, &memory, &buffer)))
        return nullptr;

    ULONG_PTR at = (reinterpret_cast<ULONG_PTR>(buffer) + size + 15) & ~ULONG_PTR(15);
    GUARD_TRAILER trailer;
    std::memset(&trailer, 0xCC, sizeof(trailer));
    trailer.memory = memory;
    trailer.marker = 2;
    std::memcpy(reinterpret_cast<PVOID>(at), &trailer, sizeof(trailer));

    WdfSpinLockAcquire(ctx->trackedLock);
    NTSTATUS status = WdfCollectionAdd(ctx->trackedAllocations, memory);
    WdfSpinLockRelease(ctx->trackedLock);
    if (!NT_SUCCESS(status))
    {
        WdfObjectDelete(memory);
        return nullptr;
    }
    return buffer;
}

VOID freeTracked(PVOID block)
{
    PQB_DRV_CTX ctx = driverContext();
    if (!block || !ctx->trackedAllocations)
        return;
    WDFMEMORY found = nullptr;
    WdfSpinLockAcquire(ctx->trackedLock);
    for (ULONG i = 0;; ++i)
    {
        auto memory = static_cast<WDFMEMORY>(WdfCollectionGetItem(ctx->trackedAllocations, i));
        if (!memory)
            break;
        if (WdfMemoryGetBuffer(memory, nullptr) == block)
        {
            WdfCollectionRemoveItem(ctx->trackedAllocations, i);
            found = memory;
            break;
        }
    }
    WdfSpinLockRelease(ctx->trackedLock);
    if (found)
        WdfObjectDelete(found);
}

VOID freeAllTracked()
{
    PQB_DRV_CTX ctx = driverContext();
    if (!ctx->trackedAllocations)
        return;
    for (;;)
    {
        WdfSpinLockAcquire(ctx->trackedLock);
        auto memory = static_cast<WDFMEMORY>(WdfCollectionGetFirstItem(ctx->trackedAllocations));
        if (memory && !WdfMemoryGetBuffer(memory, nullptr))
            memory = nullptr;
        if (memory)
            WdfCollectionRemoveItem(ctx->trackedAllocations, 0);
        WdfSpinLockRelease(ctx->trackedLock);
        if (!memory)
            return;
        WdfObjectDelete(memory);
    }
}

namespace
{
// Waits by reading at the caller's IRQL until the flag looks free: the waiter stays preemptible and
// leaves the holder's cache line alone. First a short spin, then pauses that double up to a bound,
// since a holder on another processor is out within a few microseconds. The bound is short: with
// several waiters queued, a long pause leaves the flag free and unused while everyone pauses. Only a
// PASSIVE_LEVEL waiter that has waited far longer gives its processor away once, in case the holder
// waits for it.
VOID waitForFlag(LONG volatile *word, KIRQL irql)
{
    constexpr ULONG kSpins = 64;
    constexpr ULONG kLongestPause = 16;
    constexpr ULONG kRoundsAtLongest = 1024; // about 16 000 pauses before a yield
    ULONG pause = 1;
    ULONG roundsAtLongest = 0;
    for (ULONG spins = 0; __atomic_load_n(word, __ATOMIC_RELAXED) != 0; ++spins)
    {
        if (spins < kSpins)
        {
            YieldProcessor();
            continue;
        }
        for (ULONG i = 0; i < pause; ++i)
            YieldProcessor();
        if (pause < kLongestPause)
            pause *= 2;
        else if (++roundsAtLongest >= kRoundsAtLongest && irql == PASSIVE_LEVEL)
        {
            ZwYieldExecution();
            roundsAtLongest = 0;
        }
    }
}
} // namespace

ULONG acquireSpinFlag(PQB_SPIN_FLAG spinFlag)
{
    if (!spinFlag)
        return 0;
    auto word = reinterpret_cast<LONG volatile *>(&spinFlag->flag);
    KIRQL remembered = KeGetCurrentIrql();
    if (remembered > DISPATCH_LEVEL)
    {
        // Nothing can preempt the holder here, so waiting could never end: one attempt only.
        if (InterlockedExchange(word, 1) == 1)
            return 0;
    }
    else
    {
        for (;;)
        {
            waitForFlag(word, remembered);
            KeRaiseIrql(DISPATCH_LEVEL, &remembered);
            if (InterlockedExchange(word, 1) != 1)
                break;
            KeLowerIrql(remembered);
        }
    }
    spinFlag->savedIrql = remembered;
    return 1;
}

ULONG getBcdTime(PQB_BCD_TIME time)
{
    if (!time)
        return 0;
    LARGE_INTEGER systemTime, localTime;
    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&localTime, &fields);
    time->century = toBcd(fields.Year / 100);
    time->year = toBcd(fields.Year % 100);
    time->month = toBcd(fields.Month);
    time->day = toBcd(fields.Day);
    time->hour = toBcd(fields.Hour);
    time->minute = toBcd(fields.Minute);
    time->second = toBcd(fields.Second);
    time->hundredths = toBcd(fields.Milliseconds / 10);
    return 1;
}

VOID sleepMs(ULONG ms)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID setEngineServices(PQB_ENGINE_ENV env)
{
    env->allocate = allocTracked;
    env->release = freeTracked;
    env->acquireSpinFlag = acquireSpinFlag;
    env->releaseSpinFlag = releaseSpinFlag;
    env->timeStamp = getBcdTime;
}

VOID initDriverRequest(PQB_HOST_REQUEST record, USHORT operation, LONG slot, PQB_HOST_COMPLETION completion,
                       PVOID context)
{
    std::memset(record, 0, sizeof(*record));
    record->operation = operation;
    record->status = QB_HOST_STATUS_NEW;
    record->magic = QB_HOST_REQUEST_MAGIC;
    record->destination.disk.slot = static_cast<UCHAR>(slot);
    record->source.memory.kind = QB_MEMORY_NONE;
    record->completionCallback = completion;
    record->completionContext = context;
}

BOOLEAN mayRunInline(PQB_DRV_CTX ctx)
{
    if (!ctx->isVistaOrLater && KeGetCurrentIrql() >= DISPATCH_LEVEL)
        return FALSE;
    ULONG_PTR low, high;
    IoGetStackLimits(&low, &high);
    auto here = reinterpret_cast<ULONG_PTR>(&low);
    return here > low && here - low >= kInlineStackReserve;
}
