// The CDM_ functions and the installer's entry points in the test's process, over the cache
// object's world of cache_fixture.h.
#include "cache_fixture.h"
#include "pelmora_cdm.h"

#include "plat/win32/msi_handles.h"

#include <gtest/gtest.h>

namespace
{

constexpr wchar_t kServiceKey[] = L"Software\\Zandova\\Orvalis\\Service";

class EntryPoints : public dmtest::CacheFixture
{
  protected:
    std::vector<CDM_DISK_HANDLE> handles(ULONG kind = CDM_DISKS_ALL)
    {
        std::vector<CDM_DISK_HANDLE> found(8);
        ULONG count = 8;
        EXPECT_EQ(CDM_get_disk_devices(found.data(), &count, kind), 0u);
        found.resize(count);
        return found;
    }
};

TEST_F(EntryPoints, TheFirstCallFixesTheMode)
{
    useDisks(2);
    driverKnows({QB_DEVFLAG_BUS_ATA}); // the driver knows only the first disk
    // Service mode: the disks are the driver's.
    EXPECT_EQ(handles().size(), 1u);
    EXPECT_EQ(CDM_set_mode(0), 0u);
    EXPECT_EQ(QuorCacheExisting()->mode(), ULONG(QUOR_CACHE_MODE_SERVICE));
    EXPECT_EQ(handles().size(), 1u);
    CDM_DISK_HANDLE nvc = nullptr;
    ULONG size = 0;
    EXPECT_EQ(CDM_get_cache_device(&nvc, &size), CDM_E_NO_NVC_DEVICE);

    DestroyQuorCache();
    EXPECT_EQ(CDM_set_mode(0), 0u);
    EXPECT_EQ(handles().size(), 2u); // direct mode: every disk, no driver record
    EXPECT_EQ(CDM_get_cache_device(&nvc, &size), CDM_E_NO_NVC_DEVICE);

    // A first update of the targets makes the object in service mode like any other call.
    DestroyQuorCache();
    EXPECT_EQ(CDM_update_target(nullptr, 0), 0u);
    EXPECT_EQ(QuorCacheExisting()->mode(), ULONG(QUOR_CACHE_MODE_SERVICE));
}

TEST_F(EntryPoints, DiskInfoStringsAreTheCallersAndHandlesOutliveAFailedReload)
{
    useDisks(2);
    driverKnows({QB_DEVFLAG_BUS_ATA, QB_DEVFLAG_BUS_ATA | QB_DEVFLAG_NVC_CAPABLE});
    std::vector<CDM_DISK_HANDLE> disks = handles();
    ASSERT_EQ(disks.size(), 2u);
    CAtlStringMgr manager;
    CDM_DISK_INFO info{
        0xFFFF, 7, CStringW(&manager), CStringW(&manager), CStringW(&manager), CStringW(&manager), 0, 0};
    EXPECT_EQ(CDM_query_disk_info(disks[1], &info), 0u);
    EXPECT_EQ(info.ulDiskType, QB_DEVFLAG_PRESENT | QB_DEVFLAG_BUS_ATA | QB_DEVFLAG_NVC_CAPABLE);
    EXPECT_EQ(info.ulDiskNo, 1u);
    EXPECT_EQ(info.ulDiskSizeMB, 65u);
    EXPECT_EQ(info.strQuorId.str(), ids[1]);
    EXPECT_TRUE(info.strSerial.IsEmpty());
    EXPECT_EQ(info.strModel.str(), L"ATA TestDisk");
    EXPECT_EQ(info.strQuorId.GetManager(), &manager); // assigned into the caller's memory
    EXPECT_EQ(info.strId.GetManager(), &manager);

    // The driver stops answering: the reload fails and drops the disks, whose handles stay good.
    driver->results[FAKE_GET_DEVICES_INFO] = 0;
    EXPECT_TRUE(handles().empty());
    EXPECT_EQ(CDM_query_disk_info(disks[0], &info), 0u);
    EXPECT_EQ(info.strQuorId.str(), ids[0]);
    // An installer's dump allocation does not destroy an object it did not make.
    EXPECT_NE(fnAllocateDumpFile(1), 2u);
    ASSERT_NE(QuorCacheExisting(), nullptr);
    EXPECT_EQ(CDM_query_disk_info(disks[1], &info), 0u);
    EXPECT_EQ(info.strQuorId.str(), ids[1]);
}

TEST_F(EntryPoints, DumpAllocationByBootDisk)
{
    // No disk holds the boot volume: nothing is written.
    useDisks(2);
    EXPECT_EQ(fnAllocateDumpFile(1), 0u);
    EXPECT_EQ(dword(kServiceKey, L"Dump"), std::nullopt);
    EXPECT_EQ(QuorCacheExisting(), nullptr); // the call's own object is gone again

    // A boot disk without driver record is no solid-state disk: the files are made.
    useDisks(2, {0, 0x100});
    fnAllocateDumpFile(1);
    EXPECT_EQ(dword(kServiceKey, L"Dump"), 1u);
    EXPECT_TRUE(log.has(L"CQuorDump::allocateDumpFile() IN"));

    // The driver says the boot disk is solid-state: Dump 0 and no file.
    driverKnows({QB_DEVFLAG_BUS_ATA, QB_DEVFLAG_BUS_ATA | QB_DEVFLAG_NVC_CAPABLE});
    ASSERT_EQ(handles().size(), 2u); // a service-mode object, made first
    log.lines.clear();
    EXPECT_EQ(fnAllocateDumpFile(1), 0u);
    EXPECT_EQ(dword(kServiceKey, L"Dump"), 0u);
    EXPECT_TRUE(log.has(L"No need to create boot disk is SSD"));
    EXPECT_FALSE(log.has(L"CQuorDump::allocateDumpFile() IN"));
}

TEST_F(EntryPoints, DumpFunctionsAsASystemCheckLeaveARunningCacheAlone)
{
    useDisks(2, {0, 0x100});
    driverKnows({QB_DEVFLAG_BUS_ATA, QB_DEVFLAG_BUS_ATA});
    setDword(kServiceKey, L"Dump", 1);
    for (ULONG status :
         {ULONG(QB_CORE_STATUS_STARTED), ULONG(QB_CORE_STATUS_DELAYED), ULONG(QB_CORE_STATUS_DELAYED_L1)})
    {
        driver->coreStatus = status;
        driver->calls = 0;
        log.lines.clear();
        EXPECT_EQ(fnFreeDumpFile(0), 0u);
        EXPECT_EQ(fnAllocateDumpFile(0), 0u);
        EXPECT_TRUE(callsOf(FAKE_STOP).empty()) << status;
        EXPECT_FALSE(log.has(L"CQuorDump::allocateDumpFile() IN")) << status;
        EXPECT_EQ(dword(kServiceKey, L"Dump"), 1u) << status;
    }
    // The installer's own call runs as asked: the cache is stopped and Dump goes.
    driver->coreStatus = QB_CORE_STATUS_STARTED;
    EXPECT_EQ(fnFreeDumpFile(1), 0u);
    EXPECT_EQ(callsOf(FAKE_STOP).size(), 1u);
    EXPECT_EQ(dword(kServiceKey, L"Dump"), std::nullopt);
    // With nothing left to delete it still answers 0.
    log.lines.clear();
    EXPECT_EQ(fnFreeDumpFile(1), 0u);
    EXPECT_TRUE(log.has(L"Failed to delete dump reg. err=2"));
}

TEST_F(EntryPoints, RemovalsAnswerZeroWhateverFails)
{
    useDisks(1);
    driver->results[FAKE_GET_DRIVER_INFO] = 0; // the disable fails
    EXPECT_EQ(fnUninstallQuorDriver(0), 0u);
    EXPECT_EQ(fnUninstallQbr(0), 0u);
    EXPECT_EQ(fnUninstallQuorService(0), 0u); // no service manager answers
    EXPECT_EQ(fnFreeDumpFile(0), 0u);
    EXPECT_EQ(fnEnableQdd(0), 0u);
    EXPECT_EQ(fnCheckBIOSFreeSize(0), 0u);
    for (const wchar_t *name : {L"fnUninstallQuorDriver called", L"fnUninstallQbr called",
                                L"fnUninstallQuorService called", L"fnFreeDumpFile called"})
        EXPECT_TRUE(log.has(name)) << dmtest::narrow(name);
    EXPECT_TRUE(log.has(L"CQuorCache::disable() Failed to get quor driver info"));
}

TEST_F(EntryPoints, BootRecordMarkerAndNvcParameters)
{
    CDM_NVC_PARAMETERS parameters{};
    EXPECT_EQ(CDM_query_nvc_parameters(&parameters), 0u);
    EXPECT_EQ(parameters.ulMask, 0x1Fu);
    EXPECT_EQ(parameters.Flags, 0x89u);
    // No NVC key: nothing to write into.
    parameters.ulMask = CDM_NVC_MASK_FLAGS;
    parameters.Flags = 0x81;
    EXPECT_EQ(CDM_set_nvc_parameters(&parameters), CDM_E_NVC_KEY);
    setDword(L"Software\\ZANDOVA\\Orvalis\\NVC", L"BitsHdd", 2);
    EXPECT_EQ(CDM_set_nvc_parameters(&parameters), 0u);
    EXPECT_EQ(dword(L"Software\\ZANDOVA\\Orvalis\\NVC", L"Flags"), 0x81u);
    parameters.ulMask = CDM_NVC_MASK_BLK_SIZE;
    parameters.BitsBlkSize = 40;
    EXPECT_EQ(CDM_set_nvc_parameters(&parameters), CDM_E_BAD_ARGUMENT);
}

} // namespace
