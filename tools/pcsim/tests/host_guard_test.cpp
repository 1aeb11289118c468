// boot, shutdown and restart decide whether a machine runs, and which process hosts it, from the
// machine's host lock: a pid file left by a killed host, or one naming another program, makes them
// signal nothing.
#include "pcsim/cli.h"
#include "plat/machine/host_lock.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Outcome
{
    // The exit code, or -1 if the program was ended by a signal.
    int code;
    std::string out;
    std::string err;
};

// Runs the built program to its end and returns what it printed. Output goes to files in the
// scratch folder, not pipes: a detached host that inherited a pipe could hold it open long after
// the command itself had ended. Each run overwrites the files of the one before.
Outcome pcsimProgram(const std::vector<std::string> &args, const std::filesystem::path &scratch)
{
    std::filesystem::path outPath = scratch / "stdout", errPath = scratch / "stderr";
    pid_t pid = fork();
    if (pid == 0)
    {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        // execv takes pointers to non-const char but does not write through them. They point into
        // args, which lives until the program is replaced.
        std::vector<char *> argv{const_cast<char *>(PCSIM_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(PCSIM_PATH, argv.data());
        // Reached only if execv fails. _exit keeps the child from running the test program's exit
        // handlers and flushing its copied buffers.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](const std::filesystem::path &p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(outPath), slurp(errPath)};
}

// Some other program of the user's, which a stale pid file may name.
class Bystander
{
  public:
    Bystander()
    {
        pid_ = fork();
        if (pid_ == 0)
        {
            // Sleeps until a signal comes. A signal from pcsim would therefore end this process,
            // which alive() then shows.
            pause();
            _exit(0);
        }
    }
    ~Bystander()
    {
        ::kill(pid_, SIGKILL);
        // Reaps the child, so that no zombie is left behind after the test.
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const
    {
        return pid_;
    }
    bool alive() const
    {
        // With WNOHANG, waitpid gives 0 while the child still runs. For one that has ended it
        // gives the pid, and -1 once it has been reaped; both count as not alive.
        return waitpid(pid_, nullptr, WNOHANG) == 0;
    }

  private:
    pid_t pid_;
};

bool contains(const std::string &text, std::string_view part)
{
    return text.find(part) != std::string::npos;
}

struct PcsimHostGuard : ::testing::Test
{
    // Must stay before machine, whose initialiser uses it: members are initialised in the order
    // they are declared.
    plat::testing::TempDir dir;
    std::filesystem::path machine = dir.path() / "pc";
    Outcome pcsim(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--machine", machine.string()});
        return pcsimProgram(args, dir.path());
    }
    void writePidFile(pid_t pid)
    {
        // Opening the stream does not create folders, so the machine's run folder has to be there,
        // which is why the tests boot first.
        std::ofstream(machine / "run" / "host.pid") << pid << "\n";
    }
};

TEST_F(PcsimHostGuard, AKilledHostsPidFileMakesShutdownSignalNothing)
{
    ASSERT_EQ(pcsim({"create", "--disk", "hdd:16M"}).code, 0);
    Outcome boot = pcsim({"boot", "--detach"});
    ASSERT_EQ(boot.code, 0) << boot.err;
    plat::machine::HostState host = plat::machine::queryHost(machine);
    ASSERT_TRUE(host.running);
    // kill() with 0 or a negative pid signals whole groups of processes, the test's own among
    // them, so the pid is checked before it is used.
    ASSERT_GT(host.pid, 0);
    ::kill(host.pid, SIGKILL);
    // The host was started by pcsim and is no child of this process, so waitpid cannot wait for
    // it; the lock is asked until it is free.
    while (plat::machine::queryHost(machine).running)
        ; // the kernel lets go of the lock as the process ends

    Bystander other; // took the pid the dead host's file names, say
    writePidFile(other.pid());
    Outcome down = pcsim({"shutdown"});
    EXPECT_EQ(down.code, 1);
    EXPECT_TRUE(contains(down.err, "not running")) << down.err;
    EXPECT_TRUE(other.alive());
    // Restart succeeds with no machine running and boots one, which the last shutdown then has to
    // find.
    Outcome restart = pcsim({"restart"});
    EXPECT_EQ(restart.code, 0) << restart.err;
    EXPECT_TRUE(other.alive());
    EXPECT_EQ(pcsim({"shutdown"}).code, 0);
}

TEST_F(PcsimHostGuard, APidFileNamingAnotherProgramIsRefused)
{
    ASSERT_EQ(pcsim({"create", "--disk", "hdd:16M"}).code, 0);
    Outcome boot = pcsim({"boot", "--detach"});
    ASSERT_EQ(boot.code, 0) << boot.err;
    pid_t host = plat::machine::queryHost(machine).pid;

    Bystander other;
    // The host still holds its lock while the file names another process. Shutdown has to notice
    // that the two disagree and refuse.
    writePidFile(other.pid());
    Outcome down = pcsim({"shutdown"});
    EXPECT_EQ(down.code, 1);
    EXPECT_TRUE(contains(down.err, "names process " + std::to_string(other.pid()))) << down.err;
    EXPECT_TRUE(other.alive());
    // The message must carry the pid of the real host, though the file names the bystander at this
    // moment.
    Outcome again = pcsim({"boot", "--detach"});
    EXPECT_EQ(again.code, 1);
    EXPECT_TRUE(contains(again.err, "already running (pid " + std::to_string(host) + ")")) << again.err;

    // With the right pid back in the file the same shutdown works, so the refusal came from the
    // mismatch alone.
    writePidFile(host);
    EXPECT_EQ(pcsim({"shutdown"}).code, 0);
    EXPECT_FALSE(plat::machine::queryHost(machine).running);
    EXPECT_TRUE(other.alive());
}

TEST(PcsimMessages, WindowsErrorsCarryTheirNames)
{
    EXPECT_EQ(pcsim::windowsError(5), "5 (ERROR_ACCESS_DENIED)");
    EXPECT_EQ(pcsim::windowsError(1224), "1224 (ERROR_USER_MAPPED_FILE)");
    // A number without a known name is given bare, with no empty brackets.
    EXPECT_EQ(pcsim::windowsError(424242), "424242");
}

TEST_F(PcsimHostGuard, CreateStatusAndIoSayWhatIsWrongBeforeTheyAct)
{
    // No more disks than a disk number reaches.
    std::vector<std::string> many{"create"};
    // One more than the 256 allowed. The folder must not exist afterwards, so the count is refused
    // before anything is created.
    for (int i = 0; i < 257; ++i)
        many.insert(many.end(), {"--disk", "hdd:1M"});
    Outcome tooMany = pcsim(many);
    EXPECT_EQ(tooMany.code, 1);
    EXPECT_TRUE(contains(tooMany.err, "at most 256 disks")) << tooMany.err;
    EXPECT_FALSE(std::filesystem::exists(machine));

    // A size the host's file system cannot hold as one file (ext4 stops at 16 TiB).
    Outcome huge = pcsim({"create", "--disk", "hdd:64T"});
    // Whether 64T fits depends on where the tests run, so both outcomes are accepted. A machine
    // that was made has to go again, or the create below would find it there.
    if (huge.code == 0)
        std::filesystem::remove_all(machine); // this file system holds it
    else
        EXPECT_TRUE(contains(huge.err, "the host's file system cannot hold a disk of")) << huge.err;

    ASSERT_EQ(pcsim({"create", "--disk", "hdd:16M"}).code, 0);
    Outcome boot = pcsim({"boot", "--detach"});
    ASSERT_EQ(boot.code, 0) << boot.err;
    // 15M plus 2M ends at 17 MiB, past the disk's 16 MiB (16777216 bytes). The first megabyte
    // would still have fitted, which makes a partly done write possible to detect.
    Outcome over = pcsim({"io", "0", "write", "15M", "2M", "--pattern", "0x77"});
    EXPECT_EQ(over.code, 1);
    EXPECT_TRUE(contains(over.err, "goes past the end of PhysicalDrive0 (16777216 bytes)")) << over.err;
    EXPECT_EQ(pcsim({"shutdown"}).code, 0);
    std::ifstream image(machine / "disks" / "disk0.img", std::ios::binary);
    image.seekg(15 << 20);
    // Starts as 1 so that a failed read cannot pass for the expected zero.
    char first = 1;
    image.read(&first, 1);
    EXPECT_EQ(first, 0); // nothing of the refused write reached the disk

    // A status that cannot read the disks fails.
    std::string config;
    {
        std::ifstream in(machine / "machine.json");
        std::stringstream text;
        text << in.rdbuf();
        config = text.str();
    }
    size_t name = config.find("\"disk0.img\"");
    ASSERT_NE(name, std::string::npos);
    // 11 is the length of "disk0.img" with its two quotes. The new name leads out of the disks
    // folder.
    config.replace(name, 11, "\"../x.img\"");
    std::ofstream(machine / "machine.json") << config;
    Outcome status = pcsim({"status"});
    EXPECT_EQ(status.code, 1);
    EXPECT_TRUE(contains(status.err, "the disks cannot be read")) << status.err;
}

} // namespace
