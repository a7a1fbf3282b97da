/*
 * Walks packet files, tallies what the walk meets, and words the damage and carried names for
 * people to read. walk_packet_file drives a PacketWalker and hands each step to a callback;
 * find_damage builds on it, scanning every damaged stretch for packets that can still be made out.
 * damage_text turns a frame's state into a message, naming the packet through bare_carried_name.
 */
#include "common/packet.h"

#include "common/logtext.h"
#include "dos/names.h"

host::Status walk_packet_file(PacketSource &src, int64_t pos, WalkTally *tally,
                              const std::function<bool(const Step &)> &each)
{
    PacketWalker walker(src, pos);
    Step step;
    while (walker.next(&step)) {
        if (step.packet) {
            ++tally->packets;
            tally->by_size += step.frame.by_size ? 1 : 0;
        } else {
            ++tally->damaged;
        }
        // A packet framed by its size counts as sound above, yet still marks the first damage.
        // Only the first position is kept.
        if (!tally->first_damage && (!step.packet || step.frame.by_size))
            tally->first_damage = step.pos;
        // The tally already includes this step when the callback stops the walk, and stopping
        // early is reported as ok.
        if (!each(step))
            return host::Status{};
    }
    return walker.error();
}

host::Status find_damage(PacketSource &src, Damage *damage)
{
    WalkTally tally;
    int found_whole = 0;
    // The callback can only answer true or false, so a failed scan leaves its status here and
    // stops the walk, which itself then returns ok.
    host::Status scanned;
    host::Status walked = walk_packet_file(src, 0, &tally, [&](const Step &step) {
        if (step.packet)
            return true;
        scanned = scan_stretch(src, step.pos, step.end, [&found_whole](const FoundPacket &p) {
            found_whole += p.whole && p.seal != Seal::Differs ? 1 : 0;
            return host::Status{};
        });
        return scanned.ok();
    });
    if (!walked.ok())
        return walked;
    if (!scanned.ok())
        return scanned;
    damage->at = tally.first_damage;
    damage->whole = tally.packets + found_whole;
    return host::Status{};
}

namespace {

// The receiver's log names the packet by the file it carries.
std::string packet_of(const Frame &f)
{
    return "Packet of " + shown_carried_name(f.record);
}

} // namespace

std::string damage_text(const Frame &f, int64_t size, Wording wording,
                        const std::string &packet_file)
{
    bool log = wording == Wording::Log;
    // Bytes from the frame's start to the end of the file. With 10 left of a 24-byte header, the
    // log says 14 are missing and the listing says 10 of 24.
    int64_t left = size - f.pos;
    switch (f.state) {
    case FrameState::NoHeader:
        return log ? packet_file + " ends inside a packet header, " +
                         std::to_string(NET_HEADER_SIZE - left) + " bytes missing !"
                   : "the file ends inside a packet header (" + std::to_string(left) +
                         " of 24 bytes)";
    case FrameState::NoRecord:
        return log ? packet_file + " ends inside a file record, " +
                         std::to_string(PACKET_RECORDS - left) + " bytes missing !"
                   : "the file ends inside a file record (" + std::to_string(left) +
                         " of 73 bytes)";
    case FrameState::Inconsistent: {
        std::string why = "size " + std::to_string(f.record.size) + " does not match length " +
                          std::to_string(f.wwiv.length);
        return log ? packet_of(f) + " is damaged: " + why + " - not delivered !" : why;
    }
    case FrameState::CutShort: {
        // The frame's end lies past the end of the file: an end at 1000 in a file of 900 bytes,
        // with a record size of 500, gives "100 of 500".
        std::string missing = std::to_string(f.end - size) + " of " + std::to_string(f.record.size);
        return log ? packet_of(f) + " is cut short: " + missing + " bytes missing - not delivered !"
                   : "cut short: " + missing + " payload bytes missing";
    }
    case FrameState::Unlinked:
        return log ? packet_of(f) + " is not followed by a packet - not delivered !"
                   : "not followed by a packet or the end of the file";
    case FrameState::Mismatch:
        return log ? packet_of(f) + " is damaged: its checksum does not match - not delivered !"
                   : "its checksum does not match";
    case FrameState::Sound:
    case FrameState::ReadError:
        break;
    }
    return std::string();
}

bool bare_carried_name(const char fn[13], std::string *bare)
{
    size_t len = 0;
    // Stops at 12 bytes even without a NUL, so a damaged record is not read past fn.
    while (len < 12 && fn[len] != '\0')
        ++len;
    size_t start = 0;
    // The last separator wins: "C:\X\A.ZIP" has it at index 4, so the name starts at 5 and is
    // "A.ZIP". A separator at the very end leaves an empty name.
    for (size_t i = 0; i < len; ++i)
        if (fn[i] == ':' || fn[i] == '\\' || fn[i] == '/')
            start = i + 1;
    bare->assign(fn + start, len - start);
    // The rule of every system of the league: hidden names (the inbound
    // directory's own temporary files among them), control characters,
    // device names and the like name no file.
    return !dos::names_no_file(bare->c_str());
}

std::string shown_carried_name(const morvpkt &record)
{
    std::string bare;
    (void)bare_carried_name(record.fn, &bare); // shown whether or not it names a file
    return log_safe(bare.c_str());
}
