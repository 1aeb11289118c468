// Disk slots, disk identities and the configured-device table.
//
// Each filter device gets one of 16 slots at device add, or none when all are taken (it is then a
// plain pass-through filter). A slot is held until the device's hardware is released or the device
// goes, and the slot freed last is reserved: a new disk takes it only when no other slot is free.
// The device pointer of a slot is published with an atomic store, so the I/O paths may read it
// without the driver's wait lock; slots change only under that lock.
//
// Identification fills the slot's identity record: the kind, the capacity and the identifier, a
// kind letter and at most 127 characters of text, never a control character. A disk whose
// identifier matches an entry of the configured-device table (letter case aside) is attached to the
// engine while caching runs. Whatever a disk answers, the parsing of its answers stays inside the
// bytes asked for and the areas of the identify buffer.
//
// An entry of the table owns a copy of its identifier. A disk's link to its entry is trusted only
// while the entry's identifier is the disk's own, so a disk that later takes the slot of a
// configured disk is never attached in its place.
#pragma once

#include "driver_core.h"

// Identity flags.
#define QB_IDENTITY_REMOVABLE_MEDIUM 0x1
#define QB_IDENTITY_REMOVABLE_DEVICE 0x2
#define QB_IDENTITY_IN_CACHE_MAP 0x10
#define QB_IDENTITY_IDENTIFIED 0x80
#define QB_IDENTITY_NO_MEDIUM 0x1000

// OFlags bit of a configured disk that is in the cache map.
#define QB_OFLAGS_IN_CACHE_MAP 0x8000

// Pool tag of the identifier of a configured-device entry ("QbRi").
#define QB_IDENTIFIER_TAG 'iRbQ'

// Bytes of the designator text area of the identify buffer, terminator included.
#define QB_DESIGNATOR_TEXT_SIZE 128

// The VPD pages identification reads, as the page 0x00 answer lists them.
#define QB_VPD_UNIT_SERIAL 0x1
#define QB_VPD_DEVICE_IDENTIFICATION 0x2

// Parsers of the INQUIRY answers; `returned` is the number of bytes the disk may have written (at
// most the 127 asked for). The QB_VPD_ bits of the supported-pages page; none when the answer is
// the standard data again or not page 0x00.
ULONG parseSupportedPages(const UCHAR *standard, const UCHAR *page, ULONG returned);
// The unit serial number of page 0x80 (it starts at page + 4): its length, or 0 when it is cut
// short, blank, or holds an unprintable byte.
ULONG parseUnitSerial(const UCHAR *page, ULONG returned, const UCHAR **serial);
// The first usable designator of page 0x83 as text of at most textSize - 1 characters,
// zero-terminated: its length, 0 for none. `ascii` tells the vendor-identification ASCII form.
ULONG parseDeviceIdentification(const UCHAR *page, ULONG returned, PCHAR text, ULONG textSize,
                                BOOLEAN *ascii);
// Same length and the same characters, letter case aside; an empty text matches nothing.
BOOLEAN sameIdentifier(PCANSI_STRING a, PCANSI_STRING b);

// Under the driver's wait lock. Adds the device to the driver's device collection and gives it a
// slot; -1 when none is free.
LONG assignDiskSlot(PQB_DRV_CTX ctx, PQB_DEV_CTX device);
// Under the driver's wait lock: takes the device out of its slot and out of the device collection.
VOID releaseDiskSlot(PQB_DRV_CTX ctx, PQB_DEV_CTX device);
// The device's identity record, or null. Published only once it is complete and cleared before it
// is torn down, beside the I/O paths: a request reads it once and uses that copy throughout.
PQB_DISK_IDENTITY deviceIdentity(PQB_DEV_CTX device);
// The device of a slot that has an identity, or null.
PQB_DEV_CTX deviceBySlot(PQB_DRV_CTX ctx, LONG slot);

ULONG identifyDisk(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity);
VOID releaseIdentity(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity);
// Under the driver's wait lock. 1 when the disk is identified (and attached if it is configured).
ULONG attachConfiguredDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device);
// The configured entry for an identifier, absent or linked to `slot` (-1: absent only), or null.
PQB_CONFIGURED_DEVICE findConfiguredEntry(PQB_DRV_CTX ctx, PCANSI_STRING identifier, LONG slot);
// Puts the disk's configuration into the table (a new entry gets a copy of the identifier).
// STATUS_INSUFFICIENT_RESOURCES when the table is full.
NTSTATUS recordConfiguredDisk(PQB_DRV_CTX ctx, PQB_DEV_CTX device);
VOID unlinkConfiguredEntry(PQB_DEV_CTX device);
// Links the entry to the disk of `slot` and copies its regions, cut at the disk's end: non-zero when
// the disk is in the cache map.
ULONG linkConfiguredEntry(LONG slot, PQB_DISK_IDENTITY identity, PQB_CONFIGURED_DEVICE entry);
// Drops the regions that start past the disk's end and cuts the others at it.
VOID fitRegionsToDisk(PQB_DISK_IDENTITY identity);
// Joins the two parts into `destination`, whose MaximumLength is the room for text and terminator:
// 0 when the first part does not fit; a second part that does not fit is left out. 1/0.
ULONG concatIdentifier(PANSI_STRING destination, PCANSI_STRING firstPart, PCANSI_STRING secondPart);
// Asks the disk below for its SCSI address and keeps it in the device context: 1/0.
ULONG getScsiAddress(PQB_DEV_CTX device);
