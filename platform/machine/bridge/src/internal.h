// The device server's bookkeeping: connections (processes), their file objects and requests.
//
// Everything marked "clock lock" is guarded by Clock::get().lock(), so the threads that wait for it
// change (the writer waiting for completions, a worker waiting for an internal IRP) wait through the
// clock. Everything marked "books" is guarded by its connection's `books` lock instead, so the
// requests of one process do not queue behind every other user of the clock's lock; a wait for it to
// change (teardown waiting for the last request, a reader or ring thread waiting for room) is on
// `settled`, whose predicate takes the books inside the clock's lock. Kernel calls and socket I/O
// never run under either lock: a completion may run inside IoCancelIrp or IoCallDriver on the
// calling thread.
#pragma once

#include "clock_condition.h"
#include "dispatch_pool.h"

#include "devioctl.h"
#include "ntddk.h"
#include "plat/bridge/protocol.h"
#include "plat/bridge/server.h"
#include "plat/nt/io.h"
#include "plat/security.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace plat::bridge
{

constexpr ULONG kBufferTag = 'gdrB';

struct Connection;

// A lock held for a few map operations at a time, by threads that each run on a processor of their
// own: one that finds it taken looks again for a moment before it sleeps, since the holder is about
// to let go and a sleep and its wake-up cost a hundred times the wait.
class BriefLock
{
  public:
    void lock()
    {
        for (int look = 0; look < kLooks; ++look)
        {
            if (lock_.try_lock())
                return;
            __builtin_ia32_pause();
        }
        lock_.lock();
    }
    bool try_lock()
    {
        return lock_.try_lock();
    }
    void unlock()
    {
        lock_.unlock();
    }

  private:
    static constexpr int kLooks = 100;
    std::mutex lock_;
};

// The host's copy of a caller's buffer, lent to the process as a user region while an IRP uses it.
// A 32-bit process's copies live below 4 GiB, where its pointer fields can hold them.
class Shadow
{
  public:
    Shadow() = default;
    ~Shadow();
    Shadow(const Shadow &) = delete;
    Shadow &operator=(const Shadow &) = delete;

    // Zero-filled; false when the memory is not there.
    bool allocate(size_t size, bool below4GiB);
    // Stands for memory it does not own (a slice of a file's window) instead of a copy.
    void borrow(char *data, size_t size);
    // Registers the copy with the process; `writable` in the directions the driver may write.
    void lend(PEPROCESS process, bool writable);
    // Takes the region back; false when a driver still holds it locked, a bug that destroyProcess
    // reports. The memory is then kept so the driver cannot scribble over something else meanwhile.
    bool reclaim(PEPROCESS process);

    char *data() const
    {
        return data_;
    }
    size_t size() const
    {
        return size_;
    }

  private:
    char *data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0; // mmap length for a low copy, 0 for heap memory
    bool lent_ = false;
    bool borrowed_ = false;
};

// Memory a process shares with the host for one handle's requests, mapped here for the file's life
// (below 4 GiB for a 32-bit process, as its copies would be).
struct SharedWindow
{
    SharedWindow() = default;
    ~SharedWindow();
    SharedWindow(const SharedWindow &) = delete;
    SharedWindow &operator=(const SharedWindow &) = delete;

    char *data = nullptr;
    size_t size = 0;
    std::atomic<size_t> *count = nullptr; // the connection's windows, one fewer once this is gone
    // Books. A driver kept a slice locked past its IRP: the mapping stays, and no request uses it again.
    bool kept = false;
    bool busy = false;
};

struct FileEntry
{
    uint64_t id = 0;
    PFILE_OBJECT object = nullptr;
    PDEVICE_OBJECT named = nullptr; // referenced; where exclusivity is counted
    PDEVICE_OBJECT top = nullptr;   // referenced; where IRPs go
    ACCESS_MASK granted = 0;
    bool synchronous = false;
    // Books.
    int outstanding = 0;
    bool handleClosed = false;
    bool cleanedUp = false; // CLOSE waits for the CLEANUP as well as for the last IRP
    bool closeSent = false;
    std::unique_ptr<SharedWindow> window; // set once, by the reader, with the books
};

enum class RequestKind
{
    Control,
    Read,
    Write,
};

// A pointer inside the input record (the pass-through DIRECT requests) and the buffer behind it.
struct EmbeddedBuffer
{
    uint32_t regionIndex = 0;
    uint64_t callerAddress = 0;
    uint32_t flags = 0;
    size_t pointerOffset = 0;
    size_t pointerSize = 0;
    size_t lengthOffset = 0;
    Shadow shadow;
};

struct Request
{
    Connection *connection = nullptr;
    uint64_t id = 0;
    FileEntry *file = nullptr;
    uint64_t thread = 0;
    RequestKind kind = RequestKind::Control;
    ULONG code = 0;
    ULONG method = METHOD_BUFFERED; // for reads and writes: the device's buffering, as a method
    uint32_t inputLength = 0;
    uint32_t outputLength = 0;
    bool notifyDispatch = false;
    int ringSlot = -1;              // came through the ring: the answer goes to this slot
    size_t bytes = 0;               // what it holds of the connection's bytes in flight
    SharedWindow *window = nullptr; // claimed for this request: its buffers are there
    wire::WindowIo place{};

    PIRP irp = nullptr;
    void *systemBuffer = nullptr;
    Shadow input;  // METHOD_NEITHER input
    Shadow output; // the buffer that direct and neither I/O lend the driver
    std::optional<EmbeddedBuffer> embedded;

    // kDone once back from the driver (or abandoned), when the writer or the dispatching thread
    // finishes it; below it, the cancel calls in progress that still use `irp`. A cancel takes its
    // hold with the books, while the request is still in `requests`.
    static constexpr uint32_t kDone = 1u << 31;
    std::atomic<uint32_t> progress{0};
};

struct Server::State
{
    ServerOptions options;
    Server::QueryHandler query;
    int listenFd = -1;
    int stopFd = -1; // readable once shutting down: wakes every thread that polls
    std::optional<std::pair<dev_t, ino_t>> socketFile; // the socket this server bound
    std::thread acceptor;
    DispatchPool pool;

    // Clock lock.
    bool running = false;
    std::set<pid_t> services;
    std::map<PDEVICE_OBJECT, int> opens; // file objects per named device, for exclusive devices
    std::list<std::unique_ptr<Connection>> live;
    std::vector<std::unique_ptr<Connection>> finished; // torn down; their reader still to join
    mutable ClockCondition changed;
    size_t held = 0; // connections whose reader waits for room (limits.cpp)
    std::atomic<size_t> ringTaken{0};
    std::map<uid_t, size_t> frameBytes; // of the frames being read, by user (limits.cpp)

    void acceptLoop();
    // limits.cpp
    NTSTATUS admitLocked(uid_t uid) const;
    bool backOff(); // false once the server stops
    void reapFinished();
    plat::security::Token identify(const PeerIdentity &peer);
};

class ConnectionPeer;
struct HostRing;

struct Connection
{
    Server::State *server = nullptr;
    std::shared_ptr<ConnectionPeer> peerView; // made by the first extension frame; reader thread only
    int fd = -1;
    PeerIdentity peer{};
    std::optional<plat::security::Token> token;
    PEPROCESS process = nullptr;
    bool is32Bit = false;
    std::thread reader;
    std::thread writer;

    std::mutex sendLock; // one frame at a time
    bool sendBroken = false;
    std::vector<int> passed; // descriptors that came with the frame being read; reader thread only
    std::atomic<size_t> windows{0};
    std::unique_ptr<HostRing> ring; // set once, by the reader; ended by teardown

    // The connection's own bookkeeping. It comes after the clock's lock: a thread that holds the
    // clock's lock may take it (a wait's predicate), one that holds it takes no other lock and calls
    // nothing that might (no kernel call, no wake-up, no completion), so it cannot close a cycle with
    // the clock lock's other users (the win32 waits, the machine's process table, the pool).
    BriefLock books;
    // Books.
    std::map<uint64_t, std::unique_ptr<FileEntry>> files;
    uint64_t nextFile = 1;
    std::map<uint64_t, std::unique_ptr<Request>> requests; // null: being built, its number taken
    bool closing = false;
    int busy = 0;             // requests not yet finished, worker tasks not yet done, closes in progress
    size_t bytesInFlight = 0; // the buffers of the requests in `requests`
    // Woken, once the books are let go, by whoever lowers `busy` or `bytesInFlight`.
    ClockCondition settled;

    // Clock lock.
    std::deque<Request *> completed;
    bool writerStop = false;
    ClockCondition writerWake;

    // extension.cpp
    bool extensionFrame(const wire::FrameHeader &header, std::span<const char> body);
    void extensionGone();

    // server.cpp
    void readLoop();
    void writeLoop();
    void teardown();
    bool send(wire::Type type, uint16_t flags, uint64_t request,
              std::span<const std::span<const char>> parts);
    bool handleFrame(const wire::FrameHeader &header, std::span<const char> body);
    void done(); // --busy
    void submit(uint64_t thread, std::function<void()> task);

    // identity.cpp
    bool answerIdentity(const wire::FrameHeader &header, std::span<const char> body);

    // limits.cpp
    // Until the requests in flight are below the caps; false when the server stops meanwhile.
    bool waitForRoom();
    // Counts a frame body of `size` bytes against the user's frames being read, once it fits (or the
    // user has none); false when the server stops meanwhile. releaseFrame() undoes it.
    bool reserveFrame(size_t size);
    void releaseFrame(size_t size);
    // Reads a frame's body of `size` bytes as it arrives, so an announced length costs nothing
    // until the bytes are there.
    bool readFrameBody(size_t size, std::vector<char> &body);

    // files.cpp
    void open(uint64_t request, wire::Create create, std::wstring name);
    void close(uint64_t request, uint64_t file);
    // False when there is no such file or its handle was already closed.
    bool cleanupAndClose(uint64_t file);
    void sendClose(FileEntry *file);
    NTSTATUS callSync(FileEntry *file, PDEVICE_OBJECT target, PIRP irp);

    // windows.cpp
    // False for a window that breaks the protocol; a window for a file that is gone is dropped.
    bool attachWindow(const wire::Window &window);
    // With the books: the request's window is free again (unless a driver kept part of it).
    void releaseWindowLocked(Request *request);

    // ring.cpp
    Connection();
    ~Connection();
    // False for a ring that breaks the protocol.
    bool attachRing(std::span<const char> body);
    // `first`: the thread that sleeps on the ring itself; the others sleep until a ring thread calls.
    void ringLoop(bool first);
    enum class RingServed
    {
        Served,
        Stop,
        Broken,
    };
    RingServed serveRingEntry(const wire::RingEntry &entry);
    // Another thread for an entry that would otherwise wait for this one's: a sleeping one, or a new one
    // up to the cap.
    void callRingHelper();
    // The ring thread takes nothing more and is gone.
    void stopRing();
    // Writes a ring request's answer to its slot and wakes its caller. With `notSent`, the request
    // never reached a driver.
    void completeSlot(int slot, uint64_t request, NTSTATUS status, uint64_t information,
                      uint32_t outputLength, bool notSent);

    // requests.cpp
    // `ringSlot` is -1 for a request that came as a frame. With `held` (the books, held), the request
    // takes its file in that turn of the lock, which it then gives up.
    void startIo(const wire::FrameHeader &header, const wire::Io &io, std::span<const char> payload,
                 bool &protocolError, int ringSlot = -1, std::unique_lock<BriefLock> *held = nullptr);
    // An answer before any IRP, by the way the request came.
    void refuseRequest(uint64_t request, int ringSlot, NTSTATUS status);
    void dispatch(Request *request);
    // Without a lock: completes a request that never reached its driver as cancelled (the process
    // went before it could be sent).
    void abandon(Request *request);
    // Hands a request marked sent to its driver, and finishes it when it comes back inside the call.
    void callDriver(Request *request);
    // Only requests older than `before` (a request number; 0 for any), as a thread's later call
    // that overtook the cancel on its way is not one it meant.
    void cancel(const wire::Cancel &cancel, uint64_t before = 0);
    void cancelAll();
    void finish(Request *request);
    // A request on the file is over: the file's CLOSE goes once its last one is and it is cleaned up.
    void releaseFile(FileEntry *file);
    // With the books: true when the file's CLOSE is now to go (closeReleased() sends it and ends what
    // the request held); otherwise the request's part is done here but for waking `settled`.
    bool releaseFileLocked(FileEntry *file);
    void closeReleased(FileEntry *file);
};

// The largest body a frame of `type` may have: only a hello before the hello, and for every type
// what its fixed part and the largest variable parts it may carry add up to.
size_t maxFrameBody(wire::Type type, bool helloDone);
// Tells a connection over a cap why in its hello's place, and closes it.
void refuseConnection(int fd, NTSTATUS status);
// Memory a process shares that the host may map `size` bytes of: a regular file sealed against
// shrinking (a shrunk mapping would fault in the host, not in the process), at least that long.
bool reliableMemory(int memory, uint64_t size);
// Fills `buffer`; false at the end of the stream, on an error or when the server stops (server.cpp).
// With `passed`, descriptors that arrive with the bytes are added to it; without, the kernel drops them.
bool readAll(int fd, int stopFd, char *buffer, size_t size, std::vector<int> *passed = nullptr);

// A major function the driver left out answers as Windows' default routine does, without a call.
inline bool hasDispatch(PDEVICE_OBJECT target, UCHAR major)
{
    return target->DriverObject->MajorFunction[major] != nullptr;
}

// With the clock lock: the IRP is back (or will never go); the writer takes it once no cancel call
// still holds it.
void completeLocked(Request *request);

} // namespace plat::bridge
