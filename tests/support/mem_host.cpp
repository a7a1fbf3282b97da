/*
 * Holds a whole file system in memory, so that a program's file operations run on it as they would
 * on a disk. A tree of shared nodes is reached through place(), which turns a path into a
 * directory, a name and the node found there; the operations by path and by handle then work on
 * those nodes. An operation changes the live tree at once and, where power cuts are possible,
 * first records the change beside a copy of the state at the last sync. A sync drops those
 * records, and cut() rebuilds the tree from the old copy plus the changes chosen to survive. The
 * recording must come before the change, since the first record after a sync copies what is live
 * at that moment.
 */
#include "mem_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

namespace mh {

using host::Error;
using host::Kind;
using host::Status;

namespace {

// The order of a directory's names, and so which names are one: their
// bytes, or their bytes with ASCII letters folded (the case-ignoring mode).
struct NameOrder {
    bool ignore_case = false;

    // Folds only A to Z; bytes of 0x80 and above, such as those of UTF-8 letters, compare as they
    // are.
    static unsigned char lower(char c)
    {
        unsigned char u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
    }
    // The map treats two names as one when neither sorts before the other, so with folding
    // "Readme" and "README" find the same entry, while the entry keeps the spelling it was made
    // with.
    bool operator()(const std::string &a, const std::string &b) const
    {
        if (!ignore_case)
            return a < b;
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return lower(x) < lower(y); });
    }
};

// splitmix64: a small generator whose sequence is the same on every platform.
uint64_t next_random(uint64_t &state)
{
    // The caller's state moves on with each call, so whoever holds the state can repeat a sequence
    // by setting it back.
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

// A file, directory, link or device. Nodes are shared: one taken out of the tree lives on while a
// handle, a durable copy, a recorded change or a crossing still holds it, which is what lets a cut
// bring it back.
struct MemHost::Node {
    Kind kind = Kind::File;
    std::string data;
    bool read_only = false;
    host::Identity id;
    uint64_t links = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    std::map<std::string, std::shared_ptr<Node>, NameOrder> entries; // a directory's
    // Weak, because the parent's entries already own the child; a strong pointer back would keep
    // both alive for good. The root has none.
    std::weak_ptr<Node> parent;                                      // a directory's
    // The handle that holds the lock, compared by address only. close() clears it before the
    // handle is deleted.
    const OpenFile *locker = nullptr;
    // What a power cut leaves (see the header). A file's changes since its
    // last sync, oldest first, and its bytes then (kept while it has any):
    std::vector<Pending> pending;
    // Has meaning only while `pending` has entries. With none, `data` itself is the durable state
    // and this is empty.
    std::string durable;
    // A directory's name changes since its last sync, and its names then:
    std::vector<NameChange> name_changes;
    // Like `durable`, has meaning only while `name_changes` has entries. Its comparator arrives
    // with the copy that note_name() takes of `entries`.
    std::map<std::string, std::shared_ptr<Node>, NameOrder> durable_entries;
};

// A write of `bytes` at `at`, or (resize) a cut or an extension to `at`.
struct MemHost::Pending {
    // The offset of a write, or the new length when `resize` is set.
    int64_t at = 0;
    std::string bytes;
    bool resize = false;
};

// `name` made to hold `node`, or (null) removed; the two halves of one
// rename share a group.
struct MemHost::NameChange {
    std::string name;
    std::shared_ptr<Node> node;
    // 0 marks a change that is no part of a rename; keep_renames_whole() passes over those.
    long group = 0;
};

// A rename from one directory to another, until both are synced: a cut
// before that may leave the file under either name or both.
struct MemHost::Crossing {
    long group = 0;
    std::shared_ptr<Node> from_dir;
    std::string from_name;
    std::shared_ptr<Node> to_dir;
    std::string to_name;
    // Held here because, once the target directory is synced, no directory may hold the replaced
    // file any more, yet a cut can still bring it back.
    std::shared_ptr<Node> node, replaced; // the file renamed, and the one it replaced
    bool from_synced = false, to_synced = false;
};

struct MemHost::OpenFile : host::File {
    // Keeps the bytes reachable after the name is removed or replaced, as an open file does on a
    // POSIX host.
    std::shared_ptr<Node> node;
    uint64_t epoch = 0; // the power epoch it was opened in
    // May lie beyond the end: a read there gets nothing, and a write fills the gap with zero
    // bytes.
    int64_t pos = 0;
    bool readable = false, writable = false, append = false;
    std::shared_ptr<Node> unnamed_in; // create_unnamed()'s directory, until linked
};

struct MemHost::Listing : host::Dir {
    // The names as they were when the directory was opened; later changes to the directory do not
    // show in a listing already begun.
    std::vector<std::string> names;
    size_t next = 0;
};

namespace {

// The errors as a POSIX host reports them, with its error numbers.
Status fail(Error e, int code)
{
    return Status::of(e, code);
}

MemHost::OpenFile *as_open(host::File *f)
{
    // Unchecked, so the handle must be one that this host made.
    return static_cast<MemHost::OpenFile *>(f);
}

} // namespace

// The name mode must be set before reset() runs, since make_node() reads it when it builds the
// root.
MemHost::MemHost(Names names, PowerCuts cuts)
    : ignore_case_(names == Names::IgnoreCase), keeps_durable_(cuts == PowerCuts::Possible)
{
    reset();
}

MemHost::~MemHost() = default;

// Leaves `links` at 0 and `parent` empty; the caller sets them when it gives the node a name.
std::shared_ptr<MemHost::Node> MemHost::make_node(int kind)
{
    auto n = std::make_shared<Node>();
    n->kind = static_cast<Kind>(kind);
    // A map's order is fixed when the map is made, so the default one is replaced by one with this
    // host's name mode.
    n->entries = decltype(n->entries)(NameOrder{ignore_case_});
    n->id = host::Identity{1, next_id_++};
    n->mtime_ns = n->ctime_ns = clock_ns_;
    return n;
}

// Clock, node numbers and shuffle state go back to their start, so the same operations give the
// same times, identities and listing orders again. Handles still open are left alone: they keep
// their old nodes and still count in `open_files_`.
void MemHost::reset()
{
    // Set before the root is made, because make_node() stamps the node with the current clock and
    // takes the next number.
    clock_ns_ = START_SECONDS * 1000000000;
    next_id_ = 1;
    changes_ = syncs_ = 0;
    shuffle_state_ = shuffle_seed_;
    crossings_.clear();
    root_ = make_node(static_cast<int>(Kind::Directory));
    root_->links = 1;
    cwd_ = root_;
}

void MemHost::touch(Node &n)
{
    // Each change moves the clock by a microsecond, so two changes in a row never carry the same
    // time.
    clock_ns_ += 1000;
    n.mtime_ns = n.ctime_ns = clock_ns_;
    ++changes_;
}

void MemHost::changed_dir(Node &dir)
{
    touch(dir);
}

void MemHost::shuffle_listings(uint64_t seed)
{
    shuffled_ = true;
    // The seed is kept beside the running state so that reset() can start the sequence over.
    shuffle_seed_ = shuffle_state_ = seed;
}

void MemHost::order_listing(std::vector<std::string> &names)
{
    if (!shuffled_)
        return;
    // A Fisher-Yates shuffle from the back: with three names, the last is swapped with one of
    // positions 0 to 2, then the second with one of 0 to 1. The names arrive in map order, so the
    // result depends on the seed and the listings before it alone.
    for (size_t i = names.size(); i > 1; --i)
        std::swap(names[i - 1], names[next_random(shuffle_state_) % i]);
}

// Moves the clock and returns at once. A sleep of 1500 ms adds 1,500,000,000 ns; zero or less adds
// nothing.
void MemHost::sleep_ms(int ms)
{
    if (ms > 0)
        clock_ns_ += static_cast<int64_t>(ms) * 1000000;
}

// Walks the path one part at a time. Success does not mean that something is there: a missing last
// part gives its directory and name with a null node, which is what the creating calls need. A
// path that ends in ".", ".." or only slashes gives an empty name, with the directory itself as
// the node. Links are not followed here, so a link in the middle of a path fails with ENOTDIR.
Status MemHost::place(const std::string &path, Place *out) const
{
    std::shared_ptr<Node> dir = !path.empty() && path[0] == '/' ? root_ : cwd_;
    size_t at = 0, n = path.size();
    *out = Place{};
    for (;;) {
        while (at < n && path[at] == '/')
            ++at;
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = n;
        std::string part = path.substr(at, end - at);
        // Trailing slashes do not count as a further part: in "a/b//" the part "b" is the last.
        bool last = path.find_first_not_of('/', end) == std::string::npos;
        if (part.empty() || part == "." || part == "..") {
            if (part == "..") {
                // The root has no parent, so ".." there stays at the root.
                std::shared_ptr<Node> up = dir->parent.lock();
                if (up)
                    dir = up;
            }
            if (last) {
                out->dir = dir;
                out->node = dir;
                return Status{};
            }
            at = end;
            continue;
        }
        auto it = dir->entries.find(part);
        std::shared_ptr<Node> node = it == dir->entries.end() ? nullptr : it->second;
        if (last) {
            // "name/" names a directory only.
            if (end < n && node && node->kind != Kind::Directory)
                return fail(Error::NotFound, ENOTDIR);
            out->dir = dir;
            // The caller's spelling, which may differ from the stored one where case is ignored.
            // Code that needs the stored spelling looks up the entry's key.
            out->name = part;
            out->node = node;
            return Status{};
        }
        if (!node)
            return fail(Error::NotFound, ENOENT);
        if (node->kind != Kind::Directory)
            return fail(Error::NotFound, ENOTDIR);
        dir = node;
        at = end;
    }
}

// Null both for a missing name and for a path that cannot be walked. A link is returned as itself.
std::shared_ptr<MemHost::Node> MemHost::find(const std::string &path) const
{
    Place p;
    return place(path, &p).ok() ? p.node : nullptr;
}

// ---- The tree ---------------------------------------------------------------

void MemHost::make_dirs(const std::string &path)
{
    // Grows the path part by part: for "a/b/c" it looks at "a", "a/b" and "a/b/c", and makes each
    // that is missing.
    std::string sofar = !path.empty() && path[0] == '/' ? "/" : "";
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(at, end - at);
        if (!part.empty()) {
            sofar += part;
            Place p;
            // An empty name is "." or "..", where there is nothing to make. A file in the way is
            // left as it is, and the longer paths then fail in place() and are passed over.
            if (place(sofar, &p).ok() && !p.node && !p.name.empty()) {
                auto d = make_node(static_cast<int>(Kind::Directory));
                d->parent = p.dir;
                d->links = 1;
                beside_name(*p.dir, p.name, d);
                p.dir->entries[p.name] = d;
                changed_dir(*p.dir);
            }
            sofar += '/';
        }
        at = end + 1;
    }
}

// Sets up a file from outside the program's run: it makes the missing directories, pays no heed to
// read-only marks, and replaces anything of another kind under that name.
void MemHost::put(const std::string &path, const std::string &bytes)
{
    // For a name right under the root, such as "/x", the slash is at 0 and there is no directory
    // to make.
    size_t cut = path.find_last_of('/');
    if (cut != std::string::npos && cut > 0)
        make_dirs(path.substr(0, cut));
    Place p;
    if (!place(path, &p).ok() || p.name.empty())
        return;
    if (!p.node || p.node->kind != Kind::File) {
        if (p.node)
            p.node->links = 0;
        p.node = make_node(static_cast<int>(Kind::File));
        p.node->links = 1;
        beside_name(*p.dir, p.name, p.node);
        p.dir->entries[p.name] = p.node;
        changed_dir(*p.dir);
    }
    p.node->data = bytes;
    // The bytes put here become the durable ones: earlier unsynced writes to the file are
    // forgotten, and a cut goes back no further than this.
    beside_data(*p.node);
    touch(*p.node);
}

// On false, `*bytes` is untouched.
bool MemHost::get(const std::string &path, std::string *bytes) const
{
    std::shared_ptr<Node> n = find(path);
    if (!n || n->kind != Kind::File)
        return false;
    *bytes = n->data;
    return true;
}

// An empty string stands for a missing file as well as an empty one; exists() tells them apart.
std::string MemHost::get(const std::string &path) const
{
    std::string bytes;
    get(path, &bytes);
    return bytes;
}

// A link counts even when its target is missing, since find() does not follow it. For the same
// reason is_file() is false for a link to a file.
bool MemHost::exists(const std::string &path) const
{
    return find(path) != nullptr;
}

bool MemHost::is_file(const std::string &path) const
{
    std::shared_ptr<Node> n = find(path);
    return n && n->kind == Kind::File;
}

bool MemHost::is_dir(const std::string &path) const
{
    std::shared_ptr<Node> n = find(path);
    return n && n->kind == Kind::Directory;
}

// In the map's order whatever shuffle_listings() was given; only open_dir() shuffles.
std::vector<std::string> MemHost::names(const std::string &path) const
{
    std::vector<std::string> out;
    std::shared_ptr<Node> n = find(path);
    if (n && n->kind == Kind::Directory)
        for (const auto &e : n->entries)
            out.push_back(e.first);
    return out;
}

// Takes a directory away with all it holds, unlike remove(), which refuses directories.
void MemHost::erase(const std::string &path)
{
    Place p;
    if (!place(path, &p).ok() || !p.node || p.name.empty())
        return;
    p.node->links = 0;
    beside_name(*p.dir, p.name, nullptr);
    p.dir->entries.erase(p.name);
    changed_dir(*p.dir);
}

// On a file this stops later openings for writing; on a directory it stops names being made,
// removed or renamed in it. Handles already open keep their rights, and the times do not change.
void MemHost::set_read_only(const std::string &path, bool read_only)
{
    if (std::shared_ptr<Node> n = find(path))
        n->read_only = read_only;
}

// Does nothing when the name is taken. An open of the result fails with NotFile in the modes that
// reach an existing node.
void MemHost::make_device(const std::string &path)
{
    Place p;
    if (!place(path, &p).ok() || p.node || p.name.empty())
        return;
    auto d = make_node(static_cast<int>(Kind::Other));
    d->links = 1;
    beside_name(*p.dir, p.name, d);
    p.dir->entries[p.name] = d;
    changed_dir(*p.dir);
}

void MemHost::make_link(const std::string &path, const std::string &target)
{
    Place p;
    if (!place(path, &p).ok() || p.node || p.name.empty())
        return;
    auto l = make_node(static_cast<int>(Kind::Link));
    // Kept as text and looked up only when the link is followed, so the target need not exist.
    l->data = target;
    l->links = 1;
    beside_name(*p.dir, p.name, l);
    p.dir->entries[p.name] = l;
    changed_dir(*p.dir);
}

void MemHost::set_current_dir(const std::string &path)
{
    std::shared_ptr<Node> n = find(path);
    if (n && n->kind == Kind::Directory)
        cwd_ = n;
}

namespace {

void walk(const MemHost::Node &dir, const std::string &prefix,
          std::map<std::string, std::string> &out);

} // namespace

// Keys are paths relative to `path`, with a mark for the kind: "/" for a directory, "@" for a link
// (its value is the target), "|" for anything else, none for a file. A directory "a" holding a
// file "b" with the byte x gives "a/" with an empty value and "a/b" with "x".
std::map<std::string, std::string> MemHost::tree(const std::string &path) const
{
    std::map<std::string, std::string> out;
    std::shared_ptr<Node> n = find(path);
    if (n && n->kind == Kind::Directory)
        walk(*n, "", out);
    return out;
}

namespace {

void walk(const MemHost::Node &dir, const std::string &prefix,
          std::map<std::string, std::string> &out)
{
    for (const auto &e : dir.entries) {
        const MemHost::Node &n = *e.second;
        if (n.kind == Kind::Directory) {
            // The bare index is enough: it inserts the key with an empty value, so empty
            // directories show too.
            out[prefix + e.first + "/"];
            walk(n, prefix + e.first + "/", out);
        } else if (n.kind == Kind::File) {
            out[prefix + e.first] = n.data;
        } else if (n.kind == Kind::Link) {
            out[prefix + e.first + "@"] = n.data;
        } else {
            out[prefix + e.first + "|"];
        }
    }
}

} // namespace

// ---- Files ------------------------------------------------------------------

namespace {

// As many links as a POSIX host follows in one lookup before ELOOP.
constexpr int MAX_HOPS = 40;

// Where the link `link`, named by `path`, leads.
std::string through(const std::string &path, const MemHost::Node &link)
{
    if (!link.data.empty() && link.data[0] == '/')
        return link.data;
    // A relative target starts from the link's own directory: "d/l" leading to "t" gives "d/t",
    // and "l" leading to "t" gives "t".
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? link.data : path.substr(0, cut + 1) + link.data;
}

} // namespace

Status MemHost::open(const std::string &path, host::Open mode, host::File **out)
{
    return open_at(path, mode, false, 0, out);
}

Status MemHost::open_own(const std::string &path, host::Open mode, host::File **out)
{
    return open_at(path, mode, true, 0, out);
}

// Serves open() and open_own(). A link is followed by calling itself on the target; after that,
// either a missing file is made or an existing one is checked against the mode, and only then is
// the handle built, so a failure leaves `*out` null and nothing to close.
Status MemHost::open_at(const std::string &path, host::Open mode, bool own, int hops,
                        host::File **out)
{
    *out = nullptr;
    Place p;
    Status s = place(path, &p);
    if (!s.ok())
        return s;
    std::shared_ptr<Node> node = p.node;
    // O_CREAT | O_EXCL fails on a link; O_NOFOLLOW refuses one; anything
    // else goes where it leads, making the file there when it is missing.
    if (node && node->kind == Kind::Link && mode != host::Open::CreateNew) {
        if (own)
            return fail(Error::NotFile, ELOOP);
        // `hops` counts the links already followed: 40 are followed and the 41st fails, which also
        // ends links that lead in a circle.
        if (hops >= MAX_HOPS)
            return fail(Error::Other, ELOOP);
        return open_at(through(path, *node), mode, false, hops + 1, out);
    }
    bool writes = mode != host::Open::Read;
    // With no node the name is never empty, because place() gives the directory itself for such
    // paths; the new entry always has a name.
    if (!node) {
        if (!writes)
            return fail(Error::NotFound, ENOENT);
        if (p.dir->read_only)
            return fail(Error::Access, EACCES);
        node = make_node(static_cast<int>(Kind::File));
        node->links = 1;
        // Recorded before the entry is added: the first record copies the directory's entries as
        // its durable names, and the new file must not be among them.
        note_name(*p.dir, p.name, node);
        p.dir->entries[p.name] = node;
        changed_dir(*p.dir);
    } else {
        if (mode == host::Open::CreateNew)
            return fail(Error::Exists, EEXIST);
        if (node->kind == Kind::Directory && writes)
            return fail(Error::NotFile, EISDIR);
        if (node->kind != Kind::File)
            return fail(Error::NotFile, 0);
        if (writes && node->read_only)
            return fail(Error::Access, EACCES);
        // Emptying a file that is already empty records nothing and leaves its times and the
        // change count alone.
        if (mode == host::Open::Truncate && !node->data.empty()) {
            note_resize(*node, 0);
            node->data.clear();
            touch(*node);
        }
    }
    auto *f = new OpenFile;
    f->node = node;
    f->epoch = power_epoch_;
    f->readable = mode != host::Open::Truncate;
    f->writable = writes;
    f->append = mode == host::Open::Append || mode == host::Open::AppendExclusive;
    ++open_files_;
    *out = f;
    return Status{};
}

Status MemHost::sync_open(const std::vector<host::File *> &files)
{
    // Every handle is checked before any file is settled, so a stale one fails the call with
    // nothing made durable.
    for (host::File *f : files)
        if (gone(f))
            return fail(Error::Io, EIO);
    ++syncs_; // one call, as sync_all() is
    for (host::File *f : files)
        settle_data(*as_open(f)->node);
    return Status{};
}

Status MemHost::create_unnamed(const std::string &dir, host::File **out)
{
    *out = nullptr;
    if (refuse_unnamed_)
        return fail(Error::Invalid, EOPNOTSUPP);
    std::shared_ptr<Node> d = find(dir);
    if (!d)
        return fail(Error::NotFound, ENOENT);
    if (d->kind != Kind::Directory)
        return fail(Error::NotFound, ENOTDIR);
    // Checked here and again in link_unnamed(), as the directory may have become read-only in
    // between.
    if (d->read_only)
        return fail(Error::Access, EACCES);
    // In no directory: a cut, or the last handle's close, leaves nothing
    // that holds it.
    auto *f = new OpenFile;
    f->node = make_node(static_cast<int>(Kind::File));
    f->epoch = power_epoch_;
    f->readable = f->writable = true;
    f->unnamed_in = d;
    ++open_files_;
    *out = f;
    return Status{};
}

Status MemHost::link_unnamed(host::File *file, const std::string &to)
{
    OpenFile *f = as_open(file);
    if (gone(f))
        return fail(Error::Io, EIO);
    Place p;
    if (!f->unnamed_in)
        return fail(Error::Invalid, EINVAL);
    Status s = place(to, &p);
    if (!s.ok())
        return s;
    // The name must be in the directory the file was made in; comparing nodes rather than paths
    // accepts any spelling of that directory.
    if (p.name.empty() || p.dir != f->unnamed_in)
        return fail(Error::Invalid, EINVAL);
    if (p.node)
        return fail(Error::Exists, EEXIST);
    if (p.dir->read_only)
        return fail(Error::Access, EACCES);
    f->node->links = 1;
    // Only the name is recorded here. The file's bytes have their own pending list, so a cut after
    // sync_dir() alone can leave the name with bytes missing.
    note_name(*p.dir, p.name, f->node);
    p.dir->entries[p.name] = f->node;
    changed_dir(*p.dir);
    f->node->ctime_ns = clock_ns_;
    // Marks the file as named, so a second link through this handle fails with EINVAL.
    f->unnamed_in.reset();
    return Status{};
}

Status MemHost::read(host::File *file, void *buf, size_t n, size_t *got)
{
    OpenFile *f = as_open(file);
    *got = 0;
    if (gone(f))
        return fail(Error::Io, EIO);
    if (!f->readable)
        return fail(Error::Other, EBADF);
    const std::string &data = f->node->data;
    // At or past the end the read succeeds with `*got` at 0. The test also keeps the subtraction
    // below from wrapping. With 10 bytes, position 8 and n of 5, it reads 2 and stops at 10.
    if (f->pos < static_cast<int64_t>(data.size())) {
        *got = std::min(n, data.size() - static_cast<size_t>(f->pos));
        std::memcpy(buf, data.data() + f->pos, *got);
        f->pos += static_cast<int64_t>(*got);
    }
    return Status{};
}

Status MemHost::write(host::File *file, const void *buf, size_t n)
{
    OpenFile *f = as_open(file);
    if (gone(f))
        return fail(Error::Io, EIO);
    if (!f->writable)
        return fail(Error::Other, EBADF);
    std::string &data = f->node->data;
    // An append handle goes to the end on each write, whatever seek() set before.
    if (f->append)
        f->pos = static_cast<int64_t>(data.size());
    // Must run before `data` changes: the first record since a sync copies the old bytes as the
    // durable ones.
    note_write(*f->node, f->pos, buf, n);
    size_t at = static_cast<size_t>(f->pos);
    // The growth is zero-filled, gap included: 3 bytes written at 12 in a file of 10 give a size
    // of 15, with bytes 10 and 11 zero.
    if (data.size() < at + n)
        data.resize(at + n);
    if (n > 0)
        std::memcpy(&data[at], buf, n);
    f->pos += static_cast<int64_t>(n);
    touch(*f->node);
    return Status{};
}

// Overwrites bytes that exist, through an append handle only, and leaves the handle's position
// alone. In a file of 10 bytes, 2 at offset 8 are taken and 3 are refused.
Status MemHost::write_at(host::File *file, int64_t offset, const void *buf, size_t n)
{
    OpenFile *f = as_open(file);
    if (gone(f))
        return fail(Error::Io, EIO);
    if (!f->writable || !f->append)
        return fail(Error::Invalid, EBADF);
    std::string &data = f->node->data;
    if (offset < 0 || static_cast<size_t>(offset) + n > data.size())
        return fail(Error::Invalid, EINVAL);
    note_write(*f->node, offset, buf, n);
    if (n > 0)
        std::memcpy(&data[static_cast<size_t>(offset)], buf, n);
    touch(*f->node);
    return Status{};
}

Status MemHost::seek(host::File *file, int64_t offset)
{
    if (gone(file))
        return fail(Error::Io, EIO);
    if (offset < 0)
        return fail(Error::Invalid, EINVAL);
    as_open(file)->pos = offset;
    return Status{};
}

namespace {

// Size is the number of bytes held, so a link reports the length of its target and a directory 0.
// The read-only mark is reported for files only, though directories obey theirs.
void fill(const MemHost::Node &n, host::Info *out)
{
    out->kind = n.kind;
    out->size = static_cast<int64_t>(n.data.size());
    out->read_only = n.kind == Kind::File && n.read_only;
    out->hidden = false; // names beginning with a dot hide files here
    out->id = n.id;
    out->links = n.links;
    out->mtime_ns = n.mtime_ns;
    out->ctime_ns = n.ctime_ns;
}

} // namespace

Status MemHost::info(host::File *file, host::Info *out)
{
    if (gone(file))
        return fail(Error::Io, EIO);
    fill(*as_open(file)->node, out);
    return Status{};
}

// Also extends, with zero bytes, when `length` is past the end, and leaves the position at the new
// end.
Status MemHost::truncate(host::File *file, int64_t length)
{
    OpenFile *f = as_open(file);
    if (gone(f))
        return fail(Error::Io, EIO);
    if (!f->writable || length < 0)
        return fail(Error::Invalid, EINVAL);
    note_resize(*f->node, length);
    f->node->data.resize(static_cast<size_t>(length));
    touch(*f->node);
    f->pos = length;
    return Status{};
}

Status MemHost::sync(host::File *file)
{
    if (gone(file))
        return fail(Error::Io, EIO);
    ++syncs_;
    // Settles the bytes only. A name made or changed since its directory's last sync stays pending
    // until sync_dir() or sync_all().
    settle_data(*as_open(file)->node);
    return Status{};
}

// The lock belongs to the handle, so a second opening of the same file is refused at once with
// Busy, while the holder may lock again.
Status MemHost::lock(host::File *file)
{
    OpenFile *f = as_open(file);
    if (gone(f))
        return fail(Error::Io, EIO);
    if (f->node->locker && f->node->locker != f)
        return fail(Error::Busy, EAGAIN);
    f->node->locker = f;
    return Status{};
}

// Does not ask whether the power was cut, and leaves a lock held through another handle in place.
Status MemHost::unlock(host::File *file)
{
    OpenFile *f = as_open(file);
    if (f->node->locker == f)
        f->node->locker = nullptr;
    return Status{};
}

// Works on handles from before a cut as well, which still have to be closed to be freed and
// counted out.
Status MemHost::close(host::File *file)
{
    OpenFile *f = as_open(file);
    if (f->node->locker == f)
        f->node->locker = nullptr;
    --open_files_;
    delete f;
    return Status{};
}

Status MemHost::copy(host::File *from, host::File *to, int64_t n, int64_t *copied, bool *read_side,
                     const host::CopyWatch *watch)
{
    *copied = 0;
    *read_side = false;
    OpenFile *src = as_open(from);
    if (gone(from)) {
        *read_side = true;
        return fail(Error::Io, EIO);
    }
    if (!src->readable) {
        *read_side = true;
        return fail(Error::Other, EBADF);
    }
    const std::string &data = src->node->data;
    // With 10 bytes, position 4 and n of 8, 6 are left, so 6 are copied and `*read_side` ends true
    // because the source gave out. A position past the end counts as nothing left.
    int64_t left = std::max<int64_t>(0, static_cast<int64_t>(data.size()) - src->pos);
    int64_t k = std::min(n, left);
    // A copy of its own: `to` may be the same file, whose bytes move as it grows.
    std::string bytes = data.substr(static_cast<size_t>(std::min<int64_t>(src->pos, data.size())),
                                    static_cast<size_t>(k));
    // Sees the bytes before they are written, and so also when the write then fails.
    if (watch && k > 0)
        (*watch)(bytes.data(), bytes.size());
    Status s = write(to, bytes.data(), bytes.size());
    if (!s.ok())
        return s;
    // Moves only after the write succeeded; on a failed write `*copied` stays 0 and `*read_side`
    // false, which lays the error on the target.
    src->pos += k;
    *copied = k;
    *read_side = k < n; // the source ended first
    return Status{};
}

// ---- Names ------------------------------------------------------------------

Status MemHost::info(const std::string &path, bool follow, host::Info *out)
{
    std::string at = path;
    Place p;
    for (int hops = 0;; ++hops) {
        Status s = place(at, &p);
        if (!s.ok())
            return s;
        if (!p.node)
            return fail(Error::NotFound, ENOENT);
        if (!follow || p.node->kind != Kind::Link)
            break;
        if (hops >= MAX_HOPS)
            return fail(Error::Other, ELOOP);
        // The next path is built from the current one, so a chain of relative links is resolved
        // from each link's own directory.
        at = through(at, *p.node);
    }
    fill(*p.node, out);
    return Status{};
}

// Does not follow a link at the end of the path: that gives ENOTDIR. The listing has no "." or
// "..".
Status MemHost::open_dir(const std::string &path, host::Dir **out)
{
    *out = nullptr;
    Place p;
    Status s = place(path, &p);
    if (!s.ok())
        return s;
    if (!p.node)
        return fail(Error::NotFound, ENOENT);
    if (p.node->kind != Kind::Directory)
        return fail(Error::NotFound, ENOTDIR);
    auto *l = new Listing;
    l->names.reserve(p.node->entries.size());
    for (const auto &e : p.node->entries)
        l->names.push_back(e.first);
    order_listing(l->names);
    ++open_listings_;
    *out = l;
    return Status{};
}

// At the end `*name` keeps its old value, so callers must test `*end` first.
Status MemHost::next_name(host::Dir *d, std::string *name, bool *end)
{
    Listing *l = static_cast<Listing *>(d);
    *end = l->next >= l->names.size();
    if (!*end)
        *name = l->names[l->next++];
    return Status{};
}

void MemHost::close_dir(host::Dir *d)
{
    --open_listings_;
    delete d;
}

Status MemHost::remove(const std::string &path)
{
    Place p;
    Status s = place(path, &p);
    if (!s.ok())
        return s;
    if (!p.node)
        return fail(Error::NotFound, ENOENT);
    if (p.node->kind == Kind::Directory)
        return fail(Error::NotFile, EISDIR);
    // The directory's mark decides; a file that is itself read-only can be removed, as on a POSIX
    // host.
    if (p.dir->read_only)
        return fail(Error::Access, EACCES);
    // The node itself stays while handles or a durable copy hold it, so reads through an open
    // handle go on.
    --p.node->links;
    note_name(*p.dir, p.name, nullptr);
    p.dir->entries.erase(p.name);
    changed_dir(*p.dir);
    return Status{};
}

// All the checks come first, then the records, then the change to the live tree. The records and
// the crossing need the entries as they were before it.
Status MemHost::rename(const std::string &from, const std::string &to)
{
    Place a, b;
    Status s = place(from, &a);
    if (s.ok())
        s = place(to, &b);
    if (!s.ok())
        return s;
    if (!a.node)
        return fail(Error::NotFound, ENOENT);
    if (a.name.empty() || b.name.empty())
        return fail(Error::Invalid, EINVAL);
    if (a.dir->read_only || b.dir->read_only)
        return fail(Error::Access, EACCES);
    if (a.node == b.node) {
        // One file: its name spelt anew, where the host ignores case.
        if (a.dir->entries.find(a.name)->first == b.name)
            return Status{};
        const long group = next_group_++;
        // Removal first, then the new spelling: both name the same entry where case is ignored, so
        // the other order would leave the file with no name when replayed.
        note_name(*a.dir, a.dir->entries.find(a.name)->first, nullptr, group);
        note_name(*a.dir, b.name, a.node, group);
        // Erased before it is added again, because indexing with an equivalent key would keep the
        // old spelling.
        a.dir->entries.erase(a.name);
        a.dir->entries[b.name] = a.node;
        changed_dir(*a.dir);
        a.node->ctime_ns = clock_ns_;
        return Status{};
    }
    if (a.node->kind == Kind::Directory) {
        if (b.node && b.node->kind != Kind::Directory)
            return fail(Error::NotFound, ENOTDIR);
        if (b.node && !b.node->entries.empty())
            return fail(Error::Exists, ENOTEMPTY);
        // Climbs from the target directory to the root: moving "/a" to "/a/b/c" starts at "/a/b",
        // reaches "/a" and is refused, since the directory would otherwise hold itself.
        for (std::shared_ptr<Node> up = b.dir; up; up = up->parent.lock())
            if (up == a.node)
                return fail(Error::Invalid, EINVAL); // into itself
        a.node->parent = b.dir;
    } else if (b.node && b.node->kind == Kind::Directory) {
        return fail(Error::NotFile, EISDIR);
    }
    if (b.node)
        --b.node->links;
    const long group = next_group_++;
    // The shared group lets keep_renames_whole() find both halves; the new name goes first, so
    // within one directory a replay adds it before it drops the old one.
    note_name(*b.dir, b.name, a.node, group);
    note_name(*a.dir, a.name, nullptr, group);
    // Only a move between directories needs this, as one directory's sync settles both halves of a
    // rename inside it. The old name's stored spelling is read here, before its entry is erased.
    if (keeps_durable_ && a.dir != b.dir)
        crossings_.push_back(Crossing{group, a.dir, a.dir->entries.find(a.name)->first, b.dir,
                                      b.name, a.node, b.node});
    if (b.node)
        b.dir->entries.erase(b.name); // the new name keeps the spelling given
    b.dir->entries[b.name] = a.node;
    a.dir->entries.erase(a.name);
    changed_dir(*a.dir);
    if (b.dir != a.dir)
        changed_dir(*b.dir);
    a.node->ctime_ns = clock_ns_; // a rename changes what is kept of the file
    return Status{};
}

Status MemHost::sync_dir(const std::string &path)
{
    std::shared_ptr<Node> n = find(path);
    if (!n)
        return fail(Error::NotFound, ENOENT);
    ++syncs_;
    // Settles the names of this one directory: neither its subdirectories' names nor any file's
    // bytes. A path to something else counts as a sync and settles nothing.
    if (n->kind == Kind::Directory)
        settle_names(*n);
    return Status{};
}

Status MemHost::sync_all(const std::vector<std::string> &files,
                         const std::vector<std::string> &dirs)
{
    // Files no longer there are passed over; a directory must be there.
    for (const std::string &d : dirs)
        if (!find(d))
            return fail(Error::NotFound, ENOENT);
    ++syncs_;
    for (const std::string &f : files)
        if (std::shared_ptr<Node> n = find(f); n && n->kind == Kind::File)
            settle_data(*n);
    // No null test is needed: the first loop found each directory, and nothing since has changed
    // the tree.
    for (const std::string &d : dirs)
        if (std::shared_ptr<Node> n = find(d); n->kind == Kind::Directory)
            settle_names(*n);
    return Status{};
}

// ---- Durable state and the power cut ----------------------------------------

bool MemHost::gone(const host::File *f) const
{
    // A cut raises the epoch, so a handle opened before it fails from then on without the host
    // keeping a list of handles.
    return static_cast<const OpenFile *>(f)->epoch != power_epoch_;
}

void MemHost::note_write(Node &file, int64_t at, const void *bytes, size_t n)
{
    Pending w;
    w.at = at;
    w.bytes.assign(static_cast<const char *>(bytes), n);
    note_pending(file, std::move(w));
}

void MemHost::note_resize(Node &file, int64_t length)
{
    Pending r;
    r.at = length;
    r.resize = true;
    note_pending(file, std::move(r));
}

void MemHost::note_pending(Node &file, Pending change)
{
    if (!keeps_durable_)
        return;
    // The whole file is copied once per sync, at its first change. With "abc" synced, writing X at
    // 1 keeps "abc" here and one record; the next write adds only a record.
    if (file.pending.empty())
        file.durable = file.data;
    file.pending.push_back(std::move(change));
}

void MemHost::note_name(Node &dir, const std::string &name, std::shared_ptr<Node> node, long group)
{
    if (!keeps_durable_)
        return;
    // The copy shares the nodes, so a file removed later is still held here until the directory is
    // synced.
    if (dir.name_changes.empty())
        dir.durable_entries = dir.entries;
    dir.name_changes.push_back(NameChange{name, std::move(node), group});
}

void MemHost::settle_data(Node &file)
{
    file.pending.clear();
    file.durable.clear();
}

void MemHost::settle_names(Node &dir)
{
    dir.name_changes.clear();
    dir.durable_entries.clear();
    // A sync of one side only sets its flag; the crossing is dropped when both are set, because
    // the rename is then durable whole.
    for (Crossing &c : crossings_) {
        c.from_synced = c.from_synced || c.from_dir.get() == &dir;
        c.to_synced = c.to_synced || c.to_dir.get() == &dir;
    }
    crossings_.erase(std::remove_if(crossings_.begin(), crossings_.end(),
                                    [](const Crossing &c) { return c.from_synced && c.to_synced; }),
                     crossings_.end());
}

// Carries a change made from outside the run into the durable names as well. These are the base
// that replay_names() starts from.
void MemHost::beside_name(Node &dir, const std::string &name, std::shared_ptr<Node> node)
{
    // With no change pending, what the directory holds now is durable already.
    if (dir.name_changes.empty())
        return;
    dir.durable_entries.erase(name); // then made anew: the spelling given
    if (node)
        dir.durable_entries[name] = std::move(node);
}

void MemHost::beside_data(Node &file)
{
    // Clearing the records is enough, since with none pending the live bytes are the durable ones.
    settle_data(file);
}

namespace {

using NodePtr = std::shared_ptr<MemHost::Node>;

// Every directory and file a cut may bring back: what the tree holds now and
// what directories held at their last sync, each once, in a fixed order.
void gather(const NodePtr &dir, std::set<const MemHost::Node *> &seen, std::vector<NodePtr> &dirs,
            std::vector<NodePtr> &files)
{
    // The same directory may be met in both the live and the durable names; the set lets it in
    // once and ends the recursion. It is ordered by address but only asked for membership, so the
    // order of the results comes from the names.
    if (!seen.insert(dir.get()).second)
        return;
    dirs.push_back(dir);
    for (const auto *entries : {&dir->entries, &dir->durable_entries})
        for (const auto &e : *entries) {
            if (e.second->kind == Kind::Directory)
                gather(e.second, seen, dirs, files);
            else if (e.second->kind == Kind::File && seen.insert(e.second.get()).second)
                files.push_back(e.second);
        }
}

// A pending change's place among those that survive: the first `keep` of
// `count`, from the seed (none without one).
size_t surviving(std::mt19937_64 *rng, size_t count)
{
    // With 3 changes the result is 0 to 3, all of them included. Nothing is drawn for a count of
    // 0.
    return rng && count > 0 ? static_cast<size_t>((*rng)() % (count + 1)) : 0;
}

// Which halves of a rename may survive without the other: within one
// directory none (a rename there is one change); across two, the new name
// without the old one's removal (the file under both), never the removal
// alone. Where a half that needs its partner is kept, the partner (and what
// came before it in its directory) is kept too.
void keep_renames_whole(const std::vector<NodePtr> &dirs,
                        std::map<const MemHost::Node *, size_t> &keep)
{
    struct Half {
        const MemHost::Node *dir;
        size_t at;
        bool removal;
    };
    std::map<long, std::vector<Half>> halves;
    for (const NodePtr &d : dirs)
        for (size_t i = 0; i < d->name_changes.size(); ++i)
            if (d->name_changes[i].group != 0)
                halves[d->name_changes[i].group].push_back({d.get(), i, !d->name_changes[i].node});
    // Raising one directory's count may take in a half of another rename, so the passes repeat
    // until none grows. They end because counts only rise and never pass the length of a list.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &g : halves) {
            const bool one_dir = g.second.size() == 2 && g.second[0].dir == g.second[1].dir;
            bool needs = false;
            // Example in one directory: the records are "add b" at 0 and "remove a" at 1, and 1
            // was to be kept. The added half is within that, so the count rises to 2. Across two
            // directories only a kept removal pulls in its partner.
            for (const Half &h : g.second)
                needs = needs || ((one_dir || h.removal) && h.at < keep[h.dir]);
            for (const Half &h : g.second)
                if (needs && h.at >= keep[h.dir]) {
                    keep[h.dir] = h.at + 1;
                    grew = true;
                }
        }
    }
}

// Rebuilds the bytes from the durable copy. With "abc" durable, a write of X at 1 and then a cut
// to length 2: keeping 0 gives "abc", 1 gives "aXc", 2 gives "aX".
void replay(MemHost::Node &file, size_t keep)
{
    std::string data = std::move(file.durable);
    for (size_t i = 0; i < keep; ++i) {
        const MemHost::Pending &p = file.pending[i];
        size_t at = static_cast<size_t>(p.at);
        if (p.resize) {
            data.resize(at);
            continue;
        }
        if (data.size() < at + p.bytes.size())
            data.resize(at + p.bytes.size());
        std::copy(p.bytes.begin(), p.bytes.end(), data.begin() + static_cast<long>(at));
    }
    file.data = std::move(data);
    file.pending.clear();
    file.durable.clear();
}

// The caller must skip a directory with no recorded changes: its durable copy is empty then, and
// replaying it would empty the directory.
void replay_names(MemHost::Node &dir, size_t keep)
{
    auto entries = std::move(dir.durable_entries);
    for (size_t i = 0; i < keep; ++i) {
        const MemHost::NameChange &c = dir.name_changes[i];
        entries.erase(c.name); // a name made anew keeps the spelling given
        if (c.node)
            entries[c.name] = c.node;
    }
    dir.entries = std::move(entries);
    dir.name_changes.clear();
    dir.durable_entries.clear();
}

// Links and parents as the tree now holds them; every lock gone.
void recount(const std::vector<NodePtr> &dirs, const std::vector<NodePtr> &files)
{
    // Counts start from 0 because a crossing can leave a file under two names, which then counts
    // 2.
    for (const NodePtr &f : files) {
        f->links = 0;
        f->locker = nullptr;
    }
    for (const NodePtr &d : dirs)
        for (const auto &e : d->entries) {
            // A directory moved before the cut may be back in its old place, and ".." must lead
            // there again.
            if (e.second->kind == Kind::Directory)
                e.second->parent = d;
            if (e.second->kind == Kind::File)
                ++e.second->links;
            else
                e.second->links = 1;
        }
}

// Whether the half of rename `group` still to be synced in `dir` survives.
bool half_kept(const MemHost::Node &dir, long group, size_t keep)
{
    // The survivors are the first `keep` records, so the half's index decides.
    for (size_t i = 0; i < dir.name_changes.size(); ++i)
        if (dir.name_changes[i].group == group)
            return i < keep;
    return false;
}

// False without a chooser, so the cut without a seed leaves a half-synced move under the old name
// only.
bool coin(std::mt19937_64 *chooser)
{
    return chooser && (*chooser)() % 2 == 1;
}

} // namespace

// A crossing synced on one side only: that side's half is durable only with
// the other's. The synced half goes back where the other did not survive
// (the file under its old name only), or, from the seed, where it may
// (under both names); never is the file left under neither.
void MemHost::settle_crossing(const Crossing &c, bool other_kept, std::mt19937_64 *chooser)
{
    if (c.to_synced && !other_kept && !coin(chooser)) {
        auto at = c.to_dir->entries.find(c.to_name);
        // Only an entry that still holds the moved file is taken back; a name since given to
        // another file stays. The file that the move replaced returns to it.
        if (at != c.to_dir->entries.end() && at->second == c.node) {
            c.to_dir->entries.erase(at);
            if (c.replaced)
                c.to_dir->entries[c.to_name] = c.replaced;
        }
    }
    // The old name is already durably gone here. If the new one was lost, the file goes back under
    // the old name, provided nothing else has taken it; if the new one was kept, the coin may
    // still give both.
    if (c.from_synced && (!other_kept || coin(chooser)) &&
        c.from_dir->entries.find(c.from_name) == c.from_dir->entries.end())
        c.from_dir->entries[c.from_name] = c.node;
}

// Chooses what survives, replays the names, mends the half-synced moves, replays the bytes and
// counts the links again. The draws come in a fixed order, so the same tree, history and seed give
// the same result.
void MemHost::cut(bool some_survive, uint64_t seed)
{
    if (!keeps_durable_) {
        // Nothing kept to go back to: a cut here would pass for one that lost nothing.
        std::fprintf(stderr, "MemHost: the power cut on a host made with PowerCuts::Never\n");
        std::abort();
    }
    std::set<const Node *> seen;
    std::vector<NodePtr> dirs, files;
    gather(root_, seen, dirs, files);
    // A replaced file may be held by its crossing alone. It is added here so that its bytes are
    // rolled back too if settle_crossing() returns it.
    for (const Crossing &c : crossings_)
        for (const NodePtr &n : {c.node, c.replaced})
            if (n && n->kind == Kind::File && seen.insert(n.get()).second)
                files.push_back(n);
    std::mt19937_64 rng(seed);
    std::mt19937_64 *chooser = some_survive ? &rng : nullptr;
    std::map<const Node *, size_t> keep_names;
    for (const NodePtr &d : dirs)
        keep_names[d.get()] = surviving(chooser, d->name_changes.size());
    keep_renames_whole(dirs, keep_names);
    std::vector<bool> other_kept;
    for (const Crossing &c : crossings_) {
        // The side not yet synced is the one that still has its half on record. This is asked
        // before the replay below, which clears the records.
        const Node &other = c.to_synced ? *c.from_dir : *c.to_dir;
        other_kept.push_back(half_kept(other, c.group, keep_names[&other]));
    }
    for (const NodePtr &d : dirs)
        if (!d->name_changes.empty())
            replay_names(*d, keep_names[d.get()]);
    // Runs on the rebuilt entries. A crossing synced on neither side needs nothing here, as
    // keep_renames_whole() has already paired its halves.
    for (size_t i = 0; i < crossings_.size(); ++i)
        if (crossings_[i].from_synced || crossings_[i].to_synced)
            settle_crossing(crossings_[i], other_kept[i], chooser);
    crossings_.clear();
    for (const NodePtr &f : files)
        if (!f->pending.empty())
            replay(*f, surviving(chooser, f->pending.size()));
    // Last of the tree work, since links and parents follow from the final entries.
    recount(dirs, files);
    ++power_epoch_;
}

// Nothing done since the last sync survives.
void MemHost::cut_power()
{
    cut(false, 0);
}

// For each file and directory the seed chooses how many of its oldest unsynced changes survive,
// from none to all.
void MemHost::cut_power(uint64_t seed)
{
    cut(true, seed);
}

// ---- Clock ------------------------------------------------------------------

void MemHost::local_time(int64_t t, host::CalendarTime *out)
{
    *out = host::utc_time(t);
}

} // namespace mh
