// Qcfgwiz.dll's QCFG_ functions: a host runs one of the wizard, the RAM-cache size dialog or the
// target dialog (or the silent RAM-cache-only path) and reads back what the user chose. All of them
// are called on the host's user-interface thread: QCFG_init, QCFG_start, the readers, QCFG_end. The
// host binds them by ordinal (the comment after each).
#pragma once

#include "windows.h"

// Each flag is a bit of its own, so one ULONG can carry several: SELNVC with SELTARGET is 0x20 |
// 0x40 = 0x60. The bits are not contiguous; 0x100 and 0x20000, for example, have no name here.
#define QCFGWIZ_FLAGS_WELCOME 0x1
#define QCFGWIZ_FLAGS_EULA 0x2
#define QCFGWIZ_FLAGS_INSTDIR 0x4
#define QCFGWIZ_FLAGS_SELMODE 0x8
#define QCFGWIZ_FLAGS_PROGRESS 0x10
#define QCFGWIZ_FLAGS_SELNVC 0x20
#define QCFGWIZ_FLAGS_SELTARGET 0x40
#define QCFGWIZ_FLAGS_FINISH 0x80
#define QCFGWIZ_FLAGS_L1SETTING 0x200
#define QCFGWIZ_FLAGS_INSTDIR_QDD 0x8000
#define QCFGWIZ_FLAGS_USE_QUORSVC 0x10000
#define QCFGWIZ_FLAGS_L1ONLY 0x40000
#define QCFGWIZ_FLAGS_SILENT_INSTALL 0x80000

// The values are written out so that a new entry cannot shift the numbers a host was built with.
// Only CANCEL is zero, so a plain truth test would take ERROR and SUSPEND for FINISH.
typedef enum _QCFGWIZ_EXIT_TYPE
{
    QCFGWIZ_EXIT_CANCEL = 0,
    QCFGWIZ_EXIT_FINISH = 1,
    QCFGWIZ_EXIT_ERROR = 2,
    QCFGWIZ_EXIT_SUSPEND = 3,
} QCFGWIZ_EXIT_TYPE;

// Passed by pointer across the library boundary, so its size and layout must match on both sides.
typedef struct _QCFG_VERSION
{
    ULONGLONG ullVersion[2];
} QCFG_VERSION, *PQCFG_VERSION;

// C linkage keeps the names unmangled, and default visibility exports them even when the build
// hides symbols.
#define QCFG_API extern "C" __attribute__((visibility("default")))

// A number must stay with its function, while the order of the lines is free. Binding by ordinal
// checks no types, so a changed signature would go unnoticed until the call. The numbers have
// gaps, such as 5, 6 and 8.
QCFG_API ULONG QCFG_start(ULONG ulCurrentL1SizeKB, const QCFG_VERSION *pVersion);           // 1
QCFG_API ULONG QCFG_end(void);                                                              // 2
QCFG_API ULONG QCFG_getNvcDisk(void);                                                       // 3
QCFG_API int QCFG_getNvcDiskId(wchar_t *buffer, int capacity);                              // 4
QCFG_API int QCFG_getInstDir(wchar_t *buffer, int capacity);                                // 7
QCFG_API int QCFG_getTargetDiskId(ULONG index, wchar_t *buffer, int capacity, ULONG *flag); // 9
QCFG_API void *QCFG_getNvcDiskHandle(void);                                                 // 10
QCFG_API void *QCFG_getTargetDiskHandle(ULONG index, ULONG *flag);                          // 11
QCFG_API ULONG QCFG_getNvcSizeMB(void);                                                     // 12
QCFG_API ULONG QCFG_getL1SizeKB(void);                                                      // 13
QCFG_API ULONG QCFG_getL1SizeKB_Dlg(void);                                                  // 14
// The offset is 64 bits wide here and in QCFG_getNvcShrinkInfo; a ULONG would cut it to 32.
QCFG_API ULONG QCFG_presetForNvc(const wchar_t *devicePath, ULONG sizeMB, ULONG needShrink,
                                 ULONGLONG volumeOffset);                                       // 15
// Comes before QCFG_start in a session, although its ordinal puts it later in this list.
QCFG_API void QCFG_init(ULONG flags);                                                           // 18
QCFG_API ULONG QCFG_getTargetDisk(ULONG index, ULONG *flag);                                    // 19
QCFG_API ULONG QCFG_getTargetDiskCount(ULONG bAll);                                             // 20
QCFG_API ULONG QCFG_getAutoTarget(void);                                                        // 21
QCFG_API ULONG QCFG_getNvcShrinkInfo(ULONGLONG *volumeOffset);                                  // 22
QCFG_API int QCFG_getNvcDiskQuorId(wchar_t *buffer, int capacity);                              // 27
QCFG_API int QCFG_getTargetDiskQuorId(ULONG index, wchar_t *buffer, int capacity, ULONG *flag); // 28
