// The records the system reads and writes, each with its one definition:
// packed, little-endian on disk whatever the host, and reaching a file only
// through the encode/decode functions below.
#ifndef MORV_COMMON_RECORDS_H
#define MORV_COMMON_RECORDS_H

#include <cstdint>

// ---- The packet header of the WWIV network (24 bytes) -------------------------
#pragma pack(push, 1)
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
#pragma pack(pop)

static_assert(sizeof(net_header_rec) == 24, "packet header is 24 bytes on disk");
static_assert(sizeof(morvpkt) == 49, "file record is 49 bytes on disk");
static_assert(sizeof(fidomsg) == 190, "stored-message header is 190 bytes on disk");
static_assert(sizeof(net_networks_rec) == 100, "network record is 100 bytes on disk");

enum {
    NET_HEADER_SIZE = 24,
    MORVPKT_SIZE = 49,
    PACKET_RECORDS = NET_HEADER_SIZE + MORVPKT_SIZE, // 73 bytes before a payload
    FIDOMSG_SIZE = 190,
    NET_RECORD_SIZE = 100,
    MORV_MAIN_TYPE = 27,
    MORV_MINOR_TYPE = 59
};

void encode_net_header(const net_header_rec &h, unsigned char out[NET_HEADER_SIZE]);
void decode_net_header(const unsigned char in[NET_HEADER_SIZE], net_header_rec &h);
void encode_morvpkt(const morvpkt &p, unsigned char out[MORVPKT_SIZE]);
void decode_morvpkt(const unsigned char in[MORVPKT_SIZE], morvpkt &p);
void encode_fidomsg(const fidomsg &m, unsigned char out[FIDOMSG_SIZE]);
void decode_fidomsg(const unsigned char in[FIDOMSG_SIZE], fidomsg &m);
void decode_networks(const unsigned char in[NET_RECORD_SIZE], net_networks_rec &r);

// A packet's two records (73 bytes) agree: `size` is not negative and is
// `length` - 49.
bool records_agree(const unsigned char *records);

#endif
