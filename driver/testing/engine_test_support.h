// The fixture of the cache engine's tests: the stand-in driver (for tracked allocations), model disks
// in slots, the fake device and host layers, and an engine made over them.
#pragma once

#include "driver_test_support.h"
#include "engine_core.h"
#include "engine_fakes.h"
#include "engine_stats.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace enginetest
{

// Runs a real cache engine over model disks so a test can compare what host requests return, and
// what the lines hold, with the disks. A test calls start and addDisk, then attach, and then
// submits requests; the engine's VRPs reach the fake device, which finds the model disk by slot,
// and completion comes back through the request's callback. Sectors carry a tag and their own
// address, so stale or misplaced data shows up in the checks. One timeline orders submissions,
// disk writes and completions.
constexpr ULONG kLineSectors = 128; // 64 KB lines

struct Region
{
    ULONGLONG start;
    ULONGLONG end; // exclusive
};

struct EngineTest : drvtest::DriverTest
{
    // Declaration order matters: the device and the disks keep a pointer to the timeline, and the
    // environment keeps one to the layers, which point to the device and the host.
    Timeline timeline;
    FakeDevice device{&timeline};
    FakeHost host;
    FakeLayers layers{&device, &host};
    QB_ENGINE_ENV env = fakeEnvironment(&layers);
    QB_ENGINE_SHARED shared{};
    QB_ENGINE_CONFIG config{};
    QB_ENGINE_INTERFACE iface{};
    QB_DISK_IDENTITY identities[QB_MAX_SLOTS]{};
    std::vector<std::unique_ptr<ModelDisk>> disks;

    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_TRUE(initTrackedAllocations());
    }
    void TearDown() override
    {
        // Held VRPs must be reported while the engine still exists, because finishing one calls
        // into it.
        quiesce();
        device.stopWorker();
        // Null when a test made no engine; gtest runs TearDown even after a fatal failure in
        // SetUp.
        if (iface.engine)
        {
            EXPECT_EQ(destroyEngine(&iface), STATUS_SUCCESS);
        }
        // Allocations minus finishes, so a positive count is a record the engine never finished.
        EXPECT_EQ(host.liveRecords(), 0);
        DriverTest::TearDown();
    }

    NTSTATUS start(ULONG l1Kb, ULONG bits = MAXULONG, ULONG flags = 0)
    {
        config.l1SizeKb = l1Kb;
        config.Value4 = bits;
        config.flags_override = flags;
        config.shared = &shared;
        NTSTATUS status = createEngine(&iface, &config, &env);
        // Held and queued VRPs are reported to this pointer; inline ones return their status from
        // the issue instead.
        device.setEngine(iface.engine);
        return status;
    }
    PQB_ENGINE engine()
    {
        return engineOf(iface.engine);
    }
    QB_STAT_BLOCK stats()
    {
        return foldedStatistics(engine());
    }

    // A disk of `sectors` sectors in `slot`, stamped with tag 0, with these regions (not attached).
    ModelDisk &addDisk(UCHAR slot, ULONGLONG sectors, std::initializer_list<Region> regions,
                       bool history = false)
    {
        disks.push_back(std::make_unique<ModelDisk>(sectors, &timeline, history));
        ModelDisk &disk = *disks.back();
        // Even tag 0 differs from a blank sector: at sector 5, byte 16 becomes 0 * 31 + 5 * 7 + 16
        // = 51.
        for (ULONGLONG s = 0; s < sectors; ++s)
            stampSector(disk.bytes(s), 0, s);
        // Stamping through bytes() records no history, so the first version is taken again from
        // the stamped content.
        disk.startHistory();
        device.setDisk(slot, &disk);
        // Must name the same disk as the device's table, since the checks read this one. Adding
        // another disk to the slot replaces both entries, while the old disk stays alive in
        // `disks`.
        slotDisks[slot] = &disk;
        setIdentity(slot, sectors, regions);
        return disk;
    }
    void setIdentity(UCHAR slot, ULONGLONG sectors, std::initializer_list<Region> regions)
    {
        QB_DISK_IDENTITY &identity = identities[slot];
        identity = QB_DISK_IDENTITY{};
        // An address, not a count: 1024 sectors give 1023, and `sectors` must not be 0.
        identity.lastLba = sectors - 1;
        identity.blockSize = kSector;
        identity.identityFlags = 0x80;
        ULONG i = 0;
        // Unused entries need MAXULONG in the third field, as zeroed ones would match the 0 that
        // given regions carry. The list must fit in identity.regions.
        for (QB_DISK_REGION &region : identity.regions)
            region = {0, 0, MAXULONG};
        for (const Region &r : regions)
            identity.regions[i++] = {r.start, r.end, 0};
        // The returned length excludes the terminator: slot 3 gives "SDISK3" and 6. The buffer
        // lies inside the fixture's identity, so the pointer outlives this call.
        int length = std::snprintf(identity.identifierText, sizeof(identity.identifierText), "SDISK%u", slot);
        identity.identifier.Buffer = identity.identifierText;
        identity.identifier.Length = static_cast<USHORT>(length);
        identity.identifier.MaximumLength = sizeof(identity.identifierText);
    }
    ULONG attach(UCHAR slot)
    {
        return engineAttachDisk(iface.engine, slot, attachRecordOf(&identities[slot]));
    }

    // The request is its own callback context, so the caller must keep it alive until done(). It
    // may still be pending on return if its VRPs are held or queued.
    void submit(TestRequest &request)
    {
        request.timeline = &timeline;
        // Taken before the submit, since an inline device may write sectors and complete the
        // request inside the call.
        request.submitTick = timeline.tick();
        ASSERT_EQ(engineSubmit(iface.engine, &request.host), 1u);
    }
    std::unique_ptr<TestRequest> read(UCHAR slot, ULONGLONG lba, ULONG count)
    {
        auto request = makeRead(slot, lba, count);
        submit(*request);
        return request;
    }
    // A write whose sectors carry `tag`.
    std::unique_ptr<TestRequest> write(UCHAR slot, ULONGLONG lba, ULONG count, uint64_t tag, bool fua = false)
    {
        auto request = makeWrite(slot, lba, count, fua);
        for (ULONG i = 0; i < count; ++i)
            stampSector(request->data() + SIZE_T(i) * kSector, tag, lba + i);
        submit(*request);
        return request;
    }
    std::unique_ptr<TestRequest> flush(UCHAR slot)
    {
        auto request = makeFlush(slot);
        submit(*request);
        return request;
    }
    // The target must already have a host record, as its address is what the cancel names.
    NTSTATUS cancel(TestRequest &request)
    {
        auto cancelRecord = makeCancel(request.record());
        submit(*cancelRecord);
        // The cancel record dies at the end of this method, so it has to complete within the
        // submit.
        EXPECT_TRUE(cancelRecord->done());
        return cancelRecord->status;
    }

    // Releases held VRPs and waits for the worker until nothing is left in flight.
    void quiesce()
    {
        // One pass may not be enough: a report from the worker can make the engine issue a VRP
        // that the timing rule holds, and only another pass releases it.
        for (;;)
        {
            device.releaseAll();
            clock.waitUntilIdle();
            if (device.heldCount() == 0 && device.inFlight() == 0)
                return;
        }
    }

    // The tag each sector of a finished read holds; -1 when a sector is not a stamp of its address.
    static std::vector<int64_t> tagsOf(TestRequest &request, ULONGLONG lba)
    {
        std::vector<int64_t> tags;
        for (SIZE_T i = 0; i < request.buffer.size() / kSector; ++i)
        {
            uint64_t tag;
            tags.push_back(readStamp(request.data() + i * kSector, lba + i, &tag) ? int64_t(tag) : -1);
        }
        return tags;
    }
    std::vector<int64_t> diskTags(UCHAR slot, ULONGLONG lba, ULONG count)
    {
        // Needs an earlier addDisk for the slot. bytes() takes no lock, so no write may be running
        // on the worker.
        ModelDisk &disk = *diskIn(slot);
        std::vector<int64_t> tags;
        for (ULONG i = 0; i < count; ++i)
        {
            uint64_t tag;
            tags.push_back(readStamp(disk.bytes(lba + i), lba + i, &tag) ? int64_t(tag) : -1);
        }
        return tags;
    }
    ModelDisk *diskIn(UCHAR slot)
    {
        return slotDisks[slot];
    }

    // The line that caches the line-aligned `lba` of `slot`, or null.
    PQB_LINE lineOf(UCHAR slot, ULONGLONG lba)
    {
        PQB_ENGINE e = engine();
        UCHAR index = e->core.slots[slot].diskIndex;
        if (index == QB_SLOT_NONE)
            return nullptr;
        // Each disk index owns a stride of sectors in one key space. With a stride of 1024 and a
        // shift of 7, index 1 and lba 256 give 1280 >> 7 = 10.
        ULONGLONG key = (ULONGLONG(index) * e->core.diskIndexStride + lba) >> e->core.sectorShift;
        return findLine(e, key);
    }
    // Every hashed line holds what its disk holds; returns the number of hashed lines.
    ULONG expectLinesMatchDisks()
    {
        PQB_ENGINE e = engine();
        ULONG hashed = 0;
        // The list is circular and its head is no line. The walk takes no lock, so call quiesce
        // first.
        for (PLIST_ENTRY entry = e->core.lru.head.Flink; entry != &e->core.lru.head; entry = entry->Flink)
        {
            auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
            if (!lineHashed(line))
                continue;
            ++hashed;
            EXPECT_EQ(line->state, 0) << "line " << line->index;
            ULONG index = static_cast<ULONG>(line->key >> e->diskIndexShift);
            UCHAR slot = e->core.diskIndexOwner[index];
            if (slot == QB_SLOT_NONE)
                continue; // a detached disk's lines wait for the next owner of its index
            // Reverses the key made in lineOf: with the same numbers, key 10 gives 1280 - 1024 =
            // 256.
            ULONGLONG lba = (line->key << e->core.sectorShift) - ULONGLONG(index) * e->core.diskIndexStride;
            ModelDisk *disk = diskIn(slot);
            EXPECT_EQ(std::memcmp(line->data, disk->bytes(lba), e->core.lineSize), 0)
                << "line " << line->index << " caches slot " << int(slot) << " sector " << lba
                << " and differs from the disk";
        }
        // Includes lines skipped for a detached disk; 0 means nothing was compared.
        return hashed;
    }

    ModelDisk *slotDisks[QB_MAX_SLOTS] = {};
};

} // namespace enginetest
