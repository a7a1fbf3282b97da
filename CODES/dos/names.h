// MS-DOS name rules: 8.3 validity, wildcards, hidden names, drives, case
// folding, and the names that name no file or directory on any system of
// the league. Pure functions, no host calls.
#ifndef MORV_DOS_NAMES_H
#define MORV_DOS_NAMES_H

#include <string>

namespace dos {

// A valid 8.3 name: a base of 1 to 8 characters, then optionally a dot and
// an extension of 1 to 3, of characters DOS allows.
bool valid_name(const char *name);

// Whether `name` matches the DOS wildcard `pattern` ("*.*", "*.msg",
// "a?c.txt", a plain name), without regard to case. "*.*" also matches names
// without an extension; a pattern without a dot matches only such names.
bool match(const char *pattern, const char *name);

// Hidden by the host's convention of names (it begins with a dot).
bool hidden_name(const char *name);

// `path` begins with a drive as DOS writes it: a letter and a colon.
bool drive_prefix(const char *path);

// Equal as DOS compares names: ASCII letters without regard to case.
bool same_name(const char *a, const char *b);

// `name` with its ASCII letters in upper case, as DOS compares names.
std::string folded(const std::string &name);

// The bare name of a path: what follows its last '/', '\' or ':'.
const char *bare_name(const char *path);

// The path that DOS and Windows open for `path`: the blanks and dots that
// end its bare name dropped ("spool/A.DAT. ." opens spool/A.DAT), and one
// dot that ends a directory's name ("spool./A.DAT"), as Windows drops them
// before it looks a path up; names of dots alone ("..") stay. Everything
// else as given.
std::string opened_path(const char *path);

// Whether the bare name `bare` names no file. A league file travels between
// systems, so a name that one of them cannot hold is refused on all alike:
// it is empty; it begins with a dot (".", "..", hidden names, the receiver's
// own temporary files); it holds a control character (0x00 to 0x1F, 0x7F)
// or one of < > : " | ? * / \; it ends with a dot or a blank (Windows drops
// them, and the name would be another); or it is a device name (below).
bool names_no_file(const char *bare);

// Whether one component of a directory path names no directory: it is a
// device name, or it holds a control character or one of < > : " | ? *.
// An empty component (a run of separators), "." and ".." name one.
bool names_no_directory(const std::string &component);

// The first component of the directory path `dirs` (separated by '/' or
// '\', after a drive prefix "C:") that names no directory; empty when every
// one names one.
std::string directory_naming_none(const std::string &dirs);

// Whether the path of a file, `path`, names no file: its bare name (see
// bare_name) names no file, or a directory before it names no directory.
bool path_names_no_file(const char *path);

// Whether `name` is a device name: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to
// LPT9, CONIN$ or CONOUT$, in any case, alone or with any extension
// ("con.txt", "Com1.DAT", "nul."), blanks before the extension's dot counting
// for nothing ("CON .txt"), as Windows reads it.
bool device_name(const std::string &name);

} // namespace dos

#endif
