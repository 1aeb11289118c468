#include "plat/storage/partition_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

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

namespace plat::storage
{
namespace
{
uint64_t le64(const uint8_t *p)
{
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}
void put64(uint8_t *p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

constexpr char kGptSignature[] = "EFI PART";
constexpr uint32_t kGptHeaderSize = 92;

struct HeaderFields
{
    uint64_t myLba, alternateLba, firstUsable, lastUsable, entriesLba;
    GUID diskId;
    uint32_t entriesCrc;
};

std::vector<uint8_t> gptHeader(const HeaderFields &f, uint32_t sectorSize)
{
    std::vector<uint8_t> h(sectorSize, 0);
    std::memcpy(&h[0], kGptSignature, 8);
    put32(&h[8], 0x00010000);
    put32(&h[12], kGptHeaderSize);
    put64(&h[24], f.myLba);
    put64(&h[32], f.alternateLba);
    put64(&h[40], f.firstUsable);
    put64(&h[48], f.lastUsable);
    std::memcpy(&h[56], &f.diskId, 16);
    put64(&h[72], f.entriesLba);
    put32(&h[80], kGptEntries);
    put32(&h[84], kGptEntrySize);
    put32(&h[88], f.entriesCrc);
    put32(&h[16], crc32(h.data(), kGptHeaderSize));
    return h;
}

// A header at `lba` whose signature, size, CRC and fields hold, with its entries and their CRC. Every
// figure of the header is checked before it sizes a read or an allocation: the entry array is at
// most kMaxGptArrayBytes, inside the disk and clear of the usable range and both headers.
std::optional<GptLayout> readTable(const SectorReader &read, uint64_t lba, uint64_t sectors,
                                   uint32_t sectorSize)
{
    std::vector<uint8_t> h(sectorSize);
    if (!read(lba, 1, h.data()) || std::memcmp(&h[0], kGptSignature, 8) != 0)
        return std::nullopt;
    const uint32_t headerSize = le32(&h[12]);
    if (headerSize < kGptHeaderSize || headerSize > sectorSize)
        return std::nullopt;
    const uint32_t crc = le32(&h[16]);
    put32(&h[16], 0);
    if (crc32(h.data(), headerSize) != crc || le64(&h[24]) != lba)
        return std::nullopt;
    GptLayout layout;
    std::memcpy(&layout.diskId, &h[56], 16);
    layout.firstUsableLba = le64(&h[40]);
    layout.lastUsableLba = le64(&h[48]);
    const uint64_t alternate = le64(&h[32]);
    const uint64_t entriesLba = le64(&h[72]);
    const uint32_t count = le32(&h[80]);
    const uint32_t entrySize = le32(&h[84]);
    if (!gptEntrySizeSound(entrySize) || count == 0 || count > kMaxGptArrayBytes / entrySize)
        return std::nullopt;
    // Both headers lie outside the usable range, which lies inside the disk.
    if (layout.firstUsableLba <= 1 || layout.firstUsableLba > layout.lastUsableLba ||
        layout.lastUsableLba >= sectors - 1 || alternate == 0 || alternate >= sectors || alternate == lba ||
        (alternate >= layout.firstUsableLba && alternate <= layout.lastUsableLba))
        return std::nullopt;
    const uint64_t bytes = uint64_t{count} * entrySize; // at most kMaxGptArrayBytes
    const uint64_t entrySectors = (bytes + sectorSize - 1) / sectorSize;
    if (entriesLba < 2 || entriesLba >= sectors || entrySectors > sectors - entriesLba)
        return std::nullopt;
    const uint64_t entriesEnd = entriesLba + entrySectors;
    if ((entriesLba <= layout.lastUsableLba && entriesEnd > layout.firstUsableLba) ||
        (lba >= entriesLba && lba < entriesEnd) || (alternate >= entriesLba && alternate < entriesEnd))
        return std::nullopt;
    std::vector<uint8_t> entries(static_cast<size_t>(entrySectors) * sectorSize);
    if (!read(entriesLba, static_cast<uint32_t>(entrySectors), entries.data()) ||
        crc32(entries.data(), static_cast<size_t>(bytes)) != le32(&h[88]))
        return std::nullopt;
    layout.entryCount = count;
    uint32_t number = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t *e = &entries[static_cast<size_t>(i) * entrySize];
        GptPartition p;
        std::memcpy(&p.type, e, 16);
        if (p.type == GUID{})
            continue;
        std::memcpy(&p.id, e + 16, 16);
        p.firstLba = le64(e + 32);
        p.lastLba = le64(e + 40);
        p.attributes = le64(e + 48);
        for (int c = 0; c < 36; ++c)
        {
            char16_t ch = static_cast<char16_t>(e[56 + 2 * c] | e[57 + 2 * c] << 8);
            if (!ch)
                break;
            p.name.push_back(ch);
        }
        p.number = ++number;
        layout.partitions.push_back(std::move(p));
    }
    return layout;
}
} // namespace

bool gptEntrySizeSound(uint32_t entrySize)
{
    return entrySize >= kGptEntrySize && entrySize <= kMaxGptArrayBytes && entrySize % kGptEntrySize == 0 &&
           std::has_single_bit(entrySize / kGptEntrySize);
}

const GUID kGptBasicData = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

uint32_t crc32(const uint8_t *data, size_t size)
{
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n)
        {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

uint32_t gptEntrySectors(uint32_t sectorSize)
{
    return (kGptEntries * kGptEntrySize + sectorSize - 1) / sectorSize;
}

std::vector<SectorWrite> buildGpt(const GptLayout &layout, uint64_t sectors, uint32_t sectorSize)
{
    const uint32_t entrySectors = gptEntrySectors(sectorSize);
    if (sectors < 2 * (2 + uint64_t{entrySectors}) + 1 || layout.partitions.size() > kGptEntries)
        return {};
    const uint64_t firstUsable = 2 + entrySectors;
    const uint64_t lastUsable = sectors - 2 - entrySectors;
    std::vector<const GptPartition *> byStart;
    for (const GptPartition &p : layout.partitions)
    {
        if (p.firstLba < firstUsable || p.lastLba > lastUsable || p.firstLba > p.lastLba ||
            p.name.size() > 36)
            return {};
        byStart.push_back(&p);
    }
    std::sort(byStart.begin(), byStart.end(), [](auto a, auto b) { return a->firstLba < b->firstLba; });
    for (size_t i = 1; i < byStart.size(); ++i)
        if (byStart[i]->firstLba <= byStart[i - 1]->lastLba)
            return {};

    std::vector<uint8_t> entries(static_cast<size_t>(entrySectors) * sectorSize, 0);
    for (size_t i = 0; i < layout.partitions.size(); ++i)
    {
        const GptPartition &p = layout.partitions[i];
        uint8_t *e = &entries[i * kGptEntrySize];
        std::memcpy(e, &p.type, 16);
        std::memcpy(e + 16, &p.id, 16);
        put64(e + 32, p.firstLba);
        put64(e + 40, p.lastLba);
        put64(e + 48, p.attributes);
        for (size_t c = 0; c < p.name.size(); ++c)
        {
            e[56 + 2 * c] = static_cast<uint8_t>(p.name[c]);
            e[57 + 2 * c] = static_cast<uint8_t>(p.name[c] >> 8);
        }
    }
    const uint32_t entriesCrc = crc32(entries.data(), kGptEntries * kGptEntrySize);

    // The protective MBR covers the whole disk, or as much as 32 bits reach.
    std::vector<uint8_t> mbr(sectorSize, 0);
    uint8_t *slot = &mbr[446];
    slot[1] = 0x00;
    slot[2] = 0x02;
    slot[4] = kPartitionGptProtective;
    slot[5] = slot[6] = slot[7] = 0xFF;
    put32(slot + 8, 1);
    put32(slot + 12, static_cast<uint32_t>(std::min<uint64_t>(sectors - 1, UINT32_MAX)));
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    const uint64_t backupEntries = sectors - 1 - entrySectors;
    std::vector<SectorWrite> writes;
    writes.push_back({0, std::move(mbr)});
    writes.push_back(
        {1, gptHeader({1, sectors - 1, firstUsable, lastUsable, 2, layout.diskId, entriesCrc}, sectorSize)});
    writes.push_back({2, entries});
    writes.push_back({backupEntries, entries});
    writes.push_back({sectors - 1, gptHeader({sectors - 1, 1, firstUsable, lastUsable, backupEntries,
                                              layout.diskId, entriesCrc},
                                             sectorSize)});
    return writes;
}

std::optional<GptLayout> parseGpt(const SectorReader &read, uint64_t sectors, uint32_t sectorSize)
{
    if (sectors < 3 || sectorSize < 512)
        return std::nullopt;
    std::vector<uint8_t> first(sectorSize);
    if (!read(0, 1, first.data()))
        return std::nullopt;
    auto mbr = parseMbr(first.data(), first.size());
    if (!mbr || mbr->partitions.empty() ||
        std::none_of(mbr->partitions.begin(), mbr->partitions.end(),
                     [](const MbrPartition &p) { return p.type == kPartitionGptProtective; }))
        return std::nullopt;
    if (auto primary = readTable(read, 1, sectors, sectorSize))
        return primary;
    return readTable(read, sectors - 1, sectors, sectorSize);
}

std::vector<uint8_t> buildVolumeHeader(const VolumeHeader &header)
{
    std::vector<uint8_t> s(std::max<uint32_t>(header.sectorSize, 512), 0);
    s[0] = 0xEB;
    s[1] = 0x52;
    s[2] = 0x90;
    std::memcpy(&s[3], "NTFS    ", 8);
    s[0x0B] = static_cast<uint8_t>(header.sectorSize);
    s[0x0C] = static_cast<uint8_t>(header.sectorSize >> 8);
    s[0x0D] = 8; // sectors per cluster
    s[0x15] = 0xF8;
    put64(&s[0x28], header.totalSectors);
    std::memcpy(&s[0x1E0], "PELVOLUM", 8);
    put64(&s[0x1E8], header.usedBytes);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::optional<VolumeHeader> parseVolumeHeader(const uint8_t *sector, size_t size)
{
    if (size < 512 || std::memcmp(sector + 3, "NTFS    ", 8) != 0 ||
        std::memcmp(sector + 0x1E0, "PELVOLUM", 8) != 0 || sector[510] != 0x55 || sector[511] != 0xAA)
        return std::nullopt;
    VolumeHeader h;
    h.sectorSize = static_cast<uint32_t>(sector[0x0B] | sector[0x0C] << 8);
    h.totalSectors = le64(sector + 0x28);
    h.usedBytes = le64(sector + 0x1E8);
    return h;
}

uint64_t freshVolumeUsedBytes(uint64_t sizeBytes)
{
    return std::min<uint64_t>(uint64_t{64} << 20, sizeBytes / 2);
}

} // namespace plat::storage

namespace plat::storage
{

bool readLogicalDrives(const SectorReader &read, uint32_t sectorSize, uint64_t extStart, uint64_t extCount,
                       std::vector<LogicalDrive> &drives)
{
    drives.clear();
    if (sectorSize < 512 || extCount == 0)
        return false;
    const uint64_t extEnd = extStart + extCount;
    std::vector<uint8_t> sector(sectorSize);
    uint64_t ebr = extStart;
    // Extents taken so far, records included, to catch loops and overlaps alike.
    std::vector<std::pair<uint64_t, uint64_t>> taken;
    auto overlaps = [&](uint64_t first, uint64_t end) {
        for (const auto &[a, b] : taken)
            if (first < b && a < end)
                return true;
        return false;
    };
    for (;;)
    {
        if (drives.size() >= 128 || ebr < extStart || ebr >= extEnd || overlaps(ebr, ebr + 1))
            return false;
        if (!read(ebr, 1, sector.data()) || sector[510] != 0x55 || sector[511] != 0xAA)
            return false;
        taken.emplace_back(ebr, ebr + 1);
        const uint8_t *e0 = &sector[446], *e1 = &sector[462];
        if (e0[4] != 0)
        {
            LogicalDrive d;
            d.type = e0[4];
            d.ebrLba = ebr;
            d.firstSector = ebr + le32(e0 + 8);
            d.sectorCount = le32(e0 + 12);
            const uint64_t end = d.firstSector + d.sectorCount;
            if (d.sectorCount == 0 || d.firstSector <= ebr || end > extEnd || overlaps(d.firstSector, end))
                return false;
            taken.emplace_back(d.firstSector, end);
            drives.push_back(d);
        }
        if (e1[4] != kPartitionExtended && e1[4] != kPartitionExtendedLba)
            return e1[4] == 0;
        ebr = extStart + le32(e1 + 8);
    }
}

std::optional<PartitionTable> readPartitionTable(const SectorReader &read, uint64_t sectors,
                                                 uint32_t sectorSize)
{
    if (sectorSize < 512 || sectorSize % 512)
        return std::nullopt;
    std::vector<uint8_t> first(sectorSize);
    if (!read(0, 1, first.data()))
        return std::nullopt;
    PartitionTable table;
    auto mbr = parseMbr(first.data(), first.size());
    if (!mbr)
        return table;
    table.mbr = *mbr;
    auto refuse = [&table](const char *why) {
        table.usable = false;
        table.fault = why;
        return table;
    };
    // Extents as [first, end), sorted, must not meet.
    auto overlapping = [](std::vector<std::pair<uint64_t, uint64_t>> extents) {
        std::sort(extents.begin(), extents.end());
        for (size_t i = 1; i < extents.size(); ++i)
            if (extents[i].first < extents[i - 1].second)
                return true;
        return false;
    };
    const bool protective =
        std::any_of(mbr->partitions.begin(), mbr->partitions.end(),
                    [](const MbrPartition &p) { return p.type == kPartitionGptProtective; });
    if (protective)
    {
        table.style = TableStyle::Gpt;
        auto gpt = parseGpt(read, sectors, sectorSize);
        if (!gpt)
            return refuse("neither GPT header and entry array is sound");
        table.gpt = std::move(*gpt);
        std::vector<std::pair<uint64_t, uint64_t>> extents;
        for (const GptPartition &p : table.gpt.partitions)
        {
            if (p.lastLba < p.firstLba)
                return refuse("a GPT entry ends before it starts");
            if (p.firstLba < table.gpt.firstUsableLba || p.lastLba > table.gpt.lastUsableLba)
                return refuse("a GPT entry lies outside the usable range");
            extents.emplace_back(p.firstLba, p.lastLba + 1);
        }
        if (overlapping(extents))
            return refuse("two GPT entries overlap");
        return table;
    }
    table.style = TableStyle::Mbr;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    const MbrPartition *container = nullptr;
    for (const MbrPartition &p : mbr->partitions)
    {
        const uint64_t end = uint64_t{p.firstSector} + p.sectorCount;
        if (p.sectorCount == 0 || p.firstSector == 0 || end > sectors)
            return refuse("a partition lies outside the disk or over its table");
        if (p.type == kPartitionExtended || p.type == kPartitionExtendedLba)
        {
            if (container)
                return refuse("the disk holds more than one extended partition");
            container = &p;
        }
        extents.emplace_back(p.firstSector, end);
    }
    if (overlapping(extents))
        return refuse("two partitions overlap");
    if (container &&
        !readLogicalDrives(read, sectorSize, container->firstSector, container->sectorCount, table.logical))
        return refuse("the chain of logical drives is broken");
    return table;
}

std::vector<SectorWrite> buildLogicalChain(uint64_t extStart, uint64_t extCount,
                                           const std::vector<LogicalDrive> &input, uint32_t sectorSize)
{
    std::vector<LogicalDrive> drives = input;
    std::sort(drives.begin(), drives.end(),
              [](const LogicalDrive &a, const LogicalDrive &b) { return a.firstSector < b.firstSector; });
    const uint64_t extEnd = extStart + extCount;
    if (sectorSize < 512 || extEnd > UINT32_MAX)
        return {};
    uint64_t at = extStart;
    for (size_t i = 0; i < drives.size(); ++i)
    {
        LogicalDrive &d = drives[i];
        if (i == 0)
            d.ebrLba = extStart;
        if (d.ebrLba < at || d.firstSector <= d.ebrLba || d.sectorCount == 0 ||
            d.firstSector + d.sectorCount > extEnd)
            return {};
        at = d.firstSector + d.sectorCount;
    }
    auto entry = [](uint8_t *e, uint8_t type, uint64_t first, uint64_t count) {
        e[1] = e[5] = 0xFE;
        e[2] = e[6] = 0xFF;
        e[3] = e[7] = 0xFF;
        e[4] = type;
        put32(e + 8, static_cast<uint32_t>(first));
        put32(e + 12, static_cast<uint32_t>(count));
    };
    std::vector<SectorWrite> writes;
    if (drives.empty())
    {
        SectorWrite w{extStart, std::vector<uint8_t>(sectorSize, 0)};
        w.data[510] = 0x55;
        w.data[511] = 0xAA;
        writes.push_back(std::move(w));
        return writes;
    }
    for (size_t i = 0; i < drives.size(); ++i)
    {
        const LogicalDrive &d = drives[i];
        SectorWrite w{d.ebrLba, std::vector<uint8_t>(sectorSize, 0)};
        entry(&w.data[446], d.type, d.firstSector - d.ebrLba, d.sectorCount);
        if (i + 1 < drives.size())
        {
            const LogicalDrive &n = drives[i + 1];
            entry(&w.data[462], kPartitionExtended, n.ebrLba - extStart,
                  n.firstSector + n.sectorCount - n.ebrLba);
        }
        w.data[510] = 0x55;
        w.data[511] = 0xAA;
        writes.push_back(std::move(w));
    }
    return writes;
}

} // namespace plat::storage

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace plat::storage
{
namespace
{
constexpr const char *kGenerationFile = "layout.generation";

uint64_t readGeneration(int fd)
{
    char text[32] = {};
    ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    return got > 0 ? std::strtoull(text, nullptr, 10) : 0;
}
} // namespace

uint64_t layoutGeneration(const std::filesystem::path &runDir)
{
    int fd = ::open((runDir / kGenerationFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    flock(fd, LOCK_SH);
    uint64_t value = readGeneration(fd);
    close(fd);
    return value;
}

void bumpLayoutGeneration(const std::filesystem::path &runDir)
{
    int fd = ::open((runDir / kGenerationFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    flock(fd, LOCK_EX);
    const std::string text = std::to_string(readGeneration(fd) + 1);
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0)
    {
        // Nothing to undo: the next bump writes the file whole again.
    }
    close(fd);
}

} // namespace plat::storage
