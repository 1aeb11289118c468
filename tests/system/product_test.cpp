// The product end to end on a fresh simulated PC: the silent installation from the media, the
// restart after which the service adds the setup's target and the driver caches it.
#include "product_machine.h"

namespace
{

using namespace systest::product;
using Product = systest::ProductMachine;

TEST_F(Product, SilentInstallThenTheServiceAddsTheTarget)
{
    leakChecks = false; // the disk manager's library leaves its globals' blocks at msiexec's unload
    create();
    boot();
    Result r = setup("/s");
    EXPECT_TRUE(r.has(kExitZero)) << r.output << setupLog();
    EXPECT_EQ(resultCode(), 0);
    restart();
    waitFor("service PelmoraSvc stopped");
    EXPECT_EQ(number(kProduct + L"\\Service", L"TargetAdded"), 1);
    EXPECT_EQ(text(kDriver + L"\\Device\\D00", L"Identifier"), text(kSetup, L"TARGET_0"));
}

} // namespace
