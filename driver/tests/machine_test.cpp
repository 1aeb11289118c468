// The driver in a booted machine: it is loaded because the registry names it, filters every disk,
// measures the machine's memory, and decides at boot when caching is to start.
#include "machine_fixture.h"

#include "event_queue.h"
#include "memory_size.h"
#include "workers.h"

#include "plat/wdf/io.h"

#include <chrono>

namespace
{

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;
using namespace std::chrono_literals;

std::wstring driverName(PDEVICE_OBJECT device)
{
    const UNICODE_STRING &name = device->DriverObject->DriverName;
    return std::wstring(name.Buffer, name.Length / sizeof(WCHAR));
}

TEST(Machine, EveryDiskOfABootedMachineGetsAFilterDeviceWithASlot)
{
    MachineSettings settings;
    settings.disks = {{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}, {"usb", 16ULL << 20}};
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    ULONG slots = 0;
    for (size_t i = 0; i < 3; ++i)
    {
        ASSERT_EQ(pc.stack(i).size(), 3u) << "disk " << i; // PDO, the filter, the disk class driver
        EXPECT_EQ(driverName(pc.filterObject(i)), L"\\Driver\\Pelmora");
        PQB_DEV_CTX filter = pc.filter(i);
        ASSERT_NE(filter, nullptr);
        ASSERT_GE(filter->slot, 0);
        slots |= 1u << filter->slot;
        EXPECT_NE(filter->identity, nullptr) << "disk " << i; // identified, though configured for nothing
        // SATA disks sit below storahci, a foreign port; the USB disk below usbstor is not.
        EXPECT_EQ(filter->foreignPort, i == 2 ? 0u : 1u) << "disk " << i;
    }
    EXPECT_EQ(slots, 0x7u);
    EXPECT_EQ(pc.driver()->presentSlotMask, 0x7u);
    EXPECT_EQ(WdfCollectionGetCount(pc.driver()->devices), 3u);
    const plat::nt::LeakReport &report = pc.shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

TEST(Machine, InSafeModeTheDriverLoadsAndItsControlDeviceAnswersButNoDiskIsFiltered)
{
    MachineSettings settings;
    settings.safeMode = plat::machine::SafeMode::Minimal;
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    EXPECT_NE(pc.pnp().loadedDriver(L"Pelmora"), nullptr);
    EXPECT_EQ(pc.stack(0).size(), 2u); // the PDO and the disk class driver only
    EXPECT_EQ(pc.driver()->presentSlotMask, 0u);
    PDEVICE_OBJECT control = plat::nt::lookupDevice(L"\\DosDevices\\Pelmora");
    ASSERT_NE(control, nullptr);
    EXPECT_NE(plat::wdf::frameworkDevice(control), nullptr);
    {
        drvtest::Control nop(QB_IOCTL_NOP, nullptr, 0, 0);
        nop.send(control);
        EXPECT_EQ(nop.wait(), STATUS_SUCCESS);
        drvtest::Control unknown(0xCB4FE0FC, nullptr, 0, 0);
        unknown.send(control);
        EXPECT_EQ(unknown.wait(), STATUS_INVALID_DEVICE_REQUEST);
    }
    EXPECT_TRUE(pc.shutdown().clean());
}

TEST(Machine, TheNominalMemoryRoundsTheInstalledMemoryUpToAPowerOfTwoOrOneAndAHalf)
{
    struct Case
    {
        ULONGLONG installedMb;
        ULONGLONG nominalMb;
    };
    for (const Case &c :
         {Case{4096, 4096}, Case{4608, 6144}, Case{6144, 8192}, Case{7168, 8192}, Case{800, 800}})
    {
        MachineSettings settings;
        settings.memoryMb = c.installedMb;
        PelmoraMachine pc(settings);
        ASSERT_TRUE(pc.boot());
        EXPECT_EQ(pc.driver()->physicalMemory, c.installedMb << 20) << c.installedMb << " MiB";
        EXPECT_EQ(pc.driver()->nominalMemory, c.nominalMb << 20) << c.installedMb << " MiB";
        EXPECT_TRUE(pc.shutdown().clean());
    }
}

TEST(NominalMemory, BoundariesOfTheRounding)
{
    const ULONGLONG gib = 1ULL << 30;
    EXPECT_EQ(nominalMemorySize(gib - 1), gib - 1);
    EXPECT_EQ(nominalMemorySize(gib), gib);
    EXPECT_EQ(nominalMemorySize(gib + 1), gib + gib / 2);
    EXPECT_EQ(nominalMemorySize(3 * gib), 4 * gib); // exactly 1.5 x 2^i goes to the next power
    EXPECT_EQ(nominalMemorySize(6 * gib - (1ULL << 20)), 6 * gib);
    EXPECT_EQ(nominalMemorySize(1ULL << 62), 0u);
    EXPECT_EQ(nominalMemorySize(0), 0u);
}

// The delayed start without an engine does what every start without one does: it turns caching on,
// fails to create the engine, and leaves caching off with the engine configuration reset.
TEST(Machine, AutomaticStartWithDelay75StartsCaching75VirtualSecondsAfterBootAndNotBefore)
{
    plat::ScopedVirtualClock virtualClock;
    plat::Clock &clock = plat::Clock::get();
    MachineSettings settings;
    settings.parameters = {{L"Value", 1}, {L"Delay", 75}, {L"L1_capable_in_kb", 65536}};
    PelmoraMachine pc(settings);
    plat::Ticks start = clock.now();
    ASSERT_TRUE(pc.boot());
    clock.waitUntilIdle();
    PQB_DRV_CTX ctx = pc.driver();
    ASSERT_EQ(clock.now(), start) << "the boot itself took virtual time";
    EXPECT_EQ(ctx->parameters.startDelay, 75u);
    EXPECT_EQ(ctx->engineConfig.engineMode, 1u);
    EXPECT_EQ(workerPeriod(&ctx->delayedStartWorker), 75000u);
    EXPECT_EQ(ctx->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 0);
    EXPECT_EQ(ctx->engineConfig.Value4, 0u);

    clock.advance(74s + 999ms);
    clock.waitUntilIdle();
    EXPECT_EQ(ctx->parameters.startDelay, 75u) << "started before its delay";
    EXPECT_EQ(ctx->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 0);

    clock.advance(1ms);
    clock.waitUntilIdle();
    EXPECT_EQ(ctx->parameters.startDelay, 0u);
    EXPECT_EQ(ctx->parameters.running, 1u);
    EXPECT_NE(ctx->engine.engine, nullptr);
    EXPECT_EQ(ctx->engineConfig.l1SizeKb, 65536u);
    EXPECT_EQ(ctx->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 1);             // the status changed
    EXPECT_EQ(workerPeriod(&ctx->delayedStartWorker), 0u);                          // it runs once per arming
    EXPECT_EQ(drvtest::readServiceValue(pc.folder(), L"Parameters", L"Value"), 1u); // not rewritten

    clock.advance(300s);
    clock.waitUntilIdle();
    EXPECT_EQ(ctx->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 1);
    EXPECT_TRUE(pc.shutdown().clean());
}

TEST(Machine, TheBuiltModuleIsLoadedFromTheMachinesDriveAndFiltersEveryDisk)
{
    MachineSettings settings;
    settings.disks = {{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}};
    settings.fromFile = true;
    PelmoraMachine pc(settings);
    ASSERT_TRUE(pc.boot());
    auto loaded = pc.machine().loadedDrivers();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].second.filename(), "Pelmora.sys");
    for (size_t i = 0; i < 2; ++i)
    {
        ASSERT_EQ(pc.stack(i).size(), 3u);
        EXPECT_EQ(driverName(pc.filterObject(i)), L"\\Driver\\Pelmora");
    }
    // A read through the whole stack reaches the disk and comes back with its data.
    std::vector<UCHAR> expected(4096);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<UCHAR>(i * 7 + 3);
    ASSERT_EQ(pc.disk(1).store().write(8 * 512, expected.data(), expected.size()), STATUS_SUCCESS);
    auto read = drvtest::Srb::read10(8, 8);
    read->send(pc.filterObject(1));
    EXPECT_EQ(read->wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->data(), expected);
    read.reset();
    const plat::nt::LeakReport &report = pc.shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
}

} // namespace
