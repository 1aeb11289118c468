#include "plat/block_cache.h"

#include "plat/immortal.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PLAT_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define PLAT_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define PLAT_POISON(address, size) ((void)(address), (void)(size))
#define PLAT_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace plat
{
namespace
{
constexpr size_t kGranule = 64;
constexpr size_t kClasses = kBlockCacheLargest / kGranule;
constexpr size_t kKeep = 16; // the first bytes a cached block leaves alone

// A cached block's link, after the bytes it keeps.
struct Node
{
    Node *next;
    Node *nextChain; // in the depot: the next chain
    size_t length;   // in the depot: the blocks of this chain
};
constexpr size_t kLinkEnd = kKeep + sizeof(Node);
static_assert(kLinkEnd <= kGranule);

Node *nodeOf(void *block)
{
    return reinterpret_cast<Node *>(static_cast<char *>(block) + kKeep);
}
void *blockOf(Node *node)
{
    return reinterpret_cast<char *>(node) - kKeep;
}

size_t classOf(size_t bytes)
{
    return bytes ? (bytes - 1) / kGranule : 0;
}
size_t classBytes(size_t index)
{
    return (index + 1) * kGranule;
}
// Blocks a thread keeps of a class: about 64 KiB, at least 8, at most 128.
size_t capacityOf(size_t index)
{
    size_t blocks = (size_t{64} << 10) / classBytes(index);
    return blocks < 8 ? 8 : blocks > 128 ? 128 : blocks;
}

// Cached blocks are not the caller's: under AddressSanitizer a use after free still reports.
void poison(void *block, size_t index)
{
    PLAT_POISON(static_cast<char *>(block) + kLinkEnd, classBytes(index) - kLinkEnd);
}
void unpoison(void *block, size_t index)
{
    PLAT_UNPOISON(static_cast<char *>(block) + kLinkEnd, classBytes(index) - kLinkEnd);
}

struct Depot
{
    std::mutex lock;
    Node *chains[kClasses] = {};
};
Depot &depot()
{
    return immortal<Depot>();
}

void giveChain(size_t index, Node *first, size_t length)
{
    if (!first)
        return;
    std::lock_guard<std::mutex> guard(depot().lock);
    first->length = length;
    first->nextChain = depot().chains[index];
    depot().chains[index] = first;
}

Node *takeChain(size_t index, size_t *length)
{
    std::lock_guard<std::mutex> guard(depot().lock);
    Node *first = depot().chains[index];
    if (!first)
        return nullptr;
    depot().chains[index] = first->nextChain;
    *length = first->length;
    return first;
}

struct ThreadCache
{
    Node *heads[kClasses];
    size_t counts[kClasses];
};

// Null before a thread's first block and after its exit began (its blocks went to the depot).
[[gnu::tls_model("initial-exec")]] thread_local ThreadCache *t_cache = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_exited = false;

void flushThread(void *cache)
{
    auto self = static_cast<ThreadCache *>(cache);
    for (size_t i = 0; i < kClasses; ++i)
        giveChain(i, self->heads[i], self->counts[i]);
    t_cache = nullptr;
    t_exited = true;
    std::free(self);
}

pthread_key_t exitKey()
{
    static pthread_key_t key = [] {
        pthread_key_t made;
        pthread_key_create(&made, flushThread);
        return made;
    }();
    return key;
}

ThreadCache *threadCache()
{
    if (t_cache || t_exited)
        return t_cache;
    auto made = static_cast<ThreadCache *>(std::calloc(1, sizeof(ThreadCache)));
    if (!made)
        return nullptr;
    pthread_setspecific(exitKey(), made);
    t_cache = made;
    return made;
}
} // namespace

void *cacheAllocate(size_t bytes)
{
    if (bytes > kBlockCacheLargest)
        return std::aligned_alloc(16, (bytes + 15) & ~size_t{15});
    size_t index = classOf(bytes);
    ThreadCache *cache = threadCache();
    if (cache && !cache->heads[index])
    {
        size_t length = 0;
        if (Node *chain = takeChain(index, &length))
        {
            cache->heads[index] = chain;
            cache->counts[index] = length;
        }
    }
    if (cache && cache->heads[index])
    {
        Node *node = cache->heads[index];
        cache->heads[index] = node->next;
        --cache->counts[index];
        void *block = blockOf(node);
        unpoison(block, index);
        return block;
    }
    return std::aligned_alloc(16, classBytes(index));
}

void cacheFree(void *block, size_t bytes)
{
    if (!block)
        return;
    if (bytes > kBlockCacheLargest)
    {
        std::free(block);
        return;
    }
    size_t index = classOf(bytes);
    Node *node = nodeOf(block);
    ThreadCache *cache = threadCache();
    if (!cache)
    {
        node->next = nullptr;
        poison(block, index);
        giveChain(index, node, 1);
        return;
    }
    if (cache->counts[index] >= capacityOf(index))
    {
        giveChain(index, cache->heads[index], cache->counts[index]);
        cache->heads[index] = nullptr;
        cache->counts[index] = 0;
    }
    node->next = cache->heads[index];
    cache->heads[index] = node;
    ++cache->counts[index];
    poison(block, index);
}

size_t cachedBlocksOfThread()
{
    size_t blocks = 0;
    if (ThreadCache *cache = t_cache)
        for (size_t count : cache->counts)
            blocks += count;
    return blocks;
}

} // namespace plat
