// Internal to the kernel substitute: the dispatcher's signalling, used by every waitable object.
#pragma once

#include "ntddk.h"
#include "plat/clock.h"

namespace plat::nt
{

// With the dispatcher lock held: wakes, in wait order, the waiters that the header's new state
// satisfies (consuming synchronisation events and semaphore counts for them).
void satisfyWaitersLocked(PDISPATCHER_HEADER header);

// The signal state is changed and read only through these: a set or a satisfied wait may run
// without the dispatcher lock. A setter stores the state before it looks for waiters, a waiter
// counts itself before it looks at the state, so one of the two always sees the other.
inline LONG signalState(PDISPATCHER_HEADER header)
{
    return __atomic_load_n(&header->SignalState, __ATOMIC_SEQ_CST);
}
inline LONG exchangeSignalState(PDISPATCHER_HEADER header, LONG state)
{
    return __atomic_exchange_n(&header->SignalState, state, __ATOMIC_SEQ_CST);
}
inline bool hasWaiters(PDISPATCHER_HEADER header)
{
    return __atomic_load_n(&header->Waiters, __ATOMIC_SEQ_CST) != 0;
}

inline void initHeader(PDISPATCHER_HEADER header, UCHAR type, UCHAR sizeInLongs, LONG state)
{
    header->Type = type;
    header->Size = sizeInLongs;
    header->Waiters = 0;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

} // namespace plat::nt
