// The write path: every write goes to the disk as one VRP for its whole range, issued by its first
// piece; each piece whose line is cached copies the new data into the line. A miss allocates nothing.
//
// Coherence rests on the list of writes: a write is in it from its arrival until its last piece is
// gone. A later overlapping write waits for it, so the disk and the lines see overlapping writes in
// one order; a read miss whose line overlaps it waits, so no fill reads the disk under it. A write
// that ends without its data surely on the disk and in each line it hit (the write-through failed or
// never went, a copy-in failed, the request was cancelled) drops the lines of its range instead.
#include "engine_core.h"

namespace
{

BOOLEAN overlaps(const QB_REQUEST_HEADER *write, UCHAR slot, ULONGLONG first, ULONGLONG end)
{
    return write->slot == slot && write->first < end && first < write->end;
}

BOOLEAN earlierWriteOverlaps(PQB_ENGINE e, PQB_REQUEST_HEADER header)
{
    for (PLIST_ENTRY entry = e->writes.Flink; entry != &header->writeLink; entry = entry->Flink)
        if (overlaps(CONTAINING_RECORD(entry, QB_REQUEST_HEADER, writeLink), header->slot, header->first,
                     header->end))
            return TRUE;
    return FALSE;
}

VOID copyIn(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_TRACKER tracker = allocVrp(e, piece);
    if (!tracker)
    {
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    tracker->kind = QB_KIND_COPY_IN;
    PQB_LINE line = piece->line;
    const QB_DESCRIPTOR &host = piece->part.b;
    ULONG length = piece->sectors << QB_SECTOR_SHIFT;
    QB_DESCRIPTOR target{};
    target.memory.address =
        reinterpret_cast<ULONG_PTR>(line->data + (SIZE_T(piece->sectorOffset) << QB_SECTOR_SHIFT));
    target.memory.kind = QB_MEMORY_KERNEL;
    USHORT operation = host.memory.kind == QB_MEMORY_KERNEL ? QB_OP_COPY_KERNEL : QB_OP_COPY_FROM_REQUEST;
    buildCopy(tracker->vrp, operation, target, host, length);
    line->state |= QB_LINE_COPY_IN;
    ++line->copyIns;
    listInsertBack(&e->core.copyIns, &tracker->kindLink);
    listInsertBack(&e->core.outstanding, &tracker->outstandingLink);
    ++e->statHere->copyIns;
    e->statHere->copyInBytes += length;
    issueVrp(e, tracker);
}

VOID writeThrough(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_REQUEST_HEADER header = piece->header;
    PQB_TRACKER tracker = allocVrp(e, piece);
    if (!tracker)
    {
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    tracker->kind = QB_KIND_WRITE_THROUGH;
    // The host's own part: its whole range, with FUA when the host asked for it.
    std::memcpy(tracker->vrp, &header->host->operation, sizeof(QB_VRP));
    listInsertBack(&e->core.writeThroughs, &tracker->kindLink);
    listInsertBack(&e->core.outstanding, &tracker->outstandingLink);
    ++e->statHere->writeThroughs;
    e->statHere->writeThroughBytes += (header->end - header->first) << QB_SECTOR_SHIFT;
    ++e->core.slots[header->slot].vrpsInFlight;
    header->writeFlags |= QB_WRITE_THROUGH_ISSUED;
    issueVrp(e, tracker);
}

} // namespace

VOID registerWrite(PQB_ENGINE e, PQB_REQUEST_HEADER header)
{
    InsertTailList(&e->writes, &header->writeLink);
}

VOID unregisterWrite(PQB_ENGINE e, PQB_REQUEST_HEADER header)
{
    if (!header->writeLink.Flink)
        return;
    RemoveEntryList(&header->writeLink);
    header->writeLink.Flink = header->writeLink.Blink = nullptr;
}

BOOLEAN writeOverlapsLine(PQB_ENGINE e, UCHAR slot, ULONGLONG first, ULONGLONG end)
{
    for (PLIST_ENTRY entry = e->writes.Flink; entry != &e->writes; entry = entry->Flink)
        if (overlaps(CONTAINING_RECORD(entry, QB_REQUEST_HEADER, writeLink), slot, first, end))
            return TRUE;
    return FALSE;
}

VOID writePiece(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_REQUEST_HEADER header = piece->header;
    piece->state = QB_PIECE_WRITE_DEFERRED;
    if (!pieceMappingValid(e, piece))
    {
        finishPieceEarly(e, piece, QB_VRP_NO_DEVICE);
        return;
    }
    if (earlierWriteOverlaps(e, header))
    {
        deferPiece(e, piece);
        return;
    }
    BOOLEAN hit = !piece->uncached && lookupLine(e, piece);
    if (hit)
    {
        // Not into a line being filled: the fill would overwrite it. A copy-out may run meanwhile; a
        // write that waited for it would leave the line behind the disk for the reads that follow.
        if (piece->line->state & QB_LINE_FILLING)
        {
            deferPiece(e, piece);
            return;
        }
        // A copy out of the line that runs without the flag reads it meanwhile: the new data goes in
        // after it. Reads that come while the write waits copy under the flag, so it waits no longer.
        if (lineCopiedUnlocked(e, piece->line))
        {
            deferPiece(e, piece);
            return;
        }
        piece->flags |= QB_PIECE_HIT;
        copyIn(e, piece);
    }
    if (piece->number == 0)
    {
        if (hit)
        {
            ++e->statHere->writesFirstHit;
        }
        else
        {
            header->cached = 0;
        }
        piece->state = hit ? QB_PIECE_WRITE_HIT : QB_PIECE_WRITE_MISS;
        writeThrough(e, piece);
    }
    else
    {
        piece->state = QB_PIECE_WRITE_HIT;
        piece->result = QB_VRP_SUCCESS;
    }
}

VOID settleWrite(PQB_ENGINE e, PQB_REQUEST_HEADER header)
{
    USHORT operation = header->host->operation;
    if ((operation != QB_OP_WRITE && operation != QB_OP_WRITE_FUA) || (header->writeFlags & QB_WRITE_SETTLED))
        return;
    header->writeFlags |= QB_WRITE_SETTLED;
    const ULONG landed = QB_WRITE_THROUGH_ISSUED | QB_WRITE_THROUGH_OK;
    // A cancel asked while VRPs were out lets every piece end as it would; one that ended the request
    // early may have left pieces without their update.
    if ((header->writeFlags & (landed | QB_WRITE_LINES_DOUBTFUL)) == landed &&
        header->cancelState != QB_CANCEL_COMPLETED && header->hostStatus == STATUS_SUCCESS)
        return;
    // The disk may hold the old data, the new, or a part of each: no line of the range may stay.
    for (ULONG j = 0; j < header->pieceCount; ++j)
    {
        PQB_PIECE piece = &header->pieces[j];
        if (piece->uncached)
            continue;
        if (PQB_LINE line = findLine(e, piece->key))
            dropLine(e, line);
    }
}
