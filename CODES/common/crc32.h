// CRC-32 (IEEE 802.3, as zip and cksum -a crc32b compute it): a carried
// file's checksum in its file record and in a dump.
#ifndef MORV_COMMON_CRC32_H
#define MORV_COMMON_CRC32_H

#include <cstddef>
#include <cstdint>

// The CRC so far `crc` (0 to begin) carried over `n` more bytes.
uint32_t crc32_update(uint32_t crc, const void *data, size_t n);

// The same by tables alone: what crc32_update() does on a processor that
// has no carry-less multiply (and for the bytes short of sixteen on one
// that has).
uint32_t crc32_update_by_tables(uint32_t crc, const void *data, size_t n);

#endif
