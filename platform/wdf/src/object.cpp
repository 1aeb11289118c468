/*
 * Runs the life of a framework object: its memory block with a prefix in front, its contexts, its
 * place in the parent tree, its holders and a registry for leak reports. prepare() checks
 * attributes and settles the parent, and attach() links the object below it and into the registry.
 * deleteTree() disposes a subtree, children before parent, and drops the creation reference;
 * destroyNow() follows when the last reference goes, and releases the parent in turn. Freed blocks
 * wait in a per-thread quarantine, so that a stale handle can still be recognised. The Wdf
 * functions at the end check the handle and call these methods.
 */
#include "object.h"

#include "driver.h"
#include "io_target.h"
#include "queue.h"

#include "plat/block_cache.h"
#include "plat/faults.h"
#include "plat/fatal.h"
#include "plat/immortal.h"
#include "plat/wdf/objects.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <mutex>
#include <vector>

namespace plat::wdf
{
namespace
{
constexpr uint64_t kLiveMagic = kLiveObjectMagic;
constexpr uint64_t kDeadMagic = 0x57444f424a444541ULL; // "WDOBJDEA"

using Prefix = ObjectPrefix;

// The prefix sits directly in front of the object, so a handle leads to it by one step back.
// Nothing of the object itself is read, so this also works for a destroyed object whose block is
// still in quarantine.
Prefix *prefixOf(const void *object)
{
    return const_cast<Prefix *>(static_cast<const Prefix *>(object)) - 1;
}

// Freed objects wait per thread, bounded in count and bytes, before their memory is reused.
constexpr size_t kQuarantine = 1024;
constexpr size_t kQuarantineBytes = size_t{1} << 20;
// A ring: `next` is the slot to fill, and the `count` slots before it are occupied. A null block
// marks an empty slot, and `bytes` is the sum of the occupied sizes.
struct Quarantine
{
    Prefix *blocks[kQuarantine] = {};
    size_t sizes[kQuarantine] = {};
    size_t next = 0;
    size_t count = 0;
    size_t bytes = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local Quarantine *t_quarantine = nullptr;
// Set when the thread's ring has been torn down. Objects freed later, by other destructors of the
// ending thread, then go straight to the cache instead of into a new ring.
[[gnu::tls_model("initial-exec")]] thread_local bool t_quarantineGone = false;

// The shard of a sharded parent where this thread's children go: threads take turns.
[[gnu::tls_model("initial-exec")]] thread_local uint32_t t_childShard = UINT32_MAX;

// Gives each thread a number once. The mask keeps it from being UINT32_MAX, which means none yet.
// attach() reduces it to the parent's shard count: with 8 shards, a thread numbered 10 would use
// shard 2.
uint32_t threadChildShard()
{
    if (t_childShard == UINT32_MAX)
    {
        static std::atomic<uint32_t> next{0};
        t_childShard = next.fetch_add(1, std::memory_order_relaxed) & 0xFFFF;
    }
    return t_childShard;
}

// A steady clock does not run backwards, so these values can order children that joined through
// different shards.
uint64_t joinTime()
{
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Runs as the key's destructor when a thread ends. Slots already evicted are null and are skipped.
void emptyQuarantine(void *memory)
{
    auto q = static_cast<Quarantine *>(memory);
    for (size_t i = 0; i < kQuarantine; ++i)
        if (q->blocks[i])
            cacheFree(q->blocks[i], q->sizes[i]);
    delete q;
    t_quarantine = nullptr;
    t_quarantineGone = true;
}

// The key exists for its destructor: pthread calls it at thread exit for each thread that stored a
// ring. The static's initialiser runs once, however many threads arrive together.
pthread_key_t quarantineKey()
{
    static pthread_key_t key = [] {
        pthread_key_t made;
        pthread_key_create(&made, emptyQuarantine);
        return made;
    }();
    return key;
}

// Puts a freed block into the ring after evicting the oldest ones until both limits hold. A block
// larger than kQuarantineBytes empties the ring and is then kept alone, since the loop ends at a
// count of 0.
void quarantine(Prefix *block, size_t bytes)
{
    if (!t_quarantine && !t_quarantineGone)
    {
        t_quarantine = new Quarantine();
        pthread_setspecific(quarantineKey(), t_quarantine);
    }
    Quarantine *q = t_quarantine;
    if (!q)
    {
        cacheFree(block, bytes);
        return;
    }
    while (q->count && (q->count >= kQuarantine || q->bytes + bytes > kQuarantineBytes))
    {
        // The oldest block lies `count` slots behind `next`; adding kQuarantine first keeps the
        // unsigned difference from wrapping. With next 1 and count 3 it is (1 + 1024 - 3) % 1024 =
        // 1022.
        size_t oldest = (q->next + kQuarantine - q->count) % kQuarantine;
        cacheFree(q->blocks[oldest], q->sizes[oldest]);
        q->bytes -= q->sizes[oldest];
        q->blocks[oldest] = nullptr;
        --q->count;
    }
    q->blocks[q->next] = block;
    q->sizes[q->next] = bytes;
    q->next = (q->next + 1) % kQuarantine;
    ++q->count;
    q->bytes += bytes;
}

// Only its address is used, as the tag of the creation reference. That reference is tracked by a
// flag, so releaseHeld() does not compare the tag.
char kCreationTag;

// Indexed by the value of Kind, so the order must follow that enum.
const char *kindNames[] = {"WDFDRIVER",     "WDFDEVICE",   "WDFQUEUE",    "WDFREQUEST",  "WDFMEMORY",
                           "WDFCOLLECTION", "WDFWAITLOCK", "WDFSPINLOCK", "WDFWORKITEM", "WDFIOTARGET",
                           "WDFFILEOBJECT", "WDFKEY",      "WDFSTRING",   "WDFLOOKASIDE"};

// Several descriptions of one context type can share a UniqueType; using that one makes them count
// as the same type. A null type, or one without UniqueType, comes back unchanged.
PCWDF_OBJECT_CONTEXT_TYPE_INFO canonical(PCWDF_OBJECT_CONTEXT_TYPE_INFO type)
{
    return type && type->UniqueType ? type->UniqueType : type;
}

// Contexts are 16-byte aligned, as the block cache's own blocks are.
size_t roundToContext(size_t bytes)
{
    // Adds 15 and clears the low four bits: 200 becomes 215 and then 208, while 208 stays 208.
    return (bytes + 15) & ~size_t{15};
}
// A larger first context gets a block of its own.
constexpr size_t kLargestContextRoom = 2048;
} // namespace

// Every object that is not destroyed yet, for leak reports: a list per creating thread linked through
// the objects, so that creating one allocates nothing and takes no process-wide lock. An object's
// sequence is the mark current at its creation: a report names what was created after a mark.
struct RegistryShard
{
    // Guards the list's ends and the registry links of its objects. One thread adds here, but an
    // object may be destroyed on another, and a report walks the lists of all threads.
    BookLock lock;
    Object *first = nullptr;
    Object *last = nullptr;
    RegistryShard *next = nullptr;
    // False once its thread has ended. The shard and the objects still in it stay, and a later
    // thread takes it over.
    bool inUse = true;
};

// Shards are not freed, so an object's shard_ stays valid after its creating thread has ended. The
// lock order is the mutex first, then a shard's lock; add() has let go of the mutex, inside
// threadShard(), before it locks the shard.
class Registry
{
  public:
    std::mutex lock; // the shard list
    RegistryShard *shards = nullptr;
    // Starts at 1, so that a walk since 0 visits every registered object.
    std::atomic<uint64_t> mark{1};

    static Registry &get()
    {
        return immortal<Registry>();
    }
    // Sequence and shard are written before the object is linked, so a report that finds it under
    // the lock reads finished values.
    void add(Object *object)
    {
        RegistryShard *shard = threadShard();
        object->sequence_ = mark.load(std::memory_order_acquire);
        object->shard_ = shard;
        std::lock_guard<BookLock> guard(shard->lock);
        object->registryPrev_ = shard->last;
        object->registryNext_ = nullptr;
        (shard->last ? shard->last->registryNext_ : shard->first) = object;
        shard->last = object;
    }
    // May run on another thread than add() did, hence the object's own shard_. Each conditional
    // picks either the neighbour's link or the end of the list, which covers the first, the last
    // and the only object.
    void remove(Object *object)
    {
        auto shard = static_cast<RegistryShard *>(object->shard_);
        std::lock_guard<BookLock> guard(shard->lock);
        (object->registryPrev_ ? object->registryPrev_->registryNext_ : shard->first) = object->registryNext_;
        (object->registryNext_ ? object->registryNext_->registryPrev_ : shard->last) = object->registryPrev_;
    }
    // Calls `visit` for each live object created after `since`, under its shard's lock.
    template <class Visit> void forEachSince(uint64_t since, Visit visit)
    {
        // The mutex keeps the shard list still, and each shard's lock makes remove() wait, so
        // `visit` does not meet a freed object. `visit` must not create or destroy framework
        // objects, as that needs these locks again.
        std::lock_guard<std::mutex> guard(lock);
        for (RegistryShard *shard = shards; shard; shard = shard->next)
        {
            std::lock_guard<BookLock> shardGuard(shard->lock);
            for (Object *object = shard->first; object; object = object->registryNext_)
                if (object->sequence_ > since)
                    visit(object);
        }
    }

  private:
    // Offers the shard for reuse. t_ended sends objects that this thread's remaining exit
    // destructors create to the shared shard, so a thread that is going away claims no new one.
    static void threadEnds(void *shard)
    {
        std::lock_guard<std::mutex> guard(get().lock);
        static_cast<RegistryShard *>(shard)->inUse = false;
        t_shard = nullptr;
        t_ended = true;
    }
    // Finds the thread's own shard, else one left by an ended thread, else makes a new one. The
    // cached pointer spares later calls the mutex; a thread past its end has none and takes the
    // mutex each time.
    RegistryShard *threadShard()
    {
        if (t_shard)
            return t_shard;
        static pthread_key_t key = [] {
            pthread_key_t made;
            pthread_key_create(&made, threadEnds);
            return made;
        }();
        std::lock_guard<std::mutex> guard(lock);
        static RegistryShard *ended = nullptr;
        RegistryShard *shard = nullptr;
        // The shared shard is made on first need and stays marked in use, so no running thread
        // takes it over.
        if (t_ended)
            shard = ended;
        else
            for (RegistryShard *s = shards; s; s = s->next)
                if (!s->inUse && s != ended)
                {
                    shard = s;
                    break;
                }
        if (!shard)
        {
            shard = new RegistryShard();
            shard->next = shards;
            shards = shard;
            if (t_ended)
                ended = shard; // shared by threads past their end
        }
        shard->inUse = true;
        if (!t_ended)
        {
            // Also arms threadEnds(): pthread calls a key's destructor only for threads whose
            // stored value is not null.
            pthread_setspecific(key, shard);
            t_shard = shard;
        }
        return shard;
    }
    [[gnu::tls_model("initial-exec")]] static thread_local RegistryShard *t_shard;
    [[gnu::tls_model("initial-exec")]] static thread_local bool t_ended;
};
[[gnu::tls_model("initial-exec")]] thread_local RegistryShard *Registry::t_shard = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool Registry::t_ended = false;

const char *kindName(Kind kind)
{
    auto index = static_cast<size_t>(kind);
    return index < sizeof(kindNames) / sizeof(kindNames[0]) ? kindNames[index] : "WDFOBJECT";
}

void *Object::operator new(size_t size)
{
    return operator new (size, ContextRoom{0});
}

// Lays out prefix, object, padding and the first context's room in one block. An object of 200
// bytes with 64 of room gets offset 208 and a block of sizeof(Prefix) + 272. If no room is asked
// for, the room is too large, or the offset does not fit the prefix's 16 bits, the offset is 0 and
// appendContext() allocates the data apart.
void *Object::operator new(size_t size, ContextRoom room)
{
    size_t roomOffset = roundToContext(size);
    if (!room.bytes || room.bytes > kLargestContextRoom || roomOffset > UINT16_MAX)
        room.bytes = roomOffset = 0;
    const size_t blockBytes = sizeof(Prefix) + (room.bytes ? roomOffset + room.bytes : size);
    void *memory = cacheAllocate(blockBytes);
    if (!memory)
        throw std::bad_alloc();
    // The kind is not known yet; the Object constructor replaces Kind::Driver with the real one.
    // The result points just behind the prefix, where prefixOf() expects an object.
    return new (memory) Prefix{kLiveMagic, Kind::Driver, static_cast<uint16_t>(roomOffset),
                               static_cast<uint32_t>(blockBytes)} +
           1;
}

// The prefix stays readable while the block is in quarantine: its magic and kind let
// handleRefused() name an object whose handle is used too late.
void Object::operator delete(void *memory, size_t)
{
    Prefix *prefix = prefixOf(memory);
    prefix->magic = kDeadMagic;
    quarantine(prefix, prefix->blockBytes);
}

void Object::operator delete(void *memory, ContextRoom)
{
    // A constructor threw: the object was never published.
    Prefix *prefix = prefixOf(memory);
    cacheFree(prefix, prefix->blockBytes);
}

Object::Object(Kind kind, bool driverMayDelete) : kind_(kind), driverMayDelete_(driverMayDelete)
{
    // Kinds derive along one chain, so the Object sits where operator new put it.
    prefixOf(this)->kind = kind;
    // The parents of requests, which every thread of a device makes and deletes.
    if (kind == Kind::Device || kind == Kind::Driver)
        moreShards_ = new PaddedShard[kChildShards];
}

// Data with dataBytes 0 lies in the object's own block, and the first node is a member, so neither
// is given to the cache. `next` is read before its node is destroyed.
Object::~Object()
{
    ContextNode *node = contexts_.load();
    while (node)
    {
        ContextNode *next = node->next.load();
        if (node->dataBytes)
            cacheFree(node->data, node->dataBytes);
        if (node != &firstContext_)
        {
            node->~ContextNode();
            cacheFree(node, sizeof(ContextNode));
        }
        node = next;
    }
    if (moreHolders_)
        cacheFree(moreHolders_, sizeof(HolderEntry) * kMoreHolders);
    delete[] moreShards_;
}

// The order is the same in every call, so two threads locking the same parent cannot block each
// other. With all shards held no child can join or leave, which deleteTree() and takeLiveChild()
// rely on.
void Object::lockChildShards() const
{
    for (size_t i = 0; i < childShardCount(); ++i)
        childShard(i).lock.lock();
}

void Object::unlockChildShards() const
{
    for (size_t i = childShardCount(); i-- > 0;)
        childShard(i).lock.unlock();
}

// The search starts at the object itself, so a device asked for its device gets itself. The
// parents stay valid during the walk, because an attached child holds its parent until it is
// destroyed.
Object *Object::ancestor(Kind kind) const
{
    for (const Object *object = this; object; object = object->parent_)
        if (object->kind_ == kind)
            return const_cast<Object *>(object);
    return nullptr;
}

// Climbs to the root and returns it only if it is a driver. An object without a parent is its own
// root, so before attach() the answer is null for anything but a driver.
Driver *Object::driver() const
{
    const Object *object = this;
    while (object->parent_)
        object = object->parent_;
    return object->kind_ == Kind::Driver ? static_cast<Driver *>(const_cast<Object *>(object)) : nullptr;
}

// The nearest explicit setting on the way up wins; a chain that only inherits ends in dispatch
// level.
WDF_EXECUTION_LEVEL Object::executionLevel() const
{
    for (const Object *object = this; object; object = object->parent_)
        if (object->executionLevel_ != WdfExecutionLevelInheritFromParent)
            return object->executionLevel_;
    return WdfExecutionLevelDispatch;
}

// Resolved as in executionLevel(), but a chain that only inherits ends in no synchronization.
WDF_SYNCHRONIZATION_SCOPE Object::synchronizationScope() const
{
    for (const Object *object = this; object; object = object->parent_)
        if (object->synchronizationScope_ != WdfSynchronizationScopeInheritFromParent)
            return object->synchronizationScope_;
    return WdfSynchronizationScopeNone;
}

NTSTATUS Object::validateAttributes(PWDF_OBJECT_ATTRIBUTES attributes)
{
    if (!attributes)
        return STATUS_SUCCESS;
    // Checked before any other field, since a different Size means a different layout.
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (attributes->ExecutionLevel < WdfExecutionLevelInheritFromParent ||
        attributes->ExecutionLevel > WdfExecutionLevelDispatch)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    if (attributes->SynchronizationScope < WdfSynchronizationScopeInheritFromParent ||
        attributes->SynchronizationScope > WdfSynchronizationScopeNone)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes->ContextTypeInfo;
    // Without a type there is no context for a size override to apply to.
    if (!type)
        return attributes->ContextSizeOverride ? STATUS_WDF_OBJECT_ATTRIBUTES_INVALID : STATUS_SUCCESS;
    type = canonical(type);
    if (type->Size != sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (type->ContextSize == 0)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    // An override may enlarge a context but not shrink it: for a type of 64 bytes, 32 is refused
    // and 128 accepted, while 0 means the type's own size.
    if (attributes->ContextSizeOverride && attributes->ContextSizeOverride < type->ContextSize)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    return STATUS_SUCCESS;
}

// Links nothing yet. The rule None refuses a named parent, Required insists on one, and
// DefaultDriver falls back to the current driver. The parent's state is read here without a lock,
// so attach() has to check it again.
NTSTATUS Object::prepare(const char *call, PWDF_OBJECT_ATTRIBUTES attributes, ParentRule rule,
                         Object **parent)
{
    *parent = nullptr;
    NTSTATUS status = validateAttributes(attributes);
    if (!NT_SUCCESS(status))
        return status;
    if (attributes && attributes->ParentObject)
    {
        if (rule == ParentRule::None)
            return STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED;
        Object *named = objectOf(attributes->ParentObject, call);
        if (named->state() != State::Alive)
            return STATUS_DELETE_PENDING;
        *parent = named;
    }
    else if (rule == ParentRule::Required)
    {
        return STATUS_WDF_PARENT_NOT_SPECIFIED;
    }
    else if (rule == ParentRule::DefaultDriver)
    {
        *parent = currentDriver(call);
    }
    // An armed fault, selected by the call and the context type's name, makes the creation fail
    // here with its status although the attributes were valid.
    if (!Faults::anyArmed())
        return STATUS_SUCCESS;
    const char *qualifier =
        attributes && attributes->ContextTypeInfo ? canonical(attributes->ContextTypeInfo)->ContextName : "";
    return Faults::hit(call, qualifier ? qualifier : "");
}

// Adds a node at the end of the chain and hands back its zeroed data. The caller holds
// contextLock_, as two threads could otherwise choose the same end. A node without a type carries
// callbacks alone and has no data.
NTSTATUS Object::appendContext(PWDF_OBJECT_ATTRIBUTES attributes, void **data)
{
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = canonical(attributes->ContextTypeInfo);
    // Ends at the null link to fill: contexts_ itself for the first context, otherwise the last
    // node's `next`.
    std::atomic<ContextNode *> *slot = &contexts_;
    while (ContextNode *existing = slot->load(std::memory_order_acquire))
        slot = &existing->next;
    // The first context's node is in the object, and its data in the object's room if it fits.
    const bool first = slot == &contexts_;
    ContextNode *node = &firstContext_;
    if (!first)
    {
        void *nodeMemory = cacheAllocate(sizeof(ContextNode));
        if (!nodeMemory)
            return STATUS_INSUFFICIENT_RESOURCES;
        node = new (nodeMemory) ContextNode{};
    }
    node->type = type;
    node->cleanup = attributes->EvtCleanupCallback;
    node->destroy = attributes->EvtDestroyCallback;
    if (type)
    {
        size_t size = attributes->ContextSizeOverride ? attributes->ContextSizeOverride : type->ContextSize;
        const Prefix *prefix = prefixOf(this);
        // The difference is the room reserved at allocation. With 64 bytes reserved, a context of
        // 64 goes there and one of 65 gets memory of its own.
        if (first && prefix->roomOffset && size <= prefix->blockBytes - sizeof(Prefix) - prefix->roomOffset)
        {
            node->data = reinterpret_cast<char *>(this) + prefix->roomOffset;
            node->dataBytes = 0;
        }
        else
        {
            node->data = cacheAllocate(size ? size : 1);
            if (!node->data)
            {
                // The first node is part of the object and needs no freeing; contexts_ does not
                // point to it yet, so a later attempt fills it afresh.
                if (!first)
                {
                    node->~ContextNode();
                    cacheFree(node, sizeof(ContextNode));
                }
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            node->dataBytes = size ? size : 1;
        }
        std::memset(node->data, 0, size);
    }
    // Linking comes last. The release pairs with the acquire loads of readers that walk the chain
    // without contextLock_, so they find type, callbacks and zeroed data complete.
    slot->store(node, std::memory_order_release);
    if (data)
        *data = node->data;
    return STATUS_SUCCESS;
}

// Publishes the object: contexts first, then its creation reference, the parent's lists and the
// registry. On a failure return nothing is linked and linked_ is still false, so the object can go
// to discard().
NTSTATUS Object::attach(PWDF_OBJECT_ATTRIBUTES attributes, Object *parent)
{
    if (attributes)
    {
        executionLevel_ = attributes->ExecutionLevel;
        synchronizationScope_ = attributes->SynchronizationScope;
        if (attributes->ContextTypeInfo || attributes->EvtCleanupCallback || attributes->EvtDestroyCallback)
        {
            std::lock_guard<BookLock> guard(contextLock_);
            NTSTATUS status = appendContext(attributes, nullptr);
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    // Relaxed is enough, as other threads cannot reach the object before it is linked below.
    references_.store(1, std::memory_order_relaxed);
    creationHeld_.store(true, std::memory_order_relaxed);
    if (parent)
    {
        ChildShard &shard = parent->childShard(threadChildShard() % parent->childShardCount());
        std::lock_guard<BookLock> guard(shard.lock);
        // deleteTree() leaves Alive with this lock held, so either the child joins first and the
        // deletion finds it, or it is refused here.
        if (parent->state() != State::Alive)
            return STATUS_DELETE_PENDING;
        parent_ = parent;
        inShard_ = &shard;
        // Times are needed only to compare children of different shards; within one list the links
        // already give the order.
        if (parent->moreShards_)
            joined_ = joinTime();
        prevSibling_ = shard.last;
        (shard.last ? shard.last->nextSibling_ : shard.first) = this;
        shard.last = this;
        // The child's hold on its parent, under the same lock.
        heldByParent_ = true;
        // The held list is separate from the siblings: a deleted child leaves the siblings but
        // stays held until it is destroyed, and describe() names it until then.
        heldNext_ = shard.held;
        if (shard.held)
            shard.held->heldPrev_ = this;
        shard.held = this;
        parent->references_.fetch_add(1, std::memory_order_relaxed);
    }
    Registry::get().add(this);
    linked_ = true;
    return STATUS_SUCCESS;
}

// For an object whose creation failed before attach() finished. Once published it may be held by
// others, so it must end through deleteTree() and its last release.
void Object::discard()
{
    PLAT_CHECK(!linked_, "discarding %s, which was already published", name().c_str());
    delete this;
}

// Returns the live child that joined last, with a reference the caller must release, or null if
// none is left. Each shard is in joining order, so its first live child from the end is its
// newest, and only these candidates are compared. Children that another path is already deleting
// are passed over.
Object *Object::takeLiveChild()
{
    lockChildShards();
    Object *newest = nullptr;
    for (size_t i = 0; i < childShardCount(); ++i)
        for (Object *child = childShard(i).last; child; child = child->prevSibling_)
            if (child->state() == State::Alive)
            {
                if (!newest || child->joined_ > newest->joined_)
                    newest = child;
                break;
            }
    // Keeps the child's memory while this thread deletes it, even if another deletes it first.
    if (newest)
        newest->reference(this, Holder::Framework);
    unlockChildShards();
    return newest;
}

// Cleanup callbacks run after those of the children deleted here and before dispose(), with the
// object's contexts still in place. The memory may outlast this call if others hold references.
void Object::deleteTree(const char *call)
{
    lockChildShards();
    // With every shard locked only one caller can move the state away from Alive, and attach() on
    // any shard sees either the old state or the new one.
    if (state() != State::Alive)
    {
        unlockChildShards();
        return; // another path deletes it
    }
    state_.store(State::Disposing, std::memory_order_release);
    unlockChildShards();
    beginDispose(call);
    // Newest first; no child can join a disposing parent.
    while (Object *child = takeLiveChild())
    {
        child->deleteTree(call);
        child->release(this, Holder::Framework, call);
    }
    prepareDispose(call);
    for (ContextNode *node = contexts_.load(std::memory_order_acquire); node; node = node->next.load())
        if (node->cleanup)
            node->cleanup(handle());
    dispose();
    // Must come before the release at the end, because destroyNow() insists on this state.
    state_.store(State::Deleted, std::memory_order_release);
    if (parent_)
    {
        // The parent is still valid, as this object holds it until destroyNow(). parent_ and
        // inShard_ stay set because that later release needs them.
        std::lock_guard<BookLock> guard(inShard_->lock);
        (prevSibling_ ? prevSibling_->nextSibling_ : inShard_->first) = nextSibling_;
        (nextSibling_ ? nextSibling_->prevSibling_ : inShard_->last) = prevSibling_;
        prevSibling_ = nextSibling_ = nullptr;
    }
    // Destroys the object at once if nobody else holds it, so nothing may touch it afterwards.
    // That is why the loop above has its own reference on each child.
    release(&kCreationTag, Holder::Creation, call);
}

// Call with lock_ held. An entry with count 0 is free and its old tag is ignored. Tag and kind
// must both match, so one pointer can hold a driver reference and a framework reference
// separately.
Object::HolderEntry *Object::findHolder(const void *tag, Holder how)
{
    for (HolderEntry &entry : holders_)
        if (entry.count && entry.tag == tag && entry.how == how)
            return &entry;
    if (moreHolders_)
        for (size_t i = 0; i < kMoreHolders; ++i)
            if (moreHolders_[i].count && moreHolders_[i].tag == tag && moreHolders_[i].how == how)
                return &moreHolders_[i];
    return nullptr;
}

// Call with lock_ held and raise the count before letting go, since an entry at 0 still counts as
// free. The inline entries are used first; the larger table is allocated once and kept until the
// destructor. Freed entries are reused, so the limit applies to different holders at one time.
Object::HolderEntry *Object::addHolder(const void *tag, Holder how)
{
    for (HolderEntry &entry : holders_)
        if (!entry.count)
            return &(entry = HolderEntry{tag, 0, how});
    if (!moreHolders_)
    {
        void *memory = cacheAllocate(sizeof(HolderEntry) * kMoreHolders);
        if (!memory)
            violation("%s: no memory for another reference holder", name().c_str());
        moreHolders_ = static_cast<HolderEntry *>(memory);
        for (size_t i = 0; i < kMoreHolders; ++i)
            new (&moreHolders_[i]) HolderEntry();
    }
    for (size_t i = 0; i < kMoreHolders; ++i)
        if (!moreHolders_[i].count)
            return &(moreHolders_[i] = HolderEntry{tag, 0, how});
    violation("%s: more than %zu different holders of references", name().c_str(),
              kInlineHolders + kMoreHolders);
}

void Object::referenceRefused() const
{
    violation("referencing %s, which has no reference left", name().c_str());
}

void Object::releaseRefused(const void *tag, Holder how, const char *call) const
{
    violation("%s: %s holds no framework reference of kind %d for %p", call, name().c_str(),
              static_cast<int>(how), tag);
}

// Records the holder along with the count: creation as a flag, a child in its shard's held list,
// other kinds in the holder table. A count of 0 or less means that destruction has begun, and no
// reference can bring the object back.
void Object::referenceHeld(const void *tag, Holder how, const char *file, int line)
{
    if (how == Holder::Creation)
    {
        LONG before = references_.fetch_add(1, std::memory_order_relaxed);
        PLAT_CHECK(before > 0, "referencing %s, which has no reference left", name().c_str());
        creationHeld_.store(true, std::memory_order_relaxed);
        return;
    }
    if (how == Holder::Child)
    {
        auto child = static_cast<Object *>(const_cast<void *>(tag));
        if (child->parent_ != this || !child->inShard_)
            violation("%s: %s is no child of it", name().c_str(), child->name().c_str());
        ChildShard &shard = *child->inShard_;
        std::unique_lock<BookLock> guard(shard.lock);
        // Without the heldByParent_ test a child could enter the held list twice, which would
        // break its links.
        if (references_.load(std::memory_order_relaxed) <= 0 || child->heldByParent_)
        {
            guard.unlock();
            violation("%s: %s is no new child of it, or it has no reference left", name().c_str(),
                      child->name().c_str());
        }
        child->heldByParent_ = true;
        child->heldPrev_ = nullptr;
        child->heldNext_ = shard.held;
        if (shard.held)
            shard.held->heldPrev_ = child;
        shard.held = child;
        references_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::unique_lock<BookLock> guard(lock_);
    if (references_.load(std::memory_order_relaxed) <= 0)
    {
        guard.unlock();
        violation("referencing %s, which has no reference left", name().c_str());
    }
    HolderEntry *entry = findHolder(tag, how);
    if (!entry)
    {
        // File and line come from the first reference with this tag; further ones only raise the
        // count, so a report shows the first place with, say, (x2).
        entry = addHolder(tag, how);
        entry->file = file;
        entry->line = line;
    }
    ++entry->count;
    references_.fetch_add(1, std::memory_order_relaxed);
}

// Takes away the holder's record first and the reference after it. A holder without a record is
// refused, which catches a second release or a wrong tag at the very call that makes it.
void Object::releaseHeld(const void *tag, Holder how, const char *call, const char *file, int line)
{
    if (how == Holder::Creation)
    {
        // exchange() tests and clears in one step, so of two threads releasing the creation
        // reference only one passes.
        PLAT_CHECK(creationHeld_.exchange(false, std::memory_order_relaxed),
                   "%s: %s lost its creation reference twice", call, name().c_str());
    }
    else if (how == Holder::Child)
    {
        auto child = static_cast<Object *>(const_cast<void *>(tag));
        if (child->parent_ != this || !child->inShard_)
            violation("%s: %s holds no framework reference of kind %d for %p", call, name().c_str(),
                      static_cast<int>(how), tag);
        ChildShard &shard = *child->inShard_;
        std::unique_lock<BookLock> guard(shard.lock);
        if (!child->heldByParent_)
        {
            guard.unlock();
            violation("%s: %s holds no framework reference of kind %d for %p", call, name().c_str(),
                      static_cast<int>(how), tag);
        }
        child->heldByParent_ = false;
        (child->heldPrev_ ? child->heldPrev_->heldNext_ : shard.held) = child->heldNext_;
        if (child->heldNext_)
            child->heldNext_->heldPrev_ = child->heldPrev_;
    }
    else
    {
        std::unique_lock<BookLock> guard(lock_);
        HolderEntry *entry = findHolder(tag, how);
        if (!entry)
        {
            guard.unlock();
            if (how == Holder::Driver)
                violation("%s: %s holds no reference with tag %p to release (at %s:%d)", call, name().c_str(),
                          tag, file ? file : "?", line);
            violation("%s: %s holds no framework reference of kind %d for %p", call, name().c_str(),
                      static_cast<int>(how), tag);
        }
        --entry->count;
    }
    // The last reference orders every earlier use of the object before its destruction.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroyNow();
}

// Runs on the thread that let go of the last reference. Destroy callbacks come first, while the
// context data still exists. Releasing the parent may drop its last reference too, so a chain of
// deleted ancestors can be destroyed within one call.
void Object::destroyNow()
{
    PLAT_CHECK(state() == State::Deleted, "%s lost its last reference before it was deleted", name().c_str());
    for (ContextNode *node = contexts_.load(std::memory_order_acquire); node; node = node->next.load())
        if (node->destroy)
            node->destroy(handle());
    Registry::get().remove(this);
    // The parent goes after this object's destroy callbacks and before its memory, so a report
    // never finds a freed child among the parent's holders.
    if (parent_)
        parent_->release(this, Holder::Child, "destroying a child");
    delete this;
}

NTSTATUS Object::allocateContext(const char *call, PWDF_OBJECT_ATTRIBUTES attributes, PVOID *context)
{
    if (!attributes || !context)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = validateAttributes(attributes);
    if (!NT_SUCCESS(status))
        return status;
    if (!attributes->ContextTypeInfo)
        return STATUS_OBJECT_NAME_INVALID;
    // The object already has its place in the tree, so a parent named here is refused.
    if (attributes->ParentObject)
        return STATUS_INVALID_PARAMETER;
    if (state() != State::Alive)
        return STATUS_DELETE_PENDING;
    // Covers both the look-up and the append, so two callers with the same type cannot each add
    // it; the second gets the first one's data and STATUS_OBJECT_NAME_EXISTS.
    std::lock_guard<BookLock> guard(contextLock_);
    if (void *existing = this->context(attributes->ContextTypeInfo))
    {
        *context = existing;
        return STATUS_OBJECT_NAME_EXISTS;
    }
    status = Faults::hit(call, canonical(attributes->ContextTypeInfo)->ContextName);
    if (!NT_SUCCESS(status))
        return status;
    return appendContext(attributes, context);
}

// Takes no lock, so describe() can call it for a child while holding a shard's lock. Only the
// first context type with a name is shown.
std::string Object::name() const
{
    char text[160];
    std::snprintf(text, sizeof(text), "%s %p", kindName(kind_), static_cast<const void *>(this));
    std::string result = text;
    for (ContextNode *node = contexts_.load(std::memory_order_acquire); node; node = node->next.load())
        if (node->type && node->type->ContextName)
        {
            result += " (context ";
            result += node->type->ContextName;
            result += ")";
            break;
        }
    return result;
}

// Reads the flag and the framework count without a lock, then one child shard at a time, then the
// holder table under lock_, so the report on a busy object need not show a single moment. `first`
// chooses between a space and a comma.
std::string Object::describe() const
{
    std::string text = name();
    if (state() != State::Alive)
        text += ", deleted";
    text += "; held by";
    bool first = true;
    if (creationHeld_.load(std::memory_order_relaxed))
    {
        text += " its creation (never deleted)";
        first = false;
    }
    // Only a number is known for these references, not their tags.
    if (LONG framework = frameworkHeld_.load(std::memory_order_relaxed))
    {
        text += first ? " " : ", ";
        first = false;
        text += "the framework";
        if (framework > 1)
            text += " (x" + std::to_string(framework) + ")";
    }
    for (size_t i = 0; i < childShardCount(); ++i)
    {
        std::lock_guard<BookLock> guard(childShard(i).lock);
        // destroyNow() takes a child off this list before freeing it, so under the shard's lock
        // the child's name can still be read.
        for (const Object *child = childShard(i).held; child; child = child->heldNext_)
        {
            text += first ? " " : ", ";
            first = false;
            text += "its child " + child->name();
        }
    }
    std::lock_guard<BookLock> guard(lock_);
    auto each = [&](const HolderEntry &entry) {
        if (!entry.count)
            return;
        text += first ? " " : ", ";
        first = false;
        // Longer text is cut to fit by snprintf.
        char line[256];
        const void *tag = entry.tag;
        switch (entry.how)
        {
        case Holder::Creation:
            std::snprintf(line, sizeof(line), "its creation (never deleted)");
            break;
        case Holder::Child:
            std::snprintf(line, sizeof(line), "its child %s",
                          static_cast<const Object *>(tag)->name().c_str());
            break;
        case Holder::Collection:
            std::snprintf(line, sizeof(line), "the collection %s",
                          static_cast<const Object *>(tag)->name().c_str());
            break;
        case Holder::Framework:
            std::snprintf(line, sizeof(line), "the framework");
            break;
        case Holder::Driver:
            std::snprintf(line, sizeof(line), "a driver reference with tag %p from %s:%d", tag,
                          entry.file ? entry.file : "?", entry.line);
            break;
        }
        text += line;
        if (entry.count > 1)
            text += " (x" + std::to_string(entry.count) + ")";
    };
    for (const HolderEntry &entry : holders_)
        each(entry);
    if (moreHolders_)
        for (size_t i = 0; i < kMoreHolders; ++i)
            each(moreHolders_[i]);
    return text;
}

void irqlRefused(const char *call, KIRQL irql, KIRQL maximum)
{
    violation("%s at IRQL %u; it may only be called at IRQL <= %u", call, irql, maximum);
}

void checkPassive(const char *call)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        violation("%s at IRQL %u; it may only be called at PASSIVE_LEVEL", call, irql);
}

// Works out why a handle was refused, relying on violation() not returning. NULL comes first, as
// it has no prefix to read. Of a destroyed object only the kind in the prefix and the address are
// printed. Past the magic checks the block holds a live Object, so its full name can be shown.
void handleRefused(WDFOBJECT handle, const char *call)
{
    if (!handle)
        violation("%s: the handle is NULL", call);
    Prefix *prefix = prefixOf(handle);
    if (prefix->magic == kDeadMagic)
        violation("%s: %s %p was already destroyed (its last reference is gone)", call,
                  kindName(prefix->kind), handle);
    if (prefix->magic != kLiveMagic)
        violation("%s: %p is not a framework object handle", call, handle);
    violation("%s: %s was deleted and may not be used any more", call,
              static_cast<Object *>(handle)->name().c_str());
}

void kindRefused(const Object *object, Kind kind, const char *call)
{
    violation("%s: %s is not a %s", call, object->name().c_str(), kindName(kind));
}

// Returns the old mark: if that was 5, objects registered so far carry at most 5 and later ones 6
// or more, so liveObjectsSince(5) lists only the later ones.
uint64_t objectSequence()
{
    // A new mark: every object created from here on carries a greater one.
    return Registry::get().mark.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<std::string> liveObjectsSince(uint64_t sequence)
{
    std::vector<std::string> lines;
    Registry::get().forEachSince(sequence, [&](Object *object) {
        lines.push_back("framework object " + object->describe() + " was not destroyed");
    });
    return lines;
}

std::vector<std::string> describeIo()
{
    std::vector<std::string> lines;
    // An object listed here is not destroyed before its shard's lock is let go.
    Registry::get().forEachSince(0, [&](Object *object) {
        // The kind is given at construction and tells the class, which is what makes these casts
        // valid.
        if (object->kind() == Kind::Queue)
            lines.push_back(static_cast<Queue *>(object)->report());
        else if (object->kind() == Kind::IoTarget)
            lines.push_back(static_cast<IoTarget *>(object)->report());
    });
    return lines;
}

// Accepts a deleted object, since its remaining holders are what a report has to show; a destroyed
// one is still refused.
std::string describeObject(WDFOBJECT handle)
{
    return objectOf(handle, "describeObject", true)->describe();
}

} // namespace plat::wdf

using namespace plat::wdf;

namespace
{
// Out of line, so that the look-up a driver makes many times a request needs no frame of its own.
[[noreturn, gnu::noinline, gnu::cold]] void noContextType(const plat::wdf::Object *object)
{
    plat::violation("WdfObjectGetTypedContextWorker: no context type for %s", object->name().c_str());
}
} // namespace

// Accepts deleted objects, because cleanup and destroy callbacks fetch their contexts when the
// state is no longer Alive.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    Object *object = objectOf(Handle, "WdfObjectGetTypedContextWorker", true);
    if (!TypeInfo)
        noContextType(object);
    return object->context(TypeInfo);
}

// A deleted object passes the handle check and gets STATUS_DELETE_PENDING from allocateContext()
// instead of a violation.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID *Context)
{
    checkIrql("WdfObjectAllocateContext", DISPATCH_LEVEL);
    Object *object = objectOf(Handle, "WdfObjectAllocateContext", true);
    return object->allocateContext("WdfObjectAllocateContext", ContextAttributes, Context);
}

// Unlike its neighbours this call does not ask for deleted objects to be accepted, so a second
// deletion by the driver is a violation.
VOID WdfObjectDelete(WDFOBJECT Object)
{
    checkIrql("WdfObjectDelete", DISPATCH_LEVEL);
    // The parameter hides the class name, hence the qualified type.
    plat::wdf::Object *object = objectOf(Object, "WdfObjectDelete");
    if (!object->driverMayDelete())
        plat::violation("WdfObjectDelete: %s belongs to the framework; a driver may not delete it",
                        object->name().c_str());
    object->deleteTree("WdfObjectDelete");
}

// A deleted object can still gain references as long as one is left. File and line are kept for
// describe().
VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCCHAR File)
{
    checkIrql("WdfObjectReference", DISPATCH_LEVEL);
    objectOf(Handle, "WdfObjectReference", true)->reference(Tag, Holder::Driver, File, Line);
}

// The tag must match one given to an earlier reference that is still held. If the object is
// deleted and this was its last reference, it is destroyed within the call.
VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCCHAR File)
{
    checkIrql("WdfObjectDereference", DISPATCH_LEVEL);
    objectOf(Handle, "WdfObjectDereference", true)
        ->release(Tag, Holder::Driver, "WdfObjectDereference", File, Line);
}
