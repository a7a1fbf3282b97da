// The DOS layer's one lookup and its filters, files that close themselves,
// line reads into a string, and the open that takes a file's lock and
// checks that its name still names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "dos/file.h"
#include "dos/fs.h"
#include "fault_host.h"
#include "files.h"
#include "host/host.h"

namespace {

using host::Error;

long count_of(const std::vector<fh::Record> &trace, fh::OpKind kind)
{
    return static_cast<long>(std::count_if(trace.begin(), trace.end(),
                                           [kind](const fh::Record &r) { return r.kind == kind; }));
}

// The number of the first operation of `kind` in a trace; 0 when none.
long first_of(const std::vector<fh::Record> &trace, fh::OpKind kind)
{
    for (const fh::Record &r : trace)
        if (r.kind == kind)
            return r.n;
    return 0;
}

class DosLayer : public ::testing::Test {
  protected:
    th::TempDir dir;
    std::string p(const std::string &relative) { return dir / relative; }
};

TEST_F(DosLayer, StatTakesOnlyWhatItsFilterAccepts)
{
    th::write_file(p("Bbs/DATA.TXT"), "12345");
    th::write_file(p("Bbs/longname.text"), "ab");
    th::write_file(p("Bbs/.hidden"), "h");
#ifndef _WIN32
    ASSERT_EQ(symlink("DATA.TXT", p("Bbs/LINK.TXT").c_str()), 0);
#endif
    struct Case {
        const char *path;
        dos::Accept accept;
        dos::Links links;
        Error want;
        host::Kind kind;  // when found
        const char *name; // entry.name when found as a visible file
    };
    using A = dos::Accept;
    using L = dos::Links;
    using K = host::Kind;
    const Case cases[] = {
        {"bbs/data.txt", A::DosFile, L::Follow, Error::None, K::File, "DATA.TXT"},
        {"BBS/LONGNAME.TEXT", A::VisibleFile, L::Follow, Error::None, K::File, ""},
        {"bbs/longname.text", A::DosFile, L::Follow, Error::NotFound, K::File, ""},
        {"bbs/.hidden", A::VisibleFile, L::Follow, Error::NotFound, K::File, ""},
        {"bbs/.hidden", A::OrdinaryFile, L::Follow, Error::None, K::File, ""},
        {"BBS", A::Anything, L::Follow, Error::None, K::Directory, ""},
        {"BBS", A::OrdinaryFile, L::Follow, Error::NotFound, K::Directory, ""},
        {"bbs/none.txt", A::Anything, L::Follow, Error::NotFound, K::File, ""},
#ifndef _WIN32
        {"bbs/link.txt", A::Anything, L::Stop, Error::None, K::Link, ""},
        {"bbs/link.txt", A::OrdinaryFile, L::Stop, Error::NotFound, K::Link, ""},
        {"bbs/link.txt", A::DosFile, L::Follow, Error::None, K::File, "LINK.TXT"},
#endif
    };
    dos::Fs fs(host::system_host());
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " accept " + std::to_string(static_cast<int>(c.accept)));
        dos::Found found;
        host::Status s = fs.stat(p(c.path), c.accept, c.links, &found);
        EXPECT_EQ(s.error, c.want);
        if (!s.ok())
            continue;
        EXPECT_EQ(found.info.kind, c.kind);
        if (c.accept == A::VisibleFile || c.accept == A::DosFile) {
            EXPECT_EQ(found.entry.name, c.name);
            EXPECT_EQ(found.entry.size, found.info.size);
        }
    }
}

// What stat() finds under each filter: a DOS file's entry as the directory
// holds it, found in any case; a directory's identity as dir_identity()
// gives it; and no ordinary file where a directory stands.
TEST_F(DosLayer, StatAnswersForWhatItsFilterAccepts)
{
    th::write_file(p("Bbs/DATA.TXT"), "12345");
    dos::Fs fs(host::system_host());
    dos::Found found;
    ASSERT_TRUE(fs.stat(p("bbs/data.txt"), dos::Accept::DosFile, dos::Links::Follow, &found).ok());

    dos::Found again;
    ASSERT_TRUE(fs.stat(p("BBS/Data.Txt"), dos::Accept::DosFile, dos::Links::Follow, &again).ok());
    EXPECT_EQ(again.entry.name, "DATA.TXT");
    EXPECT_EQ(again.entry.size, 5);
    dos::Found ordinary;
    ASSERT_TRUE(
        fs.stat(p("bbs/DATA.txt"), dos::Accept::OrdinaryFile, dos::Links::Follow, &ordinary).ok());
    EXPECT_TRUE(dos::stamp_of(ordinary.info) == found.entry.stamp);
    dos::Found bbs;
    ASSERT_TRUE(fs.stat(p("bbs"), dos::Accept::Anything, dos::Links::Follow, &bbs).ok());
    host::Identity dir_id;
    ASSERT_TRUE(fs.dir_identity(p("BBS/"), &dir_id).ok());
    EXPECT_TRUE(bbs.info.id == dir_id);
    EXPECT_EQ(fs.stat(p("bbs"), dos::Accept::OrdinaryFile, dos::Links::Follow, &bbs).error,
              Error::NotFound)
        << "a directory is no ordinary file";
}

// A file left open on an early return is flushed and closed by its owner;
// a close after close() does nothing.
TEST_F(DosLayer, FileClosesOnceWhicheverWayItGoes)
{
    fh::FaultHost h(host::system_host(), fh::Plan{});
    dos::Fs fs(h);
    {
        std::unique_ptr<dos::File> f;
        ASSERT_TRUE(fs.open(p("a.dat"), dos::Mode::WriteBin, &f).ok());
        ASSERT_TRUE(f->write("left", 4).ok());
    }
    EXPECT_EQ(th::read_file(p("a.dat")), "left") << "buffered bytes went out at the end";
    EXPECT_EQ(count_of(h.trace(), fh::OpKind::Close), 1);

    {
        std::unique_ptr<dos::File> f;
        ASSERT_TRUE(fs.open(p("b.dat"), dos::Mode::AppendText, &f).ok());
        ASSERT_TRUE(f->write("x\n", 2).ok());
        EXPECT_TRUE(f->close().ok());
        EXPECT_TRUE(f->close().ok());
    }
    EXPECT_EQ(th::read_file(p("b.dat")), "x\r\n");
    EXPECT_EQ(count_of(h.trace(), fh::OpKind::Close), 2) << "one host close per file";
}

// The close that reports: a write the host refused shows there.
TEST_F(DosLayer, CloseReportsTheFirstErrorTheFileMet)
{
    fh::FaultHost probe(host::system_host(), fh::Plan{});
    auto run = [this](host::Host &h) {
        std::remove(p("c.dat").c_str()); // each run makes it anew
        dos::Fs fs(h);
        std::unique_ptr<dos::File> f;
        host::Status s = fs.open(p("c.dat"), dos::Mode::WriteBin, &f);
        if (s.ok())
            s = f->write("data", 4);
        return s.ok() ? f->close() : s;
    };
    ASSERT_TRUE(run(probe).ok());
    long write_at = first_of(probe.trace(), fh::OpKind::Write);
    ASSERT_GT(write_at, 0);
    fh::FaultHost full(host::system_host(), fh::Plan::fail(write_at, Error::NoSpace));
    EXPECT_EQ(run(full).error, Error::NoSpace);
    EXPECT_EQ(count_of(full.trace(), fh::OpKind::Close), 1);
}

TEST_F(DosLayer, ReadLineTakesALineOrAsMuchOfItAsAsked)
{
    struct Case {
        const char *what;
        std::string file;
        dos::Mode mode;
        size_t max_chars;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"text mode drops CRs", "ab\r\ncd", dos::Mode::ReadText, 80, {"ab\n", "cd"}},
        {"a long line in pieces", "abcdefg\r\n", dos::Mode::ReadText, 3, {"abc", "def", "g\n"}},
        {"Ctrl-Z ends it",
         std::string("ab\x1A"
                     "cd\r\n",
                     7),
         dos::Mode::ReadText,
         80,
         {"ab"}},
        {"binary keeps bytes", "a\r\nb", dos::Mode::ReadBin, 80, {"a\r\n", "b"}},
        {"an empty file", "", dos::Mode::ReadText, 80, {}},
    };
    dos::Fs fs(host::system_host());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        th::write_file(p("t.txt"), c.file);
        std::unique_ptr<dos::File> f;
        ASSERT_TRUE(fs.open(p("t.txt"), c.mode, &f).ok());
        std::string line;
        for (const std::string &want : c.lines) {
            ASSERT_TRUE(f->read_line(&line, c.max_chars));
            EXPECT_EQ(line, want);
        }
        EXPECT_FALSE(f->read_line(&line, c.max_chars));
        EXPECT_TRUE(line.empty());
        EXPECT_TRUE(f->error().ok());
    }
}

TEST_F(DosLayer, OpenLockedHoldsAFreeFileAndTellsBusyFromMissing)
{
    th::write_file(p("Net/P59.NET"), "packets");
    dos::Fs fs(host::system_host());
    dos::Locked first;
    ASSERT_TRUE(fs.open_locked(p("net/p59.net"), dos::Mode::ReadBin, dos::Whose::Own, &first).ok());
    ASSERT_EQ(first.hold, dos::Hold::Held);
    ASSERT_NE(first.file, nullptr);
    dos::Found named;
    ASSERT_TRUE(fs.stat(p("Net/P59.NET"), dos::Accept::Anything, dos::Links::Follow, &named).ok());
    EXPECT_TRUE(first.id == named.info.id);

    dos::Fs other(host::system_host());
    dos::Locked second;
    ASSERT_TRUE(
        other.open_locked(p("Net/P59.NET"), dos::Mode::ReadBin, dos::Whose::Anybody, &second).ok());
    EXPECT_EQ(second.hold, dos::Hold::Busy);
    EXPECT_EQ(second.file, nullptr) << "a busy file is not kept open";

    first.file.reset();
    ASSERT_TRUE(
        other.open_locked(p("Net/P59.NET"), dos::Mode::ReadBin, dos::Whose::Anybody, &second).ok());
    EXPECT_EQ(second.hold, dos::Hold::Held) << "free again once the holder closed it";

    dos::Locked missing;
    EXPECT_EQ(
        fs.open_locked(p("net/none.net"), dos::Mode::ReadBin, dos::Whose::Own, &missing).error,
        Error::NotFound);
    EXPECT_EQ(missing.file, nullptr);
    EXPECT_FALSE(missing.opened) << "the open itself failed";
}

// What happens at the lock: another program renames a new file over the
// name just before it (Gone), or the host cannot lock at all (Unguarded,
// the file left open for a caller that reads without a lock).
TEST_F(DosLayer, OpenLockedSeesTheNameGoAndALockThatCannotBeTaken)
{
    const std::string path = p("p59.net");
    auto run = [&](host::Host &h, dos::Locked *out) {
        th::write_file(path, "old");
        dos::Fs fs(h);
        return fs.open_locked(path, dos::Mode::ReadBin, dos::Whose::Own, out);
    };
    fh::FaultHost probe(host::system_host(), fh::Plan{});
    dos::Locked held;
    ASSERT_TRUE(run(probe, &held).ok());
    ASSERT_EQ(held.hold, dos::Hold::Held);
    held.file.reset();
    const long lock_at = first_of(probe.trace(), fh::OpKind::Lock);
    ASSERT_GT(lock_at, 0);

#ifndef _WIN32 // Windows renames over no file that is open
    fh::FaultHost renamed(host::system_host(), fh::Plan::call_before(lock_at, [&] {
                              th::write_file(p("new.tmp"), "new");
                              ASSERT_TRUE(host::system_host().rename(p("new.tmp"), path).ok());
                          }));
    dos::Locked gone;
    ASSERT_TRUE(run(renamed, &gone).ok());
    EXPECT_EQ(gone.hold, dos::Hold::Gone);
    EXPECT_EQ(gone.file, nullptr);
#endif

    fh::FaultHost no_locks(host::system_host(), fh::Plan::fail(lock_at, Error::Io));
    dos::Locked unguarded;
    ASSERT_TRUE(run(no_locks, &unguarded).ok());
    EXPECT_EQ(unguarded.hold, dos::Hold::Unguarded);
    EXPECT_EQ(unguarded.lock_error.error, Error::Io);
    ASSERT_NE(unguarded.file, nullptr);
    char buf[8];
    size_t got = 0;
    EXPECT_TRUE(unguarded.file->read(buf, sizeof buf, &got).ok());
    EXPECT_EQ(std::string(buf, got), "old");

    // Locked, but the host cannot say which file it holds: an error that
    // comes after the open, so a caller tells it from a file not there.
    long asked_at = 0;
    for (const fh::Record &r : probe.trace())
        if (!asked_at && r.n > lock_at && r.kind == fh::OpKind::Info)
            asked_at = r.n;
    ASSERT_GT(asked_at, 0);
    fh::FaultHost unsure(host::system_host(), fh::Plan::fail(asked_at, Error::Io));
    dos::Locked in_doubt;
    EXPECT_EQ(run(unsure, &in_doubt).error, Error::Io);
    EXPECT_TRUE(in_doubt.opened);
    EXPECT_EQ(in_doubt.file, nullptr) << "a file it cannot vouch for is not handed out";
}

} // namespace
