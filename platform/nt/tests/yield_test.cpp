#include "ntddk.h"
#include "plat/nt/kernel.h"

#include <gtest/gtest.h>

namespace
{

TEST(YieldExecution, SucceedsAtPassiveLevelAndIsAViolationAboveIt)
{
    EXPECT_EQ(ZwYieldExecution(), STATUS_SUCCESS);
    YieldProcessor(); // a hint only, at any IRQL
    EXPECT_DEATH(
        {
            plat::nt::ScopedIrql apc(APC_LEVEL);
            ZwYieldExecution();
        },
        "ZwYieldExecution at IRQL 1");
}

} // namespace
