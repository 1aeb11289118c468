// What one connection, and one local user, can make the host hold: connections per user and in
// total, the size of each frame by its type, the requests and bytes in flight per connection.
#include "internal.h"

#include <algorithm>

namespace plat::bridge
{

size_t maxFrameBody(wire::Type type, bool helloDone)
{
    if (!helloDone)
        return type == wire::Type::Hello ? sizeof(wire::Hello) : 0;
    switch (type)
    {
    case wire::Type::Hello:
        return sizeof(wire::Hello);
    case wire::Type::Create:
        return sizeof(wire::Create) + wire::kMaxNameBytes;
    case wire::Type::Control:
    case wire::Type::Read:
    case wire::Type::Write:
        return sizeof(wire::Io) + 2 * size_t{wire::kMaxBuffer} +
               wire::kMaxRegions * (sizeof(wire::Region) + size_t{wire::kMaxBuffer});
    case wire::Type::Window:
        return sizeof(wire::Window);
    case wire::Type::Ring:
        return 0;
    case wire::Type::Cancel:
        return sizeof(wire::Cancel);
    case wire::Type::Close:
        return sizeof(wire::Close);
    case wire::Type::Identity:
        return sizeof(wire::Identity);
    default:
        // A type this table does not name carries small records; one that needs more says so here.
        return 64u << 10;
    }
}

void refuseConnection(int fd, NTSTATUS status)
{
    // Sent in the hello reply's place: the client reads it as the answer to its hello.
    wire::FrameHeader header{sizeof(wire::FrameHeader) + sizeof(wire::HelloReply),
                             static_cast<uint16_t>(wire::Type::HelloReply), 0, 0};
    wire::HelloReply reply{status, 0};
    char frame[sizeof(header) + sizeof(reply)];
    std::memcpy(frame, &header, sizeof(header));
    std::memcpy(frame + sizeof(header), &reply, sizeof(reply));
    (void)::send(fd, frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

NTSTATUS Server::State::admitLocked(uid_t uid) const
{
    size_t total = live.size();
    size_t ofUser = static_cast<size_t>(
        std::count_if(live.begin(), live.end(), [uid](const auto &c) { return c->peer.uid == uid; }));
    if (ofUser >= options.limits.connectionsPerUser)
        return STATUS_QUOTA_EXCEEDED;
    if (total >= options.limits.connections)
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

bool Server::State::backOff()
{
    Ticks until = Clock::get().now() + kTicksPerSecond / 10;
    std::unique_lock<std::mutex> held(Clock::get().lock());
    changed.waitUntil(
        held, [&] { return !running; }, until);
    return running;
}

bool Connection::waitForRoom()
{
    const ServerLimits &limits = server->options.limits;
    std::unique_lock<std::mutex> held(Clock::get().lock());
    auto room = [&] {
        if (!server->running)
            return true;
        std::lock_guard<BriefLock> guard(books);
        return static_cast<size_t>(busy) < limits.requestsInFlight && bytesInFlight < limits.bytesInFlight;
    };
    if (!room())
    {
        ++server->held;
        server->changed.notifyAllLocked();
        settled.wait(held, room);
        --server->held;
        server->changed.notifyAllLocked();
    }
    return server->running;
}

bool Connection::reserveFrame(size_t size)
{
    const size_t cap = server->options.limits.frameBytesPerUser;
    std::unique_lock<std::mutex> held(Clock::get().lock());
    auto room = [&] {
        auto it = server->frameBytes.find(peer.uid);
        return !server->running || it == server->frameBytes.end() || it->second + size <= cap;
    };
    // Waiting, the connection holds none of it: the user's frames being read go on.
    if (!room())
    {
        ++server->held;
        server->changed.notifyAllLocked();
        server->changed.wait(held, room);
        --server->held;
        server->changed.notifyAllLocked();
    }
    if (!server->running)
        return false;
    server->frameBytes[peer.uid] += size;
    return true;
}

void Connection::releaseFrame(size_t size)
{
    std::lock_guard<std::mutex> guard(Clock::get().lock());
    auto it = server->frameBytes.find(peer.uid);
    if (it != server->frameBytes.end() && (it->second -= size) == 0)
        server->frameBytes.erase(it);
    server->changed.notifyAllLocked();
}

bool Connection::readFrameBody(size_t size, std::vector<char> &body)
{
    // A large body grows with what arrives; a connection keeps no more than a small one between frames.
    constexpr size_t kStep = size_t{1} << 20;
    if (body.capacity() > kStep)
        std::vector<char>().swap(body);
    body.clear();
    while (body.size() < size)
    {
        size_t got = body.size();
        size_t step = std::min(size - got, kStep);
        body.resize(got + step);
        if (!readAll(fd, server->stopFd, body.data() + got, step))
            return false;
    }
    return true;
}

} // namespace plat::bridge
