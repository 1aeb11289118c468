// Flushes, the engine's control operation, disk slots (attach, areas, detach) and modes.
#include "engine_test_support.h"

namespace
{

using namespace enginetest;

// Fixture whose tests start with a running engine and one attached disk in slot 0. The disk has
// 8192 sectors but its region ends at 4096, so a test can reach both cached sectors and, from 4096
// up, sectors the engine passes through. Requests go through the ordinary submit path, and the
// tests then compare the reply with the engine's own state.
struct EngineControl : EngineTest
{
    void SetUp() override
    {
        EngineTest::SetUp();
        // 1024 is the cache size in KB: with lines of 64 KB it gives the 16 lines the statistics
        // test reads back. A fatal failure here or below keeps the test body from running against
        // an engine that is not there.
        ASSERT_EQ(start(1024), STATUS_SUCCESS);
        addDisk(0, 8192, {{0, 4096}});
        ASSERT_TRUE(attach(0));
    }
    // Builds a control request with dataBytes of room behind its 16-byte header, puts data at the
    // start of that room and submits it. The copy has no bounds check, so data must not be longer
    // than dataBytes; it may be shorter or empty.
    std::unique_ptr<TestRequest> control(ULONG code, ULONG dataBytes, std::vector<UCHAR> data = {})
    {
        auto request = makeControl(code, dataBytes);
        std::copy(data.begin(), data.end(), request->buffer.begin() + 16);
        submit(*request);
        return request;
    }
    // Reads a reply field by its offset behind the 16-byte header, so offset 12 means buffer bytes
    // 28 to 31 for a ULONG. The memcpy allows offsets that are not aligned for T; nothing checks
    // that the field lies inside the buffer.
    template <class T> static T at(TestRequest &request, SIZE_T offset)
    {
        T value;
        std::memcpy(&value, request.data() + 16 + offset, sizeof(value));
        return value;
    }
};

TEST_F(EngineControl, AFlushGoesToTheDiskAsOneVrpAndLeavesTheLinesAlone)
{
    // The read caches a line, giving the flush something it could disturb, and accounts for ops[0]
    // below; the flush is ops[1].
    read(0, 0, 8);
    PQB_LINE line = lineOf(0, 0);
    auto f = flush(0);
    EXPECT_EQ(f->status, STATUS_SUCCESS);
    std::vector<DiskOp> ops = device.diskOps();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1].operation, QB_OP_FLUSH);
    EXPECT_EQ(ops[1].slot, 0);
    EXPECT_EQ(lineOf(0, 0), line);
    EXPECT_EQ(stats().flushRequests, 1u);
    EXPECT_EQ(stats().flushPieces, 1u);
    expectLinesMatchDisks();

    // From here every VRP times out. The host must see the flush fail, since a success would tell
    // it that its data is on stable media.
    device.faults = [](const QB_VRP &) { return Fault{QB_VRP_TIMEOUT}; };
    EXPECT_EQ(flush(0)->status, STATUS_UNSUCCESSFUL);
}

TEST_F(EngineControl, StatisticsHoldWhatHappenedSinceTheLastReadAndLifeKeepsTheTotals)
{
    read(0, 0, 8);
    read(0, 0, 8);
    auto first = control(QB_CTL_CONFIG_AND_STATS, 616);
    EXPECT_EQ(first->status, STATUS_SUCCESS);
    auto *stats = reinterpret_cast<QB_CONF_AND_STATS *>(first->data() + 16);
    EXPECT_EQ(std::memcmp(stats->signature, "1.5 $L1", 8), 0);
    EXPECT_EQ(stats->lineKb, 64);
    EXPECT_EQ(stats->lines, 16);
    EXPECT_EQ(stats->buckets, 1);
    EXPECT_EQ(stats->flags, 0x40000000u);
    EXPECT_EQ(std::memcmp(stats->snapshot.signature, "STAT", 4), 0);
    EXPECT_EQ(std::memcmp(stats->life.signature, "LIFE", 4), 0);
    // Two reads and the control request itself, which is counted before the reply is filled in.
    EXPECT_EQ(stats->snapshot.hostRequests, 3u);
    EXPECT_EQ(stats->snapshot.readRequests, 2u);
    EXPECT_EQ(stats->snapshot.readsFromCache, 1u);
    // The first read misses and fills the line; the second is the one served from the cache.
    EXPECT_EQ(stats->snapshot.fills, 1u);
    EXPECT_EQ(stats->life.readRequests, 2u);

    read(0, 200, 8);
    auto second = control(QB_CTL_CONFIG_AND_STATS, 616);
    stats = reinterpret_cast<QB_CONF_AND_STATS *>(second->data() + 16);
    // One read and this control request: the previous reply took everything before it out of the
    // snapshot. Life goes on adding, 3 + 2 = 5 host requests, and three reads of 8 sectors make
    // 24.
    EXPECT_EQ(stats->snapshot.hostRequests, 2u);
    EXPECT_EQ(stats->snapshot.readRequests, 1u);
    EXPECT_EQ(stats->life.readRequests, 3u);
    EXPECT_EQ(stats->life.hostRequests, 5u);
    EXPECT_EQ(ULONGLONG(stats->life.readSectors), 24u);

    // A shorter buffer gets what fits; none at all is refused.
    auto shortOne = control(QB_CTL_CONFIG_AND_STATS, 24);
    EXPECT_EQ(shortOne->status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(shortOne->data() + 16, "1.5 $L1", 8), 0);
    EXPECT_EQ(control(QB_CTL_CONFIG_AND_STATS, 0)->status, STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(EngineControl, CountsMadeOnAnyProcessorReachEveryReaderOnce)
{
    read(0, 0, 8); // counted on this thread's processor
    // As if other processors had counted reads and hits.
    PQB_ENGINE e = engine();
    // Added, not assigned, because the read above may have been counted in this very slot. The
    // total to expect everywhere below is 1 + 2 + 1 = 4 reads; the hits are the 4 added here, as
    // the read itself missed.
    statSlot(e, 3)->readRequests += 2;
    statSlot(e, QB_STAT_SLOTS - 1)->readRequests += 1;
    statSlot(e, QB_STAT_SLOTS - 1)->lookupHits += 4;

    // The counters and the dump are asked first because they leave the running counts in place.
    // QB_CTL_CONFIG_AND_STATS moves them to the life block, which is why its second reply shows 0
    // in the snapshot and still 4 in life.
    auto counters = control(QB_CTL_COUNTERS, 36);
    EXPECT_EQ(at<ULONG>(*counters, 12), 4u);
    auto dump = makeControl(QB_CTL_DUMP, 48 + sizeof(QB_CORE_EXT));
    ULONGLONG offered = sizeof(QB_CORE_EXT);
    std::memcpy(dump->data() + 16, &offered, sizeof(offered));
    submit(*dump);
    ASSERT_EQ(dump->status, STATUS_SUCCESS);
    // The object starts 48 bytes into the reply data, so a field's place is 48 plus its offset
    // within the object.
    EXPECT_EQ(at<ULONG>(*dump, 48 + offsetof(QB_CORE_EXT, stat) + offsetof(QB_STAT_BLOCK, readRequests)), 4u);

    auto first = control(QB_CTL_CONFIG_AND_STATS, 616);
    auto *stats = reinterpret_cast<QB_CONF_AND_STATS *>(first->data() + 16);
    EXPECT_EQ(stats->snapshot.readRequests, 4u);
    EXPECT_EQ(stats->snapshot.lookupHits, 4u);
    auto second = control(QB_CTL_CONFIG_AND_STATS, 616);
    stats = reinterpret_cast<QB_CONF_AND_STATS *>(second->data() + 16);
    EXPECT_EQ(stats->snapshot.readRequests, 0u);
    EXPECT_EQ(stats->life.readRequests, 4u);
    EXPECT_EQ(stats->life.lookupHits, 4u);
}

TEST_F(EngineControl, TheNvcMapImageAndTheErrorLogAreCopiedOut)
{
    auto map = control(QB_CTL_NVC_MAP, 512);
    EXPECT_EQ(map->status, STATUS_SUCCESS);
    EXPECT_EQ(at<UCHAR>(*map, QB_NVC_BITS_BLOCK), 16);
    // Four bits allow 16 disk indexes, 0 to 15. They are handed out from the top, so the first
    // disk attached gets 15.
    EXPECT_EQ(at<UCHAR>(*map, QB_NVC_BITS_HDD), 4);
    EXPECT_EQ(at<ULONG>(*map, 0), 0u);

    device.faults = [](const QB_VRP &) { return Fault{QB_VRP_FAILED}; };
    // Sector 5000 lies beyond the region's end at 4096, so the read goes to the disk without a
    // line. That is why the log entry below shows the pass-through piece state and VRP kind.
    EXPECT_EQ(read(0, 5000, 4)->status, STATUS_INVALID_DEVICE_STATE);
    device.faults = nullptr;
    auto log = control(QB_CTL_ERROR_LOG, 512);
    EXPECT_EQ(log->status, STATUS_SUCCESS);
    EXPECT_EQ(at<USHORT>(*log, 0), QB_OP_READ);                   // the host request part
    EXPECT_EQ(at<ULONG>(*log, 56), ULONG(QB_PIECE_PASS_THROUGH)); // with the piece state
    EXPECT_EQ(at<ULONG>(*log, 64 + 4), ULONG(QB_VRP_FAILED));     // the VRP
    EXPECT_EQ(at<ULONG>(*log, 120), ULONG(QB_KIND_PASS_THROUGH));
    EXPECT_EQ(stats().failed[10], 1u);
}

TEST_F(EngineControl, CountersAddLifeAndTheRunningBlock)
{
    read(0, 0, 8);
    read(0, 0, 8);
    // Moves the two reads into the life block and empties the running one. The write that follows
    // is counted in the running block alone, so the answer is right only if both are added: two
    // reads, this request, the write and the counters request make 5.
    control(QB_CTL_CONFIG_AND_STATS, 616);
    write(0, 0, 8, 1);
    auto counters = control(QB_CTL_COUNTERS, 36);
    EXPECT_EQ(counters->status, STATUS_SUCCESS);
    EXPECT_NE(at<UCHAR>(*counters, 0), 0);   // the century
    EXPECT_EQ(at<ULONG>(*counters, 8), 5u);  // host requests
    EXPECT_EQ(at<ULONG>(*counters, 12), 2u); // reads
    EXPECT_EQ(at<ULONG>(*counters, 16), 1u); // from the cache
    EXPECT_EQ(at<ULONG>(*counters, 24), 1u); // writes
    EXPECT_EQ(at<ULONG>(*counters, 28), 1u); // whose first piece hit
    // The reply needs all 36 bytes. Unlike the configuration and statistics, it is refused rather
    // than cut short.
    EXPECT_EQ(control(QB_CTL_COUNTERS, 35)->status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(EngineControl, CodesAnsweredWithoutWork)
{
    // For the slot codes the first data byte is the slot: 0 is attached, 5 is empty and 200 is
    // past the last slot, and the latter two get the same answer.
    struct Case
    {
        ULONG code;
        ULONG bytes;
        std::vector<UCHAR> data;
        NTSTATUS status;
    } cases[] = {
        {QB_CTL_SET_QBR_PARAMETER, 8, {}, STATUS_INVALID_DEVICE_REQUEST},
        {QB_CTL_FORCE_VOLATILE, 8, {0}, STATUS_INVALID_DEVICE_REQUEST},
        {0xCB632000, 8, {}, STATUS_INVALID_DEVICE_REQUEST},
        {QB_CTL_FIXED_AREA, 64, {}, STATUS_SUCCESS},
        {QB_CTL_FLUSH, 0, {}, STATUS_SUCCESS},
        {QB_CTL_BOOT_COMPLETE, 0, {}, STATUS_SUCCESS},
        {QB_CTL_CHECK_SLOT, 8, {0}, STATUS_SUCCESS},
        {QB_CTL_WB_TO_WT, 8, {0}, STATUS_SUCCESS},
        {QB_CTL_CHECK_SLOT, 8, {5}, STATUS_DEVICE_NOT_CONNECTED},
        {QB_CTL_CHECK_SLOT, 8, {200}, STATUS_DEVICE_NOT_CONNECTED},
        {QB_CTL_CHECK_SLOT, 0, {}, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code);
        auto r = control(c.code, c.bytes, c.data);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->record(), nullptr);
    }
    for (USHORT operation : {USHORT(QB_OP_NO_EFFECT), USHORT(QB_OP_SUCCEED), USHORT(QB_OP_SUCCEED_ALT)})
    {
        TestRequest r;
        r.init(operation);
        submit(r);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
    }
    // Operation numbers a host may not send. QB_OP_PASS_THROUGH is among them although the engine
    // has a name for it.
    for (USHORT operation : {USHORT(0), USHORT(15), USHORT(QB_OP_PASS_THROUGH), USHORT(200)})
    {
        TestRequest r;
        r.init(operation);
        submit(r);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST) << operation;
    }
    // Checked last so that it covers every request above, and the attach in SetUp too.
    EXPECT_EQ(device.vrpsIssued(), 0u);
}

TEST_F(EngineControl, TheEngineDumpCopiesTheWholeObjectWhenOfferedExactlyItsSize)
{
    // Takes the size the caller claims and the real room separately, so that the two can disagree.
    // The claim goes into the first 8 bytes; the reply puts the object's true size at offset 8 and
    // the object itself at 48.
    auto dump = [&](ULONGLONG offered, ULONG bytes) {
        auto request = makeControl(QB_CTL_DUMP, bytes);
        std::memcpy(request->data() + 16, &offered, sizeof(offered));
        submit(*request);
        return request;
    };
    auto whole = dump(14472, 48 + 14472);
    EXPECT_EQ(whole->status, STATUS_SUCCESS);
    EXPECT_EQ(at<ULONGLONG>(*whole, 8), 14472u);
    EXPECT_NE(at<ULONGLONG>(*whole, 32), 0u);
    EXPECT_EQ(std::memcmp(whole->data() + 16 + 48, "$COREEXT", 8), 0);

    // Offering too little succeeds without copying: the byte at 48 stays 0, and the caller learns
    // the size to offer next time.
    auto small = dump(100, 48 + 100);
    EXPECT_EQ(small->status, STATUS_SUCCESS);
    EXPECT_EQ(at<ULONGLONG>(*small, 8), 14472u);
    EXPECT_EQ(small->data()[16 + 48], 0);
    // Too large an offer is an error, not a request for the size. The two after it claim the right
    // size but have room for only part of the object, or not even for the 48 bytes before it.
    EXPECT_EQ(dump(20000, 48 + 20000)->status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dump(14472, 48 + 100)->status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(dump(14472, 40)->status, STATUS_INSUFFICIENT_RESOURCES);
}

// A region's start is rounded up and its end down to a multiple of 128 sectors, the 64 KB line. So
// 1000 to 2000 becomes 1024 to 1920, while 600 to 700 becomes 640 to 640 and yields no area. A
// disk left without areas does not attach.
TEST_F(EngineControl, AreasAreTheWholeLinesInsideRegionsAndTheDisk)
{
    struct Case
    {
        std::vector<Region> regions;
        std::vector<QB_AREA> areas;
    } cases[] = {
        {{{0, 100}}, {}},
        {{{1, 1000}}, {{128, 896}}},
        {{{0, 1023}}, {{0, 896}}}, // the end is exclusive: sector 1023 is not in the region
        {{{0, 1024}}, {{0, 1024}}},
        {{{0, 1ull << 40}}, {{0, 8192}}}, // not beyond the disk
        {{{0, 100}, {256, 512}, {600, 700}, {1000, 2000}}, {{256, 512}, {1024, 1920}}},
    };
    // Each case has a slot of its own, from 1 on, since SetUp has taken slot 0.
    UCHAR slot = 1;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(slot);
        addDisk(slot, 8192, {});
        ULONG i = 0;
        for (const Region &r : c.regions)
            identities[slot].regions[i++] = {r.start, r.end, 0};
        EXPECT_EQ(attach(slot), c.areas.empty() ? 0u : 1u);
        const QB_ENGINE_SLOT &s = engine()->core.slots[slot];
        ASSERT_EQ(s.areaCount, c.areas.size());
        for (i = 0; i < s.areaCount; ++i)
        {
            EXPECT_EQ(s.areas[i].first, c.areas[i].first);
            EXPECT_EQ(s.areas[i].end, c.areas[i].end);
        }
        EXPECT_EQ((shared.attachedSlotMask >> slot) & 1, c.areas.empty() ? 0u : 1u);
        ++slot;
    }
    // A region marked absent counts for nothing.
    addDisk(9, 8192, {{0, 4096}});
    identities[9].regions[0].flags = MAXULONG;
    EXPECT_EQ(attach(9), 0u);
}

TEST_F(EngineControl, OnlyDisksOfFiveHundredTwelveByteBlocksAndSlotsBelowSixteenAttach)
{
    addDisk(1, 8192, {{0, 4096}});
    identities[1].blockSize = 4096;
    EXPECT_EQ(attach(1), 0u);
    EXPECT_EQ(engineAttachDisk(iface.engine, 16, attachRecordOf(&identities[1])), 0u);
    EXPECT_EQ(engineAttachDisk(iface.engine, 2, nullptr), 0u);
    EXPECT_EQ(shared.attachedSlotMask, 1u);
    // Attaching an attached slot keeps it as it is.
    UCHAR index = engine()->core.slots[0].diskIndex;
    // A repeated attach reports success but takes no second disk index.
    EXPECT_EQ(attach(0), 1u);
    EXPECT_EQ(engine()->core.slots[0].diskIndex, index);
    EXPECT_EQ(engine()->core.slots[0].attached, 1u);
}

TEST_F(EngineControl, DetachTakesTheSlotItIsGivenNotAnotherDiskWithTheSameIdentifier)
{
    addDisk(2, 8192, {{0, 4096}});
    addDisk(5, 8192, {{0, 4096}});
    for (UCHAR slot : {2, 5})
    {
        // Both disks carry the same identifier before they attach, so a detach that searched by
        // identifier could hit slot 2 instead of 5. Length is 12 because an ANSI_STRING does not
        // count the terminator.
        std::strcpy(identities[slot].identifierText, "SSAME SERIAL");
        identities[slot].identifier.Length = 12;
        ASSERT_TRUE(attach(slot));
    }
    ANSI_STRING same = identities[5].identifier;
    EXPECT_EQ(engineDetachDisk(iface.engine, 5, &same, 0), 1u);
    EXPECT_FALSE(engine()->core.slots[5].attached);
    EXPECT_TRUE(engine()->core.slots[2].attached);
    EXPECT_EQ(shared.attachedSlotMask, (1u << 0) | (1u << 2));

    ANSI_STRING other = identities[0].identifier;
    // The identifier is a check on the slot, not a way to find one: a mismatch refuses the detach
    // and leaves the disk attached. Passing null skips the check, yet an empty slot or one out of
    // range still gives 0.
    EXPECT_EQ(engineDetachDisk(iface.engine, 2, &other, 0), 0u);
    EXPECT_TRUE(engine()->core.slots[2].attached);
    EXPECT_EQ(engineDetachDisk(iface.engine, 5, nullptr, 0), 0u);
    EXPECT_EQ(engineDetachDisk(iface.engine, 99, nullptr, 0), 0u);
    EXPECT_EQ(read(5, 0, 8)->status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(EngineControl, ADiskAttachedAgainLosesTheLinesItHadBefore)
{
    read(0, 0, 8);
    ASSERT_TRUE(engineDetachDisk(iface.engine, 0, nullptr, 0));
    EXPECT_EQ(engine()->core.diskIndexOwner[15], QB_SLOT_NONE);
    // Requests go past the engine while the disk is detached.
    stampSector(diskIn(0)->bytes(0), 4, 0);
    ASSERT_TRUE(attach(0));
    // The disk gets its old index back, so lines kept from before would match its sectors again
    // and hide the tag 4 written meanwhile.
    EXPECT_EQ(engine()->core.slots[0].diskIndex, 15);
    EXPECT_EQ(lineOf(0, 0), nullptr);
    EXPECT_EQ(tagsOf(*read(0, 0, 1), 0), std::vector<int64_t>{4});
}

TEST_F(EngineControl, ModesStopStartAndRefuseWhatTheyDoNotKnow)
{
    PQB_ENGINE e = engine();
    EXPECT_EQ(engineSetMode(iface.engine, 0, QB_ENGINE_MODE_STOP), 1u);
    EXPECT_EQ(e->core.state, ULONG(QB_ENGINE_STOPPED));
    // The newest event is in the lowest byte of the history.
    EXPECT_EQ(e->core.eventHistory & 0xFF, ULONG(QB_EVENT_STOP));
    // Pieces run in every state.
    EXPECT_EQ(read(0, 0, 8)->status, STATUS_SUCCESS);
    EXPECT_EQ(engineSetMode(iface.engine, 0, QB_ENGINE_MODE_START), 1u);
    EXPECT_EQ(e->core.state, ULONG(QB_ENGINE_RUNNING));
    EXPECT_NE(lineOf(0, 0), nullptr); // a disk is attached: the lines stay

    ASSERT_TRUE(engineDetachDisk(iface.engine, 0, nullptr, 0));
    engineSetMode(iface.engine, 0, QB_ENGINE_MODE_STOP_FINAL);
    EXPECT_EQ(e->core.eventHistory & 0xFF, ULONG(QB_EVENT_STOP_FINAL));
    engineSetMode(iface.engine, 0, QB_ENGINE_MODE_START);
    EXPECT_EQ(expectLinesMatchDisks(), 0u); // nothing attached, nothing reported: every line dropped

    EXPECT_EQ(engineSetMode(iface.engine, 0, QB_ENGINE_MODE_NOTIFY), 1u);
    EXPECT_EQ(e->core.eventHistory & 0xFF, ULONG(QB_EVENT_NOTIFY));
    EXPECT_EQ(engineSetMode(iface.engine, 0, QB_ENGINE_MODE_NONE), 1u);
    // Numbers that are no mode return 0, whereas QB_ENGINE_MODE_NONE just above is accepted.
    EXPECT_EQ(engineSetMode(iface.engine, 0, 3), 0u);
    EXPECT_EQ(engineSetMode(iface.engine, 0, 9), 0u);
}

using EngineDisks = EngineTest;

// Uses the plain fixture because it must start the engine itself, with fewer disk index bits.
// Slots 3 and 7 take indexes 1 and 0, slot 9 is refused, and once slot 3 is detached slot 9 gets
// the freed index 1.
TEST_F(EngineDisks, TheDiskIndexesBoundTheAttachedDisksAndADetachFreesItsIndex)
{
    EngineTest &t = *this;
    ASSERT_EQ(t.start(1024, 1), STATUS_SUCCESS); // one bit: two disk indexes
    for (UCHAR slot : {3, 7, 9})
        t.addDisk(slot, 8192, {{0, 4096}});
    EXPECT_EQ(t.attach(3), 1u);
    EXPECT_EQ(t.attach(7), 1u);
    EXPECT_EQ(t.attach(9), 0u) << "no disk index left";
    PQB_ENGINE e = t.engine();
    EXPECT_EQ(e->core.slots[3].diskIndex, 1);
    EXPECT_EQ(e->core.slots[7].diskIndex, 0);
    // Detaching frees the index and the flags byte of its NVC map entry.
    e->core.nvcMap[QB_NVC_ENTRY_FLAGS(1)] = 0x5A;
    ASSERT_EQ(engineDetachDisk(t.iface.engine, 3, nullptr, 0), 1u);
    // The byte was set to a nonzero value just before, so the 0 can only come from the detach.
    EXPECT_EQ(e->core.nvcMap[QB_NVC_ENTRY_FLAGS(1)], 0);
    EXPECT_EQ(e->core.diskIndexOwner[1], QB_SLOT_NONE);
    EXPECT_EQ(t.attach(9), 1u);
    EXPECT_EQ(e->core.slots[9].diskIndex, 1);
    // The trace holds the attaches and the detach with their slots and results.
    ULONG attaches = 0, detaches = 0;
    for (const QB_TRACE_ENTRY &entry : e->core.trace)
    {
        if (entry.kind == QB_TRACE_ATTACH)
            ++attaches;
        // Byte 55 of the entry's copy holds the slot.
        if (entry.kind == QB_TRACE_DETACH && entry.copy[55] == 3 && entry.result == 1)
            ++detaches;
    }
    // Slots 3 and 7, the refused attempt for 9 and its later success: a failed attach is traced as
    // well.
    EXPECT_EQ(attaches, 4u);
    EXPECT_EQ(detaches, 1u);
}

} // namespace
