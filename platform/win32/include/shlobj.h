// The shell's special folders, item lists of folders, and folder creation.
//
// Special folders are the machine-wide ones a setup needs; on an x86 machine (machine.json
// "architecture") there is no "Program Files (x86)" and CSIDL_PROGRAM_FILESX86 names Program Files.
// An item list here stands for one file-system path; it comes from the task allocator and is
// freed with ILFree or CoTaskMemFree.
#pragma once

#include "windows.h"

#define CSIDL_COMMON_STARTMENU 0x0016
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

typedef struct _SHITEMID
{
    USHORT cb; // of this item, cb included
    BYTE abID[1];
} SHITEMID;

typedef struct _ITEMIDLIST
{
    SHITEMID mkid;
} ITEMIDLIST, *LPITEMIDLIST;
typedef const ITEMIDLIST *LPCITEMIDLIST;
typedef ITEMIDLIST *PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST *PCIDLIST_ABSOLUTE;
typedef ITEMIDLIST *PIDLIST_RELATIVE;

// The folder's path (MAX_PATH characters) without a trailing backslash. hToken must be NULL.
// E_INVALIDARG for a folder this machine does not offer; E_FAIL when the folder does not exist,
// unless CSIDL_FLAG_CREATE makes it.
HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
// The same as a BOOL; fCreate makes a missing folder.
BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate);
HRESULT WINAPI SHGetFolderLocation(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags,
                                   PIDLIST_ABSOLUTE *ppidl);
HRESULT WINAPI SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE *ppidl);
// The item list of a drive path; NULL for anything else.
PIDLIST_ABSOLUTE WINAPI ILCreateFromPathW(LPCWSTR pszPath);
// FALSE, with pszPath empty, for a list that is not a file-system path.
BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath);
void WINAPI ILFree(PIDLIST_RELATIVE pidl);

// Creates the folder and every missing folder above it: ERROR_SUCCESS, ERROR_ALREADY_EXISTS (or
// ERROR_FILE_EXISTS for a file of that name), ERROR_BAD_PATHNAME for anything but "X:\...",
// ERROR_FILENAME_EXCED_RANGE past MAX_PATH, or the error of the creation that failed.
int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES *psa);
int WINAPI SHCreateDirectory(HWND hwnd, LPCWSTR pszPath);

// The folder browser (platform/ui). While a driver runs it is a modal window the driver answers
// (an edit, 0x3744, with the chosen path, and OK); otherwise it is cancelled at once. The callback
// hears BFFM_INITIALIZED once the window exists and may send BFFM_SETSELECTIONW/BFFM_SETEXPANDED.
typedef int(CALLBACK *BFFCALLBACK)(HWND hwnd, UINT uMsg, LONG_PTR lParam, LONG_PTR lpData);
typedef struct _browseinfoW
{
    HWND hwndOwner;
    PCIDLIST_ABSOLUTE pidlRoot;
    LPWSTR pszDisplayName; // MAX_PATH characters
    LPCWSTR lpszTitle;
    UINT ulFlags;
    BFFCALLBACK lpfn;
    LONG_PTR lParam;
    int iImage;
} BROWSEINFOW, *LPBROWSEINFOW;
#define BIF_RETURNONLYFSDIRS 0x00000001
#define BIF_EDITBOX 0x00000010
#define BIF_NEWDIALOGSTYLE 0x00000040
#define BIF_USENEWUI (BIF_NEWDIALOGSTYLE | BIF_EDITBOX)
#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_ENABLEOK (0x0400 + 101)
#define BFFM_SETSELECTIONW (0x0400 + 103)
#define BFFM_SETSTATUSTEXTW (0x0400 + 104)
#define BFFM_SETEXPANDED (0x0400 + 106)
#define BFFM_SETSELECTION BFFM_SETSELECTIONW
PIDLIST_ABSOLUTE WINAPI SHBrowseForFolderW(LPBROWSEINFOW lpbi);
