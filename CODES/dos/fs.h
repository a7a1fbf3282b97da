// The MS-DOS file system the two programs were written against, over any
// host: names matched without regard to case in every component, `\` and
// `/` both separators, drives refused where the host has none, listings of
// visible ordinary 8.3 files, read-only files kept from removal, and files
// as buffered streams with DOS text mode (dos/file.h). Written once for
// every host; the host itself is a parameter (host/host.h), so a test can
// put a fault host under it.
//
// Every answer is a host::Status. A lookup answers found (ok), not found
// (Error::NotFound), or the host's error: an error is never "not found".
#ifndef MORV_DOS_FS_H
#define MORV_DOS_FS_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/host.h"

namespace dos {

using host::Status;

class File;

enum class Mode {
    ReadText,   // "rt": missing file fails; CRs dropped, Ctrl-Z ends it
    ReadBin,    // "rb": missing file fails; bytes unchanged
    AppendText, // "at": missing file created; every write at the end, \n -> CR LF
    AppendBin,  // "ab": missing file created; every write at the end (reads allowed)
    AppendBinExclusive, // "ab", and no other program opens it meanwhile where
                        // the host keeps programs apart by share modes
    WriteBin,   // "wb": file created or emptied
    UpdateBin   // "r+b", created when missing: bytes rewritten where they stand
};

// A version of a file: equal stamps are one file, untouched in between.
struct Stamp {
    host::Identity id;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Stamp &o) const
    {
        return id == o.id && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
    bool operator!=(const Stamp &o) const { return !(*this == o); }
};

Stamp stamp_of(const host::Info &info);

// An ordinary file as a listing or lookup gives it.
struct Entry {
    std::string name; // its 8.3 name as the directory holds it; empty when it has none
    std::string host_name; // its name on the host
    int64_t size = 0;
    bool read_only = false;
    Stamp stamp;
};

// Whether an Fs keeps the names of the directories it scanned (see scans_
// below) or scans again at every miss.
enum class Scans { Kept, Fresh };

class Fs {
  public:
    explicit Fs(host::Host &h, Scans scans = Scans::Kept) : host_(h), keep_scans_(scans == Scans::Kept) {}
    Fs(const Fs &) = delete;
    Fs &operator=(const Fs &) = delete;

    host::Host &host() const { return host_; }

    // ---- Paths ---------------------------------------------------------
    static bool is_sep(char c) { return c == '/' || c == '\\'; }
    // The separator that directory prefixes end with.
    char sep() const { return host_.separator(); }
    // A directory prefix (ending with a separator, or empty for the current
    // directory) and a name in it.
    static std::string join(const std::string &dir_prefix, const std::string &name)
    {
        return dir_prefix + name;
    }
    // The directory prefix of a path: up to its last separator.
    static std::string dir_prefix_of(const std::string &path);
    // A path that begins with a drive this host has not.
    bool unresolvable_drive(const std::string &path) const;

    // ---- Files -----------------------------------------------------------
    // Opens `path`; an existing name that differs only in case is used
    // rather than a second one made. Directories and anything but ordinary
    // files: Error::NotFile.
    Status open(const std::string &path, Mode mode, File **out);
    // Opens one of the programs' own files: as open(), but a symbolic link
    // (or other redirection) at the last name is Error::NotFile, followed
    // never, dangling or not, and nothing is made or changed.
    Status open_own(const std::string &path, Mode mode, File **out);
    // A new file, never over an existing one in any case (Error::Exists),
    // nor through a link of that name.
    Status create_new(const std::string &path, File **out);
    // A new hidden file `.<stem><pid>-<n>` in the directory, opened for
    // writing; *name gets its name without the directory. Where the host
    // has a hidden mark it carries it too, until File::reveal().
    Status create_temp(const std::string &dir_prefix, const std::string &stem, File **out,
                       std::string *name);
    // A new hidden file `name` (a dot name, which no DOS name is) in the
    // directory, opened for writing, never over an existing one
    // (Error::Exists). The name is looked up only as given: no scan of the
    // directory for it in another case.
    Status create_hidden(const std::string &dir_prefix, const std::string &name, File **out);

    // ---- Lookups -----------------------------------------------------------
    // An ordinary, visible file with an 8.3 name.
    Status find(const std::string &path, Entry *e);
    // The same, also when its name is no 8.3 name (e->name is then empty).
    Status find_any(const std::string &path, Entry *e);
    // What `path` names, a final symbolic link not followed; *executable
    // (when asked) whether it is a file with an execute bit.
    Status kind(const std::string &path, host::Kind *kind, bool *read_only,
                bool *executable = nullptr);
    // The version of the ordinary file `path` names (NotFound for anything else).
    Status stamp(const std::string &path, Stamp *out);
    // The identity of whatever `path` names (a directory too).
    Status identity(const std::string &path, host::Identity *id);
    // The identity of the directory a prefix names ("" the current one):
    // the same for every spelling of it (case, "./", a link to it).
    // NotFound when it names no directory.
    Status dir_identity(const std::string &dir_prefix, host::Identity *id);
    // Whether the directory `inner` is `outer` or lies beneath it, compared
    // by identity; *within false when either is no existing directory.
    Status dir_within(const std::string &inner, const std::string &outer, bool *within);

    // ---- Listings ----------------------------------------------------------
    // The ordinary visible 8.3 files of a directory that match the DOS
    // wildcard `pattern`, in the order the directory gives.
    Status list(const std::string &dir_prefix, const std::string &pattern,
                std::vector<Entry> *out);
    // The same, one at a time, until `each` answers an error (which ends
    // the listing and is its answer).
    Status each_entry(const std::string &dir_prefix, const std::string &pattern,
                      const std::function<Status(const Entry &)> &each);
    // The names in a directory that begin with `prefix`, hidden ones too.
    Status names_with_prefix(const std::string &dir_prefix, const std::string &prefix,
                             std::vector<std::string> *out);

    // ---- Changes -----------------------------------------------------------
    // Removes a file; a read-only one is kept (Error::Access), as DOS keeps it.
    Status remove(const std::string &path);
    // Renames, replacing a file of that name (matched without regard to case).
    Status rename(const std::string &from, const std::string &to);
    // Renames the file `f` is open on, named `from`, to `to`, replacing a
    // file of that name: through the open file where the host wants it so.
    Status rename_open(File *f, const std::string &from, const std::string &to);
    // Makes durable the names created, renamed and removed in a directory.
    Status sync_dir(const std::string &dir_prefix);
    // Makes durable, together, the data of `files` and the names of
    // `dir_prefixes`.
    Status sync_all(const std::vector<std::string> &files,
                    const std::vector<std::string> &dir_prefixes);

    // ---- What the host says ----------------------------------------------
    std::string describe(const Status &s) const { return host_.describe(s); }

    // The host path of the file that `path` names under DOS rules: each
    // component that exists under another case is replaced by the existing
    // name, one that exists under none is kept as given. An error when the
    // host could not tell (a directory it could not read).
    Status resolve(const std::string &path, std::string *out);

  private:
    Status open_as(const std::string &path, Mode mode, bool own, File **out);
    // What a directory held when it was last scanned, by folded name. Where
    // the host matches names exactly, a name without small letters (as DOS
    // writes names) is not kept: a lookup finds it by asking for that
    // spelling, so a directory of a million DOS names costs no memory.
    struct Scan {
        host::Info dir;
        std::unordered_map<std::string, std::string> by_folded;
    };
    // Whether a scan keeps `name`.
    bool kept_in_scan(const std::string &name) const;
    std::string host_path(const std::string &path) const;
    // Calls `each` with the host's name of the directory and every name in
    // it, until one answers an error.
    Status each_name(const std::string &dir_prefix,
                     const std::function<Status(const std::string &dir, const std::string &name)> &each);
    // `missing_as_given`: the caller has just found the name missing as
    // given, so that is not asked again.
    Status resolve_host(const std::string &host_path, std::string *out,
                        bool missing_as_given = false);
    // What the host knows of `path` (a final link followed or not): asked
    // of the name as given first, and only when that is missing of the
    // name resolved under DOS rules. *real gets the host path asked last.
    Status look_up(const std::string &path, bool follow, std::string *real, host::Info *info);
    Status scan_of(const std::string &dir, const Scan **out);
    // The name `dir` holds for `name` in any case: *out empty when it holds
    // none; *listed whether there is such a directory at all.
    Status held_name(const std::string &dir, const std::string &name, std::string *out,
                     bool *listed = nullptr);
    // `restat` false: the caller changes the directory again at once and
    // notes that change with its new times.
    void note(const std::string &host_path, bool added, bool restat = true);
    void note_rename(const std::string &from, const std::string &to);
    Status dir_of(const std::string &dir_prefix, std::string *out);
    // A new hidden file `name` in the host's directory `dir`.
    Status create_in(const std::string &dir, const std::string &name, File **out);

    host::Host &host_;
    // Directories whose names were scanned. Valid while the directory's
    // identity and its change times are as they were: every name created,
    // renamed or removed in a directory changes them on the file systems a
    // BBS keeps (ext4, XFS, btrfs, tmpfs, NTFS, all with fine times). On one
    // with coarse times (FAT's two seconds) or cached attributes (some
    // network file systems), another program's change inside the same tick
    // may go unseen until the next; this process's own changes are kept
    // here as they are made. It saves a scan of the directory for every
    // new name made in it: the receiver's thousands of files.
    std::unordered_map<std::string, Scan> scans_;
    bool keep_scans_;
    unsigned temp_serial_ = 0;
    long pid_ = -1;
};

} // namespace dos

#endif
