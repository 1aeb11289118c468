// Partition tables: the master boot record with its primary partitions, and the GUID partition
// table (protective MBR, primary header and entries, their backup at the end of the disk, CRC32
// over both). Also the volume header a partition starts with. Shared by machine creation, the
// kernel host (a volume per recognised partition) and the disk service.
#pragma once

#include "guiddef.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat::storage
{

constexpr uint8_t kPartitionNtfs = 0x07; // IFS: NTFS and exFAT
constexpr uint8_t kPartitionExtended = 0x05;
constexpr uint8_t kPartitionExtendedLba = 0x0F;
constexpr uint8_t kPartitionGptProtective = 0xEE;

struct MbrPartition
{
    uint8_t type = kPartitionNtfs;
    bool active = false;
    uint32_t firstSector = 0;
    uint32_t sectorCount = 0;
    uint32_t number = 0; // when read: 1.. for recognised partitions in slot order, 0 otherwise
};

struct MbrLayout
{
    uint32_t signature = 0;
    std::vector<MbrPartition> partitions; // the used slots, in slot order
};

// A partition a volume is made for: not empty, not an extended container, not GPT's guard.
bool recognisedPartition(uint8_t type);

// Sector 0 (512 bytes) with up to four primary partitions. Empty when there are more than four
// or one lies beyond the 32-bit sector range.
std::vector<uint8_t> buildMbr(const MbrLayout &layout);
// nullopt unless the sector ends in 55 AA; a protective MBR (GPT) reads as its one 0xEE slot.
std::optional<MbrLayout> parseMbr(const uint8_t *sector, size_t size);

// A logical drive inside the extended partition: its extended boot record's sector and its own
// extent, in absolute sectors.
struct LogicalDrive
{
    uint8_t type = kPartitionNtfs;
    uint64_t ebrLba = 0;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
};

// Reads `count` sectors from `lba` into the buffer; false when they cannot be read.
using SectorReader = std::function<bool(uint64_t lba, uint32_t count, uint8_t *buffer)>;

// Follows the chain of extended boot records of the container at [extStart, extStart + extCount).
// False (with the drives read so far) when a record cannot be read, loops, or names a drive or a
// next record outside the container or overlapping another; at most 128 drives.
bool readLogicalDrives(const SectorReader &read, uint32_t sectorSize, uint64_t extStart, uint64_t extCount,
                       std::vector<LogicalDrive> &drives);

struct SectorWrite
{
    uint64_t lba;
    std::vector<uint8_t> data; // whole sectors
};

// The records of a chain of drives, sorted by start; the first record stays at the container's
// start. Empty when a drive lies outside the container, overlaps another or its record.
std::vector<SectorWrite> buildLogicalChain(uint64_t extStart, uint64_t extCount,
                                           const std::vector<LogicalDrive> &drives, uint32_t sectorSize);

// The system disk's layout: one active NTFS partition from 1 MiB to the end of the disk (or of
// what 32-bit sector numbers reach).
MbrLayout systemDiskLayout(uint64_t sectors, uint32_t sectorSize, uint32_t signature);

// The CRC32 of the GPT (IEEE 802.3, reflected, initial and final XOR all ones).
uint32_t crc32(const uint8_t *data, size_t size);

// Microsoft's basic data partition: what a volume is made for on a GPT disk.
extern const GUID kGptBasicData;

struct GptPartition
{
    GUID type = kGptBasicData;
    GUID id{};
    uint64_t firstLba = 0;
    uint64_t lastLba = 0; // inclusive
    uint64_t attributes = 0;
    std::u16string name;
    uint32_t number = 0; // when read: 1.. in entry order
};

struct GptLayout
{
    GUID diskId{};
    uint64_t firstUsableLba = 0; // filled when read or built
    uint64_t lastUsableLba = 0;
    uint32_t entryCount = 0;              // when read: the header's count of entries
    std::vector<GptPartition> partitions; // the used entries, in entry order
};

constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntrySize = 128;
// The largest entry array a table may have; a header naming more is not used.
constexpr uint32_t kMaxGptArrayBytes = 128 * 1024;
// 128 bytes times a power of two, and no more than the array may hold.
bool gptEntrySizeSound(uint32_t entrySize);

// Sectors the table takes at each end of a disk, headers included.
uint32_t gptEntrySectors(uint32_t sectorSize);

// The protective MBR, primary header and entries, backup entries and header. Empty when the disk
// is too small, there are more than 128 partitions, or one lies outside the usable range or
// overlaps another.
std::vector<SectorWrite> buildGpt(const GptLayout &layout, uint64_t sectors, uint32_t sectorSize);

// The primary table, or the backup when the primary's signature or a CRC is wrong; nullopt when
// neither is sound (or sector 0 is no protective MBR).
std::optional<GptLayout> parseGpt(const SectorReader &read, uint64_t sectors, uint32_t sectorSize);

// The one judgement of a disk's partition table that every reader of the platform shares: what the
// table is, and whether it may be used at all. A table that is not usable (an entry outside the disk
// or over the table itself, two that overlap, a broken chain of logical drives, a GPT with neither
// header sound) gets no volume, and its layout is not reported.
enum class TableStyle
{
    Raw, // no table: sector 0 does not end in 55 AA
    Mbr,
    Gpt,
};

struct PartitionTable
{
    TableStyle style = TableStyle::Raw;
    bool usable = true;
    std::string fault; // why it is not usable
    MbrLayout mbr;     // sector 0 as read (for GPT its protective slot)
    std::vector<LogicalDrive> logical;
    GptLayout gpt;
};

// nullopt when sector 0 cannot be read.
std::optional<PartitionTable> readPartitionTable(const SectorReader &read, uint64_t sectors,
                                                 uint32_t sectorSize);

// A volume's first sector: an NTFS-style boot sector whose size fields are the volume's, and the
// platform's own figure of the bytes in use (until a file-system model keeps its own).
struct VolumeHeader
{
    uint32_t sectorSize = 512;
    uint64_t totalSectors = 0;
    uint64_t usedBytes = 0;
};
std::vector<uint8_t> buildVolumeHeader(const VolumeHeader &header);
// nullopt for a sector that holds no volume header.
std::optional<VolumeHeader> parseVolumeHeader(const uint8_t *sector, size_t size);

// What a new data volume of that size holds: its file system's own structures.
uint64_t freshVolumeUsedBytes(uint64_t sizeBytes);

// The count of partition-table changes made by programs of a running machine, kept in its run/
// folder: a program that rewrote a table bumps it, and the disk service reads the disks afresh when
// it moved, as a layout change notifies it on Windows. 0 when there is none yet.
uint64_t layoutGeneration(const std::filesystem::path &runDir);
void bumpLayoutGeneration(const std::filesystem::path &runDir);

} // namespace plat::storage
