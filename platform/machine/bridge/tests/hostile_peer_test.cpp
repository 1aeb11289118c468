// Local users who speak the wire badly on purpose: frames larger than their type allows, more
// connections than a user may have, requests sent without reading a reply, and a host that cannot
// get a thread or a descriptor. Each ends the offending connection or holds it back; the host and
// the clients already connected go on.
#include "support/bridge_fixture.h"

#include "plat/bridge/protocol.h"
#include "plat/clock.h"
#include "plat/faults.h"

#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>

namespace bridge_test
{
namespace
{

namespace wire = plat::bridge::wire;

constexpr uid_t kNobody = 65534;

// A client that writes frames by hand.
class RawClient
{
  public:
    explicit RawClient(const std::filesystem::path &socketPath)
    {
        sockaddr_un address;
        int folderFd = -1;
        if (!wire::socketAddress(socketPath.string(), address, &folderFd))
            return;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        {
            ::close(fd_);
            fd_ = -1;
        }
        if (folderFd >= 0)
            ::close(folderFd);
    }
    ~RawClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // `announced` overrides the length the header gives.
    bool send(wire::Type type, uint64_t request, const void *body, size_t size, uint32_t announced = 0,
              uint16_t flags = 0)
    {
        wire::FrameHeader header{announced ? announced : static_cast<uint32_t>(sizeof(header) + size),
                                 static_cast<uint16_t>(type), flags, request};
        std::vector<char> frame(sizeof(header) + size);
        std::memcpy(frame.data(), &header, sizeof(header));
        if (size)
            std::memcpy(frame.data() + sizeof(header), body, size);
        return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // Bytes as they are, the rest of a frame begun with send().
    bool sendRaw(const void *bytes, size_t size)
    {
        return ::send(fd_, bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }
    // A Window frame for `file` with `descriptor` (-1: none) beside it.
    bool sendWindow(uint64_t file, uint64_t size, int descriptor)
    {
        wire::Window window{file, size};
        wire::FrameHeader header{sizeof(header) + sizeof(window), static_cast<uint16_t>(wire::Type::Window),
                                 0, 0};
        char frame[sizeof(header) + sizeof(window)];
        std::memcpy(frame, &header, sizeof(header));
        std::memcpy(frame + sizeof(header), &window, sizeof(window));
        iovec vector{frame, sizeof(frame)};
        wire::DescriptorControl control;
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        if (descriptor >= 0)
            wire::passDescriptor(message, control, descriptor);
        return ::sendmsg(fd_, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(frame));
    }
    // An Io whose buffers are in the file's window.
    bool windowIo(wire::Type type, uint64_t file, uint64_t request, uint32_t code, uint32_t inputLength,
                  uint32_t outputLength, wire::WindowIo place)
    {
        wire::Io io{file, 1, 0, code, inputLength, outputLength, 0};
        char body[sizeof(io) + sizeof(place)];
        std::memcpy(body, &io, sizeof(io));
        std::memcpy(body + sizeof(io), &place, sizeof(place));
        return send(type, request, body, sizeof(body), 0, wire::kInWindow);
    }
    // The next frame; nullopt once the server closed the connection.
    std::optional<std::pair<wire::FrameHeader, std::vector<char>>> read()
    {
        wire::FrameHeader header;
        if (!readAll(&header, sizeof(header)) || header.length < sizeof(header))
            return std::nullopt;
        std::vector<char> body(header.length - sizeof(header));
        if (!readAll(body.data(), body.size()))
            return std::nullopt;
        return std::make_pair(header, std::move(body));
    }
    // The hello's answer: its status, or nullopt when the server just closed.
    std::optional<NTSTATUS> hello()
    {
        wire::Hello hello{wire::kVersion, 64};
        send(wire::Type::Hello, 0, &hello, sizeof(hello)); // a refusal is read even if this failed
        auto reply = read();
        if (!reply || reply->first.type != static_cast<uint16_t>(wire::Type::HelloReply) ||
            reply->second.size() != sizeof(wire::HelloReply))
            return std::nullopt;
        wire::HelloReply answer;
        std::memcpy(&answer, reply->second.data(), sizeof(answer));
        return answer.status;
    }
    // Opens a device; its file id, or 0.
    uint64_t create(const std::string &name)
    {
        wire::Create create{GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE,
                            OPEN_EXISTING,
                            0,
                            1,
                            static_cast<uint32_t>(name.size()),
                            0};
        std::vector<char> body(sizeof(create) + name.size());
        std::memcpy(body.data(), &create, sizeof(create));
        std::memcpy(body.data() + sizeof(create), name.data(), name.size());
        if (!send(wire::Type::Create, 1, body.data(), body.size()))
            return 0;
        auto reply = read();
        wire::CreateReply answer{};
        if (!reply || reply->second.size() != sizeof(answer))
            return 0;
        std::memcpy(&answer, reply->second.data(), sizeof(answer));
        return NT_SUCCESS(answer.status) ? answer.file : 0;
    }
    // An overlapped kPend request of that tag, whose reply is not read here.
    bool pend(uint64_t file, uint64_t request, uint32_t tag)
    {
        wire::Io io{file, 1, 0, kPend, sizeof(PendRequest), 8, 0};
        PendRequest pend{tag};
        char body[sizeof(io) + sizeof(pend)];
        std::memcpy(body, &io, sizeof(io));
        std::memcpy(body + sizeof(io), &pend, sizeof(pend));
        return send(wire::Type::Control, request, body, sizeof(body));
    }

  private:
    bool readAll(void *buffer, size_t size)
    {
        auto *p = static_cast<char *>(buffer);
        while (size)
        {
            ssize_t got = ::recv(fd_, p, size, 0);
            if (got <= 0)
                return false;
            p += got;
            size -= static_cast<size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
};

// Memory to share with the host: a memfd of `size` bytes, sealed against shrinking unless told not
// to, and mapped here.
struct SharedMemory
{
    explicit SharedMemory(size_t size, bool sealed = true) : size(size)
    {
        fd = ::memfd_create("bridge-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
            (sealed && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0))
            return;
        void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        data = p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
    }
    ~SharedMemory()
    {
        if (data)
            ::munmap(data, size);
        if (fd >= 0)
            ::close(fd);
    }
    size_t size;
    int fd = -1;
    unsigned char *data = nullptr;
};

// The status of a Completed, and whether it came as refused or with its output in the window.
struct Answer
{
    NTSTATUS status = STATUS_PENDING;
    bool notSent = false;
    bool inWindow = false;
};
std::optional<Answer> answerOf(const std::optional<std::pair<wire::FrameHeader, std::vector<char>>> &frame)
{
    wire::Completed completed;
    if (!frame || frame->first.type != static_cast<uint16_t>(wire::Type::Completed) ||
        frame->second.size() != sizeof(completed))
        return std::nullopt;
    std::memcpy(&completed, frame->second.data(), sizeof(completed));
    return Answer{completed.status, (frame->first.flags & wire::kNotSent) != 0,
                  (frame->first.flags & wire::kInWindow) != 0};
}

class HostilePeerTest : public BridgeTest
{
  protected:
    // The fixture's server again, with these caps.
    void restart(plat::bridge::ServerLimits limits)
    {
        server->shutdown();
        plat::bridge::ServerOptions options;
        options.socketPath = socketPath();
        options.limits = limits;
        server = std::make_unique<plat::bridge::Server>(options);
        ASSERT_EQ(server->start(), STATUS_SUCCESS);
    }
    std::filesystem::path socketPath() const
    {
        return dir.path() / "run" / "kernel.sock";
    }
    // A handle of this process's own connection, which must keep working whatever others do.
    bool stillServed(HANDLE h)
    {
        FillRequest fill{7, 4, 0};
        unsigned char out[8] = {};
        DWORD bytes = 0;
        return DeviceIoControl(h, kFillBuffered, &fill, sizeof(fill), out, sizeof(out), &bytes, nullptr) &&
               bytes == 4 && out[0] == 7;
    }
};

// A server that stops removes its own socket only: one bound at the same path since is another's.
TEST_F(HostilePeerTest, AServerThatStopsLeavesAnotherServersSocket)
{
    std::filesystem::remove(socketPath());
    plat::bridge::Server other(plat::bridge::ServerOptions{socketPath(), {}});
    ASSERT_EQ(other.start(), STATUS_SUCCESS);
    server->shutdown();
    EXPECT_TRUE(std::filesystem::exists(socketPath()));
    {
        RawClient client(socketPath());
        EXPECT_EQ(client.hello(), STATUS_SUCCESS);
    }
    other.shutdown();
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(HostilePeerTest, AFrameLargerThanItsTypeAllowsEndsItsConnectionAtOnce)
{
    HANDLE h = open(L"BridgeBuffered");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case
    {
        const char *what;
        bool helloFirst;
        wire::Type type;
        uint32_t announced;
    } cases[] = {
        {"the largest frame before the hello", false, wire::Type::Hello, wire::kMaxFrame},
        {"a hello one byte too long", false, wire::Type::Hello,
         sizeof(wire::FrameHeader) + sizeof(wire::Hello) + 1},
        {"another type before the hello", false, wire::Type::Create, sizeof(wire::FrameHeader) + 8},
        {"a name longer than any", true, wire::Type::Create,
         sizeof(wire::FrameHeader) + sizeof(wire::Create) + wire::kMaxNameBytes + 1},
        {"a cancel with a payload", true, wire::Type::Cancel,
         sizeof(wire::FrameHeader) + sizeof(wire::Cancel) + 1},
        {"a type nobody speaks, huge", true, static_cast<wire::Type>(999), wire::kMaxFrame},
    };
    for (const Case &c : cases)
    {
        RawClient client(socketPath());
        if (c.helloFirst)
        {
            ASSERT_EQ(client.hello(), STATUS_SUCCESS) << c.what;
        }
        // Only the header: the server must not wait for, nor make room for, a body it refuses.
        ASSERT_TRUE(client.send(c.type, 5, nullptr, 0, c.announced)) << c.what;
        EXPECT_FALSE(client.read()) << c.what;
    }
    EXPECT_TRUE(stillServed(h));
    CloseHandle(h);
}

TEST_F(HostilePeerTest, ConnectionsAreCappedPerUserWithAClearRefusal)
{
    restart({.connections = 8, .connectionsPerUser = 2});
    HANDLE h = open(L"BridgeBuffered"); // this process's own connection is the user's first
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto second = std::make_unique<RawClient>(socketPath());
    EXPECT_EQ(second->hello(), STATUS_SUCCESS);
    RawClient third(socketPath());
    EXPECT_EQ(third.hello(), STATUS_QUOTA_EXCEEDED);
    EXPECT_TRUE(stillServed(h));

    size_t before = server->processCount();
    second.reset();
    server->waitForProcessCount(before - 1);
    RawClient again(socketPath());
    EXPECT_EQ(again.hello(), STATUS_SUCCESS);
    EXPECT_TRUE(stillServed(h));
    CloseHandle(h);
}

// Connections as another Linux user: counted apart from this user's, and all of them against the
// total. The child speaks the wire with bare system calls, as nothing else is safe after fork.
TEST_F(HostilePeerTest, AnotherUsersConnectionsCountForThemAndTowardsTheTotal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "connecting as another user needs root; "
                        "ConnectionsAreCappedPerUserWithAClearRefusal covers the per-user cap";
    restart({.connections = 4, .connectionsPerUser = 3});
    HANDLE h = open(L"BridgeBuffered");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    RawClient mine(socketPath());
    ASSERT_EQ(mine.hello(), STATUS_SUCCESS); // two of this user's: room for two more in total

    int results[2], go[2];
    ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    sockaddr_un address;
    int folderFd = -1;
    ASSERT_TRUE(wire::socketAddress(socketPath().string(), address, &folderFd));
    pid_t child = ::fork();
    if (child == 0)
    {
        ::close(go[1]);
        ::close(results[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(125);
        for (int i = 0; i < 4; ++i)
        {
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
            {
                struct
                {
                    wire::FrameHeader header;
                    wire::Hello hello;
                } frame{{sizeof(frame), static_cast<uint16_t>(wire::Type::Hello), 0, 0},
                        {wire::kVersion, 64}};
                struct
                {
                    wire::FrameHeader header;
                    wire::HelloReply reply;
                } answer{};
                // A refusal may close the connection before the hello is sent: read it regardless.
                (void)!::send(fd, &frame, sizeof(frame), MSG_NOSIGNAL);
                if (::recv(fd, &answer, sizeof(answer), MSG_WAITALL) == sizeof(answer))
                    status = answer.reply.status;
            }
            (void)!::write(results[1], &status, sizeof(status));
        }
        char byte;
        (void)!::read(go[0], &byte, 1); // holds its connections until the test is done looking
        ::_exit(0);
    }
    if (folderFd >= 0)
        ::close(folderFd);
    ::close(results[1]);
    ::close(go[0]);
    NTSTATUS statuses[4] = {};
    for (NTSTATUS &status : statuses)
        ASSERT_EQ(::read(results[0], &status, sizeof(status)), static_cast<ssize_t>(sizeof(status)));
    EXPECT_EQ(statuses[0], STATUS_SUCCESS);
    EXPECT_EQ(statuses[1], STATUS_SUCCESS);
    EXPECT_EQ(statuses[2], STATUS_INSUFFICIENT_RESOURCES); // the total is reached
    EXPECT_EQ(statuses[3], STATUS_INSUFFICIENT_RESOURCES);
    RawClient over(socketPath());
    EXPECT_EQ(over.hello(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(stillServed(h));
    ::close(go[1]);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    CloseHandle(h);
}

TEST_F(HostilePeerTest, AConnectionWithTooMuchInFlightIsNotReadUntilRepliesGoOut)
{
    struct Case
    {
        const char *what;
        plat::bridge::ServerLimits limits;
        size_t admitted; // requests the driver gets before the reader holds back
    } cases[] = {
        {"requests", {.requestsInFlight = 3}, 3},
        {"bytes", {.bytesInFlight = 1}, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        restart(c.limits);
        RawClient client(socketPath());
        ASSERT_EQ(client.hello(), STATUS_SUCCESS);
        uint64_t file = client.create("BridgeBuffered");
        ASSERT_NE(file, 0u);
        constexpr uint32_t kSent = 6;
        for (uint32_t tag = 1; tag <= kSent; ++tag)
            ASSERT_TRUE(client.pend(file, 100 + tag, tag));
        waitForPending(c.admitted);
        server->waitForHeldConnections(1);
        EXPECT_EQ(pendingCount(), c.admitted);
        // Answered in the order sent, the rest is read and reaches the driver in turn.
        for (uint32_t tag = 1; tag <= kSent; ++tag)
        {
            waitForPending(1);
            while (!completePending(tag, STATUS_SUCCESS, 0))
                std::this_thread::yield();
        }
        for (uint32_t i = 0; i < kSent; ++i)
        {
            auto reply = client.read();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->first.type, static_cast<uint16_t>(wire::Type::Completed));
        }
    }
}

// Frames a user's connections have begun but not finished count together: one that would pass the cap
// waits, holding nothing, until the others are through, and is then read as ever.
TEST_F(HostilePeerTest, TheFramesOneUserIsSendingAreCappedTogether)
{
    constexpr uint32_t kData = 6u << 20;
    restart({.frameBytesPerUser = 8u << 20});
    RawClient first(socketPath()), second(socketPath());
    ASSERT_EQ(first.hello(), STATUS_SUCCESS);
    ASSERT_EQ(second.hello(), STATUS_SUCCESS);
    uint64_t file = first.create("BridgeBuffered");
    ASSERT_NE(file, 0u);
    std::vector<char> body(sizeof(wire::Io) + kData, 0x33);
    wire::Io io{file, 1, 0, 0, kData, 0, 0};
    std::memcpy(body.data(), &io, sizeof(io));
    const auto announced = static_cast<uint32_t>(sizeof(wire::FrameHeader) + body.size());
    // All but the last byte of the first frame (the send returns once the host has read most of it, so
    // it is counted); of the second only its header.
    ASSERT_TRUE(first.send(wire::Type::Write, 10, body.data(), body.size() - 1, announced));
    ASSERT_TRUE(second.send(wire::Type::Write, 20, nullptr, 0, announced));
    server->waitForHeldConnections(1);
    ASSERT_TRUE(first.sendRaw(&body.back(), 1));
    auto reply = answerOf(first.read());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, STATUS_SUCCESS);
    // The second is read now: its file is not one of its own, and it is told so.
    ASSERT_TRUE(second.sendRaw(body.data(), body.size()));
    reply = answerOf(second.read());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, STATUS_INVALID_HANDLE);
    server->waitForHeldConnections(0);
}

TEST_F(HostilePeerTest, AThreadOrDescriptorTheHostCannotGetEndsOnlyThatConnection)
{
    plat::ScopedFaults faults;
    HANDLE h = open(L"BridgeBuffered");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const char *thread : {"reader", "writer"})
    {
        plat::Faults::arm("BridgeThread", 1, STATUS_INSUFFICIENT_RESOURCES, thread);
        RawClient refused(socketPath());
        EXPECT_FALSE(refused.hello()) << thread;
        EXPECT_TRUE(stillServed(h)) << thread;
    }

    // Out of descriptors, the acceptor waits on the clock before it tries again, rather than spin.
    plat::ScopedVirtualClock virtualClock;
    plat::Clock &clock = plat::Clock::get();
    plat::Faults::arm("BridgeAccept", 1, STATUS_INSUFFICIENT_RESOURCES);
    RawClient waiting(socketPath());
    std::optional<NTSTATUS> answer;
    std::thread hello([&] { answer = waiting.hello(); });
    while (!clock.nextDeadline())
        std::this_thread::yield();
    EXPECT_EQ(plat::Faults::fired(), 3u);
    clock.advance(std::chrono::milliseconds(100));
    hello.join();
    EXPECT_EQ(answer, STATUS_SUCCESS);
    EXPECT_TRUE(stillServed(h));
    CloseHandle(h);
}

} // namespace
} // namespace bridge_test

namespace bridge_test
{
namespace
{

// A window holds a client to its own memory: a request whose buffers reach past it or overlap is
// refused before the driver sees it, and the connection goes on.
TEST_F(HostilePeerTest, AWindowedRequestNamesOnlyItsOwnWindow)
{
    constexpr uint32_t kSize = 64 << 10;
    RawClient client(socketPath());
    ASSERT_EQ(client.hello(), STATUS_SUCCESS);
    uint64_t file = client.create("BridgeBuffered");
    uint64_t bare = client.create("BridgeBuffered");
    ASSERT_NE(file, 0u);
    ASSERT_NE(bare, 0u);
    SharedMemory memory(kSize);
    ASSERT_NE(memory.data, nullptr);
    ASSERT_TRUE(client.sendWindow(file, kSize, memory.fd));
    FillRequest fill{3, 8, 0};
    std::memcpy(memory.data, &fill, sizeof(fill));

    struct Case
    {
        const char *what;
        wire::Type type;
        uint64_t file;
        uint32_t code, inputLength, outputLength;
        wire::WindowIo place;
        NTSTATUS status;
    } cases[] = {
        {"a read at the window's end", wire::Type::Read, file, 0, 0, 4096, {0, kSize - 4096}, STATUS_SUCCESS},
        {"a read one byte past it",
         wire::Type::Read,
         file,
         0,
         0,
         4097,
         {0, kSize - 4096},
         STATUS_INVALID_PARAMETER},
        {"an offset that wraps",
         wire::Type::Read,
         file,
         0,
         0,
         16,
         {0, 0xFFFFFFF8u},
         STATUS_INVALID_PARAMETER},
        {"a write past it", wire::Type::Write, file, 0, 4096, 0, {kSize - 16, 0}, STATUS_INVALID_PARAMETER},
        {"input and output overlapping",
         wire::Type::Control,
         file,
         kFillBuffered,
         sizeof(fill),
         16,
         {0, 4},
         STATUS_INVALID_PARAMETER},
        {"input and output apart",
         wire::Type::Control,
         file,
         kFillBuffered,
         sizeof(fill),
         16,
         {0, 64},
         STATUS_SUCCESS},
        {"a file without a window", wire::Type::Read, bare, 0, 0, 16, {0, 0}, STATUS_INSUFFICIENT_RESOURCES},
    };
    uint64_t request = 10;
    for (const Case &c : cases)
    {
        ASSERT_TRUE(
            client.windowIo(c.type, c.file, ++request, c.code, c.inputLength, c.outputLength, c.place))
            << c.what;
        auto answer = answerOf(client.read());
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        EXPECT_EQ(answer->notSent, !NT_SUCCESS(c.status)) << c.what;
        EXPECT_EQ(answer->inWindow, NT_SUCCESS(c.status)) << c.what;
    }
    // What the two that went through left where the caller reads it.
    for (uint32_t i = 0; i < 4096; ++i)
        ASSERT_EQ(memory.data[kSize - 4096 + i], readPattern(i)) << i;
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(memory.data[64 + i], 3 + i);
}

// Memory the host could not rely on, or a window frame out of order, ends the connection.
TEST_F(HostilePeerTest, AWindowTheHostCannotRelyOnEndsItsConnection)
{
    constexpr uint32_t kSize = 16 << 10;
    size_t before = server->processCount();
    SharedMemory sealed(kSize), unsealed(kSize, false), shorter(kSize / 2), larger(2 * wire::kMaxWindow);
    struct Case
    {
        const char *what;
        int descriptor;
        uint64_t size;
        bool twice;
    } cases[] = {
        {"no descriptor", -1, kSize, false},
        {"memory its owner may shrink", unsealed.fd, kSize, false},
        {"memory shorter than announced", shorter.fd, kSize, false},
        {"a size that is no whole page", sealed.fd, kSize - 1, false},
        {"a size larger than any window", larger.fd, 2 * wire::kMaxWindow, false},
        {"a second window for the file", sealed.fd, kSize, true},
    };
    for (const Case &c : cases)
    {
        RawClient client(socketPath());
        ASSERT_EQ(client.hello(), STATUS_SUCCESS) << c.what;
        uint64_t file = client.create("BridgeBuffered");
        ASSERT_NE(file, 0u) << c.what;
        if (c.twice)
        {
            ASSERT_TRUE(client.sendWindow(file, c.size, c.descriptor)) << c.what;
        }
        client.sendWindow(file, c.size, c.descriptor);
        EXPECT_FALSE(client.read()) << c.what;
    }
    server->waitForProcessCount(before);
}

// A process's windows past the cap are not mapped: the requests that name them are refused, and the
// windows it has go on working.
TEST_F(HostilePeerTest, WindowsPastTheCapAreNotMapped)
{
    constexpr uint32_t kSize = 4096;
    RawClient client(socketPath());
    ASSERT_EQ(client.hello(), STATUS_SUCCESS);
    SharedMemory memory(kSize);
    std::vector<uint64_t> files;
    for (size_t i = 0; i <= wire::kMaxWindows; ++i)
    {
        files.push_back(client.create("BridgeBuffered"));
        ASSERT_NE(files.back(), 0u);
        ASSERT_TRUE(client.sendWindow(files.back(), kSize, memory.fd));
    }
    ASSERT_TRUE(client.windowIo(wire::Type::Read, files.back(), 1000, 0, 0, 16, {0, 0}));
    auto past = answerOf(client.read());
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(past->notSent);
    ASSERT_TRUE(client.windowIo(wire::Type::Read, files.front(), 1001, 0, 0, 16, {0, 0}));
    auto first = answerOf(client.read());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    EXPECT_EQ(memory.data[15], readPattern(15));
}

} // namespace
} // namespace bridge_test
