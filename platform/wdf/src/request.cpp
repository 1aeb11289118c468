// Framework requests: completion, cancellation, sending and buffers, and the race hook.
#include "request.h"

#include "device.h"
#include "driver.h"
#include "io_target.h"
#include "queue.h"

#include "devioctl.h"
#include "plat/fatal.h"
#include "plat/immortal.h"
#include "plat/wdf/io.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace plat::wdf
{
namespace
{
// releaseFormatResources frees the system buffer under this tag, so whoever allocates
// resources_.systemBuffer must use the same one.
constexpr ULONG kBufferTag = 'bRxF'; // "FxRb"

// The lock guards the hook alone. It is held to swap or copy the hook, not while the hook runs.
struct HookSlot
{
    std::mutex lock;
    RaceHook hook;
};
HookSlot &hookSlot()
{
    return immortal<HookSlot>();
}

// Each text is worded to follow "is" in the violation messages, as in "is in a queue, not owned by
// the driver". The switch has no default; a value outside the enum falls through to the "?".
const char *whereName(Request::Where where)
{
    switch (where)
    {
    case Request::Where::Idle:
        return "not sent";
    case Request::Where::Queued:
        return "in a queue";
    case Request::Where::Driver:
        return "owned by the driver";
    case Request::Where::Pended:
        return "kept by a stopped I/O target";
    case Request::Where::Sent:
        return "sent to an I/O target";
    case Request::Where::Done:
        return "completed";
    }
    return "?";
}

// The two lowest bits of a control code give its transfer method: 0 buffered, 1 in-direct, 2
// out-direct, 3 neither. For example 0x222003 & 3 is 3, METHOD_NEITHER.
ULONG methodOf(ULONG code)
{
    return code & 3;
}
} // namespace

// Mirrors whether the slot holds a hook, so that this can be tested without taking the slot's
// lock.
std::atomic<bool> g_raceHookInstalled{false};

// Returns the hook that was installed before, so a caller can put it back. An empty hook removes
// the current one and clears the flag.
RaceHook setRaceHook(RaceHook hook)
{
    std::lock_guard<std::mutex> guard(hookSlot().lock);
    RaceHook previous = std::move(hookSlot().hook);
    hookSlot().hook = std::move(hook);
    // Stored while the lock is still held, so two threads setting hooks cannot leave the flag
    // disagreeing with the slot.
    g_raceHookInstalled.store(static_cast<bool>(hookSlot().hook), std::memory_order_release);
    return previous;
}

// Copies the hook under the lock and calls the copy outside it, so a hook may itself call
// setRaceHook without a deadlock. A hook that has just been replaced can therefore still be
// running on another thread.
void callRaceHook(const char *point, Request *request)
{
    RaceHook hook;
    {
        std::lock_guard<std::mutex> guard(hookSlot().lock);
        hook = hookSlot().hook;
    }
    // The hook may have been removed since the caller decided to come here.
    if (hook)
        hook(point, request->handleAs<WDFREQUEST>());
}

// The framework's types have the numbers of the major functions up to IRP_MJ_PNP, so a cast is
// enough: IRP_MJ_READ, 3, becomes WdfRequestTypeRead, 3. Anything above becomes
// WdfRequestTypeOther.
WDF_REQUEST_TYPE requestTypeOf(UCHAR majorFunction)
{
    return majorFunction <= IRP_MJ_PNP ? static_cast<WDF_REQUEST_TYPE>(majorFunction) : WdfRequestTypeOther;
}

// A received request starts out as the driver's. Its type is taken once from the current stack
// location, so the later switches on type_ need not look at the IRP again.
Request::Request(Device *device, PIRP irp)
    : Object(Kind::Request, false), origin_(Origin::Received), device_(device), irp_(irp),
      where_(Where::Driver)
{
    type_ = requestTypeOf(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    // Both links start out pointing at themselves, which is the empty state of a LIST_ENTRY; the
    // back pointer leads from a link found on a list to its request.
    InitializeListHead(&link.entry);
    link.request = this;
    InitializeListHead(&ownedLink.entry);
    ownedLink.request = this;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
}

// A created request belongs to no device and starts idle, the state prepareFormat, reuse and send
// demand. ownsIrp decides whether dispose frees the IRP.
Request::Request(PIRP irp, bool ownsIrp)
    : Object(Kind::Request, true), origin_(Origin::Created), irp_(irp), ownsIrp_(ownsIrp), where_(Where::Idle)
{
    InitializeListHead(&link.entry);
    link.request = this;
    InitializeListHead(&ownedLink.entry);
    ownedLink.request = this;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
}

// The slot is filled by markCancelable and armFrameworkCancel just before they set a cancel
// routine. Use this only on an IRP that went through one of them, as a cancel routine does.
Request *Request::fromIrp(PIRP irp)
{
    return static_cast<Request *>(irp->Tail.Overlay.DriverContext[3]);
}

std::string Request::report() const
{
    // Indexed by the numeric value of where(), so the entries must keep the order of the
    // enumerators of Request::Where.
    static const char *const kWhere[] = {"idle",       "queued", "with the driver", "kept by its target",
                                         "sent below", "done"};
    std::string text = name() + " " + kWhere[static_cast<int>(where())];
    // A completed request has given up its IRP, and a newly allocated IRP has no current stack
    // location yet: with a StackCount of 1 its CurrentLocation is 2. Reading the location then
    // would go past the array.
    if (!irp_ || irp_->CurrentLocation > irp_->StackCount)
        return text;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
    char detail[160];
    // The returned length is where the next part is appended, over the terminator. The fixed part
    // takes 23 characters and the longest addition 31, so 160 is ample and the remaining size
    // cannot wrap.
    int length = std::snprintf(detail, sizeof(detail), ": major 0x%02X minor 0x%02X", stack->MajorFunction,
                               stack->MinorFunction);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL)
        std::snprintf(detail + length, sizeof(detail) - length, " code 0x%08X",
                      static_cast<unsigned>(stack->Parameters.DeviceIoControl.IoControlCode));
    else if (stack->MajorFunction == IRP_MJ_SCSI && stack->Parameters.Scsi.Srb)
    {
        // The block as Windows lays it out: the function at byte 2, the command at byte 72.
        auto srb = reinterpret_cast<const UCHAR *>(stack->Parameters.Scsi.Srb);
        std::snprintf(detail + length, sizeof(detail) - length, " SRB function 0x%02X command 0x%02X", srb[2],
                      srb[72]);
    }
    return text + detail;
}

// Moves the request's reference from one queue to another; null only gives up the old one. The
// request's own address is the key of the reference, so both calls must pass `this`.
void Request::setQueue(Queue *queue)
{
    if (queue == queue_)
        return;
    // The new queue is referenced before the old one is released, and queue_ already holds its new
    // value by then, so the request does not point at a queue it has no reference on.
    if (queue)
        queue->reference(this, Holder::Framework);
    Queue *previous = queue_;
    queue_ = queue;
    if (previous)
        previous->release(this, Holder::Framework, "a request leaving its queue");
}

// The common precondition of calls that work on a received request's IRP. It only looks at the
// state and reserves nothing, so a caller that ends the ownership still needs its own atomic step,
// as in complete and forget.
void Request::checkOwned(const char *call)
{
    if (origin_ != Origin::Received)
        violation("%s: %s was created by the driver", call, name().c_str());
    Where where = this->where();
    if (where != Where::Driver)
        violation("%s: %s is %s, not owned by the driver", call, name().c_str(), whereName(where));
}

// ---- completion ----

void Request::complete(const char *call, NTSTATUS status, ULONG_PTR information)
{
    // The checks up to the race point give each misuse its own message; the exchange after it is
    // what settles which caller completes the request.
    if (origin_ != Origin::Received)
        violation("%s: %s was created by the driver; the driver deletes it, it does not complete it", call,
                  name().c_str());
    Where where = this->where();
    // Tested before the general ownership check, so that a second completion is reported as one.
    if (where == Where::Done)
        violation("%s: %s was already completed", call, name().c_str());
    if (where != Where::Driver)
        violation("%s: %s is %s; the driver may only complete a request it owns", call, name().c_str(),
                  whereName(where));
    int cancel = cancelState_.load(std::memory_order_acquire);
    // Tested as a bit, because fireDriverCancel may have added kDeferred to it.
    if (cancel & kMarking)
        violation("%s: %s is being marked cancelable at the same time", call, name().c_str());
    // kFired passes all these checks: fireDriverCancel sets it before calling EvtRequestCancel,
    // and that callback is then free to complete the request.
    if (cancel == kCancelable)
    {
        // Cancelling an IRP takes its cancel routine out. A routine still in place means the
        // driver did not unmark the request; an empty slot means a cancel has claimed it and the
        // callback is on its way.
        if (__atomic_load_n(&irp_->CancelRoutine, __ATOMIC_SEQ_CST))
            violation("%s: %s is still marked cancelable; WdfRequestUnmarkCancelable must come first", call,
                      name().c_str());
        violation("%s: %s was cancelled and its EvtRequestCancel is about to run; completing it is "
                  "EvtRequestCancel's",
                  call, name().c_str());
    }
    // STATUS_PENDING says that the result is still to come, so it cannot be the final status of an
    // IRP.
    if (status == STATUS_PENDING)
        violation("%s: %s completed with STATUS_PENDING", call, name().c_str());
    racePoint("completing", this);
    // Two threads may both have passed the checks above. One of them moves the state from Driver
    // to Done and goes on; the other fails here, before it can touch the IRP.
    Where expected = Where::Driver;
    if (!where_.compare_exchange_strong(expected, Where::Done))
        violation("%s: %s was completed twice at the same time", call, name().c_str());
    finishReceived(status, information, false, true);
}

// Completes from whatever state the request is in, without the driver's ownership rules; only a
// second completion is an error. `owned` tells whether the request's queue counts it as the
// driver's and must be told that it left.
void Request::completeByFramework(NTSTATUS status, ULONG_PTR information, bool owned)
{
    Where previous = where_.exchange(Where::Done);
    PLAT_CHECK(previous != Where::Done, "the framework completed %s twice", name().c_str());
    // The cancel state is overwritten, not checked, so a caller must already have dealt with a
    // cancel routine that could still run.
    cancelState_.store(kNotCancelable);
    finishReceived(status, information, false, owned);
}

void Request::forget(PDEVICE_OBJECT target, const char *call)
{
    Where expected = Where::Driver;
    // When the exchange fails it writes the real state into `expected`, and that is what the
    // message names.
    if (!where_.compare_exchange_strong(expected, Where::Done))
        violation("%s: %s is %s, not owned by the driver", call, name().c_str(), whereName(expected));
    PIRP irp = irp_;
    // An unformatted request lets the target reuse the current stack location. A formatted one has
    // its next location filled in already, and skipping would lose it.
    if (!formatted_)
        IoSkipCurrentIrpStackLocation(irp);
    // The IRP is the target's from here on; it completes to its originator.
    IoCallDriver(target, irp);
    // With `forgotten` set, the status and information are not used and the IRP is not touched;
    // only the request's own bookkeeping is closed.
    finishReceived(STATUS_SUCCESS, 0, true, true);
}

// The common end of a received request, reached from complete, completeByFramework and forget once
// the state is Done. It parts with the IRP, deletes the object, tells the queue, and then leaves
// the device.
void Request::finishReceived(NTSTATUS status, ULONG_PTR information, bool forgotten, bool owned)
{
    // The address of this local is a key unique to the call. The reference keeps the request
    // usable after deleteTree, for requestLeft and setQueue.
    char tag = 0;
    reference(&tag, Holder::Framework);
    Device *device = device_;
    Queue *queue = queue_;
    PIRP irp = irp_;
    // Cleared before the IRP goes, since it may be freed on completion; report and cancelRequest
    // test for the null.
    irp_ = nullptr;
    // This MDL was built by retrieveBuffer over the IRP's system buffer. On the completing path it
    // has to go before IoCompleteRequest, which gives up that buffer.
    if (retrievedMdl_)
    {
        IoFreeMdl(retrievedMdl_);
        retrievedMdl_ = nullptr;
    }
    PFILE_OBJECT failedCreate = nullptr;
    if (forgotten)
    {
        device->countForgotten();
    }
    else
    {
        // A create that failed gets no later close, so its file object is dropped here. The
        // pointer is fetched now because the stack location may not be read after
        // IoCompleteRequest.
        if (type_ == WdfRequestTypeCreate && !NT_SUCCESS(status))
            failedCreate = IoGetCurrentIrpStackLocation(irp)->FileObject;
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = information;
        device->countCompleted();
        // The IRP may be freed during this call; nothing below uses it.
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    // Waits until the IRP is completed, and uses the saved pointer.
    if (failedCreate)
        device->dropFile(failedCreate);
    deleteTree(forgotten ? "WdfRequestSend" : "WdfRequestComplete");
    // requestLeft comes first, because setQueue gives up the reference that the request holds on
    // the queue. A request the queue does not count as the driver's must not be reported as
    // leaving.
    if (queue)
    {
        if (owned)
            queue->requestLeft(this);
        setQueue(nullptr);
    }
    // The last use of the device here; the queue has been dealt with before it.
    device->leave();
    release(&tag, Holder::Framework, "completing a request");
}

// ---- cancellation ----

NTSTATUS Request::markCancelable(PFN_WDF_REQUEST_CANCEL routine)
{
    // On STATUS_SUCCESS the routine may be called from then on, possibly before this returns. On
    // STATUS_CANCELLED it will not be called, and the driver still owns the request and has to
    // complete it.
    if (!routine)
        violation("WdfRequestMarkCancelableEx: %s needs an EvtRequestCancel", name().c_str());
    if (origin_ != Origin::Received || where() != Where::Driver)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The state goes from kNotCancelable through kMarking to kCancelable, and to kFired once a
    // cancel has claimed the callback. A request already marked, being marked or fired fails this
    // exchange and is refused.
    int expected = kNotCancelable;
    if (!cancelState_.compare_exchange_strong(expected, kMarking))
        return STATUS_INVALID_DEVICE_REQUEST;
    // The callback and the back pointer must be in place before the cancel routine is set, because
    // a cancel on another processor can run the routine at once.
    evtCancel_ = routine;
    irp_->Tail.Overlay.DriverContext[3] = this;
    IoSetCancelRoutine(irp_, driverCancelRoutine);
    racePoint("marking", this);

    // Setting the routine first and then reading the flag covers both orders of a race: a cancel
    // that came too early to find the routine has left the flag set. Getting the routine back here
    // proves that no canceller has it; null means one has taken it.
    PDRIVER_CANCEL taken = cancelFlagged() ? IoSetCancelRoutine(irp_, nullptr) : nullptr;
    if (taken)
    {
        evtCancel_ = nullptr;
        cancelState_.store(kNotCancelable);
        return STATUS_CANCELLED;
    }
    // A cancel routine that ran while we were marking left the cancel to us.
    int state = cancelState_.load();
    for (;;)
    {
        // EvtRequestCancel has not been called and will not be; the return value reports the
        // cancel instead.
        if (state & kDeferred)
        {
            evtCancel_ = nullptr;
            cancelState_.store(kNotCancelable);
            return STATUS_CANCELLED;
        }
        // A failed exchange reloads `state`, so a kDeferred added in between is seen on the next
        // turn. If the canceller has taken the routine but not yet reached fireDriverCancel, this
        // succeeds and the callback follows normally.
        if (cancelState_.compare_exchange_weak(state, kCancelable))
            return STATUS_SUCCESS;
    }
}

// STATUS_SUCCESS returns the request to the driver with no callback to come. STATUS_CANCELLED
// means that the cancel won and EvtRequestCancel has the request; a request that was not marked
// gives STATUS_INVALID_PARAMETER.
NTSTATUS Request::unmarkCancelable()
{
    if (origin_ != Origin::Received || where() != Where::Driver)
        return STATUS_INVALID_DEVICE_REQUEST;
    int state = cancelState_.load();
    if (state & kMarking)
        violation("WdfRequestUnmarkCancelable: %s is being marked cancelable at the same time",
                  name().c_str());
    if (state == kNotCancelable)
        return STATUS_INVALID_PARAMETER;
    if (state == kFired)
        return STATUS_CANCELLED;
    // EvtRequestCancel may complete and delete the request on another thread from here on; the
    // reference keeps the object readable until the end of the call.
    char tag = 0;
    reference(&tag, Holder::Framework);
    racePoint("unmarking", this);
    NTSTATUS status = STATUS_CANCELLED;
    // The state is read again because completion clears irp_. Taking the routine out of the IRP
    // decides the race: non-null means that no cancel can run it any more, null that a canceller
    // already has it.
    if (where() == Where::Driver && IoSetCancelRoutine(irp_, nullptr))
    {
        evtCancel_ = nullptr;
        cancelState_.store(kNotCancelable);
        status = STATUS_SUCCESS;
    }
    release(&tag, Holder::Framework, "WdfRequestUnmarkCancelable");
    return status;
}

// The system enters a cancel routine with the cancel spin lock held. It is released, at the level
// saved in the IRP, before the driver's callback runs.
void Request::driverCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    Request *request = fromIrp(irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    ScopedCurrentDriver current(request->driver());
    request->fireDriverCancel();
}

// Claims the cancel without running the callback. The state stays kCancelable while the IRP no
// longer has a routine, so after a true result the callback runs only if fireDriverCancel is
// called.
bool Request::takeDriverCancel()
{
    if (cancelState_.load() != kCancelable || !IoSetCancelRoutine(irp_, nullptr))
        return false;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Sets the flag that IoCancelIrp would have set, under the same lock, because this path does
    // not go through that function.
    __atomic_store_n(&irp_->Cancel, TRUE, __ATOMIC_SEQ_CST);
    IoReleaseCancelSpinLock(irql);
    return true;
}

// Runs EvtRequestCancel at most once per marking. A cancel that meets a marking in progress is
// left to markCancelable, and one that finds the request unmarked or already fired does nothing.
void Request::fireDriverCancel()
{
    int state = cancelState_.load();
    for (;;)
    {
        if (state & kMarking)
        {
            // The marking bit stays set beside kDeferred, and markCancelable finds both when it
            // tries to finish. If the state changed meanwhile, the loop judges the new value.
            if (cancelState_.compare_exchange_weak(state, state | kDeferred))
                return;
            continue;
        }
        if (state != kCancelable)
            return;
        // Only the thread that makes this change calls the callback, and complete accepts the
        // request from this point.
        if (cancelState_.compare_exchange_weak(state, kFired))
            break;
    }
    // The callback may complete the request and so delete it; nothing may use the object
    // afterwards.
    evtCancel_(handleAs<WDFREQUEST>());
}

// Sets a cancel routine of the framework's own and leaves cancelState_ alone. It does not look at
// the IRP's cancel flag, so a caller must check for a cancel that came before the routine was set.
void Request::armFrameworkCancel(PDRIVER_CANCEL routine)
{
    irp_->Tail.Overlay.DriverContext[3] = this;
    IoSetCancelRoutine(irp_, routine);
}

// True means the routine was taken back and will not run. False means that there was none, or that
// a canceller has it and the routine will deal with the IRP.
bool Request::disarmFrameworkCancel()
{
    return IoSetCancelRoutine(irp_, nullptr) != nullptr;
}

// ---- sending ----

BOOLEAN Request::send(IoTarget *target, PWDF_REQUEST_SEND_OPTIONS options)
{
    // A request goes out in one of three ways: forgotten, synchronous, or asynchronous with
    // handleCompletion to follow. FALSE means it was not sent: the refusals made here leave their
    // reason in the IRP's status, where WdfRequestGetStatus finds it.
    ULONG flags = 0;
    LONGLONG timeout = 0;
    if (options)
    {
        if (options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS))
            violation("WdfRequestSend: the send options of %s have the wrong size", name().c_str());
        flags = options->Flags;
        if (flags & WDF_REQUEST_SEND_OPTION_TIMEOUT)
            timeout = options->Timeout;
    }
    if (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET)
    {
        // Forgetting ends the framework's part in the request, so nobody would be left to wait for
        // it or time it out.
        if (flags != WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET)
            violation("WdfRequestSend: send-and-forget takes no other option (flags %#x)", flags);
        if (origin_ != Origin::Received)
            violation("WdfRequestSend: %s was created by the driver; only received requests are sent and "
                      "forgotten",
                      name().c_str());
        checkOwned("WdfRequestSend");
        if (cancelState_.load() != kNotCancelable)
            violation("WdfRequestSend: %s is marked cancelable", name().c_str());
        // Refused before any change of state, so the driver still owns the request and has to
        // complete it.
        if (target->state() == WdfIoTargetDeleted)
        {
            irp_->IoStatus.Status = STATUS_INVALID_DEVICE_STATE;
            return FALSE;
        }
        racePoint("sending", this);
        forget(target->targetDevice(), "WdfRequestSend");
        return TRUE;
    }
    const bool synchronous = (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
    // Only the waiting sender below enforces a timeout, so one on an asynchronous send is refused
    // instead of ignored. A timeout of 0 counts as none and passes.
    if (timeout != 0 && !synchronous)
    {
        irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return FALSE;
    }
    // A received request must be the driver's and unmarked, since the driver's cancel routine and
    // the target would otherwise both act on the IRP. A created one must be back from its last
    // send.
    if (origin_ == Origin::Received)
    {
        checkOwned("WdfRequestSend");
        if (cancelState_.load() != kNotCancelable)
            violation("WdfRequestSend: %s is marked cancelable; unmark it before sending", name().c_str());
    }
    else if (where() != Where::Idle)
    {
        violation("WdfRequestSend: %s is %s", name().c_str(), whereName(where()));
    }
    // handleCompletion clears the flag, so a request must be formatted again before it is sent
    // again.
    if (!formatted_)
        violation("WdfRequestSend: %s was not formatted for the target", name().c_str());
    // CurrentLocation - 1 is the number of stack locations still free below the current one. A new
    // IRP with one location has CurrentLocation 2, so 1 is free: enough for a target whose
    // StackSize is 1, too few for 2.
    if (irp_->CurrentLocation - 1 < target->targetDevice()->StackSize)
    {
        irp_->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        return FALSE;
    }
    // The event lives in this stack frame, and syncEvent_ points to it. The function must not
    // return while a completion could still signal it.
    KEVENT done;
    if (synchronous)
    {
        checkPassive("WdfRequestSend with WDF_REQUEST_SEND_OPTION_SYNCHRONOUS");
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        syncEvent_ = &done;
    }
    // Asks for the routine on success, error and cancel alike, so that every way the IRP completes
    // passes through sendCompletion. It is written into the next stack location and so has to
    // follow the formatting.
    IoSetCompletionRoutine(irp_, sendCompletion, this, TRUE, TRUE, TRUE);
    // An asynchronous request may complete and be deleted inside submit.
    if (!target->submit(this, (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0))
    {
        // The target did not take the request, and the event goes away with this frame.
        syncEvent_ = nullptr;
        return FALSE;
    }
    if (!synchronous)
        return TRUE;
    // The value goes to the wait unchanged: negative is relative, in units of 100 ns, so -10000000
    // is one second.
    LARGE_INTEGER due;
    due.QuadPart = timeout;
    bool timedOut = false;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, timeout ? &due : nullptr) ==
        STATUS_TIMEOUT)
    {
        // The cancel only asks for an early end. The second wait has no timeout, because the event
        // and the request stay in use until the completion has really happened.
        timedOut = true;
        target->cancel(this);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    // The request may have finished by itself just as the timeout struck. Only a status of
    // STATUS_CANCELLED is turned into a timeout; any other result is kept.
    if (timedOut && completionParams_.IoStatus.Status == STATUS_CANCELLED)
    {
        completionParams_.IoStatus.Status = STATUS_IO_TIMEOUT;
        // Changed in both places, so that WdfRequestGetCompletionParams and WdfRequestGetStatus
        // agree.
        irp_->IoStatus.Status = STATUS_IO_TIMEOUT;
    }
    // TRUE says that the request was sent, not that it succeeded.
    return TRUE;
}

// STATUS_MORE_PROCESSING_REQUIRED stops the system's completion of the IRP, which the request
// keeps for its result or a further send. The request leaves the target's list before its
// reference is dropped, as that drop may run the whole completion.
NTSTATUS Request::sendCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto request = static_cast<Request *>(context);
    request->target_.load()->unlinkSent(request);
    request->releaseSentIrp();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Holds off handleCompletion while another thread uses the sent IRP. The count is not tested for
// zero, so the caller must know that the request is still in flight; each call needs a
// releaseSentIrp.
bool Request::referenceSentIrp()
{
    ++irpRefs_;
    return true;
}

// Whoever drops the last reference runs the completion on its own thread. That can be a thread
// that was holding the IRP, not the one in which the target completed it.
void Request::releaseSentIrp()
{
    if (--irpRefs_ == 0)
        handleCompletion();
}

// Ends a request that the target's driver will not complete: the result is written here and the
// rest runs as for a real completion.
void Request::finishUnsent(NTSTATUS status)
{
    irp_->IoStatus.Status = status;
    irp_->IoStatus.Information = 0;
    handleCompletion();
}

// The hook comes first because the request may complete, and even be deleted, inside IoCallDriver.
void Request::dispatchToTarget(IoTarget *target)
{
    racePoint("sending", this);
    IoCallDriver(target->targetDevice(), irp_);
}

// Brings a sent request back: saves the result, copies output to the driver's memory, returns
// ownership, and then wakes the synchronous sender or calls the completion routine. A synchronous
// send does not call the routine.
void Request::handleCompletion()
{
    // Clearing target_ makes a later cancelSent return FALSE. This and the count flag are kept in
    // locals because the callback may delete the request or send it again.
    IoTarget *target = target_.exchange(nullptr);
    const bool counted = countedByTarget_;
    completionParams_.IoStatus = irp_->IoStatus;
    if (resources_.copyBack || resources_.copyBackBuffer)
    {
        size_t length = irp_->IoStatus.Information;
        // The target may report more than the driver's buffer holds: with 512 reported and room
        // for 64, 64 bytes are copied.
        if (length > resources_.copyBackLength)
            length = resources_.copyBackLength;
        // A failed request, or one that transferred nothing, leaves the driver's buffer as it was.
        if (NT_SUCCESS(irp_->IoStatus.Status) && length && resources_.systemBuffer)
        {
            if (resources_.copyBack)
                WdfMemoryCopyFromBuffer(resources_.copyBack, resources_.copyBackOffset,
                                        resources_.systemBuffer, length);
            else
                std::memcpy(resources_.copyBackBuffer, resources_.systemBuffer, length);
        }
    }
    formatted_ = false;
    // Done before anyone is told, so that the woken sender or the completion routine may at once
    // complete, format or send the request.
    setWhere(origin_ == Origin::Created ? Where::Idle : Where::Driver);
    if (syncEvent_)
    {
        // Signalling comes last. The sender may return as soon as the event is set, taking the
        // event with its stack frame, and may then delete the request or the target.
        PKEVENT event = syncEvent_;
        syncEvent_ = nullptr;
        target->sentDone(counted);
        target->release(this, Holder::Framework, "a request's completion");
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        return;
    }
    racePoint("sent-completion", this);
    ScopedCurrentDriver current(driver());
    // The previous value is put back after the callback, because a routine may send another
    // request that completes inside it and passes through here again.
    IoTarget *&completing = IoTarget::completingOn();
    IoTarget *outer = completing;
    completing = target;
    // Without a routine, a received request is completed with the target's result, as no driver
    // code is there to do it. A created one simply stays idle.
    if (completion_)
        completion_(handleAs<WDFREQUEST>(), target->handleAs<WDFIOTARGET>(), &completionParams_,
                    completionContext_);
    else if (origin_ == Origin::Received)
        completeByFramework(completionParams_.IoStatus.Status, completionParams_.IoStatus.Information, true);
    completing = outer;
    // Told only after the routine has returned, so the target counts the request until then. The
    // request may be gone by now: only locals are used, and `this` serves merely as the key of the
    // reference.
    target->sentDone(counted);
    target->release(this, Holder::Framework, "a request's completion");
}

// FALSE when the request is not with a target, including when its completion has already begun.
// Otherwise the target decides how a sent or a kept request is cancelled.
BOOLEAN Request::cancelSent()
{
    IoTarget *target = target_;
    Where where = this->where();
    if (!target || (where != Where::Sent && where != Where::Pended))
        return FALSE;
    return target->cancel(this);
}

// Gives the target a copy of the driver's own parameters in the next stack location, and notes the
// type and lengths for the completion routine. A received request must pass through here to be
// sent in any way but send-and-forget.
void Request::formatUsingCurrentType()
{
    if (origin_ != Origin::Received)
        violation("WdfRequestFormatRequestUsingCurrentType: %s was created by the driver and has no current "
                  "stack location",
                  name().c_str());
    checkOwned("WdfRequestFormatRequestUsingCurrentType");
    IoCopyCurrentIrpStackLocationToNext(irp_);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
    completionParams_.Type = type_;
    switch (type_)
    {
    case WdfRequestTypeRead:
        completionParams_.Parameters.Read.Length = stack->Parameters.Read.Length;
        break;
    case WdfRequestTypeWrite:
        completionParams_.Parameters.Write.Length = stack->Parameters.Write.Length;
        break;
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        // An internal control request may carry pointers where an ordinary one has lengths and a
        // code, so the four arguments are kept whole.
        if (type_ == WdfRequestTypeDeviceControlInternal)
        {
            completionParams_.Parameters.Others.Argument1.Ptr = stack->Parameters.Others.Argument1;
            completionParams_.Parameters.Others.Argument2.Ptr = stack->Parameters.Others.Argument2;
            completionParams_.Parameters.Others.Argument3.Ptr = stack->Parameters.Others.Argument3;
            completionParams_.Parameters.Others.Argument4.Ptr = stack->Parameters.Others.Argument4;
            break;
        }
        completionParams_.Parameters.Ioctl.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
        completionParams_.Parameters.Ioctl.Output.Length =
            stack->Parameters.DeviceIoControl.OutputBufferLength;
        break;
    default:
        completionParams_.Parameters.Others.Argument1.Ptr = stack->Parameters.Others.Argument1;
        completionParams_.Parameters.Others.Argument2.Ptr = stack->Parameters.Others.Argument2;
        completionParams_.Parameters.Others.Argument3.Ptr = stack->Parameters.Others.Argument3;
        completionParams_.Parameters.Others.Argument4.Ptr = stack->Parameters.Others.Argument4;
        break;
    }
    formatted_ = true;
}

// The common start of formatting a created request: drops the previous format's buffers, makes
// sure of enough stack locations and hands out an empty next one. formatted_ is left false, so the
// request cannot be sent until the caller has filled it in and set the flag.
NTSTATUS Request::prepareFormat(const char *call, CCHAR stackSize, PIO_STACK_LOCATION *next)
{
    if (origin_ != Origin::Created)
        return STATUS_NOT_SUPPORTED;
    Where where = this->where();
    if (where != Where::Idle)
        violation("%s: %s is %s", call, name().c_str(), whereName(where));
    // Must precede the exchange of the IRP below, because it clears pointers inside the current
    // one.
    releaseFormatResources();
    // A request created without a target has one stack location; formatting it for a target with a
    // StackSize of 3 replaces the IRP by one with 3. An IRP pointer fetched earlier is then no
    // longer valid.
    if (irp_->StackCount < stackSize)
    {
        PIRP larger = IoAllocateIrp(stackSize, FALSE);
        // The old IRP is still in place, so the request remains usable.
        if (!larger)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Keeps the last result readable through WdfRequestGetStatus.
        larger->IoStatus = irp_->IoStatus;
        IoFreeIrp(irp_);
        irp_ = larger;
    }
    *next = IoGetNextIrpStackLocation(irp_);
    std::memset(*next, 0, sizeof(IO_STACK_LOCATION));
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
    formatted_ = false;
    return STATUS_SUCCESS;
}

// The IRP's pointers are cleared only where they still point at these buffers, so one set by
// someone else survives. It may be called repeatedly, as the resources are reset at the end.
void Request::releaseFormatResources()
{
    if (resources_.mdl)
    {
        if (irp_ && irp_->MdlAddress == resources_.mdl)
            irp_->MdlAddress = nullptr;
        IoFreeMdl(resources_.mdl);
    }
    if (resources_.systemBuffer)
    {
        if (irp_ && irp_->AssociatedIrp.SystemBuffer == resources_.systemBuffer)
            irp_->AssociatedIrp.SystemBuffer = nullptr;
        ExFreePoolWithTag(resources_.systemBuffer, kBufferTag);
    }
    resources_ = FormatResources{};
}

// Makes a created request ready for another use with the same IRP. The completion routine and the
// format are dropped, so the driver must set both again.
NTSTATUS Request::reuse(PWDF_REQUEST_REUSE_PARAMS params)
{
    if (!params || params->Size != sizeof(WDF_REQUEST_REUSE_PARAMS))
        return STATUS_INVALID_PARAMETER;
    // Putting in an IRP of the driver's own is not supported here.
    if (params->Flags & WDF_REQUEST_REUSE_SET_NEW_IRP)
        return STATUS_INVALID_PARAMETER;
    if (origin_ != Origin::Created)
        return STATUS_INVALID_DEVICE_REQUEST;
    Where where = this->where();
    if (where != Where::Idle)
        violation("WdfRequestReuse: %s is %s", name().c_str(), whereName(where));
    releaseFormatResources();
    IoReuseIrp(irp_, params->Status);
    completion_ = nullptr;
    completionContext_ = nullptr;
    formatted_ = false;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&completionParams_);
    return STATUS_SUCCESS;
}

// The target still works with the IRP of a sent or kept request, and a received IRP must be
// completed before its object goes. finishReceived sets Done before deleteTree and so passes.
void Request::beginDispose(const char *call)
{
    Where where = this->where();
    if (where == Where::Sent || where == Where::Pended)
        violation("%s: %s is deleted while it is %s", call, name().c_str(), whereName(where));
    if (origin_ == Origin::Received && where != Where::Done)
        violation("%s: %s is deleted before it was completed", call, name().c_str());
}

// A received request has nothing left to free, as finishReceived has parted with its IRP and MDL.
// For a created one the buffers go first, since releasing them looks into the IRP.
void Request::dispose()
{
    if (origin_ == Origin::Created)
    {
        releaseFormatResources();
        if (ownsIrp_ && irp_)
            IoFreeIrp(irp_);
        irp_ = nullptr;
    }
}

// ---- buffers ----

NTSTATUS Request::retrieveBuffer(const char *call, bool input, size_t minimum, PVOID *buffer, size_t *length,
                                 PMDL *mdl)
{
    // Serves both kinds of caller: with `mdl` null the result is an address in *buffer, otherwise
    // an MDL and `buffer` is not used.
    if (origin_ != Origin::Received)
        return STATUS_INVALID_DEVICE_REQUEST;
    checkOwned(call);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp_);
    PVOID data = nullptr;
    PMDL dataMdl = nullptr;
    size_t size = 0;
    bool buffered = false;
    switch (type_)
    {
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal: {
        ULONG method = methodOf(stack->Parameters.DeviceIoControl.IoControlCode);
        // Such a request has only the caller's raw addresses; retrieveUnsafe is the way to those.
        if (method == METHOD_NEITHER)
            return STATUS_INVALID_DEVICE_REQUEST;
        // Input arrives in the system buffer for both buffered and direct methods. Output shares
        // that buffer when the method is buffered and is described by the IRP's MDL when it is
        // direct.
        if (input || method == METHOD_BUFFERED)
        {
            data = irp_->AssociatedIrp.SystemBuffer;
            buffered = true;
        }
        else
        {
            dataMdl = irp_->MdlAddress;
        }
        size = input ? stack->Parameters.DeviceIoControl.InputBufferLength
                     : stack->Parameters.DeviceIoControl.OutputBufferLength;
        break;
    }
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite: {
        // A write has only input and a read only output. Asking a read for its input compares true
        // with false and is refused.
        if (input != (type_ == WdfRequestTypeWrite))
            return STATUS_INVALID_DEVICE_REQUEST;
        // For reads and writes the device's flags, not the request, say how the data travels.
        ULONG flags = device_->wdm()->Flags;
        if (flags & DO_BUFFERED_IO)
        {
            data = irp_->AssociatedIrp.SystemBuffer;
            buffered = true;
        }
        else if (flags & DO_DIRECT_IO)
        {
            dataMdl = irp_->MdlAddress;
        }
        else
        {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // Serves writes as well, since Length has the same place in both parameter sets.
        size = stack->Parameters.Read.Length;
        break;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer is refused even when the minimum is 0. Eight bytes with a minimum of 16 fail
    // too.
    if (size == 0 || size < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    if (mdl)
    {
        // A buffered request comes without an MDL, so one is built over the system buffer. It is
        // kept for later calls and freed by finishReceived.
        if (!dataMdl && buffered && data)
        {
            if (!retrievedMdl_)
            {
                retrievedMdl_ = IoAllocateMdl(data, static_cast<ULONG>(size), FALSE, FALSE, nullptr);
                if (!retrievedMdl_)
                    return STATUS_INSUFFICIENT_RESOURCES;
                // The system buffer is nonpaged, so its pages need no locking before the MDL
                // describes them.
                MmBuildMdlForNonPagedPool(retrievedMdl_);
            }
            dataMdl = retrievedMdl_;
        }
        if (!dataMdl)
            return STATUS_BUFFER_TOO_SMALL;
        *mdl = dataMdl;
        return STATUS_SUCCESS;
    }
    if (!data && dataMdl)
    {
        // The mapping can fail when system address space is short; that is reported as lack of
        // resources, not as a missing buffer.
        data = MmGetSystemAddressForMdlSafe(dataMdl, NormalPagePriority);
        if (!data)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!data)
        return STATUS_BUFFER_TOO_SMALL;
    *buffer = data;
    if (length)
        *length = size;
    return STATUS_SUCCESS;
}

} // namespace plat::wdf

// ---- the driver's calls ----

using namespace plat::wdf;

namespace
{
Request *requestOf(WDFREQUEST handle, const char *call)
{
    return lookup<Request>(handle, call);
}

// The counterpart of retrieveBuffer for requests whose data the system neither copied nor locked.
// It returns the caller's own addresses, unprobed, so the driver has to check and lock them
// itself.
NTSTATUS retrieveUnsafe(WDFREQUEST handle, const char *call, bool input, size_t minimum, PVOID *buffer,
                        size_t *length)
{
    Request *request = requestOf(handle, call);
    if (!buffer)
        plat::violation("%s needs a place for the buffer", call);
    *buffer = nullptr;
    // User addresses mean something only in the process that sent the request, hence the demand
    // for the caller's context.
    if (request->origin() != Request::Origin::Received || !request->inCallerContext)
        return STATUS_INVALID_DEVICE_REQUEST;
    PIRP irp = request->irp();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID data = nullptr;
    size_t size = 0;
    switch (request->type())
    {
    case WdfRequestTypeDeviceControl:
    case WdfRequestTypeDeviceControlInternal:
        if ((stack->Parameters.DeviceIoControl.IoControlCode & 3) != METHOD_NEITHER)
            return STATUS_INVALID_DEVICE_REQUEST;
        // With METHOD_NEITHER, input and output come from different places: the stack location and
        // the IRP.
        data = input ? stack->Parameters.DeviceIoControl.Type3InputBuffer : irp->UserBuffer;
        size = input ? stack->Parameters.DeviceIoControl.InputBufferLength
                     : stack->Parameters.DeviceIoControl.OutputBufferLength;
        break;
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite:
        // Either flag means that the data went through a system buffer or an MDL, which is
        // retrieveBuffer's case.
        if (input != (request->type() == WdfRequestTypeWrite) ||
            (request->device()->wdm()->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO)))
            return STATUS_INVALID_DEVICE_REQUEST;
        data = irp->UserBuffer;
        size = stack->Parameters.Read.Length;
        break;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!data || size == 0 || size < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    *buffer = data;
    if (length)
        *length = size;
    return STATUS_SUCCESS;
}
} // namespace

namespace plat::wdf
{
// Cancels as the originator of the IRP would. The result is TRUE if a cancel routine was found and
// called; FALSE can also mean that only the flag was set. A completed request has no IRP left and
// gives FALSE.
BOOLEAN cancelRequest(WDFREQUEST handle)
{
    Request *request = lookup<Request>(handle, "cancelRequest", true);
    Request::Where where = request->where();
    if (where == Request::Where::Done || !request->irp())
        return FALSE;
    return IoCancelIrp(request->irp());
}
} // namespace plat::wdf

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget,
                          WDFREQUEST *RequestHandle)
{
    checkIrql("WdfRequestCreate", DISPATCH_LEVEL);
    if (!RequestHandle)
        plat::violation("WdfRequestCreate without a place for the handle");
    *RequestHandle = nullptr;
    // Enough for a target with a single device; prepareFormat replaces the IRP if a deeper target
    // is chosen later.
    CCHAR stackSize = 1;
    if (IoTarget)
        stackSize = lookup<plat::wdf::IoTarget>(IoTarget, "WdfRequestCreate")->targetDevice()->StackSize;
    Request *request = nullptr;
    NTSTATUS status = createObject<Request>("WdfRequestCreate", RequestAttributes, ParentRule::DefaultDriver,
                                            &request, [&](Request **made, Object *) {
                                                PIRP irp = IoAllocateIrp(stackSize, FALSE);
                                                // Returning before the object is made leaves the
                                                // caller's handle null.
                                                if (!irp)
                                                    return STATUS_INSUFFICIENT_RESOURCES;
                                                irp->RequestorMode = KernelMode;
                                                *made = new Request(irp, true);
                                                return STATUS_SUCCESS;
                                            });
    if (NT_SUCCESS(status))
        *RequestHandle = request->handleAs<WDFREQUEST>();
    return status;
}

NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams)
{
    checkIrql("WdfRequestReuse", DISPATCH_LEVEL);
    return requestOf(Request, "WdfRequestReuse")->reuse(ReuseParams);
}

BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options)
{
    checkIrql("WdfRequestSend", DISPATCH_LEVEL);
    // The parameter named Request hides the class, so the type is written in full here and in the
    // calls below.
    plat::wdf::Request *request = requestOf(Request, "WdfRequestSend");
    return request->send(lookup<IoTarget>(Target, "WdfRequestSend"), Options);
}

// handleCompletion does not clear the routine, so it also applies to later sends until it is
// replaced or WdfRequestReuse clears it.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext)
{
    checkIrql("WdfRequestSetCompletionRoutine", DISPATCH_LEVEL);
    requestOf(Request, "WdfRequestSetCompletionRoutine")
        ->setCompletionRoutine(CompletionRoutine, CompletionContext);
}

VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params)
{
    checkIrql("WdfRequestGetCompletionParams", DISPATCH_LEVEL);
    if (!Params || Params->Size != sizeof(WDF_REQUEST_COMPLETION_PARAMS))
        plat::violation("WdfRequestGetCompletionParams needs initialised completion parameters");
    *Params = requestOf(Request, "WdfRequestGetCompletionParams")->completionParams();
}

VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request)
{
    checkIrql("WdfRequestFormatRequestUsingCurrentType", DISPATCH_LEVEL);
    requestOf(Request, "WdfRequestFormatRequestUsingCurrentType")->formatUsingCurrentType();
}

BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request)
{
    checkIrql("WdfRequestCancelSentRequest", DISPATCH_LEVEL);
    return requestOf(Request, "WdfRequestCancelSentRequest")->cancelSent();
}

// Reads the IRP itself, so it shows the target's result as well as the reason for a WdfRequestSend
// that returned FALSE.
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request)
{
    checkIrql("WdfRequestGetStatus", DISPATCH_LEVEL);
    plat::wdf::Request *request = requestOf(Request, "WdfRequestGetStatus");
    return request->irp()->IoStatus.Status;
}

// A completed request is deleted; a driver that still holds a reference gets the rule it broke.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    checkIrql("WdfRequestComplete", DISPATCH_LEVEL);
    lookup<plat::wdf::Request>(Request, "WdfRequestComplete", true)
        ->complete("WdfRequestComplete", Status, 0);
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    checkIrql("WdfRequestCompleteWithInformation", DISPATCH_LEVEL);
    lookup<plat::wdf::Request>(Request, "WdfRequestCompleteWithInformation", true)
        ->complete("WdfRequestCompleteWithInformation", Status, Information);
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel)
{
    checkIrql("WdfRequestMarkCancelableEx", DISPATCH_LEVEL);
    return requestOf(Request, "WdfRequestMarkCancelableEx")->markCancelable(EvtRequestCancel);
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request)
{
    checkIrql("WdfRequestUnmarkCancelable", DISPATCH_LEVEL);
    return requestOf(Request, "WdfRequestUnmarkCancelable")->unmarkCancelable();
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request)
{
    checkIrql("WdfRequestIsCanceled", DISPATCH_LEVEL);
    return requestOf(Request, "WdfRequestIsCanceled")->cancelFlagged();
}

// Null for a request that no queue holds a place for, such as one the driver created.
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request)
{
    checkIrql("WdfRequestGetIoQueue", DISPATCH_LEVEL);
    Queue *queue = requestOf(Request, "WdfRequestGetIoQueue")->queue();
    return queue ? queue->handleAs<WDFQUEUE>() : nullptr;
}

VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    checkIrql("WdfRequestGetParameters", DISPATCH_LEVEL);
    if (!Parameters || Parameters->Size != sizeof(WDF_REQUEST_PARAMETERS))
        plat::violation("WdfRequestGetParameters needs initialised request parameters");
    plat::wdf::Request *request = requestOf(Request, "WdfRequestGetParameters");
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    // A created request carries no parameters from a caller, so its stack location is not read.
    if (request->origin() != plat::wdf::Request::Origin::Received)
    {
        Parameters->Type = WdfRequestTypeNoFormat;
        return;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request->irp());
    Parameters->MinorFunction = stack->MinorFunction;
    Parameters->Type = request->type();
    switch (request->type())
    {
    case WdfRequestTypeCreate:
        Parameters->Parameters.Create.SecurityContext = stack->Parameters.Create.SecurityContext;
        Parameters->Parameters.Create.Options = stack->Parameters.Create.Options;
        Parameters->Parameters.Create.FileAttributes = stack->Parameters.Create.FileAttributes;
        Parameters->Parameters.Create.ShareAccess = stack->Parameters.Create.ShareAccess;
        Parameters->Parameters.Create.EaLength = stack->Parameters.Create.EaLength;
        break;
    case WdfRequestTypeRead:
    case WdfRequestTypeWrite:
        Parameters->Parameters.Read.Length = stack->Parameters.Read.Length;
        Parameters->Parameters.Read.Key = stack->Parameters.Read.Key;
        Parameters->Parameters.Read.DeviceOffset = stack->Parameters.Read.ByteOffset.QuadPart;
        break;
    case WdfRequestTypeDeviceControlInternal:
        // An internal request carries pointers (an SRB in Arg1), not lengths: the arguments come
        // through whole, and the lengths of DeviceIoControl share their places, as on Windows.
        Parameters->Parameters.Others.Arg1 = stack->Parameters.Others.Argument1;
        Parameters->Parameters.Others.Arg2 = stack->Parameters.Others.Argument2;
        Parameters->Parameters.Others.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.Others.Arg4 = stack->Parameters.Others.Argument4;
        break;
    case WdfRequestTypeDeviceControl:
        Parameters->Parameters.DeviceIoControl.OutputBufferLength =
            stack->Parameters.DeviceIoControl.OutputBufferLength;
        Parameters->Parameters.DeviceIoControl.InputBufferLength =
            stack->Parameters.DeviceIoControl.InputBufferLength;
        Parameters->Parameters.DeviceIoControl.IoControlCode =
            stack->Parameters.DeviceIoControl.IoControlCode;
        Parameters->Parameters.DeviceIoControl.Type3InputBuffer =
            stack->Parameters.DeviceIoControl.Type3InputBuffer;
        break;
    default:
        // The third argument is left as initialised: its place in the framework's structure is the
        // control code, which these types do not have.
        Parameters->Parameters.Others.Arg1 = stack->Parameters.Others.Argument1;
        Parameters->Parameters.Others.Arg2 = stack->Parameters.Others.Argument2;
        Parameters->Parameters.Others.Arg4 = stack->Parameters.Others.Argument4;
        break;
    }
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST Request)
{
    checkIrql("WdfRequestWdmGetIrp", DISPATCH_LEVEL);
    return requestOf(Request, "WdfRequestWdmGetIrp")->irp();
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request)
{
    checkIrql("WdfRequestGetFileObject", DISPATCH_LEVEL);
    plat::wdf::Request *request = requestOf(Request, "WdfRequestGetFileObject");
    if (request->origin() != plat::wdf::Request::Origin::Received)
        return nullptr;
    // `Information` is what the originator reads as the result's size, usually the bytes
    // transferred; WdfRequestComplete reports 0.
    PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(request->irp())->FileObject;
    // The handle is null when the request names no file object or the device has no framework
    // object for it.
    FileObject *file = fileObject ? request->device()->fileObjectFor(fileObject) : nullptr;
    return file ? file->handleAs<WDFFILEOBJECT>() : nullptr;
}

BOOLEAN WdfRequestIsFrom32BitProcess(WDFREQUEST Request)
{
    checkIrql("WdfRequestIsFrom32BitProcess", DISPATCH_LEVEL);
    return IoIs32bitProcess(requestOf(Request, "WdfRequestIsFrom32BitProcess")->irp());
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request)
{
    checkIrql("WdfRequestGetRequestorMode", DISPATCH_LEVEL);
    return requestOf(Request, "WdfRequestGetRequestorMode")->irp()->RequestorMode;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID *Buffer,
                                       size_t *Length)
{
    checkIrql("WdfRequestRetrieveInputBuffer", DISPATCH_LEVEL);
    if (!Buffer)
        plat::violation("WdfRequestRetrieveInputBuffer needs a place for the buffer");
    *Buffer = nullptr;
    auto request = requestOf(Request, "WdfRequestRetrieveInputBuffer");
    // The hook runs before the ownership check in retrieveBuffer, so a test can complete the
    // request in the gap.
    racePoint("retrieving", request);
    return request->retrieveBuffer("WdfRequestRetrieveInputBuffer", true, MinimumRequiredSize, Buffer, Length,
                                   nullptr);
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID *Buffer,
                                        size_t *Length)
{
    checkIrql("WdfRequestRetrieveOutputBuffer", DISPATCH_LEVEL);
    if (!Buffer)
        plat::violation("WdfRequestRetrieveOutputBuffer needs a place for the buffer");
    *Buffer = nullptr;
    return requestOf(Request, "WdfRequestRetrieveOutputBuffer")
        ->retrieveBuffer("WdfRequestRetrieveOutputBuffer", false, MinimumRequiredSize, Buffer, Length,
                         nullptr);
}

// Has no minimum to check, but a request of length 0 still fails with STATUS_BUFFER_TOO_SMALL.
NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL *Mdl)
{
    checkIrql("WdfRequestRetrieveInputWdmMdl", DISPATCH_LEVEL);
    if (!Mdl)
        plat::violation("WdfRequestRetrieveInputWdmMdl needs a place for the MDL");
    *Mdl = nullptr;
    return requestOf(Request, "WdfRequestRetrieveInputWdmMdl")
        ->retrieveBuffer("WdfRequestRetrieveInputWdmMdl", true, 0, nullptr, nullptr, Mdl);
}

NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL *Mdl)
{
    checkIrql("WdfRequestRetrieveOutputWdmMdl", DISPATCH_LEVEL);
    if (!Mdl)
        plat::violation("WdfRequestRetrieveOutputWdmMdl needs a place for the MDL");
    *Mdl = nullptr;
    return requestOf(Request, "WdfRequestRetrieveOutputWdmMdl")
        ->retrieveBuffer("WdfRequestRetrieveOutputWdmMdl", false, 0, nullptr, nullptr, Mdl);
}

NTSTATUS WdfRequestRetrieveUnsafeUserInputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                                 PVOID *InputBuffer, size_t *Length)
{
    checkIrql("WdfRequestRetrieveUnsafeUserInputBuffer", DISPATCH_LEVEL);
    return retrieveUnsafe(Request, "WdfRequestRetrieveUnsafeUserInputBuffer", true, MinimumRequiredSize,
                          InputBuffer, Length);
}

NTSTATUS WdfRequestRetrieveUnsafeUserOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                                  PVOID *OutputBuffer, size_t *Length)
{
    checkIrql("WdfRequestRetrieveUnsafeUserOutputBuffer", DISPATCH_LEVEL);
    return retrieveUnsafe(Request, "WdfRequestRetrieveUnsafeUserOutputBuffer", false, MinimumRequiredSize,
                          OutputBuffer, Length);
}
