// The read path: cutting at line boundaries, hits copied out, misses filling whole lines, ranges
// outside the areas read directly, failed fills, refused ranges, cancellation.
#include "engine_test_support.h"

namespace
{

using namespace enginetest;

struct EngineRead : EngineTest
{
    // The area is given by its start and end, so sectors 0 to 4095 are cached and 4096 to 8191 are
    // not. At 128 sectors a line the area spans 32 lines, twice what the pool holds.
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(start(1024), STATUS_SUCCESS); // 16 lines
        addDisk(0, 8192, {{0, 4096}});
        ASSERT_TRUE(attach(0));
    }
    // Keeps only the reads from the disk log, so tests can check fills and direct reads in the
    // order they were issued.
    std::vector<DiskOp> reads()
    {
        std::vector<DiskOp> out;
        for (const DiskOp &op : device.diskOps())
            if (op.operation == QB_OP_READ)
                out.push_back(op);
        return out;
    }
};

TEST_F(EngineRead, ARequestIsCutAtLineBoundariesAndEachMissFillsItsWholeLine)
{
    auto r = read(0, 64, 256); // 128 KB from sector 64: 64, 128 and 64 sectors
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*r, 64), std::vector<int64_t>(256, 0));
    EXPECT_EQ(stats().pieces, 3u);
    EXPECT_EQ(stats().fills, 3u);
    std::vector<DiskOp> ops = reads();
    ASSERT_EQ(ops.size(), 3u);
    for (ULONG i = 0; i < 3; ++i)
    {
        EXPECT_EQ(ops[i].lba, i * kLineSectors);
        EXPECT_EQ(ops[i].count, kLineSectors);
    }
    // Whole lines are filled, 384 sectors in all, but only the 256 requested sectors are copied to
    // the buffer.
    EXPECT_EQ(ULONGLONG(stats().copyOutBytes), 256u * kSector);
    EXPECT_EQ(stats().readsFromCache, 0u);
    for (ULONGLONG lba : {0, 128, 256})
        EXPECT_NE(lineOf(0, lba), nullptr);
}

TEST_F(EngineRead, TheSecondReadOfACachedRangeIsServedByCopyOutsAlone)
{
    read(0, 64, 256);
    device.clearDiskOps();
    // Sectors 100 to 299 are cut into pieces of 28, 128 and 44, all in lines the first read
    // filled.
    auto again = read(0, 100, 200);
    EXPECT_EQ(again->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*again, 100), std::vector<int64_t>(200, 0));
    EXPECT_TRUE(device.diskOps().empty());
    // Counts requests and not pieces: three hits of one request add one.
    EXPECT_EQ(stats().readsFromCache, 1u);
    EXPECT_EQ(stats().copyOuts, 3u + 3u);
}

TEST_F(EngineRead, AReadOfALineBeingFilledWaitsAndIsThenServedFromTheLine)
{
    device.timing = [](const QB_VRP &vrp) {
        return isDiskOperation(vrp.operation) ? Timing::Held : Timing::Inline;
    };
    auto first = read(0, 0, 8);
    auto second = read(0, 8, 16);
    EXPECT_FALSE(first->done());
    EXPECT_FALSE(second->done());
    // The second read shares the fill already under way and issues none of its own.
    EXPECT_EQ(device.heldCount(), 1u);
    device.releaseAll();
    EXPECT_EQ(second->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*second, 8), std::vector<int64_t>(16, 0));
    EXPECT_EQ(reads().size(), 1u);
}

TEST_F(EngineRead, RangesOutsideEveryAreaGoToTheDiskAsTheyStand)
{
    // The range crosses line boundaries at 5120 and 5248 and is still one disk read, since cutting
    // is only for ranges inside an area.
    auto outside = read(0, 5000, 300);
    EXPECT_EQ(outside->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*outside, 5000), std::vector<int64_t>(300, 0));
    std::vector<DiskOp> ops = reads();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].lba, 5000u);
    EXPECT_EQ(ops[0].count, 300u);
    EXPECT_EQ(stats().fills, 0u);
    EXPECT_EQ(stats().readRequests, 0u);
    EXPECT_EQ(expectLinesMatchDisks(), 0u);
}

TEST_F(EngineRead, AReadAcrossTheEndOfAnAreaCachesItsPartInsideOnly)
{
    // The boundary at 4096 splits the request. Its first part lies in the line starting at 31 *
    // 128 = 3968, which is filled whole, while the rest is read just as requested.
    auto across = read(0, 4000, 200); // 96 sectors inside, 104 outside
    EXPECT_EQ(across->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*across, 4000), std::vector<int64_t>(200, 0));
    EXPECT_NE(lineOf(0, 3968), nullptr);
    EXPECT_EQ(lineOf(0, 4096), nullptr);
    std::vector<DiskOp> ops = reads();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].lba, 3968u); // the fill
    EXPECT_EQ(ops[1].lba, 4096u); // the rest, uncached
    EXPECT_EQ(ops[1].count, 104u);
}

TEST_F(EngineRead, AFailedFillDropsItsLineAndReadsThePieceFromTheDisk)
{
    int fills = 0;
    device.faults = [&](const QB_VRP &vrp) {
        Fault fault;
        // The block count tells the fill of 128 sectors from the 20-sector read that replaces it.
        // The counter lets only the first fill fail, so the later read of this line can fill it
        // again.
        if (vrp.operation == QB_OP_READ && vrp.b.disk.blockCount == kLineSectors && fills++ == 0)
            fault.status = QB_VRP_SENSE;
        return fault;
    };
    auto r = read(0, 10, 20);
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*r, 10), std::vector<int64_t>(20, 0));
    EXPECT_EQ(lineOf(0, 0), nullptr);
    PQB_ENGINE e = engine();
    EXPECT_EQ(stats().failed[1], 1u);
    EXPECT_EQ(e->core.errorLogFlags, 1u);
    // The sense data of the failed VRP goes back to the request; its index is the fill's.
    std::vector<std::pair<ULONG, ULONG>> notes = host.notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], std::make_pair(ULONG(QB_NOTIFY_SENSE), 0u));
    std::vector<DiskOp> ops = reads();
    ASSERT_EQ(ops.size(), 2u);
    // The replacement read covers only the piece that was requested, not the whole line.
    EXPECT_EQ(ops[1].lba, 10u);
    EXPECT_EQ(ops[1].count, 20u);
    // The next read fills the line anew.
    EXPECT_EQ(read(0, 0, 8)->status, STATUS_SUCCESS);
    EXPECT_NE(lineOf(0, 0), nullptr);
    expectLinesMatchDisks();
}

TEST_F(EngineRead, AFailedFillOfACancelledReadStillDropsItsLine)
{
    device.timing = [](const QB_VRP &vrp) {
        return isDiskOperation(vrp.operation) ? Timing::Held : Timing::Inline;
    };
    // This stays set to the end, so the direct read that follows the failed fill of the first
    // request fails too.
    device.faults = [](const QB_VRP &vrp) { return Fault{QB_VRP_FAILED}; };
    auto other = read(0, 0, 8);
    auto r = read(0, 128, 8);
    device.timing = nullptr;
    // A fill touches no buffer of the host, so r has nothing outstanding: the cancel ends it now.
    EXPECT_EQ(cancel(*r), STATUS_SUCCESS);
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    device.releaseAll();
    EXPECT_EQ(lineOf(0, 128), nullptr);
    EXPECT_EQ(lineOf(0, 0), nullptr);
    EXPECT_EQ(other->status, STATUS_INVALID_DEVICE_STATE); // its fill and its read from the disk failed
    // The fill comes back after the request has ended and must drop the line without completing
    // the request a second time.
    EXPECT_EQ(r->completions.load(), 1);
}

TEST_F(EngineRead, WithoutAFreeLineTheReadGoesToTheDiskUncached)
{
    device.timing = [](const QB_VRP &vrp) {
        return isDiskOperation(vrp.operation) ? Timing::Held : Timing::Inline;
    };
    // Keeps the 16 requests alive while their fills are held. Together they occupy every line of
    // the pool.
    std::vector<std::unique_ptr<TestRequest>> filling;
    for (ULONGLONG line = 0; line < 16; ++line)
        filling.push_back(read(0, line * kLineSectors, 1));
    auto extra = read(0, 16 * kLineSectors, 4);
    EXPECT_EQ(stats().uncachedReads, 1u);
    device.releaseAll();
    EXPECT_EQ(extra->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*extra, 16 * kLineSectors), std::vector<int64_t>(4, 0));
    EXPECT_EQ(lineOf(0, 16 * kLineSectors), nullptr);
}

TEST_F(EngineRead, EmptyWrappingOrUnbackedRangesAndAbsentDisksAreRefused)
{
    // In the second row the end wraps past 2^64: MAXULONGLONG - 3 plus 8 is 4. A check that only
    // compared the end with a limit would let it through.
    struct Case
    {
        UCHAR slot;
        ULONGLONG lba;
        ULONG count;
        ULONG bufferSectors;
        NTSTATUS status;
    } cases[] = {
        {0, 0, 0, 1, STATUS_INVALID_PARAMETER},
        {0, MAXULONGLONG - 3, 8, 8, STATUS_INVALID_PARAMETER},
        {0, (1ull << 60) - 4, 8, 8, STATUS_INVALID_PARAMETER}, // beyond the key space of a disk index
        {0, 0, 128, 1, STATUS_INVALID_PARAMETER},              // the buffer holds one sector of 128
        {1, 0, 8, 8, STATUS_DEVICE_NOT_CONNECTED},
        {16, 0, 8, 8, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(::testing::Message()
                     << "slot " << int(c.slot) << " lba " << c.lba << " count " << c.count);
        auto r = makeRead(c.slot, c.lba, c.count);
        // Resizing can move the buffer, so the length and address in the host request have to be
        // set again afterwards.
        r->buffer.resize(SIZE_T(c.bufferSectors) * kSector);
        r->host.destination.memory.length = static_cast<ULONG>(r->buffer.size());
        r->host.destination.memory.address = reinterpret_cast<ULONG_PTR>(r->buffer.data());
        submit(*r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->record(), nullptr);
    }
    // Checked once for all rows: a refusal comes before anything is sent to the device.
    EXPECT_EQ(device.vrpsIssued(), 0u);
}

TEST_F(EngineRead, AHitCopiedWithoutTheFlagEndsWithItsCopyAndKeepsTheEngineUntilThen)
{
    read(0, 0, 8);
    PQB_ENGINE e = engine();
    // Its bookkeeping presumed success: a failed copy is still the request's status, counted and logged.
    device.faults = [](const QB_VRP &vrp) {
        Fault fault;
        if (!isDiskOperation(vrp.operation))
            fault.status = QB_VRP_FAILED;
        return fault;
    };
    // Unlike a failed fill, a failed copy of a hit is not replaced by a read from the disk. Disk
    // operations are not faulted here, so such a read would have succeeded.
    auto failed = read(0, 0, 8);
    EXPECT_EQ(failed->status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(failed->completions.load(), 1);
    EXPECT_EQ(stats().failed[2], 1u);
    EXPECT_EQ(e->core.errorLogFlags, 1u);
    device.faults = nullptr;

    // A copy reported after it ran: the request, a stop and the engine's end wait for the report.
    device.timing = [](const QB_VRP &vrp) {
        return isDiskOperation(vrp.operation) ? Timing::Inline : Timing::Reported;
    };
    auto late = read(0, 0, 8);
    EXPECT_FALSE(late->done());
    EXPECT_EQ(engineSetMode(iface.engine, 0, QB_ENGINE_MODE_STOP_FINAL), 1u);
    EXPECT_EQ(e->core.state, ULONG(QB_ENGINE_STOPPING));
    EXPECT_EQ(destroyEngine(&iface), STATUS_DEVICE_BUSY);
    device.timing = nullptr;
    device.releaseAll();
    EXPECT_EQ(late->status, STATUS_SUCCESS);
    EXPECT_EQ(late->completions.load(), 1);
    EXPECT_EQ(tagsOf(*late, 0), std::vector<int64_t>(8, 0));
    EXPECT_EQ(e->core.state, ULONG(QB_ENGINE_STOPPED));
    // The line is still cached and correct: neither the failed copy nor the stop dropped it.
    EXPECT_EQ(expectLinesMatchDisks(), 1u);
}

TEST_F(EngineRead, CancellingWaitsForVrpsInFlightOrEndsADeferredRequestAtOnce)
{
    read(0, 0, 8);
    device.timing = [](const QB_VRP &) { return Timing::Held; };
    auto copying = read(0, 0, 8);    // its copy-out is out: the cancel waits for it
    auto waiting = read(0, 128, 8);  // fills line 1
    auto deferred = read(0, 130, 2); // waits for that fill: nothing of it is out
    // The copy writes into the host's buffer, so the request cannot end while it is out. It then
    // ends with the result of the copy, which is success and not cancelled.
    EXPECT_EQ(cancel(*copying), QB_CANCEL_ANSWER_LATER);
    EXPECT_FALSE(copying->done());
    EXPECT_EQ(cancel(*deferred), STATUS_SUCCESS);
    EXPECT_EQ(deferred->status, STATUS_CANCELLED);
    device.timing = nullptr;
    device.releaseAll();
    EXPECT_EQ(copying->status, STATUS_SUCCESS);
    EXPECT_EQ(waiting->status, STATUS_SUCCESS);
    // The fill this request waited for has come back since, and it must not complete the cancelled
    // request again.
    EXPECT_EQ(deferred->completions.load(), 1);
    // A finished request is no longer known.
    auto gone = makeCancel(copying->record());
    submit(*gone);
    EXPECT_EQ(gone->status, STATUS_REQUEST_NOT_ACCEPTED);
    expectLinesMatchDisks();
}

TEST_F(EngineRead, ARequestOfMoreThanSixtyFourPiecesPassesEachVrpItsFullIndex)
{
    // A larger engine is needed, because 70 lines do not fit in the 16 from SetUp. 8192 KB gives
    // 128 lines, and the new engine has no disks until one is attached.
    ASSERT_EQ(destroyEngine(&iface), STATUS_SUCCESS);
    ASSERT_EQ(start(8192), STATUS_SUCCESS);
    addDisk(1, 16384, {{0, 16384}});
    ASSERT_TRUE(attach(1));
    ULONG failed = 0;
    device.faults = [&](const QB_VRP &vrp) {
        Fault fault;
        // Here the replacement read covers the same whole line as the fill, so address and size
        // cannot tell them apart. Only the counter makes the first fail and the second succeed.
        if (vrp.operation == QB_OP_READ && vrp.b.disk.blockAddress == 69 * kLineSectors && failed++ == 0)
            fault.status = QB_VRP_SENSE;
        return fault;
    };
    auto r = read(1, 0, 70 * kLineSectors); // 70 pieces, 280 VRP slots
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*r, 0), std::vector<int64_t>(70 * kLineSectors, 0));
    EXPECT_EQ(device.wideIndexes(), 0u);
    std::vector<std::pair<ULONG, ULONG>> notes = host.notifications();
    ASSERT_EQ(notes.size(), 1u);
    // Each piece has four VRP slots, so 64 pieces use up indexes 0 to 255. The last piece starts
    // at 69 * 4 = 276, which a single byte would cut to 20.
    EXPECT_EQ(notes[0].second, 69u * QB_VRPS_PER_PIECE);
    EXPECT_EQ(r->record()->vrpCount, 280u);
}

} // namespace
