// The virtual disk service as the product uses it: the loader, the service, its basic software
// provider with one pack per disk, disks with their extents and partitions, simple volumes with
// their access paths, and shrinking through an asynchronous operation.
//
// Interfaces carry the methods the product and the platform's tools call, in their documented
// order. Strings and arrays handed out come from the task allocator (CoTaskMemFree). Only
// administrators may create the loader (E_ACCESSDENIED otherwise).
#pragma once

#include "objbase.h"

typedef GUID VDS_OBJECT_ID;

// The loader's class (a local server: it runs in the caller's process here).
extern const CLSID CLSID_VdsLoader;
extern const IID IID_IVdsServiceLoader;
extern const IID IID_IVdsService;
extern const IID IID_IVdsProvider;
extern const IID IID_IVdsSwProvider;
extern const IID IID_IEnumVdsObject;
extern const IID IID_IVdsPack;
extern const IID IID_IVdsDisk;
extern const IID IID_IVdsAdvancedDisk;
extern const IID IID_IVdsVolume;
extern const IID IID_IVdsVolumeMF;
extern const IID IID_IVdsVolumePlex;
extern const IID IID_IVdsVolumeShrink;
extern const IID IID_IVdsAsync;

#define VDS_E_OPERATION_PENDING ((HRESULT)0x80042409L)
#define VDS_E_OBJECT_NOT_FOUND ((HRESULT)0x80042405L)
#define VDS_E_CANNOT_SHRINK ((HRESULT)0x8004251EL)
#define VDS_E_SHRINK_SIZE_LESS_THAN_MIN ((HRESULT)0x80042573L)
#define VDS_E_SHRINK_SIZE_TOO_BIG ((HRESULT)0x80042574L)
#define VDS_E_SHRINK_IN_PROGRESS ((HRESULT)0x80042591L)

#define VDS_QUERY_SOFTWARE_PROVIDERS 0x1
#define VDS_QUERY_HARDWARE_PROVIDERS 0x2

typedef enum _VDS_PACK_STATUS
{
    VDS_PS_UNKNOWN = 0,
    VDS_PS_ONLINE = 1,
    VDS_PS_OFFLINE = 4
} VDS_PACK_STATUS;

typedef enum _VDS_DISK_STATUS
{
    VDS_DS_UNKNOWN = 0,
    VDS_DS_ONLINE = 1,
    VDS_DS_NOT_READY = 2,
    VDS_DS_NO_MEDIA = 3,
    VDS_DS_OFFLINE = 4,
    VDS_DS_FAILED = 5,
    VDS_DS_MISSING = 6
} VDS_DISK_STATUS;

typedef enum _VDS_PARTITION_STYLE
{
    VDS_PST_UNKNOWN = 0,
    VDS_PST_MBR = 1,
    VDS_PST_GPT = 2
} VDS_PARTITION_STYLE;

typedef enum _VDS_DISK_EXTENT_TYPE
{
    VDS_DET_UNKNOWN = 0,
    VDS_DET_FREE = 1,
    VDS_DET_DATA = 2,
    VDS_DET_OEM = 3,
    VDS_DET_ESP = 4,
    VDS_DET_MSR = 5,
    VDS_DET_LDM = 6,
    VDS_DET_UNUSABLE = 0x7FFF
} VDS_DISK_EXTENT_TYPE;

typedef enum _VDS_VOLUME_TYPE
{
    VDS_VT_UNKNOWN = 0,
    VDS_VT_SIMPLE = 10,
    VDS_VT_SPAN = 11,
    VDS_VT_STRIPE = 12,
    VDS_VT_MIRROR = 13,
    VDS_VT_PARITY = 14
} VDS_VOLUME_TYPE;

typedef enum _VDS_OBJECT_TYPE
{
    VDS_OT_UNKNOWN = 0,
    VDS_OT_PROVIDER = 1,
    VDS_OT_PACK = 10,
    VDS_OT_VOLUME = 11,
    VDS_OT_VOLUME_PLEX = 12,
    VDS_OT_DISK = 13
} VDS_OBJECT_TYPE;

typedef enum _VDS_ASYNC_OUTPUT_TYPE
{
    VDS_ASYNCOUT_UNKNOWN = 0,
    VDS_ASYNCOUT_SHRINKVOLUME = 3
} VDS_ASYNC_OUTPUT_TYPE;

// Disk flags (VDS_DISK_PROP::ulFlags).
#define VDS_DF_SYSTEM_DISK 0x80
#define VDS_DF_BOOT_DISK 0x100
#define VDS_DF_BOOT_FROM_DISK 0x4000
// Volume flags (VDS_VOLUME_PROP::ulFlags).
#define VDS_VF_SYSTEM_VOLUME 0x1
#define VDS_VF_BOOT_VOLUME 0x2
#define VDS_VF_ACTIVE 0x4
#define VDS_VF_CAN_SHRINK 0x40
// Partition flags (VDS_PARTITION_PROP::ulFlags).
#define VDS_PTF_SYSTEM 0x1

typedef struct _VDS_DISK_PROP
{
    VDS_OBJECT_ID id;
    ULONG status; // VDS_DISK_STATUS
    ULONG ReserveMode;
    ULONG health;
    DWORD dwDeviceType; // FILE_DEVICE_DISK (7), FILE_DEVICE_CD_ROM (2)
    DWORD dwMediaType;  // MEDIA_TYPE: 11 removable, 12 fixed
    ULONGLONG ullSize;
    ULONG ulBytesPerSector;
    ULONG ulSectorsPerTrack;
    ULONG ulTracksPerCylinder;
    ULONG ulFlags;
    ULONG BusType; // the storage bus type numbers
    ULONG PartitionStyle;
    union {
        DWORD dwSignature;
        GUID DiskGuid;
    };
    LPWSTR pwszDiskAddress; // "Port%dPath%dTarget%dLun%d"
    LPWSTR pwszName;        // "\\?\PhysicalDrive%d"
    LPWSTR pwszFriendlyName;
    LPWSTR pwszAdaptorName;
    LPWSTR pwszDevicePath; // the disk's interface path
} VDS_DISK_PROP, *PVDS_DISK_PROP;
static_assert(sizeof(VDS_DISK_PROP) == 128);
static_assert(offsetof(VDS_DISK_PROP, ullSize) == 40 && offsetof(VDS_DISK_PROP, ulFlags) == 60 &&
              offsetof(VDS_DISK_PROP, pwszDiskAddress) == 88 &&
              offsetof(VDS_DISK_PROP, pwszDevicePath) == 120);

typedef struct _VDS_DISK_EXTENT
{
    VDS_OBJECT_ID diskId;
    ULONG type; // VDS_DISK_EXTENT_TYPE
    ULONGLONG ullOffset;
    ULONGLONG ullSize;
    VDS_OBJECT_ID volumeId;
    VDS_OBJECT_ID plexId;
    ULONG memberIdx;
} VDS_DISK_EXTENT, *PVDS_DISK_EXTENT;
static_assert(sizeof(VDS_DISK_EXTENT) == 80);

typedef struct _VDS_PARTITION_INFO_MBR
{
    BYTE partitionType;
    BOOLEAN bootIndicator;
    BOOLEAN recognizedPartition;
    DWORD hiddenSectors;
} VDS_PARTITION_INFO_MBR;

typedef struct _VDS_PARTITION_INFO_GPT
{
    GUID partitionType;
    GUID partitionId;
    ULONGLONG attributes;
    WCHAR name[36];
} VDS_PARTITION_INFO_GPT;

typedef struct _VDS_PARTITION_PROP
{
    ULONG PartitionStyle;
    ULONG ulFlags;
    ULONG ulPartitionNumber;
    ULONGLONG ullOffset;
    ULONGLONG ullSize;
    union {
        VDS_PARTITION_INFO_MBR Mbr;
        VDS_PARTITION_INFO_GPT Gpt;
    };
} VDS_PARTITION_PROP, *PVDS_PARTITION_PROP;
// 144 bytes with Windows' 2-byte characters; the GPT name is 36 of this platform's.
static_assert(sizeof(VDS_PARTITION_PROP) == 72 + 36 * sizeof(WCHAR));

typedef struct _VDS_PACK_PROP
{
    VDS_OBJECT_ID id;
    LPWSTR pwszName;
    ULONG status; // VDS_PACK_STATUS
    ULONG ulFlags;
} VDS_PACK_PROP;

typedef struct _VDS_VOLUME_PROP
{
    VDS_OBJECT_ID id;
    ULONG type; // VDS_VOLUME_TYPE
    ULONG status;
    ULONG health;
    ULONG TransitionState;
    ULONGLONG ullSize;
    ULONG ulFlags;
    ULONG RecommendedFileSystemType;
    LPWSTR pwszName;
} VDS_VOLUME_PROP;

typedef struct _VDS_VOLUME_PLEX_PROP
{
    VDS_OBJECT_ID id;
    ULONG type;
    ULONG status;
    ULONG health;
    ULONG TransitionState;
    ULONGLONG ullSize;
    ULONG ulStripeSize;
    ULONG ulNumberOfMembers;
} VDS_VOLUME_PLEX_PROP;

typedef struct _VDS_ASYNC_OUTPUT
{
    ULONG type; // VDS_ASYNC_OUTPUT_TYPE
    union {
        struct
        {
            ULONGLONG ullReclaimedBytes;
        } sv;
        struct
        {
            ULONGLONG ullOffset;
            VDS_OBJECT_ID volumeId;
        } cp;
    };
} VDS_ASYNC_OUTPUT;

struct IEnumVdsObject : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown **ppObjectArray, ULONG *pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject **ppEnum) = 0;
};

struct IVdsService;
struct IVdsServiceLoader : IUnknown
{
    // NULL or "" names the local machine, the only one there is.
    virtual HRESULT STDMETHODCALLTYPE LoadService(LPWSTR pwszMachineName, IVdsService **ppService) = 0;
};

struct IVdsService : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE IsServiceReady() = 0;
    virtual HRESULT STDMETHODCALLTYPE WaitForServiceReady() = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject **ppEnum) = 0;
    // Disks with no partition table, in no pack.
    virtual HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject **ppEnum) = 0;
    // A disk, pack or volume by its identifier; VDS_E_OBJECT_NOT_FOUND when there is none of that type.
    virtual HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID ObjectId, VDS_OBJECT_TYPE type,
                                                IUnknown **ppObjectUnk) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reenumerate() = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
};

struct IVdsProvider : IUnknown
{
};

struct IVdsSwProvider : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject **ppEnum) = 0;
};

struct IVdsPack : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP *pPackProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject **ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject **ppEnum) = 0;
};

struct IVdsDisk : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP *pDiskProperties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack **ppPack) = 0;
    // In ascending offset order, free space included.
    virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT **ppExtentArray,
                                                   LONG *plNumberOfExtents) = 0;
};

struct IVdsAdvancedDisk : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetPartitionProperties(ULONGLONG ullOffset,
                                                             VDS_PARTITION_PROP *pPartitionProp) = 0;
    // Numbered 1, 2, ... by ascending start.
    virtual HRESULT STDMETHODCALLTYPE QueryPartitions(VDS_PARTITION_PROP **ppPartitionPropArray,
                                                      LONG *plNumberOfPartitions) = 0;
};

struct IVdsAsync : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    // Blocks (on the platform clock) until the operation ends.
    virtual HRESULT STDMETHODCALLTYPE Wait(HRESULT *pHrResult, VDS_ASYNC_OUTPUT *pAsyncOut) = 0;
    // *pHrResult is VDS_E_OPERATION_PENDING while it runs, with the percent done.
    virtual HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT *pHrResult, ULONG *pulPercentCompleted) = 0;
};

struct IVdsVolume : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP *pVolumeProperties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack **ppPack) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject **ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG ullNumberOfBytesToRemove, IVdsAsync **ppAsync) = 0;
};

struct IVdsVolumeMF : IUnknown
{
    // "C:\" for a drive letter, folder paths for folder mounts; an array of strings.
    virtual HRESULT STDMETHODCALLTYPE QueryAccessPaths(LPWSTR **pwszPathArray,
                                                       LONG *plNumberOfAccessPaths) = 0;
};

struct IVdsVolumePlex : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PLEX_PROP *pPlexProperties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolume(IVdsVolume **ppVolume) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT **ppExtentArray,
                                                   LONG *plNumberOfExtents) = 0;
};

struct IVdsVolumeShrink : IUnknown
{
    // The volume's size less its used bytes.
    virtual HRESULT STDMETHODCALLTYPE
    QueryMaxReclaimableBytes(ULONGLONG *pullMaxNumberOfReclaimableBytes) = 0;
    // Refused, with nothing changed, when the minimum exceeds what can be reclaimed.
    virtual HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG ullDesiredNumberOfReclaimableBytes,
                                             ULONGLONG ullMinNumberOfReclaimableBytes,
                                             IVdsAsync **ppAsync) = 0;
};
