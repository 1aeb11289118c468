// A probe program run as another process of a booted machine: it loads a control library and
// answers the commands it is sent, one line each, while event callbacks print lines of their own
// ("cb ...") whenever they run. Reads give up after a minute of real time, so a probe that never
// answers fails its test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

class LibraryProbe
{
  public:
    LibraryProbe(const std::string &program, const std::vector<std::string> &arguments)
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
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        if (rc != 0)
        {
            ADD_FAILURE() << "posix_spawn " << program << ": " << rc;
            pid_ = -1;
        }
    }
    ~LibraryProbe()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (toChild_ >= 0)
            ::close(toChild_);
        if (fromChild_ >= 0)
            ::close(fromChild_);
    }
    LibraryProbe(const LibraryProbe &) = delete;
    LibraryProbe &operator=(const LibraryProbe &) = delete;

    // The answer to a command; callback lines that come first are kept for callback().
    std::string ask(const std::string &command)
    {
        std::string line = command + "\n";
        if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "the probe is gone";
        for (;;)
        {
            std::string answer = readLine();
            if (answer.rfind("cb ", 0) != 0)
                return answer;
            callbacks_.push_back(answer);
        }
    }
    // The next callback line ("" when the probe ended or gave none within the guard).
    std::string callback()
    {
        if (callbacks_.empty())
        {
            std::string line = readLine();
            if (line.rfind("cb ", 0) != 0)
            {
                ADD_FAILURE() << "a callback was expected, not \"" << line << "\"";
                return "";
            }
            return line;
        }
        std::string line = callbacks_.front();
        callbacks_.pop_front();
        return line;
    }
    // Callback lines read so far and not taken.
    std::deque<std::string> &pendingCallbacks()
    {
        return callbacks_;
    }

    // Closes its input and waits for it: its exit code.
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
    std::string readLine()
    {
        std::string line;
        for (;;)
        {
            pollfd fd{fromChild_, POLLIN, 0};
            if (::poll(&fd, 1, 60000) != 1)
            {
                ADD_FAILURE() << "the probe gave no answer";
                return line;
            }
            char c;
            if (::read(fromChild_, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::deque<std::string> callbacks_;
};
