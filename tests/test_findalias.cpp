// Alias resolution on its own: the search as the sender makes it and the
// reading of alias numbers, called in a scratch current directory that
// holds alias.net and the network directories.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "MORVSND/morvsnd.h"
#include "common/routing.h"
#include "fault_host.h"
#include "harness.h"
#include "host/host.h"
#include "inprocess.h"

namespace {

using Outcome = routing::Outcome;

// A Sender with its run log in a scratch directory that is the current
// directory for the duration of the test; networks 1 to 9 have directories
// netN/, network 10 has an empty entry.
class FindAlias : public ::testing::Test {
  protected:
    th::TempDir tmp;
    std::string old_cwd;
    Sender s{host::system_host()};

    void SetUp() override
    {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        ASSERT_TRUE(s.log.open(s.fs).ok());
        for (int n = 1; n <= 9; ++n) {
            std::string d = "net" + std::to_string(n) + "/";
            th::make_dir(tmp / d);
            s.net_dirs[n - 1] = d;
        }
    }
    void TearDown() override
    {
        s.log.close();
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
    }
    // An empty run log, opened as the run opens it.
    void fresh_log()
    {
        s.log.close();
        std::remove((tmp / SENDER_LOG_FILE).c_str());
        ASSERT_TRUE(s.log.open(s.fs).ok());
    }
    void connect(int n) { th::write_file(tmp / ("net" + std::to_string(n) + "/callout.net"), ""); }
    // What the search wrote to the run log, as text with \n line ends.
    std::string logged()
    {
        s.log.close();
        std::string text = th::read_file(tmp / SENDER_LOG_FILE);
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                out += text[i];
        return out;
    }
};

// The search as the sender makes it, over its network directories and run
// log: net and dest become the alias's when one is found.
routing::AliasSearch search(Sender &s, int16_t &dest, int16_t &net)
{
    routing::AliasSearch found = routing::find_alias(s.fs, s.net_dirs, s.log, net, dest);
    if (found.outcome == Outcome::Found) {
        net = found.net;
        dest = found.dest;
    }
    return found;
}

struct Search {
    const char *name;
    std::string list;           // alias.net
    std::vector<int> connected; // networks with callout.net
    int16_t net, dest;          // what is searched
    Outcome found;
    int16_t got_net, got_dest; // net/dest afterwards when found
    std::string tried;         // log lines after "Not connected to ..."
};

std::string not_connected(int16_t net, int16_t dest)
{
    return "Not connected to " + std::to_string(net) + "/" + std::to_string(dest) +
           ", searching for alias...\n";
}

// `text` followed by commas up to `length` characters (a comma run is one
// separator, so the padding adds no field).
std::string padded_to(std::string text, size_t length)
{
    while (text.size() < length)
        text += ',';
    return text;
}

// clang-format off
const Search searches[] = {
    // name, alias.net, connected networks,
    //     searched net/dest, result, net/dest after it, what was tried
    // The search is for text: head fields that merely contain it count.
    {"head 11/5 holds 1/5", "11/5,2/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"head 1/55 holds 1/5", "1/55,2/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"head 21/50 holds 1/5", "21/50,2/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"destination only among the aliases", "4/4,1/5\n", {4},
        1, 5, Outcome::None, 0, 0, "Trying alias 1/5\n"},
    {"no line holds it", "1/6,2/7\n15/1,2/7\n", {2},
        1, 5, Outcome::None, 0, 0, ""},
    {"empty list", "", {2},
        1, 5, Outcome::None, 0, 0, ""},
    // The head field is never tried, even when its network is connected.
    {"head field not tried", "2/7,3/8\n", {2},
        2, 7, Outcome::None, 0, 0, "Trying alias 3/8\n"},
    {"line with only its head", "1/5\n1/5,2/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"first usable alias of the first line wins", "1/5,3/8,2/7,4/4\n1/5,4/4\n", {2, 4},
        1, 5, Outcome::Found, 2, 7, "Trying alias 3/8\nTrying alias 2/7\nUsing alias 2/7 \n"},
    {"second line when the first has none usable", "1/5,3/8\n7/7,4/4\n1/5,2/7\n", {2, 4},
        1, 5, Outcome::Found, 2, 7, "Trying alias 3/8\nTrying alias 2/7\nUsing alias 2/7 \n"},
    // Fields and parts.
    {"comma runs", "1/5,,,2/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"leading comma", ",3/3,1/5,2/7\n", {2, 3},
        1, 5, Outcome::Found, 2, 7, "Trying alias 1/5\nTrying alias 2/7\nUsing alias 2/7 \n"},
    {"trailing comma", "1/5,3/8,\n", {},
        1, 5, Outcome::None, 0, 0, "Trying alias 3/8\nTrying alias 0/0\n"},
    {"trailing comma on a last line without line end", "1/5,3/8,", {},
        1, 5, Outcome::None, 0, 0, "Trying alias 3/8\n"},
    {"blanks, slash runs, third parts, leading slash", "1/5, 2 / 7 ,2//7,2/7/9,/2/7,3\n", {3},
        1, 5, Outcome::Found, 3, 0, "Trying alias 2/7\nTrying alias 2/7\nTrying alias 2/7\nTrying alias 2/7\n"
                       "Trying alias 3/0\nUsing alias 3/0 \n"},
    {"DOS line ends", "1/5,3/8\r\n1/5,2/7\r\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 3/8\nTrying alias 2/7\nUsing alias 2/7 \n"},
    {"Ctrl-Z ends the list", "1/5,3/8\r\n\x1a" "1/5,2/7\r\n", {2},
        1, 5, Outcome::None, 0, 0, "Trying alias 3/8\n"},
    // Numbers keep their low 16 bits.
    {"network of 65538 is network 2", "1/5,65538/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"node 40000 is -25536", "1/5,3/40000\n", {3},
        1, 5, Outcome::Found, 3, -25536, "Trying alias 3/-25536\nUsing alias 3/-25536 \n"},
    {"network -65535 is network 1", "1/5,-65535/4\n", {1},
        1, 5, Outcome::Found, 1, 4, "Trying alias 1/4\nUsing alias 1/4 \n"},
    // Negative and long destinations are searched with their whole text.
    {"negative node", "1/-5,2/7\n", {2},
        1, -5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"network 10, five-digit node", "10/-1234,4/4\n10/-12345,3/4\n", {3, 4},
        10, -12345, Outcome::Found, 3, 4, "Trying alias 3/4\nUsing alias 3/4 \n"},
    {"thirteen characters", "-32768/-3276,4/4\n-32768/-32768,3/4\n", {3, 4},
        -32768, -32768, Outcome::Found, 3, 4, "Trying alias 3/4\nUsing alias 3/4 \n"},
    // Pieces of 59 characters: the second piece of a long line begins with
    // its own head field, and a match across the cut is not seen.
    {"second piece has a head field", padded_to("1/5,3/8", 59) + "2/7,1/5,4/4\n", {2, 4},
        1, 5, Outcome::Found, 4, 4, "Trying alias 3/8\nTrying alias 1/5\nTrying alias 4/4\nUsing alias 4/4 \n"},
    {"match across the cut", padded_to("9/9", 57) + "1/5,2/7\n", {2},
        1, 5, Outcome::None, 0, 0, ""},
    {"line of exactly 59 characters", padded_to("1/5", 56) + "3/8\n1/5,2/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 3/8\nTrying alias 2/7\nUsing alias 2/7 \n"},
    // A UTF-8 byte-order mark at the start is not part of the first line:
    // it would cut that line's first piece 3 characters short.
    {"byte-order mark", "\xEF\xBB\xBF" "1/5,2/7\n", {2},
        1, 5, Outcome::Found, 2, 7, "Trying alias 2/7\nUsing alias 2/7 \n"},
    {"byte-order mark before 59 characters", "\xEF\xBB\xBF" + padded_to("1/5", 56) + "3/8\n1/5,2/7\n",
        {2}, 1, 5, Outcome::Found, 2, 7, "Trying alias 3/8\nTrying alias 2/7\nUsing alias 2/7 \n"},
};
// clang-format on

TEST_F(FindAlias, SearchesTheListAsText)
{
    for (const Search &c : searches) {
        SCOPED_TRACE(c.name);
        // Each case in a fresh state: its own list, its own connections, its
        // own log.
        for (int n = 1; n <= 9; ++n)
            std::remove((tmp / ("net" + std::to_string(n) + "/callout.net")).c_str());
        for (int n : c.connected)
            connect(n);
        th::write_file(tmp / "alias.net", c.list);
        fresh_log();

        int16_t net = c.net, dest = c.dest;
        Outcome found = search(s, dest, net).outcome;
        EXPECT_EQ(static_cast<int>(found), static_cast<int>(c.found));
        if (c.found == Outcome::Found) {
            EXPECT_EQ(net, c.got_net);
            EXPECT_EQ(dest, c.got_dest);
        } else {
            EXPECT_EQ(net, c.net);
            EXPECT_EQ(dest, c.dest);
        }
        EXPECT_EQ(logged(), not_connected(c.net, c.dest) + c.tried);
    }
}

TEST_F(FindAlias, MissingListFindsNothing)
{
    connect(2);
    int16_t net = 1, dest = 5;
    EXPECT_EQ(search(s, dest, net).outcome, Outcome::None);
    EXPECT_EQ(net, 1);
    EXPECT_EQ(dest, 5);
    EXPECT_EQ(logged(), not_connected(1, 5) +
                            "Unable to open alias.net !\n  reason: no such file or directory\n");
}

TEST_F(FindAlias, NetworksOutsideOneToTenAreNotLookedUp)
{
    // A callout.net in the current directory and in the spool directory:
    // an out-of-range network that reached a directory would find one.
    th::write_file(tmp / "callout.net", "");
    th::write_file(tmp / "spool/callout.net", "");
    s.spool_dir = "spool/";
    th::write_file(tmp / "alias.net", "1/5,0/1,11/1,-1/1,-32768/1,32767/1,3/3\n");
    connect(3);
    int16_t net = 1, dest = 5;
    EXPECT_EQ(search(s, dest, net).outcome, Outcome::Found);
    EXPECT_EQ(net, 3);
    EXPECT_EQ(dest, 3);
    EXPECT_EQ(logged(), not_connected(1, 5) +
                            "Trying alias 0/1\nTrying alias 11/1\nTrying alias -1/1\n"
                            "Trying alias -32768/1\nTrying alias 32767/1\n"
                            "Trying alias 3/3\nUsing alias 3/3 \n");
}

TEST_F(FindAlias, NetworkWithoutADirectoryLooksInTheCurrentDirectory)
{
    // Network 10's entry is empty: its callout.net is that of the current
    // directory.
    th::write_file(tmp / "alias.net", "1/5,10/8\n");
    int16_t net = 1, dest = 5;
    EXPECT_EQ(search(s, dest, net).outcome, Outcome::None);
    EXPECT_EQ(logged(), not_connected(1, 5) + "Trying alias 10/8\n");

    th::write_file(tmp / "callout.net", "");
    fresh_log();
    EXPECT_EQ(search(s, dest, net).outcome, Outcome::Found);
    EXPECT_EQ(net, 10);
    EXPECT_EQ(dest, 8);
    EXPECT_EQ(logged(), not_connected(1, 5) + "Trying alias 10/8\nUsing alias 10/8 \n");
}

TEST_F(FindAlias, CalloutThatIsADirectoryDoesNotCountItsNameInAnyCaseDoes)
{
    th::make_dir(tmp / "net2/callout.net");
    th::write_file(tmp / "net3/CALLOUT.NET", ""); // any case will do
    th::write_file(tmp / "alias.net", "1/5,2/7,3/9\n");
    int16_t net = 1, dest = 5;
    EXPECT_EQ(search(s, dest, net).outcome, Outcome::Found);
    EXPECT_EQ(net, 3);
    EXPECT_EQ(dest, 9);
    EXPECT_EQ(logged(),
              not_connected(1, 5) + "Trying alias 2/7\nTrying alias 3/9\nUsing alias 3/9 \n");
}

// A lookup the host fails is no network "not connected": the search stops
// there, as a host failure, and no other alias is tried.
TEST_F(FindAlias, HostFailureLookingUpAnAliasStopsTheSearch)
{
    th::write_file(tmp / "alias.net", "1/5,2/7,3/9\n");
    connect(3);
    // Where the search looks up net2/callout.net, on a host that fails nothing.
    long at = 0;
    {
        fh::FaultHost probe(host::system_host(), fh::Plan{});
        Sender p(probe);
        for (int n = 0; n < 9; ++n)
            p.net_dirs[n] = s.net_dirs[n];
        ASSERT_TRUE(p.log.open(p.fs).ok());
        int16_t net = 1, dest = 5;
        EXPECT_EQ(search(p, dest, net).outcome, Outcome::Found);
        p.log.close();
        at = ip::find_op(probe.trace(), fh::OpKind::Lookup, "/net2/callout.net");
        ASSERT_GT(at, 0);
    }
    fresh_log();
    s.log.close();
    fh::FaultHost h(host::system_host(), fh::Plan::fail(at, host::Error::Io));
    Sender f(h);
    for (int n = 0; n < 9; ++n)
        f.net_dirs[n] = s.net_dirs[n];
    ASSERT_TRUE(f.log.open(f.fs).ok());
    int16_t net = 1, dest = 5;
    routing::AliasSearch found = search(f, dest, net);
    EXPECT_EQ(found.outcome, Outcome::Failed);
    EXPECT_EQ(net, 1);
    EXPECT_EQ(dest, 5);
    EXPECT_TRUE(found.host_failed());
    f.log.close();
    std::string log = th::read_file(tmp / SENDER_LOG_FILE);
    EXPECT_EQ(log, th::crlf(not_connected(1, 5) + "Trying alias 2/7\n"
                                                  "Unable to look up net2/callout.net: "
                                                  "input/output error !\n"));
}

// The search's answer tells "no alias" from "the host failed": a list that
// is missing finds nothing, one the host would not open or read finds
// nothing and says the host failed, a lookup that fails stops the search.
TEST_F(FindAlias, HostFailuresAreToldApartFromNoAlias)
{
    struct Case {
        const char *name;
        bool list_there;
        fh::OpKind kind; // the operation failed (on a path ending in `tail`)
        const char *tail;
        Outcome outcome;
        bool host_failed;
        const char *why;
    };
    const Case cases[] = {
        {"no list", false, fh::OpKind::Open, "", Outcome::None, false, "and there is no alias.net"},
        {"list not opened", true, fh::OpKind::Open, "/alias.net", Outcome::None, true,
         "and alias.net cannot be opened: input/output error"},
        {"list not read", true, fh::OpKind::Read, "/alias.net", Outcome::None, true,
         "and alias.net cannot be read: input/output error"},
        {"alias not looked up", true, fh::OpKind::Lookup, "/net2/callout.net", Outcome::Failed,
         true, "its route cannot be told: net2/callout.net: input/output error"},
    };
    connect(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((tmp / "alias.net").c_str());
        if (c.list_there)
            th::write_file(tmp / "alias.net", "1/5,2/7,3/9\n");
        long at = 0;
        if (*c.tail) {
            fh::FaultHost probe(host::system_host(), fh::Plan{});
            dos::Fs fs(probe);
            RunLog log(SENDER_LOG_FILE);
            EXPECT_EQ(routing::find_alias(fs, s.net_dirs, log, 1, 5).outcome, Outcome::Found);
            at = ip::find_op(probe.trace(), c.kind, c.tail);
            ASSERT_GT(at, 0);
        }
        fh::FaultHost h(host::system_host(), at ? fh::Plan::fail(at, host::Error::Io) : fh::Plan{});
        dos::Fs fs(h);
        RunLog log(SENDER_LOG_FILE);
        routing::AliasSearch found = routing::find_alias(fs, s.net_dirs, log, 1, 5);
        EXPECT_EQ(found.outcome, c.outcome);
        EXPECT_EQ(found.host_failed(), c.host_failed);
        EXPECT_EQ(found.net, 1);
        EXPECT_EQ(found.dest, 5);
        EXPECT_NE(found.why.find(c.why), std::string::npos) << found.why;
    }
}

TEST(AliasNumber, ReadsWhiteSpaceSignDigitsAndKeepsTheLow16Bits)
{
    struct Case {
        const char *text;
        int16_t value;
    };
    const Case cases[] = {
        {"", 0},
        {"7", 7},
        {" \t\n\v\f\r+12", 12},
        {"-3", -3},
        {"+-3", 0},
        {"- 5", 0},
        {"12abc", 12},
        {"abc", 0},
        {"32767", 32767},
        {"32768", -32768},
        {"65535", -1},
        {"65536", 0},
        {"1000000", 16960},
        {"-65537", -1},
        {"99999999999999999999", -1},
        {"123456789012345678901234567890", 2770}, // the value mod 65536
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(alias_number(c.text), c.value);
    }
}

} // namespace
