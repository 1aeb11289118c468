// Small services the data path and the control plane share: tracked non-paged allocations, the
// spin flag, and the packed BCD time stamp. The engine takes them through its environment
// (setEngineServices), and the spin flag's record is the one its header declares.
//
// Tracked allocations live in one framework collection of the driver context, guarded by its spin
// lock, so the whole set can be swept at once when the engine goes. Each block carries a guard
// trailer behind the caller's bytes; nothing reads it, it only makes an overrun visible in a dump.
//
// The spin flag is a one-word lock that raises to DISPATCH_LEVEL. At or below DISPATCH_LEVEL an
// acquire waits by reading the flag at the caller's IRQL and raises only to try to take it; above
// DISPATCH_LEVEL it makes one attempt and never waits. It is not re-entrant and not fair.
#pragma once

#include "engine.h"
#include "public.h"

#include "wdf.h"

// Pool tags, as pool listings show them.
#define QB_TAG_TRACKED 'iMaQ'  // "QaMi"
#define QB_TAG_IDENTIFY 'iMlQ' // "QlMi"

#define QB_GUARD_TRAILER_SIZE 32

BOOLEAN initTrackedAllocations();
PVOID allocTracked(ULONG size);
VOID freeTracked(PVOID block);
VOID freeAllTracked();

ULONG acquireSpinFlag(PQB_SPIN_FLAG spinFlag);

FORCEINLINE VOID releaseSpinFlag(PQB_SPIN_FLAG spinFlag)
{
    // Read before the exchange: once the flag is free the next holder overwrites it.
    KIRQL saved = spinFlag->savedIrql;
    if (InterlockedExchange(reinterpret_cast<LONG volatile *>(&spinFlag->flag), 0) != 0 &&
        saved <= DISPATCH_LEVEL)
        KeLowerIrql(saved);
}

ULONG getBcdTime(PQB_BCD_TIME time);

// A record for an operation of the driver itself (a flush), ending in `completion` (may be null).
VOID initDriverRequest(PQB_HOST_REQUEST record, USHORT operation, LONG slot, PQB_HOST_COMPLETION completion,
                       PVOID context);

// Fills the core's services of an engine environment: tracked memory, the spin flag, the time stamp.
VOID setEngineServices(PQB_ENGINE_ENV env);

// Sleeps the calling thread; PASSIVE_LEVEL.
VOID sleepMs(ULONG ms);
