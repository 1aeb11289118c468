// The driver's entry and its end: the top of the driver, which starts every layer below it.
//
// The layers below call upward only through their tables of calls (QB_DEVICE_IO_CALLS,
// QB_CONTROL_CALLS); connectLayers fills them, first thing in DriverEntry.
//
// DriverEntry creates the driver object with its QB_DRV_CTX and everything driver-wide: the device
// collection and wait lock, the completion queue, the control device, the configured-device table,
// the identify-buffer pool, the one-second timer and the five long-lived workers, the tracked
// allocations, the memory size, and the start decision. A step that fails stops whatever threads it
// started and returns its status; the framework then deletes the driver object with every child.
//
// The framework deletes a driver object's children before the object's own cleanup callback runs,
// so the end of the driver runs in EvtDriverUnload, while the control device, the collections and
// the locks still exist: workers first (the delayed start takes the control device's wait lock),
// then the pending waits and the control device, the timer, the tracked allocations. The cleanup
// callback only clears the handle, and stops the threads if the unload never ran.
#pragma once

#include "driver_core.h"

// Sets the upward calls of the layers below; the driver's own tests call it where they load a
// driver of their own.
VOID connectLayers();

extern "C" DRIVER_INITIALIZE DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

EVT_WDF_DRIVER_UNLOAD EvtDriverUnload;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverCleanup;
