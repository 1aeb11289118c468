// The event log: records appended by ReportEventW, read back whole, with texts from the source's
// message file.
#include "machine_fixture.h"

#include "plat/faults.h"
#include "plat/win32/event_log.h"
#include "plat/win32/string_table.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

namespace eventlog = plat::win32::eventlog;

class EventLogTest : public MachineTest
{
  protected:
    std::vector<eventlog::Record> records()
    {
        std::vector<eventlog::Record> out;
        std::string error;
        EXPECT_TRUE(eventlog::readRecords(dir.path(), &out, &error)) << error;
        return out;
    }

    void registerSource(const std::wstring &source, const std::wstring &messageFile,
                        DWORD type = REG_EXPAND_SZ)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(
                      HKEY_LOCAL_MACHINE,
                      (L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source).c_str(), 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, L"EventMessageFile", 0, type,
                                 reinterpret_cast<const BYTE *>(messageFile.c_str()),
                                 static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void installProbe(const char *probe, const std::wstring &name)
    {
        std::filesystem::create_directories(driveC() / "Windows" / "System32");
        std::filesystem::create_symlink(probe, driveC() / "Windows" / "System32" / name);
    }
};

TEST(StringTable, ReadsTheEntriesOfOneLanguageFromA64BitProgram)
{
    std::map<uint32_t, std::wstring> table;
    std::string error;
    ASSERT_TRUE(plat::win32::strings::readStringTable(STRING_TABLE_PROBE, &table, &error)) << error;
    EXPECT_EQ(table[1], L"one");
    EXPECT_EQ(table[1000], L"The Service has started.(%s)");
    EXPECT_EQ(table[2002], L"A device was added to NVC.\r\n[%s]");
    EXPECT_EQ(table[7], L"sept \u00e9t\u00e9 \U0001F600");
    EXPECT_EQ(table[12], L"");
    EXPECT_EQ(table.size(), 5u);
    ASSERT_TRUE(plat::win32::strings::readStringTable(STRING_TABLE_PROBE, &table, &error, 1031)) << error;
    EXPECT_EQ(table, (std::map<uint32_t, std::wstring>{{1, L"eins"}}));
}

TEST(StringTable, ReadsA32BitProgramAlike)
{
    if (!*STRING_TABLE_PROBE32)
        GTEST_SKIP() << "no 32-bit toolchain";
    std::map<uint32_t, std::wstring> table;
    std::string error;
    ASSERT_TRUE(plat::win32::strings::readStringTable(STRING_TABLE_PROBE32, &table, &error)) << error;
    EXPECT_EQ(table[1000], L"The Service has started.(%s)");
    EXPECT_EQ(table[7], L"sept \u00e9t\u00e9 \U0001F600");
    EXPECT_EQ(table.size(), 5u);
}

TEST_F(EventLogTest, AFileThatIsNoProgramIsAnError)
{
    writeFile(driveC() / "x.txt", "hello");
    std::map<uint32_t, std::wstring> table;
    std::string error;
    EXPECT_FALSE(plat::win32::strings::readStringTable(driveC() / "x.txt", &table, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(plat::win32::strings::readStringTable(driveC() / "missing.exe", &table, &error));
}

TEST_F(EventLogTest, ReportEventKeepsTheWholeRecord)
{
    HANDLE source = RegisterEventSourceW(nullptr, L"PelmoraSvc");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {L"Boot time=12s", L"second"};
    BYTE data[] = {0xDE, 0xAD};
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 3, 0x400003E8, nullptr, 2, sizeof(data),
                             strings, data));
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xC000006C, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    auto log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].number, 1u);
    EXPECT_EQ(log[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(log[0].category, 3);
    EXPECT_EQ(log[0].eventId, 0x400003E8u);
    EXPECT_EQ(log[0].source, L"PelmoraSvc");
    EXPECT_EQ(log[0].strings, (std::vector<std::wstring>{L"Boot time=12s", L"second"}));
    EXPECT_EQ(log[0].data, (std::vector<uint8_t>{0xDE, 0xAD}));
    EXPECT_EQ(log[0].processId, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(log[1].number, 2u);
    EXPECT_EQ(log[1].eventId, 0xC000006Cu);
    EXPECT_EQ(log[1].type, EVENTLOG_ERROR_TYPE);
}

TEST_F(EventLogTest, BadCallsFailAsWindowsFailsThem)
{
    EXPECT_EQ(RegisterEventSourceW(L"\\\\other", L"X"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    HANDLE source = RegisterEventSourceW(nullptr, L"X");
    EXPECT_FALSE(ReportEventW(source, 0x20, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ReportEventW(nullptr, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(DeregisterEventSource(source));
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_TRUE(records().empty());
}

TEST_F(EventLogTest, AppendsFromManyThreadsAreNeverTorn)
{
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            HANDLE source = RegisterEventSourceW(nullptr, (L"S" + std::to_wstring(t)).c_str());
            std::wstring long_(5000, L'x');
            LPCWSTR strings[] = {long_.c_str()};
            for (int i = 0; i < kEach; ++i)
                ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, static_cast<DWORD>(i), nullptr, 1, 0, strings,
                             nullptr);
            DeregisterEventSource(source);
        });
    for (auto &thread : threads)
        thread.join();
    auto log = records();
    ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto &record : log)
        EXPECT_EQ(record.strings.at(0).size(), 5000u);
}

TEST_F(EventLogTest, TheTextComesFromTheSourcesMessageFile)
{
    installProbe(STRING_TABLE_PROBE, L"probe.exe");
    registerSource(L"PelmoraSvc", L"%SystemRoot%\\System32\\probe.exe");
    HANDLE source = RegisterEventSourceW(nullptr, L"PelmoraSvc");
    LPCWSTR strings[] = {L"Boot time=12s"};
    ASSERT_TRUE(
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x400003E8, nullptr, 1, 0, strings, nullptr));
    ASSERT_TRUE(
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x400003E9, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(source);
    auto log = records();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(eventlog::recordText(dir.path(), log[0]), L"The Service has started.(Boot time=12s)");
    EXPECT_EQ(eventlog::recordText(dir.path(), log[1]),
              L"The description for Event ID 1001 from source PelmoraSvc cannot be found.");
}

TEST_F(EventLogTest, AnUnregisteredSourceHasNoText)
{
    eventlog::Record record;
    record.eventId = 0x400003E8;
    record.source = L"Nobody";
    record.strings = {L"a", L"b"};
    EXPECT_EQ(
        eventlog::recordText(dir.path(), record),
        L"The description for Event ID 1000 from source Nobody cannot be found. The following information "
        L"was included with the event: a b");
}

TEST(EventLogFormat, InsertsByNumberAndInOrder)
{
    struct Case
    {
        const wchar_t *text;
        std::vector<std::wstring> strings;
        const wchar_t *expected;
    } cases[] = {
        {L"started.(%s)", {L"Boot time=3s"}, L"started.(Boot time=3s)"},
        {L"%s and %s", {L"a", L"b"}, L"a and b"},
        {L"%2 before %1", {L"a", L"b"}, L"b before a"},
        {L"%10!", {L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9", L"ten"}, L"ten!"},
        {L"missing %s and %3", {}, L"missing %s and %3"},
        {L"100%% sure%nnext", {}, L"100% sure\r\nnext"},
        {L"trailing %", {}, L"trailing %"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(eventlog::formatMessage(c.text, c.strings), c.expected) << std::wstring(c.text).size();
}

} // namespace
