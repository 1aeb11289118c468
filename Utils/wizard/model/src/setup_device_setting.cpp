/*
 * Holds the choices made for a setup run (cache device, checked targets, sizes, install folder)
 * and works out recommended values for them. CSetupSetting keeps plain pointers to devices it does
 * not own, with targets and their check flags in two arrays matched by index. CSetupDeviceSetting
 * adds the device list, whose entries those pointers refer to. setRecommendSetting fills in the
 * parts its bits ask for, cache device first because size and targets depend on it. When the
 * devices are cleared, onDevicesCleared must drop the pointers too.
 */
#include "setup_device_setting.h"

#include "debug_log.h"

// ---- CSetupSetting ----

CSetupSetting::CSetupSetting()
    : m_pCacheDevice(nullptr), m_ulAutoTarget(0), m_ulSetupMode(SETUPMODE_AUTO), m_ulCacheSizeMB(0),
      m_ulL1SizeKB(0)
{
}

// With bAll zero, just the entries whose flag is exactly 1 count, so the result can be smaller
// than the range getTargetDevice accepts.
int CSetupSetting::getTargetDeviceCount(ULONG bAll) const
{
    if (bAll)
        return static_cast<int>(m_arrTargetDevices.size());
    int checked = 0;
    for (ULONG flag : m_arrTargetFlags)
        if (flag == 1)
            ++checked;
    return checked;
}

// The index runs over checked and unchecked targets alike. A bad index returns null and leaves
// *flag untouched, so test the pointer before using the flag.
CSetupDevice *CSetupSetting::getTargetDevice(int index, ULONG *flag) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_arrTargetDevices.size())
        return nullptr;
    if (flag)
        *flag = m_arrTargetFlags[static_cast<size_t>(index)];
    return m_arrTargetDevices[static_cast<size_t>(index)];
}

void CSetupSetting::setAutoTarget(ULONG autoTarget)
{
    m_ulAutoTarget = autoTarget;
    WriteDebugLog(L"CSetupSetting::setAutoTarget() : AutoTarget: %d", autoTarget);
}

// The stored folder ends in a backslash so that file names can be appended directly: "C:\App"
// gains one, "C:\App\" stays as it is. Null is treated as empty, and both become a single
// backslash.
void CSetupSetting::setInstallDir(LPCWSTR folder)
{
    m_strInstallDir = folder ? folder : L"";
    if (m_strInstallDir.IsEmpty() || m_strInstallDir[m_strInstallDir.GetLength() - 1] != L'\\')
        m_strInstallDir += L'\\';
}

// Both arrays are emptied together to keep their indexes matched. Sizes, mode and install folder
// survive, as they do not point at devices.
void CSetupSetting::clearDeviceReferences()
{
    m_pCacheDevice = nullptr;
    m_arrTargetDevices.clear();
    m_arrTargetFlags.clear();
}

// ---- CSetupDeviceSetting ----

CSetupDeviceSetting::CSetupDeviceSetting()
{
    m_pfnDevicesCleared = &CSetupDeviceSetting::onDevicesCleared;
}

CSetupDeviceSetting::~CSetupDeviceSetting()
{
    // Once this destructor has run, the members the callback touches are gone, so the pointer is
    // reset before the base classes are torn down.
    m_pfnDevicesCleared = nullptr;
}

// The downcast holds because the constructor installs this callback on a CSetupDeviceSetting
// object; the manager passed in must be that same object.
void CSetupDeviceSetting::onDevicesCleared(CSetupDeviceMgr *manager)
{
    auto *self = static_cast<CSetupDeviceSetting *>(manager);
    self->clearDeviceReferences();
    self->m_pSystemDevice = nullptr;
    self->m_pBootDevice = nullptr;
}

void CSetupDeviceSetting::setRecommendSetting(ULONG bits)
{
    WriteDebugLog(L"CSetupDeviceSetting::setRecommendSetting() : IN(0x%X)", bits);
    CSetupDevice *boot = getBootDevice();
    getQbm();

    if (bits & RECOMMEND_CACHE_DEVICE)
    {
        m_pCacheDevice = nullptr;
        if (boot)
        {
            if (boot->getNvcStatus() == SDS_SELECTABLE)
                m_pCacheDevice = boot;
            else
            {
                // Starting at zero with a strict comparison means a base score of 0 is not chosen,
                // and of two equal scores the earlier device wins.
                ULONGLONG best = 0;
                for (CSetupDevice &device : m_arrDevice)
                {
                    if (device.getNvcStatus() != SDS_SELECTABLE || device.m_ulDiskNumber == 0xFFFFFFFF)
                        continue;
                    QBM_SCORE_RECORD record;
                    if (!device.getSavedScore(&record))
                        continue;
                    ULONGLONG base = device.getQbm()->wQBM_getBaseScore(&record);
                    if (base != QBM_SCORE_INVALID && base > best)
                    {
                        m_pCacheDevice = &device;
                        best = base;
                    }
                }
            }
        }
    }

    if (bits & RECOMMEND_CACHE_SIZE)
    {
        m_ulCacheSizeMB = 0;
        // The device's own maximum is capped by the recommended one; without a cache device the
        // size stays 0.
        if (m_pCacheDevice)
            m_ulCacheSizeMB = m_pCacheDevice->m_ulMaxCacheSizeMB < RECOMMEND_MAX_CACHE_SIZE_MB
                                  ? m_pCacheDevice->m_ulMaxCacheSizeMB
                                  : RECOMMEND_MAX_CACHE_SIZE_MB;
    }

    if (bits & RECOMMEND_TARGETS)
    {
        m_arrTargetDevices.clear();
        m_arrTargetFlags.clear();
        for (CSetupDevice &device : m_arrDevice)
        {
            if (&device == m_pCacheDevice)
                continue;
            ULONG status = device.getTargetStatus();
            if (status & 0x80000000u)
            {
                QUOR_ESTIMATE_SCORE estimate;
                bool good = false;
                if (getEstimateScore(m_pCacheDevice, &device, &estimate) == 0)
                {
                    ULONG rank = estimate.ulWriteThrough ? estimate.ulWriteThroughRank
                                                         : estimate.ulWriteInvalidateRank;
                    // A device ranked below 3, or without an estimate, is still listed but left
                    // unchecked, so the user can see it.
                    good = rank >= 3;
                }
                m_arrTargetDevices.push_back(&device);
                // The condition groups as (boot or good) ? 1 : 0, so the boot device is checked
                // whatever its rank.
                m_arrTargetFlags.push_back(&device == boot || good ? 1 : 0);
            }
            else if (status == SDS_NOT_BASIC_MBR && (bits & RECOMMEND_SSD_BOOT_TARGET) && &device == boot)
            {
                m_arrTargetDevices.push_back(&device);
                m_arrTargetFlags.push_back(1);
            }
        }
        // Uncheck the weakest until eight are left; the loop ends when no candidate is.
        while (getTargetDeviceCount(0) > RECOMMEND_MAX_TARGETS)
        {
            int candidate = -1;
            double smallest = 0.0;
            // Walking from the end with a strict comparison makes the later of two equally weak
            // devices lose its check. The boot device and devices without an estimate are passed
            // over, so more than the limit may stay checked.
            for (int i = static_cast<int>(m_arrTargetDevices.size()) - 1; i >= 0; --i)
            {
                CSetupDevice *device = m_arrTargetDevices[static_cast<size_t>(i)];
                if (!m_arrTargetFlags[static_cast<size_t>(i)] || device == boot)
                    continue;
                QUOR_ESTIMATE_SCORE estimate;
                if (getEstimateScore(m_pCacheDevice, device, &estimate) != 0)
                    continue;
                double power = getScoreMagnification(m_pCacheDevice, device);
                if (candidate < 0 || power < smallest)
                {
                    candidate = i;
                    smallest = power;
                }
            }
            if (candidate < 0)
                break;
            // Only the flag changes; the entry stays in the list, and each pass lowers the checked
            // count by one, which makes the outer loop finish.
            m_arrTargetFlags[static_cast<size_t>(candidate)] = 0;
            WriteDebugLog(
                L"CSetupDeviceSetting::setRecommendSetting() : Remove \"%s\" from recommended targets: "
                L"ScoreMagnification = %lf",
                static_cast<LPCWSTR>(m_arrTargetDevices[static_cast<size_t>(candidate)]->getLabel()),
                smallest);
        }
    }

    if (bits & RECOMMEND_AUTO_TARGET)
        m_ulAutoTarget = 1;
    WriteDebugLog(L"CSetupDeviceSetting::setRecommendSetting() : OUT");
}
