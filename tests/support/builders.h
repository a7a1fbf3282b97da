// The bytes of the files the programs read and write, built independently
// of the programs' own records: packets, stored-message headers,
// networks.dat, and run-log text.
#ifndef MORV_SUPPORT_BUILDERS_H
#define MORV_SUPPORT_BUILDERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace th {

// Every "\n" becomes "\r\n": what a run log holds for text written with \n.
std::string crlf(const std::string &text);

// The lines of a run log (split at CR LF, line ends removed).
std::vector<std::string> log_lines(const std::string &log);

struct NetHeader {
    uint16_t tosys = 1, touser = 1, fromsys = 2, fromuser = 1;
    uint16_t main_type = 27, minor_type = 59, list_len = 0;
    uint32_t daten = 0;
    uint32_t length = 0; // 0: size + 49 is filled in by packet()
    uint16_t method = 0;
};

std::string le16(uint16_t v);
std::string le32(uint32_t v);

// 24 bytes of packet header, exactly as given.
std::string net_header_bytes(const NetHeader &h);
// 49 bytes of file record: `fn` (up to 13 bytes, zero-padded), `size`.
std::string morvpkt_bytes(const std::string &fn, int32_t size);
// A whole packet carrying `payload` under `fn`; length = size + 49 unless
// h.length is set.
std::string packet(const std::string &fn, const std::string &payload, NetHeader h = {});
// The packet `bytes` (header, file record, payload) with its file record's
// reserved bytes holding the checksum the game's senders write: the tag
// "MORVCRC1", then the CRC-32 of the record's 13 name bytes, its 4 size
// bytes and the payload, little-endian, then zeros.
std::string sealed(std::string bytes);

// The CRC-32 of zip and zlib over `bytes`, carried on from `crc`, computed
// bit by bit: the tests' own, apart from the programs'.
uint32_t crc32_of(const std::string &bytes, uint32_t crc = 0);
// packet(fn, payload, h), sealed as above.
std::string sealed(const std::string &fn, const std::string &payload, NetHeader h = {});

// A 190-byte stored-message header.
std::string fido_header(const std::string &subject, int16_t destNet, int16_t destNode,
                        int16_t orgNode);

// data/networks.dat with one 100-byte record per name.
std::string networks_dat(const std::vector<std::string> &names);

// data/networks.dat with one 100-byte record per network: its name, this
// system's number on it and its directory.
struct NetRecord {
    std::string name;
    uint16_t sysnum;
    std::string dir;
};
std::string networks_dat_records(const std::vector<NetRecord> &records);

// `n` bytes of repeatable, non-repeating-looking content.
std::string pattern_bytes(size_t n, unsigned seed = 1);

} // namespace th

#endif
