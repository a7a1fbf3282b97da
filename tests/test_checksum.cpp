// The checksum in a file record's reserved bytes: its value is the CRC-32
// that zip and Python's zlib.crc32 give over the record's name and size
// fields and the payload, and what a record says of a payload read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/checksum.h"
#include "common/crc32.h"

namespace {

morvpkt league_record()
{
    // Value-initialised, so the two bytes behind the name's NUL and the whole reserved area start
    // at zero. The expected CRC below counts on that padding.
    morvpkt r{};
    std::strcpy(r.fn, "LEAGUE.DAT");
    r.size = 4;
    return r;
}

uint32_t crc_of(const morvpkt &r, const std::string &payload)
{
    // The name and size fields go in first, then the payload continues the same CRC. A record
    // changed afterwards needs this computed again.
    return crc32_update(checksum_begin(r), payload.data(), payload.size());
}

TEST(Checksum, IsTheCrcOfNameSizeAndPayloadStoredLittleEndianAfterTheTag)
{
    morvpkt r = league_record();
    // zlib.crc32(b'LEAGUE.DAT'.ljust(13, b'\0') + struct.pack('<i', 4) + b'abcd')
    ASSERT_EQ(crc_of(r, "abcd"), 0x9d02b388u);
    seal(&r, crc_of(r, "abcd"));
    // The CRC 0x9d02b388 lies low byte first, 88 b3 02 9d, directly behind the eight tag bytes.
    const unsigned char want[12] = {'M', 'O', 'R', 'V', 'C', 'R', 'C', '1', 0x88, 0xb3, 0x02, 0x9d};
    EXPECT_EQ(std::memcmp(r.resbyte, want, sizeof want), 0);
    for (size_t i = sizeof want; i < sizeof r.resbyte; ++i)
        EXPECT_EQ(r.resbyte[i], 0) << i;
}

TEST(Checksum, SaysWhatARecordReadBackHolds)
{
    struct Case {
        const char *what;
        void (*change)(morvpkt *r, std::string *payload);
        Seal want;
    };
    // Each change starts from a freshly sealed record. The size case turns 4 into 260 but leaves
    // the four payload bytes alone, so the field itself must be covered.
    const Case cases[] = {
        {"as sealed", [](morvpkt *, std::string *) {}, Seal::Matches},
        {"a payload bit", [](morvpkt *, std::string *p) { (*p)[2] ^= 0x10; }, Seal::Differs},
        {"a name bit", [](morvpkt *r, std::string *) { r->fn[0] ^= 0x01; }, Seal::Differs},
        {"a byte after the name's NUL", [](morvpkt *r, std::string *) { r->fn[12] = 'x'; },
         Seal::Differs},
        {"a size bit", [](morvpkt *r, std::string *) { r->size ^= 0x100; }, Seal::Differs},
        {"a CRC bit", [](morvpkt *r, std::string *) { r->resbyte[CHECKSUM_AT + 3] ^= 0x80; },
         Seal::Differs},
        {"the tag with a zero CRC",
         [](morvpkt *r, std::string *) { std::memset(r->resbyte + CHECKSUM_AT, 0, 4); },
         Seal::Differs},
        {"a reserved byte past the CRC", [](morvpkt *r, std::string *) { r->resbyte[31] = 1; },
         Seal::Differs},
        {"a tag bit: no tag", [](morvpkt *r, std::string *) { r->resbyte[0] ^= 0x20; }, Seal::None},
        {"all zero, as older senders write",
         [](morvpkt *r, std::string *) { std::memset(r->resbyte, 0, sizeof r->resbyte); },
         Seal::None},
    };
    for (const Case &c : cases) {
        morvpkt r = league_record();
        std::string payload = "abcd";
        seal(&r, crc_of(r, payload));
        c.change(&r, &payload);
        // The CRC is taken again after the change: a changed name, size or payload moves the
        // computed value, while a changed reserved byte leaves it as it was and spoils only what
        // is stored.
        EXPECT_EQ(check_seal(r, crc_of(r, payload)), c.want) << c.what;
        // A record whose seal differs still has one; without an intact tag there is none to judge.
        EXPECT_EQ(has_seal(r), c.want != Seal::None) << c.what;
    }
}

} // namespace
