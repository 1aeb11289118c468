// Stops a process so that none of its threads answers anything any more.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/types.h>

namespace plat::testing
{

// kill() returns before the signal is taken: waits until each thread of `pid` is stopped.
inline bool stopAllThreads(pid_t pid)
{
    if (::kill(pid, SIGSTOP) != 0)
        return false;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;)
    {
        bool all = true;
        for (const auto &task : std::filesystem::directory_iterator(tasks))
        {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The state follows the parenthesised command name.
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'T' &&
                line[close + 2] != 't')
                all = false;
        }
        if (all)
            return true;
        std::this_thread::yield();
    }
}

} // namespace plat::testing
