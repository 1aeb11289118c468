// A stand-in of the wizard's device list for the page tests: the same rows
// (state image, overlay, checked rows, selected cache device) and reports, without drawing them.
#pragma once

#include "afxwin.h"
#include "setup_device_setting.h"

#include <vector>

#define LDF_SCORE_COLUMN 0x01
#define LDF_NVC_SELECT 0x02
#define LDF_L1ONLY 0x80

class CListDevice : public CWnd
{
  public:
    CListDevice();
    ~CListDevice() override;

    void initialize(CSetupDeviceSetting *setting, ULONG mode);
    void update();
    void updateNvcDevice();
    void updateTargetDevice();
    void updateTargetDevice_L1OnlySilent();
    CSetupDevice *getTargetDevice(int row, ULONG *flag);
    int getTargetDeviceCount() const;
    CSetupDevice *getNvcDevice();
    int GetItemCount() const;
    BOOL OnSetRadio(int row);
    BOOL OnSetCheck(int row);
    // Selects and focuses a row.
    void selectRow(int row);

    struct Row
    {
        CSetupDevice *device;
        int stateImage;
        int overlay;
    };
    std::vector<Row> m_rows;
    CSetupDeviceSetting *m_pSetting;
    ULONG m_ulMode;
    int m_iSelectedNvc;
    std::vector<int> m_arrChecked;

  private:
    void walkTargets(bool post);
    void show();
    void report(WPARAM wParam, LPARAM lParam);
};
