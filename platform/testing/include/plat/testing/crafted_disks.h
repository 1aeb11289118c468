// Hostile and sound disks for every reader of partition tables and boot sectors: each is a list of
// sector writes over an otherwise zero disk, and whether the table is one the platform uses. Shared
// by the table tests, the machines that boot them and the seed corpora of the fuzzers.
#pragma once

#include "plat/storage/partition_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace plat::testing
{

struct CraftedDisk
{
    std::string name;
    uint32_t sectorSize = 512;
    uint64_t sectors = 0;
    std::vector<plat::storage::SectorWrite> writes;
    bool usable = true;       // the table is one the platform mounts
    uint64_t volumeBytes = 0; // a sound table's one data volume, 0 for none
};

namespace crafted
{

inline void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(uint8_t *p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v));
    put32(p + 4, static_cast<uint32_t>(v >> 32));
}

constexpr uint64_t kDiskBytes = 4ull << 30;
constexpr uint32_t kSignatureBase = 0x0BAD0000;

// A boot record with the given slots (type, first, count) and a signature of its own.
struct Slot
{
    uint8_t type;
    uint32_t first, count;
};
inline plat::storage::SectorWrite mbr(uint32_t signature, const std::vector<Slot> &slots, uint32_t sectorSize)
{
    plat::storage::SectorWrite w{0, std::vector<uint8_t>(sectorSize, 0)};
    put32(&w.data[440], signature);
    for (size_t i = 0; i < slots.size() && i < 4; ++i)
    {
        uint8_t *e = &w.data[446 + 16 * i];
        e[4] = slots[i].type;
        put32(e + 8, slots[i].first);
        put32(e + 12, slots[i].count);
    }
    w.data[510] = 0x55;
    w.data[511] = 0xAA;
    return w;
}

// A volume header at `lba` as the platform writes one, or with fields of its own.
inline plat::storage::SectorWrite volume(uint64_t lba, uint32_t sectorSize, uint64_t totalSectors,
                                         uint64_t usedBytes, uint32_t claimedSectorSize)
{
    plat::storage::VolumeHeader h{sectorSize, totalSectors, usedBytes};
    plat::storage::SectorWrite w{lba, plat::storage::buildVolumeHeader(h)};
    w.data.resize(sectorSize, 0);
    w.data[0x0B] = static_cast<uint8_t>(claimedSectorSize);
    w.data[0x0C] = static_cast<uint8_t>(claimedSectorSize >> 8);
    return w;
}

// The header figures of a GPT; the CRCs are made right over whatever they say.
struct GptFields
{
    uint64_t alternate, firstUsable, lastUsable, entriesLba;
    uint32_t count, entrySize;
};
struct GptEntry
{
    uint64_t first, last;
    uint8_t idByte;
};

inline GptFields soundFields(uint64_t sectors, uint32_t sectorSize)
{
    const uint32_t entrySectors = plat::storage::gptEntrySectors(sectorSize);
    return {sectors - 1, 2u + entrySectors, sectors - 2 - entrySectors, 2, 128, 128};
}

// The protective MBR and a primary header at LBA 1 whose entry array holds `entries` (as much of it
// as the first 64 KiB of the array take). No backup: a reader has only this header to go by.
inline std::vector<plat::storage::SectorWrite> gpt(uint64_t sectors, uint32_t sectorSize, const GptFields &f,
                                                   const std::vector<GptEntry> &entries, uint8_t diskByte)
{
    std::vector<plat::storage::SectorWrite> writes;
    writes.push_back(mbr(0, {{plat::storage::kPartitionGptProtective, 1, 0xFFFFFFFF}}, sectorSize));
    // The entry array as written: whole sectors, up to 64 KiB.
    const uint64_t arrayBytes = uint64_t{f.count} * f.entrySize;
    const uint64_t written = std::min<uint64_t>(arrayBytes, 64 * 1024);
    std::vector<uint8_t> array((written + sectorSize - 1) / sectorSize * sectorSize, 0);
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const uint64_t at = uint64_t{i} * f.entrySize;
        if (at + 128 > array.size())
            break;
        uint8_t *e = &array[at];
        std::memcpy(e, &plat::storage::kGptBasicData, 16);
        e[16] = entries[i].idByte;
        e[17] = diskByte;
        put64(e + 32, entries[i].first);
        put64(e + 40, entries[i].last);
    }
    // The array's CRC, right where the array is written whole; a larger one is refused by its figures
    // before any reader gets to its CRC.
    const uint32_t arrayCrc =
        plat::storage::crc32(array.data(), static_cast<size_t>(std::min<uint64_t>(arrayBytes, array.size())));
    std::vector<uint8_t> h(sectorSize, 0);
    std::memcpy(&h[0], "EFI PART", 8);
    put32(&h[8], 0x00010000);
    put32(&h[12], 92);
    put64(&h[24], 1);
    put64(&h[32], f.alternate);
    put64(&h[40], f.firstUsable);
    put64(&h[48], f.lastUsable);
    h[56] = diskByte;
    h[57] = 0x47;
    put64(&h[72], f.entriesLba);
    put32(&h[80], f.count);
    put32(&h[84], f.entrySize);
    put32(&h[88], arrayCrc);
    put32(&h[16], plat::storage::crc32(h.data(), 92));
    writes.push_back({1, std::move(h)});
    if (!array.empty() && f.entriesLba < sectors)
    {
        // What runs past the end of the disk is not there to write.
        array.resize(std::min<uint64_t>(array.size(), (sectors - f.entriesLba) * sectorSize));
        writes.push_back({f.entriesLba, std::move(array)});
    }
    return writes;
}

// Two logical drives in a container at 2048 of 4 Mi sectors.
inline std::vector<plat::storage::LogicalDrive> twoLogical()
{
    const uint64_t second = 4096 + (1u << 20);
    return {{plat::storage::kPartitionNtfs, 2048, 4096, 1u << 20},
            {plat::storage::kPartitionNtfs, second, second + 2048, 1u << 20}};
}

} // namespace crafted

// The table of crafted disks: 4 GiB each (sparse), 512-byte sectors unless the name says 4k.
inline std::vector<CraftedDisk> craftedDisks()
{
    using namespace crafted;
    using plat::storage::kPartitionExtended;
    using plat::storage::kPartitionNtfs;
    const uint64_t s512 = kDiskBytes / 512;
    std::vector<CraftedDisk> out;
    uint32_t signature = kSignatureBase;
    auto add = [&](std::string name, std::vector<plat::storage::SectorWrite> writes, bool usable,
                   uint64_t volumeBytes = 0, uint32_t sectorSize = 512) {
        out.push_back(
            {std::move(name), sectorSize, kDiskBytes / sectorSize, std::move(writes), usable, volumeBytes});
    };
    auto mbrDisk = [&](std::vector<Slot> slots) { return std::vector{mbr(++signature, slots, 512)}; };

    // Sound tables, to show the judgement refuses only what it must.
    {
        auto w = mbrDisk({{kPartitionNtfs, 2048, 1u << 20}});
        w.push_back(volume(2048, 512, 1u << 20, 64u << 20, 512));
        add("mbr_sound", w, true, 512ull << 20);
    }
    {
        plat::storage::GptLayout layout;
        layout.diskId = {0x6A6A0001, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
        plat::storage::GptPartition p;
        p.id = {0x6A6A0101, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
        p.firstLba = 2048;
        p.lastLba = 2048 + (1u << 20) - 1;
        layout.partitions.push_back(p);
        auto w = plat::storage::buildGpt(layout, s512, 512);
        w.push_back(volume(2048, 512, 1u << 20, 64u << 20, 512));
        add("gpt_sound", w, true, 512ull << 20);
    }
    {
        // A container with two logical drives.
        auto w = mbrDisk({{kPartitionExtended, 2048, 4u << 20}});
        for (auto &r : plat::storage::buildLogicalChain(2048, 4u << 20, twoLogical(), 512))
            w.push_back(std::move(r));
        add("mbr_logical_sound", w, true);
    }

    // Boot sectors that claim what the volume cannot be: the table is sound, the header is not used.
    {
        auto w = mbrDisk({{kPartitionNtfs, 2048, 1u << 20}});
        w.push_back(volume(2048, 512, 1u << 20, 64u << 20, 0));
        add("boot_sector_zero_bytes_per_sector", w, true, 512ull << 20);
    }
    {
        auto w = mbrDisk({{kPartitionNtfs, 2048, 1u << 20}});
        w.push_back(volume(2048, 512, 1u << 20, 0, 512));
        add("boot_sector_nothing_used", w, true, 512ull << 20);
    }
    {
        auto w = mbrDisk({{kPartitionNtfs, 2048, 1u << 20}});
        w.push_back(volume(2048, 512, 0xFFFFFFFFFFull, 64u << 20, 512));
        add("boot_sector_larger_than_partition", w, true, 512ull << 20);
    }

    // MBR entries outside the disk, over the table, overlapping.
    add("mbr_5g_on_4g", mbrDisk({{kPartitionNtfs, 2048, static_cast<uint32_t>((5ull << 30) / 512)}}), false);
    add("mbr_starts_past_end", mbrDisk({{kPartitionNtfs, static_cast<uint32_t>(s512 + 8), 1u << 20}}), false);
    add("mbr_all_ones", mbrDisk({{kPartitionNtfs, 0xFFFFFFFF, 0xFFFFFFFF}}), false);
    add("mbr_at_lba0", mbrDisk({{kPartitionNtfs, 0, 1u << 20}}), false);
    add("mbr_overlap", mbrDisk({{kPartitionNtfs, 2048, 1u << 20}, {kPartitionNtfs, 4096, 1u << 20}}), false);
    add("mbr_same_start", mbrDisk({{kPartitionNtfs, 2048, 1u << 20}, {kPartitionNtfs, 2048, 1u << 19}}),
        false);
    add("mbr_nvc_over_data", mbrDisk({{kPartitionNtfs, 2048, 4u << 20}, {0x28, 2048 + (2u << 20), 1u << 20}}),
        false);
    {
        // A chain whose second record points back at the first.
        auto w = mbrDisk({{kPartitionExtended, 2048, 4u << 20}});
        auto chain = plat::storage::buildLogicalChain(2048, 4u << 20, twoLogical(), 512);
        uint8_t *link = &chain[1].data[462];
        link[4] = kPartitionExtended;
        put32(link + 8, 0);
        put32(link + 12, 1u << 20);
        for (auto &r : chain)
            w.push_back(std::move(r));
        add("mbr_chain_loop", w, false);
    }
    {
        // A 4096-byte disk whose boot record counts in 512-byte sectors.
        const uint32_t count = static_cast<uint32_t>(kDiskBytes / 512 - 2048);
        add("mbr_512_terms_on_4k", {mbr(++signature, {{kPartitionNtfs, 2048, count}}, 4096)}, false, 0, 4096);
    }

    // GPT headers with a right CRC over wrong figures, and entries outside or over each other.
    const GptFields sound = soundFields(s512, 512);
    const std::vector<GptEntry> one = {{2048, 2048 + (1u << 20) - 1, 1}};
    uint8_t diskByte = 0x10;
    auto gptDisk = [&](const GptFields &f, const std::vector<GptEntry> &entries) {
        return gpt(s512, 512, f, entries, ++diskByte);
    };
    {
        GptFields f = sound;
        f.count = 516;
        f.entrySize = 4261672976u; // the entries' sectors wrap to 1 in 32 bits
        add("gpt_entry_count_wraps", gptDisk(f, one), false);
    }
    {
        GptFields f = sound;
        f.count = 1;
        f.entrySize = 0x80000000u; // one entry of 2 GiB
        add("gpt_entry_2g", gptDisk(f, one), false);
    }
    {
        GptFields f = sound;
        f.entrySize = 384; // not 128 times a power of two
        add("gpt_entry_size_384", gptDisk(f, one), false);
    }
    {
        GptFields f = sound;
        f.count = 0x100000; // 128 MiB of entries
        add("gpt_entry_count_huge", gptDisk(f, one), false);
    }
    {
        GptFields f = sound;
        f.entriesLba = s512 - 1; // the array runs off the end
        add("gpt_array_past_end", gptDisk(f, one), false);
    }
    {
        GptFields f = sound;
        f.entriesLba = 2048; // the array inside the usable range
        add("gpt_array_in_usable_range", gptDisk(f, {{4096, 8191, 1}}), false);
    }
    {
        GptFields f = sound;
        f.lastUsable = s512 + 100;
        add("gpt_usable_past_end", gptDisk(f, one), false);
    }
    add("gpt_entry_at_lba0", gptDisk(sound, {{0, (1u << 20) - 1, 1}}), false);
    add("gpt_last_before_first", gptDisk(sound, {{4096, 2048, 1}}), false);
    add("gpt_overlap", gptDisk(sound, {{2048, 2048 + (1u << 20) - 1, 1}, {4096, 4096 + (1u << 20) - 1, 2}}),
        false);
    add("gpt_entry_past_usable", gptDisk(sound, {{2048, s512 - 1, 1}}), false);
    return out;
}

// Writes a crafted disk's sectors into an existing image file; false when it cannot.
inline bool writeImage(const std::filesystem::path &file, const CraftedDisk &disk)
{
    std::fstream image(file, std::ios::in | std::ios::out | std::ios::binary);
    for (const plat::storage::SectorWrite &w : disk.writes)
    {
        image.seekp(static_cast<std::streamoff>(w.lba * disk.sectorSize));
        image.write(reinterpret_cast<const char *>(w.data.data()),
                    static_cast<std::streamsize>(w.data.size()));
    }
    return image.good();
}

// A disk as the table fuzzers take it: a flags byte (bit 0: 4096-byte sectors), the disk's size in
// MiB (4 bytes, little-endian; at least 1, at most 4 TiB), then records of a 4-byte LBA and that
// sector's bytes (a short last record is padded with zeros). Sectors no record names read as zero.
class FuzzDisk
{
  public:
    FuzzDisk(const uint8_t *data, size_t size)
    {
        if (size < 5)
            return;
        sectorSize_ = data[0] & 1 ? 4096 : 512;
        const uint32_t mb = data[1] | data[2] << 8 | data[3] << 16 | static_cast<uint32_t>(data[4]) << 24;
        sectors_ = (uint64_t{std::clamp<uint32_t>(mb, 1, 4u << 20)} << 20) / sectorSize_;
        for (size_t at = 5; at + 4 < size; at += 4 + sectorSize_)
        {
            const uint64_t lba =
                data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint64_t>(data[at + 3]) << 24;
            std::vector<uint8_t> &sector = sectors[lba % sectors_];
            sector.assign(sectorSize_, 0);
            std::memcpy(sector.data(), data + at + 4, std::min<size_t>(sectorSize_, size - at - 4));
        }
    }
    static std::vector<uint8_t> encode(const CraftedDisk &disk)
    {
        std::vector<uint8_t> out(5, 0);
        out[0] = disk.sectorSize == 4096 ? 1 : 0;
        crafted::put32(&out[1], static_cast<uint32_t>((disk.sectors * disk.sectorSize) >> 20));
        for (const plat::storage::SectorWrite &w : disk.writes)
            for (size_t at = 0; at < w.data.size(); at += disk.sectorSize)
            {
                const auto begin = w.data.begin() + static_cast<std::ptrdiff_t>(at);
                if (std::all_of(begin, begin + disk.sectorSize, [](uint8_t b) { return b == 0; }))
                    continue;
                const size_t record = out.size();
                out.resize(record + 4);
                crafted::put32(&out[record], static_cast<uint32_t>(w.lba + at / disk.sectorSize));
                out.insert(out.end(), begin, begin + disk.sectorSize);
            }
        return out;
    }
    uint32_t sectorSize() const
    {
        return sectorSize_;
    }
    uint64_t sectorCount() const
    {
        return sectors_;
    }
    bool valid() const
    {
        return sectors_ != 0;
    }
    // Reads inside the disk; a read past its end fails, as a disk's would.
    bool read(uint64_t lba, uint32_t count, uint8_t *out) const
    {
        if (lba >= sectors_ || count > sectors_ - lba)
            return false;
        std::memset(out, 0, size_t{count} * sectorSize_);
        for (auto it = sectors.lower_bound(lba); it != sectors.end() && it->first < lba + count; ++it)
            std::memcpy(out + (it->first - lba) * sectorSize_, it->second.data(), sectorSize_);
        return true;
    }

  private:
    uint32_t sectorSize_ = 512;
    uint64_t sectors_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> sectors;
};

} // namespace plat::testing
