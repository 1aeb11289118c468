// System threads. A thread object is a dispatcher object signalled when its start routine returns
// (or it calls PsTerminateSystemThread); the running thread holds one reference to it.
#include "dispatcher.h"

#include "plat/faults.h"
#include "plat/fatal.h"
#include "plat/immortal.h"
#include "plat/nt/kernel.h"
#include "plat/nt/object.h"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

struct _KTHREAD
{
    DISPATCHER_HEADER Header;
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    NTSTATUS exitStatus = STATUS_PENDING;
    uint64_t sequence = 0;
    KPRIORITY priority = 8;
    ULONG_PTR id = 0;
};

namespace
{
struct ThreadExit
{
    NTSTATUS status;
};

std::atomic<ULONG_PTR> g_nextThreadId{1};
std::atomic<uint64_t> g_threadSequence{0};
struct LiveThreads
{
    std::mutex lock;
    std::map<uint64_t, plat::nt::ThreadInfo> threads;
};
LiveThreads &live()
{
    return plat::immortal<LiveThreads>();
}

[[gnu::tls_model("initial-exec")]] thread_local PKTHREAD t_current = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_pseudoReady = false;
thread_local _KTHREAD t_pseudo; // threads the kernel did not create still have an identity

void runSystemThread(PKTHREAD thread)
{
    t_current = thread;
    NTSTATUS status = STATUS_SUCCESS;
    try
    {
        thread->start(thread->context);
    }
    catch (const ThreadExit &exit)
    {
        status = exit.status;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        plat::violation("system thread %p ended at IRQL %u", reinterpret_cast<void *>(thread->start),
                        KeGetCurrentIrql());
    t_current = nullptr;
    // Off the live list before anyone who waits for the thread can see it ended.
    {
        std::lock_guard<std::mutex> guard(live().lock);
        live().threads.erase(thread->sequence);
    }
    {
        std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
        thread->exitStatus = status;
        plat::nt::exchangeSignalState(&thread->Header, 1);
        plat::nt::satisfyWaitersLocked(&thread->Header);
    }
    ObfDereferenceObject(thread);
}
} // namespace

NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                              HANDLE processHandle, PCLIENT_ID clientId, PKSTART_ROUTINE startRoutine,
                              PVOID startContext)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        plat::violation("PsCreateSystemThread at IRQL %u", KeGetCurrentIrql());
    if (!threadHandle || !startRoutine)
        plat::violation("PsCreateSystemThread without a handle pointer or start routine");
    NTSTATUS injected = plat::Faults::hit("PsCreateSystemThread");
    if (!NT_SUCCESS(injected))
        return injected;

    PKTHREAD thread = plat::nt::createObject<_KTHREAD>(*PsThreadType);
    plat::nt::initHeader(&thread->Header, ThreadObject, sizeof(DISPATCHER_HEADER) / sizeof(LONG), 0);
    thread->start = startRoutine;
    thread->context = startContext;
    thread->sequence = ++g_threadSequence;
    thread->id = g_nextThreadId.fetch_add(1) << 2;
    {
        std::lock_guard<std::mutex> guard(live().lock);
        live().threads[thread->sequence] = {reinterpret_cast<PVOID>(startRoutine), thread->sequence};
    }
    HANDLE handle = plat::nt::insertHandle(thread, desiredAccess);
    try
    {
        plat::Clock::get().spawn([thread] { runSystemThread(thread); }).detach();
    }
    catch (const std::system_error &)
    {
        {
            std::lock_guard<std::mutex> guard(live().lock);
            live().threads.erase(thread->sequence);
        }
        ZwClose(handle);
        ObfDereferenceObject(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (clientId)
    {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(4);
        clientId->UniqueThread = reinterpret_cast<HANDLE>(thread->id);
    }
    *threadHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus)
{
    if (!t_current)
        plat::violation("PsTerminateSystemThread on a thread the kernel did not create");
    throw ThreadExit{exitStatus};
}

PKTHREAD KeGetCurrentThread()
{
    if (t_current)
        return t_current;
    if (!t_pseudoReady)
    {
        plat::nt::initHeader(&t_pseudo.Header, ThreadObject, sizeof(DISPATCHER_HEADER) / sizeof(LONG), 0);
        t_pseudo.id = g_nextThreadId.fetch_add(1) << 2;
        t_pseudoReady = true;
    }
    return &t_pseudo;
}

HANDLE PsGetCurrentThreadId()
{
    return reinterpret_cast<HANDLE>(KeGetCurrentThread()->id);
}

HANDLE PsGetCurrentProcessId()
{
    return reinterpret_cast<HANDLE>(4);
}

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority)
{
    KPRIORITY old = thread->priority;
    thread->priority = priority;
    return old;
}

namespace plat::nt
{
uint64_t threadSequence()
{
    return g_threadSequence.load();
}

std::vector<ThreadInfo> liveSystemThreadsSince(uint64_t sequence)
{
    std::lock_guard<std::mutex> guard(live().lock);
    std::vector<ThreadInfo> result;
    for (auto it = live().threads.upper_bound(sequence); it != live().threads.end(); ++it)
        result.push_back(it->second);
    return result;
}
} // namespace plat::nt
