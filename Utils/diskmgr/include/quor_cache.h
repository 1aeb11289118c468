// CQuorCache: the disk manager's one object that knows the disks, their records in the driver and
// the cache's state, and switches caching on and off. In service mode it reads the service's status
// record and the driver's device records, so every disk carries its driver record; in direct mode
// it asks only the device manager and the virtual disk service.
//
// Disks handed out stay valid as long as the object: a reload parks what it drops, it never frees.
#pragma once

#include "disk_device.h"
#include "disk_mgr.h"
#include "public.h"
#include "quor_drv_if.h"
#include "quor_info_view.h"
#include "pelmora_cdm.h"
#include "windows.h"

#include <string>
#include <vector>

#define QUOR_CACHE_MODE_DIRECT 0
#define QUOR_CACHE_MODE_SERVICE 1

// Result codes of the cache object (the library's result codes).
#define QUOR_CDM_E_NO_SERVICE_RECORD 0x80000001u
#define QUOR_CDM_E_NO_NVC_DEVICE 0x80000002u
#define QUOR_CDM_E_BAD_ARGUMENT 0x80000003u
#define QUOR_CDM_E_NVC_TOO_SMALL 0x80000004u
#define QUOR_CDM_E_NVC_PARTITION 0x80000007u
#define QUOR_CDM_E_ARRAY_TOO_SMALL 0x80000009u
#define QUOR_CDM_E_ALREADY_ENABLED 0x8000000au
#define QUOR_CDM_E_DRIVER_INFO 0x8000000bu
#define QUOR_CDM_E_DELETE_NVC 0x8000000cu
#define QUOR_CDM_E_UNINSTALL_QBR 0x8000000du
#define QUOR_CDM_E_QBR_TARGET 0x8000000eu
#define QUOR_CDM_E_NO_INSTALL_PATH 0x8000000fu

#define QUOR_DISKS_ALL 0
#define QUOR_DISKS_NOT_NVC 1
#define QUOR_DISKS_NVC_CAPABLE 2
#define QUOR_DISKS_TARGETS 3
#define QUOR_DISKS_NVC 4

#define QUOR_OPTION_KEY L"Software\\ZANDOVA\\Orvalis\\Option"
#define QUOR_PRODUCT_KEY L"SOFTWARE\\ZANDOVA\\Orvalis"

class CQuorCache final
{
  public:
    explicit CQuorCache(ULONG mode = QUOR_CACHE_MODE_SERVICE);
    ~CQuorCache();
    CQuorCache(const CQuorCache &) = delete;
    CQuorCache &operator=(const CQuorCache &) = delete;

    virtual ULONG getDiskDevices(CDiskDevice **disks, ULONG *count, ULONG kind);
    virtual ULONG queryFreeSizeInMB(CDiskDevice *disk, ULONG *sizeMb);
    virtual ULONG Enable(CDiskDevice *nvcDisk, ULONG size, CDiskDevice **targets, ULONG count,
                         ULONG reserved);
    virtual ULONG disable(ULONG extend);
    virtual ULONG getQbrStatus(ULONG *status);
    virtual ULONG setQbrStatus(ULONG status);
    virtual ULONG updateTarget(CDiskDevice **disks, ULONG count);
    virtual ULONG SetPartitionInfo();
    virtual ULONG getNvcConfig(void *config24);

    CDiskDevice *GetDeviceObject(const std::wstring &cacheName);
    CDiskDevice *GetBootDisk();
    CDiskDevice *getSystemDisk();
    ULONGLONG getMaxDiskLba();
    ULONG queryDeviceInfo(CDiskDevice *disk, CDM_DISK_INFO *info);
    ULONG getVolumeInfo(CDiskDevice *disk, CDM_VOLUME_INFO *volumes, ULONG *count, ULONG withSizes);
    ULONG shrinkVolume(CDiskDevice *disk, ULONGLONG offset, ULONGLONG bytes, IVdsAsync **async);
    ULONG getShrinkProgress(IVdsAsync *async, ULONG *percent, ULONGLONG *reclaimed);
    ULONG EnableL1Only(ULONG l1Kb, CDiskDevice **targets, ULONG count);
    ULONG restoreEnv();
    ULONG deleteNvcPartitions(ULONG extend);
    BOOL setDriverL1OnlyParams(ULONG l1Kb);

    // Loads the lists when they are not loaded yet.
    BOOL ensureLoaded();
    ULONG mode() const
    {
        return m_ulMode;
    }
    const std::vector<CDiskDevice *> &diskList() const
    {
        return m_disks;
    }
    const std::vector<CDiskDevice *> &nvcList() const
    {
        return m_nvc;
    }
    // Whether a handle names one of the disks this object made (listed or parked); never reads it.
    bool ownsDisk(const void *handle) const;
    // The driver's core status, or FALSE when the library or the request fails.
    BOOL driverCoreStatus(ULONG *status);

  private:
    BOOL loadDevicesInfo();
    BOOL loadDevicesInfoSvc();
    BOOL loadDevicesInfoDirect();
    // Gives each driver record to its disk; FALSE when the driver cannot be asked.
    BOOL applyDriverRecords(bool newManager);
    void applyRecord(const QB_DEVICE_INFO &record, bool newManager, ULONG index);
    void getNvcInfo(LONG coreStatus);
    BOOL makeDiskMgr(bool *made, LPCWSTR createdLine);
    // The service's confirmation of a start, or the driver's own where no service runs.
    ULONG confirmStart(CDiskDevice *nvcDisk, CDiskDevice **targets);
    ULONG enableNvc(CDiskDevice *nvcDisk, ULONG sizeMb, CDiskDevice **targets, ULONG count);
    ULONG deleteNvcPartitionOf(CDiskDevice *disk, ULONG extend);
    // The regions of a target: its whole disk, typed by its registry flags or by `flags`.
    static void targetRegions(CDiskDevice *disk, ULONG flags, QB_REGION regions[4]);
    static LONG slotOf(CDiskDevice *disk);
    // The driver's device records (at most 32), or FALSE.
    BOOL driverRecords(std::vector<QB_DEVICE_INFO> &records);

    CDiskDevice m_spare;
    std::vector<CDiskDevice *> m_targets; // nothing adds to it
    std::vector<CDiskDevice *> m_disks;
    std::vector<CDiskDevice *> m_nvc;
    INT m_loaded = 0;
    CQuorDrvIf m_drv;
    CDiskMgr *m_pDiskMgr = nullptr;
    ULONG m_ulMode;
    QUOR_INFO_VIEW *m_pRecord = nullptr; // the last status record read
};

// Where a service-mode load reads the status record and the driver's records: the service and the
// driver control library unless replaced (for the fuzzer, which feeds both from its input). NULL
// gives the defaults back.
struct QUOR_CACHE_SOURCES
{
    ULONG (*readRecord)(QUOR_INFO_VIEW *record);                  // 0 or 0x80000001
    BOOL (*driverRecords)(QB_DEVICE_INFO *records, ULONG *count); // room in *count, as the driver's call
};
void SetQuorCacheSources(const QUOR_CACHE_SOURCES *sources);

// The library's cache object: made on first use, in service mode unless told otherwise.
CQuorCache *QuorCacheInstance(ULONG mode = QUOR_CACHE_MODE_SERVICE, bool *made = nullptr);
CQuorCache *QuorCacheExisting();
void DestroyQuorCache();

// Records of the driver and the status record as the cache object reads them: counts clamped to
// 32 and to the record, identifiers to 128 bytes. For the fuzzer and the object alike.
ULONG QuorRecordDeviceCount(const QUOR_INFO_VIEW *record);
std::wstring QuorRecordIdentifier(const QB_DEVICE_INFO &record);
ULONG QuorClampDriverCount(ULONG count);
