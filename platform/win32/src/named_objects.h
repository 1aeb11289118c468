// The machine's namespace of named objects (mutexes, events and file mappings), in POSIX shared
// memory.
//
// An object of name N on machine M is two shared memory segments (a mutex three).
// "/pelmora.<tag of M>.<N, escaped>" (a hash for a name too long to spell) is its header: kind,
// full name, the descriptor it was made with and, for a section, what it maps. Only its creator's
// Linux user may write it (mode 0644), and an opener refuses a header that anyone else could have
// written, so what it says (who may open, which file a section maps) is the creator's word. The
// same name with ".s" is the object's state (a mutex's or an event's) or a section's data:
// writable by other users only when the descriptor lets a standard user change it (set an event,
// write a section), and readable by them only when it lets them read it (or wait on a mutex).
// Only root (an administrator or SYSTEM) creates a mapping under "Global\"; a mutex or event there
// anyone may. A name under "Global\" must have been made by root or by the opener's own user: a
// name another user planted is refused.
//
// A mutex's state segment is written by nobody but its creator: who owns it is an exclusive
// flock() of an open of it, which any process that may wait on it (so may open it for reading) can
// take and the kernel drops when the owner dies; the owning thread and its recursion are the owning
// process's own. Its abandonment is told by its marks (".a"), which those who may wait on it may
// write: what they could write there they could equally cause by taking it and dying.
//
// A byte lock on the header says who holds the object: byte 1, shared by every open of the
// header, the object lives while one exists. Opening, creating and removing a name run under the
// machine's namespace lock (run/locks/objects.lock), so a name is never removed while someone opens
// it. The last holder to close removes the name; a segment that nobody holds (its holders died) is
// stale, and the next open of its name removes it and starts afresh, as Windows objects vanish with
// their last handle.
//
// Within a process every handle to a name refers to one local object (LocalObjects), so a process
// has one open, and one set of locks, per object.
#pragma once

#include "ntdef.h"
#include "plat/security.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace plat::win32::named
{

enum class Kind : uint32_t
{
    Mutex = 1,
    Section = 2,
    Event = 3,
};

constexpr size_t kMaxNameBytes = 4 * 260 + 8;
constexpr size_t kMaxSddlBytes = 2048;
constexpr int64_t kHeaderBytes = 8192;
// A mutex's or an event's state segment.
constexpr int64_t kStateBytes = 4096;

constexpr int64_t kHolderByte = 1;

// A mutex's marks, written only by the process that holds it.
struct MutexMarks
{
    uint32_t taken;     // a process holds it: still set when the next one takes it, its owner died
    uint32_t abandoned; // its last owner's thread ended without releasing it
};

struct SectionState
{
    uint64_t size;
    uint32_t protect;
    uint32_t fileBacked;
    uint64_t dev;
    uint64_t ino;
    uint32_t pathBytes;
    uint32_t reserved;
    char path[4096]; // the backing file in the machine folder
};

// An event's state; changes wake the waiters of every process (a futex on `generation`).
struct EventState
{
    std::atomic<uint32_t> signalled;
    uint32_t manualReset;
    std::atomic<uint32_t> generation; // moves on every change
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct Header
{
    uint32_t magic;
    uint32_t kind;
    uint32_t nameBytes;
    uint32_t sddlBytes;
    char name[kMaxNameBytes];
    char sddl[kMaxSddlBytes]; // the object's descriptor, UTF-8
    SectionState section;
};
static_assert(sizeof(Header) <= static_cast<size_t>(kHeaderBytes));

// How opens of a kind are checked, and what a standard user's access means for the state segment.
struct Rights
{
    GENERIC_MAPPING mapping;
    ACCESS_MASK changesState; // granted to a standard user: other users may write the state
    ACCESS_MASK readsState;   // granted to a standard user: other users may read it
};
extern const Rights kMutexRights;
extern const Rights kEventRights;
extern const Rights kSectionRights;

uint64_t fnv1a(std::string_view text, uint64_t hash = 14695981039346656037ULL);
// A name as a file name: bytes outside [A-Za-z0-9-_.{}] as %XX, or a hash of it when that is longer
// than `limit`.
std::string fileNameOf(std::string_view name, size_t limit);

// A Win32 object name: null or empty means unnamed; "Global\" and "Local\" are stripped. A name
// with "Local\" or none lies in the namespace of the caller's logon session (services in session
// 0, whatever their environment says), one with "Global\" in the machine's.
struct Name
{
    bool named = false;
    bool global = false; // "Global\"
    std::string key;     // UTF-8, without the prefix
    std::string space;   // "G" or "S<session>"
    // The name within the machine: its namespace and key.
    std::string scoped() const
    {
        return space + "\\" + key;
    }
};
// False with ERROR_PATH_NOT_FOUND (a further backslash) or ERROR_FILENAME_EXCED_RANGE.
bool parseName(const wchar_t *name, Name &out, DWORD &error);

// What an open asks for.
struct Request
{
    const Name *name;
    Kind kind;
    bool create;
    ACCESS_MASK desired; // checked against the descriptor when the object exists
    // Creation: the descriptor given (else the creator's default), the state or data bytes, and
    // what fills the header and the state before anyone else can open them.
    const std::optional<plat::security::SecurityDescriptor> *descriptor = nullptr;
    uint64_t stateBytes = 0;
    std::function<void(Header &, void *state)> initialise;
    // Creation of a mutex: the new open holds it (flock) before anyone else can open the name.
    bool takeState = false;
};

class Segment
{
  public:
    // The live object of that name and kind, or (create) a new one. Null with ERROR_FILE_NOT_FOUND
    // (nothing to open), ERROR_INVALID_HANDLE (the name holds another kind), ERROR_ACCESS_DENIED (the
    // descriptor refuses the access, a "Global\" mapping made by a user, a name planted, a state segment
    // this user may not open) or a resource error. `granted` is the access the open was given.
    static std::unique_ptr<Segment> open(const Request &request, bool &created, ACCESS_MASK &granted,
                                         DWORD &error);
    ~Segment();
    Segment(const Segment &) = delete;
    Segment &operator=(const Segment &) = delete;

    // The state segment (a section's data), opened for writing when `stateWritable` (a mutex's
    // only by its creator).
    int fd() const
    {
        return stateFd_;
    }
    bool stateWritable() const
    {
        return stateWritable_;
    }
    const Header &header() const
    {
        return *header_;
    }
    // The first kStateBytes of the state segment, for events.
    void *state() const
    {
        return state_;
    }
    // A mutex's marks (all clear when they cannot be read). Their open is also the mutex's queue:
    // an exclusive flock() of it says that process takes the mutex next.
    MutexMarks readMarks() const;
    int marksFd() const
    {
        return marksFd_;
    }
    void writeMarks(const MutexMarks &marks) const;
    // The access check of a further open in this process.
    bool check(ACCESS_MASK desired, Kind kind, ACCESS_MASK &granted, DWORD &error) const;
    // The object's owner.
    plat::security::Sid owner() const;
    // The Linux user whose process created it.
    uid_t creatorUid() const
    {
        return creatorUid_;
    }

  private:
    Segment() = default;
    std::string shmName_;
    int headerFd_ = -1;
    int stateFd_ = -1;
    bool stateWritable_ = false;
    bool holder_ = false; // holds the object (an open that failed part way does not)
    uid_t creatorUid_ = 0;
    const Header *header_ = nullptr;
    void *state_ = nullptr;
    int marksFd_ = -1;
};

// The segment behind a handle of a named object of that kind, else null. The handle's object keeps
// it while the caller holds the handle.
const Segment *segmentOfMutex(HANDLE handle);
const Segment *segmentOfMapping(HANDLE handle);
const Segment *segmentOfEvent(HANDLE handle);

// Tests: called by this process's watcher of a named mutex, outside every lock, when it is next in
// the machine's queue for it.
extern void (*g_mutexQueuedHook)();
// Tests: called by that watcher, outside every lock, as soon as it holds its place in the queue.
extern void (*g_mutexQueueHeldHook)();

// The process's local object for each live name, whatever its kind.
class LocalObjects
{
  public:
    static LocalObjects &get();

    // Held across a whole create or open of a name.
    std::mutex lock;

    // With the lock: the live object of that name, and its kind.
    std::shared_ptr<void> find(const std::string &key, Kind &kind);
    void add(const std::string &key, Kind kind, std::weak_ptr<void> object);

  private:
    struct Entry
    {
        Kind kind;
        std::weak_ptr<void> object;
    };
    std::map<std::string, Entry> objects_;
};

} // namespace plat::win32::named
