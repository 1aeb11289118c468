// A booted machine whose disks the device I/O tests reach through VRPs: each filter device's slot
// gets the identity record identification would give it (block size, last LBA), so reads and
// writes can be built for it. Nothing is attached to an engine.
#pragma once

#include "machine_fixture.h"

#include "device_io.h"
#include "vrp.h"

#include "plat/nt/kernel.h"
#include "plat/storage/scsi_disk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace drvtest
{

class DeviceIoTest : public ::testing::Test
{
  protected:
    static MachineSettings defaultSettings()
    {
        return MachineSettings{};
    }
    void SetUp() override
    {
        boot(defaultSettings());
    }
    void boot(const MachineSettings &settings)
    {
        pc_ = std::make_unique<PelmoraMachine>(settings);
        ASSERT_TRUE(pc_->boot());
        // Identification at boot sends and kicks on its own; the tests count what they send.
        plat::Clock::get().waitUntilIdle();
        for (size_t i = 0; i < settings.disks.size(); ++i)
        {
            PQB_DEV_CTX device = pc_->filter(i);
            ASSERT_NE(device, nullptr);
            ASSERT_GE(device->slot, 0);
            PQB_DISK_IDENTITY identity = &ctx()->identities[device->slot];
            identity->blockSize = 512;
            identity->lastLba = pc_->disk(i).identity().capacityBytes() / 512 - 1;
        }
    }
    void TearDown() override
    {
        if (pc_)
        {
            const plat::nt::LeakReport &report = pc_->shutdown();
            EXPECT_TRUE(report.clean()) << report.text();
        }
    }

    PQB_DRV_CTX ctx()
    {
        return pc_->driver();
    }
    PQB_DEV_CTX device(size_t index = 0)
    {
        return pc_->filter(index);
    }
    UCHAR slot(size_t index = 0)
    {
        return static_cast<UCHAR>(device(index)->slot);
    }
    plat::storage::ScsiDisk &disk(size_t index = 0)
    {
        return pc_->disk(index);
    }
    std::vector<UCHAR> image(uint64_t offset, size_t length, size_t index = 0)
    {
        std::vector<UCHAR> bytes(length);
        EXPECT_EQ(disk(index).store().read(offset, bytes.data(), length), STATUS_SUCCESS);
        return bytes;
    }
    void fillImage(uint64_t offset, size_t length, UCHAR seed, size_t index = 0)
    {
        std::vector<UCHAR> bytes(length);
        for (size_t i = 0; i < length; ++i)
            bytes[i] = static_cast<UCHAR>(seed + i * 7 + i / 512);
        ASSERT_EQ(disk(index).store().write(offset, bytes.data(), length), STATUS_SUCCESS);
    }

    ULONG readBlocks(ULONGLONG lba, ULONG blocks, std::vector<UCHAR> *data, size_t index = 0)
    {
        data->assign(size_t(blocks) * 512, 0xEE);
        QB_VRP vrp;
        initReadVrp(&vrp, slot(index), lba, blocks, data->data(), static_cast<ULONG>(data->size()));
        return syncVrp(&vrp);
    }
    ULONG writeBlocks(ULONGLONG lba, const std::vector<UCHAR> &data, size_t index = 0)
    {
        QB_VRP vrp;
        initWriteVrp(&vrp, slot(index), lba, static_cast<ULONG>(data.size() / 512),
                     const_cast<UCHAR *>(data.data()), static_cast<ULONG>(data.size()));
        return syncVrp(&vrp);
    }

    // The newest entry of the VRP trace ring.
    const QB_VRP_TRACE_ENTRY &lastTrace()
    {
        const QB_TRACE_RING &ring = ctx()->vrpTrace;
        return ring.entries[static_cast<ULONG>(ring.lastSequence) % QB_TRACE_ENTRY_COUNT];
    }
    SCSI_REQUEST_BLOCK lastTracedSrb()
    {
        SCSI_REQUEST_BLOCK srb;
        std::memcpy(&srb, lastTrace().srb, sizeof(srb));
        return srb;
    }

    std::unique_ptr<PelmoraMachine> pc_;
};

} // namespace drvtest
