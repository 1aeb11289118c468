/*
 * Wraps a few Win32 calls for the dialogs; given no window or control, the two window helpers
 * return without doing anything.
 */
#include "dialog_helpers.h"

#include "afx_controls.h"

void showTopmost(CWnd *pWnd)
{
    if (!pWnd || !pWnd->GetSafeHwnd())
        return;
    pWnd->SetForegroundWindow();
    ::SetWindowLongPtrW(pWnd->m_hWnd, GWL_EXSTYLE, WS_EX_TOPMOST);
    ::SetWindowPos(pWnd->m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_FRAMECHANGED);
}

void showWarningIcon(CWnd *pDlg, int idStatic)
{
    HWND item = pDlg ? ::GetDlgItem(pDlg->m_hWnd, idStatic) : nullptr;
    if (!item)
        return;
    CStatic icon;
    icon.Attach(item);
    icon.SetIcon(::LoadIconW(nullptr, IDI_WARNING));
    // Without Detach, the CStatic destructor would destroy the dialog's control.
    icon.Detach();
}

CString loadText(UINT id)
{
    CString text;
    text.LoadString(id);
    return text;
}
