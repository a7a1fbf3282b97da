// morvsnd.rec, beside a network's packet file: the packet file being
// appended to, and the length that it may be cut back to (every byte before
// it is whole packets whose headers may be deleted). 36 bytes, little-endian:
//   0  "MVSR"
//   4  version (1), 2 bytes
//   6  reserved (0), 2 bytes
//   8  the packet file's identity, two 8-byte halves
//  24  the length it may be cut back to, 8 bytes
//  32  FNV-1a of the 32 bytes before it, 4 bytes
#ifndef MORV_COMMON_SEND_RECORD_H
#define MORV_COMMON_SEND_RECORD_H

#include <cstddef>
#include <cstdint>

#include "common/file_names.h"
#include "host/host.h"

constexpr size_t SEND_RECORD_SIZE = 36;

struct SendRecord {
    host::Identity file; // the packet file's identity
    int64_t length = 0;  // bytes it may be cut back to
};

void encode_send_record(const SendRecord &r, unsigned char out[SEND_RECORD_SIZE]);

// False when the bytes are no whole record (torn, or another file's).
bool decode_send_record(const unsigned char in[SEND_RECORD_SIZE], SendRecord *out);

#endif
