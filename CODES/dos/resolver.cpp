#include "dos/resolver.h"

#include "dos/names.h"

namespace dos {

using host::Info;
using host::Kind;

namespace {

bool is_dot(const std::string &comp)
{
    return comp == "." || comp == "..";
}

} // namespace

void split_path(const std::string &path, char sep, std::string *dir, std::string *name)
{
    size_t cut = path.find_last_of(sep);
    if (cut == std::string::npos) {
        dir->clear();
        *name = path;
    } else {
        *dir = path.substr(0, cut == 0 ? 1 : cut);
        *name = path.substr(cut + 1);
    }
}

bool Resolver::kept_in_scan(const std::string &name) const
{
    return host_.names_ignore_case() || name != folded(name);
}

Status Resolver::scan_of(const std::string &dir, const Scan **out, DirFound *found)
{
    *out = nullptr;
    *found = DirFound::Missing;
    auto it = keep_scans_ ? scans_.find(dir) : scans_.end();
    if (it != scans_.end() && it->second.checked) {
        *found = DirFound::Listed;
        *out = &it->second;
        return Status{};
    }
    // Asked first without following a link, so that "missing" means that
    // nothing at all, not even a dangling link, has that name.
    const std::string path = dir.empty() ? std::string(".") : dir;
    Info now;
    Status s = host_.info(path, false, &now);
    if (s.not_found())
        return Status{};
    *found = DirFound::NotADirectory;
    if (s.ok() && now.kind == Kind::Link)
        s = host_.info(path, true, &now);
    if (s.not_found() || (s.ok() && now.kind != Kind::Directory))
        return Status{}; // a dangling link, or no directory
    if (!s.ok())
        return s;
    *found = DirFound::Listed;
    const bool once = checking_once_ && dir == checked_once_;
    if (it != scans_.end() && it->second.dir.id == now.id &&
        it->second.dir.mtime_ns == now.mtime_ns && it->second.dir.ctime_ns == now.ctime_ns) {
        it->second.checked = once;
        *out = &it->second;
        return Status{};
    }
    Scan fresh;
    fresh.dir = now;
    s = read_scan(dir, &fresh);
    if (!s.ok())
        return s; // a listing cut short tells nothing of the names after it
    fresh.checked = once && keep_scans_;
    Scan &slot = scans_[dir];
    slot = std::move(fresh);
    *out = &slot;
    return Status{};
}

Status Resolver::read_scan(const std::string &dir, Scan *fresh)
{
    host::Dir *d;
    Status s = host_.open_dir(dir, &d);
    if (!s.ok())
        return s;
    std::string name;
    bool end = false;
    while ((s = host_.next_name(d, &name, &end)).ok() && !end)
        if (kept_in_scan(name))
            fresh->by_folded.emplace(folded(name), name);
    host_.close_dir(d);
    return s;
}

Status Resolver::held_name(const std::string &dir, const std::string &name, std::string *out,
                           DirFound *found)
{
    out->clear();
    const Scan *scan;
    DirFound at_dir;
    Status st = scan_of(dir, &scan, &at_dir);
    if (found)
        *found = scan ? DirFound::Listed : at_dir;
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
    std::string path =
        dir.empty() || dir.back() == host_.separator() ? dir + key : dir + host_.separator() + key;
    Status there = host_.info(path, false, &info);
    if (there.ok())
        *out = key;
    return there.not_found() ? st : there;
}

void Resolver::note(const std::string &host_path, bool added, bool restat)
{
    std::string dir, name;
    split_path(host_path, host_.separator(), &dir, &name);
    auto it = scans_.find(dir);
    if (it == scans_.end())
        return;
    if (added && kept_in_scan(name))
        it->second.by_folded[folded(name)] = name;
    else if (!added)
        it->second.by_folded.erase(folded(name));
    if (restat && !host_.info(dir, true, &it->second.dir).ok())
        scans_.erase(it); // its times unknown: scanned afresh when next asked
}

void Resolver::note_batched(const std::string &host_path)
{
    std::string dir, name;
    split_path(host_path, host_.separator(), &dir, &name);
    auto it = scans_.find(dir);
    bool batched = it != scans_.end() && it->second.checked;
    note(host_path, true, !batched);
    if (batched)
        it->second.moved = true; // its times asked at the next check_once()
}

void Resolver::check_once(const std::string &dir)
{
    auto it = scans_.find(checked_once_);
    if (checking_once_ && it != scans_.end()) {
        Scan &scan = it->second;
        scan.checked = false;
        if (scan.moved && !host_.info(checked_once_, true, &scan.dir).ok())
            scans_.erase(it); // its times unknown: scanned afresh when next asked
        else
            scan.moved = false;
    }
    checked_once_ = dir;
    checking_once_ = true;
}

void Resolver::note_rename(const std::string &from, const std::string &to)
{
    std::string from_dir, to_dir, name;
    split_path(from, host_.separator(), &from_dir, &name);
    split_path(to, host_.separator(), &to_dir, &name);
    note(from, false, from_dir != to_dir);
    note(to, true);
}

Status Resolver::resolve(const std::string &in, std::string *out, bool missing_as_given)
{
    *out = in;
    // The name as given, when it exists: no scan in the common case.
    if (!missing_as_given) {
        Info info;
        Status st = host_.info(in, false, &info);
        if (!st.not_found())
            return st;
    }
    bool settled = false, dir_missing = false;
    Status st = resolve_last_name(in, out, &settled, &dir_missing);
    if (!st.ok() || settled)
        return st;
    // A directory just found missing as given is not asked for again when
    // the walk below comes to it as given.
    std::string dir, name;
    if (dir_missing)
        split_path(in, host_.separator(), &dir, &name);
    return resolve_each_component(in, dir, out);
}

// Most often only the last name is missing, in a directory that exists as
// given: its scan alone settles it.
Status Resolver::resolve_last_name(const std::string &in, std::string *out, bool *settled,
                                   bool *dir_missing)
{
    *settled = false;
    *dir_missing = false;
    std::string dir, name;
    split_path(in, host_.separator(), &dir, &name);
    if (name.empty() || is_dot(name))
        return Status{};
    std::string held;
    DirFound found = DirFound::Missing;
    Status st = held_name(dir, name, &held, &found);
    *dir_missing = st.ok() && found == DirFound::Missing && !dir.empty();
    if (!st.ok() || found != DirFound::Listed)
        return st;
    *settled = true;
    if (!held.empty())
        *out = in.substr(0, in.size() - name.size()) + held;
    return Status{};
}

Status Resolver::resolve_each_component(const std::string &in, const std::string &missing,
                                        std::string *out)
{
    const char sep = host_.separator();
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
        Status st = resolve_component(walked, in.substr(i, j - i), missing, &walked);
        if (!st.ok())
            return st;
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

Status Resolver::resolve_component(const std::string &walked, const std::string &comp,
                                   const std::string &missing, std::string *out)
{
    std::string candidate = walked + comp;
    if (is_dot(comp)) {
        *out = candidate;
        return Status{};
    }
    Info info;
    Status st = !missing.empty() && candidate == missing ? Status::of(host::Error::NotFound)
                                                         : host_.info(candidate, false, &info);
    if (st.not_found()) {
        std::string parent = walked;
        if (parent.size() > 1 && parent.back() == host_.separator())
            parent.pop_back();
        std::string held;
        st = held_name(parent, comp, &held);
        if (st.ok() && !held.empty())
            candidate = walked + held;
    }
    if (st.ok())
        *out = candidate;
    return st;
}

} // namespace dos
