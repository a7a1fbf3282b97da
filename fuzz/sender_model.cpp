/*
 * Parses packet bytes and header subjects independently of the sender, so that fuzz targets can
 * hold its output against a second reading. walk_packets takes a string apart packet by packet and
 * reports a broken rule through check. check_record_left runs the tail that a leftover record
 * would cut through that same walk. subject_of passes a header's subject through as_opened before
 * looking it up in the in-memory file system. No state is kept between calls.
 */
#include "sender_model.h"

#include <cstring>

#include "MORVSND/morvsnd.h"
#include "builders.h"
#include "common/packet_file.h"
#include "fuzz_support.h"

namespace fz {

// A packet is a 24-byte header, a 49-byte file record (13 name, 4 size, 32 checksum) and the
// payload. Empty input gives an empty list.
std::vector<Packet> walk_packets(const std::string &f)
{
    std::vector<Packet> out;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(f.data());
    size_t pos = 0;
    while (pos < f.size()) {
        check(f.size() - pos >= 73, "packet file ends inside a packet header or file record");
        const unsigned char *h = d + pos, *r = d + pos + 24;
        uint32_t length = le32(h + 18);
        int32_t size = static_cast<int32_t>(le32(r + 13));
        // Compared in 64 bits, so a size near the 32-bit limit cannot wrap when 49 is added. A
        // 5-byte payload has length 54 and takes 78 bytes in all.
        check(size >= 0 && static_cast<int64_t>(length) == static_cast<int64_t>(size) + 49,
              "packet length does not match its size");
        // The subtraction cannot wrap, as 73 bytes were found above.
        check(f.size() - pos - 24 >= length, "packet file ends inside a payload");
        check(le16(h + 2) == 1 && le16(h + 6) == 1 && le16(h + 8) == 27 && le16(h + 10) == 59 &&
                  le16(h + 12) == 0 && le16(h + 22) == 0,
              "packet header fields are not the sender's");
        // The NUL must lie within the 13 bytes, so a name has at most 12 characters.
        const void *nul = std::memchr(r, 0, 13);
        check(nul != nullptr, "file record name has no NUL");
        size_t name_len = static_cast<size_t>(static_cast<const unsigned char *>(nul) - r);
        for (size_t i = name_len; i < 13; ++i)
            check(r[i] == 0, "file record name not zero-padded");
        Packet p;
        p.tosys = le16(h);
        p.fromsys = le16(h + 4);
        p.fn.assign(reinterpret_cast<const char *>(r), name_len);
        p.payload = f.substr(pos + 73, static_cast<size_t>(size));
        // The reserved bytes hold the checksum of what the packet carries.
        check(f.compare(pos + 41, 32, th::sealed(p.fn, p.payload), 41, 32) == 0,
              "file record not sealed with the checksum of its name, size and payload");
        out.push_back(p);
        pos += 24 + length;
    }
    return out;
}

void check_record_left(const std::string &record, bool has_packet_file,
                       const host::Identity &packet, const std::string &bytes,
                       const std::function<bool(const Packet &)> &kept)
{
    SendRecord r;
    if (record.size() != SEND_RECORD_SIZE ||
        !decode_send_record(reinterpret_cast<const unsigned char *>(record.data()), &r))
        return; // no whole record: the next run cuts nothing by it
    const int64_t size = static_cast<int64_t>(bytes.size());
    if (!has_packet_file || !(r.file == packet) || r.length >= size)
        return;
    // Must come before the cast below, which would turn a negative length into a huge offset.
    check(r.length >= 0, "a record left would cut packets sent from the packet file");
    // Nothing is appended behind a packet that could not be taken back, so
    // the cut takes that packet alone.
    const std::string cut = bytes.substr(static_cast<size_t>(r.length));
    const unsigned char *h = reinterpret_cast<const unsigned char *>(cut.data());
    // The length field is read only once 73 bytes are known to be there.
    if (cut.size() < 73 || cut.size() < 24 + static_cast<size_t>(le32(h + 18)))
        return; // torn as it was written: no network software takes it whole
    // With 178 bytes and a record length of 100, the 78 bytes cut must be one packet whose length
    // field is 54; a smaller field means more follows it.
    check(cut.size() == 24 + static_cast<size_t>(le32(h + 18)),
          "a record left would cut packets sent from the packet file");
    std::vector<Packet> last = walk_packets(cut);
    check(last.size() == 1 && kept(last[0]),
          "a record left would cut packets sent from the packet file");
}

std::string as_opened(const std::string &path)
{
    size_t cut = path.find_last_of("/\\:");
    std::string dirs = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.pop_back();
    std::string out, component;
    for (char c : dirs) {
        // A colon does not end a component, so for "C:FOO." the "C:" stays in component until the
        // return joins it to "FOO".
        if (c != '/' && c != '\\') {
            component += c;
            continue;
        }
        // "a../b" becomes "a./b", while "../b" stays as it is.
        if (!component.empty() && component.back() == '.' &&
            component.find_first_not_of('.') != std::string::npos)
            component.pop_back();
        out += component + c;
        component.clear();
    }
    return out + component + name;
}

Subject subject_of(const unsigned char *data, size_t size, dos::Fs &fs)
{
    Subject s;
    // The subject field starts at byte 72 and is 72 long; a 100-byte input holds 28 bytes of it,
    // one of 72 or fewer none.
    size_t subject_bytes = size > 72 ? (size - 72 < 72 ? size - 72 : 72) : 0;
    s.whole = size >= FIDOMSG_SIZE && std::memchr(data + 72, 0, 72) != nullptr;
    bool ends = subject_bytes > 0 && std::memchr(data + 72, 0, subject_bytes) != nullptr;
    // A field cut short without a NUL stays untold, since the missing bytes could still change the
    // name.
    s.told = ends || subject_bytes == 72;
    if (ends) {
        s.text = as_opened(reinterpret_cast<const char *>(data + 72));
        // A drive names nothing on this host.
        bool drive =
            s.text.size() > 1 && s.text[1] == ':' &&
            ((s.text[0] >= 'A' && s.text[0] <= 'Z') || (s.text[0] >= 'a' && s.text[0] <= 'z'));
        s.names_file = !drive && fz::identity_of(fs, s.text, &s.id);
    }
    // Without a separator, npos + 1 wraps to 0 and the whole text is taken.
    s.bare = s.text.substr(s.text.find_last_of("/\\:") + 1);
    return s;
}

} // namespace fz
