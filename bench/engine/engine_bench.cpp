// The cache engine alone over a RAM disk, with a device layer that completes every VRP at once from
// RAM and a host record layer that reuses its records: what a read costs when it hits (against memcpy
// of the same bytes) and when it misses (against the same read of a range outside every area, which
// goes to the disk uncached). Each baseline runs in the same process; the ratios close the output.
#include "bench_results.h"
#include "driver_test_support.h"
#include "engine_core.h"
#include "engine_fakes.h"
#include "engine_stats.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

namespace
{

using namespace enginetest;

constexpr ULONG kL1Kb = 16384;              // 256 lines of 64 KiB
constexpr ULONGLONG kCachedSectors = 65536; // 32 MiB inside the area
constexpr ULONGLONG kDiskSectors = 131072;  // 64 MiB; the second half lies outside every area
constexpr ULONGLONG kHotSectors = 16384;    // 8 MiB that stays cached for the hits
constexpr ULONGLONG kLineSectors = 128;

struct Rig
{
    plat::wdf::DriverHost driver{L"Pelmora", drvtest::TestDriverEntry};
    FakeDevice device;
    FakeHost records;
    FakeLayers layers{&device, &records};
    QB_ENGINE_ENV env{};
    QB_ENGINE_SHARED shared{};
    QB_ENGINE_CONFIG config{};
    QB_ENGINE_INTERFACE iface{};
    QB_DISK_IDENTITY identity{};
    ModelDisk disk{kDiskSectors};

    bool start()
    {
        if (driver.load() != STATUS_SUCCESS || !initTrackedAllocations())
            return false;
        device.inlineOnly = true;
        records.recycle = true;
        records.singleThreaded = true;
        env = fakeEnvironment(&layers);
        config.l1SizeKb = kL1Kb;
        config.Value4 = MAXULONG;
        config.shared = &shared;
        if (createEngine(&iface, &config, &env) != STATUS_SUCCESS)
            return false;
        device.setEngine(iface.engine);
        device.setDisk(0, &disk);
        for (ULONGLONG s = 0; s < kDiskSectors; ++s)
            stampSector(disk.bytes(s), 0, s);
        identity.lastLba = kDiskSectors - 1;
        identity.blockSize = kSector;
        for (QB_DISK_REGION &region : identity.regions)
            region = {0, 0, MAXULONG};
        identity.regions[0] = {0, kCachedSectors, 0};
        return engineAttachDisk(iface.engine, 0, attachRecordOf(&identity)) != 0;
    }
    void stop()
    {
        if (iface.engine)
            destroyEngine(&iface);
        if (driver.loaded())
            driver.unload();
    }
    PQB_ENGINE engine()
    {
        return engineOf(iface.engine);
    }
    ULONG fills()
    {
        return foldedStatistics(engine()).fills;
    }
    // One read through the engine's submit entry, reusing the request.
    bool read(TestRequest &request, ULONGLONG lba)
    {
        request.host.hostRecord = nullptr;
        request.host.pieces = nullptr;
        request.host.vrpCount = 0;
        request.host.vrpArray = nullptr;
        request.host.status = QB_HOST_STATUS_NEW;
        request.host.source.disk.blockAddress = lba;
        engineSubmit(iface.engine, &request.host);
        return request.status == STATUS_SUCCESS;
    }
};

Rig *rig = nullptr;

void cachedRead(benchmark::State &state)
{
    ULONG bytes = static_cast<ULONG>(state.range(0));
    ULONG sectors = bytes / kSector;
    auto request = makeRead(0, 0, sectors);
    for (ULONGLONG lba = 0; lba < kHotSectors; lba += kLineSectors)
        rig->read(*request, lba);
    ULONG fills = rig->fills();
    ULONGLONG lba = 0;
    for (auto _ : state)
    {
        rig->read(*request, lba);
        lba += sectors;
        if (lba + sectors > kHotSectors)
            lba = 0;
    }
    if (rig->fills() != fills || request->status != STATUS_SUCCESS)
        state.SkipWithError("a read that should hit missed or failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(state.iterations());
}

void memcpyBaseline(benchmark::State &state)
{
    ULONG bytes = static_cast<ULONG>(state.range(0));
    std::vector<UCHAR> target(bytes);
    PUCHAR source = rig->disk.bytes(0);
    SIZE_T offset = 0;
    for (auto _ : state)
    {
        std::memcpy(target.data(), source + offset, bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        offset += bytes;
        if (offset + bytes > kHotSectors * kSector)
            offset = 0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(state.iterations());
}

// Every read starts a line of its own, going round the area beyond the hot lines (half as much again as
// the cache): each one misses. The round goes on from run to run, so a run never starts on lines the
// previous one left cached.
ULONGLONG missCursor = kHotSectors;

void missRead(benchmark::State &state)
{
    ULONG bytes = static_cast<ULONG>(state.range(0));
    auto request = makeRead(0, 0, bytes / kSector);
    ULONGLONG &lba = missCursor;
    ULONG fills = rig->fills();
    for (auto _ : state)
    {
        rig->read(*request, lba);
        lba += kLineSectors;
        if (lba >= kCachedSectors)
            lba = kHotSectors;
    }
    if (rig->fills() - fills != state.iterations() || request->status != STATUS_SUCCESS)
        state.SkipWithError("a read that should miss hit or failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(state.iterations());
}

// The same reads outside every area: straight from the disk into the request's buffer.
void uncachedRead(benchmark::State &state)
{
    ULONG bytes = static_cast<ULONG>(state.range(0));
    auto request = makeRead(0, 0, bytes / kSector);
    ULONGLONG lba = kCachedSectors;
    for (auto _ : state)
    {
        rig->read(*request, lba);
        lba += kLineSectors;
        if (lba >= kDiskSectors)
            lba = kCachedSectors;
    }
    if (request->status != STATUS_SUCCESS)
        state.SkipWithError("an uncached read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(cachedRead)->Name("hit")->Arg(4096)->Arg(65536);
BENCHMARK(memcpyBaseline)->Name("memcpy")->Arg(4096)->Arg(65536);
BENCHMARK(missRead)->Name("miss")->Arg(4096)->Arg(65536);
BENCHMARK(uncachedRead)->Name("uncached")->Arg(4096)->Arg(65536);

} // namespace

int main(int argc, char **argv)
{
    std::string resultsPath = pelbench::takeResultsArgument(&argc, argv);
    benchmark::Initialize(&argc, argv);
    auto owned = std::make_unique<Rig>();
    rig = owned.get();
    if (!rig->start())
    {
        std::fprintf(stderr, "the engine could not be set up\n");
        return 1;
    }
    pelbench::Results results("engine alone (fake device layer, RAM disk)");
    pelbench::CollectingReporter reporter(&results);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    rig->stop();
    for (const char *size : {"4096", "65536"})
    {
        std::string s = size;
        results.timeRatio("engine hit " + s + " B / memcpy", "hit/" + s, "memcpy/" + s);
        results.timeRatio("engine miss " + s + " B / uncached read", "miss/" + s, "uncached/" + s);
    }
    results.setContext("L1", std::to_string(kL1Kb / 1024) + " MiB, 64 KiB lines");
    return pelbench::publishResults(results, resultsPath);
}
