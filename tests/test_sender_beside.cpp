// The sender beside the network software and beside a second sender: runs
// of the real morvsnd while a stand-in for the network software's outbound
// processor takes p59.net away, while its busy file or its lock is held,
// after a run was stopped in the middle of an append, and with a packet
// file broken otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <atomic>
#include <thread>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "compat.h"
#include "harness.h"
#include "held_lock.h"
#include "inprocess.h"
#include "sender_bbs.h"
#include "workloads.h"

namespace {

using namespace sendtest;

const std::string WAITING = "Waiting for the network software to let go of net1/p59.net\n";

// Waits (up to a minute) until `path` holds `text`.
bool wait_for_text(const std::string &path, const std::string &text)
{
    for (int i = 0; i < 6000; ++i) {
        if (th::read_file(path).find(text) != std::string::npos)
            return true;
        th::sleep_us(10000);
    }
    return false;
}

// One queued file and its header, for network 1 and system 5.
void queue_file(const Bbs &b, const std::string &name, const std::string &bytes)
{
    std::string base = name.substr(0, name.find('.'));
    b.queue(base + ".MSG", "spool/" + name, 1, 5);
    b.put("spool/" + name, bytes);
}

TEST(SenderBeside, PacketFileOfAStoppedRunIsCutBackExactlyByItsRecord)
{
    const std::string whole = th::packet("OLD.DAT", th::pattern_bytes(300, 3), {3, 1, 4});
    const std::string torn = th::packet("TORN.DAT", th::pattern_bytes(100, 2)).substr(0, 103);
    struct Case {
        const char *name;
        std::string file; // net1/p59.net before the run
        int64_t recorded; // the length its record names, -1 for no record
        bool other_file;  // the record names another file (taken since)
        std::string cut;  // the log line of the cut, "" for none
    };
    const Case cases[] = {
        {"torn packet of a stopped run", whole + torn, static_cast<int64_t>(whole.size()), false,
         "Cut net1/p59.net back to " + std::to_string(whole.size()) +
             " bytes: 103 bytes of a packet that a stopped run had begun\n"},
        {"stopped before it wrote a byte", whole, static_cast<int64_t>(whole.size()), false, ""},
        {"the record names another file", whole, 10, true, ""},
        {"no record", whole, -1, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.put("net1/p59.net", c.file);
        if (c.recorded >= 0) {
            std::string named = b.at(c.other_file ? "net1/other" : "net1/p59.net");
            if (c.other_file)
                b.put("net1/other", "x");
            b.put("net1/morvsnd.rec",
                  fi::send_record_bytes(named, static_cast<uint64_t>(c.recorded)));
            std::remove(b.at("net1/other").c_str());
        }
        const th::FileId before = th::file_id(b.at("net1/p59.net"));
        ASSERT_TRUE(before.ok);
        b.queue("a.msg", "spool/f.dat", 1, 5);
        b.put("spool/f.dat", "league");
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        EXPECT_TRUE(log_is(o, "Processing a.msg\nSending spool/f.dat to 1/5\n" + c.cut +
                                  "Wrote to net1/p59.net, 79 bytes\n" + DONE));
        std::string file = th::read_file(b.at("net1/p59.net"));
        ASSERT_EQ(file.compare(0, whole.size(), whole), 0) << "a whole packet changed";
        EXPECT_TRUE(packets_are(file, whole.size(), {{5, 9, "f.dat", "league"}}, o));
        EXPECT_TRUE(th::file_id(b.at("net1/p59.net")) == before) << "the packet file was replaced";
        EXPECT_FALSE(th::exists(b.at("net1/morvsnd.rec"))) << "the run ended: its record goes";
    }
}

// A packet file broken otherwise than by a stopped run (a disk error, a
// flipped bit, another writer's bug) is never cut: it is moved aside whole
// and a fresh one is started; the packets queued in it stay there, and the
// console says so and how to send them.
TEST(SenderBeside, BrokenPacketFileIsMovedAsideWholeNeverCut)
{
    const std::string one = th::packet("ONE.DAT", th::pattern_bytes(300, 3), {3, 1, 4});
    const std::string two = th::packet("TWO.DAT", th::pattern_bytes(200, 4), {3, 1, 4});
    const std::string three = th::packet("THREE.DAT", th::pattern_bytes(100, 5), {3, 1, 4});
    std::string flipped = one + two + three;
    flipped[18] = static_cast<char>(flipped[18] ^ 0x04); // one bit of the first packet's length
    const std::string recover =
        " whole packet(s) in it not sent: morvutil recover net1/morv0002.bad --net 1\n";
    struct Case {
        const char *name;
        std::string file;
        int64_t at;       // where it breaks
        std::string sent; // the end of the line: what became of its packets
    };
    const Case cases[] = {
        // The network software frames by `length`: it would lose the
        // first packet and every one after it.
        {"a flipped bit in the first packet's length", flipped, 0, "3" + recover},
        {"a torn tail that no record covers", one + two + three.substr(0, 50),
         static_cast<int64_t>(one.size() + two.size()), "2" + recover},
        // A few bytes behind a packet cannot be told from bytes inserted
        // into it: the packet is no longer confirmed at its end.
        {"part of a header", one + "0123456789", 0, "1" + recover},
        {"no packet at all", "0123456789", 0,
         "no whole packet in it (morvutil dump net1/morv0002.bad)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.put("net1/p59.net", c.file);
        b.put("net1/morv0001.bad", "an earlier one");
        b.queue("a.msg", "spool/f.dat", 1, 5);
        b.put("spool/f.dat", "league");
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        const std::string line = "net1/p59.net is damaged at offset " + std::to_string(c.at) +
                                 ": moved aside whole to net1/morv0002.bad, and a fresh p59.net "
                                 "started; " +
                                 c.sent;
        EXPECT_TRUE(log_is(o, "Processing a.msg\nSending spool/f.dat to 1/5\n" + line +
                                  "Wrote to net1/p59.net, 79 bytes\n" + DONE));
        EXPECT_NE(o.r.out.find("\n" + line), std::string::npos) << "not on the console:\n"
                                                                << o.r.out;
        EXPECT_TRUE(th::read_file(b.at("net1/morv0002.bad")) == c.file) << "not kept whole";
        EXPECT_EQ(th::read_file(b.at("net1/morv0001.bad")), "an earlier one");
        EXPECT_TRUE(
            packets_are(th::read_file(b.at("net1/p59.net")), 0, {{5, 9, "f.dat", "league"}}, o));
    }
}

// The sender frames the packet file as the network software does, which
// reads no checksum: a packet whose checksum does not match is whole to it,
// and goes on to the far end, whose receiver sets it aside.
TEST(SenderBeside, PacketWhoseChecksumDiffersLeavesThePacketFileAsItIs)
{
    std::string waiting = th::sealed("ONE.DAT", th::pattern_bytes(300, 3), {3, 1, 4}) +
                          th::sealed("TWO.DAT", th::pattern_bytes(200, 4), {3, 1, 4});
    waiting[73 + 10] = static_cast<char>(waiting[73 + 10] ^ 0x01); // a bit of ONE.DAT's payload
    Bbs b;
    b.one_queued_beside(waiting);
    Outcome o = b.run();
    EXPECT_EQ(o.r.status, 0) << o.r.out;
    std::string file = th::read_file(b.at("net1/p59.net"));
    ASSERT_EQ(file.compare(0, waiting.size(), waiting), 0) << "the waiting packets changed";
    EXPECT_TRUE(packets_are(file, waiting.size(), {{5, 9, "f.dat", "league"}}, o));
    EXPECT_FALSE(th::exists(b.at("net1/morv0001.bad")));
}

// While the network software's outbound processor works (its busy file is
// there, or it holds p59.net locked) the sender waits for it, and appends
// only once it is done; a busy file a day old is stale. One that stays
// beyond the wait keeps the header for the next run.
TEST(SenderBeside, NetworkSoftwareAtWorkIsWaitedFor)
{
    struct Case {
        const char *name;
        bool busy_file, lock;
    };
    for (const Case &c : {Case{"busy file", true, false}, Case{"lock on p59.net", false, true}}) {
        SCOPED_TRACE(c.name);
        Bbs b;
        b.config({"net1/"});
        b.network(1, true);
        b.put("net1/p59.net", "");
        if (c.busy_file)
            b.put("net1/network1.bsy", "");
        auto held = c.lock ? std::make_unique<th::HeldLock>(b.at("net1/p59.net")) : nullptr;
        b.queue("a.msg", "spool/f.dat", 1, 5);
        b.put("spool/f.dat", "league");
        Outcome o;
        o.t0 = std::time(nullptr);
        th::Child snd = th::start(th::morvsnd_exe(), {}, b.dir.path());
        ASSERT_TRUE(wait_for_text(b.at("morvsnd.log"), "Waiting for the network software"));
        EXPECT_EQ(th::read_file(b.at("net1/p59.net")), "")
            << "written while the network software worked";
        std::remove(b.at("net1/network1.bsy").c_str());
        held.reset();
        o.r = th::finish(snd);
        o.t1 = std::time(nullptr);
        o.log = th::read_file(b.at("morvsnd.log"));
        EXPECT_EQ(o.r.status, 0);
        EXPECT_TRUE(log_is(o, "Processing a.msg\nSending spool/f.dat to 1/5\n" + WAITING +
                                  "Wrote to net1/p59.net, 79 bytes\n" + DONE));
        EXPECT_TRUE(
            packets_are(th::read_file(b.at("net1/p59.net")), 0, {{5, 9, "f.dat", "league"}}, o));
    }

    Bbs stale;
    stale.config({"net1/"});
    stale.network(1, true);
    stale.put("net1/network1.bsy", "");
    std::filesystem::last_write_time(stale.at("net1/network1.bsy"),
                                     std::filesystem::file_time_type::clock::now() -
                                         std::chrono::hours(48));
    stale.queue("a.msg", "spool/f.dat", 1, 5);
    stale.put("spool/f.dat", "league");
    Outcome o = stale.run();
    EXPECT_EQ(o.r.status, 0);
    EXPECT_TRUE(log_is(o, "Processing a.msg\nSending spool/f.dat to 1/5\n"
                          "Wrote to net1/p59.net, 79 bytes\n" +
                              std::string(DONE)))
        << "a stale busy file is waited for";
}

TEST(SenderBeside, BusyFileThatStaysKeepsTheHeaderForTheNextRun)
{
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    b.put("net1/p59.net", "");
    b.put("net1/network1.bsy", "");
    b.queue("a.msg", "spool/f.dat", 1, 5);
    b.put("spool/f.dat", "league");
    Outcome o = b.run(); // waits the whole bound (30 seconds)
    const std::string busy = "The network software keeps net1/p59.net busy - packet not sent !\n";
    EXPECT_EQ(o.r.status, 252);
    EXPECT_EQ(o.r.out, std::string(START) + "Sending spool/f.dat to 1/5\n" + busy +
                           "a.msg kept for the next run: the network software keeps "
                           "net1/p59.net busy\n" +
                           summary(0, 1));
    EXPECT_TRUE(log_is(o, "Processing a.msg\nSending spool/f.dat to 1/5\n" + WAITING + busy +
                              "a.msg kept for the next run\n" + DONE));
    EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"a.msg", "f.dat"}));
    EXPECT_EQ(th::read_file(b.at("net1/p59.net")), "");
}

// One sender at a time: while one runs (it holds its run log locked), a
// second ends at once, touching nothing.
TEST(SenderBeside, SecondSenderTouchesNothing)
{
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    b.queue("a.msg", "spool/f.dat", 1, 5);
    b.put("spool/f.dat", "league");
    b.put("morvsnd.log", "an earlier run\r\n");
    std::map<std::string, std::string> before = tree(b.dir.path());
    th::HeldLock running(b.at("morvsnd.log"));
    th::RunResult r = th::run(th::morvsnd_exe(), {}, b.dir.path());
    EXPECT_EQ(r.status, 248);
    EXPECT_EQ(r.out, std::string(START) +
                         "Another morvsnd is running here (it holds morvsnd.log): nothing done.\n");
    EXPECT_TRUE(tree(b.dir.path()) == before) << "the second sender touched something";
}

TEST(SenderBeside, TwoSendersStartedTogetherSendEachFileOnce)
{
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    std::map<std::string, std::string> queued;
    for (int i = 0; i < 60; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.DAT", i);
        queued[name] =
            th::pattern_bytes(static_cast<size_t>(1 + 997 * i), static_cast<unsigned>(i));
        queue_file(b, name, queued[name]);
    }
    th::Child first = th::start(th::morvsnd_exe(), {}, b.dir.path());
    th::Child second = th::start(th::morvsnd_exe(), {}, b.dir.path());
    th::RunResult r1 = th::finish(first), r2 = th::finish(second);
    std::vector<int> statuses = {r1.status, r2.status};
    std::sort(statuses.begin(), statuses.end());
    // Either the second found the first at work, or came after it had ended.
    EXPECT_TRUE(statuses == (std::vector<int>{0, 248}) || statuses == (std::vector<int>{0, 0}))
        << r1.status << " " << r2.status;
    fi::LengthFramed w = fi::walk(th::read_file(b.at("net1/p59.net")));
    EXPECT_EQ(w.tail, 0);
    std::map<std::string, int> copies;
    for (const fi::Packet &p : w.packets) {
        ++copies[p.fn];
        EXPECT_TRUE(queued.count(p.fn) && queued[p.fn] == p.payload) << p.fn;
    }
    for (const auto &q : queued)
        EXPECT_EQ(copies[q.first], 1) << q.first;
    EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
}

// The network software takes p59.net whole after the sender wrote its
// packet and before the sender made it durable: the packet is in the
// network software's hands, so its header goes as after any other run.
TEST(SenderBeside, PacketFileTakenBeforeItsSyncCountsAsSent)
{
    auto setup = [](const Bbs &b) {
        b.config({"net1/"});
        b.network(1, true);
        queue_file(b, "A.DAT", th::pattern_bytes(700, 1));
    };
    long at = 0;
    {
        Bbs b;
        setup(b);
        std::vector<fh::Record> trace;
        ASSERT_EQ(b.run_with(fh::Plan{}, &trace).r.status, 0);
        for (const fh::Record &r : trace)
            if (r.kind == fh::OpKind::SyncAll && at == 0)
                at = r.n;
    }
    ASSERT_GT(at, 0);
    Bbs b;
    setup(b);
    Outcome o =
        b.run_with(fh::Plan::call_before(at, ip::beside(b.dir.path(), [](const ip::Files &f) {
                                             f.move("net1/p59.net", "taken.pkt");
                                         })));
    EXPECT_EQ(o.r.status, 0) << o.r.out;
    EXPECT_FALSE(th::exists(b.at("net1/p59.net")));
    EXPECT_TRUE(packets_are(th::read_file(b.at("taken.pkt")), 0,
                            {{5, 9, "A.DAT", th::pattern_bytes(700, 1)}}, o));
    EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
}

// A writer that takes no lock appends a packet of its own between the
// sender's steps: the sender's packet lands behind it, both whole.
TEST(SenderBeside, WriterAppendingBetweenTheSendersStepsLosesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the sender holds p59.net open sharing neither reading nor writing: "
                    "no other writer gets in between its steps";
#endif
    const std::string theirs = th::packet("THEIRS.DAT", th::pattern_bytes(500, 8), {3, 1, 4});
    auto setup = [](const Bbs &b) {
        b.config({"net1/"});
        b.network(1, true);
        b.put("net1/p59.net", "");
        queue_file(b, "A.DAT", th::pattern_bytes(700, 1));
    };
    // Find the sender's first write to p59.net in a plain run's trace.
    long at = 0;
    {
        Bbs b;
        setup(b);
        std::vector<fh::Record> trace;
        ASSERT_EQ(b.run_with(fh::Plan{}, &trace).r.status, 0);
        at = ip::find_op(trace, fh::OpKind::Write, "/net1/p59.net");
    }
    ASSERT_GT(at, 0);
    Bbs b;
    setup(b);
    b.put("theirs.pkt", theirs);
    Outcome o =
        b.run_with(fh::Plan::call_before(at, ip::beside(b.dir.path(), [](const ip::Files &f) {
                                             f.append("net1/p59.net", f.read("theirs.pkt"));
                                         })));
    EXPECT_EQ(o.r.status, 0);
    std::string file = th::read_file(b.at("net1/p59.net"));
    ASSERT_EQ(file.compare(0, theirs.size(), theirs), 0)
        << "the other writer's packet was overwritten";
    EXPECT_TRUE(packets_are(file, theirs.size(), {{5, 9, "A.DAT", th::pattern_bytes(700, 1)}}, o));
}

// Between two packets of one hold on p59.net (one open, lock and look at
// the busy file for several packets) the sender keeps the lock: the network
// software, which takes it, cannot take the file meanwhile. A program that
// takes no lock can remove it: the hold's packets went with it, so their
// headers stay, and the next run sends them.
TEST(SenderBeside, PacketFileTakenBetweenTwoPacketsOfAHoldLosesNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "on Windows the sender holds p59.net open sharing nothing: no other program "
                    "opens or removes it between the sender's packets";
#else
    // Past 64 KiB each, so that each is copied rather than read whole.
    const std::map<std::string, std::string> queued = {{"A.DAT", th::pattern_bytes(70000, 1)},
                                                       {"B.DAT", th::pattern_bytes(90000, 2)},
                                                       {"C.DAT", th::pattern_bytes(80000, 3)}};
    auto setup = [&queued](const Bbs &b) {
        b.config({"net1/"});
        b.network(1, true);
        b.put("net1/p59.net", "");
        for (const auto &q : queued)
            queue_file(b, q.first, q.second);
    };
    // Each packet is a write to p59.net (its two records), a copy of the
    // file and the write of its checksum; the second one's first write is
    // where the file is tried.
    long at = 0;
    {
        Bbs b;
        setup(b);
        std::vector<fh::Record> trace;
        ASSERT_EQ(b.run_with(fh::Plan{}, &trace).r.status, 0);
        auto on_p59 = [](const fh::Record &r) {
            return r.path.size() >= 7 && r.path.compare(r.path.size() - 7, 7, "p59.net") == 0;
        };
        long write = 0, opens_between = 0;
        int copies = 0;
        for (const fh::Record &r : trace) {
            if (!on_p59(r) || copies == 3)
                continue;
            if (r.kind == fh::OpKind::Write)
                write = r.n;
            else if (r.kind == fh::OpKind::Copy && ++copies == 2)
                at = write;
            else if (r.kind == fh::OpKind::Open && copies > 0)
                ++opens_between;
        }
        ASSERT_EQ(copies, 3);
        ASSERT_EQ(opens_between, 0) << "the packets are not in one hold";
    }
    auto carried = [](const std::string &file) {
        std::map<std::string, std::string> got;
        fi::LengthFramed w = fi::walk(file);
        EXPECT_EQ(w.tail, 0) << "a torn packet";
        for (const fi::Packet &p : w.packets)
            EXPECT_TRUE(got.emplace(p.fn, p.payload).second) << p.fn << " twice";
        return got;
    };

    {
        SCOPED_TRACE("the network software tries to take the file");
        Bbs b;
        setup(b);
        int lock_answer = 0, lock_errno = 0;
        Outcome o = b.run_with(fh::Plan::call_before(at, [&] {
            int fd = open(b.at("net1/p59.net").c_str(), O_RDONLY | O_CLOEXEC);
            lock_answer = flock(fd, LOCK_EX | LOCK_NB);
            lock_errno = errno;
            close(fd);
        }));
        EXPECT_EQ(o.r.status, 0) << o.r.out;
        EXPECT_EQ(lock_answer, -1) << "the lock was free between two packets of one hold";
        EXPECT_EQ(lock_errno, EWOULDBLOCK);
        EXPECT_EQ(carried(th::read_file(b.at("net1/p59.net"))), queued);
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
    {
        SCOPED_TRACE("a program that takes no lock removes the file");
        Bbs b;
        setup(b);
        const std::string p59 = b.at("net1/p59.net");
        Outcome o = b.run_with(fh::Plan::call_before(at, [&p59] { std::remove(p59.c_str()); }));
        EXPECT_EQ(o.r.status, 252);
        EXPECT_NE(o.r.out.find("net1/p59.net was taken away, not under its lock, while packets "
                               "were written to it: they may have gone with it\n"
                               "Packets may have gone with their packet file - 3 header(s) kept\n"),
                  std::string::npos)
            << o.r.out;
        EXPECT_EQ(th::list_dir(b.at("spool")),
                  (Lines{"A.DAT", "A.MSG", "B.DAT", "B.MSG", "C.DAT", "C.MSG"}));
        EXPECT_FALSE(th::exists(p59)) << "a packet went to a new file behind the removed one";
        Outcome next = b.run();
        EXPECT_EQ(next.r.status, 0) << next.r.out;
        EXPECT_EQ(carried(th::read_file(p59)), queued);
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
#endif
}

#ifndef _WIN32
// A stand-in for the network software's outbound processor: in a loop, it
// makes network1.bsy, takes p59.net whole (open, exclusive lock, read to
// the end, close, and only a little later remove, as it does), removes
// network1.bsy, and keeps what it took. It stops when `stop` appears.
pid_t start_network_software(const std::string &netdir, const std::string &taken_dir,
                             const std::string &stop)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    std::string bsy = netdir + "/network1.bsy", pkt = netdir + "/p59.net";
    for (int round = 0; access(stop.c_str(), F_OK) != 0; ++round) {
        int b = open(bsy.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (b < 0)
            _exit(2);
        close(b);
        int fd = open(pkt.c_str(), O_RDONLY);
        if (fd >= 0) {
            flock(fd, LOCK_EX);
            std::string bytes;
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                bytes.append(buf, static_cast<size_t>(n));
            close(fd);
            usleep(2000); // the window between its close and its remove
            unlink(pkt.c_str());
            th::write_file(taken_dir + "/taken" + std::to_string(round), bytes);
        }
        unlink(bsy.c_str());
        usleep(static_cast<useconds_t>(1000 + (round * 7919) % 5000));
    }
    _exit(0);
}

#else
// The same stand-in on Windows, in a thread of the test process: it takes
// p59.net opened to read and sharing only reading, as the network
// software's reader keeps writers out; while the sender holds the file
// open sharing nothing, the open fails and it tries again next round.
// stop() ends it and answers 0, or 2 when it could not make its busy file.
class NetworkSoftware {
  public:
    NetworkSoftware(const std::string &netdir, const std::string &taken_dir)
        : thread_([this, netdir, taken_dir] { status_ = loop(netdir, taken_dir); })
    {
    }
    ~NetworkSoftware() { stop(); }
    int stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return status_;
    }

  private:
    int loop(const std::string &netdir, const std::string &taken_dir)
    {
        const std::wstring bsy = std::filesystem::path(netdir + "/network1.bsy").wstring();
        const std::wstring pkt = std::filesystem::path(netdir + "/p59.net").wstring();
        for (int round = 0; !stop_; ++round) {
            // Made anew, and tried again for a while as the network
            // software's semaphore is: the last round's may still be on
            // its way out while the sender looks at it.
            HANDLE b = INVALID_HANDLE_VALUE;
            for (int tries = 0; b == INVALID_HANDLE_VALUE && tries < 5000; ++tries) {
                b = CreateFileW(bsy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
                if (b == INVALID_HANDLE_VALUE)
                    th::sleep_us(1000);
            }
            if (b == INVALID_HANDLE_VALUE)
                return 2;
            CloseHandle(b);
            HANDLE f = CreateFileW(pkt.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (f != INVALID_HANDLE_VALUE) {
                std::string bytes;
                char buf[65536];
                DWORD n = 0;
                while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0)
                    bytes.append(buf, n);
                CloseHandle(f);
                th::sleep_us(2000); // the window between its close and its remove
                DeleteFileW(pkt.c_str());
                th::write_file(taken_dir + "/taken" + std::to_string(round), bytes);
            }
            DeleteFileW(bsy.c_str());
            th::sleep_us(1000 + (round * 7919) % 5000);
        }
        return 0;
    }

    std::atomic<bool> stop_{false};
    int status_ = -1;
    std::thread thread_; // last: it starts once the rest is made
};
#endif

TEST(SenderBeside, NetworkSoftwareTakingPacketsMeanwhileLosesAndTearsNothing)
{
    // The stand-in may remove p59.net while the sender holds it open: on
    // POSIX the sender sees that by the file's name and links; on Windows
    // the sender's open shares no deletion, so the removal fails and the
    // packets are taken again at the stand-in's next round.
    th::TempDir taken;
    Bbs b;
    b.config({"net1/"});
    b.network(1, true);
    std::map<std::string, std::string> queued;
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.DAT", i);
        size_t size = i % 50 == 7 ? (3u << 20) + static_cast<size_t>(i)
                                  : static_cast<size_t>(i * 131 % 40000);
        queued[name] = th::pattern_bytes(size, static_cast<unsigned>(i + 1));
        queue_file(b, name, queued[name]);
    }
#ifdef _WIN32
    NetworkSoftware ns(b.at("net1"), taken.path());
    for (int run = 0; run < 3 && !th::list_dir(b.at("spool")).empty(); ++run)
        b.run();
    EXPECT_EQ(ns.stop(), 0);
#else
    pid_t ns = start_network_software(b.at("net1"), taken.path(), taken / "stop");
    ASSERT_GT(ns, 0);
    for (int run = 0; run < 3 && !th::list_dir(b.at("spool")).empty(); ++run)
        b.run();
    th::write_file(taken / "stop", "");
    int st = 0;
    waitpid(ns, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
#endif

    std::vector<std::string> files;
    for (const std::string &name : th::list_dir(taken.path()))
        if (name != "stop")
            files.push_back(th::read_file(taken / name));
    files.push_back(th::read_file(b.at("net1/p59.net"))); // not taken yet
    std::map<std::string, int> copies;
    for (const std::string &f : files) {
        fi::LengthFramed w = fi::walk(f);
        EXPECT_EQ(w.tail, 0) << "the network software took a torn packet";
        for (const fi::Packet &p : w.packets) {
            ++copies[p.fn];
            EXPECT_TRUE(queued.count(p.fn) && queued[p.fn] == p.payload) << p.fn << " is not whole";
        }
    }
    std::vector<std::string> left = th::list_dir(b.at("spool"));
    for (const auto &q : queued) {
        std::string header = q.first.substr(0, q.first.find('.')) + ".MSG";
        bool still = std::find(left.begin(), left.end(), header) != left.end();
        EXPECT_TRUE(still || copies[q.first] >= 1) << q.first << " lost";
    }
    std::printf("STAND-IN FIGURES morvsnd: %zu files queued, %zu packet files taken by the network "
                "software meanwhile, %zu still queued after 3 runs, 0 lost, 0 torn\n",
                queued.size(), files.size() - 1, left.size() / 2);
}

} // namespace
