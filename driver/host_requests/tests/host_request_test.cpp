// The ends of requests the driver makes for itself, the completion queue, the stack cancel record,
// and the claim of a pending flush barrier.
#include "host_record_fixture.h"

#include "interception.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{

using drvtest::DriverTest;

struct Seen
{
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
};

VOID recordDone(PQB_HOST_REQUEST, PVOID context, NTSTATUS status)
{
    auto seen = static_cast<Seen *>(context);
    ++seen->calls;
    seen->status = status;
}

TEST_F(DriverTest, ADriverRequestEndsInItsCallbackOrQuietlyWithoutOne)
{
    Seen seen;
    QB_HOST_REQUEST flush;
    initDriverRequest(&flush, QB_OP_FLUSH, 3, recordDone, &seen);
    EXPECT_EQ(flush.destination.disk.slot, 3);
    EXPECT_EQ(flush.status, static_cast<ULONG>(QB_HOST_STATUS_NEW));
    EXPECT_TRUE(completeHostRequest(&flush, STATUS_SUCCESS));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);

    // The flush a flush barrier sends ahead of a queue lock has nobody waiting for it.
    QB_HOST_REQUEST barrierFlush;
    initDriverRequest(&barrierFlush, QB_OP_FLUSH, 3, nullptr, nullptr);
    EXPECT_TRUE(completeHostRequest(&barrierFlush, STATUS_SUCCESS));
    EXPECT_EQ(requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsCompleted), 2u);

    // A record the driver did not make is not its to end.
    QB_HOST_REQUEST foreign = barrierFlush;
    foreign.magic = 0x4321;
    EXPECT_FALSE(completeHostRequest(&foreign, STATUS_SUCCESS));
}

using hostrecordtest::Answer;
using hostrecordtest::HostRecordTest;
using hostrecordtest::OwnedSrb;
using hostrecordtest::ReadSrb;

// More completions than any spare slots, while nothing can be allocated: each waits in the queue,
// none is completed inside the engine's lock, and they leave in the order the engine answered.
TEST_F(HostRecordTest, TheCompletionQueueNeverFailsAndCompletesInOrderOutsideTheEngine)
{
    engine.answer = Answer::Later;
    constexpr int kRequests = 12;
    std::vector<std::unique_ptr<ReadSrb>> reads;
    std::vector<std::unique_ptr<OwnedSrb>> sent;
    for (int i = 0; i < kRequests; ++i)
    {
        reads.push_back(std::make_unique<ReadSrb>());
        sent.push_back(sendOwned(&reads.back()->srb));
    }
    plat::Faults::Arming nothing;
    nothing.point = "WdfCollectionAdd";
    nothing.sticky = true;
    plat::Faults::arm(nothing);
    nothing.point = "ExAllocatePoolWithTag";
    plat::Faults::arm(nothing);
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(engine.answerHeld(STATUS_SUCCESS));
    for (auto &s : sent)
        EXPECT_FALSE(s->finished());
    plat::Faults::clear();
    drainCompletions(ctx);
    for (int i = 0; i < kRequests; ++i)
    {
        wait(*sent[i]);
        EXPECT_EQ(sent[i]->status, STATUS_SUCCESS);
        EXPECT_EQ(reads[i]->srb.SrbStatus, SRB_STATUS_SUCCESS);
        if (i)
        {
            EXPECT_EQ(sent[i]->order, sent[i - 1]->order + 1);
        }
    }
    expectBalanced();
}

TEST_F(HostRecordTest, TheStackCancelRecordIsGoneWhenTheEngineRefusesTheCancel)
{
    engine.answer = Answer::Never;
    engine.refuseCancels = true;
    ReadSrb read;
    auto sent = send(0, nullptr, 0, 0, &read.srb);
    PQB_REQUEST_CTX rc = getRequestContext(lastRequest);
    EXPECT_TRUE(plat::wdf::cancelRequest(lastRequest));
    EXPECT_EQ(rc->cancelRecord, nullptr);
    EXPECT_FALSE(sent->finished()) << "the request is still the engine's";
    // The engine ends it its own way; the cancel that ran leaves a success alone.
    ASSERT_TRUE(engine.answerHeld(STATUS_SUCCESS));
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, STATUS_SUCCESS);
    expectBalanced();

    // Taken, the cancel record is gone as well.
    engine.refuseCancels = false;
    auto second = send(0, nullptr, 0, 0, &read.srb);
    rc = getRequestContext(lastRequest);
    EXPECT_TRUE(plat::wdf::cancelRequest(lastRequest));
    wait(*second);
    EXPECT_EQ(second->iosb.Status, STATUS_CANCELLED);
    expectBalanced();
}

std::atomic<int> g_barrierRuns{0};

VOID countBarrier(PQB_DEV_CTX)
{
    ++g_barrierRuns;
}

// The last completion and the barrier itself may both try to run a stored continuation: exactly
// one of them does.
TEST(FlushBarrier, APendingContinuationRunsOnceWhoeverClaimsIt)
{
    for (int round = 0; round < 200; ++round)
    {
        g_barrierRuns = 0;
        QB_DEV_CTX device{};
        device.pendingContinuation = countBarrier;
        std::vector<std::thread> claimants;
        for (int i = 0; i < 4; ++i)
            claimants.emplace_back([&device] { runPendingBarrier(&device); });
        for (std::thread &claimant : claimants)
            claimant.join();
        ASSERT_EQ(g_barrierRuns.load(), 1);
        EXPECT_EQ(device.pendingContinuation, nullptr);
        runPendingBarrier(&device);
        EXPECT_EQ(g_barrierRuns.load(), 1);
    }
}

} // namespace
