// How the receiver tells the packets of a packet file from damage.
//
// A packet file holds packets back to back: a 24-byte packet header, a
// 49-byte file record, then the `size` bytes of the carried file. The
// network software frames packets by the header's `length` (the bytes after
// the header); the file record's `size` must agree with it (`size` is not
// negative and is `length` - 49). The bytes come from other systems, over
// links and disks that fail, so a packet is delivered only when it is sound:
// its records agree, it lies wholly inside the file, and it ends at a
// boundary, that is at
// - the end of the file; or
// - records that agree; or
// - a header whose `length` spans exactly to the end of the file or to
//   records that agree (a packet the network software shortened when it
//   forwarded it cut off: its `size` is wrong, its `length` is right).
// A `length` that claims too much, or too little, then shows, because the
// bytes it ends on are no packet; no delivered file ever holds a byte that
// was not its own. (So a packet followed by a torn tail too short to tell
// anything is not delivered either: its `length` cannot be told right.)
//
// After damage, packets resume at the first position from which packets
// run back to back to the end of the file (or to a torn packet at its very
// end), each sound or, where its `size` is wrong, framed by its `length`:
// one stray byte or one forged header cannot make the receiver take the
// middle of a payload for a packet.
#ifndef MORV_MORVRCV_FRAMING_H
#define MORV_MORVRCV_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <vector>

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
};

// A packet file read through a window of its bytes, so that looking at the
// records of the packet after the one in hand costs no read of its own.
class FileSource : public PacketSource {
  public:
    FileSource(dos::File *file, int64_t size) : file_(file), size_(size), window_(WINDOW) {}
    int64_t size() const override { return size_; }
    const unsigned char *view(int64_t pos, size_t n, host::Status *error) override;
    dos::File::Copy copy_to(dos::File *out, int64_t pos, int64_t n) override;

  private:
    enum { WINDOW = 64 * 1024 };
    dos::File *file_;
    int64_t size_;
    int64_t start_ = 0; // file offset of window_[0]
    size_t held_ = 0;   // bytes held in window_
    std::vector<unsigned char> window_;
};

enum class FrameState {
    Sound,        // deliverable
    NoHeader,     // fewer than 24 bytes are left
    NoRecord,     // a header, but fewer than 73 bytes are left
    Inconsistent, // `size` is negative, or not `length` - 49
    CutShort,     // the payload runs past the end of the file
    Unlinked,     // whole, but not ending at a boundary
    ReadError     // the host failed a read: nothing is known
};

struct Frame {
    FrameState state = FrameState::ReadError;
    int64_t pos = 0;
    // Where the next packet starts: by `size` for a packet whose records
    // agree, by `length` for an inconsistent one whose `length` spans to a
    // boundary (0 when it does not).
    int64_t end = 0;
    net_header_rec wwiv{};  // read when 24 bytes are there
    morvpkt record{};       // read when 73 bytes are there
    host::Status error;     // the host's status, for ReadError
};

// What stands at `pos` (less than src.size()).
Frame inspect_frame(PacketSource &src, int64_t pos);

// The first position after `from` from which packets run back to back to
// the end of the file (as the comment at the top says), the first of them
// sound; src.size() when there is none. -1, with *error, when the host
// failed a read.
int64_t resync(PacketSource &src, int64_t from, host::Status *error);

#endif
