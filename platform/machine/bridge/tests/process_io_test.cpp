// User processes beside the test: the client program, 64-bit and 32-bit, as the user that runs the
// test, as another user, and as a service of the host.
#include "support/bridge_fixture.h"

#include "plat/clock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

namespace bridge_test
{
namespace
{

constexpr uid_t kNobody = 65534;

using ProcessIoTest = BridgeTest;

TEST_F(ProcessIoTest, AProcessThatExitsWithRequestsOutstandingIsCancelledAndCleanedUp)
{
    size_t before = server->processCount();
    Child child(BRIDGE_TEST_CLIENT, {"pend-exit", "BridgeTest"});
    EXPECT_EQ(child.readLine(), "pending=997"); // ERROR_IO_PENDING
    EXPECT_EQ(child.wait(), 0);
    server->waitForProcessCount(before);
    Observed seen = observed();
    EXPECT_EQ(seen.cancelRoutines, 1);
    EXPECT_EQ(seen.cleanups, 1);
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.closesWithIrpsOut, 0);
    EXPECT_EQ(pendingCount(), 0u);
    std::string leaks = kernelLeaks();
    EXPECT_TRUE(leaks.empty()) << leaks;
}

// Windows waits five minutes for cancelled IRPs at process exit, then closes the handles anyway; a
// driver that gives its IRPs back only at cleanup does not hold the teardown up for ever.
TEST_F(ProcessIoTest, AnIrpTheDriverWillNotCancelIsEndedByTheCleanupFiveMinutesLater)
{
    plat::ScopedVirtualClock virtualClock;
    plat::Clock &clock = plat::Clock::get();
    size_t before = server->processCount();
    Child child(BRIDGE_TEST_CLIENT, {"pend-exit", "BridgeTest", "uncancelable"});
    EXPECT_EQ(child.readLine(), "pending=997");
    EXPECT_EQ(child.wait(), 0);
    // The end of the stream reaches the server as outside input: go by the teardown's own deadline.
    while (!clock.nextDeadline())
        std::this_thread::yield();
    plat::Ticks start = clock.now();
    clock.waitUntilIdle();
    clock.advance(std::chrono::seconds(299));
    clock.waitUntilIdle();
    EXPECT_EQ(server->processCount(), before + 1);
    EXPECT_EQ(observed().cleanups, 0);
    clock.advance(std::chrono::seconds(1));
    server->waitForProcessCount(before);
    EXPECT_EQ(clock.now() - start, 300 * plat::kTicksPerSecond);
    Observed seen = observed();
    EXPECT_EQ(seen.cleanups, 1);
    EXPECT_EQ(seen.closes, 1);
    EXPECT_EQ(seen.closesWithIrpsOut, 0);
}

// Whether another user can start the client at all: a checkout in a private folder keeps the
// program and its libraries out of that user's reach, and the loader then exits with 127.
bool reachableAs(uid_t uid)
{
    pid_t pid = fork();
    if (pid == 0)
    {
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(126);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(BRIDGE_TEST_CLIENT, BRIDGE_TEST_CLIENT, "reachable", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) != 127 && WEXITSTATUS(status) != 126;
}

TEST_F(ProcessIoTest, AnotherUserIsAStandardUserHeldToTheDescriptor)
{
    if (geteuid() != 0)
        GTEST_SKIP()
            << "running a client as another user needs root; AStandardUserIsHeldToTheDescriptor covers "
               "the same through the server's identity hook";
    if (!reachableAs(kNobody))
        GTEST_SKIP() << "the test client or its libraries cannot be reached by another user from this build "
                        "folder (a private checkout); AStandardUserIsHeldToTheDescriptor covers the same";
    struct Case
    {
        const char *access;
        std::string expected;
    } cases[] = {
        {"c0000000", "open=5"},                // read and write: users may only read
        {"80000000", "open=0 read=0 write=5"}, // read: the write request is refused
        {"0", "open=0 read=5 write=5"},        // no access at all is still an open
    };
    for (const Case &c : cases)
    {
        Child child(BRIDGE_TEST_CLIENT, {"open", "BridgeTest", c.access}, {kNobody});
        EXPECT_EQ(child.readLine(), c.expected) << c.access;
        EXPECT_EQ(child.wait(), 0);
    }
    Child who(BRIDGE_TEST_CLIENT, {"whoami", "BridgeTest"}, {kNobody});
    std::string line = who.readLine();
    EXPECT_NE(line.find("ok=1"), std::string::npos) << line;
    EXPECT_NE(line.find("elevated=0"), std::string::npos) << line;
}

TEST_F(ProcessIoTest, AProcessLearnsItsOwnTokenFromTheHost)
{
    Child service(BRIDGE_TEST_CLIENT, {"token"}, {std::nullopt, true});
    server->registerServiceProcess(service.pid());
    service.release();
    EXPECT_EQ(service.readLine(), "ok=1 system=1 elevated=1");
    EXPECT_EQ(service.wait(), 0);
    server->unregisterServiceProcess(service.pid());

    Child plain(BRIDGE_TEST_CLIENT, {"token"});
    EXPECT_EQ(plain.readLine(), geteuid() == 0 ? "ok=1 system=0 elevated=1" : "ok=1 system=0 elevated=0");
    EXPECT_EQ(plain.wait(), 0);

    if (geteuid() == 0 && reachableAs(kNobody))
    {
        Child user(BRIDGE_TEST_CLIENT, {"token"}, {kNobody});
        EXPECT_EQ(user.readLine(), "ok=1 system=0 elevated=0");
        EXPECT_EQ(user.wait(), 0);
    }
}

TEST_F(ProcessIoTest, ARegisteredServiceProcessRunsAsSystem)
{
    Child child(BRIDGE_TEST_CLIENT, {"whoami", "BridgeSystem"}, {std::nullopt, true});
    server->registerServiceProcess(child.pid());
    child.release();
    EXPECT_EQ(child.readLine(),
              "ok=1 pid=" + std::to_string(child.pid()) + " bits=64 usermode=1 system=1 elevated=1");
    EXPECT_EQ(child.wait(), 0);
    server->unregisterServiceProcess(child.pid());
}

// The same scenario from a 64-bit and a 32-bit process: the wire is the same, and the 32-bit one's
// buffers live where its pointer fields can hold them.
TEST_F(ProcessIoTest, SixtyFourAndThirtyTwoBitProcessesRunTheSameSuite)
{
    for (const char *program : {BRIDGE_TEST_CLIENT, BRIDGE_TEST_CLIENT32})
    {
        if (!*program)
        {
            ADD_FAILURE() << "no 32-bit toolchain: the 32-bit client was not built";
            continue;
        }
        if (std::string(program) == BRIDGE_TEST_CLIENT32 && !PEL_RUN_M32)
        {
            std::cout
                << "[ SKIPPED  ] this machine's kernel cannot run 32-bit programs: the 32-bit client is "
                   "built but not run\n";
            continue;
        }
        SCOPED_TRACE(program);
        Child child(program, {"suite"});
        std::string line = child.readLine();
        while (!line.empty() && line != "pending")
        {
            ADD_FAILURE() << line;
            line = child.readLine();
        }
        ASSERT_EQ(line, "pending");
        EXPECT_TRUE(completePending(32, STATUS_SUCCESS, 8));
        std::string rest = child.readRest();
        EXPECT_EQ(rest, "ok\n");
        EXPECT_EQ(child.wait(), 0);
        Observed seen = observed();
        std::vector<uint8_t> expected(512);
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = static_cast<uint8_t>(i * 5);
        EXPECT_TRUE(seen.passThroughOut == expected);
        if (std::string(program) == BRIDGE_TEST_CLIENT32)
        {
            EXPECT_LT(seen.passThroughPointer, uint64_t{1} << 32);
        }
    }
}

} // namespace
} // namespace bridge_test
