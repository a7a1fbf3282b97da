#include "common/crc32.h"

#include <array>

namespace {

// Slicing by eight: table k carries a byte through k more zero bytes, so
// that eight bytes fold into the CRC with eight lookups and no loop-carried
// chain of byte steps. Portable: the eight bytes are read one by one, so
// neither alignment nor the host's byte order matters.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables T = make_tables();

uint32_t le32_at(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t lo = le32_at(p) ^ crc, hi = le32_at(p + 4);
        crc = T[7][lo & 0xFF] ^ T[6][(lo >> 8) & 0xFF] ^ T[5][(lo >> 16) & 0xFF] ^ T[4][lo >> 24] ^
              T[3][hi & 0xFF] ^ T[2][(hi >> 8) & 0xFF] ^ T[1][(hi >> 16) & 0xFF] ^ T[0][hi >> 24];
    }
    for (; n > 0; --n, ++p)
        crc = T[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
