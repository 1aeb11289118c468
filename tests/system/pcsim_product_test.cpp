// pcsim as a new user meets it beside the product: a program whose window waits for a user, run
// without a script, and a wait for a service the machine does not have, each answered at once.
#include "product_machine.h"

namespace
{

using PcsimWithTheProduct = systest::MediaMachine;

TEST_F(PcsimWithTheProduct, AWindowWithoutAScriptAndAMissingServiceAreSaidAtOnce)
{
    create();
    boot();
    // The interactive setup opens its wizard: nobody is there to answer it.
    Result r = setup("");
    EXPECT_TRUE(r.has("no script drives it")) << r.output;
    EXPECT_TRUE(r.has("--ui-script FILE")) << r.output;
    EXPECT_TRUE(r.has("exit code 3 ")) << r.output;

    // The long time-out would be waited out if the missing service were not noticed.
    r = pcsim("wait --timeout 600 service PelmoraNoSuchSvc running");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(r.has("the machine has no service PelmoraNoSuchSvc")) << r.output;
}

} // namespace
