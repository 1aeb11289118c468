// Fuzzes the service's pipe messages: the receiver's check of the bytes read (up to the 128 a read
// takes) and the worker's reading of the copy it would queue, as one function. The input is a heap
// block of exactly its size and the queued copy one of exactly the queued size, so AddressSanitizer
// sees any read beyond either; the checks below are the promises of service_messages.h.
#include "service_messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void check(bool condition, const char *what)
{
    if (!condition)
    {
        std::fprintf(stderr, "message_fuzz: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    size_t bytesRead = size < QUOR_SVC_MSG_MAX ? size : QUOR_SVC_MSG_MAX;
    std::vector<unsigned char> read(data, data + bytesRead);
    size_t queued = 0;
    RequestCheck verdict = CheckRequestMessage(read.data(), read.size(), &queued);
    ServiceMessage kind = ReceiveAndClassify(read.data(), read.size());
    if (verdict != RequestCheck::Accepted)
    {
        check(kind == ServiceMessage::Invalid, "a refused message was classified");
        return 0;
    }
    check(queued >= sizeof(QUOR_SVC_MSG_HEADER) + 1 && queued <= bytesRead,
          "queued size outside what arrived");
    QUOR_SVC_MSG_HEADER header;
    std::memcpy(&header, read.data(), sizeof(header));
    check(header.length >= 1 && header.length <= 111, "accepted length out of range");
    check(queued == sizeof(header) + header.length, "queued size is not 16 + length");
    check(kind != ServiceMessage::Invalid, "an accepted message lost its signature");
    if (kind == ServiceMessage::NvcStart)
        check(header.length == 10 && std::memcmp(read.data() + 16, "1NVCSTART", 10) == 0, "false start");
    if (kind == ServiceMessage::NvcStop)
        check(header.length == 9 && std::memcmp(read.data() + 16, "2NVCSTOP", 9) == 0, "false stop");
    return 0;
}
