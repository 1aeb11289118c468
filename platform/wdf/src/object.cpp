#include "object.h"

#include "driver.h"

#include "plat/faults.h"
#include "plat/fatal.h"
#include "plat/immortal.h"
#include "plat/wdf/objects.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace plat::wdf
{
namespace
{
constexpr uint64_t kLiveMagic = 0x57444f424a4c4956ULL; // "WDOBJLIV"
constexpr uint64_t kDeadMagic = 0x57444f424a444541ULL; // "WDOBJDEA"

struct alignas(16) Prefix
{
    uint64_t magic;
    Kind kind;
};

Prefix *prefixOf(const void *object)
{
    return const_cast<Prefix *>(static_cast<const Prefix *>(object)) - 1;
}

constexpr size_t kQuarantine = 4096;

// The tree lock guards every parent/children link and the Alive -> Disposing step. Callbacks never
// run under it.
struct Tree
{
    std::mutex lock;
};
Tree &tree()
{
    return immortal<Tree>();
}

// A ring of slots taken in turn; each slot's exchange hands its previous block to exactly one freer.
struct Quarantine
{
    std::atomic<Prefix *> blocks[kQuarantine] = {};
    std::atomic<size_t> next{0};
};
Quarantine &quarantine()
{
    return immortal<Quarantine>();
}

char kCreationTag;

const char *kindNames[] = {"WDFDRIVER",     "WDFDEVICE",   "WDFQUEUE",    "WDFREQUEST",  "WDFMEMORY",
                           "WDFCOLLECTION", "WDFWAITLOCK", "WDFSPINLOCK", "WDFWORKITEM", "WDFIOTARGET",
                           "WDFFILEOBJECT", "WDFKEY",      "WDFSTRING",   "WDFLOOKASIDE"};

PCWDF_OBJECT_CONTEXT_TYPE_INFO canonical(PCWDF_OBJECT_CONTEXT_TYPE_INFO type)
{
    return type && type->UniqueType ? type->UniqueType : type;
}
} // namespace

// Every object that is not destroyed yet, by creation sequence, for leak reports: a list linked
// through the objects, so that creating one allocates nothing here.
class Registry
{
  public:
    std::mutex lock;
    Object *first = nullptr;
    Object *last = nullptr;
    uint64_t sequence = 0;

    static Registry &get()
    {
        return immortal<Registry>();
    }
    // Under the lock.
    void add(Object *object)
    {
        object->sequence_ = ++sequence;
        object->registryPrev_ = last;
        object->registryNext_ = nullptr;
        (last ? last->registryNext_ : first) = object;
        last = object;
    }
    // The live objects created after `mark`, oldest first; the list is in creation order, so the
    // search starts from the newest end.
    std::vector<Object *> since(uint64_t mark) const
    {
        Object *from = nullptr;
        for (Object *object = last; object && object->sequence_ > mark; object = object->registryPrev_)
            from = object;
        std::vector<Object *> objects;
        for (Object *object = from; object; object = object->registryNext_)
            objects.push_back(object);
        return objects;
    }
    void remove(Object *object)
    {
        (object->registryPrev_ ? object->registryPrev_->registryNext_ : first) = object->registryNext_;
        (object->registryNext_ ? object->registryNext_->registryPrev_ : last) = object->registryPrev_;
    }
};

const char *kindName(Kind kind)
{
    auto index = static_cast<size_t>(kind);
    return index < sizeof(kindNames) / sizeof(kindNames[0]) ? kindNames[index] : "WDFOBJECT";
}

void *Object::operator new(size_t size)
{
    void *memory = ::operator new(sizeof(Prefix) + size, std::align_val_t(16));
    return new (memory) Prefix{kLiveMagic, Kind::Driver} + 1;
}

void Object::operator delete(void *memory)
{
    Prefix *prefix = prefixOf(memory);
    prefix->magic = kDeadMagic;
    size_t slot = quarantine().next.fetch_add(1, std::memory_order_relaxed) % kQuarantine;
    Prefix *evicted = quarantine().blocks[slot].exchange(prefix, std::memory_order_acq_rel);
    if (evicted)
        ::operator delete(evicted, std::align_val_t(16));
}

Object::Object(Kind kind, bool driverMayDelete) : kind_(kind), driverMayDelete_(driverMayDelete)
{
    // Kinds derive along one chain, so the Object sits where operator new put it.
    prefixOf(this)->kind = kind;
}

Object::~Object()
{
    ContextNode *node = contexts_.load();
    while (node)
    {
        ContextNode *next = node->next.load();
        if (node->data)
            ::operator delete(node->data, std::align_val_t(16));
        delete node;
        node = next;
    }
}

Object *Object::ancestor(Kind kind) const
{
    std::lock_guard<std::mutex> guard(tree().lock);
    for (const Object *object = this; object; object = object->parent_)
        if (object->kind_ == kind)
            return const_cast<Object *>(object);
    return nullptr;
}

Driver *Object::driver() const
{
    const Object *object = this;
    while (object->parent_)
        object = object->parent_;
    return object->kind_ == Kind::Driver ? static_cast<Driver *>(const_cast<Object *>(object)) : nullptr;
}

WDF_EXECUTION_LEVEL Object::executionLevel() const
{
    for (const Object *object = this; object; object = object->parent_)
        if (object->executionLevel_ != WdfExecutionLevelInheritFromParent)
            return object->executionLevel_;
    return WdfExecutionLevelDispatch;
}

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
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (attributes->ExecutionLevel < WdfExecutionLevelInheritFromParent ||
        attributes->ExecutionLevel > WdfExecutionLevelDispatch)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    if (attributes->SynchronizationScope < WdfSynchronizationScopeInheritFromParent ||
        attributes->SynchronizationScope > WdfSynchronizationScopeNone)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes->ContextTypeInfo;
    if (!type)
        return attributes->ContextSizeOverride ? STATUS_WDF_OBJECT_ATTRIBUTES_INVALID : STATUS_SUCCESS;
    type = canonical(type);
    if (type->Size != sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO))
        return STATUS_INFO_LENGTH_MISMATCH;
    if (type->ContextSize == 0)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    if (attributes->ContextSizeOverride && attributes->ContextSizeOverride < type->ContextSize)
        return STATUS_WDF_OBJECT_ATTRIBUTES_INVALID;
    return STATUS_SUCCESS;
}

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
    const char *qualifier =
        attributes && attributes->ContextTypeInfo ? canonical(attributes->ContextTypeInfo)->ContextName : "";
    return Faults::hit(call, qualifier ? qualifier : "");
}

NTSTATUS Object::appendContext(PWDF_OBJECT_ATTRIBUTES attributes, void **data)
{
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = canonical(attributes->ContextTypeInfo);
    auto node =
        new ContextNode{type, attributes->EvtCleanupCallback, attributes->EvtDestroyCallback, nullptr};
    if (type)
    {
        size_t size = attributes->ContextSizeOverride ? attributes->ContextSizeOverride : type->ContextSize;
        node->data = ::operator new(size, std::align_val_t(16));
        std::memset(node->data, 0, size);
    }
    std::atomic<ContextNode *> *slot = &contexts_;
    while (ContextNode *existing = slot->load(std::memory_order_acquire))
        slot = &existing->next;
    slot->store(node, std::memory_order_release);
    if (data)
        *data = node->data;
    return STATUS_SUCCESS;
}

NTSTATUS Object::attach(PWDF_OBJECT_ATTRIBUTES attributes, Object *parent)
{
    if (attributes)
    {
        executionLevel_ = attributes->ExecutionLevel;
        synchronizationScope_ = attributes->SynchronizationScope;
        if (attributes->ContextTypeInfo || attributes->EvtCleanupCallback || attributes->EvtDestroyCallback)
        {
            std::lock_guard<std::mutex> guard(contextLock_);
            appendContext(attributes, nullptr);
        }
    }
    std::lock_guard<std::mutex> guard(tree().lock);
    if (parent && parent->state() != State::Alive)
        return STATUS_DELETE_PENDING;
    parent_ = parent;
    references_.store(1, std::memory_order_relaxed);
    creationHeld_.store(true, std::memory_order_relaxed);
    if (parent)
    {
        selfInParent_ = parent->children_.insert(parent->children_.end(), this);
        parent->reference(this, Holder::Child);
    }
    {
        std::lock_guard<std::mutex> registryGuard(Registry::get().lock);
        Registry::get().add(this);
    }
    linked_ = true;
    return STATUS_SUCCESS;
}

void Object::discard()
{
    PLAT_CHECK(!linked_, "discarding %s, which was already published", name().c_str());
    delete this;
}

void Object::deleteTree(const char *call)
{
    std::vector<Object *> children;
    {
        std::lock_guard<std::mutex> guard(tree().lock);
        if (state() != State::Alive)
            return; // another path deletes it
        state_.store(State::Disposing, std::memory_order_release);
    }
    beginDispose(call);
    {
        std::lock_guard<std::mutex> guard(tree().lock);
        children.assign(children_.rbegin(), children_.rend());
        // Keeps each child's memory while this thread deletes it, even if another deletes it first.
        for (Object *child : children)
            child->reference(this, Holder::Framework);
    }
    for (Object *child : children)
    {
        child->deleteTree(call);
        child->release(this, Holder::Framework, call);
    }
    prepareDispose(call);
    for (ContextNode *node = contexts_.load(std::memory_order_acquire); node; node = node->next.load())
        if (node->cleanup)
            node->cleanup(handle());
    dispose();
    {
        std::lock_guard<std::mutex> guard(tree().lock);
        state_.store(State::Deleted, std::memory_order_release);
        if (parent_)
            parent_->children_.erase(selfInParent_);
    }
    release(&kCreationTag, Holder::Creation, call);
}

void Object::reference(const void *tag, Holder how, const char *file, int line)
{
    if (how == Holder::Creation || how == Holder::Framework)
    {
        LONG before = references_.fetch_add(1, std::memory_order_relaxed);
        PLAT_CHECK(before > 0, "referencing %s, which has no reference left", name().c_str());
        if (how == Holder::Creation)
            creationHeld_.store(true, std::memory_order_relaxed);
        else
            frameworkHeld_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> guard(refLock_);
    PLAT_CHECK(references_.load(std::memory_order_relaxed) > 0, "referencing %s, which has no reference left",
               name().c_str());
    if (how == Holder::Child)
    {
        auto child = static_cast<Object *>(const_cast<void *>(tag));
        PLAT_CHECK(child->parent_ == this && !child->heldByParent_, "%s: %s is no new child of it",
                   name().c_str(), child->name().c_str());
        child->heldByParent_ = true;
        child->heldPrev_ = nullptr;
        child->heldNext_ = heldChildren_;
        if (heldChildren_)
            heldChildren_->heldPrev_ = child;
        heldChildren_ = child;
        references_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    HolderEntry &entry = holders_[{tag, how}];
    if (entry.count++ == 0)
    {
        entry.how = how;
        entry.file = file;
        entry.line = line;
    }
    references_.fetch_add(1, std::memory_order_relaxed);
}

void Object::release(const void *tag, Holder how, const char *call, const char *file, int line)
{
    if (how == Holder::Creation)
    {
        PLAT_CHECK(creationHeld_.exchange(false, std::memory_order_relaxed),
                   "%s: %s lost its creation reference twice", call, name().c_str());
    }
    else if (how == Holder::Framework)
    {
        LONG held = frameworkHeld_.load(std::memory_order_relaxed);
        do
        {
            if (held <= 0)
                violation("%s: %s holds no framework reference of kind %d for %p", call, name().c_str(),
                          static_cast<int>(how), tag);
        } while (!frameworkHeld_.compare_exchange_weak(held, held - 1, std::memory_order_relaxed));
    }
    else if (how == Holder::Child)
    {
        auto child = static_cast<Object *>(const_cast<void *>(tag));
        std::unique_lock<std::mutex> guard(refLock_);
        if (child->parent_ != this || !child->heldByParent_)
        {
            guard.unlock();
            violation("%s: %s holds no framework reference of kind %d for %p", call, name().c_str(),
                      static_cast<int>(how), tag);
        }
        child->heldByParent_ = false;
        (child->heldPrev_ ? child->heldPrev_->heldNext_ : heldChildren_) = child->heldNext_;
        if (child->heldNext_)
            child->heldNext_->heldPrev_ = child->heldPrev_;
    }
    else
    {
        std::unique_lock<std::mutex> guard(refLock_);
        auto it = holders_.find({tag, how});
        if (it == holders_.end())
        {
            guard.unlock();
            if (how == Holder::Driver)
                violation("%s: %s holds no reference with tag %p to release (at %s:%d)", call, name().c_str(),
                          tag, file ? file : "?", line);
            violation("%s: %s holds no framework reference of kind %d for %p", call, name().c_str(),
                      static_cast<int>(how), tag);
        }
        if (--it->second.count == 0)
            holders_.erase(it);
    }
    // The last reference orders every earlier use of the object before its destruction.
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroyNow();
}

void Object::destroyNow()
{
    PLAT_CHECK(state() == State::Deleted, "%s lost its last reference before it was deleted", name().c_str());
    for (ContextNode *node = contexts_.load(std::memory_order_acquire); node; node = node->next.load())
        if (node->destroy)
            node->destroy(handle());
    {
        std::lock_guard<std::mutex> guard(Registry::get().lock);
        Registry::get().remove(this);
    }
    // The parent goes after this object's destroy callbacks and before its memory, so a report
    // never finds a freed child among the parent's holders.
    if (parent_)
        parent_->release(this, Holder::Child, "destroying a child");
    delete this;
}

void *Object::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const
{
    type = canonical(type);
    for (ContextNode *node = contexts_.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire))
        if (node->type == type)
            return node->data;
    return nullptr;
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
    if (attributes->ParentObject)
        return STATUS_INVALID_PARAMETER;
    if (state() != State::Alive)
        return STATUS_DELETE_PENDING;
    std::lock_guard<std::mutex> guard(contextLock_);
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
    if (LONG framework = frameworkHeld_.load(std::memory_order_relaxed))
    {
        text += first ? " " : ", ";
        first = false;
        text += "the framework";
        if (framework > 1)
            text += " (x" + std::to_string(framework) + ")";
    }
    std::lock_guard<std::mutex> guard(refLock_);
    for (const Object *child = heldChildren_; child; child = child->heldNext_)
    {
        text += first ? " " : ", ";
        first = false;
        text += "its child " + child->name();
    }
    for (const auto &[key, entry] : holders_)
    {
        text += first ? " " : ", ";
        first = false;
        char line[256];
        const void *tag = key.first;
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
    }
    return text;
}

void checkIrql(const char *call, KIRQL maximum)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > maximum)
        violation("%s at IRQL %u; it may only be called at IRQL <= %u", call, irql, maximum);
}

void checkPassive(const char *call)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        violation("%s at IRQL %u; it may only be called at PASSIVE_LEVEL", call, irql);
}

Object *objectOf(WDFOBJECT handle, const char *call, bool allowDeleted)
{
    if (!handle)
        violation("%s: the handle is NULL", call);
    Prefix *prefix = prefixOf(handle);
    if (prefix->magic == kDeadMagic)
        violation("%s: %s %p was already destroyed (its last reference is gone)", call,
                  kindName(prefix->kind), handle);
    if (prefix->magic != kLiveMagic)
        violation("%s: %p is not a framework object handle", call, handle);
    auto object = static_cast<Object *>(handle);
    if (!allowDeleted && object->state() == Object::State::Deleted)
        violation("%s: %s was deleted and may not be used any more", call, object->name().c_str());
    return object;
}

uint64_t objectSequence()
{
    std::lock_guard<std::mutex> guard(Registry::get().lock);
    return Registry::get().sequence;
}

std::vector<std::string> liveObjectsSince(uint64_t sequence)
{
    std::lock_guard<std::mutex> guard(Registry::get().lock);
    std::vector<std::string> lines;
    for (Object *object : Registry::get().since(sequence))
        lines.push_back("framework object " + object->describe() + " was not destroyed");
    return lines;
}

std::string describeObject(WDFOBJECT handle)
{
    return objectOf(handle, "describeObject", true)->describe();
}

} // namespace plat::wdf

using namespace plat::wdf;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    Object *object = objectOf(Handle, "WdfObjectGetTypedContextWorker", true);
    if (!TypeInfo)
        plat::violation("WdfObjectGetTypedContextWorker: no context type for %s", object->name().c_str());
    return object->context(TypeInfo);
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID *Context)
{
    checkIrql("WdfObjectAllocateContext", DISPATCH_LEVEL);
    Object *object = objectOf(Handle, "WdfObjectAllocateContext", true);
    return object->allocateContext("WdfObjectAllocateContext", ContextAttributes, Context);
}

VOID WdfObjectDelete(WDFOBJECT Object)
{
    checkIrql("WdfObjectDelete", DISPATCH_LEVEL);
    plat::wdf::Object *object = objectOf(Object, "WdfObjectDelete");
    if (!object->driverMayDelete())
        plat::violation("WdfObjectDelete: %s belongs to the framework; a driver may not delete it",
                        object->name().c_str());
    object->deleteTree("WdfObjectDelete");
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCCHAR File)
{
    checkIrql("WdfObjectReference", DISPATCH_LEVEL);
    objectOf(Handle, "WdfObjectReference", true)->reference(Tag, Holder::Driver, File, Line);
}

VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCCHAR File)
{
    checkIrql("WdfObjectDereference", DISPATCH_LEVEL);
    objectOf(Handle, "WdfObjectDereference", true)
        ->release(Tag, Holder::Driver, "WdfObjectDereference", File, Line);
}
