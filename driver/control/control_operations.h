// Control operations on the device records: the devices list, adding a disk to the cache map and
// removing it. The dispatcher calls them under the control device's wait lock with the buffer
// lengths checked; each answers with a status word.
//
// Add and remove change the identity record and the configured-device table together and persist
// the table at once, so the cache map survives a restart exactly as the client left it.
//
// The stop of caching and the work routine of the delayed start live with cache control; they are
// declared here too for the callers that know them from this header.
#pragma once

#include "driver_core.h"

// Under the driver's wait lock. Writes at most `capacity` records to `records` (room for them was
// checked by the caller): the present disks in device order, then the configured disks that are
// absent. The number written.
ULONG getDevicesInfo(PQB_DRV_CTX ctx, PUCHAR records, ULONG capacity);
// QB_IOCTL_ADD_DEVICE: a status word. Takes the driver's wait lock.
ULONG addDevice(PQB_DRV_CTX ctx, const QB_ADD_DEVICE_REQUEST *request);
// QB_IOCTL_REMOVE_DEVICE: a status word. Takes the driver's wait lock.
ULONG removeDevice(PQB_DRV_CTX ctx, const QB_REMOVE_DEVICE_REQUEST *request);

// A status word. A temporary stop (the power path) changes nothing while caching does not run.
ULONG stopRequest(PQB_DRV_CTX ctx, BOOLEAN permanent);
// Work routine of the delayed-start worker: the slots whose disk was not attached, or -1 when
// nothing was started.
ULONG delayedStartRoutine(PVOID context);
