// What the sender's console tells a sysop: the summary line that ends a
// run, and --quiet, which leaves only what needs a look (failures, kept
// headers, the summary), so that cron mails nothing when everything went.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "sender_bbs.h"

namespace {

using namespace sendtest;

const char KEPT[] = "a.msg kept for the next run: ";

// A network 1 that is connected, a.msg queued for it with spool/f.dat, and
// a stray file for the sweep.
void one_queued(const Bbs &b)
{
    b.config({"net1/", "net2/"});
    b.network(1, true);
    b.queue("a.msg", "spool/f.dat", 1, 5);
    b.put("spool/f.dat", "league");
    b.put("spool/junk.txt", "x");
}

// Each cause that keeps a header, run with --quiet: the console holds the
// failure's lines, the header's reason and the summary, nothing else.
TEST(SenderConsole, QuietRunShowsOnlyWhatNeedsALook)
{
    struct Case {
        const char *name;
        std::function<void(const Bbs &)> setup;
        int status;
        std::string console; // all of it
    };
    const std::string kept_one = summary(0, 1);
    const Case cases[] = {
        {"file missing", [](const Bbs &b) { std::remove(b.at("spool/f.dat").c_str()); }, 0,
         KEPT + std::string("the file it names, spool/f.dat, is not there\n") + kept_one},
        {"not a whole header",
         [](const Bbs &b) {
             b.put("spool/a.msg", th::fido_header("spool/f.dat", 1, 5, 9).substr(0, 100));
         },
         0, KEPT + std::string("it holds 100 bytes, not a whole header\n") + kept_one},
        {"no route: network without a directory",
         [](const Bbs &b) { b.queue("a.msg", "spool/f.dat", 3, 5); }, 0,
         "Network #3 not defined !\n" +
             (KEPT + std::string("network 3 has no directory in "
                                 "morvsnd.cfg\n")) +
             kept_one},
        {"no callout.net and no alias.net",
         [](const Bbs &b) { std::remove(b.at("net1/callout.net").c_str()); }, 0,
         KEPT +
             std::string("network 1 is not connected (no net1/callout.net) and there is no "
                         "alias.net\n") +
             kept_one},
        {"no callout.net and no usable alias",
         [](const Bbs &b) {
             std::remove(b.at("net1/callout.net").c_str());
             b.network(2, false);
             b.put("alias.net", "1/5,2/7\r\n");
         },
         0,
         KEPT +
             std::string("network 1 is not connected (no net1/callout.net) and alias.net has "
                         "no usable alias for 1/5\n") +
             kept_one},
        // There, but not to be opened: the host's failure, and the run's.
        {"alias.net that is a directory",
         [](const Bbs &b) {
             std::remove(b.at("net1/callout.net").c_str());
             th::make_dir(b.at("alias.net"));
         },
         252,
         KEPT +
             std::string("network 1 is not connected (no net1/callout.net) and alias.net "
                         "cannot be opened: not an ordinary file\n") +
             kept_one},
        {"packet file that cannot be opened",
         [](const Bbs &b) { th::make_dir(b.at("net1/p59.net")); }, 252,
         "Unable to open net1/p59.net !\n  reason: not an ordinary file\n" +
             (KEPT + std::string("its packet was not written (said above)\n")) + kept_one},
        // Nothing listed, nothing kept by name: the summary says what went.
        {"spool directory missing", [](const Bbs &b) { th::remove_tree(b.at("spool")); }, 252,
         "Unable to read the spool directory spool/: no such file or directory - the headers "
         "not listed are kept for the next run\n" +
             summary(0, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        one_queued(b);
        c.setup(b);
        Outcome o = b.run(-1, {"--quiet"});
        EXPECT_EQ(o.r.status, c.status);
        EXPECT_EQ(o.r.out, c.console);
    }
}

// A run that sent all it found, or found nothing, is silent with --quiet;
// without it, the summary ends the Parts' lines. The log is the same
// either way.
TEST(SenderConsole, RunThatWentSaysNothingWhenQuietAndItsSummaryOtherwise)
{
    struct Case {
        const char *name;
        bool queued;
        std::string loud; // the console without --quiet
    };
    const Case cases[] = {
        {"empty spool", false, START + summary(0, 0)},
        {"one file sent", true,
         START + std::string("Sending spool/f.dat to 1/5\nmailname = net1/p59.net\n") +
             "Deleting f.dat\n" + summary(1, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{}, std::vector<std::string>{"--quiet"},
              std::vector<std::string>{"-q"}}) {
            SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
            Bbs b;
            b.config({"net1/"});
            b.network(1, true);
            th::make_dir(b.at("spool"));
            if (c.queued) {
                b.queue("a.msg", "spool/f.dat", 1, 5);
                b.put("spool/f.dat", "league");
            }
            Outcome o = b.run(-1, args);
            EXPECT_EQ(o.r.status, 0);
            EXPECT_EQ(o.r.out, args.empty() ? c.loud : "");
            EXPECT_TRUE(log_is(o, c.queued ? "Processing a.msg\nSending spool/f.dat to 1/5\n"
                                             "Wrote to net1/p59.net, 79 bytes\n" +
                                                 std::string(DONE)
                                           : std::string(DONE)));
        }
    }
}

// The summary counts every header: those sent, those kept for a cause of
// their own, and a moved-aside packet file shows in it too.
TEST(SenderConsole, SummaryCountsSentKeptAndMovedAside)
{
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    b.put("net1/p59.net", "0123456789"); // no packet at all: moved aside
    b.queue("a.msg", "spool/a.dat", 1, 5);
    b.queue("b.msg", "spool/b.dat", 1, 6);
    b.queue("c.msg", "spool/gone.dat", 1, 7);
    b.put("spool/a.dat", "first");
    b.put("spool/b.dat", "second");
    Lines order = in_dir_order(b.at("spool"), {"a.msg", "b.msg", "c.msg"});
    Outcome o = b.run(-1, {"--quiet"});
    // The packet file is looked at when the first packet is written.
    std::string console;
    bool opened = false;
    for (const std::string &name : order) {
        if (name == "c.msg") {
            console += "c.msg kept for the next run: the file it names, spool/gone.dat, is not "
                       "there\n";
        } else if (!opened) {
            console += "net1/p59.net is damaged at offset 0: moved aside whole to "
                       "net1/morv0001.bad, and a fresh p59.net started; no whole packet in it "
                       "(morvutil dump net1/morv0001.bad)\n";
            opened = true;
        }
    }
    EXPECT_EQ(o.r.status, 0);
    EXPECT_EQ(o.r.out, console + summary(2, 1, 1));
}

} // namespace
