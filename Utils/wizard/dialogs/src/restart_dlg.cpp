/*
 * Asks for a restart now or later, leaves a registry marker for the pending restart, and can start
 * the reboot itself. Both buttons create the marker first and end the dialog with IDOK; the
 * immediate path calls rebootSystem() in between. setDialogTexts() and rebootSystem() are free
 * functions that keep no state, so other dialogs can call them too.
 */
#include "restart_dlg.h"

#include "debug_log.h"
#include "dialog_helpers.h"
#include "dialogs_resource.h"

#include "winreg.h"

CRestartDlg::CRestartDlg(CWnd *pParent) : CDialog(IDD_RESTART, pParent)
{
}

CRestartDlg::~CRestartDlg() = default;

BEGIN_MESSAGE_MAP(CRestartDlg, CDialog)
ON_BN_CLICKED(IDC_RESTART_NOW, OnBnClickedRestartNow)
ON_BN_CLICKED(IDC_RESTART_LATER, OnBnClickedRestartLater)
END_MESSAGE_MAP()

BOOL CRestartDlg::OnInitDialog()
{
    WriteDebugLog(L"CRestartDlg::OnInitDialog() IN");
    CDialog::OnInitDialog();
    setDialogTexts(this);
    CString message;
    if (message.LoadString(IDS_RESTART_MESSAGE))
        SetDlgItemText(IDC_RESTART_MESSAGE, message);
    showWarningIcon(this, IDC_RESTART_ICON);
    WriteDebugLog(L"CRestartDlg::OnInitDialog() OUT");
    return TRUE;
}

void CRestartDlg::OnBnClickedRestartNow()
{
    WriteDebugLog(L"CRestartDlg::OnBnClickedRestartNow() IN");
    // Written before the reboot request, because the process may be shut down soon after that
    // request succeeds.
    createVolatileRegistry();
    rebootSystem();
    EndDialog(IDOK);
    WriteDebugLog(L"CRestartDlg::OnBnClickedRestartNow() OUT");
}

void CRestartDlg::OnBnClickedRestartLater()
{
    WriteDebugLog(L"CRestartDlg::OnBnClickedRestartLater() IN");
    createVolatileRegistry();
    EndDialog(IDOK);
    WriteDebugLog(L"CRestartDlg::OnBnClickedRestartLater() OUT");
}

void CRestartDlg::createVolatileRegistry()
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    // A volatile key lives only until the system restarts, so its presence means that the restart
    // is still due. A key that exists already is simply opened, which also counts as success.
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_SHOULD_REBOOT_KEY, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"CRestartDlg::createVolatileRegistry() : RegCreateKeyEx(%s) = %d.",
                      QUOR_SHOULD_REBOOT_KEY, status);
        return;
    }
    RegCloseKey(key);
}

void setDialogTexts(CDialog *pDlg)
{
    if (!pDlg || !pDlg->GetSafeHwnd())
        return;
    CString text;
    if (text.LoadString(IDS_CAPTION))
        pDlg->SetWindowText(text);
    // The control id doubles as the string table id. Only direct children are visited, and a
    // control whose id has no string keeps the text from its template.
    for (HWND child = ::GetWindow(pDlg->m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
    {
        const int id = ::GetDlgCtrlID(child);
        // Unnumbered statics (-1, 0xFFFF) have no string of their own.
        if (id <= 0 || id >= 0xFFFF)
            continue;
        if (text.LoadString(static_cast<UINT>(id)))
            ::SetWindowTextW(child, text);
    }
}

// Requests a reboot of the local machine with no delay and without forcing applications to close.
// Returns FALSE after telling the user when any step fails.
BOOL rebootSystem()
{
    WriteDebugLog(L"rebootSystem() IN");
    BOOL done = FALSE;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
    {
        TOKEN_PRIVILEGES privileges = {};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        // A privilege the token does not hold is not enabled, and the restart then says so itself.
        if (LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr))
            done = InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE);
    }
    if (!done)
    {
        // Read before the logging, string and message box calls, which could replace the last
        // error.
        const DWORD error = GetLastError();
        WriteDebugLog(L"rebootSystem() : failed, err = %d", error);
        CString format, caption, text;
        format.LoadString(IDS_CANNOT_RESTART);
        caption.LoadString(IDS_ERROR);
        text.Format(format, IDS_CANNOT_RESTART, error);
        MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR);
    }
    if (token)
        CloseHandle(token);
    WriteDebugLog(L"rebootSystem() OUT");
    return done;
}
