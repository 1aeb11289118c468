#include "ntddk.h"
#include "plat/faults.h"
#include "plat/nt/kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace
{

constexpr ULONG kTag = 'tseT'; // shown as "Test"

uint64_t outstanding(ULONG tag)
{
    auto usage = plat::nt::poolUsage();
    auto it =
        std::find_if(usage.begin(), usage.end(), [&](const plat::nt::TagUsage &u) { return u.tag == tag; });
    return it == usage.end() ? 0 : it->blocksOutstanding;
}

TEST(PoolTest, TagsAreAccountedAndNamedInMemoryOrder)
{
    EXPECT_EQ(plat::nt::tagName(kTag), "Test");
    uint64_t before = outstanding(kTag);
    PVOID a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag);
    PVOID b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(a) % 16, 0u);
    EXPECT_EQ(static_cast<UCHAR *>(b)[63], 0); // ExAllocatePool2 zeroes
    EXPECT_EQ(outstanding(kTag), before + 2);
    ExFreePoolWithTag(a, kTag);
    ExFreePool(b);
    EXPECT_EQ(outstanding(kTag), before);
}

TEST(PoolTest, LeakCheckNamesTheBlocksAllocatedAfterTheMark)
{
    PVOID older = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    plat::nt::KernelMark mark = plat::nt::kernelMark();
    PVOID leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 24, 'kaeL');
    plat::nt::LeakReport report = plat::nt::checkKernelLeaks(mark);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_NE(report.lines[0].find("24 bytes with tag 'Leak'"), std::string::npos) << report.text();
    ExFreePoolWithTag(leaked, 'kaeL');
    EXPECT_TRUE(plat::nt::checkKernelLeaks(mark).clean());
    ExFreePoolWithTag(older, kTag);
}

TEST(PoolTest, TheKthAllocationOfATagCanBeMadeToFail)
{
    plat::ScopedFaults faults;
    plat::Faults::arm("ExAllocatePoolWithTag", 2, STATUS_INSUFFICIENT_RESOURCES, "Test");
    PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'rhtO');
    PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    PVOID second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    PVOID third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_TRUE(other && first && third);
    EXPECT_EQ(second, nullptr);
    EXPECT_FALSE(plat::Faults::pending());
    ExFreePool(other);
    ExFreePool(first);
    ExFreePool(third);
}

TEST(PoolTest, FreedBlocksHeldBackAreBoundedInBytes)
{
    for (int i = 0; i < 64; ++i)
    {
        PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 4 << 20, kTag);
        ASSERT_NE(block, nullptr);
        ExFreePoolWithTag(block, kTag);
        EXPECT_LE(plat::nt::poolQuarantinedBytes(), plat::nt::kPoolQuarantineBytes);
    }
    EXPECT_GE(plat::nt::poolQuarantinedBytes(), plat::nt::kPoolQuarantineBytes - (4 << 20));
    PVOID huge = ExAllocatePoolWithTag(NonPagedPoolNx, plat::nt::kPoolQuarantineBytes + 1, kTag);
    ASSERT_NE(huge, nullptr);
    ExFreePoolWithTag(huge, kTag);
    EXPECT_LE(plat::nt::poolQuarantinedBytes(), plat::nt::kPoolQuarantineBytes);
}

// Blocks are cached per thread; neither a thread's end nor the cache may hide what the checks see.
TEST(PoolTest, ABlockLeakedByAThreadThatEndedIsStillReported)
{
    plat::nt::KernelMark mark = plat::nt::kernelMark();
    PVOID leaked = nullptr;
    std::thread([&] {
        leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 40, 'kaeL');
        ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag), kTag);
    }).join();
    plat::nt::LeakReport report = plat::nt::checkKernelLeaks(mark);
    ASSERT_EQ(report.lines.size(), 1u) << report.text();
    EXPECT_NE(report.lines[0].find("40 bytes with tag 'Leak'"), std::string::npos) << report.text();
    // Freed on another thread than the one that allocated it, it is gone from the report.
    ExFreePoolWithTag(leaked, 'kaeL');
    EXPECT_TRUE(plat::nt::checkKernelLeaks(mark).clean());
    EXPECT_EQ(outstanding('kaeL'), 0u);
}

TEST(PoolDeathTest, ASecondFreeIsCaughtAfterTheBlockLeftTheHoldForTheCache)
{
    EXPECT_DEATH(
        {
            PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
            ExFreePoolWithTag(first, kTag);
            // Enough frees of another size to push the first out of the thread's hold.
            for (int i = 0; i < 600; ++i)
                ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 1000, kTag), kTag);
            ExFreePoolWithTag(first, kTag);
        },
        "already freed");
}

TEST(PoolDeathTest, MisuseIsAViolation)
{
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            ExFreePoolWithTag(p, 'gnoW');
        },
        "with tag 'Wong'; it was allocated with 'Test'");
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            ExFreePool(p);
            ExFreePool(p);
        },
        "already freed");
    EXPECT_DEATH(
        {
            plat::nt::ScopedIrql raised(DISPATCH_LEVEL);
            ExAllocatePoolWithTag(PagedPool, 8, kTag);
        },
        "paged pool at IRQL 2");
}

} // namespace
