// PelmoraCDM: the cache disk manager's flat interface, shared by the library and its callers (the
// configuration wizard, the installer package, tools).
//
// The CDM_ functions work on the library's one cache object, made on first use in service mode, or
// in direct mode by CDM_set_mode when no object exists yet; the mode is fixed from then on. Disk
// handles are the library's own disk objects: opaque to the caller, comparable for equality, valid
// until the library is unloaded. The fn functions are the installer's custom actions (one installer
// handle each). Results are 0 for success and CDM_E_ codes (bit 31 set) for failures; nothing else
// leaves a function. One caller thread at a time.
//
// Callers bind by name, or by ordinal through the library's PelOrdinalTable (ordinals 2 to 36, no
// ordinal 1), as listed beside each function.
#pragma once

#include "atlstr.h"
#include "msiquery.h"
#include "plat/win32/ordinal_table.h"
#include "quor_info_view.h"
#include "windows.h"

#include <cstddef>

#ifndef CDM_API
#define CDM_API extern "C" __attribute__((visibility("default")))
#endif

typedef void *CDM_DISK_HANDLE;
struct IVdsAsync;

// ---- Result codes ----
#define CDM_OK 0x00000000u
#define CDM_E_NO_SERVICE_RECORD 0x80000001u // status record unreadable (mutex, mapping, wait, magic)
#define CDM_E_NO_NVC_DEVICE 0x80000002u
#define CDM_E_BAD_ARGUMENT 0x80000003u
#define CDM_E_NVC_TOO_SMALL 0x80000004u // less than 1 GiB free on the NVC disk
#define CDM_E_NVC_PARTITION 0x80000007u
#define CDM_E_ARRAY_TOO_SMALL 0x80000009u
#define CDM_E_ALREADY_ENABLED 0x8000000au // also: the service did not confirm the start
#define CDM_E_DRIVER_INFO 0x8000000bu
#define CDM_E_DELETE_NVC 0x8000000cu
#define CDM_E_UNINSTALL_QBR 0x8000000du
#define CDM_E_QBR_TARGET 0x8000000eu
#define CDM_E_NO_INSTALL_PATH 0x8000000fu
#define CDM_E_NVC_KEY 0x80000010u
#define CDM_E_VDS_NOT_FOUND 0x80000012u
#define CDM_E_VDS_FAILED 0x80000013u
#define CDM_E_SHRINK_RUNNING 0x80000014u
#define CDM_E_DUMP_VOLUME_OPEN 0x80000016u
#define CDM_E_DUMP_VOLUME_INFO 0x80000017u
#define CDM_E_DUMP_DELETE 0x8000001eu

// ---- Disk kinds of CDM_get_disk_devices ----
#define CDM_DISKS_ALL 0
#define CDM_DISKS_NOT_NVC_CAPABLE 1
#define CDM_DISKS_NVC_CAPABLE 2
#define CDM_DISKS_TARGETS 3
#define CDM_DISKS_NVC 4

// ---- Records (caller-allocated) ----

// A disk's description. The strings are the caller's: constructed empty before the call and
// destroyed by the caller; the library assigns to them, so their characters live in memory of the
// caller's string manager.
typedef struct _CDM_DISK_INFO
{
    ULONG ulDiskType; // kind code: the driver record's devFlags, else 0x100 USB / 0x400 IDE, | 0x1000
    ULONG ulDiskNo;   // Windows disk number, 0xFFFFFFFF when none
    CStringW strModel;
    CStringW strSerial; // always empty
    CStringW strId;     // device path as the virtual disk service gives it
    CStringW strQuorId; // the disk's cache name
    ULONG ulDiskSizeMB;
    ULONG reserved44; // not written
} CDM_DISK_INFO, *PCDM_DISK_INFO;
static_assert(sizeof(CDM_DISK_INFO) == 48 && offsetof(CDM_DISK_INFO, ulDiskNo) == 4 &&
              offsetof(CDM_DISK_INFO, strModel) == 8 && offsetof(CDM_DISK_INFO, strSerial) == 16 &&
              offsetof(CDM_DISK_INFO, strId) == 24 && offsetof(CDM_DISK_INFO, strQuorId) == 32 &&
              offsetof(CDM_DISK_INFO, ulDiskSizeMB) == 40);

// One simple volume of a disk.
#include "cdm_volume_info.h"

// The NVC parameters. On query ulMask is 0x1F; on set its bits choose what is written.
#define CDM_NVC_MASK_NVC_WAY 0x1u
#define CDM_NVC_MASK_BLK_SIZE 0x2u
#define CDM_NVC_MASK_FLAGS 0x4u
#define CDM_NVC_MASK_HDD 0x8u
#define CDM_NVC_MASK_L1_WAY 0x10u
typedef struct _CDM_NVC_PARAMETERS
{
    ULONG ulMask;
    ULONG BitsNvcWay;
    ULONG BitsBlkSize;
    ULONG Flags;
    ULONG BitsHdd;
    ULONG BitsL1Way;
    ULONG MaxNvcCmds;
    ULONG BitsSeqRead;
} CDM_NVC_PARAMETERS, *PCDM_NVC_PARAMETERS;
static_assert(sizeof(CDM_NVC_PARAMETERS) == 32 && offsetof(CDM_NVC_PARAMETERS, BitsSeqRead) == 28);

// A byte-for-byte copy of the status record's NVC configuration (offsets 312 to 335).
typedef QUOR_NVC_CONFIG CDM_NVC_CONFIG, *PCDM_NVC_CONFIG;
static_assert(sizeof(CDM_NVC_CONFIG) == 24);

// ---- The functions, with their ordinals ----
CDM_API ULONG CDM_get_cache_device(CDM_DISK_HANDLE *disk, ULONG *sizeMb);             // 2
CDM_API ULONG CDM_get_disk_devices(CDM_DISK_HANDLE *disks, ULONG *count, ULONG kind); // 3
CDM_API ULONG CDM_query_disk_info(CDM_DISK_HANDLE disk, PCDM_DISK_INFO info);         // 4
CDM_API ULONG CDM_get_stats(void);                                                    // 5
CDM_API ULONG CDM_enable(CDM_DISK_HANDLE nvcDisk, ULONG size, CDM_DISK_HANDLE *targets, ULONG targetCount,
                         ULONG reserved);                                    // 6
CDM_API ULONG CDM_disable(ULONG extend);                                     // 7
CDM_API ULONG CDM_update_target(CDM_DISK_HANDLE *targets, ULONG count);      // 8
CDM_API ULONG CDM_get_qbr_status(ULONG *status);                             // 9
CDM_API ULONG CDM_query_freesize(CDM_DISK_HANDLE disk, ULONG *sizeMb);       // 10
CDM_API ULONG CDM_install_mymbr(LPCWSTR imagePath);                          // 11
CDM_API ULONG CDM_uninstall_mymbr(void);                                     // 12
CDM_API UINT fnInstallQuorDriver(MSIHANDLE hInstall);                        // 13
CDM_API UINT fnUninstallQuorDriver(MSIHANDLE hInstall);                      // 14
CDM_API UINT fnInstallQuorService(MSIHANDLE hInstall);                       // 15
CDM_API UINT fnUninstallQuorService(MSIHANDLE hInstall);                     // 16
CDM_API UINT fnUninstallQbr(MSIHANDLE hInstall);                             // 17
CDM_API UINT fnStopQuorService(MSIHANDLE hInstall);                          // 18
CDM_API ULONG CDM_query_nvc_parameters(PCDM_NVC_PARAMETERS parameters);      // 19
CDM_API ULONG CDM_set_nvc_parameters(const CDM_NVC_PARAMETERS *parameters);  // 20
CDM_API ULONG CDM_query_nvc_partition(CDM_DISK_HANDLE disk, ULONG *present); // 21
CDM_API ULONG CDM_delete_nvc_partitions(CDM_DISK_HANDLE disk);               // 22
CDM_API ULONG CDM_set_qbr_status(ULONG status);                              // 23
CDM_API ULONG CDM_is_qbr_installed(void);                                    // 24
CDM_API UINT fnAllocateDumpFile(MSIHANDLE hInstall);                         // 25
CDM_API UINT fnCreateSysFile(MSIHANDLE hInstall);                            // 26
CDM_API ULONG CDM_get_disk_volumes(CDM_DISK_HANDLE disk, PCDM_VOLUME_INFO volumes, ULONG *count,
                                   ULONG withSizes); // 27
CDM_API ULONG CDM_start_shrink_volume(CDM_DISK_HANDLE disk, ULONGLONG volumeOffset, ULONGLONG bytes,
                                      IVdsAsync **async);                                      // 28
CDM_API ULONG CDM_get_shrink_progress(IVdsAsync *async, ULONG *percent, ULONGLONG *reclaimed); // 29
CDM_API ULONG CDM_get_nvc_config(PCDM_NVC_CONFIG config);                                      // 30
CDM_API UINT fnFreeDumpFile(MSIHANDLE hInstall);                                               // 31
CDM_API UINT fnCheckBIOSFreeSize(MSIHANDLE hInstall);                                          // 32
CDM_API ULONG CDM_set_mode(ULONG unused);                                                      // 33
CDM_API UINT fnEnableQdd(MSIHANDLE hInstall);                                                  // 34
CDM_API ULONG CDM_install_mymbr2(LPCWSTR imagePath);                                           // 35
CDM_API ULONG CDM_uninstall_mymbr2(void);                                                      // 36

// The ordinal table (plat/win32/ordinal_table.h), under PEL_ORDINAL_TABLE_SYMBOL.
CDM_API const PEL_ORDINAL_EXPORT PelOrdinalTable[];

// Pointer types for callers that bind at run time.
typedef ULONG (*PFN_CDM_get_cache_device)(CDM_DISK_HANDLE *, ULONG *);
typedef ULONG (*PFN_CDM_get_disk_devices)(CDM_DISK_HANDLE *, ULONG *, ULONG);
typedef ULONG (*PFN_CDM_query_disk_info)(CDM_DISK_HANDLE, PCDM_DISK_INFO);
typedef ULONG (*PFN_CDM_enable)(CDM_DISK_HANDLE, ULONG, CDM_DISK_HANDLE *, ULONG, ULONG);
typedef ULONG (*PFN_CDM_disable)(ULONG);
typedef ULONG (*PFN_CDM_update_target)(CDM_DISK_HANDLE *, ULONG);
typedef ULONG (*PFN_CDM_get_disk_volumes)(CDM_DISK_HANDLE, PCDM_VOLUME_INFO, ULONG *, ULONG);
typedef ULONG (*PFN_CDM_start_shrink_volume)(CDM_DISK_HANDLE, ULONGLONG, ULONGLONG, IVdsAsync **);
typedef ULONG (*PFN_CDM_get_shrink_progress)(IVdsAsync *, ULONG *, ULONGLONG *);
typedef ULONG (*PFN_CDM_set_mode)(ULONG);
typedef UINT (*PFN_CDM_INSTALLER_ACTION)(MSIHANDLE);
