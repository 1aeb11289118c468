// QUOR_DISK_PROP: one disk as the library knows it, the virtual disk service's properties of the
// disk with its extents and partitions, joined with what the device manager knows of it (its
// physical device object, hardware identifiers and the speed of the USB port it hangs on).
//
// Every string and list of a record is task memory (CoTaskMemAlloc) that the record owns: a copy
// duplicates all of them, QuorDiskPropFree frees all of them.
#pragma once

#include "windows.h"

#include <cstddef>
#include <string>
#include <vector>

#if __has_include("vds.h")
#include "vds.h"
#else
// The virtual disk service's records, as far as the disk list reads them, until the service is
// there to declare them.
typedef struct _VDS_DISK_PROP
{
    GUID id;
    ULONG status;
    ULONG ReserveMode;
    ULONG health;
    DWORD dwDeviceType;
    DWORD dwMediaType;
    ULONGLONG ullSize;
    ULONG ulBytesPerSector;
    ULONG ulSectorsPerTrack;
    ULONG ulTracksPerCylinder;
    ULONG ulFlags;
    ULONG BusType;
    ULONG PartitionStyle;
    union {
        DWORD dwSignature;
        GUID DiskGuid;
    };
    PWSTR pwszDiskAddress;
    PWSTR pwszName;
    PWSTR pwszFriendlyName;
    PWSTR pwszAdaptorName;
    PWSTR pwszDevicePath;
} VDS_DISK_PROP, *PVDS_DISK_PROP;

typedef struct _VDS_DISK_EXTENT
{
    UCHAR bytes[80];
} VDS_DISK_EXTENT, *PVDS_DISK_EXTENT;

typedef struct _VDS_PARTITION_PROP
{
    UCHAR bytes[144];
} VDS_PARTITION_PROP, *PVDS_PARTITION_PROP;
#endif

static_assert(sizeof(void *) != 8 || sizeof(VDS_DISK_PROP) == 128);
static_assert(sizeof(void *) != 8 || offsetof(VDS_DISK_PROP, ullSize) == 40);
static_assert(sizeof(void *) != 8 || offsetof(VDS_DISK_PROP, BusType) == 64);
static_assert(sizeof(void *) != 8 || offsetof(VDS_DISK_PROP, pwszDiskAddress) == 88);
static_assert(sizeof(VDS_DISK_EXTENT) == 80 && sizeof(VDS_PARTITION_PROP) == 144);

// The service's bus type numbers.
#define QUOR_BUS_SCSI 1
#define QUOR_BUS_ATAPI 2
#define QUOR_BUS_ATA 3
#define QUOR_BUS_USB 7
#define QUOR_BUS_RAID 8
#define QUOR_BUS_ISCSI 9
#define QUOR_BUS_SAS 10
#define QUOR_BUS_SATA 11

typedef struct _QUOR_DISK_PROP
{
    VDS_DISK_PROP prop;
    PVDS_DISK_EXTENT pExtents;
    ULONG ulExtents;
    PVDS_PARTITION_PROP pPartitions;
    ULONG ulPartitions;
    PWSTR pwszPhysicalObjectName; // of the device manager
    PWSTR *ppwszHardwareIds;
    ULONG ulHardwareIds;
    ULONG ulReserved180;
    ULONG ulUsbSpeed; // 0 when not USB
} QUOR_DISK_PROP, *PQUOR_DISK_PROP;
static_assert(sizeof(void *) != 8 || sizeof(QUOR_DISK_PROP) == 192);
static_assert(sizeof(void *) != 8 ||
              (offsetof(QUOR_DISK_PROP, pExtents) == 128 && offsetof(QUOR_DISK_PROP, pPartitions) == 144 &&
               offsetof(QUOR_DISK_PROP, pwszPhysicalObjectName) == 160 &&
               offsetof(QUOR_DISK_PROP, ppwszHardwareIds) == 168 &&
               offsetof(QUOR_DISK_PROP, ulUsbSpeed) == 184));

// A task-memory copy of a string, NULL for NULL (and when the memory cannot be had).
PWSTR QuorDupString(PCWSTR text);
// Frees every string and list of the record and zeroes it.
void QuorDiskPropFree(QUOR_DISK_PROP *record);
// A deep copy into `target` (which owns nothing yet). FALSE, with `target` empty, when memory runs out.
BOOL QuorDiskPropCopy(QUOR_DISK_PROP *target, const QUOR_DISK_PROP *source);
// Replaces the record's device-manager part with copies of `physicalObject` and `hardwareIds`.
BOOL QuorDiskPropSetDeviceManager(QUOR_DISK_PROP *record, PCWSTR physicalObject,
                                  const std::vector<std::wstring> &hardwareIds);

// A list of records that owns them.
class CQuorDiskPropList
{
  public:
    CQuorDiskPropList() = default;
    ~CQuorDiskPropList()
    {
        clear();
    }
    CQuorDiskPropList(const CQuorDiskPropList &) = delete;
    CQuorDiskPropList &operator=(const CQuorDiskPropList &) = delete;

    // Takes the record over (the caller's copy is zeroed).
    void append(QUOR_DISK_PROP *record);
    void clear();
    size_t count() const
    {
        return records_.size();
    }
    QUOR_DISK_PROP &operator[](size_t index)
    {
        return records_[index];
    }
    const QUOR_DISK_PROP &operator[](size_t index) const
    {
        return records_[index];
    }

  private:
    std::vector<QUOR_DISK_PROP> records_;
};
