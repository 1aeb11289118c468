// The machine as a program sees it: its drives' kinds and free space, its processor, its memory.
//
// Every drive is a folder drives/<letter>/ of the machine; it is a fixed disk unless machine.json
// says otherwise ("drives": {"E": {"type": "removable"}}: fixed, removable, cdrom, remote or
// ramdisk). The same entry may fix a drive's free bytes ("free_bytes"), which tests use to make a
// drive as full as they need, or make every free-space query on it fail with a Win32 error
// ("free_error": 21), as a drive that cannot be measured. The processor is x64 unless machine.json's
// "architecture" is "x86"; the memory is the installed "memory_mb" with "available_memory_mb" (half of it
// when not given) free.
#pragma once

#include "ntdef.h"
#include "winerror.h"

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// "X:\" or "X:" (NULL: the current drive's); DRIVE_NO_ROOT_DIR for anything else, a drive the
// machine lacks included. A drive's kind is machine.json's ("drives": {"E": {"type": "removable"}});
// without one a drive is fixed, but D:, the machine's optical drive where `pcsim media insert` puts the
// installation media, is DRIVE_CDROM unless a volume of the disks is mounted there.
UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName);
// Any existing folder of a drive (NULL: the current directory's drive); ERROR_PATH_NOT_FOUND or
// ERROR_FILE_NOT_FOUND for one that does not exist. The caller's share is the whole free space.
BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes,
                                PULARGE_INTEGER lpTotalNumberOfFreeBytes);

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff

typedef struct _SYSTEM_INFO
{
    union {
        DWORD dwOemId;
        struct
        {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// The machine's processor (four of them).
void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// As this process sees it: the same here, where every program runs natively.
void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);

typedef struct _MEMORYSTATUSEX
{
    DWORD dwLength; // sizeof(MEMORYSTATUSEX), set by the caller
    DWORD dwMemoryLoad;
    DWORDLONG ullTotalPhys;
    DWORDLONG ullAvailPhys;
    DWORDLONG ullTotalPageFile;
    DWORDLONG ullAvailPageFile;
    DWORDLONG ullTotalVirtual;
    DWORDLONG ullAvailVirtual;
    DWORDLONG ullAvailExtendedVirtual;
} MEMORYSTATUSEX, *LPMEMORYSTATUSEX;

// ERROR_INVALID_PARAMETER unless dwLength is set; ERROR_FILE_NOT_FOUND without a machine.
BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX lpBuffer);
