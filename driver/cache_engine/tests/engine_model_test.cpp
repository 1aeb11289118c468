// The engine against a model of its disks: several threads send a seeded random mix of overlapping
// reads, writes, FUA writes and flushes over two disks, while the device layer completes VRPs at
// once, later from its worker, or when released (in any order), fails some of them (some after a
// part of the data moved) and cancels others, and the threads cancel some of their requests.
//
// What must hold: every sector a read returns is one its disk held at some moment while the read was
// in the engine (or held before, replaced only by writes not yet complete when the read began), or
// one of a write in the engine at the same time; every write that succeeded is on
// its disk when it completes; FUA writes reach the disk as FUA and flushes as flushes; and once all
// is quiet, every cached line equals its disk and nothing is left in the engine.
//
// The seed is in the test's name and in every failure; PEL_ENGINE_SEED runs one seed of choice.
#include "engine_test_support.h"

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace
{

using namespace enginetest;

constexpr UCHAR kSlots[] = {0, 3};
constexpr ULONGLONG kDiskSectors = 4096;
constexpr int kThreads = 4;
constexpr ULONGLONG kHotSectors = 640;
constexpr int kOperationsPerThread = 300;
constexpr size_t kMaxOutstanding = 6;

struct WriteRecord
{
    UCHAR slot;
    ULONGLONG lba;
    ULONG count;
    uint64_t submitTick;
    uint64_t completeTick = 0; // 0 while in the engine
};

struct EngineModel : EngineTest, ::testing::WithParamInterface<uint32_t>
{
    uint32_t seed = 0;
    std::mutex modelMutex; // the write records and the violations
    std::map<uint64_t, WriteRecord> writesByTag;
    std::vector<std::string> violations;
    std::mt19937 deviceRandom;
    std::atomic<int> running{0};
    std::atomic<bool> stuck{false};
    KEVENT threadEvents[kThreads];

    void violation(std::string text)
    {
        violations.push_back(std::move(text));
    }

    // With the model's lock: the write of this tag had not completed at `tick`.
    bool inFlightAt(uint64_t tag, uint64_t tick)
    {
        auto w = writesByTag.find(tag);
        return w != writesByTag.end() && (w->second.completeTick == 0 || w->second.completeTick >= tick);
    }

    // Inside the engine's lock, from the completion callback.
    void checkRead(TestRequest &r, UCHAR slot, ULONGLONG lba)
    {
        if (r.status != STATUS_SUCCESS)
            return;
        ModelDisk &disk = *diskIn(slot);
        std::lock_guard<std::mutex> guard(modelMutex);
        for (ULONG i = 0; i < r.buffer.size() / kSector; ++i)
        {
            ULONGLONG sector = lba + i;
            uint64_t tag;
            if (!readStamp(r.data() + SIZE_T(i) * kSector, sector, &tag))
            {
                std::ostringstream text;
                text << "read of slot " << int(slot) << " [" << lba << ", +" << r.buffer.size() / kSector
                     << ") returned a sector " << sector << " that is no whole sector of the disk";
                violation(text.str());
                return;
            }
            // The tag was on the disk before the read ended, and whatever replaced it before the read
            // began came from writes still in flight then (a read may be ordered before those).
            bool held = false;
            std::vector<ModelDisk::Version> history = disk.history(sector);
            for (size_t v = 0; v < history.size() && !held; ++v)
            {
                if (history[v].tag != tag || history[v].tick > r.completeTick)
                    continue;
                held = true;
                for (size_t later = v + 1; later < history.size() && history[later].tick < r.submitTick;
                     ++later)
                    held = held && inFlightAt(history[later].tag, r.submitTick);
            }
            if (!held)
            {
                auto w = writesByTag.find(tag);
                held = w != writesByTag.end() && w->second.slot == slot &&
                       w->second.submitTick <= r.completeTick &&
                       (w->second.completeTick == 0 || w->second.completeTick >= r.submitTick);
            }
            if (!held)
            {
                std::ostringstream text;
                text << "read of slot " << int(slot) << " sector " << sector << " (ticks " << r.submitTick
                     << "-" << r.completeTick << ") returned tag " << tag
                     << ", which the disk did not hold meanwhile and no write in flight carried; the disk "
                        "held";
                for (const ModelDisk::Version &v : history)
                    text << " " << v.tag << "@" << v.tick;
                auto w = writesByTag.find(tag);
                if (w != writesByTag.end())
                    text << "; that write ran " << w->second.submitTick << "-" << w->second.completeTick;
                if (std::getenv("PEL_ENGINE_DEBUG"))
                {
                    for (const auto &[t, rec] : writesByTag)
                        if (rec.slot == slot && rec.lba <= sector && sector < rec.lba + rec.count)
                            text << "\n  write " << t << " ran " << rec.submitTick << "-" << rec.completeTick;
                    for (const DiskOp &op : device.diskOps())
                        if (op.slot == slot && op.lba <= sector && sector < op.lba + op.count)
                            text << "\n  op " << op.operation << " [" << op.lba << ",+" << op.count
                                 << ") status " << std::hex << op.status << std::dec << " at " << op.tick
                                 << (op.record == r.record() ? " (this read)" : "");
                }
                violation(text.str());
                return;
            }
        }
    }

    void checkWrite(TestRequest &r, uint64_t tag)
    {
        std::lock_guard<std::mutex> guard(modelMutex);
        WriteRecord &w = writesByTag[tag];
        w.completeTick = r.completeTick;
        if (r.status != STATUS_SUCCESS)
            return;
        ModelDisk &disk = *diskIn(w.slot);
        for (ULONGLONG sector = w.lba; sector < w.lba + w.count; ++sector)
        {
            bool landed = false;
            for (const ModelDisk::Version &v : disk.history(sector))
                landed = landed || (v.tag == tag && v.tick <= r.completeTick);
            if (!landed)
            {
                std::ostringstream text;
                text << "write " << tag << " succeeded but sector " << sector << " of slot " << int(w.slot)
                     << " never got its data";
                violation(text.str());
                return;
            }
        }
    }

    Timing pickTiming(const QB_VRP &)
    {
        int roll = std::uniform_int_distribution<int>(0, 99)(deviceRandom);
        if (roll < 45)
            return Timing::Inline;
        if (roll < 65)
            return Timing::Held;
        if (roll < 75)
            return Timing::Reported;
        return Timing::Async;
    }

    Fault pickFault(const QB_VRP &vrp)
    {
        int roll = std::uniform_int_distribution<int>(0, 999)(deviceRandom);
        Fault fault;
        if (!isDiskOperation(vrp.operation))
        {
            if (roll < 10)
                fault.status = QB_VRP_NO_RESOURCES;
            return fault;
        }
        if (roll < 40)
        {
            fault.status = roll < 20 ? QB_VRP_FAILED : QB_VRP_SENSE;
        }
        else if (roll < 70 && vrp.operation != QB_OP_FLUSH)
        {
            ULONG count = vrp.operation == QB_OP_READ ? vrp.b.disk.blockCount : vrp.a.disk.blockCount;
            fault = {QB_VRP_FAILED, true, std::uniform_int_distribution<ULONG>(0, count)(deviceRandom)};
        }
        else if (roll < 80)
        {
            fault.status = QB_VRP_CANCELLED;
        }
        return fault;
    }

    void runThread(int index)
    {
        std::mt19937 random(seed * 7919u + static_cast<uint32_t>(index));
        // The event outlives the thread: a completion may set it after the thread saw its last request done.
        KEVENT &completed = threadEvents[index];
        std::vector<std::unique_ptr<TestRequest>> mine;
        std::vector<TestRequest *> outstanding;
        auto waitForOne = [&] {
            KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
            std::erase_if(outstanding, [](TestRequest *t) { return t->done(); });
            return !stuck.load();
        };
        uint64_t writeCounter = 0;
        auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };

        for (int n = 0; n < kOperationsPerThread; ++n)
        {
            UCHAR slot = kSlots[pick(2)];
            ULONG count = pick(4) == 0 ? 1 + pick(300) : 1 + pick(40);
            // Most requests crowd into a few lines, so they overlap and race.
            ULONGLONG span = pick(10) < 6 ? kHotSectors : kDiskSectors;
            ULONGLONG lba = std::uniform_int_distribution<ULONGLONG>(0, span - count)(random);
            int kind = pick(100);
            std::unique_ptr<TestRequest> r;
            if (kind < 45)
            {
                r = makeRead(slot, lba, count);
                r->onComplete = [this, slot, lba, &completed](TestRequest &done) {
                    checkRead(done, slot, lba);
                    KeSetEvent(&completed, 0, FALSE);
                };
            }
            else if (kind < 90)
            {
                bool fua = kind >= 80;
                uint64_t tag = (uint64_t(index + 1) << 32) | ++writeCounter;
                r = makeWrite(slot, lba, count, fua);
                for (ULONG i = 0; i < count; ++i)
                    stampSector(r->data() + SIZE_T(i) * kSector, tag, lba + i);
                r->onComplete = [this, tag, &completed](TestRequest &done) {
                    checkWrite(done, tag);
                    KeSetEvent(&completed, 0, FALSE);
                };
                std::lock_guard<std::mutex> guard(modelMutex);
                writesByTag[tag] = {slot, lba, count, timeline.tick()};
            }
            else
            {
                r = makeFlush(slot);
                r->onComplete = [&completed](TestRequest &) { KeSetEvent(&completed, 0, FALSE); };
            }
            r->timeline = &timeline;
            r->submitTick = timeline.tick();
            if (engineSubmit(iface.engine, &r->host) != 1)
            {
                std::lock_guard<std::mutex> guard(modelMutex);
                violation("the engine refused a submission");
            }
            outstanding.push_back(r.get());
            mine.push_back(std::move(r));

            if (pick(100) < 12)
            {
                TestRequest *target = outstanding[pick(static_cast<int>(outstanding.size()))];
                if (!target->done() && target->record())
                {
                    auto cancelRecord = makeCancel(target->record());
                    engineSubmit(iface.engine, &cancelRecord->host);
                }
            }
            for (int releases = pick(4); releases > 0; --releases)
            {
                size_t held = device.heldCount();
                if (held)
                    device.releaseAt(static_cast<size_t>(pick(static_cast<int>(held))));
            }
            std::erase_if(outstanding, [](TestRequest *t) { return t->done(); });
            // At the limit, wait for one of them: the test's main thread releases what is held when
            // every thread waits.
            while (outstanding.size() >= kMaxOutstanding && waitForOne())
            {
            }
            if (stuck)
                break;
        }
        while (!outstanding.empty() && waitForOne())
        {
        }
        std::lock_guard<std::mutex> guard(modelMutex);
        for (const auto &request : mine)
            if (!stuck && request->completions.load() != 1)
                violation("a request completed " + std::to_string(request->completions.load()) + " times");
        finished.insert(finished.end(), std::make_move_iterator(mine.begin()),
                        std::make_move_iterator(mine.end()));
        --running;
    }

    std::vector<std::unique_ptr<TestRequest>> finished;

    // What is left in the engine, for a failure's message.
    std::string describeEngine()
    {
        PQB_ENGINE e = engine();
        acquireSpinFlag(e->core.spinFlag);
        std::ostringstream text;
        text << "VRPs in flight " << e->vrpsInFlight << ", device in flight " << device.inFlight()
             << ", async " << device.asyncQueued() << ", active pieces " << e->core.activePieces
             << ", finished " << e->core.finished.count << ", deferred " << e->core.deferred.count << "\n";
        for (PLIST_ENTRY entry = e->core.hostRequests.head.Flink; entry != &e->core.hostRequests.head;
             entry = entry->Flink)
        {
            PQB_REQUEST_HEADER h = CONTAINING_RECORD(entry, QB_REQUEST_HEADER, inProgressLink);
            text << "  request op " << h->host->operation << " slot " << int(h->slot) << " [" << h->first
                 << ", " << h->end << ") cancel " << h->cancelState << " pieces " << h->pieceCount
                 << " unreported " << h->piecesNotReported << " write " << (h->writeLink.Flink ? "yes" : "no")
                 << "\n";
            for (ULONG j = 0; j < h->pieceCount; ++j)
            {
                PQB_PIECE p = &h->pieces[j];
                text << "    piece " << j << " state " << p->state << " slots " << p->slotsUsed << " flags "
                     << p->flags << " line " << (p->line ? int(p->line->index) : -1) << " line state "
                     << (p->line ? p->line->state : 0) << "\n";
            }
        }
        for (PLIST_ENTRY entry = e->writes.Flink; entry != &e->writes; entry = entry->Flink)
        {
            PQB_REQUEST_HEADER h = CONTAINING_RECORD(entry, QB_REQUEST_HEADER, writeLink);
            text << "  write slot " << int(h->slot) << " [" << h->first << ", " << h->end << ") cancel "
                 << h->cancelState << " unreleased " << h->piecesNotReleased << "\n";
        }
        releaseSpinFlag(e->core.spinFlag);
        return text.str();
    }

    static uint32_t chosenSeed(uint32_t fallback)
    {
        const char *text = std::getenv("PEL_ENGINE_SEED");
        return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : fallback;
    }
};

TEST_P(EngineModel, ARandomMixOverTwoDisksAgreesWithTheDisks)
{
    seed = chosenSeed(GetParam());
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (PEL_ENGINE_SEED=" << seed << " repeats it)");
    deviceRandom.seed(seed);
    ASSERT_EQ(start(1024), STATUS_SUCCESS); // 16 lines for two disks of 2 MiB: lines are reused often
    addDisk(0, kDiskSectors, {{0, 2048}, {2560, 3584}}, true);
    addDisk(3, kDiskSectors, {{0, kDiskSectors}}, true);
    ASSERT_TRUE(attach(0));
    ASSERT_TRUE(attach(3));
    device.startWorker();
    device.timing = [this](const QB_VRP &vrp) { return pickTiming(vrp); };
    device.faults = [this](const QB_VRP &vrp) { return pickFault(vrp); };

    for (KEVENT &event : threadEvents)
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    running = kThreads;
    std::vector<std::unique_ptr<drvtest::SystemThread>> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.push_back(std::make_unique<drvtest::SystemThread>([this, i] { runThread(i); }));
    // Whenever every thread waits, what is held is released, in an order of the seed's choosing.
    std::mt19937 releases(seed);
    while (running.load() > 0)
    {
        clock.waitUntilIdle();
        if (running.load() == 0)
            break;
        size_t held = device.heldCount();
        if (held == 0)
        {
            ADD_FAILURE() << "every thread waits and nothing is held: a request is stuck in the engine\n"
                          << describeEngine();
            stuck = true;
            for (KEVENT &event : threadEvents)
                KeSetEvent(&event, 0, FALSE);
            break;
        }
        while ((held = device.heldCount()) != 0)
            device.releaseAt(std::uniform_int_distribution<size_t>(0, held - 1)(releases));
    }
    for (auto &thread : threads)
        thread->join();
    device.timing = nullptr;
    device.faults = nullptr;
    quiesce();

    {
        std::lock_guard<std::mutex> guard(modelMutex);
        for (size_t i = 0; i < violations.size() && i < 10; ++i)
            ADD_FAILURE() << violations[i];
    }
    // FUA writes and flushes reached the disk as such.
    std::map<PQB_HOST_REQUEST, std::set<USHORT>> seen;
    for (const DiskOp &op : device.diskOps())
        seen[op.record].insert(op.operation);
    for (const auto &request : finished)
    {
        USHORT operation = request->host.operation;
        if (request->status != STATUS_SUCCESS || operation == QB_OP_READ)
            continue;
        const std::set<USHORT> &ops = seen[request->record()];
        bool fua = ops.count(QB_OP_WRITE_FUA) != 0, plain = ops.count(QB_OP_WRITE) != 0;
        bool flushed = ops.count(QB_OP_FLUSH) != 0;
        switch (operation)
        {
        case QB_OP_WRITE_FUA:
            EXPECT_TRUE(fua && !plain) << "a FUA write lost its FUA";
            break;
        case QB_OP_WRITE:
            EXPECT_TRUE(plain && !fua) << "a plain write went out as FUA";
            break;
        case QB_OP_FLUSH:
            EXPECT_TRUE(flushed) << "a flush did not reach the disk";
            break;
        }
    }
    PQB_ENGINE e = engine();
    EXPECT_TRUE(IsListEmpty(&e->core.hostRequests.head));
    EXPECT_TRUE(IsListEmpty(&e->writes));
    EXPECT_EQ(e->core.outstanding.count, 0u);
    EXPECT_EQ(e->core.deferred.count, 0u);
    EXPECT_EQ(e->vrpsInFlight, 0u);
    EXPECT_EQ(e->core.activePieces, 0u);
    EXPECT_EQ(host.liveRecords(), 0);
    expectLinesMatchDisks();
    EXPECT_GT(stats().copyOuts, 0u);
    EXPECT_GT(stats().copyIns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineModel, ::testing::Values(1u, 2u, 3u, 4u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return "Seed" + std::to_string(info.param);
                         });

} // namespace
