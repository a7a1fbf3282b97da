// `morvutil check`: morvsnd.cfg line by line, then each network, the
// network software's list of networks and the alias list. Reads only.
#include "MORVUTIL/check.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/file_names.h"
#include "common/guard.h"
#include "common/logtext.h"
#include "common/networks.h"
#include "common/read_handle.h"
#include "common/spool_check.h"
#include "dos/file.h"
#include "dos/names.h"

const std::string RECEIVER_LOG = "morvrcv.log";

namespace {

const char USAGE[] =
    "Usage: morvutil check [--quiet]\n"
    "\n"
    "Run in the BBS main directory. Reads morvsnd.cfg as morvsnd and morvrcv\n"
    "read it and says, line by line, each directory's role and whether it is\n"
    "there; whether the spool directory is a directory of its own; for each\n"
    "network whether it is connected (callout.net), whether p59.net holds whole\n"
    "packets and whether eprogs.net hands packets of minor type 59 to a program\n"
    "that is there; the set-aside files (morv*.bad) of each network directory\n"
    "and of the main directory, what each holds and the morvutil recover command\n"
    "that takes out its whole packets (a warning, not a fault); the records of\n"
    "data/networks.dat; each line of alias.net with the route its destination\n"
    "takes; and what morvrcv.log tells of bytes dropped at the set-aside files'\n"
    "cap. It also finds what stops traffic though every file is there: bytes of\n"
    "morvsnd.cfg that cannot be seen (shown escaped), lines 1 and 2 swapped, a\n"
    "network that neither is connected nor has an alias to a connected one,\n"
    "alias lines shadowed by earlier ones, eprogs.net programs without an\n"
    "absolute path, a temp59.net left by a failed morvrcv run, a p59.net not\n"
    "taken for a day, and each header waiting in the spool with the route its\n"
    "file takes or why it cannot go. With line 1 alone in morvsnd.cfg the setup\n"
    "is checked as one that only receives. Changes nothing.\n"
    "\n"
    "  --quiet   print only the faults, and nothing when the setup is sound (cron)\n"
    "\n"
    "Exit status: 0 the setup is sound, 1 it has faults (listed at the end), 2 a\n"
    "wrong command line, 3 a file could not be read.\n";

// Whether the directory prefix `dir` (empty: the main directory) is an
// existing directory; its name as the disk spells it in *resolved.
bool dir_there(Check &c, const std::string &dir, std::string *resolved)
{
    *resolved = dir;
    if (dir.empty())
        return true;
    dos::Found found;
    host::Status st = c.fs.stat(dir, dos::Accept::Anything, dos::Links::Stop, &found);
    if (!st.ok() && !st.not_found()) {
        c.failed("cannot look up " + dir, st);
        return false;
    }
    (void)c.fs.resolve(dir, resolved); // unresolved: shown as given, the lookup above says why
    return st.ok() && found.info.kind == host::Kind::Directory;
}

void show_line(int line, const char *role, const std::string &dir, const std::string &state)
{
    std::string head = "line " + column(std::to_string(line), 2) + " " + column(role, 10) + " ";
    say(2,
        head + (dir.empty() ? std::string("(the main directory)") : shown_dir(dir)) + "  " + state);
}

// Where line 1 lets other systems write: never into a network directory
// (morvrcv refuses it), and into the main directory only with a warning.
void check_inbound_layout(Check &c)
{
    std::vector<std::string> nets(c.cfg.nets, c.cfg.nets + NET_COUNT);
    std::string which;
    host::Status st = inbound_in_network_dir(c.fs, c.cfg.inbound, nets, &which);
    if (!st.ok()) {
        c.failed(std::string("cannot read ") + NETWORKS_PATH, st);
        return;
    }
    if (!which.empty()) {
        say(4, "REFUSED: it is " + which);
        c.fault("the inbound directory " + c.cfg.inbound + " (line 1) is " + which +
                ", where the network software keeps its files: morvrcv refuses it (status 254)");
        return;
    }
    dos::Found inbound, main_dir;
    const dos::Accept any = dos::Accept::Anything;
    const dos::Links follow = dos::Links::Follow;
    if (c.fs.stat(c.cfg.inbound.empty() ? "." : c.cfg.inbound, any, follow, &inbound).ok() &&
        c.fs.stat(".", any, follow, &main_dir).ok() && inbound.info.id == main_dir.info.id)
        say(4, "warning: the inbound directory is the BBS main directory: other systems write "
               "into it (morvrcv refuses the BBS's and the network software's files and programs, "
               "and sets them aside)");
}

// Lines of the receiver's log that tell of undeliverable bytes dropped at
// the set-aside files' cap: the last few, and how many there are.
void check_dropped(Check &c)
{
    enum { SHOWN = 3, LINE_MAX_READ = 1023 }; // a longer line reads as lines of its own
    std::unique_ptr<dos::File> f;             // only read: its close changes nothing
    host::Status st = c.fs.open(RECEIVER_LOG, dos::Mode::ReadText, &f);
    if (st.not_found())
        return;
    if (!st.ok()) {
        c.failed("cannot open " + RECEIVER_LOG, st);
        return;
    }
    std::vector<std::string> last;
    long count = 0;
    std::string piece;
    while (f->read_line(&piece, LINE_MAX_READ)) {
        std::string line(piece.c_str()); // as C text: a NUL byte ends it
        if (line.compare(0, 8, "Dropped ") != 0)
            continue;
        ++count;
        last.push_back(line.substr(0, line.find_first_of("\r\n")));
        if (last.size() > SHOWN)
            last.erase(last.begin());
    }
    if (!f->error().ok())
        c.failed("cannot read " + RECEIVER_LOG, f->error());
    if (count == 0)
        return;
    say_gap();
    say(0, RECEIVER_LOG + ": " + std::to_string(count) +
               " stretch(es) dropped at the set-aside files' cap, the last:");
    for (const std::string &line : last)
        say(2, line);
}

// The main directory's set-aside files, where a receiver run by hand
// sets aside, unless a network's line names it and they were listed.
void check_main_setaside(Check &c)
{
    host::Identity main_dir, net_dir;
    if (!c.fs.dir_identity("", &main_dir).ok())
        return; // the lines above told what is wrong with the directories
    for (const std::string &dir : c.cfg.nets)
        if (!dir.empty() && c.fs.dir_identity(dir, &net_dir).ok() && net_dir == main_dir)
            return;
    check_setaside(c, "", 0, 0);
}

// The sender's own test of the spool directory, on this configuration.
bool spool_is_own_as_sender(Check &c, std::string *why)
{
    return spool_is_own(c.fs, c.cfg.spool, c.cfg.nets, c.cfg.inbound, why);
}

// Line 1 and line 2: the inbound and the spool directory.
void check_own_dirs(Check &c)
{
    std::string resolved;
    bool inbound = dir_there(c, c.cfg.inbound, &resolved);
    show_line(1, "inbound", c.cfg.inbound,
              inbound ? "there" + spelled_as(c.cfg.inbound, resolved) : "MISSING");
    if (!inbound)
        c.fault("the inbound directory " + shown_dir(c.cfg.inbound) +
                " (line 1) is not there: morvrcv cannot deliver");
    else
        check_inbound_layout(c);
    if (c.receive_only) {
        say(2, "line 2  none: morvsnd is not set up, this system only receives");
        return;
    }
    bool spool = dir_there(c, c.cfg.spool, &resolved);
    show_line(2, "spool", c.cfg.spool,
              spool ? "there" + spelled_as(c.cfg.spool, resolved) : "MISSING");
    if (!spool)
        c.fault("the spool directory " + shown_dir(c.cfg.spool) + " (line 2) is not there");
    std::string why;
    if (!spool_is_own_as_sender(c, &why)) {
        say(4, why);
        c.fault(why + ": morvsnd refuses it, since its sweep would delete their files");
    }
    if (inbound && spool)
        check_line_order(c);
}

// A setup that receives only: line 1 as morvrcv reads it, and nothing of
// the sender's. False when line 1 cannot be read.
bool read_line1_only(Check &c)
{
    std::string why;
    host::Status error;
    if (read_receiver_config(c.fs, &c.cfg.inbound, &why, &error) != CfgRead::Read) {
        c.fault(std::string(CONFIG_FILE) +
                " line 1 cannot be read: " + (why.empty() ? c.fs.describe(error) : why));
        return false;
    }
    c.receive_only = true;
    return true;
}

// Reads morvsnd.cfg; false when nothing further can be told from it.
bool read_config(Check &c)
{
    std::string why;
    host::Status error;
    say(0, CONFIG_FILE);
    switch (read_sender_config(c.fs, &c.cfg, &why, &error)) {
    case CfgRead::Read:
        check_config_bytes(c, false);
        break;
    case CfgRead::NotOpened:
        if (error.not_found())
            c.fault(std::string("no ") + CONFIG_FILE +
                    " here: run morvutil check in the BBS main directory");
        else
            c.failed(std::string("cannot read ") + CONFIG_FILE, error);
        return false;
    case CfgRead::Line2Invalid:
        check_config_bytes(c, false);
        if (config_is_line1_only(c))
            return read_line1_only(c);
        c.fault(std::string(CONFIG_FILE) +
                " has no line 2 (the spool directory): morvsnd ends with status 254");
        return false;
    case CfgRead::Refused:
        check_config_bytes(c, true);
        say(2, "refused: " + why);
        c.fault(std::string(CONFIG_FILE) + " refused: " + why +
                " (morvsnd ends with status 251, morvrcv with 254 when it is line 1)");
        return false;
    }
    return true;
}

} // namespace

std::string spelled_as(const std::string &dir, const std::string &resolved)
{
    auto plain = [](std::string t) {
        for (char &c : t)
            if (dos::Fs::is_sep(c))
                c = '/';
        return t;
    };
    return plain(dir) == plain(resolved) ? std::string() : ", as " + resolved;
}

namespace {
bool faults_only = false;
}

void say_faults_only(bool quiet)
{
    faults_only = quiet;
}

void say(int indent, const std::string &text)
{
    if (!faults_only)
        std::printf("%*s%s\n", indent, "", log_safe(text.c_str()).c_str());
}

void say_gap()
{
    if (!faults_only)
        std::printf("\n");
}

namespace {

// The parts that morvsnd.cfg names: its own directories, each network, the
// spool's headers.
void check_configured(Check &c)
{
    check_own_dirs(c);
    int defined = 0;
    for (int n = 1; n <= NET_COUNT; ++n) {
        if (c.cfg.nets[n - 1].empty())
            continue;
        ++defined;
        check_network(c, n);
    }
    check_shared_dirs(c);
    check_main_setaside(c);
    if (defined == 0 && !c.receive_only) {
        say(2, "lines 3 to 12: no network defined");
        c.fault(std::string("no network is defined (lines 3 to 12 of ") + CONFIG_FILE +
                " are empty)");
    }
    if (c.cfg.extra)
        say(2, "line 13 and later are not read (" + c.cfg.extra_text + ")");
    if (!c.cfg.spool.empty())
        check_spool(c);
}

// The notes and the faults at the end; the exit status they make.
UtilResult conclude(const Check &c)
{
    if (c.receive_only)
        say(0, std::string("Note: ") + CONFIG_FILE +
                   " holds line 1 alone: this system receives, and "
                   "morvsnd is not set up (lines 2 and 3 on: the spool and the networks).");
    // Not a fault of the setup, but the sysop's to act on.
    if (c.setaside > 0)
        say(0, "Warning: " + std::to_string(c.setaside) +
                   " set-aside file(s) hold what was not delivered or not sent: each is "
                   "listed above, with the command that recovers it.");
    if (c.faults.empty()) {
        say(0, "The setup is sound.");
        return UtilResult::Ok;
    }
    std::printf("Faults:\n");
    for (const std::string &f : c.faults)
        std::printf("  - %s\n", log_safe(f.c_str()).c_str());
    std::printf("%zu fault(s) found.\n", c.faults.size());
    return c.host_failed ? UtilResult::HostError : UtilResult::Faults;
}

} // namespace

UtilResult util_check(host::Host &h, const Args &args)
{
    bool quiet = false;
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return UtilResult::Ok;
        }
        if (a == "--quiet")
            quiet = true;
        else
            return usage_error("check", "check takes no arguments but --quiet, " + a + " given",
                               USAGE);
    }
    Check c(h);
    say_faults_only(quiet);
    if (read_config(c))
        check_configured(c);
    say_gap();
    check_networks_dat(c);
    if (!c.cfg.spool.empty()) {
        say_gap();
        check_aliases(c);
    }
    check_dropped(c);
    say_gap();
    return conclude(c);
}
