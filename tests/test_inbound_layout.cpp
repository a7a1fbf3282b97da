// Where the receiver may write: set-aside files beside the packet file that
// never block a delivery and never grow without bound, and an inbound
// directory that never holds the files of the network software or the BBS.
// Real runs of morvrcv and morvutil check in scratch BBS directories, and
// in-process runs on the fault host for what the disk refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "inprocess.h"

namespace {

namespace fs = std::filesystem;

// The path is relative because each run starts in the scratch BBS's own directory, and this same
// spelling goes into the expected log lines. A change here therefore moves the file, the
// receiver's argument and the expected messages together.
const char PKT[] = "net/temp59.net";

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Gives back the matching lines themselves, so a test can require exactly one occurrence; has()
// would also accept a message that was logged twice.
std::vector<std::string> lines_with(const std::string &log, const std::string &part)
{
    std::vector<std::string> found;
    for (const std::string &line : th::log_lines(log))
        if (has(line, part))
            found.push_back(line);
    return found;
}

// A packet cut short, as a broken transfer leaves it: damage, set aside up
// to the next packet.
std::string torn_packet(const std::string &fn)
{
    // The packet carries 1000 data bytes, so keeping the first 373 leaves its beginning readable
    // and its data short. The receiver can still say who sent it: the expected drop line names the
    // damage as "from 1@2".
    return th::packet(fn, th::pattern_bytes(1000)).substr(0, 373);
}

// Pads to four digits, so 1 gives morv0001.bad and 9999 gives morv9999.bad, 12 characters that fit
// the buffer with their final NUL. With 10000 the name would grow to 13 characters, and
// setaside_files() would not count it.
std::string morv_name(int n)
{
    char name[16];
    std::snprintf(name, sizeof name, "morv%04d.bad", n);
    return name;
}

// A scratch BBS: the inbound directory inbound/, one network in net/
// (record .0 of data/networks.dat, line 3 of morvsnd.cfg) and a second
// network's record .1 in ice/; the packet file arrives as net/temp59.net.
struct Bbs {
    th::TempDir dir;
    Bbs()
    {
        cfg("inbound/\r\nspool/\r\nnet/\r\n");
        th::make_dir(dir / "inbound");
        th::make_dir(dir / "spool");
        th::make_dir(dir / "ice");
        th::write_file(dir / "net/callout.net", "@1\r\n");
        th::write_file(dir / "data/networks.dat",
                       th::networks_dat_records({{"WWIVnet", 1, "net/"}, {"IceNET", 3, "ice/"}}));
    }
    void cfg(const std::string &text) const { th::write_file(dir / "morvsnd.cfg", text); }
    std::string operator/(const std::string &rel) const { return dir / rel; }
    // Writes the packet file afresh, then runs the receiver for record .0 with the scratch BBS as
    // working directory, which is what lets the relative paths in the configuration resolve there.
    th::RunResult receive(const std::string &packets) const
    {
        th::write_file(dir / PKT, packets);
        return th::run(th::morvrcv_exe(), {PKT, ".0"}, dir.path());
    }
    th::RunResult check() const { return th::run(th::morvutil_exe(), {"check"}, dir.path()); }
    std::string log() const { return th::read_file(dir / "morvrcv.log"); }
    // Counts a name only if it has the form morv, four characters, .bad, so both morv0001.bad and
    // morv000a.bad qualify. The names keep the order list_dir() gives, and the cap test compares
    // two such lists directly.
    std::vector<std::string> setaside_files() const
    {
        std::vector<std::string> names;
        for (const std::string &n : th::list_dir(dir / "net"))
            if (n.size() == 12 && n.compare(0, 4, "morv") == 0 && n.compare(8, 4, ".bad") == 0)
                names.push_back(n);
        return names;
    }
};

// ---- Set-aside files -------------------------------------------------------

TEST(SetAsideNames, AllDecimalNamesTakenTheDamageGoesToANewNameAndTheRestIsDelivered)
{
    Bbs bbs;
    // Takes every name from morv0001.bad to morv9999.bad. The files are empty, so they use up
    // names without coming near the cap on bytes.
    for (int n = 1; n <= 9999; ++n)
        th::write_file(bbs / ("net/" + morv_name(n)), "");
    const std::string a = th::packet("A.DAT", "alpha");
    const std::string bad = torn_packet("B.DAT");
    const std::string c = th::packet("C.DAT", "charlie");

    th::RunResult r = bbs.receive(a + bad + c);

    // Status 251 goes with a run that set something aside and finished with the packet file. The
    // other tests here expect 249 when stretches were dropped, 252 when the packet file is kept,
    // and 254 when the configuration is refused.
    EXPECT_EQ(r.status, 251) << r.out;
    EXPECT_EQ(th::read_file(bbs / "inbound/A.DAT"), "alpha");
    EXPECT_EQ(th::read_file(bbs / "inbound/C.DAT"), "charlie");
    EXPECT_FALSE(th::exists(bbs / "inbound/B.DAT"));
    // After the decimal names come names with a letter, counted in base 36: the value 10 is
    // written 000a.
    EXPECT_EQ(th::read_file(bbs / "net/morv000a.bad"), bad) << "the first name past morv9999.bad";
    EXPECT_EQ(bbs.setaside_files().size(), 10000u);
    EXPECT_TRUE(th::read_file(bbs / "net/morv0001.bad").empty()) << "an earlier file was changed";
    EXPECT_FALSE(th::exists(bbs / PKT)) << "everything in it was delivered or set aside";
    std::string log = bbs.log();
    // The damage starts right behind the first packet, so its offset is the size of that packet.
    EXPECT_TRUE(has(log, "Set aside " + std::to_string(bad.size()) + " bytes of " + PKT +
                             " from offset " + std::to_string(a.size()) +
                             " in net/morv000a.bad\r\n"))
        << log;
    EXPECT_TRUE(has(log, "** Done, 1 set aside in net/morv000a.bad ! **")) << log;
}

// Beyond the cap (by bytes: one sparse file as big as the cap; by count:
// as many empty files as the cap allows) what cannot be delivered is
// dropped, each stretch named in the log and on the console, and the good
// packets are delivered; morvutil check shows the cap reached and the drops.
TEST(SetAsideCap, BeyondItUndeliverablePacketsAreDroppedAndNamedAndTheRestDelivered)
{
    struct Case {
        const char *name;
        void (*fill)(const Bbs &);
    };
    const Case cases[] = {
        {"bytes",
         [](const Bbs &b) {
             // resize_file needs an existing file, hence the empty one first. It then sets the
             // length to 256 * 1024 * 1024 = 268435456, exactly the cap in the messages, without
             // writing that much data.
             th::write_file(b / "net/morv0001.bad", "");
             fs::resize_file(b / "net/morv0001.bad", 256LL * 1024 * 1024);
         }},
        {"files",
         [](const Bbs &b) {
             for (int n = 1; n <= 9999; ++n)
                 th::write_file(b / ("net/" + morv_name(n)), "");
             const char sym[] = "0123456789abcdefghijklmnopqrstuvwxyz";
             int made = 9999;
             // The digits of i in base 36 form the last three characters, and i starts at 10
             // because that is the first value with a letter: 10 gives morv000a. The 9999 decimal
             // names are already there, so 10001 names with a letter bring the total to 20000.
             for (int i = 10; made < 20000; ++i) {
                 std::string name = "morv0";
                 name += sym[(i / 36 / 36) % 36];
                 name += sym[(i / 36) % 36];
                 name += sym[i % 36];
                 // Skips values whose digits are all decimal, such as 36, which gives morv0010:
                 // that file exists already, and counting it again would leave the directory short
                 // of the cap. The search starts at position 4 because the letters of "morv"
                 // itself would otherwise always match.
                 if (name.find_first_of("abcdefghijklmnopqrstuvwxyz", 4) == std::string::npos)
                     continue;
                 th::write_file(b / ("net/" + name + ".bad"), "");
                 ++made;
             }
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bbs bbs;
        k.fill(bbs);
        // Taken after filling and before the run, so the later comparison shows both a new
        // set-aside file and one that went missing.
        std::vector<std::string> before = bbs.setaside_files();
        const std::string a = th::packet("A.DAT", "alpha");
        const std::string bad = torn_packet("B.DAT");
        // This packet is whole, but CON is a device name on Windows and cannot be delivered as a
        // file. It covers the second kind of undeliverable packet, whose drop line gives name and
        // data length instead of "damaged".
        const std::string con = th::packet("CON", "device");
        const std::string c = th::packet("C.DAT", "charlie");

        th::RunResult r = bbs.receive(a + bad + con + c);

        EXPECT_EQ(r.status, 249) << r.out;
        EXPECT_EQ(th::read_file(bbs / "inbound/A.DAT"), "alpha");
        EXPECT_EQ(th::read_file(bbs / "inbound/C.DAT"), "charlie");
        EXPECT_EQ(bbs.setaside_files(), before) << "a set-aside file beyond the cap";
        EXPECT_FALSE(th::exists(bbs / PKT));
        std::string log = bbs.log();
        // Stops before the figures, because what the directory holds differs between the two
        // cases: one is full by bytes, the other by files.
        const std::string cap = "the set-aside files of net/ hold ";
        const std::string dropped_bad = "Dropped " + std::to_string(bad.size()) + " bytes of " +
                                        PKT + " from offset " + std::to_string(a.size()) +
                                        " (damaged, from 1@2): " + cap;
        // The size in front is that of the whole packet, while "6 bytes" is the length of its
        // data, "device". Its offset counts the torn packet too: the two stretches touch, yet each
        // must get a line of its own.
        const std::string dropped_con =
            "Dropped " + std::to_string(con.size()) + " bytes of " + PKT + " from offset " +
            std::to_string(a.size() + bad.size()) + " (CON, 6 bytes, from 1@2): " + cap;
        for (const std::string &line : {dropped_bad, dropped_con}) {
            EXPECT_EQ(lines_with(log, line).size(), 1u) << line << "\nin:\n" << log;
            EXPECT_TRUE(has(r.out, line)) << "not on the console: " << line << "\n" << r.out;
        }
        EXPECT_TRUE(has(log, "at most 20000 files and 268435456 bytes !")) << log;
        EXPECT_TRUE(has(log, "** Done, 2 dropped ! **")) << log;

        // The check runs in the same directory after the receiver, so it sees both the full
        // set-aside directory and the log with the two drops.
        th::RunResult chk = bbs.check();
        EXPECT_EQ(chk.status, 1) << chk.out;
        EXPECT_TRUE(has(chk.out, "  - network 1: the set-aside files of net/ are at their cap "
                                 "(at most 20000 files and 268435456 bytes)"))
            << chk.out;
        EXPECT_TRUE(has(chk.out, "morvrcv.log: 2 stretch(es) dropped at the set-aside files' cap"))
            << chk.out;
        EXPECT_TRUE(has(chk.out, "  " + dropped_con)) << chk.out;
    }
}

TEST(SetAsideCap, BelowItCheckShowsWhatTheSetAsideFilesHoldAndFindsNoFault)
{
    Bbs bbs;
    // Ten bytes here and five in the next file make the 15 bytes that the check must report for 2
    // files.
    th::write_file(bbs / "net/morv0001.bad", "0123456789");
    th::write_file(bbs / "net/morv0002.bad", "01234");
    th::RunResult chk = bbs.check();
    EXPECT_TRUE(has(chk.out, "    set-aside files (morv*.bad): 2, 15 bytes (at most 20000 files "
                             "and 268435456 bytes)\n"))
        << chk.out;
    EXPECT_FALSE(has(chk.out, "at their cap")) << chk.out;
    EXPECT_FALSE(has(chk.out, "dropped")) << chk.out;
}

// The first write of a set-aside that the disk refuses, wherever it lands:
// taking the name, making the file that becomes it, or writing into it.
TEST(SetAsideFaults, ASetAsideThatCannotBeWrittenStillDeliversTheGoodPackets)
{
    const std::string a = th::packet("A.DAT", "alpha");
    const std::string bad = torn_packet("B.DAT");
    const std::string c = th::packet("C.DAT", "charlie");
    const std::string packets = a + bad + c;
    // Ends before the reason for the failure, so the same text serves for the two cases in which a
    // file cannot be opened.
    const std::string setting = "Couldn't set aside " + std::to_string(bad.size()) + " bytes of " +
                                PKT + " from offset " + std::to_string(a.size());
    struct Case {
        const char *name;
        // Picks the operation to fail out of a recorded run. The lambdas below capture nothing, so
        // they convert to this plain function pointer.
        bool (*is)(const fh::Record &);
        std::string line; // in the log and on the console
    };
    const Case cases[] = {
        {"the name",
         [](const fh::Record &r) {
             return r.kind == fh::OpKind::Open && has(r.path, "morv0001.bad");
         },
         setting},
        {"its temporary file",
         [](const fh::Record &r) {
             // The temporary file has a name starting with a dot in net/. Paths in the trace use
             // the host's separators, so the pattern is converted first, and names with .lck are
             // excluded so that opening one is not mistaken for making the temporary file.
             return r.kind == fh::OpKind::Open && has(r.path, th::host_seps("net/.")) &&
                    !has(r.path, ".lck");
         },
         setting},
        {"its bytes",
         [](const fh::Record &r) { return ip::is_write(r) && has(r.path, th::host_seps("net/.")); },
         "Couldn't make net/morv0001.bad safe on disk: disk full"},
    };
    // Records each operation of a run without faults. The number of an operation found here is
    // reused to place the fault, which works only while both runs start from the same files and
    // take the same steps up to that point.
    std::vector<fh::Record> trace;
    {
        Bbs count;
        th::write_file(count / PKT, packets);
        ip::Run run = ip::receiver(count.dir.path(), {PKT, ".0"});
        // Stops the test at once, since the trace is of use only if this run really reached the
        // set-aside.
        ASSERT_EQ(run.r.status, 251) << run.r.out;
        trace = run.trace;
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto op = std::find_if(trace.begin(), trace.end(), k.is);
        // Must be an assertion that ends the test, because op->n is read below and end() must not
        // be dereferenced.
        ASSERT_NE(op, trace.end());
        Bbs bbs;
        th::write_file(bbs / PKT, packets);

        ip::Run run =
            ip::receiver(bbs.dir.path(), {PKT, ".0"}, fh::Plan::fail(op->n, host::Error::NoSpace));

        EXPECT_EQ(run.r.status, 252) << run.r.out;
        EXPECT_EQ(th::read_file(bbs / "inbound/A.DAT"), "alpha");
        EXPECT_EQ(th::read_file(bbs / "inbound/C.DAT"), "charlie") << "the packet after the damage";
        // The file keeps all its bytes, including the packets already delivered, not just the
        // damaged stretch.
        EXPECT_EQ(th::read_file(bbs / PKT), packets) << "the damage is only in the packet file";
        EXPECT_TRUE(bbs.setaside_files().empty());
        EXPECT_TRUE(has(bbs.log(), k.line)) << bbs.log();
        EXPECT_TRUE(has(run.r.out, k.line)) << run.r.out;
        EXPECT_TRUE(has(run.r.out, "net/temp59.net is kept for the next call")) << run.r.out;

        // The same directory is used again, now without a fault. The damage lands in morv0001.bad,
        // so the failed attempt neither used up that name nor left anything that blocks the next
        // call.
        ip::Run again = ip::receiver(bbs.dir.path(), {PKT, ".0"});
        EXPECT_EQ(again.r.status, 251) << again.r.out;
        EXPECT_EQ(th::read_file(bbs / "net/morv0001.bad"), bad);
        EXPECT_FALSE(th::exists(bbs / PKT));
    }
}

// ---- The inbound directory -------------------------------------------------

TEST(InboundLayout, ANetworkDirectoryAsInboundDirectoryIsRefusedAndThePacketFileKept)
{
    struct Case {
        const char *name;
        std::string cfg;
        // The words that describe the clashing directory; the receiver's refusal and the check's
        // report must both contain them.
        std::string which;
    };
    const Case cases[] = {
        {"a network of morvsnd.cfg", "third/\r\nspool/\r\nnet/\r\nthird/\r\n",
         "the directory of network 2 (line 4 of morvsnd.cfg)"},
        {"a record of data/networks.dat", "ice/\r\nspool/\r\nnet/\r\n",
         "the directory of network .1 of data/networks.dat"},
        {"spelled through ./", "./net/\r\nspool/\r\nnet/\r\n",
         "the directory of network 1 (line 3 of morvsnd.cfg)"},
        {"spelled in another case", "NET/\r\nspool/\r\nnet/\r\n",
         "the directory of network 1 (line 3 of morvsnd.cfg)"},
        {"only the receiver's line", "ice\r\n", "the directory of network .1 of data/networks.dat"},
        {"the data directory", "data/\r\nspool/\r\nnet/\r\n", "the data directory data/"},
    };
    // Each name is one the network software uses itself, so a delivery into any of these
    // directories would replace or plant such a file. The "@9" differs from the "@1" and "@3"
    // already there, so an overwritten callout.net would show.
    const std::string packets = th::packet("CALLOUT.NET", "@9\r\n") + th::packet("P59.NET", "x") +
                                th::packet("MORVSND.REC", "r") +
                                th::packet("NETWORKS.DAT", "forged");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Bbs bbs;
        // Made for every case, so that the refusal cannot come from a missing directory.
        th::make_dir(bbs / "third");
        bbs.cfg(k.cfg);
        th::write_file(bbs / "ice/callout.net", "@3\r\n");
        const std::string networks = th::read_file(bbs / "data/networks.dat");

        th::RunResult r = bbs.receive(packets);

        EXPECT_EQ(r.status, 254) << r.out;
        // The refusal comes before any packet is consumed, so the whole file is still there once
        // the configuration is corrected.
        EXPECT_EQ(th::read_file(bbs / PKT), packets);
        EXPECT_EQ(th::read_file(bbs / "net/callout.net"), "@1\r\n");
        EXPECT_EQ(th::read_file(bbs / "ice/callout.net"), "@3\r\n");
        EXPECT_EQ(th::read_file(bbs / "data/networks.dat"), networks);
        // These two names do not exist beforehand, so their mere presence would prove a write.
        // callout.net does exist, which is why it is compared by content above.
        for (const char *dir : {"net", "ice", "third"})
            for (const char *name : {"P59.NET", "MORVSND.REC"})
                EXPECT_FALSE(th::exists(bbs / (std::string(dir) + "/" + name))) << dir << name;
        // The log and the console share this sentence but end it differently: the log adds
        // "Terminating !" and CRLF, the console only a newline.
        const std::string why = "morvsnd.cfg refused: line 1 names " + k.which +
                                ", where the network software keeps its files !";
        EXPECT_TRUE(has(bbs.log(), why + "  Terminating !\r\n")) << bbs.log();
        EXPECT_TRUE(has(r.out, why + "\n")) << r.out;

        if (k.cfg.find("spool") == std::string::npos)
            continue; // check wants the sender's lines too
        th::RunResult chk = bbs.check();
        EXPECT_EQ(chk.status, 1) << chk.out;
        EXPECT_TRUE(has(chk.out, "(line 1) is " + k.which +
                                     ", where the network software keeps its files: morvrcv "
                                     "refuses it (status 254)"))
            << chk.out;
    }
}

// With line 1 empty the main directory is the inbound directory: a carried
// file never replaces the BBS's or the network software's files, nor any
// program; each such packet is set aside, and the others are delivered.
TEST(InboundLayout, TheMainDirectoryAsInboundNeverTakesTheBbssOrTheNetworkSoftwaresFiles)
{
    Bbs bbs;
    bbs.cfg("\r\nspool/\r\nnet/\r\n");
    // Mixes fixed names, the .NET files and program extensions, in upper and lower case, because
    // the refusal must not depend on how the sender spelled the name.
    std::vector<std::string> refused = {"config.dat", "CONFIG.JSON", "wwiv.ini",    "P59.NET",
                                        "EPROGS.NET", "CALLOUT.NET", "MORVSND.REC", "BBS.EXE",
                                        "RUN.BAT",    "start.sh",    "go.cmd",      "tool.com"};
    for (const std::string &name : refused)
        th::write_file(bbs / name, "the BBS's own " + name);
#ifndef _WIN32
    // A program without an extension, as the BBS's programs on POSIX are.
    th::write_file(bbs / "network", "#!/bin/sh\n");
    // With no extension to go by, the execute permission is what marks this file as a program. The
    // option adds that bit and leaves the other permissions as they are.
    fs::permissions(bbs / "network", fs::perms::owner_exec, fs::perm_options::add);
    refused.push_back("network");
#endif
    th::write_file(bbs / "NOTES.TXT", "an older game file");
    // The refused packets lie in one unbroken row between two deliverable ones. aside collects
    // exactly their bytes in the same order, to be compared with the set-aside file.
    std::string packets = th::packet("GAME.DAT", "game");
    std::string aside;
    for (const std::string &name : refused) {
        std::string p = th::packet(name, "from afar");
        packets += p;
        aside += p;
    }
    packets += th::packet("NOTES.TXT", "newer");

    th::RunResult r = bbs.receive(packets);

    EXPECT_EQ(r.status, 251) << r.out;
    EXPECT_EQ(th::read_file(bbs / "GAME.DAT"), "game");
    EXPECT_EQ(th::read_file(bbs / "NOTES.TXT"), "newer") << "an ordinary file is still replaced";
    std::string log = bbs.log();
    for (const std::string &name : refused) {
        SCOPED_TRACE(name);
        // The content written before the run must be unchanged; "network" holds a script line
        // instead of the common text, so it is compared separately.
        EXPECT_EQ(th::read_file(bbs / name),
                  name == "network" ? "#!/bin/sh\n" : "the BBS's own " + name);
        EXPECT_TRUE(has(log, "Couldn't create " + name +
                                 ": it is a file of the BBS or the "
                                 "network software in the main directory "
                                 "- packet set aside !\r\n"))
            << log;
    }
    // Neighbouring refused packets go into a single set-aside file, byte for byte, although the
    // log names each of them on its own line.
    EXPECT_EQ(th::read_file(bbs / "net/morv0001.bad"), aside);
    EXPECT_FALSE(th::exists(bbs / PKT));

    th::RunResult chk = bbs.check();
    EXPECT_TRUE(has(chk.out, "    warning: the inbound directory is the BBS main directory: "
                             "other systems write into it"))
        << chk.out;
    // Here the main directory only earns a warning, unlike the network and data directories in the
    // test above, which are refused with status 254.
    EXPECT_FALSE(has(chk.out, "refuses it")) << chk.out;
}

} // namespace
