// Disk files: opening with Windows dispositions and sharing, I/O at the file pointer, size, flush
// and delete.
#include "disk_files.h"

#include "byte_locks.h"
#include "file_attributes.h"
#include "volume_files.h"
#include "win_paths.h"

#include "ntstatus.h"
#include "plat/faults.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32
{
namespace
{

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Opens report failure with INVALID_HANDLE_VALUE rather than FALSE or null, which is why they need
// their own helper beside fail().
HANDLE failOpen(DWORD error)
{
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// Adds the specific file rights that each generic right stands for, then strips the generic bits.
// Later code tests only specific bits such as FILE_WRITE_DATA, so this must run before any of
// those tests. MAXIMUM_ALLOWED is treated like GENERIC_ALL and gets FILE_ALL_ACCESS.
ACCESS_MASK mapGenericFileAccess(ACCESS_MASK access)
{
    if (access & GENERIC_READ)
        access |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE)
        access |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE)
        access |= FILE_GENERIC_EXECUTE;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= FILE_ALL_ACCESS;
    return access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

// The three accesses sharing is about, in the order of the lock bytes.
struct Accesses
{
    bool kind[3]; // read (or execute), write (or append), delete
    bool any() const
    {
        return kind[0] || kind[1] || kind[2];
    }
};

// Execute counts as read and append counts as write. An open that asks only for other rights, such
// as reading attributes, yields three false values, so any() is false and createDiskFile neither
// checks nor records sharing for it.
Accesses accessesOf(ACCESS_MASK access)
{
    return {{(access & (FILE_READ_DATA | FILE_EXECUTE)) != 0,
             (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0, (access & DELETE) != 0}};
}

Accesses sharedBy(DWORD share)
{
    return {
        {(share & FILE_SHARE_READ) != 0, (share & FILE_SHARE_WRITE) != 0, (share & FILE_SHARE_DELETE) != 0}};
}

// Probing for an exclusive lock makes even a shared record of another open show up as a conflict.
// A shared probe would miss the records, since record() takes shared locks.
bool heldByOthers(int lockFd, int64_t byte)
{
    return locks::heldElsewhere(lockFd, F_WRLCK, byte) != F_UNLCK;
}

// With the guard byte held: does the open conflict with the opens recorded so far?
bool conflicts(int lockFd, const Accesses &want, const Accesses &shared)
{
    // Each access is tested both ways: what this open wants against what others deny, and what it
    // denies against what others hold. Wanting read and sharing only read tests byte 4 (denies
    // read), then byte 2 (holds write) and byte 3 (holds delete).
    for (int k = 0; k < 3; ++k)
    {
        if (want.kind[k] && heldByOthers(lockFd, sharing::kDenies + k))
            return true;
        if (!shared.kind[k] && heldByOthers(lockFd, sharing::kHolds + k))
            return true;
    }
    return false;
}

// Must run under the same hold of the guard byte as the conflicts() call before it. The locks are
// shared ones, so many compatible opens can hold the same byte. Wanting read and sharing only read
// locks byte 1 (holds read), byte 5 (denies write) and byte 6 (denies delete).
void record(int lockFd, const Accesses &want, const Accesses &shared)
{
    for (int k = 0; k < 3; ++k)
    {
        if (want.kind[k])
            locks::trySet(lockFd, F_RDLCK, sharing::kHolds + k);
        if (!shared.kind[k])
            locks::trySet(lockFd, F_RDLCK, sharing::kDenies + k);
    }
}

// The result of openFile. When fd is negative, error holds the reason. When fd is valid, existed
// tells the caller whether there may be old content to truncate and whether to report
// ERROR_ALREADY_EXISTS.
struct Opened
{
    int fd = -1;
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
};

// Opens (or creates) the file without truncating: truncation waits for the sharing check.
Opened openFile(const fs::path &file, int mode, DWORD disposition)
{
    // OPEN_EXISTING and TRUNCATE_EXISTING leave this false, so they skip the create step, and a
    // missing file is an error for them.
    const bool mayCreate =
        disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    // Another process may create or delete the name between the two opens below, so the pair is
    // repeated. The limit of eight keeps a name that keeps changing from holding the caller
    // forever; after that the open ends in ERROR_SHARING_VIOLATION.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        if (mayCreate)
        {
            // Runnable like every file on Windows, where running is a right of the file's
            // descriptor: a program an installer writes is started straight from where it lies.
            int fd = ::open(file.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, 0777);
            // O_EXCL makes success here mean that this very call created the file, so existed =
            // false is certain and not a guess from an earlier look.
            if (fd >= 0)
                return {fd, false};
            // With O_CREAT, ENOENT is about a missing folder on the way and not about the file
            // itself, hence the path error.
            if (errno != EEXIST)
                return {-1, false, errno == ENOENT ? DWORD(ERROR_PATH_NOT_FOUND) : errorFromErrno(errno)};
            if (disposition == CREATE_NEW)
                return {-1, true, ERROR_FILE_EXISTS};
        }
        int fd = ::open(file.c_str(), mode | O_CLOEXEC | O_LARGEFILE);
        if (fd >= 0)
            return {fd, true};
        if (errno == EISDIR)
            return {-1, true, ERROR_ACCESS_DENIED};
        if (errno != ENOENT)
            return {-1, true, errorFromErrno(errno)};
        if (!mayCreate)
            return {-1, false, missingFileError(file)};
        // Deleted between the two opens: try the create again.
    }
    return {-1, false, ERROR_SHARING_VIOLATION};
}

// The returned reference keeps the DiskFile and its descriptors alive for the whole call, even if
// another thread closes the handle meanwhile. It is empty for a handle that is no disk file, so
// callers test it first.
std::shared_ptr<DiskFile> diskFileOf(HANDLE handle)
{
    return referenceHandleAs<DiskFile>(handle);
}

int64_t overlappedOffset(const OVERLAPPED *overlapped)
{
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    return static_cast<int64_t>((uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset);
}

// An unbuffered handle moves whole sectors from and to sector-aligned memory.
bool unbufferedAligned(const DiskFile &file, int64_t offset, const void *buffer, DWORD length)
{
    if (!(file.flags & FILE_FLAG_NO_BUFFERING))
        return true;
    const DWORD sector = volumes::sectorSize(file);
    // Offset, length and memory address must each be a multiple of the sector. With 512-byte
    // sectors, offset 1024 passes but a length of 1000 is refused.
    return offset % sector == 0 && length % sector == 0 && reinterpret_cast<uintptr_t>(buffer) % sector == 0;
}

// A null overlapped means the call used the file pointer, and there is nothing to fill in. The
// status goes through ULONG first so that a negative NTSTATUS is not sign-extended into the upper
// half of a 64-bit Internal.
void completeOverlapped(LPOVERLAPPED overlapped, NTSTATUS status, DWORD bytes)
{
    if (!overlapped)
        return;
    overlapped->InternalHigh = bytes;
    overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
}

} // namespace

namespace sharing
{

// Each call makes a separate open of the lock file, which is what lets records belong to one open
// and vanish when it is closed. The file is created on first use, and the caller owns the returned
// descriptor.
int openLockFile(uint64_t dev, uint64_t ino)
{
    auto folder = locks::lockFolder();
    if (!folder)
        return -1;
    fs::path name = *folder / ("file." + std::to_string(dev) + "." + std::to_string(ino));
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_LARGEFILE, 0666);
    // The process umask can cut down the mode given to open, so the mode is set again explicitly.
    if (fd >= 0)
        ::fchmod(fd, 0666); // every user of the machine records its opens here
    return fd;
}

} // namespace sharing

// ENOENT becomes the path error here. Callers that must tell a missing file from a missing folder
// handle ENOENT themselves through missingFileError before they come to this table.
DWORD errorFromErrno(int error)
{
    switch (error)
    {
    case ENOENT:
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    // Any errno without a closer match, EIO for example, becomes the general failure.
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Takes ownership of both descriptors. lockFd is -1 for an open that needed neither a sharing
// record nor a truncation.
DiskFile::DiskFile(int fd, int lockFd, ACCESS_MASK access, fs::path path, uint64_t dev, uint64_t ino)
    : fd_(fd), lockFd_(lockFd), access_(access), path_(std::move(path)), dev_(dev), ino_(ino)
{
}

DiskFile::~DiskFile()
{
    ::close(fd_);
    if (lockFd_ >= 0)
        ::close(lockFd_); // ends this open's sharing record
}

// Works in a fixed order: validate the arguments, resolve the path, check permissions, open
// without truncating, check and record sharing, truncate, and only then build the handle. Until
// the DiskFile exists, each failure path has to close the descriptors opened so far.
HANDLE createDiskFile(std::wstring_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags)
{
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return failOpen(ERROR_INVALID_PARAMETER);
    // Handles here are synchronous: the I/O is finished when a call returns, so an asynchronous
    // open is refused up front.
    if (flags & FILE_FLAG_OVERLAPPED)
        return failOpen(ERROR_NOT_SUPPORTED);
    access = mapGenericFileAccess(access);
    if (disposition == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA))
        return failOpen(ERROR_INVALID_PARAMETER);
    DWORD error;
    auto file = resolvePath(path, error);
    if (!file)
        return failOpen(error);

    // DELETE and the two emptying dispositions count as changes too, so a read-only file refuses
    // them even when no write access is requested.
    const bool changes = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE)) ||
                         disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    if (changes && isReadOnly(*file))
        return failOpen(ERROR_ACCESS_DENIED);
    const bool mayCreate =
        disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    struct stat64 before;
    // Permission to add a file to the folder matters only if the name is absent now. Other stat
    // errors are left for openFile to meet and report.
    if (mayCreate && ::stat64(file->c_str(), &before) != 0 && errno == ENOENT)
        if (DWORD refused = mayCreateIn(file->parent_path(), FILE_ADD_FILE))
            return failOpen(refused);

    const bool reads = access & (FILE_READ_DATA | FILE_EXECUTE);
    const bool writes = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    // An open that wants neither reading nor writing, such as one for DELETE alone, still needs a
    // descriptor and gets a read-only one.
    int mode = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    // With O_APPEND the kernel places each write at the current end of the file. The condition
    // matches DiskFile::appendOnly(), on which writeDiskFile relies to choose write over pwrite64.
    if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA))
        mode |= O_APPEND;
    Opened opened = openFile(*file, mode, disposition);
    if (opened.fd < 0)
        return failOpen(opened.error);

    // Identity and size come from the descriptor and not from the path, so the lock file belongs
    // to the file really opened even if the name has since been given to another.
    struct stat64 st;
    // Linux lets a folder be opened read-only, so openFile can succeed on one. It is turned away
    // here.
    if (::fstat64(opened.fd, &st) != 0 || S_ISDIR(st.st_mode))
    {
        ::close(opened.fd);
        return failOpen(ERROR_ACCESS_DENIED);
    }
    // A file that CREATE_ALWAYS has just created is already empty and needs no truncation.
    const bool truncate =
        opened.existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    Accesses want = accessesOf(access);
    int lockFd = -1;
    // Truncation needs the lock file even when no shared access is wanted, because it must look
    // for a mapped section.
    if (want.any() || truncate)
    {
        lockFd = sharing::openLockFile(st.st_dev, st.st_ino);
        if (lockFd < 0)
        {
            ::close(opened.fd);
            return failOpen(ERROR_ACCESS_DENIED);
        }
        // The refusal is kept in a variable so that the guard byte is released at the end of the
        // inner block, before lockFd is closed.
        DWORD refusal = ERROR_SUCCESS;
        {
            // Checking and recording must be one step under the guard. Otherwise two processes
            // could each find no conflict and then both record opens that exclude each other.
            locks::ScopedByte guard(lockFd, sharing::kGuard);
            if (want.any() && conflicts(lockFd, want, sharedBy(share)))
                refusal = ERROR_SHARING_VIOLATION;
            else if (truncate && st.st_size > 0 && heldByOthers(lockFd, sharing::kMapped))
                refusal = ERROR_USER_MAPPED_FILE;
            else
            {
                // The record is made before the truncation, so the file is emptied only once this
                // open has its place. If the truncation fails, closing lockFd withdraws the
                // record.
                if (want.any())
                    record(lockFd, want, sharedBy(share));
                if (truncate && ::ftruncate64(opened.fd, 0) != 0)
                    refusal = errorFromErrno(errno);
            }
        }
        if (refusal != ERROR_SUCCESS)
        {
            ::close(opened.fd);
            ::close(lockFd); // and with it any record just made
            return failOpen(refusal);
        }
    }
    constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;
    // Attributes apply only to a file this call created; an existing one keeps its own. They are
    // set after the open, so a new file marked read-only can still be written through this handle.
    // A failure to set them does not fail the open.
    if (!opened.existed && (flags & kKept))
    {
        DWORD ignored;
        setFileAttributes(*file, flags & kKept, ignored);
    }
    // st was read before the truncation, so st_size is still the old size and shows whether
    // anything was cut off.
    if (truncate && st.st_size > 0)
        volumes::truncated(*file);
    // The object owns both descriptors from here on, so the failure return below closes nothing by
    // hand.
    auto object = std::make_shared<DiskFile>(opened.fd, lockFd, access, *file, st.st_dev, st.st_ino);
    object->flags = flags;
    HANDLE handle = insertHandle(object);
    if (!handle)
        return failOpen(ERROR_NO_SYSTEM_RESOURCES);
    const bool reportExisting =
        opened.existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    // The last error is set on success too: CREATE_ALWAYS and OPEN_ALWAYS callers learn from it
    // whether the file was already there. It comes last so that no earlier step can overwrite it.
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Repeats pread64 until the request is filled or the file ends. With a 100-byte file, position 90
// and length 20, the first read gives 10 bytes and the second gives 0, so *done is 10 and the
// position becomes 100.
std::optional<BOOL> readDiskFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD done,
                                 LPOVERLAPPED overlapped)
{
    auto file = diskFileOf(handle);
    if (!file)
        return std::nullopt;
    if (!file->canRead())
        return fail(ERROR_ACCESS_DENIED);
    if (length && !buffer)
        return fail(ERROR_NOACCESS);
    // Held from reading the position to updating it, so two threads on one handle read successive
    // ranges and not the same one twice.
    std::lock_guard<std::mutex> guard(file->io);
    int64_t offset = overlapped ? overlappedOffset(overlapped) : file->position;
    if (!unbufferedAligned(*file, offset, buffer, length))
        return fail(ERROR_INVALID_PARAMETER);
    DWORD got = 0;
    while (got < length)
    {
        ssize_t n = ::pread64(file->fd(), static_cast<char *>(buffer) + got, length - got, offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errorFromErrno(errno));
        if (n == 0)
            break;
        got += static_cast<DWORD>(n);
    }
    // The pointer moves past the data even when the offset came from an OVERLAPPED.
    file->position = offset + got;
    if (done)
        *done = got;
    // Only a read that wanted bytes and got none counts as the end. A partial read succeeds, and
    // so does one of length 0.
    if (overlapped && got == 0 && length > 0)
    {
        // Reading at the end through an OVERLAPPED is an error; at the file pointer it is not.
        completeOverlapped(overlapped, STATUS_END_OF_FILE, 0);
        return fail(ERROR_HANDLE_EOF);
    }
    completeOverlapped(overlapped, STATUS_SUCCESS, got);
    return TRUE;
}

// Takes its offset as readDiskFile does, reserves room on the volume, then writes until all bytes
// are out. An append-only handle ignores the offset and writes at the file's end.
std::optional<BOOL> writeDiskFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD done,
                                  LPOVERLAPPED overlapped)
{
    auto file = diskFileOf(handle);
    if (!file)
        return std::nullopt;
    if (!file->canWrite())
        return fail(ERROR_ACCESS_DENIED);
    if (length && !buffer)
        return fail(ERROR_NOACCESS);
    std::lock_guard<std::mutex> guard(file->io);
    int64_t offset = overlapped ? overlappedOffset(overlapped) : file->position;
    if (!unbufferedAligned(*file, offset, buffer, length))
        return fail(ERROR_INVALID_PARAMETER);
    if (length)
    {
        // The clusters first: a write that does not fit the volume writes nothing.
        uint64_t end = static_cast<uint64_t>(offset) + length;
        // The room needed by an append is measured from the file's current size, since the
        // position may be elsewhere. Appending 50 bytes to a 100-byte file reserves up to 150.
        if (file->appendOnly())
        {
            struct stat64 st;
            end = (::fstat64(file->fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0) + length;
        }
        if (DWORD error = volumes::reserve(*file, end))
            return fail(error);
    }
    // A test seam: the write stops halfway and still reports success, as a short write does.
    if (plat::Faults::anyArmed() && !NT_SUCCESS(plat::Faults::hit("WriteFile.short", file->path().string())))
        length /= 2;
    DWORD put = 0;
    while (put < length)
    {
        const char *from = static_cast<const char *>(buffer) + put;
        // An append-only handle writes at the end, in one piece, whatever the pointer says.
        ssize_t n = file->appendOnly() ? ::write(file->fd(), from, length - put)
                                       : ::pwrite64(file->fd(), from, length - put, offset + put);
        // A signal that interrupts the call before any byte moved is no error; the same piece is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // Earlier rounds may have written part of the data, so the caller is told how much
            // went out before the failure.
            if (done)
                *done = put;
            return fail(errorFromErrno(errno));
        }
        put += static_cast<DWORD>(n);
    }
    if (file->appendOnly())
    {
        // The kernel chose where the append went, so the pointer is taken from the file's end. If
        // that lookup fails, the old position stays.
        int64_t end = ::lseek64(file->fd(), 0, SEEK_END);
        file->position = end >= 0 ? end : file->position;
    }
    else
        file->position = offset + put;
    if (done)
        *done = put;
    if (file->flags & FILE_FLAG_NO_BUFFERING)
        if (DWORD error = volumes::writeThrough(*file, offset, buffer, put))
            return fail(error);
    completeOverlapped(overlapped, STATUS_SUCCESS, put);
    return TRUE;
}

// Only the stored position changes; the descriptor's own offset plays no part. In a 100-byte file,
// FILE_END with distance -10 gives 90, while -101 gives -1 and fails with the position unchanged.
// Going past the end is allowed and does not grow the file.
std::optional<BOOL> seekDiskFile(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                                 DWORD method)
{
    auto file = diskFileOf(handle);
    if (!file)
        return std::nullopt;
    // FILE_BEGIN, FILE_CURRENT and FILE_END are 0, 1 and 2, and method is unsigned, so one
    // comparison rejects all other values.
    if (method > FILE_END)
        return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> guard(file->io);
    int64_t base = 0;
    if (method == FILE_CURRENT)
        base = file->position;
    else if (method == FILE_END)
    {
        struct stat64 st;
        if (::fstat64(file->fd(), &st) != 0)
            return fail(errorFromErrno(errno));
        base = st.st_size;
    }
    int64_t moved;
    // Signed overflow is undefined in C++, so the sum is checked as it is formed, before the test
    // for a negative result.
    if (__builtin_add_overflow(base, distance.QuadPart, &moved))
        return fail(ERROR_INVALID_PARAMETER);
    if (moved < 0)
        return fail(ERROR_NEGATIVE_SEEK);
    file->position = moved;
    if (newPosition)
        newPosition->QuadPart = moved;
    return TRUE;
}

} // namespace plat::win32

using namespace plat::win32;

// Makes the file end at the handle's position, cutting it or growing it. FILE_WRITE_DATA is
// required, so append access alone is not enough. That right also means createDiskFile has opened
// a lock file, so lockFd() is valid below.
BOOL WINAPI SetEndOfFile(HANDLE hFile)
{
    auto file = referenceHandleAs<DiskFile>(hFile);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    if (!(file->access() & FILE_WRITE_DATA))
        return fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(file->io);
    struct stat64 st;
    if (::fstat64(file->fd(), &st) != 0)
        return fail(errorFromErrno(errno));
    if (file->position == st.st_size)
        return TRUE;
    if (file->position < st.st_size)
    {
        // A section maps the pages being cut off: a view would fault on them.
        locks::ScopedByte check(file->lockFd(), sharing::kGuard);
        // The guard stays held through the truncation, so no open, delete or other truncation that
        // honours it can come between the check and the cut.
        if (locks::heldElsewhere(file->lockFd(), F_WRLCK, sharing::kMapped) != F_UNLCK)
            return fail(ERROR_USER_MAPPED_FILE);
        if (::ftruncate64(file->fd(), file->position) != 0)
            return fail(errorFromErrno(errno));
        // When shrinking, the file is cut first and the volume is told afterwards, and its answer
        // does not undo the cut.
        volumes::resize(*file, static_cast<uint64_t>(file->position));
        return TRUE;
    }
    // Growing goes the other way round: the volume must grant the room first, so a refusal leaves
    // the file at its old size.
    if (DWORD error = volumes::resize(*file, static_cast<uint64_t>(file->position)))
        return fail(error);
    if (::ftruncate64(file->fd(), file->position) != 0)
        return fail(errorFromErrno(errno));
    return TRUE;
}

// Asks the file system each time and keeps no cached size, so growth through other handles or
// processes is included. No particular access right is checked.
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    auto file = referenceHandleAs<DiskFile>(hFile);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    if (!lpFileSize)
        return fail(ERROR_NOACCESS);
    struct stat64 st;
    if (::fstat64(file->fd(), &st) != 0)
        return fail(errorFromErrno(errno));
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    auto file = referenceHandleAs<DiskFile>(hFile);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    // Either write or append access is enough; a handle opened only for reading is refused.
    if (!file->canWrite())
        return fail(ERROR_ACCESS_DENIED);
    if (::fsync(file->fd()) != 0)
        return fail(errorFromErrno(errno));
    return TRUE;
}

// Removes the name under the same guard and sharing records that createDiskFile uses, without
// making a DiskFile.
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName)
{
    if (!lpFileName)
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error;
    auto file = resolvePath(lpFileName, error);
    if (!file)
        return fail(error);
    struct stat64 st;
    // lstat64 looks at the link itself and not its target, in step with unlink, which also removes
    // only the link.
    if (::lstat64(file->c_str(), &st) != 0)
        return fail(errno == ENOENT ? missingFileError(*file) : errorFromErrno(errno));
    // A link to a folder is a folder's reparse point: RemoveDirectoryW takes it.
    if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && (fileAttributes(*file) & FILE_ATTRIBUTE_DIRECTORY)) ||
        (!S_ISLNK(st.st_mode) && isReadOnly(*file)))
        return fail(ERROR_ACCESS_DENIED);
    int lockFd = sharing::openLockFile(st.st_dev, st.st_ino);
    if (lockFd < 0)
        return fail(ERROR_ACCESS_DENIED);
    DWORD result = ERROR_SUCCESS;
    {
        // Held across the checks and the unlink, so no new open can record that it denies delete
        // in between.
        locks::ScopedByte guard(lockFd, sharing::kGuard);
        // DeleteFile opens for delete sharing everything: only an open that denies delete stops it.
        if (heldByOthers(lockFd, sharing::kDenies + 2))
            result = ERROR_SHARING_VIOLATION;
        else if (heldByOthers(lockFd, sharing::kMapped))
            result = ERROR_ACCESS_DENIED;
        else if (::unlink(file->c_str()) != 0)
            result = errno == ENOENT ? missingFileError(*file) : errorFromErrno(errno);
    }
    ::close(lockFd);
    // Checked only after the guard has been released and the lock file closed, so both outcomes
    // clean up the same way. The volume is told of the deletion only when the name is really gone.
    if (result != ERROR_SUCCESS)
        return fail(result);
    volumes::deleted(*file);
    return TRUE;
}
