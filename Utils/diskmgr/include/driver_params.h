// The driver's parameters in its service key, brought into line with the NVC layout. Each update
// reads the current value first and writes only what differs.
#pragma once

#include "windows.h"

#define QUOR_DRIVER_PARAMETERS_KEY L"System\\CurrentControlSet\\Services\\Pelmora\\Parameters"
#define QUOR_L1_ONLY_FLAG 0x4000
// What the driver takes when `L1_capable_in_kb` is missing.
#define QUOR_L1_SIZE_DEFAULT_KB 9

BOOL UpdateL1Size(ULONG sizeKb);
// Clears the L1-only bit of `flags_override` (written back even when it was clear).
BOOL ClearL1OnlyFlag();
BOOL UpdateFlushInterval(ULONG flushWorker, ULONG intervalWorker, ULONG flushInterval);
