// Blocks for the platform's per-request objects (pool blocks, framework objects and their contexts),
// cached per thread by size class, so a request that allocates and frees on one thread reaches
// neither the heap nor a lock. A thread's surplus and a new thread's first blocks pass through a
// shared depot (locked); blocks larger than the largest class go to the heap each time.
//
// A cached block keeps its first 16 bytes: a freed pool block or framework object still shows its
// dead magic there while it waits for reuse.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat
{

inline constexpr size_t kBlockCacheLargest = 8192;

// 16-byte aligned memory of at least `bytes`, or null.
void *cacheAllocate(size_t bytes);
// Gives back a block of cacheAllocate with the same `bytes`.
void cacheFree(void *block, size_t bytes);

// Blocks the calling thread keeps, for tests.
size_t cachedBlocksOfThread();

} // namespace plat
