/*
 * Holds the process's single cache object, which lists the disks and turns the cache on and off
 * through the driver, the service and the registry. Depending on the mode, a load takes the disks
 * from the service's record, with the driver as fallback, or enumerates them directly. The disk
 * objects sit in the disk manager, and m_disks, m_nvc and m_targets only point at them. Enable
 * writes the settings, starts the driver, maps the targets and has the start confirmed, calling
 * disable to undo a failure after the start. Methods that return ULONG mostly give 0 for success
 * and a code otherwise.
 */
#include "quor_cache.h"

#include "disk_calls.h"
#include "disk_naming.h"
#include "driver_params.h"
#include "nvc_params.h"
#include "quor_svc_cli.h"
#include "quor_vds.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace
{

// Byte offsets into QUOR_INFO_VIEW, read with memcpy; they have to follow any change in the layout
// of that record.
constexpr size_t kCoreStatusOffset = 304;
constexpr size_t kNvcConfigOffset = 312;
constexpr ULONG kMinL1Kb = 64;
constexpr ULONG kL1OnlyOverride = 0x4004;
constexpr ULONG kL1OnlyBit = 0x4000;

// Neither pointer is guarded by a lock, so callers must not create, replace or destroy at the same
// time. The sources are borrowed and must stay alive while set; null means the real service and
// driver are asked.
CQuorCache *g_cache = nullptr;
const QUOR_CACHE_SOURCES *g_sources = nullptr;

bool contains(CDiskDevice *const *disks, ULONG count, const CDiskDevice *disk)
{
    for (ULONG i = 0; i < count; ++i)
        if (disks[i] == disk)
            return true;
    return false;
}

// The Option key's Mode: bit 0 is the setup's RAM-only choice (what it writes, what the target dialog
// reads); bit 1, asked here, is the override that adds engine flag 0x4.
bool l1OnlyOptionSet()
{
    HKEY key = nullptr;
    // KEY_WOW64_64KEY makes a 32-bit process read the same 64-bit registry view as a 64-bit one.
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_OPTION_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS)
    {
        DM_LOG(L"getL1OnlyOptions() Failed to open setup parameter key,err=%d", status);
        return false;
    }
    DWORD type = 0, mode = 0, size = sizeof(mode);
    status = RegQueryValueExW(key, L"Mode", nullptr, &type, reinterpret_cast<LPBYTE>(&mode), &size);
    RegCloseKey(key);
    // Only a complete DWORD counts, and a missing value means no override. Mode 2 or 3 answers
    // true, mode 1 false.
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(mode) && (mode & 2);
}

bool setDword(HKEY key, LPCWSTR name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof(value)) ==
           ERROR_SUCCESS;
}

} // namespace

// Caps the count at the table's size, so that a loop over record->devices cannot run past its end.
ULONG QuorRecordDeviceCount(const QUOR_INFO_VIEW *record)
{
    return std::min<ULONG>(record->ulDeviceCount, QUOR_INFO_VIEW_DEVICES);
}

// The identifier is taken by its length, capped at the array, and so needs no terminating zero.
std::wstring QuorRecordIdentifier(const QB_DEVICE_INFO &record)
{
    ULONG length = std::min<ULONG>(record.identifierLength, QB_DEVICE_IDENTIFIER_SIZE);
    return QuorAnsiText(reinterpret_cast<const BYTE *>(record.identifier), length);
}

// The driver hands back its own count, and driverRecords copies that many entries out of a buffer
// of QB_MAX_DEVICE_RECORDS.
ULONG QuorClampDriverCount(ULONG count)
{
    return std::min<ULONG>(count, QB_MAX_DEVICE_RECORDS);
}

void SetQuorCacheSources(const QUOR_CACHE_SOURCES *sources)
{
    g_sources = sources;
}

// The mode matters only to the call that creates the object; later calls get the existing one with
// its first mode. The result is null when memory runs out, and *made is true only for the creating
// call.
CQuorCache *QuorCacheInstance(ULONG mode, bool *made)
{
    if (made)
        *made = false;
    if (!g_cache)
    {
        g_cache = new (std::nothrow) CQuorCache(mode);
        if (made)
            *made = g_cache != nullptr;
    }
    return g_cache;
}

CQuorCache *QuorCacheExisting()
{
    return g_cache;
}

void DestroyQuorCache()
{
    delete g_cache;
    // Cleared so that the next QuorCacheInstance builds a new object, possibly with another mode.
    g_cache = nullptr;
}

CQuorCache::CQuorCache(ULONG mode) : m_ulMode(mode)
{
}

// The lists are emptied before the disk manager goes, because they point at its disks and own none
// of them.
CQuorCache::~CQuorCache()
{
    m_targets.clear();
    m_disks.clear();
    m_nvc.clear();
    ReleaseQuorVdsDisks();
    DestroyQuorVds();
    delete m_pDiskMgr;
    m_pDiskMgr = nullptr;
    delete m_pRecord;
}

// Compares addresses only and never looks into the handle, so a caller can test a pointer before
// using it. Disks in the manager's m_parked list count as owned too.
bool CQuorCache::ownsDisk(const void *handle) const
{
    if (!m_pDiskMgr)
        return false;
    auto in = [handle](const std::vector<CDiskDevice *> &list) {
        return std::find(list.begin(), list.end(), handle) != list.end();
    };
    return in(m_pDiskMgr->m_disks) || in(m_pDiskMgr->m_parked);
}

// Succeeds for a new and for an existing manager alike; *made tells the two apart, which
// applyRecord needs.
BOOL CQuorCache::makeDiskMgr(bool *made, LPCWSTR createdLine)
{
    *made = false;
    if (m_pDiskMgr)
        return TRUE;
    m_pDiskMgr = new (std::nothrow) CDiskMgr;
    if (!m_pDiskMgr)
        return FALSE;
    DM_LOG(createdLine);
    *made = true;
    return TRUE;
}

// Keeps the lists of the last successful load. Callers that need the present state use
// loadDevicesInfo, which in service mode reads everything again.
BOOL CQuorCache::ensureLoaded()
{
    return m_loaded ? TRUE : loadDevicesInfo();
}

BOOL CQuorCache::loadDevicesInfo()
{
    DM_LOG(L"CQuorCache::loadDevicesInfo() IN");
    return m_ulMode == QUOR_CACHE_MODE_SERVICE ? loadDevicesInfoSvc() : loadDevicesInfoDirect();
}

// On failure *status keeps its value, which is why the callers start it at 0.
BOOL CQuorCache::driverCoreStatus(ULONG *status)
{
    if (!m_drv.initialize())
        return FALSE;
    QB_DRIVER_INFO info{};
    if (!m_drv.QDRV_get_driver_info(&info))
        return FALSE;
    *status = info.ulCoreStatus;
    return TRUE;
}

BOOL CQuorCache::driverRecords(std::vector<QB_DEVICE_INFO> &records)
{
    records.clear();
    if (!g_sources && !m_drv.initialize())
        return FALSE;
    std::unique_ptr<QB_DEVICE_INFO[]> buffer(new (std::nothrow) QB_DEVICE_INFO[QB_MAX_DEVICE_RECORDS]());
    if (!buffer)
        return FALSE;
    // Goes in as the capacity of the buffer and comes back as the number of records.
    ULONG count = QB_MAX_DEVICE_RECORDS;
    BOOL answered = g_sources ? g_sources->driverRecords(buffer.get(), &count)
                              : m_drv.QDRV_get_devices_info(buffer.get(), &count);
    if (!answered)
        return FALSE;
    count = QuorClampDriverCount(count);
    records.assign(buffer.get(), buffer.get() + count);
    return TRUE;
}

// Matches one record to a disk object and marks that disk active. An unknown disk is added only to
// a manager that existed before this load; with a new one the record is passed over, and
// loadDevicesInfoSvc enumerates the disks if its list is still empty.
void CQuorCache::applyRecord(const QB_DEVICE_INFO &record, bool newManager, ULONG index)
{
    // The lookup reads a fixed 128 bytes; a longer identifier is cut there.
    CHAR identifier[QB_DEVICE_IDENTIFIER_SIZE] = {};
    std::memcpy(identifier, record.identifier,
                std::min<ULONG>(record.identifierLength, QB_DEVICE_IDENTIFIER_SIZE));
    CDiskDevice *disk = m_pDiskMgr->getDiskObject(identifier);
    if (!disk && !newManager)
    {
        // The copy carries the same cut, zero-padded identifier as the lookup, so the new disk is
        // added under the key that was searched for.
        QB_DEVICE_INFO cut = record;
        std::memset(cut.identifier, 0, sizeof(cut.identifier));
        std::memcpy(cut.identifier, identifier, sizeof(identifier));
        disk = m_pDiskMgr->add(&cut);
        if (disk)
            DM_LOG(L"CQuorCache::loadDevicesInfoSvc() index %d set active", int(index));
        else
            DM_LOG(L"CQuorCache::loadDevicesInfoSvc() index %d not set active", int(index));
    }
    if (!disk)
        return;
    disk->setQuorDevInfo(&record);
    disk->m_bActive = 1;
}

BOOL CQuorCache::applyDriverRecords(bool newManager)
{
    std::vector<QB_DEVICE_INFO> records;
    if (!driverRecords(records))
    {
        DM_LOG(L"CQuorCache::loadDevicesInfoDirect() Can't get devices ifno");
        return FALSE;
    }
    for (ULONG i = 0; i < records.size(); ++i)
        applyRecord(records[i], newManager, i);
    return TRUE;
}

// Reads the service's record, brings the manager's disks into line with it and rebuilds the lists.
// If the record can't be read, the driver supplies both the device records and the core status.
BOOL CQuorCache::loadDevicesInfoSvc()
{
    DM_LOG(L"CQuorCache::loadDevicesInfoSvc() IN");
    // The buffer is allocated once and reused by later loads; the destructor frees it.
    if (!m_pRecord)
    {
        m_pRecord = new (std::nothrow) QUOR_INFO_VIEW;
        if (!m_pRecord)
            return FALSE;
    }
    bool fromDriver = false;
    ULONG read = g_sources ? g_sources->readRecord(m_pRecord) : CQuorSvcCli::loadDevicesInfo(m_pRecord);
    if (read != QUOR_CDM_OK)
    {
        DM_LOG(L"CQuorCache::loadDevicesInfoSvc() Failed to get service info() IN");
        // The service stops itself once its boot work is done; the driver still answers for itself.
        if (!g_sources && !m_drv.initialize())
            return FALSE;
        fromDriver = true;
    }
    bool made = false;
    if (!makeDiskMgr(&made, L"CQuorCache::loadDevicesInfoSvc() Newly disk manager was created"))
        return FALSE;
    DM_LOG(L"CDiskMgr::clearDOA() IN num disks = %d", int(m_pDiskMgr->m_disks.size()));
    // Clears the marks of the last load, so that disks no record matches go into the trim
    // inactive.
    for (CDiskDevice *disk : m_pDiskMgr->m_disks)
        disk->m_bActive = 0;

    const QUOR_INFO_VIEW &record = *m_pRecord;
    BOOL loaded = TRUE;
    // The record's own table is used when layout[0] is below 2 or bit 1 of layout[3] is set. So
    // layout[0] = 2 with layout[3] = 0 goes to the driver, while layout[3] = 3 stays with the
    // table.
    if (!fromDriver && (record.layout[0] < 2 || (record.layout[3] & 2)))
    {
        ULONG count = QuorRecordDeviceCount(&record);
        DM_LOG(L"CQuorCache::loadDevicesInfoSvc() num of disks sevice detected = %d", int(count));
        for (ULONG i = 0; i < count; ++i)
        {
            const QUOR_INFO_VIEW_DEVICE &entry = record.devices[i];
            applyRecord(entry.info, made, i);
            // The table's entries carry their own eight bytes after the record.
            CHAR identifier[QB_DEVICE_IDENTIFIER_SIZE] = {};
            std::memcpy(identifier, entry.info.identifier,
                        std::min<ULONG>(entry.info.identifierLength, QB_DEVICE_IDENTIFIER_SIZE));
            if (CDiskDevice *disk = m_pDiskMgr->getDiskObject(identifier))
                if (disk->m_pDriverRecord)
                    std::memcpy(disk->m_pDriverRecord, &entry, sizeof(entry));
        }
        m_pDiskMgr->trim();
    }
    else
    {
        loaded = applyDriverRecords(made);
        m_pDiskMgr->trim2();
    }
    // What the trim left is the list, whether the load went through or not.
    m_disks = m_pDiskMgr->m_disks;
    // Emptied before the early return, so a failed load leaves no pointers to disks that the trim
    // took out.
    m_nvc.clear();
    m_targets.clear();
    if (!loaded)
        return FALSE;

    // Set only after a successful load, so ensureLoaded tries again after a failure.
    m_loaded = 1;
    if (m_pDiskMgr->m_disks.empty())
    {
        DM_LOG(L"CDiskMgr::getDiskList() Still does not retrieve disks");
        m_pDiskMgr->getDiskList(m_pDiskMgr->m_disks);
    }
    // Copied a second time because the enumeration above may have filled the manager's list.
    m_disks = m_pDiskMgr->m_disks;
    // Stays 0 if the driver gives no status, and getNvcInfo then finds no NVC disk.
    LONG coreStatus = 0;
    if (fromDriver)
    {
        ULONG status = 0;
        if (driverCoreStatus(&status))
            coreStatus = LONG(status);
    }
    else
        std::memcpy(&coreStatus, reinterpret_cast<const BYTE *>(m_pRecord) + kCoreStatusOffset,
                    sizeof(coreStatus));
    getNvcInfo(coreStatus);
    return TRUE;
}

// Enumerates the disks once and returns at once on later calls. It does not fill m_nvc, which is
// why disable can find that list empty while the cache runs.
BOOL CQuorCache::loadDevicesInfoDirect()
{
    DM_LOG(L"CQuorCache::loadDevicesInfoDirect() IN");
    bool made = false;
    if (!makeDiskMgr(&made, L"CQuorCache::loadDevicesInfoDirect() Newly disk manager was created"))
        return FALSE;
    if (m_loaded)
        return TRUE;
    m_loaded = 1;
    if (m_pDiskMgr->m_disks.empty())
        m_pDiskMgr->getDiskList(m_pDiskMgr->m_disks);
    m_disks = m_pDiskMgr->m_disks;
    return TRUE;
}

// Needs m_disks in its final state. It takes the first disk whose driver record has the NVC flag,
// so m_nvc holds at most one, and it leaves both lists empty for a core status of 2 or less.
void CQuorCache::getNvcInfo(LONG coreStatus)
{
    m_nvc.clear();
    m_targets.clear();
    if (coreStatus <= 2)
        return;
    for (size_t i = 0; i < m_disks.size(); ++i)
    {
        CDiskDevice *disk = m_disks[i];
        if (!disk->m_pDriverRecord)
            continue;
        DM_LOG(L"CDiskDevice::isNvc(); type=0x%x", disk->m_pDriverRecord->info.devFlags);
        if (disk->m_pDriverRecord->info.devFlags & QB_DEVFLAG_NVC_DEVICE)
        {
            DM_LOG(L"CQuorCache::GetBootDisk() Found NVC. disk=%d", int(i));
            m_nvc.push_back(disk);
            return;
        }
    }
}

// Loads first, then copies the disks of the wanted kind. *count is the capacity going in and the
// number copied coming out, and it is unchanged on an error, when part of the array may already be
// filled.
ULONG CQuorCache::getDiskDevices(CDiskDevice **disks, ULONG *count, ULONG kind)
{
    loadDevicesInfo();
    if (kind == QUOR_DISKS_TARGETS || kind == QUOR_DISKS_NVC)
    {
        const std::vector<CDiskDevice *> &list = kind == QUOR_DISKS_TARGETS ? m_targets : m_nvc;
        if (*count < list.size())
            return QUOR_CDM_E_ARRAY_TOO_SMALL;
        std::copy(list.begin(), list.end(), disks);
        *count = ULONG(list.size());
        return 0;
    }
    ULONG copied = 0;
    for (CDiskDevice *disk : m_disks)
    {
        // Tested before the kind, so a full array fails as soon as another disk follows, even one
        // the kind would leave out. Room for the whole disk list is enough for any kind.
        if (copied >= *count)
            return QUOR_CDM_E_ARRAY_TOO_SMALL;
        if (kind > QUOR_DISKS_NVC_CAPABLE)
            return QUOR_CDM_E_BAD_ARGUMENT;
        bool nvc = disk->isNvcDevice() != 0;
        if (kind == QUOR_DISKS_ALL || (kind == QUOR_DISKS_NOT_NVC && !nvc) ||
            (kind == QUOR_DISKS_NVC_CAPABLE && nvc))
            disks[copied++] = disk;
    }
    *count = copied;
    return 0;
}

// Writes nothing to a partition: it loads the disks if that has not happened yet and returns 0
// whatever comes of it.
ULONG CQuorCache::SetPartitionInfo()
{
    ensureLoaded();
    return 0;
}

// Searches the list as it stands for an exact match and does not load it, so a load must come
// first. GetBootDisk works the same way, while getSystemDisk loads when needed.
CDiskDevice *CQuorCache::GetDeviceObject(const std::wstring &cacheName)
{
    for (CDiskDevice *disk : m_disks)
        if (disk->m_strQuorId == cacheName)
        {
            DM_LOG(L"CQuorCache::GetDeviceObject() Found the device[%s]", cacheName.c_str());
            return disk;
        }
    DM_LOG(L"CQuorCache::GetDeviceObject() Device not found[%s]", cacheName.c_str());
    return nullptr;
}

CDiskDevice *CQuorCache::GetBootDisk()
{
    for (size_t i = 0; i < m_disks.size(); ++i)
    {
        if (m_disks[i]->m_ulBoot)
        {
            DM_LOG(L"CQuorCache::GetBootDisk() Found. disk=%d", int(i));
            return m_disks[i];
        }
        DM_LOG(L"CQuorCache::GetBootDisk() Not boot disk. disk=%d", int(i));
    }
    DM_LOG(L"CQuorCache::GetBootDisk() Not found");
    return nullptr;
}

CDiskDevice *CQuorCache::getSystemDisk()
{
    ensureLoaded();
    for (CDiskDevice *disk : m_disks)
        if (disk->m_ulSystem)
            return disk;
    return nullptr;
}

// Gives the largest sector count among the disks that are not NVC devices. Zero stands for an
// error as well as for no such disk, and the array of eight makes a longer list an error.
ULONGLONG CQuorCache::getMaxDiskLba()
{
    CDiskDevice *disks[8] = {};
    ULONG count = 8;
    if (getDiskDevices(disks, &count, QUOR_DISKS_NOT_NVC) != 0)
    {
        DM_LOG(L"CQuorCache::getMaxDiskLba() error");
        return 0;
    }
    ULONGLONG largest = 0;
    for (ULONG i = 0; i < count; ++i)
        largest = std::max(largest, disks[i]->m_ullSectors);
    DM_LOG(L"CQuorCache::getMaxDiskLba() hdd size = 0x%I64x", largest);
    return largest;
}

// The text pointers refer to the disk's own strings: they are not to be freed, and they hold only
// while the disk exists and those strings are unchanged.
ULONG CQuorCache::queryDeviceInfo(CDiskDevice *disk, CDM_DISK_INFO *info)
{
    info->ulDiskType = disk->getDiskType();
    info->ulDiskNo = ULONG(disk->m_lDiskNumber);
    info->strModel = disk->m_strModel.c_str();
    info->strSerial = disk->m_strSerial.c_str();
    info->strId = disk->m_strDevicePath.c_str();
    info->strQuorId = disk->m_strQuorId.c_str();
    // Widened to 64 bits before multiplying, then cut to whole MiB: 976773168 sectors of 512 bytes
    // give 476940.
    info->ulDiskSizeMB = ULONG((ULONGLONG(disk->m_ulBytesPerSector) * disk->m_ullSectors) >> 20);
    return 0;
}

ULONG CQuorCache::getVolumeInfo(CDiskDevice *disk, CDM_VOLUME_INFO *volumes, ULONG *count, ULONG withSizes)
{
    CQuorVds *vds = QuorVdsInstance();
    return vds ? vds->queryVolumes(ULONG(disk->m_lDiskNumber), volumes, count, withSizes)
               : CQuorVds::kVdsError;
}

// The IVdsAsync this hands out is what getShrinkProgress takes to follow the operation.
ULONG CQuorCache::shrinkVolume(CDiskDevice *disk, ULONGLONG offset, ULONGLONG bytes, IVdsAsync **async)
{
    CQuorVds *vds = QuorVdsInstance();
    return vds ? vds->startShrinkVolume(ULONG(disk->m_lDiskNumber), offset, bytes, async)
               : CQuorVds::kVdsError;
}

ULONG CQuorCache::getShrinkProgress(IVdsAsync *async, ULONG *percent, ULONGLONG *reclaimed)
{
    CQuorVds *vds = QuorVdsInstance();
    return vds ? vds->getShrinkProgress(async, percent, reclaimed) : CQuorVds::kVdsError;
}

// Reads a fresh record into a buffer of its own, so the one kept from the last load stays as it
// is. The caller's buffer must hold a QUOR_NVC_CONFIG.
ULONG CQuorCache::getNvcConfig(void *config24)
{
    std::unique_ptr<QUOR_INFO_VIEW> record(new (std::nothrow) QUOR_INFO_VIEW);
    if (!record || CQuorSvcCli::loadDevicesInfo(record.get()) != QUOR_CDM_OK)
    {
        DM_LOG(L"CQuorCache::getNvcConfig() Failed to get service info() IN");
        return QUOR_CDM_E_NO_NVC_DEVICE;
    }
    std::memcpy(config24, reinterpret_cast<const BYTE *>(record.get()) + kNvcConfigOffset,
                sizeof(QUOR_NVC_CONFIG));
    return 0;
}

// A disk without a driver record gives -1, which the ULONG casts at the calls turn into
// 0xFFFFFFFF.
LONG CQuorCache::slotOf(CDiskDevice *disk)
{
    return disk && disk->m_pDriverRecord ? disk->m_pDriverRecord->info.osiNumber : -1;
}

// Describes the whole disk as one region and leaves the other three zero. The end is inclusive, so
// 1000 sectors run from 0 to 999. Flags stored for this disk win over those passed in.
void CQuorCache::targetRegions(CDiskDevice *disk, ULONG flags, QB_REGION regions[4])
{
    std::memset(regions, 0, 4 * sizeof(QB_REGION));
    regions[0].start = 0;
    regions[0].end = disk->m_ullSectors ? disk->m_ullSectors - 1 : 0;
    ULONG stored = 0;
    regions[0].type = queryRegionFlags(ULONG(disk->m_lDiskNumber), &stored) ? stored : flags;
}

// Writes the size first and stops at the first failure; values already written stay.
BOOL CQuorCache::setDriverL1OnlyParams(ULONG l1Kb)
{
    bool option = l1OnlyOptionSet();
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_DRIVER_PARAMETERS_KEY, 0,
                                   KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS)
    {
        DM_LOG(L"setDriverL1OnlyParams() Failed to open driver key,err=%d", status);
        return FALSE;
    }
    BOOL written = FALSE;
    if (setDword(key, L"L1_capable_in_kb", l1Kb))
    {
        DWORD type = 0, old = 0, size = sizeof(old);
        // A missing value or one of another size counts as 0, so leftover bytes don't reach the
        // new flags.
        if (RegQueryValueExW(key, L"flags_override", nullptr, &type, reinterpret_cast<LPBYTE>(&old), &size) !=
                ERROR_SUCCESS ||
            size != sizeof(old))
            old = 0;
        // Keeps the unrelated bits. An old value of 0x5 becomes 0x4005 with the option set;
        // without it bit 0x4 is dropped and the result is 0x4001.
        DWORD value = option ? (old | kL1OnlyOverride) : ((old & ~kL1OnlyOverride) | kL1OnlyBit);
        written = setDword(key, L"flags_override", value) && setDword(key, L"hiber_dump_mode", 0);
    }
    RegCloseKey(key);
    return written;
}

ULONG CQuorCache::Enable(CDiskDevice *nvcDisk, ULONG size, CDiskDevice **targets, ULONG count, ULONG reserved)
{
    (void)reserved;
    DM_LOG(L"CQuorCache::Enable(CDM_enable()) IN");
    DM_LOG(L"CQuorCache::Enable() Num targets = %d", int(count));
    ensureLoaded();
    ULONG coreStatus = 0;
    // An NVC disk in the list is proof enough; otherwise the driver is asked, since a cache
    // running in RAM alone has no such disk. If the driver can't answer, enabling goes ahead.
    if (!m_nvc.empty() || (driverCoreStatus(&coreStatus) && coreStatus >= QB_CORE_STATUS_STARTED))
    {
        DM_LOG(L"CQuorCache::Enable() Already enabled");
        return QUOR_CDM_E_ALREADY_ENABLED;
    }
    if (!nvcDisk)
        return EnableL1Only(size, targets, count);
    return enableNvc(nvcDisk, size, targets, count);
}

ULONG CQuorCache::EnableL1Only(ULONG l1Kb, CDiskDevice **targets, ULONG count)
{
    DM_LOG(L"CQuorCache::EnableL1Only() IN");
    ensureLoaded();
    if (l1Kb < kMinL1Kb)
        return QUOR_CDM_E_BAD_ARGUMENT;
    QUOR_NVC_PARAMETERS parameters;
    queryNvcParameters(&parameters);
    // The registry values are in place before the driver is started. If this or the start fails,
    // the method returns without calling disable.
    if (!setDriverL1OnlyParams(l1Kb))
        return QUOR_CDM_E_NVC_PARTITION;
    GetBootDisk();
    if (!m_drv.initialize() || !m_drv.QDRV_start(ULONG(-1), 0, ULONG(-1), parameters.BitsHdd))
    {
        DM_LOG(L"Failed to start NVC");
        DM_LOG(L"CQuorCache::Enable() Failed to call IOCTL Start");
        return QUOR_CDM_E_NVC_PARTITION;
    }
    ULONG result = 0;
    // Stops at the first target the driver refuses; targets added before it are dealt with by the
    // disable call below.
    for (ULONG i = 0; i < count && result == 0; ++i)
    {
        QB_REGION regions[4];
        targetRegions(targets[i], parameters.Flags & ~1u, regions);
        DM_LOG(L"CQuorCache::Enable() Add HDD flags = 0x%x", regions[0].type);
        if (!m_drv.QDRV_add_device_to_map(ULONG(slotOf(targets[i])), regions))
        {
            DM_LOG(L"CQuorCache::enable() Failed to add the target disk");
            result = QUOR_CDM_E_BAD_ARGUMENT;
        }
        else
            DM_LOG(L"CQuorCache::enable() added the target disk%d", targets[i]->m_lDiskNumber);
    }
    if (result == 0)
    {
        DM_LOG(L"CQuorCache::enableL1Only() ... call svc.enable() ");
        result = confirmStart(nullptr, targets);
        if (result == 0)
            DM_LOG(L"CQuorCache::Enable() Success");
    }
    if (result != 0)
    {
        // Takes the started cache down again. Its own result is dropped, so the caller sees the
        // error that led here.
        disable(0);
        DM_LOG(L"CQuorCache::Enable() Failed to call IOCTL Start");
    }
    DM_LOG(L"CQuorCache::Enable() exit code = 0x%x", result);
    return result;
}

// The service's answer stands whether it accepts or refuses. Only when there is no service is the
// driver asked, and if its core has not started, the service call's error is returned.
ULONG CQuorCache::confirmStart(CDiskDevice *nvcDisk, CDiskDevice **targets)
{
    BOOL noService = FALSE;
    ULONG result = CQuorSvcCli::enableCache(nvcDisk, targets, &noService);
    if (result == 0 || !noService)
        return result;
    // The service stops itself once its boot work is done: the driver answers for the start itself,
    // as it does for the lists when the status record is missing.
    ULONG coreStatus = 0;
    if (driverCoreStatus(&coreStatus) && coreStatus >= QB_CORE_STATUS_STARTED)
    {
        DM_LOG(L"CQuorCache::Enable() No service. The driver reports the core started (0x%x)", coreStatus);
        return 0;
    }
    return result;
}

// Acts on the core status: without one it fails, below started it only tidies up, and otherwise it
// stops the driver, tells the service, restores the environment and removes the NVC partition, in
// that order.
ULONG CQuorCache::disable(ULONG extend)
{
    DM_LOG(L"CQuorCache::disable(CDM_disable()) IN:");
    ensureLoaded();
    ULONG coreStatus = 0;
    ULONG result = 0;
    if (!driverCoreStatus(&coreStatus))
    {
        DM_LOG(L"CQuorCache::disable() Failed to get quor driver info");
        result = QUOR_CDM_E_DRIVER_INFO;
    }
    else if (coreStatus < QB_CORE_STATUS_STARTED)
    {
        DM_LOG(L"CQuorCache::disable() Not started. status=0x%x", coreStatus);
        // Only the exact stopped state leads to a cleanup; lower states are left alone. The result
        // stays 0 in both cases.
        if (coreStatus == QB_CORE_STATUS_STOPPED)
        {
            restoreEnv();
            deleteNvcPartitions(extend);
        }
    }
    else
    {
        // Picked before the stop because m_nvc is emptied after it and the partition still has to
        // be found. When the list is empty, the driver's records name the disk.
        CDiskDevice *nvcDisk = m_nvc.empty() ? nullptr : m_nvc.front();
        if (!nvcDisk)
        {
            std::vector<QB_DEVICE_INFO> records;
            if (!driverRecords(records))
                DM_LOG(L"CQuorCache::Disable() Can't get devices ifno");
            else
                for (const QB_DEVICE_INFO &record : records)
                {
                    if (!(record.devFlags & QB_DEVFLAG_NVC_DEVICE))
                        continue;
                    nvcDisk = GetDeviceObject(QuorRecordIdentifier(record));
                    DM_LOG(nvcDisk ? L"CQuorCache::Disable() Found the nvc devices"
                                   : L"CQuorCache::Disable() Could not find the nvc device object");
                    break;
                }
        }
        // If the driver doesn't stop, the cache may still be in use, so neither the environment
        // nor the partition is touched.
        if (!m_drv.QDRV_stop())
        {
            DM_LOG(L"CQuorCache::Disable() Failed to stop NVC");
            DM_LOG(L"CQuorCache::disable() Failed . no delete part");
            result = QUOR_CDM_E_DRIVER_INFO;
        }
        else
        {
            m_nvc.clear();
            DM_LOG(L"CQuorCache::disable(CDM_disable()) ---SendMessageToService(QUOR_SVC_MSG_NVC_STOP) ");
            static const char stop[] = "2NVCSTOP";
            // sizeof counts the terminating zero, so nine bytes are sent. A service that can't be
            // reached is only logged, as the driver has already stopped.
            DM_LOG(CQuorSvcCli::SendMessageToService(stop, sizeof(stop))
                       ? L"CQuorCache::Disable() Disabled. Notified to the service"
                       : L"CQuorCache::Disable() Disabled. Failed to notify the service");
            result = restoreEnv();
            // The partition is deleted only after the environment was restored; otherwise it stays
            // and the error is returned.
            if (result != 0)
                DM_LOG(L"CQuorCache::disable() Failed . no delete part");
            else if (nvcDisk)
                result = deleteNvcPartitionOf(nvcDisk, extend);
            else
                DM_LOG(L"CQuorCache::disable() No nvc");
        }
    }
    DM_LOG(L"CQuorCache::disable(CDM_disable()) OUT:");
    return result;
}

// *status is 255 unless the call succeeds. Reading needs a core status above stopped, whereas
// setQbrStatus asks for at least started.
ULONG CQuorCache::getQbrStatus(ULONG *status)
{
    *status = 255;
    ULONG coreStatus = 0;
    if (!driverCoreStatus(&coreStatus))
    {
        DM_LOG(L"CQuorCache::getQbrStatus() Failed to get driver info");
        return QUOR_CDM_E_DRIVER_INFO;
    }
    if (coreStatus <= QB_CORE_STATUS_STOPPED)
        return QUOR_CDM_E_DRIVER_INFO;
    BYTE map[512] = {};
    if (!m_drv.QDRV_read_nvcmap(map))
    {
        DM_LOG(L"CQuorCache::getQbrStatus() Failed to read nvc map");
        return QUOR_CDM_E_DRIVER_INFO;
    }
    *status = map[80];
    DM_LOG(L"CQuorCache::getQbrStatus() Current qbr regident status = 0x%x", *status);
    return 0;
}

ULONG CQuorCache::setQbrStatus(ULONG status)
{
    ULONG coreStatus = 0;
    if (!driverCoreStatus(&coreStatus))
    {
        DM_LOG(L"CQuorCache::setQbrStatus() Failed to get driver info");
        return QUOR_CDM_E_DRIVER_INFO;
    }
    if (coreStatus < QB_CORE_STATUS_STARTED)
    {
        DM_LOG(L"CQuorCache::setQbrStatus() core not started");
        return QUOR_CDM_E_DRIVER_INFO;
    }
    if (!m_drv.QDRV_set_qbr_parameter(status))
    {
        DM_LOG(L"CQuorCache::setQbrStatus() Failed to write");
        return QUOR_CDM_E_DRIVER_INFO;
    }
    DM_LOG(L"CQuorCache::setQbrStatus() Wrote status 0x%x", status);
    return 0;
}

// Brings the driver's map to exactly the given disks by removing and adding only the differences.
// With disks 1 and 2 mapped and 2, 3 and 3 asked for, 1 is dropped and 3 is added once. The first
// failure ends the call, and changes made before it stay.
ULONG CQuorCache::updateTarget(CDiskDevice **disks, ULONG count)
{
    ensureLoaded();
    // The targets are what the driver has in its map: the object's own list never held any.
    std::vector<CDiskDevice *> current;
    // The flags come from the records of the last load, not from a fresh question to the driver.
    for (CDiskDevice *disk : m_disks)
        if (disk->m_pDriverRecord && (disk->m_pDriverRecord->info.devFlags & QB_DEVFLAG_IN_CACHE_MAP))
            current.push_back(disk);
    std::vector<CDiskDevice *> drop, add;
    for (CDiskDevice *disk : current)
        if (!contains(disks, count, disk))
            drop.push_back(disk);
    for (ULONG i = 0; i < count; ++i)
        if (std::find(current.begin(), current.end(), disks[i]) == current.end() &&
            std::find(add.begin(), add.end(), disks[i]) == add.end())
            add.push_back(disks[i]);
    // When nothing changes the driver is not opened, so the call succeeds even if it can't be
    // reached.
    if ((!drop.empty() || !add.empty()) && !m_drv.initialize())
        return QUOR_CDM_E_BAD_ARGUMENT;
    // Removals come first, so a failed one returns before any disk is added.
    for (CDiskDevice *disk : drop)
    {
        const QB_DEVICE_INFO &record = disk->m_pDriverRecord->info;
        ULONG length = std::min<ULONG>(record.identifierLength, QB_DEVICE_IDENTIFIER_SIZE);
        if (!m_drv.QDRV_remove_device_from_map(ULONG(record.osiNumber), record.identifier, length))
        {
            DM_LOG(L"CQuorCache::updateTarget() Failed to remove the target device. err=0x%x",
                   QUOR_CDM_E_BAD_ARGUMENT);
            return QUOR_CDM_E_BAD_ARGUMENT;
        }
    }
    QUOR_NVC_PARAMETERS parameters;
    queryNvcParameters(&parameters);
    for (CDiskDevice *disk : add)
    {
        // Without a driver record there is no slot number to pass on, so the disk is skipped and
        // the call can still return 0.
        if (!disk->m_pDriverRecord)
        {
            DM_LOG(L"CQuorCache::updateTarget() Failed to get drv dev info");
            continue;
        }
        QB_REGION regions[4];
        targetRegions(disk, parameters.Flags & ~1u, regions);
        if (!m_drv.QDRV_add_device_to_map(ULONG(slotOf(disk)), regions))
        {
            DM_LOG(L"CQuorCache::updateTarget() Failed to add the device. err=0x%x", QUOR_CDM_E_BAD_ARGUMENT);
            return QUOR_CDM_E_BAD_ARGUMENT;
        }
        DM_LOG(L"CQuorCache::updateTarget() device added");
    }
    return 0;
}
