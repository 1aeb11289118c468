/*
 * Decodes the control device's requests and builds some of the answers in place, in the buffer
 * that carried the request. decodeControlRequest sorts a code by its device type, has
 * checkIoctlHeader verify the buffer, then checks the length for that code and returns a decision
 * that tells the dispatcher which action to run. A malformed request ends in one of two ways: a
 * failing NTSTATUS with no data, or a successful completion whose status word carries the error.
 * fillDriverInfo and readTraceSnapshot write their records later and repeat their own
 * minimum-length checks. No state is kept between calls.
 */
#include "control_protocol.h"

#include "byte_access.h"

#include <cstring>

namespace
{

constexpr size_t kHeader = sizeof(QB_IOCTL_HEADER);
constexpr ULONG kControlType = QB_DEVICE_TYPE_CONTROL;
constexpr ULONG kEngineType = QB_DEVICE_TYPE_ENGINE;

// The zeroed decision leaves `information` at 0, so a failed request returns no bytes to the
// client.
QB_CONTROL_DECISION fail(NTSTATUS status)
{
    QB_CONTROL_DECISION d{};
    d.action = QbActionFail;
    d.ntStatus = status;
    return d;
}

// `length` becomes the number of bytes returned to the client, so it must not exceed the buffer;
// the callers here pass the checked request length, or 0 for the no-op.
QB_CONTROL_DECISION act(QB_CONTROL_ACTION action, size_t length)
{
    QB_CONTROL_DECISION d{};
    d.action = action;
    d.ntStatus = STATUS_SUCCESS;
    d.information = length;
    return d;
}

// Puts the error in the buffer and still completes with success, because a failed completion would
// return no data and the client would not see the status word. The header check must have passed
// first, since the write relies on a whole header being there.
QB_CONTROL_DECISION answer(PUCHAR buffer, size_t length, ULONG statusWord)
{
    writeU32(buffer + offsetof(QB_IOCTL_HEADER, status), statusWord);
    QB_CONTROL_DECISION d = act(QbActionAnswer, length);
    d.statusWord = statusWord;
    return d;
}

// A request of a fixed length: the action, or status 130 for any other length.
QB_CONTROL_DECISION fixed(QB_CONTROL_ACTION action, PUCHAR buffer, size_t length, size_t expected)
{
    // A longer request is refused just like a shorter one, so an action behind this check can read
    // its whole structure without looking at the length again.
    return length == expected ? act(action, length) : answer(buffer, length, QB_IOCTL_STATUS_INVALID_SIZE);
}

// The copy goes byte by byte, so `offset` needs no alignment. Callers name T explicitly, which
// fixes the width written whatever type the value expression has.
template <class T> VOID put(PUCHAR buffer, size_t offset, T value)
{
    std::memcpy(buffer + offset, &value, sizeof(value));
}

} // namespace

// Gate for every code except the no-op; callers read or write header fields after it returns TRUE.
// The lengths must be equal because the answer overwrites the request in the same buffer.
BOOLEAN checkIoctlHeader(PUCHAR buffer, size_t inputLength, size_t outputLength, BOOLEAN withStatus)
{
    if (!buffer || inputLength != outputLength || inputLength < kHeader)
        return FALSE;
    // The length test above has to come first: the eight signature bytes lie inside the header it
    // guarantees.
    if (std::memcmp(buffer, QB_IOCTL_SIGNATURE, 8) != 0)
        return FALSE;
    // Cleared after the signature matched, so a buffer that is not in this protocol is left
    // untouched.
    if (withStatus)
        writeU32(buffer + offsetof(QB_IOCTL_HEADER, status), 0);
    return TRUE;
}

// Codes that share a record layout share a return. A caller has to treat 0 as "no such code" and
// not as a length to compare with, or an unknown code would pass as an empty request.
size_t engineRequestLength(ULONG code)
{
    switch (code)
    {
    case QB_IOCTL_GET_CONFIG_AND_STATS:
        return sizeof(QB_CONF_AND_STATS_REQUEST);
    case QB_IOCTL_READ_NVC_MAP:
        return sizeof(QB_NVC_MAP_REQUEST);
    case QB_IOCTL_SET_QBR_PARAMETER:
        return sizeof(QB_QBR_PARAMETER_REQUEST);
    case QB_IOCTL_READ_ERROR_LOG:
        return sizeof(QB_ERROR_LOG_REQUEST);
    case QB_IOCTL_GET_COUNTERS:
        return sizeof(QB_COUNTERS_REQUEST);
    case QB_IOCTL_NOTIFY_FIXED_AREA:
        return sizeof(QB_FIXED_AREA_REQUEST);
    case QB_IOCTL_RESIZE_L1:
        return sizeof(QB_RESIZE_REQUEST);
    case QB_IOCTL_FLUSH:
    case QB_IOCTL_BOOT_COMPLETE:
        return sizeof(QB_IOCTL_HEADER);
    case QB_IOCTL_START_WB2WT:
    case QB_IOCTL_FORCE_VOLATILE:
    case QB_IOCTL_CHECK_SLOT:
        return sizeof(QB_SLOT_REQUEST);
    case QB_IOCTL_DUMP_ENGINE:
        return sizeof(QB_ENGINE_DUMP);
    default:
        return 0;
    }
}

QB_CONTROL_DECISION decodeControlRequest(ULONG code, PUCHAR buffer, size_t inputLength, size_t outputLength)
{
    // Accepted before any header check, so this code works with no buffer at all.
    if (code == QB_IOCTL_NOP)
        return act(QbActionNop, 0);
    // The upper 16 bits of a Windows control code hold the device type; for example 0x80012004
    // gives 0x8001.
    const ULONG type = code >> 16;
    const size_t length = inputLength;
    if (type == kEngineType)
    {
        if (!checkIoctlHeader(buffer, inputLength, outputLength, TRUE))
            return fail(STATUS_INVALID_DEVICE_REQUEST);
        // The length is not matched to the code here; engineRequestLength supplies the value for
        // that check.
        return act(QbActionEngine, length);
    }
    if (type != kControlType)
        return fail(STATUS_INVALID_DEVICE_REQUEST);

    // Codes whose header keeps its status word: the driver information puts its version there, the
    // devices list its count.
    const BOOLEAN keepsStatus = code == QB_IOCTL_GET_DRIVER_INFO || code == QB_IOCTL_GET_DEVICES_INFO;
    // This first pass settles which codes are known and checks the header before any field is
    // read. A code added here needs its own case in the second switch too, otherwise it falls into
    // the default there and is handled as the UI finish notification.
    switch (code)
    {
    case QB_IOCTL_WAIT_EVENT:
    case QB_IOCTL_CANCEL_EVENT:
    case QB_IOCTL_GET_DRIVER_INFO:
    case QB_IOCTL_GET_DEVICES_INFO:
    case QB_IOCTL_START:
    case QB_IOCTL_STOP:
    case QB_IOCTL_ADD_DEVICE:
    case QB_IOCTL_REMOVE_DEVICE:
    case QB_IOCTL_READ_TRACE:
    case QB_IOCTL_DUMP_DEVICES:
    case QB_IO_PARAMETER_COMMUNICATION:
    case QB_IOCTL_UI_FINISH_NOTIFY:
        if (!checkIoctlHeader(buffer, inputLength, outputLength, !keepsStatus))
            return fail(STATUS_INVALID_DEVICE_REQUEST);
        break;
    default:
        return fail(STATUS_INVALID_DEVICE_REQUEST);
    }

    switch (code)
    {
    case QB_IOCTL_WAIT_EVENT:
        return fixed(QbActionWaitEvent, buffer, length, sizeof(QB_EVENT_REQUEST));
    case QB_IOCTL_CANCEL_EVENT:
        return fixed(QbActionCancelEvent, buffer, length, sizeof(QB_EVENT_REQUEST));
    case QB_IOCTL_GET_DRIVER_INFO:
        // Short buffers fail with an NTSTATUS here and not with a status word, because that
        // position in the header belongs to the version.
        if (length < QB_DRIVER_INFO_BASE_LENGTH)
            return fail(STATUS_INSUFFICIENT_RESOURCES);
        return act(QbActionDriverInfo, length);
    case QB_IOCTL_GET_DEVICES_INFO: {
        ULONG capacity = readU32(buffer + offsetof(QB_DEVICES_INFO_HEADER, count));
        // Tested against the count as the client sent it: a count larger than the buffer can hold
        // is refused, not reduced. The limit below is applied afterwards and merely caps how many
        // records get written.
        if (length < QB_DEVICES_INFO_LENGTH(capacity))
            return fail(STATUS_INSUFFICIENT_RESOURCES);
        QB_CONTROL_DECISION d = act(QbActionDevicesInfo, length);
        d.capacity = capacity < QB_MAX_DEVICE_RECORDS ? capacity : QB_MAX_DEVICE_RECORDS;
        return d;
    }
    case QB_IOCTL_START:
        return fixed(QbActionStart, buffer, length, sizeof(QB_START_REQUEST));
    case QB_IOCTL_STOP:
        return fixed(QbActionStop, buffer, length, sizeof(QB_IOCTL_HEADER));
    case QB_IOCTL_ADD_DEVICE:
        return fixed(QbActionAddDevice, buffer, length, sizeof(QB_ADD_DEVICE_REQUEST));
    case QB_IOCTL_REMOVE_DEVICE:
        return fixed(QbActionRemoveDevice, buffer, length, sizeof(QB_REMOVE_DEVICE_REQUEST));
    case QB_IOCTL_READ_TRACE:
        // A minimum and not an exact length, since the trace data follows the request structure in
        // the same buffer.
        if (length < sizeof(QB_SNAPSHOT_REQUEST))
            return answer(buffer, length, QB_IOCTL_STATUS_INVALID_SIZE);
        return act(QbActionReadTrace, length);
    case QB_IOCTL_DUMP_DEVICES: {
        if (length < sizeof(QB_DIAG_LIST))
            return answer(buffer, length, QB_IOCTL_STATUS_INVALID_SIZE);
        ULONG capacity = readU32(buffer + offsetof(QB_DIAG_LIST, count));
        // Limited before the length test, unlike the devices list: a client may send a huge count
        // and still succeed if the buffer has room for the maximum number of records.
        if (capacity > QB_DIAG_MAX_RECORDS)
            capacity = QB_DIAG_MAX_RECORDS;
        if (length < QB_DIAG_LIST_LENGTH(capacity))
            return answer(buffer, length, QB_IOCTL_STATUS_INVALID_SIZE);
        QB_CONTROL_DECISION d = act(QbActionDumpDevices, length);
        d.capacity = capacity;
        return d;
    }
    case QB_IO_PARAMETER_COMMUNICATION:
        return fixed(QbActionParameter, buffer, length, sizeof(QB_PARAMETER_REQUEST));
    default: // QB_IOCTL_UI_FINISH_NOTIFY
        return fixed(QbActionUiFinish, buffer, length, sizeof(QB_IOCTL_HEADER));
    }
}

// The order of the tests matters: without automatic start the answer is "stopped" whatever the
// other two arguments say, and the configured L1 size counts only while caching is not running.
ULONG driverCoreStatus(BOOLEAN autoStart, BOOLEAN cachingRuns, ULONG configuredL1Kb)
{
    if (!autoStart)
        return QB_CORE_STATUS_STOPPED;
    if (cachingRuns)
        return QB_CORE_STATUS_STARTED;
    return configuredL1Kb ? QB_CORE_STATUS_DELAYED_L1 : QB_CORE_STATUS_DELAYED;
}

BOOLEAN fillDriverInfo(PUCHAR buffer, size_t length, const QB_DRIVER_STATE *s)
{
    if (!buffer || length < QB_DRIVER_INFO_BASE_LENGTH)
        return FALSE;
    // The bits of Value2 are remapped, not copied. With Value2 = 0x1002, bit 0x2 adds 0x18 and bit
    // 0x1000 adds 0x2, so 0x1A is added to the two constant masks.
    ULONG features = QB_FEATURE_BASE | QB_FEATURE_ALWAYS;
    if (s->Value2 & 0x1)
        features |= 0x1;
    if (s->Value2 & 0x2)
        features |= 0x18;
    if (s->Value2 & 0x1000)
        features |= 0x2;
    if (s->Value2 & 0x4)
        features |= 0x4;
    if (s->Value2 & 0x8)
        features |= 0x20;
    // Compares bits 20 to 23 of Value; 0x00E00000 matches, 0x00F00000 does not.
    if (((s->Value >> 20) & 0xF) == 0xE)
        features |= QB_FEATURE_IDENTIFY_METHOD_E;
    // These three bits tell the client which sections were filled, so their thresholds must stay
    // the same as those of the section blocks below.
    if (length >= QB_DRIVER_INFO_SECTION1_LENGTH)
        features |= QB_FEATURE_SECTION1;
    if (length >= QB_DRIVER_INFO_SECTION2_LENGTH)
        features |= QB_FEATURE_SECTION2;
    if (length >= QB_DRIVER_INFO_SECTION3_LENGTH)
        features |= QB_FEATURE_SECTION3;

    put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, ulDriverVersion), QB_DRIVER_VERSION);
    put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, ulInterfaceVersion), QB_INTERFACE_VERSION);
    put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, ulFeatures), features);
    put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, ulHeaderLength), QB_DRIVER_INFO_HEADER_LENGTH);
    put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, ulCoreStatus), s->coreStatus);

    if (length >= QB_DRIVER_INFO_SECTION1_LENGTH)
    {
        // Clearing the section first gives any field that is not set below a defined zero in place
        // of what the client sent.
        std::memset(buffer + offsetof(QB_DRIVER_INFO, section1Size), 0, QB_DRIVER_INFO_SECTION1_SIZE);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, section1Size), QB_DRIVER_INFO_SECTION1_SIZE);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, section1Number), 1);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, Value), s->Value);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, presentSlots), s->presentSlots);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, attachedSlots), s->attachedSlots);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, engineSlots), s->engineSlots);
    }
    if (length >= QB_DRIVER_INFO_SECTION2_LENGTH)
    {
        // Offset 132 stays as the client sent it.
        const size_t start = offsetof(QB_DRIVER_INFO, section2Size);
        const size_t kept = offsetof(QB_DRIVER_INFO, reserved132);
        std::memset(buffer + start, 0, kept - start);
        // The second clear starts right after the four kept bytes and ends at the section's end:
        // its length is the section size less the bytes from the section start through offset 135.
        std::memset(buffer + kept + 4, 0, start + QB_DRIVER_INFO_SECTION2_SIZE - kept - 4);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, section2Size), QB_DRIVER_INFO_SECTION2_SIZE);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, section2Number), 2);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, Value2), s->Value2);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, engineReported), s->engineReported);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, engineSlots2), s->engineSlots);
        // The size comes from the source array, so the field in the record must be at least as
        // large; the same holds for the pairs below.
        std::memcpy(buffer + offsetof(QB_DRIVER_INFO, requestCounters), s->requestCounters,
                    sizeof(s->requestCounters));
        ULONG special = 0;
        // Bit 31 marks the slot number as valid, which keeps slot 0 apart from "none": 0x80000000
        // gives mask 1, 0x80000003 gives mask 8, and 0 gives 0. A slot of 32 or more gives 0, as
        // shifting a 32-bit value that far is undefined.
        if (s->specialSlotWord & 0x80000000)
        {
            ULONG slot = s->specialSlotWord & 0x7FFFFFFF;
            special = slot < 32 ? 1u << slot : 0;
        }
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, specialSlot), special);
        std::memcpy(buffer + offsetof(QB_DRIVER_INFO, enginePairs), s->enginePairs, sizeof(s->enginePairs));
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, Value4), s->Value4);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, flags_override_bit), s->flags_override_bit);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, flags_override), s->flags_override);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, l1Kb), s->l1Kb);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, Value3), s->Value3);
    }
    if (length >= QB_DRIVER_INFO_SECTION3_LENGTH)
    {
        const size_t start = offsetof(QB_DRIVER_INFO, section3Size);
        // Only a buffer that holds the whole section gets here, so the clear stays within
        // `length`.
        std::memset(buffer + start, 0, QB_DRIVER_INFO_SECTION3_SIZE);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, section3Size), QB_DRIVER_INFO_SECTION3_SIZE);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, section3Number), 3);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, cancelledControlRequests), s->cancelledControlRequests);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, cancelledHostRequests), s->cancelledHostRequests);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, currentL1Kb), s->currentL1Kb);
        put<ULONG>(buffer, offsetof(QB_DRIVER_INFO, delayLeft), s->delayLeft);
    }
    return TRUE;
}

// Works in two steps for the client: a call that offers too little space learns the size needed,
// and a second call offering exactly that size gets the data.
ULONG readTraceSnapshot(PUCHAR buffer, size_t length, const QB_TRACE_RING *ring, const QB_BCD_TIME *now)
{
    // The one exit that leaves the status word unwritten, since the buffer may be too short to
    // hold it.
    if (!buffer || length < sizeof(QB_SNAPSHOT_REQUEST))
        return QB_IOCTL_STATUS_INVALID_SIZE;
    ULONG status;
    const ULONG kind = readU32(buffer + offsetof(QB_SNAPSHOT_REQUEST, kind));
    ULONGLONG need = 0;
    if (kind == QB_SNAPSHOT_KIND_TRACE)
        need = sizeof(QB_TRACE_RING);
    else if (kind == QB_SNAPSHOT_KIND_NO_DATA)
        need = QB_SNAPSHOT_KIND_NO_DATA_SIZE;
    const ULONGLONG offered = readU64(buffer + offsetof(QB_SNAPSHOT_REQUEST, sizeOffered));
    // `need` is still 0 when the kind matched neither known value.
    if (!need)
    {
        status = QB_IOCTL_STATUS_INVALID_PARAMETER;
    }
    else if (offered < need)
    {
        // A size query counts as success; `copied` is left as the client sent it, so the client
        // has to compare the sizes to see that no data came.
        writeU64(buffer + offsetof(QB_SNAPSHOT_REQUEST, sizeNeeded), need);
        status = QB_IOCTL_STATUS_SUCCESS;
    }
    else if (offered > need || length - sizeof(QB_SNAPSHOT_REQUEST) < need)
    {
        // The offered size must match exactly, and the buffer must really have that room behind
        // the request. The subtraction cannot wrap, because the length was checked on entry.
        status = QB_IOCTL_STATUS_INVALID_SIZE;
    }
    else if (kind == QB_SNAPSHOT_KIND_NO_DATA || !ring)
    {
        // The size was right but there is nothing to copy, either for this kind or because no ring
        // exists.
        writeU64(buffer + offsetof(QB_SNAPSHOT_REQUEST, copied), 0);
        status = QB_IOCTL_STATUS_INVALID_STATE;
    }
    else
    {
        // The ring goes directly behind the request structure, into the room checked above. `now`
        // is read on this path alone.
        std::memcpy(buffer + sizeof(QB_SNAPSHOT_REQUEST), ring, sizeof(*ring));
        writeU64(buffer + offsetof(QB_SNAPSHOT_REQUEST, copied), 1);
        writeU64(buffer + offsetof(QB_SNAPSHOT_REQUEST, sizeNeeded), need);
        std::memcpy(buffer + offsetof(QB_SNAPSHOT_REQUEST, time), now, sizeof(*now));
        status = QB_IOCTL_STATUS_SUCCESS;
    }
    writeU32(buffer + offsetof(QB_IOCTL_HEADER, status), status);
    return status;
}

BOOLEAN removeIdentifier(const QB_REMOVE_DEVICE_REQUEST *request, PUSHORT length)
{
    // The upper half of the field is ignored: 0x00010004 counts as 4 bytes. The masked value also
    // fits the 16-bit result, and `*length` is not written when FALSE is returned.
    ULONG bytes = request->identifierLength & 0xFFFF;
    if (bytes > QB_REMOVE_IDENTIFIER_SIZE)
        return FALSE;
    *length = static_cast<USHORT>(bytes);
    return TRUE;
}
