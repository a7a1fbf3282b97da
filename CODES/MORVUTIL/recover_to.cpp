// `morvutil recover FILE --to DIR`, on a receiving system: each packet's
// file goes into DIR under the name it carries, by the receiver's rules
// (never over one of the system's own files, nor over a file that is there
// without --replace). Every file is written whole under a hidden name and
// made durable before any of them takes its name.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "MORVUTIL/recover.h"
#include "common/config.h"
#include "common/durable.h"
#include "common/guard.h"
#include "common/logtext.h"
#include "common/networks.h"
#include "common/packet.h"
#include "common/packet_file.h"
#include "dos/file.h"
#include "dos/names.h"

namespace recovery {
namespace {

// For each name the packets carry (as DOS matches names), the packet whose
// file takes it: the first, or with --replace the last.
using Takers = std::map<std::string, size_t>;

Takers takers(const std::vector<Found> &found, bool replace)
{
    Takers taker;
    for (size_t i = 0; i < found.size(); ++i) {
        std::string name;
        if (found[i].left || !bare_carried_name(found[i].record.fn, &name))
            continue;
        if (replace)
            taker[dos::folded(name)] = i;
        else
            taker.emplace(dos::folded(name), i);
    }
    return taker;
}

// The directory is refused as the receiver refuses it for its inbound one.
UtilResult check_dir(dos::Fs &fs, const std::string &dir)
{
    host::Identity id;
    host::Status st = fs.dir_identity(dir, &id);
    if (st.not_found())
        return refuse(dir + " is no directory");
    if (!st.ok())
        return failed(fs, "cannot look up " + dir, st);
    SenderConfig cfg;
    std::string why, which;
    host::Status error;
    std::vector<std::string> nets;
    if (read_sender_config(fs, &cfg, &why, &error) == CfgRead::Read)
        nets.assign(cfg.nets, cfg.nets + NET_COUNT);
    st = inbound_in_network_dir(fs, dir, nets, &which);
    if (!st.ok())
        return failed(fs, std::string("cannot read ") + NETWORKS_PATH, st);
    if (!which.empty())
        return refuse(dir + " is " + which + ", where the network software keeps its files");
    return UtilResult::Ok;
}

// One recovery into a directory: which packets give a file and which do
// not (and why), then each file staged, made durable, renamed into place.
class IntoDir {
  public:
    IntoDir(dos::Fs &fs, PacketSource &src, const Request &r, const std::vector<Found> &found,
            const std::string &dir)
        : fs_(fs), src_(src), r_(r), found_(found), dir_(dir), guard_(fs, dir, r.file),
          why_(found.size())
    {
    }

    [[nodiscard]] UtilResult run();

  private:
    // A file written whole under a hidden name, to be renamed into place.
    struct Staged {
        const Found *from;
        std::string temp; // its path
        std::string path; // DIR/NAME
    };

    [[nodiscard]] UtilResult decide();
    std::string passed_over(size_t i, const Takers &taker, std::string *name);
    [[nodiscard]] UtilResult check_target(size_t i, const std::string &name);
    [[nodiscard]] UtilResult stage_all();
    [[nodiscard]] host::Status stage(const Found &f, std::string *temp);
    void unstage(size_t from);
    [[nodiscard]] UtilResult rename_all();
    [[nodiscard]] UtilResult rename_one(size_t k);
    [[nodiscard]] UtilResult finish();

    dos::Fs &fs_;
    PacketSource &src_;
    const Request &r_;
    const std::vector<Found> &found_;
    const std::string dir_; // DIR, ending in a separator
    Guard guard_;
    std::vector<std::string> why_; // each packet's reason to give no file; empty: it gives one
    int replaced_ = 0;             // packets passed over for a later one of the same name, as asked
    std::vector<Staged> staged_;
    Durable durable_;
    int written_ = 0;
};

UtilResult IntoDir::run()
{
    return in_turn(*this,
                   {&IntoDir::decide, &IntoDir::stage_all, &IntoDir::rename_all, &IntoDir::finish});
}

UtilResult IntoDir::decide()
{
    const Takers taker = takers(found_, r_.replace);
    for (size_t i = 0; i < found_.size(); ++i) {
        std::string name;
        why_[i] = passed_over(i, taker, &name);
        if (!why_[i].empty())
            continue;
        UtilResult checked = check_target(i, name);
        if (checked != UtilResult::Ok)
            return checked;
    }
    return UtilResult::Ok;
}

// Why packet `i` gives no file, as the packets alone tell (empty when it
// may give one, its bare name in `name`); counts one left for a later one.
std::string IntoDir::passed_over(size_t i, const Takers &taker, std::string *name)
{
    const Found &f = found_[i];
    if (f.left)
        return f.left;
    if (!bare_carried_name(f.record.fn, name))
        return refusal_text(Refusal::NamesNoFile);
    if (taker.at(dos::folded(*name)) == i)
        return "";
    if (!r_.replace)
        return "an earlier packet carries that name (--replace takes the later)";
    ++replaced_;
    return "a later packet carries that name, and replaces it";
}

// Whether packet `i`'s file may become DIR/NAME: not one of the system's
// own files, and without --replace no file there. HostError when the host
// cannot tell.
UtilResult IntoDir::check_target(size_t i, const std::string &name)
{
    std::string path = dos::Fs::concat(dir_, name);
    Refusal refusal = Refusal::None;
    host::Status st = guard_.check(name.c_str(), path, &refusal);
    dos::Found there_now;
    host::Status there = st.ok() && refusal == Refusal::None
                             ? fs_.stat(path, dos::Accept::Anything, dos::Links::Stop, &there_now)
                             : host::Status::of(host::Error::NotFound);
    if (!st.ok() || (!there.ok() && !there.not_found()))
        return failed(fs_, "cannot look up " + path, st.ok() ? there : st);
    if (refusal != Refusal::None)
        why_[i] = refusal_text(refusal);
    else if (there.ok() && !r_.replace)
        why_[i] = path + " is there (--replace writes over it)";
    return UtilResult::Ok;
}

// Each file written whole and made durable before any takes its name.
UtilResult IntoDir::stage_all()
{
    for (size_t i = 0; i < found_.size(); ++i) {
        if (!why_[i].empty())
            continue;
        std::string name;
        (void)bare_carried_name(found_[i].record.fn, &name); // checked by passed_over
        staged_.push_back({&found_[i], "", dos::Fs::concat(dir_, name)});
        host::Status st = stage(found_[i], &staged_.back().temp);
        if (!st.ok()) {
            unstage(0);
            return failed(fs_, "cannot write a file in " + dir_, st);
        }
    }
    host::Status st = durable_.commit(fs_);
    if (!st.ok()) {
        unstage(0);
        return failed(fs_, "cannot make the files in " + dir_ + " safe on disk", st);
    }
    return UtilResult::Ok;
}

// Writes the payload of `f` to a new hidden file in DIR.
host::Status IntoDir::stage(const Found &f, std::string *temp)
{
    std::unique_ptr<dos::File> out;
    std::string name;
    host::Status st = fs_.create_temp(dir_, "r", &out, &name);
    if (!st.ok())
        return st;
    *temp = dos::Fs::concat(dir_, name);
    dos::File::Copy c = src_.copy_to(out.get(), f.pos + PACKET_RECORDS, f.record.size);
    st = !c.read_error.ok() ? c.read_error : c.write_error;
    if (st.ok() && c.copied != f.record.size)
        st = host::Status::of(host::Error::Io); // the file shrank meanwhile
    if (st.ok())
        st = out->reveal();
    if (st.ok())
        durable_.file(out->path());
    host::Status closed = out->close();
    if (st.ok())
        st = closed;
    if (!st.ok()) {
        (void)fs_.remove(*temp); // half written: no name will ever point at it
        temp->clear();
    }
    return st;
}

// Removes the staged files from `from` on that were not renamed.
void IntoDir::unstage(size_t from)
{
    for (size_t i = from; i < staged_.size(); ++i)
        if (!staged_[i].temp.empty())
            (void)fs_.remove(staged_[i].temp); // a hidden leftover would only take room
}

// The listing in the packets' order: each file renamed into place, or why not.
UtilResult IntoDir::rename_all()
{
    size_t next = 0;
    for (size_t i = 0; i < found_.size(); ++i) {
        if (!why_[i].empty()) {
            not_written(found_[i], why_[i]);
            continue;
        }
        UtilResult renamed = rename_one(next++);
        if (renamed != UtilResult::Ok)
            return renamed;
    }
    return UtilResult::Ok;
}

// Gives the staged file `k` its name, unless without --replace a file was
// made under that name meanwhile (a receiver's run): that one stays. On a
// failure, it and the staged files after it go.
UtilResult IntoDir::rename_one(size_t k)
{
    Staged &s = staged_[k];
    dos::Found there; // anything at the name, a link not followed
    if (!r_.replace && fs_.stat(s.path, dos::Accept::Anything, dos::Links::Stop, &there).ok()) {
        (void)fs_.remove(s.temp); // the file made meanwhile has the name
        s.temp.clear();
        not_written(*s.from, s.path + " is there (--replace writes over it)");
        return UtilResult::Ok;
    }
    host::Status st = fs_.rename(s.temp, s.path);
    if (!st.ok()) {
        unstage(k);
        (void)fs_.sync_dir(dir_); // for the names renamed before; the failure is said below
        std::printf("morvutil recover: cannot write %s: %s - it and the files after it are "
                    "not written\n",
                    log_safe(s.path.c_str()).c_str(), fs_.describe(st).c_str());
        return UtilResult::HostError;
    }
    s.temp.clear();
    ++written_;
    std::printf("Wrote %s, %" PRId32 " bytes, from offset %" PRId64 " (%s)\n",
                log_safe(s.path.c_str()).c_str(), s.from->record.size, s.from->pos,
                how_found(*s.from));
    return UtilResult::Ok;
}

// The names made durable, then the counts.
UtilResult IntoDir::finish()
{
    host::Status st = fs_.sync_dir(dir_);
    if (!st.ok()) {
        std::printf("morvutil recover: cannot make the names in %s durable: %s - a power cut "
                    "may take them\n",
                    log_safe(dir_.c_str()).c_str(), fs_.describe(st).c_str());
        return UtilResult::HostError;
    }
    int left = static_cast<int>(found_.size()) - written_;
    summary("file(s) written", written_, left, r_.file);
    return left > replaced_ ? UtilResult::Faults : UtilResult::Ok;
}

} // namespace

UtilResult recover_to(dos::Fs &fs, PacketSource &src, const Request &r,
                      const std::vector<Found> &found)
{
    std::string dir = r.dir;
    if (!dos::Fs::is_sep(dir.back()))
        dir += fs.sep();
    UtilResult checked = check_dir(fs, dir);
    if (checked != UtilResult::Ok)
        return checked;
    IntoDir into(fs, src, r, found, dir);
    return into.run();
}

} // namespace recovery
