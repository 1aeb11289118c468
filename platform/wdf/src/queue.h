// I/O queues, internal to the framework. A queue's list and counts are guarded by its own spin lock,
// so the requests of one queue take no lock those of another need; a forward between two queues holds
// both, the lower address first. No callback runs under it. The queued count and the pending state
// change are also read without the lock, so that a request meeting an idle queue takes the lock once
// going in and once leaving. Each thread remembers the queues it is presenting from, so a completion
// inside a callback does not present again from within the callback (the presenting loop picks the
// next request up when the callback returns), while other threads present in parallel.
#pragma once

#include "object.h"
#include "request.h"

namespace plat::wdf
{

class Device;

class Queue : public Object
{
  public:
    static constexpr Kind kKind = Kind::Queue;

    Queue(Device *device, const WDF_IO_QUEUE_CONFIG &config, bool powerManaged);

    Device *device() const
    {
        return device_;
    }
    const WDF_IO_QUEUE_CONFIG &config() const
    {
        return config_;
    }
    bool powerManaged() const
    {
        return powerManaged_;
    }
    bool manual() const
    {
        return config_.DispatchType == WdfIoQueueDispatchManual;
    }
    // Whether a request of the type can go to this queue as the device's default queue.
    bool takesAsDefault(WDF_REQUEST_TYPE type) const;

    enum class Insert
    {
        Queued,
        Refused,   // not accepting
        Cancelled, // cancelled on the way in; already handled
    };
    // A request that arrived, or one the driver gives to the queue (`from`: the queue that counts
    // it as the driver's, for a forward or a requeue).
    Insert insert(Request *request, bool atHead, Queue *from = nullptr);
    // The driver no longer owns a request counted by this queue (completed, forwarded, forgotten).
    void requestLeft(Request *request);
    // The queue's cancel routine for a queued IRP.
    static void cancelRoutine(PDEVICE_OBJECT device, PIRP irp);

    void start();
    void stop(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait);
    // `byFramework`: the device's removal, which registers no callback.
    void purge(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context, bool wait, bool byFramework);
    void drain(PFN_WDF_IO_QUEUE_STATE callback, WDFCONTEXT context);
    WDF_IO_QUEUE_STATE state(PULONG queued, PULONG owned);
    // One line for a host's report: the queue's state and each request it holds or lent the
    // driver. Never waits: a queue whose lock is taken is reported as busy.
    std::string report();
    NTSTATUS retrieveNext(Request **request);
    void requeue(Request *request);

    // Power: hold and stop the driver's requests (EvtIoStop), wait until they are acknowledged or
    // gone; then resume.
    void powerHold(ULONG action);
    void powerWait();
    void powerResume();
    void stopAcknowledged(Request *request, bool requeue);

    // Presents what can be presented now (`first`: a request already owned, presented before those).
    void dispatch(Request *first = nullptr);
    // Under the queue's lock (lockIo), when the queue joins its device.
    void setHeldLocked(bool held);
    // Inline, as the rest of this class's request path: a request takes the lock twice.
    KIRQL lockIo()
    {
        return acquireIoLock(&ioLock_);
    }
    void unlockIo(KIRQL irql)
    {
        KeReleaseSpinLock(&ioLock_, irql);
    }

  protected:
    void beginDispose(const char *call) override;

  private:
    enum class Change
    {
        None,
        Stop,
        Purge,
        Drain,
    };
    Request *takeHeadLocked();
    void ownLocked(Request *request);
    void disownLocked(Request *request);
    void present(Request *request);
    void handleCancelled(Request *request);
    // Under the lock: the pending state-change callback if its condition holds now (cleared).
    bool takeChangeLocked(PFN_WDF_IO_QUEUE_STATE *callback, WDFCONTEXT *context);
    void afterChange()
    {
        // Whoever sets a change looks at its condition after setting it.
        if (change_.load(std::memory_order_acquire) != Change::None)
            fireChange();
    }
    void fireChange();
    void setChangeLocked(const char *call, KIRQL irql, Change change, PFN_WDF_IO_QUEUE_STATE callback,
                         WDFCONTEXT context);
    void signalPowerLocked();
    ULONG limit() const
    {
        switch (config_.DispatchType)
        {
        case WdfIoQueueDispatchSequential:
            return 1;
        case WdfIoQueueDispatchParallel: {
            ULONG n = config_.Settings.Parallel.NumberOfPresentedRequests;
            return n == 0 ? static_cast<ULONG>(-1) : n;
        }
        default:
            return 0;
        }
    }
    bool presentingHere() const;

    Device *device_;
    WDF_IO_QUEUE_CONFIG config_;
    bool powerManaged_;

    KSPIN_LOCK ioLock_;
    // Guarded by ioLock_.
    LIST_ENTRY queued_;
    LIST_ENTRY owned_; // the driver's requests counted by this queue
    std::atomic<ULONG> queuedCount_{0};
    ULONG ownedCount_ = 0;  // driver-owned requests counted by this queue
    ULONG stopWaiting_ = 0; // of those, EvtIoStop not acknowledged yet (or no EvtIoStop)
    bool accepting_ = true;
    bool dispatching_ = true;
    bool held_ = false; // power-managed and the device is out of D0
    bool dead_ = false; // deleted
    std::atomic<Change> change_{Change::None};
    PFN_WDF_IO_QUEUE_STATE changeCallback_ = nullptr;
    WDFCONTEXT changeContext_ = nullptr;
    KEVENT powerIdle_; // notification: every owned request acknowledged its stop or left
};

} // namespace plat::wdf
