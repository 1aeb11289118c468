// Fuzzes the control device's request decoding: arbitrary codes with buffers of any length (input
// and output lengths apart or equal), then the record writers for the requests that get that far,
// against an arbitrary snapshot of the driver's values. The buffer is a heap block of exactly the
// larger length, as the I/O manager's system buffer is, so AddressSanitizer sees any access outside
// it; the checks below are the promises of control_protocol.h.
#include "control_protocol.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr const char *kFuzzerName = "control_fuzz";

// The input: this header, then the bytes of the buffer (the rest of the buffer is zero).
struct Input
{
    ULONG code;        // taken as it stands when `pickCode` is 0xFF, else a known code
    UCHAR pickCode;    // index into kCodes
    UCHAR signature;   // bit 0: write the signature over the first bytes; bit 1: a trace request
                       // that offers exactly the ring's size
    USHORT lengthLow;  // the buffer's input length, low part
    UCHAR lengthHigh;  // high part (lengths up to 16 MiB reach the trace copy)
    UCHAR outputDelta; // 0: output length equals input; else output = input + delta - 128
    UCHAR pad[2];
    QB_DRIVER_STATE state;
};

const ULONG kCodes[] = {QB_IOCTL_NOP,
                        QB_IOCTL_WAIT_EVENT,
                        QB_IOCTL_CANCEL_EVENT,
                        QB_IOCTL_GET_DRIVER_INFO,
                        QB_IOCTL_GET_DEVICES_INFO,
                        QB_IOCTL_START,
                        QB_IOCTL_STOP,
                        QB_IOCTL_ADD_DEVICE,
                        QB_IOCTL_REMOVE_DEVICE,
                        QB_IOCTL_READ_TRACE,
                        QB_IOCTL_DUMP_DEVICES,
                        QB_IO_PARAMETER_COMMUNICATION,
                        QB_IOCTL_UI_FINISH_NOTIFY,
                        QB_IOCTL_GET_CONFIG_AND_STATS,
                        QB_IOCTL_READ_NVC_MAP,
                        QB_IOCTL_SET_QBR_PARAMETER,
                        QB_IOCTL_READ_ERROR_LOG,
                        QB_IOCTL_GET_COUNTERS,
                        QB_IOCTL_NOTIFY_FIXED_AREA,
                        QB_IOCTL_RESIZE_L1,
                        QB_IOCTL_FLUSH,
                        QB_IOCTL_BOOT_COMPLETE,
                        QB_IOCTL_START_WB2WT,
                        QB_IOCTL_FORCE_VOLATILE,
                        QB_IOCTL_CHECK_SLOT,
                        QB_IOCTL_DUMP_ENGINE};

bool isStatusWord(ULONG word)
{
    switch (word)
    {
    case QB_IOCTL_STATUS_SUCCESS:
    case QB_IOCTL_STATUS_INVALID_SIZE:
    case QB_IOCTL_STATUS_NO_DEVICE:
    case QB_IOCTL_STATUS_INVALID_STATE:
    case QB_IOCTL_STATUS_INVALID_PARAMETER:
        return true;
    default:
        return false;
    }
}

ULONG statusAt(const UCHAR *buffer)
{
    ULONG word;
    std::memcpy(&word, buffer + 8, sizeof(word));
    return word;
}

QB_TRACE_RING g_ring;

void checkDriverInfo(PUCHAR buffer, size_t length, const std::vector<UCHAR> &before,
                     const QB_DRIVER_STATE &state)
{
    FUZZ_CHECK(fillDriverInfo(buffer, length, &state));
    // Bytes no section covers keep what was sent: behind the last section written, and offset 132.
    size_t covered = QB_DRIVER_INFO_BASE_LENGTH;
    if (length >= QB_DRIVER_INFO_SECTION3_LENGTH)
        covered = offsetof(QB_DRIVER_INFO, section3Size) + QB_DRIVER_INFO_SECTION3_SIZE;
    else if (length >= QB_DRIVER_INFO_SECTION2_LENGTH)
        covered = offsetof(QB_DRIVER_INFO, section2Size) + QB_DRIVER_INFO_SECTION2_SIZE;
    else if (length >= QB_DRIVER_INFO_SECTION1_LENGTH)
        covered = offsetof(QB_DRIVER_INFO, section1Size) + QB_DRIVER_INFO_SECTION1_SIZE;
    FUZZ_CHECK(std::equal(buffer + covered, buffer + length, before.begin() + covered));
    FUZZ_CHECK(std::memcmp(buffer, before.data(), 8) == 0);
    if (length >= QB_DRIVER_INFO_SECTION2_LENGTH)
        FUZZ_CHECK(std::memcmp(buffer + 132, before.data() + 132, 4) == 0);
    ULONG version;
    std::memcpy(&version, buffer + 8, sizeof(version));
    FUZZ_CHECK(version == QB_DRIVER_VERSION);
}

void checkTrace(PUCHAR buffer, size_t length)
{
    ULONG kind;
    ULONGLONG offered;
    std::memcpy(&kind, buffer + offsetof(QB_SNAPSHOT_REQUEST, kind), sizeof(kind));
    std::memcpy(&offered, buffer + offsetof(QB_SNAPSHOT_REQUEST, sizeOffered), sizeof(offered));
    std::vector<UCHAR> data(buffer + 64, buffer + length);
    QB_BCD_TIME now{0x20, 0x26, 0x12, 0x16, 0x09, 0x30, 0x00, 0x00};
    ULONG status = readTraceSnapshot(buffer, length, &g_ring, &now);
    FUZZ_CHECK(status == statusAt(buffer));
    const ULONGLONG need = kind == QB_SNAPSHOT_KIND_TRACE     ? sizeof(QB_TRACE_RING)
                           : kind == QB_SNAPSHOT_KIND_NO_DATA ? QB_SNAPSHOT_KIND_NO_DATA_SIZE
                                                              : 0;
    ULONGLONG needed;
    std::memcpy(&needed, buffer + offsetof(QB_SNAPSHOT_REQUEST, sizeNeeded), sizeof(needed));
    if (!need)
        FUZZ_CHECK(status == QB_IOCTL_STATUS_INVALID_PARAMETER);
    else if (offered < need)
        FUZZ_CHECK(status == QB_IOCTL_STATUS_SUCCESS && needed == need);
    else if (offered > need || length - 64 < need)
        FUZZ_CHECK(status == QB_IOCTL_STATUS_INVALID_SIZE);
    else if (kind == QB_SNAPSHOT_KIND_NO_DATA)
        FUZZ_CHECK(status == QB_IOCTL_STATUS_INVALID_STATE);
    else
        FUZZ_CHECK(status == QB_IOCTL_STATUS_SUCCESS &&
                   std::memcmp(buffer + 64, &g_ring, sizeof(g_ring)) == 0);
    // Data is written only by a copy.
    if (!(kind == QB_SNAPSHOT_KIND_TRACE && offered == need && length - 64 >= need))
        FUZZ_CHECK(std::equal(data.begin(), data.end(), buffer + 64));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < sizeof(Input))
        return 0;
    Input in;
    std::memcpy(&in, data, sizeof(in));
    data += sizeof(in);
    size -= sizeof(in);

    const ULONG code =
        in.pickCode == 0xFF ? in.code : kCodes[in.pickCode % (sizeof(kCodes) / sizeof(kCodes[0]))];
    const size_t inputLength = (size_t(in.lengthHigh) << 16 | in.lengthLow) & 0x3FFFF;
    size_t outputLength = inputLength;
    if (in.outputDelta)
        outputLength = inputLength + in.outputDelta < 128 ? 0 : inputLength + in.outputDelta - 128;
    const size_t length = std::max(inputLength, outputLength);

    // The system buffer: exactly `length` bytes, or none at all.
    std::unique_ptr<UCHAR[]> block(length ? new UCHAR[length] : nullptr);
    PUCHAR buffer = block.get();
    if (length)
    {
        std::memset(buffer, 0, length);
        std::memcpy(buffer, data, std::min(size, length));
        if (in.signature & 1)
            std::memcpy(buffer, QB_IOCTL_SIGNATURE, std::min<size_t>(8, length));
        if ((in.signature & 2) && length >= sizeof(QB_SNAPSHOT_REQUEST))
        {
            ULONGLONG offered = sizeof(QB_TRACE_RING);
            ULONG kind = QB_SNAPSHOT_KIND_TRACE;
            std::memcpy(buffer + offsetof(QB_SNAPSHOT_REQUEST, sizeOffered), &offered, sizeof(offered));
            std::memcpy(buffer + offsetof(QB_SNAPSHOT_REQUEST, kind), &kind, sizeof(kind));
        }
    }
    std::vector<UCHAR> before(buffer, buffer + length);

    QB_CONTROL_DECISION d = decodeControlRequest(code, buffer, inputLength, outputLength);
    switch (d.action)
    {
    case QbActionFail:
        FUZZ_CHECK(d.ntStatus == STATUS_INVALID_DEVICE_REQUEST ||
                   d.ntStatus == STATUS_INSUFFICIENT_RESOURCES);
        FUZZ_CHECK(std::equal(before.begin(), before.end(), buffer));
        return 0;
    case QbActionNop:
        FUZZ_CHECK(code == QB_IOCTL_NOP && d.information == 0);
        return 0;
    default:
        break;
    }
    // Everything beyond a failure passed the header check.
    FUZZ_CHECK(inputLength == outputLength && inputLength >= sizeof(QB_IOCTL_HEADER));
    FUZZ_CHECK(std::memcmp(buffer, QB_IOCTL_SIGNATURE, 8) == 0);
    FUZZ_CHECK(d.information <= length);
    switch (d.action)
    {
    case QbActionAnswer:
        FUZZ_CHECK(d.statusWord == statusAt(buffer) && isStatusWord(d.statusWord));
        FUZZ_CHECK(d.information == length);
        break;
    case QbActionWaitEvent:
    case QbActionCancelEvent:
        FUZZ_CHECK(length == sizeof(QB_EVENT_REQUEST) && statusAt(buffer) == 0);
        break;
    case QbActionDriverInfo:
        FUZZ_CHECK(length >= QB_DRIVER_INFO_BASE_LENGTH);
        checkDriverInfo(buffer, length, before, in.state);
        break;
    case QbActionDevicesInfo:
        FUZZ_CHECK(d.capacity <= QB_MAX_DEVICE_RECORDS && QB_DEVICES_INFO_LENGTH(d.capacity) <= length);
        FUZZ_CHECK(std::equal(before.begin(), before.end(), buffer)); // the count in stays until written
        break;
    case QbActionDumpDevices:
        FUZZ_CHECK(d.capacity <= QB_DIAG_MAX_RECORDS && QB_DIAG_LIST_LENGTH(d.capacity) <= length);
        break;
    case QbActionReadTrace:
        FUZZ_CHECK(length >= sizeof(QB_SNAPSHOT_REQUEST));
        checkTrace(buffer, length);
        break;
    case QbActionRemoveDevice: {
        FUZZ_CHECK(length == sizeof(QB_REMOVE_DEVICE_REQUEST));
        QB_REMOVE_DEVICE_REQUEST request;
        std::memcpy(&request, buffer, sizeof(request));
        USHORT bytes = 0;
        if (removeIdentifier(&request, &bytes))
            FUZZ_CHECK(bytes <= QB_REMOVE_IDENTIFIER_SIZE);
        break;
    }
    case QbActionStart:
        FUZZ_CHECK(length == sizeof(QB_START_REQUEST));
        break;
    case QbActionAddDevice:
        FUZZ_CHECK(length == sizeof(QB_ADD_DEVICE_REQUEST));
        break;
    case QbActionParameter:
        FUZZ_CHECK(length == sizeof(QB_PARAMETER_REQUEST));
        break;
    case QbActionStop:
    case QbActionUiFinish:
        FUZZ_CHECK(length == sizeof(QB_IOCTL_HEADER));
        break;
    case QbActionEngine:
        FUZZ_CHECK((code >> 16) == QB_DEVICE_TYPE_ENGINE && statusAt(buffer) == 0);
        FUZZ_CHECK(engineRequestLength(code) == 0 || engineRequestLength(code) >= sizeof(QB_IOCTL_HEADER));
        break;
    default:
        FUZZ_CHECK(false);
    }
    return 0;
}
