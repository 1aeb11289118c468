/*
 * Stores the driver's settings under its service key and reads them back. Parameters holds cache
 * sizes, delays and switches; Tentative is a volatile key for values waiting to be applied; Device
 * holds a subkey Dnn per table entry, with subkeys A0, A1 and so on for its regions.
 * persistWorkerRoutine writes the table entries marked dirty, and the engine's parameters, under
 * the driver's wait lock. A mark is cleared once its registry write succeeded, so a failed entry
 * is written again by the next table run. The registry calls need PASSIVE_LEVEL.
 */
#include "service_key.h"

#include "identification.h"

#include "ntstrsafe.h"

#include <cstring>
#include <cwchar>

namespace
{

constexpr ULONG kReadAccess = 0x20019;
constexpr ULONG kFullAccess = 0xF003F;
constexpr size_t kMaxPart = 128; // characters of the registry path and of a subkey name
constexpr ULONG kIdentifierTag = QB_IDENTIFIER_TAG;
constexpr ULONG kTemporaryTag = 'tRbQ'; // "QbRt"

// The result points at text without copying it, so the text must outlive the name.
UNICODE_STRING nameOf(PCWSTR text)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

// With create set, an existing key is opened and a missing one made, but only the last part of the
// path: its parent must exist. A null root needs an absolute path.
NTSTATUS openRelative(HANDLE root, PCWSTR name, BOOLEAN create, ULONG access, ULONG options, PHANDLE key)
{
    UNICODE_STRING path = nameOf(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    *key = nullptr;
    return create ? ZwCreateKey(key, access, &attributes, 0, nullptr, options, nullptr)
                  : ZwOpenKey(key, access, &attributes);
}

VOID closeKey(HANDLE key)
{
    if (key)
        ZwClose(key);
}

// The registry's answer for one value, in a buffer large enough for a DWORD.
struct SmallValue
{
    // This structure ends in a one-byte array; the bytes behind it make room for the DWORD.
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR data[8];
};

VOID formatName(PWSTR buffer, size_t count, PCWSTR format, ULONG n)
{
    RtlStringCchPrintfW(buffer, count, format, n);
}

// A value of another type or size counts as missing; one too long for the buffer fails the query
// itself. On FALSE the result is untouched, and callers rely on that for their own defaults.
BOOLEAN queryDword(HANDLE key, PCWSTR name, ULONG *result)
{
    UNICODE_STRING valueName = nameOf(name);
    SmallValue value;
    ULONG length = 0;
    NTSTATUS status =
        ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &value, sizeof(value), &length);
    if (!NT_SUCCESS(status) || value.info.Type != REG_DWORD || value.info.DataLength != sizeof(ULONG))
        return FALSE;
    std::memcpy(result, value.info.Data, sizeof(*result));
    return TRUE;
}

// A 64-bit value stored as low and high halves; the high half is read only when the low one was.
VOID readSplit(HANDLE key, PCWSTR low, PCWSTR high, ULONGLONG *value)
{
    // Low 0x10 and high 0x1 give 0x100000010. A missing high half counts as 0; a missing low half
    // leaves the caller's value as it was.
    ULONG lowPart = 0, highPart = 0;
    if (!queryDword(key, low, &lowPart))
        return;
    queryDword(key, high, &highPart);
    *value = (ULONGLONG(highPart) << 32) | lowPart;
}

// An index of -1 marks an unused entry and a slot of -1 one linked to no disk. The identifier's
// buffer is not freed here; its owner must have dealt with it before.
VOID resetEntry(PQB_CONFIGURED_DEVICE entry)
{
    entry->index = -1;
    entry->slot = -1;
    entry->dirty = 0;
    entry->identifier.Length = 0;
}

// A region with equal start and end is empty, and writeEntry skips it.
VOID emptyRegions(PQB_DISK_REGION regions, ULONG from)
{
    for (ULONG j = from; j < QB_REGIONS_PER_DISK; ++j)
    {
        regions[j].start = 0;
        regions[j].end = 0;
        regions[j].flags = 0xFFFFFFFF;
    }
}

// A missing key counts as removed, so callers can go through every position without knowing which
// exist. The deletion takes effect when the last handle to the key is closed.
NTSTATUS removeRegionKey(HANDLE disk, ULONG j)
{
    WCHAR regionName[8];
    formatName(regionName, 8, L"A%d", j);
    HANDLE area;
    NTSTATUS status = openRelative(disk, regionName, FALSE, kFullAccess, 0, &area);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        return status;
    status = ZwDeleteKey(area);
    closeKey(area);
    return status;
}

NTSTATUS writeRegion(HANDLE disk, ULONG position, const QB_DISK_REGION &region)
{
    WCHAR regionName[8];
    formatName(regionName, 8, L"A%d", position);
    HANDLE area;
    NTSTATUS status = openRelative(disk, regionName, TRUE, kFullAccess, REG_OPTION_NON_VOLATILE, &area);
    if (!NT_SUCCESS(status))
        return status;
    // Both halves every time: a high half left from an earlier, larger region would be read back.
    const struct
    {
        PCWSTR name;
        ULONG value;
    } values[] = {{L"StartLBA_L", static_cast<ULONG>(region.start)},
                  {L"StartLBA_H", static_cast<ULONG>(region.start >> 32)},
                  {L"EndLBA_L", static_cast<ULONG>(region.end)},
                  {L"EndLBA_H", static_cast<ULONG>(region.end >> 32)},
                  {L"Flags", region.flags}};
    // After the first failure the remaining values are skipped and that error is returned.
    for (const auto &value : values)
        if (NT_SUCCESS(status))
            status = writeDwordValue(area, value.name, value.value);
    closeKey(area);
    return status;
}

// Used regions are written without gaps, whatever their place in the array: with regions 0 and 2
// in use they become A0 and A1, and A2 onwards is removed. A failure can leave the key half
// written; the entry then stays dirty and is written whole next time.
NTSTATUS writeEntry(HANDLE device, ULONG n, PQB_CONFIGURED_DEVICE entry)
{
    WCHAR name[8];
    formatName(name, 8, L"D%02d", n);
    HANDLE disk;
    NTSTATUS status = openRelative(device, name, TRUE, kFullAccess, REG_OPTION_NON_VOLATILE, &disk);
    if (!NT_SUCCESS(status))
        return status;
    NTSTATUS result = writeIdentifier(disk, L"Identifier", &entry->identifier);
    if (NT_SUCCESS(result))
        result = writeDwordValue(disk, L"OFlags", entry->kindFlags);
    ULONG position = 0;
    for (ULONG j = 0; j < QB_REGIONS_PER_DISK && NT_SUCCESS(result); ++j)
    {
        const QB_DISK_REGION &region = entry->regions[j];
        if ((!region.start && !region.end) || region.end == region.start)
            continue;
        result = writeRegion(disk, position++, region);
    }
    // Regions are read up to the first missing subkey: the ones past the written ones must go.
    for (ULONG j = position; j < QB_REGIONS_PER_DISK && NT_SUCCESS(result); ++j)
        result = removeRegionKey(disk, j);
    closeKey(disk);
    return result;
}

NTSTATUS removeEntryKey(HANDLE device, ULONG n)
{
    WCHAR name[8];
    formatName(name, 8, L"D%02d", n);
    HANDLE disk;
    NTSTATUS status = openRelative(device, name, FALSE, kFullAccess, 0, &disk);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return STATUS_SUCCESS;
    if (!NT_SUCCESS(status))
        return status;
    // ZwDeleteKey refuses a key that still has subkeys, so the regions go first.
    for (ULONG j = 0; j < QB_REGIONS_PER_DISK && NT_SUCCESS(status); ++j)
        status = removeRegionKey(disk, j);
    if (NT_SUCCESS(status))
        status = ZwDeleteKey(disk);
    closeKey(disk);
    return status;
}

} // namespace

// Creates the subkey even for reading, so a first run finds an empty key and its defaults instead
// of an error. The volatile option matters only when the key is made; such a key is gone after a
// restart.
NTSTATUS openServiceSubkey(PCWSTR subkey, BOOLEAN readOnly, BOOLEAN isVolatile, PHANDLE key)
{
    *key = nullptr;
    PCWSTR root = WdfDriverGetRegistryPath(WdfGetDriver());
    size_t rootLength = root ? wcsnlen(root, kMaxPart) : kMaxPart;
    size_t subkeyLength = wcsnlen(subkey, kMaxPart);
    // Each part is at most 127 characters, so both with the separator and terminator take 256 of
    // the 258 available. A null registry path is counted as too long and fails here too.
    if (rootLength >= kMaxPart || subkeyLength >= kMaxPart)
        return STATUS_INVALID_PARAMETER;
    WCHAR path[2 * kMaxPart + 2];
    NTSTATUS status = RtlStringCchPrintfW(path, sizeof(path) / sizeof(path[0]), L"%s\\%s", root, subkey);
    if (!NT_SUCCESS(status))
        return status;
    return openRelative(nullptr, path, TRUE, readOnly ? kReadAccess : kFullAccess,
                        isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, key);
}

ULONG readDwordValue(HANDLE key, PCWSTR name, ULONG fallback)
{
    ULONG value;
    return queryDword(key, name, &value) ? value : fallback;
}

NTSTATUS writeDwordValue(HANDLE key, PCWSTR name, ULONG value)
{
    UNICODE_STRING valueName = nameOf(name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

NTSTATUS deleteValue(HANDLE key, PCWSTR name)
{
    UNICODE_STRING valueName = nameOf(name);
    NTSTATUS status = ZwDeleteValueKey(key, &valueName);
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : status;
}

// Missing values get their defaults; if the key cannot be opened, the parameters stay untouched.
// The mask applied to Value clears bit 20 and sets bits 21 to 23, so a stored 0x100001 becomes
// 0xE00001.
NTSTATUS loadParameters(PQB_DRV_CTX ctx)
{
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Parameters", TRUE, FALSE, &key);
    if (!NT_SUCCESS(status))
        return status;
    PQB_PARAMETERS p = &ctx->parameters;
    p->Value2 = readDwordValue(key, L"Value2", QB_DEFAULT_VALUE2);
    p->Delay = readDwordValue(key, L"Delay", QB_DEFAULT_DELAY);
    p->Delay_at_s4 = readDwordValue(key, L"Delay_at_s4", 0);
    p->Value5 = readDwordValue(key, L"Value5", QB_DEFAULT_VALUE5);
    p->loadedL1Kb = readDwordValue(key, L"L1_capable_in_kb", 0);
    ULONG value = readDwordValue(key, L"Value", QB_DEFAULT_VALUE);
    closeKey(key);
    // The identify method is always 0xE while this driver runs.
    p->Value = (value & ~0x100000u) | 0xE00000u;
    // With auto start on, exactly one of these becomes non-zero: startDelay for a start to wait
    // for, running for one without delay. With auto start off both stay 0.
    writeShared(&p->startDelay, 0);
    writeShared(&p->running, 0);
    if (p->Value & QB_VALUE_AUTO_START)
    {
        if (p->Delay)
            writeShared(&p->startDelay, p->Delay);
        else
            writeShared(&p->running, 1);
    }
    return STATUS_SUCCESS;
}

NTSTATUS writeAutoStart(PQB_DRV_CTX ctx)
{
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Parameters", FALSE, FALSE, &key);
    if (!NT_SUCCESS(status))
        return status;
    PQB_PARAMETERS p = &ctx->parameters;
    ULONG value = readShared(&p->Value);
    // The bit follows the running flag, so a caller sets the flag before calling.
    value = readShared(&p->running) ? (value | QB_VALUE_AUTO_START) : (value & ~QB_VALUE_AUTO_START);
    status = writeDwordValue(key, L"Value", value);
    closeKey(key);
    // Memory follows the registry: a failed write leaves the bit as it was stored.
    if (NT_SUCCESS(status))
        writeShared(&p->Value, value);
    return status;
}

// The size is written only when the engine's current one differs from the configured one, and the
// configured one follows once the write succeeded. A uniqueId of 0 and a Value4 of all ones mean
// unset: their registry values are deleted, not stored.
NTSTATUS writeEngineParameters(PQB_DRV_CTX ctx, BOOLEAN l1Only)
{
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Parameters", FALSE, FALSE, &key);
    if (!NT_SUCCESS(status))
        return status;
    ULONG running = ctx->engineShared.currentL1Kb;
    if (running != ctx->engineConfig.l1SizeKb)
    {
        status = writeDwordValue(key, L"L1_capable_in_kb", running);
        if (NT_SUCCESS(status))
            ctx->engineConfig.l1SizeKb = running;
    }
    if (NT_SUCCESS(status) && !l1Only)
    {
        status = ctx->engineConfig.uniqueId ? writeDwordValue(key, L"Value3", ctx->engineConfig.uniqueId)
                                            : deleteValue(key, L"Value3");
        if (NT_SUCCESS(status))
            status = ctx->engineConfig.Value4 != 0xFFFFFFFF
                         ? writeDwordValue(key, L"Value4", ctx->engineConfig.Value4)
                         : deleteValue(key, L"Value4");
    }
    closeKey(key);
    return status;
}

// 0 stands for a missing value and for a key that cannot be opened alike.
ULONG readL1Size()
{
    HANDLE key;
    if (!NT_SUCCESS(openServiceSubkey(L"Parameters", TRUE, FALSE, &key)))
        return 0;
    ULONG value = readDwordValue(key, L"L1_capable_in_kb", 0);
    closeKey(key);
    return value;
}

// Changes the registry alone; callers bring loadedL1Kb and the engine configuration into line
// themselves.
NTSTATUS writeL1Size(ULONG l1Kb)
{
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Parameters", FALSE, FALSE, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = writeDwordValue(key, L"L1_capable_in_kb", l1Kb);
    closeKey(key);
    return status;
}

// A null pointer leaves that delay alone, all ones deletes it, and a value already stored is not
// written again. Both delays are tried even if one fails, and the first error is returned.
NTSTATUS writeDelays(const ULONG *delay, const ULONG *delayAtS4)
{
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Parameters", FALSE, FALSE, &key);
    if (!NT_SUCCESS(status))
        return status;
    NTSTATUS result = STATUS_SUCCESS;
    const struct
    {
        PCWSTR name;
        const ULONG *value;
    } delays[] = {{L"Delay", delay}, {L"Delay_at_s4", delayAtS4}};
    for (const auto &d : delays)
    {
        if (!d.value)
            continue;
        ULONG stored;
        if (*d.value == 0xFFFFFFFF)
            status = deleteValue(key, d.name);
        else if (!queryDword(key, d.name, &stored) || stored != *d.value)
            status = writeDwordValue(key, d.name, *d.value);
        else
            status = STATUS_SUCCESS;
        if (!NT_SUCCESS(status) && NT_SUCCESS(result))
            result = status;
    }
    closeKey(key);
    return result;
}

// For n = 2 the value is T02. All ones comes back for a missing value, so the output is defined on
// failure too.
NTSTATUS readTentative(ULONG n, PULONG value)
{
    *value = 0xFFFFFFFF;
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Tentative", TRUE, TRUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    WCHAR name[8];
    formatName(name, 8, L"T%02d", n);
    status = queryDword(key, name, value) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    if (!NT_SUCCESS(status))
        *value = 0xFFFFFFFF;
    closeKey(key);
    return status;
}

// All ones means no value and deletes it, so that number itself cannot be stored.
NTSTATUS writeTentative(ULONG n, ULONG value)
{
    HANDLE key;
    NTSTATUS status = openServiceSubkey(L"Tentative", FALSE, TRUE, &key);
    if (!NT_SUCCESS(status))
        return status;
    WCHAR name[8];
    formatName(name, 8, L"T%02d", n);
    status = value == 0xFFFFFFFF ? deleteValue(key, name) : writeDwordValue(key, name, value);
    closeKey(key);
    return status;
}

// The identifier's buffer belongs to the returned memory object, whose parent is the driver: it
// lives until it is deleted or the driver goes. Success may come with an empty identifier and null
// memory, so callers must check the text as well as the status.
NTSTATUS readIdentifier(HANDLE key, PCWSTR name, PANSI_STRING identifier, WDFMEMORY *memory)
{
    identifier->Length = identifier->MaximumLength = 0;
    identifier->Buffer = nullptr;
    *memory = nullptr;
    UNICODE_STRING valueName = nameOf(name);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    // Success without a buffer is not an expected answer for a text, so it is turned into an
    // error.
    if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL)
        return NT_SUCCESS(status) ? STATUS_OBJECT_TYPE_MISMATCH : status;
    auto info =
        static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, needed, kTemporaryTag));
    if (!info)
        return STATUS_INSUFFICIENT_RESOURCES;
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &needed);
    if (NT_SUCCESS(status) && info->Type != REG_SZ)
        status = STATUS_OBJECT_TYPE_MISMATCH;
    if (!NT_SUCCESS(status))
    {
        ExFreePoolWithTag(info, kTemporaryTag);
        return status;
    }
    // The stored text, without the terminator it may carry.
    auto text = reinterpret_cast<WCHAR *>(info->Data);
    // Ten stored bytes holding four characters and a terminator count as 5, then 4 after the loop,
    // which makes ansiSize 5. Several trailing terminators are dropped as well.
    ULONG characters = info->DataLength / sizeof(WCHAR);
    while (characters && text[characters - 1] == L'\0')
        --characters;
    UNICODE_STRING wide;
    wide.Buffer = text;
    wide.Length = wide.MaximumLength = static_cast<USHORT>(characters * sizeof(WCHAR));
    USHORT ansiSize = static_cast<USHORT>(characters + 1);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfGetDriver();
    PVOID buffer;
    status = WdfMemoryCreate(&attributes, NonPagedPool, kIdentifierTag, ansiSize, memory, &buffer);
    if (NT_SUCCESS(status))
    {
        identifier->Buffer = static_cast<PCHAR>(buffer);
        identifier->MaximumLength = ansiSize;
        // FALSE makes the conversion use the buffer given. Text needing more than one byte per
        // character may not fit, which ends as no identifier.
        if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(identifier, &wide, FALSE)))
        {
            // A text that does not convert is kept as no identifier.
            WdfObjectDelete(*memory);
            *memory = nullptr;
            identifier->Buffer = nullptr;
            identifier->Length = identifier->MaximumLength = 0;
        }
    }
    // Freed only after the conversion, because wide points into this buffer.
    ExFreePoolWithTag(info, kTemporaryTag);
    return status;
}

NTSTATUS writeIdentifier(HANDLE key, PCWSTR name, PCANSI_STRING identifier)
{
    UNICODE_STRING wide;
    NTSTATUS status = RtlAnsiStringToUnicodeString(&wide, identifier, TRUE);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING valueName = nameOf(name);
    // Length leaves out the terminator that the conversion placed in its allocated buffer; the
    // extra WCHAR stores it. Four characters are written as 10 bytes.
    status = ZwSetValueKey(key, &valueName, 0, REG_SZ, wide.Buffer, wide.Length + sizeof(WCHAR));
    RtlFreeUnicodeString(&wide);
    return status;
}

// Fills each entry from the subkey of its own number. The entries are zeroed without freeing an
// identifier, so the table must own none when this is called. A missing disk key or an unreadable
// identifier leaves the entry unused, without failing the load.
NTSTATUS loadDeviceTable(PQB_DRV_CTX ctx)
{
    HANDLE device;
    NTSTATUS status = openServiceSubkey(L"Device", TRUE, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    for (ULONG n = 0; n < QB_MAX_SLOTS; ++n)
    {
        PQB_CONFIGURED_DEVICE entry = &ctx->configuredDevices[n];
        std::memset(entry, 0, sizeof(*entry));
        resetEntry(entry);
        emptyRegions(entry->regions, 0);
        WCHAR name[8];
        formatName(name, 8, L"D%02d", n);
        HANDLE disk;
        if (!NT_SUCCESS(openRelative(device, name, FALSE, kReadAccess, 0, &disk)))
            continue;
        if (NT_SUCCESS(readIdentifier(disk, L"Identifier", &entry->identifier, &entry->identifierMemory)))
        {
            entry->index = static_cast<LONG>(n);
            entry->kindFlags = readDwordValue(disk, L"OFlags", 0);
            ULONG j = 0;
            // Reading stops at the first missing subkey, so regions must be stored without gaps; j
            // ends as the number read, and the rest are emptied from there.
            for (; j < QB_REGIONS_PER_DISK; ++j)
            {
                WCHAR regionName[8];
                formatName(regionName, 8, L"A%d", j);
                HANDLE area;
                if (!NT_SUCCESS(openRelative(disk, regionName, FALSE, kReadAccess, 0, &area)))
                    break;
                QB_DISK_REGION &region = entry->regions[j];
                // readSplit leaves its target alone when the low half is missing, so both ends
                // start from 0.
                region.start = 0;
                region.end = 0;
                readSplit(area, L"StartLBA_L", L"StartLBA_H", &region.start);
                readSplit(area, L"EndLBA_L", L"EndLBA_H", &region.end);
                region.flags = readDwordValue(area, L"Flags", 0);
                closeKey(area);
            }
            emptyRegions(entry->regions, j);
        }
        closeKey(disk);
    }
    closeKey(device);
    return STATUS_SUCCESS;
}

// The caller holds the driver's wait lock. With nothing dirty the registry is not opened at all.
NTSTATUS persistDeviceTable(PQB_DRV_CTX ctx)
{
    BOOLEAN anyDirty = FALSE;
    for (const QB_CONFIGURED_DEVICE &entry : ctx->configuredDevices)
        anyDirty |= entry.dirty != 0;
    if (!anyDirty)
        return STATUS_SUCCESS;
    HANDLE device;
    NTSTATUS status = openServiceSubkey(L"Device", FALSE, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    NTSTATUS result = STATUS_SUCCESS;
    for (ULONG n = 0; n < QB_MAX_SLOTS; ++n)
    {
        PQB_CONFIGURED_DEVICE entry = &ctx->configuredDevices[n];
        if (!entry->dirty)
            continue;
        // A dirty entry that is in use and has an identifier is written; any other dirty entry is
        // a removal.
        if (entry->index >= 0 && entry->identifier.Buffer && entry->identifier.Length)
        {
            status = writeEntry(device, n, entry);
            if (NT_SUCCESS(status))
                entry->dirty = 0;
        }
        else
        {
            status = removeEntryKey(device, n);
            if (NT_SUCCESS(status))
            {
                // The entry gives up its memory only after its key is gone, so a failed removal
                // can be repeated. identifier.Buffer pointed into this memory, so it is cleared
                // along with it; resetEntry then drops the dirty mark.
                if (entry->identifierMemory)
                    WdfObjectDelete(entry->identifierMemory);
                entry->identifierMemory = nullptr;
                std::memset(&entry->identifier, 0, sizeof(entry->identifier));
                entry->kindFlags = 0;
                emptyRegions(entry->regions, 0);
                resetEntry(entry);
            }
        }
        // The remaining entries are still handled; the last error is returned.
        if (!NT_SUCCESS(status))
            result = status;
    }
    closeKey(device);
    return result;
}

// Each set of marks is taken by an exchange before the work, so a mark set while writing is kept
// for the next run. Without marks the status stays STATUS_REQUEST_NOT_ACCEPTED; when both kinds
// are handled, the parameters' status is returned.
ULONG persistWorkerRoutine(PVOID context)
{
    auto ctx = static_cast<PQB_DRV_CTX>(context);
    if (!ctx->driver)
        return static_cast<ULONG>(STATUS_REQUEST_NOT_ACCEPTED);
    NTSTATUS status = STATUS_REQUEST_NOT_ACCEPTED;
    if (ULONG table = exchangeShared(&ctx->persistTable, 0))
    {
        // The engine's notifications come at DISPATCH_LEVEL; the disks they name are recorded here.
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        // Bit n stands for slot n: 0x5 records slots 0 and 2. A slot without an identified device
        // is skipped, but dirty entries are written anyway.
        for (LONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
            if (PQB_DEV_CTX device = (table & (1u << slot)) ? deviceBySlot(ctx, slot) : nullptr)
                recordConfiguredDisk(ctx, device);
        status = persistDeviceTable(ctx);
        WdfWaitLockRelease(ctx->globalLock);
    }
    if (exchangeShared(&ctx->persistParameters, 0) & QB_PERSIST_ENGINE_PARAMETERS)
    {
        WdfWaitLockAcquire(ctx->globalLock, nullptr);
        status = writeEngineParameters(ctx, FALSE);
        WdfWaitLockRelease(ctx->globalLock);
    }
    return static_cast<ULONG>(status);
}
