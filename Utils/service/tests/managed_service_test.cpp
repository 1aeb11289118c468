// PelmoraSvc under the service control manager of a machine booted in the test process, with the
// real driver: the statuses it reports, its one-time handling of the setup target (added, service
// disabled, stopped through sc.exe, the driver's Delay deleted), and the command line against the
// manager's state. On the real clock: the manager, sc.exe and the service talk over the machine's
// socket, and the tests wait for the states they expect.
#include "machine_fixture.h"
#include "service_module.h"

#include "plat/win32/event_log.h"
#include "plat/win32/message_box.h"
#include "service_defs.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

using plat::machine::ServiceStatus;

constexpr const wchar_t *kSvcKey = L"SYSTEM\\CurrentControlSet\\Services\\PelmoraSvc";

int serviceEntry(int argc, wchar_t **argv)
{
    return ServiceWMain(argc, argv);
}

ServiceStatus status(ULONG state, ULONG accepted)
{
    ServiceStatus s;
    s.currentState = state;
    s.controlsAccepted = accepted;
    return s;
}

class ManagedService : public ::testing::Test
{
  public:
    ManagedService()
    {
        module.Worker().BindDriverLibrary(PelOrdinalTable);
        plat::win32::setMessageBoxHandler([this](const plat::win32::MessageBoxShown &box) {
            boxes.push_back(box.caption + L": " + box.text);
            return 0;
        });
    }
    ~ManagedService() override
    {
        plat::win32::setMessageBoxHandler({});
        QDRV_uninitialize();
        if (pc && pc->machine().running())
        {
            const plat::nt::LeakReport &report = pc->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }
    void create(std::map<std::wstring, ULONG> parameters)
    {
        drvtest::MachineSettings settings;
        settings.serveSocket = true;
        settings.parameters = std::move(parameters);
        pc = std::make_unique<drvtest::PelmoraMachine>(settings);
        ::setenv("PELMORA_MACHINE", pc->folder().c_str(), 1);
        plat::hive::setCurrent(pc->folder());
        pc->machine().registerService(QUOR_SERVICE_NAME, serviceEntry);
    }
    void installService()
    {
        plat::hive::Hive hive(pc->folder());
        const wchar_t image[] = L"\"C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraSvc.exe\"";
        ULONG type = 0x10, start = SERVICE_DEMAND_START;
        drvtest::setValue(hive, kSvcKey, L"Type", REG_DWORD, &type, 4);
        drvtest::setValue(hive, kSvcKey, L"Start", REG_DWORD, &start, 4);
        drvtest::setValue(hive, kSvcKey, L"ImagePath", REG_EXPAND_SZ, image, sizeof(image));
    }
    static void setDword(LPCWSTR key, LPCWSTR name, DWORD value)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value));
        RegCloseKey(handle);
    }
    std::optional<DWORD> svcValue(LPCWSTR name)
    {
        DWORD value = 0;
        return ReadMachineDword(kSvcKey, name, &value) ? std::optional<DWORD>(value) : std::nullopt;
    }
    int run(std::vector<std::wstring> arguments)
    {
        arguments.insert(arguments.begin(), L"PelmoraSvc.exe");
        std::vector<wchar_t *> argv;
        for (std::wstring &argument : arguments)
            argv.push_back(argument.data());
        return ServiceWMain(int(argv.size()), argv.data());
    }
    // The service's events; the worker's first report and the module's RUNNING may come in either
    // order (they are written on two threads), so that pair is sorted.
    std::vector<unsigned> events()
    {
        std::vector<plat::win32::eventlog::Record> records;
        std::string error;
        EXPECT_TRUE(plat::win32::eventlog::readRecords(pc->folder(), &records, &error)) << error;
        std::vector<unsigned> numbers;
        for (const auto &record : records)
            numbers.push_back(record.eventId & 0xFFFF);
        if (numbers.size() >= 2)
            std::sort(numbers.begin(), numbers.begin() + 2);
        return numbers;
    }

    CServiceModule module;
    std::unique_ptr<drvtest::PelmoraMachine> pc;
    std::vector<std::wstring> boxes;
};

TEST_F(ManagedService, TheFirstStartAddsTheSetupTargetThenDisablesAndStopsTheService)
{
    create({{L"Value", 1}, {L"L1_capable_in_kb", 65536}, {L"Delay", 0}});
    installService();
    ASSERT_TRUE(pc->boot());
    std::vector<QB_DEVICE_INFO> devices(32);
    ULONG count = 32;
    ASSERT_TRUE(QDRV_get_devices_info(devices.data(), &count));
    std::string identifier(devices[0].identifier, std::min<ULONG>(devices[0].identifierLength, 128));
    std::wstring target(identifier.begin(), identifier.end());
    setDword(QUOR_SETUP_KEY, L"TARGET_COUNT", 1);
    HKEY setup = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_SETUP_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &setup, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(setup, L"TARGET_0", 0, REG_SZ, reinterpret_cast<const BYTE *>(target.c_str()),
                   DWORD((target.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(setup);

    plat::machine::ServiceManager &manager = *pc->machine().services();
    ASSERT_EQ(manager.start(QUOR_SERVICE_NAME), ULONG(ERROR_SUCCESS));
    // sc.exe stops it.
    ASSERT_TRUE(manager.waitForState(QUOR_SERVICE_NAME, SERVICE_STOPPED));
    EXPECT_EQ(
        manager.history(QUOR_SERVICE_NAME),
        (std::vector<ServiceStatus>{status(SERVICE_START_PENDING, 0), status(SERVICE_RUNNING, 0x45),
                                    status(SERVICE_STOP_PENDING, 0x45), status(SERVICE_STOPPED, 0x45)}));
    EXPECT_EQ(svcValue(L"Start"), DWORD(SERVICE_DISABLED));
    DWORD added = 0;
    EXPECT_TRUE(ReadMachineDword(QUOR_SERVICE_KEY, L"TargetAdded", &added) && added == 1);
    EXPECT_FALSE(drvtest::readServiceValue(pc->folder(), L"Parameters", L"Delay"));
    count = 32;
    ASSERT_TRUE(QDRV_get_devices_info(devices.data(), &count));
    EXPECT_TRUE(devices[0].devFlags & QB_DEVFLAG_IN_CACHE_MAP);
    EXPECT_EQ(events(), (std::vector<unsigned>{1000, 2004, 1001}));
    // Disabled: it does not start again.
    EXPECT_EQ(manager.start(QUOR_SERVICE_NAME), ULONG(ERROR_SERVICE_DISABLED));
}

TEST_F(ManagedService, ControlsUnderTheManager)
{
    create({{L"Value", 0}});
    installService();
    ASSERT_TRUE(pc->boot());
    plat::machine::ServiceManager &manager = *pc->machine().services();
    ASSERT_EQ(manager.start(QUOR_SERVICE_NAME), ULONG(ERROR_SUCCESS));
    ASSERT_TRUE(manager.waitForState(QUOR_SERVICE_NAME, SERVICE_RUNNING));
    EXPECT_EQ(manager.control(QUOR_SERVICE_NAME, 200), ULONG(ERROR_SUCCESS));
    EXPECT_EQ(manager.control(QUOR_SERVICE_NAME, SERVICE_CONTROL_PAUSE),
              ULONG(ERROR_INVALID_SERVICE_CONTROL));
    EXPECT_EQ(manager.control(QUOR_SERVICE_NAME, SERVICE_CONTROL_INTERROGATE), ULONG(ERROR_SUCCESS));
    EXPECT_EQ(manager.status(QUOR_SERVICE_NAME)->currentState, ULONG(SERVICE_RUNNING));
    // The machine's shutdown stops it.
    const plat::nt::LeakReport &report = pc->shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
    // The worker's first report runs on its own thread: it may come before or after the control's.
    std::vector<unsigned> written = events();
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written.back(), 1001u);
    std::sort(written.begin(), written.end() - 1);
    EXPECT_EQ(written, (std::vector<unsigned>{1000, 1003, 2006, 1001}));
}

TEST_F(ManagedService, TheCommandLineAgainstTheManagersState)
{
    create({{L"Value", 0}});
    // No machine running: the manager cannot be opened.
    EXPECT_EQ(run({L"-x"}), 0);
    EXPECT_EQ(run({L"-INSTALL"}), 1);
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"PelmoraSvc: Couldn't open service manager"});
    boxes.clear();

    ASSERT_TRUE(pc->boot());
    // Absent: any other argument does nothing; the switch in lower case installs it.
    EXPECT_EQ(run({L"-uninstall"}), 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(run({L"-install"}), 0);
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"PelmoraSvc: Install Service was succeeded."});
    EXPECT_EQ(svcValue(L"Start"), DWORD(SERVICE_DEMAND_START));
    EXPECT_EQ(svcValue(L"Type"), DWORD(SERVICE_WIN32_OWN_PROCESS));
    boxes.clear();
    // Present: installing again shows nothing; anything else uninstalls it.
    EXPECT_EQ(run({L"-INSTALL"}), 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(run({L"/remove"}), 0);
    EXPECT_EQ(boxes, std::vector<std::wstring>{L"PelmoraSvc: Uninstall Service was succeeded."});
    EXPECT_FALSE(svcValue(L"Start"));
}

} // namespace
