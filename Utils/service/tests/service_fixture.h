// A machine folder (not booted) for the service's in-process tests, named by PELMORA_MACHINE, on the
// virtual clock, with the scripted driver library; helpers to write the registry, read the status
// record and the event log, and drive time until the system under test is done.
#pragma once

#include "scripted_driver.h"
#include "worker.h"

#include "plat/clock.h"
#include "plat/hive.h"
#include "plat/testing/temp_dir.h"
#include "plat/win32/event_log.h"
#include "quor_info_view.h"
#include "service_defs.h"
#include "windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace svctest
{

class ServiceTest : public ::testing::Test
{
  public:
    ServiceTest()
    {
        std::filesystem::create_directories(dir_.path() / "drives" / "C");
        std::filesystem::create_directories(dir_.path() / "registry");
        ::setenv("PELMORA_MACHINE", dir_.path().c_str(), 1);
        plat::hive::setCurrent(dir_.path());
        // Boot counts as complete at the first check unless a test says otherwise.
        setDword(QUOR_SERVICE_KEY, L"BootCompleteTrigger", 2);
        setDword(QUOR_SERVICE_KEY, L"BootCompleteDelayTime", 0);
        if (std::getenv("PEL_SERVICE_TEST_LOG"))
            setDword(L"SOFTWARE\\ZANDOVA\\Orvalis", L"LogMode", 1);
    }
    ~ServiceTest() override
    {
        plat::hive::clearCurrent();
        ::unsetenv("PELMORA_MACHINE");
    }

    const std::filesystem::path &machine() const
    {
        return machine_;
    }
    // Moves the test to another machine folder (a booted machine's): PELMORA_MACHINE, the registry
    // and the boot-completion defaults.
    void useMachine(const std::filesystem::path &folder)
    {
        machine_ = folder;
        ::setenv("PELMORA_MACHINE", folder.c_str(), 1);
        plat::hive::setCurrent(folder);
        setDword(QUOR_SERVICE_KEY, L"BootCompleteTrigger", 2);
        setDword(QUOR_SERVICE_KEY, L"BootCompleteDelayTime", 0);
    }

    static void setDword(LPCWSTR key, LPCWSTR name, DWORD value)
    {
        setValue(key, name, REG_DWORD, &value, sizeof(value));
    }
    static void setString(LPCWSTR key, LPCWSTR name, const std::wstring &text, bool terminated = true)
    {
        setValue(key, name, REG_SZ, text.c_str(), (text.size() + (terminated ? 1 : 0)) * sizeof(WCHAR));
    }
    static void setValue(LPCWSTR key, LPCWSTR name, DWORD type, const void *data, size_t size)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &handle, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(handle, name, 0, type, static_cast<const BYTE *>(data), DWORD(size)),
                  ERROR_SUCCESS);
        RegCloseKey(handle);
    }
    static void deleteValue(LPCWSTR key, LPCWSTR name)
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &handle) !=
            ERROR_SUCCESS)
            return;
        RegDeleteValueW(handle, name);
        RegCloseKey(handle);
    }
    static std::optional<DWORD> dword(LPCWSTR key, LPCWSTR name)
    {
        DWORD value = 0;
        if (!ReadMachineDword(key, name, &value))
            return std::nullopt;
        return value;
    }

    // The record as a reader in another process sees it: nullopt while it does not exist.
    static std::optional<std::vector<UCHAR>> readRecord()
    {
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, QUOR_INFO_VIEW_MAPPING_NAME);
        if (!mapping)
            return std::nullopt;
        void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(QUOR_INFO_VIEW));
        std::vector<UCHAR> bytes(sizeof(QUOR_INFO_VIEW));
        if (view)
        {
            std::memcpy(bytes.data(), view, bytes.size());
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
        if (!view)
            return std::nullopt;
        return bytes;
    }
    // Whether a reader could take the record's mutex now (and gives it back at once).
    static bool recordMutexFree()
    {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, QUOR_INFO_VIEW_MUTEX_NAME);
        if (!mutex)
            return false;
        DWORD taken = WaitForSingleObject(mutex, 0);
        if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED)
            ReleaseMutex(mutex);
        CloseHandle(mutex);
        return taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
    }

    // Event numbers (the identifier's low 16 bits) written so far, oldest first.
    std::vector<unsigned> events()
    {
        std::vector<plat::win32::eventlog::Record> records;
        std::string error;
        EXPECT_TRUE(plat::win32::eventlog::readRecords(machine(), &records, &error)) << error;
        std::vector<unsigned> numbers;
        for (const auto &record : records)
            numbers.push_back(record.eventId & 0xFFFF);
        return numbers;
    }
    // Events written since the last call.
    std::vector<unsigned> newEvents()
    {
        std::vector<unsigned> all = events();
        std::vector<unsigned> fresh(all.begin() + std::min(seenEvents_, all.size()), all.end());
        seenEvents_ = all.size();
        return fresh;
    }
    // The next `count` events, once they are all written; time does not move meanwhile.
    std::vector<unsigned> nextEvents(size_t count)
    {
        runUntil([&] { return events().size() >= seenEvents_ + count; }, std::chrono::milliseconds(0));
        return newEvents();
    }
    std::vector<plat::win32::eventlog::Record> eventRecords()
    {
        std::vector<plat::win32::eventlog::Record> records;
        std::string error;
        EXPECT_TRUE(plat::win32::eventlog::readRecords(machine(), &records, &error)) << error;
        return records;
    }

    // Lets the system under test run until it is blocked with nothing due before `duration` has
    // passed, then moves time on to that point.
    static void runFor(std::chrono::milliseconds duration)
    {
        plat::Clock &clock = plat::Clock::get();
        plat::Ticks target = clock.now() + plat::toTicks(duration);
        for (;;)
        {
            clock.waitUntilIdle();
            std::optional<plat::Ticks> next = clock.nextDeadline();
            if (!next || *next > target)
                break;
            clock.advance(*next - clock.now());
        }
        if (clock.now() < target)
            clock.advance(target - clock.now());
        clock.waitUntilIdle();
    }
    // Moves time on until the condition holds (false after `limit` of virtual time).
    static bool runUntil(const std::function<bool()> &done,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(600000))
    {
        plat::Clock &clock = plat::Clock::get();
        plat::Ticks end = clock.now() + plat::toTicks(limit);
        for (;;)
        {
            clock.waitUntilIdle();
            if (done())
                return true;
            std::optional<plat::Ticks> next = clock.nextDeadline();
            if (!next || *next > end)
                return false;
            clock.advance(*next - clock.now());
        }
    }
    // Runs fn on a thread of the system under test (so its sleeps are on the virtual clock) and
    // drives time until it returns.
    static void onSystemThread(const std::function<void()> &fn)
    {
        std::atomic<bool> finished{false};
        std::thread thread = plat::Clock::get().spawn([&] {
            fn();
            finished = true;
        });
        bool done = runUntil([&] { return finished.load(); });
        thread.join();
        EXPECT_TRUE(done);
    }

    plat::ScopedVirtualClock virtualClock_;
    ScriptedDriver driver;

  private:
    plat::testing::TempDir dir_;
    std::filesystem::path machine_ = dir_.path();
    size_t seenEvents_ = 0;
};

// A worker bound to the scripted library, run on its own thread as the service runs it.
class RunningWorker
{
  public:
    RunningWorker()
    {
        worker.BindDriverLibrary(ScriptedDriver::table());
        started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~RunningWorker()
    {
        stop();
        CloseHandle(started);
    }
    // Starts the thread and returns once its start-up has ended; time moves on meanwhile only up to
    // `limit` (the real driver has timers of its own).
    void start(std::chrono::milliseconds limit = std::chrono::milliseconds(600000))
    {
        started_ = true;
        ASSERT_EQ(worker.Initialize(started), 0u);
        ASSERT_TRUE(
            ServiceTest::runUntil([&] { return WaitForSingleObject(started, 0) == WAIT_OBJECT_0; }, limit));
        SetEvent(started); // for the test to look at
    }
    bool ended()
    {
        return worker.WaitThread(0) == WAIT_OBJECT_0;
    }
    // Stops the worker and joins it, driving time until its thread has ended.
    void stop()
    {
        if (stopped_ || !started_)
            return;
        stopped_ = true;
        worker.StopThread();
        ServiceTest::runUntil([&] { return ended(); });
        worker.Terminate();
    }

    CWorker worker;
    HANDLE started = nullptr;

  private:
    bool started_ = false;
    bool stopped_ = false;
};

// A message as a client writes it: the header with `length`, then `payload` (its NUL included if
// the caller counts it).
inline std::vector<UCHAR> message(const std::string &payload, std::optional<ULONG> length = std::nullopt,
                                  const char *magic = "QUOR")
{
    std::vector<UCHAR> bytes(sizeof(QUOR_SVC_MSG_HEADER) + payload.size());
    QUOR_SVC_MSG_HEADER header;
    std::memcpy(header.magic, magic, 4);
    header.length = length.value_or(ULONG(payload.size()));
    std::memcpy(header.sender, "QGUI", 4);
    std::memcpy(header.receiver, "QSVC", 4);
    std::memcpy(bytes.data(), &header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), payload.data(), payload.size());
    return bytes;
}

template <class T> T at(const std::vector<UCHAR> &bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

} // namespace svctest
