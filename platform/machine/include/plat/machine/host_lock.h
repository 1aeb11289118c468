// One kernel host per machine folder. The host holds an exclusive lock on host.lock, in the folder
// itself and not in run/ (which every boot empties), from before it touches run/ until it has shut
// down; the kernel drops the lock when the host dies, however it dies. Whether a machine runs, and
// which process is its host, is asked of the lock, never of a pid file anyone could have written.
//
// The exclusion is an open-file-description lock on byte 0, so two hosts in one process exclude
// each other too; the host's pid is told by a process lock on byte 1, which is what the kernel can
// name the holder of.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace plat::machine
{

std::filesystem::path hostLockPath(const std::filesystem::path &machine);

class HostLock
{
  public:
    HostLock() = default;
    ~HostLock();
    HostLock(const HostLock &) = delete;
    HostLock &operator=(const HostLock &) = delete;

    // False with a message when another host holds the machine or the lock cannot be taken.
    bool acquire(const std::filesystem::path &machine, std::string *error);
    void release();
    bool held() const
    {
        return fd_ >= 0;
    }

  private:
    int fd_ = -1;
};

struct HostState
{
    bool running = false;
    // The host's process; 0 when it runs but the kernel cannot name it (a host in this very process).
    pid_t pid = 0;
};

// Asks the lock. Call it from a process that does not itself host the machine: closing the probe
// releases the process locks this process holds on the file.
HostState queryHost(const std::filesystem::path &machine);

} // namespace plat::machine
