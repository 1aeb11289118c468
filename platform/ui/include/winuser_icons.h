// Window icons: the sheet and dialog icons a program sets, and the icons of a program file.
#pragma once

#include "winuser_window.h"

#define WM_SETICON 0x0080
#define WM_GETICON 0x007F
#define ICON_SMALL 0
#define ICON_BIG 1

// The icon `nIconIndex` of a program or library file: none (null) here, since the machine's program
// files carry no icon resources.
HICON WINAPI ExtractIconW(HINSTANCE hInst, LPCWSTR pszExeFileName, UINT nIconIndex);
