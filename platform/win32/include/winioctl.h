// File-system and volume requests for DeviceIoControl.
//
// The file-system requests are answered by the calling process from the drive's model (see
// GetDiskFreeSpaceW in winbase_files.h): FSCTL_GET_RETRIEVAL_POINTERS on a file's handle,
// FSCTL_GET_VOLUME_BITMAP and FSCTL_MOVE_FILE on a handle of the volume ("\\.\C:" or
// "\\?\Volume{GUID}"), whose MOVE_FILE_DATA names a file handle of the same process.
//   FSCTL_GET_VOLUME_BITMAP: the start is rounded down to a multiple of 8 and returned;
//     BitmapSize counts the clusters from there to the end; ERROR_MORE_DATA with what fits when
//     the buffer is shorter, ERROR_INSUFFICIENT_BUFFER when not even the header fits,
//     ERROR_INVALID_PARAMETER for a start beyond the volume.
//   FSCTL_GET_RETRIEVAL_POINTERS: the extents from the given VCN on; ERROR_HANDLE_EOF for a file
//     without clusters or a VCN past them; ERROR_MORE_DATA with the extents that fit.
//   FSCTL_MOVE_FILE: the file's clusters go to the run at StartingLcn, their sectors copied on the
//     disk; a target cluster in use fails with ERROR_ACCESS_DENIED and changes nothing.
// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS goes to the volume device.
#pragma once

#include "devioctl.h"
#include "ntdddisk.h"
#include "ntddstor.h"
#include "ntddvol.h"
#include "ntdef.h"

#include <cstddef>

#ifndef FILE_DEVICE_FILE_SYSTEM
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#endif

#define FSCTL_GET_VOLUME_BITMAP CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 27, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_GET_RETRIEVAL_POINTERS CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 28, METHOD_NEITHER, FILE_ANY_ACCESS)
#define FSCTL_MOVE_FILE CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 29, METHOD_BUFFERED, FILE_SPECIAL_ACCESS)

typedef struct
{
    LARGE_INTEGER StartingLcn;
} STARTING_LCN_INPUT_BUFFER, *PSTARTING_LCN_INPUT_BUFFER;

typedef struct
{
    LARGE_INTEGER StartingLcn;
    LARGE_INTEGER BitmapSize;
    BYTE Buffer[1];
} VOLUME_BITMAP_BUFFER, *PVOLUME_BITMAP_BUFFER;

typedef struct
{
    LARGE_INTEGER StartingVcn;
} STARTING_VCN_INPUT_BUFFER, *PSTARTING_VCN_INPUT_BUFFER;

typedef struct RETRIEVAL_POINTERS_BUFFER
{
    DWORD ExtentCount;
    LARGE_INTEGER StartingVcn;
    struct
    {
        LARGE_INTEGER NextVcn;
        LARGE_INTEGER Lcn;
    } Extents[1];
} RETRIEVAL_POINTERS_BUFFER, *PRETRIEVAL_POINTERS_BUFFER;

typedef struct
{
    HANDLE FileHandle;
    LARGE_INTEGER StartingVcn;
    LARGE_INTEGER StartingLcn;
    DWORD ClusterCount;
} MOVE_FILE_DATA, *PMOVE_FILE_DATA;

static_assert(sizeof(void *) != 8 ||
              (offsetof(VOLUME_BITMAP_BUFFER, Buffer) == 16 &&
               offsetof(RETRIEVAL_POINTERS_BUFFER, Extents) == 16 &&
               sizeof(RETRIEVAL_POINTERS_BUFFER) == 32 && sizeof(MOVE_FILE_DATA) == 32));
