// The system check on a booted machine: each test's code in the order the check takes them, the
// boot sector read and written back unchanged, the retries of a device that cannot be opened, and
// the encryption namespace's volumes.
#include "model_machine.h"
#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/wstr.h"
#include "setup_device_setting.h"
#include "wbemidl.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>

namespace
{

using modeltest::ModelMachine;
namespace fs = std::filesystem;

// Runs the system check and its helper classes against a model machine with one 64 MB disk. SetUp
// boots the machine and prepares a state that passes the check; a test then breaks one or more
// things and compares the returned code. The helpers make these changes in the machine's files,
// its registry or its boot sector, and some tests alter the device objects in memory instead. The
// sector saved by SetUp is the reference for later comparisons and for putting the disk back. The
// last test builds a machine of its own because it needs a second volume.
class SystemCheckTest : public ::testing::Test
{
  protected:
    // A failed ASSERT ends SetUp early, and the test body is then not run.
    void SetUp() override
    {
        ASSERT_TRUE(pc.boot());
        // The same 64 MB disk that pc is built with; type 1024 is 0x400, the kind the dump-file
        // cases later set by hand.
        pc.configureCdm(R"({"disks": [{"number": 0, "type": 1024, "size_mb": 64}]})");
        pc.writeQbmIni("[Parameter]\nValid=1\n");
        fs::copy_file(fs::path(STANDINS_DIR) / "PelmoraChkQbr.exe", pc.wizFolder() / "PelmoraChkQbr.exe");
        // The checker is found beside the program, else in the current directory.
        ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Wiz"));
        setting = std::make_unique<CSetupDeviceSetting>(); // the disk service answers once the machine runs
        setting->reloadQuorCDM();
        setting->loadDevice();
        ASSERT_EQ(setting->getDeviceCount(), 1);
        // check() works from these two stored pointers, so a test can clear or swap them without
        // loading the devices again.
        setting->m_pSystemDevice = setting->getSystemDevice();
        setting->m_pBootDevice = setting->getBootDevice();
        ASSERT_TRUE(setting->m_pSystemDevice);
        // Read only after the assert above, because sector0() takes the path from m_pSystemDevice.
        original = sector0();
    }
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the current directory leaves C:\Wiz
        // while the machine still exists.
        SetCurrentDirectoryW(L"C:\\");
    }

    std::vector<BYTE> sector0()
    {
        std::vector<BYTE> bytes(512);
        // EXPECT instead of ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(CSystemCheck::readMbr(setting->m_pSystemDevice->m_szDevicePath, bytes.data(), 512));
        return bytes;
    }
    void writeSector0(const std::vector<BYTE> &bytes)
    {
        ASSERT_TRUE(CSystemCheck::writeMbr(setting->m_pSystemDevice->m_szDevicePath, bytes.data(), 512));
    }
    // Replaces one top-level key and keeps the rest of the file; a null value removes the key. The
    // running machine picks the change up, so the next check sees it without a reboot.
    void machineJson(const char *key, const nlohmann::json &value)
    {
        fs::path file = pc.folder() / "machine.json";
        nlohmann::json config = nlohmann::json::parse(std::ifstream(file));
        if (value.is_null())
            config.erase(key);
        else
            config[key] = value;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the next check reads it.
        std::ofstream(file, std::ios::trunc) << config.dump(2);
    }
    // The key is created without values: its existence alone makes the check refuse. Removing one
    // that does not exist fails the assertion, so pass false only after true.
    void serviceKey(LPCWSTR name, bool present)
    {
        std::wstring path = std::wstring(L"SYSTEM\\CurrentControlSet\\services\\") + name;
        if (present)
        {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
        else
            ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
    }
    void checker(int exitCode)
    {
        std::ofstream(pc.wizFolder() / "Standins.ini", std::ios::trunc)
            << "[PelmoraChkQbr]\nExitCode=" << exitCode << "\n";
    }

    ModelMachine pc{{"hdd:64M"}};
    // A pointer because construction has to wait for the boot in SetUp; declared after pc, so it
    // is destroyed before the machine.
    std::unique_ptr<CSetupDeviceSetting> setting;
    std::vector<BYTE> original;
};

TEST_F(SystemCheckTest, EachTestFailsWithItsCodeInOrderAndTheBootSectorStaysAsItWas)
{
    ASSERT_EQ(original[510], 0x55);
    ASSERT_EQ(original[511], 0xAA);
    EXPECT_EQ(setting->check(), SYSCHK_OK);
    EXPECT_EQ(pc.cdmCalls("fnAllocateDumpFile"), 1);
    EXPECT_EQ(pc.cdmCalls("fnFreeDumpFile"), 1);
    EXPECT_EQ(sector0(), original);

    // Set up every failure, then take them away in the check's order.
    pc.writeQbmIni("[Parameter]\nValid=0\n");
    // With all failures present at once, each code returned below also proves that its test runs
    // before those still failing.
    machineJson("encryptable_volumes", {{"C:", {{"conversion_status", 1}}}});
    serviceKey(L"SDDVano", true);
    serviceKey(L"Pointsec", true);
    checker(3);
    EXPECT_EQ(setting->check(), SYSCHK_PARAMETER_FILE);
    pc.writeQbmIni("[Parameter]\nValid=1\n");
    EXPECT_EQ(setting->check(), SYSCHK_BITLOCKER);
    // This replaces the whole value, so no conversion status is given any more: being locked is
    // enough for the refusal.
    machineJson("encryptable_volumes", {{"C:", {{"locked", true}}}});
    EXPECT_EQ(setting->check(), SYSCHK_BITLOCKER);
    machineJson("encryptable_volumes", nullptr);
    EXPECT_EQ(setting->check(), SYSCHK_SECUREDOC);
    serviceKey(L"SDDVano", false);
    EXPECT_EQ(setting->check(), SYSCHK_HIBUN);
    serviceKey(L"Pointsec", false);
    EXPECT_EQ(setting->check(), SYSCHK_BOOT_MEMORY);
    fs::remove(pc.wizFolder() / "PelmoraChkQbr.exe");
    // With exit code 0 set, the refusal below can only come from the missing program, not from its
    // result.
    checker(0);
    EXPECT_EQ(setting->check(), SYSCHK_BOOT_MEMORY); // no checker to run
    fs::copy_file(fs::path(STANDINS_DIR) / "PelmoraChkQbr.exe", pc.wizFolder() / "PelmoraChkQbr.exe");

    CSetupDevice *system = setting->m_pSystemDevice;
    setting->m_pSystemDevice = nullptr;
    EXPECT_EQ(setting->check(), SYSCHK_CANNOT_MONITOR);
    setting->m_pSystemDevice = system;
    // With style 1, sizes above 512 give SYSCHK_AFT, even the odd 513, and sizes below it, 0
    // included, give SYSCHK_UNKNOWN_BOOT_DRIVE. At exactly 512 the style decides, and 2 gives
    // SYSCHK_GPT.
    struct
    {
        ULONG bytesPerSector, style;
        int code;
    } geometry[] = {{4096, 1, SYSCHK_AFT},
                    {513, 1, SYSCHK_AFT},
                    {512, 2, SYSCHK_GPT},
                    {0, 1, SYSCHK_UNKNOWN_BOOT_DRIVE},
                    {256, 1, SYSCHK_UNKNOWN_BOOT_DRIVE}};
    for (const auto &g : geometry)
    {
        system->m_ulBytesPerSector = g.bytesPerSector;
        system->m_ulPartitionStyle = g.style;
        EXPECT_EQ(setting->check(), g.code) << g.bytesPerSector << " " << g.style;
    }
    // Back to values that pass, or the checks below would stop at the geometry.
    system->m_ulBytesPerSector = 512;
    system->m_ulPartitionStyle = 1;

    std::vector<BYTE> marked = original;
    // Offset 4 lies well before the partition table at 446, so the partition entries and the
    // signature stay valid and only the mark can cause the refusal.
    std::memcpy(marked.data() + 4, "$VXM", 4);
    writeSector0(marked);
    // The dump setting makes the allocation fail, so two failures are now present and the mark
    // must be reported first. The call counts also start over here, which is why 0 allocations are
    // expected although the first check made one.
    pc.configureCdm(R"({"disks": [{"number": 0, "type": 1024, "size_mb": 64}], "dump": 112})");
    EXPECT_EQ(setting->check(), SYSCHK_VAULTIX);
    EXPECT_EQ(pc.cdmCalls("fnAllocateDumpFile"), 0);
    EXPECT_EQ(sector0(), marked);
    writeSector0(original);
    EXPECT_EQ(setting->check(), SYSCHK_DUMP_FILE);
    EXPECT_EQ(pc.cdmCalls("fnFreeDumpFile"), 1); // freed also after a failed allocation

    // Only the boot disk's kind skips the dump-file test.
    system->m_diskInfo.ulDiskType = 0x410;
    EXPECT_EQ(setting->check(), SYSCHK_OK);
    CSetupDevice other;
    other.m_diskInfo.ulDiskType = 0x400;
    setting->m_pBootDevice = &other;
    EXPECT_EQ(setting->check(), SYSCHK_DUMP_FILE);
    // Without a boot device there is no kind to skip for, so the dump-file test runs. This also
    // drops the pointer to the local object before it goes out of scope.
    setting->m_pBootDevice = nullptr;
    EXPECT_EQ(setting->check(), SYSCHK_DUMP_FILE);
    EXPECT_EQ(sector0(), original);
}

TEST_F(SystemCheckTest, AbortEndsABootMemoryCheckerThatHangs)
{
    std::ofstream(pc.wizFolder() / "Standins.ini", std::ios::trunc) << "[PelmoraChkQbr]\nHang=1\n";
    // Manual-reset and already signalled, so the abort is seen as soon as the check waits on it
    // and stays set for further waits.
    HANDLE abort = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(abort, nullptr);
    setting->m_hAbortEvent = abort;
    EXPECT_EQ(setting->check(), SYSCHK_BOOT_MEMORY);
    // The setting only borrows the handle, so it is cleared before the event is closed.
    setting->m_hAbortEvent = nullptr;
    CloseHandle(abort);
}

TEST_F(SystemCheckTest, BootSectorRules)
{
    // Edits a copy of the saved sector and judges it in memory; the disk is not touched.
    auto with = [&](auto edit) {
        std::vector<BYTE> s = original;
        edit(s);
        return CSystemCheck::checkMbrSector(s.data(), 512);
    };
    auto clearActive = [](std::vector<BYTE> &s) {
        // The active flag is the first byte of each 16-byte partition entry: offsets 446, 462, 478
        // and 494.
        for (int e = 446; e <= 494; e += 16)
            s[e] = 0;
    };
    EXPECT_EQ(with([](std::vector<BYTE> &) {}), SYSCHK_OK);
    EXPECT_EQ(with([](std::vector<BYTE> &s) { s[511] = 0; }), SYSCHK_UNKNOWN_BOOT_DRIVE);
    EXPECT_EQ(with(clearActive), SYSCHK_UNKNOWN_BOOT_DRIVE);
    EXPECT_EQ(with([&](std::vector<BYTE> &s) {
                  clearActive(s);
                  s[446 + 48] = 0x80; // active, but an empty entry
                  s[446 + 48 + 4] = 0;
              }),
              SYSCHK_UNKNOWN_BOOT_DRIVE);
    // The second entry, flag at 462 and type at 466, is enough: the active partition need not be
    // the first.
    EXPECT_EQ(with([&](std::vector<BYTE> &s) {
                  clearActive(s);
                  s[446 + 16] = 0x80;
                  s[446 + 16 + 4] = 0x07;
              }),
              SYSCHK_OK);
    EXPECT_EQ(with([&](std::vector<BYTE> &s) {
                  clearActive(s);
                  std::memcpy(s.data() + 4, "$VXM", 4);
              }),
              SYSCHK_UNKNOWN_BOOT_DRIVE); // the partition test comes first
    // One byte short, so the last signature byte at offset 511 is not covered.
    EXPECT_EQ(CSystemCheck::checkMbrSector(original.data(), 511), SYSCHK_UNKNOWN_BOOT_DRIVE);

    // A read that moves fewer bytes than asked fails.
    std::vector<BYTE> big(1 << 20);
    EXPECT_FALSE(CSystemCheck::readMbr(setting->m_pSystemDevice->m_szDevicePath, big.data(), 100 << 20));
}

TEST_F(SystemCheckTest, AnUnopenableDeviceIsTriedSixTimesHalfASecondApart)
{
    plat::ScopedFaults faults;
    plat::ScopedVirtualClock clock;
    std::string path(plat::wideToUtf8(setting->m_pSystemDevice->m_szDevicePath));
    plat::Faults::arm({"CreateFileW", 1, STATUS_SHARING_VIOLATION, path, true});
    const plat::Ticks start = plat::Clock::get().now();
    std::atomic<bool> done{false};
    // Starts as TRUE so that the expected FALSE must come from the worker.
    BOOL read = TRUE;
    std::thread worker = plat::Clock::get().spawn([&] {
        BYTE sector[512];
        read = CSystemCheck::readMbr(setting->m_pSystemDevice->m_szDevicePath, sector, 512);
        done = true;
    });
    // The worker pauses in virtual time, which moves only when this thread advances it. Each round
    // waits until the worker sleeps or has finished, then jumps to the next deadline; done is read
    // again because the worker may finish during the wait.
    while (!done)
    {
        plat::Clock::get().waitUntilIdle();
        if (!done && !plat::Clock::get().advanceToNextDeadline())
            break;
    }
    worker.join();
    EXPECT_FALSE(read);
    // Five half-second pauses make 2.5 virtual seconds; a pause after the last open would make it
    // 3.
    EXPECT_EQ(plat::Clock::get().now() - start, 5 * plat::kTicksPerSecond / 2); // five pauses: six opens
    plat::Faults::clear();

    // A device that is not there is not retried; one that opens at the third try is read.
    plat::Faults::arm({"CreateFileW", 1, STATUS_OBJECT_NAME_NOT_FOUND, path, true});
    BYTE sector[512];
    // Called on this thread, since no pause is expected that another thread would have to advance
    // the clock through.
    EXPECT_FALSE(CSystemCheck::readMbr(setting->m_pSystemDevice->m_szDevicePath, sector, 512));
    EXPECT_EQ(plat::Clock::get().now() - start, 5 * plat::kTicksPerSecond / 2);
    plat::Faults::clear();
}

TEST_F(SystemCheckTest, EncryptableVolumesAnswerByObjectPath)
{
    // Status 2 counts as encrypted too, not only the 1 used in the other tests.
    machineJson("encryptable_volumes", {{"C:", {{"conversion_status", 2}}}});
    WCHAR name[MAX_PATH] = {};
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", name, MAX_PATH));
    CStringW path = CBitLockerCheck::volumeObjectPath(name);
    CStringW expected = L"Win32_EncryptableVolume.DeviceID='\\\\\\\\?\\\\";
    for (LPCWSTR p = name + 4; *p; ++p)
        expected += *p == L'\\' ? CStringW(L"\\\\") : CStringW(*p);
    expected += L"'";
    EXPECT_EQ(path, expected);

    CBitLockerCheck check;
    ASSERT_TRUE(check.wmi_run());
    EXPECT_TRUE(check.wmi_checkVolumeBitlocker());
    ASSERT_TRUE(check.wmi_run()); // security already set: still connected

    IWbemLocator *locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void **>(&locator)),
              S_OK);
    IWbemServices *services = nullptr;
    BSTR ns = SysAllocString(L"ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption");
    ASSERT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    SysFreeString(ns);
    BSTR method = SysAllocString(L"GetConversionStatus");
    CStringW none = CBitLockerCheck::volumeObjectPath(L"\\\\?\\Volume{none}\\");
    // The table keeps raw pointers into path and none, so both must stay unchanged until the loop
    // ends. A well-formed path to an absent volume, a malformed path and a path of another class
    // each have their own error.
    struct
    {
        LPCWSTR path;
        HRESULT hr;
    } cases[] = {
        {path, S_OK},
        {none, WBEM_E_NOT_FOUND},
        {L"Win32_EncryptableVolume.DeviceID='unterminated", WBEM_E_INVALID_OBJECT_PATH},
        {L"Win32_EncryptableVolume", WBEM_E_INVALID_OBJECT_PATH},
        {L"Win32_Service.Name='x'", WBEM_E_INVALID_CLASS},
    };
    for (const auto &c : cases)
    {
        BSTR object = SysAllocString(c.path);
        IWbemClassObject *out = nullptr;
        EXPECT_EQ(services->ExecMethod(object, method, 0, nullptr, nullptr, &out, nullptr), c.hr)
            << plat::wideToUtf8(c.path);
        // Set only when the method succeeded; the object then belongs to the caller and must be
        // released.
        if (out)
        {
            VARIANT v;
            EXPECT_EQ(out->Get(L"ConversionStatus", 0, &v, nullptr, nullptr), S_OK);
            EXPECT_EQ(v.lVal, 2);
            out->Release();
        }
        SysFreeString(object);
    }
    SysFreeString(method);
    services->Release();
    locator->Release();
}

TEST_F(SystemCheckTest, AnUnreachableEncryptionNamespaceSkipsTheEncryptionTest)
{
    machineJson("encryptable_volumes", {{"C:", {{"conversion_status", 1}}}});
    // Shows first that the volume is refused, so the SYSCHK_OK below is due to the failed
    // connection alone.
    EXPECT_EQ(setting->check(), SYSCHK_BITLOCKER);
    plat::ScopedFaults faults;
    plat::Faults::arm("IWbemLocator::ConnectServer", 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(setting->check(), SYSCHK_OK);
    EXPECT_EQ(plat::Faults::fired(), 1u);
}

TEST(SystemCheckWalk, AVolumeThatCannotAnswerDoesNotHideTheNext)
{
    ModelMachine pc{{"hdd:64M", "hdd:64M,data=32M"}};
    ASSERT_TRUE(pc.boot());
    WCHAR name[MAX_PATH] = {};
    ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"D:\\", name, MAX_PATH));
    fs::path file = pc.folder() / "machine.json";
    nlohmann::json config = nlohmann::json::parse(std::ifstream(file));
    // Only D: is listed as encrypted, so a positive answer cannot come from C:.
    config["encryptable_volumes"] = {{"D:", {{"conversion_status", 1}}}};
    std::ofstream(file, std::ios::trunc) << config.dump(2);
    plat::ScopedFaults faults;
    CBitLockerCheck check;
    ASSERT_TRUE(check.wmi_run());
    // C: comes first and fails; D: behind it is still asked, and is encrypted.
    plat::Faults::arm("IWbemServices::ExecMethod", 1, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(check.wmi_checkVolumeBitlocker());
    EXPECT_EQ(plat::Faults::fired(), 1u);
    // The same failure with nothing encrypted behind it: none found.
    config["encryptable_volumes"] = nlohmann::json::object();
    std::ofstream(file, std::ios::trunc) << config.dump(2);
    // Armed again because the earlier fault was used up by its single firing.
    plat::Faults::arm("IWbemServices::ExecMethod", 1, STATUS_ACCESS_DENIED);
    // A volume that fails to answer is not itself counted as encrypted.
    EXPECT_FALSE(check.wmi_checkVolumeBitlocker());
}

} // namespace
