// The engine object, its geometry and its line pool: chunks, descriptors, the hash table, the LRU
// list and the journal through which every move of a line goes.
#include "engine_core.h"

namespace
{

constexpr SIZE_T kChunkHeaderBytes = sizeof(QB_CHUNK);
constexpr SIZE_T kLineDataAlignment = 64;

VOID setNvcByte(PQB_ENGINE e, ULONG offset, UCHAR value)
{
    e->core.nvcMap[offset] = value;
}

VOID freeChunks(PQB_ENGINE e)
{
    while (!IsListEmpty(&e->core.chunks.head))
    {
        PLIST_ENTRY entry = e->core.chunks.head.Flink;
        listUnlink(&e->core.chunks, entry);
        e->env.release(CONTAINING_RECORD(entry, QB_CHUNK, link));
    }
}

// Frees everything an engine owns, the object last.
VOID freeEngine(PQB_ENGINE e)
{
    freeChunks(e);
    e->env.release(e->core.journal);
    e->env.release(e->core.spinFlag);
    // The table goes with the object.
    auto release = e->env.release;
    release(e);
}

VOID initEngineObject(PQB_ENGINE e, PQB_ENGINE_CONFIG config, PCQB_ENGINE_ENV env)
{
    std::memcpy(e->core.signature, "$COREEXT", 8);
    e->core.self = e;
    e->core.config = config;
    e->core.state = 0;
    for (ULONG slot = 0; slot < QB_MAX_SLOTS; ++slot)
    {
        e->core.slots[slot].diskIndex = QB_SLOT_NONE;
        e->core.diskIndexOwner[slot] = QB_SLOT_NONE;
    }
    e->core.specialSlot = QB_SLOT_NONE;
    for (PQB_COUNTED_LIST list :
         {&e->core.writeThroughs, &e->core.copyOuts, &e->core.copyIns, &e->core.finished, &e->core.deferred,
          &e->core.hostRequests, &e->core.outstanding, &e->core.chunks, &e->core.lru})
        listInit(list);
    e->core.diskIndexStride = MAXULONGLONG;
    std::memcpy(e->core.stat.signature, "STAT", 4);
    std::memcpy(e->core.confAndStats.life.signature, "LIFE", 4);
    e->core.eventHistory = 2048;
    e->env = *env;
    InitializeListHead(&e->writes);
    e->statSlots = reinterpret_cast<PUCHAR>(ALIGN_UP_BY(e->statSpace, QB_CACHE_LINE));
    e->statHere = statSlot(e, 0);
}

VOID noteSize(PQB_ENGINE e)
{
    e->core.confAndStats.buckets = static_cast<USHORT>(e->core.hashMask + 1);
    e->core.confAndStats.lines =
        static_cast<USHORT>(e->core.lineCount < MAXUSHORT ? e->core.lineCount : MAXUSHORT);
    __atomic_store_n(&e->core.config->shared->currentL1Kb, e->core.lineCount << (e->lineShift - 10),
                     __ATOMIC_SEQ_CST);
}

VOID initBuckets(PQB_BUCKET table, ULONG count)
{
    for (ULONG i = 0; i < count; ++i)
    {
        InitializeListHead(&table[i].head);
        table[i].count = 0;
    }
}

VOID unhash(PQB_ENGINE e, PQB_LINE line)
{
    RemoveEntryList(&line->hash.entry);
    --e->buckets[bucketOf(e, line->key)].count;
    line->hash.entry.Flink = line->hash.entry.Blink = nullptr;
}

} // namespace

VOID listInit(PQB_COUNTED_LIST list)
{
    InitializeListHead(&list->head);
    list->count = 0;
}

VOID listInsertFront(PQB_COUNTED_LIST list, PLIST_ENTRY entry)
{
    InsertHeadList(&list->head, entry);
    ++list->count;
}

VOID listInsertBack(PQB_COUNTED_LIST list, PLIST_ENTRY entry)
{
    InsertTailList(&list->head, entry);
    ++list->count;
}

VOID listUnlink(PQB_COUNTED_LIST list, PLIST_ENTRY entry)
{
    RemoveEntryList(entry);
    entry->Flink = entry->Blink = nullptr;
    --list->count;
}

ULONG bucketsForLines(ULONG lines)
{
    if (lines == 0)
        return 0;
    ULONG buckets = 1;
    while (lines >= 64)
    {
        lines >>= 1;
        buckets <<= 1;
    }
    return buckets;
}

BOOLEAN planPool(ULONG l1Kb, ULONG flags, QB_POOL_PLAN *plan)
{
    plan->lineShift = (flags & QB_ENGINE_FLAG_128K_LINES) ? QB_LINE_SHIFT_128K : QB_LINE_SHIFT_64K;
    ULONG lines = l1Kb >> (plan->lineShift - 10);
    if (lines == 0)
        return FALSE;
    plan->lines = lines > QB_MAX_LINES ? QB_MAX_LINES : lines;
    ULONG linesPerChunk = 1u << (QB_CHUNK_DATA_SHIFT - plan->lineShift);
    plan->linesPerChunk = plan->lines < linesPerChunk ? plan->lines : linesPerChunk;
    plan->chunks = plan->lines / plan->linesPerChunk;
    return TRUE;
}

NTSTATUS computeGeometry(PQB_ENGINE e)
{
    PQB_ENGINE_CONFIG config = e->core.config;
    ULONG flags = config->flags_override;
    QB_POOL_PLAN plan;
    // Below one line there is nothing to cache (and nothing to divide by).
    if (!planPool(config->l1SizeKb, flags, &plan))
        return STATUS_INVALID_PARAMETER;
    e->lineShift = plan.lineShift;

    // -1 asks for the default; more bits than the disk-index table has slots for are refused.
    if (config->Value4 == MAXULONG)
        config->Value4 = QB_DEFAULT_BITS_HDD;
    if (config->Value4 > QB_MAX_BITS_HDD)
        return STATUS_INVALID_PARAMETER;
    e->bitsHdd = config->Value4;

    std::memcpy(&e->core.nvcMap[QB_NVC_FLAGS], &flags, sizeof(flags));
    setNvcByte(e, QB_NVC_BITS_BLOCK, static_cast<UCHAR>(e->lineShift));
    setNvcByte(e, QB_NVC_BITS_HDD, static_cast<UCHAR>(e->bitsHdd));

    ULONG sectorShift = e->lineShift - QB_SECTOR_SHIFT;
    e->core.sectorShift = static_cast<UCHAR>(sectorShift);
    e->core.lineSize = 1u << e->lineShift;
    e->core.sectorsPerLine = 1u << sectorShift;
    e->core.sectorsPerLineMinus1 = e->core.sectorsPerLine - 1;
    e->core.lineMask = ~ULONGLONG(e->core.sectorsPerLineMinus1);
    // With no bits there is one disk index and its key space is all 2^64 sectors: stride and limit 0.
    e->core.diskIndexStride = e->bitsHdd ? ULONGLONG(1) << (64 - e->bitsHdd) : 0;
    e->sectorLimit = e->core.diskIndexStride;
    e->diskIndexShift = 64 - e->bitsHdd - sectorShift;

    e->core.journal = e->journal = static_cast<PQB_JOURNAL>(e->env.allocate(sizeof(QB_JOURNAL)));
    if (!e->journal)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(e->journal, 0, sizeof(QB_JOURNAL));

    e->linesPerChunk = plan.linesPerChunk;
    if (growPool(e, plan.linesPerChunk, plan.chunks) == 0)
        return STATUS_INSUFFICIENT_RESOURCES;

    e->core.state = QB_ENGINE_RUNNING;
    e->core.eventHistory = QB_EVENT_START;
    e->core.confAndStats.lineKb = static_cast<USHORT>(1u << (e->lineShift - 10));
    e->core.confAndStats.flags = flags | 0x40000000;
    return STATUS_SUCCESS;
}

ULONG growPool(PQB_ENGINE e, ULONG linesPerChunk, ULONG chunks)
{
    ULONG added = 0;
    for (; added < chunks; ++added)
    {
        // The line index is 16 bits wide.
        if (e->core.lineCount + linesPerChunk > QB_MAX_LINES)
            break;
        ULONG oldBuckets = bucketsForLines(e->core.lineCount);
        ULONG newBuckets = bucketsForLines(e->core.lineCount + linesPerChunk);
        ULONG tableBuckets = newBuckets != oldBuckets ? newBuckets : 0;

        SIZE_T tableBytes = SIZE_T(tableBuckets) * sizeof(QB_BUCKET);
        // The block's own alignment is unknown: room to align the descriptors and the data.
        SIZE_T linesOffset = ALIGN_UP_BY(kChunkHeaderBytes + tableBytes, QB_CACHE_LINE) + QB_CACHE_LINE;
        SIZE_T dataOffset =
            ALIGN_UP_BY(linesOffset + SIZE_T(linesPerChunk) * sizeof(QB_LINE), kLineDataAlignment);
        SIZE_T bytes = dataOffset + kLineDataAlignment + SIZE_T(linesPerChunk) * e->core.lineSize;
        if (bytes > MAXULONG - QB_TRACKED_OVERHEAD)
            break;
        auto base = static_cast<PUCHAR>(e->env.allocate(static_cast<ULONG>(bytes)));
        if (!base)
            break;
        auto chunk = reinterpret_cast<PQB_CHUNK>(base);
        chunk->bucketCount = tableBuckets;
        chunk->lineCount = linesPerChunk;
        chunk->lines =
            reinterpret_cast<PQB_LINE>(ALIGN_UP_BY(base + kChunkHeaderBytes + tableBytes, QB_CACHE_LINE));
        if (tableBuckets)
        {
            auto table = reinterpret_cast<PQB_BUCKET>(base + kChunkHeaderBytes);
            initBuckets(table, tableBuckets);
            setHashTable(e, table, tableBuckets);
            rehash(e);
        }
        std::memset(chunk->lines, 0, SIZE_T(linesPerChunk) * sizeof(QB_LINE));
        listInsertFront(&e->core.chunks, &chunk->link);

        PUCHAR data = reinterpret_cast<PUCHAR>(ALIGN_UP_BY(base + dataOffset, kLineDataAlignment));
        for (ULONG i = 0; i < linesPerChunk; ++i)
        {
            PQB_LINE line = &chunk->lines[i];
            line->index = static_cast<USHORT>(e->core.lineCount++);
            line->hash.owner = line;
            line->lru.owner = line;
            line->data = data + SIZE_T(i) * e->core.lineSize;
            listInsertBack(&e->core.lru, &line->lru.entry);
        }
    }
    if (added)
        noteSize(e);
    return added;
}

BOOLEAN shrinkPool(PQB_ENGINE e, ULONG linesPerChunk, ULONG chunksWanted)
{
    // An engine keeps at least one chunk.
    ULONG present = e->core.chunks.count;
    if (chunksWanted == 0 || chunksWanted >= present)
        return TRUE;

    // Retire what is free in the chunks that go; a busy line keeps them (retired lines stay retired,
    // so a later attempt has less to wait for).
    BOOLEAN busy = FALSE;
    PLIST_ENTRY entry = e->core.chunks.head.Flink;
    for (ULONG n = 0; n < present - chunksWanted; ++n, entry = entry->Flink)
    {
        PQB_CHUNK chunk = CONTAINING_RECORD(entry, QB_CHUNK, link);
        for (ULONG i = 0; i < chunk->lineCount; ++i)
        {
            PQB_LINE line = &chunk->lines[i];
            if (line->state == QB_LINE_RETIRED)
                continue;
            if (!lineIdle(e, line))
            {
                busy = TRUE;
                continue;
            }
            line->state = QB_LINE_RETIRED;
            listUnlink(&e->core.lru, &line->lru.entry);
            if (lineHashed(line))
                unhash(e, line);
        }
    }
    if (busy)
        return FALSE;

    // The newest remaining chunk that carries a table has the bucket count of the remaining lines;
    // take it before the chunk holding the present table can go.
    PLIST_ENTRY keep = entry;
    for (PLIST_ENTRY walk = keep; walk != &e->core.chunks.head; walk = walk->Flink)
    {
        PQB_CHUNK chunk = CONTAINING_RECORD(walk, QB_CHUNK, link);
        if (!chunk->bucketCount)
            continue;
        auto table = reinterpret_cast<PQB_BUCKET>(reinterpret_cast<PUCHAR>(chunk) + kChunkHeaderBytes);
        if (table != e->buckets)
        {
            setHashTable(e, table, chunk->bucketCount);
            rehash(e);
        }
        break;
    }
    while (e->core.chunks.head.Flink != keep)
    {
        PLIST_ENTRY gone = e->core.chunks.head.Flink;
        listUnlink(&e->core.chunks, gone);
        e->env.release(CONTAINING_RECORD(gone, QB_CHUNK, link));
    }
    e->core.lineCount = linesPerChunk * chunksWanted;
    noteSize(e);
    e->env.notify(e->env.context, QB_NOTIFY_SIZE_OR_DISKS, nullptr, 0);
    return TRUE;
}

VOID rehash(PQB_ENGINE e)
{
    initBuckets(e->buckets, e->bucketMask + 1);
    for (PLIST_ENTRY entry = e->core.lru.head.Flink; entry != &e->core.lru.head; entry = entry->Flink)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        if (!lineHashed(line))
            continue;
        PQB_BUCKET bucket = &e->buckets[bucketOf(e, line->key)];
        InsertTailList(&bucket->head, &line->hash.entry);
        ++bucket->count;
    }
}

VOID clearHash(PQB_ENGINE e)
{
    initBuckets(e->buckets, e->bucketMask + 1);
    for (PLIST_ENTRY entry = e->core.lru.head.Flink; entry != &e->core.lru.head; entry = entry->Flink)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        line->hash.entry.Flink = line->hash.entry.Blink = nullptr;
    }
}

VOID wipeLines(PQB_ENGINE e)
{
    clearHash(e);
    // A line with a VRP on it is being filled or read; its data is dropped with the hash, never zeroed
    // under the VRP.
    for (PLIST_ENTRY entry = e->core.lru.head.Flink; entry != &e->core.lru.head; entry = entry->Flink)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        if (lineIdle(e, line))
            std::memset(line->data, 0, e->core.lineSize);
    }
}

BOOLEAN lookupLine(PQB_ENGINE e, PQB_PIECE piece)
{
    ULONG bucketIndex = bucketOf(e, piece->key);
    PQB_BUCKET bucket = &e->buckets[bucketIndex];
    ULONG depth = 0;
    for (PLIST_ENTRY entry = bucket->head.Flink; entry != &bucket->head; entry = entry->Flink, ++depth)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        if (line->key != piece->key)
            continue;
        ++e->statHere->lookupHits;
        if (depth < 4)
            ++e->statHere->hitDepth[depth];
        piece->line = line;
        // A line already first in its bucket or in the LRU list stays put there: moving it to where
        // it is would change nothing but write lines the next holder of the flag must fetch again.
        const BOOLEAN bucketFirst = depth == 0;
        const BOOLEAN lruFirst = e->core.lru.head.Flink == &line->lru.entry;
        if (bucketFirst && lruFirst)
            return TRUE;
        PQB_JOURNAL journal = e->journal;
        journal->line = line;
        journal->oldBucket = bucketFirst ? 0 : static_cast<USHORT>(bucketIndex | QB_JOURNAL_MARK);
        journal->newBucket = journal->oldBucket;
        journal->lruMove = lruFirst ? 0 : QB_JOURNAL_MARK | QB_JOURNAL_FRONT;
        applyJournal(e);
        return TRUE;
    }
    piece->line = nullptr;
    return FALSE;
}

PQB_LINE allocateLine(PQB_ENGINE e, PQB_PIECE piece)
{
    for (PLIST_ENTRY entry = e->core.lru.head.Blink; entry != &e->core.lru.head; entry = entry->Blink)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        if (!lineIdle(e, line))
            continue;
        PQB_JOURNAL journal = e->journal;
        journal->line = line;
        journal->oldBucket =
            lineHashed(line) ? static_cast<USHORT>(bucketOf(e, line->key) | QB_JOURNAL_MARK) : 0;
        journal->newBucket = static_cast<USHORT>(bucketOf(e, piece->key) | QB_JOURNAL_MARK);
        journal->lruMove = QB_JOURNAL_MARK | QB_JOURNAL_FRONT;
        applyJournal(e);
        line->key = piece->key;
        piece->line = line;
        return line;
    }
    piece->line = nullptr;
    return nullptr;
}

PQB_LINE findLine(PQB_ENGINE e, ULONGLONG key)
{
    PQB_BUCKET bucket = &e->buckets[bucketOf(e, key)];
    for (PLIST_ENTRY entry = bucket->head.Flink; entry != &bucket->head; entry = entry->Flink)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        if (line->key == key)
            return line;
    }
    return nullptr;
}

VOID dropLine(PQB_ENGINE e, PQB_LINE line)
{
    PQB_JOURNAL journal = e->journal;
    journal->line = line;
    journal->oldBucket = lineHashed(line) ? static_cast<USHORT>(bucketOf(e, line->key) | QB_JOURNAL_MARK) : 0;
    journal->newBucket = 0;
    journal->lruMove = QB_JOURNAL_MARK;
    applyJournal(e);
    line->key = QB_KEY_NONE;
}

VOID applyJournal(PQB_ENGINE e)
{
    PQB_JOURNAL journal = e->journal;
    PQB_LINE line = journal->line;
    journal->inProgress = 1;
    if ((journal->oldBucket & QB_JOURNAL_MARK) && lineHashed(line))
    {
        RemoveEntryList(&line->hash.entry);
        --e->buckets[journal->oldBucket & ~QB_JOURNAL_MARK].count;
        line->hash.entry.Flink = line->hash.entry.Blink = nullptr;
    }
    if (journal->newBucket & QB_JOURNAL_MARK)
    {
        PQB_BUCKET bucket = &e->buckets[journal->newBucket & ~QB_JOURNAL_MARK];
        InsertHeadList(&bucket->head, &line->hash.entry);
        ++bucket->count;
    }
    if (journal->lruMove & QB_JOURNAL_MARK)
    {
        listUnlink(&e->core.lru, &line->lru.entry);
        if (journal->lruMove & QB_JOURNAL_FRONT)
            listInsertFront(&e->core.lru, &line->lru.entry);
        else
            listInsertBack(&e->core.lru, &line->lru.entry);
    }
    journal->inProgress = 0;
}

NTSTATUS createEngine(PQB_ENGINE_INTERFACE iface, PQB_ENGINE_CONFIG config, PCQB_ENGINE_ENV env)
{
    if (!iface || !config || !config->shared || !env || !env->executeVrp || !env->allocHostRecord ||
        !env->completeHostRequest || !env->finishHostRecord || !env->notify || !env->allocate ||
        !env->release || !env->acquireSpinFlag || !env->releaseSpinFlag || !env->timeStamp)
        return STATUS_INVALID_PARAMETER;
    auto e = static_cast<PQB_ENGINE>(env->allocate(sizeof(QB_ENGINE)));
    if (!e)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(e, 0, sizeof(QB_ENGINE));
    initEngineObject(e, config, env);

    NTSTATUS status = computeGeometry(e);
    if (NT_SUCCESS(status))
    {
        // The engine cannot run unguarded: no spin flag, no engine.
        e->core.spinFlag = static_cast<PQB_SPIN_FLAG>(e->env.allocate(sizeof(QB_SPIN_FLAG)));
        if (!e->core.spinFlag)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status))
    {
        freeEngine(e);
        return status;
    }
    std::memset(e->core.spinFlag, 0, sizeof(QB_SPIN_FLAG));
    e->spinFlag = e->core.spinFlag;
    for (auto &pair : config->shared->areaPairs)
        pair[0] = pair[1] = MAXULONGLONG;
    e->iface = iface;
    fillInterface(iface, e);
    return STATUS_SUCCESS;
}

NTSTATUS destroyEngine(PQB_ENGINE_INTERFACE iface)
{
    if (!iface || !iface->engine)
        return STATUS_SUCCESS;
    PQB_ENGINE e = engineOf(iface->engine);
    e->env.acquireSpinFlag(e->spinFlag);
    // Line memory may be the target of a fill or the source of a copy until every VRP is back.
    BOOLEAN busy = !unlockedCopiesGone(e, FALSE) || e->vrpsInFlight != 0 || e->core.activePieces != 0 ||
                   !IsListEmpty(&e->core.hostRequests.head) || e->core.deferred.count != 0 ||
                   e->core.finished.count != 0 || !IsListEmpty(&e->writes);
    if (!busy) // the gate reads the entries without the flag
        for (PVOID *entry : {&iface->engine, &iface->submit, &iface->completeVrp, &iface->attachDisk,
                             &iface->detachDisk, &iface->unused, &iface->setMode})
            __atomic_store_n(entry, nullptr, __ATOMIC_SEQ_CST);
    e->env.releaseSpinFlag(e->spinFlag);
    if (busy)
        return STATUS_DEVICE_BUSY;
    freeEngine(e);
    return STATUS_SUCCESS;
}
