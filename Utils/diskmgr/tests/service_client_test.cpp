// The service client against the service's named objects, served here by the test in the
// service's place: the status record under its mutex, and the request pipe.
#include "disk_calls.h"
#include "disk_stand_in.h"
#include "quor_svc_cli.h"
#include "service_stand_in.h"

#include "plat/clock.h"
#include "plat/hive.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace
{

// Counts the library's sleeps instead of sleeping, and can act at each.
class SleepRecorder : public CDiskCalls
{
  public:
    // SetDiskCalls hands back whatever was installed before, and the destructor puts that back, so
    // recorders can nest as long as the last one made is the first destroyed.
    SleepRecorder()
    {
        previous_ = SetDiskCalls(this);
    }
    ~SleepRecorder() override
    {
        SetDiskCalls(previous_);
    }
    void Sleep(DWORD ms) override
    {
        // The delay is recorded before the callback runs, so the callback sees a count from 1: its
        // first call gets 1, not 0.
        sleeps.push_back(ms);
        if (onSleep)
            onSleep(sleeps.size());
    }
    std::vector<DWORD> sleeps;
    std::function<void(size_t)> onSleep;

  private:
    CDiskCalls *previous_;
};

class ServiceClient : public ::testing::Test
{
  protected:
    ServiceClient()
    {
        // Both folders exist before the environment variable and the hive are pointed at the
        // directory.
        std::filesystem::create_directories(dir_.path() / "drives" / "C");
        std::filesystem::create_directories(dir_.path() / "registry");
        ::setenv("PELMORA_MACHINE", dir_.path().c_str(), 1);
        plat::hive::setCurrent(dir_.path());
    }
    ~ServiceClient() override
    {
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }

    // Calling it again with other arguments only rewrites the record's fields, because
    // ServiceRecord creates its objects once. The two pointers copied here are borrowed: record_
    // closes them, so a test must not, and they are null until the first call.
    void publish(const char *magic = QUOR_INFO_VIEW_MAGIC, ULONG coreStatus = 2)
    {
        record_.publish(magic, coreStatus);
        mutex_ = record_.mutex;
        view_ = record_.view;
    }

    plat::testing::TempDir dir_;
    dmtest::ServiceRecord record_;
    HANDLE mutex_ = nullptr;
    QUOR_INFO_VIEW *view_ = nullptr;
    // Filled with a non-zero pattern so that zeros found after a failed read must have been
    // written by the call itself.
    std::vector<UCHAR> buffer_ = std::vector<UCHAR>(sizeof(QUOR_INFO_VIEW), 0xCC);
};

bool allZero(const std::vector<UCHAR> &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](UCHAR b) { return b == 0; });
}

// Goes through three states in order: no named objects, a record with a wrong magic, and a valid
// record. Each failure must also clear the caller's buffer, so stale bytes can't pass for disk
// data.
TEST_F(ServiceClient, TheRecordIsReadWhenTheServiceIsThereAndItsMagicHolds)
{
    dmtest::LogCapture log;
    EXPECT_EQ(CQuorSvcCli::loadDevicesInfo(buffer_.data()), QUOR_CDM_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(allZero(buffer_));
    EXPECT_TRUE(log.has(L"CQuorSvcCli::loadDevicesInfo() Failed to open the mutex object. err=2"));

    // The mutex and mapping exist from here on, so this failure can only come from the content of
    // the record.
    publish("QUOX");
    // The failed call above left zeros, which would let the next allZero check pass without any
    // work being done.
    std::fill(buffer_.begin(), buffer_.end(), 0xCC);
    EXPECT_EQ(CQuorSvcCli::loadDevicesInfo(buffer_.data()), QUOR_CDM_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(allZero(buffer_));
    EXPECT_TRUE(log.has(L"CQuorSvcCli::loadDevicesInfo() Invalid signature on shared memory"));

    publish();
    EXPECT_EQ(CQuorSvcCli::loadDevicesInfo(buffer_.data()), QUOR_CDM_OK);
    EXPECT_EQ(std::memcmp(buffer_.data(), view_, sizeof(QUOR_INFO_VIEW)), 0);
    // The mutex is free again afterwards.
    EXPECT_EQ(WaitForSingleObject(mutex_, 0), WAIT_OBJECT_0);
    // Pairs with the wait above, which took the mutex for this thread.
    ReleaseMutex(mutex_);
}

TEST_F(ServiceClient, AHeldMutexBlocksTheReadAndAnAbandonedOneCountsAsTaken)
{
    publish();
    plat::ScopedVirtualClock clock;
    std::atomic<bool> release{false};
    // 1 means the holder owns the mutex, 2 that the reader has returned.
    std::atomic<int> done{0};
    std::thread holder = plat::Clock::get().spawn([&] {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
        WaitForSingleObject(mutex, INFINITE);
        done = 1;
        while (!release)
            Sleep(10);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    // The reader may start only once the holder owns the mutex, otherwise it could get in first
    // and never block. Time is virtual, so this thread has to move it on.
    while (done.load() != 1)
        plat::Clock::get().advance(std::chrono::milliseconds(1));
    ULONG result = 0xFFFFFFFF;
    std::thread reader = plat::Clock::get().spawn([&] {
        result = CQuorSvcCli::loadDevicesInfo(buffer_.data());
        done = 2;
    });
    // However far time moves, the untimed wait holds.
    for (int i = 0; i < 20; ++i)
    {
        // Letting the other threads settle before each step gives the reader a chance to react to
        // the time already passed. Twenty steps of one second would expose a timeout of up to
        // about twenty seconds.
        plat::Clock::get().waitUntilIdle();
        plat::Clock::get().advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(done.load(), 1);
    release = true;
    // The holder looks at release only between its Sleep(10) calls, so the clock must keep moving
    // until it wakes, releases the mutex and lets the reader through.
    while (done.load() != 2)
        plat::Clock::get().advance(std::chrono::milliseconds(10));
    holder.join();
    reader.join();
    EXPECT_EQ(result, QUOR_CDM_OK);

    // A thread that ends while it holds the mutex abandons it.
    std::thread quitter = plat::Clock::get().spawn([] {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
        WaitForSingleObject(mutex, INFINITE);
        // Closing a handle does not give up ownership. The fixture's own handle keeps the mutex
        // alive, so the end of this thread leaves it abandoned rather than destroyed.
        CloseHandle(mutex);
    });
    quitter.join();
    EXPECT_EQ(CQuorSvcCli::loadDevicesInfo(buffer_.data()), QUOR_CDM_OK);
    EXPECT_EQ(WaitForSingleObject(mutex_, 0), WAIT_OBJECT_0); // released by the reader
    ReleaseMutex(mutex_);
}

using dmtest::PipeServer;

// Builds the bytes the pipe should deliver: a 16-byte head, made of four mark bytes, the length in
// four bytes with the lowest first, and eight more mark bytes, then the payload. "8LOCKDUMP" with
// length 10 gives 26 bytes, the last one zero. One byte carries the length, so it must stay below
// 256.
std::vector<BYTE> expectedMessage(const std::string &payload, ULONG length)
{
    std::vector<BYTE> message = {'Q', 'U', 'O', 'R', BYTE(length), 0,   0,   0,
                                 'Q', 'G', 'U', 'I', 'Q',          'S', 'V', 'C'};
    message.insert(message.end(), payload.begin(), payload.end());
    // The length counts the terminating zero, which the payload string lacks, so the resize adds
    // it.
    message.resize(16 + length, 0);
    return message;
}

TEST_F(ServiceClient, MessagesReachThePipeAtIdentificationLevel)
{
    dmtest::LogCapture log;
    // No PipeServer exists yet, so opening the pipe fails with error 2, file not found.
    EXPECT_FALSE(CQuorSvcCli::SendMessageToService("1NVCSTART", 10));
    EXPECT_TRUE(log.has(L"CQuorSvcCli::SendMessageToService() Failed to open the pipe. err=2"));

    PipeServer server;
    const std::pair<std::function<BOOL()>, std::string> sends[] = {
        {[] { return CQuorSvcCli::lockDump(); }, "8LOCKDUMP"},
        {[] { return CQuorSvcCli::unlockDump(); }, "7UNLOCKDUMP"},
        {[] { return CQuorSvcCli::SendMessageToService("2NVCSTOP", 9); }, "2NVCSTOP"},
    };
    for (const auto &[send, payload] : sends)
    {
        std::vector<BYTE> got;
        // Starts at a level the test does not expect, so a token query that never ran can't look
        // like a pass.
        SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
        DWORD actingError = ERROR_SUCCESS;
        // Connecting and reading block, so the server side needs its own thread while this one
        // sends. Impersonation applies to a single thread, which is why the checks run inside the
        // callback on the reader.
        std::thread reader([&] {
            got = server.receive([&] {
                HANDLE token = nullptr;
                DWORD size = 0;
                // TRUE opens the token with the process's own rights. With FALSE the check would
                // be made as the client, which an identification-level token does not allow.
                if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
                {
                    GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size);
                    CloseHandle(token);
                }
                // Acting as the client is refused at that level.
                HANDLE planted =
                    CreateNamedPipeW(L"\\\\.\\pipe\\planted", PIPE_ACCESS_DUPLEX, 0, 1, 0, 0, 0, nullptr);
                actingError = planted == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
                if (planted != INVALID_HANDLE_VALUE)
                    CloseHandle(planted);
            });
        });
        EXPECT_TRUE(send()) << payload;
        // The join comes before the comparisons because got, level and actingError are plain
        // variables written by the reader.
        reader.join();
        EXPECT_EQ(got, expectedMessage(payload, ULONG(payload.size() + 1))) << payload;
        EXPECT_EQ(level, SecurityIdentification) << payload;
        EXPECT_EQ(actingError, DWORD(ERROR_BAD_IMPERSONATION_LEVEL)) << payload;
    }

    // 111 characters and the terminating zero make 112, and with the 16-byte head the message is
    // 128 bytes.
    std::string longest(111, 'x');
    std::vector<BYTE> got;
    std::thread reader([&] { got = server.receive(); });
    EXPECT_TRUE(CQuorSvcCli::SendMessageToService(longest.c_str(), 112));
    reader.join();
    EXPECT_EQ(got.size(), 128u);
    EXPECT_TRUE(log.has(L"CQuorSvcCli::SendMessageToService() Sent the new message . size=128"));
    // Counted before a send that is one byte longer. An unchanged count afterwards shows that the
    // refusal came from the length and not from the pipe.
    size_t failures = log.count(L"Failed to open the pipe");
    EXPECT_FALSE(CQuorSvcCli::SendMessageToService(std::string(113, 'y').c_str(), 113));
    EXPECT_EQ(log.count(L"Failed to open the pipe"), failures); // refused before the pipe
}

TEST_F(ServiceClient, ABusyPipeIsWaitedForOnceForAtMostTwoSeconds)
{
    // Held by pointer so that the pipe can be closed and made anew halfway through the test.
    auto server = std::make_unique<PipeServer>();
    plat::ScopedVirtualClock clock;
    // Another client holds the one instance.
    HANDLE other = CreateFileW(QUOR_REQUEST_PIPE_NAME, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    ConnectNamedPipe(server->pipe, nullptr);

    // -1 is neither TRUE nor FALSE, so it marks a send that has not returned.
    std::atomic<int> sent{-1};
    std::thread sender =
        plat::Clock::get().spawn([&] { sent = CQuorSvcCli::SendMessageToService("1NVCSTART", 10); });
    plat::Clock::get().waitUntilIdle();
    // Half a second lies well inside the two-second limit, so the sender must still be waiting.
    plat::Clock::get().advance(std::chrono::milliseconds(500));
    plat::Clock::get().waitUntilIdle();
    EXPECT_EQ(sent.load(), -1); // still waiting
    CloseHandle(other);
    // The client closing its end does not free the instance. The server has to disconnect it and
    // then connect again, which receive() does, before the waiting sender can open the pipe.
    DisconnectNamedPipe(server->pipe);
    std::vector<BYTE> got;
    std::thread reader([&] { got = server->receive(); });
    while (sent.load() == -1)
        plat::Clock::get().advance(std::chrono::milliseconds(10));
    sender.join();
    reader.join();
    EXPECT_EQ(sent.load(), TRUE);
    EXPECT_EQ(got, expectedMessage("1NVCSTART", 10));

    // Nobody lets go: the send fails, not before two seconds of waiting.
    dmtest::LogCapture log;
    // The old server goes first because the pipe allows one instance. Assigning directly would
    // construct the second server while the first still held the name.
    server.reset();
    server = std::make_unique<PipeServer>();
    HANDLE holder = CreateFileW(QUOR_REQUEST_PIPE_NAME, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    ConnectNamedPipe(server->pipe, nullptr);
    sent = -1;
    plat::Ticks start = plat::Clock::get().now();
    std::thread loser =
        plat::Clock::get().spawn([&] { sent = CQuorSvcCli::SendMessageToService("1NVCSTART", 10); });
    while (sent.load() == -1)
    {
        // Settling before each 100 ms step keeps the clock from running ahead of the sender, which
        // would blur the measured wait.
        plat::Clock::get().waitUntilIdle();
        plat::Clock::get().advance(std::chrono::milliseconds(100));
    }
    loser.join();
    EXPECT_EQ(sent.load(), FALSE);
    // A lower bound only, since the loop may move the clock past the moment the wait ended. Error
    // 121 below is the timeout of the wait for the pipe.
    EXPECT_GE(plat::Clock::get().now() - start, 2000 * plat::kTicksPerMillisecond);
    EXPECT_TRUE(log.has(L"CQuorSvcCli::SendMessageToService() Failed to open the pipe. err=121"));
    CloseHandle(holder);
}

TEST_F(ServiceClient, EnablingWaitsUpToTenRoundsForTheCoreToStart)
{
    dmtest::LogCapture log;
    SleepRecorder calls;
    // No service: at once.
    EXPECT_EQ(CQuorSvcCli::enableCache(nullptr, nullptr), QUOR_CDM_ENABLE_FAILED);
    EXPECT_TRUE(calls.sleeps.empty());

    publish(QUOR_INFO_VIEW_MAGIC, 2);
    PipeServer server;
    // Each run must deliver one start message, so a server thread receives while enableCache runs
    // on this thread.
    auto run = [&](ULONG *result) {
        std::vector<BYTE> got;
        std::thread reader([&] { got = server.receive(); });
        *result = CQuorSvcCli::enableCache(nullptr, nullptr);
        reader.join();
        EXPECT_EQ(got, expectedMessage("1NVCSTART", 10));
    };
    ULONG result = 0;
    run(&result);
    EXPECT_EQ(result, QUOR_CDM_OK);
    EXPECT_TRUE(calls.sleeps.empty());
    EXPECT_TRUE(log.has(L"CQuorSvcCli::addDisks() num should be added = 0"));

    view_->ulCoreStatus = 1;
    // Rounds 1 and 2 read status 1 and sleep. The second sleep sets status 3, so round 3 succeeds
    // after two sleeps.
    calls.onSleep = [&](size_t n) {
        if (n == 2)
            view_->ulCoreStatus = 3;
    };
    run(&result);
    EXPECT_EQ(result, QUOR_CDM_OK);
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>(2, 1000)); // enabled in round 3

    calls.sleeps.clear();
    // Left in place, the callback would set status 3 at the second sleep again and the timeout
    // would never be reached.
    calls.onSleep = {};
    view_->ulCoreStatus = 1;
    run(&result);
    EXPECT_EQ(result, QUOR_CDM_ENABLE_FAILED);
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>(10, 1000));
    EXPECT_TRUE(log.has(L"CQuorSvcCli::enableCache() Timeout for enabling cache"));
}

} // namespace
