// The setup program's own dialogs: the wait window shown while the installer package runs, and the
// restart prompt with the pending-restart key.
#pragma once

#include "afxwin.h"

#define IDD_WAIT_WINDOW 106
#define IDC_WAIT_TEXT 1023
#define IDD_RESTART 141
#define IDC_RESTART_TEXT 1049
#define IDC_RESTART_NOW 1050
#define IDC_RESTART_LATER 1051
#define IDC_RESTART_ICON 1052
#define IDS_INSTALL_COMPLETED 1192
#define IDS_INSTALL_FAILED 2012
#define IDS_INSTALLING 1193
#define IDS_RESTART_FAILED 1138
#define IDS_ERROR_CAPTION 256

#define QUOR_SHOULD_REBOOT_KEY L"Software\\ZANDOVA\\Orvalis\\ShouldReboot"

// Caption and child texts from the string table; controls without a string keep their text.
void setDialogTexts(CWnd *pDialog, UINT nCaptionId);

// Restarts Windows; FALSE after the failure box.
BOOL rebootSystem();

class CQuorWaitWindow : public CDialog
{
  public:
    // Keeps the object, creates the modeless dialog and shows it when that worked; always TRUE.
    virtual BOOL Create(UINT nIDTemplate, void *pObject, CWnd *pParentWnd);
    BOOL OnInitDialog() override;

    void *m_pObject = nullptr;
};

class CRestartDlg : public CDialog
{
  public:
    explicit CRestartDlg(UINT nMessageId, CWnd *pParent = nullptr)
        : CDialog(IDD_RESTART, pParent), m_nMessageId(nMessageId)
    {
    }
    BOOL OnInitDialog() override;
    void OnBnClickedRestartNow();
    void OnBnClickedRestartLater();

    static BOOL checkShouldReboot();
    static void createVolatileRegistry();

    UINT m_nMessageId;

    DECLARE_MESSAGE_MAP()
};
