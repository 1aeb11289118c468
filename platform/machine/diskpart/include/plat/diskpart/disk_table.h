// What DiskPart.exe does to one disk's partition table, apart from the disk itself: the script's
// lines, and the table as one list (primary partitions, the extended container and its logical
// drives, or GPT entries) numbered 1, 2, ... by ascending start, which the disk service numbers
// the same way. Changes are made to the list and written back as whole sectors.
#pragma once

#include "plat/storage/partition_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::diskpart
{

struct Command
{
    enum Kind
    {
        SelectDisk,
        SelectPartition,
        CreatePrimary,
        Delete,
        Extend,
        Clean,
    } kind = SelectDisk;
    long long number = 0;           // select
    std::optional<uint64_t> sizeMb; // create
    std::optional<uint8_t> id;      // create
};

// One line of a script, any case; nullopt and a message for a line it does not know. Blank lines
// and lines starting with "rem" are no command (nullopt, empty message).
std::optional<Command> parseLine(const std::string &line, std::string *error);

struct Entry
{
    enum Kind
    {
        Primary,
        Container,
        Logical,
        Gpt,
    } kind = Primary;
    uint64_t first = 0; // sectors
    uint64_t count = 0;
    uint8_t type = 0;
    bool active = false;
    int slot = -1;    // MBR slot of a primary or the container
    uint64_t ebr = 0; // a logical drive's record
    plat::storage::GptPartition gpt;
};

class DiskTable
{
  public:
    // Reads the disk's table; false with a message when it is damaged. A disk without a table
    // loads as uninitialised.
    bool load(const plat::storage::SectorReader &read, uint64_t sectors, uint32_t sectorSize,
              std::string *error);

    // By ascending start: index + 1 is the partition's number.
    const std::vector<Entry> &entries() const
    {
        return entries_;
    }
    bool gpt() const
    {
        return gpt_;
    }
    bool initialised() const
    {
        return initialised_;
    }
    // Unpartitioned runs of at least a megabyte as [first, end): at the top level, and inside the
    // extended container; by ascending start.
    std::vector<std::pair<uint64_t, uint64_t>> freeExtents() const;

    // Each returns "" or what refused it; the list is unchanged on refusal.
    std::string create(std::optional<uint64_t> sizeMb, std::optional<uint8_t> id, uint32_t signature);
    std::string remove(size_t number);
    // The entry's new size in sectors in *count.
    std::string extend(size_t number, uint64_t *count);

    // The sectors that hold the list now (sector 0 keeps its boot code and signature).
    std::vector<plat::storage::SectorWrite> writes() const;
    // Zeroed table sectors at both ends of the disk.
    std::vector<plat::storage::SectorWrite> cleanWrites() const;

  private:
    void sort();
    // Free runs of top-level space (outside the container) as [first, end).
    std::vector<std::pair<uint64_t, uint64_t>> topLevelGaps() const;

    std::vector<Entry> entries_;
    uint64_t sectors_ = 0;
    uint32_t sectorSize_ = 512;
    bool gpt_ = false, initialised_ = false;
    std::vector<uint8_t> sector0_;
    plat::storage::GptLayout gptLayout_;
};

} // namespace plat::diskpart
