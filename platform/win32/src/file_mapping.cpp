// File mappings (sections) and their views.
//
// A section is what views map: a file of the machine (shared mapping of the file itself, so views in
// every process share its pages) or shared memory (memfd when unnamed, the name's segment after
// its header when named). A process opening a named file-backed section that another process made
// opens the backing file by the path and identity its header records. Every process that holds a
// section over a file keeps the file's "mapped" lock, which stops deletion and truncation.
// Handles carry their own access; views keep their section alive until they are unmapped.
#include "byte_locks.h"
#include "disk_files.h"
#include "named_objects.h"
#include "security_attributes.h"

#include "plat/win32/objects.h"
#include "winbase_mapping.h"

#include "plat/immortal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::win32
{
namespace
{

// MapViewOfFile refuses an offset that is not a multiple of this: 0x20000 passes, while 0x18000
// leaves 0x8000 over and fails with ERROR_MAPPED_ALIGNMENT.
constexpr uint64_t kViewAlignment = 64 * 1024; // the allocation granularity views start at

struct Section
{
    uint64_t size = 0;
    DWORD protect = PAGE_READONLY;
    // Borrowed, never closed under this name. It stays valid because the section also holds its
    // owner: `file`, `ownFd` (then the same number) or `segment`.
    int viewFd = -1;        // what views map
    int64_t dataOffset = 0; // where the section's first byte lies in viewFd
    // Whether viewFd can back a writable shared view. It is kept apart from `protect`, as a
    // read/write section may have been opened here through a read-only descriptor.
    bool writableFd = false;
    std::shared_ptr<DiskFile> file; // the file this process made it from: its open stays
    int ownFd = -1;                 // a descriptor this section opened itself
    int mappedLockFd = -1;          // holds the file's "mapped" lock
    std::unique_ptr<named::Segment> segment;

    Section() = default;
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
    // Closes just what the section opened itself. viewFd is left out: it is either ownFd, closed
    // here already, or belongs to `file` or `segment`, which are released after this body. Closing
    // mappedLockFd drops the mark on the file.
    ~Section()
    {
        if (ownFd >= 0)
            ::close(ownFd);
        if (mappedLockFd >= 0)
            ::close(mappedLockFd);
    }

    // Marks the file as mapped for as long as this section lives.
    bool holdMappedLock(uint64_t dev, uint64_t ino)
    {
        mappedLockFd = sharing::openLockFile(dev, ino);
        if (mappedLockFd < 0)
            return false;
        // The guard byte is held only while the mapped byte is being set and is let go on return;
        // the mapped lock stays with mappedLockFd. On failure the descriptor is left for the
        // destructor to close.
        locks::ScopedByte guard(mappedLockFd, sharing::kGuard);
        // A read lock, so that any number of sections, in this process and others, can mark the
        // same file at once.
        return locks::trySet(mappedLockFd, F_RDLCK, sharing::kMapped);
    }
};

// Access belongs to the handle and not to the section, so two handles to one section can differ,
// one able to map for writing and the other only for reading. The strong reference keeps the
// section alive as long as the handle object.
class MappingHandle : public Object
{
  public:
    MappingHandle(std::shared_ptr<Section> section, ACCESS_MASK access)
        : section(std::move(section)), access(access)
    {
    }
    const std::shared_ptr<Section> section;
    const ACCESS_MASK access;
};

// The reference keeps the section, and with it the file's mapped lock, after its handles are
// closed. The length is recorded because UnmapViewOfFile gets only an address and munmap needs
// both.
struct View
{
    std::shared_ptr<Section> section;
    size_t length;
};

// The views of this process by base address. `lock` guards the map alone; sections are not changed
// under it.
struct Views
{
    std::mutex lock;
    std::map<uintptr_t, View> views;
};
Views &views()
{
    return plat::immortal<Views>();
}

// HANDLE and LPVOID are both void *, so MapViewOfFile returns its failures through here too.
HANDLE fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

ACCESS_MASK handleAccessFor(DWORD protect)
{
    return protect == PAGE_READWRITE ? SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE
                                     : SECTION_QUERY | SECTION_MAP_READ;
}

// The last error is written after the insertion, so nothing done while inserting can overwrite
// ERROR_ALREADY_EXISTS. If the insertion fails, this reference to the section is dropped with the
// handle object.
HANDLE insertMapping(std::shared_ptr<Section> section, ACCESS_MASK access, DWORD lastError)
{
    HANDLE handle = insertHandle(std::make_shared<MappingHandle>(std::move(section), access));
    if (!handle)
        return fail(ERROR_NO_SYSTEM_RESOURCES);
    SetLastError(lastError);
    return handle;
}

// A section of this process over its own file handle.
std::shared_ptr<Section> sectionOverFile(std::shared_ptr<DiskFile> file, uint64_t size, DWORD protect,
                                         DWORD &error)
{
    auto section = std::make_shared<Section>();
    section->size = size;
    section->protect = protect;
    section->viewFd = file->fd();
    // A shared writable mapping needs a descriptor open for both reading and writing, so write
    // access alone is not enough.
    section->writableFd = (file->access() & FILE_WRITE_DATA) && (file->access() & FILE_READ_DATA);
    if (!section->holdMappedLock(file->dev(), file->ino()))
    {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    // Moved last: the descriptor, access and identity above are read through `file`, which is
    // empty after the move. From here the section keeps viewFd open.
    section->file = std::move(file);
    return section;
}

// A section that another process made, as its header describes it.
std::shared_ptr<Section> sectionFromSegment(std::unique_ptr<named::Segment> segment, ACCESS_MASK granted,
                                            DWORD &error)
{
    const bool writable = granted & SECTION_MAP_WRITE;
    // A reference into the segment's header, so the segment has to outlive every use of `state`
    // below.
    const named::SectionState &state = segment->header().section;
    auto section = std::make_shared<Section>();
    section->size = state.size;
    section->protect = state.protect;
    struct stat64 st;
    if (!state.fileBacked)
    {
        // Touching a mapped page that lies wholly past the end of its file raises SIGBUS, so a
        // segment shorter than the size its header claims is refused before any view can be made.
        if (::fstat64(segment->fd(), &st) != 0 || uint64_t(st.st_size) < state.size)
        {
            error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        section->viewFd = segment->fd();
        section->writableFd = segment->stateWritable();
    }
    else
    {
        // The length comes from memory another process wrote, so it is capped at the array's size.
        // The path is built from that count and not from a terminator, because a path that fills
        // the array has none.
        std::string path(state.path, std::min<size_t>(state.pathBytes, sizeof(state.path)));
        // Opened with this process's own rights on the file, never more.
        int fd = -1;
        // Read/write is tried only if the section allows it and the caller was granted it. If that
        // open fails, the read-only one below still gives a section that can be read; writableFd
        // stays false and MapViewOfFile then refuses write views.
        if (state.protect == PAGE_READWRITE && writable)
        {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_LARGEFILE | O_NOFOLLOW);
            section->writableFd = fd >= 0;
        }
        if (fd < 0)
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE | O_NOFOLLOW);
        // The path may by now name another file, renamed or created in its place, so device and
        // inode must match the recorded ones. The tests run left to right: `st` is read only once
        // the open and the fstat64 have succeeded.
        if (fd < 0 || ::fstat64(fd, &st) != 0 || st.st_dev != state.dev || st.st_ino != state.ino ||
            uint64_t(st.st_size) < state.size)
        {
            if (fd >= 0)
                ::close(fd);
            error = ERROR_FILE_INVALID; // the file it was made from is gone
            return nullptr;
        }
        // The header is its creator's word only: a path that another user wrote is followed to a
        // file of that user's, never to one only this process may write.
        const uid_t creator = segment->creatorUid();
        // For example, with this process as user 1000 and a header written by user 1001, a file
        // owned by 1001 is accepted and one owned by 1000 is refused. A header written by root or
        // by this same user skips the owner test, but the file must still be a regular one.
        if (!S_ISREG(st.st_mode) || (creator != 0 && creator != ::geteuid() && st.st_uid != creator))
        {
            ::close(fd);
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        // Handed to the section before the lock is tried, so that its destructor closes the
        // descriptor if the lock fails.
        section->ownFd = fd;
        section->viewFd = fd;
        if (!section->holdMappedLock(st.st_dev, st.st_ino))
        {
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
    }
    section->segment = std::move(segment);
    return section;
}

} // namespace

// Null both for a handle that is no mapping and for a section without a name. The pointer is
// borrowed and lasts only while a handle or view keeps the section.
const named::Segment *named::segmentOfMapping(HANDLE handle)
{
    auto mapping = referenceHandleAs<MappingHandle>(handle);
    return mapping ? mapping->section->segment.get() : nullptr;
}

} // namespace plat::win32

using namespace plat::win32;

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                 DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName)
{
    // SEC_COMMIT is accepted and dropped, so SEC_COMMIT | PAGE_READWRITE is treated as
    // PAGE_READWRITE. Any other extra bit makes the comparison below fail.
    const DWORD protect = flProtect & ~static_cast<DWORD>(SEC_COMMIT);
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE)
        return fail(ERROR_INVALID_PARAMETER);
    // The halves make one 64-bit size: high 1 and low 0x1000 give 0x100001000, 4 GiB and 4096
    // bytes. Without the cast the shift would be done in 32 bits.
    uint64_t size = (uint64_t(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    named::Name name;
    DWORD error;
    if (!named::parseName(lpName, name, error))
        return fail(error);
    std::optional<plat::security::SecurityDescriptor> descriptor;
    if (!descriptorOf(lpFileMappingAttributes, descriptor, error))
        return fail(error);

    // The caller's file and size are checked (and the file grown) before the name is looked at.
    std::shared_ptr<DiskFile> file;
    if (hFile == INVALID_HANDLE_VALUE)
    {
        if (size == 0)
            return fail(ERROR_INVALID_PARAMETER);
    }
    else
    {
        file = referenceHandleAs<DiskFile>(hFile);
        if (!file)
            return fail(ERROR_INVALID_HANDLE);
        // Reading is needed for either protection, since even a writable view is mapped readable.
        if (!file->canRead() || (protect == PAGE_READWRITE && !(file->access() & FILE_WRITE_DATA)))
            return fail(ERROR_ACCESS_DENIED);
        struct stat64 st;
        if (::fstat64(file->fd(), &st) != 0)
            return fail(errorFromErrno(errno));
        uint64_t fileSize = static_cast<uint64_t>(st.st_size);
        // Zero means the file's present length. An empty file has no length to give, and a mapping
        // of no bytes cannot be made.
        if (size == 0)
        {
            if (fileSize == 0)
                return fail(ERROR_FILE_INVALID);
            size = fileSize;
        }
        else if (size > fileSize)
        {
            if (protect != PAGE_READWRITE)
                return fail(ERROR_NOT_ENOUGH_MEMORY);
            // ftruncate64 takes a signed length, so a size of 2^63 or more would turn negative and
            // is refused first. The file stays grown if a later step of this call fails.
            if (size > uint64_t(INT64_MAX) || ::ftruncate64(file->fd(), static_cast<int64_t>(size)) != 0)
                return fail(ERROR_DISK_FULL);
        }
    }
    // Taken from the caller's own flProtect, even when the name turns out to exist already. Asking
    // for PAGE_READWRITE on an existing read-only section gives a handle with SECTION_MAP_WRITE,
    // but MapViewOfFile also checks the section's protection and refuses the write view.
    const ACCESS_MASK access = handleAccessFor(protect);

    if (!name.named)
    {
        if (file)
        {
            auto section = sectionOverFile(std::move(file), size, protect, error);
            return section ? insertMapping(std::move(section), access, ERROR_SUCCESS) : fail(error);
        }
        if (size > uint64_t(INT64_MAX))
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        int fd = ::memfd_create("pelmora-section", MFD_CLOEXEC);
        // The new memory object is empty, and growing it to `size` makes its bytes read as zero.
        // When memfd_create fails, the test stops before ftruncate64 and there is nothing to
        // close.
        if (fd < 0 || ::ftruncate64(fd, static_cast<int64_t>(size)) != 0)
        {
            if (fd >= 0)
                ::close(fd);
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        auto section = std::make_shared<Section>();
        section->size = size;
        section->protect = protect;
        section->ownFd = section->viewFd = fd;
        section->writableFd = true;
        return insertMapping(std::move(section), access, ERROR_SUCCESS);
    }

    named::LocalObjects &local = named::LocalObjects::get();
    // Held until the handle is made, so that two threads creating one name end up with one section
    // between them.
    std::lock_guard<std::mutex> guard(local.lock);
    named::Kind kind;
    ACCESS_MASK granted = 0;
    if (auto existing = local.find(name.scoped(), kind))
    {
        if (kind != named::Kind::Section)
            return fail(ERROR_INVALID_HANDLE);
        auto section = std::static_pointer_cast<Section>(existing);
        if (section->segment &&
            !section->segment->check(SECTION_ALL_ACCESS, named::Kind::Section, granted, error))
            return fail(error);
        // The existing section keeps its own size and protection. The file and size given by this
        // caller were checked above and play no further part.
        return insertMapping(std::move(section), access, ERROR_ALREADY_EXISTS);
    }
    auto describe = [&](named::Header &header, void *) {
        named::SectionState &state = header.section;
        state.size = size;
        state.protect = protect;
        state.fileBacked = file ? 1 : 0;
        if (file)
        {
            std::string path = file->path().string();
            // Device and inode go with the path so that sectionFromSegment can tell, in another
            // process, whether the path still leads to this very file.
            state.dev = file->dev();
            state.ino = file->ino();
            state.pathBytes = static_cast<uint32_t>(std::min(path.size(), sizeof(state.path)));
            std::memcpy(state.path, path.data(), state.pathBytes);
        }
    };
    bool created;
    // A file-backed section asks for no data space in its segment, because its bytes are in the
    // file; one without a file asks for its full size.
    named::Request request{&name,       named::Kind::Section, true,    SECTION_ALL_ACCESS,
                           &descriptor, file ? 0 : size,      describe};
    auto segment = named::Segment::open(request, created, granted, error);
    if (!segment)
        return fail(error);
    std::shared_ptr<Section> section;
    // Another process made the section first, so its header decides what is mapped, and this
    // caller's file is let go on return.
    if (!created)
        section = sectionFromSegment(std::move(segment), granted, error);
    else if (file)
    {
        section = sectionOverFile(std::move(file), size, protect, error);
        if (section)
            section->segment = std::move(segment);
    }
    else
    {
        section = std::make_shared<Section>();
        section->size = size;
        section->protect = protect;
        // Read before `segment` is moved into the section two lines on, which leaves the local
        // pointer null.
        section->viewFd = segment->fd();
        section->writableFd = true;
        section->segment = std::move(segment);
    }
    if (!section)
        return fail(error);
    local.add(name.scoped(), named::Kind::Section, section);
    return insertMapping(std::move(section), access, created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
}

HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    named::Name name;
    DWORD error;
    if (!named::parseName(lpName, name, error))
        return fail(error);
    if (!name.named)
        return fail(ERROR_INVALID_PARAMETER);
    named::LocalObjects &local = named::LocalObjects::get();
    std::lock_guard<std::mutex> guard(local.lock);
    named::Kind kind;
    ACCESS_MASK granted = 0;
    if (auto existing = local.find(name.scoped(), kind))
    {
        if (kind != named::Kind::Section)
            return fail(ERROR_INVALID_HANDLE);
        auto section = std::static_pointer_cast<Section>(existing);
        if (section->segment &&
            !section->segment->check(dwDesiredAccess, named::Kind::Section, granted, error))
            return fail(error);
        // Unlike CreateFileMappingW, the handle carries what the check granted, cut down to the
        // rights a section has.
        return insertMapping(std::move(section), granted & SECTION_ALL_ACCESS, ERROR_SUCCESS);
    }
    bool created;
    named::Request request{&name, named::Kind::Section, false, dwDesiredAccess};
    auto segment = named::Segment::open(request, created, granted, error);
    if (!segment)
        return fail(error);
    auto section = sectionFromSegment(std::move(segment), granted, error);
    if (!section)
        return fail(error);
    local.add(name.scoped(), named::Kind::Section, section);
    return insertMapping(std::move(section), granted & SECTION_ALL_ACCESS, ERROR_SUCCESS);
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap)
{
    auto handle = referenceHandleAs<MappingHandle>(hFileMappingObject);
    if (!handle)
        return fail(ERROR_INVALID_HANDLE);
    // FILE_MAP_COPY shares its bit with SECTION_QUERY: it means copy-on-write only alone.
    if (dwDesiredAccess == FILE_MAP_COPY || !(dwDesiredAccess & (FILE_MAP_READ | FILE_MAP_WRITE)))
        return fail(ERROR_INVALID_PARAMETER);
    const Section &section = *handle->section;
    const bool write = dwDesiredAccess & FILE_MAP_WRITE;
    // Three separate conditions must all allow writing: this handle's access, the protection the
    // section was made with, and the descriptor behind it.
    if (write &&
        (!(handle->access & SECTION_MAP_WRITE) || section.protect != PAGE_READWRITE || !section.writableFd))
        return fail(ERROR_ACCESS_DENIED);
    if (!write && !(handle->access & (SECTION_MAP_READ | SECTION_MAP_WRITE)))
        return fail(ERROR_ACCESS_DENIED);
    uint64_t offset = (uint64_t(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    if (offset % kViewAlignment)
        return fail(ERROR_MAPPED_ALIGNMENT);
    // An offset equal to the size would leave nothing to map. Past this test the subtractions
    // below give at least 1 and cannot wrap.
    if (offset >= section.size)
        return fail(ERROR_ACCESS_DENIED);
    // Zero asks for everything from the offset on: a section of 0x25000 bytes mapped at 0x10000
    // gives a view of 0x15000. A given length is compared with that remainder and not added to the
    // offset, a sum that could overflow.
    uint64_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : section.size - offset;
    if (length > section.size - offset)
        return fail(ERROR_ACCESS_DENIED);
    if (length > SIZE_MAX)
        return fail(ERROR_NOT_ENOUGH_MEMORY); // more than a 32-bit process can see
    void *base = ::mmap64(nullptr, static_cast<size_t>(length), write ? PROT_READ | PROT_WRITE : PROT_READ,
                          MAP_SHARED, section.viewFd, section.dataOffset + static_cast<int64_t>(offset));
    if (base == MAP_FAILED)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    Views &v = views();
    std::lock_guard<std::mutex> guard(v.lock);
    // The view takes its own reference to the section, so it stays usable after the mapping handle
    // is closed.
    v.views[reinterpret_cast<uintptr_t>(base)] = View{handle->section, static_cast<size_t>(length)};
    SetLastError(ERROR_SUCCESS);
    return base;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress)
{
    View view;
    {
        Views &v = views();
        std::lock_guard<std::mutex> guard(v.lock);
        // Only the exact address MapViewOfFile returned is found; one inside the view, such as
        // base + 4096, fails with ERROR_INVALID_ADDRESS.
        auto it = v.views.find(reinterpret_cast<uintptr_t>(lpBaseAddress));
        if (it == v.views.end())
        {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        view = std::move(it->second);
        // Erased before the munmap. Once the range is free the kernel may give the same address to
        // another thread's MapViewOfFile, whose new entry must not be the one removed here.
        v.views.erase(it);
    }
    ::munmap(const_cast<void *>(lpBaseAddress), view.length);
    return TRUE; // the section goes with its last view, outside the lock
}
