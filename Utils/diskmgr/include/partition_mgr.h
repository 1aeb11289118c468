// CPartitionMgr: the partition work on one disk. It reads the disk's partitions and free extents
// from the virtual disk service, finds the largest free extent, creates the NVC partition (type
// 0x28) and formats it, finds and deletes NVC partitions, and wipes a disk. Every change to a
// partition table is a short script run by DiskPart.exe. A short-lived object, one per operation.
#pragma once

#include "partition_prop.h"
#include "vds.h"
#include "windows.h"

#include <string>
#include <vector>

class CDiskDevice;

class CPartitionMgr
{
  public:
    explicit CPartitionMgr(CDiskDevice *disk);
    ~CPartitionMgr();
    CPartitionMgr(const CPartitionMgr &) = delete;
    CPartitionMgr &operator=(const CPartitionMgr &) = delete;

    // Reads the layout once; the steps below run it first.
    BOOL Initialize();
    BOOL GetPartitionInfo();
    BOOL findMaxFreeSpace(ULONGLONG *startSector, ULONGLONG *sectors);
    // `created` points into the table: valid until the layout is read again or the manager goes.
    BOOL createPartition(ULONGLONG startSector, ULONGLONG sectors, BYTE type, CDiskDevice *const *targets,
                         ULONG targetCount, CPartitionProp **created);
    BOOL deleteNvcPartition(BOOL verify, BOOL extend);
    CPartitionProp *getNvcPartition();
    BOOL deletePartition(ULONG partitionNumber);
    BOOL extendPartition(ULONG partitionNumber);
    BOOL clean();
    // Runs DiskPart on a script of this manager and removes the script and its folder.
    static BOOL ExecCommand(const std::wstring &scriptPath);

    void setLargestTargetLba(ULONGLONG lba)
    {
        m_ullLargestTargetLba = lba;
    }
    const std::vector<CPartitionProp> &partitions() const
    {
        return m_partitions;
    }
    const std::vector<VDS_DISK_EXTENT> &freeExtents() const
    {
        return m_freeExtents;
    }
    ULONG diskNumber() const
    {
        return m_ulDiskNumber;
    }
    // The disk service's partitions and extents of `disk`, refused (FALSE, both lists empty) when
    // one lies beyond the disk or over its table, or two partitions overlap other than a logical
    // drive inside its extended partition.
    static BOOL readLayout(CDiskDevice *disk, const std::vector<VDS_PARTITION_PROP> &records,
                           const std::vector<VDS_DISK_EXTENT> &extents,
                           std::vector<CPartitionProp> &partitions,
                           std::vector<VDS_DISK_EXTENT> &freeExtents);

  private:
    std::vector<size_t> orderingList() const;
    BOOL runScript(LPCWSTR who, const std::vector<std::wstring> &lines);

    int m_iLayoutRead = 0;
    std::vector<CPartitionProp> m_partitions;
    ULONG m_ulDiskNumber = 0xFFFFFFFF;
    CDiskDevice *m_pDisk = nullptr;
    ULONGLONG m_ullLargestTargetLba = 0;
    std::vector<VDS_DISK_EXTENT> m_freeExtents;
};
