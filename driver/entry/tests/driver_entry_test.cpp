// The driver's entry and unload on their own, through the framework's driver host: what they
// decide from the Parameters values, and that every failure on the way in or out leaves nothing.
#include "driver_test_support.h"

#include "control_device.h"
#include "driver_entry.h"
#include "workers.h"

#include "plat/hive.h"
#include "plat/testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{

using namespace std::chrono_literals;

constexpr const wchar_t *kService = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";

// A registry with the driver's service key, as an installed driver finds it.
class ServiceKey
{
  public:
    ServiceKey()
    {
        std::filesystem::create_directories(dir_.path() / "registry");
        plat::hive::setCurrent(dir_.path());
    }
    ~ServiceKey()
    {
        plat::hive::clearCurrent();
    }
    void set(const std::wstring &subkey, const std::wstring &name, ULONG value)
    {
        put(subkey, name, REG_DWORD, &value, sizeof(value));
    }
    void setText(const std::wstring &subkey, const std::wstring &name, const std::wstring &text)
    {
        put(subkey, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    }
    void createService()
    {
        set(L"", L"Type", 1);
    }

  private:
    void put(const std::wstring &subkey, const std::wstring &name, ULONG type, const void *data, size_t size)
    {
        plat::hive::Hive &hive = *plat::hive::current();
        std::wstring path;
        std::wstring key = subkey.empty() ? std::wstring(kService) : std::wstring(kService) + L"\\" + subkey;
        ASSERT_EQ(hive.createKey(L"", key, {false, true}, &path, nullptr), STATUS_SUCCESS);
        ASSERT_EQ(hive.setValue(path, name, type, data, size), STATUS_SUCCESS);
    }
    plat::testing::TempDir dir_;
};

struct DriverEntryTest : ::testing::Test
{
    plat::ScopedVirtualClock virtualClock;
    plat::ScopedFaults faults;
    plat::Clock &clock = plat::Clock::get();
    ServiceKey registry;

    void SetUp() override
    {
        registry.createService();
    }

    // A configured disk with one region, so loading the table reads every kind of value.
    void configureDisk()
    {
        registry.setText(L"Device\\D00", L"Identifier", L"SATA    Model 1         SERIAL0001");
        registry.set(L"Device\\D00", L"OFlags", 0x108000);
        registry.set(L"Device\\D00\\A0", L"StartLBA_L", 0);
        registry.set(L"Device\\D00\\A0", L"StartLBA_H", 1);
        registry.set(L"Device\\D00\\A0", L"EndLBA_L", 0x1000);
        registry.set(L"Device\\D00\\A0", L"Flags", 3);
    }
};

TEST_F(DriverEntryTest, TheStartDecisionFollowsValueDelayAndDelayAtS4)
{
    struct Case
    {
        const char *name;
        std::map<std::wstring, ULONG> parameters;
        ULONG startDelay;
        bool attempted; // a start ran inside DriverEntry (and failed: there is no engine)
        bool delayedWorker;
        ULONGLONG period;
    };
    const std::vector<Case> cases = {
        {"automatic start off", {{L"Value", 0}, {L"Delay", 75}}, 0, false, false, 0},
        {"at once", {{L"Value", 1}, {L"Delay", 0}}, 0, true, false, 0},
        {"at once, resume delay armed later",
         {{L"Value", 1}, {L"Delay", 0}, {L"Delay_at_s4", 45}},
         0,
         true,
         true,
         0},
        {"after 75 s", {{L"Value", 1}, {L"Delay", 75}}, 75, false, true, 75000},
        {"defaults", {}, 75, false, true, 75000},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        ServiceKey key;
        key.createService();
        for (const auto &[name, value] : c.parameters)
            key.set(L"Parameters", name, value);
        plat::wdf::DriverHost host(L"Pelmora", DriverEntry);
        ASSERT_EQ(host.load(), STATUS_SUCCESS) << host.leakReport().text();
        PQB_DRV_CTX ctx = getDriverContext(host.driver());
        EXPECT_EQ(ctx->driver, host.driver());
        EXPECT_EQ(ctx->parameters.startDelay, c.startDelay);
        EXPECT_EQ(ctx->parameters.running, 0u);
        EXPECT_EQ(ctx->engineConfig.Value4, c.attempted ? 0xFFFFFFFFu : 0u);
        EXPECT_EQ(workerRunning(&ctx->delayedStartWorker), c.delayedWorker);
        if (c.delayedWorker)
        {
            EXPECT_EQ(workerPeriod(&ctx->delayedStartWorker), c.period);
        }
        for (PQB_WORKER worker : {&ctx->deviceStateWorker, &ctx->vrpKickWorker, &ctx->completionWorker,
                                  &ctx->replayWorker, &ctx->persistWorker, &ctx->timer.worker})
            EXPECT_TRUE(workerRunning(worker));
        // The identify method is always 0xE while the driver runs; the other bits stay.
        ULONG value = c.parameters.count(L"Value") ? c.parameters.at(L"Value") : 0x84001;
        EXPECT_EQ(ctx->parameters.Value, (value & ~0x100000u) | 0xE00000u);
        EXPECT_EQ(ctx->vrpTrace.lastSequence, -1);
        EXPECT_NE(ctx->controlDevice, nullptr);
        const plat::nt::LeakReport &report = host.unload();
        EXPECT_TRUE(report.clean()) << report.text();
    }
}

TEST_F(DriverEntryTest, TheConfiguredDeviceTableIsLoadedWithItsRegions)
{
    configureDisk();
    plat::wdf::DriverHost host(L"Pelmora", DriverEntry);
    ASSERT_EQ(host.load(), STATUS_SUCCESS);
    PQB_DRV_CTX ctx = getDriverContext(host.driver());
    const QB_CONFIGURED_DEVICE &entry = ctx->configuredDevices[0];
    EXPECT_EQ(entry.index, 0);
    EXPECT_EQ(entry.slot, -1);
    EXPECT_EQ(entry.kindFlags, 0x108000u);
    EXPECT_EQ(std::string(entry.identifier.Buffer, entry.identifier.Length),
              "SATA    Model 1         SERIAL0001");
    EXPECT_EQ(entry.regions[0].start, 0x100000000ULL);
    EXPECT_EQ(entry.regions[0].end, 0x1000u);
    EXPECT_EQ(entry.regions[0].flags, 3u);
    EXPECT_EQ(entry.regions[1].flags, 0xFFFFFFFFu);
    for (ULONG n = 1; n < QB_MAX_SLOTS; ++n)
        EXPECT_EQ(ctx->configuredDevices[n].index, -1);
    EXPECT_TRUE(host.unload().clean());
}

// Every framework create call, pool allocation, thread and registry access of the entry, failed in
// turn: the entry returns the injected status (or succeeds when the step is optional), and the
// driver host finds nothing left behind either way.
TEST_F(DriverEntryTest, EveryFailureOfTheEntryReturnsItsStatusAndLeavesNothing)
{
    configureDisk();
    registry.set(L"Parameters", L"Value", 1);
    registry.set(L"Parameters", L"Delay", 75);
    registry.set(L"Parameters", L"Delay_at_s4", 45);
    struct Point
    {
        const char *name;
        NTSTATUS status;
    };
    const std::vector<Point> points = {
        {"WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES},
        {"WdfCollectionCreate", STATUS_INSUFFICIENT_RESOURCES},
        {"WdfWaitLockCreate", STATUS_INSUFFICIENT_RESOURCES},
        {"WdfSpinLockCreate", STATUS_INSUFFICIENT_RESOURCES},
        {"WdfMemoryCreate", STATUS_INSUFFICIENT_RESOURCES},
        {"WdfDeviceCreate", STATUS_INSUFFICIENT_RESOURCES},
        {"WdfIoQueueCreate", STATUS_INSUFFICIENT_RESOURCES},
        {"IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES},
        {"ExAllocatePoolWithTag", STATUS_INSUFFICIENT_RESOURCES},
        {"PsCreateSystemThread", STATUS_INSUFFICIENT_RESOURCES},
        {"ZwCreateKey", STATUS_ACCESS_DENIED},
        {"ZwOpenKey", STATUS_ACCESS_DENIED},
        {"ZwQueryValueKey", STATUS_ACCESS_DENIED},
    };
    for (const Point &point : points)
    {
        ULONG failures = 0;
        for (uint64_t nth = 1;; ++nth)
        {
            SCOPED_TRACE(std::string(point.name) + " #" + std::to_string(nth));
            ASSERT_LT(nth, 5000u) << "the entry never stopped reaching the fault point";
            plat::Faults::clear();
            plat::Faults::arm(point.name, nth, point.status);
            plat::wdf::DriverHost host(L"Pelmora", DriverEntry);
            NTSTATUS status = host.load();
            bool fired = plat::Faults::fired() != 0;
            plat::Faults::clear();
            if (!NT_SUCCESS(status))
            {
                ++failures;
                EXPECT_TRUE(fired);
                EXPECT_EQ(status, point.status);
                EXPECT_TRUE(host.leakReport().clean()) << host.leakReport().text();
                continue;
            }
            const plat::nt::LeakReport &report = host.unload();
            EXPECT_TRUE(report.clean()) << report.text();
            if (!fired)
                break;
        }
        // Each point can fail the entry somewhere, except value reads, which fall back to defaults.
        std::string name = point.name;
        if (name != "ZwQueryValueKey" && name != "ZwOpenKey")
        {
            EXPECT_GT(failures, 0u) << point.name;
        }
    }
}

// The unload stops the delayed start before the control device goes: a delayed start waiting for
// the control device's wait lock finishes with the lock still there.
TEST_F(DriverEntryTest, TheUnloadWaitsForADelayedStartBeforeTheControlDeviceGoes)
{
    registry.set(L"Parameters", L"Value", 1);
    registry.set(L"Parameters", L"Delay", 75);
    plat::wdf::DriverHost host(L"Pelmora", DriverEntry);
    ASSERT_EQ(host.load(), STATUS_SUCCESS);
    PQB_DRV_CTX ctx = getDriverContext(host.driver());
    WDFWAITLOCK controlLock = ctx->controlDevice->waitLock;
    ASSERT_EQ(WdfWaitLockAcquire(controlLock, nullptr), STATUS_SUCCESS);
    clock.waitUntilIdle();
    clock.advance(75s);
    clock.waitUntilIdle(); // the delayed start now waits for the lock
    EXPECT_EQ(ctx->parameters.startDelay, 75u);

    std::atomic<const plat::nt::LeakReport *> report{nullptr};
    std::thread unload = clock.spawn([&] { report = &host.unload(); });
    clock.waitUntilIdle();
    EXPECT_EQ(report.load(), nullptr) << "the unload did not wait for the delayed start";
    WdfWaitLockRelease(controlLock);
    unload.join();
    ASSERT_NE(report.load(), nullptr);
    EXPECT_TRUE(report.load()->clean()) << report.load()->text();
}

} // namespace
