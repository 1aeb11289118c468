// The NVC parameters under the product key's NVC subkey, with the built-in default of every value
// that is missing, the five that callers may change, and the per-disk area flags under NVC\Target.
#pragma once

#include "windows.h"

#include <cstddef>

#define QUOR_NVC_KEY L"Software\\ZANDOVA\\Orvalis\\NVC"
#define QUOR_NVC_TARGET_KEY L"Software\\ZANDOVA\\Orvalis\\NVC\\Target"

#define QUOR_NVC_MASK_NVC_WAY 0x01
#define QUOR_NVC_MASK_BLK_SIZE 0x02
#define QUOR_NVC_MASK_FLAGS 0x04
#define QUOR_NVC_MASK_HDD 0x08
#define QUOR_NVC_MASK_L1_WAY 0x10
#define QUOR_NVC_MASK_ALL 0x1F

typedef struct _QUOR_NVC_PARAMETERS
{
    ULONG ulMask;
    ULONG BitsNvcWay;
    ULONG BitsBlkSize;
    ULONG Flags;
    ULONG BitsHdd;
    ULONG BitsL1Way;
    ULONG MaxNvcCmds;
    ULONG BitsSeqRead; // the first 32 bytes are CDM_NVC_PARAMETERS
    ULONG Limit;
    ULONG BitsPageSize; // low byte
    ULONG FlushInterval;
    ULONG FlushWorker;
    ULONG FlushIntervalWorker;
} QUOR_NVC_PARAMETERS, *PQUOR_NVC_PARAMETERS;
static_assert(sizeof(QUOR_NVC_PARAMETERS) == 52 && offsetof(QUOR_NVC_PARAMETERS, Limit) == 32);

BOOL queryNvcParameters(QUOR_NVC_PARAMETERS *parameters);
// FALSE when the NVC key cannot be opened, when a requested value is one the layout cannot use
// (nothing written), or when a requested write failed (the others are still written and the record
// read again).
BOOL setNvcParameters(QUOR_NVC_PARAMETERS *current, const QUOR_NVC_PARAMETERS *requested);
BOOL queryRegionFlags(ULONG diskNumber, ULONG *flags);

// Whether the fields that `mask` names hold values the NVC layout can use: BitsBlkSize 12 to 20,
// BitsNvcWay and BitsL1Way 0 to 8, BitsHdd 0 to 4. Every reader of values that may have been
// edited by hand checks them here.
BOOL QuorNvcParametersUsable(const QUOR_NVC_PARAMETERS *parameters, ULONG mask);
