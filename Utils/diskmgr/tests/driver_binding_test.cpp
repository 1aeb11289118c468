// The driver control library bound by name from the install folder or the program's folder.
#include "disk_stand_in.h"
#include "quor_drv_if.h"

#include "plat/hive.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace
{

namespace fs = std::filesystem;

// Each test builds a temporary machine folder, writes InstallPath to its registry, copies a
// library build to C:\Pelmora under the name PelmoraDRV.DLL and lets CQuorDrvIf::initialize find
// it. The results are read from the object's function pointers, from its log and from the
// process's memory map, which shows whether the library is really loaded. InstallPath and the
// library must be in place before initialize is called. The machine folder is process-wide state
// that the fixture sets and clears around each test.
class DriverBinding : public ::testing::Test
{
  protected:
    DriverBinding()
    {
        fs::create_directories(dir_.path() / "drives" / "C" / "Pelmora");
        fs::create_directories(dir_.path() / "registry");
        ::setenv("PELMORA_MACHINE", dir_.path().c_str(), 1);
        plat::hive::setCurrent(dir_.path());
    }
    // The body runs before dir_ is destroyed, so the folder still exists while the hive lets go of
    // it.
    ~DriverBinding() override
    {
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }
    // The size is in bytes and counts the terminating null. A failed assertion here leaves only
    // this helper; the calling test runs on.
    void installPath(const std::wstring &value, DWORD type = REG_SZ)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZANDOVA\\Orvalis", 0, nullptr, 0,
                                  KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, L"InstallPath", 0, type, reinterpret_cast<const BYTE *>(value.c_str()),
                                 DWORD((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Overwriting lets a test swap one build for another under the same name. The old one must be
    // unmapped first, because the copy replaces the contents of the file at that path.
    void place(const char *library)
    {
        fs::copy_file(library, folder() / "PelmoraDRV.DLL", fs::copy_options::overwrite_existing);
    }
    fs::path folder() const
    {
        return dir_.path() / "drives" / "C" / "Pelmora";
    }
    // Looks for the host path in the process's own map, so it tells a loaded library from one that
    // merely lies in the folder.
    static bool mapped(const fs::path &file)
    {
        std::ifstream maps("/proc/self/maps");
        std::stringstream text;
        text << maps.rdbuf();
        return text.str().find(file.string()) != std::string::npos;
    }

    plat::testing::TempDir dir_;
};

TEST_F(DriverBinding, AllTenFunctionsFromTheInstallFolder)
{
    installPath(L"C:\\Pelmora\\");
    place(DRVCTL_LIBRARY);
    {
        // The inner block ends the object's life before the last check, which expects the library
        // to be unmapped.
        CQuorDrvIf drv;
        ASSERT_TRUE(drv.initialize());
        HMODULE module = drv.m_hModule;
        EXPECT_NE(module, nullptr);
        const void *functions[] = {
            reinterpret_cast<void *>(drv.QDRV_get_driver_info),
            reinterpret_cast<void *>(drv.QDRV_get_devices_info),
            reinterpret_cast<void *>(drv.QDRV_start),
            reinterpret_cast<void *>(drv.QDRV_stop),
            reinterpret_cast<void *>(drv.QDRV_add_device_to_map),
            reinterpret_cast<void *>(drv.QDRV_remove_device_from_map),
            reinterpret_cast<void *>(drv.QDRV_get_conf_and_stats),
            reinterpret_cast<void *>(drv.QDRV_read_nvcmap),
            reinterpret_cast<void *>(drv.QDRV_set_qbr_parameter),
            reinterpret_cast<void *>(drv.QDRV_notify_fixed_area),
        };
        for (const void *function : functions)
            EXPECT_NE(function, nullptr);
        // Compares with the module's own export, which a check for non-null alone would not prove.
        EXPECT_EQ(drv.QDRV_start,
                  reinterpret_cast<CQuorDrvIf::PFN_START>(GetProcAddress(module, "QDRV_start")));
        EXPECT_TRUE(drv.initialize()); // kept, not loaded again
        EXPECT_EQ(drv.m_hModule, module);
        EXPECT_TRUE(mapped(folder() / "PelmoraDRV.DLL"));
    }
    EXPECT_FALSE(mapped(folder() / "PelmoraDRV.DLL")); // freed with the object
}

TEST_F(DriverBinding, AMissingFunctionFreesTheLibraryAndTheNextCallTriesAgain)
{
    dmtest::LogCapture log;
    installPath(L"C:\\Pelmora\\");
    place(PARTIAL_DRV_LIBRARY);
    CQuorDrvIf drv;
    EXPECT_FALSE(drv.initialize());
    EXPECT_TRUE(log.has(L"CQuorDrvIf::initialize Failed to get proc address of QDRV_read_nvcmap."));
    EXPECT_EQ(drv.m_hModule, nullptr);
    // No pointer may outlive the module it points into, so the whole table is empty after a
    // failure.
    EXPECT_EQ(drv.QDRV_start, nullptr);
    EXPECT_FALSE(mapped(folder() / "PelmoraDRV.DLL"));

    place(DRVCTL_LIBRARY);
    EXPECT_TRUE(drv.initialize());
    EXPECT_NE(drv.QDRV_read_nvcmap, nullptr);
}

TEST_F(DriverBinding, TheInstallPathIsJoinedWithoutASeparatorAndWhatIsNotATextCountsAsMissing)
{
    dmtest::LogCapture log;
    place(DRVCTL_LIBRARY);
    installPath(L"C:\\Pelmora");
    CQuorDrvIf drv;
    EXPECT_FALSE(drv.initialize());
    EXPECT_TRUE(log.has(L"CQuorDrvIf::initialize Failed to load C:\\PelmoraPelmoraDRV.DLL. err=126"));

    // The test program lies outside the machine's drives: it has no module file name there, so
    // a missing InstallPath leaves no path at all (the program's folder is tried by the system test).
    WCHAR program[MAX_PATH + 1] = {};
    ASSERT_EQ(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    // The first value names a good folder and fails only by its type. The second has the right
    // type but 304 characters, more than MAX_PATH (260).
    const std::pair<std::wstring, DWORD> missing[] = {
        {L"C:\\Pelmora\\", REG_EXPAND_SZ},
        {L"C:\\" + std::wstring(300, L'x') + L"\\", REG_SZ},
    };
    for (const auto &[value, type] : missing)
    {
        installPath(value, type);
        std::wstring path;
        EXPECT_FALSE(QuorDriverLibraryPath(path)) << type;
        EXPECT_FALSE(drv.initialize()) << type;
    }
    // The folder has 254 characters and fits; the 14 of the file name bring the result to 268,
    // which must come back uncut although it exceeds MAX_PATH.
    installPath(L"C:\\" + std::wstring(250, L'y') + L"\\");
    std::wstring path;
    EXPECT_TRUE(QuorDriverLibraryPath(path));
    EXPECT_EQ(path, L"C:\\" + std::wstring(250, L'y') + L"\\PelmoraDRV.DLL");
}

} // namespace
