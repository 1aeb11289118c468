// I/O queues: holding, presenting, cancelling and the state changes (start, stop, purge, drain,
// power hold).
#include "queue.h"

#include "device.h"
#include "driver.h"
#include "io_target.h"

#include "plat/fatal.h"

#include <algorithm>
#include <vector>

namespace plat::wdf
{
namespace
{
// The queues the calling thread is presenting from, innermost first: each presenting loop links its
// own entry on its stack. Plain data, so reading it takes no TLS initialisation check.
struct Presenting
{
    const Queue *queue;
    Presenting *outer;
};
[[gnu::tls_model("initial-exec")]] thread_local Presenting *t_presenting = nullptr;

// Also when a violation a test made throwing unwinds the loop.
class PresentingScope
{
  public:
    explicit PresentingScope(const Queue *queue) : entry_{queue, t_presenting}
    {
        t_presenting = &entry_;
    }
    ~PresentingScope()
    {
        t_presenting = entry_.outer;
    }
    PresentingScope(const PresentingScope &) = delete;
    PresentingScope &operator=(const PresentingScope &) = delete;

  private:
    Presenting entry_;
};

void signalEvent(WDFQUEUE, WDFCONTEXT context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// Keeps a request's memory while the framework calls out with it.
class Hold
{
  public:
    explicit Hold(Request *request) : request_(request)
    {
        request_->reference(this, Holder::Framework);
    }
    ~Hold()
    {
        request_->release(this, Holder::Framework, "the framework's hold on a request");
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    Request *request_;
};
} // namespace

Queue::Queue(Device *device, const WDF_IO_QUEUE_CONFIG &config, bool powerManaged)
    : Object(Kind::Queue, !config.DefaultQueue), device_(device), config_(config), powerManaged_(powerManaged)
{
    KeInitializeSpinLock(&ioLock_);
    InitializeListHead(&queued_);
    InitializeListHead(&owned_);
    KeInitializeEvent(&powerIdle_, NotificationEvent, TRUE);
}

bool Queue::presentingHere() const
{
    for (const Presenting *entry = t_presenting; entry; entry = entry->outer)
        if (entry->queue == this)
            return true;
    return false;
}

bool Queue::takesAsDefault(WDF_REQUEST_TYPE type) const
{
    if (manual() || config_.EvtIoDefault)
        return true;
    switch (type)
    {
    case WdfRequestTypeRead:
        return config_.EvtIoRead != nullptr;
    case WdfRequestTypeWrite:
        return config_.EvtIoWrite != nullptr;
    case WdfRequestTypeDeviceControl:
        return config_.EvtIoDeviceControl != nullptr;
    case WdfRequestTypeDeviceControlInternal:
        return config_.EvtIoInternalDeviceControl != nullptr;
    default:
        return false;
    }
}

void Queue::setHeldLocked(bool held)
{
    held_ = held;
}

void Queue::signalPowerLocked()
{
    if (stopWaiting_ == 0)
        KeSetEvent(&powerIdle_, IO_NO_INCREMENT, FALSE);
    else
        KeClearEvent(&powerIdle_);
}

void Queue::ownLocked(Request *request)
{
    request->setWhere(Request::Where::Driver);
    request->setQueue(this);
    InsertTailList(&owned_, &request->ownedLink.entry);
    ++ownedCount_;
}

void Queue::disownLocked(Request *request)
{
    RemoveEntryList(&request->ownedLink.entry);
    InitializeListHead(&request->ownedLink.entry);
    --ownedCount_;
    if (request->stopState() == Request::Stop::Pending)
    {
        --stopWaiting_;
        signalPowerLocked();
    }
    request->setStopState(Request::Stop::None);
}

Queue::Insert Queue::insert(Request *request, bool atHead, Queue *from)
{
    // A new request that finds nothing ahead of it goes to the driver under the same hold of the lock.
    // Not while a race hook watches (it is to see the request queued), and not from inside one of this
    // queue's callbacks on this thread (the presenting loop there picks it up).
    const bool direct = !from && !manual() && !presentingHere() && !raceHookInstalled();
    // A forward moves the request from the other queue's count to this one's under both locks.
    Queue *other = from && from != this ? from : nullptr;
    Queue *first = other && other < this ? other : this;
    Queue *second = other ? (first == this ? other : this) : nullptr;
    KIRQL irql = first->lockIo();
    if (second)
        KeAcquireSpinLockAtDpcLevel(&second->ioLock_);
    auto unlockBoth = [&] {
        if (second)
            KeReleaseSpinLockFromDpcLevel(&second->ioLock_);
        first->unlockIo(irql);
    };
    if (!accepting_ || dead_)
    {
        unlockBoth();
        return Insert::Refused;
    }
    if (direct && IsListEmpty(&queued_) && dispatching_ && !held_ && ownedCount_ < limit() &&
        !request->cancelFlagged())
    {
        ownLocked(request);
        unlockIo(irql);
        // A cancel from here on finds no cancel routine and is the driver's to see, as just after a
        // presentation from the queue.
        dispatch(request);
        return Insert::Queued;
    }
    if (from)
        from->disownLocked(request);
    request->setWhere(Request::Where::Queued);
    request->setQueue(this);
    if (atHead)
        InsertHeadList(&queued_, &request->link.entry);
    else
        InsertTailList(&queued_, &request->link.entry);
    ++queuedCount_;
    request->armFrameworkCancel(cancelRoutine);
    const bool cancelNow = request->cancelFlagged() && request->disarmFrameworkCancel();
    if (cancelNow)
    {
        RemoveEntryList(&request->link.entry);
        --queuedCount_;
    }
    unlockBoth();
    if (from && from != this)
    {
        from->dispatch();
    }
    if (cancelNow)
    {
        handleCancelled(request);
        afterChange();
        return Insert::Cancelled;
    }
    {
        Hold hold(request);
        racePoint("queued", request);
    }
    dispatch();
    return Insert::Queued;
}

void Queue::requestLeft(Request *request)
{
    KIRQL irql = lockIo();
    disownLocked(request);
    unlockIo(irql);
    dispatch();
}

void Queue::cancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    Request *request = Request::fromIrp(irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ScopedCurrentDriver current(request->driver());
    // Nothing else takes a queued request whose cancel routine is gone: it is still in the queue.
    Queue *queue = request->queue();
    KIRQL irql = queue->lockIo();
    RemoveEntryList(&request->link.entry);
    InitializeListHead(&request->link.entry);
    --queue->queuedCount_;
    queue->unlockIo(irql);
    queue->handleCancelled(request);
    queue->afterChange();
}

void Queue::handleCancelled(Request *request)
{
    if (config_.EvtIoCanceledOnQueue)
    {
        KIRQL irql = lockIo();
        ownLocked(request);
        unlockIo(irql);
        config_.EvtIoCanceledOnQueue(handleAs<WDFQUEUE>(), request->handleAs<WDFREQUEST>());
        return;
    }
    request->completeByFramework(STATUS_CANCELLED, 0, false);
}

Request *Queue::takeHeadLocked()
{
    for (PLIST_ENTRY entry = queued_.Flink; entry != &queued_; entry = entry->Flink)
    {
        Request *request = Request::of(entry);
        // A request whose cancel routine is gone is being cancelled; its routine removes it.
        if (!request->disarmFrameworkCancel())
            continue;
        RemoveEntryList(entry);
        InitializeListHead(entry);
        --queuedCount_;
        return request;
    }
    return nullptr;
}

void Queue::present(Request *request)
{
    Hold hold(request);
    racePoint("presenting", request);
    if (request->where() != Request::Where::Driver)
        return; // the race hook completed it
    WDFQUEUE queue = handleAs<WDFQUEUE>();
    WDFREQUEST handle = request->handleAs<WDFREQUEST>();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->irp());
    switch (request->type())
    {
    case WdfRequestTypeRead:
        if (config_.EvtIoRead)
            return config_.EvtIoRead(queue, handle, stack->Parameters.Read.Length);
        break;
    case WdfRequestTypeWrite:
        if (config_.EvtIoWrite)
            return config_.EvtIoWrite(queue, handle, stack->Parameters.Write.Length);
        break;
    case WdfRequestTypeDeviceControl:
        if (config_.EvtIoDeviceControl)
            return config_.EvtIoDeviceControl(queue, handle,
                                              stack->Parameters.DeviceIoControl.OutputBufferLength,
                                              stack->Parameters.DeviceIoControl.InputBufferLength,
                                              stack->Parameters.DeviceIoControl.IoControlCode);
        break;
    case WdfRequestTypeDeviceControlInternal:
        if (config_.EvtIoInternalDeviceControl)
            return config_.EvtIoInternalDeviceControl(queue, handle,
                                                      stack->Parameters.DeviceIoControl.OutputBufferLength,
                                                      stack->Parameters.DeviceIoControl.InputBufferLength,
                                                      stack->Parameters.DeviceIoControl.IoControlCode);
        break;
    default:
        break;
    }
    if (config_.EvtIoDefault)
        return config_.EvtIoDefault(queue, handle);
    request->completeByFramework(STATUS_INVALID_DEVICE_REQUEST, 0, true);
}

void Queue::dispatch(Request *first)
{
    if (first || (!manual() && !presentingHere()))
    {
        PresentingScope presenting(this);
        if (first)
            present(first);
        for (;;)
        {
            // Whoever queues a request after this look presents it itself, or finds this queue's
            // request still owned and leaves it to that request's completion.
            if (queuedCount_.load(std::memory_order_acquire) == 0)
                break;
            KIRQL irql = lockIo();
            Request *request = nullptr;
            if (dispatching_ && !held_ && !dead_ && ownedCount_ < limit())
                request = takeHeadLocked();
            if (request)
                ownLocked(request);
            unlockIo(irql);
            if (!request)
                break;
            present(request);
        }
    }
    afterChange();
}

bool Queue::takeChangeLocked(PFN_WDF_IO_QUEUE_STATE *callback, WDFCONTEXT *context)
{
    if (change_ == Change::None)
        return false;
    const bool met = change_ == Change::Stop ? ownedCount_ == 0 : queuedCount_ == 0 && ownedCount_ == 0;
    if (!met)
        return false;
    *callback = changeCallback_;
    *context = changeContext_;
    change_ = Change::None;
    changeCallback_ = nullptr;
    changeContext_ = nullptr;
    return true;
}

void Queue::fireChange()
{
    PFN_WDF_IO_QUEUE_STATE callback = nullptr;
    WDFCONTEXT context = nullptr;
    KIRQL irql = lockIo();
    const bool fire = takeChangeLocked(&callback, &context);
    unlockIo(irql);
    if (fire && callback)
        callback(handleAs<WDFQUEUE>(), context);
}

void Queue::setChangeLocked(const char *call, KIRQL irql, Change change, PFN_WDF_IO_QUEUE_STATE callback,
                            WDFCONTEXT context)
{
    if (change_ != Change::None)
    {
        unlockIo(irql);
        violation("%s: %s still has the callback of an earlier stop, purge or drain pending", call,
                  name().c_str());
    }
    if (!callback)
        return;
    change_ = change;
    changeCallback_ = callback;
    changeContext_ = context;
}

void Queue::start()
{
    KIRQL irql = lockIo();
    accepting_ = !dead_;
    dispatching_ = true;
    change_ = Change::None;
    changeCallback_ = nullptr;
    changeContext_ = nullptr;
    unlockIo(irql);
    dispatch();
}

void Queue::stop(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait)
{
    KEVENT done;
    if (wait)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        callback = signalEvent;
        context = &done;
    }
    KIRQL irql = lockIo();
    setChangeLocked(wait ? "WdfIoQueueStopSynchronously" : "WdfIoQueueStop", irql, Change::Stop, callback,
                    context);
    dispatching_ = false;
    accepting_ = !dead_;
    unlockIo(irql);
    afterChange();
    if (wait)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

void Queue::purge(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait, bool byFramework)
{
    KEVENT done;
    if (wait)
    {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        callback = signalEvent;
        context = &done;
    }
    std::vector<Request *> queued;
    std::vector<Request *> cancelable;
    std::vector<Request *> sent;
    KIRQL irql = lockIo();
    if (!byFramework)
        setChangeLocked(wait ? "WdfIoQueuePurgeSynchronously" : "WdfIoQueuePurge", irql, Change::Purge,
                        callback, context);
    accepting_ = false;
    while (Request *request = takeHeadLocked())
        queued.push_back(request);
    for (PLIST_ENTRY entry = owned_.Flink; entry != &owned_; entry = entry->Flink)
    {
        Request *request = Request::of(entry);
        if (request->takeDriverCancel())
        {
            request->reference(this, Holder::Framework);
            cancelable.push_back(request);
        }
        else if (request->where() == Request::Where::Sent || request->where() == Request::Where::Pended)
        {
            request->reference(this, Holder::Framework);
            sent.push_back(request);
        }
    }
    unlockIo(irql);
    for (Request *request : queued)
        handleCancelled(request);
    for (Request *request : cancelable)
    {
        request->fireDriverCancel();
        request->release(this, Holder::Framework, "WdfIoQueuePurge");
    }
    for (Request *request : sent)
    {
        request->cancelSent();
        request->release(this, Holder::Framework, "WdfIoQueuePurge");
    }
    afterChange();
    if (wait)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

void Queue::drain(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context)
{
    KIRQL irql = lockIo();
    setChangeLocked("WdfIoQueueDrain", irql, Change::Drain, callback, context);
    accepting_ = false;
    unlockIo(irql);
    dispatch();
}

WDF_IO_QUEUE_STATE Queue::state(PULONG queued, PULONG owned)
{
    KIRQL irql = lockIo();
    ULONG flags = 0;
    if (accepting_)
        flags |= WdfIoQueueAcceptRequests;
    if (dispatching_)
        flags |= WdfIoQueueDispatchRequests;
    if (queuedCount_ == 0)
        flags |= WdfIoQueueNoRequests;
    if (ownedCount_ == 0)
        flags |= WdfIoQueueDriverNoRequests;
    if (held_)
        flags |= WdfIoQueuePnpHeld;
    if (queued)
        *queued = queuedCount_;
    if (owned)
        *owned = ownedCount_;
    unlockIo(irql);
    return static_cast<WDF_IO_QUEUE_STATE>(flags);
}

std::string Queue::report()
{
    static const char *const kChange[] = {"", ", a stop's callback due", ", a purge's callback due",
                                          ", a drain's callback due"};
    std::string text = name() + " of " + device_->name() + (manual() ? " (manual)" : "") + ": ";
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    if (!KeTryToAcquireSpinLockAtDpcLevel(device_->ioLock()))
    {
        KeLowerIrql(irql);
        return text + "busy (its lock is taken)";
    }
    text += std::string(accepting_ ? "accepting" : "not accepting") +
            (dispatching_ ? ", dispatching" : ", stopped") + (held_ ? ", held for power" : "") +
            kChange[static_cast<int>(change_.load())] + ", " + std::to_string(queuedCount_.load()) +
            " queued, " + std::to_string(ownedCount_) + " with the driver (" + std::to_string(stopWaiting_) +
            " not acknowledging a stop)";
    for (PLIST_ENTRY entry = queued_.Flink; entry != &queued_; entry = entry->Flink)
        text += "\n    " + Request::of(entry)->report();
    for (PLIST_ENTRY entry = owned_.Flink; entry != &owned_; entry = entry->Flink)
        text += "\n    " + Request::of(entry)->report();
    KeReleaseSpinLockFromDpcLevel(device_->ioLock());
    KeLowerIrql(irql);
    return text;
}

NTSTATUS Queue::retrieveNext(Request **out)
{
    *out = nullptr;
    if (config_.DispatchType == WdfIoQueueDispatchParallel)
        return STATUS_INVALID_DEVICE_STATE;
    KIRQL irql = lockIo();
    if (!dispatching_ || held_)
    {
        unlockIo(irql);
        return STATUS_WDF_PAUSED;
    }
    Request *request = takeHeadLocked();
    if (request)
        ownLocked(request);
    unlockIo(irql);
    if (!request)
        return STATUS_NO_MORE_ENTRIES;
    *out = request;
    return STATUS_SUCCESS;
}

void Queue::powerHold(ULONG action)
{
    std::vector<Request *> cancelled;
    std::vector<Request *> stopping;
    KIRQL irql = lockIo();
    held_ = true;
    if (action & WdfRequestStopActionPurge)
        while (Request *request = takeHeadLocked())
            cancelled.push_back(request);
    for (PLIST_ENTRY entry = owned_.Flink; entry != &owned_; entry = entry->Flink)
    {
        Request *request = Request::of(entry);
        if (request->stopState() != Request::Stop::None)
            continue;
        request->setStopState(Request::Stop::Pending);
        ++stopWaiting_;
        if (config_.EvtIoStop)
        {
            request->reference(this, Holder::Framework);
            stopping.push_back(request);
        }
    }
    signalPowerLocked();
    unlockIo(irql);
    for (Request *request : cancelled)
        handleCancelled(request);
    for (Request *request : stopping)
    {
        if (request->where() != Request::Where::Done && request->stopState() == Request::Stop::Pending)
        {
            ULONG flags = action | (request->markedCancelable() ? WdfRequestStopRequestCancelable : 0);
            config_.EvtIoStop(handleAs<WDFQUEUE>(), request->handleAs<WDFREQUEST>(), flags);
        }
        request->release(this, Holder::Framework, "EvtIoStop");
    }
    afterChange();
}

void Queue::powerWait()
{
    checkPassive("waiting for a queue's requests to stop");
    KeWaitForSingleObject(&powerIdle_, Executive, KernelMode, FALSE, nullptr);
}

void Queue::powerResume()
{
    std::vector<Request *> resumed;
    KIRQL irql = lockIo();
    held_ = false;
    for (PLIST_ENTRY entry = owned_.Flink; entry != &owned_; entry = entry->Flink)
    {
        Request *request = Request::of(entry);
        if (request->stopState() != Request::Stop::Acknowledged)
            continue;
        request->setStopState(Request::Stop::None);
        if (config_.EvtIoResume)
        {
            request->reference(this, Holder::Framework);
            resumed.push_back(request);
        }
    }
    unlockIo(irql);
    for (Request *request : resumed)
    {
        if (request->where() != Request::Where::Done)
            config_.EvtIoResume(handleAs<WDFQUEUE>(), request->handleAs<WDFREQUEST>());
        request->release(this, Holder::Framework, "EvtIoResume");
    }
    dispatch();
}

void Queue::stopAcknowledged(Request *request, bool requeue)
{
    if (request->stopState() != Request::Stop::Pending)
        violation("WdfRequestStopAcknowledge: %s is not being stopped (only EvtIoStop acknowledges)",
                  request->name().c_str());
    if (requeue)
    {
        if (insert(request, true, this) == Insert::Refused)
            violation("WdfRequestStopAcknowledge: %s could not go back to %s, which refuses requests",
                      request->name().c_str(), name().c_str());
        return;
    }
    KIRQL irql = lockIo();
    request->setStopState(Request::Stop::Acknowledged);
    --stopWaiting_;
    signalPowerLocked();
    unlockIo(irql);
}

void Queue::beginDispose(const char *call)
{
    std::vector<Request *> queued;
    KIRQL irql = lockIo();
    dead_ = true;
    accepting_ = false;
    change_ = Change::None;
    changeCallback_ = nullptr;
    while (Request *request = takeHeadLocked())
        queued.push_back(request);
    unlockIo(irql);
    for (Request *request : queued)
        handleCancelled(request);
    device_->removeQueue(this);
}

} // namespace plat::wdf

// ---- the driver's calls ----

using namespace plat::wdf;

NTSTATUS WdfIoQueueCreate(WDFDEVICE DeviceHandle, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE *QueueHandle)
{
    checkPassive("WdfIoQueueCreate");
    Device *device = lookup<Device>(DeviceHandle, "WdfIoQueueCreate");
    if (!Config)
        plat::violation("WdfIoQueueCreate needs a queue config");
    if (QueueHandle)
        *QueueHandle = nullptr;
    if (Config->Size != sizeof(WDF_IO_QUEUE_CONFIG))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax)
        return STATUS_INVALID_PARAMETER;
    if (Config->PowerManaged < WdfFalse || Config->PowerManaged > WdfUseDefault)
        return STATUS_INVALID_PARAMETER;
    const bool anyCallback = Config->EvtIoDefault || Config->EvtIoRead || Config->EvtIoWrite ||
                             Config->EvtIoDeviceControl || Config->EvtIoInternalDeviceControl;
    if (Config->DispatchType != WdfIoQueueDispatchManual && !anyCallback)
        return STATUS_INVALID_PARAMETER;
    if (QueueAttributes && QueueAttributes->ParentObject && QueueAttributes->ParentObject != DeviceHandle)
        return STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED;
    const bool noPowerByDefault = device->filter() || device->control();
    if (device->control() && Config->PowerManaged == WdfTrue)
        return STATUS_INVALID_PARAMETER;
    const bool powerManaged =
        Config->PowerManaged == WdfTrue || (Config->PowerManaged == WdfUseDefault && !noPowerByDefault);

    WDF_OBJECT_ATTRIBUTES attributes;
    if (QueueAttributes)
        attributes = *QueueAttributes;
    else
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = DeviceHandle;
    Queue *queue = nullptr;
    NTSTATUS status = createObject<Queue>("WdfIoQueueCreate", &attributes, ParentRule::Required, &queue,
                                          [&](Queue **made, Object *) {
                                              *made = new Queue(device, *Config, powerManaged);
                                              return STATUS_SUCCESS;
                                          });
    if (!NT_SUCCESS(status))
        return status;
    if (queue->executionLevel() != WdfExecutionLevelDispatch ||
        queue->synchronizationScope() != WdfSynchronizationScopeNone)
    {
        queue->deleteTree("WdfIoQueueCreate");
        return STATUS_NOT_SUPPORTED;
    }
    status = device->addQueue(queue, Config->DefaultQueue);
    if (!NT_SUCCESS(status))
    {
        queue->deleteTree("WdfIoQueueCreate");
        return status;
    }
    if (QueueHandle)
        *QueueHandle = queue->handleAs<WDFQUEUE>();
    return STATUS_SUCCESS;
}

VOID WdfIoQueueStart(WDFQUEUE Queue)
{
    checkIrql("WdfIoQueueStart", DISPATCH_LEVEL);
    lookup<plat::wdf::Queue>(Queue, "WdfIoQueueStart")->start();
}

VOID WdfIoQueueStop(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context)
{
    checkIrql("WdfIoQueueStop", DISPATCH_LEVEL);
    lookup<plat::wdf::Queue>(Queue, "WdfIoQueueStop")->stop(StopComplete, Context, false);
}

VOID WdfIoQueueStopSynchronously(WDFQUEUE Queue)
{
    checkPassive("WdfIoQueueStopSynchronously");
    lookup<plat::wdf::Queue>(Queue, "WdfIoQueueStopSynchronously")->stop(nullptr, nullptr, true);
}

VOID WdfIoQueuePurge(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE PurgeComplete, WDFCONTEXT Context)
{
    checkIrql("WdfIoQueuePurge", DISPATCH_LEVEL);
    lookup<plat::wdf::Queue>(Queue, "WdfIoQueuePurge")->purge(PurgeComplete, Context, false, false);
}

VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue)
{
    checkPassive("WdfIoQueuePurgeSynchronously");
    lookup<plat::wdf::Queue>(Queue, "WdfIoQueuePurgeSynchronously")->purge(nullptr, nullptr, true, false);
}

VOID WdfIoQueueDrain(WDFQUEUE Queue, PFN_WDF_IO_QUEUE_STATE DrainComplete, WDFCONTEXT Context)
{
    checkIrql("WdfIoQueueDrain", DISPATCH_LEVEL);
    lookup<plat::wdf::Queue>(Queue, "WdfIoQueueDrain")->drain(DrainComplete, Context);
}

WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue, PULONG QueueRequests, PULONG DriverRequests)
{
    checkIrql("WdfIoQueueGetState", DISPATCH_LEVEL);
    return lookup<plat::wdf::Queue>(Queue, "WdfIoQueueGetState")->state(QueueRequests, DriverRequests);
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST *OutRequest)
{
    checkIrql("WdfIoQueueRetrieveNextRequest", DISPATCH_LEVEL);
    if (!OutRequest)
        plat::violation("WdfIoQueueRetrieveNextRequest without a place for the request");
    plat::wdf::Request *request = nullptr;
    NTSTATUS status =
        lookup<plat::wdf::Queue>(Queue, "WdfIoQueueRetrieveNextRequest")->retrieveNext(&request);
    *OutRequest = request ? request->handleAs<WDFREQUEST>() : nullptr;
    return status;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue)
{
    checkIrql("WdfIoQueueGetDevice", DISPATCH_LEVEL);
    return lookup<plat::wdf::Queue>(Queue, "WdfIoQueueGetDevice")->device()->handleAs<WDFDEVICE>();
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST RequestHandle, WDFQUEUE DestinationQueue)
{
    checkIrql("WdfRequestForwardToIoQueue", DISPATCH_LEVEL);
    Request *request = lookup<Request>(RequestHandle, "WdfRequestForwardToIoQueue");
    Queue *destination = lookup<Queue>(DestinationQueue, "WdfRequestForwardToIoQueue");
    Queue *source = request->queue();
    if (request->origin() != Request::Origin::Received || !source || source == destination ||
        destination->device() != request->device() || request->where() != Request::Where::Driver ||
        request->markedCancelable())
        return STATUS_INVALID_DEVICE_REQUEST;
    return destination->insert(request, false, source) == Queue::Insert::Refused ? STATUS_WDF_BUSY
                                                                                 : STATUS_SUCCESS;
}

NTSTATUS WdfRequestRequeue(WDFREQUEST RequestHandle)
{
    checkIrql("WdfRequestRequeue", DISPATCH_LEVEL);
    Request *request = lookup<Request>(RequestHandle, "WdfRequestRequeue");
    Queue *queue = request->queue();
    if (request->origin() != Request::Origin::Received || !queue ||
        request->where() != Request::Where::Driver || request->markedCancelable())
        return STATUS_INVALID_DEVICE_REQUEST;
    return queue->insert(request, true, queue) == Queue::Insert::Refused ? STATUS_WDF_BUSY : STATUS_SUCCESS;
}

VOID WdfRequestStopAcknowledge(WDFREQUEST RequestHandle, BOOLEAN Requeue)
{
    checkIrql("WdfRequestStopAcknowledge", DISPATCH_LEVEL);
    Request *request = lookup<Request>(RequestHandle, "WdfRequestStopAcknowledge");
    Queue *queue = request->queue();
    const Request::Where where = request->where();
    // A request the driver sent below may stay there (acknowledged); only one in hand goes back.
    const bool owned = where == Request::Where::Driver ||
                       (!Requeue && (where == Request::Where::Sent || where == Request::Where::Pended));
    if (!queue || !owned)
        plat::violation("WdfRequestStopAcknowledge: %s is not a request the driver holds from a queue",
                        request->name().c_str());
    queue->stopAcknowledged(request, Requeue != FALSE);
}
