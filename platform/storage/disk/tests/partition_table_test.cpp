// GPT written and read back on an in-memory disk, its backup, and the volume header.
#include "plat/storage/partition_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "plat/testing/crafted_disks.h"

namespace plat::storage
{
namespace
{

struct MemoryDisk
{
    MemoryDisk(uint64_t sectors, uint32_t sectorSize)
        : sectors(sectors), sectorSize(sectorSize), bytes(sectors * sectorSize, 0)
    {
    }
    void apply(const std::vector<SectorWrite> &writes)
    {
        for (const SectorWrite &w : writes)
            std::memcpy(&bytes[w.lba * sectorSize], w.data.data(), w.data.size());
    }
    SectorReader reader()
    {
        return [this](uint64_t lba, uint32_t count, uint8_t *out) {
            if (lba + count > sectors)
                return false;
            std::memcpy(out, &bytes[lba * sectorSize], static_cast<size_t>(count) * sectorSize);
            return true;
        };
    }
    uint64_t sectors;
    uint32_t sectorSize;
    std::vector<uint8_t> bytes;
};

GptLayout dataLayout(uint64_t first, uint64_t last)
{
    GptLayout layout;
    layout.diskId = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    GptPartition p;
    p.id = {0xAABBCCDD, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}};
    p.firstLba = first;
    p.lastLba = last;
    p.name = u"Basic data partition";
    layout.partitions.push_back(p);
    return layout;
}

TEST(Crc32, KnownValue)
{
    const char text[] = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(text), 9), 0xCBF43926u);
}

TEST(Gpt, RoundTripOnBothSectorSizes)
{
    for (uint32_t sectorSize : {512u, 4096u})
    {
        SCOPED_TRACE(sectorSize);
        const uint64_t sectors = (64ull << 20) / sectorSize;
        MemoryDisk disk(sectors, sectorSize);
        const uint64_t first = (1u << 20) / sectorSize;
        disk.apply(buildGpt(dataLayout(first, first + 1000), sectors, sectorSize));
        auto mbr = parseMbr(disk.bytes.data(), sectorSize);
        ASSERT_TRUE(mbr);
        ASSERT_EQ(mbr->partitions.size(), 1u);
        EXPECT_EQ(mbr->partitions[0].type, kPartitionGptProtective);
        EXPECT_EQ(mbr->partitions[0].number, 0u);
        auto gpt = parseGpt(disk.reader(), sectors, sectorSize);
        ASSERT_TRUE(gpt);
        EXPECT_EQ(gpt->firstUsableLba, 2 + gptEntrySectors(sectorSize));
        EXPECT_EQ(gpt->lastUsableLba, sectors - 2 - gptEntrySectors(sectorSize));
        ASSERT_EQ(gpt->partitions.size(), 1u);
        EXPECT_EQ(gpt->partitions[0].type, kGptBasicData);
        EXPECT_EQ(gpt->partitions[0].firstLba, first);
        EXPECT_EQ(gpt->partitions[0].lastLba, first + 1000);
        EXPECT_EQ(gpt->partitions[0].name, u"Basic data partition");
        EXPECT_EQ(gpt->partitions[0].number, 1u);
        EXPECT_EQ(gpt->diskId, dataLayout(0, 0).diskId);
    }
}

TEST(Gpt, BackupServesWhenThePrimaryIsDamagedAndNothingWhenBothAre)
{
    const uint64_t sectors = 131072;
    MemoryDisk disk(sectors, 512);
    disk.apply(buildGpt(dataLayout(2048, 4095), sectors, 512));
    struct Case
    {
        const char *what;
        size_t offset; // byte to flip
    } cases[] = {
        {"primary header CRC", 512 + 16}, {"primary entries", 1024 + 40}, {"primary signature", 512}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        MemoryDisk copy = disk;
        copy.bytes[c.offset] ^= 0x5A;
        auto gpt = parseGpt(copy.reader(), sectors, 512);
        ASSERT_TRUE(gpt);
        ASSERT_EQ(gpt->partitions.size(), 1u);
        EXPECT_EQ(gpt->partitions[0].lastLba, 4095u);
        // Now the backup's entries too.
        copy.bytes[(sectors - 1 - gptEntrySectors(512)) * 512 + 40] ^= 0x5A;
        EXPECT_FALSE(parseGpt(copy.reader(), sectors, 512));
    }
    // Not a protective MBR: no GPT, however sound the header.
    MemoryDisk plain = disk;
    plain.bytes[446 + 4] = kPartitionNtfs;
    EXPECT_FALSE(parseGpt(plain.reader(), sectors, 512));
}

TEST(Gpt, RefusesLayoutsItCannotWrite)
{
    const uint64_t sectors = 131072;
    const uint64_t lastUsable = sectors - 2 - gptEntrySectors(512);
    EXPECT_TRUE(buildGpt(dataLayout(34, lastUsable), sectors, 512).size() == 5);
    EXPECT_TRUE(buildGpt(dataLayout(33, 100), sectors, 512).empty());
    EXPECT_TRUE(buildGpt(dataLayout(34, lastUsable + 1), sectors, 512).empty());
    EXPECT_TRUE(buildGpt(dataLayout(200, 100), sectors, 512).empty());
    GptLayout overlapping = dataLayout(2048, 4095);
    overlapping.partitions.push_back(overlapping.partitions[0]);
    overlapping.partitions[1].firstLba = 4095;
    overlapping.partitions[1].lastLba = 5000;
    EXPECT_TRUE(buildGpt(overlapping, sectors, 512).empty());
    EXPECT_TRUE(buildGpt(dataLayout(34, 40), 60, 512).empty());
}

TEST(VolumeHeader, RoundTripAndForeignSectors)
{
    VolumeHeader h{4096, 123456789, 987654321};
    auto sector = buildVolumeHeader(h);
    ASSERT_EQ(sector.size(), 4096u);
    auto back = parseVolumeHeader(sector.data(), sector.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sectorSize, 4096u);
    EXPECT_EQ(back->totalSectors, 123456789u);
    EXPECT_EQ(back->usedBytes, 987654321u);
    std::vector<uint8_t> zero(512, 0);
    EXPECT_FALSE(parseVolumeHeader(zero.data(), zero.size()));
    EXPECT_FALSE(parseVolumeHeader(sector.data(), 511));
}

} // namespace
} // namespace plat::storage

namespace
{

// A chain of extended boot records read back, and chains that loop or leave their container refused.
TEST(LogicalChain, RoundTripAndDamagedChains)
{
    using plat::storage::LogicalDrive;
    std::vector<uint8_t> disk(512 * 200, 0);
    auto reader = [&](uint64_t lba, uint32_t count, uint8_t *out) {
        if ((lba + count) * 512 > disk.size())
            return false;
        std::memcpy(out, &disk[lba * 512], size_t{count} * 512);
        return true;
    };
    auto apply = [&](const std::vector<plat::storage::SectorWrite> &writes) {
        for (const auto &w : writes)
            std::memcpy(&disk[w.lba * 512], w.data.data(), w.data.size());
    };
    const std::vector<LogicalDrive> drives = {{0x07, 100, 101, 20}, {0x28, 130, 140, 30}};
    auto writes = plat::storage::buildLogicalChain(100, 90, drives, 512);
    ASSERT_EQ(writes.size(), 2u);
    apply(writes);
    std::vector<LogicalDrive> read;
    ASSERT_TRUE(plat::storage::readLogicalDrives(reader, 512, 100, 90, read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].firstSector, 140u);
    EXPECT_EQ(read[1].sectorCount, 30u);
    EXPECT_EQ(read[1].type, 0x28);

    // Overlapping drives and a drive past the container cannot be written.
    EXPECT_TRUE(
        plat::storage::buildLogicalChain(100, 90, {{7, 100, 101, 40}, {7, 130, 131, 5}}, 512).empty());
    EXPECT_TRUE(plat::storage::buildLogicalChain(100, 90, {{7, 100, 101, 95}}, 512).empty());

    // The second record points back at the first: a loop.
    disk[130 * 512 + 462 + 4] = 0x05;
    disk[130 * 512 + 462 + 8] = 0;
    EXPECT_FALSE(plat::storage::readLogicalDrives(reader, 512, 100, 90, read));
    EXPECT_EQ(read.size(), 2u);
    // A drive that leaves the container.
    apply(writes);
    disk[130 * 512 + 446 + 12] = 80;
    EXPECT_FALSE(plat::storage::readLogicalDrives(reader, 512, 100, 90, read));
    EXPECT_EQ(read.size(), 1u);
}

} // namespace

namespace plat::storage
{
namespace
{

// Every crafted disk is judged as the table says, reading only sectors of the disk and never more
// than the largest entry array allowed at once.
TEST(PartitionTableJudgement, CraftedDisks)
{
    for (const plat::testing::CraftedDisk &c : plat::testing::craftedDisks())
    {
        SCOPED_TRACE(c.name);
        std::map<uint64_t, std::vector<uint8_t>> sectors;
        for (const SectorWrite &w : c.writes)
            for (size_t at = 0; at < w.data.size(); at += c.sectorSize)
                sectors[w.lba + at / c.sectorSize].assign(w.data.begin() + at,
                                                          w.data.begin() + at + c.sectorSize);
        uint64_t largest = 0;
        auto reader = [&](uint64_t lba, uint32_t count, uint8_t *out) {
            EXPECT_LE(uint64_t{count} * c.sectorSize, kMaxGptArrayBytes + c.sectorSize);
            largest = std::max<uint64_t>(largest, count);
            if (lba >= c.sectors || count > c.sectors - lba)
                return false;
            for (uint32_t i = 0; i < count; ++i)
            {
                auto it = sectors.find(lba + i);
                if (it == sectors.end())
                    std::memset(out + size_t{i} * c.sectorSize, 0, c.sectorSize);
                else
                    std::memcpy(out + size_t{i} * c.sectorSize, it->second.data(), c.sectorSize);
            }
            return true;
        };
        auto table = readPartitionTable(reader, c.sectors, c.sectorSize);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->usable, c.usable) << table->fault;
        EXPECT_EQ(table->fault.empty(), c.usable);
        if (!table->usable)
            continue;
        // What a sound table names lies inside the disk and past the table.
        for (const MbrPartition &p : table->mbr.partitions)
            EXPECT_LE(uint64_t{p.firstSector} + p.sectorCount, c.sectors);
        for (const GptPartition &p : table->gpt.partitions)
            EXPECT_TRUE(p.firstLba >= table->gpt.firstUsableLba && p.lastLba <= table->gpt.lastUsableLba);
    }
}

TEST(PartitionTableJudgement, EntrySizesAre128TimesAPowerOfTwo)
{
    for (uint32_t size : {128u, 256u, 512u, 4096u, kMaxGptArrayBytes})
        EXPECT_TRUE(gptEntrySizeSound(size)) << size;
    for (uint32_t size : {0u, 64u, 127u, 129u, 384u, 640u, 2 * kMaxGptArrayBytes, 0x80000000u, 4261672976u})
        EXPECT_FALSE(gptEntrySizeSound(size)) << size;
}

// A sound primary with damaged figures leaves the backup to serve; a table with both headers
// damaged is not used at all, whatever its protective MBR says.
TEST(PartitionTableJudgement, TheBackupServesAGptWhosePrimaryFiguresAreWrong)
{
    MemoryDisk disk(8192, 512);
    disk.apply(buildGpt(dataLayout(2048, 4095), 8192, 512));
    auto header = [&](uint64_t lba) { return &disk.bytes[lba * 512]; };
    plat::testing::crafted::put32(header(1) + 84, 384);
    plat::testing::crafted::put32(header(1) + 16, 0);
    plat::testing::crafted::put32(header(1) + 16, crc32(header(1), 92));
    auto table = readPartitionTable(disk.reader(), 8192, 512);
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->usable);
    ASSERT_EQ(table->gpt.partitions.size(), 1u);
    EXPECT_EQ(table->gpt.entryCount, 128u);
    std::memset(header(8191), 0, 512);
    table = readPartitionTable(disk.reader(), 8192, 512);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->style, TableStyle::Gpt);
    EXPECT_FALSE(table->usable);
}

} // namespace
} // namespace plat::storage
