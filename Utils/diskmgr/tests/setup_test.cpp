// Driver package and service installation on a booted machine: the package from the install
// folder's Driver\ with the framework's co-installer, older store copies, the service, its stop.
#include "disk_machine.h"
#include "disk_stand_in.h"
#include "pelmora_cdm.h"
#include "quor_setup.h"

#include "plat/machine/host.h"
#include "plat/security.h"
#include "plat/win32/identity.h"
#include "plat/win32/msi_handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace
{

namespace fs = std::filesystem;

// Installs, repairs and removes the driver package and the service through CQuorSetup and
// fnInstallQuorService on a test machine, then checks the registry, the driver store, the files
// and the log. The Setup fixture lays out the install folder first, and boot() then starts the
// machine and writes the registry values the installer reads, so a test calls boot() before the
// code under test. One test runs a service program inside the test process, whose handler and main
// function meet through g_stop, g_release and g_status. The fixture's destructor sets g_release,
// which lets that program end.
const std::wstring kProductKey = L"SOFTWARE\\ZANDOVA\\Orvalis";
const std::wstring kInstallFolder = L"C:\\Program Files\\ZANDOVA\\Orvalis\\";
const std::wstring kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";

// A service program in the test that, once told to stop, stays stop-pending until released.
HANDLE g_stop = nullptr, g_release = nullptr;
// Set by serviceMain before its first report and read by report() on behalf of both serviceMain
// and the handler.
SERVICE_STATUS_HANDLE g_status = nullptr;

void report(DWORD state)
{
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}
// Only marks the stop and returns, leaving the waiting to serviceMain. Other controls are answered
// with NO_ERROR and change nothing.
DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID)
{
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN)
    {
        // Reported before the event is set. The other way round, serviceMain could already have
        // reported SERVICE_STOPPED and this call would overwrite it with stop-pending.
        report(SERVICE_STOP_PENDING);
        SetEvent(g_stop);
    }
    return NO_ERROR;
}
// Runs until both events are set, in this order: the stop request ends the first wait, and the
// second keeps the service stop-pending until g_release.
void WINAPI serviceMain(DWORD, LPWSTR *)
{
    g_status = RegisterServiceCtrlHandlerExW(QUOR_SERVICE_NAME, handler, nullptr);
    report(SERVICE_RUNNING);
    WaitForSingleObject(g_stop, INFINITE);
    WaitForSingleObject(g_release, INFINITE);
    report(SERVICE_STOPPED);
}
int serviceEntry(int, wchar_t **)
{
    // The table ends with an empty entry. The dispatcher call returns only after the service has
    // reported that it stopped.
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(QUOR_SERVICE_NAME), serviceMain}, {nullptr, nullptr}};
    StartServiceCtrlDispatcherW(table);
    return 0;
}

// A machine with one default disk and an elevated administrator as the process token. The
// constructor prepares files only; the registry values come with boot().
class Setup : public ::testing::Test
{
  protected:
    Setup()
    {
        plat::win32::setProcessTokenForTest(
            plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
        // driverFolder() goes through pc, which its member initializer has already built when this
        // body runs.
        fs::create_directories(driverFolder());
        fs::copy_file(PELMORA_INF, driverFolder() / "Pelmora.inf");
        std::ofstream(driverFolder() / "Pelmora.sys") << "the driver";
        fs::copy_file(WDF_COINSTALLER, driverFolder() / "WdfCoInstaller01009.dll");
    }
    ~Setup() override
    {
        // Released before the machine goes, so that a service still waiting in serviceMain can
        // finish.
        if (g_release)
            SetEvent(g_release);
        // The machine is taken down before the events are closed, since the service program waits
        // on those handles.
        pc.reset();
        for (HANDLE *event : {&g_stop, &g_release})
            if (*event)
            {
                CloseHandle(*event);
                *event = nullptr;
            }
        ::unsetenv("PELMORA_WDF_COINSTALLER_FAIL");
        plat::win32::setProcessTokenForTest(std::nullopt);
    }
    // With withService the test's program is registered under the service's name. The assertions
    // inside end only this function, so a failed boot does not stop the calling test.
    void boot(bool withService = false)
    {
        if (withService)
        {
            // Manual-reset and unset. They must exist before the boot, because an auto-start
            // service may reach its waits while the machine comes up.
            g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        ASSERT_TRUE(pc->boot([&](plat::machine::Machine &m) {
            if (withService)
                m.registerService(QUOR_SERVICE_NAME, serviceEntry);
        }));
        setText(kProductKey, L"InstallPath", kInstallFolder);
        // The written zero ends the only entry and the literal's own zero ends the list, as
        // REG_MULTI_SZ requires. sizeof counts both, 9 characters in all.
        const wchar_t filters[] = L"PartMgr\0";
        setValue(kClassKey, L"LowerFilters", REG_MULTI_SZ, filters, sizeof(filters));
    }
    fs::path drive() const
    {
        return pc->folder() / "drives" / "C";
    }
    fs::path driverFolder() const
    {
        return drive() / "Program Files" / "ZANDOVA" / "Orvalis" / "Driver";
    }
    fs::path store() const
    {
        return drive() / "Windows" / "System32" / "DRVSTORE";
    }
    std::vector<std::string> storeCopies() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code a missing store folder gives an empty list instead of an exception,
        // which the checks for no copies rely on.
        for (const auto &entry : fs::directory_iterator(store(), ec))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Creates the key when it is missing. The size is in bytes and, for text, has to include the
    // terminator.
    static void setValue(const std::wstring &key, LPCWSTR name, DWORD type, const void *data, size_t size)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &handle, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(handle, name, 0, type, static_cast<const BYTE *>(data), DWORD(size));
        RegCloseKey(handle);
    }
    static void setText(const std::wstring &key, LPCWSTR name, const std::wstring &value)
    {
        setValue(key, name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(WCHAR));
    }
    static void deleteValue(const std::wstring &key, LPCWSTR name)
    {
        HKEY handle = nullptr;
        // A missing key is passed over without an error, since the value is then absent anyway.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) == ERROR_SUCCESS)
        {
            RegDeleteValueW(handle, name);
            RegCloseKey(handle);
        }
    }
    // A value's bytes as text: a list joined by '|', a number in decimal.
    static std::optional<std::wstring> value(const std::wstring &key, LPCWSTR name)
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
            return std::nullopt;
        // Data longer than 1024 bytes makes the query fail, and the value then reads as absent.
        std::vector<BYTE> data(1024);
        DWORD size = DWORD(data.size()), type = 0;
        LSTATUS status = RegQueryValueExW(handle, name, nullptr, &type, data.data(), &size);
        RegCloseKey(handle);
        if (status != ERROR_SUCCESS)
            return std::nullopt;
        if (type == REG_DWORD)
            return std::to_wstring(*reinterpret_cast<DWORD *>(data.data()));
        // The trailing zeros go before the inner ones become bars. A list of PartMgr and Pelmora,
        // stored with a zero after each and one more at the end, becomes "PartMgr|Pelmora";
        // replacing first would leave bars at the end.
        std::wstring text(reinterpret_cast<const wchar_t *>(data.data()), size / sizeof(wchar_t));
        while (!text.empty() && text.back() == 0)
            text.pop_back();
        std::replace(text.begin(), text.end(), L'\0', L'|');
        return text;
    }

    std::unique_ptr<dmtest::DiskMachine> pc =
        std::make_unique<dmtest::DiskMachine>(std::vector<dmtest::MachineDiskSpec>{{}});
    dmtest::LogCapture log;
};

// Installs over two older store copies, installs again, then uninstalls. The class's filter list
// is followed throughout: Pelmora is added after PartMgr, not added twice, and taken out again
// without touching PartMgr.
TEST_F(Setup, ThePackageIsInstalledOlderStoreCopiesGoAndUninstallTakesItBack)
{
    boot();
    // Two copies an earlier version left, each with its own driver.
    for (const char *name : {"Pelmora_0ld1", "Pelmora_0ld2"})
    {
        fs::create_directories(store() / name);
        fs::copy_file(PELMORA_INF, store() / name / "Pelmora.inf");
        // Each old driver gets its own text, different from the current "the driver", so no two
        // packages hold the same file.
        std::ofstream(store() / name / "Pelmora.sys") << "an older driver " << name;
    }
    EXPECT_EQ(CQuorSetup::installDriver(), 0u);
    std::vector<std::string> copies = storeCopies();
    ASSERT_EQ(copies.size(), 1u);
    // rfind with position 0 tests the prefix. The next line rules out the first old copy as the
    // survivor, and the two deletions in the log account for both.
    EXPECT_EQ(copies[0].rfind("Pelmora_", 0), 0u);
    EXPECT_NE(copies[0], "Pelmora_0ld1");
    EXPECT_EQ(log.count(L"RemoveOldDriverPackages() Try to delete the package"), 2u);
    EXPECT_TRUE(log.has(L"is using. keep this package.."));
    EXPECT_TRUE(log.has(L"Reboot required.")); // the machine runs: the kernel loads it at the next boot
    EXPECT_EQ(value(kClassKey, L"LowerFilters"), L"PartMgr|Pelmora");
    const std::wstring driverKey = L"SYSTEM\\CurrentControlSet\\Services\\Pelmora";
    EXPECT_EQ(value(driverKey, L"ImagePath"), L"System32\\drivers\\Pelmora.sys");
    EXPECT_EQ(value(driverKey, L"Type"), L"1");
    EXPECT_FALSE(value(driverKey + L"\\Parameters", L"Value").has_value())
        << "the driver's own default applies";
    EXPECT_TRUE(fs::exists(drive() / "Windows" / "System32" / "drivers" / "Pelmora.sys"));

    // Again: the filter is named once.
    EXPECT_EQ(CQuorSetup::installDriver(), 0u);
    EXPECT_EQ(value(kClassKey, L"LowerFilters"), L"PartMgr|Pelmora");
    EXPECT_EQ(storeCopies().size(), 1u);

    EXPECT_EQ(CQuorSetup::uninstallDriver(), 0u);
    EXPECT_EQ(value(kClassKey, L"LowerFilters"), L"PartMgr");
    // Reading the value as absent is how the test sees that the driver's service entry has gone.
    EXPECT_EQ(value(driverKey, L"Type"), std::nullopt);
    EXPECT_FALSE(fs::exists(drive() / "Windows" / "System32" / "drivers" / "Pelmora.sys"));
    EXPECT_TRUE(storeCopies().empty());
}

// Three ways to be refused, from the latest step to the earliest: the co-installer's pre-install
// step fails, the co-installer is missing, and the install path is missing.
TEST_F(Setup, WithoutItsCoInstallerOrPastAPreInstallRefusalNothingIsInstalled)
{
    boot();
    ::setenv("PELMORA_WDF_COINSTALLER_FAIL", "WdfPreDeviceInstall=1234", 1);
    // The co-installer's own error number comes back unchanged as the result.
    EXPECT_EQ(CQuorSetup::installDriver(), 1234u);
    EXPECT_TRUE(log.has(L"WdfPreDeviceInstall returned error = 1234"));
    ::unsetenv("PELMORA_WDF_COINSTALLER_FAIL");

    fs::remove(driverFolder() / "WdfCoInstaller01009.dll");
    // Without the co-installer an install fails with 1, while an uninstall still reports success.
    EXPECT_EQ(CQuorSetup::installDriver(), 1u);
    EXPECT_EQ(CQuorSetup::uninstallDriver(), 0u);
    EXPECT_TRUE(log.has(L"Could not find a wdf co-installer"));
    // The log has been kept since the start of the test, so this also covers the refused
    // pre-install step above.
    EXPECT_FALSE(log.has(L"Enter DriverPackage"));
    EXPECT_TRUE(storeCopies().empty());
    EXPECT_EQ(value(kClassKey, L"LowerFilters"), L"PartMgr");

    deleteValue(kProductKey, L"InstallPath");
    EXPECT_EQ(CQuorSetup::installDriver(), QUOR_SETUP_E_FAILED);
    EXPECT_EQ(CQuorSetup::uninstallDriver(), QUOR_SETUP_E_FAILED);
}

// Takes the service through creation, a repeated install, repair, a stop and removal, on one
// machine, so each part builds on the state the one before it left.
TEST_F(Setup, TheServiceIsCreatedOnceWithItsPathQuoted)
{
    boot();
    EXPECT_EQ(CQuorSetup::installService(), 0u);
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc";
    // The install folder contains a space, so without the quotes the path could be split at
    // "Program".
    EXPECT_EQ(value(key, L"ImagePath"), L"\"" + kInstallFolder + L"PelmoraSvc.exe\"");
    EXPECT_EQ(value(key, L"Start"), std::to_wstring(SERVICE_AUTO_START));
    EXPECT_EQ(value(key, L"DependOnService"), L"RPCSS");
    EXPECT_EQ(value(key, L"DisplayName"), L"ZANDOVA Orvalis Service");
    EXPECT_EQ(CQuorSetup::installService(), 0u);
    EXPECT_TRUE(log.has(L"CQuorSetup::InstallService() Service has been installed already"));
    // A configuration that differs (a part of the key, as a cut creation leaves it) is set again;
    // the start type the service chose for itself stays.
    setText(key, L"DisplayName", L"changed by hand");
    deleteValue(key, L"ImagePath");
    const DWORD disabled = SERVICE_DISABLED;
    // A start type that differs from the installer's own SERVICE_AUTO_START, so that the check
    // below can tell a kept value from a rewritten one.
    setValue(key, L"Start", REG_DWORD, &disabled, sizeof(disabled));
    EXPECT_EQ(CQuorSetup::installService(), 0u);
    EXPECT_TRUE(log.has(L"CQuorSetup::InstallService() The service's configuration has been set again"));
    EXPECT_EQ(value(key, L"DisplayName"), L"ZANDOVA Orvalis Service");
    EXPECT_EQ(value(key, L"ImagePath"), L"\"" + kInstallFolder + L"PelmoraSvc.exe\"");
    EXPECT_EQ(value(key, L"Start"), std::to_wstring(SERVICE_DISABLED));

    // A stopped service refuses the stop: no polling.
    dmtest::StandIn calls;
    // Succeeds without a single sleep, because a service that isn't running has nothing to wait
    // for.
    EXPECT_EQ(CQuorSetup::StopService(), 0u);
    EXPECT_TRUE(calls.sleeps.empty());
    EXPECT_FALSE(log.has(L"queryServiceStatus()"));

    // Without InstallPath the removal is refused and the service stays.
    deleteValue(kProductKey, L"InstallPath");
    EXPECT_EQ(CQuorSetup::uninstallService(), QUOR_SETUP_E_FAILED);
    EXPECT_NE(value(key, L"ImagePath"), std::nullopt);
    // The path is put back, since the removal below would otherwise be refused as well.
    setText(kProductKey, L"InstallPath", kInstallFolder);
    // The event source the service registered when it ran goes with the service.
    const std::wstring source = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\PelmoraSvc";
    setText(source, L"EventMessageFile", kInstallFolder + L"PelmoraSvc.exe");
    EXPECT_EQ(CQuorSetup::uninstallService(), 0u);
    EXPECT_EQ(value(key, L"ImagePath"), std::nullopt);
    EXPECT_EQ(value(source, L"EventMessageFile"), std::nullopt);
    EXPECT_EQ(CQuorSetup::uninstallService(), 0u); // a missing service counts as removed
}

// The service accepts the stop but stays stop-pending, because g_release is not set before the
// fixture is destroyed.
TEST_F(Setup, AStopThatNeverEndsIsPolledThirtyTimes)
{
    {
        // The service's key as the installer writes it; its program lives in the test.
        plat::hive::Hive hive(pc->folder());
        // Written before the boot so that the machine finds an auto-start service when it comes
        // up. The block closes the hive before the machine starts.
        std::wstring key;
        ASSERT_EQ(hive.createKey(L"SYSTEM\\CurrentControlSet\\Services", QUOR_SERVICE_NAME, {false, true},
                                 &key, nullptr),
                  STATUS_SUCCESS);
        DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_AUTO_START;
        hive.setValue(key, L"Type", REG_DWORD, &type, sizeof(type));
        hive.setValue(key, L"Start", REG_DWORD, &start, sizeof(start));
        std::wstring image = L"\"C:\\Svc\\PelmoraSvc.exe\"";
        hive.setValue(key, L"ImagePath", REG_EXPAND_SZ, image.c_str(), (image.size() + 1) * sizeof(wchar_t));
    }
    boot(true);
    // The stop has to meet a running service; one that had not started yet would refuse it and no
    // polling would take place.
    ASSERT_TRUE(pc->machine().services()->waitForState(QUOR_SERVICE_NAME, SERVICE_RUNNING));
    dmtest::StandIn calls;
    // Running out of polls still returns 0, although the service has not stopped.
    EXPECT_EQ(CQuorSetup::StopService(), 0u);
    // One sleep of 1000 ms for each of 30 polls. State 3 in the log below is SERVICE_STOP_PENDING.
    EXPECT_EQ(calls.sleeps, std::vector<DWORD>(30, 1000));
    EXPECT_EQ(log.count(L"queryServiceStatus() The service is running. state=3"), 30u);
}

// The property's text affects only what is logged: each form of it, and its absence, gives the
// same result 0.
TEST_F(Setup, CustomActionDataIsOnlyLookedAt)
{
    boot();
    // Each case pairs the property text with the two log lines it should or should not cause. The
    // last one has 304 characters and must still be logged whole.
    struct Case
    {
        std::wstring data;
        bool noDelimiter, leading;
    } cases[] = {
        {L"C:\\setup\\;target", false, false},
        {L"no delimiter", true, false},
        {L";leading", false, true},
        {std::wstring(300, L'x') + L";end", false, false},
    };
    for (const Case &c : cases)
    {
        // Cleared for each case, because the checks also expect lines to be absent and an earlier
        // case may have logged them.
        log.lines.clear();
        MSIHANDLE handle = plat::win32::openInstallerHandle({{L"CustomActionData", c.data}}, true);
        EXPECT_EQ(fnInstallQuorService(handle), 0u);
        MsiCloseHandle(handle);
        EXPECT_TRUE(log.has(L"MSI propery [" + c.data + L"]")) << dmtest::narrow(c.data.substr(0, 20));
        EXPECT_EQ(log.has(L"No more delmiter in the property string"), c.noDelimiter);
        EXPECT_EQ(log.has(L"No setp file found in MSI propery"), c.leading);
    }
    log.lines.clear();
    MSIHANDLE empty = plat::win32::openInstallerHandle({}, true);
    EXPECT_EQ(fnInstallQuorService(empty), 0u);
    MsiCloseHandle(empty);
    EXPECT_FALSE(log.has(L"MSI propery"));
    EXPECT_TRUE(log.has(L"fnInstallQuorService called"));

    deleteValue(kProductKey, L"InstallPath");
    // Here the missing install path makes the action fail, so errors from the service installation
    // do reach the caller.
    EXPECT_EQ(fnInstallQuorService(0), QUOR_SETUP_E_FAILED);
    EXPECT_TRUE(log.has(L"Install service error"));
}

} // namespace
