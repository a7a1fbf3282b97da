// `morvutil recover`: takes back the packets of a set-aside file. Only
// what the receiver would deliver, or what a stretch of damage holds whole
// (records that agree, the payload inside the stretch), is taken; a packet
// torn or with records that disagree stays in the file, which is never
// changed. This part reads the command line and makes out the packets; the
// two sides that take them are recover_to.cpp and recover_net.cpp.
#include "MORVUTIL/recover.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "MORVUTIL/options.h"
#include "common/config.h"
#include "common/file_names.h"
#include "common/logtext.h"
#include "common/packet.h"
#include "common/packet_file.h"
#include "dos/file.h"

namespace recovery {

UtilResult refuse(const std::string &why)
{
    return refused("recover", why, "nothing written");
}

UtilResult failed(dos::Fs &fs, const std::string &what, const host::Status &st)
{
    return host_failed("recover", what, fs.describe(st), "nothing written");
}

namespace {

// The name a packet carries, as far as it can be read, made safe to show.
std::string shown_name(const Found &f)
{
    std::string name;
    (void)bare_carried_name(f.record.fn, &name); // a name of no file is shown all the same
    return log_safe(name.empty() ? "(no name)" : name.c_str());
}

} // namespace

std::string where(const Found &f)
{
    return shown_name(f) + ", " + std::to_string(f.record.size) + " bytes, from " +
           std::to_string(f.wwiv.fromuser) + "@" + std::to_string(f.wwiv.fromsys) + ", at offset " +
           std::to_string(f.pos);
}

const char *how_found(const Found &f)
{
    if (f.seal == Seal::Matches)
        return "confirmed by its checksum";
    return f.confirmed ? "confirmed" : "not confirmed";
}

void not_written(const Found &f, const std::string &why)
{
    std::printf("Not written: %s: %s\n", where(f).c_str(), log_safe(why.c_str()).c_str());
}

void summary(const char *done, int written, int left, const std::string &file)
{
    std::printf("%d %s, %d not; %s is left as it was: remove it once satisfied\n", written, done,
                left, log_safe(file.c_str()).c_str());
}

} // namespace recovery

namespace {

using recovery::Found;
using recovery::Request;

const std::string USAGE =
    std::string("Usage: morvutil recover FILE --to DIR [--replace]\n"
                "       morvutil recover FILE --net N\n"
                "\n"
                "Run in the BBS main directory. Takes back the packets of FILE, a file that\n"
                "morvrcv or morvsnd set aside (morvNNNN.bad): each packet morvrcv would\n"
                "deliver, and each packet that a stretch of damage holds whole. A packet\n"
                "torn, whose records disagree or whose checksum does not match is listed\n"
                "and left; one whose checksum matches is said to be confirmed by it. FILE\n"
                "is never changed.\n"
                "\n"
                "  --to DIR    (receiving system) writes each packet's file into DIR under\n"
                "              the name it carries, as morvrcv names it; never over a file\n"
                "              that is there\n"
                "  --replace   with --to: over a file that is there, and a later packet of\n"
                "              the same name over an earlier one\n"
                "  --net N     (sending system) appends the packets, unchanged, to the\n"
                "              p59.net of network N (1 to 10: line N+2 of morvsnd.cfg), all\n"
                "              of them or none, holding ") +
    SENDER_LOG_FILE +
    " locked as a morvsnd\n"
    "              run does; it waits up to 30 seconds for a run that holds it\n"
    "\n"
    "Refused, with nothing written: a DIR that is no directory or where the\n"
    "network software keeps its files, a network that is not defined, a FILE\n"
    "that is the network's p59.net. Exit status: 0 every packet recovered, 1\n"
    "some packet not recovered or refused (the listing says which), 2 a wrong\n"
    "command line, 3 a file could not be read or written (or, with --net,\n"
    "morvsnd.log could not be locked), 4 a morvsnd run or the network software\n"
    "kept p59.net (nothing appended: run it again).\n";

// What the command line gave, before it is checked as a whole.
struct Given {
    std::vector<std::string> files;
    bool to = false, by_net = false, help = false;
};

// Takes the argument in hand: an option, or FILE.
UtilResult take_argument(Options &o, Request *r, Given *g)
{
    std::string value, what;
    if (o.flag("--help") || o.flag("-h")) {
        g->help = true;
    } else if (o.flag("--replace")) {
        r->replace = true;
    } else if (o.valued("--to", &value)) {
        if (value.empty())
            return usage_error("recover", "--to takes a directory", USAGE.c_str());
        r->dir = value;
        g->to = true;
    } else if (o.valued("--net", &value)) {
        if (!parse_number(value, 1, NET_COUNT, &r->net))
            return usage_error("recover", "--net takes a network from 1 to 10", USAGE.c_str());
        g->by_net = true;
    } else if (o.bad_option(&what)) {
        return usage_error("recover", what, USAGE.c_str());
    } else {
        g->files.push_back(o.take());
    }
    return UtilResult::Ok;
}

UtilResult parse(const Args &args, Request *r, bool *help)
{
    Options o(args);
    Given g;
    while (o.more()) {
        UtilResult took = take_argument(o, r, &g);
        if (took != UtilResult::Ok || g.help) {
            *help = g.help;
            return took;
        }
    }
    if (g.files.size() != 1)
        return usage_error(
            "recover", "FILE is wanted, " + std::to_string(g.files.size()) + " argument(s) given",
            USAGE.c_str());
    if (g.to == g.by_net)
        return usage_error("recover", "either --to DIR or --net N is wanted", USAGE.c_str());
    if (r->replace && !g.to)
        return usage_error("recover", "--replace goes with --to", USAGE.c_str());
    r->file = g.files[0];
    return UtilResult::Ok;
}

// A packet the walk delivers.
Found walked(const Step &step)
{
    Found f;
    f.pos = step.pos;
    f.wwiv = step.frame.wwiv;
    f.record = step.frame.record;
    f.confirmed = true;
    f.by_size = step.frame.by_size;
    f.seal = step.frame.seal;
    return f;
}

// A packet made out in the stretch of damage that ends at `end`.
Found scanned(const FoundPacket &p, int64_t end)
{
    Found f;
    f.pos = p.pos;
    f.wwiv = p.wwiv;
    f.record = p.record;
    // A header whose file record the end of the stretch tears is torn, not
    // in disagreement with itself.
    bool torn = p.agree || p.pos + PACKET_RECORDS > end;
    f.seal = p.seal;
    if (!p.whole)
        f.left = torn ? "not whole" : "its records disagree";
    else if (p.seal == Seal::Differs)
        f.left = "its checksum does not match";
    return f;
}

// Every packet of the file, in order: the walk's packets and what each
// stretch of damage holds.
[[nodiscard]] host::Status collect(PacketSource &src, std::vector<Found> *out)
{
    WalkTally tally;
    host::Status scan;
    host::Status walk = walk_packet_file(src, 0, &tally, [&](const Step &step) {
        if (step.packet) {
            out->push_back(walked(step));
            return true;
        }
        scan = scan_stretch(src, step.pos, step.end, [&](const FoundPacket &p) {
            out->push_back(scanned(p, step.end));
            return host::Status{};
        });
        return scan.ok();
    });
    return walk.ok() ? scan : walk;
}

// FILE read through: its identity and its packets, then the side asked for.
UtilResult recover_from(host::Host &h, dos::Fs &fs, dos::File &file, const Request &r)
{
    int64_t size = 0;
    host::Identity id;
    bool linked = false;
    host::Status st = file.size(&size);
    if (st.ok())
        st = file.identity(&id, &linked);
    FileSource src(&file, size);
    std::vector<Found> found;
    if (st.ok())
        st = collect(src, &found);
    if (!st.ok())
        return recovery::failed(fs, "cannot read " + r.file, st);
    if (found.empty())
        return recovery::refuse(r.file + " holds no packet");
    if (r.net)
        return recovery::recover_net(h, src, r, id, found);
    return recovery::recover_to(fs, src, r, found);
}

} // namespace

UtilResult util_recover(host::Host &h, const Args &args)
{
    Request r;
    UtilResult stop = UtilResult::Ok;
    if (!read_command_line(parse, args, USAGE, &r, &stop))
        return stop;

    dos::Fs fs(h);
    std::unique_ptr<dos::File> file; // read only: closed by its handle
    host::Status st = fs.open(r.file, dos::Mode::ReadBin, &file);
    if (st.not_found() || st.error == host::Error::NotFile)
        return recovery::refuse(r.file + " is no file to recover from (" + fs.describe(st) + ")");
    if (!st.ok())
        return recovery::failed(fs, "cannot open " + r.file, st);
    return recover_from(h, fs, *file, r);
}
