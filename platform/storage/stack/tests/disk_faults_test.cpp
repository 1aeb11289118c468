// Disk faults as the caller of a read sees them: the status the class driver makes of the sense
// data, and the retries it spends on the way (counted at the disk).
#include "stack_test_util.h"

#include "plat/faults.h"

namespace stacktest
{
namespace
{

struct Fault
{
    const char *name;
    const char *kind;
    std::function<void(ScsiDisk &)> inject;
    NTSTATUS status;
    uint64_t readCommands; // what the disk executed for the one read
};

void PrintTo(const Fault &p, std::ostream *os)
{
    *os << p.name;
}

class ReadFault : public StackTest, public ::testing::WithParamInterface<Fault>
{
};

TEST_P(ReadFault, ArrivesAsItsStatusAfterItsRetries)
{
    ScsiDisk &disk = addDisk(GetParam().kind);
    boot();
    std::vector<uint8_t> data = pattern(4096, 5);
    ASSERT_EQ(disk.store().write(65536, data.data(), data.size()), STATUS_SUCCESS);
    disk.resetCounters();
    GetParam().inject(disk);

    std::vector<uint8_t> buffer(4096);
    IO_STATUS_BLOCK result = readWrite(physicalDrive(0), IRP_MJ_READ, buffer.data(), 4096, 65536);
    EXPECT_EQ(result.Status, GetParam().status);
    EXPECT_EQ(disk.counters().readCommands, GetParam().readCommands);
    if (NT_SUCCESS(GetParam().status))
    {
        EXPECT_EQ(result.Information, 4096u);
        EXPECT_EQ(buffer, data);
    }
    else
    {
        EXPECT_EQ(result.Information, 0u);
    }
    disk.clearFaults();
}

const uint8_t kRead = SCSIOP_READ;
const uint64_t kAllTries = 1 + kMaxRetries;

INSTANTIATE_TEST_SUITE_P(
    Faults, ReadFault,
    ::testing::Values(
        Fault{"MediumError", "hdd", [](ScsiDisk &d) { d.failLbaRange(130, 1, FaultDirection::Read); },
              STATUS_DEVICE_DATA_ERROR, 1},
        Fault{"LbaOutOfRange", "hdd", [](ScsiDisk &d) { d.failCommand(1, sense::LbaOutOfRange, kRead); },
              STATUS_NONEXISTENT_SECTOR, 1},
        Fault{"InvalidOpcode", "hdd", [](ScsiDisk &d) { d.failCommand(1, sense::InvalidOpcode, kRead); },
              STATUS_INVALID_DEVICE_REQUEST, 1},
        Fault{"NoMedium", "usb", [](ScsiDisk &d) { d.setMediumPresent(false); }, STATUS_NO_MEDIA_IN_DEVICE,
              1},
        Fault{"MediumChangedOnRemovableMedia", "usb",
              [](ScsiDisk &d) {
                  d.setMediumPresent(false);
                  d.setMediumPresent(true);
              },
              STATUS_VERIFY_REQUIRED, 1},
        Fault{"UnitAttentionOnce", "hdd", [](ScsiDisk &d) { d.raiseUnitAttention(); }, STATUS_SUCCESS, 2},
        Fault{"UnitAttentionEveryTime", "hdd",
              [](ScsiDisk &d) {
                  for (uint64_t i = 0; i < kAllTries; ++i)
                      d.failCommand(1, sense::PowerOnReset, kRead);
              },
              STATUS_IO_DEVICE_ERROR, kAllTries},
        Fault{"AbortedCommandOnce", "hdd",
              [](ScsiDisk &d) { d.failCommand(1, sense::DataPhaseError, kRead); }, STATUS_SUCCESS, 2},
        Fault{"BusyTwice", "hdd", [](ScsiDisk &d) { d.returnStatus(scsistat::Busy, 2); }, STATUS_SUCCESS, 3},
        Fault{"QueueFullAlways", "hdd", [](ScsiDisk &d) { d.returnStatus(scsistat::TaskSetFull, 100); },
              STATUS_DEVICE_BUSY, kAllTries},
        Fault{"BecomingReadyForever", "hdd", [](ScsiDisk &d) { d.setNotReady(true); },
              STATUS_DEVICE_NOT_READY, kAllTries},
        Fault{"InitializationRequired", "hdd",
              [](ScsiDisk &d) { d.setNotReady(true, sense::InitializationRequired); },
              STATUS_DEVICE_NOT_READY, kAllTries},
        Fault{"DiskGone", "hdd", [](ScsiDisk &d) { d.surpriseRemove(); }, STATUS_DEVICE_NOT_CONNECTED, 1}),
    [](const auto &info) { return std::string(info.param.name); });

using FaultRetry = StackTest;

TEST_F(FaultRetry, ADiskBecomingReadyIsRetriedAfterTheDelayOnTheClock)
{
    ScsiDisk &disk = addDisk();
    boot();
    disk.resetCounters();
    disk.setNotReady(true);
    std::vector<uint8_t> buffer(4096);
    auto request = Request::readWrite(physicalDrive(0), IRP_MJ_READ, buffer.data(), 4096, 0);
    plat::Clock &clock = plat::Clock::get();
    clock.waitUntilIdle();
    EXPECT_EQ(disk.counters().readCommands, 1u);
    clock.advance(kNotReadyRetryDelay - 1);
    clock.waitUntilIdle();
    EXPECT_EQ(disk.counters().readCommands, 1u);
    clock.advance(1);
    clock.waitUntilIdle();
    EXPECT_EQ(disk.counters().readCommands, 2u);
    EXPECT_FALSE(request->completed());
    disk.setNotReady(false);
    clock.advance(kNotReadyRetryDelay);
    clock.waitUntilIdle();
    EXPECT_TRUE(request->completed());
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    EXPECT_EQ(disk.counters().readCommands, 3u);
}

TEST_F(FaultRetry, AFrozenQueueIsReleasedBeforeTheRetry)
{
    ScsiDisk &disk = addDisk();
    boot();
    disk.raiseUnitAttention();
    std::vector<uint8_t> buffer(4096);
    ASSERT_EQ(readWrite(physicalDrive(0), IRP_MJ_READ, buffer.data(), 4096, 0).Status, STATUS_SUCCESS);
    std::vector<std::pair<UCHAR, UCHAR>> seen; // SRB function, opcode
    for (const Seen &s : Recorder::get().seen(L"recfilt"))
        if (s.major == IRP_MJ_SCSI)
            seen.emplace_back(s.srbFunction, s.opcode);
    EXPECT_EQ(seen, (std::vector<std::pair<UCHAR, UCHAR>>{{SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ},
                                                          {SRB_FUNCTION_RELEASE_QUEUE, 0},
                                                          {SRB_FUNCTION_EXECUTE_SCSI, SCSIOP_READ}}));
    // Nothing stays frozen: the next read goes through at once.
    ASSERT_EQ(readWrite(physicalDrive(0), IRP_MJ_READ, buffer.data(), 4096, 0).Status, STATUS_SUCCESS);
}

TEST_F(FaultRetry, AFailingPieceFailsTheWholeTransferAndTheOthersStillRun)
{
    ScsiDisk &disk = addDisk();
    boot();
    disk.resetCounters();
    disk.failLbaRange((kMaximumTransferLength + 4096) / 512, 1, FaultDirection::Write, sense::WriteError);
    std::vector<uint8_t> data = pattern(3 * kMaximumTransferLength, 2);
    IO_STATUS_BLOCK result =
        readWrite(physicalDrive(0), IRP_MJ_WRITE, data.data(), static_cast<ULONG>(data.size()), 0);
    EXPECT_EQ(result.Status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(result.Information, 0u);
    EXPECT_EQ(disk.counters().writeCommands, 3u);
    // The pieces on either side of the failure reached the image.
    std::vector<uint8_t> image(kMaximumTransferLength);
    ASSERT_EQ(disk.store().read(2 * kMaximumTransferLength, image.data(), image.size()), STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), data.begin() + 2 * kMaximumTransferLength));
}

TEST_F(FaultRetry, AnIrpThatCannotBeAllocatedFailsTheTransferAndLeaksNothing)
{
    ScsiDisk &disk = addDisk();
    boot();
    disk.resetCounters();
    plat::ScopedFaults faults;
    // The device's kept packets carry the first pieces; the next piece needs an IRP of its own, the
    // second allocated from here (the first is the caller's), and cannot have it.
    // Held, no piece comes back to free its packet while the later ones are sent.
    plat::Faults::arm("IoAllocateIrp", 2, STATUS_INSUFFICIENT_RESOURCES);
    std::vector<uint8_t> buffer((kPacketsKept + 2) * kMaximumTransferLength);
    const CompletionMode mode = disk.completionMode();
    disk.setCompletionMode(CompletionMode::Held);
    auto request = Request::readWrite(physicalDrive(0), IRP_MJ_READ, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), 0);
    disk.setCompletionMode(mode);
    disk.releaseAll();
    IO_STATUS_BLOCK result = request->wait();
    EXPECT_EQ(result.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result.Information, 0u);
    EXPECT_EQ(disk.counters().readCommands, kPacketsKept); // the pieces that had a packet still ran
    EXPECT_EQ(plat::Faults::fired(), 1u);
    plat::Faults::clear();
    // The same transfer now goes through, its last pieces on packets of their own; the leak check
    // at the end sees every packet, IRP and MDL freed.
    EXPECT_EQ(
        readWrite(physicalDrive(0), IRP_MJ_READ, buffer.data(), static_cast<ULONG>(buffer.size()), 0).Status,
        STATUS_SUCCESS);
}

} // namespace
} // namespace stacktest
