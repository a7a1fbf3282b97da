// `morvutil recover`: takes back the packets of a set-aside file. Only
// what the receiver would deliver, or what a stretch of damage holds whole
// (records that agree, the payload inside the stretch), is taken; a packet
// torn or with records that disagree stays in the file, which is never
// changed. On a receiving system the carried files go into a directory by
// the receiver's rules; on a sending system the packets go, byte for byte,
// into a network's p59.net by the sender's.
#include "MORVUTIL/morvutil.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <vector>

#include "MORVRCV/guard.h"
#include "MORVRCV/morvrcv.h"
#include "MORVSND/morvsnd.h"
#include "MORVUTIL/options.h"
#include "MORVUTIL/senderlock.h"
#include "common/config.h"
#include "common/durable.h"
#include "common/framing.h"
#include "common/logtext.h"
#include "dos/file.h"
#include "dos/names.h"

namespace {

const char USAGE[] =
    "Usage: morvutil recover FILE --to DIR [--replace]\n"
    "       morvutil recover FILE --net N\n"
    "\n"
    "Run in the BBS main directory. Takes back the packets of FILE, a file that\n"
    "morvrcv or morvsnd set aside (morvNNNN.bad): each packet morvrcv would\n"
    "deliver, and each packet that a stretch of damage holds whole. A packet\n"
    "torn or whose records disagree is listed and left. FILE is never changed.\n"
    "\n"
    "  --to DIR    (receiving system) writes each packet's file into DIR under\n"
    "              the name it carries, as morvrcv names it; never over a file\n"
    "              that is there\n"
    "  --replace   with --to: over a file that is there, and a later packet of\n"
    "              the same name over an earlier one\n"
    "  --net N     (sending system) appends the packets, unchanged, to the\n"
    "              p59.net of network N (1 to 10: line N+2 of morvsnd.cfg), all\n"
    "              of them or none, holding " SENDER_LOG_FILE " locked as a morvsnd\n"
    "              run does; it waits up to 30 seconds for a run that holds it\n"
    "\n"
    "Refused, with nothing written: a DIR that is no directory or where the\n"
    "network software keeps its files, a network that is not defined, a FILE\n"
    "that is the network's p59.net. Exit status: 0 every packet recovered, 1\n"
    "some packet not recovered or refused (the listing says which), 2 a wrong\n"
    "command line, 3 a file could not be read or written, 4 a morvsnd run or\n"
    "the network software kept p59.net (nothing appended: run it again).\n";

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
    bool confirmed = false; // a packet the receiver delivers, not one made out in damage
    bool by_size = false;   // its `length` is damaged
    const char *left = nullptr; // why it is not recovered; nullptr when it is whole
    int64_t bytes() const { return PACKET_RECORDS + record.size; }
};

UtilResult refuse(const std::string &why)
{
    std::printf("morvutil recover: %s - nothing written\n", log_safe(why.c_str()).c_str());
    return UtilResult::Faults;
}

UtilResult failed(dos::Fs &fs, const std::string &what, const host::Status &st)
{
    std::printf("morvutil recover: %s: %s - nothing written\n", log_safe(what.c_str()).c_str(),
                fs.describe(st).c_str());
    return UtilResult::HostError;
}

// Every packet of the file, in order: the walk's packets and what each
// stretch of damage holds.
host::Status collect(PacketSource &src, std::vector<Found> *out)
{
    PacketWalker walker(src);
    Step step;
    host::Status st;
    while (st.ok() && walker.next(&step)) {
        if (step.packet) {
            Found f;
            f.pos = step.pos;
            f.wwiv = step.frame.wwiv;
            f.record = step.frame.record;
            f.confirmed = true;
            f.by_size = step.frame.by_size;
            out->push_back(f);
            continue;
        }
        st = scan_stretch(src, step.pos, step.end, [&](const FoundPacket &p) {
            Found f;
            f.pos = p.pos;
            f.wwiv = p.wwiv;
            f.record = p.record;
            // A header whose file record the end of the stretch tears is
            // torn, not in disagreement with itself.
            bool torn = p.agree || p.pos + PACKET_RECORDS > step.end;
            if (!p.whole)
                f.left = torn ? "not whole" : "its records disagree";
            out->push_back(f);
            return host::Status{};
        });
    }
    return st.ok() ? walker.error() : st;
}

// The name a packet carries, as far as it can be read, made safe to show.
std::string shown_name(const Found &f)
{
    char name[13];
    bare_name_of(f.record.fn, name);
    return log_safe(name[0] ? name : "(no name)");
}

std::string where(const Found &f)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s, %" PRId32 " bytes, from %u@%u, at offset %" PRId64,
                  shown_name(f).c_str(), f.record.size, f.wwiv.fromuser, f.wwiv.fromsys, f.pos);
    return text;
}

const char *how_found(const Found &f)
{
    return f.confirmed ? "confirmed" : "not confirmed";
}

void not_written(const Found &f, const std::string &why)
{
    std::printf("Not written: %s: %s\n", where(f).c_str(), log_safe(why.c_str()).c_str());
}

// The last line: counts, and the file left to the sysop.
void summary(const char *done, int written, int left, const std::string &file)
{
    std::printf("%d %s, %d not; %s is left as it was: remove it once satisfied\n", written, done,
                left, log_safe(file.c_str()).c_str());
}

UtilResult parse(const Args &args, Request *r, bool *help)
{
    Options o(args);
    std::vector<std::string> pos;
    std::string value, what, net;
    bool to = false, by_net = false;
    while (o.more()) {
        if (o.flag("--help") || o.flag("-h")) {
            *help = true;
            return UtilResult::Ok;
        }
        if (o.flag("--replace")) {
            r->replace = true;
        } else if (o.valued("--to", &value)) {
            if (value.empty())
                return usage_error("recover", "--to takes a directory", USAGE);
            r->dir = value;
            to = true;
        } else if (o.valued("--net", &value)) {
            if (!parse_number(value, 1, NET_COUNT, &r->net))
                return usage_error("recover", "--net takes a network from 1 to 10", USAGE);
            by_net = true;
        } else if (o.bad_option(&what)) {
            return usage_error("recover", what, USAGE);
        } else {
            pos.push_back(o.take());
        }
    }
    if (pos.size() != 1)
        return usage_error("recover", "FILE is wanted, " + std::to_string(pos.size()) +
                                          " argument(s) given", USAGE);
    if (to == by_net)
        return usage_error("recover", "either --to DIR or --net N is wanted", USAGE);
    if (r->replace && !to)
        return usage_error("recover", "--replace goes with --to", USAGE);
    r->file = pos[0];
    return UtilResult::Ok;
}

// ---- Into a directory (a receiving system) ------------------------------

// A file written whole under a hidden name, to be renamed into place.
struct Staged {
    const Found *from;
    std::string temp; // its path
    std::string path; // DIR/NAME
};

// Writes the payload of `f` to a new hidden file in `dir`.
host::Status stage(dos::Fs &fs, PacketSource &src, const std::string &dir, const Found &f,
                   Durable &durable, std::string *temp)
{
    dos::File *out = nullptr;
    std::string name;
    host::Status st = fs.create_temp(dir, "r", &out, &name);
    if (!st.ok())
        return st;
    *temp = dos::Fs::join(dir, name);
    dos::File::Copy c = src.copy_to(out, f.pos + PACKET_RECORDS, f.record.size);
    st = !c.read_error.ok() ? c.read_error : c.write_error;
    if (st.ok() && c.copied != f.record.size)
        st = host::Status::of(host::Error::Io); // the file shrank meanwhile
    if (st.ok())
        st = out->reveal();
    if (st.ok())
        durable.file(out->path());
    host::Status closed = dos::File::close(out);
    if (st.ok())
        st = closed;
    if (!st.ok()) {
        (void)fs.remove(*temp); // half written: no name will ever point at it
        temp->clear();
    }
    return st;
}

void unstage(dos::Fs &fs, const std::vector<Staged> &staged, size_t from)
{
    for (size_t i = from; i < staged.size(); ++i)
        if (!staged[i].temp.empty())
            (void)fs.remove(staged[i].temp); // a hidden leftover would only take room
}

// For each name the packets carry (as DOS matches names), the packet whose
// file takes it: the first, or with --replace the last.
std::map<std::string, size_t> takers(const std::vector<Found> &found, bool replace)
{
    std::map<std::string, size_t> taker;
    for (size_t i = 0; i < found.size(); ++i) {
        char name[13];
        if (found[i].left || !bare_name_of(found[i].record.fn, name))
            continue;
        if (replace)
            taker[dos::folded(name)] = i;
        else
            taker.emplace(dos::folded(name), i);
    }
    return taker;
}

// The directory is refused as the receiver refuses it for its inbound one.
UtilResult check_dir(dos::Fs &fs, const std::string &dir)
{
    host::Identity id;
    host::Status st = fs.dir_identity(dir, &id);
    if (st.not_found())
        return refuse(dir + " is no directory");
    if (!st.ok())
        return failed(fs, "cannot look up " + dir, st);
    SenderConfig cfg;
    std::string why, which;
    host::Status error;
    std::vector<std::string> nets;
    if (read_sender_config(fs, &cfg, &why, &error) == CfgRead::Read)
        nets.assign(cfg.nets, cfg.nets + NET_COUNT);
    st = inbound_in_network_dir(fs, dir, nets, &which);
    if (!st.ok())
        return failed(fs, "cannot read " NETWORKS_FILE, st);
    if (!which.empty())
        return refuse(dir + " is " + which + ", where the network software keeps its files");
    return UtilResult::Ok;
}

UtilResult recover_to(dos::Fs &fs, PacketSource &src, const Request &r,
                      const std::vector<Found> &found)
{
    std::string dir = r.dir;
    if (!dos::Fs::is_sep(dir.back()))
        dir += fs.sep();
    UtilResult checked = check_dir(fs, dir);
    if (checked != UtilResult::Ok)
        return checked;

    Guard guard(fs, dir, r.file);
    const std::map<std::string, size_t> taker = takers(found, r.replace);
    std::vector<std::string> why(found.size());
    int replaced = 0; // by a later packet of the same name, as asked
    for (size_t i = 0; i < found.size(); ++i) {
        const Found &f = found[i];
        char name[13];
        if (f.left) {
            why[i] = f.left;
        } else if (!bare_name_of(f.record.fn, name)) {
            why[i] = refusal_text(Refusal::NamesNoFile);
        } else if (taker.at(dos::folded(name)) != i) {
            if (r.replace)
                ++replaced;
            why[i] = r.replace ? "a later packet carries that name, and replaces it"
                               : "an earlier packet carries that name (--replace takes the later)";
        }
        if (!why[i].empty())
            continue;
        std::string path = dos::Fs::join(dir, name);
        Refusal refusal = Refusal::None;
        host::Status st = guard.check(name, path, &refusal);
        host::Kind kind;
        bool read_only = false;
        host::Status there = st.ok() && refusal == Refusal::None
                                 ? fs.kind(path, &kind, &read_only)
                                 : host::Status::of(host::Error::NotFound);
        if (!st.ok() || (!there.ok() && !there.not_found()))
            return failed(fs, "cannot look up " + path, st.ok() ? there : st);
        if (refusal != Refusal::None)
            why[i] = refusal_text(refusal);
        else if (there.ok() && !r.replace)
            why[i] = path + " is there (--replace writes over it)";
    }

    // Each file written whole and made durable before any takes its name.
    std::vector<Staged> staged;
    Durable durable;
    for (size_t i = 0; i < found.size(); ++i) {
        if (!why[i].empty())
            continue;
        char name[13];
        bare_name_of(found[i].record.fn, name);
        staged.push_back({&found[i], "", dos::Fs::join(dir, name)});
        host::Status st = stage(fs, src, dir, found[i], durable, &staged.back().temp);
        if (!st.ok()) {
            unstage(fs, staged, 0);
            return failed(fs, "cannot write a file in " + dir, st);
        }
    }
    host::Status st = durable.commit(fs);
    if (!st.ok()) {
        unstage(fs, staged, 0);
        return failed(fs, "cannot make the files in " + dir + " safe on disk", st);
    }
    size_t next = 0;
    int written = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        if (!why[i].empty()) {
            not_written(found[i], why[i]);
            continue;
        }
        Staged &s = staged[next++];
        host::Kind kind;
        bool read_only = false;
        if (!r.replace && fs.kind(s.path, &kind, &read_only).ok()) {
            // Made meanwhile (a receiver's run): it stays.
            (void)fs.remove(s.temp);
            s.temp.clear();
            not_written(found[i], s.path + " is there (--replace writes over it)");
            continue;
        }
        st = fs.rename(s.temp, s.path);
        if (!st.ok()) {
            unstage(fs, staged, next - 1);
            (void)fs.sync_dir(dir); // for the names renamed before
            std::printf("morvutil recover: cannot write %s: %s - it and the files after it are "
                        "not written\n",
                        log_safe(s.path.c_str()).c_str(), fs.describe(st).c_str());
            return UtilResult::HostError;
        }
        s.temp.clear();
        ++written;
        std::printf("Wrote %s, %" PRId32 " bytes, from offset %" PRId64 " (%s)\n",
                    log_safe(s.path.c_str()).c_str(), s.from->record.size, s.from->pos,
                    how_found(*s.from));
    }
    st = fs.sync_dir(dir);
    if (!st.ok()) {
        std::printf("morvutil recover: cannot make the names in %s durable: %s - a power cut "
                    "may take them\n",
                    log_safe(dir.c_str()).c_str(), fs.describe(st).c_str());
        return UtilResult::HostError;
    }
    int left = static_cast<int>(found.size()) - written;
    summary("file(s) written", written, left, r.file);
    return left > replaced ? UtilResult::Faults : UtilResult::Ok;
}

// ---- Into a network's p59.net (a sending system) ------------------------

// Why a whole packet does not go to the network as it stands; nullptr when
// it does. Its bytes go unchanged, so the network software must frame them
// as they are, and route them as a sender's.
const char *unsendable(PacketSource &src, const Found &f, host::Status *error)
{
    if (f.left)
        return f.left;
    if (f.by_size)
        return "its length is damaged (the network software would frame it wrongly)";
    const unsigned char *header = src.view(f.pos, NET_HEADER_SIZE, error);
    if (!header)
        return nullptr;
    if (!sender_header(header))
        return "its header is not one the game's senders write";
    return nullptr;
}

// Appends the packets to the open, locked packet file `pkt` of `before`
// bytes and makes them durable; on a failure cuts it back to `before`
// (*torn when even that failed).
host::Status append_all(Sender &s, int16_t owner, PacketSource &src,
                        const std::vector<const Found *> &go, dos::File *pkt, int64_t before,
                        bool *torn)
{
    host::Status st;
    for (const Found *f : go) {
        dos::File::Copy c = src.copy_to(pkt, f->pos, f->bytes());
        st = !c.read_error.ok() ? c.read_error : c.write_error;
        if (st.ok() && c.copied != f->bytes())
            st = host::Status::of(host::Error::Io); // the file shrank meanwhile
        if (!st.ok())
            break;
    }
    if (st.ok())
        st = pkt->sync();
    if (st.ok())
        return st;
    *torn = !pkt->truncate(before).ok();
    if (*torn)
        outbound_torn(s, owner, pkt, before); // the record stays: the next run cuts it back
    return st;
}

UtilResult recover_net(host::Host &h, PacketSource &src, const Request &r,
                       const host::Identity &file_id, const std::vector<Found> &found)
{
    Sender s(h);
    SenderConfig cfg;
    std::string why;
    host::Status error;
    switch (read_sender_config(s.fs, &cfg, &why, &error)) {
    case CfgRead::Read:
        break;
    case CfgRead::NotOpened:
        if (error.not_found())
            return refuse("no " MORV_CONFIG_FILE " here: run it in the BBS main directory");
        return failed(s.fs, MORV_CONFIG_FILE, error);
    case CfgRead::Line2Invalid:
        return refuse(MORV_CONFIG_FILE " names no spool directory (line 2)");
    case CfgRead::Refused:
        return refuse(MORV_CONFIG_FILE " refused: " + why);
    }
    s.MORVPATH = cfg.spool;
    for (int n = 0; n < NET_COUNT; ++n)
        s.NETPATH[n] = cfg.nets[n];
    const int16_t net = static_cast<int16_t>(r.net);
    const std::string &netdir = s.NETPATH[net - 1];
    if (netdir.empty())
        return refuse("network " + std::to_string(net) + " is not defined (line " +
                      std::to_string(net + 2) + " of " MORV_CONFIG_FILE " is empty)");
    host::Identity dir_id;
    host::Status st = s.fs.dir_identity(netdir, &dir_id);
    if (st.not_found())
        return refuse("network " + std::to_string(net) + "'s directory " + netdir + " is missing");
    if (!st.ok())
        return failed(s.fs, "cannot look up " + netdir, st);
    const std::string mailname = dos::Fs::join(netdir, PACKET_FILE);
    host::Identity pkt_id;
    if (s.fs.identity(mailname, &pkt_id).ok() && pkt_id == file_id)
        return refuse(r.file + " is " + mailname + " itself");
    int16_t owner = net;
    st = outbound_owner(s, net, &owner);
    if (!st.ok())
        return failed(s.fs, "cannot look up " + netdir, st);

    std::vector<const Found *> go;
    std::vector<const char *> left(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        error = host::Status{};
        left[i] = unsendable(src, found[i], &error);
        if (!error.ok())
            return failed(s.fs, "cannot read " + r.file, error);
        if (!left[i])
            go.push_back(&found[i]);
    }
    if (go.empty()) {
        for (size_t i = 0; i < found.size(); ++i)
            not_written(found[i], left[i]);
        return refuse(r.file + " holds no packet to recover");
    }

    st = lock_out_senders(s.fs, s.log, "recover");
    if (st.error == host::Error::Busy) {
        std::printf("morvutil recover: a morvsnd run still holds " SENDER_LOG_FILE
                    " after 30 seconds - nothing appended: run it again\n");
        return UtilResult::Busy;
    }
    if (!st.ok())
        return failed(s.fs, "cannot open " SENDER_LOG_FILE ", whose lock keeps morvsnd out meanwhile",
                      st);
    s.log.banner("** morvutil recover at %X on %x **\n");

    // All of them in one hold of the file, or none: run again, a part that
    // went would go twice.
    int64_t bytes = 0;
    for (const Found *f : go)
        bytes += f->bytes();
    UtilResult result = UtilResult::HostError;
    std::string line;
    for (int attempt = 0; attempt < 2; ++attempt) {
        dos::File *pkt = nullptr;
        int64_t before = 0;
        Outcome got = outbound_open(s, owner, mailname, &pkt, &before, &error);
        if (got != Outcome::Ready) {
            if (got == Outcome::Failed)
                line = "Unable to open " + mailname + ": " + s.text(error);
            else
                line = "The network software keeps " + mailname + " busy";
            result = got == Outcome::Failed ? UtilResult::HostError : UtilResult::Busy;
            break;
        }
        st = outbound_record(s, owner, before);
        if (!st.ok()) {
            dos::File::close(pkt);
            line = "Unable to record " + mailname + " in " + netdir + RECORD_FILE + ": " +
                   s.text(st);
            break;
        }
        bool torn = false;
        st = append_all(s, owner, src, go, pkt, before, &torn);
        bool named = st.ok() && outbound_still_named(s, owner, mailname);
        if (st.ok() && !named)
            (void)pkt->truncate(before); // a file taken away meanwhile: nobody reads this
        host::Status closed = dos::File::close(pkt);
        if (!st.ok()) {
            line = "Unable to write " + mailname + ": " + s.text(st);
            if (torn)
                line += " (the next morvsnd run cuts off what was written)";
            break;
        }
        if (!named) {
            s.log.printf("%s was taken away while the packets were written - written again\n",
                         mailname.c_str());
            line = mailname + " was taken away while the packets were written";
            continue;
        }
        if (st.ok() && before == 0)
            st = s.fs.sync_dir(netdir); // a new file's name
        if (!closed.ok() || !st.ok()) {
            // Whole and synced, but whether it lasts is in doubt: said so.
            std::string text = s.text(closed.ok() ? st : closed);
            s.tell_both("Unable to make " + mailname + " safe on disk: " + text + " - the " +
                        std::to_string(go.size()) + " packet(s) recovered from " + r.file +
                        " may not last\n");
            outbound_end(s);
            s.log.printf("\n");
            return UtilResult::HostError;
        }
        result = UtilResult::Ok;
        break;
    }
    if (result != UtilResult::Ok) {
        s.tell_both(line + " - nothing of " + log_safe(r.file.c_str()) + " appended !\n");
        outbound_end(s);
        s.log.printf("\n");
        return result;
    }
    (void)outbound_settle(s); // the record goes at once below
    outbound_end(s);
    s.log.printf("Recovered %zu packet(s) of %s into %s, %" PRId64 " bytes\n\n", go.size(),
                 log_safe(r.file.c_str()).c_str(), mailname.c_str(), bytes);
    bool logged = s.log.close();
    for (size_t i = 0; i < found.size(); ++i) {
        if (left[i])
            not_written(found[i], left[i]);
        else
            std::printf("Appended %s (%s)\n", where(found[i]).c_str(), how_found(found[i]));
    }
    int not_sent = static_cast<int>(found.size() - go.size());
    std::string done = "packet(s) appended to " + log_safe(mailname.c_str());
    summary(done.c_str(), static_cast<int>(go.size()), not_sent, r.file);
    if (!logged)
        return UtilResult::HostError;
    return not_sent > 0 ? UtilResult::Faults : UtilResult::Ok;
}

} // namespace

UtilResult util_recover(host::Host &h, const Args &args)
{
    Request r;
    bool help = false;
    UtilResult parsed = parse(args, &r, &help);
    if (help)
        std::fputs(USAGE, stdout);
    if (help || parsed != UtilResult::Ok)
        return parsed;

    dos::Fs fs(h);
    dos::File *file = nullptr;
    host::Status st = fs.open(r.file, dos::Mode::ReadBin, &file);
    if (st.not_found() || st.error == host::Error::NotFile)
        return refuse(r.file + " is no file to recover from (" + fs.describe(st) + ")");
    if (!st.ok())
        return failed(fs, "cannot open " + r.file, st);
    int64_t size = 0;
    host::Identity id;
    bool linked = false;
    st = file->size(&size);
    if (st.ok())
        st = file->identity(&id, &linked);
    FileSource src(file, size);
    std::vector<Found> found;
    if (st.ok())
        st = collect(src, &found);
    UtilResult result;
    if (!st.ok())
        result = failed(fs, "cannot read " + r.file, st);
    else if (found.empty())
        result = refuse(r.file + " holds no packet");
    else if (r.net)
        result = recover_net(h, src, r, id, found);
    else
        result = recover_to(fs, src, r, found);
    dos::File::close(file);
    return result;
}
