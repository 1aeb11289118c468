// The restart dialog: restart Windows now or later; either way a volatile key records that a
// restart is pending until Windows starts again.
#pragma once

#include "afxwin.h"

// The pending-restart key under HKLM (volatile: gone after the next start of Windows).
#define QUOR_SHOULD_REBOOT_KEY L"Software\\Zandova\\Orvalis\\ShouldReboot"

class CRestartDlg : public CDialog
{
  public:
    explicit CRestartDlg(CWnd *pParent = nullptr);
    ~CRestartDlg() override;

    static void createVolatileRegistry();

  protected:
    BOOL OnInitDialog() override;
    void OnBnClickedRestartNow();
    void OnBnClickedRestartLater();
    DECLARE_MESSAGE_MAP()
};

// Caption from string 141, and each child's text from the string whose number is its control id.
void setDialogTexts(CDialog *pDlg);
// Enables the shutdown privilege and restarts this machine at once; on failure shows the 1138 box
// and returns FALSE.
BOOL rebootSystem();
