#include "plat/machine/disks.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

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
        {"hdd:64G", true, 64ULL << 30}, {"ssd:512M", true, 512ULL << 20}, {"usb:8G", true, 8ULL << 30},
        {"hdd:2T", true, 2ULL << 40},   {"hdd", false, 0},                {"tape:1G", false, 0},
        {"hdd:0G", false, 0},           {"hdd:12", false, 0},             {"hdd:1Gb", false, 0},
        {"hdd:300T", false, 0},         {"hdd:G", false, 0},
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
    plat::machine::MachineConfig config;
    ASSERT_TRUE(plat::machine::loadConfig(machine, &config, &error)) << error;
    std::vector<plat::machine::MachineDisk> disks;
    EXPECT_TRUE(plat::machine::loadDisks(machine, config, &disks, &error)) << error;
}

} // namespace
