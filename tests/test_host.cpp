// The hosts the programs run on, through their interface: the same cases on
// every backend (the system's own, and the one held in memory that the fuzz
// targets run on, also ignoring case and listing in no order), with what
// differs between hosts (share modes, the hidden mark, how names are
// spelled on disk) said where it differs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MORVRCV/morvrcv.h"
#include "MORVSND/morvsnd.h"
#include "builders.h"
#include "dos/file.h"
#include "dos/fs.h"
#include "dos/names.h"
#include "fault_host.h"
#include "files.h"
#include "host/host.h"
#include "mem_host.h"
#include "workloads.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using host::Error;
using host::Open;
using host::Status;

// Wine, which runs the Windows suite here, shows some things otherwise
// than Windows does.
bool under_wine()
{
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// A backend under test: its host, a scratch directory on it, and what a
// sysop's shell would do there beside the program.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual host::Host &host() = 0;
    virtual std::string dir() const = 0;
    std::string operator/(const std::string &name) const { return dir() + "/" + name; }
    virtual void write(const std::string &path, const std::string &bytes) = 0;
    virtual std::string read(const std::string &path) = 0;
    virtual bool exists(const std::string &path) = 0;
    virtual void make_dir(const std::string &path) = 0;
    virtual std::string device() = 0; // a name that opens something not a file
    // A symbolic link at `path` to `target`; false when the host lets this
    // process make none (Windows without the privilege).
    virtual bool link(const std::string &path, const std::string &target) = 0;
    virtual bool share_modes() const = 0; // programs kept apart at the open
    virtual bool hidden_mark() const = 0;
    virtual bool wine() const { return false; }
};

class SystemBackend : public Backend {
  public:
    host::Host &host() override { return host::system_host(); }
    std::string dir() const override { return d_.path(); }
    void write(const std::string &path, const std::string &bytes) override
    {
        th::write_file(path, bytes);
    }
    std::string read(const std::string &path) override { return th::read_file(path); }
    bool exists(const std::string &path) override { return th::exists(path); }
    void make_dir(const std::string &path) override { th::make_dir(path); }
    bool link(const std::string &path, const std::string &target) override
    {
        std::error_code ec;
        std::filesystem::create_symlink(target, path, ec);
        return !ec;
    }
#ifdef _WIN32
    std::string device() override
    {
        return "NUL";
    }
    bool share_modes() const override
    {
        return true;
    }
    bool hidden_mark() const override
    {
        return true;
    }
#else
    std::string device() override
    {
        return "/dev/null";
    }
    bool share_modes() const override
    {
        return false;
    }
    bool hidden_mark() const override
    {
        return false;
    }
#endif
    bool wine() const override
    {
        return under_wine();
    }

  private:
    th::TempDir d_;
};

class MemoryBackend : public Backend {
  public:
    explicit MemoryBackend(mh::MemHost::Names names = mh::MemHost::Names::Exact,
                           mh::MemHost::PowerCuts cuts = mh::MemHost::PowerCuts::Possible)
        : h_(names, cuts)
    {
        h_.make_dirs("/scratch");
    }
    // Each listing in an order of its own, drawn from `seed`.
    void shuffle(uint64_t seed) { h_.shuffle_listings(seed); }
    host::Host &host() override { return h_; }
    std::string dir() const override { return "/scratch"; }
    void write(const std::string &path, const std::string &bytes) override { h_.put(path, bytes); }
    std::string read(const std::string &path) override { return h_.get(path); }
    bool exists(const std::string &path) override { return h_.exists(path); }
    void make_dir(const std::string &path) override { h_.make_dirs(path); }
    bool link(const std::string &path, const std::string &target) override
    {
        h_.make_link(path, target);
        return true;
    }
    std::string device() override
    {
        h_.make_device("/null");
        return "/null";
    }
    bool share_modes() const override { return false; }
    bool hidden_mark() const override { return false; }

  private:
    mh::MemHost h_;
};

class HostContract : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override
    {
        if (GetParam() == "system") {
            b_ = std::make_unique<SystemBackend>();
            return;
        }
        auto m = std::make_unique<MemoryBackend>(
            GetParam() == "memory_ignoring_case" ? mh::MemHost::Names::IgnoreCase
                                                 : mh::MemHost::Names::Exact,
            GetParam() == "memory_never_cut" ? mh::MemHost::PowerCuts::Never
                                             : mh::MemHost::PowerCuts::Possible);
        if (GetParam() == "memory_shuffled")
            m->shuffle(24);
        b_ = std::move(m);
    }
    Backend &d() { return *b_; }
    host::Host &h() { return b_->host(); }

  private:
    std::unique_ptr<Backend> b_;
};

// The host held in memory also as Windows matches names, listing in no
// order, and keeping nothing for a power cut (as the fuzz targets run it):
// what the contract promises holds on each.
INSTANTIATE_TEST_SUITE_P(Backends, HostContract,
                         ::testing::Values("system", "memory", "memory_ignoring_case",
                                           "memory_shuffled", "memory_never_cut"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

struct Opened {
    explicit Opened(host::Host &host) : h(host) {}
    host::Host &h;
    host::File *f = nullptr;
    ~Opened()
    {
        if (f)
            (void)h.close(f); // an early return's clean-up: the test has failed already
    }
};

host::Error open_error(host::Host &h, const std::string &path, Open mode)
{
    Opened o(h);
    return o.h.open(path, mode, &o.f).error;
}

using Names = std::vector<std::string>;

// The names of a directory in the order the host gives them.
Names listed(host::Host &h, const std::string &dir)
{
    Names names;
    host::Dir *d;
    if (!h.open_dir(dir, &d).ok())
        return names;
    std::string n;
    bool end = false;
    while (h.next_name(d, &n, &end).ok() && !end)
        names.push_back(n);
    h.close_dir(d);
    return names;
}

Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(HostContract, OpensOrdinaryFilesOnlyAndTellsNotFoundApart)
{
    d().write(d() / "file.dat", "x");
    d().make_dir(d() / "dir");
    struct Case {
        std::string path;
        Open mode;
        Error want;
    } cases[] = {
        {d() / "file.dat", Open::Read, Error::None},
        {d() / "missing.dat", Open::Read, Error::NotFound},
        {d() / "nodir/missing.dat", Open::Append, Error::NotFound},
        {d() / "file.dat/missing.dat", Open::Read, Error::NotFound},
        {d() / "file.dat", Open::CreateNew, Error::Exists},
        {d() / "dir", Open::Read, Error::NotFile},
        {d() / "dir", Open::Append, Error::NotFile},
        {d().device(), Open::Read, Error::NotFile},
        {d().device(), Open::Append, Error::NotFile},
    };
    for (const Case &c : cases)
        EXPECT_EQ(open_error(h(), c.path, c.mode), c.want) << c.path << " mode " << int(c.mode);
}

// The programs' own files: an ordinary file opens as with open(); a link
// there, to a file or to nothing, is refused in every mode, and neither
// what it leads to nor a new file where it points is touched or made.
TEST_P(HostContract, OwnFilesOpenOnlyAsOrdinaryFilesAndNeverThroughALink)
{
    d().write(d() / "target.dat", "keep");
    d().write(d() / "own.dat", "mine");
    d().make_dir(d() / "dir");
    if (!d().link(d() / "to_target", "target.dat") || !d().link(d() / "dangling", "made.dat"))
        GTEST_SKIP() << "this process may make no symbolic link here";
    {
        Opened followed(h());
        ASSERT_TRUE(h().open(d() / "to_target", Open::Read, &followed.f).ok())
            << "open() follows the link";
    }
    const Open modes[] = {Open::Read,     Open::Append,    Open::AppendExclusive,
                          Open::Truncate, Open::CreateNew, Open::Update};
    for (Open mode : modes) {
        SCOPED_TRACE("mode " + std::to_string(int(mode)));
        Error at_link = mode == Open::CreateNew ? Error::Exists : Error::NotFile;
        for (const char *name : {"to_target", "dangling"}) {
            Opened o(h());
            EXPECT_EQ(h().open_own(d() / name, mode, &o.f).error, at_link) << name;
        }
        Opened dir(h()), dev(h());
        EXPECT_EQ(h().open_own(d() / "dir", mode, &dir.f).error,
                  mode == Open::CreateNew ? Error::Exists : Error::NotFile);
        if (mode != Open::CreateNew) {
            EXPECT_EQ(h().open_own(d().device(), mode, &dev.f).error, Error::NotFile);
        }
        EXPECT_EQ(d().read(d() / "target.dat"), "keep");
        EXPECT_FALSE(d().exists(d() / "made.dat"));
    }
    Opened own(h()), fresh(h());
    ASSERT_TRUE(h().open_own(d() / "own.dat", Open::Update, &own.f).ok());
    ASSERT_TRUE(h().write(own.f, "MI", 2).ok());
    ASSERT_TRUE(h().open_own(d() / "new.dat", Open::Append, &fresh.f).ok());
    EXPECT_EQ(d().read(d() / "own.dat"), "MIne");
    EXPECT_TRUE(d().exists(d() / "new.dat"));
    Opened emptied(h());
    ASSERT_TRUE(h().open_own(d() / "own.dat", Open::Truncate, &emptied.f).ok());
    EXPECT_EQ(d().read(d() / "own.dat"), "");
}

TEST_P(HostContract, LockKeepsOutOtherLockersButNoReader)
{
    std::string path = d() / "p59.net";
    d().write(path, "packets");
    Opened a(h()), b(h());
    ASSERT_TRUE(a.h.open(path, Open::Append, &a.f).ok());
    ASSERT_TRUE(b.h.open(path, Open::Read, &b.f).ok());
    ASSERT_TRUE(a.h.lock(a.f).ok());
    EXPECT_EQ(b.h.lock(b.f).error, Error::Busy);
    char buf[16];
    size_t got = 0;
    ASSERT_TRUE(b.h.read(b.f, buf, sizeof buf, &got).ok());
    EXPECT_EQ(std::string(buf, got), "packets");
    ASSERT_TRUE(a.h.write(a.f, "+", 1).ok());
    EXPECT_TRUE(a.h.unlock(a.f).ok());
    EXPECT_TRUE(b.h.lock(b.f).ok());
    EXPECT_EQ(d().read(path), "packets+");
}

TEST_P(HostContract, ExclusiveAppendKeepsOthersOutWhereTheHostHasShareModes)
{
    std::string path = d() / "p59.net";
    d().write(path, "old");
    Opened a(h());
    ASSERT_TRUE(a.h.open(path, Open::AppendExclusive, &a.f).ok());
    Error want = d().share_modes() ? Error::Busy : Error::None;
    EXPECT_EQ(open_error(h(), path, Open::Read), want);
    EXPECT_EQ(open_error(h(), path, Open::Append), want);
    // Nor can another remove it where the host has share modes, so no
    // packet goes into a file already on its way out.
    if (d().share_modes()) {
        EXPECT_FALSE(a.h.remove(path).ok());
    }
    // What is known of it stays known, and it stays ours to move aside,
    // through the open file.
    host::Info info;
    ASSERT_TRUE(a.h.info(path, true, &info).ok());
    EXPECT_EQ(info.size, 3);
    ASSERT_TRUE(a.h.write(a.f, "new", 3).ok());
    ASSERT_TRUE(a.h.rename_open(a.f, path, d() / "aside.net").ok());
    EXPECT_FALSE(d().exists(path));
    EXPECT_TRUE(a.h.close(a.f).ok());
    a.f = nullptr;
    EXPECT_EQ(d().read(d() / "aside.net"), "oldnew");
    EXPECT_EQ(open_error(h(), d() / "aside.net", Open::Read), Error::None);
}

TEST_P(HostContract, AppendsLandAtTheEndWhoeverElseAppends)
{
    std::string path = d() / "log";
    Opened a(h()), b(h());
    ASSERT_TRUE(a.h.open(path, Open::Append, &a.f).ok());
    ASSERT_TRUE(b.h.open(path, Open::Append, &b.f).ok());
    ASSERT_TRUE(a.h.write(a.f, "one ", 4).ok());
    ASSERT_TRUE(b.h.write(b.f, "two ", 4).ok());
    ASSERT_TRUE(a.h.write(a.f, "three", 5).ok());
    EXPECT_EQ(d().read(path), "one two three");
}

// A file record sealed after its payload was copied: the bytes written in
// place change only those bytes, and the appends after them still go to
// the end. A copy's watch sees exactly the bytes that reach the target.
TEST_P(HostContract, WriteInPlaceInAnAppendedFileAndAWatchedCopy)
{
    std::string from = d() / "big.dat", to = d() / "p59.net";
    const std::string payload = th::pattern_bytes(300000, 4);
    d().write(from, payload);
    Opened src(h()), out(h());
    ASSERT_TRUE(src.h.open(from, Open::Read, &src.f).ok());
    ASSERT_TRUE(out.h.open(to, Open::AppendExclusive, &out.f).ok());
    ASSERT_TRUE(out.h.write(out.f, "head:----:", 10).ok());
    std::string seen;
    host::CopyWatch watch = [&seen](const void *p, size_t n) {
        seen.append(static_cast<const char *>(p), n);
    };
    int64_t copied = 0;
    bool read_side = false;
    ASSERT_TRUE(out.h.copy(src.f, out.f, 300000, &copied, &read_side, &watch).ok());
    EXPECT_EQ(copied, 300000);
    EXPECT_TRUE(seen == payload) << seen.size() << " bytes seen";
    ASSERT_TRUE(out.h.write_at(out.f, 5, "seal", 4).ok());
    ASSERT_TRUE(out.h.write(out.f, ":tail", 5).ok());
    EXPECT_TRUE(out.h.close(out.f).ok());
    out.f = nullptr;
    EXPECT_TRUE(d().read(to) == "head:seal:" + payload + ":tail");
}

// What the programs rely on to see that the network software took a file
// they hold open: once removed, the handle says it has no name, or the name
// no longer leads to it (Windows keeps a removed file's name until its last
// handle goes, and opens of that name fail meanwhile).
TEST_P(HostContract, AFileRemovedWhileOpenIsNoLongerNamed)
{
    if (d().wine())
        GTEST_SKIP() << "Wine keeps a removed open file's name and links until its last handle "
                        "goes, and does not say it is being removed";
    std::string path = d() / "temp59.net";
    d().write(path, "packet");
    Opened a(h());
    ASSERT_TRUE(a.h.open(path, Open::Read, &a.f).ok());
    host::Info before, after, named;
    ASSERT_TRUE(a.h.info(a.f, &before).ok());
    EXPECT_EQ(before.links, 1u);
    ASSERT_TRUE(a.h.remove(path).ok());
    ASSERT_TRUE(a.h.info(a.f, &after).ok());
    EXPECT_EQ(after.id, before.id);
    bool still_named = a.h.info(path, true, &named).ok() && named.id == before.id;
    EXPECT_FALSE(after.links > 0 && still_named);
    EXPECT_TRUE(a.h.close(a.f).ok());
    a.f = nullptr;
    EXPECT_FALSE(d().exists(path));
}

TEST_P(HostContract, RenameReplacesAFileAndTruncateCutsBack)
{
    d().write(d() / "new", "fresh");
    d().write(d() / "old", "stale data");
    host::Info replaced, moved;
    ASSERT_TRUE(h().info(d() / "old", true, &replaced).ok());
    ASSERT_TRUE(h().rename(d() / "new", d() / "old").ok());
    EXPECT_EQ(d().read(d() / "old"), "fresh");
    EXPECT_FALSE(d().exists(d() / "new"));
    ASSERT_TRUE(h().info(d() / "old", true, &moved).ok());
    EXPECT_NE(moved.id, replaced.id);
    EXPECT_EQ(h().rename(d() / "gone", d() / "old").error, Error::NotFound);
    Opened a(h());
    ASSERT_TRUE(h().open(d() / "old", Open::Update, &a.f).ok());
    ASSERT_TRUE(h().truncate(a.f, 2).ok());
    ASSERT_TRUE(h().write(a.f, "!", 1).ok());
    ASSERT_TRUE(h().sync(a.f).ok());
    EXPECT_EQ(d().read(d() / "old"), "fr!");
    EXPECT_TRUE(h().sync_all({d() / "old", d() / "gone"}, {d().dir()}).ok());
}

// A directory's times move with every name made, renamed or removed in it:
// what the DOS layer's kept listing of it is checked against.
TEST_P(HostContract, ADirectoryChangesWithItsNames)
{
    host::Info was, now;
    auto changed = [&] {
        was = now;
        EXPECT_TRUE(h().info(d().dir(), true, &now).ok());
        return now.mtime_ns != was.mtime_ns || now.ctime_ns != was.ctime_ns;
    };
    changed();
    // Changes a tick of the file system's clock apart.
    auto tick = [&] { h().sleep_ms(20); };
    tick();
    d().write(d() / "a", "1");
    EXPECT_TRUE(changed()) << "made";
    tick();
    ASSERT_TRUE(h().rename(d() / "a", d() / "b").ok());
    EXPECT_TRUE(changed()) << "renamed";
    tick();
    ASSERT_TRUE(h().remove(d() / "b").ok());
    EXPECT_TRUE(changed()) << "removed";
    EXPECT_EQ(h().remove(d() / "b").error, Error::NotFound);
    EXPECT_FALSE(changed()) << "nothing removed";
}

TEST_P(HostContract, TemporaryFilesAreHiddenUntilRevealed)
{
    dos::Fs fs(h());
    std::unique_ptr<dos::File> f;
    std::string name;
    ASSERT_TRUE(fs.create_temp(d().dir() + "/", "morvrcv-", &f, &name).ok());
    EXPECT_EQ(name[0], '.');
    host::Info info;
    ASSERT_TRUE(h().info(d() / name, true, &info).ok());
    EXPECT_EQ(info.hidden, d().hidden_mark());
    ASSERT_TRUE(f->write("payload", 7).ok());
    ASSERT_TRUE(f->reveal().ok());
    ASSERT_TRUE(f->close().ok());
    ASSERT_TRUE(h().info(d() / name, true, &info).ok());
    EXPECT_FALSE(info.hidden);
    ASSERT_TRUE(fs.rename(d() / name, d() / "LEAGUE.DAT").ok());
    std::vector<dos::Entry> listed;
    ASSERT_TRUE(fs.list(d().dir() + "/", "*.*", &listed).ok());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "LEAGUE.DAT");
}

// An unnamed file shows under no name until it is linked, once, and never
// over a file: the receiver's delivery without a temporary name.
TEST_P(HostContract, AnUnnamedFileTakesANameOnlyWhenLinkedAndNeverOverAFile)
{
    Opened u(h());
    Status s = h().create_unnamed(d().dir(), &u.f);
    if (s.error == Error::Invalid)
        GTEST_SKIP() << "this host makes no unnamed files: its callers rename";
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(h().write(u.f, "payload", 7).ok());
    host::Info info;
    ASSERT_TRUE(h().info(u.f, &info).ok());
    EXPECT_EQ(info.links, 0u);
    EXPECT_EQ(listed(h(), d().dir()), Names{});
    d().write(d() / "TAKEN.DAT", "kept");
    EXPECT_EQ(h().link_unnamed(u.f, d() / "TAKEN.DAT").error, Error::Exists);
    EXPECT_EQ(d().read(d() / "TAKEN.DAT"), "kept");
    ASSERT_TRUE(h().link_unnamed(u.f, d() / "LEAGUE.DAT").ok());
    EXPECT_EQ(h().link_unnamed(u.f, d() / "AGAIN.DAT").error, Error::Invalid);
    ASSERT_TRUE(h().sync(u.f).ok());
    ASSERT_TRUE(h().sync_dir(d().dir()).ok());
    ASSERT_TRUE(h().close(u.f).ok());
    u.f = nullptr;
    EXPECT_EQ(sorted(listed(h(), d().dir())), (Names{"LEAGUE.DAT", "TAKEN.DAT"}));
    EXPECT_EQ(d().read(d() / "LEAGUE.DAT"), "payload");
    // One closed before its link leaves nothing behind.
    ASSERT_TRUE(h().create_unnamed(d().dir(), &u.f).ok());
    ASSERT_TRUE(h().write(u.f, "lost", 4).ok());
    ASSERT_TRUE(h().close(u.f).ok());
    u.f = nullptr;
    EXPECT_EQ(sorted(listed(h(), d().dir())), (Names{"LEAGUE.DAT", "TAKEN.DAT"}));
    EXPECT_EQ(h().create_unnamed(d() / "none", &u.f).error, Error::NotFound);
}

TEST_P(HostContract, NamesBeyondAsciiKeepTheirBytes)
{
    // 0x81 is u with diaeresis in the DOS code page that Windows names go
    // through; elsewhere a name is its bytes.
    const std::string name = "\x81"
                             "BER.DAT";
    Opened a(h());
    ASSERT_TRUE(h().open(d() / name, Open::CreateNew, &a.f).ok());
    host::Dir *dir;
    ASSERT_TRUE(h().open_dir(d().dir(), &dir).ok());
    std::vector<std::string> names;
    std::string n;
    bool end = false;
    while (h().next_name(dir, &n, &end).ok() && !end)
        names.push_back(n);
    h().close_dir(dir);
    EXPECT_EQ(names, std::vector<std::string>{name});
#ifdef _WIN32
    if (GetParam() == "system") {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(d().dir()) / L"\u00fcBER.DAT"));
    }
#endif
}

// Names that differ only in case: one name where the host ignores case
// (Windows), found in any case and kept as first written when a file is
// opened or emptied under another spelling; two names elsewhere.
TEST_P(HostContract, NamesThatDifferOnlyInCaseAreOneWhereTheHostIgnoresCase)
{
    const bool one = h().names_ignore_case();
    d().write(d() / "League.Dat", "league");
    host::Info held, asked;
    ASSERT_TRUE(h().info(d() / "League.Dat", false, &held).ok());
    host::Status other = h().info(d() / "LEAGUE.DAT", false, &asked);
    EXPECT_EQ(other.error, one ? Error::None : Error::NotFound);
    if (one) {
        EXPECT_EQ(asked.id, held.id);
    }
    EXPECT_EQ(open_error(h(), d() / "league.dat", Open::Read), one ? Error::None : Error::NotFound);
    EXPECT_EQ(open_error(h(), d() / "LEAGUE.DAT", Open::CreateNew),
              one ? Error::Exists : Error::None);
    {
        Opened w(h());
        ASSERT_TRUE(h().open(d() / "league.DAT", Open::Truncate, &w.f).ok());
        ASSERT_TRUE(h().write(w.f, "LEAGUE", 6).ok());
    }
    EXPECT_EQ(sorted(listed(h(), d().dir())),
              (one ? Names{"League.Dat"} : Names{"LEAGUE.DAT", "League.Dat", "league.DAT"}));
    EXPECT_EQ(d().read(d() / "League.Dat"), one ? "LEAGUE" : "league");
}

// Where the host ignores case, a rename to another spelling of the file's
// own name spells it anew, and one over another file whose name differs
// only in case leaves one name, holding the file renamed.
TEST_P(HostContract, RenamesThatDifferOnlyInCaseWhereTheHostIgnoresCase)
{
    if (!h().names_ignore_case())
        GTEST_SKIP() << "names that differ in case are two names on this host";
    d().write(d() / "league.dat", "league");
    host::Info before, after;
    ASSERT_TRUE(h().info(d() / "league.dat", false, &before).ok());
    ASSERT_TRUE(h().rename(d() / "league.dat", d() / "LEAGUE.DAT").ok());
    // Wine finds the new name as the old one and leaves the spelling.
    EXPECT_EQ(listed(h(), d().dir()), Names{d().wine() ? "league.dat" : "LEAGUE.DAT"});
    ASSERT_TRUE(h().info(d() / "league.dat", false, &after).ok());
    EXPECT_EQ(after.id, before.id);

    d().write(d() / "Next.Dat", "next");
    ASSERT_TRUE(h().rename(d() / "Next.Dat", d() / "League.Dat").ok());
    Names left = listed(h(), d().dir());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(dos::folded(left[0]), "LEAGUE.DAT");
    EXPECT_EQ(d().read(d() / "league.dat"), "next");
}

// A listing gives each name once, in whatever order the host keeps (no
// order, on a real file system): the programs sort what they need sorted.
TEST_P(HostContract, AListingGivesEachNameOnce)
{
    Names made;
    for (int i = 0; i < 30; ++i) {
        made.push_back("F" + std::to_string(100 + i) + ".DAT");
        d().write(d() / made.back(), "x");
    }
    EXPECT_EQ(sorted(listed(h(), d().dir())), made);
    ASSERT_TRUE(h().remove(d() / made[7]).ok());
    made.erase(made.begin() + 7);
    EXPECT_EQ(sorted(listed(h(), d().dir())), made);
}

// Shuffled listings: not sorted, each in an order of its own, and the same
// orders again from the same seed (after a reset too), so that a failing
// run repeats.
TEST(MemHostModes, ShuffledListingsFollowTheirSeed)
{
    auto set_up = [](mh::MemHost &m) {
        for (int i = 0; i < 30; ++i)
            m.put("/d/F" + std::to_string(100 + i) + ".DAT", "x");
    };
    mh::MemHost a, b;
    a.shuffle_listings(5);
    b.shuffle_listings(5);
    set_up(a);
    set_up(b);
    const Names first = listed(a, "/d"), second = listed(a, "/d");
    EXPECT_NE(first, sorted(first));
    EXPECT_NE(first, second);
    EXPECT_EQ(sorted(first), sorted(second));
    EXPECT_EQ(listed(b, "/d"), first);
    EXPECT_EQ(listed(b, "/d"), second);
    a.reset();
    set_up(a);
    EXPECT_EQ(listed(a, "/d"), first);
    EXPECT_EQ(a.names("/d"), sorted(first)) << "the helpers' view stays sorted";
}

// A power cut undoes a rename until every directory it touched is synced:
// a change of case, where case is ignored, is a change of the directory's
// names like any other; a rename across two directories is durable with
// both syncs and not with one, so that a program that forgets either is
// caught. Without a seed the cut leaves the old name; with one, the file
// under the old name, the new one or both (never neither), and each of
// these for some seed.
TEST(MemHostModes, APowerCutUndoesARenameUntilEachDirectoryItTouchedIsSynced)
{
    using Tree = std::map<std::string, std::string>;
    const Tree old_tree = {{"a/", ""}, {"a/f.dat", "f"}, {"b/", ""}, {"b/g.dat", "g"}};
    const Tree moved = {{"a/", ""}, {"b/", ""}, {"b/f.dat", "f"}, {"b/g.dat", "g"}};
    const Tree both = {
        {"a/", ""}, {"a/f.dat", "f"}, {"b/", ""}, {"b/f.dat", "f"}, {"b/g.dat", "g"}};
    const Tree over = {{"a/", ""}, {"b/", ""}, {"b/g.dat", "f"}};
    const Tree both_over = {{"a/", ""}, {"a/f.dat", "f"}, {"b/", ""}, {"b/g.dat", "f"}};
    const Tree respelt = {{"a/", ""}, {"a/F.DAT", "f"}, {"b/", ""}, {"b/g.dat", "g"}};
    using Run = std::function<void(mh::MemHost &)>;
    auto rename = [](const char *from, const char *to) {
        return [=](mh::MemHost &m) { ASSERT_TRUE(m.rename(from, to).ok()); };
    };
    auto then_sync = [](Run run, std::vector<std::string> dirs) {
        return [=](mh::MemHost &m) {
            run(m);
            ASSERT_TRUE(m.sync_all({}, dirs).ok());
        };
    };
    const Run across = rename("/a/f.dat", "/b/f.dat");
    struct Case {
        const char *what;
        mh::MemHost::Names names;
        Run run;
        Tree after;              // after a cut without a seed
        std::vector<Tree> seeds; // what the seeds leave, each of them for some
    } cases[] = {
        {"a change of case not synced",
         mh::MemHost::Names::IgnoreCase,
         rename("/a/f.dat", "/a/F.DAT"),
         old_tree,
         {old_tree, respelt}},
        {"a change of case synced",
         mh::MemHost::Names::IgnoreCase,
         then_sync(rename("/a/f.dat", "/a/F.DAT"), {"/a"}),
         respelt,
         {respelt}},
        {"across, neither synced",
         mh::MemHost::Names::Exact,
         across,
         old_tree,
         {old_tree, moved, both}},
        {"across, only the new directory synced",
         mh::MemHost::Names::Exact,
         then_sync(across, {"/b"}),
         old_tree,
         {old_tree, moved, both}},
        {"across, only the old directory synced",
         mh::MemHost::Names::Exact,
         then_sync(across, {"/a"}),
         old_tree,
         {old_tree, moved, both}},
        {"across, one sync after the other",
         mh::MemHost::Names::Exact,
         then_sync(then_sync(across, {"/a"}), {"/b"}),
         moved,
         {moved}},
        {"across, both synced at once",
         mh::MemHost::Names::Exact,
         then_sync(across, {"/a", "/b"}),
         moved,
         {moved}},
        {"across over a file, only the new directory synced",
         mh::MemHost::Names::Exact,
         then_sync(rename("/a/f.dat", "/b/g.dat"), {"/b"}),
         old_tree,
         {old_tree, over, both_over}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto cut = [&](const uint64_t *seed) {
            mh::MemHost m(c.names);
            m.put("/a/f.dat", "f");
            m.put("/b/g.dat", "g");
            c.run(m);
            if (seed)
                m.cut_power(*seed);
            else
                m.cut_power();
            return m.tree();
        };
        EXPECT_EQ(cut(nullptr), c.after);
        std::vector<Tree> seen;
        for (uint64_t seed = 1; seed <= 64; ++seed) {
            const Tree t = cut(&seed);
            EXPECT_NE(std::find(c.seeds.begin(), c.seeds.end(), t), c.seeds.end())
                << "seed " << seed << " left " << testing::PrintToString(t);
            if (std::find(seen.begin(), seen.end(), t) == seen.end())
                seen.push_back(t);
        }
        std::vector<Tree> wanted = c.seeds;
        std::sort(wanted.begin(), wanted.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, wanted) << "an outcome no seed reached";
    }
}

// An unnamed file outlives a cut only linked, in a synced directory; its
// bytes only as its own sync left them.
TEST(MemHostModes, APowerCutTakesAnUnnamedFileUnlessItsLinkWasSynced)
{
    using Tree = std::map<std::string, std::string>;
    const Tree none = {{"a/", ""}};
    const Tree whole = {{"a/", ""}, {"a/new.dat", "data"}};
    const Tree empty = {{"a/", ""}, {"a/new.dat", ""}};
    struct Case {
        const char *what;
        bool sync_data, link, sync_dir;
        Tree after;              // after a cut without a seed
        std::vector<Tree> seeds; // what the seeds leave, each of them for some
    } cases[] = {
        {"never linked", true, false, false, none, {none}},
        {"linked, its directory not synced", true, true, false, none, {none, whole}},
        {"linked and synced", true, true, true, whole, {whole}},
        {"linked and its directory synced, its bytes not",
         false,
         true,
         true,
         empty,
         {empty, whole}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto cut = [&](const uint64_t *seed) {
            mh::MemHost m;
            m.make_dirs("/a");
            host::File *f = nullptr;
            EXPECT_TRUE(m.create_unnamed("/a", &f).ok());
            EXPECT_TRUE(m.write(f, "data", 4).ok());
            if (c.sync_data) {
                EXPECT_TRUE(m.sync(f).ok());
            }
            if (c.link) {
                EXPECT_TRUE(m.link_unnamed(f, "/a/new.dat").ok());
            }
            if (c.sync_dir) {
                EXPECT_TRUE(m.sync_dir("/a").ok());
            }
            if (seed)
                m.cut_power(*seed);
            else
                m.cut_power();
            EXPECT_EQ(m.write(f, "x", 1).error, Error::Io) << "a handle of before the cut";
            EXPECT_TRUE(m.close(f).ok());
            return m.tree();
        };
        EXPECT_EQ(cut(nullptr), c.after);
        std::vector<Tree> seen;
        for (uint64_t seed = 1; seed <= 64; ++seed) {
            const Tree t = cut(&seed);
            if (std::find(seen.begin(), seen.end(), t) == seen.end())
                seen.push_back(t);
        }
        std::vector<Tree> wanted = c.seeds;
        std::sort(wanted.begin(), wanted.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, wanted);
    }
}

// The DOS layer answers alike over a host that matches names exactly
// (where the layer finds a name in another case itself) and one that
// ignores case (Windows, where the host finds it, and the layer still has
// to give the name as the directory holds it: it goes into packets and log
// lines).
class DosOverMemory : public ::testing::TestWithParam<mh::MemHost::Names> {};

INSTANTIATE_TEST_SUITE_P(Names, DosOverMemory,
                         ::testing::Values(mh::MemHost::Names::Exact,
                                           mh::MemHost::Names::IgnoreCase),
                         [](const ::testing::TestParamInfo<mh::MemHost::Names> &i) {
                             return i.param == mh::MemHost::Names::Exact ? "exact"
                                                                         : "ignoring_case";
                         });

TEST_P(DosOverMemory, AFileAskedForInAnotherCaseIsFoundAsTheDirectoryHoldsIt)
{
    mh::MemHost m(GetParam());
    m.put("/bbs/spool/NEWS.DAT", "news");
    m.put("/bbs/spool/League.Dat", "league");
    m.put("/bbs/spool/long name.text", "not DOS");
    dos::Fs fs(m);
    struct Case {
        const char *asked, *held;
        bool dos_name;
    } cases[] = {
        {"/bbs/spool/news.dat", "NEWS.DAT", true},
        {"/BBS/SPOOL/LEAGUE.DAT", "League.Dat", true},
        {"/bbs/Spool/NEWS.DAT", "NEWS.DAT", true},
        {"\\bbs\\spool\\league.dat", "League.Dat", true},
        {"/bbs/spool/LONG NAME.TEXT", "long name.text", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        dos::Found found;
        ASSERT_TRUE(fs.stat(c.asked, dos::Accept::VisibleFile, dos::Links::Follow, &found).ok());
        EXPECT_EQ(found.entry.host_name, c.held);
        EXPECT_EQ(found.entry.name, c.dos_name ? c.held : "");
        EXPECT_EQ(fs.stat(c.asked, dos::Accept::DosFile, dos::Links::Follow, &found).error,
                  c.dos_name ? Error::None : Error::NotFound);
    }
    dos::Found found;
    EXPECT_EQ(
        fs.stat("/bbs/spool/none.dat", dos::Accept::VisibleFile, dos::Links::Follow, &found).error,
        Error::NotFound);
}

TEST_P(DosOverMemory, WritesAndRenamesInAnotherCaseChangeTheFileHeldNotASecondName)
{
    mh::MemHost m(GetParam());
    m.put("/bbs/spool/NEWS.DAT", "news");
    m.put("/bbs/spool/League.Dat", "league");
    dos::Fs fs(m);
    std::unique_ptr<dos::File> f;
    ASSERT_TRUE(fs.open("/bbs/spool/news.dat", dos::Mode::WriteBin, &f).ok());
    ASSERT_TRUE(f->write("NEWS", 4).ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_EQ(m.names("/bbs/spool"), (Names{"League.Dat", "NEWS.DAT"}));
    EXPECT_EQ(m.get("/bbs/spool/NEWS.DAT"), "NEWS");

    ASSERT_TRUE(fs.rename("/bbs/spool/News.Dat", "/bbs/spool/LEAGUE.DAT").ok());
    Names left = m.names("/bbs/spool");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(dos::folded(left[0]), "LEAGUE.DAT");
    dos::Found found;
    ASSERT_TRUE(
        fs.stat("/bbs/spool/league.dat", dos::Accept::DosFile, dos::Links::Follow, &found).ok());
    EXPECT_EQ(found.entry.name, left[0]) << "the name as the rename left it";
    EXPECT_EQ(m.get("/bbs/spool/" + left[0]), "NEWS");

    ASSERT_TRUE(fs.remove("/bbs/spool/league.DAT").ok());
    EXPECT_TRUE(m.names("/bbs/spool").empty());
}

// Where the host finds a name in any case, what the DOS layer listed of a
// directory holds every name, so a name missing there is missing in every
// case: a new file costs no lookup of it in another spelling (one system
// call each on Windows, for each of the receiver's thousands of files).
TEST(DosOverMemoryIgnoringCase, ANewNameIsLookedUpInNoOtherSpelling)
{
    mh::MemHost m(mh::MemHost::Names::IgnoreCase);
    m.put("/bbs/inbound/OLD.DAT", "old");
    fh::FaultHost h(m, fh::Plan{});
    dos::Fs fs(h);
    for (const char *name : {"new.dat", "Other.Dat"}) {
        std::unique_ptr<dos::File> f;
        ASSERT_TRUE(fs.open(std::string("/bbs/inbound/") + name, dos::Mode::AppendBin, &f).ok());
        ASSERT_TRUE(f->close().ok());
    }
    EXPECT_EQ(m.names("/bbs/inbound"), (Names{"new.dat", "OLD.DAT", "Other.Dat"}));
    for (const fh::Record &r : h.trace()) {
        const std::string name = r.path.substr(r.path.find_last_of("/\\") + 1);
        EXPECT_TRUE(name == "inbound" || name == "OLD.DAT" || name == "new.dat" ||
                    name == "Other.Dat")
            << fh::describe(r);
    }
}

// Whole runs: the sender carries a file its message header names in
// another case under the name the spool holds, and the receiver's file
// replaces one of its name in another case rather than sitting beside it.
TEST_P(DosOverMemory, ProgramsNameFilesAsTheDirectoryHoldsThem)
{
    mh::MemHost m(GetParam());
    const std::string payload = th::pattern_bytes(3000, 3);
    m.put("morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\n");
    m.make_dirs("inbound");
    m.put("net1/callout.net", "@7\r\n");
    m.put("spool/NEWS.DAT", payload);
    m.put("spool/NEWS.MSG", th::fido_header("spool/news.dat", 1, 7, 1));
    ::testing::internal::CaptureStdout();
    int sent = exit_status(morvsnd_run(m));
    std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent, 0) << said;
    fi::LengthFramed w = fi::walk(m.get("net1/p59.net"));
    ASSERT_EQ(w.packets.size(), 1u) << said;
    EXPECT_EQ(w.packets[0].fn, "NEWS.DAT");
    EXPECT_EQ(w.packets[0].payload, payload);
    EXPECT_TRUE(m.names("spool").empty());

    m.put("data/networks.dat", th::networks_dat({"LEAGUE"}));
    m.put("inbound/news.dat", "older");
    m.put("temp59.net", th::packet("NEWS.DAT", payload));
    std::string a0 = "morvrcv", a1 = "temp59.net", a2 = ".0";
    char *argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    ::testing::internal::CaptureStdout();
    int received = exit_status(morvrcv_run(m, 3, argv));
    said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(received, 0) << said;
    Names inbound = m.names("inbound");
    ASSERT_EQ(inbound.size(), 1u) << said;
    EXPECT_EQ(dos::folded(inbound[0]), "NEWS.DAT");
    EXPECT_EQ(m.get("inbound/" + inbound[0]), payload);
}

#ifdef _WIN32
TEST(SystemHost, RenameNeverReplacesAReadOnlyFile)
{
    th::TempDir d;
    th::write_file(d / "new", "fresh");
    th::write_file(d / "kept", "protected");
    std::filesystem::permissions(d / "kept", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    EXPECT_EQ(host::system_host().rename(d / "new", d / "kept").error, Error::Access);
    EXPECT_EQ(th::read_file(d / "kept"), "protected");
    std::filesystem::permissions(d / "kept", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}
#else
// A file opened only to be read is read by whoever may read it, its owner
// or not (the host asks leave not to move its access time, which only the
// owner has). Under root the reader is a child that becomes nobody.
TEST(SystemHost, AFileOfAnotherOwnerIsReadAsAnyOther)
{
    th::TempDir d;
    std::string path = "/etc/passwd"; // root's
    if (geteuid() == 0) {
        path = d / "theirs.dat";
        th::write_file(path, "league");
        std::filesystem::permissions(
            d.path(), std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
            std::filesystem::perm_options::add);
    } else {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || st.st_uid == geteuid())
            GTEST_SKIP() << "no file of another owner to read here";
    }
    const std::string want = th::read_file(path);
    ASSERT_FALSE(want.empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        host::Host &h = host::system_host();
        host::File *f = nullptr;
        if (!h.open(path, Open::Read, &f).ok())
            _exit(1);
        std::string got(want.size() + 1, '\0');
        size_t n = 0;
        bool read = h.read(f, &got[0], got.size(), &n).ok();
        (void)h.close(f); // only read
        _exit(read && got.substr(0, n) == want ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not opened, 2: not read whole, 3: no other user";
}
#endif

} // namespace
