// The sender: turns the game's queued files into packets for the network.
#ifndef MORV_MORVSND_H
#define MORV_MORVSND_H

#include <cstdint>

#include "morvnet.h"
#include "platform.h"

// Results of a run; the exit status is the low byte.
enum {
    SND_OK = 0,
    SND_NO_CONFIG = -1,   // morvsnd.cfg cannot be opened
    SND_BAD_CONFIG = -2,  // line 2 of morvsnd.cfg is invalid
    SND_NO_HEADER = -3,   // a listed header file cannot be opened or read
    SND_HOST_ERROR = -4,  // the run went through, but the host failed a packet
                          // (open, read, write or sync): its header is kept
    SND_NO_LOG = -6       // the run log cannot be opened or written
};

// Results of morvout.
enum {
    OUT_WRITTEN = 0,
    OUT_NO_NETWORK = -1,   // network not defined
    OUT_NOT_FOUND = -2,    // the carried file was not found
    OUT_NOT_CARRIED = -3,  // its name or size cannot be carried in a packet
    OUT_NO_PACKET = -4,    // the packet file cannot be opened or written
    OUT_NO_ROUTE = -5      // no usable alias, or the carried file cannot be read whole
};

// The stored-message header (FidoNet FTS-0001), the first 190 bytes of a
// *.msg file; little-endian on disk.
#pragma pack(push, 1)
struct fidomsg {
    char fromUserName[36];
    char toUserName[36];
    char subject[72];
    char dateTime[20];
    int16_t timesRead;
    int16_t destNode;
    int16_t orgNode;
    int16_t cost;
    int16_t orgNet;
    int16_t destNet;
    int16_t destZone;
    int16_t orgZone;
    int16_t destPoint;
    int16_t orgPoint;
    int16_t replyTo;
    int16_t Attribute;
    int16_t nextReply;
};
#pragma pack(pop)
static_assert(sizeof(fidomsg) == 190, "stored-message header is 190 bytes on disk");
enum { FIDOMSG_SIZE = 190 };

void decode_fidomsg(const unsigned char in[FIDOMSG_SIZE], fidomsg &m);
void encode_fidomsg(const fidomsg &m, unsigned char out[FIDOMSG_SIZE]);

// What lives through one run of the sender.
struct Sender {
    PlatFile *log = nullptr;
    fidomsg bar = {};                         // the header in hand
    char MORVPATH[DIR_FIELD] = {0};           // spool directory
    char NETPATH[NET_COUNT][DIR_FIELD] = {};  // network directories
    // Networks (bit n-1 for network n) whose packet file was checked for a
    // torn tail this run, and those written since the last sync.
    unsigned checked_nets = 0;
    unsigned dirty_nets = 0;
    // Packets the host failed this run (their headers are kept).
    int host_errors = 0;
};

#define ALIAS_FILE "alias.net"
#define CALLOUT_FILE "callout.net"
#define PACKET_FILE "p59.net"

// Looks for a connected alias of net/dest in alias.net. 1 and both replaced
// when one is found, 0 and both unchanged when not.
int findalias(Sender &s, int16_t &dest, int16_t &net);

// Reads a number of an alias field: white space, an optional sign, digits;
// the low 16 bits of the value.
int16_t alias_number(const char *text);

// Appends one packet carrying `ofile` for system `dest` of network `net`.
int morvout(Sender &s, int16_t dest, int16_t net, const char *ofile);

// Makes every packet written since the last call durable. PLAT_OK or a status.
int sync_packets(Sender &s);

// The whole run.
int morvsnd_run(void);

#endif
