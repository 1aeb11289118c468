#include "timer.h"

#include <cstring>

namespace
{

PQB_TIMED_CALLBACK recordOf(WDFMEMORY record)
{
    size_t size = 0;
    PVOID buffer = WdfMemoryGetBuffer(record, &size);
    return buffer && size >= sizeof(QB_TIMED_CALLBACK) ? static_cast<PQB_TIMED_CALLBACK>(buffer) : nullptr;
}

BOOLEAN onTimerThread(PQB_TIMER timer)
{
    PVOID thread = InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile *>(&timer->worker.thread), nullptr, nullptr);
    return thread && thread == KeGetCurrentThread();
}

// Under the lock. Disarming and leaving the collection are one step, so an arm that runs between a
// record's removal and its callback finds it disarmed and queues it again instead of being lost.
VOID unlinkLocked(PQB_TIMER timer, WDFMEMORY record, PQB_TIMED_CALLBACK callback)
{
    WdfCollectionRemove(timer->records, record);
    callback->countdown = 0;
    callback->armed = 0;
}

// Under the lock: the first armed record whose countdown has run out.
WDFMEMORY dueLocked(PQB_TIMER timer, PQB_TIMED_CALLBACK *callback)
{
    for (ULONG i = 0;; ++i)
    {
        auto record = static_cast<WDFMEMORY>(WdfCollectionGetItem(timer->records, i));
        if (!record)
            return nullptr;
        PQB_TIMED_CALLBACK candidate = recordOf(record);
        if (candidate && candidate->armed && candidate->countdown == 0)
        {
            *callback = candidate;
            return record;
        }
    }
}

VOID tick(PQB_TIMER timer)
{
    WdfSpinLockAcquire(timer->lock);
    for (ULONG i = 0;; ++i)
    {
        auto record = static_cast<WDFMEMORY>(WdfCollectionGetItem(timer->records, i));
        if (!record)
            break;
        PQB_TIMED_CALLBACK callback = recordOf(record);
        if (callback && callback->armed && callback->countdown)
            --callback->countdown;
    }
    PQB_TIMED_CALLBACK callback;
    while (WDFMEMORY record = dueLocked(timer, &callback))
    {
        unlinkLocked(timer, record, callback);
        PQB_TIMED_CALLBACK_ROUTINE routine = callback->callback;
        ULONG64 context = callback->context;
        timer->running = record;
        KeClearEvent(&timer->callbackIdle);
        WdfSpinLockRelease(timer->lock);

        if (routine)
            routine(record, context);

        WdfSpinLockAcquire(timer->lock);
        timer->running = nullptr;
        BOOLEAN deleteIt = timer->deleteWhenDone != 0;
        timer->deleteWhenDone = 0;
        if (deleteIt && callback->armed)
            unlinkLocked(timer, record, callback);
        KeSetEvent(&timer->callbackIdle, IO_NO_INCREMENT, FALSE);
        if (deleteIt)
        {
            WdfSpinLockRelease(timer->lock);
            WdfObjectDelete(record);
            WdfSpinLockAcquire(timer->lock);
        }
    }
    WdfSpinLockRelease(timer->lock);
}

NTSTATUS timerBody(PQB_WORKER worker, PVOID context)
{
    auto timer = static_cast<PQB_TIMER>(context);
    PVOID objects[2] = {&worker->stopEvent, &worker->kickEvent};
    BOOLEAN ticking = FALSE;
    for (;;)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(worker->period * 10000);
        NTSTATUS status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE,
                                                   ticking ? &timeout : nullptr, nullptr);
        if (status == STATUS_WAIT_0)
        {
            KeClearEvent(&worker->stopEvent);
            return STATUS_SUCCESS;
        }
        if (status == STATUS_WAIT_0 + 1)
        {
            KeClearEvent(&worker->kickEvent);
            WdfSpinLockAcquire(timer->lock);
            ticking = WdfCollectionGetCount(timer->records) != 0;
            WdfSpinLockRelease(timer->lock);
        }
        else if (status == STATUS_TIMEOUT)
        {
            tick(timer);
        }
    }
}

} // namespace

ULONG initTimer(PQB_TIMER timer)
{
    if (!timer || workerRunning(&timer->worker))
        return 0;
    std::memset(timer, 0, sizeof(*timer));
    KeInitializeEvent(&timer->callbackIdle, NotificationEvent, TRUE);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    if (NT_SUCCESS(WdfCollectionCreate(&attributes, &timer->records)))
    {
        if (NT_SUCCESS(WdfSpinLockCreate(&attributes, &timer->lock)))
        {
            if (startWorker(&timer->worker, timerBody, nullptr, QB_TIMER_PERIOD_MS, timer))
                return 1;
            WdfObjectDelete(timer->lock);
        }
        WdfObjectDelete(timer->records);
    }
    timer->records = nullptr;
    timer->lock = nullptr;
    return 0;
}

WDFMEMORY createTimedCallback(PQB_TIMER timer, PQB_TIMED_CALLBACK_ROUTINE routine)
{
    if (!timer)
        return nullptr;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    WDFMEMORY record;
    PVOID buffer;
    if (!NT_SUCCESS(
            WdfMemoryCreate(&attributes, NonPagedPool, 0, sizeof(QB_TIMED_CALLBACK), &record, &buffer)))
        return nullptr;
    auto callback = static_cast<PQB_TIMED_CALLBACK>(buffer);
    std::memset(callback, 0, sizeof(*callback));
    callback->callback = routine;
    return record;
}

ULONG armTimedCallback(PQB_TIMER timer, WDFMEMORY record, ULONG seconds)
{
    if (!timer || !record || !timer->records)
        return 0;
    PQB_TIMED_CALLBACK callback = recordOf(record);
    // A countdown of 0 would never be counted down to its tick.
    if (!callback || seconds == 0)
        return 0;
    WdfSpinLockAcquire(timer->lock);
    if (!callback->armed && !NT_SUCCESS(WdfCollectionAdd(timer->records, record)))
    {
        WdfSpinLockRelease(timer->lock);
        return 0;
    }
    callback->countdown = seconds;
    callback->armed = seconds;
    WdfSpinLockRelease(timer->lock);
    kickWorker(&timer->worker);
    return 1;
}

ULONG disarmTimedCallback(PQB_TIMER timer, WDFMEMORY record)
{
    if (!timer || !record || !timer->records)
        return 0;
    PQB_TIMED_CALLBACK callback = recordOf(record);
    if (!callback)
        return 0;
    WdfSpinLockAcquire(timer->lock);
    BOOLEAN armed = callback->armed != 0;
    if (armed)
        unlinkLocked(timer, record, callback);
    WdfSpinLockRelease(timer->lock);
    if (armed)
        kickWorker(&timer->worker);
    return armed ? 1 : 0;
}

ULONG deleteTimedCallback(PQB_TIMER timer, WDFMEMORY record)
{
    if (!timer || !record)
        return 0;
    if (timer->records)
    {
        for (;;)
        {
            disarmTimedCallback(timer, record);
            WdfSpinLockAcquire(timer->lock);
            if (timer->running != record)
            {
                WdfSpinLockRelease(timer->lock);
                break;
            }
            if (onTimerThread(timer))
            {
                // Called from the record's own callback: the tick deletes it once the callback returns.
                timer->deleteWhenDone = 1;
                WdfSpinLockRelease(timer->lock);
                return 1;
            }
            WdfSpinLockRelease(timer->lock);
            if (KeGetCurrentIrql() > PASSIVE_LEVEL)
                return 0;
            // The callback may arm its record again: disarm once more after it has returned.
            KeWaitForSingleObject(&timer->callbackIdle, Executive, KernelMode, FALSE, nullptr);
        }
    }
    WdfObjectDelete(record);
    return 1;
}
