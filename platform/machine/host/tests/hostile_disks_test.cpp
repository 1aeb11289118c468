// A machine whose data disks carry every crafted table, and clones of a sound disk: it boots, twice
// (the second time with the letters it kept), every sound partition gets its volume, and a disk that
// cannot have one is passed over with the reason in the log.
#include "plat/machine/device_tree.h"
#include "plat/machine/host.h"

#include "plat/machine/folder.h"
#include "plat/testing/crafted_disks.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{

TEST(HostileDisks, TheMachineBootsAndOnlySoundPartitionsGetVolumes)
{
    plat::testing::TempDir dir;
    const auto machine = dir.path() / "pc";
    std::vector<plat::testing::CraftedDisk> disks = plat::testing::craftedDisks();
    // Clones of the sound disks: the same signature and the same disk identifier.
    for (const char *name : {"mbr_sound", "gpt_sound"})
        for (const plat::testing::CraftedDisk &c : plat::testing::craftedDisks())
            if (c.name == name)
            {
                disks.push_back(c);
                disks.back().name += "_clone";
            }
    std::vector<plat::machine::DiskRequest> requests = {{"hdd", 64ULL << 20}};
    for (const plat::testing::CraftedDisk &c : disks)
    {
        plat::machine::DiskRequest r{"hdd", c.sectors * c.sectorSize};
        r.sectorSize = c.sectorSize;
        requests.push_back(r);
    }
    std::string error;
    ASSERT_TRUE(plat::machine::createMachine(machine, {}, &error, requests)) << error;
    for (size_t i = 0; i < disks.size(); ++i)
        ASSERT_TRUE(plat::testing::writeImage(
            plat::machine::disksDir(machine) / ("disk" + std::to_string(i + 1) + ".img"), disks[i]))
            << disks[i].name;
    setenv("PELMORA_MACHINE", machine.c_str(), 1);

    std::map<ULONG, wchar_t> letters;
    for (int boot = 0; boot < 2; ++boot)
    {
        SCOPED_TRACE(boot);
        plat::machine::Machine pc(machine);
        ::testing::internal::CaptureStderr();
        const bool booted = pc.boot(&error);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(booted) << error;
        std::map<ULONG, wchar_t> now;
        for (const plat::machine::VolumeInfo &v : pc.devices()->volumes())
        {
            EXPECT_TRUE(now.emplace(v.diskNumber, v.letter).second) << "two volumes on disk " << v.diskNumber;
            EXPECT_EQ(v.partitionNumber, 1u);
        }
        EXPECT_EQ(now[0], L'C');
        for (size_t i = 0; i < disks.size(); ++i)
        {
            const plat::testing::CraftedDisk &c = disks[i];
            SCOPED_TRACE(c.name);
            const ULONG number = static_cast<ULONG>(i + 1);
            const bool clone = c.name.ends_with("_clone");
            EXPECT_EQ(now.count(number) == 1, c.volumeBytes != 0 && !clone);
            const std::string passedOver = "kernel: disk " + std::to_string(number) + " gets no volume: ";
            if (!c.usable)
            {
                EXPECT_NE(log.find(passedOver + "its partition table is not usable"), std::string::npos)
                    << log;
            }
            if (clone)
            {
                EXPECT_NE(log.find(passedOver + "its"), std::string::npos) << log;
                EXPECT_NE(log.find("; it stays offline"), std::string::npos) << log;
            }
        }
        if (boot == 0)
            letters = now;
        else
            EXPECT_EQ(now, letters); // kept across the restart
        EXPECT_TRUE(pc.shutdown().clean()) << pc.leakReport().text();
    }
    unsetenv("PELMORA_MACHINE");
}

} // namespace
