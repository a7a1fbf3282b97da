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
// source stays where it was, and nothing said "Queued"). On a host that
// keeps no lock (some network file systems) nothing is queued, as a sender
// there sends nothing; what queue finds afterwards still tells whether its
// file is there when a sender ran beside it regardless.
#include "MORVUTIL/morvutil.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "MORVUTIL/netrecords.h"
#include "MORVUTIL/options.h"
#include "MORVUTIL/queue.h"
#include "MORVUTIL/senderlock.h"
#include "common/calendar.h"
#include "common/config.h"
#include "common/file_names.h"
#include "common/logtext.h"
#include "common/networks.h"
#include "common/read_handle.h"
#include "common/records.h"
#include "common/runlog.h"
#include "dos/file.h"
#include "dos/names.h"

namespace {

const std::string USAGE =
    std::string("Usage: morvutil queue FILE NET NODE [--from N] [--subject-path P]\n"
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
                "file and its header in place it holds ") +
    SENDER_LOG_FILE +
    " locked, as a morvsnd\n"
    "run does; it waits up to 30 seconds for a run that holds it. Exit status:\n"
    "0 queued, 1 refused, 2 a wrong command line, 3 a file could not be read or\n"
    "written or morvsnd.log could not be locked, 4 a morvsnd run kept it out\n"
    "(nothing queued: queue it again).\n";

enum { SUBJECT_MAX = sizeof(fidomsg{}.subject) - 1, HEADER_TRIES = 1000 };

UtilResult refuse(const std::string &why)
{
    return refused("queue", why, "nothing queued");
}

UtilResult failed(dos::Fs &fs, const std::string &what, const host::Status &st)
{
    return host_failed("queue", what, fs.describe(st), "nothing queued");
}

UtilResult busy(const std::string &why)
{
    std::printf("morvutil queue: %s - nothing queued: queue it again\n",
                log_safe(why.c_str()).c_str());
    return UtilResult::Busy;
}

// After both are in place: whether the queued file is still the one queue
// put there. A sender that ran beside queue without the lock (one that
// went on where its lock failed) may have swept it before its header was
// in place, or sent both; a header that names a file not queue's would
// send that file, and goes.
UtilResult still_there(dos::Fs &fs, const std::string &queued, const host::Identity &queued_id,
                       const std::string &header_path, const host::Identity &header_id)
{
    dos::Found found;
    host::Status st = fs.stat(queued, dos::Accept::Anything, dos::Links::Follow, &found);
    if (st.ok() && found.info.id == queued_id)
        return UtilResult::Ok;
    if (!st.ok() && !st.not_found()) {
        std::printf("morvutil queue: cannot look up %s: %s - it may not be queued\n",
                    log_safe(queued.c_str()).c_str(), fs.describe(st).c_str());
        return UtilResult::HostError;
    }
    dos::Found header;
    if (fs.stat(header_path, dos::Accept::Anything, dos::Links::Follow, &header).ok() &&
        header.info.id == header_id) {
        (void)fs.remove(header_path); // what it names is not what was queued
        return busy(queued + " left the spool before its header was in place: a morvsnd ran "
                             "meanwhile without the lock");
    }
    std::printf("morvutil queue: %s left the spool, and so did its header: a morvsnd ran meanwhile "
                "without the lock and sent or swept them (%s tells which) - it "
                "may not be queued\n",
                log_safe(queued.c_str()).c_str(), SENDER_LOG_FILE);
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
    host::CalendarTime t;
    h.local_time(h.now(), &t);
    std::string text = zero_padded(t.mday, 2) + " " + month_abbrev(t.month) + " " +
                       zero_padded(t.year % 100, 2) + "  " + zero_padded(t.hour, 2) + ":" +
                       zero_padded(t.min, 2) + ":" + zero_padded(t.sec, 2);
    std::memcpy(m.dateTime, text.data(), std::min(text.size(), sizeof m.dateTime - 1));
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
    std::unique_ptr<dos::File> tmp;
    std::string tmp_name;
    host::Status st = fs.create_temp(dir, "q", &tmp, &tmp_name);
    if (!st.ok()) {
        *failed_step = "cannot create a file in " + dir;
        return st;
    }
    out->path = dos::Fs::concat(dir, tmp_name);
    if (from) {
        dos::File::Copy c = from->copy_to(tmp.get(), from_size);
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
    host::Status closed = tmp->close();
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
    host::Status st = fs.rename(staged.path, dos::Fs::concat(dir, name));
    if (!st.ok()) {
        *failed_step = "cannot write " + dos::Fs::concat(dir, name);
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

UtilResult parse(const Args &args, QueueRequest *r, bool *help)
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
                return usage_error("queue", "--from takes a system number from 1 to 65535",
                                   USAGE.c_str());
        } else if (o.valued("--subject-path", &value)) {
            if (value.empty())
                return usage_error("queue", "--subject-path takes a path", USAGE.c_str());
            r->subject = value;
        } else if (o.bad_option(&what)) {
            return usage_error("queue", what, USAGE.c_str());
        } else {
            pos.push_back(o.take());
        }
    }
    if (pos.size() != 3)
        return usage_error("queue",
                           "FILE, NET and NODE are wanted, " + std::to_string(pos.size()) +
                               " argument(s) given",
                           USAGE.c_str());
    r->file = pos[0];
    if (!parse_number(pos[1], 1, NET_COUNT, &r->net))
        return usage_error("queue", "NET is a network from 1 to 10, not " + pos[1], USAGE.c_str());
    if (!parse_number(pos[2], 1, 65535, &r->node))
        return usage_error("queue", "NODE is a system number from 1 to 65535, not " + pos[2],
                           USAGE.c_str());
    return UtilResult::Ok;
}

// The request once its names are worked out: what goes where.
struct Plan {
    QueueRequest request;
    std::string bare;        // the queued file's name
    std::string spool;       // the spool directory (a prefix)
    std::string destination; // the queued file's path in the spool
    std::string header;      // the message header's name in the spool
    std::string header_path() const { return dos::Fs::concat(spool, header); }
};

// The file to queue, open, and what it is.
struct Source {
    ReadHandle file;
    int64_t size = 0;
    host::Identity id;
    bool in_spool = false; // it is the file at the destination already
};

// Reads morvsnd.cfg; Ok to go on.
UtilResult read_config(dos::Fs &fs, SenderConfig *cfg)
{
    std::string why;
    host::Status error;
    switch (read_sender_config(fs, cfg, &why, &error)) {
    case CfgRead::Read:
        return UtilResult::Ok;
    case CfgRead::NotOpened:
        if (error.not_found())
            return refuse(std::string("no ") + CONFIG_FILE +
                          " here: run it in the BBS main directory");
        return failed(fs, CONFIG_FILE, error);
    case CfgRead::Line2Invalid:
        return refuse(std::string(CONFIG_FILE) + " names no spool directory (line 2)");
    case CfgRead::Refused:
        return refuse(std::string(CONFIG_FILE) + " refused: " + why);
    }
    return UtilResult::HostError; // not reached: every answer is handled above
}

// The subject path as given, or the spool line and the name; it must name
// the destination.
UtilResult settle_subject(dos::Fs &fs, Plan *plan)
{
    std::string &subject = plan->request.subject;
    if (subject.empty()) {
        subject = plan->destination;
    } else {
        if (fs.unresolvable_drive(subject))
            return refuse("--subject-path " + subject + " begins with a drive this host has not");
        std::string prefix = dos::Fs::dir_prefix_of(subject);
        if (!dos::same_name(dos::bare_name(subject.c_str()), plan->bare.c_str()) ||
            !same_dir(fs, prefix, plan->spool))
            return refuse("--subject-path " + subject + " does not name " + plan->destination);
    }
    std::string why = subject_refusal(subject);
    return why.empty() ? UtilResult::Ok : refuse(why);
}

// Reads the configuration and works out the plan; Ok to go on.
UtilResult make_plan(dos::Fs &fs, const QueueRequest &request, Plan *plan)
{
    SenderConfig cfg;
    UtilResult read = read_config(fs, &cfg);
    if (read != UtilResult::Ok)
        return read;
    std::string why = queue_refusal(request, cfg);
    if (!why.empty())
        return refuse(why);
    plan->request = request;
    const std::string &netdir = cfg.nets[request.net - 1];
    if (plan->request.from < 0) {
        plan->request.from = own_system(fs, netdir);
        if (plan->request.from < 0)
            return refuse(std::string("no record of ") + NETWORKS_PATH + " has network " +
                          std::to_string(request.net) + "'s directory " + netdir +
                          ": give this system's number with --from");
    }
    plan->bare = dos::bare_name(request.file.c_str());
    plan->spool = cfg.spool;
    plan->destination = dos::Fs::concat(plan->spool, plan->bare);
    return settle_subject(fs, plan);
}

// Opens the file to queue and tells whether it is in the spool already; a
// different file of its name there refuses it.
UtilResult open_source(dos::Fs &fs, const Plan &plan, Source *src)
{
    const std::string &path = plan.request.file;
    host::Status st = open_to_read(fs, path, dos::Mode::ReadBin, &src->file);
    if (st.not_found() || st.error == host::Error::NotFile)
        return refuse(path + " is no file to queue (" + fs.describe(st) + ")");
    if (!st.ok())
        return failed(fs, "cannot open " + path, st);
    bool linked = false;
    st = src->file->size(&src->size);
    if (st.ok())
        st = src->file->identity(&src->id, &linked);
    if (!st.ok())
        return failed(fs, "cannot read " + path, st);
    dos::Found there;
    host::Status found =
        fs.stat(plan.destination, dos::Accept::VisibleFile, dos::Links::Follow, &there);
    src->in_spool = found.ok() && there.info.id == src->id;
    if (found.ok() && !src->in_spool)
        return refuse(plan.destination +
                      " is already in the spool: it would be replaced before it is sent");
    if (!found.ok() && !found.not_found())
        return failed(fs, "cannot look up " + plan.destination, found);
    return UtilResult::Ok;
}

// The header's name: the file's own with the extension MSG, or the first
// free MQnnnnnn.MSG.
UtilResult name_header(dos::Fs &fs, Plan *plan)
{
    std::string base = plan->bare.substr(0, plan->bare.find('.'));
    for (int i = 0; i < HEADER_TRIES; ++i) {
        std::string number = std::to_string(i);
        std::string name = i == 0 ? dos::folded(base) + ".MSG"
                                  : "MQ" + std::string(6 - number.size(), '0') + number + ".MSG";
        dos::Found e;
        std::string path = dos::Fs::concat(plan->spool, name);
        host::Status taken = fs.stat(path, dos::Accept::VisibleFile, dos::Links::Follow, &e);
        if (taken.not_found()) {
            plan->header = name;
            return UtilResult::Ok;
        }
        if (!taken.ok())
            return failed(fs, "cannot look up " + path, taken);
    }
    return refuse("no free header name in " + plan->spool);
}

// The message header's bytes for the plan.
std::string header_bytes(host::Host &h, const Plan &plan)
{
    static const char FROM_USER[] = "morvutil";
    fidomsg m = {};
    std::memcpy(m.fromUserName, FROM_USER, sizeof FROM_USER);
    std::memcpy(m.subject, plan.request.subject.data(), plan.request.subject.size());
    set_date(h, m);
    m.destNet = static_cast<int16_t>(plan.request.net);
    m.destNode = static_cast<int16_t>(static_cast<uint16_t>(plan.request.node));
    m.orgNode = static_cast<int16_t>(static_cast<uint16_t>(plan.request.from));
    unsigned char bytes[FIDOMSG_SIZE];
    encode_fidomsg(m, bytes);
    return std::string(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

// Both written whole before the lock is taken: a sender is kept out only
// for the renames. The source is closed once it is copied.
UtilResult stage_both(host::Host &h, dos::Fs &fs, const Plan &plan, Source &src, Staged *file,
                      Staged *head)
{
    std::string step;
    if (!src.in_spool) {
        host::Status st = stage(fs, plan.spool, nullptr, 0, src.file.get(), src.size, file, &step);
        if (!st.ok())
            return failed(fs, step, st);
    }
    src.file.reset();
    std::string bytes = header_bytes(h, plan);
    host::Status st = stage(fs, plan.spool, reinterpret_cast<const unsigned char *>(bytes.data()),
                            bytes.size(), nullptr, 0, head, &step);
    if (!st.ok()) {
        unstage(fs, *file);
        return failed(fs, step, st);
    }
    return UtilResult::Ok;
}

// Renames the file, then its header, into place; on a failure nothing of
// either is left for the sender.
UtilResult rename_both(dos::Fs &fs, const Plan &plan, bool in_spool, Staged &file, Staged &head)
{
    std::string step;
    if (!in_spool) {
        host::Status st = settle(fs, plan.spool, file, plan.bare, &step);
        if (!st.ok()) {
            unstage(fs, file);
            unstage(fs, head);
            if (file.path.empty())
                (void)fs.remove(plan.destination); // no header names it: it would only be swept
            return failed(fs, step, st);
        }
    }
    host::Status st = settle(fs, plan.spool, head, plan.header, &step);
    if (!st.ok()) {
        unstage(fs, head);
        if (head.path.empty())
            (void)fs.remove(plan.header_path()); // its name may not last: the file goes
        if (!in_spool)
            (void)fs.remove(plan.destination); // no header names it: it would only be swept
        return failed(fs, step, st);
    }
    return UtilResult::Ok;
}

// Stages both, then renames them into place holding the sender's lock
// until what was queued is known to be there.
UtilResult place(host::Host &h, dos::Fs &fs, const Plan &plan, Source &src)
{
    Staged file, head;
    UtilResult staged = stage_both(h, fs, plan, src, &file, &head);
    if (staged != UtilResult::Ok)
        return staged;
    RunLog sender_log(SENDER_LOG_FILE);
    host::Status st;
    SenderLock lock = lock_out_senders(fs, sender_log, "queue", &st);
    if (lock != SenderLock::Held) {
        unstage(fs, file);
        unstage(fs, head);
    }
    switch (lock) {
    case SenderLock::Held:
        break;
    case SenderLock::Busy:
        return busy(std::string("a morvsnd run still holds ") + SENDER_LOG_FILE +
                    " after 30 seconds");
    case SenderLock::NotOpened:
        return failed(fs,
                      std::string("cannot open ") + SENDER_LOG_FILE +
                          ", whose lock keeps morvsnd out meanwhile",
                      st);
    case SenderLock::NotLocked:
        return refuse_unguarded(fs, "queue", "nothing queued", st);
    }
    UtilResult renamed = rename_both(fs, plan, src.in_spool, file, head);
    if (renamed != UtilResult::Ok)
        return renamed;
    host::Identity queued_id = src.in_spool ? src.id : file.id;
    return still_there(fs, plan.destination, queued_id, plan.header_path(), head.id);
}

} // namespace

std::string queue_refusal(const QueueRequest &request, const SenderConfig &config)
{
    if (request.net < 1 || request.net > NET_COUNT)
        return "NET is a network from 1 to " + std::to_string(NET_COUNT);
    if (config.nets[request.net - 1].empty())
        return "network " + std::to_string(request.net) + " is not defined (line " +
               std::to_string(request.net + 2) + " of " + CONFIG_FILE + " is empty)";
    std::string bare = dos::bare_name(request.file.c_str());
    if (!dos::valid_name(bare.c_str()) || dos::names_no_file(bare.c_str()))
        return bare + " is not an 8.3 name that every system of the league can hold";
    if (dos::match("*.msg", bare.c_str()))
        return bare + " has the extension MSG, which morvsnd takes for a header";
    return {};
}

std::string subject_refusal(const std::string &subject)
{
    if (subject.size() > SUBJECT_MAX)
        return "the path " + subject + " is longer than a header holds (" +
               std::to_string(SUBJECT_MAX) + " characters)";
    if (has_control(subject))
        return "the path " + subject + " holds a control character";
    return {};
}

UtilResult util_queue(host::Host &h, const Args &args)
{
    QueueRequest request;
    UtilResult stop = UtilResult::Ok;
    if (!read_command_line(parse, args, USAGE, &request, &stop))
        return stop;
    dos::Fs fs(h);
    Plan plan;
    Source src;
    UtilResult step = make_plan(fs, request, &plan);
    if (step == UtilResult::Ok)
        step = open_source(fs, plan, &src);
    if (step == UtilResult::Ok)
        step = name_header(fs, &plan);
    if (step == UtilResult::Ok)
        step = place(h, fs, plan, src);
    if (step != UtilResult::Ok)
        return step;
    std::printf("Queued %s (%" PRId64 " bytes) for system %ld of network %ld, from system %ld:\n"
                "  %s\n  %s (subject %s)\n",
                log_safe(plan.request.file.c_str()).c_str(), src.size, plan.request.node,
                plan.request.net, plan.request.from, log_safe(plan.destination.c_str()).c_str(),
                plan.header_path().c_str(), log_safe(plan.request.subject.c_str()).c_str());
    return UtilResult::Ok;
}
