// DiskPart's script parser and table reader against arbitrary input: the input's first byte picks
// the script or the disk (a few sectors of MBR, extended records or GPT headers, the rest of the
// disk zero), and a loaded table goes through every change and is written back.
#include "plat/diskpart/disk_table.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1)
    {
        std::string script(reinterpret_cast<const char *>(data), size), error;
        for (size_t at = 0; at <= script.size();)
        {
            size_t end = script.find('\n', at);
            if (end == std::string::npos)
                end = script.size();
            plat::diskpart::parseLine(script.substr(at, end - at), &error);
            at = end + 1;
        }
        return 0;
    }
    const uint32_t sectorSize = mode & 2 ? 4096 : 512;
    const uint64_t sectors = 1 + (mode >> 2) * 997; // up to a few hundred thousand sectors
    auto read = [&](uint64_t lba, uint32_t count, uint8_t *out) {
        if (lba + count > sectors)
            return false;
        std::memset(out, 0, size_t{count} * sectorSize);
        const uint64_t from = lba * sectorSize;
        if (from < size)
            std::memcpy(out, data + from, std::min<uint64_t>(size - from, uint64_t{count} * sectorSize));
        return true;
    };
    plat::diskpart::DiskTable table;
    std::string error;
    if (!table.load(read, sectors, sectorSize, &error))
        return 0;
    uint64_t count = 0;
    for (size_t n = 0; n <= table.entries().size() + 1; ++n)
        table.extend(n, &count);
    table.create(std::nullopt, 0x28, 1);
    table.create(1, std::nullopt, 2);
    table.writes();
    while (!table.entries().empty() && table.remove(table.entries().size()).empty())
        table.writes();
    table.cleanWrites();
    return 0;
}
