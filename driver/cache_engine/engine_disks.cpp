// Disk slots of the engine: attach with a disk index and up to four cacheable areas, detach.
#include "engine_core.h"

namespace
{

ULONG slotsIn(ULONG mask)
{
    return static_cast<ULONG>(__builtin_popcount(mask));
}

VOID orShared32(ULONG *word, ULONG bits)
{
    __atomic_fetch_or(word, bits, __ATOMIC_SEQ_CST);
}

VOID andShared32(ULONG *word, ULONG bits)
{
    __atomic_fetch_and(word, bits, __ATOMIC_SEQ_CST);
}

BOOLEAN sameIdentifier(const ANSI_STRING &a, const ANSI_STRING &b)
{
    return a.Length == b.Length && (a.Length == 0 || std::memcmp(a.Buffer, b.Buffer, a.Length) == 0);
}

// Lines left from an earlier owner of the disk index describe another disk, or this one as it was.
VOID dropDiskIndex(PQB_ENGINE e, ULONG diskIndex)
{
    for (PLIST_ENTRY entry = e->core.lru.head.Flink; entry != &e->core.lru.head;)
    {
        auto line = static_cast<PQB_LINE>(CONTAINING_RECORD(entry, QB_LINK, entry)->owner);
        entry = entry->Flink;
        if (lineHashed(line) && (line->key >> e->diskIndexShift) == diskIndex)
            dropLine(e, line);
    }
}

VOID freeDiskIndex(PQB_ENGINE e, PQB_ENGINE_SLOT s)
{
    if (s->diskIndex != QB_SLOT_NONE)
    {
        e->core.diskIndexOwner[s->diskIndex] = QB_SLOT_NONE;
        if (s->diskIndex < 4)
            e->core.nvcMap[QB_NVC_ENTRY_FLAGS(s->diskIndex)] = 0;
    }
    s->diskIndex = QB_SLOT_NONE;
}

} // namespace

BOOLEAN buildAreas(PQB_ENGINE e, ULONG slot)
{
    PQB_ENGINE_SLOT s = &e->core.slots[slot];
    PQB_ENGINE_SHARED shared = e->core.config->shared;
    for (LONG index = (1 << e->bitsHdd) - 1; index >= 0; --index)
    {
        if (e->core.diskIndexOwner[index] == QB_SLOT_NONE)
        {
            s->diskIndex = static_cast<UCHAR>(index);
            e->core.diskIndexOwner[index] = static_cast<UCHAR>(slot);
            break;
        }
    }
    if (s->diskIndex == QB_SLOT_NONE)
    {
        andShared32(&shared->attachedSlotMask, ~(1u << slot));
        return FALSE;
    }

    PQB_ATTACH_RECORD record = s->record;
    BOOLEAN special = (record->identityFlags & 0x20) && (record->identityFlags & 0x80);
    if (!special)
        dropDiskIndex(e, s->diskIndex);

    // Whole lines inside a region, inside the disk and inside the key space of a disk index. Region
    // ends are exclusive, so the last whole line ends at the end rounded down.
    ULONGLONG capacity = record->lastLba == MAXULONGLONG ? MAXULONGLONG : record->lastLba + 1;
    ULONGLONG roundUp = e->core.sectorsPerLineMinus1;
    s->areaCount = 0;
    for (const QB_DISK_REGION &region : record->regions)
    {
        if (region.flags == MAXULONG || region.start > MAXULONGLONG - roundUp)
            continue;
        ULONGLONG first = (region.start + roundUp) & e->core.lineMask;
        ULONGLONG end = region.end < capacity ? region.end : capacity;
        if (e->sectorLimit && end > e->sectorLimit)
            end = e->sectorLimit;
        end &= e->core.lineMask;
        if (first < end)
            s->areas[s->areaCount++] = {first, end};
    }

    if (special)
    {
        e->core.specialSlot = static_cast<UCHAR>(slot);
        __atomic_store_n(&shared->specialSlot, slot | 0x80000000, __ATOMIC_SEQ_CST);
        return TRUE;
    }
    if (s->areaCount)
        return TRUE;
    andShared32(&shared->attachedSlotMask, ~(1u << slot));
    freeDiskIndex(e, s);
    return FALSE;
}

BOOLEAN inArea(PQB_ENGINE e, ULONG slot, ULONGLONG sector)
{
    const QB_ENGINE_SLOT &s = e->core.slots[slot];
    for (ULONG i = 0; i < s.areaCount; ++i)
        if (sector >= s.areas[i].first && sector < s.areas[i].end)
            return TRUE;
    return FALSE;
}

BOOLEAN overlapsArea(PQB_ENGINE e, ULONG slot, ULONGLONG first, ULONGLONG end)
{
    const QB_ENGINE_SLOT &s = e->core.slots[slot];
    for (ULONG i = 0; i < s.areaCount; ++i)
        if (first < s.areas[i].end && s.areas[i].first < end)
            return TRUE;
    return FALSE;
}

BOOLEAN pieceMappingValid(PQB_ENGINE e, PQB_PIECE piece)
{
    const QB_ENGINE_SLOT &s = e->core.slots[piece->slot];
    return s.attached && (piece->uncached || s.diskIndex == piece->diskIndex);
}

ULONG engineAttachDisk(PVOID engine, ULONG slot, PQB_ATTACH_RECORD record)
{
    if (slot >= QB_MAX_SLOTS)
        return 0;
    PQB_ENGINE e = engineOf(engine);
    if (!e->env.acquireSpinFlag(e->spinFlag))
        return 0;
    PQB_ENGINE_SLOT s = &e->core.slots[slot];
    PQB_ENGINE_SHARED shared = e->core.config->shared;
    BOOLEAN result = FALSE;
    if (s->attached)
    {
        // Attached already: it stays so, with its disk index and areas.
        result = TRUE;
    }
    else if (record && record->blockSize == QB_SECTOR_SIZE)
    {
        // Lines and pieces count 512-byte sectors; a disk of other blocks is not cached.
        s->record = record;
        ULONG attached = __atomic_load_n(&shared->attachedSlotMask, __ATOMIC_SEQ_CST);
        if (slotsIn(attached) < (1u << e->bitsHdd))
        {
            orShared32(&shared->attachedSlotMask, 1u << slot);
            result = buildAreas(e, slot);
        }
        if (!result)
            s->record = nullptr;
    }
    traceEvent(e, QB_TRACE_ATTACH, static_cast<UCHAR>(slot), result, record ? record->identityFlags : 0);
    s->attached = result;
    e->env.releaseSpinFlag(e->spinFlag);
    return result;
}

ULONG engineDetachDisk(PVOID engine, ULONG slot, PANSI_STRING identifier, ULONG argument)
{
    PQB_ENGINE e = engineOf(engine);
    if (!e->env.acquireSpinFlag(e->spinFlag))
        return 0;
    BOOLEAN found = FALSE;
    if (slot < QB_MAX_SLOTS && e->core.slots[slot].attached)
    {
        PQB_ENGINE_SLOT s = &e->core.slots[slot];
        if (!identifier || (s->record && sameIdentifier(s->record->identifier, *identifier)))
        {
            PQB_ENGINE_SHARED shared = e->core.config->shared;
            s->attached = 0;
            freeDiskIndex(e, s);
            s->areaCount = 0;
            s->record = nullptr;
            andShared32(&shared->attachedSlotMask, ~(1u << slot));
            if (e->core.specialSlot == slot)
            {
                e->core.specialSlot = QB_SLOT_NONE;
                andShared32(&shared->specialSlot, ~0x80000000u);
            }
            found = TRUE;
        }
    }
    traceEvent(e, QB_TRACE_DETACH, static_cast<UCHAR>(slot), found, argument);
    e->env.releaseSpinFlag(e->spinFlag);
    return found;
}
