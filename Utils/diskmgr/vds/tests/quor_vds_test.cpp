// The disk manager's service client on a booted machine: a system disk with C:, a GPT data disk, an
// MBR data disk and a disk without partition table.
#include "quor_vds.h"

#include "objbase.h"
#include "plat/clock.h"
#include "plat/com/objects.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/security.h"
#include "plat/testing/temp_dir.h"
#include "plat/vds/test_seams.h"
#include "plat/volume/volume_model.h"
#include "plat/win32/identity.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using plat::security::Token;

constexpr uint64_t kMiB = 1u << 20;

class QuorVdsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        machine = dir.path() / "pc";
        std::string error;
        std::vector<plat::machine::DiskRequest> requests(4);
        const char *texts[] = {"hdd:64M", "hdd:64M,gpt,data=40M", "ssd:32M,data=16M", "hdd:16M"};
        for (size_t i = 0; i < 4; ++i)
            ASSERT_TRUE(plat::machine::parseDiskRequest(texts[i], &requests[i], &error)) << error;
        ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, requests)) << error;
        setenv("PELMORA_MACHINE", machine.c_str(), 1);
        plat::win32::setProcessTokenForTest(Token::elevatedAdministrator(plat::security::machineUserSid(0)));
        boot();
    }
    void TearDown() override
    {
        if (pc)
        {
            EXPECT_TRUE(pc->shutdown().clean()) << pc->leakReport().text();
        }
        pc.reset();
        plat::vds::clearTestDevices();
        plat::win32::setProcessTokenForTest(std::nullopt);
        unsetenv("PELMORA_MACHINE");
        EXPECT_EQ(plat::com::leakReport(), "");
    }
    void boot()
    {
        pc = std::make_unique<plat::machine::Machine>(machine);
        std::string error;
        ASSERT_TRUE(pc->boot(&error)) << error;
    }
    void restart()
    {
        EXPECT_TRUE(pc->shutdown().clean()) << pc->leakReport().text();
        pc.reset();
        boot();
    }
    void setOffline(size_t disk)
    {
        plat::machine::MachineConfig config;
        std::string error;
        ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
        config.disks[disk]["offline"] = true;
        std::ofstream(plat::machine::configPath(machine)) << plat::machine::configToJson(config).dump(2);
    }
    static uint64_t partitionSize(CQuorVds &vds, ULONG disk)
    {
        std::vector<VDS_PARTITION_PROP> partitions;
        std::vector<VDS_DISK_EXTENT> extents;
        EXPECT_EQ(vds.queryPartitions(disk, partitions, extents), CQuorVds::kOk);
        return partitions.size() == 1 ? partitions[0].ullSize : 0;
    }

    plat::testing::TempDir dir;
    std::filesystem::path machine;
    std::unique_ptr<plat::machine::Machine> pc;
};

TEST_F(QuorVdsTest, DisksWithTheirExtentsAndPartitionsAndCopiesThatOwnThem)
{
    plat::vds::addCdRomForTest();
    CQuorVds vds;
    ASSERT_TRUE(vds.initialize());
    std::vector<QUOR_DISK_PROP> disks;
    ASSERT_EQ(vds.queryDisks(disks), CQuorVds::kOk);
    // The raw disk is in no pack, the CD-ROM is no disk.
    ASSERT_EQ(disks.size(), 3u);
    const wchar_t *names[] = {L"\\\\?\\PhysicalDrive0", L"\\\\?\\PhysicalDrive1", L"\\\\?\\PhysicalDrive2"};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_STREQ(disks[i].vdsDiskProp.pwszName, names[i]);
        EXPECT_EQ(disks[i].partitions.ulCount, 1u);
        EXPECT_EQ(disks[i].extents.ulCount, i == 0 ? 1u : 2u); // data, and free space after it
    }
    EXPECT_EQ(disks[0].vdsDiskProp.ulFlags & 0x4180, 0x4180u);
    EXPECT_EQ(disks[1].vdsDiskProp.PartitionStyle, static_cast<ULONG>(VDS_PST_GPT));

    QUOR_DISK_PROP copy = disks[1];
    ASSERT_TRUE(copy.appendHardwareId(L"SCSI\\DiskVendor"));
    QUOR_DISK_PROP second(copy);
    disks.clear();
    copy = QUOR_DISK_PROP();
    EXPECT_STREQ(second.vdsDiskProp.pwszName, names[1]);
    ASSERT_TRUE(second.vdsDiskProp.pwszDevicePath);
    EXPECT_EQ(second.partitions.pItems[0].ullOffset, kMiB);
    ASSERT_EQ(second.hardwareIds.ulCount, 1u);
    EXPECT_STREQ(second.hardwareIds.pItems[0], L"SCSI\\DiskVendor");
}

TEST_F(QuorVdsTest, VolumesOfADiskWithLettersTypesAndShrinkableSizes)
{
    plat::vds::addFolderMountForTest(0, kMiB, L"C:\\mnt\\data\\");
    plat::vds::addSpannedVolumeForTest(1, 41 * kMiB, 8 * kMiB, 2, 17 * kMiB, 8 * kMiB);
    CQuorVds vds;
    ASSERT_TRUE(vds.initialize());
    // C: gives up what lies behind its header's figure and its last cluster in use (the system's
    // programs are on it from the boot).
    uint64_t usedEnd = 0;
    {
        DWORD error = 0;
        auto session = plat::volume::Session::open(machine, 'C', &error);
        ASSERT_TRUE(session);
        session->reconcile();
        usedEnd = session->usedEnd() * session->geometry().clusterBytes();
    }
    CDM_VOLUME_INFO volumes[4];
    struct Case
    {
        ULONG disk, flags;
        ULONG shrinkable;
        uint64_t size, reclaimable;
        const wchar_t *letters;
        BYTE mbrType;
    } cases[] = {
        {0, 1, 1, 63 * kMiB, 63 * kMiB - std::max<uint64_t>(15 * kMiB, usedEnd), L"C",
         0x07}, // a folder mount adds no letter
        {0, 0, 0, 63 * kMiB, 0, L"C", 0x07},
        {1, 1, 1, 40 * kMiB, 20 * kMiB, L"D", 0}, // GPT: no MBR type; the span on this disk is left out
        {2, 1, 1, 16 * kMiB, 8 * kMiB, L"E", 0x07},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.disk);
        std::memset(volumes, 0xCC, sizeof(volumes));
        ULONG count = 4;
        ASSERT_EQ(vds.queryVolumes(c.disk, volumes, &count, c.flags), CQuorVds::kOk);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(volumes[0].ullOffset, kMiB);
        EXPECT_EQ(volumes[0].ullSize, c.size);
        EXPECT_EQ(volumes[0].bShrinkable, c.shrinkable);
        EXPECT_EQ(volumes[0].ullMaxReclaimableBytes, c.reclaimable);
        EXPECT_STREQ(volumes[0].szDriveLetters, c.letters);
        EXPECT_EQ(volumes[0].ucMbrType, c.mbrType);
        EXPECT_EQ(volumes[0].ulReserved, 0u);
    }
    ULONG count = 0;
    EXPECT_EQ(vds.queryVolumes(0, volumes, &count, 1), CQuorVds::kOk);
    EXPECT_EQ(count, 0u);
    count = 4;
    EXPECT_EQ(vds.queryVolumes(3, volumes, &count, 1), CQuorVds::kDiskNotFound); // no partition table
    EXPECT_EQ(vds.queryVolumes(7, volumes, &count, 1), CQuorVds::kDiskNotFound);
}

TEST_F(QuorVdsTest, ADiskInAnOfflinePackIsNotFound)
{
    setOffline(2);
    CQuorVds vds;
    ASSERT_TRUE(vds.initialize());
    std::vector<VDS_PARTITION_PROP> partitions;
    std::vector<VDS_DISK_EXTENT> extents;
    EXPECT_EQ(vds.queryPartitions(2, partitions, extents), CQuorVds::kDiskNotFound);
    CDM_VOLUME_INFO volumes[2];
    ULONG count = 2;
    EXPECT_EQ(vds.queryVolumes(2, volumes, &count, 1), CQuorVds::kDiskNotFound);
    std::vector<QUOR_DISK_PROP> disks;
    ASSERT_EQ(vds.queryDisks(disks), CQuorVds::kOk);
    EXPECT_EQ(disks.size(), 2u);
    ASSERT_EQ(vds.queryPartitions(1, partitions, extents), CQuorVds::kOk);
    EXPECT_EQ(partitions.size(), 1u);
    EXPECT_EQ(extents.size(), 2u);
    EXPECT_EQ(vds.refresh(), CQuorVds::kOk);
}

TEST_F(QuorVdsTest, OnASingleThreadedApartmentEveryCallFails)
{
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        {
            CQuorVds vds;
            EXPECT_FALSE(vds.initialize());
            std::vector<QUOR_DISK_PROP> disks;
            std::vector<VDS_PARTITION_PROP> partitions;
            std::vector<VDS_DISK_EXTENT> extents;
            CDM_VOLUME_INFO volumes[1];
            ULONG count = 1, percent = 0;
            ULONGLONG reclaimed = 0;
            IVdsAsync *async = reinterpret_cast<IVdsAsync *>(1);
            EXPECT_EQ(vds.queryDisks(disks), CQuorVds::kVdsError);
            EXPECT_EQ(vds.queryPartitions(0, partitions, extents), CQuorVds::kVdsError);
            EXPECT_EQ(vds.queryVolumes(0, volumes, &count, 1), CQuorVds::kVdsError);
            EXPECT_EQ(vds.startShrinkVolume(0, kMiB, kMiB, &async), CQuorVds::kVdsError);
            EXPECT_EQ(async, nullptr);
            EXPECT_EQ(vds.getShrinkProgress(nullptr, &percent, &reclaimed), CQuorVds::kVdsError);
            EXPECT_EQ(vds.refresh(), CQuorVds::kVdsError);
        }
        // The failed initialisation left the thread's apartment as it was.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        CoUninitialize();
        CoUninitialize();
    }).join();
}

TEST_F(QuorVdsTest, AsynchronousShrinkReportsProgressThenEndsOnceAndSurvivesARestart)
{
    plat::ScopedVirtualClock clock;
    {
        CQuorVds vds;
        ASSERT_TRUE(vds.initialize());
        CDM_VOLUME_INFO volume;
        ULONG count = 1;
        ASSERT_EQ(vds.queryVolumes(1, &volume, &count, 1), CQuorVds::kOk);
        ASSERT_EQ(count, 1u);
        IVdsAsync *async = nullptr;
        // More than can be given up: refused, nothing changed.
        EXPECT_EQ(vds.startShrinkVolume(1, kMiB, volume.ullMaxReclaimableBytes + kMiB, &async),
                  CQuorVds::kVdsError);
        EXPECT_EQ(async, nullptr);
        EXPECT_EQ(partitionSize(vds, 1), 40 * kMiB);
        EXPECT_EQ(vds.startShrinkVolume(1, 3 * kMiB, kMiB, &async), CQuorVds::kVdsError); // no volume there
        EXPECT_EQ(vds.startShrinkVolume(9, kMiB, kMiB, &async), CQuorVds::kDiskNotFound);

        ASSERT_EQ(vds.startShrinkVolume(1, kMiB, 10 * kMiB, &async), CQuorVds::kOk);
        ASSERT_TRUE(async);
        ULONG percent = 0, last = 0;
        ULONGLONG reclaimed = 0;
        for (int step = 0; step < 4; ++step)
        {
            EXPECT_EQ(vds.getShrinkProgress(async, &percent, &reclaimed), CQuorVds::kShrinkRunning);
            EXPECT_EQ(percent, 25u * step);
            EXPECT_GE(percent, last);
            last = percent;
            plat::Clock::get().advance(std::chrono::milliseconds(plat::vds::kShrinkDurationMs / 4));
        }
        EXPECT_EQ(plat::com::leakReport().find("IVdsAsync x1") != std::string::npos, true);
        EXPECT_EQ(vds.getShrinkProgress(async, &percent, &reclaimed), CQuorVds::kOk);
        EXPECT_EQ(percent, 100u);
        EXPECT_EQ(reclaimed, 10 * kMiB);
        // Released by the call that reported the end, exactly once.
        EXPECT_EQ(plat::com::leakReport().find("IVdsAsync"), std::string::npos);
        EXPECT_EQ(partitionSize(vds, 1), 30 * kMiB);
    }
    EXPECT_EQ(plat::com::leakReport(), "");
    restart();
    CQuorVds vds;
    ASSERT_TRUE(vds.initialize());
    EXPECT_EQ(partitionSize(vds, 1), 30 * kMiB);
}

TEST_F(QuorVdsTest, ASynchronousShrinkWaitsForTheOperation)
{
    plat::ScopedVirtualClock clock;
    CQuorVds vds;
    ASSERT_TRUE(vds.initialize());
    std::atomic<bool> done{false};
    DWORD result = 1;
    std::thread worker([&] {
        // The worker's own apartment: the client initialises COM on the thread that calls it.
        CQuorVds own;
        if (own.initialize())
            result = own.startShrinkVolume(2, kMiB, 4 * kMiB, nullptr);
        done = true;
    });
    // The operation ends once the clock has passed its end, whenever the worker gets there.
    while (!done)
    {
        plat::Clock::get().advance(std::chrono::milliseconds(100));
        std::this_thread::yield();
    }
    worker.join();
    EXPECT_EQ(result, CQuorVds::kOk);
    EXPECT_EQ(partitionSize(vds, 2), 12 * kMiB);
}

} // namespace
