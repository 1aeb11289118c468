// Memory objects. The buffer belongs to the object until it is destroyed (not merely deleted), so a
// reference keeps it valid; a preallocated buffer stays the caller's.
#include "driver.h"

#include "plat/fatal.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace plat::wdf
{
namespace
{
// On x86 the pause instruction marks a spin wait, which saves power and makes leaving the loop
// cheaper; on other processors the function compiles to nothing and the wait simply spins.
void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spare buffers of one size. Its own lock is a spin word: taking and giving back never sleeps, so
// it serves callers at DISPATCH_LEVEL that hold spin locks of their own.
class Lookaside : public Object
{
  public:
    static constexpr Kind kKind = Kind::Lookaside;
    // Spare buffers kept at most; more are given back to the pool.
    static constexpr size_t kDepth = 256;

    Lookaside(size_t size, POOL_TYPE type, ULONG tag, PWDF_OBJECT_ATTRIBUTES memoryAttributes)
        : Object(Kind::Lookaside), size(size), type(type), tag(tag)
    {
        // The attributes are copied, so the caller's structure need not outlive the call. Without
        // any, the initialised default carries the right Size and names no parent or context type.
        if (memoryAttributes)
            this->memoryAttributes = *memoryAttributes;
        else
            WDF_OBJECT_ATTRIBUTES_INIT(&this->memoryAttributes);
        // Room for the full depth is taken now, so that push_back in giveBack() does not
        // reallocate while the spin word is held.
        spare_.reserve(kDepth);
    }

    // A spare buffer refilled with fresh pool's pattern, or a new one; null without memory.
    PVOID take()
    {
        PVOID buffer = nullptr;
        lock();
        if (!spare_.empty())
        {
            buffer = spare_.back();
            spare_.pop_back();
        }
        unlock();
        // The pool is called only after unlock(), so other callers do not spin through an
        // allocation.
        if (!buffer)
            return ExAllocatePoolWithTag(type, size, tag);
        // The buffer has left spare_ and belongs to this caller alone, so it is filled without the
        // lock.
        std::memset(buffer, 0xCD, size);
        return buffer;
    }

    // Keeps the buffer for a later take() or frees it to the pool. With 255 spares the buffer
    // becomes the 256th and is kept; the next one finds size() equal to kDepth and is freed. Once
    // dispose() has closed the list, buffers that come back are freed, since nobody would empty
    // spare_ again.
    void giveBack(PVOID buffer)
    {
        lock();
        bool kept = !closed_ && spare_.size() < kDepth;
        if (kept)
            spare_.push_back(buffer);
        unlock();
        if (!kept)
            ExFreePoolWithTag(buffer, tag);
    }

    const size_t size;
    const POOL_TYPE type;
    const ULONG tag;
    WDF_OBJECT_ATTRIBUTES memoryAttributes;

  protected:
    // Closing and emptying are one step under the lock: a concurrent giveBack() either lands in
    // the vector swapped out here or sees closed_ and frees its buffer itself. The pool calls
    // follow outside the lock.
    void dispose() override
    {
        std::vector<PVOID> spare;
        lock();
        closed_ = true;
        spare.swap(spare_);
        unlock();
        for (PVOID buffer : spare)
            ExFreePoolWithTag(buffer, tag);
    }

  private:
    // While the flag is taken a waiter only reads it, so waiting threads share the cache line
    // instead of pulling it back and forth with writes. The acquire pairs with the release in
    // unlock(), so the next holder sees spare_ as the last one left it. Not recursive: a holder
    // that locks again spins forever.
    void lock()
    {
        while (busy_.test_and_set(std::memory_order_acquire))
            while (busy_.test(std::memory_order_relaxed))
                cpuRelax();
    }
    void unlock()
    {
        busy_.clear(std::memory_order_release);
    }

    // Starts clear without an initialiser, as C++20 defines for atomic_flag.
    std::atomic_flag busy_;
    // Memory objects may still give buffers back after this is set, because their reference keeps
    // the list itself in existence.
    bool closed_ = false;
    std::vector<PVOID> spare_;
};

// A buffer with its size and the way it goes back: to a lookaside list, to the pool, or nowhere
// when it is the caller's.
class Memory : public Object
{
  public:
    static constexpr Kind kKind = Kind::Memory;

    Memory(PVOID buffer, size_t size, POOL_TYPE type, ULONG tag, bool owned)
        : Object(Kind::Memory), buffer(buffer), size(size), type(type), tag(tag), owned(owned)
    {
    }
    // `list` is tested before `owned` because a lookaside buffer has both set and must go back
    // only once. The buffer is given back before the release, as that release may destroy the
    // list.
    ~Memory() override
    {
        if (list)
        {
            list->giveBack(buffer);
            list->release(this, Holder::Framework, "destroying a memory object of a lookaside list");
        }
        else if (owned)
        {
            ExFreePoolWithTag(buffer, tag);
        }
    }

    // For a preallocated buffer the stored type says nothing about the caller's memory, so it
    // counts as not paged.
    bool paged() const
    {
        return owned && (type & 1) != 0;
    }

    PVOID buffer;
    size_t size;
    POOL_TYPE type;
    ULONG tag;
    bool owned;
    Lookaside *list = nullptr; // the buffer goes back there; the list is held until then
};

// The low bit of a POOL_TYPE separates paged from nonpaged pool: PagedPool is 1 and gives true,
// NonPagedPoolNx is 512 and gives false.
bool isPaged(POOL_TYPE type)
{
    return (type & 1) != 0;
}

// Checks the IRQL against the object's own buffer: touching paged memory may fault, which allows
// APC_LEVEL at most. The limit is known only after the look-up, hence this order.
Memory *memoryForCopy(WDFMEMORY handle, const char *call)
{
    Memory *memory = lookup<Memory>(handle, call);
    checkIrql(call, memory->paged() ? APC_LEVEL : DISPATCH_LEVEL);
    return memory;
}

// Compares by subtraction because offset + length could wrap around; the first test keeps the
// subtraction from wrapping too. With a size of 16, offset 12 and length 8 fail as only 4 bytes
// remain, while offset 16 with length 0 passes and copies nothing.
bool inBounds(const Memory *memory, size_t offset, size_t length)
{
    return offset <= memory->size && length <= memory->size - offset;
}
} // namespace
} // namespace plat::wdf

using namespace plat::wdf;

// Both outputs are cleared before the first failure return, so a failed call leaves null in them.
// A missing place for the handle is a violation, a size of 0 only a status.
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                         size_t BufferSize, WDFMEMORY *MemoryHandle, PVOID *Buffer)
{
    checkIrql("WdfMemoryCreate", isPaged(PoolType) ? APC_LEVEL : DISPATCH_LEVEL);
    if (!MemoryHandle)
        plat::violation("WdfMemoryCreate without a place for the handle");
    *MemoryHandle = nullptr;
    if (Buffer)
        *Buffer = nullptr;
    if (BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    Memory *memory = nullptr;
    NTSTATUS status = createObject<Memory>(
        "WdfMemoryCreate", Attributes, ParentRule::DefaultDriver, &memory,
        [&](Memory **made, Object *parent) {
            // The caller's tag wins, then that of the driver at the root of the parent chain, then
            // the framework's own. The object stores the result, as the destructor must free with
            // the same tag.
            Driver *driver = parent ? parent->driver() : nullptr;
            ULONG tag = PoolTag ? PoolTag : driver ? driver->poolTag() : WDF_FRAMEWORK_POOL_TAG;
            PVOID buffer = ExAllocatePoolWithTag(PoolType, BufferSize, tag);
            if (!buffer)
                return STATUS_INSUFFICIENT_RESOURCES;
            *made = new Memory(buffer, BufferSize, PoolType, tag, true);
            return STATUS_SUCCESS;
        });
    if (!NT_SUCCESS(status))
        return status;
    *MemoryHandle = memory->handleAs<WDFMEMORY>();
    if (Buffer)
        *Buffer = memory->buffer;
    return STATUS_SUCCESS;
}

// The caller must keep the buffer valid until the object is destroyed. Pool type and tag are
// fillers: with `owned` false neither the destructor nor paged() uses them, so copies are allowed
// up to DISPATCH_LEVEL.
NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY *MemoryHandle)
{
    checkIrql("WdfMemoryCreatePreallocated", DISPATCH_LEVEL);
    if (!MemoryHandle)
        plat::violation("WdfMemoryCreatePreallocated without a place for the handle");
    *MemoryHandle = nullptr;
    if (!Buffer || BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    Memory *memory = nullptr;
    NTSTATUS status = createObject<Memory>("WdfMemoryCreatePreallocated", Attributes,
                                           ParentRule::DefaultDriver, &memory, [&](Memory **made, Object *) {
                                               *made =
                                                   new Memory(Buffer, BufferSize, NonPagedPoolNx, 0, false);
                                               return STATUS_SUCCESS;
                                           });
    if (NT_SUCCESS(status))
        *MemoryHandle = memory->handleAs<WDFMEMORY>();
    return status;
}

// The new list is empty and allocates no buffer before the first take(), so DISPATCH_LEVEL is
// allowed here even for paged pool.
NTSTATUS WdfLookasideListCreate(PWDF_OBJECT_ATTRIBUTES LookasideAttributes, size_t BufferSize,
                                POOL_TYPE PoolType, PWDF_OBJECT_ATTRIBUTES MemoryAttributes, ULONG PoolTag,
                                WDFLOOKASIDE *LookasideHandle)
{
    checkIrql("WdfLookasideListCreate", DISPATCH_LEVEL);
    if (!LookasideHandle)
        plat::violation("WdfLookasideListCreate without a place for the handle");
    *LookasideHandle = nullptr;
    if (BufferSize == 0)
        return STATUS_INVALID_PARAMETER;
    // Checked before the constructor copies the whole structure into the list.
    if (MemoryAttributes && MemoryAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        return STATUS_INFO_LENGTH_MISMATCH;
    Lookaside *list = nullptr;
    NTSTATUS status = createObject<Lookaside>(
        "WdfLookasideListCreate", LookasideAttributes, ParentRule::DefaultDriver, &list,
        [&](Lookaside **made, Object *parent) {
            Driver *driver = parent ? parent->driver() : nullptr;
            ULONG tag = PoolTag ? PoolTag : driver ? driver->poolTag() : WDF_FRAMEWORK_POOL_TAG;
            *made = new Lookaside(BufferSize, PoolType, tag, MemoryAttributes);
            return STATUS_SUCCESS;
        });
    if (NT_SUCCESS(status))
        *LookasideHandle = list->handleAs<WDFLOOKASIDE>();
    return status;
}

NTSTATUS WdfMemoryCreateFromLookaside(WDFLOOKASIDE LookasideHandle, WDFMEMORY *MemoryHandle)
{
    Lookaside *list = lookup<Lookaside>(LookasideHandle, "WdfMemoryCreateFromLookaside");
    checkIrql("WdfMemoryCreateFromLookaside", isPaged(list->type) ? APC_LEVEL : DISPATCH_LEVEL);
    if (!MemoryHandle)
        plat::violation("WdfMemoryCreateFromLookaside without a place for the handle");
    *MemoryHandle = nullptr;
    // A copy, so that filling in the parent leaves the list's own attributes as they were. By
    // default the memory is a child of the list and is deleted with it.
    WDF_OBJECT_ATTRIBUTES attributes = list->memoryAttributes;
    if (!attributes.ParentObject)
        attributes.ParentObject = list->handle();
    Memory *memory = nullptr;
    NTSTATUS status =
        createObject<Memory>("WdfMemoryCreateFromLookaside", &attributes, ParentRule::DefaultDriver, &memory,
                             [&](Memory **made, Object *) {
                                 PVOID buffer = list->take();
                                 if (!buffer)
                                     return STATUS_INSUFFICIENT_RESOURCES;
                                 *made = new Memory(buffer, list->size, list->type, list->tag, true);
                                 (*made)->list = list;
                                 // The tag is the memory object, which its destructor passes again
                                 // to release(). The reference keeps the list until the buffer is
                                 // back, even if the memory has another parent or is held longer
                                 // than the list.
                                 list->reference(*made, Holder::Framework);
                                 return STATUS_SUCCESS;
                             });
    if (NT_SUCCESS(status))
        *MemoryHandle = memory->handleAs<WDFMEMORY>();
    return status;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY MemoryHandle, size_t *BufferSize)
{
    // A reference keeps the buffer after deletion, so a deleted object still answers.
    Memory *memory = lookup<Memory>(MemoryHandle, "WdfMemoryGetBuffer", true);
    if (BufferSize)
        *BufferSize = memory->size;
    return memory->buffer;
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                               size_t NumBytesToCopyTo)
{
    Memory *memory = memoryForCopy(SourceMemory, "WdfMemoryCopyToBuffer");
    if (!Buffer)
        return STATUS_INVALID_PARAMETER;
    if (!inBounds(memory, SourceOffset, NumBytesToCopyTo))
        return STATUS_BUFFER_TOO_SMALL;
    // memmove, since the caller's buffer may itself lie inside the memory object's.
    std::memmove(Buffer, static_cast<char *>(memory->buffer) + SourceOffset, NumBytesToCopyTo);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                 size_t NumBytesToCopyFrom)
{
    Memory *memory = memoryForCopy(DestinationMemory, "WdfMemoryCopyFromBuffer");
    if (!Buffer)
        return STATUS_INVALID_PARAMETER;
    if (!inBounds(memory, DestinationOffset, NumBytesToCopyFrom))
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(static_cast<char *>(memory->buffer) + DestinationOffset, Buffer, NumBytesToCopyFrom);
    return STATUS_SUCCESS;
}
