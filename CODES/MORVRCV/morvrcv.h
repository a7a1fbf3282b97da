// The receiver: unpacks an arrived packet file into the inbound directory.
#ifndef MORV_MORVRCV_H
#define MORV_MORVRCV_H

#include <cstdint>

// Results of a run; the exit status is the low byte.
enum {
    RCV_OK = 0,
    RCV_USAGE = -1,        // fewer than two arguments
    RCV_NO_CONFIG = -2,    // morvsnd.cfg missing, or the network record not available
    RCV_NO_PACKET = -3,    // the packet file cannot be opened or read, or removed once unpacked
    RCV_NO_CREATE = -4,    // a carried (or set-aside) file cannot be created or written whole
    RCV_DAMAGED = -5,      // part of the packet file was set aside; the rest is delivered
    RCV_NO_LOG = -6        // the run log cannot be opened or written
};

// One record of data/networks.dat.
#pragma pack(push, 1)
struct net_networks_rec {
    uint8_t type;
    char name[16];
    char dir[69];
    uint16_t sysnum;
    uint32_t con;
    uint32_t ncn;
    int16_t num_con;
    int16_t num_ncn;
};
#pragma pack(pop)
static_assert(sizeof(net_networks_rec) == 100, "network record is 100 bytes on disk");

#define NETWORKS_FILE "data/networks.dat"
enum { NET_RECORD_SIZE = 100, MAX_NETNUM = 655 };

// Fills `rec` with record `num` of data/networks.dat. 1 when the whole record
// was read; 0 when the file cannot be opened, num lies outside 0..655, or the
// record is incomplete.
int get_net_info(int16_t num, net_networks_rec *rec);

// The network number in the second argument: the text after its first
// character as a decimal integer (white space, sign, digits). -1 when it lies
// outside 0..655, so that no record is available for it.
int16_t parse_netnum(const char *arg);

// The bare name of a carried file: `fn` up to its first NUL (at most 12
// bytes), without anything up to the last ':', '\\' or '/'. Returns 1 when it
// names a file; 0 when it is empty, begins with a dot (".", "..", hidden
// names) or holds a control character.
int bare_name_of(const char fn[13], char out[13]);

// The whole run, as the network software starts it.
int morvrcv_run(int argc, char **argv);

#endif
