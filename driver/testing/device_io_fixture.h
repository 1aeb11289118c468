// A booted machine whose disks the device I/O tests reach through VRPs: each filter device's slot
// gets the identity record identification would give it (block size, last LBA), so reads and
// writes can be built for it. Nothing is attached to an engine.
#pragma once

#include "machine_fixture.h"

#include "device_io.h"
#include "engine.h"
#include "engine_env.h"
#include "vrp.h"

#include "plat/nt/kernel.h"
#include "plat/storage/scsi_disk.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// The first disk cached by an engine of 64 lines, attached the way cache control attaches a disk
// it has identified, and reached as an application reaches it: through the disk class driver.
class CachedDiskFixture : public DeviceIoTest
{
  protected:
    virtual MachineSettings settings()
    {
        return MachineSettings{};
    }
    void SetUp() override
    {
        boot(settings());
        PQB_DRV_CTX c = ctx();
        PQB_DISK_IDENTITY identity = &c->identities[slot()];
        identity->kind = 'S';
        for (QB_DISK_REGION &region : identity->regions)
            region = {0, 0, MAXULONG};
        identity->regions[0] = {0, identity->lastLba + 1, 0};
        int length = std::snprintf(identity->identifierText, sizeof(identity->identifierText), "STESTDISK");
        identity->identifier.Buffer = identity->identifierText;
        identity->identifier.Length = static_cast<USHORT>(length);
        identity->identifier.MaximumLength = sizeof(identity->identifierText);
        device()->identity = identity;

        c->engineConfig.l1SizeKb = 4096; // 64 lines
        c->engineConfig.Value4 = MAXULONG;
        c->engineConfig.shared = &c->engineShared;
        ASSERT_EQ(createEngine(&c->engine, &c->engineConfig, driverEngineEnv(c)), STATUS_SUCCESS);
        ASSERT_EQ(engineAttachDisk(c->engine.engine, slot(), attachRecordOf(identity)), 1u);
        // What cache control notes when the engine reports the attach.
        orShared(&c->cachedSlotMask, 1u << slot());
        writeShared(&c->parameters.running, 1);
    }
    void TearDown() override
    {
        PQB_DRV_CTX c = ctx();
        if (c->engine.engine)
        {
            writeShared(&c->parameters.running, 0);
            andShared(&c->cachedSlotMask, ~(1u << slot()));
            engineDetachDisk(c->engine.engine, slot(), nullptr, 0);
            EXPECT_EQ(destroyEngine(&c->engine), STATUS_SUCCESS);
        }
        device()->identity = nullptr;
        DeviceIoTest::TearDown();
    }

    // A read or write of the disk as an application's reaches the disk class driver.
    NTSTATUS hostRead(ULONGLONG offset, std::vector<UCHAR> *data)
    {
        return hostTransfer(IRP_MJ_READ, offset, data);
    }
    NTSTATUS hostWrite(ULONGLONG offset, std::vector<UCHAR> *data)
    {
        return hostTransfer(IRP_MJ_WRITE, offset, data);
    }
    NTSTATUS hostTransfer(UCHAR major, ULONGLONG offset, std::vector<UCHAR> *data)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK status{};
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        PIRP irp = IoBuildSynchronousFsdRequest(major, pc_->top(0), data->data(),
                                                static_cast<ULONG>(data->size()), &at, &done, &status);
        return irp ? call(irp, &done, &status) : STATUS_INSUFFICIENT_RESOURCES;
    }
    // Sends an IRP built with done and status to the top of the first disk's stack and waits for it.
    NTSTATUS call(PIRP irp, KEVENT *done, IO_STATUS_BLOCK *status)
    {
        if (IoCallDriver(pc_->top(0), irp) == STATUS_PENDING)
            KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
        return status->Status;
    }
};

} // namespace drvtest
