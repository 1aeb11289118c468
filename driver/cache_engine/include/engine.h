// The cache engine: an L1 cache of disk blocks in lines of non-paged memory, in front of up to 16
// disk slots. It is a write-through read cache: a read miss fills whole lines from the disk, a write
// goes to the disk as one request for its whole range while the lines it touches are updated in
// place, a write miss allocates no line, flushes and FUA writes reach the disk, and no line is ever
// dirty. Whenever no request touches it, a cached line holds what the disk holds.
//
// The engine is one object, reached through the driver's engine interface table. Every entry takes
// the engine's spin flag and runs at DISPATCH_LEVEL; nothing waits inside. The engine does no disk
// or memory transfer itself: each one is a VRP handed to the device I/O layer, which reports a VRP
// that does not finish at once through the VRP-completed entry. Host requests end through the host
// record layer. Both layers, and the core's memory, spin flag and time stamp, are reached through
// QB_ENGINE_ENV, so tests put fakes there.
//
// This header is all the engine shares with the driver: the records it reads and writes (host
// requests, VRPs, the interface table, its configuration and shared words, attach records) and its
// environment. The engine itself sees nothing else of the driver but public.h.
//
// Memory: the engine object, its journal, its spin flag and its line chunks are tracked
// allocations, made at creation or by a resize, never on the request path. destroyEngine frees them
// and refuses while a VRP or a piece of a request is still in the engine.
#pragma once

#include "public.h"

#include "ntddk.h"

#include <cstddef>

// A framework request stands in a host request only as a handle the engine hands back.
struct WDFREQUEST__;
typedef struct WDFREQUEST__ *WDFREQUEST;

#define QB_MAX_SLOTS 16

// Cache operation codes.
#define QB_OP_NONE 0
#define QB_OP_READ 16
#define QB_OP_WRITE 17
#define QB_OP_WRITE_FUA 18
#define QB_OP_FLUSH 19             // the whole cache of the disk
#define QB_OP_COPY_TO_REQUEST 32   // VRPs only
#define QB_OP_COPY_FROM_REQUEST 33 // VRPs only
#define QB_OP_COPY_KERNEL 34       // VRPs only
#define QB_OP_CONTROL 64
#define QB_OP_PASS_THROUGH 65 // VRPs only
#define QB_OP_NO_EFFECT 130   // accepted by the engine without effect
#define QB_OP_CANCEL 131      // cancel a submitted host request
#define QB_OP_SUCCEED 132     // completed at once with success
#define QB_OP_SUCCEED_ALT 133 // the same

// Priority byte: bits 0-2 the code, bit 3 a request of the driver itself, bit 7 paging I/O.
#define QB_PRIORITY_NORMAL 0
#define QB_PRIORITY_LOW 2
#define QB_PRIORITY_HIGH 3
#define QB_PRIORITY_VERY_LOW 6
#define QB_PRIORITY_CRITICAL 7
#define QB_PRIORITY_CODE_MASK 0x07
#define QB_PRIORITY_DRIVER 0x08
#define QB_PRIORITY_PAGING 0x80

// Flags the disk class driver keeps in its reserved SRB flag bits, which the priority byte reflects.
#define QB_SRB_FLAG_LOW_PRIORITY 0x10000000
#define QB_SRB_FLAG_PAGING 0x40000000

#define QB_HOST_REQUEST_MAGIC 0x1234
#define QB_HOST_STATUS_NEW 0xFFFF

// Kinds of a memory descriptor.
#define QB_MEMORY_REQUEST 0 // the request's own buffer, `address` an offset into it
#define QB_MEMORY_KERNEL 1  // `address` is a kernel virtual address
#define QB_MEMORY_NONE 0xFF

// Parameter bytes of an engine control operation's source.
#define QB_CONTROL_PARAMETER_BYTES 16

typedef struct _QB_DISK_DESCRIPTOR
{
    ULONGLONG blockAddress;
    ULONG blockCount;
    UCHAR zero1[3];
    UCHAR slot; // 0-15
    UCHAR zero2[8];
} QB_DISK_DESCRIPTOR;

typedef struct _QB_MEMORY_DESCRIPTOR
{
    ULONGLONG address;
    WDFREQUEST request; // for QB_MEMORY_REQUEST
    ULONG length;
    UCHAR zero[3];
    UCHAR kind; // QB_MEMORY_REQUEST, QB_MEMORY_KERNEL, QB_MEMORY_NONE
} QB_MEMORY_DESCRIPTOR;

// The source of a control operation. Its last byte sits where a memory descriptor keeps its kind, so
// read as memory it names none.
typedef struct _QB_CONTROL_SOURCE
{
    ULONG controlCode;
    UCHAR parameters[QB_CONTROL_PARAMETER_BYTES]; // from the input after its header; zero-filled
    UCHAR zero[3];
    UCHAR kind; // QB_MEMORY_NONE
} QB_CONTROL_SOURCE;

typedef union _QB_DESCRIPTOR {
    QB_DISK_DESCRIPTOR disk;
    QB_MEMORY_DESCRIPTOR memory;
    QB_CONTROL_SOURCE control;
    UCHAR bytes[24];
} QB_DESCRIPTOR;

static_assert(sizeof(QB_DISK_DESCRIPTOR) == 24);
static_assert(offsetof(QB_DISK_DESCRIPTOR, blockCount) == 8);
static_assert(offsetof(QB_DISK_DESCRIPTOR, slot) == 15);
static_assert(sizeof(QB_MEMORY_DESCRIPTOR) == 24);
static_assert(offsetof(QB_MEMORY_DESCRIPTOR, request) == 8);
static_assert(offsetof(QB_MEMORY_DESCRIPTOR, length) == 16);
static_assert(offsetof(QB_MEMORY_DESCRIPTOR, kind) == 23);
static_assert(sizeof(QB_CONTROL_SOURCE) == 24);
static_assert(offsetof(QB_CONTROL_SOURCE, parameters) == 4);
static_assert(offsetof(QB_CONTROL_SOURCE, kind) == offsetof(QB_MEMORY_DESCRIPTOR, kind));
static_assert(sizeof(QB_DESCRIPTOR) == 24);

struct _QB_HOST_REQUEST;
struct _QB_HOST_RECORD;

// Called when the engine finishes a request the driver made for itself.
typedef VOID QB_HOST_COMPLETION(struct _QB_HOST_REQUEST *hostRequest, PVOID context, NTSTATUS status);
typedef QB_HOST_COMPLETION *PQB_HOST_COMPLETION;

// The classified host request. The fields from operation to pieces are the VRP template: the engine
// copies them unchanged into each VRP, so their layout is the VRP's.
typedef struct _QB_HOST_REQUEST
{
    WDFREQUEST request;                 // null for a request made inside the driver
    struct _QB_HOST_RECORD *hostRecord; // the engine's; null until allocated
    USHORT operation;                   // QB_OP_*
    UCHAR priority;                     // QB_PRIORITY_*
    UCHAR vrpIndex;                     // 0 here
    ULONG status;                       // QB_HOST_STATUS_NEW; then the engine's NTSTATUS
    QB_DESCRIPTOR destination;
    QB_DESCRIPTOR source;
    PVOID pieces;
    ULONG vrpCount;
    PVOID vrpArray;
    ULONG magic; // QB_HOST_REQUEST_MAGIC
    PQB_HOST_COMPLETION completionCallback;
    PVOID completionContext;
} QB_HOST_REQUEST, *PQB_HOST_REQUEST;

static_assert(offsetof(QB_HOST_REQUEST, operation) == 16);
static_assert(offsetof(QB_HOST_REQUEST, priority) == 18);
static_assert(offsetof(QB_HOST_REQUEST, vrpIndex) == 19);
static_assert(offsetof(QB_HOST_REQUEST, status) == 20);
static_assert(offsetof(QB_HOST_REQUEST, destination) == 24);
static_assert(offsetof(QB_HOST_REQUEST, source) == 48);
static_assert(offsetof(QB_HOST_REQUEST, pieces) == 72);
static_assert(offsetof(QB_HOST_REQUEST, pieces) - offsetof(QB_HOST_REQUEST, operation) + sizeof(PVOID) == 64);
static_assert(offsetof(QB_HOST_REQUEST, vrpCount) == 80);
static_assert(offsetof(QB_HOST_REQUEST, vrpArray) == 88);
static_assert(offsetof(QB_HOST_REQUEST, magic) == 96);
static_assert(offsetof(QB_HOST_REQUEST, completionCallback) == 104);
static_assert(offsetof(QB_HOST_REQUEST, completionContext) == 112);
static_assert(sizeof(QB_HOST_REQUEST) == 120);

// A cacheable area of a disk.
typedef struct _QB_DISK_REGION
{
    ULONGLONG start;
    ULONGLONG end;
    ULONG flags; // -1 = no region
} QB_DISK_REGION, *PQB_DISK_REGION;
static_assert(sizeof(QB_DISK_REGION) == 24);

#define QB_REGIONS_PER_DISK 4

// The engine's entry table; all null while no engine exists. The engine gives the entries their types.
typedef struct _QB_ENGINE_INTERFACE
{
    PVOID engine; // the QB_CORE_EXT
    PVOID submit;
    PVOID completeVrp;
    PVOID attachDisk;
    PVOID detachDisk;
    PVOID unused; // stays null
    PVOID setMode;
} QB_ENGINE_INTERFACE, *PQB_ENGINE_INTERFACE;
static_assert(sizeof(QB_ENGINE_INTERFACE) == 7 * sizeof(PVOID));

// Written by the engine, read by cache control.
typedef struct _QB_ENGINE_SHARED
{
    ULONG reported;
    ULONG attachedSlotMask;
    ULONG specialSlot;         // slot number with bit 31 set, or 0
    ULONGLONG areaPairs[4][2]; // set to -1 when an engine is created
    ULONG currentL1Kb;
} QB_ENGINE_SHARED, *PQB_ENGINE_SHARED;

// Read by the engine.
typedef struct _QB_ENGINE_CONFIG
{
    ULONG l1SizeKb;
    ULONG flags_override_bit;
    ULONG flags_override;
    ULONG uniqueId; // Value3
    ULONG Value4;   // bits for the disk index; -1 = the engine's default of 4
    PQB_ENGINE_SHARED shared;
    ULONG engineMode; // 1 and 9 are running modes
} QB_ENGINE_CONFIG, *PQB_ENGINE_CONFIG;

// Statuses of a VRP (ULONG field, 16-bit codes). A VRP is final when its class (code AND 0xF800) is
// neither 0 nor 0xF800; smaller values are intermediate states of the device I/O layer.
#define QB_VRP_NEW 0xFFFF
#define QB_VRP_SENT 2
#define QB_VRP_CANCELLED 0x0800
#define QB_VRP_SUCCESS 0x1000
#define QB_VRP_FAILED 0x2000
#define QB_VRP_SENSE 0x3000
#define QB_VRP_OVERRUN 0x4000
#define QB_VRP_NO_DEVICE 0x5000
#define QB_VRP_BUSY 0x6000
#define QB_VRP_TIMEOUT 0x7000
#define QB_VRP_INVALID 0x8000
#define QB_VRP_LOST 0xB000
#define QB_VRP_NOT_POWERED 0xC000
#define QB_VRP_NO_RESOURCES 0xD000
#define QB_VRP_NOT_EXECUTABLE 0xE000

FORCEINLINE BOOLEAN vrpStatusFinal(ULONG status)
{
    ULONG vrpClass = status & 0xF800;
    return vrpClass != 0 && vrpClass != 0xF800;
}

// Drops every cached line of the disk in the destination's slot and completes at once with
// success: the driver sends it before a command that changes the disk's data behind the cache.
#define QB_OP_DROP_LINES 134

// The host status an engine request ends with when its sense data goes back to the host.
#define QB_HOST_STATUS_SENSE 1

#ifndef STATUS_REQUEST_NOT_ACCEPTED
#define STATUS_REQUEST_NOT_ACCEPTED ((NTSTATUS)0xC00000D0L)
#endif

// The driver's internal request packet: 64 bytes laid out as the VRP template of a host request
// (operation to pieces), so the engine copies a host request's part into it as it stands.
typedef struct _QB_VRP
{
    USHORT operation; // QB_OP_*
    UCHAR priority;   // the host request's priority byte; 0 for VRPs the engine makes itself
    UCHAR index;      // index in the host record's VRP array; 0xFF from 255 on (see QB_ENGINE_ENV)
    ULONG status;     // QB_VRP_*
    QB_DESCRIPTOR a;  // reads: the memory written; writes and flushes: the disk; copies: the target
    QB_DESCRIPTOR b;  // reads: the disk; writes: the memory read; copies: the source
    PVOID tracker;    // the engine's; the device I/O layer leaves it alone
} QB_VRP, *PQB_VRP;
static_assert(sizeof(QB_VRP) == 64);
static_assert(offsetof(QB_VRP, a) == 8 && offsetof(QB_VRP, b) == 32 && offsetof(QB_VRP, tracker) == 56);
static_assert(offsetof(QB_HOST_REQUEST, pieces) - offsetof(QB_HOST_REQUEST, operation) ==
              offsetof(QB_VRP, tracker));

#define QB_VRP_INDEX_WIDE 0xFF

// Notification types of the engine (QB_ENGINE_ENV::notify).
#define QB_NOTIFY_SIZE_OR_DISKS 1 // the engine's disks or its size changed
#define QB_NOTIFY_SENSE 4         // a VRP of the request ended with sense data: value is its index

// The layers around the engine. Every entry is called with the engine's spin flag held, at
// DISPATCH_LEVEL, and must not call back into the engine; finishHostRecord alone comes right after
// the flag is let go, before the engine's entry returns.
typedef struct _QB_ENGINE_ENV
{
    PVOID context; // handed to every entry

    // Device I/O: start one VRP of a host record; `vrp` lies in the record's VRP array at `index`
    // (the full index: the VRP's own index byte cannot hold more than 254). The result is the VRP's
    // status. A final status means the VRP is done and nothing more is said of it. Any other value
    // means the layer owns the VRP until it reports it, exactly once and never from inside this call,
    // through the engine's VRP-completed entry, with its final status in vrp->status.
    ULONG (*executeVrp)(PVOID context, PQB_HOST_REQUEST record, PQB_VRP vrp, ULONG index);

    // Host records. allocHostRecord makes the record of a host request with `vrpCount` VRPs and
    // `pieceBytes` bytes of piece records (the engine initialises both), stores its pointers (hostRecord,
    // pieces, vrpCount, vrpArray) in `request` and copies the request's fields from `request` to `vrpArray`
    // to the start of the record, so the record can stand for the request. FALSE: no memory.
    BOOLEAN (*allocHostRecord)(PVOID context, PQB_HOST_REQUEST request, ULONG vrpCount, SIZE_T pieceBytes);
    // The engine is done with a host request (a host record, or a request that got none): complete
    // it with `status`. Requests made inside the driver may be called back from here.
    BOOLEAN (*completeHostRequest)(PVOID context, PQB_HOST_REQUEST request, NTSTATUS status);
    // The last piece of the record is released: free it (without the spin flag).
    VOID (*finishHostRecord)(PVOID context, PQB_HOST_REQUEST record);
    // QB_NOTIFY_*.
    VOID (*notify)(PVOID context, ULONG type, PQB_HOST_REQUEST request, ULONG value);

    // The driver core's services, which the engine calls without the spin flag too. Tracked
    // non-paged memory (null: none), taken and given back only at creation, resize and destruction;
    // the spin flag of the engine's own lock; the packed time stamp.
    PVOID (*allocate)(ULONG size);
    VOID (*release)(PVOID block);
    ULONG (*acquireSpinFlag)(struct _QB_SPIN_FLAG *spinFlag);
    VOID (*releaseSpinFlag)(struct _QB_SPIN_FLAG *spinFlag);
    ULONG (*timeStamp)(PQB_BCD_TIME time);
} QB_ENGINE_ENV, *PQB_ENGINE_ENV;
typedef const QB_ENGINE_ENV *PCQB_ENGINE_ENV;

// Bytes a tracked block takes beyond the caller's: up to 15 bytes of alignment and the 32-byte trailer.
#define QB_TRACKED_OVERHEAD 47

// The spin flag the engine's lock is: a one-word lock that raises to DISPATCH_LEVEL (the core's).
typedef struct _QB_SPIN_FLAG
{
    ULONG volatile flag; // 0 free, 1 held; changed only by an atomic exchange
    KIRQL savedIrql;     // the holder's IRQL before it raised
} QB_SPIN_FLAG, *PQB_SPIN_FLAG;

// What the engine reads of a disk at attach: its identity record from the last LBA on. The engine
// keeps the pointer while the slot is attached.
typedef struct _QB_ATTACH_RECORD
{
    ULONGLONG lastLba;
    ULONG blockSize; // only disks of 512-byte blocks are cached
    ULONG identityFlags;
    ULONG maxTransfer;
    ULONG words[2];
    QB_DISK_REGION regions[QB_REGIONS_PER_DISK]; // flags -1: no region; end is exclusive
    ANSI_STRING identifier;
} QB_ATTACH_RECORD, *PQB_ATTACH_RECORD;

// What the engine asks of allocHostRecord for a request of n pieces: n * QB_VRPS_PER_PIECE VRPs and
// QB_REQUEST_HEADER_BYTES + n * QB_PIECE_BYTES bytes of piece records. The host record layer sizes
// its lists from them.
#define QB_VRPS_PER_PIECE 4
#define QB_REQUEST_HEADER_BYTES 112
#define QB_PIECE_BYTES 464

// Modes (engineSetMode's type).
#define QB_ENGINE_MODE_START 1
#define QB_ENGINE_MODE_NOTIFY 4
#define QB_ENGINE_MODE_STOP 5
#define QB_ENGINE_MODE_STOP_FINAL 6
#define QB_ENGINE_MODE_WIPE 7
#define QB_ENGINE_MODE_NONE 8

// The entries of QB_ENGINE_INTERFACE. engine is the interface's engine object.
// Always 1 (the request is the engine's from now on); 0 only when the spin flag could not be taken
// above DISPATCH_LEVEL.
ULONG engineSubmit(PVOID engine, PQB_HOST_REQUEST request);
ULONG engineCompleteVrp(PVOID engine, PQB_VRP vrp);
// 1 when the slot is attached afterwards (also when it already was).
ULONG engineAttachDisk(PVOID engine, ULONG slot, PQB_ATTACH_RECORD record);
// Detaches exactly `slot`; `identifier`, when given, must be that slot's. 1 when it was attached.
ULONG engineDetachDisk(PVOID engine, ULONG slot, PANSI_STRING identifier, ULONG argument);
// 1 when the type is known.
ULONG engineSetMode(PVOID engine, ULONG value, ULONG type);

typedef ULONG (*PQB_ENGINE_ATTACH)(PVOID engine, ULONG slot, PQB_ATTACH_RECORD record);
typedef ULONG (*PQB_ENGINE_COMPLETE_VRP)(PVOID engine, PQB_VRP vrp);

// Creates the engine from the configuration and fills the interface table. Refuses with
// STATUS_INVALID_PARAMETER an L1 size below one line or more than 4 bits for the disk index (-1 is
// taken as 4 and written back); STATUS_INSUFFICIENT_RESOURCES when the object, its journal, its spin
// flag or its first chunk cannot be had (nothing is left allocated). PASSIVE_LEVEL.
NTSTATUS createEngine(PQB_ENGINE_INTERFACE iface, PQB_ENGINE_CONFIG config, PCQB_ENGINE_ENV env);
// Frees the engine and clears the interface table. STATUS_DEVICE_BUSY (and nothing changes) while
// any VRP, piece or host request is still in the engine: its lines may still be in use. The caller
// has stopped submitting. PASSIVE_LEVEL.
NTSTATUS destroyEngine(PQB_ENGINE_INTERFACE iface);
