// The stand-alone RAM (L1) cache dialog: on or off, and its size. It writes nothing itself: the
// caller reads the result code and the chosen size.
#pragma once

#include "afx_controls.h"

class CL1SettingDlg : public CDialog
{
  public:
    explicit CL1SettingDlg(CWnd *pParent = nullptr);
    ~CL1SettingDlg() override;

    // Set by the dialog.
    int m_nResultCode = 0;  // 0 cancelled, 1 accepted, 2 the last OK was refused (the dialog stays)
    DWORD m_ulL1SizeKB = 0; // 0 = RAM cache off; 0xFFFF after a refused OK
    // Set by the caller before the dialog runs.
    BOOL m_bWin64 = FALSE;
    DWORD m_ulPhysMemMB = 0;
    DWORD m_ulAvailMemMB = 0;
    DWORD m_ulCurrentL1SizeKB = 0;
    DWORD m_ulDebug = 0;
    BOOL m_bChangePending = FALSE;
    DWORD m_ulDrvL1SizeKB = 0;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;
    void OnComboSelChange();
    void OnBnClickRadioL1Enable();
    void OnBnClickRadioL1Disable();
    void OnBnClickedOk();
    void OnPaint();
    HBRUSH OnCtlColor(CDC *pDC, CWnd *pWnd, UINT nCtlColor);
    DECLARE_MESSAGE_MAP()

  private:
    void enableSizeControls(BOOL enable);
    void selectSize(DWORD sizeMB);
    // The largest size OK accepts, in MB; 0 when there is no bound.
    DWORD upperBoundMB() const;

    CComboBox m_cmbSize;
    CButton m_rdoEnable;
    CButton m_rdoDisable;
    CButton m_btnOK;
    int m_nClientWidth = 0;
    int m_nClientHeight = 0;
    RECT m_rcHeader{};
    RECT m_rcBody{};
    CBrush m_brWhite;
    HICON m_hIcon = nullptr;
    CFont m_fontTitle;
    CFont m_fontDescription;
};
