/*
 * Turns names written the DOS way into host paths, and opens, lists, renames, links and removes
 * files by them. A path first gets the host's separators; then it is either tried as given, with
 * the resolver as the fallback, or resolved up front where an existing name in another case must
 * be hit. Once the host has made, renamed or removed a name, the resolver `names_` is told, so
 * that later lookups agree with the directory; new code that changes names must do the same.
 * Opened host files are handed out inside a File, which owns them from then on. Failures travel
 * back as a Status, and NotFound alone leads to a second try.
 */
#include "dos/fs.h"

#include "dos/file.h"
#include "dos/names.h"

namespace dos {

using host::Error;
using host::Info;
using host::Kind;

Stamp stamp_of(const Info &info)
{
    Stamp s;
    s.id = info.id;
    s.size = info.size;
    s.mtime_ns = info.mtime_ns;
    s.ctime_ns = info.ctime_ns;
    return s;
}

// Cuts after the last separator of either kind and keeps it, so that concat() can append a name
// directly: `a\b/c.txt` gives `a\b/`, and `c.txt` gives the empty prefix.
std::string Fs::dir_prefix_of(const std::string &path)
{
    size_t cut = path.size();
    while (cut > 0 && !is_sep(path[cut - 1]))
        --cut;
    return path.substr(0, cut);
}

bool Fs::unresolvable_drive(const std::string &path) const
{
    return drive_prefix(path.c_str()) && !host_.has_drives();
}

// `path` with DOS's separators as the host's.
std::string Fs::host_path(const std::string &path) const
{
    std::string out(path);
    char sep = host_.separator();
    for (char &c : out)
        if (is_sep(c))
            c = sep;
    return out;
}

// The directory of a prefix as the host names it ("" for the current one).
std::string Fs::host_dir(const std::string &dir_prefix) const
{
    std::string d = host_path(dir_prefix);
    // Trailing separators go, but the last character stays: with `/` as separator, `MAIL\IN\`
    // becomes `MAIL/IN`, while `\` stays `/`, since an empty string would mean the current
    // directory instead of the root.
    while (d.size() > 1 && d.back() == host_.separator())
        d.pop_back();
    return d;
}

Status Fs::dir_of(const std::string &dir_prefix, std::string *out)
{
    std::string d = host_dir(dir_prefix);
    // The empty prefix stays empty and needs no resolving. Callers that ask info() of the result
    // must put "." in its place.
    if (d.empty()) {
        out->clear();
        return Status{};
    }
    return names_.resolve(d, out);
}

template <typename Attempt> Status
Fs::as_given_then_resolved(const std::string &path, std::string *real, const Attempt &attempt)
{
    // The name as given is tried first: it is what callers almost always
    // pass, and then it needs no resolution.
    *real = host_path(path);
    Status s = attempt(*real);
    // Only a missing name is worth resolving. Any other error, such as Busy or Access, concerns a
    // name that was reached, and must not be hidden by a second try.
    if (!s.not_found() || real->empty())
        return s;
    std::string resolved;
    Status r = names_.resolve(*real, &resolved, true);
    if (!r.ok())
        return r;
    // The resolver knows no other spelling, so asking again would only repeat the first answer.
    if (resolved == *real)
        return s;
    *real = resolved;
    return attempt(*real);
}

// `own` picks the host call that refuses a link at the last name; both calls take the same
// arguments and fill `f` alike.
Status Fs::host_open(const std::string &real, host::Open how, bool own, host::File **f)
{
    return own ? host_.open_own(real, how, f) : host_.open(real, how, f);
}

Status Fs::open(const std::string &path, Mode mode, std::unique_ptr<File> *out)
{
    return open_as(path, mode, false, out);
}

Status Fs::open_own(const std::string &path, Mode mode, std::unique_ptr<File> *out)
{
    return open_as(path, mode, true, out);
}

// A missing file simply fails a read, so the open itself can serve as the attempt. The writing
// modes may create the file, and an open tried as given would then make a second name beside one
// that differs only in case; they look before they open.
Status Fs::open_as(const std::string &path, Mode mode, bool own, std::unique_ptr<File> *out)
{
    out->reset();
    const host::Open how = traits_of(mode).open;
    std::string real;
    host::File *f = nullptr;
    Status s =
        how == host::Open::Read
            ? as_given_then_resolved(
                  path, &real, [&](const std::string &p) { return host_open(p, how, own, &f); })
            : open_for_writing(path, how, own, &real, &f);
    if (!s.ok())
        return s;
    *out = std::make_unique<File>(host_, f, mode, real);
    return Status{};
}

// Only a name missing as given is resolved, and made when still missing.
Status Fs::open_for_writing(const std::string &path, host::Open how, bool own, std::string *real,
                            host::File **f)
{
    Info there;
    // Asked without following a link, so a dangling link counts as a name that exists and is not
    // noted as newly made below.
    Status s = as_given_then_resolved(
        path, real, [&](const std::string &p) { return host_.info(p, false, &there); });
    if (!s.ok() && !s.not_found())
        return s;
    const bool made = s.not_found();
    // When nothing was found, *real may still have changed: `data/new.txt` can have become
    // `DATA/new.txt`, so that the file is made in the directory that exists.
    s = host_open(*real, how, own, f);
    if (s.ok() && made)
        names_.note(*real, true);
    return s;
}

// Compares identities, not paths: the open file's own against that of whatever `path` leads to
// now. *same stays false on every error, and a name that is gone is an ok answer with *same false,
// so callers must look at both results.
Status Fs::still_named(File &f, const std::string &path, bool *same, host::Identity *id)
{
    *same = false;
    bool linked = false;
    Status s = f.identity(id, &linked);
    if (s.not_found())
        return Status{}; // the file went with its last name
    // An open file without a name cannot be the one `path` names, so the lookup is spared.
    if (!s.ok() || !linked)
        return s;
    Found named;
    s = stat(path, Accept::Anything, Links::Follow, &named);
    if (s.not_found())
        return Status{};
    *same = s.ok() && named.info.id == *id;
    return s;
}

// The order is open, lock, then check the name. Before the lock is held another program may rename
// a new file over `path`, and the lock would then guard a file nobody finds by that name any more.
// Checking first would leave that gap open.
Status Fs::open_locked(const std::string &path, Mode mode, Whose whose, Locked *out)
{
    out->file.reset();
    out->lock_error = Status{};
    out->opened = false;
    Status s =
        whose == Whose::Own ? open_own(path, mode, &out->file) : open(path, mode, &out->file);
    // Busy is reported through `hold` with an ok status, so a caller that tests only the status
    // would miss that it has no file.
    if (s.error == Error::Busy) {
        out->hold = Hold::Busy; // share modes: another program has it open
        return Status{};
    }
    if (!s.ok())
        return s;
    out->opened = true;
    s = out->file->lock();
    if (!s.ok()) {
        // Busy means that another holder has the lock, and the file is let go below. Any other
        // failure leaves the file open as Unguarded, and the caller decides whether to go on
        // without a lock.
        out->hold = s.error == Error::Busy ? Hold::Busy : Hold::Unguarded;
        out->lock_error = s;
        if (out->hold == Hold::Busy)
            out->file.reset();
        return Status{};
    }
    bool same = false;
    s = still_named(*out->file, path, &same, &out->id);
    // An error from the check also leaves `same` false, so `hold` reads Gone then too; the
    // returned status tells the two apart. Dropping the file closes it.
    out->hold = same ? Hold::Held : Hold::Gone;
    if (!s.ok() || !same)
        out->file.reset();
    return s;
}

Status Fs::create_new(const std::string &path, std::unique_ptr<File> *out)
{
    out->reset();
    std::string real;
    // Resolved before the create, so that an existing name in another case becomes the path asked
    // for and CreateNew answers Exists.
    Status s = resolve(path, &real);
    if (!s.ok())
        return s;
    host::File *f;
    s = host_.open_own(real, host::Open::CreateNew, &f);
    if (!s.ok())
        return s;
    names_.note(real, true);
    *out = std::make_unique<File>(host_, f, Mode::AppendBin, real);
    return Status{};
}

Status Fs::create_temp(const std::string &dir_prefix, const std::string &stem,
                       std::unique_ptr<File> *out, std::string *name)
{
    // Names tried before the directory is taken to be full of them.
    constexpr int TEMP_ATTEMPTS = 1000;
    out->reset();
    std::string dir;
    Status r = dir_of(dir_prefix, &dir);
    if (!r.ok())
        return r;
    // A negative pid_ means not asked yet.
    if (pid_ < 0)
        pid_ = host_.process_id(); // one process, one number, asked once
    const std::string base = "." + stem + std::to_string(pid_) + "-";
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        // The serial belongs to this Fs and goes up with each try, so a number is not tried again
        // by the next call. With stem `tmp`, process 412 and serial 7 the name is `.tmp412-7`, and
        // if that exists `.tmp412-8` is next.
        std::string made = base + std::to_string(temp_serial_++);
        Status s = create_in(dir, made, out);
        // Only a taken name is worth another number; any other failure would meet the next name as
        // well, and is returned at once.
        if (s.error == Error::Exists)
            continue;
        if (s.ok())
            *name = made;
        return s;
    }
    return Status::of(Error::Exists);
}

Status Fs::create_unnamed(const std::string &dir_prefix, std::unique_ptr<File> *out)
{
    out->reset();
    // Asked of the directory as given: resolved only when that is missing.
    std::string dir;
    host::File *f;
    Status s = as_given_then_resolved(host_dir(dir_prefix), &dir, [&](const std::string &d) {
        return host_.create_unnamed(d, &f);
    });
    // With no name of its own, the file carries its directory as its path.
    if (s.ok())
        *out = std::make_unique<File>(host_, f, Mode::WriteBin, dir);
    return s;
}

Status Fs::create_hidden(const std::string &dir_prefix, const std::string &name,
                         std::unique_ptr<File> *out)
{
    out->reset();
    std::string dir;
    Status r = dir_of(dir_prefix, &dir);
    return r.ok() ? create_in(dir, name, out) : r;
}

// Expects `dir` already resolved, or empty for the current directory, in which case the bare name
// is the path. CreateNew makes the host refuse an existing name, so no lookup beforehand is
// needed.
Status Fs::create_in(const std::string &dir, const std::string &name, std::unique_ptr<File> *out)
{
    std::string path = dir.empty() ? name : dir + host_.separator() + name;
    host::File *f;
    Status s = host_.open_own(path, host::Open::CreateNew, &f);
    if (!s.ok())
        return s;
    // A hidden name is looked up only as it was made: the scan needs the
    // directory's new times, not the name.
    names_.note(path, false);
    // Unseen by whoever lists the directory by the host's marks (a game
    // on Windows) while it is written; a host that cannot mark it leaves
    // it visible under its dot name, which is no DOS name either.
    (void)host_.set_hidden(f, true); // the dot name hides it as well
    *out = std::make_unique<File>(host_, f, Mode::WriteBin, path);
    return Status{};
}

Status Fs::stat(const std::string &path, Accept accept, Links links, Found *out)
{
    const bool follow = links == Links::Follow;
    Status s = as_given_then_resolved(path, &out->host_path, [&](const std::string &p) {
        // An empty path stands for the current directory, which the host is asked for as ".".
        return host_.info(p.empty() ? std::string(".") : p, follow, &out->info);
    });
    if (!s.ok())
        return s;
    // A directory or device is answered as NotFound, though out->host_path and out->info are
    // already filled; they count only when the status is ok.
    if (accept != Accept::Anything && out->info.kind != Kind::File)
        return Status::of(Error::NotFound);
    if (accept == Accept::VisibleFile || accept == Accept::DosFile)
        return visible_entry(accept, out);
    return Status{};
}

// Expects out->host_path and out->info from stat(). Hidden files are answered as NotFound, whether
// the name or the host's mark hides them.
Status Fs::visible_entry(Accept accept, Found *out)
{
    std::string dir, name;
    split_path(out->host_path, host_.separator(), &dir, &name);
    if (name.empty() || hidden_name(name.c_str()) || out->info.hidden)
        return Status::of(Error::NotFound);
    if (host_.names_ignore_case()) {
        // Found in whatever case it was asked for: the name is the one the
        // directory holds (it goes into packets and log lines).
        std::string held;
        Status s = names_.held_name(dir, name, &held);
        if (!s.ok())
            return s;
        if (!held.empty())
            name = held;
    }
    Entry &e = out->entry;
    e.host_name = name;
    // A name that is not 8.3 leaves e.name empty. VisibleFile accepts that and callers use
    // host_name; DosFile turns it down just below.
    e.name = valid_name(name.c_str()) ? name : std::string();
    if (accept == Accept::DosFile && e.name.empty())
        return Status::of(Error::NotFound);
    e.size = out->info.size;
    e.read_only = out->info.read_only;
    e.stamp = stamp_of(out->info);
    return Status{};
}

Status Fs::dir_info(const std::string &dir_prefix, std::string *dir, Info *info)
{
    Status s = dir_of(dir_prefix, dir);
    if (s.ok())
        s = host_.info(dir->empty() ? std::string(".") : *dir, true, info);
    // A name that exists but is no directory is treated like a missing one, so callers have a
    // single case to handle.
    if (s.ok() && info->kind != Kind::Directory)
        return Status::of(Error::NotFound);
    return s;
}

Status Fs::dir_identity(const std::string &dir_prefix, host::Identity *id)
{
    std::string dir;
    Info info;
    Status s = dir_info(dir_prefix, &dir, &info);
    if (s.ok())
        *id = info.id;
    return s;
}

// Climbs from `inner` by appending `..` and compares identities at each level. With outer `/bbs`
// and inner `/bbs/files/new` it compares `new`, `files` and then `bbs`, where it matches. Equal
// directories match at the first comparison.
Status Fs::dir_within(const std::string &inner, const std::string &outer, bool *within)
{
    // A tree deeper than this is not one a BBS keeps its directories in.
    constexpr int MAX_DEPTH = 256;
    *within = false;
    std::string up, top;
    Info target, at;
    Status s = dir_info(outer, &top, &target);
    if (s.ok())
        s = dir_info(inner, &up, &at);
    if (!s.ok())
        return s.not_found() ? Status{} : s;
    // Up from `inner` through its parents, as the file system links them
    // (whatever links the names took), until the root: its parent is itself.
    if (up.empty())
        up = ".";
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        if (at.id == target.id) {
            *within = true;
            return Status{};
        }
        up += host_.separator();
        up += "..";
        Info parent;
        s = host_.info(up, true, &parent);
        if (!s.ok())
            return s;
        // The root is its own parent, so an unchanged identity means the climb is over without a
        // match.
        if (parent.id == at.id)
            return Status{};
        at = parent;
    }
    // After MAX_DEPTH levels the answer is not within, with an ok status.
    return Status{};
}

Status
Fs::each_name(const std::string &dir_prefix,
              const std::function<Status(const std::string &dir, const std::string &name)> &each)
{
    std::string dir;
    Status s = dir_of(dir_prefix, &dir);
    if (!s.ok())
        return s;
    host::Dir *d;
    s = host_.open_dir(dir, &d);
    if (!s.ok())
        return s;
    std::string name;
    bool end = false;
    // The status is tested before `end`, and an error from `each` lands in the same `s`. One close
    // below therefore serves all three ways out: the end, a failed read and a stop by the
    // callback.
    while ((s = host_.next_name(d, &name, &end)).ok() && !end)
        if (!(s = each(dir, name)).ok())
            break;
    host_.close_dir(d);
    return s;
}

Status Fs::list(const std::string &dir_prefix, const std::string &pattern, std::vector<Entry> *out)
{
    // Entries are added to what `out` already holds; it is not cleared first.
    return each_entry(dir_prefix, pattern, [out](const Entry &e) {
        out->push_back(e);
        return Status{};
    });
}

Status Fs::each_entry(const std::string &dir_prefix, const std::string &pattern,
                      const std::function<Status(const Entry &)> &each)
{
    // The tests on the name come first because they cost no host call; info() is asked only for
    // names that pass them. It follows links, so a link to an ordinary file is listed with the
    // size and stamp of its target.
    return each_name(dir_prefix, [&](const std::string &dir, const std::string &name) {
        if (hidden_name(name.c_str()) || !valid_name(name.c_str()) ||
            !match(pattern.c_str(), name.c_str()))
            return Status{};
        Info info;
        std::string path = dir.empty() ? name : dir + host_.separator() + name;
        Status st = host_.info(path, true, &info);
        if (st.not_found())
            return Status{}; // gone since it was listed
        if (!st.ok())
            return st;
        if (info.kind != Kind::File || info.hidden)
            return Status{};
        Entry e;
        e.name = e.host_name = name;
        e.size = info.size;
        e.read_only = info.read_only;
        e.stamp = stamp_of(info);
        return each(e);
    });
}

Status Fs::names_with_prefix(const std::string &dir_prefix, const std::string &prefix,
                             std::vector<std::string> *out)
{
    return each_name(dir_prefix, [&](const std::string &, const std::string &name) {
        // Compared byte for byte, case included, unlike the lookups. An empty prefix takes every
        // name.
        if (name.compare(0, prefix.size(), prefix) == 0)
            out->push_back(name);
        return Status{};
    });
}

Status Fs::remove(const std::string &path)
{
    Found found;
    // Links::Stop keeps the checks and the removal on the name itself, not on what a link there
    // points to.
    Status s = stat(path, Accept::Anything, Links::Stop, &found);
    if (!s.ok())
        return s;
    return remove(found);
}

Status Fs::remove(const Found &found)
{
    // Both refusals rest on what the lookup found, so `found` must come from a lookup with
    // Links::Stop; the host is not asked again here.
    if (found.info.kind == Kind::Directory)
        return Status::of(Error::NotFile);
    if (found.info.kind == Kind::File && found.info.read_only)
        return Status::of(Error::Access); // read-only, as DOS keeps it
    Status s = host_.remove(found.host_path);
    if (s.ok())
        names_.note(found.host_path, false);
    return s;
}

Status Fs::rename(const std::string &from, const std::string &to)
{
    std::string dst;
    // The target is resolved first, so that renaming onto `users.dat` replaces an existing
    // `USERS.DAT` instead of leaving two files that DOS names cannot tell apart.
    Status s = resolve(to, &dst);
    if (!s.ok())
        return s;
    std::string src;
    s = as_given_then_resolved(from, &src,
                               [&](const std::string &p) { return host_.rename(p, dst); });
    if (!s.ok())
        return s;
    // `src` is the spelling that the rename succeeded with, which is the one the resolver has to
    // forget.
    names_.note_rename(src, dst);
    return Status{};
}

Status Fs::rename_open(File *f, const std::string &from, const std::string &to)
{
    std::string src, dst;
    // Both names are resolved beforehand, without the try as given that rename() makes for its
    // source.
    Status s = resolve(from, &src);
    if (s.ok())
        s = resolve(to, &dst);
    if (s.ok())
        s = host_.rename_open(f->host_file(), src, dst);
    if (!s.ok())
        return s;
    names_.note_rename(src, dst);
    return Status{};
}

Status Fs::link_unnamed(File *f, const std::string &to)
{
    // The link itself asks for the name as given, and never replaces what
    // it finds there (Exists); the directory's scan tells of the name in
    // another case.
    std::string dst = host_path(to), dir, name, held;
    split_path(dst, host_.separator(), &dir, &name);
    Resolver::DirFound found = Resolver::DirFound::Missing;
    // If the directory was listed and holds the name in another case, say `INDEX.DAT` for
    // `index.dat`, the answer is Exists, because the host could see two different names there. The
    // same name in the same case is left for the link to refuse.
    Status s = names_.held_name(dir, name, &held, &found);
    if (s.ok() && found != Resolver::DirFound::Listed)
        s = resolve(to, &dst); // no such directory as given: resolved in full
    else if (s.ok() && !held.empty() && held != name)
        return Status::of(Error::Exists);
    if (s.ok())
        s = host_.link_unnamed(f->host_file(), dst);
    if (s.ok())
        names_.note_batched(dst);
    return s;
}

void Fs::check_dir_once(const std::string &dir_prefix)
{
    names_.check_once(host_dir(dir_prefix));
}

Status Fs::sync_open(const std::vector<File *> &files)
{
    std::vector<host::File *> host_files;
    for (File *f : files) {
        // Every stream is flushed before the host syncs any of them: the host sees only its own
        // files, and bytes still in a File's buffer would be left out. One failed flush ends the
        // call with nothing synced.
        Status s = f->flush();
        if (!s.ok())
            return s;
        host_files.push_back(f->host_file());
    }
    return host_.sync_open(host_files);
}

Status Fs::sync_dir(const std::string &dir_prefix)
{
    std::string dir;
    Status s = dir_of(dir_prefix, &dir);
    return s.ok() ? host_.sync_dir(dir) : s;
}

// The directories are resolved here, but `files` goes to the host unchanged, so it must hold host
// paths such as File::path() gives. A directory that cannot be resolved ends the call before
// anything is synced.
Status Fs::sync_all(const std::vector<std::string> &files,
                    const std::vector<std::string> &dir_prefixes)
{
    std::vector<std::string> dirs;
    for (const std::string &d : dir_prefixes) {
        std::string dir;
        Status s = dir_of(d, &dir);
        if (!s.ok())
            return s;
        dirs.push_back(dir);
    }
    return host_.sync_all(files, dirs);
}

} // namespace dos
