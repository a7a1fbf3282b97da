// The CRC-32 against the values zlib.crc32 gives, every way it is computed
// (folding 64 bytes at a time where the processor can, in one wide register
// from 256 bytes on where it can, and the tables): short inputs that never
// reach eight bytes at a time, the lengths around one step of eight, around
// the folding's step of 64 and around the wide way's start, a long run with
// a tail, and starts at every alignment; and a CRC carried over pieces
// equals the CRC of the whole.
#include <gtest/gtest.h>

#include <string>

#include "common/crc32.h"

namespace {

// Bytes (i * 131 + 7) mod 256: every byte value, in no short cycle.
std::string bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

uint32_t crc(const std::string &s, size_t from, size_t n)
{
    return crc32_update(0, s.data() + from, n);
}

TEST(Crc32, GivesTheKnownValues)
{
    const std::string d = bytes(4200);
    EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
    struct Case {
        size_t from, n;
        uint32_t want;
    };
    const Case cases[] = {
        {0, 0, 0x00000000u},    {0, 1, 0x4c667a2eu},    {0, 7, 0xff206b2eu},
        {0, 8, 0xf7921d46u},    {0, 9, 0xc04294c0u},    {0, 4099, 0xdfade85au},
        {1, 4099, 0xe2b04e91u}, {2, 4099, 0xd42d753bu}, {3, 4099, 0x8b692a3au},
        {4, 4099, 0x2e4002e5u}, {5, 4099, 0x1f506696u}, {6, 4099, 0x712b7ee4u},
        {7, 4099, 0x136d301au}, {0, 64, 0x38e4dbb5u},   {0, 100, 0x9f5e59efu},
        {0, 127, 0x8276c596u},  {0, 128, 0xcc816b20u},  {5, 143, 0x5dc1a621u},
        {0, 255, 0x17ad3b28u},  {0, 256, 0x0d75ad75u},  {3, 1000, 0x3b3432f4u},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(crc(d, c.from, c.n), c.want) << c.from << "+" << c.n;
        EXPECT_EQ(crc32_update_by_tables(0, d.data() + c.from, c.n), c.want)
            << c.from << "+" << c.n;
    }
}

TEST(Crc32, CarriedOverPiecesIsTheCrcOfTheWhole)
{
    const std::string d = bytes(4099);
    for (size_t cut : {0, 1, 3, 8, 13, 64, 100, 4096, 4099}) {
        uint32_t c = crc32_update(0, d.data(), cut);
        EXPECT_EQ(crc32_update(c, d.data() + cut, d.size() - cut), 0xdfade85au) << cut;
    }
}

} // namespace
