// Filter devices: one above every disk, made at device add, with its queues and its slot; its PnP
// and power callbacks and the power-IRP preprocessing that keep the disk's power states.
//
// A filter device knows the disk's system power state, device power state and the framework's own
// power state, each as the last IRP or callback set it. Requests go to the disk while
// isDeviceReady says so and are held otherwise; a resume releases them. Resuming on Windows Vista
// or later hands the disk to the device-state worker, which re-identifies it before queued requests
// are sent (the send lock word stays held until then); a disk that cannot be re-identified goes on
// uncached, never held. A device holds a slot from device add (or from its next start after a PnP
// stop) until its hardware is released or the device goes, whichever comes first.
#pragma once

#include "driver_core.h"

EVT_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtFilterDeviceCleanup;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
EVT_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
EVT_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
EVT_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
EVT_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS EvtPowerIrpPreprocess;

// The port drivers of the disks the identify method treats as native; any other is foreign.
BOOLEAN isForeignPort(PDEVICE_OBJECT physicalDevice);

// Whether requests may go to the disk now; may power the device's bookkeeping up to D0.
BOOLEAN isDeviceReady(PQB_DEV_CTX device, BOOLEAN flag);
// Under the send lock word: sends the queued SRB requests and replays the power hold queue.
VOID resumeDeviceIo(PQB_DEV_CTX device);
VOID deferDeviceState(PQB_DRV_CTX ctx, PQB_DEV_CTX device);
// Work routine of the device-state worker.
ULONG deviceStateWork(PVOID context);
