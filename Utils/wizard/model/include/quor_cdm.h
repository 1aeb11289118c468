// The wizard's binding to the disk manager library PelmoraCDM.dll, loaded at run time from the folder
// that holds the wizard library. A wrapper whose function could not be resolved answers
// CDM_E_NO_SERVICE_RECORD (0x80000001), so a missing library reads as no disks.
#pragma once

#include "pelmora_cdm.h"

#define QUOR_CDM_UNRESOLVED 0x80000001u

class CQuorCDM
{
  public:
    CQuorCDM();
    ~CQuorCDM();
    CQuorCDM(const CQuorCDM &) = delete;
    CQuorCDM &operator=(const CQuorCDM &) = delete;

    BOOL isLoaded() const
    {
        return m_hModule != nullptr;
    }

    ULONG set_mode();
    // disks: room for *count handles (32 by the callers); NULL with *count 0 warms the library up.
    ULONG get_disk_devices(CDM_DISK_HANDLE *disks, ULONG *count);
    ULONG query_disk_info(CDM_DISK_HANDLE disk, PCDM_DISK_INFO info);
    ULONG get_disk_volumes(CDM_DISK_HANDLE disk, PCDM_VOLUME_INFO volumes, ULONG *count);
    ULONG query_freesize(CDM_DISK_HANDLE disk, ULONG *sizeMb);
    ULONG start_shrink_volume(CDM_DISK_HANDLE disk, ULONGLONG volumeOffset, ULONGLONG bytes,
                              IVdsAsync **async);
    // 0x80000014 running, 0 finished; after 0 or a failure the callee has released the operation.
    ULONG get_shrink_progress(IVdsAsync *async, ULONG *percent, ULONGLONG *bytes);
    ULONG disable(ULONG extend);
    ULONG AllocateDumpFile();
    ULONG FreeDumpFile();

  private:
    HMODULE m_hModule;
    PFN_CDM_set_mode m_pfnSetMode;
    PFN_CDM_get_disk_devices m_pfnGetDiskDevices;
    PFN_CDM_query_disk_info m_pfnQueryDiskInfo;
    PFN_CDM_get_disk_volumes m_pfnGetDiskVolumes;
    ULONG (*m_pfnQueryFreesize)(CDM_DISK_HANDLE, ULONG *);
    PFN_CDM_start_shrink_volume m_pfnStartShrinkVolume;
    PFN_CDM_get_shrink_progress m_pfnGetShrinkProgress;
    PFN_CDM_disable m_pfnDisable;
    PFN_CDM_INSTALLER_ACTION m_pfnAllocateDumpFile;
    PFN_CDM_INSTALLER_ACTION m_pfnFreeDumpFile;
};
