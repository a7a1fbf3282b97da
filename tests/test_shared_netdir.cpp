// One packet file, one owner: runs of the real morvsnd with two lines of
// morvsnd.cfg naming one network directory (spelled otherwise, or through
// a link), morvutil check on such a setup, and runs on the host held in
// memory (whose clock only moves when the program sleeps) while the
// network software keeps a network busy beyond the wait.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MORVSND/morvsnd.h"
#include "builders.h"
#include "harness.h"
#include "mem_host.h"
#include "sender_bbs.h"
#include "workloads.h"

namespace {

using namespace sendtest;

// Both lines' packets reach the one p59.net whole and in the run's order,
// whichever line names the directory and however large the first packet
// (a large one ends the hold on the file before the second is written).
TEST(SharedNetdir, TwoLinesNamingOneDirectoryShareOnePacketFile)
{
    struct Case {
        const char *name;
        std::string second; // network 2's line; network 1's is net1/
        bool link;          // second is a symbolic link to net1
        size_t first_size;  // bytes of the file network 1 carries
    };
    std::vector<Case> cases;
    for (size_t size : {size_t{6}, size_t{(1u << 20) + 100}}) {
        cases.push_back({"./net1/", "./net1/", false, size});
        cases.push_back({"NET1/", "NET1/", false, size});
#ifndef _WIN32
        cases.push_back({"a link to net1", "link1/", true, size});
#endif
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", first file of " + std::to_string(c.first_size) +
                     " bytes");
        Bbs b;
        b.config({"net1/", c.second});
        b.network(1, true);
        if (c.link)
            b.link("link1", "net1");
        const std::string big = th::pattern_bytes(c.first_size, 7);
        b.queue("a.msg", "spool/a.dat", 1, 5);
        b.put("spool/a.dat", big);
        b.queue("b.msg", "spool/b.dat", 2, 6);
        b.put("spool/b.dat", "second");
        // One packet file, named one way: as the first line naming it spells it.
        const std::string mail = "net1/p59.net";
        const Lines order = in_dir_order(b.at("spool"), {"a.msg", "b.msg"});
        sendtest::Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0) << o.r.out;

        std::string log;
        std::vector<Want> want;
        for (const std::string &msg : order) {
            bool first = msg == "a.msg";
            const std::string file = first ? "a.dat" : "b.dat";
            const size_t bytes = 24 + 49 + (first ? big.size() : 6);
            log += "Processing " + msg + "\nSending spool/" + file + " to " +
                   (first ? "1/5" : "2/6") + "\nWrote to " + mail + ", " + std::to_string(bytes) +
                   " bytes\n";
            want.push_back({static_cast<uint16_t>(first ? 5 : 6), 9, file, first ? big : "second"});
        }
        EXPECT_TRUE(log_is(o, log + DONE));
        EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0, want, o));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{}) << "both sent: headers and files go";
        EXPECT_FALSE(th::exists(b.at("net1/morvsnd.rec"))) << "the run ended: its record goes";
    }
}

// A record a stopped run left is still acted on when two lines name the
// directory: once, at the run's first use of it, and never again after
// this run has appended behind it.
TEST(SharedNetdir, StoppedRunsRecordIsActedOnOnceForTheDirectory)
{
    const std::string whole = th::packet("OLD.DAT", th::pattern_bytes(300, 3), {3, 1, 4});
    const std::string torn = th::packet("TORN.DAT", th::pattern_bytes(100, 2)).substr(0, 103);
    Bbs b;
    b.config({"net1/", "./net1/"});
    b.network(1, true);
    b.put("net1/p59.net", whole + torn);
    b.put("net1/morvsnd.rec", fi::send_record_bytes(b.at("net1/p59.net"), whole.size()));
    b.queue("a.msg", "spool/a.dat", 2, 5);
    b.put("spool/a.dat", "league");
    b.queue("b.msg", "spool/b.dat", 1, 6);
    b.put("spool/b.dat", "second");
    const Lines order = in_dir_order(b.at("spool"), {"a.msg", "b.msg"});
    sendtest::Outcome o = b.run();
    EXPECT_EQ(o.r.status, 0) << o.r.out;
    // Named as line 3 spells it, whichever line's header comes first.
    std::string log, cut = "Cut net1/p59.net back to " + std::to_string(whole.size()) +
                           " bytes: 103 bytes of a packet that a stopped run had begun\n";
    std::vector<Want> want;
    for (const std::string &msg : order) {
        bool a = msg == "a.msg";
        log += "Processing " + msg + "\nSending spool/" + (a ? "a.dat to 2/5" : "b.dat to 1/6") +
               "\n" + (log.empty() ? cut : "") + "Wrote to net1/p59.net, 79 bytes\n";
        want.push_back(
            {static_cast<uint16_t>(a ? 5 : 6), 9, a ? "a.dat" : "b.dat", a ? "league" : "second"});
    }
    EXPECT_TRUE(log_is(o, log + DONE));
    std::string file = th::read_file(b.at("net1/p59.net"));
    ASSERT_EQ(file.compare(0, whole.size(), whole), 0) << "a whole packet changed";
    EXPECT_TRUE(packets_are(file, whole.size(), want, o));
    EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
}

TEST(SharedNetdir, CheckNamesLinesThatShareADirectory)
{
    Bbs b;
    b.config({"net1/", "net2/", "./NET1/"});
    b.network(1, true);
    b.network(2, true);
    th::RunResult r = th::run(th::morvutil_exe(), {"check"}, b.dir.path());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("  line 5 names the directory of line 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  - network 3 (line 5, ./NET1/) has the directory of network 1 (line 3, "
                         "net1/): their packets share one p59.net"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("has the directory of network 2"), std::string::npos) << r.out;

    b.config({"net1/", "net2/"});
    r = th::run(th::morvutil_exe(), {"check"}, b.dir.path());
    EXPECT_EQ(r.out.find("has the directory of"), std::string::npos) << r.out;
}

// A morvsnd run on the host held in memory; its console and exit status.
struct MemRun {
    std::string out;
    int status = 0;
    int64_t seconds = 0; // on the host's clock, which moves as the run sleeps
};

MemRun run_in_memory(mh::MemHost &m)
{
    MemRun r;
    int64_t t0 = m.now();
    ::testing::internal::CaptureStdout();
    r.status = exit_status(morvsnd_run(m));
    r.out = ::testing::internal::GetCapturedStdout();
    r.seconds = m.now() - t0;
    return r;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A network whose busy file stays is waited for once in a run: every
// further packet for its packet file, on any line naming it or through an
// alias, is kept at once; the other networks are served.
TEST(SharedNetdir, BusyNetworkIsWaitedForOncePerRun)
{
    struct Case {
        const char *name;
        std::vector<std::string> nets; // lines 3 on
        std::vector<int> headers;      // each header's network (system 5), 9 for 1/20 (the alias)
        std::string busy_pkt;          // the packet file kept busy, as the first line naming it
        int kept;                      // headers kept
    };
    const Case cases[] = {
        {"three headers for one network", {"net1/", "net2/"}, {2, 2, 2}, "net2/p59.net", 3},
        {"through an alias, beside a network that is free",
         {"net1/", "net2/", "net3/"},
         {2, 9, 3, 2},
         "net2/p59.net",
         3},
        {"on two lines naming its directory",
         {"net2/", "net2/", "./net2/"},
         {1, 3, 2},
         "net2/p59.net",
         3},
        // Named as its owner's line spells it, whichever line's header comes first.
        {"first for the line naming it otherwise",
         {"net2/", "net2/", "./net2/"},
         {3, 1, 2},
         "net2/p59.net",
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mh::MemHost m;
        std::string cfg = "inbound/\r\nspool/\r\n";
        for (const std::string &n : c.nets)
            cfg += n + "\r\n";
        m.put("morvsnd.cfg", cfg);
        m.make_dirs("inbound");
        m.make_dirs("net1"); // not connected: 1/20 goes as 2/7
        m.put("net2/callout.net", "");
        m.put("net3/callout.net", "");
        m.put("alias.net", "1/20,2/7\r\n");
        std::string busy_dir = c.busy_pkt.substr(0, c.busy_pkt.find('/'));
        m.put(busy_dir + "/network1.bsy", "");
        std::vector<std::string> msgs;
        for (size_t i = 0; i < c.headers.size(); ++i) {
            std::string base = std::string(1, static_cast<char>('a' + i));
            int net = c.headers[i] == 9 ? 1 : c.headers[i];
            int16_t node = c.headers[i] == 9 ? 20 : 5;
            m.put("spool/" + base + ".msg",
                  th::fido_header("spool/" + base + ".dat", static_cast<int16_t>(net), node, 9));
            m.put("spool/" + base + ".dat", "file " + base);
            msgs.push_back(base + ".msg");
        }
        MemRun r = run_in_memory(m);
        EXPECT_EQ(r.status, 252);
        EXPECT_LT(r.seconds, 2 * PACKET_WAIT_MS / 1000) << "waited more than once";
        const std::string log = m.get("morvsnd.log");
        EXPECT_EQ(count(log, "Waiting for the network software to let go of"), 1u) << log;
        EXPECT_EQ(count(log, "kept for the next run\r\n"), static_cast<size_t>(c.kept)) << log;
        const std::string busy =
            "The network software keeps " + c.busy_pkt + " busy - packet not sent !\n";
        const std::string more = std::to_string(c.kept - 1) + " more packet(s) for " + c.busy_pkt +
                                 " not sent: the network software kept it busy !\n";
        for (const std::string &line : {busy, more}) {
            EXPECT_EQ(count(r.out, line), 1u) << "console:\n" << r.out;
            EXPECT_EQ(count(log, th::crlf(line)), 1u) << log;
        }
        EXPECT_EQ(m.get(busy_dir + "/p59.net"), "") << "written while the network was busy";
        int sent = static_cast<int>(c.headers.size()) - c.kept;
        std::vector<std::string> left = m.names("spool");
        EXPECT_EQ(left.size(), 2u * c.kept) << "the kept headers and their files stay";
        EXPECT_EQ(m.exists("net3/p59.net"), sent > 0) << "the free network is served";
    }
}

} // namespace
