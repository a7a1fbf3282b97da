// `morvutil recover`, run as a sysop runs it on what the programs set
// aside: on a receiving system after morvrcv set a damaged packet file
// aside, on a sending system after morvsnd moved a broken p59.net aside;
// what it refuses, and what every failure of the host in an append leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "MORVUTIL/morvutil.h"
#include "common/packet_file.h"
#include "fault_host.h"
#include "harness.h"
#include "mem_host.h"
#include "sender_bbs.h"
#include "workloads.h"

namespace {

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The packets of a packet file as the network software reads it: header
// by header, each `length` bytes after its header. A tail that does not
// frame is one piece of its own.
std::vector<std::string> frames(const std::string &bytes)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t n = bytes.size() - pos;
        if (n >= 24) {
            uint32_t length = 0;
            for (int i = 0; i < 4; ++i)
                length |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 18 + i]))
                          << (8 * i);
            n = std::min<size_t>(n, 24 + static_cast<size_t>(length));
        }
        out.push_back(bytes.substr(pos, n));
        pos += n;
    }
    return out;
}

th::RunResult util(const std::string &cwd, const std::vector<std::string> &args)
{
    std::vector<std::string> all = {"recover"};
    all.insert(all.end(), args.begin(), args.end());
    return th::run(th::morvutil_exe(), all, cwd);
}

// A receiving system: packets arrive for inbound/; the damage morvrcv sets
// aside comes back with recover into a directory of the sysop's choice, or
// into inbound/ itself, as the receiver would have named the files.
TEST(Recover, WhatTheReceiverSetAsideComesBackIntoADirectory)
{
    th::TempDir bbs;
    th::write_file(bbs / "morvsnd.cfg", "inbound/\r\n");
    th::write_file(bbs / "data/networks.dat", th::networks_dat({"WWIVnet"}));
    th::write_file(bbs / "inbound/LEAGUE.DAT", "the sysop's own");
    std::filesystem::permissions(bbs / "inbound/LEAGUE.DAT", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    th::make_dir(bbs / "recovered");
    const std::string alpha = th::pattern_bytes(300, 1), league = th::pattern_bytes(200, 2);
    const std::string a = th::packet("ALPHA.DAT", alpha);
    const std::string l = th::packet("LEAGUE.DAT", league);   // refused: read-only there
    const std::string n = th::packet("CON", "a device name"); // names no file
    const std::string d = th::packet("DELTA.DAT", th::pattern_bytes(500, 3)).substr(0, 200);
    th::write_file(bbs / "temp59.net",
                   a + "junk!" + th::packet("BETA.DAT", "delivered") + l + n + d);
    th::RunResult rcv = th::run(th::morvrcv_exe(), {"temp59.net", ".0"}, bbs.path());
    ASSERT_EQ(th::read_file(bbs / "inbound/BETA.DAT"), "delivered");
    const std::string aside = th::read_file(bbs / "morv0001.bad");
    ASSERT_EQ(aside, a + "junk!" + l + n + d) << th::read_file(bbs / "morvrcv.log");

    th::RunResult r = util(bbs.path(), {"morv0001.bad", "--to", "recovered"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(th::read_file(bbs / "recovered/ALPHA.DAT"), alpha);
    EXPECT_EQ(th::read_file(bbs / "recovered/LEAGUE.DAT"), league);
    EXPECT_EQ(th::list_dir(bbs / "recovered"),
              (std::vector<std::string>{"ALPHA.DAT", "LEAGUE.DAT"}));
    const std::string at_l = std::to_string(a.size() + 5),
                      at_n = std::to_string(a.size() + 5 + l.size()),
                      at_d = std::to_string(a.size() + 5 + l.size() + n.size());
    const std::string into = th::host_seps("recovered/");
    EXPECT_EQ(
        r.out,
        "Wrote " + into +
            "ALPHA.DAT, 300 bytes, from offset 0 (not confirmed)\n"
            "Wrote " +
            into + "LEAGUE.DAT, 200 bytes, from offset " + at_l +
            " (confirmed)\n"
            "Not written: CON, 13 bytes, from 1@2, at offset " +
            at_n +
            ": the name names no file\n"
            "Not written: DELTA.DAT, 500 bytes, from 1@2, at offset " +
            at_d +
            ": not whole\n"
            "2 file(s) written, 2 not; morv0001.bad is left as it was: remove it once satisfied\n");

    // Into the inbound directory, --replace or not, a read-only file stays.
    r = util(bbs.path(), {"morv0001.bad", "--to", "inbound/", "--replace"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(th::read_file(bbs / "inbound/ALPHA.DAT"), alpha);
    EXPECT_EQ(th::read_file(bbs / "inbound/LEAGUE.DAT"), "the sysop's own");
    EXPECT_TRUE(has(r.out, "Not written: LEAGUE.DAT, 200 bytes, from 1@2, at offset " + at_l +
                               ": a read-only file has that name\n"))
        << r.out;
    EXPECT_EQ(th::read_file(bbs / "morv0001.bad"), aside) << "the set-aside file changed";
    std::filesystem::permissions(bbs / "inbound/LEAGUE.DAT", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

// A packet whose checksum matches is taken as confirmed by it, wherever it
// stands; one whose checksum does not match is left, like a torn one.
TEST(Recover, ChecksumsSayWhichPacketsAreConfirmedAndWhichAreLeft)
{
    th::TempDir bbs;
    th::write_file(bbs / "morvsnd.cfg", "inbound/\r\n");
    th::write_file(bbs / "data/networks.dat", th::networks_dat({"WWIVnet"}));
    th::make_dir(bbs / "inbound");
    th::make_dir(bbs / "recovered");
    const std::string x = th::packet("X.DAT", "xray");
    const std::string a = th::sealed(th::packet("A.DAT", "alpha"));
    std::string b = th::sealed(th::packet("B.DAT", "bravo"));
    b[74] = static_cast<char>(b[74] ^ 0x01);
    const std::string c = th::packet("C.DAT", "charlie");
    th::write_file(bbs / "morv0001.bad", x + "junk" + a + "zz" + b + c);
    th::RunResult r = util(bbs.path(), {"morv0001.bad", "--to", "recovered"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(th::list_dir(bbs / "recovered"),
              (std::vector<std::string>{"A.DAT", "C.DAT", "X.DAT"}));
    EXPECT_EQ(th::read_file(bbs / "recovered/A.DAT"), "alpha");
    const std::string into = th::host_seps("recovered/");
    EXPECT_EQ(r.out, "Wrote " + into +
                         "X.DAT, 4 bytes, from offset 0 (not confirmed)\n"
                         "Wrote " +
                         into +
                         "A.DAT, 5 bytes, from offset 81 (confirmed by its checksum)\n"
                         "Not written: B.DAT, 5 bytes, from 1@2, at offset 161: its checksum "
                         "does not match\n"
                         "Wrote " +
                         into +
                         "C.DAT, 7 bytes, from offset 239 (confirmed)\n"
                         "3 file(s) written, 1 not; morv0001.bad is left as it was: remove it "
                         "once satisfied\n");
}

// A sending system: morvsnd moved a broken p59.net aside and started a
// fresh one; recover puts the whole packets back behind what is there, byte
// for byte, and the network software reads exactly those.
TEST(Recover, WhatTheSenderMovedAsideGoesBackToTheNetwork)
{
    using namespace sendtest;
    const std::string one = th::packet("ONE.DAT", th::pattern_bytes(300, 3), {3, 1, 4});
    const std::string two = th::packet("TWO.DAT", th::pattern_bytes(200, 4), {3, 1, 4});
    const std::string three = th::packet("THREE.DAT", th::pattern_bytes(100, 5), {3, 1, 4});
    const std::string broken = one + "0123456789" + two + three.substr(0, 50);
    Bbs b;
    b.one_queued_beside(broken);
    ASSERT_EQ(b.run().r.status, 0);
    ASSERT_EQ(th::read_file(b.at("net1/morv0001.bad")), broken);
    const std::string fresh = th::read_file(b.at("net1/p59.net"));
    ASSERT_EQ(frames(fresh).size(), 1u);

    th::RunResult r = util(b.dir.path(), {"net1/morv0001.bad", "--net", "1"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(frames(th::read_file(b.at("net1/p59.net"))),
              (std::vector<std::string>{fresh, one, two}));
    EXPECT_EQ(
        r.out,
        "Appended ONE.DAT, 300 bytes, from 1@4, at offset 0 (not confirmed)\n"
        "Appended TWO.DAT, 200 bytes, from 1@4, at offset " +
            std::to_string(one.size() + 10) +
            " (confirmed)\n"
            "Not written: THREE.DAT, 100 bytes, from 1@4, at offset " +
            std::to_string(one.size() + 10 + two.size()) +
            ": not whole\n"
            "2 packet(s) appended to net1/p59.net, 1 not; net1/morv0001.bad is left as it was: "
            "remove it once satisfied\n");
    EXPECT_EQ(th::read_file(b.at("net1/morv0001.bad")), broken);
    EXPECT_FALSE(th::exists(b.at("net1/morvsnd.rec"))) << "done: its record goes";
    EXPECT_TRUE(has(th::read_file(b.at("morvsnd.log")),
                    "Recovered 2 packet(s) of net1/morv0001.bad into net1/p59.net, " +
                        std::to_string(one.size() + two.size()) + " bytes\r\n"));
}

// Packets of one name: the first is written, or with --replace the last,
// over a file that is there too.
TEST(Recover, ASecondFileOfOneNameGoesOnlyWithReplace)
{
    const std::string first = th::pattern_bytes(100, 1), second = th::pattern_bytes(120, 2);
    const std::string file = th::packet("ALPHA.DAT", first) + th::packet("alpha.dat", second);
    struct Case {
        const char *name;
        bool there, replace;
        std::string left; // ALPHA.DAT afterwards
        int status;
        std::string why;
    };
    const Case cases[] = {
        {"no file there", false, false, first, 1,
         "Not written: alpha.dat, 120 bytes, from 1@2, at offset 173: an earlier packet carries "
         "that name (--replace takes the later)\n"},
        {"no file there, --replace", false, true, second, 0,
         "Not written: ALPHA.DAT, 100 bytes, from 1@2, at offset 0: a later packet carries that "
         "name, and replaces it\n"},
        {"a file there, --replace", true, true, second, 0,
         "Wrote " + th::host_seps("out/") + "alpha.dat, 120 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        th::TempDir bbs;
        th::write_file(bbs / "morv0001.bad", file);
        th::make_dir(bbs / "out");
        if (c.there)
            th::write_file(bbs / "out/ALPHA.DAT", "mine");
        std::vector<std::string> args = {"morv0001.bad", "--to", "out"};
        if (c.replace)
            args.push_back("--replace");
        th::RunResult r = util(bbs.path(), args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(has(r.out, c.why)) << r.out;
        std::vector<std::string> names = th::list_dir(bbs / "out");
        ASSERT_EQ(names.size(), 1u) << "one file, and no temporary one left";
        EXPECT_EQ(th::read_file(bbs / ("out/" + names[0])), c.left);
    }
}

// What recover refuses leaves every file as it was.
TEST(Recover, RefusedRecoveriesChangeNothing)
{
    th::TempDir bbs;
    th::write_file(bbs / "morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
    th::write_file(bbs / "data/networks.dat", th::networks_dat_records({{"AlphaNet", 1, "net1/"}}));
    th::make_dir(bbs / "inbound");
    th::make_dir(bbs / "spool");
    th::write_file(bbs / "net1/callout.net", "@7\r\n");
    th::write_file(bbs / "net1/p59.net", th::packet("OLD.DAT", "queued"));
    th::write_file(bbs / "out/ALPHA.DAT", "mine");
    th::write_file(bbs / "morv0001.bad", th::packet("ALPHA.DAT", "recovered"));
    th::write_file(bbs / "junk.bad", "no packet at all, only bytes that frame nothing");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string why;
    };
    const Case cases[] = {
        {"a file of that name is there",
         {"morv0001.bad", "--to", "out"},
         "Not written: ALPHA.DAT, 9 bytes, from 1@2, at offset 0: " + th::host_seps("out/") +
             "ALPHA.DAT is there (--replace writes over it)"},
        {"no such directory",
         {"morv0001.bad", "--to", "gone"},
         th::host_seps("gone/") + " is no directory"},
        {"a network directory",
         {"morv0001.bad", "--to", "net1/"},
         "net1/ is the directory of network 1 (line 3 of morvsnd.cfg), where the network "
         "software keeps its files"},
        {"the data directory", {"morv0001.bad", "--to", "data/"}, "where the network software"},
        {"FILE is the network's p59.net",
         {"net1/p59.net", "--net", "1"},
         "net1/p59.net is net1/p59.net itself"},
        {"a network not defined", {"morv0001.bad", "--net", "2"}, "network 2 is not defined"},
        {"no packet in FILE", {"junk.bad", "--to", "inbound"}, "junk.bad holds no packet"},
        {"no FILE", {"gone.bad", "--net", "1"}, "gone.bad is no file to recover from"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = fi::snapshot(bbs.path());
        th::RunResult r = util(bbs.path(), c.args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.out, c.why)) << r.out;
        EXPECT_EQ(fi::snapshot(bbs.path()), before);
    }
}

// ---- In the test process, on the host held in memory ----------------------

const std::string OLD = th::packet("OLD.DAT", "queued before", {5, 1, 9});
const std::string ONE = th::packet("ONE.DAT", th::pattern_bytes(3000, 1), {5, 1, 9});
const std::string TWO = th::packet("TWO.DAT", th::pattern_bytes(70000, 2), {5, 1, 9});
const std::string ASIDE = ONE + "xx" + TWO;

void set_up(mh::MemHost &m)
{
    m.put("morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
    m.make_dirs("inbound");
    m.make_dirs("spool");
    m.put("net1/callout.net", "@7\r\n");
    m.put("net1/p59.net", OLD);
    m.put("net1/morv0001.bad", ASIDE);
}

int run_recover(host::Host &h, std::string *out)
{
    const char *argv[] = {"morvutil", "recover", "net1/morv0001.bad", "--net", "1"};
    ::testing::internal::CaptureStdout();
    int status = exit_status(morvutil_main(h, 5, argv));
    *out = ::testing::internal::GetCapturedStdout();
    return status;
}

// p59.net as the next morvsnd run leaves it: cut back to the length its
// record names.
std::string as_the_next_run_leaves_it(const mh::MemHost &m)
{
    std::string file = m.get("net1/p59.net"), rec;
    SendRecord r;
    if (m.get(std::string("net1/") + SEND_RECORD_FILE, &rec) && rec.size() == SEND_RECORD_SIZE &&
        decode_send_record(reinterpret_cast<const unsigned char *>(rec.data()), &r) &&
        r.length < static_cast<int64_t>(file.size()))
        file.resize(static_cast<size_t>(r.length));
    return file;
}

// A sender's run, or the network software at work, keeps recover out for
// the 30 seconds it waits, and then nothing is appended.
TEST(Recover, ASenderOrTheNetworkSoftwareAtWorkKeepsItOut)
{
    for (bool sender : {true, false}) {
        SCOPED_TRACE(sender ? "a morvsnd run holds morvsnd.log" : "network1.bsy is there");
        mh::MemHost m;
        set_up(m);
        host::File *log = nullptr;
        if (sender) {
            ASSERT_TRUE(m.open("morvsnd.log", host::Open::Append, &log).ok());
            ASSERT_TRUE(m.lock(log).ok());
        } else {
            m.put(std::string("net1/") + BUSY_FILE, "");
        }
        const int64_t start = m.now();
        std::string out;
        EXPECT_EQ(run_recover(m, &out), exit_status(UtilResult::Busy)) << out;
        EXPECT_TRUE(
            has(out, sender ? "still holds morvsnd.log after 30 seconds - nothing appended"
                            : "keeps net1/p59.net busy - nothing of net1/morv0001.bad appended"))
            << out;
        EXPECT_GE(m.now() - start, 30) << "it did not wait";
        EXPECT_LT(m.now() - start, 60) << "it waited twice";
        EXPECT_EQ(m.get("net1/p59.net"), OLD);
        EXPECT_FALSE(m.exists(std::string("net1/") + SEND_RECORD_FILE));
        if (log)
            (void)m.close(log); // the test's own lock: its close changes nothing checked
    }
}

// Whatever single operation of the host fails, p59.net ends up (as the
// next sender run leaves it) with all the recovered packets behind what it
// held, or with none of them, and the console says which.
TEST(Recover, AFailureAnywhereAppendsAllOrNothingAndSaysWhich)
{
    long operations = 0;
    {
        mh::MemHost m;
        set_up(m);
        fh::FaultHost h(m, {});
        h.paths_from("/");
        std::string out;
        ASSERT_EQ(run_recover(h, &out), 0) << out;
        ASSERT_EQ(m.get("net1/p59.net"), OLD + ONE + TWO);
        operations = h.operations();
    }
    int failed_runs = 0;
    for (long n = 1; n <= operations; ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " fails");
        mh::MemHost m;
        set_up(m);
        fh::FaultHost h(m, fh::Plan::fail(n, host::Error::Io));
        h.paths_from("/");
        std::string out;
        int status = run_recover(h, &out);
        std::string left = as_the_next_run_leaves_it(m);
        EXPECT_TRUE(left == OLD || left == OLD + ONE + TWO) << "half appended:\n" << out;
        bool doubt = has(out, "may not last") || has(out, "Unable to write morvsnd.log");
        if (status == 0) {
            EXPECT_EQ(m.get("net1/p59.net"), OLD + ONE + TWO) << out;
        } else if (left == OLD + ONE + TWO) {
            EXPECT_TRUE(doubt) << "appended, but said otherwise:\n" << out;
        } else {
            EXPECT_TRUE(has(out, "nothing")) << out;
        }
        EXPECT_EQ(m.get("net1/morv0001.bad"), ASIDE);
        failed_runs += status != 0;
    }
    EXPECT_GT(failed_runs, operations / 2) << "few failures reached the run";
}

// Into a directory, whatever single operation of the host fails: each
// file there is whole or absent, no temporary file is left, and a run
// that says it is done wrote them all.
TEST(Recover, AFailureAnywhereLeavesEachFileWholeOrAbsent)
{
    const std::map<std::string, std::string> whole = {{"ONE.DAT", th::pattern_bytes(3000, 1)},
                                                      {"TWO.DAT", th::pattern_bytes(70000, 2)}};
    auto set_up_to = [](mh::MemHost &m) {
        m.put("morv0001.bad", ASIDE);
        m.make_dirs("out");
    };
    const char *argv[] = {"morvutil", "recover", "morv0001.bad", "--to", "out"};
    auto run = [&](host::Host &h, std::string *out) {
        ::testing::internal::CaptureStdout();
        int status = exit_status(morvutil_main(h, 5, argv));
        *out = ::testing::internal::GetCapturedStdout();
        return status;
    };
    long operations = 0;
    {
        mh::MemHost m;
        set_up_to(m);
        fh::FaultHost h(m, {});
        h.paths_from("/");
        std::string out;
        ASSERT_EQ(run(h, &out), 0) << out;
        operations = h.operations();
    }
    int failed_runs = 0;
    for (long n = 1; n <= operations; ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " fails");
        mh::MemHost m;
        set_up_to(m);
        fh::FaultHost h(m, fh::Plan::fail(n, host::Error::Io));
        h.paths_from("/");
        std::string out;
        int status = run(h, &out);
        std::vector<std::string> names = m.names("out");
        for (const std::string &name : names) {
            auto want = whole.find(name);
            if (want == whole.end())
                ADD_FAILURE() << "left in out/: " << name;
            else
                EXPECT_EQ(m.get("out/" + name), want->second) << name << " not whole";
        }
        if (status == 0) {
            EXPECT_EQ(names.size(), whole.size()) << out;
        }
        EXPECT_EQ(m.get("morv0001.bad"), ASIDE);
        failed_runs += status != 0;
    }
    EXPECT_GT(failed_runs, operations / 2) << "few failures reached the run";
}

// Recovery copies each packet whole: a file record that carries a
// checksum keeps it exactly, as sender and receiver read it.
TEST(Recover, PacketsGoBackWithTheirChecksumsAsTheyWere)
{
    const std::string one = th::sealed("ONE.DAT", th::pattern_bytes(3000, 1), {5, 1, 9});
    const std::string two = th::sealed("TWO.DAT", th::pattern_bytes(70000, 2), {5, 1, 9});
    mh::MemHost m;
    set_up(m);
    m.put("net1/morv0001.bad", one + "xx" + two);
    std::string out;
    ASSERT_EQ(run_recover(m, &out), exit_status(UtilResult::Ok)) << out;
    EXPECT_EQ(m.get("net1/p59.net"), OLD + one + two);
}

} // namespace
