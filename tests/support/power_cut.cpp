/*
 * Models what a power cut takes from a tree of files: unsynced changes are recorded as they
 * happen, and cut() undoes them on the host itself. What a change destroys has to be saved first,
 * so opening(), writing(), truncating(), removing() and renaming() come before the real call, and
 * opened(), wrote() and commit() after it. Each tracked file holds its durable length and the old
 * bytes below it, while changes of names wait in pending_, in order, until their directories are
 * synced. cut() undoes the names from the newest back, then restores bytes under the names that
 * result.
 */
#include "power_cut.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace fh {

namespace {

// The result is matched as text against the directory keys of the syncs, so both need one
// spelling: "/a/b.dat" waits for a sync of "/a", not of "/a/".
std::string dir_of(const std::string &key)
{
    return fs::path(key).parent_path().string();
}

std::pair<uint64_t, uint64_t> id_key(const host::Identity &id)
{
    return {id.a, id.b};
}

} // namespace

// Works on the text of the path and resolves no symbolic link. With "/w" as current directory,
// "a/../b/" becomes "/w/b" and "" becomes "/w". If the current directory cannot be had, the path
// comes back unchanged.
std::string absolute_path(const std::string &path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
    if (ec)
        return path;
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_relative_path())
        p = p.parent_path(); // "/a/b/" is "/a/b"
    return p.string();
}

// An absolute `path` replaces `base` altogether. An empty one joins as "/w/", and the step below
// takes the last separator off again.
std::string absolute_path(const std::string &path, const std::string &base)
{
    fs::path p = (fs::path(base) / fs::path(path)).lexically_normal();
    if (!p.has_filename() && p.has_relative_path())
        p = p.parent_path();
    return p.string();
}

// With an empty stash_dir no removed or replaced file is stashed, and cut() reports each one it
// cannot bring back. With keep_bytes false a cut can shorten a file that grew, but restores no
// overwritten bytes.
PowerCutModel::PowerCutModel(host::Host &inner, std::string stash_dir, bool keep_bytes)
    : inner_(inner), stash_dir_(std::move(stash_dir)), keep_bytes_(keep_bytes)
{
}

// Stashes are real files that would outlive the model. A change between removing() or renaming()
// and its commit() is in preparing_, not yet in pending_, so it is dropped separately.
PowerCutModel::~PowerCutModel()
{
    for (auto &c : pending_)
        drop_stash(*c);
    if (preparing_)
        drop_stash(*preparing_);
}

bool PowerCutModel::exists(const std::string &key)
{
    host::Info info;
    // A lookup that fails otherwise than "not found" is taken as a name
    // that is there: no creation is then recorded for it.
    return !inner_.info(key, false, &info).not_found();
}

// Starts a new record for the key. A record that held the name before stays in files_, because
// pending changes may still point to it.
TrackedFile *PowerCutModel::fresh(const std::string &key, int64_t durable)
{
    auto it = names_.find(key);
    if (it != names_.end())
        it->second->named = false; // gone beside the program
    files_.push_back(std::make_unique<TrackedFile>());
    TrackedFile *f = files_.back().get();
    f->name = key;
    f->durable = durable;
    names_[key] = f;
    return f;
}

// For a file not seen before, this has to run before its first change, or the changed size would
// be taken as the durable one.
TrackedFile *PowerCutModel::track(const std::string &key)
{
    auto it = names_.find(key);
    if (it != names_.end())
        return it->second;
    // First seen now: durable as it is.
    host::Info info;
    int64_t size = inner_.info(key, true, &info).ok() ? info.size : 0;
    return fresh(key, size);
}

// Open::Truncate empties the file during the open itself, so the durable bytes are read beforehand
// through a separate handle. Other modes destroy nothing at the open.
void PowerCutModel::opening(const std::string &key, host::Open mode, bool existed)
{
    if (mode != host::Open::Truncate || !existed || !keep_bytes_)
        return;
    host::Info info;
    if (!inner_.info(key, true, &info).ok() || info.kind != host::Kind::File)
        return; // the open fails, or empties nothing the model follows
    TrackedFile *f = track(key);
    host::File *reader = nullptr;
    (void)inner_.open(key, host::Open::Read, &reader); // null: keep() says so
    keep(*f, reader, 0, f->durable);
    if (reader)
        (void)inner_.close(reader); // only read: nothing to lose
}

// `existed` has to be found out before the open, since afterwards the file is there either way. A
// new file is durable at 0 bytes, and its name is pending.
TrackedFile *PowerCutModel::opened(const std::string &key, host::Open mode, bool existed)
{
    TrackedFile *f;
    if (existed) {
        f = track(key);
    } else {
        f = fresh(key, 0);
        created(f, key);
    }
    if (mode == host::Open::Truncate)
        f->dirty = true; // its old bytes were kept by opening()
    return f;
}

// The record is not entered in names_, and cut() passes it over until linked() gives it a name.
TrackedFile *PowerCutModel::unnamed()
{
    files_.push_back(std::make_unique<TrackedFile>());
    TrackedFile *f = files_.back().get();
    f->named = false;
    return f;
}

// A link makes a name and syncs no bytes: `durable` and `dirty` stay as they were, and the name
// waits for its directory like any creation.
void PowerCutModel::linked(TrackedFile *f, const std::string &key)
{
    auto it = names_.find(key);
    if (it != names_.end())
        it->second->named = false; // gone beside the program: the link found no file there
    f->name = key;
    f->named = true;
    names_[key] = f;
    created(f, key);
}

void PowerCutModel::created(TrackedFile *f, const std::string &key)
{
    auto c = std::make_unique<Change>();
    c->type = Change::Type::Create;
    c->to = key;
    c->file = f;
    c->unsynced = {dir_of(key)};
    pending_.push_back(std::move(c));
}

// Keeps the bytes of [from, to) below the durable length that are not kept
// yet, as they are now: as they were at the last sync, since every byte
// changed since is kept already.
void PowerCutModel::keep(TrackedFile &f, host::File *reader, int64_t from, int64_t to)
{
    // Bytes past the durable length need no keeping, as a cut shortens the file to that length
    // anyway.
    to = std::min(to, f.durable);
    if (!keep_bytes_ || from >= to)
        return;
    auto fail = [&](int64_t a, int64_t b, const std::string &why) {
        problems_.push_back("cannot keep bytes " + std::to_string(a) + " to " + std::to_string(b) +
                            " of " + f.name + ": " + why);
    };
    int64_t p = from;
    // upper_bound() gives the first piece starting after p, so the piece before it is the one that
    // may cover p. With 0 to 100 kept and a write over 50 to 200, p moves on to 100.
    auto it = f.kept.upper_bound(p);
    if (it != f.kept.begin()) {
        auto prev = std::prev(it);
        p = std::max(p, prev->first + static_cast<int64_t>(prev->second.size()));
    }
    // Reads just the gaps between kept pieces, so that older bytes are not replaced by newer ones.
    // With 0 to 100 and 150 to 180 kept, a write over 50 to 200 reads 100 to 150, then 180 to 200.
    while (p < to) {
        auto next = f.kept.lower_bound(p);
        int64_t gap_end = next == f.kept.end() ? to : std::min(to, next->first);
        if (gap_end > p) {
            std::string bytes(static_cast<size_t>(gap_end - p), '\0');
            size_t got = 0;
            host::Status s;
            if (!reader)
                fail(p, gap_end, "no handle to read it");
            else if (!(s = inner_.seek(reader, p)).ok() ||
                     !(s = inner_.read(reader, &bytes[0], bytes.size(), &got)).ok())
                fail(p, gap_end, inner_.describe(s));
            else if (got != bytes.size())
                fail(p, gap_end,
                     "the file ends at " + std::to_string(p + static_cast<int64_t>(got)));
            else
                f.kept.emplace(p, std::move(bytes));
        }
        if (next == f.kept.end())
            break;
        p = next->first + static_cast<int64_t>(next->second.size());
    }
}

// Has to come before the write, while the old bytes can still be read; this moves the reader's
// position. When the offset is unknown any durable byte may be overwritten, so all of them are
// kept.
void PowerCutModel::writing(TrackedFile *f, host::File *reader, int64_t at, int64_t n)
{
    if (at == AT_END)
        return; // past the durable length, or over bytes a cut kept
    if (at == AT_UNKNOWN)
        keep(*f, reader, 0, f->durable);
    else
        keep(*f, reader, at, at + n);
}

// With 100 bytes durable, a cut to 40 keeps 40 to 100, while growing to 150 gives an empty range
// and keeps nothing.
void PowerCutModel::truncating(TrackedFile *f, host::File *reader, int64_t length)
{
    keep(*f, reader, std::max<int64_t>(length, 0), f->durable);
}

// cut() restores dirty files alone; without this mark the kept bytes would not be written back.
void PowerCutModel::wrote(TrackedFile *f)
{
    f->dirty = true;
}

// The kept bytes belong to the state before this sync. Left in place, they would be written over
// synced data at the next cut.
void PowerCutModel::synced(TrackedFile *f, int64_t size)
{
    f->durable = size;
    f->dirty = false;
    f->kept.clear();
}

std::string PowerCutModel::stash(const std::string &key, host::Identity *id, bool *linked)
{
    std::string path =
        (fs::path(stash_dir_) / ("stash-" + std::to_string(++stash_count_))).string();
    host::Info info;
    if (inner_.info(key, false, &info).ok())
        *id = info.id;
    std::error_code ec;
    // A hard link holds the file itself, with its identity and whatever open handles write to it
    // later. The copy made when linking fails holds just the bytes of this moment.
    fs::create_hard_link(key, path, ec);
    if (!ec) {
        *linked = true;
        ++stash_links_[id_key(*id)];
        return path;
    }
    ec.clear();
    fs::copy_file(key, path, ec);
    if (!ec) {
        *linked = false;
        return path;
    }
    return std::string();
}

void PowerCutModel::drop_stash(Change &c)
{
    if (c.stash.empty())
        return;
    std::error_code ec;
    fs::remove(c.stash, ec);
    // A stash that is a copy was never counted in stash_links_, so the count goes down for links
    // alone.
    if (c.stash_linked) {
        auto it = stash_links_.find(id_key(c.stash_id));
        if (it != stash_links_.end() && --it->second == 0)
            stash_links_.erase(it);
    }
    c.stash.clear();
}

// Prepares the change while the file can still be stashed; commit() then records or discards it.
// The pointer is owned by preparing_, so the next removing() or renaming() makes it invalid.
PowerCutModel::Change *PowerCutModel::removing(const std::string &key)
{
    preparing_ = std::make_unique<Change>();
    Change &c = *preparing_;
    c.type = Change::Type::Remove;
    c.from = key;
    c.unsynced = {dir_of(key)};
    if (exists(key)) {
        c.file = track(key);
        if (!stash_dir_.empty())
            c.stash = stash(key, &c.stash_id, &c.stash_linked);
    }
    return preparing_.get();
}

PowerCutModel::Change *PowerCutModel::renaming(const std::string &from, const std::string &to)
{
    preparing_ = std::make_unique<Change>();
    Change &c = *preparing_;
    c.type = Change::Type::Rename;
    c.from = from;
    c.to = to;
    // Within one directory both keys are equal, so one sync settles the rename. Across two
    // directories it stays pending until both are synced.
    c.unsynced = {dir_of(from), dir_of(to)};
    if (from != to && exists(from)) {
        c.file = track(from);
        if (exists(to)) {
            c.replaced = track(to);
            if (!stash_dir_.empty())
                c.stash = stash(to, &c.stash_id, &c.stash_linked);
        }
    }
    return preparing_.get();
}

void PowerCutModel::commit(Change *c, bool done)
{
    // `c` points into preparing_; taking ownership here keeps it alive to the end of the function,
    // whether it is recorded or dropped.
    std::unique_ptr<Change> owned = std::move(preparing_);
    if (!done || !c->file) { // failed, or nothing the model follows (renamed onto itself)
        drop_stash(*c);
        return;
    }
    if (c->type == Change::Type::Remove) {
        names_.erase(c->from);
        c->file->named = false;
    } else {
        // The replaced file loses its name before the renamed one takes it over in names_. Its
        // record is still reached through the change, for cut() to restore.
        if (c->replaced)
            c->replaced->named = false;
        names_.erase(c->from);
        c->file->name = c->to;
        names_[c->to] = c->file;
    }
    pending_.push_back(std::move(owned));
}

// A rename from "/a/x" to "/b/x" still waits for "/b" after a sync of "/a". Once nothing is
// awaited no cut can undo the change, so its stash goes too. remove_if() keeps the remaining
// changes in order, which cut() relies on.
void PowerCutModel::make_durable(const std::string &dir_key)
{
    for (auto &c : pending_) {
        c->unsynced.erase(dir_key);
        if (c->unsynced.empty())
            drop_stash(*c);
    }
    pending_.erase(
        std::remove_if(pending_.begin(), pending_.end(),
                       [](const std::unique_ptr<Change> &c) { return c->unsynced.empty(); }),
        pending_.end());
}

void PowerCutModel::dir_synced(const std::string &key)
{
    make_durable(key);
}

void PowerCutModel::all_synced(const std::vector<std::string> &file_keys,
                               const std::vector<std::string> &dir_keys)
{
    for (const std::string &k : file_keys) {
        auto it = names_.find(k);
        host::Info info;
        if (it != names_.end() && inner_.info(k, true, &info).ok())
            synced(it->second, info.size);
    }
    for (const std::string &d : dir_keys)
        make_durable(d);
}

// Counts the hard links the model itself holds to this file; stashed copies are not among them.
uint64_t PowerCutModel::stash_links(const host::Identity &id) const
{
    auto it = stash_links_.find(id_key(id));
    return it == stash_links_.end() ? 0 : it->second;
}

namespace {

// Moves a kept file back under `key`, replacing what is there.
bool put_back(host::Host &inner, const std::string &stash, const std::string &key)
{
    if (inner.rename(stash, key).ok())
        return true;
    std::error_code ec; // another file system than the tree's: copy it
    fs::copy_file(stash, key, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return false;
    fs::remove(stash, ec);
    return true;
}

} // namespace

// Puts a file back as it was at its last sync: its durable length, and the
// bytes kept below it. A file found shorter than that (a cut) is extended
// only as far as kept bytes reach from its end: what was cut beside the
// program stays cut.
void PowerCutModel::put_back_bytes(TrackedFile &f, std::vector<std::string> &problems)
{
    host::Info info;
    host::Status s = inner_.info(f.name, true, &info);
    if (s.not_found())
        return;
    int64_t length = f.durable;
    // With 100 bytes durable and a cut to 40, the piece kept at 40 brings the length back to 100.
    // Had the file been cut to 20 beside the program, that piece would start beyond the end and
    // the length would stay 20.
    if (s.ok() && info.size < f.durable) {
        length = info.size;
        for (const auto &k : f.kept) // by offset: contiguous from the end
            if (k.first <= length)
                length = std::max(length, k.first + static_cast<int64_t>(k.second.size()));
    }
    if (s.ok() && info.size == length && f.kept.empty())
        return;
    host::File *file = nullptr;
    if (s.ok())
        s = inner_.open(f.name, host::Open::Update, &file);
    if (s.ok() && info.size != length)
        s = inner_.truncate(file, length);
    // Pieces come in order of offset, so the first one at or past the length ends the loop: it
    // lies beyond bytes that stay cut.
    for (auto it = f.kept.begin(); s.ok() && it != f.kept.end() && it->first < length; ++it) {
        s = inner_.seek(file, it->first);
        if (s.ok())
            s = inner_.write(file, it->second.data(),
                             static_cast<size_t>(std::min<int64_t>(
                                 static_cast<int64_t>(it->second.size()), length - it->first)));
    }
    // The handle is closed after a failure too, and the earlier error is the one reported.
    if (file) {
        host::Status c = inner_.close(file);
        if (s.ok())
            s = c;
    }
    if (!s.ok())
        problems.push_back("cannot put " + f.name + " back as it was at " +
                           std::to_string(f.durable) + " bytes: " + inner_.describe(s));
}

std::vector<std::string> PowerCutModel::cut()
{
    std::vector<std::string> problems = std::move(problems_);
    problems_.clear();
    // Putting a stash back uses it up, so its path is cleared first, and a linked one no longer
    // counts as an extra link.
    auto bring_back = [&](Change &c, const std::string &key, TrackedFile *f) {
        bool linked = c.stash_linked;
        std::string kept = c.stash;
        c.stash.clear();
        if (kept.empty() || !put_back(inner_, kept, key)) {
            problems.push_back("cannot bring back " + key + ": it was not kept");
            return;
        }
        if (linked) {
            auto it = stash_links_.find(id_key(c.stash_id));
            if (it != stash_links_.end() && --it->second == 0)
                stash_links_.erase(it);
        }
        if (f) {
            f->name = key;
            f->named = true;
            names_[key] = f;
        }
    };
    // Newest first, because later changes build on earlier ones. A file created as "/a/t" and
    // renamed to "/a/b" first becomes "/a/t" again, and then that name is removed.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        Change &c = **it;
        switch (c.type) {
        case Change::Type::Create: {
            host::Status s = inner_.remove(c.to);
            if (!s.ok() && !s.not_found())
                problems.push_back("cannot remove " + c.to + ": " + inner_.describe(s));
            names_.erase(c.to);
            c.file->named = false;
            break;
        }
        case Change::Type::Remove:
            bring_back(c, c.from, c.file);
            break;
        case Change::Type::Rename: {
            host::Status s = inner_.rename(c.to, c.from);
            if (!s.ok()) {
                problems.push_back("cannot rename " + c.to + " back to " + c.from + ": " +
                                   inner_.describe(s));
                // The renamed file may still be under c.to, and bringing the replaced one back
                // there would overwrite it.
                break;
            }
            names_.erase(c.to);
            c.file->name = c.from;
            c.file->named = true;
            names_[c.from] = c.file;
            // This has to follow the rename back, which frees the name c.to for the replaced file.
            if (c.replaced)
                bring_back(c, c.to, c.replaced);
            break;
        }
        }
    }
    pending_.clear();
    // Bytes come after names, since put_back_bytes() opens each file by the name it has once the
    // changes are undone.
    for (auto &f : files_)
        if (f->named && f->dirty)
            put_back_bytes(*f, problems);
    return problems;
}

} // namespace fh
