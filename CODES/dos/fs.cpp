#include "dos/fs.h"

#include <algorithm>
#include <cstdio>

#include "dos/file.h"
#include "dos/names.h"

namespace dos {

using host::Error;
using host::Info;
using host::Kind;

namespace {

void split(const std::string &path, char sep, std::string &dir, std::string &name)
{
    size_t cut = path.find_last_of(sep);
    if (cut == std::string::npos) {
        dir.clear();
        name = path;
    } else {
        dir = path.substr(0, cut == 0 ? 1 : cut);
        name = path.substr(cut + 1);
    }
}

bool is_dot(const std::string &comp)
{
    return comp == "." || comp == "..";
}

} // namespace

Stamp stamp_of(const Info &info)
{
    Stamp s;
    s.id = info.id;
    s.size = info.size;
    s.mtime_ns = info.mtime_ns;
    s.ctime_ns = info.ctime_ns;
    return s;
}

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
Status Fs::dir_of(const std::string &dir_prefix, std::string *out)
{
    std::string d = host_path(dir_prefix);
    while (d.size() > 1 && d.back() == host_.separator())
        d.pop_back();
    if (d.empty()) {
        out->clear();
        return Status{};
    }
    return resolve_host(d, out);
}

// The names of the directory `dir`: *out null when there is no such
// directory (nothing in it can then be found), an error when the host
// could not tell.
Status Fs::scan_of(const std::string &dir, const Scan **out)
{
    *out = nullptr;
    Info now;
    Status s = host_.info(dir.empty() ? std::string(".") : dir, true, &now);
    if (s.not_found() || (s.ok() && now.kind != Kind::Directory))
        return Status{};
    if (!s.ok())
        return s;
    auto it = keep_scans_ ? scans_.find(dir) : scans_.end();
    if (it != scans_.end() && it->second.dir.id == now.id &&
        it->second.dir.mtime_ns == now.mtime_ns && it->second.dir.ctime_ns == now.ctime_ns) {
        *out = &it->second;
        return Status{};
    }
    host::Dir *d;
    s = host_.open_dir(dir, &d);
    if (!s.ok())
        return s;
    Scan fresh;
    fresh.dir = now;
    std::string name;
    bool end = false;
    while ((s = host_.next_name(d, &name, &end)).ok() && !end)
        if (kept_in_scan(name))
            fresh.by_folded.emplace(folded(name), name);
    host_.close_dir(d);
    if (!s.ok())
        return s; // a listing cut short tells nothing of the names after it
    Scan &slot = scans_[dir];
    slot = std::move(fresh);
    *out = &slot;
    return Status{};
}

Status Fs::held_name(const std::string &dir, const std::string &name, std::string *out,
                     bool *listed)
{
    out->clear();
    const Scan *scan;
    Status st = scan_of(dir, &scan);
    if (listed)
        *listed = scan != nullptr;
    if (!st.ok() || !scan)
        return st;
    std::string key = folded(name);
    auto hit = scan->by_folded.find(key);
    if (hit != scan->by_folded.end()) {
        *out = hit->second;
        return st;
    }
    if (host_.names_ignore_case())
        return st; // every name is kept
    // A name the scan does not keep is spelt as it folds.
    if (key == name)
        return st; // asked already by every caller
    Info info;
    std::string path = dir.empty() || dir.back() == host_.separator()
                           ? dir + key
                           : dir + host_.separator() + key;
    Status there = host_.info(path, false, &info);
    if (there.ok())
        *out = key;
    return there.not_found() ? st : there;
}

bool Fs::kept_in_scan(const std::string &name) const
{
    return host_.names_ignore_case() || name != folded(name);
}

// Keeps a scanned directory current after this process made or removed a
// name in it, so that its own change does not force a scan.
void Fs::note(const std::string &host_path, bool added, bool restat)
{
    std::string dir, name;
    split(host_path, host_.separator(), dir, name);
    auto it = scans_.find(dir);
    if (it == scans_.end())
        return;
    if (added && kept_in_scan(name))
        it->second.by_folded[folded(name)] = name;
    else if (!added)
        it->second.by_folded.erase(folded(name));
    if (restat && !host_.info(dir, true, &it->second.dir).ok())
        scans_.erase(it);
}

void Fs::note_rename(const std::string &from, const std::string &to)
{
    std::string from_dir, to_dir, name;
    split(from, host_.separator(), from_dir, name);
    split(to, host_.separator(), to_dir, name);
    note(from, false, from_dir != to_dir);
    note(to, true);
}

Status Fs::resolve(const std::string &path, std::string *out)
{
    return resolve_host(host_path(path), out);
}

Status Fs::resolve_host(const std::string &in, std::string *out, bool missing_as_given)
{
    *out = in;
    // The name as given, when it exists: no scan in the common case.
    Info info;
    Status st;
    if (!missing_as_given) {
        st = host_.info(in, false, &info);
        if (st.ok())
            return st;
        if (!st.not_found())
            return st;
    }
    char sep = host_.separator();
    // Most often only the last name is missing, in a directory that exists
    // as given: its scan alone settles it.
    std::string dir, name;
    split(in, sep, dir, name);
    if (!name.empty() && !is_dot(name)) {
        std::string held;
        bool listed = false;
        st = held_name(dir, name, &held, &listed);
        if (!st.ok())
            return st;
        if (listed) {
            if (!held.empty())
                *out = in.substr(0, in.size() - name.size()) + held;
            return Status{};
        }
    }
    std::string walked;
    size_t i = 0;
    if (!in.empty() && in[0] == sep) {
        walked = std::string(1, sep);
        while (i < in.size() && in[i] == sep)
            ++i;
    }
    while (i < in.size()) {
        size_t j = in.find(sep, i);
        if (j == std::string::npos)
            j = in.size();
        std::string comp = in.substr(i, j - i);
        std::string parent = walked;
        if (parent.size() > 1 && parent.back() == sep)
            parent.pop_back();
        std::string candidate = walked + comp;
        if (!is_dot(comp)) {
            st = host_.info(candidate, false, &info);
            if (st.not_found()) {
                std::string held;
                st = held_name(parent, comp, &held);
                if (!st.ok())
                    return st;
                if (!held.empty())
                    candidate = walked + held;
            } else if (!st.ok()) {
                return st;
            }
        }
        walked = candidate;
        i = j;
        if (i < in.size()) {
            walked += sep;
            while (i < in.size() && in[i] == sep)
                ++i;
        }
    }
    *out = walked;
    return Status{};
}

Status Fs::open(const std::string &path, Mode mode, File **out)
{
    return open_as(path, mode, false, out);
}

Status Fs::open_own(const std::string &path, Mode mode, File **out)
{
    return open_as(path, mode, true, out);
}

Status Fs::open_as(const std::string &path, Mode mode, bool own, File **out)
{
    *out = nullptr;
    host::Open how = mode == Mode::ReadText || mode == Mode::ReadBin ? host::Open::Read
                     : mode == Mode::WriteBin                        ? host::Open::Truncate
                     : mode == Mode::UpdateBin                       ? host::Open::Update
                     : mode == Mode::AppendBinExclusive ? host::Open::AppendExclusive
                                                        : host::Open::Append;
    // The name as given is tried first: it is what callers almost always
    // pass, and then it needs no resolution. Only a name missing as given
    // is resolved (and made, when still missing, in a mode that makes it).
    std::string real = host_path(path);
    host::File *f = nullptr;
    bool made = false;
    Status s;
    if (how == host::Open::Read) {
        s = own ? host_.open_own(real, how, &f) : host_.open(real, how, &f);
        if (s.not_found()) {
            std::string resolved;
            Status r = resolve_host(real, &resolved, true);
            if (!r.ok())
                return r;
            if (resolved != real) {
                real = resolved;
                s = own ? host_.open_own(real, how, &f) : host_.open(real, how, &f);
            }
        }
    } else {
        Info there;
        Status given = host_.info(real, false, &there);
        if (given.not_found()) {
            Status r = resolve_host(real, &real, true);
            if (!r.ok())
                return r;
            r = host_.info(real, false, &there);
            if (!r.ok() && !r.not_found())
                return r;
            made = r.not_found();
        } else if (!given.ok()) {
            return given;
        }
        s = own ? host_.open_own(real, how, &f) : host_.open(real, how, &f);
    }
    if (!s.ok())
        return s;
    if (made)
        note(real, true);
    *out = new File(host_, f, mode, real);
    return Status{};
}

Status Fs::create_new(const std::string &path, File **out)
{
    *out = nullptr;
    std::string real;
    Status s = resolve(path, &real);
    if (!s.ok())
        return s;
    host::File *f;
    s = host_.open_own(real, host::Open::CreateNew, &f);
    if (!s.ok())
        return s;
    note(real, true);
    *out = new File(host_, f, Mode::AppendBin, real);
    return Status{};
}

Status Fs::create_temp(const std::string &dir_prefix, const std::string &stem, File **out,
                       std::string *name)
{
    *out = nullptr;
    std::string dir;
    Status r = dir_of(dir_prefix, &dir);
    if (!r.ok())
        return r;
    if (pid_ < 0)
        pid_ = host_.process_id(); // one process, one number, asked once
    const long pid = pid_;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char made[64];
        std::snprintf(made, sizeof made, ".%s%ld-%u", stem.c_str(), pid, temp_serial_++);
        Status s = create_in(dir, made, out);
        if (s.error == Error::Exists)
            continue;
        if (s.ok())
            *name = made;
        return s;
    }
    return Status::of(Error::Exists);
}

Status Fs::create_hidden(const std::string &dir_prefix, const std::string &name, File **out)
{
    *out = nullptr;
    std::string dir;
    Status r = dir_of(dir_prefix, &dir);
    return r.ok() ? create_in(dir, name, out) : r;
}

Status Fs::create_in(const std::string &dir, const std::string &name, File **out)
{
    std::string path = dir.empty() ? name : dir + host_.separator() + name;
    host::File *f;
    Status s = host_.open_own(path, host::Open::CreateNew, &f);
    if (!s.ok())
        return s;
    // A hidden name is looked up only as it was made: the scan needs the
    // directory's new times, not the name.
    note(path, false);
    // Unseen by whoever lists the directory by the host's marks (a game
    // on Windows) while it is written; a host that cannot mark it leaves
    // it visible under its dot name, which is no DOS name either.
    host_.set_hidden(f, true);
    *out = new File(host_, f, Mode::WriteBin, path);
    return Status{};
}

Status Fs::find_any(const std::string &path, Entry *e)
{
    std::string real;
    Info info;
    Status s = look_up(path, true, &real, &info);
    if (!s.ok())
        return s;
    std::string dir, name;
    split(real, host_.separator(), dir, name);
    if (info.kind != Kind::File || name.empty() || hidden_name(name.c_str()) || info.hidden)
        return Status::of(Error::NotFound);
    if (host_.names_ignore_case()) {
        // Found in whatever case it was asked for: the name is the one the
        // directory holds (it goes into packets and log lines).
        std::string held;
        s = held_name(dir, name, &held);
        if (!s.ok())
            return s;
        if (!held.empty())
            name = held;
    }
    e->host_name = name;
    e->name = valid_name(name.c_str()) ? name : std::string();
    e->size = info.size;
    e->read_only = info.read_only;
    e->stamp = stamp_of(info);
    return Status{};
}

Status Fs::find(const std::string &path, Entry *e)
{
    Status s = find_any(path, e);
    if (s.ok() && e->name.empty())
        return Status::of(Error::NotFound);
    return s;
}

Status Fs::look_up(const std::string &path, bool follow, std::string *real, Info *info)
{
    *real = host_path(path);
    Status s = host_.info(real->empty() ? std::string(".") : *real, follow, info);
    if (!s.not_found() || real->empty())
        return s;
    std::string resolved;
    Status r = resolve_host(*real, &resolved, true);
    if (!r.ok())
        return r;
    if (resolved == *real)
        return s;
    *real = resolved;
    return host_.info(*real, follow, info);
}

Status Fs::kind(const std::string &path, Kind *kind, bool *read_only, bool *executable)
{
    std::string real;
    Info info;
    Status s = look_up(path, false, &real, &info);
    if (s.ok()) {
        *kind = info.kind;
        *read_only = info.read_only;
        if (executable)
            *executable = info.executable;
    }
    return s;
}

Status Fs::stamp(const std::string &path, Stamp *out)
{
    std::string real;
    Info info;
    Status s = look_up(path, true, &real, &info);
    if (s.ok() && info.kind != Kind::File)
        return Status::of(Error::NotFound);
    if (s.ok())
        *out = stamp_of(info);
    return s;
}

Status Fs::identity(const std::string &path, host::Identity *id)
{
    std::string real;
    Info info;
    Status s = look_up(path, true, &real, &info);
    if (s.ok())
        *id = info.id;
    return s;
}

Status Fs::dir_identity(const std::string &dir_prefix, host::Identity *id)
{
    std::string dir;
    Status s = dir_of(dir_prefix, &dir);
    Info info;
    if (s.ok())
        s = host_.info(dir.empty() ? std::string(".") : dir, true, &info);
    if (s.ok() && info.kind != Kind::Directory)
        return Status::of(Error::NotFound);
    if (s.ok())
        *id = info.id;
    return s;
}

Status Fs::dir_within(const std::string &inner, const std::string &outer, bool *within)
{
    // A tree deeper than this is not one a BBS keeps its directories in.
    const int MAX_DEPTH = 256;
    *within = false;
    std::string up, top;
    Status s = dir_of(inner, &up);
    if (s.ok())
        s = dir_of(outer, &top);
    if (!s.ok())
        return s;
    char sep = host_.separator();
    Info target, at;
    s = host_.info(top.empty() ? std::string(".") : top, true, &target);
    if (s.not_found())
        return Status{};
    if (!s.ok())
        return s;
    s = host_.info(up.empty() ? std::string(".") : up, true, &at);
    if (s.not_found())
        return Status{};
    if (!s.ok())
        return s;
    if (target.kind != Kind::Directory || at.kind != Kind::Directory)
        return Status{};
    // Up from `inner` through its parents, as the file system links them
    // (whatever links the names took), until the root: its parent is itself.
    if (up.empty())
        up = ".";
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        if (at.id == target.id) {
            *within = true;
            return Status{};
        }
        up += sep;
        up += "..";
        Info parent;
        s = host_.info(up, true, &parent);
        if (!s.ok())
            return s;
        if (parent.id == at.id)
            return Status{};
        at = parent;
    }
    return Status{};
}

Status Fs::each_name(const std::string &dir_prefix,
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
    while ((s = host_.next_name(d, &name, &end)).ok() && !end)
        if (!(s = each(dir, name)).ok())
            break;
    host_.close_dir(d);
    return s;
}

Status Fs::list(const std::string &dir_prefix, const std::string &pattern,
                std::vector<Entry> *out)
{
    return each_entry(dir_prefix, pattern, [out](const Entry &e) {
        out->push_back(e);
        return Status{};
    });
}

Status Fs::each_entry(const std::string &dir_prefix, const std::string &pattern,
                      const std::function<Status(const Entry &)> &each)
{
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
        if (name.compare(0, prefix.size(), prefix) == 0)
            out->push_back(name);
        return Status{};
    });
}

Status Fs::remove(const std::string &path)
{
    std::string real;
    Info info;
    Status s = look_up(path, false, &real, &info);
    if (!s.ok())
        return s;
    if (info.kind == Kind::Directory)
        return Status::of(Error::NotFile);
    if (info.kind == Kind::File && info.read_only)
        return Status::of(Error::Access); // read-only, as DOS keeps it
    s = host_.remove(real);
    if (s.ok())
        note(real, false);
    return s;
}

Status Fs::rename(const std::string &from, const std::string &to)
{
    std::string dst;
    Status s = resolve(to, &dst);
    if (!s.ok())
        return s;
    // `from` as given first; resolved only when it is missing so.
    std::string src = host_path(from);
    s = host_.rename(src, dst);
    if (s.not_found()) {
        std::string resolved;
        Status r = resolve_host(src, &resolved, true);
        if (!r.ok())
            return r;
        if (resolved != src) {
            src = resolved;
            s = host_.rename(src, dst);
        }
    }
    if (!s.ok())
        return s;
    note_rename(src, dst);
    return Status{};
}

Status Fs::rename_open(File *f, const std::string &from, const std::string &to)
{
    std::string src, dst;
    Status s = resolve(from, &src);
    if (s.ok())
        s = resolve(to, &dst);
    if (s.ok())
        s = host_.rename_open(f->host_file(), src, dst);
    if (!s.ok())
        return s;
    note_rename(src, dst);
    return Status{};
}

Status Fs::sync_dir(const std::string &dir_prefix)
{
    std::string dir;
    Status s = dir_of(dir_prefix, &dir);
    return s.ok() ? host_.sync_dir(dir) : s;
}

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
