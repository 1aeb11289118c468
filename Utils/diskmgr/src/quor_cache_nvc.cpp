// The cache object's work on partitions and the boot record: the NVC enable, the free size, the
// boot code put back and the NVC partitions deleted.
#include "quor_cache.h"

#include "disk_calls.h"
#include "my_mbr.h"
#include "nvc_params.h"
#include "partition_mgr.h"
#include "quor_svc_cli.h"

#include <cstring>

namespace
{

// Both limits are 1 GiB: 1024 MB is 0x40000000 bytes. The first is held against the requested
// size, the second against the largest free range on the disk.
constexpr ULONG kMinNvcMb = 1024;
constexpr ULONGLONG kMinNvcBytes = 0x40000000ULL;

} // namespace

// The return value is 0 in every case, so a caller learns of a disk without a usable free range
// only from *sizeMb staying 0.
ULONG CQuorCache::queryFreeSizeInMB(CDiskDevice *disk, ULONG *sizeMb)
{
    ensureLoaded();
    *sizeMb = 0;
    CPartitionMgr manager(disk);
    ULONGLONG start = 0, sectors = 0;
    // The shift by 20 turns bytes into whole megabytes and drops the rest: 2097152 sectors of 512
    // bytes give 1024, one sector fewer gives 1023.
    if (manager.findMaxFreeSpace(&start, &sectors))
    {
        DM_LOG(L"getAvailableCacheSize() drive=%d size=%I64d", disk->m_lDiskNumber, sectors);
        *sizeMb = ULONG((sectors * disk->m_ulBytesPerSector) >> 20);
    }
    DM_LOG(L"CQuorCache::queryFreeSizeInMB() size=%d MB", *sizeMb);
    return 0;
}

// Works in a fixed order: reserve the partition, install the boot code if the partition flags ask
// for it, start the driver, map the targets and the boot disk, then confirm. Each stage runs only
// while result is still 0. The targets array must hold count valid pointers, since they are
// dereferenced without a check.
ULONG CQuorCache::enableNvc(CDiskDevice *nvcDisk, ULONG sizeMb, CDiskDevice **targets, ULONG count)
{
    if (sizeMb < kMinNvcMb)
        return QUOR_CDM_E_BAD_ARGUMENT;
    CPartitionMgr manager(nvcDisk);
    // The compare with the full mask demands both removable bits; a disk with just one of them is
    // not cleaned.
    if ((nvcDisk->getDiskType() & (QB_DEVFLAG_REMOVABLE_MEDIUM | QB_DEVFLAG_REMOVABLE_DEVICE)) ==
        (QB_DEVFLAG_REMOVABLE_MEDIUM | QB_DEVFLAG_REMOVABLE_DEVICE))
        manager.clean();
    ULONGLONG freeStart = 0, freeSectors = 0;
    if (!manager.Initialize() || !manager.findMaxFreeSpace(&freeStart, &freeSectors))
    {
        DM_LOG(L"CQuorCache::Enable() Failed to query free size on the disk");
        return QUOR_CDM_E_NVC_PARTITION;
    }
    DM_LOG(L"getAvailableCacheSize() drive=%d size=%I64d", nvcDisk->m_lDiskNumber, freeSectors);
    // The sector size is a divisor below, so a disk that reports 0 is treated as having 512-byte
    // sectors.
    const ULONG sectorSize = nvcDisk->m_ulBytesPerSector ? nvcDisk->m_ulBytesPerSector : 512;
    // The free bytes are cut down to whole megabytes before the test. With 512-byte sectors the
    // disk needs a free range of at least 2097152 sectors.
    if (((freeSectors * sectorSize) & ~0xFFFFFULL) < kMinNvcBytes)
        return QUOR_CDM_E_NVC_TOO_SMALL;
    // The request is widened to 64 bits before it is multiplied, so large sizes do not wrap. 1024
    // MB at 512 bytes per sector gives 2097152 sectors, and a request beyond the free range is cut
    // to that range.
    ULONGLONG chosen = ULONGLONG(sizeMb) * 0x100000ULL / sectorSize;
    if (freeSectors < chosen)
        chosen = freeSectors;
    for (ULONG i = 0; i < count; ++i)
        DM_LOG(L"CQuorCache::Enable() Target dev = 0x%08x", ULONG(reinterpret_cast<uintptr_t>(targets[i])));

    manager.setLargestTargetLba(getMaxDiskLba());
    DM_LOG(L"reserveCacheArea:in");
    // The search is repeated after the largest target LBA has been set, and it is this second
    // start and length that the partition is built from.
    if (!manager.findMaxFreeSpace(&freeStart, &freeSectors))
    {
        DM_LOG(L"reserveCacheArea:No free space");
        DM_LOG(L"CQuorCache::Enable() Failed");
        return QUOR_CDM_E_NVC_PARTITION;
    }
    // Only a request strictly smaller than the range is passed on as a sector count; one that
    // fills the range passes 0.
    ULONGLONG partitionSectors = chosen < freeSectors ? chosen : 0;
    // Rounds down to a multiple of 16 sectors: 2097159 becomes 2097152.
    partitionSectors &= ~15ULL;
    CPartitionProp *partition = nullptr;
    if (!manager.createPartition(freeStart, partitionSectors, QUOR_NVC_PARTITION_TYPE, targets, count,
                                 &partition) ||
        !partition)
    {
        DM_LOG(L"reserveCacheArea:failed to create partiton");
        DM_LOG(L"CQuorCache::Enable() Failed");
        return QUOR_CDM_E_NVC_PARTITION;
    }
    DM_LOG(L"reserveCacheArea:partition created");
    // The table the partition lives in goes with the manager's next read: keep what is needed.
    const ULONG partitionFlags = partition->getFlags();
    const ULONG uniqueId = partition->getUniqueId();
    const ULONG bitsHdd = partition->getBitsHdd();
    // Either bit 0 or bit 3 is enough: flags of 8 ask for the boot code, flags of 6 do not.
    const bool wantsQbr = (partitionFlags & 9) != 0;

    ULONG result = 0;
    bool qbrInstalled = false;
    // Set just before the driver is started and cleared only after full success, so it tells the
    // end of the method whether the boot code has to be taken back.
    bool failedAfterStart = false;
    if (wantsQbr)
    {
        CDiskDevice *systemDisk = getSystemDisk();
        std::wstring folder;
        if (!systemDisk)
        {
            DM_LOG(L"CQuorCache::Enable() No boot device found");
            result = QUOR_CDM_E_QBR_TARGET;
        }
        else if (!QuorReadInstallPath(folder))
        {
            DM_LOG(L"CQuorCache::Enable() Failed to get install path from reg");
            result = QUOR_CDM_E_NO_INSTALL_PATH;
        }
        else
        {
            // The name is appended without a separator, so the install path must end in a
            // backslash.
            std::wstring image = folder + L"QBRIMG.BIN";
            // The dump lock is lifted for the install and taken again below whether the install
            // worked or not. A failed unlock or lock is only logged and does not change result.
            DM_LOG(CQuorSvcCli::unlockDump() ? L"CQuorSvcCli::unlockDump() Sent Unlock dump message"
                                             : L"CQuorSvcCli::unlockDump() Failed to unlock dump message");
            if (CMyMbr::install(systemDisk, image.c_str(), partition))
            {
                DM_LOG(L"CQuorCache::Enable() QBR Installed");
                qbrInstalled = true;
            }
            else
            {
                DM_LOG(L"CQuorCache::Enable() Failed to install mbr.err=0x%x src = %s", 0, image.c_str());
                result = QUOR_CDM_E_NVC_PARTITION;
            }
            DM_LOG(CQuorSvcCli::lockDump() ? L"CQuorSvcCli::lockDump() Sent lock dump message"
                                           : L"CQuorSvcCli::lockDump() Failed to lock dump message");
        }
    }
    else
        DM_LOG(L"CQuorCache::Enable() Not NV. do not install QBR");

    CDiskDevice *bootDisk = nullptr;
    if (result == 0)
    {
        // Needed even when no boot code was installed, because the driver start takes the slot of
        // the boot disk.
        bootDisk = GetBootDisk();
        if (!bootDisk)
        {
            DM_LOG(L"CQuorCache::Enable() No boot disk found");
            result = QUOR_CDM_E_BAD_ARGUMENT;
        }
    }
    if (result == 0)
    {
        DM_LOG(L"CQuorCache::Enable() Fixed disk osi number = %d", slotOf(bootDisk));
        // Set ahead of the calls so that a driver that fails to load or start also leads to the
        // rollback below.
        failedAfterStart = true;
        // The driver is addressed by slotOf() numbers, not by m_lDiskNumber; the two must not be
        // mixed up here or in the map calls.
        if (!m_drv.initialize() ||
            !m_drv.QDRV_start(ULONG(slotOf(nvcDisk)), uniqueId, ULONG(slotOf(bootDisk)), bitsHdd))
        {
            DM_LOG(L"Failed to start NVC");
            result = QUOR_CDM_E_NVC_PARTITION;
        }
        else
        {
            m_nvc.assign(1, nvcDisk);
            QUOR_NVC_PARAMETERS parameters;
            // The flags are read once the driver runs and serve as the base for the region type of
            // each disk added below.
            queryNvcParameters(&parameters);
            const ULONG flags = parameters.Flags;
            // A boot disk that is itself the NVC device counts as mapped from the start; otherwise
            // it must turn up among the targets or be added after them.
            bool bootAdded = bootDisk->m_lDiskNumber == nvcDisk->m_lDiskNumber;
            DM_LOG(bootAdded ? L"CQuorCache::Enable() Boot disk is NVC device."
                             : L"CQuorCache::Enable() Boot disk is HDD. The disk will be added to devmap");
            for (ULONG i = 0; i < count && result == 0; ++i)
            {
                CDiskDevice *target = targets[i];
                // Bit 0 is the NV flag. With flags of 4, a non-IDE target gets 4, an IDE boot disk
                // 5 and another IDE disk 4; with flags of 5 they get 4, 5 and 5.
                ULONG type = flags & ~1u;
                if (target->m_strBus != L"IDE")
                    DM_LOG(L"CQuorCache::Enable() Clear NV flag because of non ATA");
                else if (target->m_ulBoot)
                {
                    type = flags | 1u;
                    DM_LOG(L"CQuorCache::Enable() Set NV flag because of ATA Boot disk");
                }
                else
                {
                    type = flags;
                    DM_LOG(L"CQuorCache::Enable() Target is ATA. but not boot drive");
                }
                QB_REGION regions[4];
                targetRegions(target, type, regions);
                DM_LOG(L"CQuorCache::Enable() Add HDD flags = 0x%x", regions[0].type);
                if (!m_drv.QDRV_add_device_to_map(ULONG(slotOf(target)), regions))
                {
                    DM_LOG(L"CQuorCache::enable() Failed to add the target disk");
                    result = QUOR_CDM_E_BAD_ARGUMENT;
                    // The driver is already running at this point, so it is disabled again. The
                    // return value of disable() is ignored, which keeps the first error in result.
                    disable(0);
                    break;
                }
                DM_LOG(L"CQuorCache::enable() added the target disk%d", target->m_lDiskNumber);
                // Compared by disk number, since the boot disk comes from its own lookup and need
                // not be the same object as the target.
                if (target->m_lDiskNumber == bootDisk->m_lDiskNumber)
                    bootAdded = true;
            }
            // Reached when the boot disk is neither the NVC device nor a target. Its type comes
            // from the stored region flags if there are any, otherwise from the first letter of
            // m_strQuorId, and the other region fields stay zero.
            if (result == 0 && !bootAdded)
            {
                QB_REGION regions[4] = {};
                ULONG stored = 0;
                if (queryRegionFlags(ULONG(bootDisk->m_lDiskNumber), &stored))
                    regions[0].type = stored;
                else if (!bootDisk->m_strQuorId.empty() && bootDisk->m_strQuorId[0] == L'A')
                {
                    regions[0].type = flags | 1u;
                    DM_LOG(
                        L"CQuorCache::Enable() Boot disk is not added yet. Set NV flag because of ATA disk");
                }
                else
                {
                    regions[0].type = flags & ~1u;
                    DM_LOG(L"CQuorCache::Enable() Boot disk is not added yet. Clear NV flag because of ATA "
                           L"disk");
                }
                if (m_drv.QDRV_add_device_to_map(ULONG(slotOf(bootDisk)), regions))
                    DM_LOG(L"CQuorCache::enable() added the target disk%d", bootDisk->m_lDiskNumber);
                else
                {
                    DM_LOG(L"CQuorCache::enable() Failed to add the boot disk");
                    result = QUOR_CDM_E_BAD_ARGUMENT;
                    disable(0);
                }
            }
            if (result == 0)
            {
                // Confirmation comes after the whole map is built, and the boot code parameter is
                // set only once the start is confirmed and only if the boot code was really
                // installed.
                result = confirmStart(nvcDisk, targets);
                if (result != 0)
                    disable(0);
                else if (qbrInstalled)
                {
                    DM_LOG(L"Set QBR info to NVC");
                    if (!m_drv.QDRV_set_qbr_parameter(0))
                    {
                        disable(0);
                        DM_LOG(L"Failed to update qbr info in nvc");
                        result = QUOR_CDM_E_QBR_TARGET;
                    }
                }
                if (result == 0)
                {
                    DM_LOG(L"CQuorCache::Enable() Success");
                    failedAfterStart = false;
                }
            }
        }
    }
    // Failures before the driver start skip this block and keep their own code.
    if (result != 0 && failedAfterStart)
    {
        DM_LOG(L"CQuorCache::Enable() Failed to call IOCTL Start");
        if (wantsQbr)
        {
            if (CDiskDevice *systemDisk = getSystemDisk())
            {
                CMyMbr::uninstall(systemDisk);
                // This return replaces result: a target that could not be mapped,
                // QUOR_CDM_E_BAD_ARGUMENT, reaches the caller as QUOR_CDM_E_NVC_PARTITION. Without
                // wantsQbr the original code is returned.
                return QUOR_CDM_E_NVC_PARTITION;
            }
            DM_LOG(L"CQuorCache::Enable() No system drive should be restored MBR found");
        }
    }
    DM_LOG(L"CQuorCache::Enable() exit code = 0x%x", result);
    return result;
}

// Having no system disk counts as success, since there is then no boot record to restore; only a
// failed uninstall is an error.
ULONG CQuorCache::restoreEnv()
{
    DM_LOG(L"restoreMbr::restoreEnv() IN");
    CDiskDevice *systemDisk = getSystemDisk();
    if (!systemDisk)
    {
        DM_LOG(L"CQuorCache::disable() No boot disk found");
        return 0;
    }
    if (!CMyMbr::uninstall(systemDisk))
    {
        DM_LOG(L"CQuorCache::disable() Failed to uninstall qbr");
        return QUOR_CDM_E_UNINSTALL_QBR;
    }
    DM_LOG(L"restoreMbr::restoreEnv()() QBR uninstalled");
    return 0;
}

// Any non-zero extend is turned into TRUE for the partition manager, and its BOOL answer into an
// error code.
ULONG CQuorCache::deleteNvcPartitionOf(CDiskDevice *disk, ULONG extend)
{
    CPartitionMgr manager(disk);
    if (manager.deleteNvcPartition(TRUE, extend ? TRUE : FALSE))
    {
        DM_LOG(L"CQuorCache::disable() Partition deleted");
        return 0;
    }
    DM_LOG(L"CQuorCache::disable() Failed to delete partition");
    return QUOR_CDM_E_DELETE_NVC;
}

// Goes on after a failure so that one bad disk does not keep the others from being handled. If the
// second of three disks fails, the third is still tried and the result is QUOR_CDM_E_DELETE_NVC;
// an empty list gives 0.
ULONG CQuorCache::deleteNvcPartitions(ULONG extend)
{
    ULONG result = 0;
    for (CDiskDevice *disk : m_disks)
        if (deleteNvcPartitionOf(disk, extend) != 0)
            result = QUOR_CDM_E_DELETE_NVC;
    return result;
}
