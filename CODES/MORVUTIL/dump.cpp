// `morvutil dump`: the packets of packet files, one line each, and whether
// each file is whole, as the receiver would take it. Reads only.
#include "MORVUTIL/morvutil.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "MORVUTIL/options.h"
#include "MORVUTIL/packetwalk.h"
#include "MORVUTIL/utctime.h"
#include "common/crc32.h"
#include "common/logtext.h"
#include "common/packet.h"
#include "dos/file.h"

namespace {

// The statuses 0 to 3 listed here are the values of UtilResult, so a change to that enum has to be
// made in this text too.
const char USAGE[] = "Usage: morvutil dump [--sums] PACKETFILE...\n"
                     "\n"
                     "Lists the packets of each packet file (p59.net, temp59.net, a set-aside\n"
                     "morvNNNN.bad): offset, from and to system, main/minor type, carried name,\n"
                     "size and date (UTC); then whether the file is whole. A packet whose file\n"
                     "record carries a checksum that matches is marked so; one whose checksum\n"
                     "does not match is damage. Damage is shown where it stands, with its offset\n"
                     "and length, as morvrcv would set it aside, and under it each packet made\n"
                     "out in it: whole (and whether its checksum matches), not whole (torn), or\n"
                     "records disagree; morvutil recover takes out the whole ones.\n"
                     "\n"
                     "  --sums   each payload's CRC-32 as well\n"
                     "\n"
                     "The files are only read. Exit status: 0 every file is whole, 1 a file is\n"
                     "damaged, 2 a wrong command line, 3 a file could not be read.\n";

// The payload of a packet read again, for its checksum.
host::Status payload_crc(dos::File &f, const Stretch &s, uint32_t *crc)
{
    // The walk leaves the file's position to its callback, so the payload is sought from the
    // packet's own offset, past its records. A failed seek leaves `st` bad and the loop below is
    // not entered.
    host::Status st = f.seek(s.pos + PACKET_RECORDS);
    std::vector<unsigned char> buf(64 * 1024);
    int64_t left = s.frame.record.size;
    *crc = 0;
    // Read in pieces so that a large payload needs no more than the 64 KiB buffer: 150000 bytes go
    // as 65536, 65536 and 18928.
    while (st.ok() && left > 0) {
        size_t want =
            left < static_cast<int64_t>(buf.size()) ? static_cast<size_t>(left) : buf.size();
        size_t got = 0;
        st = f.read(buf.data(), want, &got);
        // A short read has to become an error: at the end of the file `got` would be 0, `left`
        // would stop falling and the loop would not end.
        if (st.ok() && got != want)
            st = host::Status::of(host::Error::Io); // the file shrank under the dump
        *crc = crc32_update(*crc, buf.data(), got);
        left -= static_cast<int64_t>(got);
    }
    return st;
}

// Prints one line in pieces: the columns, then the marks that apply, and the newline last. `crc`
// means something only with `sums`; otherwise the caller passes 0.
void print_packet(const Stretch &s, bool sums, uint32_t crc)
{
    const Frame &f = s.frame;
    std::string bare;
    // Only the yes or no is used. The column shows the name as the record carries it, so an
    // unusable one can still be seen.
    bool usable = bare_carried_name(f.record.fn, &bare);
    std::string shown = shown_name(f.record);
    std::string type = std::to_string(f.wwiv.main_type) + "/" + std::to_string(f.wwiv.minor_type);
    std::printf("%10" PRId64 " %5u %5u %-7s %-12s %10" PRId32 "  %s", s.pos, f.wwiv.fromsys,
                f.wwiv.tosys, type.c_str(), shown.c_str(), f.record.size,
                utc_text(f.wwiv.daten).c_str());
    if (sums)
        std::printf("  %08" PRIx32, crc);
    if (f.wwiv.main_type != MORV_MAIN_TYPE || f.wwiv.minor_type != MORV_MINOR_TYPE)
        std::printf("  (not this game's type 27/59)");
    if (!usable)
        std::printf("  (names no file: morvrcv sets it aside)");
    if (f.seal == Seal::Matches)
        std::printf("  (checksum matches)");
    if (f.by_size)
        std::printf("  (length %" PRIu32 " is damaged: morvrcv frames it by its size, the network "
                    "software cannot)",
                    f.wwiv.length);
    std::printf("\n");
}

// The damage line of a stretch, then each packet made out in it, under it.
// *whole counts those whole.
host::Status print_damage(const Stretch &s, int64_t size, int *whole)
{
    std::printf("%10" PRId64 " damage, %" PRId64 " bytes: %s\n", s.pos, s.length,
                damage_text(s.frame, size, Wording::Listing).c_str());
    // The bounds are offsets in the file, not in the stretch. The callback answers Ok each time,
    // so it does not end the scan itself, and the scan's own status goes back through the walk to
    // dump_one. A packet without a checksum counts as whole; one whose checksum differs does not.
    return scan_stretch(*s.src, s.pos, s.pos + s.length, [&](const FoundPacket &p) {
        std::printf("%10" PRId64 "   in it: %-12s %10" PRId32 "  %s\n", p.pos,
                    shown_name(p.record).c_str(), p.record.size, found_state(p));
        *whole += p.whole && p.seal != Seal::Differs ? 1 : 0;
        return host::Status{};
    });
}

// Dumps one file: Ok when it is whole, Faults when it is damaged.
UtilResult dump_one(dos::Fs &fs, const std::string &path, bool sums)
{
    std::string shown = log_safe(path.c_str());
    std::printf("%s\n", shown.c_str());
    PacketFileSurvey survey;
    int found_whole = 0; // whole packets made out inside the damage
    // walk_packets sets survey.size before the first callback, which is why print_damage can be
    // given it here. The counts in survey.found are read only after the walk.
    host::Status st = walk_packets(fs, path, &survey, [&](const Stretch &s, dos::File &f) {
        // The walk begins at offset 0 and moves forward, so the column titles are printed once,
        // above the first stretch, be it packet or damage.
        if (s.pos == 0)
            std::printf("%10s %5s %5s %-7s %-12s %10s  %s\n", "offset", "from", "to", "type",
                        "name", "size", sums ? "date (UTC)           crc-32" : "date (UTC)");
        if (!s.sound)
            return print_damage(s, survey.size, &found_whole);
        uint32_t crc = 0;
        // Without --sums no payload is read. If reading one fails, its packet gets no line and the
        // status returned ends the walk.
        host::Status read = sums ? payload_crc(f, s, &crc) : host::Status{};
        if (read.ok())
            print_packet(s, sums, crc);
        return read;
    });
    // Covers a failed open, a failed walk and a failed callback alike. Lines already printed stay,
    // and this one stands in place of the summary.
    if (!st.ok()) {
        std::printf("%s cannot be read: %s\n", shown.c_str(), fs.describe(st).c_str());
        return UtilResult::HostError;
    }
    // Asks whether there is a first damage, not where it is: damage at offset 0 still counts as
    // damage.
    if (!survey.found.first_damage) {
        std::printf("%s is whole: %d packet(s), %" PRId64 " bytes\n", shown.c_str(),
                    survey.found.packets, survey.size);
        return UtilResult::Ok;
    }
    // The optional tail of the summary, such as " (2 more inside the damage), 1 with a damaged
    // length"; empty when neither count is above 0.
    std::string more;
    if (found_whole > 0)
        more += " (" + std::to_string(found_whole) + " more inside the damage)";
    if (survey.found.by_size > 0)
        more += ", " + std::to_string(survey.found.by_size) + " with a damaged length";
    std::printf("%s is damaged at offset %" PRId64
                ": %d stretch(es) of damage, %d whole packet(s)%s, "
                "%" PRId64 " bytes\n",
                shown.c_str(), *survey.found.first_damage, survey.found.damaged,
                survey.found.packets, more.c_str(), survey.size);
    return UtilResult::Faults;
}

} // namespace

// The whole command line is read before a file is opened, so a wrong option gives no partial
// listing, and --sums holds for files named before it as well.
UtilResult util_dump(host::Host &h, const Args &args)
{
    bool sums = false;
    std::vector<std::string> files;
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return UtilResult::Ok;
        }
        if (a == "--sums")
            sums = true;
        else if (a.size() > 1 && a[0] == '-')
            return usage_error("dump", "no option " + a, USAGE);
        else
            files.push_back(a);
    }
    if (files.empty())
        return usage_error("dump", "no packet file given", USAGE);
    dos::Fs fs(h);
    UtilResult worst = UtilResult::Ok;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i > 0)
            std::printf("\n");
        // A file that is damaged or cannot be read does not keep the next ones from being dumped.
        // The statuses rise with gravity, so the highest is kept: results 1, 3 and 0 give 3.
        UtilResult r = dump_one(fs, files[i], sums);
        if (static_cast<int>(r) > static_cast<int>(worst))
            worst = r;
    }
    return worst;
}
