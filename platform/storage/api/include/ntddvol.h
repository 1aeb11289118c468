// Volume device requests: where a volume lies on its disks.
#pragma once

#include "devioctl.h"
#include "ntdef.h"

#include <cstddef>

#define IOCTL_VOLUME_BASE 0x00000056 // 'V'
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct _DISK_EXTENT
{
    ULONG DiskNumber;
    LARGE_INTEGER StartingOffset; // bytes
    LARGE_INTEGER ExtentLength;   // bytes
} DISK_EXTENT, *PDISK_EXTENT;
// 64-bit layout; a 32-bit build aligns LARGE_INTEGER to 4 and has no peer to agree with.
static_assert(sizeof(void *) != 8 ||
              (sizeof(DISK_EXTENT) == 24 && offsetof(DISK_EXTENT, StartingOffset) == 8));

// A buffer too short for every extent gets the count alone, with STATUS_BUFFER_OVERFLOW.
typedef struct _VOLUME_DISK_EXTENTS
{
    ULONG NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
} VOLUME_DISK_EXTENTS, *PVOLUME_DISK_EXTENTS;
static_assert(sizeof(void *) != 8 ||
              (sizeof(VOLUME_DISK_EXTENTS) == 32 && offsetof(VOLUME_DISK_EXTENTS, Extents) == 8));
