#include "ntddk.h"
#include "plat/fatal.h"
#include "plat/nt/irql.h"
#include "plat/nt/kernel.h"
#include "plat/nt/spin_lock_counts.h"

#include <atomic>
#include <thread>

namespace plat::nt::detail
{
// Read on every call that checks the IRQL: the initial-exec model spares the dynamic TLS lookup (the
// library is loaded with the program, so its TLS is static).
__thread KIRQL t_irql __attribute__((tls_model("initial-exec"))) = PASSIVE_LEVEL;
} // namespace plat::nt::detail

namespace plat::nt
{
namespace detail
{
std::atomic<SpinLockCounter> g_spinLockCounter{nullptr};
} // namespace detail

void countSpinLocks(SpinLockCounter counter)
{
    detail::g_spinLockCounter.store(counter);
}
} // namespace plat::nt

namespace
{
using plat::nt::SpinLockKind;
using plat::nt::detail::noteSpinLock;
using plat::nt::detail::t_irql;
// A spin lock holds its owner's token while taken, so recursion and foreign releases are caught.
[[gnu::tls_model("initial-exec")]] thread_local char t_tokenAnchor;

ULONG_PTR ownerToken()
{
    return reinterpret_cast<ULONG_PTR>(&t_tokenAnchor) | 1;
}

void spinAcquire(PKSPIN_LOCK lock, const char *what)
{
    const ULONG_PTR token = ownerToken();
    unsigned spins = 0;
    for (;;)
    {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        if (expected == token)
            plat::violation("%s: the spin lock %p is already held by this thread", what,
                            static_cast<void *>(lock));
        // Waiting by reading keeps the lock's line with its holder until it is let go. The holder may
        // be preempted here, unlike on a real processor at DISPATCH_LEVEL: yield after a while.
        while (__atomic_load_n(lock, __ATOMIC_RELAXED) != 0)
        {
            if (++spins > 256)
                std::this_thread::yield();
            else
                YieldProcessor();
        }
    }
}

// The uncounted, uncontended acquisition: one exchange, no frame. The rest is out of line.
inline bool spinTakenAtOnce(PKSPIN_LOCK lock)
{
    if (plat::nt::detail::countingSpinLocks())
        return false;
    ULONG_PTR expected = 0;
    return __atomic_compare_exchange_n(lock, &expected, ownerToken(), false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Counts the acquisition when a counter is set and takes the lock however long that takes; gives
// back `old` so that its callers end in a jump to it.
[[gnu::noinline]] KIRQL spinAcquireCounted(PKSPIN_LOCK lock, const char *what, KIRQL old)
{
    noteSpinLock(SpinLockKind::Kernel);
    spinAcquire(lock, what);
    return old;
}

void spinRelease(PKSPIN_LOCK lock, const char *what)
{
    ULONG_PTR held = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (held != ownerToken())
        plat::violation("%s: the spin lock %p is not held by this thread", what, static_cast<void *>(lock));
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}
} // namespace

NTSTATUS ZwYieldExecution()
{
    if (t_irql != PASSIVE_LEVEL)
        plat::violation("ZwYieldExecution at IRQL %u", t_irql);
    std::this_thread::yield();
    return STATUS_SUCCESS;
}

KIRQL KeGetCurrentIrql()
{
    return t_irql;
}

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql)
{
    if (newIrql < t_irql)
        plat::violation("KeRaiseIrql to %u below the current IRQL %u", newIrql, t_irql);
    *oldIrql = t_irql;
    t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql)
{
    if (newIrql > t_irql)
        plat::violation("KeLowerIrql to %u above the current IRQL %u", newIrql, t_irql);
    t_irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK lock)
{
    __atomic_store_n(lock, 0, __ATOMIC_RELAXED);
}

KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock)
{
    if (t_irql > DISPATCH_LEVEL)
        plat::violation("KeAcquireSpinLock at IRQL %u", t_irql);
    KIRQL old = t_irql;
    t_irql = DISPATCH_LEVEL;
    if (spinTakenAtOnce(lock))
        return old;
    return spinAcquireCounted(lock, "KeAcquireSpinLock", old);
}

void KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL oldIrql)
{
    if (t_irql != DISPATCH_LEVEL)
        plat::violation("KeReleaseSpinLock at IRQL %u", t_irql);
    spinRelease(lock, "KeReleaseSpinLock");
    if (oldIrql > DISPATCH_LEVEL)
        plat::violation("KeLowerIrql to %u above the current IRQL %u", oldIrql, t_irql);
    t_irql = oldIrql;
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    if (t_irql < DISPATCH_LEVEL)
        plat::violation("KeAcquireSpinLockAtDpcLevel at IRQL %u", t_irql);
    if (!spinTakenAtOnce(lock))
        spinAcquireCounted(lock, "KeAcquireSpinLockAtDpcLevel", DISPATCH_LEVEL);
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock)
{
    if (t_irql < DISPATCH_LEVEL)
        plat::violation("KeReleaseSpinLockFromDpcLevel at IRQL %u", t_irql);
    spinRelease(lock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock)
{
    if (t_irql < DISPATCH_LEVEL)
        plat::violation("KeTryToAcquireSpinLockAtDpcLevel at IRQL %u", t_irql);
    const ULONG_PTR token = ownerToken();
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    {
        noteSpinLock(SpinLockKind::Kernel);
        return TRUE;
    }
    if (expected == token)
        plat::violation("KeTryToAcquireSpinLockAtDpcLevel: the spin lock %p is already held by this thread",
                        static_cast<void *>(lock));
    return FALSE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK lock)
{
    return __atomic_load_n(lock, __ATOMIC_RELAXED) == 0;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle)
{
    handle->Lock = lock;
    handle->OldIrql = KfAcquireSpinLock(lock);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle)
{
    KfReleaseSpinLock(handle->Lock, handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle)
{
    handle->Lock = lock;
    handle->OldIrql = DISPATCH_LEVEL;
    KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle)
{
    KeReleaseSpinLockFromDpcLevel(handle->Lock);
}

namespace plat::nt
{
ScopedIrql::ScopedIrql(KIRQL level)
{
    KeRaiseIrql(level, &old_);
}

ScopedIrql::~ScopedIrql()
{
    KeLowerIrql(old_);
}
} // namespace plat::nt
