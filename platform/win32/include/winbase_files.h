// Files on the machine's drives, the current directory and the program's own path.
//
// CreateFileW opens "C:\..." (or a path relative to the current directory, see below) as the file
// under the machine folder's drives/C/, names matched case-insensitively. ReadFile, WriteFile,
// SetFilePointerEx and CloseHandle (winbase_io.h) work on these handles as on devices.
//
// Sharing is enforced across every process of the machine, as Windows enforces it per file: an
// open whose access (read, write or append, delete) an existing open does not share, or whose share
// mode leaves out an access an existing open holds, fails with ERROR_SHARING_VIOLATION. An open
// with no data or delete access (attributes only) is neither checked nor recorded. The record of an open
// ends with its handle (or with the last mapping made from it), or with its process. A file that a
// mapping uses cannot be deleted (ERROR_ACCESS_DENIED) nor cut shorter (ERROR_USER_MAPPED_FILE).
//
// Dispositions: CREATE_NEW fails with ERROR_FILE_EXISTS on an existing file; CREATE_ALWAYS and
// OPEN_ALWAYS succeed on one with ERROR_ALREADY_EXISTS as the last error (else ERROR_SUCCESS);
// CREATE_ALWAYS and TRUNCATE_EXISTING (which needs GENERIC_WRITE) cut it to zero once the sharing
// check passed. A missing file is ERROR_FILE_NOT_FOUND, a missing folder ERROR_PATH_NOT_FOUND, a
// folder opened as a file ERROR_ACCESS_DENIED. A handle with FILE_APPEND_DATA but not
// FILE_WRITE_DATA writes at the end of the file, atomically. Disk files are synchronous only:
// FILE_FLAG_OVERLAPPED answers ERROR_NOT_SUPPORTED; an OVERLAPPED given to ReadFile or WriteFile
// names the offset, and the call completes before it returns. Security attributes and the
// template are ignored. Opening a device ("\\.\..." or an interface path) passes the fault point
// "CreateFileW" (qualifier: the path), so that a test can make it fail with any error.
//
// The current directory starts as the Linux working directory seen inside the machine's drives
// (drives/C/Tools is C:\Tools), or C:\ when the process runs elsewhere; SetCurrentDirectoryW moves
// it for the whole process and never changes the Linux working directory.
#pragma once

#include "minwinbase.h"
#include "ntdef.h"
#include "winerror.h"

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

struct HINSTANCE__;
typedef struct HINSTANCE__ *HINSTANCE;
typedef HINSTANCE HMODULE;

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003L
#define IO_REPARSE_TAG_SYMLINK 0xA000000CL
#define SYMBOLIC_LINK_FLAG_DIRECTORY 0x1
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

typedef struct _WIN32_FIND_DATAW
{
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

BOOL WINAPI SetEndOfFile(HANDLE hFile);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

// Attributes are kept with each file: read-only, hidden, system, archive, temporary and
// not-content-indexed (others are ignored); a file nobody set any on is archive, and one whose
// attributes were set to FILE_ATTRIBUTE_NORMAL alone reads back as FILE_ATTRIBUTE_NORMAL. A
// read-only file refuses opens for writing, truncation or delete, and DeleteFileW
// (ERROR_ACCESS_DENIED). A file CreateFileW makes takes the attributes its flags name.
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// A folder may carry a descriptor (the SECURITY_ATTRIBUTES of its CreateDirectoryW, in SDDL form
// from ConvertStringSecurityDescriptorToSecurityDescriptorW): creating a file in it then needs
// FILE_ADD_FILE, and a folder FILE_ADD_SUBDIRECTORY, for the caller's token
// (ERROR_ACCESS_DENIED). A folder without one lets everyone create. ERROR_ALREADY_EXISTS for an
// existing name, ERROR_PATH_NOT_FOUND when the parent is missing.
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file, ERROR_FILE_NOT_FOUND for a missing folder. A
// folder that is a reparse point (a junction, a link to a folder) goes itself, whatever its target holds.
BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);

// Reparse points: a symbolic link of the machine's drives (made here, or a junction or link put into
// the drive folder as a Linux symbolic link) reads with FILE_ATTRIBUTE_REPARSE_POINT, plus
// FILE_ATTRIBUTE_DIRECTORY when it stands for a folder (a Linux link: when its target is one), and
// FindFirstFileW gives its tag in dwReserved0 (IO_REPARSE_TAG_MOUNT_POINT for an absolute target, the
// way a junction points, else IO_REPARSE_TAG_SYMLINK). Opening and listing go through it to the target;
// DeleteFileW (a file link) and RemoveDirectoryW (a folder link) remove the link alone. The target is
// a path of the machine's drives, absolute or relative to the link's folder. ERROR_ALREADY_EXISTS
// when the link's name is taken.
BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR lpSymlinkFileName, LPCWSTR lpTargetFileName, DWORD dwFlags);

// The last component may hold the wildcards * and ? (matched without regard to case; "*.*" is
// every name); a folder's "." and ".." are found as well, except at a drive's root. No match:
// ERROR_FILE_NOT_FOUND; FindNextFileW past the last: ERROR_NO_MORE_FILES. Close with FindClose.
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);

// "C:\Windows\Temp\" for SYSTEM; "C:\Users\<user>\AppData\Local\Temp\" for everyone else,
// <user> being the account's name (Administrator for root, else the Linux user's). The folder is
// made when missing; C:\Windows\Temp lets every user create in it. The length without the
// terminator, or the size needed with it when nBufferLength is too small.
DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// Drive C: is a volume on disk 0 whose clusters the machine keeps track of (volumes/C.json): each
// file occupies extents of clusters, allocated first-fit as it grows and freed when it shrinks or
// goes; files put into the drive folder by other means get theirs before the next answer about the
// volume. A write or SetEndOfFile that does not fit fails with ERROR_DISK_FULL. A handle opened
// with FILE_FLAG_NO_BUFFERING takes sector-aligned offsets, lengths and buffers only
// (ERROR_INVALID_PARAMETER otherwise), and its writes also reach the file's sectors of the disk
// through the machine's storage stack (when the caller may write the disk). Drives without such a
// model answer from the Linux file system, as 4096-byte clusters of 512-byte sectors.
//
// lpRootPathName: "X:\" (NULL: the current drive). Counts above 32 bits are cut to 0xFFFFFFFF.
BOOL WINAPI GetDiskFreeSpaceW(LPCWSTR lpRootPathName, LPDWORD lpSectorsPerCluster, LPDWORD lpBytesPerSector,
                              LPDWORD lpNumberOfFreeClusters, LPDWORD lpTotalNumberOfClusters);
// "X:\" -> "\\?\Volume{GUID}\", the GUID SYSTEM\MountedDevices gives the volume mounted there.
// ERROR_INVALID_NAME without the trailing backslash, ERROR_FILE_NOT_FOUND for a letter no volume has,
// ERROR_FILENAME_EXCED_RANGE when the name does not fit.
BOOL WINAPI GetVolumeNameForVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPWSTR lpszVolumeName,
                                              DWORD cchBufferLength);

// The length without the terminator when the buffer holds it, else the size needed with it.
DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
// "X:\..." for a path against the current directory, as GetCurrentDirectoryW counts; *lpFilePart
// (when asked) at the last component, null when the path ends with a backslash.
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR *lpFilePart);
// ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND for a folder that does not exist, ERROR_DIRECTORY
// for a file.
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName);

// hModule NULL: the program's executable as a path of the machine ("C:\Tools\Setup.exe"); a
// library's handle: that library's file (ERROR_MOD_NOT_FOUND for a handle of no loaded library).
// A program that does not lie inside the machine's drives has no such path: 0 with
// ERROR_MOD_NOT_FOUND. A buffer too small gets the path cut and terminated, returns nSize and sets
// ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
