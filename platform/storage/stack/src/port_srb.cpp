// SRB execution: the queue of a PDO (frozen after errors, locked by its owner) and the translation
// of an SRB into a command for the disk and of the disk's result back into the SRB.
#include "port_internal.h"

#include "plat/fatal.h"
#include "plat/nt/io.h"
#include "plat/storage/scsi.h"
#include "scsi.h"
#include "stack_internal.h"

#include <algorithm>
#include <cstring>

namespace plat::storage
{
namespace
{
constexpr ULONG kRequestTag = 'qRpP';

// The request whose submit() is running on this thread: its completion, if it comes now, is inline.
[[gnu::tls_model("initial-exec")]] thread_local PortRequest *t_submitting = nullptr;

ScsiCommand commandFor(const PortRequest &request)
{
    PSCSI_REQUEST_BLOCK srb = request.srb;
    ScsiCommand command;
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
    {
        command.cdb[0] = SCSIOP_SYNCHRONIZE_CACHE;
        command.cdbLength = 10;
        return command;
    }
    std::memcpy(command.cdb.data(), srb->Cdb, srb->CdbLength);
    command.cdbLength = srb->CdbLength;
    ULONG direction = srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION;
    if (direction == 0 || srb->DataTransferLength == 0)
        return command;
    if (direction == SRB_FLAGS_UNSPECIFIED_DIRECTION)
    {
        UCHAR op = srb->Cdb[0];
        bool write =
            op == SCSIOP_WRITE6 || op == SCSIOP_WRITE || op == SCSIOP_WRITE12 || op == SCSIOP_WRITE16;
        command.direction = write ? DataDirection::Out : DataDirection::In;
    }
    else
    {
        command.direction = direction == SRB_FLAGS_DATA_IN ? DataDirection::In : DataDirection::Out;
    }
    command.data = request.data;
    command.transferLength = srb->DataTransferLength;
    return command;
}

void completeIrpRequest(PortRequest *request, const ScsiResult *)
{
    PIRP irp = request->irp;
    PSCSI_REQUEST_BLOCK srb = request->srb;
    UCHAR status = SRB_STATUS(srb->SrbStatus);
    irp->IoStatus.Status = srbIrpStatus(status);
    irp->IoStatus.Information =
        status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN ? srb->DataTransferLength : 0;
    freePortRequest(request);
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

NTSTATUS completeSrbNow(PIRP irp, PSCSI_REQUEST_BLOCK srb, UCHAR srbStatus)
{
    srb->SrbStatus = srbStatus;
    if (srbStatus != SRB_STATUS_SUCCESS)
        srb->DataTransferLength = 0;
    NTSTATUS status = srbIrpStatus(srbStatus);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
} // namespace

PortRequest *allocatePortRequest(Lun *lun, PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    auto request =
        static_cast<PortRequest *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PortRequest), kRequestTag));
    if (!request)
        return nullptr;
    std::memset(request, 0, sizeof(*request));
    request->lun = lun;
    request->irp = irp;
    request->srb = srb;
    request->data = static_cast<PUCHAR>(srb->DataBuffer);
    return request;
}

void freePortRequest(PortRequest *request)
{
    ExFreePoolWithTag(request, kRequestTag);
}

NTSTATUS srbIrpStatus(UCHAR srbStatus)
{
    switch (srbStatus)
    {
    case SRB_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case SRB_STATUS_BUSY:
        return STATUS_DEVICE_BUSY;
    case SRB_STATUS_SELECTION_TIMEOUT:
        return STATUS_DEVICE_NOT_CONNECTED;
    case SRB_STATUS_NO_DEVICE:
        return STATUS_NO_SUCH_DEVICE;
    case SRB_STATUS_DATA_OVERRUN:
        return STATUS_DATA_OVERRUN;
    case SRB_STATUS_INVALID_REQUEST:
        return STATUS_INVALID_DEVICE_REQUEST;
    case SRB_STATUS_BAD_SRB_BLOCK_LENGTH:
        return STATUS_INVALID_PARAMETER;
    case SRB_STATUS_ABORTED:
        return STATUS_REQUEST_ABORTED;
    case SRB_STATUS_NOT_POWERED:
        return STATUS_DEVICE_POWERED_OFF;
    case SRB_STATUS_INTERNAL_ERROR:
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

bool needsMedium(UCHAR function, const UCHAR *cdb)
{
    if (function == SRB_FUNCTION_FLUSH || function == SRB_FUNCTION_SHUTDOWN)
        return true;
    switch (cdb[0])
    {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
    case SCSIOP_READ:
    case SCSIOP_WRITE:
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
    case SCSIOP_VERIFY:
    case SCSIOP_VERIFY16:
        return true;
    default:
        return false;
    }
}

Lun::Lun(PortDriver &port, ScsiDisk &disk, PDEVICE_OBJECT pdo, ULONG index)
    : port(port), disk(disk), pdo(pdo), index(index)
{
    KeInitializeSpinLock(&lock_);
    InitializeListHead(&waiting_);
    KeInitializeEvent(&idle_, NotificationEvent, FALSE);
}

NTSTATUS Lun::dispatchScsi(PIRP irp)
{
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    PLAT_CHECK(srb, "IRP_MJ_SCSI without an SRB sent to %ls", plat::nt::deviceName(pdo).c_str());
    if (removed())
        return completeSrbNow(irp, srb, SRB_STATUS_NO_DEVICE);
    if (srb->Length != sizeof(SCSI_REQUEST_BLOCK))
        return completeSrbNow(irp, srb, SRB_STATUS_BAD_SRB_BLOCK_LENGTH);
    srb->ScsiStatus = SCSISTAT_GOOD;
    switch (srb->Function)
    {
    case SRB_FUNCTION_EXECUTE_SCSI:
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_SHUTDOWN:
        break;
    case SRB_FUNCTION_RELEASE_QUEUE:
    case SRB_FUNCTION_UNLOCK_QUEUE: {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        (srb->Function == SRB_FUNCTION_RELEASE_QUEUE ? frozen_ : locked_) = false;
        KeReleaseSpinLock(&lock_, irql);
        startWaiting();
        return completeSrbNow(irp, srb, SRB_STATUS_SUCCESS);
    }
    case SRB_FUNCTION_FLUSH_QUEUE: {
        // Unfreezes the queue and ends, flushed, what waited behind the freeze.
        LIST_ENTRY flushed;
        InitializeListHead(&flushed);
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        frozen_ = false;
        while (!IsListEmpty(&waiting_))
            InsertTailList(&flushed, RemoveHeadList(&waiting_));
        KeReleaseSpinLock(&lock_, irql);
        while (!IsListEmpty(&flushed))
            fail(CONTAINING_RECORD(RemoveHeadList(&flushed), PortRequest, link), SRB_STATUS_REQUEST_FLUSHED);
        return completeSrbNow(irp, srb, SRB_STATUS_SUCCESS);
    }
    case SRB_FUNCTION_LOCK_QUEUE: {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        locked_ = true;
        KeReleaseSpinLock(&lock_, irql);
        return completeSrbNow(irp, srb, SRB_STATUS_SUCCESS);
    }
    default:
        return completeSrbNow(irp, srb, SRB_STATUS_INVALID_REQUEST);
    }

    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && (srb->CdbLength == 0 || srb->CdbLength > 16))
        return completeSrbNow(irp, srb, SRB_STATUS_INVALID_REQUEST);
    const bool hasData = srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
                         (srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION) && srb->DataTransferLength > 0;
    PUCHAR data = static_cast<PUCHAR>(srb->DataBuffer);
    if (hasData)
    {
        PLAT_CHECK(srb->DataBuffer, "an SRB with a data transfer of %u bytes but no DataBuffer",
                   srb->DataTransferLength);
        if (PMDL mdl = irp->MdlAddress)
        {
            auto start = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
            ULONG count = MmGetMdlByteCount(mdl);
            auto buffer = static_cast<PUCHAR>(srb->DataBuffer);
            if (buffer < start || buffer > start + count ||
                srb->DataTransferLength > static_cast<ULONG>(start + count - buffer))
                plat::violation("an SRB's data buffer %p (%u bytes) lies outside the IRP's MDL %p (%u bytes)",
                                srb->DataBuffer, srb->DataTransferLength, static_cast<void *>(start), count);
            auto system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
            if (!system)
                return completeSrbNow(irp, srb, SRB_STATUS_INTERNAL_ERROR);
            data = system + (buffer - start);
        }
    }
    PortRequest *request = allocatePortRequest(this, irp, srb);
    if (!request)
        return completeSrbNow(irp, srb, SRB_STATUS_INTERNAL_ERROR);
    request->data = data;
    request->done = completeIrpRequest;
    IoMarkIrpPending(irp);
    submit(request);
    return STATUS_PENDING;
}

bool Lun::mustWaitLocked(PSCSI_REQUEST_BLOCK srb) const
{
    if (frozen_ && !(srb->SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE))
        return true;
    if (locked_ && !(srb->SrbFlags & SRB_FLAGS_BYPASS_LOCKED_QUEUE))
        return true;
    // Keep arrival order behind what already waits, unless this one may bypass the state it waits for.
    if (!IsListEmpty(&waiting_) &&
        !(srb->SrbFlags & (SRB_FLAGS_BYPASS_FROZEN_QUEUE | SRB_FLAGS_BYPASS_LOCKED_QUEUE)))
        return true;
    return false;
}

void Lun::submit(PortRequest *request)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (removed_)
    {
        KeReleaseSpinLock(&lock_, irql);
        fail(request, SRB_STATUS_NO_DEVICE);
        return;
    }
    if (mustWaitLocked(request->srb))
    {
        InsertTailList(&waiting_, &request->link);
        KeReleaseSpinLock(&lock_, irql);
        return;
    }
    ++inFlight_;
    KeReleaseSpinLock(&lock_, irql);
    start(request);
}

// Starts, one at a time and in order, what the queue's state lets through now. One at a time, so
// that a request failing inline freezes the queue before the next one would start.
void Lun::startWaiting()
{
    for (;;)
    {
        PortRequest *next = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (PLIST_ENTRY entry = waiting_.Flink; entry != &waiting_; entry = entry->Flink)
        {
            auto candidate = CONTAINING_RECORD(entry, PortRequest, link);
            PSCSI_REQUEST_BLOCK srb = candidate->srb;
            if ((frozen_ && !(srb->SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE)) ||
                (locked_ && !(srb->SrbFlags & SRB_FLAGS_BYPASS_LOCKED_QUEUE)))
                continue;
            RemoveEntryList(entry);
            next = candidate;
            ++inFlight_;
            break;
        }
        KeReleaseSpinLock(&lock_, irql);
        if (!next)
            return;
        start(next);
    }
}

void Lun::start(PortRequest *request)
{
    PSCSI_REQUEST_BLOCK srb = request->srb;
    if (power_.load() == PowerDeviceD3 && !(srb->SrbFlags & SRB_FLAGS_D3_PROCESSING) &&
        needsMedium(srb->Function, srb->Cdb))
    {
        fail(request, SRB_STATUS_NOT_POWERED);
        finished();
        return;
    }
    ScsiCommand command = commandFor(*request);
    if (command.direction == DataDirection::None)
        srb->DataTransferLength = 0;
    PortRequest *outer = t_submitting;
    t_submitting = request;
    disk.submit(command, [request](const ScsiResult &result) {
        Lun *lun = request->lun;
        if (t_submitting == request)
        {
            lun->complete(request, result);
        }
        else
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            lun->complete(request, result);
            KeLowerIrql(old);
        }
    });
    t_submitting = outer;
}

void Lun::complete(PortRequest *request, const ScsiResult &result)
{
    PSCSI_REQUEST_BLOCK srb = request->srb;
    UCHAR status = SRB_STATUS_SUCCESS;
    srb->ScsiStatus = result.status;
    ULONG moved = std::min(result.bytesTransferred, srb->DataTransferLength);
    switch (result.outcome)
    {
    case Outcome::SelectionTimeout:
        status = SRB_STATUS_SELECTION_TIMEOUT;
        moved = 0;
        break;
    case Outcome::Aborted:
        status = SRB_STATUS_ABORTED;
        moved = 0;
        break;
    case Outcome::Completed:
        if (result.overrun)
        {
            status = SRB_STATUS_DATA_OVERRUN;
            srb->ScsiStatus = SCSISTAT_GOOD; // the adapter saw it, not the target
        }
        else if (result.status == SCSISTAT_GOOD)
            status = moved < srb->DataTransferLength ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
        else if (result.status == SCSISTAT_BUSY || result.status == SCSISTAT_QUEUE_FULL)
            status = SRB_STATUS_BUSY;
        else
            status = SRB_STATUS_ERROR;
        break;
    }
    srb->DataTransferLength = moved;
    const bool sense =
        status == SRB_STATUS_ERROR && result.status == SCSISTAT_CHECK_CONDITION && result.senseLength;
    if (sense && !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) && srb->SenseInfoBuffer &&
        srb->SenseInfoBufferLength)
    {
        UCHAR length = std::min<UCHAR>(result.senseLength, srb->SenseInfoBufferLength);
        std::memcpy(srb->SenseInfoBuffer, result.sense.data(), length);
        srb->SenseInfoBufferLength = length;
        status |= SRB_STATUS_AUTOSENSE_VALID;
    }
    else
    {
        srb->SenseInfoBufferLength = 0;
    }
    if (SRB_STATUS(status) != SRB_STATUS_SUCCESS && !(srb->SrbFlags & SRB_FLAGS_NO_QUEUE_FREEZE))
    {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        frozen_ = true;
        KeReleaseSpinLock(&lock_, irql);
        status |= SRB_STATUS_QUEUE_FROZEN;
    }
    srb->SrbStatus = status;
    request->done(request, &result);
    finished();
}

void Lun::fail(PortRequest *request, UCHAR srbStatus)
{
    request->srb->SrbStatus = srbStatus;
    request->srb->DataTransferLength = 0;
    request->srb->SenseInfoBufferLength = 0;
    request->done(request, nullptr);
}

// Signals under the lock: once waitIdle() sees nothing in flight the Lun may be deleted at once.
void Lun::finished()
{
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (--inFlight_ == 0)
        KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&lock_, irql);
}

void Lun::markRemoved()
{
    LIST_ENTRY failed;
    InitializeListHead(&failed);
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    removed_ = true;
    while (!IsListEmpty(&waiting_))
        InsertTailList(&failed, RemoveHeadList(&waiting_));
    KeReleaseSpinLock(&lock_, irql);
    while (!IsListEmpty(&failed))
        fail(CONTAINING_RECORD(RemoveHeadList(&failed), PortRequest, link), SRB_STATUS_NO_DEVICE);
}

bool Lun::removed() const
{
    KIRQL irql;
    KeAcquireSpinLock(const_cast<PKSPIN_LOCK>(&lock_), &irql);
    bool result = removed_;
    KeReleaseSpinLock(const_cast<PKSPIN_LOCK>(&lock_), irql);
    return result;
}

void Lun::waitIdle()
{
    for (;;)
    {
        KeClearEvent(&idle_);
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        bool idle = inFlight_ == 0;
        KeReleaseSpinLock(&lock_, irql);
        if (idle)
            return;
        detail::waitForEvent(&idle_);
    }
}

} // namespace plat::storage
