// The host's ring reader over ring memory a client filled as it liked, and changes between takes:
// every entry it passes names a slot that exists and buffers inside the window, and nothing it does
// reads or writes outside the ring and the window.
#include "ring_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace wire = plat::bridge::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly the ring's length on the heap, so a read past it is caught.
    auto ring = std::make_unique<wire::RingLayout>();
    size_t used = std::min(size, sizeof(wire::RingLayout));
    std::memcpy(ring.get(), data, used);
    data += used;
    size -= used;
    constexpr uint64_t kWindow = 64 << 10;
    auto window = std::make_unique<uint8_t[]>(kWindow);

    plat::bridge::RingReader reader(ring.get());
    for (int take = 0; take < 4 * int(wire::kRingSlots); ++take)
    {
        wire::RingEntry entry;
        plat::bridge::RingReader::Take took = reader.next(entry);
        if (took == plat::bridge::RingReader::Take::Broken)
            break;
        if (took == plat::bridge::RingReader::Take::Entry && plat::bridge::entryWellFormed(entry, kWindow))
        {
            if (entry.slot >= wire::kRingSlots || entry.request == 0)
                std::abort();
            auto type = static_cast<wire::Type>(entry.type);
            uint32_t input = type == wire::Type::Read ? 0 : entry.inputLength;
            uint32_t output = type == wire::Type::Write ? 0 : entry.outputLength;
            // What the host's request then reads and writes of the window.
            std::memset(window.get() + entry.inputOffset, 1, input);
            std::memset(window.get() + entry.outputOffset, 2, output);
            ring->slots[entry.slot].state = wire::kSlotDone;
        }
        // The client writes on meanwhile: the next bytes of the input land at an offset they name.
        if (size >= 3)
        {
            size_t at = (size_t(data[0]) << 8 | data[1]) % sizeof(wire::RingLayout);
            reinterpret_cast<uint8_t *>(ring.get())[at] = data[2];
            data += 3;
            size -= 3;
        }
    }
    return 0;
}
