// `morvutil queue` with a sender run between any two of its steps: what it
// says and what it leaves must agree. Queued with status 0 means the file
// and its header are both in the spool, or the file was sent and both are
// gone; any other outcome says so and leaves no header without its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MORVSND/morvsnd.h"
#include "MORVUTIL/morvutil.h"
#include "fault_host.h"
#include "harness.h"
#include "host_wrapper.h"
#include "mem_host.h"
#include "workloads.h"

namespace {

const std::string PAYLOAD = th::pattern_bytes(70000, 5);

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A host over the one held in memory whose locks on the sender's run log
// either hold as there or, as on a file system that keeps no lock, each
// fail, so neither program is kept from the other.
class LockHost : public hw::HostWrapper {
  public:
    LockHost(host::Host &inner, bool locks) : HostWrapper(inner), locks_(locks) {}
    host::Status open(const std::string &path, host::Open mode, host::File **out) override
    {
        return noted(path, inner().open(path, mode, out), out);
    }
    // The run log is one of the programs' own files, opened this way.
    host::Status open_own(const std::string &path, host::Open mode, host::File **out) override
    {
        return noted(path, inner().open_own(path, mode, out), out);
    }
    host::Status lock(host::File *f) override
    {
        if (!locks_ && logs_.count(f))
            return host::Status::of(host::Error::Other, 37); // ENOLCK
        return inner().lock(f);
    }
    host::Status close(host::File *f) override
    {
        logs_.erase(f);
        return inner().close(f);
    }

  private:
    host::Status noted(const std::string &path, host::Status st, host::File **out)
    {
        if (st.ok() && path.size() >= 11 && path.compare(path.size() - 11, 11, "morvsnd.log") == 0)
            logs_.insert(*out);
        return st;
    }

    bool locks_;
    std::set<host::File *> logs_;
};

// Network 1 connected, and a file already queued for it: a sender that
// runs sends that one, and so sweeps the spool.
void set_up(mh::MemHost &m)
{
    m.put("morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
    m.make_dirs("inbound");
    m.put("net1/callout.net", "@7\r\n");
    m.put("spool/OLD.DAT", "sent first");
    m.put("spool/OLD.MSG", th::fido_header("spool/OLD.DAT", 1, 7, 1));
    m.put("outgoing/NEWS.DAT", PAYLOAD);
}

const std::vector<std::string> QUEUE = {"queue", "outgoing/NEWS.DAT", "1", "7", "--from", "1"};

int run_queue(host::Host &h, std::string *out)
{
    std::vector<const char *> argv = {"morvutil"};
    for (const std::string &a : QUEUE)
        argv.push_back(a.c_str());
    ::testing::internal::CaptureStdout();
    int status = exit_status(morvutil_main(h, static_cast<int>(argv.size()), argv.data()));
    *out = ::testing::internal::GetCapturedStdout();
    return status;
}

// How many packets of net1/p59.net carry NEWS.DAT, each checked whole.
int news_packets(const mh::MemHost &m)
{
    int n = 0;
    for (const fi::Packet &p : fi::walk(m.get("net1/p59.net")).packets)
        if (p.fn == "NEWS.DAT") {
            EXPECT_EQ(p.payload, PAYLOAD) << "a packet of NEWS.DAT that is not the file queued";
            ++n;
        }
    return n;
}

// The names in the spool that are not the file already queued.
std::vector<std::string> left_in_spool(const mh::MemHost &m)
{
    std::vector<std::string> out;
    for (const std::string &name : m.names("spool"))
        if (name != "OLD.DAT" && name != "OLD.MSG")
            out.push_back(name);
    return out;
}

// The first operation of `kind` on a name that ends in `tail` (the new
// name, for a rename); 0 when there is none.
long op_on(const std::vector<fh::Record> &trace, fh::OpKind kind, const std::string &tail)
{
    const std::string end = th::host_seps(tail);
    for (const fh::Record &r : trace) {
        const std::string &p = r.kind == fh::OpKind::Rename ? r.path2 : r.path;
        if (r.kind == kind && p.size() >= end.size() &&
            p.compare(p.size() - end.size(), end.size(), end) == 0)
            return r.n;
    }
    return 0;
}

// A whole sender run before each operation of queue in turn, on a host
// that keeps locks and on one that keeps none (its lock fails as on a
// network file system without them). With locks, afterwards and after one
// more sender run, the file is sent exactly as it was, or queue said it
// was not queued and left nothing of it behind. Without them neither goes
// on: no sender touches the spool, and queue refuses, leaving nothing.
TEST(QueueOrder, ASenderRunBetweenAnyTwoStepsOfQueue)
{
    std::vector<fh::Record> plain;
    {
        mh::MemHost m;
        set_up(m);
        fh::FaultHost h(m, {});
        h.paths_from("/");
        std::string out;
        ASSERT_EQ(run_queue(h, &out), 0) << out;
        plain = h.trace();
    }
    const long lock_op = op_on(plain, fh::OpKind::Lock, "morvsnd.log");
    const long file_lands = op_on(plain, fh::OpKind::Rename, "spool/NEWS.DAT");
    const long header_lands = op_on(plain, fh::OpKind::Rename, "spool/NEWS.MSG");
    long unlocked = 0; // the close of queue's opening of the sender's log
    for (const fh::Record &r : plain)
        if (r.kind == fh::OpKind::Close && r.n > lock_op &&
            op_on({r}, fh::OpKind::Close, "morvsnd.log"))
            unlocked = r.n;
    ASSERT_TRUE(file_lands > 0 && file_lands < header_lands);

    for (bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "the host keeps locks" : "the host keeps no lock");
        int kept_out = 0, refused = 0;
        for (long n = 1; n <= static_cast<long>(plain.size()) + 1; ++n) {
            SCOPED_TRACE("a sender runs before operation " + std::to_string(n) + " of queue");
            mh::MemHost m;
            set_up(m);
            LockHost locking(m, locks);
            int between = -1;
            fh::FaultHost h(locking, fh::Plan::call_before(n, [&] {
                                between =
                                    exit_status(morvsnd_run(locking)); // beside queue, on its files
                            }));
            h.paths_from("/");
            std::string out;
            int status = run_queue(h, &out);
            ASSERT_TRUE(between != -1 || n > h.operations()) << "the sender did not run";
            kept_out += between == exit_status(SndResult::Busy);
            std::vector<std::string> left = left_in_spool(m);
            const bool both = left == std::vector<std::string>{"NEWS.DAT", "NEWS.MSG"};
            if (!locks) {
                // Neither program goes on without its lock: the sender
                // touches nothing, and queue takes back what it staged.
                EXPECT_TRUE(between == -1 || between == exit_status(SndResult::NoLog)) << between;
                EXPECT_EQ(status, exit_status(UtilResult::HostError)) << out;
                EXPECT_TRUE(has(out, "morvutil queue: unable to lock morvsnd.log")) << out;
                EXPECT_TRUE(has(out, "nothing queued !\n  reason: ")) << out;
                EXPECT_FALSE(has(out, "Queued")) << out;
                EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
                EXPECT_EQ(m.get("outgoing/NEWS.DAT"), PAYLOAD);
                ::testing::internal::CaptureStdout();
                int next = exit_status(morvsnd_run(locking));
                std::string next_out = ::testing::internal::GetCapturedStdout();
                EXPECT_EQ(next, exit_status(SndResult::NoLog)) << next_out;
                EXPECT_TRUE(has(next_out, "Unable to lock morvsnd.log")) << next_out;
                EXPECT_EQ(left_in_spool(m), left);
                EXPECT_EQ(news_packets(m), 0);
                if (HasFailure())
                    return;
                continue;
            }
            if (status == 0) {
                EXPECT_TRUE(has(out, "Queued outgoing/NEWS.DAT")) << out;
                EXPECT_TRUE(both || (left.empty() && news_packets(m) == 1))
                    << "queued, yet the spool holds " << ::testing::PrintToString(left) << "\n"
                    << out;
                EXPECT_TRUE(!both || m.get("spool/NEWS.DAT") == PAYLOAD);
            } else {
                ++refused;
                EXPECT_EQ(status, exit_status(UtilResult::Busy)) << out;
                EXPECT_FALSE(has(out, "Queued")) << out;
                EXPECT_TRUE(has(out, "a morvsnd ran meanwhile without the lock")) << out;
                EXPECT_TRUE(left.empty())
                    << "not queued, yet the spool holds " << ::testing::PrintToString(left);
            }
            EXPECT_EQ(m.get("outgoing/NEWS.DAT"), PAYLOAD);
            ::testing::internal::CaptureStdout();
            int next = exit_status(morvsnd_run(locking));
            std::string next_out = ::testing::internal::GetCapturedStdout();
            ASSERT_EQ(next, 0) << next_out;
            EXPECT_TRUE(m.names("spool").empty()) << ::testing::PrintToString(m.names("spool"));
            if (status == 0)
                EXPECT_EQ(news_packets(m), 1);
            else
                EXPECT_LE(news_packets(m), 1); // sent before queue looked again
            if (HasFailure())
                return;
        }
        if (locks) {
            // Every sender that ran while queue held the lock was kept
            // out, and none of them cost queue its file.
            EXPECT_TRUE(lock_op > 0 && lock_op < file_lands && header_lands < unlocked);
            EXPECT_EQ(kept_out, unlocked - lock_op);
            EXPECT_EQ(refused, 0);
        } else {
            EXPECT_EQ(kept_out, 0);
        }
    }
}

// A sender that holds its lock when queue comes to the renames: queue
// waits for it, and goes on once it has ended; a run that outlasts the
// wait keeps it out, and nothing of the file stays in the spool.
TEST(QueueOrder, QueueWaitsForARunningSenderAndGivesUpAfterTheWait)
{
    auto hold = [](mh::MemHost &m) {
        host::File *f = nullptr;
        EXPECT_TRUE(m.open("morvsnd.log", host::Open::Append, &f).ok());
        EXPECT_TRUE(m.lock(f).ok());
        return f;
    };
    long fourth_try = 0; // of queue's tries of the lock, in a run never let in
    {
        mh::MemHost probe;
        set_up(probe);
        host::File *f = hold(probe);
        fh::FaultHost ph(probe, {});
        ph.paths_from("/");
        std::string out;
        ASSERT_EQ(run_queue(ph, &out), exit_status(UtilResult::Busy)) << out;
        int tries = 0;
        for (const fh::Record &r : ph.trace())
            if (r.kind == fh::OpKind::Lock && ++tries == 4)
                fourth_try = r.n;
        ASSERT_GT(fourth_try, 0);
        (void)probe.close(f); // the probe's own handle: nothing checked rides on its close
    }
    for (bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the sender ends during the wait" : "the sender outlasts the wait");
        mh::MemHost m;
        set_up(m);
        host::File *held = hold(m);
        fh::Plan plan =
            ends ? fh::Plan::call_before(fourth_try,
                                         [&] {
                                             (void)m.close(held); // the sender's run ends
                                             held = nullptr;
                                         })
                 : fh::Plan{};
        fh::FaultHost h(m, plan);
        h.paths_from("/");
        std::string out;
        int status = run_queue(h, &out);
        EXPECT_TRUE(has(out, "morvutil queue: a morvsnd run holds morvsnd.log - waiting up to 30 "
                             "seconds for it to end\n"))
            << out;
        if (ends) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_TRUE(has(out, "Queued outgoing/NEWS.DAT")) << out;
            EXPECT_EQ(left_in_spool(m), (std::vector<std::string>{"NEWS.DAT", "NEWS.MSG"}));
        } else {
            EXPECT_EQ(status, exit_status(UtilResult::Busy)) << out;
            EXPECT_TRUE(has(out, "morvutil queue: a morvsnd run still holds morvsnd.log after 30 "
                                 "seconds - nothing queued: queue it again\n"))
                << out;
            EXPECT_TRUE(left_in_spool(m).empty()) << ::testing::PrintToString(m.names("spool"));
        }
        EXPECT_EQ(m.get("outgoing/NEWS.DAT"), PAYLOAD);
        if (held)
            (void)m.close(held); // the test's own lock: its close changes nothing checked
    }
}

// The order the README gives a game that takes no lock: the file whole
// under a hidden name, the header, then the file's rename. A sender run
// after any step sends the file exactly once, at the latest at the next
// run, and takes nothing meanwhile.
TEST(QueueOrder, TheGamesOrderLeavesNothingASenderTakes)
{
    const std::function<void(mh::MemHost &)> steps[] = {
        [](mh::MemHost &m) { m.put("spool/.NEWS.TMP", PAYLOAD); },
        [](mh::MemHost &m) { m.put("spool/NEWS.MSG", th::fido_header("spool/NEWS.DAT", 1, 7, 1)); },
        [](mh::MemHost &m) { ASSERT_TRUE(m.rename("spool/.NEWS.TMP", "spool/NEWS.DAT").ok()); },
    };
    for (size_t after = 0; after <= 3; ++after) {
        SCOPED_TRACE("a sender runs after step " + std::to_string(after));
        mh::MemHost m;
        set_up(m);
        for (size_t i = 0; i < after; ++i)
            steps[i](m);
        ::testing::internal::CaptureStdout();
        int between = exit_status(morvsnd_run(m));
        for (size_t i = after; i < 3; ++i)
            steps[i](m);
        int next = exit_status(morvsnd_run(m));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(between, 0);
        EXPECT_EQ(next, 0);
        if (after == 2) {
            EXPECT_TRUE(has(m.get("morvsnd.log"), "Couldn't find spool/NEWS.DAT !\r\n"))
                << m.get("morvsnd.log");
        }
        EXPECT_TRUE(m.names("spool").empty()) << ::testing::PrintToString(m.names("spool"));
        EXPECT_EQ(news_packets(m), 1);
    }
}

// The current directory for a run in the test process, and back.
class InDir {
  public:
    explicit InDir(const std::string &dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(old_); }

  private:
    std::filesystem::path old_;
};

// On the real host, the real sender started as another process while
// queue holds its lock, between the file's rename and the header's: it
// touches nothing, and the next run sends the file.
TEST(QueueOrder, ARealSenderStartedBetweenTheRenamesIsKeptOut)
{
    auto make = [](const th::TempDir &d) {
        th::write_file(d / "morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
        th::make_dir(d / "inbound");
        th::write_file(d / "net1/callout.net", "@7\r\n");
        th::write_file(d / "spool/OLD.DAT", "sent first");
        th::write_file(d / "spool/OLD.MSG", th::fido_header("spool/OLD.DAT", 1, 7, 1));
        th::write_file(d / "outgoing/NEWS.DAT", PAYLOAD);
    };
    long header_lands = 0;
    {
        th::TempDir probe;
        make(probe);
        InDir in(probe.path());
        fh::FaultHost h(host::system_host(), {});
        std::string out;
        ASSERT_EQ(run_queue(h, &out), 0) << out;
        header_lands = op_on(h.trace(), fh::OpKind::Rename, "spool/NEWS.MSG");
        ASSERT_GT(header_lands, 0);
    }
    th::TempDir d;
    make(d);
    th::RunResult between;
    {
        InDir in(d.path());
        fh::FaultHost h(host::system_host(), fh::Plan::call_before(header_lands, [&] {
                            between = th::run(th::morvsnd_exe(), {}, d.path());
                        }));
        std::string out;
        EXPECT_EQ(run_queue(h, &out), 0) << out;
    }
    EXPECT_EQ(between.status, 248) << between.out;
    EXPECT_TRUE(has(between.out, "Another morvsnd is running here (it holds morvsnd.log): nothing "
                                 "done.\n"))
        << between.out;
    EXPECT_EQ(th::list_dir(d / "spool"),
              (std::vector<std::string>{"NEWS.DAT", "NEWS.MSG", "OLD.DAT", "OLD.MSG"}));
    th::RunResult next = th::run(th::morvsnd_exe(), {}, d.path());
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(th::list_dir(d / "spool").empty());
    int sent = 0;
    for (const fi::Packet &p : fi::walk(th::read_file(d / "net1/p59.net")).packets)
        if (p.fn == "NEWS.DAT")
            sent += p.payload == PAYLOAD ? 1 : 100;
    EXPECT_EQ(sent, 1);
}

} // namespace
