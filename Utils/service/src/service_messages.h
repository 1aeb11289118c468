// The checks a pipe message passes: the receiver's on the bytes read, then the worker's on the
// queued copy. Both read nothing beyond the bytes they are given.
#pragma once

#include "quor_info_view.h"

#include <cstddef>

enum class RequestCheck
{
    Accepted,
    InvalidSize,      // fewer than 20 bytes
    InvalidSignature, // magic not "QUOR"
    InvalidLength,    // payload length 0, 112 or above, or beyond the bytes read
};

// The receiver's check of one message read; an accepted one is queued as its first *queued bytes.
RequestCheck CheckRequestMessage(const void *data, size_t bytesRead, size_t *queued);

// The receiver's log line for a refused message.
LPCWSTR RequestCheckLogLine(RequestCheck check);

enum class ServiceMessage
{
    Invalid, // magic not "QUOR" (or shorter than a header and one payload byte)
    NvcStart,
    NvcStartBadLength,
    NvcStartBadText,
    NvcStop,
    NvcStopBadLength,
    NvcStopBadText,
    Unknown,
};

// What the worker makes of one queued message of `size` bytes.
ServiceMessage ClassifyServiceMessage(const void *message, size_t size);

// The worker's log line for a message it drops; NULL for the two it acts on.
LPCWSTR ServiceMessageLogLine(ServiceMessage kind);

// The receiver's check and the worker's classification of the copy it would queue, in one: for
// the fuzz target.
ServiceMessage ReceiveAndClassify(const void *data, size_t bytesRead);
