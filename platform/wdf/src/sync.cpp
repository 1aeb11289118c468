// Wait locks over a kernel synchronization event (so every wait runs on the clock), and framework
// spin locks over kernel spin locks.
#include "object.h"

#include "plat/fatal.h"
#include "plat/nt/spin_lock_counts.h"

namespace plat::wdf
{
namespace
{
class WaitLock : public Object
{
  public:
    static constexpr Kind kKind = Kind::WaitLock;

    WaitLock() : Object(Kind::WaitLock)
    {
        KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    }

    KEVENT event;
    std::atomic<PKTHREAD> owner{nullptr};

  protected:
    void dispose() override
    {
        if (owner.load())
            violation("%s was deleted while a thread holds it", name().c_str());
    }
};

class SpinLock : public Object
{
  public:
    static constexpr Kind kKind = Kind::SpinLock;

    SpinLock() : Object(Kind::SpinLock)
    {
        KeInitializeSpinLock(&lock);
    }

    KSPIN_LOCK lock;
    KIRQL oldIrql = PASSIVE_LEVEL; // written by the holder only

  protected:
    void dispose() override
    {
        if (!KeTestSpinLock(&lock))
            violation("%s was deleted while a thread holds it", name().c_str());
    }
};

template <class T> NTSTATUS createLock(const char *call, PWDF_OBJECT_ATTRIBUTES attributes, T **created)
{
    checkIrql(call, DISPATCH_LEVEL);
    if (!created)
        violation("%s without a place for the handle", call);
    T *lock = nullptr;
    NTSTATUS status =
        createObject<T>(call, attributes, ParentRule::DefaultDriver, &lock, [](T **made, Object *) {
            *made = new T();
            return STATUS_SUCCESS;
        });
    *created = NT_SUCCESS(status) ? lock : nullptr;
    return status;
}
} // namespace
} // namespace plat::wdf

using namespace plat::wdf;

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK *Lock)
{
    if (!Lock)
        plat::violation("WdfWaitLockCreate without a place for the handle");
    WaitLock *lock = nullptr;
    NTSTATUS status = createLock("WdfWaitLockCreate", LockAttributes, &lock);
    *Lock = lock ? lock->handleAs<WDFWAITLOCK>() : nullptr;
    return status;
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    if (!Timeout || *Timeout != 0)
        checkPassive("WdfWaitLockAcquire with a NULL or non-zero time-out");
    else
        checkIrql("WdfWaitLockAcquire", DISPATCH_LEVEL);
    WaitLock *lock = lookup<WaitLock>(Lock, "WdfWaitLockAcquire");
    PKTHREAD self = KeGetCurrentThread();
    if (lock->owner.load() == self)
        plat::violation(
            "WdfWaitLockAcquire: %s is already held by this thread; acquiring it again would deadlock",
            lock->name().c_str());
    LARGE_INTEGER timeout;
    if (Timeout)
        timeout.QuadPart = *Timeout;
    NTSTATUS status =
        KeWaitForSingleObject(&lock->event, Executive, KernelMode, FALSE, Timeout ? &timeout : nullptr);
    if (status == STATUS_TIMEOUT)
        return STATUS_TIMEOUT;
    lock->owner.store(self);
    return STATUS_SUCCESS;
}

VOID WdfWaitLockRelease(WDFWAITLOCK Lock)
{
    checkIrql("WdfWaitLockRelease", DISPATCH_LEVEL);
    WaitLock *lock = lookup<WaitLock>(Lock, "WdfWaitLockRelease");
    PKTHREAD self = KeGetCurrentThread();
    if (lock->owner.load() != self)
        plat::violation("WdfWaitLockRelease: %s is not held by this thread", lock->name().c_str());
    lock->owner.store(nullptr);
    KeSetEvent(&lock->event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK *SpinLockHandle)
{
    if (!SpinLockHandle)
        plat::violation("WdfSpinLockCreate without a place for the handle");
    SpinLock *lock = nullptr;
    NTSTATUS status = createLock("WdfSpinLockCreate", SpinLockAttributes, &lock);
    *SpinLockHandle = lock ? lock->handleAs<WDFSPINLOCK>() : nullptr;
    return status;
}

VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLockHandle)
{
    checkIrql("WdfSpinLockAcquire", DISPATCH_LEVEL);
    SpinLock *lock = lookup<SpinLock>(SpinLockHandle, "WdfSpinLockAcquire");
    plat::nt::detail::noteSpinLock(plat::nt::SpinLockKind::Framework);
    KIRQL old = KfAcquireSpinLock(&lock->lock);
    lock->oldIrql = old;
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLockHandle)
{
    SpinLock *lock = lookup<SpinLock>(SpinLockHandle, "WdfSpinLockRelease");
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        plat::violation("WdfSpinLockRelease of %s at IRQL %u; a held spin lock runs at DISPATCH_LEVEL",
                        lock->name().c_str(), KeGetCurrentIrql());
    KfReleaseSpinLock(&lock->lock, lock->oldIrql);
}
