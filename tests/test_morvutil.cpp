// The sysop's tool, run as a sysop runs it in a BBS's main directory: check
// on a sound setup and on each broken one, dump on whole and damaged packet
// files, and queue followed by the real sender and receiver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// Every file under `root` and its bytes: what a run must leave as it was.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    // Maps each path below `root` to its content, so two snapshots compare equal only if the same
    // entries hold the same bytes. Timestamps are not part of it: a run that merely touched a file
    // would go unnoticed.
    std::map<std::string, std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        // Keyed by the path relative to `root` with forward slashes, so the keys do not depend on
        // the temporary directory or the platform.
        std::string rel = fs::relative(e.path(), root).generic_string();
        // Whatever is not a regular file gets a fixed mark instead of content, so an empty
        // directory that is made or removed changes the map too.
        files[rel] = e.is_regular_file() ? th::read_file(e.path().string()) : "<dir>";
    }
    return files;
}

// A BBS whose setup is sound: two networks, the second connected, both
// known to the network software and handing minor type 59 to morvrcv, and
// an alias that routes network 1's system 20 through network 2.
struct Bbs {
    // Owns the directory that stands for the BBS main directory; the other members resolve their
    // paths against it.
    th::TempDir dir;
    Bbs()
    {
        cfg("inbound/\r\nspool/\r\nnet1/\r\nnet2/\r\n");
        // The inbound and spool directories are made by themselves because this setup writes no
        // file into either, and check reports a fault when the inbound directory is not there.
        th::make_dir(dir / "inbound");
        th::make_dir(dir / "spool");
        // The presence of callout.net is what makes a network connected. Only net2 gets one, so
        // files for network 1 depend on the alias written below.
        th::write_file(dir / "net2/callout.net", "@7\r\n");
        // Records count from 0 while networks count from 1: AlphaNet is record .0 and network 1,
        // BetaNet is record .1 and network 2. This system is number 1 on the first and number 5 on
        // the second; later tests rely on both numbers.
        th::write_file(
            dir / "data/networks.dat",
            th::networks_dat_records({{"AlphaNet", 1, "net1/"}, {"BetaNet", 5, "net2/"}}));
        // The two numbers after the program are the lowest and highest minor type it takes, so "59
        // 59" hands it type 59 alone. The program is the real receiver, since check also looks
        // whether it is there.
        for (const char *net : {"net1", "net2"})
            th::write_file(dir / (std::string(net) + "/eprogs.net"),
                           th::morvrcv_exe() + " 59 59\r\n");
        th::write_file(dir / "alias.net", "1/20,2/7\r\n");
    }
    // Replaces the whole morvsnd.cfg, so a test that changes one line must give the others again.
    void cfg(const std::string &text) { th::write_file(dir / "morvsnd.cfg", text); }
    std::string operator/(const std::string &rel) const { return dir / rel; }
    th::RunResult util(const std::vector<std::string> &args) const
    {
        // The tool runs with the main directory as its working directory, which is why the tests
        // can pass and expect relative paths such as net2/p59.net.
        return th::run(th::morvutil_exe(), args, dir.path());
    }
};

// An exact search for a piece of the output. A newline at the start or end of `part` also pins
// where a line begins or ends, and a part of several lines must appear unbroken.
bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Runs check on the untouched setup plus a p59.net of two packets. A packet here takes 73 bytes
// besides its payload, so "alpha" gives 78 and the empty payload 73: the 151 bytes expected below.
TEST(UtilCheck, SoundSetupIsSaidSoundWithWhatItFound)
{
    Bbs bbs;
    th::write_file(bbs / "net2/p59.net", th::packet("A.DAT", "alpha") + th::packet("B.DAT", ""));
    // Taken after the last write of the test and before the run, so that any difference afterwards
    // comes from the tool itself.
    auto before = snapshot(bbs.dir.path());
    th::RunResult r = bbs.util({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *line : {
             "  line 1  inbound    inbound/  there\n",
             "  line 2  spool      spool/  there\n",
             "  line 3  network 1  net1/  there\n"
             "    not connected (no callout.net): its files go through alias.net\n"
             "    data/networks.dat record .0 AlphaNet, this system is 1; morvrcv is started with "
             ".0\n",
             "    connected (callout.net is there)\n"
             "    data/networks.dat record .1 BetaNet, this system is 5; morvrcv is started with "
             ".1\n"
             "    p59.net: 2 whole packet(s), 151 bytes\n",
             "  .1   BetaNet         wwivnet  system 5     net2/\n",
             "  line 1   1/20,2/7\n           1/20 goes as 2/7\n",
             "\nThe setup is sound.\n",
         })
        EXPECT_TRUE(has(r.out, line)) << "missing: " << line << "\nin:\n" << r.out;
    EXPECT_EQ(snapshot(bbs.dir.path()), before);
}

// Each case breaks a fresh, sound setup in one way and looks for the fault in the report. To cover
// a new fault, add an entry; the loop below needs no change.
TEST(UtilCheck, EachFaultIsNamedAndNothingIsChanged)
{
    struct Case {
        const char *name;
        // Turns the sound setup into the broken one, before the snapshot is taken.
        std::function<void(Bbs &)> breaks;
        // The start of the fault's text as it follows the "  - " of its list entry; what comes
        // after it on the line is left open.
        std::string fault;
    };
    // One character more than the 58 a line may hold, so this is the shortest line refused for its
    // length.
    const std::string long_dir(59, 'n');
    std::vector<Case> cases = {
        {"no morvsnd.cfg", [](Bbs &b) { fs::remove(b / "morvsnd.cfg"); },
         "no morvsnd.cfg here: run morvutil check in the BBS main directory"},
        {"no spool line", [](Bbs &b) { b.cfg("inbound/\r\n\r\nnet1/\r\n"); },
         "morvsnd.cfg has no line 2"},
        {"a line too long", [&](Bbs &b) { b.cfg("inbound/\r\nspool/\r\n" + long_dir + "\r\n"); },
         "morvsnd.cfg refused: line 3 holds 59 characters; a line holds at most 58"},
        {"a comment line", [](Bbs &b) { b.cfg("# networks\r\ninbound/\r\nspool/\r\nnet1/\r\n"); },
         "morvsnd.cfg refused: line 1"},
        {"a device name", [](Bbs &b) { b.cfg("inbound/\r\nspool/\r\nnet1/\r\nCON/\r\n"); },
         "morvsnd.cfg refused: line 4 holds CON"},
        {"spool is the main directory",
         [](Bbs &b) { b.cfg("inbound/\r\n./\r\nnet1/\r\nnet2/\r\n"); },
         "the spool directory ./ is or holds the main directory"},
        {"spool is a network's", [](Bbs &b) { b.cfg("inbound/\r\nnet1/\r\nnet1/\r\nnet2/\r\n"); },
         "the spool directory net1/ is or holds the directory net1/ of network 1 (line 3)"},
        {"spool is the inbound",
         [](Bbs &b) { b.cfg("inbound/\r\ninbound/\r\nnet1/\r\nnet2/\r\n"); },
         "the spool directory inbound/ is or holds the inbound directory inbound/ (line 1)"},
        {"no inbound directory", [](Bbs &b) { fs::remove(b / "inbound"); },
         "the inbound directory inbound/ (line 1) is not there"},
        {"no network directory", [](Bbs &b) { th::remove_tree(b / "net1"); },
         "the directory net1/ of network 1 (line 3) is not there"},
        {"no network defined", [](Bbs &b) { b.cfg("inbound/\r\nspool/\r\n"); },
         "no network is defined"},
        {"no eprogs.net", [](Bbs &b) { fs::remove(b / "net2/eprogs.net"); },
         "network 2: net2/eprogs.net is not there"},
        {"eprogs.net without 59",
         [](Bbs &b) { th::write_file(b / "net1/eprogs.net", th::morvrcv_exe() + " 60 70\r\n"); },
         "network 1: net1/eprogs.net has no usable line for minor type 59"},
        {"eprogs.net names a missing program",
         [](Bbs &b) { th::write_file(b / "net1/eprogs.net", "bin/nothere 1 99\r\n"); },
         "network 1: net1/eprogs.net line 1: the program bin/nothere is not there"},
        {"eprogs.net with a blank in the path",
         [](Bbs &b) {
             th::write_file(b / "net2/eprogs.net", "ignored 1 2\r\n/opt/my bbs/morvrcv 59 59\r\n");
         },
         "network 2: net2/eprogs.net line 2: the program's path holds a blank"},
        {"a damaged p59.net",
         [](Bbs &b) {
             // The damage is reported at offset 0, not at 78 where the garbage begins: without a
             // checksum, a packet counts only when another packet or the end of the file follows
             // it.
             th::write_file(b / "net2/p59.net", th::packet("A.DAT", "alpha") + "garbage");
         },
         "network 2: net2/p59.net is damaged at offset 0"},
        {"no networks.dat", [](Bbs &b) { fs::remove(b / "data/networks.dat"); },
         "no data/networks.dat: morvrcv cannot tell the network"},
        {"a network the network software does not know",
         [](Bbs &b) {
             // Keeps the record of AlphaNet alone, while morvsnd.cfg still names net2/; check
             // pairs the two files by directory.
             th::write_file(b / "data/networks.dat",
                            th::networks_dat_records({{"AlphaNet", 1, "net1/"}}));
         },
         "network 2: no record of data/networks.dat has its directory net2/"},
    };
#ifndef _WIN32
    // Added only off Windows, because there a drive letter is an ordinary start of a path and
    // would not be refused for this reason.
    cases.push_back({"a drive on a host without drives",
                     [](Bbs &b) { b.cfg("inbound/\r\nC:\\BBS\\SPOOL\\\r\nnet1/\r\n"); },
                     "morvsnd.cfg refused: line 2"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs bbs;
        c.breaks(bbs);
        // The snapshot follows the breaking step; taken earlier, it would differ through the
        // test's own change.
        auto before = snapshot(bbs.dir.path());
        th::RunResult r = bbs.util({"check"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out, "\nFaults:\n")) << r.out;
        EXPECT_TRUE(has(r.out, "  - " + c.fault)) << r.out;
        // A report that lists faults must not also close with the sentence for a sound setup.
        EXPECT_FALSE(has(r.out, "The setup is sound.")) << r.out;
        EXPECT_EQ(snapshot(bbs.dir.path()), before);
    }
}

// What stops traffic though every file of the setup is there: each setup
// with the line check gives for it (a fault, a warning or a note, with what
// to do) and its status; check changes nothing.
TEST(UtilCheck, WhatStopsTrafficIsFoundWithWhatToDo)
{
    struct Case {
        const char *name;
        std::function<void(Bbs &)> setup;
        // Pieces of output that must each appear, in whatever order.
        std::vector<std::string> said;
        int status; // -1: follows from how the programs read morvsnd.cfg
    };
    // Writes a header alone into the spool, not the file its subject names. A case that wants the
    // header to be sendable must write that file as well, or check counts it as missing.
    auto header = [](Bbs &b, const std::string &name, const std::string &subject, int16_t net,
                     int16_t node) {
        th::write_file(b / ("spool/" + name), th::fido_header(subject, net, node, 1));
    };
    // The lambdas that capture by reference use `header`, a local of this test, so the table must
    // not outlive the test body.
    const std::vector<Case> cases = {
        {"not connected and no alias.net",
         [](Bbs &b) { fs::remove(b / "alias.net"); },
         {"    NO ROUTE: no alias leads to a connected network\n",
          "  - network 1 (line 3, net1/) is not connected (no callout.net) and there is no "
          "alias.net: morvsnd keeps every file for it; make it connected, or add to alias.net"},
         1},
        {"no alias leads to a connected network",
         [](Bbs &b) { th::write_file(b / "alias.net", "1/20,1/7\r\n2/9,1/20\r\n"); },
         {"  - network 1 (line 3, net1/) is not connected (no callout.net) and no line of "
          "alias.net leads to a connected network"},
         1},
        {"a header whose file is missing",
         [&](Bbs &b) { header(b, "A.MSG", "spool/A.DAT", 2, 7); },
         {"the spool spool/: 1 header(s) waiting\n"
          "  1 cannot go, the file it sends is missing: A.MSG\n",
          "  - the spool spool/: 1 header(s) cannot go, the file it sends is missing: A.MSG; "
          "morvsnd keeps them at every run\n"},
         1},
        {"a header that is not whole",
         [&](Bbs &b) {
             // Cut to 100 of its 190 bytes. The file it would send is absent as well, yet the
             // incomplete header is the cause reported.
             th::write_file(b / "spool/A.MSG",
                            th::fido_header("spool/A.DAT", 2, 7, 1).substr(0, 100));
         },
         {"  - the spool spool/: 1 header(s) cannot go, not whole (a header holds 190 bytes"},
         1},
        {"a header with no route",
         [&](Bbs &b) {
             // Network 1 is not connected and the setup's only alias is for 1/20, so nothing leads
             // to 1/99.
             header(b, "A.MSG", "spool/A.DAT", 1, 99);
             // The file is there, so the missing route is the one reason left for the header to
             // stay.
             th::write_file(b / "spool/A.DAT", "alpha");
         },
         {"  - the spool spool/: 1 header(s) cannot go, for 1/99: no route (network 1 is not "
          "connected and no alias of alias.net leads to a connected network): A.MSG"},
         1},
        {"headers that go, directly and through an alias",
         [&](Bbs &b) {
             // Four headers on one route, one more than the report names: it lists A, B and C and
             // counts D as "1 more".
             for (const char *n : {"A", "B", "C", "D"})
                 header(b, std::string(n) + ".MSG", std::string("spool/") + n + ".DAT", 1, 20);
             // Shares spool/A.DAT with A.MSG; two headers may name one file and both count as able
             // to go. Network 2 is connected, so this one needs no alias.
             header(b, "E.MSG", "spool/A.DAT", 2, 7);
             th::write_file(b / "spool/A.DAT", "alpha");
             for (const char *n : {"B", "C", "D"})
                 th::write_file(b / (std::string("spool/") + n + ".DAT"), "file");
         },
         {"the spool spool/: 5 header(s) waiting\n"
          "  4 go to 1/20 as 2/7: A.MSG, B.MSG, C.MSG and 1 more\n"
          "  1 go to 2/7 directly: E.MSG\n"},
         0},
        {"a temp59.net left behind",
         [](Bbs &b) { th::write_file(b / "net2/temp59.net", th::packet("A.DAT", "alpha")); },
         {"  - network 2: net2/temp59.net is there (78 bytes): a morvrcv run kept it, as it could "
          "not finish (morvrcv.log says why); mend the cause, then run from the main directory: "
          "morvrcv net2/temp59.net .1\n"},
         1},
        {"a p59.net not taken for two days",
         [](Bbs &b) {
             // The file is written before its time is set back, since a later write would make it
             // new again.
             th::write_file(b / "net2/p59.net", th::packet("A.DAT", "alpha"));
             // Half an hour past the 49th, so that no skew between the clocks
             // moves the hour shown.
             fs::last_write_time(b / "net2/p59.net", fs::file_time_type::clock::now() -
                                                         std::chrono::hours(49) -
                                                         std::chrono::minutes(30));
         },
         {"  - network 2: net2/p59.net was last written 49 hours ago and the network software "
          "has not taken it"},
         1},
        {"a shadowed alias line",
         [](Bbs &b) { th::write_file(b / "alias.net", "1/200,2/8\r\n1/20,2/7\r\n"); },
         {"           1/20 goes as 2/8\n           SHADOWED by line 1, which holds 1/20\n",
          "  - alias.net line 2 (1/20) is shadowed by line 1 (1/200,2/8): morvsnd takes the first "
          "line that holds the text 1/20"},
         1},
        {"an alias line the search never takes",
         [](Bbs &b) { th::write_file(b / "alias.net", "1/20,2/7\r\n1/030,2/7\r\n"); },
         {"  - alias.net line 2 (1/30) is never taken"},
         1},
        {"alias.net with a byte-order mark",
         [](Bbs &b) {
             // The literal is split because a hex escape takes in as many hex digits as follow:
             // unsplit, \xBF would swallow the "1" of "1/20".
             th::write_file(b / "alias.net", "\xEF\xBB\xBF"
                                             "1/20,2/7\r\n");
         },
         {"alias.net\n  (it begins with a byte-order mark, \\xEF\\xBB\\xBF, which some editors "
          "write: the programs skip it)\n  line 1   1/20,2/7\n           1/20 goes as 2/7\n"},
         0},
        {"an eprogs.net program without an absolute path",
         [](Bbs &b) { th::write_file(b / "net1/eprogs.net", "morvrcv 59 59\r\n"); },
         {"  - network 1: net1/eprogs.net line 1: the program morvrcv has no absolute path"},
         1},
        {"an eprogs.net line missing a field",
         [](Bbs &b) { th::write_file(b / "net2/eprogs.net", "/usr/bin/morvrcv 59\r\nx 1\r\n"); },
         {"  - network 2: net2/eprogs.net has no usable line for minor type 59 (line 1: no HIGH "
          "field; line 2: no HIGH field): "},
         1},
        {"receive-only",
         [](Bbs &b) { b.cfg("inbound/\r\n"); },
         {"  line 1  inbound    inbound/  there\n"
          "  line 2  none: morvsnd is not set up, this system only receives\n",
          "  .1   BetaNet         wwivnet  system 5     net2/\n    eprogs.net line 1: ",
          "Note: morvsnd.cfg holds line 1 alone: this system receives", "\nThe setup is sound.\n"},
         0},
        {"receive-only, nothing starts morvrcv",
         [](Bbs &b) {
             b.cfg("inbound/\r\n");
             fs::remove(b / "net1/eprogs.net");
             // One network has no eprogs.net and the other's range 1 to 20 leaves out 59, so no
             // packet of this type reaches a program. Either network with a usable line would be
             // enough to avoid this fault.
             th::write_file(b / "net2/eprogs.net", "/usr/bin/other 1 20\r\n");
         },
         {"  .0   AlphaNet        wwivnet  system 1     net1/\n    eprogs.net: none\n",
          "  - no eprogs.net of a network of data/networks.dat hands packets of minor type 59 to a "
          "program: nothing starts morvrcv"},
         1},
        {"receive-only, its inbound missing",
         [](Bbs &b) {
             b.cfg("inbound/");
             fs::remove(b / "inbound");
         },
         {"  - the inbound directory inbound/ (line 1) is not there"},
         1},
        {"a byte-order mark",
         [](Bbs &b) { b.cfg("\xEF\xBB\xBFinbound/\r\nspool/\r\nnet1/\r\nnet2/\r\n"); },
         {"  line 1 as written: \"\\xEF\\xBB\\xBFinbound/\"\n"
          "    begins with a byte-order mark (\\xEF\\xBB\\xBF, which some editors write): the "
          "programs skip it\n"},
         -1},
        {"a trailing blank",
         [](Bbs &b) { b.cfg("inbound/\r\nspool/ \r\nnet1/\r\nnet2/\r\n"); },
         {"  line 2 as written: \"spool/\\x20\"\n", "line 2"},
         1},
        {"a control character",
         [](Bbs &b) {
             // Split so that the "1" of "net...1/" does not become part of the hex escape. The
             // report shows the character as \x1B instead of sending it to the sysop's terminal.
             b.cfg("inbound/\r\nspool/\r\nnet\x1b"
                   "1/\r\n");
         },
         {"  line 3 as written: \"net\\x1B1/\"\n", "  - morvsnd.cfg refused: line 3"},
         1},
        {"lines 1 and 2 swapped",
         [&](Bbs &b) {
             b.cfg("spool/\r\ninbound/\r\nnet1/\r\nnet2/\r\n");
             header(b, "A.MSG", "spool/A.DAT", 2, 7);
             th::write_file(b / "spool/A.DAT", "alpha");
             th::write_file(b / "inbound/LEAGUE.DAT", "delivered");
         },
         {"    warning: lines 1 and 2 may be swapped: line 1 (spool/) holds 1 header file(s)"},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs bbs;
        c.setup(bbs);
        auto before = snapshot(bbs.dir.path());
        th::RunResult r = bbs.util({"check"});
        // With -1 the exact status is left open; the relation between status and closing sentence,
        // checked below, still holds for such a case.
        if (c.status >= 0) {
            EXPECT_EQ(r.status, c.status) << r.out;
        }
        for (const std::string &line : c.said)
            EXPECT_TRUE(has(r.out, line)) << "missing: " << line << "\nin:\n" << r.out;
        // Ties the two verdicts together in both directions: the sentence appears with status 0
        // and with no other.
        EXPECT_EQ(has(r.out, "The setup is sound."), r.status == 0) << r.out;
        EXPECT_EQ(snapshot(bbs.dir.path()), before);
    }
}

// A full spool is told in a few lines: counted by route and cause, the
// first few headers of each named, the rest of the causes counted.
TEST(UtilCheck, AFullSpoolIsCountedByRouteAndCause)
{
    Bbs bbs;
    th::write_file(bbs / "spool/GOOD.DAT", "good");
    // Makes 17 groups. Of the first 2000 headers, for 1/20, the 1000 even ones can go and the 1000
    // odd ones lack their file. The last 1000 spread over nodes 100 to 114, each a cause of its
    // own, and count as without a route whether or not their file is there.
    for (int i = 0; i < 3000; ++i) {
        char name[16];
        // Four digits with leading zeros make the order by name the order by number, so the three
        // headers named first in each group are known in advance.
        std::snprintf(name, sizeof name, "H%04d.MSG", i);
        int16_t node = static_cast<int16_t>(i < 2000 ? 20 : 100 + i % 15); // 15 with no route
        th::write_file(
            bbs / (std::string("spool/") + name),
            th::fido_header(i % 2 == 0 ? "spool/GOOD.DAT" : "spool/GONE.DAT", 1, node, 1));
    }
    th::RunResult r = bbs.util({"check"});
    EXPECT_EQ(r.status, 1);
    // Ten groups are shown, the largest first. 1000 headers over 15 nodes give ten groups of 67
    // and five of 66; eight of 67 are shown beside the two of 1000, which leaves 2 x 67 + 5 x 66 =
    // 464 in 7 groups. The 16 causes are the missing file and the 15 nodes.
    for (const char *line :
         {"the spool spool/: 3000 header(s) waiting\n"
          "  1000 go to 1/20 as 2/7: H0000.MSG, H0002.MSG, H0004.MSG and 997 more\n"
          "  1000 cannot go, the file it sends is missing: H0001.MSG, H0003.MSG, H0005.MSG and "
          "997 more\n",
          "  and 464 more in 7 other route(s) or cause(s)\n",
          "  - the spool spool/: 2000 header(s) in all cannot go, for 16 route(s) or cause(s)\n"}) {
        EXPECT_TRUE(has(r.out, line)) << "missing: " << line << "\nin:\n" << r.out;
    }
    // Bounds the length of the whole report, so that a list growing with the number of headers
    // would fail even if the expected lines were all present.
    size_t lines = 0;
    for (char ch : r.out)
        lines += ch == '\n';
    EXPECT_LT(lines, 80u) << r.out;
}

// For cron: only the faults, and nothing at all when the setup is sound
// (set-aside files, a warning, are not faults).
TEST(UtilCheck, QuietPrintsOnlyTheFaults)
{
    Bbs sound;
    // Gives the full report something to warn about; in quiet mode even that must leave the output
    // empty, since cron mails whatever a job prints.
    th::write_file(sound / "net1/morv0001.bad", "junk");
    th::RunResult r = sound.util({"check", "--quiet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    Bbs faulty;
    fs::remove(faulty / "net2/eprogs.net");
    r = faulty.util({"check", "--quiet"});
    EXPECT_EQ(r.status, 1);
    // The whole output is compared, so any further line breaks this test. The heading comes first
    // here, without the blank line that stands before it in the full report.
    EXPECT_EQ(r.out, "Faults:\n"
                     "  - network 2: net2/eprogs.net is not there: the network software hands "
                     "arrived packets of this game to no program (add the line: /usr/bin/morvrcv "
                     "59 59)\n"
                     "1 fault(s) found.\n");
}

// What the receiver and the sender set aside is not the setup's fault, but
// the sysop's to act on: each file is listed with what it holds, and with
// the command for its side (the sender's packets come from this system).
TEST(UtilCheck, SetAsideFilesAreListedWithWhatTheyHoldAndHowToRecoverThem)
{
    Bbs bbs;
    th::NetHeader ours; // from this system on network 1
    // System 1 is this system's own number on network 1, which marks the packets as its own and so
    // as not sent. Packets built with the default header come from system 2, which is not this
    // system on network 2, so those count as not delivered.
    ours.fromsys = 1;
    std::string sent;
    for (const char *name : {"P1.DAT", "P2.DAT", "P3.DAT", "P4.DAT", "P5.DAT"})
        sent += th::packet(name, "queued", ours);
    // Five packets of 73 + 6 bytes and 4 bytes of junk make 399. Five names are two more than the
    // report lists, which gives "and 2 more".
    th::write_file(bbs / "net1/morv0002.bad", sent + "junk");
    // 78 bytes of a whole packet, 7 of garbage and 75 of a torn one: 160 in all, 82 of them
    // damage. Here A.DAT counts as whole although garbage follows it, since the question is what
    // can be recovered.
    const std::string received =
        th::packet("A.DAT", "alpha") + "garbage" + th::packet("B\x1b.DAT", "bravo").substr(0, 75);
    th::write_file(bbs / "net2/morv0001.bad", received);
    // A set-aside file may also lie in the main directory. With no packet in it there is nothing
    // to recover, so the advice is to look and remove instead of a recover command.
    th::write_file(bbs / "morv0001.bad", "no packet at all");
    auto before = snapshot(bbs.dir.path());
    th::RunResult r = bbs.util({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *line : {
             "    set-aside files (morv*.bad): 1, 399 bytes (at most 20000 files and 268435456 "
             "bytes)\n"
             "      morv0002.bad, 399 bytes: 5 whole packet(s) (P1.DAT, P2.DAT, P3.DAT and 2 "
             "more), "
             "4 bytes of damage\n"
             "        not sent; to send them: morvutil recover net1/morv0002.bad --net 1\n",
             "      morv0001.bad, 160 bytes: 1 whole packet(s) (A.DAT), 82 bytes of damage\n"
             "        not delivered; to deliver them: morvutil recover net2/morv0001.bad --to "
             "inbound/\n",
             "  the main directory: set-aside files (morv*.bad): 1, 16 bytes",
             "      morv0001.bad, 16 bytes: 0 whole packet(s), 16 bytes of damage\n"
             "        nothing in it to recover: look into it (morvutil dump morv0001.bad), then "
             "remove it\n",
             "\nWarning: 3 set-aside file(s) hold what was not delivered or not sent",
             "\nThe setup is sound.\n",
         })
        EXPECT_TRUE(has(r.out, line)) << "missing: " << line << "\nin:\n" << r.out;
    EXPECT_EQ(snapshot(bbs.dir.path()), before);
}

// A packet in a set-aside file whose checksum does not match is damage,
// not one to recover; those whose checksum matches are said.
TEST(UtilCheck, ASetAsideFileSaysWhichOfItsPacketsTheirChecksumConfirms)
{
    Bbs bbs;
    std::string b = th::sealed(th::packet("B.DAT", "bravo"));
    // Changes one bit of the fourth payload byte, as the payload begins at offset 73. Sizes and
    // framing stay right, so only the checksum can tell that the packet is damaged.
    b[76] = static_cast<char>(b[76] ^ 0x04);
    // 78 + 4 + 78 + 80 = 240 bytes, with the junk and B.DAT as the 82 of damage. C.DAT carries no
    // checksum: it counts as whole, but not among the confirmed.
    th::write_file(bbs / "net2/morv0001.bad", th::sealed(th::packet("A.DAT", "alpha")) + "junk" +
                                                  b + th::packet("C.DAT", "charlie"));
    th::RunResult r = bbs.util({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "      morv0001.bad, 240 bytes: 2 whole packet(s) (A.DAT, C.DAT), 1 "
                           "confirmed by their checksum, 82 bytes of damage\n"))
        << r.out;
}

// Check and the sender walk p59.net alike: where check says it is damaged
// is where the sender, at its next run, says so as it moves it aside.
TEST(UtilCheck, DamageInAPacketFileIsWhereTheSenderFindsIt)
{
    const std::string a = th::packet("A.DAT", "alpha"), b = th::packet("B.DAT", "bravo");
    th::NetHeader wrong;
    // The W.DAT packet has 80 bytes, 56 of them after its 24-byte header, so a length of 60
    // reaches 4 bytes into the packet behind it.
    wrong.length = 60;
    const std::pair<const char *, std::string> files[] = {
        {"junk at its end", a + b + "junk at the end"},
        {"a torn tail", a + b + b.substr(0, 40)},
        {"a damaged length", a + th::packet("W.DAT", "whiskey", wrong) + b},
    };
    for (const auto &[name, file] : files) {
        SCOPED_TRACE(name);
        Bbs bbs;
        th::write_file(bbs / "net2/p59.net", file);
        // Check has to run before the sender, which moves the damaged file away.
        th::RunResult r = bbs.util({"check"});
        EXPECT_EQ(r.status, 1);
        const std::string said = "net2/p59.net is damaged at offset ";
        size_t at = r.out.find(said);
        // Must stop the test here: the steps below add to `at` and cut from it, which has no
        // meaning when the text was not found.
        ASSERT_NE(at, std::string::npos) << r.out;
        at += said.size();
        // Takes the run of digits after the text. The offset is not written into the test: what
        // matters is that both programs give the same one.
        std::string offset = r.out.substr(at, r.out.find_first_not_of("0123456789", at) - at);

        // Queues a file for network 2, so that the sender has a reason to open that network's
        // p59.net.
        th::write_file(bbs / "outgoing/NEWS.DAT", "news");
        ASSERT_EQ(bbs.util({"queue", "outgoing/NEWS.DAT", "2", "7"}).status, 0);
        th::RunResult s = th::run(th::morvsnd_exe(), {}, bbs.dir.path());
        EXPECT_EQ(s.status, 0) << s.out;
        EXPECT_TRUE(has(th::read_file(bbs / "morvsnd.log"), said + offset + ": moved aside whole"))
            << "check said " << offset << "; the sender:\n"
            << s.out;
        // The file is moved with every byte it had, the good packets included, so that they can
        // still be recovered from it.
        EXPECT_EQ(th::read_file(bbs / "net2/morv0001.bad"), file);
    }
}

// Compares the whole output, column by column. The offsets follow from 73 bytes a packet plus its
// payload: 0, then 73 + 9 = 82, then 82 + 73 = 155, and the end at 155 + 74 = 229.
TEST(UtilDump, OnePacketPerLineThenWhetherTheFileIsWhole)
{
    Bbs bbs;
    th::NetHeader h;
    h.tosys = 7;
    h.fromsys = 1;
    h.daten = 795560650;
    th::NetHeader leap = h;
    // Noon on 29 February 2000, a leap day in a century year, which a simplified calendar rule
    // would get wrong.
    leap.daten = 951825600;
    th::NetHeader last = h;
    // The largest value 32 bits hold; read as a signed number it would come out as a date before
    // 1970.
    last.daten = 4294967295u;
    last.minor_type = 60;
    // "123456789" is the customary check input for CRC-32, with the known result cbf43926, and
    // empty input gives 0. CON is a device name, so the dump notes that it names no file, but the
    // packet itself is still whole.
    std::string file = th::packet("LEAGUE.DAT", "123456789", h) + th::packet("LEAP.DAT", "", leap) +
                       th::packet("CON", "x", last);
    th::write_file(bbs / "p59.net", file);
    th::RunResult r = bbs.util({"dump", "--sums", "p59.net"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "p59.net\n"
        "    offset  from    to type    name               size  date (UTC)           crc-32\n"
        "         0     1     7 27/59   LEAGUE.DAT            9  1995-03-18 21:04:10  cbf43926\n"
        "        82     1     7 27/59   LEAP.DAT              0  2000-02-29 12:00:00  00000000\n"
        "       155     1     7 27/60   CON                   1  2106-02-07 06:28:15  8cdc1683"
        "  (not this game's type 27/59)  (names no file: morvrcv sets it aside)\n"
        "p59.net is whole: 3 packet(s), 229 bytes\n");
    EXPECT_EQ(th::read_file(bbs / "p59.net"), file);
}

// Each damaged file must give status 1, the lines for the damage and a verdict with the first
// damaged offset, while the file keeps its bytes.
TEST(UtilDump, DamageIsShownWhereItStandsAndTheFileIsLeftAlone)
{
    const std::string a = th::packet("A.DAT", "alpha"), b = th::packet("B.DAT", "bravo");
    th::NetHeader wrong;
    wrong.length = 100; // says more than the packet holds
    struct Case {
        const char *name;
        std::string file;
        std::string damage; // the dump's lines for it
        std::string verdict;
    };
    // In the torn tail 75 bytes hold the 73 before the payload and 2 of its 5 bytes. With junk
    // between packets, A.DAT joins the damage because no packet follows it: 78 + 4 = 82 bytes,
    // after which B.DAT is read normally. A wrong length alone makes no stretch of damage, as the
    // size still frames the packet, but the file counts as damaged all the same.
    const Case cases[] = {
        {"a torn tail", a + b.substr(0, 75),
         "        78 damage, 75 bytes: cut short: 3 of 5 payload bytes missing\n"
         "        78   in it: B.DAT                 5  not whole\n",
         "is damaged at offset 78: 1 stretch(es) of damage, 1 whole packet(s), 153 bytes\n"},
        {"garbage between packets", a + "junk" + b,
         "         0 damage, 82 bytes: not followed by a packet or the end of the file\n"
         "         0   in it: A.DAT                 5  whole\n"
         "        82     2     1 27/59   B.DAT",
         "is damaged at offset 0: 1 stretch(es) of damage, 1 whole packet(s) (1 more inside "
         "the damage), 160 bytes\n"},
        {"a length that does not agree", th::packet("A.DAT", "alpha", wrong) + b,
         "         0     2     1 27/59   A.DAT                 5  1970-01-01 00:00:00  (length 100 "
         "is "
         "damaged: morvrcv frames it by its size, the network software cannot)\n",
         "is damaged at offset 0: 0 stretch(es) of damage, 2 whole packet(s), 1 with a damaged "
         "length, 156 bytes\n"},
        {"a set-aside file: whole, garbage, torn with an odd name",
         a + "garbage" + th::packet("B\x1b[2J.DAT", "bravo").substr(0, 75),
         "         0 damage, 160 bytes: not followed by a packet or the end of the file\n"
         "         0   in it: A.DAT                 5  whole\n"
         "        85   in it: B\\x1B[2J.DAT          5  not whole\n",
         "is damaged at offset 0: 1 stretch(es) of damage, 0 whole packet(s) (1 more inside "
         "the damage), 160 bytes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs bbs;
        th::write_file(bbs / "temp59.net", c.file);
        th::RunResult r = bbs.util({"dump", "temp59.net"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out, c.damage)) << r.out;
        EXPECT_TRUE(has(r.out, "temp59.net " + c.verdict)) << r.out;
        EXPECT_EQ(th::read_file(bbs / "temp59.net"), c.file);
    }
}

// A packet whose checksum matches is marked, and confirmed by it though
// garbage follows; one whose checksum does not match is damage, and so is
// what it is found as inside the damage.
TEST(UtilDump, AChecksumIsShownAndAPacketWhoseChecksumDiffersIsDamage)
{
    Bbs bbs;
    std::string b = th::sealed(th::packet("B.DAT", "bravo"));
    // Flips one bit of the third payload byte and nothing of the framing, so the checksum is the
    // only thing that shows the damage.
    b[75] = static_cast<char>(b[75] ^ 0x10);
    // The packets begin at 0, 78, 156 and 236 and the tail at 314. D.DAT stays whole with garbage
    // right behind it because its checksum matches; without one it would be drawn into the damage,
    // as A.DAT is in the test above.
    const std::string file = th::sealed(th::packet("A.DAT", "alpha")) + b +
                             th::packet("C.DAT", "charlie") +
                             th::sealed(th::packet("D.DAT", "delta")) + "xyz";
    th::write_file(bbs / "temp59.net", file);
    th::RunResult r = bbs.util({"dump", "temp59.net"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "temp59.net\n"
              "    offset  from    to type    name               size  date (UTC)\n"
              "         0     2     1 27/59   A.DAT                 5  1970-01-01 00:00:00"
              "  (checksum matches)\n"
              "        78 damage, 78 bytes: its checksum does not match\n"
              "        78   in it: B.DAT                 5  checksum does not match\n"
              "       156     2     1 27/59   C.DAT                 7  1970-01-01 00:00:00\n"
              "       236     2     1 27/59   D.DAT                 5  1970-01-01 00:00:00"
              "  (checksum matches)\n"
              "       314 damage, 3 bytes: the file ends inside a packet header (3 of 24 bytes)\n"
              "temp59.net is damaged at offset 78: 2 stretch(es) of damage, 3 whole packet(s), "
              "317 bytes\n");
}

// Status 2 stands for a command line that is wrong in itself and 3 for a file that cannot be read,
// while 1 is left for faults found and requests refused.
TEST(Util, CommandLinesThatAreWrongOrFilesThatCannotBeRead)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Network 11 is a wrong argument and gives 2, unlike network 3, which is merely not defined
    // and gives 1 in the test of refused requests. "spool" exists but is a directory, so dump
    // cannot read it.
    const Case cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"check", "extra"}, 2},
        {{"dump"}, 2},
        {{"dump", "--crc", "p59.net"}, 2},
        {{"queue", "A.DAT", "2"}, 2},
        {{"queue", "A.DAT", "11", "7"}, 2},
        {{"queue", "A.DAT", "2", "0"}, 2},
        {{"queue", "A.DAT", "2", "7", "--from"}, 2},
        {{"queue", "A.DAT", "2", "7", "--to", "3"}, 2},
        {{"dump", "missing.net"}, 3},
        {{"dump", "spool"}, 3},
        {{"--help"}, 0},
        {{"check", "--help"}, 0},
        {{"dump", "--help"}, 0},
        {{"queue", "--help"}, 0},
        {{"--version"}, 0},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Bbs bbs;
        // The file the queue cases name is really there, so their failure comes from the arguments
        // and not from a missing file.
        th::write_file(bbs / "A.DAT", "alpha");
        auto before = snapshot(bbs.dir.path());
        th::RunResult r = bbs.util(c.args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(snapshot(bbs.dir.path()), before);
    }
    Bbs bbs;
    EXPECT_EQ(bbs.util({"--version"}).out, "morvutil 3.0\n");
}

// --help as the other two programs give it: a title, the usage, the
// options, and where the manual page and the installed documents are; no
// line wider than a console.
TEST(Util, HelpHasTitleUsageOptionsAndWhereTheDocumentsAre)
{
    Bbs bbs;
    for (const char *arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        th::RunResult r = bbs.util({arg});
        EXPECT_EQ(r.status, 0);
        // Compares the first 14 characters, the length of the title's start, so the title must
        // open the output and not just occur in it.
        EXPECT_EQ(r.out.compare(0, 14, "morvutil 3.0: "), 0) << r.out;
        for (const char *part : {"\nUsage: morvutil check [--quiet]\n", "  -V, --version ",
                                 "  -h, --help ", "morvutil(8)", "/usr/share/doc/morv/"})
            EXPECT_TRUE(has(r.out, part)) << "missing: " << part << "\nin:\n" << r.out;
        std::istringstream text(r.out);
        for (std::string line; std::getline(text, line);)
            EXPECT_LE(line.size(), 80u) << line;
    }
    th::RunResult r = bbs.util({"check", "--help"});
    EXPECT_TRUE(has(r.out, "  --quiet ")) << r.out;
}

// Queued by the tool, sent by the real sender, received by the real
// receiver from the packet file the sender wrote.
TEST(UtilQueue, QueuedFileIsSentAndDelivered)
{
    struct Case {
        const char *name;
        std::vector<std::string> extra; // options
        std::string subject;
        // The system number expected in the header: 5 is BetaNet's number from data/networks.dat,
        // 9 the one given with --from.
        uint16_t from;
    };
    // The second subject differs from the real path in its slash and its case, yet it is accepted
    // as naming spool/NEWS.DAT and stored as given. The sender must find the file through it, and
    // the packet still carries the name NEWS.DAT.
    const Case cases[] = {
        {"defaults", {}, "spool/NEWS.DAT", 5},
        {"DOS subject and own number",
         {"--subject-path", "SPOOL\\news.dat", "--from=9"},
         "SPOOL\\news.dat",
         9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs bbs;
        // More than 65535 bytes, so a size kept in 16 bits anywhere on the way would show up as a
        // wrong payload.
        const std::string payload = th::pattern_bytes(70000, 3);
        th::write_file(bbs / "outgoing/NEWS.DAT", payload);
        std::vector<std::string> args = {"queue", "outgoing/NEWS.DAT", "2", "7"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        th::RunResult q = bbs.util(args);
        ASSERT_EQ(q.status, 0) << q.out;
        EXPECT_EQ(th::list_dir(bbs / "spool"), (std::vector<std::string>{"NEWS.DAT", "NEWS.MSG"}));
        EXPECT_EQ(th::read_file(bbs / "spool/NEWS.DAT"), payload);
        std::string header = th::read_file(bbs / "spool/NEWS.MSG");
        // Stops the case on a short header, because taking a part that starts beyond the end of a
        // string throws.
        ASSERT_EQ(header.size(), 190u);
        // The subject field is 72 bytes long and filled up with zeros: "spool/NEWS.DAT" takes 14
        // of them and leaves 58.
        EXPECT_EQ(header.substr(72, 72), c.subject + std::string(72 - c.subject.size(), '\0'));
        EXPECT_EQ(header.substr(166, 2), th::le16(7));      // destNode
        EXPECT_EQ(header.substr(168, 2), th::le16(c.from)); // orgNode
        EXPECT_EQ(header.substr(174, 2), th::le16(2));      // destNet

        th::RunResult s = th::run(th::morvsnd_exe(), {}, bbs.dir.path());
        ASSERT_EQ(s.status, 0) << s.out;
        // A successful run takes both the file and its header out of the spool, so the next run
        // does not send them again.
        EXPECT_TRUE(th::list_dir(bbs / "spool").empty());
        th::RunResult d = bbs.util({"dump", "net2/p59.net"});
        EXPECT_EQ(d.status, 0);
        EXPECT_TRUE(has(d.out, std::to_string(c.from) + "     7 27/59   NEWS.DAT")) << d.out;

        // Plays the network software's part: the packet file the sender wrote becomes the
        // temp59.net that the receiver is started on.
        fs::rename(bbs / "net2/p59.net", bbs / "net2/temp59.net");
        // The second argument is the record number in data/networks.dat, counted from 0, so .1 is
        // BetaNet, whose directory is net2/.
        th::RunResult rcv = th::run(th::morvrcv_exe(), {"net2/temp59.net", ".1"}, bbs.dir.path());
        EXPECT_EQ(rcv.status, 0) << rcv.out;
        EXPECT_EQ(th::read_file(bbs / "inbound/NEWS.DAT"), payload);
    }
}

TEST(UtilQueue, RefusedRequestsWriteNothing)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Applied after the common files are written and before the snapshot.
        std::function<void(Bbs &)> setup;
        std::string why;
    };
    auto none = [](Bbs &) {};
    std::string dots;
    // Sixty characters that do not change what the path names. With the 14 of "spool/NEWS.DAT" the
    // subject has 74, over the 72 a header holds, so its length is the only reason to refuse it.
    for (int i = 0; i < 30; ++i)
        dots += "./";
    const Case cases[] = {
        {"not an 8.3 name", {"LONGNAME1.DAT", "2", "7"}, none, "is not an 8.3 name"},
        {"a device name", {"AUX.DAT", "2", "7"}, none, "is not an 8.3 name"},
        {"a header's extension", {"NEWS.MSG", "2", "7"}, none, "has the extension MSG"},
        {"a network not defined", {"NEWS.DAT", "3", "7"}, none, "network 3 is not defined"},
        {"no such file", {"GONE.DAT", "2", "7"}, none, "GONE.DAT is no file to queue"},
        {"already queued",
         {"NEWS.DAT", "2", "7"},
         [](Bbs &b) { th::write_file(b / "spool/NEWS.DAT", "older"); },
         "is already in the spool"},
        {"a subject naming another file",
         {"NEWS.DAT", "2", "7", "--subject-path", "inbound/NEWS.DAT"},
         none,
         "does not name spool/NEWS.DAT"},
        {"no number of this system",
         {"NEWS.DAT", "2", "7"},
         [](Bbs &b) { fs::remove(b / "data/networks.dat"); },
         "give this system's number with --from"},
        {"a subject too long",
         {"NEWS.DAT", "2", "7", "--subject-path", dots + "spool/NEWS.DAT"},
         none,
         "is longer than a header holds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs bbs;
        // The names are refused before any file is looked at.
        th::write_file(bbs / "NEWS.DAT", "new");
        // This file exists as well, so NEWS.MSG is refused for its extension; a header's extension
        // on a queued file would make it look like a header in the spool.
        th::write_file(bbs / "NEWS.MSG", "new");
        c.setup(bbs);
        auto before = snapshot(bbs.dir.path());
        std::vector<std::string> args = {"queue"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        th::RunResult r = bbs.util(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, c.why) && has(r.out, "- nothing queued")) << r.out;
        // A refusal must leave neither a copy nor a header behind, and must not alter a file
        // already in the spool, such as the "older" one.
        EXPECT_EQ(snapshot(bbs.dir.path()), before);
    }
}

} // namespace
