// The driver's contexts: QB_DRV_CTX, the framework context of the driver object, with the records
// it embeds; QB_DEV_CTX of each filter device; QB_REQUEST_CTX of every request of a filter device or
// the control device; QB_CTRL_DEV_CTX of the control device.
//
// There is one QB_DRV_CTX. It is zero-filled when the driver object is created and is valid while
// its `driver` handle is non-null; a worker or callback that finds the handle null does nothing.
// Every file reaches it through the typed-context accessor on the driver handle (driverContext() for
// the running driver). Its fields are grouped by the area of the driver that owns their use, in a
// fixed order; records that other files define in full keep their size here, so filling them in
// moves nothing around them. Words that threads share without a common lock (masks, power states,
// flags) are read and written with the atomic helpers below.
#pragma once

#include "engine.h"
#include "kernel_utils.h"
#include "locked_queue.h"
#include "public.h"
#include "timer.h"
#include "workers.h"

#include "srb.h"
#include "wdf.h"

#include <cstddef>

// Statuses the driver uses that the kernel's headers do not define yet.
#ifndef STATUS_REQUEST_NOT_ACCEPTED
#define STATUS_REQUEST_NOT_ACCEPTED ((NTSTATUS)0xC00000D0L)
#endif
#ifndef STATUS_FILE_FORCED_CLOSED
#define STATUS_FILE_FORCED_CLOSED ((NTSTATUS)0xC00000B6L)
#endif

// What every request counts, counted per processor: each processor writes a line of its own, and
// readers add the processors' counts up (requestCount). A count raised and lowered again is
// lowered where it was raised, so no processor's count ever goes below zero.
constexpr ULONG QB_COUNT_SLOTS = 64;
typedef struct _QB_REQUEST_COUNTS
{
    LONG engineCallers; // threads between the engine gate and the return of the engine's entry
    ULONG requestsClassified;
    ULONG hostRequestsSubmitted;
    ULONG hostRequestsCompleted;
    ULONG hostRecordsAllocated;
    ULONG hostRecordsFreed;
    UCHAR apart[104]; // two slots' counts never share a cache line, however the context is aligned
} QB_REQUEST_COUNTS, *PQB_REQUEST_COUNTS;
static_assert(sizeof(QB_REQUEST_COUNTS) == 128);

typedef struct _QB_DRV_CTX *PQB_DRV_CTX;
typedef struct _QB_DEV_CTX *PQB_DEV_CTX;
typedef struct _QB_CTRL_DEV_CTX *PQB_CTRL_DEV_CTX;
typedef struct _QB_CONFIGURED_DEVICE *PQB_CONFIGURED_DEVICE;

// The Parameters values of the service key and the start state derived from them.
typedef struct _QB_PARAMETERS
{
    ULONG Value;
    ULONG Value2;
    ULONG running;     // caching started
    ULONG startDelay;  // remaining, in seconds
    ULONG resumeDelay; // pending, in seconds
    ULONG Delay;
    ULONG Delay_at_s4;
    ULONG loadedL1Kb;
    ULONG Value5;
} QB_PARAMETERS, *PQB_PARAMETERS;

#define QB_IDENTIFIER_TEXT_SIZE 128

// What identification learned about the disk in one slot.
typedef struct _QB_DISK_IDENTITY
{
    ULONG kind; // ASCII letter of the identity kind, 0 for bus type 0
    PVOID identifyBuffer;
    UCHAR deviceDescriptor[40];  // head of the STORAGE_DEVICE_DESCRIPTOR
    UCHAR adapterDescriptor[32]; // STORAGE_ADAPTER_DESCRIPTOR
    ANSI_STRING firstPart;
    ANSI_STRING secondPart;
    WDFMEMORY firstPartMemory;
    WDFMEMORY secondPartMemory;
    // The engine's attach record starts here.
    ULONGLONG lastLba;
    ULONG blockSize;
    ULONG identityFlags;
    ULONG maxTransfer;
    ULONG words[2];
    QB_DISK_REGION regions[QB_REGIONS_PER_DISK];
    ANSI_STRING identifier; // its buffer is identifierText
    CHAR identifierText[QB_IDENTIFIER_TEXT_SIZE + 2];
    PQB_CONFIGURED_DEVICE configuredEntry;
} QB_DISK_IDENTITY, *PQB_DISK_IDENTITY;
static_assert(offsetof(QB_DISK_IDENTITY, lastLba) == 136);
static_assert(sizeof(QB_DISK_IDENTITY) == 424);

// The engine's attach record of a disk is the tail of its identity.
static_assert(offsetof(QB_ATTACH_RECORD, regions) ==
              offsetof(QB_DISK_IDENTITY, regions) - offsetof(QB_DISK_IDENTITY, lastLba));
static_assert(offsetof(QB_ATTACH_RECORD, identifier) ==
              offsetof(QB_DISK_IDENTITY, identifier) - offsetof(QB_DISK_IDENTITY, lastLba));

FORCEINLINE PQB_ATTACH_RECORD attachRecordOf(PQB_DISK_IDENTITY identity)
{
    return reinterpret_cast<PQB_ATTACH_RECORD>(&identity->lastLba);
}

// One entry of the configured-device table.
typedef struct _QB_CONFIGURED_DEVICE
{
    LONG index; // 0-15 while it holds a configured disk, -1 when empty
    LONG slot;  // the linked disk slot, -1 while the disk is absent
    ULONG dirty;
    WDFMEMORY identifierMemory;
    ULONG kindFlags; // OFlags
    ANSI_STRING identifier;
    QB_DISK_REGION regions[QB_REGIONS_PER_DISK];
} QB_CONFIGURED_DEVICE;
static_assert(sizeof(QB_CONFIGURED_DEVICE) == 144);

typedef struct _QB_DRV_CTX
{
    // Framework handles
    WDFDRIVER driver; // non-null only while the context is valid
    WDFCOLLECTION devices;
    WDFWAITLOCK globalLock;

    // Engine
    QB_ENGINE_INTERFACE engine;
    QB_ENGINE_CONFIG engineConfig;
    QB_ENGINE_SHARED engineShared;

    // Tracked allocations
    WDFCOLLECTION trackedAllocations; // null until initialised
    WDFSPINLOCK trackedLock;

    // Control state
    ULONG pendingNotifications;
    ULONG slotStateMask[2];
    ULONG persistSlotMask;
    ULONG cachedSlotMask;

    QB_PARAMETERS parameters;

    // Operating system
    ULONG isVistaOrLater;
    ULONG isWin7OrLater;

    // Device slots
    ULONG presentSlotMask;
    ULONG nextSlotHint;
    LONG lastFreedSlot; // -1 = none
    ULONG savedSlotMask;
    PQB_DEV_CTX slotDevices[QB_MAX_SLOTS];

    QB_DISK_IDENTITY identities[QB_MAX_SLOTS];
    QB_CONFIGURED_DEVICE configuredDevices[QB_MAX_SLOTS];

    // Request counters
    QB_REQUEST_COUNTS requestCounts[QB_COUNT_SLOTS]; // by processor; see requestCount
    ULONG engineRequestsCancelled;
    ULONG requestsCompletedCancelled;
    ULONG completionPending;
    QB_LOCKED_QUEUE completionQueue;
    PVOID volatile completionList; // request contexts waiting for completion, newest first

    QB_TRACE_RING vrpTrace;

    // Worker masks
    ULONG deviceStateMask;
    ULONG replayLock;
    ULONG restartMask;
    ULONG replayMask;
    ULONG passThroughReplayMask;
    ULONG persistTable;
    ULONG persistParameters;

    // Memory
    ULONGLONG physicalMemory; // bytes
    ULONGLONG nominalMemory;  // bytes

    PQB_CTRL_DEV_CTX controlDevice;

    // Worker threads
    QB_WORKER deviceStateWorker;
    QB_WORKER vrpKickWorker;
    QB_WORKER completionWorker;
    QB_WORKER replayWorker;
    QB_WORKER persistWorker;
    QB_WORKER delayedStartWorker;

    // Identify buffers
    WDFCOLLECTION identifyBuffers;
    WDFSPINLOCK identifyLock;

    QB_TIMER timer;
} QB_DRV_CTX;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QB_DRV_CTX, getDriverContext)

// Power states as the filter devices keep them: S0 = 1 ... S5 = 6 (SYSTEM_POWER_STATE), and
// D0 = 1 ... D3 = 4 (the framework's D3-final and hibernation preparation count as D3).
#define QB_S0 1
#define QB_D0 1
#define QB_D2 3
#define QB_D3 4

// PnP flags of a filter device: the special files the disk carries, and its surprise removal.
#define QB_PNP_PAGING 0x1
#define QB_PNP_HIBERNATION 0x2
#define QB_PNP_DUMP 0x4
#define QB_PNP_BOOT 0x8
#define QB_PNP_SPECIAL_FILES 0xF
#define QB_PNP_SURPRISE_REMOVED 0x1000000

// A manual framework queue where requests wait, and the spin flag around its use.
typedef struct _QB_HELD_QUEUE
{
    WDFQUEUE queue;
    QB_SPIN_FLAG lock;
} QB_HELD_QUEUE, *PQB_HELD_QUEUE;

// The held queues of a filter device, by index.
#define QB_HELD_POWER 0        // the disk is not ready, or detached from the engine
#define QB_HELD_STOPPED 1      // request dispatch is stopped
#define QB_HELD_BARRIER 2      // the SRB that started a flush barrier
#define QB_HELD_PASS_THROUGH 3 // pass-through requests released from the power hold
#define QB_HELD_QUEUE_COUNT 4

typedef VOID (*PQB_BARRIER_CONTINUATION)(PQB_DEV_CTX device);

// One filter device, attached above one disk. Fields from `device` to `driverContext` are in the
// order of the filter device's data model; what the driver adds follows them.
typedef struct _QB_DEV_CTX
{
    WDFDEVICE device;
    PDEVICE_OBJECT physicalDevice;
    WDFIOTARGET ioTarget;       // the next-lower device
    PQB_DISK_IDENTITY identity; // null until identified
    LONG slot;                  // 0-15, -1 = none
    ULONG foreignPort;          // the port driver is not one of atapi, usbstor, sdbus
    ULONG identifyMethod;       // Value AND 0xF00000 at device add
    ULONG scsiAddressValid;
    UCHAR scsiPort;
    UCHAR scsiPath;
    UCHAR scsiTarget;
    UCHAR scsiLun;
    PULONG idleHandle; // for PoSetDeviceBusyEx; null = none
    WDFQUEUE internalControlQueue;
    WDFQUEUE deviceControlQueue;
    QB_HELD_QUEUE held[QB_HELD_QUEUE_COUNT];
    PQB_BARRIER_CONTINUATION volatile pendingContinuation; // a flush barrier waiting for in-flight SRBs
    ULONG dispatchLock;
    ULONG queueStopState; // who is stopping the SRB queue, so no two stops overlap
    LONG barrierEntries;  // barriers that reached the engine or the disk, counted
    ULONG dispatchStopped;
    LONG stopCount;
    ULONG stopRequested;
    ULONG powerDownDrain; // inside a power-down's D0 exit: queued SRBs go, past the port's queue lock
    ULONG queueLocked;    // a lock-queue SRB went by and its unlock has not: the port holds SRBs back
    LONG systemPowerState;
    LONG previousSystemState; // at the last D0 exit
    LONG devicePowerState;
    LONG frameworkPowerState;
    LONG exitTargetState;
    ULONG pnpFlags;
    QB_SPIN_FLAG sendLock; // held while queued SRBs are sent, and from a resume until re-evaluation
    ULONG detachedMask;    // the slot's bit while the disk is detached from the engine
    LONG d0ExitCount;
    QB_LOCKED_QUEUE vrpQueue; // requests built for VRPs, waiting to be sent
    LONG bypassCount;         // of those, requests of the driver itself
    ULONG workItems;
    LONG inFlight;     // SRB requests of the cache sent and not completed
    ULONG queueFrozen; // 0, or the number of the latest freeze the port reported
    WDFREQUEST releaseRequest;
    SCSI_REQUEST_BLOCK releaseSrb;
    ULONG releaseInProgress;
    ULONG freezeCount;   // freezes noted so far
    ULONG releaseFreeze; // the freeze the release in flight ends
    PQB_DRV_CTX driverContext;
} QB_DEV_CTX;
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QB_DEV_CTX, getDeviceContext)

// Flags of a request's context.
#define QB_RQ_CANCELABLE 0x1
#define QB_RQ_CANCEL_RAN 0x2
#define QB_RQ_ENGINE_CANCELLED 0x4
#define QB_RQ_CANCELLING 0x8
#define QB_RQ_SUBMITTED 0x10
#define QB_RQ_COMPLETING 0x20
#define QB_RQ_HOST_RECORD 0x40
#define QB_RQ_DONE 0x100
#define QB_RQ_BACK_TO_HOLD 0x200    // the engine lost the disk: the SRB waits in the power hold again
#define QB_RQ_SHUTDOWN_SERVED 0x400 // a SHUTDOWN SRB the engine served: its flush barrier ends with it
#define QB_RQ_UNMARKING 0x800       // being taken back from cancellation: its cancel routine leaves it
#define QB_RQ_LEFT_TO_CANCEL 0x1000 // taken back too late: its cancel routine completes it

// The context of every request of a filter device and of the control device.
typedef struct _QB_REQUEST_CTX
{
    WDFREQUEST request;
    WDFQUEUE queue;
    ULONG controlCode; // direct pass-through code whose buffer is locked; the control device's operation
    UCHAR requestorMode;
    PVOID userBuffer;
    ULONG userLength;
    ULONG lockOperation;
    PMDL volatile mdl; // the locked direct pass-through buffer
    PVOID hostRecord;
    PVOID cancelRecord;
    ULONG flags;
    KSPIN_LOCK lock;   // the context's own: no object is made for it per request
    BOOLEAN lockReady; // set at the first submission; the request was made cancelable since
    LONG status;
    ULONGLONG information;
    // Where classification found a buffered pass-through's data and sense areas in its system buffer.
    ULONG dataOffset;
    ULONG senseOffset;
    ULONG senseLength;
    struct _QB_REQUEST_CTX *completionNext; // link in the driver's completion list
} QB_REQUEST_CTX, *PQB_REQUEST_CTX;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QB_REQUEST_CTX, getRequestContext)

FORCEINLINE KIRQL lockRequestContext(PQB_REQUEST_CTX rc)
{
    KIRQL irql;
    KeAcquireSpinLock(&rc->lock, &irql);
    return irql;
}

FORCEINLINE VOID unlockRequestContext(PQB_REQUEST_CTX rc, KIRQL irql)
{
    KeReleaseSpinLock(&rc->lock, irql);
}

#define QB_EVENT_TYPES 8

// The control device's context.
typedef struct _QB_CTRL_DEV_CTX
{
    WDFDEVICE device;
    WDFQUEUE queue;
    WDFWAITLOCK waitLock;          // around every operation and changes of the open-file list
    WDFCOLLECTION pendingWaits;    // wait-event requests that pend
    WDFSPINLOCK lock;              // the pending waits and the signal counters
    WDFMEMORY timedCallback;       // ticks the wait time-outs
    UCHAR signals[QB_EVENT_TYPES]; // signals that found no wait, per event type
    WDFCOLLECTION openFiles;
    PQB_DRV_CTX driverContext;
} QB_CTRL_DEV_CTX;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QB_CTRL_DEV_CTX, getControlContext)

// Words that several threads change without a common lock are read and written atomically.
FORCEINLINE ULONG readShared(const volatile ULONG *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG readShared(const volatile LONG *word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
FORCEINLINE VOID writeShared(volatile ULONG *word, ULONG value)
{
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}
FORCEINLINE VOID writeShared(volatile LONG *word, LONG value)
{
    __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG exchangeShared(volatile ULONG *word, ULONG value)
{
    return __atomic_exchange_n(word, value, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG orShared(volatile ULONG *word, ULONG bits)
{
    return __atomic_fetch_or(word, bits, __ATOMIC_SEQ_CST);
}
FORCEINLINE ULONG andShared(volatile ULONG *word, ULONG bits)
{
    return __atomic_fetch_and(word, bits, __ATOMIC_SEQ_CST);
}

// The SRB an internal device control request carries: Argument1 of its stack location, read from
// the IRP itself.
FORCEINLINE PSCSI_REQUEST_BLOCK requestSrb(WDFREQUEST request)
{
    PIRP irp = WdfRequestWdmGetIrp(request);
    return irp ? IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb : nullptr;
}

// The context of the running driver.
FORCEINLINE PQB_DRV_CTX driverContext()
{
    return getDriverContext(WdfGetDriver());
}

// This processor's counts. A thread moved to another processor meanwhile writes that one's line for
// a moment; the interlocked operations keep the count right all the same.
FORCEINLINE PQB_REQUEST_COUNTS requestCountsHere(PQB_DRV_CTX ctx)
{
    return &ctx->requestCounts[KeGetCurrentProcessorNumber() % QB_COUNT_SLOTS];
}

template <typename T> FORCEINLINE VOID raiseCount(PQB_REQUEST_COUNTS counts, T QB_REQUEST_COUNTS::*counter)
{
    __atomic_add_fetch(&(counts->*counter), 1, __ATOMIC_SEQ_CST);
}

template <typename T> FORCEINLINE VOID lowerCount(PQB_REQUEST_COUNTS counts, T QB_REQUEST_COUNTS::*counter)
{
    __atomic_sub_fetch(&(counts->*counter), 1, __ATOMIC_SEQ_CST);
}

// A count over all processors (modulo 2^32, as one word would keep it).
template <typename T> FORCEINLINE T requestCount(PQB_DRV_CTX ctx, T QB_REQUEST_COUNTS::*counter)
{
    T sum = 0;
    for (ULONG i = 0; i < QB_COUNT_SLOTS; ++i)
        sum += __atomic_load_n(&(ctx->requestCounts[i].*counter), __ATOMIC_SEQ_CST);
    return sum;
}

// Whether every request counted as submitted was counted as completed. The ends are read first: each
// began before it ended, so the beginnings read after them include it, and equal sums leave none
// under way (the other order could miss one that began and ended between the two reads).
FORCEINLINE BOOLEAN hostRequestsBalanced(PQB_DRV_CTX ctx)
{
    ULONG completed = requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsCompleted);
    return requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsSubmitted) == completed;
}

// The same for the host records allocated and freed.
FORCEINLINE BOOLEAN hostRecordsBalanced(PQB_DRV_CTX ctx)
{
    ULONG freed = requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsFreed);
    return requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsAllocated) == freed;
}

// The device of a slot (a plain atomic read), or null.
FORCEINLINE PQB_DEV_CTX slotDevice(PQB_DRV_CTX ctx, LONG slot)
{
    if (slot < 0 || slot >= QB_MAX_SLOTS)
        return nullptr;
    return __atomic_load_n(&ctx->slotDevices[slot], __ATOMIC_SEQ_CST);
}

// Whether work that may recurse into the drivers above or below can run inline here.
BOOLEAN mayRunInline(PQB_DRV_CTX ctx);
