// The network software's list of networks, data/networks.dat in the BBS
// main directory, as the receiver and morvutil read it.
#ifndef MORV_COMMON_NETWORKS_H
#define MORV_COMMON_NETWORKS_H

#include <cstdint>
#include <string>

#include "common/records.h"
#include "dos/fs.h"
#include "host/host.h"

constexpr char NETWORKS_PATH[] = "data/networks.dat";
// The highest network number the network software gives.
constexpr int16_t MAX_NETNUM = 655;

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

#endif
