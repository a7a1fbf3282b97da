// The sender: turns the game's queued files into packets for the network.
#ifndef MORV_MORVSND_H
#define MORV_MORVSND_H

#include <cstdint>
#include <string>
#include <vector>

#include "MORVSND/spoollist.h"
#include "MORVSND/sweep.h"
#include "common/config.h"
#include "common/durable.h"
#include "common/logtext.h"
#include "common/message_header.h"
#include "common/packet_file.h"
#include "common/records.h"
#include "common/routing.h"
#include "common/runlog.h"
#include "common/spool_check.h"
#include "dos/fs.h"

// Results of a run.
enum class SndResult {
    Ok = 0,
    NoConfig = -1,    // morvsnd.cfg cannot be opened or read
    BadConfig = -2,   // line 2 of morvsnd.cfg is invalid
    NoHeader = -3,    // a listed header file cannot be opened or read
    HostError = -4,   // the run went through, but a packet could not be written
                      // (the host failed, or the network software kept it busy):
                      // its header is kept; or a file could not be deleted
    Refused = -5,     // morvsnd.cfg cannot be meant as it stands: nothing is sent,
                      // kept or swept
    NoLog = -6,       // the run log cannot be opened, locked or written
    BadArgument = -7, // an argument the sender does not take: nothing is touched
    Busy = -8,        // another sender runs in this main directory: nothing is touched
    NoDelete = -9     // files cannot be deleted from the spool directory: nothing is
                      // sent, kept or swept
};

// The process exit status of a result: its low byte.
int exit_status(SndResult r);

// What the packet writer did with the file that one message header names.
struct SendOutcome {
    bool written = false;
    dos::Stamp carried = {};  // the version of the file that the packet holds, when written
    std::string why;          // why no packet was written, as the console says it
    bool host_failed = false; // the host failed (or kept the file busy): said above
};

// What lives through one run of the sender and the parts of it that the
// sweep, the alias search and morvutil share.
struct Sender {
    explicit Sender(host::Host &h);
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    dos::Fs fs;
    RunLog log;
    std::string spool_dir;           // line 2 of morvsnd.cfg
    std::string net_dirs[NET_COUNT]; // lines 3-12: the network directories
    PacketFiles packet_files;
    // The packet files (and new names) to make durable before headers go.
    Durable unsynced;
    // Whether each network is connected (its callout.net there), as the
    // run first looked it up: one route for all of the run's headers.
    enum class Connected { Unknown, Yes, No };
    Connected connected[NET_COUNT] = {};
    // What the run's console says. With --quiet only what needs a look
    // goes there: failures, kept headers and the summary.
    bool quiet = false;
    // Whether each packet's file record carries the checksum of what it
    // carries (else its reserved bytes stay zero: --no-checksum).
    bool checksum = true;
    bool told = false; // a line that needs a look went to the console
    std::string text(const host::Status &s) const { return fs.describe(s); }
    // Writes `line` to the console and to the run log: what did not go
    // shows on both.
    void tell_both(const std::string &line);
    // Writes `line` to the console unless the run is quiet: what went.
    void progress(const std::string &line) const;
    // The reason of a failure that the host gave, on a line of its own
    // after the line that names the failure.
    std::string reason(const host::Status &st) const { return reason_line(text(st)) + "\n"; }
};

// Appends one packet carrying the file that `header` names, from the
// sending system `header.orgNode`, to its destination's packet file.
[[nodiscard]] SendOutcome morvout(Sender &s, const fidomsg &header);

// How a run was asked to go: its command line's options.
struct SndOptions {
    bool quiet = false;   // --quiet
    bool checksum = true; // false for --no-checksum
};

// The whole run, on the host `h`; `quiet` for --quiet.
SndResult morvsnd_run(host::Host &h, bool quiet = false);
SndResult morvsnd_run(host::Host &h, const SndOptions &options);

// The program: its command line, then the run when it has no arguments.
SndResult morvsnd_main(host::Host &h, int argc, const char *const argv[]);

#endif
