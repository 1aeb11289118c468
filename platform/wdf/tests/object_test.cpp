#include "wdf_test_support.h"

#include "plat/wdf/objects.h"

#include <gmock/gmock.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace wdftest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{

struct OTHER_CONTEXT
{
    ULONGLONG words[8];
};
WDF_DECLARE_CONTEXT_TYPE(OTHER_CONTEXT)

using ObjectTest = DriverTest;
using ObjectDeathTest = DriverTest;

// The framework leaves the order among siblings open; only child-before-parent is promised.
TEST_F(ObjectTest, DeletingAParentCleansUpChildrenFirstDeepestFirstAndDestroysEachAtItsLastReference)
{
    WDFCOLLECTION parent = tracedCollection("parent");
    WDFCOLLECTION child = tracedCollection("child", parent);
    tracedMemory("grandchild", child);
    tracedMemory("sibling", parent);

    WdfObjectDelete(parent);

    const std::vector<std::string> log = traced();
    auto at = [&](const std::string &event) {
        return std::find(log.begin(), log.end(), event) - log.begin();
    };
    ASSERT_EQ(log.size(), 8u);
    EXPECT_LT(at("cleanup:grandchild"), at("cleanup:child"));
    EXPECT_LT(at("cleanup:child"), at("cleanup:parent"));
    EXPECT_LT(at("cleanup:sibling"), at("cleanup:parent"));
    for (const char *name : {"grandchild", "child", "sibling", "parent"})
        EXPECT_LT(at(std::string("cleanup:") + name), at(std::string("destroy:") + name)) << name;
    EXPECT_LT(at("destroy:grandchild"), at("destroy:child"));
    EXPECT_EQ(at("destroy:parent"), 7);
}

TEST_F(ObjectTest, AReferenceKeepsADeletedObjectsContextAndBufferUntilTheLastDereference)
{
    WDFMEMORY memory = tracedMemory("memory");
    traceContext(memory)->value = 7;
    WdfObjectReferenceWithTag(memory, &memory);

    WdfObjectDelete(memory);
    EXPECT_THAT(traced(), ElementsAre("cleanup:memory"));
    EXPECT_EQ(traceContext(memory)->value, 7);
    size_t size = 0;
    EXPECT_NE(WdfMemoryGetBuffer(memory, &size), nullptr);
    EXPECT_EQ(size, 32u);

    WdfObjectDereferenceWithTag(memory, &memory);
    EXPECT_THAT(traced(), ElementsAre("cleanup:memory", "destroy:memory"));
}

TEST_F(ObjectTest, AChildKeepsItsParentUntilTheChildIsDestroyed)
{
    WDFCOLLECTION parent = tracedCollection("parent");
    WDFMEMORY child = tracedMemory("child", parent);
    WdfObjectReference(child);

    WdfObjectDelete(parent);
    EXPECT_THAT(traced(), ElementsAre("cleanup:child", "cleanup:parent"));

    WdfObjectDereference(child);
    EXPECT_THAT(traced(), ElementsAre("cleanup:child", "cleanup:parent", "destroy:child", "destroy:parent"));
}

TEST_F(ObjectTest, AChildDeletedBeforeItsParentIsCleanedUpOnlyOnce)
{
    WDFCOLLECTION parent = tracedCollection("parent");
    WDFMEMORY child = tracedMemory("child", parent);
    WdfObjectDelete(child);
    WdfObjectDelete(parent);
    EXPECT_THAT(traced(), ElementsAre("cleanup:child", "destroy:child", "cleanup:parent", "destroy:parent"));
}

TEST_F(ObjectTest, ObjectsWithoutAParentAreChildrenOfTheDriver)
{
    WDFMEMORY memory = tracedMemory("orphan");
    tracedMemory("its child", memory);
    EXPECT_THAT(plat::wdf::describeObject(host.driver()), HasSubstr("its child WDFMEMORY"));

    EXPECT_TRUE(host.unload().clean()) << host.leakReport().text();
    EXPECT_TRUE(tracedEvent("cleanup:orphan"));
}

// Threads keep the children they make apart from each other's; the parent still has them all.
TEST_F(ObjectTest, ChildrenMadeByManyThreadsAreListedAndDeletedWithTheirParent)
{
    static std::atomic<int> s_cleanedUp;
    s_cleanedUp = 0;
    constexpr int kThreads = 24, kEach = 3;
    auto childrenOfTheDriver = [&] {
        std::string described = plat::wdf::describeObject(host.driver());
        size_t children = 0;
        for (size_t at = described.find("its child WDFMEMORY"); at != std::string::npos;
             at = described.find("its child WDFMEMORY", at + 1))
            ++children;
        return children;
    };
    size_t before = childrenOfTheDriver();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
            {
                WDF_OBJECT_ATTRIBUTES attributes;
                WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
                attributes.EvtCleanupCallback = [](WDFOBJECT) { ++s_cleanedUp; };
                WDFMEMORY memory;
                ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &memory, nullptr),
                          STATUS_SUCCESS);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(childrenOfTheDriver() - before, size_t{kThreads * kEach});

    EXPECT_TRUE(host.unload().clean()) << host.leakReport().text();
    EXPECT_EQ(s_cleanedUp.load(), kThreads * kEach);
}

TEST_F(ObjectTest, ContextsAreZeroFilledAndFoundByTheirType)
{
    WDF_OBJECT_ATTRIBUTES attributes = tracedAttributes();
    attributes.ContextSizeOverride = 4096;
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &memory, nullptr), STATUS_SUCCESS);
    auto bytes = reinterpret_cast<const UCHAR *>(traceContext(memory));
    EXPECT_EQ(std::count(bytes, bytes + 4096, 0), 4096);
    EXPECT_EQ(WdfObjectGetTypedContext(memory, TRACE_CONTEXT), traceContext(memory));
    EXPECT_EQ(WdfObjectGet_OTHER_CONTEXT(memory), nullptr);

    WDF_OBJECT_ATTRIBUTES other;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&other, OTHER_CONTEXT);
    PVOID added = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(memory, &other, &added), STATUS_SUCCESS);
    EXPECT_EQ(added, WdfObjectGet_OTHER_CONTEXT(memory));
    auto words = WdfObjectGet_OTHER_CONTEXT(memory)->words;
    EXPECT_EQ(std::count(words, words + 8, 0u), 8);

    PVOID again = nullptr;
    EXPECT_EQ(WdfObjectAllocateContext(memory, &other, &again), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(again, added);
    EXPECT_NE(traceContext(tracedMemory("another")), traceContext(memory));
}

TEST_F(ObjectTest, EachContextsCallbacksRunWithItsObject)
{
    WDFMEMORY memory = tracedMemory("memory");
    WDF_OBJECT_ATTRIBUTES other;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&other, OTHER_CONTEXT);
    other.EvtCleanupCallback = [](WDFOBJECT) { note("cleanup:other"); };
    other.EvtDestroyCallback = [](WDFOBJECT) { note("destroy:other"); };
    PVOID added;
    ASSERT_EQ(WdfObjectAllocateContext(memory, &other, &added), STATUS_SUCCESS);
    WdfObjectDelete(memory);
    EXPECT_THAT(traced(), ElementsAre("cleanup:memory", "cleanup:other", "destroy:memory", "destroy:other"));
}

TEST_F(ObjectTest, InvalidAttributesAreRefusedWithTheFrameworksStatus)
{
    struct Case
    {
        const char *what;
        std::function<void(WDF_OBJECT_ATTRIBUTES &)> spoil;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"wrong size", [](WDF_OBJECT_ATTRIBUTES &a) { a.Size = 8; }, STATUS_INFO_LENGTH_MISMATCH},
        {"override below the type's size", [](WDF_OBJECT_ATTRIBUTES &a) { a.ContextSizeOverride = 1; },
         STATUS_WDF_OBJECT_ATTRIBUTES_INVALID},
        {"override without a type",
         [](WDF_OBJECT_ATTRIBUTES &a) {
             a.ContextTypeInfo = nullptr;
             a.ContextSizeOverride = 64;
         },
         STATUS_WDF_OBJECT_ATTRIBUTES_INVALID},
        {"execution level out of range",
         [](WDF_OBJECT_ATTRIBUTES &a) { a.ExecutionLevel = static_cast<WDF_EXECUTION_LEVEL>(9); },
         STATUS_WDF_OBJECT_ATTRIBUTES_INVALID},
        {"synchronization scope invalid",
         [](WDF_OBJECT_ATTRIBUTES &a) { a.SynchronizationScope = WdfSynchronizationScopeInvalid; },
         STATUS_WDF_OBJECT_ATTRIBUTES_INVALID},
    };
    for (const Case &c : cases)
    {
        WDF_OBJECT_ATTRIBUTES attributes = tracedAttributes();
        c.spoil(attributes);
        WDFCOLLECTION collection = reinterpret_cast<WDFCOLLECTION>(1);
        EXPECT_EQ(WdfCollectionCreate(&attributes, &collection), c.expected) << c.what;
        EXPECT_EQ(collection, nullptr) << c.what;
    }
    EXPECT_TRUE(traced().empty());
}

TEST_F(ObjectTest, AnObjectBeingDeletedTakesNoNewChildOrContext)
{
    static WDFCOLLECTION s_parent;
    static NTSTATUS s_childStatus, s_contextStatus;
    WDF_OBJECT_ATTRIBUTES attributes = tracedAttributes();
    attributes.EvtCleanupCallback = [](WDFOBJECT object) {
        WDF_OBJECT_ATTRIBUTES child;
        WDF_OBJECT_ATTRIBUTES_INIT(&child);
        child.ParentObject = object;
        WDFMEMORY memory;
        s_childStatus = WdfMemoryCreate(&child, NonPagedPoolNx, 0, 8, &memory, nullptr);
        WDF_OBJECT_ATTRIBUTES other;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&other, OTHER_CONTEXT);
        PVOID context;
        s_contextStatus = WdfObjectAllocateContext(object, &other, &context);
    };
    ASSERT_EQ(WdfCollectionCreate(&attributes, &s_parent), STATUS_SUCCESS);
    named(s_parent, "parent");
    WdfObjectDelete(s_parent);
    EXPECT_EQ(s_childStatus, STATUS_DELETE_PENDING);
    EXPECT_EQ(s_contextStatus, STATUS_DELETE_PENDING);
}

TEST_F(ObjectDeathTest, UsingADeletedHandleIsAViolationThatNamesTheCall)
{
    WDFCOLLECTION collection = tracedCollection("kept");
    WdfObjectReference(collection);
    WdfObjectDelete(collection);
    EXPECT_DEATH(WdfCollectionGetCount(collection),
                 "WdfCollectionGetCount: WDFCOLLECTION 0x[0-9a-f]+ \\(context "
                 "TRACE_CONTEXT\\) was deleted");
    EXPECT_DEATH(WdfObjectDelete(collection), "WdfObjectDelete: .* was deleted");
    WdfObjectDereference(collection);
}

TEST_F(ObjectDeathTest, UsingADestroyedHandleIsAViolation)
{
    WDFMEMORY memory = tracedMemory("gone");
    WdfObjectDelete(memory);
    EXPECT_DEATH(WdfMemoryGetBuffer(memory, nullptr),
                 "WdfMemoryGetBuffer: WDFMEMORY 0x[0-9a-f]+ was already destroyed");
}

TEST_F(ObjectDeathTest, ADestroyedHandleIsCaughtAfterItLeftTheQuarantineForTheCache)
{
    WDFMEMORY memory = tracedMemory("gone");
    WdfObjectDelete(memory);
    // Other objects push it out of the thread's quarantine into the block cache, where one of them
    // may have used its memory since: the handle is still seen as a destroyed object.
    for (int i = 0; i < 1100; ++i)
        WdfObjectDelete(tracedCollection("churn"));
    EXPECT_DEATH(WdfMemoryGetBuffer(memory, nullptr),
                 "WdfMemoryGetBuffer: WDF[A-Z]+ 0x[0-9a-f]+ was already destroyed");
}

// Live objects are listed per creating thread; one made by a thread that ended is still reported.
TEST_F(ObjectTest, AnObjectLeftByAThreadThatEndedIsReported)
{
    uint64_t mark = plat::wdf::objectSequence();
    WDFMEMORY kept = nullptr;
    std::thread([&] { kept = tracedMemory("left behind", host.driver()); }).join();
    std::vector<std::string> lines = plat::wdf::liveObjectsSince(mark);
    ASSERT_EQ(lines.size(), 1u);
    char handle[32];
    std::snprintf(handle, sizeof(handle), "WDFMEMORY %p", static_cast<void *>(kept));
    EXPECT_THAT(lines[0], testing::HasSubstr(handle));
    WdfObjectDelete(kept);
    EXPECT_TRUE(plat::wdf::liveObjectsSince(mark).empty());
}

TEST_F(ObjectDeathTest, TheDriverMayNotDeleteTheDriverObject)
{
    EXPECT_DEATH(WdfObjectDelete(host.driver()), "WdfObjectDelete: WDFDRIVER .* belongs to the framework");
}

TEST_F(ObjectDeathTest, ADereferenceMustMatchAReferenceWithTheSameTag)
{
    WDFMEMORY memory = tracedMemory("memory");
    WdfObjectReferenceWithTag(memory, &memory);
    EXPECT_DEATH(WdfObjectDereferenceWithTag(memory, &context), "holds no reference with tag");
    EXPECT_DEATH(WdfObjectDereference(memory), "holds no reference with tag \\(nil\\)");
    WdfObjectDereferenceWithTag(memory, &memory);
}

TEST_F(ObjectDeathTest, AHandleOfTheWrongKindIsAViolation)
{
    EXPECT_DEATH(WdfWaitLockAcquire(reinterpret_cast<WDFWAITLOCK>(context->collection), nullptr),
                 "WdfWaitLockAcquire: WDFCOLLECTION .* is not a WDFWAITLOCK");
}

} // namespace
