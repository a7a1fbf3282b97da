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
    NoLog = -6,      // the run log cannot be opened or written
    BadArgument = -7, // an argument the sender does not take: nothing is touched
    Busy = -8,       // another sender runs in this main directory: nothing is touched
    NoDelete = -9    // files cannot be deleted from the spool directory: nothing is
                     // sent, kept or swept
};

// The process exit status of a result: its low byte.
int exit_status(SndResult r);

// Results of morvout.
enum class Sent {
    Written,
    NoNetwork,  // network not defined
    NotFound,   // the carried file was not found
    NotCarried, // its name or size cannot be carried in a packet
    NoPacket,   // the packet file cannot be opened or written, or a lookup failed
    NoRoute,    // no usable alias, or the carried file cannot be read whole
    Changed     // the carried file changed while it was being sent
};

// Reads the header file at `path`: its first 190 bytes into `m` (zeros
// where the file is shorter), their count into *got, and the version of the
// file that was read into *stamp. *opened false when it could not be opened
// (the status says why).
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

#define SENDER_LOG_FILE "morvsnd.log"

// What lives through one run of the sender.
struct Sender {
    explicit Sender(host::Host &h) : fs(h), log(SENDER_LOG_FILE) {}
    dos::Fs fs;
    RunLog log;
    fidomsg bar = {};             // the header in hand
    std::string MORVPATH;         // spool directory
    std::string NETPATH[NET_COUNT]; // network directories
    // Networks (bit n-1 for network n) written since the last sync, and the
    // packet files (and new names) to make durable before headers go.
    unsigned dirty_nets = 0;
    Durable packets;
    // What the run knows of each network's packet file.
    NetOut nets[NET_COUNT];
    // Packets the host failed this run (their headers are kept).
    int host_errors = 0;
    // A packet file kept open between packets that failed to close.
    host::Status hold_failed;
    // The version of the carried file that the last packet written holds.
    dos::Stamp carried = {};
    // What the run's console says. With --quiet only what needs a look
    // goes there: failures, kept headers and the summary.
    bool quiet = false;
    bool told = false; // a line that needs a look went to the console
    // For the summary: headers whose packets are safe, headers kept for the
    // next run, packet files moved aside.
    int sent = 0, kept = 0, moved_aside = 0;
    // Why the packet writer wrote no packet, as the console says it.
    std::string why;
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
#define PACKET_FILE "p59.net"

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

// Appends one packet carrying `ofile` for system `dest` of network `net`.
Sent morvout(Sender &s, int16_t dest, int16_t net, const char *ofile);

// Makes every packet written since the last call durable.
host::Status sync_packets(Sender &s);

// The whole run, on the host `h`; `quiet` for --quiet.
SndResult morvsnd_run(host::Host &h, bool quiet = false);

// The program: its command line, then the run when it has no arguments.
SndResult morvsnd_main(host::Host &h, int argc, const char *const argv[]);

#endif
