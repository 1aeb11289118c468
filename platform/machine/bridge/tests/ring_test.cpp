// The ring that processes share with the host: a program's synchronous calls go through it, every
// request through it completes exactly once however the process, its handle or the host ends, and
// what a process writes into it harms nobody but that process.
#include "support/bridge_fixture.h"

#include "plat/bridge/protocol.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

namespace bridge_test
{
namespace
{

namespace wire = plat::bridge::wire;

using RingTest = BridgeTest;

TEST_F(RingTest, SynchronousCallsOfOneThreadAndOfFourGoThroughTheRing)
{
    // A 32-bit program's ring is laid out as a 64-bit one's.
    for (const char *program : {BRIDGE_TEST_CLIENT, BRIDGE_TEST_CLIENT32})
    {
        if (!*program || (std::string(program) == BRIDGE_TEST_CLIENT32 && !PEL_RUN_M32))
            continue; // the process test says why
        SCOPED_TRACE(program);
        size_t before = server->ringRequests();
        Child child(program, {"ring"});
        EXPECT_EQ(child.readRest(), "ok\n");
        EXPECT_EQ(child.wait(), 0);
        // Five handles of 102 calls each, the first of each as a frame.
        EXPECT_EQ(server->ringRequests() - before, 5u * 101);
        std::vector<uint8_t> expected(512);
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<uint8_t>(i ^ 0x5A);
        EXPECT_EQ(observed().lastWrite, expected);
    }
}

// A request pended by the driver while its caller waits in the ring: the process dies, another of
// its threads cancels or closes the handle. Each ends the request once, and nothing stays behind.
TEST_F(RingTest, APendingRingRequestEndsOnceWhenItsProcessDiesOrItIsCancelledOrItsHandleCloses)
{
    struct Case
    {
        const char *how;
        const char *done; // what the caller's call returned; empty when it never returns
        int cancels;
    } cases[] = {
        {"exit", "", 1},
        {"cancel", "done=995", 1}, // ERROR_OPERATION_ABORTED
        {"close", "done=0", 0},    // the close waits for the call, which the driver completes
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.how);
        size_t before = server->processCount();
        size_t ringBefore = server->ringRequests();
        Observed start = observed();
        Child child(BRIDGE_TEST_CLIENT, {"ring-pend", c.how});
        EXPECT_EQ(child.readLine(), "sent");
        waitForPending(1);
        if (std::string(c.how) == "exit")
            ::kill(child.pid(), SIGKILL);
        else
            child.writeLine("go");
        if (std::string(c.how) == "close")
        {
            // The closing thread waits for the call in progress; the driver completes it.
            while (!completePending(41, 0, 8))
                std::this_thread::yield();
        }
        EXPECT_EQ(child.readLine(), c.done);
        EXPECT_EQ(child.wait(), std::string(c.how) == "exit" ? 128 + SIGKILL : 0);
        server->waitForProcessCount(before);
        EXPECT_EQ(server->ringRequests() - ringBefore, 1u);
        Observed seen = observed();
        EXPECT_EQ(seen.cancelRoutines - start.cancelRoutines, c.cancels);
        EXPECT_EQ(seen.cleanups - start.cleanups, 1);
        EXPECT_EQ(seen.closes - start.closes, 1);
        EXPECT_EQ(seen.closesWithIrpsOut, 0);
        EXPECT_EQ(pendingCount(), 0u);
    }
}

// A cancel that catches a ring read while its driver completes it: the read completes once, with its
// data, whichever of the two comes first.
TEST_F(RingTest, ReadsThatAnotherThreadKeepsCancellingEachCompleteOnce)
{
    size_t before = server->processCount();
    size_t ringBefore = server->ringRequests();
    Observed start = observed();
    Child child(BRIDGE_TEST_CLIENT, {"ring-cancel"});
    EXPECT_EQ(child.readRest(), "ok\n");
    EXPECT_EQ(child.wait(), 0);
    server->waitForProcessCount(before);
    // The first read goes as a frame, after the window's.
    EXPECT_EQ(server->ringRequests() - ringBefore, size_t(kCancelRaceReads - 1));
    Observed seen = observed();
    EXPECT_EQ(seen.cleanups - start.cleanups, 1);
    EXPECT_EQ(seen.closes - start.closes, 1);
    EXPECT_EQ(seen.closesWithIrpsOut, 0);
    EXPECT_EQ(pendingCount(), 0u);
}

// The file object is signalled when its synchronous request completes, though the caller takes its
// answer from the ring: a thread that waits on the handle meanwhile wakes.
TEST_F(RingTest, AThreadWaitingOnTheHandleWakesWhenItsRingRequestCompletes)
{
    size_t before = server->processCount();
    Child child(BRIDGE_TEST_CLIENT, {"ring-pend", "wait"});
    EXPECT_EQ(child.readLine(), "sent");
    waitForPending(1);
    child.writeLine("go");
    EXPECT_EQ(child.readLine(), "waiting");
    EXPECT_TRUE(completePending(41, 0, 8));
    EXPECT_EQ(child.readLine(), "done=0");
    EXPECT_EQ(child.readLine(), "woken");
    EXPECT_EQ(child.wait(), 0);
    server->waitForProcessCount(before);
    EXPECT_EQ(pendingCount(), 0u);
}

TEST_F(RingTest, AHostThatShutsDownWithARingRequestPendingEndsIt)
{
    Child child(BRIDGE_TEST_CLIENT, {"ring-pend", "shutdown"});
    EXPECT_EQ(child.readLine(), "sent");
    waitForPending(1);
    server->shutdown();
    EXPECT_EQ(child.readLine(), "done=995");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(observed().cancelRoutines, 1);
    EXPECT_EQ(pendingCount(), 0u);
}

// ---- a process that writes what it likes into its ring ----

long futex(uint32_t *word, int op, uint32_t value)
{
    return ::syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

bool sendFrame(int fd, wire::Type type, uint64_t request, const void *body, size_t size, int descriptor = -1)
{
    wire::FrameHeader header{uint32_t(sizeof(header) + size), uint16_t(type), 0, request};
    iovec parts[2] = {{&header, sizeof(header)}, {const_cast<void *>(body), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = size ? 2 : 1;
    wire::DescriptorControl control;
    if (descriptor >= 0)
        wire::passDescriptor(message, control, descriptor);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL) == ssize_t(sizeof(header) + size);
}

bool readFrame(int fd, void *body, size_t size)
{
    wire::FrameHeader header;
    if (::recv(fd, &header, sizeof(header), MSG_WAITALL) != ssize_t(sizeof(header)) ||
        header.length != sizeof(header) + size)
        return false;
    return ::recv(fd, body, size, MSG_WAITALL) == ssize_t(size);
}

void *sharedMemory(size_t size, int &fd)
{
    fd = ::memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0 || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
        return nullptr;
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

struct Hostile
{
    int fd = -1;
    uint64_t file = 0;
    wire::RingLayout *ring = nullptr;
    uint32_t head = 0;

    void publish(const wire::RingEntry &entry, uint32_t count = 1)
    {
        std::memcpy(&ring->entries[head % wire::kRingSlots], &entry, sizeof(entry));
        head += count;
        __atomic_store_n(&ring->header.head, head, __ATOMIC_SEQ_CST);
        __atomic_store_n(&ring->header.sleeping, 0u, __ATOMIC_SEQ_CST);
        futex(&ring->header.sleeping, FUTEX_WAKE, INT_MAX);
    }
    // Both at once: the host sees the second while it takes the first.
    void publishTogether(const wire::RingEntry &first, const wire::RingEntry &second)
    {
        std::memcpy(&ring->entries[head % wire::kRingSlots], &first, sizeof(first));
        std::memcpy(&ring->entries[(head + 1) % wire::kRingSlots], &second, sizeof(second));
        head += 2;
        __atomic_store_n(&ring->header.head, head, __ATOMIC_SEQ_CST);
        __atomic_store_n(&ring->header.sleeping, 0u, __ATOMIC_SEQ_CST);
        futex(&ring->header.sleeping, FUTEX_WAKE, INT_MAX);
    }
    // True once the host has ended the connection.
    bool closedByHost() const
    {
        char c;
        return ::recv(fd, &c, 1, 0) == 0;
    }
    NTSTATUS answer(uint32_t slot) const
    {
        // As a client sleeps: saying so in the slot, so the host wakes it.
        uint32_t *state = &ring->slots[slot].state;
        uint32_t expected = wire::kSlotFree;
        __atomic_compare_exchange_n(state, &expected, wire::kSlotSleeping, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
        while (__atomic_load_n(state, __ATOMIC_ACQUIRE) != wire::kSlotDone)
            futex(state, FUTEX_WAIT, wire::kSlotSleeping);
        return ring->slots[slot].status;
    }
};

// In a child process: connects, opens BridgeBuffered, shares a window and a ring, runs `script` and
// exits with what it returns.
pid_t runHostile(const std::filesystem::path &socket, const std::function<int(Hostile &)> &script)
{
    // The child of a process with threads allocates nothing: what it needs is made before.
    sockaddr_un address;
    int folderFd = -1;
    if (!wire::socketAddress(socket.string(), address, &folderFd))
        return -1;
    pid_t pid = ::fork();
    if (pid != 0)
    {
        if (folderFd >= 0)
            ::close(folderFd);
        return pid;
    }
    Hostile h;
    h.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(h.fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        ::_exit(100);
    wire::Hello hello{wire::kVersion, 64};
    wire::HelloReply helloReply{};
    if (!sendFrame(h.fd, wire::Type::Hello, 0, &hello, sizeof(hello)) ||
        !readFrame(h.fd, &helloReply, sizeof(helloReply)) || helloReply.status != 0)
        ::_exit(101);
    const char name[] = "BridgeBuffered";
    char create[sizeof(wire::Create) + sizeof(name) - 1];
    wire::Create fields{0xC0000000u, 3, 3, 0, 1, uint32_t(sizeof(name) - 1), 0};
    std::memcpy(create, &fields, sizeof(fields));
    std::memcpy(create + sizeof(fields), name, sizeof(name) - 1);
    wire::CreateReply created{};
    if (!sendFrame(h.fd, wire::Type::Create, 1, create, sizeof(create)) ||
        !readFrame(h.fd, &created, sizeof(created)) || created.status != 0)
        ::_exit(102);
    h.file = created.file;
    int windowFd = -1, ringFd = -1;
    wire::Window window{h.file, wire::kMaxWindow};
    h.ring = static_cast<wire::RingLayout *>(sharedMemory(wire::kRingBytes, ringFd));
    if (!sharedMemory(wire::kMaxWindow, windowFd) || !h.ring ||
        !sendFrame(h.fd, wire::Type::Window, 0, &window, sizeof(window), windowFd) ||
        !sendFrame(h.fd, wire::Type::Ring, 0, nullptr, 0, ringFd))
        ::_exit(103);
    ::_exit(script(h));
}

int waitExit(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

wire::RingEntry control(uint64_t file, uint64_t request, uint32_t slot, uint32_t code = kFillBuffered)
{
    wire::RingEntry entry{};
    entry.request = request;
    entry.file = file;
    entry.thread = 1;
    entry.type = uint16_t(wire::Type::Control);
    entry.code = code;
    entry.inputLength = code == kPend ? sizeof(PendRequest) : sizeof(FillRequest);
    entry.outputLength = 8;
    entry.outputOffset = 64;
    entry.slot = slot;
    return entry;
}

TEST_F(RingTest, WhatAProcessWritesIntoItsRingEndsOnlyThatProcess)
{
    constexpr int kClosed = 10, kAnswered = 20;
    struct Case
    {
        const char *what;
        std::function<int(Hostile &)> script;
    } cases[] = {
        {"more entries than slots",
         [](Hostile &h) {
             h.publish(control(h.file, 10, 0), wire::kRingSlots + 1);
             return h.closedByHost() ? kClosed : 1;
         }},
        {"a slot that does not exist",
         [](Hostile &h) {
             h.publish(control(h.file, 10, wire::kRingSlots));
             return h.closedByHost() ? kClosed : 1;
         }},
        {"buffers past the window",
         [](Hostile &h) {
             wire::RingEntry entry = control(h.file, 10, 0);
             entry.outputOffset = wire::kMaxWindow - 4;
             h.publish(entry);
             return h.closedByHost() ? kClosed : 1;
         }},
        {"overlapping buffers",
         [](Hostile &h) {
             wire::RingEntry entry = control(h.file, 10, 0);
             entry.outputOffset = 4;
             h.publish(entry);
             return h.closedByHost() ? kClosed : 1;
         }},
        {"a file it does not have",
         [](Hostile &h) {
             h.publish(control(h.file + 100, 10, 3));
             return h.answer(3) == STATUS_INVALID_HANDLE && (h.ring->slots[3].flags & wire::kNotSent)
                        ? kAnswered
                        : 1;
         }},
        // Both of a pair pend: two ring threads may start them in either order, and a second that
        // finished before the first started would leave nothing in flight to find.
        {"a slot whose answer is still to come",
         [](Hostile &h) {
             h.publish(control(h.file, 10, 0, kPend));
             h.publish(control(h.file, 11, 0, kPend));
             return h.closedByHost() ? kClosed : 1;
         }},
        {"a request number in flight",
         [](Hostile &h) {
             h.publish(control(h.file, 10, 0, kPend));
             h.publish(control(h.file, 10, 1, kPend));
             return h.closedByHost() ? kClosed : 1;
         }},
        {"a request number twice at once (two ring threads take them)",
         [](Hostile &h) {
             h.publishTogether(control(h.file, 10, 0, kPend), control(h.file, 10, 1, kPend));
             return h.closedByHost() ? kClosed : 1;
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        size_t before = server->processCount();
        Observed start = observed();
        pid_t pid = runHostile(dir.path() / "run" / "kernel.sock", c.script);
        int exit = waitExit(pid);
        EXPECT_TRUE(exit == kClosed || exit == kAnswered) << exit;
        server->waitForProcessCount(before);
        Observed seen = observed();
        EXPECT_EQ(seen.cleanups - start.cleanups, 1);
        EXPECT_EQ(seen.closes - start.closes, 1);
        EXPECT_EQ(pendingCount(), 0u);
    }
    // Served as before.
    HANDLE h = open(L"BridgeBuffered");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FillRequest request{3, 4, 0};
    unsigned char out[4];
    DWORD bytes = 0;
    EXPECT_TRUE(
        DeviceIoControl(h, kFillBuffered, &request, sizeof(request), out, sizeof(out), &bytes, nullptr));
    EXPECT_EQ(bytes, 4u);
    CloseHandle(h);
}

// A second handle of the process with a window of its own; 0 when the host refuses it. The open after
// it says the window is attached.
uint64_t openWithWindow(Hostile &h)
{
    const char name[] = "BridgeBuffered";
    char create[sizeof(wire::Create) + sizeof(name) - 1];
    wire::Create fields{0xC0000000u, 3, 3, 0, 1, uint32_t(sizeof(name) - 1), 0};
    std::memcpy(create, &fields, sizeof(fields));
    std::memcpy(create + sizeof(fields), name, sizeof(name) - 1);
    wire::CreateReply second{}, third{};
    int windowFd = -1;
    if (!sendFrame(h.fd, wire::Type::Create, 2, create, sizeof(create)) ||
        !readFrame(h.fd, &second, sizeof(second)) || second.status != 0)
        return 0;
    wire::Window window{second.file, wire::kMaxWindow};
    if (!sharedMemory(wire::kMaxWindow, windowFd) ||
        !sendFrame(h.fd, wire::Type::Window, 0, &window, sizeof(window), windowFd) ||
        !sendFrame(h.fd, wire::Type::Create, 3, create, sizeof(create)) ||
        !readFrame(h.fd, &third, sizeof(third)) || third.status != 0)
        return 0;
    return second.file;
}

wire::RingEntry readEntry(uint64_t file, uint64_t request, uint32_t slot, int64_t offset)
{
    wire::RingEntry entry{};
    entry.request = request;
    entry.file = file;
    entry.thread = slot + 1;
    entry.type = uint16_t(wire::Type::Read);
    entry.offset = offset;
    entry.outputLength = 8;
    entry.slot = slot;
    return entry;
}

// False when the slot's answer has not come within a minute: a bound, not a wait for anything.
bool answeredWithin(Hostile &h, uint32_t slot)
{
    uint32_t *state = &h.ring->slots[slot].state;
    uint32_t expected = wire::kSlotFree;
    __atomic_compare_exchange_n(state, &expected, wire::kSlotSleeping, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    timespec bound{60, 0};
    while (__atomic_load_n(state, __ATOMIC_ACQUIRE) != wire::kSlotDone)
        if (::syscall(SYS_futex, state, FUTEX_WAIT, wire::kSlotSleeping, &bound, nullptr, 0) != 0 &&
            errno == ETIMEDOUT)
            return false;
    return true;
}

// Two threads of a process call at once, and the driver holds the first call inside its dispatch
// routine: the second is answered meanwhile, by another thread of the host.
TEST_F(RingTest, ACallThatComesWhileAnotherIsInsideItsDriverIsServedBesideIt)
{
    constexpr int kServedBeside = 20;
    size_t before = server->processCount();
    pid_t pid = runHostile(dir.path() / "run" / "kernel.sock", [](Hostile &h) {
        uint64_t second = openWithWindow(h);
        if (!second)
            return 2;
        h.publishTogether(readEntry(h.file, 10, 0, kBlockingOffset), readEntry(second, 11, 1, 0));
        // A host that serves the ring with one thread never answers.
        if (!answeredWithin(h, 1))
            return 3;
        bool first = __atomic_load_n(&h.ring->slots[0].state, __ATOMIC_ACQUIRE) == wire::kSlotDone;
        return h.ring->slots[1].status == 0 && h.ring->slots[1].information == 8 && !first ? kServedBeside
                                                                                           : 4;
    });
    int exit = waitExit(pid);
    openGate();
    EXPECT_EQ(exit, kServedBeside);
    server->waitForProcessCount(before);
    EXPECT_EQ(pendingCount(), 0u);
}

// With the connection at its cap, a ring thread that takes a request waits for room, and the answer
// to the request before it makes the room. Both wait at the gate, whichever the host takes first.
TEST_F(RingTest, ARingRequestOverTheCapWaitsUntilTheOneBeforeItIsAnswered)
{
    constexpr int kBothServed = 20;
    server->shutdown();
    plat::bridge::ServerOptions options;
    options.socketPath = dir.path() / "run" / "kernel.sock";
    options.limits.requestsInFlight = 1;
    server = std::make_unique<plat::bridge::Server>(options);
    ASSERT_EQ(server->start(), STATUS_SUCCESS);
    pid_t pid = runHostile(options.socketPath, [](Hostile &h) {
        uint64_t second = openWithWindow(h);
        if (!second)
            return 2;
        h.publishTogether(readEntry(h.file, 10, 0, kBlockingOffset),
                          readEntry(second, 11, 1, kBlockingOffset));
        if (!answeredWithin(h, 0) || !answeredWithin(h, 1))
            return 3;
        return h.ring->slots[0].status == 0 && h.ring->slots[1].status == 0 ? kBothServed : 4;
    });
    waitForBlocked(1);
    // Every thread of the host is asleep: the other ring thread waits for room, so the answer to the
    // first is what wakes it.
    plat::Clock::get().waitUntilIdle();
    openGate();
    EXPECT_EQ(waitExit(pid), kBothServed);
    server->waitForProcessCount(0);
    EXPECT_EQ(pendingCount(), 0u);
}

} // namespace
} // namespace bridge_test
