#include "plat/machine_programs.h"
#include "plat/program_emulator.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plat
{

std::string readProcFile(const std::string &path)
{
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    for (;;)
    {
        ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            text.clear();
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

namespace
{
// The state letter of /proc/PID/stat (R, S, Z...), 0 when the process is gone. The name in
// parentheses may hold anything; the fields after its last ')' are plain.
char processState(pid_t pid)
{
    std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}
} // namespace

pid_t parentProcess(pid_t pid)
{
    std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold anything; the fields after its last ')' are plain.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return 0;
    return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

std::vector<MachineProgram> machinePrograms(const fs::path &machine)
{
    std::vector<MachineProgram> programs;
    std::error_code ec;
    const fs::path drives = fs::weakly_canonical(machine / "drives", ec);
    if (ec)
        return programs;
    const std::string prefix = drives.string() + "/";
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc", ec))
    {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::string file = processProgram(static_cast<pid_t>(std::stol(name)), ec);
        if (ec)
            continue;
        // A program file replaced while it runs reads "... (deleted)"; it is still that program.
        constexpr std::string_view kDeleted = " (deleted)";
        if (file.ends_with(kDeleted))
            file.resize(file.size() - kDeleted.size());
        if (!file.starts_with(prefix))
            continue;
        MachineProgram program;
        program.pid = static_cast<pid_t>(std::stol(name));
        program.parent = parentProcess(program.pid);
        program.file = file;
        programs.push_back(std::move(program));
    }
    std::sort(programs.begin(), programs.end(),
              [](const MachineProgram &a, const MachineProgram &b) { return a.pid < b.pid; });
    return programs;
}

size_t endMachinePrograms(const fs::path &machine, pid_t spare, std::chrono::milliseconds grace)
{
    std::vector<pid_t> ending;
    for (const MachineProgram &p : machinePrograms(machine))
    {
        bool below = false;
        for (pid_t up = p.parent; up > 1 && !below; up = parentProcess(up))
            below = up == spare;
        if (!below && p.pid != spare)
            ending.push_back(p.pid);
    }
    for (pid_t pid : ending)
        ::kill(pid, SIGTERM);
    // The host's own time, not a machine's clock: programs end in real time.
    auto until = std::chrono::steady_clock::now() + grace;
    auto alive = [](pid_t pid) {
        // A program that ended but is not reaped yet (state Z) is gone for this purpose.
        char state = processState(pid);
        return state && state != 'Z';
    };
    for (pid_t pid : ending)
        while (alive(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (pid_t pid : ending)
        if (alive(pid))
            ::kill(pid, SIGKILL);
    return ending.size();
}

namespace
{
// Until every thread has ended: a leader already a zombie may have threads that still hold its files.
bool running(pid_t pid)
{
    char state = processState(pid);
    if (state != 'Z')
        return state != 0;
    std::error_code ec;
    size_t threads = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); ++it)
        ++threads;
    return threads > 1;
}
} // namespace

void cutMachinePower()
{
    if (const char *folder = std::getenv("PELMORA_MACHINE"); folder && *folder)
    {
        const fs::path machine(folder);
        // The host names itself once its boot has started the services, which may cut before that.
        long host = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(std::ifstream(machine / "run" / "host.pid") >> host) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (host > 0 && host != ::getpid())
        {
            ::kill(static_cast<pid_t>(host), SIGKILL);
            // The next boot must find the host gone, as after a real cut.
            while (running(static_cast<pid_t>(host)))
                std::this_thread::yield();
        }
        for (const MachineProgram &p : machinePrograms(machine))
            if (p.pid != ::getpid())
                ::kill(p.pid, SIGKILL);
    }
    for (;;)
        ::kill(::getpid(), SIGKILL);
}

} // namespace plat
