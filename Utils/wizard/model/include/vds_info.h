// The virtual disk service as the device model walks it: unallocated disks, then the disks of the
// software providers' packs.
#pragma once

#include "vds.h"

// Gets each disk and the caller's context; non-zero goes on.
typedef BOOL (*VDS_DISK_CALLBACK)(IVdsDisk *disk, void *context);

class CVdsInfo
{
  public:
    CVdsInfo();
    ~CVdsInfo();
    CVdsInfo(const CVdsInfo &) = delete;
    CVdsInfo &operator=(const CVdsInfo &) = delete;

    // Loads the service on the local machine and waits until it is ready; a failure leaves no
    // service and every walk then yields nothing.
    HRESULT LoadVds();
    void Release();
    IVdsService *getService() const
    {
        return m_pService;
    }

    // 0 when the walk ended normally (also when the callback stopped it); a failing call's HRESULT.
    HRESULT enumUnallocatedVdsDisk(VDS_DISK_CALLBACK callback, void *context);
    HRESULT enumAllocatedVdsDisk(VDS_DISK_CALLBACK callback, void *context);

    // Bit n set for each drive letter 'A' + n of the disk's volumes; letters outside A-Z set none.
    ULONG getVdsDiskExtentLogicalDrives(IVdsDisk *disk, HRESULT *result);

  private:
    IVdsService *m_pService;
};
