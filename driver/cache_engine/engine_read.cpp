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

// The line's pin of the unlocked copy in the slot goes.
VOID reapCopy(PQB_ENGINE e, ULONG index)
{
    e->copyingLines[index] = nullptr;
    e->copyingHosts[index] = nullptr;
    e->copySlotsUsed &= ~(1u << index);
    __atomic_store_n(&e->copyStates[index], 0, __ATOMIC_RELAXED);
}

// Reaps the slot when its copy is done and its copier will not come for it; with `wait`, a copy
// still running is asked to take the flag when it ends. TRUE when reaped.
BOOLEAN reapIfDone(PQB_ENGINE e, ULONG index, BOOLEAN wait)
{
    ULONG *word = &e->copyStates[index];
    ULONG state = wait ? __atomic_fetch_or(word, QB_COPY_WAITER, __ATOMIC_SEQ_CST)
                       : __atomic_load_n(word, __ATOMIC_ACQUIRE);
    // Done with a waiter marked before: its copier comes for the slot itself.
    if ((state & (QB_COPY_DONE | QB_COPY_WAITER)) != QB_COPY_DONE)
        return FALSE;
    reapCopy(e, index);
    return TRUE;
}

ULONG freeCopySlot(PQB_ENGINE e)
{
    for (BOOLEAN reaped = FALSE;; reaped = TRUE)
    {
        for (ULONG i = 0; i < QB_UNLOCKED_COPIES; ++i)
            if (!(e->copySlotsUsed & (1u << i)))
                return i;
        if (reaped)
            return QB_UNLOCKED_COPIES;
        unlockedCopiesGone(e, FALSE);
    }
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
    ++e->statHere->fills;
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
    ++e->statHere->copyOuts;
    e->statHere->copyOutBytes += length;
    piece->state = QB_PIECE_COPY_OUT;
    if (e->copyUnlocked && !e->unlockedCopy &&
        !writeOverlapsLine(e, piece->slot, piece->lineAddress, piece->lineAddress + e->core.sectorsPerLine))
    {
        ULONG index = freeCopySlot(e);
        if (index < QB_UNLOCKED_COPIES)
        {
            // The slot pins the line (lineIdle) until the copy is done; no list names the copy.
            e->copyingLines[index] = line;
            e->copyingHosts[index] = piece->header->host;
            e->copySlotsUsed |= 1u << index;
            __atomic_store_n(&e->copyStates[index], QB_COPY_PINNED, __ATOMIC_RELAXED);
            tracker->copySlot = index;
            e->unlockedCopy = tracker;
            // Released before the flag goes (presumeCopySucceeds), so no one else can see it active:
            // its count is left alone, and with it the engine's first line, which every holder reads.
            if (!(piece->flags & QB_PIECE_ACTIVE))
                piece->flags |= QB_PIECE_UNCOUNTED;
            markIssued(e, tracker);
            return;
        }
    }
    line->state |= QB_LINE_COPY_OUT;
    ++line->copyOuts;
    listInsertBack(&e->core.copyOuts, &tracker->kindLink);
    listInsertBack(&e->core.outstanding, &tracker->outstandingLink);
    issueVrp(e, tracker);
}

BOOLEAN lineCopiedUnlocked(PQB_ENGINE e, PQB_LINE line)
{
    BOOLEAN copied = FALSE;
    for (ULONG i = 0; i < QB_UNLOCKED_COPIES; ++i)
        if ((e->copySlotsUsed & (1u << i)) && e->copyingLines[i] == line && !reapIfDone(e, i, FALSE))
            copied = TRUE;
    return copied;
}

BOOLEAN lineIdle(PQB_ENGINE e, PQB_LINE line)
{
    return line->state == 0 && (!e->copySlotsUsed || !lineCopiedUnlocked(e, line));
}

BOOLEAN copyingFor(PQB_ENGINE e, PQB_HOST_REQUEST request)
{
    for (ULONG i = 0; i < QB_UNLOCKED_COPIES; ++i)
        if ((e->copySlotsUsed & (1u << i)) && e->copyingHosts[i] == request &&
            !(__atomic_load_n(&e->copyStates[i], __ATOMIC_ACQUIRE) & QB_COPY_DONE))
            return TRUE;
    return FALSE;
}

BOOLEAN unlockedCopiesGone(PQB_ENGINE e, BOOLEAN wait)
{
    for (ULONG i = 0; i < QB_UNLOCKED_COPIES; ++i)
        if (e->copySlotsUsed & (1u << i))
            reapIfDone(e, i, wait);
    return e->copySlotsUsed == 0;
}

VOID copyUnlockedAndLeave(PQB_ENGINE e)
{
    PQB_TRACKER tracker = e->unlockedCopy;
    e->unlockedCopy = nullptr;
    // Pinned, the copy's slot keeps the engine while the flag is away.
    leaveEngine(e);
    ULONG status = startVrp(e, tracker);
    // Not final: the device I/O layer owns the VRP and reports it (engineCompleteVrp), and the line
    // stays pinned until then.
    if (vrpStatusFinal(status))
        endUnlockedCopy(e, tracker, status);
}

VOID endUnlockedCopy(PQB_ENGINE e, PQB_TRACKER tracker, ULONG status)
{
    PQB_PIECE piece = tracker->piece;
    PQB_REQUEST_HEADER header = piece->header;
    PQB_HOST_REQUEST head = header->host;
    ULONG index = tracker->copySlot;
    // Once the slot is let go the engine may be gone.
    BOOLEAN (*complete)(PVOID, PQB_HOST_REQUEST, NTSTATUS) = e->env.completeHostRequest;
    VOID (*finish)(PVOID, PQB_HOST_REQUEST) = e->env.finishHostRecord;
    PVOID context = e->env.context;
    tracker->vrp->status = status;
    BOOLEAN failed = status != QB_VRP_SUCCESS;
    // A waiter, once marked, finds the copy done or is found by it: the slot's word decides.
    if (failed || (__atomic_fetch_or(&e->copyStates[index], QB_COPY_DONE, __ATOMIC_SEQ_CST) & QB_COPY_WAITER))
    {
        e->env.acquireSpinFlag(e->spinFlag);
        if (failed)
        {
            // What the bookkeeping before the copy presumed is put right.
            noteVrpFailure(e, tracker, status);
            piece->result = status;
            header->hostStatus = hostStatusOf(status);
            head->status = static_cast<ULONG>(header->hostStatus);
            PQB_TRACE_ENTRY trace = nextTraceEntryOf(e, tracker->vrp);
            trace->pieceNumber = static_cast<USHORT>(piece->number + 1);
            trace->kind = piece->state;
            trace->result = status;
            trace->flags = QB_TRACE_PIECE_FINISHED;
        }
        reapCopy(e, index);
        e->released = TRUE;
        settleStop(e);
        processFinished(e);
        leaveEngine(e);
    }
    complete(context, head, header->hostStatus);
    finish(context, head);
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
    ++e->statHere->uncachedReads;
    e->statHere->uncachedReadBytes += ULONGLONG(piece->part.b.disk.blockCount) << QB_SECTOR_SHIFT;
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
