// Heap allocations, mutex acquisitions and the platform's spin lock acquisitions of the whole process
// between start and stop (every thread, every library), for the per-request figures of a benchmark.
#pragma once

#include <cstdint>

namespace pelbench
{
struct CallCounts
{
    uint64_t allocations = 0;
    uint64_t locks = 0;
    uint64_t spinLocks = 0; // KeAcquireSpinLock and its kin, the cancel spin lock among them
};
void startCounting();
CallCounts stopCounting();
} // namespace pelbench
