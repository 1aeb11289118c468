/*
 * Tests timed callbacks that a one-second tick counts down, using a clock that moves when a test
 * advances it. A record is created disarmed, pointed at a Probe, armed, and then driven by elapse;
 * the probe notes how often it fired and what the callback saw. The later tests cover deletion,
 * which has to wait for a callback running on another thread but must not wait when the callback
 * itself asks for it. Those tests hold an extra reference to the record so that its handle can
 * still be queried after deletion.
 */
#include "driver_test_support.h"

#include "event_queue.h"
#include "timer.h"

#include <atomic>

namespace
{

using drvtest::DriverTest;
using drvtest::SystemThread;
using namespace std::chrono_literals;

// Tag that pairs a test's own reference on a record with its later release.
const PVOID kKeep = reinterpret_cast<PVOID>(0x7e57);

struct TimerTest;

// What a test's callback does when it fires, and what it saw.
struct Probe
{
    TimerTest *test = nullptr;
    std::atomic<int> fires{0};
    bool holdInCallback = false;
    ULONG rearmSeconds = 0; // arms its own record again before returning
    bool deleteItself = false;
    // 99 is neither of the results the tests expect, 0 and 1, so a deletion that never ran is told
    // apart from one that was refused.
    std::atomic<ULONG> deleteResult{99};
    std::atomic<bool> aliveAtReturn{false};
    std::atomic<bool> returned{false};
    KEVENT release;
    Probe()
    {
        // A notification event stays signalled once set, so a callback that reaches its wait after
        // the release does not block.
        KeInitializeEvent(&release, NotificationEvent, FALSE);
    }
};

struct TimerTest : DriverTest
{
    PQB_TIMER timer = nullptr;
    WDFMEMORY victim = nullptr; // for a callback that deletes another record

    void SetUp() override
    {
        DriverTest::SetUp();
        timer = &ctx->timer;
        ASSERT_EQ(initTimer(timer), 1u);
    }

    static PQB_TIMED_CALLBACK recordOf(WDFMEMORY record)
    {
        return static_cast<PQB_TIMED_CALLBACK>(WdfMemoryGetBuffer(record, nullptr));
    }

    // The order of the steps matters: arming comes before deleting, so the deletion meets a record
    // that is armed again. Whether the record still exists is noted after that, and returned is
    // set last, so a deleter that sees it knows the other fields are final.
    static VOID probeFired(WDFMEMORY record, ULONG64 context)
    {
        auto probe = reinterpret_cast<Probe *>(context);
        ++probe->fires;
        if (probe->holdInCallback)
            KeWaitForSingleObject(&probe->release, Executive, KernelMode, FALSE, nullptr);
        if (probe->rearmSeconds)
            armTimedCallback(probe->test->timer, record, probe->rearmSeconds);
        if (probe->deleteItself)
            probe->deleteResult = deleteTimedCallback(probe->test->timer, record);
        probe->aliveAtReturn = !probe->test->deleted(record);
        probe->returned = true;
    }

    // A record whose callback reports to the probe.
    WDFMEMORY record(Probe &probe)
    {
        WDFMEMORY made = createTimedCallback(timer, onWaitTick);
        EXPECT_NE(made, nullptr);
        probe.test = this;
        // Creation takes a callback but no context, so the test writes both into the record; this
        // has to happen before a tick can fire it.
        recordOf(made)->callback = probeFired;
        recordOf(made)->context = reinterpret_cast<ULONG64>(&probe);
        return made;
    }

    // The first wait lets the timer's thread settle into its wait, so that its deadline is set
    // before time moves; the second lets callbacks that became due finish before the test looks at
    // the results.
    void elapse(plat::Ticks ticks)
    {
        clock.waitUntilIdle();
        clock.advance(ticks);
        clock.waitUntilIdle();
    }
    template <class D> void elapse(D duration)
    {
        // The converted value is a plat::Ticks, so this call picks the overload above, not the
        // template again.
        elapse(plat::toTicks(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)));
    }
};

TEST_F(TimerTest, ANewRecordIsDisarmedAndTicksTheEventQueue)
{
    WDFMEMORY made = createTimedCallback(timer, onWaitTick);
    ASSERT_NE(made, nullptr);
    size_t size = 0;
    auto callback = static_cast<PQB_TIMED_CALLBACK>(WdfMemoryGetBuffer(made, &size));
    EXPECT_EQ(size, sizeof(QB_TIMED_CALLBACK));
    EXPECT_EQ(callback->countdown, 0u);
    EXPECT_EQ(callback->armed, 0u);
    EXPECT_EQ(callback->context, 0u);
    EXPECT_EQ(callback->callback, onWaitTick);
    EXPECT_EQ(deleteTimedCallback(timer, made), 1u);
}

// The count goes 3, 2, 1 over the first two ticks. At 2.999 s nothing more has happened, and the
// last millisecond completes the third tick.
TEST_F(TimerTest, ThreeSecondsFireOnTheThirdTickAndNotBefore)
{
    Probe probe;
    WDFMEMORY made = record(probe);
    ASSERT_EQ(armTimedCallback(timer, made, 3), 1u);
    elapse(1s);
    elapse(1s);
    EXPECT_EQ(probe.fires, 0);
    EXPECT_EQ(recordOf(made)->countdown, 1u);
    elapse(999ms);
    EXPECT_EQ(probe.fires, 0);
    elapse(1ms);
    EXPECT_EQ(probe.fires, 1);
    EXPECT_EQ(recordOf(made)->armed, 0u);
    elapse(5s);
    EXPECT_EQ(probe.fires, 1);
    EXPECT_EQ(disarmTimedCallback(timer, made), 0u); // it fired: nothing left to disarm
}

TEST_F(TimerTest, DisarmingBeforeTheTickFiresNothing)
{
    Probe probe;
    WDFMEMORY made = record(probe);
    ASSERT_EQ(armTimedCallback(timer, made, 3), 1u);
    elapse(2s);
    EXPECT_EQ(disarmTimedCallback(timer, made), 1u);
    // Disarming clears the count as well, so the record looks like a new one.
    EXPECT_EQ(recordOf(made)->countdown, 0u);
    EXPECT_EQ(disarmTimedCallback(timer, made), 0u);
    elapse(5s);
    EXPECT_EQ(probe.fires, 0);
}

TEST_F(TimerTest, ArmingTwiceFiresOnceCountedFromTheSecondArming)
{
    Probe probe;
    WDFMEMORY made = record(probe);
    ASSERT_EQ(armTimedCallback(timer, made, 3), 1u);
    elapse(500ms);
    ASSERT_EQ(armTimedCallback(timer, made, 3), 1u); // its kick restarts the wait: ticks at 1.5, 2.5, 3.5 s
    // Arming an armed record restarts its count in place; a second entry would be counted down
    // twice per tick.
    EXPECT_EQ(WdfCollectionGetCount(timer->records), 1u);
    // Reaches 3.0 s, after the ticks at 1.5 and 2.5 s, so one second is left; the next 500 ms
    // bring the tick at 3.5 s.
    elapse(2500ms);
    EXPECT_EQ(probe.fires, 0);
    elapse(500ms);
    EXPECT_EQ(probe.fires, 1);
    elapse(5s);
    EXPECT_EQ(probe.fires, 1);
}

TEST_F(TimerTest, ACallbackThatArmsItsRecordAgainFiresEveryPeriod)
{
    Probe probe;
    probe.rearmSeconds = 1;
    WDFMEMORY made = record(probe);
    ASSERT_EQ(armTimedCallback(timer, made, 1), 1u);
    for (int tick = 1; tick <= 3; ++tick)
    {
        elapse(1s);
        EXPECT_EQ(probe.fires, tick);
        // The callback's own arming has to survive the tick that fired it, or the record would
        // stop after one period.
        EXPECT_NE(recordOf(made)->armed, 0u);
    }
    EXPECT_EQ(disarmTimedCallback(timer, made), 1u);
    elapse(3s);
    EXPECT_EQ(probe.fires, 3);
}

TEST_F(TimerTest, RefusesWhatItCannotCountDown)
{
    Probe probe;
    WDFMEMORY made = record(probe);
    EXPECT_EQ(armTimedCallback(timer, made, 0), 0u);
    EXPECT_EQ(armTimedCallback(nullptr, made, 1), 0u);
    EXPECT_EQ(armTimedCallback(timer, nullptr, 1), 0u);
    EXPECT_EQ(disarmTimedCallback(nullptr, made), 0u);
    EXPECT_EQ(disarmTimedCallback(timer, nullptr), 0u);
    EXPECT_EQ(deleteTimedCallback(nullptr, made), 0u);
    EXPECT_EQ(deleteTimedCallback(timer, nullptr), 0u);
    EXPECT_EQ(createTimedCallback(nullptr, onWaitTick), nullptr);
    EXPECT_EQ(WdfCollectionGetCount(timer->records), 0u);

    // When the record cannot be listed, arming fails and must leave it disarmed, since no tick
    // would ever reach it.
    plat::Faults::arm("WdfCollectionAdd", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(armTimedCallback(timer, made, 1), 0u);
    EXPECT_EQ(recordOf(made)->armed, 0u);
    elapse(3s);
    EXPECT_EQ(probe.fires, 0);
}

TEST_F(TimerTest, DeletingFromAnotherThreadWaitsForTheRunningCallback)
{
    Probe probe;
    probe.holdInCallback = true;
    probe.rearmSeconds = 1; // after it is released: the deleter must disarm it again
    WDFMEMORY made = record(probe);
    // Without this reference the handle would be gone after the deletion, and deleted could not be
    // asked about it.
    WdfObjectReferenceWithTag(made, kKeep);
    ASSERT_EQ(armTimedCallback(timer, made, 1), 1u);
    elapse(1s);
    ASSERT_EQ(probe.fires, 1); // held inside the callback

    {
        plat::nt::ScopedIrql dispatch(DISPATCH_LEVEL);
        // Refused at once, with the record untouched, because a thread at DISPATCH_LEVEL may not
        // block.
        EXPECT_EQ(deleteTimedCallback(timer, made), 0u); // it could only wait here
    }
    EXPECT_FALSE(deleted(made));

    std::atomic<ULONG> result{99};
    std::atomic<bool> callbackHadReturned{false};
    SystemThread deleter([&] {
        result = deleteTimedCallback(timer, made);
        // Sampled right after the deletion returns: true here means that the deleter waited for
        // the callback to end.
        callbackHadReturned = probe.returned.load();
    });
    clock.waitUntilIdle();
    // Everything is idle and the deleter has not finished, so it is blocked on the callback that
    // is still held.
    EXPECT_FALSE(deleter.finished());
    EXPECT_FALSE(deleted(made));

    KeSetEvent(&probe.release, IO_NO_INCREMENT, FALSE);
    deleter.join();
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(callbackHadReturned);
    EXPECT_TRUE(probe.aliveAtReturn);
    EXPECT_TRUE(deleted(made));
    EXPECT_EQ(WdfCollectionGetCount(timer->records), 0u);
    // The callback armed the record for one more second after its release; that this brings no
    // second firing shows that the deleter took it off the list.
    elapse(3s);
    EXPECT_EQ(probe.fires, 1);
    WdfObjectDereferenceWithTag(made, kKeep);
}

// Waiting for the callback from inside it would never end, so the deletion reports success at once
// and takes effect when the callback returns. The probe therefore still finds the record alive on
// its way out.
TEST_F(TimerTest, ACallbackThatDeletesItsRecordHasItDeletedOnceItReturns)
{
    Probe probe;
    probe.rearmSeconds = 1; // armed again first: the deletion must take it out again
    probe.deleteItself = true;
    WDFMEMORY made = record(probe);
    WdfObjectReferenceWithTag(made, kKeep);
    ASSERT_EQ(armTimedCallback(timer, made, 1), 1u);
    elapse(1s);
    EXPECT_EQ(probe.fires, 1);
    EXPECT_EQ(probe.deleteResult, 1u);
    EXPECT_TRUE(probe.aliveAtReturn);
    EXPECT_TRUE(deleted(made));
    EXPECT_EQ(WdfCollectionGetCount(timer->records), 0u);
    elapse(3s);
    EXPECT_EQ(probe.fires, 1);
    WdfObjectDereferenceWithTag(made, kKeep);
}

TEST_F(TimerTest, ACallbackMayDeleteAnotherRecord)
{
    Probe first, second;
    victim = record(second);
    WDFMEMORY killer = record(first);
    WdfObjectReferenceWithTag(victim, kKeep);
    ASSERT_EQ(armTimedCallback(timer, victim, 2), 1u);
    ASSERT_EQ(armTimedCallback(timer, killer, 1), 1u);
    // Replaces probeFired after arming, which works because no tick comes before the clock is
    // advanced below.
    recordOf(killer)->callback = [](WDFMEMORY self, ULONG64 context) {
        auto probe = reinterpret_cast<Probe *>(context);
        ++probe->fires;
        probe->deleteResult = deleteTimedCallback(probe->test->timer, probe->test->victim);
    };
    elapse(1s);
    EXPECT_EQ(first.fires, 1);
    EXPECT_EQ(first.deleteResult, 1u);
    EXPECT_TRUE(deleted(victim));
    // Goes past the 2 s at which the victim would have fired.
    elapse(3s);
    EXPECT_EQ(second.fires, 0);
    WdfObjectDereferenceWithTag(victim, kKeep);
}

} // namespace
