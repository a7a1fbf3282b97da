// The packet file p59.net of a network directory, as the sender shares it
// with the network software. Its outbound processor holds network1.bsy in
// the directory while it runs, and takes each p*.net whole: it opens it
// under an exclusive lock, reads it to its end, closes it, and removes it.
// So the sender appends a packet only
// - under the file's lock, so that no reader sees half a packet;
// - to the file that the name still refers to, not one removed meanwhile;
// - while network1.bsy is absent (or stale): a reader that is running may
//   have read the file already and be about to remove it, the packet unread.
// The busy file is looked at while the lock is held: the outbound processor
// makes it before it opens any packet file, so no reader can then be
// between its reading and its removing.
//
// A run may be stopped in the middle of an append. Before it appends, it
// records durably in morvsnd.rec beside the file which file it appends to
// and the length it may be cut back to; the next run cuts back only that
// file, and only to that length. A packet file broken for any other reason
// is never cut: it is moved aside whole, and a fresh one is started.
#ifndef MORV_MORVSND_OUTBOUND_H
#define MORV_MORVSND_OUTBOUND_H

#include <cstdint>
#include <string>

#include "dos/file.h"

#define BUSY_FILE "network1.bsy"
#define RECORD_FILE "morvsnd.rec"

// How long the sender waits for the network software to let go of a
// packet file (its busy file to go, its lock to be released).
enum { OUTBOUND_WAIT_MS = 30000, OUTBOUND_POLL_MS = 100 };

// morvsnd.rec: the packet file being appended to, and the length that it
// may be cut back to (every byte before it is whole packets whose headers
// may be deleted). 36 bytes, little-endian.
#pragma pack(push, 1)
struct send_record {
    char magic[4];     // "MVSR"
    uint16_t version;  // 1
    uint16_t reserved; // 0
    uint64_t file_a;   // the packet file's identity
    uint64_t file_b;
    int64_t length;    // bytes it may be cut back to
    uint32_t check;    // FNV-1a of the 32 bytes before it
};
#pragma pack(pop)
static_assert(sizeof(send_record) == 36, "send record is 36 bytes on disk");
enum { SEND_RECORD_SIZE = 36 };

void encode_send_record(send_record &r, unsigned char out[SEND_RECORD_SIZE]);
// False when the bytes are no whole record (torn, or another file's).
bool decode_send_record(const unsigned char in[SEND_RECORD_SIZE], send_record &r);

// What the run knows of one network's packet file. Networks whose lines
// name one directory (in other spellings, or through a link) have one
// packet file: its state is that of the lowest-numbered of them, its
// owner, and every use of the file goes through the owner.
struct NetOut {
    int16_t owner = 0;      // 0 until looked up
    bool dir_known = false; // `dir` is the directory's identity
    host::Identity dir;
    // The network software kept the file busy beyond the wait: this run
    // waits no more, and counts the packets it keeps for the next run.
    bool busy = false;
    int busy_kept = 0;
    bool checked = false;  // its record and structure looked at this run
    bool recorded = false; // morvsnd.rec names `file` with a length this run may be cut back to
    host::Identity file;   // the file the record names
    int64_t torn_at = -1;  // where a packet that could not be taken back begins in `file`
    // The identity of the packet file last opened for a packet.
    host::Identity open_id;
    // The packet file kept open and locked between packets (see
    // outbound_keep), and its size.
    dos::File *held = nullptr;
    int64_t held_size = 0;
    int64_t held_bytes = 0;
    int held_packets = 0;
};

// How long one hold of a packet file lasts at most: the network software
// waits for it meanwhile (on Windows its open is refused and retried).
enum { HOLD_BYTES = 1 << 20, HOLD_PACKETS = 512 };

enum class Outcome {
    Ready,     // the file is open, locked and safe to append to
    Busy,      // the network software did not let go of it in time
    StillBusy, // it did not earlier in the run: not waited for again
    Failed     // the host failed; *error says how
};

struct Sender;

// The owner of network `net`'s packet file (see NetOut) in *owner. An
// error when the host could not tell whether a directory is another's:
// then no packet may go to it.
host::Status outbound_owner(Sender &s, int16_t net, int16_t *owner);

// Opens the packet file `path` of network `net` (an owner) for one packet:
// locked, still named, network1.bsy absent, and repaired at its first use
// in the run; waited for once in a run at most. *pkt is open on it,
// positioned for appending, and *size is its size, when Ready.
Outcome outbound_open(Sender &s, int16_t net, const std::string &path, dos::File **pkt,
                      int64_t *size, host::Status *error);

// Records durably, before the first append to the file outbound_open()
// gave since the last sync, that it may be cut back to `before`.
host::Status outbound_record(Sender &s, int16_t net, int64_t before);

// True when, after a packet was appended, the name `path` still refers to
// the file outbound_open() gave (nobody removed or replaced it meanwhile;
// its identity cannot pass to another file while it is open).
bool outbound_still_named(Sender &s, int16_t net, const std::string &path);

// A packet that failed could not be cut off again: it stays torn at
// `before` in the open file `pkt`. Nothing is appended behind it, and the
// record keeps that length, so the next open (or the next run) cuts it off.
void outbound_torn(Sender &s, int16_t net, dos::File *pkt, int64_t before);

// After a packet of `bytes` was appended whole to `pkt`, which is now
// `size` bytes long, and the name still refers to it: keeps it open and locked for the next packet of network
// `net`, which then needs no new open, lock or look at the busy file (no
// reader can have read the file while the lock was held). Lets go of it
// instead once the hold reached HOLD_BYTES or HOLD_PACKETS. The status of
// that close; a failed close puts every packet of the hold in doubt, which
// outbound_let_go() answers.
host::Status outbound_keep(Sender &s, int16_t net, dos::File *pkt, int64_t bytes,
                           int64_t size);
// Lets go of every packet file kept open. An error when a close failed,
// now or at the end of a hold since the last call: the packets written
// since the last sync are then in doubt, and their headers must stay.
host::Status outbound_let_go(Sender &s);

// After the packets written since the last sync are durable: each network's
// record moves up to the whole length now, so that the headers of those
// packets may be deleted.
host::Status outbound_settle(Sender &s);

// At the end of the run: the records go, and the packets kept for a busy
// network are counted on the console and in the log.
void outbound_end(Sender &s);

#endif
