// The wizard's whole configuration state: the device model, the user's choices and the system
// check's result, with the recommendation of cache device, cache size and targets.
#pragma once

#include "setup_device.h"
#include "system_check.h"

#include <vector>

// The user's choices. The device references point into the device model's array and are cleared
// whenever that array is emptied.
class CSetupSetting
{
  public:
    CSetupSetting();

    // bAll non-zero: the listed targets; 0: the checked ones.
    int getTargetDeviceCount(ULONG bAll) const;
    // NULL for an index past the list; else the device, with its flag in *flag.
    CSetupDevice *getTargetDevice(int index, ULONG *flag) const;
    void setAutoTarget(ULONG autoTarget);
    // Stored with a trailing backslash.
    void setInstallDir(LPCWSTR folder);
    const CString &getInstallDir() const
    {
        return m_strInstallDir;
    }
    void clearDeviceReferences();

    CSetupDevice *m_pCacheDevice;
    std::vector<CSetupDevice *> m_arrTargetDevices;
    std::vector<ULONG> m_arrTargetFlags; // 1 checked, 0 listed only
    ULONG m_ulAutoTarget;
    ULONG m_ulSetupMode;
    ULONG m_ulCacheSizeMB;
    ULONG m_ulL1SizeKB;
    CString m_strInstallDir;
};

// Recommendation bits.
#define RECOMMEND_CACHE_DEVICE 0x1
#define RECOMMEND_CACHE_SIZE 0x2
#define RECOMMEND_TARGETS 0x10
#define RECOMMEND_AUTO_TARGET 0x20
#define RECOMMEND_SSD_BOOT_TARGET 0x100
#define RECOMMEND_MAX_CACHE_SIZE_MB 8192
#define RECOMMEND_MAX_TARGETS 8

class CSetupDeviceSetting : public CSetupDeviceMgr, public CSetupSetting, public CSystemCheck
{
  public:
    CSetupDeviceSetting();
    ~CSetupDeviceSetting();

    void setRecommendSetting(ULONG bits);

  private:
    static void onDevicesCleared(CSetupDeviceMgr *manager);
};
