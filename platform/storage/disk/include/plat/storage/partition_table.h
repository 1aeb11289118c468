// The master boot record: building one and reading its primary partitions. Shared by machine
// creation (the system disk's layout), the kernel host (a volume per recognised partition) and
// the disk service.
#pragma once

#include <cstdint>
#include <optional>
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

// The system disk's layout: one active NTFS partition from 1 MiB to the end of the disk (or of
// what 32-bit sector numbers reach).
MbrLayout systemDiskLayout(uint64_t sectors, uint32_t sectorSize, uint32_t signature);

} // namespace plat::storage
