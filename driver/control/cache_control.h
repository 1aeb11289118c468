// Cache control: the driver's switch between caching and passing everything down, and its only
// way to the engine, the engine interface table of the driver context.
//
// Caching runs while the running flag of the Parameters block is set and an engine fills the
// interface table. A start that fails (no L1 size, no memory, an engine without a line, a Value
// that cannot be written) leaves caching off: the running flag back at 0, the engine's
// configuration cleared and every tracked allocation freed, so every request keeps going to the
// disk unchanged. A stop frees the engine only once none of its VRPs is outstanding. The engine
// gate (submitToEngine) is the one place that hands the engine an operation; it refuses everything
// while caching does not run, and callers then pass their request down uncached.
#pragma once

#include "driver_core.h"

// The calls control makes upward, to the host side: completions, the engine's environment, the
// classification of a control device request, and the quiesce and restart of every disk's
// dispatch. The driver's entry sets them once, before the control device exists.
typedef struct _QB_CONTROL_CALLS
{
    VOID (*completionKick)();
    PCQB_ENGINE_ENV (*engineEnv)(PQB_DRV_CTX ctx);
    // TRUE, with `host` filled, when the request is an engine control operation the engine may take.
    BOOLEAN (*classifyControlRequest)(PQB_DRV_CTX ctx, WDFREQUEST request, PQB_HOST_REQUEST host);
    ULONG (*quiesceDispatch)(PQB_DRV_CTX ctx, PULONG states);
    VOID (*restartDispatch)(PQB_DRV_CTX ctx, PULONG states);
} QB_CONTROL_CALLS;

VOID setControlCalls(const QB_CONTROL_CALLS *calls);
const QB_CONTROL_CALLS *controlCalls();

// Engine modes.
#define QB_MODE_WORKING 1
#define QB_MODE_SLEEP 4
#define QB_MODE_HIBERNATE 5
#define QB_MODE_STOP 6
#define QB_MODE_LEAVING 7
#define QB_MODE_SHUTDOWN 8
#define QB_MODE_BY_REQUEST 9

// The PnP marks of a disk that is leaving: nothing more of the cache is started on it.
#define QB_PNP_LEAVING_MARKS (QB_PNP_SURPRISE_REMOVED | 0x2000000)

// The engine's entries this side calls; the engine fills them when it is created.
typedef ULONG (*PQB_ENGINE_SUBMIT)(PVOID engine, PQB_HOST_REQUEST request);
typedef ULONG (*PQB_ENGINE_SET_MODE)(PVOID engine, ULONG slot, ULONG mode);
typedef ULONG (*PQB_ENGINE_DETACH)(PVOID engine, ULONG slot, PANSI_STRING identifier, ULONG argument);

BOOLEAN cachingRuns(PQB_DRV_CTX ctx);
BOOLEAN slotAttached(PQB_DRV_CTX ctx, LONG slot);
ULONG engineMode(PQB_DRV_CTX ctx);
VOID setEngineModeValue(PQB_DRV_CTX ctx, ULONG mode);

// Caching runs and the engine has its submit and VRP-completion entries.
BOOLEAN engineGateOpen(PQB_DRV_CTX ctx);
// Non-zero when the engine took the operation.
ULONG submitToEngine(PQB_DRV_CTX ctx, PQB_HOST_REQUEST request);
VOID processEngineNotifications(PQB_DRV_CTX ctx);

// 1 drained, 0 when the budget (ms; 0 = none) ran out. PASSIVE_LEVEL.
ULONG drainEngine(PQB_DRV_CTX ctx, ULONG budgetMs);
// From the Parameters values; bitsHdd -1 keeps Value4. An engine without lines is a failure.
NTSTATUS createEngine(PQB_DRV_CTX ctx, ULONG uniqueId, ULONG bitsHdd);
// The RAM cap of the L1 size in KB, 0 for none.
ULONGLONG ramCapKb(PQB_DRV_CTX ctx);
// The start by a client's request: under the control device's and the driver's wait locks.
NTSTATUS startCacheRequest(PQB_DRV_CTX ctx, ULONG uniqueId, ULONG bitsHdd);
// 1/0: the disk's bus and identity kind may be cached under Value2.
ULONG isDiskEligible(PQB_DRV_CTX ctx, PQB_DEV_CTX device);
// 1 attached, 0 not.
ULONG attachDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device);
// The automatic or delayed start; the caller has set the running flag.
ULONG startCache(PQB_DRV_CTX ctx);
// Nothing of the engine is freed before every VRP is back. 0, or 133 when a permanent stop could not
// write the registry.
ULONG stopCache(PQB_DRV_CTX ctx, BOOLEAN temporary);
NTSTATUS detachDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONG argument);
// Mode 0: removal; otherwise the device's power-down.
ULONG detachDiskForRemoval(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONG argument, ULONG mode);
ULONG setEngineMode(PQB_DRV_CTX ctx, PQB_DEV_CTX device, ULONG mode, ULONG noRestart);
NTSTATUS changeDiskPowerMode(PQB_DRV_CTX ctx, PQB_DEV_CTX device, LONG systemPowerState, ULONG noRestart);
VOID noteEngineSlots(PQB_DRV_CTX ctx, PQB_DEV_CTX device);

// A status word. A temporary stop (the power path) changes nothing while caching does not run.
ULONG stopRequest(PQB_DRV_CTX ctx, BOOLEAN permanent);
// Work routine of the delayed-start worker: the slots whose disk was not attached, or -1 when
// nothing was started.
ULONG delayedStartRoutine(PVOID context);
