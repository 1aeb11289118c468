// The disk records of the disk manager library: one disk as the virtual disk service and the device
// manager describe it, and one volume extent as the library hands it out.
#pragma once

#include "vds.h"

#include <cstddef>

// A list owned by the record that holds it.
template <typename T> struct QUOR_LIST
{
    T *pItems;
    ULONG ulCount;
    ULONG ulReserved;
};
static_assert(sizeof(QUOR_LIST<int>) == 16);

// One disk: the service's properties (their strings owned here), its extents and partitions, and
// what the device manager adds. A copy copies both lists and every string.
struct QUOR_DISK_PROP
{
    VDS_DISK_PROP vdsDiskProp;
    QUOR_LIST<VDS_DISK_EXTENT> extents;
    QUOR_LIST<VDS_PARTITION_PROP> partitions;
    LPWSTR pwszPhysicalObjectName;
    QUOR_LIST<LPWSTR> hardwareIds;
    ULONG ulUsbSpeed; // the port's USB speed code; 0 when not on USB
    ULONG ulReserved;

    QUOR_DISK_PROP();
    ~QUOR_DISK_PROP();
    QUOR_DISK_PROP(const QUOR_DISK_PROP &other);
    QUOR_DISK_PROP &operator=(const QUOR_DISK_PROP &other);

    // Takes a copy of the service's properties and of each of their strings.
    void setDiskProp(const VDS_DISK_PROP &prop);
    void setPhysicalObjectName(LPCWSTR name);
    // FALSE when memory ran out (the record is unchanged).
    BOOL appendExtent(const VDS_DISK_EXTENT &extent);
    BOOL appendPartition(const VDS_PARTITION_PROP &partition);
    BOOL appendHardwareId(LPCWSTR id);

  private:
    void clear();
};
static_assert(sizeof(QUOR_DISK_PROP) == 192);
static_assert(offsetof(QUOR_DISK_PROP, extents) == 128 &&
              offsetof(QUOR_DISK_PROP, pwszPhysicalObjectName) == 160 &&
              offsetof(QUOR_DISK_PROP, hardwareIds) == 168 && offsetof(QUOR_DISK_PROP, ulUsbSpeed) == 184);

// One extent of a simple volume on a disk, as the library hands it out.
#include "cdm_volume_info.h"
