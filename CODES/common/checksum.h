// A carried file's checksum, kept in its file record's `resbyte` by the
// game's own senders and checked by its receiver. Receivers that read the
// file record as the format first had it never look at `resbyte`, so to
// them a packet with a checksum is a packet like any other.
//
//   resbyte[0..7]    "MORVCRC1": the tag, saying that a checksum follows
//   resbyte[8..11]   the CRC-32 (crc32.h) of the record's `fn` (its 13
//                    bytes as stored), its `size` (4 bytes, little-endian)
//                    and then the payload; little-endian
//   resbyte[12..31]  zero
//
// Any other first eight bytes (all zero, as older senders write them) mean
// "no checksum". A tag followed by a CRC that differs, or by bytes 12..31
// that are not zero, means damage.
#ifndef MORV_COMMON_CHECKSUM_H
#define MORV_COMMON_CHECKSUM_H

#include <cstddef>
#include <cstdint>

#include "common/records.h"

enum {
    CHECKSUM_TAG_SIZE = 8,
    CHECKSUM_AT = CHECKSUM_TAG_SIZE, // the CRC's offset in `resbyte`
    CHECKSUM_END = CHECKSUM_AT + 4   // zero from here to the end of `resbyte`
};
static_assert(CHECKSUM_END <= sizeof(morvpkt::resbyte), "the checksum fits in resbyte");

extern const unsigned char CHECKSUM_TAG[CHECKSUM_TAG_SIZE]; // "MORVCRC1"

// What a file record's `resbyte` says of its name, size and payload.
enum class Seal {
    None,    // no tag: nothing to check
    Matches, // the tag, and a CRC that matches
    Differs  // the tag, and a CRC (or reserved bytes) that do not
};

// The CRC over the record's `fn` and `size`, which the payload's bytes
// then carry on (crc32_update) to what seal() and check_seal() take.
uint32_t checksum_begin(const morvpkt &record);

// Writes the tag and `crc` into record->resbyte, the rest of it zero.
void seal(morvpkt *record, uint32_t crc);

// Whether the record carries the tag.
bool has_seal(const morvpkt &record);

// What the record's `resbyte` says, given the CRC of its name, size and
// payload as read.
Seal check_seal(const morvpkt &record, uint32_t crc);

#endif
