/*
 * Takes entries from a ring shared with the client, trusting only a private tail that is published
 * but never read back, and judges a copied entry by its own fields.
 */
#include "ring_reader.h"

#include <cstring>

namespace plat::bridge
{

RingReader::Take RingReader::next(wire::RingEntry &entry)
{
    uint32_t head = __atomic_load_n(&ring_->header.head, __ATOMIC_ACQUIRE);
    uint32_t tail = tail_.load(std::memory_order_relaxed);
    // Unsigned subtraction below survives counter wrap: head 2 and tail 0xFFFFFFFF still give 3
    // pending.
    if (head == tail)
        return Take::Empty;
    // More published than there are slots: no client that waits for its answers gets there.
    if (head - tail > wire::kRingSlots)
        return Take::Broken;
    // Must precede the release store of the tail, which lets the client reuse the slot.
    std::memcpy(&entry, &ring_->entries[tail % wire::kRingSlots], sizeof(entry));
    tail_.store(++tail);
    __atomic_store_n(&ring_->header.tail, tail, __ATOMIC_RELEASE);
    return Take::Entry;
}

bool RingReader::waiting() const
{
    // An impossible head also counts as waiting, so next() gets to report Broken.
    return __atomic_load_n(&ring_->header.head, __ATOMIC_SEQ_CST) != tail_.load();
}

bool entryWellFormed(const wire::RingEntry &entry, uint64_t windowSize)
{
    auto type = static_cast<wire::Type>(entry.type);
    if (type != wire::Type::Control && type != wire::Type::Read && type != wire::Type::Write)
        return false;
    if (entry.slot >= wire::kRingSlots || entry.request == 0)
        return false;
    // An unused direction has length zero, though its offset must still lie within the window.
    uint64_t input = type == wire::Type::Read ? 0 : entry.inputLength;
    uint64_t output = type == wire::Type::Write ? 0 : entry.outputLength;
    uint64_t inputEnd = uint64_t{entry.inputOffset} + input;
    uint64_t outputEnd = uint64_t{entry.outputOffset} + output;
    if (inputEnd > windowSize || outputEnd > windowSize)
        return false;
    // Ranges are half-open: input 0 to 16 and output 16 to 32 pass, since 16 < 16 is false.
    return !(input && output && entry.inputOffset < outputEnd && entry.outputOffset < inputEnd);
}

} // namespace plat::bridge
