#include "plat/storage/partition_table.h"

#include <algorithm>

namespace plat::storage
{
namespace
{
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
} // namespace

bool recognisedPartition(uint8_t type)
{
    return type != 0 && type != kPartitionExtended && type != kPartitionExtendedLba &&
           type != kPartitionGptProtective;
}

std::vector<uint8_t> buildMbr(const MbrLayout &layout)
{
    if (layout.partitions.size() > 4)
        return {};
    std::vector<uint8_t> sector(512, 0);
    put32(&sector[440], layout.signature);
    for (size_t i = 0; i < layout.partitions.size(); ++i)
    {
        const MbrPartition &p = layout.partitions[i];
        uint8_t *e = &sector[446 + 16 * i];
        e[0] = p.active ? 0x80 : 0x00;
        // CHS fields say "use the LBA fields", as for every disk above 8 GB.
        e[1] = e[5] = 0xFE;
        e[2] = e[6] = 0xFF;
        e[3] = e[7] = 0xFF;
        e[4] = p.type;
        put32(e + 8, p.firstSector);
        put32(e + 12, p.sectorCount);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

std::optional<MbrLayout> parseMbr(const uint8_t *sector, size_t size)
{
    if (size < 512 || sector[510] != 0x55 || sector[511] != 0xAA)
        return std::nullopt;
    MbrLayout layout;
    layout.signature = le32(sector + 440);
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i)
    {
        const uint8_t *e = sector + 446 + 16 * i;
        if (e[4] == 0)
            continue;
        MbrPartition p;
        p.type = e[4];
        p.active = e[0] == 0x80;
        p.firstSector = le32(e + 8);
        p.sectorCount = le32(e + 12);
        if (recognisedPartition(p.type) && p.sectorCount)
            p.number = ++number;
        layout.partitions.push_back(p);
    }
    return layout;
}

MbrLayout systemDiskLayout(uint64_t sectors, uint32_t sectorSize, uint32_t signature)
{
    MbrLayout layout;
    layout.signature = signature;
    const uint32_t first = (1u << 20) / sectorSize;
    if (sectors <= first)
        return layout;
    const uint64_t count = std::min<uint64_t>(sectors - first, UINT32_MAX - first);
    layout.partitions.push_back({kPartitionNtfs, true, first, static_cast<uint32_t>(count), 1});
    return layout;
}

} // namespace plat::storage
