// `morvutil queue`: puts one file into the spool for the sender as a game
// should. The carried file and its header are each written whole under a
// hidden temporary name and made durable; then, holding the lock a sender
// holds for its whole run (on its run log), the file is renamed into place
// and the header after it. The lock is what keeps the order safe: a sender
// run between the two renames would see the file with no header naming it
// and sweep it. Without the lock the order alone would not do: a header
// renamed in first, the file after, leaves a header naming no file when the
// host stops in between, which the sender keeps and logs run after run,
// while a file with no header, as this order leaves it, is only swept (its
// source stays where it was, and nothing said "Queued"). A host that keeps
// no lock (some network file systems) keeps none from the sender either:
// what queue finds afterwards then tells whether its file is still there.
#include "MORVUTIL/morvutil.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "MORVRCV/morvrcv.h"
#include "MORVSND/morvsnd.h"
#include "MORVUTIL/netrecords.h"
#include "MORVUTIL/options.h"
#include "MORVUTIL/senderlock.h"
#include "common/config.h"
#include "common/logtext.h"
#include "common/records.h"
#include "common/runlog.h"
#include "dos/file.h"
#include "dos/names.h"

namespace {

const char USAGE[] =
    "Usage: morvutil queue FILE NET NODE [--from N] [--subject-path P]\n"
    "\n"
    "Run in the BBS main directory. Copies FILE into the spool directory (line 2\n"
    "of morvsnd.cfg) under its own name and writes a header NAME.MSG beside it,\n"
    "so that the next morvsnd run sends it to system NODE of network NET (1 to\n"
    "10: line NET+2 of morvsnd.cfg). A FILE that is already in the spool is not\n"
    "copied.\n"
    "\n"
    "  --from N           this system's number (default: the system number in\n"
    "                     data/networks.dat of the record whose directory is\n"
    "                     network NET's)\n"
    "  --subject-path P   the path written in the header for the queued file,\n"
    "                     e.g. SPOOL\\LEAGUE.DAT (default: the spool line and the\n"
    "                     name); it must name the queued file\n"
    "\n"
    "Refused, with nothing written: a name that is no 8.3 name or that no system\n"
    "of the league can hold, a name with the extension MSG, a network that is\n"
    "not defined, a file of that name already in the spool. While it puts the\n"
    "file and its header in place it holds " SENDER_LOG_FILE " locked, as a morvsnd\n"
    "run does; it waits up to 30 seconds for a run that holds it. Exit status:\n"
    "0 queued, 1 refused, 2 a wrong command line, 3 a file could not be read or\n"
    "written, 4 a morvsnd run kept it out (nothing queued: queue it again).\n";

enum { SUBJECT_MAX = 71, HEADER_TRIES = 1000 };

struct Request {
    std::string file;
    long net = 0, node = 0, from = -1;
    std::string subject;
};

UtilResult refuse(const std::string &why)
{
    std::printf("morvutil queue: %s - nothing queued\n", log_safe(why.c_str()).c_str());
    return UtilResult::Faults;
}

UtilResult failed(dos::Fs &fs, const std::string &what, const host::Status &st)
{
    std::printf("morvutil queue: %s: %s - nothing queued\n", log_safe(what.c_str()).c_str(),
                fs.describe(st).c_str());
    return UtilResult::HostError;
}

UtilResult busy(const std::string &why)
{
    std::printf("morvutil queue: %s - nothing queued: queue it again\n", log_safe(why.c_str()).c_str());
    return UtilResult::Busy;
}

// After both are in place: whether the queued file is still the one queue
// put there. A sender that ran beside queue without the lock (a host
// that keeps none) may have swept it before its header was in place, or
// sent both; a header that names a file not queue's would send that file,
// and goes.
UtilResult still_there(dos::Fs &fs, const std::string &queued, const host::Identity &queued_id,
                       const std::string &header_path, const host::Identity &header_id)
{
    host::Identity id;
    host::Status st = fs.identity(queued, &id);
    if (st.ok() && id == queued_id)
        return UtilResult::Ok;
    if (!st.ok() && !st.not_found()) {
        std::printf("morvutil queue: cannot look up %s: %s - it may not be queued\n",
                    log_safe(queued.c_str()).c_str(), fs.describe(st).c_str());
        return UtilResult::HostError;
    }
    host::Identity now;
    if (fs.identity(header_path, &now).ok() && now == header_id) {
        (void)fs.remove(header_path); // what it names is not what was queued
        return busy(queued + " left the spool before its header was in place: a morvsnd ran "
                             "meanwhile without the lock");
    }
    std::printf("morvutil queue: %s left the spool, and so did its header: a morvsnd ran meanwhile "
                "without the lock and sent or swept them (" SENDER_LOG_FILE " tells which) - it "
                "may not be queued\n",
                log_safe(queued.c_str()).c_str());
    return UtilResult::Busy;
}

// The system number of the networks.dat record whose directory is `dir`;
// -1 when none is.
long own_system(dos::Fs &fs, const std::string &dir)
{
    int index = 0;
    net_networks_rec rec;
    return find_network_record(fs, dir, &index, &rec).ok() ? rec.sysnum : -1;
}

// Whether the directory prefixes `a` and `b` name one directory.
bool same_dir(dos::Fs &fs, const std::string &a, const std::string &b)
{
    bool in = false, out = false;
    return fs.dir_within(a, b, &in).ok() && in && fs.dir_within(b, a, &out).ok() && out;
}

// FidoNet's "DD Mon YY  HH:MM:SS", in local time as a game writes it.
void set_date(host::Host &h, fidomsg &m)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    host::LocalTime t;
    h.local_time(h.now(), &t);
    char text[64];
    std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", t.mday, months[(t.month + 11) % 12],
                  t.year % 100, t.hour, t.min, t.sec);
    std::memcpy(m.dateTime, text, std::min(std::strlen(text), sizeof m.dateTime - 1));
}

// A file written whole under a hidden temporary name, waiting to be
// renamed into place.
struct Staged {
    std::string path; // the temporary name, with its directory
    host::Identity id;
};

// Writes `n` bytes (or, with `from`, its whole content) to a new hidden
// file in `dir` and makes it durable.
host::Status stage(dos::Fs &fs, const std::string &dir, const unsigned char *bytes, size_t n,
                   dos::File *from, int64_t from_size, Staged *out, std::string *failed_step)
{
    dos::File *tmp = nullptr;
    std::string tmp_name;
    host::Status st = fs.create_temp(dir, "q", &tmp, &tmp_name);
    if (!st.ok()) {
        *failed_step = "cannot create a file in " + dir;
        return st;
    }
    out->path = dos::Fs::join(dir, tmp_name);
    if (from) {
        dos::File::Copy c = from->copy_to(tmp, from_size);
        st = !c.read_error.ok() ? c.read_error : c.write_error;
        if (st.ok() && (c.ended || c.copied != from_size))
            st = host::Status::of(host::Error::Io); // the file shrank while it was copied
    } else {
        st = tmp->write(bytes, n);
    }
    if (st.ok())
        st = tmp->sync();
    if (st.ok())
        st = tmp->reveal();
    bool linked = false;
    if (st.ok())
        st = tmp->identity(&out->id, &linked);
    host::Status closed = dos::File::close(tmp);
    if (st.ok())
        st = closed;
    if (!st.ok()) {
        (void)fs.remove(out->path); // half written: no name will ever point at it
        out->path.clear();
        *failed_step = "cannot write a file in " + dir;
    }
    return st;
}

// Renames the staged file to `name` in `dir` and makes the name durable.
host::Status settle(dos::Fs &fs, const std::string &dir, Staged &staged, const std::string &name,
                    std::string *failed_step)
{
    host::Status st = fs.rename(staged.path, dos::Fs::join(dir, name));
    if (!st.ok()) {
        *failed_step = "cannot write " + dos::Fs::join(dir, name);
        return st;
    }
    staged.path.clear();
    st = fs.sync_dir(dir);
    if (!st.ok())
        *failed_step = "cannot make the names of " + dir + " durable";
    return st;
}

// Removes what was staged and not renamed.
void unstage(dos::Fs &fs, const Staged &staged)
{
    if (!staged.path.empty())
        (void)fs.remove(staged.path); // a hidden leftover would only take room
}

UtilResult parse(const Args &args, Request *r, bool *help)
{
    Options o(args);
    std::vector<std::string> pos;
    std::string value, what;
    while (o.more()) {
        if (o.flag("--help") || o.flag("-h")) {
            *help = true;
            return UtilResult::Ok;
        }
        if (o.valued("--from", &value)) {
            if (!parse_number(value, 1, 65535, &r->from))
                return usage_error("queue", "--from takes a system number from 1 to 65535", USAGE);
        } else if (o.valued("--subject-path", &value)) {
            if (value.empty())
                return usage_error("queue", "--subject-path takes a path", USAGE);
            r->subject = value;
        } else if (o.bad_option(&what)) {
            return usage_error("queue", what, USAGE);
        } else {
            pos.push_back(o.take());
        }
    }
    if (pos.size() != 3)
        return usage_error("queue", "FILE, NET and NODE are wanted, " + std::to_string(pos.size()) +
                                        " argument(s) given", USAGE);
    r->file = pos[0];
    if (!parse_number(pos[1], 1, NET_COUNT, &r->net))
        return usage_error("queue", "NET is a network from 1 to 10, not " + pos[1], USAGE);
    if (!parse_number(pos[2], 1, 65535, &r->node))
        return usage_error("queue", "NODE is a system number from 1 to 65535, not " + pos[2], USAGE);
    return UtilResult::Ok;
}

} // namespace

UtilResult util_queue(host::Host &h, const Args &args)
{
    Request r;
    bool help = false;
    UtilResult parsed = parse(args, &r, &help);
    if (help)
        std::fputs(USAGE, stdout);
    if (help || parsed != UtilResult::Ok)
        return parsed;

    dos::Fs fs(h);
    SenderConfig cfg;
    std::string why;
    host::Status error;
    switch (read_sender_config(fs, &cfg, &why, &error)) {
    case CfgRead::Read:
        break;
    case CfgRead::NotOpened:
        if (error.not_found())
            return refuse("no " MORV_CONFIG_FILE " here: run it in the BBS main directory");
        return failed(fs, MORV_CONFIG_FILE, error);
    case CfgRead::Line2Invalid:
        return refuse(MORV_CONFIG_FILE " names no spool directory (line 2)");
    case CfgRead::Refused:
        return refuse(MORV_CONFIG_FILE " refused: " + why);
    }
    const std::string &netdir = cfg.nets[r.net - 1];
    if (netdir.empty())
        return refuse("network " + std::to_string(r.net) + " is not defined (line " +
                      std::to_string(r.net + 2) + " of " MORV_CONFIG_FILE " is empty)");

    std::string bare = dos::bare_name(r.file.c_str());
    if (!dos::valid_name(bare.c_str()) || dos::names_no_file(bare.c_str()))
        return refuse(bare + " is not an 8.3 name that every system of the league can hold");
    if (dos::match("*.msg", bare.c_str()))
        return refuse(bare + " has the extension MSG, which morvsnd takes for a header");

    if (r.from < 0) {
        r.from = own_system(fs, netdir);
        if (r.from < 0)
            return refuse("no record of " NETWORKS_FILE " has network " + std::to_string(r.net) +
                          "'s directory " + netdir + ": give this system's number with --from");
    }

    const std::string &spool = cfg.spool;
    std::string queued = dos::Fs::join(spool, bare);
    if (r.subject.empty()) {
        r.subject = queued;
    } else {
        if (fs.unresolvable_drive(r.subject))
            return refuse("--subject-path " + r.subject + " begins with a drive this host has not");
        std::string prefix = dos::Fs::dir_prefix_of(r.subject);
        if (!dos::same_name(dos::bare_name(r.subject.c_str()), bare.c_str()) ||
            !same_dir(fs, prefix, spool))
            return refuse("--subject-path " + r.subject + " does not name " + queued);
    }
    if (r.subject.size() > SUBJECT_MAX)
        return refuse("the path " + r.subject + " is longer than a header holds (71 characters)");
    for (char c : r.subject)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return refuse("the path " + r.subject + " holds a control character");

    // The file itself, unless it is the one in the spool already.
    dos::File *src = nullptr;
    host::Status st = fs.open(r.file, dos::Mode::ReadBin, &src);
    if (st.not_found() || st.error == host::Error::NotFile)
        return refuse(r.file + " is no file to queue (" + fs.describe(st) + ")");
    if (!st.ok())
        return failed(fs, "cannot open " + r.file, st);
    int64_t size = 0;
    host::Identity src_id, there_id;
    bool linked = false;
    st = src->size(&size);
    if (st.ok())
        st = src->identity(&src_id, &linked);
    if (!st.ok()) {
        dos::File::close(src);
        return failed(fs, "cannot read " + r.file, st);
    }
    dos::Entry there;
    host::Status found = fs.find_any(queued, &there);
    bool in_spool = found.ok() && fs.identity(queued, &there_id).ok() && there_id == src_id;
    if (found.ok() && !in_spool) {
        dos::File::close(src);
        return refuse(queued + " is already in the spool: it would be replaced before it is sent");
    }
    if (!found.ok() && !found.not_found()) {
        dos::File::close(src);
        return failed(fs, "cannot look up " + queued, found);
    }

    // The header's name: the file's own with the extension MSG, or the
    // first free MQnnnnnn.MSG.
    std::string base = bare.substr(0, bare.find('.'));
    std::string header;
    for (int i = 0; i < HEADER_TRIES && header.empty(); ++i) {
        std::string number = std::to_string(i);
        std::string name = i == 0 ? dos::folded(base) + ".MSG"
                                  : "MQ" + std::string(6 - number.size(), '0') + number + ".MSG";
        dos::Entry e;
        host::Status taken = fs.find_any(dos::Fs::join(spool, name), &e);
        if (taken.not_found())
            header = name;
        else if (!taken.ok()) {
            dos::File::close(src);
            return failed(fs, "cannot look up " + dos::Fs::join(spool, name), taken);
        }
    }
    if (header.empty()) {
        dos::File::close(src);
        return refuse("no free header name in " + spool);
    }

    // Both written whole before the lock is taken: a sender is kept out
    // only for the renames.
    std::string step;
    Staged file, head;
    if (!in_spool) {
        st = stage(fs, spool, nullptr, 0, src, size, &file, &step);
        if (!st.ok()) {
            dos::File::close(src);
            return failed(fs, step, st);
        }
    }
    dos::File::close(src);
    host::Identity queued_id = in_spool ? src_id : file.id;

    fidomsg m = {};
    std::snprintf(m.fromUserName, sizeof m.fromUserName, "morvutil");
    std::memcpy(m.subject, r.subject.data(), r.subject.size());
    set_date(h, m);
    m.destNet = static_cast<int16_t>(r.net);
    m.destNode = static_cast<int16_t>(static_cast<uint16_t>(r.node));
    m.orgNode = static_cast<int16_t>(static_cast<uint16_t>(r.from));
    unsigned char bytes[FIDOMSG_SIZE];
    encode_fidomsg(m, bytes);
    st = stage(fs, spool, bytes, sizeof bytes, nullptr, 0, &head, &step);
    if (!st.ok()) {
        unstage(fs, file);
        return failed(fs, step, st);
    }

    RunLog sender_log(SENDER_LOG_FILE);
    st = lock_out_senders(fs, sender_log, "queue");
    if (!st.ok()) {
        unstage(fs, file);
        unstage(fs, head);
        if (st.error == host::Error::Busy)
            return busy("a morvsnd run still holds " SENDER_LOG_FILE " after 30 seconds");
        return failed(fs, "cannot open " SENDER_LOG_FILE ", whose lock keeps morvsnd out meanwhile",
                      st);
    }
    std::string header_path = dos::Fs::join(spool, header);
    if (!in_spool) {
        st = settle(fs, spool, file, bare, &step);
        if (!st.ok()) {
            unstage(fs, file);
            unstage(fs, head);
            if (file.path.empty())
                (void)fs.remove(queued); // no header names it: it would only be swept
            return failed(fs, step, st);
        }
    }
    st = settle(fs, spool, head, header, &step);
    if (!st.ok()) {
        unstage(fs, head);
        if (head.path.empty())
            (void)fs.remove(header_path); // its name may not last: the file goes
        if (!in_spool)
            (void)fs.remove(queued); // no header names it: it would only be swept
        return failed(fs, step, st);
    }
    UtilResult still = still_there(fs, queued, queued_id, header_path, head.id);
    if (still != UtilResult::Ok)
        return still;
    std::printf("Queued %s (%" PRId64 " bytes) for system %ld of network %ld, from system %ld:\n"
                "  %s\n  %s (subject %s)\n",
                log_safe(r.file.c_str()).c_str(), size, r.node, r.net, r.from,
                log_safe(queued.c_str()).c_str(), header_path.c_str(),
                log_safe(r.subject.c_str()).c_str());
    return UtilResult::Ok;
}
