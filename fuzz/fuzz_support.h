// What the libFuzzer targets share besides the file helpers of the tests'
// support (files.h): a scratch directory made once per process, and the trap that turns a broken promise into
// a crash the fuzzer records.
#ifndef MORV_FUZZ_SUPPORT_H
#define MORV_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fz {

// Prints `what` on standard error and traps, so that libFuzzer keeps the
// input as a crash.
[[noreturn]] void violation(const char *what);
inline void check(bool ok, const char *what)
{
    if (!ok)
        violation(what);
}

// Sends standard output (the programs' console lines) to /dev/null.
void silence_stdout();

// A fresh directory for this process, removed at exit. It is made under
// $FUZZ_SCRATCH when set, else /dev/shm (a RAM file system: the runs sync
// their files, which would otherwise flush a real disk), else $TMPDIR or /tmp.
// The process changes into it. Returns its absolute path.
std::string make_scratch(const char *tag);

// ASCII letters folded to upper case, as DOS compares names.
std::string folded(const std::string &name);

// Little-endian reads of the records' fields.
uint16_t le16(const unsigned char *p);
uint32_t le32(const unsigned char *p);

bool ends_with(const std::string &text, const std::string &tail);

// `n` bytes read as a DOS text file (CRs dropped, Ctrl-Z ends it), cut into
// the pieces one 59-character line read each gives.
std::vector<std::string> text_pieces(const unsigned char *d, size_t n);

// True when a bare name names no file, on any system of the league: empty,
// beginning with a dot, holding a control character or one of <>:"|?*/\,
// ending with a dot or a blank, or a device's name (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9, CONIN$, CONOUT$ in any case, before any extension, blanks
// before the extension's dot dropped).
bool names_no_file(const std::string &bare);

// The first directory of `dirs` (after a drive "C:", between '/' and '\')
// that names no directory: a device's name, or holding a control character
// or one of <>:"|?*. Empty when there is none.
std::string directory_naming_none(const std::string &dirs);

// A path of a file that names none: its bare name (after the last '/', '\'
// or ':') names no file, or one of its directories names no directory.
bool path_names_no_file(const std::string &path);

} // namespace fz

#endif
