// The stand-alone target dialog: after installation the user changes which disks are accelerated
// and whether new disks join automatically. It starts from the configuration the driver reports,
// offers the wizard's device list, and draws itself with the dark skin.
#pragma once

#include "afx_controls.h"
#include "list_device.h"
#include "setup_device_setting.h"
#include "skin.h"

// The owner-drawn label of the small automatic-targets box.
class CBtnChkBoxTxt : public CButton
{
  public:
    void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) override;
};

class CSelTargetDlg : public CDialog
{
  public:
    explicit CSelTargetDlg(CWnd *pParent = nullptr);
    ~CSelTargetDlg() override;

    // A save keeps the cache size and the cache device's path for the whole process; a restore
    // takes the last device of that path (case ignored) back when it can still hold that size,
    // and forgets what was saved either way.
    BOOL SaveAndRestoreNvcSetting(BOOL save);
    // Option\Mode bit 0: the installed setup is RAM-cache-only.
    static BOOL readL1Only();
    // Device\AutoTarget: 1 when missing or not a REG_DWORD, else 1 for any non-zero value.
    static ULONG readAutoTarget();

    BOOL m_bL1Only;
    CSetupDeviceSetting m_setting;
    CListDevice m_listDevice;
    CButton m_chkAutoTarget;
    CBtnChkBoxTxt m_btnChkBoxTxt;
    CButton m_btnRecommend;
    CSkinHeader m_header;
    CSkinPanel m_panel;
    CSkinButtonBar m_buttonBar;
    CBrush m_brDark[4];
    CBrush m_brGrey;
    CBrush m_brButton;
    CBrush m_brWhite;
    HICON m_hIcon;
    ULONG m_ulOK; // 1 after OK, 0 after Cancel

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    LRESULT OnChangeDeviceState(WPARAM wParam, LPARAM lParam);
    void OnBnClickedButtonUpdatedevice();
    void OnBnClickedButtonRecommend();
    void OnBnClickedBtnCheckboxText();
    void OnPaint();
    void OnNcCalcSize(BOOL bCalcValidRects, NCCALCSIZE_PARAMS *lpncsp);
    void OnNcPaint();
    HBRUSH OnCtlColor(CDC *pDC, CWnd *pWnd, UINT nCtlColor);
    DECLARE_MESSAGE_MAP()

  private:
    void takeOverConfiguration();
    void refresh();
    void runProgress(ULONG flags, UINT caption);
    ULONG_PTR m_gdiplusToken;
};
