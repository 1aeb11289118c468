#include "plat/machine/disks.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include "plat/storage/partition_table.h"

#include <filesystem>
#include <fstream>

namespace
{

TEST(DiskRequestTest, ParsesPresetAndSizeAndRefusesTheRest)
{
    struct Case
    {
        const char *text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"hdd:64G", true, 64ULL << 30},
        {"ssd:512M", true, 512ULL << 20},
        {"usb:8G", true, 8ULL << 30},
        {"hdd:2T", true, 2ULL << 40},
        {"hdd", false, 0},
        {"tape:1G", false, 0},
        {"hdd:0G", false, 0},
        {"hdd:12", false, 0},
        {"hdd:1Gb", false, 0},
        {"hdd:300T", false, 0},
        {"hdd:G", false, 0},
        {"hdd:16G,gpt,data=12G", true, 16ULL << 30},
        {"hdd:16G,data=1G", true, 16ULL << 30},
        {"hdd:16G,mbr", true, 16ULL << 30},
        {"hdd:16G,gpt,mbr", false, 0},
        {"hdd:16G,fat", false, 0},
        {"hdd:16G,data=0G", false, 0},
        {"hdd:16G,", false, 0},
        {"hdd:16G,timing=rotating", true, 16ULL << 30},
        {"hdd:16G,gpt,data=12G,timing=rotating", true, 16ULL << 30},
        {"hdd:16G,timing=fast", false, 0},
        {"ssd:16G,timing=rotating", false, 0},
        {"usb:8G,timing=rotating", false, 0},
        {"hdd:16G,sector=4096", true, 16ULL << 30},
        {"hdd:16G,sector=512", true, 16ULL << 30},
        {"hdd:16G,sector=1024", false, 0},
    };
    for (const Case &c : cases)
    {
        plat::machine::DiskRequest request;
        std::string error;
        EXPECT_EQ(plat::machine::parseDiskRequest(c.text, &request, &error), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(request.sizeBytes, c.bytes) << c.text;
        else
            EXPECT_FALSE(error.empty()) << c.text;
    }
}

TEST(MachineDisksTest, CreatedDisksAreSparseAndLoadBackWithDistinctIdentities)
{
    plat::testing::TempDir dir;
    auto machine = dir.path() / "pc";
    std::string error;
    ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, {{"hdd", 1ULL << 40}, {"usb", 8ULL << 30}}))
        << error;
    plat::machine::MachineConfig config;
    ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
    std::vector<plat::machine::MachineDisk> disks;
    ASSERT_TRUE(plat::machine::loadDisks(machine, config, &disks, &error)) << error;
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].identity.capacityBytes(), 1ULL << 40);
    EXPECT_EQ(std::filesystem::file_size(disks[0].image), 1ULL << 40);
    EXPECT_TRUE(disks[1].identity.removable);
    EXPECT_NE(disks[0].identity.serial, disks[1].identity.serial);

    std::filesystem::remove(disks[1].image);
    EXPECT_FALSE(plat::machine::loadDisks(machine, config, &disks, &error));
    EXPECT_NE(error.find("disk1.img"), std::string::npos) << error;
}

// A 4096-byte disk keeps its size in bytes with an eighth of the sectors, and its system volume's
// partition table is read in its own sectors.
TEST(MachineDisksTest, AFourKilobyteSectorDiskLoadsBackWithItsSectorSize)
{
    plat::testing::TempDir dir;
    auto machine = dir.path() / "pc";
    std::string error;
    plat::machine::DiskRequest system, data;
    ASSERT_TRUE(plat::machine::parseDiskRequest("hdd:1G,sector=4096", &system, &error)) << error;
    ASSERT_TRUE(plat::machine::parseDiskRequest("hdd:1G,sector=4096,data=512M", &data, &error)) << error;
    ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, {system, data})) << error;
    plat::machine::MachineConfig config;
    ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
    std::vector<plat::machine::MachineDisk> disks;
    ASSERT_TRUE(plat::machine::loadDisks(machine, config, &disks, &error)) << error;
    ASSERT_EQ(disks.size(), 2u);
    for (const auto &disk : disks)
    {
        EXPECT_EQ(disk.identity.sectorSize, 4096u);
        EXPECT_EQ(disk.identity.capacitySectors, (1ULL << 30) / 4096);
        std::vector<uint8_t> sector(4096);
        std::ifstream in(disk.image, std::ios::binary);
        in.read(reinterpret_cast<char *>(sector.data()), 4096);
        auto mbr = plat::storage::parseMbr(sector.data(), 4096);
        ASSERT_TRUE(mbr);
        ASSERT_EQ(mbr->partitions.size(), 1u);
        EXPECT_EQ(mbr->partitions[0].firstSector, (1ULL << 20) / 4096);
    }
}

// A rotating disk keeps its timing in machine.json and pays seek, half a rotation at its identity's
// rpm and the transfer on the machine's clock; a disk without it pays nothing.
TEST(MachineDisksTest, TheRotatingTimingComesBackFromMachineJsonAndTakesClockTime)
{
    plat::testing::TempDir dir;
    auto machine = dir.path() / "pc";
    std::string error;
    plat::machine::DiskRequest rotating;
    ASSERT_TRUE(plat::machine::parseDiskRequest("hdd:1G,timing=rotating", &rotating, &error)) << error;
    ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, {{"hdd", 1ULL << 30}, rotating})) << error;
    plat::machine::MachineConfig config;
    ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
    std::vector<plat::machine::MachineDisk> disks;
    ASSERT_TRUE(plat::machine::loadDisks(machine, config, &disks, &error)) << error;
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].timing, "");
    EXPECT_EQ(disks[1].timing, "rotating");
    plat::storage::LatencyModel model = plat::machine::rotatingTiming(disks[1].identity);
    EXPECT_EQ(model.kind, plat::storage::LatencyModel::Kind::Rotating);
    EXPECT_EQ(model.rpm, disks[1].identity.rotationRate);
    EXPECT_EQ(model.fullStrokeSeek, 15 * plat::kTicksPerMillisecond);

    // A hand-edited entry that names another timing, or a non-rotating disk, is refused with why.
    config.disks[1]["timing"] = "fast";
    EXPECT_FALSE(plat::machine::loadDisks(machine, config, &disks, &error));
    EXPECT_NE(error.find("timing"), std::string::npos) << error;
}

// Each disk starts with the layout its request names: the system disk's active partition, a GPT or
// MBR data partition with its volume header, or nothing at all.
TEST(MachineDisksTest, NewDisksHoldTheirPartitionTablesAndVolumeHeaders)
{
    plat::testing::TempDir dir;
    auto machine = dir.path() / "pc";
    std::string error;
    std::vector<plat::machine::DiskRequest> requests(4);
    const char *texts[] = {"hdd:64M", "hdd:16G,gpt,data=12G", "ssd:32M,data=8M", "hdd:16M"};
    for (size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(plat::machine::parseDiskRequest(texts[i], &requests[i], &error)) << error;
    ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, requests)) << error;
    auto readAt = [&](int disk, uint64_t offset, size_t size) {
        std::vector<uint8_t> bytes(size);
        std::ifstream in(machine / "disks" / ("disk" + std::to_string(disk) + ".img"), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
        return bytes;
    };
    using namespace plat::storage;
    auto system = parseMbr(readAt(0, 0, 512).data(), 512);
    ASSERT_TRUE(system);
    ASSERT_EQ(system->partitions.size(), 1u);
    EXPECT_TRUE(system->partitions[0].active);
    auto c = parseVolumeHeader(readAt(0, 1 << 20, 512).data(), 512);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->totalSectors, system->partitions[0].sectorCount);
    EXPECT_EQ(c->usedBytes, 15u << 20); // a quarter of 63 MiB, in whole MiB

    const uint64_t sectors = (16ULL << 30) / 512;
    auto gpt = parseGpt(
        [&](uint64_t lba, uint32_t count, uint8_t *out) {
            auto bytes = readAt(1, lba * 512, count * 512u);
            std::copy(bytes.begin(), bytes.end(), out);
            return true;
        },
        sectors, 512);
    ASSERT_TRUE(gpt);
    ASSERT_EQ(gpt->partitions.size(), 1u);
    EXPECT_EQ(gpt->partitions[0].firstLba, 2048u);
    EXPECT_EQ((gpt->partitions[0].lastLba + 1 - 2048) * 512, 12ULL << 30);
    auto d = parseVolumeHeader(readAt(1, 1 << 20, 512).data(), 512);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->totalSectors * 512, 12ULL << 30);
    EXPECT_EQ(d->usedBytes, 64u << 20);

    auto mbr = parseMbr(readAt(2, 0, 512).data(), 512);
    ASSERT_TRUE(mbr);
    ASSERT_EQ(mbr->partitions.size(), 1u);
    EXPECT_FALSE(mbr->partitions[0].active);
    EXPECT_EQ(mbr->partitions[0].sectorCount * 512u, 8u << 20);
    EXPECT_FALSE(parseMbr(readAt(3, 0, 512).data(), 512));

    plat::machine::DiskRequest tooBig;
    ASSERT_TRUE(plat::machine::parseDiskRequest("hdd:16M,gpt,data=16M", &tooBig, &error));
    EXPECT_FALSE(plat::machine::createMachine(dir.path() / "pc2", {}, &error, {requests[0], tooBig}));
    EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
}

} // namespace

namespace
{

// machine.json names a disk's files inside disks/; a name that leads anywhere else is refused, even
// when what it leads to would make a valid disk.
TEST(MachineDisks, FileNamesOutsideDisksAreRefused)
{
    plat::testing::TempDir dir;
    std::filesystem::path machine = dir.path() / "pc";
    std::string error;
    ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, {{"hdd", 1ULL << 20}})) << error;
    std::filesystem::copy_file(machine / "disks" / "disk0.img", machine / "disk0.img");
    std::filesystem::copy_file(machine / "disks" / "disk0.json", machine / "disk0.json");
    std::filesystem::create_directory(machine / "disks" / "sub");
    std::filesystem::copy_file(machine / "disks" / "disk0.img", machine / "disks" / "sub" / "disk0.img");
    struct Case
    {
        std::string image;
        std::string identity;
    } cases[] = {
        {"../disk0.img", "disk0.json"},
        {"disk0.img", "../disk0.json"},
        {(machine / "disk0.img").string(), "disk0.json"},
        {"sub/disk0.img", "disk0.json"},
        {"sub\\disk0.img", "disk0.json"},
        {"..", "disk0.json"},
        {"", "disk0.json"},
    };
    for (const Case &c : cases)
    {
        plat::machine::MachineConfig config;
        config.disks = nlohmann::json::array({{{"image", c.image}, {"identity", c.identity}}});
        std::vector<plat::machine::MachineDisk> disks;
        EXPECT_FALSE(plat::machine::loadDisks(machine, config, &disks, &error))
            << c.image << " " << c.identity;
        EXPECT_NE(error.find("is not a file name inside disks/"), std::string::npos) << error;
    }
    // A plain name that is a link leads out of disks/ all the same.
    std::filesystem::create_symlink(machine / "disk0.img", machine / "disks" / "link.img");
    std::filesystem::create_symlink(machine / "disk0.json", machine / "disks" / "link.json");
    for (const Case &c : {Case{"link.img", "disk0.json"}, Case{"disk0.img", "link.json"}})
    {
        plat::machine::MachineConfig config;
        config.disks = nlohmann::json::array({{{"image", c.image}, {"identity", c.identity}}});
        std::vector<plat::machine::MachineDisk> disks;
        EXPECT_FALSE(plat::machine::loadDisks(machine, config, &disks, &error)) << c.image << " " << c.identity;
        EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
    }
    plat::machine::MachineConfig config;
    ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
    std::vector<plat::machine::MachineDisk> disks;
    EXPECT_TRUE(plat::machine::loadDisks(machine, config, &disks, &error)) << error;
}

} // namespace
