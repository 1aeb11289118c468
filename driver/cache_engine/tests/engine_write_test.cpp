// The write path: one disk write for the whole range while the lines it touches are updated, no line
// for a miss, FUA reaching the disk, and the coherence of lines with the disk when writes race
// reads, other writes, failures and cancellation.
#include "engine_test_support.h"

#include <thread>

namespace
{

using namespace enginetest;

std::vector<int64_t> tags(std::initializer_list<std::pair<int64_t, ULONG>> runs)
{
    std::vector<int64_t> out;
    for (const auto &[tag, count] : runs)
        out.insert(out.end(), count, tag);
    return out;
}

struct EngineWrite : EngineTest
{
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(start(1024), STATUS_SUCCESS); // 16 lines
        addDisk(0, 8192, {{0, 4096}});
        ASSERT_TRUE(attach(0));
    }
    std::vector<DiskOp> writes()
    {
        std::vector<DiskOp> out;
        for (const DiskOp &op : device.diskOps())
            if (op.operation == QB_OP_WRITE || op.operation == QB_OP_WRITE_FUA)
                out.push_back(op);
        return out;
    }
    static Timing heldWrites(const QB_VRP &vrp)
    {
        return vrp.operation == QB_OP_WRITE || vrp.operation == QB_OP_WRITE_FUA ? Timing::Held
                                                                                : Timing::Inline;
    }
};

TEST_F(EngineWrite, AWriteGoesToTheDiskAsOneRequestAndUpdatesTheLinesItHits)
{
    read(0, 0, 3 * kLineSectors);
    auto w = write(0, 64, 448, 7); // lines 0-2 are cached, line 3 is not
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    std::vector<DiskOp> ops = writes();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].operation, QB_OP_WRITE);
    EXPECT_EQ(ops[0].lba, 64u);
    EXPECT_EQ(ops[0].count, 448u);
    EXPECT_EQ(diskTags(0, 0, 512), tags({{0, 64}, {7, 448}}));
    EXPECT_EQ(lineOf(0, 3 * kLineSectors), nullptr);
    EXPECT_EQ(expectLinesMatchDisks(), 3u);
    EXPECT_EQ(stats().copyIns, 3u);
    EXPECT_EQ(stats().writeThroughs, 1u);
    EXPECT_EQ(stats().writesFirstHit, 1u);
    EXPECT_EQ(stats().cachedWritePieces, 4u);
    auto again = read(0, 0, 512);
    EXPECT_EQ(tagsOf(*again, 0), tags({{0, 64}, {7, 448}}));
}

// A hit copy of a one-piece read runs once the engine's flag is let go; a write into its line that
// comes meanwhile waits for it, so the copy reads the line whole, and the write then lands.
TEST_F(EngineWrite, AWriteIntoALineWaitsForTheHitCopyRunningOutsideTheFlag)
{
    read(0, 0, kLineSectors);
    std::unique_ptr<TestRequest> w;
    ULONG deferredMeanwhile = 0;
    device.timing = [&](const QB_VRP &vrp) {
        if ((vrp.operation == QB_OP_COPY_TO_REQUEST || vrp.operation == QB_OP_COPY_KERNEL) && !w)
        {
            std::thread([&] {
                w = write(0, 0, 16, 5);
                deferredMeanwhile = engine()->core.deferred.count;
            }).join();
        }
        return Timing::Inline;
    };
    auto r = read(0, 0, 16);
    device.timing = nullptr;
    ASSERT_TRUE(w);
    EXPECT_EQ(deferredMeanwhile, 1u); // its piece waited for the copy
    EXPECT_EQ(tagsOf(*r, 0), tags({{0, 16}}));
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*read(0, 0, 16), 0), tags({{5, 16}}));
    EXPECT_EQ(expectLinesMatchDisks(), 1u);
}

TEST_F(EngineWrite, AWriteMissAllocatesNoLine)
{
    auto w = write(0, 1000, 300, 3);
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(diskTags(0, 1000, 300), tags({{3, 300}}));
    EXPECT_EQ(expectLinesMatchDisks(), 0u);
    EXPECT_EQ(stats().fills, 0u);
    EXPECT_EQ(stats().copyIns, 0u);
}

TEST_F(EngineWrite, AFuaWriteReachesTheDiskWithFuaAndUpdatesTheLineAsAnyWrite)
{
    read(0, 0, 8);
    auto w = write(0, 0, 200, 4, true);
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    std::vector<DiskOp> ops = writes();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].operation, QB_OP_WRITE_FUA);
    EXPECT_EQ(ops[0].count, 200u);
    EXPECT_EQ(stats().fuaWrites, 1u);
    EXPECT_EQ(expectLinesMatchDisks(), 1u);
}

TEST_F(EngineWrite, AWriteCoveringAnAreaFromOutsideUpdatesTheLinesInside)
{
    addDisk(1, 8192, {{1024, 2048}});
    ASSERT_TRUE(attach(1));
    read(1, 1024, kLineSectors);
    read(1, 1920, kLineSectors);
    auto w = write(1, 1000, 1100, 6); // from before the area to beyond it
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(expectLinesMatchDisks(), 2u);
    EXPECT_EQ(tagsOf(*read(1, 1024, 8), 1024), tags({{6, 8}}));
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(EngineWrite, AReadMissNeverFillsUnderAWriteThatIsStillWaiting)
{
    // Fills read the disk when issued; their report waits.
    device.timing = [](const QB_VRP &vrp) {
        return vrp.operation == QB_OP_READ ? Timing::Reported : Timing::Inline;
    };
    auto first = read(0, 0, 8);                // line 0 fills
    auto w = write(0, 0, 2 * kLineSectors, 5); // its first piece waits for that fill
    EXPECT_FALSE(w->done());
    auto racing = read(0, kLineSectors, 8); // line 1 misses while the write has not gone out
    EXPECT_EQ(device.heldCount(), 1u);      // no fill for it yet
    device.timing = nullptr;
    device.releaseAll();
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(racing->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*racing, kLineSectors), tags({{5, 8}}));
    EXPECT_EQ(expectLinesMatchDisks(), 2u);
}

TEST_F(EngineWrite, OverlappingWritesReachTheDiskAndTheLinesInTheOrderTheyCame)
{
    read(0, 0, 8);
    device.timing = heldWrites;
    auto w1 = write(0, 0, 8, 1);
    auto w2 = write(0, 4, 8, 2);
    EXPECT_EQ(device.heldCount(), 1u); // the second waits for the first
    EXPECT_EQ(tagsOf(*read(0, 0, 12), 0), tags({{1, 8}, {0, 4}}));
    device.releaseNewest();
    EXPECT_TRUE(w1->done());
    EXPECT_EQ(device.heldCount(), 1u);
    device.releaseAll();
    EXPECT_EQ(w2->status, STATUS_SUCCESS);
    EXPECT_EQ(diskTags(0, 0, 12), tags({{1, 4}, {2, 8}}));
    EXPECT_EQ(expectLinesMatchDisks(), 1u);
}

TEST_F(EngineWrite, AFailedOrCancelledWriteThroughDropsTheLinesOfItsRange)
{
    struct Case
    {
        Fault fault;
        NTSTATUS status;
        std::vector<int64_t> disk;
    } cases[] = {
        {{QB_VRP_FAILED, true, 100}, STATUS_INVALID_DEVICE_STATE, tags({{9, 100}, {0, 156}})},
        {{QB_VRP_SENSE, false}, QB_HOST_STATUS_SENSE, tags({{0, 256}})},
        {{QB_VRP_CANCELLED, false}, STATUS_CANCELLED, tags({{0, 256}})},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.fault.status);
        for (ULONGLONG s = 0; s < 256; ++s)
            stampSector(diskIn(0)->bytes(s), 0, s);
        read(0, 0, 2 * kLineSectors);
        ASSERT_NE(lineOf(0, 0), nullptr);
        device.faults = [&](const QB_VRP &vrp) { return vrp.operation == QB_OP_WRITE ? c.fault : Fault{}; };
        auto w = write(0, 0, 256, 9);
        device.faults = nullptr;
        EXPECT_EQ(w->status, c.status);
        EXPECT_EQ(lineOf(0, 0), nullptr);
        EXPECT_EQ(lineOf(0, kLineSectors), nullptr);
        EXPECT_EQ(diskTags(0, 0, 256), c.disk);
        EXPECT_EQ(tagsOf(*read(0, 0, 256), 0), c.disk);
        expectLinesMatchDisks();
    }
}

TEST_F(EngineWrite, AFailedCopyInDropsItsLineWhileTheWriteSucceeds)
{
    read(0, 0, 8);
    device.faults = [](const QB_VRP &vrp) {
        return vrp.operation == QB_OP_COPY_KERNEL ? Fault{QB_VRP_NO_RESOURCES} : Fault{};
    };
    auto w = write(0, 0, 8, 2);
    device.faults = nullptr;
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(lineOf(0, 0), nullptr);
    EXPECT_EQ(diskTags(0, 0, 8), tags({{2, 8}}));
    EXPECT_EQ(stats().failed[8], 1u);
}

TEST_F(EngineWrite, AWriteCancelledWhileAPieceWaitsDropsItsLinesBeforeItEnds)
{
    read(0, 0, 8);
    device.timing = [](const QB_VRP &vrp) {
        return vrp.operation == QB_OP_READ ? Timing::Reported : Timing::Inline;
    };
    auto filling = read(0, kLineSectors, 8);   // line 1 holds the old data, its fill not yet reported
    auto w = write(0, 0, 2 * kLineSectors, 9); // line 0 updated and written; line 1's piece waits
    EXPECT_EQ(diskTags(0, 0, 256), tags({{9, 256}}));
    EXPECT_EQ(cancel(*w), STATUS_SUCCESS);
    EXPECT_EQ(w->status, STATUS_CANCELLED);
    EXPECT_EQ(lineOf(0, 0), nullptr);
    EXPECT_EQ(lineOf(0, kLineSectors), nullptr);
    // A read after the write ended sees the disk, not the old data of the fill.
    auto after = read(0, kLineSectors, 8);
    EXPECT_FALSE(after->done());
    device.timing = nullptr;
    device.releaseAll();
    EXPECT_EQ(after->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*after, kLineSectors), tags({{9, 8}}));
    EXPECT_EQ(expectLinesMatchDisks(), 1u);
}

TEST_F(EngineWrite, ACancelledWriteWithItsWriteThroughOutEndsWhenItComesBack)
{
    read(0, 0, 8);
    device.timing = heldWrites;
    auto w = write(0, 0, 8, 3);
    EXPECT_EQ(cancel(*w), QB_CANCEL_ANSWER_LATER);
    EXPECT_FALSE(w->done());
    device.releaseAll();
    EXPECT_EQ(w->status, STATUS_SUCCESS);
    EXPECT_EQ(expectLinesMatchDisks(), 1u);
}

TEST_F(EngineWrite, AWriteToADetachedDiskIsRefused)
{
    ASSERT_TRUE(engineDetachDisk(iface.engine, 0, nullptr, 0));
    auto w = write(0, 0, 8, 1);
    EXPECT_EQ(w->status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(writes().empty());
}

} // namespace
