// The driver's core status as the service status, the events written for its first report and for
// its changes, the boot phase, power events and the hourly statistics.
#include "service_fixture.h"

namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;
using svctest::at;
using svctest::RunningWorker;
using svctest::ServiceTest;

// Runs a CWorker against a scripted driver and checks it from outside: by the events it writes,
// the bytes of the published record and the number of calls the driver received. A test sets the
// script and the registry values, starts the worker, moves time with runFor or runUntil, and
// raises driver or power events in between. The script, the registry, the event log and the call
// counters outlive a single case of a loop. Cases therefore reset what they depend on, and compare
// counts with a value taken beforehand.
class WorkerStatus : public ServiceTest
{
  protected:
    void setCore(ULONG core)
    {
        // Changes just the driver's answer; a running worker learns of it at its next query, which
        // statusChanged() brings about.
        driver.script([core](svctest::DriverScript &s) { s.coreStatus = core; });
    }
    // The driver reports a change, and the worker has handled it.
    void statusChanged(RunningWorker &running)
    {
        // A failure leaves this helper alone, not the calling test, so the caller's own checks
        // still run.
        ASSERT_TRUE(driver.raiseStatusChanged());
        runFor(milliseconds(3600));
    }
    ULONG recordStatus()
    {
        // Needs a live record, so a worker must be holding it: readRecord() is empty once the last
        // handle is closed.
        return at<ULONG>(*readRecord(), 12);
    }
};

// Calls the worker's steps directly, without its thread. Core 0x101, for example, gives
// STOPPED_BY_USER at offset 12 while offset 304 keeps 0x101.
TEST_F(WorkerStatus, CoreStatusMapsToTheServiceStatusAndTheRecordKeepsTheRawValue)
{
    struct Case
    {
        bool infoOk;
        ULONG core;
        ULONG status;
    } cases[] = {
        {true, 1, QUOR_SVC_STATUS_STOPPED},
        {true, 2, QUOR_SVC_STATUS_STARTED},
        {true, 3, QUOR_SVC_STATUS_STARTED_NVC},
        {true, 4, QUOR_SVC_STATUS_STARTED},
        {true, 5, QUOR_SVC_STATUS_STARTED_NVC},
        // A pending delayed start, with and without an L1 size.
        {true, 0x101, QUOR_SVC_STATUS_STOPPED_BY_USER},
        {true, 0x102, QUOR_SVC_STATUS_STOPPED_BY_USER},
        {true, 7, QUOR_SVC_STATUS_INVALID},
        {false, 0, QUOR_SVC_STATUS_NOT_WORKING},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.core);
        driver.script([&](svctest::DriverScript &s) {
            s.infoOk = c.infoOk;
            s.coreStatus = c.core;
        });
        CWorker worker;
        worker.BindDriverLibrary(svctest::ScriptedDriver::table());
        ASSERT_TRUE(worker.InitializeInfoView());
        // A new worker has no earlier status, so its first reading counts as a change in each
        // case, even when the driver does not answer.
        EXPECT_EQ(worker.UpdateDriverStatus(), 1u);
        EXPECT_EQ(worker.ServiceStatus(), c.status);
        worker.UpdateInfoView(FALSE);
        std::vector<UCHAR> record = *readRecord();
        EXPECT_EQ(at<ULONG>(record, 12), c.status);
        EXPECT_EQ(at<ULONG>(record, 304), c.core);
        // Closes the record, so the next case creates a fresh one instead of finding this one's
        // bytes.
        worker.TermInfoView();
    }
    EXPECT_TRUE(events().empty()); // status logging is off outside the worker's run
}

TEST_F(WorkerStatus, TheFirstReportWritesOneEventPerStatusAndTheRamOnlyBitMakesStatus4Enabled)
{
    // 0x4020 and 0x20 differ in bit 0x4000 alone: with it core status 2 reports 2005, as core
    // status 5 does, and without it 2004. Core status 7 maps to INVALID and writes nothing.
    struct Case
    {
        ULONG core;
        DWORD flagsOverride; // 0: absent
        std::vector<unsigned> events;
    } cases[] = {
        {1, 0, {2006}},      {0x101, 0, {2006}}, {0x102, 0, {2006}}, {2, 0, {2004}},
        {2, 0x4020, {2005}}, {2, 0x20, {2004}},  {5, 0, {2005}},     {7, 0, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.core << " " << c.flagsOverride);
        if (c.flagsOverride)
            setDword(QUOR_DRIVER_PARAMETERS_KEY, L"flags_override", c.flagsOverride);
        setCore(c.core);
        // Drops what the previous case wrote, so that nextEvents() returns this run's report.
        newEvents();
        {
            RunningWorker running;
            running.start();
            runFor(milliseconds(10));
            EXPECT_EQ(nextEvents(c.events.size()), c.events);
        }
        // Later cases with 0 expect the value to be absent, not left over from this one.
        if (c.flagsOverride)
        {
            HKEY key = nullptr;
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0, KEY_ALL_ACCESS, &key);
            RegDeleteValueW(key, L"flags_override");
            RegCloseKey(key);
        }
    }
    // A value of the wrong type counts as absent.
    setValue(QUOR_DRIVER_PARAMETERS_KEY, L"flags_override", REG_SZ, L"x", 4);
    setCore(2);
    newEvents();
    RunningWorker running;
    running.start();
    runFor(milliseconds(10));
    // The same event as with no value at all. The string takes 4 bytes, as a DWORD does, so it is
    // the type and not the size that rules it out.
    EXPECT_EQ(nextEvents(1), std::vector<unsigned>{2004});
}

TEST_F(WorkerStatus, ChangesWriteTheirEventsAndTheRecordFollows)
{
    // The event depends on both ends of the change: core status 2 writes 2000 when reached from a
    // stopped status but 2004 when reached from 5. A change to 7, or to the same value, writes
    // none.
    struct Case
    {
        ULONG from, to;
        std::vector<unsigned> events;
    } cases[] = {
        {1, 2, {2000}}, {0x101, 2, {2000}}, // the delayed start firing
        {2, 5, {2005}}, {5, 2, {2004}},     {5, 1, {2001}}, {1, 7, {}},
        {2, 1, {2001}}, {2, 0x101, {2001}}, {1, 1, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        setCore(c.from);
        RunningWorker running;
        running.start();
        // Each "from" value here writes exactly one event at start-up; taking it leaves the
        // change's own events for the check below.
        nextEvents(1); // the first report
        setCore(c.to);
        statusChanged(running);
        EXPECT_EQ(nextEvents(c.events.size()), c.events);
        // Also covers the changes without an event, such as 1 -> 7, where the record must still
        // follow the worker.
        EXPECT_EQ(running.worker.ServiceStatus(), recordStatus());
    }
    // The driver stops answering while stopped (2 -> 1): no event, status 1 in the record.
    setCore(1);
    RunningWorker running;
    running.start();
    nextEvents(1);
    driver.script([](svctest::DriverScript &s) { s.infoOk = false; });
    statusChanged(running);
    EXPECT_TRUE(newEvents().empty());
    EXPECT_EQ(recordStatus(), ULONG(QUOR_SVC_STATUS_NOT_WORKING));
}

TEST_F(WorkerStatus, BootCompletionByDelayOrWmiAndWhenNothingIsSent)
{
    struct Case
    {
        const char *what;
        DWORD trigger; // 0: absent (the WMI probe)
        DWORD delay;
        ULONG core;
        ULONG features;
        int secondsToBootComplete; // -1: never sent
    } cases[] = {
        {"delay 0", 2, 0, 5, 0, 0},
        {"delay 3", 2, 3, 5, 0, 3},
        {"the driver detects it", 2, 0, 5, QB_FEATURE_DETECTS_BOOT_COMPLETE, -1},
        {"no NVC", 2, 0, 2, 0, -1},
        // The probe fails while the machine is not booted: 180 rounds, then sent anyway.
        {"WMI failing", 0, 0, 5, 0, 180},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        // The previous case may have left the trigger at 2, and the WMI case needs it absent. In
        // the first case there may be nothing to delete, so the result is not checked.
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_SERVICE_KEY, 0, KEY_ALL_ACCESS, &key);
        RegDeleteValueW(key, L"BootCompleteTrigger");
        RegCloseKey(key);
        if (c.trigger)
            setDword(QUOR_SERVICE_KEY, L"BootCompleteTrigger", c.trigger);
        setDword(QUOR_SERVICE_KEY, L"BootCompleteDelayTime", c.delay);
        driver.script([&](svctest::DriverScript &s) {
            s.coreStatus = c.core;
            s.features = QB_FEATURE_BASE | QB_FEATURE_SECTION1 | c.features;
        });
        // The counter runs on across the cases, so a new call is one above this value.
        int before = driver.calls().bootComplete;
        RunningWorker running;
        plat::Ticks begin = plat::Clock::get().now();
        running.start();
        // The limit lies above the 180 seconds of the WMI case; the cases that expect nothing wait
        // it out in full.
        bool sent = runUntil([&] { return driver.calls().bootComplete > before; }, seconds(200));
        if (c.secondsToBootComplete < 0)
            EXPECT_FALSE(sent);
        else
        {
            ASSERT_TRUE(sent);
            // Integer division drops the fraction, so anything from 3.0 up to just under 4 seconds
            // counts as 3.
            EXPECT_EQ((plat::Clock::get().now() - begin) / plat::kTicksPerSecond, c.secondsToBootComplete);
        }
    }
}

TEST_F(WorkerStatus, AStopDuringTheBootWaitEndsTheWorkerWithinASecondWithoutBootComplete)
{
    // The stop comes after 5 of these 60 seconds, so an end within a second of it cannot be the
    // wait running out.
    setDword(QUOR_SERVICE_KEY, L"BootCompleteDelayTime", 60);
    RunningWorker running;
    running.start();
    runFor(seconds(5));
    plat::Ticks begin = plat::Clock::get().now();
    running.worker.StopThread();
    ASSERT_TRUE(runUntil([&] { return running.ended(); }));
    EXPECT_LE(plat::Clock::get().now() - begin, plat::kTicksPerSecond);
    EXPECT_EQ(driver.calls().bootComplete, 0);
    // The registration with the driver is taken back even though the boot phase never completed.
    EXPECT_EQ(driver.calls().unregistered, 1);
    EXPECT_TRUE(events().empty()); // no first report either
}

TEST_F(WorkerStatus, DeletedCacheDataIsReportedFromTheCoreByteOrEachEntry)
{
    // Flag 0x08 turns the report on. A core byte other than zero is reported once and the entries
    // are passed over, so 0x5A gives one event despite two entries of 3. With a core byte of 0
    // each entry with both low bits set is reported: of 3, 1, 7 and 0 those are 3 and 7, hence two
    // inserts.
    struct Case
    {
        UCHAR flags, core, entry2[4];
        std::vector<std::wstring> inserts;
    } cases[] = {
        {0x08, 0x5A, {3, 3, 0, 0}, {L"0x5A"}},
        {0x08, 0, {3, 1, 7, 0}, {L"0x04", L"0x04"}},
        {0x00, 0x5A, {3, 3, 3, 3}, {}},
    };
    for (const Case &c : cases)
    {
        driver.script([&](svctest::DriverScript &s) {
            s.coreStatus = 5;
            s.map = {};
            // The four entries are 64 bytes each and fill the map's second half, so the bytes set
            // below lie at 258, 322, 386 and 450.
            s.map[8] = c.flags;
            s.map[78] = c.core;
            for (int i = 0; i < 4; ++i)
                s.map[256 + 64 * i + 2] = c.entry2[i];
        });
        newEvents();
        // eventRecords() returns the earlier cases' records too; the loop below starts after them.
        size_t before = eventRecords().size();
        RunningWorker running;
        running.start();
        runFor(milliseconds(10));
        // Core status 5 adds one report of its own, so the second case waits for three events.
        nextEvents(c.inserts.size() + 1); // and the first report
        std::vector<std::wstring> inserts;
        std::vector<plat::win32::eventlog::Record> records = eventRecords();
        for (size_t i = before; i < records.size(); ++i)
            if (records[i].eventId == MSG_CACHE_DATA_DELETED)
            {
                EXPECT_EQ(records[i].type, EVENTLOG_WARNING_TYPE);
                ASSERT_EQ(records[i].strings.size(), 1u);
                inserts.push_back(records[i].strings[0]);
            }
        EXPECT_EQ(inserts, c.inserts);
    }
}

TEST_F(WorkerStatus, AStatusEventWhileSuspendedIsIgnoredAndTheResumeRefreshesAfterThreeSeconds)
{
    setCore(2);
    // Two failures and then a success, so the third flush must be the last.
    driver.script([](svctest::DriverScript &s) { s.flushResults = {false, false, true}; });
    RunningWorker running;
    running.start();
    runFor(seconds(10));
    EXPECT_EQ(running.worker.MaxS3S4DetectWait(), 5u); // offset 40 (0) plus 5
    running.worker.PowerManagement(PBT_APMSUSPEND, nullptr);
    // An unchanged count five seconds after the event shows that the worker did not query the
    // driver while suspended.
    int infos = driver.calls().info;
    ASSERT_TRUE(driver.raiseStatusChanged());
    runFor(seconds(5));
    EXPECT_EQ(driver.calls().info, infos);
    // Changed during the suspend and without a status event, so the record can reach STARTED_NVC
    // through the resume's own refresh.
    setCore(5);
    running.worker.PowerManagement(PBT_APMRESUMEAUTOMATIC, nullptr);
    plat::Ticks resumed = plat::Clock::get().now();
    ASSERT_TRUE(runUntil([&] { return driver.calls().info > infos; }));
    EXPECT_EQ((plat::Clock::get().now() - resumed) / plat::kTicksPerMillisecond, 3000);
    // The flush is retried a second apart until it succeeds.
    ASSERT_TRUE(runUntil([&] { return driver.calls().flush == 3; }));
    // Flushes at 3000, 4000 and 5000 ms after the resume; the third succeeds.
    EXPECT_EQ((plat::Clock::get().now() - resumed) / plat::kTicksPerMillisecond, 5000);
    runFor(seconds(5));
    EXPECT_EQ(driver.calls().flush, 3);
    EXPECT_EQ(recordStatus(), ULONG(QUOR_SVC_STATUS_STARTED_NVC));
}

TEST_F(WorkerStatus, FlushRetriesStopAfterTheDriversDetectionWaitPlusFive)
{
    setCore(2);
    driver.script([](svctest::DriverScript &s) {
        s.s3s4Wait = 2;
        // More failures than the worker may use up, so the limit ends the retries and not a
        // success.
        s.flushResults = std::deque<bool>(20, false);
    });
    RunningWorker running;
    running.start();
    runFor(seconds(1));
    EXPECT_EQ(running.worker.MaxS3S4DetectWait(), 7u);
    running.worker.PowerManagement(PBT_APMSUSPEND, nullptr);
    // The other resume event; it must start the flushes just as PBT_APMRESUMEAUTOMATIC does.
    running.worker.PowerManagement(PBT_APMRESUMESUSPEND, nullptr);
    runFor(seconds(30));
    // The driver's 2 plus 5 allows 7 seconds of retries: one first try and seven more, a second
    // apart, well inside the 30 seconds above.
    EXPECT_EQ(driver.calls().flush, 8);
}

TEST_F(WorkerStatus, StatisticsAreSummedEveryHourAndPublished)
{
    setCore(2);
    // The engine's flags word says which cache mode's counters the record holds, at its own offsets.
    struct Case
    {
        // The offsets are those of the second, third and fourth sums; the other counters stay at
        // the same place in both modes.
        const char *mode;
        ULONG flags;
        size_t offsets[3];
    } cases[] = {{"write-back", 0x40000000, {116, 88, 100}},
                 {"write-through", 0x00000020, {72, 104, 120}},
                 {"write-through, high bit", 0x80000000, {72, 104, 120}}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.mode);
        // Bytes not set below stay zero, so reading at the other mode's offsets gives wrong sums:
        // in the write-back case offset 72 holds 0, not 2000.
        std::array<UCHAR, 616> stats{};
        std::memcpy(stats.data() + 20, &c.flags, 4);
        // Copied bytewise because offsets such as 100 and 116 are not multiples of 8.
        auto put64 = [&](size_t offset, ULONGLONG value) { std::memcpy(stats.data() + offset, &value, 8); };
        auto put32 = [&](size_t offset, ULONG value) { std::memcpy(stats.data() + offset, &value, 4); };
        put64(48, 1000);
        put64(c.offsets[0], 2000);
        put64(c.offsets[1], 3000);
        put64(c.offsets[2], 4000);
        put32(44, 5);
        put32(56, 6);
        put32(60, 7);
        driver.script([&](svctest::DriverScript &s) {
            s.stats = stats;
            s.statsOk = true;
        });
        // Each case has a new worker whose sums start at zero, so the same totals are expected
        // every time.
        RunningWorker running;
        running.start();
        const int before = driver.calls().stats;
        // 3599 seconds and then 2 more put the hour between the two checks, which pins the first
        // reading to within two seconds.
        runFor(seconds(3599));
        EXPECT_EQ(driver.calls().stats, before);
        // Core status 2 sends no boot completion, which would have taken statistics early, so the
        // byte stays 0 until the first hourly reading.
        EXPECT_EQ(readRecord()->at(336), 0);
        runFor(seconds(2));
        EXPECT_EQ(driver.calls().stats, before + 1);
        runFor(seconds(3600));
        EXPECT_EQ(driver.calls().stats, before + 2);
        std::vector<UCHAR> record = *readRecord();
        EXPECT_EQ(record[336], 1);
        // Two readings of the same values: 1000 + 1000 gives 2000 at offset 344, and the 32-bit
        // counter 5 gives 10, held in 64 bits like the others.
        const ULONGLONG sums[] = {2000, 4000, 6000, 8000, 10, 12, 14};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(at<ULONGLONG>(record, 344 + 8 * i), sums[i]) << i;
        // The engine's configuration words replace the NVC configuration.
        EXPECT_EQ(at<ULONG>(record, 332), c.flags);
        // A failing statistics read refreshes the status instead and keeps the sums.
        driver.script([](svctest::DriverScript &s) { s.statsOk = false; });
        // One more info call within the next hour shows the status refresh that takes the failed
        // reading's place.
        int infos = driver.calls().info;
        runFor(seconds(3600));
        EXPECT_EQ(driver.calls().info, infos + 1);
        EXPECT_EQ(at<ULONGLONG>(*readRecord(), 344), 2000u);
    }
}

} // namespace
