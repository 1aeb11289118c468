// The engine on a real simulated disk: host reads through the disk class driver reach the engine,
// whose VRPs this layer turns into SRBs for the disk below; a second read of the same range is
// served from the cache, which the disk's counters prove.
#include "device_io_fixture.h"

#include "cache_control.h"
#include "engine_env.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace
{

using drvtest::DeviceIoTest;

class CachedDiskBase : public drvtest::CachedDiskFixture
{
  protected:
    void TearDown() override
    {
        if (!shutDown_)
            CachedDiskFixture::TearDown();
    }

    bool shutDown_ = false;
};

class CachedDiskTest : public CachedDiskBase, public ::testing::WithParamInterface<ULONG>
{
  protected:
    drvtest::MachineSettings settings() override
    {
        drvtest::MachineSettings settings;
        settings.parameters[L"Value"] = GetParam();
        return settings;
    }
};

// Value 0: VRPs are reported from the completion path; 0x40: from work items.
INSTANTIATE_TEST_SUITE_P(Delivery, CachedDiskTest,
                         ::testing::Values(0u, ULONG(QB_VALUE_DELIVER_FROM_WORK_ITEM)));

TEST_P(CachedDiskTest, SecondReadIsServedFromTheCache)
{
    constexpr ULONGLONG kOffset = 3 << 20;
    constexpr size_t kLength = 256 << 10; // several lines, and more than one SRB of the class driver
    fillImage(kOffset, kLength, 11);
    std::vector<UCHAR> expected = image(kOffset, kLength);

    plat::storage::DiskCounters start = disk().counters();
    std::vector<UCHAR> first(kLength, 0);
    ASSERT_EQ(hostRead(kOffset, &first), STATUS_SUCCESS);
    EXPECT_EQ(first, expected);
    plat::storage::DiskCounters afterFirst = disk().counters();
    EXPECT_GT(afterFirst.readCommands, start.readCommands);
    EXPECT_EQ(afterFirst.bytesRead - start.bytesRead, kLength);

    std::vector<UCHAR> second(kLength, 0);
    ASSERT_EQ(hostRead(kOffset, &second), STATUS_SUCCESS);
    EXPECT_EQ(second, expected);
    plat::storage::DiskCounters afterSecond = disk().counters();
    EXPECT_EQ(afterSecond.readCommands, afterFirst.readCommands);
    EXPECT_EQ(afterSecond.bytesRead, afterFirst.bytesRead);
    EXPECT_EQ(readShared(&device()->inFlight), 0);
}

// A write goes to the disk and updates the lines it hits; a read of them afterwards needs no disk.
TEST_P(CachedDiskTest, WriteThroughUpdatesCachedLines)
{
    constexpr ULONGLONG kOffset = 8 << 20;
    constexpr size_t kLength = 128 << 10;
    fillImage(kOffset, kLength, 21);
    std::vector<UCHAR> data(kLength, 0);
    ASSERT_EQ(hostRead(kOffset, &data), STATUS_SUCCESS);

    std::vector<UCHAR> written(64 << 10);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<UCHAR>(i * 31 + 7);
    plat::storage::DiskCounters beforeWrite = disk().counters();
    ASSERT_EQ(hostWrite(kOffset + 32768, &written), STATUS_SUCCESS);
    EXPECT_EQ(image(kOffset + 32768, written.size()), written);
    plat::storage::DiskCounters afterWrite = disk().counters();
    EXPECT_EQ(afterWrite.bytesWritten - beforeWrite.bytesWritten, written.size());

    std::vector<UCHAR> again(kLength, 0);
    ASSERT_EQ(hostRead(kOffset, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, image(kOffset, kLength));
    EXPECT_EQ(disk().counters().readCommands, afterWrite.readCommands);
}

// A failed line fill freezes the port's queue (the class driver's SRB lets errors freeze it); the
// layer releases the queue before it sends the engine's retry of the piece, the host sees the
// disk's error, and the disk goes on serving once it is well.
TEST_P(CachedDiskTest, DiskErrorUnderTheCacheReleasesTheFrozenQueue)
{
    constexpr ULONGLONG kOffset = 12 << 20;
    constexpr size_t kLength = 64 << 10;
    fillImage(kOffset, kLength, 33);
    disk().failLbaRange(kOffset / 512 + 40, 1, plat::storage::FaultDirection::Read);
    std::vector<UCHAR> data(kLength, 0);
    LONG sequence = ctx()->vrpTrace.lastSequence;
    EXPECT_EQ(hostRead(kOffset, &data), STATUS_DEVICE_DATA_ERROR);
    // The failed VRPs were traced, and the first of them froze the queue.
    const QB_TRACE_RING &ring = ctx()->vrpTrace;
    ASSERT_GT(ring.lastSequence, sequence);
    const QB_VRP_TRACE_ENTRY &fill = ring.entries[static_cast<ULONG>(sequence + 1) % QB_TRACE_ENTRY_COUNT];
    EXPECT_EQ(fill.srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(fill.sense[2] & 0x0F, 0x3);

    // The retry froze the queue again; the next read is sent only after another release.
    disk().clearFaults();
    ASSERT_EQ(hostRead(kOffset, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, image(kOffset, kLength));
    EXPECT_EQ(readShared(&device()->queueFrozen), 0u);
}

// The reference model through this layer: seeded random reads, writes and flushes from two threads
// on disjoint ranges (wider than the cache, so lines are evicted), with read and write failures
// injected now and then. Every read that succeeds returns what the disk holds, every write that
// succeeds is on the disk, and a failed write leaves the cache agreeing with whatever the disk got.
TEST_P(CachedDiskTest, RandomTrafficAgreesWithTheDisk)
{
    constexpr ULONGLONG kRange = 3 << 20;
    constexpr ULONG kOps = 120;
    const char *given = std::getenv("PELMORA_SEED"); // to replay a failure
    const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20261216u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    fillImage(0, 2 * kRange, 41);

    struct Worker
    {
        ULONGLONG base;
        unsigned seed;
        std::vector<std::string> faults;
    };
    Worker workers[2] = {{0, seed}, {kRange, seed * 7919u + 1}};
    auto run = [this](Worker *w) {
        std::mt19937 random(w->seed);
        std::vector<UCHAR> model = image(w->base, kRange);
        for (ULONG op = 0; op < kOps; ++op)
        {
            ULONG sectors = 1 + random() % 256;
            ULONGLONG first = random() % (kRange / 512 - sectors);
            ULONGLONG offset = w->base + first * 512;
            size_t length = size_t(sectors) * 512;
            ULONG kind = random() % 10;
            bool fault = random() % 8 == 0;
            ULONGLONG badLba = offset / 512 + random() % sectors;
            std::vector<UCHAR> data(length);
            if (kind < 6)
            {
                if (fault)
                    disk().failLbaRange(badLba, 1, plat::storage::FaultDirection::Read);
                NTSTATUS status = hostRead(offset, &data);
                if (fault)
                    disk().clearFaults();
                if (NT_SUCCESS(status) && !std::equal(data.begin(), data.end(), model.begin() + first * 512))
                    w->faults.push_back("read " + std::to_string(op) + " differs from the disk");
                if (!NT_SUCCESS(status) && !fault)
                    w->faults.push_back("read " + std::to_string(op) + " failed without a fault");
            }
            else if (kind < 9)
            {
                for (size_t i = 0; i < length; ++i)
                    data[i] = static_cast<UCHAR>(random());
                if (fault)
                    disk().failLbaRange(badLba, 1, plat::storage::FaultDirection::Write);
                NTSTATUS status = hostWrite(offset, &data);
                if (fault)
                    disk().clearFaults();
                if (NT_SUCCESS(status))
                    std::copy(data.begin(), data.end(), model.begin() + first * 512);
                else if (!fault)
                    w->faults.push_back("write " + std::to_string(op) + " failed without a fault");
                else
                    model = image(w->base, kRange); // whatever reached the disk is what reads must see
                if (image(offset, length) !=
                    std::vector<UCHAR>(model.begin() + first * 512, model.begin() + first * 512 + length))
                    w->faults.push_back("write " + std::to_string(op) + " is not on the disk");
            }
            else
            {
                std::vector<UCHAR> none;
                if (!NT_SUCCESS(hostTransfer(IRP_MJ_FLUSH_BUFFERS, 0, &none)))
                    w->faults.push_back("flush " + std::to_string(op) + " failed");
            }
        }
    };
    std::thread other(run, &workers[1]);
    run(&workers[0]);
    other.join();
    for (const Worker &w : workers)
        for (const std::string &fault : w.faults)
            ADD_FAILURE() << fault;
    EXPECT_EQ(readShared(&device()->inFlight), 0);
}

// Shutting the machine down while the cache runs: the class driver's SHUTDOWN and FLUSH go through
// the engine and this layer, the flush barrier finds nothing in flight, nothing hangs and nothing
// is left behind.
TEST_P(CachedDiskTest, ShutdownWhileCachingEndsCleanly)
{
    std::vector<UCHAR> data(128 << 10);
    ASSERT_EQ(hostRead(1 << 20, &data), STATUS_SUCCESS);
    shutDown_ = true;
    const plat::nt::LeakReport &report = pc_->shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

} // namespace
