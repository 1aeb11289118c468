// Enabling with an NVC disk on a booted machine, with a scripted driver control library: the size
// checks, the partition over the whole free region, the boot record installed and put back when the
// driver refuses the NVC start, as this driver always does; and the disable that deletes it again.
#include "disk_machine.h"
#include "disk_mgr.h"
#include "disk_stand_in.h"
#include "fake_driver.h"
#include "partition_mgr.h"
#include "quor_cache.h"

#include "plat/security.h"
#include "plat/wstr.h"
#include "plat/storage/partition_table.h"
#include "plat/win32/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace
{

namespace fs = std::filesystem;
using plat::storage::MbrPartition;

constexpr uint64_t M = 2048; // sectors per MiB
constexpr uint32_t kNvcDiskSectors = 4096 * M;
constexpr uint32_t kSmallDiskSectors = 2048 * M;

class NvcEnable : public ::testing::Test
{
  protected:
    NvcEnable()
    {
        plat::win32::setProcessTokenForTest(
            plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
        // Disk 1: a 100 MiB partition, the rest free. Disk 2: free space of a sector less than 1 GiB.
        put(1, plat::storage::buildMbr({0x600DD15C, {{7, false, uint32_t(M), uint32_t(100 * M)}}}));
        const uint32_t smallFree = uint32_t(1024 * M - 1);
        put(2, plat::storage::buildMbr(
                   {0x600DD15D, {{7, false, uint32_t(M), uint32_t(kSmallDiskSectors - smallFree - M)}}}));
        fs::path folder = pc.folder() / "drives" / "C" / "Pelmora";
        fs::create_directories(folder);
        fs::copy_file(FAKE_DRV_LIBRARY, folder / "PelmoraDRV.DLL");
        // The boot record image: the marker first, then code.
        std::vector<char> image(2048);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = char(0xA0 + i % 31);
        std::memcpy(image.data(), "$QBR", 4);
        std::ofstream(folder / "QBRIMG.BIN", std::ios::binary)
            .write(image.data(), std::streamsize(image.size()));
    }
    ~NvcEnable() override
    {
        if (module_)
            FreeLibrary(module_);
        plat::win32::setProcessTokenForTest(std::nullopt);
    }
    void put(int disk, const std::vector<uint8_t> &sector)
    {
        std::fstream f(pc.folder() / "disks" / ("disk" + std::to_string(disk) + ".img"),
                       std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char *>(sector.data()), std::streamsize(sector.size()));
    }
    void boot()
    {
        ASSERT_TRUE(pc.boot());
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::wstring folder = L"C:\\Pelmora\\";
        RegSetValueExW(key, L"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE *>(folder.c_str()),
                       DWORD((folder.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
        module_ = LoadLibraryW(L"C:\\Pelmora\\PelmoraDRV.DLL");
        ASSERT_NE(module_, nullptr);
        driver = reinterpret_cast<PFN_FAKE_DRV_SCRIPT>(GetProcAddress(module_, "FakeDrv_script"))();
        // The driver knows every disk by the name the library gives it; disk 1 and 2 are solid-state.
        CDiskMgr names;
        driver->deviceCount = ULONG(names.m_disks.size());
        for (size_t i = 0; i < names.m_disks.size(); ++i)
        {
            QB_DEVICE_INFO &record = driver->devices[i];
            record = {};
            record.osiNumber = LONG(names.m_disks[i]->m_lDiskNumber);
            record.devFlags = QB_DEVFLAG_PRESENT | QB_DEVFLAG_BUS_SCSI | (i ? QB_DEVFLAG_NVC_CAPABLE : 0);
            std::string id(names.m_disks[i]->m_strQuorId.begin(), names.m_disks[i]->m_strQuorId.end());
            std::memcpy(record.identifier, id.data(), std::min<size_t>(id.size(), 128));
            record.identifierLength = ULONG(id.size());
        }
    }
    std::vector<FAKE_DRV_CALL> callsOf(int function) const
    {
        std::vector<FAKE_DRV_CALL> found;
        for (ULONG i = 0; i < driver->calls; ++i)
            if (driver->log[i].function == function)
                found.push_back(driver->log[i]);
        return found;
    }
    // The machine booted and its three disks listed by `cache`.
    void bootAndList(CQuorCache &cache, CDiskDevice *(&disks)[3])
    {
        ASSERT_NO_FATAL_FAILURE(boot());
        ULONG count = 3;
        ASSERT_EQ(cache.getDiskDevices(disks, &count, 0), 0u) << log.all();
        ASSERT_EQ(count, 3u) << log.all();
    }
    std::vector<FAKE_DRV_CALL> callsOfStart() const
    {
        return callsOf(FAKE_START);
    }
    std::vector<char> firstSector(int disk) const
    {
        return pc.image(disk, 0, 512);
    }
    static std::vector<std::pair<uint64_t, BYTE>> layout(CDiskDevice *disk)
    {
        CPartitionMgr manager(disk);
        EXPECT_TRUE(manager.GetPartitionInfo());
        std::vector<std::pair<uint64_t, BYTE>> parts;
        for (const CPartitionProp &p : manager.partitions())
            parts.emplace_back(p.getSizeInSectors(), p.getMbrType());
        return parts;
    }

    dmtest::DiskMachine pc{std::vector<dmtest::MachineDiskSpec>{
        {}, {"ssd", uint64_t(kNvcDiskSectors) * 512}, {"ssd", uint64_t(kSmallDiskSectors) * 512}}};
    HMODULE module_ = nullptr;
    FAKE_DRV_SCRIPT *driver = nullptr;
    dmtest::LogCapture log;
};

TEST_F(NvcEnable, ARefusedStartLeavesThePartitionAndPutsTheBootCodeBack)
{
    CQuorCache cache;
    CDiskDevice *disks[3] = {};
    ASSERT_NO_FATAL_FAILURE(bootAndList(cache, disks));

    EXPECT_EQ(cache.Enable(disks[1], 1023, disks, 1, 0), QUOR_CDM_E_BAD_ARGUMENT);
    EXPECT_EQ(cache.Enable(disks[2], 1024, disks, 1, 0), QUOR_CDM_E_NVC_TOO_SMALL);
    EXPECT_TRUE(callsOfStart().empty());

    const std::vector<char> systemBefore = firstSector(0);
    driver->results[FAKE_START] = 0; // the NVC start this driver refuses (133)
    EXPECT_EQ(cache.Enable(disks[1], 8192, disks, 1, 0), QUOR_CDM_E_NVC_PARTITION) << log.all();
    EXPECT_TRUE(log.has(L"CQuorCache::Enable() QBR Installed")) << log.all();
    EXPECT_TRUE(log.has(L"Failed to start NVC"));
    ASSERT_EQ(callsOfStart().size(), 1u);
    EXPECT_EQ(callsOfStart()[0].args[0], 1u); // the NVC disk's slot
    EXPECT_EQ(callsOfStart()[0].args[2], 0u); // the boot disk's
    EXPECT_EQ(firstSector(0), systemBefore);
    EXPECT_TRUE(cache.nvcList().empty());
    // More than there was: the partition took the whole free region behind the first one.
    auto parts = layout(disks[1]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].second, 0x28);
    EXPECT_GE(parts[1].first, uint64_t(3900) * M);

    // A stopped core: the disable puts the boot code back and deletes every NVC partition.
    EXPECT_EQ(cache.disable(0), 0u) << log.all();
    parts = layout(disks[1]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].second, 7);
    pc.shutdown();
}

TEST_F(NvcEnable, AStartTheDriverTakesEndsWithTheBootRecordHandedToIt)
{
    CQuorCache cache;
    CDiskDevice *disks[3] = {};
    ASSERT_NO_FATAL_FAILURE(bootAndList(cache, disks));
    const std::vector<char> systemBefore = firstSector(0);

    // No service runs on this machine: the driver's own status confirms the start.
    EXPECT_EQ(cache.Enable(disks[1], 8192, disks, 1, 0), 0u) << log.all();
    for (const wchar_t *line : {L"reserveCacheArea:partition created", L"CQuorCache::Enable() QBR Installed",
                                L"CQuorCache::Enable() Boot disk is HDD. The disk will be added to devmap",
                                L"CQuorCache::enable() added the target disk0", L"Set QBR info to NVC",
                                L"CQuorCache::Enable() Success"})
        EXPECT_TRUE(log.has(line)) << plat::wideToUtf8(line) << "\n" << log.all();
    ASSERT_EQ(callsOfStart().size(), 1u);
    EXPECT_EQ(callsOfStart()[0].args[0], 1u); // the NVC disk's slot
    EXPECT_EQ(callsOfStart()[0].args[2], 0u); // the boot disk's
    auto added = callsOf(FAKE_ADD_DEVICE);
    ASSERT_EQ(added.size(), 1u) << "the target is the boot disk: added once";
    EXPECT_EQ(added[0].args[0], 0u);
    EXPECT_EQ(ULONGLONG(added[0].regions[0].end), disks[0]->m_ullSectors - 1);
    auto qbr = callsOf(FAKE_SET_QBR_PARAMETER);
    ASSERT_EQ(qbr.size(), 1u);
    EXPECT_EQ(qbr[0].args[0], 0u);
    EXPECT_TRUE(callsOf(FAKE_STOP).empty());
    ASSERT_EQ(cache.nvcList().size(), 1u);
    EXPECT_EQ(cache.nvcList()[0], disks[1]);
    const std::vector<char> system = firstSector(0);
    EXPECT_NE(std::search(system.begin(), system.begin() + 440, "$QBR", "$QBR" + 4), system.begin() + 440);
    auto parts = layout(disks[1]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].second, 0x28);

    // The running core is stopped, the boot code put back and the partition deleted.
    EXPECT_EQ(cache.disable(0), 0u) << log.all();
    EXPECT_EQ(callsOf(FAKE_STOP).size(), 1u);
    EXPECT_EQ(firstSector(0), systemBefore);
    EXPECT_EQ(layout(disks[1]).size(), 1u);
    pc.shutdown();
}

} // namespace
