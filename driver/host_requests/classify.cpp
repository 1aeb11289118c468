// The pure core of host request classification; see classify.h.
#include "classify.h"

#include <cstring>

namespace
{

constexpr ULONG kAllOnes = 0xFFFFFFFF;

constexpr UCHAR kAtaDevice = ATA_TASKFILE_DEVICE_HEAD;
constexpr UCHAR kAtaCommand = ATA_TASKFILE_COMMAND;
constexpr UCHAR kAtaLbaMode = 0x40;
constexpr UCHAR kAtaDeviceBit = 0x10;

ULONG be16(const UCHAR *p)
{
    return ULONG(p[0]) << 8 | p[1];
}

ULONG be32(const UCHAR *p)
{
    return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3];
}

ULONGLONG be64(const UCHAR *p)
{
    return ULONGLONG(be32(p)) << 32 | be32(p + 4);
}

// Caller buffers carry no alignment promise.
template <typename T> T load(const UCHAR *buffer)
{
    T value;
    std::memcpy(&value, buffer, sizeof(value));
    return value;
}

enum class Direction
{
    None,
    In,  // from the disk into the buffer
    Out, // from the buffer to the disk
    Either,
};

// ---- what a command does to the disk ----

BOOLEAN isDeviceSelectByte(UCHAR command)
{
    switch (command)
    {
    case 0x27: // READ NATIVE MAX ADDRESS EXT
    case 0x2F: // READ LOG EXT
    case 0x47: // READ LOG DMA EXT
    case 0x5B: // the trusted computing commands
    case 0x5C:
    case 0x5D:
    case 0x5E:
    case 0x5F:
    case 0xA1: // IDENTIFY PACKET DEVICE
    case 0xB0: // SMART
    case 0xEC: // IDENTIFY DEVICE
    case 0xF1: // the security commands
    case 0xF2:
    case 0xF3:
    case 0xF4:
    case 0xF5:
    case 0xF6:
    case 0xF8: // READ NATIVE MAX ADDRESS
        return TRUE;
    default:
        return FALSE;
    }
}

// ATA commands that may change the medium's data although the cache does not serve them as writes.
bool ataChangesData(UCHAR command, UCHAR features)
{
    switch (command)
    {
    case 0x06: // DATA SET MANAGEMENT (trim)
    case 0x07: // DATA SET MANAGEMENT XL
    case 0x31: // WRITE SECTORS without retry
    case 0x32: // WRITE LONG
    case 0x33:
    case 0x37: // SET MAX ADDRESS EXT
    case 0x38: // CFA WRITE SECTORS WITHOUT ERASE
    case 0x3A: // WRITE STREAM DMA EXT
    case 0x3B: // WRITE STREAM EXT
    case 0x3C: // WRITE VERIFY
    case 0x3F: // WRITE LOG EXT: the SCT log carries WRITE SAME
    case 0x45: // WRITE UNCORRECTABLE EXT
    case 0x57: // WRITE LOG DMA EXT
    case 0x5B: // trusted non-data and send: a security protocol may erase a range
    case 0x5E:
    case 0x5F:
    case 0x61: // WRITE FPDMA QUEUED
    case 0x63: // NCQ NON-DATA
    case 0x64: // SEND FPDMA QUEUED (trim)
    case 0x9F: // ZAC MANAGEMENT OUT
    case 0xB4: // SANITIZE DEVICE
    case 0xC0: // CFA ERASE SECTORS
    case 0xCB: // WRITE DMA without retry
    case 0xCC: // WRITE DMA QUEUED
    case 0xCD: // CFA WRITE MULTIPLE WITHOUT ERASE
    case 0xF4: // SECURITY ERASE UNIT
    case 0xF9: // SET MAX ADDRESS
        return true;
    case 0xB0:
        return features == 0xD6; // SMART WRITE LOG, the SCT log included
    default:
        return false;
    }
}

// ATA commands known to leave the medium's data alone; anything else tunnelled through a SCSI
// command block counts as a change.
bool ataKeepsData(UCHAR command, UCHAR features)
{
    if (ataChangesData(command, features))
        return false;
    if (isDeviceSelectByte(command))
        return true;
    switch (command)
    {
    case 0x00: // NOP
    case 0x20: // the reads
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x29:
    case 0x60:
    case 0xC4:
    case 0xC8:
    case 0x40: // READ VERIFY SECTORS (EXT)
    case 0x42:
    case 0xE0: // standby and idle
    case 0xE1:
    case 0xE2:
    case 0xE3:
    case 0xE4: // READ BUFFER
    case 0xE5: // CHECK POWER MODE
    case 0xE7: // FLUSH CACHE (EXT)
    case 0xEA:
    case 0xEF: // SET FEATURES
        return true;
    default:
        return false;
    }
}

// SCSI commands other than the cache's reads and writes that may change the medium's data.
bool scsiChangesData(const UCHAR cdb[16])
{
    switch (cdb[0])
    {
    case 0x04: // FORMAT UNIT
    case 0x07: // REASSIGN BLOCKS
    case 0x2C: // ERASE (10)
    case 0x2E: // WRITE AND VERIFY (10)
    case 0x3D: // UPDATE BLOCK
    case 0x3F: // WRITE LONG (10)
    case 0x41: // WRITE SAME (10)
    case 0x42: // UNMAP
    case 0x48: // SANITIZE
    case 0x50: // XDWRITE (10)
    case 0x51: // XPWRITE (10)
    case 0x53: // XDWRITEREAD (10)
    case 0x7F: // variable length: the 32-byte writes
    case 0x80: // XDWRITE EXTENDED (16)
    case 0x83: // third-party copy out: extended copy, write using token
    case 0x89: // COMPARE AND WRITE
    case 0x8B: // ORWRITE (16)
    case 0x8E: // WRITE AND VERIFY (16)
    case 0x93: // WRITE SAME (16)
    case 0x94: // ZBC OUT
    case 0x9A: // WRITE STREAM (16)
    case 0x9C: // WRITE ATOMIC (16)
    case 0x9F: // SERVICE ACTION OUT (16): WRITE LONG (16)
    case 0xAC: // ERASE (12)
    case 0xAE: // WRITE AND VERIFY (12)
    case 0xB5: // SECURITY PROTOCOL OUT
        return true;
    case 0x85: // ATA PASS-THROUGH (16): features 7:0 in byte 4, command in byte 14
        return !ataKeepsData(cdb[14], cdb[4]);
    case 0xA1: // ATA PASS-THROUGH (12): features in byte 3, command in byte 9
        return !ataKeepsData(cdb[9], cdb[3]);
    default:
        return false;
    }
}

// ---- the host request ----

void initRecord(PQB_HOST_REQUEST hostRequest, WDFREQUEST request, UCHAR priority)
{
    std::memset(hostRequest, 0, sizeof(*hostRequest));
    hostRequest->request = request;
    hostRequest->priority = priority;
    hostRequest->status = QB_HOST_STATUS_NEW;
    hostRequest->magic = QB_HOST_REQUEST_MAGIC;
}

void initResult(PQB_CLASSIFY_RESULT result)
{
    std::memset(result, 0, sizeof(*result));
    result->status = STATUS_SUCCESS;
    result->lockOperation = IoReadAccess;
}

void diskDescriptor(QB_DESCRIPTOR *descriptor, ULONGLONG blockAddress, ULONG blockCount, UCHAR slot)
{
    descriptor->disk.blockAddress = blockAddress;
    descriptor->disk.blockCount = blockCount;
    descriptor->disk.slot = slot;
}

void requestBuffer(QB_DESCRIPTOR *descriptor, WDFREQUEST request, ULONG length)
{
    descriptor->memory.address = 0;
    descriptor->memory.request = request;
    descriptor->memory.length = length;
    descriptor->memory.kind = QB_MEMORY_REQUEST;
}

void fillFlush(PQB_HOST_REQUEST hostRequest, UCHAR slot)
{
    hostRequest->operation = QB_OP_FLUSH;
    diskDescriptor(&hostRequest->destination, 0, 0, slot);
    hostRequest->source.memory.kind = QB_MEMORY_NONE; // a flush moves no data
}

void fillCache(PQB_HOST_REQUEST hostRequest, const QB_COMMAND &command, ULONG transferLength, UCHAR slot)
{
    if (command.operation == QB_OP_FLUSH)
        return fillFlush(hostRequest, slot);
    hostRequest->operation = command.operation;
    if (command.operation == QB_OP_READ)
    {
        requestBuffer(&hostRequest->destination, hostRequest->request, transferLength);
        diskDescriptor(&hostRequest->source, command.blockAddress, command.blockCount, slot);
    }
    else
    {
        diskDescriptor(&hostRequest->destination, command.blockAddress, command.blockCount, slot);
        requestBuffer(&hostRequest->source, hostRequest->request, transferLength);
    }
}

// The record names only the disk whose lines go.
ULONG invalidate(PQB_HOST_REQUEST hostRequest, UCHAR slot)
{
    hostRequest->operation = QB_OP_NONE;
    diskDescriptor(&hostRequest->destination, 0, 0, slot);
    hostRequest->source.memory.kind = QB_MEMORY_NONE;
    return QB_CLASS_INVALIDATE;
}

ULONG refuse(PQB_CLASSIFY_RESULT result, NTSTATUS status)
{
    result->status = status;
    return QB_CLASS_REFUSED;
}

ULONG noBuffer(PQB_CLASSIFY_RESULT result)
{
    result->status = STATUS_INSUFFICIENT_RESOURCES;
    return QB_CLASS_NO_BUFFER;
}

bool insideDisk(const QB_CLASSIFY_DISK *disk, const QB_COMMAND &command)
{
    return disk->blockSize != 0 && command.blockCount <= disk->capacityBlocks &&
           command.blockAddress <= disk->capacityBlocks - command.blockCount;
}

// The class of a decoded cache command (operation set) that arrived with this transfer length and
// direction. The checks that refuse come before the ones that pass down, so that a malformed
// request is refused whether or not the cache could have served it.
ULONG decide(const QB_CLASSIFY_DISK *disk, const QB_COMMAND &command, ULONG transferLength,
             Direction direction, PQB_CLASSIFY_RESULT result)
{
    if (command.operation == QB_OP_FLUSH)
        return transferLength == 0 ? QB_CLASS_CACHE : refuse(result, STATUS_INVALID_PARAMETER);
    if (command.blockCount == 0)
        return QB_CLASS_PASS_DOWN; // moves nothing
    if (disk->blockSize != 0 && ULONGLONG(command.blockCount) * disk->blockSize != transferLength)
        return refuse(result, STATUS_INVALID_PARAMETER);
    Direction wanted = command.operation == QB_OP_READ ? Direction::In : Direction::Out;
    if (direction != wanted && direction != Direction::Either)
        return refuse(result, STATUS_INVALID_PARAMETER);
    if (!command.servable || !insideDisk(disk, command))
        return command.changesData ? QB_CLASS_INVALIDATE : QB_CLASS_PASS_DOWN;
    return QB_CLASS_CACHE;
}

// ---- pass-through structures, in the caller's layout ----

// The fields classification reads, whatever the layout. `dataWord` is the buffered data offset, or
// the direct data buffer's address (a 32-bit caller's zero-extended: it is a user address).
struct PassThroughView
{
    ULONG size;
    ULONG length;
    ULONG transferLength;
    ULONGLONG dataWord;
    // SCSI
    ULONG cdbLength;
    ULONG senseLength;
    ULONG senseOffset;
    ULONG dataIn;
    const UCHAR *cdb;
    // ATA
    ULONG ataFlags;
    const UCHAR *previous;
    const UCHAR *current;
};

ULONGLONG dataWordOf(const SCSI_PASS_THROUGH32 &s)
{
    return s.DataBufferOffset;
}
ULONGLONG dataWordOf(const SCSI_PASS_THROUGH_DIRECT32 &s)
{
    return s.DataBuffer;
}
ULONGLONG dataWordOf(const SCSI_PASS_THROUGH &s)
{
    return s.DataBufferOffset;
}
ULONGLONG dataWordOf(const SCSI_PASS_THROUGH_DIRECT &s)
{
    return reinterpret_cast<ULONG_PTR>(s.DataBuffer);
}
ULONGLONG dataWordOf(const ATA_PASS_THROUGH_EX32 &s)
{
    return s.DataBufferOffset;
}
ULONGLONG dataWordOf(const ATA_PASS_THROUGH_DIRECT32 &s)
{
    return s.DataBuffer;
}
ULONGLONG dataWordOf(const ATA_PASS_THROUGH_EX &s)
{
    return s.DataBufferOffset;
}
ULONGLONG dataWordOf(const ATA_PASS_THROUGH_DIRECT &s)
{
    return reinterpret_cast<ULONG_PTR>(s.DataBuffer);
}

// The buffer holds at least sizeof(T) bytes.
template <typename T> PassThroughView viewScsi(const UCHAR *buffer)
{
    T s = load<T>(buffer);
    PassThroughView view{};
    view.size = sizeof(T);
    view.length = s.Length;
    view.transferLength = s.DataTransferLength;
    view.dataWord = dataWordOf(s);
    view.cdbLength = s.CdbLength;
    view.senseLength = s.SenseInfoLength;
    view.senseOffset = s.SenseInfoOffset;
    view.dataIn = s.DataIn;
    view.cdb = buffer + offsetof(T, Cdb);
    return view;
}

template <typename T> PassThroughView viewAta(const UCHAR *buffer)
{
    T s = load<T>(buffer);
    PassThroughView view{};
    view.size = sizeof(T);
    view.length = s.Length;
    view.transferLength = s.DataTransferLength;
    view.dataWord = dataWordOf(s);
    view.ataFlags = s.AtaFlags;
    view.previous = buffer + offsetof(T, PreviousTaskFile);
    view.current = buffer + offsetof(T, CurrentTaskFile);
    return view;
}

ULONG scsiSize(BOOLEAN is32Bit)
{
    return is32Bit ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
}

ULONG ataSize(BOOLEAN is32Bit)
{
    return is32Bit ? sizeof(ATA_PASS_THROUGH_EX32) : sizeof(ATA_PASS_THROUGH_EX);
}

// An area of the system buffer: behind the structure and inside the first `limit` bytes.
bool areaFits(ULONGLONG offset, ULONG length, ULONG structureSize, ULONG limit)
{
    return length == 0 || (offset >= structureSize && offset <= limit && length <= limit - offset);
}

// Buffered data lies where its direction puts it: received data in the output, sent data in the
// input; a transfer of unspecified direction in both.
ULONG dataLimit(Direction direction, const QB_PASS_THROUGH_INPUT *input)
{
    switch (direction)
    {
    case Direction::In:
        return input->outputLength;
    case Direction::Out:
        return input->inputLength;
    default:
        return input->inputLength < input->outputLength ? input->inputLength : input->outputLength;
    }
}

// A pass-through request taken apart: its structure checked against the buffer, its command decoded.
struct ParsedPassThrough
{
    bool ata;
    bool direct;
    PassThroughView view;
    Direction direction;
    QB_COMMAND command;
    bool decoded; // one of the cache's commands
};

// Checks shared by both families: the structure's size field, room for the answer, the data area.
ULONG checkStructure(const QB_PASS_THROUGH_INPUT *input, const ParsedPassThrough &p,
                     PQB_CLASSIFY_RESULT result)
{
    const PassThroughView &view = p.view;
    if (view.length != view.size)
        return refuse(result, STATUS_INVALID_PARAMETER);
    // The completion writes the status fields back into the output.
    if (input->outputLength < view.size)
        return refuse(result, STATUS_BUFFER_TOO_SMALL);
    if (p.direct)
    {
        if (view.transferLength != 0 && view.dataWord == 0)
            return refuse(result, STATUS_INVALID_PARAMETER);
    }
    else if (!areaFits(view.dataWord, view.transferLength, view.size, dataLimit(p.direction, input)))
    {
        return refuse(result, STATUS_INVALID_PARAMETER);
    }
    return 0;
}

ULONG parseScsi(const QB_PASS_THROUGH_INPUT *input, ParsedPassThrough *p, PQB_CLASSIFY_RESULT result)
{
    if (input->inputLength < scsiSize(input->is32Bit))
        return refuse(result, STATUS_INVALID_PARAMETER);
    if (input->is32Bit)
        p->view = p->direct ? viewScsi<SCSI_PASS_THROUGH_DIRECT32>(input->buffer)
                            : viewScsi<SCSI_PASS_THROUGH32>(input->buffer);
    else
        p->view = p->direct ? viewScsi<SCSI_PASS_THROUGH_DIRECT>(input->buffer)
                            : viewScsi<SCSI_PASS_THROUGH>(input->buffer);
    const PassThroughView &view = p->view;
    if (view.cdbLength == 0 || view.cdbLength > 16 || view.dataIn > SCSI_IOCTL_DATA_UNSPECIFIED)
        return refuse(result, STATUS_INVALID_PARAMETER);
    p->direction = view.dataIn == SCSI_IOCTL_DATA_IN    ? Direction::In
                   : view.dataIn == SCSI_IOCTL_DATA_OUT ? Direction::Out
                                                        : Direction::Either;
    if (ULONG cls = checkStructure(input, *p, result))
        return cls;
    if (!areaFits(view.senseOffset, view.senseLength, view.size, input->outputLength))
        return refuse(result, STATUS_INVALID_PARAMETER);
    p->decoded = classifyCdb(view.cdb, &p->command);
    // The disk would see a cut command block.
    if (p->decoded && view.cdbLength < cdbGroupLength(view.cdb[0]))
        return refuse(result, STATUS_INVALID_PARAMETER);
    return 0;
}

ULONG parseAta(const QB_PASS_THROUGH_INPUT *input, ParsedPassThrough *p, PQB_CLASSIFY_RESULT result)
{
    if (input->inputLength < ataSize(input->is32Bit))
        return refuse(result, STATUS_INVALID_PARAMETER);
    if (input->is32Bit)
        p->view = p->direct ? viewAta<ATA_PASS_THROUGH_DIRECT32>(input->buffer)
                            : viewAta<ATA_PASS_THROUGH_EX32>(input->buffer);
    else
        p->view = p->direct ? viewAta<ATA_PASS_THROUGH_DIRECT>(input->buffer)
                            : viewAta<ATA_PASS_THROUGH_EX>(input->buffer);
    const PassThroughView &view = p->view;
    bool in = view.ataFlags & ATA_FLAGS_DATA_IN;
    bool out = view.ataFlags & ATA_FLAGS_DATA_OUT;
    if ((in && out) || (!in && !out && view.transferLength != 0))
        return refuse(result, STATUS_INVALID_PARAMETER);
    p->direction = in ? Direction::In : out ? Direction::Out : Direction::None;
    if (ULONG cls = checkStructure(input, *p, result))
        return cls;
    const UCHAR *previous = (view.ataFlags & ATA_FLAGS_48BIT_COMMAND) ? view.previous : nullptr;
    p->decoded = classifyAtaTaskFile(previous, view.current, &p->command);
    return 0;
}

// 0 when the request was taken apart; otherwise its class, with the status in the result.
ULONG parsePassThrough(const QB_PASS_THROUGH_INPUT *input, ParsedPassThrough *p, PQB_CLASSIFY_RESULT result)
{
    *p = ParsedPassThrough{};
    switch (input->controlCode)
    {
    case IOCTL_SCSI_PASS_THROUGH:
        break;
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        p->direct = true;
        break;
    case IOCTL_ATA_PASS_THROUGH:
        p->ata = true;
        break;
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
        p->ata = p->direct = true;
        break;
    case IOCTL_IDE_PASS_THROUGH:
        return refuse(result, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return QB_CLASS_PASS_DOWN; // no pass-through
    }
    if (!input->buffer && (input->inputLength || input->outputLength))
        return noBuffer(result);
    return p->ata ? parseAta(input, p, result) : parseScsi(input, p, result);
}

// The caller's buffer a direct read or write moves data through, with the access its operation
// needs. False when it moves none.
bool directData(const ParsedPassThrough &p, PVOID *buffer, PULONG length, LOCK_OPERATION *operation)
{
    USHORT op = p.command.operation;
    if (!p.direct || p.view.transferLength == 0 || p.command.blockCount == 0 ||
        (op != QB_OP_READ && op != QB_OP_WRITE && op != QB_OP_WRITE_FUA))
        return false;
    *buffer = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(p.view.dataWord));
    *length = p.view.transferLength;
    *operation = op == QB_OP_READ ? IoWriteAccess : IoReadAccess;
    return true;
}

Direction srbDirection(ULONG srbFlags)
{
    switch (srbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION)
    {
    case SRB_FLAGS_DATA_IN:
        return Direction::In;
    case SRB_FLAGS_DATA_OUT:
        return Direction::Out;
    case SRB_FLAGS_UNSPECIFIED_DIRECTION:
        return Direction::Either;
    default:
        return Direction::None;
    }
}

} // namespace

ULONGLONG capacityInBlocks(ULONGLONG lastLba, ULONG blockSize)
{
    if (blockSize == 0)
        return 0;
    return lastLba == ~0ULL ? lastLba : lastLba + 1;
}

UCHAR priorityCode(IO_PRIORITY_HINT hint, ULONG srbFlags)
{
    UCHAR code;
    switch (hint)
    {
    case IoPriorityVeryLow:
        code = QB_PRIORITY_VERY_LOW;
        break;
    case IoPriorityLow:
        code = QB_PRIORITY_LOW;
        break;
    case IoPriorityHigh:
        code = QB_PRIORITY_HIGH;
        break;
    case IoPriorityCritical:
        code = QB_PRIORITY_CRITICAL;
        break;
    default:
        code = QB_PRIORITY_NORMAL;
        break;
    }
    if (code == QB_PRIORITY_NORMAL && (srbFlags & QB_SRB_FLAG_LOW_PRIORITY))
        code = QB_PRIORITY_LOW;
    if (srbFlags & QB_SRB_FLAG_PAGING)
        code |= QB_PRIORITY_PAGING;
    return code;
}

ULONG cdbGroupLength(UCHAR operationCode)
{
    if (operationCode < 0x20)
        return 6;
    if (operationCode < 0x60)
        return 10;
    if (operationCode >= 0x80 && operationCode < 0xA0)
        return 16;
    if (operationCode >= 0xA0 && operationCode < 0xC0)
        return 12;
    return 0;
}

BOOLEAN classifyCdb(const UCHAR cdb[16], PQB_COMMAND command)
{
    *command = QB_COMMAND{};
    command->servable = TRUE;
    bool fua = cdb[1] & 0x08; // not in the 6-byte commands, where bit 3 is an address bit
    switch (cdb[0])
    {
    case SCSIOP_READ6:
    case SCSIOP_WRITE6:
        command->operation = cdb[0] == SCSIOP_READ6 ? QB_OP_READ : QB_OP_WRITE;
        command->blockAddress = ULONG(cdb[1] & 0x1F) << 16 | be16(cdb + 2);
        command->blockCount = cdb[4] ? cdb[4] : 256;
        break;
    case SCSIOP_READ:
    case SCSIOP_READ12:
    case SCSIOP_READ16:
        command->operation = QB_OP_READ;
        command->servable = !fua; // a forced read is the medium's to answer
        break;
    case SCSIOP_WRITE:
    case SCSIOP_WRITE12:
    case SCSIOP_WRITE16:
        command->operation = fua ? QB_OP_WRITE_FUA : QB_OP_WRITE;
        break;
    case SCSIOP_SYNCHRONIZE_CACHE:
    case SCSIOP_SYNCHRONIZE_CACHE16:
        // Whatever range it names, the whole disk is flushed.
        command->operation = QB_OP_FLUSH;
        command->blockAddress = ~0ULL;
        command->blockCount = kAllOnes;
        return TRUE;
    default:
        command->servable = FALSE;
        command->changesData = scsiChangesData(cdb);
        return FALSE;
    }
    switch (cdb[0])
    {
    case SCSIOP_READ:
    case SCSIOP_WRITE:
        command->blockAddress = be32(cdb + 2);
        command->blockCount = be16(cdb + 7);
        break;
    case SCSIOP_READ12:
    case SCSIOP_WRITE12:
        command->blockAddress = be32(cdb + 2);
        command->blockCount = be32(cdb + 6);
        break;
    case SCSIOP_READ16:
    case SCSIOP_WRITE16:
        command->blockAddress = be64(cdb + 2);
        command->blockCount = be32(cdb + 10);
        break;
    default:
        break;
    }
    command->changesData = command->operation != QB_OP_READ;
    return TRUE;
}

BOOLEAN classifyAtaTaskFile(const UCHAR *previous, const UCHAR current[8], PQB_COMMAND command)
{
    *command = QB_COMMAND{};
    bool ext = false;
    switch (current[kAtaCommand])
    {
    case 0x20: // READ SECTORS
    case 0xC4: // READ MULTIPLE
    case 0xC8: // READ DMA
        command->operation = QB_OP_READ;
        break;
    case 0x24: // READ SECTORS EXT
    case 0x25: // READ DMA EXT
    case 0x26: // READ DMA QUEUED EXT
    case 0x29: // READ MULTIPLE EXT
        command->operation = QB_OP_READ;
        ext = true;
        break;
    case 0x30: // WRITE SECTORS
    case 0xC5: // WRITE MULTIPLE
    case 0xCA: // WRITE DMA
        command->operation = QB_OP_WRITE;
        break;
    case 0x34: // WRITE SECTORS EXT
    case 0x35: // WRITE DMA EXT
    case 0x36: // WRITE DMA QUEUED EXT
    case 0x39: // WRITE MULTIPLE EXT
        command->operation = QB_OP_WRITE;
        ext = true;
        break;
    case 0x3D: // WRITE DMA FUA EXT
    case 0x3E: // WRITE DMA QUEUED FUA EXT
    case 0xCE: // WRITE MULTIPLE FUA EXT
        command->operation = QB_OP_WRITE_FUA;
        ext = true;
        break;
    case 0xE7: // FLUSH CACHE
    case 0xEA: // FLUSH CACHE EXT
        command->operation = QB_OP_FLUSH;
        command->blockAddress = ~0ULL;
        command->blockCount = kAllOnes;
        command->servable = TRUE;
        return TRUE;
    default:
        command->changesData = ataChangesData(current[kAtaCommand], current[ATA_TASKFILE_FEATURES]);
        return FALSE;
    }
    command->changesData = command->operation != QB_OP_READ;
    UCHAR device = current[kAtaDevice];
    ULONG low = ULONG(current[ATA_TASKFILE_LBA_HIGH]) << 16 | ULONG(current[ATA_TASKFILE_LBA_MID]) << 8 |
                current[ATA_TASKFILE_LBA_LOW];
    if (!ext)
    {
        command->blockAddress = ULONGLONG(device & 0x0F) << 24 | low;
        command->blockCount = current[ATA_TASKFILE_SECTOR_COUNT] ? current[ATA_TASKFILE_SECTOR_COUNT] : 256;
        command->servable = (device & kAtaLbaMode) != 0;
        return TRUE;
    }
    static const UCHAR kNoPrevious[8] = {};
    const UCHAR *p = previous ? previous : kNoPrevious;
    ULONG high =
        ULONG(p[ATA_TASKFILE_LBA_HIGH]) << 16 | ULONG(p[ATA_TASKFILE_LBA_MID]) << 8 | p[ATA_TASKFILE_LBA_LOW];
    ULONG count = ULONG(p[ATA_TASKFILE_SECTOR_COUNT]) << 8 | current[ATA_TASKFILE_SECTOR_COUNT];
    command->blockAddress = ULONGLONG(high) << 24 | low;
    command->blockCount = count ? count : 65536;
    // A 48-bit command takes bits 47-24 from the previous registers and ignores the device register's
    // low nibble. A caller that leaves those registers 0 and puts bits 27-24 in the nibble means an
    // address the disk does not read: such a request is never served from the cache.
    command->servable = (device & kAtaLbaMode) != 0 && !(high == 0 && (device & 0x0F) != 0);
    return TRUE;
}

BOOLEAN isDeviceSelectCommand(const UCHAR taskFile[8])
{
    return isDeviceSelectByte(taskFile[kAtaCommand]);
}

BOOLEAN applyDeviceSelect(ULONG controlCode, PUCHAR buffer, ULONG inputLength, BOOLEAN is32Bit, ULONG Value,
                          ULONG kind)
{
    if ((Value & QB_VALUE_KEEP_ATA_DEVICE) || kind != 'A' || !buffer)
        return FALSE;
    size_t offset;
    size_t needed;
    switch (controlCode)
    {
    case IOCTL_IDE_PASS_THROUGH:
        offset = 0; // the register block leads the input
        needed = sizeof(IDEREGS);
        break;
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
        offset = is32Bit ? offsetof(ATA_PASS_THROUGH_EX32, CurrentTaskFile)
                         : offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile);
        needed = ataSize(is32Bit);
        break;
    default:
        return FALSE;
    }
    if (inputLength < needed)
        return FALSE;
    PUCHAR taskFile = buffer + offset;
    if (!isDeviceSelectCommand(taskFile) || !(taskFile[kAtaDevice] & kAtaDeviceBit))
        return FALSE;
    taskFile[kAtaDevice] &= ~kAtaDeviceBit;
    return TRUE;
}

BOOLEAN isSenseDataValid(const UCHAR *sense, ULONG length)
{
    if (!sense || length == 0)
        return FALSE;
    switch (sense[0] & 0x7F)
    {
    case SCSI_SENSE_ERRORCODE_FIXED_CURRENT:
    case SCSI_SENSE_ERRORCODE_FIXED_DEFERRED:
        return length >= 3; // the sense key is in byte 2
    case SCSI_SENSE_ERRORCODE_DESCRIPTOR_CURRENT:
    case SCSI_SENSE_ERRORCODE_DESCRIPTOR_DEFERRED:
        return length >= 2; // the sense key is in byte 1
    default:
        return FALSE;
    }
}

UCHAR senseSrbStatus(const UCHAR *sense, ULONG length)
{
    return SRB_STATUS_ERROR | (isSenseDataValid(sense, length) ? SRB_STATUS_AUTOSENSE_VALID : 0);
}

static ULONG classifySrbClass(const QB_CLASSIFY_DISK *disk, WDFREQUEST request, IO_PRIORITY_HINT hint,
                              const SCSI_REQUEST_BLOCK *srb, PQB_HOST_REQUEST hostRequest,
                              PQB_CLASSIFY_RESULT result)
{
    initResult(result);
    initRecord(hostRequest, request, priorityCode(hint, srb ? srb->SrbFlags : 0));
    if (!srb)
        return QB_CLASS_PASS_DOWN;
    result->bypassLockedQueue = (srb->SrbFlags & SRB_FLAGS_BYPASS_LOCKED_QUEUE) != 0;
    if (!disk->cachingRuns || srb->Length < sizeof(SCSI_REQUEST_BLOCK))
        return QB_CLASS_PASS_DOWN;
    switch (srb->Function)
    {
    case SRB_FUNCTION_EXECUTE_SCSI: {
        QB_COMMAND command;
        if (!classifyCdb(srb->Cdb, &command))
            return command.changesData ? invalidate(hostRequest, disk->slot) : QB_CLASS_PASS_DOWN;
        if (srb->CdbLength < cdbGroupLength(srb->Cdb[0]))
            return refuse(result, STATUS_INVALID_PARAMETER);
        ULONG cls = decide(disk, command, srb->DataTransferLength, srbDirection(srb->SrbFlags), result);
        if (cls == QB_CLASS_INVALIDATE)
            return invalidate(hostRequest, disk->slot);
        if (cls == QB_CLASS_CACHE)
            fillCache(hostRequest, command, srb->DataTransferLength, disk->slot);
        return cls;
    }
    case SRB_FUNCTION_SHUTDOWN:
        fillFlush(hostRequest, disk->slot);
        return QB_CLASS_SHUTDOWN;
    case SRB_FUNCTION_FLUSH:
        fillFlush(hostRequest, disk->slot);
        return QB_CLASS_CACHE;
    case SRB_FUNCTION_LOCK_QUEUE:
        return QB_CLASS_LOCK_QUEUE;
    case SRB_FUNCTION_UNLOCK_QUEUE:
        return QB_CLASS_UNLOCK_QUEUE;
    default:
        return QB_CLASS_PASS_DOWN;
    }
}

BOOLEAN directBufferLock(const QB_PASS_THROUGH_INPUT *input, PVOID *buffer, PULONG length,
                         LOCK_OPERATION *operation)
{
    ParsedPassThrough p;
    QB_CLASSIFY_RESULT ignored;
    if (parsePassThrough(input, &p, &ignored) != 0 || !p.decoded)
        return FALSE;
    Direction wanted = p.command.operation == QB_OP_READ ? Direction::In : Direction::Out;
    if (p.direction != wanted && p.direction != Direction::Either)
        return FALSE; // classification refuses it
    return directData(p, buffer, length, operation);
}

static ULONG classifyPassThroughClass(const QB_CLASSIFY_DISK *disk, WDFREQUEST request, IO_PRIORITY_HINT hint,
                                      const QB_PASS_THROUGH_INPUT *input, PQB_HOST_REQUEST hostRequest,
                                      PQB_CLASSIFY_RESULT result)
{
    initResult(result);
    initRecord(hostRequest, request, priorityCode(hint, 0));
    if (!disk->cachingRuns)
        return QB_CLASS_PASS_DOWN;
    ParsedPassThrough p;
    if (ULONG cls = parsePassThrough(input, &p, result))
        return cls;
    const QB_COMMAND &command = p.command;
    if (!p.decoded)
    {
        if (command.changesData)
            return invalidate(hostRequest, disk->slot);
        if (!p.ata || isDeviceSelectCommand(p.view.current))
            return QB_CLASS_PASS_DOWN;
        return refuse(result, STATUS_INVALID_DEVICE_REQUEST);
    }
    ULONG cls = decide(disk, command, p.view.transferLength, p.direction, result);
    if (cls == QB_CLASS_INVALIDATE)
        return invalidate(hostRequest, disk->slot);
    if (cls != QB_CLASS_CACHE)
        return cls;
    if (directData(p, &result->userBuffer, &result->userLength, &result->lockOperation))
    {
        // Served only through the lock taken for it in the caller's context.
        if (!input->locked)
            return refuse(result, STATUS_INVALID_DEVICE_REQUEST);
        if (input->lockedBuffer != result->userBuffer || input->lockedLength != result->userLength ||
            input->lockedOperation != result->lockOperation)
            return refuse(result, STATUS_INVALID_PARAMETER);
    }
    else if (!p.direct && p.view.transferLength)
    {
        result->dataOffset = static_cast<ULONG>(p.view.dataWord);
    }
    if (!p.ata && p.view.senseLength)
    {
        result->senseOffset = p.view.senseOffset;
        result->senseLength = p.view.senseLength;
    }
    fillCache(hostRequest, command, p.view.transferLength, disk->slot);
    return QB_CLASS_CACHE;
}

static ULONG classifyControlClass(BOOLEAN cachingRuns, WDFREQUEST request, IO_PRIORITY_HINT hint,
                                  ULONG controlCode, const UCHAR *input, ULONG inputLength, PUCHAR output,
                                  ULONG outputLength, PQB_HOST_REQUEST hostRequest,
                                  PQB_CLASSIFY_RESULT result)
{
    initResult(result);
    initRecord(hostRequest, request, priorityCode(hint, 0));
    if (!cachingRuns)
        return QB_CLASS_PASS_DOWN;
    if (!output)
        return noBuffer(result);
    hostRequest->operation = QB_OP_CONTROL;
    QB_MEMORY_DESCRIPTOR &destination = hostRequest->destination.memory;
    if (outputLength > QB_CONTROL_HEADER_SIZE)
    {
        destination.address = reinterpret_cast<ULONG_PTR>(output + QB_CONTROL_HEADER_SIZE);
        destination.length = outputLength - QB_CONTROL_HEADER_SIZE;
        destination.kind = QB_MEMORY_KERNEL;
    }
    else
    {
        destination.kind = QB_MEMORY_NONE;
    }
    QB_CONTROL_SOURCE &source = hostRequest->source.control;
    source.controlCode = controlCode;
    source.kind = QB_MEMORY_NONE;
    if (input && inputLength > QB_CONTROL_HEADER_SIZE)
    {
        ULONG bytes = inputLength - QB_CONTROL_HEADER_SIZE;
        std::memcpy(source.parameters, input + QB_CONTROL_HEADER_SIZE,
                    bytes < QB_CONTROL_PARAMETER_BYTES ? bytes : QB_CONTROL_PARAMETER_BYTES);
    }
    return QB_CLASS_CACHE;
}

ULONG classifySrb(const QB_CLASSIFY_DISK *disk, WDFREQUEST request, IO_PRIORITY_HINT hint,
                  const SCSI_REQUEST_BLOCK *srb, PQB_HOST_REQUEST hostRequest, PQB_CLASSIFY_RESULT result)
{
    ULONG cls = classifySrbClass(disk, request, hint, srb, hostRequest, result);
    result->dispatchClass = cls;
    return cls;
}

ULONG classifyPassThrough(const QB_CLASSIFY_DISK *disk, WDFREQUEST request, IO_PRIORITY_HINT hint,
                          const QB_PASS_THROUGH_INPUT *input, PQB_HOST_REQUEST hostRequest,
                          PQB_CLASSIFY_RESULT result)
{
    ULONG cls = classifyPassThroughClass(disk, request, hint, input, hostRequest, result);
    result->dispatchClass = cls;
    return cls;
}

ULONG classifyControl(BOOLEAN cachingRuns, WDFREQUEST request, IO_PRIORITY_HINT hint, ULONG controlCode,
                      const UCHAR *input, ULONG inputLength, PUCHAR output, ULONG outputLength,
                      PQB_HOST_REQUEST hostRequest, PQB_CLASSIFY_RESULT result)
{
    ULONG cls = classifyControlClass(cachingRuns, request, hint, controlCode, input, inputLength, output,
                                     outputLength, hostRequest, result);
    result->dispatchClass = cls;
    return cls;
}
