/*
 * Decides what a pipe message is, in two stages that share no state. The first stage looks at the
 * raw bytes read and tells how many of them to queue; the second looks at the queued copy and
 * names the command in it. Each result has a log line, or NULL where there is nothing to complain
 * about. ReceiveAndClassify runs both stages in the order the service uses them.
 */
#include "service_messages.h"

#include <cstdlib>
#include <cstring>

// Example: 30 bytes read with a length field of 10 give *queued = 26, and the last 4 bytes are
// dropped. With 15 in the field the message is refused, because only 14 bytes follow the 16-byte
// header. *queued is written only on acceptance.
RequestCheck CheckRequestMessage(const void *data, size_t bytesRead, size_t *queued)
{
    if (bytesRead < sizeof(QUOR_SVC_MSG_HEADER) + 4)
        return RequestCheck::InvalidSize;
    QUOR_SVC_MSG_HEADER header;
    // Copied out because the buffer need not be aligned for the header type.
    std::memcpy(&header, data, sizeof(header));
    if (std::memcmp(header.magic, QUOR_SVC_MSG_MAGIC, 4) != 0)
        return RequestCheck::InvalidSignature;
    // A length beyond what arrived would make the copy read past the message.
    if (header.length == 0 || header.length >= QUOR_SVC_MSG_MAX_PAYLOAD ||
        header.length > bytesRead - sizeof(QUOR_SVC_MSG_HEADER))
        return RequestCheck::InvalidLength;
    *queued = sizeof(QUOR_SVC_MSG_HEADER) + header.length;
    return RequestCheck::Accepted;
}

LPCWSTR RequestCheckLogLine(RequestCheck check)
{
    switch (check)
    {
    case RequestCheck::InvalidSize:
        return L"CRequestReceiver::Run() Invalid data size";
    case RequestCheck::InvalidSignature:
        return L"CRequestReceiver::Run() Invalid signature";
    case RequestCheck::InvalidLength:
        return L"CRequestReceiver::Run() Invalid length";
    default:
        return nullptr;
    }
}

ServiceMessage ClassifyServiceMessage(const void *message, size_t size)
{
    if (size < sizeof(QUOR_SVC_MSG_HEADER) + 1)
        return ServiceMessage::Invalid;
    const auto *bytes = static_cast<const UCHAR *>(message);
    QUOR_SVC_MSG_HEADER header;
    std::memcpy(&header, bytes, sizeof(header));
    if (std::memcmp(header.magic, QUOR_SVC_MSG_MAGIC, 4) != 0)
        return ServiceMessage::Invalid;
    const UCHAR *payload = bytes + sizeof(header);
    size_t available = size - sizeof(header);
    // The available size is tested first, so a length field larger than the copy cannot lead the
    // comparison past its end.
    auto text = [&](const char *expected, size_t length) {
        return available >= length && std::memcmp(payload, expected, length) == 0;
    };
    switch (payload[0])
    {
    case '1':
        // The length counts the text's NUL: nine characters and the terminator. The comparison
        // below includes that NUL too.
        if (header.length != 10)
            return ServiceMessage::NvcStartBadLength;
        return text("1NVCSTART", 10) ? ServiceMessage::NvcStart : ServiceMessage::NvcStartBadText;
    case '2':
        if (header.length != 9)
            return ServiceMessage::NvcStopBadLength;
        return text("2NVCSTOP", 9) ? ServiceMessage::NvcStop : ServiceMessage::NvcStopBadText;
    default:
        return ServiceMessage::Unknown;
    }
}

LPCWSTR ServiceMessageLogLine(ServiceMessage kind)
{
    switch (kind)
    {
    case ServiceMessage::Invalid:
        return L"CWorker.Run():Invalid Message received";
    case ServiceMessage::NvcStartBadLength:
        return L"CWorker.Run():Invalid NVCSTART message length";
    case ServiceMessage::NvcStartBadText:
        return L"CWorker.Run():Failed to enable cache";
    case ServiceMessage::NvcStopBadLength:
        return L"CWorker.Run():Invalid NVCSTOP message length";
    case ServiceMessage::NvcStopBadText:
        return L"CWorker.Run():Invalid NVCSTOP message";
    case ServiceMessage::Unknown:
        return L"CWorker.Run():Unknown message";
    default:
        return nullptr;
    }
}

ServiceMessage ReceiveAndClassify(const void *data, size_t bytesRead)
{
    size_t queued = 0;
    if (bytesRead > QUOR_SVC_MSG_MAX ||
        CheckRequestMessage(data, bytesRead, &queued) != RequestCheck::Accepted)
        return ServiceMessage::Invalid;
    // A copy of exactly the queued size, as the queue holds it, so a read past it is caught.
    void *copy = std::malloc(queued);
    if (!copy)
        return ServiceMessage::Invalid;
    std::memcpy(copy, data, queued);
    ServiceMessage kind = ClassifyServiceMessage(copy, queued);
    std::free(copy);
    return kind;
}
