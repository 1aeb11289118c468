// The engine's own records and the services its files share. Not for the rest of the driver.
//
// QB_CORE_EXT is the engine object as clients see it (the engine dump returns it whole), so its
// layout is fixed field by field; what only the engine needs (its environment, the writes in
// progress, counts) lives in QB_ENGINE right behind it, in the same allocation.
//
// Lines. Every line has a descriptor in its chunk and sits in the LRU list unless a shrink retired
// it; a line is hashed (in the chain of its key's bucket) while it may hold data of that key. A
// line's state bits say what runs on it: filling (its fill VRP is out), copy-out, copy-in; a hit copy
// that runs without the flag pins its line in the engine's table of such copies instead. A line
// with state bits or such a pin is never handed to another key, never zeroed and never freed.
//
// Requests. The host record of a request holds its request header, one piece per line touched (or
// one for an uncached request, a flush or a control operation), and four VRP slots per piece, each
// with its tracker. A piece ends when none of its slots is in use; the header is freed with the last
// piece. A write is in the engine's list of writes from its arrival until its last piece is gone:
// a read miss overlapping it waits, and so does a later write overlapping it. When a write ends
// without having surely put its data on the disk and in every line it touched, every line of its
// range is dropped before its host request completes. A piece that has to wait is deferred; deferred
// pieces are tried again after every finished VRP and whenever a request leaves the engine.
#pragma once

#include "engine.h"

#include <cstring>
#include <initializer_list>

#define QB_CACHE_LINE 64

// Line size, pool and hash limits.
#define QB_LINE_SHIFT_64K 16
#define QB_LINE_SHIFT_128K 17
#define QB_ENGINE_FLAG_128K_LINES 0x20
#define QB_MAX_LINES 65536
#define QB_CHUNK_DATA_SHIFT 24 // 16 MiB of line data per chunk
#define QB_MAX_BITS_HDD 4
#define QB_DEFAULT_BITS_HDD 4
#define QB_SECTOR_SHIFT 9
#define QB_SECTOR_SIZE 512
#define QB_UNLOCKED_COPIES 16 // hit copies running at once without the engine's flag
#define QB_STAT_SLOTS 64      // processors with counts of their own (by number, modulo this)
#define QB_STAT_SLOT_BYTES 320 // a STAT block in whole cache lines

// Engine states.
#define QB_ENGINE_RUNNING 1
#define QB_ENGINE_STOPPING 2
#define QB_ENGINE_STOPPED 8

// Mode events in the event history.
#define QB_EVENT_START 1
#define QB_EVENT_NOTIFY 2
#define QB_EVENT_STOP 4
#define QB_EVENT_STOP_FINAL 8

// Line state bits.
#define QB_LINE_FILLING 0x1
#define QB_LINE_COPY_OUT 0x4
#define QB_LINE_COPY_IN 0x8
#define QB_LINE_RETIRED 0xFFFF
#define QB_KEY_NONE MAXULONGLONG

// Journal flags.
#define QB_JOURNAL_MARK 0x8000
#define QB_JOURNAL_FRONT 0x4000

// Tracker kinds.
#define QB_KIND_UNCACHED_READ 0
#define QB_KIND_FILL 1
#define QB_KIND_COPY_OUT 2
#define QB_KIND_WRITE_THROUGH 3
#define QB_KIND_COPY_IN 4
#define QB_KIND_PASS_THROUGH 5
#define QB_KIND_CONTROL_COPY 7
#define QB_KIND_MARKER 0xFF // a deferral marker, no VRP

// Piece states.
#define QB_PIECE_PASS_THROUGH 1
#define QB_PIECE_CONTROL_COPY 2
#define QB_PIECE_WRITE_DEFERRED 4
#define QB_PIECE_WRITE_MISS 5
#define QB_PIECE_WRITE_HIT 6
#define QB_PIECE_READ_DEFERRED 8
#define QB_PIECE_UNCACHED_READ 9
#define QB_PIECE_FILL 10
#define QB_PIECE_COPY_OUT 11
#define QB_PIECE_SHRINK_WAIT 13

// Piece flags.
#define QB_PIECE_DEFERRED 0x1
#define QB_PIECE_ACTIVE 0x2
#define QB_PIECE_REPORTED 0x4
#define QB_PIECE_HIT 0x8
#define QB_PIECE_UNCOUNTED 0x10 // active, but not in the engine's count (runPiece)

// States of a slot of the unlocked copies, changed without the flag by the copier.
#define QB_COPY_PINNED 0x1 // the copy may still read its line
#define QB_COPY_WAITER 0x2 // someone under the flag waits for the line: the copier takes the flag at its end
#define QB_COPY_DONE 0x4

// Cancel states of a request header.
#define QB_CANCEL_NONE 0
#define QB_CANCEL_REQUESTED 1
#define QB_CANCEL_COMPLETED 2
// Status of a cancel record whose request still has VRPs out: it ends when they do.
#define QB_CANCEL_ANSWER_LATER 2

// Write flags of a request header.
#define QB_WRITE_THROUGH_ISSUED 0x1
#define QB_WRITE_THROUGH_OK 0x2
#define QB_WRITE_LINES_DOUBTFUL 0x4 // a copy-in failed or a piece ended without its update
#define QB_WRITE_SETTLED 0x8

// Trace flags and kinds.
#define QB_TRACE_AT_SUBMIT 0xC000
#define QB_TRACE_AFTER_ISSUE 0x8000
#define QB_TRACE_PIECE_FINISHED 0x2000
#define QB_TRACE_ATTACH 14
#define QB_TRACE_DETACH 15
#define QB_TRACE_MODE 17
#define QB_TRACE_ENTRIES 128

// Engine control codes.
#define QB_CTL_CONFIG_AND_STATS 0xCB632040
#define QB_CTL_NVC_MAP 0xCB632044
#define QB_CTL_SET_QBR_PARAMETER 0xCB632048
#define QB_CTL_ERROR_LOG 0xCB63204C
#define QB_CTL_COUNTERS 0xCB632064
#define QB_CTL_FIXED_AREA 0xCB632068
#define QB_CTL_RESIZE 0xCB63206C
#define QB_CTL_FLUSH 0xCB63E050
#define QB_CTL_BOOT_COMPLETE 0xCB63E054
#define QB_CTL_WB_TO_WT 0xCB63E058
#define QB_CTL_FORCE_VOLATILE 0xCB63E05C
#define QB_CTL_CHECK_SLOT 0xCB63E060
#define QB_CTL_DUMP 0xCB63E07C

#define QB_SLOT_NONE 0xFF

typedef struct _QB_COUNTED_LIST
{
    LIST_ENTRY head;
    ULONG count;
} QB_COUNTED_LIST, *PQB_COUNTED_LIST;
static_assert(sizeof(QB_COUNTED_LIST) == 24);

// A link of a line in a hash chain or the LRU list; `owner` is the line.
typedef struct _QB_LINK
{
    LIST_ENTRY entry; // entry.Flink null: not linked
    PVOID owner;
} QB_LINK;

// A lookup walks keys and hash links; a hit's LRU move writes the LRU links of the line and of its
// neighbours, anywhere in the pool. The two halves sit in cache lines of their own (descriptors are
// cache-aligned in their chunk), so a move on one processor leaves the lines the next holder's walk
// reads in its cache.
typedef struct _QB_LINE
{
    ULONGLONG key; // QB_KEY_NONE after a dropped line
    USHORT index;
    USHORT copyOuts;
    USHORT copyIns;
    USHORT state;
    PUCHAR data;
    QB_LINK hash;
    UCHAR pad48[16];
    QB_LINK lru;
    UCHAR pad88[40];
} QB_LINE, *PQB_LINE;
static_assert(sizeof(QB_LINE) == 2 * QB_CACHE_LINE && offsetof(QB_LINE, lru) == QB_CACHE_LINE);

typedef struct _QB_BUCKET
{
    LIST_ENTRY head;
    ULONG count;
} QB_BUCKET, *PQB_BUCKET;

// A chunk: this header, its hash table (bucketCount buckets, when it carries one), its descriptors,
// then its line data.
typedef struct _QB_CHUNK
{
    LIST_ENTRY link;
    PQB_LINE lines;
    ULONG bucketCount;
    ULONG lineCount;
} QB_CHUNK, *PQB_CHUNK;

typedef struct _QB_JOURNAL
{
    PQB_LINE line;
    USHORT oldBucket; // QB_JOURNAL_MARK: remove the line from this bucket's chain
    USHORT newBucket; // QB_JOURNAL_MARK: insert it at the front of this bucket's chain
    USHORT lruMove;   // QB_JOURNAL_MARK: move; QB_JOURNAL_FRONT: to the front, else to the back
    UCHAR inProgress;
} QB_JOURNAL, *PQB_JOURNAL;
static_assert(sizeof(QB_JOURNAL) == 16);

typedef struct _QB_AREA
{
    ULONGLONG first; // line-aligned
    ULONGLONG end;   // line-aligned, exclusive
} QB_AREA;

typedef struct _QB_ENGINE_SLOT
{
    UCHAR diskIndex; // QB_SLOT_NONE: none
    ULONG attached;
    ULONG vrpsInFlight;
    ULONG areaCount;
    QB_AREA areas[QB_REGIONS_PER_DISK];
    PQB_ATTACH_RECORD record;
} QB_ENGINE_SLOT, *PQB_ENGINE_SLOT;
static_assert(sizeof(QB_ENGINE_SLOT) == 88);

// QB_STAT_BLOCK, QB_CONF_AND_STATS and QB_ERROR_LOG cross to user mode: public.h holds them.

typedef struct _QB_TRACE_ENTRY
{
    ULONG sequence;
    USHORT pieceNumber;
    USHORT flags;
    UCHAR copy[64]; // a host request part or a VRP
    ULONG kind;     // or the piece state
    ULONG result;
} QB_TRACE_ENTRY, *PQB_TRACE_ENTRY;
static_assert(sizeof(QB_TRACE_ENTRY) == 80);

// Offsets in the NVC map image.
#define QB_NVC_FLAGS 8
#define QB_NVC_BITS_BLOCK 12
#define QB_NVC_BITS_HDD 76
#define QB_NVC_ENTRY_FLAGS(index) (256 + 64 * (index) + 2)

typedef struct _QB_CORE_EXT
{
    CHAR signature[8]; // "$COREEXT"
    PVOID self;
    ULONG state; // QB_ENGINE_*
    ULONG activePieces;
    ULONG eventHistory;
    ULONG pad28;
    PQB_SPIN_FLAG spinFlag;
    ULONG errorLogFlags;
    ULONG pad44;
    PQB_ENGINE_CONFIG config;
    UCHAR nvcMap[512];
    UCHAR reserved[256];
    UCHAR reservedAtStop[256];
    QB_ERROR_LOG errorLog;
    UCHAR specialSlot;
    UCHAR pad1593[7];
    QB_ENGINE_SLOT slots[QB_MAX_SLOTS];
    UCHAR diskIndexOwner[QB_MAX_SLOTS]; // the slot of each disk index, QB_SLOT_NONE: free
    UCHAR sectorShift;                  // sectors per line = 1 << sectorShift
    UCHAR pad3025[7];
    ULONGLONG diskIndexStride;
    ULONG lineSize;
    ULONG sectorsPerLine;
    ULONG pad3048[2];
    ULONGLONG lineMask; // NOT (sectors per line - 1)
    ULONG sectorsPerLineMinus1;
    ULONG lineCount;
    ULONG hashMask;
    ULONG pad3076;
    QB_COUNTED_LIST chunks; // newest first
    QB_COUNTED_LIST lru;
    PQB_BUCKET hashTable;
    PQB_JOURNAL journal;
    QB_COUNTED_LIST writeThroughs;
    QB_COUNTED_LIST copyOuts;
    QB_COUNTED_LIST copyIns;
    QB_COUNTED_LIST finished;
    QB_COUNTED_LIST deferred;
    QB_COUNTED_LIST hostRequests;
    QB_COUNTED_LIST outstanding;
    ULONG nextTrace;
    QB_TRACE_ENTRY trace[QB_TRACE_ENTRIES];
    QB_STAT_BLOCK stat;
    ULONG pad13852;
    QB_CONF_AND_STATS confAndStats;
} QB_CORE_EXT, *PQB_CORE_EXT;

static_assert(offsetof(QB_CORE_EXT, state) == 16 && offsetof(QB_CORE_EXT, eventHistory) == 24);
static_assert(offsetof(QB_CORE_EXT, spinFlag) == 32 && offsetof(QB_CORE_EXT, errorLogFlags) == 40);
static_assert(offsetof(QB_CORE_EXT, config) == 48 && offsetof(QB_CORE_EXT, nvcMap) == 56);
static_assert(offsetof(QB_CORE_EXT, reserved) == 568 && offsetof(QB_CORE_EXT, reservedAtStop) == 824);
static_assert(offsetof(QB_CORE_EXT, errorLog) == 1080 && offsetof(QB_CORE_EXT, specialSlot) == 1592);
static_assert(offsetof(QB_CORE_EXT, slots) == 1600 && offsetof(QB_CORE_EXT, diskIndexOwner) == 3008);
static_assert(offsetof(QB_CORE_EXT, sectorShift) == 3024 && offsetof(QB_CORE_EXT, diskIndexStride) == 3032);
static_assert(offsetof(QB_CORE_EXT, lineSize) == 3040 && offsetof(QB_CORE_EXT, sectorsPerLine) == 3044);
static_assert(offsetof(QB_CORE_EXT, lineMask) == 3056 && offsetof(QB_CORE_EXT, sectorsPerLineMinus1) == 3064);
static_assert(offsetof(QB_CORE_EXT, lineCount) == 3068 && offsetof(QB_CORE_EXT, hashMask) == 3072);
static_assert(offsetof(QB_CORE_EXT, chunks) == 3080 && offsetof(QB_CORE_EXT, chunks.count) == 3096);
static_assert(offsetof(QB_CORE_EXT, lru) == 3104 && offsetof(QB_CORE_EXT, lru.count) == 3120);
static_assert(offsetof(QB_CORE_EXT, hashTable) == 3128 && offsetof(QB_CORE_EXT, journal) == 3136);
static_assert(offsetof(QB_CORE_EXT, writeThroughs) == 3144 && offsetof(QB_CORE_EXT, copyOuts) == 3168);
static_assert(offsetof(QB_CORE_EXT, copyIns) == 3192 && offsetof(QB_CORE_EXT, finished) == 3216);
static_assert(offsetof(QB_CORE_EXT, deferred) == 3240 && offsetof(QB_CORE_EXT, hostRequests) == 3264);
static_assert(offsetof(QB_CORE_EXT, outstanding) == 3288 && offsetof(QB_CORE_EXT, nextTrace) == 3312);
static_assert(offsetof(QB_CORE_EXT, trace) == 3316 && offsetof(QB_CORE_EXT, stat) == 13556);
static_assert(offsetof(QB_CORE_EXT, confAndStats) == 13856 && sizeof(QB_CORE_EXT) == 14472);

struct _QB_PIECE;
struct _QB_REQUEST_HEADER;

typedef struct _QB_TRACKER
{
    ULONG bit;   // of its slot in the piece
    ULONG index; // of its VRP in the host record
    PQB_VRP vrp;
    struct _QB_PIECE *piece;
    ULONG kind;          // QB_KIND_*
    ULONG copySlot;      // of an unlocked copy: its slot in the engine's table; else QB_UNLOCKED_COPIES
    LIST_ENTRY kindLink; // in its kind's in-flight list
    LIST_ENTRY outstandingLink; // in the list of outstanding VRPs (Flink null: not in it)
    LIST_ENTRY finishedLink;    // in the finished or the deferred list
} QB_TRACKER, *PQB_TRACKER;

typedef struct _QB_PIECE
{
    QB_VRP part; // the host request's part with this piece's range
    struct _QB_REQUEST_HEADER *header;
    ULONG uncached;
    // Mapping.
    UCHAR slot;
    UCHAR diskIndex;
    ULONGLONG lineAddress;
    ULONGLONG key;
    ULONG sectorOffset;
    ULONG sectors;
    PQB_LINE line;
    QB_TRACKER trackers[QB_VRPS_PER_PIECE];
    ULONG slotsUsed; // bit per tracker
    USHORT slotCount;
    USHORT number;
    ULONG state;  // QB_PIECE_*
    ULONG result; // QB_VRP_* status
    ULONG flags;  // QB_PIECE_DEFERRED ...
    PQB_TRACE_ENTRY trace;
} QB_PIECE, *PQB_PIECE;

typedef struct _QB_REQUEST_HEADER
{
    PQB_HOST_REQUEST host; // the host record
    ULONG piecesNotReleased;
    ULONG piecesNotReported;
    ULONG cached;
    ULONG cancelState;         // QB_CANCEL_*
    LIST_ENTRY inProgressLink; // Flink null: not in progress
    PVOID self;
    // The engine's own.
    NTSTATUS hostStatus;
    ULONG pieceCount;
    ULONG writeFlags;     // QB_WRITE_*
    LIST_ENTRY writeLink; // in the engine's writes; Flink null: none
    UCHAR slot;
    ULONGLONG first; // the request's range on the disk
    ULONGLONG end;
    PQB_PIECE pieces;
} QB_REQUEST_HEADER, *PQB_REQUEST_HEADER;
static_assert(sizeof(QB_REQUEST_HEADER) == QB_REQUEST_HEADER_BYTES && sizeof(QB_PIECE) == QB_PIECE_BYTES);

// The engine: the object clients see, and what only the engine needs.
typedef struct _QB_ENGINE
{
    QB_CORE_EXT core;
    // Read by every caller, much of it before the flag is taken: kept off the lines holders write
    // (and off core's first line, where the active count changes with every request).
    QB_ENGINE_ENV env;
    PQB_ENGINE_INTERFACE iface;
    PQB_SPIN_FLAG spinFlag; // core.spinFlag
    // core.hashTable, hashMask and journal, which share a line with the LRU list's head that every
    // hit moves a line to (setHashTable keeps both).
    PQB_BUCKET buckets;
    ULONG bucketMask;
    PQB_JOURNAL journal;
    ULONG linesPerChunk;
    ULONG lineShift;
    ULONG bitsHdd;
    ULONG diskIndexShift;  // key >> diskIndexShift is the key's disk index
    ULONGLONG sectorLimit; // sectors of one disk index's key space; 0: all 2^64
    PUCHAR statSlots;      // QB_STAT_SLOTS blocks of QB_STAT_SLOT_BYTES, cache-aligned, in statSpace
    UCHAR apart[QB_CACHE_LINE];

    LIST_ENTRY writes;  // write headers from arrival to their last piece, oldest first
    ULONG vrpsInFlight; // VRPs handed to the device I/O layer and not yet finished, flushes too
    BOOLEAN released;   // a request left the engine since deferred pieces were last tried
    // Requests whose last piece went, linked through inProgressLink.Flink: their records are freed
    // once the flag is let go (leaveEngine), so no free runs under it.
    struct _QB_REQUEST_HEADER *retired;
    // The hit copy of a read of one piece runs once the flag is let go (engineSubmit): allowed while
    // the submitted request's piece runs, and the copy it left. Its bookkeeping is done before it, as
    // if it succeeded, so the copier takes the flag again only when it fails or someone waits for it.
    // The lines such copies read are listed with their copy's state; a slot is freed (reapCopy) under
    // the flag once its copy is done. A write's copy into a listed line waits for the copy to end.
    BOOLEAN copyUnlocked;
    struct _QB_TRACKER *unlockedCopy;
    PQB_LINE copyingLines[QB_UNLOCKED_COPIES];
    PQB_HOST_REQUEST copyingHosts[QB_UNLOCKED_COPIES]; // compared, never followed
    ULONG copySlotsUsed;                               // bit per slot with a line
    // The request whose completion and record are left to its copier (presumeCopySucceeds).
    struct _QB_REQUEST_HEADER *completionHeld;
    // The STAT block's counts are made under the flag in the block of the holder's processor, so the
    // next holder, on another processor, does not fetch the lines this one counted on; readers add
    // them into core.stat first (foldStatistics). Which block a holder counts in does not matter to
    // the sums: a submit picks its processor's, other entries count where the last submit did.
    PQB_STAT_BLOCK statHere;
    ULONG requestsSubmitted; // LIFE + STAT host requests, whatever is folded: the trace's sequence
    UCHAR apart2[QB_CACHE_LINE];
    // QB_COPY_*, atomic: copiers change them without the flag, so they sit apart from the above.
    ULONG copyStates[QB_UNLOCKED_COPIES];
    UCHAR apart3[QB_CACHE_LINE];
    UCHAR statSpace[QB_STAT_SLOTS * QB_STAT_SLOT_BYTES + QB_CACHE_LINE];
} QB_ENGINE, *PQB_ENGINE;

FORCEINLINE PQB_ENGINE engineOf(PVOID engine)
{
    return static_cast<PQB_ENGINE>(engine);
}

// Fills the driver's interface table with the engine and its entries (engine_interface.cpp).
VOID fillInterface(PQB_ENGINE_INTERFACE iface, PQB_ENGINE e);

// Lists that keep their count.
VOID listInit(PQB_COUNTED_LIST list);
VOID listInsertFront(PQB_COUNTED_LIST list, PLIST_ENTRY entry);
VOID listInsertBack(PQB_COUNTED_LIST list, PLIST_ENTRY entry);
VOID listUnlink(PQB_COUNTED_LIST list, PLIST_ENTRY entry);

// Line pool (engine_object.cpp).
// How an L1 size becomes lines: whole chunks only, at most QB_MAX_LINES lines.
typedef struct _QB_POOL_PLAN
{
    ULONG lineShift;
    ULONG lines; // wanted
    ULONG linesPerChunk;
    ULONG chunks;
} QB_POOL_PLAN;
// FALSE when the size is below one line.
BOOLEAN planPool(ULONG l1Kb, ULONG flags, QB_POOL_PLAN *plan);
NTSTATUS computeGeometry(PQB_ENGINE e);
ULONG bucketsForLines(ULONG lines);
ULONG growPool(PQB_ENGINE e, ULONG linesPerChunk, ULONG chunks); // chunks added
BOOLEAN shrinkPool(PQB_ENGINE e, ULONG linesPerChunk, ULONG chunksWanted);
VOID rehash(PQB_ENGINE e);
VOID clearHash(PQB_ENGINE e);
BOOLEAN lookupLine(PQB_ENGINE e, PQB_PIECE piece);
PQB_LINE allocateLine(PQB_ENGINE e, PQB_PIECE piece);
PQB_LINE findLine(PQB_ENGINE e, ULONGLONG key); // no statistics, no move
VOID dropLine(PQB_ENGINE e, PQB_LINE line);     // unhashed, key none, to the back
VOID applyJournal(PQB_ENGINE e);
VOID wipeLines(PQB_ENGINE e);

FORCEINLINE ULONG bucketOf(PQB_ENGINE e, ULONGLONG key)
{
    return static_cast<ULONG>(key) & e->bucketMask;
}
FORCEINLINE VOID setHashTable(PQB_ENGINE e, PQB_BUCKET table, ULONG buckets)
{
    e->core.hashTable = e->buckets = table;
    e->core.hashMask = e->bucketMask = buckets - 1;
}
FORCEINLINE BOOLEAN lineHashed(PQB_LINE line)
{
    return line->hash.entry.Flink != nullptr;
}

// Disks (engine_disks.cpp).
BOOLEAN buildAreas(PQB_ENGINE e, ULONG slot);
BOOLEAN inArea(PQB_ENGINE e, ULONG slot, ULONGLONG sector);
BOOLEAN overlapsArea(PQB_ENGINE e, ULONG slot, ULONGLONG first, ULONGLONG end);

// Requests (engine_request.cpp).
// A host record made for a read or write before the flag is taken, so that no allocation runs under
// it: for as many pieces as the range touches lines, which is what a cached request needs and no
// less than an uncached one does.
typedef struct _QB_EARLY_RECORD
{
    BOOLEAN tried; // the allocation was asked for; prepareRequest asks no more
    BOOLEAN made;
    BOOLEAN used; // prepareRequest took it for the request's pieces
    BOOLEAN cut;  // its header and pieces are set up for a cached request (cutPieces)
    ULONG pieces;
} QB_EARLY_RECORD, *PQB_EARLY_RECORD;
// Without the flag: the record of a read or write that the engine will not refuse on its face.
VOID makeEarlyRecord(PQB_ENGINE e, PQB_HOST_REQUEST request, PQB_EARLY_RECORD early);
// The header of the request's pieces, or null with the answer in `status` (no pieces).
PQB_REQUEST_HEADER prepareRequest(PQB_ENGINE e, PQB_HOST_REQUEST request, NTSTATUS *status,
                                  PQB_EARLY_RECORD early);
VOID runPiece(PQB_ENGINE e, PQB_PIECE piece);
VOID releasePiece(PQB_ENGINE e, PQB_PIECE piece);
VOID processFinished(PQB_ENGINE e);
PQB_TRACKER allocVrp(PQB_ENGINE e, PQB_PIECE piece);
VOID issueVrp(PQB_ENGINE e, PQB_TRACKER tracker);
// issueVrp in two: the engine's bookkeeping of a VRP going out (under the flag), and its start.
VOID markIssued(PQB_ENGINE e, PQB_TRACKER tracker);
ULONG startVrp(PQB_ENGINE e, PQB_TRACKER tracker);
VOID deferPiece(PQB_ENGINE e, PQB_PIECE piece);
VOID pieceDone(PQB_ENGINE e, PQB_PIECE piece, ULONG status);
// The end of the piece of an unlocked copy, done under the flag before the copy runs.
VOID presumeCopySucceeds(PQB_ENGINE e, PQB_TRACKER tracker);
// A failed VRP's counts, sense and error log.
VOID noteVrpFailure(PQB_ENGINE e, PQB_TRACKER tracker, ULONG status);
// STOPPING becomes STOPPED once no piece is active and no unlocked copy runs.
VOID settleStop(PQB_ENGINE e);
VOID finishPieceEarly(PQB_ENGINE e, PQB_PIECE piece, ULONG status);
BOOLEAN pieceMappingValid(PQB_ENGINE e, PQB_PIECE piece);
NTSTATUS hostStatusOf(ULONG vrpStatus);
VOID cancelInEngine(PQB_ENGINE e, PQB_HOST_REQUEST cancelRecord);
// Lets the spin flag go, then frees the records of the requests that ended under it. The engine may
// be gone once the flag is released: nothing of it is touched after.
VOID leaveEngine(PQB_ENGINE e);
VOID buildCopy(PQB_VRP vrp, USHORT operation, const QB_DESCRIPTOR &to, const QB_DESCRIPTOR &from,
               ULONG length);

// Reads (engine_read.cpp).
VOID readPiece(PQB_ENGINE e, PQB_PIECE piece);
VOID copyOut(PQB_ENGINE e, PQB_PIECE piece);
VOID uncachedRead(PQB_ENGINE e, PQB_PIECE piece);
VOID fillFinished(PQB_ENGINE e, PQB_PIECE piece, ULONG status);
// A copy out of this line runs without the flag.
BOOLEAN lineCopiedUnlocked(PQB_ENGINE e, PQB_LINE line);
// No state bit and no unlocked copy: the line may be given another key, zeroed or freed.
BOOLEAN lineIdle(PQB_ENGINE e, PQB_LINE line);
// An unlocked copy of the request runs.
BOOLEAN copyingFor(PQB_ENGINE e, PQB_HOST_REQUEST request);
// Frees the slots of the unlocked copies that are done; with `wait`, the copies still running take
// the flag when they end. TRUE when none is left.
BOOLEAN unlockedCopiesGone(PQB_ENGINE e, BOOLEAN wait);
// With the flag held and a hit copy left by the submitted request: lets the flag go and copies.
VOID copyUnlockedAndLeave(PQB_ENGINE e);
// The end of an unlocked copy, without the flag, from its copier or from its late report.
VOID endUnlockedCopy(PQB_ENGINE e, PQB_TRACKER tracker, ULONG status);

// Writes (engine_write.cpp).
VOID writePiece(PQB_ENGINE e, PQB_PIECE piece);
VOID registerWrite(PQB_ENGINE e, PQB_REQUEST_HEADER header);
VOID settleWrite(PQB_ENGINE e, PQB_REQUEST_HEADER header);
VOID unregisterWrite(PQB_ENGINE e, PQB_REQUEST_HEADER header);
BOOLEAN writeOverlapsLine(PQB_ENGINE e, UCHAR slot, ULONGLONG first, ULONGLONG end);

// Pass-through pieces: uncached reads of a range, flushes (engine_flush.cpp).
VOID passThroughPiece(PQB_ENGINE e, PQB_PIECE piece);

// Control operations, statistics, error log and trace (engine_control.cpp).
// For a control request: STATUS_PENDING when it needs a piece, else its answer.
NTSTATUS prepareControl(PQB_ENGINE e, PQB_HOST_REQUEST request);
VOID runControlPiece(PQB_ENGINE e, PQB_PIECE piece);
VOID retryShrink(PQB_ENGINE e, PQB_PIECE piece);
VOID rollUpStatistics(PQB_ENGINE e);
// Adds the processors' counts into core.stat, which then holds every count made.
VOID foldStatistics(PQB_ENGINE e);
FORCEINLINE PQB_STAT_BLOCK statSlot(PQB_ENGINE e, ULONG index)
{
    return reinterpret_cast<PQB_STAT_BLOCK>(e->statSlots + SIZE_T(index) * QB_STAT_SLOT_BYTES);
}
static_assert(sizeof(QB_STAT_BLOCK) <= QB_STAT_SLOT_BYTES && QB_STAT_SLOT_BYTES % QB_CACHE_LINE == 0);
VOID logError(PQB_ENGINE e, PQB_PIECE piece, PQB_TRACKER tracker);
PQB_TRACE_ENTRY nextTraceEntry(PQB_ENGINE e);
// The next entry with its copy of a host request part or VRP: written once, not cleared first.
PQB_TRACE_ENTRY nextTraceEntryOf(PQB_ENGINE e, const VOID *copy);
VOID traceEvent(PQB_ENGINE e, ULONG kind, UCHAR value, ULONG result, ULONG extra);
VOID countFailure(PQB_ENGINE e, ULONG kind);
