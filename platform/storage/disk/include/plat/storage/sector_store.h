// The bytes behind a simulated disk. Two stores behind one interface: an image file and RAM.
//
// Both are sparse. The image is a file of exactly the disk's size, made with ftruncate and accessed
// with pread/pwrite, so ranges never written take no space and read as zeros. The RAM store (for
// benchmarks) allocates a 64 KiB page on the first write into it; unwritten pages read as zeros.
//
// Offsets and lengths are in bytes; a range outside the store is refused with
// STATUS_INVALID_PARAMETER and touches nothing. Calls are thread-safe. When write() returns, the
// bytes are what every later read sees (and, for an image, are in the file); flush() makes an image
// durable on the host's disk. Host failures come back as status values (a full host disk as
// STATUS_DISK_FULL, an I/O error or an image deleted under the store as STATUS_DEVICE_DATA_ERROR).
#pragma once

#include "ntdef.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace plat::storage
{

class SectorStore
{
  public:
    virtual ~SectorStore() = default;
    virtual uint64_t size() const = 0;
    virtual NTSTATUS read(uint64_t offset, void *buffer, size_t length) = 0;
    virtual NTSTATUS write(uint64_t offset, const void *buffer, size_t length) = 0;
    virtual NTSTATUS flush() = 0;
};

// Opens the image at `path`, creating it with `size` bytes when it does not exist. An existing image
// of another size is refused (STATUS_INVALID_PARAMETER) rather than silently grown or cut.
NTSTATUS openImageStore(const std::filesystem::path &path, uint64_t size,
                        std::unique_ptr<SectorStore> &store);

constexpr size_t kRamStorePageSize = 64 * 1024;
std::unique_ptr<SectorStore> createRamStore(uint64_t size);

} // namespace plat::storage
