// I/O targets, internal to the framework: a target device and two lists under the target's own
// spin lock, the requests kept while stopped and the requests sent below. A sent request counts
// (for stop's wait) from its send until its completion handling has returned, so a stop that waits
// also waits for the driver's completion routines.
#pragma once

#include "object.h"
#include "request.h"

namespace plat::wdf
{

class Device;

class IoTarget : public Object
{
  public:
    static constexpr Kind kKind = Kind::IoTarget;

    IoTarget(Device *device, PDEVICE_OBJECT target);

    Device *device() const
    {
        return device_;
    }
    PDEVICE_OBJECT targetDevice() const
    {
        return target_;
    }
    WDF_IO_TARGET_STATE state();
    // As a queue's report: the target's state and the requests it keeps or sent below.
    std::string report();

    // FALSE (with the status in the request) when refused; otherwise the request is kept or sent.
    BOOLEAN submit(Request *request, bool ignoreState);
    // Called after a sent request's completion handling (counted: it was not sent ignoring state).
    void sentDone(bool counted);
    // Cancels a kept request (it comes back STATUS_CANCELLED) or a sent one (IoCancelIrp).
    BOOLEAN cancel(Request *request);
    // Removes a sent request from the list (its completion arrived).
    void unlinkSent(Request *request);

    NTSTATUS start();
    void stop(WDF_IO_TARGET_SENT_IO_ACTION action);
    // The device is removed: kept requests are cancelled, sent ones waited for, new ones refused.
    void remove();

    // The thread is running a completion routine of this target's requests (a stop that waits would
    // wait for itself).
    static IoTarget *&completingOn();

  protected:
    void beginDispose(const char *call) override;

  private:
    static void keptCancel(PDEVICE_OBJECT device, PIRP irp);
    void waitSent(const char *call);

    Device *device_;
    PDEVICE_OBJECT target_;
    KSPIN_LOCK lock_;
    WDF_IO_TARGET_STATE state_ = WdfIoTargetStarted;
    LIST_ENTRY kept_;
    LIST_ENTRY sent_;
    ULONG sentCounted_ = 0;
    KEVENT sentIdle_; // notification: no counted request sent
};

} // namespace plat::wdf
