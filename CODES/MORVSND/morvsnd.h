// The sender: turns the game's queued files into packets for the network.
#ifndef MORV_MORVSND_H
#define MORV_MORVSND_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "morvnet.h"
#include "outbound.h"
#include "platform.h"

// Results of a run; the exit status is the low byte.
enum {
    SND_OK = 0,
    SND_NO_CONFIG = -1,   // morvsnd.cfg cannot be opened
    SND_BAD_CONFIG = -2,  // line 2 of morvsnd.cfg is invalid
    SND_NO_HEADER = -3,   // a listed header file cannot be opened or read
    SND_HOST_ERROR = -4,  // the run went through, but the host failed a packet
                          // (open, read, write or sync): its header is kept
    SND_REFUSED = -5,     // morvsnd.cfg cannot be meant as it stands: nothing
                          // is sent, kept or swept
    SND_NO_LOG = -6,      // the run log cannot be opened or written
    SND_BAD_ARGUMENT = -7, // an argument the sender does not take: nothing is
                           // touched
    SND_BUSY = -8          // another sender runs in this main directory:
                           // nothing is touched
};

// Results of morvout.
enum {
    OUT_WRITTEN = 0,
    OUT_NO_NETWORK = -1,   // network not defined
    OUT_NOT_FOUND = -2,    // the carried file was not found
    OUT_NOT_CARRIED = -3,  // its name or size cannot be carried in a packet
    OUT_NO_PACKET = -4,    // the packet file cannot be opened or written
    OUT_NO_ROUTE = -5,     // no usable alias, or the carried file cannot be read whole
    OUT_CHANGED = -6       // the carried file changed while it was being sent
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

enum { HEADER_NOT_OPENED = 1 };
// Reads the header file at `path`: its first 190 bytes into `m` (zeros
// where the file is shorter), their count into *got, and the version of the
// file that was read into *stamp. Returns PLAT_OK, HEADER_NOT_OPENED, or the
// PLAT_E* status of a read that failed.
int read_header_file(const char *path, fidomsg &m, long *got, PlatStamp *stamp);

// True when `got` bytes read into `m` are a whole header: all 190 of them,
// with a subject that ends inside its field.
bool whole_header(const fidomsg &m, long got);

// The bare name a subject names: what follows its last '/', '\' or ':'.
const char *subject_bare_name(const char *subject);

// A name folded to upper case, as DOS compares names.
std::string folded_name(const char *name);

// What lives through one run of the sender.
struct Sender {
    PlatFile *log = nullptr;
    fidomsg bar = {};                         // the header in hand
    char MORVPATH[DIR_FIELD] = {0};           // spool directory
    char NETPATH[NET_COUNT][DIR_FIELD] = {};  // network directories
    // Networks (bit n-1 for network n) written since the last sync.
    unsigned dirty_nets = 0;
    // What the run knows of each network's packet file.
    NetOut nets[NET_COUNT];
    // Packets the host failed this run (their headers are kept).
    int host_errors = 0;
    // The version of the carried file that the last packet written holds.
    PlatStamp carried = {};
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

// What the sweep needs to know of the run.
struct SweepPlan {
    std::vector<PlatEntry> present;    // the spool's files as the scan began
    std::set<std::string> deleted;     // headers the run deleted, names folded
    std::vector<PlatStamp> sent_files; // the files of the packets it sent
    std::vector<PlatStamp> sent_headers; // and their headers, as read
};

// Deletes the files that were in the spool directory when the scan began,
// as far as nothing may still need them (see sweep.cpp).
void sweep(Sender &s, const SweepPlan &plan);

// 1 when the spool directory is a directory of its own: not the main
// directory, the inbound directory (`inbound`, line 1), a network directory
// or data/, and holding none of them. 0, with the reason in `why`, when the
// sweep would delete files that belong to something else.
int spool_is_own(const Sender &s, const char *inbound, char why[CFG_WHY]);

// The whole run.
int morvsnd_run(void);

// The program: its command line, then the run when it has no arguments.
int morvsnd_main(int argc, const char *const argv[]);

#endif
