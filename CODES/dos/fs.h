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
#include <memory>
#include <string>
#include <vector>

#include "dos/resolver.h"
#include "host/host.h"

namespace dos {

using host::Status;

class File;

enum class Mode {
    ReadText,           // "rt": missing file fails; CRs dropped, Ctrl-Z ends it
    ReadBin,            // "rb": missing file fails; bytes unchanged
    AppendText,         // "at": missing file created; every write at the end, \n -> CR LF
    AppendBin,          // "ab": missing file created; every write at the end (reads allowed)
    AppendBinExclusive, // "ab", and no other program opens it meanwhile where
                        // the host keeps programs apart by share modes
    WriteBin,           // "wb": file created or emptied
    UpdateBin           // "r+b", created when missing: bytes rewritten where they stand
};

// What a mode asks of the host and of the stream over it.
struct ModeTraits {
    host::Open open;
    bool text;    // DOS text mode: CR LF line ends, Ctrl-Z ends a read
    bool writing; // the buffer holds output
};
const ModeTraits &traits_of(Mode mode);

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
    std::string name;      // its 8.3 name as the directory holds it; empty when it has none
    std::string host_name; // its name on the host
    int64_t size = 0;
    bool read_only = false;
    Stamp stamp;
};

// What a lookup (Fs::stat) accepts; anything else is Error::NotFound.
enum class Accept {
    Anything,     // whatever the name names: a directory, a device, a link
    OrdinaryFile, // an ordinary file
    VisibleFile,  // an ordinary file hidden neither by name nor by mark
    DosFile       // a visible file with an 8.3 name
};

// Whether a lookup follows a symbolic link at the last name.
enum class Links { Follow, Stop };

// What a lookup found.
struct Found {
    std::string host_path; // the host path asked last
    host::Info info;
    // VisibleFile and DosFile: the file with its name as the directory
    // holds it (entry.name empty when it is no 8.3 name).
    Entry entry;
};

// Whose file an open is for: anybody's (a link followed), or one of the
// programs' own (see Fs::open_own).
enum class Whose { Anybody, Own };

// How Fs::open_locked found a file.
enum class Hold {
    Held,     // open, locked, and the name still names it
    Busy,     // another program has it open (share modes) or locked
    Gone,     // between the open and the lock the name went to another file, or none
    Unguarded // open but not locked: the host would not lock it (a file
              // system without locks); lock_error says why
};

struct Locked {
    Hold hold = Hold::Busy;
    std::unique_ptr<File> file; // Held and Unguarded: the open file
    host::Identity id;          // Held: the file's identity
    Status lock_error;          // Unguarded: the lock's failure
    // Whether the open went: an error that comes with it set came after the
    // lock, the host unable to tell which file the name now holds.
    bool opened = false;
};

class Fs {
  public:
    explicit Fs(host::Host &h, Scans scans = Scans::Kept) : host_(h), names_(h, scans) {}
    Fs(const Fs &) = delete;
    Fs &operator=(const Fs &) = delete;

    host::Host &host() const { return host_; }

    // ---- Paths ---------------------------------------------------------
    static bool is_sep(char c) { return c == '/' || c == '\\'; }
    // The separator that directory prefixes end with.
    char sep() const { return host_.separator(); }
    // A directory prefix (ending with a separator, or empty for the current
    // directory) and a name in it: the two written one after the other.
    static std::string concat(const std::string &dir_prefix, const std::string &name)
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
    Status open(const std::string &path, Mode mode, std::unique_ptr<File> *out);
    // Opens one of the programs' own files: as open(), but a symbolic link
    // (or other redirection) at the last name is Error::NotFile, followed
    // never, dangling or not, and nothing is made or changed.
    Status open_own(const std::string &path, Mode mode, std::unique_ptr<File> *out);
    // A new file, never over an existing one in any case (Error::Exists),
    // nor through a link of that name.
    Status create_new(const std::string &path, std::unique_ptr<File> *out);
    // A new hidden file `.<stem><pid>-<n>` in the directory, opened for
    // writing; *name gets its name without the directory. Where the host
    // has a hidden mark it carries it too, until File::reveal().
    Status create_temp(const std::string &dir_prefix, const std::string &stem,
                       std::unique_ptr<File> *out, std::string *name);
    // A new file with no name in the directory, opened for writing, gone
    // at its close unless link_unnamed() named it; Invalid where the host
    // makes none (see host::Host::create_unnamed).
    Status create_unnamed(const std::string &dir_prefix, std::unique_ptr<File> *out);
    // A new hidden file `name` (a dot name, which no DOS name is) in the
    // directory, opened for writing, never over an existing one
    // (Error::Exists). The name is looked up only as given: no scan of the
    // directory for it in another case.
    Status create_hidden(const std::string &dir_prefix, const std::string &name,
                         std::unique_ptr<File> *out);
    // Opens `path` (as open() or open_own()) and takes its lock without
    // waiting; out->hold says how it went (see Hold). The answer is an
    // error when the open failed for another reason than Busy (NotFound
    // among them), or the host could not tell which file the name now
    // holds; out->file is then empty.
    Status open_locked(const std::string &path, Mode mode, Whose whose, Locked *out);

    // ---- Lookups -----------------------------------------------------------
    // What `path` names, when it is what `accept` takes (NotFound when it
    // is not), asked of the name as given and, only when that is missing,
    // of the name resolved under DOS rules.
    Status stat(const std::string &path, Accept accept, Links links, Found *out);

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
    Status list(const std::string &dir_prefix, const std::string &pattern, std::vector<Entry> *out);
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
    // The same for the file that a lookup with Links::Stop just found, which
    // is not asked for again: between a lookup and the removal the file may
    // change either way.
    Status remove(const Found &found);
    // Renames, replacing a file of that name (matched without regard to case).
    Status rename(const std::string &from, const std::string &to);
    // Renames the file `f` is open on, named `from`, to `to`, replacing a
    // file of that name: through the open file where the host wants it so.
    Status rename_open(File *f, const std::string &from, const std::string &to);
    // Names the unnamed file `f` `to`, never over a file of that name in
    // any case (Error::Exists).
    Status link_unnamed(File *f, const std::string &to);
    // Takes the names of the directory as this process last saw and made
    // them, without asking its times at each lookup, until the next call
    // (see Resolver::check_once): for a run of lookups and links in one
    // directory, checked for other programs' changes at each call.
    void check_dir_once(const std::string &dir_prefix);
    // Makes durable the names created, renamed and removed in a directory.
    Status sync_dir(const std::string &dir_prefix);
    // Flushes the open files and makes their data durable, together.
    Status sync_open(const std::vector<File *> &files);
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
    Status resolve(const std::string &path, std::string *out)
    {
        return names_.resolve(host_path(path), out);
    }

  private:
    Status open_as(const std::string &path, Mode mode, bool own, std::unique_ptr<File> *out);
    Status open_for_writing(const std::string &path, host::Open how, bool own, std::string *real,
                            host::File **f);
    Status host_open(const std::string &real, host::Open how, bool own, host::File **f);
    std::string host_path(const std::string &path) const;
    // A directory prefix as a host path, without its last separator.
    std::string host_dir(const std::string &dir_prefix) const;
    // Calls `attempt` with the host path of `path` as given and, when that
    // answers NotFound, once more with the path resolved under DOS rules
    // if that differs. *real gets the host path tried last.
    template <typename Attempt> Status
    as_given_then_resolved(const std::string &path, std::string *real, const Attempt &attempt);
    // Fills the entry of a visible file: its name as the directory holds it.
    Status visible_entry(Accept accept, Found *out);
    Status entry_of(const std::string &path, Accept accept, Entry *e)
    {
        Found found;
        Status s = stat(path, accept, Links::Follow, &found);
        if (s.ok())
            *e = std::move(found.entry);
        return s;
    }
    // Whether the open `f` is still the file the name `path` holds.
    Status still_named(File &f, const std::string &path, bool *same, host::Identity *id);
    // Calls `each` with the host's name of the directory and every name in
    // it, until one answers an error.
    Status
    each_name(const std::string &dir_prefix,
              const std::function<Status(const std::string &dir, const std::string &name)> &each);
    Status dir_of(const std::string &dir_prefix, std::string *out);
    // What the host says of the directory a prefix names.
    Status dir_info(const std::string &dir_prefix, std::string *dir, host::Info *info);
    // A new hidden file `name` in the host's directory `dir`.
    Status create_in(const std::string &dir, const std::string &name, std::unique_ptr<File> *out);

    host::Host &host_;
    Resolver names_;
    unsigned temp_serial_ = 0;
    long pid_ = -1;
};

} // namespace dos

#endif
