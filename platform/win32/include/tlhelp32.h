// Tool-help snapshots of the machine's running programs (plat/machine_programs.h): the idle and
// System processes first, as Windows lists them, then each program of the machine's drives.
#pragma once

#include "windows.h"

#define TH32CS_SNAPPROCESS 0x00000002

typedef struct tagPROCESSENTRY32W
{
    DWORD dwSize; // sizeof(PROCESSENTRY32W), set by the caller
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH]; // the program file's name, without its folder
} PROCESSENTRY32W, *PPROCESSENTRY32W, *LPPROCESSENTRY32W;

// TH32CS_SNAPPROCESS only (else ERROR_INVALID_PARAMETER); the snapshot is closed with CloseHandle.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// ERROR_BAD_LENGTH for a dwSize that is not the record's; ERROR_NO_MORE_FILES past the last.
BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
