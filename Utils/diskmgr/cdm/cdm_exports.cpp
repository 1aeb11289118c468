// PelmoraCDM.dll: the CDM_ functions over the library's one cache object, and the library's entry.
#include "pelmora_cdm.h"

#include "disk_calls.h"
#include "disk_mgr.h"
#include "my_mbr.h"
#include "nvc_params.h"
#include "partition_mgr.h"
#include "plat/win32/ordinal_table.h"
#include "quor_cache.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace
{

// Exposes the cache object, its disks and the boot code to callers through flat functions that
// return a ULONG. An export that touches disks runs its body inside guarded, which holds the one
// library lock and turns an exception into an error code. Inside, the body fetches the cache
// object, checks each disk handle against the disks that object owns, and only then casts the
// handle and passes it on. The two functions ending in mymbr2 build a disk list of their own
// instead of using the cache object. DllMain destroys the object on unload, and the table at the
// end pairs ordinals with names and addresses.
constexpr ULONG kQbrMarkerLast = 439;

// The object and its disks change under one caller at a time: a handle checked under the lock stays
// what it was checked to be until the export returns.
std::recursive_mutex &libraryLock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Nothing thrown inside leaves an export.
template <class F> ULONG guarded(F body, ULONG failure = CDM_E_BAD_ARGUMENT)
{
    try
    {
        std::lock_guard<std::recursive_mutex> hold(libraryLock());
        return body();
    }
    catch (...)
    {
        return failure;
    }
}

// Asks for the service-mode object. The result can be null, and each caller maps that to the error
// code that suits its export.
CQuorCache *cache()
{
    return QuorCacheInstance(QUOR_CACHE_MODE_SERVICE);
}

// The cast checks nothing, so liveDisk has to approve the handle first. A null handle stays null,
// which CDM_enable relies on for its optional cache disk.
CDiskDevice *disk(CDM_DISK_HANDLE handle)
{
    return static_cast<CDiskDevice *>(handle);
}

// A handle is only ever compared with the object's disks before it is used: a null, stale or
// foreign one is a bad argument, never an object to read.
bool liveDisk(CQuorCache *c, CDM_DISK_HANDLE handle)
{
    return c && handle && c->ownsDisk(handle);
}

// A count of zero passes, even with a null array and a null cache object, because the loop never
// runs. Callers therefore still have to test the object themselves. One bad handle rejects the
// whole list.
bool liveDisks(CQuorCache *c, CDM_DISK_HANDLE *handles, ULONG count)
{
    if (count && !handles)
        return false;
    for (ULONG i = 0; i < count; ++i)
        if (!liveDisk(c, handles[i]))
            return false;
    return true;
}

// The first disk of a disk list made for one call, with the system mark.
CDiskDevice *systemDiskOf(CDiskMgr &manager)
{
    for (CDiskDevice *d : manager.m_disks)
        if (d->m_ulSystem)
            return d;
    return nullptr;
}

// Shared by both install exports. The partition is optional for the log line only, where null
// prints as 0; it is handed to the installer as it is.
ULONG installOnSystemDisk(CDiskDevice *systemDisk, LPCWSTR image, CPartitionProp *partition)
{
    DM_LOG(L"CDM_install_mymbr() call mbr.install.[%s],0x%x", image ? image : L"",
           partition ? partition->getPartitionNumber() : 0);
    return CMyMbr::install(systemDisk, image, partition) ? 0 : CDM_E_QBR_TARGET;
}

} // namespace

// Hands out the first disk on the cache object's NVC list. The outputs are written only on
// success, so after an error they hold whatever the caller had in them.
CDM_API ULONG CDM_get_cache_device(CDM_DISK_HANDLE *handle, ULONG *sizeMb)
{
    return guarded([&]() -> ULONG {
        if (!handle || !sizeMb)
            return CDM_E_BAD_ARGUMENT;
        CQuorCache *c = cache();
        if (!c)
            return CDM_E_NO_NVC_DEVICE;
        // The list is filled by loading, so this has to come before the test for an empty list.
        c->ensureLoaded();
        if (c->nvcList().empty())
            return CDM_E_NO_NVC_DEVICE;
        CDiskDevice *nvc = c->nvcList().front();
        *handle = nvc;
        *sizeMb = ULONG(nvc->m_ullSectors >> 20);
        return 0;
    });
}

// A null array is accepted only together with a count of zero. The array is reinterpreted in
// place, so a handle must keep the size and representation of a CDiskDevice pointer.
CDM_API ULONG CDM_get_disk_devices(CDM_DISK_HANDLE *disks, ULONG *count, ULONG kind)
{
    return guarded([&]() -> ULONG {
        if (!count || (*count && !disks))
            return CDM_E_BAD_ARGUMENT;
        CQuorCache *c = cache();
        return c ? c->getDiskDevices(reinterpret_cast<CDiskDevice **>(disks), count, kind)
                 : CDM_E_BAD_ARGUMENT;
    });
}

CDM_API ULONG CDM_query_disk_info(CDM_DISK_HANDLE handle, PCDM_DISK_INFO info)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        return info && liveDisk(c, handle) ? c->queryDeviceInfo(disk(handle), info) : CDM_E_BAD_ARGUMENT;
    });
}

CDM_API ULONG CDM_get_stats(void)
{
    return 0;
}

// The installer's name for the same nothing.
CDM_API UINT fnCheckBIOSFreeSize(MSIHANDLE)
{
    return CDM_get_stats();
}

// The cache disk may be null and is then passed on as null, but a non-null one must be live. Every
// target is checked before Enable runs, so a bad handle in the list changes nothing.
CDM_API ULONG CDM_enable(CDM_DISK_HANDLE nvcDisk, ULONG size, CDM_DISK_HANDLE *targets, ULONG targetCount,
                         ULONG reserved)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        if (!c || (nvcDisk && !liveDisk(c, nvcDisk)) || !liveDisks(c, targets, targetCount))
            return CDM_E_BAD_ARGUMENT;
        return c->Enable(disk(nvcDisk), size, reinterpret_cast<CDiskDevice **>(targets), targetCount,
                         reserved);
    });
}

CDM_API ULONG CDM_disable(ULONG extend)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        return c ? c->disable(extend) : CDM_E_DRIVER_INFO;
    });
}

CDM_API ULONG CDM_update_target(CDM_DISK_HANDLE *targets, ULONG count)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        // With a count of zero this check passes even when there is no cache object, which is why
        // the call below tests the object again.
        if (!liveDisks(c, targets, count))
            return CDM_E_BAD_ARGUMENT;
        return c ? c->updateTarget(reinterpret_cast<CDiskDevice **>(targets), count) : CDM_E_BAD_ARGUMENT;
    });
}

// The status is set to 255 before the object is fetched, so a caller that ignores the return code
// does not read an uninitialised value when there is no object.
CDM_API ULONG CDM_get_qbr_status(ULONG *status)
{
    return guarded([&]() -> ULONG {
        if (!status)
            return CDM_E_BAD_ARGUMENT;
        *status = 255;
        CQuorCache *c = cache();
        return c ? c->getQbrStatus(status) : CDM_E_DRIVER_INFO;
    });
}

// The size is cleared before the handle is checked, so a rejected handle leaves 0 behind.
CDM_API ULONG CDM_query_freesize(CDM_DISK_HANDLE handle, ULONG *sizeMb)
{
    return guarded([&]() -> ULONG {
        if (!sizeMb)
            return CDM_E_BAD_ARGUMENT;
        *sizeMb = 0;
        CQuorCache *c = cache();
        return liveDisk(c, handle) ? c->queryFreeSizeInMB(disk(handle), sizeMb) : CDM_E_BAD_ARGUMENT;
    });
}

// Needs three things in turn: a system disk to write to, an NVC disk, and an NVC partition on the
// first such disk. Lacking any of them gives the same CDM_E_QBR_TARGET, and only the log tells
// which one it was.
CDM_API ULONG CDM_install_mymbr(LPCWSTR imagePath)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        CDiskDevice *systemDisk = c ? c->getSystemDisk() : nullptr;
        if (!systemDisk)
        {
            DM_LOG(L"CDM_install_mymbr() No system disk found");
            return CDM_E_QBR_TARGET;
        }
        if (c->nvcList().empty())
        {
            DM_LOG(L"CDM_install_mymbr() No nvc found");
            return CDM_E_QBR_TARGET;
        }
        DM_LOG(L"CDM_install_mymbr() found boot disk and nvc");
        // The partition pointer is obtained from this manager, so the manager has to stay in scope
        // until the install has finished.
        CPartitionMgr manager(c->nvcList().front());
        CPartitionProp *partition = manager.getNvcPartition();
        if (!partition)
        {
            DM_LOG(L"CDM_install_mymbr() No nvc partition found");
            return CDM_E_QBR_TARGET;
        }
        return installOnSystemDisk(systemDisk, imagePath, partition);
    });
}

// Having no system disk is logged but still answers 0, so removal can be repeated or run on a
// machine that has nothing to restore.
CDM_API ULONG CDM_uninstall_mymbr(void)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        CDiskDevice *systemDisk = c ? c->getSystemDisk() : nullptr;
        if (systemDisk)
            CMyMbr::uninstall(systemDisk);
        else
            DM_LOG(L"CDM_install_mymbr() No system disk found");
        return 0;
    });
}

CDM_API ULONG CDM_query_nvc_parameters(PCDM_NVC_PARAMETERS parameters)
{
    return guarded([&]() -> ULONG {
        if (!parameters)
            return CDM_E_BAD_ARGUMENT;
        QUOR_NVC_PARAMETERS all;
        queryNvcParameters(&all);
        // Copies only the leading bytes of the internal structure. CDM_NVC_PARAMETERS must
        // therefore remain an exact prefix of QUOR_NVC_PARAMETERS; a field inserted in the
        // internal one ahead of that point would shift what callers read.
        std::memcpy(parameters, &all, sizeof(CDM_NVC_PARAMETERS));
        return 0;
    });
}

CDM_API ULONG CDM_set_nvc_parameters(const CDM_NVC_PARAMETERS *parameters)
{
    return guarded([&]() -> ULONG {
        if (!parameters)
            return CDM_E_BAD_ARGUMENT;
        QUOR_NVC_PARAMETERS current, requested;
        queryNvcParameters(&current);
        // Starting from the current values keeps the internal fields that lie beyond the public
        // structure. The copy that follows overwrites only the public prefix.
        requested = current;
        std::memcpy(&requested, parameters, sizeof(CDM_NVC_PARAMETERS));
        // The copy also brought in the caller's raw mask, so it is replaced here by one without
        // unknown bits. The usability check then sees the same mask that is written.
        requested.ulMask = parameters->ulMask & QUOR_NVC_MASK_ALL;
        if (!QuorNvcParametersUsable(&requested, requested.ulMask))
            return CDM_E_BAD_ARGUMENT;
        // A missing key and a write that failed both leave the parameters other than asked.
        return setNvcParameters(&current, &requested) ? 0 : CDM_E_NVC_KEY;
    });
}

CDM_API ULONG CDM_query_nvc_partition(CDM_DISK_HANDLE handle, ULONG *present)
{
    return guarded([&]() -> ULONG {
        if (!present)
            return CDM_E_BAD_ARGUMENT;
        *present = 0;
        // Needs no object of its own, but a handle can only have come from one.
        if (!liveDisk(QuorCacheExisting(), handle))
            return CDM_E_BAD_ARGUMENT;
        CPartitionMgr manager(disk(handle));
        *present = manager.getNvcPartition() ? 1 : 0;
        return 0;
    });
}

// Each pass reads the layout, picks the matching partition with the highest number and deletes it,
// until none is left. With matches at 2 and 4, partition 4 goes first and 2 keeps its number for
// the next pass. Once the handle is accepted, each return in the loop gives 0, and the log carries
// the details.
CDM_API ULONG CDM_delete_nvc_partitions(CDM_DISK_HANDLE handle)
{
    return guarded([&]() -> ULONG {
        if (!liveDisk(QuorCacheExisting(), handle))
            return CDM_E_BAD_ARGUMENT;
        DM_LOG(L"CPartitionMgr::deleteNvcPartition() IN");
        // Highest number first with the layout read again each time: a deletion renumbers those
        // behind it.
        for (bool first = true;; first = false)
        {
            // A new manager for each pass is what makes the layout be read again; the partition
            // pointers from the previous pass end with it.
            CPartitionMgr manager(disk(handle));
            if (!manager.Initialize())
                return 0;
            const std::vector<CPartitionProp> &table = manager.partitions();
            if (table.empty())
            {
                if (first)
                    DM_LOG(L"CPartitionMgr::deleteNvcPartition() There is no partition on the disk");
                return 0;
            }
            const CPartitionProp *highest = nullptr;
            for (const CPartitionProp &p : table)
            {
                if (p.getMbrType() != QUOR_NVC_PARTITION_TYPE)
                {
                    if (first)
                        DM_LOG(L"CPartitionMgr::deleteNvcPartition() partition%d is not Quor partition",
                               p.getPartitionNumber());
                    continue;
                }
                if (first)
                    DM_LOG(L"CPartitionMgr::deleteNvcPartition() Quor partition found");
                if (!highest || p.getPartitionNumber() > highest->getPartitionNumber())
                    highest = &p;
            }
            if (!highest)
                return 0;
            // A failed deletion has to leave the loop: the next pass would find the same partition
            // highest and try it again without end.
            if (!manager.deletePartition(highest->getPartitionNumber()))
            {
                DM_LOG(L"CPartitionMgr::deleteNvcPartition() Failed to delete the partition");
                return 0;
            }
            DM_LOG(L"CPartitionMgr::deleteNvcPartition() Partition has been deleted successfully");
        }
    });
}

CDM_API ULONG CDM_set_qbr_status(ULONG status)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        return c ? c->setQbrStatus(status) : CDM_E_DRIVER_INFO;
    });
}

CDM_API ULONG CDM_is_qbr_installed(void)
{
    // The result is an answer, 1 or 0, and not an error code. Zero is therefore passed as the
    // failure value, so that an exception reads as not installed and cannot be taken for a yes.
    return guarded(
        [&]() -> ULONG {
            CQuorCache *c = cache();
            CDiskDevice *systemDisk = c ? c->getSystemDisk() : nullptr;
            if (!systemDisk)
                return 0;
            // One sector of the disk's own size, never less than the 512 bytes looked at.
            ULONG sector = std::max<ULONG>(systemDisk->m_ulBytesPerSector, 512);
            std::vector<BYTE> first(sector, 0);
            // FALSE as the first argument makes this call fetch the sector: the zeroed buffer is
            // filled from offset 0 of the disk and searched just below.
            if (!CDiskDevice::write(FALSE, ULONG(systemDisk->m_lDiskNumber), 0, sector, first.data()))
                return 0;
            // The marker may start at any byte from 0 to 439. The last comparison covers bytes 439
            // to 442, well inside the 512 bytes the buffer is sure to have.
            for (ULONG at = 0; at <= kQbrMarkerLast; ++at)
                if (std::memcmp(first.data() + at, QUOR_QBR_MARKER, 4) == 0)
                    return 1;
            return 0;
        },
        0);
}

// As with the disk list, a null array is allowed only when the count is zero.
CDM_API ULONG CDM_get_disk_volumes(CDM_DISK_HANDLE handle, PCDM_VOLUME_INFO volumes, ULONG *count,
                                   ULONG withSizes)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        if (!liveDisk(c, handle) || !count || (*count && !volumes))
            return CDM_E_BAD_ARGUMENT;
        return c->getVolumeInfo(disk(handle), volumes, count, withSizes);
    });
}

// Only the handle is checked here; the offset, the size and the async pointer go to shrinkVolume
// as given. The IVdsAsync object is what CDM_get_shrink_progress takes to report on the operation.
CDM_API ULONG CDM_start_shrink_volume(CDM_DISK_HANDLE handle, ULONGLONG volumeOffset, ULONGLONG bytes,
                                      IVdsAsync **async)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        if (!liveDisk(c, handle))
            return CDM_E_BAD_ARGUMENT;
        return c->shrinkVolume(disk(handle), volumeOffset, bytes, async);
    });
}

CDM_API ULONG CDM_get_shrink_progress(IVdsAsync *async, ULONG *percent, ULONGLONG *reclaimed)
{
    return guarded([&]() -> ULONG {
        CQuorCache *c = cache();
        return c ? c->getShrinkProgress(async, percent, reclaimed) : CDM_E_VDS_FAILED;
    });
}

CDM_API ULONG CDM_get_nvc_config(PCDM_NVC_CONFIG config)
{
    return guarded([&]() -> ULONG {
        if (!config)
            return CDM_E_BAD_ARGUMENT;
        CQuorCache *c = cache();
        return c ? c->getNvcConfig(config) : CDM_E_NO_NVC_DEVICE;
    });
}

// The argument is ignored: whatever the value, the direct-mode object is requested. The result of
// that request is dropped, so 0 does not tell whether an object exists.
CDM_API ULONG CDM_set_mode(ULONG)
{
    return guarded([&]() -> ULONG {
        QuorCacheInstance(QUOR_CACHE_MODE_DIRECT);
        return 0;
    });
}

// Works from a disk list built for this call, so it needs no cache object. It takes the first disk
// in that list that has an NVC partition and writes the boot code to the system disk with it.
CDM_API ULONG CDM_install_mymbr2(LPCWSTR imagePath)
{
    return guarded([&]() -> ULONG {
        // The nothrow form turns a failed allocation into null, which then counts as no system
        // disk. The list owns the disks used below, so it must live until the install is done.
        std::unique_ptr<CDiskMgr> manager(new (std::nothrow) CDiskMgr);
        CDiskDevice *systemDisk = manager ? systemDiskOf(*manager) : nullptr;
        if (!systemDisk)
        {
            DM_LOG(L"CDM_install_mymbr2() Could not find the system drive");
            return CDM_E_QBR_TARGET;
        }
        for (CDiskDevice *d : manager->m_disks)
        {
            CPartitionMgr partitions(d);
            if (CPartitionProp *partition = partitions.getNvcPartition())
            {
                if (installOnSystemDisk(systemDisk, imagePath, partition) == 0)
                    return 0;
                // Only the first partition found is tried. A failed install ends the search and
                // gives the same error code as finding none.
                break;
            }
        }
        DM_LOG(L"CDM_install_mymbr2() No quor partition found");
        return CDM_E_QBR_TARGET;
    });
}

CDM_API ULONG CDM_uninstall_mymbr2(void)
{
    return guarded([&]() -> ULONG {
        std::unique_ptr<CDiskMgr> manager(new (std::nothrow) CDiskMgr);
        CDiskDevice *systemDisk = manager ? systemDiskOf(*manager) : nullptr;
        if (systemDisk)
            CMyMbr::uninstall(systemDisk);
        else
            DM_LOG(L"CDM_install_mymbr() No system disk found");
        return 0;
    });
}

// At process termination (reserved non-null) other threads are gone and the loader lock is held:
// unloading the driver library or leaving COM there can hang or crash the exit, and the system takes
// everything back anyway. Only a FreeLibrary releases what the object holds.
CDM_API BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // Loading the library and threads coming and going need no work here, because the cache object
    // is made when an export first asks for it.
    if (reason == DLL_PROCESS_DETACH && !reserved)
    {
        std::lock_guard<std::recursive_mutex> hold(libraryLock());
        DestroyQuorCache();
    }
    return TRUE;
}

// Name and address come from one identifier, so they cannot drift apart. The cast erases the
// signature: whoever takes an address from the table must cast it back to the real type before
// calling.
#define CDM_ORDINAL(n, name)                                                                                 \
    {                                                                                                        \
        n, #name, reinterpret_cast<PEL_EXPORT_PROC>(&name)                                                   \
    }

// Ordinals run from 2 to 36 without a gap, and the all-zero entry marks the end for code that
// walks the table. Callers may bind by number, so an existing ordinal must not be reused or moved;
// new exports belong after 36. The fn entries other than fnCheckBIOSFreeSize are defined with the
// installer's actions.
CDM_API const PEL_ORDINAL_EXPORT PelOrdinalTable[] = {
    CDM_ORDINAL(2, CDM_get_cache_device),
    CDM_ORDINAL(3, CDM_get_disk_devices),
    CDM_ORDINAL(4, CDM_query_disk_info),
    CDM_ORDINAL(5, CDM_get_stats),
    CDM_ORDINAL(6, CDM_enable),
    CDM_ORDINAL(7, CDM_disable),
    CDM_ORDINAL(8, CDM_update_target),
    CDM_ORDINAL(9, CDM_get_qbr_status),
    CDM_ORDINAL(10, CDM_query_freesize),
    CDM_ORDINAL(11, CDM_install_mymbr),
    CDM_ORDINAL(12, CDM_uninstall_mymbr),
    CDM_ORDINAL(13, fnInstallQuorDriver),
    CDM_ORDINAL(14, fnUninstallQuorDriver),
    CDM_ORDINAL(15, fnInstallQuorService),
    CDM_ORDINAL(16, fnUninstallQuorService),
    CDM_ORDINAL(17, fnUninstallQbr),
    CDM_ORDINAL(18, fnStopQuorService),
    CDM_ORDINAL(19, CDM_query_nvc_parameters),
    CDM_ORDINAL(20, CDM_set_nvc_parameters),
    CDM_ORDINAL(21, CDM_query_nvc_partition),
    CDM_ORDINAL(22, CDM_delete_nvc_partitions),
    CDM_ORDINAL(23, CDM_set_qbr_status),
    CDM_ORDINAL(24, CDM_is_qbr_installed),
    CDM_ORDINAL(25, fnAllocateDumpFile),
    CDM_ORDINAL(26, fnCreateSysFile),
    CDM_ORDINAL(27, CDM_get_disk_volumes),
    CDM_ORDINAL(28, CDM_start_shrink_volume),
    CDM_ORDINAL(29, CDM_get_shrink_progress),
    CDM_ORDINAL(30, CDM_get_nvc_config),
    CDM_ORDINAL(31, fnFreeDumpFile),
    CDM_ORDINAL(32, fnCheckBIOSFreeSize),
    CDM_ORDINAL(33, CDM_set_mode),
    CDM_ORDINAL(34, fnEnableQdd),
    CDM_ORDINAL(35, CDM_install_mymbr2),
    CDM_ORDINAL(36, CDM_uninstall_mymbr2),
    {0, nullptr, nullptr},
};
