// Internal to the kernel substitute: the dispatcher's signalling, used by every waitable object.
#pragma once

#include "ntddk.h"
#include "plat/clock.h"

#include <cstdint>

namespace plat::nt
{

// With the dispatcher lock held: wakes, in wait order, the waiters that the header's new state
// satisfies (consuming synchronisation events and semaphore counts for them).
void satisfyWaitersLocked(PDISPATCHER_HEADER header);

// After initialisation the header's first word (type, size, waiters, signal state) is read and
// changed only through these, whole: a set or a satisfied wait may run without the dispatcher lock.
// A waiter counts itself (under the lock) before it looks at the state; a set that finds a waiter
// counted in the same word it would change takes the lock instead, so no wake-up is lost.
namespace word
{
constexpr int kWaitersShift = 16;
constexpr int kStateShift = 32;
inline uint64_t load(PDISPATCHER_HEADER header)
{
    return static_cast<uint64_t>(__atomic_load_n(&header->Lock, __ATOMIC_SEQ_CST));
}
inline bool replace(PDISPATCHER_HEADER header, uint64_t *expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(&header->Lock, reinterpret_cast<LONGLONG *>(expected),
                                       static_cast<LONGLONG>(desired), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline UCHAR type(uint64_t w)
{
    return static_cast<UCHAR>(w);
}
inline UCHAR size(uint64_t w)
{
    return static_cast<UCHAR>(w >> 8);
}
inline USHORT waiters(uint64_t w)
{
    return static_cast<USHORT>(w >> kWaitersShift);
}
inline LONG state(uint64_t w)
{
    return static_cast<LONG>(static_cast<uint32_t>(w >> kStateShift));
}
inline uint64_t withState(uint64_t w, LONG state)
{
    return (w & 0xFFFFFFFFull) | (uint64_t(static_cast<uint32_t>(state)) << kStateShift);
}
} // namespace word

inline LONG signalState(PDISPATCHER_HEADER header)
{
    return word::state(word::load(header));
}
inline LONG exchangeSignalState(PDISPATCHER_HEADER header, LONG state)
{
    uint64_t w = word::load(header);
    while (!word::replace(header, &w, word::withState(w, state)))
    {
    }
    return word::state(w);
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
