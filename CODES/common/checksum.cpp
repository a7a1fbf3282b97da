/*
 * Starts a record's CRC from its name and size, and stores or checks the finished value in
 * resbyte; the caller runs the payload through the CRC in between.
 */
#include "common/checksum.h"

#include <cstring>

#include "common/crc32.h"
#include "common/le.h"

const unsigned char CHECKSUM_TAG[CHECKSUM_TAG_SIZE] = {'M', 'O', 'R', 'V', 'C', 'R', 'C', '1'};

uint32_t checksum_begin(const morvpkt &record)
{
    unsigned char size[4];
    // Laid out byte by byte, so the CRC does not depend on the host's byte order.
    le::put32(size, static_cast<uint32_t>(record.size));
    return crc32_update(crc32_update(0, record.fn, sizeof record.fn), size, sizeof size);
}

void seal(morvpkt *record, uint32_t crc)
{
    // Clears the reserved bytes too: check_seal answers Differs when one of them is not zero.
    std::memset(record->resbyte, 0, sizeof record->resbyte);
    std::memcpy(record->resbyte, CHECKSUM_TAG, CHECKSUM_TAG_SIZE);
    le::put32(record->resbyte + CHECKSUM_AT, crc);
}

bool has_seal(const morvpkt &record)
{
    return std::memcmp(record.resbyte, CHECKSUM_TAG, CHECKSUM_TAG_SIZE) == 0;
}

Seal check_seal(const morvpkt &record, uint32_t crc)
{
    if (!has_seal(record))
        return Seal::None;
    for (size_t i = CHECKSUM_END; i < sizeof record.resbyte; ++i)
        if (record.resbyte[i] != 0)
            return Seal::Differs;
    return le::get32(record.resbyte + CHECKSUM_AT) == crc ? Seal::Matches : Seal::Differs;
}
