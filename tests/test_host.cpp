// The hosts the programs run on, through their interface: the same cases on
// every backend (the system's own, and the one held in memory that the fuzz
// targets run on), with what differs between hosts (share modes, the
// hidden mark, how names are spelled on disk) said where it differs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dos/file.h"
#include "dos/fs.h"
#include "files.h"
#include "host/host.h"
#include "mem_host.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using host::Error;
using host::Open;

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
    virtual std::string device() = 0;   // a name that opens something not a file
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
    std::string device() override { return "NUL"; }
    bool share_modes() const override { return true; }
    bool hidden_mark() const override { return true; }
#else
    std::string device() override { return "/dev/null"; }
    bool share_modes() const override { return false; }
    bool hidden_mark() const override { return false; }
#endif
    bool wine() const override { return under_wine(); }

  private:
    th::TempDir d_;
};

class MemoryBackend : public Backend {
  public:
    MemoryBackend() { h_.make_dirs("/scratch"); }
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
        if (GetParam() == "memory")
            b_ = std::make_unique<MemoryBackend>();
        else
            b_ = std::make_unique<SystemBackend>();
    }
    Backend &d() { return *b_; }
    host::Host &h() { return b_->host(); }

  private:
    std::unique_ptr<Backend> b_;
};

INSTANTIATE_TEST_SUITE_P(Backends, HostContract, ::testing::Values("system", "memory"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

struct Opened {
    explicit Opened(host::Host &host) : h(host) {}
    host::Host &h;
    host::File *f = nullptr;
    ~Opened()
    {
        if (f)
            h.close(f);
    }
};

host::Error open_error(host::Host &h, const std::string &path, Open mode)
{
    Opened o(h);
    return o.h.open(path, mode, &o.f).error;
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
    a.h.close(a.f);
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
    a.h.close(a.f);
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
    dos::File *f;
    std::string name;
    ASSERT_TRUE(fs.create_temp(d().dir() + "/", "morvrcv-", &f, &name).ok());
    EXPECT_EQ(name[0], '.');
    host::Info info;
    ASSERT_TRUE(h().info(d() / name, true, &info).ok());
    EXPECT_EQ(info.hidden, d().hidden_mark());
    ASSERT_TRUE(f->write("payload", 7).ok());
    ASSERT_TRUE(f->reveal().ok());
    ASSERT_TRUE(dos::File::close(f).ok());
    ASSERT_TRUE(h().info(d() / name, true, &info).ok());
    EXPECT_FALSE(info.hidden);
    ASSERT_TRUE(fs.rename(d() / name, d() / "LEAGUE.DAT").ok());
    std::vector<dos::Entry> listed;
    ASSERT_TRUE(fs.list(d().dir() + "/", "*.*", &listed).ok());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "LEAGUE.DAT");
}

TEST_P(HostContract, NamesBeyondAsciiKeepTheirBytes)
{
    // 0x81 is u with diaeresis in the DOS code page that Windows names go
    // through; elsewhere a name is its bytes.
    const std::string name = "\x81" "BER.DAT";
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
#endif

} // namespace
