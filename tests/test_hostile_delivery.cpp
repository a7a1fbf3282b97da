// The receiver's delivery as a hostile peer, a careless sysop and runs at
// the same time would try it: a process allowed few open files, batches
// whose names are taken or repeat, an inbound directory that is a link to
// another file system, one that fills, and two receivers delivering into
// one directory at once. Real runs of morvrcv in scratch BBS directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "harness.h"
#include "inprocess.h"

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED 1
#endif
#endif
#ifndef SANITIZED
#define SANITIZED 0
#endif

namespace {

#ifdef MORV_NOTMPFILE_LIB
// The sanitizers' options for a program run with a library preloaded ahead
// of their runtime, which they would refuse.
std::string asan_options()
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) +
           "verify_asan_link_order=0";
}
#endif

#ifndef _WIN32

const char PKT[] = "temp59.net";
const char TEMP_PREFIX[] = ".morvrcv-";

std::string numbered(const char *stem, int i)
{
    char name[13];
    std::snprintf(name, sizeof name, "%s%04d.DAT", stem, i);
    return name;
}

// A scratch BBS directory: morvsnd.cfg naming inbound/, one network.
struct Bbs {
    th::TempDir dir;
    Bbs()
    {
        th::write_file(dir / "morvsnd.cfg", "inbound/\r\n");
        th::write_file(dir / "data/networks.dat", th::networks_dat({"WWIVnet"}));
    }
    std::string operator/(const std::string &rel) const { return dir / rel; }
    // Runs morvrcv on temp59.net holding `packets`; with `open_files`
    // above 0 the process may hold no more files open than that.
    th::RunResult receive(const std::string &packets, int open_files = 0) const
    {
        th::write_file(dir / PKT, packets);
        if (open_files <= 0)
            return th::run(th::morvrcv_exe(), {PKT, ".0"}, dir.path());
        const std::string script =
            "ulimit -n " + std::to_string(open_files) + " && exec \"$0\" \"$@\"";
        return th::run("/bin/sh", {"-c", script, th::morvrcv_exe(), PKT, ".0"}, dir.path());
    }
};

// What `dir` holds: name -> content; a name that is no ordinary file maps
// to "<other>".
std::map<std::string, std::string> contents(const std::string &dir)
{
    std::map<std::string, std::string> out;
    for (const std::string &name : th::list_dir(dir))
        out[name] = th::is_regular(dir + "/" + name) ? th::read_file(dir + "/" + name) : "<other>";
    return out;
}

// Packets, and what the inbound directory must hold after them (the last
// file of a name wins).
struct Batch {
    std::string packets;
    std::map<std::string, std::string> expect;
    void add(const std::string &name, const std::string &payload)
    {
        packets += th::packet(name, payload);
        expect[name] = payload;
    }
};

// ---- Few open files -------------------------------------------------------------

// Runs morvrcv on `batch` in a fresh BBS whose inbound/ holds `before`,
// allowed 64 open files, and checks that it delivered all of it and
// consumed the packet file; `hidden`, when not empty, is the packet it must
// have set aside.
void expect_all_delivered_with_few_open_files(const std::map<std::string, std::string> &before,
                                              const Batch &batch, const std::string &hidden)
{
    Bbs b;
    th::make_dir(b / "inbound");
    for (const auto &f : before)
        th::write_file(b / ("inbound/" + f.first), f.second);
    th::RunResult r = b.receive(batch.packets, 64);
    EXPECT_EQ(r.status, hidden.empty() ? 0 : 251) << r.out;
    EXPECT_EQ(contents(b / "inbound"), batch.expect);
    EXPECT_FALSE(th::exists(b / PKT)) << "consumed";
    if (!hidden.empty()) {
        EXPECT_EQ(th::read_file(b / "morv0001.bad"), hidden);
    }
}

Batch distinct_files(int count)
{
    Batch batch;
    for (int i = 0; i < count; ++i)
        batch.add(numbered("F", i), "file " + std::to_string(i));
    return batch;
}

// The files of a batch are held open until it is committed; where the
// process may open few files, the batch is committed early, when no more
// will open. One name carried again and again gets a temporary name for
// each of its files then, and the last file wins.
TEST(HostileDelivery, AProcessAllowedFewOpenFilesReplacesANameCarriedAgainAndAgain)
{
    Batch same;
    for (int i = 0; i < 150; ++i)
        same.add("SAME.DAT", "payload " + std::to_string(i));
    expect_all_delivered_with_few_open_files({}, same, "");
}

// Damage that falls where the batch holds as many files as the process may
// open (one place in this range): the set-aside file must still open.
TEST(HostileDelivery, AProcessAllowedFewOpenFilesSetsDamageAsideWhereverItFalls)
{
    const std::string hidden = th::packet(".HIDDEN", "names no file");
    for (int at = 40; at <= 75; ++at) {
        SCOPED_TRACE("damage after " + std::to_string(at) + " files");
        Batch batch = distinct_files(at);
        batch.packets += hidden;
        batch.add("LAST.TXT", "after the damage");
        expect_all_delivered_with_few_open_files({}, batch, hidden);
    }
}

// However few files the sysop lets the process open, a run either delivers
// everything and consumes the packet file, or stops with the packet file
// whole, only whole files delivered, and its closing line on the console.
TEST(HostileDelivery, AnyOpenFilesLimitDeliversAllOrKeepsThePacketFile)
{
    Batch batch = distinct_files(40);
    bool delivered = false;
    // The sanitizers' runtime opens files of its own before the program
    // starts, and fails at the lowest limits as the loader does.
    const int lowest = SANITIZED ? 16 : 4;
    for (int limit = lowest; limit <= 24; ++limit) {
        SCOPED_TRACE("open files " + std::to_string(limit));
        Bbs b;
        th::make_dir(b / "inbound");
        th::RunResult r = b.receive(batch.packets, limit);
        std::map<std::string, std::string> now = contents(b / "inbound");
        if (r.status == 0) {
            EXPECT_EQ(now, batch.expect);
            EXPECT_FALSE(th::exists(b / PKT));
            delivered = true;
            continue;
        }
        EXPECT_EQ(th::read_file(b / PKT), batch.packets);
        for (const auto &f : now)
            EXPECT_EQ(f.second, batch.expect[f.first]) << f.first;
        if (r.status == 127)
            continue; // too few for the loader to start the program (and the files the
                      // test's process passes on to it): it never ran
        EXPECT_GT(r.status, 200) << r.out;
        EXPECT_NE(r.out.find("then stopped: temp59.net is left for the next call"),
                  std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(delivered) << "no limit let the run deliver";
}

// A taken name first in a batch that holds as many files as the process
// may open: its file must still be renamed over the old one.
TEST(HostileDelivery, AProcessAllowedFewOpenFilesReplacesATakenNameFirstInABatch)
{
    Batch batch;
    batch.add("A.TXT", "new A");
    Batch rest = distinct_files(200);
    batch.packets += rest.packets;
    batch.expect.insert(rest.expect.begin(), rest.expect.end());
    expect_all_delivered_with_few_open_files({{"A.TXT", "old A"}}, batch, "");
}

// ---- Batches -------------------------------------------------------------------

// Names carried again on both sides of a batch's end, in another case:
// one taken before the run, one new in the first batch. Each ends as the
// last file carried of that name, whole, under the name it had first;
// nothing else is left.
TEST(HostileDelivery, NamesRepeatedAcrossTheBatchEndInAnyCaseEndAsTheLastFile)
{
    Bbs b;
    th::write_file(b / "inbound/X.DAT", "before the run");
    Batch batch;
    for (int i = 0; i < 1022; ++i) // a batch is 1,024 files
        batch.add(numbered("F", i), "v" + std::to_string(i));
    batch.add("y.dat", "new in the first batch");
    batch.add("X.DAT", "last of the first batch");
    batch.packets += th::packet("x.dat", "first of the second batch") +
                     th::packet("Y.DAT", "y again") + th::packet("X.DAT", "the last X");
    batch.expect["X.DAT"] = "the last X";
    batch.expect["y.dat"] = "y again";
    th::RunResult r = b.receive(batch.packets);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(contents(b / "inbound"), batch.expect);
}

// ---- The inbound directory elsewhere -------------------------------------------

// A scratch directory on /dev/shm (memory, another file system than the
// test's), removed at the end.
struct ShmDir {
    std::string path;
    ShmDir()
    {
        char tmpl[] = "/dev/shm/morv-red-XXXXXX";
        if (::mkdtemp(tmpl))
            path = tmpl;
    }
    ~ShmDir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

// The inbound directory named by a link, in the same file system or in
// another one: files arrive where the link leads, a taken name is replaced
// there, and the link stays a link.
TEST(HostileDelivery, AnInboundDirectoryThatIsALinkElsewhereIsDeliveredThrough)
{
    ShmDir shm;
    for (bool other_fs : {false, true}) {
        SCOPED_TRACE(other_fs ? "another file system" : "the same file system");
        if (other_fs && shm.path.empty())
            GTEST_SKIP() << "no /dev/shm to make a directory in";
        Bbs b;
        const std::string target = other_fs ? shm.path + "/in" : b / "real";
        th::make_dir(target);
        th::write_file(target + "/B.TXT", "old B");
        ASSERT_EQ(::symlink(target.c_str(), (b / "inbound").c_str()), 0);
        Batch batch;
        for (int i = 0; i < 40; ++i)
            batch.add(numbered("F", i), "file " + std::to_string(i));
        batch.add("B.TXT", "new B");
        th::RunResult r = b.receive(batch.packets);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(contents(target), batch.expect);
        EXPECT_TRUE(std::filesystem::is_symlink(b / "inbound"));
        EXPECT_FALSE(th::exists(b / PKT));
    }
}

#ifdef MORV_NOTMPFILE_LIB
// A file system that makes no unnamed files, as the kernel says it (or an
// older kernel, which takes the flag for a directory's open): the run
// delivers from hidden names for the rest of it, across batches, a taken
// name and a name carried twice replaced as ever, and leaves no hidden
// name behind.
TEST(HostileDelivery, AFileSystemWithoutUnnamedFilesDeliversFromHiddenNames)
{
    for (const char *errno_text : {"95", "21"}) { // EOPNOTSUPP, EISDIR
        SCOPED_TRACE(std::string("errno ") + errno_text);
        Bbs b;
        th::write_file(b / "inbound/F0007.DAT", "before the run");
        Batch batch = distinct_files(1100);
        batch.add("F0003.DAT", "carried again");
        th::write_file(b / PKT, batch.packets);
        th::RunResult r = th::run(th::morvrcv_exe(), {PKT, ".0"}, b.dir.path(),
                                  {"LD_PRELOAD=" MORV_NOTMPFILE_LIB, asan_options(),
                                   std::string("MORV_NO_TMPFILE_ERRNO=") + errno_text,
                                   "MORV_NO_TMPFILE_MARK=" + (b / "refused")});
        ASSERT_TRUE(th::exists(b / "refused")) << "no unnamed file was asked for";
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(contents(b / "inbound"), batch.expect);
        EXPECT_FALSE(th::exists(b / PKT));
    }
}
#endif

// A small file system of its own, mounted for the test where the process
// may mount one (else the test is skipped), unmounted at the end.
struct SmallFs {
    std::string dir;
    bool mounted = false;
    SmallFs(const std::string &at, const std::string &options) : dir(at)
    {
        th::make_dir(at);
        mounted = ::mount("none", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFs()
    {
        if (mounted)
            (void)::umount2(dir.c_str(), MNT_DETACH);
    }
};

// An inbound directory that fills, by its bytes or by its files, or that
// is read-only: what went before is delivered whole, what did not go is
// neither partly there nor lost (the packet file stays whole, and the
// console and the log say why), a taken name keeps its old file, and the next call,
// once there is room, delivers everything.
TEST(HostileDelivery, AnInboundDirectoryThatRefusesFilesKeepsThePacketFileAndNoPartialFile)
{
    struct Case {
        const char *what;
        const char *options;       // of the mount, once B.TXT is there
        std::vector<size_t> sizes; // of F0000.DAT ...; then B.TXT, taken
        const char *reason;        // on the console
    };
    const Case cases[] = {
        {"no room for bytes", "size=256k", {1000, 2000, 100000, 200000, 300}, "disk full"},
        {"no room for files", "nr_inodes=40", std::vector<size_t>(80, 10), "disk full"},
        {"read-only", "ro", {10, 20}, "access denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bbs b;
        SmallFs small(b / "inbound", "size=8m");
        if (!small.mounted)
            GTEST_SKIP() << "this process may not mount a file system";
        th::write_file(b / "inbound/B.TXT", "old B");
        ASSERT_EQ(::mount("none", small.dir.c_str(), "tmpfs", MS_REMOUNT, c.options), 0);
        Batch batch;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            batch.add(numbered("F", static_cast<int>(i)),
                      th::pattern_bytes(c.sizes[i], static_cast<unsigned>(i) + 1));
        batch.add("B.TXT", "new B");
        th::RunResult r = b.receive(batch.packets);
        EXPECT_EQ(r.status, 252) << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
        EXPECT_NE(th::read_file(b / "morvrcv.log").find(c.reason), std::string::npos);
        EXPECT_EQ(th::read_file(b / PKT), batch.packets) << "the packet file stays whole";
        std::map<std::string, std::string> now = contents(b / "inbound");
        EXPECT_EQ(now["B.TXT"], "old B");
        for (const auto &f : now) {
            const bool whole = f.first == "B.TXT" ||
                               (batch.expect.count(f.first) && batch.expect[f.first] == f.second);
            EXPECT_TRUE(whole) << f.first << " is not a whole delivered file";
        }
        EXPECT_LT(now.size(), batch.expect.size());

        // Room again: the next call delivers all of it.
        ASSERT_EQ(
            ::mount("none", small.dir.c_str(), "tmpfs", MS_REMOUNT, "rw,size=8m,nr_inodes=4000"),
            0);
        th::RunResult again = th::run(th::morvrcv_exe(), {PKT, ".0"}, b.dir.path());
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_EQ(contents(b / "inbound"), batch.expect);
        EXPECT_FALSE(th::exists(b / PKT));
    }
}

// While a batch waits, something that is not an ordinary file takes the
// name of one of its files (the sysop's shell, another program): it is
// never followed nor written through; the run stops with the packet file
// kept, and the next call sets that packet aside and delivers the rest.
TEST(HostileDelivery, ANameTakenByALinkOrDirectoryWhileTheBatchWaitsIsNeverWrittenThrough)
{
    struct Case {
        const char *what;
        bool directory; // else a link to a file outside the inbound directory
    };
    for (const Case &c : {Case{"a directory", true}, Case{"a link", false}}) {
        SCOPED_TRACE(c.what);
        Bbs b;
        th::make_dir(b / "inbound");
        th::write_file(b / "outside.txt", "not the receiver's");
        Batch batch = distinct_files(30);
        th::write_file(b / PKT, batch.packets);
        const std::string victim = "inbound/" + numbered("F", 12);
        long at = 0; // the link that names it
        for (const fh::Record &op : ip::receiver(b.dir.path(), {PKT, ".0"}).trace)
            if (op.kind == fh::OpKind::Link && op.path2.size() > victim.size() &&
                op.path2.compare(op.path2.size() - victim.size(), victim.size(), victim) == 0)
                at = op.n;
        ASSERT_GT(at, 0);
        th::empty_dir(b / "inbound");
        th::write_file(b / PKT, batch.packets);
        std::remove((b / "morvrcv.log").c_str());

        const std::string target = b / "outside.txt", where = b / victim;
        ip::Run run = ip::receiver(b.dir.path(), {PKT, ".0"}, fh::Plan::call_before(at, [&] {
                                       if (c.directory)
                                           th::make_dir(where);
                                       else
                                           EXPECT_EQ(::symlink(target.c_str(), where.c_str()), 0);
                                   }));
        EXPECT_EQ(th::read_file(b / "outside.txt"), "not the receiver's");
        std::map<std::string, std::string> now = contents(b / "inbound");
        for (const auto &f : now) {
            const bool whole = batch.expect.count(f.first) && batch.expect[f.first] == f.second;
            EXPECT_TRUE(whole || f.first == numbered("F", 12)) << f.first;
            EXPECT_NE(f.first.rfind(TEMP_PREFIX, 0), 0u) << "left: " << f.first;
        }
        if (!c.directory) {
            // Replaced as any file of that name: the link itself, not what it leads to.
            EXPECT_EQ(run.r.status, 0) << run.r.out;
            EXPECT_EQ(now, batch.expect);
            continue;
        }
        EXPECT_EQ(run.r.status, 252) << run.r.out;
        EXPECT_TRUE(std::filesystem::is_directory(where));
        EXPECT_EQ(th::read_file(b / PKT), batch.packets);
        th::RunResult again = th::run(th::morvrcv_exe(), {PKT, ".0"}, b.dir.path());
        EXPECT_EQ(again.status, 251) << again.out;
        batch.expect.erase(numbered("F", 12));
        now = contents(b / "inbound");
        now.erase(numbered("F", 12));
        EXPECT_EQ(now, batch.expect);
        EXPECT_EQ(th::read_file(b / "morv0001.bad"), th::packet(numbered("F", 12), "file 12"));
    }
}

// ---- Runs at the same time -----------------------------------------------------

// Two receivers started by hand at once, each on a packet file of its own
// BBS, both delivering into one directory (each BBS's inbound/ is a link
// to it) the same names: both succeed, every name holds one of the two
// files whole, and neither leaves a temporary name or its mark.
TEST(HostileDelivery, TwoReceiversIntoOneDirectoryAtOnceLeaveOnlyWholeFiles)
{
    th::TempDir shared;
    Bbs one, two;
    ASSERT_EQ(::symlink(shared.path().c_str(), (one / "inbound").c_str()), 0);
    ASSERT_EQ(::symlink(shared.path().c_str(), (two / "inbound").c_str()), 0);
    th::write_file(shared / "F0000.DAT", "before both");
    const int count = 2500;
    std::string packets[2];
    for (int i = 0; i < count; ++i)
        for (int k = 0; k < 2; ++k)
            packets[k] += th::packet(numbered("F", i % 1300),
                                     "run " + std::to_string(k) + " file " + std::to_string(i));
    th::write_file(one / PKT, packets[0]);
    th::write_file(two / PKT, packets[1]);
    th::Child a = th::start(th::morvrcv_exe(), {PKT, ".0"}, one.dir.path());
    th::Child c = th::start(th::morvrcv_exe(), {PKT, ".0"}, two.dir.path());
    th::RunResult ra = th::finish(a), rc = th::finish(c);
    EXPECT_EQ(ra.status, 0) << ra.out;
    EXPECT_EQ(rc.status, 0) << rc.out;
    std::map<std::string, std::string> now = contents(shared.path());
    EXPECT_EQ(now.size(), 1300u);
    for (const auto &f : now) {
        EXPECT_NE(f.first.rfind(TEMP_PREFIX, 0), 0u) << "left: " << f.first;
        // A file of its name from either run, whole.
        const int i = std::stoi(f.first.substr(1, 4));
        bool whole = false;
        for (int k = 0; k < 2; ++k)
            for (int j = i; j < count; j += 1300)
                whole =
                    whole || f.second == "run " + std::to_string(k) + " file " + std::to_string(j);
        EXPECT_TRUE(whole) << f.first << ": " << f.second;
    }
}

#endif

} // namespace
