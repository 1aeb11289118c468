#include "wdf_test_support.h"

#include "plat/nt/kernel.h"
#include "plat/wdf/objects.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace wdftest;

namespace
{

using LookasideTest = DriverTest;

constexpr ULONG kListTag = 'kLtT';

uint64_t blocksOutstanding(ULONG tag)
{
    auto usage = plat::nt::poolUsage();
    auto it =
        std::find_if(usage.begin(), usage.end(), [&](const plat::nt::TagUsage &u) { return u.tag == tag; });
    return it == usage.end() ? 0 : it->blocksOutstanding;
}

WDFLOOKASIDE makeList(size_t size, PWDF_OBJECT_ATTRIBUTES memoryAttributes = WDF_NO_OBJECT_ATTRIBUTES,
                      ULONG tag = kListTag)
{
    WDFLOOKASIDE list = nullptr;
    EXPECT_EQ(
        WdfLookasideListCreate(WDF_NO_OBJECT_ATTRIBUTES, size, NonPagedPoolNx, memoryAttributes, tag, &list),
        STATUS_SUCCESS);
    return list;
}

TEST_F(LookasideTest, ABufferGoesBackToTheListServesTheNextObjectAndLeavesWithTheList)
{
    WDFLOOKASIDE list = makeList(200);
    WDFMEMORY first = nullptr;
    ASSERT_EQ(WdfMemoryCreateFromLookaside(list, &first), STATUS_SUCCESS);
    size_t size = 0;
    auto buffer = static_cast<UCHAR *>(WdfMemoryGetBuffer(first, &size));
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(blocksOutstanding(kListTag), 1u);
    std::memset(buffer, 0, size);

    WdfObjectDelete(first);
    // The buffer is the list's spare now, still a block of its tag.
    EXPECT_EQ(blocksOutstanding(kListTag), 1u);
    WDFMEMORY second = nullptr;
    ASSERT_EQ(WdfMemoryCreateFromLookaside(list, &second), STATUS_SUCCESS);
    EXPECT_NE(second, first);
    EXPECT_EQ(WdfMemoryGetBuffer(second, nullptr), buffer);
    EXPECT_EQ(blocksOutstanding(kListTag), 1u);
    // A reused buffer is not zeroed, as fresh pool is not.
    EXPECT_EQ(buffer[0], 0xCD);
    EXPECT_EQ(buffer[199], 0xCD);
    WDFMEMORY third = nullptr;
    ASSERT_EQ(WdfMemoryCreateFromLookaside(list, &third), STATUS_SUCCESS);
    EXPECT_EQ(blocksOutstanding(kListTag), 2u);
    WdfObjectDelete(third);

    // The list's memory objects are its children: they go with it, and so do the spares.
    WdfObjectDelete(list);
    EXPECT_EQ(blocksOutstanding(kListTag), 0u);
}

TEST_F(LookasideTest, AHeldBufferOutlivesItsListAndGoesToThePoolWithItsLastReference)
{
    WDFLOOKASIDE list = makeList(64);
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreateFromLookaside(list, &memory), STATUS_SUCCESS);
    WdfObjectReference(memory);
    WdfObjectDelete(list);
    EXPECT_EQ(blocksOutstanding(kListTag), 1u);
    auto buffer = static_cast<UCHAR *>(WdfMemoryGetBuffer(memory, nullptr));
    buffer[63] = 1; // still the object's
    WdfObjectDereference(memory);
    EXPECT_EQ(blocksOutstanding(kListTag), 0u);
}

TEST_F(LookasideTest, EachObjectGetsTheListsMemoryAttributesAndItsParent)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TRACE_CONTEXT);
    WDFMEMORY parent = nullptr;
    ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 8, &parent, nullptr),
              STATUS_SUCCESS);
    attributes.ParentObject = parent;
    WDFLOOKASIDE list = makeList(32, &attributes);
    WDFMEMORY a = nullptr, b = nullptr;
    ASSERT_EQ(WdfMemoryCreateFromLookaside(list, &a), STATUS_SUCCESS);
    ASSERT_EQ(WdfMemoryCreateFromLookaside(list, &b), STATUS_SUCCESS);
    ASSERT_NE(traceContext(a), nullptr);
    EXPECT_NE(traceContext(a), traceContext(b));
    EXPECT_EQ(traceContext(a)->value, 0);
    // Deleting the parent deletes both; their buffers go back to the list.
    WdfObjectReference(a);
    WdfObjectDelete(parent);
    EXPECT_NE(plat::wdf::describeObject(a).find(", deleted"), std::string::npos);
    WdfObjectDereference(a);
    EXPECT_EQ(blocksOutstanding(kListTag), 2u);
    WdfObjectDelete(list);
    EXPECT_EQ(blocksOutstanding(kListTag), 0u);
}

TEST_F(LookasideTest, BadArgumentsAndFailuresLeaveNothingBehind)
{
    WDFLOOKASIDE list = reinterpret_cast<WDFLOOKASIDE>(1);
    EXPECT_EQ(WdfLookasideListCreate(WDF_NO_OBJECT_ATTRIBUTES, 0, NonPagedPoolNx, WDF_NO_OBJECT_ATTRIBUTES, 0,
                                     &list),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(list, nullptr);
    WDF_OBJECT_ATTRIBUTES wrongSize;
    WDF_OBJECT_ATTRIBUTES_INIT(&wrongSize);
    wrongSize.Size = 4;
    EXPECT_EQ(WdfLookasideListCreate(WDF_NO_OBJECT_ATTRIBUTES, 8, NonPagedPoolNx, &wrongSize, 0, &list),
              STATUS_INFO_LENGTH_MISMATCH);

    list = makeList(48, WDF_NO_OBJECT_ATTRIBUTES, 0);
    const struct
    {
        const char *point;
    } cases[] = {{"WdfMemoryCreateFromLookaside"}, {"ExAllocatePoolWithTag"}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.point);
        plat::Faults::arm(c.point, 1, STATUS_INSUFFICIENT_RESOURCES);
        WDFMEMORY memory = reinterpret_cast<WDFMEMORY>(1);
        EXPECT_EQ(WdfMemoryCreateFromLookaside(list, &memory), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(memory, nullptr);
        EXPECT_EQ(plat::Faults::fired(), 1u);
        plat::Faults::clear();
    }
    // Without a tag the buffers carry the driver's.
    const uint64_t before = blocksOutstanding(kDriverTag);
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreateFromLookaside(list, &memory), STATUS_SUCCESS);
    EXPECT_EQ(blocksOutstanding(kDriverTag), before + 1);
    WdfObjectDelete(list);
    EXPECT_EQ(blocksOutstanding(kDriverTag), before);
}

TEST_F(LookasideTest, ThreadsTakeAndGiveBackConcurrently)
{
    WDFLOOKASIDE list = makeList(128);
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
            {
                WDFMEMORY memory = nullptr;
                if (WdfMemoryCreateFromLookaside(list, &memory) != STATUS_SUCCESS)
                {
                    ok = false;
                    return;
                }
                auto buffer = static_cast<UCHAR *>(WdfMemoryGetBuffer(memory, nullptr));
                std::memset(buffer, t, 128);
                ok = ok && buffer[127] == t;
                WdfObjectDelete(memory);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_TRUE(ok);
    EXPECT_LE(blocksOutstanding(kListTag), 4u);
    WdfObjectDelete(list);
    EXPECT_EQ(blocksOutstanding(kListTag), 0u);
}

} // namespace
