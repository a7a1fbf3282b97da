// `morvutil recover`: what its two sides share. The command line, and the
// packets made out in FILE, are read in recover.cpp; the packets go into a
// directory on a receiving system (recover_to.cpp), or into a network's
// p59.net on a sending system (recover_net.cpp). FILE is never changed.
#ifndef MORV_MORVUTIL_RECOVER_H
#define MORV_MORVUTIL_RECOVER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "MORVUTIL/morvutil.h"
#include "common/framing.h"
#include "dos/fs.h"

namespace recovery {

struct Request {
    std::string file;
    std::string dir; // --to
    long net = 0;    // --net
    bool replace = false;
};

// A packet made out in FILE.
struct Found {
    int64_t pos = 0;
    net_header_rec wwiv{};
    morvpkt record{};
    bool confirmed = false;     // a packet the receiver delivers, not one made out in damage
    bool by_size = false;       // its `length` is damaged
    Seal seal = Seal::None;     // its checksum, where it carries one
    const char *left = nullptr; // why it is not recovered; nullptr when it is whole
    int64_t bytes() const { return PACKET_RECORDS + record.size; }
};

// "morvutil recover: WHY - nothing written"; the Faults result.
[[nodiscard]] UtilResult refuse(const std::string &why);
// "morvutil recover: WHAT: ERROR - nothing written"; the HostError result.
[[nodiscard]] UtilResult failed(dos::Fs &fs, const std::string &what, const host::Status &st);

// "NAME, SIZE bytes, from USER@SYSTEM, at offset POS", made safe to show.
std::string where(const Found &f);
// Whether its checksum confirmed it, the receiver would deliver it
// ("confirmed") or damage held it.
const char *how_found(const Found &f);
// Its listing line when it is not recovered.
void not_written(const Found &f, const std::string &why);
// The last line: counts, and the file left to the sysop.
void summary(const char *done, int written, int left, const std::string &file);

// Runs the steps of one side in turn, up to the first that does not end
// Ok; the result of the last one run.
template <class Side>
UtilResult in_turn(Side &side, std::initializer_list<UtilResult (Side::*)()> steps)
{
    for (UtilResult (Side::*step)() : steps) {
        UtilResult result = (side.*step)();
        if (result != UtilResult::Ok)
            return result;
    }
    return UtilResult::Ok;
}

// Writes each packet's file into the directory r.dir (a receiving system).
[[nodiscard]] UtilResult recover_to(dos::Fs &fs, PacketSource &src, const Request &r,
                                    const std::vector<Found> &found);
// Appends the packets to network r.net's p59.net (a sending system), all
// or none; `file_id` is FILE's, which must not be that p59.net.
[[nodiscard]] UtilResult recover_net(host::Host &h, PacketSource &src, const Request &r,
                                     const host::Identity &file_id,
                                     const std::vector<Found> &found);

} // namespace recovery

#endif
