// A host for tests that wraps another (the real one, in practice) and numbers
// every operation on files and names, 1, 2, ... from its creation; as its
// plan says, it fails one of them, stops the run at one as a kill would
// (optionally tearing a write, optionally cutting the power first), or runs
// a test's callback just before one. It keeps a trace of every operation.
//
// Operations: open, read, write, seek, info (of a file), lookup (info of a
// path), truncate, sync, lock, unlock, close, copy, open_dir, next_name,
// remove, rename, sync_dir, sync_all. A copy is one operation and then a
// read and a write per block, each numbered, so faults land inside it too.
// Not operations: separator, has_drives, names_ignore_case, process_id,
// sleep_ms, now, local_time, describe, close_dir.
// Neither is what the power cut model does on the inner host: with a cut
// planned, each handle that writes has a read handle of the model's beside
// it, to keep the bytes a write or a cut is about to change.
//
// Over the host held in memory (mh::MemHost) a power cut is that host's
// own: it keeps what each sync made durable and puts it back itself, so
// nothing is stashed or kept here, and every sync reaches it.
//
// One thread at a time; the callback and the stop handler act beside the
// program, not through this host.
#ifndef MORV_TESTS_FAULT_HOST_H
#define MORV_TESTS_FAULT_HOST_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host_wrapper.h"
#include "power_cut.h"

namespace mh {
class MemHost;
}

namespace fh {

// What an unnamed file is called in the trace until it is linked, after its
// directory and a slash, with its number: "/t/(unnamed)1".
constexpr char UNNAMED_NAME[] = "(unnamed)";

// How a run the fault host stopped ends, as the default stop handler exits.
constexpr int STOPPED_STATUS = 99;

enum class OpKind {
    Open,
    Read,
    Write,
    Seek,
    Info,
    Lookup,
    Truncate,
    Sync,
    Lock,
    Unlock,
    Close,
    Copy,
    OpenDir,
    NextName,
    Remove,
    Rename,
    SyncDir,
    SyncAll,
    Link // link_unnamed(); create_unnamed() is an Open (see UNNAMED_NAME)
};
// "open", "read", ..., "lookup", ..., "open_dir", "next_name", "sync_dir", "sync_all", "link".
const char *kind_name(OpKind k);

// The host's error number for an injected error: ENOSPC, EIO, EFBIG (0 for others).
int code_of(host::Error e);

// What the fault host does to one run: at most one action, at operation `at`.
struct Plan {
    enum class Action { None, Fail, Stop, Call };
    Action action = Action::None;
    long at = 0;

    // Fail: operation `at` is not done and answers `error` (with code_of()).
    host::Error error = host::Error::Io; // NoSpace, Io or TooBig
    // A write of 2 bytes or more at `at` writes half its bytes first, and
    // the next write to the same file fails too: a disk that fills.
    bool short_write = false;
    // After `at` failed, every later operation of this kind fails too.
    std::optional<OpKind> then;

    // Stop: operation `at` is not done; the stop handler runs.
    bool tear = false;      // a write of 2 bytes or more at `at` writes half first
    bool power_cut = false; // undo what was not synced before the handler
    // Over the host held in memory: some unsynced changes survive the cut,
    // as this seed chooses (see mh::MemHost::cut_power).
    std::optional<uint64_t> survivors_seed;

    // Beside any action: the sync (sync, sync_dir or sync_all) at this
    // operation answers ok and makes nothing durable, a host that loses it.
    long lost_sync = 0;

    // Call: runs just before operation `at`.
    std::function<void()> call;

    static Plan fail(long at, host::Error error);
    static Plan stop(long at);
    static Plan call_before(long at, std::function<void()> fn);
};

// What the fault host did to an operation.
enum class Mark {
    None,
    Called,     // the plan's callback ran just before it
    Failed,     // the plan's failure
    Short,      // the plan's failure, after half the bytes were written
    AfterShort, // the write after a short one, failed
    Then,       // failed as the plan's second fault
    Stopped,    // the run stopped before it
    Torn,       // the run stopped after half its bytes were written
    Lost        // a sync that answered ok and did nothing (Plan::lost_sync)
};

// One operation. Paths are absolute and lexically normal; a file's path is
// its name when the operation was made (renames followed).
struct Record {
    long n = 0;
    OpKind kind = OpKind::Open;
    std::string path;                     // the file or name; copy: the file written to
    std::string path2;                    // rename: the new name; copy: the file read from;
                                          // next_name: the name it gave
    std::vector<std::string> files, dirs; // sync_all: what it named
    int64_t bytes = 0; // asked: read, write, copy; seek: offset; truncate: length
    int64_t done = 0;  // bytes read, written or copied
    host::Status status;
    Mark mark = Mark::None;
};
// One line for a test's message: "7 write /t/a.dat 10 -> 5: disk full [short]".
std::string describe(const Record &r);

// What the fault host follows of a run.
enum class Follow {
    Names, // every path in the trace, and the files and names a power cut takes
    Counts // the trace without paths, and no power cut: for runs that need
           // only the numbering and the failure, thousands a second (fuzzing)
};

// What it does not number (the queries of the host) goes to the inner host
// as HostWrapper hands it on.
class FaultHost : public hw::HostWrapper {
  public:
    // `stash_dir` (outside the tree under test, on its file system) keeps the
    // files a power cut must bring back; empty: a directory of the fault
    // host's own under the system's temporary directory.
    FaultHost(host::Host &inner, Plan plan, std::string stash_dir = {},
              Follow follow = Follow::Names);
    ~FaultHost() override;
    FaultHost(const FaultHost &) = delete;
    FaultHost &operator=(const FaultHost &) = delete;

    // Called when the run stops; by default std::_Exit(STOPPED_STATUS). A
    // handler that returns leaves the host stopped: every later operation
    // answers Io and is neither counted nor done (close still frees). As a
    // kill or a power cut does, the stop closes every file the run has open
    // on the inner host, before a power cut puts files back: on Windows an
    // open that shares nothing would keep the repairs out.
    void on_stop(std::function<void()> handler) { stop_handler_ = std::move(handler); }
    // Whether syncs reach the inner host (they do by default). Runs that
    // only ask the power-cut model what a cut keeps may leave them out: on
    // a real disk they cost more than the runs themselves.
    void real_syncs(bool on) { real_syncs_ = on; }

    // The directory the inner host's relative paths start from, for its
    // names in the trace and the model: by default the process's current
    // one, asked at each operation; a host of its own (the one held in
    // memory) has its own.
    void paths_from(std::string dir);

    const std::vector<Record> &trace() const { return trace_; }
    // The trace handed over, for a host about to go: no copy of it.
    std::vector<Record> take_trace() { return std::move(trace_); }
    long operations() const { return count_; }
    bool stopped() const { return stopped_; }
    // What the power cut could not undo (also written to standard error).
    const std::vector<std::string> &power_cut_problems() const { return cut_problems_; }

    host::Status open(const std::string &path, host::Open mode, host::File **out) override;
    host::Status open_own(const std::string &path, host::Open mode, host::File **out) override;
    host::Status read(host::File *f, void *buf, size_t n, size_t *got) override;
    host::Status write(host::File *f, const void *buf, size_t n) override;
    host::Status seek(host::File *f, int64_t offset) override;
    host::Status info(host::File *f, host::Info *out) override;
    host::Status truncate(host::File *f, int64_t length) override;
    host::Status sync(host::File *f) override;
    host::Status lock(host::File *f) override;
    host::Status unlock(host::File *f) override;
    host::Status close(host::File *f) override;
    // Passed through, neither traced nor failed: only Windows has the mark.
    host::Status set_hidden(host::File *f, bool hidden) override;
    host::Status copy(host::File *from, host::File *to, int64_t n, int64_t *copied, bool *read_side,
                      const host::CopyWatch *watch = nullptr) override;
    host::Status write_at(host::File *f, int64_t offset, const void *buf, size_t n) override;

    host::Status create_unnamed(const std::string &dir, host::File **out) override;
    host::Status link_unnamed(host::File *f, const std::string &to) override;

    host::Status info(const std::string &path, bool follow, host::Info *out) override;
    host::Status open_dir(const std::string &path, host::Dir **out) override;
    host::Status next_name(host::Dir *d, std::string *name, bool *end) override;
    void close_dir(host::Dir *d) override;
    host::Status remove(const std::string &path) override;
    host::Status rename(const std::string &from, const std::string &to) override;
    host::Status rename_open(host::File *f, const std::string &from,
                             const std::string &to) override;
    host::Status sync_dir(const std::string &path) override;
    host::Status sync_all(const std::vector<std::string> &files,
                          const std::vector<std::string> &dirs) override;
    // One sync_all operation, naming the files (an unnamed one by "").
    host::Status sync_open(const std::vector<host::File *> &files) override;

  private:
    host::Status open_as(const std::string &path, host::Open mode, bool own, host::File **out);
    struct FaultFile;
    struct FaultDir;
    // Go: do it; Refuse: answer `status` without doing it; ShortWrite,
    // TornWrite: write half, then fail, or stop.
    enum class Verdict { Go, Refuse, ShortWrite, TornWrite };
    struct Turn {
        size_t index = 0; // of the operation's record
        Verdict verdict = Verdict::Go;
        host::Status status; // what a refused operation answers
    };

    Turn begin(OpKind kind, std::string path, std::string path2, int64_t bytes,
               FaultFile *file = nullptr);
    Turn refuse(size_t index, Mark mark, host::Status s);
    host::Status finish(const Turn &t, host::Status s, int64_t done = 0);
    void stop_here(size_t index, Mark mark);
    host::Status fault_status() const;
    bool loses(const Turn &t);
    bool syncs_reach_inner() const { return real_syncs_ || mem_; }
    static host::Status stopped_status();
    std::string name_of(const host::File *f) const;
    std::string key_of(const std::string &path) const;

    Plan plan_;
    std::string own_stash_; // made here, removed with the host
    std::string base_;      // paths_from()
    std::unique_ptr<PowerCutModel> model_;
    mh::MemHost *mem_ = nullptr; // the inner host, when it is the one in memory
    std::function<void()> stop_handler_;
    std::vector<Record> trace_;
    std::vector<std::string> cut_problems_;
    long count_ = 0;
    long unnamed_ = 0;     // unnamed files made
    bool failed_ = false;  // the plan's failure happened
    bool stopped_ = false; // the run was stopped
    bool real_syncs_ = true;
    std::set<FaultFile *> open_files_; // open on the inner host
};

} // namespace fh

#endif
