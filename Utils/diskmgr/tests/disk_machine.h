// A simulated PC for the library's tests, booted in the test's process (the library's calls reach
// its kernel host as another program's would), with disks edited before the boot.
#pragma once

#include "plat/hive.h"
#include "plat/machine/disks.h"
#include "plat/machine/folder.h"
#include "plat/machine/host.h"
#include "plat/storage/disk_identity.h"
#include "plat/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dmtest
{

struct MachineDiskSpec
{
    std::string preset = "hdd";
    uint64_t size = 16ULL << 20;
    std::function<void(plat::storage::DiskIdentity &)> edit;
    std::string style; // the partition table of a data disk: "", "mbr" or "gpt"
    uint32_t sectorSize = 512; // a disk's tables are written in its own sectors
};

// 4096-byte logical sectors over the same image.
inline void fourK(plat::storage::DiskIdentity &d)
{
    d.capacitySectors = d.capacityBytes() / 4096;
    d.sectorSize = 4096;
}

class DiskMachine
{
  public:
    explicit DiskMachine(std::vector<MachineDiskSpec> disks, const plat::machine::MachineConfig &config = {})
    {
        std::vector<plat::machine::DiskRequest> requests;
        for (const MachineDiskSpec &disk : disks)
        {
            plat::machine::DiskRequest request{disk.preset, disk.size, disk.style};
            request.sectorSize = disk.sectorSize;
            requests.push_back(request);
        }
        std::string error;
        created_ = plat::machine::createMachine(folder(), config, &error, requests);
        EXPECT_TRUE(created_) << error;
        if (!created_)
            return;
        plat::machine::MachineConfig written;
        EXPECT_TRUE(plat::machine::loadConfig(folder(), &written, &error)) << error;
        for (size_t i = 0; i < disks.size(); ++i)
        {
            if (!disks[i].edit)
                continue;
            std::filesystem::path file =
                plat::machine::disksDir(folder()) / written.disks[i]["identity"].get<std::string>();
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            auto identity = plat::storage::DiskIdentity::fromJsonText(text.str(), &error);
            EXPECT_TRUE(identity) << error;
            if (!identity)
                continue;
            disks[i].edit(*identity);
            EXPECT_EQ(identity->validate(), "");
            std::ofstream(file, std::ios::trunc) << identity->toJson().dump(2);
        }
        ::setenv("PELMORA_MACHINE", folder().c_str(), 1);
    }
    ~DiskMachine()
    {
        if (machine_ && machine_->running())
        {
            const plat::nt::LeakReport &report = machine_->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
        ::unsetenv("PELMORA_MACHINE");
    }

    // `prepare` runs on the machine before it boots (to register services living in the test).
    bool boot(const std::function<void(plat::machine::Machine &)> &prepare = {})
    {
        if (!created_)
            return false;
        machine_ = std::make_unique<plat::machine::Machine>(folder());
        if (prepare)
            prepare(*machine_);
        std::string error;
        bool booted = machine_->boot(&error);
        EXPECT_TRUE(booted) << error;
        return booted;
    }
    void shutdown()
    {
        const plat::nt::LeakReport &report = machine_->shutdown();
        EXPECT_TRUE(report.clean()) << report.text();
    }
    plat::machine::Machine &machine()
    {
        return *machine_;
    }
    std::filesystem::path folder() const
    {
        return dir_.path() / "pc";
    }
    // Bytes of a disk's image file.
    std::vector<char> image(int index, uint64_t offset, size_t length) const
    {
        std::vector<char> bytes(length);
        std::ifstream in(plat::machine::disksDir(folder()) / ("disk" + std::to_string(index) + ".img"),
                         std::ios::binary);
        in.seekg(std::streamoff(offset));
        in.read(bytes.data(), std::streamsize(length));
        return bytes;
    }

  private:
    plat::testing::TempDir dir_;
    bool created_ = false;
    std::unique_ptr<plat::machine::Machine> machine_;
};

} // namespace dmtest
