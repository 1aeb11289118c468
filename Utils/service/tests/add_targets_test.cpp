// The setup target: found among the driver's device records by its identifier, added once per
// installation with its whole disk as region 0, marked before the attempt, and tried again while
// the driver's map lacks it.
#include "service_fixture.h"

namespace
{

using std::chrono::seconds;
using svctest::deviceRecord;
using svctest::ServiceTest;

const char kTarget[] = "SATA    DataDisk        S1234";

class AddTargets : public ServiceTest
{
  protected:
    AddTargets()
    {
        arrange();
    }
    // The default: the setup's target is the second of two disks, nothing added yet.
    void arrange()
    {
        worker = std::make_unique<CWorker>();
        worker->BindDriverLibrary(svctest::ScriptedDriver::table());
        driver.reset();
        for (LPCWSTR name : {L"TARGET_0", L"TARGET_1"})
            deleteValue(QUOR_SETUP_KEY, name);
        deleteValue(QUOR_SERVICE_KEY, L"TargetAdded");
        deleteValue(QUOR_NVC_TARGET_KEY, L"DefaultAreaFlags");
        setDword(QUOR_SETUP_KEY, L"TARGET_COUNT", 1);
        setString(QUOR_SETUP_KEY, L"TARGET_0", L"SATA    DataDisk        S1234");
        driver.script([](svctest::DriverScript &s) {
            s.coreStatus = 2;
            s.devices = {deviceRecord(0, "ATA     System          S0001", 1000),
                         deviceRecord(1, kTarget, 0x7FFFFF)};
        });
    }
    // addTargets on a thread of the system, its waits on the virtual clock.
    BOOL addTargets()
    {
        BOOL result = FALSE;
        onSystemThread([&] {
            worker->UpdateDriverStatus();
            result = worker->addTargets();
        });
        return result;
    }

    std::unique_ptr<CWorker> worker;
};

TEST_F(AddTargets, TheTargetIsAddedWithItsWholeDiskAndTheDefaultAreaFlags)
{
    setDword(QUOR_NVC_TARGET_KEY, L"DefaultAreaFlags", 0x30);
    EXPECT_TRUE(addTargets());
    EXPECT_EQ(dword(QUOR_SERVICE_KEY, L"TargetAdded"), 1u);
    svctest::DriverCalls calls = driver.calls();
    ASSERT_EQ(calls.adds.size(), 1u);
    EXPECT_EQ(calls.adds[0].first, 1u);
    const std::array<QB_REGION, 4> &regions = calls.adds[0].second;
    EXPECT_EQ(ULONGLONG(regions[0].start), 0u);
    EXPECT_EQ(ULONGLONG(regions[0].end), 0x7FFFFFu); // the last LBA, as the disk manager sends it
    EXPECT_EQ(regions[0].reserved, 0u);
    EXPECT_EQ(regions[0].type, 0x30u);
    for (int i = 1; i < 4; ++i)
    {
        QB_REGION zero{};
        EXPECT_EQ(std::memcmp(&regions[i], &zero, sizeof(zero)), 0) << i;
    }
    // Once marked and in the driver's map, a later start only looks.
    EXPECT_FALSE(addTargets());
    EXPECT_EQ(driver.calls().add, 1);
}

TEST_F(AddTargets, AMarkedTargetTheDriverDidNotTakeIsTriedAgain)
{
    setDword(QUOR_SERVICE_KEY, L"TargetAdded", 1); // a start cut short after the mark
    EXPECT_TRUE(addTargets());
    ASSERT_EQ(driver.calls().adds.size(), 1u);
    EXPECT_EQ(driver.calls().adds[0].first, 1u);
    EXPECT_EQ(dword(QUOR_SERVICE_KEY, L"TargetAdded"), 1u);
}

TEST_F(AddTargets, CasesThatAddNothing)
{
    struct Case
    {
        const char *what;
        std::function<void(AddTargets &)> change;
        bool marked; // TargetAdded is 1 afterwards
        int deviceQueries;
    } cases[] = {
        {"core not running", [](AddTargets &t) { t.driver.script([](auto &s) { s.coreStatus = 1; }); }, false,
         0},
        {"a pending delayed start",
         [](AddTargets &t) { t.driver.script([](auto &s) { s.coreStatus = 0x101; }); }, false, 0},
        {"no target count", [](AddTargets &t) { t.setDword(QUOR_SETUP_KEY, L"TARGET_COUNT", 0); }, true, 0},
        {"TARGET_0 of another type", [](AddTargets &t) { t.setDword(QUOR_SETUP_KEY, L"TARGET_0", 7); }, true,
         0},
        {"a name too long for the buffer",
         [](AddTargets &t) { t.setString(QUOR_SETUP_KEY, L"TARGET_0", std::wstring(200, L'x')); }, true, 0},
        {"the identifier differs in case",
         [](AddTargets &t) { t.setString(QUOR_SETUP_KEY, L"TARGET_0", L"sata    DataDisk        S1234"); },
         true, 1},
        {"the disk is in the cache map already",
         [](AddTargets &t) {
             t.driver.script([](auto &s) { s.devices[1].devFlags |= QB_DEVFLAG_IN_CACHE_MAP; });
         },
         true, 1},
        {"the devices list fails",
         [](AddTargets &t) { t.driver.script([](auto &s) { s.devicesOk = false; }); }, true, 1},
        {"already added and in the map",
         [](AddTargets &t) {
             t.setDword(QUOR_SERVICE_KEY, L"TargetAdded", 1);
             t.driver.script([](auto &s) { s.devices[1].devFlags |= QB_DEVFLAG_IN_CACHE_MAP; });
         },
         true, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        arrange();
        c.change(*this);
        EXPECT_FALSE(addTargets());
        EXPECT_EQ(dword(QUOR_SERVICE_KEY, L"TargetAdded").value_or(0) == 1, c.marked);
        EXPECT_EQ(driver.calls().devices, c.deviceQueries);
        EXPECT_EQ(driver.calls().add, 0);
    }
}

TEST_F(AddTargets, ANameWithoutNulOrOfOddLengthIsTakenAsStoredAndOnlyTarget0Counts)
{
    struct Case
    {
        const char *what;
        size_t extraBytes; // beyond the characters, without a NUL
    } cases[] = {{"no NUL", 0}, {"odd length", 1}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        arrange();
        std::wstring name = L"SATA    DataDisk        S1234";
        std::vector<UCHAR> bytes(name.size() * sizeof(WCHAR) + c.extraBytes, 0x41);
        std::memcpy(bytes.data(), name.data(), name.size() * sizeof(WCHAR));
        setValue(QUOR_SETUP_KEY, L"TARGET_0", REG_SZ, bytes.data(), bytes.size());
        setDword(QUOR_SETUP_KEY, L"TARGET_COUNT", 2);
        setString(QUOR_SETUP_KEY, L"TARGET_1", L"ATA     System          S0001");
        EXPECT_TRUE(addTargets());
        ASSERT_EQ(driver.calls().adds.size(), 1u);
        EXPECT_EQ(driver.calls().adds[0].first, 1u);
    }
}

TEST_F(AddTargets, AFailingAddIsRetriedFourTimesFiveSecondsApartAndThenGivenUp)
{
    struct Case
    {
        std::deque<bool> results;
        bool added;
        int calls;
        int seconds;
    } cases[] = {
        {{false, false, true}, true, 3, 10},
        {{false, false, false, false, false}, false, 5, 20},
    };
    for (const Case &c : cases)
    {
        arrange();
        driver.script([&](auto &s) { s.addResults = c.results; });
        plat::Ticks begin = plat::Clock::get().now();
        EXPECT_EQ(addTargets(), c.added);
        EXPECT_EQ(driver.calls().add, c.calls);
        EXPECT_EQ((plat::Clock::get().now() - begin) / plat::kTicksPerSecond, c.seconds);
        EXPECT_EQ(dword(QUOR_SERVICE_KEY, L"TargetAdded"), 1u); // the mark stays
        // A refusal says which disk and what the driver answered.
        std::vector<plat::win32::eventlog::Record> records = eventRecords();
        const bool refused = !records.empty() && (records.back().eventId & 0xFFFF) == 2300;
        EXPECT_EQ(refused, !c.added);
        if (refused)
        {
            ASSERT_EQ(records.back().strings.size(), 1u);
            EXPECT_EQ(records.back().strings[0], L"SATA    DataDisk        S1234 (status 0x88)");
        }
    }
}

} // namespace

namespace
{

using svctest::RunningWorker;

// The first report at a start with the setup's target waiting: "The cache is enabled." only once the
// driver has the disk in its map; a refusal is an error event in its place, and the service keeps
// its start so that the next boot tries again.
TEST_F(AddTargets, TheCacheIsEnabledOnlyForATakenTargetAndARefusalIsAnError)
{
    struct Case
    {
        const char *what;
        std::deque<bool> adds;
        std::vector<unsigned> events;
    } cases[] = {
        {"taken", {true}, {2005}},
        {"refused", {false, false, false, false, false}, {2300}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        arrange();
        driver.script([&](svctest::DriverScript &s) {
            s.coreStatus = 5;
            s.addResults = c.adds;
        });
        newEvents();
        const size_t before = events().size();
        RunningWorker running;
        running.start();
        ASSERT_TRUE(runUntil([&] { return events().size() >= before + c.events.size(); }));
        runFor(std::chrono::seconds(1));
        EXPECT_EQ(newEvents(), c.events);
        EXPECT_EQ(dword(QUOR_SERVICE_KEY, L"TargetAdded"), 1u);
    }
}

} // namespace
