// morvsnd.rec's codec: a record read back is the one written, and one
// torn or overwritten anywhere is no record at all, so that the next run
// cuts nothing by it.
#include <gtest/gtest.h>

#include <cstring>

#include "common/send_record.h"

namespace {

TEST(SendRecord, ReadsBackWhatWasWrittenAndNothingOnceAnyBitChanged)
{
    const SendRecord records[] = {
        {{0, 0}, 0},
        {{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull}, 0x7FFFFFFFFFFFFFFFll},
        {{42, 7}, 123456},
    };
    for (const SendRecord &r : records) {
        unsigned char raw[SEND_RECORD_SIZE];
        encode_send_record(r, raw);
        EXPECT_EQ(std::memcmp(raw, "MVSR", 4), 0);
        SendRecord back;
        ASSERT_TRUE(decode_send_record(raw, &back));
        EXPECT_EQ(back.file, r.file);
        EXPECT_EQ(back.length, r.length);
        for (size_t byte = 0; byte < SEND_RECORD_SIZE; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                unsigned char torn[SEND_RECORD_SIZE];
                std::memcpy(torn, raw, sizeof torn);
                torn[byte] ^= static_cast<unsigned char>(1u << bit);
                SendRecord got = {{9, 9}, 9};
                EXPECT_FALSE(decode_send_record(torn, &got)) << "byte " << byte << " bit " << bit;
                EXPECT_EQ(got.length, 9) << "a record refused leaves the result as it was";
            }
        }
    }
}

// A length past what a file can hold, though its check is right, is no
// record this system wrote.
TEST(SendRecord, NegativeLengthIsNoRecord)
{
    unsigned char raw[SEND_RECORD_SIZE];
    encode_send_record(SendRecord{{1, 2}, -1}, raw);
    SendRecord got;
    EXPECT_FALSE(decode_send_record(raw, &got));
}

} // namespace
