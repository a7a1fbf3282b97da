// The sender: turns the game's queued files into packets for the network.
#ifndef MORV_MORVSND_H
#define MORV_MORVSND_H

#include <cstdint>
#include <string>
#include <vector>

#include "MORVSND/outbound.h"
#include "MORVSND/spoollist.h"
#include "MORVSND/sweep.h"
#include "common/config.h"
#include "common/durable.h"
#include "common/records.h"
#include "common/logtext.h"
#include "common/runlog.h"
#include "dos/fs.h"

// Results of a run.
enum class SndResult {
    Ok = 0,
    NoConfig = -1,   // morvsnd.cfg cannot be opened or read
    BadConfig = -2,  // line 2 of morvsnd.cfg is invalid
    NoHeader = -3,   // a listed header file cannot be opened or read
    HostError = -4,  // the run went through, but a packet could not be written
                     // (the host failed, or the network software kept it busy):
                     // its header is kept; or a file could not be deleted
    Refused = -5,    // morvsnd.cfg cannot be meant as it stands: nothing is sent,
                     // kept or swept
    NoLog = -6,      // the run log cannot be opened, locked or written
    BadArgument = -7, // an argument the sender does not take: nothing is touched
    Busy = -8,       // another sender runs in this main directory: nothing is touched
    NoDelete = -9    // files cannot be deleted from the spool directory: nothing is
                     // sent, kept or swept
};

// The process exit status of a result: its low byte.
int exit_status(SndResult r);

// What the packet writer did with the file that one message header names.
struct SendOutcome {
    bool written = false;
    dos::Stamp carried = {}; // the version of the file that the packet holds, when written
    std::string why;         // why no packet was written, as the console says it
};

// A message header file (*.msg) as read.
struct HeaderRead {
    bool opened = false; // false when it could not be opened (the status says why)
    fidomsg header = {}; // its first 190 bytes, zeros where the file is shorter
    size_t got = 0;      // how many of them it held
    dos::Stamp stamp;    // the version of the file that was read
};
[[nodiscard]] host::Status read_message_header(dos::Fs &fs, const std::string &path, HeaderRead *out);

// The same, in the form the sweep and morvutil's checks call.
host::Status read_header_file(dos::Fs &fs, const std::string &path, fidomsg &m, size_t *got,
                              dos::Stamp *stamp, bool *opened);

// True when `got` bytes read into `m` are a whole header: all 190 of them,
// with a subject that ends inside its field.
bool whole_header(const fidomsg &m, size_t got);

// What a header's subject names. The packet writer and the sweep both ask
// here, so that the file a header sends and the file it keeps from the
// sweep are one: the subject is looked up as DOS and Windows open it, the
// blanks and dots that end its name dropped (dos::opened_path).
enum class Named {
    File,    // an ordinary visible file, in `file`
    NoDrive, // a drive this host has not
    NoFile,  // a name no system of the league can hold: not put to the host
    Missing, // there is no such file
    Failed   // the host could not tell (the status says why)
};
struct Subject {
    std::string path; // the subject as it is opened
    std::string bare; // the bare name of `path`
    dos::Entry file;  // what it names (Named::File)
};
Named look_up_subject(dos::Fs &fs, const char *subject, Subject *out, host::Status *error);

constexpr char SENDER_LOG_NAME[] = "morvsnd.log";
constexpr char CALLOUT_FILE_NAME[] = "callout.net";
// The same names, for the users that splice them into literals.
#define SENDER_LOG_FILE "morvsnd.log"

// What lives through one run of the sender and the parts of it that the
// sweep, the alias search and morvutil share.
struct Sender {
    explicit Sender(host::Host &h);
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    dos::Fs fs;
    RunLog log;
    std::string spool_dir;              // line 2 of morvsnd.cfg
    std::string net_dirs[NET_COUNT];    // lines 3-12: the network directories
    // The old names of the two, which the sweep, the alias search and
    // morvutil's checks still use.
    std::string &MORVPATH = spool_dir;
    std::string (&NETPATH)[NET_COUNT] = net_dirs;
    PacketFiles packet_files;
    // The packet files (and new names) to make durable before headers go.
    Durable unsynced;
    // Failures of the host that the sweep and the alias search met: the
    // run then does not end as a success.
    int host_errors = 0;
    // Why the alias search found no route, as the console says it.
    std::string why;
    // What the run's console says. With --quiet only what needs a look
    // goes there: failures, kept headers and the summary.
    bool quiet = false;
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

#define ALIAS_FILE "alias.net"
#define CALLOUT_FILE "callout.net"
#define PACKET_FILE "p59.net" // PACKET_FILE_NAME, for the old users that splice it into literals

enum class Alias {
    Found,  // net and dest replaced
    None,   // no usable alias; both unchanged
    Failed  // the host failed a lookup: the search stopped, said in the log
};

// Looks for a connected alias of net/dest in alias.net.
Alias findalias(Sender &s, int16_t &dest, int16_t &net);

// Reads a number of an alias field: white space, an optional sign, digits;
// the low 16 bits of the value.
int16_t alias_number(const char *text);

// Whether findalias searching for net/dest takes a piece of alias.net (what
// one read of it gives: at most 59 characters of a line): one that holds
// "NET/DEST" anywhere, so "2/55,1/99" is taken for 2/5 too.
enum { ALIAS_PIECE_MAX = 59 };
bool alias_piece_matches(const char *piece, int16_t net, int16_t dest);

// Appends one packet carrying the file that `header` names, from the
// sending system `header.orgNode`, to its destination's packet file.
[[nodiscard]] SendOutcome morvout(Sender &s, const fidomsg &header);

// The whole run, on the host `h`; `quiet` for --quiet.
SndResult morvsnd_run(host::Host &h, bool quiet = false);

// The program: its command line, then the run when it has no arguments.
SndResult morvsnd_main(host::Host &h, int argc, const char *const argv[]);

#endif
