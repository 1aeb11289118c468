// Fuzzes host request classification: arbitrary SRBs, pass-through buffers of any length in either
// layout, control requests, sense data and device-select edits against arbitrary disks. The buffers
// are heap blocks of exactly their stated size, so AddressSanitizer sees any access outside them;
// the checks below are the promises of classify.h.
#include "classify_fuzz_input.h"
#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr const char *kFuzzerName = "classify_fuzz";

const WDFREQUEST kRequest = reinterpret_cast<WDFREQUEST>(0x5000);

bool isReadOrWrite(USHORT op)
{
    return op == QB_OP_READ || op == QB_OP_WRITE || op == QB_OP_WRITE_FUA;
}

// What every classification promises about its class and record.
void checkCommon(const QB_CLASSIFY_DISK &disk, ULONG cls, const QB_HOST_REQUEST &hr,
                 const QB_CLASSIFY_RESULT &result)
{
    FUZZ_CHECK(cls >= QB_CLASS_PASS_DOWN && cls <= QB_CLASS_INVALIDATE);
    FUZZ_CHECK(result.dispatchClass == cls);
    FUZZ_CHECK(hr.request == kRequest && hr.magic == QB_HOST_REQUEST_MAGIC &&
               hr.status == QB_HOST_STATUS_NEW);
    FUZZ_CHECK(hr.hostRecord == nullptr && hr.pieces == nullptr && hr.vrpArray == nullptr &&
               hr.vrpCount == 0);
    FUZZ_CHECK(hr.vrpIndex == 0);
    switch (cls)
    {
    case QB_CLASS_REFUSED:
        FUZZ_CHECK(result.status == STATUS_INVALID_DEVICE_REQUEST ||
                   result.status == STATUS_INVALID_PARAMETER || result.status == STATUS_BUFFER_TOO_SMALL);
        break;
    case QB_CLASS_NO_BUFFER:
        FUZZ_CHECK(result.status == STATUS_INSUFFICIENT_RESOURCES);
        break;
    default:
        FUZZ_CHECK(result.status == STATUS_SUCCESS);
        break;
    }
    if (!disk.cachingRuns)
        FUZZ_CHECK(cls == QB_CLASS_PASS_DOWN);
    if (cls == QB_CLASS_INVALIDATE)
        FUZZ_CHECK(hr.operation == QB_OP_NONE && hr.destination.disk.slot == disk.slot);
    if (cls != QB_CLASS_CACHE && cls != QB_CLASS_SHUTDOWN)
        return;
    if (hr.operation == QB_OP_CONTROL)
        return;
    FUZZ_CHECK(hr.operation >= QB_OP_READ && hr.operation <= QB_OP_FLUSH);
    const QB_DESCRIPTOR &diskSide = hr.operation == QB_OP_READ ? hr.source : hr.destination;
    FUZZ_CHECK(diskSide.disk.slot == disk.slot);
    if (hr.operation == QB_OP_FLUSH)
    {
        FUZZ_CHECK(diskSide.disk.blockAddress == 0 && diskSide.disk.blockCount == 0);
        return;
    }
    // A cache read or write: a non-zero range inside the disk, exactly its blocks in the buffer.
    ULONGLONG first = diskSide.disk.blockAddress;
    ULONG count = diskSide.disk.blockCount;
    FUZZ_CHECK(count != 0 && disk.blockSize != 0);
    FUZZ_CHECK(count <= disk.capacityBlocks && first <= disk.capacityBlocks - count);
    const QB_DESCRIPTOR &memory = hr.operation == QB_OP_READ ? hr.destination : hr.source;
    FUZZ_CHECK(memory.memory.kind == QB_MEMORY_REQUEST && memory.memory.address == 0);
    FUZZ_CHECK(memory.memory.request == kRequest);
    FUZZ_CHECK(ULONGLONG(count) * disk.blockSize == memory.memory.length);
}

// A command that can change the disk never passes down without the cache dropping the disk's lines.
void checkNoSilentWrite(ULONG cls, const QB_COMMAND &command)
{
    if (cls != QB_CLASS_PASS_DOWN)
        return;
    FUZZ_CHECK(!command.changesData || (isReadOrWrite(command.operation) && command.blockCount == 0));
}

void fuzzSrb(const QB_CLASSIFY_DISK &disk, IO_PRIORITY_HINT hint, const UCHAR *data, size_t size)
{
    SCSI_REQUEST_BLOCK srb{};
    std::memcpy(&srb, data, size < sizeof(srb) ? size : sizeof(srb));
    srb.DataBuffer = srb.SenseInfoBuffer = srb.OriginalRequest = srb.SrbExtension = nullptr;
    srb.NextSrb = nullptr;
    auto copy = std::make_unique<SCSI_REQUEST_BLOCK>(srb); // classification reads only these bytes
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    ULONG cls = classifySrb(&disk, kRequest, hint, copy.get(), &hr, &result);
    checkCommon(disk, cls, hr, result);
    FUZZ_CHECK(std::memcmp(copy.get(), &srb, sizeof(srb)) == 0);
    FUZZ_CHECK(bool(result.bypassLockedQueue) == bool(srb.SrbFlags & SRB_FLAGS_BYPASS_LOCKED_QUEUE));
    if (cls == QB_CLASS_SHUTDOWN)
        FUZZ_CHECK(srb.Function == SRB_FUNCTION_SHUTDOWN && hr.operation == QB_OP_FLUSH);
    if (cls == QB_CLASS_LOCK_QUEUE)
        FUZZ_CHECK(srb.Function == SRB_FUNCTION_LOCK_QUEUE);
    if (cls == QB_CLASS_UNLOCK_QUEUE)
        FUZZ_CHECK(srb.Function == SRB_FUNCTION_UNLOCK_QUEUE);
    if (cls == QB_CLASS_CACHE && isReadOrWrite(hr.operation))
        FUZZ_CHECK(srb.DataTransferLength ==
                   (hr.operation == QB_OP_READ ? hr.destination : hr.source).memory.length);
    if (disk.cachingRuns && srb.Length >= sizeof(srb) && srb.Function == SRB_FUNCTION_EXECUTE_SCSI)
    {
        QB_COMMAND command;
        classifyCdb(srb.Cdb, &command);
        checkNoSilentWrite(cls, command);
    }
}

ULONG structureSize(ULONG code, BOOLEAN is32Bit)
{
    switch (code)
    {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        return is32Bit ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    case IOCTL_ATA_PASS_THROUGH:
    case IOCTL_ATA_PASS_THROUGH_DIRECT:
        return is32Bit ? sizeof(ATA_PASS_THROUGH_EX32) : sizeof(ATA_PASS_THROUGH_EX);
    default:
        return 0;
    }
}

void fuzzPassThrough(const QB_CLASSIFY_DISK &disk, IO_PRIORITY_HINT hint, const fuzzin::Header &header,
                     const UCHAR *data, size_t size)
{
    ULONG code = fuzzin::passThroughCode(header.code);
    ULONG inputLength = header.inputLength;
    ULONG outputLength = header.outputLength;
    size_t bufferSize = inputLength > outputLength ? inputLength : outputLength;
    // Exactly the system buffer's size: one byte more or less read is an AddressSanitizer report.
    std::unique_ptr<UCHAR[]> buffer(bufferSize ? new UCHAR[bufferSize] : nullptr);
    if (bufferSize)
    {
        std::memset(buffer.get(), 0, bufferSize);
        std::memcpy(buffer.get(), data, size < bufferSize ? size : bufferSize);
    }
    std::vector<UCHAR> before(buffer.get(), buffer.get() + bufferSize);

    QB_PASS_THROUGH_INPUT input{};
    input.controlCode = code;
    input.buffer = buffer.get();
    input.inputLength = inputLength;
    input.outputLength = outputLength;
    input.is32Bit = (header.flags & fuzzin::kCaller32) != 0;
    PVOID needBuffer = nullptr;
    ULONG needLength = 0;
    LOCK_OPERATION needOperation = IoReadAccess;
    BOOLEAN needsLock = directBufferLock(&input, &needBuffer, &needLength, &needOperation);
    FUZZ_CHECK(bufferSize == 0 || std::memcmp(before.data(), buffer.get(), bufferSize) == 0);
    if (needsLock)
    {
        FUZZ_CHECK(code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_ATA_PASS_THROUGH_DIRECT);
        FUZZ_CHECK(needBuffer != nullptr && needLength != 0);
        FUZZ_CHECK(needOperation == IoReadAccess || needOperation == IoWriteAccess);
    }
    if ((header.flags & fuzzin::kLockAsNeeded) && needsLock)
    {
        input.locked = TRUE;
        input.lockedBuffer = needBuffer;
        input.lockedLength = needLength;
        input.lockedOperation = needOperation;
    }
    else if (header.flags & fuzzin::kLockAsGiven)
    {
        input.locked = TRUE;
        input.lockedBuffer = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(header.lockedBuffer));
        input.lockedLength = header.lockedLength;
        input.lockedOperation = static_cast<LOCK_OPERATION>(header.lockedOperation % 3);
    }

    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    ULONG cls = classifyPassThrough(&disk, kRequest, hint, &input, &hr, &result);
    checkCommon(disk, cls, hr, result);
    FUZZ_CHECK(bufferSize == 0 || std::memcmp(before.data(), buffer.get(), bufferSize) == 0);
    FUZZ_CHECK(cls != QB_CLASS_SHUTDOWN && cls != QB_CLASS_LOCK_QUEUE && cls != QB_CLASS_UNLOCK_QUEUE);
    if (code == IOCTL_IDE_PASS_THROUGH && disk.cachingRuns)
        FUZZ_CHECK(cls == QB_CLASS_REFUSED);
    ULONG structure = structureSize(code, input.is32Bit);
    if (structure == 0)
        return;
    if (cls == QB_CLASS_CACHE || cls == QB_CLASS_INVALIDATE ||
        (cls == QB_CLASS_PASS_DOWN && disk.cachingRuns))
        FUZZ_CHECK(inputLength >= structure && outputLength >= structure);
    if (disk.cachingRuns && (cls == QB_CLASS_PASS_DOWN || cls == QB_CLASS_CACHE))
    {
        // Decode again to learn what went which way.
        QB_COMMAND command;
        bool ata = code == IOCTL_ATA_PASS_THROUGH || code == IOCTL_ATA_PASS_THROUGH_DIRECT;
        if (ata)
        {
            USHORT flags;
            std::memcpy(&flags, buffer.get() + 2, sizeof(flags));
            size_t previous = input.is32Bit ? offsetof(ATA_PASS_THROUGH_EX32, PreviousTaskFile)
                                            : offsetof(ATA_PASS_THROUGH_EX, PreviousTaskFile);
            classifyAtaTaskFile((flags & ATA_FLAGS_48BIT_COMMAND) ? buffer.get() + previous : nullptr,
                                buffer.get() + previous + 8, &command);
        }
        else
        {
            classifyCdb(buffer.get() + (input.is32Bit ? offsetof(SCSI_PASS_THROUGH32, Cdb)
                                                      : offsetof(SCSI_PASS_THROUGH, Cdb)),
                        &command);
        }
        checkNoSilentWrite(cls, command);
        if (cls == QB_CLASS_CACHE)
            FUZZ_CHECK(command.operation == hr.operation);
    }
    if (cls != QB_CLASS_CACHE || !isReadOrWrite(hr.operation))
    {
        FUZZ_CHECK(result.userLength == 0 || cls == QB_CLASS_REFUSED);
        return;
    }
    ULONG length = (hr.operation == QB_OP_READ ? hr.destination : hr.source).memory.length;
    bool direct = code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_ATA_PASS_THROUGH_DIRECT;
    if (direct)
    {
        // Served only through the lock the operation needs.
        FUZZ_CHECK(needsLock && input.locked);
        FUZZ_CHECK(result.userBuffer == needBuffer && result.userLength == length && length == needLength);
        FUZZ_CHECK(result.lockOperation == (hr.operation == QB_OP_READ ? IoWriteAccess : IoReadAccess));
        FUZZ_CHECK(input.lockedBuffer == needBuffer && input.lockedLength == needLength &&
                   input.lockedOperation == needOperation);
    }
    else
    {
        // The data area lies behind the structure, where its direction puts it.
        ULONG limit = hr.operation == QB_OP_READ ? outputLength : inputLength;
        FUZZ_CHECK(result.userLength == 0);
        FUZZ_CHECK(result.dataOffset >= structure && result.dataOffset <= limit &&
                   length <= limit - result.dataOffset);
    }
    if (result.senseLength)
        FUZZ_CHECK(result.senseOffset >= structure && result.senseOffset <= outputLength &&
                   result.senseLength <= outputLength - result.senseOffset);
}

void fuzzControl(const QB_CLASSIFY_DISK &disk, IO_PRIORITY_HINT hint, const fuzzin::Header &header,
                 const UCHAR *data, size_t size)
{
    ULONG inputLength = header.inputLength % 512;
    ULONG outputLength = header.outputLength % 512;
    std::unique_ptr<UCHAR[]> input(new UCHAR[inputLength + 1]);
    std::unique_ptr<UCHAR[]> output(new UCHAR[outputLength + 1]);
    std::memset(input.get(), 0, inputLength + 1);
    std::memcpy(input.get(), data, size < inputLength ? size : inputLength);
    std::memset(output.get(), 0xC3, outputLength + 1);
    bool noOutput = header.flags & fuzzin::kNoOutput;
    QB_HOST_REQUEST hr;
    QB_CLASSIFY_RESULT result;
    ULONG cls =
        classifyControl(disk.cachingRuns, kRequest, hint, header.code, inputLength ? input.get() : nullptr,
                        inputLength, noOutput ? nullptr : output.get(), outputLength, &hr, &result);
    checkCommon(disk, cls, hr, result);
    for (ULONG i = 0; i <= outputLength; ++i)
        FUZZ_CHECK(output[i] == 0xC3);
    if (!disk.cachingRuns)
        return;
    if (noOutput)
    {
        FUZZ_CHECK(cls == QB_CLASS_NO_BUFFER);
        return;
    }
    FUZZ_CHECK(cls == QB_CLASS_CACHE && hr.operation == QB_OP_CONTROL);
    FUZZ_CHECK(hr.source.control.controlCode == header.code && hr.source.control.kind == QB_MEMORY_NONE);
    ULONG copied = inputLength > QB_CONTROL_HEADER_SIZE ? inputLength - QB_CONTROL_HEADER_SIZE : 0;
    for (ULONG i = 0; i < QB_CONTROL_PARAMETER_BYTES; ++i)
        FUZZ_CHECK(hr.source.control.parameters[i] == (i < copied ? input[QB_CONTROL_HEADER_SIZE + i] : 0));
    const QB_MEMORY_DESCRIPTOR &out = hr.destination.memory;
    if (outputLength > QB_CONTROL_HEADER_SIZE)
    {
        FUZZ_CHECK(out.kind == QB_MEMORY_KERNEL);
        FUZZ_CHECK(out.address == reinterpret_cast<ULONG_PTR>(output.get() + QB_CONTROL_HEADER_SIZE));
        FUZZ_CHECK(out.length == outputLength - QB_CONTROL_HEADER_SIZE);
    }
    else
    {
        FUZZ_CHECK(out.kind == QB_MEMORY_NONE && out.length == 0);
    }
}

void fuzzSenseAndDeviceSelect(const QB_CLASSIFY_DISK &disk, const fuzzin::Header &header, const UCHAR *data,
                              size_t size)
{
    std::unique_ptr<UCHAR[]> sense(size ? new UCHAR[size] : nullptr);
    if (size)
        std::memcpy(sense.get(), data, size);
    ULONG length = ULONG(size);
    BOOLEAN valid = isSenseDataValid(sense.get(), length);
    UCHAR status = senseSrbStatus(sense.get(), length);
    FUZZ_CHECK(status == (valid ? (SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID) : SRB_STATUS_ERROR));
    if (valid)
        FUZZ_CHECK(size >= 2 && (sense[0] & 0x7F) >= 0x70 && (sense[0] & 0x7F) <= 0x73);

    // The same bytes as an IDE or ATA pass-through input: at most bit 4 of one byte goes.
    ULONG code = fuzzin::passThroughCode(header.code);
    ULONG inputLength = header.inputLength < size ? header.inputLength : ULONG(size);
    std::vector<UCHAR> before(sense.get(), sense.get() + size);
    BOOLEAN is32Bit = (header.flags & fuzzin::kCaller32) != 0;
    BOOLEAN cleared = applyDeviceSelect(code, sense.get(), inputLength, is32Bit, disk.Value, disk.kind);
    size_t at = code == IOCTL_IDE_PASS_THROUGH ? 0
                : is32Bit                      ? offsetof(ATA_PASS_THROUGH_EX32, CurrentTaskFile)
                                               : offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile);
    for (size_t i = 0; i < size; ++i)
    {
        if (cleared && i == at + ATA_TASKFILE_DEVICE_HEAD)
            FUZZ_CHECK(sense[i] == (before[i] & ~0x10) && before[i] != sense[i]);
        else
            FUZZ_CHECK(sense[i] == before[i]);
    }
    if (cleared)
    {
        FUZZ_CHECK(!(disk.Value & QB_VALUE_KEEP_ATA_DEVICE) && disk.kind == 'A');
        FUZZ_CHECK(code == IOCTL_IDE_PASS_THROUGH || code == IOCTL_ATA_PASS_THROUGH ||
                   code == IOCTL_ATA_PASS_THROUGH_DIRECT);
        FUZZ_CHECK(isDeviceSelectCommand(sense.get() + at));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    fuzzin::Header header{};
    if (size < sizeof(header))
        return 0;
    std::memcpy(&header, bytes, sizeof(header));
    const UCHAR *data = bytes + sizeof(header);
    size_t dataSize = size - sizeof(header);

    QB_CLASSIFY_DISK disk{};
    disk.cachingRuns = (header.flags & fuzzin::kRunning) != 0;
    disk.slot = header.slot;
    disk.kind = header.kind;
    disk.Value = header.Value;
    disk.blockSize = header.blockSize;
    disk.capacityBlocks = header.capacity;
    auto hint = static_cast<IO_PRIORITY_HINT>(header.hint % 8);

    switch (header.mode % fuzzin::kModes)
    {
    case fuzzin::kSrb:
        fuzzSrb(disk, hint, data, dataSize);
        break;
    case fuzzin::kPassThrough:
        fuzzPassThrough(disk, hint, header, data, dataSize);
        break;
    case fuzzin::kControl:
        fuzzControl(disk, hint, header, data, dataSize);
        break;
    default:
        fuzzSenseAndDeviceSelect(disk, header, data, dataSize);
        break;
    }
    return 0;
}
