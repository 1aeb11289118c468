// The wire format between a user process and the device server in its machine's kernel host.
//
// One Unix stream connection per process; the connection is the process. Every message is a frame:
// a FrameHeader whose `length` counts the whole frame, then a fixed body for its type, then the
// variable parts the type names, in the order given below. Every field is a little-endian integer
// of fixed width at a fixed offset, and addresses travel as u64, so a 32-bit and a 64-bit process
// send the same bytes. `request` is chosen by the client, unique on its connection; every reply
// carries the request it answers.
//
//   client -> server                         server -> client
//   Hello                                    HelloReply
//   Create  + name (UTF-8)                   CreateReply
//   Io (Control, Read, Write) + payload      Dispatched (when asked), then Completed + payload
//   Cancel                                   (nothing; the cancelled requests complete)
//   Close                                    CloseReply
//   Identity                                 IdentityReply + user SID (UTF-8 "S-1-...")
//   Window (+ a descriptor)                  (nothing)
//   Ring (+ a descriptor)                    (nothing; requests then also come through the ring)
//
// Io payload, in order: the input bytes (inputLength); the output buffer's contents when the flags
// say it is shipped (outputLength; METHOD_IN_DIRECT, where the "output" buffer is data for the
// device); then regionCount times a Region, each followed by its contents when it is kRegionIn.
// Completed payload: outputLength bytes for the caller's output buffer, then regionCount times a
// RegionResult followed by its bytes for the caller's region of that index.
//
// A handle may have a window: memory the client shares with the host (a sealed memfd, sent once as
// SCM_RIGHTS ancillary data of a Window frame), so a request's data need not cross the socket. An Io
// flagged kInWindow carries a WindowIo and nothing else: its input is at inputOffset in the window,
// its output at outputOffset; the Completed that answers it carries no bytes, the output being in
// the window at outputOffset. One request at a time uses a handle's window.
//
// A process other than the host's own may also share a ring with it (a sealed memfd of kRingBytes,
// sent once with a Ring frame): a synchronous request whose buffers are in its handle's window is
// then a RingEntry instead of a frame, and its answer a RingSlot instead of a Completed, so neither
// side's thread needs the socket, nor a thread of its own to take the answer. Everything in the ring
// is the client's memory: the host copies an entry once before it looks at it, and trusts nothing of
// it that it did not check against what the connection owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wire format is written in host order");

namespace plat::bridge::wire
{

constexpr uint32_t kVersion = 1;
// One buffer of a request, and a whole frame. A larger buffer is refused before anything is sent,
// as a system that cannot allocate it would refuse it.
constexpr uint32_t kMaxBuffer = 64u << 20;
constexpr uint32_t kMaxRegions = 1; // the one buffer a pass-through DIRECT record points at
constexpr uint32_t kMaxFrame = 3 * kMaxBuffer + (1u << 20);
constexpr uint32_t kMaxNameBytes = 4096;

enum class Type : uint16_t
{
    Hello = 1,
    HelloReply = 2,
    Create = 3,
    CreateReply = 4,
    Control = 5,
    Read = 6,
    Write = 7,
    Cancel = 8,
    Close = 9,
    CloseReply = 10,
    Dispatched = 11,
    Completed = 12,
    Window = 13,
    Ring = 14,

    // Identities and named pipes: 20 to 39.
    Identity = 20,
    IdentityReply = 21,

    // The service control manager (scm_wire.h).
    ScmRequest = 40,          // client -> server: ScmRequest + the operation's arguments
    ScmReply = 41,            // server -> client: ScmReply + the operation's results
    ServiceControl = 42,      // server -> the service's process: ServiceControl + event data
    ServiceControlReply = 43, // its answer, with the control's request number: ServiceControlReply
    // 60-79: queries of the kernel host itself, each answered by the next number with a
    // QueryReply and its payload.
    DeviceTree = 60, // no body; the reply's payload is the device tree as UTF-8 JSON
    DeviceTreeReply = 61,
};
constexpr uint16_t kFirstQuery = 60;
constexpr uint16_t kLastQuery = 79;

// Frame types from here up to kLastExtensionType go to the server's extension (server.h).
constexpr uint16_t kFirstExtensionType = 40;
constexpr uint16_t kLastExtensionType = 59;

#pragma pack(push, 1)

struct FrameHeader
{
    uint32_t length; // the whole frame, this header included
    uint16_t type;
    uint16_t flags;
    uint64_t request;
};
static_assert(sizeof(FrameHeader) == 16);
static_assert(offsetof(FrameHeader, request) == 8);

struct Hello
{
    uint32_t version;
    uint32_t pointerBits; // 32 or 64
};
static_assert(sizeof(Hello) == 8);

struct HelloReply
{
    int32_t status;
    uint32_t reserved;
};
static_assert(sizeof(HelloReply) == 8);

struct Create
{
    uint32_t desiredAccess; // as the caller asked; the server maps generic rights
    uint32_t shareMode;
    uint32_t creationDisposition; // the Win32 value (OPEN_EXISTING, ...)
    uint32_t flagsAndAttributes;
    uint64_t thread;    // the caller's thread tag
    uint32_t nameBytes; // "\\.\" stripped: the name of a link in \??
    uint32_t reserved;
};
static_assert(sizeof(Create) == 32);
static_assert(offsetof(Create, thread) == 16);

struct CreateReply
{
    int32_t status;
    uint32_t reserved;
    uint64_t file; // the server's name for the handle's file object
};
static_assert(sizeof(CreateReply) == 16);

// FrameHeader.flags of an Io.
constexpr uint16_t kNotifyDispatch = 0x0001; // send Dispatched once the driver's dispatch returned
constexpr uint16_t kOutputShipped = 0x0002;  // the output buffer's contents follow the input
constexpr uint16_t kInWindow = 0x0004;       // Io and Completed: the buffers are in the file's window

struct Io
{
    uint64_t file;
    uint64_t thread;
    int64_t offset;        // Read and Write
    uint32_t code;         // Control
    uint32_t inputLength;  // Control and Write
    uint32_t outputLength; // Control and Read
    uint32_t regionCount;  // Control
};
static_assert(sizeof(Io) == 40);
static_assert(offsetof(Io, offset) == 16);
static_assert(offsetof(Io, regionCount) == 36);

// Region.flags.
constexpr uint32_t kRegionIn = 0x1;  // the contents follow; the driver reads them
constexpr uint32_t kRegionOut = 0x2; // the driver writes it; the result comes back

// A buffer that a request's input record points at (the caller's address, as its pointer holds it).
struct Region
{
    uint64_t address;
    uint32_t length;
    uint32_t flags;
};
static_assert(sizeof(Region) == 16);

// Sizes a window may have: whole pages, up to 1 MiB. A process's windows beyond kMaxWindows are
// not mapped, and the requests that name them are refused: a client keeps well below that.
constexpr uint64_t kWindowPage = 4096;
constexpr uint64_t kMaxWindow = 1u << 20;
constexpr size_t kMaxWindows = 256;

struct Window
{
    uint64_t file;
    uint64_t size; // the memory is at least this long and sealed against shrinking
};
static_assert(sizeof(Window) == 16);

struct WindowIo
{
    uint32_t inputOffset;
    uint32_t outputOffset;
};
static_assert(sizeof(WindowIo) == 8);

struct Cancel
{
    uint64_t file;
    uint64_t thread; // with target 0: only this thread's requests on the file; 0 for every thread's
    uint64_t target; // one request, or 0
};
static_assert(sizeof(Cancel) == 24);

struct Close
{
    uint64_t file;
    uint64_t thread; // the closing thread: its earlier calls reach the driver first
};
static_assert(sizeof(Close) == 16);

struct CloseReply
{
    int32_t status;
    uint32_t reserved;
};
static_assert(sizeof(CloseReply) == 8);

struct Dispatched
{
    int32_t status; // what the dispatch routine returned
    uint32_t reserved;
};
static_assert(sizeof(Dispatched) == 8);

// FrameHeader.flags of a Completed.
constexpr uint16_t kNotSent = 0x0001; // refused before an IRP reached a driver

struct Completed
{
    int32_t status;
    uint32_t outputLength; // bytes for the caller's output buffer
    uint64_t information;
    uint32_t regionCount;
    uint32_t reserved;
};
static_assert(sizeof(Completed) == 24);
static_assert(offsetof(Completed, information) == 8);

struct QueryReply
{
    int32_t status;
    uint32_t reserved;
};
static_assert(sizeof(QueryReply) == 8);

struct RegionResult
{
    uint32_t index; // of the Region in the request
    uint32_t length;
};
static_assert(sizeof(RegionResult) == 8);

// Who a process of the machine is, as the host knows it: the asking process itself (pid 0), or
// another by the pid and effective uid that the kernel gave for a socket's peer. The host does not
// take the asker's word for anything but which process it asks about.
struct Identity
{
    int32_t pid;
    uint32_t uid;
};
static_assert(sizeof(Identity) == 8);

enum class TokenKind : uint32_t
{
    System = 1,
    Administrator = 2, // elevated
    StandardUser = 3,
};

constexpr uint32_t kMaxSidBytes = 256;

struct IdentityReply
{
    int32_t status;
    uint32_t kind; // TokenKind
    uint32_t sidBytes;
    uint32_t reserved;
};
static_assert(sizeof(IdentityReply) == 16);

struct ScmRequest
{
    uint32_t operation; // scm::Operation
    uint32_t reserved;
};
static_assert(sizeof(ScmRequest) == 8);

struct ScmReply
{
    uint32_t error; // a Win32 error; the results follow only with ERROR_SUCCESS
    uint32_t reserved;
};
static_assert(sizeof(ScmReply) == 8);

struct ServiceControl
{
    uint64_t service; // the dispatcher's attachment
    uint32_t control;
    uint32_t eventType;
    uint32_t eventDataLength; // the event data follows
    uint32_t reserved;
};
static_assert(sizeof(ServiceControl) == 24);

struct ServiceControlReply
{
    uint64_t service;
    uint32_t result; // what the handler returned
    uint32_t reserved;
};
static_assert(sizeof(ServiceControlReply) == 16);

#pragma pack(pop)

// The ring, laid out without padding in its natural alignment, so that its counters and futex
// words are aligned for atomic access. The client publishes an entry by writing it at
// entries[head % kRingSlots] and then head + 1; the host takes entries in order, and writes tail as
// it does. An entry names the slot its answer goes to; the slot's state is the futex word its
// caller sleeps on. The host's `sleeping` is the futex word the host sleeps on once the ring has
// been quiet for a while: a client that finds it 1 after publishing sets it 0 and wakes it.
constexpr uint32_t kRingSlots = 64;

struct RingHeader
{
    uint32_t head; // client
    uint32_t reserved0[15];
    uint32_t tail; // host
    uint32_t reserved1[15];
    uint32_t sleeping; // 1 while the host sleeps or is about to
    uint32_t reserved2[15];
};
static_assert(sizeof(RingHeader) == 192);
static_assert(offsetof(RingHeader, tail) == 64);
static_assert(offsetof(RingHeader, sleeping) == 128);

struct RingEntry
{
    uint64_t request; // unique on the connection, as a frame's
    uint64_t file;
    uint64_t thread;
    int64_t offset; // Read and Write
    uint32_t code;  // Control
    uint32_t inputLength;
    uint32_t outputLength;
    uint16_t type; // Control, Read or Write
    uint16_t reserved;
    uint32_t inputOffset; // in the file's window
    uint32_t outputOffset;
    uint32_t slot;
    uint32_t reserved2;
};
static_assert(sizeof(RingEntry) == 64);
static_assert(offsetof(RingEntry, type) == 44);
static_assert(offsetof(RingEntry, slot) == 56);

// RingSlot.state.
constexpr uint32_t kSlotFree = 0;
constexpr uint32_t kSlotSubmitted = 1;
constexpr uint32_t kSlotSleeping = 2; // the caller sleeps on it: the host wakes it
constexpr uint32_t kSlotDone = 3;

struct RingSlot
{
    uint32_t state;
    int32_t status;
    uint64_t information;
    uint64_t request;      // the request answered
    uint32_t flags;        // kNotSent
    uint32_t outputLength; // bytes of the caller's output buffer, in the window at outputOffset
};
static_assert(sizeof(RingSlot) == 32);

struct RingLayout
{
    RingHeader header;
    uint8_t reserved[64];
    RingEntry entries[kRingSlots];
    RingSlot slots[kRingSlots];
};
static_assert(offsetof(RingLayout, entries) == 256);
constexpr uint64_t kRingBytes = 8192;
static_assert(sizeof(RingLayout) <= kRingBytes);

// The socket's address. A path longer than sun_path allows is reached through its folder, opened
// here; the caller closes *folderFd (if not -1) once it has bound or connected.
inline bool socketAddress(const std::string &path, sockaddr_un &address, int *folderFd)
{
    *folderFd = -1;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::string reachable = path;
    if (reachable.size() >= sizeof(address.sun_path))
    {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        *folderFd =
            ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (*folderFd < 0)
            return false;
        reachable = "/proc/self/fd/" + std::to_string(*folderFd) + path.substr(slash);
        if (reachable.size() >= sizeof(address.sun_path))
        {
            ::close(*folderFd);
            *folderFd = -1;
            return false;
        }
    }
    std::memcpy(address.sun_path, reachable.c_str(), reachable.size() + 1);
    return true;
}

// Room for one descriptor beside a message, and putting it there (a window's memory).
struct DescriptorControl
{
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))] = {};
};
inline void passDescriptor(msghdr &message, DescriptorControl &control, int descriptor)
{
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
}

} // namespace plat::bridge::wire
