// The cache object against a scripted driver control library, a status record and a request pipe
// served by the test, and disks described in the test's process.
#include "cache_fixture.h"
#include "driver_params.h"

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;

class CacheObject : public dmtest::CacheFixture
{
  protected:
    // One ATA disk the driver knows, listed by `cache`.
    void listOneAtaDisk(CQuorCache &cache, CDiskDevice *(&disks)[1])
    {
        useDisks(1);
        driverKnows({QB_DEVFLAG_BUS_ATA});
        ULONG count = 1;
        ASSERT_EQ(cache.getDiskDevices(disks, &count, 0), 0u);
    }
};

TEST_F(CacheObject, DiskKindsCapacitiesAndEveryCallReloading)
{
    useDisks(3);
    driverKnows({QB_DEVFLAG_BUS_ATA, QB_DEVFLAG_BUS_ATA | QB_DEVFLAG_NVC_CAPABLE, QB_DEVFLAG_BUS_ATA});
    CQuorCache cache;
    struct Case
    {
        ULONG kind;
        ULONG capacity;
        ULONG result;
        ULONG count; // on return
        ULONG written;
    } cases[] = {
        {0, 3, 0, 3, 3},
        {0, 0, QUOR_CDM_E_ARRAY_TOO_SMALL, 0, 0},
        {0, 2, QUOR_CDM_E_ARRAY_TOO_SMALL, 2, 2}, // what fits stays, the count unchanged
        {1, 3, 0, 2, 2},
        {2, 3, 0, 1, 1},
        {3, 0, 0, 0, 0}, // the target list is always empty
        {4, 0, 0, 0, 0}, // no NVC core runs
        {5, 3, QUOR_CDM_E_BAD_ARGUMENT, 3, 0},
    };
    for (const Case &c : cases)
    {
        CDiskDevice *disks[4] = {};
        ULONG count = c.capacity;
        EXPECT_EQ(cache.getDiskDevices(disks, &count, c.kind), c.result) << c.kind << "/" << c.capacity;
        EXPECT_EQ(count, c.count) << c.kind << "/" << c.capacity;
        ULONG written =
            ULONG(std::count_if(std::begin(disks), std::end(disks), [](CDiskDevice *d) { return d; }));
        EXPECT_EQ(written, c.written) << c.kind << "/" << c.capacity;
    }
    CDiskDevice *nvcCapable[3] = {};
    ULONG one = 1;
    // The capacity is checked before each disk, even one the kind passes over.
    EXPECT_EQ(cache.getDiskDevices(nvcCapable, &one, 2), QUOR_CDM_E_ARRAY_TOO_SMALL);
    ULONG three = 3;
    ASSERT_EQ(cache.getDiskDevices(nvcCapable, &three, 2), 0u);
    EXPECT_EQ(nvcCapable[0]->m_strQuorId, ids[1]);
    // Service mode asks the driver again at every call.
    EXPECT_EQ(callsOf(FAKE_GET_DEVICES_INFO).size(), std::size(cases) + 2);

    // No disk at all: an unknown kind finds nothing to refuse.
    driver->deviceCount = 0;
    useDisks(0);
    CQuorCache empty;
    ULONG count = 4;
    EXPECT_EQ(empty.getDiskDevices(nullptr, &count, 5), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(CacheObject, WithoutRecordOrDriverTheLoadIsTriedAgainAndTheDriverStandsInForTheRecord)
{
    useDisks(2);
    driverKnows({QB_DEVFLAG_BUS_ATA, QB_DEVFLAG_BUS_ATA});
    setText(L"SOFTWARE\\ZANDOVA\\Orvalis", L"InstallPath", L"C:\\Elsewhere\\");
    CQuorCache cache;
    CDiskDevice *disks[4] = {};
    ULONG count = 4;
    EXPECT_FALSE(cache.ensureLoaded());
    EXPECT_TRUE(log.has(L"CQuorCache::loadDevicesInfoSvc() Failed to get service info() IN"));
    EXPECT_FALSE(cache.ensureLoaded()); // tried again
    EXPECT_EQ(log.count(L"CQuorCache::loadDevicesInfoSvc() Failed to get service info() IN"), 2u);

    // The service stopped itself after its boot work: the driver answers for the disks.
    setText(L"SOFTWARE\\ZANDOVA\\Orvalis", L"InstallPath", L"C:\\Pelmora\\");
    EXPECT_EQ(cache.getDiskDevices(disks, &count, 0), 0u);
    EXPECT_EQ(count, 2u);
    ASSERT_NE(disks[1]->m_pDriverRecord, nullptr);
    EXPECT_EQ(disks[1]->m_pDriverRecord->info.osiNumber, 1);

    // The driver's own view is what the service's record says to use as built.
    record.publish(QUOR_INFO_VIEW_MAGIC, 2);
    record.view->layout[0] = QUOR_INFO_VIEW_LAYOUT_0;
    count = 4;
    EXPECT_EQ(cache.getDiskDevices(disks, &count, 0), 0u);
    EXPECT_EQ(count, 2u);
}

TEST_F(CacheObject, TheRecordsTableIsReadWithinItsBounds)
{
    // A name of exactly 128 characters, the driver's identifier cut there from a claimed 200 bytes.
    serial0 = std::string(128 - 25, 'Q');
    useDisks(2);
    ASSERT_EQ(ids[0].size(), 128u);
    record.publish(QUOR_INFO_VIEW_MAGIC, 2);
    QUOR_INFO_VIEW *view = record.view;
    view->layout[0] = 1; // the table is the service's
    view->ulDeviceCount = 40;
    for (int i = 0; i < 2; ++i)
    {
        QB_DEVICE_INFO &entry = view->devices[i].info;
        entry.osiNumber = i;
        entry.devFlags = QB_DEVFLAG_PRESENT | (i == 0 ? QB_DEVFLAG_IN_CACHE_MAP : 0);
        std::string id(ids[i].begin(), ids[i].end());
        std::memcpy(entry.identifier, id.data(), std::min<size_t>(id.size(), 128));
        entry.identifierLength = i == 0 ? 200 : ULONG(id.size());
    }
    CQuorCache cache;
    CDiskDevice *disks[4] = {};
    ULONG count = 4;
    EXPECT_EQ(cache.getDiskDevices(disks, &count, 0), 0u);
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(log.has(L"num of disks sevice detected = 32"));
    EXPECT_TRUE(callsOf(FAKE_GET_DEVICES_INFO).empty());

    // Dropping the first disk from the map names it by at most 128 bytes.
    CDiskDevice *keep[] = {disks[1]};
    EXPECT_EQ(cache.updateTarget(keep, 1), 0u);
    auto removed = callsOf(FAKE_REMOVE_DEVICE);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].args[0], 0u);
    EXPECT_EQ(removed[0].identifierLength, 128u);
    EXPECT_EQ(std::string(removed[0].identifier, 128), std::string(ids[0].begin(), ids[0].end()));
}

TEST_F(CacheObject, UpdateTargetDropsWhatTheArrayLeavesOutAndAddsTheRestWithTheirRegion)
{
    useDisks(3);
    driverKnows({QB_DEVFLAG_IN_CACHE_MAP, 0, QB_DEVFLAG_IN_CACHE_MAP});
    CQuorCache cache;
    CDiskDevice *disks[3] = {};
    ULONG count = 3;
    ASSERT_EQ(cache.getDiskDevices(disks, &count, 0), 0u);
    CDiskDevice *wanted[] = {disks[1], disks[2]};
    EXPECT_EQ(cache.updateTarget(wanted, 2), 0u);
    auto removed = callsOf(FAKE_REMOVE_DEVICE);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].args[0], 0u);
    auto added = callsOf(FAKE_ADD_DEVICE);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].args[0], 1u);
    ASSERT_TRUE(added[0].hasRegions); // never the null region the driver refuses
    EXPECT_EQ(ULONGLONG(added[0].regions[0].start), 0u);
    EXPECT_EQ(ULONGLONG(added[0].regions[0].end), disks[1]->m_ullSectors - 1);
    EXPECT_EQ(ULONGLONG(added[0].regions[0].type), 0x88u); // the NVC flags' default without bit 0

    // A refused removal stops the update before anything is added.
    driver->calls = 0;
    driver->results[FAKE_REMOVE_DEVICE] = 0;
    EXPECT_EQ(cache.updateTarget(wanted, 2), QUOR_CDM_E_BAD_ARGUMENT);
    EXPECT_TRUE(callsOf(FAKE_ADD_DEVICE).empty());
}

TEST_F(CacheObject, TheRamOnlyParametersFollowTheSetupModeBit)
{
    struct Case
    {
        std::optional<DWORD> mode;
        std::optional<DWORD> before;
        DWORD after;
    } cases[] = {
        {std::nullopt, std::nullopt, 0x4000},
        {0, 0x4020, 0x4020},
        {0, 0x4004, 0x4000},
        {1, std::nullopt, 0x4000}, // the setup's RAM-only value: the override is not asked for
        {1, 0x4024, 0x4020},
        {2, std::nullopt, 0x4004},
        {2, 0x4020, 0x4024},
        {3, 0x4004, 0x4004},
    };
    CQuorCache cache;
    for (const Case &c : cases)
    {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_OPTION_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
        RegDeleteValueW(key, L"Mode");
        RegCloseKey(key);
        if (c.mode)
            setDword(QUOR_OPTION_KEY, L"Mode", *c.mode);
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0, KEY_ALL_ACCESS, &key);
        RegDeleteValueW(key, L"flags_override");
        RegCloseKey(key);
        if (c.before)
            setDword(QUOR_DRIVER_PARAMETERS_KEY, L"flags_override", *c.before);
        EXPECT_TRUE(cache.setDriverL1OnlyParams(524288));
        EXPECT_EQ(dword(QUOR_DRIVER_PARAMETERS_KEY, L"flags_override"), c.after);
        EXPECT_EQ(dword(QUOR_DRIVER_PARAMETERS_KEY, L"L1_capable_in_kb"), 524288u);
        EXPECT_EQ(dword(QUOR_DRIVER_PARAMETERS_KEY, L"hiber_dump_mode"), 0u);
    }
}

TEST_F(CacheObject, RamOnlyEnableStartsAddsAndWaitsForTheService)
{
    useDisks(2, {0, 0x100}); // disk 1 holds the boot volume
    driverKnows({QB_DEVFLAG_BUS_ATA, QB_DEVFLAG_BUS_ATA});
    CQuorCache cache;
    CDiskDevice *disks[2] = {};
    ULONG count = 2;
    ASSERT_EQ(cache.getDiskDevices(disks, &count, 0), 0u);

    // Too small: refused before anything is written.
    EXPECT_EQ(cache.Enable(nullptr, 63, disks, 2, 0), QUOR_CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(dword(QUOR_DRIVER_PARAMETERS_KEY, L"L1_capable_in_kb"), std::nullopt);
    EXPECT_TRUE(callsOf(FAKE_START).empty());

    record.publish(QUOR_INFO_VIEW_MAGIC, 2);
    serve(1);
    EXPECT_EQ(cache.Enable(nullptr, 65536, disks, 2, 0), 0u);
    served();
    EXPECT_EQ(payloads, std::vector<std::string>{"1NVCSTART"});
    auto started = callsOf(FAKE_START);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].args[0], 0xFFFFFFFFu);
    EXPECT_EQ(started[0].args[1], 0u);
    EXPECT_EQ(started[0].args[2], 0xFFFFFFFFu);
    EXPECT_EQ(started[0].args[3], 1u); // BitsHdd's default
    auto added = callsOf(FAKE_ADD_DEVICE);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].args[0], 1u);
    EXPECT_EQ(ULONGLONG(added[1].regions[0].end), disks[1]->m_ullSectors - 1);
    EXPECT_EQ(dword(QUOR_DRIVER_PARAMETERS_KEY, L"L1_capable_in_kb"), 65536u);

    // The core runs now.
    EXPECT_EQ(cache.Enable(nullptr, 65536, disks, 2, 0), QUOR_CDM_E_ALREADY_ENABLED);
    EXPECT_TRUE(log.has(L"CQuorCache::Enable() Already enabled"));
}

TEST_F(CacheObject, WithoutARunningServiceTheDriverConfirmsTheStart)
{
    // An installed machine: the service stopped itself after its boot work; no pipe, no record.
    CQuorCache cache;
    CDiskDevice *disks[1] = {};
    ASSERT_NO_FATAL_FAILURE(listOneAtaDisk(cache, disks));
    EXPECT_EQ(cache.Enable(nullptr, 1024, disks, 1, 0), 0u);
    EXPECT_TRUE(callsOf(FAKE_STOP).empty());
    EXPECT_EQ(driver->coreStatus, ULONG(QB_CORE_STATUS_STARTED));
    EXPECT_TRUE(calls.sleeps.empty());

    // A core that did not start all the same is no success.
    cache.disable(0);
    driver->calls = 0;
    driver->statusAfterStart = 0; // the core stays stopped
    EXPECT_EQ(cache.Enable(nullptr, 1024, disks, 1, 0), QUOR_CDM_E_ALREADY_ENABLED);
    EXPECT_EQ(driver->coreStatus, ULONG(QB_CORE_STATUS_STOPPED));
}

TEST_F(CacheObject, AFailedRamOnlyEnableStopsTheDriverAgain)
{
    CQuorCache cache;
    CDiskDevice *disks[1] = {};
    ASSERT_NO_FATAL_FAILURE(listOneAtaDisk(cache, disks));

    // A refused add: the core is stopped again (nobody listens for the stop message).
    driver->results[FAKE_ADD_DEVICE] = 0;
    EXPECT_EQ(cache.Enable(nullptr, 1024, disks, 1, 0), QUOR_CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(callsOf(FAKE_STOP).size(), 1u);
    EXPECT_EQ(driver->coreStatus, ULONG(QB_CORE_STATUS_STOPPED));

    // A service that never confirms: ten rounds of a second, then the same roll-back.
    driver->results[FAKE_ADD_DEVICE] = 1;
    driver->calls = 0;
    record.publish(QUOR_INFO_VIEW_MAGIC, 1);
    calls.sleeps.clear();
    serve(2);
    EXPECT_EQ(cache.Enable(nullptr, 1024, disks, 1, 0), QUOR_CDM_E_ALREADY_ENABLED);
    served();
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>(10, 1000));
    EXPECT_EQ(payloads, (std::vector<std::string>{"1NVCSTART", "2NVCSTOP"}));
    EXPECT_EQ(callsOf(FAKE_STOP).size(), 1u);

    // A start the driver refuses.
    driver->results[FAKE_START] = 0;
    driver->calls = 0;
    EXPECT_EQ(cache.Enable(nullptr, 1024, disks, 1, 0), QUOR_CDM_E_NVC_PARTITION);
    EXPECT_TRUE(callsOf(FAKE_ADD_DEVICE).empty());
}

TEST_F(CacheObject, DisableByCoreStatus)
{
    useDisks(1);
    driverKnows({QB_DEVFLAG_BUS_ATA});
    CQuorCache cache;
    struct Case
    {
        ULONG coreStatus;
        INT infoResult;
        INT stopResult;
        ULONG result;
        size_t stops;
    } cases[] = {
        {QB_CORE_STATUS_STOPPED, 1, 1, 0, 0},
        {QB_CORE_STATUS_STARTED, 1, 1, 0, 1},
        {QB_CORE_STATUS_DELAYED, 1, 1, 0, 1},
        {QB_CORE_STATUS_STARTED, 1, 0, QUOR_CDM_E_DRIVER_INFO, 1},
        {QB_CORE_STATUS_STARTED, 0, 1, QUOR_CDM_E_DRIVER_INFO, 0},
    };
    for (const Case &c : cases)
    {
        driver->calls = 0;
        driver->coreStatus = c.coreStatus;
        driver->results[FAKE_GET_DRIVER_INFO] = c.infoResult;
        driver->results[FAKE_STOP] = c.stopResult;
        EXPECT_EQ(cache.disable(0), c.result) << c.coreStatus;
        EXPECT_EQ(callsOf(FAKE_STOP).size(), c.stops) << c.coreStatus;
    }
    EXPECT_TRUE(log.has(L"CQuorCache::disable() Not started. status=0x1"));
    EXPECT_TRUE(log.has(L"CQuorCache::Disable() Failed to stop NVC"));
}

TEST_F(CacheObject, BootRecordStatusNeedsARunningCore)
{
    useDisks(1);
    driverKnows({QB_DEVFLAG_BUS_ATA});
    CQuorCache cache;
    ULONG status = 0;
    EXPECT_EQ(cache.getQbrStatus(&status), QUOR_CDM_E_DRIVER_INFO);
    EXPECT_EQ(status, 255u);
    EXPECT_EQ(cache.setQbrStatus(1), QUOR_CDM_E_DRIVER_INFO);
    driver->coreStatus = QB_CORE_STATUS_STARTED;
    driver->nvcMap[80] = 3;
    EXPECT_EQ(cache.getQbrStatus(&status), 0u);
    EXPECT_EQ(status, 3u);
    driver->results[FAKE_SET_QBR_PARAMETER] = 0; // as this driver always answers
    EXPECT_EQ(cache.setQbrStatus(1), QUOR_CDM_E_DRIVER_INFO);
}

TEST_F(CacheObject, AnNvcSizeBelowAGibibyteIsRefused)
{
    useDisks(2);
    driverKnows({QB_DEVFLAG_BUS_ATA, QB_DEVFLAG_BUS_ATA | QB_DEVFLAG_NVC_CAPABLE});
    CQuorCache cache;
    CDiskDevice *disks[2] = {};
    ULONG count = 2;
    ASSERT_EQ(cache.getDiskDevices(disks, &count, 0), 0u);
    EXPECT_EQ(cache.Enable(disks[1], 1023, disks, 1, 0), QUOR_CDM_E_BAD_ARGUMENT);
    EXPECT_TRUE(callsOf(FAKE_START).empty());
}

} // namespace
