// The host this program runs on, through its interface: the same cases on
// every backend, with what differs between hosts (share modes, the hidden
// mark, how names are spelled on disk) said where it differs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dos/file.h"
#include "dos/fs.h"
#include "files.h"
#include "host/host.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using host::Error;
using host::Open;

#ifdef _WIN32
const bool SHARE_MODES = true; // programs are kept apart at the open
const bool HIDDEN_MARK = true;
const char DEVICE[] = "NUL";
#else
const bool SHARE_MODES = false;
const bool HIDDEN_MARK = false;
const char DEVICE[] = "/dev/null";
#endif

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

struct Opened {
    host::Host &h = host::system_host();
    host::File *f = nullptr;
    ~Opened()
    {
        if (f)
            h.close(f);
    }
};

host::Error open_error(const std::string &path, Open mode)
{
    Opened o;
    return o.h.open(path, mode, &o.f).error;
}

TEST(SystemHost, OpensOrdinaryFilesOnlyAndTellsNotFoundApart)
{
    th::TempDir d;
    th::write_file(d / "file.dat", "x");
    th::make_dir(d / "dir");
    struct Case {
        std::string path;
        Open mode;
        Error want;
    } cases[] = {
        {d / "file.dat", Open::Read, Error::None},
        {d / "missing.dat", Open::Read, Error::NotFound},
        {d / "nodir/missing.dat", Open::Append, Error::NotFound},
        {d / "file.dat", Open::CreateNew, Error::Exists},
        {d / "dir", Open::Read, Error::NotFile},
        {d / "dir", Open::Append, Error::NotFile},
        {DEVICE, Open::Read, Error::NotFile},
        {DEVICE, Open::Append, Error::NotFile},
    };
    for (const Case &c : cases)
        EXPECT_EQ(open_error(c.path, c.mode), c.want) << c.path << " mode " << int(c.mode);
}

TEST(SystemHost, LockKeepsOutOtherLockersButNoReader)
{
    th::TempDir d;
    std::string path = d / "p59.net";
    th::write_file(path, "packets");
    Opened a, b;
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
    EXPECT_EQ(th::read_file(path), "packets+");
}

TEST(SystemHost, ExclusiveAppendKeepsOthersOutWhereTheHostHasShareModes)
{
    th::TempDir d;
    std::string path = d / "p59.net";
    th::write_file(path, "old");
    Opened a;
    ASSERT_TRUE(a.h.open(path, Open::AppendExclusive, &a.f).ok());
    Error want = SHARE_MODES ? Error::Busy : Error::None;
    EXPECT_EQ(open_error(path, Open::Read), want);
    EXPECT_EQ(open_error(path, Open::Append), want);
    // Nor can another remove it where the host has share modes, so no
    // packet goes into a file already on its way out.
    if (SHARE_MODES) {
        EXPECT_FALSE(a.h.remove(path).ok());
    }
    // What is known of it stays known, and it stays ours to move aside,
    // through the open file.
    host::Info info;
    ASSERT_TRUE(a.h.info(path, true, &info).ok());
    EXPECT_EQ(info.size, 3);
    ASSERT_TRUE(a.h.write(a.f, "new", 3).ok());
    ASSERT_TRUE(a.h.rename_open(a.f, path, d / "aside.net").ok());
    EXPECT_FALSE(th::exists(path));
    a.h.close(a.f);
    a.f = nullptr;
    EXPECT_EQ(th::read_file(d / "aside.net"), "oldnew");
    EXPECT_EQ(open_error(d / "aside.net", Open::Read), Error::None);
}

TEST(SystemHost, AppendsLandAtTheEndWhoeverElseAppends)
{
    th::TempDir d;
    std::string path = d / "log";
    Opened a, b;
    ASSERT_TRUE(a.h.open(path, Open::Append, &a.f).ok());
    ASSERT_TRUE(b.h.open(path, Open::Append, &b.f).ok());
    ASSERT_TRUE(a.h.write(a.f, "one ", 4).ok());
    ASSERT_TRUE(b.h.write(b.f, "two ", 4).ok());
    ASSERT_TRUE(a.h.write(a.f, "three", 5).ok());
    EXPECT_EQ(th::read_file(path), "one two three");
}

// What the programs rely on to see that the network software took a file
// they hold open: once removed, the handle says it has no name, or the name
// no longer leads to it (Windows keeps a removed file's name until its last
// handle goes, and opens of that name fail meanwhile).
TEST(SystemHost, AFileRemovedWhileOpenIsNoLongerNamed)
{
    if (under_wine())
        GTEST_SKIP() << "Wine keeps a removed open file's name and links until its last handle "
                        "goes, and does not say it is being removed";
    th::TempDir d;
    std::string path = d / "temp59.net";
    th::write_file(path, "packet");
    Opened a;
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
    EXPECT_FALSE(th::exists(path));
}

TEST(SystemHost, RenameReplacesAFileAndTruncateCutsBack)
{
    th::TempDir d;
    th::write_file(d / "new", "fresh");
    th::write_file(d / "old", "stale data");
    host::Host &h = host::system_host();
    ASSERT_TRUE(h.rename(d / "new", d / "old").ok());
    EXPECT_EQ(th::read_file(d / "old"), "fresh");
    EXPECT_FALSE(th::exists(d / "new"));
    Opened a;
    ASSERT_TRUE(h.open(d / "old", Open::Update, &a.f).ok());
    ASSERT_TRUE(h.truncate(a.f, 2).ok());
    ASSERT_TRUE(h.write(a.f, "!", 1).ok());
    ASSERT_TRUE(h.sync(a.f).ok());
    EXPECT_EQ(th::read_file(d / "old"), "fr!");
    EXPECT_TRUE(h.sync_all({d / "old", d / "gone"}, {d.path()}).ok());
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

TEST(SystemHost, TemporaryFilesAreHiddenUntilRevealed)
{
    th::TempDir d;
    host::Host &h = host::system_host();
    dos::Fs fs(h);
    dos::File *f;
    std::string name;
    ASSERT_TRUE(fs.create_temp(d.path() + "/", "morvrcv-", &f, &name).ok());
    EXPECT_EQ(name[0], '.');
    host::Info info;
    ASSERT_TRUE(h.info(d / name, true, &info).ok());
    EXPECT_EQ(info.hidden, HIDDEN_MARK);
    ASSERT_TRUE(f->write("payload", 7).ok());
    ASSERT_TRUE(f->reveal().ok());
    ASSERT_TRUE(dos::File::close(f).ok());
    ASSERT_TRUE(h.info(d / name, true, &info).ok());
    EXPECT_FALSE(info.hidden);
    ASSERT_TRUE(fs.rename(d / name, d / "LEAGUE.DAT").ok());
    std::vector<dos::Entry> listed;
    ASSERT_TRUE(fs.list(d.path() + "/", "*.*", &listed).ok());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "LEAGUE.DAT");
}

TEST(SystemHost, NamesBeyondAsciiKeepTheirBytes)
{
    // 0x81 is u with diaeresis in the DOS code page that Windows names go
    // through; elsewhere a name is its bytes.
    th::TempDir d;
    const std::string name = "\x81" "BER.DAT";
    host::Host &h = host::system_host();
    Opened a;
    ASSERT_TRUE(h.open(d / name, Open::CreateNew, &a.f).ok());
    host::Dir *dir;
    ASSERT_TRUE(h.open_dir(d.path(), &dir).ok());
    std::vector<std::string> names;
    std::string n;
    bool end = false;
    while (h.next_name(dir, &n, &end).ok() && !end)
        names.push_back(n);
    h.close_dir(dir);
    EXPECT_EQ(names, std::vector<std::string>{name});
#ifdef _WIN32
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(d.path()) / L"\u00fcBER.DAT"));
#endif
}

} // namespace
