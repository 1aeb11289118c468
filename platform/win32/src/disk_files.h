// Files of the machine's drives behind a HANDLE, and the sharing records that span processes.
//
// Every file that an open is checked for sharing on has a lock file, run/locks/file.<dev>.<ino>
// (named by the file's identity, so every name of it and every process finds the same one). Each
// open holds its own open of the lock file, on which it keeps a shared byte lock for each access it
// holds and for each access it denies:
//   byte 0            held exclusively while an open, a delete or a truncation checks and records
//   bytes 1, 2, 3     "holds read", "holds write", "holds delete"
//   bytes 4, 5, 6     "denies read", "denies write", "denies delete"
//   byte 7            "a section maps this file"
// A check asks whether any other open holds the byte that would conflict. The kernel drops the
// records with the open (or the dead process), so they never go stale, and while an open exists
// its file's inode (and so the lock file's name) cannot be reused.
#pragma once

#include "plat/win32/objects.h"
#include "winbase_files.h"
#include "winbase_io.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace plat::win32
{

namespace sharing
{
constexpr int64_t kGuard = 0;
constexpr int64_t kHolds = 1;  // + 0 read, 1 write, 2 delete
constexpr int64_t kDenies = 4; // + 0 read, 1 write, 2 delete
constexpr int64_t kMapped = 7;

// A new open of the lock file of the file (dev, ino), read-write; -1 when it cannot be had.
int openLockFile(uint64_t dev, uint64_t ino);
} // namespace sharing

class DiskFile : public Object
{
  public:
    DiskFile(int fd, int lockFd, ACCESS_MASK access, std::filesystem::path path, uint64_t dev, uint64_t ino);
    ~DiskFile() override;
    DiskFile(const DiskFile &) = delete;
    DiskFile &operator=(const DiskFile &) = delete;

    int fd() const
    {
        return fd_;
    }
    int lockFd() const
    {
        return lockFd_;
    }
    ACCESS_MASK access() const
    {
        return access_;
    }
    bool canRead() const
    {
        return access_ & FILE_READ_DATA;
    }
    bool canWrite() const
    {
        return access_ & (FILE_WRITE_DATA | FILE_APPEND_DATA);
    }
    bool appendOnly() const
    {
        return (access_ & FILE_APPEND_DATA) && !(access_ & FILE_WRITE_DATA);
    }
    const std::filesystem::path &path() const
    {
        return path_;
    }
    uint64_t dev() const
    {
        return dev_;
    }
    uint64_t ino() const
    {
        return ino_;
    }

    // A synchronous handle does one call at a time; the file pointer belongs to that lock.
    std::mutex io;
    int64_t position = 0;
    // CreateFileW's flags; and, under `io`, the bytes the volume's model has given the file as far
    // as this handle knows (writes below need not ask it), all of them on a drive without a model.
    DWORD flags = 0;
    uint64_t allocated = 0;

    // The I/O of a synchronous handle is complete when a call returns.
    bool waitable() const override
    {
        return true;
    }
    bool signalledLocked() const override
    {
        return true;
    }

  private:
    const int fd_;
    const int lockFd_;
    const ACCESS_MASK access_;
    const std::filesystem::path path_;
    const uint64_t dev_;
    const uint64_t ino_;
};

// The disk-file side of the calls in files.cpp. The I/O calls answer nullopt for a handle that is
// no disk file, so the caller can try a device.
HANDLE createDiskFile(std::wstring_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags);
std::optional<BOOL> readDiskFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD done,
                                 LPOVERLAPPED overlapped);
std::optional<BOOL> writeDiskFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD done,
                                  LPOVERLAPPED overlapped);
std::optional<BOOL> seekDiskFile(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                                 DWORD method);

// Win32 error for an errno of a file call.
DWORD errorFromErrno(int error);

} // namespace plat::win32
