#include "workers.h"

namespace
{

PKTHREAD threadOf(PQB_WORKER worker)
{
    // A full-barrier read: a kicker that sees the thread also sees the events initialised before it.
    return static_cast<PKTHREAD>(InterlockedCompareExchangePointer(
        reinterpret_cast<PVOID volatile *>(&worker->thread), nullptr, nullptr));
}

VOID workerThreadStart(PVOID argument)
{
    auto worker = static_cast<PQB_WORKER>(argument);
    NTSTATUS status = worker->body(worker, worker->context);
    worker->exitStatus = status;
    KeSetEvent(&worker->doneEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(status);
}

} // namespace

ULONG startWorker(PQB_WORKER worker, PQB_WORKER_BODY body, PQB_WORK_ROUTINE work, ULONGLONG periodMs,
                  PVOID context)
{
    if (threadOf(worker))
        return 0;
    KeInitializeEvent(&worker->stopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->doneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->kickEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&worker->rearmEvent, NotificationEvent, FALSE);
    worker->exitStatus = -1;
    worker->body = body;
    worker->work = work;
    InterlockedExchange64(reinterpret_cast<LONG64 volatile *>(&worker->period),
                          static_cast<LONG64>(periodMs));
    worker->context = context;

    HANDLE handle;
    if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         workerThreadStart, worker)))
        return 0;
    PVOID thread = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                              nullptr)))
    {
        // Without the thread object the worker cannot be stopped later: stop it now.
        KeSetEvent(&worker->stopEvent, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&worker->doneEvent, Executive, KernelMode, FALSE, nullptr);
        ZwClose(handle);
        return 0;
    }
    ZwClose(handle);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&worker->thread), thread);
    return 1;
}

ULONG stopWorker(PQB_WORKER worker)
{
    PKTHREAD thread = threadOf(worker);
    if (!thread || thread == KeGetCurrentThread())
        return 0;
    KeSetEvent(&worker->stopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&worker->doneEvent, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&worker->thread), nullptr);
    ObDereferenceObject(thread);
    return 1;
}

NTSTATUS runWorkerLoop(PQB_WORKER worker, PVOID context)
{
    PVOID objects[3] = {&worker->stopEvent, &worker->kickEvent, &worker->rearmEvent};
    ULONG result = 0;
    for (;;)
    {
        auto period = static_cast<ULONGLONG>(
            InterlockedCompareExchange64(reinterpret_cast<LONG64 volatile *>(&worker->period), 0, 0));
        LARGE_INTEGER timeout;
        timeout.QuadPart = -static_cast<LONGLONG>(period * 10000);
        NTSTATUS status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE,
                                                   period ? &timeout : nullptr, nullptr);
        switch (status)
        {
        case STATUS_WAIT_0:
            KeClearEvent(&worker->stopEvent);
            return static_cast<NTSTATUS>(result);
        case STATUS_WAIT_0 + 1:
            // Cleared before the run, so a kick during the run makes one more.
            KeClearEvent(&worker->kickEvent);
            if (worker->work)
                result = worker->work(context);
            break;
        case STATUS_WAIT_0 + 2:
            KeClearEvent(&worker->rearmEvent);
            break;
        case STATUS_TIMEOUT:
            if (worker->work)
                result = worker->work(context);
            break;
        default:
            break;
        }
    }
}

BOOLEAN workerRunning(PQB_WORKER worker)
{
    return threadOf(worker) != nullptr;
}

VOID kickWorker(PQB_WORKER worker)
{
    if (threadOf(worker))
        KeSetEvent(&worker->kickEvent, IO_NO_INCREMENT, FALSE);
}

ULONGLONG workerPeriod(PQB_WORKER worker)
{
    return static_cast<ULONGLONG>(
        InterlockedCompareExchange64(reinterpret_cast<LONG64 volatile *>(&worker->period), 0, 0));
}

VOID setWorkerPeriod(PQB_WORKER worker, ULONGLONG periodMs)
{
    InterlockedExchange64(reinterpret_cast<LONG64 volatile *>(&worker->period),
                          static_cast<LONG64>(periodMs));
    if (threadOf(worker))
        KeSetEvent(&worker->rearmEvent, IO_NO_INCREMENT, FALSE);
}
