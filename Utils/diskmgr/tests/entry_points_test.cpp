// The CDM_ functions and the installer's entry points in the test's process, over the cache
// object's world of cache_fixture.h.
#include "cache_fixture.h"
#include "pelmora_cdm.h"

#include "plat/win32/msi_handles.h"

#include <gtest/gtest.h>

// The library's entry, compiled into this program with the functions.
CDM_API BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved);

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

TEST_F(EntryPoints, NullStaleAndForeignHandlesAreBadArguments)
{
    useDisks(1);
    driverKnows({QB_DEVFLAG_BUS_ATA});
    CDM_DISK_HANDLE stale = handles().at(0);
    DestroyQuorCache(); // the disk it named is gone with the object
    std::vector<CDM_DISK_HANDLE> live = handles();
    ASSERT_EQ(live.size(), 1u);
    int foreign = 0;
    ULONG u = 0;
    ULONGLONG offset = 0;
    CDM_VOLUME_INFO volumes[2];
    ULONG count = 2;
    CAtlStringMgr manager;
    CDM_DISK_INFO info{0, 0, CStringW(&manager), CStringW(&manager), CStringW(&manager), CStringW(&manager),
                       0, 0};
    for (CDM_DISK_HANDLE bad : {CDM_DISK_HANDLE(nullptr), stale, CDM_DISK_HANDLE(&foreign)})
    {
        if (bad == live[0])
            continue; // the allocator gave the new disk the old one's address
        EXPECT_EQ(CDM_query_disk_info(bad, &info), CDM_E_BAD_ARGUMENT);
        EXPECT_EQ(CDM_query_freesize(bad, &u), CDM_E_BAD_ARGUMENT);
        EXPECT_EQ(CDM_query_nvc_partition(bad, &u), CDM_E_BAD_ARGUMENT);
        EXPECT_EQ(CDM_delete_nvc_partitions(bad), CDM_E_BAD_ARGUMENT);
        EXPECT_EQ(CDM_get_disk_volumes(bad, volumes, &count, 0), CDM_E_BAD_ARGUMENT);
        EXPECT_EQ(CDM_start_shrink_volume(bad, offset, 1 << 20, nullptr), CDM_E_BAD_ARGUMENT);
        if (bad)
        {
            EXPECT_EQ(CDM_enable(bad, 2048, live.data(), 1, 0), CDM_E_BAD_ARGUMENT);
        }
        CDM_DISK_HANDLE targets[2] = {live[0], bad};
        EXPECT_EQ(CDM_enable(nullptr, 65536, targets, 2, 0), CDM_E_BAD_ARGUMENT);
        EXPECT_EQ(CDM_update_target(targets, 2), CDM_E_BAD_ARGUMENT);
    }
    // Null arrays and outputs.
    EXPECT_EQ(CDM_enable(nullptr, 65536, nullptr, 1, 0), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_update_target(nullptr, 1), CDM_E_BAD_ARGUMENT);
    count = 1;
    EXPECT_EQ(CDM_get_disk_devices(nullptr, &count, 0), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_get_disk_devices(live.data(), nullptr, 0), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_query_disk_info(live[0], nullptr), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_get_cache_device(nullptr, &u), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_get_qbr_status(nullptr), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_query_nvc_parameters(nullptr), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_set_nvc_parameters(nullptr), CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(CDM_get_nvc_config(nullptr), CDM_E_BAD_ARGUMENT);
    // The live handle still works.
    EXPECT_EQ(CDM_query_disk_info(live[0], &info), 0u);
    EXPECT_TRUE(callsOf(FAKE_START).empty());
}

TEST_F(EntryPoints, TheDetachAtProcessEndLeavesTheObjectAndFreeLibraryDestroysIt)
{
    useDisks(1);
    driverKnows({QB_DEVFLAG_BUS_ATA});
    ASSERT_EQ(handles().size(), 1u);
    ASSERT_NE(QuorCacheExisting(), nullptr);
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, reinterpret_cast<LPVOID>(1)));
    EXPECT_NE(QuorCacheExisting(), nullptr) << "nothing is released while the process ends";
    EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
    EXPECT_EQ(QuorCacheExisting(), nullptr);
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
