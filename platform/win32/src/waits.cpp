// The user-mode dispatcher: waits on any or all of a set of objects, through the clock.
//
// A waiter hangs a wait block on each object. When an object becomes signalled it offers itself to
// its waiters in the order they came; a wait on any takes the lowest signalled object, a wait on
// all takes every object at once or nothing, so two waiters never split an auto-reset event.
#include "plat/win32/objects.h"
#include "winbase_io.h"

#include "plat/clock.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <unistd.h>

namespace plat::win32
{

struct WaitBlock
{
    struct Wait *wait;
    size_t index;

    static std::list<WaitBlock *> &listOf(Object *object)
    {
        return object->waiters_;
    }
};

struct Wait
{
    Clock::Waiter waiter;
    std::span<Object *const> objects;
    bool all;
    long thread; // the waiting thread, which owns what the wait takes
};

namespace
{

long g_satisfying = 0; // clock lock: the thread whose wait is being satisfied

// With the clock's lock held: takes what satisfies the wait, if something does.
std::optional<DWORD> trySatisfyLocked(Wait &wait)
{
    struct Satisfying
    {
        explicit Satisfying(long thread)
        {
            g_satisfying = thread;
        }
        ~Satisfying()
        {
            g_satisfying = 0;
        }
    } satisfying(wait.thread);

    if (!wait.all)
    {
        for (size_t i = 0; i < wait.objects.size(); ++i)
            if (auto abandoned = wait.objects[i]->tryAcquireLocked())
                return (*abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        return std::nullopt;
    }
    // Objects of this process cannot change under the clock's lock: looking at them commits nothing.
    for (Object *object : wait.objects)
        if (!object->sharedAcrossProcesses() && !object->signalledLocked())
            return std::nullopt;
    bool abandoned = false;
    std::vector<Object *> taken;
    for (Object *object : wait.objects)
    {
        if (!object->sharedAcrossProcesses())
            continue;
        auto result = object->tryAcquireLocked();
        if (!result)
        {
            for (auto it = taken.rbegin(); it != taken.rend(); ++it)
                (*it)->undoAcquireLocked();
            return std::nullopt;
        }
        abandoned |= *result;
        taken.push_back(object);
    }
    for (Object *object : wait.objects)
        if (!object->sharedAcrossProcesses())
            abandoned |= object->acquireLocked();
    return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
}

} // namespace

long Object::waitingThreadLocked()
{
    return g_satisfying ? g_satisfying : static_cast<long>(::gettid());
}

void Object::signalChangedLocked()
{
    for (auto it = waiters_.begin(); it != waiters_.end() && signalledLocked();)
    {
        Wait *wait = (*it++)->wait;
        if (wait->waiter.woken)
            continue;
        if (auto result = trySatisfyLocked(*wait))
            Clock::get().wake(wait->waiter, static_cast<long>(*result));
    }
}

DWORD waitForObjects(std::span<Object *const> objects, bool waitAll, ULONG milliseconds)
{
    Clock &clock = Clock::get();
    std::optional<Ticks> deadline;
    if (milliseconds != INFINITE)
        deadline = clock.now() + Ticks(milliseconds) * kTicksPerMillisecond;

    Wait wait{{}, objects, waitAll, static_cast<long>(::gettid())};
    std::unique_lock<std::mutex> held(clock.lock());
    // Counted before the look, for the objects that are signalled without the clock's lock.
    struct Counted
    {
        std::span<Object *const> objects;
        explicit Counted(std::span<Object *const> all) : objects(all)
        {
            for (Object *object : objects)
                object->waits_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~Counted()
        {
            for (Object *object : objects)
                object->waits_.fetch_sub(1, std::memory_order_relaxed);
        }
    } counted(objects);
    if (auto result = trySatisfyLocked(wait))
        return *result;
    if (milliseconds == 0)
        return WAIT_TIMEOUT;
    std::vector<WaitBlock> blocks(objects.size());
    std::vector<std::list<WaitBlock *>::iterator> positions;
    positions.reserve(objects.size());
    for (size_t i = 0; i < objects.size(); ++i)
    {
        blocks[i] = {&wait, i};
        auto &list = WaitBlock::listOf(objects[i]);
        positions.push_back(list.insert(list.end(), &blocks[i]));
    }
    bool woken = clock.block(held, wait.waiter, deadline);
    for (size_t i = 0; i < objects.size(); ++i)
        WaitBlock::listOf(objects[i]).erase(positions[i]);
    return woken ? static_cast<DWORD>(wait.waiter.value) : WAIT_TIMEOUT;
}

} // namespace plat::win32

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<plat::win32::Object>> held;
    std::vector<plat::win32::Object *> objects;
    for (DWORD i = 0; i < nCount; ++i)
    {
        auto object = plat::win32::referenceHandle(lpHandles[i]);
        if (!object || !object->waitable())
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting for all of one object twice could never be satisfied consistently.
        if (bWaitAll && std::find(objects.begin(), objects.end(), object.get()) != objects.end())
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        objects.push_back(object.get());
        held.push_back(std::move(object));
    }
    return plat::win32::waitForObjects(objects, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    plat::Clock &clock = plat::Clock::get();
    if (dwMilliseconds != INFINITE)
        return clock.sleep(plat::Ticks(dwMilliseconds) * plat::kTicksPerMillisecond);
    plat::Clock::Waiter forever;
    std::unique_lock<std::mutex> held(clock.lock());
    clock.block(held, forever, std::nullopt);
}
