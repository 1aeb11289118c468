// Small window chores the library's dialogs share.
#pragma once

#include "afxwin.h"

// Brings a dialog to the foreground and into the topmost band, where it stays above the installer.
void showTopmost(CWnd *pWnd);
// The system warning icon in an icon static of the dialog.
void showWarningIcon(CWnd *pDlg, int idStatic);
// A string of the library's string table; empty when there is none.
CString loadText(UINT id);
