// Records the driver shares with user mode, byte for byte.
//
// Every record here crosses the boundary between the driver and its user-mode clients (the driver
// control library, the service), so its layout is fixed: each has a static_assert on its size and on
// the offsets its format names. Nothing in this header depends on the kernel; user mode includes it
// as it stands.
#pragma once

#include "ntdef.h"

#include <cstddef>

// Local time as eight packed BCD bytes (high nibble tens, low nibble units), in this order. Read as
// one little-endian u64 the century is the lowest byte.
typedef struct _QB_BCD_TIME
{
    UCHAR century;    // year / 100
    UCHAR year;       // year % 100
    UCHAR month;      // 1-12
    UCHAR day;        // 1-31
    UCHAR hour;       // 0-23
    UCHAR minute;     // 0-59
    UCHAR second;     // 0-59
    UCHAR hundredths; // milliseconds / 10
} QB_BCD_TIME, *PQB_BCD_TIME;
static_assert(sizeof(QB_BCD_TIME) == 8);
static_assert(offsetof(QB_BCD_TIME, hundredths) == 7);

#define QB_TRACE_ENTRY_COUNT 512
#define QB_TRACE_ENTRY_SIZE 256

// One VRP of the device I/O layer as it ended: its result, the VRP, the SCSI request block it was
// sent as and the sense data, as raw bytes (user mode has neither type). Bytes not named are zero.
typedef struct _QB_VRP_TRACE_ENTRY
{
    LONG sequence;      // the entry's index is sequence modulo QB_TRACE_ENTRY_COUNT
    ULONG result;       // SRB status << 8 | SCSI status
    LONG requestStatus; // of the framework request
    UCHAR srbStatus;    // as first recorded
    UCHAR zero1[3];
    UCHAR vrp[64]; // QB_VRP
    UCHAR zero2[16];
    UCHAR srb[88]; // SCSI_REQUEST_BLOCK
    UCHAR zero3[8];
    UCHAR sense[18];
    UCHAR zero4[6];
    QB_BCD_TIME time;
    UCHAR zero5[32];
} QB_VRP_TRACE_ENTRY, *PQB_VRP_TRACE_ENTRY;
static_assert(sizeof(QB_VRP_TRACE_ENTRY) == QB_TRACE_ENTRY_SIZE);
static_assert(offsetof(QB_VRP_TRACE_ENTRY, result) == 4 && offsetof(QB_VRP_TRACE_ENTRY, requestStatus) == 8 &&
              offsetof(QB_VRP_TRACE_ENTRY, srbStatus) == 12 && offsetof(QB_VRP_TRACE_ENTRY, vrp) == 16 &&
              offsetof(QB_VRP_TRACE_ENTRY, srb) == 96 && offsetof(QB_VRP_TRACE_ENTRY, sense) == 192 &&
              offsetof(QB_VRP_TRACE_ENTRY, time) == 216);

// The VRP trace ring, returned whole to clients. The device I/O layer writes the entries.
typedef struct _QB_TRACE_RING
{
    LONG lastSequence; // -1 while no entry was written
    ULONG entryCount;  // QB_TRACE_ENTRY_COUNT
    ULONG entrySize;   // QB_TRACE_ENTRY_SIZE
    ULONG reserved;
    QB_VRP_TRACE_ENTRY entries[QB_TRACE_ENTRY_COUNT];
} QB_TRACE_RING, *PQB_TRACE_RING;
static_assert(sizeof(QB_TRACE_RING) == 0x20010);
static_assert(offsetof(QB_TRACE_RING, entries) == 16);

// The control device's operations are device I/O control codes of two device types.
#define QB_DEVICE_TYPE_CONTROL 0xCB4F
#define QB_DEVICE_TYPE_ENGINE 0xCB63

// Answers STATUS_SUCCESS with no data; it carries no buffer.
#define QB_IOCTL_NOP 0xCB4F2003

// The first 16 bytes of every buffer exchanged with the control device.
typedef struct _QB_IOCTL_HEADER
{
    CHAR signature[8]; // "$QuorBI$", no terminator
    ULONG status;      // written by the driver: one of the QB_IOCTL_STATUS_ words
    ULONG reserved;
} QB_IOCTL_HEADER, *PQB_IOCTL_HEADER;
static_assert(sizeof(QB_IOCTL_HEADER) == 16);
static_assert(offsetof(QB_IOCTL_HEADER, status) == 8);

#define QB_IOCTL_SIGNATURE "$QuorBI$"

// Status words of the header; a word whose low byte has bit 7 set is a failure.
#define QB_IOCTL_STATUS_SUCCESS 1
#define QB_IOCTL_STATUS_CANCELLED 2
#define QB_IOCTL_STATUS_INVALID_SIZE 130
#define QB_IOCTL_STATUS_NO_DEVICE 131
#define QB_IOCTL_STATUS_INVALID_STATE 132
#define QB_IOCTL_STATUS_FAILED 133
#define QB_IOCTL_STATUS_REFUSED 134
#define QB_IOCTL_STATUS_INVALID_PARAMETER 135
#define QB_IOCTL_STATUS_CONFIG_FAILED 136
#define QB_IOCTL_STATUS_TENTATIVE_NOT_FOUND 137
#define QB_IOCTL_STATUS_TIMEOUT 255

// Event types a client can wait for.
#define QB_EVENT_STATUS_CHANGED 1
#define QB_EVENT_DEVICE_CHANGED 2

// A wait for a driver event, and its cancellation.
typedef struct _QB_EVENT_REQUEST
{
    QB_IOCTL_HEADER header;
    ULONG Type;    // 0-7
    ULONG Timeout; // seconds, 0 = no limit; counted down in the pending request's own buffer
    ULONGLONG Tag; // waits are matched by Type and Tag
} QB_EVENT_REQUEST, *PQB_EVENT_REQUEST;
static_assert(sizeof(QB_EVENT_REQUEST) == 32);
static_assert(offsetof(QB_EVENT_REQUEST, Type) == 16 && offsetof(QB_EVENT_REQUEST, Timeout) == 20 &&
              offsetof(QB_EVENT_REQUEST, Tag) == 24);

// ---------------------------------------------------------------------------------------------
// The request protocol of the control device. Layouts are packed to 4 so that the 32-bit clients
// see the same offsets as the 64-bit driver.

#define QB_DRIVER_VERSION 0x02000181
#define QB_INTERFACE_VERSION 0x02000000

// Control codes. Type 0xCB4F is served by the driver itself, type 0xCB63 by the cache engine.
#define QB_IOCTL_WAIT_EVENT 0xCB4FE018
#define QB_IOCTL_CANCEL_EVENT 0xCB4FE01C
#define QB_IOCTL_GET_DRIVER_INFO 0xCB4FE020
#define QB_IOCTL_GET_DEVICES_INFO 0xCB4FE024
#define QB_IOCTL_START 0xCB4FE028
#define QB_IOCTL_STOP 0xCB4FE02C
#define QB_IOCTL_ADD_DEVICE 0xCB4FE030
#define QB_IOCTL_REMOVE_DEVICE 0xCB4FE034
#define QB_IOCTL_READ_TRACE 0xCB4FE040
#define QB_IOCTL_DUMP_DEVICES 0xCB4FE044
#define QB_IO_PARAMETER_COMMUNICATION 0xCB4FE048
#define QB_IOCTL_UI_FINISH_NOTIFY 0xCB4FE04C
#define QB_IOCTL_GET_CONFIG_AND_STATS 0xCB632040
#define QB_IOCTL_READ_NVC_MAP 0xCB632044
#define QB_IOCTL_SET_QBR_PARAMETER 0xCB632048
#define QB_IOCTL_READ_ERROR_LOG 0xCB63204C
#define QB_IOCTL_GET_COUNTERS 0xCB632064
#define QB_IOCTL_NOTIFY_FIXED_AREA 0xCB632068
#define QB_IOCTL_RESIZE_L1 0xCB63206C // built inside the driver only; refused from user mode
#define QB_IOCTL_FLUSH 0xCB63E050
#define QB_IOCTL_BOOT_COMPLETE 0xCB63E054
#define QB_IOCTL_START_WB2WT 0xCB63E058
#define QB_IOCTL_FORCE_VOLATILE 0xCB63E05C
#define QB_IOCTL_CHECK_SLOT 0xCB63E060
#define QB_IOCTL_DUMP_ENGINE 0xCB63E07C

namespace qb_public_detail
{
// type << 16 | access << 14 | function << 2 | method
constexpr ULONG ctlCode(ULONG type, ULONG function, ULONG method, ULONG access)
{
    return (type << 16) | (access << 14) | (function << 2) | method;
}
} // namespace qb_public_detail
static_assert(QB_IOCTL_NOP == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x800, 3, 0));
static_assert(QB_IOCTL_WAIT_EVENT == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x806, 0, 3));
static_assert(QB_IOCTL_CANCEL_EVENT == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x807, 0, 3));
static_assert(QB_IOCTL_GET_DRIVER_INFO == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x808, 0, 3));
static_assert(QB_IOCTL_GET_DEVICES_INFO == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x809, 0, 3));
static_assert(QB_IOCTL_START == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x80A, 0, 3));
static_assert(QB_IOCTL_STOP == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x80B, 0, 3));
static_assert(QB_IOCTL_ADD_DEVICE == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x80C, 0, 3));
static_assert(QB_IOCTL_REMOVE_DEVICE == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x80D, 0, 3));
static_assert(QB_IOCTL_READ_TRACE == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x810, 0, 3));
static_assert(QB_IOCTL_DUMP_DEVICES == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x811, 0, 3));
static_assert(QB_IO_PARAMETER_COMMUNICATION ==
              qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x812, 0, 3));
static_assert(QB_IOCTL_UI_FINISH_NOTIFY == qb_public_detail::ctlCode(QB_DEVICE_TYPE_CONTROL, 0x813, 0, 3));
static_assert(QB_IOCTL_GET_CONFIG_AND_STATS == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x810, 0, 0));
static_assert(QB_IOCTL_READ_NVC_MAP == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x811, 0, 0));
static_assert(QB_IOCTL_SET_QBR_PARAMETER == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x812, 0, 0));
static_assert(QB_IOCTL_READ_ERROR_LOG == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x813, 0, 0));
static_assert(QB_IOCTL_GET_COUNTERS == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x819, 0, 0));
static_assert(QB_IOCTL_NOTIFY_FIXED_AREA == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x81A, 0, 0));
static_assert(QB_IOCTL_RESIZE_L1 == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x81B, 0, 0));
static_assert(QB_IOCTL_FLUSH == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x814, 0, 3));
static_assert(QB_IOCTL_BOOT_COMPLETE == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x815, 0, 3));
static_assert(QB_IOCTL_START_WB2WT == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x816, 0, 3));
static_assert(QB_IOCTL_FORCE_VOLATILE == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x817, 0, 3));
static_assert(QB_IOCTL_CHECK_SLOT == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x818, 0, 3));
static_assert(QB_IOCTL_DUMP_ENGINE == qb_public_detail::ctlCode(QB_DEVICE_TYPE_ENGINE, 0x81F, 0, 3));

// Event types: 3 and 4 are answered at once, 0 and 5-7 are never signalled by this driver.
#define QB_EVENT_TYPE_COUNT 8

#pragma pack(push, 4)

// QB_IOCTL_GET_DRIVER_INFO: the client chooses the length (at least the base); the driver fills
// the sections that fit whole, each with its size and number, and leaves the rest as sent.
#define QB_DRIVER_INFO_BASE_LENGTH 32
#define QB_DRIVER_INFO_SECTION1_LENGTH 68
#define QB_DRIVER_INFO_SECTION2_LENGTH 228
#define QB_DRIVER_INFO_SECTION3_LENGTH 468
#define QB_DRIVER_INFO_SECTION1_SIZE 36
#define QB_DRIVER_INFO_SECTION2_SIZE 160
#define QB_DRIVER_INFO_SECTION3_SIZE 240
#define QB_DRIVER_INFO_HEADER_LENGTH 16 // the constant at offset 20: the length of the header

// ulFeatures
#define QB_FEATURE_BASE 0x04000000
#define QB_FEATURE_ALWAYS 0x200
#define QB_FEATURE_SECTION1 0x10000
#define QB_FEATURE_SECTION2 0x20000
#define QB_FEATURE_SECTION3 0x40000
#define QB_FEATURE_DETECTS_BOOT_COMPLETE 0x100 // never set by this driver
#define QB_FEATURE_IDENTIFY_METHOD_E 0xE00000

// ulCoreStatus
#define QB_CORE_STATUS_STOPPED 1
#define QB_CORE_STATUS_STARTED 2
#define QB_CORE_STATUS_DELAYED 0x101
#define QB_CORE_STATUS_DELAYED_L1 0x102

typedef struct _QB_DRIVER_INFO
{
    CHAR signature[8];
    ULONG ulDriverVersion; // in place of the status word
    ULONG ulInterfaceVersion;
    ULONG ulFeatures;
    ULONG ulHeaderLength; // QB_DRIVER_INFO_HEADER_LENGTH
    ULONG ulCoreStatus;
    // Section 1
    ULONG section1Size; // QB_DRIVER_INFO_SECTION1_SIZE
    ULONG section1Number;
    ULONG Value;
    ULONG s3s4DetectionWait; // 0
    ULONG reserved44[2];
    ULONG presentSlots;  // bit n: a filter device holds slot n
    ULONG attachedSlots; // bit n: slot n is attached to the engine
    ULONG engineSlots;   // the engine's own mask
    // Section 2
    ULONG section2Size; // QB_DRIVER_INFO_SECTION2_SIZE
    ULONG section2Number;
    ULONG reserved72;
    ULONG Value2;
    ULONG reserved80;
    ULONG engineReported;
    ULONG engineSlots2;
    ULONG reserved92[4];
    ULONG requestCounters[5];
    ULONG specialSlot; // 1 << slot, or 0
    ULONG reserved132; // as sent
    ULONGLONG enginePairs[4][2];
    ULONG Value4;
    ULONG flags_override_bit;
    ULONG flags_override;
    ULONG l1Kb;
    ULONG Value3;
    ULONG reserved220;
    // Section 3
    ULONG section3Size; // QB_DRIVER_INFO_SECTION3_SIZE
    ULONG section3Number;
    ULONG reserved232[36];
    ULONG cancelledControlRequests;
    ULONG cancelledHostRequests;
    ULONG currentL1Kb;
    ULONG delayLeft; // seconds
    ULONG reserved392[19];
} QB_DRIVER_INFO, *PQB_DRIVER_INFO;
static_assert(sizeof(QB_DRIVER_INFO) == QB_DRIVER_INFO_SECTION3_LENGTH);
static_assert(offsetof(QB_DRIVER_INFO, ulDriverVersion) == 8 && offsetof(QB_DRIVER_INFO, ulFeatures) == 16);
static_assert(offsetof(QB_DRIVER_INFO, ulHeaderLength) == 20 && offsetof(QB_DRIVER_INFO, ulCoreStatus) == 24);
static_assert(offsetof(QB_DRIVER_INFO, section1Size) == 28 && offsetof(QB_DRIVER_INFO, Value) == 36);
static_assert(offsetof(QB_DRIVER_INFO, s3s4DetectionWait) == 40 &&
              offsetof(QB_DRIVER_INFO, presentSlots) == 52);
static_assert(offsetof(QB_DRIVER_INFO, attachedSlots) == 56 && offsetof(QB_DRIVER_INFO, engineSlots) == 60);
static_assert(offsetof(QB_DRIVER_INFO, section2Size) == 64 && offsetof(QB_DRIVER_INFO, Value2) == 76);
static_assert(offsetof(QB_DRIVER_INFO, engineReported) == 84 && offsetof(QB_DRIVER_INFO, engineSlots2) == 88);
static_assert(offsetof(QB_DRIVER_INFO, requestCounters) == 108 &&
              offsetof(QB_DRIVER_INFO, specialSlot) == 128);
static_assert(offsetof(QB_DRIVER_INFO, enginePairs) == 136 && offsetof(QB_DRIVER_INFO, Value4) == 200);
static_assert(offsetof(QB_DRIVER_INFO, flags_override_bit) == 204 && offsetof(QB_DRIVER_INFO, l1Kb) == 212);
static_assert(offsetof(QB_DRIVER_INFO, Value3) == 216 && offsetof(QB_DRIVER_INFO, section3Size) == 224);
static_assert(offsetof(QB_DRIVER_INFO, cancelledControlRequests) == 376 &&
              offsetof(QB_DRIVER_INFO, cancelledHostRequests) == 380);
static_assert(offsetof(QB_DRIVER_INFO, currentL1Kb) == 384 && offsetof(QB_DRIVER_INFO, delayLeft) == 388);

// A cacheable region of a disk as clients give and read it.
#define QB_REGION_NONE 0xFFFFFFFF
typedef struct _QB_REGION
{
    ULONGLONG start; // first LBA
    ULONGLONG end;   // LBA behind the region
    ULONG reserved;
    ULONG type; // region flags; QB_REGION_NONE: no region
} QB_REGION, *PQB_REGION;
static_assert(sizeof(QB_REGION) == 24 && offsetof(QB_REGION, end) == 8 && offsetof(QB_REGION, type) == 20);

// devFlags of QB_DEVICE_INFO
#define QB_DEVFLAG_PRESENT 0x04000000 // always set
#define QB_DEVFLAG_NVC_CAPABLE 0x10
#define QB_DEVFLAG_BUS_OTHER_80 0x80 // absent disk stored with OFlags 0x800000 or 0x1000000
#define QB_DEVFLAG_BUS_USB 0x100
#define QB_DEVFLAG_BUS_SD 0x200
#define QB_DEVFLAG_BUS_ATA 0x400
#define QB_DEVFLAG_BUS_SCSI 0x800
#define QB_DEVFLAG_REMOVABLE_MEDIUM 0x1000
#define QB_DEVFLAG_REMOVABLE_DEVICE 0x2000
#define QB_DEVFLAG_NO_MEDIUM 0x4000
#define QB_DEVFLAG_PAGING_FILE 0x100000
#define QB_DEVFLAG_HIBERNATION_FILE 0x200000
#define QB_DEVFLAG_DUMP_FILE 0x400000
#define QB_DEVFLAG_REMOVED 0x08000000
#define QB_DEVFLAG_IN_CACHE_MAP 0x20000000
#define QB_DEVFLAG_NVC_DEVICE 0x80000000 // never set by this driver

#define QB_DEVICE_IDENTIFIER_SIZE 128
#define QB_DEVICE_ABSENT (-1) // osiNumber of a configured disk that is not present
#define QB_MAX_DEVICE_RECORDS 32

// One disk of the devices list.
typedef struct _QB_DEVICE_INFO
{
    LONG osiNumber; // slot 0-15, QB_DEVICE_ABSENT
    ULONG devFlags;
    ULONGLONG lastLba;
    QB_REGION regions[4];
    UCHAR reserved112[240];
    ULONG blockSize;
    ULONG identifierLength; // the identifier's full length, may exceed QB_DEVICE_IDENTIFIER_SIZE
    CHAR identifier[QB_DEVICE_IDENTIFIER_SIZE];
    UCHAR reserved488[8];
} QB_DEVICE_INFO, *PQB_DEVICE_INFO;
static_assert(sizeof(QB_DEVICE_INFO) == 496);
static_assert(offsetof(QB_DEVICE_INFO, devFlags) == 4 && offsetof(QB_DEVICE_INFO, lastLba) == 8);
static_assert(offsetof(QB_DEVICE_INFO, regions) == 16 && offsetof(QB_DEVICE_INFO, blockSize) == 352);
static_assert(offsetof(QB_DEVICE_INFO, identifierLength) == 356 &&
              offsetof(QB_DEVICE_INFO, identifier) == 360);

// QB_IOCTL_GET_DEVICES_INFO: `count` carries the capacity in and the number of records out; the
// buffer is QB_DEVICES_INFO_LENGTH(capacity) bytes or more.
typedef struct _QB_DEVICES_INFO_HEADER
{
    CHAR signature[8];
    ULONG count;
    ULONG reserved;
} QB_DEVICES_INFO_HEADER, *PQB_DEVICES_INFO_HEADER;
static_assert(sizeof(QB_DEVICES_INFO_HEADER) == 16 && offsetof(QB_DEVICES_INFO_HEADER, count) == 8);
#define QB_DEVICES_INFO_LENGTH(capacity) (16ull + 496ull * (ULONGLONG)(capacity))

typedef struct _QB_DEVICES_INFO
{
    QB_DEVICES_INFO_HEADER header;
    QB_DEVICE_INFO devices[QB_MAX_DEVICE_RECORDS];
} QB_DEVICES_INFO, *PQB_DEVICES_INFO;
static_assert(sizeof(QB_DEVICES_INFO) == 15888 && offsetof(QB_DEVICES_INFO, devices) == 16);

// QB_IOCTL_START. Only a main-memory start (both slots -1) is served.
typedef struct _QB_START_REQUEST
{
    QB_IOCTL_HEADER header;
    LONG osiNumber; // slot of a cache device, -1 none
    ULONG uniqueId;
    LONG FixedNum; // slot of the boot disk, -1 none
    ULONG BitsHdd;
} QB_START_REQUEST, *PQB_START_REQUEST;
static_assert(sizeof(QB_START_REQUEST) == 32 && offsetof(QB_START_REQUEST, osiNumber) == 16);
static_assert(offsetof(QB_START_REQUEST, uniqueId) == 20 && offsetof(QB_START_REQUEST, FixedNum) == 24 &&
              offsetof(QB_START_REQUEST, BitsHdd) == 28);

// QB_IOCTL_ADD_DEVICE: regions of type QB_REGION_NONE are skipped.
typedef struct _QB_ADD_DEVICE_REQUEST
{
    QB_IOCTL_HEADER header;
    ULONG osiNumber;
    ULONG reserved;
    QB_REGION regions[4];
} QB_ADD_DEVICE_REQUEST, *PQB_ADD_DEVICE_REQUEST;
static_assert(sizeof(QB_ADD_DEVICE_REQUEST) == 120 && offsetof(QB_ADD_DEVICE_REQUEST, osiNumber) == 16 &&
              offsetof(QB_ADD_DEVICE_REQUEST, regions) == 24);

// QB_IOCTL_REMOVE_DEVICE: a present disk by slot, or an absent configured one (slot -1) by its
// identifier; the identifier must match exactly, letter case included.
#define QB_REMOVE_IDENTIFIER_SIZE 136
typedef struct _QB_REMOVE_DEVICE_REQUEST
{
    QB_IOCTL_HEADER header;
    LONG osiNumber;
    ULONG identifierLength; // low 16 bits, at most QB_REMOVE_IDENTIFIER_SIZE
    CHAR identifier[QB_REMOVE_IDENTIFIER_SIZE];
} QB_REMOVE_DEVICE_REQUEST, *PQB_REMOVE_DEVICE_REQUEST;
static_assert(sizeof(QB_REMOVE_DEVICE_REQUEST) == 160 && offsetof(QB_REMOVE_DEVICE_REQUEST, osiNumber) == 16);
static_assert(offsetof(QB_REMOVE_DEVICE_REQUEST, identifierLength) == 20 &&
              offsetof(QB_REMOVE_DEVICE_REQUEST, identifier) == 24);

// QB_IOCTL_READ_TRACE and QB_IOCTL_DUMP_ENGINE: the data follows the 64 bytes. A client that offers
// less than the size needed learns it (status 1, no copy) and asks again.
#define QB_SNAPSHOT_KIND_TRACE 0    // the VRP trace ring, sizeof(QB_TRACE_RING)
#define QB_SNAPSHOT_KIND_NO_DATA 32 // known kind of 64 bytes that this driver never holds (132)
#define QB_SNAPSHOT_KIND_NO_DATA_SIZE 64
#define QB_ENGINE_DUMP_SIZE 14472 // the engine object, beginning with "$COREEXT"
typedef struct _QB_SNAPSHOT_REQUEST
{
    QB_IOCTL_HEADER header;
    ULONGLONG sizeOffered; // bytes of data the client has room for
    ULONGLONG sizeNeeded;  // written by the driver
    ULONG kind;
    ULONG reserved36;
    QB_BCD_TIME time; // of the copy
    ULONGLONG copied; // non-zero once data was copied
    ULONGLONG reserved56;
    // data from here
} QB_SNAPSHOT_REQUEST, *PQB_SNAPSHOT_REQUEST;
static_assert(sizeof(QB_SNAPSHOT_REQUEST) == 64 && offsetof(QB_SNAPSHOT_REQUEST, sizeOffered) == 16);
static_assert(offsetof(QB_SNAPSHOT_REQUEST, sizeNeeded) == 24 && offsetof(QB_SNAPSHOT_REQUEST, kind) == 32);
static_assert(offsetof(QB_SNAPSHOT_REQUEST, time) == 40 && offsetof(QB_SNAPSHOT_REQUEST, copied) == 48);

typedef struct _QB_TRACE_SNAPSHOT
{
    QB_SNAPSHOT_REQUEST request;
    QB_TRACE_RING ring;
} QB_TRACE_SNAPSHOT, *PQB_TRACE_SNAPSHOT;
static_assert(sizeof(QB_TRACE_SNAPSHOT) == 64 + 0x20010 && offsetof(QB_TRACE_SNAPSHOT, ring) == 64);

typedef struct _QB_ENGINE_DUMP
{
    QB_SNAPSHOT_REQUEST request;
    UCHAR engine[QB_ENGINE_DUMP_SIZE];
} QB_ENGINE_DUMP, *PQB_ENGINE_DUMP;
static_assert(sizeof(QB_ENGINE_DUMP) == 64 + 14472 && offsetof(QB_ENGINE_DUMP, engine) == 64);

// QB_IOCTL_DUMP_DEVICES: `count` carries the capacity in (at most 16 are served) and the number of
// filter devices out; the buffer holds QB_DIAG_LIST_LENGTH(capacity) bytes.
#define QB_DIAG_MAX_RECORDS 16
typedef struct _QB_DIAG_DEVICE
{
    LONG slot; // -1: a filter device without context
    ULONG reserved4[3];
    ULONG identityWords[6];
    ULONG identifyWords[7];
    ULONG deviceWords[5];
    ULONG moreDeviceWords[2];
    ULONG reserved96[16];
} QB_DIAG_DEVICE, *PQB_DIAG_DEVICE;
static_assert(sizeof(QB_DIAG_DEVICE) == 160 && offsetof(QB_DIAG_DEVICE, identityWords) == 16);
static_assert(offsetof(QB_DIAG_DEVICE, identifyWords) == 40 && offsetof(QB_DIAG_DEVICE, deviceWords) == 68 &&
              offsetof(QB_DIAG_DEVICE, moreDeviceWords) == 88);

typedef struct _QB_DIAG_LIST
{
    QB_IOCTL_HEADER header;
    ULONG count;
    ULONG controlWord; // 0
    UCHAR reserved24[16];
    // QB_DIAG_DEVICE records from here
} QB_DIAG_LIST, *PQB_DIAG_LIST;
static_assert(sizeof(QB_DIAG_LIST) == 40 && offsetof(QB_DIAG_LIST, count) == 16 &&
              offsetof(QB_DIAG_LIST, controlWord) == 20);
#define QB_DIAG_LIST_LENGTH(capacity) (40ull + 160ull * (ULONGLONG)(capacity))

// QB_IO_PARAMETER_COMMUNICATION
#define QB_IO_PARAM_TYPE_GET_CURRENT_L1 1
#define QB_IO_PARAM_TYPE_GET_DELAYED_L1 2
#define QB_IO_PARAM_TYPE_GET_DELAY_REMAINING 3
#define QB_IO_PARAM_TYPE_GET_DELAY 4
#define QB_IO_PARAM_TYPE_GET_DELAY_AT_S4 5
#define QB_IO_PARAM_TYPE_GET_ACTIVE_DISKS 6
#define QB_IO_PARAM_TYPE_GET_MEMORY_KB 7
#define QB_IO_PARAM_TYPE_GET_NOMINAL_MEMORY_KB 8
#define QB_IO_PARAM_TYPE_GET_VALUE 0x101 // to 0x105: Tentative value 1-5
#define QB_IO_PARAM_TYPE_SET_VALUE 0x201 // to 0x205; value -1 deletes it
#define QB_IO_PARAM_TYPE_SET_TENTATIVE_VALUE_1 QB_IO_PARAM_TYPE_SET_VALUE
#define QB_IO_PARAM_TYPE_INVALID_VALUE 0xFFFFFFFF
#define QB_TENTATIVE_VALUE_COUNT 5
typedef struct _QB_PARAMETER_REQUEST
{
    QB_IOCTL_HEADER header;
    ULONG type;
    ULONG value; // in and out
} QB_PARAMETER_REQUEST, *PQB_PARAMETER_REQUEST;
static_assert(sizeof(QB_PARAMETER_REQUEST) == 24 && offsetof(QB_PARAMETER_REQUEST, type) == 16 &&
              offsetof(QB_PARAMETER_REQUEST, value) == 20);

// Counters since the last read (STAT) or since the engine started (LIFE); every counter unsigned.
typedef struct _QB_STAT_BLOCK
{
    CHAR signature[4]; // "STAT" or "LIFE"
    QB_BCD_TIME time;
    ULONG hostRequests;
    ULONG pieces;
    ULONG readRequests;
    ULONGLONG readSectors;
    ULONG readsFromCache;
    ULONG zero36;
    ULONG cachedReadPieces;
    ULONG uncachedReads;
    ULONGLONG uncachedReadBytes;
    ULONG fills;
    ULONG copyOuts;
    ULONGLONG copyOutBytes;
    ULONG zero72[3];
    ULONG writeRequests;
    ULONG fuaWrites;
    ULONGLONG writeSectors;
    ULONG writesFirstHit;
    ULONG zero104;
    ULONG cachedWritePieces;
    ULONG writeThroughs;
    ULONGLONG writeThroughBytes;
    ULONG copyIns;
    ULONGLONG copyInBytes;
    ULONG zero136[6];
    ULONG flushRequests;
    ULONG flushPieces;
    ULONG zero168[9];
    ULONG passThroughs;
    ULONG zero208[4];
    USHORT failed[12]; // failed VRPs by tracker kind, at 224 + 2 x slot of the kind
    ULONG zero248[2];
    ULONG lookupHits;
    ULONG hitDepth[4];
    ULONG zero276[5];
} QB_STAT_BLOCK, *PQB_STAT_BLOCK;
static_assert(sizeof(QB_STAT_BLOCK) == 296);
static_assert(offsetof(QB_STAT_BLOCK, time) == 4 && offsetof(QB_STAT_BLOCK, hostRequests) == 12);
static_assert(offsetof(QB_STAT_BLOCK, pieces) == 16 && offsetof(QB_STAT_BLOCK, readRequests) == 20);
static_assert(offsetof(QB_STAT_BLOCK, readSectors) == 24 && offsetof(QB_STAT_BLOCK, readsFromCache) == 32);
static_assert(offsetof(QB_STAT_BLOCK, zero36) == 36 && offsetof(QB_STAT_BLOCK, cachedReadPieces) == 40);
static_assert(offsetof(QB_STAT_BLOCK, uncachedReads) == 44 &&
              offsetof(QB_STAT_BLOCK, uncachedReadBytes) == 48);
static_assert(offsetof(QB_STAT_BLOCK, fills) == 56 && offsetof(QB_STAT_BLOCK, copyOuts) == 60);
static_assert(offsetof(QB_STAT_BLOCK, copyOutBytes) == 64 && offsetof(QB_STAT_BLOCK, writeRequests) == 84);
static_assert(offsetof(QB_STAT_BLOCK, fuaWrites) == 88 && offsetof(QB_STAT_BLOCK, writeSectors) == 92);
static_assert(offsetof(QB_STAT_BLOCK, writesFirstHit) == 100 && offsetof(QB_STAT_BLOCK, zero104) == 104);
static_assert(offsetof(QB_STAT_BLOCK, cachedWritePieces) == 108 &&
              offsetof(QB_STAT_BLOCK, writeThroughs) == 112);
static_assert(offsetof(QB_STAT_BLOCK, writeThroughBytes) == 116 && offsetof(QB_STAT_BLOCK, copyIns) == 124);
static_assert(offsetof(QB_STAT_BLOCK, copyInBytes) == 128 && offsetof(QB_STAT_BLOCK, flushRequests) == 160);
static_assert(offsetof(QB_STAT_BLOCK, flushPieces) == 164 && offsetof(QB_STAT_BLOCK, passThroughs) == 204);
static_assert(offsetof(QB_STAT_BLOCK, failed) == 224 && offsetof(QB_STAT_BLOCK, lookupHits) == 256);
static_assert(offsetof(QB_STAT_BLOCK, hitDepth) == 260);

// The engine's configuration and statistics, at offset 16 of QB_IOCTL_GET_CONFIG_AND_STATS.
#define QB_CONF_AND_STATS_SIGNATURE "1.5 $L1"
#define QB_ENGINE_FLAG_REPORTED 0x40000000 // always set in `flags`: below it a client reads write-through
typedef struct _QB_CONF_AND_STATS
{
    CHAR signature[8]; // QB_CONF_AND_STATS_SIGNATURE and a NUL
    USHORT lineKb;
    UCHAR zero10[6];
    USHORT buckets;
    USHORT lines; // saturates at 65535
    ULONG flags;  // engine flags OR QB_ENGINE_FLAG_REPORTED
    QB_STAT_BLOCK snapshot;
    QB_STAT_BLOCK life;
} QB_CONF_AND_STATS, *PQB_CONF_AND_STATS;
static_assert(sizeof(QB_CONF_AND_STATS) == 616 && offsetof(QB_CONF_AND_STATS, lineKb) == 8);
static_assert(offsetof(QB_CONF_AND_STATS, buckets) == 16 && offsetof(QB_CONF_AND_STATS, lines) == 18);
static_assert(offsetof(QB_CONF_AND_STATS, flags) == 20 && offsetof(QB_CONF_AND_STATS, snapshot) == 24 &&
              offsetof(QB_CONF_AND_STATS, life) == 320);

typedef struct _QB_CONF_AND_STATS_REQUEST
{
    QB_IOCTL_HEADER header;
    QB_CONF_AND_STATS record;
} QB_CONF_AND_STATS_REQUEST, *PQB_CONF_AND_STATS_REQUEST;
static_assert(sizeof(QB_CONF_AND_STATS_REQUEST) == 632 && offsetof(QB_CONF_AND_STATS_REQUEST, record) == 16);

// The engine's error history: the four latest failed VRPs, newest first.
#define QB_ERROR_LOG_ENTRIES 4
typedef struct _QB_ERROR_ENTRY
{
    UCHAR hostPart[64]; // the failed piece's host request part, the piece state in its last u32
    UCHAR vrp[64];      // the failed VRP, the tracker kind at 56 and the time split at 28 and 52
} QB_ERROR_ENTRY;
static_assert(sizeof(QB_ERROR_ENTRY) == 128 && offsetof(QB_ERROR_ENTRY, vrp) == 64);
typedef struct _QB_ERROR_LOG
{
    QB_ERROR_ENTRY entries[QB_ERROR_LOG_ENTRIES];
} QB_ERROR_LOG, *PQB_ERROR_LOG;
static_assert(sizeof(QB_ERROR_LOG) == 512);

typedef struct _QB_ERROR_LOG_REQUEST
{
    QB_IOCTL_HEADER header;
    QB_ERROR_LOG log;
} QB_ERROR_LOG_REQUEST, *PQB_ERROR_LOG_REQUEST;
static_assert(sizeof(QB_ERROR_LOG_REQUEST) == 528 && offsetof(QB_ERROR_LOG_REQUEST, log) == 16);

// QB_IOCTL_READ_NVC_MAP: the engine's 512-byte image of the NVC management record.
#define QB_NVC_MAP_SIZE 512
typedef struct _QB_NVC_MAP_REQUEST
{
    QB_IOCTL_HEADER header;
    UCHAR map[QB_NVC_MAP_SIZE];
} QB_NVC_MAP_REQUEST, *PQB_NVC_MAP_REQUEST;
static_assert(sizeof(QB_NVC_MAP_REQUEST) == 528 && offsetof(QB_NVC_MAP_REQUEST, map) == 16);

// QB_IOCTL_GET_COUNTERS: each counter is the LIFE total plus the running STAT value.
typedef struct _QB_COUNTERS_REQUEST
{
    QB_IOCTL_HEADER header;
    QB_BCD_TIME time;
    ULONG hostRequests;
    ULONG readRequests;
    ULONG readsFromCache;
    ULONG stat36;
    ULONG writeRequests;
    ULONG writesFirstHit;
    ULONG stat104;
} QB_COUNTERS_REQUEST, *PQB_COUNTERS_REQUEST;
static_assert(sizeof(QB_COUNTERS_REQUEST) == 52 && offsetof(QB_COUNTERS_REQUEST, time) == 16 &&
              offsetof(QB_COUNTERS_REQUEST, hostRequests) == 24 &&
              offsetof(QB_COUNTERS_REQUEST, stat104) == 48);

// QB_IOCTL_SET_QBR_PARAMETER (refused by this driver).
typedef struct _QB_QBR_PARAMETER_REQUEST
{
    QB_IOCTL_HEADER header;
    ULONGLONG residentStatus;
} QB_QBR_PARAMETER_REQUEST, *PQB_QBR_PARAMETER_REQUEST;
static_assert(sizeof(QB_QBR_PARAMETER_REQUEST) == 24 &&
              offsetof(QB_QBR_PARAMETER_REQUEST, residentStatus) == 16);

// QB_IOCTL_NOTIFY_FIXED_AREA (accepted without effect).
typedef struct _QB_FIXED_AREA_REQUEST
{
    QB_IOCTL_HEADER header;
    ULONGLONG values[8]; // the first is the fixed area's LBA
} QB_FIXED_AREA_REQUEST, *PQB_FIXED_AREA_REQUEST;
static_assert(sizeof(QB_FIXED_AREA_REQUEST) == 80 && offsetof(QB_FIXED_AREA_REQUEST, values) == 16);

// The L1 resize block (QB_IOCTL_RESIZE_L1, inside the driver only).
typedef struct _QB_RESIZE_BLOCK
{
    ULONG chunksWanted; // 0: only report
    ULONG chunks;       // after the operation
    ULONG chunkSize;    // bytes
    ULONG reserved;
} QB_RESIZE_BLOCK, *PQB_RESIZE_BLOCK;
static_assert(sizeof(QB_RESIZE_BLOCK) == 16 && offsetof(QB_RESIZE_BLOCK, chunks) == 4 &&
              offsetof(QB_RESIZE_BLOCK, chunkSize) == 8);

typedef struct _QB_RESIZE_REQUEST
{
    QB_IOCTL_HEADER header;
    QB_RESIZE_BLOCK block;
} QB_RESIZE_REQUEST, *PQB_RESIZE_REQUEST;
static_assert(sizeof(QB_RESIZE_REQUEST) == 32 && offsetof(QB_RESIZE_REQUEST, block) == 16);

// QB_IOCTL_START_WB2WT, QB_IOCTL_FORCE_VOLATILE, QB_IOCTL_CHECK_SLOT.
typedef struct _QB_SLOT_REQUEST
{
    QB_IOCTL_HEADER header;
    ULONG osiNumber; // the engine reads its low byte
    ULONG reserved;
} QB_SLOT_REQUEST, *PQB_SLOT_REQUEST;
static_assert(sizeof(QB_SLOT_REQUEST) == 24 && offsetof(QB_SLOT_REQUEST, osiNumber) == 16);

#pragma pack(pop)
