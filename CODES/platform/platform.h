// The host layer: the MS-DOS file system, clock and console semantics the
// two programs were written against, provided on today's hosts.
//
// Every function reports its outcome as an integer status: PLAT_OK (0) or one
// of the negative PLAT_E* codes below; "found"/"not found" questions answer
// 1 or 0. Nothing here throws. One implementation file per host family
// (platform_posix.cpp today) fills this interface in.
#ifndef MORV_PLATFORM_H
#define MORV_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum {
    PLAT_OK = 0,
    PLAT_ENOENT = -1,   // no such file or directory
    PLAT_EACCES = -2,   // permission denied, or the file is read-only
    PLAT_ENOSPC = -3,   // no space left on the device
    PLAT_EFBIG = -4,    // file too large for the host or for a limit
    PLAT_EIO = -5,      // input/output error
    PLAT_EEXIST = -6,   // the name is taken
    PLAT_EISDIR = -7,   // the name is a directory or not an ordinary file
    PLAT_EINVAL = -8,   // the request cannot be made of this file or name
    PLAT_EOTHER = -9,   // any other host error
    PLAT_EBUSY = -10    // another holds the lock
};

// Sets the process up for the rest of the layer; call once at start.
// (On POSIX: a write past the file-size limit fails with PLAT_EFBIG
// instead of killing the process.)
void plat_init(void);

// A short English text for a PLAT_E* status, for log lines.
const char *plat_strerror(int status);

// The path separator that directory prefixes end with. Every function of
// this layer that takes a path also takes a backslash, as DOS writes it, for a
// separator, so plat_is_sep() is true for both.
extern const char PLAT_SEP;
bool plat_is_sep(char c);

// ---- Files -----------------------------------------------------------------
struct PlatFile;

enum PlatMode {
    PM_READ_TEXT,   // "rt": missing file fails; CRs dropped, Ctrl-Z ends it
    PM_READ_BIN,    // "rb": missing file fails; bytes unchanged
    PM_APPEND_TEXT, // "at": missing file created; writes at the end, \n -> CR LF
    PM_APPEND_BIN,  // "ab": missing file created; every write at the end as it is
                    // then, whoever else appends (reads allowed)
    PM_WRITE_BIN    // "wb": file created or emptied
};

// Opens `path`, matching every component of it without regard to case (an
// existing name that differs only in case is used rather than creating a
// second one). Returns PLAT_OK and sets *out, or a PLAT_E* status.
// Directories and other non-regular files give PLAT_EISDIR.
int plat_open(const char *path, PlatMode mode, PlatFile **out);

// Reads up to n bytes. Returns the count read (less than n only at the end of
// the file, or at Ctrl-Z in text mode), or a negative PLAT_E* status.
long plat_read(PlatFile *f, void *buf, size_t n);

// Text line read in the manner of fgets: at most size-1 characters, up to and
// including the next line end, then a NUL. Returns 1 when something was read,
// 0 at the end of the file (or on a read error, kept for plat_error()).
int plat_gets(PlatFile *f, char *buf, int size);

// Writes all n bytes (text mode turns each \n into CR LF). Returns PLAT_OK or
// a PLAT_E* status; after a failure the file's error state is set.
int plat_write(PlatFile *f, const void *buf, size_t n);

// printf-style write. Returns PLAT_OK or a PLAT_E* status.
int plat_printf(PlatFile *f, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Pushes buffered output to the host. Returns PLAT_OK or a PLAT_E* status.
int plat_flush(PlatFile *f);

// Flushes and makes the file's data durable on stable storage.
int plat_sync(PlatFile *f);

// The first error the file met, or PLAT_OK.
int plat_error(PlatFile *f);

// Positions a read at byte `offset`. Returns PLAT_OK or a PLAT_E* status.
int plat_seek(PlatFile *f, int64_t offset);

// The file's current size in bytes (after flushing), or a PLAT_E* status.
int64_t plat_size(PlatFile *f);

// Flushes, then cuts the file back to `length` bytes; later appends go to
// the new end. Returns PLAT_OK or a PLAT_E* status.
int plat_truncate(PlatFile *f, int64_t length);

// Flushes and closes. Returns PLAT_OK, or the first error the file met
// (a full disk often shows only here). The handle is gone either way.
int plat_close(PlatFile *f);

// Copies `count` bytes from the read position of `from` to the end of `to`
// in bounded memory, with the host's in-kernel copy where it has one.
struct PlatCopy {
    int64_t copied;  // bytes that reached `to`
    int read_error;  // PLAT_OK, or the status of a failed read of `from`
    int write_error; // PLAT_OK, or the status of a failed write to `to`
};
PlatCopy plat_copy(PlatFile *from, PlatFile *to, int64_t count);

// ---- Names and directories ---------------------------------------------------

// Something that tells two names of one file apart from names of others.
struct PlatIdentity {
    uint64_t a, b;
};

// One version of a file: which file it is, its size, and when its content
// and its directory entry last changed (nanoseconds). Two stamps of a file
// that nobody touched in between are equal; see plat_stamp().
struct PlatStamp {
    PlatIdentity id;
    int64_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
};

// An ordinary file as a listing or lookup gives it.
struct PlatEntry {
    char name[13];     // bare 8.3 name as the directory holds it
    int64_t size;      // bytes
    bool read_only;
    PlatStamp stamp;   // the version listed or looked up
};

// Looks `path` up as an ordinary, visible file (not a directory, not hidden,
// not a device). Returns 1 and fills *entry when found, 0 when not.
// The name must also be a valid 8.3 name to be found.
int plat_find(const char *path, PlatEntry *entry);

// Like plat_find, but also finds a file whose name is not a valid 8.3 name;
// entry->name is then empty and `long_name` receives it (at most size-1).
int plat_find_any(const char *path, PlatEntry *entry, char *long_name, int size);

// Lists the ordinary visible files that match the DOS wildcard `pattern`
// ("*.msg", "*.*", or a plain name) in the directory `dir_prefix` (empty for
// the current directory). The listing is taken whole when it is opened, in
// the order the directory gives; files added or removed later do not change
// it. Returns PLAT_OK and sets *out, or a PLAT_E* status.
struct PlatList;
int plat_list_open(const char *dir_prefix, const char *pattern, PlatList **out);
// Returns 1 and fills *entry with the next file, 0 when none is left.
int plat_list_next(PlatList *list, PlatEntry *entry);
void plat_list_close(PlatList *list);

// Deletes the file. A read-only file is not deleted: PLAT_EACCES.
int plat_remove(const char *path);

// Renames `from` to `to`, replacing a file of that name (matched without
// regard to case). Returns PLAT_OK or a PLAT_E* status.
int plat_rename(const char *from, const char *to);

// Creates a new, empty hidden file in the directory `dir_prefix` under a
// name of its own beginning with `stem`, opened for writing. The name
// (without the directory) goes to name_out (at most size-1 characters).
int plat_create_temp(const char *dir_prefix, const char *stem, PlatFile **out,
                     char *name_out, int size);

// Removes every file in the directory `dir_prefix` whose name begins with
// `name_prefix` (which begins with a dot: hidden files of this system's
// own). Returns how many were removed.
int plat_remove_hidden(const char *dir_prefix, const char *name_prefix);

// Makes durable every file written so far on the file system that holds
// `dir_prefix`, and the directory entries created or removed there.
int plat_sync_dir(const char *dir_prefix);

// Returns 1 and fills *id when `path` names an existing file, 0 when not.
int plat_identity(const char *path, PlatIdentity *id);
bool plat_same_identity(const PlatIdentity &x, const PlatIdentity &y);

// ---- Kinds and new names ------------------------------------------------------

enum PlatKind {
    PK_FILE,      // an ordinary file
    PK_DIRECTORY,
    PK_LINK,      // a symbolic link (not followed)
    PK_OTHER      // a named pipe, a device, a socket
};

// What `path` names, without following a final symbolic link, matched
// without regard to case. PLAT_OK with *kind (and *read_only, true only for
// an ordinary file without write permission); PLAT_ENOENT when nothing has
// that name; another PLAT_E* status when the host cannot tell.
int plat_kind(const char *path, PlatKind *kind, bool *read_only);

// Creates `path` as a new, empty file opened for writing (and reading),
// never over an existing one: PLAT_EEXIST when a file of that name exists
// in any case. Returns PLAT_OK and sets *out, or a PLAT_E* status.
int plat_create_new(const char *path, PlatFile **out);

// ---- Locks and processes ---------------------------------------------------------

// Takes an exclusive lock on the open file `f` without waiting: the advisory
// whole-file lock the network software takes on every file it opens
// (flock on POSIX). PLAT_OK when taken; PLAT_EBUSY when another open of the
// file holds it; another PLAT_E* status when the host cannot lock it. The
// lock lasts until plat_unlock or the file's close.
int plat_try_lock(PlatFile *f);
int plat_unlock(PlatFile *f);

// The identity of the open file `f`, and whether a name in a directory still
// refers to it (false once it was removed). PLAT_OK or a PLAT_E* status.
int plat_file_identity(PlatFile *f, PlatIdentity *id, bool *linked);

// The names in the directory `dir_prefix` that begin with `prefix`, hidden
// ones included, whatever they are. PLAT_OK (and `out` filled) or a status.
int plat_names_with_prefix(const char *dir_prefix, const char *prefix,
                           std::vector<std::string> &out);

// This process's number, as the host counts processes.
long plat_process_id(void);

// Waits about `ms` milliseconds.
void plat_sleep_ms(int ms);

// ---- Versions of files, drives and directory trees ------------------------------
// What a program needs to delete nothing that changed behind its back, and to
// refuse paths and directories it cannot mean.

// Returns 1 and fills *out with the version of the file that `path` names
// now, 0 when there is none (missing, or not an ordinary file).
int plat_stamp(const char *path, PlatStamp *out);
// The version of an open file as it is now. PLAT_OK or a PLAT_E* status.
int plat_stamp_open(PlatFile *f, PlatStamp *out);
// True when both stamps are of one file in one version. A write shows as
// another size or time; a file renamed over the name as another identity.
bool plat_same_stamp(const PlatStamp &x, const PlatStamp &y);

// True when the host has drive letters: a path that begins with one ("C:")
// can be resolved only there. (POSIX hosts have none.)
bool plat_has_drives(void);

// 1 when the directory `inner` is the directory `outer` or lies anywhere
// beneath it, compared by identity (links and other spellings of the same
// directory count as it); 0 when not, or when either is not an existing
// directory. Both are directory prefixes ("" for the current directory).
int plat_dir_within(const char *inner, const char *outer);

// ---- Clock -----------------------------------------------------------------

struct PlatTime {
    int year;    // e.g. 2026
    int month;   // 1-12
    int mday;    // 1-31
    int wday;    // 0 = Sunday
    int hour, min, sec;
};

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t plat_now(void);
// Local time of `t` in the host's time zone (TZ as the host reads it).
void plat_local_time(int64_t t, PlatTime *out);

#endif
