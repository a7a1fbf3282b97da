// Little-endian numbers in on-disk records: the one codec every record of
// the system (packet header, file record, stored-message header, network
// record, the sender's record) is read and written with, whatever the host.
#ifndef MORV_COMMON_LE_H
#define MORV_COMMON_LE_H

#include <cstdint>

namespace le {

inline void put(unsigned char *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

inline uint64_t get(const unsigned char *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

inline void put16(unsigned char *p, uint16_t v)
{
    put(p, v, 2);
}
inline void put32(unsigned char *p, uint32_t v)
{
    put(p, v, 4);
}
inline void put64(unsigned char *p, uint64_t v)
{
    put(p, v, 8);
}
inline uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(get(p, 2));
}
inline uint32_t get32(const unsigned char *p)
{
    return static_cast<uint32_t>(get(p, 4));
}
inline uint64_t get64(const unsigned char *p)
{
    return get(p, 8);
}

} // namespace le

#endif
