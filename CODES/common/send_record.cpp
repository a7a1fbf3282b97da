/*
 * Packs a SendRecord into its fixed 36 bytes and reads it back. Both directions hash the same
 * first 32 bytes; decoding fills *out only after every test has passed.
 */
#include "common/send_record.h"

#include <cstring>

#include "common/le.h"

namespace {

const char MAGIC[4] = {'M', 'V', 'S', 'R'};
const uint16_t VERSION = 1;
const size_t CHECKED_BYTES = 32; // all but the check itself

uint32_t fnv1a(const unsigned char *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

} // namespace

void encode_send_record(const SendRecord &r, unsigned char out[SEND_RECORD_SIZE])
{
    std::memcpy(out, MAGIC, sizeof MAGIC);
    le::put16(out + 4, VERSION);
    // Set because the check covers these bytes too; decoding does not test their value.
    le::put16(out + 6, 0);
    le::put64(out + 8, r.file.a);
    le::put64(out + 16, r.file.b);
    le::put64(out + 24, static_cast<uint64_t>(r.length));
    le::put32(out + 32, fnv1a(out, CHECKED_BYTES));
}

bool decode_send_record(const unsigned char in[SEND_RECORD_SIZE], SendRecord *out)
{
    if (std::memcmp(in, MAGIC, sizeof MAGIC) != 0 || le::get16(in + 4) != VERSION ||
        le::get32(in + 32) != fnv1a(in, CHECKED_BYTES))
        return false;
    SendRecord r;
    r.file.a = le::get64(in + 8);
    r.file.b = le::get64(in + 16);
    r.length = static_cast<int64_t>(le::get64(in + 24));
    // A stored length with its top bit set comes back negative and is refused even when the check
    // matches.
    if (r.length < 0)
        return false;
    *out = r;
    return true;
}
