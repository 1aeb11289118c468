// The disk service on a booted machine: a system disk with C:, a GPT and an MBR data disk, and a disk
// without partition table; shrinking on the platform clock, and what survives a restart.
#include "vds.h"

#include "combaseapi.h"
#include "plat/clock.h"
#include "plat/com/objects.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/security.h"
#include "plat/storage/partition_table.h"
#include "plat/testing/temp_dir.h"
#include "plat/vds/test_seams.h"
#include "plat/volume/volume_model.h"
#include "plat/win32/identity.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using plat::security::Token;

// Drains an enumerator one object at a time, asking each object for the interface T. Each entry of
// the result holds one reference that the caller must release, usually through releaseAll(). The
// enumerator itself is released here too, so callers pass it in and can reuse the variable for the
// next query.
template <typename T> std::vector<T *> all(IEnumVdsObject *e, const IID &iid)
{
    std::vector<T *> out;
    IUnknown *item = nullptr;
    ULONG fetched = 0;
    while (e->Next(1, &item, &fetched) == S_OK && fetched == 1)
    {
        void *as = nullptr;
        EXPECT_EQ(item->QueryInterface(iid, &as), S_OK);
        // QueryInterface has taken a reference of its own, so the one that came from Next() is
        // given back here. Without this the leak check in TearDown would fail.
        item->Release();
        out.push_back(static_cast<T *>(as));
    }
    e->Release();
    return out;
}

// Emptying the vector after the releases lets a test assign a new list to it, as the shrink test
// does after its restart, without stale pointers staying behind.
template <typename T> void releaseAll(std::vector<T *> &list)
{
    for (T *p : list)
        p->Release();
    list.clear();
}

// Owns the strings that GetProperties() allocates and frees them at the end of the scope, even
// when a failed ASSERT leaves the test early. It must not be copied: both destructors would free
// the same pointers.
struct DiskProps
{
    // Zeroed first, so strings the call leaves unset are null, which CoTaskMemFree() accepts and
    // name() turns into an empty string.
    VDS_DISK_PROP p{};
    explicit DiskProps(IVdsDisk *disk)
    {
        EXPECT_EQ(disk->GetProperties(&p), S_OK);
    }
    ~DiskProps()
    {
        for (LPWSTR s :
             {p.pwszDiskAddress, p.pwszName, p.pwszFriendlyName, p.pwszAdaptorName, p.pwszDevicePath})
            CoTaskMemFree(s);
    }
    std::wstring name() const
    {
        return p.pwszName ? p.pwszName : L"";
    }
};

// Each test gets a fresh machine in a temporary folder, booted with four disks, under an elevated
// administrator's token and with COM initialised. TearDown() demands a clean shutdown and an empty
// COM leak report, so a test has to release every reference it obtains.
class VdsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        machine = dir.path() / "pc";
        std::string error;
        // The order of the texts fixes the drive numbers the tests rely on: 0 carries C:, 1 is GPT
        // with a 40 MiB partition, 2 is MBR with a 16 MiB one, and 3 has no partition table.
        std::vector<plat::machine::DiskRequest> requests(4);
        const char *texts[] = {"hdd:64M", "hdd:64M,gpt,data=40M", "ssd:32M,data=16M", "hdd:16M"};
        for (size_t i = 0; i < 4; ++i)
            ASSERT_TRUE(plat::machine::parseDiskRequest(texts[i], &requests[i], &error)) << error;
        ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, requests)) << error;
        setenv("PELMORA_MACHINE", machine.c_str(), 1);
        // Loading the service needs an administrator. The token is replaced for the whole process,
        // which is why TearDown() resets it and a single test can swap in another one.
        plat::win32::setProcessTokenForTest(Token::elevatedAdministrator(plat::security::machineUserSid(0)));
        boot();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override
    {
        CoUninitialize();
        // GoogleTest runs TearDown() even after a fatal failure in SetUp(), so the machine may
        // never have been constructed.
        if (pc)
        {
            EXPECT_TRUE(pc->shutdown().clean()) << pc->leakReport().text();
        }
        pc.reset();
        // Takes out what a test added with the add...ForTest calls, so that the next test starts
        // from its machine's own disks.
        plat::vds::clearTestDevices();
        plat::win32::setProcessTokenForTest(std::nullopt);
        unsetenv("PELMORA_MACHINE");
        // Checked last, once COM and the machine are gone, so that references dropped during their
        // shutdown do not count as leaks.
        EXPECT_EQ(plat::com::leakReport(), "");
    }
    // Shared by SetUp() and restart(). A failed ASSERT returns from this function only; the caller
    // goes on with the failure recorded.
    void boot()
    {
        pc = std::make_unique<plat::machine::Machine>(machine);
        std::string error;
        ASSERT_TRUE(pc->boot(&error)) << error;
    }
    // Shuts the machine down and boots a new one from the same folder, so only what was written
    // there carries over. Interface pointers from before the restart should be released first.
    void restart()
    {
        EXPECT_TRUE(pc->shutdown().clean()) << pc->leakReport().text();
        // boot() constructs the new Machine before its assignment would destroy the old one.
        // Resetting here makes sure that two of them never exist for the same folder at once.
        pc.reset();
        boot();
    }

    // Goes through the loader object as a client would, with a null machine name for the local
    // machine. The loader is released at once, and the caller owns the one reference to the
    // returned service. The result is null if the loader could not be created.
    IVdsService *load()
    {
        void *loader = nullptr;
        EXPECT_EQ(
            CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader, &loader),
            S_OK);
        if (!loader)
            return nullptr;
        IVdsService *service = nullptr;
        EXPECT_EQ(static_cast<IVdsServiceLoader *>(loader)->LoadService(nullptr, &service), S_OK);
        static_cast<IVdsServiceLoader *>(loader)->Release();
        return service;
    }

    // Every pack of the basic provider.
    std::vector<IVdsPack *> packs(IVdsService *service)
    {
        IEnumVdsObject *e = nullptr;
        EXPECT_EQ(service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &e), S_OK);
        auto providers = all<IVdsSwProvider>(e, IID_IVdsSwProvider);
        EXPECT_EQ(providers.size(), 1u);
        std::vector<IVdsPack *> out;
        for (IVdsSwProvider *p : providers)
        {
            IEnumVdsObject *pe = nullptr;
            EXPECT_EQ(p->QueryPacks(&pe), S_OK);
            for (IVdsPack *pack : all<IVdsPack>(pe, IID_IVdsPack))
                out.push_back(pack);
        }
        releaseAll(providers);
        return out;
    }
    // For packs that hold exactly one disk. A different count is recorded as a failure, yet
    // surplus disks are released so that no leak report follows from it. The caller owns the
    // result, which is null for an empty pack.
    IVdsDisk *diskOf(IVdsPack *pack)
    {
        IEnumVdsObject *e = nullptr;
        EXPECT_EQ(pack->QueryDisks(&e), S_OK);
        auto disks = all<IVdsDisk>(e, IID_IVdsDisk);
        EXPECT_EQ(disks.size(), 1u);
        for (size_t i = 1; i < disks.size(); ++i)
            disks[i]->Release();
        return disks.empty() ? nullptr : disks[0];
    }
    // The counterpart of diskOf() for volumes, with the same ownership. A pack with a second
    // volume, such as the one with the spanned volume in the offline test, must be queried
    // directly instead.
    IVdsVolume *volumeOf(IVdsPack *pack)
    {
        IEnumVdsObject *e = nullptr;
        EXPECT_EQ(pack->QueryVolumes(&e), S_OK);
        auto volumes = all<IVdsVolume>(e, IID_IVdsVolume);
        EXPECT_EQ(volumes.size(), 1u);
        for (size_t i = 1; i < volumes.size(); ++i)
            volumes[i]->Release();
        return volumes.empty() ? nullptr : volumes[0];
    }
    // Copies the partition records out and frees the service's array. One free is enough, as a
    // VDS_PARTITION_PROP contains no pointers to further allocations.
    std::vector<VDS_PARTITION_PROP> partitions(IVdsDisk *disk)
    {
        void *advanced = nullptr;
        EXPECT_EQ(disk->QueryInterface(IID_IVdsAdvancedDisk, &advanced), S_OK);
        VDS_PARTITION_PROP *array = nullptr;
        LONG count = 0;
        EXPECT_EQ(static_cast<IVdsAdvancedDisk *>(advanced)->QueryPartitions(&array, &count), S_OK);
        static_cast<IVdsAdvancedDisk *>(advanced)->Release();
        std::vector<VDS_PARTITION_PROP> out(array, array + count);
        CoTaskMemFree(array);
        return out;
    }
    std::vector<VDS_DISK_EXTENT> extents(IVdsDisk *disk)
    {
        VDS_DISK_EXTENT *array = nullptr;
        LONG count = 0;
        EXPECT_EQ(disk->QueryExtents(&array, &count), S_OK);
        std::vector<VDS_DISK_EXTENT> out(array, array + count);
        CoTaskMemFree(array);
        return out;
    }

    // Declared first and therefore destroyed last: the folder must outlive a Machine that still
    // runs in it.
    plat::testing::TempDir dir;
    std::filesystem::path machine;
    std::unique_ptr<plat::machine::Machine> pc;
};

TEST_F(VdsTest, PacksDisksPartitionsAndVolumesOfMbrAndGptDisks)
{
    IVdsService *service = load();
    ASSERT_TRUE(service);
    EXPECT_EQ(service->WaitForServiceReady(), S_OK);
    auto list = packs(service);
    ASSERT_EQ(list.size(), 3u); // the raw disk is in no pack
    // Row i belongs to pack i, so the comparison also pins the packs to the order of the drive
    // numbers. C: has 63 MiB because its partition starts at 1 MiB and fills the 64 MiB disk,
    // which is why only the other two are checked for free space.
    struct Expect
    {
        const wchar_t *name;
        ULONG style, flags;
        uint64_t dataSize;
        const wchar_t *path;
    } expect[] = {
        {L"\\\\?\\PhysicalDrive0", VDS_PST_MBR, VDS_DF_BOOT_DISK | VDS_DF_SYSTEM_DISK | VDS_DF_BOOT_FROM_DISK,
         63u << 20, L"C:\\"},
        {L"\\\\?\\PhysicalDrive1", VDS_PST_GPT, 0, 40u << 20, L"D:\\"},
        {L"\\\\?\\PhysicalDrive2", VDS_PST_MBR, 0, 16u << 20, L"E:\\"},
    };
    for (size_t i = 0; i < list.size(); ++i)
    {
        SCOPED_TRACE(i);
        VDS_PACK_PROP pp{};
        EXPECT_EQ(list[i]->GetProperties(&pp), S_OK);
        EXPECT_EQ(pp.status, static_cast<ULONG>(VDS_PS_ONLINE));
        IVdsDisk *disk = diskOf(list[i]);
        ASSERT_TRUE(disk);
        {
            DiskProps props(disk);
            EXPECT_EQ(props.name(), expect[i].name);
            EXPECT_EQ(props.p.PartitionStyle, expect[i].style);
            EXPECT_EQ(props.p.ulFlags, expect[i].flags);
            EXPECT_EQ(props.p.dwDeviceType, 7u);
            EXPECT_EQ(props.p.status, static_cast<ULONG>(VDS_DS_ONLINE));
            EXPECT_EQ(props.p.ulBytesPerSector, 512u);
            ASSERT_TRUE(props.p.pwszDiskAddress);
            // rfind() with position 0 can match only at the very start, so a result of 0 means
            // that the string has this prefix.
            EXPECT_EQ(std::wstring(props.p.pwszDiskAddress).rfind(L"Port", 0), 0u);
            ASSERT_TRUE(props.p.pwszDevicePath);
            EXPECT_EQ(std::wstring(props.p.pwszDevicePath).rfind(L"\\\\?\\", 0), 0u);
        }
        auto parts = partitions(disk);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].ulPartitionNumber, 1u);
        EXPECT_EQ(parts[0].ullOffset, 1u << 20);
        EXPECT_EQ(parts[0].ullSize, expect[i].dataSize);
        auto ext = extents(disk);
        ASSERT_FALSE(ext.empty());
        EXPECT_EQ(ext[0].type, static_cast<ULONG>(VDS_DET_DATA));
        IUnknown *byId = nullptr;
        // The volume id in a data extent must lead back to an object of the service. GetObject()
        // hands out a reference, which is dropped at once because only the lookup matters.
        ASSERT_EQ(service->GetObject(ext[0].volumeId, VDS_OT_VOLUME, &byId), S_OK);
        byId->Release();
        // The same id asked for as a disk must fail. byId still holds the pointer released above,
        // so the null check that follows proves that the failing call cleared it.
        EXPECT_EQ(service->GetObject(ext[0].volumeId, VDS_OT_DISK, &byId), VDS_E_OBJECT_NOT_FOUND);
        EXPECT_EQ(byId, nullptr);
        EXPECT_EQ(ext[0].ullOffset, 1u << 20);
        if (i > 0)
        {
            ASSERT_EQ(ext.size(), 2u); // the rest of the disk is free
            EXPECT_EQ(ext[1].type, static_cast<ULONG>(VDS_DET_FREE));
            // Free space begins right behind the data partition: at 1 + 40 = 41 MiB on disk 1 and
            // at 1 + 16 = 17 MiB on disk 2.
            EXPECT_EQ(ext[1].ullOffset, (1u << 20) + expect[i].dataSize);
        }
        IVdsVolume *volume = volumeOf(list[i]);
        ASSERT_TRUE(volume);
        VDS_VOLUME_PROP vp{};
        EXPECT_EQ(volume->GetProperties(&vp), S_OK);
        EXPECT_EQ(vp.type, static_cast<ULONG>(VDS_VT_SIMPLE));
        EXPECT_TRUE(vp.ulFlags & VDS_VF_CAN_SHRINK);
        void *mf = nullptr;
        ASSERT_EQ(volume->QueryInterface(IID_IVdsVolumeMF, &mf), S_OK);
        LPWSTR *paths = nullptr;
        LONG count = 0;
        EXPECT_EQ(static_cast<IVdsVolumeMF *>(mf)->QueryAccessPaths(&paths, &count), S_OK);
        ASSERT_EQ(count, 1);
        EXPECT_STREQ(paths[0], expect[i].path);
        // The array of paths and each string in it are separate allocations, so both have to be
        // freed.
        CoTaskMemFree(paths[0]);
        CoTaskMemFree(paths);
        static_cast<IVdsVolumeMF *>(mf)->Release();
        void *shrink = nullptr;
        ASSERT_EQ(volume->QueryInterface(IID_IVdsVolumeShrink, &shrink), S_OK);
        ULONGLONG reclaimable = 0;
        EXPECT_EQ(static_cast<IVdsVolumeShrink *>(shrink)->QueryMaxReclaimableBytes(&reclaimable), S_OK);
        // C: gives up what lies behind both its header's figure and its last cluster in use (the
        // system's programs are there from the boot).
        uint64_t usedEnd = 0;
        if (i == 0)
        {
            DWORD error = 0;
            auto session = plat::volume::Session::open(machine, 'C', &error);
            ASSERT_TRUE(session);
            session->reconcile();
            // usedEnd() counts clusters, so it is multiplied by the cluster size to compare it
            // with the byte figures of the service.
            usedEnd = session->usedEnd() * session->geometry().clusterBytes();
        }
        // Bytes the shrink has to leave. For C: it is the larger of 15 MiB and the end of the used
        // clusters. For the data disks it is half the partition, capped at 64 MiB: D: keeps 20 of
        // 40 MiB and E: keeps 8 of 16 MiB, so the cap is not reached here.
        const uint64_t used = i == 0                                 ? std::max<uint64_t>(15u << 20, usedEnd)
                              : expect[i].dataSize / 2 < (64u << 20) ? expect[i].dataSize / 2
                                                                     : 64u << 20;
        EXPECT_EQ(reclaimable, expect[i].dataSize - used);
        static_cast<IVdsVolumeShrink *>(shrink)->Release();
        volume->Release();
        disk->Release();
    }
    releaseAll(list);

    IEnumVdsObject *e = nullptr;
    // The disk without a partition table shows up here instead of in a pack, and its partition
    // style is reported as unknown.
    ASSERT_EQ(service->QueryUnallocatedDisks(&e), S_OK);
    auto raw = all<IVdsDisk>(e, IID_IVdsDisk);
    ASSERT_EQ(raw.size(), 1u);
    {
        DiskProps props(raw[0]);
        EXPECT_EQ(props.name(), L"\\\\?\\PhysicalDrive3");
        EXPECT_EQ(props.p.PartitionStyle, static_cast<ULONG>(VDS_PST_UNKNOWN));
    }
    releaseAll(raw);
    service->Release();
}

TEST_F(VdsTest, OnlyAdministratorsLoadTheService)
{
    plat::win32::setProcessTokenForTest(Token::standardUser(plat::security::machineUserSid(1000), true));
    // A non-null start value shows that the refused call really sets the out pointer to null.
    void *loader = reinterpret_cast<void *>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader, &loader),
              E_ACCESSDENIED);
    EXPECT_EQ(loader, nullptr);
    // The loader is registered as a local server only, so asking for it in-process fails with a
    // class error and not with an access error.
    EXPECT_EQ(
        CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_INPROC_SERVER, IID_IVdsServiceLoader, &loader),
        REGDB_E_CLASSNOTREG);
}

TEST_F(VdsTest, AShrinkRunsOnTheClockAndItsPartitionStaysSmallerAfterARestart)
{
    // Time moves only when the test advances it, which makes the progress figures below exact and
    // spares the test any real waiting.
    plat::ScopedVirtualClock clock;
    // The second round runs on the same machine, where disk 1 has already been shrunk and
    // restarted once.
    for (int disk : {1, 2}) // GPT, then MBR
    {
        SCOPED_TRACE(disk);
        IVdsService *service = load();
        ASSERT_TRUE(service);
        auto list = packs(service);
        ASSERT_EQ(list.size(), 3u);
        IVdsVolume *volume = volumeOf(list[disk]);
        ASSERT_TRUE(volume);
        void *as = nullptr;
        ASSERT_EQ(volume->QueryInterface(IID_IVdsVolumeShrink, &as), S_OK);
        auto shrink = static_cast<IVdsVolumeShrink *>(as);
        ULONGLONG most = 0;
        ASSERT_EQ(shrink->QueryMaxReclaimableBytes(&most), S_OK);
        IVdsAsync *async = reinterpret_cast<IVdsAsync *>(1);
        // The second argument is the least the caller will accept. At 512 bytes above the maximum
        // it cannot be met, so the call fails at once and must also reset async.
        EXPECT_EQ(shrink->Shrink(most + (1 << 20), most + 512, &async), VDS_E_SHRINK_SIZE_TOO_BIG);
        EXPECT_EQ(async, nullptr);

        const uint64_t reclaim = 4u << 20;
        ASSERT_EQ(shrink->Shrink(reclaim, reclaim, &async), S_OK);
        ASSERT_TRUE(async);
        IVdsAsync *second = nullptr;
        // The first shrink is still pending because the clock has not moved, so a second one on
        // the same volume is turned away.
        EXPECT_EQ(shrink->Shrink(reclaim, reclaim, &second), VDS_E_SHRINK_IN_PROGRESS);
        HRESULT status = S_OK;
        ULONG percent = 0, last = 0;
        // Status is read before each advance, at 0, 1/4 and 2/4 of the duration. The clock then
        // stands at 3/4, while last keeps the reading from the halfway point, hence 50. The
        // quarters add up to the full duration only if kShrinkDurationMs is divisible by 4.
        for (int step = 0; step < 3; ++step)
        {
            ASSERT_EQ(async->QueryStatus(&status, &percent), S_OK);
            EXPECT_EQ(status, VDS_E_OPERATION_PENDING);
            EXPECT_GE(percent, last);
            last = percent;
            plat::Clock::get().advance(std::chrono::milliseconds(plat::vds::kShrinkDurationMs / 4));
        }
        EXPECT_EQ(last, 50u);
        plat::Clock::get().advance(std::chrono::milliseconds(plat::vds::kShrinkDurationMs / 4));
        ASSERT_EQ(async->QueryStatus(&status, &percent), S_OK);
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(percent, 100u);
        VDS_ASYNC_OUTPUT out{};
        // Called only after the operation has finished: with a virtual clock nothing in this
        // thread could advance the time while Wait() blocks.
        ASSERT_EQ(async->Wait(&status, &out), S_OK);
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(out.type, static_cast<ULONG>(VDS_ASYNCOUT_SHRINKVOLUME));
        EXPECT_EQ(out.sv.ullReclaimedBytes, reclaim);
        // A count of 0 shows that the service keeps no reference to the finished operation.
        EXPECT_EQ(async->Release(), 0u);
        shrink->Release();
        volume->Release();
        releaseAll(list);
        service->Release();
        // Checked before the restart as well, so that a leak is reported for the disk whose round
        // caused it.
        EXPECT_EQ(plat::com::leakReport(), "");

        restart();
        service = load();
        ASSERT_TRUE(service);
        list = packs(service);
        ASSERT_EQ(list.size(), 3u);
        IVdsDisk *d = diskOf(list[disk]);
        auto parts = partitions(d);
        ASSERT_EQ(parts.size(), 1u);
        const uint64_t original = disk == 1 ? 40u << 20 : 16u << 20;
        // The new size must come from the partition table on disk: 40 - 4 = 36 MiB for D: and 16 -
        // 4 = 12 MiB for E:.
        EXPECT_EQ(parts[0].ullSize, original - reclaim);
        auto ext = extents(d);
        // Still two extents: the reclaimed 4 MiB join the free space that was already behind the
        // partition. It now starts at 37 MiB on disk 1 and at 13 MiB on disk 2.
        ASSERT_EQ(ext.size(), 2u);
        EXPECT_EQ(ext[1].ullOffset, (1u << 20) + original - reclaim);
        d->Release();
        volume = volumeOf(list[disk]);
        VDS_VOLUME_PROP vp{};
        EXPECT_EQ(volume->GetProperties(&vp), S_OK);
        EXPECT_EQ(vp.ullSize, original - reclaim);
        volume->Release();
        releaseAll(list);
        service->Release();
    }
}

TEST_F(VdsTest, OfflinePacksTestDevicesAndRefresh)
{
    // Loaded before the configuration and the test devices change, so that what the test sees
    // afterwards is the work of Refresh().
    IVdsService *service = load();
    ASSERT_TRUE(service);
    // machine.json marks disk 2 offline; the service sees it once it re-reads the disks.
    plat::machine::MachineConfig config;
    std::string error;
    ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
    config.disks[2]["offline"] = true;
    // The stream is a temporary that closes at the end of this statement, so the whole file is
    // written before the service reads it.
    std::ofstream(plat::machine::configPath(machine)) << plat::machine::configToJson(config).dump(2);
    plat::vds::addCdRomForTest();
    // The two parts lie in free space: 41 MiB is where D:'s partition ends on disk 1, and 17 MiB
    // is where E:'s ends on disk 2.
    plat::vds::addSpannedVolumeForTest(1, 41u << 20, 8u << 20, 2, 17u << 20, 8u << 20);
    // Names C: by its place, disk 0 at 1 MiB, and gives it a second access path.
    plat::vds::addFolderMountForTest(0, 1u << 20, L"C:\\mnt\\data\\");
    ASSERT_EQ(service->Refresh(), S_OK);
    auto list = packs(service);
    // The offline disk keeps its pack, which only changes status, and the added CD-ROM drive
    // brings a fourth one at the end.
    ASSERT_EQ(list.size(), 4u);
    VDS_PACK_PROP pp{};
    EXPECT_EQ(list[2]->GetProperties(&pp), S_OK);
    EXPECT_EQ(pp.status, static_cast<ULONG>(VDS_PS_OFFLINE));
    IVdsDisk *cd = diskOf(list[3]);
    {
        DiskProps props(cd);
        EXPECT_EQ(props.p.dwDeviceType, 2u);
    }
    cd->Release();
    IEnumVdsObject *e = nullptr;
    // This pack now holds D: and the spanned volume, so volumeOf() with its check for a single
    // volume does not fit.
    ASSERT_EQ(list[1]->QueryVolumes(&e), S_OK);
    auto volumes = all<IVdsVolume>(e, IID_IVdsVolume);
    ASSERT_EQ(volumes.size(), 2u);
    VDS_VOLUME_PROP vp{};
    EXPECT_EQ(volumes[1]->GetProperties(&vp), S_OK);
    EXPECT_EQ(vp.type, static_cast<ULONG>(VDS_VT_SPAN));
    ASSERT_EQ(volumes[1]->QueryPlexes(&e), S_OK);
    auto plexes = all<IVdsVolumePlex>(e, IID_IVdsVolumePlex);
    ASSERT_EQ(plexes.size(), 1u);
    VDS_DISK_EXTENT *ext = nullptr;
    LONG count = 0;
    EXPECT_EQ(plexes[0]->QueryExtents(&ext, &count), S_OK);
    // One plex with two extents, one for each disk the volume spans.
    EXPECT_EQ(count, 2);
    CoTaskMemFree(ext);
    releaseAll(plexes);
    releaseAll(volumes);
    IVdsVolume *c = volumeOf(list[0]);
    void *mf = nullptr;
    ASSERT_EQ(c->QueryInterface(IID_IVdsVolumeMF, &mf), S_OK);
    LPWSTR *paths = nullptr;
    ASSERT_EQ(static_cast<IVdsVolumeMF *>(mf)->QueryAccessPaths(&paths, &count), S_OK);
    // The drive root comes first and the folder mount after it.
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(paths[0], L"C:\\");
    EXPECT_STREQ(paths[1], L"C:\\mnt\\data\\");
    for (LONG i = 0; i < count; ++i)
        CoTaskMemFree(paths[i]);
    CoTaskMemFree(paths);
    static_cast<IVdsVolumeMF *>(mf)->Release();
    c->Release();
    releaseAll(list);
    service->Release();
}

} // namespace

namespace
{

// Logical drives are numbered among the primaries by ascending start, and the free space inside the
// container is listed as free too.
TEST_F(VdsTest, LogicalDrivesAreNumberedByStartWithTheirFreeSpace)
{
    constexpr uint32_t M = 2048; // sectors per MiB
    std::vector<plat::storage::SectorWrite> writes;
    // In MiB, the table has a primary partition from 1 to 3 and an extended container from 4 to
    // 14, on a disk of 16.
    writes.push_back({0, plat::storage::buildMbr(
                             {0x0BADF00D, {{0x07, false, 1 * M, 2 * M}, {0x05, false, 4 * M, 10 * M}}})});
    // The drives lie at 5 to 7 and 10 to 12 MiB. The value before each start, 4 and 9 MiB, leaves
    // 1 MiB ahead of the drive that is not expected among the free extents below.
    for (auto &w : plat::storage::buildLogicalChain(
             4 * M, 10 * M, {{0x07, 4 * M, 5 * M, 2 * M}, {0x28, 9 * M, 10 * M, 2 * M}}, 512))
        writes.push_back(std::move(w));
    // The table goes through the raw device of the running machine and before load(), so the
    // service finds it when it first looks at the disks.
    HANDLE disk = CreateFileW(L"\\\\.\\PhysicalDrive3", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    for (const auto &w : writes)
    {
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(w.lba * 512);
        DWORD done = 0;
        ASSERT_TRUE(SetFilePointerEx(disk, at, nullptr, FILE_BEGIN));
        ASSERT_TRUE(WriteFile(disk, w.data.data(), DWORD(w.data.size()), &done, nullptr));
    }
    CloseHandle(disk);

    IVdsService *service = load();
    ASSERT_TRUE(service);
    auto list = packs(service);
    IVdsDisk *found = nullptr;
    for (IVdsPack *pack : list)
    {
        IVdsDisk *d = diskOf(pack);
        // The matching disk keeps its reference until the end of the test, and the others are
        // released right away. The temporary DiskProps frees its strings once the condition is
        // evaluated; name() has returned a copy by then.
        if (d && DiskProps(d).name() == L"\\\\?\\PhysicalDrive3")
            found = d;
        else if (d)
            d->Release();
    }
    ASSERT_TRUE(found);
    // Offsets and sizes are in MiB and are shifted by 20 for the comparison. The container counts
    // as a partition itself, number 2, and the drives inside it follow as 3 and 4.
    struct Expect
    {
        ULONG number;
        uint64_t offset, size;
        BYTE type;
    };
    const Expect expect[] = {{1, 1, 2, 0x07}, {2, 4, 10, 0x05}, {3, 5, 2, 0x07}, {4, 10, 2, 0x28}};
    auto parts = partitions(found);
    ASSERT_EQ(parts.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(parts[i].ulPartitionNumber, expect[i].number);
        EXPECT_EQ(parts[i].ullOffset, expect[i].offset << 20);
        EXPECT_EQ(parts[i].ullSize, expect[i].size << 20);
        EXPECT_EQ(parts[i].Mbr.partitionType, expect[i].type);
    }
    std::vector<std::pair<uint64_t, uint64_t>> free;
    for (const VDS_DISK_EXTENT &e : extents(found))
        if (e.type == VDS_DET_FREE)
            free.emplace_back(e.ullOffset >> 20, e.ullSize >> 20);
    // Before the container, inside it between the drives and behind the last one, and after it.
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{3, 1}, {7, 2}, {12, 2}, {14, 2}};
    // As start and size in MiB: 3 to 4 lies before the container, 7 to 9 and 12 to 14 inside it,
    // and 14 to 16 behind it. The last two touch but stay separate, because the container's end
    // divides them.
    EXPECT_EQ(free, want);
    found->Release();
    releaseAll(list);
    service->Release();
}

} // namespace

namespace
{

// C:'s clusters in use bound its shrink, and the volume's model ends where its partition now ends.
TEST_F(VdsTest, AShrinkOfCNeverCutsItsClustersInUse)
{
    plat::ScopedVirtualClock clock;
    DWORD error = 0;
    uint64_t clusters = 0;
    {
        // A file of 4096 bytes fills exactly one cluster. The temporary stream closes with this
        // statement, so the file is complete before the session looks at the drive.
        std::ofstream(machine / "drives" / "C" / "late.bin", std::ios::binary) << std::string(4096, 'L');
        auto session = plat::volume::Session::open(machine, 'C', &error);
        ASSERT_TRUE(session);
        session->reconcile();
        clusters = session->geometry().clusters();
        // One cluster near the end, far behind the quarter the volume header counts as used.
        ASSERT_EQ(session->move("late.bin", 0, clusters - 16, 1, nullptr), DWORD(ERROR_SUCCESS));
        // Stores the moved cluster, and the end of this block closes the session, so that the
        // service loaded next works from the changed layout.
        ASSERT_TRUE(session->commit(&error));
    }
    IVdsService *service = load();
    ASSERT_TRUE(service);
    auto list = packs(service);
    IVdsVolume *volume = volumeOf(list[0]);
    ASSERT_TRUE(volume);
    void *as = nullptr;
    ASSERT_EQ(volume->QueryInterface(IID_IVdsVolumeShrink, &as), S_OK);
    auto shrink = static_cast<IVdsVolumeShrink *>(as);
    ULONGLONG most = 0;
    ASSERT_EQ(shrink->QueryMaxReclaimableBytes(&most), S_OK);
    VDS_VOLUME_PROP vp{};
    ASSERT_EQ(volume->GetProperties(&vp), S_OK);
    // The last used cluster has index clusters - 16, so clusters - 15 of them must remain, at 4096
    // bytes each. If the volume consists of whole clusters only, 15 * 4096 = 61440 bytes can go.
    EXPECT_EQ(most, vp.ullSize - (clusters - 15) * 4096);
    IVdsAsync *async = nullptr;
    // One cluster more would cut into the used one and is refused, while exactly the maximum is
    // accepted next.
    EXPECT_EQ(shrink->Shrink(most + 4096, most + 4096, &async), VDS_E_SHRINK_SIZE_TOO_BIG);
    ASSERT_EQ(shrink->Shrink(most, most, &async), S_OK);
    plat::Clock::get().advance(std::chrono::milliseconds(plat::vds::kShrinkDurationMs));
    HRESULT status = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(async->Wait(&status, &out), S_OK);
    EXPECT_EQ(status, S_OK);
    async->Release();
    shrink->Release();
    volume->Release();
    releaseAll(list);
    service->Release();
    // Opened afresh once the service is released, to read the geometry the shrink has stored.
    auto session = plat::volume::Session::open(machine, 'C', &error);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->geometry().clusters(), clusters - 15);
    // With clusters - 15 left, index clusters - 16 is the very last one, and it must still be in
    // use.
    EXPECT_TRUE(session->used(clusters - 16));
}

} // namespace
