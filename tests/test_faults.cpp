// I/O faults: each program runs a representative workload once to count its
// host operations (lookups, listings and seeks among them), then once for
// every operation N with operation N failing, for each of three errors, in
// this process on the fault host. After every run: nothing lost, every packet file
// whole, nothing partial in the inbound directory, a failure said in the run
// log (or on the console when the log itself failed), no crash or hang; then
// a run without faults finishes the job. The runs are in memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "inprocess.h"
#include "workloads.h"

namespace {

struct ErrorCase {
    const char *name;
    host::Error error;
    bool short_write; // a write first gets half its bytes through
};

// A full disk and a file-size limit show as a write that gets part of its
// bytes through and a next one that fails; an I/O error fails at once.
const ErrorCase ERRORS[] = {
    {"ENOSPC", host::Error::NoSpace, true},
    {"EIO", host::Error::Io, false},
    {"EFBIG", host::Error::TooBig, true},
};

fh::Plan failing(long n, const ErrorCase &e)
{
    fh::Plan p = fh::Plan::fail(n, e.error);
    p.short_write = e.short_write;
    return p;
}

void PrintTo(const ErrorCase &e, std::ostream *os)
{
    *os << e.name;
}

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

bool any_line_has(const std::vector<std::string> &lines, const std::vector<std::string> &words)
{
    for (const std::string &l : lines)
        for (const std::string &w : words)
            if (contains(l, w))
                return true;
    return false;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "    | " + l + "\n";
    return out;
}

// What was hit: the kind of the operation the fault host failed.
std::string faulted_kind(const ip::Run &run)
{
    for (const fh::Record &r : run.trace)
        if (r.mark == fh::Mark::Failed || r.mark == fh::Mark::Short)
            return std::string(r.mark == fh::Mark::Short ? "short " : "") + fh::kind_name(r.kind);
    return "none";
}

// The operation the fault host failed, in words.
std::string faulted(const ip::Run &run)
{
    for (const fh::Record &r : run.trace)
        if (r.mark == fh::Mark::Failed || r.mark == fh::Mark::Short)
            return fh::describe(r);
    return "no operation failed";
}

struct Figures {
    long operations = 0, runs = 0, failures = 0, absorbed = 0, kept_for_next_run = 0;
    std::map<std::string, long> by_kind;
    void print(const char *program, const char *error) const
    {
        std::printf("FAULT FIGURES %s %s: %ld operations, %ld runs with one failing; %ld ended "
                    "in a failure, %ld absorbed (run complete)",
                    program, error, operations, runs, failures, absorbed);
        if (kept_for_next_run)
            std::printf(", %ld of the failures went through with status 252 and kept their headers",
                        kept_for_next_run);
        std::printf("; operations hit:");
        for (const auto &k : by_kind)
            std::printf(" %s %ld", k.first.c_str(), k.second);
        std::printf("\n");
    }
};

const std::vector<std::string> SENDER_FAILURE_WORDS = {
    "Unable to",       "unable to",           "Couldn't",   "not a whole header", "No alias found",
    "packet not sent", "invalid morvsnd.cfg", "Terminating"};

class SenderFaults : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SenderFaults, EveryOperationFailingKeepsEveryFile)
{
    const ErrorCase &e = GetParam();
    fi::Scratch d(fi::Scratch::Where::Memory);
    long total;
    {
        fi::make_sender_bbs(d.root(), fi::standard_sender_sizes(), d.tree());
        ip::Run count = d.sender();
        ASSERT_EQ(count.r.status, 0) << count.r.out;
        total = static_cast<long>(count.trace.size());
        ASSERT_GT(total, 50);
    }
    Figures fig;
    fig.operations = total;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("morvsnd, operation " + std::to_string(n) + " fails with " + e.name);
        d.fresh();
        fi::SenderBbs b = fi::make_sender_bbs(d.root(), fi::standard_sender_sizes(), d.tree());
        ip::Run run = d.sender(failing(n, e));
        const th::RunResult &r = run.r;
        std::string kind = faulted_kind(run);
        ++fig.runs;
        ++fig.by_kind[kind];

        ASSERT_TRUE(r.status == 0 || r.status == 247 || (r.status >= 250 && r.status <= 255))
            << "status " << r.status << " after " << faulted(run) << "\n"
            << r.out;
        fi::SenderState st = fi::check_sender(b, false);
        // Refused when it could not try a deletion in the spool: before
        // anything is sent.
        if (r.status == 247) {
            EXPECT_TRUE(contains(r.out, "Unable to delete in the spool directory"))
                << faulted(run) << "\n"
                << r.out;
            EXPECT_EQ(st.still_queued.size(), b.queued.size()) << faulted(run);
        }
        if (st.probe_left) {
            EXPECT_EQ(r.status, 247) << faulted(run);
        }
        // Refused only when the host could not tell whether the spool is a
        // directory of its own: then nothing at all is done.
        if (r.status == 251) {
            EXPECT_TRUE(contains(r.out, "cannot be told")) << faulted(run) << "\n" << r.out;
        }
        EXPECT_TRUE(st.problems.empty()) << faulted(run) << ":\n" << joined(st.problems);
        // The scratch listing goes at the end, unless that very step failed.
        if (st.listing_left) {
            EXPECT_TRUE(contains(faulted(run), ".morvsnd.lst")) << faulted(run);
        }

        std::vector<std::string> log =
            fi::last_run_log(d.path("morvsnd.log"), "** Executing MORVSND", b.tree);
        bool log_failed = contains(r.out, "morvsnd.log");
        bool done = log.size() >= 2 && log[log.size() - 2] == "*********  Done ! ********";
        bool complete = r.status == 0 && st.still_queued.empty() && done;
        if (complete) {
            ++fig.absorbed;
        } else {
            ++fig.failures;
            // Said where the sysop looks: the run log, or the console when
            // the log is what failed.
            EXPECT_TRUE(log_failed || any_line_has(log, SENDER_FAILURE_WORDS))
                << kind << ": no failure line\nconsole:\n"
                << r.out << "log:\n"
                << joined(log);
            if (log_failed) {
                EXPECT_NE(r.status, 0) << "the run log failed and the run still reports success";
            } else if (r.status == 252) {
                EXPECT_TRUE(done) << "a run that went through lacks the trailer";
            } else if (r.status != 0) {
                EXPECT_FALSE(done) << "a run that stopped wrote the trailer";
            }
            // A host failure must not pass for a success.
            if (r.status == 0 && !log_failed) {
                EXPECT_TRUE(st.still_queued.empty())
                    << kind << ": headers kept and the run reports success\n"
                    << joined(log);
            }
            if ((r.status == 0 || r.status == 252) && !log_failed) {
                // A header the run could not send is kept, and the log says so.
                for (const std::string &h : st.still_queued)
                    EXPECT_TRUE(any_line_has(
                        log, {h + " kept for the next run", "Unable to make the packets safe",
                              "the headers not listed are kept", "the headers not read are kept"}))
                        << kind << ": " << h << " was kept without a word\n"
                        << joined(log);
                if (!st.still_queued.empty())
                    ++fig.kept_for_next_run;
            }
        }

        // Without the fault the next run sends everything that is left.
        ip::Run again = d.sender();
        EXPECT_EQ(again.r.status, 0) << again.r.out;
        fi::SenderState after = fi::check_sender(b, false);
        EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
        EXPECT_TRUE(after.still_queued.empty());
        EXPECT_FALSE(after.probe_left) << "the file the run tried deletions with is left";
        for (const fi::Queued &q : b.queued)
            EXPECT_GE(after.copies[q.name], 1) << q.name << " never sent";
        if (HasFailure())
            break;
    }
    fig.print("morvsnd", e.name);
}

// Two faults in one run: a write to a packet file fails, and so does every
// cut-back after it, so the torn packet stays. Nothing may be appended behind
// it, and nothing may be lost: the next run repairs the file and sends all.
TEST(SenderDoubleFaults, TornPacketThatCannotBeCutBackGetsNothingAppendedBehindIt)
{
    fi::Scratch d(fi::Scratch::Where::Memory);
    std::vector<long> writes; // writes to a packet file (a copy's blocks among them)
    {
        fi::make_sender_bbs(d.root(), fi::standard_sender_sizes(), d.tree());
        ip::Run count = d.sender();
        ASSERT_EQ(count.r.status, 0);
        for (const fh::Record &op : count.trace)
            if (op.kind == fh::OpKind::Write && op.path.find("p59.net") != std::string::npos)
                writes.push_back(op.n);
        ASSERT_GT(writes.size(), 4u);
    }
    for (long n : writes) {
        SCOPED_TRACE("packet write " + std::to_string(n) + " fails, and every cut-back after it");
        d.fresh();
        fi::SenderBbs b = fi::make_sender_bbs(d.root(), fi::standard_sender_sizes(), d.tree());
        fh::Plan plan = fh::Plan::fail(n, host::Error::NoSpace);
        plan.short_write = true; // half of it lands: a torn packet
        plan.then = fh::OpKind::Truncate;
        ip::Run run = d.sender(plan);
        EXPECT_EQ(run.r.status, 252) << run.r.out;
        // The run may leave a torn tail, but only at the very end of a file:
        // every queued file is whole in a packet in front of it, or queued.
        fi::SenderState st = fi::check_sender(b, true);
        EXPECT_TRUE(st.problems.empty()) << joined(st.problems);

        ip::Run again = d.sender();
        EXPECT_EQ(again.r.status, 0) << again.r.out;
        fi::SenderState after = fi::check_sender(b, false);
        EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
        EXPECT_TRUE(after.still_queued.empty());
        for (const fi::Queued &q : b.queued)
            EXPECT_GE(after.copies[q.name], 1) << q.name << " never sent";
        if (HasFailure())
            break;
    }
    std::printf("DOUBLE FAULT FIGURES morvsnd: %zu packet writes failed with every cut-back after "
                "them, 0 lost\n",
                writes.size());
}

INSTANTIATE_TEST_SUITE_P(Errors, SenderFaults, ::testing::ValuesIn(ERRORS),
                         [](const ::testing::TestParamInfo<ErrorCase> &i) {
                             return std::string(i.param.name);
                         });

const std::vector<std::string> RECEIVER_FAILURE_WORDS = {"Terminating", "Couldn't", "not delivered",
                                                         "Unable to"};

// Over the clean packet file and one with damage and an undeliverable packet
// in it (which the run sets aside).
class ReceiverFaults : public ::testing::TestWithParam<std::tuple<ErrorCase, bool>> {};

TEST_P(ReceiverFaults, EveryOperationFailingDeliversWholeFilesOrNone)
{
    const ErrorCase &e = std::get<0>(GetParam());
    const bool damaged = std::get<1>(GetParam());
    const int done_status = damaged ? 251 : 0;
    fi::Scratch d(fi::Scratch::Where::Memory);
    long total;
    {
        fi::ReceiverBbs b =
            fi::make_receiver_bbs(d.root(), fi::standard_receiver_sizes(), damaged, d.tree());
        ip::Run count = d.receiver({b.packet_arg, ".0"});
        ASSERT_EQ(count.r.status, done_status) << count.r.out;
        total = static_cast<long>(count.trace.size());
        ASSERT_GT(total, 30);
    }
    Figures fig;
    fig.operations = total;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("morvrcv, operation " + std::to_string(n) + " fails with " + e.name);
        d.fresh();
        fi::ReceiverBbs b =
            fi::make_receiver_bbs(d.root(), fi::standard_receiver_sizes(), damaged, d.tree());
        ip::Run run = d.receiver({b.packet_arg, ".0"}, failing(n, e));
        const th::RunResult &r = run.r;
        std::string kind = faulted_kind(run);
        ++fig.runs;
        ++fig.by_kind[kind];

        ASSERT_TRUE(r.status == 0 || (r.status >= 250 && r.status <= 255))
            << "status " << r.status << " after " << faulted(run) << "\n"
            << r.out;
        fi::ReceiverState st = fi::check_receiver(b);
        EXPECT_TRUE(st.problems.empty()) << faulted(run) << ":\n" << joined(st.problems);

        std::vector<std::string> log =
            fi::last_run_log(d.path("morvrcv.log"), "** Incomming morv packet", b.tree);
        // The run log's own failure, not the summary's pointer at the log.
        bool log_failed = contains(r.out, "Unable to write morvrcv.log") ||
                          contains(r.out, "Unable to open morvrcv.log");
        if (r.status == done_status) {
            ++fig.absorbed;
            EXPECT_FALSE(log_failed) << r.out;
            EXPECT_TRUE(contains(r.out, "morvrcv: received 8 file(s) from " + b.packet_arg))
                << r.out;
            EXPECT_TRUE(st.all_delivered) << kind;
            EXPECT_TRUE(st.aside_whole) << kind;
            EXPECT_EQ(st.temps, 0) << kind;
            // The killed run's leftovers are gone, unless the clean-up
            // failed (or could not tell whether their run was over): then
            // the log says so.
            if (st.stale + st.marks > 0) {
                EXPECT_TRUE(any_line_has(log, {"Unable to remove the unfinished files",
                                               "Unable to remove the mark of this run"}))
                    << faulted(run) << ": leftovers kept without a word\n"
                    << joined(log);
            }
            ASSERT_GE(log.size(), 2u);
            EXPECT_EQ(log[log.size() - 2],
                      damaged ? "** Done, 2 set aside in net/morv0001.bad ! **" : "** Done ! **");
            EXPECT_FALSE(st.packet_present)
                << kind << ": consumed, and the packet file is still there";
        } else {
            ++fig.failures;
            EXPECT_EQ(st.temps, 0) << kind << ": a temporary file was left behind";
            EXPECT_TRUE(log_failed || any_line_has(log, RECEIVER_FAILURE_WORDS))
                << kind << ": no failure line\nconsole:\n"
                << r.out << "log:\n"
                << joined(log);
            // The console shows what did not go too, and ends saying so.
            EXPECT_TRUE(any_line_has({r.out}, RECEIVER_FAILURE_WORDS))
                << kind << ": no failure on the console\n"
                << r.out;
            std::string stopped =
                st.packet_present ? ", then stopped: " + b.packet_arg + " is left for the next call"
                                  : "";
            EXPECT_TRUE(contains(r.out, stopped + " (status " + std::to_string(r.status) + ")"))
                << kind << ": the summary does not say it\n"
                << r.out;
            if (!st.packet_unchanged) {
                // Only a run whose every file is delivered may have let the
                // packet file go (a run log that failed at its very end).
                EXPECT_TRUE(log_failed && st.all_delivered)
                    << kind << ": failed, and the packet file is gone";
            }
            if (log.size() >= 2 && !log_failed) {
                EXPECT_NE(log[log.size() - 2].compare(0, 7, "** Done"), 0)
                    << "a failed run wrote the closing line";
            }
            if (st.packet_unchanged) {
                EXPECT_FALSE(st.aside_whole && damaged)
                    << kind << ": set aside, and the packet file kept";
            }
        }

        if (st.packet_present) {
            ip::Run again = d.receiver({b.packet_arg, ".0"});
            EXPECT_EQ(again.r.status, done_status) << again.r.out;
            fi::ReceiverState after = fi::check_receiver(b);
            EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
            EXPECT_TRUE(after.all_delivered);
            EXPECT_TRUE(after.aside_whole);
            EXPECT_EQ(after.temps + after.stale + after.marks, 0);
            EXPECT_FALSE(after.packet_present);
        }
        if (HasFailure())
            break;
    }
    fig.print(damaged ? "morvrcv (damaged packet file)" : "morvrcv", e.name);
}

// Once the packet file is locked, the run asks which file its name holds
// now. A host that fails every such question must not keep the run asking
// for ever: it ends, says so, and keeps the packet file for the next call.
TEST(ReceiverDoubleFaults, EveryLookupFailingOnceThePacketFileIsLockedEndsTheRun)
{
    fi::Scratch d(fi::Scratch::Where::Memory);
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.root(), {10, 20}, false, d.tree());
    ip::Run count = d.receiver({b.packet_arg, ".0"});
    ASSERT_EQ(count.r.status, 0) << count.r.out;
    long lock = ip::find_op(count.trace, fh::OpKind::Lock, "temp59.net");
    long lookup = 0;
    for (const fh::Record &r : count.trace)
        if (r.n > lock && r.kind == fh::OpKind::Lookup) {
            lookup = r.n;
            break;
        }
    ASSERT_GT(lock, 0);
    ASSERT_GT(lookup, 0);

    d.fresh();
    b = fi::make_receiver_bbs(d.root(), {10, 20}, false, d.tree());
    fh::Plan plan = fh::Plan::fail(lookup, host::Error::Io);
    plan.then = fh::OpKind::Lookup;
    ip::Run run = d.receiver({b.packet_arg, ".0"}, plan);
    EXPECT_EQ(run.r.status, 253) << run.r.out;
    fi::ReceiverState st = fi::check_receiver(b);
    EXPECT_TRUE(st.problems.empty()) << joined(st.problems);
    EXPECT_TRUE(st.packet_unchanged);
    std::vector<std::string> log =
        fi::last_run_log(d.path("morvrcv.log"), "** Incomming morv packet", b.tree);
    EXPECT_TRUE(any_line_has(
        log, {"Couldn't read " + b.packet_arg + ": input/output error !  Terminating !"}))
        << joined(log);
}

INSTANTIATE_TEST_SUITE_P(Errors, ReceiverFaults,
                         ::testing::Combine(::testing::ValuesIn(ERRORS), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ErrorCase, bool>> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_Damaged" : "_Clean");
                         });

} // namespace
