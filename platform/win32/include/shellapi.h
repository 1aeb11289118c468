// Opening files and programs through the shell.
//
// A program file of the machine's drives (".exe", ".com") is started as CreateProcessW starts it,
// with the parameters after its quoted path and the working folder given (else the caller's
// current directory); "open", "runas" and no verb all start it, with the caller's identity (there
// is no consent prompt). Anything else (an address, a document) opens nothing here: there is no
// browser and no viewer. Every call is recorded in the machine's run/shell.log (plat/win32/
// shell_record.h), started or not.
#pragma once

#include "windows.h"

// Results of ShellExecuteW at or below 32 are errors.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_CLASSNAME 0x00000001
#define SEE_MASK_CLASSKEY 0x00000003
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_DDEWAIT 0x00000100
#define SEE_MASK_NOASYNC 0x00000100
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SEE_MASK_UNICODE 0x00004000
#define SEE_MASK_NO_CONSOLE 0x00008000

typedef struct _SHELLEXECUTEINFOW
{
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp; // above 32 on success, else an SE_ERR_ code
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess; // with SEE_MASK_NOCLOSEPROCESS, the started program (NULL when none was)
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

// A value above 32 on success, else an SE_ERR_ code (the last error is set too).
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);
// cbSize must be sizeof(SHELLEXECUTEINFOW) (else ERROR_INVALID_PARAMETER).
BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo);
