// A booted machine runs a service program as a real process: started at boot as SYSTEM, controlled
// through sc.exe (whose changes a standard user is refused) and ControlService, its events in the
// log with the texts of its own string table, and told of the shutdown; a 32-bit service likewise.
#include "support/machine_steps.h"

#include "plat/machine/folder.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/event_log.h"
#include "plat/wstr.h"
#include "tlhelp32.h"
#include "windows.h"

#include "plat/hive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace
{

namespace fs = std::filesystem;

using systest::Result;

class ServicesSystemTest : public systest::MachineSteps
{
  protected:
    ServicesSystemTest()
    {
        openToUsers();
        std::string error;
        EXPECT_TRUE(plat::machine::createMachine(machine, {}, &error)) << error;
        fs::path folder = plat::machine::driveDir(machine, 'C') / "Program Files" / "Test Svc";
        fs::create_directories(folder);
        fs::copy_file(TEST_SERVICE, folder / "testsvc.exe");
        addService(L"TestSvc", L"\"C:\\Program Files\\Test Svc\\testsvc.exe\"");
        // The second is the 32-bit build where this machine runs 32-bit programs.
        if (*TEST_SERVICE32)
        {
            fs::copy_file(TEST_SERVICE32, folder / "testsvc32.exe");
            addService(L"TestSvc2", L"\"C:\\Program Files\\Test Svc\\testsvc32.exe\"");
        }
        else
            addService(L"TestSvc2", L"\"C:\\Program Files\\Test Svc\\testsvc.exe\"");
        ::setenv("PELMORA_MACHINE", machine.c_str(), 1);
    }
    ~ServicesSystemTest() override
    {
        pcsim("shutdown");
        ::unsetenv("PELMORA_MACHINE");
    }

    void addService(const std::wstring &name, const std::wstring &image)
    {
        plat::hive::Hive hive(machine);
        const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
        dword(hive, key, L"Type", SERVICE_WIN32_OWN_PROCESS);
        dword(hive, key, L"Start", SERVICE_AUTO_START);
        dword(hive, key, L"ErrorControl", 1);
        text(hive, key, L"ImagePath", image, REG_EXPAND_SZ);
    }

    // The texts of the service's events, in order.
    std::vector<std::string> events()
    {
        std::vector<plat::win32::eventlog::Record> records;
        std::string error;
        EXPECT_TRUE(plat::win32::eventlog::readRecords(machine, &records, &error)) << error;
        std::vector<std::string> texts;
        for (const auto &record : records)
            if (record.source == L"TestSvc")
                texts.push_back(plat::wideToUtf8(plat::win32::eventlog::recordText(machine, record)));
        return texts;
    }
};

TEST_F(ServicesSystemTest, AnAutomaticServiceRunsAsSystemAndAnswersItsControls)
{
    Result boot = pcsim("boot --detach");
    ASSERT_EQ(boot.exitCode, 0) << boot.output;
    // Both started at boot, as SYSTEM, and wrote so with their own texts.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"TestSvc started as S-1-5-18", "TestSvc2 started as S-1-5-18"}));
    Result query = pcsim("run sc query TestSvc");
    EXPECT_EQ(query.exitCode, 0) << query.output;
    EXPECT_NE(query.output.find("STATE              : 4  RUNNING"), std::string::npos) << query.output;
    Result services = pcsim("services");
    EXPECT_NE(services.output.find("TestSvc2"), std::string::npos) << services.output;
    if (*TEST_SERVICE32)
    {
        // The machine's process list names the 32-bit service's own program, also under an emulator.
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(manager, nullptr) << GetLastError();
        SC_HANDLE service = OpenServiceW(manager, L"TestSvc2", SERVICE_QUERY_STATUS);
        ASSERT_NE(service, nullptr) << GetLastError();
        SERVICE_STATUS_PROCESS process{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process),
                                         sizeof(process), &needed))
            << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        std::map<DWORD, std::wstring> programs;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
        PROCESSENTRY32W entry{sizeof(entry)};
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
            programs[entry.th32ProcessID] = entry.szExeFile;
        CloseHandle(snapshot);
        EXPECT_EQ(programs[process.dwProcessId], L"testsvc32.exe");
    }

    // A standard user may look, not change.
    Result userQuery = pcsim("run --as user sc query TestSvc");
    EXPECT_EQ(userQuery.exitCode, 0) << userQuery.output;
    Result userStop = pcsim("run --as user sc stop TestSvc");
    EXPECT_NE(userStop.output.find("[SC] OpenService FAILED 5"), std::string::npos) << userStop.output;
    EXPECT_NE(userStop.output.find("exit code 5 (0x00000005)"), std::string::npos) << userStop.output;
    Result userConfig = pcsim("run --as user sc config TestSvc start= disabled");
    EXPECT_NE(userConfig.output.find("exit code 5 "), std::string::npos) << userConfig.output;

    // User-defined controls reach the service; the handler has run when ControlService returns.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service =
        OpenServiceW(manager, L"TestSvc", SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS status;
    EXPECT_TRUE(ControlService(service, 128, &status)) << GetLastError();
    EXPECT_TRUE(ControlService(service, 255, &status)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    Result stop = pcsim("run sc stop TestSvc");
    EXPECT_EQ(stop.exitCode, 0) << stop.output;
    // The answer is the status when it was read: the service may already have stopped by then.
    EXPECT_TRUE(stop.output.find("STOP_PENDING") != std::string::npos ||
                stop.output.find(": 1  STOPPED") != std::string::npos)
        << stop.output;

    // The shutdown tells the service still running before the machine goes.
    ASSERT_EQ(pcsim("shutdown").exitCode, 0);
    EXPECT_EQ(events(),
              (std::vector<std::string>{"TestSvc started as S-1-5-18", "TestSvc2 started as S-1-5-18",
                                        "TestSvc received control 128", "TestSvc received control 255",
                                        "TestSvc stopped", "TestSvc2 is shutting down", "TestSvc2 stopped"}));
}

} // namespace
