// A filter device in a booted machine: its PnP refusals and flags, its slot across a stop, and what
// happens to requests while its disk is held, locked or coming back. Where caching must run for a
// path to be taken, the test sets the running flag and the slot's attachment itself: there is no
// engine yet, so the engine gate refuses every request and the driver passes it down uncached.
#include "machine_fixture.h"

#include "device.h"
#include "device_io.h"
#include "host_request.h"
#include "identification.h"
#include "interception.h"
#include "workers.h"

#include "ntddscsi.h"
#include "plat/storage/driver_object.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace
{

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;
using drvtest::Srb;
using namespace std::chrono_literals;

struct FilterTest : ::testing::Test
{
    plat::ScopedVirtualClock virtualClock;
    plat::Clock &clock = plat::Clock::get();
    std::unique_ptr<PelmoraMachine> pc;
    PQB_DRV_CTX ctx = nullptr;
    PQB_DEV_CTX filter = nullptr;

    void SetUp() override
    {
        boot(MachineSettings{});
    }
    void boot(const MachineSettings &settings)
    {
        pc = std::make_unique<PelmoraMachine>(settings);
        ASSERT_TRUE(pc->boot());
        ctx = pc->driver();
        filter = pc->filter(0);
        ASSERT_NE(filter, nullptr);
    }
    void TearDown() override
    {
        if (!pc || !pc->machine().running())
            return;
        // Whatever a test pretended, the machine shuts down as one that never cached.
        if (ctx)
        {
            writeShared(&ctx->parameters.running, 0);
            writeShared(&ctx->cachedSlotMask, 0);
        }
        const plat::nt::LeakReport &report = pc->shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }

    // Caching runs and the disk is attached, as far as the interception can tell.
    void pretendCaching()
    {
        writeShared(&ctx->parameters.running, 1);
        orShared(&ctx->cachedSlotMask, 1u << filter->slot);
    }
    void settle()
    {
        clock.waitUntilIdle();
    }
    std::vector<UCHAR> seed(ULONG lba, ULONG blocks)
    {
        std::vector<UCHAR> bytes(blocks * 512);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<UCHAR>(lba * 31 + i * 13);
        EXPECT_EQ(pc->disk(0).store().write(uint64_t(lba) * 512, bytes.data(), bytes.size()), STATUS_SUCCESS);
        return bytes;
    }
};

TEST_F(FilterTest, QueryRemoveAndQueryStopOfADiskCarryingAPagingFileAreRefused)
{
    ASSERT_EQ(drvtest::notifyPagingFile(pc->top(0), true), STATUS_SUCCESS);
    EXPECT_EQ(filter->pnpFlags, static_cast<ULONG>(QB_PNP_PAGING));
    EXPECT_EQ(pc->pnp().removeDisk(pc->disk(0)), STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(pc->pnp().stopDisk(pc->disk(0)), STATUS_DEVICE_POWER_FAILURE);
    ASSERT_EQ(pc->stack(0).size(), 3u); // still there, still filtered
    // Without the paging file the disk may go.
    ASSERT_EQ(drvtest::notifyPagingFile(pc->top(0), false), STATUS_SUCCESS);
    EXPECT_EQ(filter->pnpFlags, 0u);
    EXPECT_EQ(pc->pnp().removeDisk(pc->disk(0)), STATUS_SUCCESS);
    EXPECT_EQ(ctx->presentSlotMask, 0u);
}

// A disk below the port drivers the driver knows is not foreign; below any other it is. Devices
// added here never start, so their slots come back when they are deleted, without a hardware
// release.
TEST_F(FilterTest, TheForeignPortFlagFollowsThePortDriverOfTheDisk)
{
    struct Case
    {
        const wchar_t *port;
        ULONG foreign;
    };
    PDRIVER_OBJECT pelmora = pc->pnp().loadedDriver(L"Pelmora");
    ASSERT_NE(pelmora, nullptr);
    for (const Case &c :
         {Case{L"\\Driver\\atapi", 0}, Case{L"\\Driver\\USBSTOR", 0}, Case{L"\\Driver\\sdbus", 0},
          Case{L"\\Driver\\storahci", 1}, Case{L"\\Driver\\atapix", 1}})
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.port)));
        PDRIVER_OBJECT port = nullptr;
        ASSERT_EQ(plat::storage::createDriverObject(c.port, nullptr, L"", &port), STATUS_SUCCESS);
        PDEVICE_OBJECT pdo = nullptr;
        ASSERT_EQ(IoCreateDevice(port, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &pdo), STATUS_SUCCESS);
        pdo->Flags &= ~DO_DEVICE_INITIALIZING;
        ASSERT_EQ(pelmora->DriverExtension->AddDevice(pelmora, pdo), STATUS_SUCCESS);
        PDEVICE_OBJECT added = pdo->AttachedDevice;
        ASSERT_NE(added, nullptr);
        PQB_DEV_CTX device = getDeviceContext(plat::wdf::frameworkDevice(added));
        EXPECT_EQ(device->foreignPort, c.foreign);
        EXPECT_GE(device->slot, 0);
        EXPECT_EQ(ctx->presentSlotMask, (1u << filter->slot) | (1u << device->slot));
        EXPECT_EQ(WdfCollectionGetCount(ctx->devices), 2u);
        drvtest::sendPnp(added, IRP_MN_REMOVE_DEVICE);
        EXPECT_EQ(ctx->presentSlotMask, 1u << filter->slot);
        EXPECT_EQ(WdfCollectionGetCount(ctx->devices), 1u);
        IoDeleteDevice(pdo);
        plat::storage::deleteDriverObject(port);
    }
}

TEST_F(FilterTest, ASynchronizeCacheWhileTheDiskIsHeldWaitsUntilItsIoResumes)
{
    pretendCaching();
    writeShared(&filter->detachedMask, 1u << filter->slot);
    auto flush = Srb::command({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0);
    flush->send(pc->filterObject(0));
    settle();
    EXPECT_FALSE(flush->completed()) << "went down while the disk was held";
    uint64_t flushes = pc->disk(0).counters().flushCommands;

    writeShared(&filter->detachedMask, 0);
    resumeDeviceIo(filter);
    EXPECT_EQ(flush->wait(), STATUS_SUCCESS);
    EXPECT_EQ(pc->disk(0).counters().flushCommands, flushes + 1); // passed down, uncached
}

TEST_F(FilterTest, APagingReadWhileTheDiskIsHeldGoesDownAtOnceAndAnOrdinaryReadWaits)
{
    std::vector<UCHAR> expected = seed(64, 8);
    pretendCaching();
    writeShared(&filter->detachedMask, 1u << filter->slot);
    auto ordinary = Srb::read10(64, 8);
    auto paging = Srb::read10(64, 8, 0x40000000); // the class driver's paging flag
    ordinary->send(pc->filterObject(0));
    paging->send(pc->filterObject(0));
    EXPECT_EQ(paging->wait(), STATUS_SUCCESS);
    EXPECT_EQ(paging->data(), expected);
    settle();
    EXPECT_FALSE(ordinary->completed());

    writeShared(&filter->detachedMask, 0);
    resumeDeviceIo(filter);
    EXPECT_EQ(ordinary->wait(), STATUS_SUCCESS);
    EXPECT_EQ(ordinary->data(), expected);
}

// The flush barrier waits until the cache's own SRBs in flight on the disk are back, counted by the
// device I/O layer; the test stands in for the last completions.
TEST_F(FilterTest, ALockQueueWhileCacheRequestsAreInFlightWaitsForTheLastOne)
{
    std::vector<UCHAR> expected = seed(128, 4);
    pretendCaching();
    writeShared(&filter->inFlight, 2);
    auto lock = Srb::function(SRB_FUNCTION_LOCK_QUEUE, SRB_FLAGS_BYPASS_LOCKED_QUEUE);
    lock->send(pc->filterObject(0));
    settle();
    EXPECT_FALSE(lock->completed());
    srbRequestDone(filter);
    settle();
    EXPECT_FALSE(lock->completed()) << "went down with a request still in flight";
    srbRequestDone(filter);
    EXPECT_EQ(lock->wait(), STATUS_SUCCESS);
    EXPECT_EQ(filter->inFlight, 0);

    // Until the unlock, ordinary SRBs wait; the unlock releases them.
    auto read = Srb::read10(128, 4);
    read->send(pc->filterObject(0));
    settle();
    EXPECT_FALSE(read->completed());
    auto unlock = Srb::function(SRB_FUNCTION_UNLOCK_QUEUE, SRB_FLAGS_BYPASS_LOCKED_QUEUE);
    unlock->send(pc->filterObject(0));
    EXPECT_EQ(unlock->wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->data(), expected);
    settle();
    EXPECT_EQ(filter->dispatchStopped, 0u);
    EXPECT_EQ(filter->stopCount, 0);
    EXPECT_EQ(filter->pendingContinuation, nullptr);
    EXPECT_TRUE(WDF_IO_QUEUE_READY(WdfIoQueueGetState(filter->internalControlQueue, nullptr, nullptr)));
}

// The order that hung a disk and its sleep: while the power path holds the driver's wait lock (so
// the replay worker cannot run), a barrier ends and asks for the queue's restart, and the next
// quiesce of the same hold finds the queue stopped and idle, with requests waiting, and takes that
// restart over. Its restart must give it back although the queue's state has not changed.
TEST_F(FilterTest, ARestartTakenByAQuiesceIsGivenBackWhenTheQueueStateIsUnchanged)
{
    std::vector<UCHAR> expected = seed(300, 4);
    pretendCaching();
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    ULONG first[QB_MAX_SLOTS] = {}, second[QB_MAX_SLOTS] = {};
    quiesceDispatch(ctx, first);
    ASSERT_TRUE(queueStoppedAndIdle(filter->internalControlQueue));
    auto read = Srb::read10(300, 4);
    read->send(pc->filterObject(0)); // waits in the stopped queue
    shutdownServed(filter);          // a barrier's end: the restart bit, for a worker that must wait
    restartDispatch(ctx, first);
    ASSERT_NE(ctx->restartMask & (1u << filter->slot), 0u);
    quiesceDispatch(ctx, second);
    EXPECT_EQ(second[filter->slot] & 0x8000, 0x8000u) << "the quiesce took the pending restart over";
    restartDispatch(ctx, second);
    EXPECT_NE(ctx->restartMask & (1u << filter->slot), 0u) << "the restart was lost";
    WdfWaitLockRelease(ctx->globalLock);
    ASSERT_EQ(read->wait(), STATUS_SUCCESS) << "the disk hangs";
    EXPECT_EQ(read->data(), expected);
    settle();
    EXPECT_TRUE(WDF_IO_QUEUE_READY(WdfIoQueueGetState(filter->internalControlQueue, nullptr, nullptr)));
    EXPECT_EQ(ctx->restartMask, 0u);
}

// A pass-through request reads the device's identity once: a hardware release that unlinks the
// identity while the request is being looked at (here, as its buffer is fetched) leaves it whole.
TEST_F(FilterTest, APassThroughKeepsTheIdentityItReadWhenTheDeviceLosesItMidRequest)
{
    PQB_DISK_IDENTITY identity = filter->identity;
    ASSERT_NE(identity, nullptr);
    struct
    {
        ATA_PASS_THROUGH_EX apt;
        UCHAR data[512];
    } record{};
    record.apt.Length = sizeof(record.apt);
    record.apt.AtaFlags = ATA_FLAGS_DATA_IN;
    record.apt.DataTransferLength = sizeof(record.data);
    record.apt.TimeOutValue = 10;
    record.apt.DataBufferOffset = offsetof(decltype(record), data);
    record.apt.CurrentTaskFile[ATA_TASKFILE_DEVICE_HEAD] = 0xA0;
    record.apt.CurrentTaskFile[ATA_TASKFILE_COMMAND] = 0xEC; // IDENTIFY DEVICE
    PQB_DEV_CTX device = filter;
    bool cleared = false;
    auto previous = plat::wdf::setRaceHook([device, &cleared](const char *point, WDFREQUEST) {
        if (!cleared && std::strcmp(point, "retrieving") == 0)
        {
            cleared = true;
            device->identity = nullptr;
        }
    });
    {
        drvtest::Control request(IOCTL_ATA_PASS_THROUGH, &record, sizeof(record), sizeof(record));
        request.send(pc->filterObject(0));
        request.wait();
    }
    plat::wdf::setRaceHook(previous);
    EXPECT_TRUE(cleared);
    filter->identity = identity; // for the hardware release at shutdown
}

// A SHUTDOWN is a flush the engine would serve; with the gate closed it goes down uncached, and its
// completion ends the barrier it started, so requests keep flowing afterwards.
TEST_F(FilterTest, AShutdownTheEngineGateRefusesGoesDownUncachedAndEndsItsBarrier)
{
    std::vector<UCHAR> expected = seed(200, 2);
    pretendCaching();
    uint64_t flushes = pc->disk(0).counters().flushCommands;
    auto shutdown = Srb::function(SRB_FUNCTION_SHUTDOWN);
    shutdown->send(pc->filterObject(0));
    EXPECT_EQ(shutdown->wait(), STATUS_SUCCESS);
    EXPECT_EQ(pc->disk(0).counters().flushCommands, flushes + 1);
    settle();
    EXPECT_EQ(filter->dispatchStopped, 0u);
    EXPECT_EQ(filter->stopCount, 0);
    auto read = Srb::read10(200, 2);
    read->send(pc->filterObject(0));
    EXPECT_EQ(read->wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->data(), expected);
}

// Two SHUTDOWNs meet: the second finds the first's stop of the queue still due and waits for that
// barrier's end. Caching stops before the end dispatches them again, so neither is a barrier any
// more and both go down uncached; the second's stop of dispatch must not outlive them, or every
// later SRB of the disk waits for a barrier that will never come.
TEST_F(FilterTest, AShutdownHeldBehindAnotherBarrierLeavesNoStopWhenCachingStopsFirst)
{
    std::vector<UCHAR> expected = seed(400, 2);
    pretendCaching();
    auto first = Srb::function(SRB_FUNCTION_SHUTDOWN);
    auto second = Srb::function(SRB_FUNCTION_SHUTDOWN);
    WDFQUEUE barrierQueue = filter->held[QB_HELD_BARRIER].queue;
    std::mutex lock;
    std::condition_variable changed;
    int held = 0;
    bool firstEnded = false;
    std::thread sender;
    PDEVICE_OBJECT target = pc->filterObject(0);
    PQB_DRV_CTX driver = ctx;
    auto previous = plat::wdf::setRaceHook([&](const char *point, WDFREQUEST request) {
        if (std::strcmp(point, "queued") != 0 || WdfRequestGetIoQueue(request) != barrierQueue)
            return;
        std::unique_lock<std::mutex> guard(lock);
        if (++held == 1)
        {
            // The first holds the queue's stop; the second comes now and waits behind it.
            sender = std::thread([&] { second->send(target); });
            changed.wait(guard, [&] { return held == 2; });
            writeShared(&driver->parameters.running, 0);
        }
        else if (held == 2)
        {
            changed.notify_all();
            // The first barrier ends before this one takes its stop of dispatch.
            changed.wait(guard, [&] { return firstEnded; });
        }
    });
    first->send(target);
    {
        std::lock_guard<std::mutex> guard(lock);
        firstEnded = true;
    }
    changed.notify_all();
    sender.join();
    plat::wdf::setRaceHook(previous);
    ASSERT_EQ(held, 2);
    settle();
    EXPECT_EQ(filter->dispatchStopped, 0u) << "dispatch stopped with no barrier to end it";
    EXPECT_EQ(filter->stopCount, 0);
    if (filter->dispatchStopped)
        shutdownServed(filter); // lets the held SRBs go, so the test ends
    EXPECT_EQ(first->wait(), STATUS_SUCCESS);
    EXPECT_EQ(second->wait(), STATUS_SUCCESS);
    auto read = Srb::read10(400, 2);
    read->send(target);
    EXPECT_EQ(read->wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->data(), expected);
}

// After a resume the device-state worker looks at the disk again before queued requests go; a disk
// it cannot identify goes on uncached rather than staying held.
TEST_F(FilterTest, AReevaluationAfterAResumeLetsTheIoOfADiskConfiguredForNothingGoOnUncached)
{
    pretendCaching();
    writeShared(&filter->detachedMask, 1u << filter->slot);
    auto flush = Srb::command({SCSIOP_SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0);
    flush->send(pc->filterObject(0));
    settle();
    ASSERT_FALSE(flush->completed());
    deferDeviceState(ctx, filter);
    EXPECT_EQ(flush->wait(), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(filter->detachedMask, 0u);
    EXPECT_EQ(filter->sendLock.flag, 0u);
    EXPECT_NE(filter->identity, nullptr); // refreshed, and still matches no configured disk
}

TEST_F(FilterTest, AKickLeavesADiskAloneWhileItsSendLockWordIsHeld)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = filter->ioTarget;
    WDFREQUEST queued;
    ASSERT_EQ(WdfRequestCreate(&attributes, filter->ioTarget, &queued), STATUS_SUCCESS);
    ASSERT_EQ(pushLockedQueue(&filter->vrpQueue, queued), STATUS_SUCCESS);
    writeShared(&filter->sendLock.flag, 1);
    EXPECT_EQ(kickDisk(filter), 0u);
    EXPECT_EQ(filter->vrpQueue.count, 1u); // nothing was sent
    EXPECT_EQ(filter->inFlight, 0);
    writeShared(&filter->sendLock.flag, 0);
    ASSERT_EQ(popLockedQueue(&filter->vrpQueue), queued);
    WdfObjectDelete(queued);
}

// A PnP stop releases the slot and, while caching runs, purges the dispatch queues; the start that
// follows must bring both back, or the disk class driver's own start requests find the filter closed.
TEST_F(FilterTest, APnpStopAndStartGiveTheDiskItsSlotAndItsQueuesBack)
{
    std::vector<UCHAR> expected = seed(300, 8);
    for (bool caching : {false, true})
    {
        SCOPED_TRACE(caching ? "caching runs" : "caching off");
        if (caching)
            pretendCaching();
        ASSERT_EQ(pc->pnp().stopDisk(pc->disk(0)), STATUS_SUCCESS);
        EXPECT_EQ(filter->slot, -1);
        EXPECT_EQ(ctx->presentSlotMask, 0u);
        EXPECT_EQ(WdfCollectionGetCount(ctx->devices), 0u);
        writeShared(&ctx->parameters.running, 0);
        writeShared(&ctx->cachedSlotMask, 0);

        ASSERT_EQ(pc->pnp().startDisk(pc->disk(0)), STATUS_SUCCESS);
        ASSERT_GE(filter->slot, 0);
        EXPECT_EQ(ctx->presentSlotMask, 1u << filter->slot);
        EXPECT_EQ(slotDevice(ctx, filter->slot), filter);
        EXPECT_EQ(WdfCollectionGetCount(ctx->devices), 1u);
        auto read = Srb::read10(300, 8);
        read->send(pc->filterObject(0));
        EXPECT_EQ(read->wait(), STATUS_SUCCESS);
        EXPECT_EQ(read->data(), expected);
    }
}

// The configured entry of a disk that goes away is absent from then on, but still configured: the
// disk is recognised when it comes back.
TEST_F(FilterTest, ASurpriseRemovalMarksTheConfiguredEntryAbsentWithoutForgettingIt)
{
    static char identifier[] = "SATA    Disk            0001";
    QB_CONFIGURED_DEVICE &entry = ctx->configuredDevices[0];
    entry.index = 0;
    entry.slot = filter->slot;
    entry.dirty = 0;
    entry.kindFlags = 0x108000;
    entry.identifier.Buffer = identifier;
    entry.identifier.Length = entry.identifier.MaximumLength = sizeof(identifier) - 1;
    PQB_DISK_IDENTITY identity = &ctx->identities[filter->slot];
    identity->configuredEntry = &entry;
    filter->identity = identity;

    ASSERT_EQ(pc->pnp().surpriseRemove(pc->disk(0)), STATUS_SUCCESS);
    EXPECT_EQ(entry.slot, -1);
    EXPECT_EQ(entry.index, 0);
    EXPECT_EQ(entry.dirty, 0u);
    EXPECT_EQ(entry.kindFlags, 0x108000u);
    EXPECT_EQ(entry.identifier.Length, sizeof(identifier) - 1);
    EXPECT_EQ(ctx->presentSlotMask, 0u);
    EXPECT_EQ(pc->pnp().completeRemoval(pc->disk(0)), STATUS_SUCCESS);
}

struct DelayedStart : FilterTest
{
    void SetUp() override
    {
        MachineSettings settings;
        settings.parameters = {{L"Value", 1}, {L"Delay", 75}, {L"Delay_at_s4", 0}};
        boot(settings);
    }
};

// Hibernating while the start delay runs, with no resume delay configured: the delay starts again
// after the resume, and caching is still tried when it has passed.
TEST_F(DelayedStart, AHibernationDuringThePendingStartDelayKeepsIt)
{
    settle();
    clock.advance(10s);
    settle();
    plat::Ticks before = clock.now();
    ASSERT_EQ(pc->pnp().setSystemPowerState(PowerSystemHibernate), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(workerPeriod(&ctx->delayedStartWorker), 0u); // no start while the system is away
    EXPECT_EQ(ctx->parameters.resumeDelay, 75u);
    ASSERT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    settle();
    ASSERT_EQ(clock.now(), before) << "the power transitions took virtual time";
    EXPECT_EQ(ctx->parameters.startDelay, 75u);
    EXPECT_EQ(ctx->parameters.resumeDelay, 0u);
    EXPECT_EQ(workerPeriod(&ctx->delayedStartWorker), 75000u);

    clock.advance(74s);
    settle();
    EXPECT_EQ(ctx->parameters.startDelay, 75u);
    EXPECT_EQ(ctx->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 0);
    clock.advance(1s);
    settle();
    EXPECT_EQ(ctx->parameters.startDelay, 0u);
    EXPECT_EQ(ctx->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 1);
}

TEST_F(DelayedStart, ASleepDuringThePendingStartDelayKeepsItToo)
{
    settle();
    ASSERT_EQ(pc->pnp().setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    settle();
    EXPECT_EQ(ctx->parameters.startDelay, 75u);
    EXPECT_EQ(workerPeriod(&ctx->delayedStartWorker), 75000u);
}

// A direct pass-through buffer is locked in the caller's context when the request arrives and is
// unlocked however the request ends, before its owner sees the end.
struct DirectPassThrough : FilterTest
{
    PEPROCESS process = plat::nt::createProcess(4711, false, nullptr);
    alignas(4096) UCHAR user[4096] = {};
    struct Record
    {
        SCSI_PASS_THROUGH_DIRECT sptd;
        UCHAR sense[32];
    } record{};

    void SetUp() override
    {
        FilterTest::SetUp();
        plat::nt::addUserRegion(process, user, sizeof(user), true);
        record.sptd.Length = sizeof(record.sptd);
        record.sptd.CdbLength = 10;
        record.sptd.SenseInfoLength = sizeof(record.sense);
        record.sptd.SenseInfoOffset = offsetof(Record, sense);
        record.sptd.DataIn = SCSI_IOCTL_DATA_IN;
        record.sptd.DataTransferLength = sizeof(user);
        record.sptd.DataBuffer = user;
        const UCHAR read[10] = {SCSIOP_READ, 0, 0, 0, 0, 16, 0, 0, 8, 0}; // 8 blocks at LBA 16
        std::memcpy(record.sptd.Cdb, read, sizeof(read));
    }
    void TearDown() override
    {
        EXPECT_EQ(plat::nt::lockedRegionCount(process), 0u);
        EXPECT_TRUE(plat::nt::removeUserRegion(process, user));
        plat::nt::destroyProcess(process);
        FilterTest::TearDown();
    }
};

TEST_F(DirectPassThrough, ItsBufferIsUnlockedWhenTheRequestCompletes)
{
    std::vector<UCHAR> expected = seed(16, 8);
    drvtest::Control request(IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, sizeof(record), sizeof(record),
                             process);
    request.send(pc->top(0));
    EXPECT_EQ(request.wait(), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(user, user + sizeof(user)), expected);
    EXPECT_EQ(plat::nt::lockedRegionCount(process), 0u);
}

TEST_F(DirectPassThrough, ItsBufferIsUnlockedWhenTheRequestIsCancelledWhileHeld)
{
    pretendCaching();
    writeShared(&filter->detachedMask, 1u << filter->slot);
    drvtest::Control request(IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, sizeof(record), sizeof(record),
                             process);
    request.send(pc->filterObject(0));
    settle();
    ASSERT_FALSE(request.completed());
    EXPECT_EQ(plat::nt::lockedRegionCount(process), 1u); // locked once, at arrival
    EXPECT_TRUE(request.cancel());
    EXPECT_EQ(request.wait(), STATUS_CANCELLED);
    EXPECT_EQ(plat::nt::lockedRegionCount(process), 0u);
}

TEST_F(DirectPassThrough, ItsBufferIsUnlockedWhenTheFilterRefusesTheRequest)
{
    // A filter whose hardware is gone takes no request; this one arrives after the release.
    pretendCaching();
    stopDispatch(filter);
    drvtest::Control request(IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, sizeof(record), sizeof(record),
                             process);
    request.send(pc->filterObject(0));
    EXPECT_EQ(request.wait(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(plat::nt::lockedRegionCount(process), 0u);
    // The queues open again, as a start after the release opens them.
    EvtDevicePrepareHardware(filter->device, nullptr, nullptr);
}

} // namespace
