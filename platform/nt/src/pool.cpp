// Pool with tags and tracking. Every block carries a header with its tag, size and allocation
// sequence, and sits on a list, so a leak check can name what was not freed and by which tag.
#include "ntddk.h"
#include "plat/faults.h"
#include "plat/fatal.h"
#include "plat/immortal.h"
#include "plat/nt/kernel.h"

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

struct alignas(16) BlockHeader
{
    uint64_t magic;
    ULONG tag;
    POOL_TYPE type;
    size_t size;
    uint64_t sequence;
    BlockHeader *prev;
    BlockHeader *next;
};

constexpr size_t kQuarantine = 256;

struct Pool
{
    std::mutex lock;
    BlockHeader *head = nullptr;
    uint64_t sequence = 0;
    std::map<ULONG, plat::nt::TagUsage> usage;
    // Freed blocks wait here a while before going back to the host heap, so that a second free of
    // a recent block still finds its header marked freed and is reported as what it is.
    // Bounded in bytes too: a few freed buffers of a large transfer would hold gigabytes.
    std::deque<BlockHeader *> quarantine;
    size_t quarantineBytes = 0;
};
Pool &pool()
{
    return plat::immortal<Pool>();
}

bool isPaged(POOL_TYPE type)
{
    return (type & 1) != 0;
}

PVOID allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool zero, const char *what)
{
    KIRQL irql = KeGetCurrentIrql();
    if (isPaged(type) ? irql > APC_LEVEL : irql > DISPATCH_LEVEL)
        plat::violation("%s of %s pool at IRQL %u", what, isPaged(type) ? "paged" : "non-paged", irql);
    if (!NT_SUCCESS(plat::Faults::hit(what, plat::nt::tagName(tag))))
        return nullptr;
    if (bytes > (SIZE_T(1) << 40))
        return nullptr;
    void *memory = std::aligned_alloc(16, (sizeof(BlockHeader) + bytes + 15) & ~SIZE_T(15));
    if (!memory)
        return nullptr;
    auto header = static_cast<BlockHeader *>(memory);
    header->magic = kLiveMagic;
    header->tag = tag;
    header->type = type;
    header->size = bytes;
    void *body = header + 1;
    // Fresh pool is not zeroed on Windows; a recognisable pattern exposes code that assumes it is.
    std::memset(body, zero ? 0 : 0xCD, bytes);
    std::lock_guard<std::mutex> guard(pool().lock);
    header->sequence = ++pool().sequence;
    header->prev = nullptr;
    header->next = pool().head;
    if (pool().head)
        pool().head->prev = header;
    pool().head = header;
    auto &usage = pool().usage[tag];
    usage.tag = tag;
    ++usage.allocations;
    ++usage.blocksOutstanding;
    usage.bytesOutstanding += bytes;
    return body;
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
    KIRQL irql = KeGetCurrentIrql();
    if (isPaged(header->type) ? irql > APC_LEVEL : irql > DISPATCH_LEVEL)
        plat::violation("%s of %s pool at IRQL %u", what, isPaged(header->type) ? "paged" : "non-paged",
                        irql);
    // Listings read only the header of a listed block, so the body can be spoiled before it leaves.
    header->magic = kFreedMagic;
    std::memset(block, 0xDD, header->size);
    std::vector<BlockHeader *> evicted;
    {
        std::lock_guard<std::mutex> guard(pool().lock);
        if (header->prev)
            header->prev->next = header->next;
        else
            pool().head = header->next;
        if (header->next)
            header->next->prev = header->prev;
        auto &usage = pool().usage[header->tag];
        ++usage.frees;
        --usage.blocksOutstanding;
        usage.bytesOutstanding -= header->size;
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
        std::free(block);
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
    std::lock_guard<std::mutex> guard(pool().lock);
    return pool().sequence;
}

std::vector<PoolBlock> poolBlocksSince(uint64_t sequence)
{
    std::lock_guard<std::mutex> guard(pool().lock);
    std::vector<PoolBlock> result;
    for (BlockHeader *h = pool().head; h; h = h->next)
        if (h->sequence > sequence)
            result.push_back({h->tag, h->size, h->type, h->sequence});
    return result;
}

std::vector<TagUsage> poolUsage()
{
    std::lock_guard<std::mutex> guard(pool().lock);
    std::vector<TagUsage> result;
    for (auto &[tag, usage] : pool().usage)
        result.push_back(usage);
    return result;
}

} // namespace plat::nt
