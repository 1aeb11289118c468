// Moving files, restart-time renames and deletions, and temporary file names.
#pragma once

#include "ntdef.h"
#include "winerror.h"

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

// Now: a file or folder renamed on its drive (another drive: ERROR_NOT_SAME_DEVICE, files only with
// MOVEFILE_COPY_ALLOWED); an existing target is ERROR_ALREADY_EXISTS unless replacing is asked (a
// folder is never replaced). lpNewFileName NULL deletes the file now.
// MOVEFILE_DELAY_UNTIL_REBOOT (administrators only, else ERROR_ACCESS_DENIED): nothing happens now;
// the pair is added to PendingFileRenameOperations (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager, REG_MULTI_SZ, "\??\" paths, a target with "!" in front when it may be replaced, an empty
// one for a deletion) and the machine's next boot carries it out before any driver or program
// starts: a folder is deleted only when it is empty by then, and what cannot be done is left.
BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);

// lpPrefixString's first three characters, then the unique number in hexadecimal (4 digits at
// least), then ".TMP", in lpPathName. uUnique 0: a number that names no file yet is chosen and the
// empty file is created; otherwise the name is only made. The number, or 0 with the error.
UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName);
