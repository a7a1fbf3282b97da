// The host held in memory at a power cut: what its syncs made durable stays,
// the rest is undone; with a seed, a prefix of each file's and directory's
// unsynced changes survives, a rename whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mem_host.h"

namespace {

using host::Open;

// One open, write, (sync,) close through the host, as a program does it.
void write_through(mh::MemHost &h, const std::string &path, Open mode, const std::string &bytes,
                   bool sync)
{
    host::File *f = nullptr;
    ASSERT_TRUE(h.open(path, mode, &f).ok()) << path;
    EXPECT_TRUE(h.write(f, bytes.data(), bytes.size()).ok());
    if (sync) {
        EXPECT_TRUE(h.sync(f).ok());
    }
    EXPECT_TRUE(h.close(f).ok());
}

struct CutCase {
    const char *what;
    std::function<void(mh::MemHost &)> run;   // on a tree of /d/old.txt = "old"
    std::map<std::string, std::string> after; // the tree of /d after the cut
};

TEST(MemHostPowerCut, KeepsWhatTheSyncsMadeDurableAndNothingElse)
{
    const CutCase cases[] = {
        {"an unsynced append is lost",
         [](mh::MemHost &h) { write_through(h, "/d/old.txt", Open::Append, "+new", false); },
         {{"old.txt", "old"}}},
        {"a synced append stays",
         [](mh::MemHost &h) { write_through(h, "/d/old.txt", Open::Append, "+new", true); },
         {{"old.txt", "old+new"}}},
        {"a file's sync keeps its bytes, not its new name",
         [](mh::MemHost &h) { write_through(h, "/d/new.txt", Open::CreateNew, "x", true); },
         {{"old.txt", "old"}}},
        {"a directory's sync keeps the name, not the unsynced bytes",
         [](mh::MemHost &h) {
             write_through(h, "/d/new.txt", Open::CreateNew, "x", false);
             EXPECT_TRUE(h.sync_dir("/d").ok());
         },
         {{"new.txt", ""}, {"old.txt", "old"}}},
        {"both synced by sync_all",
         [](mh::MemHost &h) {
             write_through(h, "/d/new.txt", Open::CreateNew, "x", false);
             EXPECT_TRUE(h.sync_all({"/d/new.txt"}, {"/d"}).ok());
         },
         {{"new.txt", "x"}, {"old.txt", "old"}}},
        {"an unsynced emptying brings the old bytes back",
         [](mh::MemHost &h) { write_through(h, "/d/old.txt", Open::Truncate, "other", false); },
         {{"old.txt", "old"}}},
        {"an unsynced removal is undone",
         [](mh::MemHost &h) { EXPECT_TRUE(h.remove("/d/old.txt").ok()); },
         {{"old.txt", "old"}}},
        {"a synced removal stays",
         [](mh::MemHost &h) {
             EXPECT_TRUE(h.remove("/d/old.txt").ok());
             EXPECT_TRUE(h.sync_dir("/d").ok());
         },
         {}},
        {"an unsynced rename over a file puts both back",
         [](mh::MemHost &h) {
             write_through(h, "/d/new.txt", Open::CreateNew, "x", true);
             EXPECT_TRUE(h.sync_dir("/d").ok());
             EXPECT_TRUE(h.rename("/d/new.txt", "/d/old.txt").ok());
         },
         {{"new.txt", "x"}, {"old.txt", "old"}}},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.what);
        mh::MemHost h;
        h.put("/d/old.txt", "old");
        c.run(h);
        h.cut_power();
        EXPECT_EQ(h.tree("/d"), c.after);
    }
}

TEST(MemHostPowerCut, HandlesOpenAtTheCutAreDeadAndLocksGone)
{
    mh::MemHost h;
    h.put("/d/a.txt", "abc");
    host::File *f = nullptr, *g = nullptr;
    ASSERT_TRUE(h.open("/d/a.txt", Open::Update, &f).ok());
    ASSERT_TRUE(h.lock(f).ok());
    h.cut_power();
    char buf[4];
    size_t got = 0;
    EXPECT_EQ(h.read(f, buf, sizeof buf, &got).error, host::Error::Io);
    EXPECT_EQ(h.write(f, "x", 1).error, host::Error::Io);
    ASSERT_TRUE(h.open("/d/a.txt", Open::Update, &g).ok());
    EXPECT_TRUE(h.lock(g).ok()) << "the dead handle's lock outlived the cut";
    EXPECT_TRUE(h.close(g).ok());
    EXPECT_TRUE(h.close(f).ok()); // still freed
    EXPECT_EQ(h.get("/d/a.txt"), "abc");
}

// Five unsynced appends, and a rename of another file: each seed keeps the
// durable bytes and a prefix of the appends, never a later one without the
// earlier; the rename whole or not at all; the same seed chooses the same.
TEST(MemHostPowerCut, ASeedKeepsAPrefixOfEachFilesChangesAndRenamesWhole)
{
    const std::vector<std::string> appends = {"1", "22", "333", "4444", "55555"};
    auto run = [&](uint64_t seed) {
        mh::MemHost h;
        h.put("/d/log.txt", "base");
        h.put("/d/a.tmp", "A");
        for (const std::string &a : appends)
            write_through(h, "/d/log.txt", Open::Append, a, false);
        EXPECT_TRUE(h.rename("/d/a.tmp", "/d/a.dat").ok());
        h.cut_power(seed);
        return h.tree("/d");
    };
    std::vector<std::string> prefixes = {"base"};
    for (const std::string &a : appends)
        prefixes.push_back(prefixes.back() + a);
    int partly = 0, renamed = 0;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::map<std::string, std::string> t = run(seed);
        EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), t["log.txt"]), prefixes.end())
            << t["log.txt"];
        partly += t["log.txt"] != "base" && t["log.txt"] != prefixes.back() ? 1 : 0;
        EXPECT_NE(t.count("a.tmp"), t.count("a.dat")) << "the rename survived in half";
        renamed += t.count("a.dat") ? 1 : 0;
        EXPECT_EQ(run(seed), t) << "the same seed chose otherwise";
    }
    EXPECT_GT(partly, 0) << "no seed kept some of the appends";
    EXPECT_GT(renamed, 0) << "no seed kept the rename";
    EXPECT_LT(renamed, 40) << "every seed kept the rename";
}

} // namespace
