// A probe program run as another process of a booted machine: it loads a control library and
// answers the commands it is sent, one line each, while event callbacks print lines of their own
// ("cb ...") whenever they run. Reads give up after a minute of real time, so a probe that never
// answers fails its test instead of hanging it.
#pragma once

#include "plat/testing/child_process.h"

#include <deque>
#include <string>
#include <vector>

class LibraryProbe : public plat::ChildProcess
{
  public:
    LibraryProbe(const std::string &program, const std::vector<std::string> &arguments)
        : ChildProcess(program, arguments)
    {
    }

    // The answer to a command; callback lines that come first are kept for callback().
    std::string ask(const std::string &command)
    {
        if (!sendLine(command))
            ADD_FAILURE() << "the probe is gone";
        for (;;)
        {
            std::string answer = guardedLine();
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
            std::string line = guardedLine();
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

  private:
    std::string guardedLine()
    {
        std::string line;
        if (!readLine(line, 60000))
            ADD_FAILURE() << "the probe gave no answer";
        return line;
    }

    std::deque<std::string> callbacks_;
};
