// CPartitionProp: one partition of a disk as the virtual disk service reports it, and, for the
// partition of type 0x28, the NVC layout: the inverted FAT32 boot sector by which the library knows
// its own partition, and the NVC management record QB_NVC_MAP that tells the driver where the
// cache's directory, bitmap and data lines lie.
#pragma once

#include "vds.h"
#include "windows.h"

#include <cstddef>

class CDiskDevice;

#define QUOR_NVC_PARTITION_TYPE 0x28
#define QUOR_NVC_MAP_LBA 128 // the record's sector, relative to the partition start
#define QUOR_NVC_AREA_START 136
#define QUOR_NVC_SPARE_SECTORS 64

#define QUOR_PARTITION_STYLE_MBR 1
#define QUOR_PARTITION_STYLE_GPT 2

#pragma pack(push, 1)
typedef struct _QB_NVC_DUMP_AREA
{
    ULONGLONG firstLba;
    ULONG sectorCount;
} QB_NVC_DUMP_AREA;

// The NVC management record, little-endian, at partition start + 128 and in its last sector.
typedef struct _QB_NVC_MAP
{
    CHAR ulMagic[4];  // "QUOR"
    USHORT usSize;    // 512
    UCHAR ucVersion;  // 1
    UCHAR ucChecksum; // all 512 bytes sum to 0 modulo 256
    ULONG ulFlags;
    UCHAR ucBitsBlkSize;
    UCHAR ucBitsNvcWay;
    UCHAR ucNvcOwner; // 0x0F
    UCHAR ucNvcStatus;
    ULONGLONG ulQuorLba;
    ULONGLONG ulNvcLba;
    ULONGLONG ulNvcSize;
    ULONG ulDirLba; // relative to ulQuorLba
    ULONG usDirSize;
    ULONG ulBmLba; // relative to ulQuorLba
    ULONG usBmSize;
    ULONG ulReserved56;  // 8
    USHORT usSpare;      // the spare sectors in front of the directory
    USHORT usReserved62; // 0xFFFF
    ULONG ulStatsLba;
    USHORT usStatsSize;
    ULONG ulErrLogLba;
    USHORT usErrLogSize;
    UCHAR ucBitsHdd;
    UCHAR ucQbrStatus;
    UCHAR ucCoreStatus;
    UCHAR ucBitsPageSize;
    UCHAR ucQbrResident;
    UCHAR ucMaxNvcCmds;
    USHORT usReserved82;
    ULONG ulUniqueId;
    UCHAR ucBitsSeqRead;
    UCHAR reserved89[7];
    UCHAR ucQbrTime[8];
    UCHAR ucCoreTime[8];
    QB_NVC_DUMP_AREA dumpAreas[4];
    UCHAR reserved160[96];
    UCHAR entries[4][64];
} QB_NVC_MAP, *PQB_NVC_MAP;
#pragma pack(pop)
static_assert(sizeof(QB_NVC_MAP) == 512 && sizeof(QB_NVC_DUMP_AREA) == 12);
static_assert(offsetof(QB_NVC_MAP, usSize) == 4 && offsetof(QB_NVC_MAP, ucChecksum) == 7 &&
              offsetof(QB_NVC_MAP, ulFlags) == 8 && offsetof(QB_NVC_MAP, ucBitsBlkSize) == 12 &&
              offsetof(QB_NVC_MAP, ucNvcOwner) == 14 && offsetof(QB_NVC_MAP, ulQuorLba) == 16 &&
              offsetof(QB_NVC_MAP, ulNvcLba) == 24 && offsetof(QB_NVC_MAP, ulNvcSize) == 32 &&
              offsetof(QB_NVC_MAP, ulDirLba) == 40 && offsetof(QB_NVC_MAP, usDirSize) == 44 &&
              offsetof(QB_NVC_MAP, ulBmLba) == 48 && offsetof(QB_NVC_MAP, usBmSize) == 52 &&
              offsetof(QB_NVC_MAP, ulReserved56) == 56 && offsetof(QB_NVC_MAP, usSpare) == 60 &&
              offsetof(QB_NVC_MAP, usReserved62) == 62 && offsetof(QB_NVC_MAP, ulStatsLba) == 64 &&
              offsetof(QB_NVC_MAP, usStatsSize) == 68 && offsetof(QB_NVC_MAP, ulErrLogLba) == 70 &&
              offsetof(QB_NVC_MAP, usErrLogSize) == 74 && offsetof(QB_NVC_MAP, ucBitsHdd) == 76 &&
              offsetof(QB_NVC_MAP, ucQbrStatus) == 77 && offsetof(QB_NVC_MAP, ucCoreStatus) == 78 &&
              offsetof(QB_NVC_MAP, ucBitsPageSize) == 79 && offsetof(QB_NVC_MAP, ucQbrResident) == 80 &&
              offsetof(QB_NVC_MAP, ucMaxNvcCmds) == 81 && offsetof(QB_NVC_MAP, ulUniqueId) == 84 &&
              offsetof(QB_NVC_MAP, ucBitsSeqRead) == 88 && offsetof(QB_NVC_MAP, ucQbrTime) == 96 &&
              offsetof(QB_NVC_MAP, ucCoreTime) == 104 && offsetof(QB_NVC_MAP, dumpAreas) == 112 &&
              offsetof(QB_NVC_MAP, entries) == 256);

// Where the areas of an NVC partition lie, in sectors from its start (the names of the layout).
struct QUOR_NVC_LAYOUT
{
    ULONGLONG X, Lf, Le, Se, A, Lines, Sd, Ld, Lc, Sb, Lb, Sa, Bm;
    ULONG dirEntrySize; // 2, or 4 when the largest target needs it
    BOOL bitmap;
};

// The layout of a partition of `sectors` sectors at `start`; FALSE when the values leave no room for
// the areas in their order (nothing may then be written). blockBits and wayBits as adjusted.
BOOL QuorComputeNvcLayout(ULONGLONG start, ULONGLONG sectors, ULONG blockBits, ULONG wayBits, ULONG flags,
                          ULONG hddBits, ULONGLONG largestTargetLba, QUOR_NVC_LAYOUT *layout);

class CPartitionProp
{
  public:
    CPartitionProp();
    ~CPartitionProp() = default;
    CPartitionProp(const CPartitionProp &) = default;
    CPartitionProp &operator=(const CPartitionProp &) = default;

    virtual BOOL Initialize(const VDS_PARTITION_PROP *prop, CDiskDevice *disk);
    // Writes the boot sector, FSInfo, FATs and root directory, then the management record.
    BOOL Format(ULONGLONG largestTargetLba);
    BOOL WriteNVCInfo();

    ULONG getPartitionNumber() const
    {
        return m_ulPartitionNumber;
    }
    ULONGLONG getStartSector() const
    {
        return m_ullStartSector;
    }
    ULONGLONG getSizeInSectors() const
    {
        return m_ullSizeInSectors;
    }
    BYTE getMbrType() const
    {
        return m_ucMbrType;
    }
    ULONG getUniqueId() const
    {
        return m_ulUniqueId;
    }
    ULONG getFlags() const
    {
        return m_ulFlags;
    }
    BYTE getBitsHdd() const
    {
        return m_ucBitsHdd;
    }
    CDiskDevice *getDisk() const
    {
        return m_pDisk;
    }

    ULONG m_ulPartitionNumber = 0;
    ULONGLONG m_ullStartSector = 0;
    ULONGLONG m_ullSizeInSectors = 0;
    ULONG m_ulStyle = 0;
    ULONG m_ulBootIndicator = 0;
    BYTE m_ucMbrType = 0;
    CDiskDevice *m_pDisk = nullptr;
    BYTE m_ucBitsNvcWay = 0;
    BYTE m_ucBitsBlkSize = 0;
    ULONG m_ulSpareSectors = QUOR_NVC_SPARE_SECTORS;
    BYTE m_ucDirEntrySize = 2;
    ULONG m_ulFlags = 0;
    BYTE m_ucBitsHdd = 0;
    BYTE m_ucBitsL1Way = 0;
    ULONG m_ulLimit = 0;
    BYTE m_ucBitsPageSize = 0;
    ULONG m_ulUniqueId = 0;
    ULONGLONG m_ullLargestTargetLba = 0;
    ULONG m_ulFlushWorker = 0;
    ULONG m_ulFlushIntervalWorker = 0;
    ULONG m_ulFlushInterval = 0;
    ULONG m_ulMaxNvcCmds = 0;
    ULONG m_ulBitsSeqRead = 0;
};
