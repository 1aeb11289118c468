// The driver's event queue. Waits from user-mode handles through the real path: signals, kept
// signals, time-outs on the one-second timer (virtual clock), cancel requests, the I/O manager's
// cancel, handle clean-up and shutdown; and the races of a cancel against the queueing and the
// completion of a wait, built with the framework's race points.
#include "control_fixture.h"

#include "control_device.h"
#include "event_queue.h"

#include "plat/wdf/io.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

using ctltest::ControlClient;
using ctltest::errorOf;
using ctltest::eventRequest;
using ctltest::headerOnly;
using ctltest::Pending;
using ctltest::Reply;
using ctltest::statusOf;
using namespace std::chrono_literals;

// Takes the control device's spin lock for the count, so it must not be called with that lock
// held. The number is a snapshot: it means something only once the requests in question are known
// to be dispatched or completed, which is why the tests call it after wait() or after a result.
ULONG pendingWaits(ControlClient &client)
{
    PQB_CTRL_DEV_CTX control = client.driver()->controlDevice;
    WdfSpinLockAcquire(control->lock);
    ULONG count = WdfCollectionGetCount(control->pendingWaits);
    WdfSpinLockRelease(control->lock);
    return count;
}

// A request of the same thread behind the overlapped ones: when it returns, they were dispatched.
void barrier(ControlClient &client, HANDLE handle)
{
    // An ASSERT in a helper leaves the helper, not the test. A failed NOP is reported, but the
    // calling test runs on without the ordering it counted on.
    std::vector<UCHAR> none;
    ASSERT_TRUE(client.call(QB_IOCTL_NOP, none, handle).ok);
}

ULONG waitStatus(const std::vector<UCHAR> &buffer)
{
    return statusOf(buffer);
}

class EventQueue : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(client.boot());
        // The overlapped flag lets a wait stay pending while the same thread sends more requests
        // on the same handle. On a synchronous handle the first wait would block the test.
        handle = client.open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        // The shutdown comes before the leak check, so waits that a test left pending on purpose
        // must be ended by the driver on the way down or they show up in the report.
        const plat::nt::LeakReport &report = client.pc().shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }

    // Sends a wait and returns once the driver has dispatched it, so the caller can check the
    // pending count at once. A null handle stands for the fixture's own, and a time-out of 0 means
    // none. The checks here are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<Pending> wait(ULONG type, ULONG timeout, ULONG64 tag, HANDLE on = nullptr)
    {
        auto pending = std::make_unique<Pending>(on ? on : handle, QB_IOCTL_WAIT_EVENT,
                                                 eventRequest(type, timeout, tag));
        EXPECT_TRUE(pending->started());
        barrier(client, on ? on : handle);
        return pending;
    }
    // Gives back the status the driver wrote into the request's buffer. A refusal is not a failed
    // call: the request itself must succeed in either case. With a tag other than 0 the matching
    // wait ends as cancelled; with tag 0 the request acts as a signal, and the handle's waits of
    // that type end with success.
    ULONG cancelEvent(ULONG type, ULONG64 tag, HANDLE on = nullptr)
    {
        std::vector<UCHAR> request = eventRequest(type, 10, tag);
        Reply reply = client.call(QB_IOCTL_CANCEL_EVENT, request, on ? on : handle);
        EXPECT_TRUE(reply.ok) << reply.error;
        return statusOf(request);
    }

    // Declared before the client, so it is built first and destroyed last: the machine runs on the
    // virtual clock for its whole life.
    plat::ScopedVirtualClock virtualClock;
    ControlClient client;
    HANDLE handle = nullptr;
};

TEST_F(EventQueue, ASignalThatFoundNoWaitCompletesTheNextWaitAtOnceAndOnlyThatOne)
{
    // With no wait of the type pending, the signal reaches nobody, hence the false, and is kept in
    // the type's counter. The first wait below uses it up, so the second one has to pend.
    EXPECT_FALSE(signalEvent(QB_EVENT_STATUS_CHANGED, 0));
    auto first = wait(QB_EVENT_STATUS_CHANGED, 0, 1);
    Reply reply = first->result();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.bytes, 32u);
    EXPECT_EQ(waitStatus(first->buffer()), ULONG(QB_IOCTL_STATUS_SUCCESS));

    auto second = wait(QB_EVENT_STATUS_CHANGED, 0, 1);
    EXPECT_EQ(pendingWaits(client), 1u);
    EXPECT_FALSE(second->done());
    // Both waits of the type, whatever their tags and handles, end with one signal.
    HANDLE other = client.open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    auto third = wait(QB_EVENT_STATUS_CHANGED, 0, 2, other);
    auto unrelated = wait(5, 0, 1);
    EXPECT_EQ(pendingWaits(client), 3u);
    EXPECT_TRUE(signalEvent(QB_EVENT_STATUS_CHANGED, 0));
    for (Pending *p : {second.get(), third.get()})
    {
        reply = p->result();
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(waitStatus(p->buffer()), ULONG(QB_IOCTL_STATUS_SUCCESS));
    }
    // Of the three waits only the one of type 5 is left. The signal that ended the other two was
    // delivered, so it must not be counted as kept as well.
    EXPECT_EQ(pendingWaits(client), 1u);
    EXPECT_EQ(client.driver()->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 0);
}

TEST_F(EventQueue, SignalCountersStopAt255)
{
    // 300 is past the limit on purpose: an eight-bit counter that wrapped would stand at 300 - 256
    // = 44 instead of 255.
    for (int i = 0; i < 300; ++i)
        signalEvent(QB_EVENT_DEVICE_CHANGED, 0);
    EXPECT_EQ(client.driver()->controlDevice->signals[QB_EVENT_DEVICE_CHANGED], 255);
    auto taken = wait(QB_EVENT_DEVICE_CHANGED, 0, 7);
    ASSERT_TRUE(taken->result().ok);
    EXPECT_EQ(waitStatus(taken->buffer()), ULONG(QB_IOCTL_STATUS_SUCCESS));
    // One wait takes all the kept signals of its type, so the counter drops from 255 to 0 and not
    // to 254.
    EXPECT_EQ(client.driver()->controlDevice->signals[QB_EVENT_DEVICE_CHANGED], 0);
}

TEST_F(EventQueue, WaitsAnsweredAtOnce)
{
    struct Case
    {
        const char *what;
        ULONG type;
        ULONG expected;
    };
    // Bad types are reported in the buffer while the call itself succeeds, so both results are
    // checked. The waits have no time-out, so the count of 0 at the end shows that none of them
    // was queued.
    for (const Case &c : {Case{"type 9", 9, QB_IOCTL_STATUS_INVALID_PARAMETER},
                          Case{"type 8", 8, QB_IOCTL_STATUS_INVALID_PARAMETER},
                          Case{"type 3 never pends", 3, QB_IOCTL_STATUS_SUCCESS},
                          Case{"type 4 never pends", 4, QB_IOCTL_STATUS_SUCCESS}})
    {
        auto p = wait(c.type, 0, 5);
        Reply reply = p->result();
        ASSERT_TRUE(reply.ok) << c.what;
        EXPECT_EQ(waitStatus(p->buffer()), c.expected) << c.what;
    }
    EXPECT_EQ(pendingWaits(client), 0u);
}

TEST_F(EventQueue, ADuplicateOfTheSameHandleIsRefusedWhileAnotherHandlesWaitPends)
{
    auto first = wait(QB_EVENT_STATUS_CHANGED, 0, 42);
    // Handle, type and tag are all equal to those of the first wait, which makes it a duplicate.
    // The newcomer is refused and the first wait stays pending; the same type and tag from another
    // handle are accepted further down.
    auto duplicate = wait(QB_EVENT_STATUS_CHANGED, 0, 42);
    ASSERT_TRUE(duplicate->result().ok);
    EXPECT_EQ(waitStatus(duplicate->buffer()), ULONG(QB_IOCTL_STATUS_FAILED));
    EXPECT_FALSE(first->done());

    HANDLE other = client.open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    auto theirs = wait(QB_EVENT_STATUS_CHANGED, 0, 42, other);
    EXPECT_EQ(pendingWaits(client), 2u);

    // A cancel reaches the waits of its own handle only.
    EXPECT_EQ(cancelEvent(QB_EVENT_STATUS_CHANGED, 43), ULONG(QB_IOCTL_STATUS_REFUSED)) << "another tag";
    EXPECT_EQ(cancelEvent(QB_EVENT_DEVICE_CHANGED, 42), ULONG(QB_IOCTL_STATUS_REFUSED)) << "another type";
    EXPECT_EQ(cancelEvent(QB_EVENT_STATUS_CHANGED, 42), ULONG(QB_IOCTL_STATUS_SUCCESS));
    Reply reply = first->result();
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(waitStatus(first->buffer()), ULONG(QB_IOCTL_STATUS_CANCELLED));
    EXPECT_FALSE(theirs->done());
    EXPECT_EQ(pendingWaits(client), 1u);

    // A client's signal (tag 0) ends its own waits only, and is not kept for others.
    EXPECT_EQ(cancelEvent(QB_EVENT_STATUS_CHANGED, 0), ULONG(QB_IOCTL_STATUS_REFUSED));
    // The other handle's wait is still pending here, yet the signal was refused. Had it been kept
    // like one from signalEvent, the next wait of this type from any handle would complete at
    // once.
    EXPECT_EQ(client.driver()->controlDevice->signals[QB_EVENT_STATUS_CHANGED], 0);
    // Tag 0 matches whatever tag the wait has: this ends the wait queued with tag 42, and with
    // success rather than as cancelled.
    EXPECT_EQ(cancelEvent(QB_EVENT_STATUS_CHANGED, 0, other), ULONG(QB_IOCTL_STATUS_SUCCESS));
    ASSERT_TRUE(theirs->result().ok);
    EXPECT_EQ(waitStatus(theirs->buffer()), ULONG(QB_IOCTL_STATUS_SUCCESS));
}

TEST_F(EventQueue, AWaitTimesOutAfterItsSecondsOnTheTimerAndShowsNoneLeft)
{
    plat::Clock &clock = plat::Clock::get();
    auto timed = wait(QB_EVENT_STATUS_CHANGED, 3, 9);
    auto forever = wait(5, 0, 9);
    // The wait has 3 seconds, so it must outlast the ticks at 1 and 2 and end on the third.
    // Waiting for the clock to go idle lets the timer's work finish before the count is read;
    // without it the count could pass merely because the tick had not run yet.
    for (int second = 1; second <= 2; ++second)
    {
        clock.advance(1s);
        clock.waitUntilIdle();
        EXPECT_EQ(pendingWaits(client), 2u) << "after " << second << " s";
    }
    clock.advance(1s);
    Reply reply = timed->result();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.bytes, 32u);
    EXPECT_EQ(waitStatus(timed->buffer()), ULONG(QB_IOCTL_STATUS_TIMEOUT));
    EXPECT_EQ(ctltest::as<QB_EVENT_REQUEST>(timed->buffer()).Timeout, 0u);
    // A wait without a time-out does not keep the timer going.
    clock.advance(10s);
    clock.waitUntilIdle();
    EXPECT_EQ(pendingWaits(client), 1u);
    EXPECT_FALSE(forever->done());
}

TEST_F(EventQueue, TheIoManagersCancelAndTheHandlesCleanUpEndPendingWaits)
{
    auto cancelled = wait(QB_EVENT_STATUS_CHANGED, 0, 1);
    EXPECT_TRUE(cancelled->cancel());
    Reply reply = cancelled->result();
    EXPECT_FALSE(reply.ok);
    // Here the request itself fails with the cancelled status. A cancel through the driver's own
    // request instead completes the wait successfully and puts the outcome in its buffer.
    EXPECT_EQ(reply.error, errorOf(STATUS_CANCELLED));

    HANDLE other = client.open(GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    // The driver completes into this structure and the request buffer after the handle is closed,
    // so both must stay alive until the event is signalled. The final status is read from Internal
    // because the handle can no longer be used to ask for it.
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<UCHAR> request = eventRequest(QB_EVENT_STATUS_CHANGED, 0, 2);
    EXPECT_FALSE(DeviceIoControl(other, QB_IOCTL_WAIT_EVENT, request.data(), 32, request.data(), 32, nullptr,
                                 &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    barrier(client, other);
    // Same type and tag as the wait on the other handle, so only the handle tells the clean-up
    // which of the two to end.
    auto mine = wait(QB_EVENT_STATUS_CHANGED, 0, 2);
    EXPECT_EQ(pendingWaits(client), 2u);
    client.close(other);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(overlapped.Internal), STATUS_FILE_FORCED_CLOSED);
    CloseHandle(overlapped.hEvent);
    EXPECT_EQ(pendingWaits(client), 1u);
    EXPECT_FALSE(mine->done()) << "the wait of another handle stays";
}

// The machine ends user processes before the system's shutdown, so a waiter inside the kernel
// shows what the shutdown notification does.
TEST(EventQueueShutdown, TheSystemsShutdownEndsEveryPendingWaitWithStatus2)
{
    drvtest::PelmoraMachine pc{drvtest::MachineSettings{}};
    ASSERT_TRUE(pc.boot());
    PDEVICE_OBJECT control = plat::nt::lookupDevice(L"\\DosDevices\\Pelmora");
    ASSERT_NE(control, nullptr);
    auto a = std::make_unique<drvtest::Control>(QB_IOCTL_WAIT_EVENT,
                                                eventRequest(QB_EVENT_STATUS_CHANGED, 0, 1).data(), 32, 32);
    // This wait has a time-out and the one before has none. Both must end as cancelled, so the
    // shutdown may not leave the timed one to its timer.
    auto b = std::make_unique<drvtest::Control>(QB_IOCTL_WAIT_EVENT, eventRequest(0, 30, 1).data(), 32, 32);
    a->send(control);
    b->send(control);
    ASSERT_EQ(WdfCollectionGetCount(pc.driver()->controlDevice->pendingWaits), 2u);
    const plat::nt::LeakReport &report = pc.shutdown();
    for (drvtest::Control *c : {a.get(), b.get()})
    {
        ASSERT_TRUE(c->completed());
        EXPECT_EQ(c->wait(), STATUS_SUCCESS);
        EXPECT_EQ(ctltest::statusOf({c->output(), c->output() + 32}), ULONG(QB_IOCTL_STATUS_CANCELLED));
    }
    // The two IRPs are the test's own, still held here; nothing of the driver is left.
    for (const std::string &line : report.lines)
        EXPECT_NE(line.find("tag 'Irp '"), std::string::npos) << line;
    // One line for each of the two requests that a and b still own. That is why this test looks at
    // the lines instead of asking for a clean report.
    EXPECT_EQ(report.lines.size(), 2u);
}

// Races, with requests sent from inside the kernel so that the test can stop them where it wants.
class EventQueueRaces : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(pc.boot());
        control = plat::nt::lookupDevice(L"\\DosDevices\\Pelmora");
        ASSERT_NE(control, nullptr);
        device = plat::wdf::frameworkDevice(control);
    }
    void TearDown() override
    {
        // The hooks capture locals of the test by reference. After an early exit by a failed
        // ASSERT one could still be installed, and requests completed during the shutdown would
        // call into a dead frame.
        plat::wdf::setRaceHook(nullptr);
        const plat::nt::LeakReport &report = pc.shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }
    // Every request the control device received was completed once.
    void expectAllCompleted()
    {
        // A request completed twice would push the completed count above the received one, and a
        // lost one would leave it below. The comparison holds only when no request is in flight.
        plat::wdf::DeviceIoCounts counts = plat::wdf::deviceIoCounts(device);
        EXPECT_EQ(counts.completed, counts.received);
    }

    drvtest::PelmoraMachine pc{drvtest::MachineSettings{}};
    PDEVICE_OBJECT control = nullptr;
    WDFDEVICE device = nullptr;
};

// Sends a request from a thread of its own while the test holds the control device's wait lock, and
// returns once the request is marked cancelable and waits for the lock.
class Stalled
{
  public:
    Stalled(PDEVICE_OBJECT device, PQB_CTRL_DEV_CTX ctl, ULONG code, std::vector<UCHAR> buffer)
        : request_(code, buffer.data(), static_cast<ULONG>(buffer.size()), static_cast<ULONG>(buffer.size())),
          control_(ctl)
    {
        // Must be installed before the sender starts, or the marking could be missed. It stores
        // whichever request is marked last, so no other request may be sent meanwhile.
        plat::wdf::setRaceHook([this](const char *point, WDFREQUEST request) {
            if (std::string(point) == "marking")
                seen_.store(request);
        });
        // Taken before the sender exists, so the dispatcher is certain to find the lock held and
        // stop there.
        WdfWaitLockAcquire(control_->waitLock, nullptr);
        sender_ = std::thread([this, device] { request_.send(device); });
        // Knowing the request is not enough, since the hook may run before the flag is set; a
        // cancel sent too early would not meet a cancelable request. The null test comes first
        // because the context can only be looked up from a real handle. The loop ends only for
        // requests that are marked before they need the wait lock.
        while (!seen_.load() || !(readShared(&getRequestContext(seen_.load())->flags) & QB_RQ_CANCELABLE))
            std::this_thread::yield();
        plat::wdf::setRaceHook(nullptr);
    }
    // Covers tests that leave early: destroying a thread that is still joinable ends the process,
    // and the sender uses request_, which must outlive it.
    ~Stalled()
    {
        release();
    }
    WDFREQUEST request() const
    {
        return seen_.load();
    }
    // The lock goes before the join, because the sender cannot finish while the lock is held.
    // held_ makes a second call, such as the destructor's, do nothing. Call it on the thread that
    // built the object, as that thread owns the lock.
    void release()
    {
        if (held_)
        {
            held_ = false;
            WdfWaitLockRelease(control_->waitLock);
            sender_.join();
        }
    }
    drvtest::Control &control()
    {
        return request_;
    }

  private:
    drvtest::Control request_;
    PQB_CTRL_DEV_CTX control_;
    std::atomic<WDFREQUEST> seen_{nullptr};
    std::thread sender_;
    bool held_ = true;
};

TEST_F(EventQueueRaces, ACancelBeforeTheWaitIsQueuedEndsTheWaitWhenItArrives)
{
    PQB_CTRL_DEV_CTX ctl = pc.driver()->controlDevice;
    Stalled stalled(control, ctl, QB_IOCTL_WAIT_EVENT, eventRequest(QB_EVENT_STATUS_CHANGED, 0, 1));
    // The request is cancelable but not yet on the pending list, so the cancel finds no entry to
    // remove. The wait has to notice the cancel when it is queued, or it would stay pending for
    // good.
    EXPECT_TRUE(plat::wdf::cancelRequest(stalled.request()));
    stalled.release();
    EXPECT_EQ(stalled.control().wait(), STATUS_CANCELLED);
    EXPECT_EQ(WdfCollectionGetCount(ctl->pendingWaits), 0u);
    expectAllCompleted();
}

TEST_F(EventQueueRaces, ARequestCancelledWhileTheDispatcherWorksIsCompletedOnceWithItsOutcome)
{
    PQB_CTRL_DEV_CTX ctl = pc.driver()->controlDevice;
    Stalled stalled(control, ctl, QB_IOCTL_GET_DRIVER_INFO, headerOnly(32));
    EXPECT_TRUE(plat::wdf::cancelRequest(stalled.request()));
    stalled.release();
    // Unlike a wait, this request has an answer ready once the lock is free, so the cancel does
    // not change its outcome. The version read from the output shows that the answer was delivered
    // too.
    EXPECT_EQ(stalled.control().wait(), STATUS_SUCCESS);
    ULONG version;
    std::memcpy(&version, stalled.control().output() + 8, sizeof(version));
    EXPECT_EQ(version, ULONG(QB_DRIVER_VERSION));
    expectAllCompleted();
}

// The cancel comes from another thread while the finisher takes the request out of cancellation:
// the framework reports it cancelled, and the cancel routine completes it with the stored outcome.
void cancelDuringUnmark(WDFREQUEST request, std::vector<std::thread> &threads)
{
    // Cancelling an IRP clears its cancel routine pointer before the routine is called. Once the
    // pointer is null the cancel has claimed the request, and the unmarking that follows must find
    // it cancelled. The thread may still be in the cancel routine then, so joining it is left to
    // the caller.
    PIRP irp = WdfRequestWdmGetIrp(request);
    threads.emplace_back([request] { plat::wdf::cancelRequest(request); });
    while (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
        std::this_thread::yield();
}

TEST_F(EventQueueRaces, AWaitTakenOffThePendingListAndFoundCancelledIsStillCompleted)
{
    drvtest::Control waiting(QB_IOCTL_WAIT_EVENT, eventRequest(QB_EVENT_STATUS_CHANGED, 0, 1).data(), 32, 32);
    waiting.send(control);
    ASSERT_EQ(WdfCollectionGetCount(pc.driver()->controlDevice->pendingWaits), 1u);
    std::vector<std::thread> threads;
    std::atomic<int> fired{0};
    plat::wdf::setRaceHook([&](const char *point, WDFREQUEST request) {
        // Only the first unmarking starts a cancel, but each one is counted, so the final value of
        // 1 also shows that the request was unmarked just once.
        if (std::string(point) == "unmarking" && fired.fetch_add(1) == 0)
            cancelDuringUnmark(request, threads);
    });
    signalEvent(QB_EVENT_STATUS_CHANGED, 0);
    plat::wdf::setRaceHook(nullptr);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(waiting.wait(), STATUS_SUCCESS);
    EXPECT_EQ(ctltest::statusOf({waiting.output(), waiting.output() + 32}), ULONG(QB_IOCTL_STATUS_SUCCESS));
    expectAllCompleted();
}

TEST_F(EventQueueRaces, ACancelWhileTheDispatcherCompletesLeavesTheOutcomeToTheCancelRoutine)
{
    for (ULONG code : {ULONG(QB_IOCTL_GET_DRIVER_INFO), ULONG(QB_IOCTL_FLUSH), ULONG(QB_IOCTL_WAIT_EVENT)})
    {
        // A wait of type 3 is answered at once, so the dispatcher completes it like the other two
        // requests. The previous test covers a wait that is completed from the pending list.
        std::vector<UCHAR> buffer = code == QB_IOCTL_WAIT_EVENT ? eventRequest(3, 0, 1) : headerOnly(32);
        if (code == QB_IOCTL_FLUSH)
            buffer.resize(16);
        std::vector<std::thread> threads;
        std::atomic<int> fired{0};
        plat::wdf::setRaceHook([&](const char *point, WDFREQUEST request) {
            if (std::string(point) == "unmarking" && fired.fetch_add(1) == 0)
                cancelDuringUnmark(request, threads);
        });
        drvtest::Control sent(code, buffer.data(), static_cast<ULONG>(buffer.size()),
                              static_cast<ULONG>(buffer.size()));
        sent.send(control);
        plat::wdf::setRaceHook(nullptr);
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(fired.load(), 1) << std::hex << code;
        EXPECT_EQ(sent.wait(), STATUS_SUCCESS) << std::hex << code;
    }
    // The counts belong to the device and add up over the three rounds, so one check at the end
    // covers them all.
    expectAllCompleted();
}

} // namespace
