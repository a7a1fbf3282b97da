// One network of morvsnd.cfg: its directory, whether it is connected, the
// network software's record of it, its packet file, and whether arrived
// packets of this game reach morvrcv.
#include "MORVUTIL/check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "MORVUTIL/netrecords.h"
#include "MORVUTIL/options.h"
#include "MORVUTIL/packetwalk.h"
#include "common/file_names.h"
#include "common/networks.h"
#include "common/read_handle.h"
#include "common/setaside_name.h"
#include "dos/file.h"

const std::string EPROGS_LIST = "eprogs.net";

namespace {

// Where a line's text ends: its line end, or a NUL, past which nothing of
// it is taken.
const std::string LINE_ENDS("\r\n\0", 3);

// Whether `program` is a file the shell would run: a path as given
// (relative to the main directory, where the network software starts it),
// or a bare name found in a directory of PATH.
bool program_there(host::Host &h, const std::string &program)
{
    host::Info info;
    if (program.find('/') != std::string::npos || program.find(h.separator()) != std::string::npos)
        return h.info(program, true, &info).ok() && info.kind == host::Kind::File;
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    char list_sep = h.has_drives() ? ';' : ':';
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(list_sep, start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && h.info(dir + h.separator() + program, true, &info).ok() &&
            info.kind == host::Kind::File)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

// Whether `program` is an absolute path: the network software may start
// it with another PATH and in another directory than this shell's.
bool absolute(host::Host &h, const std::string &program)
{
    auto sep = [&](char ch) { return ch == '/' || ch == h.separator(); };
    if (!program.empty() && sep(program[0]))
        return true;
    return h.has_drives() && program.size() > 2 && program[1] == ':' && sep(program[2]);
}

// Why the network software skips an eprogs.net line of `words` for minor
// type 59; empty when it runs the line's program for it.
std::string skipped(const std::vector<std::string> &words)
{
    static const char *const fields[] = {"PROGRAM", "LOW", "HIGH"};
    if (words.size() < 3)
        return std::string("no ") + fields[words.size()] + " field";
    long low = 0, high = 0;
    const std::string &lw = words[words.size() - 2], &hw = words.back();
    if (!parse_number(lw, 0, 65535, &low))
        return "its LOW field " + lw + " is no number";
    if (!parse_number(hw, 0, 65535, &high))
        return "its HIGH field " + hw + " is no number";
    if (low > MORV_MINOR_TYPE || high < MORV_MINOR_TYPE)
        return "its range " + lw + " to " + hw + " does not hold 59";
    return "";
}

// What eprogs.net tells of minor type 59.
struct Eprogs {
    enum { REASONS_SHOWN = 3 };
    bool there = false;
    int runs = 0;                     // lines whose program is started for it
    std::vector<std::string> reasons; // why the first lines are skipped
    std::string why() const
    {
        std::string t;
        for (const std::string &r : reasons)
            t += (t.empty() ? " (" : "; ") + r;
        return t.empty() ? t : t + ")";
    }
};

// eprogs.net: `PROGRAM LOW HIGH` per line, split at blanks and tabs. The
// network software skips a line of any other number of words, and runs the
// program of every line whose range LOW to HIGH holds a packet's minor type.
// Each line for minor type 59 is said, and what is wrong with it is a fault
// of `label`; false when the file cannot be read.
bool read_eprogs(Check &c, const std::string &path, const std::string &label, Eprogs *e)
{
    ReadHandle f;
    host::Status st = open_to_read(c.fs, path, dos::Mode::ReadText, &f);
    if (st.not_found())
        return true;
    if (!st.ok()) {
        c.failed("cannot open " + path, st);
        return false;
    }
    e->there = true;
    // A longer line is read in pieces, each taken as a line.
    constexpr size_t EPROGS_PIECE = 511;
    int line = 0;
    for (std::string text; f->read_line(&text, EPROGS_PIECE);) {
        ++line;
        text = text.substr(0, text.find_first_of(LINE_ENDS));
        std::istringstream in(text);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        std::string why = words.empty() ? std::string("(empty)") : skipped(words);
        if (!why.empty()) {
            if (!words.empty() && e->reasons.size() < Eprogs::REASONS_SHOWN)
                e->reasons.push_back("line " + std::to_string(line) + ": " + why);
            continue;
        }
        say(4, EPROGS_LIST + " line " + std::to_string(line) + ": " + text);
        std::string where = label + " line " + std::to_string(line) + ": ";
        if (words.size() > 3) {
            c.fault(where + "the program's path holds a blank, and the network software skips "
                            "the line");
            continue;
        }
        ++e->runs;
        if (!program_there(c.fs.host(), words[0]))
            c.fault(where + "the program " + words[0] + " is not there");
        if (!absolute(c.fs.host(), words[0]))
            c.fault(where + "the program " + words[0] +
                    " has no absolute path: the network software may start it with another "
                    "PATH or directory (write the whole path, e.g. /usr/bin/morvrcv 59 59)");
    }
    bool read = f->error().ok();
    if (!read)
        c.failed("cannot read " + path, f->error());
    return read;
}

void check_eprogs(Check &c, int n, const std::string &dir)
{
    std::string path = dos::Fs::concat(dir, EPROGS_LIST);
    std::string net = "network " + std::to_string(n) + ": " + path;
    Eprogs e;
    if (!read_eprogs(c, path, net, &e))
        return;
    if (!e.there) {
        say(4, EPROGS_LIST + ": none");
        c.fault(net + " is not there: the network software hands arrived packets of this game "
                      "to no program (add the line: /usr/bin/morvrcv 59 59)");
    } else if (e.runs == 0) {
        say(4, EPROGS_LIST + ": no line for minor type 59");
        c.fault(net + " has no usable line for minor type 59" + e.why() +
                ": the network software hands arrived packets of this game to no program (add: "
                "/usr/bin/morvrcv 59 59)");
    } else if (e.runs > 1) {
        say(4, "(" + std::to_string(e.runs) +
                   " lines take minor type 59: each program is started "
                   "for every packet)");
    }
}

} // namespace

int check_record_eprogs(Check &c, int index, const std::string &dir)
{
    std::string path = dos::Fs::concat(dir, EPROGS_LIST);
    Eprogs e;
    if (!read_eprogs(c, path,
                     std::string(NETWORKS_PATH) + " record ." + std::to_string(index) + ": " + path,
                     &e))
        return -1;
    if (e.runs == 0)
        say(4, (EPROGS_LIST + ": ") +
                   (e.there ? "no line for minor type 59" + e.why() : std::string("none")));
    return e.runs;
}

namespace {

void check_packet_file(Check &c, int n, const std::string &dir)
{
    std::string path = dos::Fs::concat(dir, PACKET_FILE);
    PacketFileSurvey survey;
    host::Status st = walk_packets(c.fs, path, &survey,
                                   [](const Stretch &, dos::File &) { return host::Status{}; });
    if (st.not_found()) {
        say(4, std::string(PACKET_FILE) + ": none (nothing waits to be sent)");
    } else if (!st.ok()) {
        c.failed("cannot read " + path, st);
    } else if (!survey.found.first_damage) {
        say(4, std::string(PACKET_FILE) + ": " + std::to_string(survey.found.packets) +
                   " whole packet(s), " + std::to_string(survey.size) + " bytes");
    } else {
        say(4, std::string(PACKET_FILE) + ": DAMAGED at offset " +
                   std::to_string(*survey.found.first_damage));
        c.fault("network " + std::to_string(n) + ": " + path + " is damaged at offset " +
                std::to_string(*survey.found.first_damage) + " (morvutil dump " + path + ")");
    }
    dos::Found rec;
    if (c.fs.stat(dos::Fs::concat(dir, SEND_RECORD_FILE), dos::Accept::DosFile, dos::Links::Follow,
                  &rec)
            .ok())
        say(4, std::string(SEND_RECORD_FILE) + ": a run was stopped; the next morvsnd run cuts " +
                   PACKET_FILE + " back to what it was before it");
}

// What a set-aside file holds: the packets a recovery takes (the sound
// ones, and those made out whole inside its damage) and the rest, damage.
struct Held {
    enum { NAMES_SHOWN = 3 };
    int64_t size = 0;
    int whole = 0;
    int64_t whole_bytes = 0;
    int sealed = 0;                 // of the whole ones, those confirmed by their checksum
    std::vector<std::string> names; // of the first few
    bool ours = false;              // the first comes from this system

    void take(const net_header_rec &h, const morvpkt &r, int64_t bytes, unsigned sysnum, Seal seal)
    {
        if (seal == Seal::Differs)
            return; // damage too: no recovery takes it
        sealed += seal == Seal::Matches ? 1 : 0;
        if (whole++ == 0)
            ours = sysnum != 0 && h.fromsys == sysnum;
        whole_bytes += bytes;
        if (names.size() < NAMES_SHOWN)
            names.push_back(shown_name(r));
    }
    std::string text() const
    {
        std::string t = std::to_string(whole) + " whole packet(s)";
        for (size_t i = 0; i < names.size(); ++i)
            t += (i == 0 ? " (" : ", ") + names[i];
        if (whole > static_cast<int>(names.size()))
            t += " and " + std::to_string(whole - static_cast<int>(names.size())) + " more";
        if (!names.empty())
            t += ")";
        if (sealed > 0)
            t += ", " + std::to_string(sealed) + " confirmed by their checksum";
        return t + ", " + std::to_string(size - whole_bytes) + " bytes of damage";
    }
};

host::Status read_held(Check &c, const std::string &path, unsigned sysnum, Held *held)
{
    PacketFileSurvey survey;
    host::Status st = walk_packets(c.fs, path, &survey, [&](const Stretch &s, dos::File &) {
        if (s.sound) {
            held->take(s.frame.wwiv, s.frame.record, s.length, sysnum, s.frame.seal);
            return host::Status{};
        }
        return scan_stretch(*s.src, s.pos, s.pos + s.length, [&](const FoundPacket &p) {
            if (p.whole)
                held->take(p.wwiv, p.record, PACKET_RECORDS + p.record.size, sysnum, p.seal);
            return host::Status{};
        });
    });
    held->size = survey.size;
    return st;
}

// One set-aside file: what it holds, and how it is recovered.
void show_setaside(Check &c, const std::string &path, const std::string &name, int net,
                   unsigned sysnum)
{
    Held held;
    host::Status st = read_held(c, path, sysnum, &held);
    if (!st.ok()) {
        c.failed("cannot read " + path, st);
        return;
    }
    say(6, name + ", " + std::to_string(held.size) + " bytes: " + held.text());
    std::string recover = "morvutil recover " + path;
    if (held.whole == 0)
        say(8,
            "nothing in it to recover: look into it (morvutil dump " + path + "), then remove it");
    else if (held.ours)
        say(8, "not sent; to send them: " + recover + " --net " + std::to_string(net));
    else
        say(8, "not delivered; to deliver them: " + recover + " --to " +
                   (c.cfg.inbound.empty() ? std::string(".") : c.cfg.inbound));
}

} // namespace

void check_setaside(Check &c, const std::string &dir, int net, unsigned sysnum)
{
    enum { FILES_SHOWN = 10 };
    std::vector<dos::Entry> files;
    host::Status st = c.fs.list(dir, SETASIDE_PATTERN, &files);
    if (!st.ok() && !st.not_found()) {
        c.failed("cannot list " + (dir.empty() ? std::string("the main directory") : dir), st);
        return;
    }
    if (files.empty())
        return;
    std::sort(files.begin(), files.end(),
              [](const dos::Entry &a, const dos::Entry &b) { return a.name < b.name; });
    int64_t bytes = 0;
    for (const dos::Entry &e : files)
        bytes += e.size;
    std::string cap = "at most " + std::to_string(SETASIDE_MAX_FILES) + " files and " +
                      std::to_string(SETASIDE_MAX_BYTES) + " bytes";
    std::string count = "set-aside files (morv*.bad): " + std::to_string(files.size()) + ", " +
                        std::to_string(bytes) + " bytes (" + cap + ")";
    say(net == 0 ? 2 : 4, net == 0 ? "the main directory: " + count : count);
    c.setaside += static_cast<int>(files.size());
    for (size_t i = 0; i < files.size() && i < FILES_SHOWN; ++i)
        show_setaside(c, dos::Fs::concat(dir, files[i].name), files[i].name, net, sysnum);
    if (files.size() > FILES_SHOWN)
        say(6, "and " + std::to_string(files.size() - FILES_SHOWN) + " more (morvutil dump " +
                   dos::Fs::concat(dir, "morv*.bad") + ")");
    if (static_cast<int64_t>(files.size()) < SETASIDE_MAX_FILES && bytes < SETASIDE_MAX_BYTES)
        return;
    std::string whose = net == 0
                            ? std::string("the set-aside files of the main directory")
                            : "network " + std::to_string(net) + ": the set-aside files of " + dir;
    c.fault(whose + " are at their cap (" + cap +
            "): morvrcv drops what it cannot deliver (see its "
            "log); look into them and remove those dealt with");
}

namespace {

// Network `n`'s record in data/networks.dat: said, and its index in
// *index (-1 when there is none); this system's number there, or 0.
unsigned check_network_record(Check &c, int n, const std::string &dir, int *index)
{
    net_networks_rec rec;
    int found = 0;
    host::Status st = find_network_record(c.fs, dir, &found, &rec);
    if (st.ok()) {
        *index = found;
        say(4, std::string(NETWORKS_PATH) + " record ." + std::to_string(found) + " " +
                   record_name(rec) + ", this system is " + std::to_string(rec.sysnum) +
                   "; morvrcv is started with ." + std::to_string(found));
        return rec.sysnum;
    }
    if (st.not_found()) {
        say(4, std::string("no record of ") + NETWORKS_PATH + " has this directory");
        c.fault("network " + std::to_string(n) + ": no record of " + NETWORKS_PATH +
                " has its directory " + dir + ", so the network software neither collects its " +
                PACKET_FILE + " nor hands packets from it to morvrcv");
    } else {
        c.failed(std::string("cannot read ") + NETWORKS_PATH, st);
    }
    return 0;
}

} // namespace

void check_network(Check &c, int n)
{
    const std::string &dir = c.cfg.nets[n - 1];
    dos::Found found; // a link at the name not followed
    host::Status st = c.fs.stat(dir, dos::Accept::Anything, dos::Links::Stop, &found);
    std::string resolved = dir;
    (void)c.fs.resolve(dir, &resolved); // unresolved: shown as given, the lookup above says why
    std::string head = "line " + column(std::to_string(n + 2), 2) + " network " +
                       column(std::to_string(n), 2) + " ";
    bool there = st.ok() && found.info.kind == host::Kind::Directory;
    say(2, head + shown_dir(dir) + "  " + (there ? "there" : "MISSING") +
               (there ? spelled_as(dir, resolved) : ""));
    if (!st.ok() && !st.not_found()) {
        c.failed("cannot look up " + dir, st);
        return;
    }
    if (!there) {
        c.fault("the directory " + shown_dir(dir) + " of network " + std::to_string(n) + " (line " +
                std::to_string(n + 2) + ") is not there");
        return;
    }
    dos::Found callout;
    st = c.fs.stat(dos::Fs::concat(dir, CALLOUT_FILE), dos::Accept::DosFile, dos::Links::Follow,
                   &callout);
    if (!st.ok() && !st.not_found())
        c.failed("cannot look up " + dos::Fs::concat(dir, CALLOUT_FILE), st);
    bool connected = st.ok();
    say(4, connected ? std::string("connected (") + CALLOUT_FILE + " is there)"
                     : std::string("not connected (no ") + CALLOUT_FILE +
                           "): its files go through " + ALIAS_FILE);
    if (!connected && st.not_found())
        check_alias_route(c, n);

    int index = -1;
    unsigned sysnum = check_network_record(c, n, dir, &index);
    check_packet_file(c, n, dir);
    check_leftovers(c, n, dir, index);
    check_setaside(c, dir, n, sysnum);
    check_eprogs(c, n, dir);
}

void check_shared_dirs(Check &c)
{
    host::Identity ids[NET_COUNT];
    bool known[NET_COUNT] = {};
    for (int n = 1; n <= NET_COUNT; ++n) {
        const std::string &dir = c.cfg.nets[n - 1];
        if (dir.empty())
            continue;
        host::Status st = c.fs.dir_identity(dir, &ids[n - 1]);
        if (!st.ok()) {
            if (!st.not_found()) // a missing one is said with its network
                c.failed("cannot look up " + dir, st);
            continue;
        }
        known[n - 1] = true;
        for (int m = 1; m < n; ++m) {
            if (!known[m - 1] || ids[m - 1] != ids[n - 1])
                continue;
            say(2, "line " + std::to_string(n + 2) + " names the directory of line " +
                       std::to_string(m + 2));
            c.fault("network " + std::to_string(n) + " (line " + std::to_string(n + 2) + ", " +
                    dir + ") has the directory of network " + std::to_string(m) + " (line " +
                    std::to_string(m + 2) + ", " + c.cfg.nets[m - 1] +
                    "): their packets share one " + PACKET_FILE +
                    ", which the network software sends on as one network's");
            break;
        }
    }
}
