// The cache service as a real process on booted machines, installed by hand with the driver: at
// boot it adds the disk chosen at setup to the cache and then disables and stops itself; with a
// delayed cache start it stays up and hears the start; its status record and request pipe keep
// standard users to reading, and what such a user plants against it stops neither its work, nor
// its stop, nor its next start; in a console it runs until Ctrl-C or the machine's shutdown.
#include "support/system_machine.h"

#include "public.h"

#include "plat/machine_programs.h"
#include "plat/testing/stopped_threads.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <signal.h>

namespace
{

using systest::lines;
using systest::Result;
using systest::Running;
namespace fs = std::filesystem;

constexpr ULONGLONG kDataDiskBytes = 48ULL << 20;

class ServiceSystemTest : public systest::ProductMachine
{
  protected:
    // The driver caches RAM-only from boot (or after `delay` seconds) with a small L1.
    void install(DWORD delay, DWORD value = 1)
    {
        create({{"hdd", 64ULL << 20}, {"hdd", kDataDiskBytes}});
        std::wstring parameters = std::wstring(systest::kDriverKey) + L"\\Parameters";
        dword(parameters, L"Value", value);
        dword(parameters, L"L1_capable_in_kb", 65536);
        dword(parameters, L"Delay", delay);
        dword(parameters, L"flags_override", 0x4020);
        text(systest::kProductKey, L"InstallPath", systest::kInstallFolder);
    }
    // The data disk's record as the driver names it ("<flags> <identifier>").
    std::string dataDisk()
    {
        Result devices = probe("devices");
        std::string lastLba = std::to_string(kDataDiskBytes / 512 - 1) + " ";
        for (const std::string &device : lines(devices.output, "device "))
            if (device.rfind(lastLba, 0) == 0)
                return device.substr(lastLba.size());
        ADD_FAILURE() << devices.output;
        return "";
    }
    // The disk chosen at setup, by the driver's name for it.
    void chooseDataDisk()
    {
        std::string record = dataDisk();
        std::string identifier = record.substr(record.find(' ') + 1);
        ASSERT_FALSE(identifier.empty());
        std::wstring setup = std::wstring(systest::kProductKey) + L"\\Setup";
        dword(setup, L"TARGET_COUNT", 1);
        text(setup, L"TARGET_0", std::wstring(identifier.begin(), identifier.end()));
    }
    // The service's events, its start (1000) first: the worker's first report is written on a
    // thread of its own and may come before it.
    std::vector<unsigned> serviceEvents()
    {
        std::vector<unsigned> numbers = eventNumbers();
        if (numbers.size() >= 2 && numbers[1] == 1000)
            std::swap(numbers[0], numbers[1]);
        return numbers;
    }
    bool logged(const std::string &text)
    {
        return serviceLog().find(text) != std::string::npos;
    }
    std::string servicesListing()
    {
        return pcsim("services").output;
    }
    std::string serviceState()
    {
        for (const std::string &line : lines(servicesListing(), "PelmoraSvc"))
        {
            std::istringstream fields(line);
            std::string state;
            fields >> state;
            return state;
        }
        return "";
    }
};

TEST_F(ServiceSystemTest, AtBootItAddsTheSetupDiskThenDisablesAndStopsItself)
{
    install(0);
    // A first boot without the service tells the disk's name; setup would have written it so.
    dword(systest::kServiceKey, L"Start", SERVICE_DISABLED);
    ASSERT_EQ(pcsim("boot --detach").exitCode, 0);
    chooseDataDisk();
    dword(systest::kServiceKey, L"Start", SERVICE_AUTO_START);
    Result restart = pcsim("restart");
    ASSERT_EQ(restart.exitCode, 0) << restart.output;

    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 3; }))
        << testing::PrintToString(eventNumbers());
    ASSERT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2005, 1001}));
    for (const auto &[number, text] : events())
    {
        if (number == 1000)
        {
            EXPECT_TRUE(std::regex_search(text, std::regex("Boot time=[0-9]+s"))) << text;
        }
    }
    ASSERT_TRUE(eventually([&] { return serviceState() == "stopped"; })) << servicesListing();

    // The disk is in the cache and in the driver's table; the service left its marks.
    std::string record = dataDisk();
    EXPECT_NE(std::stoul(record.substr(0, record.find(' ')), nullptr, 16) & QB_DEVFLAG_IN_CACHE_MAP, 0u)
        << record;
    plat::hive::Hive hive(machine);
    std::wstring path;
    EXPECT_EQ(hive.openKey(L"", std::wstring(systest::kDriverKey) + L"\\Device\\D00", &path), STATUS_SUCCESS);
    EXPECT_EQ(readDword(std::wstring(systest::kProductKey) + L"\\Service", L"TargetAdded"), 1);
    EXPECT_EQ(readDword(systest::kServiceKey, L"Start"), SERVICE_DISABLED);
    EXPECT_EQ(readDword(std::wstring(systest::kDriverKey) + L"\\Parameters", L"Delay"), -1);
    EXPECT_TRUE(logged("CWorker::addTargets() Found target")) << serviceLog();

    // Disabled: the next boot does not start it.
    ASSERT_EQ(pcsim("restart").exitCode, 0);
    EXPECT_EQ(serviceState(), "stopped") << servicesListing();
    EXPECT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2005, 1001}));
}

TEST_F(ServiceSystemTest, WithADelayedStartItStaysUpAndKeepsStandardUsersToReading)
{
    install(20);
    ASSERT_EQ(pcsim("boot --detach").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 2; }));
    std::vector<unsigned> first = serviceEvents();
    first.resize(2);
    EXPECT_EQ(first, (std::vector<unsigned>{1000, 2006}));
    EXPECT_EQ(serviceState(), "running") << servicesListing();

    // A standard user reads the pending start, may not write the record nor open the request pipe.
    Result pending = probe("status write-record pipe send", "user");
    // The start fires on the machine's real clock: only a read that ended before it must see it pending.
    if (eventNumbers().size() == 2)
    {
        EXPECT_EQ(lines(pending.output, "status "), std::vector<std::string>{"0x0 QUOR 3"}) << pending.output;
    }
    else
    {
        EXPECT_EQ(lines(pending.output, "status ").size(), 1u) << pending.output;
    }
    EXPECT_EQ(lines(pending.output, "write-record "), std::vector<std::string>{"5"}) << pending.output;
    EXPECT_EQ(lines(pending.output, "pipe "), std::vector<std::string>{"5"}) << pending.output;
    EXPECT_EQ(lines(pending.output, "send "), std::vector<std::string>{"0"}) << pending.output;

    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 3; }));
    EXPECT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2006, 2000}));
    Result started = probe("status", "user");
    EXPECT_EQ(lines(started.output, "status "), std::vector<std::string>{"0x0 QUOR 4"}) << started.output;

    // An administrator's stop message: the service logs it and tells the notification server, which
    // may learn who wrote but not act as SYSTEM.
    Running server(pcsimCommand(probeArgs("serve:notify", "user")));
    ASSERT_TRUE(server.until("listening"));
    Result stop = probe("send:2NVCSTOP");
    EXPECT_EQ(lines(stop.output, "send "), std::vector<std::string>{"1"}) << stop.output;
    Result served = server.finish();
    EXPECT_EQ(lines(served.output, "served "),
              std::vector<std::string>{"QUOR QSVC CNVCCHANGE level=1 acting=1346 client=S-1-5-18"})
        << served.output;
    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 4; }));
    EXPECT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2006, 2000, 2001}));
}

TEST_F(ServiceSystemTest, AStandardUsersPlantsAllAtOnceStopNeitherItsWorkNorItsStopNorItsNextStart)
{
    install(3600); // up, its cache start far off
    ASSERT_EQ(pcsim("boot --detach").exitCode, 0);
    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 2 && serviceState() == "running"; }))
        << servicesListing();
    fs::path requestPipe;
    for (const auto &entry : fs::directory_iterator(plat::machine::runDir(machine) / "pipes"))
    {
        std::string folder = entry.path().filename().string();
        std::transform(folder.begin(), folder.end(), folder.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (folder.find("c59bb866") != std::string::npos)
            requestPipe = entry.path();
    }
    ASSERT_FALSE(requestPipe.empty());

    // The user serves the notify pipe, owns the record's mutex and holds the record, has its own
    // "PelmoraSvc" mutexes, cannot make the request pipe, and keeps twenty connections to it
    // silent. Then it stops answering anything at all.
    Running planter(pcsimCommand(probeArgs("plant:" + requestPipe.string(), "user")));
    std::vector<std::string> plants;
    for (std::string line = planter.line(); !line.empty() && line != "planted\n"; line = planter.line())
        plants.push_back(line.substr(0, line.find('\n')));
    EXPECT_EQ(plants, (std::vector<std::string>{"plant notify 0", "plant mutex 0", "plant record 0",
                                                "plant instance 0 0", "plant squat 5", "plant silent 20"}));
    pid_t user = 0;
    for (const plat::MachineProgram &program : plat::machinePrograms(machine))
        if (program.file.filename() == "diskmgr_probe.exe")
            user = program.pid;
    ASSERT_NE(user, 0);
    // Gone before the planter's output is read to its end, whatever the test's outcome.
    struct Ending
    {
        pid_t pid;
        ~Ending()
        {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
        }
    } ending{user};
    ASSERT_TRUE(plat::testing::stopAllThreads(user));

    // An administrator's message is served, and the service's word to the silent notify server
    // holds up nothing.
    Result stop = probe("send:2NVCSTOP");
    EXPECT_EQ(lines(stop.output, "send "), std::vector<std::string>{"1"}) << stop.output;
    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 3; }))
        << testing::PrintToString(eventNumbers());
    EXPECT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2006, 2001}));
    Result stopped = pcsim("run sc stop PelmoraSvc");
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    ASSERT_TRUE(eventually([&] { return serviceState() == "stopped"; })) << servicesListing();

    // It starts again with the user's handles on its objects and the mutex still the user's.
    Result started = pcsim("run sc start PelmoraSvc");
    EXPECT_EQ(started.exitCode, 0) << started.output;
    ASSERT_TRUE(eventually([&] { return serviceState() == "running"; })) << servicesListing();
    Result again = probe("send:2NVCSTOP");
    EXPECT_EQ(lines(again.output, "send "), std::vector<std::string>{"1"}) << again.output;
    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 7; }))
        << testing::PrintToString(eventNumbers());
    EXPECT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2006, 2001, 1001, 1000, 2006, 2001}));
    EXPECT_TRUE(logged("CWorker.Run(): The mutex of the shared memory is held elsewhere.")) << serviceLog();
    EXPECT_EQ(pcsim("run sc stop PelmoraSvc").exitCode, 0);
    EXPECT_TRUE(eventually([&] { return serviceState() == "stopped"; })) << servicesListing();
}

class ConsoleRun : public ServiceSystemTest
{
  protected:
    // The console service that `pcsim run` started, once it runs.
    pid_t consoleService()
    {
        pid_t found = 0;
        EXPECT_TRUE(eventually([&] {
            for (const plat::MachineProgram &program : plat::machinePrograms(machine))
                if (program.file.filename() == "PelmoraSvc.exe")
                    found = program.pid;
            return found && !eventNumbers().empty();
        }));
        return found;
    }
};

TEST_F(ConsoleRun, WithCachingOffItRunsUntilCtrlC)
{
    install(0, 0);
    dword(systest::kServiceKey, L"Start", SERVICE_DISABLED);
    ASSERT_EQ(pcsim("boot --detach").exitCode, 0);
    Running console(pcsimCommand("run 'C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraSvc.exe' -C"));
    pid_t service = consoleService();
    ASSERT_NE(service, 0);
    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 2; }));
    ::kill(service, SIGINT); // what Ctrl-C in its console sends
    Result ended = console.finish();
    EXPECT_NE(ended.output.find("PelmoraSvc.exe: exit code 0 (0x00000000)"), std::string::npos)
        << ended.output;
    EXPECT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2006, 1001}));
    EXPECT_TRUE(logged("Catch event(CTRL_C_EVENT).")) << serviceLog();
}

TEST_F(ConsoleRun, TheMachinesShutdownEndsItAsAShutdownEvent)
{
    install(0, 0);
    dword(systest::kServiceKey, L"Start", SERVICE_DISABLED);
    ASSERT_EQ(pcsim("boot --detach").exitCode, 0);
    Running console(pcsimCommand("run 'C:\\Program Files\\ZANDOVA\\Orvalis\\PelmoraSvc.exe' -C"));
    ASSERT_NE(consoleService(), 0);
    ASSERT_TRUE(eventually([&] { return eventNumbers().size() >= 2; }));
    Result shutdown = pcsim("shutdown");
    EXPECT_EQ(shutdown.exitCode, 0) << shutdown.output;
    Result ended = console.finish();
    EXPECT_NE(ended.output.find("PelmoraSvc.exe: exit code 0 (0x00000000)"), std::string::npos)
        << ended.output;
    EXPECT_EQ(serviceEvents(), (std::vector<unsigned>{1000, 2006, 1001}));
    EXPECT_TRUE(logged("Catch event(CTRL_SHUTDOWN_EVENT).")) << serviceLog();
}

} // namespace
