/*
 * Wraps fcntl64 byte locks in small calls and makes the folders whose files they are taken on.
 * Each call builds its request with byteLock, repeats it when a signal interrupts it, and ends in
 * plat::violation on an errno it does not expect. A conflicting lock is an ordinary answer only
 * for trySet, which setWithin polls until its deadline. ScopedByte pairs setWait with clear on the
 * same byte.
 */
#include "byte_locks.h"

#include "win_paths.h"

#include "plat/fatal.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <thread>
#include <chrono>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::win32::locks
{
namespace
{

struct flock64 byteLock(short type, int64_t byte)
{
    struct flock64 lock;
    // Open file description locks need l_pid to be 0, otherwise the kernel refuses the request
    // with EINVAL.
    std::memset(&lock, 0, sizeof(lock));
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

} // namespace

std::optional<fs::path> lockFolder()
{
    return sharedRunFolder("locks");
}

std::optional<fs::path> sharedRunFolder(const char *name)
{
    auto machine = machineFolder();
    std::error_code ec;
    if (!machine || !fs::is_directory(*machine, ec))
        return std::nullopt;
    fs::path run = *machine / "run";
    fs::path folder = run / name;
    if (fs::is_directory(folder, ec))
        return folder;
    fs::create_directories(run, ec);
    // EEXIST counts as success: another process may have made the folder since the check above. A
    // failure to make run/ shows up here too, as mkdir then has no parent.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
        return std::nullopt;
    ::chmod(folder.c_str(), 01777); // past the umask; fails harmlessly for a folder someone else made
    return folder;
}

bool trySet(int fd, short type, int64_t byte)
{
    struct flock64 lock = byteLock(type, byte);
    while (::fcntl64(fd, F_OFD_SETLK, &lock) != 0)
    {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return false;
        plat::violation("a byte lock could not be set: %s", std::strerror(errno));
    }
    return true;
}

void setWait(int fd, short type, int64_t byte)
{
    struct flock64 lock = byteLock(type, byte);
    while (::fcntl64(fd, F_OFD_SETLKW, &lock) != 0)
        if (errno != EINTR)
            plat::violation("a byte lock could not be waited for: %s", std::strerror(errno));
}

void clear(int fd, int64_t byte)
{
    struct flock64 lock = byteLock(F_UNLCK, byte);
    while (::fcntl64(fd, F_OFD_SETLK, &lock) != 0)
        if (errno != EINTR)
            plat::violation("a byte lock could not be cleared: %s", std::strerror(errno));
}

short heldElsewhere(int fd, short type, int64_t byte)
{
    struct flock64 lock = byteLock(type, byte);
    while (::fcntl64(fd, F_OFD_GETLK, &lock) != 0)
        if (errno != EINTR)
            plat::violation("a byte lock could not be read: %s", std::strerror(errno));
    // F_OFD_GETLK overwrites the request with the conflicting lock it found, or sets just l_type
    // to F_UNLCK when there is none.
    return lock.l_type;
}

ScopedByte::ScopedByte(int fd, int64_t byte) : fd_(fd), byte_(byte)
{
    if (fd_ >= 0)
        setWait(fd_, F_WRLCK, byte_);
}

bool setWithin(int fd, short type, int64_t byte, int limitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    auto pause = std::chrono::microseconds(50);
    for (;;)
    {
        // The try comes before the deadline check, so a limitMs of 0 still makes one attempt.
        if (trySet(fd, type, byte))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Real time: what it waits for is another process, which the clock cannot foresee.
        std::this_thread::sleep_for(pause);
        // Doubles from 50 microseconds (100, 200, up to 6400) and then stays at 10 ms, so a short
        // hold is noticed quickly and a long one costs little polling.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

ScopedByte::~ScopedByte()
{
    if (fd_ >= 0)
        clear(fd_, byte_);
}

} // namespace plat::win32::locks
