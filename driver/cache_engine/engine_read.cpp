// The read path: a hit is copied out of its line; a miss fills a whole line from the disk and is then
// copied out; without a free line the piece is read from the disk straight into the host's buffer.
#include "engine_core.h"

namespace
{

QB_DESCRIPTOR kernelMemory(PUCHAR address, ULONG length)
{
    QB_DESCRIPTOR descriptor{};
    descriptor.memory.address = reinterpret_cast<ULONG_PTR>(address);
    descriptor.memory.length = length;
    descriptor.memory.kind = QB_MEMORY_KERNEL;
    return descriptor;
}

VOID fill(PQB_ENGINE e, PQB_PIECE piece, PQB_LINE line)
{
    PQB_TRACKER tracker = allocVrp(e, piece);
    if (!tracker)
    {
        dropLine(e, line);
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    tracker->kind = QB_KIND_FILL;
    PQB_VRP vrp = tracker->vrp;
    vrp->operation = QB_OP_READ;
    vrp->priority = 0;
    vrp->a = kernelMemory(line->data, e->core.lineSize);
    vrp->b = QB_DESCRIPTOR{};
    vrp->b.disk.blockAddress = piece->lineAddress;
    vrp->b.disk.blockCount = e->core.sectorsPerLine;
    vrp->b.disk.slot = piece->slot;
    line->state |= QB_LINE_FILLING;
    ++e->core.stat.fills;
    ++e->core.slots[piece->slot].vrpsInFlight;
    piece->state = QB_PIECE_FILL;
    issueVrp(e, tracker);
}

} // namespace

VOID readPiece(PQB_ENGINE e, PQB_PIECE piece)
{
    piece->state = QB_PIECE_READ_DEFERRED;
    if (!pieceMappingValid(e, piece))
    {
        finishPieceEarly(e, piece, QB_VRP_NO_DEVICE);
        return;
    }
    if (lookupLine(e, piece))
    {
        // A line being filled has no data yet.
        if (piece->line->state & QB_LINE_FILLING)
        {
            deferPiece(e, piece);
            return;
        }
        piece->flags |= QB_PIECE_HIT;
        copyOut(e, piece);
        return;
    }
    piece->header->cached = 0;
    // A fill overlapping a write still in the engine could read the disk before that write lands and
    // keep the old data: it waits for the write.
    if (writeOverlapsLine(e, piece->slot, piece->lineAddress, piece->lineAddress + e->core.sectorsPerLine))
    {
        deferPiece(e, piece);
        return;
    }
    PQB_LINE line = allocateLine(e, piece);
    if (line)
        fill(e, piece, line);
    else
        uncachedRead(e, piece);
}

VOID copyOut(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_TRACKER tracker = allocVrp(e, piece);
    if (!tracker)
    {
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    tracker->kind = QB_KIND_COPY_OUT;
    PQB_LINE line = piece->line;
    const QB_DESCRIPTOR &host = piece->part.a;
    ULONG length = piece->sectors << QB_SECTOR_SHIFT;
    USHORT operation = host.memory.kind == QB_MEMORY_KERNEL ? QB_OP_COPY_KERNEL : QB_OP_COPY_TO_REQUEST;
    buildCopy(tracker->vrp, operation, host,
              kernelMemory(line->data + (SIZE_T(piece->sectorOffset) << QB_SECTOR_SHIFT), length), length);
    line->state |= QB_LINE_COPY_OUT;
    ++line->copyOuts;
    listInsertBack(&e->core.copyOuts, &tracker->kindLink);
    listInsertBack(&e->core.outstanding, &tracker->outstandingLink);
    ++e->core.stat.copyOuts;
    e->core.stat.copyOutBytes += length;
    piece->state = QB_PIECE_COPY_OUT;
    if (e->copyUnlocked && !e->unlockedCopy &&
        !writeOverlapsLine(e, piece->slot, piece->lineAddress, piece->lineAddress + e->core.sectorsPerLine))
        for (PQB_LINE &slot : e->copyingLines)
            if (!slot)
            {
                // Pinned by its copy-out count, the line waits for the copy as for any copy in flight.
                slot = line;
                e->unlockedCopy = tracker;
                markIssued(e, tracker);
                return;
            }
    issueVrp(e, tracker);
}

BOOLEAN lineCopiedUnlocked(PQB_ENGINE e, PQB_LINE line)
{
    for (PQB_LINE copying : e->copyingLines)
        if (copying == line)
            return TRUE;
    return FALSE;
}

VOID copyUnlockedAndLeave(PQB_ENGINE e)
{
    PQB_TRACKER tracker = e->unlockedCopy;
    e->unlockedCopy = nullptr;
    PQB_LINE line = tracker->piece->line;
    PQB_SPIN_FLAG flag = e->core.spinFlag;
    // Held by the VRP in flight, the engine stays while the flag is away.
    leaveEngine(e);
    ULONG status = startVrp(e, tracker);
    // Not final: the device I/O layer owns the VRP and reports it; its copy is done all the same.
    e->env.acquireSpinFlag(flag);
    for (PQB_LINE &slot : e->copyingLines)
        if (slot == line)
        {
            slot = nullptr;
            break;
        }
    if (vrpStatusFinal(status))
    {
        tracker->vrp->status = status;
        listInsertBack(&e->core.finished, &tracker->finishedLink);
    }
    processFinished(e);
    leaveEngine(e);
}

VOID uncachedRead(PQB_ENGINE e, PQB_PIECE piece)
{
    PQB_TRACKER tracker = allocVrp(e, piece);
    if (!tracker)
    {
        finishPieceEarly(e, piece, QB_VRP_NO_RESOURCES);
        return;
    }
    tracker->kind = QB_KIND_UNCACHED_READ;
    *tracker->vrp = piece->part;
    listInsertBack(&e->core.outstanding, &tracker->outstandingLink);
    ++e->core.stat.uncachedReads;
    e->core.stat.uncachedReadBytes += ULONGLONG(piece->part.b.disk.blockCount) << QB_SECTOR_SHIFT;
    ++e->core.slots[piece->slot].vrpsInFlight;
    piece->state = QB_PIECE_UNCACHED_READ;
    issueVrp(e, tracker);
}

VOID fillFinished(PQB_ENGINE e, PQB_PIECE piece, ULONG status)
{
    // A line whose fill failed holds nothing of the disk, whether or not its reader still wants it.
    if (status != QB_VRP_SUCCESS)
        dropLine(e, piece->line);
    if (piece->header->cancelState != QB_CANCEL_NONE)
    {
        piece->result = QB_VRP_CANCELLED;
        return;
    }
    if (status == QB_VRP_SUCCESS)
        copyOut(e, piece);
    else
        passThroughPiece(e, piece);
}
