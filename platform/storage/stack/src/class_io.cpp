// The class driver's I/O: packets and their retries, the release of a frozen queue, the sense
// interpretation, and reads, writes and flushes split into packets.
#include "class_internal.h"

#include "plat/fatal.h"
#include "plat/nt/io.h"
#include "stack_internal.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace plat::storage
{
namespace
{
// Requests enter through startIo, which counts them in flight and hands them to startFlush or
// startTransfer; these build packets with allocatePacket and pass them to send. packetCompletion
// has interpretSrb judge each outcome, then either sends the packet again, at once or through the
// retry thread, or calls the packet's `done` routine. That routine returns the packet and
// completes the caller's IRP, or wakes the thread waiting in sendSync. ioFinished must follow the
// completion of every admitted request, because stopping waits on the count in flight and removal
// on the remove lock.
constexpr ULONG kPacketTag = 'kPsC';

// A read or write of the caller's, split into packets. It lives in the caller's IRP, in the context
// words its present owner may use: the IRP is this driver's until it completes it.
struct Transfer
{
    // Guards failedIndex and failure while packets may still be finishing on several processors;
    // whoever drops `pending` to zero reads them without it.
    KSPIN_LOCK lock;
    // Packets still out, plus one for startTransfer while it is sending. Whoever brings it to zero
    // completes the IRP, and nobody else may touch the transfer after their own decrement.
    LONG pending;
    // The lowest index of a failed packet, or MAXULONG while none has failed.
    ULONG failedIndex;
    NTSTATUS failure;
};
static_assert(sizeof(Transfer) <= sizeof(IRP::Tail.Overlay.DriverContext) &&
              alignof(Transfer) <= alignof(PVOID));

// Gives back a usable transfer only after startTransfer has constructed one in this IRP, and only
// until the IRP is completed.
Transfer *transferOf(PIRP irp)
{
    return reinterpret_cast<Transfer *>(irp->Tail.Overlay.DriverContext);
}

struct SenseCodes
{
    bool valid = false;
    UCHAR key = 0, asc = 0, ascq = 0;
};

// Reads the key and the additional codes from either sense format. `valid` stays false when the
// SRB carries no autosense, the format is unknown or the data is too short, and interpretSrb then
// judges by the SRB status alone.
SenseCodes senseOf(const SCSI_REQUEST_BLOCK &srb)
{
    SenseCodes codes;
    if (!(srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || !srb.SenseInfoBuffer)
        return codes;
    auto s = static_cast<const UCHAR *>(srb.SenseInfoBuffer);
    ULONG length = srb.SenseInfoBufferLength;
    // The top bit is not part of the response code: a first byte of 0xF0 is read as 0x70, the
    // fixed format for a current error.
    UCHAR code = s[0] & 0x7F;
    if ((code == SCSI_SENSE_ERRORCODE_FIXED_CURRENT || code == SCSI_SENSE_ERRORCODE_FIXED_DEFERRED) &&
        length >= 3)
    {
        codes.valid = true;
        codes.key = s[2] & 0x0F;
        // Fixed sense may end before the additional codes. Three bytes are enough for the key, and
        // codes beyond the length given are taken as zero instead of being read from stale buffer
        // contents.
        codes.asc = length > 12 ? s[12] : 0;
        codes.ascq = length > 13 ? s[13] : 0;
    }
    else if ((code == SCSI_SENSE_ERRORCODE_DESCRIPTOR_CURRENT ||
              code == SCSI_SENSE_ERRORCODE_DESCRIPTOR_DEFERRED) &&
             length >= 4)
    {
        codes.valid = true;
        codes.key = s[1] & 0x0F;
        codes.asc = s[2];
        codes.ascq = s[3];
    }
    return codes;
}

// Runs once for each packet of a transfer, in whatever order they finish, possibly while
// startTransfer is still sending later ones.
void transferPacketDone(Packet *packet)
{
    auto irp = static_cast<PIRP>(packet->context);
    Transfer *transfer = transferOf(irp);
    if (!NT_SUCCESS(packet->status))
    {
        KIRQL irql;
        KeAcquireSpinLock(&transfer->lock, &irql);
        // The failure nearest the start of the transfer wins, whatever the order of completion: if
        // packet 2 fails first and packet 1 later, failedIndex goes from MAXULONG to 2 to 1 and
        // the IRP reports packet 1's status.
        if (packet->index < transfer->failedIndex)
        {
            transfer->failedIndex = packet->index;
            transfer->failure = packet->status;
        }
        KeReleaseSpinLock(&transfer->lock, irql);
    }
    // Taken before the packet is freed, since a kept packet may be in use for another request as
    // soon as it is put back.
    ClassFdo *fdo = packet->fdo;
    // The packet goes back before the count drops. Its partial MDL describes the caller's pages,
    // so it must be finished with before the IRP completes, and removal expects every kept packet
    // back once the requests are done.
    fdo->freePacket(packet);
    if (InterlockedDecrement(&transfer->pending) != 0)
        return;
    const bool failed = transfer->failedIndex != MAXULONG;
    irp->IoStatus.Status = failed ? transfer->failure : STATUS_SUCCESS;
    // One packet's failure fails the whole request with no bytes reported, even if others
    // succeeded. Reads and writes lay out their parameters alike, so Read.Length serves both.
    irp->IoStatus.Information = failed ? 0 : IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
    ioFinished(fdo);
}

void flushPacketDone(Packet *packet)
{
    auto irp = static_cast<PIRP>(packet->context);
    ClassFdo *fdo = packet->fdo;
    irp->IoStatus.Status = packet->status;
    irp->IoStatus.Information = 0;
    fdo->freePacket(packet);
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
    ioFinished(fdo);
}

// Only wakes sendSync, which still needs the packet's status and frees it. The event lives on that
// thread's stack, so neither it nor the packet may be touched after this call.
void syncPacketDone(Packet *packet)
{
    KeSetEvent(static_cast<PKEVENT>(packet->context), IO_NO_INCREMENT, FALSE);
}

// Sends packets again once their delay has passed. The queue is sorted by due time, so each pass
// takes packets off the front and stops at the first one that is not due, whose time bounds the
// wait.
void retryThread(PVOID context)
{
    auto &queue = *static_cast<RetryQueue *>(context);
    for (;;)
    {
        LIST_ENTRY ready;
        InitializeListHead(&ready);
        std::optional<Ticks> next;
        bool stop;
        KIRQL irql;
        KeAcquireSpinLock(&queue.lock, &irql);
        const Ticks now = static_cast<Ticks>(KeQueryInterruptTime());
        while (!IsListEmpty(&queue.due))
        {
            auto packet = CONTAINING_RECORD(queue.due.Flink, Packet, link);
            if (packet->due > now)
            {
                next = packet->due;
                break;
            }
            InsertTailList(&ready, RemoveHeadList(&queue.due));
        }
        // A stop is honoured only when nothing is queued or ready, so packets still waiting out
        // their delay are sent first.
        stop = queue.stop && IsListEmpty(&queue.due) && IsListEmpty(&ready);
        KeReleaseSpinLock(&queue.lock, irql);
        if (stop)
            return;
        if (!IsListEmpty(&ready))
        {
            // Sent without the queue's lock: a packet can complete inside send and need another
            // delay, and scheduleRetry would then take the same lock again.
            while (!IsListEmpty(&ready))
            {
                auto packet = CONTAINING_RECORD(RemoveHeadList(&ready), Packet, link);
                packet->fdo->send(packet);
            }
            // Sending took time, so the clock and the queue are looked at again before any wait.
            continue;
        }
        LARGE_INTEGER timeout;
        // A negative timeout is relative, in the same 100 ns units as the interrupt time: due at
        // 5000 with now at 3000 gives -2000. With nothing queued the wait has no timeout and ends
        // only when `wake` is set.
        timeout.QuadPart = next ? -std::max<Ticks>(*next - now, 1) : 0;
        KeWaitForSingleObject(&queue.wake, Executive, KernelMode, FALSE, next ? &timeout : nullptr);
    }
}

} // namespace

// ---- remove lock ----

RemoveLock::RemoveLock()
{
    KeInitializeEvent(&zero_, NotificationEvent, FALSE);
}

// On true the caller owes one release. On false the count has already been given back and the
// caller owes nothing.
bool RemoveLock::acquire()
{
    // Counted before the flag is read. The other way round, removal could begin and see a zero
    // count between the two steps, and this caller would go on using a device that is going away.
    ++count_;
    if (removing_.load())
    {
        release();
        return false;
    }
    return true;
}

// The count starts at one for the device itself, so requests coming and going do not reach zero
// until releaseAndWait has dropped that one.
void RemoveLock::release()
{
    if (--count_ == 0)
        KeSetEvent(&zero_, IO_NO_INCREMENT, FALSE);
}

// To be called once, as it gives up the device's own count. With two requests out the count is 3,
// falls to 2 here, and the second request's release sets the event.
void RemoveLock::releaseAndWait()
{
    removing_ = true;
    release();
    detail::waitForEvent(&zero_);
}

// ---- sense ----

Verdict interpretSrb(const SCSI_REQUEST_BLOCK &srb, bool removableMedia)
{
    // Strips the flag bits for a frozen queue and valid autosense, which would otherwise keep the
    // status from matching any case.
    const UCHAR status = SRB_STATUS(srb.SrbStatus);
    if (status == SRB_STATUS_SUCCESS)
        return {STATUS_SUCCESS, false, 0};
    // Valid sense decides before the SRB status does, because it says more than a plain
    // SRB_STATUS_ERROR. Key 2 with codes 4 and 1, a unit becoming ready, gives a retry after
    // kNotReadyRetryDelay.
    SenseCodes sense = senseOf(srb);
    if (sense.valid)
    {
        switch (sense.key)
        {
        case SCSI_SENSE_NOT_READY:
            if (sense.asc == SCSI_ADSENSE_NO_MEDIA_IN_DEVICE)
                return {STATUS_NO_MEDIA_IN_DEVICE, false, 0};
            if (sense.asc == SCSI_ADSENSE_LUN_NOT_READY && sense.ascq == SCSI_SENSEQ_BECOMING_READY)
                return {STATUS_DEVICE_NOT_READY, true, kNotReadyRetryDelay};
            if (sense.asc == SCSI_ADSENSE_LUN_NOT_READY &&
                sense.ascq == SCSI_SENSEQ_MANUAL_INTERVENTION_REQUIRED)
                return {STATUS_DEVICE_NOT_READY, false, 0};
            return {STATUS_DEVICE_NOT_READY, true, 0};
        case SCSI_SENSE_MEDIUM_ERROR:
            return {STATUS_DEVICE_DATA_ERROR, false, 0};
        case SCSI_SENSE_ILLEGAL_REQUEST:
            if (sense.asc == SCSI_ADSENSE_ILLEGAL_BLOCK)
                return {STATUS_NONEXISTENT_SECTOR, false, 0};
            if (sense.asc == SCSI_ADSENSE_INVALID_LUN)
                return {STATUS_NO_SUCH_DEVICE, false, 0};
            return {STATUS_INVALID_DEVICE_REQUEST, false, 0};
        case SCSI_SENSE_UNIT_ATTENTION:
            // On removable media the change is reported instead of retried, since a retry would
            // reach a different disk. Other unit attentions are retried.
            if (sense.asc == SCSI_ADSENSE_MEDIUM_CHANGED && removableMedia)
                return {STATUS_VERIFY_REQUIRED, false, 0};
            return {STATUS_IO_DEVICE_ERROR, true, 0};
        case SCSI_SENSE_DATA_PROTECT:
            return {STATUS_MEDIA_WRITE_PROTECTED, false, 0};
        case SCSI_SENSE_BLANK_CHECK:
            return {STATUS_NO_DATA_DETECTED, false, 0};
        // The device corrected the error itself, so the command counts as successful although the
        // SRB status was not success.
        case SCSI_SENSE_RECOVERED_ERROR:
            return {STATUS_SUCCESS, false, 0};
        default:
            return {STATUS_IO_DEVICE_ERROR, true, 0};
        }
    }
    switch (status)
    {
    case SRB_STATUS_BUSY:
        return {STATUS_DEVICE_BUSY, true, kBusyRetryDelay};
    case SRB_STATUS_ERROR:
        // A busy target or a full queue is reported in the SCSI status. It gets a delay because
        // sending again at once would probably meet the same condition.
        if (srb.ScsiStatus == SCSISTAT_BUSY || srb.ScsiStatus == SCSISTAT_QUEUE_FULL)
            return {STATUS_DEVICE_BUSY, true, kBusyRetryDelay};
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    case SRB_STATUS_SELECTION_TIMEOUT:
        return {STATUS_DEVICE_NOT_CONNECTED, false, 0};
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_NO_HBA:
    case SRB_STATUS_NOT_POWERED:
        return {STATUS_NO_SUCH_DEVICE, false, 0};
    case SRB_STATUS_DATA_OVERRUN:
        return {STATUS_DATA_OVERRUN, false, 0};
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_BAD_FUNCTION:
    case SRB_STATUS_BAD_SRB_BLOCK_LENGTH:
        return {STATUS_INVALID_DEVICE_REQUEST, false, 0};
    case SRB_STATUS_ABORTED:
        return {STATUS_REQUEST_ABORTED, false, 0};
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        return {STATUS_IO_TIMEOUT, true, 0};
    case SRB_STATUS_INTERNAL_ERROR:
        return {STATUS_INSUFFICIENT_RESOURCES, false, 0};
    default:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    }
}

// ---- the retry thread ----

void startRetryQueue(RetryQueue &queue)
{
    KeInitializeSpinLock(&queue.lock);
    InitializeListHead(&queue.due);
    // A synchronization event stays set until one wait consumes it, so a wake that comes while the
    // thread is working is not lost. It must be initialised, like the lock and the list, before
    // the thread exists.
    KeInitializeEvent(&queue.wake, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, retryThread, &queue);
    PLAT_CHECK(NT_SUCCESS(status), "the disk class driver could not start its retry thread: 0x%08x",
               static_cast<unsigned>(status));
    // The reference keeps the thread object valid for the wait in stopRetryQueue after the handle
    // is closed.
    status =
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &queue.thread, nullptr);
    PLAT_CHECK(NT_SUCCESS(status), "the retry thread's handle does not name it");
    ZwClose(handle);
}

// Returns when the thread has exited, which it does only after sending whatever was queued. No
// packet may be scheduled after that, since nothing would send it.
void stopRetryQueue(RetryQueue &queue)
{
    KIRQL irql;
    KeAcquireSpinLock(&queue.lock, &irql);
    queue.stop = true;
    KeReleaseSpinLock(&queue.lock, irql);
    KeSetEvent(&queue.wake, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(queue.thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(queue.thread);
    queue.thread = nullptr;
}

void scheduleRetry(RetryQueue &queue, Packet *packet, Ticks delay)
{
    packet->due = static_cast<Ticks>(KeQueryInterruptTime()) + delay;
    KIRQL irql;
    KeAcquireSpinLock(&queue.lock, &irql);
    // Walks past every packet due no later than this one, so equal times keep their arrival order.
    // With 100 and 200 queued, 150 goes between them and another 200 goes last, `at` then being
    // the list head.
    PLIST_ENTRY at = queue.due.Flink;
    while (at != &queue.due && CONTAINING_RECORD(at, Packet, link)->due <= packet->due)
        at = at->Flink;
    InsertTailList(at, &packet->link); // before `at`
    KeReleaseSpinLock(&queue.lock, irql);
    // The new packet may be due before the time the thread is sleeping towards, so the thread is
    // woken to work out its wait again.
    KeSetEvent(&queue.wake, IO_NO_INCREMENT, FALSE);
}

// ---- packets ----

void PacketCache::put(Packet *packet)
{
    const ULONG slot = packet->slot;
    uint64_t top = top_.load(std::memory_order_relaxed);
    uint64_t next;
    do
    {
        // The link is written before the exchange publishes the slot. A failed exchange reloads
        // `top`, so the link is written again on each turn.
        below_[slot].store(static_cast<uint16_t>(top & kSlotMask), std::memory_order_relaxed);
        // Raises the count above the low 16 bits and stores slot + 1 below it. From an empty 0,
        // putting slot 0 gives 0x10001, and then slot 1 gives 0x20002 with below_[1] = 1.
        next = (top & ~kSlotMask) + (kSlotMask + 1) + slot + 1;
    } while (!top_.compare_exchange_weak(top, next, std::memory_order_release, std::memory_order_relaxed));
}

// Returns null when no packet is free; callers then allocate one or, at removal, stop.
Packet *PacketCache::take()
{
    uint64_t top = top_.load(std::memory_order_acquire);
    for (;;)
    {
        const uint64_t entry = top & kSlotMask;
        if (!entry)
            return nullptr;
        // The link may be rewritten while it is read here, but then the count in top_ has changed
        // too and the exchange fails. From 0x20002 the entry is 2, its link 1 and the next word
        // 0x30001, so slot 1 is taken and slot 0 becomes the top.
        const uint64_t next =
            (top & ~kSlotMask) + (kSlotMask + 1) + below_[entry - 1].load(std::memory_order_relaxed);
        if (top_.compare_exchange_weak(top, next, std::memory_order_acquire, std::memory_order_acquire))
            return packets_[entry - 1];
    }
}

Packet *ClassFdo::makePacket(PVOID va, ULONG mdlBytes)
{
    auto packet = static_cast<Packet *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Packet), kPacketTag));
    if (!packet)
        return nullptr;
    std::memset(packet, 0, sizeof(*packet));
    packet->slot = kNoSlot;
    // The size of this device's own stack, not the lower one's, because send uses one location for
    // this driver before the next driver's.
    packet->irp = IoAllocateIrp(self->StackSize, FALSE);
    if (!packet->irp)
    {
        ExFreePoolWithTag(packet, kPacketTag);
        return nullptr;
    }
    if (mdlBytes)
    {
        packet->mdl = IoAllocateMdl(va, mdlBytes, FALSE, FALSE, nullptr);
        if (!packet->mdl)
        {
            IoFreeIrp(packet->irp);
            ExFreePoolWithTag(packet, kPacketTag);
            return nullptr;
        }
    }
    return packet;
}

void ClassFdo::destroyPacket(Packet *packet)
{
    if (packet->mdl)
        IoFreeMdl(packet->mdl);
    IoFreeIrp(packet->irp);
    ExFreePoolWithTag(packet, kPacketTag);
}

// Once, at the first start, when the adapter's maximum transfer is known. Fewer than kPacketsKept
// (none, at worst) when memory is short: the transfers then allocate their own.
void ClassFdo::keepPackets()
{
    // A later start leaves the packets as they are. allocatePacket therefore compares with
    // keptMdlBytes_, not with maxTransfer, which may have changed since.
    if (keptMdlBytes_)
        return;
    keptMdlBytes_ = maxTransfer;
    // An MDL allocated for a range that starts on a page's last byte describes that many bytes at
    // any offset.
    const auto anyOffset = reinterpret_cast<PVOID>(PAGE_SIZE - 1);
    for (; packetsKept_ < kPacketsKept; ++packetsKept_)
    {
        Packet *packet = makePacket(anyOffset, keptMdlBytes_);
        if (!packet)
            break;
        // Remembered separately because `mdl` becomes null whenever the packet is used without
        // data.
        packet->partialMdl = packet->mdl;
        packet->slot = packetsKept_;
        packets_.fill(packet->slot, packet);
        packets_.put(packet);
    }
}

Packet *ClassFdo::allocatePacket(UCHAR function, const UCHAR *cdb, UCHAR cdbLength, PVOID data, ULONG length,
                                 ULONG flags, PMDL sourceMdl, bool mayBeKept)
{
    // A kept MDL can only be filled from the caller's MDL and only up to keptMdlBytes_. Anything
    // else, or an empty cache, falls through to a packet allocated for this one use.
    Packet *packet =
        mayBeKept && (!length || (sourceMdl && length <= keptMdlBytes_)) ? packets_.take() : nullptr;
    if (packet)
    {
        // The IRP, the MDL and the slot belong to the packet for its whole life, so they are
        // carried across the clearing that removes the last request's state.
        PIRP irp = packet->irp;
        PMDL partialMdl = packet->partialMdl;
        const ULONG slot = packet->slot;
        std::memset(packet, 0, sizeof(*packet));
        packet->irp = irp;
        packet->partialMdl = partialMdl;
        packet->slot = slot;
        packet->mdl = length ? partialMdl : nullptr;
    }
    else
    {
        packet = makePacket(data, length);
        if (!packet)
            return nullptr;
    }
    packet->fdo = this;
    packet->function = function;
    packet->cdbLength = cdbLength;
    if (cdb)
        std::memcpy(packet->cdb, cdb, cdbLength);
    packet->data = data;
    packet->length = length;
    packet->flags = flags;
    packet->retriesLeft = kMaxRetries;
    if (length)
    {
        // With a source MDL the new one describes part of pages that are already locked. Without
        // one, `data` must be in non-paged memory, since nothing here locks it.
        if (sourceMdl)
            IoBuildPartialMdl(sourceMdl, packet->mdl, data, length);
        else
            MmBuildMdlForNonPagedPool(packet->mdl);
    }
    return packet;
}

void ClassFdo::freePacket(Packet *packet)
{
    if (packet->slot == kNoSlot)
    {
        destroyPacket(packet);
        return;
    }
    // Undoes any system mapping a lower driver made of the partial MDL, which would otherwise
    // still point at the previous caller's pages when the MDL is rebuilt.
    if (packet->mdl)
        MmPrepareMdlForReuse(packet->mdl);
    packets_.put(packet);
}

void ClassFdo::destroyKeptPackets()
{
    ULONG destroyed = 0;
    while (Packet *packet = packets_.take())
    {
        // A packet last used for a flush has a null `mdl`; restoring it lets destroyPacket free
        // the MDL instead of leaking it.
        packet->mdl = packet->partialMdl;
        destroyPacket(packet);
        ++destroyed;
    }
    PLAT_CHECK(destroyed == packetsKept_, "%ls was removed with %u of its %u packets still out",
               plat::nt::deviceName(self).c_str(), packetsKept_ - destroyed, packetsKept_);
}

// Used for the first attempt and every retry. The SRB and the IRP are rebuilt each time from the
// packet's own fields, because the drivers below change them, the transfer length for one.
void ClassFdo::send(Packet *packet)
{
    PSCSI_REQUEST_BLOCK srb = &packet->srb;
    std::memset(srb, 0, sizeof(*srb));
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = packet->function;
    srb->CdbLength = packet->cdbLength;
    std::memcpy(srb->Cdb, packet->cdb, sizeof(srb->Cdb));
    srb->SrbFlags = packet->flags;
    srb->DataBuffer = packet->data;
    srb->DataTransferLength = packet->length;
    srb->SenseInfoBuffer = packet->sense;
    srb->SenseInfoBufferLength = sizeof(packet->sense);
    srb->TimeOutValue = 10;
    srb->QueueTag = SP_UNTAGGED;
    srb->QueueAction = SRB_SIMPLE_TAG_REQUEST;
    srb->OriginalRequest = packet->irp;

    PIRP irp = packet->irp;
    IoReuseIrp(irp, STATUS_SUCCESS);
    irp->MdlAddress = packet->mdl;
    // Steps into this driver's own stack location; the one after it is filled in for the lower
    // driver.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->DeviceObject = self;
    own->MajorFunction = IRP_MJ_SCSI;
    own->Parameters.Scsi.Srb = srb;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = 0;
    next->Parameters.Scsi.Srb = srb;
    IoSetCompletionRoutine(irp, packetCompletion, packet, TRUE, TRUE, TRUE);
    // The packet may have completed and been freed by the time this returns, so nothing after it
    // may use the packet.
    IoCallDriver(lower, irp);
}

NTSTATUS packetCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto packet = static_cast<Packet *>(context);
    ClassFdo *fdo = packet->fdo;
    const SCSI_REQUEST_BLOCK &srb = packet->srb;
    // Released before any retry, as a frozen queue would hold the retried request back.
    if (srb.SrbStatus & SRB_STATUS_QUEUE_FROZEN)
        fdo->releaseQueue();
    Verdict verdict = interpretSrb(srb, fdo->removableMedia);
    if (!NT_SUCCESS(verdict.status) && verdict.retry && packet->retriesLeft > 0)
    {
        --packet->retriesLeft;
        if (verdict.delay > 0)
            scheduleRetry(fdo->driver.retryQueue(), packet, verdict.delay);
        else
            fdo->send(packet);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    packet->status = verdict.status;
    // The lower driver leaves the number of bytes actually moved in DataTransferLength, which may
    // be less than was asked for.
    packet->transferred = NT_SUCCESS(verdict.status) ? srb.DataTransferLength : 0;
    packet->done(packet);
    // Stops the I/O manager from going on with an IRP this driver allocated: `done` may already
    // have freed it or put it back for reuse.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Returns the final status after any retries. `retries` replaces the default set by
// allocatePacket, so zero means a single attempt.
NTSTATUS ClassFdo::sendSync(UCHAR function, const UCHAR *cdb, UCHAR cdbLength, PVOID data, ULONG length,
                            ULONG flags, ULONG *transferred, int retries)
{
    PLAT_CHECK(KeGetCurrentIrql() == PASSIVE_LEVEL, "a synchronous SRB at IRQL %u", KeGetCurrentIrql());
    Packet *packet = allocatePacket(function, cdb, cdbLength, data, length, flags, nullptr);
    if (!packet)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    packet->retriesLeft = retries;
    packet->done = syncPacketDone;
    packet->context = &done;
    send(packet);
    detail::waitForEvent(&done);
    NTSTATUS status = packet->status;
    if (transferred)
        *transferred = packet->transferred;
    freePacket(packet);
    return status;
}

// Without use16ByteCdbs the address must fit four bytes and the count two; in either form count *
// sectorSize must fit a ULONG.
NTSTATUS ClassFdo::readSectors(ULONGLONG lba, ULONG count, PVOID buffer)
{
    UCHAR cdb[16] = {};
    UCHAR cdbLength;
    if (use16ByteCdbs)
    {
        cdb[0] = SCSIOP_READ16;
        detail::putBe(cdb + 2, lba, 8);
        detail::putBe(cdb + 10, count, 4);
        cdbLength = 16;
    }
    else
    {
        cdb[0] = SCSIOP_READ;
        detail::putBe(cdb + 2, lba, 4);
        detail::putBe(cdb + 7, count, 2);
        cdbLength = 10;
    }
    ULONG moved = 0;
    NTSTATUS status = sendSync(SRB_FUNCTION_EXECUTE_SCSI, cdb, cdbLength, buffer, count * sectorSize,
                               SRB_FLAGS_DATA_IN, &moved);
    // A short read that reports success is turned into an error: 8 sectors of 512 bytes must move
    // 4096, and 2048 would give STATUS_DEVICE_DATA_ERROR.
    return NT_SUCCESS(status) && moved != count * sectorSize ? STATUS_DEVICE_DATA_ERROR : status;
}

// ---- the release of a frozen queue ----

void ClassFdo::releaseQueue()
{
    KIRQL irql;
    KeAcquireSpinLock(&releaseLock_, &irql);
    // There is one release IRP and one SRB, so only one release can be out. Requests arriving
    // meanwhile are merged: three of them lead to a single further release.
    if (releaseBusy_)
    {
        releaseAgain_ = true;
        KeReleaseSpinLock(&releaseLock_, irql);
        return;
    }
    releaseBusy_ = true;
    KeReleaseSpinLock(&releaseLock_, irql);
    sendRelease();
}

void ClassFdo::sendRelease()
{
    removeLock_.acquire(); // never refused: removal waits for the release to come back
    std::memset(&releaseSrb_, 0, sizeof(releaseSrb_));
    releaseSrb_.Length = sizeof(SCSI_REQUEST_BLOCK);
    releaseSrb_.Function = SRB_FUNCTION_RELEASE_QUEUE;
    releaseSrb_.OriginalRequest = releaseIrp;
    IoReuseIrp(releaseIrp, STATUS_SUCCESS);
    IoSetNextIrpStackLocation(releaseIrp);
    IoGetCurrentIrpStackLocation(releaseIrp)->DeviceObject = self;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(releaseIrp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &releaseSrb_;
    IoSetCompletionRoutine(releaseIrp, releaseCompletion, this, TRUE, TRUE, TRUE);
    IoCallDriver(lower, releaseIrp);
}

NTSTATUS releaseCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto fdo = static_cast<ClassFdo *>(context);
    KIRQL irql;
    KeAcquireSpinLock(&fdo->releaseLock_, &irql);
    const bool again = fdo->releaseAgain_;
    fdo->releaseAgain_ = false;
    // Stays busy when another release follows, so that no releaseQueue call can start using the
    // shared IRP between the unlock and sendRelease.
    fdo->releaseBusy_ = again;
    KeReleaseSpinLock(&fdo->releaseLock_, irql);
    if (again)
        fdo->sendRelease();
    fdo->removeLock_.release(); // last: removal may delete the device as soon as it is dropped
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- reads, writes and flushes ----

void ioFinished(ClassFdo *fdo)
{
    if (--fdo->ioActive_ == 0)
        KeSetEvent(&fdo->ioIdle_, IO_NO_INCREMENT, FALSE);
    // Dropped last, since removal may go ahead once the count is gone and `fdo` must not be used
    // afterwards.
    fdo->removeLock_.release();
}

NTSTATUS ClassFdo::dispatchReadWrite(PIRP irp)
{
    return startIo(irp, false);
}

NTSTATUS ClassFdo::dispatchFlush(PIRP irp)
{
    return startIo(irp, false);
}

// Admits a read, write or flush: fails it after removal, holds it while stopping, else starts it.
NTSTATUS ClassFdo::startIo(PIRP irp, bool resumed)
{
    auto fail = [irp](NTSTATUS status) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    if (!removeLock_.acquire())
        return fail(STATUS_NO_SUCH_DEVICE);
    if (removed())
    {
        removeLock_.release();
        return fail(STATUS_NO_SUCH_DEVICE);
    }
    // Started and not holding, the usual case, takes no lock: counted first, then the states read.
    ++ioActive_;
    if (holding_.load() || !started_.load())
    {
        // Takes back the early count, and signals if it was the last, because a thread waiting for
        // the I/O to go idle may have seen it.
        if (--ioActive_ == 0)
            KeSetEvent(&ioIdle_, IO_NO_INCREMENT, FALSE);
        KIRQL irql;
        KeAcquireSpinLock(&ioLock_, &irql);
        // Read again under the lock, as the states may have changed since the first look.
        if (holding_.load())
        {
            // Marked before the IRP becomes visible in held_, from where another thread could
            // start and complete it. A resumed IRP was marked when it was first held.
            if (!resumed)
                IoMarkIrpPending(irp);
            held_.push_back(irp);
            KeReleaseSpinLock(&ioLock_, irql);
            removeLock_.release();
            return STATUS_PENDING;
        }
        if (!started_.load())
        {
            KeReleaseSpinLock(&ioLock_, irql);
            removeLock_.release();
            return fail(STATUS_DEVICE_NOT_READY);
        }
        ++ioActive_;
        KeReleaseSpinLock(&ioLock_, irql);
    }
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    NTSTATUS status = major == IRP_MJ_FLUSH_BUFFERS ? startFlush(irp) : startTransfer(irp);
    // Nothing was sent in this case: the request was empty, invalid or short of memory for a flush
    // packet. The IRP is still ours to complete.
    if (status != STATUS_PENDING)
    {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        ioFinished(this);
    }
    return status;
}

NTSTATUS ClassFdo::startFlush(PIRP irp)
{
    // The remaining bytes are zero, and a zero block count from address zero asks for the whole
    // cache to be written out.
    UCHAR cdb[10] = {SCSIOP_SYNCHRONIZE_CACHE};
    Packet *packet =
        allocatePacket(SRB_FUNCTION_EXECUTE_SCSI, cdb, sizeof(cdb), nullptr, 0, 0, nullptr, true);
    if (!packet)
        return STATUS_INSUFFICIENT_RESOURCES;
    packet->done = flushPacketDone;
    packet->context = irp;
    IoMarkIrpPending(irp);
    send(packet);
    return STATUS_PENDING;
}

NTSTATUS ClassFdo::startTransfer(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool write = stack->MajorFunction == IRP_MJ_WRITE;
    const ULONG length = stack->Parameters.Read.Length;
    const LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    const ULONGLONG size = sectors * sectorSize;
    if (length == 0)
        return STATUS_SUCCESS;
    // The offset is compared with the size before the subtraction, which could otherwise wrap. On
    // a disk of 512000 bytes, 1024 bytes at offset 511488 are refused because only 512 remain.
    if (offset < 0 || offset % sectorSize || length % sectorSize || static_cast<ULONGLONG>(offset) > size ||
        length > size - static_cast<ULONGLONG>(offset))
        return STATUS_INVALID_PARAMETER;
    PMDL mdl = irp->MdlAddress;
    PLAT_CHECK(mdl && MmGetMdlByteCount(mdl) >= length,
               "a %s of %u bytes reached %ls without an MDL describing them", write ? "write" : "read",
               length, plat::nt::deviceName(self).c_str());

    Transfer *transfer = new (irp->Tail.Overlay.DriverContext) Transfer;
    KeInitializeSpinLock(&transfer->lock);
    transfer->pending = 1; // this routine's own, until every packet is sent
    transfer->failedIndex = MAXULONG;
    transfer->failure = STATUS_SUCCESS;
    // Must come before the first send, since the packets may complete the IRP at any time
    // afterwards. From here on the routine returns STATUS_PENDING, even after a failure.
    IoMarkIrpPending(irp);

    // The adapter's limit rounded down to whole sectors, but at least one sector so that the loop
    // advances. With 65536 and 512-byte sectors, a request of 150016 bytes becomes 65536, 65536
    // and 18944 bytes.
    const ULONG piece = std::max(sectorSize, maxTransfer / sectorSize * sectorSize);
    // Used as an index into the MDL's range for IoBuildPartialMdl, not read through here.
    auto base = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
    ULONG index = 0;
    for (ULONG done = 0; done < length; done += piece, ++index)
    {
        const ULONG bytes = std::min(piece, length - done);
        const ULONGLONG lba = (static_cast<ULONGLONG>(offset) + done) / sectorSize;
        const ULONG blocks = bytes / sectorSize;
        UCHAR cdb[16] = {};
        UCHAR cdbLength;
        // The ten-byte form has two bytes for the block count, so a larger piece takes the 16-byte
        // form even when use16ByteCdbs is false.
        if (use16ByteCdbs || blocks > 0xFFFF)
        {
            cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
            detail::putBe(cdb + 2, lba, 8);
            detail::putBe(cdb + 10, blocks, 4);
            cdbLength = 16;
        }
        else
        {
            cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
            detail::putBe(cdb + 2, lba, 4);
            detail::putBe(cdb + 7, blocks, 2);
            cdbLength = 10;
        }
        Packet *packet = allocatePacket(
            SRB_FUNCTION_EXECUTE_SCSI, cdb, cdbLength, base + done, bytes,
            (write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN) | SRB_FLAGS_ADAPTER_CACHE_ENABLE, mdl, true);
        if (!packet)
        {
            KIRQL irql;
            KeAcquireSpinLock(&transfer->lock, &irql);
            // Recorded as the failure of the piece that could not be sent. Packets already out
            // still run to their end, and the last of them or the code below completes the IRP.
            if (index < transfer->failedIndex)
            {
                transfer->failedIndex = index;
                transfer->failure = STATUS_INSUFFICIENT_RESOURCES;
            }
            KeReleaseSpinLock(&transfer->lock, irql);
            break;
        }
        packet->index = index;
        packet->done = transferPacketDone;
        packet->context = irp;
        // Counted before the send, because the packet may finish inside it and its decrement must
        // find its own count there.
        InterlockedIncrement(&transfer->pending);
        send(packet);
    }
    // Drops this routine's own count; when every packet has already come back, the IRP completes here.
    if (InterlockedDecrement(&transfer->pending) == 0)
    {
        const bool failed = transfer->failedIndex != MAXULONG;
        irp->IoStatus.Status = failed ? transfer->failure : STATUS_SUCCESS;
        irp->IoStatus.Information = failed ? 0 : length;
        IoCompleteRequest(irp, IO_DISK_INCREMENT);
        ioFinished(this);
    }
    return STATUS_PENDING;
}

} // namespace plat::storage
