// What a power cut would take from a tree that a program changes through a
// host: file data past the last sync, and the directory entries created,
// removed or renamed since their directory's last sync. The fault host
// tells this model every change that goes through it; cut() then undoes on
// the real file system what a file system that honours no more than the
// host's promises would lose, so that the next run starts from that tree.
//
// The model, one rule at a time:
// - A file the program did not create counts as durable as it was when the
//   model first saw it (its name, and its length then).
// - A file's durable length is its length at its last sync() (or a
//   sync_all() naming it by path). At the cut, a file written or cut since
//   then is cut back to that length.
// - Opening an existing file with Open::Truncate makes its durable length 0
//   at once: after the cut it holds neither the old bytes nor unsynced new
//   ones (the strict choice: a real file system may also leave the old ones).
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
// - Bytes overwritten in place inside the durable length stay as written.
// - A cut (truncate, or Open::Truncate) counts as durable at once: bytes cut
//   away never come back, so a program that relies on a cut before it is
//   synced is not caught.
// - A sync of a file makes only its data durable, never its name, and a
//   directory sync only that directory's names: where a real file system
//   (one journal for all) keeps more, the model keeps less, never more.
// - Changes made beside the program (another process, a test's callback)
//   are not followed and count as durable; renames of directories are not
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

// One file the model follows, under its current name.
struct TrackedFile {
    std::string name;     // its name now; its last one when it has none
    bool named = true;    // whether `name` holds it now
    int64_t durable = 0;  // bytes that survive a power cut
    bool dirty = false;   // written or cut since its last sync
};

class PowerCutModel {
  public:
    // `stash_dir` keeps removed and replaced files until their removal is
    // durable; empty: nothing is kept (the model only follows names, and
    // cut() cannot bring removed files back).
    PowerCutModel(host::Host &inner, std::string stash_dir);
    ~PowerCutModel(); // removes what the stash still holds
    PowerCutModel(const PowerCutModel &) = delete;
    PowerCutModel &operator=(const PowerCutModel &) = delete;

    // Whether `key` names something now (asked before an open).
    bool exists(const std::string &key);
    // An open of `key` succeeded; `existed` is what exists() said before it.
    TrackedFile *opened(const std::string &key, host::Open mode, bool existed);
    void wrote(TrackedFile *f);
    void truncated(TrackedFile *f, int64_t length);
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
    std::string stash(const std::string &key, host::Identity *id, bool *linked);
    void drop_stash(Change &c);
    void make_durable(const std::string &dir_key);
    void cut_back(TrackedFile &f, std::vector<std::string> &problems);

    host::Host &inner_;
    std::string stash_dir_;
    long stash_count_ = 0;
    std::vector<std::unique_ptr<TrackedFile>> files_;
    std::map<std::string, TrackedFile *> names_; // name -> the file it holds
    std::vector<std::unique_ptr<Change>> pending_; // not yet durable, oldest first
    std::unique_ptr<Change> preparing_;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> stash_links_;
};

struct PowerCutModel::Change {
    enum class Type { Create, Remove, Rename };
    Type type = Type::Create;
    std::string from, to;              // Create: to; Remove: from; Rename: from -> to
    TrackedFile *file = nullptr;       // the file created, removed or renamed
    TrackedFile *replaced = nullptr;   // Rename: the file `to` held before
    std::string stash;                 // the removed or replaced file, kept
    host::Identity stash_id;
    bool stash_linked = false;         // kept as a hard link (else a copy)
    std::set<std::string> unsynced;    // directories still to be synced
};

} // namespace fh

#endif
