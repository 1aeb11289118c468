// Synchronous VRPs against a simulated disk: the commands they become, the statuses the disk's
// errors map to, the retry of a request that could not be built, and the trace ring.
#include "device_io_fixture.h"

#include "plat/faults.h"
#include "scsi.h"

#include <climits>

namespace
{

using drvtest::DeviceIoTest;
using plat::storage::FaultDirection;
namespace sense = plat::storage::sense;
namespace scsistat = plat::storage::scsistat;

ULONG cdbCount(const SCSI_REQUEST_BLOCK &srb)
{
    if (srb.CdbLength == 16)
        return ULONG(srb.Cdb[10]) << 24 | ULONG(srb.Cdb[11]) << 16 | ULONG(srb.Cdb[12]) << 8 | srb.Cdb[13];
    return ULONG(srb.Cdb[7]) << 8 | srb.Cdb[8];
}

TEST_F(DeviceIoTest, ReadWriteAndFlushReachTheDisk)
{
    fillImage(100 * 512, 16 * 512, 3);
    std::vector<UCHAR> data;
    plat::storage::DiskCounters before = disk().counters();
    ASSERT_EQ(readBlocks(100, 16, &data), QB_VRP_SUCCESS);
    EXPECT_EQ(data, image(100 * 512, 16 * 512));
    SCSI_REQUEST_BLOCK srb = lastTracedSrb();
    EXPECT_EQ(srb.Cdb[0], SCSIOP_READ);
    EXPECT_EQ(srb.CdbLength, 10);
    EXPECT_EQ(srb.QueueSortKey, 100u);
    // The driver's own requests never freeze the port's queue.
    EXPECT_TRUE(srb.SrbFlags & SRB_FLAGS_NO_QUEUE_FREEZE);

    std::vector<UCHAR> written(4096);
    for (size_t i = 0; i < written.size(); ++i)
        written[i] = static_cast<UCHAR>(i * 13 + 1);
    ASSERT_EQ(writeBlocks(200, written), QB_VRP_SUCCESS);
    EXPECT_EQ(image(200 * 512, 4096), written);
    srb = lastTracedSrb();
    EXPECT_EQ(srb.Cdb[0], SCSIOP_WRITE);
    EXPECT_EQ(cdbCount(srb), 8u);
    EXPECT_EQ(srb.SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION, ULONG(SRB_FLAGS_DATA_OUT));

    QB_VRP flush;
    initFlushVrp(&flush, slot());
    EXPECT_EQ(syncVrp(&flush), QB_VRP_SUCCESS);
    EXPECT_EQ(lastTracedSrb().Cdb[0], SCSIOP_SYNCHRONIZE_CACHE);

    plat::storage::DiskCounters after = disk().counters();
    EXPECT_EQ(after.readCommands - before.readCommands, 1u);
    EXPECT_EQ(after.writeCommands - before.writeCommands, 1u);
    EXPECT_EQ(after.flushCommands - before.flushCommands, 1u);
    EXPECT_EQ(readShared(&device()->inFlight), 0);
}

TEST_F(DeviceIoTest, InquiryPassThroughIsTracedOnSuccess)
{
    LONG sequence = ctx()->vrpTrace.lastSequence;
    UCHAR cdb[6] = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
    std::vector<UCHAR> data(36);
    QB_VRP vrp;
    initPassThroughVrp(&vrp, slot(), QB_PASS_THROUGH_IN, cdb, sizeof(cdb), data.data(), 36);
    ASSERT_EQ(syncVrp(&vrp), QB_VRP_SUCCESS);
    EXPECT_EQ(passThroughOf(&vrp)->srbStatus, SRB_STATUS_SUCCESS);
    std::string vendor = disk().identity().vendor;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&data[8]), vendor.size()), vendor);

    const QB_VRP_TRACE_ENTRY &entry = lastTrace();
    EXPECT_EQ(ctx()->vrpTrace.lastSequence, sequence + 1);
    EXPECT_EQ(entry.sequence, sequence + 1);
    EXPECT_EQ(entry.result, 0x0100u);
    QB_VRP traced;
    std::memcpy(&traced, entry.vrp, sizeof(traced));
    EXPECT_EQ(traced.operation, QB_OP_PASS_THROUGH);
    EXPECT_EQ(traced.status, QB_VRP_SUCCESS);
    EXPECT_EQ(lastTracedSrb().CdbLength, 6);
}

// READ(10) holds a 32-bit address and a 16-bit count: anything larger takes the 16-byte form, and
// a disk beyond 2^32 blocks takes it for every read.
TEST_F(DeviceIoTest, CommandFormFollowsTheCountAndTheDiskSize)
{
    struct Case
    {
        const char *name;
        ULONGLONG lastLba; // 0: the disk's own
        ULONGLONG lba;
        ULONG blocks;
        UCHAR opcode;
    } cases[] = {
        {"small read", 0, 8, 8, SCSIOP_READ},
        {"largest 10-byte count", 0, 0, 0xFFFF, SCSIOP_READ},
        {"count above 0xFFFF", 0, 0, 0x10000, SCSIOP_READ16},
        {"disk above 2^32 blocks", 1ULL << 32, 8, 8, SCSIOP_READ16},
    };
    PQB_DISK_IDENTITY identity = &ctx()->identities[slot()];
    ULONGLONG ownLastLba = identity->lastLba;
    fillImage(0, 0x10000 * 512, 9);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        identity->lastLba = c.lastLba ? c.lastLba : ownLastLba;
        std::vector<UCHAR> data;
        ASSERT_EQ(readBlocks(c.lba, c.blocks, &data), QB_VRP_SUCCESS);
        EXPECT_EQ(data, image(c.lba * 512, size_t(c.blocks) * 512));
        SCSI_REQUEST_BLOCK srb = lastTracedSrb();
        EXPECT_EQ(srb.Cdb[0], c.opcode);
        EXPECT_EQ(cdbCount(srb), c.blocks);
        EXPECT_EQ(srb.DataTransferLength, c.blocks * 512);
    }
    identity->lastLba = ownLastLba;
}

TEST_F(DeviceIoTest, DiskErrorsMapToVrpStatuses)
{
    struct Case
    {
        const char *name;
        void (*inject)(plat::storage::ScsiDisk &);
        ULONG status;
        UCHAR senseKey; // 0: no sense expected
        UCHAR asc;
    } cases[] = {
        {"medium error", [](plat::storage::ScsiDisk &d) { d.failLbaRange(40, 1, FaultDirection::Read); },
         QB_VRP_SENSE, 0x3, 0x11},
        {"not ready", [](plat::storage::ScsiDisk &d) { d.setNotReady(true); }, QB_VRP_SENSE, 0x2, 0x04},
        {"unit attention", [](plat::storage::ScsiDisk &d) { d.raiseUnitAttention(); }, QB_VRP_SENSE, 0x6,
         0x29},
        {"busy", [](plat::storage::ScsiDisk &d) { d.returnStatus(scsistat::Busy, 1); }, QB_VRP_BUSY, 0, 0},
        {"task set full", [](plat::storage::ScsiDisk &d) { d.returnStatus(scsistat::TaskSetFull, 1); },
         QB_VRP_BUSY, 0, 0},
    };
    fillImage(40 * 512, 512, 1);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        c.inject(disk());
        std::vector<UCHAR> data;
        EXPECT_EQ(readBlocks(40, 1, &data), c.status);
        const QB_VRP_TRACE_ENTRY &entry = lastTrace();
        if (c.senseKey)
        {
            EXPECT_TRUE(entry.srbStatus & SRB_STATUS_AUTOSENSE_VALID);
            EXPECT_EQ(entry.sense[2] & 0x0F, c.senseKey);
            EXPECT_EQ(entry.sense[12], c.asc);
        }
        else
        {
            EXPECT_EQ(entry.sense[0], 0);
        }
        // Once the disk is well again, the same read goes through.
        disk().clearFaults();
        ASSERT_EQ(readBlocks(40, 1, &data), QB_VRP_SUCCESS);
        EXPECT_EQ(data, image(40 * 512, 512));
        EXPECT_EQ(readShared(&device()->queueFrozen), 0u);
    }
}

TEST_F(DeviceIoTest, GoneDiskAndBadRequestsEndAtOnce)
{
    std::vector<UCHAR> buffer(1024);
    QB_VRP vrp;
    // Not a whole number of blocks.
    initReadVrp(&vrp, slot(), 0, 1, buffer.data(), 700);
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_NO_RESOURCES);
    // A count that does not match the buffer.
    initReadVrp(&vrp, slot(), 0, 1, buffer.data(), 1024);
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_INVALID);
    // A slot without a disk.
    initReadVrp(&vrp, QB_MAX_SLOTS - 1, 0, 2, buffer.data(), 1024);
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_NO_DEVICE);
    // A copy that names the request's buffer, without a request.
    initReadVrp(&vrp, slot(), 0, 2, buffer.data(), 1024);
    vrp.operation = QB_OP_COPY_TO_REQUEST;
    vrp.a.memory.kind = QB_MEMORY_REQUEST;
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_INVALID);
    vrp.operation = 99;
    vrp.status = QB_VRP_NEW;
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_FAILED);

    // A kernel copy is done at once.
    std::vector<UCHAR> source(64, 0x5A), target(64, 0);
    initReadVrp(&vrp, 0, 0, 0, target.data(), 64);
    vrp.operation = QB_OP_COPY_KERNEL;
    vrp.b = vrp.a;
    vrp.b.memory.address = reinterpret_cast<ULONG_PTR>(source.data());
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_SUCCESS);
    EXPECT_EQ(target, source);

    // A disk that no longer answers.
    disk().surpriseRemove();
    initReadVrp(&vrp, slot(), 0, 2, buffer.data(), 1024);
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_NO_DEVICE);
    EXPECT_EQ(lastTrace().srbStatus & 0x3F, SRB_STATUS_SELECTION_TIMEOUT);
}

// A read whose SRB reports a data overrun is sent once more; a second overrun is its status. The
// disk cannot overrun on its own here, so the completion is played by the test.
TEST_F(DeviceIoTest, ReadThatOverranIsSentOnceMore)
{
    fillImage(0, 4096, 14);
    std::vector<UCHAR> data(4096);
    QB_VRP vrp;
    initReadVrp(&vrp, slot(), 0, 8, data.data(), 4096);
    vrp.priority = 0;
    QB_VRP_STATE state;
    initVrpState(&state, nullptr, 0, &vrp);
    auto overrun = [&]() -> ULONG {
        auto request = static_cast<WDFREQUEST>(popLockedQueue(&device()->vrpQueue));
        EXPECT_EQ(request, state.request);
        state.srb.SrbStatus = SRB_STATUS_DATA_OVERRUN;
        return executeVrp(&state, QB_VRP_SRB_DONE);
    };
    ASSERT_EQ(executeVrp(&state, QB_VRP_NEW), QB_VRP_SENT);
    EXPECT_EQ(overrun(), QB_VRP_SENT);
    EXPECT_EQ(readShared(&device()->vrpQueue.count), 1u);
    EXPECT_EQ(overrun(), QB_VRP_OVERRUN);
    EXPECT_TRUE(KeReadStateEvent(&state.event));

    // A fresh run may overrun once again, and its resend reaches the disk.
    KeClearEvent(&state.event);
    vrp.status = QB_VRP_NEW;
    ASSERT_EQ(executeVrp(&state, QB_VRP_NEW), QB_VRP_SENT);
    EXPECT_EQ(overrun(), QB_VRP_SENT);
    vrpKick();
    ASSERT_TRUE(drvtest::waitFor(&state.event));
    EXPECT_EQ(vrp.status, QB_VRP_SUCCESS);
    EXPECT_EQ(data, image(0, 4096));
}

// No memory for the request: retried once from a work item, then given up with 0xD000.
TEST_F(DeviceIoTest, RequestWithoutMemoryIsRetriedOnce)
{
    plat::ScopedFaults faults;
    fillImage(0, 8 * 512, 4);
    std::vector<UCHAR> data;
    plat::Faults::arm("WdfRequestCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(readBlocks(0, 8, &data), QB_VRP_SUCCESS);
    EXPECT_EQ(plat::Faults::fired(), 1u);
    EXPECT_EQ(data, image(0, 8 * 512));

    plat::Faults::clear();
    plat::Faults::arm("WdfRequestCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    plat::Faults::arm("WdfRequestCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(readBlocks(0, 8, &data), QB_VRP_NO_RESOURCES);
    EXPECT_EQ(plat::Faults::fired(), 2u);
    plat::Faults::clear();
    EXPECT_EQ(readShared(&device()->vrpQueue.count), 0u);
}

// The first entry is entry 0 with sequence 0, the 513th overwrites it, and the index stays in the
// ring when the signed sequence wraps.
TEST_F(DeviceIoTest, TraceRingIndexStaysInRange)
{
    QB_TRACE_RING &ring = ctx()->vrpTrace;
    UCHAR cdb[6] = {SCSIOP_TEST_UNIT_READY};
    QB_VRP vrp;
    auto traceOne = [&] {
        initPassThroughVrp(&vrp, slot(), QB_PASS_THROUGH_NONE, cdb, sizeof(cdb), nullptr, 0);
        ASSERT_EQ(syncVrp(&vrp), QB_VRP_SUCCESS);
    };
    ring.lastSequence = -1;
    traceOne();
    EXPECT_EQ(ring.entries[0].sequence, 0);
    ring.lastSequence = QB_TRACE_ENTRY_COUNT - 1;
    traceOne();
    EXPECT_EQ(ring.entries[0].sequence, LONG(QB_TRACE_ENTRY_COUNT));

    ring.lastSequence = INT_MAX - 1;
    traceOne();
    EXPECT_EQ(ring.entries[QB_TRACE_ENTRY_COUNT - 1].sequence, INT_MAX);
    traceOne();
    EXPECT_EQ(ring.lastSequence, INT_MIN);
    EXPECT_EQ(ring.entries[0].sequence, INT_MIN);
    EXPECT_NE(ring.entries[0].time.century, 0);
}

// With Value bit 0x40 every finished VRP is reported from a work item; a synchronous one still
// ends by its event and never reaches the engine (there is none here).
class DeliverFromWorkItemTest : public DeviceIoTest
{
  protected:
    void SetUp() override
    {
        drvtest::MachineSettings settings;
        settings.parameters[L"Value"] = QB_VALUE_DELIVER_FROM_WORK_ITEM;
        boot(settings);
    }
};

TEST_F(DeliverFromWorkItemTest, SynchronousVrpsEndByTheirEvent)
{
    fillImage(0, 4096, 6);
    std::vector<UCHAR> data;
    EXPECT_EQ(readBlocks(0, 8, &data), QB_VRP_SUCCESS);
    EXPECT_EQ(data, image(0, 4096));
    std::vector<UCHAR> buffer(512);
    QB_VRP vrp;
    initReadVrp(&vrp, QB_MAX_SLOTS - 1, 0, 1, buffer.data(), 512);
    EXPECT_EQ(syncVrp(&vrp), QB_VRP_NO_DEVICE);
}

} // namespace
