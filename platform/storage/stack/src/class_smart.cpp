// SMART_RCV_DRIVE_DATA: the disk class driver turns the request's task-file registers into an ATA
// PASS-THROUGH (16) command for the disk below, as a SCSI-attached ATA disk takes them. The drive
// is the disk the handle names, whatever the device/head register's drive bit and bDriveNumber
// say; both are recorded.
#include "class_internal.h"

#include "ntdddisk.h"
#include "plat/storage/scsi.h"
#include "srb.h"

#include <cstring>

namespace plat::storage
{
namespace
{
constexpr ULONG kSmartTag = 'mSsC';
constexpr ULONG kInHead = FIELD_OFFSET(SENDCMDINPARAMS, bBuffer);
constexpr ULONG kOutHead = FIELD_OFFSET(SENDCMDOUTPARAMS, bBuffer);
constexpr UCHAR kSmartReadAttributes = 0xD0;

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace

NTSTATUS ClassFdo::dispatchSmart(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (inputLength < kInHead || outputLength < kOutHead + IDENTIFY_BUFFER_SIZE)
        return complete(irp, STATUS_BUFFER_TOO_SMALL);
    SENDCMDINPARAMS in;
    std::memcpy(&in, buffer, kInHead); // the output shares the buffer
    const IDEREGS &r = in.irDriveRegs;
    const bool identify = r.bCommandReg == ID_CMD;
    const bool attributes = r.bCommandReg == SMART_CMD && r.bFeaturesReg == kSmartReadAttributes &&
                            r.bCylLowReg == 0x4F && r.bCylHighReg == 0xC2;
    if (!identify && !attributes)
        return complete(irp, STATUS_INVALID_PARAMETER);
    driver.recordSmart(number, {0, r.bCommandReg, r.bDriveHeadReg, in.bDriveNumber});
    if (removed() || !removeLock_.acquire())
        return complete(irp, STATUS_NO_SUCH_DEVICE);

    auto data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, IDENTIFY_BUFFER_SIZE, kSmartTag));
    if (!data)
    {
        removeLock_.release();
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    UCHAR cdb[16] = {};
    cdb[0] = scsiop::AtaPassThrough16;
    cdb[1] = 4 << 1;             // PIO data-in
    cdb[2] = 0x08 | 0x04 | 0x02; // from the device, length in blocks, in the sector count
    cdb[4] = r.bFeaturesReg;
    cdb[6] = 1;
    cdb[8] = r.bSectorNumberReg;
    cdb[10] = r.bCylLowReg;
    cdb[12] = r.bCylHighReg;
    cdb[13] = 0xA0; // the one drive behind this disk
    cdb[14] = r.bCommandReg;
    ULONG moved = 0;
    NTSTATUS status = sendSync(SRB_FUNCTION_EXECUTE_SCSI, cdb, sizeof(cdb), data, IDENTIFY_BUFFER_SIZE,
                               SRB_FLAGS_DATA_IN, &moved, 0);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status))
    {
        SENDCMDOUTPARAMS out{};
        out.cBufferSize = moved;
        std::memcpy(buffer, &out, kOutHead);
        std::memcpy(buffer + kOutHead, data, moved);
        information = kOutHead + moved;
        const ULONG cut = driver.smartReplyBytes(number);
        if (cut && cut < information)
            information = cut;
    }
    else
    {
        // The drive refused the command: its error in the status, the request failed.
        status = STATUS_IO_DEVICE_ERROR;
    }
    ExFreePoolWithTag(data, kSmartTag);
    removeLock_.release();
    return complete(irp, status, information);
}

std::optional<DiskClassDriver::SmartRecord> DiskClassDriver::smartRecord(ULONG diskNumber) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = smart_.find(diskNumber);
    if (it == smart_.end())
        return std::nullopt;
    return it->second;
}

void DiskClassDriver::setSmartReplyBytes(ULONG diskNumber, ULONG bytes)
{
    std::lock_guard<std::mutex> guard(mutex_);
    smartReplyBytes_[diskNumber] = bytes;
}

ULONG DiskClassDriver::smartReplyBytes(ULONG diskNumber) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = smartReplyBytes_.find(diskNumber);
    return it == smartReplyBytes_.end() ? 0 : it->second;
}

void DiskClassDriver::recordSmart(ULONG diskNumber, const SmartRecord &record)
{
    std::lock_guard<std::mutex> guard(mutex_);
    SmartRecord &kept = smart_[diskNumber];
    const ULONG requests = kept.requests + 1;
    kept = record;
    kept.requests = requests;
}

} // namespace plat::storage
