// The records the system reads and writes, each with its one definition:
// little-endian on disk whatever the host, and reaching a file only through
// the encode/decode functions and the field readers below, which alone know
// where a field lies. The structs are their fields in memory, not their
// bytes on disk.
#ifndef MORV_COMMON_RECORDS_H
#define MORV_COMMON_RECORDS_H

#include <cstdint>

// ---- The packet header of the WWIV network (24 bytes) -------------------------
struct net_header_rec {
    uint16_t tosys;      // destination system
    uint16_t touser;     // 1
    uint16_t fromsys;    // sending system
    uint16_t fromuser;   // 1
    uint16_t main_type;  // 27
    uint16_t minor_type; // 59
    uint16_t list_len;   // 0: the file record follows directly
    uint32_t daten;      // time of writing, seconds since 1970 UTC
    uint32_t length;     // bytes from the end of this header to the next packet
    uint16_t method;     // 0
};

// ---- The file record that follows it (49 bytes) ---------------------------------
struct morvpkt {
    char fn[13];         // carried file's bare 8.3 name, NUL-terminated
    int32_t size;        // payload bytes
    uint8_t resbyte[32]; // all zero
};

// ---- The stored-message header of a *.msg file (FidoNet FTS-0001, 190 bytes) ----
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

// ---- A record of the network software's data/networks.dat (100 bytes) -----------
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

enum {
    NET_HEADER_SIZE = 24,
    MORVPKT_SIZE = 49,
    PACKET_RECORDS = NET_HEADER_SIZE + MORVPKT_SIZE, // 73 bytes before a payload
    FIDOMSG_SIZE = 190,
    NET_RECORD_SIZE = 100,
    // The bytes of a packet up to the end of its `size`: a file record torn
    // after them still says how long its payload is.
    RECORDS_THROUGH_SIZE = NET_HEADER_SIZE + 13 + 4,
    MORV_MAIN_TYPE = 27,
    MORV_MINOR_TYPE = 59
};

// The sizes on disk are the sums of the fields' sizes: no padding.
static_assert(NET_HEADER_SIZE == 7 * 2 + 2 * 4 + 2,
              "packet header: seven words, two longs, a word");
static_assert(MORVPKT_SIZE == sizeof(morvpkt::fn) + 4 + sizeof(morvpkt::resbyte),
              "file record: name, size, reserved bytes");
static_assert(FIDOMSG_SIZE == 36 + 36 + 72 + 20 + 13 * 2, "message header: four texts, 13 words");
static_assert(NET_RECORD_SIZE == 1 + sizeof(net_networks_rec::name) +
                                     sizeof(net_networks_rec::dir) + 2 + 4 + 4 + 2 + 2,
              "network record");

void encode_net_header(const net_header_rec &h, unsigned char out[NET_HEADER_SIZE]);
void decode_net_header(const unsigned char in[NET_HEADER_SIZE], net_header_rec *h);
void encode_morvpkt(const morvpkt &p, unsigned char out[MORVPKT_SIZE]);
void decode_morvpkt(const unsigned char in[MORVPKT_SIZE], morvpkt *p);
void encode_fidomsg(const fidomsg &m, unsigned char out[FIDOMSG_SIZE]);
void decode_fidomsg(const unsigned char in[FIDOMSG_SIZE], fidomsg *m);
void decode_networks(const unsigned char in[NET_RECORD_SIZE], net_networks_rec *r);

// Fields read straight from the bytes of a packet, without decoding the
// whole record: the packet header's `length` (24 bytes there), the file
// record's `size` (RECORDS_THROUGH_SIZE bytes there).
uint32_t header_length(const unsigned char *header);
int32_t record_size(const unsigned char *records);
// Whether the 24 header bytes hold what every sender of the game writes
// there: main type 27, minor type 59, no list, method 0.
bool sender_header(const unsigned char *header);

// A packet's two records (73 bytes) agree: `size` is not negative and is
// `length` - 49.
bool records_agree(const unsigned char *records);

#endif
