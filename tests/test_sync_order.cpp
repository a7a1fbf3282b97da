// Power loss: the order of syncs, renames and removals in the host
// operations of real runs, read from the fault host's trace. The sender
// deletes a header only once its packet is durable; the receiver gives a
// file its name only once its bytes are durable, makes the names durable
// before it reports success, and consumes the packet file only after that.
// Syncs are batched: thousands of files cost a handful of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "inprocess.h"
#include "workloads.h"

namespace {

using fh::OpKind;
using fh::Record;

// The trace's paths are the host's, with its separator.
std::string dir_of(const std::string &path)
{
    size_t cut = path.rfind(th::separator());
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string base_of(const std::string &path)
{
    size_t cut = path.rfind(th::separator());
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool is_header(const std::string &path, const std::string &spool)
{
    std::string b = base_of(path);
    return dir_of(path) == spool && b.size() > 4 && b.compare(b.size() - 4, 4, ".MSG") == 0;
}

bool is_temp(const std::string &path)
{
    return base_of(path).rfind(fi::RCV_TEMP_PREFIX, 0) == 0 ||
           base_of(path).rfind(fh::UNNAMED_NAME, 0) == 0;
}

bool is_sync(const Record &r)
{
    return r.kind == OpKind::Sync || r.kind == OpKind::SyncDir || r.kind == OpKind::SyncAll;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "    | " + l + "\n";
    return out;
}

long sync_count(const std::vector<Record> &ops)
{
    return static_cast<long>(std::count_if(ops.begin(), ops.end(), is_sync));
}

bool holds(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The syncs of a trace, by what they make durable: a file's sync its data,
// a directory's its names, a batch what it lists.
struct Syncs {
    const std::vector<Record> &ops;
    std::vector<size_t> at; // indexes of the syncs
    explicit Syncs(const std::vector<Record> &o) : ops(o)
    {
        for (size_t i = 0; i < ops.size(); ++i)
            if (is_sync(ops[i]) && ops[i].status.ok())
                at.push_back(i);
    }
    // A sync of the data of `file` strictly between `after` and `before`.
    bool data_between(const std::string &file, size_t after, size_t before) const
    {
        return any_between(after, before, [&](const Record &r) {
            return (r.kind == OpKind::Sync && r.path == file) ||
                   (r.kind == OpKind::SyncAll && holds(r.files, file));
        });
    }
    // A sync of the name `file` (its directory's names) strictly between.
    bool name_between(const std::string &file, size_t after, size_t before) const
    {
        const std::string dir = dir_of(file);
        return any_between(after, before, [&](const Record &r) {
            return (r.kind == OpKind::SyncDir && r.path == dir) ||
                   (r.kind == OpKind::SyncAll && holds(r.dirs, dir));
        });
    }

  private:
    template <typename Covers> bool any_between(size_t after, size_t before, Covers covers) const
    {
        for (auto i = std::upper_bound(at.begin(), at.end(), after); i != at.end() && *i < before;
             ++i)
            if (covers(ops[*i]))
                return true;
        return false;
    }
};

// Sender: a header file is removed only after a sync that followed the last
// write of its packet, and a packet is written only once the record of its
// packet file is durable. Returns the broken cases; counts the headers.
std::vector<std::string> sender_order(const std::vector<Record> &ops, const std::string &spool,
                                      size_t *headers)
{
    std::vector<std::string> bad;
    Syncs syncs(ops);
    std::string current;
    std::map<std::string, std::pair<size_t, std::string>> last_write; // header -> (index, file)
    std::map<std::string, bool> recorded; // network directory -> its record synced
    *headers = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Record &op = ops[i];
        if (op.kind == OpKind::Sync && base_of(op.path) == "morvsnd.rec" && op.status.ok())
            recorded[dir_of(op.path)] = true;
        bool packet_write = ip::is_write(op) && base_of(op.path) == "p59.net";
        // A stopped run is undone by the record: it must be durable first.
        if (packet_write && !recorded[dir_of(op.path)])
            bad.push_back("a packet written to " + op.path + " (operation " + std::to_string(op.n) +
                          ") before morvsnd.rec was synced");
        if (op.kind == OpKind::Open && is_header(op.path, spool))
            current = op.path;
        else if (packet_write && !current.empty())
            last_write[current] = {i, op.path};
        else if (op.kind == OpKind::Remove && is_header(op.path, spool) && op.status.ok()) {
            ++*headers;
            auto w = last_write.find(op.path);
            if (w == last_write.end())
                bad.push_back(base_of(op.path) + " removed with no packet written for it");
            else if (!syncs.data_between(w->second.second, w->second.first, i))
                bad.push_back(base_of(op.path) + " removed (operation " + std::to_string(op.n) +
                              ") before its packet in " + w->second.second + " was synced");
        }
    }
    return bad;
}

// Receiver: every rename of a temporary file to its name follows a sync of
// its data after its last write; a sync of the names follows the last
// rename; the packet file is removed only after that.
std::vector<std::string> receiver_order(const std::vector<Record> &ops, const std::string &packet,
                                        size_t *renames)
{
    std::vector<std::string> bad;
    Syncs syncs(ops);
    std::map<std::string, size_t> last_touch;
    std::map<std::string, std::string> linked_as; // a temporary name: the unnamed file it holds
    size_t last_rename = 0;
    *renames = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Record &op = ops[i];
        if ((ip::is_write(op) || op.kind == OpKind::Open) && is_temp(op.path))
            last_touch[op.path] = i;
        // An unnamed file linked under a temporary name, to be renamed over
        // a file of its name, is written and synced under its own.
        if (op.kind == OpKind::Link && is_temp(op.path2) && op.status.ok()) {
            linked_as[op.path2] = op.path;
            continue;
        }
        const bool names = op.kind == OpKind::Rename || op.kind == OpKind::Link;
        if (names && is_temp(op.path) && op.status.ok()) {
            ++*renames;
            last_rename = i;
            auto held = linked_as.find(op.path);
            const std::string &written = held == linked_as.end() ? op.path : held->second;
            auto t = last_touch.find(written);
            if (t == last_touch.end())
                bad.push_back("rename of " + op.path + " that was never written");
            else if (!syncs.data_between(written, t->second, i))
                bad.push_back(base_of(op.path2) + " given its name (operation " +
                              std::to_string(op.n) + ") before its bytes were synced");
        }
    }
    size_t removed_at = ops.size();
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind == OpKind::Remove && ops[i].path == packet && ops[i].status.ok())
            removed_at = i;
    if (removed_at == ops.size())
        bad.push_back("the packet file was not consumed");
    else if (*renames > 0 && !syncs.name_between(ops[last_rename].path2, last_rename, removed_at))
        bad.push_back("the packet file was removed before the names were synced");
    for (size_t i = last_rename + 1; *renames > 0 && i < ops.size(); ++i)
        if (ops[i].kind == OpKind::Rename || ops[i].kind == OpKind::Link)
            bad.push_back("a rename after the last batch");
    return bad;
}

TEST(SyncOrder, SenderDeletesAHeaderOnlyOnceItsPacketIsSynced)
{
    th::TempDir d;
    fi::SenderBbs b = fi::make_sender_bbs(d.path(), fi::standard_sender_sizes());
    ip::Run run = ip::sender(d.path());
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    size_t headers = 0;
    std::vector<std::string> bad = sender_order(run.trace, th::host_seps(d / "spool"), &headers);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(headers, b.queued.size());
    // Per network the record (and its directory when it is new: net1 has one
    // a stopped run left), then the packet files and net2's directory, where
    // p59.net is new, in one batch, then the records moved up to them.
    EXPECT_EQ(sync_count(run.trace), 6);
}

TEST(SyncOrder, ReceiverShowsAFileOnlyOnceItIsSyncedAndConsumesThePacketLast)
{
    th::TempDir d;
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), fi::standard_receiver_sizes());
    ip::Run run = ip::receiver(d.path(), {b.packet_arg, ".0"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    size_t renames = 0;
    std::vector<std::string> bad =
        receiver_order(run.trace, th::host_seps(d / b.packet_arg), &renames);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(renames, b.packets.size());
    // The files' data in one batch, then their names in another.
    EXPECT_EQ(sync_count(run.trace), 2);
}

TEST(SyncOrder, ReceiverConsumesAPacketFileOnlyOnceWhatItSetAsideIsSynced)
{
    th::TempDir d;
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), fi::standard_receiver_sizes(), true);
    ip::Run run = ip::receiver(d.path(), {b.packet_arg, ".0"});
    ASSERT_EQ(run.r.status, 251) << run.r.out;
    const std::vector<Record> &ops = run.trace;
    size_t renames = 0;
    std::vector<std::string> bad = receiver_order(ops, th::host_seps(d / b.packet_arg), &renames);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(renames, b.packets.size() + 1) << "each carried file, and the set-aside file";

    // The set-aside bytes go to a temporary file that takes the name only
    // once it is synced; the packet file goes only after that rename is.
    const std::string aside = th::host_seps(d / "net/morv0001.bad");
    size_t renamed_at = ops.size(), removed_at = ops.size();
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == OpKind::Rename && ops[i].path2 == aside)
            renamed_at = i;
        if (ops[i].kind == OpKind::Remove && ops[i].path == th::host_seps(d / b.packet_arg))
            removed_at = i;
    }
    ASSERT_LT(renamed_at, ops.size()) << "the set-aside file never took its name";
    ASSERT_LT(removed_at, ops.size());
    EXPECT_LT(renamed_at, removed_at);
    Syncs syncs(ops);
    size_t last_write = 0;
    for (size_t i = 0; i < renamed_at; ++i)
        if (ip::is_write(ops[i]) && ops[i].path == ops[renamed_at].path)
            last_write = i;
    EXPECT_TRUE(syncs.data_between(ops[renamed_at].path, last_write, renamed_at))
        << "the set-aside file took its name before its bytes were synced";
    EXPECT_TRUE(syncs.name_between(aside, renamed_at, removed_at))
        << "the packet file was removed before the set-aside file's name was synced";
    EXPECT_EQ(th::read_file(aside), b.aside_bytes);
}

const size_t MANY = 2000;
// Per batch of 512: the data (with the names, for the sender), then the
// names (the receiver) or the records, one per network (the sender); and a
// handful more per run.
const long SYNC_BOUND = 3 * static_cast<long>((MANY + 511) / 512) + 4;

std::vector<size_t> many_sizes()
{
    std::vector<size_t> sizes;
    for (size_t i = 0; i < MANY; ++i)
        sizes.push_back(1 + i % 300);
    return sizes;
}

TEST(SyncOrder, SenderSendsTwoThousandFilesWithAHandfulOfSyncs)
{
    th::TempDir d;
    fi::SenderBbs b = fi::make_sender_bbs(d.path(), many_sizes());
    ip::Run run = ip::sender(d.path());
    ASSERT_EQ(run.r.status, 0);
    fi::SenderState st = fi::check_sender(b, false);
    EXPECT_TRUE(st.problems.empty()) << joined(st.problems);
    EXPECT_TRUE(st.still_queued.empty());
    size_t headers = 0;
    std::vector<std::string> bad = sender_order(run.trace, th::host_seps(d / "spool"), &headers);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(headers, MANY);
    long syncs = sync_count(run.trace);
    std::printf("SYNC FIGURES morvsnd: %zu files, 2 networks, %ld syncs of the host (bound %ld), "
                "%zu host operations\n",
                MANY, syncs, SYNC_BOUND, run.trace.size());
    EXPECT_LE(syncs, SYNC_BOUND);
}

TEST(SyncOrder, ReceiverDeliversTwoThousandFilesWithAHandfulOfSyncs)
{
    th::TempDir d;
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), many_sizes());
    ip::Run run = ip::receiver(d.path(), {b.packet_arg, ".0"});
    ASSERT_EQ(run.r.status, 0);
    fi::ReceiverState st = fi::check_receiver(b);
    EXPECT_TRUE(st.problems.empty()) << joined(st.problems);
    EXPECT_TRUE(st.all_delivered);
    size_t renames = 0;
    std::vector<std::string> bad =
        receiver_order(run.trace, th::host_seps(d / b.packet_arg), &renames);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(renames, MANY);
    long syncs = sync_count(run.trace);
    std::printf("SYNC FIGURES morvrcv: %zu files, %ld syncs of the host (bound %ld), %zu host "
                "operations\n",
                MANY, syncs, SYNC_BOUND, run.trace.size());
    EXPECT_LE(syncs, SYNC_BOUND);
}

#ifdef MORV_SYNCCOUNT_LIB
// The same runs of the real programs, their syncs counted as the kernel
// sees them: the backend keeps a batch's promise with a sync per file, or
// with one per file system when the batch is large.
long kernel_syncs(const std::string &exe, const std::vector<std::string> &args,
                  const std::string &cwd, int *status)
{
    th::TempDir counts;
    const char *asan = std::getenv("ASAN_OPTIONS");
    std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    th::RunResult r = th::run(exe, args, cwd,
                              {"LD_PRELOAD=" MORV_SYNCCOUNT_LIB,
                               "ASAN_OPTIONS=" + options + "verify_asan_link_order=0",
                               "MORV_SYNC_COUNT=" + (counts / "n")});
    *status = r.status;
    long fsyncs = -1, fdatasyncs = -1, syncfses = -1;
    if (std::sscanf(th::read_file(counts / "n").c_str(), "fsync %ld fdatasync %ld syncfs %ld",
                    &fsyncs, &fdatasyncs, &syncfses) != 3)
        return -1;
    std::printf("SYNC FIGURES %s: %zu files, kernel: %ld fsync, %ld fdatasync, %ld syncfs\n",
                exe.substr(exe.rfind('/') + 1).c_str(), MANY, fsyncs, fdatasyncs, syncfses);
    return fsyncs + fdatasyncs + syncfses;
}

// Per batch: the packet files and their directories and the records (the
// sender, two networks), or one call for the data and one for the names
// (the receiver); and a handful more per run.
const long KERNEL_SYNC_BOUND = 6 * static_cast<long>((MANY + 511) / 512) + 4;

TEST(SyncOrder, RealProgramsSyncTwoThousandFilesWithAHandfulOfKernelCalls)
{
    {
        th::TempDir d;
        fi::SenderBbs b = fi::make_sender_bbs(d.path(), many_sizes());
        int status = -1;
        long n = kernel_syncs(th::morvsnd_exe(), {}, d.path(), &status);
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(fi::check_sender(b, false).still_queued.empty());
        EXPECT_GT(n, 0) << "no count: the library was not loaded";
        EXPECT_LE(n, KERNEL_SYNC_BOUND);
    }
    {
        th::TempDir d;
        fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), many_sizes());
        int status = -1;
        long n = kernel_syncs(th::morvrcv_exe(), {b.packet_arg, ".0"}, d.path(), &status);
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(fi::check_receiver(b).all_delivered);
        EXPECT_GT(n, 0) << "no count: the library was not loaded";
        EXPECT_LE(n, KERNEL_SYNC_BOUND);
    }
}
#endif

} // namespace
