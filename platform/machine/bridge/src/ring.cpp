// A connection's ring: requests and their answers through memory the process shares with the host,
// so a synchronous request needs neither a socket message nor a thread woken to carry it. A ring
// thread takes each entry, checks it, and hands a read or write to the driver itself; it polls the
// ring for a short while after each request before it sleeps on the ring's futex word. An entry that
// waits while one is taken (another thread of the process calls at the same time) gets a thread of
// its own, up to a few per ring, so the process's threads are not served one after another.
#include "internal.h"
#include "ring_reader.h"

#include "plat/fatal.h"
#include "plat/faults.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat::bridge
{

namespace
{

// How long the ring thread keeps looking after a request before it sleeps: longer than a program's
// next synchronous call takes to come (its copy out of the window and its call back in, a few
// microseconds, but on a loaded machine also the wake-up of a caller that slept), short enough that
// an idle program costs nothing. At 50 or 100 us a loaded machine fell into rounds of both sides
// sleeping; at 200-300 it did not. After the first microseconds the look yields the processor.
constexpr auto kPollFor = std::chrono::microseconds(200);
constexpr auto kPollHard = std::chrono::microseconds(10);
// A sleep the client's memory can end without a request (it owns the futex word) is followed by a
// pause, so a client that does so over and over cannot keep a host thread busy.
constexpr timespec kQuietPause{0, 1'000'000};
constexpr timespec kSleepAtMost{1, 0};
// Threads that serve one process's ring at most: each of its threads that calls at the same time as
// others may have one, up to this many.
constexpr int kRingThreads = 4;

long futex(uint32_t *word, int op, uint32_t value, const timespec *timeout = nullptr)
{
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

} // namespace

struct HostRing
{
    ~HostRing()
    {
        if (layout)
            ::munmap(layout, wire::kRingBytes);
    }

    wire::RingLayout *layout = nullptr;
    std::unique_ptr<RingReader> reader;
    std::mutex takeLock; // one thread takes from the reader at a time
    std::atomic<bool> stop{false};
    std::atomic<int> looking{0}; // ring threads looking at the ring rather than serving an entry
    std::mutex threadsLock;
    std::vector<std::thread> threads;
    // Slots whose answer is still to come. An entry naming one breaks the protocol.
    std::atomic<bool> slotBusy[wire::kRingSlots] = {};
    // Clock lock: the threads beside the first, those of them asleep, and how many are called.
    int helpers = 0;
    int idleHelpers = 0;
    int called = 0;
    ClockCondition helperWake;
};

Connection::Connection() = default;
Connection::~Connection() = default;

bool Connection::attachRing(std::span<const char> body)
{
    if (!body.empty() || passed.size() != 1 || ring)
        return false;
    int memory = passed.front();
    passed.clear();
    bool usable = reliableMemory(memory, wire::kRingBytes);
    void *data = usable ? ::mmap(nullptr, wire::kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0)
                        : MAP_FAILED;
    ::close(memory);
    if (!usable)
        return false;
    if (data == MAP_FAILED)
        return true; // no ring: the process's requests keep coming as frames
    auto shared = std::make_unique<HostRing>();
    shared->layout = static_cast<wire::RingLayout *>(data);
    shared->reader = std::make_unique<RingReader>(shared->layout);
    HostRing *r = shared.get();
    ring = std::move(shared);
    if (!NT_SUCCESS(Faults::hit("BridgeThread", "ring")))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::lock_guard<std::mutex> guard(r->threadsLock);
    r->threads.push_back(Clock::get().spawn([this] { ringLoop(true); }));
    return true;
}

void Connection::stopRing()
{
    if (!ring)
        return;
    ring->stop.store(true);
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        settled.notifyAllLocked(); // a ring thread waiting for room
        ring->helperWake.notifyAllLocked();
    }
    __atomic_store_n(&ring->layout->header.sleeping, 0u, __ATOMIC_SEQ_CST);
    futex(&ring->layout->header.sleeping, FUTEX_WAKE, INT_MAX);
    // A thread being joined may have started another just before.
    for (;;)
    {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(ring->threadsLock);
            threads.swap(ring->threads);
        }
        if (threads.empty())
            break;
        for (std::thread &thread : threads)
            thread.join();
    }
}

void Connection::callRingHelper()
{
    if (ring->looking.load() > 0)
        return; // a thread that looks takes it
    // The first thread, asleep on the ring, is the cheapest to have.
    uint32_t *sleeping = &ring->layout->header.sleeping;
    uint32_t expected = 1;
    if (__atomic_compare_exchange_n(sleeping, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    {
        futex(sleeping, FUTEX_WAKE, 1);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (ring->stop.load())
            return;
        if (ring->idleHelpers > ring->called)
        {
            ++ring->called;
            ring->helperWake.notifyAllLocked();
            return;
        }
        if (ring->helpers >= kRingThreads - 1)
            return; // a thread that is through with its entry takes it
        ++ring->helpers;
    }
    try
    {
        std::lock_guard<std::mutex> guard(ring->threadsLock);
        ring->threads.push_back(Clock::get().spawn([this] { ringLoop(false); }));
    }
    catch (const std::exception &)
    {
        // No thread to be had: the threads there are serve the ring.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        --ring->helpers;
    }
}

void Connection::completeSlot(int slot, uint64_t request, NTSTATUS status, uint64_t information,
                              uint32_t outputLength, bool notSent)
{
    // Free before the answer: the caller may name the slot again at once.
    ring->slotBusy[slot].store(false);
    // Atomic stores, though the state's exchange orders them: the slot's previous answer may have been
    // written by another thread of the host, which only the client's memory orders before this one.
    wire::RingSlot &answer = ring->layout->slots[slot];
    __atomic_store_n(&answer.status, status, __ATOMIC_RELAXED);
    __atomic_store_n(&answer.information, information, __ATOMIC_RELAXED);
    __atomic_store_n(&answer.request, request, __ATOMIC_RELAXED);
    __atomic_store_n(&answer.flags, notSent ? wire::kNotSent : 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&answer.outputLength, outputLength, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&answer.state, wire::kSlotDone, __ATOMIC_ACQ_REL) == wire::kSlotSleeping)
        futex(&answer.state, FUTEX_WAKE, INT_MAX);
}

Connection::RingServed Connection::serveRingEntry(const wire::RingEntry &entry)
{
    const ServerLimits &limits = server->options.limits;
    if (!entryWellFormed(entry, wire::kMaxWindow))
        return RingServed::Broken;
    wire::FrameHeader header{0, entry.type, wire::kInWindow, entry.request};
    wire::Io io{entry.file, entry.thread, entry.offset, entry.code, entry.inputLength, entry.outputLength, 0};
    wire::WindowIo place{entry.inputOffset, entry.outputOffset};
    bool protocolError = false;
    try
    {
        // The caps of a connection count the ring's requests as they count the frames'. The turn of
        // the books that finds room is the one in which the request takes its file; without room the
        // thread waits through the clock and looks again, as another thread may take the room first.
        std::unique_lock<BriefLock> held(books);
        auto room = [&] {
            return ring->stop.load() || closing ||
                   (static_cast<size_t>(busy) < limits.requestsInFlight &&
                    bytesInFlight < limits.bytesInFlight);
        };
        while (!room())
        {
            held.unlock();
            {
                std::unique_lock<std::mutex> clock(Clock::get().lock());
                settled.wait(clock, [&] {
                    std::lock_guard<BriefLock> guard(books);
                    return room();
                });
            }
            held.lock();
        }
        if (ring->stop.load() || closing)
            return RingServed::Stop;
        if (ring->slotBusy[entry.slot].exchange(true))
            return RingServed::Broken;
        server->ringTaken.fetch_add(1);
        startIo(header, io, {reinterpret_cast<const char *>(&place), sizeof(place)}, protocolError,
                static_cast<int>(entry.slot), &held);
    }
    catch (const std::exception &)
    {
        protocolError = true; // memory or a thread the host could not get ends this connection
    }
    return protocolError ? RingServed::Broken : RingServed::Served;
}

void Connection::ringLoop(bool first)
{
    using Steady = std::chrono::steady_clock;
    HostRing &r = *ring;
    RingReader &reader = *r.reader;
    uint32_t *sleeping = &r.layout->header.sleeping;
    Steady::time_point lastRequest = Steady::now();
    bool broken = false;
    r.looking.fetch_add(1);
    while (!r.stop.load(std::memory_order_relaxed))
    {
        wire::RingEntry entry;
        RingReader::Take took = RingReader::Take::Empty;
        bool more = false;
        // A thread that finds another taking looks again rather than sleeping on the lock: the other
        // may take the one entry there is.
        if (reader.waiting() && r.takeLock.try_lock())
        {
            std::lock_guard<std::mutex> guard(r.takeLock, std::adopt_lock);
            took = reader.next(entry);
            more = took == RingReader::Take::Entry && reader.waiting();
        }
        if (took == RingReader::Take::Broken)
        {
            broken = true;
            break;
        }
        if (took == RingReader::Take::Entry)
        {
            r.looking.fetch_sub(1);
            // Another thread of the process asks too: its request need not wait for this one's.
            if (more)
                callRingHelper();
            RingServed served = serveRingEntry(entry);
            r.looking.fetch_add(1);
            if (served != RingServed::Served)
            {
                broken = served == RingServed::Broken;
                break;
            }
            lastRequest = Steady::now();
            continue;
        }
        // Real time, not the clock's: this bounds a spin of this thread, and virtual time stands still.
        if (auto quiet = Steady::now() - lastRequest; quiet < kPollFor)
        {
            if (quiet < kPollHard)
                __builtin_ia32_pause();
            else
                ::sched_yield();
            continue;
        }
        // Whoever publishes an entry while none looks calls a thread: it looks once more after it says
        // it has stopped looking, so one of the two sees the other.
        r.looking.fetch_sub(1);
        if (!first)
        {
            std::unique_lock<std::mutex> held(Clock::get().lock());
            ++r.idleHelpers;
            r.helperWake.wait(held, [&] { return r.stop.load() || r.called > 0 || reader.waiting(); });
            --r.idleHelpers;
            if (r.called > 0)
                --r.called;
        }
        else
        {
            __atomic_store_n(sleeping, 1u, __ATOMIC_SEQ_CST);
            if (reader.waiting() || r.stop.load())
                __atomic_store_n(sleeping, 0u, __ATOMIC_SEQ_CST);
            else
            {
                {
                    // What wakes it is the process's request (or another ring thread's call).
                    Clock::ExternalWait outside;
                    futex(sleeping, FUTEX_WAIT, 1, &kSleepAtMost);
                }
                if (!reader.waiting() && !r.stop.load())
                {
                    Clock::ExternalWait outside;
                    ::nanosleep(&kQuietPause, nullptr);
                }
            }
        }
        r.looking.fetch_add(1);
        lastRequest = Steady::now();
    }
    r.looking.fetch_sub(1);
    // A ring that breaks the protocol ends the connection, as a bad frame does: the reader sees the
    // end of the stream and tears the process down. The other ring threads take nothing more.
    if (broken)
    {
        r.stop.store(true);
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            r.helperWake.notifyAllLocked();
        }
        ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace plat::bridge
