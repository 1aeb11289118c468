// The report list of disks on the cache-device and targets pages and in the target dialog. A row
// per disk of the device model: its state image tells whether the disk can be chosen, its overlay
// whether it is (radio behaviour for the cache device, check boxes for targets), a tooltip and a
// task dialog say why, and a picture column shows the estimated speed-up. Every change goes to the
// parent as WMAPP_CHANGEDEVICESTATE; the choice is copied into the setting by the parent.
#pragma once

#include "afx_controls.h"
#include "setup_device_setting.h"

#include <vector>

#define LDF_SCORE_COLUMN 0x01 // the speed-rank picture column (not with LDF_L1ONLY)
#define LDF_NVC_SELECT 0x02   // cache-device selection; otherwise target selection
#define LDF_L1ONLY 0x80       // RAM cache only: no cache device, no speed ranks

// State images (bits 12..15 of a row's state) and overlays (bits 8..11).
#define LDS_TARGET 1
#define LDS_TARGET_DISABLED 2
#define LDS_NVC 4
#define LDS_NVC_DISABLED 5
#define LDO_CHECKED 1
#define LDO_CHOSEN 2
#define LDO_WARNING 3

// Pictures of the speed-rank column.
#define LDP_EXTRA_FAST 7
#define LDP_FAST 8
#define LDP_MEDIUM 9
#define LDP_SLOW 10
#define LDP_NO_TARGET_SCORE 11
#define LDP_NO_SCORE 12

#define IDM_DETAILED_INFORMATION 30001

class CListDevice : public CListCtrl
{
  public:
    CListDevice();
    ~CListDevice() override;

    void initialize(CSetupDeviceSetting *setting, ULONG mode);
    void update();
    void updateNvcDevice();
    void updateTargetDevice();
    // The silent RAM-cache-only path: the walk of updateTargetDevice on a list without a window,
    // which computes and keeps every device's target status; nothing is posted or kept here.
    void updateTargetDevice_L1OnlySilent();

    // The row's device and whether the row is checked; NULL for a row past the end.
    CSetupDevice *getTargetDevice(int row, ULONG *flag) const;
    int getTargetDeviceCount() const
    {
        return static_cast<int>(m_arrCheckedRows.size());
    }
    CSetupDevice *getNvcDevice() const;

    BOOL OnSetRadio(int row);
    BOOL OnSetCheck(int row);
    // Selects and focuses a row, as the pages do with the first one.
    void selectRow(int row);

    // Why the row's device can or cannot be chosen.
    CString getReasonText(int row) const;

    CImageList m_imageList;
    CSetupDeviceSetting *m_pSetting;
    ULONG m_ulMode;
    int m_nNvcSelect;
    std::vector<int> m_arrCheckedRows;

  protected:
    void PreSubclassWindow() override;
    void OnNMCustomdraw(NMHDR *pNMHDR, LRESULT *pResult);
    void OnLvnGetInfoTip(NMHDR *pNMHDR, LRESULT *pResult);
    void OnLvnKeydown(NMHDR *pNMHDR, LRESULT *pResult);
    void OnNMClick(NMHDR *pNMHDR, LRESULT *pResult);
    void OnNMRClick(NMHDR *pNMHDR, LRESULT *pResult);
    void OnNMDblclk(NMHDR *pNMHDR, LRESULT *pResult);
    void OnDetailedInformation();
    DECLARE_MESSAGE_MAP()

  private:
    struct TargetRow
    {
        int stateImage;
        int overlay;
        int picture;
    };
    TargetRow targetRow(CSetupDevice *device, CSetupDevice *cacheDevice);
    CSetupDevice *targetCacheDevice() const;
    BOOL isCheckedTarget(const CSetupDevice *device) const;
    int stateImageOf(int row) const;
    int overlayOf(int row) const;
    void setOverlay(int row, int overlay);
    void insertRow(int row, const CString &label, int picture, CSetupDevice *device, int stateImage,
                   int overlay);
    void notifyParent(WPARAM wParam, LPARAM lParam);
    void clearRows();
};
