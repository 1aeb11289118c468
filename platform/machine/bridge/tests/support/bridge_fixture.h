// The bridge's test fixture: a machine folder, the test driver loaded, a server on the machine's
// socket in this process, and user processes beside it (this one, and children running the client
// program). Each test ends with no handle, IRP, pool block or file object left behind.
#pragma once

#include "windows.h"

#include "plat/bridge/server.h"
#include "plat/program_emulator.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/objects.h"
#include "support/test_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bridge_test
{

inline std::wstring devicePath(const wchar_t *name)
{
    return std::wstring(L"\\\\.\\") + name;
}

class BridgeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        markKernel();
        load();
        std::filesystem::create_directories(dir.path() / "run");
        // Reachable by another user, whom a test may run a client as.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        ::setenv("PELMORA_MACHINE", dir.path().c_str(), 1);
        plat::bridge::ServerOptions options;
        options.socketPath = dir.path() / "run" / "kernel.sock";
        options.identify = [this](const plat::bridge::PeerIdentity &peer) {
            if (asStandardUser || peer.uid != 0)
                return plat::security::Token::standardUser(plat::bridge::userSid(peer.uid));
            return plat::security::Token::elevatedAdministrator(plat::bridge::userSid(0));
        };
        server = std::make_unique<plat::bridge::Server>(options);
        ASSERT_EQ(server->start(), STATUS_SUCCESS);
        handles = plat::win32::openHandleCount();
    }

    void TearDown() override
    {
        EXPECT_EQ(plat::win32::openHandleCount(), handles) << "handles left open";
        if (server)
            server->shutdown();
        EXPECT_EQ(pendingCount(), 0u);
        unload();
        std::string leaks = kernelLeaks();
        EXPECT_TRUE(leaks.empty()) << leaks;
    }

    HANDLE open(const wchar_t *device, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0)
    {
        return CreateFileW(devicePath(device).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }

    plat::testing::TempDir dir;
    std::unique_ptr<plat::bridge::Server> server;
    size_t handles = 0;
    // Processes that connect from now on get a standard user's token, whoever runs them.
    std::atomic<bool> asStandardUser{false};
};

struct ChildOptions
{
    std::optional<uid_t> uid; // run as this user (the test must run as root)
    bool gated = false;       // wait for release() before exec, so the test can register its pid
};

// A child process running a program, its stdout on a pipe.
class Child
{
  public:
    Child(const std::string &program, const std::vector<std::string> &args, ChildOptions options = {})
    {
        int out[2], in[2], gate[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0 ||
            (options.gated && ::pipe2(gate, O_CLOEXEC) != 0))
            return;
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        const std::string file = plat::emulatedExec(program, words);
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0)
        {
            // Only what is safe between fork and exec in a process with threads.
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            char go;
            if (options.gated && ::read(gate[0], &go, 1) != 1)
                ::_exit(126);
            if (options.uid &&
                (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0))
                ::_exit(125);
            ::execv(file.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        out_ = out[0];
        in_ = in[1];
        if (options.gated)
        {
            ::close(gate[0]);
            gate_ = gate[1];
        }
    }
    ~Child()
    {
        if (pid_ > 0 && !waited_)
            wait();
        if (out_ >= 0)
            ::close(out_);
        if (in_ >= 0)
            ::close(in_);
        if (gate_ >= 0)
            ::close(gate_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    void release()
    {
        char go = 1;
        [[maybe_unused]] ssize_t written = ::write(gate_, &go, 1);
        ::close(gate_);
        gate_ = -1;
    }
    // A line to the child's standard input.
    void writeLine(const std::string &line)
    {
        std::string text = line + "\n";
        [[maybe_unused]] ssize_t written = ::write(in_, text.data(), text.size());
    }
    // The next line without its newline; empty at the end.
    std::string readLine()
    {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    std::string readRest()
    {
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(out_, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }
    // Ends its input first, then returns the exit code, or 128 + the signal that ended it.
    int wait()
    {
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int gate_ = -1;
    bool waited_ = false;
};

} // namespace bridge_test
