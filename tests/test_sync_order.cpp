// Power loss: the order of syncs, renames and deletions, read from a trace of
// the file operations of real runs. The sender deletes a header only once its
// packet is on stable storage; the receiver makes a file visible only once its
// bytes are on stable storage, syncs the renames before it reports success,
// and consumes the packet file only after that. Syncs are batched: thousands
// of files cost a handful of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fi_support.h"

namespace {

std::string dir_of(const std::string &path)
{
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string base_of(const std::string &path)
{
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool is_header(const std::string &path, const std::string &spool)
{
    std::string b = base_of(path);
    return dir_of(path) == spool && b.size() > 4 && b.compare(b.size() - 4, 4, ".MSG") == 0;
}

bool is_temp(const std::string &path)
{
    return base_of(path).rfind(fi::RCV_TEMP_PREFIX, 0) == 0;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += "    | " + l + "\n";
    return out;
}

long sync_count(const std::vector<fi::Op> &ops)
{
    return static_cast<long>(std::count_if(ops.begin(), ops.end(), fi::is_sync));
}

// The indexes of the syncs, by what they make durable: fsync of a file its
// data, fsync of a directory its names, syncfs everything (the tests keep
// all their files on one file system).
struct Syncs {
    std::map<std::string, std::vector<size_t>> fsyncs;
    std::vector<size_t> syncfs;
    explicit Syncs(const std::vector<fi::Op> &ops)
    {
        for (size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind == "fsync")
                fsyncs[ops[i].target].push_back(i);
            else if (ops[i].kind == "syncfs")
                syncfs.push_back(i);
        }
    }
    // A sync of the data of `file` strictly between `after` and `before`.
    bool data_between(const std::string &file, size_t after, size_t before) const
    {
        return in(syncfs, after, before) || in(of(file), after, before);
    }
    // A sync of the name `file` strictly between `after` and `before`.
    bool name_between(const std::string &file, size_t after, size_t before) const
    {
        return in(syncfs, after, before) || in(of(dir_of(file)), after, before);
    }

  private:
    const std::vector<size_t> &of(const std::string &target) const
    {
        static const std::vector<size_t> none;
        auto it = fsyncs.find(target);
        return it == fsyncs.end() ? none : it->second;
    }
    static bool in(const std::vector<size_t> &at, size_t after, size_t before)
    {
        auto s = std::upper_bound(at.begin(), at.end(), after);
        return s != at.end() && *s < before;
    }
};

// Sender: a header file is unlinked only after a sync that followed the last
// write of its packet. Returns the broken cases; counts the headers checked.
std::vector<std::string> sender_order(const std::vector<fi::Op> &ops, const std::string &spool,
                                      size_t *headers)
{
    std::vector<std::string> bad;
    Syncs syncs(ops);
    std::string current;
    std::map<std::string, std::pair<size_t, std::string>> last_write; // header -> (index, file)
    std::map<std::string, bool> recorded; // network directory -> its record synced
    *headers = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const fi::Op &op = ops[i];
        if (op.kind == "fsync" && base_of(op.target) == "morvsnd.rec")
            recorded[dir_of(op.target)] = true;
        // A stopped run is undone by the record: it must be durable first.
        if (fi::is_write(op) && base_of(op.target) == "p59.net" && !recorded[dir_of(op.target)])
            bad.push_back("a packet written to " + op.target + " (operation " +
                          std::to_string(op.n) + ") before morvsnd.rec was synced");
        if (op.kind == "open" && is_header(op.target, spool))
            current = op.target;
        else if (fi::is_write(op) && base_of(op.target) == "p59.net" && !current.empty())
            last_write[current] = {i, op.target};
        else if (op.kind == "unlink" && is_header(op.target, spool)) {
            ++*headers;
            auto w = last_write.find(op.target);
            if (w == last_write.end())
                bad.push_back(base_of(op.target) + " unlinked with no packet written for it");
            else if (!syncs.data_between(w->second.second, w->second.first, i))
                bad.push_back(base_of(op.target) + " unlinked (operation " + std::to_string(op.n) +
                              ") before its packet in " + w->second.second + " was synced");
        }
    }
    return bad;
}

// Receiver: every rename of a temporary file to its name follows a sync that
// followed its last write; a sync follows the last rename; the packet file
// is unlinked only after that.
std::vector<std::string> receiver_order(const std::vector<fi::Op> &ops, const std::string &packet,
                                        size_t *renames)
{
    std::vector<std::string> bad;
    Syncs syncs(ops);
    std::map<std::string, size_t> last_touch;
    size_t last_rename = 0;
    *renames = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        const fi::Op &op = ops[i];
        if ((fi::is_write(op) || op.kind == "open") && is_temp(op.target))
            last_touch[op.target] = i;
        if (op.kind == "rename" && is_temp(op.target)) {
            ++*renames;
            last_rename = i;
            auto t = last_touch.find(op.target);
            if (t == last_touch.end())
                bad.push_back("rename of " + op.target + " that was never written");
            else if (!syncs.data_between(op.target, t->second, i))
                bad.push_back(base_of(op.target2) + " made visible (operation " +
                              std::to_string(op.n) + ") before its bytes were synced");
        }
    }
    size_t unlink_at = ops.size();
    for (size_t i = 0; i < ops.size(); ++i)
        if (ops[i].kind == "unlink" && ops[i].target == packet)
            unlink_at = i;
    if (unlink_at == ops.size())
        bad.push_back("the packet file was not consumed");
    else if (*renames > 0 && !syncs.name_between(ops[last_rename].target2, last_rename, unlink_at))
        bad.push_back("the packet file was unlinked before the renames were synced");
    for (size_t i = last_rename + 1; *renames > 0 && i < ops.size(); ++i)
        if (ops[i].kind == "rename")
            bad.push_back("a rename after the last batch");
    return bad;
}

TEST(SyncOrder, SenderDeletesAHeaderOnlyOnceItsPacketIsSynced)
{
    th::TempDir d, traces;
    fi::SenderBbs b = fi::make_sender_bbs(d.path(), fi::standard_sender_sizes());
    fi::Fault f;
    f.trace = traces / "trace";
    th::RunResult r = fi::run(th::morvsnd_exe(), {}, d.path(), f);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<fi::Op> ops = fi::operations(fi::read_trace(f.trace));
    size_t headers = 0;
    std::vector<std::string> bad = sender_order(ops, d.path() + "/spool", &headers);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(headers, b.queued.size());
    // Both networks written: per network the record (and its directory when
    // it is new: net1 has one a stopped run left), then each packet file
    // once however many packets it took (and net2's directory, where
    // p59.net is new), then the record moved up to them.
    EXPECT_EQ(sync_count(ops), 8);
}

TEST(SyncOrder, ReceiverShowsAFileOnlyOnceItIsSyncedAndConsumesThePacketLast)
{
    th::TempDir d, traces;
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), fi::standard_receiver_sizes());
    fi::Fault f;
    f.trace = traces / "trace";
    th::RunResult r = fi::run(th::morvrcv_exe(), {b.packet_arg, ".0"}, d.path(), f);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<fi::Op> ops = fi::operations(fi::read_trace(f.trace));
    size_t renames = 0;
    std::vector<std::string> bad = receiver_order(ops, d / b.packet_arg, &renames);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(renames, b.packets.size());
    // A batch this small: each file, then the directory's names.
    EXPECT_EQ(sync_count(ops), static_cast<long>(b.packets.size()) + 1);
}

TEST(SyncOrder, ReceiverConsumesAPacketFileOnlyOnceWhatItSetAsideIsSynced)
{
    th::TempDir d, traces;
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), fi::standard_receiver_sizes(), true);
    fi::Fault f;
    f.trace = traces / "trace";
    th::RunResult r = fi::run(th::morvrcv_exe(), {b.packet_arg, ".0"}, d.path(), f);
    ASSERT_EQ(r.status, 251) << r.out;
    std::vector<fi::Op> ops = fi::operations(fi::read_trace(f.trace));
    size_t renames = 0;
    std::vector<std::string> bad = receiver_order(ops, d / b.packet_arg, &renames);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(renames, b.packets.size() + 1) << "each carried file, and the set-aside file";

    // The set-aside bytes go to a temporary file that takes the name only
    // once it is synced; the packet file goes only after that rename is.
    const std::string aside = d / "net/morv0001.bad";
    size_t renamed_at = ops.size(), unlinked_at = ops.size();
    for (size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == "rename" && ops[i].target2 == aside)
            renamed_at = i;
        if (ops[i].kind == "unlink" && ops[i].target == d / b.packet_arg)
            unlinked_at = i;
    }
    ASSERT_LT(renamed_at, ops.size()) << "the set-aside file never took its name";
    ASSERT_LT(unlinked_at, ops.size());
    EXPECT_LT(renamed_at, unlinked_at);
    Syncs syncs(ops);
    size_t last_write = 0;
    for (size_t i = 0; i < renamed_at; ++i)
        if (fi::is_write(ops[i]) && ops[i].target == ops[renamed_at].target)
            last_write = i;
    EXPECT_TRUE(syncs.data_between(ops[renamed_at].target, last_write, renamed_at))
        << "the set-aside file took its name before its bytes were synced";
    EXPECT_TRUE(syncs.name_between(aside, renamed_at, unlinked_at))
        << "the packet file was unlinked before the set-aside file's name was synced";
    EXPECT_EQ(th::read_file(aside), b.aside_bytes);
}

const size_t MANY = 2000;
// Per batch of 512 (and per network, for the sender: two of them): the
// data, then the names (the receiver) or the record (the sender); and a
// handful more per run.
const long SYNC_BOUND = 2 * 2 * static_cast<long>((MANY + 511) / 512) + 4;

TEST(SyncOrder, SenderSendsTwoThousandFilesWithAHandfulOfSyncs)
{
    th::TempDir d, traces;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < MANY; ++i)
        sizes.push_back(1 + i % 300);
    fi::SenderBbs b = fi::make_sender_bbs(d.path(), sizes);
    fi::Fault f;
    f.trace = traces / "trace";
    th::RunResult r = fi::run(th::morvsnd_exe(), {}, d.path(), f);
    ASSERT_EQ(r.status, 0);
    fi::SenderState st = fi::check_sender(b, false);
    EXPECT_TRUE(st.problems.empty()) << joined(st.problems);
    EXPECT_TRUE(st.still_queued.empty());
    std::vector<fi::Op> ops = fi::operations(fi::read_trace(f.trace));
    size_t headers = 0;
    std::vector<std::string> bad = sender_order(ops, d.path() + "/spool", &headers);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(headers, MANY);
    long syncs = sync_count(ops);
    std::printf("SYNC FIGURES morvsnd: %zu files, 2 networks, %ld syncs (bound %ld), %zu file "
                "operations\n",
                MANY, syncs, SYNC_BOUND, ops.size());
    EXPECT_LE(syncs, SYNC_BOUND);
}

TEST(SyncOrder, ReceiverDeliversTwoThousandFilesWithAHandfulOfSyncs)
{
    th::TempDir d, traces;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < MANY; ++i)
        sizes.push_back(1 + i % 300);
    fi::ReceiverBbs b = fi::make_receiver_bbs(d.path(), sizes);
    fi::Fault f;
    f.trace = traces / "trace";
    th::RunResult r = fi::run(th::morvrcv_exe(), {b.packet_arg, ".0"}, d.path(), f);
    ASSERT_EQ(r.status, 0);
    fi::ReceiverState st = fi::check_receiver(b);
    EXPECT_TRUE(st.problems.empty()) << joined(st.problems);
    EXPECT_TRUE(st.all_delivered);
    std::vector<fi::Op> ops = fi::operations(fi::read_trace(f.trace));
    size_t renames = 0;
    std::vector<std::string> bad = receiver_order(ops, d / b.packet_arg, &renames);
    EXPECT_TRUE(bad.empty()) << joined(bad);
    EXPECT_EQ(renames, MANY);
    long syncs = sync_count(ops);
    std::printf("SYNC FIGURES morvrcv: %zu files, %ld syncs (bound %ld), %zu file operations\n",
                MANY, syncs, SYNC_BOUND, ops.size());
    EXPECT_LE(syncs, SYNC_BOUND);
}

} // namespace
