// MS-DOS name rules: 8.3 validity, wildcards, hidden names, drives and
// case folding. Pure functions, no host calls.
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

} // namespace dos

#endif
