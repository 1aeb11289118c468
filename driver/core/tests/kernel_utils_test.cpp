/*
 * Tests three kernel helpers on a simulated kernel: tracked allocations, the spin flag and the
 * packed local time. The tracked tests compare the driver's list with the pool's blocks, so a
 * block that is listed but freed, or live but unlisted, shows up. The spin flag tests follow the
 * IRQL through acquire and release, and the time tests set the virtual clock and the time zone
 * before each conversion.
 */
#include "driver_test_support.h"

#include "kernel_utils.h"

#include "plat/nt/kernel.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace
{

using drvtest::DriverTest;
using namespace std::chrono_literals;

// Counts live blocks with the tracked tag; a freed block no longer appears in poolBlocksSince, so
// a complete clean-up gives zero.
size_t trackedBlocksSince(uint64_t mark)
{
    size_t count = 0;
    for (const plat::nt::PoolBlock &block : plat::nt::poolBlocksSince(mark))
        if (block.tag == QB_TAG_TRACKED)
            ++count;
    return count;
}

struct TrackedTest : DriverTest
{
    uint64_t poolMark = 0;
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_TRUE(initTrackedAllocations());
        // Taken after the list exists, so what its set-up allocates is not counted.
        poolMark = plat::nt::poolSequence();
    }
    ULONG tracked()
    {
        return WdfCollectionGetCount(ctx->trackedAllocations);
    }
};

TEST_F(TrackedTest, BlockEndsInAGuardTrailerAtTheFirstSixteenByteBoundaryAfterTheCallersBytes)
{
    EXPECT_EQ(driverContext(), ctx);
    for (ULONG n : {0u, 1u, 15u, 16u, 17u, 100u})
    {
        SCOPED_TRACE(n);
        uint64_t mark = plat::nt::poolSequence();
        auto block = static_cast<PUCHAR>(allocTracked(n));
        ASSERT_NE(block, nullptr);
        // Rounds the end of the caller's bytes up to a multiple of 16: for n = 1 or 16 the trailer
        // starts at offset 16, for n = 17 at offset 32.
        auto trailer =
            reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(block) + n + 15) & ~ULONG_PTR(15));
        if (n == 0)
        {
            EXPECT_EQ(trailer, block); // pool blocks start on a 16-byte boundary
        }

        WDFMEMORY memory;
        // The trailer holds 16 guard bytes, the memory object's handle at offset 16, a four-byte
        // marker at 24 and four more guard bytes, 32 bytes in all.
        std::memcpy(&memory, trailer + 16, sizeof(memory));
        size_t size = 0;
        EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), block);
        // The 47 extra bytes are up to 15 of padding plus the 32 of the trailer. With n = 17 the
        // block has 64 bytes and the trailer fills 32 to 63 exactly; with n = 16 it ends at 48 of
        // 63.
        EXPECT_EQ(size, n + 47u);
        EXPECT_LE(trailer + QB_GUARD_TRAILER_SIZE, block + size);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(trailer[i], 0xCC) << i;
        ULONG marker;
        std::memcpy(&marker, trailer + 24, sizeof(marker));
        EXPECT_EQ(marker, 2u);
        for (int i = 28; i < 32; ++i)
            EXPECT_EQ(trailer[i], 0xCC) << i;

        std::vector<plat::nt::PoolBlock> blocks = plat::nt::poolBlocksSince(mark);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(plat::nt::tagName(blocks[0].tag), "QaMi");
        EXPECT_EQ(blocks[0].size, n + 47u);
    }
    // One entry for each of the six sizes, none of which was freed.
    EXPECT_EQ(tracked(), 6u);
}

TEST_F(TrackedTest, FreeTakesOnlyABlockItHandedOut)
{
    PVOID first = allocTracked(8);
    PVOID second = allocTracked(8);
    ASSERT_TRUE(first && second);
    UCHAR stranger[64] = {};
    freeTracked(stranger);
    // An address inside a tracked block is refused as well: a free matches the exact start.
    freeTracked(static_cast<PUCHAR>(first) + 1);
    freeTracked(nullptr);
    EXPECT_EQ(tracked(), 2u);
    EXPECT_EQ(trackedBlocksSince(poolMark), 2u);

    freeTracked(first);
    EXPECT_EQ(tracked(), 1u);
    EXPECT_EQ(trackedBlocksSince(poolMark), 1u);
    freeTracked(first); // no longer known: left alone
    EXPECT_EQ(tracked(), 1u);
}

TEST_F(TrackedTest, FreeAllEmptiesTheListAndReturnsAtOnceWhenEmpty)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(allocTracked(1000), nullptr);
    freeAllTracked();
    EXPECT_EQ(tracked(), 0u);
    EXPECT_EQ(trackedBlocksSince(poolMark), 0u);
    freeAllTracked();
    EXPECT_EQ(tracked(), 0u);
}

TEST_F(TrackedTest, AFailedAllocationLeavesNothingBehind)
{
    // The three steps of an allocation that can fail. A failure in the last one comes when the
    // block already exists, so it has to be given back.
    const std::pair<const char *, const char *> points[] = {
        {"WdfMemoryCreate", ""}, {"ExAllocatePoolWithTag", "QaMi"}, {"WdfCollectionAdd", ""}};
    for (auto [point, qualifier] : points)
    {
        SCOPED_TRACE(point);
        plat::Faults::arm(point, 1, STATUS_INSUFFICIENT_RESOURCES, qualifier);
        EXPECT_EQ(allocTracked(64), nullptr);
        EXPECT_EQ(plat::Faults::fired(), 1u);
        plat::Faults::clear();
        EXPECT_EQ(tracked(), 0u);
        EXPECT_EQ(trackedBlocksSince(poolMark), 0u);
    }
}

// Without a list an allocation returns null instead of a block that freeAllTracked could not find
// later.
TEST_F(DriverTest, WithoutTheirListTrackedAllocationsDoNothing)
{
    EXPECT_EQ(allocTracked(16), nullptr);
    UCHAR stranger[16];
    freeTracked(stranger);
    freeAllTracked();

    plat::Faults::arm("WdfCollectionCreate", 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(initTrackedAllocations());
    EXPECT_EQ(ctx->trackedAllocations, nullptr);
    EXPECT_EQ(ctx->trackedLock, nullptr);
    EXPECT_EQ(allocTracked(16), nullptr);
}

// ---- spin flag ----

TEST(SpinFlag, HoldsAtDispatchLevelAndRestoresTheIrqlOnRelease)
{
    EXPECT_EQ(acquireSpinFlag(nullptr), 0u);
    QB_SPIN_FLAG flag{};
    ASSERT_EQ(acquireSpinFlag(&flag), 1u);
    EXPECT_EQ(flag.flag, 1u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    releaseSpinFlag(&flag);
    EXPECT_EQ(flag.flag, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Starting at DISPATCH_LEVEL shows that a release goes back to the level found at acquire, not
    // to a fixed PASSIVE_LEVEL.
    plat::nt::ScopedIrql dispatch(DISPATCH_LEVEL);
    ASSERT_EQ(acquireSpinFlag(&flag), 1u);
    releaseSpinFlag(&flag);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
}

TEST(SpinFlag, AboveDispatchLevelOneAttemptOnlyAndTheIrqlStays)
{
    QB_SPIN_FLAG flag{};
    flag.flag = 1; // held elsewhere
    {
        plat::nt::ScopedIrql high(HIGH_LEVEL);
        // The flag is never freed in this scope, so an acquire that kept spinning here would hang
        // the test.
        EXPECT_EQ(acquireSpinFlag(&flag), 0u);
        EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
    }
    flag.flag = 0;
    {
        plat::nt::ScopedIrql high(HIGH_LEVEL);
        ASSERT_EQ(acquireSpinFlag(&flag), 1u);
        EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
        releaseSpinFlag(&flag);
        EXPECT_EQ(flag.flag, 0u);
        EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
    }
}

// Two threads add 20000 each to an unprotected counter; overlapping holders could lose updates and
// leave the total under 40000.
TEST(SpinFlag, ExcludesOtherHolders)
{
    QB_SPIN_FLAG flag{};
    long counter = 0; // plain on purpose: only the flag orders the updates
    auto work = [&] {
        for (int i = 0; i < 20000; ++i)
        {
            ASSERT_EQ(acquireSpinFlag(&flag), 1u);
            ++counter;
            releaseSpinFlag(&flag);
            ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

// ---- packed time ----

struct BcdCase
{
    TIME_FIELDS utc;
    LONG biasMinutes; // UTC = local + bias
    // Two decimal digits per byte: century, year, month, day, hour, minute, second and hundredths.
    UCHAR expected[8];
};

struct BcdTimeTest : ::testing::Test
{
    plat::ScopedVirtualClock virtualClock;
    plat::nt::SystemSettings saved = plat::nt::settings();
    // Restoring in the destructor also covers a test that stops early at a failed assertion, so
    // its time zone does not reach later tests.
    ~BcdTimeTest() override
    {
        plat::nt::configure(saved);
    }
};

// Milliseconds are cut, not rounded: 999 gives 0x99 and 250 gives 0x25. Local time is UTC minus
// the bias, so 00:30 on 1 January 2000 becomes 01:30 with a bias of -60, and 23:30 on 31 December
// 1999 with a bias of 60, where the change carries into the day, month, year and century.
TEST_F(BcdTimeTest, PacksTheLocalTimeDigitByDigit)
{
    const BcdCase cases[] = {
        {{1999, 12, 31, 23, 59, 59, 999, 0}, 0, {0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99}},
        {{2014, 3, 3, 9, 5, 7, 250, 0}, 0, {0x20, 0x14, 0x03, 0x03, 0x09, 0x05, 0x07, 0x25}},
        {{2000, 1, 1, 0, 30, 0, 0, 0}, -60, {0x20, 0x00, 0x01, 0x01, 0x01, 0x30, 0x00, 0x00}},
        {{2000, 1, 1, 0, 30, 0, 0, 0}, 60, {0x19, 0x99, 0x12, 0x31, 0x23, 0x30, 0x00, 0x00}},
    };
    for (const BcdCase &c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << c.utc.Year << "-" << c.utc.Month << "-" << c.utc.Day << " bias " << c.biasMinutes);
        plat::nt::SystemSettings settings = saved;
        settings.timeZoneBiasMinutes = c.biasMinutes;
        plat::nt::configure(settings);
        TIME_FIELDS fields = c.utc;
        LARGE_INTEGER utc;
        ASSERT_TRUE(RtlTimeFieldsToTime(&fields, &utc));
        plat::Clock::get().setSystemTime(utc.QuadPart);

        QB_BCD_TIME time;
        // A byte that the conversion fails to write keeps 0xEE, which no expected value contains.
        std::memset(&time, 0xEE, sizeof(time));
        EXPECT_EQ(getBcdTime(&time), 1u);
        UCHAR bytes[8];
        std::memcpy(bytes, &time, sizeof(bytes));
        EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 8), std::vector<UCHAR>(c.expected, c.expected + 8));
    }
    EXPECT_EQ(getBcdTime(nullptr), 0u);
}

} // namespace
