// The service module in the console run ("-C"): the status it keeps, the events it writes, and what
// each control and console event does.
#include "service_fixture.h"

#include "plat/win32/identity.h"
#include "sddl.h"
#include "service_module.h"

#include "wincon.h"

#include <algorithm>
#include <regex>

namespace
{

using std::chrono::milliseconds;
using svctest::ServiceTest;

// Runs the program's ServiceWMain on a thread of its own against a scripted driver, while the test
// thread plays the system and the console by calling HandlerEx and ConsoleCtrlHandler. start()
// returns once the status is RUNNING or the program has already returned, and finish() drives time
// until it returns and then joins the thread. Each start() needs a finish() before the next one,
// because assigning to a std::thread that is still joinable terminates the process. One module
// serves all the runs of a test, so the loops also check that it can run again after a stop.
class ServiceModule : public ServiceTest
{
  public:
    ServiceModule()
    {
        // Bound before a run can start, so the worker talks to the script. Core status 2 counts as
        // started, and its first report is event 2004, which the tests below wait for.
        module.Worker().BindDriverLibrary(svctest::ScriptedDriver::table());
        driver.script([](svctest::DriverScript &s) { s.coreStatus = 2; });
    }
    ~ServiceModule() override
    {
        // A failed ASSERT leaves a test before finish(), and destroying a joinable std::thread
        // would terminate the process. After a normal finish() there is nothing to join.
        if (main_.joinable())
        {
            if (!returned_)
                module.HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr);
            runUntil([&] { return returned_.load(); });
            main_.join();
        }
    }
    // The program with these arguments on a thread of the system; returns once it runs.
    void start(std::vector<std::wstring> arguments)
    {
        // Still true from the previous run's end; left so, the wait below would return at once.
        returned_ = false;
        // Kept in a member because argv points into these strings and the program's thread uses
        // them after start() has returned.
        arguments_ = std::move(arguments);
        arguments_.insert(arguments_.begin(), L"PelmoraSvc.exe");
        main_ = plat::Clock::get().spawn([this] {
            std::vector<wchar_t *> argv;
            for (std::wstring &argument : arguments_)
                argv.push_back(argument.data());
            // Stored before returned_ is set; finish() reads it after the join.
            exitCode_ = ServiceWMain(int(argv.size()), argv.data());
            returned_ = true;
        });
        // The second condition covers a run that ends before RUNNING is seen here, as when the
        // worker cannot start.
        runUntil([&] { return module.Status().dwCurrentState == SERVICE_RUNNING || returned_; });
    }
    // Drives time until the program has returned; its exit code.
    int finish()
    {
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(runUntil([&] { return returned_.load(); }));
        main_.join();
        return exitCode_;
    }
    DWORD state()
    {
        return module.Status().dwCurrentState;
    }

    CServiceModule module;

  private:
    std::vector<std::wstring> arguments_;
    std::thread main_;
    std::atomic<bool> returned_{false};
    // Not 0, so a run that never stores its exit code fails the checks for 0.
    int exitCode_ = -1;
};

TEST_F(ServiceModule, TheConsoleRunWritesStartedWithTheBootTimeAndStoppedAtTheEnd)
{
    start({L"-c"});
    ASSERT_EQ(state(), DWORD(SERVICE_RUNNING));
    // 0x45 is stop (0x01), shutdown (0x04) and power events (0x40); pause and continue (0x02) are
    // not accepted.
    EXPECT_EQ(module.Status().dwControlsAccepted, 0x45u);
    // RUNNING and the worker's first report are written on two threads, in either order.
    std::vector<plat::win32::eventlog::Record> records = eventRecords();
    auto started = std::find_if(records.begin(), records.end(),
                                [](const auto &record) { return record.eventId == MSG_SERVICE_STARTED; });
    ASSERT_NE(started, records.end());
    ASSERT_EQ(started->strings.size(), 1u);
    std::string insert(started->strings[0].begin(), started->strings[0].end());
    EXPECT_TRUE(std::regex_match(insert, std::regex("Boot time=[0-9]+s"))) << insert;
    ASSERT_TRUE(CServiceModule::ConsoleCtrlHandler(CTRL_C_EVENT));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(state(), DWORD(SERVICE_STOPPED));
    std::vector<unsigned> written = events();
    ASSERT_EQ(written.size(), 3u);
    // Sorts the first two and leaves the last in place: 2004, 1000, 1001 becomes 1000, 2004, 1001,
    // while a stop event written too early still fails.
    std::sort(written.begin(), written.begin() + 2);
    EXPECT_EQ(written, (std::vector<unsigned>{1000, 2004, 1001}));
}

// Each control gets a run of its own and must return NO_ERROR, whether or not it has an effect.
// Control 200, from the range left to user-defined controls, just writes event 1003.
TEST_F(ServiceModule, ControlsActByTheTable)
{
    struct Case
    {
        DWORD control;
        DWORD eventType;
        std::vector<unsigned> events;
        bool stops;
    } cases[] = {
        {SERVICE_CONTROL_PAUSE, 0, {}, false},
        {SERVICE_CONTROL_CONTINUE, 0, {}, false},
        {SERVICE_CONTROL_INTERROGATE, 0, {}, false},
        {SERVICE_CONTROL_DEVICEEVENT, 0, {}, false},
        {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, {}, false},
        {200, 0, {1003}, false},
        {SERVICE_CONTROL_STOP, 0, {1001}, true},
        {SERVICE_CONTROL_SHUTDOWN, 0, {1001}, true},
    };
    // events() covers the whole test, so the third run has reported once 2004 has been counted
    // three times.
    unsigned run = 0;
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.control);
        start({L"-C"});
        ASSERT_EQ(state(), DWORD(SERVICE_RUNNING));
        // This run's first report is written.
        ++run;
        runUntil(
            [&] {
                std::vector<unsigned> all = events();
                return unsigned(std::count(all.begin(), all.end(), 2004u)) == run;
            },
            milliseconds(0));
        // Takes the start-up events, so that nextEvents() below sees just what the control wrote.
        newEvents();
        int flushes = driver.calls().flush;
        EXPECT_EQ(module.HandlerEx(c.control, c.eventType, nullptr), DWORD(NO_ERROR));
        // Longer than the three seconds the worker waits after a resume, so the flush has happened
        // by the check below.
        runFor(milliseconds(4000));
        EXPECT_EQ(nextEvents(c.events.size()), c.events);
        if (c.control == SERVICE_CONTROL_POWEREVENT)
        {
            EXPECT_EQ(driver.calls().flush, flushes + 1); // the resume was handled
        }
        if (c.stops)
        {
            EXPECT_EQ(finish(), 0);
            continue;
        }
        EXPECT_EQ(state(), DWORD(SERVICE_RUNNING));
        // A control that does not stop leaves the run alive; it must end here before the next
        // start().
        module.HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr);
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(ServiceModule, ConsoleEventsStopTheConsoleRun)
{
    for (DWORD type :
         {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
    {
        SCOPED_TRACE(type);
        start({L"-C"});
        ASSERT_EQ(state(), DWORD(SERVICE_RUNNING));
        EXPECT_TRUE(CServiceModule::ConsoleCtrlHandler(type));
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(ServiceModule, AStopThatMeetsTheRunsOwnEndChangesNothing)
{
    // The worker cannot start, so each run ends by itself while a stop and a console event arrive
    // from other threads: neither may find the status lock or the stop event gone.
    HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         sizeof(QUOR_INFO_VIEW), QUOR_INFO_VIEW_MAPPING_NAME);
    // Where the stop lands, before, during or after the run's own end, varies with the threads'
    // timing, so one round would prove little.
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(round);
        start({L"-C"});
        std::thread stopper = plat::Clock::get().spawn([&] {
            module.HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr);
            CServiceModule::ConsoleCtrlHandler(CTRL_C_EVENT);
        });
        EXPECT_EQ(finish(), 0);
        // Joined before the next round, or a late stop could hit the next run.
        stopper.join();
        EXPECT_EQ(state(), DWORD(SERVICE_STOPPED));
    }
    CloseHandle(squatter);
}

TEST_F(ServiceModule, AWorkerThatCannotStartStillReportsRunningThenStopped)
{
    // The record's mapping is taken, by an administrator who owns it (not the administrators): the
    // worker's start-up fails.
    const std::wstring sddl = L"O:" + plat::security::machineUserSid(0).toString() + L"D:(A;;GA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The owner is the one account, while the access list grants everyone everything, so access is
    // not what stands in the worker's way.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
    // The mapping is created as that administrator; the token is put back before the service
    // starts.
    plat::win32::setProcessTokenForTest(
        plat::security::Token::elevatedAdministrator(plat::security::machineUserSid(0)));
    HANDLE squatter = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, sizeof(QUOR_INFO_VIEW),
                                         QUOR_INFO_VIEW_MAPPING_NAME);
    plat::win32::setProcessTokenForTest(std::nullopt);
    LocalFree(descriptor);
    // Checked after the token is restored and the descriptor freed, so a failure here leaves
    // neither behind.
    ASSERT_TRUE(squatter);
    start({L"-C"});
    EXPECT_EQ(finish(), 0);
    // No 2004 between the two: the worker fails before its first report, yet the program still
    // exits with 0.
    EXPECT_EQ(events(), (std::vector<unsigned>{1000, 1001}));
    CloseHandle(squatter);
}

} // namespace
