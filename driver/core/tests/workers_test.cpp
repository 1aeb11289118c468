/*
 * Tests the worker thread: kicks, periodic runs, changing the period, and starting and stopping.
 * The work routine countRun counts its runs in Work and can be held inside the first one, which
 * lets a test act while the work is in progress. Time moves when a test advances the virtual
 * clock, and after each test the fixture stops the worker and checks that no kernel object was
 * left over.
 */
#include "workers.h"

#include "plat/clock.h"
#include "plat/faults.h"
#include "plat/nt/kernel.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

using namespace std::chrono_literals;

// The work routine's view: how often it ran, and a gate that holds its first run.
struct Work
{
    PQB_WORKER worker = nullptr;
    std::atomic<int> runs{0};
    bool holdFirstRun = false;
    bool stopItself = false;
    // 99 shows that the work routine has not tried to stop the worker yet; a refusal gives 0.
    std::atomic<ULONG> stopResult{99};
    KEVENT release;
    Work()
    {
        KeInitializeEvent(&release, NotificationEvent, FALSE);
    }
};

ULONG countRun(PVOID context)
{
    auto work = static_cast<Work *>(context);
    // The run number is also the return value, so the worker's exit status tells which run was the
    // last.
    int run = ++work->runs;
    if (run == 1 && work->holdFirstRun)
        KeWaitForSingleObject(&work->release, Executive, KernelMode, FALSE, nullptr);
    if (work->stopItself)
        work->stopResult = stopWorker(work->worker);
    return static_cast<ULONG>(run);
}

struct WorkerTest : ::testing::Test
{
    plat::ScopedVirtualClock virtualClock;
    plat::ScopedFaults faults;
    plat::Clock &clock = plat::Clock::get();
    // Taken when the fixture is built, before a worker starts, so the leak check covers what start
    // creates.
    plat::nt::KernelMark mark = plat::nt::kernelMark();
    QB_WORKER worker{};
    Work work;

    WorkerTest()
    {
        work.worker = &worker;
    }
    ULONG start(ULONGLONG periodMs)
    {
        return startWorker(&worker, runWorkerLoop, countRun, periodMs, &work);
    }
    void TearDown() override
    {
        // The gate opens before the stop: a worker still held in its first run could not end, and
        // stopWorker would wait for it forever.
        KeSetEvent(&work.release, IO_NO_INCREMENT, FALSE);
        stopWorker(&worker);
        plat::nt::LeakReport report = plat::nt::checkKernelLeaks(mark);
        EXPECT_TRUE(report.clean()) << report.text();
    }
};

TEST_F(WorkerTest, AKickDuringTheWorkMakesExactlyOneMoreRun)
{
    work.holdFirstRun = true;
    ASSERT_EQ(start(0), 1u);
    kickWorker(&worker);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 1); // held inside its first run

    // Kicks are not counted: three during one run leave a single pending signal and so one more
    // run.
    kickWorker(&worker);
    kickWorker(&worker);
    kickWorker(&worker);
    KeSetEvent(&work.release, IO_NO_INCREMENT, FALSE);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 2);

    EXPECT_EQ(stopWorker(&worker), 1u);
    EXPECT_EQ(worker.exitStatus, 2); // the result of the last run
    EXPECT_EQ(worker.thread, nullptr);
}

TEST_F(WorkerTest, RunsEachPeriodUntilAPeriodOfZeroIsReArmed)
{
    ASSERT_EQ(start(5000), 1u);
    clock.waitUntilIdle();
    clock.advance(4999ms);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 0);
    clock.advance(1ms);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 1);

    // Two seconds into the second period, so the change meets a wait that already has a deadline.
    clock.advance(2s);
    clock.waitUntilIdle();
    setWorkerPeriod(&worker, 0);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 1);            // re-arming does not run the work
    EXPECT_FALSE(clock.nextDeadline()); // and the worker now waits without a time-out
    clock.advance(60s);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 1);

    kickWorker(&worker);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 2);
}

TEST_F(WorkerTest, StartsOnceStopsOnceAndCanStartAgain)
{
    QB_WORKER never{};
    EXPECT_EQ(stopWorker(&never), 0u);
    kickWorker(&never); // its events were never made: nothing happens
    setWorkerPeriod(&never, 1000);
    EXPECT_FALSE(workerRunning(&never));

    ASSERT_EQ(start(0), 1u);
    EXPECT_TRUE(workerRunning(&worker));
    // The running worker's record is left as it is; a second thread would overwrite the first
    // one's handle.
    EXPECT_EQ(start(0), 0u);
    EXPECT_EQ(stopWorker(&worker), 1u);
    EXPECT_EQ(worker.exitStatus, 0); // no work ran
    EXPECT_EQ(stopWorker(&worker), 0u);

    // A stopped record can be used again, and its exit status then comes from the new thread.
    ASSERT_EQ(start(0), 1u);
    kickWorker(&worker);
    clock.waitUntilIdle();
    EXPECT_EQ(work.runs, 1);
    EXPECT_EQ(stopWorker(&worker), 1u);
    EXPECT_EQ(worker.exitStatus, 1);
}

TEST_F(WorkerTest, AThreadThatCannotBeCreatedIsReportedAndLeavesNothing)
{
    // The thread is what fails here, so anything made for it earlier has to be released by the
    // failed start; the leak check in TearDown would report it.
    plat::Faults::arm("PsCreateSystemThread", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(start(0), 0u);
    EXPECT_FALSE(workerRunning(&worker));
    kickWorker(&worker);
    EXPECT_EQ(stopWorker(&worker), 0u);
}

TEST_F(WorkerTest, AWorkerCannotStopItselfButKeepsRunning)
{
    // Waiting for its own end would never return.
    work.stopItself = true;
    ASSERT_EQ(start(0), 1u);
    kickWorker(&worker);
    clock.waitUntilIdle();
    // The refused stop must not leave a stop request behind, or the worker would end after this
    // run.
    EXPECT_EQ(work.stopResult, 0u);
    EXPECT_TRUE(workerRunning(&worker));
    work.stopItself = false;
    EXPECT_EQ(stopWorker(&worker), 1u);
}

} // namespace
