/*
 * Builds packets, message headers, network records and log text as plain byte strings for tests.
 * Numbers pass through le16 and le32, which shift the bytes out and so give the same order on any
 * machine. packet joins the 24-byte header, the 49-byte file record and the payload; sealed then
 * overwrites the record's last 32 bytes with the tag and checksum.
 */
#include "builders.h"

#include <algorithm>

namespace th {

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::string> log_lines(const std::string &log)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Text that ends in CR LF yields no empty last line, but empty lines within it are kept:
    // "a\r\n\r\nb" gives "a", "" and "b".
    while (start < log.size()) {
        size_t end = log.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(log.substr(start));
            break;
        }
        lines.push_back(log.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string le16(uint16_t v)
{
    std::string s(2, '\0');
    s[0] = static_cast<char>(v & 0xFF);
    s[1] = static_cast<char>(v >> 8);
    return s;
}

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string net_header_bytes(const NetHeader &h)
{
    return le16(h.tosys) + le16(h.touser) + le16(h.fromsys) + le16(h.fromuser) + le16(h.main_type) +
           le16(h.minor_type) + le16(h.list_len) + le32(h.daten) + le32(h.length) + le16(h.method);
}

std::string morvpkt_bytes(const std::string &fn, int32_t size)
{
    // A name of 13 bytes or more fills the field and leaves no zero after it.
    std::string name = fn.substr(0, 13);
    name.resize(13, '\0');
    return name + le32(static_cast<uint32_t>(size)) + std::string(32, '\0');
}

std::string packet(const std::string &fn, const std::string &payload, NetHeader h)
{
    if (h.length == 0)
        h.length = static_cast<uint32_t>(payload.size() + 49);
    return net_header_bytes(h) + morvpkt_bytes(fn, static_cast<int32_t>(payload.size())) + payload;
}

uint32_t crc32_of(const std::string &bytes, uint32_t crc)
{
    // Inverting on entry undoes the inversion on return, so crc32_of(b, crc32_of(a)) equals
    // crc32_of(a + b).
    crc = ~crc;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

std::string sealed(std::string bytes)
{
    // The reserved bytes start at 24 + 17 = 41 and the payload at 73; with fewer than 73 bytes
    // substr throws.
    const size_t record = 24, reserved = record + 17, payload = record + 49;
    uint32_t crc = crc32_of(bytes.substr(payload), crc32_of(bytes.substr(record, 17)));
    bytes.replace(reserved, 32, "MORVCRC1" + le32(crc) + std::string(20, '\0'));
    return bytes;
}

std::string sealed(const std::string &fn, const std::string &payload, NetHeader h)
{
    return sealed(packet(fn, payload, h));
}

std::string fido_header(const std::string &subject, int16_t destNet, int16_t destNode,
                        int16_t orgNode)
{
    std::string b(190, '\0');
    // As many bytes are replaced as put in, so the offsets below stay right.
    b.replace(72, std::min<size_t>(subject.size(), 72), subject.substr(0, 72));
    b.replace(166, 2, le16(static_cast<uint16_t>(destNode)));
    b.replace(168, 2, le16(static_cast<uint16_t>(orgNode)));
    b.replace(174, 2, le16(static_cast<uint16_t>(destNet)));
    return b;
}

std::string networks_dat(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names) {
        std::string rec(100, '\0');
        rec.replace(1, std::min<size_t>(n.size(), 16), n.substr(0, 16));
        out += rec;
    }
    return out;
}

std::string networks_dat_records(const std::vector<NetRecord> &records)
{
    std::string out;
    for (const NetRecord &r : records) {
        std::string rec(100, '\0');
        // At most 15 bytes of name and 68 of directory leave bytes 16 and 85 zero, so both fields
        // end in a zero.
        rec.replace(1, std::min<size_t>(r.name.size(), 15), r.name.substr(0, 15));
        rec.replace(17, std::min<size_t>(r.dir.size(), 68), r.dir.substr(0, 68));
        rec.replace(86, 2, le16(r.sysnum));
        out += rec;
    }
    return out;
}

std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace th
