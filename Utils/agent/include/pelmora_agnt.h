// PelmoraAgnt: the 32-bit library through which a user interface reads and changes the RAM (L1)
// cache size of the cache driver.
//
// Each function takes a caller-allocated PEL_CACHE_INFO that begins with "PEL " and the version
// PEL_CACHE_INFO_VERSION and returns 0 or PEL_AGNT_ERROR. A chosen size is stored as the driver's
// volatile Tentative value T01 and applied when PelmoraAgnt_Notify tells the driver that the user
// interface finished; until then a later PelmoraAgnt_GetCacheInfo drops it and reports the size in
// force. When the driver cannot be reached, Get reports PEL_CACHE_STS_STOP and every function
// returns 0 without effect. The functions take no lock: call them from one thread.
//
// Exports use the 32-bit standard calling convention (the callee cleans the stack), by name and by
// ordinal (PelOrdinalTable): 1 Initialize, 2 GetCacheInfo, 3 SetCacheInfo, 4 Notify.
#pragma once

#include "plat/win32/ordinal_table.h"
#include "windows.h"

#include <cstddef>

#if defined(__i386__)
#define PEL_AGNT_CALL __attribute__((stdcall))
#else
#define PEL_AGNT_CALL
#endif
#define PEL_AGNT_API extern "C" __attribute__((visibility("default")))

#define PEL_CACHE_INFO_SIGNATURE "PEL "
#define PEL_CACHE_INFO_VERSION 0x00020000
#define PEL_CACHE_INFO_LIST_SIZE 6
#define PEL_CACHE_INFO_LIST_COUNT 5

#define PEL_AGNT_SUCCESS 0
#define PEL_AGNT_ERROR 0x80000001

#define PEL_CACHE_STS_ENABLE 0
#define PEL_CACHE_STS_DISABLE 1
#define PEL_CACHE_STS_STOP 2

typedef struct _PEL_CACHE_INFO
{
    ULONG ulSigId;   // the four ASCII bytes "PEL "
    ULONG ulVersion; // PEL_CACHE_INFO_VERSION
    ULONG reserved8;
    ULONG reserved12;
    ULONG ulEnable;              // 1 on, 0 off (out of Get, in to Set)
    ULONG ulCacheSts;            // PEL_CACHE_STS_ (out of Get)
    ULONG ulPhyMemSizeMB;        // installed memory (out of Get)
    ULONG ulRecommentedL1SizeMB; // (out of Get)
    ULONG ulCacheCapaMB;         // RAM cache size (out of Get, in to Set)
    ULONG ulListNum;             // valid entries of ulCapaList
    ULONG ulCapaList[PEL_CACHE_INFO_LIST_SIZE];
} PEL_CACHE_INFO, *PPEL_CACHE_INFO;
static_assert(sizeof(PEL_CACHE_INFO) == 64);
static_assert(offsetof(PEL_CACHE_INFO, ulVersion) == 4 && offsetof(PEL_CACHE_INFO, ulEnable) == 16);
static_assert(offsetof(PEL_CACHE_INFO, ulCacheSts) == 20 && offsetof(PEL_CACHE_INFO, ulPhyMemSizeMB) == 24);
static_assert(offsetof(PEL_CACHE_INFO, ulRecommentedL1SizeMB) == 28 &&
              offsetof(PEL_CACHE_INFO, ulCacheCapaMB) == 32);
static_assert(offsetof(PEL_CACHE_INFO, ulListNum) == 36 && offsetof(PEL_CACHE_INFO, ulCapaList) == 40);

// 1. When the RAM cache is off, stores the recommended size as the size to apply. The caller's
// record is only checked. PEL_AGNT_ERROR when the cache information cannot be read.
PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_Initialize(PPEL_CACHE_INFO info);
// 2. Fills the record: on or off, status, installed memory, the offered sizes and the one
// recommended, the size in force (running, else pending a delayed start, else the recommended).
PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_GetCacheInfo(PPEL_CACHE_INFO info);
// 3. ulEnable 1 stores ulCacheCapaMB (1 to 4194303) as the size to apply, 0 stores "off"; another
// ulEnable or size is PEL_AGNT_ERROR.
PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_SetCacheInfo(PPEL_CACHE_INFO info);
// 4. Has the driver apply the stored size.
PEL_AGNT_API ULONG PEL_AGNT_CALL PelmoraAgnt_Notify(PPEL_CACHE_INFO info);

PEL_AGNT_API const PEL_ORDINAL_EXPORT PelOrdinalTable[];
