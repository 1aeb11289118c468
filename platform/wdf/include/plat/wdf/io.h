// The framework's test- and host-facing side of its I/O layer: cancelling a request the way the I/O
// manager would, counting what a device's requests became (so a test can prove each was completed
// exactly once), race points where a test injects a cancel, and finding the framework device
// behind a WDM device object.
#pragma once

#include "wdf.h"

#include <cstdint>
#include <functional>

namespace plat::wdf
{

// IoCancelIrp on the request's IRP. TRUE when a cancel routine (the framework's or a lower
// driver's) took the cancel; otherwise the IRP is only marked cancelled.
BOOLEAN cancelRequest(WDFREQUEST request);

// Per device, since its creation. received: requests the framework made for incoming IRPs;
// completed: those completed (by the driver or the framework); forgotten: sent and forgotten;
// passedDown: IRPs passed down without a request (no queue for their type on a filter).
struct DeviceIoCounts
{
    uint64_t received = 0;
    uint64_t completed = 0;
    uint64_t forgotten = 0;
    uint64_t passedDown = 0;
};
DeviceIoCounts deviceIoCounts(WDFDEVICE device);

// Called, with no framework lock held, at the named points of a request's life:
//   "queued"          the request was put into a queue and is cancelable there
//   "presenting"      taken off a queue, before its callback runs
//   "marking"         in WdfRequestMarkCancelableEx, after the cancel routine was set
//   "unmarking"       in WdfRequestUnmarkCancelable, before the cancel routine is cleared
//   "completing"      in WdfRequestComplete, before the IRP is completed
//   "sending"         in WdfRequestSend, just before the IRP goes to the target
//   "sent-completion" in the framework's completion routine, before the driver's runs
//   "retrieving"      in WdfRequestRetrieveInputBuffer, before the buffer is looked up
// The hook may cancel the request (cancelRequest) to build a race at that point. The cancel runs in
// the hook's thread, so an EvtRequestCancel it triggers runs right there, inside the framework call
// that reached the point (a cancel while marking is left to WdfRequestMarkCancelableEx to report).
using RaceHook = std::function<void(const char *point, WDFREQUEST request)>;
// Returns the previous hook. One hook for the process; tests set it and restore it.
RaceHook setRaceHook(RaceHook hook);

// NULL when the device object is not a framework device.
WDFDEVICE frameworkDevice(PDEVICE_OBJECT deviceObject);

} // namespace plat::wdf
