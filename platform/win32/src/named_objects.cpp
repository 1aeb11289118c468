#include "named_objects.h"

#include "byte_locks.h"
#include "win_paths.h"

#include "identity_internal.h"
#include "plat/win32/identity.h"
#include "plat/win32/sessions.h"
#include "winbase_mapping.h"
#include "winbase_sync.h"

#include "winerror.h"

#include "plat/immortal.h"
#include "plat/wstr.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32::named
{
namespace
{

constexpr uint32_t kMagic = 0x424F4E50; // "PNOB"
constexpr size_t kMaxNameChars = 260;   // MAX_PATH
// shm names are file names in /dev/shm.
constexpr size_t kMaxShmName = 250;
// Opens and closes of names keep the namespace lock for a few system calls.
constexpr int kNamespaceLimitMs = 5000;

std::string hex(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Names the machine's objects apart from every other machine's on this host.
std::string machineTag()
{
    auto machine = machineFolder();
    if (!machine)
        return "nomachine";
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(*machine, ec);
    return hex(fnv1a((ec ? *machine : canonical).string()));
}

std::string shmNameOf(const std::string &tag, const std::string &key)
{
    std::string prefix = "/pelmora." + tag + ".";
    return prefix + fileNameOf(key, kMaxShmName - prefix.size());
}

// The machine's namespace lock, held for a scope. Each hold is its own open of the lock file, so it
// excludes the other threads of this process as well as other processes.
class NamespaceLock
{
  public:
    explicit NamespaceLock(const std::string &tag)
    {
        if (auto folder = locks::lockFolder())
        {
            fd_ = ::open((*folder / "objects.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd_ >= 0)
                ::fchmod(fd_, 0666);
        }
        if (fd_ < 0)
        {
            fd_ = ::shm_open(("/pelmora." + tag + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd_ >= 0)
                ::fchmod(fd_, 0666);
        }
        // Every user of the machine may open the lock file: one who keeps its byte makes opens of
        // names fail, never wait for ever.
        if (fd_ >= 0 && !locks::setWithin(fd_, F_WRLCK, 0, kNamespaceLimitMs))
        {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NamespaceLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NamespaceLock(const NamespaceLock &) = delete;
    NamespaceLock &operator=(const NamespaceLock &) = delete;

    bool held() const
    {
        return fd_ >= 0;
    }

  private:
    int fd_ = -1;
};

DWORD errorOf(int error)
{
    switch (error)
    {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case ENOMEM:
    case EFBIG:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    default:
        return ERROR_GEN_FAILURE;
    }
}

std::string tagOf(const std::string &shmName)
{
    // "/pelmora.<tag>.<name>"
    size_t start = shmName.find('.') + 1;
    return shmName.substr(start, shmName.find('.', start) - start);
}

} // namespace

uint64_t fnv1a(std::string_view text, uint64_t hash)
{
    for (unsigned char c : text)
    {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string fileNameOf(std::string_view name, size_t limit)
{
    std::string escaped;
    for (unsigned char c : name)
    {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '{' || c == '}')
            escaped += static_cast<char>(c);
        else
        {
            char code[4];
            std::snprintf(code, sizeof(code), "%%%02X", c);
            escaped += code;
        }
    }
    if (escaped.size() <= limit)
        return escaped;
    // The header keeps the full name, so a collision of the hashes is refused, not merged.
    std::string hashed = "#";
    hashed += hex(fnv1a(name));
    hashed += hex(fnv1a(name, 0x9E3779B97F4A7C15ULL));
    return hashed;
}

namespace
{

// The session a process's local names belong to. Only SYSTEM is in the services' session: a
// user's process cannot name itself into it.
DWORD sessionOfProcess()
{
    if (processToken().user() == plat::security::Sid::literal(L"SY"))
        return kServicesSession;
    if (const char *value = std::getenv(kSessionVariable))
    {
        char *end = nullptr;
        unsigned long id = std::strtoul(value, &end, 10);
        if (*value && end && !*end && id != kServicesSession && id <= 0xFFFF)
            return static_cast<DWORD>(id);
    }
    return kConsoleSession;
}

} // namespace

bool parseName(const wchar_t *name, Name &out, DWORD &error)
{
    out = Name{};
    if (!name || !*name)
        return true;
    std::wstring_view text(name);
    for (std::wstring_view prefix : {std::wstring_view(L"Global\\"), std::wstring_view(L"Local\\")})
        if (text.substr(0, prefix.size()) == prefix)
        {
            out.global = prefix[0] == L'G';
            text.remove_prefix(prefix.size());
            break;
        }
    if (std::wcslen(name) > kMaxNameChars)
    {
        error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    if (text.find(L'\\') != std::wstring_view::npos)
    {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    out.named = true;
    out.key = plat::wideToUtf8(text);
    // Formatted into a buffer: g++ 12's -O3 -m32 sees an impossible copy bound in "S" + to_string.
    char space[16];
    std::snprintf(space, sizeof(space), "S%lu", static_cast<unsigned long>(sessionOfProcess()));
    out.space = out.global ? "G" : space;
    return true;
}

// Nobody but the creator writes a mutex's state: a waiter reads it to take it.
const Rights kMutexRights = {
    {MUTEX_GENERIC_READ, MUTEX_GENERIC_WRITE, MUTEX_GENERIC_EXECUTE, MUTEX_ALL_ACCESS}, 0, SYNCHRONIZE};
const Rights kEventRights = {
    {EVENT_GENERIC_READ, EVENT_GENERIC_WRITE, EVENT_GENERIC_EXECUTE, EVENT_ALL_ACCESS},
    SYNCHRONIZE | EVENT_MODIFY_STATE,
    EVENT_QUERY_STATE};
const Rights kSectionRights = {{STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                                STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                                STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, SECTION_ALL_ACCESS},
                               SECTION_MAP_WRITE,
                               SECTION_MAP_READ | SECTION_QUERY};

namespace
{

const Rights &rightsOf(Kind kind)
{
    return kind == Kind::Mutex ? kMutexRights : kind == Kind::Event ? kEventRights : kSectionRights;
}

// SYSTEM, the administrators and the creator have everything; everyone else may read and wait.
plat::security::SecurityDescriptor defaultDescriptor(const plat::security::Token &creator)
{
    plat::security::SecurityDescriptor descriptor;
    plat::security::parseSddl(
        L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + creator.user().toString() + L")(A;;GRGX;;;WD)", descriptor);
    return descriptor;
}

const plat::security::Sid &systemSid()
{
    static const plat::security::Sid system = plat::security::Sid::literal(L"SY");
    return system;
}
const plat::security::Sid &administratorsSid()
{
    static const plat::security::Sid administrators = plat::security::Sid::literal(L"BA");
    return administrators;
}

bool mayCreateGlobalMapping(const plat::security::Token &token)
{
    return token.user() == systemSid() || token.isMember(administratorsSid());
}

// The owner a creator may give its object: itself, or the administrators when it is one of them.
bool mayOwn(const plat::security::Token &token, const plat::security::Sid &owner)
{
    return owner == token.user() || (owner == administratorsSid() && token.isMember(administratorsSid()));
}

// What a creator's objects are owned by when its descriptor names no owner.
plat::security::Sid defaultOwner(const plat::security::Token &token)
{
    if (token.user() != systemSid() && token.isMember(administratorsSid()))
        return administratorsSid();
    return token.user();
}

// What the descriptor lets another Linux user's process do with the state segment (marks: with a
// mutex's marks).
mode_t stateModeFor(const plat::security::SecurityDescriptor &descriptor, Kind kind, bool marks = false)
{
    const Rights &rights = rightsOf(kind);
    // A standard user with a SID of its own: what every other user of the machine may do.
    static const plat::security::Token someone =
        plat::security::Token::standardUser(plat::security::machineUserSid(0x7FFFFFF0));
    auto result = plat::security::accessCheck(descriptor, someone, MAXIMUM_ALLOWED, rights.mapping);
    ACCESS_MASK granted = NT_SUCCESS(result.status) ? result.granted : 0;
    if (marks)
        return granted & rights.readsState ? 0666 : 0600;
    if (granted & rights.changesState)
        return 0666;
    if (granted & rights.readsState)
        return 0644;
    return 0600;
}

// A header that only its owner can have written, by an owner the name allows.
bool trustworthy(int fd, const Name &name, uid_t &owner)
{
    struct stat64 st;
    if (::fstat64(fd, &st) != 0 || (st.st_mode & 022) != 0)
        return false;
    owner = st.st_uid;
    return !name.global || st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool checkAgainst(const Header &header, const plat::security::Token &token, ACCESS_MASK desired, Kind kind,
                  ACCESS_MASK &granted, DWORD &error)
{
    plat::security::SecurityDescriptor descriptor;
    std::string sddl(header.sddl, std::min<size_t>(header.sddlBytes, sizeof(header.sddl)));
    if (!NT_SUCCESS(plat::security::parseSddl(plat::utf8ToWide(sddl), descriptor)))
    {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    auto result = plat::security::accessCheck(descriptor, token, desired ? desired : SYNCHRONIZE,
                                              rightsOf(kind).mapping);
    if (!NT_SUCCESS(result.status))
    {
        error = ERROR_ACCESS_DENIED;
        return false;
    }
    granted = result.granted;
    return true;
}

} // namespace

std::unique_ptr<Segment> Segment::open(const Request &request, bool &created, ACCESS_MASK &granted,
                                       DWORD &error)
{
    created = false;
    granted = 0;
    const std::string &key = request.name->key;
    const Kind kind = request.kind;
    std::optional<plat::security::Token> token = effectiveToken(error);
    if (!token)
        return nullptr;
    const std::string tag = machineTag();
    const std::string name = shmNameOf(tag, request.name->space + "." + key);
    const std::string stateName = name + ".s";
    const std::string marksName = name + ".a";
    NamespaceLock nsLock(tag);
    if (!nsLock.held())
    {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    if (key.size() >= kMaxNameBytes || request.stateBytes > uint64_t(INT64_MAX))
    {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    const int64_t stateBytes =
        kind == Kind::Section ? static_cast<int64_t>(request.stateBytes) : static_cast<int64_t>(kStateBytes);
    std::unique_ptr<Segment> segment(new Segment);
    segment->shmName_ = name;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        if (request.create)
        {
            int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0)
            {
                auto abandon = [&](DWORD why) {
                    error = why;
                    ::shm_unlink(name.c_str());
                    ::close(fd);
                    if (segment->stateFd_ >= 0)
                    {
                        ::shm_unlink(stateName.c_str());
                        ::close(segment->stateFd_);
                        segment->stateFd_ = -1;
                    }
                    if (segment->marksFd_ >= 0)
                    {
                        ::shm_unlink(marksName.c_str());
                        ::close(segment->marksFd_);
                        segment->marksFd_ = -1;
                    }
                    return nullptr;
                };
                // As on Windows, only a mapping under "Global\" needs the privilege: any user may
                // create a global mutex or event (which others open only by its descriptor).
                if (request.name->global && kind == Kind::Section && !mayCreateGlobalMapping(*token))
                    return abandon(ERROR_ACCESS_DENIED);
                plat::security::SecurityDescriptor descriptor = request.descriptor && *request.descriptor
                                                                    ? **request.descriptor
                                                                    : defaultDescriptor(*token);
                if (descriptor.owner && !mayOwn(*token, *descriptor.owner))
                    return abandon(ERROR_INVALID_OWNER);
                if (!descriptor.owner)
                    descriptor.owner = defaultOwner(*token);
                std::string sddl = plat::wideToUtf8(plat::security::formatSddl(descriptor));
                if (sddl.size() > kMaxSddlBytes)
                    return abandon(ERROR_INVALID_SECURITY_DESCR);
                ::fchmod(fd, 0644);
                // A state segment that a crash left behind goes first.
                ::shm_unlink(stateName.c_str());
                ::shm_unlink(marksName.c_str());
                const mode_t stateMode = stateModeFor(descriptor, kind);
                segment->stateFd_ =
                    ::shm_open(stateName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, stateMode);
                if (segment->stateFd_ < 0)
                    return abandon(errno == EEXIST ? ERROR_ACCESS_DENIED : errorOf(errno));
                ::fchmod(segment->stateFd_, stateMode);
                segment->stateWritable_ = true;
                if (request.takeState && ::flock(segment->stateFd_, LOCK_EX | LOCK_NB) != 0)
                    return abandon(errorOf(errno));
                if (kind == Kind::Mutex)
                {
                    const mode_t marksMode = stateModeFor(descriptor, kind, true);
                    segment->marksFd_ =
                        ::shm_open(marksName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, marksMode);
                    if (segment->marksFd_ < 0)
                        return abandon(errno == EEXIST ? ERROR_ACCESS_DENIED : errorOf(errno));
                    ::fchmod(segment->marksFd_, marksMode);
                }
                void *memory = MAP_FAILED;
                if (::ftruncate64(fd, kHeaderBytes) == 0 && ::ftruncate64(segment->stateFd_, stateBytes) == 0)
                    memory = ::mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (memory == MAP_FAILED)
                    return abandon(errorOf(errno));
                if (kind == Kind::Event)
                {
                    segment->state_ = ::mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                                             segment->stateFd_, 0);
                    if (segment->state_ == MAP_FAILED)
                    {
                        segment->state_ = nullptr;
                        ::munmap(memory, kHeaderBytes);
                        return abandon(ERROR_NOT_ENOUGH_MEMORY);
                    }
                }
                auto *header = static_cast<Header *>(memory);
                header->kind = static_cast<uint32_t>(kind);
                header->nameBytes = static_cast<uint32_t>(key.size());
                std::memcpy(header->name, key.data(), key.size());
                header->sddlBytes = static_cast<uint32_t>(sddl.size());
                std::memcpy(header->sddl, sddl.data(), sddl.size());
                if (request.initialise)
                    request.initialise(*header, segment->state_);
                header->magic = kMagic;
                locks::trySet(fd, F_RDLCK, kHolderByte);
                segment->headerFd_ = fd;
                segment->header_ = header;
                segment->holder_ = true;
                segment->creatorUid_ = ::geteuid();
                created = true;
                granted = rightsOf(kind).mapping.GenericAll;
                return segment;
            }
            if (errno != EEXIST)
            {
                error = errorOf(errno);
                return nullptr;
            }
        }
        int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
        {
            if (errno == ENOENT && request.create)
                continue;
            error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : errorOf(errno);
            return nullptr;
        }
        if (locks::heldElsewhere(fd, F_WRLCK, kHolderByte) == F_UNLCK)
        {
            // Nobody holds it: its holders died without closing. Gone, as their handles are; a user
            // who may not remove it (another user's) cannot use the name.
            bool removed = ::shm_unlink(name.c_str()) == 0;
            ::shm_unlink(stateName.c_str());
            ::shm_unlink(marksName.c_str());
            ::close(fd);
            if (!removed)
            {
                error = ERROR_ACCESS_DENIED;
                return nullptr;
            }
            if (!request.create)
            {
                error = ERROR_FILE_NOT_FOUND;
                return nullptr;
            }
            continue;
        }
        uid_t owner = 0;
        struct stat64 st;
        void *memory = MAP_FAILED;
        if (!trustworthy(fd, *request.name, owner))
        {
            ::close(fd);
            error = ERROR_ACCESS_DENIED; // planted, or writable by others: not the creator's word
            return nullptr;
        }
        if (::fstat64(fd, &st) == 0 && st.st_size >= kHeaderBytes)
            memory = ::mmap(nullptr, kHeaderBytes, PROT_READ, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED)
        {
            ::close(fd);
            error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        auto *header = static_cast<const Header *>(memory);
        bool same = header->magic == kMagic && header->nameBytes == key.size() &&
                    std::memcmp(header->name, key.data(), key.size()) == 0;
        segment->headerFd_ = fd;
        segment->header_ = header;
        segment->creatorUid_ = owner;
        if (!same || header->kind != static_cast<uint32_t>(kind))
        {
            error = ERROR_INVALID_HANDLE; // the namespace is shared by every kind
            return nullptr;
        }
        if (!checkAgainst(*header, *token, request.desired, kind, granted, error))
            return nullptr;
        // The state: written by waiters of events, by writers of sections; a mutex's is only read.
        bool wantWrite = kind == Kind::Event || (kind == Kind::Section && (granted & SECTION_MAP_WRITE) &&
                                                 header->section.protect == PAGE_READWRITE);
        segment->stateFd_ = ::shm_open(stateName.c_str(), (wantWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
        if (segment->stateFd_ < 0 && wantWrite && errno == EACCES && kind == Kind::Section)
            segment->stateFd_ = ::shm_open(stateName.c_str(), O_RDONLY | O_CLOEXEC, 0);
        else
            segment->stateWritable_ = segment->stateFd_ >= 0 && wantWrite;
        struct stat64 stateStat;
        if (segment->stateFd_ < 0 || ::fstat64(segment->stateFd_, &stateStat) != 0 ||
            stateStat.st_uid != owner ||
            stateStat.st_size < (kind == Kind::Section ? int64_t(0) : kStateBytes))
        {
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        if (kind == Kind::Event)
        {
            segment->state_ =
                ::mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, segment->stateFd_, 0);
            if (segment->state_ == MAP_FAILED)
            {
                segment->state_ = nullptr;
                error = ERROR_NOT_ENOUGH_MEMORY;
                return nullptr;
            }
        }
        if (kind == Kind::Mutex)
        {
            segment->marksFd_ = ::shm_open(marksName.c_str(), O_RDWR | O_CLOEXEC, 0);
            struct stat64 marksStat;
            if (segment->marksFd_ < 0 || ::fstat64(segment->marksFd_, &marksStat) != 0 ||
                marksStat.st_uid != owner)
            {
                error = ERROR_ACCESS_DENIED;
                return nullptr;
            }
        }
        locks::trySet(fd, F_RDLCK, kHolderByte);
        segment->holder_ = true;
        return segment;
    }
    error = ERROR_GEN_FAILURE;
    return nullptr;
}

bool Segment::check(ACCESS_MASK desired, Kind kind, ACCESS_MASK &granted, DWORD &error) const
{
    std::optional<plat::security::Token> token = effectiveToken(error);
    return token && checkAgainst(*header_, *token, desired, kind, granted, error);
}

plat::security::Sid Segment::owner() const
{
    // Only root's processes can have written SYSTEM or the administrators there; anyone else's
    // header is owned by its Linux user, whatever it says.
    if (creatorUid_ != 0)
        return plat::security::machineUserSid(creatorUid_);
    plat::security::SecurityDescriptor descriptor;
    std::string sddl(header_->sddl, std::min<size_t>(header_->sddlBytes, sizeof(header_->sddl)));
    if (NT_SUCCESS(plat::security::parseSddl(plat::utf8ToWide(sddl), descriptor)) && descriptor.owner)
        return *descriptor.owner;
    return administratorsSid();
}

Segment::~Segment()
{
    if (holder_)
    {
        NamespaceLock nsLock(tagOf(shmName_));
        locks::clear(headerFd_, kHolderByte);
        if (nsLock.held() && header_ && locks::heldElsewhere(headerFd_, F_WRLCK, kHolderByte) == F_UNLCK)
        {
            // The last holder removes the name, if it still names this object.
            struct stat64 mine, named;
            if (::fstat64(headerFd_, &mine) == 0 && ::stat64(("/dev/shm" + shmName_).c_str(), &named) == 0 &&
                mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
            {
                ::shm_unlink(shmName_.c_str());
                ::shm_unlink((shmName_ + ".s").c_str());
                if (marksFd_ >= 0)
                    ::shm_unlink((shmName_ + ".a").c_str());
            }
        }
    }
    if (state_)
        ::munmap(state_, kStateBytes);
    if (marksFd_ >= 0)
        ::close(marksFd_);
    if (header_)
        ::munmap(const_cast<Header *>(header_), kHeaderBytes);
    if (stateFd_ >= 0)
        ::close(stateFd_);
    if (headerFd_ >= 0)
        ::close(headerFd_);
}

MutexMarks Segment::readMarks() const
{
    // Read, not mapped: those who may write the marks may also cut the file, which would fault a
    // mapping in every process.
    MutexMarks marks{};
    if (marksFd_ >= 0 && ::pread(marksFd_, &marks, sizeof(marks), 0) != ssize_t(sizeof(marks)))
        marks = MutexMarks{};
    return marks;
}

void Segment::writeMarks(const MutexMarks &marks) const
{
    // A failed write tells the next taker less, never that it owns what it does not.
    if (marksFd_ >= 0)
        (void)!::pwrite(marksFd_, &marks, sizeof(marks), 0);
}

LocalObjects &LocalObjects::get()
{
    return plat::immortal<LocalObjects>();
}

std::shared_ptr<void> LocalObjects::find(const std::string &key, Kind &kind)
{
    auto it = objects_.find(key);
    if (it == objects_.end())
        return nullptr;
    std::shared_ptr<void> object = it->second.object.lock();
    if (!object)
    {
        objects_.erase(it);
        return nullptr;
    }
    kind = it->second.kind;
    return object;
}

void LocalObjects::add(const std::string &key, Kind kind, std::weak_ptr<void> object)
{
    objects_[key] = Entry{kind, std::move(object)};
}

} // namespace plat::win32::named
