// The engine's control operation (cache operation 64): statistics, the NVC map image, the error log,
// counters, the L1 resize, the engine dump and the slot checks; and the statistics roll-up, the
// error log and the engine trace ring those read.
//
// A control request's data area is the output buffer behind its header, as a kernel address. Each
// code checks that the area is long enough for what it reads or writes before touching it; a short
// area is answered STATUS_INSUFFICIENT_RESOURCES (the clients' "invalid size").
#include "engine_core.h"

#include "byte_access.h"

namespace
{

// The counters answer is an 8-byte time stamp and seven ULONGs, 8 + 7 * 4 = 36 bytes; the resize
// area is three ULONGs, 12 bytes.
constexpr ULONG kCountersBytes = 8 + 7 * sizeof(ULONG);
constexpr ULONG kResizeBytes = 3 * sizeof(ULONG);
constexpr ULONG kDumpHeaderBytes = 48;
constexpr ULONG kEngineDumpSize = sizeof(QB_CORE_EXT);

// The data area of a control request, or null when it has none or it is not a kernel address.
PUCHAR controlData(const QB_HOST_REQUEST *request, ULONG *length)
{
    const QB_MEMORY_DESCRIPTOR &memory = request->destination.memory;
    if (memory.kind != QB_MEMORY_KERNEL || !memory.address || memory.length == 0)
    {
        *length = 0;
        return nullptr;
    }
    *length = memory.length;
    return reinterpret_cast<PUCHAR>(memory.address);
}

// The answer of a resize as it stands: chunks now and the chunk size.
NTSTATUS answerResize(PQB_ENGINE e, PUCHAR data)
{
    // The area holds the wanted chunk count at 0, the present count at 4 and the bytes per chunk
    // at 8: 256 lines of 64 KiB give 256 << 16 = 16 MiB. Offset 0 is never written, because
    // retryShrink reads the wanted count from it again.
    ULONG wanted = readU32(data);
    ULONG present = e->core.chunks.count;
    writeU32(data + 4, present);
    writeU32(data + 8, e->linesPerChunk << e->lineShift);
    // A wanted count of 0 is a plain query and succeeds. Any other count succeeds only when the
    // pool has exactly that many chunks.
    return wanted != 0 && present != wanted ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

// STATUS_PENDING when a shrink has to wait for busy lines.
NTSTATUS resize(PQB_ENGINE e, PUCHAR data)
{
    ULONG wanted = readU32(data);
    ULONG present = e->core.chunks.count;
    if (wanted > present)
    {
        // The number of chunks really added is not looked at here; answerResize compares the
        // counts instead. Going from 4 to 6 and reaching only 5 is answered as a failure, with 5
        // in the area.
        growPool(e, e->linesPerChunk, wanted - present);
        e->env.notify(e->env.context, QB_NOTIFY_SIZE_OR_DISKS, nullptr, 0);
    }
    else if (wanted != 0 && wanted < present && !shrinkPool(e, e->linesPerChunk, wanted))
    {
        return STATUS_PENDING;
    }
    return answerResize(e, data);
}

NTSTATUS counters(PQB_ENGINE e, PUCHAR data)
{
    // Counts still in the processors' blocks are missing from core.stat until they are folded in.
    // With 100 requests in life, 5 in stat and 2 in a processor's block, the answer is 100 + 7 =
    // 107. A roll-up only moves counts from stat to life, so it does not change these sums.
    foldStatistics(e);
    const QB_STAT_BLOCK &stat = e->core.stat;
    const QB_STAT_BLOCK &life = e->core.confAndStats.life;
    QB_BCD_TIME now;
    e->env.timeStamp(&now);
    std::memcpy(data, &now, sizeof(now));
    ULONG values[7] = {life.hostRequests + stat.hostRequests,
                       life.readRequests + stat.readRequests,
                       life.readsFromCache + stat.readsFromCache,
                       life.zero36 + stat.zero36,
                       life.writeRequests + stat.writeRequests,
                       life.writesFirstHit + stat.writesFirstHit,
                       life.zero104 + stat.zero104};
    std::memcpy(data + 8, values, sizeof(values));
    return STATUS_SUCCESS;
}

NTSTATUS dump(PQB_ENGINE e, PUCHAR data, ULONG length)
{
    // The first 8 bytes carry the image size the client offers. Too small a size, such as 0,
    // succeeds without an image, so the client can read the needed size at offset 8 and ask again;
    // too large a size fails. The header fields are written in all these cases. The exact size,
    // 14472, also needs an area of 48 + 14472 = 14520 bytes.
    ULONGLONG offered;
    std::memcpy(&offered, data, sizeof(offered));
    writeU64(data + 8, kEngineDumpSize);
    QB_BCD_TIME now;
    e->env.timeStamp(&now);
    std::memcpy(data + 24, &now, sizeof(now));
    writeU64(data + 32, 1);
    if (offered < kEngineDumpSize)
        return STATUS_SUCCESS;
    if (offered > kEngineDumpSize)
        return STATUS_UNSUCCESSFUL;
    if (length < kDumpHeaderBytes + kEngineDumpSize)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The image ends with QB_CORE_EXT, and the processors' blocks lie behind it, so their counts
    // must be in core.stat before the copy.
    foldStatistics(e);
    std::memcpy(data + kDumpHeaderBytes, &e->core, kEngineDumpSize);
    return STATUS_SUCCESS;
}

VOID copyRecord(PQB_ENGINE e, PQB_PIECE piece, const VOID *record, ULONG size)
{
    PQB_TRACKER tracker = allocVrp(e, piece);
    if (!tracker)
    {
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    tracker->kind = QB_KIND_CONTROL_COPY;
    const QB_DESCRIPTOR &target = piece->part.a;
    // A short buffer is not refused: it gets the start of the record. A 100-byte buffer receives
    // the first 100 of the NVC map's 512 bytes.
    ULONG length = target.memory.length < size ? target.memory.length : size;
    QB_DESCRIPTOR source{};
    // The VRP names the engine's own record, not a private copy, so the record must stay in place
    // while the VRP is out.
    source.memory.address = reinterpret_cast<ULONG_PTR>(record);
    source.memory.kind = QB_MEMORY_KERNEL;
    USHORT operation = target.memory.kind == QB_MEMORY_KERNEL ? QB_OP_COPY_KERNEL : QB_OP_COPY_TO_REQUEST;
    buildCopy(tracker->vrp, operation, target, source, length);
    listInsertBack(&e->core.outstanding, &tracker->outstandingLink);
    piece->state = QB_PIECE_CONTROL_COPY;
    issueVrp(e, tracker);
}

// Field by field: the counters of the block are not all naturally aligned.
VOID addStatistics(QB_STAT_BLOCK &to, const QB_STAT_BLOCK &from)
{
// A counter added to the block must be listed here too, or foldStatistics loses it when it clears
// the source. Signature and time are not sums; rollUpStatistics sets them.
#define QB_ADD(field) to.field = to.field + from.field
    QB_ADD(hostRequests);
    QB_ADD(pieces);
    QB_ADD(readRequests);
    QB_ADD(readSectors);
    QB_ADD(readsFromCache);
    QB_ADD(zero36);
    QB_ADD(cachedReadPieces);
    QB_ADD(uncachedReads);
    QB_ADD(uncachedReadBytes);
    QB_ADD(fills);
    QB_ADD(copyOuts);
    QB_ADD(copyOutBytes);
    QB_ADD(writeRequests);
    QB_ADD(fuaWrites);
    QB_ADD(writeSectors);
    QB_ADD(writesFirstHit);
    QB_ADD(zero104);
    QB_ADD(cachedWritePieces);
    QB_ADD(writeThroughs);
    QB_ADD(writeThroughBytes);
    QB_ADD(copyIns);
    QB_ADD(copyInBytes);
    QB_ADD(flushRequests);
    QB_ADD(flushPieces);
    QB_ADD(passThroughs);
    QB_ADD(lookupHits);
    // The failure counts are USHORTs and wrap: 65535 + 2 becomes 1.
    for (ULONG i = 0; i < RTL_NUMBER_OF(from.failed); ++i)
        to.failed[i] = static_cast<USHORT>(to.failed[i] + from.failed[i]);
    for (ULONG i = 0; i < RTL_NUMBER_OF(from.hitDepth); ++i)
        QB_ADD(hitDepth[i]);
#undef QB_ADD
}

// Where the failures of a tracker kind are counted in the STAT block's failure array.
LONG failedSlotOfKind(ULONG kind)
{
    // The array index is not the kind's value: a copy-in is kind 4 but counts in slot 8. Kinds
    // without a slot, such as the deferral marker, give -1.
    switch (kind)
    {
    case QB_KIND_UNCACHED_READ:
        return 0;
    case QB_KIND_FILL:
        return 1;
    case QB_KIND_COPY_OUT:
        return 2;
    case QB_KIND_WRITE_THROUGH:
        return 7;
    case QB_KIND_COPY_IN:
        return 8;
    case QB_KIND_PASS_THROUGH:
        return 10;
    case QB_KIND_CONTROL_COPY:
        return 11;
    default:
        return -1;
    }
}

} // namespace

NTSTATUS prepareControl(PQB_ENGINE e, PQB_HOST_REQUEST request)
{
    ULONG length;
    PUCHAR data = controlData(request, &length);
    switch (request->source.control.controlCode)
    {
    case QB_CTL_CONFIG_AND_STATS:
    case QB_CTL_NVC_MAP:
    case QB_CTL_ERROR_LOG: {
        // These records may also go to memory that is not a kernel address, for which controlData
        // gives null, so the descriptor itself is checked. The copy is left to runControlPiece.
        const QB_MEMORY_DESCRIPTOR &memory = request->destination.memory;
        if (memory.kind == QB_MEMORY_NONE || memory.length == 0)
            return STATUS_INSUFFICIENT_RESOURCES;
        return STATUS_PENDING;
    }
    case QB_CTL_COUNTERS:
        // A missing or short area gets the answer of an unknown code here, unlike the resize and
        // the dump.
        if (!data || length < kCountersBytes)
            return STATUS_INVALID_DEVICE_REQUEST;
        return counters(e, data);
    case QB_CTL_FIXED_AREA:
    case QB_CTL_FLUSH:
    case QB_CTL_BOOT_COMPLETE:
        return STATUS_SUCCESS;
    case QB_CTL_RESIZE:
        if (!data || length < kResizeBytes)
            return STATUS_INSUFFICIENT_RESOURCES;
        return resize(e, data);
    case QB_CTL_WB_TO_WT:
    case QB_CTL_CHECK_SLOT:
        if (!data)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The first byte is the slot number; it is checked against QB_MAX_SLOTS before it indexes
        // the slots.
        return data[0] < QB_MAX_SLOTS && e->core.slots[data[0]].attached ? STATUS_SUCCESS
                                                                         : STATUS_DEVICE_NOT_CONNECTED;
    case QB_CTL_DUMP:
        if (!data || length < kDumpHeaderBytes)
            return STATUS_INSUFFICIENT_RESOURCES;
        return dump(e, data, length);
    default: // QB_CTL_SET_QBR_PARAMETER, QB_CTL_FORCE_VOLATILE and every unknown code
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

VOID runControlPiece(PQB_ENGINE e, PQB_PIECE piece)
{
    switch (piece->header->host->source.control.controlCode)
    {
    case QB_CTL_CONFIG_AND_STATS:
        rollUpStatistics(e);
        // Seven characters and the terminating null fill the 8 bytes.
        std::memcpy(e->core.confAndStats.signature, "1.5 $L1", 8);
        copyRecord(e, piece, &e->core.confAndStats, sizeof(e->core.confAndStats));
        break;
    case QB_CTL_NVC_MAP:
        std::memcpy(e->core.confAndStats.signature, "1.5 $L1", 8);
        copyRecord(e, piece, e->core.nvcMap, sizeof(e->core.nvcMap));
        break;
    case QB_CTL_ERROR_LOG:
        std::memcpy(e->core.confAndStats.signature, "1.5 $L1", 8);
        copyRecord(e, piece, &e->core.errorLog, sizeof(e->core.errorLog));
        break;
    case QB_CTL_RESIZE:
        // prepareControl has already tried this shrink and found busy lines, so the piece goes
        // straight to waiting; retryShrink tries again.
        piece->state = QB_PIECE_SHRINK_WAIT;
        deferPiece(e, piece);
        break;
    default:
        finishPieceEarly(e, piece, QB_VRP_INVALID);
        break;
    }
}

VOID retryShrink(PQB_ENGINE e, PQB_PIECE piece)
{
    // The address can be used directly: a resize gets a piece only after prepareControl found a
    // kernel area of at least 12 bytes.
    auto data = reinterpret_cast<PUCHAR>(piece->part.a.memory.address);
    if (!shrinkPool(e, e->linesPerChunk, readU32(data)))
    {
        deferPiece(e, piece);
        return;
    }
    // Only the result is set here; ending the piece is left to the caller.
    piece->result = NT_SUCCESS(answerResize(e, data)) ? QB_VRP_SUCCESS : QB_VRP_NO_RESOURCES;
}

VOID foldStatistics(PQB_ENGINE e)
{
    for (ULONG i = 0; i < QB_STAT_SLOTS; ++i)
    {
        PQB_STAT_BLOCK slot = statSlot(e, i);
        addStatistics(e->core.stat, *slot);
        // Cleared at once, so that the next fold does not add the same counts again.
        std::memset(slot, 0, sizeof(*slot));
    }
}

VOID rollUpStatistics(PQB_ENGINE e)
{
    foldStatistics(e);
    QB_STAT_BLOCK &snapshot = e->core.confAndStats.snapshot;
    QB_STAT_BLOCK &life = e->core.confAndStats.life;
    // The snapshot holds the counts since the previous roll-up. With life at 100 and stat at 7,
    // snapshot becomes 7, stat 0 and life 107.
    snapshot = e->core.stat;
    std::memset(&e->core.stat, 0, sizeof(e->core.stat));
    std::memcpy(e->core.stat.signature, "STAT", 4);
    // The snapshot takes the time of the previous roll-up, the start of its interval, so this must
    // come before life is stamped anew.
    snapshot.time = life.time;
    e->env.timeStamp(&life.time);
    addStatistics(life, snapshot);
}

VOID countFailure(PQB_ENGINE e, ULONG kind)
{
    LONG slot = failedSlotOfKind(kind);
    if (slot >= 0)
        ++e->statHere->failed[slot];
}

VOID logError(PQB_ENGINE e, PQB_PIECE piece, PQB_TRACKER tracker)
{
    e->core.errorLogFlags |= 1;
    QB_ERROR_LOG &log = e->core.errorLog;
    // The newest entry is at index 0; the shift drops the oldest. The ranges overlap, which
    // memmove allows and memcpy does not.
    std::memmove(&log.entries[1], &log.entries[0], sizeof(QB_ERROR_ENTRY) * (QB_ERROR_LOG_ENTRIES - 1));
    QB_ERROR_ENTRY &entry = log.entries[0];
    std::memcpy(entry.hostPart, &piece->header->host->operation, sizeof(entry.hostPart));
    // The piece state, the tracker kind and the two halves of the time stamp replace bytes of the
    // copied parts, so each must be written after the copy it lands in.
    writeU32(entry.hostPart + 56, piece->state);
    std::memcpy(entry.vrp, tracker->vrp, sizeof(entry.vrp));
    writeU32(entry.vrp + 56, tracker->kind);
    QB_BCD_TIME now;
    e->env.timeStamp(&now);
    std::memcpy(entry.vrp + 28, &now, 4);
    std::memcpy(entry.vrp + 52, reinterpret_cast<PUCHAR>(&now) + 4, 4);
}

PQB_TRACE_ENTRY nextTraceEntry(PQB_ENGINE e)
{
    PQB_TRACE_ENTRY entry = &e->core.trace[e->core.nextTrace];
    // The ring wraps from entry 127 to 0 and overwrites the oldest entry.
    e->core.nextTrace = (e->core.nextTrace + 1) % QB_TRACE_ENTRIES;
    std::memset(entry, 0, sizeof(*entry));
    return entry;
}

PQB_TRACE_ENTRY nextTraceEntryOf(PQB_ENGINE e, const VOID *copy)
{
    PQB_TRACE_ENTRY entry = &e->core.trace[e->core.nextTrace];
    e->core.nextTrace = (e->core.nextTrace + 1) % QB_TRACE_ENTRIES;
    // The entry still holds an older event, so every field is set here; a field added to the entry
    // needs a line too.
    entry->sequence = 0;
    entry->pieceNumber = 0;
    entry->flags = 0;
    std::memcpy(entry->copy, copy, sizeof(entry->copy));
    entry->kind = 0;
    entry->result = 0;
    return entry;
}

VOID traceEvent(PQB_ENGINE e, ULONG kind, UCHAR value, ULONG result, ULONG extra)
{
    PQB_TRACE_ENTRY entry = nextTraceEntry(e);
    // The copy area carries `extra` in bytes 0 to 3 and `value` in byte 55; its other bytes stay
    // zero because nextTraceEntry cleared the entry.
    writeU32(entry->copy, extra);
    entry->copy[55] = value;
    entry->kind = kind;
    entry->result = result;
}
