/*
 * Wraps an inner host so that a chosen file operation can fail, be cut short, run a callback first
 * or stop the program, and keeps a trace of the operations. A counted method calls begin, which
 * numbers and records it and returns a verdict; only if that allows does the method reach the
 * inner host, and finish then records the outcome. Where a power-cut model is kept, it hears of a
 * change before the inner host makes it and of the result afterwards. After stop_here, begin
 * refuses further operations without recording them.
 */
#include "fault_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "mem_host.h"

namespace fs = std::filesystem;

namespace fh {

namespace {

// Indexed by OpKind's value, so the names must stand in the order of its enumerators.
const char *const KIND_NAMES[] = {"open",   "read",     "write",    "seek",      "info",
                                  "lookup", "truncate", "sync",     "lock",      "unlock",
                                  "close",  "copy",     "open_dir", "next_name", "remove",
                                  "rename", "sync_dir", "sync_all", "link"};
// This checks the number of names, not their order, and counts on Link being the last kind: one
// added after it would pass here without a name.
static_assert(sizeof KIND_NAMES / sizeof KIND_NAMES[0] == static_cast<size_t>(OpKind::Link) + 1,
              "a name for every kind");

const char *mark_name(Mark m)
{
    // With no default case, a compiler can warn about a Mark that has no name here; the return
    // after the switch serves values outside the enumerators.
    switch (m) {
    case Mark::None:
        return "";
    case Mark::Called:
        return "called";
    case Mark::Failed:
        return "failed";
    case Mark::Short:
        return "short";
    case Mark::AfterShort:
        return "after short";
    case Mark::Then:
        return "then";
    case Mark::Stopped:
        return "stopped";
    case Mark::Torn:
        return "torn";
    case Mark::Lost:
        return "lost";
    }
    return "";
}

// A directory of the fault host's own for its stash.
std::string make_own_stash(long pid)
{
    // Shared by all calls in the process, so two hosts alive at once try different names; the
    // process number in the name keeps separate processes apart.
    static long made = 0;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        fs::path p =
            base / ("morv-fault-stash-" + std::to_string(pid) + "-" + std::to_string(++made));
        // create_directory returns false for a directory that already exists, so one left by an
        // earlier run is passed over and the next number tried. After 1000 failures the caller
        // gets an empty string.
        if (fs::create_directory(p, ec))
            return p.string();
    }
    return std::string();
}

} // namespace

// `k` indexes the table unchecked, so it must be one of the enumerators.
const char *kind_name(OpKind k)
{
    return KIND_NAMES[static_cast<size_t>(k)];
}

// Gives the errno value that goes with a planned error, so that the status looks like one from the
// system. Errors other than these three carry code 0.
int code_of(host::Error e)
{
    switch (e) {
    case host::Error::NoSpace:
        return ENOSPC;
    case host::Error::Io:
        return EIO;
    case host::Error::TooBig:
        return EFBIG;
    default:
        return 0;
    }
}

// The operation whose number in the trace equals `at` is refused with `error`. With fail(3,
// NoSpace) the third recorded operation returns ENOSPC and the fourth goes through, unless
// short_write or then is set on the plan as well.
Plan Plan::fail(long at, host::Error error)
{
    Plan p;
    p.action = Action::Fail;
    p.at = at;
    p.error = error;
    return p;
}

// Operation `at` is not carried out: begin stops the host before the inner host sees it. The
// exception is a write of two bytes or more with tear set, whose first half is written before the
// stop.
Plan Plan::stop(long at)
{
    Plan p;
    p.action = Action::Stop;
    p.at = at;
    return p;
}

// `fn` runs after operation `at` has been numbered and recorded but before it reaches the inner
// host, and the operation then goes ahead. This lets a test change something between two steps of
// the program.
Plan Plan::call_before(long at, std::function<void()> fn)
{
    Plan p;
    p.action = Action::Call;
    p.at = at;
    p.call = std::move(fn);
    return p;
}

// Gives one line for a record, leaving out parts that are empty: a fourth operation writing 100
// bytes in full to /d/a reads "4 write /d/a 100 -> 100: ok". The byte counts appear when either is
// non-zero, so a refused write of 100 bytes still shows "100 -> 0".
std::string describe(const Record &r)
{
    std::string line = std::to_string(r.n) + " " + kind_name(r.kind) + " " + r.path;
    if (!r.path2.empty())
        line += " " + r.path2;
    for (const std::string &f : r.files)
        line += " file:" + f;
    for (const std::string &d : r.dirs)
        line += " dir:" + d;
    if (r.bytes != 0 || r.done != 0)
        line += " " + std::to_string(r.bytes) + " -> " + std::to_string(r.done);
    line += r.status.ok() ? std::string(": ok")
                          : std::string(": ") + host::error_text(r.status.error) + " (" +
                                std::to_string(r.status.code) + ")";
    if (r.mark != Mark::None)
        line += std::string(" [") + mark_name(r.mark) + "]";
    return line;
}

// The handle given to callers in place of the inner host's. It outlives a stop: stop_here closes
// and clears `inner` and `reader`, but the object remains until the caller passes it to close,
// which deletes it.
struct FaultHost::FaultFile : host::File {
    host::File *inner = nullptr;
    TrackedFile *file = nullptr;
    bool after_short = false; // its next write fails: the disk is full
    // Where its next write lands, for the model (AT_END in Append mode).
    int64_t at = 0;
    // The model's own handle on the file, to read the bytes a write or a
    // cut is about to change; when a cut is planned and the handle writes.
    host::File *reader = nullptr;
    // An unnamed file's name in the trace (see UNNAMED_NAME), until the
    // model follows it under its link; without a model, its link's.
    std::string trace_name;

    // After an operation that moves the position by `n` bytes (a read, a
    // write), or to `offset` (a seek, a truncate): where it now is.
    void moved_by(bool ok, int64_t n)
    {
        // Only a known offset moves on; a handle that appends, or whose place is already unknown,
        // stays as it is. After a failure the place is unknown, as part of the bytes may have gone
        // through.
        if (at >= 0)
            at = ok ? at + n : PowerCutModel::AT_UNKNOWN;
    }
    void moved_to(bool ok, int64_t offset)
    {
        // A handle that appends writes at the end wherever it was moved to, so it keeps AT_END.
        // For the others a successful seek makes an unknown place known again.
        if (at != PowerCutModel::AT_END)
            at = ok ? offset : PowerCutModel::AT_UNKNOWN;
    }
};

// Keeps the directory's key beside the inner handle, because next_name gets only the handle and
// needs a path for its record.
struct FaultHost::FaultDir : host::Dir {
    host::Dir *inner = nullptr;
    std::string path;
};

namespace {

// The cast is unchecked, so the methods may only be given handles that this host itself handed
// out.
template <typename T> T *as(host::File *f)
{
    return static_cast<T *>(f);
}

} // namespace

// Chooses how much is followed. Follow::Counts leaves out the model, so operations are still
// numbered and can fail, but their paths stay empty in the trace. Over the host in memory the
// model only follows names; over another host it also keeps bytes and removed files when the plan
// stops with a power cut. The default stop handler ends the process at once, without running
// destructors.
FaultHost::FaultHost(host::Host &inner, Plan plan, std::string stash_dir, Follow follow)
    : HostWrapper(inner), plan_(std::move(plan)), mem_(dynamic_cast<mh::MemHost *>(&inner)),
      stop_handler_([] { std::_Exit(STOPPED_STATUS); })
{
    if (follow == Follow::Counts)
        return;
    if (mem_) {
        // Names only, for the trace: the host in memory cuts the power itself.
        model_ = std::make_unique<PowerCutModel>(inner, std::string(), false);
        return;
    }
    // Only a power cut needs removed files kept.
    std::string stash;
    if (plan_.action == Plan::Action::Stop && plan_.power_cut) {
        if (stash_dir.empty())
            own_stash_ = stash = make_own_stash(inner.process_id());
        else
            stash = std::move(stash_dir);
    }
    model_ = std::make_unique<PowerCutModel>(inner, stash,
                                             plan_.action == Plan::Action::Stop && plan_.power_cut);
}

// The model is destroyed before the directory it was given is deleted. Only a stash made by this
// host is removed; one named by the caller is left in place.
FaultHost::~FaultHost()
{
    model_.reset();
    if (!own_stash_.empty()) {
        std::error_code ec;
        fs::remove_all(own_stash_, ec);
    }
}

void FaultHost::paths_from(std::string dir)
{
    base_ = std::move(dir);
}

// Gives the absolute form of a path, taken from base_ when paths_from has set one, so that
// different spellings of a relative path meet in one key for the model and the trace. The inner
// host is still given the path as the caller wrote it.
std::string FaultHost::key_of(const std::string &path) const
{
    if (!model_)
        return std::string(); // names are not followed
    return base_.empty() ? absolute_path(path) : absolute_path(path, base_);
}

host::Status FaultHost::fault_status() const
{
    return host::Status::of(plan_.error, code_of(plan_.error));
}

// Whether the plan loses this sync: then it is answered ok, and neither the
// inner host nor the model hears of it.
bool FaultHost::loses(const Turn &t)
{
    // A refusal after a stop has no record, and its index lies just past the trace. Only the sync
    // methods ask this, so a lost_sync that numbers another kind of operation has no effect.
    if (t.index >= trace_.size() || trace_[t.index].n != plan_.lost_sync)
        return false;
    trace_[t.index].mark = Mark::Lost;
    return true;
}

host::Status FaultHost::stopped_status()
{
    return host::Status::of(host::Error::Io, EIO);
}

// A name of the handle's own comes first, which is the case for an unnamed file before its link;
// otherwise the model's current name for the file is used. With neither, the name is empty.
std::string FaultHost::name_of(const host::File *f) const
{
    const FaultFile *ff = static_cast<const FaultFile *>(f);
    if (!ff->trace_name.empty())
        return ff->trace_name;
    return ff->file ? ff->file->name : std::string();
}

// Writes the refusal into the record, so the caller returns the status without calling finish.
FaultHost::Turn FaultHost::refuse(size_t index, Mark mark, host::Status s)
{
    trace_[index].mark = mark;
    trace_[index].status = s;
    return Turn{index, Verdict::Refuse, s};
}

// Numbers and records the operation, then decides its fate. The order of the checks matters: a
// stopped host comes first and leaves no record, the callback runs before any verdict, and the
// write that follows a short one fails ahead of the plan's other rules. Any verdict but Go already
// has its status recorded, except TornWrite, which stop_here completes.
FaultHost::Turn FaultHost::begin(OpKind kind, std::string path, std::string path2, int64_t bytes,
                                 FaultFile *file)
{
    // The index is one past the last record, so a caller must not use it on the trace without
    // checking it first.
    if (stopped_)
        return Turn{trace_.size(), Verdict::Refuse, stopped_status()};
    Record r;
    r.n = ++count_;
    r.kind = kind;
    r.path = std::move(path);
    r.path2 = std::move(path2);
    r.bytes = bytes;
    trace_.push_back(std::move(r));
    size_t i = trace_.size() - 1;
    // Worked out before the callback runs, since operations that the callback makes on this host
    // raise count_. The record is likewise reached by its index, because a growing trace may move
    // its elements.
    const bool at = count_ == plan_.at;
    // A write of 0 or 1 bytes has no half to write, so a tear becomes a plain stop and a short
    // write a plain failure.
    const bool halves = kind == OpKind::Write && bytes >= 2;

    if (at && plan_.action == Plan::Action::Call) {
        trace_[i].mark = Mark::Called;
        if (plan_.call)
            plan_.call();
    }
    if (kind == OpKind::Write && file && file->after_short) {
        // Cleared at once, so one write on this handle fails after the short one and later ones go
        // through again.
        file->after_short = false;
        return refuse(i, Mark::AfterShort, fault_status());
    }
    if (at && plan_.action == Plan::Action::Stop) {
        // The stop is left to the write itself, which must first put down its half while the inner
        // handle is still open.
        if (plan_.tear && halves)
            return Turn{i, Verdict::TornWrite, stopped_status()};
        stop_here(i, Mark::Stopped);
        return Turn{i, Verdict::Refuse, stopped_status()};
    }
    if (at && plan_.action == Plan::Action::Fail) {
        failed_ = true;
        if (plan_.short_write && halves && file) {
            file->after_short = true;
            // Called for what it records; the verdict returned is ShortWrite, so that half of the
            // bytes still get written.
            refuse(i, Mark::Short, fault_status());
            return Turn{i, Verdict::ShortWrite, fault_status()};
        }
        return refuse(i, Mark::Failed, fault_status());
    }
    // Once the planned failure has happened, each later operation of the kind in `then` fails too,
    // for example a remove that cleans up after a failed write.
    if (failed_ && plan_.then && *plan_.then == kind)
        return refuse(i, Mark::Then, fault_status());
    return Turn{i, Verdict::Go, host::Status{}};
}

// Completes the record begun for `t` and hands the status back. It needs a turn that has a record,
// so it must not be called with one refused after a stop.
host::Status FaultHost::finish(const Turn &t, host::Status s, int64_t done)
{
    trace_[t.index].status = s;
    trace_[t.index].done = done;
    return s;
}

// Ends the host's work: records the stop, closes the inner handles, applies the power cut if one
// is planned and calls the stop handler. The handles are closed before the cut, so that it acts on
// files this host no longer holds open. If the handler returns, or there is none, the operation is
// refused and the later ones as well.
void FaultHost::stop_here(size_t index, Mark mark)
{
    trace_[index].mark = mark;
    trace_[index].status = stopped_status();
    stopped_ = true;
    for (FaultFile *ff : open_files_) {
        (void)inner().close(ff->inner); // a killed process says nothing of its handles
        ff->inner = nullptr;
        if (ff->reader)
            (void)inner().close(ff->reader); // only read
        ff->reader = nullptr;
    }
    open_files_.clear();
    if (plan_.power_cut && mem_) {
        if (plan_.survivors_seed)
            mem_->cut_power(*plan_.survivors_seed);
        else
            mem_->cut_power();
    } else if (plan_.power_cut) {
        // The problems are both kept and printed, because the handler below may end the process
        // before anyone can ask for them.
        cut_problems_ = model_ ? model_->cut() : std::vector<std::string>{};
        for (const std::string &p : cut_problems_)
            std::fprintf(stderr, "fault host: power cut: %s\n", p.c_str());
        // Done here as well as in the destructor, which does not run when the handler exits the
        // process. Clearing the name keeps the destructor from trying again.
        if (!own_stash_.empty()) {
            std::error_code ec;
            fs::remove_all(own_stash_, ec);
            own_stash_.clear();
        }
    }
    if (stop_handler_)
        stop_handler_();
}

// ---- Files ------------------------------------------------------------------

host::Status FaultHost::open(const std::string &path, host::Open mode, host::File **out)
{
    return open_as(path, mode, false, out);
}

// An own file's open counts, fails and is modelled as any open.
host::Status FaultHost::open_own(const std::string &path, host::Open mode, host::File **out)
{
    return open_as(path, mode, true, out);
}

host::Status FaultHost::open_as(const std::string &path, host::Open mode, bool own,
                                host::File **out)
{
    *out = nullptr;
    std::string key = key_of(path);
    Turn t = begin(OpKind::Open, key, "", 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    // Asked before the inner open, which may create the file; afterwards a new file could not be
    // told from an old one. A read needs no asking, as it creates nothing.
    bool existed = mode == host::Open::Read || !model_ || model_->exists(key);
    if (model_)
        model_->opening(key, mode, existed);
    host::File *f = nullptr;
    host::Status s = own ? inner().open_own(path, mode, &f) : inner().open(path, mode, &f);
    if (s.ok()) {
        auto *ff = new FaultFile;
        ff->inner = f;
        ff->file = model_ ? model_->opened(key, mode, existed) : nullptr;
        ff->at = mode == host::Open::Append || mode == host::Open::AppendExclusive
                     ? PowerCutModel::AT_END
                     : 0;
        // Opened on the inner host directly, so it is neither counted nor in the trace, and the
        // numbers in a plan do not shift when bytes are kept.
        if (model_ && model_->keeps_bytes() && mode != host::Open::Read)
            (void)inner().open(path, host::Open::Read, &ff->reader); // none: the model says so
        open_files_.insert(ff);
        *out = ff;
    }
    return finish(t, s);
}

host::Status FaultHost::create_unnamed(const std::string &dir, host::File **out)
{
    *out = nullptr;
    // Names are followed only with the model.
    std::string name =
        model_ ? key_of(dir) + "/" + UNNAMED_NAME + std::to_string(unnamed_ + 1) : std::string();
    Turn t = begin(OpKind::Open, name, "", 0);
    host::File *f = nullptr;
    host::Status s = t.verdict == Verdict::Go ? inner().create_unnamed(dir, &f) : t.status;
    // A refused turn already has its status, or no record at all, so only an error of the inner
    // host goes through finish.
    if (t.verdict != Verdict::Go || !s.ok())
        return t.verdict == Verdict::Go ? finish(t, s) : s;
    // No reader: nothing of it is durable before its sync, and the
    // programs write such a file once, from its start.
    auto *ff = new FaultFile;
    ff->inner = f;
    ff->file = model_ ? model_->unnamed() : nullptr;
    ff->trace_name = std::move(name);
    // Raised only on success, so a failed attempt leaves its number to the next unnamed file.
    ++unnamed_;
    open_files_.insert(ff);
    *out = ff;
    return finish(t, s);
}

host::Status FaultHost::link_unnamed(host::File *f, const std::string &to)
{
    FaultFile *ff = as<FaultFile>(f);
    std::string key = key_of(to);
    Turn t = begin(OpKind::Link, name_of(f), key, 0, ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    if (!ff->inner)
        return finish(t, stopped_status());
    host::Status s = inner().link_unnamed(ff->inner, to);
    if (s.ok() && model_)
        model_->linked(ff->file, key);
    if (s.ok())
        ff->trace_name.clear(); // the model follows it under its name now
    return finish(t, s);
}

host::Status FaultHost::read(host::File *f, void *buf, size_t n, size_t *got)
{
    *got = 0;
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Read, name_of(f), "", static_cast<int64_t>(n), ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    host::Status s = inner().read(ff->inner, buf, n, got);
    // The place moves by the bytes read, not by those asked for: 10 bytes read of 4096 wanted move
    // it by 10.
    ff->moved_by(s.ok(), static_cast<int64_t>(*got));
    return finish(t, s, static_cast<int64_t>(*got));
}

host::Status FaultHost::write(host::File *f, const void *buf, size_t n)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Write, name_of(f), "", static_cast<int64_t>(n), ff);
    if (t.verdict == Verdict::Refuse)
        return t.status;
    // Told before the write, while the old bytes can still be read through `reader`; a later power
    // cut may have to bring them back.
    if (model_)
        model_->writing(ff->file, ff->reader, ff->at, static_cast<int64_t>(n));
    if (t.verdict == Verdict::ShortWrite || t.verdict == Verdict::TornWrite) {
        // Rounded down: of 5 bytes, 2 are written. The caller gets the fault's status even when
        // this half succeeds.
        size_t half = n / 2;
        host::Status s = inner().write(ff->inner, buf, half);
        if (model_)
            model_->wrote(ff->file);
        ff->moved_by(s.ok(), static_cast<int64_t>(half));
        trace_[t.index].done = s.ok() ? static_cast<int64_t>(half) : 0;
        // Only after the half is written and the model told, since stop_here closes the inner
        // handle and may cut the power.
        if (t.verdict == Verdict::TornWrite)
            stop_here(t.index, Mark::Torn);
        return t.status;
    }
    host::Status s = inner().write(ff->inner, buf, n);
    if (model_)
        model_->wrote(ff->file); // a failed write may have written some
    ff->moved_by(s.ok(), static_cast<int64_t>(n));
    return finish(t, s, s.ok() ? static_cast<int64_t>(n) : 0);
}

// A write in place, failed, cut short or torn as a write is; the position
// it leaves is the one before it.
host::Status FaultHost::write_at(host::File *f, int64_t offset, const void *buf, size_t n)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Write, name_of(f), "", static_cast<int64_t>(n), ff);
    if (t.verdict == Verdict::Refuse)
        return t.status;
    // The model is given `offset` and not the handle's own place, which this write neither uses
    // nor moves.
    if (model_)
        model_->writing(ff->file, ff->reader, offset, static_cast<int64_t>(n));
    if (t.verdict == Verdict::ShortWrite || t.verdict == Verdict::TornWrite) {
        size_t half = n / 2;
        host::Status s = inner().write_at(ff->inner, offset, buf, half);
        if (model_)
            model_->wrote(ff->file);
        trace_[t.index].done = s.ok() ? static_cast<int64_t>(half) : 0;
        if (t.verdict == Verdict::TornWrite)
            stop_here(t.index, Mark::Torn);
        return t.status;
    }
    host::Status s = inner().write_at(ff->inner, offset, buf, n);
    if (model_)
        model_->wrote(ff->file);
    return finish(t, s, s.ok() ? static_cast<int64_t>(n) : 0);
}

host::Status FaultHost::seek(host::File *f, int64_t offset)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Seek, name_of(f), "", offset, ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    host::Status s = inner().seek(ff->inner, offset);
    ff->moved_to(s.ok(), offset);
    return finish(t, s);
}

host::Status FaultHost::info(host::File *f, host::Info *out)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Info, name_of(f), "", 0, ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    host::Status s = inner().info(ff->inner, out);
    // Links that the model's stash holds are taken off, so the program sees the count it would
    // have without them. The min keeps the result from going below zero.
    if (s.ok() && model_)
        out->links -= std::min(out->links, model_->stash_links(out->id));
    return finish(t, s);
}

host::Status FaultHost::truncate(host::File *f, int64_t length)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Truncate, name_of(f), "", length, ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    // Without a reader of its own (on Windows, a file opened sharing
    // nothing), through the handle itself: the cut moves its position to
    // `length` all the same.
    if (model_)
        model_->truncating(ff->file, ff->reader ? ff->reader : ff->inner, length);
    host::Status s = inner().truncate(ff->inner, length);
    if (model_)
        model_->wrote(ff->file);  // a failed cut may have cut
    ff->moved_to(s.ok(), length); // the position follows the cut
    return finish(t, s);
}

host::Status FaultHost::sync(host::File *f)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Sync, name_of(f), "", 0, ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    // The program is told ok while the model hears nothing, so a later cut can still take back
    // what this sync should have kept.
    if (loses(t))
        return finish(t, host::Status{});
    host::Status s = syncs_reach_inner() ? inner().sync(ff->inner) : host::Status{};
    host::Info now;
    // The size comes from the inner host directly, so asking for it is not an operation in the
    // trace. It tells the model how much of the file is now durable.
    if (s.ok() && model_ && inner().info(ff->inner, &now).ok())
        model_->synced(ff->file, now.size);
    return finish(t, s);
}

host::Status FaultHost::lock(host::File *f)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Lock, name_of(f), "", 0, ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    return finish(t, inner().lock(ff->inner));
}

host::Status FaultHost::unlock(host::File *f)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Unlock, name_of(f), "", 0, ff);
    if (t.verdict != Verdict::Go)
        return t.status;
    return finish(t, inner().unlock(ff->inner));
}

host::Status FaultHost::set_hidden(host::File *f, bool hidden)
{
    // Neither counted nor recorded, so no plan can make it fail; only a handle closed by a stop is
    // refused.
    FaultFile *ff = as<FaultFile>(f);
    return ff->inner ? inner().set_hidden(ff->inner, hidden) : stopped_status();
}

host::Status FaultHost::close(host::File *f)
{
    FaultFile *ff = as<FaultFile>(f);
    Turn t = begin(OpKind::Close, name_of(f), "", 0, ff);
    // The handle is gone either way, a failed close's too (and a stop's,
    // which closed it on the inner host already).
    host::Status s = ff->inner ? inner().close(ff->inner) : stopped_status();
    if (ff->reader)
        (void)inner().close(ff->reader); // only read: nothing to lose
    open_files_.erase(ff);
    delete ff;
    if (t.verdict != Verdict::Go)
        return t.status;
    return finish(t, s);
}

host::Status FaultHost::copy(host::File *from, host::File *to, int64_t n, int64_t *copied,
                             bool *read_side, const host::CopyWatch *watch)
{
    *copied = 0;
    *read_side = false;
    // The copy takes a number of its own before its reads and writes take theirs: if it is
    // operation 5, its first block's read is 6. A fault can thus fall on the whole copy or on one
    // block.
    Turn t = begin(OpKind::Copy, name_of(to), name_of(from), n);
    if (t.verdict != Verdict::Go)
        return t.status;
    // Block by block through this host's read and write, each an operation.
    host::Status s = host::Host::copy(from, to, n, copied, read_side, watch);
    return finish(t, s, *copied);
}

// ---- Names ------------------------------------------------------------------

host::Status FaultHost::info(const std::string &path, bool follow, host::Info *out)
{
    Turn t = begin(OpKind::Lookup, key_of(path), "", 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    host::Status s = inner().info(path, follow, out);
    if (s.ok() && model_)
        out->links -= std::min(out->links, model_->stash_links(out->id));
    return finish(t, s);
}

host::Status FaultHost::open_dir(const std::string &path, host::Dir **out)
{
    *out = nullptr;
    std::string key = key_of(path);
    Turn t = begin(OpKind::OpenDir, key, "", 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    host::Dir *d = nullptr;
    host::Status s = inner().open_dir(path, &d);
    if (s.ok()) {
        auto *fd = new FaultDir;
        fd->inner = d;
        fd->path = key;
        *out = fd;
    }
    return finish(t, s);
}

host::Status FaultHost::next_name(host::Dir *d, std::string *name, bool *end)
{
    FaultDir *fd = static_cast<FaultDir *>(d);
    Turn t = begin(OpKind::NextName, fd->path, "", 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    host::Status s = inner().next_name(fd->inner, name, end);
    // The record shows the name found as its second path; at the end of the directory that stays
    // empty.
    if (s.ok() && !*end)
        trace_[t.index].path2 = *name;
    return finish(t, s);
}

void FaultHost::close_dir(host::Dir *d)
{
    FaultDir *fd = static_cast<FaultDir *>(d);
    // Not counted as an operation, and passed on even after a stop, because stop_here closes files
    // but not directories.
    inner().close_dir(fd->inner);
    delete fd;
}

host::Status FaultHost::remove(const std::string &path)
{
    std::string key = key_of(path);
    Turn t = begin(OpKind::Remove, key, "", 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    // The model has to act while the name still leads to the file, because after the remove there
    // would be nothing left to keep. commit then tells it whether the change took place.
    PowerCutModel::Change *c = model_ ? model_->removing(key) : nullptr;
    host::Status s = inner().remove(path);
    if (model_)
        if (model_)
            model_->commit(c, s.ok());
    return finish(t, s);
}

host::Status FaultHost::rename(const std::string &from, const std::string &to)
{
    std::string from_key = key_of(from), to_key = key_of(to);
    Turn t = begin(OpKind::Rename, from_key, to_key, 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    // As with a remove, the model is told before the names change, as a file already at `to` is
    // about to be replaced.
    PowerCutModel::Change *c = model_ ? model_->renaming(from_key, to_key) : nullptr;
    host::Status s = inner().rename(from, to);
    if (model_)
        model_->commit(c, s.ok());
    return finish(t, s);
}

host::Status FaultHost::rename_open(host::File *f, const std::string &from, const std::string &to)
{
    FaultFile *ff = as<FaultFile>(f);
    std::string from_key = key_of(from), to_key = key_of(to);
    Turn t = begin(OpKind::Rename, from_key, to_key, 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    if (!ff->inner)
        return finish(t, stopped_status());
    PowerCutModel::Change *c = model_ ? model_->renaming(from_key, to_key) : nullptr;
    host::Status s = inner().rename_open(ff->inner, from, to);
    if (model_)
        model_->commit(c, s.ok());
    return finish(t, s);
}

host::Status FaultHost::sync_dir(const std::string &path)
{
    std::string key = key_of(path);
    Turn t = begin(OpKind::SyncDir, key, "", 0);
    if (t.verdict != Verdict::Go)
        return t.status;
    if (loses(t))
        return finish(t, host::Status{});
    host::Status s = syncs_reach_inner() ? inner().sync_dir(path) : host::Status{};
    if (s.ok() && model_)
        model_->dir_synced(key);
    return finish(t, s);
}

host::Status FaultHost::sync_all(const std::vector<std::string> &files,
                                 const std::vector<std::string> &dirs)
{
    std::vector<std::string> file_keys, dir_keys;
    for (const std::string &f : files)
        file_keys.push_back(key_of(f));
    for (const std::string &d : dirs)
        dir_keys.push_back(key_of(d));
    Turn t = begin(OpKind::SyncAll, "", "", 0);
    // begin takes two paths at most, so the lists are added afterwards, and only if there is a
    // record: a stopped host adds none.
    if (t.index < trace_.size()) {
        trace_[t.index].files = file_keys;
        trace_[t.index].dirs = dir_keys;
    }
    if (t.verdict != Verdict::Go)
        return t.status;
    if (loses(t))
        return finish(t, host::Status{});
    host::Status s = syncs_reach_inner() ? inner().sync_all(files, dirs) : host::Status{};
    if (s.ok() && model_)
        model_->all_synced(file_keys, dir_keys);
    return finish(t, s);
}

// Recorded as a SyncAll, like the call that takes paths, but with open handles and no directories.
// The model therefore hears of the files' bytes and not of their names.
host::Status FaultHost::sync_open(const std::vector<host::File *> &files)
{
    std::vector<host::File *> inner_files;
    std::vector<std::string> names;
    for (host::File *f : files) {
        inner_files.push_back(as<FaultFile>(f)->inner);
        names.push_back(name_of(f));
    }
    Turn t = begin(OpKind::SyncAll, "", "", 0);
    if (t.index < trace_.size())
        trace_[t.index].files = names;
    if (t.verdict != Verdict::Go)
        return t.status;
    if (std::find(inner_files.begin(), inner_files.end(), nullptr) != inner_files.end())
        return finish(t, stopped_status());
    if (loses(t))
        return finish(t, host::Status{});
    host::Status s = syncs_reach_inner() ? inner().sync_open(inner_files) : host::Status{};
    // If the sync failed or there is no model, the loop ends before its first round. A file whose
    // size cannot be read is skipped, so the model goes on treating it as not synced.
    for (size_t i = 0; s.ok() && model_ && i < files.size(); ++i) {
        host::Info now;
        if (inner().info(inner_files[i], &now).ok())
            model_->synced(as<FaultFile>(files[i])->file, now.size);
    }
    return finish(t, s);
}

} // namespace fh
