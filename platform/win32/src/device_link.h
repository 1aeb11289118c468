// The process's connection to its machine's kernel host, and the device files opened through it.
//
// One Link per process, made by the first open and shared by every handle; a receiver thread takes
// the host's replies and completes the requests they answer: it fills the caller's buffers, then
// the OVERLAPPED, then sets the events, as the I/O manager finishes an IRP. Everything a caller
// waits for (a reply, a completion, a synchronous handle coming free) is guarded by the clock's
// lock, so those waits are clock waits. A link whose host has gone is broken for good: what was
// outstanding ends with STATUS_DEVICE_DOES_NOT_EXIST, and the next open makes a new link.
#pragma once

#include "plat/win32/objects.h"
#include "winbase_io.h"

#include "plat/bridge/protocol.h"
#include "plat/clock.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plat::win32
{

namespace wire = plat::bridge::wire;

// A condition over state the clock's lock guards.
class ClockCondition
{
  public:
    template <class Predicate> void wait(std::unique_lock<std::mutex> &held, Predicate ready)
    {
        while (!ready())
        {
            Clock::Waiter waiter;
            auto position = waiters_.insert(waiters_.end(), &waiter);
            Clock::get().block(held, waiter, std::nullopt);
            waiters_.erase(position);
        }
    }
    void notifyAllLocked()
    {
        for (Clock::Waiter *waiter : waiters_)
            Clock::get().wake(*waiter, 0);
    }

  private:
    std::list<Clock::Waiter *> waiters_;
};

class DeviceFile;
class Link;

// A handle's window: memory shared with the host, where one request at a time puts its buffers so
// their bytes do not cross the socket. Unmapped when the last request and the handle are done.
class IoWindow
{
  public:
    // A disk read of the sizes programs use fits; a larger buffer goes over the socket.
    static constexpr size_t kSize = wire::kMaxWindow;
    // Windows of the process at once, well below what the host maps; the handles past them use
    // the socket.
    static constexpr size_t kMaxLive = wire::kMaxWindows / 2;

    // Made and sent to the host for the file; null when the memory or the send failed.
    static std::shared_ptr<IoWindow> create(Link &link, uint64_t file);
    ~IoWindow();
    IoWindow(const IoWindow &) = delete;
    IoWindow &operator=(const IoWindow &) = delete;

    char *data() const
    {
        return data_;
    }
    // The host has read the frame that names it: a request sent otherwise than after that frame
    // (through the ring) may use it.
    std::atomic<bool> known{false};
    // False when a request already uses it.
    bool claim()
    {
        return !busy_.exchange(true, std::memory_order_acquire);
    }
    void release()
    {
        busy_.store(false, std::memory_order_release);
    }

  private:
    explicit IoWindow(char *data) : data_(data)
    {
    }
    char *const data_;
    std::atomic<bool> busy_{false};
};

// The process's ring: a synchronous request whose buffers are in its window goes to the host as an
// entry in memory both share, and the caller's own thread takes the answer from its slot, spinning
// briefly before it sleeps on the slot's futex word. Only for a host in another process. A ring
// request is known only to its slot (not to the link's table), so CancelIoEx looks there too.
class ClientRing
{
  public:
    // Made and sent to the host; null when the memory or the send failed.
    static std::unique_ptr<ClientRing> create(Link &link);
    ~ClientRing();
    ClientRing(const ClientRing &) = delete;
    ClientRing &operator=(const ClientRing &) = delete;

    // A free slot, or -1 when every one is taken.
    int acquire();
    void release(int slot);
    // Publishes the entry (its slot acquired) and wakes the host if it sleeps; false once broken.
    bool submit(const wire::RingEntry &entry);
    // The slot's answer, once there.
    wire::RingSlot wait(int slot);
    // The request the acquired slot carries, from before its entry is submitted until its answer is
    // taken: what CancelIoEx finds.
    void track(int slot, uint64_t request, const DeviceFile *file, LPOVERLAPPED overlapped);
    void untrack(int slot);
    // The tracked requests on a file (with that OVERLAPPED, if given).
    void outstanding(const DeviceFile *file, LPOVERLAPPED overlapped, std::vector<uint64_t> &ids) const;
    // The host is gone: every submitted request is answered with STATUS_DEVICE_DOES_NOT_EXIST.
    void breakAll();

  private:
    explicit ClientRing(wire::RingLayout *layout) : layout_(layout)
    {
    }
    wire::RingLayout *const layout_;
    std::mutex lock_;                          // the entries and head_
    std::atomic<uint64_t> free_{~uint64_t{0}}; // a bit per slot, in the order slots are handed out
    uint32_t head_ = 0;
    std::atomic<bool> broken_{false};
    static_assert(wire::kRingSlots == 64);
    // Written by the slot's caller only; a reader takes the fields between two equal reads of the
    // request number, which no two requests share.
    struct alignas(64) Tracked
    {
        std::atomic<uint64_t> request{0};
        std::atomic<const DeviceFile *> file{nullptr};
        std::atomic<LPOVERLAPPED> overlapped{nullptr};
    };
    Tracked tracked_[wire::kRingSlots];
};

// The event an OVERLAPPED names (the low bit of hEvent only says "no completion port"): null
// without one; `bad` when hEvent names no event.
inline std::shared_ptr<Event> overlappedEvent(LPOVERLAPPED overlapped, bool &bad)
{
    bad = false;
    if (!overlapped || !overlapped->hEvent)
        return nullptr;
    auto event = referenceHandleAs<Event>(
        reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR(1)));
    bad = !event;
    return event;
}

// The caller's thread, as the host tells threads apart (CancelIo, the order of a thread's calls).
uint64_t threadTag();

// One request waiting for its replies.
struct Pending
{
    struct Target
    {
        void *address;
        uint32_t length;
    };

    uint64_t id = 0;
    // Where the results go; set before the request is sent.
    void *output = nullptr;
    uint32_t outputLength = 0;
    std::vector<Target> regions;
    std::shared_ptr<IoWindow> window; // claimed: the output comes back at windowOutput in it
    uint32_t windowOutput = 0;
    LPOVERLAPPED overlapped = nullptr;
    std::shared_ptr<Event> event;
    std::shared_ptr<DeviceFile> file; // an I/O request: the file signals when it completes
    bool inRing = false;              // its answer comes in the ring, to the caller's own thread

    // Clock lock (a ring request's: its caller's alone).
    bool dispatched = false;
    NTSTATUS dispatchStatus = STATUS_PENDING;
    bool completed = false;
    bool notSent = false; // refused before reaching a driver: the OVERLAPPED is left alone
    NTSTATUS status = STATUS_PENDING;
    uint64_t information = 0;
    std::string payload;     // a query's answer
    uint64_t fileId = 0;     // a create's answer
    std::vector<char> reply; // the body of an answer the I/O calls do not take apart (ScmReply)
    ClockCondition changed;
};

class Link : public std::enable_shared_from_this<Link>
{
  public:
    // The process's link, connecting first if there is none or it broke. Null with a Win32 error.
    static std::shared_ptr<Link> get(DWORD &error);

    explicit Link(int fd) : fd_(fd)
    {
    }
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    uint64_t newRequest()
    {
        return nextRequest_.fetch_add(1) + 1;
    }
    // Registers the request, then sends its frame. False (the request completed as not sent, with
    // STATUS_DEVICE_DOES_NOT_EXIST) when the host is gone.
    bool start(const std::shared_ptr<Pending> &pending, wire::Type type, uint16_t flags,
               std::span<const std::span<const char>> parts);
    // A frame that expects no reply; `descriptor` (if not -1) travels with it.
    bool post(wire::Type type, uint64_t request, std::span<const char> body, int descriptor = -1);
    // With the clock's lock: the requests on a file (with that OVERLAPPED, if given) not yet done.
    std::vector<uint64_t> outstandingLocked(const DeviceFile *file, LPOVERLAPPED overlapped) const;

    // Blocks until the request completed; returns its status.
    static NTSTATUS waitCompleted(Pending &pending);
    // The ring, or null: requests go as frames.
    ClientRing *ring() const
    {
        return ring_.get();
    }
    // Registers the request and puts its entry in the ring; false (the request completed as not
    // sent) when the host is gone.
    bool startInRing(const std::shared_ptr<Pending> &pending, const wire::RingEntry &entry);
    // Waits for a ring request's answer in its slot, then completes it as a Completed would, without
    // the clock's lock unless the request has an event to set or its file a waiter.
    void awaitRing(Pending &pending, int slot);

  private:
    friend void forgetLinkInChild();
    bool sendFrame(wire::Type type, uint16_t flags, uint64_t request,
                   std::span<const std::span<const char>> parts, int descriptor = -1);
    void receive();
    void deliver(const wire::FrameHeader &header, std::span<const char> body);
    // With the clock's lock: the request is answered; an I/O request also updates its OVERLAPPED,
    // sets its event and signals its file.
    void finishLocked(Pending &pending);
    void completeIoLocked(Pending &pending);
    // The request is done and its window free: all a ring request needs, its caller alone looking at it.
    static void markDone(Pending &pending);

    const int fd_;
    std::unique_ptr<ClientRing> ring_; // set before the link is shared
    std::mutex sendLock_;
    std::atomic<uint64_t> nextRequest_{0};
    // Clock lock.
    std::map<uint64_t, std::shared_ptr<Pending>> pending_;
    // Set with the clock's lock; a ring request looks without it.
    std::atomic<bool> broken_{false}; // the receiver saw the end
    std::atomic<bool> dead_{false};   // a send failed: the end is on its way to the receiver
};

// Asks the kernel host one of its own queries (wire types 60 to 79); the reply's payload, or
// nullopt with a Win32 error.
std::optional<std::string> queryHost(wire::Type type, DWORD &error);

class DeviceFile : public Object
{
  public:
    DeviceFile(std::shared_ptr<Link> link, uint64_t id, bool overlapped)
        : link_(std::move(link)), id_(id), overlapped_(overlapped)
    {
    }

    Link &link() const
    {
        return *link_;
    }
    // A volume's handle ("\\.\C:"): the drive letter, whose file-system requests this process answers.
    char volume = 0;
    uint64_t id() const
    {
        return id_;
    }
    bool overlapped() const
    {
        return overlapped_;
    }

    // A synchronous handle runs one call at a time, as the I/O manager holds the file object's lock;
    // the file pointer belongs to that lock too.
    void lock();
    void unlock();
    int64_t position = 0;

    // The file object's own event, reset when a request starts and set when one completes
    // (GetOverlappedResult without an event waits for it). Reset and set need no lock; a set takes
    // the clock's lock only when a wait may be on the file, and then sets again under it, so a wait
    // is woken by the set it saw coming.
    void reset()
    {
        signalled_.store(false, std::memory_order_seq_cst);
    }
    void signal()
    {
        if (!mayHaveWaiters())
        {
            signalled_.store(true, std::memory_order_seq_cst);
            if (!mayHaveWaiters())
                return;
        }
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        signalLocked();
    }
    // With the clock's lock.
    void signalLocked()
    {
        signalled_.store(true, std::memory_order_seq_cst);
        signalChangedLocked();
    }

    // The handle's window for a request whose buffers take `size` bytes, claimed for it; null when
    // the request is to go over the socket.
    std::shared_ptr<IoWindow> claimWindow(size_t size);

    void handleClosed() override;
    bool waitable() const override
    {
        return true;
    }
    bool signalledLocked() const override
    {
        return signalled_.load(std::memory_order_seq_cst);
    }

  private:
    std::shared_ptr<Link> link_;
    const uint64_t id_;
    const bool overlapped_;
    std::once_flag windowMade_;
    std::shared_ptr<IoWindow> window_;
    // Taken without the clock's lock while no call waits for it.
    std::atomic<bool> busy_{false};
    std::atomic<int> waiting_{0};
    std::atomic<bool> signalled_{false};
    // Clock lock.
    ClockCondition free_;
};

} // namespace plat::win32
