// Spin lock acquisitions as a benchmark counts them (its locks per request). The kernel's and the
// framework's acquire entries report each acquisition to the counter set here, whichever library
// called them and however their own calls are bound; a process that sets none pays one load and a
// branch an acquisition.
#pragma once

#include <atomic>

namespace plat::nt
{
enum class SpinLockKind
{
    Kernel,    // KeAcquireSpinLock and its kin: queued, at DPC level, a try that took it, the cancel lock
    Framework, // WdfSpinLockAcquire, which also takes a kernel spin lock
};
using SpinLockCounter = void (*)(SpinLockKind kind);

// Every acquisition of the process from now on calls counter (nullptr: none). It runs on the acquiring
// thread, at the caller's IRQL or above, and must stay valid as long as a call may be on its way.
void countSpinLocks(SpinLockCounter counter);

namespace detail
{
extern std::atomic<SpinLockCounter> g_spinLockCounter;

inline bool countingSpinLocks()
{
    return g_spinLockCounter.load(std::memory_order_relaxed) != nullptr;
}

inline void noteSpinLock(SpinLockKind kind)
{
    if (SpinLockCounter counter = g_spinLockCounter.load(std::memory_order_relaxed)) [[unlikely]]
        counter(kind);
}
} // namespace detail
} // namespace plat::nt
