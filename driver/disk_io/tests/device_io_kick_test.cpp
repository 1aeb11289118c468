// The per-disk side of the device I/O layer: where a kick sends (inline or on the kick worker), the
// in-flight count the flush barrier waits on, the stop of a disk's I/O, and the release of a frozen
// port queue, also when the release fails.
#include "device_io_fixture.h"

#include "plat/faults.h"
#include "scsi.h"
#include "workers.h"

#include <atomic>
#include <chrono>

namespace
{

using drvtest::DeviceIoTest;
using drvtest::Srb;
using plat::storage::CompletionMode;
using namespace std::chrono_literals;

// A VRP run the way the engine runs one: built and queued, sent by whoever kicks next.
struct QueuedVrp
{
    QB_VRP vrp;
    QB_VRP_STATE state;
    std::vector<UCHAR> data = std::vector<UCHAR>(4096);

    // Not a request of the driver itself, so a kick at DISPATCH_LEVEL may send it.
    ULONG start(UCHAR slot, ULONGLONG lba)
    {
        initReadVrp(&vrp, slot, lba, 8, data.data(), 4096);
        vrp.priority = 0;
        initVrpState(&state, nullptr, 0, &vrp);
        return executeVrp(&state, QB_VRP_NEW);
    }
    ULONG wait()
    {
        EXPECT_TRUE(drvtest::waitFor(&state.event)) << "the VRP never finished";
        return vrp.status;
    }
};

std::atomic<int> g_barrierRuns{0};
VOID countBarrier(PQB_DEV_CTX)
{
    ++g_barrierRuns;
}

// Inline only with 6144 bytes of stack left, and at DISPATCH_LEVEL only from Windows Vista on;
// otherwise the kick worker sends.
TEST_F(DeviceIoTest, KickSendsInlineOnlyWhereTheRuleAllows)
{
    struct Case
    {
        const char *name;
        ULONG vista;
        KIRQL irql;
        size_t stack;
        bool inlineSend;
    } cases[] = {
        {"Vista, DISPATCH_LEVEL, 8 KB", 1, DISPATCH_LEVEL, 8192, true},
        {"Vista, DISPATCH_LEVEL, 4 KB", 1, DISPATCH_LEVEL, 4096, false},
        {"Vista, PASSIVE_LEVEL, 6 KB", 1, PASSIVE_LEVEL, 6144 + 512, true},
        {"Vista, PASSIVE_LEVEL, 5 KB", 1, PASSIVE_LEVEL, 5 * 1024, false},
        {"XP, DISPATCH_LEVEL, 8 KB", 0, DISPATCH_LEVEL, 8192, false},
        {"XP, PASSIVE_LEVEL, 8 KB", 0, PASSIVE_LEVEL, 8192, true},
    };
    fillImage(0, 4096, 2);
    ULONG vista = ctx()->isVistaOrLater;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The worker the last case kicked must be done before this case queues its VRP.
        plat::Clock::get().waitUntilIdle();
        QueuedVrp queued;
        ASSERT_EQ(queued.start(slot(), 0), QB_VRP_SENT);
        ASSERT_EQ(readShared(&device()->vrpQueue.count), 1u);
        disk().setCompletionMode(CompletionMode::Held);
        // Without its thread the worker cannot send: whatever is sent now was sent inline. It is
        // also the only other reader of the version flag the test changes.
        ASSERT_EQ(stopWorker(&ctx()->vrpKickWorker), 1u);
        ctx()->isVistaOrLater = c.vista;
        {
            plat::nt::ScopedIrql irql(c.irql);
            plat::nt::setRemainingStackOverride(c.stack);
            vrpKick();
            plat::nt::setRemainingStackOverride(std::nullopt);
        }
        ctx()->isVistaOrLater = vista;
        EXPECT_EQ(disk().heldCount(), c.inlineSend ? 1u : 0u);
        EXPECT_EQ(readShared(&device()->vrpQueue.count), c.inlineSend ? 0u : 1u);
        // Completions run on the thread that sends (this one, or the worker the next case stops).
        disk().setCompletionMode(CompletionMode::Inline);
        disk().releaseAll();
        ASSERT_EQ(startWorker(&ctx()->vrpKickWorker, runWorkerLoop, vrpKickWork, 0, ctx()), 1u);
        kickWorker(&ctx()->vrpKickWorker);
        EXPECT_EQ(queued.wait(), QB_VRP_SUCCESS);
        EXPECT_EQ(queued.data, image(0, 4096));
    }
    disk().setCompletionMode(CompletionMode::Async);
}

// The barrier's continuation runs when the last request in flight is back, not before, and once.
TEST_F(DeviceIoTest, FlushBarrierWaitsForEveryRequestInFlight)
{
    g_barrierRuns = 0;
    disk().setCompletionMode(CompletionMode::Held);
    QueuedVrp first, second;
    ASSERT_EQ(first.start(slot(), 0), QB_VRP_SENT);
    ASSERT_EQ(second.start(slot(), 8), QB_VRP_SENT);
    vrpKick();
    ASSERT_EQ(disk().heldCount(), 2u);
    EXPECT_EQ(readShared(&device()->inFlight), 2);
    device()->pendingContinuation = countBarrier;

    EXPECT_EQ(disk().releaseHeld(1), 1u);
    EXPECT_EQ(first.wait(), QB_VRP_SUCCESS);
    EXPECT_EQ(readShared(&device()->inFlight), 1);
    EXPECT_EQ(g_barrierRuns, 0);

    EXPECT_EQ(disk().releaseHeld(1), 1u);
    EXPECT_EQ(second.wait(), QB_VRP_SUCCESS);
    EXPECT_EQ(readShared(&device()->inFlight), 0);
    EXPECT_EQ(g_barrierRuns, 1);
    EXPECT_EQ(device()->pendingContinuation, nullptr);
    disk().setCompletionMode(CompletionMode::Async);
}

// Sent I/O drains; what never reached the disk ends as aborted and never counted in flight.
TEST_F(DeviceIoTest, StopAbortsWhatIsQueued)
{
    g_barrierRuns = 0;
    QueuedVrp queued;
    ASSERT_EQ(queued.start(slot(), 0), QB_VRP_SENT);
    stopDiskIo(device(), FALSE);
    EXPECT_EQ(queued.wait(), QB_VRP_FAILED);
    EXPECT_EQ(queued.state.srbStatus, SRB_STATUS_ABORTED);
    EXPECT_EQ(readShared(&device()->inFlight), 0);
    EXPECT_EQ(readShared(&device()->vrpQueue.count), 0u);
    EXPECT_EQ(g_barrierRuns, 0);
    // The disk is usable again.
    std::vector<UCHAR> data;
    EXPECT_EQ(readBlocks(0, 8, &data), QB_VRP_SUCCESS);
}

// While a resume keeps the disk's queue closed until the disk is identified again, the driver's own
// requests (identification's) still go; the cache's wait for the queue to open.
TEST_F(DeviceIoTest, ClosedQueueStillSendsTheDriversOwnRequests)
{
    fillImage(0, 8192, 12);
    QueuedVrp cached;
    ASSERT_EQ(cached.start(slot(), 8), QB_VRP_SENT);
    writeShared(&device()->sendLock.flag, 1);
    std::vector<UCHAR> data;
    ASSERT_EQ(readBlocks(0, 8, &data), QB_VRP_SUCCESS);
    EXPECT_EQ(data, image(0, 4096));
    EXPECT_EQ(readShared(&device()->vrpQueue.count), 1u);
    EXPECT_EQ(readShared(&device()->bypassCount), 0);

    releaseSendLock(device());
    vrpKick();
    EXPECT_EQ(cached.wait(), QB_VRP_SUCCESS);
    EXPECT_EQ(cached.data, image(4096, 4096));
}

// Freezes the port's queue below the filter the way a failed SRB of the cache does, and lets the
// filter see the freeze through its SRB completion.
void freezeBelowFilter(drvtest::PelmoraMachine &pc, PQB_DEV_CTX device)
{
    pc.disk(0).failCommand(1, plat::storage::sense::UnrecoveredReadError);
    auto failing = Srb::read10(0, 1);
    failing->send(pc.stack(0).front());
    failing->wait();
    ASSERT_TRUE(failing->srb().SrbStatus & SRB_STATUS_QUEUE_FROZEN);

    QB_VRP vrp;
    initReadVrp(&vrp, static_cast<UCHAR>(device->slot), 0, 1, nullptr, 0);
    QB_VRP_STATE state;
    initVrpState(&state, nullptr, 0, &vrp);
    state.srb.SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN;
    state.srb.ScsiStatus = SCSISTAT_CHECK_CONDITION;
    EXPECT_EQ(srbFinished(device, &state), 0x4402u);
    ASSERT_NE(readShared(&device->queueFrozen), 0u);
}

TEST_F(DeviceIoTest, FrozenQueueIsReleasedBeforeTheNextSend)
{
    fillImage(0, 4096, 8);
    freezeBelowFilter(*pc_, device());
    std::vector<UCHAR> data;
    ASSERT_EQ(readBlocks(0, 8, &data), QB_VRP_SUCCESS);
    EXPECT_EQ(data, image(0, 4096));
    EXPECT_EQ(readShared(&device()->queueFrozen), 0u);
    EXPECT_EQ(readShared(&device()->releaseInProgress), 0u);

    // With nothing of the cache queued, a kick still releases: the class driver's requests wait too.
    freezeBelowFilter(*pc_, device());
    vrpKick();
    EXPECT_EQ(readShared(&device()->queueFrozen), 0u);
    auto passedDown = Srb::read10(0, 8);
    passedDown->send(pc_->filterObject(0));
    EXPECT_EQ(passedDown->wait(), STATUS_SUCCESS);
    EXPECT_EQ(passedDown->data(), image(0, 4096));
}

class ReleaseRetryTest : public DeviceIoTest
{
  protected:
    plat::ScopedVirtualClock virtualClock;
};

// A release that cannot be built leaves the queue frozen; the kick worker's one-second tick tries
// again until it is released, then stops ticking.
TEST_F(ReleaseRetryTest, FailedReleaseIsRetriedOnTheTick)
{
    plat::ScopedFaults faults;
    plat::Clock &clock = plat::Clock::get();
    fillImage(0, 4096, 5);
    freezeBelowFilter(*pc_, device());
    // The kick tries twice.
    plat::Faults::arm("WdfRequestCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    plat::Faults::arm("WdfRequestCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    vrpKick();
    EXPECT_EQ(plat::Faults::fired(), 2u);
    EXPECT_NE(readShared(&device()->queueFrozen), 0u);
    EXPECT_EQ(readShared(&device()->releaseInProgress), 0u);
    EXPECT_EQ(workerPeriod(&ctx()->vrpKickWorker), ULONGLONG(QB_TIMER_PERIOD_MS));

    clock.waitUntilIdle();
    clock.advance(1s);
    clock.waitUntilIdle();
    EXPECT_EQ(readShared(&device()->queueFrozen), 0u);
    EXPECT_EQ(workerPeriod(&ctx()->vrpKickWorker), 0u);
    auto passedDown = Srb::read10(0, 8);
    passedDown->send(pc_->filterObject(0));
    EXPECT_EQ(passedDown->wait(), STATUS_SUCCESS);
    EXPECT_EQ(passedDown->data(), image(0, 4096));
}

} // namespace
