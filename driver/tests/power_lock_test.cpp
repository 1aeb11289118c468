// A disk's power-down while the disk class driver holds the port's queue locked for it: the class
// driver locks the queue, flushes, passes the D-IRP down and unlocks only once the D-IRP is back, and
// the filter's D0 exit drains the engine inside that window. The order that makes the drain meet the
// lock is forced here: caching starts after the filter has seen the sleep's system IRP (so the disk
// is still cached when its D-IRP comes), and requests reach the filter right after the lock-queue SRB
// has locked the port's queue. Each must end with the right data, and the power-down must end; a
// watchdog fails the test rather than letting it hang. The end of a lock, under a drain, is here too,
// and the identification of a disk by a control request inside the window and after the power-down.
#include "driver_test_support.h"
#include "machine_fixture.h"

#include "cache_control.h"
#include "control_operations.h"
#include "device.h"
#include "device_io.h"
#include "identification.h"
#include "interception.h"
#include "memory_size.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace
{

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;
using drvtest::Srb;
using namespace std::chrono_literals;

constexpr ULONG kL1Kb = 16384;
constexpr USHORT kBlocks = 64;
constexpr ULONG kBytes = kBlocks * 512;
constexpr ULONG kPassThroughLba = 4096;
constexpr ULONG kReadLba = 8192;
constexpr ULONG kWriteLba = 12288;
// A bound on what must end, not a measure: far beyond any sound run.
constexpr auto kStuck = 120s;

// The port driver's own dispatch routines, wrapped for the one PDO under test. The wrappers go in while
// the disk is idle and stay for the machine's life (once their hooks have run they only pass IRPs on):
// the driver object's routines change while nothing calls them.
struct PortHooks
{
    PDEVICE_OBJECT pdo = nullptr;
    PDRIVER_DISPATCH power = nullptr;
    PDRIVER_DISPATCH scsi = nullptr;
    std::function<void()> atSleep;   // when the sleep's system set-power IRP reaches the PDO
    std::function<void()> afterLock; // right after the PDO has locked its queue
};
PortHooks g_hooks;

NTSTATUS hookedPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (device == g_hooks.pdo && stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == SystemPowerState &&
        stack->Parameters.Power.State.SystemState == PowerSystemSleeping3 && g_hooks.atSleep)
        std::exchange(g_hooks.atSleep, nullptr)();
    return g_hooks.power(device, irp);
}

NTSTATUS hookedScsi(PDEVICE_OBJECT device, PIRP irp)
{
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    // Read before the call: the IRP may be gone once it returns.
    bool lock = device == g_hooks.pdo && srb && srb->Function == SRB_FUNCTION_LOCK_QUEUE;
    NTSTATUS status = g_hooks.scsi(device, irp);
    if (lock && g_hooks.afterLock)
        std::exchange(g_hooks.afterLock, nullptr)();
    return status;
}

class PowerDownUnderLock : public ::testing::Test
{
  protected:
    // Disk 0 is configured and cached; any other disk is present and uncached.
    explicit PowerDownUnderLock(size_t disks = 1) : disks_(disks)
    {
    }
    void SetUp() override
    {
        MachineSettings settings;
        settings.disks.assign(disks_, {"hdd", 64ULL << 20});
        settings.parameters = {{L"Value", 1}, {L"Delay", 0}, {L"L1_capable_in_kb", kL1Kb}};
        pc = std::make_unique<PelmoraMachine>(settings);
        ASSERT_TRUE(pc->boot());
        std::string identifier = identifierOf(0);
        ASSERT_FALSE(identifier.empty());
        ASSERT_TRUE(pc->shutdown().clean());
        drvtest::configureDisk(pc->folder(), 0, std::wstring(identifier.begin(), identifier.end()));
        ASSERT_TRUE(pc->boot());
        ASSERT_TRUE(slotAttached(pc->driver(), pc->filter(0)->slot));
    }
    void setL1(ULONG kb)
    {
        PQB_DRV_CTX ctx = pc->driver();
        WdfWaitLockAcquire(ctx->controlDevice->waitLock, nullptr);
        EXPECT_EQ(applyL1Size(ctx, kb), ULONG(QB_IOCTL_STATUS_SUCCESS));
        WdfWaitLockRelease(ctx->controlDevice->waitLock);
    }
    std::string identifierOf(size_t disk)
    {
        PQB_DISK_IDENTITY identity = deviceIdentity(pc->filter(disk));
        return identity ? std::string(identity->identifier.Buffer, identity->identifier.Length)
                        : std::string();
    }
    // The disk must be identified anew, as a failed identification leaves it.
    void forgetIdentity(size_t disk)
    {
        PQB_DRV_CTX ctx = pc->driver();
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        releaseIdentity(pc->filter(disk), pc->filter(disk)->identity);
        WdfWaitLockRelease(ctx->globalLock);
        ASSERT_EQ(deviceIdentity(pc->filter(disk)), nullptr);
    }
    // Caching stops, and the disk it had cached must be identified anew when it starts again.
    void stopCachingAndForgetDisk()
    {
        setL1(0);
        ASSERT_FALSE(cachingRuns(pc->driver()));
        // The stop's quiesce has the replay worker start the SRB queue again, under the driver's wait
        // lock: done here, so the sleep's lock-queue SRB (and a hook on it) is not dispatched there.
        replayWork(pc->driver());
        forgetIdentity(0);
    }
    // The devices query of a client, under the locks its dispatch takes: the number of disks listed.
    ULONG queryDevices()
    {
        PQB_DRV_CTX ctx = pc->driver();
        std::vector<UCHAR> records(sizeof(QB_DEVICE_INFO) * QB_MAX_SLOTS * 2);
        WdfWaitLockAcquire(ctx->controlDevice->waitLock, nullptr);
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        ULONG count = getDevicesInfo(ctx, records.data(), QB_MAX_SLOTS * 2);
        WdfWaitLockRelease(ctx->globalLock);
        WdfWaitLockRelease(ctx->controlDevice->waitLock);
        return count;
    }
    // The resume has the device-state worker look at the disks again, and nothing is sent to a disk
    // until it has: run here, to its end. Stopping the worker lets a run in progress end first.
    void reevaluateDisks()
    {
        PQB_DRV_CTX ctx = pc->driver();
        stopWorker(&ctx->deviceStateWorker);
        deviceStateWork(ctx);
        ASSERT_TRUE(startWorker(&ctx->deviceStateWorker, runWorkerLoop, deviceStateWork, 0, ctx));
    }
    // A sleep with `inSleep` run once the disks have powered down, then the resume, each bounded;
    // the resume's re-evaluation of the disks is run to its end.
    void sleepAndResume(const std::string &what, const std::function<void()> &inSleep)
    {
        g_hooks = PortHooks{};
        g_hooks.pdo = pc->stack(0).front(); // the watchdog's unlock goes there
        bounded("the sleep",
                [&] { EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS); });
        bounded(what + " in the sleep", inSleep);
        bounded("the resume",
                [&] { EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS); });
        reevaluateDisks();
    }
    void hook()
    {
        g_hooks.pdo = pc->stack(0).front();
        PDRIVER_OBJECT port = g_hooks.pdo->DriverObject;
        g_hooks.power = port->MajorFunction[IRP_MJ_POWER];
        g_hooks.scsi = port->MajorFunction[IRP_MJ_SCSI];
        port->MajorFunction[IRP_MJ_POWER] = hookedPower;
        port->MajorFunction[IRP_MJ_SCSI] = hookedScsi;
    }

    std::string describe()
    {
        PQB_DRV_CTX ctx = pc->driver();
        PQB_DEV_CTX d = pc->filter(0);
        std::ostringstream out;
        out << "engine requests submitted " << requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsSubmitted)
            << ", completed " << requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsCompleted)
            << "; dispatch stopped " << readShared(&d->dispatchStopped) << ", stop requested "
            << readShared(&d->stopRequested) << ", VRPs queued " << readShared(&d->vrpQueue.count)
            << ", in flight " << readShared(&d->inFlight) << ", detached 0x" << std::hex
            << readShared(&d->detachedMask) << std::dec << ", power S" << readShared(&d->systemPowerState) - 1
            << " D" << readShared(&d->devicePowerState) - 1 << " framework D"
            << readShared(&d->frameworkPowerState) - 1;
        return out.str();
    }

    // Runs `body` on a thread of its own and fails, rather than hangs, when it does not end. A stuck
    // power-down is freed as its lock's owner would free it (the port's queue unlocked, the filter's
    // dispatch started), so the test ends failed; when even that does not free it, the process ends.
    template <class F> void bounded(const std::string &what, F body)
    {
        std::mutex lock;
        std::condition_variable changed;
        bool ended = false;
        std::thread runner([&] {
            body();
            std::lock_guard<std::mutex> guard(lock);
            ended = true;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, kStuck, [&] { return ended; }))
        {
            ADD_FAILURE() << what << " never ended: " << describe();
            auto unlock = Srb::function(SRB_FUNCTION_UNLOCK_QUEUE, SRB_FLAGS_BYPASS_LOCKED_QUEUE);
            unlock->send(g_hooks.pdo);
            writeShared(&pc->filter(0)->dispatchStopped, 0);
            vrpKick();
            if (!changed.wait_for(guard, kStuck, [&] { return ended; }))
            {
                std::fprintf(stderr, "%s is still stuck after the queues were freed\n", what.c_str());
                std::fflush(nullptr);
                std::_Exit(1);
            }
        }
        guard.unlock();
        runner.join();
    }

    // A pass-through read's answer: good, whole, and the disk's data.
    static void expectPassThroughData(const drvtest::Control &request, const std::vector<UCHAR> &expected)
    {
        auto answer = reinterpret_cast<const SCSI_PASS_THROUGH *>(request.output());
        EXPECT_EQ(answer->ScsiStatus, SCSISTAT_GOOD);
        ASSERT_EQ(answer->DataTransferLength, kBytes);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), request.output() + answer->DataBufferOffset))
            << "the pass-through read differs from the disk";
    }
    // Called once the requests' IRPs, which are the test's, are freed.
    void expectCleanShutdown()
    {
        const plat::nt::LeakReport &report = pc->shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }

    std::unique_ptr<PelmoraMachine> pc;

  private:
    size_t disks_;
};

class PowerDownBesideAnUncachedDisk : public PowerDownUnderLock
{
  protected:
    PowerDownBesideAnUncachedDisk() : PowerDownUnderLock(2)
    {
    }
};

// The requests that arrive right after the lock: a pass-through read, which the filter serves from
// the engine; and a read and a write-through write as SRBs, which wait while the filter's dispatch
// is stopped. The power-down drains what the engine took: none of it may wait for the unlock.
TEST_F(PowerDownUnderLock, RequestsArrivingAfterTheLockNeitherHoldOffTheDrainNorGetLost)
{
    PQB_DRV_CTX ctx = pc->driver();
    std::vector<UCHAR> pattern(kBytes);
    for (ULONG i = 0; i < kBytes; ++i)
        pattern[i] = static_cast<UCHAR>(i * 13 + 5);
    std::vector<UCHAR> passThroughExpected(kBytes), readExpected(kBytes);
    ASSERT_EQ(pc->disk(0).store().write(ULONGLONG(kPassThroughLba) * 512, pattern.data(), kBytes),
              STATUS_SUCCESS);
    std::reverse(pattern.begin(), pattern.end());
    ASSERT_EQ(pc->disk(0).store().write(ULONGLONG(kReadLba) * 512, pattern.data(), kBytes), STATUS_SUCCESS);
    ASSERT_EQ(pc->disk(0).store().read(ULONGLONG(kPassThroughLba) * 512, passThroughExpected.data(), kBytes),
              STATUS_SUCCESS);
    readExpected = pattern;
    std::vector<UCHAR> written(kBytes);
    for (ULONG i = 0; i < kBytes; ++i)
        written[i] = static_cast<UCHAR>(i * 7 + 1);

    setL1(0);
    ASSERT_FALSE(cachingRuns(ctx));
    bool cachedInSleep = false;
    std::vector<UCHAR> record = drvtest::passThroughReadRecord(kPassThroughLba, kBlocks);
    auto size = static_cast<ULONG>(record.size());
    auto passThrough = std::make_unique<drvtest::Control>(IOCTL_SCSI_PASS_THROUGH, record.data(), size, size);
    auto read = Srb::read10(kReadLba, kBlocks);
    auto write = Srb::write10(kWriteLba, kBlocks, written.data());
    bool delivered = false;
    hook();
    // A cache start that comes after the filter's part of the sleep, as a control request could.
    g_hooks.atSleep = [&] {
        setL1(kL1Kb);
        cachedInSleep = slotAttached(ctx, pc->filter(0)->slot);
    };
    g_hooks.afterLock = [&] {
        PDEVICE_OBJECT top = pc->top(0);
        passThrough->send(top);
        read->send(top);
        write->send(top);
        delivered = true;
    };

    bounded("the sleep",
            [&] { EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS); });
    EXPECT_TRUE(cachedInSleep) << "the cache did not start inside the sleep";
    EXPECT_TRUE(delivered) << "no lock-queue SRB reached the port";
    bounded("the resume", [&] {
        EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(passThrough->wait(), STATUS_SUCCESS);
        EXPECT_EQ(read->wait(), STATUS_SUCCESS);
        EXPECT_EQ(write->wait(), STATUS_SUCCESS);
    });

    expectPassThroughData(*passThrough, passThroughExpected);
    EXPECT_EQ(read->data(), readExpected) << "the SRB read differs from the disk";
    std::vector<UCHAR> onDisk(kBytes);
    ASSERT_EQ(pc->disk(0).store().read(ULONGLONG(kWriteLba) * 512, onDisk.data(), kBytes), STATUS_SUCCESS);
    EXPECT_EQ(onDisk, written) << "the disk lacks the write";
    EXPECT_TRUE(slotAttached(ctx, pc->filter(0)->slot)) << "the disk is not cached after the resume";

    passThrough.reset();
    read.reset();
    write.reset();
    expectCleanShutdown();
}

// A request the engine queued for the disk while a locked queue kept the filter's dispatch stopped
// goes once the unlock is back, though a drain holds the driver's wait lock meanwhile (here the
// test holds it), so no replay can run: the drain may be waiting for just that request.
TEST_F(PowerDownUnderLock, WhatTheEngineQueuedBehindTheLockGoesAtTheUnlockDuringADrain)
{
    PQB_DRV_CTX ctx = pc->driver();
    PQB_DEV_CTX d = pc->filter(0);
    PDEVICE_OBJECT top = pc->top(0);
    g_hooks = PortHooks{};
    g_hooks.pdo = pc->stack(0).front(); // the watchdog's unlock goes there
    std::vector<UCHAR> expected(kBytes);
    ASSERT_EQ(pc->disk(0).store().read(ULONGLONG(kPassThroughLba) * 512, expected.data(), kBytes),
              STATUS_SUCCESS);

    auto lock =
        Srb::function(SRB_FUNCTION_LOCK_QUEUE, SRB_FLAGS_BYPASS_LOCKED_QUEUE | SRB_FLAGS_NO_QUEUE_FREEZE);
    lock->send(top);
    ASSERT_EQ(lock->wait(), STATUS_SUCCESS);
    ASSERT_EQ(readShared(&d->dispatchStopped), 1u);
    // The lock's barrier has the replay worker start the SRB queue again; done here as well, so the
    // unlock does not wait in a stopped queue behind the wait lock the test is about to hold.
    replayWork(ctx);
    std::vector<UCHAR> record = drvtest::passThroughReadRecord(kPassThroughLba, kBlocks);
    auto size = static_cast<ULONG>(record.size());
    auto passThrough = std::make_unique<drvtest::Control>(IOCTL_SCSI_PASS_THROUGH, record.data(), size, size);
    passThrough->send(top);
    EXPECT_FALSE(passThrough->completed());
    EXPECT_EQ(readShared(&d->vrpQueue.count), 1u) << "the read's fill is not queued behind the lock";

    auto unlock = Srb::function(SRB_FUNCTION_UNLOCK_QUEUE, SRB_FLAGS_BYPASS_LOCKED_QUEUE);
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    unlock->send(top);
    bounded("the pass-through read", [&] { EXPECT_EQ(passThrough->wait(), STATUS_SUCCESS); });
    WdfWaitLockRelease(ctx->globalLock);
    EXPECT_EQ(unlock->wait(), STATUS_SUCCESS);

    expectPassThroughData(*passThrough, expected);
    passThrough.reset();
    lock.reset();
    unlock.reset();
    expectCleanShutdown();
}

// A SHUTDOWN that reaches the filter right after the lock is served by the engine and ends the
// filter's stop of dispatch, though the port's queue stays locked; a read right after it goes to the
// engine, and its fill to the disk. Neither may wait at the port for the unlock that comes only after
// the power-down whose drain waits for them.
TEST_F(PowerDownUnderLock, AShutdownAndAReadAfterTheLockDoNotWaitForTheUnlock)
{
    PQB_DRV_CTX ctx = pc->driver();
    std::vector<UCHAR> expected(kBytes);
    ASSERT_EQ(pc->disk(0).store().read(ULONGLONG(kReadLba) * 512, expected.data(), kBytes), STATUS_SUCCESS);
    setL1(0);
    ASSERT_FALSE(cachingRuns(ctx));
    auto shutdown = Srb::function(SRB_FUNCTION_SHUTDOWN);
    auto read = Srb::read10(kReadLba, kBlocks);
    bool delivered = false;
    hook();
    g_hooks.atSleep = [&] { setL1(kL1Kb); };
    g_hooks.afterLock = [&] {
        shutdown->send(pc->top(0));
        read->send(pc->top(0));
        delivered = true;
    };
    bounded("the sleep",
            [&] { EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS); });
    EXPECT_TRUE(delivered) << "no lock-queue SRB reached the port";
    bounded("the resume", [&] {
        EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(shutdown->wait(), STATUS_SUCCESS);
        EXPECT_EQ(read->wait(), STATUS_SUCCESS);
    });
    EXPECT_EQ(read->data(), expected) << "the SRB read differs from the disk";
    shutdown.reset();
    read.reset();
    expectCleanShutdown();
}

// A cache start right after the lock whose disk must be identified anew: the identification's SCSI
// commands go inside the window, past the lock, while the disk is still powered; the power-down that
// follows waits for the start's lock, and then drains and detaches the disk it attached.
TEST_F(PowerDownUnderLock, ACacheStartAfterTheLockIdentifiesTheDiskInsideTheWindow)
{
    PQB_DRV_CTX ctx = pc->driver();
    std::string identifier = identifierOf(0);
    ASSERT_NO_FATAL_FAILURE(stopCachingAndForgetDisk());
    bool cachedInWindow = false;
    hook();
    g_hooks.afterLock = [&] {
        setL1(kL1Kb);
        cachedInWindow = slotAttached(ctx, pc->filter(0)->slot);
    };
    bounded("the sleep",
            [&] { EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS); });
    EXPECT_TRUE(cachedInWindow) << "the disk was not identified and cached inside the window";
    bounded("the resume",
            [&] { EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS); });
    reevaluateDisks();
    EXPECT_EQ(identifierOf(0), identifier);
    EXPECT_TRUE(slotAttached(ctx, pc->filter(0)->slot)) << "the disk is not cached after the resume";
    expectCleanShutdown();
}

// A client's devices query in a sleep, after the disks have powered down, finds a disk that must be
// identified anew. Nothing goes to a disk in D3 until the resume, and the resume of the cached disk
// waits for the driver's wait lock that the query holds: the query must not wait for the disk. Once
// the disk is back, the next query identifies and lists it.
TEST_F(PowerDownBesideAnUncachedDisk, ADevicesQueryInASleepDoesNotWaitForAPoweredDownDisk)
{
    std::string identifier = identifierOf(1);
    ASSERT_FALSE(identifier.empty());
    forgetIdentity(1);
    ULONG inSleep = 0;
    sleepAndResume("the devices query", [&] { inSleep = queryDevices(); });
    EXPECT_EQ(inSleep, 1u) << "only the identified disk can be listed while the other sleeps";
    EXPECT_EQ(queryDevices(), 2u);
    EXPECT_EQ(identifierOf(1), identifier);
    EXPECT_TRUE(slotAttached(pc->driver(), pc->filter(0)->slot))
        << "the cached disk is not cached after the resume";
    expectCleanShutdown();
}

// A cache start in a sleep, after the disk has powered down, whose disk must be identified anew: the
// start does not wait for the disk (it holds the driver's wait lock, which the resume may need); once
// the disk is back, the next identification (here a client's query) caches it.
TEST_F(PowerDownUnderLock, ACacheStartInASleepDoesNotWaitForAPoweredDownDisk)
{
    PQB_DRV_CTX ctx = pc->driver();
    std::string identifier = identifierOf(0);
    ASSERT_NO_FATAL_FAILURE(stopCachingAndForgetDisk());
    bool attachedInSleep = true;
    sleepAndResume("the cache start", [&] {
        setL1(kL1Kb);
        attachedInSleep = slotAttached(ctx, pc->filter(0)->slot);
    });
    EXPECT_TRUE(cachingRuns(ctx));
    EXPECT_FALSE(attachedInSleep) << "a disk in D3 was identified";
    EXPECT_EQ(queryDevices(), 1u);
    EXPECT_EQ(identifierOf(0), identifier);
    EXPECT_TRUE(slotAttached(ctx, pc->filter(0)->slot)) << "the disk is not cached after the resume";
    expectCleanShutdown();
}

} // namespace
