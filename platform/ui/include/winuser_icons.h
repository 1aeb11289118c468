// Window icons: the sheet and dialog icons a program sets, and the icons of a program file.
#pragma once

#include "winuser_window.h"

#define WM_SETICON 0x0080
#define WM_GETICON 0x007F
#define ICON_SMALL 0
#define ICON_BIG 1

// The icon `nIconIndex` (counted from 0 in the file's resource order) of a program or library file,
// as the caller's own handle for DestroyIcon; null when the file has no such icon or a null name;
// with index -1 the number of icons. The first argument is not used (a module handle is no file).
HICON WINAPI ExtractIconW(HINSTANCE hInst, LPCWSTR pszExeFileName, UINT nIconIndex);
