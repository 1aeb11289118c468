// The device model on a booted machine: the disks the disk service lists, bound to the disk-manager
// double's records, their labels and order, both status checks, shrink information, benchmark skips,
// estimates and ranks; and the layout rules on their own.
#include "model_machine.h"
#include "plat/machine/disks.h"
#include "plat/testing/crafted_disks.h"
#include "setup_device_setting.h"

#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>
#include <fstream>

namespace
{

using modeltest::ModelMachine;
namespace fs = std::filesystem;

// Disk 0: system HDD with C:; 1: SSD with 1.5 GB free; 2: GPT SSD; 3: USB 2 disk; 4: an SSD the
// disk manager does not list.
const std::vector<std::string> kDisks = {"hdd:64M", "ssd:2G,data=512M", "ssd:2G,gpt,data=1G",
                                         "usb:2G,data=100M", "ssd:2G"};
// Type 1040 is 0x410, that is 1024 (0x400) plus the 0x10 bit that marks a solid-state disk. Disk 4
// is left out on purpose, to get a disk without a handle.
const char *kCdm = R"({"disks": [
    {"number": 0, "type": 1024, "size_mb": 64, "free_mb": 0},
    {"number": 1, "type": 1040, "size_mb": 2048, "free_mb": 1500,
     "volumes": [{"offset": 1048576, "size_mb": 512, "shrinkable": 1, "reclaim_mb": 256}]},
    {"number": 2, "type": 1040, "size_mb": 2048, "free_mb": 1000},
    {"number": 3, "type": 256, "size_mb": 2048, "free_mb": 1900}]})";

TEST(DeviceModel, ListsSortsAndEvaluatesTheMachinesDisks)
{
    ModelMachine pc(kDisks);
    ASSERT_TRUE(pc.boot());
    pc.configureCdm(kCdm);
    pc.writeQbmIni("[Parameter]\nValid=1\n");
    CSetupDeviceSetting setting;
    // The double has to be configured before this call, and the reload has to come before
    // loadDevice(), which binds the disks to the records.
    setting.reloadQuorCDM();
    EXPECT_EQ(pc.cdmCalls("CDM_set_mode"), 1);
    setting.loadDevice();
    ASSERT_EQ(setting.getDeviceCount(), 5);

    struct Row
    {
        // The expected result for each disk. Disk 1 can take the cache, so its layout is fine, yet
        // as a target it gets SDS_NOT_BASIC_MBR: solid-state disks are refused as targets with
        // that same code. Disk 4 has no handle and is unsupported in both roles.
        ULONG number;
        bool handle;
        ULONG nvc, target;
        const wchar_t *letters;
    } rows[] = {
        {0, true, SDS_NOT_SUPPORTED, SDS_SELECTABLE, L"C:"},
        {1, true, SDS_SELECTABLE, SDS_NOT_BASIC_MBR, L"D:"},
        {2, true, SDS_NOT_BASIC_MBR, SDS_NOT_BASIC_MBR, L"E:"},
        {3, true, SDS_USB_SLOW, SDS_SELECTABLE, L"F:"},
        {4, false, SDS_NOT_SUPPORTED, SDS_NOT_SUPPORTED, L""},
    };
    // The list is sorted by label, which here gives the same order as the disk numbers, so
    // position i is disk i.
    for (int i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(i);
        CSetupDevice *d = setting.getDevice(i);
        EXPECT_EQ(d->m_ulDiskNumber, rows[i].number);
        EXPECT_EQ(d->m_hQuorDevice != nullptr, rows[i].handle);
        EXPECT_EQ(d->getNvcStatus(), rows[i].nvc);
        EXPECT_EQ(d->getTargetStatus(), rows[i].target);
        EXPECT_EQ(d->getDriveLetterText(), rows[i].letters);
        CString label = d->getLabel();
        CString prefix;
        // The number is padded to two digits, as in "[Disk03]", so that sorting labels as text
        // keeps disk 2 before disk 10.
        prefix.Format(L"[Disk%02u]", rows[i].number);
        EXPECT_EQ(label.Find(prefix), 0) << static_cast<LPCWSTR>(label);
        EXPECT_EQ(d->isSystemDisk() != 0, i == 0);
        EXPECT_EQ(d->isBootDisk() != 0, i == 0);
    }
    EXPECT_EQ(setting.getSystemDevice(), setting.getDevice(0));
    EXPECT_EQ(setting.getBootDevice(), setting.getDevice(0));
    EXPECT_EQ(setting.findDeviceByDiskNo(3), setting.getDevice(3));
    EXPECT_EQ(setting.findDeviceByDiskNo(9), nullptr);
    // The 1500 MB of free space beat the 256 MB that shrinking the volume would yield. The index
    // of -1 says that no volume has to be shrunk.
    EXPECT_EQ(setting.getDevice(1)->m_ulMaxCacheSizeMB, 1500u);
    EXPECT_EQ(setting.getDevice(1)->m_iMaxNvcSizeVolIndex, -1);
    EXPECT_EQ(setting.getDevice(1)->getNvcStatusTextId(), static_cast<UINT>(IDS_NVC_SELECTABLE));
    EXPECT_EQ(setting.getDevice(3)->getNvcStatusTextId(), static_cast<UINT>(IDS_NVC_USB_SLOW));

    // The size limit: below 1024 MB never, from 1024 MB on by the free space.
    CSetupDevice *ssd = setting.getDevice(1);
    // The record is edited in place and checkNvcStatus() is called directly, so each check below
    // works on the changed values without another load.
    ssd->m_diskInfo.ulDiskSizeMB = 1023;
    EXPECT_EQ(ssd->checkNvcStatus(), SDS_NOT_SUPPORTED);
    ssd->m_diskInfo.ulDiskSizeMB = 1024;
    EXPECT_EQ(ssd->checkNvcStatus(), SDS_SELECTABLE);

    // The driver's record of a SATA disk it identified by SCSI inquiry (bus code 0x800) is an ATA disk;
    // the same code on a disk of another bus (here the USB disk) is any other bus.
    for (ULONG bus : {0x400u, 0x04000800u})
    {
        SCOPED_TRACE(bus);
        ssd->m_diskInfo.ulDiskType = bus;
        EXPECT_EQ(ssd->checkNvcStatus(), SDS_HDD);
        EXPECT_EQ(ssd->checkTargetStatus(), SDS_SELECTABLE);
        // The solid-state bit alone turns the same disk from a selectable target into a refused
        // one: 0x400 becomes 0x410.
        ssd->m_diskInfo.ulDiskType = bus | 0x10;
        EXPECT_EQ(ssd->checkTargetStatus(), SDS_NOT_BASIC_MBR);
    }
    CSetupDevice *other = setting.getDevice(3);
    // Saved and put back afterwards, because the exclusion checks further down need disk 3 as a
    // USB disk again.
    const ULONG usbType = other->m_diskInfo.ulDiskType;
    other->m_diskInfo.ulDiskType = 0x04000800;
    EXPECT_EQ(other->checkNvcStatus(), SDS_NOT_SUPPORTED);
    EXPECT_EQ(other->checkTargetStatus(), SDS_NOT_SUPPORTED);
    other->m_diskInfo.ulDiskType = usbType;
    ssd->m_diskInfo.ulDiskType = 0x200; // SD card
    EXPECT_EQ(ssd->checkTargetStatus(), SDS_NOT_SUPPORTED);
    ssd->m_diskInfo.ulDiskType = 1040;

    // A USB disk on the exclusion list, as a cache device and as a target.
    pc.writeQbmIni("[Exclusion]\nCache=0781:5584\nTarget=0781:5584\n");
    CSetupDevice *usb = setting.getDevice(3);
    // The list is consulted at the time of the check, with no reload in between. As a cache device
    // the disk is still reported as slow; as a target it changes from SDS_SELECTABLE to SDS_HDD.
    EXPECT_EQ(usb->checkNvcStatus(), SDS_USB_SLOW); // the speed decides first
    EXPECT_EQ(usb->checkTargetStatus(), SDS_HDD);

    // The debug flag makes disk 0 solid-state: no longer refused as an HDD target.
    SetQuorSetupDebugFlag(1u << 0);
    // The flag takes effect when the records are read again. A reload empties the device list, so
    // the device pointers fetched above must not be used from here on.
    setting.reloadQuorCDM();
    setting.loadDevice();
    EXPECT_EQ(setting.getDevice(0)->m_diskInfo.ulDiskType & 0x10, 0x10u);
    // Disk 0 was a selectable target in the table above; with the 0x10 bit set it gets the same
    // answer as the real SSDs.
    EXPECT_EQ(setting.getDevice(0)->getTargetStatus(), SDS_NOT_BASIC_MBR);
}

TEST(DeviceModel, ASuperSpeedUsbDiskGoesOnToItsLayoutUnlessExcludedAndARemovableMediumIsRefused)
{
    ModelMachine pc(kDisks);
    // Disk 3 at SuperSpeed on its port.
    fs::path file = fs::path(pc.folder()) / "machine.json";
    // The temporary stream closes the file at the end of this statement, before it is opened again
    // for writing.
    nlohmann::json config = nlohmann::json::parse(std::ifstream(file));
    // Index 3 is the USB entry of kDisks.
    config["disks"][3]["usb"]["speed"] = 3;
    // This temporary is flushed and closed at once too, so the new speed is on disk before boot().
    std::ofstream(file, std::ios::trunc) << config.dump(2);
    ASSERT_TRUE(pc.boot());
    pc.configureCdm(kCdm);
    pc.writeQbmIni("[Parameter]\nValid=1\n");
    CSetupDeviceSetting setting;
    setting.reloadQuorCDM();
    setting.loadDevice();
    ASSERT_EQ(setting.getDeviceCount(), 5);
    CSetupDevice *usb = setting.getDevice(3);
    EXPECT_EQ(usb->checkNvcStatus(), SDS_SELECTABLE); // fast enough: the layout decides
    // With the speed no longer refusing the disk, the exclusion list now decides.
    pc.writeQbmIni("[Parameter]\nValid=1\n[Exclusion]\nCache=0781:5584\n");
    EXPECT_EQ(usb->checkNvcStatus(), SDS_USB_EXCLUDED);
    // Takes the exclusion away again, as it could otherwise hide the answer for the removable
    // medium.
    pc.writeQbmIni("[Parameter]\nValid=1\n");
    // The bit is added with |= so that the disk keeps its USB bus code.
    usb->m_diskInfo.ulDiskType |= 0x1000; // a removable medium
    EXPECT_EQ(usb->checkNvcStatus(), SDS_REMOVABLE);
}
TEST(DeviceModel, ShrinkInformationAndAShrinkStartedByPath)
{
    ModelMachine pc({"hdd:64M", "ssd:2G,data=1G"});
    ASSERT_TRUE(pc.boot());
    // Three volumes to choose from: the first yields 900 MB, the second 2048 MB, and the third has
    // the largest figure, 3000 MB, but is marked as not shrinkable.
    pc.configureCdm(R"({"disks": [{"number": 0, "type": 1024, "size_mb": 64},
        {"number": 1, "type": 1040, "size_mb": 2048, "free_mb": 500,
         "volumes": [{"offset": 4096, "size_mb": 100, "shrinkable": 1, "reclaim_mb": 900},
                     {"offset": 1048576, "size_mb": 1024, "shrinkable": 1, "reclaim_mb": 2048},
                     {"offset": 9999, "size_mb": 3000, "shrinkable": 0, "reclaim_mb": 3000}]}]})");
    CSetupDeviceMgr mgr;
    mgr.reloadQuorCDM();
    mgr.loadDevice();
    ASSERT_EQ(mgr.getDeviceCount(), 2);
    CSetupDevice *ssd = mgr.getDevice(1);
    EXPECT_EQ(ssd->getNvcStatus(), SDS_SELECTABLE);
    // The second volume wins with 2048 MB, more than the 500 MB that are free, so its index 1 is
    // recorded as the one to shrink.
    EXPECT_EQ(ssd->m_ulMaxCacheSizeMB, 2048u);
    EXPECT_EQ(ssd->m_iMaxNvcSizeVolIndex, 1);
    ULONGLONG offset = 0;
    // A cache of 1024 MB does not fit into the 500 MB free, so shrinking is needed and the offset
    // of the chosen volume comes back.
    EXPECT_TRUE(ssd->getShrinkInfo(1024, &offset));
    EXPECT_EQ(offset, 1048576u);
    // With 2048 MB free the same cache fits as it is, and the answer is that nothing has to be
    // shrunk.
    ssd->m_ulFreeSizeMB = 2048;
    EXPECT_FALSE(ssd->getShrinkInfo(1024, &offset));

    IVdsAsync *async = nullptr;
    // A path that belongs to no loaded device fails with this code.
    EXPECT_EQ(mgr.startShrinkVolume(L"\\\\?\\nowhere", 0, 1, &async), 0x80000002u);
    CString path(ssd->m_szDevicePath);
    // The path is lowered to show that devices are found without regard to letter case.
    path.MakeLower();
    EXPECT_EQ(mgr.startShrinkVolume(path, 1048576, 1 << 30, &async), 0u);
    // The double returns a token here, not a real object, so the test neither uses nor releases
    // it.
    EXPECT_NE(async, nullptr);
    EXPECT_EQ(mgr.startShrinkVolume(mgr.getDevice(0)->m_szDevicePath, 0, 1, &async), 0u);
}

TEST(DeviceModel, AReloadClearsTheSettingsReferencesAndALaterFailureKeepsThemCleared)
{
    ModelMachine pc({"ssd:2G,data=512M"});
    ASSERT_TRUE(pc.boot());
    pc.configureCdm(R"({"disks": [{"number": 0, "type": 1040, "size_mb": 2048, "free_mb": 1500}]})");
    pc.writeQbmIni("");
    CSetupDeviceSetting setting;
    setting.reloadQuorCDM();
    setting.loadDevice();
    // Set by hand so that the reload has something to clear; the null checks below would otherwise
    // prove nothing.
    setting.m_pSystemDevice = setting.getSystemDevice();
    setting.m_pBootDevice = setting.getBootDevice();
    setting.setRecommendSetting(0x13);
    // An ASSERT for the same reason: unless disk 0 was really chosen as the cache device, the rest
    // of the test would be empty.
    ASSERT_EQ(setting.m_pCacheDevice, setting.getDevice(0));
    // The reload empties the device list the three pointers refer to. If it did not clear them as
    // well, they would be left dangling.
    setting.reloadQuorCDM();
    EXPECT_EQ(setting.getDeviceCount(), 0);
    EXPECT_EQ(setting.m_pCacheDevice, nullptr);
    EXPECT_EQ(setting.m_pSystemDevice, nullptr);
    EXPECT_EQ(setting.m_pBootDevice, nullptr);
    EXPECT_EQ(setting.getTargetDeviceCount(1), 0);
}

TEST(DeviceModel, WithoutLibrariesNoDiskHasAHandleAndEveryStatusIsNotSupported)
{
    // The disk is the same as in the reload test, where it was chosen as the cache device. Here
    // the missing libraries alone make the difference.
    ModelMachine pc({"ssd:2G,data=512M"}, false);
    ASSERT_TRUE(pc.boot());
    CSetupDeviceSetting setting;
    setting.reloadQuorCDM();
    setting.loadDevice();
    ASSERT_EQ(setting.getDeviceCount(), 1);
    CSetupDevice *d = setting.getDevice(0);
    EXPECT_EQ(d->m_hQuorDevice, nullptr);
    EXPECT_EQ(d->getNvcStatus(), SDS_NOT_SUPPORTED);
    EXPECT_EQ(d->getTargetStatus(), SDS_NOT_SUPPORTED);
    EXPECT_FALSE(setting.executeBenchMark(nullptr, WMAPP_PROGRESSMEASURE, TRUE));
    // Left uninitialised: getEstimateScore() is expected to fill in the rank even when it answers
    // 1.
    QUOR_ESTIMATE_SCORE estimate;
    EXPECT_EQ(setting.getEstimateScore(d, d, &estimate), 1u);
    EXPECT_EQ(estimate.ulWriteThroughRank, 0u);
    // The same call as in the reload test, but with no selectable disk it picks neither a cache
    // device nor a target.
    setting.setRecommendSetting(0x13);
    EXPECT_EQ(setting.m_pCacheDevice, nullptr);
    EXPECT_EQ(setting.getTargetDeviceCount(1), 0);
}

// Layout answers as the disk gives them: only what it answered counts.
TEST(DeviceModel, LayoutRules)
{
    // The fields of one partition entry that the cases vary. Number 0 stands for an unused slot.
    // The length stays 0 in these cases, so the overlap rule does not come into play.
    struct Entry
    {
        ULONG number;
        LONGLONG offset;
        PARTITION_STYLE style;
        UCHAR type;
    };
    struct Case
    {
        // An expect of 0 means the layout is accepted. The last two cases belong together: an MBR
        // has four primary slots, so four used ones leave no room, while an empty slot among them
        // makes the layout acceptable again.
        const char *name;
        ULONG style;
        std::vector<Entry> entries;
        ULONG expect;
    } cases[] = {
        {"empty MBR", PARTITION_STYLE_MBR, {}, 0},
        {"one primary", PARTITION_STYLE_MBR, {{1, 1 << 20, PARTITION_STYLE_MBR, 7}}, 0},
        {"whole disk", PARTITION_STYLE_MBR, {{1, 0, PARTITION_STYLE_MBR, 7}}, SDS_WHOLE_DISK_VOLUME},
        {"unused entry at 0", PARTITION_STYLE_MBR, {{0, 0, PARTITION_STYLE_MBR, 0}}, 0},
        {"GPT", PARTITION_STYLE_GPT, {{1, 1 << 20, PARTITION_STYLE_GPT, 0}}, SDS_NOT_BASIC_MBR},
        {"dynamic", PARTITION_STYLE_MBR, {{1, 1 << 20, PARTITION_STYLE_MBR, 0x42}}, SDS_NOT_BASIC_MBR},
        {"four primaries",
         PARTITION_STYLE_MBR,
         {{1, 1 << 20, PARTITION_STYLE_MBR, 7},
          {2, 2 << 20, PARTITION_STYLE_MBR, 7},
          {3, 3 << 20, PARTITION_STYLE_MBR, 7},
          {4, 4 << 20, PARTITION_STYLE_MBR, 7}},
         SDS_NO_PRIMARY_ENTRY},
        {"three and an empty",
         PARTITION_STYLE_MBR,
         {{1, 1 << 20, PARTITION_STYLE_MBR, 7},
          {2, 2 << 20, PARTITION_STYLE_MBR, 7},
          {0, 0, PARTITION_STYLE_MBR, 0},
          {4, 4 << 20, PARTITION_STYLE_MBR, 7}},
         0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The Windows structure declares a single entry at its end, so a plain variable would be
        // too small. The buffer has room for the header and five entries and is aligned for their
        // 64-bit fields.
        alignas(8) BYTE buffer[offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                               5 * sizeof(PARTITION_INFORMATION_EX)] = {};
        auto *layout = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION_EX>(buffer);
        layout->PartitionStyle = c.style;
        layout->PartitionCount = static_cast<ULONG>(c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i)
        {
            layout->PartitionEntry[i].PartitionNumber = c.entries[i].number;
            layout->PartitionEntry[i].StartingOffset.QuadPart = c.entries[i].offset;
            layout->PartitionEntry[i].PartitionStyle = c.entries[i].style;
            layout->PartitionEntry[i].Mbr.PartitionType = c.entries[i].type;
        }
        // The size covers exactly the entries filled in, as if the disk had returned just that
        // much.
        DWORD bytes = static_cast<DWORD>(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                                         c.entries.size() * sizeof(PARTITION_INFORMATION_EX));
        EXPECT_EQ(CSetupDevice::checkLayout(layout, bytes), c.expect);
    }
    // A count the answer does not hold is not believed.
    alignas(8) BYTE buffer[offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                           5 * sizeof(PARTITION_INFORMATION_EX)] = {};
    auto *layout = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION_EX>(buffer);
    // The 48 bytes passed below are just the header, so they hold none of the 1000 entries
    // claimed. Entry 0 has number 1 at offset 0, like the whole-disk case, and the expected 0
    // shows that it is not read.
    layout->PartitionCount = 1000;
    layout->PartitionEntry[0].PartitionNumber = 1;
    EXPECT_EQ(CSetupDevice::checkLayout(layout, 48), 0u);

    // Partitions over each other, and an extent that wraps, are refused whatever else they say.
    struct Extent
    {
        // Each row places a second partition next to a first one that runs from 2 MB to 3 MB. In
        // order: well clear of it, starting 512 bytes before its end, an end beyond the 64-bit
        // range, and a negative start that does not touch the first one.
        LONGLONG offset, length;
        ULONG expect;
    } extents[] = {{10 << 20, 1 << 20, 0},
                   {(3 << 20) - 512, 1 << 20, SDS_NOT_SUPPORTED},
                   {10 << 20, LLONG_MAX, SDS_NOT_SUPPORTED},
                   {-512, 1 << 20, SDS_NOT_SUPPORTED}};
    for (const Extent &e : extents)
    {
        SCOPED_TRACE(e.offset);
        // Clears what the previous round and the count check left behind. The zeroed entries also
        // count as MBR entries, since PARTITION_STYLE_MBR is 0.
        std::memset(buffer, 0, sizeof(buffer));
        layout->PartitionStyle = PARTITION_STYLE_MBR;
        layout->PartitionCount = 2;
        for (ULONG i = 0; i < 2; ++i)
        {
            layout->PartitionEntry[i].PartitionNumber = i + 1;
            layout->PartitionEntry[i].Mbr.PartitionType = 7;
        }
        layout->PartitionEntry[0].StartingOffset.QuadPart = 2 << 20;
        layout->PartitionEntry[0].PartitionLength.QuadPart = 1 << 20;
        layout->PartitionEntry[1].StartingOffset.QuadPart = e.offset;
        layout->PartitionEntry[1].PartitionLength.QuadPart = e.length;
        DWORD bytes = static_cast<DWORD>(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                                         2 * sizeof(PARTITION_INFORMATION_EX));
        EXPECT_EQ(CSetupDevice::checkLayout(layout, bytes), e.expect);
    }
}

TEST(DeviceModel, SortedByLabelWithLetterCaseFolded)
{
    // No machine is needed: the label depends on the three fields set below, and sortDevices() is
    // static.
    std::vector<CSetupDevice> devices(4);
    const struct
    {
        ULONG number;
        const wchar_t *name;
        // Bit 0 is A:, so 0x4 is C: and 0x1 | 0x8 is A: and D:.
        ULONG letters;
    } made[] = {{10, L"Ten", 0}, {1, L"  b disk ", 0x4}, {1, L"A disk", 0}, {2, L"Two", 0x1 | 0x8}};
    for (size_t i = 0; i < devices.size(); ++i)
    {
        devices[i].m_ulDiskNumber = made[i].number;
        std::wcscpy(devices[i].m_szFriendlyName, made[i].name);
        devices[i].m_ulDriveLetters = made[i].letters;
    }
    CSetupDeviceMgr::sortDevices(devices);
    std::vector<std::wstring> labels;
    for (const CSetupDevice &d : devices)
        labels.push_back(d.getLabel().GetString());
    // Names are trimmed before sorting: with its leading blanks "  b disk " would come before "A
    // disk". The two-digit numbers keep disk 2 ahead of disk 10.
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"[Disk01]A disk", L"[Disk01]b disk (C:)",
                                                 L"[Disk02]Two (A:D:)", L"[Disk10]Ten"}));
}

TEST(DeviceModel, RanksFromThresholds)
{
    ModelMachine pc({"hdd:64M"});
    pc.writeQbmIni("[Threshold]\nRank4=2.0\nRank3=1.5\nRank2=1.0\n");
    CSetupDeviceMgr mgr;
    // The limits are set directly, so no reload or load is needed and the machine is not booted.
    mgr.m_threshold = {2.0, 1.5, 1.0, 1.0};
    struct
    {
        // The rank follows from cache divided by base, and a limit that is just reached counts:
        // 100/100 = 1.0 gives 2, 0.99 gives 1, 1.5 gives 3 and 2.0 gives 4. A base that is zero or
        // invalid gives 0, an invalid cache score gives 1, and a huge ratio stays at 4.
        ULONGLONG base, cache;
        ULONG rank;
    } cases[] = {{0, 100, 0},   {QBM_SCORE_INVALID, 100, 0}, {100, 100, 2},    {100, 99, 1}, {100, 150, 3},
                 {100, 200, 4}, {100, QBM_SCORE_INVALID, 1}, {1, ~0ull - 1, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(mgr.getSpeedRank(c.base, c.cache), c.rank) << c.base << " " << c.cache;
}

// Crafted disks on one machine, each listed by the disk manager as a SATA SSD with room enough: a
// table the platform does not use is never offered, logical drives (more layout entries than the
// first buffer holds) are read whole and offered.
TEST(DeviceModel, CraftedDisksAreOfferedOnlyWithASoundTable)
{
    const std::vector<plat::testing::CraftedDisk> crafted = plat::testing::craftedDisks();
    // The boot disk takes number 0, so crafted disk i becomes machine disk i + 1 throughout this
    // test.
    std::vector<std::string> specs = {"hdd:64M"};
    std::string cdm = R"({"disks": [{"number": 0, "type": 1024, "size_mb": 64, "free_mb": 0})";
    for (size_t i = 0; i < crafted.size(); ++i)
    {
        // The disk needs the sector size its table was made for, because block addresses are
        // turned into byte offsets with it below.
        specs.push_back(crafted[i].sectorSize == 4096 ? "ssd:4G,sector=4096" : "ssd:4G");
        // Size and free space are the same and sufficient for each crafted disk, so that
        // differences in the answers come from the tables.
        cdm += R"(, {"number": )" + std::to_string(i + 1) +
               R"(, "type": 1040, "size_mb": 4096, "free_mb": 1500})";
    }
    cdm += "]}";
    ModelMachine pc(specs);
    // The tables are written before boot(), so the system finds them when it starts. Block 1 lands
    // at byte 512 or 4096, depending on the sector size.
    for (size_t i = 0; i < crafted.size(); ++i)
        for (const plat::storage::SectorWrite &w : crafted[i].writes)
            pc.writeImage(static_cast<int>(i + 1), w.lba * crafted[i].sectorSize, w.data);
    ASSERT_TRUE(pc.boot());
    pc.configureCdm(cdm);
    pc.writeQbmIni("[Parameter]\nValid=1\n");
    CSetupDeviceSetting setting;
    setting.reloadQuorCDM();
    setting.loadDevice();
    for (size_t i = 0; i < crafted.size(); ++i)
    {
        const plat::testing::CraftedDisk &c = crafted[i];
        SCOPED_TRACE(c.name);
        // Looked up by number, so the test does not depend on the order the list was sorted into.
        CSetupDevice *d = setting.findDeviceByDiskNo(static_cast<ULONG>(i + 1));
        ASSERT_NE(d, nullptr);
        // rfind() with position 0 can match only at the start, which makes this a prefix test.
        const bool gpt = c.name.rfind("gpt_", 0) == 0;
        // Usability is decided first: a GPT disk with an unusable table is expected as
        // SDS_NOT_SUPPORTED, and only a usable one as SDS_NOT_BASIC_MBR.
        const ULONG expected = !c.usable ? SDS_NOT_SUPPORTED : gpt ? SDS_NOT_BASIC_MBR : SDS_SELECTABLE;
        EXPECT_EQ(d->checkNvcStatus(), expected);
    }
}

} // namespace
