// Named pipes of the machine, over Unix stream sockets.
//
// A pipe NAME is the folder run/pipes/<NAME, folded and escaped>/ of the machine, made by the
// pipe's first creator (mode 0755: only its user adds instances). In it, "lock" carries byte locks
// (byte_locks.h):
//   byte 0         exclusive while an instance is made or goes
//   byte 1 + k     held by instance k for its life
//   byte 1024 + k  held by instance k while it listens (a client may connect)
// "info" records what the first instance set (instance limit, type, default time-out, descriptor),
// and "k.sock" is instance k's listening socket. A folder without a live instance is stale: the
// next creator replaces it whole, so nothing another user left there is taken over.
//
// Each instance has an acceptor thread. A client connects to an instance's socket and sends a
// hello (the access it wants and its quality of service); the acceptor answers busy unless the
// instance listens, checks the client's token (from the socket's peer credentials, through the
// kernel host) and access against the pipe's descriptor, and on success the connection is the
// instance's. Messages travel as a u32 length and the bytes; a read takes what fits of the current
// message and leaves the rest for the next read. Overlapped reads that must wait run on a worker
// thread that an eventfd cancels; overlapped writes and connects complete without one.
#include "pipes.h"

#include "byte_locks.h"
#include "device_link.h"
#include "identity_internal.h"
#include "named_objects.h"
#include "security_attributes.h"
#include "win_paths.h"

#include "plat/win32/identity.h"
#include "winbase_pipe.h"

#include "ntrtl.h"
#include "plat/faults.h"
#include "plat/security.h"
#include "plat/wstr.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32::pipes
{
namespace
{

using plat::security::Token;

constexpr uint32_t kHelloMagic = 0x50495045; // "EPIP"
constexpr int kMaxInstances = 255;
constexpr int64_t kGuardByte = 0;
// Instance k runs from 0 to 254, so the life bytes are 1 to 255 and the listening bytes 1024 to
// 1278. The two ranges and the guard byte must stay apart if kMaxInstances grows.
constexpr int64_t kInstanceBase = 1;
constexpr int64_t kListeningBase = 1024;
constexpr size_t kMaxPipeName = 256;
constexpr int kHelloLimitMs = 5000; // a peer that connects and says nothing is dropped
// When this many connections still owe their hello, the next one accepted pushes out the oldest.
constexpr size_t kMaxPendingHellos = 64;
constexpr int kListenBacklog = 128;
// Used when the first creator passes a time-out of 0, and by WaitNamedPipeW when "info" cannot be
// read.
constexpr DWORD kDefaultWaitMs = 50;

#pragma pack(push, 1)
// Sent as raw bytes, 16 in all, from openClient to the acceptor. Both processes must agree on this
// layout, which is why it is packed and made of fixed-width fields; the byte order is the
// machine's own, since both ends run on it.
struct Hello
{
    uint32_t magic;
    uint32_t desiredAccess;
    uint32_t quality; // the SECURITY_ flags of CreateFileW
    uint32_t reserved;
};
// The acceptor's one answer to a hello. On success the client takes the message type from pipeMode
// and keeps serverPid for GetNamedPipeServerProcessId; the channel's length-prefixed messages
// follow on the same socket.
struct HelloReply
{
    uint32_t error; // Win32
    uint32_t pipeMode;
    uint32_t serverPid;
    uint32_t reserved;
};
#pragma pack(pop)

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

HANDLE failHandle(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// ---- names and folders ----

std::optional<fs::path> pipesFolder()
{
    return locks::sharedRunFolder("pipes");
}

// Pipe names are case-insensitive: the folded name.
std::string folderNameOf(std::wstring_view name)
{
    std::wstring folded;
    // Folding comes before escaping, so "Foo" and "FOO" lead to one folder and therefore to one
    // pipe. The limit of 200 keeps the result under the 255 bytes Linux allows in a file name.
    for (wchar_t c : name)
        folded += plat::upcase(c);
    return named::fileNameOf(plat::wideToUtf8(folded), 200);
}

// "\\.\pipe\NAME" or "pipe\NAME" to NAME; false for anything else.
bool pipeNameOf(std::wstring_view path, std::wstring &name)
{
    constexpr std::wstring_view kDevice = L"\\\\.\\";
    if (path.substr(0, kDevice.size()) == kDevice)
        path.remove_prefix(kDevice.size());
    constexpr std::wstring_view kPipe = L"pipe\\";
    // The size test comes first, so "pipe\" with nothing after it is refused. For example
    // "\\.\pipe\abc" loses its first four characters, then "pipe\", and leaves "abc".
    if (path.size() <= kPipe.size() || !plat::equalsNoCase(path.substr(0, kPipe.size()), kPipe))
        return false;
    path.remove_prefix(kPipe.size());
    if (path.empty() || path.size() > kMaxPipeName)
        return false;
    name.assign(path);
    return true;
}

// What the first instance of a name fixes for the later ones. It is written while no instance
// lives and the guard byte is held; later creators and WaitNamedPipeW read it back.
struct PipeInfo
{
    int maxInstances = 1;
    DWORD pipeMode = 0;
    DWORD defaultTimeout = kDefaultWaitMs;
    std::wstring sddl;
};

bool readInfo(const fs::path &folder, PipeInfo &info)
{
    std::ifstream in(folder / "info");
    std::string sddl;
    // The fields are split at white space, in the order writeInfo puts them out. On failure info
    // may be partly filled, so callers use it only after true.
    if (!(in >> info.maxInstances >> info.pipeMode >> info.defaultTimeout) || !(in >> sddl))
        return false;
    info.sddl = plat::utf8ToWide(sddl);
    return true;
}

bool writeInfo(const fs::path &folder, const PipeInfo &info)
{
    // Written under another name and renamed into place, so a reader that holds no lock, such as
    // WaitNamedPipeW, finds either the old file or the new one under "info".
    fs::path temporary = folder / "info.new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << info.maxInstances << ' ' << info.pipeMode << ' ' << info.defaultTimeout << '\n'
            << plat::wideToUtf8(info.sddl) << '\n';
        if (!out)
            return false;
    }
    ::chmod(temporary.c_str(), 0644);
    return ::rename(temporary.c_str(), (folder / "info").c_str()) == 0;
}

// The probe is a read lock, which the instance's write lock refuses. Callers ask through their own
// open of the lock file, not the instance's lockFd. The kernel drops the lock of a process that
// dies, so a crashed instance counts as gone.
bool instanceLive(int lockFd, int k)
{
    return locks::heldElsewhere(lockFd, F_RDLCK, kInstanceBase + k) != F_UNLCK;
}

bool instanceListening(int lockFd, int k)
{
    return locks::heldElsewhere(lockFd, F_RDLCK, kListeningBase + k) != F_UNLCK;
}

fs::path socketPathOf(const fs::path &folder, int k)
{
    return folder / (std::to_string(k) + ".sock");
}

// ---- waiting on sockets ----

enum class Ready
{
    // Also reported for a closed peer, a socket error and a failed poll: the recv() that follows
    // finds out which it is.
    Data,
    Cancelled,
    TimedOut,
};

// Rounded up, as poll() rounds its time-out: a wait for what this returns ends at the deadline or after
// it, never a millisecond before, so a limit that ran out is seen as run out.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    // With 0.4 ms left this gives 1, and with the deadline passed it gives 0, which callers take
    // as time run out.
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
}

// Waits until fd is readable (or closed), or `cancelFd` readable; limitMs < 0 waits for ever.
// Whatever a thread of this process does to a pipe rings the wait (ringLocalWaits), so a peer or a
// cancel from here is seen through the clock.
Ready waitReadable(int fd, int cancelFd, int limitMs = -1)
{
    // For a negative limit this deadline lies in the past, but it is not consulted: waitMs stays
    // -1.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;)
    {
        int waitMs = -1;
        if (limitMs >= 0)
            waitMs = millisecondsUntil(deadline);
        // poll() skips an entry whose descriptor is negative, so a cancelFd of -1 simply means
        // that nothing can cancel the wait.
        pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        // The other end's bytes are input the clock cannot foresee, unless they come from here.
        int ready = Clock::get().pollOutside(fds, 2, waitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return Ready::TimedOut;
        // A cancel wins over data that is ready at the same moment. A failed poll goes out as
        // Data, so that the caller's recv() reports the trouble.
        if (ready < 0 || (cancelFd >= 0 && (fds[1].revents & POLLIN)))
            return ready < 0 ? Ready::Data : Ready::Cancelled;
        if (fds[0].revents)
            return Ready::Data;
    }
}

// After a thread of this process has sent on, shut down or closed a pipe's socket, or set a cancel
// or stop descriptor: the waits of this process look again.
void ringLocalWaits()
{
    Clock::get().ringExternalPolls();
}

// Writers of this process waiting for room: a read here rings them.
std::atomic<int> g_waitingForRoom{0};

// Sends all of it; a full buffer waits for the reader, within limitMs of real time (< 0: no limit).
bool sendAll(int fd, const void *data, size_t size, int limitMs = -1)
{
    auto *bytes = static_cast<const char *>(data);
    const size_t total = size;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (size)
    {
        // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE that could end
        // the process. MSG_DONTWAIT keeps the waiting in pollOutside below, where the clock knows
        // of it.
        ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN)
        {
            pollfd room{fd, POLLOUT, 0};
            int waitMs = limitMs < 0 ? -1 : millisecondsUntil(deadline);
            // Counted just around the wait. Channel::read looks at the count after taking bytes
            // and rings when a writer of this process may be waiting for that room.
            ++g_waitingForRoom;
            int ready = Clock::get().pollOutside(&room, 1, waitMs);
            --g_waitingForRoom;
            if (ready == 0)
                break;
            continue;
        }
        if (sent <= 0)
            break;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    // Rung even when the send stopped half way: a reader in this process has bytes to look at
    // either way. A size of 0 sends nothing, rings nothing and succeeds.
    if (size != total)
        ringLocalWaits();
    return size == 0;
}

// Reads exactly `size` bytes, within limitMs of real time (< 0: no limit); false if the peer
// closed, the time ran out or cancelFd fired.
bool receiveAll(int fd, void *data, size_t size, int cancelFd, int limitMs)
{
    auto *bytes = static_cast<char *>(data);
    while (size)
    {
        // Bytes taken before a failure are not handed back, so after false the stream has lost its
        // place and the connection is good only for closing, which openClient does.
        if (waitReadable(fd, cancelFd, limitMs) != Ready::Data)
            return false;
        ssize_t got = ::recv(fd, bytes, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// ---- one end's connection ----

class Channel
{
  public:
    // Takes over the descriptor. It is closed when the last shared_ptr to the channel goes, so a
    // thread still inside read() or write() cannot find its descriptor number reused for something
    // else.
    explicit Channel(int fd) : fd_(fd)
    {
    }
    ~Channel()
    {
        ::close(fd_);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Ends the traffic while the descriptor stays open: threads waiting in read() or write() wake
    // and see the pipe broken, then let go of their references.
    void shutdown()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ringLocalWaits();
    }

    bool readable() const
    {
        // A time-out of 0 makes this a look, not a wait. True means that a byte, the end of the
        // stream or an error is there; it does not promise a whole message.
        pollfd fd{fd_, POLLIN, 0};
        return ::poll(&fd, 1, 0) == 1;
    }

    // One message, or what fits of it (ERROR_MORE_DATA in message mode); ERROR_BROKEN_PIPE when the
    // other end is gone, ERROR_OPERATION_ABORTED when cancelFd fired.
    DWORD read(void *buffer, DWORD length, bool messageMode, DWORD &got, int cancelFd)
    {
        // Held across the waits too, so that two reads at once cannot take turns at the bytes of
        // one message. The parsing state below belongs to this lock.
        std::lock_guard<std::mutex> guard(readLock_);
        got = 0;
        // Skipped when an earlier read left part of a message. inMessage_ is what lets an empty
        // message through: its header sets remaining_ to 0, the loop ends, and the read succeeds
        // with no bytes instead of going on to the next header.
        while (remaining_ == 0 && !inMessage_)
        {
            // The progress is kept in the object. If a read is cancelled after two of the four
            // header bytes, the next read asks for the other two, and the stream keeps its place.
            while (headerGot_ < sizeof(header_))
            {
                Ready ready = waitReadable(fd_, cancelFd);
                if (ready == Ready::Cancelled)
                    return ERROR_OPERATION_ABORTED;
                ssize_t n = ::recv(fd_, header_ + headerGot_, sizeof(header_) - headerGot_, MSG_DONTWAIT);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (n <= 0)
                    return ERROR_BROKEN_PIPE;
                headerGot_ += static_cast<size_t>(n);
            }
            std::memcpy(&remaining_, header_, sizeof(remaining_));
            headerGot_ = 0;
            inMessage_ = true;
        }
        // Set once a header has been taken whole, even if the read then fails.
        // ImpersonateNamedPipeClient demands it.
        hasRead_ = true;
        auto *bytes = static_cast<char *>(buffer);
        // A 10-byte message read with a 4-byte buffer gives 4, then 4, then 2 bytes; in message
        // mode the first two reads return ERROR_MORE_DATA and the third ERROR_SUCCESS. Byte mode
        // returns success for the three, and it too stops at the end of a message instead of
        // joining it to the next.
        while (remaining_ > 0 && got < length)
        {
            Ready ready = waitReadable(fd_, cancelFd);
            // Bytes already copied have left the socket and would be lost if the read reported an
            // abort, so a cancel that comes after the first of them ends the read with what it
            // has.
            if (ready == Ready::Cancelled)
                return got ? (messageMode ? ERROR_MORE_DATA : ERROR_SUCCESS) : ERROR_OPERATION_ABORTED;
            size_t want = std::min<size_t>(remaining_, length - got);
            ssize_t n = ::recv(fd_, bytes + got, want, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return ERROR_BROKEN_PIPE;
            got += static_cast<DWORD>(n);
            remaining_ -= static_cast<uint32_t>(n);
            if (g_waitingForRoom.load() > 0)
                ringLocalWaits();
        }
        // Only a message taken to its end lets the next read look for a header. Otherwise its
        // remaining bytes would be taken for a length.
        if (remaining_ == 0)
            inMessage_ = false;
        return remaining_ > 0 && messageMode ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }

    // One message; ERROR_NO_DATA when the other end is gone.
    DWORD write(const void *buffer, DWORD length)
    {
        // Keeps the length and its bytes together when several threads write. A length of 0 still
        // sends the header, which the reader sees as an empty message.
        std::lock_guard<std::mutex> guard(writeLock_);
        uint32_t header = length;
        if (!sendAll(fd_, &header, sizeof(header)) || !sendAll(fd_, buffer, length))
            return ERROR_NO_DATA;
        return ERROR_SUCCESS;
    }

    bool hasRead() const
    {
        return hasRead_;
    }

  private:
    const int fd_;
    std::mutex readLock_, writeLock_;
    // Read lock.
    char header_[4] = {};
    size_t headerGot_ = 0;
    uint32_t remaining_ = 0; // bytes of the current message still unread
    bool inMessage_ = false; // a message's header was read and its bytes are being taken
    std::atomic<bool> hasRead_{false};
};

// ---- handles ----

// An overlapped request that has not completed.
struct Op
{
    enum class Kind
    {
        Connect,
        Read,
        Write, // completes before the call returns
    };
    // Decides how a cancel works: a Read is ended by the thread that runs it, the other kinds by
    // the canceller.
    Kind kind;
    // The caller's memory. It must stay valid until completeLocked has stored the final status in
    // it.
    LPOVERLAPPED overlapped;
    // A reference of its own, so the event can still be set if the caller closes its handle
    // meanwhile.
    std::shared_ptr<Event> event;
    long thread;
    int cancelFd = -1; // wakes a read's worker
    ~Op()
    {
        // The op lives as long as the handle's list or the worker refers to it, so a cancel that
        // finds it in the list writes to an open descriptor.
        if (cancelFd >= 0)
            ::close(cancelFd);
    }
};

// What both ends share: the directions and modes, and the list of overlapped requests not yet
// completed. A request enters through startLocked and leaves through completeLocked, both under
// the clock's lock, and must be completed once; one left in the list would make the close of its
// handle wait for ever. The derived classes supply the connection.
class End : public Object
{
  public:
    End(bool overlapped, bool canRead, bool canWrite, bool messageType, bool messageRead)
        : overlapped_(overlapped), canRead_(canRead), canWrite_(canWrite), messageType_(messageType),
          messageRead_(messageRead)
    {
    }

    bool waitable() const override
    {
        return true;
    }
    bool signalledLocked() const override
    {
        // The handle itself can be waited on: starting a request clears it and completing one sets
        // it. GetOverlappedResult falls back on this when the OVERLAPPED has no event.
        return signalled_;
    }

    bool overlapped() const
    {
        return overlapped_;
    }
    bool canRead() const
    {
        return canRead_;
    }
    bool canWrite() const
    {
        return canWrite_;
    }
    bool messageType() const
    {
        return messageType_;
    }
    bool messageRead() const
    {
        return messageRead_.load();
    }
    void setMessageRead(bool message)
    {
        messageRead_ = message;
    }

    // The connection, or null (with the error a call on it gets).
    virtual std::shared_ptr<Channel> channel(DWORD &error) = 0;

    // With the clock's lock: the request ends; its OVERLAPPED, event and this handle say so.
    void completeLocked(const std::shared_ptr<Op> &op, NTSTATUS status, uint64_t information)
    {
        // The count goes first and the status last, because a status other than STATUS_PENDING
        // tells the caller that the request is over. The OVERLAPPED is not touched after that
        // store, since its owner may reuse it at once.
        __atomic_store_n(&op->overlapped->InternalHigh, static_cast<ULONG_PTR>(information),
                         __ATOMIC_RELEASE);
        __atomic_store_n(&op->overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)),
                         __ATOMIC_RELEASE);
        if (op->event)
            op->event->setLocked();
        signalled_ = true;
        signalChangedLocked();
        ops_.remove(op);
        // Wakes cancelAllAndWait, which waits for the list to become empty.
        opsChanged_.notifyAllLocked();
    }

    // With the clock's lock.
    void startLocked(const std::shared_ptr<Op> &op)
    {
        // Runs before the worker starts. If it came later, it could overwrite the final status of
        // a quick read with STATUS_PENDING and reset an event already set.
        __atomic_store_n(&op->overlapped->Internal, static_cast<ULONG_PTR>(STATUS_PENDING), __ATOMIC_RELEASE);
        op->overlapped->InternalHigh = 0;
        if (op->event)
            op->event->resetLocked();
        signalled_ = false;
        ops_.push_back(op);
    }

    // The requests to cancel; false when there is none.
    bool cancel(LPOVERLAPPED overlapped, bool callingThreadOnly)
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        bool found = false;
        for (auto it = ops_.begin(); it != ops_.end();)
        {
            // The iterator moves on before the cancel, because cancelling a connect completes it
            // on the spot and removes its node from the list. A null overlapped matches whatever
            // request is pending.
            std::shared_ptr<Op> op = *it++;
            if ((overlapped && op->overlapped != overlapped) ||
                (callingThreadOnly && op->thread != static_cast<long>(::gettid())))
                continue;
            found = true;
            cancelLocked(op);
        }
        return found;
    }

    // Every request cancelled and ended: what a handle's close waits for.
    void cancelAllAndWait()
    {
        std::unique_lock<std::mutex> held(Clock::get().lock());
        for (auto it = ops_.begin(); it != ops_.end();)
            cancelLocked(*it++);
        // A cancelled read still has to be ended by its worker. The wait gives up the lock so that
        // the worker can do so, and when it returns no request can write to the caller's buffers
        // or OVERLAPPEDs any more.
        opsChanged_.wait(held, [&] { return ops_.empty(); });
    }

  protected:
    virtual void cancelConnectLocked(const std::shared_ptr<Op> &op)
    {
        completeLocked(op, STATUS_CANCELLED, 0);
    }

  private:
    void cancelLocked(const std::shared_ptr<Op> &op)
    {
        if (op->kind == Op::Kind::Read)
        {
            // This only asks: the worker completes the read, perhaps with bytes it already had.
            // Nobody reads the eventfd, so it stays readable and a cancel sent before the worker
            // begins to wait is not lost.
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(op->cancelFd, &one, sizeof(one));
            ringLocalWaits();
        }
        else
            cancelConnectLocked(op);
    }

    const bool overlapped_, canRead_, canWrite_, messageType_;
    std::atomic<bool> messageRead_;
    // Clock lock.
    bool signalled_ = false;
    std::list<std::shared_ptr<Op>> ops_;
    ClockCondition opsChanged_;
};

// The connecting end, made by openClient after the server accepted the hello. Its channel is fixed
// for life, so channel() does not return null. It starts in byte read mode whatever the pipe's
// type; SetNamedPipeHandleState switches it.
class Client : public End
{
  public:
    Client(std::shared_ptr<Channel> channel, bool overlapped, bool canRead, bool canWrite, bool messageType,
           DWORD serverPid)
        : End(overlapped, canRead, canWrite, messageType, false), channel_(std::move(channel)),
          serverPid(serverPid)
    {
    }
    std::shared_ptr<Channel> channel(DWORD &) override
    {
        return channel_;
    }
    void handleClosed() override
    {
        // Overlapped reads are cancelled and waited for first, so they end as aborted, not as
        // broken. The shutdown then wakes a synchronous read in another thread and tells the
        // server.
        cancelAllAndWait();
        channel_->shutdown();
    }

  private:
    const std::shared_ptr<Channel> channel_;

  public:
    const DWORD serverPid;
};

// One instance of a pipe. It is born Listening, serve() makes it Connected, disconnect() makes it
// Disconnected and connect() sets it Listening again; while it listens it holds its listening
// byte. The acceptor thread runs from start() to handleClosed() through all these states, and it
// alone attaches a client. State, channel, client and the pending connect change under the clock's
// lock.
class Server : public End
{
  public:
    enum class State
    {
        Listening,
        Connected,
        Disconnected,
    };

    // The directions are named from the client's side: inbound data flows from client to server,
    // so PIPE_ACCESS_INBOUND is what lets this end read.
    Server(bool overlapped, DWORD openMode, DWORD pipeMode, plat::security::SecurityDescriptor descriptor)
        : End(overlapped, openMode & PIPE_ACCESS_INBOUND, openMode & PIPE_ACCESS_OUTBOUND,
              pipeMode & PIPE_TYPE_MESSAGE, pipeMode & PIPE_READMODE_MESSAGE),
          openMode_(openMode), pipeMode_(pipeMode), descriptor_(std::move(descriptor))
    {
    }
    ~Server() override
    {
        for (int fd : {listenFd, lockFd, stopFd})
            if (fd >= 0)
                ::close(fd);
    }

    fs::path folder;
    // The k of this instance: its place in the byte ranges and the name of its socket. Its slot
    // was chosen under the guard byte.
    int index = -1;
    int listenFd = -1;
    int lockFd = -1; // this instance's own open of the lock file: its bytes
    int stopFd = -1;
    std::thread acceptor;

    std::shared_ptr<Channel> channel(DWORD &error) override
    {
        // The error is set only when there is no connection, so a caller must test the pointer and
        // not the error.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        if (!channel_)
            error = state_ == State::Listening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
        return channel_;
    }

    void start()
    {
        acceptor = Clock::get().spawn([this] { acceptLoop(); });
    }

    void handleClosed() override
    {
        // The acceptor goes first. Once it has been joined no new client can be attached behind
        // the clean-up below, and on its way out it releases a thread blocked in connect().
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd, &one, sizeof(one));
        ringLocalWaits();
        if (acceptor.joinable())
            acceptor.join();
        cancelAllAndWait();
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            channel = std::move(channel_);
            state_ = State::Disconnected;
        }
        if (channel)
            channel->shutdown();
        // The guard byte keeps creators out while the slot is given up. Without it one could take
        // the freed index and bind its socket just before the unlink here, which would then remove
        // the new instance's socket.
        int guardFd = ::open((folder / "lock").c_str(), O_RDWR | O_CLOEXEC);
        if (guardFd >= 0)
            locks::setWait(guardFd, F_WRLCK, kGuardByte);
        ::unlink(socketPathOf(folder, index).c_str());
        locks::clear(lockFd, kListeningBase + index);
        locks::clear(lockFd, kInstanceBase + index);
        if (guardFd >= 0)
            ::close(guardFd); // and the guard byte with it
    }

    // ConnectNamedPipe.
    BOOL connect(LPOVERLAPPED overlapped)
    {
        bool badEvent = false;
        std::shared_ptr<Event> event = overlappedEvent(overlapped, badEvent);
        if (badEvent)
            return fail(ERROR_INVALID_HANDLE);
        std::unique_lock<std::mutex> held(Clock::get().lock());
        // The instance listens from its creation, so a client may arrive before this call. That is
        // reported as ERROR_PIPE_CONNECTED, which by Win32 convention means the connection is
        // ready for use.
        if (state_ == State::Connected)
            return fail(ERROR_PIPE_CONNECTED);
        if (connectOp_)
            return fail(ERROR_INVALID_STATE);
        // Only a disconnected instance has to take its listening byte again; a new one has held it
        // since CreateNamedPipeW. From here WaitNamedPipeW sees it and serve() accepts for it.
        if (state_ == State::Disconnected)
        {
            state_ = State::Listening;
            locks::trySet(lockFd, F_WRLCK, kListeningBase + index);
        }
        if (this->overlapped())
        {
            if (!overlapped)
                return fail(ERROR_INVALID_PARAMETER);
            auto op = std::make_shared<Op>();
            op->kind = Op::Kind::Connect;
            op->overlapped = overlapped;
            op->event = event;
            op->thread = static_cast<long>(::gettid());
            // Listed with the handle's requests for cancelling, and kept in connectOp_ for serve()
            // to complete. Both are set in one hold of the lock, so a client cannot slip in
            // between.
            startLocked(op);
            connectOp_ = op;
            return fail(ERROR_IO_PENDING);
        }
        changed_.wait(held, [&] { return state_ != State::Listening || closing_; });
        if (state_ != State::Connected)
            return fail(ERROR_OPERATION_ABORTED);
        return TRUE;
    }

    // DisconnectNamedPipe.
    BOOL disconnect()
    {
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            // The channel is taken out under the lock and shut down after it. A read or write
            // already under way keeps its own reference and sees the pipe broken.
            channel = std::move(channel_);
            if (state_ == State::Listening)
                locks::clear(lockFd, kListeningBase + index);
            state_ = State::Disconnected;
            // The client's token goes with the connection, so a later ImpersonateNamedPipeClient
            // or GetNamedPipeClientProcessId fails until another client is attached.
            client_.reset();
        }
        if (channel)
            channel->shutdown(); // the client's next call sees the pipe broken; unread data goes
        return TRUE;
    }

    // Caught once, when the client is attached. Impersonation later uses this token and level and
    // does not look at the client's process again.
    struct ClientInfo
    {
        pid_t pid;
        Token token;
        SECURITY_IMPERSONATION_LEVEL level;
    };
    std::optional<ClientInfo> client(std::shared_ptr<Channel> &channel)
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        // Both are copied in one hold of the lock, so the channel and the client information
        // belong to the same connection.
        channel = channel_;
        return client_;
    }

  protected:
    void cancelConnectLocked(const std::shared_ptr<Op> &op) override
    {
        // Without this a later client would complete a request that has already ended, and the
        // next ConnectNamedPipe would be refused with ERROR_INVALID_STATE.
        if (connectOp_ == op)
            connectOp_.reset();
        completeLocked(op, STATUS_CANCELLED, 0);
    }

  private:
    DWORD check(const Hello &hello, const Token &token) const
    {
        // Generic rights are spelled out first, so the direction test sees them: GENERIC_READ
        // contains FILE_READ_DATA and is therefore refused on a pipe that is only
        // PIPE_ACCESS_INBOUND, whatever the descriptor grants.
        ACCESS_MASK desired =
            plat::security::mapGenericMask(hello.desiredAccess, plat::security::kFileGenericMapping);
        // A client reads what the server writes, and writes what it reads.
        if (((desired & FILE_READ_DATA) && !(openMode_ & PIPE_ACCESS_OUTBOUND)) ||
            ((desired & FILE_WRITE_DATA) && !(openMode_ & PIPE_ACCESS_INBOUND)))
            return ERROR_ACCESS_DENIED;
        // A client that asks for nothing would leave the descriptor nothing to decide, so it is
        // checked for the right to read attributes.
        if (desired == 0)
            desired = FILE_READ_ATTRIBUTES;
        auto result =
            plat::security::accessCheck(descriptor_, token, desired, plat::security::kFileGenericMapping);
        return NT_SUCCESS(result.status) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
    }

    void answer(int fd, DWORD error)
    {
        HelloReply reply{error, pipeMode_, static_cast<uint32_t>(::getpid()), 0};
        // The limit matters because this runs on the acceptor's thread, which serves nobody else
        // meanwhile.
        sendAll(fd, &reply, sizeof(reply), kHelloLimitMs);
    }

    // A connection whose hello is still coming.
    struct Pending
    {
        // Owned by the list entry until drop() closes it or serve() takes it over.
        int fd;
        ucred peer;
        Hello hello;
        size_t got;
        std::chrono::steady_clock::time_point deadline;
    };

    // Hellos are read side by side: a client that connects and says nothing holds up nobody else.
    void acceptLoop()
    {
        std::list<Pending> pending;
        auto drop = [&](std::list<Pending>::iterator it) {
            ::close(it->fd);
            ringLocalWaits();
            return pending.erase(it);
        };
        for (;;)
        {
            // Silent connections past their deadline go, and the nearest deadline left becomes the
            // poll's time-out: with 3000 ms and 1200 ms left it is 1200, and with nobody pending
            // it stays -1, no limit.
            int waitMs = -1;
            for (auto it = pending.begin(); it != pending.end();)
            {
                int left = millisecondsUntil(it->deadline);
                if (left == 0)
                {
                    it = drop(it);
                    continue;
                }
                waitMs = waitMs < 0 ? left : std::min(waitMs, left);
                ++it;
            }
            // Slot 0 is the listener, slot 1 the stop descriptor, and slot 2 + n the n-th pending
            // connection. The walk below depends on that order, so the list must not change
            // between here and there; new connections are added after it.
            std::vector<pollfd> fds{{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            for (const Pending &p : pending)
                fds.push_back({p.fd, POLLIN, 0});
            // The other end's bytes are input the clock cannot foresee, unless they come from here.
            int ready = Clock::get().pollOutside(fds.data(), fds.size(), waitMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || (fds[1].revents & POLLIN))
                break;
            size_t i = 2;
            for (auto it = pending.begin(); it != pending.end(); ++i)
            {
                if (!fds[i].revents)
                {
                    ++it;
                    continue;
                }
                // A hello may come in pieces. After 6 of its 16 bytes the next recv() asks for 10
                // at offset 6; it never asks past the hello, so later bytes stay in the socket for
                // the channel.
                ssize_t n = ::recv(it->fd, reinterpret_cast<char *>(&it->hello) + it->got,
                                   sizeof(it->hello) - it->got, MSG_DONTWAIT);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                {
                    ++it;
                    continue;
                }
                if (n <= 0)
                {
                    it = drop(it);
                    continue;
                }
                it->got += static_cast<size_t>(n);
                if (it->got < sizeof(it->hello))
                {
                    ++it;
                    continue;
                }
                // Copied and taken off the list first, because serve() disposes of the descriptor
                // itself and the end of the loop must not close it a second time.
                Pending done = *it;
                it = pending.erase(it);
                serve(done.fd, done.peer, done.hello);
            }
            if (!(fds[0].revents & POLLIN))
                continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
            {
                // The connection stays in the backlog and would make the poll return at once, over
                // and over. The pause waits on stopFd, so a closing handle does not have to sit it
                // out.
                if (errno == EMFILE || errno == ENFILE)
                    waitReadable(stopFd, -1, 100); // out of descriptors: back off a little
                continue;
            }
            // The kernel recorded these credentials when the client connected. The client's
            // identity comes from here and not from anything in the hello.
            ucred peer{};
            socklen_t length = sizeof(peer);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            {
                ::close(fd);
                ringLocalWaits();
                continue;
            }
            if (pending.size() >= kMaxPendingHellos)
                drop(pending.begin()); // the longest silent goes first
            pending.push_back({fd, peer, Hello{}, 0,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelloLimitMs)});
        }
        // Whoever has not finished a hello is dropped. closing_ is set after that, when no further
        // client can be attached, and wakes a synchronous connect() to fail with
        // ERROR_OPERATION_ABORTED.
        for (auto it = pending.begin(); it != pending.end();)
            it = drop(it);
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        closing_ = true;
        changed_.notifyAllLocked();
    }

    // The hello was read whatever the answer: a socket closed with unread bytes would reset, and
    // the client would lose the answer.
    void serve(int fd, const ucred &peer, const Hello &hello)
    {
        if (hello.magic != kHelloMagic)
        {
            ::close(fd);
            ringLocalWaits();
            return;
        }
        // A first look, which spares a busy instance the token lookup and the access check. The
        // state is looked at again under the lock before the client is attached.
        bool listening;
        {
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            listening = state_ == State::Listening;
        }
        if (!listening)
        {
            answer(fd, ERROR_PIPE_BUSY);
            ::close(fd);
            ringLocalWaits();
            return;
        }
        // Looked up outside the clock's lock, as is the access check, so other threads can go on.
        // DisconnectNamedPipe may run meanwhile, which is what the second look at the state
        // catches.
        Token token = peerToken(peer.pid, peer.uid);
        DWORD error = check(hello, token);
        if (error != ERROR_SUCCESS)
        {
            answer(fd, error);
            ::close(fd);
            ringLocalWaits();
            return;
        }
        // The level a client gets when it sends no quality of service. Otherwise it sits in bits
        // 16 and 17: SECURITY_IDENTIFICATION is 0x00010000, which gives 1, SecurityIdentification.
        SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation;
        if (hello.quality & SECURITY_SQOS_PRESENT)
            level = static_cast<SECURITY_IMPERSONATION_LEVEL>((hello.quality >> 16) & 3);
        // The channel owns the descriptor from here on, so the paths below do not close it; if the
        // instance is no longer listening, the channel's destructor does.
        auto channel = std::make_shared<Channel>(fd);
        bool taken = false;
        {
            // Connected before the client hears so: its first write may reach a read at once.
            std::lock_guard<std::mutex> guard(Clock::get().lock());
            taken = state_ != State::Listening;
            if (!taken)
            {
                state_ = State::Connected;
                channel_ = channel;
                client_ = ClientInfo{peer.pid, std::move(token), level};
                // WaitNamedPipeW stops counting this instance as available, while its life byte
                // stays held.
                locks::clear(lockFd, kListeningBase + index);
                // Moving the request out also empties connectOp_, so that after a disconnect a new
                // ConnectNamedPipe can be started. A synchronous one is woken by the notification
                // below instead.
                if (auto op = std::move(connectOp_))
                    completeLocked(op, STATUS_SUCCESS, 0);
                changed_.notifyAllLocked();
            }
        }
        // The answer is sent outside the clock's lock: a send rings this process's waits.
        if (taken)
        {
            answer(fd, ERROR_PIPE_BUSY);
            return;
        }
        answer(fd, ERROR_SUCCESS);
    }

    const DWORD openMode_, pipeMode_;
    const plat::security::SecurityDescriptor descriptor_;
    // Clock lock.
    State state_ = State::Listening;
    bool closing_ = false;
    std::shared_ptr<Channel> channel_;
    std::optional<ClientInfo> client_;
    std::shared_ptr<Op> connectOp_;
    ClockCondition changed_;
};

// SYSTEM, the administrators and the creator have everything, everyone else may read.
plat::security::SecurityDescriptor defaultDescriptor(const Token &creator)
{
    // GA is full access and GR read access, for SYSTEM, the administrators, the creator's SID,
    // Everyone and Anonymous in that order. Other users can thus open the pipe with GENERIC_READ
    // but not GENERIC_WRITE, and cannot add instances.
    std::wstring sddl =
        L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + creator.user().toString() + L")(A;;GR;;;WD)(A;;GR;;;AN)";
    plat::security::SecurityDescriptor descriptor;
    plat::security::parseSddl(sddl, descriptor);
    return descriptor;
}

// Removes a folder left without a live instance, whoever made it.
bool replaceStale(const fs::path &folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    // The chmod makes the mode exact, since mkdir() lets the umask take bits away. If another
    // creator has made the folder again in between, mkdir() fails and so does this call. The
    // caller must have found no live instance beforehand.
    return !ec && ::mkdir(folder.c_str(), 0755) == 0 && ::chmod(folder.c_str(), 0755) == 0;
}

} // namespace

bool isPipePath(std::wstring_view afterDevicePrefix)
{
    std::wstring name;
    return pipeNameOf(afterDevicePrefix, name);
}

// Tries the instances in order of index until one accepts. An instance that is busy or does not
// answer is passed over, but a refusal such as ERROR_ACCESS_DENIED ends the search. The handle
// that results knows the rights asked for, the pipe's type and the server's process id.
HANDLE openClient(std::wstring_view afterDevicePrefix, DWORD desiredAccess, DWORD flagsAndAttributes)
{
    std::wstring name;
    if (!pipeNameOf(afterDevicePrefix, name))
        return failHandle(ERROR_INVALID_NAME);
    DWORD error = ERROR_SUCCESS;
    // The token itself is not used here, as the server works out its own from the socket; a caller
    // whose identity cannot be resolved fails before it connects to anything.
    if (!effectiveToken(error))
        return failHandle(error);
    auto folders = pipesFolder();
    if (!folders)
        return failHandle(ERROR_FILE_NOT_FOUND);
    fs::path folder = *folders / folderNameOf(name);
    // Opened for reading only, which is enough to probe the locks and which the file's mode 0644
    // allows to clients of other users.
    int lockFd = ::open((folder / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd < 0)
        return failHandle(ERROR_FILE_NOT_FOUND);
    bool sawBusy = false;
    Hello hello{kHelloMagic, desiredAccess, flagsAndAttributes & SECURITY_VALID_SQOS_FLAGS, 0};
    // One limit for the whole open, however many instances do not answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHelloLimitMs);
    for (int k = 0; k < kMaxInstances; ++k)
    {
        // What is left of the 5000 ms. If instance 0 used up 2000 without answering, the next gets
        // 3000; at 0 the search ends, and the pipe counts as busy.
        const int limitMs = millisecondsUntil(deadline);
        if (limitMs == 0)
        {
            sawBusy = true;
            break;
        }
        if (!instanceLive(lockFd, k))
            continue;
        sockaddr_un address;
        int folderFd = -1;
        if (!wire::socketAddress(socketPathOf(folder, k).string(), address, &folderFd))
            continue;
        // Not blocking: an instance whose acceptor takes nobody (its backlog full) is busy, as is
        // one that does not answer the hello in time; a server never holds its client up.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        bool connected =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        // On a Unix stream socket that does not block, EAGAIN from connect() means the listener's
        // backlog is full. Other errors, such as a socket that has just gone, leave sawBusy alone.
        if (!connected && fd >= 0 && errno == EAGAIN)
            sawBusy = true;
        if (folderFd >= 0)
            ::close(folderFd);
        HelloReply reply{};
        if (!connected || !sendAll(fd, &hello, sizeof(hello), limitMs) ||
            !receiveAll(fd, &reply, sizeof(reply), -1, limitMs))
        {
            // Time that ran out means a server too busy to answer. A connection that ended earlier
            // belongs to an instance that went away, and does not count as busy.
            if (connected && millisecondsUntil(deadline) == 0)
                sawBusy = true;
            if (fd >= 0)
                ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (reply.error == ERROR_PIPE_BUSY)
        {
            sawBusy = true;
            ::close(fd);
            continue;
        }
        if (reply.error != ERROR_SUCCESS)
        {
            ::close(fd);
            ::close(lockFd);
            return failHandle(reply.error);
        }
        ::close(lockFd);
        // The same mapping that the server's check applied, so the client's own read and write
        // tests agree with what was granted.
        ACCESS_MASK granted =
            plat::security::mapGenericMask(desiredAccess, plat::security::kFileGenericMapping);
        auto client =
            std::make_shared<Client>(std::make_shared<Channel>(fd), flagsAndAttributes & FILE_FLAG_OVERLAPPED,
                                     granted & FILE_READ_DATA, granted & FILE_WRITE_DATA,
                                     reply.pipeMode & PIPE_TYPE_MESSAGE, reply.serverPid);
        HANDLE handle = insertHandle(client);
        if (!handle)
        {
            // No handle exists whose close would do this, so the connection is shut down here by
            // hand.
            client->handleClosed();
            return failHandle(ERROR_NO_SYSTEM_RESOURCES);
        }
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    ::close(lockFd);
    // The difference matters to callers: ERROR_PIPE_BUSY means that WaitNamedPipeW and another try
    // make sense, ERROR_FILE_NOT_FOUND that no instance could be reached.
    return failHandle(sawBusy ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND);
}

bool isPipeHandle(HANDLE handle)
{
    return referenceHandleAs<End>(handle) != nullptr;
}

std::optional<BOOL> read(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped)
{
    // An empty result says that the handle is no pipe end, which is different from FALSE, a read
    // that failed. The reference taken here keeps the end alive if another thread closes the
    // handle during the call.
    auto end = referenceHandleAs<End>(handle);
    if (!end)
        return std::nullopt;
    if (!end->canRead())
        return fail(ERROR_ACCESS_DENIED);
    if (length && !buffer)
        return fail(ERROR_NOACCESS);
    if (end->overlapped() && !overlapped)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Channel> channel = end->channel(error);
    if (!channel)
        return fail(error);
    // Fixed when the read starts; a SetNamedPipeHandleState during the wait affects later reads.
    const bool messageMode = end->messageRead();
    if (!end->overlapped())
    {
        DWORD got = 0;
        // Without a cancel descriptor this waits until data comes or the connection ends. The
        // count is stored even on failure, because ERROR_MORE_DATA comes with bytes.
        error = channel->read(buffer, length, messageMode, got, -1);
        if (done)
            *done = got;
        return error == ERROR_SUCCESS ? TRUE : fail(error);
    }

    bool badEvent = false;
    std::shared_ptr<Event> event = overlappedEvent(overlapped, badEvent);
    if (badEvent)
        return fail(ERROR_INVALID_HANDLE);
    auto op = std::make_shared<Op>();
    op->kind = Op::Kind::Read;
    op->overlapped = overlapped;
    op->event = event;
    op->thread = static_cast<long>(::gettid());
    op->cancelFd = ::eventfd(0, EFD_CLOEXEC);
    if (op->cancelFd < 0)
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    {
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        end->startLocked(op);
    }
    // Holds copies of the references to the end, the request and the channel, so a detached worker
    // can outlast this call. The buffer is a bare pointer and must stay valid until the request
    // completes.
    auto finish = [end, op, channel, buffer, length, messageMode]() {
        DWORD got = 0;
        DWORD result = channel->read(buffer, length, messageMode, got, op->cancelFd);
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        end->completeLocked(op, win32ErrorToStatus(result == ERROR_MORE_DATA ? ERROR_MORE_DATA : result),
                            got);
        return std::make_pair(result, got);
    };
    // With input waiting, the read runs on the calling thread and costs no worker. The OVERLAPPED
    // and its event are completed just the same.
    if (channel->readable())
    {
        auto [result, got] = finish();
        if (done)
            *done = got;
        return result == ERROR_SUCCESS ? TRUE : fail(result);
    }
    try
    {
        Clock::get().spawn([finish] { finish(); }).detach();
    }
    catch (const std::system_error &)
    {
        // The request is already in the handle's list. If no thread can be had it must be
        // completed here, or closing the handle would wait for it for ever.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        end->completeLocked(op, STATUS_INSUFFICIENT_RESOURCES, 0);
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    }
    return fail(ERROR_IO_PENDING);
}

std::optional<BOOL> write(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD done, LPOVERLAPPED overlapped)
{
    auto end = referenceHandleAs<End>(handle);
    if (!end)
        return std::nullopt;
    if (!end->canWrite())
        return fail(ERROR_ACCESS_DENIED);
    if (length && !buffer)
        return fail(ERROR_NOACCESS);
    if (end->overlapped() && !overlapped)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Channel> channel = end->channel(error);
    if (!channel)
        return fail(error == ERROR_PIPE_LISTENING ? ERROR_PIPE_LISTENING : error);
    // Runs on the calling thread for overlapped handles too, and waits there while the socket's
    // buffer is full. The count is all or nothing: a failed write reports 0.
    error = channel->write(buffer, length);
    DWORD written = error == ERROR_SUCCESS ? length : 0;
    if (done)
        *done = written;
    if (end->overlapped())
    {
        // Written at once: the request completes before the call returns.
        bool badEvent = false;
        std::shared_ptr<Event> event = overlappedEvent(overlapped, badEvent);
        auto op = std::make_shared<Op>();
        op->kind = Op::Kind::Write;
        op->overlapped = overlapped;
        op->event = event;
        // Started and completed in one hold of the lock, so a cancel does not find a write
        // pending.
        std::lock_guard<std::mutex> guard(Clock::get().lock());
        end->startLocked(op);
        end->completeLocked(op, win32ErrorToStatus(error), written);
    }
    return error == ERROR_SUCCESS ? TRUE : fail(error);
}

std::optional<BOOL> cancel(HANDLE handle, LPOVERLAPPED overlapped, bool callingThreadOnly)
{
    auto end = referenceHandleAs<End>(handle);
    if (!end)
        return std::nullopt;
    // CancelIo, which asks for the calling thread's requests, succeeds even when there were none;
    // CancelIoEx reports ERROR_NOT_FOUND.
    if (!end->cancel(overlapped, callingThreadOnly) && !callingThreadOnly)
        return fail(ERROR_NOT_FOUND);
    return TRUE;
}

} // namespace plat::win32::pipes

using namespace plat::win32;
using namespace plat::win32::pipes;
using plat::Clock;
using plat::kTicksPerMillisecond;
using plat::Ticks;
using plat::security::Token;

// Finds or makes the name's folder, takes the guard byte, picks a free index, writes "info" or
// checks the request against it, and then binds the socket and takes the instance's bytes before
// the guard is released. The acceptor starts last. A failure on the way gives up what was taken so
// far.
HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    std::wstring name;
    // pipeNameOf also accepts "pipe\NAME" without the device prefix, which is not a valid name
    // here, so the prefix is tested separately.
    if (!lpName || !pipeNameOf(lpName, name) || std::wstring_view(lpName).substr(0, 4) != L"\\\\.\\")
        return failHandle(ERROR_INVALID_NAME);
    const DWORD access = dwOpenMode & PIPE_ACCESS_DUPLEX;
    const DWORD knownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE |
                            FILE_FLAG_WRITE_THROUGH | WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY;
    const DWORD knownPipe =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
    // PIPE_UNLIMITED_INSTANCES is 255, the same as kMaxInstances, so a limit that passes fits the
    // byte ranges. Reading by message needs a pipe that was created with message type.
    if (access == 0 || (dwOpenMode & ~knownOpen) || (dwPipeMode & ~knownPipe) || nMaxInstances == 0 ||
        nMaxInstances > PIPE_UNLIMITED_INSTANCES ||
        ((dwPipeMode & PIPE_READMODE_MESSAGE) && !(dwPipeMode & PIPE_TYPE_MESSAGE)))
        return failHandle(ERROR_INVALID_PARAMETER);
    // A flag that is known but not offered, hence its own error instead of
    // ERROR_INVALID_PARAMETER.
    if (dwPipeMode & PIPE_NOWAIT)
        return failHandle(ERROR_NOT_SUPPORTED);
    DWORD error = ERROR_SUCCESS;
    std::optional<Token> token = effectiveToken(error);
    if (!token)
        return failHandle(error);
    std::optional<plat::security::SecurityDescriptor> given;
    if (!descriptorOf(lpSecurityAttributes, given, error))
        return failHandle(error);
    plat::security::SecurityDescriptor descriptor = given ? *given : defaultDescriptor(*token);
    auto folders = pipesFolder();
    if (!folders)
        return failHandle(ERROR_PATH_NOT_FOUND);
    fs::path folder = *folders / folderNameOf(name);

    if (::mkdir(folder.c_str(), 0755) == 0)
        ::chmod(folder.c_str(), 0755);
    else if (errno != EEXIST)
        return failHandle(ERROR_ACCESS_DENIED);
    // Mode 0644 leaves other users able to probe the locks but not to take them for writing, so a
    // failure here usually means the folder is another user's. O_NOFOLLOW refuses a symbolic link
    // in place of the file.
    int guardFd = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (guardFd < 0)
    {
        // A folder that someone else left with no live instance is replaced; a live one is theirs.
        int readFd = ::open((folder / "lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        bool live = false;
        for (int k = 0; readFd >= 0 && k < kMaxInstances && !live; ++k)
            live = instanceLive(readFd, k);
        if (readFd >= 0)
            ::close(readFd);
        if (live || !replaceStale(folder))
            return failHandle(ERROR_ACCESS_DENIED);
        guardFd = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (guardFd < 0)
            return failHandle(ERROR_ACCESS_DENIED);
    }
    auto server =
        std::make_shared<Server>(dwOpenMode & FILE_FLAG_OVERLAPPED, dwOpenMode, dwPipeMode, descriptor);
    server->folder = folder;
    {
        // Closing guardFd drops the guard byte with it.
        locks::setWait(guardFd, F_WRLCK, kGuardByte);
        // With instances 0 and 2 alive this gives live = 2 and free = 1, so indexes are reused
        // from the lowest. With all 255 alive free stays -1. The result holds as long as the guard
        // byte does.
        int live = 0, free = -1;
        for (int k = 0; k < kMaxInstances; ++k)
        {
            if (instanceLive(guardFd, k))
                ++live;
            else if (free < 0)
                free = k;
        }
        struct stat st;
        if (live == 0 && ::stat(folder.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        {
            // Stale, and another user's: nothing of theirs is kept.
            ::close(guardFd);
            if (!replaceStale(folder))
                return failHandle(ERROR_ACCESS_DENIED);
            // The old lock file went with the old folder, and a lock on it would hold back nobody,
            // so the new file is opened and its guard byte taken. A fresh folder has no instances,
            // which makes index 0 free.
            guardFd = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (guardFd < 0)
                return failHandle(ERROR_ACCESS_DENIED);
            locks::setWait(guardFd, F_WRLCK, kGuardByte);
            free = 0;
        }
        PipeInfo info;
        // The first instance sets the terms and replaces an "info" left by instances that have
        // gone. Only the type bit is recorded, as the read mode belongs to each handle.
        if (live == 0)
        {
            info.maxInstances = static_cast<int>(nMaxInstances);
            info.pipeMode = dwPipeMode & PIPE_TYPE_MESSAGE;
            info.defaultTimeout = nDefaultTimeOut ? nDefaultTimeOut : kDefaultWaitMs;
            info.sddl = plat::security::formatSddl(descriptor);
            if (!writeInfo(folder, info))
            {
                ::close(guardFd);
                return failHandle(ERROR_ACCESS_DENIED);
            }
        }
        else
        {
            // A later instance is judged by the first one's terms: its descriptor must grant this
            // caller FILE_CREATE_PIPE_INSTANCE, the type must match, and its limit applies, not
            // the nMaxInstances given now. With a limit of 2 and two alive, the third gets
            // ERROR_PIPE_BUSY.
            plat::security::SecurityDescriptor first;
            if (!readInfo(folder, info) || !NT_SUCCESS(plat::security::parseSddl(info.sddl, first)))
                error = ERROR_ACCESS_DENIED;
            else if ((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ||
                     info.pipeMode != (dwPipeMode & PIPE_TYPE_MESSAGE) ||
                     !NT_SUCCESS(plat::security::accessCheck(first, *token, FILE_CREATE_PIPE_INSTANCE,
                                                             plat::security::kFileGenericMapping)
                                     .status))
                error = ERROR_ACCESS_DENIED;
            else if (live >= info.maxInstances || free < 0)
                error = ERROR_PIPE_BUSY;
            if (error != ERROR_SUCCESS)
            {
                ::close(guardFd);
                return failHandle(error);
            }
        }
        server->index = free;
        // A separate open, so that closing guardFd releases the guard byte and leaves the
        // instance's bytes held until the Server lets them go.
        server->lockFd = ::open((folder / "lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        server->stopFd = ::eventfd(0, EFD_CLOEXEC);
        server->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A crashed instance leaves its socket file behind, and bind() fails on a path that
        // exists. The index was found free under the guard byte, so nothing live is removed.
        fs::path socketPath = socketPathOf(folder, free);
        ::unlink(socketPath.c_str());
        sockaddr_un address;
        int folderFd = -1;
        // The order counts: the socket listens before the instance's bytes are taken, so whoever
        // sees it as live can connect. Mode 0666 is needed because connecting to a Unix socket
        // takes write permission; the descriptor check in serve() decides who gets in.
        bool bound = server->lockFd >= 0 && server->stopFd >= 0 && server->listenFd >= 0 &&
                     wire::socketAddress(socketPath.string(), address, &folderFd) &&
                     ::bind(server->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
                     ::chmod(socketPath.c_str(), 0666) == 0 &&
                     ::listen(server->listenFd, kListenBacklog) == 0 &&
                     locks::trySet(server->lockFd, F_WRLCK, kInstanceBase + free) &&
                     locks::trySet(server->lockFd, F_WRLCK, kListeningBase + free);
        if (folderFd >= 0)
            ::close(folderFd);
        ::close(guardFd);
        if (!bound)
        {
            ::unlink(socketPath.c_str());
            return failHandle(ERROR_NO_SYSTEM_RESOURCES);
        }
    }
    (void)nOutBufferSize;
    (void)nInBufferSize;
    try
    {
        server->start();
    }
    catch (const std::system_error &)
    {
        // Called by hand because no handle exists yet: it removes the socket file and gives back
        // the index. The acceptor never started, so there is nothing to join.
        server->handleClosed();
        return failHandle(ERROR_NO_SYSTEM_RESOURCES);
    }
    HANDLE handle = insertHandle(server);
    if (!handle)
    {
        // Besides freeing the index this joins the acceptor, which is running by now. Destroying a
        // std::thread that is still joinable would terminate the process.
        server->handleClosed();
        return failHandle(ERROR_NO_SYSTEM_RESOURCES);
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped)
{
    auto server = referenceHandleAs<Server>(hNamedPipe);
    if (!server)
        return fail(ERROR_INVALID_HANDLE);
    // A failing status from this fault point ends the call before the instance is touched.
    if (NTSTATUS status = plat::Faults::hit("ConnectNamedPipe"); !NT_SUCCESS(status))
        return fail(RtlNtStatusToDosError(status));
    return server->connect(lpOverlapped);
}

BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe)
{
    auto server = referenceHandleAs<Server>(hNamedPipe);
    if (!server)
        return fail(ERROR_INVALID_HANDLE);
    // Succeeds in whatever state the instance is, so a second call does no harm. The instance
    // takes no client again until ConnectNamedPipe.
    return server->disconnect();
}

// Scans the lock bytes without connecting to anything. TRUE means that an instance was listening
// at that moment; another client may get there first, so the caller must still expect
// ERROR_PIPE_BUSY from its open.
BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut)
{
    std::wstring name;
    if (!lpNamedPipeName || !pipeNameOf(lpNamedPipeName, name))
        return fail(ERROR_INVALID_NAME);
    auto folders = pipesFolder();
    if (!folders)
        return fail(ERROR_FILE_NOT_FOUND);
    fs::path folder = *folders / folderNameOf(name);
    int lockFd = ::open((folder / "lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (lockFd < 0)
        return fail(ERROR_FILE_NOT_FOUND);
    if (nTimeOut == NMPWAIT_USE_DEFAULT_WAIT)
    {
        PipeInfo info;
        nTimeOut = readInfo(folder, info) ? info.defaultTimeout : kDefaultWaitMs;
    }
    const bool forever = nTimeOut == NMPWAIT_WAIT_FOREVER;
    // Measured on the clock of this library, like the sleeps below, and ignored when waiting for
    // ever.
    const Ticks deadline = Clock::get().now() + Ticks(nTimeOut) * kTicksPerMillisecond;
    for (;;)
    {
        bool live = false;
        for (int k = 0; k < kMaxInstances; ++k)
        {
            if (!instanceLive(lockFd, k))
                continue;
            live = true;
            if (instanceListening(lockFd, k))
            {
                ::close(lockFd);
                return TRUE;
            }
        }
        // Instances that live but do not listen are worth waiting for; with none alive the wait
        // ends at once, even one that is for ever.
        if (!live)
        {
            ::close(lockFd);
            return fail(ERROR_FILE_NOT_FOUND);
        }
        // Tested after the scan, so even the shortest time-out looks at the instances once.
        Ticks now = Clock::get().now();
        if (!forever && now >= deadline)
        {
            ::close(lockFd);
            return fail(ERROR_SEM_TIMEOUT);
        }
        // Looks again every 10 ms, with the last sleep cut to the deadline: a 25 ms wait sleeps
        // 10, 10 and 5.
        Ticks step = 10 * kTicksPerMillisecond;
        Clock::get().sleep(forever ? step : std::min(step, deadline - now));
    }
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                    LPDWORD lpCollectDataTimeout)
{
    auto end = referenceHandleAs<End>(hNamedPipe);
    if (!end)
        return fail(ERROR_INVALID_HANDLE);
    // Without a mode there is nothing to change. The two collection parameters are accepted and
    // have no effect.
    if (!lpMode)
        return TRUE;
    if (*lpMode & ~static_cast<DWORD>(PIPE_READMODE_MESSAGE | PIPE_NOWAIT))
        return fail(ERROR_INVALID_PARAMETER);
    if (*lpMode & PIPE_NOWAIT)
        return fail(ERROR_NOT_SUPPORTED);
    const bool message = *lpMode & PIPE_READMODE_MESSAGE;
    // Byte read mode suits either type, but message read mode needs a pipe of message type, the
    // same rule CreateNamedPipeW applies.
    if (message && !end->messageType())
        return fail(ERROR_INVALID_PARAMETER);
    end->setMessageRead(message);
    return TRUE;
}

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId)
{
    auto server = referenceHandleAs<Server>(Pipe);
    // The other end of a pipe is a valid handle that cannot answer this, so it gets
    // ERROR_NOT_SUPPORTED, and a handle that is no pipe gets ERROR_INVALID_HANDLE.
    if (!server)
        return fail(referenceHandleAs<End>(Pipe) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    if (!ClientProcessId)
        return fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Channel> channel;
    auto client = server->client(channel);
    if (!client)
        return fail(ERROR_PIPE_NOT_CONNECTED);
    *ClientProcessId = static_cast<ULONG>(client->pid);
    return TRUE;
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId)
{
    // The id came with the server's reply when the pipe was opened and is not refreshed, so it is
    // still given after the server has gone.
    auto client = referenceHandleAs<Client>(Pipe);
    if (!client)
        return fail(referenceHandleAs<End>(Pipe) ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    if (!ServerProcessId)
        return fail(ERROR_INVALID_PARAMETER);
    *ServerProcessId = client->serverPid;
    return TRUE;
}

BOOL WINAPI ImpersonateNamedPipeClient(HANDLE hNamedPipe)
{
    auto server = referenceHandleAs<Server>(hNamedPipe);
    if (!server)
        return fail(ERROR_INVALID_HANDLE);
    std::shared_ptr<Channel> channel;
    auto client = server->client(channel);
    // The client must be attached, a message must have been begun on this connection, and the
    // client must have allowed more than SecurityAnonymous. hasRead() belongs to the channel, so a
    // new client starts without it.
    if (!client || !channel || !channel->hasRead() || client->level == SecurityAnonymous)
        return fail(ERROR_CANNOT_IMPERSONATE);
    impersonate(client->token, client->level);
    return TRUE;
}
