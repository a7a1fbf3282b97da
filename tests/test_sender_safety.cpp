// What the sender must never delete, tried as a sysop and the game would
// make it happen: arguments typed in the BBS directory, configurations that
// cannot be meant, DOS paths, and the game queueing and rewriting files
// while a run is under way. The last are made to happen at a known file
// operation of the run by a callback of the fault host the run is made on,
// not by timing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MORVSND/bloomfilter.h"
#include "harness.h"
#include "inprocess.h"
#include "sender_bbs.h"

namespace {

using namespace sendtest;

// A BBS with one header queued, its file and a stray file in the spool.
void queue_one(const Bbs &b)
{
    b.config({"net1/"});
    b.network(1, true);
    b.queue("A.MSG", "spool/A.DAT", 1, 5);
    b.put("spool/A.DAT", th::pattern_bytes(700, 1));
    b.put("spool/JUNK.TXT", "stray");
}

// Everything under the BBS but the run log.
std::map<std::string, std::string> tree_but_log(const Bbs &b)
{
    std::map<std::string, std::string> t = tree(b.dir.path());
    t.erase("morvsnd.log");
    return t;
}

// ---- The command line -----------------------------------------------------------

const char USAGE[] = "morvsnd 3.0: sends the league game's queued files over the WWIV network.\n"
                     "\n"
                     "Usage: morvsnd [--quiet] [--no-checksum]\n"
                     "\n"
                     "Run it in the BBS main directory, which holds morvsnd.cfg. Each header file\n"
                     "(*.msg) that the game left in the spool directory (line 2 of morvsnd.cfg)\n"
                     "becomes one packet in p59.net of its network; the run is logged in\n"
                     "morvsnd.log, ends its console output with a summary line, and ends with a\n"
                     "status that says how it went.\n"
                     "\n"
                     "  -q, --quiet          print only failures, kept headers and the summary;\n"
                     "                       nothing when all went (for cron)\n"
                     "  --no-checksum        leave the file records' reserved bytes zero, for a\n"
                     "                       peer whose receiver checks them; by default each\n"
                     "                       record carries a checksum of the file it carries\n"
                     "  -h, --help, -?, /?   this text\n"
                     "  -V, --version        the version\n"
                     "\n"
                     "Documentation: the manual page morvsnd(8) (man morvsnd), and README.md in\n"
                     "/usr/share/doc/morv/ (/usr/local/share/doc/morv/ when built from source;\n"
                     "on Windows, beside morvsnd.exe).\n";

TEST(SenderSafety, ArgumentsAreAnsweredOrRefusedWithoutTouchingAFile)
{
    const std::string refused =
        "; morvsnd takes no argument but --quiet and --no-checksum (morvsnd --help)\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string console;
    };
    const Case cases[] = {
        {{"--help"}, 0, USAGE},
        {{"-h"}, 0, USAGE},
        {{"-?"}, 0, USAGE},
        {{"/?"}, 0, USAGE},
        {{"--version"}, 0, "morvsnd 3.0\n"},
        {{"-V"}, 0, "morvsnd 3.0\n"},
        {{"--frob"}, 249, "morvsnd: unknown argument '--frob'" + refused},
        {{"-v"}, 249, "morvsnd: unknown argument '-v'" + refused},
        {{"HELP"}, 249, "morvsnd: unknown argument 'HELP'" + refused},
        {{""}, 249, "morvsnd: unknown argument ''" + refused},
        // Shown so that it cannot make a line of its own, and cut short.
        {{"a\nb\x1b[2J"}, 249, "morvsnd: unknown argument 'a\\x0Ab\\x1B[2J'" + refused},
        {{std::string(50, 'x')},
         249,
         "morvsnd: unknown argument '" + std::string(40, 'x') + "...'" + refused},
        {{"--help", "--version"}, 249, "morvsnd: 2 arguments given" + refused},
        {{"--quiet", "--quiet"}, 249, "morvsnd: 2 arguments given" + refused},
        {{"-Q"}, 249, "morvsnd: unknown argument '-Q'" + refused},
        {{"-h", "-h", "-h"}, 249, "morvsnd: 3 arguments given" + refused},
        {{"--no-checksum", "--no-checksum"}, 249, "morvsnd: 2 arguments given" + refused},
        {{"--no-checksum", "--help"}, 249, "morvsnd: 2 arguments given" + refused},
        {{"-q", "--no-checksum", "-q"}, 249, "morvsnd: 3 arguments given" + refused},
        {{"--no-checksums"}, 249, "morvsnd: unknown argument '--no-checksums'" + refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " ..." : ""));
        Bbs b;
        queue_one(b);
        b.put("morvsnd.log", "an earlier run\r\n");
        std::map<std::string, std::string> before = tree(b.dir.path());
        th::RunResult r = th::run(th::morvsnd_exe(), c.args, b.dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.console);
        EXPECT_EQ(tree(b.dir.path()), before);
    }
}

// ---- Configurations that cannot be meant ------------------------------------------

TEST(SenderSafety, ConfigurationThatCannotBeMeantIsRefusedBeforeAnyFileIsLookedAt)
{
    const std::string x59(59, 'x');
    const std::string S(1, th::separator()); // what a value without one gets
    struct Case {
        const char *name;
        std::string cfg;
        std::function<void(const Bbs &)> setup;
        std::string why;
    };
    auto none = [](const Bbs &) {};
    std::vector<Case> cases = {
        // Read in pieces, this line 1 made data/ the spool directory.
        {"line 1 of 64 characters", x59 + "data/\r\nspool/\r\nnet1/\r\n", none,
         "line 1 holds 64 characters; a line holds at most 58"},
        {"line 1 of 59 characters", x59 + "\r\nspool/\r\nnet1/\r\n", none,
         "line 1 holds 59 characters; a line holds at most 58"},
        {"network line of 70 characters", "inbound/\r\nspool/\r\n" + std::string(70, 'n') + "\r\n",
         none, "line 3 holds 70 characters; a line holds at most 58"},
        // A comment shifts every role: the inbound directory became the spool.
        {"comment on top", "# MORV\r\ninbound/\r\nspool/\r\nnet1/\r\n", none,
         "line 1 begins with '#'; morvsnd.cfg holds no comments"},
        {"comment among the networks", "inbound/\r\nspool/\r\n; net1/\r\nnet1/\r\n", none,
         "line 3 begins with ';'; morvsnd.cfg holds no comments"},
        // A directory no system of the league can hold, though a POSIX host
        // can (on Windows the device is all there is of the name).
        {"device on a network line", "inbound/\r\nspool/\r\nnet1/\r\nnets\\COM1\\\r\n",
         [](const Bbs &b) {
#ifndef _WIN32
             b.put("nets/COM1/callout.net", "");
#else
             (void)b;
#endif
         },
         "line 4 holds COM1, which names no directory"},
        {"spool is the main directory", "inbound/\r\n.\r\nnet1/\r\n", none,
         "the spool directory ." + S + " is or holds the main directory"},
        {"spool is the main directory, with a separator", "inbound/\r\n./\r\nnet1/\r\n", none,
         "the spool directory ./ is or holds the main directory"},
        {"spool is the main directory by another name", "\r\nspool/..\r\nnet1/\r\n", none,
         "the spool directory spool/.." + S + " is or holds the main directory"},
        {"spool holds the main directory", "inbound/\r\n..\r\nnet1/\r\n", none,
         "the spool directory .." + S + " is or holds the main directory"},
        {"spool is the inbound directory", "inbound/\r\nINBOUND\\\r\nnet1/\r\n",
         [](const Bbs &b) { th::make_dir(b.at("inbound")); },
         "the spool directory INBOUND\\ is or holds the inbound directory inbound/ (line 1)"},
        {"spool holds a network directory", "inbound/\r\nnets\r\nnets/net1/\r\n",
         [](const Bbs &b) { b.put("nets/net1/callout.net", ""); },
         "the spool directory nets" + S +
             " is or holds the directory nets/net1/ of network 1 (line 3)"},
        {"spool is data/", "inbound/\r\ndata/\r\nnet1/\r\n",
         [](const Bbs &b) { b.put("data/networks.dat", th::networks_dat({"NET"})); },
         "the spool directory data/ is or holds the data directory data/"},
    };
#ifndef _WIN32
    // A drive where the host has none: on Windows these name real drives.
    cases.push_back({"drive on the spool line", "inbound/\r\nC:\\BBS\\SPOOL\\\r\nnet1/\r\n", none,
                     "line 2 names the drive C:, which this host does not have"});
    cases.push_back({"drive on a network line", "inbound/\r\nspool/\r\nnet1/\r\nd:\\net2\\\r\n",
                     none, "line 4 names the drive d:, which this host does not have"});
    // A symbolic link: POSIX only (Windows lets only the privileged make them).
    cases.push_back(
        {"spool is a network directory through a link", "inbound/\r\nqueue/\r\nnet1/\r\n",
         [](const Bbs &b) { b.link("queue", "net1"); },
         "the spool directory queue/ is or holds the directory net1/ of network 1 (line 3)"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.network(1, true);
        b.put("net1/p59.net", th::packet("OLD.DAT", "old"));
        b.queue("A.MSG", "spool/A.DAT", 1, 5);
        b.put("spool/A.DAT", "league");
        b.put("inbound/LEAGUE.DAT", "received");
        b.put("alias.net", "1/5,1/6\r\n");
        b.put("morvsnd.cfg", c.cfg);
        c.setup(b);
        std::map<std::string, std::string> before = tree_but_log(b);
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 251);
        EXPECT_EQ(o.r.out, START + ("morvsnd.cfg refused: " + c.why + " !\n"));
        EXPECT_TRUE(log_is(o, "morvsnd.cfg refused: " + c.why + " ! Terminating !\n\n"));
        EXPECT_EQ(tree_but_log(b), before);
    }
}

TEST(SenderSafety, ConfigurationsValidBeforeStayValid)
{
    const std::string long_dir = std::string(57, 'q') + "/"; // 58 characters
    const std::string last_dir = std::string(59, 'l');       // 59, the last line
    struct Case {
        const char *name;
        std::string cfg;
        int16_t net;
        std::string mailname;
    };
    const Case cases[] = {
        {"empty line 1, LF line ends, 58 characters", "\nspool\n" + long_dir + "\n", 1,
         long_dir + "p59.net"},
        {"last line of 59 characters without a line end", "inbound/\r\nspool/\r\n" + last_dir, 1,
         last_dir + th::separator() + "p59.net"}, // the separator added is the host's
        {"DOS separators, empty network lines", "inbound\\\r\nspool\\\r\n\r\n\r\n" + long_dir, 3,
         long_dir + "p59.net"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.put("morvsnd.cfg", c.cfg);
        std::string net = c.mailname.substr(0, c.mailname.size() - 7);
        b.put(net + "callout.net", "");
        b.queue("A.MSG", "spool/A.DAT", c.net, 5);
        b.put("spool/A.DAT", "league");
        Outcome o = b.run();
        std::string sending = "Sending spool/A.DAT to " + std::to_string(c.net) + "/5\n";
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, START + sending + "mailname = " + c.mailname + "\nDeleting A.DAT\n" +
                               summary(1, 0));
        EXPECT_TRUE(log_is(o, "Processing A.MSG\n" + sending + "Wrote to " + c.mailname +
                                  ", 79 bytes\n" + DONE));
        EXPECT_TRUE(
            packets_are(th::read_file(b.at(c.mailname)), 0, {{5, 9, "A.DAT", "league"}}, o));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
}

// A wrong spool line without headers in it was emptied: no header, no sweep.
TEST(SenderSafety, SpoolWithoutHeadersIsNotSwept)
{
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty spool" : "files, no header");
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        if (!empty) {
            b.put("spool/SCORES.DAT", "league");
            b.put("spool/readme.txt", "x");
        }
        std::map<std::string, std::string> before = tree_but_log(b);
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, START + summary(0, 0));
        EXPECT_TRUE(log_is(o, DONE));
        EXPECT_EQ(tree_but_log(b), before);
    }
}

// ---- Subjects as DOS writes them -------------------------------------------------

TEST(SenderSafety, SubjectsWithBackslashesDrivesAndAnyCase)
{
    const std::string payload = th::pattern_bytes(600, 3);
    struct Case {
        std::string subject;
        int16_t net;
        std::string after_sending; // log lines after "Sending"
        bool sent;
        Lines left;                       // in the spool afterwards
        std::string file = "spool/F.DAT"; // the file that holds the payload
    };
    // A drive in a subject: on POSIX no such drive; on Windows a drive
    // there, without the file.
#ifdef _WIN32
    auto no_drive = [](const std::string &) { return std::string(" !\n"); };
#else
    auto no_drive = [](const std::string &d) { return ": this host has no drive " + d + " !\n"; };
#endif
    std::vector<Case> cases = {
        {"spool\\F.DAT", 1, "Wrote to net1/p59.net, 673 bytes\n", true, {}},
        {"SPOOL\\f.dat", 1, "Wrote to net1/p59.net, 673 bytes\n", true, {}},
        {".\\spool/F.DAT", 1, "Wrote to net1/p59.net, 673 bytes\n", true, {}},
        // Kept, as for a missing file; its file is spared by its bare name.
        {"C:\\BBS\\SPOOL\\F.DAT",
         1,
         "Couldn't find C:\\BBS\\SPOOL\\F.DAT" + no_drive("C:") + "A.MSG kept for the next run\n",
         false,
         {"A.MSG", "F.DAT"}},
        {"c:f.dat",
         1,
         "Couldn't find c:f.dat" + no_drive("c:") + "A.MSG kept for the next run\n",
         false,
         {"A.MSG", "F.DAT"}},
        // A kept header spares the file of its bare name, in any case and
        // whatever directory its subject gives.
        {"Spool\\f.Dat",
         2,
         "Network #2 not defined !\nA.MSG kept for the next run\n",
         false,
         {"A.MSG", "F.DAT"}},
        {"elsewhere/F.DAT",
         1,
         "Couldn't find elsewhere/F.DAT !\nA.MSG kept for the next run\n",
         false,
         {"A.MSG", "F.DAT"}},
    };
#ifndef _WIN32
    // A file this host holds under a name some system of the league
    // cannot hold is missing, as above; it is spared by its bare name.
    // (Windows cannot hold these names.)
    cases.push_back({"spool/CON",
                     1,
                     "Couldn't find spool/CON !\nA.MSG kept for the next run\n",
                     false,
                     {"A.MSG", "CON"},
                     "spool/CON"});
    cases.push_back({"AUX.DAT\\F.DAT",
                     1,
                     "Couldn't find AUX.DAT\\F.DAT !\nA.MSG kept for the next run\n",
                     false,
                     {"A.MSG"},
                     "aux.dat/F.DAT"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.queue("A.MSG", c.subject, c.net, 5);
        b.put(c.file, payload);
        b.put("spool/JUNK.TXT", "stray");
        Lines swept =
            in_dir_order(b.at("spool"), c.sent ? Lines{"F.DAT", "JUNK.TXT"} : Lines{"JUNK.TXT"});
        Outcome o = b.run();
        std::string sending = "Sending " + c.subject + " to " + std::to_string(c.net) + "/5\n";
        std::string console = START + sending;
        if (c.sent)
            console += "mailname = net1/p59.net\n";
        if (c.net == 2)
            console += "Network #2 not defined !\n";
        if (!c.sent)
            console += "A.MSG kept for the next run: " +
                       (c.net == 2 ? std::string("network 2 has no directory in morvsnd.cfg")
                        : c.after_sending.find("no drive") != std::string::npos
                            ? c.subject + " names drive " + c.subject.substr(0, 2) +
                                  ", which this host has not"
                            : "the file it names, " + c.subject + ", is not there") +
                       "\n";
        for (const std::string &name : swept)
            console += "Deleting " + name + "\n";
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, console + summary(c.sent ? 1 : 0, c.sent ? 0 : 1));
        EXPECT_TRUE(log_is(o, "Processing A.MSG\n" + sending + c.after_sending + DONE));
        if (c.sent) {
            EXPECT_TRUE(
                packets_are(th::read_file(b.at("net1/p59.net")), 0, {{5, 9, "F.DAT", payload}}, o));
        } else {
            EXPECT_EQ(state(b.at("net1/p59.net")), "<absent>");
            EXPECT_EQ(th::read_file(b.at(c.file)), payload);
        }
        EXPECT_EQ(th::list_dir(b.at("spool")), c.left);
    }
}

// A subject that names no file is never put to the host, neither to be
// sent nor by the sweep: a host may take such a name for a device, or
// answer an error for it.
TEST(SenderSafety, SubjectThatNamesNoFileIsNeverLookedUp)
{
    struct Case {
        std::string subject;
        std::string never; // in no path the run puts to the host
    };
    const Case cases[] = {
        {"spool/CON", "spool/CON"},
        {"spool/a|b.dat", "a|b"},
        {"LPT1\\F.DAT", "LPT1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.queue("A.MSG", c.subject, 1, 5);
#ifndef _WIN32
        b.put("LPT1/F.DAT", "league"); // there, but never looked up (Windows cannot hold it)
#endif
        b.put("spool/JUNK.TXT", "stray");
        std::vector<fh::Record> trace;
        Outcome o = b.run_with(fh::Plan{}, &trace);
        EXPECT_EQ(o.r.status, 0);
        EXPECT_TRUE(log_is(o, "Processing A.MSG\nSending " + c.subject + " to 1/5\nCouldn't find " +
                                  c.subject + " !\nA.MSG kept for the next run\n" + DONE));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{"A.MSG"}) << "the sweep went on";
        for (const fh::Record &r : trace)
            EXPECT_EQ(r.path.find(c.never), std::string::npos) << fh::describe(r);
    }
}

// A subject is quoted in log lines: one that holds a line end would forge
// the lines behind it.
TEST(SenderSafety, SubjectWithAControlCharacterIsKeptAndNotQuoted)
{
    for (const std::string &subject :
         {std::string("spool/A.DAT\n*********  Done ! ********"), std::string("spool/\x1b[2JA.DAT"),
          std::string("spool/A.DAT\x7f")}) {
        SCOPED_TRACE(subject);
        Bbs b;
        queue_one(b);
        b.queue("A.MSG", subject, 1, 5);
        Lines swept = in_dir_order(b.at("spool"), {"A.DAT", "JUNK.TXT"});
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        // It names no file of the spool: A.DAT is not its bare name.
        EXPECT_EQ(o.r.out, START +
                               ("A.MSG kept for the next run: its subject holds a control "
                                "character\nDeleting " +
                                swept[0] + "\nDeleting " + swept[1] + "\n") +
                               summary(0, 1));
        EXPECT_TRUE(log_is(o, std::string("Processing A.MSG\n"
                                          "A.MSG has a subject with a control character\n"
                                          "A.MSG kept for the next run\n") +
                                  DONE));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{"A.MSG"});
        EXPECT_FALSE(th::exists(b.at("net1/p59.net")));
    }
}

// ---- The game at work during a run --------------------------------------------------

// What the game does to the files of the BBS directory during a run.
using Act = std::function<void(const ip::Files &)>;

// A plan that makes a run of morvsnd `act` on its BBS directory just before
// its host operation `at`.
fh::Plan at_operation(const Bbs &b, long at, const Act &act)
{
    return fh::Plan::call_before(at, ip::beside(b.dir.path(), act));
}

// The number of the first operation of `kind` on a path ending in `target`
// in a run of morvsnd on a BBS made by `setup`; 0 when there is none.
long operation(const std::function<void(const Bbs &)> &setup, fh::OpKind kind,
               const std::string &target, bool last = false)
{
    Bbs b;
    setup(b);
    std::vector<fh::Record> trace;
    Outcome o = b.run_with(fh::Plan{}, &trace);
    EXPECT_EQ(o.r.status, 0) << o.r.out;
    return ip::find_op(trace, kind, target, last);
}

// The spool holds A.MSG for A.DAT, SCORES.DAT without a header yet, and a
// stray file; new/ holds what the game writes during the run.
void spool_with_scores(const Bbs &b)
{
    queue_one(b);
    b.put("spool/SCORES.DAT", "scores");
    b.put("new/SCORES.MSG", th::fido_header("spool/SCORES.DAT", 1, 6, 9));
}

TEST(SenderSafety, HeaderThatAppearsDuringTheRunKeepsTheFileItNames)
{
    struct Case {
        const char *name;
        Act act;
        std::string log; // after the packet of A.MSG
        Lines swept;     // of the files there before the run
        Lines left;      // in the spool afterwards
    };
    const Case cases[] = {
        // A file that appears during the run stays too.
        {"whole header",
         [](const ip::Files &f) {
             f.copy("new/SCORES.MSG", "spool/SCORES.MSG");
             f.write("spool/LATE.TXT", "x\n");
         },
         "",
         {"A.DAT", "JUNK.TXT"},
         {"LATE.TXT", "SCORES.DAT", "SCORES.MSG"}},
        // Still being written: what it will name is unknown, so only the
        // file sent is swept.
        {"header still being written",
         [](const ip::Files &f) {
             f.write("spool/SCORES.MSG", f.read("new/SCORES.MSG").substr(0, 100));
         },
         "SCORES.MSG is not a whole header - only the files sent are swept\n",
         {"A.DAT"},
         {"JUNK.TXT", "SCORES.DAT", "SCORES.MSG"}},
    };
    // While the file of A.MSG is being sent.
    long at = operation(spool_with_scores, fh::OpKind::Open, "/spool/A.DAT");
    ASSERT_GT(at, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        spool_with_scores(b);
        Lines swept = in_dir_order(b.at("spool"), c.swept);
        Outcome o = b.run_with(at_operation(b, at, c.act));
        std::string console = START + std::string("Sending spool/A.DAT to 1/5\n"
                                                  "mailname = net1/p59.net\n");
        for (const std::string &name : swept)
            console += "Deleting " + name + "\n";
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, console + summary(1, 0));
        EXPECT_TRUE(log_is(o, "Processing A.MSG\nSending spool/A.DAT to 1/5\n"
                              "Wrote to net1/p59.net, 773 bytes\n" +
                                  c.log + DONE));
        EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0,
                                {{5, 9, "A.DAT", th::pattern_bytes(700, 1)}}, o));
        EXPECT_EQ(th::list_dir(b.at("spool")), c.left);
        EXPECT_EQ(th::read_file(b.at("spool/SCORES.DAT")), "scores");
    }
}

// The game queues LEAGUE.DAT again under the same names, as it does: the new
// file and header written under other names and renamed into place.
TEST(SenderSafety, FilesQueuedAgainDuringTheRunAreNotDeletedAndGoNextRun)
{
    const std::string old_bytes = th::pattern_bytes(5000, 1),
                      new_bytes = th::pattern_bytes(6000, 2);
    const std::string earlier = th::packet("OLD.DAT", "earlier");
    auto setup = [&](const Bbs &b) {
        b.config({"net1/"});
        b.network(1, true);
        b.put("net1/p59.net", earlier);
        b.queue("LEAGUE.MSG", "spool/LEAGUE.DAT", 1, 5);
        b.put("spool/LEAGUE.DAT", old_bytes);
        b.put("new/LEAGUE.MSG", th::fido_header("spool/LEAGUE.DAT", 1, 5, 9) + "again");
        b.put("new/LEAGUE.DAT", new_bytes);
    };
    const Act requeue = [](const ip::Files &f) {
        f.copy("new/LEAGUE.DAT", "spool/.t1");
        f.move("spool/.t1", "spool/LEAGUE.DAT");
        f.copy("new/LEAGUE.MSG", "spool/.t2");
        f.move("spool/.t2", "spool/LEAGUE.MSG");
    };
    struct Case {
        const char *name;
        fh::OpKind kind;
        std::string target;    // the operation before which the game re-queues
        bool first_packet;     // the old version went out
        std::string log;       // after the "Sending" line
        bool new_went = false; // what went out was the new version, read as the run's
    };
    const Case cases[] = {
        {"while the file is copied", fh::OpKind::Read, "/spool/LEAGUE.DAT", false,
         "spool/LEAGUE.DAT changed while it was being sent - packet taken back\n"
         "LEAGUE.MSG kept for the next run\n"},
        // The packet is durable, and the record says so.
        {"after the packet, before the header is deleted", fh::OpKind::Sync, "/net1/morvsnd.rec",
         true,
         "Wrote to net1/p59.net, 5073 bytes\nLEAGUE.MSG changed during the run - kept for the "
         "next run\n"},
        // The header read is not the one listed: it goes, and again next run.
        {"after the listing, before the header is read", fh::OpKind::Open, "/spool/LEAGUE.MSG",
         true,
         "Wrote to net1/p59.net, 6073 bytes\nLEAGUE.MSG changed during the run - kept for the "
         "next run\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (c.kind == fh::OpKind::Read) {
            std::printf("[  SKIP    ] %s: on Windows no rename replaces a file another program "
                        "has open\n",
                        c.name);
            continue;
        }
#endif
        long at = operation(setup, c.kind, c.target, c.first_packet);
        ASSERT_GT(at, 0);
        Bbs b;
        setup(b);
        Outcome o = b.run_with(at_operation(b, at, requeue));
        EXPECT_EQ(o.r.status, 0);
        // The old version went, or not; the new request waits either way.
        EXPECT_EQ(o.r.out, START + std::string("Sending spool/LEAGUE.DAT to 1/5\n") +
                               (c.first_packet ? "mailname = net1/p59.net\nLEAGUE.MSG kept for "
                                                 "the next run: it changed during the run\n"
                                               : "LEAGUE.MSG kept for the next run: "
                                                 "spool/LEAGUE.DAT changed while it was being "
                                                 "sent\n") +
                               summary(c.first_packet ? 1 : 0, 1));
        EXPECT_TRUE(
            log_is(o, "Processing LEAGUE.MSG\nSending spool/LEAGUE.DAT to 1/5\n" + c.log + DONE));
        std::vector<Want> packets;
        if (c.first_packet)
            packets.push_back({5, 9, "LEAGUE.DAT", c.new_went ? new_bytes : old_bytes});
        std::string file = th::read_file(b.at("net1/p59.net"));
        ASSERT_EQ(file.compare(0, earlier.size(), earlier), 0);
        EXPECT_TRUE(packets_are(file, earlier.size(), packets, o));
        // The new request is whole in the spool, and the next run sends it.
        EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"LEAGUE.DAT", "LEAGUE.MSG"}));
        EXPECT_EQ(th::read_file(b.at("spool/LEAGUE.DAT")), new_bytes);
        Outcome next = b.run();
        EXPECT_EQ(next.r.status, 0);
        EXPECT_EQ(next.r.out, START +
                                  std::string("Sending spool/LEAGUE.DAT to 1/5\n"
                                              "mailname = net1/p59.net\n"
                                              "Deleting LEAGUE.DAT\n") +
                                  summary(1, 0));
        size_t new_packet = file.size();
        file = th::read_file(b.at("net1/p59.net"));
        EXPECT_TRUE(packets_are(file.substr(0, new_packet), earlier.size(), packets, o));
        EXPECT_TRUE(packets_are(file, new_packet, {{5, 9, "LEAGUE.DAT", new_bytes}}, next));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
}

// The game queues A.DAT again after the sweep listed the headers anew, under
// the name of the header the run sent and deleted: neither the new header
// nor its file is taken, and the next run sends them.
TEST(SenderSafety, HeaderQueuedAgainAfterTheSweepListedTheHeadersStays)
{
    const std::string new_bytes = th::pattern_bytes(900, 2);
    auto setup = [](const Bbs &b) {
        queue_one(b);
        b.put("new/A.MSG", th::fido_header("spool/A.DAT", 1, 5, 9) + "again");
    };
    const Act requeue = [&new_bytes](const ip::Files &f) {
        f.write("spool/.t1", new_bytes);
        f.move("spool/.t1", "spool/A.DAT");
        f.copy("new/A.MSG", "spool/.t2");
        f.move("spool/.t2", "spool/A.MSG");
    };
    // The sweep reads the run's listing back once the headers are listed.
    long at = operation(setup, fh::OpKind::Open, "/.morvsnd.lst", true);
    ASSERT_GT(at, 0);
    Bbs b;
    setup(b);
    Outcome o = b.run_with(at_operation(b, at, requeue));
    EXPECT_EQ(o.r.status, 0);
    EXPECT_EQ(o.r.out, START +
                           std::string("Sending spool/A.DAT to 1/5\n"
                                       "mailname = net1/p59.net\nDeleting JUNK.TXT\n") +
                           summary(1, 0));
    EXPECT_TRUE(log_is(o, "Processing A.MSG\nSending spool/A.DAT to 1/5\n"
                          "Wrote to net1/p59.net, 773 bytes\n"
                          "A.DAT changed during the run - not deleted\n" +
                              std::string(DONE)));
    EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"A.DAT", "A.MSG"}));
    const std::string first = th::read_file(b.at("net1/p59.net"));
    EXPECT_TRUE(packets_are(first, 0, {{5, 9, "A.DAT", th::pattern_bytes(700, 1)}}, o));
    Outcome next = b.run();
    EXPECT_EQ(next.r.status, 0);
    EXPECT_EQ(next.r.out, START +
                              std::string("Sending spool/A.DAT to 1/5\n"
                                          "mailname = net1/p59.net\nDeleting A.DAT\n") +
                              summary(1, 0));
    // Each packet is stamped within the run that wrote it.
    const std::string both = th::read_file(b.at("net1/p59.net"));
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_TRUE(packets_are(both, first.size(), {{5, 9, "A.DAT", new_bytes}}, next));
    EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
}

// A carried file written to while its packet is copied: the packet may hold
// parts of two versions, so it is taken back and the file goes next run.
TEST(SenderSafety, CarriedFileThatChangesWhileItIsSentIsTakenBackAndKept)
{
    const std::string earlier = th::packet("OLD.DAT", "earlier");
    const std::string old_bytes = th::pattern_bytes(40000, 4);
    auto setup = [&](const Bbs &b) {
        queue_one(b);
        b.put("net1/p59.net", earlier);
        b.put("spool/A.DAT", old_bytes);
        // Written long ago (2001): a rewrite now shows in its time even at one size.
        namespace fs = std::filesystem;
        using std::chrono::system_clock;
        fs::last_write_time(b.at("spool/A.DAT"),
                            fs::file_time_type::clock::now() -
                                (system_clock::now() - system_clock::from_time_t(1000000000)));
    };
    struct Case {
        const char *name;
        Act act;
        std::string now; // what spool/A.DAT holds afterwards
    };
    const Case cases[] = {
        {"grows", [](const ip::Files &f) { f.append("spool/A.DAT", "more"); }, old_bytes + "more"},
        {"is cut short", [](const ip::Files &f) { f.write("spool/A.DAT", ""); }, ""},
        {"is rewritten in place, same size",
         [](const ip::Files &f) { f.overwrite("spool/A.DAT", 0, "X"); }, "X" + old_bytes.substr(1)},
    };
    long at = operation(setup, fh::OpKind::Read, "/spool/A.DAT"); // as its bytes are copied
    ASSERT_GT(at, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        setup(b);
        Outcome o = b.run_with(at_operation(b, at, c.act));
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, START +
                               std::string("Sending spool/A.DAT to 1/5\n"
                                           "A.MSG kept for the next run: spool/A.DAT changed "
                                           "while it was being sent\nDeleting JUNK.TXT\n") +
                               summary(0, 1));
        EXPECT_TRUE(log_is(o, std::string("Processing A.MSG\nSending spool/A.DAT to 1/5\n"
                                          "spool/A.DAT changed while it was being sent - packet "
                                          "taken back\nA.MSG kept for the next run\n") +
                                  DONE));
        EXPECT_EQ(th::read_file(b.at("net1/p59.net")), earlier);
        EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"A.DAT", "A.MSG"}));
        EXPECT_EQ(th::read_file(b.at("spool/A.DAT")), c.now);
    }
}

} // namespace

// A sent header whose deletion fails is tried again by the sweep, also
// when another header is not whole and the sweep takes only what was sent:
// the file it carried goes, so the header must too, or it would stay
// naming a file that is gone.
TEST(SenderSafety, SentHeaderThatCouldNotBeDeletedGoesWithItsFileWhileAnotherIsNotWhole)
{
    auto setup = [](const Bbs &b) {
        queue_one(b);
        b.put("spool/B.MSG", th::fido_header("spool/B.DAT", 1, 6, 9).substr(0, 100));
    };
    long remove_a = operation(setup, fh::OpKind::Remove, "A.MSG");
    ASSERT_GT(remove_a, 0);
    Bbs b;
    setup(b);
    Outcome o = b.run_with(fh::Plan::fail(remove_a, host::Error::Io));
    EXPECT_NE(o.log.find("Unable to delete A.MSG: input/output error"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("B.MSG is not a whole header - only the files sent are swept"),
              std::string::npos)
        << o.log;
    EXPECT_EQ(state(b.at("spool/A.DAT")), "<absent>");
    EXPECT_EQ(state(b.at("spool/A.MSG")), "<absent>");
    EXPECT_NE(state(b.at("spool/B.MSG")), "<absent>");
    EXPECT_EQ(state(b.at("spool/JUNK.TXT")), "file:stray"); // not sent: kept while B.MSG is unknown
}

// The sweep spares what its fixed-size filter perhaps holds: it must hold
// every key it was given, and few others, and another run's seed must err
// on other keys, so that a file kept by mistake goes in a later run. A few
// keys are held as their hashes; more move into the table, which must still
// hold the first ones.
TEST(SenderSafety, SparesFilterHoldsEveryKeyGivenAndErrsOnFewOthersEachRunAnew)
{
    for (const int KEYS : {100, 512, 513, 300000}) {
        BloomFilter first(1), second(2);
        for (int i = 0; i < KEYS; ++i) {
            std::string key = "M" + std::to_string(i) + ".MSG";
            first.add(key);
            second.add(key);
        }
        int missed = 0, erred = 0, erred_twice = 0;
        for (int i = 0; i < KEYS; ++i) {
            missed += first.may_hold("M" + std::to_string(i) + ".MSG") ? 0 : 1;
            std::string other = "F" + std::to_string(i) + ".DAT";
            bool once = first.may_hold(other);
            erred += once ? 1 : 0;
            erred_twice += once && second.may_hold(other) ? 1 : 0;
        }
        EXPECT_EQ(missed, 0) << KEYS << " keys";
        EXPECT_LE(erred, KEYS / 100) << KEYS << " keys: about one in a thousand expected";
        EXPECT_LT(erred_twice, erred / 10 + 1) << KEYS << " keys";
        std::printf("FILTER FIGURES %d keys: %d of %d others perhaps held, %d of them again "
                    "under another seed\n",
                    KEYS, erred, KEYS, erred_twice);
    }
}
