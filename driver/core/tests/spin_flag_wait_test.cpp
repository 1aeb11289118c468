// Waiting on a held spin flag: waiters at PASSIVE_LEVEL and at DISPATCH_LEVEL (which may not give the
// processor away) all get it in turn, each restored to its own IRQL.
#include "kernel_utils.h"

#include "plat/nt/kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

TEST(SpinFlagWait, WaitersAtPassiveAndDispatchLevelEachGetTheFlagLongHeldByAnother)
{
    QB_SPIN_FLAG flag{};
    long counter = 0; // plain on purpose: only the flag orders the updates
    std::atomic<int> waiting{0};
    ASSERT_EQ(acquireSpinFlag(&flag), 1u);
    std::vector<std::thread> threads;
    for (KIRQL irql :
         {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL), KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)})
        threads.emplace_back([&, irql] {
            plat::nt::ScopedIrql level(irql);
            ++waiting;
            for (int i = 0; i < 5000; ++i)
            {
                ASSERT_EQ(acquireSpinFlag(&flag), 1u);
                ASSERT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                ++counter;
                releaseSpinFlag(&flag);
                ASSERT_EQ(KeGetCurrentIrql(), irql);
            }
        });
    // Every waiter spins on the held flag long past the point where one at PASSIVE_LEVEL yields.
    while (waiting.load() < 4)
        std::this_thread::yield();
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    releaseSpinFlag(&flag);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(counter, 20000);
}

} // namespace
