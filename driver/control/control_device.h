// The control device "\Device\Pelmora" ("\\.\Pelmora" to user mode): the driver's one channel to
// its clients. It exists from driver entry until the driver's unload; its wait lock serialises the
// control operations and its spin lock the pending waits of the event queue.
//
// Every request is a buffered device control whose buffer starts with the protocol's header
// (control_protocol.h decides what a request does). Requests of the driver's own type are served
// under the wait lock; engine requests pass the control gate and pend in the engine.
//
// Completion. A request is marked cancelable when it arrives. Whoever finishes it (the dispatcher,
// the event queue, the engine's completion) stores its outcome first and then takes it out of
// cancellation (claimControlCompletion); when the cancel routine has run or is about to, that side
// completes it with the stored outcome, else the finisher does. So a request is completed exactly
// once, also when it is cancelled in the middle of an operation.
#pragma once

#include "driver_core.h"

NTSTATUS createControlDevice(WDFDRIVER driver, PQB_DRV_CTX ctx);
// Deletes the control device and its time-out record; the driver's workers must be stopped first,
// since the delayed start takes the device's wait lock. PASSIVE_LEVEL.
VOID deleteControlDevice(PQB_DRV_CTX ctx);

// Stores the outcome of a control request and takes it out of cancellation: TRUE when the caller
// is to complete it now with that outcome; FALSE when its cancel routine completes it.
BOOLEAN claimControlCompletion(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);

// The control gate for an engine request (device type 0xCB63) whose header was checked: TRUE when
// the request is to be completed now (the status word is set), FALSE when the engine holds it.
BOOLEAN submitEngineControl(PQB_CTRL_DEV_CTX control, WDFREQUEST request, ULONG code, PUCHAR buffer,
                            size_t length);

// The diagnostic list of the filter devices: the number of records written, at most `capacity`
// (the caller checked that the buffer holds them). Takes the driver's wait lock.
ULONG dumpDevices(PQB_DRV_CTX ctx, PUCHAR buffer, ULONG capacity);

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
EVT_WDF_DEVICE_FILE_CREATE onControlFileCreate;
EVT_WDF_FILE_CLOSE onControlFileClose;
EVT_WDF_FILE_CLEANUP onControlFileCleanup;
EVT_WDF_DEVICE_SHUTDOWN_NOTIFICATION onControlShutdown;
EVT_WDF_REQUEST_CANCEL onControlRequestCancel;
