// Pool with tags and tracking. Every block carries a header with its tag, size and allocation
// sequence, and sits on a list, so a leak check can name what was not freed and by which tag.
#include "ntddk.h"
#include "plat/block_cache.h"
#include "plat/faults.h"
#include "plat/fatal.h"
#include "plat/nt/irql.h"
#include "plat/immortal.h"
#include "plat/spin_word.h"
#include "plat/nt/kernel.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace
{
constexpr uint64_t kLiveMagic = 0x504f4f4c4c495645ULL;  // "POOLLIVE"
constexpr uint64_t kFreedMagic = 0x504f4f4c46524545ULL; // "POOLFREE"

struct Shard;

// Magic and tag first: a freed block keeps them while it is held back or cached.
struct alignas(16) BlockHeader
{
    uint64_t magic;
    ULONG tag;
    POOL_TYPE type;
    size_t size;
    uint64_t sequence;
    Shard *shard;
    BlockHeader *prev;
    BlockHeader *next;
};

// A shard's list is taken by its own thread and, now and then, by a thread freeing one of its blocks.
using plat::SpinWord;

// Tag usage as a thread saw it: the thread that allocates or frees counts, so only it writes its
// table; a report adds every thread's figures (a tag's outstanding count may be negative in one).
struct TagSlot
{
    std::atomic<ULONG> tag{0};
    std::atomic<bool> used{false};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> frees{0};
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> bytes{0};
};
constexpr size_t kTagSlots = 128;

// The blocks one thread allocated, and its tag figures. Shards live for the process; a thread that
// ends leaves its shard to the next new thread, blocks and figures included.
struct Shard
{
    SpinWord lock;
    BlockHeader *head = nullptr;
    TagSlot tags[kTagSlots];
    Shard *nextShard = nullptr;
    bool inUse = true;
    bool shared = false; // of threads past their end
};

// Per-thread held-back blocks (small ones): a second free of a recent block finds it marked freed.
constexpr size_t kThreadQuarantine = 256;
constexpr size_t kThreadQuarantineBytes = size_t{1} << 20;
struct ThreadQuarantine
{
    BlockHeader *blocks[kThreadQuarantine] = {};
    size_t sizes[kThreadQuarantine] = {};
    size_t next = 0;
    size_t count = 0;
    size_t bytes = 0;
};

constexpr size_t kQuarantine = 256;

struct Pool
{
    std::mutex lock; // the shard list, tags no shard table has room for, and large held-back blocks
    Shard *shards = nullptr;
    std::map<ULONG, plat::nt::TagUsage> overflow;
    // Large freed blocks wait here; bounded in bytes too, as a few freed buffers of a large
    // transfer would hold gigabytes.
    std::deque<BlockHeader *> quarantine;
    size_t quarantineBytes = 0;
    std::atomic<uint64_t> mark{1};
};
Pool &pool()
{
    return plat::immortal<Pool>();
}

[[gnu::tls_model("initial-exec")]] thread_local Shard *t_shard = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local ThreadQuarantine *t_quarantine = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_exited = false;

void releaseBlockMemory(BlockHeader *header)
{
    plat::cacheFree(header, sizeof(BlockHeader) + header->size);
}

void threadEnds(void *)
{
    if (ThreadQuarantine *q = t_quarantine)
    {
        for (size_t i = 0; i < kThreadQuarantine; ++i)
            if (q->blocks[i])
                plat::cacheFree(q->blocks[i], q->sizes[i]);
        delete q;
        t_quarantine = nullptr;
    }
    if (Shard *shard = t_shard)
    {
        std::lock_guard<std::mutex> guard(pool().lock);
        shard->inUse = false;
    }
    t_shard = nullptr;
    t_exited = true;
}

pthread_key_t exitKey()
{
    static pthread_key_t key = [] {
        pthread_key_t made;
        pthread_key_create(&made, threadEnds);
        return made;
    }();
    return key;
}

// The calling thread's first shard. Threads past their end share one, whose figures go to the
// overflow map.
Shard *attachThreadShard()
{
    std::lock_guard<std::mutex> guard(pool().lock);
    static Shard *ended = nullptr;
    if (t_exited)
    {
        if (!ended)
        {
            ended = new Shard();
            ended->shared = true;
            ended->nextShard = pool().shards;
            pool().shards = ended;
        }
        return ended;
    }
    Shard *shard = nullptr;
    for (Shard *s = pool().shards; s; s = s->nextShard)
        if (!s->inUse && !s->shared)
        {
            shard = s;
            break;
        }
    if (!shard)
    {
        shard = new Shard();
        shard->nextShard = pool().shards;
        pool().shards = shard;
    }
    shard->inUse = true;
    pthread_setspecific(exitKey(), shard);
    t_shard = shard;
    return shard;
}

// The calling thread's shard.
inline Shard *threadShard()
{
    Shard *shard = t_shard;
    return shard ? shard : attachThreadShard();
}

void countOverflow(ULONG tag, bool allocated, size_t bytes);

void countTag(Shard *shard, ULONG tag, bool allocated, size_t bytes)
{
    if (shard->shared)
        return countOverflow(tag, allocated, bytes);
    size_t start = (tag * 0x9E3779B1u) % kTagSlots;
    for (size_t i = 0; i < kTagSlots; ++i)
    {
        TagSlot &slot = shard->tags[(start + i) % kTagSlots];
        bool used = slot.used.load(std::memory_order_relaxed);
        if (used && slot.tag.load(std::memory_order_relaxed) != tag)
            continue;
        if (!used)
        {
            // Only the shard's thread claims slots; readers see the tag before the flag.
            slot.tag.store(tag, std::memory_order_relaxed);
            slot.used.store(true, std::memory_order_release);
        }
        // The shard's thread is the only writer: plain stores, no locked read-modify-write.
        auto add = [](std::atomic<uint64_t> &figure, uint64_t amount) {
            figure.store(figure.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
        };
        if (allocated)
        {
            add(slot.allocations, 1);
            add(slot.blocks, 1);
            add(slot.bytes, bytes);
        }
        else
        {
            add(slot.frees, 1);
            add(slot.blocks, uint64_t(-1));
            add(slot.bytes, uint64_t(0) - bytes);
        }
        return;
    }
    countOverflow(tag, allocated, bytes);
}

void countOverflow(ULONG tag, bool allocated, size_t bytes)
{
    std::lock_guard<std::mutex> guard(pool().lock);
    auto &usage = pool().overflow[tag];
    usage.tag = tag;
    if (allocated)
    {
        ++usage.allocations;
        ++usage.blocksOutstanding;
        usage.bytesOutstanding += bytes;
    }
    else
    {
        ++usage.frees;
        --usage.blocksOutstanding;
        usage.bytesOutstanding -= bytes;
    }
}

bool isPaged(POOL_TYPE type)
{
    return (type & 1) != 0;
}

PVOID allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero, const char *what)
{
    KIRQL irql = plat::nt::detail::currentIrql();
    if (isPaged(type) ? irql > APC_LEVEL : irql > DISPATCH_LEVEL)
        plat::violation("%s of %s pool at IRQL %u", what, isPaged(type) ? "paged" : "non-paged", irql);
    if (plat::Faults::anyArmed() && !NT_SUCCESS(plat::Faults::hit(what, plat::nt::tagName(tag))))
        return nullptr;
    if (bytes > (SIZE_T(1) << 40))
        return nullptr;
    void *memory = plat::cacheAllocate(sizeof(BlockHeader) + bytes);
    if (!memory)
        return nullptr;
    auto header = static_cast<BlockHeader *>(memory);
    header->magic = kLiveMagic;
    header->tag = tag;
    header->type = type;
    header->size = bytes;
    void *body = header + 1;
#ifndef NDEBUG
    // Fresh pool is not zeroed on Windows; in a checking build a recognisable pattern exposes code
    // that assumes it is. A release build leaves whatever the block held.
    std::memset(body, zero ? 0 : 0xCD, bytes);
#else
    if (zero)
        std::memset(body, 0, bytes);
#endif
    header->sequence = pool().mark.load(std::memory_order_acquire);
    Shard *shard = threadShard();
    header->shard = shard;
    shard->lock.lock();
    header->prev = nullptr;
    header->next = shard->head;
    if (shard->head)
        shard->head->prev = header;
    shard->head = header;
    shard->lock.unlock();
    countTag(shard, tag, true, bytes);
    return body;
}

// Holds a freed block back; what leaves the hold goes back for reuse.
void holdBack(BlockHeader *header)
{
    size_t bytes = sizeof(BlockHeader) + header->size;
    if (bytes <= plat::kBlockCacheLargest && !t_exited)
    {
#ifdef NDEBUG
        // Unspoiled, a small block held back would catch nothing: it goes back to the thread's cache
        // warm.
        releaseBlockMemory(header);
        return;
#endif
        if (!t_quarantine)
        {
            t_quarantine = new ThreadQuarantine();
            threadShard(); // registers the thread's end, which empties this hold
        }
        ThreadQuarantine *q = t_quarantine;
        while (q->count && (q->count >= kThreadQuarantine || q->bytes + bytes > kThreadQuarantineBytes))
        {
            size_t oldest = (q->next + kThreadQuarantine - q->count) % kThreadQuarantine;
            plat::cacheFree(q->blocks[oldest], q->sizes[oldest]);
            q->bytes -= q->sizes[oldest];
            q->blocks[oldest] = nullptr;
            --q->count;
        }
        q->blocks[q->next] = header;
        q->sizes[q->next] = bytes;
        q->next = (q->next + 1) % kThreadQuarantine;
        ++q->count;
        q->bytes += bytes;
        return;
    }
    std::vector<BlockHeader *> evicted;
    {
        std::lock_guard<std::mutex> guard(pool().lock);
        Pool &p = pool();
        if (header->size > plat::nt::kPoolQuarantineBytes)
        {
            evicted.push_back(header); // larger than the whole quarantine: back at once
        }
        else
        {
            p.quarantine.push_back(header);
            p.quarantineBytes += header->size;
            while (p.quarantine.size() > kQuarantine || p.quarantineBytes > plat::nt::kPoolQuarantineBytes)
            {
                evicted.push_back(p.quarantine.front());
                p.quarantineBytes -= p.quarantine.front()->size;
                p.quarantine.pop_front();
            }
        }
    }
    for (BlockHeader *block : evicted)
        releaseBlockMemory(block);
}

void release(PVOID block, const ULONG *tag, const char *what)
{
    if (!block)
        plat::violation("%s of a null pointer", what);
    auto header = static_cast<BlockHeader *>(block) - 1;
    if (header->magic == kFreedMagic)
        plat::violation("%s of %p, which was already freed", what, block);
    if (header->magic != kLiveMagic)
        plat::violation("%s of %p, which is not a pool block", what, block);
    if (tag && *tag != header->tag)
        plat::violation("%s of %p with tag '%s'; it was allocated with '%s'", what, block,
                        plat::nt::tagName(*tag).c_str(), plat::nt::tagName(header->tag).c_str());
    KIRQL irql = plat::nt::detail::currentIrql();
    if (isPaged(header->type) ? irql > APC_LEVEL : irql > DISPATCH_LEVEL)
        plat::violation("%s of %s pool at IRQL %u", what, isPaged(header->type) ? "paged" : "non-paged",
                        irql);
    Shard *shard = header->shard;
    shard->lock.lock();
    if (header->prev)
        header->prev->next = header->next;
    else
        shard->head = header->next;
    if (header->next)
        header->next->prev = header->prev;
    shard->lock.unlock();
    countTag(threadShard(), header->tag, false, header->size);
    // Listings read only the header of a listed block, so the body can be spoiled once it is off.
    header->magic = kFreedMagic;
#ifndef NDEBUG
    // A checking build spoils the body so a use after the free shows; a release one spares the cost.
    std::memset(block, 0xDD, header->size);
#endif
    holdBack(header);
}
} // namespace

size_t plat::nt::poolQuarantinedBytes()
{
    std::lock_guard<std::mutex> guard(pool().lock);
    return pool().quarantineBytes;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag)
{
    return allocate(poolType, numberOfBytes, tag, false, "ExAllocatePoolWithTag");
}

PVOID ExAllocatePoolZero(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag)
{
    return allocate(poolType, numberOfBytes, tag, true, "ExAllocatePoolWithTag");
}

PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T numberOfBytes, ULONG tag)
{
    bool paged = (flags & POOL_FLAG_PAGED) != 0;
    bool nonPaged = (flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) != 0;
    if (paged == nonPaged || tag == 0)
        return nullptr;
    return allocate(paged ? PagedPool : NonPagedPoolNx, numberOfBytes, tag,
                    !(flags & POOL_FLAG_UNINITIALIZED), "ExAllocatePoolWithTag");
}

void ExFreePoolWithTag(PVOID block, ULONG tag)
{
    release(block, &tag, "ExFreePoolWithTag");
}

void ExFreePool(PVOID block)
{
    release(block, nullptr, "ExFreePool");
}

namespace plat::nt
{

std::string tagName(ULONG tag)
{
    // Tags are read in memory order: 'iMaQ' in source is shown as "QaMi", as the debugger shows it.
    std::string name(4, ' ');
    for (int i = 0; i < 4; ++i)
    {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        name[i] = (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return name;
}

uint64_t poolSequence()
{
    // A new mark: every block allocated from here on carries a greater one.
    return pool().mark.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<PoolBlock> poolBlocksSince(uint64_t sequence)
{
    std::lock_guard<std::mutex> guard(pool().lock);
    std::vector<PoolBlock> result;
    for (Shard *shard = pool().shards; shard; shard = shard->nextShard)
    {
        shard->lock.lock();
        for (BlockHeader *h = shard->head; h; h = h->next)
            if (h->sequence > sequence)
                result.push_back({h->tag, h->size, h->type, h->sequence});
        shard->lock.unlock();
    }
    return result;
}

std::vector<TagUsage> poolUsage()
{
    std::lock_guard<std::mutex> guard(pool().lock);
    std::map<ULONG, TagUsage> sums = pool().overflow;
    for (Shard *shard = pool().shards; shard; shard = shard->nextShard)
        for (const TagSlot &slot : shard->tags)
        {
            if (!slot.used.load(std::memory_order_acquire))
                continue;
            ULONG tag = slot.tag.load(std::memory_order_relaxed);
            TagUsage &usage = sums[tag];
            usage.tag = tag;
            usage.allocations += slot.allocations.load(std::memory_order_relaxed);
            usage.frees += slot.frees.load(std::memory_order_relaxed);
            usage.blocksOutstanding += slot.blocks.load(std::memory_order_relaxed);
            usage.bytesOutstanding += slot.bytes.load(std::memory_order_relaxed);
        }
    std::vector<TagUsage> result;
    for (auto &[tag, usage] : sums)
        result.push_back(usage);
    return result;
}

} // namespace plat::nt
