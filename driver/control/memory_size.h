// The L1 (RAM) cache size: the installed memory, as the physical-memory resource map reports it,
// and the nominal size the RAM cap is derived from; the parameter requests of a user interface, and
// the Tentative values it leaves, applied when it finishes. Results are status words.
#pragma once

#include "driver_core.h"

// Bytes of installed memory; 0 when the map cannot be read. PASSIVE_LEVEL.
ULONGLONG queryPhysicalMemorySize();
// The installed memory rounded up to the next 2^i or 1.5 x 2^i bytes (i >= 30); a size below 1 GiB
// is kept, one of 2^62 or more gives 0.
ULONGLONG nominalMemorySize(ULONGLONG physical);

// QB_IO_PARAMETER_COMMUNICATION: `type` is the request's parameter type, `value` its value, read and
// written. Under the driver's wait lock.
ULONG parameterCommunication(PQB_DRV_CTX ctx, ULONG type, PULONG value);
// QB_IOCTL_UI_FINISH_NOTIFY. Under the control device's wait lock.
ULONG applyTentativeValues(PQB_DRV_CTX ctx);
// New L1 size in KB; -1 changes nothing.
ULONG applyL1Size(PQB_DRV_CTX ctx, ULONG l1Kb);
// which: 2 the start delay (Delay), 3 the resume delay (Delay_at_s4); -1 deletes the value.
ULONG applyDelay(PQB_DRV_CTX ctx, ULONG which, ULONG value);
// An internal resize of the engine's L1 (control operation 64) whose data is the 16-byte resize
// block; its completion sets `event`.
VOID initResizeOperation(PQB_HOST_REQUEST operation, PVOID block, PKEVENT event);
