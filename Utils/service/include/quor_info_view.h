// The cache service's shared records: the status record QUOR_INFO_VIEW that the service publishes
// in a named page-file mapping under its named mutex, and the pipe message header
// QUOR_SVC_MSG_HEADER of the request and notification pipes. The service writes the status record;
// the disk manager library reads it and sends the request messages.
//
// All integers are little-endian. Offsets are fixed by the format and checked below; nothing relies
// on the compiler's padding.
#pragma once

#include "public.h"
#include "windows.h"

#include <cstddef>

// ---- Named objects (global namespace) ----
#define QUOR_INFO_VIEW_MUTEX_NAME L"Global\\{E1682B5C-169B-44ba-9BED-1DBCCF77D0A0}"
#define QUOR_INFO_VIEW_MAPPING_NAME L"Global\\{12792B86-21A2-4e79-B33A-2EA273191A23}"
// Guests and anonymous denied, authenticated users synchronise, administrators everything.
#define QUOR_INFO_VIEW_MUTEX_SDDL L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GX;;;AU)(A;OICI;GA;;;BA)"
// Guests and anonymous denied, authenticated users read, administrators everything.
#define QUOR_INFO_VIEW_MAPPING_SDDL L"D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GR;;;AU)(A;OICI;GA;;;BA)"

#define QUOR_REQUEST_PIPE_NAME L"\\\\.\\pipe\\{C59BB866-BE3D-4879-961A-781AC326122F}"
#define QUOR_NOTIFICATION_PIPE_NAME L"\\\\.\\pipe\\{A5D13551-0AB2-4181-A346-68D80C0034D0}"

// ---- Service status (QUOR_INFO_VIEW.ulServiceStatus) ----
#define QUOR_SVC_STATUS_INVALID 0         // a core status the service does not know
#define QUOR_SVC_STATUS_NOT_WORKING 1     // the driver information request failed
#define QUOR_SVC_STATUS_STOPPED 2         // core status 1
#define QUOR_SVC_STATUS_STOPPED_BY_USER 3 // a pending delayed start (core status 0x101, 0x102)
#define QUOR_SVC_STATUS_STARTED 4         // core status 2 or 4: running without the NVC
#define QUOR_SVC_STATUS_STARTED_NVC 5     // core status 3 or 5: running with the NVC
#define QUOR_SVC_STATUS_UNKNOWN 6         // before the first update

// ---- Pipe messages ----
#define QUOR_SVC_MSG_MAGIC "QUOR"
#define QUOR_SVC_MSG_MAX 128         // a whole message
#define QUOR_SVC_MSG_MAX_PAYLOAD 112 // what senders accept; the receiver takes 1 to 111
#define QUOR_SVC_TAG_GUI "QGUI"
#define QUOR_SVC_TAG_SERVICE "QSVC"
#define QUOR_SVC_TAG_TASK "QTSK"

typedef struct _QUOR_SVC_MSG_HEADER
{
    CHAR magic[4];    // "QUOR"
    ULONG length;     // payload bytes, its NUL included
    CHAR sender[4];   // "QGUI" or "QSVC"
    CHAR receiver[4]; // "QSVC" or "QTSK"
} QUOR_SVC_MSG_HEADER, *PQUOR_SVC_MSG_HEADER;
static_assert(sizeof(QUOR_SVC_MSG_HEADER) == 16);
static_assert(offsetof(QUOR_SVC_MSG_HEADER, length) == 4 && offsetof(QUOR_SVC_MSG_HEADER, sender) == 8 &&
              offsetof(QUOR_SVC_MSG_HEADER, receiver) == 12);

// ---- The status record ----
#define QUOR_INFO_VIEW_MAGIC "QUOR"
#define QUOR_INFO_VIEW_VERSION 2
#define QUOR_INFO_VIEW_DEVICES 32
#define QUOR_INFO_VIEW_DUMP_AREAS 4
#define QUOR_NVC_MAP_ENTRY_SIZE 64
#define QUOR_NVC_MAP_ENTRIES 4

#pragma pack(push, 1)
typedef struct _QUOR_DUMP_AREA
{
    ULONGLONG firstLba;
    ULONG sectorCount;
} QUOR_DUMP_AREA, *PQUOR_DUMP_AREA;
#pragma pack(pop)
static_assert(sizeof(QUOR_DUMP_AREA) == 12 && offsetof(QUOR_DUMP_AREA, sectorCount) == 8);

typedef struct _QUOR_INFO_VIEW_DEVICE
{
    QB_DEVICE_INFO info;
    UCHAR reserved496[8];
} QUOR_INFO_VIEW_DEVICE, *PQUOR_INFO_VIEW_DEVICE;
static_assert(sizeof(QUOR_INFO_VIEW_DEVICE) == 504 && offsetof(QUOR_INFO_VIEW_DEVICE, reserved496) == 496);

// The NVC bytes the record carries: three status bytes of the NVC map, a zero, and the map's four
// entries (map bytes 256-511).
typedef struct _QUOR_NVC_EXTRACT
{
    UCHAR ucNvcStatus;  // map byte 15
    UCHAR ucQbrStatus;  // map byte 77
    UCHAR ucCoreStatus; // map byte 78
    UCHAR ucZero;
    UCHAR entries[QUOR_NVC_MAP_ENTRIES][QUOR_NVC_MAP_ENTRY_SIZE];
} QUOR_NVC_EXTRACT, *PQUOR_NVC_EXTRACT;
static_assert(sizeof(QUOR_NVC_EXTRACT) == 260 && offsetof(QUOR_NVC_EXTRACT, entries) == 4);

// The slots of the NVC configuration. Two writers fill them: from the NVC map (block size, data
// size, ways, flags) and from the engine's configuration (its bytes 0-23 as they stand), whichever
// ran last.
typedef struct _QUOR_NVC_CONFIG
{
    UCHAR head[8];    // engine configuration bytes 0-7
    USHORT usBlockKb; // block (line) size in KB
    USHORT usReserved10;
    ULONG ulNvcMb; // NVC data size in MB
    USHORT usWays;
    USHORT usReserved18;
    ULONG ulFlags; // NVC map flags, or the engine flags
} QUOR_NVC_CONFIG, *PQUOR_NVC_CONFIG;
static_assert(sizeof(QUOR_NVC_CONFIG) == 24 && offsetof(QUOR_NVC_CONFIG, usBlockKb) == 8 &&
              offsetof(QUOR_NVC_CONFIG, ulNvcMb) == 12 && offsetof(QUOR_NVC_CONFIG, usWays) == 16 &&
              offsetof(QUOR_NVC_CONFIG, ulFlags) == 20);

// Sums of the engine statistics over the life of the service process.
typedef struct _QUOR_STATISTICS
{
    UCHAR ucValid; // 1 once the first statistics were taken
    UCHAR reserved1[7];
    ULONGLONG sums[5];
    ULONGLONG l1Hits;
    ULONGLONG l2Hits;
} QUOR_STATISTICS, *PQUOR_STATISTICS;
static_assert(sizeof(QUOR_STATISTICS) == 64 && offsetof(QUOR_STATISTICS, sums) == 8 &&
              offsetof(QUOR_STATISTICS, l1Hits) == 48 && offsetof(QUOR_STATISTICS, l2Hits) == 56);

// Bytes 276-279: the reader lists the devices through the driver while byte 0 is 2 or more and
// bit 1 of byte 3 is clear, which is what the service writes.
#define QUOR_INFO_VIEW_LAYOUT_0 2
#define QUOR_INFO_VIEW_LAYOUT_1 1

#define QUOR_INFO_VIEW_CREATED_MARK (-1) // at offset 400 from the record's creation
#define QUOR_INFO_VIEW_TAIL_MARK (-2)

typedef struct _QUOR_INFO_VIEW
{
    CHAR magic[4];         // "QUOR"; 0 until the first update
    ULONG ulTick;          // GetTickCount of the last update
    ULONG ulVersion;       // QUOR_INFO_VIEW_VERSION
    ULONG ulServiceStatus; // QUOR_SVC_STATUS_
    QUOR_NVC_EXTRACT nvc;
    UCHAR layout[4]; // QUOR_INFO_VIEW_LAYOUT_0, _1, 0, 0
    ULONG ulDriverVersion;
    ULONG ulInterfaceVersion;
    UCHAR reserved288[12];
    ULONG ulFeatures;
    ULONG ulCoreStatus; // as the driver reported it
    UCHAR reserved308[4];
    QUOR_NVC_CONFIG nvcConfig;
    QUOR_STATISTICS statistics;
    LONG lCreatedMark; // QUOR_INFO_VIEW_CREATED_MARK
    UCHAR reserved404[2052];
    ULONG ulDeviceCount; // 0: the service fills no device slot
    UCHAR reserved2460[4];
    QUOR_INFO_VIEW_DEVICE devices[QUOR_INFO_VIEW_DEVICES];
    QUOR_DUMP_AREA dumpAreas[QUOR_INFO_VIEW_DUMP_AREAS];
    LONG lTailMark; // QUOR_INFO_VIEW_TAIL_MARK
    UCHAR tail[24];
    UCHAR reserved18668[4];
} QUOR_INFO_VIEW, *PQUOR_INFO_VIEW;
static_assert(sizeof(QUOR_INFO_VIEW) == 18672);
static_assert(offsetof(QUOR_INFO_VIEW, ulTick) == 4 && offsetof(QUOR_INFO_VIEW, ulVersion) == 8 &&
              offsetof(QUOR_INFO_VIEW, ulServiceStatus) == 12 && offsetof(QUOR_INFO_VIEW, nvc) == 16);
static_assert(offsetof(QUOR_INFO_VIEW, layout) == 276 && offsetof(QUOR_INFO_VIEW, ulDriverVersion) == 280 &&
              offsetof(QUOR_INFO_VIEW, ulInterfaceVersion) == 284 &&
              offsetof(QUOR_INFO_VIEW, ulFeatures) == 300 && offsetof(QUOR_INFO_VIEW, ulCoreStatus) == 304);
static_assert(offsetof(QUOR_INFO_VIEW, nvcConfig) == 312 && offsetof(QUOR_INFO_VIEW, statistics) == 336 &&
              offsetof(QUOR_INFO_VIEW, lCreatedMark) == 400);
static_assert(offsetof(QUOR_INFO_VIEW, ulDeviceCount) == 2456 && offsetof(QUOR_INFO_VIEW, devices) == 2464 &&
              offsetof(QUOR_INFO_VIEW, dumpAreas) == 18592 && offsetof(QUOR_INFO_VIEW, lTailMark) == 18640 &&
              offsetof(QUOR_INFO_VIEW, tail) == 18644 && offsetof(QUOR_INFO_VIEW, reserved18668) == 18668);
