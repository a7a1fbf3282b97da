// How the receiver tells the packets of a packet file from damage.
//
// A packet file holds packets back to back: a 24-byte packet header, a
// 49-byte file record, then the `size` bytes of the carried file. The
// network software frames packets by the header's `length` (the bytes after
// the header); the file record's `size` must agree with it (`size` is not
// negative and is `length` - 49). The bytes come from other systems, over
// links and disks that fail, so a packet is delivered only when the bytes
// around it confirm it: its records agree, it lies wholly inside the file,
// and it ends at a boundary, that is at
// - the end of the file; or
// - records that agree; or
// - a header whose `length`, or whose `size`, spans exactly to the end of
//   the file or to records that agree (the neighbour has one damaged field);
//   or
// - a whole header of the kind the game's senders write (types 27 and 59,
//   no list, method 0) whose `length` reaches past the end of the file: the
//   next packet, torn as it was being written.
// A `size` that claims too much, or too little, then shows, because the
// bytes it ends on are no packet; no delivered file ever holds a byte that
// was not its own. So a packet followed by bytes that are no boundary (a few
// bytes of garbage, a header torn short of 24 bytes) is not delivered: those
// bytes cannot be told from bytes inserted into its payload.
//
// A packet whose file record carries a checksum (checksum.h), and whose
// payload lies inside the file, is read for it. One whose checksum differs
// is damage, whatever the bytes around it say (its extent is its own bytes,
// as for a packet not ending at a boundary). One whose checksum matches is
// confirmed by it: delivered though the bytes after it are no boundary, and
// delivered by its `size` though its `length` disagrees and neither spans
// to a boundary.
//
// A packet whose records disagree is delivered by its `size` when that,
// and not its `length`, spans to the end of the file or to records that
// agree (its `length` took the damage). One whose `length` spans there (a
// packet the network software shortened as it forwarded it) is one
// stretch of damage up to there.
//
// Any other damage stretches to the next position where a packet is
// confirmed as above, with one exception. Damage that begins with records
// that agree (a packet cut short, or one not ending at a boundary) or with
// a sender's header whose fields disagree may be a packet torn at the end
// of the file, with the inbound processor's next packet appended behind
// it: its extent (up to where its `size` or `length` ends) may hold a
// carried packet file, whose packets are no packets of ours. Inside that
// extent packets resume only where confirmed packets run back to back
// exactly to the end of the file (what the appended packets do); the torn
// packet's bytes stay together, so that the carried file can be rebuilt.
//
// After damage a packet whose checksum matches ends the damage as a packet
// that ends at a boundary does; inside an extent, a walk to the end takes
// the packets with a checksum only when it matches.
//
// The walk reads every position a bounded number of times (a walk inside an
// extent that meets the last failed one stops there; walks are held to a
// budget in proportion to the bytes searched, and so, past a megabyte, are
// the payloads the searches read for their checksums: past it, a packet
// with a checksum that a search meets is taken only when the bytes around
// it confirm it, and a walk to the end through one fails; a packet a
// search found matching is not read again), so its cost grows with the
// file's size, and it holds no memory of its own.
#ifndef MORV_COMMON_FRAMING_H
#define MORV_COMMON_FRAMING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/checksum.h"
#include "common/records.h"
#include "dos/file.h"

// The bytes of a packet file, read at any offset.
class PacketSource {
  public:
    virtual ~PacketSource() = default;
    // The file's size when the run began; nothing past it is read.
    virtual int64_t size() const = 0;
    // The `n` bytes at `pos` (n at most PACKET_RECORDS, pos + n at most
    // size()), valid until the next call; nullptr with *error set when the
    // host failed to read them.
    virtual const unsigned char *view(int64_t pos, size_t n, host::Status *error) = 0;
    // Appends the `n` bytes at `pos` to `out`.
    virtual dos::File::Copy copy_to(dos::File *out, int64_t pos, int64_t n) = 0;
    // Carries the CRC *crc (crc32.h) over the `n` bytes at `pos` (pos + n
    // at most size()), a buffer at a time; the host's status.
    virtual host::Status crc_over(int64_t pos, int64_t n, uint32_t *crc);
};

// A packet file read through a window of its bytes, so that looking at the
// records of the packet after the one in hand costs no read of its own,
// and a small second buffer for looks far ahead. Neither is larger than
// the file, and each is taken from memory at its first read, unfilled: most
// packet files are small, and a file read once costs no 64 KiB cleared.
class FileSource : public PacketSource {
  public:
    FileSource(dos::File *file, int64_t size)
        : file_(file), size_(size), window_(capped(WINDOW, size)), lookup_(capped(LOOKUP, size))
    {
    }
    int64_t size() const override { return size_; }
    const unsigned char *view(int64_t pos, size_t n, host::Status *error) override;
    dos::File::Copy copy_to(dos::File *out, int64_t pos, int64_t n) override;
    host::Status crc_over(int64_t pos, int64_t n, uint32_t *crc) override;

  private:
    static constexpr size_t WINDOW = 64 * 1024, LOOKUP = 4096;
    static size_t capped(size_t n, int64_t size)
    {
        return size < static_cast<int64_t>(n) ? static_cast<size_t>(std::max<int64_t>(size, 0)) : n;
    }
    struct Buffer {
        explicit Buffer(size_t n) : capacity(n) {}
        unsigned char *data();
        size_t capacity;
        std::unique_ptr<unsigned char[]> bytes; // capacity bytes, once read into
        int64_t start = 0;                      // file offset of bytes[0]
        size_t held = 0;                        // bytes held
    };
    host::Status fill(Buffer &buf, int64_t pos, size_t n, size_t want, bool seek = true);

    dos::File *file_;
    int64_t size_;
    Buffer window_;
    Buffer lookup_;
};

enum class FrameState {
    Sound,        // deliverable
    NoHeader,     // fewer than 24 bytes are left
    NoRecord,     // a header, but fewer than 73 bytes are left
    Inconsistent, // `size` is negative, or not `length` - 49
    CutShort,     // the payload runs past the end of the file
    Unlinked,     // whole, but not ending at a boundary
    Mismatch,     // whole, but its checksum does not match
    ReadError     // the host failed a read: nothing is known
};

struct Frame {
    FrameState state = FrameState::ReadError;
    int64_t pos = 0;
    // Where the next packet starts: by `size` for a packet whose records
    // agree or that is delivered by its `size`; by `length` for an
    // inconsistent one whose `length` spans to a boundary (0 when it does
    // not).
    int64_t end = 0;
    bool by_size = false;   // Sound, though its `length` disagrees
    Seal seal = Seal::None; // its checksum, for a packet whose payload was read
    net_header_rec wwiv{};  // read when 24 bytes are there
    morvpkt record{};       // read when 73 bytes are there
    host::Status error;     // the host's status, for ReadError
};

// What stands at `pos` (less than src.size()).
Frame inspect_frame(PacketSource &src, int64_t pos);

// One step of a walk: a packet to deliver, or a stretch of damage.
struct Step {
    bool packet = false;
    Frame frame; // what stands at `pos`
    int64_t pos = 0;
    int64_t end = 0; // where the next step starts
};

// Whether a walk reads the payloads of packets that carry a checksum for
// it. A reader that only asks where the network software, which frames by
// `length` alone, goes wrong may leave them unread: to it a packet with a
// checksum is a packet like any other.
enum class Seals { Read, Unread };

// Walks a packet file as the comment at the top says, from its start.
class PacketWalker {
  public:
    explicit PacketWalker(PacketSource &src, int64_t pos = 0, Seals seals = Seals::Read)
        : src_(src), seals_(seals), start_(pos), pos_(pos)
    {
    }
    // The next step; false at the end of the file, and when the host failed
    // a read (then error() says how).
    bool next(Step *step);
    const host::Status &error() const { return error_; }

  private:
    // The last walk inside an extent that failed: the packet it stands at
    // now, and where it failed.
    struct Trail {
        int64_t at = -1;
        int64_t stop = -1;
    };
    // Packets a search found confirmed, with a checksum that matches where
    // they carry one: from `from` back to back up to `to`.
    struct Checked {
        int64_t from = -1;
        int64_t to = -1;
    };
    enum { WALK_BUDGET = 8, CRC_SLACK = 1 << 20 };
    int64_t damage_end(const Frame &f);
    int64_t extent_end(const Frame &f);
    bool runs_to_the_end(int64_t from, int64_t search, int64_t *stop);
    int seal_confirms(Frame *g, int64_t search);

    PacketSource &src_;
    Seals seals_;
    int64_t start_; // where the walk began
    int64_t pos_;
    host::Status error_;
    Trail trail_;
    Checked checked_;
    int64_t steps_ = 0;     // packets walked in this search
    int64_t reach_ = 0;     // the furthest they reached
    int64_t crc_bytes_ = 0; // payload bytes the searches read for checksums
};

// A packet made out inside a stretch of damage.
struct FoundPacket {
    int64_t pos = 0;
    net_header_rec wwiv{};
    morvpkt record{};       // fn holds what is there (zeros past a tear)
    bool agree = false;     // its records agree
    bool whole = false;     // records agree and its payload lies inside the stretch
    Seal seal = Seal::None; // its checksum, for a whole one
    bool cut = false;       // only its header lies inside the stretch
};

// How whole a found packet is, in a few words: "whole", "whole, checksum
// matches", "checksum does not match", "not whole", "file record cut off",
// "records disagree".
const char *found_state(const FoundPacket &p);

// Calls `each` for every packet made out in [pos, end): records that
// agree, and headers of the game's senders with records that disagree or
// torn at `end`. A packet's payload is not searched (a whole one's is read
// for its checksum when it carries one); one that is not whole is the last. Stops at the first status `each` or a read fails with.
host::Status scan_stretch(PacketSource &src, int64_t pos, int64_t end,
                          const std::function<host::Status(const FoundPacket &)> &each);

#endif
