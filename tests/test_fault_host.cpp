// The fault host over the real host, in scratch directories: how it numbers
// operations, the faults it injects (each kind, each error, short writes, a
// second fault), the callback before an operation, a stop as a kill (in a
// child process), and what a power cut leaves of the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "MORVRCV/morvrcv.h"
#include "builders.h"
#include "compat.h"
#include "fault_host.h"
#include "harness.h"
#include "mem_host.h"

namespace {

namespace fs = std::filesystem;
using fh::FaultHost;
using fh::Mark;
using fh::OpKind;
using fh::Plan;
using host::Error;
using host::Status;

using Tree = std::map<std::string, std::string>;

// Every file under `root` by its relative name, with its content.
Tree tree(const std::string &root)
{
    // Only regular files get an entry, so directories and empty directories never show in a
    // comparison of two trees. The names use forward slashes on every platform, which is what lets
    // a key such as sub/keep match the literals in the tests.
    Tree out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).generic_string()] = th::read_file(e.path().string());
    return out;
}

// The reverse of tree(): a directory that was empty before holds, after this, a tree that compares
// equal to `files`. A name may have a directory part, as sub/keep does, and the callers here do
// not make that directory first.
void plant(const std::string &root, const Tree &files)
{
    for (const auto &f : files)
        th::write_file(root + "/" + f.first, f.second);
}

// Used as the message of a failed check, so that a run whose operations came out in another order
// shows the whole sequence and not just the first difference.
std::string trace_text(const FaultHost &h)
{
    std::string out;
    for (const fh::Record &r : h.trace())
        out += "    | " + fh::describe(r) + "\n";
    return out;
}

#ifndef _WIN32
// Runs `body` in a child process and answers its exit status (-1 when it
// did not exit); a body that returns exits with 0.
int exit_status_of(const std::function<void()> &body)
{
    // Empties the output streams before the fork. Otherwise the child would start with a copy of
    // the unwritten text and could write it a second time.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // Ends the child here, so that it does not return into the test runner and go on running
        // tests beside its parent. Unlike exit(), this runs no exit handlers and no static
        // destructors.
        std::_Exit(0);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs; only that error starts the wait
    // again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status has a meaning only when the child exited by itself. A child ended by a
    // signal gives -1, which lies outside the 0 to 255 of real exit statuses and so matches no
    // expected one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The statements run in a child process, which must end with the fault
// host's status for a stop.
#define EXPECT_STOPS(...) EXPECT_EQ(exit_status_of([&] { __VA_ARGS__; }), fh::STOPPED_STATUS)
#else
// Windows has no fork: the statements run in a death test's child, which is
// this program started again and run up to them.
#define EXPECT_STOPS(...)                                                                          \
    EXPECT_EXIT({ __VA_ARGS__; }, ::testing::ExitedWithCode(fh::STOPPED_STATUS), "")
#endif

// The scratch directories of a test whose runs stop a child process, by
// name under one root. A death test's child on Windows makes directories
// of its own on its way to the statement it runs, so it takes the root the
// test made from the environment it inherits.
class StopRoot {
  public:
    // Takes one of two ways: a process that finds the variable set borrows that root, and any
    // other makes its own. Which way it went is remembered only by whether own_ is set, and the
    // destructor depends on that.
    StopRoot()
    {
#ifdef _WIN32
        const char *inherited = std::getenv(VAR);
        if (inherited && *inherited) {
            // own_ stays empty on this way out, so the borrowing process neither owns the
            // directory nor unsets the variable.
            path_ = inherited;
            return;
        }
#endif
        own_.reset(new th::TempDir);
        path_ = own_->path();
#ifdef _WIN32
        // Set before any test statement runs, because a child gets its copy of the environment
        // when it is started.
        th::set_env(VAR, path_);
#endif
    }
    // Only the process that made the root unsets the variable. If it stayed set, a later StopRoot
    // in this process would take the old path for an inherited one instead of making a new root.
    ~StopRoot()
    {
#ifdef _WIN32
        if (own_)
            th::unset_env(VAR);
#endif
    }
    // A directory of its own for `name`, made when it is not there.
    std::string dir(const std::string &name) const
    {
        // A child that borrowed the root asks for the same name again, so the path must follow
        // from the name alone. That is how parent and child meet in one directory.
        th::make_dir(path_ + "/" + name);
        return path_ + "/" + name;
    }

  private:
    static constexpr const char *VAR = "MORV_TEST_STOP_ROOT";
    // Null when the root was inherited; path_ is set either way.
    std::unique_ptr<th::TempDir> own_;
    std::string path_;
};

// ---- A tour: one call of every kind, in a fresh directory ---------------------

struct Tour {
    // The steps share their state through this struct: one step opens a handle and later ones use
    // and close it. A tour can therefore end after any step, and what is still open then is left
    // for release().
    explicit Tour(std::string in) : dir(std::move(in)) {}
    std::string dir;
    // Null while not open. The steps that close a handle also set it to null, so that release()
    // does not close it a second time.
    host::File *a = nullptr, *b = nullptr;
    host::Dir *d = nullptr;
    std::string got;                // what the read gave
    std::vector<std::string> names; // what the listing gave

    std::string path(const char *name) const { return dir + "/" + name; }
    // Works after any number of steps, since each handle is tested first, and a second call finds
    // nothing left to close. `h` must be the host that opened the handles. Through a fault host
    // each file closed here is one more operation in the trace, so callers check the trace before
    // they call it.
    void release(host::Host &h)
    {
        if (a)
            (void)h.close(a); // clean-up after the case: its checks are done
        if (b)
            (void)h.close(b); // clean-up after the case: its checks are done
        if (d)
            h.close_dir(d);
        a = b = nullptr;
        d = nullptr;
    }
};

// A step is not always one operation: the copy makes three, itself and then its read and its
// write. Positions in the step list and operation numbers therefore drift apart, and tour_starts()
// translates between them.
struct Step {
    OpKind kind; // of its first operation
    std::function<Status(host::Host &, Tour &)> run;
};

// Takes one entry of the listing for each call. The tour calls it three times because the
// directory holds just a.dat and b.dat at that point: two names, then the end. When a call fails
// the listing stays open for release().
Status next_name(host::Host &h, Tour &t)
{
    std::string name;
    bool end = false;
    Status s = h.next_name(t.d, &name, &end);
    if (s.ok() && !end)
        t.names.push_back(name);
    // Closing a listing is not counted as an operation, so the step that meets the end is still
    // one operation.
    if (s.ok() && end) {
        h.close_dir(t.d);
        t.d = nullptr;
    }
    return s;
}

// The order matters beyond this list: each step needs the handles and files the earlier ones left,
// and tests use fixed positions, such as the copy at index 11 and the records from tr[0] to
// tr[24]. A step added or moved shifts those, and the expected kinds with them.
const std::vector<Step> &tour_steps()
{
    using H = host::Host;
    static const std::vector<Step> steps = {
        {OpKind::Open,
         [](H &h, Tour &t) { return h.open(t.path("a.dat"), host::Open::CreateNew, &t.a); }},
        {OpKind::Write, [](H &h, Tour &t) { return h.write(t.a, "0123456789", 10); }},
        {OpKind::Seek, [](H &h, Tour &t) { return h.seek(t.a, 2); }},
        {OpKind::Read,
         [](H &h, Tour &t) {
             // The file holds 0123456789 and the seek before put the position at 2, so these four
             // bytes are 2345.
             char buf[4];
             size_t got = 0;
             Status s = h.read(t.a, buf, sizeof buf, &got);
             t.got.assign(buf, got);
             return s;
         }},
        {OpKind::Info,
         [](H &h, Tour &t) {
             // Asked of the open handle, this is traced as Info. The same question asked by path,
             // further down, is traced as Lookup.
             host::Info i;
             return h.info(t.a, &i);
         }},
        {OpKind::Truncate, [](H &h, Tour &t) { return h.truncate(t.a, 8); }},
        {OpKind::Sync, [](H &h, Tour &t) { return h.sync(t.a); }},
        {OpKind::Lock, [](H &h, Tour &t) { return h.lock(t.a); }},
        {OpKind::Unlock, [](H &h, Tour &t) { return h.unlock(t.a); }},
        {OpKind::Open,
         [](H &h, Tour &t) { return h.open(t.path("b.dat"), host::Open::Truncate, &t.b); }},
        {OpKind::Seek, [](H &h, Tour &t) { return h.seek(t.a, 0); }},
        {OpKind::Copy,
         [](H &h, Tour &t) {
             // The truncate step cut a.dat to 8 bytes and the seek just before went back to its
             // start, so a copy of 8 moves the whole file, 01234567, into b.dat.
             int64_t copied = 0;
             bool read_side = false;
             return h.copy(t.a, t.b, 8, &copied, &read_side);
         }},
        {OpKind::Close,
         [](H &h, Tour &t) {
             Status s = h.close(t.a);
             t.a = nullptr; // gone either way
             return s;
         }},
        {OpKind::Close,
         [](H &h, Tour &t) {
             Status s = h.close(t.b);
             t.b = nullptr;
             return s;
         }},
        {OpKind::Lookup,
         [](H &h, Tour &t) {
             host::Info i;
             return h.info(t.path("a.dat"), true, &i);
         }},
        {OpKind::OpenDir, [](H &h, Tour &t) { return h.open_dir(t.dir, &t.d); }},
        {OpKind::NextName, next_name},
        {OpKind::NextName, next_name},
        {OpKind::NextName, next_name}, // the end
        {OpKind::Remove, [](H &h, Tour &t) { return h.remove(t.path("a.dat")); }},
        {OpKind::Rename, [](H &h, Tour &t) { return h.rename(t.path("b.dat"), t.path("c.dat")); }},
        {OpKind::SyncDir, [](H &h, Tour &t) { return h.sync_dir(t.dir); }},
        {OpKind::SyncAll, [](H &h, Tour &t) { return h.sync_all({t.path("c.dat")}, {t.dir}); }},
    };
    return steps;
}

// Runs the tour's first `limit` steps, up to the first that fails; answers
// how many succeeded and, in *failed, what the failing one answered.
size_t run_tour(host::Host &h, Tour &t, size_t limit = SIZE_MAX, Status *failed = nullptr)
{
    // Stops at the first failure, so the index of the failing step is also the number of steps
    // that succeeded. The handles opened so far stay in `t` either way, and the caller releases
    // them.
    const std::vector<Step> &steps = tour_steps();
    for (size_t i = 0; i < steps.size() && i < limit; ++i) {
        Status s = steps[i].run(h, t);
        if (!s.ok()) {
            if (failed)
                *failed = s;
            return i;
        }
    }
    // With the default limit this is the full number of steps; a caller's smaller limit comes back
    // unchanged when all of those steps succeeded.
    return std::min(limit, steps.size());
}

// The operation each step of the tour begins with.
std::vector<long> tour_starts()
{
    // Measures on a run without faults. The numbers hold for later runs because those make the
    // same steps in an equally empty directory.
    th::TempDir d;
    FaultHost h(host::system_host(), Plan{});
    Tour t{d.path()};
    std::vector<long> starts;
    for (const Step &s : tour_steps()) {
        // Taken before the step runs: with 11 operations done, the copy begins at 12. It uses up
        // 12 to 14, so the close after it begins at 15.
        starts.push_back(h.operations() + 1);
        EXPECT_TRUE(s.run(h, t).ok());
    }
    t.release(h);
    return starts;
}

// The tree the real host leaves after the tour's first `steps` steps.
Tree tour_tree(size_t steps)
{
    // Runs without the fault host, so the expected tree does not come from the code being tested.
    th::TempDir d;
    Tour t{d.path()};
    EXPECT_EQ(run_tour(host::system_host(), t, steps), steps);
    // Closes what an incomplete tour left open before the files are read back.
    t.release(host::system_host());
    return tree(d.path());
}

// Each error with the errno value the fault host must hand out beside it. The tests compare both,
// since a caller may look at either.
const struct {
    Error error;
    int code;
} INJECTED[] = {{Error::NoSpace, ENOSPC}, {Error::Io, EIO}, {Error::TooBig, EFBIG}};

// ---- Numbering and the trace ---------------------------------------------------

TEST(FaultHostNumbering, EveryCallOnFilesOrNamesIsOneOperationInTheOrderMade)
{
    th::TempDir d;
    FaultHost h(host::system_host(), Plan{});
    Tour t{d.path()};
    ASSERT_EQ(run_tour(h, t), tour_steps().size()) << trace_text(h);

    // The 23 steps give 25 names, because the copy is followed by a read and a write of its own.
    const std::vector<std::string> expected = {
        "open",   "write",  "seek",     "read",     "info",      "truncate",  "sync",
        "lock",   "unlock", "open",     "seek",     "copy",      "read",      "write",
        "close",  "close",  "lookup",   "open_dir", "next_name", "next_name", "next_name",
        "remove", "rename", "sync_dir", "sync_all"};
    std::vector<std::string> kinds;
    for (size_t i = 0; i < h.trace().size(); ++i) {
        const fh::Record &r = h.trace()[i];
        kinds.push_back(fh::kind_name(r.kind));
        // Operations are numbered from 1, so the record at index i carries the number i + 1. The
        // same shift appears wherever a test looks up an operation by number.
        EXPECT_EQ(r.n, static_cast<long>(i + 1));
        EXPECT_TRUE(r.status.ok()) << fh::describe(r);
        EXPECT_EQ(r.mark, Mark::None) << fh::describe(r);
    }
    EXPECT_EQ(kinds, expected) << trace_text(h);
    EXPECT_EQ(h.operations(), static_cast<long>(expected.size()));

    // What the records name: absolute paths, the file of a handle, both
    // sides of a copy and a rename, the bytes asked and moved.
    const std::vector<fh::Record> &tr = h.trace();
    // The lines below use fixed indexes, so a trace of another length has to end the test here.
    ASSERT_EQ(tr.size(), expected.size());
    const std::string a = fh::absolute_path(t.path("a.dat")),
                      b = fh::absolute_path(t.path("b.dat")),
                      c = fh::absolute_path(t.path("c.dat")), dir = fh::absolute_path(d.path());
    EXPECT_EQ(tr[0].path, a);
    EXPECT_EQ(tr[1].path, a);
    EXPECT_EQ(tr[1].bytes, 10);
    EXPECT_EQ(tr[1].done, 10);
    EXPECT_EQ(tr[3].bytes, 4);
    EXPECT_EQ(tr[3].done, 4);
    EXPECT_EQ(t.got, "2345");
    EXPECT_EQ(tr[5].bytes, 8); // truncate's length
    EXPECT_EQ(tr[11].path, b); // copy: to, from
    EXPECT_EQ(tr[11].path2, a);
    EXPECT_EQ(tr[11].done, 8);
    EXPECT_EQ(tr[12].path, a); // its read and write
    EXPECT_EQ(tr[13].path, b);
    EXPECT_EQ(tr[13].done, 8);
    EXPECT_EQ(tr[17].path, dir);
    // The order in which a directory lists its names is not fixed, so the two are sorted before
    // the comparison.
    std::vector<std::string> listed = {tr[18].path2, tr[19].path2};
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a.dat", "b.dat"}));
    EXPECT_EQ(tr[20].path2, ""); // the end
    EXPECT_EQ(tr[21].path, a);
    EXPECT_EQ(tr[22].path, b);
    EXPECT_EQ(tr[22].path2, c);
    EXPECT_EQ(tr[24].files, std::vector<std::string>{c});
    EXPECT_EQ(tr[24].dirs, std::vector<std::string>{dir});
    // What the whole tour leaves: a.dat was removed, and b.dat, holding the 8 copied bytes, was
    // renamed to c.dat.
    EXPECT_EQ(tree(d.path()), (Tree{{"c.dat", "01234567"}}));
}

TEST(FaultHostNumbering, QueriesOfTheHostAndClosingAListingAreNotOperations)
{
    th::TempDir d;
    // The failure is set for operation 2, and open_dir is operation 1. If one of the calls between
    // were counted, it would use up the number 2 and the lookup at the end would not be the one
    // that fails.
    FaultHost h(host::system_host(), Plan::fail(2, Error::Io));
    host::Dir *dir = nullptr;
    ASSERT_TRUE(h.open_dir(d.path(), &dir).ok());
    h.close_dir(dir);
    host::CalendarTime lt;
    h.local_time(h.now(), &lt);
    h.sleep_ms(0);
    host::Host &real = host::system_host();
    EXPECT_EQ(h.separator(), real.separator());
    EXPECT_EQ(h.has_drives(), real.has_drives());
    EXPECT_EQ(h.process_id(), real.process_id());
    EXPECT_EQ(h.describe(Status::of(Error::Other, EPERM)),
              real.describe(Status::of(Error::Other, EPERM)));
    EXPECT_EQ(h.operations(), 1);
    // The next operation is the second, the one that fails.
    host::Info i;
    EXPECT_EQ(h.info(d.path(), true, &i).error, Error::Io);
}

TEST(FaultHostNumbering, AHandleIsTracedUnderItsNameAfterARename)
{
    th::TempDir d;
    FaultHost h(host::system_host(), Plan{});
    host::File *f = nullptr;
    ASSERT_TRUE(h.open(d / "old.dat", host::Open::CreateNew, &f).ok());
    // The handle stays open across the rename. The host therefore has to change the name it keeps
    // for an open handle, not only the name of the file on disk.
    ASSERT_TRUE(h.rename(d / "old.dat", d / "new.dat").ok());
    ASSERT_TRUE(h.write(f, "x", 1).ok());
    ASSERT_TRUE(h.close(f).ok());
    ASSERT_EQ(h.trace().size(), 4u);
    EXPECT_EQ(h.trace()[2].path, fh::absolute_path(d / "new.dat"));
    EXPECT_EQ(h.trace()[3].path, fh::absolute_path(d / "new.dat"));
}

// ---- Failures -------------------------------------------------------------------

// Each step of the tour failed at its first operation with each error: the
// caller gets the error and its code, nothing of the step is done, and what
// came before is.
TEST(FaultHostFaults, TheNthOperationOfEveryKindFailsWithEachErrorAndIsNotDone)
{
    const std::vector<long> starts = tour_starts();
    const std::vector<Step> &steps = tour_steps();
    for (size_t i = 0; i < steps.size(); ++i) {
        // The tree after the first i steps, which is what must be left when step i fails. It is
        // the same for each error, so it is made once.
        const Tree before = tour_tree(i);
        for (const auto &inj : INJECTED) {
            SCOPED_TRACE("step " + std::to_string(i) + " (" + fh::kind_name(steps[i].kind) + "), " +
                         host::error_text(inj.error));
            th::TempDir d;
            // The fault is placed by operation number and not by step number. From the close after
            // the copy on, the two differ by more than one.
            FaultHost h(host::system_host(), Plan::fail(starts[i], inj.error));
            Tour t{d.path()};
            Status failed;
            // An answer of i says two things: the steps before were not disturbed, and step i is
            // the one that saw the error.
            EXPECT_EQ(run_tour(h, t, SIZE_MAX, &failed), i);
            EXPECT_EQ(failed.error, inj.error);
            EXPECT_EQ(failed.code, inj.code);
            // The failing operation must be the last one made. For the copy this shows that its
            // read and write were not tried: the trace ends at 12, not at 14.
            ASSERT_EQ(h.trace().size(), static_cast<size_t>(starts[i])) << trace_text(h);
            // A reference into the trace. It is read before release(), whose closes add records
            // and may move the ones already there.
            const fh::Record &r = h.trace().back();
            EXPECT_EQ(r.kind, steps[i].kind);
            EXPECT_EQ(r.mark, Mark::Failed);
            EXPECT_EQ(r.status.error, inj.error);
            EXPECT_EQ(r.status.code, inj.code);
            t.release(h);
            EXPECT_EQ(tree(d.path()), before);
        }
    }
}

// An unnamed file's making is an open, traced under a name of its own until
// its link, which is one operation of its own; a fault at either leaves no
// name.
TEST(FaultHostFaults, AnUnnamedFileIsMadeAndLinkedInOperationsThatFailAsOthers)
{
#ifdef _WIN32
    GTEST_SKIP() << "the Windows host makes no unnamed files";
#endif
    // Each call is made only when the ones before succeeded, so the status returned is that of the
    // first failure. `f` stays null when the making itself fails, and then there is nothing to
    // close.
    auto run = [](FaultHost &h, const std::string &dir) {
        host::File *f = nullptr;
        Status s = h.create_unnamed(dir, &f);
        if (s.ok())
            s = h.write(f, "abc", 3);
        if (s.ok())
            s = h.link_unnamed(f, dir + "/u.dat");
        if (f)
            (void)h.close(f); // the status that counts is the one before
        return s;
    };
    {
        th::TempDir d;
        FaultHost h(host::system_host(), Plan{});
        ASSERT_TRUE(run(h, d.path()).ok()) << trace_text(h);
        std::vector<std::string> kinds;
        for (const fh::Record &r : h.trace())
            kinds.push_back(fh::kind_name(r.kind));
        EXPECT_EQ(kinds, (std::vector<std::string>{"open", "write", "link", "close"}));
        // The expected name is the directory, the host's marker for unnamed files and a number,
        // here 1 for the first one this host made.
        const std::string unnamed = fh::absolute_path(d.path()) + "/" + fh::UNNAMED_NAME + "1";
        EXPECT_EQ(h.trace()[0].path, unnamed);
        EXPECT_EQ(h.trace()[1].path, unnamed);
        EXPECT_EQ(h.trace()[2].path, unnamed);
        EXPECT_EQ(h.trace()[2].path2, fh::absolute_path(d.path() + "/u.dat"));
        // Once linked, the handle is traced under its real name, so the close no longer shows the
        // made-up one.
        EXPECT_EQ(h.trace()[3].path, fh::absolute_path(d.path() + "/u.dat"));
        EXPECT_EQ(tree(d.path()), (Tree{{"u.dat", "abc"}}));
    }
    // Operations 1 to 3 are the open, the write and the link. The close would be the fourth and is
    // left out, since by then the file has its name.
    for (long at = 1; at <= 3; ++at) {
        SCOPED_TRACE("operation " + std::to_string(at));
        th::TempDir d;
        FaultHost h(host::system_host(), Plan::fail(at, Error::NoSpace));
        EXPECT_EQ(run(h, d.path()).error, Error::NoSpace);
        // Looked up by number and not as the last record, because the close that follows a failed
        // write or link is traced after it.
        EXPECT_EQ(h.trace()[static_cast<size_t>(at - 1)].mark, Mark::Failed);
        EXPECT_EQ(tree(d.path()), Tree{});
    }
}

TEST(FaultHostFaults, AFaultInsideACopyLandsOnItsReadOrItsWrite)
{
    const std::vector<long> starts = tour_starts();
    // The copy is operation 12 of the tour, so its read is 13 and its write 14, and these are the
    // two the cases below fail.
    const long copy_at = starts[11];
    // Guards the fixed index: if the tour changes, this says so before the numbers derived from it
    // mislead.
    ASSERT_EQ(tour_steps()[11].kind, OpKind::Copy);
    const struct {
        long at;
        bool read_side;
    } cases[] = {{copy_at + 1, true}, {copy_at + 2, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("operation " + std::to_string(c.at));
        th::TempDir d;
        FaultHost h(host::system_host(), Plan::fail(c.at, Error::NoSpace));
        Tour t{d.path()};
        // The 11 steps before the copy leave a.dat and b.dat open and a.dat at its start.
        ASSERT_EQ(run_tour(h, t, 11), 11u);
        // Both results start with values the checks below would reject, so a copy that returned
        // without setting them would be noticed.
        int64_t copied = -1;
        bool read_side = !c.read_side;
        Status s = h.copy(t.a, t.b, 8, &copied, &read_side);
        EXPECT_EQ(s.error, Error::NoSpace);
        EXPECT_EQ(copied, 0);
        EXPECT_EQ(read_side, c.read_side);
        // The copy's own record takes over the status of the read or write that failed inside it,
        // so a reader of the trace sees the failure at both places.
        EXPECT_EQ(h.trace()[static_cast<size_t>(copy_at - 1)].status.error, Error::NoSpace);
        t.release(h);
        // Neither fault lets a byte through, not even the one at the write, where the read had
        // already succeeded.
        EXPECT_EQ(th::read_file(d / "b.dat"), "");
    }
}

TEST(FaultHostFaults, AShortWriteWritesHalfAndTheNextWriteToThatFileFailsToo)
{
    th::TempDir d;
    // With short_write set, the failing write still puts half its bytes in the file, and the host
    // remembers that file so that the next write to it fails too.
    Plan plan = Plan::fail(3, Error::NoSpace);
    plan.short_write = true;
    FaultHost h(host::system_host(), plan);
    host::File *a = nullptr, *b = nullptr;
    ASSERT_TRUE(h.open(d / "a", host::Open::CreateNew, &a).ok());
    ASSERT_TRUE(h.open(d / "b", host::Open::CreateNew, &b).ok());
    Status s = h.write(a, "0123456789", 10); // 3: half, then disk full
    EXPECT_EQ(s.error, Error::NoSpace);
    EXPECT_EQ(s.code, ENOSPC);
    EXPECT_TRUE(h.write(b, "bb", 2).ok()); // 4: another file
    s = h.write(a, "xyz", 3);              // 5: the same file, still full
    EXPECT_EQ(s.error, Error::NoSpace);
    EXPECT_TRUE(h.write(a, "XYZ", 3).ok()); // 6: once only
    EXPECT_TRUE(h.close(a).ok());
    EXPECT_TRUE(h.close(b).ok());
    // Five of the ten bytes went out, which left the position at 5. The refused xyz added nothing,
    // so XYZ lands straight after 01234.
    EXPECT_EQ(th::read_file(d / "a"), "01234XYZ");
    EXPECT_EQ(th::read_file(d / "b"), "bb");
    ASSERT_EQ(h.trace().size(), 8u);
    EXPECT_EQ(h.trace()[2].mark, Mark::Short);
    // Half of the ten bytes asked for.
    EXPECT_EQ(h.trace()[2].done, 5);
    EXPECT_EQ(h.trace()[3].mark, Mark::None);
    EXPECT_EQ(h.trace()[4].mark, Mark::AfterShort);
    EXPECT_EQ(h.trace()[5].mark, Mark::None);

    // A write of one byte has no half: it fails whole, and alone.
    th::TempDir e;
    Plan one = Plan::fail(2, Error::Io);
    one.short_write = true;
    FaultHost h1(host::system_host(), one);
    ASSERT_TRUE(h1.open(e / "a", host::Open::CreateNew, &a).ok());
    EXPECT_EQ(h1.write(a, "x", 1).error, Error::Io);
    // The write that failed whole left no debt behind, so the very next write to the same file
    // goes through.
    EXPECT_TRUE(h1.write(a, "y", 1).ok());
    EXPECT_TRUE(h1.close(a).ok());
    EXPECT_EQ(th::read_file(e / "a"), "y");
    EXPECT_EQ(h1.trace()[1].mark, Mark::Failed);
}

TEST(FaultHostFaults, ThenEveryLaterOperationOfTheNamedKindFailsToo)
{
    th::TempDir d;
    Plan plan = Plan::fail(4, Error::TooBig);
    // Takes effect only once the first fault has happened: the sync at 3 passes, those at 5 and 7
    // fail, and the write at 6 is of another kind and passes.
    plan.then = OpKind::Sync;
    FaultHost h(host::system_host(), plan);
    host::File *f = nullptr;
    ASSERT_TRUE(h.open(d / "a", host::Open::CreateNew, &f).ok()); // 1
    EXPECT_TRUE(h.write(f, "ab", 2).ok());                        // 2
    EXPECT_TRUE(h.sync(f).ok());                                  // 3: before the fault
    EXPECT_EQ(h.write(f, "cd", 2).error, Error::TooBig);          // 4: the fault
    Status s = h.sync(f);                                         // 5
    EXPECT_EQ(s.error, Error::TooBig);
    EXPECT_EQ(s.code, EFBIG);
    EXPECT_TRUE(h.write(f, "ef", 2).ok());     // 6: another kind
    EXPECT_EQ(h.sync(f).error, Error::TooBig); // 7
    EXPECT_TRUE(h.close(f).ok());              // 8
    // The refused cd left neither bytes nor a gap, and ef follows ab directly.
    EXPECT_EQ(th::read_file(d / "a"), "abef");
    std::vector<Mark> marks;
    for (const fh::Record &r : h.trace())
        marks.push_back(r.mark);
    EXPECT_EQ(marks, (std::vector<Mark>{Mark::None, Mark::None, Mark::None, Mark::Failed,
                                        Mark::Then, Mark::None, Mark::Then, Mark::None}));
}

// Counting alone (what the fuzz targets ask for, to run thousands of times
// a second) must number and fail the operations of a run as following
// every name does: a receiver's run on the host held in memory, with each
// of its operations failing in turn, makes the same operations with the
// same answers and leaves the same files either way.
TEST(FaultHostFaults, CountingAloneFailsTheSameOperationsAsFollowingNames)
{
    // Each run starts from a new host with the same files. The runs are compared operation by
    // operation, so a difference at the start would look like a difference between the two ways of
    // tracing.
    auto set_up = [](mh::MemHost &m) {
        m.put("morvsnd.cfg", "INBOUND\r\nSPOOL\r\n");
        m.put("data/networks.dat", th::networks_dat({"LEAGUE"}));
        m.put("inbound/OLD.DAT", "was here");
        m.put("temp59.net",
              th::packet("OLD.DAT", "new") + th::packet("B.DAT", th::pattern_bytes(700)));
    };
    // An `n` of 0 asks for a run without a fault, which operation numbers leave free since they
    // start at 1. The trace is handed out through the pointer and the files left are the answer.
    auto run = [&](fh::Follow follow, long n, std::vector<fh::Record> *trace) {
        auto m = std::make_unique<mh::MemHost>();
        set_up(*m);
        // Works on *m by reference, and being declared after m it is destroyed before it.
        FaultHost h(*m, n ? Plan::fail(n, Error::Io) : Plan{}, "", follow);
        h.paths_from("/");
        // The strings own the characters argv points to, because the program takes pointers to
        // characters it may change. As for main(), a null pointer follows the last argument and is
        // not counted in the 3.
        std::string a0 = "morvrcv", a1 = "temp59.net", a2 = ".0";
        char *argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
        ::testing::internal::CaptureStdout(); // what it says on the console is not judged here
        morvrcv_run(h, 3, argv);
        ::testing::internal::GetCapturedStdout();
        *trace = h.trace();
        return m->tree();
    };
    std::vector<fh::Record> all;
    // A run without a fault, made only to learn how many operations there are to fail.
    run(fh::Follow::Names, 0, &all);
    // A receiver that gave up early would make few operations, and the loop below would then pass
    // while testing next to nothing.
    ASSERT_GT(all.size(), 30u);
    for (long n = 1; n <= static_cast<long>(all.size()); ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " fails");
        std::vector<fh::Record> named, counted;
        std::map<std::string, std::string> left_named = run(fh::Follow::Names, n, &named);
        std::map<std::string, std::string> left_counted = run(fh::Follow::Counts, n, &counted);
        EXPECT_EQ(left_named, left_counted);
        // The loop reads both traces by one index, so unequal lengths must end the test first.
        ASSERT_EQ(named.size(), counted.size());
        for (size_t i = 0; i < named.size(); ++i) {
            EXPECT_EQ(named[i].kind, counted[i].kind) << fh::describe(named[i]);
            EXPECT_EQ(named[i].status.error, counted[i].status.error) << fh::describe(named[i]);
            EXPECT_EQ(named[i].mark, counted[i].mark) << fh::describe(named[i]);
            EXPECT_TRUE(counted[i].path.empty()) << "a path kept while counting alone";
        }
        // The run is the same as the faultless one up to operation n, so its record exists, at
        // index n - 1.
        EXPECT_EQ(named[n - 1].mark, Mark::Failed) << fh::describe(named[n - 1]);
        // Stops after the first operation that shows a difference; the later ones would mostly
        // repeat the same report.
        if (HasFailure())
            break;
    }
}

// ---- A callback before an operation ----------------------------------------------

TEST(FaultHostCall, TheCallbackRunsOnceJustBeforeItsOperation)
{
    th::TempDir d;
    th::write_file(d / "a", "abc");
    int calls = 0;
    // The new content is longer than the old, so the reads themselves show on which side of the
    // callback they fell.
    FaultHost h(host::system_host(), Plan::call_before(4, [&] {
                    ++calls;
                    th::write_file(d / "a", "abcdef"); // the game, beside the program
                }));
    host::File *f = nullptr;
    ASSERT_TRUE(h.open(d / "a", host::Open::Read, &f).ok()); // 1
    char buf[16];
    size_t got = 0;
    ASSERT_TRUE(h.read(f, buf, sizeof buf, &got).ok()); // 2
    EXPECT_EQ(std::string(buf, got), "abc");
    // Back to the start, so that the next read would give abc again if the callback had not run in
    // between.
    ASSERT_TRUE(h.seek(f, 0).ok()); // 3
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(h.read(f, buf, sizeof buf, &got).ok()); // 4: after the callback
    EXPECT_EQ(std::string(buf, got), "abcdef");
    ASSERT_TRUE(h.seek(f, 0).ok());                     // 5
    // One more read after the callback's operation gives a repeated call its chance to show in
    // `calls`.
    ASSERT_TRUE(h.read(f, buf, sizeof buf, &got).ok()); // 6
    EXPECT_TRUE(h.close(f).ok());
    EXPECT_EQ(calls, 1);
    // One open, three reads, two seeks and one close. The callback's own write goes past the fault
    // host and is not counted.
    EXPECT_EQ(h.operations(), 7);
    for (const fh::Record &r : h.trace())
        EXPECT_EQ(r.mark, r.n == 4 ? Mark::Called : Mark::None) << fh::describe(r);
}

// ---- A stop, as a kill ---------------------------------------------------------------

// The tour stopped at each of its steps, in a child: the child ends with the
// fault host's status, and the tree holds what the steps before did.
TEST(FaultHostStop, AStopEndsTheProcessBeforeItsOperationAtEveryStep)
{
    const std::vector<long> starts = tour_starts();
    StopRoot root;
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + " (" + fh::kind_name(tour_steps()[i].kind) +
                     ")");
        // Named after the step, so each stop gets an empty directory, and a child that runs its
        // way here again arrives at the same one.
        const std::string d = root.dir("step" + std::to_string(i));
        // The fault host is made inside the child, so its state is lost with it. The parent can
        // judge only by the exit status and by the files left on disk.
        EXPECT_STOPS(FaultHost h(host::system_host(), Plan::stop(starts[i])); Tour t{d};
                     run_tour(h, t));
        // The tree after i steps: the stop came before step i, and nothing that runs as the
        // process ends may add to it.
        EXPECT_EQ(tree(d), tour_tree(i));
    }
}

TEST(FaultHostStop, ATornWriteLeavesHalfAndAPowerCutThenDropsWhatWasNotSynced)
{
    const struct {
        const char *what;
        bool power_cut;
        // The append asks for ten bytes and the torn write lets five through, so old becomes
        // old01234. With the power cut, those five go too because they were never synced.
        Tree after;
    } cases[] = {
        {"torn", false, {{"keep", "k"}, {"a", "old01234"}}},
        {"torn, then the power cut", true, {{"keep", "k"}, {"a", "old"}}},
    };
    StopRoot root;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = root.dir(c.power_cut ? "cut" : "torn"),
                          stash = root.dir(c.power_cut ? "cut-stash" : "torn-stash");
        plant(d, {{"keep", "k"}, {"a", "old"}});
        // Operation 1 is the open and operation 2 the write, so the stop falls on the write, and
        // `tear` lets its first half out before the process ends.
        EXPECT_STOPS(Plan plan = Plan::stop(2); plan.tear = true; plan.power_cut = c.power_cut;
                     FaultHost h(host::system_host(), plan, stash); host::File *f = nullptr;
                     if (h.open(d + "/a", host::Open::Append, &f).ok())(void)
                         h.write(f, "0123456789", 10)); // the stop: it never returns
        EXPECT_EQ(tree(d), c.after);
    }
}

// ---- Power cuts --------------------------------------------------------------------

// Calls through a host that must succeed; the files left open are closed
// at the end (after a stop, the host only frees them).
struct Calls {
    // The destructor closes files through this reference, so the host must outlive the object.
    // power_cut_after() sees to that with an inner block.
    host::Host &h;
    std::string root;
    // The handles not closed yet. open() and unnamed() add to it and close() takes away, so a
    // script may drop the handle it was given and the file is still closed at the end.
    std::vector<host::File *> open_files;

    // An empty name stands for the root itself, which is what makes sync_dir() without an argument
    // sync the top directory.
    std::string at(const std::string &name) const
    {
        return name.empty() ? root : root + "/" + name;
    }
    host::File *open(const std::string &name, host::Open mode)
    {
        host::File *f = nullptr;
        EXPECT_TRUE(h.open(at(name), mode, &f).ok()) << name;
        if (f)
            open_files.push_back(f);
        return f;
    }
    void write(host::File *f, const std::string &bytes)
    {
        EXPECT_TRUE(h.write(f, bytes.data(), bytes.size()).ok());
    }
    // An unnamed file, with `bytes` written to it.
    host::File *unnamed(const std::string &bytes)
    {
        // The file is made in the root. If that fails, nothing is written and null is returned,
        // with the failure already recorded.
        host::File *f = nullptr;
        EXPECT_TRUE(h.create_unnamed(root, &f).ok());
        if (f)
            open_files.push_back(f);
        if (f)
            write(f, bytes);
        return f;
    }
    // Gives the file a name but keeps the handle open, so a script can go on using it.
    void link(host::File *f, const std::string &name)
    {
        EXPECT_TRUE(h.link_unnamed(f, at(name)).ok()) << name;
    }

    void seek(host::File *f, int64_t at) { EXPECT_TRUE(h.seek(f, at).ok()); }
    void sync(host::File *f) { EXPECT_TRUE(h.sync(f).ok()); }
    void truncate(host::File *f, int64_t length) { EXPECT_TRUE(h.truncate(f, length).ok()); }
    void close(host::File *f)
    {
        // `f` must be a handle that open() or unnamed() gave and that is not closed yet, since
        // erasing a position that was not found is undefined. It leaves the list before the close,
        // so the destructor does not close it again.
        open_files.erase(std::find(open_files.begin(), open_files.end(), f));
        EXPECT_TRUE(h.close(f).ok());
    }
    void remove(const std::string &name) { EXPECT_TRUE(h.remove(at(name)).ok()) << name; }
    void rename(const std::string &from, const std::string &to)
    {
        EXPECT_TRUE(h.rename(at(from), at(to)).ok()) << from;
    }
    void sync_dir(const std::string &name = "") { EXPECT_TRUE(h.sync_dir(at(name)).ok()); }
    ~Calls()
    {
        for (host::File *f : open_files)
            (void)h.close(f); // clean-up: the calls checked their own statuses
    }
};

using Script = std::function<void(Calls &)>;

struct PowerCut {
    // `after` is the tree once the cut is undone, `problems` is what the host could not put back,
    // and `stash_left` is what remains of its kept files once the host is gone.
    Tree after;
    std::vector<std::string> problems;
    Tree stash_left;
};

// Runs `script` on a tree planted with `before`, then cuts the power at the
// next operation and answers the tree left. A first run counts the script's
// operations.
PowerCut power_cut_after(const Tree &before, const Script &script, bool own_stash = false)
{
    // The number of the first operation after the script. It has to be measured, because scripts
    // differ in length.
    long n;
    {
        th::TempDir d;
        plant(d.path(), before);
        FaultHost h(host::system_host(), Plan{});
        {
            Calls calls{h, d.path(), {}};
            script(calls);
            // Taken while `calls` still exists. Its destructor closes the files the script left
            // open, and those closes are operations that would push the number too far.
            n = h.operations() + 1;
        }
    }
    // New directories, planted the same way, so that the second run makes the same operations
    // under the same numbers.
    th::TempDir d, stash;
    plant(d.path(), before);
    Plan plan = Plan::stop(n);
    plan.power_cut = true;
    PowerCut out;
    {
        // An empty stash name leaves it to the host to find a place for the files it keeps.
        // stash.path() then stays unused and stash_left is empty in any case.
        FaultHost h(host::system_host(), plan, own_stash ? std::string() : stash.path());
        bool stopped = false;
        // With this callback set, the stop does not end the process: the host marks itself stopped
        // and answers later calls with an error. That lets the test look at the tree without a
        // child process.
        h.on_stop([&] { stopped = true; });
        {
            Calls calls{h, d.path(), {}};
            script(calls);
            host::Info i;
            // The script took every number below n, so this harmless lookup is operation n and
            // sets off the cut.
            EXPECT_EQ(h.info(d.path(), true, &i).error, Error::Io); // the stop
            EXPECT_TRUE(stopped);
            EXPECT_EQ(h.info(d.path(), true, &i).error, Error::Io); // and after it
            // Calls made after the stop are refused without being counted.
            EXPECT_EQ(h.operations(), n);
        }
        // Read once the inner block has closed the handles, but while the host still exists to be
        // asked.
        out.problems = h.power_cut_problems();
        out.after = tree(d.path());
    }
    // Listed only after the host's destructor has run, so that what the destructor clears away
    // counts as let go.
    out.stash_left = tree(stash.path());
    return out;
}

TEST(FaultHostPowerCut, WhatWasNotSyncedIsDroppedAndWhatWasStays)
{
    using O = host::Open;
    const struct {
        const char *what;
        Tree before;
        Script script;
        Tree after;
    } cases[] = {
        {"an append not synced is dropped",
         {{"a", "old"}},
         [](Calls &c) { c.write(c.open("a", O::Append), "new"); },
         {{"a", "old"}}},
        {"a synced append stays, what follows its sync goes",
         {{"a", "old"}},
         [](Calls &c) {
             // The sync makes the six bytes oldnew durable, and the file is cut back to that
             // length.
             host::File *f = c.open("a", O::Append);
             c.write(f, "new");
             c.sync(f);
             c.write(f, "more");
         },
         {{"a", "oldnew"}}},
        {"a file created, its directory not synced, vanishes",
         {{"keep", "k"}},
         [](Calls &c) {
             // Syncing the file makes its bytes durable but not its name. The name belongs to the
             // directory, which was not synced, so the whole file goes.
             host::File *f = c.open("b", O::CreateNew);
             c.write(f, "abc");
             c.sync(f);
         },
         {{"keep", "k"}}},
        {"a file created, its directory synced, keeps what its own sync made durable",
         {},
         [](Calls &c) {
             // The directory sync comes after def was written but covers only names, so the
             // content stays at what the file's own sync saw, abc.
             host::File *f = c.open("b", O::CreateNew);
             c.write(f, "abc");
             c.sync(f);
             c.write(f, "def");
             c.sync_dir();
         },
         {{"b", "abc"}}},
        {"a file created, its directory synced, its data not: empty",
         {},
         [](Calls &c) {
             c.write(c.open("b", O::CreateNew), "abc");
             c.sync_dir();
         },
         {{"b", ""}}},
#ifndef _WIN32 // the Windows host makes no unnamed files
        {"an unnamed file never linked leaves nothing, synced or not",
         {{"keep", "k"}},
         [](Calls &c) {
             // Both syncs are made, and still there is no name under which the bytes could
             // survive.
             c.sync(c.unnamed("abc"));
             c.sync_dir();
         },
         {{"keep", "k"}}},
        {"an unnamed file linked, its directory not synced, vanishes",
         {{"keep", "k"}},
         [](Calls &c) {
             host::File *f = c.unnamed("abc");
             c.sync(f);
             c.link(f, "b");
         },
         {{"keep", "k"}}},
        {"an unnamed file linked, its directory synced, keeps what its own sync made durable",
         {},
         [](Calls &c) {
             // def is written after the sync and before the link. Linking, like syncing the
             // directory, makes no bytes durable.
             host::File *f = c.unnamed("abc");
             c.sync(f);
             c.write(f, "def");
             c.link(f, "b");
             c.sync_dir();
         },
         {{"b", "abc"}}},
        {"an unnamed file linked, its directory synced, its data not: empty",
         {},
         [](Calls &c) {
             c.link(c.unnamed("abc"), "b");
             c.sync_dir();
         },
         {{"b", ""}}},
#endif
        {"a removal not synced is undone",
         {{"a", "keep me"}},
         [](Calls &c) { c.remove("a"); },
         {{"a", "keep me"}}},
        {"a removal synced stays",
         {{"a", "keep me"}},
         [](Calls &c) {
             c.remove("a");
             c.sync_dir();
         },
         {}},
        {"a rename not synced is reverted, and the file it replaced comes back",
         {{"t", "new"}, {"n", "old"}},
         [](Calls &c) { c.rename("t", "n"); },
         {{"t", "new"}, {"n", "old"}}},
        {"a rename synced stays",
         {{"t", "new"}, {"n", "old"}},
         [](Calls &c) {
             c.rename("t", "n");
             c.sync_dir();
         },
         {{"n", "new"}}},
        {"a synced temporary file renamed over a name, the directory not synced",
         {{"n", "old"}},
         [](Calls &c) {
             // Two changes of names have to be undone here, the making of tmp and its rename, so
             // neither tmp nor the new content may be left.
             host::File *f = c.open("tmp", O::CreateNew);
             c.write(f, "new");
             c.sync(f);
             c.close(f);
             c.rename("tmp", "n");
         },
         {{"n", "old"}}},
        {"the same with the directory synced",
         {{"n", "old"}},
         [](Calls &c) {
             // One directory sync at the end is enough for both the making of tmp and its rename.
             host::File *f = c.open("tmp", O::CreateNew);
             c.write(f, "new");
             c.sync(f);
             c.close(f);
             c.rename("tmp", "n");
             c.sync_dir();
         },
         {{"n", "new"}}},
        {"a file made and removed again, nothing synced",
         {},
         [](Calls &c) {
             // Undoing the removal alone would bring t back. Its making was not synced either, so
             // it must not be there.
             host::File *f = c.open("t", O::CreateNew);
             c.write(f, "t");
             c.close(f);
             c.remove("t");
         },
         {}},
        {"the cut follows a file's rename",
         {{"a", "old"}},
         [](Calls &c) {
             // The unsynced bytes were written under the name a, but the durable length of 3 has
             // to be applied to b, the name that survived.
             c.write(c.open("a", O::Append), "new");
             c.rename("a", "b");
             c.sync_dir();
         },
         {{"b", "old"}}},
        {"a file opened to be emptied, not synced, holds its old bytes",
         {{"a", "old content"}},
         [](Calls &c) { c.write(c.open("a", O::Truncate), "new"); },
         {{"a", "old content"}}},
        {"the same for a file seen before it was emptied",
         {{"a", "old content"}},
         [](Calls &c) {
             // Opening the file for reading first means the host already knows it when it is
             // emptied, and must keep the old bytes all the same.
             c.open("a", O::Read);
             c.write(c.open("a", O::Truncate), "new");
         },
         {{"a", "old content"}}},
        {"a file emptied and left so, not synced, holds its old bytes",
         {{"a", "old content"}},
         [](Calls &c) { c.open("a", O::Truncate); },
         {{"a", "old content"}}},
        {"the same after an append not synced: the old bytes up to the durable length",
         {{"a", "old"}},
         [](Calls &c) {
             // The file reads older before it is emptied, but only its first three bytes were
             // durable, so er is not brought back with them.
             c.write(c.open("a", O::Append), "er");
             c.write(c.open("a", O::Truncate), "new");
         },
         {{"a", "old"}}},
        {"a file opened to be emptied and synced holds the new bytes",
         {{"a", "old content"}},
         [](Calls &c) {
             host::File *f = c.open("a", O::Truncate);
             c.write(f, "new");
             c.sync(f);
         },
         {{"a", "new"}}},
        {"a cut not synced: the bytes cut away come back",
         {{"a", "0123456789"}},
         [](Calls &c) {
             // Just before the cut the file holds 0123xy. Restoring means both replacing xy and
             // adding the rest of the old bytes.
             host::File *f = c.open("a", O::Append);
             c.truncate(f, 4);
             c.write(f, "xy");
         },
         {{"a", "0123456789"}}},
        {"a cut synced stays cut",
         {{"a", "0123456789"}},
         [](Calls &c) {
             host::File *f = c.open("a", O::Append);
             c.truncate(f, 4);
             c.sync(f);
             c.write(f, "xy");
         },
         {{"a", "0123"}}},
        {"a cut into an append synced since brings back what that sync made durable",
         {{"a", "0123"}},
         [](Calls &c) {
             // Eight bytes are durable when 89 is added and the file is cut to 2. What comes back
             // is the eight, not the ten it held and not the four it began with.
             host::File *f = c.open("a", O::Append);
             c.write(f, "4567");
             c.sync(f);
             c.write(f, "89");
             c.truncate(f, 2);
         },
         {{"a", "01234567"}}},
        {"a cut twice, the second deeper, brings back the bytes of the first sync",
         {{"a", "0123456789"}},
         [](Calls &c) {
             // The file goes from 012345 to 012345ab and then to 012. The second cut removes old
             // bytes (345) together with the unsynced ab, and only the old ones may come back,
             // joined to the 6789 of the first cut.
             host::File *f = c.open("a", O::Append);
             c.truncate(f, 6);
             c.write(f, "ab");
             c.truncate(f, 3);
         },
         {{"a", "0123456789"}}},
        {"a rename across directories needs both synced",
         {{"a", "a"}, {"sub/keep", "k"}},
         [](Calls &c) {
             // With only the target directory synced the move is undone as a whole: the file is
             // back under its old name and is not left under both.
             c.rename("a", "sub/a");
             c.sync_dir("sub");
         },
         {{"a", "a"}, {"sub/keep", "k"}}},
        {"the same with both synced",
         {{"a", "a"}, {"sub/keep", "k"}},
         [](Calls &c) {
             c.rename("a", "sub/a");
             c.sync_dir("sub");
             c.sync_dir();
         },
         {{"sub/a", "a"}, {"sub/keep", "k"}}},
        {"sync_all makes durable the files and directories it names, nothing more",
         {{"sub/keep", "k"}},
         [](Calls &c) {
             // x gets both its bytes and its name. y gets only its name, from the root's sync, and
             // is empty. z lies in sub, which was not named, so it vanishes.
             c.write(c.open("x", O::CreateNew), "xx");
             c.write(c.open("y", O::CreateNew), "yy");
             c.write(c.open("sub/z", O::CreateNew), "zz");
             EXPECT_TRUE(c.h.sync_all({c.at("x")}, {c.root}).ok());
         },
         {{"x", "xx"}, {"y", ""}, {"sub/keep", "k"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        PowerCut cut = power_cut_after(c.before, c.script);
        EXPECT_EQ(cut.after, c.after);
        EXPECT_EQ(cut.problems, std::vector<std::string>{});
        EXPECT_EQ(cut.stash_left, Tree{}); // every kept file put back or let go
    }
}

// Bytes rewritten in place (the sender's record of how far its packet file
// may be cut back) come back as they were at the file's last sync.
TEST(FaultHostPowerCut, BytesOverwrittenInPlaceComeBackUnlessSynced)
{
    using O = host::Open;
    const struct {
        const char *what;
        Tree before;
        Script script;
        Tree after;
        // Stays null in the cases that leave it out, and those run on every platform.
        const char *not_on_windows = nullptr; // why Windows cannot show it
    } cases[] = {
        {"an overwrite not synced: the old bytes come back",
         {{"rec", "0123456789"}},
         [](Calls &c) {
             host::File *f = c.open("rec", O::Update);
             c.seek(f, 2);
             c.write(f, "ab");
         },
         {{"rec", "0123456789"}}},
        {"an overwrite synced stays",
         {{"rec", "0123456789"}},
         [](Calls &c) {
             host::File *f = c.open("rec", O::Update);
             c.seek(f, 2);
             c.write(f, "ab");
             c.sync(f);
         },
         {{"rec", "01ab456789"}}},
        {"writes one after another from one seek: all of them come back",
         {{"rec", "0123456789"}},
         [](Calls &c) {
             // The second write starts at 4 without a seek, so the host has to follow the position
             // through the first write to know which bytes it is about to lose.
             host::File *f = c.open("rec", O::Update);
             c.seek(f, 2);
             c.write(f, "ab");
             c.write(f, "cd");
         },
         {{"rec", "0123456789"}}},
        {"a range written twice comes back as at the sync, not as after the first write",
         {{"rec", "0123456789"}},
         [](Calls &c) {
             // The two writes overlap at position 3. What must come back there is the 3 of the
             // last sync, not the b the first write put there.
             host::File *f = c.open("rec", O::Update);
             c.seek(f, 2);
             c.write(f, "ab");
             c.seek(f, 3);
             c.write(f, "WXYZ");
         },
         {{"rec", "0123456789"}}},
        {"rewritten, synced, rewritten again: the first rewrite comes back",
         {{"rec", "0123456789"}},
         [](Calls &c) {
             // The sync moves the point to return to: after it the old bytes are AB, and the 01
             // from before must no longer come back.
             host::File *f = c.open("rec", O::Update);
             c.write(f, "AB");
             c.sync(f);
             c.seek(f, 0);
             c.write(f, "CD");
         },
         {{"rec", "AB23456789"}}},
        {"a read moves the position: what it overwrites after comes back",
         {{"rec", "0123456789"}},
         [](Calls &c) {
             // The read leaves the position at 4, so xy replaces 45, and the host has to count
             // reads as well as writes to save the right bytes.
             host::File *f = c.open("rec", O::Update);
             char buf[4];
             size_t got = 0;
             EXPECT_TRUE(c.h.read(f, buf, sizeof buf, &got).ok());
             c.write(f, "xy");
         },
         {{"rec", "0123456789"}}},
        {"a sync covers only its own file",
         {{"a", "aaaa"}, {"b", "bbbb"}},
         [](Calls &c) {
             host::File *a = c.open("a", O::Update);
             host::File *b = c.open("b", O::Update);
             c.write(a, "A");
             c.write(b, "B");
             c.sync(a);
         },
         {{"a", "Aaaa"}, {"b", "bbbb"}}},
        {"an overwrite running past the durable length: cut back to it, the part inside put back",
         {{"rec", "0123"}},
         [](Calls &c) {
             // The write covers positions 2 to 7 of a file with 4 durable bytes. Positions 2 and 3
             // get back 23 and the rest is cut off.
             host::File *f = c.open("rec", O::Update);
             c.seek(f, 2);
             c.write(f, "abcdef");
         },
         {{"rec", "0123"}}},
        {"an overwrite past the durable length only: cut back to it",
         {{"rec", "0123"}},
         [](Calls &c) {
             // Both writes lie at position 4 or beyond, so no durable byte was touched and cutting
             // the length back is enough.
             host::File *f = c.open("rec", O::Update);
             c.seek(f, 4);
             c.write(f, "4567");
             c.seek(f, 5);
             c.write(f, "x");
         },
         {{"rec", "0123"}}},
        {"a file made, synced and rewritten: its synced bytes come back",
         {},
         [](Calls &c) {
             host::File *f = c.open("rec", O::CreateNew);
             c.write(f, "0123");
             c.sync(f);
             c.sync_dir();
             c.seek(f, 1);
             c.write(f, "xy");
         },
         {{"rec", "0123"}}},
        {"the same through a handle opened to empty it, which cannot read",
         {},
         [](Calls &c) {
             // The old bytes at 1 and 2 must be saved before the last write, and they cannot be
             // had through this handle.
             host::File *f = c.open("rec", O::Truncate);
             c.write(f, "0123");
             c.sync(f);
             c.sync_dir();
             c.seek(f, 1);
             c.write(f, "xy");
         },
         {{"rec", "0123"}}},
        {"a write after a read that failed, its position lost: all the synced bytes kept",
         {},
         [](Calls &c) {
             host::File *f = c.open("rec", O::Truncate); // for writing only
             c.write(f, "0123");
             c.sync(f);
             c.sync_dir();
             c.seek(f, 1);
             char buf[2];
             size_t got = 0;
             // The read has to fail for the case to mean anything: it is what leaves the host
             // without a known position for the next write.
             EXPECT_FALSE(c.h.read(f, buf, sizeof buf, &got).ok());
             c.write(f, "xy");
         },
         {{"rec", "0123"}},
         "a file opened to be emptied can be read there: no read fails"},
        {"an overwrite after the file's removal: both undone, the old bytes back",
         {{"rec", "0123456789"}},
         [](Calls &c) {
             // The file has no name when it is overwritten, so the old bytes must be put back into
             // the kept file as well as its name into the directory.
             host::File *f = c.open("rec", O::Update);
             c.remove("rec");
             c.seek(f, 3);
             c.write(f, "xyz");
         },
         {{"rec", "0123456789"}}},
        {"a copy over bytes in place comes back too",
         {{"src", "ABCD"}, {"rec", "0123456789"}},
         [](Calls &c) {
             // The copy turns the file into 01234ABCD9. Its writing side has to be saved like a
             // plain write.
             host::File *from = c.open("src", O::Read);
             host::File *to = c.open("rec", O::Update);
             c.seek(to, 5);
             int64_t copied = 0;
             bool read_side = false;
             EXPECT_TRUE(c.h.copy(from, to, 4, &copied, &read_side).ok());
         },
         {{"src", "ABCD"}, {"rec", "0123456789"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        if (c.not_on_windows) {
            // Printed by hand because skipping through the test framework would leave the whole
            // test and the cases still to come.
            std::printf("[  SKIP    ] %s: %s\n", c.what, c.not_on_windows);
            continue;
        }
#endif
        PowerCut cut = power_cut_after(c.before, c.script);
        EXPECT_EQ(cut.after, c.after);
        EXPECT_EQ(cut.problems, std::vector<std::string>{});
        EXPECT_EQ(cut.stash_left, Tree{});
    }
}

TEST(FaultHostPowerCut, FilesBroughtBackKeepTheirIdentity)
{
    th::TempDir d, stash;
    plant(d.path(), {{"a", "a"}, {"t", "t"}, {"n", "n"}, {"r", "0123456789"}});
    host::Host &real = host::system_host();
    host::Info a0, n0, r0;
    // The identities are asked of the real host before anything changes, to be compared with the
    // same question after the cut.
    ASSERT_TRUE(real.info(d / "a", true, &a0).ok());
    ASSERT_TRUE(real.info(d / "n", true, &n0).ok());
    ASSERT_TRUE(real.info(d / "r", true, &r0).ok());
    {
        // The seven calls from the remove to the close are operations 1 to 7, so the lookup after
        // them is the eighth. A call added between moves the stop.
        Plan plan = Plan::stop(8);
        plan.power_cut = true;
        FaultHost h(real, plan, stash.path());
        // An empty callback is enough to keep the stop from ending this process.
        h.on_stop([] {});
        ASSERT_TRUE(h.remove(d / "a").ok());
        ASSERT_TRUE(h.rename(d / "t", d / "n").ok());
        host::File *r = nullptr; // rewritten in place and cut: put back in place
        ASSERT_TRUE(h.open(d / "r", host::Open::Update, &r).ok());
        ASSERT_TRUE(h.seek(r, 2).ok());
        ASSERT_TRUE(h.write(r, "ab", 2).ok());
        ASSERT_TRUE(h.truncate(r, 5).ok());
        ASSERT_TRUE(h.close(r).ok());
        host::Info i;
        (void)h.info(d.path(), true, &i); // the stop: what it answers does not count
        EXPECT_TRUE(h.stopped());
    }
    host::Info a1, n1, r1;
    ASSERT_TRUE(real.info(d / "a", true, &a1).ok());
    ASSERT_TRUE(real.info(d / "n", true, &n1).ok());
    ASSERT_TRUE(real.info(d / "r", true, &r1).ok());
    // Equal content alone would also pass if the host wrote new files. Equal identities show that
    // the very same files are back.
    EXPECT_EQ(a1.id, a0.id);
    EXPECT_EQ(n1.id, n0.id);
    EXPECT_EQ(r1.id, r0.id);
    // A count of one shows that no second link, such as one in the stash, is left to a file that
    // came back.
    EXPECT_EQ(a1.links, 1u);
    EXPECT_EQ(n1.links, 1u);
    EXPECT_EQ(r1.links, 1u);
    EXPECT_EQ(tree(d.path()), (Tree{{"a", "a"}, {"t", "t"}, {"n", "n"}, {"r", "0123456789"}}));
}

// The stash's link to a removed file is the fault host's own: a program that
// asks whether its open file still has a name is told it has none.
TEST(FaultHostPowerCut, TheStashIsNotSeenInLinkCounts)
{
    if (th::under_wine())
        GTEST_SKIP() << "Wine keeps a removed open file's name and links until its last handle "
                        "goes, and does not say it is being removed";
    th::TempDir d, stash;
    th::write_file(d / "a", "a");
    // The test makes only four operations, so this stop is never reached. It is there because a
    // plan with a power cut makes the host keep the files that are removed.
    Plan plan = Plan::stop(100);
    plan.power_cut = true;
    FaultHost h(host::system_host(), plan, stash.path());
    host::File *f = nullptr;
    ASSERT_TRUE(h.open(d / "a", host::Open::Read, &f).ok());
    ASSERT_TRUE(h.remove(d / "a").ok());
    host::Info i;
    ASSERT_TRUE(h.info(f, &i).ok());
    EXPECT_EQ(i.links, 0u);
    EXPECT_EQ(tree(stash.path()).size(), 1u); // it is kept all the same
    EXPECT_TRUE(h.close(f).ok());
}

TEST(FaultHostPowerCut, WithoutAStashDirectoryItKeepsFilesInItsOwnAndRemovesIt)
{
    PowerCut cut = power_cut_after(
        {{"a", "keep me"}}, [](Calls &c) { c.remove("a"); }, true);
    EXPECT_EQ(cut.after, (Tree{{"a", "keep me"}}));
    // The process number is part of the prefix, so directories of other test processes running at
    // the same time do not count.
    const std::string own = "morv-fault-stash-" + std::to_string(th::process_number()) + "-";
    // The search from the end, limited to position 0, gives 0 only for a name that begins with the
    // prefix, and no such name may be left.
    for (const auto &e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_NE(e.path().filename().string().rfind(own, 0), 0u) << e.path();
}

} // namespace
