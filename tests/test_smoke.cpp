#include <gtest/gtest.h>

#include "harness.h"

TEST(Smoke, ReceiverWithoutArgumentsAsksForTheInboundProcessor)
{
    th::TempDir bbs;
    th::RunResult r = th::run(th::morvrcv_exe(), {}, bbs.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Executing MORVRCV 3.0\nMORVRCV should be called by network2.exe\n");
    EXPECT_FALSE(th::exists(bbs / "morvrcv.log"));
}
