// A file's road from system A to system B: the real morvsnd writes packet
// files on A, each is handed over as the network software would (copied to
// B under a name of its own), and the real morvrcv unpacks it on B.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Files = std::map<std::string, std::string>; // name -> bytes

// The sending system: spool directory and networks 1 to 3 (1 and 3
// connected, 2 not).
struct SystemA {
    th::TempDir dir;
    SystemA()
    {
        th::write_file(dir / "morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\nnet2/\r\nnet3/\r\n");
        th::make_dir(dir / "spool");
        th::make_dir(dir / "net2");
        th::write_file(dir / "net1/callout.net", "");
        th::write_file(dir / "net3/callout.net", "");
    }
    // Queues `bytes` as the file `path` (relative to A's main directory) for
    // node `node` of network `net`.
    void queue(const std::string &msg, const std::string &path, const std::string &bytes,
               int16_t net, int16_t node)
    {
        th::write_file(dir / path, bytes);
        th::write_file(dir / ("spool/" + msg), th::fido_header(path, net, node, 77));
    }
    void send() const
    {
        th::RunResult r = th::run(th::morvsnd_exe(), {}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(th::read_file(dir / "morvsnd.log").find(" kept "), std::string::npos)
            << th::read_file(dir / "morvsnd.log");
    }
    std::string packets(int net) const
    {
        return th::read_file(dir / ("net" + std::to_string(net) + "/p59.net"));
    }
};

// The receiving system: inbound directory and two networks' records.
struct SystemB {
    th::TempDir dir;
    SystemB()
    {
        th::write_file(dir / "morvsnd.cfg", "inbound/\r\nspool/\r\n");
        th::write_file(dir / "data/networks.dat", th::networks_dat({"LeagueNet", "GameNet"}));
        th::make_dir(dir / "inbound");
    }
    // Hands a packet file over as network2.exe would, and unpacks it.
    void receive(const std::string &packets, int netnum) const
    {
        ASSERT_FALSE(packets.empty());
        th::write_file(dir / "temp59.net", packets);
        th::RunResult r =
            th::run(th::morvrcv_exe(), {"temp59.net", "." + std::to_string(netnum)}, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << th::read_file(dir / "morvrcv.log");
    }
    // Every file of the inbound directory (hidden ones too) with its bytes.
    Files inbound() const
    {
        Files got;
        for (const std::string &name : th::list_dir(dir / "inbound"))
            got[name] = th::read_file(dir / ("inbound/" + name));
        return got;
    }
};

// Compares without printing megabytes.
::testing::AssertionResult same_files(const Files &got, const Files &want)
{
    for (const auto &w : want) {
        auto g = got.find(w.first);
        if (g == got.end())
            return ::testing::AssertionFailure() << w.first << " did not arrive";
        if (g->second != w.second)
            return ::testing::AssertionFailure()
                   << w.first << " arrived with " << g->second.size()
                   << " bytes that differ from the " << w.second.size() << " sent";
    }
    for (const auto &g : got)
        if (!want.count(g.first))
            return ::testing::AssertionFailure() << g.first << " arrived but was not sent";
    return ::testing::AssertionSuccess();
}

TEST(RoundTrip, FilesArriveByteForByteUnderTheirNames)
{
    struct Case {
        const char *name;
        std::vector<size_t> sizes; // one header per size, all in one run
    };
    const Case cases[] = {
        {"empty", {0}},
        {"one block", {512}},
        {"a block and a byte", {513}},
        {"40000 bytes", {40000}},
        {"several MiB", {5 * 1024 * 1024 + 3}},
        {"several headers in one run", {513, 0, 40000, 1, 1024}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SystemA a;
        SystemB b;
        Files sent;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            std::string name = "LEAGUE" + std::to_string(i) + ".DAT";
            std::string bytes = th::pattern_bytes(c.sizes[i], static_cast<unsigned>(i + 11));
            // The subject may name a file outside the spool directory.
            std::string path = (i % 2 ? "game/" : "spool/") + name;
            a.queue("h" + std::to_string(i) + ".msg", path, bytes, 1, 5);
            sent[name] = bytes;
        }
        a.send();
        b.receive(a.packets(1), 0);
        EXPECT_TRUE(same_files(b.inbound(), sent));
    }
}

TEST(RoundTrip, TwoNetworksDeliverTheirOwnFiles)
{
    SystemA a;
    SystemB b;
    std::string first = th::pattern_bytes(3000, 1), second = th::pattern_bytes(700, 2);
    a.queue("a.msg", "spool/FIRST.DAT", first, 1, 5);
    a.queue("b.msg", "spool/second.txt", second, 3, 6);
    a.send();
    b.receive(a.packets(1), 0);
    EXPECT_TRUE(same_files(b.inbound(), {{"FIRST.DAT", first}}));
    b.receive(a.packets(3), 1);
    EXPECT_TRUE(same_files(b.inbound(), {{"FIRST.DAT", first}, {"second.txt", second}}));
    EXPECT_NE(th::read_file(b.dir / "morvrcv.log").find("Processing GameNet packet temp59.net"),
              std::string::npos);
}

TEST(RoundTrip, FileRoutedThroughAnAliasArrives)
{
    SystemA a;
    SystemB b;
    // Network 2 is not connected; its node 7 is reached as node 9 of network 3.
    th::write_file(a.dir / "alias.net", "2/7,3/9\r\n");
    std::string bytes = th::pattern_bytes(40000, 3);
    a.queue("a.msg", "spool/ROUTED.DAT", bytes, 2, 7);
    a.send();
    EXPECT_FALSE(th::exists(a.dir / "net2/p59.net"));
    std::string packets = a.packets(3);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(th::le16(9), packets.substr(0, 2)) << "tosys is the alias's system";
    b.receive(packets, 0);
    EXPECT_TRUE(same_files(b.inbound(), {{"ROUTED.DAT", bytes}}));
}

} // namespace
