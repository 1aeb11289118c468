// Host records and the ends of host requests: what an SRB, a pass-through and an engine control
// request carry back for each engine status, the sense data that comes with a check condition, an
// SRB whose disk left the engine, and cancellation racing the engine's answer at every point the
// framework offers. Each request is completed exactly once and the counters balance.
#include "host_record_fixture.h"

#include "device_io_fixture.h"
#include "engine_env.h"
#include "engine_test_support.h"
#include "interception.h"

#include <tuple>

namespace
{

using hostrecordtest::Answer;
using hostrecordtest::HostRecordTest;
using hostrecordtest::ReadSrb;
using hostrecordtest::Sent;

// ---- the record ----

TEST_F(HostRecordTest, ARecordCopiesItsRequestAndTellsTheDeviceIoLayerWhereTheDataIs)
{
    PQB_HOST_RECORD seen = nullptr;
    engine.beforeAnswer = [&](PQB_HOST_RECORD record) {
        seen = record;
        EXPECT_EQ(record->magic, ULONG(QB_HOST_RECORD_MAGIC));
        EXPECT_EQ(record->hostRecord, record);
        EXPECT_EQ(record->operation, QB_OP_READ);
        EXPECT_EQ(record->source.disk.blockAddress, 0x1000u);
        EXPECT_EQ(record->vrpCount, 1u);
        EXPECT_EQ(record->device, dev);
        EXPECT_NE(record->request, nullptr);
        EXPECT_EQ(record->srbFlags, SRB_FLAGS_DATA_IN | QB_RECORD_SRB_MARK);
        PQB_VRP_STATE state = hostRecordState(record, 0);
        EXPECT_EQ(state->hostRecord, record);
        EXPECT_EQ(state->index, 0u);
        EXPECT_EQ(state->vrp, static_cast<PQB_VRP>(record->vrpArray));
        EXPECT_EQ(getRequestContext(record->request)->hostRecord, record);
        EXPECT_TRUE(getRequestContext(record->request)->flags & QB_RQ_HOST_RECORD);
    };
    ReadSrb read;
    auto sent = send(0, nullptr, 0, 0, &read.srb);
    wait(*sent);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(sent->iosb.Status, STATUS_SUCCESS);
    expectBalanced();
    EXPECT_EQ(requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsAllocated), 1u);
}

TEST_F(HostRecordTest, RecordsAreRefusedForNothingTwiceOrACancelAndFailWholeWithoutMemory)
{
    QB_HOST_REQUEST request;
    initDriverRequest(&request, QB_OP_FLUSH, 2, nullptr, nullptr);
    EXPECT_FALSE(allocHostRecord(&request, 0, 0));
    QB_HOST_REQUEST cancel;
    initDriverRequest(&cancel, QB_OP_CANCEL, 2, nullptr, nullptr);
    EXPECT_FALSE(allocHostRecord(&cancel, 1, 0));

    ASSERT_TRUE(allocHostRecord(&request, 4, 128));
    EXPECT_FALSE(allocHostRecord(&request, 4, 128));
    finishHostRecord(reinterpret_cast<PQB_HOST_REQUEST>(request.hostRecord));

    // The VRP array or the pieces cannot be had: nothing of the record is left.
    for (int failing = 1; failing <= 3; ++failing)
    {
        plat::Faults::arm("WdfMemoryCreate", failing, STATUS_INSUFFICIENT_RESOURCES);
        QB_HOST_REQUEST other;
        initDriverRequest(&other, QB_OP_FLUSH, 2, nullptr, nullptr);
        EXPECT_FALSE(allocHostRecord(&other, 4, 128)) << failing;
        EXPECT_EQ(other.hostRecord, nullptr);
        EXPECT_EQ(plat::Faults::fired(), 1u);
        plat::Faults::clear();
    }
    EXPECT_TRUE(hostRecordsBalanced(ctx));
}

// ---- SRB outcomes ----

struct SrbCase
{
    NTSTATUS engineStatus;
    NTSTATUS completion;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    bool transferred;
};

TEST_F(HostRecordTest, AnSrbEndsWithTheSrbStatusOfItsEngineStatus)
{
    const SrbCase cases[] = {
        {STATUS_SUCCESS, STATUS_SUCCESS, SRB_STATUS_SUCCESS, SCSISTAT_GOOD, true},
        {STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, SRB_STATUS_BUSY, 0xEE, false},
        {STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED, SRB_STATUS_INVALID_REQUEST, 0xEE, false},
        {STATUS_MEDIA_WRITE_PROTECTED, STATUS_MEDIA_WRITE_PROTECTED, SRB_STATUS_INVALID_REQUEST, 0xEE, false},
        {STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_NOT_CONNECTED, SRB_STATUS_SELECTION_TIMEOUT, 0xEE, false},
        {STATUS_REQUEST_NOT_ACCEPTED, STATUS_REQUEST_NOT_ACCEPTED, 0xEE, 0xEE, false},
        {STATUS_CANCELLED, STATUS_CANCELLED, 0xEE, 0xEE, false},
        {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, SRB_STATUS_ERROR, 0xEE, false},
        {STATUS_INVALID_DEVICE_STATE, STATUS_INVALID_DEVICE_STATE, SRB_STATUS_ERROR, 0xEE, false},
    };
    for (const SrbCase &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.engineStatus);
        engine.status = c.engineStatus;
        ReadSrb read;
        read.srb.SrbStatus = 0xEE; // what the engine's status leaves alone stays
        read.srb.ScsiStatus = 0xEE;
        auto sent = send(0, nullptr, 0, 0, &read.srb);
        wait(*sent);
        EXPECT_EQ(sent->iosb.Status, c.completion);
        EXPECT_EQ(sent->iosb.Information, c.transferred ? 8u * 512 : 0u);
        EXPECT_EQ(read.srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(read.srb.ScsiStatus, c.scsiStatus);
        EXPECT_EQ(read.srb.InternalStatus, static_cast<ULONG>(c.engineStatus));
    }
    EXPECT_EQ(ctx->requestsCompletedCancelled, 1u);
    expectBalanced();
}

struct SenseCase
{
    UCHAR byte0;
    UCHAR srbStatus;
};

TEST_F(HostRecordTest, SenseDataReachesTheSrbAndItsResponseCodeDecidesAutosenseValid)
{
    // Fixed and descriptor formats are valid sense, whatever the valid bit says; anything else is not.
    const SenseCase cases[] = {
        {0x70, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID},
        {0xF0, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID},
        {0x71, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID},
        {0x72, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID},
        {0x73, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID},
        {0x85, SRB_STATUS_ERROR},
        {0x00, SRB_STATUS_ERROR},
    };
    for (const SenseCase &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.byte0));
        engine.status = QB_HOST_STATUS_SENSE;
        engine.beforeAnswer = [&](PQB_HOST_RECORD record) {
            PQB_VRP_STATE state = hostRecordState(record, 0);
            state->srb.SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            for (UCHAR i = 0; i < sizeof(state->sense); ++i)
                state->sense[i] = static_cast<UCHAR>(0x40 + i);
            state->sense[0] = c.byte0;
            state->sense[2] = 0x03; // medium error
            state->sense[7] = 10;
            engineNotify(QB_NOTIFY_SENSE, reinterpret_cast<PQB_HOST_REQUEST>(record), 0);
        };
        ReadSrb read;
        std::memset(read.sense, 0xCC, sizeof(read.sense));
        auto sent = send(0, nullptr, 0, 0, &read.srb);
        wait(*sent);
        EXPECT_EQ(sent->iosb.Status, STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(sent->iosb.Information, 0u);
        EXPECT_EQ(read.srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(read.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(read.sense[0], c.byte0);
        EXPECT_EQ(read.sense[17], 0x40 + 17);
        EXPECT_EQ(read.sense[18], 0xCC) << "no more than 18 bytes of sense";
    }
    expectBalanced();
}

TEST_F(HostRecordTest, SenseOfAVrpWithoutValidSenseOrBeyondTheRecordIsNotCopied)
{
    engine.status = QB_HOST_STATUS_SENSE;
    engine.beforeAnswer = [&](PQB_HOST_RECORD record) {
        PQB_VRP_STATE state = hostRecordState(record, 0);
        state->srb.SrbStatus = SRB_STATUS_ERROR; // no autosense
        std::memset(state->sense, 0x70, sizeof(state->sense));
        engineNotify(QB_NOTIFY_SENSE, reinterpret_cast<PQB_HOST_REQUEST>(record), 0);
        state->srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        engineNotify(QB_NOTIFY_SENSE, reinterpret_cast<PQB_HOST_REQUEST>(record), 1); // one VRP only
        engineNotify(QB_NOTIFY_SENSE, nullptr, 0);
    };
    ReadSrb read;
    auto sent = send(0, nullptr, 0, 0, &read.srb);
    wait(*sent);
    EXPECT_EQ(read.sense[0], 0);
    EXPECT_EQ(read.srb.SrbStatus, SRB_STATUS_ERROR);
    expectBalanced();
}

// ---- pass-through and control outcomes ----

struct ScsiPassThrough64
{
    SCSI_PASS_THROUGH spt{};
    UCHAR sense[24]{};
    UCHAR data[1024]{};

    ScsiPassThrough64()
    {
        spt.Length = sizeof(spt);
        spt.CdbLength = 10;
        spt.DataIn = SCSI_IOCTL_DATA_IN;
        spt.DataTransferLength = 1024;
        spt.DataBufferOffset = offsetof(ScsiPassThrough64, data);
        spt.SenseInfoLength = 20;
        spt.SenseInfoOffset = offsetof(ScsiPassThrough64, sense);
        spt.ScsiStatus = 0xEE;
        const UCHAR read[10] = {0x28, 0, 0, 0, 0, 9, 0, 0, 2, 0};
        std::memcpy(spt.Cdb, read, sizeof(read));
    }
};

TEST_F(HostRecordTest, AScsiPassThroughEndsWithItsScsiStatusAndSenseInItsOwnArea)
{
    ULONG srbFlags = MAXULONG;
    engine.beforeAnswer = [&](PQB_HOST_RECORD record) { srbFlags = record->srbFlags; };
    {
        ScsiPassThrough64 r;
        auto sent = send(IOCTL_SCSI_PASS_THROUGH, &r, sizeof(r), sizeof(r));
        wait(*sent);
        EXPECT_EQ(sent->iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(sent->iosb.Information, sizeof(r));
        EXPECT_EQ(r.spt.ScsiStatus, SCSISTAT_GOOD);
        EXPECT_EQ(r.spt.DataTransferLength, 1024u);
        EXPECT_EQ(srbFlags, 0u);
    }
    engine.status = QB_HOST_STATUS_SENSE;
    engine.beforeAnswer = [&](PQB_HOST_RECORD record) {
        // The data area the device I/O layer reads and writes is the one inside the system buffer.
        size_t length = 0;
        PVOID buffer = nullptr;
        ASSERT_EQ(WdfRequestRetrieveOutputBuffer(record->request, 1, &buffer, &length), STATUS_SUCCESS);
        EXPECT_EQ(record->dataBuffer, static_cast<PUCHAR>(buffer) + offsetof(ScsiPassThrough64, data));
        PQB_VRP_STATE state = hostRecordState(record, 0);
        state->srb.SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        for (UCHAR i = 0; i < sizeof(state->sense); ++i)
            state->sense[i] = static_cast<UCHAR>(0x70 + i);
        engineNotify(QB_NOTIFY_SENSE, reinterpret_cast<PQB_HOST_REQUEST>(record), 0);
    };
    ScsiPassThrough64 r;
    std::memset(r.sense, 0xCC, sizeof(r.sense));
    auto sent = send(IOCTL_SCSI_PASS_THROUGH, &r, sizeof(r), sizeof(r));
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, QB_HOST_STATUS_SENSE);
    EXPECT_EQ(r.spt.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(r.spt.DataTransferLength, 0u);
    EXPECT_EQ(r.sense[0], 0x70);
    EXPECT_EQ(r.sense[17], 0x70 + 17);
    EXPECT_EQ(r.sense[18], 0xCC) << "18 bytes at most, inside the caller's 20";

    engine.status = STATUS_INVALID_DEVICE_STATE;
    engine.beforeAnswer = nullptr;
    ScsiPassThrough64 failed;
    auto third = send(IOCTL_SCSI_PASS_THROUGH, &failed, sizeof(failed), sizeof(failed));
    wait(*third);
    EXPECT_EQ(third->iosb.Status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(failed.spt.ScsiStatus, 0xEE);
    expectBalanced();
}

TEST_F(HostRecordTest, AnAtaPassThroughEndsWithItsTaskFileStatus)
{
    // The caller gets no output back for an error status: the task file is read where the driver
    // wrote it, in the system buffer, before the request completes.
    engine.answer = Answer::Later;
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE})
    {
        struct
        {
            ATA_PASS_THROUGH_EX apt;
            UCHAR data[1024];
        } r{};
        r.apt.Length = sizeof(r.apt);
        r.apt.AtaFlags = ATA_FLAGS_DATA_IN | ATA_FLAGS_48BIT_COMMAND;
        r.apt.DataTransferLength = sizeof(r.data);
        r.apt.DataBufferOffset = offsetof(decltype(r), data);
        r.apt.CurrentTaskFile[1] = 2; // sector count
        r.apt.CurrentTaskFile[2] = 0x20;
        r.apt.CurrentTaskFile[5] = 0x40; // LBA mode
        r.apt.CurrentTaskFile[6] = 0x25; // READ DMA EXT
        auto sent = send(IOCTL_ATA_PASS_THROUGH, &r, sizeof(r), sizeof(r));
        PVOID system = nullptr;
        ASSERT_EQ(WdfRequestRetrieveOutputBuffer(lastRequest, 1, &system, nullptr), STATUS_SUCCESS);
        auto seen = static_cast<decltype(&r)>(system);
        ASSERT_TRUE(engine.answerHeld(status));
        EXPECT_EQ(seen->apt.CurrentTaskFile[0], status == STATUS_SUCCESS ? 0 : 4);
        EXPECT_EQ(seen->apt.CurrentTaskFile[6], status == STATUS_SUCCESS ? 0x50 : 0x51);
        EXPECT_EQ(seen->apt.DataTransferLength, status == STATUS_SUCCESS ? sizeof(r.data) : 0u);
        wait(*sent);
        EXPECT_EQ(sent->iosb.Status, status);
        EXPECT_EQ(sent->iosb.Information, sizeof(r));
        if (status == STATUS_SUCCESS)
        {
            EXPECT_EQ(r.apt.CurrentTaskFile[6], 0x50);
        }
    }
    expectBalanced();
}

TEST_F(HostRecordTest, ADirectPassThroughIsServedInItsLockedBufferWhichGoesBackAtTheEnginesAnswer)
{
    PEPROCESS process = plat::nt::createProcess(300, false, nullptr);
    alignas(16) static UCHAR user[1024];
    plat::nt::addUserRegion(process, user, sizeof(user), false);
    engine.answer = Answer::Later;
    ATA_PASS_THROUGH_DIRECT apt{};
    apt.Length = sizeof(apt);
    apt.AtaFlags = ATA_FLAGS_DATA_OUT | ATA_FLAGS_48BIT_COMMAND;
    apt.DataTransferLength = sizeof(user);
    apt.DataBuffer = user;
    apt.CurrentTaskFile[1] = 2;
    apt.CurrentTaskFile[2] = 0x20;
    apt.CurrentTaskFile[5] = 0x40;
    apt.CurrentTaskFile[6] = 0x35; // WRITE DMA EXT
    auto sent = send(IOCTL_ATA_PASS_THROUGH_DIRECT, &apt, sizeof(apt), sizeof(apt), nullptr, process);
    ASSERT_EQ(engine.held.size(), 1u);
    EXPECT_EQ(engine.held.front()->dataBuffer, static_cast<PVOID>(user));
    EXPECT_EQ(plat::nt::lockedRegionCount(process), 1u);
    ASSERT_TRUE(engine.answerHeld(STATUS_SUCCESS));
    // The engine is done with it: the caller's pages go before the request waits for its completion.
    EXPECT_EQ(plat::nt::lockedRegionCount(process), 0u);
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(apt.CurrentTaskFile[6], 0x50);
    EXPECT_TRUE(plat::nt::removeUserRegion(process, user));
    plat::nt::destroyProcess(process);
    expectBalanced();
}

TEST_F(HostRecordTest, AnEngineControlRequestSucceedsWithTheEngineStatusInItsStatusWord)
{
    engine.status = STATUS_INSUFFICIENT_RESOURCES;
    UCHAR record[48] = {'$', 'Q', 'u', 'o', 'r', 'B', 'I', '$'};
    auto sent = send(0xCB63E050, record, sizeof(record), sizeof(record));
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(sent->iosb.Information, sizeof(record));
    ULONG word;
    std::memcpy(&word, record + 8, sizeof(word));
    EXPECT_EQ(word, ULONG(QB_IOCTL_STATUS_INVALID_SIZE));

    const std::pair<NTSTATUS, ULONG> words[] = {
        {STATUS_SUCCESS, QB_IOCTL_STATUS_SUCCESS},
        {QB_HOST_STATUS_SENSE, QB_IOCTL_STATUS_INVALID_PARAMETER},
        {STATUS_REQUEST_NOT_ACCEPTED, QB_IOCTL_STATUS_INVALID_PARAMETER},
        {STATUS_DEVICE_BUSY, QB_IOCTL_STATUS_TIMEOUT},
        {STATUS_DEVICE_NOT_CONNECTED, QB_IOCTL_STATUS_NO_DEVICE},
        {STATUS_INVALID_DEVICE_STATE, QB_IOCTL_STATUS_INVALID_STATE},
        {STATUS_CANCELLED, QB_IOCTL_STATUS_CANCELLED},
        {STATUS_UNSUCCESSFUL, QB_IOCTL_STATUS_FAILED},
    };
    for (const auto &[status, expected] : words)
        EXPECT_EQ(controlStatusWord(status), expected) << std::hex << status;
    expectBalanced();
}

// ---- an SRB whose disk left the engine ----

TEST_F(HostRecordTest, AnSrbWhoseDiskLeftTheEngineWaitsInThePowerHoldAndIsCountedOnce)
{
    engine.status = STATUS_DEVICE_NOT_CONNECTED;
    dev->detachedMask = 1u << 2;
    ReadSrb read;
    auto sent = send(0, nullptr, 0, 0, &read.srb);
    drainCompletions(ctx);
    EXPECT_FALSE(sent->finished());
    EXPECT_TRUE(hostRequestsBalanced(ctx));
    EXPECT_TRUE(hostRecordsBalanced(ctx));

    // The disk is back: dispatched again, from a clean slate, it is served.
    WDFREQUEST held = takeHeldRequest(&dev->held[QB_HELD_POWER]);
    ASSERT_NE(held, nullptr);
    PQB_REQUEST_CTX rc = getRequestContext(held);
    EXPECT_EQ(rc->flags, 0u);
    EXPECT_EQ(rc->hostRecord, nullptr);
    dev->detachedMask = 0;
    engine.status = STATUS_SUCCESS;
    HostRecordTest::dispatch(dev->held[QB_HELD_POWER].queue, held, TRUE);
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.srb.SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(engine.accepted.load(), 2);
    expectBalanced();
}

TEST_F(HostRecordTest, AnSrbCancelledOnItsWayBackToThePowerHoldEndsCancelled)
{
    engine.answer = Answer::Later;
    dev->detachedMask = 1u << 2;
    ReadSrb read;
    auto sent = send(0, nullptr, 0, 0, &read.srb);
    ASSERT_TRUE(engine.answerHeld(STATUS_DEVICE_NOT_CONNECTED));
    // Queued for completion, still cancelable: the cancel finds the engine done with it.
    EXPECT_TRUE(plat::wdf::cancelRequest(lastRequest));
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(engine.cancels.load(), 0) << "the engine had already answered";
    expectBalanced();
}

// ---- cancellation racing the engine ----

struct RaceCase
{
    const char *point;
    Answer answer;
    NTSTATUS engineStatus;
    NTSTATUS expected;
};

TEST_F(HostRecordTest, ACancelAtEveryRacePointEndsTheRequestOnceWithTheRightStatus)
{
    const RaceCase cases[] = {
        // Before the engine sees it: cancelled, whatever the engine would have said.
        {"presenting", Answer::Now, STATUS_SUCCESS, STATUS_CANCELLED},
        {"marking", Answer::Now, STATUS_SUCCESS, STATUS_CANCELLED},
        {"marking", Answer::Never, STATUS_SUCCESS, STATUS_CANCELLED},
        // Taken back from cancellation after the engine answered: a success stands, a failure is
        // cancelled.
        {"unmarking", Answer::Now, STATUS_SUCCESS, STATUS_SUCCESS},
        {"unmarking", Answer::Now, STATUS_INVALID_DEVICE_STATE, STATUS_CANCELLED},
        {"unmarking", Answer::Later, STATUS_SUCCESS, STATUS_SUCCESS},
        {"unmarking", Answer::Later, STATUS_DEVICE_BUSY, STATUS_CANCELLED},
        // Taken back after the engine refused it.
        {"unmarking", Answer::Refuse, STATUS_SUCCESS, STATUS_CANCELLED},
        // Too late: the outcome is the engine's.
        {"completing", Answer::Now, STATUS_SUCCESS, STATUS_SUCCESS},
        {"completing", Answer::Now, STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY},
        {"completing", Answer::Refuse, STATUS_SUCCESS, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const RaceCase &c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.point << " answer " << int(c.answer) << " status " << std::hex << c.engineStatus);
        engine.answer = c.answer;
        engine.status = c.engineStatus;
        std::atomic<int> fired{0};
        std::string point = c.point;
        plat::wdf::RaceHook previous = plat::wdf::setRaceHook([&](const char *at, WDFREQUEST request) {
            if (point == at && fired.fetch_add(1) == 0)
                plat::wdf::cancelRequest(request);
        });
        ReadSrb read;
        auto sent = send(0, nullptr, 0, 0, &read.srb);
        if (c.answer == Answer::Later)
            engine.answerHeld(c.engineStatus);
        drainCompletions(ctx);
        wait(*sent);
        plat::wdf::setRaceHook(previous);
        EXPECT_EQ(fired.load(), 1) << "the race point was reached";
        EXPECT_EQ(sent->iosb.Status, c.expected);
        EXPECT_TRUE(engine.held.empty());
        expectBalanced();
    }
}

TEST_F(HostRecordTest, ACancelWhileTheEngineHoldsTheRequestReachesTheEngine)
{
    engine.answer = Answer::Never;
    ReadSrb read;
    auto sent = send(0, nullptr, 0, 0, &read.srb);
    EXPECT_FALSE(sent->finished());
    EXPECT_TRUE(plat::wdf::cancelRequest(lastRequest));
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(engine.cancels.load(), 1);
    EXPECT_EQ(ctx->engineRequestsCancelled, 1u);
    EXPECT_EQ(ctx->requestsCompletedCancelled, 1u);
    expectBalanced();
}

TEST_F(HostRecordTest, ACancelAfterTheEngineAnsweredLeavesASuccessAndCancelsAFailure)
{
    engine.answer = Answer::Later;
    for (NTSTATUS status : {STATUS_SUCCESS, STATUS_INVALID_DEVICE_STATE})
    {
        ReadSrb read;
        auto sent = send(0, nullptr, 0, 0, &read.srb);
        ASSERT_TRUE(engine.answerHeld(status)); // queued, not yet drained
        EXPECT_TRUE(plat::wdf::cancelRequest(lastRequest));
        wait(*sent);
        EXPECT_EQ(sent->iosb.Status, NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_CANCELLED);
        EXPECT_EQ(engine.cancels.load(), 0) << "nothing left in the engine to cancel";
    }
    expectBalanced();
}

// A cancel names its request's record by address: a record the engine freed must not come back for
// another request while the first can still be cancelled.
void expectRecordKeptWhileCancelable(HostRecordTest &t, bool cached)
{
    t.engine.answer = Answer::Later;
    ReadSrb first;
    auto a = t.send(0, nullptr, 0, 0, &first.srb);
    ASSERT_EQ(t.engine.held.size(), 1u);
    PQB_HOST_RECORD firstRecord = t.engine.held.front();
    EXPECT_EQ(firstRecord->memory == nullptr, cached) << "a cached record has no memory object";
    ASSERT_TRUE(t.engine.answerHeld(STATUS_SUCCESS)); // completed and freed by the engine, not yet drained
    // Its memory stays until the request can no longer be cancelled (a freed block would trip the
    // address sanitizer here).
    EXPECT_EQ(firstRecord->magic, ULONG(QB_HOST_RECORD_MAGIC));
    ReadSrb second;
    auto b = t.send(0, nullptr, 0, 0, &second.srb);
    ASSERT_EQ(t.engine.held.size(), 1u);
    EXPECT_NE(t.engine.held.front(), firstRecord);
    t.wait(*a);
    EXPECT_EQ(a->iosb.Status, STATUS_SUCCESS);
    ASSERT_TRUE(t.engine.answerHeld(STATUS_SUCCESS));
    t.wait(*b);
    EXPECT_EQ(b->iosb.Status, STATUS_SUCCESS);
    t.expectBalanced();
}

// The engine answers on one thread while the request is cancelled on another, many times over.
void raceCancellationAndCompletion(HostRecordTest &t, int rounds)
{
    t.engine.answer = Answer::Later;
    for (int round = 0; round < rounds; ++round)
    {
        ReadSrb read;
        auto sent = t.sendOwned(&read.srb);
        NTSTATUS status = (round % 3) ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
        drvtest::SystemThread answering([&] {
            t.engine.answerHeld(status);
            completionKick();
        });
        IoCancelIrp(sent->irp);
        answering.join();
        t.wait(*sent);
        NTSTATUS got = sent->status;
        // Cancelled, or the engine's outcome when the cancel came after the completion.
        EXPECT_TRUE(got == STATUS_CANCELLED || got == status) << std::hex << got;
    }
    t.expectBalanced();
}

TEST_F(HostRecordTest, ARecordsAddressIsNotReusedWhileItsRequestMayStillBeCancelled)
{
    expectRecordKeptWhileCancelable(*this, false);
}

TEST_F(HostRecordTest, CancellationAndCompletionOnTwoThreadsEndEachRequestOnce)
{
    raceCancellationAndCompletion(*this, 200);
}

// With the driver's record caches, as DriverEntry makes them, a framework request's record comes
// from a cache: its address still names it alone while the request may be cancelled, it goes back
// once when both the engine and the request let it go, and races end each request once.
struct HostRecordCachedTest : HostRecordTest
{
    void SetUp() override
    {
        HostRecordTest::SetUp();
        ASSERT_EQ(initHostRecordLists(host.driver()), STATUS_SUCCESS);
    }
};

TEST_F(HostRecordCachedTest, ACachedRecordIsItsRequestsAloneUntilBothLetItGo)
{
    expectRecordKeptWhileCancelable(*this, true);
    raceCancellationAndCompletion(*this, 100);
    // The unload's leak check (TearDown) finds the cached blocks freed with the driver.
}

// ---- the real engine ----

TEST_F(HostRecordTest, TheRealEngineServesAControlRequestThroughTheDriversEnvironment)
{
    ctx->engine = QB_ENGINE_INTERFACE{};
    ASSERT_TRUE(initTrackedAllocations());
    ctx->engineConfig = QB_ENGINE_CONFIG{};
    ctx->engineConfig.l1SizeKb = 1024;
    ctx->engineConfig.Value4 = MAXULONG;
    ctx->engineConfig.shared = &ctx->engineShared;
    ASSERT_EQ(createEngine(&ctx->engine, &ctx->engineConfig, driverEngineEnv(ctx)), STATUS_SUCCESS);
    // Statistics are copied from the engine into the request's buffer by a memory VRP.
    UCHAR record[16 + 1024] = {'$', 'Q', 'u', 'o', 'r', 'B', 'I', '$'};
    auto sent = send(0xCB632040, record, sizeof(record), sizeof(record));
    wait(*sent);
    EXPECT_EQ(sent->iosb.Status, STATUS_SUCCESS);
    ULONG word;
    std::memcpy(&word, record + 8, sizeof(word));
    EXPECT_EQ(word, ULONG(QB_IOCTL_STATUS_SUCCESS));
    EXPECT_EQ(requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsAllocated), 1u);

    // A request of the driver itself ends in its callback, with no record.
    struct Done
    {
        int calls = 0;
        NTSTATUS status = STATUS_PENDING;
    } done;
    QB_HOST_REQUEST drop;
    initDriverRequest(
        &drop, QB_OP_DROP_LINES, 0,
        [](PQB_HOST_REQUEST, PVOID context, NTSTATUS status) {
            ++static_cast<Done *>(context)->calls;
            static_cast<Done *>(context)->status = status;
        },
        &done);
    EXPECT_TRUE(submitToEngine(ctx, &drop));
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.status, STATUS_SUCCESS);
    expectBalanced();
    EXPECT_EQ(destroyEngine(&ctx->engine), STATUS_SUCCESS);
    freeAllTracked();
}

// ---- the engine drops a disk's lines ----

using enginetest::EngineTest;
using enginetest::TestRequest;

struct EngineDrop : EngineTest
{
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_EQ(start(1024), STATUS_SUCCESS);
        addDisk(0, 8192, {{0, 4096}});
        addDisk(1, 8192, {{0, 4096}});
        ASSERT_TRUE(attach(0));
        ASSERT_TRUE(attach(1));
    }
    NTSTATUS drop(UCHAR slot)
    {
        TestRequest request;
        request.init(QB_OP_DROP_LINES);
        request.host.destination.disk.slot = slot;
        submit(request);
        EXPECT_TRUE(request.done());
        return request.status;
    }
};

TEST_F(EngineDrop, OnlyTheNamedDisksLinesGoAndTheNextReadComesFromTheDisk)
{
    read(0, 0, 256);
    read(1, 0, 128);
    ASSERT_NE(lineOf(0, 0), nullptr);
    ASSERT_NE(lineOf(0, 128), nullptr);
    EXPECT_EQ(drop(0), STATUS_SUCCESS);
    EXPECT_EQ(lineOf(0, 0), nullptr);
    EXPECT_EQ(lineOf(0, 128), nullptr);
    EXPECT_NE(lineOf(1, 0), nullptr);

    // The disk changed behind the cache: the next read sees the change.
    enginetest::stampSector(diskIn(0)->bytes(5), 9, 5);
    device.clearDiskOps();
    auto again = read(0, 0, 8);
    EXPECT_EQ(tagsOf(*again, 0)[5], 9);
    EXPECT_FALSE(device.diskOps().empty());
    EXPECT_EQ(drop(7), STATUS_SUCCESS) << "a slot without a disk has nothing to drop";
    expectLinesMatchDisks();
}

TEST_F(EngineDrop, ALineBeingFilledIsDroppedAndItsReaderStillServed)
{
    device.timing = [](const QB_VRP &vrp) {
        return vrp.operation == QB_OP_READ ? enginetest::Timing::Held : enginetest::Timing::Inline;
    };
    auto r = read(0, 0, 8);
    ASSERT_EQ(device.heldCount(), 1u);
    EXPECT_EQ(drop(0), STATUS_SUCCESS);
    quiesce();
    EXPECT_TRUE(r->done());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(tagsOf(*r, 0), std::vector<int64_t>(8, 0));
    EXPECT_EQ(lineOf(0, 0), nullptr) << "what it read may be older than the command that followed";
}

// ---- through the whole stack: a command that changes the disk behind the cache ----

class CachedDiskCommand : public drvtest::CachedDiskFixture
{
  protected:
    // A command block without data, sent as an application's SCSI pass-through.
    NTSTATUS passThrough(const UCHAR (&cdb)[10])
    {
        SCSI_PASS_THROUGH spt{};
        spt.Length = sizeof(spt);
        spt.CdbLength = sizeof(cdb);
        spt.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
        spt.TimeOutValue = 10;
        std::memcpy(spt.Cdb, cdb, sizeof(cdb));
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SCSI_PASS_THROUGH, pc_->top(0), &spt, sizeof(spt),
                                                 &spt, sizeof(spt), FALSE, &done, &status);
        return irp ? call(irp, &done, &status) : STATUS_INSUFFICIENT_RESOURCES;
    }
};

TEST_F(CachedDiskCommand, AWriteSameDropsTheDisksCachedLinesSoTheNextReadSeesTheDisk)
{
    constexpr ULONGLONG kOffset = 2 << 20;
    constexpr size_t kLength = 128 << 10;
    fillImage(kOffset, kLength, 11);
    std::vector<UCHAR> first(kLength);
    ASSERT_EQ(hostRead(kOffset, &first), STATUS_SUCCESS);
    EXPECT_EQ(first, image(kOffset, kLength));

    // The command changes the disk without the cache seeing the data (the disk here does not know
    // WRITE SAME; its image changes as the command would change it).
    fillImage(kOffset, kLength, 99);
    const UCHAR writeSame[10] = {0x41, 0, 0, 0, 0x10, 0, 0, 0, 0x80, 0};
    passThrough(writeSame);

    plat::storage::DiskCounters before = disk().counters();
    std::vector<UCHAR> second(kLength);
    ASSERT_EQ(hostRead(kOffset, &second), STATUS_SUCCESS);
    EXPECT_EQ(second, image(kOffset, kLength)) << "a line kept what the disk held before the command";
    EXPECT_GT(disk().counters().readCommands, before.readCommands);
    EXPECT_TRUE(hostRequestsBalanced(ctx()));
}

} // namespace
