// A packet file walked as the receiver walks it: each sound packet, and
// each stretch of damage up to where packets resume. Reads only.
#ifndef MORV_MORVUTIL_PACKETWALK_H
#define MORV_MORVUTIL_PACKETWALK_H

#include <cstdint>
#include <functional>
#include <string>

#include "common/framing.h"
#include "common/packet.h"
#include "dos/fs.h"

struct Stretch {
    bool sound = false; // a whole packet; otherwise damage
    Frame frame;        // what stands at its start
    int64_t pos = 0;
    int64_t length = 0;          // bytes: the packet, or the damage up to where packets resume
    PacketSource *src = nullptr; // the file's bytes, for scan_stretch()
};

// What a walk of one packet file found.
struct PacketFileSurvey {
    int64_t size = 0; // the file's size
    WalkTally found;  // its packets and stretches of damage
};

// Calls `each` for every stretch of the packet file `path` in order; `file`
// is the open file, for a caller that reads a payload (its position is the
// caller's to set); *survey says what the walk found. Error::NotFile for
// anything but an ordinary file.
host::Status walk_packets(dos::Fs &fs, const std::string &path, PacketFileSurvey *survey,
                          const std::function<host::Status(const Stretch &, dos::File &)> &each);

// The carried name of a file record, made safe to print.
std::string shown_name(const morvpkt &record);

#endif
