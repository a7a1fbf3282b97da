// A packet file walked from its start to its end, the one way every reader
// of packet files walks it (the receiver, the sender's repair, morvutil):
// each sound packet and each stretch of damage in order, as framing.h
// tells them apart, with a tally of what the walk met.
#ifndef MORV_COMMON_PACKET_H
#define MORV_COMMON_PACKET_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/framing.h"
#include "host/host.h"

// What a walk met.
struct WalkTally {
    int packets = 0; // sound ones
    int by_size = 0; // of those, framed by their `size`: their `length` is damaged
    int damaged = 0; // stretches of damage
    // The first stretch of damage, or packet with a damaged `length`: where
    // the network software, which frames by `length`, goes wrong. None
    // when every packet is whole to the end of the file.
    std::optional<int64_t> first_damage;
};

// Calls `each` for every step of `src` from `pos` on, in order, for as
// long as it returns true; *tally counts the steps walked. The host's
// status when a read failed, else ok.
host::Status walk_packet_file(PacketSource &src, int64_t pos, WalkTally *tally,
                              const std::function<bool(const Step &)> &each);

// Where a packet file goes wrong for the network software, and what a
// recovery could send again from it.
struct Damage {
    std::optional<int64_t> at; // as WalkTally::first_damage
    // Whole packets: those walked, and those made out inside damage (but
    // not one whose checksum differs).
    int whole = 0;
};

// Walks all of `src`. The host's status when a read failed; *damage is
// then not filled.
host::Status find_damage(PacketSource &src, Damage *damage);

// Who a damage text is for.
enum class Wording {
    Log,    // the receiver's log line, ended by "!"
    Listing // a few words in morvutil's listings
};

// Why the damage that begins with the frame `f` (of a file of `size`
// bytes) is damage. The log's line names the packet's carried file, or
// `packet_file` when no file record is there; empty for a sound frame.
std::string damage_text(const Frame &f, int64_t size, Wording wording,
                        const std::string &packet_file = std::string());

// A carried name as logs show it: its bare name (see bare_carried_name),
// made safe to print.
std::string shown_carried_name(const morvpkt &record);

// The bare name of a carried file: `fn` up to its first NUL (at most 12
// bytes), without anything up to the last ':', '\\' or '/'. *bare is set
// either way; true when it names a file, false when it names no file by
// dos::names_no_file (empty, beginning with a dot, a control character, a
// device name, ...).
bool bare_carried_name(const char fn[13], std::string *bare);

#endif
