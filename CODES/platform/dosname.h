// MS-DOS name rules that every host backend shares: 8.3 validity, DOS
// wildcard matching and case folding. Pure functions, no host calls.
#ifndef MORV_DOSNAME_H
#define MORV_DOSNAME_H

// 1 when `name` is a valid 8.3 name: a base of 1 to 8 characters, then
// optionally a dot and an extension of 1 to 3, of characters DOS allows.
int dos_valid_name(const char *name);

// 1 when `name` matches the DOS wildcard `pattern` ("*.*", "*.msg",
// "a?c.txt", a plain name), without regard to case. "*.*" also matches names
// without an extension; a pattern without a dot matches only such names.
int dos_match(const char *pattern, const char *name);

// 1 when `name` is hidden by the host's convention (begins with a dot).
int dos_hidden_name(const char *name);

// 1 when `path` begins with a drive as DOS writes it: a letter and a colon.
int dos_drive_prefix(const char *path);

// ASCII case-insensitive equality of two NUL-terminated names.
int dos_same_name(const char *a, const char *b);

#endif
