// The disk manager's client of the virtual disk service: the disks with their extents and
// partitions, the simple volumes of a disk with their letters and shrinkable sizes, and shrinking.
// All calls run on the caller's thread, in the multithreaded apartment.
#pragma once

#include "disk_records.h"

#include <vector>

class CQuorVds
{
  public:
    // Result codes.
    static constexpr DWORD kOk = 0;
    static constexpr DWORD kDiskNotFound = 0x80000012; // in no software provider's online packs
    static constexpr DWORD kVdsError = 0x80000013;     // no service loaded, or a call failed
    static constexpr DWORD kShrinkRunning = 0x80000014;

    CQuorVds();
    // Releases the service and undoes this object's COM initialisation.
    ~CQuorVds();
    CQuorVds(const CQuorVds &) = delete;
    CQuorVds &operator=(const CQuorVds &) = delete;

    BOOL initialize();
    // *unlisted (when given) receives the disks the service reports but the list leaves out: those
    // of offline packs, offline ones, and the uninitialised ones that belong to no pack.
    DWORD queryDisks(std::vector<QUOR_DISK_PROP> &disks, ULONG *unlisted = nullptr);
    DWORD queryPartitions(ULONG diskNumber, std::vector<VDS_PARTITION_PROP> &partitions,
                          std::vector<VDS_DISK_EXTENT> &extents);
    // *count holds the array's capacity and receives the number written; flags bit 0 asks for the
    // shrinkable sizes.
    DWORD queryVolumes(ULONG diskNumber, CDM_VOLUME_INFO *volumes, ULONG *count, ULONG flags);
    // With an async pointer the caller owns the operation it receives (until getShrinkProgress
    // reports its end); without one the shrink is waited for.
    DWORD startShrinkVolume(ULONG diskNumber, ULONGLONG volumeOffset, ULONGLONG bytesToReclaim,
                            IVdsAsync **async);
    // kShrinkRunning while it runs (the operation stays the caller's); any other result releases it.
    DWORD getShrinkProgress(IVdsAsync *async, ULONG *percent, ULONGLONG *reclaimedBytes);
    DWORD refresh();

  private:
    // The software providers' pack enumerations, in provider order; FALSE with the failing call's
    // HRESULT.
    HRESULT providerPacks(std::vector<IEnumVdsObject *> &packs);
    BOOL getTargetDiskInfo(ULONG diskNumber, IEnumVdsObject *packs, VDS_DISK_PROP *diskProp,
                           std::vector<VDS_PARTITION_PROP> &partitions,
                           std::vector<VDS_DISK_EXTENT> &extents);
    HRESULT getDiskProp(IEnumVdsObject *packs, std::vector<QUOR_DISK_PROP> &disks, ULONG *unlisted);
    HRESULT getVolumesInfo(IEnumVdsObject *packs, const VDS_OBJECT_ID &diskId,
                           const std::vector<VDS_PARTITION_PROP> &partitions,
                           std::vector<CDM_VOLUME_INFO> &records, ULONG flags);
    HRESULT searchTargetVolume(IEnumVdsObject *packs, const VDS_OBJECT_ID &diskId, ULONGLONG offset,
                               IVdsVolume **volume);
    void getVolumeAccessPaths(IVdsVolume *volume, WCHAR letters[7]);
    HRESULT getVolumeShrinkableSize(IVdsVolume *volume, ULONGLONG *bytes);

    IVdsService *m_pService = nullptr;
    BOOL m_bComInitialized = FALSE;
};

// The library's one client, made and initialised on first use; destroyed with the cache object.
CQuorVds *QuorVdsInstance();
void DestroyQuorVds();
