// Events, unnamed and named. A named event's state lives in its state segment (named_objects.h),
// shared by every process of the machine: a set or reset changes it with atomic operations and
// moves its generation on, and each process's watcher thread, asleep on the generation (a futex on
// the shared page), wakes this process's waiters to look again. An auto-reset event is taken by
// one compare-and-swap, so two processes never both take one setting.
#include "named_objects.h"
#include "security_attributes.h"

#include "plat/win32/objects.h"
#include "winbase_io.h"
#include "winbase_sync.h"

#include "plat/clock.h"

#include <climits>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat::win32
{

// Takes the clock's lock and hands over to setLocked(), which is virtual: for a named event the
// same call reaches the override that writes the shared state. Code that already holds the clock's
// lock must call setLocked() itself, since the mutex is not recursive.
void Event::set()
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    setLocked();
}

// Precondition: the caller holds the clock's lock. The flag is written before
// signalChangedLocked(), so whatever looks at the event because of that call finds it set.
void Event::setLocked()
{
    signalled_ = true;
    signalChangedLocked();
}

void Event::reset()
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    resetLocked();
}

namespace
{

// The kernel sleeps only if the word still equals `seen`, so a change made between the caller's
// load and this call returns at once instead of being missed. The return value is dropped because
// the caller loops and looks again whatever ended the wait. FUTEX_PRIVATE_FLAG must stay out: the
// word is shared between processes.
void futexWait(std::atomic<uint32_t> &word, uint32_t seen)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<uint32_t> &word)
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// What a named event's watcher shares with it; the watcher keeps the segment mapped until it ends.
struct EventWatch
{
    std::shared_ptr<named::Segment> segment;
    named::EventState *state;
    bool stopping = false; // clock lock
};

class NamedEvent : public Event
{
  public:
    explicit NamedEvent(std::shared_ptr<named::Segment> segment) : Event(false, false)
    {
        watch_ = std::make_shared<EventWatch>();
        watch_->segment = std::move(segment);
        watch_->state = static_cast<named::EventState *>(watch_->segment->state());
    }
    // The order matters. `stopping` is set under the clock's lock first and the generation moves
    // after it, so a watcher that has just checked `stopping` and is about to sleep finds the
    // generation changed and goes round again to see it. The thread is detached, so nothing here
    // waits for it. Watchers of other processes wake too, look at the flag and sleep on.
    ~NamedEvent() override
    {
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            watch_->stopping = true;
        }
        watch_->state->generation.fetch_add(1);
        futexWakeAll(watch_->state->generation);
    }

    const named::Segment &segment() const
    {
        return *watch_->segment;
    }

    void startWatcher(const std::shared_ptr<NamedEvent> &self)
    {
        std::weak_ptr<NamedEvent> weak = self;
        // The thread's own strong reference to the watch keeps the segment mapped while it sleeps
        // on the generation, even after the event object has gone.
        std::shared_ptr<EventWatch> watch = watch_;
        Clock::get()
            .spawn([weak, watch] {
                for (;;)
                {
                    // Loaded before the flag is looked at. If it were loaded after, a set arriving
                    // between the two would already be counted in `seen`, and the watcher would
                    // sleep through it.
                    uint32_t seen = watch->state->generation.load();
                    {
                        std::lock_guard<std::mutex> guard(Clock::get().lock());
                        if (watch->stopping)
                            return;
                        if (auto event = weak.lock())
                            event->offerLocked();
                    }
                    Clock::ExternalWait outside; // another process's set is input the clock cannot foresee
                    futexWait(watch->state->generation, seen);
                }
            })
            .detach();
    }

    // The flag is stored before the generation moves, so a watcher woken by the new generation
    // reads the new flag. Waiters of this process are told directly by signalChangedLocked() and
    // need not wait for the watcher thread.
    void setLocked() override
    {
        watch_->state->signalled.store(1);
        watch_->state->generation.fetch_add(1);
        futexWakeAll(watch_->state->generation);
        signalChangedLocked();
    }
    // Clears only the flag and leaves the generation alone: a reset can make no waiter ready, so
    // there is nobody to wake.
    void resetLocked() override
    {
        watch_->state->signalled.store(0);
    }

    bool sharedAcrossProcesses() const override
    {
        return true;
    }
    // The clock's lock holds off this process only. Another process may change the flag right
    // after the load, so the answer is a hint, and taking an auto-reset event needs the exchange
    // in tryAcquireLocked().
    bool signalledLocked() const override
    {
        return watch_->state->signalled.load() != 0;
    }
    // An empty result means not signalled; a successful take returns a value, which is false. A
    // manual-reset event stays set for the next waiter. For an auto-reset event with the flag at
    // 1, the first process swaps 1 for 0 and succeeds; a second one finds 0, fails the exchange
    // and gets the empty result.
    std::optional<bool> tryAcquireLocked() override
    {
        if (watch_->state->manualReset)
            return signalledLocked() ? std::optional<bool>(false) : std::nullopt;
        uint32_t expected = 1;
        if (!watch_->state->signalled.compare_exchange_strong(expected, 0))
            return std::nullopt;
        return false;
    }
    // Taking an auto-reset event cleared its flag, so giving it back is a full set, with the
    // generation moved on so that waiters in other processes look again. A manual-reset event lost
    // nothing when it was taken.
    void undoAcquireLocked() override
    {
        if (!watch_->state->manualReset)
            setLocked();
    }

    // With the clock's lock: a change came from elsewhere.
    void offerLocked()
    {
        // A moved generation does not prove a setting is there to take: another process may have
        // taken it already, or an event object may just have been destroyed.
        if (signalledLocked())
            signalChangedLocked();
    }

  private:
    std::shared_ptr<EventWatch> watch_;
};

HANDLE fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

// The named event, opened or (create) created, with the access asked for checked; null with a
// Win32 error.
std::shared_ptr<NamedEvent> namedEvent(const named::Name &name, bool create, ACCESS_MASK desired,
                                       const std::optional<plat::security::SecurityDescriptor> &descriptor,
                                       bool manualReset, bool initialState, bool &created, DWORD &error)
{
    named::LocalObjects &local = named::LocalObjects::get();
    // Held from the lookup to the add, so two threads asking for the same name cannot each build
    // an object and a watcher for it.
    std::lock_guard<std::mutex> guard(local.lock);
    created = false;
    named::Kind kind;
    ACCESS_MASK granted;
    if (auto existing = local.find(name.scoped(), kind))
    {
        // Must come before the cast below: the table holds objects of several kinds under one name
        // space, and static_pointer_cast checks nothing.
        if (kind != named::Kind::Event)
        {
            error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        auto event = std::static_pointer_cast<NamedEvent>(existing);
        if (!event->segment().check(desired, named::Kind::Event, granted, error))
            return nullptr;
        return event;
    }
    // The callback writes a new event's state. An auto-reset event asked for as signalled starts
    // with signalled 1, manualReset 0 and generation 0.
    named::Request request{
        &name, named::Kind::Event, create, desired, &descriptor, 0, [&](named::Header &, void *state) {
            auto *event = static_cast<named::EventState *>(state);
            event->signalled.store(initialState ? 1 : 0);
            event->manualReset = manualReset ? 1 : 0;
            event->generation.store(0);
        }};
    std::unique_ptr<named::Segment> segment = named::Segment::open(request, created, granted, error);
    if (!segment)
        return nullptr;
    auto event = std::make_shared<NamedEvent>(std::shared_ptr<named::Segment>(std::move(segment)));
    // Started here and not in the constructor, because the watcher needs a weak reference and no
    // shared_ptr owns the object until make_shared returns.
    event->startWatcher(event);
    local.add(name.scoped(), named::Kind::Event, event);
    return event;
}

// The last error is set even on success, since callers of CreateEventW tell a new event from an
// existing one by ERROR_ALREADY_EXISTS beside a valid handle.
HANDLE insertEvent(std::shared_ptr<Event> event, DWORD lastError)
{
    HANDLE handle = insertHandle(std::move(event));
    SetLastError(handle ? lastError : ERROR_NO_SYSTEM_RESOURCES);
    return handle;
}

} // namespace

// The pointer is borrowed: the reference taken here ends on return, so something else, such as the
// open handle, must keep the event while the segment is used.
const named::Segment *named::segmentOfEvent(HANDLE handle)
{
    auto event = referenceHandleAs<NamedEvent>(handle);
    return event ? &event->segment() : nullptr;
}

} // namespace plat::win32

using namespace plat::win32;

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName)
{
    named::Name name;
    DWORD error;
    if (!named::parseName(lpName, name, error))
        return fail(error);
    if (!name.named)
        return insertEvent(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE),
                           ERROR_SUCCESS);
    std::optional<plat::security::SecurityDescriptor> descriptor;
    if (!descriptorOf(lpEventAttributes, descriptor, error))
        return fail(error);
    bool created;
    // When the name already exists, bManualReset and bInitialState have no effect: the event keeps
    // the kind and state it has.
    auto event = namedEvent(name, true, EVENT_ALL_ACCESS, descriptor, bManualReset != FALSE,
                            bInitialState != FALSE, created, error);
    if (!event)
        return fail(error);
    return insertEvent(std::move(event), created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    named::Name name;
    DWORD error;
    if (!named::parseName(lpName, name, error))
        return fail(error);
    if (!name.named)
        return fail(ERROR_INVALID_PARAMETER);
    bool created;
    // With `create` false, the two flags after the descriptor are placeholders that describe no
    // event.
    auto event = namedEvent(name, false, dwDesiredAccess, std::nullopt, false, false, created, error);
    if (!event)
        return fail(error);
    return insertEvent(std::move(event), ERROR_SUCCESS);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    // The reference lasts to the end of the call, so the event outlives a CloseHandle from another
    // thread meanwhile.
    auto event = referenceHandleAs<Event>(hEvent);
    if (!event)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    auto event = referenceHandleAs<Event>(hEvent);
    if (!event)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->reset();
    return TRUE;
}
