// Sleep, hibernation, cache stops and starts and L1 resizes, in an order a seed draws, while
// threads send two cached disks every kind of I/O the filter intercepts: class reads and writes,
// SRBs of their own, SCSI pass-through reads and flushes. Every request and every transition ends:
// one that does not is reported with the state of each disk's queues, instead of hanging the test.
// Every successful read returns what the model of its region holds, and at the end every region on
// the disk equals its model. PELMORA_SEED replays one seed.
#include "driver_test_support.h"
#include "machine_fixture.h"

#include "cache_control.h"
#include "memory_size.h"
#include "workers.h"

#include "ntddscsi.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace
{

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;
using drvtest::Srb;
using namespace std::chrono_literals;

constexpr ULONG kChunkBlocks = 64;
constexpr ULONG kChunk = kChunkBlocks * 512;
constexpr ULONG kRegion = 2 << 20;
constexpr ULONG kChunks = kRegion / kChunk;
constexpr ULONG kPhaseOps = 8;
constexpr ULONG kSteps = 16;
// What must end is given this long before it counts as stuck: a bound, not a measure, far beyond
// any sound run even under ThreadSanitizer.
constexpr auto kStuck = 180s;

enum Kind : int
{
    kClassWrite,
    kSrbWrite,
    kClassRead,
    kSrbRead,
    kPassThroughRead,
    kFlush,
    kKinds,
    // Barriers: the filter stops the disk's dispatch around each, as a power transition does.
    kSrbFlush = kKinds,
    kSrbShutdown,
    kKindsWithBarriers
};
const char *const kKindNames[] = {"class write", "SRB write", "class read", "SRB read",
                                  "pass-through read", "flush", "SRB flush", "SRB shutdown"};

// Odd while a transition runs: a request whose count is even and unchanged from its start to its
// end saw none, and must succeed.
std::atomic<ULONG> g_epoch{0};

// What the watchdog waits for changes only with a note, so no change is missed.
struct Progress
{
    std::mutex lock;
    std::condition_variable changed;

    void note()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
        }
        changed.notify_all();
    }
    // False when `done` still does not hold after the bound.
    template <class F> bool waitUntil(F done)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kStuck, done);
    }
};

struct Worker
{
    PelmoraMachine *pc = nullptr;
    Progress *progress = nullptr;
    size_t disk = 0;
    ULONG index = 0;
    unsigned seed = 0;
    bool barriers = false;
    std::vector<UCHAR> expected; // the region as the disk should hold it
    std::vector<bool> unknown;   // chunks a failed write may or may not have changed
    std::atomic<ULONG> ops{0};
    std::atomic<int> current{-1}; // the kind of the request in flight
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::vector<std::string> faults;
    NTSTATUS lastStatus = STATUS_SUCCESS;

    ULONG firstLba() const
    {
        return index * (kRegion / 512);
    }
    ULONGLONG base() const
    {
        return ULONGLONG(firstLba()) * 512;
    }

    void run()
    {
        std::mt19937 random(seed);
        std::vector<UCHAR> buffer(kChunk);
        for (ULONG seq = 0; !stop; ++seq)
        {
            ULONG chunk = random() % kChunks;
            int kind = static_cast<int>(random() % (barriers ? kKindsWithBarriers : kKinds));
            ULONG lba = firstLba() + chunk * kChunkBlocks;
            ULONG epoch = g_epoch.load();
            current = kind;
            bool ok;
            if (kind == kClassWrite || kind == kSrbWrite)
            {
                for (ULONG i = 0; i < kChunk; ++i)
                    buffer[i] = static_cast<UCHAR>(seq * 7 + i * 11 + index * 3 + chunk + kind);
                ok = kind == kClassWrite ? classTransfer(IRP_MJ_WRITE, lba, &buffer) : srbWrite(lba, buffer);
                if (ok)
                    std::copy(buffer.begin(), buffer.end(), expected.begin() + chunk * kChunk);
                unknown[chunk] = !ok;
            }
            else if (kind == kFlush)
            {
                std::vector<UCHAR> none;
                ok = classTransfer(IRP_MJ_FLUSH_BUFFERS, 0, &none);
            }
            else if (kind == kSrbFlush || kind == kSrbShutdown)
            {
                auto srb = Srb::function(kind == kSrbFlush ? SRB_FUNCTION_FLUSH : SRB_FUNCTION_SHUTDOWN);
                srb->send(top());
                lastStatus = srb->wait();
                ok = lastStatus == STATUS_SUCCESS;
            }
            else
            {
                ok = kind == kClassRead ? classTransfer(IRP_MJ_READ, lba, &buffer)
                     : kind == kSrbRead ? srbRead(lba, &buffer)
                                        : passThroughRead(lba, &buffer);
                if (ok && unknown[chunk])
                {
                    std::copy(buffer.begin(), buffer.end(), expected.begin() + chunk * kChunk);
                    unknown[chunk] = false;
                }
                else if (ok && !std::equal(buffer.begin(), buffer.end(), expected.begin() + chunk * kChunk))
                {
                    faults.push_back(std::string(kKindNames[kind]) + " of chunk " + std::to_string(chunk) +
                                     " differs from the model");
                }
            }
            current = -1;
            if (!ok && epoch == g_epoch.load() && epoch % 2 == 0)
            {
                char status[16];
                std::snprintf(status, sizeof(status), "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(lastStatus)));
                faults.push_back(std::string(kKindNames[kind]) + " failed outside a transition (" + status + ")");
            }
            ++ops;
            progress->note();
        }
        done = true;
        progress->note();
    }

    PDEVICE_OBJECT top()
    {
        return pc->top(disk);
    }
    // Through the disk class driver, as a file system sends it.
    bool classTransfer(UCHAR major, ULONG lba, std::vector<UCHAR> *data)
    {
        KEVENT finished;
        KeInitializeEvent(&finished, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(lba) * 512;
        PIRP irp = IoBuildSynchronousFsdRequest(major, top(), data->empty() ? nullptr : data->data(),
                                                static_cast<ULONG>(data->size()), &at, &finished, &status);
        if (!irp)
            return false;
        if (IoCallDriver(top(), irp) == STATUS_PENDING)
            KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
        return NT_SUCCESS(status.Status) && status.Information == data->size();
    }
    bool srbWrite(ULONG lba, const std::vector<UCHAR> &data)
    {
        auto srb = Srb::write10(lba, kChunkBlocks, data.data());
        srb->send(top());
        lastStatus = srb->wait();
        return lastStatus == STATUS_SUCCESS && srb->srb().DataTransferLength == kChunk;
    }
    bool srbRead(ULONG lba, std::vector<UCHAR> *data)
    {
        auto srb = Srb::read10(lba, kChunkBlocks);
        srb->send(top());
        lastStatus = srb->wait();
        if (lastStatus != STATUS_SUCCESS || srb->srb().DataTransferLength != kChunk)
            return false;
        *data = srb->data();
        return true;
    }
    bool passThroughRead(ULONG lba, std::vector<UCHAR> *data)
    {
        std::vector<UCHAR> record = drvtest::passThroughReadRecord(lba, kChunkBlocks);
        auto size = static_cast<ULONG>(record.size());
        drvtest::Control request(IOCTL_SCSI_PASS_THROUGH, record.data(), size, size);
        request.send(top());
        if (!NT_SUCCESS(request.wait()))
            return false;
        auto answer = reinterpret_cast<const SCSI_PASS_THROUGH *>(request.output());
        if (answer->ScsiStatus != SCSISTAT_GOOD || answer->DataTransferLength != kChunk)
            return false;
        std::memcpy(data->data(), request.output() + answer->DataBufferOffset, kChunk);
        return true;
    }
};

std::string queueText(WDFQUEUE queue)
{
    ULONG queued = 0, owned = 0;
    auto state = static_cast<ULONG>(WdfIoQueueGetState(queue, &queued, &owned));
    char text[96];
    std::snprintf(text, sizeof(text), "state 0x%X, %lu waiting, %lu with the driver", state,
                  static_cast<unsigned long>(queued), static_cast<unsigned long>(owned));
    return text;
}

// What a stuck run leaves: every disk's queues, stops and power states, the driver's masks and
// what each worker waits for.
std::string describe(PelmoraMachine &pc, const std::vector<std::unique_ptr<Worker>> &workers)
{
    std::ostringstream out;
    PQB_DRV_CTX ctx = pc.driver();
    out << "restart mask 0x" << std::hex << readShared(&ctx->restartMask) << ", replay mask 0x"
        << readShared(&ctx->replayMask) << ", pass-through replay mask 0x"
        << readShared(&ctx->passThroughReplayMask) << ", cached slots 0x" << readShared(&ctx->cachedSlotMask)
        << std::dec << ", caching " << (cachingRuns(ctx) ? "runs" : "stopped")
        << ", engine requests submitted " << requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsSubmitted)
        << ", completed " << requestCount(ctx, &QB_REQUEST_COUNTS::hostRequestsCompleted)
        << ", host records made " << requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsAllocated) << ", freed "
        << requestCount(ctx, &QB_REQUEST_COUNTS::hostRecordsFreed) << "\n";
    static const char *const kHeld[] = {"power hold", "stopped dispatch", "flush barrier",
                                        "pass-through hold"};
    for (size_t i = 0; i < 2; ++i)
    {
        PQB_DEV_CTX d = pc.filter(i);
        if (!d)
            continue;
        out << "disk " << i << " (slot " << readShared(&d->slot) << "): internal-control queue "
            << queueText(d->internalControlQueue) << "; device-control queue "
            << queueText(d->deviceControlQueue) << "\n";
        for (ULONG h = 0; h < 4; ++h)
            out << "  " << kHeld[h] << ": " << queueText(d->held[h].queue) << "\n";
        out << "  dispatch stopped " << readShared(&d->dispatchStopped) << ", stop count "
            << readShared(&d->stopCount) << ", stop requested " << readShared(&d->stopRequested)
            << ", detached 0x" << std::hex << readShared(&d->detachedMask) << std::dec << ", send lock "
            << readShared(&d->sendLock.flag) << ", in flight " << readShared(&d->inFlight) << ", frozen "
            << readShared(&d->queueFrozen) << ", VRPs queued " << readShared(&d->vrpQueue.count)
            << " (the driver's " << readShared(&d->bypassCount) << "), release in progress "
            << readShared(&d->releaseInProgress) << ", power S" << readShared(&d->systemPowerState) - 1
            << " D" << readShared(&d->devicePowerState) - 1 << " framework D"
            << readShared(&d->frameworkPowerState) - 1 << "\n";
    }
    for (const auto &w : workers)
        out << "worker " << w->index << " of disk " << w->disk << ": " << w->ops << " requests, "
            << (w->current >= 0 ? std::string("waiting for a ") + kKindNames[w->current.load()]
                                : "between requests")
            << "\n";
    return out.str();
}

class PowerTraffic : public ::testing::TestWithParam<unsigned>
{
  protected:
    // The report, and a way out: the queues are started and the held requests replayed, so the
    // test ends failed rather than never. When even that does not free it, the process ends.
    void stuck(const std::string &what)
    {
        std::string report = describe(*pc, workers);
        ADD_FAILURE() << what << " (seed " << seed << ")\n" << report;
        std::fprintf(stderr, "stuck: %s\n%s", what.c_str(), report.c_str());
        PQB_DRV_CTX ctx = pc->driver();
        for (size_t i = 0; i < 2; ++i)
            if (PQB_DEV_CTX d = pc->filter(i))
                WdfIoQueueStart(d->internalControlQueue);
        orShared(&ctx->replayMask, 0xFFFF);
        orShared(&ctx->passThroughReplayMask, 0xFFFF);
        kickWorker(&ctx->replayWorker);
        recovered = true;
    }
    template <class F> void watch(const std::string &what, F done)
    {
        if (progress.waitUntil(done))
            return;
        stuck(what);
        if (!progress.waitUntil(done))
        {
            std::fprintf(stderr, "still stuck after the queues were started: %s\n", what.c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
    }
    // Until every worker has done `count` more requests.
    void progressOf(ULONG count, const std::string &after)
    {
        std::vector<ULONG> targets;
        for (const auto &w : workers)
            targets.push_back(w->ops + count);
        watch("requests stopped completing after " + after, [&] {
            for (size_t i = 0; i < workers.size(); ++i)
                if (workers[i]->ops < targets[i] && !workers[i]->done)
                    return false;
            return true;
        });
    }
    // Runs a transition on a thread of its own, so a hang is seen rather than suffered.
    template <class F> void transition(const std::string &name, F body)
    {
        std::atomic<bool> ended{false};
        std::thread runner([&] {
            ++g_epoch;
            body();
            ++g_epoch;
            ended = true;
            progress.note();
        });
        watch(name + " never ended", [&] { return ended.load(); });
        runner.join();
    }

    // With nativePort the second disk is a USB disk, whose port is one of the system's own: its
    // barrier ends without a queue stop, on the in-flight count alone.
    void run(bool barriers, bool nativePort = false);

    Progress progress;
    std::unique_ptr<PelmoraMachine> pc;
    std::vector<std::unique_ptr<Worker>> workers;
    unsigned seed = 0;
    bool recovered = false;
};

void PowerTraffic::run(bool barriers, bool nativePort)
{
    const char *given = std::getenv("PELMORA_SEED"); // to replay a failure
    if (given && GetParam() != 1)
        GTEST_SKIP() << "replaying PELMORA_SEED in the first instance";
    seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : GetParam() * 2654435761u;
    std::printf("seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    MachineSettings settings;
    settings.disks = {{"hdd", 64ULL << 20}, {nativePort ? "usb" : "ssd", 32ULL << 20}};
    settings.parameters = {{L"Value", 1}, {L"Delay", 0}, {L"L1_capable_in_kb", 16384}};
    if (nativePort)
        settings.parameters[L"Value2"] = 0x100F;
    pc = std::make_unique<PelmoraMachine>(settings);
    ASSERT_TRUE(pc->boot());
    std::vector<std::string> identifiers;
    for (size_t i = 0; i < 2; ++i)
    {
        PQB_DISK_IDENTITY identity = pc->filter(i)->identity;
        ASSERT_NE(identity, nullptr);
        identifiers.emplace_back(identity->identifier.Buffer, identity->identifier.Length);
    }
    ASSERT_TRUE(pc->shutdown().clean());
    for (size_t i = 0; i < 2; ++i)
        drvtest::configureDisk(pc->folder(), i, std::wstring(identifiers[i].begin(), identifiers[i].end()));
    ASSERT_TRUE(pc->boot());
    PQB_DRV_CTX ctx = pc->driver();
    for (size_t i = 0; i < 2; ++i)
        ASSERT_TRUE(slotAttached(ctx, pc->filter(i)->slot)) << "disk " << i << " is not cached";

    std::mt19937 random(seed);
    for (size_t disk = 0; disk < 2; ++disk)
        for (ULONG index = 0; index < (disk ? 2u : 3u); ++index)
        {
            auto w = std::make_unique<Worker>();
            w->pc = pc.get();
            w->progress = &progress;
            w->disk = disk;
            w->index = index;
            w->seed = static_cast<unsigned>(random());
            w->barriers = barriers;
            w->expected.resize(kRegion);
            w->unknown.assign(kChunks, false);
            ASSERT_EQ(pc->disk(disk).store().read(w->base(), w->expected.data(), kRegion), STATUS_SUCCESS);
            workers.push_back(std::move(w));
        }
    std::vector<std::unique_ptr<drvtest::SystemThread>> threads;
    for (auto &w : workers)
        threads.push_back(std::make_unique<drvtest::SystemThread>([raw = w.get()] { raw->run(); }));

    progressOf(kPhaseOps, "the start");
    WDFWAITLOCK control = ctx->controlDevice->waitLock;
    ULONG l1Kb = 16384;
    for (ULONG step = 0; step < kSteps && !recovered; ++step)
    {
        std::string name;
        switch (random() % 4)
        {
        case 0:
            name = "sleep";
            transition(name, [&] {
                EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
                EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
            });
            break;
        case 1:
            name = "hibernation";
            transition(name, [&] {
                EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemHibernate), STATUS_SUCCESS);
                EXPECT_EQ(pc->pnp().setSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
            });
            break;
        case 2:
            name = "a cache stop and start";
            transition(name, [&] {
                WdfWaitLockAcquire(control, nullptr);
                EXPECT_EQ(applyL1Size(ctx, 0), ULONG(QB_IOCTL_STATUS_SUCCESS));
                EXPECT_EQ(applyL1Size(ctx, l1Kb), ULONG(QB_IOCTL_STATUS_SUCCESS));
                WdfWaitLockRelease(control);
            });
            break;
        default:
            name = "an L1 resize";
            l1Kb = l1Kb == 16384 ? 8192 : 16384;
            // Under load a resize may be refused; it must still end and lose nothing.
            transition(name, [&] {
                WdfWaitLockAcquire(control, nullptr);
                applyL1Size(ctx, l1Kb);
                WdfWaitLockRelease(control);
            });
            break;
        }
        std::printf("step %lu: %s\n", static_cast<unsigned long>(step), name.c_str());
        progressOf(kPhaseOps, name);
    }

    for (auto &w : workers)
        w->stop = true;
    watch("the workers never ended", [&] {
        for (const auto &w : workers)
            if (!w->done)
                return false;
        return true;
    });
    threads.clear();

    for (const auto &w : workers)
    {
        SCOPED_TRACE("disk " + std::to_string(w->disk) + " worker " + std::to_string(w->index));
        for (const std::string &fault : w->faults)
            ADD_FAILURE() << fault;
        std::vector<UCHAR> onDisk(kRegion);
        ASSERT_EQ(pc->disk(w->disk).store().read(w->base(), onDisk.data(), kRegion), STATUS_SUCCESS);
        for (ULONG chunk = 0; chunk < kChunks; ++chunk)
            if (!w->unknown[chunk])
            {
                EXPECT_TRUE(std::equal(onDisk.begin() + chunk * kChunk, onDisk.begin() + (chunk + 1) * kChunk,
                                       w->expected.begin() + chunk * kChunk))
                    << "chunk " << chunk << " differs from the model";
            }
    }
    // Each request the filters received was completed or passed down, once.
    for (size_t i = 0; i < 2; ++i)
    {
        plat::wdf::DeviceIoCounts counts = plat::wdf::deviceIoCounts(pc->filterDevice(i));
        EXPECT_GT(counts.received, 0u);
        EXPECT_EQ(counts.received, counts.completed + counts.forgotten) << "disk " << i;
    }
    const plat::nt::LeakReport &report = pc->shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

TEST_P(PowerTraffic, SleepHibernationCacheStopsAndResizesUnderEveryKindOfIoLoseAndHangNothing)
{
    run(false);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PowerTraffic, ::testing::Values(1u, 2u, 3u, 4u));

// The same with SRB flushes and shutdowns among the requests: each stops the disk's dispatch while
// it drains, so transitions meet dispatch that a barrier has stopped or is stopping.
class PowerTrafficWithBarriers : public PowerTraffic
{
};

TEST_P(PowerTrafficWithBarriers, TransitionsMeetingAFlushOrShutdownBarrierLoseAndHangNothing)
{
    run(true);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PowerTrafficWithBarriers, ::testing::Range(1u, 9u));

TEST_P(PowerTrafficWithBarriers, OnADiskBelowTheSystemsOwnPortTooLoseAndHangNothing)
{
    run(true, true);
}

} // namespace
