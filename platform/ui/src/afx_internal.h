// Framework internals shared by its source files.
#pragma once

#include "afxwin.h"

namespace plat::ui::afx
{
// The control a WM_COMMAND, WM_NOTIFY, WM_DRAWITEM or WM_CTLCOLOR* comes from, or null.
HWND notifyingChild(UINT message, WPARAM wParam, LPARAM lParam);
// Calls an OnCtlColor entry with the kind of the message at hand.
LRESULT callCtlColor(AFX_MSG_INVOKE pfn, CWnd *target, UINT message, WPARAM wParam, LPARAM lParam);
// The module whose resources a framework call made from `caller` uses.
HINSTANCE resourceModule(const void *caller);
// Registers the rich edit classes (once).
BOOL initRichEdit();
} // namespace plat::ui::afx
