// Driver packages: the INF subset, the store copy, applying and taking back a package, what a
// failure undoes, and the framework's co-installer that packages carry.
#include "machine_fixture.h"

#include "difxapi.h"
#include "plat/security.h"
#include "plat/win32/identity.h"
#include "plat/win32/inf_file.h"
#include "plat/wstr.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace
{

namespace fs = std::filesystem;

std::string packageInf(const std::string &extra = "", const std::string &copies = "Pelmora.DriverFiles")
{
    return "[Version]\n"
           "Signature = \"$WINDOWS NT$\" ; the family\n"
           "Provider = %Provider%\n"
           "[DestinationDirs]\n"
           "DefaultDestDir = 12\n"
           "Extra.Files = 11, Sub\n"
           "[SourceDisksNames]\n"
           "1 = %Disk%,,,\"\"\n"
           "[SourceDisksFiles]\n"
           "Pelmora.sys = 1,,\n"
           "Extra.bin = 1,,\n"
           "[DefaultInstall.NT]\n"
           "CopyFiles = " +
           copies +
           "\n"
           "AddReg = Filter.Reg\n"
           "[DefaultInstall.NT.Services]\n"
           "AddService = Pelmora, , Pelmora.Service\n"
           "[Pelmora.DriverFiles]\n"
           "Pelmora.sys\n"
           "[Extra.Files]\n"
           "Extra.bin\n"
           "[Filter.Reg]\n"
           "HKLM, System\\CurrentControlSet\\Control\\Class\\{x}, LowerFilters, 0x00010008, Pelmora\n"
           "[Pelmora.Service]\n"
           "ServiceType = 1\n"
           "StartType = 0\n"
           "ErrorControl = 1\n"
           "ServiceBinary = %12%\\Pelmora.sys\n"
           "AddReg = Service.Reg\n"
           "[Service.Reg]\n"
           "HKR, Parameters, Value, 0x00010001, 0\n"
           "[Pelmora.NT.Wdf]\n"
           "KmdfService = Pelmora, Pelmora_wdfsect\n"
           "[Pelmora_wdfsect]\n"
           "KmdfLibraryVersion = 1.9\n" +
           extra +
           "[Strings]\n"
           "Provider = \"ZANDOVA; Inc.\"\n"
           "Disk = \"100%% disk\"\n";
}

class DriverPackages : public MachineTest
{
  protected:
    DriverPackages()
    {
        plat::win32::setProcessTokenForTest(
            plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
        writePackage(packageInf());
        SetDifxLogCallbackW(&DriverPackages::heard, this);
    }
    ~DriverPackages() override
    {
        SetDifxLogCallbackW(nullptr, nullptr);
        plat::win32::setProcessTokenForTest(std::nullopt);
    }
    void writePackage(const std::string &inf)
    {
        writeFile(driveC() / "Pkg" / "Pelmora.inf", inf);
        writeFile(driveC() / "Pkg" / "Pelmora.sys", "driver");
        writeFile(driveC() / "Pkg" / "Extra.bin", "extra");
    }
    static void heard(DIFXAPI_LOG type, DWORD, PCWSTR, PVOID self)
    {
        static_cast<DriverPackages *>(self)->types.push_back(type);
    }
    static std::optional<std::vector<BYTE>> value(const std::wstring &key, LPCWSTR name)
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
            return std::nullopt;
        std::vector<BYTE> data(512);
        DWORD size = DWORD(data.size());
        LSTATUS status = RegQueryValueExW(handle, name, nullptr, nullptr, data.data(), &size);
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS)
            return std::nullopt;
        data.resize(size);
        return data;
    }
    static std::vector<BYTE> list(const std::wstring &items)
    {
        std::vector<BYTE> bytes(reinterpret_cast<const BYTE *>(items.data()),
                                reinterpret_cast<const BYTE *>(items.data() + items.size()));
        bytes.resize(bytes.size() + 2 * sizeof(wchar_t), 0);
        return bytes;
    }
    fs::path store() const
    {
        return driveC() / "Windows" / "System32" / "DRVSTORE";
    }

    std::vector<DIFXAPI_LOG> types;
    const std::wstring kInf = L"C:\\Pkg\\Pelmora.inf";
    const std::wstring kFilters = L"System\\CurrentControlSet\\Control\\Class\\{x}";
};

TEST(InfSubset, WhatTheSubsetReads)
{
    std::wstring error;
    auto package = plat::win32::parseInfPackage(packageInf(), &error);
    ASSERT_TRUE(package) << plat::wideToUtf8(error);
    EXPECT_EQ(package->provider, L"ZANDOVA; Inc.");
    ASSERT_EQ(package->copies.size(), 1u);
    EXPECT_EQ(package->copies[0].destination, L"C:\\Windows\\System32\\drivers");
    ASSERT_EQ(package->services.size(), 1u);
    EXPECT_EQ(package->services[0].imagePath, L"System32\\drivers\\Pelmora.sys");
    EXPECT_EQ(package->services[0].addReg.at(0).root, L"HKR");
    EXPECT_EQ(package->addReg.at(0).flags, 0x00010008u);
    EXPECT_EQ(package->wdfSection, L"Pelmora.NT.Wdf");
    EXPECT_EQ(package->kmdfMinor, 9u);
    // Names in any case.
    std::string lowered = packageInf();
    for (const char *from : {"[Version]", "[Strings]"})
    {
        size_t at = lowered.find(from);
        for (size_t i = at; i < at + std::strlen(from); ++i)
            lowered[i] = char(std::tolower(lowered[i]));
    }
    EXPECT_TRUE(plat::win32::parseInfPackage(lowered, &error)) << plat::wideToUtf8(error);

    struct Case
    {
        std::string from, to;
    } bad[] = {
        {"[Strings]", "[Manufacturer]\nx = y\n[Strings]"},    // a section outside the subset
        {"StartType = 0", "StartType = 0\nDependencies = X"}, // a directive outside it
        {"Signature = \"$WINDOWS NT$\"", "Signature = \"$Open$\""},
        {"DefaultDestDir = 12", "DefaultDestDir = 13"},
        {"Provider = %Provider%", "Provider = %Nobody%"},
        {"Provider = %Provider%", "Provider = \"open"},
        {"HKLM, System", "HKCU, System"},
        {"0x00010008, Pelmora", "0x00000008, Pelmora"}, // append to something not a list
        {"[Pelmora.DriverFiles]\nPelmora.sys", "[Pelmora.DriverFiles]\nOther.sys"}, // not a source file
        {"%12%\\Pelmora.sys", "%12%\\..\\..\\Pelmora.sys"},
        {"Extra.Files = 11, Sub", "Extra.Files = 11, ..\\Sub"},
        {"Extra.bin = 1,,", "..\\Extra.bin = 1,,"},
        {"KmdfLibraryVersion = 1.9", "KmdfLibraryVersion = one"},
        {"[Version]", "stray = line\n[Version]"},
        {"ZANDOVA; Inc.", "ZANDOVA\xe9"},
    };
    for (const Case &c : bad)
    {
        std::string text = packageInf();
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        EXPECT_FALSE(plat::win32::parseInfPackage(text, &error)) << c.to;
    }
}

TEST_F(DriverPackages, InstallGetPathAndUninstall)
{
    const wchar_t existing[] = L"PartMgr\0";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFilters.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, L"LowerFilters", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(existing),
                   sizeof(existing));
    RegCloseKey(key);

    BOOL reboot = TRUE;
    ASSERT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE | DRIVER_PACKAGE_FORCE, nullptr,
                                    &reboot),
              DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(reboot); // no machine runs
    EXPECT_EQ(readFile(driveC() / "Windows" / "System32" / "drivers" / "Pelmora.sys"), "driver");
    EXPECT_EQ(value(kFilters, L"LowerFilters"), list(std::wstring(L"PartMgr") + L'\0' + L"Pelmora"));
    EXPECT_NE(value(L"SYSTEM\\CurrentControlSet\\Services\\Pelmora\\Parameters", L"Value"), std::nullopt);
    EXPECT_NE(std::find(types.begin(), types.end(), DIFXAPI_SUCCESS), types.end());

    WCHAR path[MAX_PATH];
    DWORD chars = 4;
    EXPECT_EQ(DriverPackageGetPathW(kInf.c_str(), path, &chars), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_LT(chars, DWORD(MAX_PATH));
    EXPECT_EQ(DriverPackageGetPathW(kInf.c_str(), path, &chars), DWORD(ERROR_SUCCESS));
    std::wstring stored(path);
    EXPECT_EQ(chars, stored.size() + 1);
    EXPECT_EQ(stored.rfind(L"C:\\Windows\\System32\\DRVSTORE\\Pelmora_", 0), 0u);
    EXPECT_EQ(stored.size(), std::wstring(L"C:\\Windows\\System32\\DRVSTORE\\Pelmora_").size() + 16 + 12);

    // The same package again: one copy, the filter once.
    ASSERT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(value(kFilters, L"LowerFilters"), list(std::wstring(L"PartMgr") + L'\0' + L"Pelmora"));
    EXPECT_EQ(std::distance(fs::directory_iterator(store()), fs::directory_iterator()), 1);

    // Without DELETE_FILES the copied driver stays; the rest goes.
    ASSERT_EQ(DriverPackageUninstallW(stored.c_str(), 0, nullptr, &reboot), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(value(kFilters, L"LowerFilters"), list(L"PartMgr"));
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\Pelmora", L"Type"), std::nullopt);
    EXPECT_TRUE(fs::exists(driveC() / "Windows" / "System32" / "drivers" / "Pelmora.sys"));
    EXPECT_EQ(DriverPackageGetPathW(kInf.c_str(), path, &chars), DWORD(ERROR_DRIVER_PACKAGE_NOT_IN_STORE));
    EXPECT_EQ(DriverPackageUninstallW(kInf.c_str(), 0, nullptr, nullptr),
              DWORD(ERROR_DRIVER_PACKAGE_NOT_IN_STORE));
}

TEST_F(DriverPackages, TheRemovalTakesAwayWhatTheInstallAdded)
{
    ASSERT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    ASSERT_EQ(value(kFilters, L"LowerFilters"), list(L"Pelmora"));
    WCHAR path[MAX_PATH];
    DWORD chars = MAX_PATH;
    ASSERT_EQ(DriverPackageGetPathW(kInf.c_str(), path, &chars), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(DriverPackageUninstallW(path, DRIVER_PACKAGE_DELETE_FILES, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(value(kFilters, L"LowerFilters"), std::nullopt); // no empty list where there was none
    HKEY key = nullptr;
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Pelmora", 0, KEY_READ, &key),
        ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(driveC() / "Windows" / "System32" / "drivers" / "Pelmora.sys"));
    EXPECT_TRUE(!fs::exists(store()) || fs::is_empty(store()));
}

TEST_F(DriverPackages, RefusalsChangeNothing)
{
    struct Case
    {
        DWORD flags;
        DWORD error;
    } cases[] = {
        {DRIVER_PACKAGE_LEGACY_MODE | 0x40, DWORD(ERROR_INVALID_FLAGS)},
        {DRIVER_PACKAGE_FORCE, ERROR_NO_SUCH_DEVINST},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DriverPackageInstallW(kInf.c_str(), c.flags, nullptr, nullptr), c.error) << c.flags;
    writePackage(packageInf("[Unknown]\nx = 1\n"));
    EXPECT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              ERROR_GENERAL_SYNTAX);
    writePackage(packageInf());
    fs::remove(driveC() / "Pkg" / "Extra.bin");
    EXPECT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_FILE_NOT_FOUND));
    writePackage(packageInf());
    plat::win32::setProcessTokenForTest(
        plat::security::Token::standardUser(plat::security::machineUserSid(1000)));
    EXPECT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\Pelmora", L"Type"), std::nullopt);
    EXPECT_NE(std::find(types.begin(), types.end(), DIFXAPI_ERROR), types.end());
}

TEST_F(DriverPackages, AFailedStepUndoesWhatTheCallDid)
{
    // The second file's folder cannot be made: a file stands in its place.
    writePackage(packageInf("", "Pelmora.DriverFiles, Extra.Files"));
    writeFile(driveC() / "Windows" / "System32" / "drivers" / "Pelmora.sys", "the old driver");
    writeFile(driveC() / "Windows" / "System32" / "Sub", "in the way");
    EXPECT_NE(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(readFile(driveC() / "Windows" / "System32" / "drivers" / "Pelmora.sys"), "the old driver");
    EXPECT_TRUE(!fs::exists(store()) || fs::is_empty(store()));
    EXPECT_EQ(value(kFilters, L"LowerFilters"), std::nullopt);
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\Pelmora", L"Type"), std::nullopt);
}

// A driver the machine runs is mapped by the kernel host: an update replaces its file, and what was
// opened before keeps reading the old bytes. An update undone puts the file back, leaving no copy.
TEST_F(DriverPackages, AnInstalledFileIsReplacedNeverWrittenOver)
{
    ASSERT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    const fs::path driver = driveC() / "Windows" / "System32" / "drivers" / "Pelmora.sys";
    auto heldBytes = [](std::ifstream &held) {
        held.clear();
        held.seekg(0);
        return std::string(std::istreambuf_iterator<char>(held), {});
    };
    std::ifstream loaded(driver, std::ios::binary);
    writeFile(driveC() / "Pkg" / "Pelmora.sys", "the new driver");
    ASSERT_EQ(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(readFile(driver), "the new driver");
    EXPECT_EQ(heldBytes(loaded), "driver");

    writePackage(packageInf("", "Pelmora.DriverFiles, Extra.Files"));
    writeFile(driveC() / "Windows" / "System32" / "Sub", "in the way");
    EXPECT_NE(DriverPackageInstallW(kInf.c_str(), DRIVER_PACKAGE_LEGACY_MODE, nullptr, nullptr),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(readFile(driver), "the new driver");
    for (const auto &entry : fs::directory_iterator(driver.parent_path()))
        EXPECT_EQ(entry.path().filename(), "Pelmora.sys"); // no copy left beside it
}

TEST_F(DriverPackages, TheCoInstallerAnswersForTheFrameworkItCarries)
{
    fs::copy_file(WDF_COINSTALLER, driveC() / "Pkg" / "WdfCoInstaller01009.dll");
    HMODULE module = LoadLibraryW(L"C:\\Pkg\\WdfCoInstaller01009.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    typedef ULONG (*ENTRY)(LPCWSTR, LPCWSTR);
    auto pre = reinterpret_cast<ENTRY>(GetProcAddress(module, "WdfPreDeviceInstall"));
    auto post = reinterpret_cast<ENTRY>(GetProcAddress(module, "WdfPostDeviceRemove"));
    ASSERT_TRUE(pre && post && GetProcAddress(module, "WdfPostDeviceInstall") &&
                GetProcAddress(module, "WdfPreDeviceRemove"));
    EXPECT_EQ(pre(kInf.c_str(), L"Pelmora.nt.Wdf"), 0u);
    EXPECT_EQ(post(kInf.c_str(), L"Pelmora.NT.WDF"), 0u);
    EXPECT_EQ(pre(L"C:\\Pkg\\Missing.inf", L"Pelmora.nt.Wdf"), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(pre(kInf.c_str(), L"Other.nt.Wdf"), 0xE0000102u);
    std::string newer = packageInf();
    newer.replace(newer.find("= 1.9"), 5, "= 1.11");
    writePackage(newer);
    EXPECT_EQ(pre(kInf.c_str(), L"Pelmora.nt.Wdf"), 0xE0000235u);
    ::setenv("PELMORA_WDF_COINSTALLER_FAIL", "WdfPostDeviceRemove=0x20", 1);
    EXPECT_EQ(post(kInf.c_str(), L"Pelmora.nt.Wdf"), 0x20u);
    ::unsetenv("PELMORA_WDF_COINSTALLER_FAIL");
    FreeLibrary(module);
}

} // namespace
