/*
 * Provides two byte-addressed stores behind the SectorStore interface, one backed by an image file
 * and one by memory pages allocated on demand. Both have a fixed size and check each read or write
 * against it before touching data, then loop until the whole length is moved. openImageStore opens
 * or creates the file, checks its size and hands the descriptor to the store, which closes it on
 * destruction. System call failures come back as NTSTATUS values translated from errno.
 */
#include "plat/storage/sector_store.h"

#include "ntstatus.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::storage
{
namespace
{
// Errors without a case of their own, such as ELOOP from a symlink refused by O_NOFOLLOW, come
// back as STATUS_UNSUCCESSFUL.
NTSTATUS statusFromErrno(int error)
{
    switch (error)
    {
    case ENOENT:
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case EIO:
        return STATUS_DEVICE_DATA_ERROR;
    case ENOMEM:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Compares by subtraction because offset + length could wrap around. With size 1000 and offset
// 900, length 100 passes and 101 fails; offset 1000 passes only with length 0.
bool inRange(uint64_t size, uint64_t offset, size_t length)
{
    return offset <= size && length <= size - offset;
}

// Holds no lock: pread and pwrite take explicit offsets, so calls share no file position.
class ImageStore final : public SectorStore
{
  public:
    ImageStore(int fd, uint64_t size) : fd_(fd), size_(size)
    {
    }
    ~ImageStore() override
    {
        ::close(fd_);
    }

    uint64_t size() const override
    {
        return size_;
    }

    NTSTATUS read(uint64_t offset, void *buffer, size_t length) override
    {
        if (!inRange(size_, offset, length))
            return STATUS_INVALID_PARAMETER;
        if (NTSTATUS gone = deleted(); gone != STATUS_SUCCESS)
            return gone;
        auto *out = static_cast<uint8_t *>(buffer);
        while (length > 0)
        {
            // May return fewer bytes than asked, so the loop advances by n and asks for the rest.
            // A later failure leaves the front of the buffer already filled.
            ssize_t n = ::pread(fd_, out, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return statusFromErrno(errno);
            if (n == 0) // someone cut the file behind our back
                return STATUS_DEVICE_DATA_ERROR;
            out += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS write(uint64_t offset, const void *buffer, size_t length) override
    {
        if (!inRange(size_, offset, length))
            return STATUS_INVALID_PARAMETER;
        if (NTSTATUS gone = deleted(); gone != STATUS_SUCCESS)
            return gone;
        const auto *in = static_cast<const uint8_t *>(buffer);
        while (length > 0)
        {
            ssize_t n = ::pwrite(fd_, in, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            // Zero bytes written counts as a full disk; retrying it could loop forever. Bytes
            // written by earlier rounds stay in the file.
            if (n <= 0)
                return n < 0 ? statusFromErrno(errno) : STATUS_DISK_FULL;
            in += n;
            offset += static_cast<uint64_t>(n);
            length -= static_cast<size_t>(n);
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS flush() override
    {
        return ::fdatasync(fd_) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    }

  private:
    // An image deleted (or replaced) under a running machine is a disk that went away: what is
    // written to the unlinked file would be lost with it.
    NTSTATUS deleted() const
    {
        struct stat st;
        if (::fstat(fd_, &st) != 0)
            return statusFromErrno(errno);
        // The open descriptor keeps an unlinked file usable, so only a link count of zero reveals
        // that its last name is gone.
        return st.st_nlink == 0 ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
    }

    const int fd_;
    const uint64_t size_;
};

// Sparse memory store: a page exists only once something has been written to it, and absent pages
// read as zeros. The mutex guards the page map and page contents for the whole of a transfer.
class RamStore final : public SectorStore
{
  public:
    explicit RamStore(uint64_t size) : size_(size)
    {
    }

    uint64_t size() const override
    {
        return size_;
    }

    NTSTATUS read(uint64_t offset, void *buffer, size_t length) override
    {
        if (!inRange(size_, offset, length))
            return STATUS_INVALID_PARAMETER;
        auto *out = static_cast<uint8_t *>(buffer);
        std::lock_guard<std::mutex> guard(mutex_);
        while (length > 0)
        {
            const size_t within = offset % kRamStorePageSize;
            // Stops at the page end. Starting 100 bytes before a boundary, a 300-byte read takes
            // 100 bytes first, then continues at the start of the next page.
            const size_t n = std::min(length, kRamStorePageSize - within);
            auto it = pages_.find(offset / kRamStorePageSize);
            if (it == pages_.end())
                std::memset(out, 0, n);
            else
                std::memcpy(out, it->second.get() + within, n);
            out += n;
            offset += n;
            length -= n;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS write(uint64_t offset, const void *buffer, size_t length) override
    {
        if (!inRange(size_, offset, length))
            return STATUS_INVALID_PARAMETER;
        const auto *in = static_cast<const uint8_t *>(buffer);
        std::lock_guard<std::mutex> guard(mutex_);
        while (length > 0)
        {
            const size_t within = offset % kRamStorePageSize;
            const size_t n = std::min(length, kRamStorePageSize - within);
            // Inserts a null entry when the page is absent, which the allocation below fills in.
            std::unique_ptr<uint8_t[]> &page = pages_[offset / kRamStorePageSize];
            // The trailing parentheses zero the page, so bytes around a partial write still read
            // as zeros.
            if (!page)
                page.reset(new (std::nothrow) uint8_t[kRamStorePageSize]());
            if (!page)
            {
                // Removes the null entry just inserted; read treats any entry it finds as a real
                // page and would copy from a null pointer.
                pages_.erase(offset / kRamStorePageSize);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            std::memcpy(page.get() + within, in, n);
            in += n;
            offset += n;
            length -= n;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS flush() override
    {
        return STATUS_SUCCESS;
    }

  private:
    const uint64_t size_;
    std::mutex mutex_;
    // Keyed by page number, that is offset divided by kRamStorePageSize; a stored pointer is
    // non-null whenever the mutex is free.
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;
};
} // namespace

// On failure store is left empty, whatever it held before. An existing image must match size
// exactly and is never resized.
NTSTATUS openImageStore(const std::filesystem::path &path, uint64_t size, std::unique_ptr<SectorStore> &store)
{
    store.reset();
    // The upper bound keeps the size, and every offset checked against it, representable as a
    // signed 64-bit file offset.
    if (size == 0 || size > static_cast<uint64_t>(INT64_MAX))
        return STATUS_INVALID_PARAMETER;
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT)
    {
        // O_EXCL makes this fail if the file has appeared since the first open, so created is true
        // only when this call made it.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        created = fd >= 0;
    }
    if (fd < 0)
        return statusFromErrno(errno);
    // Removes the file only if it was created here, so an existing image survives a failed open.
    // Callers' errno is translated before the body runs, so close and unlink cannot disturb it.
    auto fail = [&](NTSTATUS status) {
        ::close(fd);
        if (created)
            ::unlink(path.c_str());
        return status;
    };
    if (created)
    {
        // Growing an empty file allocates nothing: the image is sparse from the start.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
            return fail(statusFromErrno(errno));
    }
    else
    {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return fail(statusFromErrno(errno));
        if (static_cast<uint64_t>(st.st_size) != size)
            return fail(STATUS_INVALID_PARAMETER);
    }
    // From here the store owns fd, and fail must no longer be used.
    store = std::make_unique<ImageStore>(fd, size);
    return STATUS_SUCCESS;
}

std::unique_ptr<SectorStore> createRamStore(uint64_t size)
{
    return std::make_unique<RamStore>(size);
}

} // namespace plat::storage
