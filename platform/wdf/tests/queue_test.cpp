// I/O queues: holding and retrieving, presenting by dispatch type, stop, purge, drain and their
// callbacks, cancellation of queued requests, and the rules of forwarding.
#include "device_test_support.h"

#include "plat/wdf/objects.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

using namespace devtest;
using ::testing::ElementsAre;

namespace
{

// Requests the filter handed to the test (presented, not completed), in arrival order.
std::vector<WDFREQUEST> &kept()
{
    static std::vector<WDFREQUEST> requests;
    return requests;
}

WDFQUEUE manualQueue(WDFDEVICE device, int index = 0)
{
    return filterContext(device)->manual[index];
}

void forwardToFirstManualQueue(WDFQUEUE queue, WDFREQUEST request)
{
    NTSTATUS status = WdfRequestForwardToIoQueue(request, manualQueue(WdfIoQueueGetDevice(queue)));
    if (!NT_SUCCESS(status))
        WdfRequestComplete(request, status);
}

NTSTATUS parallelAndManual(WDFDEVICE device)
{
    NTSTATUS status = makeParallelQueues(device);
    return NT_SUCCESS(status) ? makeManualQueues(device) : status;
}

struct QueueTest : FilterTest
{
    std::vector<std::unique_ptr<SentIrp>> sent;

    QueueTest()
    {
        kept().clear();
        behaviour().afterCreate = parallelAndManual;
        behaviour().onIoctl = forwardToFirstManualQueue;
    }

    void TearDown() override
    {
        if (device && !removed)
            remove();
        sent.clear(); // the IRPs go before the leak check
        FilterTest::TearDown();
    }

    SentIrp &sendIoctl()
    {
        sent.push_back(std::make_unique<SentIrp>());
        SentIrp &irp = *sent.back();
        irp.prepare(top, IRP_MJ_DEVICE_CONTROL)->Parameters.DeviceIoControl.IoControlCode = 0x2d1400;
        irp.call(top);
        return irp;
    }

    WDF_IO_QUEUE_STATE state(WDFQUEUE queue, ULONG *queued = nullptr, ULONG *owned = nullptr)
    {
        return WdfIoQueueGetState(queue, queued, owned);
    }
};

TEST_F(QueueTest, AManualQueueGivesItsRequestsBackInOrderAndNoMoreEntriesWhenEmpty)
{
    addAndStart();
    WDFQUEUE queue = manualQueue(device);
    WDFREQUEST request = reinterpret_cast<WDFREQUEST>(1);
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(request, nullptr);
    SentIrp &first = sendIoctl();
    SentIrp &second = sendIoctl();
    ULONG queued = 0, owned = 0;
    EXPECT_TRUE(WDF_IO_QUEUE_READY(state(queue, &queued, &owned)));
    EXPECT_EQ(queued, 2u);
    EXPECT_EQ(owned, 0u);
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(state(filterContext(device)->ioctl))); // forwarding left nothing there

    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestWdmGetIrp(request), first.irp);
    EXPECT_EQ(WdfRequestGetIoQueue(request), queue);
    WDFREQUEST next;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &next), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestWdmGetIrp(next), second.irp);
    state(queue, &queued, &owned);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(owned, 2u);
    EXPECT_FALSE(state(queue) & WdfIoQueueDriverNoRequests);

    WdfRequestCompleteWithInformation(next, STATUS_SUCCESS, 12);
    WdfRequestComplete(request, STATUS_DEVICE_BUSY);
    EXPECT_EQ(first.wait(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(second.wait(), STATUS_SUCCESS);
    EXPECT_EQ(second.information, 12u);
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(state(queue)));
    EXPECT_EQ(counts().received, 2u);
    EXPECT_EQ(counts().completed, 2u);
}

void noteCallback(WDFQUEUE, WDFCONTEXT context)
{
    note(static_cast<const char *>(context));
}

TEST_F(QueueTest, PurgeCancelsWhatIsQueuedAndRefusesNewRequestsUntilTheQueueIsStarted)
{
    addAndStart();
    WDFQUEUE queue = manualQueue(device);
    SentIrp &first = sendIoctl();
    SentIrp &second = sendIoctl();
    clearTrace();
    WdfIoQueuePurge(queue, noteCallback, const_cast<char *>("purged"));
    EXPECT_EQ(first.wait(), STATUS_CANCELLED);
    EXPECT_EQ(second.wait(), STATUS_CANCELLED);
    EXPECT_THAT(traced(), ElementsAre("purged"));
    EXPECT_TRUE(WDF_IO_QUEUE_PURGED(state(queue)));

    EXPECT_EQ(sendIoctl().wait(), STATUS_WDF_BUSY); // the forward is refused
    WdfIoQueueStart(queue);
    EXPECT_TRUE(WDF_IO_QUEUE_READY(state(queue)));
    SentIrp &accepted = sendIoctl();
    EXPECT_FALSE(accepted.completed);
    WDFREQUEST request;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_SUCCESS);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(accepted.wait(), STATUS_SUCCESS);
}

TEST_F(QueueTest, APurgedDispatchQueueCompletesTheIoManagersRequestsInvalidDeviceState)
{
    addAndStart();
    WdfIoQueuePurgeSynchronously(filterContext(device)->ioctl);
    EXPECT_EQ(sendIoctl().wait(), STATUS_INVALID_DEVICE_STATE);
    WdfIoQueueStart(filterContext(device)->ioctl);
    SentIrp &accepted = sendIoctl();
    EXPECT_FALSE(accepted.completed);
    WDFREQUEST request;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manualQueue(device), &request), STATUS_SUCCESS);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(accepted.wait(), STATUS_SUCCESS);
}

TEST_F(QueueTest, TheStopCallbackRunsWhenTheDriverOwnsNoRequestOfTheQueueAnyMore)
{
    addAndStart();
    WDFQUEUE queue = manualQueue(device);
    SentIrp &owned = sendIoctl();
    WDFREQUEST request;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_SUCCESS);
    clearTrace();
    WdfIoQueueStop(queue, noteCallback, const_cast<char *>("stopped"));
    EXPECT_TRUE(traced().empty());
    EXPECT_TRUE(WDF_IO_QUEUE_STOPPED(state(queue)));
    SentIrp &held = sendIoctl(); // a stopped queue still accepts
    ULONG queued = 0;
    state(queue, &queued);
    EXPECT_EQ(queued, 1u);
    WDFREQUEST none;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(queue, &none), STATUS_WDF_PAUSED);

    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_THAT(traced(), ElementsAre("stopped"));
    EXPECT_EQ(owned.wait(), STATUS_SUCCESS);

    WdfIoQueueStart(queue);
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestWdmGetIrp(request), held.irp);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(held.wait(), STATUS_SUCCESS);
    EXPECT_THAT(traced(), ElementsAre("stopped")); // once
}

TEST_F(QueueTest, AStopOnAnIdleQueueCallsBackAtOnce)
{
    addAndStart();
    clearTrace();
    WdfIoQueueStop(manualQueue(device), noteCallback, const_cast<char *>("stopped"));
    EXPECT_THAT(traced(), ElementsAre("stopped"));
}

TEST_F(QueueTest, AStateChangeWhileAnotherCallbackIsPendingIsAViolation)
{
    addAndStart();
    sendIoctl();
    WDFREQUEST request;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manualQueue(device), &request), STATUS_SUCCESS);
    WdfIoQueueStop(manualQueue(device), noteCallback, const_cast<char *>("stopped"));
    EXPECT_DEATH(WdfIoQueuePurge(manualQueue(device), nullptr, nullptr),
                 "earlier stop, purge or drain pending");
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// Presented with each dispatch type: a sequential queue one at a time, a parallel one up to its
// limit; completing a request presents the next one.
TEST_F(QueueTest, ASequentialQueuePresentsOneRequestAtATimeAndAParallelOneUpToItsLimit)
{
    struct Case
    {
        WDF_IO_QUEUE_DISPATCH_TYPE type;
        ULONG limit;
        size_t presentedAtOnce;
    };
    static Case current;
    for (Case c : {Case{WdfIoQueueDispatchSequential, 0, 1}, Case{WdfIoQueueDispatchParallel, 2, 2},
                   Case{WdfIoQueueDispatchParallel, (ULONG)-1, 4}})
    {
        SCOPED_TRACE(c.presentedAtOnce);
        current = c;
        kept().clear();
        behaviour().afterCreate = [](WDFDEVICE device) {
            WDF_IO_QUEUE_CONFIG config;
            WDF_IO_QUEUE_CONFIG_INIT(&config, current.type);
            if (current.type == WdfIoQueueDispatchParallel)
                config.Settings.Parallel.NumberOfPresentedRequests = current.limit;
            config.EvtIoDeviceControl = filterIoctl;
            NTSTATUS status =
                WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &filterContext(device)->ioctl);
            if (!NT_SUCCESS(status))
                return status;
            return WdfDeviceConfigureRequestDispatching(device, filterContext(device)->ioctl,
                                                        WdfRequestTypeDeviceControl);
        };
        behaviour().onIoctl = [](WDFQUEUE, WDFREQUEST request) { kept().push_back(request); };
        removed = false;
        addAndStart();
        for (int i = 0; i < 4; ++i)
            sendIoctl();
        EXPECT_EQ(kept().size(), c.presentedAtOnce);
        for (size_t i = 0; i < 4; ++i)
        {
            ASSERT_LT(i, kept().size());
            WdfRequestComplete(kept()[i], STATUS_SUCCESS);
            if (i == 0)
            {
                EXPECT_EQ(kept().size(), std::min<size_t>(c.presentedAtOnce + 1, 4));
            }
        }
        for (auto &irp : sent)
            EXPECT_EQ(irp->wait(), STATUS_SUCCESS);
        remove();
        sent.clear();
    }
}

TEST_F(QueueTest, ACancelledQueuedRequestIsCompletedCancelledOrGivenToEvtIoCanceledOnQueue)
{
    static WDFREQUEST s_request;
    behaviour().afterCreate = [](WDFDEVICE device) {
        NTSTATUS status = parallelAndManual(device);
        if (!NT_SUCCESS(status))
            return status;
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        config.EvtIoCanceledOnQueue = [](WDFQUEUE, WDFREQUEST request) {
            note("canceled on queue");
            WdfRequestCompleteWithInformation(request, STATUS_CANCELLED, 99);
        };
        return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &filterContext(device)->manual[1]);
    };
    static int s_target;
    behaviour().onIoctl = [](WDFQUEUE queue, WDFREQUEST request) {
        s_request = request;
        if (!NT_SUCCESS(
                WdfRequestForwardToIoQueue(request, manualQueue(WdfIoQueueGetDevice(queue), s_target))))
            WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    };
    addAndStart();
    s_target = 0;
    SentIrp &plain = sendIoctl();
    EXPECT_TRUE(plat::wdf::cancelRequest(s_request));
    EXPECT_EQ(plain.wait(), STATUS_CANCELLED);
    EXPECT_TRUE(traced().empty() || traced().back() != "canceled on queue");

    s_target = 1;
    SentIrp &withCallback = sendIoctl();
    clearTrace();
    EXPECT_TRUE(plat::wdf::cancelRequest(s_request));
    EXPECT_EQ(withCallback.wait(), STATUS_CANCELLED);
    EXPECT_EQ(withCallback.information, 99u);
    EXPECT_THAT(traced(), ElementsAre("canceled on queue"));
    EXPECT_EQ(counts().completed, 2u);
}

TEST_F(QueueTest, ARequestCancelledBeforeItReachesAnIdleQueueIsCompletedCancelledNotPresented)
{
    behaviour().onIoctl = [](WDFQUEUE, WDFREQUEST request) { kept().push_back(request); };
    addAndStart();
    // The parallel queue is idle: nothing ahead of the request, nothing of the driver's in hand.
    sent.push_back(std::make_unique<SentIrp>());
    SentIrp &cancelled = *sent.back();
    cancelled.prepare(top, IRP_MJ_DEVICE_CONTROL)->Parameters.DeviceIoControl.IoControlCode = 0x2d1400;
    cancelled.irp->Cancel = TRUE;
    cancelled.call(top);
    EXPECT_TRUE(kept().empty());
    for (WDFREQUEST request : kept())
        WdfRequestComplete(request, STATUS_SUCCESS);
    kept().clear();
    EXPECT_EQ(cancelled.wait(), STATUS_CANCELLED);
    // The next one goes to the driver as usual.
    SentIrp &plain = sendIoctl();
    ASSERT_EQ(kept().size(), 1u);
    WdfRequestComplete(kept()[0], STATUS_SUCCESS);
    EXPECT_EQ(plain.wait(), STATUS_SUCCESS);
    EXPECT_EQ(counts().completed, 2u);
}

TEST_F(QueueTest, ForwardingFollowsTheFrameworksRules)
{
    static NTSTATUS s_toSame, s_cancelable, s_otherDevice, s_good;
    static WDFQUEUE s_foreign;
    behaviour().onIoctl = [](WDFQUEUE queue, WDFREQUEST request) {
        WDFQUEUE held = manualQueue(WdfIoQueueGetDevice(queue));
        s_toSame = WdfRequestForwardToIoQueue(request, queue);
        WdfRequestMarkCancelableEx(request, [](WDFREQUEST r) { WdfRequestComplete(r, STATUS_CANCELLED); });
        s_cancelable = WdfRequestForwardToIoQueue(request, held);
        WdfRequestUnmarkCancelable(request);
        s_otherDevice = WdfRequestForwardToIoQueue(request, s_foreign);
        s_good = WdfRequestForwardToIoQueue(request, held);
    };
    addAndStart();
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(host.driver(), &SDDL_DEVOBJ_SYS_ALL);
    WDFDEVICE control;
    ASSERT_EQ(WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &control), STATUS_SUCCESS);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    ASSERT_EQ(WdfIoQueueCreate(control, &config, WDF_NO_OBJECT_ATTRIBUTES, &s_foreign), STATUS_SUCCESS);

    SentIrp &irp = sendIoctl();
    EXPECT_EQ(s_toSame, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s_cancelable, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s_otherDevice, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(s_good, STATUS_SUCCESS);
    WDFREQUEST request;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manualQueue(device), &request), STATUS_SUCCESS);
    // Back to its own queue's head with a requeue.
    EXPECT_EQ(WdfRequestRequeue(request), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manualQueue(device), &request), STATUS_SUCCESS);
    EXPECT_EQ(WdfRequestWdmGetIrp(request), irp.irp);
    WdfRequestComplete(request, STATUS_SUCCESS);
    EXPECT_EQ(irp.wait(), STATUS_SUCCESS);
    WdfObjectDelete(control);
}

TEST_F(QueueTest, DrainDeliversWhatIsQueuedRefusesNewRequestsAndCallsBackWhenAllAreDone)
{
    static WDFQUEUE s_sequential;
    behaviour().afterCreate = [](WDFDEVICE device) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchSequential);
        config.EvtIoDeviceControl = filterIoctl;
        NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &s_sequential);
        if (!NT_SUCCESS(status))
            return status;
        return WdfDeviceConfigureRequestDispatching(device, s_sequential, WdfRequestTypeDeviceControl);
    };
    behaviour().onIoctl = [](WDFQUEUE, WDFREQUEST request) { kept().push_back(request); };
    addAndStart();
    SentIrp &first = sendIoctl();
    SentIrp &second = sendIoctl();
    ASSERT_EQ(kept().size(), 1u);
    clearTrace();
    WdfIoQueueDrain(s_sequential, noteCallback, const_cast<char *>("drained"));
    EXPECT_EQ(sendIoctl().wait(), STATUS_INVALID_DEVICE_STATE);
    WdfRequestComplete(kept()[0], STATUS_SUCCESS);
    ASSERT_EQ(kept().size(), 2u); // the queued one is still delivered
    EXPECT_TRUE(traced().empty());
    WdfRequestComplete(kept()[1], STATUS_SUCCESS);
    EXPECT_THAT(traced(), ElementsAre("drained"));
    EXPECT_TRUE(WDF_IO_QUEUE_DRAINED(WdfIoQueueGetState(s_sequential, nullptr, nullptr)));
    EXPECT_EQ(first.wait(), STATUS_SUCCESS);
    EXPECT_EQ(second.wait(), STATUS_SUCCESS);
}

TEST_F(QueueTest, StopSynchronouslyWaitsForTheDriversRequests)
{
    addAndStart();
    SentIrp &irp = sendIoctl();
    WDFREQUEST request;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(manualQueue(device), &request), STATUS_SUCCESS);
    std::atomic<bool> returned{false};
    std::thread stopper = clock.spawn([&] {
        WdfIoQueueStopSynchronously(manualQueue(device));
        returned = true;
    });
    clock.waitUntilIdle();
    EXPECT_FALSE(returned);
    WdfRequestComplete(request, STATUS_SUCCESS);
    stopper.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(irp.wait(), STATUS_SUCCESS);
}

// A purge also cancels what the driver owns from the queue: a request marked cancelable gets its
// EvtRequestCancel, a request sent below is cancelled there; the callback waits for both.
TEST_F(QueueTest, PurgeCancelsTheDriversCancelableAndSentRequestsOfTheQueue)
{
    static int s_arrivals;
    s_arrivals = 0;
    behaviour().onIoctl = [](WDFQUEUE queue, WDFREQUEST request) {
        if (s_arrivals++ == 0)
        {
            WdfRequestMarkCancelableEx(request, [](WDFREQUEST request) {
                note("EvtRequestCancel");
                WdfRequestComplete(request, STATUS_CANCELLED);
            });
            return;
        }
        WdfRequestFormatRequestUsingCurrentType(request);
        WdfRequestSetCompletionRoutine(
            request,
            [](WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT) {
                note("sent one back");
                WdfRequestComplete(request, params->IoStatus.Status);
            },
            nullptr);
        if (!WdfRequestSend(request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(queue)), WDF_NO_SEND_OPTIONS))
            WdfRequestComplete(request, WdfRequestGetStatus(request));
    };
    addAndStart();
    disk->mode = LowerDisk::Mode::Held;
    SentIrp &cancelable = sendIoctl();
    SentIrp &sentBelow = sendIoctl();
    ULONG owned = 0;
    state(filterContext(device)->ioctl, nullptr, &owned);
    EXPECT_EQ(owned, 2u);
    clearTrace();
    WdfIoQueuePurge(filterContext(device)->ioctl, noteCallback, const_cast<char *>("purged"));
    EXPECT_EQ(cancelable.wait(), STATUS_CANCELLED);
    EXPECT_EQ(sentBelow.wait(), STATUS_CANCELLED);
    EXPECT_THAT(traced(), ElementsAre("EvtRequestCancel", "sent one back", "purged"));
    WdfIoQueueStart(filterContext(device)->ioctl);
}

TEST_F(QueueTest, DeletingAQueueTheFrameworkOwnsIsAViolationAndDeletingAnotherCancelsWhatItHolds)
{
    addAndStart();
    EXPECT_DEATH(WdfObjectDelete(filterContext(device)->ioctl), "belongs to the framework");
    SentIrp &irp = sendIoctl();
    WdfObjectDelete(manualQueue(device));
    EXPECT_EQ(irp.wait(), STATUS_CANCELLED);
}

} // namespace

namespace
{

TEST_F(QueueTest, TheHostsReportNamesEachQueuedAndLentRequestOfAStoppedQueue)
{
    addAndStart();
    WDFQUEUE queue = manualQueue(device);
    SentIrp &first = sendIoctl();
    SentIrp &second = sendIoctl();
    WDFREQUEST lent;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &lent), STATUS_SUCCESS);
    WdfIoQueueStop(queue, nullptr, nullptr);

    std::vector<std::string> lines = plat::wdf::describeIo();
    auto line = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("(manual)") != std::string::npos && l.find("1 queued") != std::string::npos;
    });
    ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_THAT(*line, ::testing::HasSubstr("accepting, stopped, 1 queued, 1 with the driver"));
    EXPECT_THAT(*line, ::testing::HasSubstr("queued: major 0x0E minor 0x00 code 0x002D1400"));
    EXPECT_THAT(*line, ::testing::HasSubstr("with the driver: major 0x0E minor 0x00 code 0x002D1400"));

    WdfRequestComplete(lent, STATUS_SUCCESS);
    WdfIoQueueStart(queue);
    WDFREQUEST next;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &next), STATUS_SUCCESS);
    WdfRequestComplete(next, STATUS_SUCCESS);
    EXPECT_EQ(first.wait(), STATUS_SUCCESS);
    EXPECT_EQ(second.wait(), STATUS_SUCCESS);
}

} // namespace
