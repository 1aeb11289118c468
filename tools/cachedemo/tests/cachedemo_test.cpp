// cachedemo against the driver of a booted machine: the machine boots in the test process and
// serves its socket; cachedemo runs as another process of it, as a user runs it.
#include "machine_fixture.h"

#include "plat/testing/temp_dir.h"

#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace
{

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;

// The exit code stays -1 when the program could not be started or was ended by a signal, which no
// expected code equals.
struct Outcome
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison in the test.
std::string slurp(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs cachedemo with the arguments; its output goes through files, so it never blocks on a pipe.
Outcome cachedemo(const std::vector<std::string> &arguments)
{
    // The directory lives until the function returns, so both files must be read into the outcome
    // before that.
    plat::testing::TempDir dir;
    std::string outFile = (dir.path() / "out").string(), errFile = (dir.path() / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 of the child are opened on the files before it starts, which leaves the
    // output of the test process itself alone.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{CACHEDEMO};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in args, so args must not change once they are taken. The
    // null at the end marks the end of the list for posix_spawn.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    Outcome outcome;
    // The child inherits the current environment, and with it the PELMORA_MACHINE that the fixture
    // or the test has set. posix_spawn returns the error number itself, so errno is not consulted.
    int rc = posix_spawn(&pid, CACHEDEMO, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
    {
        ADD_FAILURE() << "posix_spawn: " << rc;
        return outcome;
    }
    // The output is read only after the child has ended, when all of it has been written.
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = slurp(outFile);
    outcome.err = slurp(errFile);
    return outcome;
}

// The value of a "label: value" line of the output.
std::string field(const std::string &output, const std::string &label)
{
    // The label must stand at the start of a line and be followed by a colon; the padding after it
    // is skipped. "hit ratio:         0.0 %" yields "0.0 %". A label not found yields "(no hit
    // ratio)", so the failed comparison names what is absent.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(label + ":", 0) == 0)
        {
            size_t start = line.find_first_not_of(' ', label.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    return "(no " + label + ")";
}

class CacheDemo : public ::testing::Test
{
  protected:
    // Prepares the machine and its folder but does not boot it, so that a test can also run the
    // program against a machine that is down. Each test calls boot itself.
    void SetUp() override
    {
        // The two disks differ in size, so each can be told from the other by capacity as well as
        // by serial number.
        settings.disks = {{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}};
        settings.parameters = {{L"Value", 1}, {L"Delay", 0}, {L"L1_capable_in_kb", 16384}};
        settings.serveSocket = true;
        pc = std::make_unique<PelmoraMachine>(settings);
        ::setenv("PELMORA_MACHINE", pc->folder().c_str(), 1);
    }
    void TearDown() override
    {
        // A test that stopped before or during the boot leaves nothing to shut down. Otherwise the
        // shutdown is part of every test: its leak report must be clean.
        if (pc->machine().running())
        {
            const plat::nt::LeakReport &report = pc->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
        ::unsetenv("PELMORA_MACHINE");
    }

    // 32 KB from the start of the disk, sent to the top of its stack.
    void readStart(size_t disk)
    {
        // 64 blocks of 512 bytes from LBA 0 make the 32768 bytes that the expected statistics
        // count as one request.
        auto srb = drvtest::Srb::read10(0, 64);
        srb->send(pc->top(disk));
        EXPECT_EQ(srb->wait(), STATUS_SUCCESS);
    }

    MachineSettings settings;
    std::unique_ptr<PelmoraMachine> pc;
};

TEST_F(CacheDemo, AnAddedDiskIsCachedAndStatsShowTheSecondReadServedFromTheCache)
{
    ASSERT_TRUE(pc->boot());
    Outcome devices = cachedemo({"devices"});
    ASSERT_EQ(devices.exitCode, 0) << devices.err;
    // Nothing may be cached before the add, or the later search for a "yes" would prove nothing.
    EXPECT_EQ(devices.out.find("yes"), std::string::npos) << devices.out;

    Outcome add = cachedemo({"add", "1"});
    ASSERT_EQ(add.exitCode, 0) << add.err;
    EXPECT_NE(add.out.find("PhysicalDrive1 (slot"), std::string::npos) << add.out;
    EXPECT_NE(add.out.find(pc->disk(1).identity().serial), std::string::npos) << "the slot found by serial";
    EXPECT_TRUE(drvtest::readServiceValue(pc->folder(), L"Device\\D00", L"OFlags"))
        << "kept in the service key";
    Outcome again = cachedemo({"add", "1"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("cached already"), std::string::npos) << again.out;
    devices = cachedemo({"devices"});
    // The first and the last "yes" are at the same place, so exactly one disk is cached: the other
    // one was not taken in.
    size_t cachedAt = devices.out.find("yes");
    EXPECT_TRUE(cachedAt != std::string::npos && cachedAt == devices.out.rfind("yes")) << devices.out;

    ASSERT_EQ(cachedemo({"stats"}).exitCode, 0); // the snapshot counts from here
    // The disk's own counters start from zero here too, so the check at the end covers just the
    // two reads of the loop.
    pc->disk(1).resetCounters();
    // The same read is made twice. The first fills one 64 KB line for a 32 KB request, so the disk
    // reads 65536 bytes and nothing is spared. The second finds its data in that line: no fill,
    // and all 32768 bytes are spared. The order of the entries matters.
    struct Pass
    {
        const char *fromCache;
        const char *fromDisk;
        const char *hitRatio;
    } passes[] = {
        {"0 requests, 0 bytes the disk did not read", "65536 bytes (1 line fills, 0 bytes uncached)",
         "0.0 %"},
        {"1 requests, 32768 bytes the disk did not read", "0 bytes (0 line fills, 0 bytes uncached)",
         "100.0 %"},
    };
    for (const Pass &pass : passes)
    {
        readStart(1);
        Outcome stats = cachedemo({"stats"});
        ASSERT_EQ(stats.exitCode, 0) << stats.err;
        EXPECT_EQ(field(stats.out, "host reads"), "1 requests, 32768 bytes");
        EXPECT_EQ(field(stats.out, "from cache"), pass.fromCache);
        EXPECT_EQ(field(stats.out, "read from disk"), pass.fromDisk);
        EXPECT_EQ(field(stats.out, "hit ratio"), pass.hitRatio);
    }
    // Confirms the statistics from the disk's side: two host reads led to one read command, so the
    // second never reached the disk.
    EXPECT_EQ(pc->disk(1).counters().readCommands, 1u);
}

TEST_F(CacheDemo, BadInputAndAMissingDriverOrDiskGiveClearErrors)
{
    // These run while the machine is down but its folder exists. Exit code 2 thus shows that the
    // command line is refused without a driver, and 1 that a well-formed command failed later, at
    // the folder or at the driver.
    struct Case
    {
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    } beforeBoot[] = {
        {{}, 2, "usage: cachedemo"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"add"}, 2, "add needs DISK"},
        {{"add", "x"}, 2, "not 'x'"},
        {{"add", "256"}, 2, "not '256'"},
        {{"stats", "now"}, 2, "stats takes no arguments"},
        {{"--machine"}, 2, "--machine needs a folder"},
        {{"--machine", "/nonexistent/pc", "devices"}, 1, "no machine in '/nonexistent/pc'"},
        {{"devices"}, 1, "does not answer"},
        {{"stats"}, 1, "does not answer"},
    };
    for (const Case &c : beforeBoot)
    {
        Outcome outcome = cachedemo(c.args);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << testing::PrintToString(c.args);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
    ::unsetenv("PELMORA_MACHINE");
    // Without the variable and without --machine there is no folder to use, which counts as a
    // usage error and not as a failed operation.
    Outcome noMachine = cachedemo({"devices"});
    EXPECT_EQ(noMachine.exitCode, 2);
    EXPECT_NE(noMachine.err.find("no machine folder"), std::string::npos) << noMachine.err;
    ::setenv("PELMORA_MACHINE", pc->folder().c_str(), 1);

    ASSERT_TRUE(pc->boot());
    // The machine has two disks, so number 7 is a valid argument that fails only when the disk is
    // opened.
    Outcome noDisk = cachedemo({"add", "7"});
    EXPECT_EQ(noDisk.exitCode, 1);
    EXPECT_NE(noDisk.err.find("the machine has no PhysicalDrive7"), std::string::npos) << noDisk.err;
}

} // namespace
