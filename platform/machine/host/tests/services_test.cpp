// The service control manager of a booted machine, with service programs living in the test
// process: automatic start, the statuses they report, controls and their refusals, the database,
// shutdown and power events.
#include "plat/machine/host.h"

#include "plat/clock.h"
#include "plat/hive.h"
#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace
{

using plat::machine::ServiceStatus;

// A service program in the shape the product's is: handler, statuses, a stop event.
struct TestService
{
    std::mutex lock;
    std::vector<std::pair<DWORD, DWORD>> controls; // control, event type
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    HANDLE stop = nullptr;
    HANDLE holdStopped = nullptr; // when set, the stop waits for it after reporting stop-pending
    DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    DWORD dispatcherResult = 0;

    void report(DWORD state, DWORD controls)
    {
        std::lock_guard<std::mutex> guard(lock);
        status.dwCurrentState = state;
        status.dwControlsAccepted = controls;
        SetServiceStatus(handle, &status);
    }
    std::vector<std::pair<DWORD, DWORD>> seen()
    {
        std::lock_guard<std::mutex> guard(lock);
        return controls;
    }
};
TestService *g_service = nullptr;

DWORD WINAPI handler(DWORD control, DWORD eventType, LPVOID, LPVOID)
{
    {
        std::lock_guard<std::mutex> guard(g_service->lock);
        g_service->controls.emplace_back(control, eventType);
    }
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN)
    {
        g_service->report(SERVICE_STOP_PENDING, g_service->accepted);
        SetEvent(g_service->stop);
    }
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR *argv)
{
    g_service->handle = RegisterServiceCtrlHandlerExW(L"TestSvc", handler, nullptr);
    g_service->report(SERVICE_START_PENDING, 0);
    g_service->report(SERVICE_RUNNING, g_service->accepted);
    WaitForSingleObject(g_service->stop, INFINITE);
    if (g_service->holdStopped)
        WaitForSingleObject(g_service->holdStopped, INFINITE);
    g_service->report(SERVICE_STOPPED, g_service->accepted);
}

int serviceEntry(int, wchar_t **)
{
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"TestSvc"), serviceMain}, {nullptr, nullptr}};
    BOOL done = StartServiceCtrlDispatcherW(table);
    g_service->dispatcherResult = done ? 0 : GetLastError();
    return 0;
}

class ServicesTest : public ::testing::Test
{
  protected:
    ServicesTest()
    {
        std::string error;
        EXPECT_TRUE(plat::machine::createMachine(machine, {}, &error)) << error;
        ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
        service.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_service = &service;
    }
    ~ServicesTest() override
    {
        if (service.holdStopped)
            SetEvent(service.holdStopped);
        if (pc.running())
            pc.shutdown();
        CloseHandle(service.stop);
        if (service.holdStopped)
            CloseHandle(service.holdStopped);
        g_service = nullptr;
        ::unsetenv("PELMORA_MACHINE");
    }

    void addService(const std::wstring &name, DWORD start,
                    const std::wstring &image = L"\"C:\\Svc\\test.exe\"")
    {
        plat::hive::Hive hive(machine);
        std::wstring key;
        ASSERT_EQ(hive.createKey(L"SYSTEM\\CurrentControlSet\\Services", name, {false, true}, &key, nullptr),
                  STATUS_SUCCESS);
        DWORD type = SERVICE_WIN32_OWN_PROCESS;
        hive.setValue(key, L"Type", REG_DWORD, &type, 4);
        hive.setValue(key, L"Start", REG_DWORD, &start, 4);
        hive.setValue(key, L"ImagePath", REG_EXPAND_SZ, image.c_str(), (image.size() + 1) * sizeof(wchar_t));
    }

    void boot()
    {
        pc.registerService(L"TestSvc", serviceEntry);
        std::string error;
        ASSERT_TRUE(pc.boot(&error)) << error;
    }

    SC_HANDLE openService(DWORD access = SERVICE_ALL_ACCESS)
    {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(manager, nullptr) << GetLastError();
        SC_HANDLE handle = OpenServiceW(manager, L"testsvc", access);
        EXPECT_NE(handle, nullptr) << GetLastError();
        CloseServiceHandle(manager);
        return handle;
    }

    static ServiceStatus status(DWORD state, DWORD accepted)
    {
        ServiceStatus s;
        s.currentState = state;
        s.controlsAccepted = accepted;
        return s;
    }

    plat::testing::TempDir dir;
    std::filesystem::path machine = dir.path() / "pc";
    plat::machine::Machine pc{machine};
    TestService service;
};

TEST_F(ServicesTest, AnAutomaticServiceStartsAtBootAndItsStatusesAreKept)
{
    addService(L"TestSvc", SERVICE_AUTO_START);
    boot();
    ASSERT_TRUE(pc.services()->waitForState(L"TestSvc", SERVICE_RUNNING));
    EXPECT_EQ(pc.services()->history(L"TestSvc"),
              (std::vector<ServiceStatus>{status(SERVICE_START_PENDING, 0), status(SERVICE_RUNNING, 0x45)}));
    SC_HANDLE handle = openService(SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS process;
    DWORD needed = 0;
    ASSERT_TRUE(QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                     sizeof(process), &needed));
    EXPECT_EQ(process.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(process.dwControlsAccepted, 0x45u);
    EXPECT_EQ(process.dwProcessId, static_cast<DWORD>(::getpid()));
    EXPECT_FALSE(
        QueryServiceStatusEx(handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), 8, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
    // RPCSS is there and running, as the system's own.
    EXPECT_EQ(pc.services()->status(L"RpcSs")->currentState, static_cast<ULONG>(SERVICE_RUNNING));
    CloseServiceHandle(handle);
}

TEST_F(ServicesTest, ControlsReachTheHandlerOnlyWhenTheStatusAcceptsThem)
{
    addService(L"TestSvc", SERVICE_AUTO_START);
    // The stop's answer is the stop-pending status only while the service has not yet stopped.
    service.holdStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    boot();
    ASSERT_TRUE(pc.services()->waitForState(L"TestSvc", SERVICE_RUNNING));
    SC_HANDLE handle = openService();
    SERVICE_STATUS s;
    struct Case
    {
        DWORD control;
        DWORD error;
    } cases[] = {
        {128, ERROR_SUCCESS},
        {200, ERROR_SUCCESS},
        {255, ERROR_SUCCESS},
        {SERVICE_CONTROL_INTERROGATE, ERROR_SUCCESS},
        {SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
        {SERVICE_CONTROL_CONTINUE, ERROR_INVALID_SERVICE_CONTROL},
        {SERVICE_CONTROL_SHUTDOWN, ERROR_INVALID_PARAMETER}, // only the system sends it
        {SERVICE_CONTROL_POWEREVENT, ERROR_INVALID_PARAMETER},
        {256, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases)
    {
        SetLastError(0);
        EXPECT_EQ(ControlService(handle, c.control, &s), c.error == ERROR_SUCCESS) << c.control;
        EXPECT_EQ(GetLastError(), c.error) << c.control;
    }
    EXPECT_EQ(service.seen(), (std::vector<std::pair<DWORD, DWORD>>{{128, 0}, {200, 0}, {255, 0}, {4, 0}}));
    ASSERT_TRUE(ControlService(handle, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    SetEvent(service.holdStopped);
    ASSERT_TRUE(pc.services()->waitForState(L"TestSvc", SERVICE_STOPPED));
    EXPECT_FALSE(ControlService(handle, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(handle);
}

TEST_F(ServicesTest, AStoppedServiceStartsAgainAndADisabledOneNever)
{
    addService(L"TestSvc", SERVICE_DEMAND_START);
    boot();
    EXPECT_EQ(pc.services()->status(L"TestSvc")->currentState, static_cast<ULONG>(SERVICE_STOPPED));
    SC_HANDLE handle = openService();
    ASSERT_TRUE(StartServiceW(handle, 0, nullptr)) << GetLastError();
    EXPECT_FALSE(StartServiceW(handle, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    ASSERT_TRUE(pc.services()->waitForState(L"TestSvc", SERVICE_RUNNING));
    SERVICE_STATUS s;
    ASSERT_TRUE(ControlService(handle, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(pc.services()->waitForState(L"TestSvc", SERVICE_STOPPED));
    ASSERT_TRUE(ChangeServiceConfigW(handle, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(StartServiceW(handle, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
    CloseServiceHandle(handle);
}

TEST_F(ServicesTest, ShutdownTellsTheServiceBeforeTheMachineGoes)
{
    addService(L"TestSvc", SERVICE_AUTO_START);
    boot();
    ASSERT_TRUE(pc.services()->waitForState(L"TestSvc", SERVICE_RUNNING));
    pc.shutdown();
    EXPECT_EQ(service.seen(), (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_CONTROL_SHUTDOWN, 0}}));
    EXPECT_EQ(service.dispatcherResult, 0u);
}

TEST_F(ServicesTest, SleepAndResumeArePowerEvents)
{
    addService(L"TestSvc", SERVICE_AUTO_START);
    boot();
    ASSERT_TRUE(pc.services()->waitForState(L"TestSvc", SERVICE_RUNNING));
    EXPECT_EQ(pc.sleep(PowerSystemSleeping3, 0), static_cast<ULONG>(ERROR_SUCCESS));
    EXPECT_EQ(service.seen(),
              (std::vector<std::pair<DWORD, DWORD>>{{SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND},
                                                    {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC},
                                                    {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND}}));
}

TEST_F(ServicesTest, TheDatabaseCreatesRefusesAndDeletes)
{
    boot();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE created =
        CreateServiceW(manager, L"NewSvc", L"New Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"\"C:\\New\\new.exe\"", nullptr, nullptr,
                       L"RPCSS\0", nullptr, nullptr);
    ASSERT_NE(created, nullptr) << GetLastError();
    EXPECT_EQ(CreateServiceW(manager, L"newsvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(OpenServiceW(manager, L"Nobody", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    {
        plat::hive::Hive hive(machine);
        std::wstring key;
        ASSERT_EQ(hive.openKey(L"", L"SYSTEM\\CurrentControlSet\\Services\\NewSvc", &key), STATUS_SUCCESS);
        plat::hive::Value value;
        ASSERT_EQ(hive.queryValue(key, L"DependOnService", &value), STATUS_SUCCESS);
        EXPECT_EQ(value.type, static_cast<ULONG>(REG_MULTI_SZ));
        ASSERT_EQ(hive.queryValue(key, L"ObjectName", &value), STATUS_SUCCESS);
    }
    // A program that is not there does not start.
    EXPECT_FALSE(StartServiceW(created, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SC_HANDLE second = OpenServiceW(manager, L"NewSvc", SERVICE_QUERY_STATUS);
    ASSERT_TRUE(DeleteService(created));
    EXPECT_FALSE(DeleteService(created));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(OpenServiceW(manager, L"NewSvc", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(created);
    EXPECT_NE(pc.services()->status(L"NewSvc"), std::nullopt); // a handle still names it
    CloseServiceHandle(second);
    EXPECT_EQ(pc.services()->status(L"NewSvc"), std::nullopt);
    CloseServiceHandle(manager);
}

TEST(ServiceDispatcher, FailsAtOnceOutsideTheManager)
{
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L"TestSvc"), serviceMain}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(L"TestSvc", handler, nullptr), nullptr);
}

} // namespace

// A program's restart request reaches whoever hosts the machine, once its privilege is enabled.
TEST_F(ServicesTest, AShutdownRequestReachesTheHostsHandler)
{
    std::vector<bool> asked;
    std::mutex lock;
    pc.setShutdownHandler([&](bool reboot) {
        std::lock_guard<std::mutex> guard(lock);
        asked.push_back(reboot);
    });
    boot();
    EXPECT_FALSE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    HANDLE token;
    ASSERT_TRUE(OpenProcessToken(INVALID_HANDLE_VALUE, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    TOKEN_PRIVILEGES enable{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &enable.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, 0, nullptr, nullptr));
    EXPECT_TRUE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE)) << GetLastError();
    EXPECT_TRUE(InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, FALSE)) << GetLastError();
    EXPECT_FALSE(InitiateSystemShutdownW(const_cast<LPWSTR>(L"\\\\OTHER"), nullptr, 0, FALSE, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    TOKEN_PRIVILEGES disable{1, {{enable.Privileges[0].Luid, 0}}};
    AdjustTokenPrivileges(token, FALSE, &disable, 0, nullptr, nullptr);
    CloseHandle(token);
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
}
