// Crashes: each program is stopped, as a kill or the operator would end it,
// at every host operation of a representative run, and inside every write
// with half of its bytes written; and the power is cut at every operation,
// so that what was not synced is lost. Then it runs again to the end.
// Delivery is at least once: a file may go or arrive twice, never not at
// all; and a power cut leaves no torn packet for the network software to
// read and no partial file under a carried name.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

struct Point {
    long n;
    bool tear;
    bool power_cut;
    std::string kind;
    std::string describe() const
    {
        return std::string(power_cut ? "power cut" : "stopped") + " at operation " +
               std::to_string(n) + " (" + kind + (tear ? ", half written" : "") + ")";
    }
    fh::Plan plan() const
    {
        fh::Plan p = fh::Plan::stop(n);
        p.tear = tear;
        p.power_cut = power_cut;
        return p;
    }
};

// Every operation of the run, and every write once more torn in half; then
// the same with the power cut there.
std::vector<Point> stop_points(const std::vector<fh::Record> &ops)
{
    std::vector<Point> points;
    for (bool cut : {false, true})
        for (const fh::Record &op : ops) {
            points.push_back({op.n, false, cut, fh::kind_name(op.kind)});
            if (op.kind == fh::OpKind::Write && op.bytes >= 2)
                points.push_back({op.n, true, cut, fh::kind_name(op.kind)});
        }
    return points;
}

void print_points(const char *program, const std::vector<Point> &points)
{
    for (bool cut : {false, true}) {
        std::map<std::string, int> by_kind;
        size_t n = 0;
        for (const Point &p : points)
            if (p.power_cut == cut) {
                ++by_kind[p.tear ? "torn " + p.kind : p.kind];
                ++n;
            }
        std::printf("CRASH FIGURES %s: %zu %s points:", program, n,
                    cut ? "power-cut" : "stop");
        for (const auto &k : by_kind)
            std::printf(" %s %d", k.first.c_str(), k.second);
        std::printf("\n");
    }
}

// Twenty headers: the standard seven and thirteen small ones.
std::vector<size_t> sender_sizes()
{
    std::vector<size_t> sizes = fi::standard_sender_sizes();
    for (size_t i = 0; i < 13; ++i)
        sizes.push_back(100 + 37 * i);
    return sizes;
}

TEST(Crash, SenderStoppedOrCutOffAnywhereLosesNothingAndTheNextRunRepairs)
{
    std::vector<fh::Record> ops;
    {
        th::TempDir d;
        fi::make_sender_bbs(d.path(), sender_sizes());
        ip::Run count = ip::sender(d.path());
        ASSERT_EQ(count.r.status, 0) << count.r.out;
        ops = count.trace;
    }
    std::vector<Point> points = stop_points(ops);
    ASSERT_GE(points.size(), 400u);
    int torn_tails = 0, sent_twice = 0, still_queued = 0;
    for (const Point &p : points) {
        SCOPED_TRACE("morvsnd " + p.describe());
        th::TempDir d;
        fi::SenderBbs b = fi::make_sender_bbs(d.path(), sender_sizes());
        ip::Run stopped = ip::sender(d.path(), p.plan());
        ASSERT_TRUE(stopped.stopped) << "not stopped: status " << stopped.r.status;
        EXPECT_TRUE(stopped.cut_problems.empty()) << joined(stopped.cut_problems);

        // Stopped: a packet file may end torn, but every file is whole in a
        // packet or still queued.
        fi::SenderState killed = fi::check_sender(b, true);
        EXPECT_TRUE(killed.problems.empty()) << joined(killed.problems);
        still_queued += killed.still_queued.empty() ? 0 : 1;
        if (p.power_cut) {
            // What the network software may read before the sender runs
            // again: whole packets, and behind them at most the torn packet
            // the workload began with, still covered by its record.
            for (const auto &t : killed.tails)
                EXPECT_TRUE(t.first == "net1" && t.second == static_cast<int64_t>(b.torn.size()))
                    << t.second << " torn bytes in " << t.first << "/p59.net after the power cut";
        }

        ip::Run again = ip::sender(d.path());
        EXPECT_EQ(again.r.status, 0) << again.r.out;
        fi::SenderState after = fi::check_sender(b, false);
        EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
        EXPECT_TRUE(after.still_queued.empty());
        for (const fi::Queued &q : b.queued) {
            EXPECT_GE(after.copies[q.name], 1) << q.name << " never sent";
            sent_twice += after.copies[q.name] > 1 ? 1 : 0;
        }
        std::vector<std::string> log = fi::last_run_log(d / "morvsnd.log", "** Executing MORVSND");
        // Cut back exactly to the length its record names, and no further.
        for (const auto &t : killed.tails) {
            ++torn_tails;
            EXPECT_TRUE(has_line(log, "Cut " + t.first + "/p59.net back to " +
                                          std::to_string(killed.cut_to[t.first]) + " bytes: " +
                                          std::to_string(t.second) +
                                          " bytes of a packet that a stopped run had begun"))
                << joined(log);
        }

        if (HasFailure())
            break;
    }
    print_points("morvsnd", points);
    std::printf("CRASH FIGURES morvsnd: %d stopped runs left headers queued, %d torn packets cut "
                "back by the next run, %d files went twice (summed over the points), 0 lost "
                "(every point checked)\n",
                still_queued, torn_tails, sent_twice);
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
// is gone, and a killed run leaves at most an empty morvNNNN.bad.
class CrashReceiver : public ::testing::TestWithParam<bool> {};

TEST_P(CrashReceiver, StoppedOrCutOffAnywhereShowsOnlyWholeFilesAndTheNextRunDeliversAll)
{
    const bool damaged = GetParam();
    const int done_status = damaged ? 251 : 0;
    std::vector<fh::Record> ops;
    {
        th::TempDir d;
        fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), receiver_sizes(), damaged);
        ip::Run count = ip::receiver(d.path(), {b.packet_arg, ".0"});
        ASSERT_EQ(count.r.status, done_status) << count.r.out;
        ops = count.trace;
    }
    std::vector<Point> points = stop_points(ops);
    ASSERT_GE(points.size(), 400u);
    int temps_left = 0, reruns = 0, consumed = 0;
    for (const Point &p : points) {
        SCOPED_TRACE("morvrcv " + p.describe());
        th::TempDir d;
        fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), receiver_sizes(), damaged);
        ip::Run stopped = ip::receiver(d.path(), {b.packet_arg, ".0"}, p.plan());
        ASSERT_TRUE(stopped.stopped) << "not stopped: status " << stopped.r.status;
        EXPECT_TRUE(stopped.cut_problems.empty()) << joined(stopped.cut_problems);

        fi::ReceiverState killed = fi::check_receiver(b);
        EXPECT_TRUE(killed.problems.empty()) << joined(killed.problems);
        if (!killed.packet_present) {
            // Stopped after it consumed the packet file: everything is there.
            EXPECT_TRUE(killed.all_delivered);
            EXPECT_TRUE(killed.aside_whole);
            EXPECT_EQ(killed.temps + killed.stale, 0);
            ++consumed;
            continue;
        }
        ++reruns;
        int left = killed.temps + killed.stale;
        temps_left += left;
        ip::Run again = ip::receiver(d.path(), {b.packet_arg, ".0"});
        EXPECT_EQ(again.r.status, done_status) << again.r.out;
        fi::ReceiverState after = fi::check_receiver(b);
        EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
        EXPECT_TRUE(after.all_delivered);
        EXPECT_TRUE(after.aside_whole);
        EXPECT_EQ(after.temps + after.stale + after.marks, 0);
        EXPECT_FALSE(after.packet_present);
        std::vector<std::string> log =
            fi::last_run_log(d / "morvrcv.log", "** Incomming morv packet");
        if (left > 0) {
            EXPECT_TRUE(has_line(log, "Removed " + std::to_string(left) +
                                          " unfinished file(s) left by an interrupted run"))
                << joined(log);
        }
        if (HasFailure())
            break;
    }
    print_points(damaged ? "morvrcv (damaged packet file)" : "morvrcv", points);
    std::printf("CRASH FIGURES morvrcv%s: %d packet files given again and delivered whole, %d "
                "stopped after consuming theirs, %d temporary files of stopped runs removed by the "
                "next, 0 lost (every point checked)\n",
                damaged ? " (damaged packet file)" : "", reruns, consumed, temps_left);
}

INSTANTIATE_TEST_SUITE_P(Workloads, CrashReceiver, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Damaged" : "Clean");
                         });

} // namespace
