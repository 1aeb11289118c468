// The port driver's PDO on its own: SRBs as a port driver completes them, the queue's freeze and
// lock, power, removal, and the checks on what an SRB may point at.
#include "stack_test_util.h"

#include <atomic>

namespace stacktest
{
namespace
{

// One SRB on an IRP_MJ_SCSI IRP sent straight to a PDO.
class Srb
{
  public:
    Srb(PDEVICE_OBJECT pdo, UCHAR function, std::initializer_list<UCHAR> cdb = {}, ULONG flags = 0,
        void *data = nullptr, ULONG length = 0, UCHAR senseLength = SENSE_BUFFER_SIZE, PMDL mdl = nullptr)
    {
        std::memset(&srb, 0, sizeof(srb));
        srb.Length = sizeof(srb);
        srb.Function = function;
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb.Cdb);
        srb.SrbFlags = flags;
        srb.DataBuffer = data;
        srb.DataTransferLength = length;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = senseLength;
        irp_ = IoAllocateIrp(pdo->StackSize, FALSE);
        irp_->MdlAddress = mdl;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
        KeInitializeEvent(&done_, NotificationEvent, FALSE);
        plat::nt::setIrpOriginCompletion(
            irp_,
            [](PIRP irp, PVOID context) {
                auto self = static_cast<Srb *>(context);
                self->status = irp->IoStatus.Status;
                self->irql = KeGetCurrentIrql();
                KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
            },
            this);
        dispatched = IoCallDriver(pdo, irp_);
    }
    ~Srb()
    {
        wait();
    }
    bool completed()
    {
        return KeReadStateEvent(&done_) != 0;
    }
    UCHAR wait()
    {
        if (irp_)
        {
            waitFor(&done_);
            IoFreeIrp(irp_);
            irp_ = nullptr;
        }
        return SRB_STATUS(srb.SrbStatus);
    }

    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[32] = {};
    NTSTATUS status = STATUS_PENDING;
    NTSTATUS dispatched = STATUS_PENDING;
    KIRQL irql = 0;

  private:
    PIRP irp_;
    KEVENT done_;
};

const std::initializer_list<UCHAR> kTestUnitReady = {SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0};
const std::initializer_list<UCHAR> kRead8 = {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 8, 0};

class PortTest : public ::testing::Test
{
  protected:
    PortTest()
    {
        disk = makeDisk();
        EXPECT_EQ(port.createPdo(*disk, &pdo), STATUS_SUCCESS);
    }
    ~PortTest() override
    {
        port.deletePdo(pdo);
        disk.reset();
        plat::Clock::get().waitUntilIdle();
    }
    void TearDown() override
    {
        EXPECT_TRUE(plat::nt::checkKernelLeaks(mark).clean()) << plat::nt::checkKernelLeaks(mark).text();
    }

    void power(DEVICE_POWER_STATE state)
    {
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_POWER;
        stack->MinorFunction = IRP_MN_SET_POWER;
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = state;
        plat::nt::setIrpOriginCompletion(
            irp, [](PIRP irp, PVOID) { IoFreeIrp(irp); }, nullptr);
        IoCallDriver(pdo, irp);
    }
    void pnp(UCHAR minor)
    {
        PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
        IoGetNextIrpStackLocation(irp)->MinorFunction = minor;
        plat::nt::setIrpOriginCompletion(
            irp, [](PIRP irp, PVOID) { IoFreeIrp(irp); }, nullptr);
        IoCallDriver(pdo, irp);
    }

    plat::ScopedVirtualClock clock;
    plat::nt::KernelMark mark = plat::nt::kernelMark();
    PortDriver port;
    std::unique_ptr<ScsiDisk> disk;
    PDEVICE_OBJECT pdo = nullptr;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(8192);
};

TEST_F(PortTest, AnSrbCompletesInsideTheCallOnAnInlineDiskAndAtDispatchLevelOtherwise)
{
    disk->setCompletionMode(CompletionMode::Inline);
    Srb inline_(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    EXPECT_EQ(inline_.dispatched, STATUS_PENDING);
    EXPECT_TRUE(inline_.completed());
    EXPECT_EQ(inline_.irql, PASSIVE_LEVEL);
    EXPECT_EQ(inline_.wait(), SRB_STATUS_SUCCESS);

    disk->setCompletionMode(CompletionMode::Async);
    Srb async(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    EXPECT_EQ(async.wait(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(async.status, STATUS_SUCCESS);
    EXPECT_EQ(async.irql, DISPATCH_LEVEL);
}

TEST_F(PortTest, ACheckConditionCarriesAutosenseWithinTheSenseBufferAndFreezesTheQueue)
{
    disk->failCommand(1, sense::UnrecoveredReadError);
    Srb failed(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN, buffer.data(), 4096, 8);
    failed.wait();
    EXPECT_EQ(failed.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN);
    EXPECT_EQ(failed.srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(failed.srb.SenseInfoBufferLength, 8u); // no more than the buffer holds
    EXPECT_EQ(failed.sense[2] & 0x0F, SCSI_SENSE_MEDIUM_ERROR);
    EXPECT_EQ(failed.sense[8], 0u); // untouched past the given length
    EXPECT_EQ(failed.status, STATUS_IO_DEVICE_ERROR);

    // The next SRB waits until the queue is released.
    disk->resetCounters();
    Srb later(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    plat::Clock::get().waitUntilIdle();
    EXPECT_FALSE(later.completed());
    EXPECT_EQ(disk->counters().otherCommands, 0u);
    Srb release(pdo, SRB_FUNCTION_RELEASE_QUEUE);
    EXPECT_EQ(release.wait(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(later.wait(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(disk->counters().otherCommands, 1u);
}

TEST_F(PortTest, AFlushOfAFrozenQueueEndsWhatWaitedAndThawsIt)
{
    disk->failCommand(1, sense::UnrecoveredReadError);
    Srb failed(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN, buffer.data(), 4096, 8);
    failed.wait();
    ASSERT_TRUE(failed.srb.SrbStatus & SRB_STATUS_QUEUE_FROZEN);
    disk->resetCounters();
    Srb waiting(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    plat::Clock::get().waitUntilIdle();
    EXPECT_FALSE(waiting.completed());
    Srb flush(pdo, SRB_FUNCTION_FLUSH_QUEUE);
    EXPECT_EQ(flush.wait(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(waiting.wait(), SRB_STATUS_REQUEST_FLUSHED);
    EXPECT_EQ(disk->counters().otherCommands, 0u); // it never reached the disk
    Srb next(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    EXPECT_EQ(next.wait(), SRB_STATUS_SUCCESS);
}

TEST_F(PortTest, QueueFreezeFlagsLetAnSrbThroughOrKeepItFromFreezing)
{
    disk->failCommand(1, sense::InvalidOpcode);
    Srb noFreeze(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(noFreeze.wait(), SRB_STATUS_ERROR);
    EXPECT_FALSE(noFreeze.srb.SrbStatus & SRB_STATUS_QUEUE_FROZEN);
    Srb free(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    EXPECT_EQ(free.wait(), SRB_STATUS_SUCCESS);

    disk->failCommand(1, sense::InvalidOpcode);
    Srb freezing(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady, SRB_FLAGS_DISABLE_AUTOSENSE);
    freezing.wait();
    EXPECT_EQ(freezing.srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_QUEUE_FROZEN); // no autosense asked for
    EXPECT_EQ(freezing.srb.SenseInfoBufferLength, 0u);
    Srb bypass(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady, SRB_FLAGS_BYPASS_FROZEN_QUEUE);
    EXPECT_EQ(bypass.wait(), SRB_STATUS_SUCCESS);
    Srb release(pdo, SRB_FUNCTION_RELEASE_QUEUE);
}

TEST_F(PortTest, ALockedQueueRunsOnlyBypassingSrbsUntilUnlocked)
{
    Srb lock(pdo, SRB_FUNCTION_LOCK_QUEUE);
    EXPECT_EQ(lock.wait(), SRB_STATUS_SUCCESS);
    Srb held(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    Srb bypass(pdo, SRB_FUNCTION_FLUSH, {}, SRB_FLAGS_BYPASS_LOCKED_QUEUE);
    EXPECT_EQ(bypass.wait(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(disk->counters().flushCommands, 1u);
    plat::Clock::get().waitUntilIdle();
    EXPECT_FALSE(held.completed());
    // A release thaws a frozen queue but does not unlock a locked one.
    Srb release(pdo, SRB_FUNCTION_RELEASE_QUEUE);
    release.wait();
    plat::Clock::get().waitUntilIdle();
    EXPECT_FALSE(held.completed());
    Srb unlock(pdo, SRB_FUNCTION_UNLOCK_QUEUE);
    EXPECT_EQ(unlock.wait(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(held.wait(), SRB_STATUS_SUCCESS);
}

TEST_F(PortTest, UnderrunAndOverrunAreDataOverrunWithTheBytesMoved)
{
    Srb underrun(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE,
                 buffer.data(), 8192);
    EXPECT_EQ(underrun.wait(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(underrun.srb.DataTransferLength, 4096u);

    disk->resetCounters();
    Srb overrun(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE,
                buffer.data(), 2048);
    EXPECT_EQ(overrun.wait(), SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(overrun.srb.DataTransferLength, 0u);
    EXPECT_FALSE(overrun.srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(disk->counters().blocksRead, 0u);
}

TEST_F(PortTest, BusyAndGoneDisksHaveTheirOwnSrbStatus)
{
    disk->returnStatus(scsistat::Busy, 1);
    Srb busy(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(busy.wait(), SRB_STATUS_BUSY);
    EXPECT_EQ(busy.srb.ScsiStatus, SCSISTAT_BUSY);
    disk->surpriseRemove();
    Srb gone(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(gone.wait(), SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(gone.status, STATUS_DEVICE_NOT_CONNECTED);
}

TEST_F(PortTest, FunctionsAPortDoesNotServeAreInvalidRequests)
{
    for (UCHAR function : {SRB_FUNCTION_ABORT_COMMAND, SRB_FUNCTION_RESET_DEVICE, SRB_FUNCTION_IO_CONTROL})
    {
        Srb srb(pdo, function);
        EXPECT_EQ(srb.wait(), SRB_STATUS_INVALID_REQUEST);
        EXPECT_EQ(srb.status, STATUS_INVALID_DEVICE_REQUEST);
    }
    Srb tooLong(pdo, SRB_FUNCTION_EXECUTE_SCSI, {});
    EXPECT_EQ(tooLong.wait(), SRB_STATUS_INVALID_REQUEST);
}

TEST_F(PortTest, InD3CommandsThatNeedTheMediumAreNotPowered)
{
    power(PowerDeviceD3);
    EXPECT_EQ(port.powerState(pdo), PowerDeviceD3);
    Srb read(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN | SRB_FLAGS_NO_QUEUE_FREEZE,
             buffer.data(), 4096);
    EXPECT_EQ(read.wait(), SRB_STATUS_NOT_POWERED);
    Srb flush(pdo, SRB_FUNCTION_FLUSH, {}, SRB_FLAGS_NO_QUEUE_FREEZE);
    EXPECT_EQ(flush.wait(), SRB_STATUS_NOT_POWERED);
    Srb ready(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    EXPECT_EQ(ready.wait(), SRB_STATUS_SUCCESS);
    Srb allowed(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN | SRB_FLAGS_D3_PROCESSING,
                buffer.data(), 4096);
    EXPECT_EQ(allowed.wait(), SRB_STATUS_SUCCESS);
    EXPECT_EQ(disk->counters().readCommands, 1u);
    power(PowerDeviceD0);
    Srb again(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN, buffer.data(), 4096);
    EXPECT_EQ(again.wait(), SRB_STATUS_SUCCESS);
}

TEST_F(PortTest, RemovalFailsWaitingAndLaterSrbsWithNoDevice)
{
    Srb lock(pdo, SRB_FUNCTION_LOCK_QUEUE);
    Srb waiting(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    plat::Clock::get().waitUntilIdle();
    EXPECT_FALSE(waiting.completed());
    pnp(IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(waiting.wait(), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(waiting.status, STATUS_NO_SUCH_DEVICE);
    Srb later(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    EXPECT_EQ(later.wait(), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(disk->counters().otherCommands, 0u);
}

TEST_F(PortTest, DeletingThePdoWaitsForTheCommandsTheDiskStillHolds)
{
    disk->setCompletionMode(CompletionMode::Held);
    auto srb = std::make_unique<Srb>(pdo, SRB_FUNCTION_EXECUTE_SCSI, kTestUnitReady);
    EXPECT_EQ(disk->heldCount(), 1u);
    std::atomic<bool> deleted{false};
    std::thread deleter = plat::Clock::get().spawn([&] {
        port.deletePdo(pdo);
        deleted = true;
    });
    plat::Clock::get().waitUntilIdle();
    EXPECT_FALSE(deleted);
    disk->releaseAll();
    deleter.join();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(srb->wait(), SRB_STATUS_SUCCESS);
    srb.reset();
    EXPECT_EQ(port.createPdo(*disk, &pdo), STATUS_SUCCESS); // for the fixture to delete
}

using PortDeathTest = PortTest;

TEST_F(PortDeathTest, ADataBufferOutsideTheIrpsMdlIsAViolation)
{
    EXPECT_DEATH(
        {
            PMDL mdl = IoAllocateMdl(buffer.data(), 4096, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdl);
            Srb srb(pdo, SRB_FUNCTION_EXECUTE_SCSI, kRead8, SRB_FLAGS_DATA_IN, buffer.data() + 512, 4096,
                    SENSE_BUFFER_SIZE, mdl);
        },
        "lies outside the IRP's MDL");
}

} // namespace
} // namespace stacktest
