// The engine object and its line pool: geometry, creation and its refusals, hash and LRU, grow,
// shrink, wipe and destroy.
#include "engine_test_support.h"

#include "plat/nt/kernel.h"

namespace
{

using namespace enginetest;

// Gives the number of live blocks under the tracked tag, or 0 when the pool lists no such tag.
// Tests read it before an engine exists and again after a refusal or a destroy, so a block left
// behind shows as a difference.
uint64_t trackedBlocks()
{
    for (const plat::nt::TagUsage &usage : plat::nt::poolUsage())
        if (usage.tag == QB_TAG_TRACKED)
            return usage.blocksOutstanding;
    return 0;
}

// The line count is the cache size divided by the line size, 64 KB or with flag 0x20 128 KB, and
// is capped at 65536. There is one bucket per 32 lines, rounded down to a power of two so that a
// mask can select it, and at least one as soon as there is a line.
TEST(EnginePlan, LinesComeInWholeChunksOfSixteenMebibytesAtMostSixtyFiveThousandLines)
{
    // The second row traced: 1000000 KB / 64 KB wants 15625 lines, which is 61 whole chunks of
    // 256; the odd 9 lines are dropped. The 15616 lines made, divided by 32, give 488, rounded
    // down to 256 buckets. When fewer lines are wanted than a full chunk holds, as with 8192 KB,
    // the single chunk is cut to that number, here 128.
    struct Case
    {
        ULONG l1Kb;
        ULONG flags;
        ULONG lineShift, lines, linesPerChunk, chunks, buckets;
    } cases[] = {
        {1048576, 0, 16, 16384, 256, 64, 512},
        {1000000, 0, 16, 15625, 256, 61, 256}, // 15616 lines are made
        {8192, 0, 16, 128, 128, 1, 4},
        {1048576, 0x20, 17, 8192, 128, 64, 256},
        {64, 0, 16, 1, 1, 1, 1},
        {16 * 1048576, 0, 16, 65536, 256, 256, 2048},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.l1Kb);
        QB_POOL_PLAN plan;
        ASSERT_TRUE(planPool(c.l1Kb, c.flags, &plan));
        EXPECT_EQ(plan.lineShift, c.lineShift);
        EXPECT_EQ(plan.lines, c.lines);
        EXPECT_EQ(plan.linesPerChunk, c.linesPerChunk);
        EXPECT_EQ(plan.chunks, c.chunks);
        // The buckets follow from the lines really made, chunks times lines per chunk, since
        // plan.lines can be larger.
        EXPECT_EQ(bucketsForLines(plan.chunks * plan.linesPerChunk), c.buckets);
    }
    QB_POOL_PLAN plan;
    // Both sizes are one KB short of a single line, of 64 KB and of 128 KB.
    EXPECT_FALSE(planPool(63, 0, &plan));
    EXPECT_FALSE(planPool(127, 0x20, &plan));
    EXPECT_EQ(bucketsForLines(0), 0u);
    EXPECT_EQ(bucketsForLines(63), 1u);
    EXPECT_EQ(bucketsForLines(64), 2u);
}

using EnginePool = EngineTest;

TEST_F(EnginePool, CreationFillsTheObjectTheInterfaceAndTheSharedRecord)
{
    ASSERT_EQ(start(8192), STATUS_SUCCESS);
    PQB_ENGINE e = engine();
    EXPECT_EQ(std::memcmp(e->core.signature, "$COREEXT", 8), 0);
    EXPECT_EQ(e->core.self, e);
    EXPECT_EQ(e->core.state, ULONG(QB_ENGINE_RUNNING));
    EXPECT_EQ(e->core.lineCount, 128u);
    EXPECT_EQ(e->core.chunks.count, 1u);
    // Lines are on the LRU list from the start, before they hold any data, so allocation finds
    // unused and reusable lines in the same place.
    EXPECT_EQ(e->core.lru.count, 128u);
    // 128 lines / 32 make four buckets, and the mask is the bucket count less one.
    EXPECT_EQ(e->core.hashMask, 3u);
    EXPECT_EQ(e->core.lineSize, 65536u);
    EXPECT_EQ(e->core.sectorsPerLine, 128u);
    // The mask clears the low seven bits of a sector number, which yields the first sector of its
    // line: 1023 becomes 896.
    EXPECT_EQ(e->core.lineMask, ~ULONGLONG(127));
    EXPECT_EQ(e->core.nvcMap[QB_NVC_BITS_BLOCK], 16);
    EXPECT_EQ(e->core.confAndStats.lines, 128);
    EXPECT_EQ(e->core.confAndStats.lineKb, 64);
    EXPECT_EQ(e->core.confAndStats.flags, 0x40000000u);
    EXPECT_EQ(shared.currentL1Kb, 8192u);
    EXPECT_EQ(shared.areaPairs[3][1], MAXULONGLONG);
    EXPECT_EQ(iface.engine, e);
    EXPECT_EQ(iface.submit, reinterpret_cast<PVOID>(engineSubmit));
    EXPECT_EQ(iface.completeVrp, reinterpret_cast<PVOID>(engineCompleteVrp));
    EXPECT_EQ(iface.attachDisk, reinterpret_cast<PVOID>(engineAttachDisk));
    EXPECT_EQ(iface.detachDisk, reinterpret_cast<PVOID>(engineDetachDisk));
    EXPECT_EQ(iface.unused, nullptr);
    EXPECT_EQ(iface.setMode, reinterpret_cast<PVOID>(engineSetMode));
}

TEST_F(EnginePool, DiskIndexBitsFromNoneToFourAndMinusOneForFour)
{
    // With n bits the stride between disks is 2^(64 - n) and 2^n disks fit: 3 bits give 2^61 and 8
    // disks. Zero bits is a case of its own, one disk and stride 0, because 2^64 does not fit in
    // 64 bits. MAXULONG is stored as 4.
    struct Case
    {
        ULONG bits;
        ULONG stored;
        ULONGLONG stride;
        ULONG disks;
    } cases[] = {
        {MAXULONG, 4, 1ull << 60, 16}, {0, 0, 0, 1},           {1, 1, 1ull << 63, 2},
        {3, 3, 1ull << 61, 8},         {4, 4, 1ull << 60, 16},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.bits);
        ASSERT_EQ(start(8192, c.bits), STATUS_SUCCESS);
        EXPECT_EQ(config.Value4, c.stored);
        EXPECT_EQ(engine()->core.diskIndexStride, c.stride);
        EXPECT_EQ(engine()->core.nvcMap[QB_NVC_BITS_HDD], c.stored);
        ULONG attached = 0;
        for (UCHAR slot = 0; slot < QB_MAX_SLOTS; ++slot)
        {
            addDisk(slot, 1024, {{0, 1024}});
            // Attaching is tried on every slot, so the sum shows where the engine stops accepting:
            // with one bit, two slots succeed and the others are turned down.
            attached += attach(slot);
        }
        EXPECT_EQ(attached, c.disks);
        // Each disk's lines have keys of their own, also at the top of the key space.
        for (UCHAR slot = 0; slot < c.disks; ++slot)
            EXPECT_EQ(read(slot, 1023, 1)->status, STATUS_SUCCESS);
        // Sector 1023 lies in the line that begins at 896. This second loop runs after all the
        // reads, so a disk whose key clashed with that of a later one would be caught here.
        for (UCHAR slot = 0; slot < c.disks; ++slot)
            EXPECT_NE(lineOf(slot, 896), nullptr);
        expectLinesMatchDisks();
        ASSERT_EQ(destroyEngine(&iface), STATUS_SUCCESS);
        // The next round gets an empty shared record, so its checks cannot be met by values this
        // engine wrote.
        shared = QB_ENGINE_SHARED{};
    }
}

TEST_F(EnginePool, RefusesMoreThanFourDiskIndexBitsAndAnL1BelowOneLine)
{
    uint64_t before = trackedBlocks();
    struct Case
    {
        ULONG l1Kb, bits, flags;
    } cases[] = {{8192, 5, 0},      {8192, 64, 0},    {8192, 0x80000000, 0},
                 {63, MAXULONG, 0}, {0, MAXULONG, 0}, {127, MAXULONG, 0x20}};
    // MAXULONG is a valid number of bits, so the rows with it fail on their size alone: 63 KB and
    // 0 KB are below a 64 KB line, 127 KB is below a 128 KB one.
    for (const Case &c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.l1Kb << " KB, bits " << c.bits);
        EXPECT_EQ(start(c.l1Kb, c.bits, c.flags), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(iface.engine, nullptr);
        EXPECT_EQ(iface.submit, nullptr);
        EXPECT_EQ(trackedBlocks(), before);
    }
}

TEST_F(EnginePool, AnEnvironmentWithoutEveryEntryIsRefusedAndLeavesNothing)
{
    uint64_t before = trackedBlocks();
    // Every round starts from this copy, so exactly one entry is missing at a time and the refusal
    // can be put down to it.
    const QB_ENGINE_ENV full = env;
    struct Case
    {
        const char *name;
        void (*clear)(QB_ENGINE_ENV *);
    } cases[] = {
        {"executeVrp", [](QB_ENGINE_ENV *e) { e->executeVrp = nullptr; }},
        {"allocHostRecord", [](QB_ENGINE_ENV *e) { e->allocHostRecord = nullptr; }},
        {"completeHostRequest", [](QB_ENGINE_ENV *e) { e->completeHostRequest = nullptr; }},
        {"finishHostRecord", [](QB_ENGINE_ENV *e) { e->finishHostRecord = nullptr; }},
        {"notify", [](QB_ENGINE_ENV *e) { e->notify = nullptr; }},
        {"allocate", [](QB_ENGINE_ENV *e) { e->allocate = nullptr; }},
        {"release", [](QB_ENGINE_ENV *e) { e->release = nullptr; }},
        {"acquireSpinFlag", [](QB_ENGINE_ENV *e) { e->acquireSpinFlag = nullptr; }},
        {"releaseSpinFlag", [](QB_ENGINE_ENV *e) { e->releaseSpinFlag = nullptr; }},
        {"timeStamp", [](QB_ENGINE_ENV *e) { e->timeStamp = nullptr; }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        env = full;
        c.clear(&env);
        EXPECT_EQ(start(8192), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(iface.engine, nullptr);
        EXPECT_EQ(trackedBlocks(), before);
    }
    env = full;
    // With the entries back, the same fixture creates an engine, so the ten refusals left nothing
    // behind that stands in the way.
    EXPECT_EQ(start(8192), STATUS_SUCCESS);
}

TEST_F(EnginePool, AnyAllocationThatFailsFailsCreationAndLeavesNothing)
{
    // The object, the journal, the first chunk and the spin flag, in that order.
    uint64_t before = trackedBlocks();
    // 8192 KB needs only one chunk, which is why four allocations cover the whole creation. Losing
    // the first chunk is fatal, unlike losing a later one, because an engine without lines is not
    // made.
    for (uint64_t nth = 1; nth <= 4; ++nth)
    {
        SCOPED_TRACE(nth);
        plat::Faults::arm("ExAllocatePoolWithTag", nth, STATUS_INSUFFICIENT_RESOURCES, "QaMi");
        EXPECT_EQ(start(8192), STATUS_INSUFFICIENT_RESOURCES);
        // Shows that creation really reached the nth allocation; without this a wrong count in the
        // loop could go unnoticed.
        EXPECT_EQ(plat::Faults::fired(), 1u);
        EXPECT_EQ(iface.engine, nullptr);
        EXPECT_EQ(trackedBlocks(), before);
        plat::Faults::clear();
    }
    ASSERT_EQ(start(8192), STATUS_SUCCESS);
}

TEST_F(EnginePool, AChunkThatCannotBeHadEndsTheGrowthWithTheChunksMade)
{
    // The object, the journal, two chunks; the third chunk fails.
    plat::Faults::arm("ExAllocatePoolWithTag", 5, STATUS_INSUFFICIENT_RESOURCES, "QaMi");
    ASSERT_EQ(start(65536), STATUS_SUCCESS); // four chunks wanted
    plat::Faults::clear();
    EXPECT_EQ(engine()->core.chunks.count, 2u);
    // Two chunks of 256 lines are 512 lines, or 32768 KB at 64 KB each. The shared record must
    // show this reduced size and not the 65536 KB asked for.
    EXPECT_EQ(engine()->core.lineCount, 512u);
    EXPECT_EQ(shared.currentL1Kb, 32768u);
}

TEST_F(EnginePool, LookupMovesAHitToTheFrontAndAllocationTakesTheLeastRecentIdleLine)
{
    ASSERT_EQ(start(256), STATUS_SUCCESS); // four lines, one bucket
    addDisk(0, 8192, {{0, 8192}});
    ASSERT_TRUE(attach(0));
    PQB_ENGINE e = engine();
    for (ULONGLONG line : {0, 1, 2, 3})
        EXPECT_EQ(read(0, line * kLineSectors, 8)->status, STATUS_SUCCESS);
    PQB_LINE first = lineOf(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(e->core.hashTable[0].count, 4u);

    // A hit on the oldest line: front of its chain and of the LRU list, at depth 3.
    EXPECT_EQ(read(0, 0, 8)->status, STATUS_SUCCESS);
    EXPECT_EQ(stats().hitDepth[3], 1u);
    EXPECT_EQ(CONTAINING_RECORD(e->core.hashTable[0].head.Flink, QB_LINK, entry)->owner, first);
    EXPECT_EQ(CONTAINING_RECORD(e->core.lru.head.Flink, QB_LINK, entry)->owner, first);

    // A miss reuses the least recent line, now line 1's.
    PQB_LINE second = lineOf(0, kLineSectors);
    EXPECT_EQ(read(0, 4 * kLineSectors, 8)->status, STATUS_SUCCESS);
    EXPECT_EQ(lineOf(0, kLineSectors), nullptr);
    EXPECT_EQ(lineOf(0, 4 * kLineSectors), second);
    EXPECT_EQ(stats().fills, 5u);
    // The count stays at four because the reused line left the chain under its old key before it
    // joined under the new one.
    EXPECT_EQ(e->core.hashTable[0].count, 4u);
    expectLinesMatchDisks();
}

TEST_F(EnginePool, AllocationSkipsBusyLinesAndReadsUncachedWhenEveryLineIsBusy)
{
    ASSERT_EQ(start(128), STATUS_SUCCESS); // two lines
    addDisk(0, 8192, {{0, 8192}});
    ASSERT_TRUE(attach(0));
    // Only disk reads are held. Copy-outs run at once, so letting a fill go is enough to make its
    // line idle.
    device.timing = [](const QB_VRP &vrp) {
        return vrp.operation == QB_OP_READ ? Timing::Held : Timing::Inline;
    };
    auto a = read(0, 0, 8);
    auto b = read(0, kLineSectors, 8);
    auto c = read(0, 2 * kLineSectors, 8); // both lines are filling
    // Two fills and the direct read of the third request, which found no idle line.
    EXPECT_EQ(device.heldCount(), 3u);
    EXPECT_EQ(stats().uncachedReads, 1u);
    EXPECT_EQ(lineOf(0, 2 * kLineSectors), nullptr);

    device.releaseOldest(); // line 0 is idle again, line 1 still filling at the back
    auto d = read(0, 3 * kLineSectors, 8);
    EXPECT_EQ(lineOf(0, 0), nullptr);
    EXPECT_NE(lineOf(0, 3 * kLineSectors), nullptr);
    device.releaseAll();
    for (auto *r : {a.get(), b.get(), c.get(), d.get()})
        EXPECT_EQ(r->status, STATUS_SUCCESS);
    // Tag 0 is what a sector carries until a test writes to it, so these are the disk's own
    // contents and not leftovers of the line's earlier range.
    EXPECT_EQ(tagsOf(*d, 3 * kLineSectors), std::vector<int64_t>(8, 0));
    expectLinesMatchDisks();
}

// The reply to a resize: its status, the number of chunks the engine now has, and the size of one
// chunk in bytes.
struct ResizeAnswer
{
    NTSTATUS status;
    ULONG chunks;
    ULONG chunkBytes;
};

struct EngineResize : EngineTest
{
    // Puts the wanted chunk count at byte 16 of the data. The reply comes back in the same data,
    // the count at byte 20 and the chunk size at byte 24. The request is returned unfinished if
    // the resize has to wait.
    std::unique_ptr<TestRequest> submitResize(ULONG chunks)
    {
        auto request = makeControl(QB_CTL_RESIZE, 16);
        std::memcpy(request->data() + 16, &chunks, sizeof(chunks));
        submit(*request);
        return request;
    }
    static ResizeAnswer answer(TestRequest &request)
    {
        ResizeAnswer a{request.status, 0, 0};
        std::memcpy(&a.chunks, request.data() + 20, 4);
        std::memcpy(&a.chunkBytes, request.data() + 24, 4);
        return a;
    }
    // Only for resizes that end at once. One that may wait for a busy line needs submitResize, and
    // its answer may be read only when the request is done.
    ResizeAnswer resize(ULONG chunks)
    {
        auto request = submitResize(chunks);
        EXPECT_TRUE(request->done());
        return answer(*request);
    }
};

TEST_F(EngineResize, GrowRehashesAndShrinkTakesTheNewestChunksAndTheirTable)
{
    ASSERT_EQ(start(16384), STATUS_SUCCESS); // one chunk: 256 lines, 8 buckets
    addDisk(0, 65536, {{0, 65536}});
    ASSERT_TRUE(attach(0));
    PQB_ENGINE e = engine();
    for (ULONGLONG line = 0; line < 3; ++line)
        read(0, line * kLineSectors, 1);

    ResizeAnswer grown = resize(2);
    EXPECT_EQ(grown.status, STATUS_SUCCESS);
    EXPECT_EQ(grown.chunks, 2u);
    EXPECT_EQ(grown.chunkBytes, 16u << 20);
    // 512 lines / 32 make 16 buckets. Each cached line has to move to the bucket the wider mask
    // selects, or the lookups below would miss it.
    EXPECT_EQ(e->core.hashMask, 15u);
    EXPECT_EQ(e->core.lineCount, 512u);
    EXPECT_EQ(shared.currentL1Kb, 32768u);
    for (ULONGLONG line = 0; line < 3; ++line)
        EXPECT_NE(lineOf(0, line * kLineSectors), nullptr) << line;
    // New lines are taken first: they are at the back.
    for (ULONGLONG line = 3; line < 5; ++line)
        read(0, line * kLineSectors, 1);
    EXPECT_GE(lineOf(0, 3 * kLineSectors)->index, 256);

    ResizeAnswer shrunk = resize(1);
    EXPECT_EQ(shrunk.status, STATUS_SUCCESS);
    EXPECT_EQ(shrunk.chunks, 1u);
    EXPECT_EQ(e->core.hashMask, 7u);
    EXPECT_EQ(e->core.lru.count, 256u);
    EXPECT_EQ(shared.currentL1Kb, 16384u);
    for (ULONGLONG line = 0; line < 3; ++line)
        EXPECT_NE(lineOf(0, line * kLineSectors), nullptr) << line;
    EXPECT_EQ(lineOf(0, 3 * kLineSectors), nullptr);
    // One notification for the grow and one for the shrink.
    EXPECT_EQ(host.notifications().size(), 2u);
    expectLinesMatchDisks();

    // 0 and the present count change nothing.
    EXPECT_EQ(resize(0).chunks, 1u);
    EXPECT_EQ(resize(1).status, STATUS_SUCCESS);
}

TEST_F(EngineResize, AShrinkWaitsForABusyLineAndChangesNothingMeanwhile)
{
    ASSERT_EQ(start(32768), STATUS_SUCCESS);
    addDisk(0, 65536, {{0, 65536}});
    ASSERT_TRUE(attach(0));
    device.timing = [](const QB_VRP &) { return Timing::Held; };
    auto reader = read(0, 0, 8); // fills a line of the newest chunk
    // The test depends on this: only a busy line in the chunk that is to go can hold up the
    // shrink.
    ASSERT_GE(lineOf(0, 0)->index, 256);

    auto shrink = submitResize(1);
    EXPECT_FALSE(shrink->done());
    EXPECT_EQ(engine()->core.chunks.count, 2u);
    // The line can still be found while the shrink waits, so its fill has somewhere to land and
    // its reader can be served.
    EXPECT_NE(lineOf(0, 0), nullptr);

    device.timing = nullptr;
    device.releaseAll();
    EXPECT_EQ(reader->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*reader, 0), std::vector<int64_t>(8, 0));
    ASSERT_TRUE(shrink->done());
    ResizeAnswer a = answer(*shrink);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(a.chunks, 1u);
    EXPECT_EQ(engine()->core.lineCount, 256u);
}

TEST_F(EngineResize, ChunksOfFewLinesGrowByTheirOwnSizeAndAShortDataAreaIsRefused)
{
    // 192 KB / 64 KB is three lines, less than a full chunk, so the chunk size is fixed at three
    // lines. Growing to three chunks then gives 9 lines, and one chunk is 3 * 65536 = 196608
    // bytes.
    ASSERT_EQ(start(192), STATUS_SUCCESS); // one chunk of three lines
    EXPECT_EQ(resize(3).chunks, 3u);
    EXPECT_EQ(engine()->core.lineCount, 9u);
    EXPECT_EQ(resize(3).chunkBytes, 3u * 65536);
    EXPECT_EQ(resize(2).chunks, 2u);

    auto shortArea = makeControl(QB_CTL_RESIZE, 8);
    submit(*shortArea);
    EXPECT_EQ(shortArea->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(engine()->core.chunks.count, 2u);
}

TEST_F(EnginePool, WipeZeroesIdleLinesButNoLineAVrpIsUsing)
{
    ASSERT_EQ(start(256), STATUS_SUCCESS);
    addDisk(0, 8192, {{0, 8192}});
    ASSERT_TRUE(attach(0));
    read(0, 0, 8);
    read(0, kLineSectors, 8);
    // Both pointers are needed after the wipe, when the lookup no longer finds these lines.
    PQB_LINE idle = lineOf(0, 0);
    PQB_LINE copying = lineOf(0, kLineSectors);
    // A fill that has landed but not reported, and a copy-out likewise.
    device.timing = [](const QB_VRP &) { return Timing::Reported; };
    auto filling = read(0, 2 * kLineSectors, 8);
    auto hit = read(0, kLineSectors, 8);
    PQB_LINE filled = lineOf(0, 2 * kLineSectors);
    ASSERT_EQ(filled->state, QB_LINE_FILLING);
    // A one-piece hit is copied without the flag: the engine's table of such copies pins its line.
    ASSERT_TRUE(lineCopiedUnlocked(engine(), copying));

    // The wipe takes the lines out of the lookup but zeroes only the idle one. Zeroing a line with
    // an unreported VRP could destroy data on its way to a reader, so those keep their bytes.
    EXPECT_EQ(engineSetMode(iface.engine, 0, QB_ENGINE_MODE_WIPE), 1u);
    std::vector<UCHAR> zero(65536, 0);
    EXPECT_EQ(std::memcmp(idle->data, zero.data(), zero.size()), 0);
    EXPECT_EQ(std::memcmp(filled->data, diskIn(0)->bytes(2 * kLineSectors), 65536), 0);
    EXPECT_EQ(std::memcmp(copying->data, diskIn(0)->bytes(kLineSectors), 65536), 0);
    EXPECT_EQ(lineOf(0, 0), nullptr);
    EXPECT_EQ(lineOf(0, kLineSectors), nullptr);

    device.timing = nullptr;
    device.releaseAll();
    EXPECT_EQ(tagsOf(*filling, 2 * kLineSectors), std::vector<int64_t>(8, 0));
    EXPECT_EQ(tagsOf(*hit, kLineSectors), std::vector<int64_t>(8, 0));
    // No line is left to compare: the line that was filling during the wipe did not become a
    // cached one when its fill was reported.
    EXPECT_EQ(expectLinesMatchDisks(), 0u);
}

TEST_F(EnginePool, DestroyWaitsForEveryVrpAndThenFreesEverything)
{
    uint64_t before = trackedBlocks();
    ASSERT_EQ(start(256), STATUS_SUCCESS);
    addDisk(0, 8192, {{0, 8192}});
    ASSERT_TRUE(attach(0));
    device.timing = [](const QB_VRP &) { return Timing::Held; };
    auto flushing = flush(0); // a flush is no outstanding VRP of a buffer, but it is a VRP
    // A refused destroy must leave the engine working, as the read that follows is still accepted.
    EXPECT_EQ(destroyEngine(&iface), STATUS_DEVICE_BUSY);
    device.releaseAll();
    auto reading = read(0, 0, 8); // its fill writes into a line
    EXPECT_EQ(destroyEngine(&iface), STATUS_DEVICE_BUSY);
    // The stop is accepted with a VRP out, but the state remains at stopping until that VRP is
    // back, and destroy is refused for as long.
    EXPECT_EQ(engineSetMode(iface.engine, 0, QB_ENGINE_MODE_STOP_FINAL), 1u);
    EXPECT_EQ(engine()->core.state, ULONG(QB_ENGINE_STOPPING));
    EXPECT_EQ(destroyEngine(&iface), STATUS_DEVICE_BUSY);
    ASSERT_NE(iface.engine, nullptr);

    // Held is still the timing here, so the copy-out that follows the fill is held as well and has
    // to be let go in the same call.
    device.releaseAll();
    EXPECT_EQ(engine()->core.state, ULONG(QB_ENGINE_STOPPED));
    EXPECT_EQ(reading->status, STATUS_SUCCESS);
    EXPECT_EQ(destroyEngine(&iface), STATUS_SUCCESS);
    EXPECT_EQ(iface.engine, nullptr);
    EXPECT_EQ(iface.submit, nullptr);
    EXPECT_EQ(trackedBlocks(), before);
}

} // namespace
