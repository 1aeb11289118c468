// The programs of a machine that run now: Linux processes whose program file lies in the machine's
// drives. Only processes this one may look at are seen (its own user's, or every one for root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace plat
{

struct MachineProgram
{
    pid_t pid = 0;
    pid_t parent = 0;
    std::filesystem::path file; // in the machine folder's drives/
};

// In rising pid order.
std::vector<MachineProgram> machinePrograms(const std::filesystem::path &machine);
// The parent of a process, 0 when it is gone.
pid_t parentProcess(pid_t pid);
// A file of /proc as it reads now, empty when it cannot be read. A process may end between the open
// and the read (ESRCH), which a stream's buffer would throw from.
std::string readProcFile(const std::string &path);
// Ends the machine's programs, as a shutdown does, but those below `spare` (the host, which stops
// its services itself): SIGTERM, up to `grace` of real time to go, then SIGKILL. How many it ended.
size_t endMachinePrograms(const std::filesystem::path &machine, pid_t spare, std::chrono::milliseconds grace);

// A power cut of the machine PELMORA_MACHINE names: its host (run/host.pid) and every program of
// its drives are killed, nothing flushed, and this process last. Without a machine only this one ends.
[[noreturn]] void cutMachinePower();

} // namespace plat
