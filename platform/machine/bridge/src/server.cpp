// The server's threads: one acceptor, and per connection a reader (which turns frames into work and
// tears the process down when the peer goes) and a writer (which finishes completed IRPs and sends
// their results, so that completion itself, which may run at DISPATCH_LEVEL inside a driver, never
// touches the socket).
#include "internal.h"

#include "plat/fatal.h"
#include "plat/faults.h"
#include "plat/wstr.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>

namespace plat::bridge
{

using plat::security::Sid;
using plat::security::Token;

Sid userSid(uid_t uid)
{
    return plat::security::machineUserSid(uid);
}

namespace
{

enum class Wait
{
    Ready,
    Stopped,
    Failed,
};

// Waits for `fd` to be readable (or writable), or for the server to stop.
Wait waitFor(int fd, int stopFd, short events)
{
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    for (;;)
    {
        // A client in this process (a test's) rings the poll when it sends.
        int result = plat::Clock::get().pollOutside(fds, 2, -1);
        if (result < 0 && errno == EINTR)
            continue;
        if (result < 0)
            return Wait::Failed;
        if (fds[1].revents)
            return Wait::Stopped;
        if (fds[0].revents)
            return Wait::Ready;
    }
}

} // namespace

bool readAll(int fd, int stopFd, char *buffer, size_t size, std::vector<int> *passed)
{
    while (size)
    {
        if (waitFor(fd, stopFd, POLLIN) != Wait::Ready)
            return false;
        iovec vector{buffer, size};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        if (passed)
        {
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
        }
        ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (passed && got >= 0)
            for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                    for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
                    {
                        int passedFd;
                        std::memcpy(&passedFd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                        passed->push_back(passedFd);
                    }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

namespace
{

std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::filesystem::path &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

template <class T> bool readBody(std::span<const char> body, T &out)
{
    if (body.size() < sizeof(T))
        return false;
    std::memcpy(&out, body.data(), sizeof(T));
    return true;
}

std::span<const char> bytesOf(const void *p, size_t size)
{
    return {static_cast<const char *>(p), size};
}

} // namespace

// ---- the server ----

Server::Server(ServerOptions options) : state_(std::make_unique<State>())
{
    state_->options = std::move(options);
}

Server::~Server()
{
    shutdown();
}

void Server::setQueryHandler(QueryHandler handler)
{
    state_->query = std::move(handler);
}

NTSTATUS Server::start()
{
    State &s = *state_;
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (s.running || s.listenFd >= 0)
            return STATUS_INVALID_DEVICE_STATE;
    }
    sockaddr_un address;
    int folderFd = -1;
    if (!wire::socketAddress(s.options.socketPath.string(), address, &folderFd))
        return STATUS_OBJECT_PATH_INVALID;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        if (folderFd >= 0)
            ::close(folderFd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
    {
        if (errno == EADDRINUSE)
        {
            // A socket file is there: someone answering on it keeps it, a stale one is replaced.
            int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool answered = ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
            ::close(probe);
            if (answered)
                status = STATUS_OBJECT_NAME_COLLISION;
            else if (::unlink(s.options.socketPath.c_str()) != 0 ||
                     ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
                status = STATUS_ACCESS_DENIED;
        }
        else
        {
            status =
                errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_ACCESS_DENIED;
        }
    }
    if (folderFd >= 0)
        ::close(folderFd);
    if (NT_SUCCESS(status) && (::chmod(s.options.socketPath.c_str(), 0666) != 0 || ::listen(fd, 64) != 0))
        status = STATUS_ACCESS_DENIED;
    if (!NT_SUCCESS(status))
    {
        ::close(fd);
        return status;
    }
    s.socketFile = fileIdentity(s.options.socketPath);
    s.listenFd = fd;
    s.stopFd = ::eventfd(0, EFD_CLOEXEC);
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        s.running = true;
    }
    s.acceptor = Clock::get().spawn([&s] { s.acceptLoop(); });
    return STATUS_SUCCESS;
}

void Server::shutdown()
{
    State &s = *state_;
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (!s.running)
            return;
        s.running = false;
        s.changed.notifyAllLocked(); // an acceptor backing off
        for (auto &connection : s.live)
            connection->settled.notifyAllLocked(); // readers held back by their requests
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(s.stopFd, &one, sizeof(one));
    Clock::get().ringExternalPolls();
    s.acceptor.join();
    ::close(s.listenFd);
    // Only its own: a socket another server bound there since is that server's.
    if (s.socketFile && fileIdentity(s.options.socketPath) == s.socketFile)
        ::unlink(s.options.socketPath.c_str());
    {
        std::unique_lock<std::mutex> held(Clock::get().lock());
        s.changed.wait(held, [&] { return s.live.empty(); });
    }
    s.reapFinished();
    s.pool.stop();
    ::close(s.stopFd);
    s.listenFd = -1;
    s.stopFd = -1;
}

void Server::registerServiceProcess(pid_t pid)
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    state_->services.insert(pid);
}

void Server::unregisterServiceProcess(pid_t pid)
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    state_->services.erase(pid);
}

size_t Server::processCount() const
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    return state_->live.size();
}

void Server::waitForProcessCount(size_t count) const
{
    std::unique_lock<std::mutex> held(Clock::get().lock());
    state_->changed.wait(held, [&] { return state_->live.size() == count; });
}

void Server::waitForOpenFiles(size_t count) const
{
    std::unique_lock<std::mutex> held(Clock::get().lock());
    state_->changed.wait(held, [&] {
        size_t open = 0;
        for (const auto &connection : state_->live)
        {
            std::lock_guard<BriefLock> guard(connection->books);
            open += connection->files.size();
        }
        return open == count;
    });
}

size_t Server::ringRequests() const
{
    return state_->ringTaken.load();
}

void Server::waitForHeldConnections(size_t count) const
{
    std::unique_lock<std::mutex> held(Clock::get().lock());
    state_->changed.wait(held, [&] { return state_->held == count; });
}

Token Server::State::identify(const PeerIdentity &peer)
{
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (services.count(peer.pid))
            return Token::system();
    }
    if (options.identify)
        return options.identify(peer);
    if (peer.uid == 0)
        return Token::elevatedAdministrator(userSid(0));
    return Token::standardUser(userSid(peer.uid));
}

void Server::State::acceptLoop()
{
    for (;;)
    {
        if (waitFor(listenFd, stopFd, POLLIN) != Wait::Ready)
            return;
        int fd = NT_SUCCESS(Faults::hit("BridgeAccept")) ? ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)
                                                         : (errno = EMFILE, -1);
        reapFinished();
        if (fd < 0)
        {
            // Out of descriptors or memory, the connection waits in the backlog; trying again at
            // once would only spin. Connected clients are served meanwhile.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                if (!backOff())
                    return;
            continue;
        }
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        {
            ::close(fd);
            continue;
        }
        // Nothing that fails for one connection ends the host: it ends that connection.
        try
        {
            NTSTATUS admitted;
            {
                std::lock_guard<std::mutex> guard(Clock::get().lock());
                admitted = admitLocked(credentials.uid);
            }
            if (!NT_SUCCESS(admitted))
            {
                refuseConnection(fd, admitted);
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->server = this;
            connection->fd = fd;
            connection->peer = {credentials.pid, credentials.uid, credentials.gid};
            connection->token = identify(connection->peer);
            Connection *c = connection.get();
            {
                std::lock_guard<std::mutex> guard(Clock::get().lock());
                live.push_back(std::move(connection));
                changed.notifyAllLocked();
            }
            try
            {
                // The writer starts with the hello: a connection that never says it costs one thread.
                if (!NT_SUCCESS(Faults::hit("BridgeThread", "reader")))
                    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                c->reader = Clock::get().spawn([c] { c->readLoop(); });
            }
            catch (const std::exception &)
            {
                std::lock_guard<std::mutex> guard(Clock::get().lock());
                live.remove_if([c](const std::unique_ptr<Connection> &p) { return p.get() == c; });
                changed.notifyAllLocked();
                throw;
            }
        }
        catch (const std::exception &)
        {
            ::close(fd);
        }
    }
}

void Server::State::reapFinished()
{
    std::vector<std::unique_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        done.swap(finished);
    }
    for (auto &connection : done)
        connection->reader.join();
}

// ---- a connection ----

bool Connection::send(wire::Type type, uint16_t flags, uint64_t request,
                      std::span<const std::span<const char>> parts)
{
    wire::FrameHeader header{sizeof(wire::FrameHeader), static_cast<uint16_t>(type), flags, request};
    std::vector<iovec> vectors;
    vectors.push_back({&header, sizeof(header)});
    for (std::span<const char> part : parts)
    {
        if (part.empty())
            continue;
        vectors.push_back({const_cast<char *>(part.data()), part.size()});
        header.length += static_cast<uint32_t>(part.size());
    }
    std::lock_guard<std::mutex> guard(sendLock);
    if (sendBroken)
        return false;
    size_t first = 0;
    while (first < vectors.size())
    {
        msghdr message{};
        message.msg_iov = &vectors[first];
        message.msg_iovlen = vectors.size() - first;
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        // A client that reads nothing holds this thread only until the server stops.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            waitFor(fd, server->stopFd, POLLOUT) == Wait::Ready)
            continue;
        if (sent < 0)
        {
            sendBroken = true; // the process is gone; its requests still finish here
            return false;
        }
        auto left = static_cast<size_t>(sent);
        while (first < vectors.size() && left >= vectors[first].iov_len)
            left -= vectors[first++].iov_len;
        if (left)
        {
            vectors[first].iov_base = static_cast<char *>(vectors[first].iov_base) + left;
            vectors[first].iov_len -= left;
        }
    }
    if (peer.pid == ::getpid())
        Clock::get().ringExternalPolls(); // the client's wait is outside the clock, in this process
    return true;
}

void Connection::done()
{
    // This may be the last of the connection's work, on a thread its teardown does not join (a pool
    // worker): once `busy` is 0 the teardown may go on and free the connection, so nothing of it is
    // touched after. With a waiter counted, the count goes down under the clock's lock as well, which
    // the waiter needs before it can see it.
    {
        std::lock_guard<BriefLock> guard(books);
        if (!settled.mayHaveWaiters())
        {
            --busy;
            return;
        }
    }
    std::lock_guard<std::mutex> clock(Clock::get().lock());
    {
        std::lock_guard<BriefLock> guard(books);
        --busy;
    }
    settled.notifyAllLocked();
}

void Connection::submit(uint64_t thread, std::function<void()> task)
{
    {
        std::lock_guard<BriefLock> guard(books);
        ++busy;
    }
    server->pool.submit({this, thread}, [this, task = std::move(task)] {
        task();
        done();
    });
}

namespace
{
// Frames this small are not counted against their user: they are gone in one read.
constexpr size_t kSmallFrame = size_t{1} << 20;
} // namespace

void Connection::readLoop()
{
    std::vector<char> body;
    for (;;)
    {
        if (!waitForRoom())
            break;
        for (int passedFd : passed)
            ::close(passedFd); // came with a frame that takes none
        passed.clear();
        wire::FrameHeader header;
        // A descriptor comes with the first byte of the frame it belongs to.
        if (!readAll(fd, server->stopFd, reinterpret_cast<char *>(&header), sizeof(header), &passed))
            break;
        if (header.length < sizeof(header) ||
            header.length - sizeof(header) > maxFrameBody(static_cast<wire::Type>(header.type), process))
            break;
        // A large body is counted against its user's frames from the header on: a frame sent but for
        // its last byte holds its memory as long as the sender likes.
        const size_t size = header.length - sizeof(header);
        const size_t counted = size > kSmallFrame ? size : 0;
        if (counted && !reserveFrame(counted))
            break;
        bool handled = readFrameBody(size, body);
        try
        {
            handled = handled && handleFrame(header, body);
        }
        catch (const std::exception &)
        {
            // A thread or memory the host could not get ends this connection only.
            handled = false;
        }
        if (counted)
        {
            std::vector<char>().swap(body);
            releaseFrame(counted);
        }
        if (!handled)
            break;
    }
    for (int passedFd : passed)
        ::close(passedFd);
    passed.clear();
    teardown();
}

bool Connection::handleFrame(const wire::FrameHeader &header, std::span<const char> body)
{
    auto type = static_cast<wire::Type>(header.type);
    if (!process && type != wire::Type::Hello)
        return false;
    switch (type)
    {
    case wire::Type::Hello: {
        wire::Hello hello;
        if (process || !readBody(body, hello))
            return false;
        wire::HelloReply reply{STATUS_SUCCESS, 0};
        if (hello.version != wire::kVersion || (hello.pointerBits != 32 && hello.pointerBits != 64))
            reply.status = STATUS_NOT_SUPPORTED;
        if (NT_SUCCESS(reply.status))
        {
            if (!NT_SUCCESS(Faults::hit("BridgeThread", "writer")))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            writer = Clock::get().spawn([this] { writeLoop(); });
            is32Bit = hello.pointerBits == 32;
            // The kernel's view of the process; its token is this connection's Token.
            process = plat::nt::createProcess(static_cast<ULONG>(peer.pid), is32Bit, &*token);
        }
        std::span<const char> parts[] = {bytesOf(&reply, sizeof(reply))};
        send(wire::Type::HelloReply, 0, header.request, parts);
        return NT_SUCCESS(reply.status);
    }
    case wire::Type::Create: {
        wire::Create create;
        if (!readBody(body, create) || create.nameBytes > wire::kMaxNameBytes ||
            body.size() != sizeof(create) + create.nameBytes)
            return false;
        std::wstring name =
            plat::utf8ToWide(std::string_view(body.data() + sizeof(create), create.nameBytes));
        uint64_t request = header.request;
        submit(create.thread,
               [this, request, create, name = std::move(name)] { open(request, create, name); });
        return true;
    }
    case wire::Type::Control:
    case wire::Type::Read:
    case wire::Type::Write: {
        wire::Io io;
        if (!readBody(body, io))
            return false;
        bool protocolError = false;
        startIo(header, io, body.subspan(sizeof(io)), protocolError);
        return !protocolError;
    }
    case wire::Type::Window: {
        wire::Window window;
        return body.size() == sizeof(window) && readBody(body, window) && attachWindow(window);
    }
    case wire::Type::Ring:
        // Only a process of its own: in this one the ring's sleeps would hide from the clock.
        return peer.pid == ::getpid() ? body.empty() : attachRing(body);
    case wire::Type::Cancel: {
        wire::Cancel request;
        if (!readBody(body, request))
            return false;
        cancel(request, header.request);
        return true;
    }
    case wire::Type::Identity:
        return answerIdentity(header, body);
    case wire::Type::Close: {
        wire::Close request;
        if (!readBody(body, request))
            return false;
        uint64_t id = header.request;
        uint64_t file = request.file;
        submit(request.thread, [this, id, file] { close(id, file); });
        return true;
    }
    default:
        if (header.type < wire::kFirstQuery || header.type > wire::kLastQuery || (header.type & 1))
            return extensionFrame(header, body);
        {
            wire::QueryReply reply{STATUS_NOT_SUPPORTED, 0};
            std::string payload;
            if (server->query)
                payload =
                    server->query(header.type, std::string_view(body.data(), body.size()), &reply.status);
            std::span<const char> parts[] = {bytesOf(&reply, sizeof(reply)),
                                             {payload.data(), payload.size()}};
            send(static_cast<wire::Type>(header.type + 1), 0, header.request, parts);
        }
        return true;
    }
}

void Connection::writeLoop()
{
    for (;;)
    {
        Request *request = nullptr;
        {
            std::unique_lock<std::mutex> held(Clock::get().lock());
            writerWake.wait(held, [&] { return !completed.empty() || writerStop; });
            if (completed.empty())
                return;
            request = completed.front();
            completed.pop_front();
        }
        finish(request);
    }
}

void Connection::teardown()
{
    extensionGone();
    // What the process left running is cancelled, as thread exit cancels a thread's IRPs; what it
    // left queued never reaches a driver.
    {
        std::lock_guard<BriefLock> guard(books);
        closing = true;
    }
    cancelAll();
    // The ring thread may be inside a driver with a request of the process: cancelled above, or, if
    // it took one since, below.
    stopRing();
    cancelAll();
    // Windows gives cancelled IRPs five minutes before it closes the handles anyway; a driver that
    // holds an IRP until its file object is cleaned up gets it back that way.
    std::optional<Ticks> deadline = Clock::get().now() + 300 * kTicksPerSecond;
    {
        std::unique_lock<std::mutex> held(Clock::get().lock());
        settled.waitUntil(
            held,
            [&] {
                std::lock_guard<BriefLock> guard(books);
                return busy == 0;
            },
            deadline);
    }
    std::vector<uint64_t> open;
    {
        std::lock_guard<BriefLock> guard(books);
        for (auto &[id, file] : files)
            open.push_back(id);
    }
    for (uint64_t id : open)
        cleanupAndClose(id); // each file is closed once its last IRP is back
    {
        std::unique_lock<std::mutex> held(Clock::get().lock());
        settled.wait(held, [&] {
            std::lock_guard<BriefLock> guard(books);
            return busy == 0 && files.empty();
        });
    }
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        writerStop = true;
        writerWake.notifyAllLocked();
    }
    if (writer.joinable())
        writer.join();
    if (process)
        plat::nt::destroyProcess(process);
    process = nullptr;

    std::lock_guard<std::mutex> guard(Clock::get().lock());
    ::close(fd);
    fd = -1;
    if (peer.pid == ::getpid())
        Clock::get().ringExternalPolls();
    for (auto it = server->live.begin(); it != server->live.end(); ++it)
        if (it->get() == this)
        {
            server->finished.push_back(std::move(*it));
            server->live.erase(it);
            break;
        }
    server->changed.notifyAllLocked();
}

} // namespace plat::bridge
