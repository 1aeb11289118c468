// Wide text to the ANSI code page (Windows-1252: CP_ACP and CP_THREAD_ACP) or UTF-8, as programs
// write text files.
//
// Flags must be 0 (else ERROR_INVALID_FLAGS). A character the ANSI code page lacks becomes
// lpDefaultChar's first byte ('?' by default) and sets *lpUsedDefaultChar; both must be NULL for
// CP_UTF8. cchWideChar -1 converts up to and with the terminator. cbMultiByte 0 asks for the size;
// a buffer too small is ERROR_INSUFFICIENT_BUFFER and returns 0.
#pragma once

#include "ntdef.h"

#define CP_ACP 0
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
