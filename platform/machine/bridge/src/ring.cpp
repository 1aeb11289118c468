// A connection's ring: requests and their answers through memory the process shares with the host,
// so a synchronous request needs neither a socket message nor a thread woken to carry it. The ring
// thread takes each entry, checks it, and hands a read or write to the driver itself; it polls the
// ring for a short while after each request before it sleeps on the ring's futex word.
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
    std::thread thread;
    std::atomic<bool> stop{false};
    // Clock lock: slots whose answer is still to come. An entry naming one breaks the protocol.
    bool slotBusy[wire::kRingSlots] = {};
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
    r->thread = Clock::get().spawn([this] { ringLoop(); });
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
    }
    __atomic_store_n(&ring->layout->header.sleeping, 0u, __ATOMIC_SEQ_CST);
    futex(&ring->layout->header.sleeping, FUTEX_WAKE, INT_MAX);
    if (ring->thread.joinable())
        ring->thread.join();
}

void Connection::completeSlot(int slot, uint64_t request, NTSTATUS status, uint64_t information,
                              uint32_t outputLength, bool notSent)
{
    {
        // Free before the answer: the caller may name the slot again at once.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        ring->slotBusy[slot] = false;
    }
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

void Connection::ringLoop()
{
    using Steady = std::chrono::steady_clock;
    RingReader &reader = *ring->reader;
    uint32_t *sleeping = &ring->layout->header.sleeping;
    const ServerLimits &limits = server->options.limits;
    Steady::time_point lastRequest = Steady::now();
    bool broken = false;
    while (!ring->stop.load(std::memory_order_relaxed))
    {
        wire::RingEntry entry;
        RingReader::Take took = reader.next(entry);
        if (took == RingReader::Take::Broken)
        {
            broken = true;
            break;
        }
        if (took == RingReader::Take::Entry)
        {
            // The caps of a connection count the ring's requests as they count the frames'.
            {
                std::unique_lock<std::mutex> held(Clock::get().lock());
                settled.wait(held, [&] {
                    return ring->stop.load() || closing ||
                           (static_cast<size_t>(busy) < limits.requestsInFlight &&
                            bytesInFlight < limits.bytesInFlight);
                });
                if (ring->stop.load() || closing)
                    break;
                if (!entryWellFormed(entry, wire::kMaxWindow) || ring->slotBusy[entry.slot])
                {
                    broken = true;
                    break;
                }
                ring->slotBusy[entry.slot] = true;
                ++server->ringTaken;
            }
            wire::FrameHeader header{0, entry.type, wire::kInWindow, entry.request};
            wire::Io io{
                entry.file, entry.thread, entry.offset, entry.code, entry.inputLength, entry.outputLength, 0};
            wire::WindowIo place{entry.inputOffset, entry.outputOffset};
            bool protocolError = false;
            try
            {
                startIo(header, io, {reinterpret_cast<const char *>(&place), sizeof(place)}, protocolError,
                        static_cast<int>(entry.slot));
            }
            catch (const std::exception &)
            {
                protocolError = true; // memory or a thread the host could not get ends this connection
            }
            if (protocolError)
            {
                broken = true;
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
        __atomic_store_n(sleeping, 1u, __ATOMIC_SEQ_CST);
        if (reader.waiting() || ring->stop.load())
        {
            __atomic_store_n(sleeping, 0u, __ATOMIC_SEQ_CST);
            continue;
        }
        {
            // What wakes it is the process's request: outside input.
            Clock::ExternalWait outside;
            futex(sleeping, FUTEX_WAIT, 1, &kSleepAtMost);
        }
        if (!reader.waiting() && !ring->stop.load())
        {
            Clock::ExternalWait outside;
            ::nanosleep(&kQuietPause, nullptr);
        }
        lastRequest = Steady::now();
    }
    // A ring that breaks the protocol ends the connection, as a bad frame does: the reader sees the
    // end of the stream and tears the process down.
    if (broken)
        ::shutdown(fd, SHUT_RDWR);
}

} // namespace plat::bridge
