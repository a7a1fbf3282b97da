// The receiver: unpacks an arrived packet file into the inbound directory.
#ifndef MORV_MORVRCV_H
#define MORV_MORVRCV_H

#include <cstdint>
#include <string>

#include "common/records.h"
#include "dos/fs.h"
#include "host/host.h"

// Results of a run.
enum class RcvResult {
    Ok = 0,
    Usage = -1,    // fewer than two arguments
    NoConfig = -2, // morvsnd.cfg missing, refused, or the network record not available
    NoPacket = -3, // the packet file cannot be opened or read, or removed once unpacked
    NoCreate = -4, // a carried (or set-aside) file cannot be created or written whole
    SetAside = -5, // part of the packet file was set aside; the rest is delivered
    NoLog = -6,    // the run log cannot be opened or written
    Dropped = -7   // undeliverable bytes were dropped: the set-aside files are at their cap
};

// The process exit status of a result: its low byte.
int exit_status(RcvResult r);

// The network software's list of networks, from the BBS main directory.
// The macro is for messages that join it into a literal.
#define NETWORKS_FILE "data/networks.dat"
constexpr char NETWORKS_PATH[] = NETWORKS_FILE;
enum { MAX_NETNUM = 655 };

// Record `num` of data/networks.dat. ok when the whole record was read;
// NotFound when num lies outside 0..655, or the file or the whole record is
// not there; the host's status when it failed.
host::Status get_net_info(dos::Fs &fs, int16_t num, net_networks_rec *rec);

// Why the record of network `num` (from the second argument `net_arg`) is
// not available, get_net_info having failed with `failed`: the number out
// of range, the file missing or failing, or the number of records it holds.
std::string net_info_missing(dos::Fs &fs, const char *net_arg, int16_t num,
                             const host::Status &failed);

// The network number in the second argument: the text after its first
// character as a decimal integer (white space, sign, digits). -1 when it lies
// outside 0..655, so that no record is available for it.
int16_t parse_netnum(const char *arg);

// bare_carried_name (common/packet.h) into a buffer of 13, for the
// callers that still hold names so.
bool bare_name_of(const char fn[13], char out[13]);

// The whole run, as the network software starts it, on the host `h`: the
// command line (cmdline.cpp), then the packet file received.
RcvResult morvrcv_run(host::Host &h, int argc, char **argv);

// Unpacks `packet_file` (the first argument, exactly as passed) for the
// network of `net_arg` (the second), ending with the summary on the console;
// `quiet` shows only what did not go.
RcvResult receive_packet_file(host::Host &h, const char *packet_file, const char *net_arg,
                              bool quiet);

#endif
