// The worker against the real driver of a machine booted in the test process, through
// Pelmoradrv.dll bound by ordinal: the driver's core status as the service sees it, the setup target
// added to the driver's map, and a delayed start heard as the cache being enabled.
#include "machine_fixture.h"
#include "service_fixture.h"

namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;
using svctest::at;

class RealDriver : public svctest::ServiceTest
{
  public:
    void boot(std::map<std::wstring, ULONG> parameters)
    {
        drvtest::MachineSettings settings;
        settings.serveSocket = true;
        settings.parameters = std::move(parameters);
        pc = std::make_unique<drvtest::PelmoraMachine>(settings);
        useMachine(pc->folder());
        ASSERT_TRUE(pc->boot());
    }
    ~RealDriver() override
    {
        worker.reset();
        QDRV_uninitialize();
        if (pc && pc->machine().running())
        {
            const plat::nt::LeakReport &report = pc->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
    }
    // The machine's one disk as the driver names it.
    std::string diskIdentifier()
    {
        std::vector<QB_DEVICE_INFO> devices(32);
        ULONG count = 32;
        EXPECT_TRUE(QDRV_get_devices_info(devices.data(), &count));
        EXPECT_EQ(count, 1u);
        return std::string(devices[0].identifier, std::min<ULONG>(devices[0].identifierLength, 128));
    }
    ULONG devFlags()
    {
        std::vector<QB_DEVICE_INFO> devices(32);
        ULONG count = 32;
        EXPECT_TRUE(QDRV_get_devices_info(devices.data(), &count));
        return count ? devices[0].devFlags : 0;
    }
    void startWorker()
    {
        worker = std::make_unique<svctest::RunningWorker>();
        ASSERT_TRUE(worker->worker.BindDriverLibrary(PelOrdinalTable));
        worker->start(std::chrono::milliseconds(0));
    }

    std::unique_ptr<drvtest::PelmoraMachine> pc;
    std::unique_ptr<svctest::RunningWorker> worker;
};

TEST_F(RealDriver, WithCachingOffTheServiceReportsStoppedAndAddsNothing)
{
    boot({{L"Value", 0}});
    setDword(QUOR_SETUP_KEY, L"TARGET_COUNT", 1);
    setString(QUOR_SETUP_KEY, L"TARGET_0", std::wstring(L"x"));
    startWorker();
    ASSERT_TRUE(runUntil([&] { return events().size() == 1; }));
    EXPECT_EQ(worker->worker.ServiceStatus(), ULONG(QUOR_SVC_STATUS_STOPPED));
    std::vector<UCHAR> record = *readRecord();
    EXPECT_EQ(at<ULONG>(record, 12), ULONG(QUOR_SVC_STATUS_STOPPED));
    EXPECT_EQ(at<ULONG>(record, 280), 0x02000181u);
    EXPECT_EQ(at<ULONG>(record, 304), 1u);
    EXPECT_EQ(events(), std::vector<unsigned>{2006});
    EXPECT_FALSE(dword(QUOR_SERVICE_KEY, L"TargetAdded")); // the next start tries again
}

TEST_F(RealDriver, TheSetupTargetIsAddedToTheDriversMapOnce)
{
    boot({{L"Value", 1}, {L"L1_capable_in_kb", 65536}, {L"Delay", 0}});
    std::string identifier = diskIdentifier();
    setDword(QUOR_SETUP_KEY, L"TARGET_COUNT", 1);
    setString(QUOR_SETUP_KEY, L"TARGET_0", std::wstring(identifier.begin(), identifier.end()));
    EXPECT_FALSE(devFlags() & QB_DEVFLAG_IN_CACHE_MAP);
    startWorker();
    ASSERT_TRUE(runUntil([&] {
        return dword(QUOR_SERVICE_KEY, L"TargetAdded").has_value() &&
               (devFlags() & QB_DEVFLAG_IN_CACHE_MAP) &&
               !drvtest::readServiceValue(pc->folder(), L"Parameters", L"Delay");
    }));
    EXPECT_EQ(worker->worker.ServiceStatus(), ULONG(QUOR_SVC_STATUS_STARTED));
    EXPECT_EQ(dword(QUOR_SERVICE_KEY, L"TargetAdded"), 1u);
    EXPECT_TRUE(devFlags() & QB_DEVFLAG_IN_CACHE_MAP);
    EXPECT_EQ(events(), std::vector<unsigned>{2004});
    // The driver's Delay value goes, so later boots start after the driver's default.
    EXPECT_FALSE(drvtest::readServiceValue(pc->folder(), L"Parameters", L"Delay"));
}

// The manager refuses a stop while the service is starting: sc.exe's stop, and the Delay's removal
// after it, wait for the module's RUNNING report.
TEST_F(RealDriver, TheSelfStopWaitsForTheServicesRunningReport)
{
    boot({{L"Value", 1}, {L"L1_capable_in_kb", 65536}, {L"Delay", 0}});
    std::string identifier = diskIdentifier();
    setDword(QUOR_SETUP_KEY, L"TARGET_COUNT", 1);
    setString(QUOR_SETUP_KEY, L"TARGET_0", std::wstring(identifier.begin(), identifier.end()));
    HANDLE reported = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(reported, nullptr);
    worker = std::make_unique<svctest::RunningWorker>();
    ASSERT_TRUE(worker->worker.BindDriverLibrary(PelOrdinalTable));
    worker->worker.SetRunningReportedEvent(reported);
    worker->start(std::chrono::milliseconds(0));
    ASSERT_TRUE(runUntil([&] {
        return dword(QUOR_SERVICE_KEY, L"TargetAdded").has_value() && (devFlags() & QB_DEVFLAG_IN_CACHE_MAP);
    }));
    // Short of the wait's bound: the worker still waits.
    runUntil([] { return false; }, milliseconds(QUOR_RUNNING_REPORT_WAIT_MS / 2));
    EXPECT_TRUE(drvtest::readServiceValue(pc->folder(), L"Parameters", L"Delay"));
    SetEvent(reported);
    EXPECT_TRUE(runUntil([&] { return !drvtest::readServiceValue(pc->folder(), L"Parameters", L"Delay"); }));
    worker.reset();
    CloseHandle(reported);
}

TEST_F(RealDriver, ADelayedStartIsStoppedUntilItFiresAndThenTheCacheIsEnabled)
{
    boot({{L"Value", 1}, {L"L1_capable_in_kb", 65536}, {L"Delay", 20}});
    startWorker();
    ASSERT_TRUE(runUntil([&] { return events().size() == 1; }, milliseconds(0)));
    EXPECT_EQ(worker->worker.ServiceStatus(), ULONG(QUOR_SVC_STATUS_STOPPED_BY_USER));
    EXPECT_EQ(at<ULONG>(*readRecord(), 304), ULONG(QB_CORE_STATUS_DELAYED_L1));
    EXPECT_EQ(events(), std::vector<unsigned>{2006});
    ASSERT_TRUE(runUntil([&] { return events().size() == 2; }, seconds(30)));
    EXPECT_EQ(events(), (std::vector<unsigned>{2006, 2000}));
    EXPECT_EQ(at<ULONG>(*readRecord(), 12), ULONG(QUOR_SVC_STATUS_STARTED));
    EXPECT_EQ(at<ULONG>(*readRecord(), 304), ULONG(QB_CORE_STATUS_STARTED));
}

} // namespace
