// PelmoraCDM.dll as its callers load it: its exports by name and ordinal, its one object made again
// after the library was unloaded, and the boot record test on the system disk of a booted machine.
#include "disk_device.h"
#include "disk_machine.h"
#include "pelmora_cdm.h"

#include "plat/win32/module_events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace
{

namespace fs = std::filesystem;

// A name's position in this array is its ordinal, so the two leading nulls keep ordinals 0 and 1
// empty and "CDM_get_cache_device" lands on 2. Inserting or removing a line shifts the expected
// ordinal of whatever follows; the last entry is 36.
const char *const kOrdinals[] = {
    nullptr,
    nullptr,
    "CDM_get_cache_device",
    "CDM_get_disk_devices",
    "CDM_query_disk_info",
    "CDM_get_stats",
    "CDM_enable",
    "CDM_disable",
    "CDM_update_target",
    "CDM_get_qbr_status",
    "CDM_query_freesize",
    "CDM_install_mymbr",
    "CDM_uninstall_mymbr",
    "fnInstallQuorDriver",
    "fnUninstallQuorDriver",
    "fnInstallQuorService",
    "fnUninstallQuorService",
    "fnUninstallQbr",
    "fnStopQuorService",
    "CDM_query_nvc_parameters",
    "CDM_set_nvc_parameters",
    "CDM_query_nvc_partition",
    "CDM_delete_nvc_partitions",
    "CDM_set_qbr_status",
    "CDM_is_qbr_installed",
    "fnAllocateDumpFile",
    "fnCreateSysFile",
    "CDM_get_disk_volumes",
    "CDM_start_shrink_volume",
    "CDM_get_shrink_progress",
    "CDM_get_nvc_config",
    "fnFreeDumpFile",
    "fnCheckBIOSFreeSize",
    "CDM_set_mode",
    "fnEnableQdd",
    "CDM_install_mymbr2",
    "CDM_uninstall_mymbr2",
};
const wchar_t kLibrary[] = L"C:\\Tools\\PelmoraCDM.dll";

// Copies the raw pointer bits, because FARPROC has no direct conversion to an arbitrary function
// or data pointer. F must be as large as FARPROC. A missing export comes out as a null F, and the
// tests call the result unchecked, so a wrong name crashes instead of failing an expectation.
template <class F> F bind(HMODULE module, const char *name)
{
    FARPROC proc = GetProcAddress(module, name);
    F function;
    std::memcpy(&function, &proc, sizeof(proc));
    return function;
}

class Library : public ::testing::Test
{
  protected:
    // The default machine has two disks, and the second is 16ULL << 20 bytes, the 16 MB that the
    // disk query later expects. A derived fixture passes its own list, which replaces both.
    explicit Library(std::vector<dmtest::MachineDiskSpec> disks = {{}, {"hdd", 16ULL << 20, {}, "mbr"}})
        : pc(std::move(disks))
    {
        // kLibrary's C:\Tools is this folder below the machine's own directory, so the copy has to
        // exist before a test calls LoadLibraryW.
        fs::create_directories(pc.folder() / "drives" / "C" / "Tools");
        fs::copy_file(PELMORA_CDM, pc.folder() / "drives" / "C" / "Tools" / "PelmoraCDM.dll");
    }
    // The count goes in as the capacity of the array, 8, and comes back as the number of disks.
    // The call must return 0 even when it lists nothing, which the service mode test relies on.
    ULONG diskCount(HMODULE module)
    {
        CDM_DISK_HANDLE disks[8];
        ULONG count = 8;
        EXPECT_EQ(bind<PFN_CDM_get_disk_devices>(module, "CDM_get_disk_devices")(disks, &count, 0), 0u);
        return count;
    }

    dmtest::DiskMachine pc;
};

TEST_F(Library, EveryExportByNameAndByOrdinal)
{
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (WORD ordinal = 2; ordinal <= 36; ++ordinal)
    {
        // GetProcAddress takes a pointer value whose bits above the low word are zero as an
        // ordinal, not as the address of a name. Widening through uintptr_t keeps those bits zero.
        FARPROC byOrdinal = GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t(ordinal)));
        FARPROC byName = GetProcAddress(module, kOrdinals[ordinal]);
        EXPECT_NE(byName, nullptr) << kOrdinals[ordinal];
        EXPECT_EQ(byOrdinal, byName) << ordinal;
        // The ordinal table is itself exported as data under a name, so bind fetches a pointer to
        // its entries here and not a function.
        const PEL_ORDINAL_EXPORT *entry =
            PelFindOrdinal(bind<const PEL_ORDINAL_EXPORT *>(module, PEL_ORDINAL_TABLE_SYMBOL), ordinal);
        // Fatal because the next line reads through entry.
        ASSERT_NE(entry, nullptr) << ordinal;
        EXPECT_STREQ(entry->Name, kOrdinals[ordinal]);
    }
    // Ordinals 1 and 37 lie just outside the range, so a new export at either end has to be added
    // here and to kOrdinals.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t(1))), nullptr);
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(uintptr_t(37))), nullptr);
    // Its classes stay its own.
    EXPECT_EQ(GetProcAddress(module, "_ZN10CQuorCache7disableEm"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Library, UnloadingDestroysTheObjectAndTheNextLoadMakesANewOne)
{
    ASSERT_TRUE(pc.boot());
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr) << GetLastError();
    // The mode has to be chosen before the first disk listing; the second half of this test shows
    // that a call after the listing has no effect.
    EXPECT_EQ(bind<PFN_CDM_set_mode>(module, "CDM_set_mode")(0), 0u);
    ASSERT_EQ(diskCount(module), 2u); // direct mode: the disks without any driver

    CDM_DISK_HANDLE disks[2];
    ULONG count = 2;
    ASSERT_EQ(bind<PFN_CDM_get_disk_devices>(module, "CDM_get_disk_devices")(disks, &count, 0), 0u);
    CDM_DISK_INFO info{};
    ASSERT_EQ(bind<PFN_CDM_query_disk_info>(module, "CDM_query_disk_info")(disks[1], &info), 0u);
    EXPECT_EQ(info.ulDiskSizeMB, 16u);
    EXPECT_EQ(info.ulDiskNo, 1u);
    EXPECT_FALSE(info.strQuorId.IsEmpty());
    // Copied out while the library is loaded, so the comparison after FreeLibrary has a value of
    // its own to compare with.
    std::wstring name = info.strQuorId.str();

    EXPECT_TRUE(FreeLibrary(module));
    // Zero references prove that the module is gone. Were one left, the next LoadLibraryW would
    // return the same module with its old object, still in direct mode and listing two disks.
    EXPECT_EQ(plat::win32::moduleReferences(kLibrary), 0u);
    EXPECT_EQ(info.strQuorId.str(), name); // the caller's string, whatever became of the library

    // A new object, in service mode: without a driver library it knows no disk, and a late
    // CDM_set_mode changes nothing.
    module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(diskCount(module), 0u);
    EXPECT_EQ(bind<PFN_CDM_set_mode>(module, "CDM_set_mode")(0), 0u);
    EXPECT_EQ(diskCount(module), 0u);
    EXPECT_TRUE(FreeLibrary(module));
    pc.shutdown();
}

// The marker counts at byte offsets 0 to 439 of the system disk's first sector, read whole.
void checkMarker(dmtest::DiskMachine &pc, ULONG sectorSize)
{
    // The fatal assertions in this helper leave only the helper, so the calling test does nothing
    // after it.
    ASSERT_TRUE(pc.boot());
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(bind<PFN_CDM_set_mode>(module, "CDM_set_mode")(0), 0u); // no driver on this machine
    auto installed = bind<ULONG (*)()>(module, "CDM_is_qbr_installed");
    std::vector<char> sector(sectorSize);
    // With FALSE as first argument this call reads: it fills the buffer. The calls with TRUE below
    // store it.
    ASSERT_TRUE(CDiskDevice::write(FALSE, 0, 0, sectorSize, sector.data()));
    const std::vector<char> original = sector;
    EXPECT_EQ(installed(), 0u);
    // The four marker bytes at 436 end at 439 and still count. At 440 they start just past the
    // boot code, where an MBR keeps its disk signature, and must not count.
    for (const auto &[offset, expected] : {std::pair<size_t, ULONG>{436, 1}, {440, 0}, {0, 1}})
    {
        // Starting again from the saved sector removes the marker of the previous round, which
        // would otherwise make the 440 case report 1.
        sector = original;
        std::memcpy(sector.data() + offset, "$QBR", 4);
        ASSERT_TRUE(CDiskDevice::write(TRUE, 0, 0, sectorSize, sector.data()));
        EXPECT_EQ(installed(), expected) << offset;
    }
    // The call takes a non-const buffer, so the saved sector is copied before it is put back.
    std::vector<char> restore = original;
    ASSERT_TRUE(CDiskDevice::write(TRUE, 0, 0, sectorSize, restore.data()));
    EXPECT_TRUE(FreeLibrary(module));
    pc.shutdown();
}

TEST_F(Library, TheBootRecordMarkerOnTheSystemDisk)
{
    checkMarker(pc, 512);
}

class LibraryOn4K : public Library
{
  protected:
    // One disk replaces the default two, so the system disk itself has 4096-byte sectors and the
    // marker search has to read 4096 bytes, not 512, to get sector 0.
    LibraryOn4K() : Library({{"hdd", 64ULL << 20, {}, "", 4096}})
    {
    }
};

TEST_F(LibraryOn4K, TheBootRecordMarkerOnASystemDiskOf4096ByteSectors)
{
    checkMarker(pc, 4096);
}

} // namespace
