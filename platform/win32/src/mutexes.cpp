// Mutexes: thread ownership, recursion and abandonment; named ones shared across the machine.
//
// The owning thread, its recursion and whether its last owner here abandoned it are state of the
// process under the clock's lock. A named mutex is held for the machine by one open of its state
// segment with an exclusive flock() (named_objects.h): nothing a process writes says who owns it,
// and the kernel lets it go when its holder dies. The process that holds it gives it to its own
// threads in turn and lets it go when none of them wants it. A holder that dies leaves its marks
// saying "taken": the next taker gets it abandoned. A thread that ends owning mutexes abandons them
// on its way out.
//
// A release hands the mutex on, as Windows gives it to a waiter rather than to whoever asks next.
// Processes queue for it through a second flock(), of the open of its marks: a process takes the
// mutex only while it holds that lock or nobody does, and lets the queue go once it has the mutex.
// So the process that waited stays next while the owner's process releases and asks again. A
// release goes to a waiter of this process (the clock's dispatcher) unless another process is
// queued, else to the machine. A process whose waiters found it held elsewhere has a watcher
// thread that waits in flock(), through the process's own opens (so a take here never fails for
// the watcher's hold): for the queue, then for the mutex, which it offers to the waiters, letting
// it go if none takes it. The kernel may grant the watcher's flock() after a thread here has let
// the lock go; so the watcher looks again under the clock's lock, where every other flock() of the
// process is made, and lets go what nobody here needs.
#include "named_objects.h"
#include "security_attributes.h"

#include "plat/win32/objects.h"
#include "winbase_io.h"
#include "winbase_sync.h"

#include "plat/clock.h"
#include "plat/immortal.h"

#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace plat::win32
{
namespace
{

struct Watch
{
    int fd = -1;     // the watcher's own descriptor of the process's open of the state
    int gateFd = -1; // and of its marks, the queue
    // Clock lock.
    bool requested = false;
    bool stopping = false;
    Clock::Waiter *idle = nullptr;

    void requestLocked()
    {
        requested = true;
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

bool flockNow(int fd, int operation)
{
    while (::flock(fd, operation | LOCK_NB) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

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
        // The machine's hold and place in the queue go now, not when the watcher lets its
        // descriptors go: it may be waiting in the queue behind a process that waits for this
        // hold. A thread here that owned it leaves it abandoned (its marks still say taken).
        if (held_)
            ::flock(segment_->fd(), LOCK_UN);
        if (queued_)
            ::flock(segment_->marksFd(), LOCK_UN);
    }

    // A named mutex's watcher; called once, after construction.
    void startWatcher(const std::shared_ptr<Mutex> &self)
    {
        auto watch = std::make_shared<Watch>();
        watch->fd = ::fcntl(segment_->fd(), F_DUPFD_CLOEXEC, 0);
        watch->gateFd = ::fcntl(segment_->marksFd(), F_DUPFD_CLOEXEC, 0);
        if (watch->fd < 0 || watch->gateFd < 0)
        {
            // No watcher: releases elsewhere are seen when a wait looks again.
            for (int fd : {watch->fd, watch->gateFd})
                if (fd >= 0)
                    ::close(fd);
            return;
        }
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

    // For a named mutex not owned here, "worth a try": whether another process holds it is
    // learnt by taking it.
    bool signalledLocked() const override
    {
        long thread = waitingThreadLocked();
        if (thread == ::gettid())
            touchExitGuard(); // every wait looks first from its own thread
        return ownerTid_ == 0 || ownerTid_ == thread;
    }

    // Only an unnamed mutex is taken in two steps.
    bool acquireLocked() override
    {
        long thread = waitingThreadLocked();
        if (ownerTid_ == thread)
        {
            ++recursion_;
            return false;
        }
        return takeLocked(thread);
    }

    std::optional<bool> tryAcquireLocked() override
    {
        if (!segment_)
            return Object::tryAcquireLocked();
        long thread = waitingThreadLocked();
        if (thread == ::gettid())
            touchExitGuard();
        if (ownerTid_ == thread)
        {
            ++recursion_;
            undo_ = Undo::Recursion;
            return false;
        }
        if (ownerTid_ != 0)
            return std::nullopt; // a thread here owns it; its release hands it on
        if (!held_ && !holdLocked())
        {
            if (watch_)
                watch_->requestLocked();
            return std::nullopt;
        }
        bool abandoned = takeLocked(thread);
        undo_ = abandoned ? Undo::TakeAbandoned : Undo::Take;
        return abandoned;
    }

    void undoAcquireLocked() override
    {
        if (undo_ == Undo::Recursion)
        {
            --recursion_;
            return;
        }
        // Given back as it was found: the next taker still learns of an abandonment.
        ownerTid_ = 0;
        recursion_ = 0;
        abandoned_ = undo_ == Undo::TakeAbandoned;
        letGoLocked(); // a wait for all does not hold it back from others
    }

    // The calling thread takes the mutex it has just created (its open holds it already).
    void takeInitialLocked(long thread)
    {
        if (segment_)
            heldLocked();
        takeLocked(thread);
    }

    DWORD releaseLocked(long thread)
    {
        if (ownerTid_ != thread)
            return ERROR_NOT_OWNER;
        if (--recursion_ != 0)
            return ERROR_SUCCESS;
        ownerTid_ = 0;
        handOnLocked();
        return ERROR_SUCCESS;
    }

    // The thread is ending.
    void abandonIfOwnedByLocked(long thread)
    {
        if (ownerTid_ != thread)
            return;
        ownerTid_ = 0;
        recursion_ = 0;
        abandoned_ = true;
        handOnLocked();
    }

  private:
    enum class Undo
    {
        Recursion,
        Take,
        TakeAbandoned,
    };

    // The thread becomes the owner. True when it was abandoned.
    bool takeLocked(long thread)
    {
        bool abandoned = abandoned_;
        ownerTid_ = thread;
        recursion_ = 1;
        abandoned_ = false;
        return abandoned;
    }

    // This process holds the named mutex for the machine, if it can have it now and no other
    // process is next.
    bool holdLocked()
    {
        const int gate = segment_->marksFd();
        if (!queued_ && !flockNow(gate, LOCK_EX))
            return false;
        bool got = flockNow(segment_->fd(), LOCK_EX);
        if (!queued_)
            ::flock(gate, LOCK_UN);
        if (got)
            heldLocked();
        return got;
    }

    // Whether another process is next for the mutex this one holds.
    bool othersQueuedLocked() const
    {
        const int gate = segment_->marksFd();
        if (!flockNow(gate, LOCK_EX))
            return true;
        ::flock(gate, LOCK_UN);
        return false;
    }

    void heldLocked()
    {
        held_ = true;
        if (queued_)
        {
            ::flock(segment_->marksFd(), LOCK_UN); // the next process may queue now
            queued_ = false;
        }
        named::MutexMarks marks = segment_->readMarks();
        // Still taken: its holder died owning it.
        abandoned_ = marks.taken != 0 || marks.abandoned != 0;
        segment_->writeMarks({1, 0});
    }

    // Nobody here owns the named mutex: the machine may have it.
    void letGoLocked()
    {
        if (!segment_ || !held_)
            return;
        segment_->writeMarks({0, abandoned_ ? 1u : 0u});
        abandoned_ = false;
        ::flock(segment_->fd(), LOCK_UN);
        held_ = false;
    }

    // It came free: to a waiter here unless another process is next, else to the machine.
    void handOnLocked()
    {
        if (segment_ && held_ && othersQueuedLocked())
        {
            letGoLocked();
            if (hasWaitersLocked() && watch_)
                watch_->requestLocked(); // they queue behind that process
            return;
        }
        offerLocked();
    }

    void offerLocked()
    {
        signalChangedLocked();
        if (ownerTid_ == 0)
            letGoLocked();
    }

    // A thread here waits for the named mutex, which this process neither holds nor is next for.
    bool needsQueueLocked() const
    {
        return !held_ && !queued_ && hasWaitersLocked();
    }

    // What the watcher does next.
    enum class Step
    {
        Idle,  // until a waiter here asks
        Queue, // waits for the queue
        Take,  // this process is next: waits for the mutex
    };

    // The watcher's flock() of the queue returned; the queue is this process's unless a thread
    // here took and let go of it meanwhile.
    Step queueReachedLocked()
    {
        const int gate = segment_->marksFd();
        if (!needsQueueLocked())
        {
            ::flock(gate, LOCK_UN); // nobody here needs the place
            return Step::Idle;
        }
        if (!flockNow(gate, LOCK_EX))
            return Step::Queue;
        queued_ = true;
        return Step::Take;
    }

    // The watcher's flock() of the mutex returned: it may hold it, unless a thread here took it (and
    // maybe let it go) meanwhile, so it is taken again, which with the watcher's hold cannot fail.
    Step mutexReachedLocked()
    {
        if (held_)
            return Step::Idle;
        const bool wasQueued = queued_;
        if (flockNow(segment_->fd(), LOCK_EX))
        {
            heldLocked();
            if (wasQueued)
                offerLocked();
            else
                handOnLocked(); // it came by the queue's side: another process may be next
            return Step::Idle;
        }
        if (queued_)
            return Step::Take;
        return needsQueueLocked() ? Step::Queue : Step::Idle;
    }

    static void watchLoop(std::weak_ptr<Mutex> weak, std::shared_ptr<Watch> watch)
    {
        Clock &clock = Clock::get();
        Step step = Step::Idle;
        for (;;)
        {
            std::shared_ptr<Mutex> asking;
            {
                std::unique_lock<std::mutex> held(clock.lock());
                while (step == Step::Idle && !watch->requested && !watch->stopping)
                {
                    Clock::Waiter waiter;
                    watch->idle = &waiter;
                    clock.block(held, waiter, std::nullopt);
                    watch->idle = nullptr;
                }
                if (watch->stopping)
                    break;
                if (step == Step::Idle)
                {
                    watch->requested = false;
                    // A try that failed asked, and its wait may be over: a place in the queue
                    // that nobody here needs would hold other processes' tries back.
                    asking = weak.lock();
                    if (asking && asking->needsQueueLocked())
                        step = Step::Queue;
                }
            }
            asking.reset(); // the last reference may go here, outside the clock's lock
            if (step == Step::Idle)
                continue;
            const int fd = step == Step::Queue ? watch->gateFd : watch->fd;
            int result;
            {
                Clock::ExternalWait outside; // another process's release, or its death
                while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR)
                {
                }
            }
            if (result != 0)
                break;
            if (step == Step::Queue && named::g_mutexQueueHeldHook)
                named::g_mutexQueueHeldHook();
            std::shared_ptr<Mutex> mutex = weak.lock();
            if (!mutex)
                break; // closing the watcher's descriptors lets what it holds go
            const bool queueing = step == Step::Queue;
            {
                std::lock_guard<std::mutex> guard(clock.lock());
                step = queueing ? mutex->queueReachedLocked() : mutex->mutexReachedLocked();
            }
            mutex.reset(); // the last reference may go here, outside the clock's lock
            if (queueing && step == Step::Take && named::g_mutexQueuedHook)
                named::g_mutexQueuedHook();
        }
        ::close(watch->fd);
        ::close(watch->gateFd);
    }

    std::unique_ptr<named::Segment> segment_;
    // Clock lock.
    long ownerTid_ = 0; // the owning thread, 0 when no thread here owns it
    uint32_t recursion_ = 0;
    bool abandoned_ = false; // the next taker here gets it abandoned
    bool held_ = false;      // this process holds the named mutex for the machine
    bool queued_ = false;    // its watcher holds the queue: this process is next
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

void takeInitially(Mutex &mutex)
{
    touchExitGuard();
    std::lock_guard<std::mutex> guard(plat::Clock::get().lock());
    mutex.takeInitialLocked(::gettid());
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
                                  bool initialOwner, bool &created, DWORD &error)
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
    request.takeState = initialOwner;
    auto segment = named::Segment::open(request, created, granted, error);
    if (!segment)
        return nullptr;
    auto mutex = std::make_shared<Mutex>(std::move(segment));
    mutex->startWatcher(mutex);
    // Owned before another thread here can find it.
    if (created && initialOwner)
        takeInitially(*mutex);
    local.add(name.scoped(), named::Kind::Mutex, mutex);
    return mutex;
}

} // namespace

void (*named::g_mutexQueuedHook)() = nullptr;
void (*named::g_mutexQueueHeldHook)() = nullptr;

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
    std::shared_ptr<Mutex> mutex;
    bool created = true;
    if (!name.named)
    {
        mutex = std::make_shared<Mutex>(nullptr);
        if (bInitialOwner)
            takeInitially(*mutex);
    }
    else if (!(mutex = namedMutex(name, true, MUTEX_ALL_ACCESS, descriptor, bInitialOwner, created, error)))
        return fail(error);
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
    auto mutex = namedMutex(name, false, dwDesiredAccess, std::nullopt, false, created, error);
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
