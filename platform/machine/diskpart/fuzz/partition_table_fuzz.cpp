// The platform's reader of partition tables against arbitrary disks (MBR, chains of extended
// records, GPT headers and entry arrays, volume headers), as the kernel host, the disk service and
// the class driver's layout read them.
//
// Promises checked: no read beyond the disk or larger than the biggest entry array allowed, no
// access outside a buffer (AddressSanitizer); a table judged usable names only extents inside the
// disk, past its table and clear of each other, and so does the layout the class driver answers.
#include "plat/storage/disk_class.h"
#include "plat/storage/partition_table.h"
#include "plat/testing/crafted_disks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace
{

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "partition_table_fuzz: %s\n", what);
    std::abort();
}

void disjoint(std::vector<std::pair<uint64_t, uint64_t>> extents)
{
    std::sort(extents.begin(), extents.end());
    for (size_t i = 1; i < extents.size(); ++i)
        if (extents[i].first < extents[i - 1].second)
            fail("a usable table with overlapping extents");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const plat::testing::FuzzDisk disk(data, size);
    if (!disk.valid())
        return 0;
    const uint32_t ss = disk.sectorSize();
    const uint64_t sectors = disk.sectorCount();
    auto read = [&](uint64_t lba, uint32_t count, uint8_t *out) {
        if (uint64_t{count} * ss > plat::storage::kMaxGptArrayBytes + ss)
            fail("a read larger than any entry array");
        if (lba >= sectors || count > sectors - lba)
            fail("a read beyond the disk");
        return disk.read(lba, count, out);
    };
    auto table = plat::storage::readPartitionTable(read, sectors, ss);
    if (!table)
        fail("sector 0 of the disk is always readable");
    if (table->usable != table->fault.empty())
        fail("a refusal without its reason");
    if (table->usable)
    {
        std::vector<std::pair<uint64_t, uint64_t>> extents;
        for (const plat::storage::MbrPartition &p : table->mbr.partitions)
        {
            if (table->style != plat::storage::TableStyle::Mbr)
                break;
            if (p.firstSector == 0 || uint64_t{p.firstSector} + p.sectorCount > sectors)
                fail("a usable MBR entry outside the disk");
            extents.emplace_back(p.firstSector, uint64_t{p.firstSector} + p.sectorCount);
        }
        disjoint(extents);
        extents.clear();
        for (const plat::storage::LogicalDrive &d : table->logical)
            extents.emplace_back(d.firstSector, d.firstSector + d.sectorCount);
        disjoint(extents);
        extents.clear();
        const plat::storage::GptLayout &gpt = table->gpt;
        for (const plat::storage::GptPartition &p : gpt.partitions)
        {
            if (p.firstLba < gpt.firstUsableLba || p.lastLba > gpt.lastUsableLba || p.lastLba < p.firstLba ||
                gpt.lastUsableLba >= sectors || gpt.firstUsableLba < 2)
                fail("a usable GPT entry outside the usable range or the disk");
            extents.emplace_back(p.firstLba, p.lastLba + 1);
        }
        disjoint(extents);
        std::vector<uint8_t> first(ss);
        for (const plat::storage::MbrPartition &p : table->mbr.partitions)
            if (table->style == plat::storage::TableStyle::Mbr && read(p.firstSector, 1, first.data()))
                plat::storage::parseVolumeHeader(first.data(), first.size());
    }

    plat::storage::DriveLayout layout;
    if (NT_SUCCESS(plat::storage::readDriveLayout(read, sectors, ss, layout)))
    {
        if (layout.header.PartitionCount != layout.entries.size())
            fail("a layout whose count is not its entries");
        for (const PARTITION_INFORMATION_EX &e : layout.entries)
            if (e.StartingOffset.QuadPart < 0 || e.PartitionLength.QuadPart < 0 ||
                static_cast<uint64_t>(e.StartingOffset.QuadPart) +
                        static_cast<uint64_t>(e.PartitionLength.QuadPart) >
                    sectors * ss)
                fail("a layout entry outside the disk");
    }
    else if (table->usable && table->style != plat::storage::TableStyle::Raw)
        fail("a usable table whose layout is refused");
    return 0;
}
