// Pelmoradrv.dll against the driver of a booted machine: the machine boots in the test process
// and serves its socket; the library runs in probe processes beside it, bound by ordinal as the
// service binds it.
#include "library_machine.h"
#include "library_probe.h"

#include "event_queue.h"

#include "plat/nt/io.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

namespace
{

using drvtest::MachineSettings;
using drvtest::PelmoraMachine;

class DriverLibrary : public LibraryMachineTest
{
  protected:
    std::unique_ptr<LibraryProbe> probe(const std::string &clock = "real")
    {
        return std::make_unique<LibraryProbe>(DRVCTL_PROBE, std::vector<std::string>{DRVCTL_LIBRARY, clock});
    }

    // Waits pending in the driver right now.
    ULONG pendingWaits()
    {
        PQB_CTRL_DEV_CTX control = pc->driver()->controlDevice;
        WdfSpinLockAcquire(control->lock);
        ULONG count = WdfCollectionGetCount(control->pendingWaits);
        WdfSpinLockRelease(control->lock);
        return count;
    }
    // Until the probes' wait threads have `count` waits pending (they send them on their own).
    void awaitPendingWaits(ULONG count)
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pendingWaits() != count)
        {
            ASSERT_LT(std::chrono::steady_clock::now(), limit)
                << pendingWaits() << " waits pend, not " << count;
            std::this_thread::yield();
        }
    }
};

TEST_F(DriverLibrary, WithoutTheDriverEveryCallFailsAndTheNextCallLooksForItAgain)
{
    create();
    auto library = probe();
    for (const char *call : {"init", "info", "stop", "flush", "devices 32", "register 1 0"})
        EXPECT_EQ(library->ask(call).substr(0, 1), "0") << call;
    EXPECT_EQ(library->ask("uninit"), "1"); // with nothing to destroy
    boot();
    EXPECT_EQ(library->ask("info").substr(0, 1), "1");
    EXPECT_EQ(library->ask("uninit"), "1");
    EXPECT_EQ(library->finish(), 0);
}

TEST_F(DriverLibrary, TheDriverInformationComesInThreeLengthsAndNothingBeyondIsTouched)
{
    boot();
    auto library = probe();
    // Versions, features, core status 1 (automatic start is off).
    EXPECT_EQ(library->ask("info"), "1 2000181 2000000 0 1 untouched");
    // Section 1: its size and the one disk's slot; section 2 as well for the longer read, and the
    // bytes behind it as sent (zero).
    EXPECT_EQ(library->ask("infoex"), "1 10000 36 1 untouched");
    EXPECT_EQ(library->ask("infoex2"), "1 30000 36 1 160 0 untouched");
    EXPECT_EQ(library->finish(), 0);
}

TEST_F(DriverLibrary, TheDevicesListNeedsARoomAndGivesEveryDisk)
{
    settings.disks = {{"hdd", 64ULL << 20}, {"ssd", 32ULL << 20}};
    boot();
    auto library = probe();
    EXPECT_EQ(library->ask("devices 0"), "0 0");
    EXPECT_EQ(library->ask("devices 1"), "1 2 0 1"); // the count only has to be non-zero
    EXPECT_EQ(library->finish(), 0);
}

TEST_F(DriverLibrary, RequestsReportTheDriversStatusWord)
{
    boot();
    auto library = probe();
    struct Case
    {
        const char *call;
        const char *result;
    } cases[] = {
        // The engine does not run: its operations answer 132.
        {"flush", "0"},
        {"boot", "0"},
        {"stats", "0  0"},
        {"nvcmap", "0"},
        {"qbr 1", "0"},
        {"volatile 0", "0"},
        {"wb2wt 0", "0"},
        {"fixed 2048", "0"},
        {"add 0", "0"}, // caching does not run
        // A start naming a cache device is refused; an identifier too long is not sent.
        {"start 0 0 -1 0", "0"},
        {"remove -1 137", "0"},
        {"remove -1 136", "0"}, // no configured disk has it
    };
    for (const Case &c : cases)
        EXPECT_EQ(library->ask(c.call), c.result) << c.call;
    EXPECT_EQ(library->finish(), 0);
}

TEST_F(DriverLibrary, WhileCachingRunsTheEngineAnswersAndStopAndStartAreHeardAsStatusChanges)
{
    settings.parameters = {{L"Value", 1}, {L"L1_capable_in_kb", 65536}, {L"Delay", 0}};
    boot(); // caching starts at once
    auto library = probe();
    EXPECT_EQ(library->ask("register 1 0"), "1 1");
    awaitPendingWaits(1);
    struct Case
    {
        const char *call;
        const char *result;
    } cases[] = {
        {"info", "1 2000181 2000000 0 2 untouched"},
        {"flush", "1"}, // no disk is attached
        {"boot", "1"},
        {"fixed 2048", "1"},
        {"stats", "1 1.5 $L1 40000000"},
        {"nvcmap", "1"},
        {"qbr 1", "0"}, // refused by the engine
        {"volatile 0", "0"},
        {"start -1 0 -1 0", "0"}, // runs already
    };
    for (const Case &c : cases)
        EXPECT_EQ(library->ask(c.call), c.result) << c.call;
    EXPECT_TRUE(library->pendingCallbacks().empty());

    EXPECT_EQ(library->ask("stop"), "1");
    EXPECT_EQ(library->callback(), "cb 1 1 0");
    EXPECT_EQ(library->ask("info"), "1 2000181 2000000 0 1 untouched");
    awaitPendingWaits(1);
    EXPECT_EQ(library->ask("start -1 0 -1 0"), "1");
    EXPECT_EQ(library->callback(), "cb 1 1 0");
    EXPECT_EQ(library->ask("info"), "1 2000181 2000000 0 2 untouched");

    // Uninitialising ends the registration; the next call makes a new object, which sends the stop.
    awaitPendingWaits(1);
    EXPECT_EQ(library->ask("uninit"), "1");
    EXPECT_EQ(pendingWaits(), 0u);
    EXPECT_EQ(library->ask("stop"), "1");
    EXPECT_EQ(library->ask("info"), "1 2000181 2000000 0 1 untouched");
    EXPECT_TRUE(library->pendingCallbacks().empty());
    EXPECT_EQ(library->finish(), 0);
}

// With LogMode on, the library writes into the log of the program that loaded it.
TEST_F(DriverLibrary, TheLibraryLogsIntoItsHostProgramsLog)
{
    create();
    std::filesystem::path program = loggingProgram(DRVCTL_PROBE, "Svc.exe");
    boot();
    LibraryProbe library(program.string(), {DRVCTL_LIBRARY, "real"});
    EXPECT_EQ(library.ask("remove -1 137"), "0");
    EXPECT_EQ(library.ask("volatile 0"), "0");
    EXPECT_EQ(library.finish(), 0);

    std::ifstream in(program.parent_path() / "Svc.LOG", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        ASSERT_GE(line.size(), 21u);
        ASSERT_EQ(line.back(), '\r');
        lines.push_back(line.substr(20, line.size() - 21)); // without time stamp and line end
    }
    auto removal = std::find(lines.begin(), lines.end(), "CQuorDriver::removeDevice() IN");
    ASSERT_NE(removal, lines.end());
    // The identifier too long goes no further; the refused operation shows the driver's status.
    std::vector<std::string> expected = {
        "CQuorDriver::removeDevice() IN", "CQuorDriver::removeDevice() Invalid identifier. length=137",
        "QDRV_force_valatile() IN",       "CQuorDriver::forceVolatile() IN",
        "callDriver return status 0x84",  "QDRV_uninitialize() IN",
    };
    EXPECT_EQ(std::vector<std::string>(removal, std::min(removal + expected.size(), lines.end())), expected);
    EXPECT_EQ(lines.front(), "QDRV_remove_device_from_map() IN");
}

TEST_F(DriverLibrary, TwoProcessesRegisteredAtOnceBothHearOneSignalAndWaitAgain)
{
    boot();
    auto one = probe(), two = probe();
    EXPECT_EQ(one->ask("register 1 0"), "1 1");
    EXPECT_EQ(two->ask("register 1 0"), "1 1");
    awaitPendingWaits(2);
    EXPECT_TRUE(signalEvent(QB_EVENT_STATUS_CHANGED, 0));
    EXPECT_EQ(one->callback(), "cb 1 1 0");
    EXPECT_EQ(two->callback(), "cb 1 1 0");
    awaitPendingWaits(2); // each thread queued its next wait
    EXPECT_EQ(one->ask("unregister 1"), "1");
    EXPECT_EQ(pendingWaits(), 1u);
    EXPECT_EQ(two->ask("unregister 1"), "1");
    EXPECT_EQ(pendingWaits(), 0u);
    EXPECT_EQ(one->ask("unregister 1"), "0"); // freed already
    // Without a thread nothing is registered, and the next registration starts afresh.
    EXPECT_EQ(one->ask("handles"), "1"); // the device
    EXPECT_EQ(one->ask("register-no-thread 1 0"), "0 2");
    EXPECT_EQ(one->ask("handles"), "1");
    EXPECT_EQ(one->ask("register 1 0"), "1 3");
    awaitPendingWaits(1);
    EXPECT_EQ(one->ask("unregister 3"), "1");
    EXPECT_EQ(one->ask("unregister-unknown"), "0");
    EXPECT_TRUE(one->pendingCallbacks().empty());
    EXPECT_TRUE(two->pendingCallbacks().empty());
    EXPECT_EQ(one->finish(), 0);
    EXPECT_EQ(two->finish(), 0);
}

TEST_F(DriverLibrary, TwoRegistrationsOfOneProcessWaitWithTheirOwnTagsAndUninitializeEndsBoth)
{
    boot();
    auto library = probe();
    EXPECT_EQ(library->ask("register 1 0"), "1 1");
    EXPECT_EQ(library->ask("register 1 0"), "1 2");
    awaitPendingWaits(2); // no duplicate: the tags differ
    EXPECT_TRUE(signalEvent(QB_EVENT_STATUS_CHANGED, 0));
    std::set<std::string> heard{library->callback(), library->callback()};
    EXPECT_EQ(heard, (std::set<std::string>{"cb 1 1 0", "cb 2 1 0"}));
    awaitPendingWaits(2);
    // The device, its overlapped twin, and per registration its thread and its pending wait's event.
    EXPECT_EQ(library->ask("handles"), "6");
    EXPECT_EQ(library->ask("uninit"), "1");
    EXPECT_EQ(pendingWaits(), 0u);
    EXPECT_EQ(library->ask("handles"), "0");
    EXPECT_TRUE(library->pendingCallbacks().empty());
    EXPECT_EQ(library->finish(), 0);
}

TEST_F(DriverLibrary, AWaitThatTimesOutCallsBackAndWaitsAgain)
{
    using namespace std::chrono_literals;
    plat::ScopedVirtualClock virtualClock; // the driver's; the probe keeps real time
    plat::Clock &clock = plat::Clock::get();
    boot();
    auto library = probe();
    EXPECT_EQ(library->ask("register 1 2"), "1 1");
    for (int round = 0; round < 2; ++round)
    {
        awaitPendingWaits(1);
        clock.waitUntilIdle();
        clock.advance(1s);
        clock.waitUntilIdle();
        EXPECT_EQ(pendingWaits(), 1u) << "timed out after one second of two";
        clock.advance(1s);
        EXPECT_EQ(library->callback(), "cb 1 255 1");
    }
    awaitPendingWaits(1);
    EXPECT_EQ(library->ask("unregister 1"), "1");
    EXPECT_EQ(pendingWaits(), 0u);
    EXPECT_TRUE(library->pendingCallbacks().empty());
    EXPECT_EQ(library->finish(), 0);
    EXPECT_TRUE(pc->shutdown().clean()); // before the clock is real again
}

TEST_F(DriverLibrary, UnregisteringWhileACallbackRunsEndsTheThreadWithoutAnotherWait)
{
    boot();
    auto library = probe();
    EXPECT_EQ(library->ask("register 1 0"), "1 1");
    awaitPendingWaits(1);
    library->ask("hold 1");
    EXPECT_TRUE(signalEvent(QB_EVENT_STATUS_CHANGED, 0));
    EXPECT_EQ(library->callback(), "cb 1 1 0"); // and now it holds its thread
    EXPECT_EQ(library->ask("unregister-releasing 1"), "1");
    EXPECT_EQ(pendingWaits(), 0u);
    EXPECT_FALSE(signalEvent(QB_EVENT_STATUS_CHANGED, 0)); // nobody waits
    EXPECT_TRUE(library->pendingCallbacks().empty());
    EXPECT_EQ(library->finish(), 0);
}

// A callback that does not return keeps its thread through every attempt: the registration stays,
// and goes once the thread has ended. The probe runs its clock virtually through the attempts.
TEST_F(DriverLibrary, ARegistrationWhoseCallbackDoesNotReturnIsKeptUntilItsThreadEnds)
{
    boot();
    auto library = probe("virtual");
    EXPECT_EQ(library->ask("register 1 0"), "1 1");
    awaitPendingWaits(1);
    library->ask("hold 1");
    EXPECT_TRUE(signalEvent(QB_EVENT_STATUS_CHANGED, 0));
    EXPECT_EQ(library->callback(), "cb 1 1 0");
    EXPECT_EQ(library->ask("unregister-waiting 1"), "0"); // three cancels found no wait
    library->ask("release 1");                            // the thread ends without waiting again
    EXPECT_EQ(library->ask("unregister 1"), "1");
    EXPECT_EQ(pendingWaits(), 0u);
    EXPECT_TRUE(library->pendingCallbacks().empty());
    EXPECT_EQ(library->finish(), 0);
}

TEST_F(DriverLibrary, AWaitThatFailsCallsBackOnceWithKindTwoAndEndsItsThread)
{
    boot();
    auto library = probe();
    EXPECT_EQ(library->ask("register 1 0"), "1 1");
    awaitPendingWaits(1);
    // The I/O manager cancels the wait: the request fails, though its event is set.
    PQB_CTRL_DEV_CTX control = pc->driver()->controlDevice;
    WdfSpinLockAcquire(control->lock);
    auto request = static_cast<WDFREQUEST>(WdfCollectionGetItem(control->pendingWaits, 0));
    PIRP irp = WdfRequestWdmGetIrp(request);
    WdfSpinLockRelease(control->lock);
    IoCancelIrp(irp);
    EXPECT_EQ(library->callback(), "cb 1 0 2");
    EXPECT_EQ(library->ask("unregister 1"), "1"); // its thread has ended: freed without a cancel
    EXPECT_EQ(pendingWaits(), 0u);
    EXPECT_EQ(library->finish(), 0);
}

// At the system's shutdown the driver ends every wait with status 2, which ends its thread without
// a callback; a kernel host that goes away under a waiting process fails the wait instead.
TEST_F(DriverLibrary, TheDriverEndingAWaitEndsItsThreadSilentlyAndTheMachineGoingAwayFailsIt)
{
    boot();
    auto library = probe();
    EXPECT_EQ(library->ask("register 1 0"), "1 1");
    awaitPendingWaits(1);
    cancelAllWaits(); // what the driver's shutdown notification does
    EXPECT_EQ(library->ask("register 1 0"), "1 2");
    awaitPendingWaits(1); // the new one only: the first thread did not wait again
    EXPECT_TRUE(library->pendingCallbacks().empty());
    EXPECT_EQ(library->ask("unregister 1"), "1");

    const plat::nt::LeakReport &report = pc->shutdown();
    EXPECT_TRUE(report.clean()) << report.text();
    EXPECT_EQ(library->callback(), "cb 2 0 2");
    EXPECT_EQ(library->ask("unregister 2"), "1");
    EXPECT_EQ(library->ask("info").substr(0, 1), "0");
    EXPECT_TRUE(library->pendingCallbacks().empty());
    EXPECT_EQ(library->finish(), 0);
}

} // namespace
