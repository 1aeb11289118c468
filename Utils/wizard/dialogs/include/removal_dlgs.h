// The two questions of the uninstallation: keep or remove the product's other components, and the
// notice that the cache area is freed, with the offer to give the shrunk volume its space back.
#pragma once

#include "afxwin.h"

class CDelQuorCompDlg : public CDialog
{
  public:
    explicit CDelQuorCompDlg(CWnd *pParent = nullptr);
    ~CDelQuorCompDlg() override;

    // The choice, not the end code: OK reads the radio group, any other way out keeps the caller's.
    INT_PTR DoModal() override;

    int m_nChoice = 0; // 0 keep the components (6006), 1 remove all (6007)

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;
};

class CDelQuorPartDlg : public CDialog
{
  public:
    explicit CDelQuorPartDlg(CWnd *pParent = nullptr);
    ~CDelQuorPartDlg() override;

    // TRUE only when the product key's ExtendVolume is a REG_DWORD of 1.
    static BOOL isShrinkedVolume();

    CButton m_chkExpand;
    BOOL m_bExpand = TRUE;

  protected:
    void DoDataExchange(CDataExchange *pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    // OK is the only way out: Escape and the close box do nothing.
    void OnCancel() override;
};
