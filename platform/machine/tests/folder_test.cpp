#include "plat/machine/folder.h"
#include "plat/machine/pending_renames.h"
#include "plat/machine/registry_paths.h"

#include "nt/cm_resources.h"
#include "ntddk.h"
#include "ntrtl.h"
#include "plat/faults.h"
#include "plat/hive_text.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace fs = std::filesystem;
using namespace plat::machine;

namespace
{

std::vector<std::string> entriesOf(const fs::path &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::wstring stringValue(plat::hive::Hive &hive, std::wstring_view key, std::wstring_view name)
{
    plat::hive::Value v;
    std::wstring text;
    EXPECT_EQ(hive.queryValue(key, name, &v), STATUS_SUCCESS) << plat::hive::formatValueName(name);
    EXPECT_EQ(v.type, static_cast<ULONG>(REG_SZ));
    plat::hive::readString(v.data, &text);
    return text;
}

ULONG dwordValue(plat::hive::Hive &hive, std::wstring_view key, std::wstring_view name)
{
    plat::hive::Value v;
    ULONG out = 0;
    EXPECT_EQ(hive.queryValue(key, name, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.data.size(), sizeof(out));
    std::memcpy(&out, v.data.data(), std::min(v.data.size(), sizeof(out)));
    return out;
}

const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

TEST(MachineFolder, CreateMakesTheWholeLayoutWithItsSettings)
{
    plat::testing::TempDir dir;
    fs::path machine = dir.path() / "pc";
    MachineConfig config;
    config.memoryMb = 4096;
    config.safeMode = SafeMode::Network;
    config.clock = ClockMode::Virtual;
    std::string error;
    ASSERT_TRUE(createMachine(machine, config, &error)) << error;

    for (const char *sub : {"disks", "registry", "drives/C/Windows/System32", "drives/C/Program Files",
                            "drives/C/ProgramData/Microsoft/Windows/Start Menu/Programs", "run"})
        EXPECT_TRUE(fs::is_directory(machine / sub)) << sub;
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"pc"}); // no temporary folder left

    MachineConfig loaded;
    ASSERT_TRUE(loadConfig(machine, &loaded, &error)) << error;
    EXPECT_EQ(loaded.memoryMb, 4096u);
    EXPECT_EQ(versionText(loaded.windows), "10.0.19045");
    EXPECT_EQ(loaded.safeMode, SafeMode::Network);
    EXPECT_EQ(loaded.clock, ClockMode::Virtual);
    EXPECT_TRUE(loaded.disks.is_array());

    plat::hive::Hive hive(machine);
    EXPECT_EQ(hive.openKey(L"", L"SYSTEM\\CurrentControlSet\\Services", nullptr), STATUS_SUCCESS);
    EXPECT_EQ(stringValue(
                  hive, L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E967-E325-11CE-BFC1-08002BE10318}",
                  L"Class"),
              L"DiskDrive");
    EXPECT_EQ(dwordValue(hive, kCurrentVersion, L"CurrentMajorVersionNumber"), 10u);
    EXPECT_EQ(dwordValue(hive, kCurrentVersion, L"CurrentMinorVersionNumber"), 0u);
    EXPECT_EQ(stringValue(hive, kCurrentVersion, L"CurrentBuildNumber"), L"19045");
    EXPECT_EQ(stringValue(hive, kCurrentVersion, L"ProductName"), L"Windows 10 Pro");
}

TEST(MachineFolder, AnOlderWindowsHasOnlyTheValuesItsVersionHad)
{
    plat::testing::TempDir dir;
    MachineConfig config;
    ASSERT_TRUE(parseVersion("6.1.7601", &config.windows));
    std::string error;
    ASSERT_TRUE(createMachine(dir.path() / "win7", config, &error)) << error;
    plat::hive::Hive hive(dir.path() / "win7");
    plat::hive::Value v;
    EXPECT_EQ(hive.queryValue(kCurrentVersion, L"CurrentMajorVersionNumber", &v),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(stringValue(hive, kCurrentVersion, L"CurrentVersion"), L"6.1");
    EXPECT_EQ(stringValue(hive, kCurrentVersion, L"CurrentBuildNumber"), L"7601");
    EXPECT_EQ(stringValue(hive, kCurrentVersion, L"ProductName"), L"Windows 7 Professional");
}

TEST(MachineFolder, CreateRefusesAFolderThatHoldsSomething)
{
    plat::testing::TempDir dir;
    fs::path machine = dir.path() / "pc";
    fs::create_directories(machine);
    std::ofstream(machine / "keep.txt") << "mine";
    std::string error;
    EXPECT_FALSE(createMachine(machine, {}, &error));
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    EXPECT_EQ(entriesOf(machine), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"pc"});

    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(createMachine(dir.path() / "file", {}, &error));
    EXPECT_FALSE(createMachine(dir.path() / "missing" / "pc", {}, &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;

    // An empty folder is as good as none.
    fs::create_directories(dir.path() / "empty");
    EXPECT_TRUE(createMachine(dir.path() / "empty", {}, &error)) << error;
    EXPECT_TRUE(fs::exists(configPath(dir.path() / "empty")));
}

TEST(MachineFolder, AFailedCreateLeavesNothingBehind)
{
    for (const char *step : {"folders", "machine.json", "registry", "rename"})
    {
        plat::ScopedFaults faults;
        plat::testing::TempDir dir;
        plat::Faults::arm("MachineCreate", 1, STATUS_DISK_FULL, step);
        std::string error;
        EXPECT_FALSE(createMachine(dir.path() / "pc", {}, &error)) << step;
        EXPECT_NE(error.find(step), std::string::npos) << error;
        EXPECT_TRUE(entriesOf(dir.path()).empty()) << step;
    }
}

TEST(MachineFolder, BadSettingsAreRefusedWithTheFieldNamed)
{
    struct Case
    {
        const char *json;
        const char *mentions;
    } cases[] = {
        {"[]", "not a JSON object"},
        {R"({"memory_mb": 0})", "installed memory"},
        {R"({"memory_mb": -5})", "memory_mb"},
        {R"({"memory_mb": 1.5})", "memory_mb"},
        {R"({"windows": {"major": "ten"}})", "windows.major"},
        {R"({"safe_mode": 3})", "safe_mode"},
        {R"({"clock": "fast"})", "clock"},
        {R"({"disks": {}})", "disks"},
        {R"({"ui_language": "Japanese"})", "UI language"},
        {R"({"ui_languages": ["en-US", 4]})", "ui_languages"},
        {R"({"wmi_delay_seconds": -1})", "wmi_delay_seconds"},
        {"{", "not valid JSON"},
    };
    for (const Case &c : cases)
    {
        plat::testing::TempDir dir;
        std::ofstream(configPath(dir.path())) << c.json;
        MachineConfig config;
        std::string error;
        EXPECT_FALSE(loadConfig(dir.path(), &config, &error)) << c.json;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.json << " -> " << error;
    }
    plat::testing::TempDir dir;
    MachineConfig config;
    std::string error;
    EXPECT_FALSE(loadConfig(dir.path() / "nothing", &config, &error));
    EXPECT_NE(error.find("no machine at"), std::string::npos) << error;
    EXPECT_FALSE(loadConfig(dir.path(), &config, &error));
    EXPECT_NE(error.find("not a machine"), std::string::npos) << error;
}

TEST(MachineFolder, BootEmptiesRunAndWritesTheHardwareKeys)
{
    plat::testing::TempDir dir;
    fs::path machine = dir.path() / "pc";
    MachineConfig config;
    config.memoryMb = 6144;
    std::string error;
    ASSERT_TRUE(createMachine(machine, config, &error)) << error;
    plat::hive::Hive hive(machine);
    ASSERT_EQ(hive.createKey(L"", L"SOFTWARE\\Session", {true, false}, nullptr, nullptr), STATUS_SUCCESS);
    std::ofstream(runDir(machine) / "stale.sock") << "x";

    ASSERT_TRUE(prepareBoot(machine, &error)) << error;
    EXPECT_EQ(hive.openKey(L"", L"SOFTWARE\\Session", nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(fs::exists(runDir(machine) / "stale.sock"));
    EXPECT_EQ(hive.openKey(L"", L"HARDWARE\\DESCRIPTION\\System", nullptr), STATUS_SUCCESS);

    plat::hive::KeyInfo info;
    ASSERT_EQ(hive.queryKey(L"hardware\\resourcemap\\system resources\\physical memory", &info),
              STATUS_SUCCESS);
    EXPECT_TRUE(info.isVolatile);
    plat::hive::Value v;
    ASSERT_EQ(hive.queryValue(info.path, L".Translated", &v), STATUS_SUCCESS);
    EXPECT_EQ(v.type, static_cast<ULONG>(REG_RESOURCE_LIST));
    EXPECT_EQ(v.data, plat::nt::buildPhysicalMemoryResourceList(6144ULL << 20));

    // A second boot gives the same keys again, not twice.
    ASSERT_TRUE(prepareBoot(machine, &error)) << error;
    plat::hive::Totals t;
    ASSERT_EQ(hive.totals(&t), STATUS_SUCCESS);
    EXPECT_EQ(t.volatileKeys, 6u);

    MachineStatus status;
    ASSERT_TRUE(readStatus(machine, &status, &error)) << error;
    EXPECT_EQ(status.config.memoryMb, 6144u);
    EXPECT_EQ(status.registry.keys, t.keys);
}

TEST(MachineFolder, AfterBootAKernelCallerReadsTheInstalledMemory)
{
    plat::testing::TempDir dir;
    fs::path machine = dir.path() / "pc";
    MachineConfig config;
    config.memoryMb = 4608;
    std::string error;
    ASSERT_TRUE(createMachine(machine, config, &error)) << error;
    ASSERT_TRUE(prepareBoot(machine, &error)) << error;
    plat::hive::setCurrent(machine);

    UNICODE_STRING keyName, valueName;
    RtlInitUnicodeString(&keyName,
                         L"\\REGISTRY\\MACHINE\\HARDWARE\\RESOURCEMAP\\System Resources\\Physical Memory");
    RtlInitUnicodeString(&valueName, L".Translated");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &valueName, KeyValueFullInformation, nullptr, 0, &length),
              STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> buffer(length);
    ASSERT_EQ(ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer.data(), length, &length),
              STATUS_SUCCESS);
    ZwClose(key);
    plat::hive::clearCurrent();

    auto *info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION *>(buffer.data());
    ASSERT_EQ(info->Type, static_cast<ULONG>(REG_RESOURCE_LIST));
    auto *list = reinterpret_cast<CM_RESOURCE_LIST *>(buffer.data() + info->DataOffset);
    ASSERT_EQ(list->Count, 1u);
    const CM_PARTIAL_RESOURCE_LIST &partial = list->List[0].PartialResourceList;
    ULONGLONG total = 0;
    for (ULONG i = 0; i < partial.Count; ++i)
    {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR &d = partial.PartialDescriptors[i];
        if (d.Type == CmResourceTypeMemory || d.Type == CmResourceTypeMemoryLarge)
            total += RtlCmDecodeMemIoResource(&d, nullptr);
    }
    EXPECT_EQ(total, 4608ULL << 20);
}

TEST(RegistryPaths, ToolSpellingsNameTheSameKey)
{
    struct Case
    {
        const char *text;
        const wchar_t *path;
    } good[] = {
        {"HKLM\\SYSTEM\\Select", L"SYSTEM\\Select"},
        {"hkey_local_machine\\SOFTWARE\\", L"SOFTWARE"},
        {"\\REGISTRY\\MACHINE\\SYSTEM", L"SYSTEM"},
        {"HKLM", L""},
        {"SYSTEM\\CurrentControlSet", L"SYSTEM\\CurrentControlSet"},
        {"HKLMX\\A", L"HKLMX\\A"},
    };
    for (const Case &c : good)
    {
        std::wstring path;
        std::string error;
        ASSERT_TRUE(parseKeyPath(c.text, &path, &error)) << c.text << ": " << error;
        EXPECT_EQ(path, c.path) << c.text;
    }
    for (const char *bad : {"HKCU\\Software", "HKEY_USERS", "\\Registry\\User\\x", "HKLM\\A\\\\B"})
    {
        std::wstring path;
        std::string error;
        EXPECT_FALSE(parseKeyPath(bad, &path, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

} // namespace

namespace
{

void schedule(plat::hive::Hive &hive, std::initializer_list<std::wstring> strings)
{
    std::wstring list;
    for (const std::wstring &s : strings)
        list += s + L'\0';
    list += L'\0';
    ASSERT_EQ(hive.createKey(L"", plat::machine::kSessionManagerKey, {false, true}, nullptr, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(hive.setValue(plat::machine::kSessionManagerKey, plat::machine::kPendingRenamesValue,
                            REG_MULTI_SZ, list.data(), list.size() * sizeof(wchar_t)),
              STATUS_SUCCESS);
}

} // namespace

TEST(MachineFolder, BootCarriesOutTheRenamesAndDeletionsLeftForIt)
{
    plat::testing::TempDir dir;
    fs::path machine = dir.path() / "pc";
    std::string error;
    ASSERT_TRUE(createMachine(machine, MachineConfig{}, &error)) << error;
    const fs::path c = driveDir(machine, 'C');
    fs::create_directories(c / "Program Files" / "ZANDOVA" / "Orvalis");
    fs::create_directories(c / "Kept" / "sub");
    std::ofstream(c / "old.dll") << "old";
    std::ofstream(c / "a.new") << "new";
    std::ofstream(c / "a.dll") << "was";
    std::ofstream(c / "b.new") << "b";
    std::ofstream(c / "b.dll") << "stays";
    plat::hive::Hive hive(machine);
    schedule(hive, {L"\\??\\C:\\old.dll", L"", L"\\??\\C:\\program files\\zandova\\orvalis", L"",
                    L"\\??\\C:\\Kept", L"", L"\\??\\C:\\a.new", L"!\\??\\C:\\a.dll", L"\\??\\C:\\b.new",
                    L"\\??\\C:\\b.dll", L"\\??\\C:\\missing", L""});
    ASSERT_EQ(pendingRenames(hive).size(), 6u);

    ASSERT_TRUE(prepareBoot(machine, &error)) << error;
    EXPECT_FALSE(fs::exists(c / "old.dll"));
    EXPECT_FALSE(fs::exists(c / "Program Files" / "ZANDOVA" / "Orvalis")); // empty by then
    EXPECT_TRUE(fs::exists(c / "Kept" / "sub"));                           // not empty: stays
    EXPECT_FALSE(fs::exists(c / "a.new"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(c / "a.dll").rdbuf()), {}), "new");
    EXPECT_TRUE(fs::exists(c / "b.new")); // its target existed and was not to be replaced
    plat::hive::Value v;
    EXPECT_EQ(hive.queryValue(plat::machine::kSessionManagerKey, plat::machine::kPendingRenamesValue, &v),
              STATUS_OBJECT_NAME_NOT_FOUND);
}
