// Runs of the real morvsnd in scratch BBS main directories, as a sysop's
// event or the game would start it: console, run log, packet files, what is
// left in the spool directory, and the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "inprocess.h"
#include "sender_bbs.h"

namespace {

using namespace sendtest;

// Why this host cannot show a case made with a symbolic link, a named pipe
// or a file-size limit ("" when it can).
#ifdef _WIN32
const std::string NO_LINKS = "symbolic links: Windows lets only the privileged make them";
const std::string NO_FSIZE_LIMIT = "Windows has no file-size limit of a process (RLIMIT_FSIZE)";
const std::string NO_FIFOS = "named pipes in the file system (mkfifo) are POSIX only";
#else
// Default-constructed, so all three are empty here. The cases below copy one of them into their
// skip text or test it with empty(), and a case whose skip text stays empty runs.
const std::string NO_LINKS, NO_FSIZE_LIMIT, NO_FIFOS;
#endif

// A file that the host lists as ordinary but that not even root may open for
// reading (a write-only kernel setting); "" when the host has none.
std::string unreadable_file()
{
#ifndef _WIN32
    // Candidates are tried in turn and the first that fits is returned. One that is missing, or is
    // not an ordinary file, is passed over, so the search depends on the kernel's settings present
    // and may end with no result.
    for (const char *p : {"/proc/sys/vm/drop_caches", "/proc/sys/vm/compact_memory"}) {
        struct stat st;
        if (stat(p, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Actually opening the file is the test. Permission bits would not do, since root may
        // normally read a file whose mode denies it; a failed open shows what the sender itself
        // will meet when it runs as the same user.
        int fd = open(p, O_RDONLY);
        if (fd < 0)
            return p;
        close(fd);
    }
#endif
    return "";
}

// A file whose listed size is more than it yields (a sysfs attribute lists
// 4096 bytes and gives a short text); "" when the host has none.
std::string short_file(int64_t *listed, size_t *yields)
{
#ifndef _WIN32
    // Each candidate is measured, not assumed: stat gives the listed size, a full read gives what
    // really comes, and the two are compared. The out parameters are written just before a path is
    // returned, so a caller that gets no path keeps its own starting values.
    for (const char *p :
         {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        struct stat st;
        if (stat(p, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::string text = th::read_file(p);
        // An empty text is refused as well as a full one. The case built on this file wants a read
        // that starts, gives something and then falls short of the listed size.
        if (static_cast<int64_t>(text.size()) < st.st_size && !text.empty()) {
            *listed = st.st_size;
            *yields = text.size();
            return p;
        }
    }
#else
    (void)listed;
    (void)yields;
#endif
    return "";
}

// ---- The run's main path ---------------------------------------------------------

TEST(SenderRun, HeadersAreSentInListingOrderBehindEarlierPacketsThenTheSpoolIsSwept)
{
    // The expected console, log and packets are put together from the directory's own order,
    // because the order in which the host lists the spool is not fixed. Everything in the spool is
    // made before that order is asked for.
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    // Connected: the alias list must not be consulted although a line matches.
    b.put("alias.net", "1/5,2/7\r\n1/-2,2/7\r\n");
    // A packet already waiting in the file. The run has to append behind it, so its bytes are
    // compared unchanged at the front and the new packets are looked for from its length onwards.
    const std::string earlier = th::packet("OLD.DAT", th::pattern_bytes(100, 7), {3, 1, 4});
    b.put("net1/p59.net", earlier);

    struct Header {
        std::string msg, subject;
        int16_t node, org;
        std::string fn, payload, wrote;
    };
    // The last field is the byte count the log must show: the payload plus 73 bytes, which are 24
    // of packet header and 49 of file record. So 513 bytes give 586, and the empty TWO.DAT still
    // gives a packet of 73. B.MSG also has a negative node and origin, and upper-case names.
    std::map<std::string, Header> headers = {
        {"a.msg", {"a.msg", "spool/one.dat", 5, 9, "one.dat", th::pattern_bytes(513, 1), "586"}},
        {"B.MSG", {"B.MSG", "spool/TWO.DAT", -2, -3, "TWO.DAT", "", "73"}},
    };
    for (const auto &h : headers) {
        b.queue(h.second.msg, h.second.subject, 1, h.second.node, h.second.org);
        b.put("spool/" + h.second.fn, h.second.payload);
    }
    b.put("spool/readme.txt", "standings\r\n");
    b.put("spool/noext", "x");
    b.put("spool/keep.txt", "read-only");
    // Made after the file's text is written, since a file of mode 0444 could not be written
    // afterwards by an ordinary user. It gives the sweep a file it must leave.
    chmod(b.at("spool/keep.txt").c_str(), 0444);
    b.put("spool/sub/inner.txt", "in a subdirectory");
    b.put("spool/.hidden", "hidden");

    // Both orders are read before the run, because the run deletes the two headers and most of the
    // files listed here. Headers and swept files are ordered apart: the sweep comes after the last
    // header, so its lines follow theirs on the console.
    Lines order = in_dir_order(b.at("spool"), {"a.msg", "B.MSG"});
    Lines swept =
        in_dir_order(b.at("spool"), {"one.dat", "TWO.DAT", "readme.txt", "noext", "keep.txt"});
    Outcome o = b.run();

    std::string console = START, log;
    std::vector<Want> packets;
    // The "Sending" line goes to the console and the log alike. "mailname" is for the console,
    // while "Processing" and the byte count are for the log, so the two texts are built side by
    // side.
    for (const std::string &name : order) {
        const Header &h = headers[name];
        std::string sending = "Sending " + h.subject + " to 1/" + std::to_string(h.node) + "\n";
        console += sending + "mailname = net1/p59.net\n";
        log += "Processing " + name + "\n" + sending + "Wrote to net1/p59.net, " + h.wrote +
               " bytes\n";
        // The packet holds both system numbers as unsigned 16-bit values, so the negative ones
        // wrap: node -2 is expected as 65534 and origin -3 as 65533. The "Sending" line above
        // still prints the signed number.
        packets.push_back(
            {static_cast<uint16_t>(h.node), static_cast<uint16_t>(h.org), h.fn, h.payload});
    }
    // The read-only file is kept, as DOS keeps it, and said to be.
    const std::string read_only = "keep.txt is read-only - not deleted\n";
    // The console names every file the sweep deals with, in sweep order. The log gets the
    // read-only line alone, so it is added there once and the "Deleting" lines are not.
    for (const std::string &name : swept)
        console += name == "keep.txt" ? read_only : "Deleting " + name + "\n";

    EXPECT_EQ(o.r.status, 0);
    EXPECT_EQ(o.r.out, console + summary(2, 0));
    EXPECT_TRUE(log_is(o, log + read_only + DONE));
    std::string file = th::read_file(b.at("net1/p59.net"));
    // An assertion that stops the test, because the check after it starts reading at the earlier
    // packet's length and would mean nothing if those first bytes had moved or changed.
    ASSERT_EQ(file.compare(0, earlier.size(), earlier), 0) << "the earlier packet changed";
    EXPECT_TRUE(packets_are(file, earlier.size(), packets, o));
    // The read-only file was left; subdirectories and hidden
    // files are not the sweep's.
    EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{".hidden", "keep.txt", "sub"}));
    // The directory surviving is not enough: a sweep that went down into it could empty it and
    // leave it standing, so the file inside is read back too.
    EXPECT_EQ(th::read_file(b.at("spool/sub/inner.txt")), "in a subdirectory");
}

TEST(SenderRun, PayloadSizesAndTheByteCountsLogged)
{
    struct Case {
        size_t size;
        const char *wrote;
    };
    // Every count is the size plus 73: 0 gives 73, 512 gives 585, 513 gives 586, 1024 gives 1097
    // and 40000 gives 40073. The pair 512 and 513 would show a count rounded to a block, and 40000
    // one kept in a signed 16-bit number.
    const Case cases[] = {{0, "73"}, {512, "585"}, {513, "586"}, {1024, "1097"}, {40000, "40073"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        // The numbers are network 1, node 300 and origin 12. Node 300 does not fit in one byte, so
        // a packet that kept just the low byte of it would fail the comparison below.
        b.queue("f.msg", "spool/f.dat", 1, 300, 12);
        std::string payload = th::pattern_bytes(c.size, static_cast<unsigned>(c.size));
        b.put("spool/f.dat", payload);
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, std::string(START) +
                               "Sending spool/f.dat to 1/300\nmailname = net1/p59.net\n"
                               "Deleting f.dat\n" +
                               summary(1, 0));
        EXPECT_TRUE(log_is(o, std::string("Processing f.msg\nSending spool/f.dat to 1/300\n"
                                          "Wrote to net1/p59.net, ") +
                                  c.wrote + " bytes\n" + DONE));
        EXPECT_TRUE(
            packets_are(th::read_file(b.at("net1/p59.net")), 0, {{300, 12, "f.dat", payload}}, o));
    }
}

// The seal, byte for byte, apart from any CRC code: zlib.crc32 of the
// record's 13 name bytes, its size (4, little-endian) and "abcd".
TEST(SenderRun, FileRecordIsSealedWithTheChecksumOfItsNameSizeAndPayload)
{
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    b.queue("f.msg", "spool/LEAGUE.DAT", 1, 300, 12);
    b.put("spool/LEAGUE.DAT", "abcd");
    Outcome o = b.run();
    ASSERT_EQ(o.r.status, 0);
    const std::string file = th::read_file(b.at("net1/p59.net"));
    // The length 13 is given because a string made from the bare literal would end at the first
    // NUL and lose the padding of the 10-character name. The record then adds up to 13 + 4 + 8 + 4
    // + 20 = 49 bytes, the seal's mark and checksum standing at its offset 17.
    const std::string record = std::string("LEAGUE.DAT\0\0\0", 13) + th::le32(4) + "MORVCRC1" +
                               "\x88\xb3\x02\x9d" + std::string(20, '\0');
    // 24 bytes of packet header, 49 of record and 4 of payload make 77. It is asserted first
    // because substr(24) throws on a file shorter than that, which would hide the plain size
    // mismatch.
    ASSERT_EQ(file.size(), 24u + 49 + 4);
    EXPECT_EQ(file.substr(24), record + "abcd");
}

// Small payloads are read whole and sealed before they are written; larger
// ones (past the sender's read, the file buffer and the host's copy steps)
// are sealed once copied. With --no-checksum every record's reserved bytes
// stay zero.
TEST(SenderRun, PayloadsOfEverySizeAreSealedUnlessTheRunIsToldNotTo)
{
    // One byte, exactly 64 KiB, one byte more, and 9 MiB plus 3, or 9437187 bytes. The middle pair
    // stands on both sides of a boundary, and the last is not a multiple of any such step, so the
    // copy must end with a short piece.
    const size_t sizes[] = {1, 65536, 65537, (9u << 20) + 3};
    for (bool sealed : {true, false}) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::to_string(size) + (sealed ? "" : " --no-checksum"));
            Bbs b;
            b.config({"net1/"});
            b.network(1, true);
            b.queue("f.msg", "spool/f.dat", 1, 300, 12);
            b.queue("g.msg", "spool/g.dat", 1, 301, 12);
            // The second file stays at 100 bytes whatever the first one's size. Sent behind a
            // large packet, it is found only if that packet has exactly the length its record
            // says.
            std::string f = th::pattern_bytes(size, 5), g = th::pattern_bytes(100, 6);
            b.put("spool/f.dat", f);
            b.put("spool/g.dat", g);
            Lines order = in_dir_order(b.at("spool"), {"f.msg", "g.msg"});
            // The -1 means no file-size limit; arguments come after it. The unsealed run is quiet
            // too, which does not matter here, as the console is not compared and just the status
            // and the packets count.
            Outcome o = sealed ? b.run() : b.run(-1, {"--quiet", "--no-checksum"});
            ASSERT_EQ(o.r.status, 0);
            std::vector<Want> want = {{300, 12, "f.dat", f, sealed}, {301, 12, "g.dat", g, sealed}};
            // Packets lie in the file in the order the headers were listed. With two headers the
            // other order is a plain swap, so the expectations are written for f.msg first and
            // turned round when the host lists g.msg first.
            if (order[0] != "f.msg")
                std::swap(want[0], want[1]);
            EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0, want, o));
        }
    }
}

TEST(SenderRun, TwoNetworksGetTheirOwnPacketFiles)
{
    Bbs b;
    b.config(net_lines(3));
    // All three networks are connected, network 2 as well. That it gets no packet file in the end
    // is therefore due to no header naming it, not to its being unreachable.
    for (int n = 1; n <= 3; ++n)
        b.network(n, true);
    b.queue("a.msg", "spool/a.dat", 1, 5);
    b.queue("b.msg", "spool/b.dat", 3, 6);
    b.put("spool/a.dat", th::pattern_bytes(700, 1));
    b.put("spool/b.dat", th::pattern_bytes(900, 2));
    Lines order = in_dir_order(b.at("spool"), {"a.msg", "b.msg"});
    Outcome o = b.run();

    // Log lines are kept by header name and joined in listing order below. The counts are the
    // payloads plus 73: 700 gives 773 and 900 gives 973.
    std::map<std::string, std::string> logged = {
        {"a.msg",
         "Processing a.msg\nSending spool/a.dat to 1/5\nWrote to net1/p59.net, 773 bytes\n"},
        {"b.msg",
         "Processing b.msg\nSending spool/b.dat to 3/6\nWrote to net3/p59.net, 973 bytes\n"}};
    EXPECT_EQ(o.r.status, 0);
    EXPECT_TRUE(log_is(o, logged[order[0]] + logged[order[1]] + DONE));
    EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0,
                            {{5, 9, "a.dat", th::pattern_bytes(700, 1)}}, o));
    EXPECT_TRUE(packets_are(th::read_file(b.at("net3/p59.net")), 0,
                            {{6, 9, "b.dat", th::pattern_bytes(900, 2)}}, o));
    // A packet file is made when there is a packet for it. Opening one for every configured
    // network at the start would leave an empty file here.
    EXPECT_FALSE(th::exists(b.at("net2/p59.net")));
}

TEST(SenderRun, DirectoryValuesWithoutTheSeparatorGetOne)
{
    struct Case {
        const char *name;
        bool absolute;
    };
    for (const Case &c : {Case{"relative", false}, Case{"absolute", true}}) {
        SCOPED_TRACE(c.name);
        Bbs b;
        // In the absolute case the configured directories begin with the scratch directory's own
        // path. The header's subject stays relative in both cases, so the run has to see that the
        // file it names lies in the configured spool directory before it can sweep it.
        std::string root = c.absolute ? b.dir.path() + "/" : "";
        // The last line has no line end: its whole text is the value.
        b.put("morvsnd.cfg", "inbound\r\n" + root + "spool\r\n" + root + "net1");
        // Made by hand, since the configuration was written with put and not with config, and the
        // spool must exist before the header is queued into it.
        th::make_dir(b.at("spool"));
        b.network(1, true);
        // No origin is given here. The packet is expected to come from system 9, which is what
        // queue puts into the header when its last argument is left out.
        b.queue("a.msg", "spool/f.dat", 1, 5);
        b.put("spool/f.dat", "league");
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        // The separator added is the host's.
        const std::string p59 = root + "net1" + th::separator() + "p59.net";
        // "mailname" shows the packet file's path as built from the configuration, absolute when
        // that is absolute, while "Sending" repeats the subject as the header has it. The count in
        // the log below is 6 bytes of payload plus 73, so 79.
        EXPECT_EQ(o.r.out, std::string(START) + "Sending spool/f.dat to 1/5\nmailname = " + p59 +
                               "\nDeleting f.dat\n" + summary(1, 0));
        EXPECT_TRUE(log_is(o, "Processing a.msg\nSending spool/f.dat to 1/5\nWrote to " + p59 +
                                  ", 79 bytes\n" + DONE));
        EXPECT_TRUE(
            packets_are(th::read_file(b.at("net1/p59.net")), 0, {{5, 9, "f.dat", "league"}}, o));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
        // This is the name that "net1" and "p59.net" make when they are joined without a
        // separator: a file beside the directory, where no mailer for network 1 would find it.
        EXPECT_FALSE(th::exists(b.at("net1p59.net")));
    }
}

// ---- Routes --------------------------------------------------------------------------

TEST(SenderRun, UndefinedNetworkIsReportedAndItsHeaderKept)
{
    // 0, 11 and -1 lie outside the ten networks a configuration can hold, and 2 lies inside but
    // has an empty line. All four must end the same way, and a number used as an index without a
    // range check would read outside the table for the first three.
    for (int16_t net : {int16_t{0}, int16_t{11}, int16_t{-1}, int16_t{2}}) {
        SCOPED_TRACE(net);
        Bbs b;
        b.config({"net1/", "", "net3/"}); // network 2 has no directory
        b.network(1, true);
        b.network(3, true);
        // Neither the alias list nor a callout.net of the current directory
        // may be looked at: both would offer a route.
        b.put("alias.net", "0/5,1/7\r\n11/5,1/7\r\n-1/5,1/7\r\n2/5,1/7\r\n");
        b.put("callout.net", "");
        // The header and the file it names are in order, so the route is the single thing that can
        // keep them. The stray file put beside them shows that the sweep still runs after a header
        // was kept.
        b.queue("a.msg", "spool/f.dat", net, 5);
        b.put("spool/f.dat", "league");
        b.put("spool/junk.txt", "x");
        Outcome o = b.run();
        std::string sending = "Sending spool/f.dat to " + std::to_string(net) + "/5\n";
        std::string undefined = "Network #" + std::to_string(net) + " not defined !\n";
        EXPECT_EQ(o.r.status, 0);
        // The console gives the reason for keeping the header; the log below has the bare "kept
        // for the next run", after the line about the network. No "mailname" line appears, as no
        // packet file was chosen. The summary counts none sent and one kept.
        EXPECT_EQ(o.r.out, START + sending + undefined + "a.msg kept for the next run: network " +
                               std::to_string(net) + " has no directory in morvsnd.cfg\n" +
                               "Deleting junk.txt\n" + summary(0, 1));
        EXPECT_TRUE(log_is(o, "Processing a.msg\n" + sending + undefined +
                                  "a.msg kept for the next run\n" + DONE));
        // The kept header protects the file it names: f.dat is spared while junk.txt goes. If the
        // sweep took it, the header would stay but could never be sent.
        EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"a.msg", "f.dat"}));
        // The bare "p59.net" is the path an empty directory value would lead to, so its absence
        // shows that network 2 was refused and not served from the main directory.
        for (const char *p : {"p59.net", "net1/p59.net", "net3/p59.net"})
            EXPECT_FALSE(th::exists(b.at(p))) << p;
    }
}

TEST(SenderRun, UnconnectedNetworkGoesThroughTheFirstUsableAlias)
{
    struct Case {
        const char *name;
        std::function<void(const Bbs &)> setup;
        std::string tried;    // log lines of the search after "Not connected"
        std::string mailname; // where the packet goes
        uint16_t tosys;
    };
    const Case cases[] = {
        {"second alias of the line",
         [](const Bbs &b) {
             // Network 5 has a directory but is not connected, so alias 5/3 is tried and passed
             // over. Network 3 is connected, so 3/9 is taken.
             b.network(5, false);
             b.network(3, true);
             // The first line is for another destination. The second matches 2/7 and its aliases
             // are tried from left to right; the search ends at 3/9, so the third line, also for
             // 2/7, leaves no "Trying alias 4/4" in the log.
             b.put("alias.net", "9/9,1/1\r\n2/7,5/3,3/9\r\n2/7,4/4\r\n");
         },
         "Trying alias 5/3\nTrying alias 3/9\nUsing alias 3/9 \n", "net3/p59.net", 9},
        // Network 4 has no directory: its callout.net and p59.net are those of
        // the current directory.
        {"network without a directory",
         [](const Bbs &b) {
             // With an empty directory value, the path of network 4's callout.net is the bare file
             // name, and this file makes the network count as connected. As an alias it is
             // accepted, although a header addressed to such a network directly is refused as not
             // defined.
             b.put("callout.net", "");
             b.put("alias.net", "2/7,4/8\r\n");
         },
         "Trying alias 4/8\nUsing alias 4/8 \n", "p59.net", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.config({"net1/", "net2/", "net3/", "", "net5/"});
        // The network the header names has a directory but no callout.net. That is what starts the
        // alias search; without a directory the header would be kept at once.
        b.network(2, false);
        c.setup(b);
        b.queue("a.msg", "spool/f.dat", 2, 7, 9);
        b.put("spool/f.dat", th::pattern_bytes(512, 4));
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, std::string(START) + "Sending spool/f.dat to 2/7\nmailname = " +
                               c.mailname + "\nDeleting f.dat\n" + summary(1, 0));
        EXPECT_TRUE(log_is(o, "Processing a.msg\nSending spool/f.dat to 2/7\n"
                              "Not connected to 2/7, searching for alias...\n" +
                                  c.tried + "Wrote to " + c.mailname + ", 585 bytes\n" + DONE));
        // The packet is addressed to the alias's system, 9 or 8, and not to 7, the one the header
        // names. The origin stays 9, and the payload of 512 bytes gives the 585 in the log.
        EXPECT_TRUE(packets_are(th::read_file(b.at(c.mailname)), 0,
                                {{c.tosys, 9, "f.dat", th::pattern_bytes(512, 4)}}, o));
        EXPECT_FALSE(th::exists(b.at("net2/p59.net")));
        EXPECT_FALSE(th::exists(b.at("net5/p59.net")));
    }
}

// Whether a network is connected is asked once a run, however many headers
// go to it; a lookup that failed tells nothing, so it is not taken for "not
// connected" (which would send the later headers through an alias) and the
// next header asks again.
TEST(SenderRun, ConnectionIsLookedUpOnceARunAndAFailedLookupIsAskedAgain)
{
    // Used for both scratch directories. They must be filled alike, because the number of the
    // operation to fail is taken from a run in the first and applied to a run in the second.
    auto prepare = [](const Bbs &b) {
        b.config({"net1/", "net2/"});
        b.network(1, true);
        b.network(2, true);
        // A tempting wrong way out: were network 1 taken for unconnected after the failed lookup,
        // this line would send the headers to network 2, and its packet file would show it.
        b.put("alias.net", "1/5,2/7\r\n");
        for (const char *n : {"a", "b", "c"}) {
            b.queue(std::string(n) + ".msg", std::string("spool/") + n + ".dat", 1, 5);
            b.put(std::string("spool/") + n + ".dat", th::pattern_bytes(300, 3));
        }
    };
    // Counts the lookups whose path ends with network 1's callout.net. The end is compared because
    // the path may have more in front, with separators turned to the host's. The size is tested
    // first, since a shorter path would make the unsigned subtraction wrap round.
    auto lookups = [](const std::vector<fh::Record> &trace) {
        const std::string end = th::host_seps("net1/callout.net");
        return std::count_if(trace.begin(), trace.end(), [&](const fh::Record &r) {
            return r.kind == fh::OpKind::Lookup && r.path.size() >= end.size() &&
                   r.path.compare(r.path.size() - end.size(), end.size(), end) == 0;
        });
    };
    Bbs plain;
    prepare(plain);
    std::vector<fh::Record> trace;
    // An empty plan makes nothing fail, so this run is the pattern: it gives the normal result and
    // the trace in which the lookup to be failed is found.
    Outcome sent = plain.run_with(fh::Plan{}, &trace);
    EXPECT_EQ(sent.r.status, 0);
    // Three headers go to network 1 and one lookup serves them all, so the answer is remembered
    // within the run. The file below then holds three packets of 73 + 300 bytes, 1119 in all.
    EXPECT_EQ(lookups(trace), 1);
    EXPECT_EQ(th::list_dir(plain.at("spool")), Lines{});
    EXPECT_EQ(th::read_file(plain.at("net1/p59.net")).size(), 3u * (73 + 300));

    Bbs b;
    prepare(b);
    std::vector<fh::Record> failed_trace;
    // The operation is named by its number in the fault-free trace. That works because the second
    // run does the same things in the same order up to that point, whatever order the host lists
    // the headers in.
    Outcome o = b.run_with(
        fh::Plan::fail(ip::find_op(trace, fh::OpKind::Lookup, "net1/callout.net"), host::Error::Io),
        &failed_trace);
    EXPECT_EQ(o.r.status, 252); // a failure of the host
    // The first header's lookup fails and is not remembered. The second header asks again and gets
    // an answer, and the third uses that one, which makes two lookups and not three.
    EXPECT_EQ(lookups(failed_trace), 2);
    // The first header is kept with its file; the others went to network 1.
    EXPECT_EQ(th::list_dir(b.at("spool")).size(), 2u);
    // Two packets of 373 bytes, 746 in all. Sizes are compared and not names, because which of the
    // three headers comes first, and so is kept, is up to the directory.
    EXPECT_EQ(th::read_file(b.at("net1/p59.net")).size(), 2u * (73 + 300));
    EXPECT_FALSE(th::exists(b.at("net2/p59.net")));
    EXPECT_NE(o.r.out.find("Unable to look up "), std::string::npos) << o.r.out;
}

TEST(SenderRun, LongDestinationTextIsSearchedWhole)
{
    Bbs b;
    // All ten networks have a directory, so nothing here is refused for lack of one. Network 10 is
    // then left unconnected, while 3 and 4 are both connected: whichever alias line is taken, a
    // packet goes out, and its file tells which line it was.
    b.config(net_lines(10));
    b.network(10, false);
    b.network(4, true);
    b.network(3, true);
    // A search text cut to seven characters ("10/-123") would take line 1.
    b.put("alias.net", "10/-1234,4/4\r\n10/-12345,3/4\r\n");
    b.queue("a.msg", "spool/f.dat", 10, -12345, 9);
    b.put("spool/f.dat", "league");
    Outcome o = b.run();
    EXPECT_EQ(o.r.status, 0);
    EXPECT_EQ(o.r.out, std::string(START) +
                           "Sending spool/f.dat to 10/-12345\nmailname = net3/p59.net\n"
                           "Deleting f.dat\n" +
                           summary(1, 0));
    EXPECT_TRUE(log_is(o, std::string("Processing a.msg\nSending spool/f.dat to 10/-12345\n"
                                      "Not connected to 10/-12345, searching for alias...\n"
                                      "Trying alias 3/4\nUsing alias 3/4 \n"
                                      "Wrote to net3/p59.net, 79 bytes\n") +
                              DONE));
    // Addressed to system 4 in network 3, as the second alias line says. A match on the first line
    // would have put it into network 4's file, which must not exist.
    EXPECT_TRUE(
        packets_are(th::read_file(b.at("net3/p59.net")), 0, {{4, 9, "f.dat", "league"}}, o));
    EXPECT_FALSE(th::exists(b.at("net4/p59.net")));
}

// ---- Nothing lost ----------------------------------------------------------------

// What a failed header must show; set by each case's setup.
struct Expect {
    // Console and log are kept apart because they do not always say the same: a missing file or
    // route is explained line by line in the log and in one reason on the console, while a failure
    // of the host is told in full on both.
    std::string console;        // after the "Sending" line
    std::string log;            // after the "Sending" line, before "kept"
    std::string why;            // the console's reason for keeping the header
    bool created_empty = false; // net1/p59.net created and left empty
    // Passed to the run as the largest size, in bytes, a file may grow to; -1 sets no limit.
    int64_t fsize_limit = -1;
    int status = 0;   // 252 when the host failed the packet
    std::string skip; // why the host cannot show this case
    // When set: the run is on the fault host, with the plan chosen from a
    // run without faults (its host operations), and net1/p59.net holds
    // these packets afterwards.
    std::function<fh::Plan(const std::vector<fh::Record> &)> plan;
    // When this is left empty, the test compares the packet file's state before and after the run.
    // When filled, it looks for these packets instead, for the case where a packet was written and
    // its header is kept all the same.
    std::vector<Want> packets;
};

Expect log_only(const std::string &lines, const std::string &why)
{
    // The status is left at 0: a file that is not there, or a network that is not connected, is
    // something for the sysop to put right and does not make the run a failed one.
    Expect e;
    e.log = lines;
    e.why = why;
    return e;
}

// A failure of the host: said on the console and in the log, and the run,
// though it goes to its end, ends with 252.
Expect both(const std::string &lines)
{
    Expect e;
    e.console = lines;
    e.log = lines;
    e.why = "its packet was not written (said above)";
    e.status = 252;
    return e;
}

const char NO_USABLE_ALIAS[] =
    "network 1 is not connected (no net1/callout.net) and alias.net has no usable alias for 1/5";

TEST(SenderRun, HeaderWithoutAPacketIsKeptWithItsFile)
{
    struct Case {
        const char *name;
        std::string subject;
        std::function<Expect(const Bbs &)> setup;
    };
    // A packet that was in the file before the run. The part-way case puts it there to show that a
    // failed append leaves what came earlier as it was.
    const std::string earlier = th::packet("OLD.DAT", th::pattern_bytes(2000, 3));
    const Case cases[] = {
        {"carried file missing", "spool/gone.dat",
         [](const Bbs &) {
             // The carried file is looked for before the packet file is opened, so created_empty
             // stays false and network 1 must still have no p59.net afterwards.
             return log_only("Couldn't find spool/gone.dat !\n",
                             "the file it names, spool/gone.dat, is not there");
         }},
        {"carried file is a directory", "spool/dir.dat",
         [](const Bbs &b) {
             // A directory under the carried file's name is treated as no file at all: the log
             // line is the same as for a missing one, and the status stays 0.
             th::make_dir(b.at("spool/dir.dat"));
             return log_only("Couldn't find spool/dir.dat !\n",
                             "the file it names, spool/dir.dat, is not there");
         }},
        {"carried file is hidden", "spool/.secret",
         [](const Bbs &b) {
             // The file exists but is hidden, and hidden files count as not found, just as the
             // sweep passes them by. It still has to be there after the run.
             b.put("spool/.secret", "x");
             return log_only("Couldn't find spool/.secret !\n",
                             "the file it names, spool/.secret, is not there");
         }},
        {"carried file name not 8.3", "spool/toolongname.dat",
         [](const Bbs &b) {
             // The file is there, but 11 characters stand before its dot where DOS allows 8. It is
             // refused and not shortened, since a cut name could be that of another file.
             b.put("spool/toolongname.dat", "x");
             return log_only("Can't send spool/toolongname.dat: toolongname.dat is not a DOS 8.3 "
                             "file name !\n",
                             "toolongname.dat is not a DOS 8.3 file name");
         }},
        {"packet file is a directory", "spool/f.dat",
         [](const Bbs &b) {
             th::make_dir(b.at("net1/p59.net"));
             return both("Unable to open net1/p59.net !\n  reason: not an ordinary file\n");
         }},
        {"packet file in a missing directory", "spool/f.dat",
         [](const Bbs &b) {
             Expect e = both("Unable to open net1/p59.net !\n  reason: not an ordinary file\n");
             e.skip = NO_LINKS;
             // A link to a directory that does not exist, made where links can be made. The packet
             // file's name is then taken in the listing, yet opening it must fail, and nothing may
             // be created at the far end.
             if (e.skip.empty())
                 b.link("net1/p59.net", "../nowhere/p59.net");
             return e;
         }},
        {"carried file cannot be opened", "spool/unread.dat",
         [](const Bbs &b) {
             std::string target = unreadable_file();
             Expect e = both("Unable to open spool/unread.dat !\n  reason: access denied\n");
             // The order of the questions matters for the reason printed: where links are not to
             // be had the target is empty too, and the lack of links is the true cause.
             if (!NO_LINKS.empty())
                 e.skip = NO_LINKS;
             else if (target.empty())
                 e.skip = "no file here that root cannot read";
             else
                 b.link("spool/unread.dat", target);
             // The packet file is opened before the carried file, so by the time the carried file
             // fails p59.net already exists. It stays behind with no bytes in it.
             e.created_empty = true;
             return e;
         }},
        {"carried file yields less than listed", "spool/short.dat",
         [](const Bbs &b) {
             int64_t listed = 0;
             size_t yields = 0;
             // The sizes in the expected message come from this host's own file, measured a moment
             // before, so the case holds whatever the kernel lists and yields.
             std::string target = short_file(&listed, &yields);
             Expect e = both("spool/short.dat gave " + std::to_string(yields) + " of " +
                             std::to_string(listed) + " bytes - packet not sent !\n");
             if (!NO_LINKS.empty())
                 e.skip = NO_LINKS;
             else if (target.empty())
                 e.skip = "no file here that yields less than its size";
             else
                 b.link("spool/short.dat", target);
             // The shortfall shows only after copying has begun. What was written of the packet
             // has to be taken back, and the file that was created for it stays, empty.
             e.created_empty = true;
             return e;
         }},
        {"write fails part-way", "spool/f.dat",
         [&earlier](const Bbs &b) {
             b.put("net1/p59.net", earlier);
             Expect e = both("Unable to write net1/p59.net: file too large - packet not sent !\n");
             // The new packet needs 73 bytes before its payload, so 27 of the 40000 payload bytes
             // fit under the limit and the write then fails. The file must be cut back to the
             // earlier packet, since a started packet left at the end would spoil what is appended
             // next.
             e.fsize_limit = static_cast<int64_t>(earlier.size()) + 100; // header and record fit
             e.skip = NO_FSIZE_LIMIT;
             return e;
         }},
        // The name could not be told as the hold on the packet file ended,
        // as when a program that takes no lock took the file: the packet
        // may have gone with it, so its header stays. The packet is whole
        // where it landed.
        {"packet file not told as its hold ends", "spool/f.dat",
         [](const Bbs &) {
             Expect e = both("Unable to look up net1/p59.net after packets were written to it: "
                             "input/output error - they may have gone with it\n"
                             "Packets may have gone with their packet file - 1 header(s) kept\n");
             // The log text is built from e.console before "mailname" is put in front of that on
             // the next line. Turned round, these two statements would carry the "mailname" line
             // into the expected log, where the sender does not write it.
             e.log = "Wrote to net1/p59.net, 40073 bytes\n" + e.console;
             e.console = "mailname = net1/p59.net\n" + e.console;
             e.why = "its packet may have gone with its packet file";
             // Finds the first lookup of the packet file that comes after the write to it; earlier
             // lookups of the same name belong to opening the file, and failing one of those would
             // be another case. Once told is set, later matches are ignored.
             e.plan = [](const std::vector<fh::Record> &trace) {
                 long written = ip::find_op(trace, fh::OpKind::Write, "/net1/p59.net");
                 long told = 0;
                 for (const fh::Record &r : trace)
                     if (told == 0 && r.n > written && r.kind == fh::OpKind::Lookup &&
                         r.path.size() >= 7 && r.path.compare(r.path.size() - 7, 7, "p59.net") == 0)
                         told = r.n;
                 return fh::Plan::fail(told, host::Error::Io);
             };
             // One whole packet of 40073 bytes is expected in the file even though the header is
             // kept. The next run may thus send the file twice, which is accepted here over losing
             // it.
             e.packets = {{5, 9, "f.dat", th::pattern_bytes(40000, 8)}};
             return e;
         }},
        {"not connected, no alias list", "spool/f.dat",
         [](const Bbs &b) {
             // Takes away the file that makes network 1 count as connected. As no alias list was
             // made either, the failed open is explained in the log, but the status stays 0: a
             // list that is not there is no failure of the host.
             std::remove(b.at("net1/callout.net").c_str());
             return log_only("Not connected to 1/5, searching for alias...\n"
                             "Unable to open alias.net !\n"
                             "  reason: no such file or directory\n"
                             "No alias found for 1/5 - contact your league person\n",
                             "network 1 is not connected (no net1/callout.net) and there is no "
                             "alias.net");
         }},
        {"not connected, no line for it", "spool/f.dat",
         [](const Bbs &b) {
             std::remove(b.at("net1/callout.net").c_str());
             // The list can be read but neither line is for 1/5, so there is no "Trying alias"
             // line. The console gives the same reason as for a line whose aliases are all
             // unusable.
             b.put("alias.net", "3/3,1/1\r\n2/15,2/2\r\n");
             return log_only("Not connected to 1/5, searching for alias...\n"
                             "No alias found for 1/5 - contact your league person\n",
                             NO_USABLE_ALIAS);
         }},
        {"not connected, no alias usable", "spool/f.dat",
         [](const Bbs &b) {
             std::remove(b.at("net1/callout.net").c_str());
             b.network(2, false);
             // Three ways to be unusable: network 2 is not connected, 12 is beyond the ten
             // networks, and the nothing after the last comma is read as 0/0. Each is tried and
             // logged before the search gives up.
             b.put("alias.net", "1/5,2/7,12/1,\r\n");
             return log_only("Not connected to 1/5, searching for alias...\n"
                             "Trying alias 2/7\nTrying alias 12/1\nTrying alias 0/0\n"
                             "No alias found for 1/5 - contact your league person\n",
                             NO_USABLE_ALIAS);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fills a scratch directory for one case and returns what to expect. The case's own setup
        // comes last, so it can remove or replace what was made here, as the cases without
        // callout.net do.
        auto prepare = [&c](const Bbs &b) {
            b.config({"net1/", "net2/"});
            b.network(1, true);
            b.queue("a.msg", c.subject, 1, 5);
            if (c.subject == "spool/f.dat")
                b.put("spool/f.dat", th::pattern_bytes(40000, 8));
            b.put("spool/junk.txt", "x");
            return c.setup(b);
        };
        Bbs b;
        Expect e = prepare(b);
        if (!e.skip.empty()) {
            // Printed by hand, because GTEST_SKIP would leave the whole test and drop the cases
            // that this host can still show.
            std::printf("[  SKIP    ] %s: %s\n", c.name, e.skip.c_str());
            continue;
        }
        // Taken after the setup and before the run, so it includes a packet, a directory or a link
        // that the setup put in place of the packet file, or the lack of any.
        std::string p59_before = state(b.at("net1/p59.net"));
        Lines spool_before = th::list_dir(b.at("spool"));
        // The one file the sweep is expected to take. It is there in every case, since prepare
        // makes it, so find gives a position that erase may be handed.
        spool_before.erase(std::find(spool_before.begin(), spool_before.end(), "junk.txt"));
        Outcome o;
        if (e.plan) {
            Bbs plain;
            (void)prepare(plain); // the same expectation: only its trace is wanted
            std::vector<fh::Record> trace;
            // Asserted, because a plan chosen from a run that itself went wrong would point at
            // some other operation and the case would test something else.
            ASSERT_EQ(plain.run_with(fh::Plan{}, &trace).r.status, 0);
            o = b.run_with(e.plan(trace));
        } else {
            o = b.run(e.fsize_limit);
        }

        std::string sending = "Sending " + c.subject + " to 1/5\n";
        EXPECT_EQ(o.r.status, e.status);
        // In every case the lines come in this order: what was being sent, what went wrong, why
        // the header stays, then the sweep and the summary. One failed header does not keep the
        // sweep from running.
        EXPECT_EQ(o.r.out, START + sending + e.console + "a.msg kept for the next run: " + e.why +
                               "\nDeleting junk.txt\n" + summary(0, 1));
        EXPECT_TRUE(log_is(o, "Processing a.msg\n" + sending + e.log +
                                  "a.msg kept for the next run\n" + DONE));
        // The header and every file of the spool directory but the junk stay.
        EXPECT_EQ(th::list_dir(b.at("spool")), spool_before);
        // "file:" is the state of an ordinary file without bytes. It stands where the packet file
        // had been created before the failure; otherwise the state must be what it was before the
        // run.
        if (e.packets.empty())
            EXPECT_EQ(state(b.at("net1/p59.net")), e.created_empty ? "file:" : p59_before);
        else
            EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0, e.packets, o));
        EXPECT_FALSE(th::exists(b.at("net2/p59.net")));
        // The target directory of the dangling link. Its absence shows that the sender did not
        // follow the link and make what was missing.
        EXPECT_FALSE(th::exists(b.at("nowhere")));
    }
}

// While a header is not whole, the sweep takes only files of packets sent
// (none here), and none while its subject is still to come.
TEST(SenderRun, HeaderThatIsNotWholeIsKeptAndNothingIsSwept)
{
    const std::string whole = th::fido_header("spool/f.dat", 1, 5, 9);
    // Six characters and 33 times "./" make exactly 72, the full length of the subject field, with
    // no room left for a NUL.
    std::string run_on = "spool/";
    while (run_on.size() < 72)
        run_on += "./";
    // The five characters go to offset 144, where the date begins right behind the subject. Read
    // on past its field, the subject would be "spool/./././" and so on up to "f.dat", which is a
    // real path to the file in the spool.
    std::string subject_run_on = th::fido_header(run_on, 1, 5, 9).replace(144, 5, "f.dat");
    struct Case {
        const char *name;
        std::string header;
        std::string said;
        std::string why; // on the console
        // The line for a header whose subject can be judged. The empty header replaces it with a
        // stricter one, because nothing is known of what it names.
        std::string swept = "a.msg is not a whole header - only the files sent are swept\n";
    };
    const Case cases[] = {
        // Its subject is still to come: it may name any file.
        {"empty", "", "a.msg holds 0 bytes, not a whole header\n",
         "it holds 0 bytes, not a whole header",
         "a.msg is not a whole header, and what it names is not known yet - nothing is swept\n"},
        {"cut after its subject", whole.substr(0, 120),
         "a.msg holds 120 bytes, not a whole header\n", "it holds 120 bytes, not a whole header"},
        {"subject without an end", th::fido_header(std::string(72, 'x'), 1, 5, 9) + "text",
         "a.msg has a subject with no end\n", "its subject has no end"},
        // The subject field has no NUL; the date behind it must not finish
        // it into the name of a spool file.
        {"cut in the date, subject without an end", subject_run_on.substr(0, 160),
         "a.msg holds 160 bytes, not a whole header\n", "it holds 160 bytes, not a whole header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.put("spool/a.msg", c.header);
        b.put("spool/f.dat", "league");
        b.put("spool/junk.txt", "x");
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        // No "Sending" line is expected: the header is given up before its destination is used.
        // The summary counts it as kept, and the log carries the sweep's own explanation as well.
        EXPECT_EQ(o.r.out,
                  START + ("a.msg kept for the next run: " + c.why + "\n") + summary(0, 1));
        EXPECT_TRUE(log_is(o, "Processing a.msg\n" + c.said + "a.msg kept for the next run\n" +
                                  c.swept + DONE));
        // The stray junk.txt, swept in the tests above, stays here. The part of the header that is
        // missing or unreadable might have named it.
        EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"a.msg", "f.dat", "junk.txt"}));
        EXPECT_EQ(th::read_file(b.at("spool/a.msg")), c.header);
        EXPECT_FALSE(th::exists(b.at("net1/p59.net")));
    }
}

TEST(SenderRun, KeptHeaderIsSentByTheNextRunOnceTheCauseIsGone)
{
    struct Case {
        const char *name;
        // Run after the good header, file and network are in place, so it has just the one thing
        // to spoil; fix then puts back what it took.
        std::function<int64_t(const Bbs &)> brk; // returns the first run's file-size limit
        std::function<void(const Bbs &)> fix;
    };
    const std::string earlier = th::packet("OLD.DAT", th::pattern_bytes(2000, 3));
    const std::string payload = th::pattern_bytes(40000, 5);
    const Case cases[] = {
        {"network not connected",
         [](const Bbs &b) {
             std::remove(b.at("net1/callout.net").c_str());
             return int64_t{-1};
         },
         [](const Bbs &b) { b.put("net1/callout.net", ""); }},
        {"write failed part-way",
         [&](const Bbs &b) {
             // The same limit as in the test above: the packet's first 73 bytes fit and its
             // payload does not. Its fix is empty because the second run is started without the
             // limit, which was the whole cause.
             b.put("net1/p59.net", earlier);
             return static_cast<int64_t>(earlier.size()) + 100;
         },
         [](const Bbs &) {}},
        {"header cut short",
         [](const Bbs &b) {
             // The 150 bytes end within the date, behind a complete subject. The fix queues the
             // header again under the same name, as if the program writing it had now finished.
             b.put("spool/a.msg", th::fido_header("spool/f.dat", 1, 5, 9).substr(0, 150));
             return int64_t{-1};
         },
         [](const Bbs &b) { b.queue("a.msg", "spool/f.dat", 1, 5); }},
        {"carried file missing",
         [](const Bbs &b) {
             std::remove(b.at("spool/f.dat").c_str());
             return int64_t{-1};
         },
         [&](const Bbs &b) { b.put("spool/f.dat", payload); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.queue("a.msg", "spool/f.dat", 1, 5);
        b.put("spool/f.dat", payload);
        int64_t limit = c.brk(b);
        if (limit >= 0 && !NO_FSIZE_LIMIT.empty()) {
            std::printf("[  SKIP    ] %s: %s\n", c.name, NO_FSIZE_LIMIT.c_str());
            continue;
        }
        // Read after brk, so it holds the earlier packet in the part-way case. The first run must
        // leave it as it is, and the second must append right behind it.
        std::string before = th::read_file(b.at("net1/p59.net"));
        Outcome first = b.run(limit);
        EXPECT_EQ(first.r.status, limit < 0 ? 0 : 252); // the file-size limit is the host's
        EXPECT_NE(first.log.find("a.msg kept for the next run\r\n"), std::string::npos)
            << first.log;
        EXPECT_TRUE(th::exists(b.at("spool/a.msg")));
        EXPECT_EQ(th::read_file(b.at("net1/p59.net")), before);

        c.fix(b);
        // Nothing is changed between the runs but the cause: the header and, unless it was what
        // was missing, its file are the ones the first run left behind.
        Outcome second = b.run();
        EXPECT_EQ(second.r.status, 0);
        EXPECT_EQ(second.r.out, std::string(START) +
                                    "Sending spool/f.dat to 1/5\nmailname = net1/p59.net\n"
                                    "Deleting f.dat\n" +
                                    summary(1, 0));
        EXPECT_TRUE(log_is(second, std::string("Processing a.msg\nSending spool/f.dat to 1/5\n"
                                               "Wrote to net1/p59.net, 40073 bytes\n") +
                                       DONE));
        std::string file = th::read_file(b.at("net1/p59.net"));
        ASSERT_EQ(file.compare(0, before.size(), before), 0);
        // The new packet has to begin exactly where the old content ended. Bytes left over from
        // the failed first attempt would stand in between and make this fail.
        EXPECT_TRUE(packets_are(file, before.size(), {{5, 9, "f.dat", payload}}, second));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
}

// ---- Failures that end the run -------------------------------------------------------

TEST(SenderRun, ConfigurationFailuresTouchNothing)
{
    // Console and log open with different words for the same fault, and the line that names the
    // place is common to both. So each case joins its two texts from these parts.
    const std::string confused = "I find your configuration file a tad confusing...\n";
    const std::string invalid = "invalid morvsnd.cfg ! Terminating !\n";
    // Each followed by the line that says which line is wrong and why.
    const std::string missing = "morvsnd.cfg: line 2 (the spool directory) is missing\n";
    const std::string empty = "morvsnd.cfg: line 2 (the spool directory) is empty\n";
    const std::string one = "morvsnd.cfg: line 2 (the spool directory) holds one character\n";
    struct Case {
        const char *name;
        bool present;
        std::string text;
        int status;
        std::string console, log;
    };
    const Case cases[] = {
        {"missing", false, "", 255,
         "Unable to open MORVSND.CFG !\n  reason: no such file or directory\n",
         "Unable to open MORVSND.CFG !  Terminating.\n  reason: no such file or directory\n\n"},
        {"empty", true, "", 254, confused + missing, invalid + missing},
        {"line 1 only", true, "inbound/\r\n", 254, confused + missing, invalid + missing},
        {"line 2 empty", true, "inbound/\r\n\r\nnet1/\r\n", 254, confused + empty, invalid + empty},
        {"line 2 of one character at the end", true, "inbound/\r\ns", 254, confused + one,
         invalid + one},
        // Read in pieces, line 1 would make line 2 empty.
        {"line 1 of 59 characters", true, std::string(59, 'i') + "\r\nspool/\r\nnet1/\r\n", 251,
         "morvsnd.cfg refused: line 1 holds 59 characters; a line holds at most 58 !\n",
         "morvsnd.cfg refused: line 1 holds 59 characters; a line holds at most 58 ! "
         "Terminating !\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        if (c.present)
            b.put("morvsnd.cfg", c.text);
        // A connected network, a header and its file are all ready, so a run that went on in spite
        // of the bad configuration would leave a packet file and fewer files in the spool.
        b.network(1, true);
        b.queue("a.msg", "spool/f.dat", 1, 5);
        b.put("spool/f.dat", "league");
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, c.status);
        // The console ends with the fault. There is no summary, since no header was looked at, and
        // the log likewise has no closing line of a finished run.
        EXPECT_EQ(o.r.out, START + c.console);
        EXPECT_TRUE(log_is(o, c.log));
        EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"a.msg", "f.dat"}));
        EXPECT_FALSE(th::exists(b.at("net1/p59.net")));
    }
}

TEST(SenderRun, NetworkLinesBeyondTheTenth)
{
    struct Case {
        const char *name;
        Lines extra;
        std::string said;
    };
    // A single line is said however many are too many: of the two extra lines the first is named
    // and extra12/ is not. The empty eleventh is counted as well, which leaves two spaces where
    // its text would stand.
    const Case cases[] = {
        {"exactly ten", {}, ""},
        {"twelve", {"extra11/", "extra12/"}, "Network number exceeded - extra11/ ignored.\n"},
        {"an empty eleventh", {""}, "Network number exceeded -  ignored.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        Lines nets = net_lines(10);
        // Index 4 is network 5. If the empty line were dropped, the later ones would move up,
        // network 10 would have no directory of its own number, and the packet would land
        // elsewhere or nowhere.
        nets[4] = ""; // an empty line keeps the later lines' numbers
        nets.insert(nets.end(), c.extra.begin(), c.extra.end());
        b.config(nets);
        b.network(10, true);
        b.network(5, true);
        b.queue("a.msg", "spool/f.dat", 10, 3);
        // Names the same file as a.msg but goes to the network without a directory. It is
        // connected as far as its files go, so the empty line alone decides that the header is
        // kept.
        b.queue("b.msg", "spool/f.dat", 5, 3);
        b.put("spool/f.dat", "");
        Lines order = in_dir_order(b.at("spool"), {"a.msg", "b.msg"});
        Outcome o = b.run();
        std::map<std::string, std::string> logged = {
            {"a.msg",
             "Processing a.msg\nSending spool/f.dat to 10/3\nWrote to net10/p59.net, 73 bytes\n"},
            {"b.msg", "Processing b.msg\nSending spool/f.dat to 5/3\nNetwork #5 not defined !\n"
                      "b.msg kept for the next run\n"}};
        EXPECT_EQ(o.r.status, 0);
        EXPECT_TRUE(log_is(o, c.said + logged[order[0]] + logged[order[1]] + DONE));
        EXPECT_TRUE(packets_are(th::read_file(b.at("net10/p59.net")), 0, {{3, 9, "f.dat", ""}}, o));
        EXPECT_FALSE(th::exists(b.at("net5/p59.net")));
        EXPECT_FALSE(th::exists(b.at("extra11")));
    }
}

TEST(SenderRun, HeaderThatCannotBeOpenedEndsTheRun)
{
    if (!NO_LINKS.empty())
        GTEST_SKIP() << NO_LINKS;
    std::string target = unreadable_file();
    if (target.empty())
        GTEST_SKIP() << "no file here that root cannot read";
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    b.queue("a.msg", "spool/a.dat", 1, 5);
    b.queue("c.msg", "spool/c.dat", 1, 6);
    b.put("spool/a.dat", "first");
    b.put("spool/c.dat", "third");
    b.link("spool/bad.msg", target);
    b.put("spool/junk.txt", "x");
    // The place of bad.msg among the others is up to the host. The expectations below are built
    // for whichever it is: a header before it is sent, one behind it is not reached.
    Lines order = in_dir_order(b.at("spool"), {"a.msg", "bad.msg", "c.msg"});
    std::map<std::string, Want> wants = {{"a.msg", {5, 9, "a.dat", "first"}},
                                         {"c.msg", {6, 9, "c.dat", "third"}}};
    // Starts as the whole spool. Headers that were sent are struck off one by one in the loop,
    // while their carried files stay on the list, because it is the sweep that would delete those.
    Lines left = th::list_dir(b.at("spool"));
    Outcome o = b.run();

    std::string console = START, log;
    std::vector<Want> packets;
    for (const std::string &name : order) {
        // Logged before the header is opened, so bad.msg has this line too, though nothing else.
        // The loop leaves right after it, as the run does.
        log += "Processing " + name + "\n";
        if (name == "bad.msg")
            break;
        const Want &w = wants[name];
        std::string sending = "Sending spool/" + w.fn + " to 1/" + std::to_string(w.tosys) + "\n";
        console += sending + "mailname = net1/p59.net\n";
        // Both payloads, "first" and "third", have 5 bytes, so one count of 78 fits whichever is
        // sent.
        log += sending + "Wrote to net1/p59.net, 78 bytes\n";
        packets.push_back(w);
        left.erase(std::find(left.begin(), left.end(), name));
    }
    // A status of its own for this ending. Unlike 252, with which a run that met a failure still
    // goes to its end, it means that headers may not have been looked at.
    EXPECT_EQ(o.r.status, 253);
    // The run stops at bad.msg: it and the headers not reached are kept.
    EXPECT_EQ(o.r.out, console +
                           "bad.msg kept for the next run: it cannot be opened (access denied) - "
                           "the run stops here\n" +
                           summary(static_cast<int>(packets.size()),
                                   static_cast<int>(order.size() - packets.size())));
    // The log closes with the line on termination in place of the usual one for a finished run,
    // and nothing about the sweep comes before it.
    EXPECT_TRUE(log_is(o, log + "unable to open bad.msg ! Terminating\n\n"));
    // Headers handled before are gone, the rest stay, and there was no sweep.
    EXPECT_EQ(th::list_dir(b.at("spool")), left);
    EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0, packets, o));
}

TEST(SenderRun, RunLogThatCannotBeOpenedTouchesNothing)
{
    struct Case {
        const char *name;
        std::function<void(const Bbs &)> block;
        std::string skip; // why the host cannot show it
    };
    // The three blocks differ, but all must give the same message and status: whatever stands at
    // the log's name and is not an ordinary file is refused before the spool or a network is
    // touched.
    const Case cases[] = {
        {"log is a directory", [](const Bbs &b) { th::make_dir(b.at("morvsnd.log")); }, ""},
        {"log in a missing directory",
         [](const Bbs &b) { b.link("morvsnd.log", "nowhere/morvsnd.log"); }, NO_LINKS},
        // Opening a pipe without a reader would wait for one for ever.
        {"log is a named pipe",
         [](const Bbs &b) {
#ifndef _WIN32
             // A failed ASSERT returns from this lambda alone, which must return nothing for the
             // macro to compile. The loop would go on, with the failure already recorded against
             // the test.
             ASSERT_EQ(mkfifo(b.at("morvsnd.log").c_str(), 0644), 0);
#else
             (void)b;
#endif
         },
         NO_FIFOS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.skip.empty()) {
            std::printf("[  SKIP    ] %s: %s\n", c.name, c.skip.c_str());
            continue;
        }
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.queue("a.msg", "spool/f.dat", 1, 5);
        b.put("spool/f.dat", "league");
        b.put("spool/junk.txt", "x");
        c.block(b);
        std::string log_before = state(b.at("morvsnd.log"));
        // Started directly and not through the scratch directory's own run, whose result also
        // carries the log's text: there is no readable log here, so the status and the console are
        // what can be compared.
        th::RunResult r = th::run(th::morvsnd_exe(), {}, b.dir.path());
        EXPECT_EQ(r.status, 250);
        EXPECT_EQ(r.out, std::string(START) + "Unable to open morvsnd.log !  Terminating.\n"
                                              "  reason: not an ordinary file\n");
        EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"a.msg", "f.dat", "junk.txt"}));
        // callout.net was there from the start. Nothing beside it means that no packet file was
        // opened, not even an empty one.
        EXPECT_EQ(th::list_dir(b.at("net1")), Lines{"callout.net"});
        // The directory, link or pipe has to be as it was: the sender may not remove or replace it
        // to get a log.
        EXPECT_EQ(state(b.at("morvsnd.log")), log_before);
        EXPECT_FALSE(th::exists(b.at("nowhere")));
    }
}

} // namespace
