// The receiver's fuzz target's own reading of a packet file, worked out
// from the rules of how packets are framed and written without the
// receiver's code: which packets the bytes confirm, where damage may end,
// and which packets a stretch of damage holds whole. Positions are simple
// loops over the bytes; inputs are small.
#ifndef MORV_FUZZ_RECEIVER_MODEL_H
#define MORV_FUZZ_RECEIVER_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fz {

class PacketReading {
  public:
    PacketReading(const unsigned char *d, size_t n);

    size_t size() const { return n_; }
    // A packet's two records stand wholly inside the file at `p` and agree.
    bool agree(size_t p) const;
    // Where the packet at `p` ends by its header's `length`; by its record's
    // `size` (-1 when the field is not there or negative).
    int64_t end_by_length(size_t p) const;
    int64_t end_by_size(size_t p) const;
    // The end of the file, or records that agree.
    bool frames_to(int64_t e) const;
    // Where a packet may end: the end of the file; records that agree; a
    // header whose `length` or `size` spans to one of those; a whole
    // sender's header whose `length` reaches past the end.
    bool boundary(int64_t e) const;
    // The file record carries the checksum's tag ("MORVCRC1" at the start
    // of its reserved bytes).
    bool sealed(size_t p) const;
    // Sealed, the payload by `size` inside the file, and the CRC-32 of the
    // record's name, its size and the payload as the tag's next 4 bytes
    // say (little-endian), the reserved bytes after them zero.
    bool seal_matches(size_t p) const;
    // Records that agree, the payload inside the file, ending at a boundary.
    bool framed(size_t p) const;
    // Records that agree, the payload inside the file; when sealed, its
    // checksum matches (whatever follows it), else it ends at a boundary.
    bool confirmed(size_t p) const;
    // Records that disagree, `length` not spanning to the end or to records
    // that agree; `size` spanning there (when sealed: its payload inside
    // the file and its checksum matching): a packet whose `length` took
    // the damage.
    bool by_size(size_t p) const;
    // Records that disagree, `length` spanning to the end or to records
    // that agree: damage up to there.
    bool framed_by_length(size_t p) const;
    // Where the extent of a possibly torn packet that damage at `p` begins
    // with ends (agreeing records, or a sender's header with records that
    // disagree): `p` when it is no such packet.
    size_t extent(size_t p) const;
    // Packets that end at a boundary, each with a checksum that matches
    // when sealed, run back to back from `p` exactly to the end.
    bool runs_to_the_end(size_t p) const;
    // The 24 bytes at `p` are a header as the game's senders write it.
    bool sender(size_t p) const;

    // The packets whose records agree and that lie whole in [s, e), made
    // out from `s` as a sysop reading the stretch would: skipping bytes up
    // to a header, taking packets back to back, stopping at the first that
    // is not whole or whose records disagree.
    struct Held {
        size_t pos;
        int32_t size;
    };
    std::vector<Held> held_whole(size_t s, size_t e) const;

  private:
    const unsigned char *d_;
    size_t n_;
    std::vector<signed char> runs_; // memo of runs_to_the_end: -1 not known
};

} // namespace fz

#endif
