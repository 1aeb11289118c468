// Wide text to the ANSI code page (Windows-1252: CP_ACP and CP_THREAD_ACP) or UTF-8 and back, as
// programs write text files.
//
// WideCharToMultiByte: flags must be 0 (else ERROR_INVALID_FLAGS), WC_ERR_INVALID_CHARS for CP_UTF8
// (a lone surrogate is then ERROR_NO_UNICODE_TRANSLATION instead of U+FFFD), or
// WC_NO_BEST_FIT_CHARS for CP_ACP (there is no best fit: it changes nothing). A character the ANSI code page
// lacks becomes lpDefaultChar's first byte ('?' by default) and sets *lpUsedDefaultChar; both must be NULL
// for CP_UTF8. cchWideChar -1 converts up to and with the terminator. cbMultiByte 0 asks for the size; a
// buffer too small is ERROR_INSUFFICIENT_BUFFER and returns 0.
#pragma once

#include "ntdef.h"

#define CP_ACP 0
#define CP_UTF8 65001
#define CP_OEMCP 1
#define CP_THREAD_ACP 3

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_NO_BEST_FIT_CHARS 0x00000400

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
// Bytes to wide text: CP_ACP (and CP_OEMCP, CP_THREAD_ACP, the same code page 1252 here) or
// CP_UTF8. Flags: MB_PRECOMPOSED (changes nothing) and MB_ERR_INVALID_CHARS (invalid UTF-8 is
// ERROR_NO_UNICODE_TRANSLATION instead of U+FFFD; every 1252 byte is valid, its five undefined
// ones mapping to the control character of the same value); others ERROR_INVALID_FLAGS. cbMultiByte -1
// converts up to and with the terminator; cchWideChar 0 asks for the size; a buffer too small is
// ERROR_INSUFFICIENT_BUFFER and returns 0.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
