// Crashes: each program is stopped, as a kill or the operator would end it,
// at every host operation of a representative run, and inside every write
// with half of its bytes written; and, apart, the power is cut at each of
// those points, so that what was not synced is lost. Then it runs again to
// the end. Delivery is at least once: a file may go or arrive twice, never
// not at all; and a power cut leaves no torn packet for the network
// software to read and no partial file under a carried name.
//
// The runs are in memory, on a host that keeps what each sync made durable
// and loses the rest at a cut; at a few seeds, some unsynced changes also
// survive the cut. A short run on the disk keeps the on-disk model of a
// power cut, and the real host's syncs, tried too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "compat.h"
#include "harness.h"
#include "inprocess.h"
#include "workloads.h"

namespace {

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "    | " + l + "\n";
    return out;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

enum class Ending { Stop, PowerCut };

const char *name_of(Ending e)
{
    return e == Ending::Stop ? "stop" : "power-cut";
}

// How a run ends: stopped, or the power cut (with `survivors`, some unsynced
// changes survive it, as that seed chooses).
struct End {
    Ending ending = Ending::Stop;
    std::optional<uint64_t> survivors;
};

struct Point {
    long n;
    bool tear;
    std::string kind;
    fh::Plan plan(const End &e) const
    {
        fh::Plan p = fh::Plan::stop(n);
        p.tear = tear;
        p.power_cut = e.ending == Ending::PowerCut;
        p.survivors_seed = e.survivors;
        return p;
    }
    std::string describe(const End &e) const
    {
        std::string how = e.ending == Ending::Stop ? "stopped" : "power cut";
        if (e.survivors)
            how += " (unsynced changes surviving by seed " + std::to_string(*e.survivors) + ")";
        return how + " at operation " + std::to_string(n) + " (" + kind +
               (tear ? ", half written" : "") + ")";
    }
};

// Every operation of the run, and every write once more torn in half.
std::vector<Point> points_of(const std::vector<fh::Record> &ops)
{
    std::vector<Point> points;
    for (const fh::Record &op : ops) {
        points.push_back({op.n, false, fh::kind_name(op.kind)});
        if (op.kind == fh::OpKind::Write && op.bytes >= 2)
            points.push_back({op.n, true, fh::kind_name(op.kind)});
    }
    return points;
}

void print_points(const std::string &program, Ending e, const std::vector<Point> &points)
{
    std::map<std::string, int> by_kind;
    for (const Point &p : points)
        ++by_kind[p.tear ? "torn " + p.kind : p.kind];
    std::printf("CRASH FIGURES %s: %zu %s points:", program.c_str(), points.size(), name_of(e));
    for (const auto &k : by_kind)
        std::printf(" %s %d", k.first.c_str(), k.second);
    std::printf("\n");
}

// Twenty headers: the standard seven and thirteen small ones.
std::vector<size_t> sender_sizes()
{
    std::vector<size_t> sizes = fi::standard_sender_sizes();
    for (size_t i = 0; i < 13; ++i)
        sizes.push_back(100 + 37 * i);
    return sizes;
}

// The sender ended at each of `points`, then run again to the end.
void crash_sender(fi::Scratch &s, const std::vector<size_t> &sizes, const End &end,
                  const std::vector<Point> &points)
{
    const Ending ending = end.ending;
    int cut_back = 0, sent_twice = 0, still_queued = 0;
    for (const Point &p : points) {
        SCOPED_TRACE("morvsnd " + p.describe(end));
        s.fresh();
        fi::SenderBbs b = fi::make_sender_bbs(s.root(), sizes, s.tree());
        ip::Run ended = s.sender(p.plan(end));
        ASSERT_TRUE(ended.stopped) << "not stopped: status " << ended.r.status;
        EXPECT_TRUE(ended.cut_problems.empty()) << joined(ended.cut_problems);

        // A packet file may end torn, but every file is whole in a packet
        // or still queued.
        fi::SenderState left = fi::check_sender(b, true);
        EXPECT_TRUE(left.problems.empty()) << joined(left.problems);
        still_queued += left.still_queued.empty() ? 0 : 1;
        // What the network software may read before the sender runs again:
        // whole packets only, or the torn one the workload began with,
        // untouched. Where unsynced writes may survive, so may the first
        // part of a packet being appended: then only its record, checked
        // above, answers for it.
        if (ending == Ending::PowerCut && !end.survivors) {
            for (const std::string &net : b.nets) {
                std::string file = b.tree.read(s.path(net + "/p59.net"));
                if (net == "net1" && file == b.old_packets + b.torn)
                    continue;
                EXPECT_EQ(fi::walk(file).tail, 0)
                    << net << "/p59.net ends in a torn packet after the power cut";
            }
        }

        ip::Run again = s.sender();
        EXPECT_EQ(again.r.status, 0) << again.r.out;
        fi::SenderState after = fi::check_sender(b, false);
        EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
        EXPECT_TRUE(after.still_queued.empty());
        EXPECT_FALSE(after.listing_left) << "the run left its listing of the spool";
        EXPECT_FALSE(after.probe_left) << "the run left the file it tried deletions with";
        for (const fi::Queued &q : b.queued) {
            EXPECT_GE(after.copies[q.name], 1) << q.name << " never sent";
            sent_twice += after.copies[q.name] > 1 ? 1 : 0;
        }
        std::vector<std::string> log =
            fi::last_run_log(s.path("morvsnd.log"), "** Executing MORVSND", b.tree);
        // Cut back exactly to the length its record names, and no further.
        for (const auto &t : left.tails) {
            ++cut_back;
            EXPECT_TRUE(has_line(log, "Cut " + t.first + "/p59.net back to " +
                                          std::to_string(left.cut_to[t.first]) +
                                          " bytes: " + std::to_string(t.second) +
                                          " bytes of a packet that a stopped run had begun"))
                << joined(log);
        }

        if (::testing::Test::HasFailure())
            break;
    }
    print_points("morvsnd", ending, points);
    std::printf("CRASH FIGURES morvsnd, %s%s: %d runs left headers queued, %d packet files cut "
                "back to their record by the next run, %d files went twice (summed over the "
                "points), 0 lost (every point checked)\n",
                name_of(ending), end.survivors ? " with survivors" : "", still_queued, cut_back,
                sent_twice);
}

// Every point of the run that `s` counts first.
std::vector<Point> sender_points(fi::Scratch &s, const std::vector<size_t> &sizes)
{
    fi::make_sender_bbs(s.root(), sizes, s.tree());
    ip::Run count = s.sender();
    EXPECT_EQ(count.r.status, 0) << count.r.out;
    return points_of(count.trace);
}

class CrashSender : public ::testing::TestWithParam<Ending> {};

TEST_P(CrashSender, EndedAnywhereLosesNothingAndTheNextRunRepairs)
{
    fi::Scratch s(fi::Scratch::Where::Memory);
    std::vector<Point> points = sender_points(s, sender_sizes());
    ASSERT_GE(points.size(), 400u);
    crash_sender(s, sender_sizes(), End{GetParam(), std::nullopt}, points);
}

// The power cut at every point, some of what was not synced surviving it
// as the seed chooses.
class CrashSenderSurvivors : public ::testing::TestWithParam<uint64_t> {};

TEST_P(CrashSenderSurvivors, PowerCutWithSomeUnsyncedChangesSurvivingLosesNothing)
{
    fi::Scratch s(fi::Scratch::Where::Memory);
    std::vector<Point> points = sender_points(s, sender_sizes());
    ASSERT_GE(points.size(), 400u);
    crash_sender(s, sender_sizes(), End{Ending::PowerCut, GetParam()}, points);
}

// The on-disk model of a power cut over the real host (syncs reaching the
// disk), at a handful of points of a short run: every sync, and the writes
// to the packet files torn in half. The run renames nothing; a rename it
// came to make would be cut at too.
TEST(CrashSenderOnDisk, PowerCutAtTheSyncsAndTornWritesOfAShortRun)
{
    ip::syncs_reach_disk(true);
    const std::vector<size_t> sizes = {513, 40000};
    fi::Scratch s(fi::Scratch::Where::Disk);
    std::vector<Point> points;
    for (const Point &p : sender_points(s, sizes))
        if (p.kind == "sync" || p.kind == "sync_dir" || p.kind == "sync_all" ||
            p.kind == "rename" || (p.kind == "write" && p.tear))
            points.push_back(p);
    ASSERT_GE(points.size(), 4u);
    crash_sender(s, sizes, End{Ending::PowerCut, std::nullopt}, points);
}

// Forty packets: the standard eight and thirty-two small ones.
std::vector<size_t> receiver_sizes()
{
    std::vector<size_t> sizes = fi::standard_receiver_sizes();
    for (size_t i = 0; i < 32; ++i)
        sizes.push_back(10 + 53 * i);
    return sizes;
}

// The clean packet file, and one with damage and an undeliverable packet in
// it: what is set aside must be whole in morvNNNN.bad once the packet file
// is gone, and an ended run leaves at most an empty morvNNNN.bad.
// The receiver ended at each of `points`, then given its packet file again.
void crash_receiver(fi::Scratch &s, bool damaged, const End &end, const std::vector<Point> &points)
{
    const int done_status = damaged ? 251 : 0;
    int temps_left = 0, reruns = 0, consumed = 0;
    for (const Point &p : points) {
        SCOPED_TRACE("morvrcv " + p.describe(end));
        s.fresh();
        fi::ReceiverBbs b = fi::make_receiver_bbs(s.root(), receiver_sizes(), damaged, s.tree());
        ip::Run ended = s.receiver({b.packet_arg, ".0"}, p.plan(end));
        ASSERT_TRUE(ended.stopped) << "not stopped: status " << ended.r.status;
        EXPECT_TRUE(ended.cut_problems.empty()) << joined(ended.cut_problems);

        fi::ReceiverState left = fi::check_receiver(b);
        EXPECT_TRUE(left.problems.empty()) << joined(left.problems);
        if (!left.packet_present) {
            // Ended after it consumed the packet file: everything is there.
            EXPECT_TRUE(left.all_delivered);
            EXPECT_TRUE(left.aside_whole);
            EXPECT_EQ(left.temps + left.stale, 0);
            ++consumed;
            continue;
        }
        ++reruns;
        int unfinished = left.temps + left.stale;
        temps_left += unfinished;
        ip::Run again = s.receiver({b.packet_arg, ".0"});
        EXPECT_EQ(again.r.status, done_status) << again.r.out;
        fi::ReceiverState after = fi::check_receiver(b);
        EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
        EXPECT_TRUE(after.all_delivered);
        EXPECT_TRUE(after.aside_whole);
        EXPECT_EQ(after.temps + after.stale + after.marks, 0);
        EXPECT_FALSE(after.packet_present);
        std::vector<std::string> log =
            fi::last_run_log(s.path("morvrcv.log"), "** Incomming morv packet", b.tree);
        if (unfinished > 0) {
            EXPECT_TRUE(has_line(log, "Removed " + std::to_string(unfinished) +
                                          " unfinished file(s) left by an interrupted run"))
                << joined(log);
        }
        if (::testing::Test::HasFailure())
            break;
    }
    std::string program = damaged ? "morvrcv (damaged packet file)" : "morvrcv";
    print_points(program, end.ending, points);
    std::printf("CRASH FIGURES %s, %s%s: %d packet files given again and delivered whole, %d "
                "ended after consuming theirs, %d unfinished files removed by the next run, 0 "
                "lost (every point checked)\n",
                program.c_str(), name_of(end.ending), end.survivors ? " with survivors" : "",
                reruns, consumed, temps_left);
}

std::vector<Point> receiver_points(fi::Scratch &s, bool damaged)
{
    fi::ReceiverBbs b = fi::make_receiver_bbs(s.root(), receiver_sizes(), damaged, s.tree());
    ip::Run count = s.receiver({b.packet_arg, ".0"});
    EXPECT_EQ(count.r.status, damaged ? 251 : 0) << count.r.out;
    return points_of(count.trace);
}

// A host that loses one sync (it answers ok and keeps nothing): the
// receiver's first sync of a file it delivers. Cut the power at each
// operation after it, and both models of a cut, the one in memory and the
// one on the disk, must find the file's bytes lost under its name or its
// packet file gone undelivered, at the same points; with that sync kept,
// neither finds a fault.
struct LostSyncFigures {
    size_t points = 0, lost = 0, lost_with_sync = 0;
    std::vector<bool> found; // by point after the lost sync: a fault found
};

bool finds_a_fault(const fi::ReceiverBbs &b)
{
    fi::ReceiverState st = fi::check_receiver(b);
    return !st.problems.empty() || (!st.packet_present && !st.all_delivered);
}

LostSyncFigures cut_after_a_lost_sync(fi::Scratch &s)
{
    const std::vector<size_t> sizes = {513, 40000};
    std::vector<fh::Record> ops;
    {
        s.fresh();
        fi::ReceiverBbs b = fi::make_receiver_bbs(s.root(), sizes, false, s.tree());
        ops = s.receiver({b.packet_arg, ".0"}).trace;
    }
    long sync = 0;
    for (const fh::Record &r : ops) {
        auto delivered = [](const std::string &p) {
            return p.find(fi::RCV_TEMP_PREFIX) != std::string::npos ||
                   p.find(fh::UNNAMED_NAME) != std::string::npos;
        };
        bool of_a_delivery = delivered(r.path);
        for (const std::string &f : r.files)
            of_a_delivery = of_a_delivery || delivered(f);
        if (sync == 0 && of_a_delivery &&
            (r.kind == fh::OpKind::Sync || r.kind == fh::OpKind::SyncAll))
            sync = r.n;
    }
    EXPECT_GT(sync, 0) << "the run syncs no file it delivers";
    LostSyncFigures fig;
    for (long n = sync + 1; sync > 0 && n <= static_cast<long>(ops.size()); ++n) {
        ++fig.points;
        for (long lost : {sync, 0L}) {
            s.fresh();
            fi::ReceiverBbs b = fi::make_receiver_bbs(s.root(), sizes, false, s.tree());
            fh::Plan plan = fh::Plan::stop(n);
            plan.power_cut = true;
            plan.lost_sync = lost;
            EXPECT_TRUE(s.receiver({b.packet_arg, ".0"}, plan).stopped);
            const bool fault = finds_a_fault(b);
            (lost ? fig.lost : fig.lost_with_sync) += fault ? 1 : 0;
            if (lost)
                fig.found.push_back(fault);
        }
    }
    return fig;
}

TEST(PowerCutModels, BothFindTheBytesALostSyncOfADeliveredFileLoses)
{
    ip::syncs_reach_disk(true);
    std::vector<std::vector<bool>> found;
    for (auto where : {fi::Scratch::Where::Memory, fi::Scratch::Where::Disk}) {
        const char *name = where == fi::Scratch::Where::Memory ? "in memory" : "on the disk";
        SCOPED_TRACE(name);
        fi::Scratch s(where);
#ifdef _WIN32
        // As the Windows host: no unnamed files, each file renamed into place.
        if (where == fi::Scratch::Where::Memory)
            s.memory().refuse_unnamed();
#endif
        LostSyncFigures fig = cut_after_a_lost_sync(s);
        found.push_back(fig.found);
        EXPECT_GT(fig.lost, 0u) << "the lost sync went unnoticed";
        EXPECT_EQ(fig.lost_with_sync, 0u);
        std::printf("CRASH FIGURES lost sync, %s: a power cut at %zu of the %zu points after it "
                    "finds the delivered file lost (with the sync kept: %zu)\n",
                    name, fig.lost, fig.points, fig.lost_with_sync);
    }
    EXPECT_EQ(found[0], found[1]) << "the two models find the loss at different points";
}

class CrashReceiver : public ::testing::TestWithParam<std::tuple<bool, Ending>> {};

// Ends a run of the receiver, in memory, at each of its points.
void crash_receiver_everywhere(bool damaged, End end)
{
    fi::Scratch s(fi::Scratch::Where::Memory);
    std::vector<Point> points = receiver_points(s, damaged);
    ASSERT_GE(points.size(), 400u);
    crash_receiver(s, damaged, end, points);
}

TEST_P(CrashReceiver, EndedAnywhereShowsOnlyWholeFilesAndTheNextRunDeliversAll)
{
    crash_receiver_everywhere(std::get<0>(GetParam()), End{std::get<1>(GetParam()), std::nullopt});
}

class CrashReceiverSurvivors : public ::testing::TestWithParam<std::tuple<bool, uint64_t>> {};

TEST_P(CrashReceiverSurvivors, PowerCutWithSomeUnsyncedChangesSurvivingShowsOnlyWholeFiles)
{
    crash_receiver_everywhere(std::get<0>(GetParam()),
                              End{Ending::PowerCut, std::get<1>(GetParam())});
}

// The real programs, killed (SIGKILL; on Windows TerminateProcess) while
// they copy a large file: what the fault host cannot show, since the host's
// own copy (in the kernel, in large steps) runs only in them. The kills land
// at fractions of a run's length, wherever the copy then is; every one must
// keep the promises.
double seconds_of(const std::function<void()> &run)
{
    auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(CrashRealPrograms, KilledDuringALargeCopyLoseNothing)
{
    const size_t BIG = 48u << 20;
    const int KILLS = 6;
    for (bool sender : {true, false}) {
        SCOPED_TRACE(sender ? "morvsnd" : "morvrcv");
        std::string exe = sender ? th::morvsnd_exe() : th::morvrcv_exe();
        double whole = 0;
        {
            th::TempDir d;
            std::vector<std::string> args;
            if (sender) {
                fi::make_sender_bbs(d.path(), {BIG, 1000});
            } else {
                fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), {BIG, 1000});
                args = {b.packet_arg, ".0"};
            }
            whole = seconds_of([&] { ASSERT_EQ(th::run(exe, args, d.path()).status, 0); });
        }
        int killed = 0;
        for (int k = 1; k <= KILLS; ++k) {
            SCOPED_TRACE("killed after " + std::to_string(k) + "/" + std::to_string(KILLS + 1) +
                         " of a run");
            th::TempDir d;
            fi::SenderBbs sb;
            fi::ReceiverBbs rb;
            std::vector<std::string> args;
            if (sender) {
                sb = fi::make_sender_bbs(d.path(), {BIG, 1000});
            } else {
                rb = fi::make_receiver_bbs(d.path(), {BIG, 1000});
                args = {rb.packet_arg, ".0"};
            }
            th::Child c = th::start(exe, args, d.path());
            th::sleep_us(static_cast<long long>(whole * 1e6 * k / (KILLS + 1)));
            th::kill(c);
            th::RunResult r = th::finish(c);
            bool landed = r.killed;
            killed += landed ? 1 : 0;
            // A kill that lands after the run has ended finds nothing to
            // repair: that run itself must have ended well. A receiver that
            // had consumed its packet file before the kill leaves nothing to
            // run again either.
            if (landed) {
                bool again = true;
                if (sender) {
                    EXPECT_TRUE(fi::check_sender(sb, true).problems.empty());
                } else {
                    fi::ReceiverState left = fi::check_receiver(rb);
                    EXPECT_TRUE(left.problems.empty()) << joined(left.problems);
                    again = left.packet_present;
                }
                if (again) {
                    EXPECT_EQ(th::run(exe, args, d.path()).status, 0);
                }
            } else {
                EXPECT_EQ(r.status, 0);
            }
            if (sender) {
                fi::SenderState after = fi::check_sender(sb, false);
                EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
                EXPECT_TRUE(after.still_queued.empty());
                EXPECT_FALSE(after.listing_left) << "the run left its listing of the spool";
                EXPECT_FALSE(after.probe_left) << "the run left the file it tried deletions with";
                for (const fi::Queued &q : sb.queued)
                    EXPECT_GE(after.copies[q.name], 1) << q.name << " never sent";
            } else {
                fi::ReceiverState after = fi::check_receiver(rb);
                EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
                EXPECT_TRUE(after.all_delivered);
                EXPECT_FALSE(after.packet_present);
            }
        }
        std::printf("CRASH FIGURES %s, real program: %d of %d kills landed during a run of %.0f "
                    "ms copying %zu MiB, 0 lost\n",
                    sender ? "morvsnd" : "morvrcv", killed, KILLS, whole * 1000, BIG >> 20);
        EXPECT_GT(killed, 0) << "no kill landed inside a run";
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, CrashSender, ::testing::Values(Ending::Stop, Ending::PowerCut),
                         [](const ::testing::TestParamInfo<Ending> &i) {
                             return std::string(i.param == Ending::Stop ? "Stopped" : "PowerCut");
                         });

// Seeds at which some of what was not synced survives the cut.
INSTANTIATE_TEST_SUITE_P(Seeds, CrashSenderSurvivors, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<uint64_t> &i) {
                             return "Seed" + std::to_string(i.param);
                         });

INSTANTIATE_TEST_SUITE_P(Seeds, CrashReceiverSurvivors,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1, 2)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, uint64_t>> &i) {
                             return std::string(std::get<0>(i.param) ? "Damaged" : "Clean") +
                                    "_Seed" + std::to_string(std::get<1>(i.param));
                         });

INSTANTIATE_TEST_SUITE_P(Workloads, CrashReceiver,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Ending::Stop, Ending::PowerCut)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, Ending>> &i) {
                             return std::string(std::get<0>(i.param) ? "Damaged" : "Clean") +
                                    (std::get<1>(i.param) == Ending::Stop ? "_Stopped"
                                                                          : "_PowerCut");
                         });

} // namespace
