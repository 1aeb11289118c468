// What every request shares: cutting it into pieces at line boundaries, VRP slots and their
// issue, the finished list with its state table, and the end of pieces and requests.
#include "engine_core.h"

namespace
{

// Fields of a host request part, whichever the direction.
QB_DISK_DESCRIPTOR &diskOf(QB_VRP &part)
{
    return part.operation == QB_OP_READ ? part.b.disk : part.a.disk;
}

QB_MEMORY_DESCRIPTOR &memoryOf(QB_VRP &part)
{
    return part.operation == QB_OP_READ ? part.a.memory : part.b.memory;
}

UCHAR vrpSlot(const QB_VRP &vrp)
{
    return vrp.operation == QB_OP_READ ? vrp.b.disk.slot : vrp.a.disk.slot;
}

PQB_HOST_REQUEST hostOf(PQB_PIECE piece)
{
    return piece->header->host;
}

VOID tracePiece(PQB_ENGINE e, PQB_PIECE piece, ULONG sequence)
{
    PQB_TRACE_ENTRY entry = nextTraceEntryOf(e, &piece->part);
    entry->sequence = sequence;
    entry->pieceNumber = piece->number;
    piece->trace = entry;
}

VOID mapPiece(PQB_ENGINE e, PQB_PIECE piece, ULONGLONG first, ULONG sectors)
{
    ULONGLONG lineAddress = first & e->core.lineMask;
    if (!inArea(e, piece->slot, lineAddress))
    {
        piece->uncached = 1;
        piece->header->cached = 0;
        return;
    }
    const QB_ENGINE_SLOT &s = e->core.slots[piece->slot];
    piece->diskIndex = s.diskIndex;
    piece->lineAddress = lineAddress;
    piece->key = (ULONGLONG(s.diskIndex) * e->core.diskIndexStride + first) >> e->core.sectorShift;
    piece->sectorOffset = static_cast<ULONG>(first - lineAddress);
    piece->sectors = sectors;
}

// Releases the slot of a tracker that finished.
VOID freeSlot(PQB_PIECE piece, PQB_TRACKER tracker)
{
    piece->slotsUsed &= ~tracker->bit;
    --piece->slotCount;
}

VOID vrpFinished(PQB_ENGINE e, PQB_TRACKER tracker, ULONG status)
{
    PQB_PIECE piece = tracker->piece;
    PQB_LINE line = piece->line;
    switch (tracker->kind)
    {
    case QB_KIND_UNCACHED_READ:
        --e->core.slots[piece->slot].vrpsInFlight;
        break;
    case QB_KIND_FILL:
        --e->core.slots[piece->slot].vrpsInFlight;
        line->state &= ~QB_LINE_FILLING;
        break;
    case QB_KIND_COPY_OUT:
        listUnlink(&e->core.copyOuts, &tracker->kindLink);
        if (--line->copyOuts == 0)
            line->state &= ~QB_LINE_COPY_OUT;
        break;
    case QB_KIND_COPY_IN:
        listUnlink(&e->core.copyIns, &tracker->kindLink);
        if (--line->copyIns == 0)
            line->state &= ~QB_LINE_COPY_IN;
        // The line may hold a part of the new data and the disk will hold all of it: it goes now.
        if (status != QB_VRP_SUCCESS)
        {
            dropLine(e, line);
            piece->header->writeFlags |= QB_WRITE_LINES_DOUBTFUL;
        }
        break;
    case QB_KIND_WRITE_THROUGH:
        listUnlink(&e->core.writeThroughs, &tracker->kindLink);
        --e->core.slots[piece->slot].vrpsInFlight;
        if (status == QB_VRP_SUCCESS)
            piece->header->writeFlags |= QB_WRITE_THROUGH_OK;
        break;
    default:
        break;
    }
    if (tracker->outstandingLink.Flink)
        listUnlink(&e->core.outstanding, &tracker->outstandingLink);
    --e->vrpsInFlight;
    if (status != QB_VRP_SUCCESS)
        noteVrpFailure(e, tracker, status);
}

// The state table: what a finished VRP or a retried deferral means for its piece.
VOID pieceStep(PQB_ENGINE e, PQB_PIECE piece, ULONG kind, ULONG status)
{
    BOOLEAN cancelled = piece->header->cancelState != QB_CANCEL_NONE;
    switch (piece->state)
    {
    case QB_PIECE_PASS_THROUGH:
    case QB_PIECE_CONTROL_COPY:
    case QB_PIECE_WRITE_MISS:
    case QB_PIECE_UNCACHED_READ:
    case QB_PIECE_COPY_OUT:
        piece->result = status;
        break;
    case QB_PIECE_WRITE_HIT:
        if (kind == QB_KIND_WRITE_THROUGH)
            piece->result = status;
        break;
    case QB_PIECE_WRITE_DEFERRED:
        if (cancelled)
            finishPieceEarly(e, piece, QB_VRP_CANCELLED);
        else
            writePiece(e, piece);
        break;
    case QB_PIECE_READ_DEFERRED:
        if (cancelled)
            finishPieceEarly(e, piece, QB_VRP_CANCELLED);
        else
            readPiece(e, piece);
        break;
    case QB_PIECE_FILL:
        fillFinished(e, piece, status);
        break;
    case QB_PIECE_SHRINK_WAIT:
        retryShrink(e, piece);
        break;
    default:
        break;
    }
    if (piece->state == QB_PIECE_PASS_THROUGH && piece->slotCount == 0 &&
        (e->core.eventHistory & 0xFF) != QB_EVENT_NOTIFY && !(piece->flags & QB_PIECE_REPORTED))
        pieceDone(e, piece, piece->result);
}

VOID finishRequest(PQB_ENGINE e, PQB_REQUEST_HEADER header)
{
    unregisterWrite(e, header);
    e->released = TRUE;
    if (header->inProgressLink.Flink)
        listUnlink(&e->core.hostRequests, &header->inProgressLink);
    PQB_TRACE_ENTRY entry = nextTraceEntryOf(e, &header->host->operation);
    entry->flags = QB_TRACE_AFTER_ISSUE;
    entry->result = static_cast<ULONG>(header->hostStatus);
    if (header == e->completionHeld)
        return; // its copier frees the record
    // Nothing in the engine names the header any more: its link carries it to leaveEngine.
    header->inProgressLink.Flink = reinterpret_cast<PLIST_ENTRY>(e->retired);
    e->retired = header;
}

} // namespace

VOID noteVrpFailure(PQB_ENGINE e, PQB_TRACKER tracker, ULONG status)
{
    countFailure(e, tracker->kind);
    if (status == QB_VRP_SENSE)
        e->env.notify(e->env.context, QB_NOTIFY_SENSE, hostOf(tracker->piece), tracker->index);
    logError(e, tracker->piece, tracker);
}

VOID presumeCopySucceeds(PQB_ENGINE e, PQB_TRACKER tracker)
{
    PQB_PIECE piece = tracker->piece;
    PQB_TRACE_ENTRY trace = nextTraceEntryOf(e, tracker->vrp);
    trace->pieceNumber = static_cast<USHORT>(piece->number + 1);
    // What vrpFinished does for a copy-out; the copy's slot keeps the line until the copy is done.
    --e->vrpsInFlight;
    freeSlot(piece, tracker);
    piece->result = QB_VRP_SUCCESS;
    trace->kind = piece->state;
    trace->result = piece->result;
    trace->flags = QB_TRACE_PIECE_FINISHED;
    e->completionHeld = piece->header;
    releasePiece(e, piece);
    e->completionHeld = nullptr;
}

NTSTATUS hostStatusOf(ULONG vrpStatus)
{
    switch (vrpStatus)
    {
    case QB_VRP_SUCCESS:
        return STATUS_SUCCESS;
    case QB_VRP_CANCELLED:
        return STATUS_CANCELLED;
    case QB_VRP_FAILED:
    case QB_VRP_LOST:
    case QB_VRP_NOT_EXECUTABLE:
        return STATUS_INVALID_DEVICE_STATE;
    case QB_VRP_SENSE:
        return QB_HOST_STATUS_SENSE;
    case QB_VRP_OVERRUN:
        return STATUS_INVALID_DEVICE_REQUEST;
    case QB_VRP_NO_DEVICE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case QB_VRP_NOT_POWERED:
        return STATUS_DEVICE_POWER_FAILURE;
    case QB_VRP_NO_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        if (vrpStatus >= QB_VRP_INVALID && vrpStatus <= 0x87FF)
            return STATUS_INVALID_DEVICE_REQUEST;
        return STATUS_UNSUCCESSFUL;
    }
}

namespace
{

// The checks of a read or write that need nothing of the engine's state: a range that is empty,
// wraps or leaves the disk index's key space, or a buffer shorter than it, is refused.
BOOLEAN rangeAcceptable(PQB_ENGINE e, USHORT operation, const QB_DISK_DESCRIPTOR &disk,
                        const QB_MEMORY_DESCRIPTOR &memory)
{
    ULONGLONG end = disk.blockAddress + disk.blockCount;
    return disk.blockCount != 0 && end >= disk.blockAddress && (!e->sectorLimit || end <= e->sectorLimit) &&
           memory.kind != QB_MEMORY_NONE && memory.length >= ULONGLONG(disk.blockCount) << QB_SECTOR_SHIFT;
}

ULONG linesTouched(PQB_ENGINE e, ULONGLONG first, ULONGLONG end)
{
    ULONG shift = e->core.sectorShift;
    return static_cast<ULONG>(((end - 1) >> shift) - (first >> shift) + 1);
}

// What of a request's header and pieces needs nothing of the engine's state but its line geometry,
// which is fixed at creation: so a cached read or write has it done before the flag. A cached
// request's pieces are cut at line boundaries; an uncached one's only piece is the whole request.
VOID cutPieces(PQB_ENGINE e, PQB_HOST_REQUEST head, ULONG pieces, BOOLEAN cached, UCHAR slot, ULONGLONG first,
               ULONGLONG end)
{
    auto header = static_cast<PQB_REQUEST_HEADER>(head->pieces);
    std::memset(header, 0, sizeof(QB_REQUEST_HEADER) + SIZE_T(pieces) * sizeof(QB_PIECE));
    header->host = head;
    header->self = header;
    header->piecesNotReleased = header->piecesNotReported = header->pieceCount = pieces;
    header->slot = slot;
    header->first = first;
    header->end = end;
    header->pieces = reinterpret_cast<PQB_PIECE>(header + 1);
    auto vrps = static_cast<PQB_VRP>(head->vrpArray);
    ULONGLONG pieceFirst = first;
    for (ULONG j = 0; j < pieces; ++j)
    {
        PQB_PIECE piece = &header->pieces[j];
        std::memcpy(&piece->part, &head->operation, sizeof(piece->part));
        piece->header = header;
        piece->number = static_cast<USHORT>(j);
        piece->slot = slot;
        for (ULONG i = 0; i < QB_VRPS_PER_PIECE; ++i)
        {
            PQB_TRACKER tracker = &piece->trackers[i];
            tracker->bit = 1u << i;
            tracker->index = j * QB_VRPS_PER_PIECE + i;
            tracker->vrp = &vrps[tracker->index];
            tracker->piece = piece;
        }
        if (!cached)
        {
            piece->uncached = 1;
            continue;
        }
        ULONGLONG lineEnd = (pieceFirst & e->core.lineMask) + e->core.sectorsPerLine;
        ULONGLONG pieceEnd = lineEnd < end ? lineEnd : end;
        ULONG sectors = static_cast<ULONG>(pieceEnd - pieceFirst);
        QB_DISK_DESCRIPTOR &pieceDisk = diskOf(piece->part);
        QB_MEMORY_DESCRIPTOR &pieceMemory = memoryOf(piece->part);
        pieceDisk.blockAddress = pieceFirst;
        pieceDisk.blockCount = sectors;
        pieceMemory.address += (pieceFirst - first) << QB_SECTOR_SHIFT;
        pieceMemory.length = sectors << QB_SECTOR_SHIFT;
        pieceFirst = pieceEnd;
    }
}

} // namespace

VOID makeEarlyRecord(PQB_ENGINE e, PQB_HOST_REQUEST r, PQB_EARLY_RECORD early)
{
    *early = QB_EARLY_RECORD{};
    USHORT operation = r->operation;
    if ((operation != QB_OP_READ && operation != QB_OP_WRITE && operation != QB_OP_WRITE_FUA) ||
        KeGetCurrentIrql() > DISPATCH_LEVEL)
        return;
    const QB_DISK_DESCRIPTOR &disk = operation == QB_OP_READ ? r->source.disk : r->destination.disk;
    const QB_MEMORY_DESCRIPTOR &memory = operation == QB_OP_READ ? r->destination.memory : r->source.memory;
    // The geometry is fixed at creation; the slot mask is the engine's shared word. A disk attached
    // or detached meanwhile is seen under the flag, which allocates there as before.
    ULONG attached = __atomic_load_n(&e->core.config->shared->attachedSlotMask, __ATOMIC_SEQ_CST);
    if (disk.slot >= QB_MAX_SLOTS || !(attached & (1u << disk.slot)) ||
        !rangeAcceptable(e, operation, disk, memory))
        return;
    ULONG pieces = linesTouched(e, disk.blockAddress, disk.blockAddress + disk.blockCount);
    if (pieces > MAXULONG / QB_VRPS_PER_PIECE)
        return;
    early->tried = TRUE;
    early->pieces = pieces;
    early->made = e->env.allocHostRecord(e->env.context, r, pieces * QB_VRPS_PER_PIECE,
                                         sizeof(QB_REQUEST_HEADER) + SIZE_T(pieces) * sizeof(QB_PIECE));
    if (!early->made)
        return;
    cutPieces(e, reinterpret_cast<PQB_HOST_REQUEST>(r->hostRecord), pieces, TRUE, disk.slot,
              disk.blockAddress, disk.blockAddress + disk.blockCount);
    early->cut = TRUE;
}

PQB_REQUEST_HEADER prepareRequest(PQB_ENGINE e, PQB_HOST_REQUEST r, NTSTATUS *status, PQB_EARLY_RECORD early)
{
    USHORT operation = r->operation;
    if (operation < QB_OP_READ)
    {
        *status = STATUS_INVALID_DEVICE_REQUEST;
        return nullptr;
    }
    const QB_DISK_DESCRIPTOR *disk = nullptr;
    if (operation == QB_OP_READ)
        disk = &r->source.disk;
    else if (operation >= QB_OP_WRITE && operation <= QB_OP_FLUSH)
        disk = &r->destination.disk;
    UCHAR slot = disk ? disk->slot : 0;
    if (disk && (slot >= QB_MAX_SLOTS || !e->core.slots[slot].attached))
    {
        *status = STATUS_DEVICE_NOT_CONNECTED;
        return nullptr;
    }

    ULONGLONG first = 0, end = 0;
    ULONG pieces = 1;
    BOOLEAN cached = FALSE;
    switch (operation)
    {
    case QB_OP_READ:
    case QB_OP_WRITE:
    case QB_OP_WRITE_FUA: {
        first = disk->blockAddress;
        end = first + disk->blockCount;
        const QB_MEMORY_DESCRIPTOR &memory =
            operation == QB_OP_READ ? r->destination.memory : r->source.memory;
        // Refused before anything is cut or copied. An early record was made only for a range found
        // acceptable, whose lines it counted: the geometry both depend on does not change.
        if (!early->tried && !rangeAcceptable(e, operation, *disk, memory))
        {
            *status = STATUS_INVALID_PARAMETER;
            return nullptr;
        }
        cached = overlapsArea(e, slot, first, end);
        if (cached)
        {
            pieces = early->tried ? early->pieces : linesTouched(e, first, end);
            if (operation == QB_OP_READ)
            {
                ++e->statHere->readRequests;
                e->statHere->readSectors += disk->blockCount;
            }
            else
            {
                ++e->statHere->writeRequests;
                e->statHere->writeSectors += disk->blockCount;
                if (operation == QB_OP_WRITE_FUA)
                    ++e->statHere->fuaWrites;
            }
        }
        break;
    }
    case QB_OP_FLUSH:
        ++e->statHere->flushRequests;
        break;
    case QB_OP_CONTROL: {
        NTSTATUS answer = prepareControl(e, r);
        if (answer != STATUS_PENDING)
        {
            *status = answer;
            return nullptr;
        }
        break;
    }
    case QB_OP_NO_EFFECT:
        *status = STATUS_SUCCESS;
        return nullptr;
    default:
        *status = STATUS_INVALID_DEVICE_REQUEST;
        return nullptr;
    }

    SIZE_T pieceBytes = sizeof(QB_REQUEST_HEADER) + SIZE_T(pieces) * sizeof(QB_PIECE);
    if (early->tried)
    {
        if (!early->made || pieces > early->pieces)
        {
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return nullptr;
        }
        early->used = TRUE;
    }
    else if (pieces > MAXULONG / QB_VRPS_PER_PIECE ||
             !e->env.allocHostRecord(e->env.context, r, pieces * QB_VRPS_PER_PIECE, pieceBytes))
    {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    auto head = reinterpret_cast<PQB_HOST_REQUEST>(r->hostRecord);
    // Cut before the flag when the request turned out cached, as makeEarlyRecord presumed.
    if (!(early->cut && cached))
        cutPieces(e, head, pieces, cached, slot, first, end);
    auto header = static_cast<PQB_REQUEST_HEADER>(head->pieces);
    header->cached = cached ? 1 : 0;
    listInsertBack(&e->core.hostRequests, &header->inProgressLink);
    if (operation == QB_OP_WRITE || operation == QB_OP_WRITE_FUA)
        registerWrite(e, header);

    ULONG sequence = e->requestsSubmitted << 4;
    for (ULONG j = 0; j < pieces; ++j)
    {
        PQB_PIECE piece = &header->pieces[j];
        if (cached)
        {
            mapPiece(e, piece, diskOf(piece->part).blockAddress, diskOf(piece->part).blockCount);
            if (!piece->uncached)
            {
                if (operation == QB_OP_READ)
                    ++e->statHere->cachedReadPieces;
                else
                    ++e->statHere->cachedWritePieces;
            }
        }
        ++e->statHere->pieces;
        tracePiece(e, piece, sequence);
    }
    return header;
}

VOID runPiece(PQB_ENGINE e, PQB_PIECE piece)
{
    switch (piece->part.operation)
    {
    case QB_OP_WRITE:
        piece->state = QB_PIECE_WRITE_DEFERRED;
        writePiece(e, piece);
        break;
    case QB_OP_READ:
        if (piece->uncached)
            passThroughPiece(e, piece);
        else
            readPiece(e, piece);
        break;
    case QB_OP_FLUSH:
        passThroughPiece(e, piece);
        break;
    case QB_OP_CONTROL:
        runControlPiece(e, piece);
        break;
    default:
        finishPieceEarly(e, piece, QB_VRP_INVALID);
        break;
    }
    if (!(piece->flags & (QB_PIECE_ACTIVE | QB_PIECE_REPORTED)))
    {
        piece->flags |= QB_PIECE_ACTIVE;
        if (!(piece->flags & QB_PIECE_UNCOUNTED))
            ++e->core.activePieces;
    }
}

PQB_TRACKER allocVrp(PQB_ENGINE e, PQB_PIECE piece)
{
    for (ULONG i = 0; i < QB_VRPS_PER_PIECE; ++i)
    {
        PQB_TRACKER tracker = &piece->trackers[i];
        if (piece->slotsUsed & tracker->bit)
            continue;
        piece->slotsUsed |= tracker->bit;
        ++piece->slotCount;
        tracker->kind = QB_KIND_MARKER;
        tracker->copySlot = QB_UNLOCKED_COPIES;
        tracker->kindLink.Flink = tracker->outstandingLink.Flink = tracker->finishedLink.Flink = nullptr;
        tracker->vrp->priority = 0;
        return tracker;
    }
    return nullptr;
}

VOID buildCopy(PQB_VRP vrp, USHORT operation, const QB_DESCRIPTOR &to, const QB_DESCRIPTOR &from,
               ULONG length)
{
    vrp->operation = operation;
    vrp->priority = 0;
    vrp->a = to;
    vrp->b = from;
    vrp->a.memory.length = length;
    vrp->b.memory.length = length;
}

VOID markIssued(PQB_ENGINE e, PQB_TRACKER tracker)
{
    PQB_VRP vrp = tracker->vrp;
    PQB_PIECE piece = tracker->piece;
    vrp->tracker = tracker;
    vrp->index = tracker->index < QB_VRP_INDEX_WIDE ? static_cast<UCHAR>(tracker->index) : QB_VRP_INDEX_WIDE;
    vrp->status = QB_VRP_NEW;
    piece->flags &= ~QB_PIECE_DEFERRED;
    if (piece->trace)
        ++piece->trace->result;
    ++e->vrpsInFlight;
}

ULONG startVrp(PQB_ENGINE e, PQB_TRACKER tracker)
{
    PQB_VRP vrp = tracker->vrp;
    if (vrp->operation >= QB_OP_READ && vrp->operation <= QB_OP_FLUSH &&
        (vrpSlot(*vrp) >= QB_MAX_SLOTS || !e->core.slots[vrpSlot(*vrp)].attached))
        return QB_VRP_NO_DEVICE;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        return QB_VRP_FAILED;
    return e->env.executeVrp(e->env.context, hostOf(tracker->piece), vrp, tracker->index);
}

VOID issueVrp(PQB_ENGINE e, PQB_TRACKER tracker)
{
    markIssued(e, tracker);
    ULONG status = startVrp(e, tracker);
    // A VRP that is not final belongs to the device I/O layer, status included, until it comes back.
    if (vrpStatusFinal(status))
    {
        tracker->vrp->status = status;
        listInsertBack(&e->core.finished, &tracker->finishedLink);
    }
}

VOID deferPiece(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_TRACKER marker = allocVrp(e, piece);
    if (!marker)
    {
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    listInsertBack(&e->core.deferred, &marker->finishedLink);
    piece->flags |= QB_PIECE_DEFERRED;
    // It may wait for a line an unlocked copy reads: the copy's end tries it again.
    if (ULONG used = e->copySlotsUsed)
    {
        unlockedCopiesGone(e, TRUE);
        if (e->copySlotsUsed != used)
            e->released = TRUE; // a copy found done freed what it may wait for
    }
}

VOID finishPieceEarly(PQB_ENGINE e, PQB_PIECE piece, ULONG status)
{
    piece->result = status;
    if (piece->part.operation == QB_OP_WRITE)
        piece->header->writeFlags |= QB_WRITE_LINES_DOUBTFUL;
}

namespace
{

// Every deferred piece goes back to the finished list, to be tried again.
VOID retryDeferred(PQB_ENGINE e)
{
    e->released = FALSE;
    while (!IsListEmpty(&e->core.deferred.head))
    {
        PLIST_ENTRY marker = e->core.deferred.head.Flink;
        listUnlink(&e->core.deferred, marker);
        listInsertBack(&e->core.finished, marker);
    }
}

} // namespace

VOID processFinished(PQB_ENGINE e)
{
    for (;;)
    {
        while (!IsListEmpty(&e->core.finished.head))
        {
            PLIST_ENTRY entry = e->core.finished.head.Flink;
            listUnlink(&e->core.finished, entry);
            PQB_TRACKER tracker = CONTAINING_RECORD(entry, QB_TRACKER, finishedLink);
            PQB_PIECE piece = tracker->piece;
            ULONG kind = tracker->kind;
            BOOLEAN real = kind != QB_KIND_MARKER;
            ULONG status = real ? tracker->vrp->status : 0;

            PQB_TRACE_ENTRY trace = nextTraceEntryOf(e, tracker->vrp);
            trace->pieceNumber = static_cast<USHORT>(piece->number + 1);

            if (real)
                vrpFinished(e, tracker, status);
            freeSlot(piece, tracker);
            pieceStep(e, piece, kind, status);
            trace->kind = piece->state;
            trace->result = piece->result;
            trace->flags = QB_TRACE_PIECE_FINISHED;
            if (piece->slotCount == 0)
                releasePiece(e, piece);

            // Whatever a deferred piece waited for may have ended with this VRP: try them all again. A
            // piece that must still wait is deferred anew.
            if (real && e->core.deferred.count)
                retryDeferred(e);
        }
        // A request that left without a VRP of its own (its last pieces were deferrals that ended)
        // may have been what the pieces deferred anew waited for; no VRP would ever wake them.
        if (!e->released || !e->core.deferred.count)
            break;
        retryDeferred(e);
    }
    e->released = FALSE;
}

VOID pieceDone(PQB_ENGINE e, PQB_PIECE piece, ULONG status)
{
    PQB_REQUEST_HEADER header = piece->header;
    if (header->cancelState == QB_CANCEL_COMPLETED)
        return;
    piece->flags |= QB_PIECE_REPORTED;
    if (header->hostStatus == STATUS_SUCCESS)
        header->hostStatus = hostStatusOf(status);
    if (--header->piecesNotReported != 0)
        return;
    PQB_HOST_REQUEST head = header->host;
    if (header->cached == 1 && head->operation == QB_OP_READ)
        ++e->statHere->readsFromCache;
    // The lines of a write are settled before anyone hears that it ended.
    settleWrite(e, header);
    if (header->inProgressLink.Flink)
        listUnlink(&e->core.hostRequests, &header->inProgressLink);
    head->status = static_cast<ULONG>(header->hostStatus);
    if (header != e->completionHeld)
        e->env.completeHostRequest(e->env.context, head, header->hostStatus);
}

VOID releasePiece(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_REQUEST_HEADER header = piece->header;
    if (!(piece->flags & QB_PIECE_REPORTED))
        pieceDone(e, piece, piece->result);
    if (piece->flags & QB_PIECE_ACTIVE)
    {
        BOOLEAN counted = !(piece->flags & QB_PIECE_UNCOUNTED);
        piece->flags &= ~(QB_PIECE_ACTIVE | QB_PIECE_UNCOUNTED);
        if ((counted ? --e->core.activePieces : e->core.activePieces) == 0)
            settleStop(e);
    }
    if (--header->piecesNotReleased == 0)
        finishRequest(e, header);
}

VOID settleStop(PQB_ENGINE e)
{
    if (e->core.state == QB_ENGINE_STOPPING && e->core.activePieces == 0 && unlockedCopiesGone(e, TRUE))
        e->core.state = QB_ENGINE_STOPPED;
}

VOID leaveEngine(PQB_ENGINE e)
{
    PQB_REQUEST_HEADER retired = e->retired;
    e->retired = nullptr;
    VOID (*finish)(PVOID, PQB_HOST_REQUEST) = e->env.finishHostRecord;
    PVOID context = e->env.context;
    e->env.releaseSpinFlag(e->spinFlag);
    while (retired)
    {
        // The header lies in the record's own memory.
        auto next = reinterpret_cast<PQB_REQUEST_HEADER>(retired->inProgressLink.Flink);
        finish(context, retired->host);
        retired = next;
    }
}

VOID cancelInEngine(PQB_ENGINE e, PQB_HOST_REQUEST cancelRecord)
{
    auto target = reinterpret_cast<PQB_HOST_REQUEST>(cancelRecord->source.disk.blockAddress);
    for (PLIST_ENTRY entry = e->core.outstanding.head.Flink; entry != &e->core.outstanding.head;
         entry = entry->Flink)
    {
        PQB_REQUEST_HEADER header = CONTAINING_RECORD(entry, QB_TRACKER, outstandingLink)->piece->header;
        if (header->host == target)
        {
            // Its VRPs end as they will; pieces that have not started end as cancelled.
            if (header->cancelState == QB_CANCEL_NONE)
                header->cancelState = QB_CANCEL_REQUESTED;
            cancelRecord->status = QB_CANCEL_ANSWER_LATER;
            return;
        }
    }
    // A hit whose copy runs without the flag ends when the copy does, as if its VRP were out.
    if (e->copySlotsUsed && copyingFor(e, target))
    {
        cancelRecord->status = QB_CANCEL_ANSWER_LATER;
        return;
    }
    for (PLIST_ENTRY entry = e->core.hostRequests.head.Flink; entry != &e->core.hostRequests.head;
         entry = entry->Flink)
    {
        PQB_REQUEST_HEADER header = CONTAINING_RECORD(entry, QB_REQUEST_HEADER, inProgressLink);
        if (header->host != target)
            continue;
        // Nothing of it touches the host's buffer any more: it ends now, its pieces when they come up.
        listUnlink(&e->core.hostRequests, &header->inProgressLink);
        header->cancelState = QB_CANCEL_COMPLETED;
        header->hostStatus = STATUS_CANCELLED;
        settleWrite(e, header);
        header->host->status = static_cast<ULONG>(STATUS_CANCELLED);
        e->env.completeHostRequest(e->env.context, header->host, STATUS_CANCELLED);
        cancelRecord->status = STATUS_SUCCESS;
        return;
    }
    cancelRecord->status = static_cast<ULONG>(STATUS_REQUEST_NOT_ACCEPTED);
}
