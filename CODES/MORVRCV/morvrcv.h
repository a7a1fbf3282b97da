// The receiver: unpacks an arrived packet file into the inbound directory.
#ifndef MORV_MORVRCV_H
#define MORV_MORVRCV_H

#include <cstdint>
#include <string>

#include "common/networks.h"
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

// The whole run, as the network software starts it, on the host `h`: the
// command line (cmdline.cpp), then the packet file received.
RcvResult morvrcv_run(host::Host &h, int argc, char **argv);

// Unpacks `packet_file` (the first argument, exactly as passed) for the
// network of `net_arg` (the second), ending with the summary on the console;
// `quiet` shows only what did not go.
RcvResult receive_packet_file(host::Host &h, const char *packet_file, const char *net_arg,
                              bool quiet);

#endif
