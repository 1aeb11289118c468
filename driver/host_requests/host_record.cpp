#include "host_record.h"

#include "driver_control.h"
#include "engine.h"

#include "ntddscsi.h"

#include <cstddef>
#include <cstring>

namespace
{

constexpr ULONG kSenseBytes = 18;

// Offsets in a pass-through structure, the same in every layout unless named per layout.
constexpr ULONG kScsiStatusOffset = offsetof(SCSI_PASS_THROUGH, ScsiStatus);
constexpr ULONG kScsiTransferOffset = offsetof(SCSI_PASS_THROUGH, DataTransferLength);
constexpr ULONG kAtaTransferOffset = offsetof(ATA_PASS_THROUGH_EX, DataTransferLength);
constexpr ULONG kAtaCurrentTaskFile32 = offsetof(ATA_PASS_THROUGH_EX32, CurrentTaskFile);
constexpr ULONG kAtaCurrentTaskFile64 = offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, ScsiStatus) == kScsiStatusOffset &&
              offsetof(SCSI_PASS_THROUGH32, ScsiStatus) == kScsiStatusOffset &&
              offsetof(SCSI_PASS_THROUGH_DIRECT32, ScsiStatus) == kScsiStatusOffset);
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == kScsiTransferOffset &&
              offsetof(SCSI_PASS_THROUGH32, DataTransferLength) == kScsiTransferOffset &&
              offsetof(SCSI_PASS_THROUGH_DIRECT32, DataTransferLength) == kScsiTransferOffset);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataTransferLength) == kAtaTransferOffset &&
              offsetof(ATA_PASS_THROUGH_EX32, DataTransferLength) == kAtaTransferOffset &&
              offsetof(ATA_PASS_THROUGH_DIRECT32, DataTransferLength) == kAtaTransferOffset);
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == kAtaCurrentTaskFile64 &&
              offsetof(ATA_PASS_THROUGH_DIRECT32, CurrentTaskFile) == kAtaCurrentTaskFile32);
constexpr ULONG kTaskFileError = 0;
constexpr ULONG kTaskFileStatus = 6;
constexpr ULONG kControlStatusOffset = 8;

// Lookaside lists sized for a request of up to two pieces, which covers every hit of a line or less
// (an unaligned one straddles two lines); larger requests take their memory from the pool.
constexpr ULONG kListPieces = 2;
constexpr ULONG kListVrps = kListPieces * QB_VRPS_PER_PIECE;
constexpr SIZE_T kListRecordBytes = sizeof(QB_HOST_RECORD) + SIZE_T(kListVrps) * sizeof(QB_VRP_STATE);
constexpr SIZE_T kListVrpBytes = SIZE_T(kListVrps) * sizeof(QB_VRP);
constexpr SIZE_T kListPieceBytes = QB_REQUEST_HEADER_BYTES + SIZE_T(kListPieces) * QB_PIECE_BYTES;

// A framework request's record of up to two pieces comes in one block from a per-processor cache of
// the driver rather than as memory objects: the block's header, the record with its execution states,
// the VRP array, the piece records. A block goes back to the cache when both the engine (its
// finishHostRecord) and the request (releaseRecordHold) let it go: the request holds it so that its
// address names no other request's record while the request may still be cancelled.
typedef struct DECLSPEC_ALIGN(16) _QB_RECORD_BLOCK
{
    struct _QB_RECORD_BLOCK *next; // in its cache
    struct _QB_RECORD_LISTS *lists; // the driver's, where it goes back
    LONG holds;
} QB_RECORD_BLOCK, *PQB_RECORD_BLOCK;

constexpr SIZE_T roundUp16(SIZE_T bytes)
{
    return (bytes + 15) & ~SIZE_T(15);
}
constexpr SIZE_T kBlockRecordOffset = roundUp16(sizeof(QB_RECORD_BLOCK));
constexpr SIZE_T kBlockVrpOffset = kBlockRecordOffset + roundUp16(kListRecordBytes);
constexpr SIZE_T kBlockPieceOffset = kBlockVrpOffset + roundUp16(kListVrpBytes);
constexpr SIZE_T kBlockBytes = kBlockPieceOffset + kListPieceBytes;
static_assert(alignof(QB_HOST_RECORD) <= 16 && alignof(QB_VRP) <= 16);

// Caches by processor number (modulo their count), each on a cache line of its own; a thread moved
// to another processor meanwhile only shares a lock for a moment.
constexpr ULONG kRecordCaches = 64;
constexpr ULONG kCachedBlocks = 32; // per cache; more go back to the pool
typedef struct DECLSPEC_ALIGN(64) _QB_RECORD_CACHE
{
    KSPIN_LOCK lock;
    PQB_RECORD_BLOCK free;
    ULONG count;
} QB_RECORD_CACHE, *PQB_RECORD_CACHE;

// The driver's lookaside lists of records, VRP arrays and piece records; null handles without them.
typedef struct _QB_RECORD_LISTS
{
    WDFLOOKASIDE records;
    WDFLOOKASIDE vrpArrays;
    WDFLOOKASIDE pieces;
    BOOLEAN cachesReady;
    QB_RECORD_CACHE caches[kRecordCaches];
} QB_RECORD_LISTS, *PQB_RECORD_LISTS;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QB_RECORD_LISTS, getRecordLists)

// Each list knows its slot in the driver's lists: a list being deleted serves no more records (the
// driver goes without its unload having run).
typedef struct _QB_RECORD_LIST_SLOT
{
    WDFLOOKASIDE *slot;
} QB_RECORD_LIST_SLOT, *PQB_RECORD_LIST_SLOT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(QB_RECORD_LIST_SLOT, getRecordListSlot)

VOID recordListCleanup(WDFOBJECT list)
{
    PQB_RECORD_LIST_SLOT slot = getRecordListSlot(list);
    if (slot && slot->slot)
        __atomic_store_n(slot->slot, static_cast<WDFLOOKASIDE>(nullptr), __ATOMIC_SEQ_CST);
}

NTSTATUS makeList(WDFDRIVER driver, SIZE_T bytes, ULONG tag, WDFLOOKASIDE *slot)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QB_RECORD_LIST_SLOT);
    attributes.ParentObject = driver;
    attributes.EvtCleanupCallback = recordListCleanup;
    WDFLOOKASIDE list = nullptr;
    NTSTATUS status =
        WdfLookasideListCreate(&attributes, bytes, NonPagedPool, WDF_NO_OBJECT_ATTRIBUTES, tag, &list);
    if (!NT_SUCCESS(status))
        return status;
    getRecordListSlot(list)->slot = slot;
    __atomic_store_n(slot, list, __ATOMIC_SEQ_CST);
    return STATUS_SUCCESS;
}

// Zeroed memory of `bytes` with `tag`: from `list` when it fits, else from the pool under `parent`.
BOOLEAN makeMemory(WDFLOOKASIDE *list, SIZE_T listBytes, WDFOBJECT parent, ULONG tag, SIZE_T bytes,
                   WDFMEMORY *memory, PVOID *buffer)
{
    WDFLOOKASIDE from = list ? __atomic_load_n(list, __ATOMIC_ACQUIRE) : nullptr;
    if (from && bytes <= listBytes)
    {
        if (!NT_SUCCESS(WdfMemoryCreateFromLookaside(from, memory)))
            return FALSE;
        *buffer = WdfMemoryGetBuffer(*memory, nullptr);
    }
    else
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = parent;
        if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPool, tag, bytes, memory, buffer)))
            return FALSE;
    }
    std::memset(*buffer, 0, bytes);
    return TRUE;
}

VOID count(PQB_DRV_CTX ctx, ULONG QB_REQUEST_COUNTS::*counter)
{
    raiseCount(requestCountsHere(ctx), counter);
}

ULONG deviceType(ULONG controlCode)
{
    return controlCode >> 16;
}

BOOLEAN isScsiPassThrough(ULONG code)
{
    return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
}

BOOLEAN isAtaPassThrough(ULONG code)
{
    return code == IOCTL_ATA_PASS_THROUGH || code == IOCTL_ATA_PASS_THROUGH_DIRECT;
}

PQB_DEV_CTX filterDeviceOf(WDFREQUEST request)
{
    WDFQUEUE queue = WdfRequestGetIoQueue(request);
    return queue ? getDeviceContext(WdfIoQueueGetDevice(queue)) : nullptr;
}

// The system buffer of a buffered device control, whichever direction it has.
PUCHAR systemBuffer(WDFREQUEST request, size_t *length)
{
    PVOID buffer = nullptr;
    *length = 0;
    if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &buffer, length)))
        return static_cast<PUCHAR>(buffer);
    *length = 0;
    if (NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &buffer, length)))
        return static_cast<PUCHAR>(buffer);
    *length = 0;
    return nullptr;
}

VOID putU32(PUCHAR at, ULONG value)
{
    std::memcpy(at, &value, sizeof(value));
}

VOID fillRecord(PQB_HOST_RECORD record, PQB_HOST_REQUEST request)
{
    WDFREQUEST handle = request->request;
    if (!handle)
    {
        record->completionCallback = request->completionCallback;
        record->completionContext = request->completionContext;
        return;
    }
    record->device = filterDeviceOf(handle);
    PQB_REQUEST_CTX rc = getRequestContext(handle);
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(handle, &params);
    if (params.Type == WdfRequestTypeDeviceControlInternal)
    {
        if (PSCSI_REQUEST_BLOCK srb = requestSrb(handle))
        {
            record->srbFlags = srb->SrbFlags | QB_RECORD_SRB_MARK;
            record->dataBuffer = srb->DataBuffer;
        }
        return;
    }
    if (params.Type != WdfRequestTypeDeviceControl)
        return;
    ULONG code = params.Parameters.DeviceIoControl.IoControlCode;
    if (rc && __atomic_load_n(&rc->mdl, __ATOMIC_SEQ_CST))
    {
        record->dataBuffer = rc->userBuffer;
        return;
    }
    size_t length = 0;
    PUCHAR buffer = systemBuffer(handle, &length);
    if (!buffer)
        return;
    if (isScsiPassThrough(code) || isAtaPassThrough(code))
        record->dataBuffer = rc && rc->dataOffset < length ? buffer + rc->dataOffset : nullptr;
    else
        record->dataBuffer = buffer;
}

// Writes the outcome into a device control's buffer; the request's completion status and
// information come back.
NTSTATUS completeDeviceControl(WDFREQUEST request, PQB_REQUEST_CTX rc, const WDF_REQUEST_PARAMETERS &params,
                               NTSTATUS status, ULONG_PTR *information)
{
    ULONG code = params.Parameters.DeviceIoControl.IoControlCode;
    size_t outputLength = params.Parameters.DeviceIoControl.OutputBufferLength;
    PVOID output = nullptr;
    size_t length = 0;
    NTSTATUS retrieved = WdfRequestRetrieveOutputBuffer(request, 1, &output, &length);
    if (!NT_SUCCESS(retrieved))
    {
        // Nothing to write the outcome into: the request fails with why.
        *information = 0;
        return retrieved;
    }
    auto buffer = static_cast<PUCHAR>(output);
    BOOLEAN is32Bit = WdfRequestIsFrom32BitProcess(request);
    *information = outputLength;
    if (isScsiPassThrough(code))
    {
        if (length >= (is32Bit ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH)))
        {
            if (status == STATUS_SUCCESS)
                buffer[kScsiStatusOffset] = SCSISTAT_GOOD;
            else if (status == QB_HOST_STATUS_SENSE)
                buffer[kScsiStatusOffset] = SCSISTAT_CHECK_CONDITION;
            if (status != STATUS_SUCCESS)
                putU32(buffer + kScsiTransferOffset, 0);
        }
        return status;
    }
    if (isAtaPassThrough(code))
    {
        ULONG taskFile = is32Bit ? kAtaCurrentTaskFile32 : kAtaCurrentTaskFile64;
        if (length >= taskFile + 8)
        {
            if (status == STATUS_SUCCESS)
            {
                buffer[taskFile + kTaskFileError] = 0;
                buffer[taskFile + kTaskFileStatus] = 0x50; // drive ready, seek complete
            }
            else
            {
                buffer[taskFile + kTaskFileError] = 0x04;  // aborted
                buffer[taskFile + kTaskFileStatus] = 0x51; // ... with the error bit
                putU32(buffer + kAtaTransferOffset, 0);
            }
        }
        return status;
    }
    if (deviceType(code) == QB_DEVICE_TYPE_ENGINE)
    {
        if (length >= kControlStatusOffset + sizeof(ULONG))
            putU32(buffer + kControlStatusOffset, controlStatusWord(status));
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status))
        *information = 0;
    return status;
}

NTSTATUS completeSrb(PSCSI_REQUEST_BLOCK srb, NTSTATUS status, ULONG_PTR *information)
{
    *information = 0;
    if (!srb)
        return status;
    srb->InternalStatus = static_cast<ULONG>(status);
    switch (status)
    {
    case STATUS_SUCCESS:
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = SCSISTAT_GOOD;
        *information = srb->DataTransferLength;
        return STATUS_SUCCESS;
    case QB_HOST_STATUS_SENSE:
        srb->SrbStatus = senseSrbStatus(static_cast<const UCHAR *>(srb->SenseInfoBuffer),
                                        srb->SenseInfoBuffer ? srb->SenseInfoBufferLength : 0);
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        return STATUS_IO_DEVICE_ERROR;
    case STATUS_DEVICE_BUSY:
        srb->SrbStatus = SRB_STATUS_BUSY;
        return status;
    case STATUS_ACCESS_DENIED:
    case STATUS_MEDIA_WRITE_PROTECTED:
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return status;
    case STATUS_DEVICE_NOT_CONNECTED:
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        return status;
    case 2:
    case STATUS_REQUEST_NOT_ACCEPTED:
    case STATUS_CANCELLED:
        return status;
    default:
        srb->SrbStatus = SRB_STATUS_ERROR;
        return status;
    }
}

} // namespace

ULONG controlStatusWord(NTSTATUS status)
{
    switch (status)
    {
    case STATUS_SUCCESS:
        return QB_IOCTL_STATUS_SUCCESS;
    case QB_HOST_STATUS_SENSE:
    case 2:
    case STATUS_REQUEST_NOT_ACCEPTED:
        return QB_IOCTL_STATUS_INVALID_PARAMETER;
    case STATUS_DEVICE_BUSY:
        return QB_IOCTL_STATUS_TIMEOUT;
    case STATUS_INVALID_DEVICE_REQUEST:
    case STATUS_DEVICE_NOT_CONNECTED:
        return QB_IOCTL_STATUS_NO_DEVICE;
    case STATUS_INSUFFICIENT_RESOURCES:
        return QB_IOCTL_STATUS_INVALID_SIZE;
    case STATUS_DEVICE_POWER_FAILURE:
    case STATUS_INVALID_DEVICE_STATE:
        return QB_IOCTL_STATUS_INVALID_STATE;
    case STATUS_CANCELLED:
        return QB_IOCTL_STATUS_CANCELLED;
    default:
        return QB_IOCTL_STATUS_FAILED;
    }
}

namespace
{

PQB_RECORD_CACHE currentCache(PQB_RECORD_LISTS lists)
{
    return &lists->caches[KeGetCurrentProcessorNumber() % kRecordCaches];
}

// A block for a framework request's record that fits one, from this processor's cache or the pool.
PQB_RECORD_BLOCK takeBlock(PQB_RECORD_LISTS lists, PQB_HOST_REQUEST request, ULONG vrpCount,
                           SIZE_T pieceBytes)
{
    if (!lists || !lists->cachesReady || !request->request || vrpCount > kListVrps ||
        pieceBytes > kListPieceBytes)
        return nullptr;
    PQB_RECORD_CACHE cache = currentCache(lists);
    KIRQL irql;
    KeAcquireSpinLock(&cache->lock, &irql);
    PQB_RECORD_BLOCK block = cache->free;
    if (block)
    {
        cache->free = block->next;
        --cache->count;
    }
    KeReleaseSpinLock(&cache->lock, irql);
    if (!block)
        block = static_cast<PQB_RECORD_BLOCK>(
            ExAllocatePoolWithTag(NonPagedPool, kBlockBytes, QB_TAG_HOST_RECORD));
    return block;
}

VOID putBlock(PQB_RECORD_LISTS lists, PQB_RECORD_BLOCK block)
{
    // Once the caches are emptied with the driver, a late block goes straight back to the pool.
    if (!lists || !lists->cachesReady)
    {
        ExFreePoolWithTag(block, QB_TAG_HOST_RECORD);
        return;
    }
    PQB_RECORD_CACHE cache = currentCache(lists);
    KIRQL irql;
    KeAcquireSpinLock(&cache->lock, &irql);
    BOOLEAN kept = cache->count < kCachedBlocks;
    if (kept)
    {
        block->next = cache->free;
        cache->free = block;
        ++cache->count;
    }
    KeReleaseSpinLock(&cache->lock, irql);
    if (!kept)
        ExFreePoolWithTag(block, QB_TAG_HOST_RECORD);
}

PQB_RECORD_BLOCK blockOf(PQB_HOST_RECORD record)
{
    return record->memory
               ? nullptr
               : reinterpret_cast<PQB_RECORD_BLOCK>(reinterpret_cast<PUCHAR>(record) - kBlockRecordOffset);
}

// One of the block's two holds goes; the last returns it to a cache.
VOID dropBlockHold(PQB_RECORD_BLOCK block)
{
    if (InterlockedDecrement(&block->holds) == 0)
        putBlock(block->lists, block);
}

// The record's hold by its request goes (the request no longer names it).
VOID dropRequestHold(PQB_HOST_RECORD record, PQB_REQUEST_CTX rc)
{
    if (PQB_RECORD_BLOCK block = blockOf(record))
        dropBlockHold(block);
    else
        WdfObjectDereferenceWithTag(record->memory, rc);
}

VOID recordCachesCleanup(WDFOBJECT driver)
{
    PQB_RECORD_LISTS lists = getRecordLists(driver);
    if (!lists)
        return;
    lists->cachesReady = FALSE;
    for (QB_RECORD_CACHE &cache : lists->caches)
        while (PQB_RECORD_BLOCK block = cache.free)
        {
            cache.free = block->next;
            ExFreePoolWithTag(block, QB_TAG_HOST_RECORD);
        }
}

} // namespace

NTSTATUS initHostRecordLists(WDFDRIVER driver)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, QB_RECORD_LISTS);
    attributes.EvtCleanupCallback = recordCachesCleanup;
    PVOID context = nullptr;
    NTSTATUS status = WdfObjectAllocateContext(driver, &attributes, &context);
    if (!NT_SUCCESS(status))
        return status;
    auto lists = static_cast<PQB_RECORD_LISTS>(context);
    for (QB_RECORD_CACHE &cache : lists->caches)
        KeInitializeSpinLock(&cache.lock);
    lists->cachesReady = TRUE;
    // A list made before a failure goes with the driver.
    if (!NT_SUCCESS(status = makeList(driver, kListRecordBytes, QB_TAG_HOST_RECORD, &lists->records)) ||
        !NT_SUCCESS(status = makeList(driver, kListVrpBytes, QB_TAG_VRP_ARRAY, &lists->vrpArrays)) ||
        !NT_SUCCESS(status = makeList(driver, kListPieceBytes, QB_TAG_PIECES, &lists->pieces)))
        return status;
    return STATUS_SUCCESS;
}

namespace
{

// Its zeroed parts in hand (the VRP states too when `statesZeroed`): the record is set up and its
// request names it.
VOID setUpRecord(PQB_DRV_CTX ctx, PQB_HOST_REQUEST request, PQB_HOST_RECORD record, PQB_VRP vrps,
                 PVOID pieces, ULONG vrpCount, BOOLEAN statesZeroed)
{
    for (ULONG i = 0; i < vrpCount; ++i)
        (statesZeroed ? initZeroedVrpState : initVrpState)(hostRecordState(record, i), record, i, &vrps[i]);
    request->pieces = pieces;
    request->vrpCount = vrpCount;
    request->vrpArray = vrps;
    request->hostRecord = record;
    std::memcpy(record, request, offsetof(QB_HOST_REQUEST, magic));
    record->magic = QB_HOST_RECORD_MAGIC;
    fillRecord(record, request);
    count(ctx, &QB_REQUEST_COUNTS::hostRecordsAllocated);
}

// The request's context names the record, with the hold the caller took for it.
VOID nameInContext(PQB_REQUEST_CTX rc, PQB_HOST_RECORD record)
{
    // The cancel routine reads it without the engine's lock.
    auto previous = static_cast<PQB_HOST_RECORD>(
        __atomic_exchange_n(&rc->hostRecord, static_cast<PVOID>(record), __ATOMIC_SEQ_CST));
    if (previous)
        dropRequestHold(previous, rc);
    orShared(&rc->flags, QB_RQ_HOST_RECORD);
}

} // namespace

BOOLEAN allocHostRecord(PQB_HOST_REQUEST request, ULONG vrpCount, SIZE_T pieceBytes)
{
    if (!request || vrpCount == 0 || request->hostRecord || request->vrpArray ||
        request->operation == QB_OP_CANCEL)
        return FALSE;
    PQB_DRV_CTX ctx = driverContext();
    // Without the driver's lists (a driver that made none) every part comes from the pool.
    PQB_RECORD_LISTS lists = getRecordLists(ctx->driver);
    if (PQB_RECORD_BLOCK block = takeBlock(lists, request, vrpCount, pieceBytes))
    {
        auto base = reinterpret_cast<PUCHAR>(block);
        // The record and the VRP states after it, zeroed at once.
        std::memset(base + kBlockRecordOffset, 0,
                    sizeof(QB_HOST_RECORD) + SIZE_T(vrpCount) * sizeof(QB_VRP_STATE));
        std::memset(base + kBlockVrpOffset, 0, SIZE_T(vrpCount) * sizeof(QB_VRP));
        if (pieceBytes)
            std::memset(base + kBlockPieceOffset, 0, pieceBytes);
        auto record = reinterpret_cast<PQB_HOST_RECORD>(base + kBlockRecordOffset);
        setUpRecord(ctx, request, record, reinterpret_cast<PQB_VRP>(base + kBlockVrpOffset),
                    pieceBytes ? base + kBlockPieceOffset : nullptr, vrpCount, TRUE);
        PQB_REQUEST_CTX rc = getRequestContext(request->request);
        block->lists = lists;
        block->holds = rc ? 2 : 1;
        if (rc)
            nameInContext(rc, record);
        return TRUE;
    }
    SIZE_T recordBytes = sizeof(QB_HOST_RECORD) + SIZE_T(vrpCount) * sizeof(QB_VRP_STATE);
    WDFMEMORY memory = nullptr;
    PVOID recordBuffer = nullptr;
    if (!makeMemory(lists ? &lists->records : nullptr, kListRecordBytes, ctx->driver, QB_TAG_HOST_RECORD,
                    recordBytes, &memory, &recordBuffer))
        return FALSE;
    // The VRPs and pieces go with the record: pool ones are its children, list ones are deleted with it
    // (finishHostRecord).
    WDFMEMORY vrpMemory = nullptr;
    PVOID vrpBuffer = nullptr;
    if (!makeMemory(lists ? &lists->vrpArrays : nullptr, kListVrpBytes, memory, QB_TAG_VRP_ARRAY,
                    SIZE_T(vrpCount) * sizeof(QB_VRP), &vrpMemory, &vrpBuffer))
    {
        WdfObjectDelete(memory);
        return FALSE;
    }
    WDFMEMORY pieceMemory = nullptr;
    PVOID pieceBuffer = nullptr;
    if (pieceBytes && !makeMemory(lists ? &lists->pieces : nullptr, kListPieceBytes, memory, QB_TAG_PIECES,
                                  pieceBytes, &pieceMemory, &pieceBuffer))
    {
        WdfObjectDelete(vrpMemory);
        WdfObjectDelete(memory);
        return FALSE;
    }

    auto record = static_cast<PQB_HOST_RECORD>(recordBuffer);
    setUpRecord(ctx, request, record, static_cast<PQB_VRP>(vrpBuffer), pieceBuffer, vrpCount, FALSE);
    record->memory = memory;
    record->vrpMemory = vrpMemory;
    record->pieceMemory = pieceMemory;
    if (request->request)
        if (PQB_REQUEST_CTX rc = getRequestContext(request->request))
        {
            // A cancel names the record by its address: the address stays the record's while the
            // request can still be cancelled, even after the engine frees it.
            WdfObjectReferenceWithTag(memory, rc);
            nameInContext(rc, record);
        }
    return TRUE;
}

VOID releaseRecordHold(PQB_REQUEST_CTX rc)
{
    auto record = static_cast<PQB_HOST_RECORD>(
        __atomic_exchange_n(&rc->hostRecord, static_cast<PVOID>(nullptr), __ATOMIC_SEQ_CST));
    if (record)
        dropRequestHold(record, rc);
}

VOID finishHostRecord(PQB_HOST_REQUEST request)
{
    PQB_HOST_RECORD record = asHostRecord(request);
    if (!record || record->finished)
        return;
    // The memory may outlive this while its request holds it (allocHostRecord); the handle stays.
    record->finished = TRUE;
    if (PQB_RECORD_BLOCK block = blockOf(record))
    {
        count(driverContext(), &QB_REQUEST_COUNTS::hostRecordsFreed);
        dropBlockHold(block);
        return;
    }
    // Its VRPs and pieces first: those from a lookaside list are not the record's children.
    WdfObjectDelete(record->vrpMemory);
    if (record->pieceMemory)
        WdfObjectDelete(record->pieceMemory);
    WdfObjectDelete(record->memory);
    count(driverContext(), &QB_REQUEST_COUNTS::hostRecordsFreed);
}

BOOLEAN completeHostRequest(PQB_HOST_REQUEST request, NTSTATUS status)
{
    PQB_DRV_CTX ctx = driverContext();
    PQB_HOST_RECORD record = asHostRecord(request);
    if (!request || (!record && request->magic != QB_HOST_REQUEST_MAGIC))
        return FALSE;
    WDFREQUEST handle = request->request;
    if (!handle)
    {
        count(ctx, &QB_REQUEST_COUNTS::hostRequestsCompleted);
        // A driver request may carry no callback (the flush of a flush barrier): nothing waits for it.
        PQB_HOST_COMPLETION callback = record ? record->completionCallback : request->completionCallback;
        PVOID context = record ? record->completionContext : request->completionContext;
        if (callback)
            callback(request, context, status);
        return TRUE;
    }
    // From here on no VRP may reach the request or its buffers.
    request->request = nullptr;
    PQB_REQUEST_CTX rc = getRequestContext(handle);
    if (rc)
        orShared(&rc->flags, QB_RQ_COMPLETING);

    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(handle, &params);
    ULONG_PTR information = 0;
    NTSTATUS final = status;
    if (params.Type == WdfRequestTypeDeviceControl)
    {
        final = completeDeviceControl(handle, rc, params, status, &information);
        releaseUserBuffer(rc);
    }
    else if (params.Type == WdfRequestTypeDeviceControlInternal)
    {
        PSCSI_REQUEST_BLOCK srb = requestSrb(handle);
        PQB_DEV_CTX device = record ? record->device : filterDeviceOf(handle);
        if (rc && srb && srb->Function == SRB_FUNCTION_SHUTDOWN && device)
            orShared(&rc->flags, QB_RQ_SHUTDOWN_SERVED);
        if (rc && status == STATUS_DEVICE_NOT_CONNECTED && device && readShared(&device->detachedMask))
        {
            // The disk left the engine while the SRB was in it: it waits for the disk to come back.
            orShared(&rc->flags, QB_RQ_BACK_TO_HOLD);
            if (srb)
                srb->InternalStatus = static_cast<ULONG>(status);
        }
        else
        {
            final = completeSrb(srb, status, &information);
        }
    }
    else if (!NT_SUCCESS(status))
    {
        information = 0;
    }
    queueCompletion(ctx, handle, final, information);
    count(ctx, &QB_REQUEST_COUNTS::hostRequestsCompleted);
    return TRUE;
}

VOID copySense(PQB_HOST_REQUEST request, ULONG index)
{
    PQB_HOST_RECORD record =
        request ? asHostRecord(reinterpret_cast<PQB_HOST_REQUEST>(request->hostRecord)) : nullptr;
    if (!record || !record->vrpArray || index >= record->vrpCount || !record->request)
        return;
    PQB_VRP_STATE state = hostRecordState(record, index);
    if (!(state->srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID))
        return;
    WDFREQUEST handle = record->request;
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(handle, &params);
    if (params.Type == WdfRequestTypeDeviceControlInternal)
    {
        PSCSI_REQUEST_BLOCK srb = requestSrb(handle);
        if (!srb || !srb->SenseInfoBuffer)
            return;
        ULONG bytes = srb->SenseInfoBufferLength < kSenseBytes ? srb->SenseInfoBufferLength : kSenseBytes;
        std::memcpy(srb->SenseInfoBuffer, state->sense, bytes);
        return;
    }
    if (params.Type != WdfRequestTypeDeviceControl ||
        !isScsiPassThrough(params.Parameters.DeviceIoControl.IoControlCode))
        return;
    PQB_REQUEST_CTX rc = getRequestContext(handle);
    size_t length = 0;
    PUCHAR buffer = systemBuffer(handle, &length);
    // Only the area classification checked, and only what of it lies in the buffer.
    if (!rc || !buffer || !rc->senseLength || rc->senseOffset >= length)
        return;
    SIZE_T room = length - rc->senseOffset;
    SIZE_T bytes = rc->senseLength < kSenseBytes ? rc->senseLength : kSenseBytes;
    if (bytes > room)
        bytes = room;
    std::memcpy(buffer + rc->senseOffset, state->sense, bytes);
}

VOID engineNotify(ULONG type, PQB_HOST_REQUEST request, ULONG value)
{
    PQB_DRV_CTX ctx = driverContext();
    switch (type)
    {
    case QB_NOTIFY_SIZE_OR_DISKS:
        if (cachingRuns(ctx))
            noteEngineSlots(ctx, nullptr);
        break;
    case QB_NOTIFY_SENSE:
        copySense(request, value);
        break;
    default:
        break;
    }
}

VOID cancelDone(PQB_HOST_REQUEST, PVOID context, NTSTATUS status)
{
    auto rc = static_cast<PQB_REQUEST_CTX>(context);
    if (!rc)
        return;
    // The cancel routine holds the context's lock around the submission that calls this.
    if (status == STATUS_SUCCESS)
        orShared(&rc->flags, QB_RQ_ENGINE_CANCELLED);
    rc->cancelRecord = nullptr;
}
