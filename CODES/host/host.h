// The host: what the two programs need of the operating system, in bytes
// and names only. Everything MS-DOS about them (8.3 names, names matched
// without regard to case, hidden files, wildcards, text mode) is written
// once above this, in CODES/dos; one file per operating system fills this
// interface in (host_posix.cpp, host_windows.cpp), and the build picks it.
//
// Paths given to a Host are the host's own: relative to the current
// directory or absolute, with the host's separator, already resolved to
// the names that exist. Every call answers with a Status; nothing throws.
// "Not found" is an answer of its own (Error::NotFound), never folded into
// another failure, and every other failure keeps the host's own error
// number for the log line.
#ifndef MORV_HOST_HOST_H
#define MORV_HOST_HOST_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

enum class Error {
    None,
    NotFound, // no such file or directory
    Access,   // permission denied, or read-only
    NoSpace,  // the device is full, or a quota is reached
    TooBig,   // larger than the host or a limit allows
    Io,       // an input/output error
    Exists,   // the name is taken
    NotFile,  // a directory, or anything but an ordinary file, where a file is meant
    Invalid,  // a request that cannot be made of this file or name
    Busy,     // another holds the lock
    Other     // anything else the host reports
};

struct [[nodiscard]] Status {
    Error error = Error::None;
    int code = 0; // the host's own error number; 0 when the layer itself says it

    bool ok() const { return error == Error::None; }
    bool not_found() const { return error == Error::NotFound; }
    static Status of(Error e, int code = 0) { return Status{e, code}; }
};

// A short English text for a status, for log lines ("disk full").
const char *error_text(Error e);

enum class Kind { File, Directory, Link, Other };

// Something that tells two names of one file apart from names of others.
struct Identity {
    uint64_t a = 0, b = 0;
    bool operator==(const Identity &o) const { return a == o.a && b == o.b; }
    bool operator!=(const Identity &o) const { return !(*this == o); }
};

// What the host knows of a file.
struct Info {
    Kind kind = Kind::Other;
    int64_t size = 0;
    bool read_only = false;  // an ordinary file its owner may not write
    bool executable = false; // an ordinary file with an execute bit (POSIX)
    bool hidden = false;     // hidden or system by the host's own marks (not by name)
    Identity id;
    uint64_t links = 0;   // names that refer to it; 0 once removed
    int64_t mtime_ns = 0; // last change of its data
    int64_t ctime_ns = 0; // last change of its data or of what the host keeps of it
};

// A moment as a calendar and a clock read it, in whatever zone was asked.
struct CalendarTime {
    int year;  // e.g. 2026
    int month; // 1-12
    int mday;  // 1-31
    int wday;  // 0 = Sunday
    int hour, min, sec;
};

// `t` (seconds since 1970) as the calendar and clock read it in UTC, worked
// out here so that it is the same on every host and in every time zone.
CalendarTime utc_time(int64_t t);

enum class Open {
    Read,           // an existing file, for reading
    Append,         // created when missing; every write lands at the end as it is
                    // then, whoever else appends; reads allowed
    Truncate,       // created, or emptied; for writing
    CreateNew,      // created, never over an existing file (Exists when the name is
                    // taken); for writing and reading
    Update,         // created when missing, never emptied; reads and writes where
                    // the position is
    AppendExclusive // as Append, and no other program opens the file until
                    // it is closed where the host keeps programs apart by
                    // share modes (Windows: Busy when another has it open);
                    // elsewhere as Append, and lock() keeps them apart
};

// An open file of the host; what it holds is the backend's own.
class File {
  public:
    virtual ~File() = default;
};

// A directory being listed.
class Dir {
  public:
    virtual ~Dir() = default;
};

// Sees the bytes of a copy as they pass.
using CopyWatch = std::function<void(const void *data, size_t n)>;

class Host {
  public:
    virtual ~Host() = default;

    // ---- Files ---------------------------------------------------------
    // Opens an ordinary file. A directory, a named pipe, a device: NotFile,
    // and opening one never blocks.
    virtual Status open(const std::string &path, Open mode, File **out) = 0;
    // Opens one of the programs' own files (a listing, a record, a log, a
    // file set aside) as open() does, but never through a symbolic link or
    // any other redirection the host keeps at the last name (Windows: a
    // reparse point): one there, dangling or not, is NotFile, and nothing
    // is made, changed or followed. What opens is an ordinary file that
    // lies where the path says. Opened to be emptied or rewritten in place
    // (Truncate, Update), a file with another name too (a hard link) is
    // NotFile as well, before a byte of it changes.
    virtual Status open_own(const std::string &path, Open mode, File **out) = 0;
    // Reads until `n` bytes or the end of the file; *got tells how many.
    // A short read is the end of the file, not an error.
    virtual Status read(File *f, void *buf, size_t n, size_t *got) = 0;
    // Writes all `n` bytes, at the position (at the end in Append mode).
    virtual Status write(File *f, const void *buf, size_t n) = 0;
    virtual Status seek(File *f, int64_t offset) = 0;
    virtual Status info(File *f, Info *out) = 0;
    // Cuts the file back (or extends it) to `length`; the position follows.
    virtual Status truncate(File *f, int64_t length) = 0;
    // Makes the file's data durable on stable storage.
    virtual Status sync(File *f) = 0;
    // An exclusive lock on the whole file without waiting: the advisory lock
    // the network software takes on the files it opens. Busy when another
    // open of the file holds it. It goes with unlock() or the close.
    virtual Status lock(File *f) = 0;
    virtual Status unlock(File *f) = 0;
    // Closes; the handle is gone either way.
    virtual Status close(File *f) = 0;
    // Sets or clears the host's own hidden mark on the file, where the host
    // has one (Windows); elsewhere nothing, since names beginning with a
    // dot are what hides a file there.
    virtual Status set_hidden(File *f, bool hidden);
    // Copies `n` bytes from the position of `from` to `to`, in bounded
    // memory; *copied tells how many reached `to`, *read_side whether a
    // failure (or an end of `from` before `n`) is the reading side's. The
    // backend may do it in the kernel; this one goes through a buffer. With
    // `watch`, every byte read passes through it, in order, before it is
    // written: such a copy always goes through a buffer.
    virtual Status copy(File *from, File *to, int64_t n, int64_t *copied, bool *read_side,
                        const CopyWatch *watch = nullptr);
    // Writes all `n` bytes at `offset` of a file opened in an Append mode,
    // within what it holds (bytes already appended are changed in place);
    // later writes still go to the end. Invalid where the host cannot (by
    // default).
    virtual Status write_at(File *f, int64_t offset, const void *buf, size_t n);

    // Makes an ordinary file with no name yet in the directory `dir`, for
    // writing and reading: no listing shows it and no name opens it, and
    // its close, the program's end or a power cut takes it unless
    // link_unnamed() named it first. Invalid where the host, or the file
    // system that holds `dir`, makes no such file (by default; Windows):
    // the caller then writes under a hidden name of its own and renames.
    virtual Status create_unnamed(const std::string &dir, File **out);
    // Gives the unnamed file `f` the name `to` in the directory it was made
    // in, never over a file of that name (Exists when the name is taken:
    // the caller renames over it instead). From then on it is an ordinary
    // file that stays after its close. Until sync_dir() of the directory a
    // power cut may take the name (and the file with it); its bytes are
    // durable as sync(f) made them. Invalid for a file with a name.
    virtual Status link_unnamed(File *f, const std::string &to);

    // ---- Names ---------------------------------------------------------
    // What `path` names; a final symbolic link is followed when `follow`.
    virtual Status info(const std::string &path, bool follow, Info *out) = 0;
    // The names in a directory ("." and ".." left out), one at a time.
    virtual Status open_dir(const std::string &path, Dir **out) = 0;
    // Sets *name to the next name, or *end when there is none.
    virtual Status next_name(Dir *d, std::string *name, bool *end) = 0;
    virtual void close_dir(Dir *d) = 0;
    // Removes a name (not a directory).
    virtual Status remove(const std::string &path) = 0;
    // Renames, replacing a file of the new name. Until sync_dir() of its
    // directory, a power cut may undo it; across two directories it is
    // durable only once both are synced (before that the file may stand
    // under either name or both).
    virtual Status rename(const std::string &from, const std::string &to) = 0;
    // Renames the file that `f` is open on, under the name `from`, to `to`,
    // replacing a file of that name as rename() does.
    // A host whose open files keep others from renaming them (Windows, for
    // a file opened sharing nothing) renames it through `f`; by default it
    // is rename(from, to).
    virtual Status rename_open(File *f, const std::string &from, const std::string &to);
    // Makes durable the names created, renamed and removed in a directory.
    virtual Status sync_dir(const std::string &path) = 0;
    // Makes durable, together, the data of `files` and the names in `dirs`:
    // what sync() and sync_dir() of each do. A file no longer there is
    // passed over: whoever removed it took what it held (the network
    // software takes packet files whole). A backend may keep the promise
    // with a cheaper call when many are pending; this one syncs each.
    virtual Status sync_all(const std::vector<std::string> &files,
                            const std::vector<std::string> &dirs);

    // Makes durable, together, the data of the open `files`: what sync() of
    // each does, for files that may have no name to pass to sync_all(). A
    // backend may keep the promise with a cheaper call when many are
    // pending; this one syncs each.
    virtual Status sync_open(const std::vector<File *> &files);

    // ---- Paths, process, clock ------------------------------------------
    virtual char separator() const = 0;
    // Whether paths may begin with a drive ("C:").
    virtual bool has_drives() const = 0;
    // Whether the host itself finds a name in any case (Windows): then a
    // name that opens is not yet the name as the directory holds it.
    virtual bool names_ignore_case() const { return false; }
    virtual long process_id() = 0;
    virtual void sleep_ms(int ms) = 0;
    // Seconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t now() = 0;
    // The local time of `t` in the host's time zone.
    virtual void local_time(int64_t t, CalendarTime *out) = 0;
    // The host's own words for a status, for log lines: error_text() of its
    // error, and the host's message for its code where it adds something.
    virtual std::string describe(const Status &s);
};

// The host this program runs on.
Host &system_host();

// Sets the process up for the host (on POSIX: a write past the file-size
// limit fails with TooBig, and one to a closed pipe with an error, instead
// of killing the process; on Windows: errors come back to the program
// instead of as dialog boxes nobody answers). Once, at start.
void prepare_process();

} // namespace host

#endif
