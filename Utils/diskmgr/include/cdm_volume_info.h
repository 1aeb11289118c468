// CDM_VOLUME_INFO: one simple volume of a disk, as the disk manager hands it out (48 bytes with
// Windows' two-byte characters; the seven letters are this platform's characters).
#pragma once

#include "windows.h"

#include <cstddef>

typedef struct _CDM_VOLUME_INFO
{
    ULONGLONG ullOffset; // start of the volume's extent in bytes: the key of CDM_start_shrink_volume
    ULONGLONG ullSize;
    ULONG bShrinkable; // 1 when it can shrink and sizes were asked for
    ULONG ulReserved;
    ULONGLONG ullMaxReclaimableBytes;
    WCHAR szDriveLetters[7]; // one letter per drive-letter access path, NUL-terminated
    UCHAR ucMbrType;
    UCHAR ucReserved;
} CDM_VOLUME_INFO, *PCDM_VOLUME_INFO;
static_assert(sizeof(WCHAR) != 2 ||
                  (sizeof(CDM_VOLUME_INFO) == 48 && offsetof(CDM_VOLUME_INFO, ucMbrType) == 46),
              "the record as the format gives it, with two-byte characters");
static_assert(offsetof(CDM_VOLUME_INFO, ullSize) == 8 && offsetof(CDM_VOLUME_INFO, bShrinkable) == 16 &&
              offsetof(CDM_VOLUME_INFO, ullMaxReclaimableBytes) == 24 &&
              offsetof(CDM_VOLUME_INFO, szDriveLetters) == 32 &&
              offsetof(CDM_VOLUME_INFO, ucMbrType) == 32 + 7 * sizeof(WCHAR));
static_assert(sizeof(CDM_VOLUME_INFO) == (32 + 7 * sizeof(WCHAR) + 2 + 7) / 8 * 8);
