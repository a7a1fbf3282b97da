// The programs' own files (the sender's listing of the spool, its record of
// the packet being appended, the run logs, the files set aside) are ordinary
// files where they lie, or nothing: whatever else holds one of those names,
// a link above all, is never written, read or followed. Each case plants
// one in a scratch BBS and runs the real program on it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "sender_bbs.h"

#ifdef _WIN32

TEST(OwnFiles, AnythingButAnOrdinaryFileInTheirPlaceIsNeverFollowedOrWritten)
{
    GTEST_SKIP() << "symbolic links need privileges on Windows, and named pipes are POSIX only";
}

#else

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace sendtest;

const char LIST[] = ".morvsnd.lst";
const std::string CONFIG = "inbound/\r\nspool/\r\nnet1/\r\n";
const std::string ALIAS = "@1 2 3 4 5 6 7 8 9\r\n"; // 20 bytes a record could overwrite
const std::string DATA = th::pattern_bytes(700, 3);

// A BBS with one header queued for a connected network.
void queue_one(const Bbs &b)
{
    b.config({"net1/"});
    b.network(1, true);
    b.queue("A.MSG", "spool/A.DAT", 1, 5);
    b.put("spool/A.DAT", DATA);
    b.put("alias.net", ALIAS);
}

enum class Program { Sender, Receiver };

struct Case {
    const char *name;
    Program program;
    const char *planted; // the name planted
    // Plants the hostile name; `outside` is a directory beside the BBS.
    std::function<void(const Bbs &, const std::string &outside)> plant;
    int status;
    std::string console; // a line the console must show ("" when none is asked)
    std::string log;     // a line the run log must show ("" when there is none)
};

// Runs the receiver as the network software does, on one packet that must
// be set aside (the name it carries names no file) between two sound ones.
th::RunResult receive(const Bbs &b)
{
    b.put("data/networks.dat", th::networks_dat({"WWIVnet"}));
    th::make_dir(b.at("inbound"));
    b.put("temp59.net", th::packet("A.TXT", "first") + th::packet("CON", "second") +
                            th::packet("C.TXT", "third"));
    return th::run(th::morvrcv_exe(), {"temp59.net", ".0"}, b.dir.path());
}

TEST(OwnFiles, AnythingButAnOrdinaryFileInTheirPlaceIsNeverFollowedOrWritten)
{
    const std::string list_refused = "Unable to write the listing of the spool directory "
                                     "(.morvsnd.lst): not an ordinary file";
    const std::string record_refused = "net1/morvsnd.rec: not an ordinary file";
    const std::string no_log = "Unable to open morvsnd.log !  Terminating.";
    const std::vector<Case> cases = {
        {"listing linked to the configuration", Program::Sender, LIST,
         [](const Bbs &b, const std::string &) { b.link(LIST, "morvsnd.cfg"); }, 252, list_refused,
         list_refused},
        {"listing linked to the file queued", Program::Sender, LIST,
         [](const Bbs &b, const std::string &) { b.link(LIST, "spool/A.DAT"); }, 252, list_refused,
         list_refused},
        {"listing linked to nothing outside the BBS", Program::Sender, LIST,
         [](const Bbs &b, const std::string &out) { b.link(LIST, out + "/made"); }, 252,
         list_refused, list_refused},
        {"listing is a named pipe", Program::Sender, LIST,
         [](const Bbs &b, const std::string &) { ASSERT_EQ(mkfifo(b.at(LIST).c_str(), 0644), 0); },
         252, list_refused, list_refused},
        {"record linked to the alias list", Program::Sender, "net1/morvsnd.rec",
         [](const Bbs &b, const std::string &) { b.link("net1/morvsnd.rec", "../alias.net"); }, 252,
         record_refused, record_refused},
        {"record linked to nothing outside the BBS", Program::Sender, "net1/morvsnd.rec",
         [](const Bbs &b, const std::string &out) { b.link("net1/morvsnd.rec", out + "/made"); },
         252, record_refused, record_refused},
        // A hard link is no link to follow, but its bytes are another
        // name's: the files that are rewritten in place refuse it.
        {"listing hard-linked to the configuration", Program::Sender, LIST,
         [](const Bbs &b, const std::string &) {
             ASSERT_EQ(::link(b.at("morvsnd.cfg").c_str(), b.at(LIST).c_str()), 0);
         },
         252, list_refused, list_refused},
        {"record hard-linked to the alias list", Program::Sender, "net1/morvsnd.rec",
         [](const Bbs &b, const std::string &) {
             ASSERT_EQ(::link(b.at("alias.net").c_str(), b.at("net1/morvsnd.rec").c_str()), 0);
         },
         252, record_refused, record_refused},
        // The packet file is appended to under the same rule: a link there
        // would put packets into whatever it leads to.
        {"packet file linked outside the BBS", Program::Sender, "net1/p59.net",
         [](const Bbs &b, const std::string &out) {
             th::write_file(out + "/p59.net", "");
             b.link("net1/p59.net", out + "/p59.net");
         },
         252, "Unable to open net1/p59.net !", "Unable to open net1/p59.net !"},
        // A log kept elsewhere through a link is refused too: the log is
        // written before anything else is known, and a link there is as
        // likely to lead to the configuration as to /var/log.
        {"run log linked outside the BBS", Program::Sender, "morvsnd.log",
         [](const Bbs &b, const std::string &out) {
             th::write_file(out + "/morvsnd.log", "kept elsewhere\r\n");
             b.link("morvsnd.log", out + "/morvsnd.log");
         },
         250, no_log, ""},
        {"receiver's log linked to the configuration", Program::Receiver, "morvrcv.log",
         [](const Bbs &b, const std::string &) { b.link("morvrcv.log", "morvsnd.cfg"); }, 250,
         "Unable to open morvrcv.log !  Terminating.", ""},
        // A name taken by a link is passed over as any taken name is: the
        // packet goes to the next free one.
        {"set-aside name linked to the configuration", Program::Receiver, "morv0001.bad",
         [](const Bbs &b, const std::string &) { b.link("morv0001.bad", "morvsnd.cfg"); }, 251, "",
         "set aside in morv0002.bad"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        th::TempDir outside;
        queue_one(b);
        th::write_file(outside / "kept", "beside the BBS");
        c.plant(b, outside.path());
        std::map<std::string, std::string> outside_before = tree(outside.path());
        std::string planted = state(b.at(c.planted));
        th::RunResult r = c.program == Program::Sender
                              ? th::run(th::morvsnd_exe(), {}, b.dir.path())
                              : receive(b);
        EXPECT_FALSE(r.killed) << "the run waited for ever";
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(state(b.at(c.planted)), planted) << "what holds the name is left as it is";
        EXPECT_EQ(th::read_file(b.at("morvsnd.cfg")), CONFIG);
        EXPECT_EQ(th::read_file(b.at("alias.net")), ALIAS);
        EXPECT_TRUE(th::read_file(b.at("spool/A.DAT")) == DATA);
        EXPECT_TRUE(th::exists(b.at("spool/A.MSG"))) << "the header is kept";
        EXPECT_EQ(th::read_file(b.at("net1/p59.net")), "") << "nothing is sent";
        EXPECT_EQ(tree(outside.path()), outside_before) << "nothing made or changed outside";
        if (!c.console.empty()) {
            EXPECT_NE(r.out.find(c.console), std::string::npos) << r.out;
        }
        if (!c.log.empty()) {
            std::string log =
                th::read_file(b.at(c.program == Program::Sender ? "morvsnd.log" : "morvrcv.log"));
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (c.status == 251) {
            EXPECT_TRUE(th::read_file(b.at("morv0002.bad")) == th::packet("CON", "second"));
        }
    }
}

} // namespace

#endif
