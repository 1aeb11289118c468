/*
 * Fills the setup's dialogs from the string table, places the wait window and carries out the
 * restart prompt. Control ids double as string ids, so one pass over a dialog's children sets
 * their texts. Both buttons of the prompt first create a volatile registry key, which
 * checkShouldReboot() looks for later. Windows drops volatile keys when it shuts down, so a key
 * that is found means the restart is still due.
 */
#include "setup_dialogs.h"

#include "debug_log.h"

void setDialogTexts(CWnd *pDialog, UINT nCaptionId)
{
    if (!pDialog || !pDialog->GetSafeHwnd())
        return;
    CString caption;
    if (caption.LoadString(nCaptionId) && !caption.IsEmpty())
        pDialog->SetWindowText(caption);
    // Only direct children are visited. Each id is tried as a string id, so control 1049 takes
    // string 1049.
    for (HWND child = GetWindow(pDialog->GetSafeHwnd(), GW_CHILD); child;
         child = GetWindow(child, GW_HWNDNEXT))
    {
        int id = GetDlgCtrlID(child);
        CString text;
        if (id > 0 && text.LoadString(static_cast<UINT>(id)) && !text.IsEmpty())
            SetWindowTextW(child, text);
    }
}

BOOL rebootSystem()
{
    WriteDebugLog(L"rebootSystem() IN");
    HANDLE token = nullptr;
    BOOL ok = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
    if (ok)
    {
        // An administrator's token holds the shutdown privilege disabled by default, so it is
        // enabled before the shutdown call.
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        ok = LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
             AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    if (ok)
        ok = InitiateSystemShutdownW(nullptr, nullptr, 0, FALSE, TRUE);
    if (ok)
    {
        WriteDebugLog(L"rebootSystem() OUT : restarting");
        return TRUE;
    }
    DWORD error = GetLastError();
    CString format, caption;
    format.LoadString(IDS_RESTART_FAILED);
    caption.LoadString(IDS_ERROR_CAPTION);
    WCHAR text[512] = {};
    FormatBounded(text, 512, static_cast<LPCWSTR>(format), IDS_RESTART_FAILED, error);
    WriteDebugLog(L"rebootSystem() OUT : %s", text);
    MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR);
    return FALSE;
}

BOOL CQuorWaitWindow::Create(UINT nIDTemplate, void *pObject, CWnd *pParentWnd)
{
    m_pObject = pObject;
    // CDialog::Create runs OnInitDialog before it returns, so texts and position are set before
    // the window shows.
    if (CDialog::Create(nIDTemplate, pParentWnd))
        ShowWindow(SW_SHOW);
    return TRUE;
}

BOOL CQuorWaitWindow::OnInitDialog()
{
    CDialog::OnInitDialog();
    setDialogTexts(this, IDD_WAIT_WINDOW);
    CString text;
    text.LoadString(IDS_INSTALLING);
    SetDlgItemText(IDC_WAIT_TEXT, text);
    // Centred on the work area: no owner to centre on, and the taskbar is not part of the desktop.
    RECT rect{}, area{};
    if (::GetWindowRect(m_hWnd, &rect) && ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0))
    {
        // The area's own origin is added because a taskbar at the left or top moves it from 0. For
        // a height of 1040 and a window of 200, the top lands 420 below area.top.
        const int width = rect.right - rect.left, height = rect.bottom - rect.top;
        ::SetWindowPos(m_hWnd, nullptr, area.left + (area.right - area.left - width) / 2,
                       area.top + (area.bottom - area.top - height) / 2, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    return TRUE;
}

BEGIN_MESSAGE_MAP(CRestartDlg, CDialog)
ON_BN_CLICKED(IDC_RESTART_NOW, OnBnClickedRestartNow)
ON_BN_CLICKED(IDC_RESTART_LATER, OnBnClickedRestartLater)
END_MESSAGE_MAP()

BOOL CRestartDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    setDialogTexts(this, IDD_RESTART);
    CString format, message;
    // Must follow setDialogTexts(), which has just put this string into the control as a raw
    // format.
    format.LoadString(IDC_RESTART_TEXT);
    message.LoadString(m_nMessageId);
    WCHAR text[512] = {};
    FormatBounded(text, 512, static_cast<LPCWSTR>(format), static_cast<LPCWSTR>(message));
    SetDlgItemText(IDC_RESTART_TEXT, text);
    SendDlgItemMessageW(m_hWnd, IDC_RESTART_ICON, STM_SETICON,
                        reinterpret_cast<WPARAM>(LoadIconW(nullptr, IDI_WARNING)), 0);
    return TRUE;
}

void CRestartDlg::OnBnClickedRestartNow()
{
    // The key comes first, so a restart that fails still counts as pending. The dialog closes
    // either way.
    createVolatileRegistry();
    rebootSystem();
    EndDialog(IDOK);
}

void CRestartDlg::OnBnClickedRestartLater()
{
    createVolatileRegistry();
    EndDialog(IDOK);
}

void CRestartDlg::createVolatileRegistry()
{
    HKEY key = nullptr;
    // An existing key is simply opened. The 64-bit view must match the one in checkShouldReboot(),
    // or a 32-bit process could look elsewhere.
    LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, QUOR_SHOULD_REBOOT_KEY, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"CRestartDlg::createVolatileRegistry() : RegCreateKeyEx(%s) = %d.",
                      QUOR_SHOULD_REBOOT_KEY, status);
        return;
    }
    RegCloseKey(key);
}

BOOL CRestartDlg::checkShouldReboot()
{
    HKEY key = nullptr;
    LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, QUOR_SHOULD_REBOOT_KEY, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    // Every failure to open the key, not just a missing one, reads as no restart pending.
    if (status != ERROR_SUCCESS)
    {
        WriteDebugLog(L"CRestartDlg::checkShouldReboot() : RegOpenKeyEx(%s) = %d.", QUOR_SHOULD_REBOOT_KEY,
                      status);
        return FALSE;
    }
    RegCloseKey(key);
    return TRUE;
}
