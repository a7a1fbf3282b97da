/*
 * Runs the real receiver and sender as child processes, each test in its own temporary directory,
 * and judges them by exit status, exact output and the files they leave there.
 */
#include <gtest/gtest.h>

#include "harness.h"

TEST(Smoke, ReceiverWithoutArgumentsAsksForTheInboundProcessor)
{
    th::TempDir bbs;
    th::RunResult r = th::run(th::morvrcv_exe(), {}, bbs.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Executing MORVRCV 3.0\nMORVRCV should be called by network2.exe\n"
                     "Usage: morvrcv [--quiet] PACKETFILE .N (morvrcv --help says more)\n");
    // A call refused for want of arguments must leave no log behind.
    EXPECT_FALSE(th::exists(bbs / "morvrcv.log"));
}

// The console only echoes the run log: a console that cannot be written
// does not fail a run, but it is said on standard error.
TEST(Smoke, ConsoleThatCannotBeWrittenIsSaidAndTheRunGoesThrough)
{
#ifdef _WIN32
    GTEST_SKIP() << "the full console is /dev/full behind /bin/sh: POSIX only";
#else
    th::TempDir bbs;
    th::write_file(bbs / "morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
    th::write_file(bbs / "data/networks.dat", th::networks_dat({"WWIVnet"}));
    th::make_dir(bbs / "inbound");
    th::make_dir(bbs / "spool");
    th::write_file(bbs / "temp59.net", th::packet("A.TXT", "alpha"));
    struct Case {
        std::string program, command;
        int status;
    };
    const Case cases[] = {
        {"morvrcv", th::morvrcv_exe() + " temp59.net .0", 0},
        {"morvsnd", th::morvsnd_exe(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        // The shell does the redirecting: writes to /dev/full fail with "No space left on device",
        // while console.err lands in the BBS directory and is truncated for each program.
        th::RunResult r =
            th::run("/bin/sh", {"-c", c.command + " >/dev/full 2>console.err"}, bbs.path());
        EXPECT_EQ(r.status, c.status);
        // Equality, not a search: the complaint must come once, however many lines the console
        // lost.
        EXPECT_EQ(th::read_file(bbs / "console.err"),
                  c.program + ": unable to write to the console: No space left on device\n");
    }
    // Status 0 alone would not prove the work was done, so the delivered file and the log's
    // closing line are checked too.
    EXPECT_EQ(th::read_file(bbs / "inbound/A.TXT"), "alpha");
    EXPECT_NE(th::read_file(bbs / "morvsnd.log").find("*********  Done ! ********"),
              std::string::npos);
#endif
}
