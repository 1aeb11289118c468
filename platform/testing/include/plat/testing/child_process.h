// A program run as a child process of the test, driven a line at a time through its standard input
// and answering a line at a time on its standard output. It inherits the test's environment (so
// PELMORA_MACHINE too), with the variables given put before it. A child that is still running when
// the object goes is killed and reaped; the pipes are closed exactly once.
#pragma once

#include "plat/program_emulator.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace plat
{

class ChildProcess
{
  public:
    explicit ChildProcess(const std::filesystem::path &program,
                          const std::vector<std::string> &arguments = {},
                          const std::filesystem::path &workingDirectory = {},
                          const std::vector<std::string> &environment = {})
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (!workingDirectory.empty())
            posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
        std::vector<std::string> args{program.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        const std::string file = plat::emulatedExec(program.string(), args);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env(environment);
        for (char **e = environ; *e; ++e)
            env.push_back(*e);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc = posix_spawn(&pid_, file.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0)
        {
            ADD_FAILURE() << "posix_spawn " << file << ": " << rc;
            pid_ = -1;
        }
    }

    ~ChildProcess()
    {
        if (pid_ > 0)
            kill();
        if (toChild_ >= 0)
            ::close(toChild_);
        if (fromChild_ >= 0)
            ::close(fromChild_);
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Sends one line: false when the child is gone.
    bool sendLine(const std::string &command)
    {
        std::string line = command + "\n";
        return ::write(toChild_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Reads the next line into line ("" when the child is gone). With a timeout (milliseconds of real
    // time for each byte), false when it ran out; line then holds what had come.
    bool readLine(std::string &line, int timeoutMs = -1)
    {
        line.clear();
        for (;;)
        {
            if (timeoutMs >= 0)
            {
                pollfd fd{fromChild_, POLLIN, 0};
                if (::poll(&fd, 1, timeoutMs) != 1)
                    return false;
            }
            char c;
            if (::read(fromChild_, &c, 1) != 1 || c == '\n')
                return true;
            line += c;
        }
    }

    // Ends the child the hard way: nothing it holds is released by it.
    void kill()
    {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Closes its input and lets it exit on its own: its exit code.
    int finish()
    {
        ::close(toChild_);
        toChild_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

} // namespace plat
