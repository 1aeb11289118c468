// pcsim layout DISK: a disk's partition table as its image holds it, running or not: partitions
// numbered as DiskPart and the disk service number them, and the free extents.
#include "pcsim/cli.h"

#include "plat/diskpart/disk_table.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"

#include <cstdio>
#include <fstream>

namespace pcsim
{

int layoutCommand(Context &context)
{
    unsigned long long number = 0;
    if (context.args.size() != 1 || !parseNumber(context.args[0], 255, &number))
        return usageError(context, "layout: needs one disk number");
    plat::machine::MachineConfig config;
    std::vector<plat::machine::MachineDisk> disks;
    std::string error;
    if (!plat::machine::loadConfig(context.machine, &config, &error) ||
        !plat::machine::loadDisks(context.machine, config, &disks, &error))
        return failure(context, error);
    if (number >= disks.size())
        return failure(context, "layout: the machine has no disk " + context.args[0]);
    const plat::machine::MachineDisk &disk = disks[number];
    const uint32_t sectorSize = disk.identity.sectorSize;
    const uint64_t sectors = disk.identity.capacitySectors;
    std::ifstream image(disk.image, std::ios::binary);
    if (!image)
        return failure(context, "layout: the image of disk " + context.args[0] + " cannot be read");
    plat::diskpart::DiskTable table;
    if (!table.load(
            [&](uint64_t lba, uint32_t count, uint8_t *out) {
                if (lba + count > sectors)
                    return false;
                image.clear();
                image.seekg(static_cast<std::streamoff>(lba * sectorSize));
                return bool(image.read(reinterpret_cast<char *>(out), std::streamsize(count) * sectorSize));
            },
            sectors, sectorSize, &error))
        return failure(context, "layout: disk " + context.args[0] + ": " + error);
    context.out << "Disk " << number << ": "
                << (table.initialised() ? (table.gpt() ? "GPT" : "MBR") : "no table") << ", " << sectors
                << " sectors of " << sectorSize << " bytes\n";
    size_t n = 0;
    for (const plat::diskpart::Entry &e : table.entries())
    {
        char type[16];
        std::snprintf(type, sizeof(type), "0x%02X", e.type);
        const char *kind = e.kind == plat::diskpart::Entry::Primary     ? "primary"
                           : e.kind == plat::diskpart::Entry::Container ? "extended"
                           : e.kind == plat::diskpart::Entry::Logical   ? "logical"
                                                                        : "gpt";
        context.out << "  partition " << ++n << "  " << kind << "  start " << e.first << "  sectors "
                    << e.count;
        if (e.kind != plat::diskpart::Entry::Gpt)
            context.out << "  type " << type << (e.active ? "  active" : "");
        context.out << "\n";
    }
    for (const auto &[first, end] : table.freeExtents())
        context.out << "  free  start " << first << "  sectors " << end - first << "\n";
    return kExitOk;
}

} // namespace pcsim
