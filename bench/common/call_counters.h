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
    uint64_t spinLocks =
        0; // KeAcquireSpinLock and its kin, the cancel spin lock and successful tries among them
    uint64_t frameworkSpinLocks = 0; // WdfSpinLockAcquire (each also one of spinLocks)
    uint64_t engineFlags = 0;        // the engine's spin flag, as counted through countEngineFlag
};
void startCounting();
CallCounts stopCounting();
// One acquisition of the engine's spin flag, from a benchmark's wrapper of the engine's environment.
void countEngineFlag();
} // namespace pelbench
