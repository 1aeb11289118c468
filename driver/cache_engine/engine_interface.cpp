// The engine's entries of the driver's interface table: submit, VRP completed and mode change
// (attach and detach are in engine_disks.cpp). Each takes the engine's spin flag first and lets it
// go last; what finished meanwhile is processed before it goes, and the records of the requests
// that ended are freed after.
#include "engine_core.h"

namespace
{

VOID pushEvent(PQB_ENGINE e, ULONG event)
{
    e->core.eventHistory = (e->core.eventHistory << 8) | event;
}

ULONG lastEvent(PQB_ENGINE e)
{
    return e->core.eventHistory & 0xFF;
}

// A line of the slot's disk holds data the disk is about to replace. A line with a VRP on it keeps
// its memory until the VRP ends; unhashed, nothing finds it again.
VOID dropSlotLines(PQB_ENGINE e, UCHAR slot)
{
    if (slot >= QB_MAX_SLOTS || !e->core.slots[slot].attached ||
        e->core.slots[slot].diskIndex == QB_SLOT_NONE)
        return;
    ULONGLONG first =
        (ULONGLONG(e->core.slots[slot].diskIndex) * e->core.diskIndexStride) >> e->core.sectorShift;
    ULONGLONG end = first + (e->core.diskIndexStride >> e->core.sectorShift);
    for (PLIST_ENTRY entry = e->core.lru.head.Flink; entry != &e->core.lru.head;)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        entry = entry->Flink; // a dropped line moves to the back
        if (lineHashed(line) && line->key >= first && line->key < end)
            dropLine(e, line);
    }
}

// A record made before the flag for a request refused under it goes with the records freed after
// the flag; the request names none, as if it never had one.
VOID retireEarlyRecord(PQB_ENGINE e, PQB_HOST_REQUEST request)
{
    auto header = static_cast<PQB_REQUEST_HEADER>(request->pieces);
    header->host = reinterpret_cast<PQB_HOST_REQUEST>(request->hostRecord);
    header->inProgressLink.Flink = reinterpret_cast<PLIST_ENTRY>(e->retired);
    e->retired = header;
    request->hostRecord = nullptr;
    request->pieces = nullptr;
    request->vrpCount = 0;
    request->vrpArray = nullptr;
}

} // namespace

VOID fillInterface(PQB_ENGINE_INTERFACE iface, PQB_ENGINE e)
{
    // The gate reads the entries without the flag; submit goes last, when the rest is in place.
    auto publish = [](PVOID *entry, PVOID value) { __atomic_store_n(entry, value, __ATOMIC_SEQ_CST); };
    publish(&iface->engine, e);
    publish(&iface->completeVrp, reinterpret_cast<PVOID>(engineCompleteVrp));
    publish(&iface->attachDisk, reinterpret_cast<PVOID>(engineAttachDisk));
    publish(&iface->detachDisk, reinterpret_cast<PVOID>(engineDetachDisk));
    publish(&iface->unused, nullptr);
    publish(&iface->setMode, reinterpret_cast<PVOID>(engineSetMode));
    publish(&iface->submit, reinterpret_cast<PVOID>(engineSubmit));
}

ULONG engineSubmit(PVOID engine, PQB_HOST_REQUEST request)
{
    PQB_ENGINE e = engineOf(engine);
    QB_EARLY_RECORD early;
    makeEarlyRecord(e, request, &early);
    if (!e->env.acquireSpinFlag(e->spinFlag))
        return 0;
    e->statHere = statSlot(e, KeGetCurrentProcessorNumber() % QB_STAT_SLOTS);
    PQB_TRACE_ENTRY trace = nextTraceEntryOf(e, &request->operation);
    trace->sequence = e->requestsSubmitted++ << 4;
    ++e->statHere->hostRequests;

    switch (request->operation)
    {
    case QB_OP_SUCCEED:
    case QB_OP_SUCCEED_ALT:
        request->status = STATUS_SUCCESS;
        e->env.completeHostRequest(e->env.context, request, STATUS_SUCCESS);
        trace->flags = QB_TRACE_AT_SUBMIT;
        break;
    case QB_OP_DROP_LINES:
        dropSlotLines(e, request->destination.disk.slot);
        request->status = STATUS_SUCCESS;
        e->env.completeHostRequest(e->env.context, request, STATUS_SUCCESS);
        trace->flags = QB_TRACE_AT_SUBMIT;
        break;
    case QB_OP_CANCEL:
        if (e->core.state == QB_ENGINE_RUNNING)
            cancelInEngine(e, request);
        else
            request->status = QB_CANCEL_ANSWER_LATER;
        e->env.completeHostRequest(e->env.context, request, static_cast<NTSTATUS>(request->status));
        trace->flags = QB_TRACE_AT_SUBMIT;
        break;
    default: {
        NTSTATUS status = STATUS_SUCCESS;
        PQB_REQUEST_HEADER header = prepareRequest(e, request, &status, &early);
        if (early.made && !early.used)
            retireEarlyRecord(e, request);
        if (!header)
        {
            trace->flags = QB_TRACE_AT_SUBMIT;
            trace->result = static_cast<ULONG>(status);
            request->status = static_cast<ULONG>(status);
            e->env.completeHostRequest(e->env.context, request, status);
            break;
        }
        ULONG pieces = header->pieceCount;
        USHORT operation = header->host->operation;
        ULONG outstanding = pieces;
        // Its copier may take the flag again, which it could not above DISPATCH_LEVEL (early.tried).
        e->copyUnlocked = pieces == 1 && operation == QB_OP_READ && early.tried;
        for (ULONG j = 0; j < pieces; ++j)
        {
            PQB_PIECE piece = &header->pieces[j];
            if (operation == QB_OP_WRITE_FUA)
                piece->part.operation = QB_OP_WRITE;
            else if (operation == QB_OP_FLUSH)
                ++e->statHere->flushPieces;
            runPiece(e, piece);
            // Nothing asynchronous of it: done now. The last release may free the header.
            if (piece->slotCount == 0)
            {
                --outstanding;
                releasePiece(e, piece);
            }
            else if (e->unlockedCopy && e->unlockedCopy->piece == piece)
            {
                --outstanding; // its copy runs once the flag is let go, before this returns
                presumeCopySucceeds(e, e->unlockedCopy);
            }
        }
        e->copyUnlocked = FALSE;
        trace->flags = static_cast<USHORT>(outstanding ? (outstanding << 8) & 0x3F00 : QB_TRACE_AFTER_ISSUE);
        break;
    }
    }
    processFinished(e);
    if (e->unlockedCopy)
        copyUnlockedAndLeave(e);
    else
        leaveEngine(e);
    return 1;
}

ULONG engineCompleteVrp(PVOID engine, PQB_VRP vrp)
{
    PQB_ENGINE e = engineOf(engine);
    auto tracker = static_cast<PQB_TRACKER>(vrp->tracker);
    // Its bookkeeping was done before it ran; the flag is taken only if the copy wants it.
    if (tracker->copySlot < QB_UNLOCKED_COPIES)
    {
        endUnlockedCopy(e, tracker, vrp->status);
        return 1;
    }
    if (!e->env.acquireSpinFlag(e->spinFlag))
        return 0;
    listInsertBack(&e->core.finished, &tracker->finishedLink);
    processFinished(e);
    leaveEngine(e);
    return 1;
}

ULONG engineSetMode(PVOID engine, ULONG value, ULONG type)
{
    PQB_ENGINE e = engineOf(engine);
    if (!e->env.acquireSpinFlag(e->spinFlag))
        return 0;
    ULONG accepted = 1;
    switch (type)
    {
    case QB_ENGINE_MODE_START:
        if (lastEvent(e) != QB_EVENT_START)
        {
            pushEvent(e, QB_EVENT_START);
            if (e->core.state == QB_ENGINE_STOPPING)
            {
                e->core.state = QB_ENGINE_RUNNING;
                e->core.eventHistory = QB_EVENT_START;
            }
            else if (e->core.state == QB_ENGINE_STOPPED)
            {
                e->core.state = QB_ENGINE_RUNNING;
                PQB_ENGINE_SHARED shared = e->core.config->shared;
                if (__atomic_load_n(&shared->reported, __ATOMIC_SEQ_CST) == 0 &&
                    __atomic_load_n(&shared->attachedSlotMask, __ATOMIC_SEQ_CST) == 0)
                    clearHash(e);
                else
                    e->core.eventHistory = QB_EVENT_START;
            }
        }
        break;
    case QB_ENGINE_MODE_NOTIFY:
        if (lastEvent(e) != QB_EVENT_NOTIFY)
            pushEvent(e, QB_EVENT_NOTIFY);
        break;
    case QB_ENGINE_MODE_STOP:
    case QB_ENGINE_MODE_STOP_FINAL:
        if (e->core.state == QB_ENGINE_RUNNING)
        {
            e->core.eventHistory &= 0xFF;
            pushEvent(e, type == QB_ENGINE_MODE_STOP ? QB_EVENT_STOP : QB_EVENT_STOP_FINAL);
            std::memcpy(e->core.reservedAtStop, e->core.reserved, sizeof(e->core.reserved));
            e->core.state = QB_ENGINE_STOPPING;
            settleStop(e);
        }
        break;
    case QB_ENGINE_MODE_WIPE:
        wipeLines(e);
        break;
    case QB_ENGINE_MODE_NONE:
        break;
    default:
        accepted = 0;
        break;
    }
    traceEvent(e, QB_TRACE_MODE, static_cast<UCHAR>(value), accepted, type);
    e->env.releaseSpinFlag(e->spinFlag);
    return accepted;
}
