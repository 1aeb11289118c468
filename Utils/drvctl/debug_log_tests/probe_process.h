// A test program run as another process of the machine, driven a line at a time through its standard
// input and answering a line at a time on its standard output. It inherits PELMORA_MACHINE.
#pragma once

#include "plat/testing/child_process.h"

#include <filesystem>
#include <string>
#include <vector>

class ProbeProcess : public plat::ChildProcess
{
  public:
    ProbeProcess(const std::filesystem::path &program, const std::vector<std::string> &arguments = {},
                 const std::filesystem::path &workingDirectory = {})
        : ChildProcess(program, arguments, workingDirectory)
    {
    }

    // Sends a command without waiting for its answer.
    void send(const std::string &command)
    {
        if (!sendLine(command))
            ADD_FAILURE() << "the probe is gone";
    }
    // The next answer line ("" when the probe is gone).
    std::string answer()
    {
        std::string line;
        readLine(line);
        return line;
    }
    std::string ask(const std::string &command)
    {
        send(command);
        return answer();
    }
};
