// Device I/O control on a PDO: the SCSI address, storage properties, and SCSI and ATA pass-through
// in the 64- and 32-bit layouts.
#include "ntddscsi.h"
#include "ntddstor.h"
#include "plat/fatal.h"
#include "port_internal.h"
#include "scsi.h"
#include "stack_internal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace plat::storage
{
namespace
{
constexpr ULONG kPassThroughTag = 'tPpP';
constexpr UCHAR kInternalSenseLength = 32;

NTSTATUS completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void appendString(std::vector<UCHAR> &out, const std::string &text, size_t width, ULONG *offset)
{
    *offset = static_cast<ULONG>(out.size());
    std::string field = width ? text.substr(0, width) : text;
    if (width)
        field.resize(width, ' ');
    out.insert(out.end(), field.begin(), field.end());
    out.push_back(0);
}

std::vector<UCHAR> deviceDescriptor(const DiskIdentity &id)
{
    std::vector<UCHAR> out(FIELD_OFFSET(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), 0);
    STORAGE_DEVICE_DESCRIPTOR d{};
    d.Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    d.DeviceType = DIRECT_ACCESS_DEVICE;
    d.RemovableMedia = id.removable;
    d.CommandQueueing = id.busType != BusType::Usb;
    d.BusType = static_cast<STORAGE_BUS_TYPE>(id.busType);
    d.RawPropertiesLength = 0;
    appendString(out, id.vendor, 8, &d.VendorIdOffset);
    appendString(out, id.product, 16, &d.ProductIdOffset);
    appendString(out, id.revision, 4, &d.ProductRevisionOffset);
    if (!id.serial.empty())
        appendString(out, id.serial, 0, &d.SerialNumberOffset);
    d.Size = static_cast<ULONG>(out.size());
    std::memcpy(out.data(), &d, FIELD_OFFSET(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties));
    return out;
}

template <class T> std::vector<UCHAR> bytesOf(const T &value)
{
    std::vector<UCHAR> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// The descriptor of a supported property, or nothing.
std::optional<std::vector<UCHAR>> descriptorFor(const DiskIdentity &id, STORAGE_PROPERTY_ID property)
{
    switch (property)
    {
    case StorageDeviceProperty:
        return deviceDescriptor(id);
    case StorageAdapterProperty: {
        STORAGE_ADAPTER_DESCRIPTOR d{};
        d.Version = d.Size = sizeof(d);
        d.MaximumTransferLength = kMaximumTransferLength;
        d.MaximumPhysicalPages = kMaximumPhysicalPages;
        d.AlignmentMask = kAlignmentMask;
        d.AdapterUsesPio = FALSE;
        d.AdapterScansDown = FALSE;
        d.CommandQueueing = id.busType != BusType::Usb;
        d.AcceleratedTransfer = TRUE;
        d.BusType = static_cast<UCHAR>(id.busType);
        d.BusMajorVersion = id.busType == BusType::Usb ? 2 : 1;
        d.BusMinorVersion = 0;
        return bytesOf(d);
    }
    case StorageAccessAlignmentProperty: {
        STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR d{};
        d.Version = d.Size = sizeof(d);
        d.BytesPerCacheLine = 64;
        d.BytesPerLogicalSector = id.sectorSize;
        d.BytesPerPhysicalSector = id.sectorSize;
        return bytesOf(d);
    }
    case StorageDeviceSeekPenaltyProperty: {
        if (id.rotationRate == 0 || !id.seekPenaltyAnswered)
            return std::nullopt;
        DEVICE_SEEK_PENALTY_DESCRIPTOR d{};
        d.Version = d.Size = sizeof(d);
        d.IncursSeekPenalty = id.rotationRate != 1;
        return bytesOf(d);
    }
    default:
        return std::nullopt;
    }
}

// ---- pass-through ----

// A pass-through request as the caller laid it out, in one shape for both layouts.
struct Request
{
    bool ata = false;
    bool direct = false;
    bool is32 = false;
    ULONG headerSize = 0;
    UCHAR cdbLength = 0;
    UCHAR cdb[16] = {};
    ULONG srbDirection = 0; // SRB_FLAGS_DATA_IN / _OUT / both / none
    UCHAR senseInfoLength = 0;
    ULONG senseInfoOffset = 0;
    USHORT ataFlags = 0;
    UCHAR previousTaskFile[8] = {};
    UCHAR currentTaskFile[8] = {};
    ULONG dataTransferLength = 0;
    ULONG_PTR dataBufferOffset = 0;
    PVOID dataBuffer = nullptr;
    ULONG timeOutValue = 0;
    UCHAR pathId = 0, targetId = 0, lun = 0;
};

template <class T> void readScsi(const T *p, Request &r)
{
    r.cdbLength = p->CdbLength;
    std::memcpy(r.cdb, p->Cdb, sizeof(r.cdb));
    r.senseInfoLength = p->SenseInfoLength;
    r.senseInfoOffset = p->SenseInfoOffset;
    r.dataTransferLength = p->DataTransferLength;
    r.timeOutValue = p->TimeOutValue;
    r.pathId = p->PathId;
    r.targetId = p->TargetId;
    r.lun = p->Lun;
    switch (p->DataIn)
    {
    case SCSI_IOCTL_DATA_IN:
        r.srbDirection = SRB_FLAGS_DATA_IN;
        break;
    case SCSI_IOCTL_DATA_OUT:
        r.srbDirection = SRB_FLAGS_DATA_OUT;
        break;
    case SCSI_IOCTL_DATA_UNSPECIFIED:
        r.srbDirection = SRB_FLAGS_UNSPECIFIED_DIRECTION;
        break;
    default:
        r.srbDirection = ~0u;
        break;
    }
}

template <class T> void readAta(const T *p, Request &r)
{
    r.ataFlags = p->AtaFlags;
    r.dataTransferLength = p->DataTransferLength;
    r.timeOutValue = p->TimeOutValue;
    r.pathId = p->PathId;
    r.targetId = p->TargetId;
    r.lun = p->Lun;
    std::memcpy(r.previousTaskFile, p->PreviousTaskFile, 8);
    std::memcpy(r.currentTaskFile, p->CurrentTaskFile, 8);
    const bool in = r.ataFlags & ATA_FLAGS_DATA_IN;
    const bool out = r.ataFlags & ATA_FLAGS_DATA_OUT;
    r.srbDirection = in && out ? ~0u : in ? SRB_FLAGS_DATA_IN : out ? SRB_FLAGS_DATA_OUT : 0;
}

// Reads the request; false when the input cannot hold the structure or its Length is not its size.
bool parseRequest(ULONG code, bool is32, const UCHAR *buffer, ULONG inputLength, Request &r)
{
    r.is32 = is32;
    r.ata = code == IOCTL_ATA_PASS_THROUGH || code == IOCTL_ATA_PASS_THROUGH_DIRECT;
    r.direct = code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_ATA_PASS_THROUGH_DIRECT;
    if (!r.ata)
        r.headerSize = is32 ? (r.direct ? sizeof(SCSI_PASS_THROUGH_DIRECT32) : sizeof(SCSI_PASS_THROUGH32))
                            : (r.direct ? sizeof(SCSI_PASS_THROUGH_DIRECT) : sizeof(SCSI_PASS_THROUGH));
    else
        r.headerSize = is32 ? (r.direct ? sizeof(ATA_PASS_THROUGH_DIRECT32) : sizeof(ATA_PASS_THROUGH_EX32))
                            : (r.direct ? sizeof(ATA_PASS_THROUGH_DIRECT) : sizeof(ATA_PASS_THROUGH_EX));
    if (inputLength < r.headerSize)
        return false;
    USHORT length;
    std::memcpy(&length, buffer, sizeof(length));
    if (length != r.headerSize)
        return false;
    // Copies, so that alignment of the caller's buffer never matters.
    if (!r.ata)
    {
        if (is32 && r.direct)
        {
            SCSI_PASS_THROUGH_DIRECT32 p;
            std::memcpy(&p, buffer, sizeof(p));
            readScsi(&p, r);
            r.dataBuffer = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(p.DataBuffer));
        }
        else if (is32)
        {
            SCSI_PASS_THROUGH32 p;
            std::memcpy(&p, buffer, sizeof(p));
            readScsi(&p, r);
            r.dataBufferOffset = p.DataBufferOffset;
        }
        else if (r.direct)
        {
            SCSI_PASS_THROUGH_DIRECT p;
            std::memcpy(&p, buffer, sizeof(p));
            readScsi(&p, r);
            r.dataBuffer = p.DataBuffer;
        }
        else
        {
            SCSI_PASS_THROUGH p;
            std::memcpy(&p, buffer, sizeof(p));
            readScsi(&p, r);
            r.dataBufferOffset = p.DataBufferOffset;
        }
    }
    else
    {
        if (is32 && r.direct)
        {
            ATA_PASS_THROUGH_DIRECT32 p;
            std::memcpy(&p, buffer, sizeof(p));
            readAta(&p, r);
            r.dataBuffer = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(p.DataBuffer));
        }
        else if (is32)
        {
            ATA_PASS_THROUGH_EX32 p;
            std::memcpy(&p, buffer, sizeof(p));
            readAta(&p, r);
            r.dataBufferOffset = p.DataBufferOffset;
        }
        else if (r.direct)
        {
            ATA_PASS_THROUGH_DIRECT p;
            std::memcpy(&p, buffer, sizeof(p));
            readAta(&p, r);
            r.dataBuffer = p.DataBuffer;
        }
        else
        {
            ATA_PASS_THROUGH_EX p;
            std::memcpy(&p, buffer, sizeof(p));
            readAta(&p, r);
            r.dataBufferOffset = p.DataBufferOffset;
        }
    }
    return true;
}

bool rangeInside(ULONG_PTR offset, ULONG length, ULONG headerSize, ULONG bufferLength)
{
    return offset >= headerSize && offset <= bufferLength && length <= bufferLength - offset;
}

// ATA PASS-THROUGH (16) for the task file, asking for the registers back (CK_COND).
void buildAtaCdb(const Request &r, UCHAR cdb[16])
{
    std::memset(cdb, 0, 16);
    const bool extend = r.ataFlags & ATA_FLAGS_48BIT_COMMAND;
    const bool dma = r.ataFlags & ATA_FLAGS_USE_DMA;
    UCHAR protocol = 3; // non-data
    if (r.srbDirection == SRB_FLAGS_DATA_IN)
        protocol = dma ? 6 : 4;
    else if (r.srbDirection == SRB_FLAGS_DATA_OUT)
        protocol = dma ? 6 : 5;
    cdb[0] = SCSIOP_ATA_PASSTHROUGH16;
    cdb[1] = static_cast<UCHAR>(protocol << 1 | (extend ? 1 : 0));
    UCHAR flags = 0x20; // CK_COND
    if (protocol != 3)
        flags |=
            (r.srbDirection == SRB_FLAGS_DATA_IN ? 0x08 : 0x00) | 0x04 | 0x02; // T_DIR, BYTE_BLOCK, count
    cdb[2] = flags;
    const UCHAR *cur = r.currentTaskFile;
    const UCHAR *prev = r.previousTaskFile;
    if (extend)
    {
        cdb[3] = prev[ATA_TASKFILE_FEATURES];
        cdb[5] = prev[ATA_TASKFILE_SECTOR_COUNT];
        cdb[7] = prev[ATA_TASKFILE_LBA_LOW];
        cdb[9] = prev[ATA_TASKFILE_LBA_MID];
        cdb[11] = prev[ATA_TASKFILE_LBA_HIGH];
    }
    cdb[4] = cur[ATA_TASKFILE_FEATURES];
    cdb[6] = cur[ATA_TASKFILE_SECTOR_COUNT];
    cdb[8] = cur[ATA_TASKFILE_LBA_LOW];
    cdb[10] = cur[ATA_TASKFILE_LBA_MID];
    cdb[12] = cur[ATA_TASKFILE_LBA_HIGH];
    cdb[13] = cur[ATA_TASKFILE_DEVICE_HEAD];
    cdb[14] = cur[ATA_TASKFILE_COMMAND];
}

// The ATA status return descriptor of descriptor-format sense, if there is one.
const UCHAR *ataReturnDescriptor(const UCHAR *sense, ULONG length)
{
    if (length < 8 || (sense[0] & 0x7F) != SCSI_SENSE_ERRORCODE_DESCRIPTOR_CURRENT)
        return nullptr;
    ULONG end = std::min<ULONG>(length, 8u + sense[7]);
    for (ULONG at = 8; at + 2 <= end; at += 2u + sense[at + 1])
        if (sense[at] == 0x09 && at + 14 <= end)
            return sense + at;
    return nullptr;
}

struct Context
{
    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[kInternalSenseLength];
    Request request;
    PMDL mdl;
    PUCHAR buffer; // the system buffer
    ULONG outputLength;
};

NTSTATUS senseStatus(const UCHAR *sense, ULONG length)
{
    UCHAR key = 0;
    if (length >= 2 && (sense[0] & 0x7E) == 0x72)
        key = sense[1] & 0x0F;
    else if (length >= 3)
        key = sense[2] & 0x0F;
    switch (key)
    {
    case SCSI_SENSE_ILLEGAL_REQUEST:
        return STATUS_INVALID_DEVICE_REQUEST;
    case SCSI_SENSE_NOT_READY:
        return STATUS_DEVICE_NOT_READY;
    case SCSI_SENSE_MEDIUM_ERROR:
        return STATUS_DEVICE_DATA_ERROR;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

template <class T>
void writeAtaRegisters(UCHAR *buffer, const UCHAR previous[8], const UCHAR current[8], ULONG moved)
{
    T p;
    std::memcpy(&p, buffer, sizeof(p));
    p.DataTransferLength = moved;
    std::memcpy(p.PreviousTaskFile, previous, 8);
    std::memcpy(p.CurrentTaskFile, current, 8);
    std::memcpy(buffer, &p, sizeof(p));
}

void passThroughDone(PortRequest *portRequest, const ScsiResult *result)
{
    auto ctx = static_cast<Context *>(portRequest->context);
    PIRP irp = portRequest->irp;
    freePortRequest(portRequest);
    PSCSI_REQUEST_BLOCK srb = &ctx->srb;
    const Request &r = ctx->request;
    const UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
    const bool senseValid = srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID;
    const ULONG moved = srb->DataTransferLength;
    UCHAR *buffer = ctx->buffer;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = r.headerSize;

    const bool answered = srbStatus == SRB_STATUS_SUCCESS || srbStatus == SRB_STATUS_ERROR ||
                          srbStatus == SRB_STATUS_BUSY ||
                          (srbStatus == SRB_STATUS_DATA_OVERRUN && !(result && result->overrun));
    if (!answered)
        status = srbIrpStatus(srbStatus);

    if (NT_SUCCESS(status) && !r.ata)
    {
        UCHAR senseLength = 0;
        if (senseValid && r.senseInfoLength)
        {
            senseLength = std::min<UCHAR>(srb->SenseInfoBufferLength, r.senseInfoLength);
            std::memcpy(buffer + r.senseInfoOffset, ctx->sense, senseLength);
            information = std::max<ULONG_PTR>(information, r.senseInfoOffset + senseLength);
        }
        buffer[offsetof(SCSI_PASS_THROUGH, ScsiStatus)] = srb->ScsiStatus;
        buffer[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)] = senseLength;
        std::memcpy(buffer + offsetof(SCSI_PASS_THROUGH, DataTransferLength), &moved, sizeof(moved));
    }
    else if (NT_SUCCESS(status))
    {
        const UCHAR *descriptor =
            senseValid ? ataReturnDescriptor(ctx->sense, srb->SenseInfoBufferLength) : nullptr;
        if (!descriptor && srbStatus != SRB_STATUS_SUCCESS)
        {
            status =
                senseValid ? senseStatus(ctx->sense, srb->SenseInfoBufferLength) : STATUS_IO_DEVICE_ERROR;
        }
        else
        {
            UCHAR previous[8] = {}, current[8] = {};
            if (descriptor)
            {
                current[ATA_TASKFILE_FEATURES] = descriptor[3]; // the error register
                current[ATA_TASKFILE_SECTOR_COUNT] = descriptor[5];
                current[ATA_TASKFILE_LBA_LOW] = descriptor[7];
                current[ATA_TASKFILE_LBA_MID] = descriptor[9];
                current[ATA_TASKFILE_LBA_HIGH] = descriptor[11];
                current[ATA_TASKFILE_DEVICE_HEAD] = descriptor[12];
                current[ATA_TASKFILE_COMMAND] = descriptor[13]; // the status register
                if (descriptor[2] & 0x01)
                {
                    previous[ATA_TASKFILE_SECTOR_COUNT] = descriptor[4];
                    previous[ATA_TASKFILE_LBA_LOW] = descriptor[6];
                    previous[ATA_TASKFILE_LBA_MID] = descriptor[8];
                    previous[ATA_TASKFILE_LBA_HIGH] = descriptor[10];
                }
            }
            if (r.is32 && r.direct)
                writeAtaRegisters<ATA_PASS_THROUGH_DIRECT32>(buffer, previous, current, moved);
            else if (r.is32)
                writeAtaRegisters<ATA_PASS_THROUGH_EX32>(buffer, previous, current, moved);
            else if (r.direct)
                writeAtaRegisters<ATA_PASS_THROUGH_DIRECT>(buffer, previous, current, moved);
            else
                writeAtaRegisters<ATA_PASS_THROUGH_EX>(buffer, previous, current, moved);
        }
    }
    if (NT_SUCCESS(status) && !r.direct && r.srbDirection != 0 && r.srbDirection != SRB_FLAGS_DATA_OUT &&
        moved)
        information = std::max<ULONG_PTR>(information, r.dataBufferOffset + moved);
    if (ctx->mdl)
    {
        MmUnlockPages(ctx->mdl);
        IoFreeMdl(ctx->mdl);
    }
    ExFreePoolWithTag(ctx, kPassThroughTag);
    completeWith(irp, status, NT_SUCCESS(status) ? information : 0);
}

} // namespace

NTSTATUS queryProperty(Lun &lun, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (inputLength < sizeof(STORAGE_PROPERTY_QUERY))
        return completeWith(irp, STATUS_INFO_LENGTH_MISMATCH);
    STORAGE_PROPERTY_QUERY query;
    std::memcpy(&query, buffer, sizeof(query));
    std::optional<std::vector<UCHAR>> descriptor = descriptorFor(lun.disk.identity(), query.PropertyId);
    switch (query.QueryType)
    {
    case PropertyExistsQuery:
        return completeWith(irp, descriptor ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
    case PropertyStandardQuery:
        break;
    case PropertyMaskQuery:
        return completeWith(irp, STATUS_NOT_SUPPORTED);
    default:
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    }
    if (!descriptor)
        return completeWith(irp, STATUS_NOT_SUPPORTED);
    if (outputLength < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return completeWith(irp, STATUS_INFO_LENGTH_MISMATCH);
    ULONG length = std::min<ULONG>(outputLength, static_cast<ULONG>(descriptor->size()));
    std::memcpy(buffer, descriptor->data(), length);
    return completeWith(irp, STATUS_SUCCESS, length);
}

NTSTATUS passThrough(Lun &lun, PIRP irp, ULONG code)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    Request r;
    if (!buffer || !parseRequest(code, IoIs32bitProcess(irp), buffer, inputLength, r))
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    if (outputLength < r.headerSize)
        return completeWith(irp, STATUS_BUFFER_TOO_SMALL);
    if (r.srbDirection == ~0u || r.dataTransferLength > kMaximumTransferLength)
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    if (!r.ata && (r.cdbLength == 0 || r.cdbLength > 16))
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    if (r.ata && r.srbDirection == 0 && r.dataTransferLength)
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    if (!r.ata && r.senseInfoLength &&
        !rangeInside(r.senseInfoOffset, r.senseInfoLength, r.headerSize, outputLength))
        return completeWith(irp, STATUS_INVALID_PARAMETER);
    if (r.dataTransferLength == 0)
        r.srbDirection = 0;

    PUCHAR data = nullptr;
    PMDL mdl = nullptr;
    if (r.dataTransferLength && !r.direct)
    {
        bool inside = true;
        if (r.srbDirection & SRB_FLAGS_DATA_IN)
            inside = rangeInside(r.dataBufferOffset, r.dataTransferLength, r.headerSize, outputLength);
        if (r.srbDirection & SRB_FLAGS_DATA_OUT)
            inside =
                inside && rangeInside(r.dataBufferOffset, r.dataTransferLength, r.headerSize, inputLength);
        if (!inside)
            return completeWith(irp, STATUS_INVALID_PARAMETER);
        data = buffer + r.dataBufferOffset;
    }
    else if (r.dataTransferLength)
    {
        if (!r.dataBuffer || (reinterpret_cast<ULONG_PTR>(r.dataBuffer) & kAlignmentMask))
            return completeWith(irp, STATUS_INVALID_PARAMETER);
        mdl = IoAllocateMdl(r.dataBuffer, r.dataTransferLength, FALSE, FALSE, nullptr);
        if (!mdl)
            return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        NTSTATUS probe = STATUS_SUCCESS;
        __try
        {
            MmProbeAndLockPages(mdl, irp->RequestorMode,
                                (r.srbDirection & SRB_FLAGS_DATA_IN) ? IoWriteAccess : IoReadAccess);
        }
        __except (EXCEPTION_EXECUTE_HANDLER)
        {
            probe = GetExceptionCode();
        }
        if (!NT_SUCCESS(probe))
        {
            IoFreeMdl(mdl);
            return completeWith(irp, probe);
        }
        data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        if (!data)
        {
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
            return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
    }

    auto ctx =
        static_cast<Context *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Context), kPassThroughTag));
    PortRequest *request = ctx ? allocatePortRequest(&lun, irp, &ctx->srb) : nullptr;
    if (!request)
    {
        if (ctx)
            ExFreePoolWithTag(ctx, kPassThroughTag);
        if (mdl)
        {
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        return completeWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    new (ctx) Context();
    ctx->request = r;
    ctx->mdl = mdl;
    ctx->buffer = buffer;
    ctx->outputLength = outputLength;
    PSCSI_REQUEST_BLOCK srb = &ctx->srb;
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->PathId = r.pathId;
    srb->TargetId = r.targetId;
    srb->Lun = r.lun;
    if (r.ata)
    {
        buildAtaCdb(r, srb->Cdb);
        srb->CdbLength = 16;
    }
    else
    {
        std::memcpy(srb->Cdb, r.cdb, r.cdbLength);
        srb->CdbLength = r.cdbLength;
    }
    srb->SrbFlags = r.srbDirection | SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    srb->DataTransferLength = r.dataTransferLength;
    srb->DataBuffer = data;
    srb->SenseInfoBuffer = ctx->sense;
    srb->SenseInfoBufferLength = kInternalSenseLength;
    srb->TimeOutValue = r.timeOutValue;
    srb->OriginalRequest = irp;
    request->data = data;
    request->done = passThroughDone;
    request->context = ctx;
    IoMarkIrpPending(irp);
    lun.submit(request);
    return STATUS_PENDING;
}

NTSTATUS Lun::dispatchDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (removed())
        return completeWith(irp, STATUS_NO_SUCH_DEVICE);
    switch (code)
    {
    case IOCTL_SCSI_GET_ADDRESS: {
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SCSI_ADDRESS))
            return completeWith(irp, STATUS_BUFFER_TOO_SMALL);
        const ScsiAddress &a = disk.identity().address;
        SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), a.port, a.path, a.target, a.lun};
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &address, sizeof(address));
        return completeWith(irp, STATUS_SUCCESS, sizeof(address));
    }
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return queryProperty(*this, irp);
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
        return passThrough(*this, irp, code);
    default:
        return completeWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace plat::storage
