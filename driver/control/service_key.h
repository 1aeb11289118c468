// The driver's service key: its Parameters values and its configured-device table (Device).
//
// Keys are opened below the registry path the framework handed to DriverEntry and are created
// when missing. A Parameters value that is missing, or that cannot be read, takes its default; only
// a key that cannot be opened fails a load. The in-memory table keeps one entry per Device subkey
// "D%02d"; an entry is written back (or its key deleted) when it is marked dirty. Every routine
// here runs at PASSIVE_LEVEL; writes of the table run under the driver's wait lock.
#pragma once

#include "driver_core.h"

// Defaults of the Parameters values.
#define QB_DEFAULT_VALUE 0x84001
#define QB_DEFAULT_VALUE2 3
#define QB_DEFAULT_VALUE5 12
#define QB_DEFAULT_DELAY 75

// Value bits.
#define QB_VALUE_AUTO_START 0x1
#define QB_VALUE_NO_ATA_INSPECTION 0x10
#define QB_VALUE_IDENTIFY_METHOD 0xF00000

// The persist worker's table flag: the slots whose disks are to be recorded first, or this bit alone.
#define QB_PERSIST_TABLE 0x10000

// Bit of the persist-parameters flag that asks for the engine parameters.
#define QB_PERSIST_ENGINE_PARAMETERS 0x100

NTSTATUS openServiceSubkey(PCWSTR subkey, BOOLEAN readOnly, BOOLEAN isVolatile, PHANDLE key);
// The value, or `fallback` when it is missing or unreadable.
ULONG readDwordValue(HANDLE key, PCWSTR name, ULONG fallback);
NTSTATUS writeDwordValue(HANDLE key, PCWSTR name, ULONG value);
// A missing value counts as deleted.
NTSTATUS deleteValue(HANDLE key, PCWSTR name);

NTSTATUS loadParameters(PQB_DRV_CTX ctx);
NTSTATUS writeAutoStart(PQB_DRV_CTX ctx);
NTSTATUS writeEngineParameters(PQB_DRV_CTX ctx, BOOLEAN l1Only);
// L1_capable_in_kb as it stands in the registry (0 when missing), and a write of it.
ULONG readL1Size();
NTSTATUS writeL1Size(ULONG l1Kb);
// Each given value: -1 deletes it (a missing value counts as deleted), another is written when it
// differs from the stored one. The first failure.
NTSTATUS writeDelays(const ULONG *delay, const ULONG *delayAtS4);
// Tentative value Tn (1-5); -1 when absent.
NTSTATUS readTentative(ULONG n, PULONG value);
// -1 deletes Tn when it exists and writes nothing when it does not.
NTSTATUS writeTentative(ULONG n, ULONG value);

// A REG_SZ value as ANSI text in a non-paged memory object of the driver; an empty string when it
// cannot be converted. Fails when the value cannot be read.
NTSTATUS readIdentifier(HANDLE key, PCWSTR name, PANSI_STRING identifier, WDFMEMORY *memory);
NTSTATUS writeIdentifier(HANDLE key, PCWSTR name, PCANSI_STRING identifier);

NTSTATUS loadDeviceTable(PQB_DRV_CTX ctx);
NTSTATUS persistDeviceTable(PQB_DRV_CTX ctx);
// Work routine of the registry persist worker.
ULONG persistWorkerRoutine(PVOID context);
