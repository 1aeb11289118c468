// The shell's light-weight path and string helpers. They work on the text alone, except
// PathIsDirectoryEmptyW, which looks at the machine's drives.
#pragma once

#include "windows.h"

// PathGetCharTypeW's classes.
#define GCT_INVALID 0x0000
#define GCT_LFNCHAR 0x0001
#define GCT_SHORTCHAR 0x0002
#define GCT_WILD 0x0004
#define GCT_SEPARATOR 0x0008

// "\\server\share..." (and "\\?\UNC\..."), not a "\\?\X:" or "\\.\" device path.
BOOL WINAPI PathIsUNCW(LPCWSTR pszPath);
// "\", "X:\", "\\server" and "\\server\share".
BOOL WINAPI PathIsRootW(LPCWSTR pszPath);
// Cuts the last component and the backslash before it, keeping a root whole ("C:\a" gives "C:\",
// "C:\a\" gives "C:\a", "a" gives ""); FALSE when nothing was cut.
BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
// Cuts the path to its root ("C:\a\b" to "C:\", "\\s\h\a" to "\\s\h"); FALSE, leaving what was
// left, for a path without a root.
BOOL WINAPI PathStripToRootW(LPWSTR pszPath);
// Control characters and " < > | are GCT_INVALID, * and ? GCT_WILD, \ / : GCT_SEPARATOR; blanks,
// ; , + = [ ] and characters beyond ASCII are GCT_LFNCHAR only; the rest GCT_LFNCHAR | GCT_SHORTCHAR.
UINT WINAPI PathGetCharTypeW(WCHAR ch);
// TRUE only for an existing folder with nothing in it.
BOOL WINAPI PathIsDirectoryEmptyW(LPCWSTR pszPath);
// A decimal number with an optional '-' in front, read up to the first other character (0 when
// none is there).
int WINAPI StrToIntW(LPCWSTR pszSrc);
