/*
 * Serves the client requests that list the disks and that add one to the cache or remove it.
 * getDevicesInfo merges the filter devices with the configured disks that have no slot, using the
 * small helpers to translate flags, regions and identifiers into the client's record. addDevice
 * and removeDevice change a disk's identity and its engine attachment, then persist the device
 * table so that the saved configuration follows. They take globalLock themselves, while
 * getDevicesInfo expects its caller to hold it.
 */
#include "control_operations.h"

#include "cache_control.h"
#include "control_protocol.h"
#include "event_queue.h"
#include "identification.h"
#include "service_key.h"
#include "driver_core.h"

#include "ntddstor.h"

#include <cstring>

namespace
{

// An ATA or SATA bus counts as ATA only if the identity's kind is 'A'; otherwise the disk is
// reported as SCSI. Bus types not listed, NVMe for example, are reported as SCSI too.
ULONG busCode(PQB_DISK_IDENTITY identity)
{
    switch (identity->deviceDescriptor[offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType)])
    {
    case BusTypeUsb:
        return QB_DEVFLAG_BUS_USB;
    case BusTypeSd:
    case BusTypeMmc:
        return QB_DEVFLAG_BUS_SD;
    case BusTypeAta:
    case BusTypeSata:
        return identity->kind == 'A' ? QB_DEVFLAG_BUS_ATA : QB_DEVFLAG_BUS_SCSI;
    default:
        return QB_DEVFLAG_BUS_SCSI;
    }
}

// Combines the bus code, the special files noted in pnpFlags and the identity's own flags into the
// client's flag word.
ULONG presentFlags(PQB_DEV_CTX device, PQB_DISK_IDENTITY identity)
{
    ULONG flags = QB_DEVFLAG_PRESENT | busCode(identity);
    ULONG pnp = readShared(&device->pnpFlags);
    if (pnp & QB_PNP_PAGING)
        flags |= QB_DEVFLAG_PAGING_FILE;
    if (pnp & QB_PNP_HIBERNATION)
        flags |= QB_DEVFLAG_HIBERNATION_FILE;
    if (pnp & QB_PNP_DUMP)
        flags |= QB_DEVFLAG_DUMP_FILE;
    ULONG identityFlags = identity->identityFlags;
    // Zero and MAXULONG are not read as flag sets. MAXULONG has each bit on and would otherwise
    // report a removable disk with no medium.
    if (identityFlags != 0 && identityFlags != MAXULONG)
    {
        if (identity->kind == 'A')
            flags |= QB_DEVFLAG_NVC_CAPABLE;
        if (identityFlags & QB_IDENTITY_REMOVABLE_MEDIUM)
            flags |= QB_DEVFLAG_REMOVABLE_MEDIUM;
        if (identityFlags & QB_IDENTITY_REMOVABLE_DEVICE)
            flags |= QB_DEVFLAG_REMOVABLE_DEVICE;
        if (identityFlags & QB_IDENTITY_NO_MEDIUM)
            flags |= QB_DEVFLAG_NO_MEDIUM;
        if (identityFlags & QB_IDENTITY_IN_CACHE_MAP)
            flags |= QB_DEVFLAG_IN_CACHE_MAP;
    }
    if (pnp & QB_PNP_LEAVING_MARKS)
        flags |= QB_DEVFLAG_REMOVED;
    return flags;
}

// The bus code an absent disk keeps in its stored kind flags.
ULONG absentFlags(ULONG kindFlags)
{
    // This flag is set for absent disks as well; what marks the record as absent is its osiNumber
    // of QB_DEVICE_ABSENT.
    ULONG flags = QB_DEVFLAG_PRESENT;
    if (kindFlags & 0x100000)
        flags |= QB_DEVFLAG_BUS_ATA;
    if (kindFlags & 0x200000)
        flags |= QB_DEVFLAG_BUS_SCSI;
    if (kindFlags & 0x400000)
        flags |= QB_DEVFLAG_BUS_SD;
    // Two stored bits share one bus code.
    if (kindFlags & (0x800000 | 0x1000000))
        flags |= QB_DEVFLAG_BUS_OTHER_80;
    if (kindFlags & 0x2000000)
        flags |= QB_DEVFLAG_BUS_USB;
    return flags;
}

VOID putRegions(QB_DEVICE_INFO *info, const QB_DISK_REGION *regions)
{
    for (ULONG i = 0; i < QB_REGIONS_PER_DISK; ++i)
    {
        info->regions[i].start = regions[i].start;
        info->regions[i].end = regions[i].end;
        // A region counts only if its start lies below its end. The filler {0, 0, MAXULONG}
        // written by addDevice therefore reads as QB_REGION_NONE.
        info->regions[i].type = regions[i].start < regions[i].end ? regions[i].flags : QB_REGION_NONE;
    }
}

VOID putIdentifier(QB_DEVICE_INFO *info, const ANSI_STRING &identifier)
{
    // The full length is reported even when the copy below is cut to the field's size, so a larger
    // value shows a truncated identifier. Shorter ones are padded by the zeroed record.
    info->identifierLength = identifier.Length;
    ULONG bytes =
        identifier.Length < QB_DEVICE_IDENTIFIER_SIZE ? identifier.Length : QB_DEVICE_IDENTIFIER_SIZE;
    if (bytes && identifier.Buffer)
        std::memcpy(info->identifier, identifier.Buffer, bytes);
}

// Lengths are compared first, and two empty identifiers match even if the stored buffer is null.
BOOLEAN sameBytes(const ANSI_STRING &stored, const CHAR *bytes, USHORT length)
{
    return stored.Length == length &&
           (length == 0 || (stored.Buffer && std::memcmp(stored.Buffer, bytes, length) == 0));
}

} // namespace

ULONG getDevicesInfo(PQB_DRV_CTX ctx, PUCHAR records, ULONG capacity)
{
    ULONG written = 0;
    // `i` walks the collection and `written` counts records, so skipped devices leave no gaps. The
    // loop ends at the first null item or when the capacity is used up.
    for (ULONG i = 0; written < capacity; ++i)
    {
        auto handle = static_cast<WDFDEVICE>(WdfCollectionGetItem(ctx->devices, i));
        if (!handle)
            break;
        PQB_DEV_CTX device = getDeviceContext(handle);
        if (!device || device->slot < 0 || device->slot >= QB_MAX_SLOTS)
            continue;
        // A disk not yet identified gets another chance here; if it still has no identity it is
        // left out.
        if (!device->identity)
            attachConfiguredDisk(ctx, device);
        PQB_DISK_IDENTITY identity = device->identity;
        if (!identity)
            continue;
        QB_DEVICE_INFO info;
        std::memset(&info, 0, sizeof(info));
        info.osiNumber = device->slot;
        info.devFlags = presentFlags(device, identity);
        info.lastLba = identity->lastLba;
        info.blockSize = identity->blockSize;
        putRegions(&info, identity->regions);
        putIdentifier(&info, identity->identifier);
        std::memcpy(records + SIZE_T(written) * sizeof(info), &info, sizeof(info));
        ++written;
    }
    for (const QB_CONFIGURED_DEVICE &entry : ctx->configuredDevices)
    {
        if (written >= capacity)
            break;
        // An entry with a slot belongs to a present disk, which the first loop covers. Only
        // entries with an index and no slot are listed here.
        if (entry.index == -1 || entry.slot != -1)
            continue;
        QB_DEVICE_INFO info;
        std::memset(&info, 0, sizeof(info));
        // Size and block size stay zero, since they are not filled for an absent disk.
        info.osiNumber = QB_DEVICE_ABSENT;
        info.devFlags = absentFlags(entry.kindFlags);
        putRegions(&info, entry.regions);
        putIdentifier(&info, entry.identifier);
        std::memcpy(records + SIZE_T(written) * sizeof(info), &info, sizeof(info));
        ++written;
    }
    return written;
}

ULONG addDevice(PQB_DRV_CTX ctx, const QB_ADD_DEVICE_REQUEST *request)
{
    if (!cachingRuns(ctx))
        return QB_IOCTL_STATUS_INVALID_STATE;
    if (request->osiNumber >= QB_MAX_SLOTS)
        return QB_IOCTL_STATUS_NO_DEVICE;
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    PQB_DEV_CTX device = deviceBySlot(ctx, static_cast<LONG>(request->osiNumber));
    if (!device || (device->identity->identityFlags & QB_IDENTITY_NO_MEDIUM))
    {
        WdfWaitLockRelease(ctx->globalLock);
        return QB_IOCTL_STATUS_NO_DEVICE;
    }
    PQB_DISK_IDENTITY identity = device->identity;
    ULONG used = 0;
    for (const QB_REGION &region : request->regions)
    {
        if (region.type == QB_REGION_NONE)
            continue;
        // Used regions are packed to the front: with only the second one in use, it lands at index
        // 0 and the loop below fills the rest as empty.
        identity->regions[used++] = {region.start, region.end, region.type};
    }
    for (; used < QB_REGIONS_PER_DISK; ++used)
        identity->regions[used] = {0, 0, MAXULONG};
    // Set before the attach and taken back if that fails. The table is recorded and persisted only
    // on success, so a disk that could not be attached is not saved.
    identity->identityFlags |= QB_IDENTITY_IN_CACHE_MAP;
    ULONG attached = attachDisk(ctx, device);
    if (attached)
    {
        recordConfiguredDisk(ctx, device);
        persistDeviceTable(ctx);
    }
    else
    {
        identity->identityFlags &= ~ULONG(QB_IDENTITY_IN_CACHE_MAP);
    }
    WdfWaitLockRelease(ctx->globalLock);
    return attached ? QB_IOCTL_STATUS_SUCCESS : QB_IOCTL_STATUS_CONFIG_FAILED;
}

ULONG removeDevice(PQB_DRV_CTX ctx, const QB_REMOVE_DEVICE_REQUEST *request)
{
    USHORT length;
    if (!removeIdentifier(request, &length))
        return QB_IOCTL_STATUS_NO_DEVICE;
    ULONG status = QB_IOCTL_STATUS_NO_DEVICE;
    WdfWaitLockAcquire(ctx->globalLock, nullptr);
    // An absent disk has no slot, so its identifier is the only key, and the search stops at the
    // first match.
    if (request->osiNumber == QB_DEVICE_ABSENT)
    {
        for (QB_CONFIGURED_DEVICE &entry : ctx->configuredDevices)
        {
            if (entry.index == -1 || entry.slot != -1 ||
                !sameBytes(entry.identifier, request->identifier, length))
                continue;
            // Dirty with no identifier: the next persist deletes its key.
            entry.dirty = 1;
            entry.identifier.Length = 0;
            persistDeviceTable(ctx);
            status = QB_IOCTL_STATUS_SUCCESS;
            break;
        }
    }
    else if (request->osiNumber >= 0 && request->osiNumber < QB_MAX_SLOTS)
    {
        PQB_DEV_CTX device = deviceBySlot(ctx, request->osiNumber);
        if (device && device->slot == -1)
        {
            status = QB_IOCTL_STATUS_INVALID_PARAMETER;
        }
        else if (device && sameBytes(device->identity->identifier, request->identifier, length))
        {
            ULONG detached = detachDiskForRemoval(ctx, device, 0, 0);
            if (detached)
                device->identity->identityFlags &= ~ULONG(QB_IDENTITY_IN_CACHE_MAP);
            // The configuration entry is dropped even when the detach fails; in that case the
            // cache map flag stays and the client is told QB_IOCTL_STATUS_FAILED.
            unlinkConfiguredEntry(device);
            persistDeviceTable(ctx);
            status = detached ? QB_IOCTL_STATUS_SUCCESS : QB_IOCTL_STATUS_FAILED;
        }
    }
    WdfWaitLockRelease(ctx->globalLock);
    return status;
}
