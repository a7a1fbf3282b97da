// A file's road from system A to system B: the real morvsnd writes packet
// files on A, each is handed over as the network software would (copied to
// B under a name of its own), and the real morvrcv unpacks it on B.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "systems.h"

namespace {

using rt::Files;
using rt::same_files;
using rt::SystemA;
using rt::SystemB;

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
