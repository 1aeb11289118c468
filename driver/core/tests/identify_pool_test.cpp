/*
 * Tests the identify buffer allocator on a simulated kernel: the buffer's layout, what a free
 * accepts and the state after failures. The fixture starts the pool before it takes its mark, so a
 * test sees just the blocks made after that. Results are checked from two sides, the collection of
 * held buffers and the pool's own list of blocks.
 */
#include "driver_test_support.h"

#include "identify_pool.h"

#include "plat/nt/kernel.h"

#include <cstring>

namespace
{

using drvtest::DriverTest;

// Filtering by tag keeps other allocations out of the count. A freed block drops out of
// poolBlocksSince, hence the zero expected after a free.
size_t identifyBlocksSince(uint64_t mark)
{
    size_t count = 0;
    for (const plat::nt::PoolBlock &block : plat::nt::poolBlocksSince(mark))
        if (block.tag == QB_TAG_IDENTIFY)
            ++count;
    return count;
}

struct IdentifyPoolTest : DriverTest
{
    uint64_t poolMark = 0;
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_TRUE(initIdentifyPool());
        poolMark = plat::nt::poolSequence();
    }
    ULONG held()
    {
        return WdfCollectionGetCount(ctx->identifyBuffers);
    }
};

TEST_F(IdentifyPoolTest, ABufferIsTheZeroedTailOfAMemoryObjectThatNamesItself)
{
    auto buffer = static_cast<PUCHAR>(allocIdentifyBuffer());
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < QB_IDENTIFY_BUFFER_SIZE; ++i)
        ASSERT_EQ(buffer[i], 0) << i;
    WDFMEMORY memory;
    // The eight bytes in front of the buffer hold the handle of the memory object that contains
    // it; of the object's 1228 bytes, 1220 follow the handle.
    std::memcpy(&memory, buffer - 8, sizeof(memory));
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer - 8);
    EXPECT_EQ(size, 1228u);
    std::vector<plat::nt::PoolBlock> blocks = plat::nt::poolBlocksSince(poolMark);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(plat::nt::tagName(blocks[0].tag), "QlMi");
    EXPECT_EQ(held(), 1u);

    std::memset(buffer, 0x5A, QB_IDENTIFY_BUFFER_SIZE); // all of it is the caller's
    freeIdentifyBuffer(buffer);
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(identifyBlocksSince(poolMark), 0u);
}

TEST_F(IdentifyPoolTest, FreeIgnoresWhatThePoolDidNotHandOut)
{
    PVOID kept = allocIdentifyBuffer();
    ASSERT_NE(kept, nullptr);
    freeIdentifyBuffer(nullptr);
    // The array leaves eight bytes in front of the pointer, because that is where a free expects
    // the handle.
    UCHAR stray[8 + 16] = {};
    freeIdentifyBuffer(stray + 8); // a null handle in front
    std::memset(stray, 0x77, 8);
    freeIdentifyBuffer(stray + 8); // a handle that is none of the pool's
    EXPECT_EQ(held(), 1u);
    freeIdentifyBuffer(kept);
    EXPECT_EQ(held(), 0u);
}

TEST_F(IdentifyPoolTest, AFailedAllocationLeavesNothingBehind)
{
    const std::pair<const char *, const char *> points[] = {
        {"WdfMemoryCreate", ""}, {"ExAllocatePoolWithTag", "QlMi"}, {"WdfCollectionAdd", ""}};
    for (auto [point, qualifier] : points)
    {
        SCOPED_TRACE(point);
        plat::Faults::arm(point, 1, STATUS_INSUFFICIENT_RESOURCES, qualifier);
        EXPECT_EQ(allocIdentifyBuffer(), nullptr);
        // Proves that the allocation reached the failing step, so the null result has the intended
        // cause.
        EXPECT_EQ(plat::Faults::fired(), 1u);
        plat::Faults::clear();
        EXPECT_EQ(held(), 0u);
        EXPECT_EQ(identifyBlocksSince(poolMark), 0u);
    }
}

TEST_F(DriverTest, WithoutThePoolIdentifyBuffersDoNothing)
{
    EXPECT_EQ(allocIdentifyBuffer(), nullptr);
    UCHAR stray[16] = {};
    freeIdentifyBuffer(stray + 8);

    plat::Faults::arm("WdfCollectionCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    // A failed start must leave neither the list nor the lock behind.
    EXPECT_FALSE(initIdentifyPool());
    EXPECT_EQ(ctx->identifyBuffers, nullptr);
    EXPECT_EQ(ctx->identifyLock, nullptr);
}

} // namespace
