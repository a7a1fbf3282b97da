// What the sweep spares and what it may take: subjects as DOS and Windows
// open them, headers the game is still writing, and a spool directory the
// sender cannot delete from (made so on the fault host, which binds root
// too: root deletes from a read-only directory).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dos/names.h"
#include "inprocess.h"
#include "sender_bbs.h"

namespace {

using namespace sendtest;

const std::string PAYLOAD = th::pattern_bytes(700, 7);

// Network 1 connected, A.DAT and a stray file in the spool.
void spool_with_a_dat(const Bbs &b)
{
    b.config({"net1/"});
    b.network(1, true);
    b.put("spool/A.DAT", PAYLOAD);
    b.put("spool/JUNK.TXT", "stray");
}

// "Deleting X" for each of `names`, in the order the spool lists them.
std::string deleting(const Bbs &b, const Lines &names)
{
    std::string out;
    for (const std::string &name : in_dir_order(b.at("spool"), names))
        out += "Deleting " + name + "\n";
    return out;
}

// The first operation of `kind` on a path ending in `tail` in a run without
// faults on a BBS made by `setup`; 0 when there is none.
long operation(const std::function<void(const Bbs &)> &setup, fh::OpKind kind,
               const std::string &tail)
{
    Bbs b;
    setup(b);
    std::vector<fh::Record> trace;
    b.run_with(fh::Plan{}, &trace);
    return ip::find_op(trace, kind, tail);
}

// The same, in a run on a copy of the BBS `b` as it now is.
long operation_now(const Bbs &b, fh::OpKind kind, const std::string &tail)
{
    return operation(
        [&](const Bbs &copy) {
            namespace fs = std::filesystem;
            for (const fs::directory_entry &e : fs::directory_iterator(b.dir.path()))
                fs::copy(e.path(), fs::path(copy.dir.path()) / e.path().filename(),
                         fs::copy_options::recursive);
        },
        kind, tail);
}

// The first operation of `kind` on a path ending in `tail` after operation
// `after` of `trace`; 0 when there is none.
long op_after(const std::vector<fh::Record> &trace, long after, fh::OpKind kind,
              const std::string &tail)
{
    const std::string end = th::host_seps(tail); // the trace's paths are the host's
    for (const fh::Record &r : trace)
        if (r.n > after && r.kind == kind && r.path.size() >= end.size() &&
            r.path.compare(r.path.size() - end.size(), end.size(), end) == 0)
            return r.n;
    return 0;
}

// ---- Subjects ending with blanks or dots ------------------------------------------------

// The path as Windows looks it up: the blanks and dots that end its last
// name go, one dot that ends a directory's name, and nothing else.
TEST(SweepSpares, PathIsOpenedWithoutTheBlanksAndDotsThatEndItsName)
{
    struct Case {
        const char *path, *opened;
    };
    const Case cases[] = {
        {"spool/A.DAT", "spool/A.DAT"},
        {"spool/A.DAT ", "spool/A.DAT"},
        {"SPOOL\\A.DAT.", "SPOOL\\A.DAT"},
        {"spool/A.DAT. .", "spool/A.DAT"},
        {"A.DAT .. ", "A.DAT"},
        {"c:A.DAT.", "c:A.DAT"},
        {" A.DAT", " A.DAT"},            // blanks in front stay
        {"spool./A.DAT", "spool/A.DAT"}, // a directory loses one dot
        {"a../b.\\A.DAT", "a./b\\A.DAT"},
        {"spool /A.DAT", "spool /A.DAT"},     // and keeps its blanks
        {"../spool/A.DAT", "../spool/A.DAT"}, // names of dots alone stay
        {".../A.DAT", ".../A.DAT"},
        {"spool/...", "spool/"}, // a directory, no file
        {"spool/.", "spool/"},
        {"spool/A.DAT/", "spool/A.DAT/"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos::opened_path(c.path), c.opened) << "\"" << c.path << "\"";
}

// DOS and Windows drop the blanks and dots that end a name, and a dot that
// ends a directory's: such a subject names A.DAT, both for the packet
// writer and for the sweep, which spares it while its header is kept.
TEST(SweepSpares, SubjectEndingWithBlanksOrDotsNamesTheFileDosOpens)
{
    const std::vector<std::string> subjects = {
        "spool/A.DAT", // as the game writes it
        "spool/A.DAT ", "SPOOL\\A.DAT.", "spool/A.DAT. .", "spool./A.DAT",
    };
    for (const std::string &subject : subjects) {
        for (int16_t net : {int16_t{1}, int16_t{2}}) {
            const bool sent = net == 1; // network 2 is not defined: the header is kept
            SCOPED_TRACE("'" + subject + (sent ? "', sent" : "', kept"));
            Bbs b;
            spool_with_a_dat(b);
            b.queue("A.MSG", subject, net, 5);
            std::string swept = deleting(b, sent ? Lines{"A.DAT", "JUNK.TXT"} : Lines{"JUNK.TXT"});
            Outcome o = b.run();
            std::string sending = "Sending " + subject + " to " + std::to_string(net) + "/5\n";
            EXPECT_EQ(o.r.status, 0);
            if (sent) {
                EXPECT_EQ(o.r.out,
                          START + sending + "mailname = net1/p59.net\n" + swept + summary(1, 0));
                EXPECT_TRUE(log_is(o, "Processing A.MSG\n" + sending +
                                          "Wrote to net1/p59.net, 773 bytes\n" + DONE));
                EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0,
                                        {{5, 9, "A.DAT", PAYLOAD}}, o));
                EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
            } else {
                EXPECT_EQ(o.r.out, START + sending + "Network #2 not defined !\n" +
                                       "A.MSG kept for the next run: network 2 has no directory "
                                       "in morvsnd.cfg\n" +
                                       swept + summary(0, 1));
                EXPECT_TRUE(log_is(o, "Processing A.MSG\n" + sending +
                                          "Network #2 not defined !\n" +
                                          "A.MSG kept for the next run\n" + DONE));
                EXPECT_FALSE(th::exists(b.at("net1/p59.net")));
                EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"A.DAT", "A.MSG"}));
                EXPECT_EQ(th::read_file(b.at("spool/A.DAT")), PAYLOAD);
            }
        }
    }
}

// ---- A header still being written ---------------------------------------------------------

// A.MSG names A.DAT and goes; the game is still writing B.MSG. Whatever
// B.MSG's bytes so far may grow into naming is kept, A.DAT among it, though
// its packet was just written; completed, B.MSG sends A.DAT again next run.
TEST(SweepSpares, HeaderNotWholeKeepsEveryFileItMayNameThoughAnotherSentIt)
{
    const std::string a_dat = th::fido_header("spool/A.DAT", 1, 5, 9);
    const std::string b_dat = th::fido_header("spool/B.DAT", 1, 6, 9);
    const std::string not_known =
        "B.MSG is not a whole header, and what it names is not known yet - nothing is swept\n";
    const std::string sent_only = "B.MSG is not a whole header - only the files sent are swept\n";
    struct Case {
        const char *name;
        std::string whole; // B.MSG once the game has written it
        size_t written;    // of it, when the run comes
        std::string sweep; // the sweep's log line
        bool a_dat_goes;   // the sweep takes the file sent
    };
    const Case cases[] = {
        {"subject readable as spool/A.D", a_dat, 72 + 9, not_known, false},
        {"whole subject, its end not yet written", a_dat, 72 + 11, not_known, false},
        {"100 bytes, its subject spool/A.DAT", a_dat, 100, sent_only, false},
        {"only its first bytes", a_dat, 20, not_known, false},
        // Its subject is told, and names another file: the file sent goes.
        {"100 bytes, its subject spool/B.DAT", b_dat, 100, sent_only, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        spool_with_a_dat(b);
        b.put("spool/B.DAT", "the other file");
        b.queue("A.MSG", "spool/A.DAT", 1, 5);
        b.put("spool/B.MSG", c.whole.substr(0, c.written));
        std::string log, console = START;
        for (const std::string &name : in_dir_order(b.at("spool"), {"A.MSG", "B.MSG"})) {
            log += name == "A.MSG" ? "Processing A.MSG\nSending spool/A.DAT to 1/5\n"
                                     "Wrote to net1/p59.net, 773 bytes\n"
                                   : "Processing B.MSG\nB.MSG holds " + std::to_string(c.written) +
                                         " bytes, not a whole header\n"
                                         "B.MSG kept for the next run\n";
            console += name == "A.MSG"
                           ? "Sending spool/A.DAT to 1/5\nmailname = net1/p59.net\n"
                           : "B.MSG kept for the next run: it holds " + std::to_string(c.written) +
                                 " bytes, not a whole header\n";
        }
        std::string swept = c.a_dat_goes ? "Deleting A.DAT\n" : "";
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, console + swept + summary(1, 1));
        EXPECT_TRUE(log_is(o, log + c.sweep + DONE));
        std::vector<Want> packets = {{5, 9, "A.DAT", PAYLOAD}};
        EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0, packets, o));
        // The stray file was not sent: kept while B.MSG is not whole.
        Lines left = {"B.DAT", "B.MSG", "JUNK.TXT"};
        if (!c.a_dat_goes)
            left.insert(left.begin(), "A.DAT");
        EXPECT_EQ(th::list_dir(b.at("spool")), left);

        // The game finishes B.MSG: what it names goes (again, for A.DAT).
        b.put("spool/B.MSG", c.whole + "message text");
        size_t first = th::read_file(b.at("net1/p59.net")).size();
        Outcome next = b.run();
        EXPECT_EQ(next.r.status, 0);
        const bool names_a = c.whole == a_dat;
        packets = {names_a ? Want{5, 9, "A.DAT", PAYLOAD} : Want{6, 9, "B.DAT", "the other file"}};
        EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), first, packets, next));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
}

// ---- A spool the sender cannot delete from ------------------------------------------------

// Refused before anything is sent, run after run, with the reason on the
// console and in the log: else every run sends the files again. Once the
// spool lets files go, the next run sends them once, and the file the
// refused runs tried deletions with is gone.
TEST(SweepSpares, SpoolThatCannotBeDeletedFromIsRefusedBeforeAnythingIsSent)
{
    const std::string probe = "/spool/.morvsnd.tst";
    struct Case {
        const char *name;
        fh::OpKind kind; // the first operation of the probe that fails, and every remove after it
        const char *step;
        Lines left; // the spool after the refused runs
    };
    const Case cases[] = {
        {"neither made nor deleted (read-only)",
         fh::OpKind::Open,
         "creating",
         {"A.DAT", "A.MSG", "JUNK.TXT"}},
        {"made, never deleted",
         fh::OpKind::Remove,
         "deleting",
         {".morvsnd.tst", "A.DAT", "A.MSG", "JUNK.TXT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        spool_with_a_dat(b);
        b.queue("A.MSG", "spool/A.DAT", 1, 5);
        const std::string refused = "Unable to delete in the spool directory spool/ (" +
                                    std::string(c.step) +
                                    " .morvsnd.tst: access denied) - nothing sent !";
        for (int run = 1; run <= 3; ++run) {
            SCOPED_TRACE("refused run " + std::to_string(run));
            // A run after one that made it finds it there, and deletes it first.
            long at = operation_now(b, c.kind, probe);
            ASSERT_GT(at, 0);
            fh::Plan plan = fh::Plan::fail(at, host::Error::Access);
            plan.then = fh::OpKind::Remove;
            Outcome o = b.run_with(plan);
            EXPECT_EQ(o.r.status, 247);
            EXPECT_EQ(o.r.out, START + refused + "\n" + summary(0, 1));
            EXPECT_TRUE(log_is(o, refused + " Terminating !\n\n"));
            EXPECT_FALSE(th::exists(b.at("net1/p59.net")));
            EXPECT_EQ(th::list_dir(b.at("spool")), c.left);
        }
        std::string swept = deleting(b, {"A.DAT", "JUNK.TXT"});
        Outcome o = b.run();
        EXPECT_EQ(o.r.status, 0);
        EXPECT_EQ(o.r.out, START +
                               std::string("Sending spool/A.DAT to 1/5\n"
                                           "mailname = net1/p59.net\n") +
                               swept + summary(1, 0));
        EXPECT_TRUE(
            packets_are(th::read_file(b.at("net1/p59.net")), 0, {{5, 9, "A.DAT", PAYLOAD}}, o));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
}

// A sent header that cannot be deleted would be sent again: the run says
// so and fails. The sweep tries it again; "Deleting" is said only of a
// file it deleted.
TEST(SweepSpares, SentHeaderThatCannotBeDeletedFailsTheRun)
{
    auto setup = [](const Bbs &b) {
        spool_with_a_dat(b);
        b.queue("A.MSG", "spool/A.DAT", 1, 5);
    };
    long remove_a = operation(setup, fh::OpKind::Remove, "/spool/A.MSG");
    ASSERT_GT(remove_a, 0);
    const std::string sent = "Sending spool/A.DAT to 1/5\nmailname = net1/p59.net\n"
                             "Unable to delete A.MSG: access denied\n";
    for (bool every_remove : {false, true}) {
        SCOPED_TRACE(every_remove ? "every deletion from it on fails" : "its deletion fails once");
        Bbs b;
        setup(b);
        Lines listed = in_dir_order(b.at("spool"), {"A.DAT", "A.MSG", "JUNK.TXT"});
        fh::Plan plan = fh::Plan::fail(remove_a, host::Error::Access);
        if (every_remove)
            plan.then = fh::OpKind::Remove;
        Outcome o = b.run_with(plan);
        std::string swept;
        for (const std::string &name : listed)
            swept += every_remove ? "Unable to delete " + name + ": access denied\n"
                                  : "Deleting " + name + "\n";
        EXPECT_EQ(o.r.status, 252);
        EXPECT_EQ(o.r.out, START + sent + swept + summary(1, 0));
        EXPECT_NE(o.log.find("Unable to delete A.MSG: access denied\r\n"), std::string::npos)
            << o.log;
        std::vector<Want> packets = {{5, 9, "A.DAT", PAYLOAD}};
        EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), 0, packets, o));
        if (!every_remove) {
            EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
            continue;
        }
        // Everything stayed: the next run sends A.DAT again (at least once).
        EXPECT_EQ(th::list_dir(b.at("spool")), (Lines{"A.DAT", "A.MSG", "JUNK.TXT"}));
        size_t first = th::read_file(b.at("net1/p59.net")).size();
        Outcome next = b.run();
        EXPECT_EQ(next.r.status, 0);
        EXPECT_TRUE(packets_are(th::read_file(b.at("net1/p59.net")), first, packets, next));
        EXPECT_EQ(th::list_dir(b.at("spool")), Lines{});
    }
}

// A stray file the sweep cannot delete, or whose version the host cannot
// tell, stays, and so does every file when the sweep cannot read its
// listing back; the console and the log say so with the host's reason,
// "Deleting" is said only of the file that went, and the run fails. The
// next run takes the stray file.
TEST(SweepSpares, StrayFileTheHostKeepsIsSaidAndFailsTheRun)
{
    auto setup = [](const Bbs &b) {
        spool_with_a_dat(b);
        b.queue("A.MSG", "spool/A.DAT", 1, 5);
    };
    struct Case {
        const char *name;
        fh::OpKind kind; // the sweep's first operation of this kind on `on` fails
        const char *said;
        const char *on = "/spool/JUNK.TXT";
        const char *deleted = "Deleting A.DAT\n";
        Lines left = {"JUNK.TXT"};
    };
    const Case cases[] = {
        {"its deletion fails", fh::OpKind::Remove,
         "Unable to delete JUNK.TXT: input/output error\n"},
        {"its version cannot be told", fh::OpKind::Lookup,
         "Unable to look at JUNK.TXT: input/output error - not deleted\n"},
        // The sweep's listing cannot be read back: nothing it did not read
        // is decided on, so nothing goes, not even the file sent.
        {"the listing cannot be read back", fh::OpKind::Read,
         "Unable to read back the listing of the spool directory: input/output error - the rest "
         "of it is not swept\n",
         "/.morvsnd.lst", "", Lines{"A.DAT", "JUNK.TXT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bbs b;
        setup(b);
        std::vector<fh::Record> trace;
        b.run_with(fh::Plan{}, &trace);
        // The sweep begins once the header sent is deleted.
        long at =
            op_after(trace, ip::find_op(trace, fh::OpKind::Remove, "/spool/A.MSG"), c.kind, c.on);
        ASSERT_GT(at, 0);
        Bbs failing;
        setup(failing);
        Outcome o = failing.run_with(fh::Plan::fail(at, host::Error::Io));
        EXPECT_EQ(o.r.status, 252);
        EXPECT_EQ(o.r.out, START +
                               std::string("Sending spool/A.DAT to 1/5\n"
                                           "mailname = net1/p59.net\n") +
                               c.deleted + c.said + summary(1, 0));
        EXPECT_TRUE(log_is(o, "Processing A.MSG\nSending spool/A.DAT to 1/5\n"
                              "Wrote to net1/p59.net, 773 bytes\n" +
                                  std::string(c.said) + DONE));
        EXPECT_EQ(th::list_dir(failing.at("spool")), c.left);
        // JUNK.TXT is no header: without one the sweep leaves the spool alone.
        failing.queue("B.MSG", "spool/B.DAT", 1, 5);
        failing.put("spool/B.DAT", "next");
        Outcome next = failing.run();
        EXPECT_EQ(next.r.status, 0) << next.r.out;
        EXPECT_EQ(th::list_dir(failing.at("spool")), Lines{});
    }
}

} // namespace
