// Framework requests, internal to the framework.
//
// A received request wraps an IRP that reached a framework device; it lives from its arrival until
// it is completed (by the driver or the framework) or sent and forgotten, and is deleted then. Where
// it is at each moment (queued, owned by the driver, kept by a stopped target, sent below, done) is
// one atomic field changed under the lock of whoever holds the request (the device's I/O lock for
// queues, the target's lock for targets). A driver-created request owns its IRP and is idle between
// sends.
//
// Cancellation of a driver-owned request follows the WDM pattern on the IRP's cancel routine, plus a
// marking flag: a cancel that fires while WdfRequestMarkCancelableEx is still deciding is deferred to
// it (it then reports STATUS_CANCELLED) instead of calling EvtRequestCancel under the caller.
//
// A sent request's IRP stays the framework's until its completion has been handled: the completion
// routine always returns STATUS_MORE_PROCESSING_REQUIRED, and a canceller that holds an IRP
// reference (irpRefs) defers the handling until its IoCancelIrp has returned.
#pragma once

#include "object.h"

#include <atomic>

namespace plat::wdf
{

class Device;
class Queue;
class IoTarget;

class Request : public Object
{
  public:
    static constexpr Kind kKind = Kind::Request;

    enum class Origin : uint8_t
    {
        Received,
        Created,
    };
    enum class Where : uint8_t
    {
        Idle,   // created, not sent
        Queued, // in a queue (framework-owned, cancelable there)
        Driver, // owned by the driver
        Pended, // kept by a stopped target
        Sent,   // below the target
        Done,   // completed or forgotten
    };

    // cancelState bits
    static constexpr int kNotCancelable = 0;
    static constexpr int kCancelable = 1; // the driver's cancel routine is armed
    static constexpr int kFired = 2;      // EvtRequestCancel was called (or is being called)
    static constexpr int kMarking = 4;    // WdfRequestMarkCancelableEx in progress
    static constexpr int kDeferred = 8;   // the cancel fired while marking

    Request(Device *device, PIRP irp); // received
    Request(PIRP irp, bool ownsIrp);   // created

    static Request *fromIrp(PIRP irp);
    // The request and what its IRP asks, for a report; under the lock of the list that holds it.
    std::string report() const;

    Origin origin() const
    {
        return origin_;
    }
    Device *device() const
    {
        return device_;
    }
    PIRP irp() const
    {
        return irp_;
    }
    Where where() const
    {
        return where_.load(std::memory_order_acquire);
    }
    void setWhere(Where where)
    {
        where_.store(where, std::memory_order_release);
    }
    WDF_REQUEST_TYPE type() const
    {
        return type_;
    }
    Queue *queue() const
    {
        return queue_;
    }
    // The queue that counts the request as the driver's; holds a reference on it.
    void setQueue(Queue *queue);

    // ---- completion ----
    // The driver's completion; checks every rule.
    void complete(const char *call, NTSTATUS status, ULONG_PTR information);
    // The framework's own completion of a request it owns or that the driver gave up. `owned`: a
    // queue counts it as the driver's (otherwise it comes straight off a queue, or never got there).
    void completeByFramework(NTSTATUS status, ULONG_PTR information, bool owned);
    // Passes a received request's IRP down for good (send and forget).
    void forget(PDEVICE_OBJECT target, const char *call);

    // ---- cancellation of a driver-owned request ----
    NTSTATUS markCancelable(PFN_WDF_REQUEST_CANCEL routine);
    NTSTATUS unmarkCancelable();
    bool markedCancelable() const
    {
        return (cancelState_.load(std::memory_order_acquire) & kCancelable) != 0;
    }
    // Arms the IRP with the framework's cancel routine for a queued or kept request.
    void armFrameworkCancel(PDRIVER_CANCEL routine);
    // Clears it: false when a cancel already took it (the cancel routine will remove the request).
    bool disarmFrameworkCancel();
    // The IRP's cancel flag, without the cancel spin lock: a cancel sets the flag before it takes the
    // cancel routine, so a routine set before this look is either found by the cancel or seen here.
    bool cancelFlagged() const
    {
        return __atomic_load_n(&irp_->Cancel, __ATOMIC_SEQ_CST);
    }
    // The framework cancels a driver-owned request marked cancelable (a purge): it takes the cancel
    // routine off the IRP, marks the IRP cancelled, and later fires EvtRequestCancel itself.
    bool takeDriverCancel();
    void fireDriverCancel();

    // ---- sending ----
    BOOLEAN send(IoTarget *target, PWDF_REQUEST_SEND_OPTIONS options);
    void setCompletionRoutine(PFN_WDF_REQUEST_COMPLETION_ROUTINE routine, WDFCONTEXT context)
    {
        completion_ = routine;
        completionContext_ = context;
    }
    const WDF_REQUEST_COMPLETION_PARAMS &completionParams() const
    {
        return completionParams_;
    }
    WDF_REQUEST_COMPLETION_PARAMS &completionParams()
    {
        return completionParams_;
    }
    bool formatted() const
    {
        return formatted_;
    }
    void setFormatted(bool formatted)
    {
        formatted_ = formatted;
    }
    void formatUsingCurrentType();
    // Driver-created: a fresh next stack location with at least `stackSize` locations below the
    // IRP's top, after releasing the previous format's buffers.
    NTSTATUS prepareFormat(const char *call, CCHAR stackSize, PIO_STACK_LOCATION *next);
    // Buffers the format allocated, released at reuse, the next format, or deletion.
    struct FormatResources
    {
        PMDL mdl = nullptr;
        PVOID systemBuffer = nullptr;
        WDFMEMORY copyBack = nullptr; // the output memory of a METHOD_BUFFERED IOCTL
        size_t copyBackOffset = 0;
        size_t copyBackLength = 0;
        PVOID copyBackBuffer = nullptr; // or a plain buffer (synchronous sends)
    };
    FormatResources &formatResources()
    {
        return resources_;
    }
    void releaseFormatResources();
    NTSTATUS reuse(PWDF_REQUEST_REUSE_PARAMS params);
    // Takes a reference on the IRP for a cancel of the sent request; false when it is not sent.
    bool referenceSentIrp();
    // Drops it; the last reference runs the completion handling.
    void releaseSentIrp();
    BOOLEAN cancelSent();
    // Called by the target for a kept request it gives up (stopped with cancel, removed, cancelled).
    void finishUnsent(NTSTATUS status);
    // Sent now (the target was started).
    void dispatchToTarget(IoTarget *target);

    // Synchronous sends.
    void setSyncEvent(PKEVENT event)
    {
        syncEvent_ = event;
    }

    // ---- power stop ----
    enum class Stop : uint8_t
    {
        None,
        Pending,      // EvtIoStop called, not acknowledged
        Acknowledged, // acknowledged without requeue
    };
    Stop stopState() const
    {
        return stopState_;
    }
    void setStopState(Stop state)
    {
        stopState_ = state;
    }

    // Buffers by the request's method.
    NTSTATUS retrieveBuffer(const char *call, bool input, size_t minimum, PVOID *buffer, size_t *length,
                            PMDL *mdl);

    // A list entry that knows its request (entry first, so an entry is its link).
    struct Link
    {
        LIST_ENTRY entry;
        Request *request;
    };
    static Request *of(PLIST_ENTRY entry)
    {
        return reinterpret_cast<Link *>(entry)->request;
    }
    Link link;      // in a queue or a target list, under its lock
    Link ownedLink; // in its queue's list of driver-owned requests, under the device's I/O lock
    bool inCallerContext = false;

  protected:
    void beginDispose(const char *call) override;
    void dispose() override;

  private:
    static NTSTATUS sendCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    static void driverCancelRoutine(PDEVICE_OBJECT device, PIRP irp);
    void handleCompletion();
    void finishReceived(NTSTATUS status, ULONG_PTR information, bool forgotten, bool owned);
    void checkOwned(const char *call);

    const Origin origin_;
    Device *device_ = nullptr;
    PIRP irp_;
    bool ownsIrp_ = false;
    WDF_REQUEST_TYPE type_ = WdfRequestTypeNoFormat;
    std::atomic<Where> where_;
    Queue *queue_ = nullptr;

    std::atomic<int> cancelState_{kNotCancelable};
    PFN_WDF_REQUEST_CANCEL evtCancel_ = nullptr;

    std::atomic<IoTarget *> target_{nullptr}; // while kept or sent
    bool countedByTarget_ = false;
    std::atomic<int> irpRefs_{0};
    PFN_WDF_REQUEST_COMPLETION_ROUTINE completion_ = nullptr;
    WDFCONTEXT completionContext_ = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS completionParams_{};
    bool formatted_ = false;
    PKEVENT syncEvent_ = nullptr;
    FormatResources resources_;
    PMDL retrievedMdl_ = nullptr; // built over a received request's system buffer
    Stop stopState_ = Stop::None;

    friend class IoTarget;
};

// Whether a hook is installed, so that a shortcut past one of its points can be left out.
extern std::atomic<bool> g_raceHookInstalled;
inline bool raceHookInstalled()
{
    return g_raceHookInstalled.load(std::memory_order_acquire);
}
void callRaceHook(const char *point, Request *request);
// The hook of plat/wdf/io.h, called at the named point with no framework lock held. Inline: every
// request passes several points, and a hook is installed only by a test.
inline void racePoint(const char *point, Request *request)
{
    if (raceHookInstalled())
        callRaceHook(point, request);
}

// What a request of a major function is.
WDF_REQUEST_TYPE requestTypeOf(UCHAR majorFunction);

} // namespace plat::wdf
