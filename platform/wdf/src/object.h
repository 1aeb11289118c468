// The framework's object core, internal to the framework. Every kind of framework object (driver,
// collection, lock, memory, work item; later device, queue, request, I/O target) derives from
// Object along a single chain, so a handle is the Object's address.
//
// Life of an object: created Alive under its parent (the child takes a reference on the parent);
// deletion marks it Disposing, lets the kind stop its activity (beginDispose: a device cancels and
// waits for its I/O before its queues go), deletes its children (newest first, each subtree deepest
// first), lets the kind wind down (prepareDispose), runs the cleanup callbacks of its contexts, lets
// the kind release what it holds (dispose), marks it Deleted, unlinks it from the parent and drops
// the creation reference. When the last reference goes the destroy callbacks run, the object is freed
// and its parent reference is released. References a driver or a collection holds are counted per
// tag so that a leak report can say who keeps an object and a dereference with a tag nobody
// referenced with is caught; children are listed through links of their own, and the creation
// reference and the framework's own working references are plain counts, as all of these are taken
// and dropped on every request.
//
// Freed objects are quarantined (their memory is not reused for a while and is marked dead), so a
// stale handle is reported as a destroyed object rather than read as a live one. The quarantine,
// the memory and the registry of live objects are per thread, and each object's bookkeeping has
// its own short lock, so the request path takes no process-wide lock and reaches no heap.
#pragma once

#include "wdf.h"
#include "plat/fatal.h"
#include "plat/nt/irql.h"
#include "plat/spin_word.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace plat::wdf
{

// The framework's own I/O locks: the IRQL the lock was taken at, for its release.
inline KIRQL acquireIoLock(PKSPIN_LOCK lock)
{
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    return irql;
}

enum class Kind : uint8_t
{
    Driver,
    Device,
    Queue,
    Request,
    Memory,
    Collection,
    WaitLock,
    SpinLock,
    WorkItem,
    IoTarget,
    FileObject,
    Key,
    String,
    Lookaside,
};
const char *kindName(Kind kind);

class Driver;

// How a kind finds its parent when the attributes name none.
enum class ParentRule
{
    DefaultDriver, // the calling driver
    Required,      // STATUS_WDF_PARENT_NOT_SPECIFIED
    None,          // the object takes no parent (the driver object)
};

// Why a reference is held, for the leak report.
enum class Holder : uint8_t
{
    Driver,     // WdfObjectReference by the driver, with its tag
    Creation,   // held from creation until deletion
    Child,      // a child keeps its parent
    Collection, // an item of a collection
    Framework,  // held by the framework while it works on the object (a queued work item)
};

using BookLock = ::plat::SpinWord;

class Object
{
  public:
    enum class State : uint8_t
    {
        Alive,
        Disposing,
        Deleted,
    };

    // Room beside the object for its first context, so that a kind made on every request (a
    // request) reaches the block cache once: the data of a first context that fits goes there.
    struct ContextRoom
    {
        size_t bytes;
    };
    static void *operator new(size_t size);
    static void *operator new(size_t size, ContextRoom room);
    static void operator delete(void *memory, size_t size);
    static void operator delete(void *memory, ContextRoom room);

    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    WDFOBJECT handle()
    {
        return this;
    }
    template <class H> H handleAs()
    {
        return reinterpret_cast<H>(this);
    }
    Kind kind() const
    {
        return kind_;
    }
    State state() const
    {
        return state_.load(std::memory_order_acquire);
    }
    Object *parent() const
    {
        return parent_;
    }
    bool driverMayDelete() const
    {
        return driverMayDelete_.load(std::memory_order_acquire);
    }
    // A queue becomes the framework's when it is configured to receive a request type.
    void setDriverMayDelete(bool allowed)
    {
        driverMayDelete_.store(allowed, std::memory_order_release);
    }
    // The nearest object of the kind on the parent chain, this one included, or null.
    Object *ancestor(Kind kind) const;
    uint64_t sequence() const
    {
        return sequence_;
    }
    // The driver at the root of this object's tree.
    Driver *driver() const;
    // Inherit resolved through the parents; the root inherits passive/none defaults.
    WDF_EXECUTION_LEVEL executionLevel() const;
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope() const;

    // Checks the attributes of a create call and finds the parent; then passes the call's fault point
    // (qualified by the context type name). Nothing is allocated yet.
    static NTSTATUS prepare(const char *call, PWDF_OBJECT_ATTRIBUTES attributes, ParentRule rule,
                            Object **parent);
    // Attaches the first context and links the object under its parent (which prepare() found).
    // On failure the object is unpublished and the caller frees it with discard().
    NTSTATUS attach(PWDF_OBJECT_ATTRIBUTES attributes, Object *parent);
    // Frees an object whose attach() failed or never ran: no callbacks.
    void discard();

    // Deletes this object and its subtree. `call` names the caller for messages.
    void deleteTree(const char *call);

    // Inline for the framework's own references, which a request takes and drops several times on
    // its device, its queue and itself; the others are counted per holder out of line.
    void reference(const void *tag, Holder how, const char *file = nullptr, int line = 0)
    {
        if (how != Holder::Framework)
            return referenceHeld(tag, how, file, line);
        if (references_.fetch_add(1, std::memory_order_relaxed) <= 0)
            referenceRefused();
        frameworkHeld_.fetch_add(1, std::memory_order_relaxed);
    }
    void release(const void *tag, Holder how, const char *call, const char *file = nullptr, int line = 0)
    {
        if (how != Holder::Framework)
            return releaseHeld(tag, how, call, file, line);
        LONG held = frameworkHeld_.load(std::memory_order_relaxed);
        do
        {
            if (held <= 0)
                releaseRefused(tag, how, call);
        } while (!frameworkHeld_.compare_exchange_weak(held, held - 1, std::memory_order_relaxed));
        // The last reference orders every earlier use of the object before its destruction.
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            destroyNow();
    }

    // Inline: a driver looks its contexts up many times a request.
    void *context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const
    {
        if (type && type->UniqueType)
            type = type->UniqueType;
        for (ContextNode *node = contexts_.load(std::memory_order_acquire); node;
             node = node->next.load(std::memory_order_acquire))
            if (node->type == type)
                return node->data;
        return nullptr;
    }
    NTSTATUS allocateContext(const char *call, PWDF_OBJECT_ATTRIBUTES attributes, PVOID *context);

    // "WDFMEMORY 0x1234 (context FOO)"
    std::string name() const;
    // name() plus its state and holders, for leak reports.
    std::string describe() const;

  protected:
    Object(Kind kind, bool driverMayDelete = true);
    virtual ~Object();

    // Deletion hooks of a kind, in the deleting thread: before its children are deleted, before the
    // cleanup callbacks (children are gone already), and after them.
    virtual void beginDispose(const char *call)
    {
    }
    virtual void prepareDispose(const char *call)
    {
    }
    virtual void dispose()
    {
    }

  private:
    struct ContextNode
    {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO type; // null: callbacks only
        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
        PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
        void *data;
        size_t dataBytes; // 0: data sits in the object's context room
        std::atomic<ContextNode *> next{nullptr};
    };
    struct HolderEntry
    {
        const void *tag = nullptr;
        LONG count = 0;
        Holder how = Holder::Driver;
        const char *file = nullptr;
        int line = 0;
    };
    // The first holders sit in the object; more (rare) spill into a cached block.
    static constexpr size_t kInlineHolders = 4;
    HolderEntry *findHolder(const void *tag, Holder how);
    HolderEntry *addHolder(const void *tag, Holder how);
    void removeHolder(HolderEntry *entry);

    void referenceHeld(const void *tag, Holder how, const char *file, int line);
    void releaseHeld(const void *tag, Holder how, const char *call, const char *file, int line);
    [[noreturn]] void referenceRefused() const;
    [[noreturn]] void releaseRefused(const void *tag, Holder how, const char *call) const;

    static NTSTATUS validateAttributes(PWDF_OBJECT_ATTRIBUTES attributes);
    NTSTATUS appendContext(PWDF_OBJECT_ATTRIBUTES attributes, void **data);
    void destroyNow();
    // The newest child still alive, referenced for the caller; null when none is left.
    Object *takeLiveChild();

    const Kind kind_;
    std::atomic<bool> driverMayDelete_;
    std::atomic<State> state_{State::Alive};
    uint64_t sequence_ = 0;
    bool linked_ = false;
    WDF_EXECUTION_LEVEL executionLevel_ = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope_ = WdfSynchronizationScopeInheritFromParent;

    // Set once at attach; the parent outlives its children (each holds it).
    Object *parent_ = nullptr;

    // Guards this object's holders. Never held over a callback nor with another lock.
    mutable BookLock lock_;

    // A parent's children, and the children that still hold it, in shards with a lock each: a thread
    // links the children it creates into its own shard, so the threads making and deleting requests
    // of one device meet on no lock. A device or a driver has kChildShards of them, any other object
    // the one inline. All of an object's shard locks, taken in order, guard its Alive -> Disposing
    // step; a child takes the lock of its own shard in its parent only, never two objects' at once.
    struct ChildShard
    {
        BookLock lock;
        Object *first = nullptr; // oldest
        Object *last = nullptr;  // newest
        Object *held = nullptr;
    };
    struct alignas(64) PaddedShard
    {
        ChildShard shard;
    };
    static constexpr size_t kChildShards = 16;
    size_t childShardCount() const
    {
        return moreShards_ ? kChildShards : 1;
    }
    ChildShard &childShard(size_t index) const
    {
        return moreShards_ ? moreShards_[index].shard : ownShard_;
    }
    void lockChildShards() const;
    void unlockChildShards() const;
    mutable ChildShard ownShard_;
    PaddedShard *moreShards_ = nullptr;
    // This child's shard in its parent, and (under a sharded parent) when it joined, which orders the
    // children of different shards.
    ChildShard *inShard_ = nullptr;
    uint64_t joined_ = 0;
    Object *prevSibling_ = nullptr;
    Object *nextSibling_ = nullptr;

    std::atomic<ContextNode *> contexts_{nullptr};
    ContextNode firstContext_{}; // the first of contexts_, when there is one
    BookLock contextLock_; // serialises appends; lookups walk the list without it

    std::atomic<LONG> references_{0};
    // The children not destroyed yet (listed from their shard's `held`), each holding one reference
    // on this object; a child's links sit in the child, so holding allocates nothing.
    Object *heldPrev_ = nullptr;
    Object *heldNext_ = nullptr;
    bool heldByParent_ = false;
    std::atomic<bool> creationHeld_{false};
    std::atomic<LONG> frameworkHeld_{0};
    HolderEntry holders_[kInlineHolders];
    HolderEntry *moreHolders_ = nullptr; // a cached block of kMoreHolders entries
    static constexpr size_t kMoreHolders = 28;

    // Guarded by the lock of the registry shard it sits in: the live objects of a creating thread.
    void *shard_ = nullptr;
    Object *registryPrev_ = nullptr;
    Object *registryNext_ = nullptr;
    friend class Registry;
};

// Entry-point checks. They name the calling function in their violation messages. Inline, as every
// framework call makes one.
[[noreturn]] void irqlRefused(const char *call, KIRQL irql, KIRQL maximum);
inline void checkIrql(const char *call, KIRQL maximum)
{
    KIRQL irql = ::plat::nt::detail::currentIrql();
    if (irql > maximum)
        irqlRefused(call, irql, maximum);
}
void checkPassive(const char *call);

// What lies before every object's memory: a handle is checked by it.
struct alignas(16) ObjectPrefix
{
    uint64_t magic;
    Kind kind;
    uint16_t roomOffset; // from the object to its context room (16-byte aligned); 0: none
    uint32_t blockBytes; // this prefix, the object and its room
};
static_assert(sizeof(ObjectPrefix) == 16);
constexpr uint64_t kLiveObjectMagic = 0x57444f424a4c4956ULL; // "WDOBJLIV"
// Why a handle does not pass objectOf, as a violation.
[[noreturn]] void handleRefused(WDFOBJECT handle, const char *call);

// The live object behind a handle; a deleted object passes only when `allowDeleted`. Inline: every
// framework call starts here, so the good handle costs two compares.
inline Object *objectOf(WDFOBJECT handle, const char *call, bool allowDeleted = false)
{
    if (handle && (static_cast<const ObjectPrefix *>(handle) - 1)->magic == kLiveObjectMagic)
    {
        auto object = static_cast<Object *>(handle);
        if (allowDeleted || object->state() != Object::State::Deleted)
            return object;
    }
    handleRefused(handle, call);
}

// Why an object is not of the kind a call needs, as a violation. Out of line, so that the calls
// that look a handle up need no frame for the message.
[[noreturn]] void kindRefused(const Object *object, Kind kind, const char *call);

template <class T> T *lookup(const void *handle, const char *call, bool allowDeleted = false)
{
    Object *object = objectOf(const_cast<void *>(handle), call, allowDeleted);
    if (object->kind() != T::kKind)
        kindRefused(object, T::kKind, call);
    return static_cast<T *>(object);
}

// Creates a framework object of kind T: validates the attributes and the parent, passes the call's
// fault point, then builds the object with `make(&object, parent)` (which may fail with a status) and
// attaches it.
template <class T, class Make>
NTSTATUS createObject(const char *call, PWDF_OBJECT_ATTRIBUTES attributes, ParentRule rule, T **created,
                      Make make)
{
    *created = nullptr;
    Object *parent = nullptr;
    NTSTATUS status = Object::prepare(call, attributes, rule, &parent);
    if (!NT_SUCCESS(status))
        return status;
    T *object = nullptr;
    status = make(&object, parent);
    if (!NT_SUCCESS(status))
        return status;
    status = object->attach(attributes, parent);
    if (!NT_SUCCESS(status))
    {
        object->discard();
        return status;
    }
    *created = object;
    return STATUS_SUCCESS;
}

} // namespace plat::wdf
