#include "plat/machine/host_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat::machine
{
namespace
{

flock byteRange(short type, off_t start)
{
    flock range{};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = 1;
    return range;
}

} // namespace

fs::path hostLockPath(const fs::path &machine)
{
    return machine / "host.lock";
}

HostLock::~HostLock()
{
    release();
}

bool HostLock::acquire(const fs::path &machine, std::string *error)
{
    if (fd_ >= 0)
        return true;
    fs::path path = hostLockPath(machine);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
    {
        *error = "cannot open " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    flock exclusive = byteRange(F_WRLCK, 0);
    if (::fcntl(fd, F_OFD_SETLK, &exclusive) != 0)
    {
        int err = errno;
        ::close(fd);
        if (err == EAGAIN || err == EACCES)
        {
            HostState other = queryHost(machine);
            *error = "the machine is already running" +
                     (other.pid ? " (pid " + std::to_string(other.pid) + ")" : std::string());
        }
        else
        {
            *error = "cannot lock " + path.string() + ": " + std::strerror(err);
        }
        return false;
    }
    // Only names the holder; the exclusion above does not depend on it.
    flock named = byteRange(F_WRLCK, 1);
    (void)::fcntl(fd, F_SETLK, &named);
    fd_ = fd;
    return true;
}

void HostLock::release()
{
    if (fd_ < 0)
        return;
    ::close(fd_);
    fd_ = -1;
}

HostState queryHost(const fs::path &machine)
{
    HostState state;
    int fd = ::open(hostLockPath(machine).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return state;
    flock exclusive = byteRange(F_WRLCK, 0);
    if (::fcntl(fd, F_OFD_GETLK, &exclusive) == 0 && exclusive.l_type != F_UNLCK)
    {
        state.running = true;
        flock named = byteRange(F_WRLCK, 1);
        if (::fcntl(fd, F_GETLK, &named) == 0 && named.l_type != F_UNLCK && named.l_pid > 0)
            state.pid = named.l_pid;
    }
    ::close(fd);
    return state;
}

} // namespace plat::machine
