// What the sender's fuzz targets share: the packet files' bytes walked as
// the sender writes them, and what a header's subject names, worked out as
// a sysop would, on the host held in memory.
#ifndef MORV_FUZZ_SENDER_MODEL_H
#define MORV_FUZZ_SENDER_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dos/fs.h"
#include "host/host.h"

namespace fz {

struct Packet {
    uint16_t tosys = 0, fromsys = 0;
    std::string fn, payload;
    bool operator==(const Packet &o) const
    {
        return tosys == o.tosys && fromsys == o.fromsys && fn == o.fn && payload == o.payload;
    }
};

// The packets of a packet file's bytes; every packet must be whole and as
// the sender writes it (a broken one is a violation).
std::vector<Packet> walk_packets(const std::string &bytes);

// A morvsnd.rec a failed run left beside a packet file (`packet`, of
// `size` bytes, when there is one): the next run that appends there cuts
// the file it names back to its length, so it must name another file, or
// no length short of the file's end (whose bytes are packets sent).
void check_record_left(const std::string &record, bool has_packet_file,
                       const host::Identity &packet, int64_t size);

// A path as Windows opens it: the blanks and dots at the end of its last
// name dropped, and one dot at the end of each directory's name that is
// not made of dots alone.
std::string as_opened(const std::string &path);

// What a header file's bytes name.
struct Subject {
    bool whole = false;   // a whole header, its subject ending inside it
    bool told = false;    // what it names is told by the bytes there: its
                          // subject ends among them, or fills its field
                          // without an end (and names nothing)
    std::string text;     // the subject as it is opened, as far as it ends inside the header
    std::string bare;     // after its last '/', '\\' or ':'
    bool names_file = false; // it names a file there is, looked up as DOS does
    host::Identity id;       // that file
};
Subject subject_of(const unsigned char *header, size_t size, dos::Fs &fs);

} // namespace fz

#endif
