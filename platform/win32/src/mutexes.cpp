// Mutexes: thread ownership, recursion and abandonment; named ones shared across the machine.
//
// An unnamed mutex is state of this process under the clock's lock. A named one keeps its state in
// its segment (named_objects.h), read and changed under the clock's lock (for this process's
// threads) and the segment's state byte (for other processes). The process whose thread owns it
// holds the owner byte, so an owner whose process died is told by its byte being free while the
// state still names it: the next taker gets it abandoned. A thread that ends owning mutexes
// abandons them on its way out.
//
// A release hands the mutex on, as Windows gives it to a waiter rather than to whoever asks next.
// Within the process the clock's dispatcher does that. Across processes, a process whose threads
// find the mutex owned elsewhere registers as waiting, with a ticket; a release keeps the free
// mutex for the oldest live registration of another process (grantTicket), and nobody else takes
// it while that registration lives. The registered process takes it, and so ends its registration.
// A registration whose process has no waiter left ends too, so it never holds the mutex back.
//
// Each named mutex has a watcher thread that waits, for this process's waiters, on what the mutex
// waits for: the owner byte while another process owns it (its release or death frees the byte),
// or the registration byte of the process it is kept for (it ends when that process takes it or
// dies). Then it offers the mutex to the waiters again.
#include "byte_locks.h"
#include "named_objects.h"
#include "security_attributes.h"

#include "plat/win32/objects.h"
#include "winbase_io.h"
#include "winbase_sync.h"

#include "plat/clock.h"
#include "plat/immortal.h"

#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace plat::win32
{
namespace
{

using named::MutexState;

// The longest a look at a named mutex waits for its state byte. Other processes keep it for a few
// instructions; one that keeps it longer (a user who may open the state) makes the mutex look
// taken instead of stopping this process. A change of this process's own ownership goes on
// without it.
constexpr int kStateLimitMs = 500;

struct Watch
{
    int fd = -1; // the watcher's own open of the segment
    // Clock lock.
    bool requested = false;
    int64_t byte = named::kOwnerByte;
    short type = F_RDLCK;
    bool stopping = false;
    Clock::Waiter *idle = nullptr;

    // Wait until a lock of `type` could be had on `byte`, then offer again.
    void requestLocked(int64_t lockByte, short lockType)
    {
        requested = true;
        byte = lockByte;
        type = lockType;
        if (idle)
            Clock::get().wake(*idle, 0);
    }
};

class Mutex;

// Clock lock: every mutex of the process, for the threads that end owning some.
std::set<Mutex *> &allMutexes()
{
    return plat::immortal<std::set<Mutex *>>();
}

void touchExitGuard();

class Mutex : public Object
{
  public:
    explicit Mutex(std::unique_ptr<named::Segment> segment) : segment_(std::move(segment))
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        allMutexes().insert(this);
    }

    ~Mutex() override
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        allMutexes().erase(this);
        if (watch_)
        {
            watch_->stopping = true;
            if (watch_->idle)
                Clock::get().wake(*watch_->idle, 0);
        }
        // Closing the segment drops this process's bytes: an owner here leaves the mutex
        // abandoned, a registration here ends.
    }

    // A named mutex's watcher; called once, after construction.
    void startWatcher(const std::shared_ptr<Mutex> &self)
    {
        auto watch = std::make_shared<Watch>();
        watch->fd = segment_->reopen(O_RDWR);
        if (watch->fd < 0)
            return; // no watcher: releases elsewhere are seen when a wait looks again
        watch_ = watch;
        std::weak_ptr<Mutex> weak = self;
        Clock::get().spawn([weak, watch] { watchLoop(weak, watch); }).detach();
    }

    bool waitable() const override
    {
        return true;
    }
    bool sharedAcrossProcesses() const override
    {
        return segment_ != nullptr;
    }
    const named::Segment *segment() const
    {
        return segment_.get();
    }

    bool signalledLocked() const override
    {
        long thread = waitingThreadLocked();
        if (thread == ::gettid())
            touchExitGuard(); // every wait looks first from its own thread
        locks::ScopedByte state(stateFd(), named::kStateByte, kStateLimitMs);
        if (!state.held())
            return false;
        Availability a = availabilityLocked(thread);
        return a == Availability::Free || a == Availability::Recursive || a == Availability::DeadOwner;
    }

    // Only an unnamed mutex is taken in two steps.
    bool acquireLocked() override
    {
        long thread = waitingThreadLocked();
        Availability a = availabilityLocked(thread);
        if (a == Availability::Recursive)
        {
            ++state().recursion;
            return false;
        }
        return takeLocked(thread, a == Availability::DeadOwner);
    }

    std::optional<bool> tryAcquireLocked() override
    {
        if (!segment_)
            return Object::tryAcquireLocked();
        long thread = waitingThreadLocked();
        if (thread == ::gettid())
            touchExitGuard();
        locks::ScopedByte stateLock(stateFd(), named::kStateByte, kStateLimitMs);
        if (!stateLock.held())
        {
            watchStateByteLocked();
            return std::nullopt;
        }
        Availability a = availabilityLocked(thread);
        switch (a)
        {
        case Availability::Recursive:
            ++state().recursion;
            undo_ = Undo::Recursion;
            return false;
        case Availability::Free:
        case Availability::DeadOwner: {
            bool abandoned = takeLocked(thread, a == Availability::DeadOwner);
            undo_ = abandoned ? Undo::TakeAbandoned : Undo::Take;
            return abandoned;
        }
        case Availability::BusyElsewhere:
        case Availability::Reserved:
            waitElsewhereLocked(a);
            return std::nullopt;
        case Availability::Busy:
            break;
        }
        return std::nullopt;
    }

    void undoAcquireLocked() override
    {
        locks::ScopedByte stateLock(stateFd(), named::kStateByte, kStateLimitMs);
        if (undo_ == Undo::Recursion)
            --state().recursion;
        else
            giveUpLocked(undo_ == Undo::TakeAbandoned); // the next taker still learns of it
    }

    // The calling thread takes the mutex it has just created.
    void takeInitialLocked(long thread)
    {
        locks::ScopedByte stateLock(stateFd(), named::kStateByte, kStateLimitMs);
        takeLocked(thread, false);
    }

    DWORD releaseLocked(long thread)
    {
        {
            locks::ScopedByte stateLock(stateFd(), named::kStateByte, kStateLimitMs);
            if (!ownedByLocked(thread))
                return ERROR_NOT_OWNER;
            if (--state().recursion != 0)
                return ERROR_SUCCESS;
            giveUpLocked(false);
        }
        signalChangedLocked();
        return ERROR_SUCCESS;
    }

    // The thread is ending.
    void abandonIfOwnedByLocked(long thread)
    {
        {
            locks::ScopedByte stateLock(stateFd(), named::kStateByte, kStateLimitMs);
            if (!ownedByLocked(thread))
                return;
            giveUpLocked(true);
        }
        signalChangedLocked();
    }

    // The watcher saw what it waited for: offer the mutex to the waiters here, then see what is
    // left to wait for. (An offer stops at the first look that finds the mutex unavailable, and
    // such a look asks for no watch; other processes may also change it between two looks.)
    void offerLocked()
    {
        for (bool offeredFree = false;; offeredFree = true)
        {
            signalChangedLocked();
            locks::ScopedByte stateLock(stateFd(), named::kStateByte, kStateLimitMs);
            if (!stateLock.held())
                return watchStateByteLocked();
            Availability a = hasWaitersLocked() ? availabilityLocked(0) : Availability::Free;
            if (a == Availability::BusyElsewhere || a == Availability::Reserved)
                return waitElsewhereLocked(a);
            if (a == Availability::Busy)
                return; // a thread here owns it; its release hands it on
            // Free with waiters left: it came free since the offer looked (offer it again), or
            // they wait for other objects as well and cannot take it (do not hold it back).
            if (!hasWaitersLocked() || offeredFree)
                return stopWaitingLocked();
        }
    }

  private:
    enum class Availability
    {
        Free,
        Recursive,     // the waiting thread owns it already
        Busy,          // another thread of this process owns it
        BusyElsewhere, // a live thread of another process owns it
        Reserved,      // free, but kept for a waiting process elsewhere
        DeadOwner,     // its owner's process died owning it
    };
    enum class Undo
    {
        Recursion,
        Take,
        TakeAbandoned,
    };

    int stateFd() const
    {
        return segment_ ? segment_->fd() : -1;
    }
    MutexState &state() const
    {
        return segment_ ? *static_cast<MutexState *>(segment_->state()) : local_;
    }

    // With the state byte held: is registration `ticket` of some other process alive?
    bool registrationAlive(uint32_t ticket) const
    {
        return ticket != 0 &&
               locks::heldElsewhere(segment_->fd(), F_WRLCK, named::kTicketBase + ticket) != F_UNLCK;
    }

    // With the state byte held.
    Availability availabilityLocked(long thread) const
    {
        const MutexState &s = state();
        if (s.ownerTid == 0)
        {
            if (segment_ && s.grantTicket != 0 && s.grantTicket != myTicket_ &&
                registrationAlive(s.grantTicket))
                return Availability::Reserved;
            return Availability::Free;
        }
        if (!segment_ || ownedHere_)
            return s.ownerTid == thread ? Availability::Recursive : Availability::Busy;
        // Named after some process, but not held from here: a process that had our pid is gone.
        if (s.ownerPid == ::getpid())
            return Availability::DeadOwner;
        // Watchers probe the owner byte with shared locks; only an owner holds it exclusively.
        return locks::heldElsewhere(segment_->fd(), F_WRLCK, named::kOwnerByte) == F_WRLCK
                   ? Availability::BusyElsewhere
                   : Availability::DeadOwner;
    }

    bool ownedByLocked(long thread) const
    {
        return state().ownerTid == thread && (!segment_ || ownedHere_);
    }

    // With the state byte held: the thread becomes the owner. True when it was abandoned.
    bool takeLocked(long thread, bool deadOwner)
    {
        MutexState &s = state();
        if (segment_)
        {
            if (!ownedHere_)
            {
                // Waits only for a watcher's momentary probe.
                locks::setWait(segment_->fd(), F_WRLCK, named::kOwnerByte);
                ownedHere_ = true;
            }
            s.grantTicket = 0; // ours, or its process is gone
            stopWaitingLocked();
        }
        bool abandoned = deadOwner || s.abandoned;
        s.ownerPid = ::getpid();
        s.ownerTid = static_cast<int32_t>(thread);
        s.recursion = 1;
        s.abandoned = 0;
        return abandoned;
    }

    // With the state byte held: nobody owns it any more; it is kept for the process that has
    // waited longest elsewhere, if one does.
    void giveUpLocked(bool abandoned)
    {
        MutexState &s = state();
        s.ownerTid = 0;
        s.ownerPid = 0;
        s.recursion = 0;
        s.abandoned = abandoned ? 1 : 0;
        if (!segment_)
            return;
        s.grantTicket = 0;
        for (const auto &slot : s.waiting)
            if (slot.ticket && slot.pid != ::getpid() && registrationAlive(slot.ticket) &&
                (s.grantTicket == 0 || static_cast<int32_t>(slot.ticket - s.grantTicket) < 0))
                s.grantTicket = slot.ticket;
        if (ownedHere_)
        {
            locks::clear(segment_->fd(), named::kOwnerByte);
            ownedHere_ = false;
        }
    }

    // With the state byte held: this process waits for the mutex held or kept elsewhere.
    void waitElsewhereLocked(Availability a)
    {
        MutexState &s = state();
        if (!myTicket_)
        {
            for (auto &slot : s.waiting)
                if (!slot.ticket || !registrationAlive(slot.ticket))
                {
                    uint32_t ticket = ++s.nextTicket ? s.nextTicket : ++s.nextTicket;
                    slot.pid = ::getpid();
                    slot.ticket = ticket;
                    locks::trySet(segment_->fd(), F_RDLCK, named::kTicketBase + ticket);
                    myTicket_ = ticket;
                    mySlot_ = static_cast<size_t>(&slot - s.waiting);
                    break;
                }
        }
        if (!watch_)
            return;
        if (a == Availability::Reserved)
            watch_->requestLocked(named::kTicketBase + s.grantTicket, F_WRLCK);
        else
            watch_->requestLocked(named::kOwnerByte, F_RDLCK);
    }

    // Another open keeps the state byte past any holder's need: the waiters here look again once
    // it lets go.
    void watchStateByteLocked()
    {
        if (watch_)
            watch_->requestLocked(named::kStateByte, F_WRLCK);
    }

    // With the state byte held: this process no longer waits; a release kept for it is for anyone.
    void stopWaitingLocked()
    {
        if (!segment_ || !myTicket_)
            return;
        MutexState &s = state();
        if (s.grantTicket == myTicket_)
            s.grantTicket = 0;
        if (s.waiting[mySlot_].ticket == myTicket_)
            s.waiting[mySlot_] = {0, 0};
        locks::clear(segment_->fd(), named::kTicketBase + myTicket_);
        myTicket_ = 0;
    }

    static void watchLoop(std::weak_ptr<Mutex> weak, std::shared_ptr<Watch> watch)
    {
        Clock &clock = Clock::get();
        for (;;)
        {
            int64_t byte;
            short type;
            {
                std::unique_lock<std::mutex> held(clock.lock());
                while (!watch->requested && !watch->stopping)
                {
                    Clock::Waiter waiter;
                    watch->idle = &waiter;
                    clock.block(held, waiter, std::nullopt);
                    watch->idle = nullptr;
                }
                if (watch->stopping)
                    break;
                watch->requested = false;
                byte = watch->byte;
                type = watch->type;
            }
            {
                Clock::ExternalWait outside; // another process's release, take or death
                locks::setWait(watch->fd, type, byte);
            }
            locks::clear(watch->fd, byte);
            std::shared_ptr<Mutex> mutex = weak.lock();
            if (mutex)
            {
                std::lock_guard<std::mutex> guard(clock.lock());
                mutex->offerLocked();
            }
            // The last reference may go here, outside the clock's lock.
        }
        ::close(watch->fd);
    }

    std::unique_ptr<named::Segment> segment_;
    mutable MutexState local_{};
    // Clock lock.
    bool ownedHere_ = false; // this process's open holds the owner byte
    uint32_t myTicket_ = 0;  // this process's registration as waiting, 0 when it has none
    size_t mySlot_ = 0;
    Undo undo_ = Undo::Take;
    std::shared_ptr<Watch> watch_;
};

struct ExitGuard
{
    ~ExitGuard()
    {
        long thread = ::gettid();
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        for (Mutex *mutex : allMutexes())
            mutex->abandonIfOwnedByLocked(thread);
    }
    void touch()
    {
    }
};

// Built in a thread the first time it waits on or takes a mutex; its destructor runs when the
// thread ends.
void touchExitGuard()
{
    static thread_local ExitGuard guard;
    guard.touch();
}

HANDLE fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

HANDLE insertMutex(std::shared_ptr<Mutex> mutex, DWORD lastError)
{
    HANDLE handle = insertHandle(std::move(mutex));
    if (!handle)
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    SetLastError(lastError);
    return handle;
}

// The named mutex, opened or (create) created, with the access asked for checked against its
// descriptor; null with a Win32 error.
std::shared_ptr<Mutex> namedMutex(const named::Name &name, bool create, ACCESS_MASK desired,
                                  const std::optional<plat::security::SecurityDescriptor> &descriptor,
                                  bool &created, DWORD &error)
{
    named::LocalObjects &local = named::LocalObjects::get();
    std::lock_guard<std::mutex> guard(local.lock);
    created = false;
    named::Kind kind;
    ACCESS_MASK granted;
    if (auto existing = local.find(name.scoped(), kind))
    {
        if (kind != named::Kind::Mutex)
        {
            error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        auto mutex = std::static_pointer_cast<Mutex>(existing);
        if (!mutex->segment()->check(desired, named::Kind::Mutex, granted, error))
            return nullptr;
        return mutex;
    }
    named::Request request{&name, named::Kind::Mutex, create, desired, &descriptor};
    auto segment = named::Segment::open(request, created, granted, error);
    if (!segment)
        return nullptr;
    auto mutex = std::make_shared<Mutex>(std::move(segment));
    mutex->startWatcher(mutex);
    local.add(name.scoped(), named::Kind::Mutex, mutex);
    return mutex;
}

} // namespace

const named::Segment *named::segmentOfMutex(HANDLE handle)
{
    auto mutex = referenceHandleAs<Mutex>(handle);
    return mutex ? mutex->segment() : nullptr;
}

} // namespace plat::win32

using namespace plat::win32;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName)
{
    named::Name name;
    DWORD error;
    if (!named::parseName(lpName, name, error))
        return fail(error);
    std::optional<plat::security::SecurityDescriptor> descriptor;
    if (!descriptorOf(lpMutexAttributes, descriptor, error))
        return fail(error);
    const long self = ::gettid();
    std::shared_ptr<Mutex> mutex;
    bool created = true;
    if (!name.named)
        mutex = std::make_shared<Mutex>(nullptr);
    else if (!(mutex = namedMutex(name, true, MUTEX_ALL_ACCESS, descriptor, created, error)))
        return fail(error);
    if (created && bInitialOwner)
    {
        touchExitGuard();
        std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
        mutex->takeInitialLocked(self);
    }
    return insertMutex(std::move(mutex), created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    named::Name name;
    DWORD error;
    if (!named::parseName(lpName, name, error))
        return fail(error);
    if (!name.named)
        return fail(ERROR_INVALID_PARAMETER);
    bool created;
    auto mutex = namedMutex(name, false, dwDesiredAccess, std::nullopt, created, error);
    if (!mutex)
        return fail(error);
    return insertMutex(std::move(mutex), ERROR_SUCCESS);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    auto mutex = referenceHandleAs<Mutex>(hMutex);
    if (!mutex)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD result;
    {
        std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
        result = mutex->releaseLocked(::gettid());
    }
    if (result != ERROR_SUCCESS)
    {
        SetLastError(result);
        return FALSE;
    }
    return TRUE;
}
