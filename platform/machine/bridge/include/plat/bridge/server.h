// The device server: the kernel host's side of the bridge that lets user processes open devices
// and send them requests, as the I/O manager lets a Windows process do.
//
// Each connection is one user process, known to the kernel as a process with a token (from the
// peer's credentials) and a bitness (from its hello). An open ("\\.\Name") resolves to the top of
// the named device's stack after the access check against the device's descriptor; each handle is
// a FILE_OBJECT that saw IRP_MJ_CREATE, sees IRP_MJ_CLEANUP when the handle closes and IRP_MJ_CLOSE
// once its last IRP is done. Every request becomes an IRP with the buffer method the code or the
// device asks for; the caller's buffers are shadowed in the host and lent to the process as user
// regions for the life of the IRP only. Requests never wait for each other: the requests of one
// client thread are dispatched in the order sent, those of different threads independently, and
// they complete in whatever order the drivers complete them.
//
// A process that goes away has every outstanding IRP cancelled and waited for; then each of its file
// objects is cleaned up and closed and the process is destroyed. As on Windows, the wait for
// cancelled IRPs gives up after five minutes (on the clock) and the cleanup goes ahead, so a driver
// that hands its IRPs back only at cleanup delays the teardown but does not hang it. shutdown() does
// the same for every process and closes the connections, so clients see their outstanding requests
// end and their handles fail afterwards. The kernel's token of a process (plat::nt::processToken)
// is a plat::security::Token.
//
// Every server thread is a clock participant, and counts as blocked while it waits for the socket;
// bytes in flight in a socket are invisible to idle detection, so a test waits for a concrete state
// (the driver saw the request, the wait returned) rather than for idle alone.
#pragma once

#include "ntdef.h"
#include "plat/security.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <span>

namespace plat::bridge
{

struct PeerIdentity
{
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

// The user SID the machine gives a Linux user: the built-in Administrator for root, an account of
// its own for every other uid.
plat::security::Sid userSid(uid_t uid);

// What one local user can make the host hold. A connection over a cap is refused in its hello
// (STATUS_QUOTA_EXCEEDED for the user's cap, STATUS_INSUFFICIENT_RESOURCES for the total); a
// connection whose requests in flight reach a cap is not read from until some of them are answered,
// so a client that sends without reading its replies stops itself, not the host.
struct ServerLimits
{
    size_t connections = 256;
    size_t connectionsPerUser = 64;
    size_t requestsInFlight = 4096;           // per connection: requests and calls not yet answered
    size_t bytesInFlight = size_t{256} << 20; // per connection: the buffers of those requests
    // Per local user: the frames their connections are reading (a frame's body is held from its header
    // on). A connection whose frame would pass it is not read on until the user's others are through.
    size_t frameBytesPerUser = size_t{1} << 30;
};

// A connected process as an extension sees it. It outlives the connection: once the process is
// gone, send() answers false.
class Peer
{
  public:
    virtual ~Peer() = default;
    virtual const PeerIdentity &identity() const = 0;
    virtual const plat::security::Token &token() const = 0;
    // One frame to the process; false when it is gone.
    virtual bool send(uint16_t type, uint64_t request, std::span<const char> body) = 0;
};

// What serves the frame types from wire::kFirstExtensionType to wire::kLastExtensionType (the
// service control manager). frame() runs on the connection's reader: it must not block.
class Extension
{
  public:
    virtual ~Extension() = default;
    // False drops the connection, as for a malformed frame.
    virtual bool frame(const std::shared_ptr<Peer> &peer, uint16_t type, uint64_t request,
                       std::span<const char> body) = 0;
    // The process has gone; called once, only for peers that sent a frame to the extension.
    virtual void disconnected(const std::shared_ptr<Peer> &peer) = 0;
};

struct ServerOptions
{
    std::filesystem::path socketPath;
    // Who a connecting process is. Unset: SYSTEM for a registered service process, an elevated
    // administrator for root, a standard user for everyone else.
    std::function<plat::security::Token(const PeerIdentity &)> identify;
    ServerLimits limits;
    std::shared_ptr<Extension> extension;
};

class Server
{
  public:
    explicit Server(ServerOptions options);
    // Shuts down first if still serving.
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the socket (readable and writable by every user, as any user may open a device whose
    // descriptor allows it) and starts serving. A socket that another live server answers on is
    // STATUS_OBJECT_NAME_COLLISION; a stale one is replaced.
    NTSTATUS start();
    // Stops accepting, ends every process as if it had exited, and removes the socket.
    void shutdown();

    // Answers the host's own queries (message types 60 to 79, even): the reply's payload, and its
    // status in *status. Set before start(); runs on the connection's reader thread, so it must not
    // wait for anything a client does.
    using QueryHandler = std::function<std::string(uint16_t type, std::string_view body, NTSTATUS *status)>;
    void setQueryHandler(QueryHandler handler);

    // Processes that connect from now on with this pid run as SYSTEM (the host's services).
    void registerServiceProcess(pid_t pid);
    void unregisterServiceProcess(pid_t pid);

    // Connected processes that have not been torn down yet.
    size_t processCount() const;
    // Blocks until processCount() is `count` (after a child exits, say).
    void waitForProcessCount(size_t count) const;
    // Blocks until the connected processes hold `count` file objects not yet closed. A file object's
    // window in the host goes with it; its CLOSE may come after the handle's close has returned, once
    // its last IRP is back.
    void waitForOpenFiles(size_t count) const;
    // Requests taken from the processes' rings so far.
    size_t ringRequests() const;
    // Blocks until `count` connections are held back by their requests in flight.
    void waitForHeldConnections(size_t count) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace plat::bridge
