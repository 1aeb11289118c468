// The host's side of a connection's ring, the part that needs nothing but the ring itself: taking
// entries out of the client's memory, and the checks an entry must pass before anything of the
// connection is looked up. Kept free of the kernel so the fuzz target can drive it alone.
#pragma once

#include "plat/bridge/protocol.h"

#include <atomic>
#include <cstdint>

namespace plat::bridge
{

class RingReader
{
  public:
    enum class Take
    {
        Empty,
        Entry,
        Broken, // the client's counters cannot be right: the connection ends
    };

    explicit RingReader(wire::RingLayout *ring) : ring_(ring)
    {
    }

    // Copies the next entry out once; what the client writes there afterwards changes nothing. One
    // thread at a time.
    Take next(wire::RingEntry &entry);
    // Whether the client has published an entry not yet taken (a look, without taking it). Any thread,
    // also while another takes.
    bool waiting() const;

  private:
    wire::RingLayout *ring_;
    std::atomic<uint32_t> tail_{0};
};

// The type is one the ring carries, the slot exists, and the buffers lie inside a window of
// `windowSize` bytes without overlapping.
bool entryWellFormed(const wire::RingEntry &entry, uint64_t windowSize);

} // namespace plat::bridge
