#include "dialog_helpers.h"

void showTopmost(CWnd *pWnd)
{
    (void)pWnd;
}

void showWarningIcon(CWnd *pDlg, int idStatic)
{
    (void)pDlg;
    (void)idStatic;
}

CString loadText(UINT id)
{
    CString text;
    text.LoadString(id);
    return text;
}
