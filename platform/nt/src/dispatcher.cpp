// Events, semaphores and waits. The clock's mutex is the dispatcher lock: wait lists change only
// under it, and a waiter is marked runnable by the thread that satisfies it. Signal states are
// atomic: a set with no waiter and a wait that is satisfied at once (the completion of a request
// that did not pend) take no lock; everything that blocks or wakes a thread still goes through it.
#include "dispatcher.h"

#include "plat/fatal.h"
#include "plat/nt/irql.h"

namespace plat::nt
{
namespace
{
struct WaitSet
{
    ULONG count;
    PVOID *objects;
    WAIT_TYPE type;
};

// A wait that blocks. A wait satisfied at once makes none: its waiter's condition variable would be
// made and destroyed for nothing.
struct WaitContext
{
    WaitSet set;
    Clock::Waiter waiter;
};

PDISPATCHER_HEADER headerOf(PVOID object)
{
    // Size is written once, when the object is initialised.
    auto header = static_cast<PDISPATCHER_HEADER>(object);
    if (!header || word::size(word::load(header)) == 0)
        plat::violation("waiting on %p, which is not an initialised dispatcher object", object);
    return header;
}

PDISPATCHER_HEADER headerAt(PVOID *objects, ULONG i)
{
    return static_cast<PDISPATCHER_HEADER>(objects[i]);
}

bool signaled(PDISPATCHER_HEADER header)
{
    return signalState(header) > 0;
}

// Takes what a satisfied wait takes of the object; false when it is not signalled (any more).
bool tryConsume(PDISPATCHER_HEADER header)
{
    uint64_t w = word::load(header);
    for (;;)
    {
        LONG state = word::state(w);
        if (state <= 0)
            return false;
        LONG next;
        switch (word::type(w))
        {
        case EventSynchronizationObject:
            next = 0;
            break;
        case SemaphoreObject:
            next = state - 1;
            break;
        default:
            return true; // notification events and threads stay signalled
        }
        if (word::replace(header, &w, word::withState(w, next)))
            return true;
    }
}

// Gives back what tryConsume took. Under the dispatcher lock, by a thread counted as a waiter of the
// object: a set that raced with the take went the locked way and wakes whom it satisfies after this.
void giveBack(PDISPATCHER_HEADER header)
{
    uint64_t w = word::load(header);
    for (;;)
    {
        LONG state = word::state(w);
        switch (word::type(w))
        {
        case EventSynchronizationObject:
            state = 1;
            break;
        case SemaphoreObject:
            ++state;
            break;
        default:
            return;
        }
        if (word::replace(header, &w, word::withState(w, state)))
            return;
    }
}

// Returns the satisfied index, or -1. WaitAny takes the lowest signalled object; WaitAll takes every
// object or none (only under the dispatcher lock).
long trySatisfy(const WaitSet &ctx)
{
    if (ctx.type == WaitAny)
    {
        for (ULONG i = 0; i < ctx.count; ++i)
            if (tryConsume(headerAt(ctx.objects, i)))
                return static_cast<long>(i);
        return -1;
    }
    for (ULONG i = 0; i < ctx.count; ++i)
        if (!signaled(headerAt(ctx.objects, i)))
            return -1;
    for (ULONG i = 0; i < ctx.count; ++i)
        if (!tryConsume(headerAt(ctx.objects, i)))
        {
            // Taken meanwhile by a wait that needed no lock: none of them is taken after all.
            while (i-- > 0)
                giveBack(headerAt(ctx.objects, i));
            return -1;
        }
    return 0;
}

void countWaiter(PDISPATCHER_HEADER header, int delta)
{
    uint64_t w = word::load(header);
    for (;;)
    {
        USHORT waiters = word::waiters(w);
        if (delta > 0 && waiters == 0xFFFF)
            plat::violation("more than 65535 threads wait on the dispatcher object %p",
                            static_cast<void *>(header));
        uint64_t next = (w & ~(0xFFFFull << word::kWaitersShift)) |
                        (uint64_t(static_cast<USHORT>(waiters + delta)) << word::kWaitersShift);
        if (word::replace(header, &w, next))
            return;
    }
}

// Changes the signal state as `next` says, in the same step as it finds no waiter counted: then
// nothing more of the object is touched, as its waiter may free it as soon as it sees the state.
// With a waiter, the change is made under the dispatcher lock and wakes whom it satisfies. Returns
// the state before.
template <class Next> [[gnu::noinline]] LONG signalWaited(PDISPATCHER_HEADER header, Next next);

template <class Next> LONG signal(PDISPATCHER_HEADER header, Next next)
{
    uint64_t w = word::load(header);
    while (!word::waiters(w))
        if (word::replace(header, &w, word::withState(w, next(word::state(w)))))
            return word::state(w);
    return signalWaited(header, next);
}

// Out of line, so that a signal that wakes nobody needs no frame.
template <class Next> LONG signalWaited(PDISPATCHER_HEADER header, Next next)
{
    std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
    uint64_t w = word::load(header);
    while (!word::replace(header, &w, word::withState(w, next(word::state(w)))))
    {
    }
    satisfyWaitersLocked(header);
    return word::state(w);
}

void checkWaitIrql(const char *what, PLARGE_INTEGER timeout)
{
    KIRQL irql = plat::nt::detail::currentIrql();
    if (irql > PASSIVE_LEVEL && (!timeout || timeout->QuadPart != 0))
        plat::violation("%s at IRQL %u: a thread may only block at PASSIVE_LEVEL", what, irql);
}

// Converts a Windows time-out to a deadline on the clock's monotonic scale.
std::optional<Ticks> deadlineOf(PLARGE_INTEGER timeout)
{
    if (!timeout)
        return std::nullopt;
    Clock &clock = Clock::get();
    if (timeout->QuadPart <= 0)
        return clock.now() - timeout->QuadPart;
    return clock.now() + (timeout->QuadPart - clock.systemTime());
}

} // namespace

void satisfyWaitersLocked(PDISPATCHER_HEADER header)
{
    Clock &clock = Clock::get();
    for (PLIST_ENTRY entry = header->WaitListHead.Flink; entry != &header->WaitListHead && signaled(header);
         entry = entry->Flink)
    {
        auto block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        auto ctx = static_cast<WaitContext *>(block->Thread);
        if (ctx->waiter.woken)
            continue;
        long index = trySatisfy(ctx->set);
        if (index >= 0)
            clock.wake(ctx->waiter, index);
    }
}

} // namespace plat::nt

using namespace plat::nt;

void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state)
{
    initHeader(&event->Header,
               type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               sizeof(KEVENT) / sizeof(LONG), state ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT event, KPRIORITY increment, BOOLEAN wait)
{
    if (plat::nt::detail::currentIrql() > DISPATCH_LEVEL)
        plat::violation("KeSetEvent at IRQL %u", plat::nt::detail::currentIrql());
    return signal(headerOf(event), [](LONG) { return 1; });
}

LONG KeResetEvent(PRKEVENT event)
{
    // Clearing wakes nobody.
    return exchangeSignalState(headerOf(event), 0);
}

void KeClearEvent(PRKEVENT event)
{
    KeResetEvent(event);
}

LONG KeReadStateEvent(PRKEVENT event)
{
    return signalState(headerOf(event));
}

void KeInitializeSemaphore(PRKSEMAPHORE semaphore, LONG count, LONG limit)
{
    if (count < 0 || limit <= 0 || count > limit)
        plat::violation("KeInitializeSemaphore with count %d and limit %d", count, limit);
    initHeader(&semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / sizeof(LONG), count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait)
{
    const LONG limit = semaphore->Limit;
    return signal(headerOf(semaphore), [&](LONG previous) {
        if (adjustment <= 0 || previous > limit - adjustment)
            plat::violation("KeReleaseSemaphore by %d exceeds the limit %d (count %d)", adjustment, limit,
                            previous);
        return previous + adjustment;
    });
}

LONG KeReadStateSemaphore(PRKSEMAPHORE semaphore)
{
    return signalState(headerOf(semaphore));
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlockArray)
{
    checkWaitIrql("KeWaitForMultipleObjects", timeout);
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        plat::violation("KeWaitForMultipleObjects with %u objects", count);
    if (count > THREAD_WAIT_OBJECTS && !waitBlockArray)
        plat::violation("KeWaitForMultipleObjects with %u objects needs a wait block array", count);
    if (waitType != WaitAny && waitType != WaitAll)
        plat::violation("KeWaitForMultipleObjects with wait type %d", waitType);
    for (ULONG i = 0; i < count; ++i)
        headerOf(objects[i]);

    KWAIT_BLOCK ownBlocks[THREAD_WAIT_OBJECTS];
    PKWAIT_BLOCK blocks = waitBlockArray ? waitBlockArray : ownBlocks;
    const WaitSet set{count, objects, waitType};
    const bool poll = timeout && timeout->QuadPart == 0;
    if (waitType == WaitAny)
    {
        long index = trySatisfy(set);
        if (index >= 0)
            return STATUS_WAIT_0 + index;
        if (poll)
            return STATUS_TIMEOUT;
    }
    std::optional<plat::Ticks> deadline = deadlineOf(timeout);

    plat::Clock &clock = plat::Clock::get();
    std::unique_lock<std::mutex> held(clock.lock());
    // Counted before the look at the states: a set from now on takes the lock and sees the wait.
    for (ULONG i = 0; i < count; ++i)
        countWaiter(headerAt(objects, i), +1);
    auto uncount = [&] {
        for (ULONG i = 0; i < count; ++i)
            countWaiter(headerAt(objects, i), -1);
    };
    long index = trySatisfy(set);
    if (index >= 0 || poll)
    {
        uncount();
        return index >= 0 ? STATUS_WAIT_0 + index : STATUS_TIMEOUT;
    }

    WaitContext ctx{set, {}};
    for (ULONG i = 0; i < count; ++i)
    {
        blocks[i].Thread = &ctx;
        blocks[i].Object = objects[i];
        blocks[i].WaitKey = static_cast<USHORT>(i);
        blocks[i].WaitType = static_cast<UCHAR>(waitType);
        InsertTailList(&headerAt(objects, i)->WaitListHead, &blocks[i].WaitListEntry);
    }
    bool woken = clock.block(held, ctx.waiter, deadline);
    for (ULONG i = 0; i < count; ++i)
        RemoveEntryList(&blocks[i].WaitListEntry);
    uncount();
    return woken ? STATUS_WAIT_0 + ctx.waiter.value : STATUS_TIMEOUT;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout)
{
    checkWaitIrql("KeWaitForSingleObject", timeout);
    PVOID objects[1] = {object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval)
{
    if (!interval)
        plat::violation("KeDelayExecutionThread without an interval");
    checkWaitIrql("KeDelayExecutionThread", interval);
    plat::Clock &clock = plat::Clock::get();
    std::optional<plat::Ticks> deadline = deadlineOf(interval);
    plat::Ticks now = clock.now();
    clock.sleep(*deadline > now ? *deadline - now : 0);
    return STATUS_SUCCESS;
}
