// What the sender and the receiver share: the two packet records of the
// network (the packet header and the file record that follows it), and the
// reading of the configuration file morvsnd.cfg.
#ifndef MORV_MORVNET_H
#define MORV_MORVNET_H

#include <cstdint>

#include "platform.h"

#define MORV_VERSION "3.0"

// ---- Packet records ----------------------------------------------------------
// On disk both records are packed and little-endian whatever the host; the
// encode/decode functions below are the only way they reach a file.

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

struct morvpkt {
    char fn[13];          // carried file's bare 8.3 name, NUL-terminated
    int32_t size;         // payload bytes
    uint8_t resbyte[32];  // all zero
};
#pragma pack(pop)

static_assert(sizeof(net_header_rec) == 24, "packet header is 24 bytes on disk");
static_assert(sizeof(morvpkt) == 49, "file record is 49 bytes on disk");

enum {
    NET_HEADER_SIZE = 24,
    MORVPKT_SIZE = 49,
    MORV_MAIN_TYPE = 27,
    MORV_MINOR_TYPE = 59
};

void encode_net_header(const net_header_rec &h, unsigned char out[NET_HEADER_SIZE]);
void decode_net_header(const unsigned char in[NET_HEADER_SIZE], net_header_rec &h);
void encode_morvpkt(const morvpkt &p, unsigned char out[MORVPKT_SIZE]);
void decode_morvpkt(const unsigned char in[MORVPKT_SIZE], morvpkt &p);

// ---- Paths ----------------------------------------------------------------------

// 1 when `path` begins with a drive ("C:", as DOS writes it) and the host
// has no drives: such a path names nothing here, whatever follows.
int unresolvable_drive(const char *path);

// ---- Configuration -------------------------------------------------------------

enum {
    DIR_FIELD = 80,    // MORVPATH and each NETPATH entry
    CFG_LINE = 60,     // one read gives at most CFG_LINE - 1 characters
    NET_COUNT = 10
};

#define MORV_CONFIG_FILE "morvsnd.cfg"

// Results of the two reads.
enum {
    CFG_READ = 0,
    CFG_NOT_OPENED = -1,
    CFG_LINE2_INVALID = -2,
    CFG_REFUSED = -3 // a line that cannot be meant (cfg_read_checked_line)
};

// Reads one line (at most CFG_LINE - 1 characters) into `store`, removing a
// trailing line end. Returns 1 when a line was there, 0 when the file ended.
// `raw_len`, when not null, gets the length before the line end was removed.
int cfg_read_line(PlatFile *f, char store[DIR_FIELD], int *raw_len);

// A directory value that does not end with the separator gets one, so that a
// name appended to it lands inside the directory. Empty stays empty.
void cfg_as_dir_prefix(char value[DIR_FIELD]);

// ---- Lines that cannot be meant ----
// A line read in pieces, or a comment line, moves every later line into the
// next line's role; a drive the host lacks names no directory. Such a
// configuration is refused rather than guessed at.

enum {
    CFG_LINE_MAX = CFG_LINE - 2, // characters a line holds besides its line end
    CFG_WHY = 256                // a reason for refusing, as text
};

// 1 when the value begins with '#' or ';': a comment, which morvsnd.cfg
// does not hold.
int cfg_comment_line(const char *value);

// Reads line `number` whole and leaves in `store` (and `raw_len`, when not
// null) what cfg_read_line gives for it. A line may hold CFG_LINE_MAX
// characters and its line end, or one more as the file's last line without
// a line end. Returns 1 when the line is there and may be meant, 0 when the
// file has ended, and CFG_REFUSED when it is longer (it is read to its end,
// so the next read starts at the next line), is a comment, or begins with a
// drive the host lacks; `why` then says which line and why, e.g. "line 3
// holds 64 characters; a line holds at most 58".
int cfg_read_checked_line(PlatFile *f, int number, char store[DIR_FIELD], int *raw_len,
                          char why[CFG_WHY]);

// The sender's read: line 1 (the receiver's inbound directory) into
// `inbound`, for the sender's check of its spool directory; line 2 into
// MORVPATH (the spool directory), lines 3-12 into NETPATH; a 13th line is
// reported to `log`. Lines 1-12 are read by cfg_read_checked_line: one it
// refuses gives CFG_REFUSED and the reason in `why`. Line 2 missing or
// empty gives CFG_LINE2_INVALID; a file that cannot be read counts as one
// that cannot be opened.
int read_sender_config(char MORVPATH[DIR_FIELD], char NETPATH[NET_COUNT][DIR_FIELD],
                       PlatFile *log, char inbound[DIR_FIELD], char why[CFG_WHY]);

// The receiver's read: line 1 into MORVPATH (the inbound directory), by
// cfg_read_checked_line: a line it refuses gives CFG_REFUSED and the reason
// in `why`. A file that cannot be read counts as one that cannot be opened.
int read_receiver_config(char MORVPATH[DIR_FIELD], char why[CFG_WHY]);

// ---- Run banners ---------------------------------------------------------------------

enum { BANNER_FIELD = 80 };

// Formats a banner line into `out` (at most BANNER_FIELD - 1 characters):
// `format` is copied with %X replaced by the local time of `t` as HH:MM:SS
// and %x by its date as "Www Mmm D, YYYY", English names whatever the locale.
void format_banner(char out[BANNER_FIELD], const char *format, int64_t t);

#endif
