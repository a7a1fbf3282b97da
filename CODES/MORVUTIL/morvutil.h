// morvutil: the sysop's tool beside the two programs. Each subcommand
// looks at the setup or at a packet file and changes nothing, but for
// `queue`, which puts one file into the spool for the sender, and
// `recover`, which takes back the packets of a set-aside file.
#ifndef MORV_MORVUTIL_H
#define MORV_MORVUTIL_H

#include <string>
#include <vector>

#include "common/numbers.h" // zero_padded, for the reports
#include "host/host.h"

// The tool's exit statuses, the same for every subcommand.
enum class UtilResult {
    Ok = 0,        // sound, or done
    Faults = 1,    // check: the setup has faults; dump: a packet file is damaged;
                   // queue: refused (nothing was written); recover: refused, or
                   // some packet not recovered
    Usage = 2,     // an unknown subcommand, option or argument
    HostError = 3, // the host failed: a file could not be read or written, or
                   // (queue, recover) the sender's lock could not be taken
    Busy = 4       // queue: a sender's run kept it out (nothing is queued);
                   // recover: a sender's run or the network software kept
                   // p59.net (nothing is appended)
};

int exit_status(UtilResult r);

using Args = std::vector<std::string>;

// Says on standard error what is wrong with a subcommand's command line,
// then its usage text; the Usage result.
UtilResult usage_error(const char *sub, const std::string &what, const char *usage);

// "morvutil SUB: WHY - NOTHING" on the console, NOTHING saying what was
// not done ("nothing queued"); the Faults result.
[[nodiscard]] UtilResult refused(const char *sub, const std::string &why, const char *nothing);
// "morvutil SUB: WHAT: ERROR - NOTHING", ERROR the host's reason; the
// HostError result.
[[nodiscard]] UtilResult host_failed(const char *sub, const std::string &what,
                                     const std::string &error, const char *nothing);

UtilResult util_check(host::Host &h, const Args &args);
UtilResult util_dump(host::Host &h, const Args &args);
UtilResult util_queue(host::Host &h, const Args &args);
UtilResult util_recover(host::Host &h, const Args &args);

// A report's column: `text` padded with blanks to `width` (never cut).
std::string column(const std::string &text, size_t width);

// The whole command line.
UtilResult morvutil_main(host::Host &h, int argc, const char *const argv[]);

#endif
