/*
 * Lays out and writes a cache partition on a disk with 512-byte sectors: a FAT32-shaped front, a
 * data area with its directory and optional bitmap towards the end, and a checksummed map sector
 * with a backup in the last sector. Initialize has to come first, since it binds the disk and
 * turns byte offsets into sectors. Format and WriteNVCInfo both go through prepareNvc, which loads
 * the driver parameters into the object and has QuorComputeNvcLayout place everything before a
 * sector is written; Format ends by calling WriteNVCInfo. Positions in a layout, apart from X,
 * count from the partition's start.
 */
#include "partition_prop.h"

#include "disk_calls.h"
#include "disk_device.h"
#include "driver_params.h"
#include "nvc_params.h"
#include "quor_svc_cli.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace
{

// Stores the low byte first whatever the machine's own order, as FAT fields need: 0x0200 becomes
// 00 02.
void put16(BYTE *p, USHORT v)
{
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
void put32(BYTE *p, ULONG v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = BYTE(v >> (8 * i));
}

BYTE byteSum(const BYTE *p, size_t n)
{
    BYTE sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = BYTE(sum + p[i]);
    return sum;
}

// The sector number is absolute on the disk, not relative to the partition, and the buffer must
// hold m_ulBytesPerSector bytes. The callers' 512-byte buffers fit because prepareNvc refuses
// other sector sizes.
BOOL writeSector(const CDiskDevice *disk, ULONGLONG sector, BYTE *buffer)
{
    return CDiskDevice::write(TRUE, ULONG(disk->m_lDiskNumber), sector * disk->m_ulBytesPerSector,
                              disk->m_ulBytesPerSector, buffer);
}

// Doubles the cluster with each doubling of the partition from 0x400000 sectors (2 GiB) up, ending
// at 64 from 32 GiB on. A partition of 0x1000000 sectors gets 16, which is 8 KiB per cluster.
ULONG sectorsPerCluster(ULONG sectors)
{
    return sectors >= 0x4000000   ? 64
           : sectors >= 0x2000000 ? 32
           : sectors >= 0x1000000 ? 16
           : sectors >= 0x800000  ? 8
           : sectors >= 0x400000  ? 4
                                  : 2;
}

} // namespace

// Places the areas from the end of the partition towards its start. FALSE means the parameters or
// the size allow no layout, and *out is then left as it was.
BOOL QuorComputeNvcLayout(ULONGLONG X, ULONGLONG sectors, ULONG blockBits, ULONG W, ULONG flags,
                          ULONG hddBits, ULONGLONG T, QUOR_NVC_LAYOUT *out)
{
    QUOR_NVC_LAYOUT l{};
    l.X = X;
    l.dirEntrySize = 2;
    // Every shift below stays within its operand: g from 3 to 11, and a set no larger than 2^18.
    if (blockBits < 12 || blockBits > 20 || W + blockBits - 9 > 18 ||
        sectors < 2 * (QUOR_NVC_AREA_START + 64))
        return FALSE;
    const ULONGLONG g = blockBits - 9;
    l.Lf = sectors - 1;
    // The end is rounded down to a multiple of 64 on the disk, not within the partition. With X =
    // 2048 and 1000000 sectors, Lf is 999999, Le is 999936 and Se is 63.
    l.Le = ((X + l.Lf) & ~ULONGLONG(63)) - X;
    l.Se = l.Lf - l.Le;
    if (l.Le < 64 + QUOR_NVC_AREA_START)
        return FALSE;
    l.A = l.Le - 64 - QUOR_NVC_AREA_START;
    ULONGLONG E = 2;
    const ULONGLONG D = E << (18 - g);
    const ULONGLONG block = ULONGLONG(1) << (9 + g);
    // Each block costs its data, its directory entry and one bitmap bit per sector, hence 2^(g-3)
    // bytes. The two shifts round the blocks down to a multiple of 2^(18-g), so the data is a
    // multiple of 2^18 sectors and the bitmap a multiple of 64.
    auto large = [&](ULONGLONG e) {
        return (((l.A * 512) / (block + e + (ULONGLONG(1) << (g - 3)))) >> (18 - g)) << (18 - W - g);
    };
    // Up to about 2^27 sectors (64 GiB), blocks and entries share the whole area; in a narrow band
    // above that the data is held at 2^27 sectors without a bitmap; beyond it the bitmap is added.
    // With A = 0x100000, W = 2 and blockBits = 15, 536870912 / 32770 gives 16383 blocks and so
    // 4095 lines.
    if (l.A < 0x8000000 + D)
        l.Lines = ((l.A * 512) / (block + E)) >> W;
    else if (l.A < 0x8048040 + D + (E * (ULONGLONG(1) << (18 - g)) + 511) / 512)
        l.Lines = 0x8000000 >> (W + g);
    else
    {
        l.Lines = large(E);
        l.bitmap = TRUE;
    }
    if (T > 0)
    {
        const LONG s = LONG((flags & 2) ? 13 : 15) - LONG(2 * W) - LONG(hddBits);
        // A negative shift would be undefined, so such a mix of ways and HDD bits is refused.
        if (s < 0)
            return FALSE;
        const ULONGLONG M = l.A << s;
        DM_LOG((flags & 2) ? L"WriteBack %d" : L"Readonly %d", s);
        DM_LOG(L"Max dir support = 0x%I64x Max HDD size=0x%I64x", M, T);
        // Two-byte entries reach only so far. Without flag 2, W = 2 and hddBits = 1 give s = 10,
        // so an area of 0x100000 sectors supports M = 0x40000000, and a T above 0x20000000
        // switches to four-byte entries.
        if (2 * T > M)
        {
            DM_LOG(L"Dir size = 4");
            E = 4;
            // A layout with a bitmap keeps room for it.
            l.Lines = l.bitmap ? large(E) : ((l.A * 512) / (block + E)) >> W;
            DM_LOG(L"Lines changed =0x%I64x", l.Lines);
        }
    }
    l.dirEntrySize = ULONG(E);
    // One bitmap sector holds 4096 bits, one for each data sector, hence the shift by 12. The 4095
    // lines of the example above give Sd = 1048320 and, with two-byte entries, Sb = 64.
    l.Sd = l.Lines << (W + g);
    l.Bm = l.bitmap ? l.Sd >> 12 : 0;
    l.Sb = (E * (l.Lines << W) + 511) / 512;
    // This check keeps the unsigned subtractions below from wrapping round.
    if (l.Sd + l.Bm + l.Sb + QUOR_NVC_AREA_START > l.Le)
        return FALSE;
    l.Ld = l.Le - l.Sd;
    l.Lc = l.Ld - l.Bm;
    l.Lb = l.Lc - l.Sb;
    l.Sa = l.Lb - QUOR_NVC_AREA_START;
    *out = l;
    return TRUE;
}

CPartitionProp::CPartitionProp() = default;

// The object keeps the disk pointer without owning it, so the disk must outlive every later Format
// or WriteNVCInfo. A null disk counts as one with sector size 0 and fails; an unknown partition
// style is only logged.
BOOL CPartitionProp::Initialize(const VDS_PARTITION_PROP *prop, CDiskDevice *disk)
{
    m_pDisk = disk;
    m_ulPartitionNumber = prop->ulPartitionNumber;
    const ULONG bps = disk ? disk->m_ulBytesPerSector : 0;
    if (bps == 0)
    {
        DM_LOG(L"CPartitionProp::Initialize() Invalid sector size");
        return FALSE;
    }
    m_ullStartSector = prop->ullOffset / bps;
    m_ullSizeInSectors = prop->ullSize / bps;
    m_ulStyle = prop->PartitionStyle;
    DM_LOG(L"CPartitionProp::Initialize() Size = %I64d Offset = %I64d Style = %d", prop->ullSize,
           prop->ullOffset, m_ulStyle);
    if (m_ulStyle == QUOR_PARTITION_STYLE_MBR)
    {
        m_ulBootIndicator = prop->Mbr.bootIndicator;
        m_ucMbrType = prop->Mbr.partitionType;
        DM_LOG(L"CPartitionProp::Initialize() Style MBR Type = 0x%x", m_ucMbrType);
    }
    else if (m_ulStyle == QUOR_PARTITION_STYLE_GPT)
        DM_LOG(L"CPartitionProp::Initialize() Style GPT");
    else
        DM_LOG(L"CPartitionProp::Initialize() Unknown style");
    return TRUE;
}

// Loads the parameters into the object, applies the block-size rules and lays the partition out;
// FALSE, naming what is wrong, when nothing may be written. *loadedBlockBits is the value as read.
static BOOL prepareNvc(CPartitionProp &p, QUOR_NVC_LAYOUT *layout, ULONG *loadedBlockBits)
{
    const CDiskDevice *disk = p.m_pDisk;
    if (!disk || disk->m_ulBytesPerSector != 512)
    {
        DM_LOG(L"CPartitionProp::Invalid sector size %d", disk ? disk->m_ulBytesPerSector : 0);
        return FALSE;
    }
    // The boot sector and the map store sector counts in 32 bits, and Format narrows the size to
    // ULONG on the strength of this test.
    if (p.m_ullSizeInSectors >= (ULONGLONG(1) << 32))
    {
        DM_LOG(L"CPartitionProp::Partition too large. sectors=0x%I64x", p.m_ullSizeInSectors);
        return FALSE;
    }
    QUOR_NVC_PARAMETERS params;
    queryNvcParameters(&params);
    static const struct
    {
        ULONG bit;
        LPCWSTR name;
        ULONG QUOR_NVC_PARAMETERS::*field;
    } checks[] = {{QUOR_NVC_MASK_BLK_SIZE, L"BitsBlkSize", &QUOR_NVC_PARAMETERS::BitsBlkSize},
                  {QUOR_NVC_MASK_NVC_WAY, L"BitsNvcWay", &QUOR_NVC_PARAMETERS::BitsNvcWay},
                  {QUOR_NVC_MASK_L1_WAY, L"BitsL1Way", &QUOR_NVC_PARAMETERS::BitsL1Way},
                  {QUOR_NVC_MASK_HDD, L"BitsHdd", &QUOR_NVC_PARAMETERS::BitsHdd}};
    for (const auto &c : checks)
        if (!QuorNvcParametersUsable(&params, c.bit))
        {
            DM_LOG(L"CPartitionProp::Invalid NVC parameter %s=%d", c.name, params.*c.field);
            return FALSE;
        }
    p.m_ucBitsNvcWay = BYTE(params.BitsNvcWay);
    p.m_ucBitsBlkSize = BYTE(params.BitsBlkSize);
    p.m_ulFlags = params.Flags;
    p.m_ucBitsHdd = BYTE(params.BitsHdd);
    // An L1 way of zero means the same as the NVC way.
    p.m_ucBitsL1Way = BYTE(params.BitsL1Way ? params.BitsL1Way : params.BitsNvcWay);
    p.m_ulLimit = params.Limit;
    p.m_ucBitsPageSize = BYTE(params.BitsPageSize);
    p.m_ulFlushWorker = params.FlushWorker;
    p.m_ulFlushIntervalWorker = params.FlushIntervalWorker;
    p.m_ulFlushInterval = params.FlushInterval;
    p.m_ulMaxNvcCmds = params.MaxNvcCmds;
    p.m_ulBitsSeqRead = params.BitsSeqRead;
    p.m_ulSpareSectors = QUOR_NVC_SPARE_SECTORS;
    p.m_ucDirEntrySize = 2;
    *loadedBlockBits = params.BitsBlkSize;
    // With bit 0 of Limit set, blocks under 32 KiB are raised to 32 KiB unless the friendly name
    // contains the text looked for. The USB cap of 64 KiB below cannot undo this.
    if (p.m_ucBitsBlkSize < 15 && (p.m_ulLimit & 1) &&
        disk->getFriendlyName().find(L"INTEL") == std::wstring::npos)
    {
        DM_LOG(L"CPartitionProp::Block size is reset to 0x0f");
        p.m_ucBitsBlkSize = 15;
    }
    if (disk->m_strBus == L"USB" && p.m_ucBitsBlkSize > 16)
    {
        DM_LOG(L"CPartitionProp::USB deice. Block size is changed to 64K");
        p.m_ucBitsBlkSize = 16;
    }
    // Raising the block size can break a pair that fitted as loaded: 13 way bits with 12 block
    // bits give 16, but with 15 block bits they give 19. Testing here lets the log name the
    // parameter instead of reporting lack of room.
    if (p.m_ucBitsNvcWay + p.m_ucBitsBlkSize - 9 > 18)
    {
        DM_LOG(L"CPartitionProp::Invalid NVC parameter BitsNvcWay=%d", p.m_ucBitsNvcWay);
        return FALSE;
    }
    if (!QuorComputeNvcLayout(p.m_ullStartSector, p.m_ullSizeInSectors, p.m_ucBitsBlkSize, p.m_ucBitsNvcWay,
                              p.m_ulFlags, p.m_ucBitsHdd, p.m_ullLargestTargetLba, layout))
    {
        DM_LOG(L"CPartitionProp::No room for the NVC layout. sectors=0x%I64x BitsHdd=%d",
               p.m_ullSizeInSectors, p.m_ucBitsHdd);
        return FALSE;
    }
    return TRUE;
}

BOOL CPartitionProp::Format(ULONGLONG largestTargetLba)
{
    DM_LOG(L"CPartitionProp::Format() IN");
    // Has to be set before prepareNvc, which hands it to the layout; WriteNVCInfo uses the same
    // value when it prepares again.
    m_ullLargestTargetLba = largestTargetLba;
    QUOR_NVC_LAYOUT layout;
    ULONG loaded = 0;
    if (!prepareNvc(*this, &layout, &loaded))
        return FALSE;
    const ULONGLONG X = m_ullStartSector;
    const ULONG S = ULONG(m_ullSizeInSectors), B = m_pDisk->m_ulBytesPerSector;
    const ULONG spc = sectorsPerCluster(S);
    // Eight bytes per cluster are four for each of the two FATs, and the last division leaves the
    // sectors of one. With S = 0x1000000 and spc = 16, 1048574 clusters need 16384 sectors
    // together, so F is 8192.
    const ULONG F = ((8 * ((S - 32) / spc) + B - 1) / B) / 2;

    BYTE sector[512] = {};
    const BYTE jump[3] = {0xEB, 0x58, 0x90};
    std::memcpy(sector, jump, 3);
    std::memcpy(sector + 3, "QUOR1.00", 8);
    put16(sector + 11, USHORT(B));
    sector[13] = BYTE(spc);
    // The 32 reserved sectors set here are why the first FAT is written at X + 32 below.
    put16(sector + 14, 32);
    sector[16] = 2;
    sector[21] = 0xF0;
    put16(sector + 24, USHORT(m_pDisk->m_ulSectorsPerTrack));
    put16(sector + 26, 255);
    put32(sector + 28, ULONG(X));
    put32(sector + 32, S);
    put32(sector + 36, F);
    put32(sector + 44, 2);
    put16(sector + 48, 1);
    put16(sector + 50, 6);
    sector[64] = 0x80;
    sector[66] = 0x29;
    put32(sector + 67, GetTickCount());
    std::memcpy(sector + 71, "NO NAME    ", 11);
    std::memcpy(sector + 82, "FAT32   ", 8);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    // The whole boot sector goes to disk with its bits inverted: the leading 0xEB becomes 0x14 and
    // the closing 0x55 0xAA becomes 0xAA 0x55. The FSInfo sectors, the FATs and the root directory
    // are written as they are.
    for (BYTE &b : sector)
        b = BYTE(~b);
    // The copy at X + 6 has to match the backup sector number stored at offset 50.
    for (ULONGLONG at : {X, X + 6})
    {
        if (!writeSector(m_pDisk, at, sector))
        {
            DM_LOG(L"Failed to write the BPB at 0x%I64x", X);
            return FALSE;
        }
        DM_LOG(at == X ? L"Wrote the BPB at 0x%I64x" : L"Wrote the BPB backup at 0x%I64x", at);
    }

    std::memset(sector, 0, sizeof(sector));
    put32(sector, 0x41615252);
    put32(sector + 484, 0x61417272);
    // 0xFFFFFFFF in both fields marks the free cluster count and the next free cluster as unknown.
    put32(sector + 488, 0xFFFFFFFF);
    put32(sector + 492, 0xFFFFFFFF);
    put32(sector + 508, 0xAA550000);
    for (ULONGLONG at : {X + 1, X + 7})
    {
        if (!writeSector(m_pDisk, at, sector))
        {
            DM_LOG(L"Failed to write FSinfo at 0x%I64x", at);
            return FALSE;
        }
        DM_LOG(L"Wrote the FSInfo at 0x%I64x", at);
    }

    // These ranges include the first sector of each FAT, so the cleanup has to come before those
    // sectors are filled.
    if (!m_pDisk->cleanupSectors(X + 32, F) || !m_pDisk->cleanupSectors(X + 32 + F, F))
        return FALSE;

    std::memset(sector, 0, sizeof(sector));
    put32(sector, 0x0FFFFFF8);
    put32(sector + 4, 0x0FFFFFFF);
    // The third entry belongs to cluster 2, the root directory, and ends its chain after that one
    // cluster.
    put32(sector + 8, 0x0FFFFFFF);
    if (!writeSector(m_pDisk, X + 32, sector))
    {
        DM_LOG(L"Failed to write FAT at 0x%I64x", X + 32);
        return FALSE;
    }
    DM_LOG(L"Wrote the FAT at 0x%I64x", X + 32);
    if (!writeSector(m_pDisk, X + 32 + F, sector))
    {
        DM_LOG(L"Failed to write FAT2 at 0x%I64x", X + 32 + F);
        return FALSE;
    }
    DM_LOG(L"Wrote the FAT2 at 0x%I64x", X + 32 + F);

    std::memset(sector, 0, sizeof(sector));
    std::memcpy(sector, "QUOR", 4);
    sector[11] = 0x08;
    // Cluster 2 is the first data cluster and lies right behind the second FAT. Its single entry
    // has attribute 0x08, a volume label.
    if (!writeSector(m_pDisk, X + 32 + 2ULL * F, sector))
    {
        DM_LOG(L"Failed to write the root dir at 0x%I64x", X + 32 + 2ULL * F);
        return FALSE;
    }
    DM_LOG(L"Wrote the root dir entry at 0x%I64x", X + 32 + 2ULL * F);
    return WriteNVCInfo();
}

// Can run without Format, as it loads the parameters and computes the layout itself. The driver
// settings at the end are updated only once both copies of the map are on disk.
BOOL CPartitionProp::WriteNVCInfo()
{
    DM_LOG(L"CPartitionProp::WriteNVCInfo() IN");
    QUOR_NVC_LAYOUT l;
    ULONG loaded = 0;
    if (!prepareNvc(*this, &l, &loaded))
        return FALSE;
    // prepareNvc has reset this to 2, so the size the layout chose must be put back.
    m_ucDirEntrySize = BYTE(l.dirEntrySize);
    const ULONGLONG values[] = {l.X, l.Lf, l.Le, l.Se, l.A, l.Lines, l.Sd, l.Ld, l.Lc, l.Sb, l.Lb, l.Sa};
    const LPCWSTR names[] = {L"X=0x%I64x",        L"Lf=0x%I64x",    L"Le=0x%I64x", L"Se=0x%I64x",
                             L"areaSize=0x%I64x", L"Lines=0x%I64x", L"Sd=0x%I64x", L"Ld=0x%I64x",
                             L"Lc=0x%I64x",       L"Sb=0x%I64x",    L"Lb=0x%I64x", L"Sa=0x%I64x"};
    for (size_t i = 0; i < 12; ++i)
        DM_LOG(names[i], values[i]);
    if (l.Sa < QUOR_NVC_SPARE_SECTORS)
        DM_LOG(L"!!!!! Sa is insufficient");

    // The map is written as one whole sector, so the structure has to fill 512 bytes. Clearing it
    // also leaves the dump areas at zero when none can be loaded.
    QB_NVC_MAP map;
    std::memset(&map, 0, sizeof(map));
    std::memcpy(map.ulMagic, "QUOR", 4);
    map.usSize = 512;
    map.ucVersion = 1;
    map.ulFlags = m_ulFlags | (l.dirEntrySize == 4 ? 0x20 : 0);
    map.ucBitsBlkSize = m_ucBitsBlkSize;
    map.ucBitsNvcWay = m_ucBitsNvcWay;
    map.ucNvcOwner = 0x0F;
    // This address and ulNvcLba are absolute on the disk, while the directory and bitmap addresses
    // below count from the map sector.
    map.ulQuorLba = l.X + QUOR_NVC_MAP_LBA;
    map.ulNvcLba = l.X + ULONG(l.Ld);
    map.ulNvcSize = ULONG(l.Sd);
    map.ulDirLba = ULONG(l.Lb - QUOR_NVC_MAP_LBA);
    map.usDirSize = ULONG(l.Sb);
    map.ulBmLba = ULONG(l.Lc - QUOR_NVC_MAP_LBA);
    map.usBmSize = ULONG(l.Bm);
    map.ulReserved56 = 8;
    map.usSpare = USHORT(l.Sa);
    map.usReserved62 = 0xFFFF;
    map.ulStatsLba = 1;
    map.usStatsSize = 1;
    map.ulErrLogLba = 2;
    map.usErrLogSize = 6;
    map.ucBitsHdd = m_ucBitsHdd;
    map.ucBitsPageSize = m_ucBitsPageSize;
    map.ucMaxNvcCmds = BYTE(m_ulMaxNvcCmds);
    map.ucBitsSeqRead = BYTE(m_ulBitsSeqRead);
    SYSTEMTIME now;
    FILETIME stamp{};
    GetLocalTime(&now);
    SystemTimeToFileTime(&now, &stamp);
    // Takes bits 24 to 55 of the local time stamp, so the value moves on about every 1.7 seconds,
    // and two maps written closer together can share it.
    m_ulUniqueId = (stamp.dwHighDateTime << 8) | (stamp.dwLowDateTime >> 24);
    map.ulUniqueId = m_ulUniqueId;
    const LPCWSTR fieldNames[] = {L"ulFlags=0x%x", L"ucBitsBlkSize=0x%x", L"ucBitsNvcWay=0x%x",
                                  L"ulUniqueId=0x%x"};
    const ULONG fieldValues[] = {map.ulFlags, map.ucBitsBlkSize, map.ucBitsNvcWay, map.ulUniqueId};
    for (size_t i = 0; i < 4; ++i)
        DM_LOG(fieldNames[i], fieldValues[i]);
    DM_LOG(L"ulQuorLba=0x%I64x", map.ulQuorLba);
    DM_LOG(L"ulNvcLba=0x%I64x", map.ulNvcLba);
    DM_LOG(L"ulNvcSize=0x%I64x", map.ulNvcSize);
    DM_LOG(L"ulDirLba=0x%x", map.ulDirLba);
    DM_LOG(L"usDirSize=0x%x", map.usDirSize);
    DM_LOG(L"ulBmLba=0x%x", map.ulBmLba);
    DM_LOG(L"usBmSize=0x%x", map.usBmSize);

    if (m_pDisk->m_ulBoot)
        DM_LOG(L"Don't need to register dump areas because of boot disk");
    else
    {
        std::unique_ptr<QUOR_INFO_VIEW> view(new (std::nothrow) QUOR_INFO_VIEW);
        // A failed allocation or service call is not an error here; the map is then written
        // without dump areas.
        if (view && CQuorSvcCli::loadDevicesInfo(view.get()) == QUOR_CDM_OK)
        {
            DM_LOG(L"CQuorSvcCli::getDumpArea() dump0=%I64d %d", view->dumpAreas[0].firstLba,
                   view->dumpAreas[0].sectorCount);
            for (int i = 0; i < 4; ++i)
            {
                map.dumpAreas[i].firstLba = view->dumpAreas[i].firstLba;
                map.dumpAreas[i].sectorCount = view->dumpAreas[i].sectorCount;
            }
        }
    }
    for (int i = 0; i < 4; ++i)
        DM_LOG(L"Dump offset=%I64d", map.dumpAreas[i].firstLba);

    BYTE *raw = reinterpret_cast<BYTE *>(&map);
    // The checksum makes all bytes of the map add up to 0 modulo 256: a sum of 0x34 stores 0xCC.
    // It must be zero while summing, and no field may change afterwards.
    map.ucChecksum = 0;
    map.ucChecksum = BYTE(0 - byteSum(raw, sizeof(map)));
    if (!writeSector(m_pDisk, l.X + QUOR_NVC_MAP_LBA, raw))
    {
        DM_LOG(L"Failed to write the NVC management data");
        return FALSE;
    }
    // The backup sits in the last sector of the partition, behind the aligned end of the data.
    if (!writeSector(m_pDisk, l.X + ULONG(l.Lf), raw))
    {
        DM_LOG(L"Failed to write the NVC management backup data");
        return FALSE;
    }
    // Uses the block size as loaded, not the one prepareNvc may have adjusted: 16 block bits and 4
    // way bits give 1 << 10 = 1024.
    UpdateL1Size(ULONG(1) << (loaded + m_ucBitsL1Way - 10));
    UpdateFlushInterval(m_ulFlushWorker, m_ulFlushIntervalWorker, m_ulFlushInterval);
    ClearL1OnlyFlag();
    DM_LOG(L"CPartitionProp::WriteNVCInfo() OUT");
    return TRUE;
}
