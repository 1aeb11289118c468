// Host records from the driver's lookaside lists: a record that fits reuses the buffers of the one
// before it, a larger one comes from the pool, a failure leaves nothing, and the lists go with the
// driver without a leak.
#include "driver_test_support.h"

#include "host_record.h"

#include "plat/nt/kernel.h"

#include <algorithm>

namespace
{

struct HostRecordListsTest : drvtest::DriverTest
{
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_EQ(initHostRecordLists(host.driver()), STATUS_SUCCESS);
    }

    static uint64_t blocks(ULONG tag)
    {
        auto usage = plat::nt::poolUsage();
        auto it = std::find_if(usage.begin(), usage.end(),
                               [&](const plat::nt::TagUsage &u) { return u.tag == tag; });
        return it == usage.end() ? 0 : it->blocksOutstanding;
    }
    static uint64_t allocations(ULONG tag)
    {
        auto usage = plat::nt::poolUsage();
        auto it = std::find_if(usage.begin(), usage.end(),
                               [&](const plat::nt::TagUsage &u) { return u.tag == tag; });
        return it == usage.end() ? 0 : it->allocations;
    }

    // A record of `vrps` VRPs and `pieceBytes` bytes of pieces, checked zeroed, then freed.
    void makeAndFree(ULONG vrps, SIZE_T pieceBytes)
    {
        QB_HOST_REQUEST request;
        initDriverRequest(&request, QB_OP_FLUSH, 2, nullptr, nullptr);
        ASSERT_TRUE(allocHostRecord(&request, vrps, pieceBytes));
        auto record = static_cast<PQB_HOST_RECORD>(request.hostRecord);
        EXPECT_EQ(record->magic, ULONG(QB_HOST_RECORD_MAGIC));
        auto pieces = static_cast<const UCHAR *>(request.pieces);
        EXPECT_TRUE(std::all_of(pieces, pieces + pieceBytes, [](UCHAR b) { return b == 0; }));
        EXPECT_EQ(hostRecordState(record, vrps - 1)->vrp, &static_cast<PQB_VRP>(request.vrpArray)[vrps - 1]);
        finishHostRecord(reinterpret_cast<PQB_HOST_REQUEST>(record));
    }
};

TEST_F(HostRecordListsTest, ARecordThatFitsReusesTheListsBuffersAndALargerOneTakesPool)
{
    const ULONG tags[] = {QB_TAG_HOST_RECORD, QB_TAG_VRP_ARRAY, QB_TAG_PIECES};
    makeAndFree(4, 200);
    uint64_t before[3];
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(blocks(tags[i]), 1u) << i; // the list's spare
        before[i] = allocations(tags[i]);
    }
    makeAndFree(8, 400);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(allocations(tags[i]), before[i]) << i;
    // Beyond two pieces every part comes from the pool and goes back there.
    makeAndFree(64, 8000);
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(allocations(tags[i]), before[i] + 1) << i;
        EXPECT_EQ(blocks(tags[i]), 1u) << i;
    }
    EXPECT_TRUE(hostRecordsBalanced(ctx));
}

TEST_F(HostRecordListsTest, AFailureOfAnyPartLeavesNothingOfTheRecord)
{
    for (int failing = 1; failing <= 3; ++failing)
    {
        plat::Faults::arm("WdfMemoryCreateFromLookaside", failing, STATUS_INSUFFICIENT_RESOURCES);
        QB_HOST_REQUEST request;
        initDriverRequest(&request, QB_OP_FLUSH, 2, nullptr, nullptr);
        EXPECT_FALSE(allocHostRecord(&request, 4, 128)) << failing;
        EXPECT_EQ(request.hostRecord, nullptr);
        EXPECT_EQ(plat::Faults::fired(), 1u);
        plat::Faults::clear();
    }
    EXPECT_TRUE(hostRecordsBalanced(ctx));
    // The unload's leak check (TearDown) finds every buffer freed with the lists.
}

} // namespace
