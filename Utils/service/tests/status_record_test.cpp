// The status record: its layout, its bytes after creation and after the first update, and the
// worker holding its mutex through the boot phase.
#include "service_fixture.h"

#include "plat/win32/identity.h"
#include "sddl.h"

namespace
{

using svctest::at;
using svctest::RunningWorker;
using svctest::ServiceTest;

class StatusRecord : public ServiceTest
{
  protected:
    // An NVC map with recognisable bytes in every field the record takes.
    static std::array<UCHAR, 512> nvcMap()
    {
        std::array<UCHAR, 512> map{};
        std::memcpy(map.data(), "QUOR", 4);
        ULONG flags = 0x21;
        std::memcpy(map.data() + 8, &flags, 4);
        map[12] = 16; // 64 KB blocks
        map[13] = 2;  // 4 ways
        map[15] = 0x11;
        ULONGLONG sectors = 4ULL << 21; // 4 GB of data
        std::memcpy(map.data() + 32, &sectors, 8);
        map[77] = 0x22;
        map[78] = 0x33;
        for (int i = 256; i < 512; ++i)
            map[i] = UCHAR(i);
        return map;
    }
};

TEST_F(StatusRecord, LayoutAndGoldenBytesAfterCreationAndAfterTheFirstUpdate)
{
    driver.script([](svctest::DriverScript &s) {
        s.coreStatus = 5;
        s.map = nvcMap();
    });
    CWorker worker;
    worker.BindDriverLibrary(svctest::ScriptedDriver::table());
    ASSERT_TRUE(worker.InitializeInfoView());
    // Created: zeros but the mark at 400, so a reader finds no magic and rejects it.
    std::optional<std::vector<UCHAR>> created = readRecord();
    ASSERT_TRUE(created);
    std::vector<UCHAR> expected(sizeof(QUOR_INFO_VIEW), 0);
    LONG mark = -1;
    std::memcpy(expected.data() + 400, &mark, 4);
    EXPECT_EQ(*created, expected);

    ASSERT_EQ(worker.UpdateDriverStatus(), 1u);
    ASSERT_EQ(worker.LoadNvcMap(), 0u);
    EXPECT_EQ(worker.UpdateInfoView(FALSE), 1u);
    std::optional<std::vector<UCHAR>> record = readRecord();
    ASSERT_TRUE(record);
    std::memcpy(expected.data(), "QUOR", 4);
    ULONG tick = at<ULONG>(*record, 4);
    std::memcpy(expected.data() + 4, &tick, 4);
    const ULONG words[][2] = {{8, 2},
                              {12, QUOR_SVC_STATUS_STARTED_NVC},
                              {280, 0x02000181},
                              {284, 0x02000000},
                              {300, QB_FEATURE_BASE | QB_FEATURE_ALWAYS | QB_FEATURE_SECTION1},
                              {304, 5},
                              {324, 4096}, // NVC MB
                              {332, 0x21}};
    for (const auto &[offset, value] : words)
        std::memcpy(expected.data() + offset, &value, 4);
    // The NVC extract is built at start-up and after a resume, not by a map read alone.
    USHORT blockKb = 64, ways = 4;
    std::memcpy(expected.data() + 320, &blockKb, 2);
    std::memcpy(expected.data() + 328, &ways, 2);
    expected[276] = 2;
    expected[277] = 1;
    LONG tail = -2;
    std::memcpy(expected.data() + 18640, &tail, 4);
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ((*record)[i], expected[i]) << "byte " << i;
    // Unchanged status: the update reports no change.
    EXPECT_EQ(worker.UpdateInfoView(FALSE), 0u);
    worker.TermInfoView();
    EXPECT_FALSE(readRecord()); // the last handle took the objects with it
}

TEST_F(StatusRecord, StartUpPublishesTheNvcExtractAndReadersWaitUntilTheBootPhaseEnds)
{
    setDword(QUOR_SERVICE_KEY, L"BootCompleteDelayTime", 3);
    driver.script([](svctest::DriverScript &s) {
        s.coreStatus = 5;
        s.map = nvcMap();
    });
    RunningWorker running;
    running.start();
    runFor(std::chrono::milliseconds(1500));
    ASSERT_TRUE(readRecord());
    EXPECT_FALSE(recordMutexFree()); // held through the boot wait
    EXPECT_EQ(driver.calls().bootComplete, 0);
    runFor(std::chrono::milliseconds(2000));
    EXPECT_EQ(driver.calls().bootComplete, 1);
    EXPECT_TRUE(recordMutexFree());
    std::vector<UCHAR> record = *readRecord();
    EXPECT_EQ(std::memcmp(record.data(), "QUOR", 4), 0);
    EXPECT_EQ(at<ULONG>(record, 12), ULONG(QUOR_SVC_STATUS_STARTED_NVC));
    EXPECT_EQ(record[16], 0x11);
    EXPECT_EQ(record[17], 0x22);
    EXPECT_EQ(record[18], 0x33);
    EXPECT_EQ(record[19], 0);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(record[20 + i], UCHAR(256 + i)) << i;
    // The boot completion took the first statistics; they are published with the record.
    EXPECT_EQ(record[336], 1);
    running.stop();
}

TEST_F(StatusRecord, AMutexOrAMappingThatOthersOwnFailsTheStartUp)
{
    const plat::security::Sid admin = plat::security::machineUserSid(0);
    const std::wstring ownedByAdmin =
        L"O:" + admin.toString() + L"D:(A;;GA;;;WD)"; // an administrator's own, not the administrators'
    for (bool mutexThere : {true, false})
    {
        SCOPED_TRACE(mutexThere ? "mutex" : "mapping");
        // A standard user's mutex; a mapping under "Global\" only an administrator can make.
        plat::win32::setProcessTokenForTest(
            mutexThere ? plat::security::Token::standardUser(plat::security::machineUserSid(1000))
                       : plat::security::Token::elevatedAdministrator(admin));
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            mutexThere ? L"D:(A;;GA;;;WD)" : ownedByAdmin.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
        SECURITY_ATTRIBUTES sa{sizeof(sa), descriptor, FALSE};
        HANDLE squatter = mutexThere
                              ? CreateMutexW(&sa, FALSE, QUOR_INFO_VIEW_MUTEX_NAME)
                              : CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                                   sizeof(QUOR_INFO_VIEW), QUOR_INFO_VIEW_MAPPING_NAME);
        LocalFree(descriptor);
        plat::win32::setProcessTokenForTest(std::nullopt);
        ASSERT_TRUE(squatter);
        RunningWorker running;
        plat::Ticks begin = plat::Clock::get().now();
        running.start();
        ASSERT_TRUE(runUntil([&] { return running.ended(); }));
        // Four attempts at the mutex, a second apart; the mapping fails at once.
        EXPECT_EQ((plat::Clock::get().now() - begin) / plat::kTicksPerSecond, mutexThere ? 3 : 0);
        EXPECT_TRUE(running.worker.IsRunning());
        EXPECT_EQ(WaitForSingleObject(running.started, 0), WAIT_OBJECT_0);
        EXPECT_EQ(driver.calls().registered, 0);
        running.stop();
        CloseHandle(squatter);
        EXPECT_FALSE(readRecord());
    }
    plat::win32::setProcessTokenForTest(std::nullopt);
}

TEST_F(StatusRecord, ARecordHeldOpenAfterAStopIsMarkedAndTheNextStartTakesItAgain)
{
    driver.script([](svctest::DriverScript &s) {
        s.coreStatus = 2;
        s.map = nvcMap();
    });
    HANDLE mutex = nullptr, mapping = nullptr;
    {
        RunningWorker running;
        running.start();
        ASSERT_TRUE(runUntil([&] { return recordMutexFree(); }));
        // Handles a reader keeps as their descriptors allow, past the service's stop.
        mutex = OpenMutexW(SYNCHRONIZE, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
        mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, QUOR_INFO_VIEW_MAPPING_NAME);
        ASSERT_TRUE(mutex && mapping);
        running.stop();
    }
    std::optional<std::vector<UCHAR>> stale = readRecord();
    ASSERT_TRUE(stale);
    EXPECT_NE(std::memcmp(stale->data(), "QUOR", 4), 0); // no reader takes it for current

    RunningWorker again;
    again.start();
    ASSERT_TRUE(runUntil([&] {
        std::optional<std::vector<UCHAR>> record = readRecord();
        return record && std::memcmp(record->data(), "QUOR", 4) == 0;
    }));
    EXPECT_EQ(driver.calls().registered, 2);
    again.stop();
    CloseHandle(mapping);
    CloseHandle(mutex);
}

} // namespace
