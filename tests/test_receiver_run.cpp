// Runs of the real morvrcv, started the way the inbound processor starts it:
// in a scratch BBS main directory holding morvsnd.cfg, data/networks.dat and
// an arrived packet file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "compat.h"
#include "harness.h"
#include "held_lock.h"
#include "inprocess.h"
#include "workloads.h"

namespace {

const char PKT[] = "temp59.net";
const std::string EXEC = "Executing MORVRCV 3.0\n";
const std::string DONE = "** Done ! **\n\n";
const std::string USAGE_HINT =
    "Usage: morvrcv [--quiet] PACKETFILE .N (morvrcv --help says more)\n";

std::string console_processing(const std::string &net = "WWIVnet", const std::string &pkt = PKT)
{
    return EXEC + "MORVRCV is processing " + net + " packet " + pkt + "\n";
}

// The console's closing line of a run that unpacked the packet file `pkt`:
// `more` says what was set aside or dropped, `status` ends it unless 0.
std::string summary(int received, const std::string &pkt = PKT, const std::string &more = "",
                    int status = 0)
{
    return "morvrcv: received " + std::to_string(received) + " file(s) from " + pkt + more +
           (status ? " (status " + std::to_string(status) + ")" : "") + " - see morvrcv.log\n";
}

// The closing line of a run that stopped with `status`, the packet file left.
std::string stopped(int received, int status, const std::string &pkt = PKT)
{
    return summary(received, pkt, ", then stopped: " + pkt + " is left for the next call", status);
}

std::string reason(const std::string &why)
{
    return "  reason: " + why + "\n";
}

std::string processing(const std::string &net = "WWIVnet", const std::string &pkt = PKT)
{
    return "Processing " + net + " packet " + pkt + "\n";
}

// The log line of a packet header with the builder's default systems.
std::string packet_to(uint64_t length)
{
    return "Packet to 1@1, from 1@2, " + std::to_string(length) + " bytes\n";
}

std::string received(const std::string &name)
{
    return "Received " + name + "\n";
}

// The log line of a stretch of `n` bytes at `offset` set aside in `file`.
std::string aside(uint64_t n, uint64_t offset, const std::string &file = "morv0001.bad",
                  const std::string &pkt = PKT)
{
    return "Set aside " + std::to_string(n) + " bytes of " + pkt + " from offset " +
           std::to_string(offset) + " in " + file + "\n";
}

// The log line naming a packet made out in a stretch set aside: `how` is
// "whole", "not whole" or "records disagree"; and the line for a header
// whose file record is cut off.
std::string held(const std::string &name, int64_t size, uint64_t offset, const std::string &how)
{
    return "  it held " + name + ", " + std::to_string(size) + " bytes, from 1@2, at offset " +
           std::to_string(offset) + " (" + how + ")\n";
}
std::string header_held(uint64_t offset)
{
    return "  it held a packet header, from 1@2, at offset " + std::to_string(offset) +
           " (file record cut off)\n";
}

// What a path holds: absent, a directory, a symbolic link, or a file's bytes.
std::string state(const std::string &path)
{
    std::error_code ec;
    std::filesystem::file_status st = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(st))
        return "<absent>";
    if (std::filesystem::is_directory(st))
        return "<directory>";
    if (std::filesystem::is_symlink(st))
        return "<link>";
    return "file:" + th::read_file(path);
}

// The closing line of a run that set `count` stretches aside in `file`.
std::string done_aside(int count, const std::string &file = "morv0001.bad")
{
    return "** Done, " + std::to_string(count) + " set aside in " + file + " ! **\n\n";
}

// The two log lines of a whole packet of `size` bytes.
std::string unpacked(const std::string &name, uint64_t size)
{
    return packet_to(size + 49) + received(name);
}

// A packet whose file record says `size` and whose header says `length`,
// followed by `payload` (which need not match either).
std::string raw_packet(const std::string &fn, int32_t size, uint32_t length,
                       const std::string &payload)
{
    th::NetHeader h;
    h.length = length;
    return th::net_header_bytes(h) + th::morvpkt_bytes(fn, size) + payload;
}

// The banner a run at `t` writes, `offset` seconds east of the zone runs
// are in (UTC on POSIX).
std::string banner_at(time_t t, long offset)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t local = t + offset;
    struct tm tm = th::run_tm(local);
    char buf[100];
    std::snprintf(buf, sizeof buf,
                  "** Incomming morv packet at %02d:%02d:%02d on %s %s %d, %d **\r\n", tm.tm_hour,
                  tm.tm_min, tm.tm_sec, days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
                  tm.tm_year + 1900);
    return buf;
}

class Receiver : public ::testing::Test {
  protected:
    th::TempDir bbs;
    time_t t0 = 0, t1 = 0;

    void SetUp() override
    {
        config("inbound/\r\n");
        th::write_file(bbs / "data/networks.dat",
                       th::networks_dat({"WWIVnet", "IceNET", "FidoNet"}));
        th::make_dir(bbs / "inbound");
    }

    void config(const std::string &text) { th::write_file(bbs / "morvsnd.cfg", text); }

    // Empties the main directory and sets it up anew, for the next case of a table.
    void reset()
    {
        for (const std::string &name : th::list_dir(bbs.path())) {
            std::error_code ec;
            std::filesystem::path p = bbs / name;
            for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
            std::filesystem::remove_all(p, ec);
        }
        SetUp();
    }

    th::RunResult run(const std::vector<std::string> &args, int64_t fsize_limit = -1,
                      const std::vector<std::string> &env = {})
    {
        t0 = std::time(nullptr);
        th::RunResult r = th::run(th::morvrcv_exe(), args, bbs.path(), env, fsize_limit);
        t1 = std::time(nullptr);
        EXPECT_EQ(r.signal, 0) << "morvrcv was killed";
        return r;
    }

    // Writes the packet file temp59.net and runs the receiver on network 0.
    th::RunResult receive(const std::string &packets, int64_t fsize_limit = -1)
    {
        th::write_file(bbs / PKT, packets);
        return run({PKT, ".0"}, fsize_limit);
    }

    // The inbound processor's next call: it appends one more packet to the
    // packet file (a fresh one when the last run consumed it) and starts
    // the receiver on it.
    th::RunResult append_and_run(const std::string &packet, const std::string &pkt = PKT)
    {
        std::string before = th::read_file(bbs / pkt);
        th::write_file(bbs / pkt, before + packet);
        return run({pkt, ".0"});
    }

    std::string inbound_file(const std::string &name)
    {
        return th::read_file(bbs / ("inbound/" + name));
    }
    std::vector<std::string> inbound() { return th::list_dir(bbs / "inbound"); }
    // What a run that consumed the packet file must have left: this run's
    // log lines between "Processing" and the closing line, the inbound
    // directory's files, and `stretches` stretches set aside in
    // morv0001.bad, holding `aside_bytes`.
    void expect_left(const std::string &lines, int stretches,
                     const std::map<std::string, std::string> &delivered,
                     const std::string &aside_bytes)
    {
        EXPECT_EQ(this_run(),
                  th::crlf(processing() + lines + (stretches ? done_aside(stretches) : DONE)));
        std::map<std::string, std::string> got;
        for (const std::string &name : inbound())
            got[name] = inbound_file(name);
        EXPECT_TRUE(got == delivered) << "the inbound directory holds other files";
        const std::string bad = stretches ? "file:" + aside_bytes : "<absent>";
        EXPECT_TRUE(state(bbs / "morv0001.bad") == bad) << "the bytes set aside";
        EXPECT_FALSE(th::exists(bbs / PKT)) << "the packet file is consumed";
    }

    // This run's part of the run log: the log must hold `before` (earlier
    // runs), then a banner showing the clock during the run, then what is
    // returned (CR LF line ends as on disk).
    std::string this_run(const std::string &log_name = "morvrcv.log",
                         const std::string &before = "", long offset = 0)
    {
        std::string log = th::read_file(bbs / log_name);
        if (log.compare(0, before.size(), before) != 0) {
            ADD_FAILURE() << "the log lost what earlier runs wrote:\n" << log;
            return log;
        }
        std::string rest = log.substr(before.size());
        size_t eol = rest.find("\r\n");
        if (eol == std::string::npos) {
            ADD_FAILURE() << "no banner line in the log:\n" << rest;
            return rest;
        }
        std::string banner = rest.substr(0, eol + 2);
        static const std::regex form(
            R"(\*\* Incomming morv packet at \d\d:\d\d:\d\d on )"
            R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
            R"([1-9]\d?, \d{4} \*\*\r\n)");
        EXPECT_TRUE(std::regex_match(banner, form)) << "banner: " << banner;
        bool at_run_time = false;
        for (time_t t = t0; t <= t1; ++t)
            at_run_time = at_run_time || banner == banner_at(t, offset);
        EXPECT_TRUE(at_run_time) << "banner " << banner << " does not show the time of the run ("
                                 << banner_at(t0, offset) << ")";
        return rest.substr(eol + 2);
    }
};

// ---- Main path -----------------------------------------------------------------

TEST_F(Receiver, UnpacksEveryPacketIntoTheInboundDirectoryAndConsumesThePacketFile)
{
    th::write_file(bbs / "morvrcv.log", "** earlier run **\r\n\r\n");
    th::write_file(bbs / "inbound/A.TXT", "an older and longer A.TXT"); // replaced whole
    th::write_file(bbs / "inbound/OTHER.DAT", "not carried");
    const std::string b = th::pattern_bytes(1000);
    th::write_file(bbs / "wwivnet/temp59.net",
                   th::packet("A.TXT", "hello") + th::packet("B.DAT", b));

    th::RunResult r = run({"wwivnet/temp59.net", ".0"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console_processing("WWIVnet", "wwivnet/temp59.net") +
                         summary(2, "wwivnet/temp59.net"));
    EXPECT_EQ(this_run("morvrcv.log", "** earlier run **\r\n\r\n"),
              th::crlf(processing("WWIVnet", "wwivnet/temp59.net") + unpacked("A.TXT", 5) +
                       unpacked("B.DAT", 1000) + DONE));
    EXPECT_EQ(inbound(), (std::vector<std::string>{"A.TXT", "B.DAT", "OTHER.DAT"}));
    EXPECT_EQ(inbound_file("A.TXT"), "hello");
    EXPECT_EQ(inbound_file("B.DAT"), b);
    EXPECT_EQ(inbound_file("OTHER.DAT"), "not carried");
    EXPECT_FALSE(th::exists(bbs / "wwivnet/temp59.net")) << "the packet file is consumed";
}

TEST_F(Receiver, WithoutBothArgumentsAsksForTheInboundProcessorAndLeavesTheLogAlone)
{
    const std::vector<std::vector<std::string>> calls = {{}, {PKT}};
    for (const auto &args : calls) {
        SCOPED_TRACE(args.size());
        th::RunResult r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, EXEC + "MORVRCV should be called by network2.exe\n" + USAGE_HINT);
        EXPECT_FALSE(th::exists(bbs / "morvrcv.log"));

        th::write_file(bbs / "morvrcv.log", "kept\r\n");
        r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(th::read_file(bbs / "morvrcv.log"), "kept\r\n");
        std::remove((bbs / "morvrcv.log").c_str());
    }
}

TEST_F(Receiver, HelpAndVersionTouchNothing)
{
    const std::string packets = th::packet("A.TXT", "alpha");
    th::write_file(bbs / PKT, packets);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start; // the console begins with it
    };
    const std::string title = "morvrcv 3.0 - unpacks the league game's packets from the WWIV "
                              "network\n\nUsage: morvrcv [--quiet] PACKETFILE .N\n";
    const Case cases[] = {
        {{"--help"}, 0, title},
        {{"-h"}, 0, title},
        {{"-?"}, 0, title},
        {{"/?"}, 0, title},
        {{"--version"}, 0, "morvrcv 3.0\n"},
        {{"-V"}, 0, "morvrcv 3.0\n"},
        // Any other single argument is a call without the network number.
        {{"--frob"}, 255, EXEC + "MORVRCV should be called by network2.exe\n" + USAGE_HINT},
        {{"--quiet"}, 255, "MORVRCV should be called by network2.exe\n" + USAGE_HINT},
        {{"-q", PKT}, 255, "MORVRCV should be called by network2.exe\n" + USAGE_HINT},
    };
    std::vector<std::string> tree = th::list_dir(bbs.path());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        th::RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.compare(0, c.out_start.size(), c.out_start), 0) << r.out;
        EXPECT_EQ(th::list_dir(bbs.path()), tree);
        EXPECT_EQ(th::read_file(bbs / PKT), packets);
        EXPECT_TRUE(inbound().empty());
    }
    const std::string help = run({"--help"}).out;
    for (const char *said : {"--quiet", "--version", "morvrcv(8)", "/usr/share/doc/morv/"})
        EXPECT_NE(help.find(said), std::string::npos) << said << " not in\n" << help;
}

// Nothing the receiver opens can make it wait: a named pipe (or any file
// that is not an ordinary one) where it expects a file is a file it cannot
// open, and the run ends at once with that failure's status.
TEST_F(Receiver, NamedPipesAreNeverOpenedAsFiles)
{
#ifdef _WIN32
    GTEST_SKIP() << "named pipes in the file system (mkfifo) are POSIX only";
#else
    struct Case {
        const char *path;
        int status;
    };
    const Case cases[] = {
        {"morvrcv.log", 250}, {"morvsnd.cfg", 254}, {"data/networks.dat", 254}, {PKT, 253}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        reset();
        const std::string packets = th::packet("A.TXT", "alpha");
        th::write_file(bbs / PKT, packets);
        std::remove((bbs / c.path).c_str());
        ASSERT_EQ(mkfifo((bbs / c.path).c_str(), 0644), 0);
        th::RunResult r = run({PKT, ".0"});
        EXPECT_EQ(r.signal, 0) << "the run hung";
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(inbound().empty());
        if (std::string(c.path) != PKT) {
            EXPECT_EQ(th::read_file(bbs / PKT), packets);
        }
    }
#endif
}

// The packet file given as a symbolic link is read through, and neither the
// link nor the file it names is removed: the sysop must see to it.
TEST_F(Receiver, PacketFileThatIsALinkIsReadButNeverRemoved)
{
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links: Windows lets only the privileged make them";
#else
    const std::string packets = th::packet("A.TXT", "alpha");
    th::write_file(bbs / "real.pkt", packets);
    ASSERT_EQ(symlink("real.pkt", (bbs / PKT).c_str()), 0);
    th::RunResult r = run({PKT, ".0"});
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(this_run(),
              th::crlf(processing() + unpacked("A.TXT", 5) +
                       "temp59.net is not an ordinary file: not removed !  Terminating !\n\n"));
    EXPECT_EQ(inbound_file("A.TXT"), "alpha");
    EXPECT_EQ(state(bbs / PKT), "<link>");
    EXPECT_EQ(th::read_file(bbs / "real.pkt"), packets);
#endif
}

TEST_F(Receiver, MissingConfigurationEndsTheRunWithStatus254)
{
    std::remove((bbs / "morvsnd.cfg").c_str());
    const std::string pkt = th::packet("A.TXT", "x");
    th::RunResult r = receive(pkt);
    EXPECT_EQ(r.status, 254);
    const std::string why = reason("no such file or directory");
    EXPECT_EQ(r.out, EXEC + "morvsnd.cfg not found.  Terminating...\n" + why + stopped(0, 254));
    EXPECT_EQ(this_run(), th::crlf("morvsnd.cfg not found.  Terminating...\n" + why + "\n"));
    EXPECT_EQ(th::read_file(bbs / PKT), pkt);
    EXPECT_TRUE(inbound().empty());
}

TEST_F(Receiver, BannerShowsTheLocalTimeOfTheHostZone)
{
#ifdef _WIN32
    GTEST_SKIP()
        << "the zone is given by TZ: Windows programs take theirs from the system's settings";
#endif
    th::write_file(bbs / PKT, "");
    th::RunResult r = run({PKT, ".0"}, -1, {"TZ=XYZ-3"}); // three hours east of UTC
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run("morvrcv.log", "", 3 * 3600), th::crlf(processing() + DONE));
}

// ---- Network number and network data file ---------------------------------------

TEST_F(Receiver, NetworkNumberIsTheTextAfterTheFirstCharacter)
{
    std::vector<std::string> names;
    for (int i = 0; i <= 655; ++i)
        names.push_back("NET" + std::to_string(i));
    th::write_file(bbs / "data/networks.dat", th::networks_dat(names));
    struct Case {
        const char *arg;
        int net; // -1: no record is available
    };
    const Case cases[] = {
        {".0", 0},
        {".", 0},
        {"x", 0},
        {"", 0},
        {".abc", 0},
        {".2", 2},
        {"#2", 2},
        {"12", 2},
        {". \t7", 7},
        {".+7", 7},
        {".-0", 0},
        {".007", 7},
        {".7x9", 7},
        {".655", 655},
        {".656", -1},
        {".-1", -1},
        {".-655", -1},
        {".65536", -1},
        {".65543", -1},
        {".4294967303", -1},
        {".99999999999999999999", -1},
        {".0000000000000000000000001", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("argument \"") + c.arg + "\"");
        th::write_file(bbs / PKT, "");
        std::remove((bbs / "morvrcv.log").c_str());
        th::RunResult r = run({PKT, c.arg});
        if (c.net >= 0) {
            std::string name = "NET" + std::to_string(c.net);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, console_processing(name) + summary(0));
            EXPECT_EQ(this_run(), th::crlf(processing(name) + DONE));
        } else {
            const std::string why = reason("the network number in \"" + std::string(c.arg) +
                                           "\" lies outside 0 to 655");
            EXPECT_EQ(r.status, 254);
            EXPECT_EQ(r.out,
                      EXEC + "\nUnable to open network data file !\n" + why + stopped(0, 254));
            EXPECT_EQ(this_run(),
                      th::crlf("Unable to open network data file - terminating !\n" + why + "\n"));
            EXPECT_TRUE(th::exists(bbs / PKT)) << "the packet file stays after a failure";
        }
    }
}

TEST_F(Receiver, NetworkRecordMustBeWhollyInTheDataFile)
{
    const std::string three = th::networks_dat({"WWIVnet", "IceNET", "FidoNet"});
    std::string long_name(100, '\0');
    long_name.replace(1, 16, "ABCDEFGHIJKLMNOP"); // no NUL in the field
    long_name.replace(17, 3, "DIR");
    struct Case {
        const char *what;
        bool present;
        std::string dat;
        const char *arg;
        const char *name; // nullptr: no record
        const char *why;  // and the reason given for it
    };
    const Case cases[] = {
        {"last record", true, three, ".2", "FidoNet", ""},
        {"one beyond the end", true, three, ".3", nullptr,
         "record 3 of data/networks.dat is not there: the file holds 3 record(s)"},
        {"record cut short", true, three.substr(0, 250), ".2", nullptr,
         "record 2 of data/networks.dat is not there: the file holds 2 record(s) and 50 byte(s) "
         "of one more"},
        {"record before the cut", true, three.substr(0, 250), ".1", "IceNET", ""},
        {"empty file", true, "", ".0", nullptr,
         "record 0 of data/networks.dat is not there: the file holds 0 record(s)"},
        {"no file", false, "", ".0", nullptr, "data/networks.dat is missing"},
        {"name fills its field", true, long_name, ".0", "ABCDEFGHIJKLMNOP", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((bbs / "data/networks.dat").c_str());
        if (c.present)
            th::write_file(bbs / "data/networks.dat", c.dat);
        th::write_file(bbs / PKT, "");
        std::remove((bbs / "morvrcv.log").c_str());
        th::RunResult r = run({PKT, c.arg});
        if (c.name) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, console_processing(c.name) + summary(0));
            EXPECT_EQ(this_run(), th::crlf(processing(c.name) + DONE));
        } else {
            EXPECT_EQ(r.status, 254);
            EXPECT_EQ(r.out, EXEC + "\nUnable to open network data file !\n" + reason(c.why) +
                                 stopped(0, 254));
            EXPECT_EQ(this_run(), th::crlf("Unable to open network data file - terminating !\n" +
                                           reason(c.why) + "\n"));
        }
    }
}

// ---- Packet file ---------------------------------------------------------------------

TEST_F(Receiver, PacketFileThatCannotBeOpenedEndsTheRunWithStatus253)
{
    th::make_dir(bbs / "adir.net");
    const std::pair<std::string, std::string> cases[] = {
        {"nothere.net", "no such file or directory"}, {"adir.net", "not an ordinary file"}};
    for (const auto &[name, why] : cases) {
        SCOPED_TRACE(name);
        std::remove((bbs / "morvrcv.log").c_str());
        th::RunResult r = run({name, ".0"});
        const std::string failed = "Couldn't read " + name + " !  Terminating !\n" + reason(why);
        EXPECT_EQ(r.status, 253);
        EXPECT_EQ(r.out, console_processing("WWIVnet", name) + failed + stopped(0, 253, name));
        EXPECT_EQ(this_run(), th::crlf(processing("WWIVnet", name) + failed + "\n"));
    }
    EXPECT_TRUE(inbound().empty());
}

TEST_F(Receiver, PayloadsOfEverySizeKeepThePacketBoundaries)
{
    const size_t sizes[] = {0, 1, 511, 512, 513, 1024, 1025, 65536 + 7, 5 * 1024 * 1024 + 3};
    std::string packets, lines;
    std::vector<std::string> names;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        std::string name = "S" + std::to_string(sizes[i]) + ".DAT";
        if (name.size() > 12)
            name = "BIG" + std::to_string(i) + ".DAT";
        packets += th::packet(name, th::pattern_bytes(sizes[i], static_cast<unsigned>(i + 1)));
        lines += unpacked(name, sizes[i]);
        names.push_back(name);
    }
    packets += th::packet("NEXT.TXT", "after them all");
    lines += unpacked("NEXT.TXT", 14);

    th::RunResult r = receive(packets);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(), th::crlf(processing() + lines + DONE));
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string got = inbound_file(names[i]);
        EXPECT_EQ(got.size(), sizes[i]);
        EXPECT_TRUE(got == th::pattern_bytes(sizes[i], static_cast<unsigned>(i + 1)));
    }
    EXPECT_EQ(inbound_file("NEXT.TXT"), "after them all");
}

TEST_F(Receiver, HeaderNumbersAreLoggedUnsigned)
{
    th::NetHeader h;
    h.tosys = 65535;
    h.touser = 40000;
    h.fromsys = 32768;
    h.fromuser = 65534;
    th::NetHeader big; // size 2^31 - 1: length is above the signed 32-bit range
    big.length = 2147483696u;
    std::string packets = th::packet("A.TXT", "hello", h) + th::net_header_bytes(big) +
                          th::morvpkt_bytes("HUGE.DAT", 2147483647);
    th::RunResult r = receive(packets);
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(this_run(),
              th::crlf(processing() + "Packet to 40000@65535, from 65534@32768, 54 bytes\n" +
                       received("A.TXT") + "Packet to 1@1, from 1@2, 2147483696 bytes\n" +
                       "Packet of HUGE.DAT is cut short: 2147483647 of 2147483647 bytes missing"
                       " - not delivered !\n" +
                       aside(73, 78) + held("HUGE.DAT", 2147483647, 78, "not whole") +
                       done_aside(1)));
    EXPECT_EQ(inbound(), std::vector<std::string>{"A.TXT"});
}

// ---- Names -------------------------------------------------------------------------------

TEST_F(Receiver, CarriedFileIsCreatedUnderItsBareName)
{
    struct Case {
        std::string fn; // the 13 bytes of the field, zero-padded
        const char *bare;
    };
    const Case cases[] = {
        {"C:\\G\\A.DAT", "A.DAT"},
        {"D:FILE.TXT", "FILE.TXT"},
        {"dir/sub/X.Y", "X.Y"},
        {"a\\b/c:D.E", "D.E"},
        {"../EVIL.TXT", "EVIL.TXT"},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKL"}, // no NUL in the first 12 bytes
        {"C:\\GAME\\Z.DAT", "Z.DA"},       // 13 bytes: the 13th is not part of it
        {std::string("N.TXT\0JUNK", 10), "N.TXT"},
    };
    std::string packets, lines;
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        packets += th::packet(c.fn, std::string("content of ") + c.bare);
        lines += unpacked(c.bare, 11 + std::string(c.bare).size());
        expected.push_back(c.bare);
    }
    th::RunResult r = receive(packets);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(), th::crlf(processing() + lines + DONE));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(inbound(), expected);
    for (const Case &c : cases)
        EXPECT_EQ(inbound_file(c.bare), std::string("content of ") + c.bare);
    EXPECT_EQ(th::list_dir(bbs.path()),
              (std::vector<std::string>{"data", "inbound", "morvrcv.log", "morvsnd.cfg"}));
}

TEST_F(Receiver, SameNameTwiceLeavesTheLaterFile)
{
    const std::string packets = th::packet("A.TXT", "first and longer") + th::packet("B.TXT", "b") +
                                th::packet("A.TXT", "second") + th::packet("c.txt", "lower") +
                                th::packet("C.TXT", "upper");
    th::RunResult r = receive(packets);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(),
              th::crlf(processing() + unpacked("A.TXT", 16) + unpacked("B.TXT", 1) +
                       unpacked("A.TXT", 6) + unpacked("c.txt", 5) + unpacked("C.TXT", 5) + DONE));
    EXPECT_EQ(inbound(), (std::vector<std::string>{"A.TXT", "B.TXT", "c.txt"}));
    EXPECT_EQ(inbound_file("A.TXT"), "second");
    EXPECT_EQ(inbound_file("c.txt"), "upper");
}

// Another program makes the carried file's name, as given or in another
// case, after the receiver found it free and before it names its file:
// the received file still replaces it, and the directory holds one name.
// Alone, or after a full batch whose names the receiver made itself.
TEST_F(Receiver, ANameMadeMeanwhileByAnotherProgramIsReplaced)
{
    for (int before : {0, 1100}) {
        std::string packets, lines;
        std::vector<std::string> others;
        for (int i = 0; i < before; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "F%04d.DAT", i);
            packets += th::packet(name, "v");
            lines += unpacked(name, 1);
            others.push_back(name);
        }
        packets += th::packet("A.TXT", "alpha");
        lines += unpacked("A.TXT", 5);
        long at = 0; // the write of A.TXT, the last carried file: its name is checked
        {
            reset();
            th::write_file(bbs / PKT, packets);
            ip::Run count = ip::receiver(bbs.path(), {PKT, ".0"});
            ASSERT_EQ(count.r.status, 0) << count.r.out;
            for (const fh::Record &op : count.trace)
                if (ip::is_write(op) &&
                    (op.path.find(th::host_seps("/inbound/.morvrcv-")) != std::string::npos ||
                     op.path.find(th::host_seps("/inbound/") + fh::UNNAMED_NAME) !=
                         std::string::npos))
                    at = op.n;
            ASSERT_GT(at, 0);
        }
        for (const char *made : {"A.TXT", "a.txt"}) {
            SCOPED_TRACE(std::to_string(before) + " files before, " + made);
            reset();
            th::write_file(bbs / PKT, packets);
            const std::string rel = std::string("inbound/") + made;
            auto make = [&](const ip::Files &f) { f.write(rel, "made meanwhile"); };
            t0 = std::time(nullptr);
            th::RunResult r = ip::receiver(bbs.path(), {PKT, ".0"},
                                           fh::Plan::call_before(at, ip::beside(bbs.path(), make)))
                                  .r;
            t1 = std::time(nullptr);
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(this_run(), th::crlf(processing() + lines + DONE));
            std::vector<std::string> expected = others;
            expected.push_back(made);
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(inbound(), expected);
            EXPECT_EQ(inbound_file(made), "alpha");
        }
    }
}

#ifdef __linux__
// Where the host makes unnamed files, a new name enters the inbound
// directory once, by its link: no temporary name is made. A name already
// taken is replaced by a rename, as the whole file or not at all.
TEST_F(Receiver, ANewFileEntersTheInboundDirectoryOnceAndATakenNameIsReplacedWhole)
{
    th::write_file(bbs / "inbound/B.TXT", "old");
    th::write_file(bbs / PKT, th::packet("A.TXT", "alpha") + th::packet("B.TXT", "beta"));
    ip::Run run = ip::receiver(bbs.path(), {PKT, ".0"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    std::vector<std::string> named; // each name made in the inbound directory, as it was made
    for (const fh::Record &op : run.trace) {
        const bool makes = op.kind == fh::OpKind::Link || op.kind == fh::OpKind::Rename;
        if (makes && op.status.ok() && op.path2.find("/inbound/") != std::string::npos)
            named.push_back(fh::kind_name(op.kind) + std::string(" ") +
                            op.path2.substr(op.path2.rfind('/') + 1));
        EXPECT_FALSE(op.kind == fh::OpKind::Open &&
                     op.path.find("/inbound/.morvrcv-") != std::string::npos &&
                     op.path.find(".lck") == std::string::npos)
            << "a temporary file made: " << fh::describe(op);
    }
    ASSERT_EQ(named.size(), 3u) << testing::PrintToString(named);
    EXPECT_EQ(named[0], "link A.TXT");
    EXPECT_EQ(named[1].rfind("link .morvrcv-", 0), 0u) << named[1];
    EXPECT_EQ(named[2], "rename B.TXT");
    EXPECT_EQ(inbound(), (std::vector<std::string>{"A.TXT", "B.TXT"}));
    EXPECT_EQ(inbound_file("B.TXT"), "beta");
}
#endif

// A host that makes no unnamed files (Windows) delivers under hidden
// temporary names, renamed into place, with no link.
TEST(ReceiverDelivery, WithoutUnnamedFilesEachFileIsRenamedFromAHiddenName)
{
    fi::Scratch s(fi::Scratch::Where::Memory);
    s.memory().refuse_unnamed();
    fi::ReceiverBbs b =
        fi::make_receiver_bbs(s.root(), fi::standard_receiver_sizes(), false, s.tree());
    ip::Run run = s.receiver({b.packet_arg, ".0"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    fi::ReceiverState st = fi::check_receiver(b);
    EXPECT_TRUE(st.problems.empty()) << testing::PrintToString(st.problems);
    EXPECT_TRUE(st.all_delivered);
    size_t renamed = 0;
    for (const fh::Record &op : run.trace) {
        EXPECT_NE(op.kind, fh::OpKind::Link) << fh::describe(op);
        if (op.kind == fh::OpKind::Rename && op.path.find(".morvrcv-") != std::string::npos)
            ++renamed;
    }
    EXPECT_EQ(renamed, b.packets.size());
}

// Renames `from` to `to`, a name that differs from it only in case. On
// Windows, through a third name: Wine keeps the old case of a name renamed
// to itself in another case.
int rename_case(const std::string &from, const std::string &to)
{
#ifdef _WIN32
    const std::string step = to + ".case";
    int r = ::rename(from.c_str(), step.c_str());
    return r != 0 ? r : ::rename(step.c_str(), to.c_str());
#else
    return ::rename(from.c_str(), to.c_str());
#endif
}

TEST_F(Receiver, NamesAreMatchedWithoutRegardToCase)
{
    // A BBS directory as it came over from DOS: everything in upper case.
    ASSERT_EQ(rename_case(bbs / "morvsnd.cfg", bbs / "MORVSND.CFG"), 0);
    ASSERT_EQ(rename_case(bbs / "data", bbs / "DATA"), 0);
    ASSERT_EQ(rename_case(bbs / "DATA/networks.dat", bbs / "DATA/NETWORKS.DAT"), 0);
    ASSERT_EQ(rename_case(bbs / "inbound", bbs / "INBOUND"), 0);
    th::write_file(bbs / "MORVRCV.LOG", "earlier\r\n");
    th::write_file(bbs / "INBOUND/Foo.Txt", "the old Foo, longer than the new one");
    th::write_file(bbs / "Temp59.Net",
                   th::packet("FOO.TXT", "new Foo") + th::packet("Bar.txt", "bar"));

    th::RunResult r = run({"TEMP59.NET", ".1"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console_processing("IceNET", "TEMP59.NET") + summary(2, "TEMP59.NET"));
    EXPECT_EQ(this_run("MORVRCV.LOG", "earlier\r\n"),
              th::crlf(processing("IceNET", "TEMP59.NET") + unpacked("FOO.TXT", 7) +
                       unpacked("Bar.txt", 3) + DONE));
    EXPECT_EQ(th::list_dir(bbs.path()),
              (std::vector<std::string>{"DATA", "INBOUND", "MORVRCV.LOG", "MORVSND.CFG"}));
    EXPECT_EQ(th::list_dir(bbs / "INBOUND"), (std::vector<std::string>{"Bar.txt", "Foo.Txt"}));
    EXPECT_EQ(th::read_file(bbs / "INBOUND/Foo.Txt"), "new Foo");
}

// ---- Configuration --------------------------------------------------------------------

TEST_F(Receiver, Line1OfTheConfigurationIsTheInboundDirectory)
{
    th::make_dir(bbs / "other");
    struct Case {
        std::string cfg;
        std::string dir; // where the carried file lands, "" for the main directory
    };
    const Case cases[] = {
        {"", ""},
        {"\r\n", ""},
        {"\x1Ainbound/\r\n", ""},
        {"\r\ninbound/\r\n", ""},
        {"inbound", "inbound"},
        {"inbound\r\nother/\r\n", "inbound"},
        {"inbound/", "inbound"},
        {"INBOUND/\r\n", "inbound"},
        {bbs.path() + "/other/\r\n", "other"},
        {"\xEF\xBB\xBFinbound/\r\n", "inbound"}, // the byte-order mark of a UTF-8 editor
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("morvsnd.cfg \"" + c.cfg + "\"");
        config(c.cfg);
        th::RunResult r = receive(th::packet("A.TXT", c.cfg));
        EXPECT_EQ(r.status, 0);
        const std::string path = c.dir.empty() ? bbs / "A.TXT" : bbs / (c.dir + "/A.TXT");
        EXPECT_TRUE(th::exists(path));
        EXPECT_EQ(th::read_file(path), c.cfg);
        std::remove(path.c_str());
    }
    EXPECT_TRUE(inbound().empty());
    EXPECT_TRUE(th::list_dir(bbs / "other").empty());
}

// A line 1 that cannot be meant would unpack into another directory than
// the sysop meant: the run ends before the packet file is touched.
TEST_F(Receiver, Line1ThatCannotBeMeantIsRefused)
{
    const std::string d70(70, 'd');
    th::make_dir(bbs / d70.substr(0, 59));
    struct Case {
        std::string cfg;
        std::string why;
    };
    std::vector<Case> cases = {
        {d70 + "\r\n", "line 1 holds 70 characters; a line holds at most 58"},
        {"#inbound/\r\n", "line 1 begins with '#'; morvsnd.cfg holds no comments"},
        {"inbound/AUX/\r\n", "line 1 holds AUX, which names no directory"},
        {"inbound/ \r\n", "line 1 ends with a blank: \"inbound/ \" (remove it)"},
        {"inbound/\t\r\n", "line 1 ends with a tab: \"inbound/\\t\" (remove it)"},
    };
#ifndef _WIN32
    // A drive where the host has none: on Windows it names a real drive.
    cases.push_back(
        {"D:\\INBOUND\\\r\n", "line 1 names the drive D:, which this host does not have"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cfg);
        std::remove((bbs / "morvrcv.log").c_str());
        config(c.cfg);
        const std::string packets = th::packet("A.TXT", "alpha");
        th::RunResult r = receive(packets);
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, EXEC + "morvsnd.cfg refused: " + c.why + " !\n" + stopped(0, 254));
        EXPECT_EQ(this_run(), th::crlf("morvsnd.cfg refused: " + c.why + " !  Terminating !\n\n"));
        EXPECT_EQ(th::read_file(bbs / PKT), packets);
        EXPECT_TRUE(th::list_dir(bbs / d70.substr(0, 59)).empty());
    }
    EXPECT_TRUE(inbound().empty());
}

TEST_F(Receiver, MissingInboundDirectoryEndsTheRunWithStatus252)
{
    config("nowhere/\r\n");
    const std::string packets = th::packet("A.TXT", "abc") + th::packet("B.TXT", "def");
    th::RunResult r = receive(packets);
    EXPECT_EQ(r.status, 252);
    const std::string failed =
        "Couldn't create nowhere/A.TXT !  Terminating !\n" + reason("no such file or directory");
    EXPECT_EQ(r.out, console_processing() + failed + stopped(0, 252));
    EXPECT_EQ(this_run(), th::crlf(processing() + unpacked("A.TXT", 3) + failed + "\n"));
    EXPECT_FALSE(th::exists(bbs / "nowhere"));
    EXPECT_EQ(th::read_file(bbs / PKT), packets);
}

TEST_F(Receiver, ThousandsOfPacketsAreDeliveredAcrossBatches)
{
    const int count = 1100;
    std::string packets, lines;
    for (int i = 0; i < count; ++i) {
        char name[13];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        packets += th::packet(name, "v1 " + std::to_string(i));
        lines += unpacked(name, 3 + std::to_string(i).size());
    }
    packets += th::packet("F0000.DAT", "replaced at the end");
    lines += unpacked("F0000.DAT", 19);

    th::RunResult r = receive(packets);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(), th::crlf(processing() + lines + DONE));
    EXPECT_EQ(inbound().size(), static_cast<size_t>(count));
    EXPECT_EQ(inbound_file("F0000.DAT"), "replaced at the end");
    EXPECT_EQ(inbound_file("F0600.DAT"), "v1 600");
    EXPECT_EQ(inbound_file("F1099.DAT"), "v1 1099");
}

// ---- Damage, refused names and failures of the host --------------------------------

// Packet files as links and disks damage them. What cannot be delivered is
// set aside whole in morv0001.bad, every packet around it that is sound is
// delivered, the packet file is consumed, and the next packet the inbound
// processor appends is delivered by the next call.
TEST_F(Receiver, DamageIsSetAsideAndTheSoundPacketsAroundItAreDelivered)
{
    const std::string A = th::packet("A.TXT", "alpha"); // 78 bytes
    const std::string b1000 = th::pattern_bytes(1000);
    const std::string B = th::packet("B.TXT", b1000);   // 1073 bytes
    const std::string C = th::packet("C.TXT", "gamma"); // 78 bytes
    const std::string d2000 = th::pattern_bytes(2000, 3);
    const std::string D = th::packet("D.DAT", d2000);  // 2073 bytes
    const std::string E = th::packet("E.TXT", "echo"); // 77 bytes
    const std::string F1 = th::packet("F1.TXT", "one"), F2 = th::packet("F2.TXT", "two"),
                      F3 = th::packet("F3.TXT", "three"), F4 = th::packet("F4.TXT", "four");
    const std::string garbage = th::pattern_bytes(40, 9);
    const std::string garbage30 = th::pattern_bytes(30, 4);
    th::NetHeader flipped;
    flipped.length = 1049 ^ 0x100; // one bit of B's length
    const std::string B_flipped =
        th::net_header_bytes(flipped) + th::morvpkt_bytes("B.TXT", 1000) + b1000;
    // Packet files carried as payloads: their packets are no packets of ours.
    const std::string carrier = th::packet("OLD.NET", A + B + C); // 1302 bytes
    const std::string scores = th::packet("SCORES.DAT", "last season") + B;
    const std::string scores_carrier = th::packet("OLD.NET", scores);
    const std::string torn_scores = scores_carrier.substr(0, scores_carrier.size() - 5);
    const std::string not_followed =
        "Packet of A.TXT is not followed by a packet - not delivered !\n";
    struct Case {
        const char *what;
        std::string packets;
        std::map<std::string, std::string> delivered; // the inbound directory afterwards
        std::string aside_bytes;                      // morv0001.bad afterwards
        std::string lines; // the log between "Processing" and the closing line
        int stretches;
        std::map<std::string, std::string> before = {}; // the inbound directory before
    };
    const Case cases[] = {
        {"one byte",
         "x",
         {},
         "x",
         "temp59.net ends inside a packet header, 23 bytes missing !\n" + aside(1, 0),
         1},
        {"a header only",
         th::net_header_bytes({}),
         {},
         th::net_header_bytes({}),
         packet_to(0) + "temp59.net ends inside a file record, 49 bytes missing !\n" +
             aside(24, 0) + header_held(0),
         1},
        // Too short to tell whether A's length is right: A goes with it.
        {"torn header at the end",
         A + B.substr(0, 10),
         {},
         A + B.substr(0, 10),
         packet_to(54) + not_followed + aside(88, 0) + held("A.TXT", 5, 0, "whole"),
         1},
        {"a few bytes of garbage at the end",
         A + "xyz",
         {},
         A + "xyz",
         packet_to(54) + not_followed + aside(81, 0) + held("A.TXT", 5, 0, "whole"),
         1},
        {"three whole packets and a 23-byte tail",
         A + B + C + D.substr(0, 23),
         {{"A.TXT", "alpha"}, {"B.TXT", b1000}},
         C + D.substr(0, 23),
         unpacked("A.TXT", 5) + unpacked("B.TXT", 1000) + packet_to(54) +
             "Packet of C.TXT is not followed by a packet - not delivered !\n" + aside(101, 1151) +
             held("C.TXT", 5, 1151, "whole"),
         1},
        // A whole sender's header: the next packet, torn as it was written.
        {"torn sender's header at the end",
         A + B.substr(0, 30),
         {{"A.TXT", "alpha"}},
         B.substr(0, 30),
         unpacked("A.TXT", 5) + packet_to(1049) +
             "temp59.net ends inside a file record, 43 bytes missing !\n" + aside(30, 78) +
             header_held(78),
         1},
        {"torn payload at the end",
         A + B.substr(0, 373),
         {{"A.TXT", "alpha"}},
         B.substr(0, 373),
         unpacked("A.TXT", 5) + packet_to(1049) +
             "Packet of B.TXT is cut short: 700 of 1000 bytes missing - not delivered !\n" +
             aside(373, 78) + held("B.TXT", 1000, 78, "not whole"),
         1},
        {"torn packet followed by a whole one",
         A + B.substr(0, 373) + C,
         {{"A.TXT", "alpha"}, {"C.TXT", "gamma"}},
         B.substr(0, 373),
         unpacked("A.TXT", 5) + packet_to(1049) +
             "Packet of B.TXT is cut short: 622 of 1000 bytes missing - not delivered !\n" +
             aside(373, 78) + held("B.TXT", 1000, 78, "not whole") + unpacked("C.TXT", 5),
         1},
        // Its length reaches into the next packet's payload.
        {"torn packet followed by a larger one",
         A + B.substr(0, 373) + D,
         {{"A.TXT", "alpha"}, {"D.DAT", d2000}},
         B.substr(0, 373),
         unpacked("A.TXT", 5) + packet_to(1049) +
             "Packet of B.TXT is not followed by a packet - not delivered !\n" + aside(373, 78) +
             held("B.TXT", 1000, 78, "not whole") + unpacked("D.DAT", 2000),
         1},
        {"torn packet, then two appended",
         B.substr(0, 373) + C + D,
         {{"C.TXT", "gamma"}, {"D.DAT", d2000}},
         B.substr(0, 373),
         packet_to(1049) + "Packet of B.TXT is not followed by a packet - not delivered !\n" +
             aside(373, 0) + held("B.TXT", 1000, 0, "not whole") + unpacked("C.TXT", 5) +
             unpacked("D.DAT", 2000),
         1},
        // The packets inside the torn carrier do not run to the end of the
        // file: only the appended ones do.
        {"torn carried packet file, then two appended",
         carrier.substr(0, 300) + C + D,
         {{"C.TXT", "gamma"}, {"D.DAT", d2000}},
         carrier.substr(0, 300),
         packet_to(1278) + "Packet of OLD.NET is not followed by a packet - not delivered !\n" +
             aside(300, 0) + held("OLD.NET", 1229, 0, "not whole") + unpacked("C.TXT", 5) +
             unpacked("D.DAT", 2000),
         1},
        {"torn carried packet file holding an older SCORES.DAT",
         torn_scores,
         {{"SCORES.DAT", "this season"}},
         torn_scores,
         packet_to(1206) +
             "Packet of OLD.NET is cut short: 5 of 1157 bytes missing - not delivered !\n" +
             aside(1225, 0) + held("OLD.NET", 1157, 0, "not whole"),
         1,
         {{"SCORES.DAT", "this season"}}},
        {"length and size too long",
         A + raw_packet("B.TXT", 1010, 1059, b1000) + C,
         {{"A.TXT", "alpha"}, {"C.TXT", "gamma"}},
         raw_packet("B.TXT", 1010, 1059, b1000),
         unpacked("A.TXT", 5) + packet_to(1059) +
             "Packet of B.TXT is not followed by a packet - not delivered !\n" + aside(1073, 78) +
             held("B.TXT", 1010, 78, "not whole") + unpacked("C.TXT", 5),
         1},
        // Forwarded cut off: the network software shortened length, not size.
        {"length shortened in transit",
         A + raw_packet("B.TXT", 1000, 749, b1000.substr(0, 700)) + C,
         {{"A.TXT", "alpha"}, {"C.TXT", "gamma"}},
         raw_packet("B.TXT", 1000, 749, b1000.substr(0, 700)),
         unpacked("A.TXT", 5) + packet_to(749) +
             "Packet of B.TXT is damaged: size 1000 does not match length 749 - not delivered !\n" +
             aside(773, 78) + held("B.TXT", 1000, 78, "records disagree") + unpacked("C.TXT", 5),
         1},
        {"one bit of a length flipped",
         A + B_flipped + C,
         {{"A.TXT", "alpha"}, {"B.TXT", b1000}, {"C.TXT", "gamma"}},
         "",
         unpacked("A.TXT", 5) + packet_to(1305) +
             "Packet of B.TXT: length 1305 is damaged, its size 1000 frames it\n" +
             received("B.TXT") + unpacked("C.TXT", 5),
         0},
        {"negative size",
         A + raw_packet("B.TXT", -1, 49, "") + C,
         {{"A.TXT", "alpha"}, {"C.TXT", "gamma"}},
         raw_packet("B.TXT", -1, 49, ""),
         unpacked("A.TXT", 5) + packet_to(49) +
             "Packet of B.TXT is damaged: size -1 does not match length 49 - not delivered !\n" +
             aside(73, 78) + held("B.TXT", -1, 78, "records disagree") + unpacked("C.TXT", 5),
         1},
        // The header read at offset 0 is A's, two bytes late.
        {"damage at the start",
         "??" + A + B,
         {{"A.TXT", "alpha"}, {"B.TXT", b1000}},
         "??",
         "Packet to 1@16191, from 2@1, 3538944 bytes\n"
         "Packet of  is damaged: size 327680 does not match length 3538944 - not delivered !\n" +
             aside(2, 0) + unpacked("A.TXT", 5) + unpacked("B.TXT", 1000),
         1},
        // Nothing tells where A ends: A goes with the garbage.
        {"garbage between whole packets",
         A + garbage + C,
         {{"C.TXT", "gamma"}},
         A + garbage,
         packet_to(54) + not_followed + aside(118, 0) + held("A.TXT", 5, 0, "whole") +
             unpacked("C.TXT", 5),
         1},
        {"two stretches of garbage",
         A + garbage + C + E + garbage30 + D,
         {{"C.TXT", "gamma"}, {"D.DAT", d2000}},
         A + garbage + E + garbage30,
         packet_to(54) + not_followed + aside(118, 0) + held("A.TXT", 5, 0, "whole") +
             unpacked("C.TXT", 5) + packet_to(53) +
             "Packet of E.TXT is not followed by a packet - not delivered !\n" + aside(107, 196) +
             held("E.TXT", 4, 196, "whole") + unpacked("D.DAT", 2000),
         2},
        {"a stray byte, two packets, a torn sender's header",
         F1 + "#" + F2 + F3 + F4.substr(0, 30),
         {{"F2.TXT", "two"}, {"F3.TXT", "three"}},
         F1 + "#" + F4.substr(0, 30),
         packet_to(52) + "Packet of F1.TXT is not followed by a packet - not delivered !\n" +
             aside(77, 0) + held("F1.TXT", 3, 0, "whole") + unpacked("F2.TXT", 3) +
             unpacked("F3.TXT", 5) + packet_to(53) +
             "temp59.net ends inside a file record, 43 bytes missing !\n" + aside(30, 231) +
             header_held(231),
         2},
        {"garbage, then a packet shortened in transit",
         A + garbage + C + raw_packet("B.TXT", 1000, 749, b1000.substr(0, 700)) + D,
         {{"C.TXT", "gamma"}, {"D.DAT", d2000}},
         A + garbage + raw_packet("B.TXT", 1000, 749, b1000.substr(0, 700)),
         packet_to(54) + not_followed + aside(118, 0) + held("A.TXT", 5, 0, "whole") +
             unpacked("C.TXT", 5) + packet_to(749) +
             "Packet of B.TXT is damaged: size 1000 does not match length 749 - not delivered !\n" +
             aside(773, 196) + held("B.TXT", 1000, 196, "records disagree") +
             unpacked("D.DAT", 2000),
         2},
    };
    const std::string next = th::packet("NEXT.TXT", "the next arrival");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        for (const auto &f : c.before)
            th::write_file(bbs / ("inbound/" + f.first), f.second);
        th::RunResult r = receive(c.packets);

        EXPECT_EQ(r.status, c.stretches ? 251 : 0);
        int received_count = 0;
        for (size_t at = c.lines.find("Received "); at != std::string::npos;
             at = c.lines.find("Received ", at + 1))
            ++received_count;
        EXPECT_EQ(r.out, console_processing() +
                             (c.stretches ? summary(received_count, PKT,
                                                    ", set aside " + std::to_string(c.stretches) +
                                                        " stretch(es) in morv0001.bad",
                                                    251)
                                          : summary(received_count)));
        expect_left(c.lines, c.stretches, c.delivered, c.aside_bytes);
        const std::string bad = c.stretches ? "file:" + c.aside_bytes : "<absent>";

        std::string log_before = th::read_file(bbs / "morvrcv.log");
        th::RunResult again = append_and_run(next);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(this_run("morvrcv.log", log_before),
                  th::crlf(processing() + unpacked("NEXT.TXT", 16) + DONE));
        EXPECT_EQ(inbound_file("NEXT.TXT"), "the next arrival");
        EXPECT_TRUE(state(bbs / "morv0001.bad") == bad);
        EXPECT_FALSE(th::exists(bbs / "morv0002.bad"));
    }
}

// The checksum a sender writes in the file record: a packet whose bytes
// differ from what was sealed, in its payload, its name or its size, is
// set aside and named; a matching one is delivered whatever follows it,
// and after damage it is where packets resume. (Unsealed, a packet
// followed by garbage goes with the garbage, as the table above shows.)
TEST_F(Receiver, ASealedPacketIsDeliveredOnlyWhenItsChecksumMatches)
{
    const std::string A = th::sealed(th::packet("A.TXT", "alpha")); // 78 bytes
    const std::string b1000 = th::pattern_bytes(1000);
    const std::string B = th::sealed(th::packet("B.TXT", b1000)); // 1073 bytes
    const std::string C = th::sealed(th::packet("C.TXT", "gamma"));
    auto flipped = [](std::string bytes, size_t at, int bit) {
        char c = static_cast<char>(bytes.at(at) ^ (1 << bit));
        return bytes.replace(at, 1, 1, c);
    };
    const std::string A_payload = flipped(A, 75, 4);
    const std::string A_name = flipped(A, 24, 1); // "C.TXT"
    // Its size and length one smaller, the file ending where they say.
    const std::string A_size = flipped(flipped(flipped(A, 37, 0), 18, 0), 18, 1).substr(0, 77);
    std::string A_zero = A;
    A_zero.replace(24 + 17 + 8, 4, std::string(4, '\0'));
    const std::string garbage = th::pattern_bytes(40, 9);
    // The log's lines for a packet set aside because its checksum differs.
    auto differs = [](const std::string &name, int32_t size, uint64_t at) {
        return packet_to(static_cast<uint64_t>(size) + 49) + "Packet of " + name +
               " is damaged: its checksum does not match - not delivered !\n" +
               aside(static_cast<uint64_t>(size) + 73, at) +
               held(name, size, at, "checksum does not match");
    };
    const std::string both = unpacked("A.TXT", 5) + unpacked("B.TXT", 1000);
    const std::map<std::string, std::string> both_files = {{"A.TXT", "alpha"}, {"B.TXT", b1000}},
                                             b_only = {{"B.TXT", b1000}};
    struct Case {
        const char *what;
        std::string packets;
        std::map<std::string, std::string> delivered;
        std::string aside_bytes;
        std::string lines;
        int stretches;
    };
    const Case cases[] = {
        {"matching", A + B, both_files, "", both, 0},
        {"a payload bit flipped", A_payload + B, b_only, A_payload,
         differs("A.TXT", 5, 0) + unpacked("B.TXT", 1000), 1},
        {"a name bit flipped", B + A_name, b_only, A_name,
         unpacked("B.TXT", 1000) + differs("C.TXT", 5, 1073), 1},
        {"size and length one smaller", B + A_size, b_only, A_size,
         unpacked("B.TXT", 1000) + differs("A.TXT", 4, 1073), 1},
        {"no tag", th::packet("A.TXT", "alpha") + B, both_files, "", both, 0},
        {"the tag with a zero checksum", A_zero + B, b_only, A_zero,
         differs("A.TXT", 5, 0) + unpacked("B.TXT", 1000), 1},
        {"a whole packet, then garbage", B + A + "xyz", both_files, "xyz",
         unpacked("B.TXT", 1000) + unpacked("A.TXT", 5) +
             "temp59.net ends inside a packet header, 21 bytes missing !\n" + aside(3, 1151),
         1},
        {"damage, then a packet and garbage",
         th::packet("A.TXT", "alpha") + garbage + C + "xyz",
         {{"C.TXT", "gamma"}},
         th::packet("A.TXT", "alpha") + garbage + "xyz",
         packet_to(54) + "Packet of A.TXT is not followed by a packet - not delivered !\n" +
             aside(118, 0) + held("A.TXT", 5, 0, "whole") + unpacked("C.TXT", 5) +
             "temp59.net ends inside a packet header, 21 bytes missing !\n" + aside(3, 196),
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        th::RunResult r = receive(c.packets);
        EXPECT_EQ(r.status, c.stretches ? 251 : 0);
        expect_left(c.lines, c.stretches, c.delivered, c.aside_bytes);
    }
}

// Inside a torn packet's extent the packets from P1 stop short of the end
// of the file (at a torn sender's header); Q, which begins inside P1's
// payload and runs to the end of the file, is the packet appended behind
// the tear, and is delivered.
TEST_F(Receiver, APacketThatBeginsInsideAnEarlierOneAndRunsToTheEndIsDelivered)
{
    th::NetHeader torn_sender;
    torn_sender.length = 0xFFFF; // reaches past the end of the file
    const std::string q_payload = "12345" + th::net_header_bytes(torn_sender) + "0123456789";
    const std::string Q = th::packet("Q.DAT", q_payload);               // 112 bytes, at 156
    const std::string P1 = raw_packet("P1.DAT", 88, 137, "abcdefghij"); // ends inside Q's payload
    const std::string packets = raw_packet("T.DAT", 100000, 100049, P1 + Q); // torn at Q
    ASSERT_EQ(packets.size(), 268u);

    th::RunResult r = receive(packets);

    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(inbound(), std::vector<std::string>{"Q.DAT"});
    EXPECT_EQ(inbound_file("Q.DAT"), q_payload);
    EXPECT_TRUE(th::read_file(bbs / "morv0001.bad") == packets.substr(0, 156));
}

// A packet whose file may never take its name is set aside whole, and the
// packets behind it are delivered.
TEST_F(Receiver, PacketThatCanNeverBeDeliveredIsSetAsideAndTheRestDelivered)
{
    struct Case {
        std::string fn;
        std::string shown; // its bare name in the log
        std::string why;
        std::function<void(const th::TempDir &)> setup;
    };
    auto none = [](const th::TempDir &) {};
    std::vector<Case> cases = {
        {"", "", "the name names no file", none},
        {".", ".", "the name names no file", none},
        {"..", "..", "the name names no file", none},
        {"C:", "", "the name names no file", none},
        {"dir/", "", "the name names no file", none},
        {"a\\..", "..", "the name names no file", none},
        // hidden: the game never sees it, and temporary names live there
        {".morvrcv-1-1", ".morvrcv-1-1", "the name names no file", none},
        {"x/.PROFILE", ".PROFILE", "the name names no file", none},
        // control characters: written escaped, they cannot start a line
        {"A\nB.TXT", "A\\nB.TXT", "the name names no file", none},
        {"\r\n** Done !", "\\r\\n** Done !", "the name names no file", none},
        {"\x1b[2J", "\\x1B[2J", "the name names no file", none},
        {"DEL\x7f", "DEL\\x7F", "the name names no file", none},
        // names that some system of the league cannot hold: a device, a
        // character Windows refuses, an end Windows drops
        {"CON", "CON", "the name names no file", none},
        {"GM\\Com1.DAT", "Com1.DAT", "the name names no file", none},
        {"a|b", "a|b", "the name names no file", none},
        {"A. ", "A. ", "the name names no file", none},
        {"B.TXT", "B.TXT", "a directory has that name",
         [](const th::TempDir &d) { th::make_dir(d / "inbound/b.txt"); }},
        {"B.TXT", "B.TXT", "a read-only file has that name",
         [](const th::TempDir &d) {
             th::write_file(d / "inbound/B.TXT", "protected by the sysop");
             namespace fs = std::filesystem;
             fs::permissions(d / "inbound/B.TXT", fs::perms::owner_read | fs::perms::group_read |
                                                      fs::perms::others_read);
         }},
    };
#ifndef _WIN32
    // A symbolic link: POSIX only (Windows lets only the privileged make them).
    cases.push_back(
        {"B.TXT", "B.TXT", "something that is not an ordinary file has that name",
         [](const th::TempDir &d) { symlink("../morvsnd.cfg", (d / "inbound/B.TXT").c_str()); }});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE("fn \"" + c.fn + "\"");
        reset();
        std::string protected_before = state(bbs / "inbound/B.TXT");
        c.setup(bbs);
        std::string protected_state = state(bbs / "inbound/B.TXT");
        std::vector<std::string> after = inbound();
        after.insert(after.end(), {"A.TXT", "C.TXT"});
        std::sort(after.begin(), after.end());
        th::RunResult r = receive(th::packet("A.TXT", "first") + th::packet(c.fn, "second") +
                                  th::packet("C.TXT", "third"));
        EXPECT_EQ(r.status, 251);
        EXPECT_EQ(this_run(), th::crlf(processing() + unpacked("A.TXT", 5) + packet_to(55) +
                                       received(c.shown) + "Couldn't create inbound/" + c.shown +
                                       ": " + c.why + " - packet set aside !\n" + aside(79, 78) +
                                       unpacked("C.TXT", 5) + done_aside(1)));
        EXPECT_EQ(inbound_file("A.TXT"), "first");
        EXPECT_EQ(inbound_file("C.TXT"), "third");
        EXPECT_EQ(inbound(), after) << "nothing else is created";
        EXPECT_TRUE(th::read_file(bbs / "morv0001.bad") == th::packet(c.fn, "second"));
        EXPECT_FALSE(th::exists(bbs / PKT));
        EXPECT_EQ(state(bbs / "inbound/B.TXT"), protected_state)
            << "what holds the name is untouched";
        EXPECT_EQ(th::read_file(bbs / "morvsnd.cfg"), "inbound/\r\n");
        (void)protected_before;
    }
}

// Wherever the inbound directory is, a carried file never replaces
// morvsnd.cfg, alias.net, either run log, the packet file being read or a
// set-aside file; in an inbound directory of its own those names are
// ordinary league files.
TEST_F(Receiver, CarriedFileNeverReplacesTheSystemsOwnFiles)
{
    const char *const names[] = {"MORVSND.CFG", "alias.net",  "Morvsnd.Log",
                                 "MORVRCV.LOG", "TEMP59.NET", "MORV0001.BAD"};
    struct Case {
        const char *what;
        std::string cfg;
        std::string pkt;     // the packet file, relative to the main directory
        std::string inbound; // where carried files go
        std::vector<std::string> refused;
    };
    const Case cases[] = {
        {"inbound is the main directory",
         "\r\n",
         PKT,
         "",
         {"MORVSND.CFG", "alias.net", "Morvsnd.Log", "MORVRCV.LOG", "TEMP59.NET", "MORV0001.BAD"}},
        {"inbound holds the packet file",
         "wwivnet/\r\n",
         "wwivnet/temp59.net",
         "wwivnet/",
         {"TEMP59.NET", "MORV0001.BAD"}},
        {"inbound of its own", "inbound/\r\n", "wwivnet/temp59.net", "inbound/", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        config(c.cfg);
        th::make_dir(bbs / "wwivnet");
        th::write_file(bbs / "alias.net", "1/5,2/7\r\n");
        th::write_file(bbs / "morvsnd.log", "the sender's log\r\n");
        std::string packets;
        for (const char *name : names)
            packets += th::packet(name, std::string("from afar: ") + name);
        packets += th::packet("LEAGUE.DAT", "league");
        std::string pkt_dir = c.pkt.substr(0, c.pkt.size() - std::string(PKT).size());
        th::write_file(bbs / c.pkt, packets);
        std::map<std::string, std::string> before;
        for (const char *f : {"morvsnd.cfg", "alias.net", "morvsnd.log"})
            before[f] = th::read_file(bbs / f);

        th::RunResult r = run({c.pkt, ".0"});

        std::string lines, aside_bytes;
        uint64_t offset = 0;
        for (const char *name : names) {
            std::string p = th::packet(name, std::string("from afar: ") + name);
            std::string body = std::string("from afar: ") + name;
            bool refused = std::find(c.refused.begin(), c.refused.end(), name) != c.refused.end();
            lines += unpacked(name, body.size());
            if (refused) {
                lines += "Couldn't create " + c.inbound + name +
                         ": it is one of this system's own files - packet set aside !\n" +
                         aside(p.size(), offset, pkt_dir + "morv0001.bad", c.pkt);
                aside_bytes += p;
            } else {
                EXPECT_EQ(th::read_file(bbs / (c.inbound + name)), body) << name;
            }
            offset += p.size();
        }
        lines += unpacked("LEAGUE.DAT", 6);
        EXPECT_EQ(this_run(),
                  th::crlf(processing("WWIVnet", c.pkt) + lines +
                           (c.refused.empty() ? DONE
                                              : done_aside(static_cast<int>(c.refused.size()),
                                                           pkt_dir + "morv0001.bad"))));
        EXPECT_EQ(r.status, c.refused.empty() ? 0 : 251);
        for (const auto &f : before)
            EXPECT_EQ(th::read_file(bbs / f.first), f.second) << f.first;
        EXPECT_EQ(th::read_file(bbs / (c.inbound + "LEAGUE.DAT")), "league");
        EXPECT_TRUE(th::read_file(bbs / (pkt_dir + "morv0001.bad")) == aside_bytes);
        EXPECT_FALSE(th::exists(bbs / c.pkt)) << "the packet file is consumed";
    }
}

// A failure of the host is transient: the packet file stays exactly as it
// was (what was set aside from it goes again), and once the cause is gone
// the next call delivers everything, the packet appended meanwhile too.
TEST_F(Receiver, HostFailureKeepsThePacketFileForTheNextCall)
{
#ifdef _WIN32
    GTEST_SKIP() << "the failure is a file-size limit of the process (RLIMIT_FSIZE), which Windows "
                    "does not have; test_faults fails the host in process instead";
#else
    const std::string big = th::pattern_bytes(300000);
    struct Case {
        const char *what;
        std::string tail; // after packet A.TXT
        int64_t fsize_limit;
        std::string lines; // after A.TXT's lines
        int next_status;   // of the call after the cause is gone
    };
    const Case cases[] = {
        {"file-size limit", th::packet("B.TXT", big) + th::packet("C.TXT", "gamma"), 100000,
         unpacked("B.TXT", 300000) +
             "Couldn't write inbound/B.TXT: file too large - not delivered !  Terminating !\n\n",
         0},
        {"file-size limit after a set-aside",
         th::packet(".hidden", "x") + th::packet("B.TXT", big) + th::packet("C.TXT", "gamma"),
         100000,
         packet_to(50) + received(".hidden") +
             "Couldn't create inbound/.hidden: the name names no file - packet set aside !\n" +
             aside(74, 78) + unpacked("B.TXT", 300000) +
             "Couldn't write inbound/B.TXT: file too large - not delivered !  Terminating !\n"
             "Removed morv0001.bad again: temp59.net is kept whole\n\n",
         251},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        th::write_file(bbs / "inbound/B.TXT", "old B\n");
        const std::string packets = th::packet("A.TXT", "alpha") + c.tail;

        th::RunResult r = receive(packets, c.fsize_limit);

        EXPECT_EQ(r.status, 252);
        EXPECT_EQ(this_run(), th::crlf(processing() + unpacked("A.TXT", 5) + c.lines));
        EXPECT_EQ(inbound(), (std::vector<std::string>{"A.TXT", "B.TXT"}));
        EXPECT_EQ(inbound_file("B.TXT"), "old B\n");
        EXPECT_TRUE(th::read_file(bbs / PKT) == packets) << "the packet file must stay as it was";
        EXPECT_FALSE(th::exists(bbs / "morv0001.bad"));

        th::RunResult again = append_and_run(th::packet("NEXT.TXT", "next"));
        EXPECT_EQ(again.status, c.next_status);
        EXPECT_TRUE(inbound_file("B.TXT") == big);
        EXPECT_EQ(inbound_file("C.TXT"), "gamma");
        EXPECT_EQ(inbound_file("NEXT.TXT"), "next");
        EXPECT_FALSE(th::exists(bbs / PKT));
    }
#endif
}

TEST_F(Receiver, ASetAsideFileNeverReplacesAnEarlierOne)
{
    th::write_file(bbs / "morv0001.bad", "earlier");
    th::write_file(bbs / "MORV0002.BAD", "earlier, in upper case");
    th::RunResult r = receive(th::packet("A.TXT", "alpha") + "junk");
    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(this_run(),
              th::crlf(processing() + packet_to(54) +
                       "Packet of A.TXT is not followed by a packet - not delivered !\n" +
                       aside(82, 0, "morv0003.bad") + held("A.TXT", 5, 0, "whole") +
                       done_aside(1, "morv0003.bad")));
    EXPECT_EQ(th::read_file(bbs / "morv0001.bad"), "earlier");
    EXPECT_EQ(th::read_file(bbs / "MORV0002.BAD"), "earlier, in upper case");
    EXPECT_EQ(th::read_file(bbs / "morv0003.bad"), th::packet("A.TXT", "alpha") + "junk");
}

TEST_F(Receiver, AFullBatchBeforeATornPacketIsDelivered)
{
    const int count = 700;
    std::string packets, lines;
    for (int i = 0; i < count; ++i) {
        char name[13];
        std::snprintf(name, sizeof name, "F%04d.DAT", i);
        packets += th::packet(name, std::to_string(i));
        lines += unpacked(name, std::to_string(i).size());
    }
    const std::string torn = th::packet("LAST.DAT", "cut").substr(0, 73 + 1);
    lines += packet_to(52) +
             "Packet of LAST.DAT is cut short: 2 of 3 bytes missing - not delivered !\n" +
             aside(74, packets.size()) + held("LAST.DAT", 3, packets.size(), "not whole");
    packets += torn;

    th::RunResult r = receive(packets);

    EXPECT_EQ(r.status, 251);
    EXPECT_EQ(this_run(), th::crlf(processing() + lines + done_aside(1)));
    EXPECT_EQ(inbound().size(), static_cast<size_t>(count));
    EXPECT_EQ(inbound_file("F0699.DAT"), "699");
    EXPECT_EQ(th::read_file(bbs / "morv0001.bad"), torn);
}

// ---- Beside other programs -------------------------------------------------------------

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

// While another program holds the packet file's lock the receiver waits:
// it reads nothing before the lock is let go, then reads what the file
// holds by then, or finds it consumed.
TEST_F(Receiver, PacketFileLockedByAnotherProgramIsWaitedFor)
{
    const std::string first = th::packet("A.TXT", "alpha");
    const std::string appended = th::packet("B.TXT", "appended under the lock");
    struct Case {
        const char *what;
        bool consume; // the holder removes the file, as another receiver does
    };
    for (const Case &c :
         {Case{"the holder appends a packet", false}, Case{"the holder consumes it", true}}) {
        SCOPED_TRACE(c.what);
        reset();
        th::write_file(bbs / PKT, first);
        th::HeldLock held(bbs / PKT);
        t0 = std::time(nullptr);
        th::Child rcv = th::start(th::morvrcv_exe(), {PKT, ".0"}, bbs.path());
        ASSERT_TRUE(wait_for_text(bbs / "morvrcv.log",
                                  "Waiting for another program to let go of temp59.net"));
        EXPECT_TRUE(inbound().empty()) << "read while another held the lock";
        if (c.consume) {
            std::remove((bbs / PKT).c_str());
        } else {
            ASSERT_TRUE(held.append(appended));
        }
        held.release();
        th::RunResult r = th::finish(rcv);
        t1 = std::time(nullptr);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 0);
        if (c.consume) {
            EXPECT_EQ(
                this_run(),
                th::crlf(processing() +
                         "Waiting for another program to let go of temp59.net\n"
                         "temp59.net was unpacked by another run meanwhile: nothing left to do\n" +
                         DONE));
            EXPECT_TRUE(inbound().empty());
        } else {
            EXPECT_EQ(this_run(), th::crlf(processing() +
                                           "Waiting for another program to let go of temp59.net\n" +
                                           unpacked("A.TXT", 5) + unpacked("B.TXT", 23) + DONE));
            EXPECT_EQ(inbound_file("B.TXT"), "appended under the lock");
            EXPECT_FALSE(th::exists(bbs / PKT));
        }
    }
}

// Two receivers started together on one packet file: whichever comes
// second waits, neither fails the other, and each file arrives once, whole.
TEST_F(Receiver, TwoReceiversOnOnePacketFile)
{
    const std::string big = th::pattern_bytes(40 << 20, 5);
    const std::string packets = th::packet("BIG.DAT", big) + th::packet("SMALL.TXT", "small");
    th::write_file(bbs / PKT, packets);
    th::Child a = th::start(th::morvrcv_exe(), {PKT, ".0"}, bbs.path());
    th::Child b = th::start(th::morvrcv_exe(), {PKT, ".0"}, bbs.path());
    th::RunResult ra = th::finish(a), rb = th::finish(b);
    EXPECT_EQ(ra.signal + rb.signal, 0);
    std::string log = th::read_file(bbs / "morvrcv.log");
    // The second waited and found the file consumed; or, on a slow machine,
    // came only after the first had ended and found no file at all.
    bool waited = log.find("temp59.net was unpacked by another run meanwhile") != std::string::npos;
    bool came_late = log.find("Couldn't read temp59.net !") != std::string::npos;
    EXPECT_TRUE(waited != came_late) << log;
    EXPECT_EQ(ra.status + rb.status, waited ? 0 : 253);
    size_t received = 0;
    for (size_t at = log.find("Received BIG.DAT"); at != std::string::npos;
         at = log.find("Received BIG.DAT", at + 1))
        ++received;
    EXPECT_EQ(received, 1u) << "delivered twice:\n" << log;
    EXPECT_TRUE(inbound_file("BIG.DAT") == big);
    EXPECT_EQ(inbound_file("SMALL.TXT"), "small");
    EXPECT_EQ(inbound(), (std::vector<std::string>{"BIG.DAT", "SMALL.TXT"}));
    EXPECT_FALSE(th::exists(bbs / PKT));
}

// A program that takes no lock appends a packet while the receiver reads:
// it is read too before the packet file goes, not removed unread.
TEST_F(Receiver, BytesAppendedWithoutTheLockAreDeliveredBeforeThePacketFileGoes)
{
    const std::string packets = th::packet("A.TXT", "alpha") + th::packet("B.TXT", "beta");
    const std::string late = th::packet("LATE.TXT", "appended meanwhile");
    th::write_file(bbs / "late.pkt", late);
    // Just after the last carried file is written: the operation after the
    // last write to a temporary file.
    long at = 0;
    {
        th::write_file(bbs / PKT, packets);
        ip::Run count = ip::receiver(bbs.path(), {PKT, ".0"});
        ASSERT_EQ(count.r.status, 0);
        for (const fh::Record &op : count.trace)
            if (ip::is_write(op) &&
                (op.path.find(th::host_seps("/inbound/.morvrcv-")) != std::string::npos ||
                 op.path.find(th::host_seps("/inbound/") + fh::UNNAMED_NAME) != std::string::npos))
                at = op.n + 1;
        ASSERT_GT(at, 0);
    }
    reset();
    th::write_file(bbs / "late.pkt", late);
    th::write_file(bbs / PKT, packets);
    t0 = std::time(nullptr);
    th::RunResult r =
        ip::receiver(bbs.path(), {PKT, ".0"},
                     fh::Plan::call_before(at, ip::beside(bbs.path(),
                                                          [](const ip::Files &f) {
                                                              f.append("temp59.net",
                                                                       f.read("late.pkt"));
                                                          })))
            .r;
    t1 = std::time(nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(), th::crlf(processing() + unpacked("A.TXT", 5) + unpacked("B.TXT", 4) +
                                   std::to_string(late.size()) +
                                   " bytes were added to temp59.net during the run\n" +
                                   unpacked("LATE.TXT", 18) + DONE));
    EXPECT_EQ(inbound_file("LATE.TXT"), "appended meanwhile");
    EXPECT_FALSE(th::exists(bbs / PKT));
}

// A receiver on another packet file with the same inbound directory removes
// only the temporary files of runs that are over: a run still going holds
// its mark locked.
TEST_F(Receiver, TemporaryFilesOfARunStillGoingAreLeftAlone)
{
    th::write_file(bbs / "inbound/.morvrcv-424242-0", "half of a live run's file");
    th::HeldLock live(bbs / "inbound/.morvrcv-424242.lck");
    th::RunResult r = receive(th::packet("A.TXT", "alpha"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(), th::crlf(processing() + unpacked("A.TXT", 5) + DONE));
    EXPECT_EQ(th::read_file(bbs / "inbound/.morvrcv-424242-0"), "half of a live run's file");

    live.release(); // the run is over: its leftovers go with the next run
    std::remove((bbs / "morvrcv.log").c_str());
    r = receive(th::packet("C.TXT", "gamma"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(),
              th::crlf(processing() + "Removed 1 unfinished file(s) left by an interrupted run\n" +
                       unpacked("C.TXT", 5) + DONE));
    EXPECT_EQ(inbound(), (std::vector<std::string>{"A.TXT", "C.TXT"}));
}

// ---- Packet file consumed, run log, leftovers --------------------------------------------

TEST_F(Receiver, ReadOnlyPacketFileIsReportedAndKept)
{
    const std::string packets = th::packet("A.TXT", "abc");
    th::write_file(bbs / PKT, packets);
    ASSERT_EQ(chmod((bbs / PKT).c_str(), 0444), 0);
    th::RunResult r = run({PKT, ".0"});
    // Delivered, but left in place the packet file would deliver it all again
    // at the next call: a failure the sysop must see to.
    EXPECT_EQ(r.status, 253);
    const std::string failed = "Couldn't remove temp59.net: access denied !  Terminating !\n";
    EXPECT_EQ(r.out, console_processing() + failed + stopped(1, 253));
    EXPECT_EQ(this_run(), th::crlf(processing() + unpacked("A.TXT", 3) + failed + "\n"));
    EXPECT_EQ(th::read_file(bbs / PKT), packets);
    EXPECT_EQ(inbound_file("A.TXT"), "abc");
}

// A failure of the host is followed by the host's reason on a line of its
// own, in the log and on the console; each failure is made by the fault
// host at the first operation of its kind on its file.
TEST_F(Receiver, HostFailuresAreFollowedByTheHostsReason)
{
    struct Case {
        fh::OpKind kind;
        const char *tail; // the file, or the new name of a rename
        int status;
        std::string line;
        bool logged; // the log holds it too
    };
    const Case cases[] = {
        {fh::OpKind::Open, "/morvrcv.log", 250, "Unable to open morvrcv.log !  Terminating.",
         false},
        {fh::OpKind::Open, "/morvsnd.cfg", 254, "morvsnd.cfg not found.  Terminating...", true},
        {fh::OpKind::Open, "/temp59.net", 253, "Couldn't read temp59.net !  Terminating !", true},
        {fh::OpKind::Rename, "/inbound/A.TXT", 252,
         "Couldn't create inbound/A.TXT !  Terminating !", true},
    };
    const std::string packets = th::packet("A.TXT", "alpha");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        reset();
        th::write_file(bbs / PKT, packets);
        ip::Run count = ip::receiver(bbs.path(), {PKT, ".0"});
        long at = 0;
        const std::string tail = th::host_seps(c.tail);
        for (const fh::Record &op : count.trace) {
            // A file takes its name by a rename, or by a link where the
            // host makes unnamed files.
            const bool names = op.kind == fh::OpKind::Rename || op.kind == fh::OpKind::Link;
            const bool kind = op.kind == c.kind || (c.kind == fh::OpKind::Rename && names);
            const std::string &name = c.kind == fh::OpKind::Rename ? op.path2 : op.path;
            if (at == 0 && kind && name.size() >= tail.size() &&
                name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
                at = op.n;
        }
        ASSERT_GT(at, 0);
        reset();
        th::write_file(bbs / PKT, packets);
        th::RunResult r =
            ip::receiver(bbs.path(), {PKT, ".0"}, fh::Plan::fail(at, host::Error::Io)).r;
        const std::string said = c.line + "\n" + reason("input/output error");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("morvrcv: received 0 file(s) from temp59.net, then stopped: "
                             "temp59.net is left for the next call (status " +
                             std::to_string(c.status) + ")"),
                  std::string::npos)
            << r.out;
        if (c.logged) {
            EXPECT_NE(th::read_file(bbs / "morvrcv.log").find(th::crlf(said)), std::string::npos)
                << th::read_file(bbs / "morvrcv.log");
        }
        EXPECT_EQ(th::read_file(bbs / PKT), packets);
        EXPECT_TRUE(inbound().empty());
    }
}

// Quiet, the console shows only what did not go and the closing line, and
// nothing at all when every file went; the log is written as ever.
TEST_F(Receiver, QuietConsoleShowsOnlyWhatDidNotGo)
{
    const std::string a = th::packet("A.TXT", "alpha");
    const std::string hidden = th::packet(".HIDDEN", "names no file");
    const std::string no_dir =
        "Couldn't create nowhere/A.TXT !  Terminating !\n" + reason("no such file or directory");
    struct Case {
        const char *what;
        const char *option;
        std::string cfg; // "": none
        std::string packets;
        int status;
        std::string out;
        std::string log_end; // the end of this run's log
    };
    const Case cases[] = {
        {"all went", "--quiet", "inbound/\r\n", a + a, 0, "", DONE},
        {"all went, short option", "-q", "inbound/\r\n", a, 0, "", DONE},
        {"set aside", "--quiet", "inbound/\r\n", a + hidden, 251,
         summary(1, PKT, ", set aside 1 stretch(es) in morv0001.bad", 251), done_aside(1)},
        {"no inbound directory", "-q", "nowhere/\r\n", a, 252, no_dir + stopped(0, 252),
         no_dir + "\n"},
        {"no configuration", "--quiet", "", a, 254,
         "morvsnd.cfg not found.  Terminating...\n" + reason("no such file or directory") +
             stopped(0, 254),
         "morvsnd.cfg not found.  Terminating...\n" + reason("no such file or directory") + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        if (c.cfg.empty())
            std::remove((bbs / "morvsnd.cfg").c_str());
        else
            config(c.cfg);
        th::write_file(bbs / PKT, c.packets);
        th::RunResult r = run({c.option, PKT, ".0"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        std::string log = th::read_file(bbs / "morvrcv.log");
        const std::string end = th::crlf(c.log_end);
        EXPECT_TRUE(log.size() >= end.size() &&
                    log.compare(log.size() - end.size(), end.size(), end) == 0)
            << log;
        EXPECT_EQ(th::exists(bbs / PKT), c.status != 0 && c.status != 251);
    }
    EXPECT_EQ(inbound(), std::vector<std::string>{}); // the last case delivers nothing
}

TEST_F(Receiver, RunLogThatCannotBeOpenedEndsTheRunWithStatus250TouchingNothing)
{
    th::make_dir(bbs / "morvrcv.log");
    th::write_file(bbs / "inbound/.morvrcv-1-0", "left by an interrupted run");
    const std::string packets = th::packet("A.TXT", "abc");
    th::RunResult r = receive(packets);
    EXPECT_EQ(r.status, 250);
    EXPECT_EQ(r.out, EXEC + "Unable to open morvrcv.log !  Terminating.\n" +
                         reason("not an ordinary file") +
                         "morvrcv: received 0 file(s) from temp59.net, then stopped: temp59.net is "
                         "left for the next call (status 250); morvrcv.log could not be opened\n");
    EXPECT_EQ(inbound(), std::vector<std::string>{".morvrcv-1-0"});
    EXPECT_EQ(th::read_file(bbs / PKT), packets);
    EXPECT_TRUE(th::list_dir(bbs / "morvrcv.log").empty());
}

TEST_F(Receiver, RunLogThatCannotBeWrittenFailsTheRunAndKeepsThePacketFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "the log cannot grow by a file-size limit of the process (RLIMIT_FSIZE), which "
                    "Windows does not have";
#endif
    std::string earlier;
    while (earlier.size() < 4096)
        earlier += "** an earlier run **\r\n";
    th::write_file(bbs / "morvrcv.log", earlier);
    const std::string packets = th::packet("A.TXT", "abc");
    // The log is as large as the limit allows: not one more byte fits.
    th::RunResult r = receive(packets, static_cast<int64_t>(earlier.size()));
    EXPECT_EQ(r.status, 250);
    EXPECT_EQ(r.out, console_processing() + "Unable to write morvrcv.log: file too large !\n" +
                         stopped(1, 250));
    EXPECT_EQ(th::read_file(bbs / "morvrcv.log"), earlier);
    EXPECT_EQ(th::read_file(bbs / PKT), packets) << "a failed run leaves the packet file";
}

TEST_F(Receiver, TemporaryFilesOfAnInterruptedRunAreRemoved)
{
    th::write_file(bbs / "inbound/.morvrcv-4242-0", "partial");
    th::write_file(bbs / "inbound/.morvrcv-7-513", "");
    th::make_dir(bbs / "inbound/.morvrcv-dir");    // not a file of ours
    th::write_file(bbs / "inbound/.keep", "kept"); // another program's hidden file
    th::write_file(bbs / "inbound/MORVRCV-.TXT", "an ordinary file");
    th::RunResult r = receive(th::packet("A.TXT", "abc"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(this_run(),
              th::crlf(processing() + "Removed 2 unfinished file(s) left by an interrupted run\n" +
                       unpacked("A.TXT", 3) + DONE));
    EXPECT_EQ(inbound(),
              (std::vector<std::string>{".keep", ".morvrcv-dir", "A.TXT", "MORVRCV-.TXT"}));
}

#ifndef _WIN32
// Files wait for their batch open where the host makes unnamed files: a
// process allowed few open files commits its batch early instead of
// failing to create the next one.
TEST(ReceiverDelivery, AProcessAllowedFewOpenFilesStillDeliversEveryFile)
{
    th::TempDir d;
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), std::vector<size_t>(300, 64));
    rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit few = was;
    few.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
    ip::Run run = ip::receiver(d.path(), {b.packet_arg, ".0"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(run.r.status, 0) << run.r.out;
    fi::ReceiverState st = fi::check_receiver(b);
    EXPECT_TRUE(st.problems.empty()) << testing::PrintToString(st.problems);
    EXPECT_TRUE(st.all_delivered);
}
#endif

} // namespace
