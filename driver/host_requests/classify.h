// Classification of host requests: an SRB of the disk class driver, an ATA or SCSI pass-through
// request of an application, or an engine control request becomes a cache operation in a
// QB_HOST_REQUEST, together with a dispatch class that tells the caller what to do with it.
//
// The core (classifySrb, classifyPassThrough, classifyControl and the decoders) is pure: it reads
// only what it is handed, with the lengths it is handed, and writes only the host request and the
// result. Only applyDeviceSelect changes a caller's buffer, and only one bit of it. classifyRequest
// is the thin adapter that gathers those inputs from a framework request. A direct pass-through's
// buffer is locked by the interception when the request arrives, in the caller's context, for the
// access directBufferLock names; classification serves such a request only through that lock.
//
// What reaches the engine (class 3 and 4) is sound by construction:
// - a read or write names a non-zero count of blocks that lies inside the disk, and its transfer
//   length is exactly that many blocks;
// - a pass-through structure, its data area and its sense area lie inside the request's buffers and
//   do not overlap the structure; the direction of its data is the operation's (a read receives);
// - a command whose address the disk might read differently from the cache is never served.
// Commands that may change the disk's data without being a cache write come out as
// QB_CLASS_INVALIDATE, so that the disk's cached lines are dropped before the command goes down.
// Requests that fail a check are refused (QB_CLASS_REFUSED) with the status in the result; the
// disk never sees them.
#pragma once

#include "engine.h"

#include "ntddscsi.h"
#include "scsi.h"
#include "srb.h"

#include "wdf.h"

#include <cstddef>

// The Value bit that keeps ATA pass-through task files as the caller sent them.
#define QB_VALUE_KEEP_ATA_DEVICE 0x10
#define QB_CONTROL_HEADER_SIZE 16

// Dispatch classes.
#define QB_CLASS_PASS_DOWN 1    // not a cache request: pass down unchanged
#define QB_CLASS_NO_BUFFER 2    // a buffer is not available: complete with result.status
#define QB_CLASS_CACHE 3        // cache request; the host request is filled
#define QB_CLASS_SHUTDOWN 4     // SRB SHUTDOWN, filled as a flush
#define QB_CLASS_LOCK_QUEUE 5   // SRB LOCK_QUEUE
#define QB_CLASS_UNLOCK_QUEUE 6 // SRB UNLOCK_QUEUE
#define QB_CLASS_REFUSED 7      // complete with result.status; never passed down
#define QB_CLASS_INVALIDATE 8   // drop every cached line of the disk, then pass down unchanged

// What classification knows of the disk and the driver.
typedef struct _QB_CLASSIFY_DISK
{
    BOOLEAN cachingRuns;      // nothing is classified while caching does not run
    UCHAR slot;               // the disk's slot, 0-15
    ULONG kind;               // identity kind letter ('A' for ATA), 0 for none
    ULONG Value;              // the driver's Value flags
    ULONG blockSize;          // bytes; 0 when unknown: nothing is served
    ULONGLONG capacityBlocks; // capacityInBlocks(); 0 when unknown or without medium: nothing is served
} QB_CLASSIFY_DISK, *PQB_CLASSIFY_DISK;

// Everything classification decides beyond the host request.
typedef struct _QB_CLASSIFY_RESULT
{
    ULONG dispatchClass;       // QB_CLASS_*
    NTSTATUS status;           // how to complete a class 2 or 7 request; STATUS_SUCCESS otherwise
    BOOLEAN bypassLockedQueue; // the SRB carries SRB_FLAGS_BYPASS_LOCKED_QUEUE
    // Buffered pass-through: where its data area starts in the system buffer (the host record's data
    // buffer is the system buffer plus this), and its SCSI sense area there (length 0: none).
    ULONG dataOffset;
    ULONG senseOffset;
    ULONG senseLength;
    // Direct pass-through of a cache request: the caller's buffer, locked for the access its
    // operation needs (IoWriteAccess when the disk's data goes into it). userLength 0: no buffer.
    PVOID userBuffer;
    ULONG userLength;
    LOCK_OPERATION lockOperation;
} QB_CLASSIFY_RESULT, *PQB_CLASSIFY_RESULT;

// A decoded command block or task file.
typedef struct _QB_COMMAND
{
    USHORT operation;       // QB_OP_READ .. QB_OP_FLUSH when it is one of the cache's, else QB_OP_NONE
    ULONGLONG blockAddress; // all ones for a flush
    ULONG blockCount;       // all ones for a flush
    BOOLEAN servable;       // the cache may serve it: no FUA read, an address read as the disk reads it
    BOOLEAN changesData;    // it may change what the disk holds
} QB_COMMAND, *PQB_COMMAND;

// Blocks of a disk from its last LBA and block size (0 when the block size is 0).
ULONGLONG capacityInBlocks(ULONGLONG lastLba, ULONG blockSize);

// Priority byte from the I/O priority hint and, for an SRB, its flags (0 otherwise).
UCHAR priorityCode(IO_PRIORITY_HINT hint, ULONG srbFlags);

// Length a command block of this operation code has by its group; 0 for the groups without one.
ULONG cdbGroupLength(UCHAR operationCode);

// Decoders. Both return TRUE when the command is one of the cache's (operation set), whether or
// not it can be served; `command` is filled in every case.
BOOLEAN classifyCdb(const UCHAR cdb[16], PQB_COMMAND command);
// `previous` is null when the request is no 48-bit command; the previous registers then read as 0.
BOOLEAN classifyAtaTaskFile(const UCHAR *previous, const UCHAR current[8], PQB_COMMAND command);

// ATA commands that pass through to a cached disk although they are no cache operation, and whose
// device/head register loses bit 4 on the way.
BOOLEAN isDeviceSelectCommand(const UCHAR taskFile[8]);

// Clears bit 4 of the device/head register of an IDE or ATA pass-through input whose command is in
// the device-select set, when `Value` lacks QB_VALUE_KEEP_ATA_DEVICE and the disk's kind is 'A'.
// Touches nothing unless the task file lies inside the input. TRUE when it cleared the bit.
BOOLEAN applyDeviceSelect(ULONG controlCode, PUCHAR buffer, ULONG inputLength, BOOLEAN is32Bit, ULONG Value,
                          ULONG kind);

// Sense data is valid by its response code (fixed 0x70/0x71, descriptor 0x72/0x73), with the sense
// key present; the valid bit of byte 0 only qualifies the information field.
BOOLEAN isSenseDataValid(const UCHAR *sense, ULONG length);
// SRB status for a request that ended with sense data: SRB_STATUS_ERROR, with
// SRB_STATUS_AUTOSENSE_VALID when the sense data is valid.
UCHAR senseSrbStatus(const UCHAR *sense, ULONG length);

// An SRB (null or shorter than the SRB structure: pass down).
ULONG classifySrb(const QB_CLASSIFY_DISK *disk, WDFREQUEST request, IO_PRIORITY_HINT hint,
                  const SCSI_REQUEST_BLOCK *srb, PQB_HOST_REQUEST hostRequest, PQB_CLASSIFY_RESULT result);

// A pass-through request, METHOD_BUFFERED: `buffer` is its system buffer of
// max(inputLength, outputLength) bytes (null when both are 0), in the caller's layout. A direct
// pass-through's data buffer is locked when the request arrives, in the caller's context
// (directBufferLock says what to lock); the lock fields tell classification what is locked.
typedef struct _QB_PASS_THROUGH_INPUT
{
    ULONG controlCode; // IOCTL_SCSI_PASS_THROUGH(_DIRECT), IOCTL_ATA_PASS_THROUGH(_DIRECT),
                       // IOCTL_IDE_PASS_THROUGH
    const UCHAR *buffer;
    ULONG inputLength;
    ULONG outputLength;
    BOOLEAN is32Bit; // the caller is a 32-bit process
    BOOLEAN locked;  // an MDL holds lockedLength bytes at lockedBuffer for lockedOperation
    PVOID lockedBuffer;
    ULONG lockedLength;
    LOCK_OPERATION lockedOperation;
} QB_PASS_THROUGH_INPUT, *PQB_PASS_THROUGH_INPUT;

// What a direct pass-through must have locked before classification can serve it: TRUE, with the
// buffer, its length and the access its operation needs, for a well-formed structure whose command
// is a cache read or write that moves data. FALSE: nothing needs locking (the request is passed
// down, where the port driver locks what it needs, or refused).
BOOLEAN directBufferLock(const QB_PASS_THROUGH_INPUT *input, PVOID *buffer, PULONG length,
                         LOCK_OPERATION *operation);

ULONG classifyPassThrough(const QB_CLASSIFY_DISK *disk, WDFREQUEST request, IO_PRIORITY_HINT hint,
                          const QB_PASS_THROUGH_INPUT *input, PQB_HOST_REQUEST hostRequest,
                          PQB_CLASSIFY_RESULT result);

// An engine control request of the control device. `output` null: the buffer is not available.
ULONG classifyControl(BOOLEAN cachingRuns, WDFREQUEST request, IO_PRIORITY_HINT hint, ULONG controlCode,
                      const UCHAR *input, ULONG inputLength, PUCHAR output, ULONG outputLength,
                      PQB_HOST_REQUEST hostRequest, PQB_CLASSIFY_RESULT result);

typedef struct _QB_DRV_CTX *PQB_DRV_CTX;
typedef struct _QB_DEV_CTX *PQB_DEV_CTX;
typedef struct _QB_DISK_IDENTITY *PQB_DISK_IDENTITY;

// The disk of a filter device as classification sees it: the running flag and Value of the
// driver's parameters; the device's slot (0xFF, which the engine refuses, when it has none); the
// identity kind, block size and capacity of its identity record `identity`, as the request read it
// from the device (null before identification: zeros). `device` null: the control device, which
// has no disk.
VOID describeDisk(PQB_DRV_CTX driverContext, PQB_DEV_CTX device, PQB_DISK_IDENTITY identity,
                  PQB_CLASSIFY_DISK disk);

// The adapter for a framework request: an internal device control (the SRB of the IRP's current
// stack location), a device control with a pass-through code, or any other device control (engine
// control). The caller fills `disk` (describeDisk). The adapter fetches the request's parameters,
// the IRP's I/O priority hint, whether the caller is a 32-bit process, its buffers (failure:
// class 2) and, from its QB_REQUEST_CTX, the direct buffer locked at arrival (mdl, userBuffer,
// userLength, lockOperation); it counts a classified request in QB_DRV_CTX. It neither locks nor
// completes anything.
ULONG classifyRequest(WDFREQUEST request, const QB_CLASSIFY_DISK *disk, PQB_HOST_REQUEST hostRequest,
                      PQB_CLASSIFY_RESULT result);
// A request of the control device: TRUE, with `hostRequest` filled, when it is an engine control
// operation (class 3) the engine may take.
BOOLEAN classifyControlRequest(PQB_DRV_CTX driverContext, WDFREQUEST request, PQB_HOST_REQUEST hostRequest);
