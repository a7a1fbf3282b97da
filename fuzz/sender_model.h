// What the sender's fuzz targets share: the packet files' bytes walked as
// the sender writes them, and what a header's subject names, worked out as
// a sysop would, on the host held in memory.
#ifndef MORV_FUZZ_SENDER_MODEL_H
#define MORV_FUZZ_SENDER_MODEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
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

// A morvsnd.rec a failed run left beside a packet file (`packet`, holding
// `bytes`, when there is one): the next run that appends there cuts the
// file it names back to its length. So it names another file, or no length
// short of the file's end, or one where what follows is a packet the run
// could not take back (one whole packet of a header `kept` for the next
// run, or a torn one): never a packet whose header went.
void check_record_left(const std::string &record, bool has_packet_file,
                       const host::Identity &packet, const std::string &bytes,
                       const std::function<bool(const Packet &)> &kept);

// A path as Windows opens it: the blanks and dots at the end of its last
// name dropped, and one dot at the end of each directory's name that is
// not made of dots alone.
std::string as_opened(const std::string &path);

// What a header file's bytes name.
struct Subject {
    bool whole = false;      // a whole header, its subject ending inside it
    bool told = false;       // what it names is told by the bytes there: its
                             // subject ends among them, or fills its field
                             // without an end (and names nothing)
    std::string text;        // the subject as it is opened, as far as it ends inside the header
    std::string bare;        // after its last '/', '\\' or ':'
    bool names_file = false; // it names a file there is, looked up as DOS does
    host::Identity id;       // that file
};
Subject subject_of(const unsigned char *header, size_t size, dos::Fs &fs);

} // namespace fz

#endif
