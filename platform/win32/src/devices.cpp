// The link to the kernel host: connecting, sending frames, and the receiver thread that completes
// requests as the host answers them.
#include "device_link.h"
#include "service_link.h"

#include "ntrtl.h"
#include "plat/immortal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <chrono>
#include <climits>

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace plat::win32
{
namespace
{

struct Current
{
    std::mutex *lock = new std::mutex; // replaced in a forked child, never destroyed
    std::shared_ptr<Link> link;
};
Current &current()
{
    return plat::immortal<Current>();
}

std::atomic<uint64_t> g_nextThread{0};
// The host serves from this process (a test's machine): what is sent to it rings the waits here.
std::atomic<bool> g_hostHere{false};
thread_local uint64_t t_thread = 0;

bool readAll(int fd, char *buffer, size_t size)
{
    while (size)
    {
        pollfd request{fd, POLLIN, 0};
        // The host's answer is input the clock cannot foresee, unless the host is in this process:
        // then its send rings the poll.
        int ready = Clock::get().pollOutside(&request, 1, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool sendAll(int fd, std::vector<iovec> vectors, int descriptor = -1)
{
    size_t first = 0;
    wire::DescriptorControl control;
    while (first < vectors.size())
    {
        msghdr message{};
        message.msg_iov = &vectors[first];
        message.msg_iovlen = vectors.size() - first;
        if (descriptor >= 0)
            wire::passDescriptor(message, control, descriptor); // with the frame's first bytes
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return false;
        descriptor = -1;
        auto left = static_cast<size_t>(sent);
        while (first < vectors.size() && left >= vectors[first].iov_len)
            left -= vectors[first++].iov_len;
        if (left)
        {
            vectors[first].iov_base = static_cast<char *>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    if (g_hostHere.load())
        Clock::get().ringExternalPolls();
    return true;
}

// Connects and says hello; -1 with a Win32 error.
int connectToHost(DWORD &error)
{
    const char *machine = std::getenv("PELMORA_MACHINE");
    error = ERROR_FILE_NOT_FOUND; // no kernel to ask: no such device
    if (!machine || !*machine)
        return -1;
    sockaddr_un address;
    int folderFd = -1;
    if (!wire::socketAddress(std::string(machine) + "/run/kernel.sock", address, &folderFd))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (folderFd >= 0)
        ::close(folderFd);
    if (!connected)
    {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ucred host{};
    socklen_t hostLength = sizeof(host);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &host, &hostLength) == 0)
        g_hostHere.store(host.pid == ::getpid());
    wire::Hello hello{wire::kVersion, sizeof(void *) * 8};
    wire::FrameHeader header{sizeof(wire::FrameHeader) + sizeof(hello),
                             static_cast<uint16_t>(wire::Type::Hello), 0, 0};
    wire::FrameHeader replyHeader;
    wire::HelloReply reply{STATUS_SUCCESS, 0};
    // A host that refuses the connection may close it before the hello is sent; its answer is
    // still there to read.
    bool sent = sendAll(fd, {{&header, sizeof(header)}, {&hello, sizeof(hello)}});
    replyHeader.type = 0;
    if (!readAll(fd, reinterpret_cast<char *>(&replyHeader), sizeof(replyHeader)) ||
        replyHeader.type != static_cast<uint16_t>(wire::Type::HelloReply) ||
        replyHeader.length != sizeof(replyHeader) + sizeof(reply) ||
        !readAll(fd, reinterpret_cast<char *>(&reply), sizeof(reply)) || !sent || !NT_SUCCESS(reply.status))
    {
        if (replyHeader.type == static_cast<uint16_t>(wire::Type::HelloReply) && !NT_SUCCESS(reply.status))
            error = RtlNtStatusToDosError(reply.status);
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeOverlapped(LPOVERLAPPED overlapped, NTSTATUS status, uint64_t information)
{
    // Bytes first: a caller that sees the status change may read them at once.
    __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(information), __ATOMIC_RELEASE);
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)),
                     __ATOMIC_RELEASE);
}

} // namespace

uint64_t threadTag()
{
    if (!t_thread)
        t_thread = g_nextThread.fetch_add(1) + 1;
    return t_thread;
}

// A forked child does not own its parent's connection: it would interleave frames with it.
void forgetLinkInChild()
{
    Current &c = current();
    c.lock = new std::mutex; // the parent's may be held by a thread the child does not have
    if (c.link)
    {
        ::close(c.link->fd_);
        new std::shared_ptr<Link>(std::move(c.link)); // its locks belong to the parent's threads
    }
}

std::shared_ptr<Link> Link::get(DWORD &error)
{
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, forgetLinkInChild); });
    Current &c = current();
    std::lock_guard<std::mutex> guard(*c.lock);
    {
        std::lock_guard<std::mutex> clock(Clock::get().lock());
        if (c.link && !c.link->broken_ && !c.link->dead_)
            return c.link;
    }
    int fd = connectToHost(error);
    if (fd < 0)
        return nullptr;
    auto link = std::make_shared<Link>(fd);
    if (!g_hostHere.load())
        link->ring_ = ClientRing::create(*link);
    Clock::get().spawn([link] { link->receive(); }).detach();
    c.link = link;
    return link;
}

Link::~Link()
{
    ::close(fd_);
}

bool Link::sendFrame(wire::Type type, uint16_t flags, uint64_t request,
                     std::span<const std::span<const char>> parts, int descriptor)
{
    wire::FrameHeader header{sizeof(wire::FrameHeader), static_cast<uint16_t>(type), flags, request};
    std::vector<iovec> vectors{{&header, sizeof(header)}};
    for (std::span<const char> part : parts)
        if (!part.empty())
        {
            vectors.push_back({const_cast<char *>(part.data()), part.size()});
            header.length += static_cast<uint32_t>(part.size());
        }
    std::lock_guard<std::mutex> guard(sendLock_);
    if (sendAll(fd_, std::move(vectors), descriptor))
        return true;
    // The host is gone. What it already answered is still on its way to the receiver, so the
    // outstanding requests are left to it; only new calls learn the news here.
    std::lock_guard<std::mutex> clock(Clock::get().lock());
    dead_ = true;
    return false;
}

bool Link::start(const std::shared_ptr<Pending> &pending, wire::Type type, uint16_t flags,
                 std::span<const std::span<const char>> parts)
{
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (pending->file)
            pending->file->reset(); // the request starts
        if (broken_ || dead_)
        {
            pending->notSent = true;
            pending->status = STATUS_DEVICE_DOES_NOT_EXIST;
            if (pending->window)
                pending->window->release();
            pending->window = nullptr;
            pending->completed = true;
            return false;
        }
        pending_[pending->id] = pending;
    }
    if (sendFrame(type, flags, pending->id, parts))
        return true;
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    if (!pending->completed)
    {
        pending->notSent = true;
        pending->status = STATUS_DEVICE_DOES_NOT_EXIST;
        finishLocked(*pending);
    }
    return false;
}

bool Link::post(wire::Type type, uint64_t request, std::span<const char> body, int descriptor)
{
    std::span<const char> parts[] = {body};
    return sendFrame(type, 0, request, parts, descriptor);
}

std::vector<uint64_t> Link::outstandingLocked(const DeviceFile *file, LPOVERLAPPED overlapped) const
{
    std::vector<uint64_t> ids;
    for (const auto &[id, pending] : pending_)
        if (pending->file.get() == file && (!overlapped || pending->overlapped == overlapped))
            ids.push_back(id);
    return ids;
}

NTSTATUS Link::waitCompleted(Pending &pending)
{
    std::unique_lock<std::mutex> held(Clock::get().lock());
    pending.changed.wait(held, [&] { return pending.completed; });
    return pending.status;
}

void Link::finishLocked(Pending &pending)
{
    markDone(pending);
    pending.changed.notifyAllLocked();
    pending_.erase(pending.id);
}

void Link::markDone(Pending &pending)
{
    if (pending.window)
    {
        pending.window->release();
        pending.window = nullptr;
    }
    pending.completed = true;
}

namespace
{
// The I/O manager's end of a request: its OVERLAPPED, its event, its file.
void signalCompletion(Pending &pending, bool clockLockHeld)
{
    if (pending.overlapped)
        writeOverlapped(pending.overlapped, pending.status, pending.information);
    if (pending.event)
        clockLockHeld ? pending.event->setLocked() : pending.event->set();
    if (pending.file)
        clockLockHeld ? pending.file->signalLocked() : pending.file->signal();
}
} // namespace

void Link::completeIoLocked(Pending &pending)
{
    signalCompletion(pending, true);
    finishLocked(pending);
}

void Link::receive()
{
    std::vector<char> body;
    for (;;)
    {
        wire::FrameHeader header;
        if (!readAll(fd_, reinterpret_cast<char *>(&header), sizeof(header)) ||
            header.length < sizeof(header) || header.length > wire::kMaxFrame)
            break;
        body.resize(header.length - sizeof(header));
        if (!readAll(fd_, body.data(), body.size()))
            break;
        deliver(header, body);
    }
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        broken_ = true;
        // Whatever the host did not answer ended with it; a ring request's caller ends its own.
        for (auto it = pending_.begin(); it != pending_.end();)
        {
            std::shared_ptr<Pending> pending = it->second;
            ++it;
            if (pending->inRing)
                continue;
            pending->status = STATUS_DEVICE_DOES_NOT_EXIST;
            pending->information = 0;
            completeIoLocked(*pending);
        }
    }
    if (ring_)
        ring_->breakAll();
}

bool Link::startInRing(const std::shared_ptr<Pending> &pending, const wire::RingEntry &entry)
{
    pending->inRing = true;
    if (pending->file)
        pending->file->reset();
    // A link that breaks after this look breaks the ring too, which then refuses the entry or
    // answers it.
    if (!broken_.load() && !dead_.load())
    {
        int slot = static_cast<int>(entry.slot);
        ring_->track(slot, pending->id, pending->file.get(), pending->overlapped);
        if (ring_->submit(entry))
            return true;
        ring_->untrack(slot);
    }
    pending->notSent = true;
    pending->status = STATUS_DEVICE_DOES_NOT_EXIST;
    markDone(*pending);
    return false;
}

void Link::awaitRing(Pending &pending, int slot)
{
    wire::RingSlot answer = ring_->wait(slot);
    ring_->untrack(slot);
    ring_->release(slot);
    // The caller's buffer first, as the I/O manager copies before it signals.
    if (pending.window && pending.output && !(answer.flags & wire::kNotSent))
        std::memcpy(pending.output, pending.window->data() + pending.windowOutput,
                    std::min(answer.outputLength, pending.outputLength));
    pending.status = answer.status;
    pending.information = answer.information;
    if (answer.flags & wire::kNotSent)
    {
        pending.notSent = true;
        markDone(pending);
        return;
    }
    signalCompletion(pending, false);
    markDone(pending);
}

// ---- the ring ----

namespace
{

// How long a caller looks at its slot before it sleeps: longer than a 64 KiB hit takes in the host on
// a loaded machine (17-19 us of 25-30), and longer than the host's thread takes to wake there, so
// one side's sleep does not make the other's: at 50 or 100 us a loaded machine fell into rounds of
// both sleeping (a 4 KiB hit 70-180 us instead of 7-10); at 200-300 none did. After the first
// microseconds the look yields, so a caller that waits gives its processor to the threads that
// would answer it.
constexpr auto kSpinFor = std::chrono::microseconds(200);
constexpr auto kSpinHard = std::chrono::microseconds(10);

long futex(uint32_t *word, int op, uint32_t value)
{
    return ::syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

} // namespace

std::unique_ptr<ClientRing> ClientRing::create(Link &link)
{
    int memory = ::memfd_create("pelmora-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0)
        return nullptr;
    void *data = MAP_FAILED;
    if (::ftruncate(memory, wire::kRingBytes) == 0 &&
        ::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        data = ::mmap(nullptr, wire::kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    std::unique_ptr<ClientRing> ring;
    if (data != MAP_FAILED)
    {
        ring.reset(new ClientRing(static_cast<wire::RingLayout *>(data)));
        if (!link.post(wire::Type::Ring, 0, {}, memory))
            ring = nullptr;
    }
    ::close(memory);
    return ring;
}

ClientRing::~ClientRing()
{
    ::munmap(layout_, wire::kRingBytes);
}

namespace
{
// Two slots share a cache line: the first 32 handed out are every other slot, so the threads that call
// at the same time each spin on a line of their own.
int slotOfBit(int bit)
{
    return (bit % 32) * 2 + bit / 32;
}
int bitOfSlot(int slot)
{
    return (slot % 2) * 32 + slot / 2;
}
} // namespace

int ClientRing::acquire()
{
    uint64_t free = free_.load();
    for (;;)
    {
        if (!free || broken_.load())
            return -1;
        int bit = __builtin_ctzll(free);
        if (free_.compare_exchange_weak(free, free & ~(uint64_t{1} << bit)))
            return slotOfBit(bit);
    }
}

void ClientRing::release(int slot)
{
    __atomic_store_n(&layout_->slots[slot].state, wire::kSlotFree, __ATOMIC_RELAXED);
    free_.fetch_or(uint64_t{1} << bitOfSlot(slot));
}

bool ClientRing::submit(const wire::RingEntry &entry)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (broken_.load())
            return false;
        __atomic_store_n(&layout_->slots[entry.slot].state, wire::kSlotSubmitted, __ATOMIC_RELAXED);
        std::memcpy(&layout_->entries[head_ % wire::kRingSlots], &entry, sizeof(entry));
        ++head_;
        __atomic_store_n(&layout_->header.head, head_, __ATOMIC_SEQ_CST);
    }
    // The host looks at the ring once more after it says it sleeps, so one of the two sees the other.
    uint32_t *sleeping = &layout_->header.sleeping;
    uint32_t expected = 1;
    if (__atomic_load_n(sleeping, __ATOMIC_SEQ_CST) == 1 &&
        __atomic_compare_exchange_n(sleeping, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        futex(sleeping, FUTEX_WAKE, 1);
    return true;
}

wire::RingSlot ClientRing::wait(int slot)
{
    wire::RingSlot &answer = layout_->slots[slot];
    // Bounds of a spin, not time-outs: real time, whatever the clock's mode.
    auto start = std::chrono::steady_clock::now();
    for (auto spun = std::chrono::steady_clock::duration{};
         __atomic_load_n(&answer.state, __ATOMIC_ACQUIRE) != wire::kSlotDone && spun < kSpinFor;
         spun = std::chrono::steady_clock::now() - start)
    {
        if (spun < kSpinHard)
            __builtin_ia32_pause();
        else
            sched_yield();
    }
    uint32_t expected = wire::kSlotSubmitted;
    if (__atomic_compare_exchange_n(&answer.state, &expected, wire::kSlotSleeping, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
    {
        // The host's answer is input the clock cannot foresee.
        Clock::ExternalWait outside;
        while (__atomic_load_n(&answer.state, __ATOMIC_ACQUIRE) != wire::kSlotDone)
            futex(&answer.state, FUTEX_WAIT, wire::kSlotSleeping);
    }
    wire::RingSlot copy;
    std::memcpy(&copy, &answer, sizeof(copy));
    return copy;
}

void ClientRing::track(int slot, uint64_t request, const DeviceFile *file, LPOVERLAPPED overlapped)
{
    Tracked &tracked = tracked_[slot];
    tracked.file.store(file);
    tracked.overlapped.store(overlapped);
    tracked.request.store(request);
}

void ClientRing::untrack(int slot)
{
    tracked_[slot].request.store(0);
}

void ClientRing::outstanding(const DeviceFile *file, LPOVERLAPPED overlapped,
                             std::vector<uint64_t> &ids) const
{
    for (const Tracked &tracked : tracked_)
    {
        uint64_t request = tracked.request.load();
        if (!request)
            continue;
        const DeviceFile *itsFile = tracked.file.load();
        LPOVERLAPPED itsOverlapped = tracked.overlapped.load();
        if (tracked.request.load() == request && itsFile == file &&
            (!overlapped || itsOverlapped == overlapped))
            ids.push_back(request);
    }
}

void ClientRing::breakAll()
{
    std::lock_guard<std::mutex> guard(lock_);
    broken_.store(true);
    for (uint32_t slot = 0; slot < wire::kRingSlots; ++slot)
    {
        wire::RingSlot &answer = layout_->slots[slot];
        if ((free_.load() & (uint64_t{1} << bitOfSlot(int(slot)))) ||
            __atomic_load_n(&answer.state, __ATOMIC_ACQUIRE) == wire::kSlotDone ||
            __atomic_load_n(&answer.state, __ATOMIC_ACQUIRE) == wire::kSlotFree)
            continue;
        answer.status = STATUS_DEVICE_DOES_NOT_EXIST;
        answer.information = 0;
        answer.flags = 0;
        answer.outputLength = 0;
        __atomic_store_n(&answer.state, wire::kSlotDone, __ATOMIC_RELEASE);
        futex(&answer.state, FUTEX_WAKE, INT_MAX);
    }
}

void Link::deliver(const wire::FrameHeader &header, std::span<const char> body)
{
    if (header.type == static_cast<uint16_t>(wire::Type::ServiceControl))
    {
        deliverServiceControl(header.request, body); // not an answer: the manager's control
        return;
    }
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        auto it = pending_.find(header.request);
        if (it == pending_.end())
            return; // a Dispatched that trails its Completed, say
        pending = it->second;
    }
    auto as = [&](auto &out) {
        if (body.size() < sizeof(out))
            return false;
        std::memcpy(&out, body.data(), sizeof(out));
        return true;
    };
    switch (static_cast<wire::Type>(header.type))
    {
    case wire::Type::Dispatched: {
        wire::Dispatched dispatched;
        if (!as(dispatched))
            return;
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        pending->dispatched = true;
        pending->dispatchStatus = dispatched.status;
        pending->changed.notifyAllLocked();
        return;
    }
    case wire::Type::CreateReply: {
        wire::CreateReply reply;
        if (!as(reply))
            return;
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        pending->status = reply.status;
        pending->fileId = reply.file;
        finishLocked(*pending);
        return;
    }
    case wire::Type::ScmReply: {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        pending->reply.assign(body.begin(), body.end());
        pending->status = STATUS_SUCCESS;
        finishLocked(*pending);
        return;
    }
    case wire::Type::IdentityReply: {
        wire::IdentityReply reply;
        if (!as(reply))
            return;
        // The SID text follows the record; the caller's buffer bounds what it takes.
        size_t sidBytes = std::min<size_t>(body.size() - sizeof(reply), reply.sidBytes);
        if (pending->output)
            std::memcpy(pending->output, body.data() + sizeof(reply),
                        std::min<size_t>(sidBytes, pending->outputLength));
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        pending->status = reply.status;
        pending->fileId = reply.kind;
        pending->information = std::min<size_t>(sidBytes, pending->outputLength);
        finishLocked(*pending);
        return;
    }
    case wire::Type::CloseReply: {
        wire::CloseReply reply;
        if (!as(reply))
            return;
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        pending->status = reply.status;
        finishLocked(*pending);
        return;
    }
    case wire::Type::DeviceTreeReply: {
        wire::QueryReply reply;
        if (!as(reply))
            return;
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        pending->status = reply.status;
        pending->payload.assign(body.data() + sizeof(reply), body.size() - sizeof(reply));
        finishLocked(*pending);
        return;
    }
    case wire::Type::Completed: {
        wire::Completed completed;
        if (!as(completed))
            return;
        // The caller's buffers first, as the I/O manager copies before it signals.
        size_t offset = sizeof(completed);
        auto take = [&](size_t size) -> const char * {
            if (body.size() - offset < size)
                return nullptr;
            offset += size;
            return body.data() + offset - size;
        };
        if (header.flags & wire::kInWindow)
        {
            if (pending->window && pending->output)
                std::memcpy(pending->output, pending->window->data() + pending->windowOutput,
                            std::min(completed.outputLength, pending->outputLength));
        }
        else if (const char *output = take(completed.outputLength); output && pending->output)
            std::memcpy(pending->output, output, std::min(completed.outputLength, pending->outputLength));
        for (uint32_t i = 0; i < completed.regionCount; ++i)
        {
            wire::RegionResult result;
            const char *raw = take(sizeof(result));
            if (!raw)
                break;
            std::memcpy(&result, raw, sizeof(result));
            const char *bytes = take(result.length);
            if (bytes && result.index < pending->regions.size())
                std::memcpy(pending->regions[result.index].address, bytes,
                            std::min(result.length, pending->regions[result.index].length));
        }
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        pending->status = completed.status;
        pending->information = completed.information;
        if (header.flags & wire::kNotSent)
        {
            pending->notSent = true;
            finishLocked(*pending);
        }
        else
        {
            completeIoLocked(*pending);
        }
        return;
    }
    default:
        return;
    }
}

std::optional<std::string> queryHost(wire::Type type, DWORD &error)
{
    // A link that went dead since its last use is replaced once, as an open does.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        std::shared_ptr<Link> link = Link::get(error);
        if (!link)
            return std::nullopt;
        auto pending = std::make_shared<Pending>();
        pending->id = link->newRequest();
        link->start(pending, type, 0, {});
        NTSTATUS status = Link::waitCompleted(*pending);
        if (pending->notSent && attempt == 0)
            continue;
        if (!NT_SUCCESS(status))
        {
            error = RtlNtStatusToDosError(status);
            return std::nullopt;
        }
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        return std::move(pending->payload);
    }
    error = ERROR_DEV_NOT_EXIST;
    return std::nullopt;
}

// ---- device files ----

namespace
{
std::atomic<size_t> g_liveWindows{0};
}

std::shared_ptr<IoWindow> IoWindow::create(Link &link, uint64_t file)
{
    if (g_liveWindows.fetch_add(1) >= kMaxLive)
    {
        --g_liveWindows;
        return nullptr;
    }
    int memory = ::memfd_create("pelmora-io", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memory < 0)
    {
        --g_liveWindows;
        return nullptr;
    }
    // Sealed, so the host can rely on the length it maps.
    void *data = MAP_FAILED;
    if (::ftruncate(memory, kSize) == 0 &&
        ::fcntl(memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        data = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    std::shared_ptr<IoWindow> window;
    if (data == MAP_FAILED)
        --g_liveWindows;
    else
    {
        window.reset(new IoWindow(static_cast<char *>(data)));
        wire::Window body{file, kSize};
        if (!link.post(wire::Type::Window, 0, {reinterpret_cast<const char *>(&body), sizeof(body)}, memory))
            window = nullptr;
    }
    ::close(memory);
    return window;
}

IoWindow::~IoWindow()
{
    ::munmap(data_, kSize);
    --g_liveWindows;
}

std::shared_ptr<IoWindow> DeviceFile::claimWindow(size_t size)
{
    if (size == 0 || size > IoWindow::kSize)
        return nullptr;
    std::call_once(windowMade_, [&] { window_ = IoWindow::create(*link_, id_); });
    if (!window_ || !window_->claim())
        return nullptr;
    return window_;
}

void DeviceFile::lock()
{
    if (!busy_.exchange(true))
        return;
    // Says it waits before it looks again, so an unlock either sees it or leaves the lock to it.
    std::unique_lock<std::mutex> held(Clock::get().lock());
    waiting_.fetch_add(1);
    free_.wait(held, [&] { return !busy_.exchange(true); });
    waiting_.fetch_sub(1);
}

void DeviceFile::unlock()
{
    busy_.store(false);
    if (waiting_.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    free_.notifyAllLocked();
}

void DeviceFile::handleClosed()
{
    // CloseHandle returns once the driver has seen the cleanup; on a synchronous handle it first
    // waits for the call in progress, as the I/O manager takes the file object's lock to close it.
    if (!overlapped_)
        lock();
    auto pending = std::make_shared<Pending>();
    pending->id = link_->newRequest();
    wire::Close body{id_, threadTag()};
    std::span<const char> parts[] = {{reinterpret_cast<const char *>(&body), sizeof(body)}};
    if (link_->start(pending, wire::Type::Close, 0, parts))
        Link::waitCompleted(*pending);
    if (!overlapped_)
        unlock();
}

} // namespace plat::win32
