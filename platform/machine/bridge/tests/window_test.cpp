// Handles' windows, the memory a process shares with the host for its requests' data: used by many
// handles at once, by one request at a time per handle (the others go over the socket), and gone
// with the handle or the process, on both sides, with no descriptor left behind.
#include "support/bridge_fixture.h"

#include <filesystem>
#include <fstream>

namespace bridge_test
{
namespace
{

// The windows mapped in this process, the client's and the host's.
size_t windowMappings()
{
    std::ifstream maps("/proc/self/maps");
    size_t count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find("memfd:pelmora-io") != std::string::npos;
    return count;
}

size_t openDescriptors()
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Descriptors of windows: both sides close theirs once the memory is mapped.
size_t windowDescriptors()
{
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        std::error_code error;
        count += std::filesystem::read_symlink(entry.path(), error).string().find("memfd:pelmora-io") !=
                 std::string::npos;
    }
    return count;
}

class WindowTest : public BridgeTest
{
  protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        // The process's connection and one handle with its window are there before counting.
        probe = open(L"BridgeBuffered");
        ASSERT_NE(probe, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(probeServed());
        mappings = windowMappings();
        descriptors = openDescriptors();
    }
    void TearDown() override
    {
        CloseHandle(probe);
        BridgeTest::TearDown();
    }
    // A round trip on the probe handle. The host is in this process, so there is no ring and the
    // answer comes through this process's receiver, once it is through with what it took before.
    bool probeServed()
    {
        FillRequest fill{9, 4, 0};
        unsigned char out[8] = {};
        DWORD bytes = 0;
        return DeviceIoControl(probe, kFillBuffered, &fill, sizeof(fill), out, sizeof(out), &bytes,
                               nullptr) &&
               bytes == 4 && out[3] == 12;
    }

    // What closed handles left to do is done on both sides. The host closes a file object (and
    // unmaps its window) after the answer to its last IRP, which may be after the close's reply, and
    // this process lets go of its window only after the caller has heard of that answer.
    bool settled()
    {
        server->waitForOpenFiles(1); // the probe's
        return probeServed();
    }

    HANDLE probe = INVALID_HANDLE_VALUE;
    size_t mappings = 0;
    size_t descriptors = 0;
};

TEST_F(WindowTest, ManyHandlesReadThroughTheirOwnWindowsAndCloseWithThem)
{
    const wchar_t *devices[] = {L"BridgeTest", L"BridgeBuffered", L"BridgeNeither"};
    constexpr int kHandles = 24;
    std::vector<HANDLE> handles;
    std::vector<unsigned char> data(64 << 10);
    for (int i = 0; i < kHandles; ++i)
    {
        HANDLE h = open(devices[i % 3]);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        handles.push_back(h);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(i * 512);
        DWORD bytes = 0;
        ASSERT_TRUE(ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &bytes, &at)) << i;
        ASSERT_EQ(bytes, data.size());
        for (size_t k = 0; k < data.size(); k += 997)
            ASSERT_EQ(data[k], readPattern(at.Offset + k)) << i << " at " << k;
    }
    std::vector<unsigned char> written(4096);
    for (size_t k = 0; k < written.size(); ++k)
        written[k] = static_cast<unsigned char>(k * 7);
    DWORD bytes = 0;
    ASSERT_TRUE(WriteFile(handles[0], written.data(), static_cast<DWORD>(written.size()), &bytes, nullptr));
    EXPECT_EQ(observed().lastWrite, written);
    // Each handle's window is mapped twice here: by the client and by the host.
    EXPECT_EQ(windowMappings(), mappings + 2 * kHandles);
    EXPECT_EQ(windowDescriptors(), 0u);
    for (HANDLE h : handles)
        ASSERT_TRUE(CloseHandle(h));
    ASSERT_TRUE(settled());
    EXPECT_EQ(windowMappings(), mappings);
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(WindowTest, ARequestThatFindsTheWindowTakenGoesOverTheSocketAndACloseMidUseFreesIt)
{
    HANDLE h = open(L"BridgeBuffered", GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED pendingOv{};
    pendingOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PendRequest pend{5};
    unsigned char pendOut[8];
    ASSERT_FALSE(DeviceIoControl(h, kPendUncancelable, &pend, sizeof(pend), pendOut, sizeof(pendOut), nullptr,
                                 &pendingOv));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The pending request holds the window; this one still gets its bytes.
    OVERLAPPED fillOv{};
    fillOv.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FillRequest fill{40, 16, 0};
    unsigned char out[16] = {};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, kFillBuffered, &fill, sizeof(fill), out, sizeof(out), &bytes, &fillOv));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(out[15], 55);
    ASSERT_TRUE(CloseHandle(h)); // the driver ends what it held in its cleanup
    EXPECT_EQ(WaitForSingleObject(pendingOv.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(pendingOv.Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_CANCELLED)));
    CloseHandle(pendingOv.hEvent);
    CloseHandle(fillOv.hEvent);
    ASSERT_TRUE(settled());
    EXPECT_EQ(windowMappings(), mappings);
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(WindowTest, AProcessThatExitsMidRequestLeavesTheHostNoWindow)
{
    size_t before = server->processCount();
    Child child(BRIDGE_TEST_CLIENT, {"pend-exit", "BridgeTest"});
    EXPECT_EQ(child.readLine(), "pending=997"); // ERROR_IO_PENDING, its buffers in the window
    EXPECT_EQ(windowMappings(), mappings + 1);  // the host's
    EXPECT_EQ(child.wait(), 0);                 // it exits once its input ends
    server->waitForProcessCount(before);
    EXPECT_EQ(observed().cancelRoutines, 1);
    EXPECT_EQ(windowMappings(), mappings);
    EXPECT_EQ(windowDescriptors(), 0u); // the connection's own threads may still be on their way out
    EXPECT_TRUE(probeServed());
}

} // namespace
} // namespace bridge_test
