// Byte locks on shared files, the way processes of one machine coordinate without a server.
//
// They are open file description locks (F_OFD_*): each open of a file is its own lock owner, so two
// opens in one process exclude each other as two processes do, and the kernel drops an open's
// locks when its last descriptor closes, also when the process dies. That makes them records of
// "someone holds this" that never go stale. A lock held as a record takes one byte; the bytes each
// user gives meaning to are listed where it uses them. Offsets are 64-bit in every build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <fcntl.h>

namespace plat::win32::locks
{

// A folder of the machine's run/ that every user of the machine shares (world-writable and sticky,
// so each removes only what is theirs). nullopt without a machine, or when it cannot be made.
std::optional<std::filesystem::path> sharedRunFolder(const char *name);
// The one for lock files, run/locks.
std::optional<std::filesystem::path> lockFolder();

// F_RDLCK or F_WRLCK on one byte. trySet is false when another open holds a conflicting lock;
// setWait blocks until it can take it.
bool trySet(int fd, short type, int64_t byte);
void setWait(int fd, short type, int64_t byte);
// setWait for at most limitMs of real time: false when another open kept it that long.
bool setWithin(int fd, short type, int64_t byte, int limitMs);
void clear(int fd, int64_t byte);
// A lock another open holds that conflicts with `type` on the byte: its type, else F_UNLCK.
short heldElsewhere(int fd, short type, int64_t byte);

// Holds an exclusive lock on one byte for a scope (blocking). fd < 0 holds nothing.
class ScopedByte
{
  public:
    ScopedByte(int fd, int64_t byte);
    ~ScopedByte();
    ScopedByte(const ScopedByte &) = delete;
    ScopedByte &operator=(const ScopedByte &) = delete;

  private:
    int fd_;
    int64_t byte_;
};

} // namespace plat::win32::locks
