// What the libFuzzer targets share: the trap that turns a broken promise
// into a crash the fuzzer records, the host failure an input chooses, and
// the rules by which a sysop tells what a name names.
#ifndef MORV_FUZZ_SUPPORT_H
#define MORV_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/guard.h"
#include "dos/fs.h"
#include "fault_host.h"
#include "mem_host.h"

namespace fz {

// Prints `what` on standard error and traps, so that libFuzzer keeps the
// input as a crash.
[[noreturn]] void violation(const char *what);
inline void check(bool ok, const char *what)
{
    if (!ok)
        violation(what);
}

// One input's run of a program on the host held in memory. While it lasts,
// violation() shows how the run went: the run log `log_name`, the files on
// the host and `trace`, the operations of the run on the fault host. When
// it ends the host is emptied for the next input.
class ShownRun {
  public:
    ShownRun(mh::MemHost &host, std::string log_name);
    ~ShownRun();
    ShownRun(const ShownRun &) = delete;
    ShownRun &operator=(const ShownRun &) = delete;

    std::string text() const;

    std::vector<fh::Record> trace;

  private:
    mh::MemHost &host_;
    std::string log_name_;
};

// The host failure an input of a program's target chooses with its first
// FAULT_BYTES bytes (the rest is the target's own input):
// - bytes 0-1, little-endian: the operation of the fault host that fails,
//   counted from 1; 0 for none;
// - byte 2: its error, NoSpace, Io or TooBig by its value modulo 3;
// - byte 3: bit 0, a write of 2 bytes or more writes half of them first
//   and the file's next write fails too (a disk that fills); bit 1, every
//   later operation of the kind its bits 2-7 name (modulo the number of
//   kinds, in fh::OpKind's order) fails too.
constexpr size_t FAULT_BYTES = 4;
struct FaultChoice {
    fh::Plan plan; // Action::None when nothing fails
};
// The choice of an input of at least FAULT_BYTES bytes (none for a shorter one).
FaultChoice fault_choice(const unsigned char *d, size_t n);
// What the targets' fault hosts follow: counts only, unless
// MORV_FUZZ_TRACE is set (to see the paths in the trace of a failing
// input, at a tenth of the speed).
fh::Follow follow();
// Whether the fault host failed an operation of the run.
bool failed_any(const fh::FaultHost &h);

// Sends standard output (the programs' console lines) to /dev/null.
void silence_stdout();

// ASCII letters folded to upper case, as DOS compares names.
std::string folded(const std::string &name);

// Little-endian reads of the records' fields.
uint16_t le16(const unsigned char *p);
uint32_t le32(const unsigned char *p);

bool ends_with(const std::string &text, const std::string &tail);

// Whether `path`, looked up as DOS looks names up, names anything; its
// identity in *id when it does: the guard's own look-up.
using ::identity_of;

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
