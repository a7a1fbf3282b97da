// A host held wholly in memory, for tests and fuzzing: files, directories,
// names, sizes, read-only marks, identities, locks and the clock, as a
// POSIX file system would keep them, with no system call behind any of it.
// The programs run on it unchanged (the DOS layer above it is the same), so
// a fuzz target can run a whole program many thousands of times a second.
// It is not built into the programs.
//
// Its paths are POSIX paths: '/' separates, a path beginning with '/' is
// from the root, any other is from the current directory (the root unless
// set), "" is the current directory. Names are bytes and case counts, as
// on Linux, unless the host is made to ignore case. A symbolic link is kept as its target's path; open() and
// info() (when asked to) follow one at the last name as POSIX does, and
// nothing else follows one (in the middle of a path: no such directory).
// Syncs always succeed; nothing here outlives the object.
//
// What a sync makes durable, and what cut_power() takes away, as a file
// system that honours no more than the host's promises would:
// - A file's bytes and size are durable as they were at its last sync()
//   (or a sync_all() naming it by path, or a sync_open() of a handle on it).
//   A sync covers its own data only,
//   never its name.
// - A file made unnamed (create_unnamed()) is in no directory: a cut takes
//   it, unless a link named it and its directory was synced since. A link
//   is one name made in its directory, like a creation.
// - A directory's names (made, removed, renamed) are durable as they were
//   at its last sync_dir() (or a sync_all() naming it). A rename within
//   one directory (a change of case too, where case is ignored) is one
//   change of its names. A rename across two directories is durable once
//   both are synced, as on a file system that orders its journal (ext4);
//   until then a cut leaves the file under its old name alone.
// - What the helpers below do (put, erase, make_dirs ...) is done beside
//   the program, as a sysop's shell and a sync of its own would: durable at
//   once. So is the tree as it is at a reset.
// - cut_power() puts every file and directory back to its durable state:
//   unsynced writes and cuts lost, unsynced names undone (made ones gone,
//   removed and replaced files back, with their identity and whatever was
//   written to them since), every lock gone, and every handle open at the
//   cut dead (each call on it answers Io; close() still frees it). The
//   clock, identities and open directory listings are left alone.
// - cut_power(seed) lets some unsynced changes survive, chosen by the seed:
//   for each file, a prefix of its changes since its last sync (a later
//   write never survives without the earlier ones, as a journaling file
//   system keeps them in order), and for each directory a prefix of its
//   name changes. A rename within one directory survives whole or not at
//   all; one across two not yet synced in both leaves the file under its
//   old name, its new one, or both, never under neither. The same seed
//   over the same changes chooses the same.
// - Not modelled: a file system that keeps more than that (one journal for
//   all), time stamps put back, directories made or renamed by a program
//   (the Host interface has no call for either).
//
// Two modes make it behave as other hosts do. Names::IgnoreCase: names are
// matched without regard to ASCII case and kept as they were written, as
// NTFS keeps them: a name that opens in any case is the one the directory
// holds, a new name is kept as it was given, and a rename to a name of
// another case (of the file itself, or over another) leaves the new
// spelling. Listings shuffled from a seed: each listing gives a directory's
// names in an order of its own, as a real file system's order is no order
// a program may count on.
//
// The clock starts at a fixed second and moves on by a microsecond at each
// change of a file or a directory, and by what sleep_ms() asks, so that
// every change has a time of its own and no run waits.
//
// Beside the Host interface, the helpers a test or a fuzz target sets up
// and inspects the tree with, as a sysop's shell would beside the program:
// they go through no fault host wrapped around this one.
#ifndef MORV_TESTS_MEM_HOST_H
#define MORV_TESTS_MEM_HOST_H

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/host.h"

namespace mh {

class MemHost : public host::Host {
  public:
    // 2026-12-22 12:00:00 UTC: a fixed start, so that runs repeat exactly.
    static constexpr int64_t START_SECONDS = 1797940800;

    // How names are matched; chosen once, before the first name is made.
    enum class Names { Exact, IgnoreCase };
    // Whether the power may be cut. A host on which it never is (a fuzz
    // target's) keeps no durable state: no copy of what a change replaced,
    // thousands of runs a second faster; cut_power() then aborts.
    enum class PowerCuts { Possible, Never };

    explicit MemHost(Names names = Names::Exact, PowerCuts cuts = PowerCuts::Possible);
    ~MemHost() override;
    MemHost(const MemHost &) = delete;
    MemHost &operator=(const MemHost &) = delete;

    // ---- The tree, for whoever sets a run up and checks it ---------------
    // Everything removed (open files and directory listings must be closed),
    // the clock back at its start, the current directory the root.
    void reset();
    // Makes the directory and its missing parents.
    void make_dirs(const std::string &path);
    // Writes the whole file, replacing it, making missing parents.
    void put(const std::string &path, const std::string &bytes);
    // The whole file; false when `path` names no ordinary file.
    bool get(const std::string &path, std::string *bytes) const;
    std::string get(const std::string &path) const; // "" when there is none
    bool exists(const std::string &path) const;
    bool is_file(const std::string &path) const;
    bool is_dir(const std::string &path) const;
    // From now on (and after a reset, from the start again) each listing
    // of a directory gives its names in an order drawn from `seed`, not
    // sorted; the same seed, the same orders.
    void shuffle_listings(uint64_t seed);

    // The names in a directory, sorted (ignoring case when the host does;
    // empty when there is none).
    std::vector<std::string> names(const std::string &path) const;
    // Removes a name and everything beneath it.
    void erase(const std::string &path);
    // A file its owner may not write; a directory in which no name may be
    // made, removed or renamed.
    void set_read_only(const std::string &path, bool read_only);
    // Something that is neither file nor directory (a device, a pipe).
    void make_device(const std::string &path);
    // A symbolic link to `target` (from the link's directory unless it
    // begins with '/'), dangling or not.
    void make_link(const std::string &path, const std::string &target);
    void set_current_dir(const std::string &path);
    void set_process_id(long pid) { pid_ = pid; }
    // From now on create_unnamed() answers Invalid, as on a host (or a file
    // system) that makes no unnamed files.
    void refuse_unnamed() { refuse_unnamed_ = true; }

    // Every ordinary file under `path`, by its path from there ("a/b.dat"),
    // with its bytes; directories by their path with a '/' after it and no
    // bytes, devices with a '|', links with a '@' and their target.
    std::map<std::string, std::string> tree(const std::string &path = "/") const;

    // How many changes (files written, cut, made, removed, renamed) and
    // syncs the host has been asked for since its reset.
    long changes() const { return changes_; }
    long syncs() const { return syncs_; }

    // The power fails: everything goes back to its durable state (above).
    void cut_power();
    // The same, but some unsynced changes survive, as `seed` chooses.
    void cut_power(uint64_t seed);

    // ---- host::Host ------------------------------------------------------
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
    host::Status sync_dir(const std::string &path) override;
    host::Status sync_all(const std::vector<std::string> &files,
                          const std::vector<std::string> &dirs) override;

    host::Status sync_open(const std::vector<host::File *> &files) override;

    char separator() const override { return '/'; }
    bool has_drives() const override { return false; }
    bool names_ignore_case() const override { return ignore_case_; }
    long process_id() override { return pid_; }
    void sleep_ms(int ms) override;
    int64_t now() override { return clock_ns_ / 1000000000; }
    // UTC: the host has no time zone.
    void local_time(int64_t t, host::CalendarTime *out) override;

    struct Node;
    struct OpenFile;
    struct Listing;
    struct Pending;
    struct NameChange;
    struct Crossing;

  private:
    // Where a path leads: its directory, and the name in it (empty for the
    // root, or a path that ends at a directory named by "." or "..").
    struct Place {
        std::shared_ptr<Node> dir;
        std::string name;
        std::shared_ptr<Node> node; // what the name holds, null when nothing
    };
    host::Status place(const std::string &path, Place *out) const;
    // open() and open_own(); `hops` counts the links followed so far.
    host::Status open_at(const std::string &path, host::Open mode, bool own, int hops,
                         host::File **out);
    std::shared_ptr<Node> find(const std::string &path) const;
    std::shared_ptr<Node> make_node(int kind);
    void touch(Node &n);
    void changed_dir(Node &dir);
    // Durable state: a change about to be made by the program, a sync, and
    // a change made beside it (durable at once).
    void note_write(Node &file, int64_t at, const void *bytes, size_t n);
    void note_resize(Node &file, int64_t length);
    // Notes an unsynced change of `file`'s bytes for a power cut to drop.
    void note_pending(Node &file, Pending change);
    void note_name(Node &dir, const std::string &name, std::shared_ptr<Node> node, long group = 0);
    void settle_data(Node &file);
    void settle_names(Node &dir);
    void beside_name(Node &dir, const std::string &name, std::shared_ptr<Node> node);
    void beside_data(Node &file);
    void cut(bool some_survive, uint64_t seed);
    void settle_crossing(const Crossing &c, bool other_kept, std::mt19937_64 *chooser);
    bool gone(const host::File *f) const;

    // The order of the names of one listing: by name, or shuffled.
    void order_listing(std::vector<std::string> &names);

    const bool ignore_case_;
    const bool keeps_durable_; // PowerCuts::Possible
    bool shuffled_ = false;
    bool refuse_unnamed_ = false;
    uint64_t shuffle_seed_ = 0, shuffle_state_ = 0;
    std::shared_ptr<Node> root_, cwd_;
    std::vector<Crossing> crossings_; // renames across directories not yet synced in both
    int64_t clock_ns_ = START_SECONDS * 1000000000;
    uint64_t next_id_ = 1;
    long pid_ = 4242;
    long changes_ = 0, syncs_ = 0;
    long open_files_ = 0, open_listings_ = 0;
    long next_group_ = 1;      // pairs the two halves of a rename
    uint64_t power_epoch_ = 0; // handles opened before the last cut are dead
};

} // namespace mh

#endif
