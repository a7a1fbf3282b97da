// What a power cut would take from a tree that a program changes through a
// host: file data past the last sync, and the directory entries created,
// removed or renamed since their directory's last sync. The fault host
// tells this model every change that goes through it; cut() then undoes on
// the real file system what a file system that honours no more than the
// host's promises would lose, so that the next run starts from that tree.
//
// The model, one rule at a time:
// - A file the program did not create counts as durable as it was when the
//   model first saw it (its name, its length and its bytes then).
// - A file's durable length and bytes are those at its last sync() (or a
//   sync_all() naming it by path); a sync covers its own file only. At the
//   cut a file written or cut since then is put back as it was then: cut
//   back to that length, the bytes overwritten in place inside it written
//   back as they were, the bytes cut away inside it brought back.
// - Opening an existing file with Open::Truncate is a cut to 0 like any
//   other: until the file is synced, the cut brings its old bytes back (up
//   to its durable length) and drops the new ones. A real file system may
//   also leave it empty; the new bytes are lost either way, and only this
//   choice also shows a program that relies on the old bytes being gone.
//   A program must rely on neither.
// - To put bytes back, the model keeps them, in memory, just before they
//   change: the range a write through a handle not in Append mode is about
//   to overwrite, the range a truncate or an Open::Truncate cuts away, each
//   clipped to the durable length and read once (through a read handle of
//   the model's own beside each handle that writes) until the file's next
//   sync. An append costs nothing: it lands past the durable length, or on
//   bytes a cut already kept. So a file only appended to keeps nothing,
//   however large (the receiver's); a packet file cut back by recovery
//   keeps what the cut took; a rewritten record keeps its own few bytes.
//   At most a file's durable length is kept, reached by an Open::Truncate
//   or a cut to 0. Where a handle's position is not known (after a read,
//   write, seek or truncate that failed, until a seek or a truncate that
//   succeeds) a write keeps the whole durable length. Bytes that cannot be read to be kept are a problem of the cut.
//   Nothing is kept when no cut is planned.
// - An unnamed file has nothing to undo: the stop closes it, and the file
//   system takes it then. Its link is a name created like any other.
// - A name created, removed or renamed in a directory is durable once that
//   directory is synced (sync_dir(), or a sync_all() naming it); a rename
//   across directories once both are. At the cut, the changes not yet
//   durable are undone, newest first: created names removed, removed files
//   brought back, renames reverted with the file a rename replaced put back.
//   A removed or replaced file is kept in the stash directory (a hard link,
//   so it keeps its identity and what is written to it later) until its
//   removal is durable. Where no link can be made (a stash on another file
//   system) it is a copy: it comes back with another identity and without
//   what was written to it after its removal.
//
// What the model does not cover:
// - A sync of a file makes only its data durable, never its name, and a
//   directory sync only that directory's names: where a real file system
//   (one journal for all) keeps more, the model keeps less, never more.
// - Changes made beside the program (another process, a test's callback)
//   are not followed and count as durable (except where bytes the model
//   kept are written back over them); renames of directories are not
//   followed either.
// - Names are told apart by their absolute, lexically normal spelling; two
//   spellings of one file through a symbolic link are two files here.
#ifndef MORV_TESTS_POWER_CUT_H
#define MORV_TESTS_POWER_CUT_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"

namespace fh {

// The absolute, lexically normal form of a host path ("" is the current
// directory); the key of every name in the model and the trace.
std::string absolute_path(const std::string &path);
// The same, for a `path` relative to the absolute directory `base` rather
// than to the current directory; no system call.
std::string absolute_path(const std::string &path, const std::string &base);

// One file the model follows, under its current name.
struct TrackedFile {
    std::string name;    // its name now; its last one when it has none
    bool named = true;   // whether `name` holds it now
    int64_t durable = 0; // bytes that survive a power cut
    bool dirty = false;  // written or cut since its last sync
    // The bytes below `durable` changed since the last sync, as they were
    // then: disjoint ranges by their offset.
    std::map<int64_t, std::string> kept;
};

class PowerCutModel {
  public:
    // `stash_dir` keeps removed and replaced files until their removal is
    // durable; empty: nothing is kept (the model only follows names, and
    // cut() cannot bring removed files back). `keep_bytes`: a cut is
    // planned, and the bytes it must put back are kept.
    PowerCutModel(host::Host &inner, std::string stash_dir, bool keep_bytes);
    ~PowerCutModel(); // removes what the stash still holds
    PowerCutModel(const PowerCutModel &) = delete;
    PowerCutModel &operator=(const PowerCutModel &) = delete;

    // Whether `key` names something now (asked before an open).
    bool exists(const std::string &key);
    bool keeps_bytes() const { return keep_bytes_; }
    // An open of `key` is about to be made (an Open::Truncate keeps the
    // bytes it cuts away); `existed` is what exists() said.
    void opening(const std::string &key, host::Open mode, bool existed);
    // The open succeeded.
    TrackedFile *opened(const std::string &key, host::Open mode, bool existed);

    // An unnamed file was made (create_unnamed()): followed without a name,
    // and nothing of it outlives the stop that closes it, until it is
    // linked. Then its name is a creation like an open's, undone at the cut
    // until its directory is synced.
    TrackedFile *unnamed();
    void linked(TrackedFile *f, const std::string &key);

    // Where a handle writes: at its position (0 or more), or:
    static constexpr int64_t AT_END = -1;     // Append: wherever the end is
    static constexpr int64_t AT_UNKNOWN = -2; // lost to a failed operation
    // Before a write of `n` bytes at `at`, and a truncate to `length`:
    // `reader` reads the file (the model's own handle, or null).
    void writing(TrackedFile *f, host::File *reader, int64_t at, int64_t n);
    void truncating(TrackedFile *f, host::File *reader, int64_t length);
    // After either, done or failed (a failure may have changed some).
    void wrote(TrackedFile *f);
    // The file's data is durable up to `size`, its length now.
    void synced(TrackedFile *f, int64_t size);

    // Name changes come in two steps: prepare before the host does it (the
    // stash is made then), commit with the host's answer after.
    struct Change;
    Change *removing(const std::string &key);
    Change *renaming(const std::string &from, const std::string &to);
    void commit(Change *c, bool done);

    void dir_synced(const std::string &key);
    void all_synced(const std::vector<std::string> &file_keys,
                    const std::vector<std::string> &dir_keys);

    // Links the stash holds to the file of `id`, which the program must not
    // see in the file's link count.
    uint64_t stash_links(const host::Identity &id) const;

    // Undoes what a power cut loses. Returns what could not be undone.
    std::vector<std::string> cut();

  private:
    TrackedFile *track(const std::string &key);
    TrackedFile *fresh(const std::string &key, int64_t durable);
    // `f` now holds the new name `key`, undone at the cut until its directory is synced.
    void created(TrackedFile *f, const std::string &key);
    std::string stash(const std::string &key, host::Identity *id, bool *linked);
    void drop_stash(Change &c);
    void make_durable(const std::string &dir_key);
    void keep(TrackedFile &f, host::File *reader, int64_t from, int64_t to);
    void put_back_bytes(TrackedFile &f, std::vector<std::string> &problems);

    host::Host &inner_;
    std::string stash_dir_;
    bool keep_bytes_;
    long stash_count_ = 0;
    std::vector<std::string> problems_; // bytes that could not be kept
    std::vector<std::unique_ptr<TrackedFile>> files_;
    std::map<std::string, TrackedFile *> names_;   // name -> the file it holds
    std::vector<std::unique_ptr<Change>> pending_; // not yet durable, oldest first
    std::unique_ptr<Change> preparing_;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> stash_links_;
};

struct PowerCutModel::Change {
    enum class Type { Create, Remove, Rename };
    Type type = Type::Create;
    std::string from, to;            // Create: to; Remove: from; Rename: from -> to
    TrackedFile *file = nullptr;     // the file created, removed or renamed
    TrackedFile *replaced = nullptr; // Rename: the file `to` held before
    std::string stash;               // the removed or replaced file, kept
    host::Identity stash_id;
    bool stash_linked = false;      // kept as a hard link (else a copy)
    std::set<std::string> unsynced; // directories still to be synced
};

} // namespace fh

#endif
