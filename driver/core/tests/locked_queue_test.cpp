/*
 * Tests the locked queue's order, its ring fallback and its behaviour under concurrent use.
 * Injected failures of WdfCollectionAdd steer items into the ring, since a push goes there just
 * when the collection refuses it. Tests drain the queue with popAll and compare handles, so both a
 * lost item and a wrong order show, and they read count and nextSlot directly to check the
 * bookkeeping.
 */
#include "driver_test_support.h"

#include "locked_queue.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace
{

using drvtest::DriverTest;

struct LockedQueueTest : DriverTest
{
    QB_LOCKED_QUEUE queue;

    void SetUp() override
    {
        DriverTest::SetUp();
        std::memset(&queue, 0xAB, sizeof(queue)); // init must not rely on a zeroed record
        ASSERT_EQ(initLockedQueue(host.driver(), &queue), STATUS_SUCCESS);
    }
    std::vector<WDFOBJECT> items(int n)
    {
        std::vector<WDFOBJECT> made;
        for (int i = 0; i < n; ++i)
            made.push_back(makeItem());
        return made;
    }
    std::vector<WDFOBJECT> popAll()
    {
        std::vector<WDFOBJECT> popped;
        // Null marks the empty queue, so the loop drains the collection first and then the ring.
        while (WDFOBJECT item = popLockedQueue(&queue))
            popped.push_back(item);
        return popped;
    }
    void failEveryAdd()
    {
        // The final true keeps the fault active for later adds too, so each push in the test has
        // to use the ring.
        plat::Faults::arm({"WdfCollectionAdd", 1, STATUS_INSUFFICIENT_RESOURCES, "", true});
    }
};

TEST_F(LockedQueueTest, ItemsLeaveInPushOrderAtDispatchLevel)
{
    std::vector<WDFOBJECT> pushed = items(3);
    plat::nt::ScopedIrql dispatch(DISPATCH_LEVEL);
    for (WDFOBJECT item : pushed)
        ASSERT_EQ(pushLockedQueue(&queue, item), STATUS_SUCCESS);
    EXPECT_EQ(queue.count, 3u);
    EXPECT_EQ(popAll(), pushed);
    EXPECT_EQ(queue.count, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
}

TEST_F(LockedQueueTest, TheNinthPushFailsWhenTheCollectionCannotGrowAndTheRingIsFull)
{
    failEveryAdd();
    // Move the ring's next slot away from 0 first, so the full ring wraps.
    std::vector<WDFOBJECT> first = items(3);
    for (WDFOBJECT item : first)
        ASSERT_EQ(pushLockedQueue(&queue, item), STATUS_SUCCESS);
    EXPECT_EQ(popAll(), first);
    // Pushes into slots 0 to 2 moved it here; pops empty slots but leave nextSlot alone.
    EXPECT_EQ(queue.nextSlot, 3u);

    std::vector<WDFOBJECT> ring = items(8);
    for (WDFOBJECT item : ring)
        ASSERT_EQ(pushLockedQueue(&queue, item), STATUS_SUCCESS);
    WDFOBJECT ninth = makeItem();
    EXPECT_EQ(pushLockedQueue(&queue, ninth), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(queue.count, 8u);
    // Items 0 to 4 went into slots 3 to 7 and items 5 to 7 into slots 0 to 2. That brings nextSlot
    // back to 3, where the pops below start.
    EXPECT_EQ(queue.ring[3], ring[0]); // filled from the next slot on
    EXPECT_EQ(popAll(), ring);
    EXPECT_EQ(queue.count, 0u);
}

TEST_F(LockedQueueTest, RingItemsAreServedOnceTheCollectionIsEmpty)
{
    std::vector<WDFOBJECT> pushed = items(3);
    ASSERT_EQ(pushLockedQueue(&queue, pushed[0]), STATUS_SUCCESS);
    // Fails a single add: the second item lands in the ring while the third goes into the
    // collection again and so leaves before it.
    plat::Faults::arm("WdfCollectionAdd", 1, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(pushLockedQueue(&queue, pushed[1]), STATUS_SUCCESS); // into the ring
    ASSERT_EQ(pushLockedQueue(&queue, pushed[2]), STATUS_SUCCESS);
    EXPECT_EQ(popAll(), (std::vector<WDFOBJECT>{pushed[0], pushed[2], pushed[1]}));
}

TEST_F(LockedQueueTest, ConcurrentProducersAndAConsumerLoseNothing)
{
    constexpr int kPerProducer = 300;
    std::vector<WDFOBJECT> a = items(kPerProducer), b = items(kPerProducer);
    auto produce = [this](const std::vector<WDFOBJECT> &list) {
        for (WDFOBJECT item : list)
            ASSERT_EQ(pushLockedQueue(&queue, item), STATUS_SUCCESS);
    };
    std::set<WDFOBJECT> seen;
    std::thread consumer([&] {
        // Ends once 600 distinct items have arrived, so a lost item would show as a hang here. The
        // set needs no lock, because the main thread reads it after the join.
        while (seen.size() < 2 * kPerProducer)
        {
            if (WDFOBJECT item = popLockedQueue(&queue))
            {
                // A failed insert means that the same item was popped twice.
                EXPECT_TRUE(seen.insert(item).second);
            }
        }
    });
    std::thread first(produce, std::cref(a)), second(produce, std::cref(b));
    first.join();
    second.join();
    consumer.join();
    EXPECT_EQ(seen.size(), 2u * kPerProducer);
    EXPECT_EQ(queue.count, 0u);
}

} // namespace
