// The network software's list of networks and the sysop's alias list, as
// the programs read them.
#include "MORVUTIL/check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <string>
#include <vector>

#include "MORVUTIL/netrecords.h"
#include "common/file_names.h"
#include "common/networks.h"
#include "common/read_handle.h"
#include "common/routing.h"
#include "dos/file.h"

namespace {

// Where a line's text ends: its line end, or a NUL, past which nothing of
// it is taken.
const std::string LINE_ENDS("\r\n\0", 3);

enum {
    ALIAS_LINE_MAX = routing::ALIAS_PIECE_MAX
}; // morvsnd reads an alias line in pieces of this many

// `type` is unsigned, so the one test against 4 keeps the index inside `names`; type 3 gives
// "news", 4 and up give "other".
const char *network_type(uint8_t type)
{
    static const char *const names[] = {"wwivnet", "ftn", "internet", "news"};
    return type < 4 ? names[type] : "other";
}

// What the sender does with a file for `dest` of network `net`.
std::string route(Check &c, int16_t net, int16_t dest)
{
    std::string to = std::to_string(net) + "/" + std::to_string(dest);
    // find_route takes the sender's own steps, so this text follows the connections and aliases of
    // the moment. `r.net` and `r.dest` are shown only for Way::Alias, where they replace the pair
    // asked for.
    Route r = find_route(c, net, dest);
    switch (r.way) {
    case Way::Direct:
        return to + " is sent directly (network " + std::to_string(net) + " is connected)";
    case Way::Alias:
        return to + " goes as " + std::to_string(r.net) + "/" + std::to_string(r.dest);
    case Way::Undefined:
        return to + ": network " + std::to_string(net) + " is not defined, its files are kept";
    case Way::NoRoute:
        // Leaves the switch for the return at the end, which also gives the function a value on
        // every path.
        break;
    case Way::Unknown:
        return to + ": cannot be told";
    }
    return to + " has no route now (no alias's network is connected): its files are kept";
}

// The first line of `lines` that the sender's search for net/dest takes,
// read in pieces as it reads them; 0 when none.
int first_taken(const std::vector<std::string> &lines, int16_t net, int16_t dest)
{
    // `at == 0` lets an empty line be tried once. With P for ALIAS_PIECE_MAX, a line of P
    // characters is one piece, and one of 2P + 1 is three, at 0, P and 2P. A text cut by a piece
    // boundary is found in neither half, so joining the pieces here would report matches that the
    // sender does not make.
    for (size_t i = 0; i < lines.size(); ++i)
        for (size_t at = 0; at == 0 || at < lines[i].size(); at += routing::ALIAS_PIECE_MAX)
            if (alias_piece_matches(lines[i].substr(at, routing::ALIAS_PIECE_MAX).c_str(), net,
                                    dest))
                return static_cast<int>(i) + 1;
    return 0;
}

// Line `line` (for net/dest) is one the search takes first, or a fault.
void check_shadowed(Check &c, const std::vector<std::string> &lines, int line, int16_t net,
                    int16_t dest)
{
    // Built from the parsed numbers, not copied from the line: the search looks for this spelling,
    // so a head written otherwise, say with a zero before a number, may not hold it.
    std::string to = std::to_string(net) + "/" + std::to_string(dest);
    std::string where = std::string(ALIAS_FILE) + " line " + std::to_string(line) + " (" + to + ")";
    int taken = first_taken(lines, net, dest);
    if (taken == line)
        return;
    // Tested before the message below, which uses `taken - 1` as an index: 0 stands for no line at
    // all.
    if (taken == 0) {
        say(11, "SHADOWED: morvsnd never takes this line, as it does not hold " + to);
        c.fault(where + " is never taken: morvsnd looks for the text " + to +
                " in a line; write the line's head as " + to);
        return;
    }
    say(11, "SHADOWED by line " + std::to_string(taken) + ", which holds " + to);
    c.fault(where + " is shadowed by line " + std::to_string(taken) + " (" + lines[taken - 1] +
            "): morvsnd takes the first line that holds the text " + to +
            ", so that line's aliases route it; move line " + std::to_string(line) +
            " above line " + std::to_string(taken));
}

} // namespace

void check_networks_dat(Check &c)
{
    ReadHandle f;
    host::Status st = open_to_read(c.fs, NETWORKS_PATH, dos::Mode::ReadBin, &f);
    if (st.not_found()) {
        say(0, std::string(NETWORKS_PATH) + ": none");
        c.fault(std::string("no ") + NETWORKS_PATH +
                ": morvrcv cannot tell the network it is started for "
                "(the network software keeps this file in the BBS main directory)");
        return;
    }
    if (!st.ok()) {
        c.failed(std::string("cannot open ") + NETWORKS_PATH, st);
        return;
    }
    // Stays 0 if the size cannot be had: the heading then counts 0 records, the loop does not
    // start, and the failure is told after it.
    int64_t size = 0;
    st = f->size(&size);
    int runs = 0; // eprogs.net lines for minor type 59, when receiving only
    bool unread = false;
    say(0,
        std::string(NETWORKS_PATH) + ": " + std::to_string(size / NET_RECORD_SIZE) + " record(s)");
    // `st` still holds the result of size() on the first pass, and of the last read after that.
    for (int n = 0; st.ok() && n <= MAX_NETNUM; ++n) {
        unsigned char raw[NET_RECORD_SIZE];
        size_t got = 0;
        st = f->read(raw, sizeof raw, &got);
        // A short read is the end of the file or a partial last record. With records of R bytes
        // and a file of 3R + 5, the heading says 3 records, the fourth read gets 5 bytes and ends
        // the loop, and the 5 are told below.
        if (!st.ok() || got < sizeof raw)
            break;
        net_networks_rec rec;
        decode_networks(raw, &rec);
        // Records count from 0, so the first one is shown as .0; the same index goes to
        // check_record_eprogs.
        std::string line = "." + column(std::to_string(n), 3) + " " + column(record_name(rec), 15) +
                           " " + column(network_type(rec.type), 8) + " system " +
                           column(std::to_string(rec.sysnum), 5) + " ";
        std::string dir = record_dir(rec);
        dos::Found at_dir; // a link at the name not followed
        bool there = c.fs.stat(dir, dos::Accept::Anything, dos::Links::Stop, &at_dir).ok() &&
                     at_dir.info.kind == host::Kind::Directory;
        say(2, line + dir + (there ? "" : "  (not there)"));
        if (c.receive_only && there) {
            // A negative count means that eprogs.net could not be read. It must not be added to
            // `runs`, where a -1 would cancel a line found in another network.
            int found = check_record_eprogs(c, n, dir);
            runs += found > 0 ? found : 0;
            unread = unread || found < 0;
        }
    }
    // One unreadable eprogs.net holds this fault back, since the line looked for may be in it.
    // `receive_only` is set while morvsnd.cfg is read, so that has to come first.
    if (c.receive_only && runs == 0 && !unread)
        c.fault(std::string("no eprogs.net of a network of ") + NETWORKS_PATH +
                " hands packets of minor type 59 "
                "to a program: nothing starts morvrcv (add the line /usr/bin/morvrcv 59 59 to "
                "eprogs.net of each network that carries the league)");
    if (!st.ok())
        c.failed(std::string("cannot read ") + NETWORKS_PATH, st);
    else if (size % NET_RECORD_SIZE != 0)
        say(2, "(" + std::to_string(size % NET_RECORD_SIZE) +
                   " bytes at the end are no whole record)");
}

namespace {

// Line `line` of the alias list (`lines`): the route its head takes now,
// and whether an earlier line shadows it.
void say_alias_line(Check &c, const std::vector<std::string> &lines, int line)
{
    const std::string &text = lines[line - 1];
    // Without a comma find gives npos and the head is the whole text; `has_head` therefore looks
    // for the comma again.
    std::string head = text.substr(0, text.find(','));
    size_t slash = head.find('/');
    // The slash has to stand before the first comma: "1/5,2/7" has the head "1/5", while "1,2/7"
    // has the head "1" and counts as no alias line.
    bool has_head =
        !text.empty() && slash != std::string::npos && text.find(',') != std::string::npos;
    std::string what;
    int16_t net = 0, dest = 0;
    if (text.empty()) {
        what = "(empty)";
    } else if (!has_head) {
        what = "no NET/NODE,ALIAS,... line: morvsnd never finds an alias in it";
    } else {
        net = alias_number(head.substr(0, slash).c_str());
        dest = alias_number(head.substr(slash + 1).c_str());
        what = route(c, net, dest);
    }
    std::string label = "line " + std::to_string(line);
    label.resize(std::max<size_t>(label.size(), 8), ' '); // "line %-3d"
    say(2, label + " " + shown_dir(text));
    say(11, what);
    if (text.size() > ALIAS_LINE_MAX)
        say(11, "(longer than " + std::to_string(ALIAS_LINE_MAX) +
                    " characters: morvsnd reads it in pieces, and may take a piece for a line)");
    // Only now do `net` and `dest` hold numbers from the line; without a head both are still 0,
    // and a search for 0/0 would mean nothing.
    if (has_head)
        check_shadowed(c, lines, line, net, dest);
}

} // namespace

void check_aliases(Check &c)
{
    ReadHandle f;
    host::Status st = open_to_read(c.fs, ALIAS_FILE, dos::Mode::ReadText, &f);
    if (st.not_found()) {
        say(0, std::string(ALIAS_FILE) +
                   ": none (files for a network that is not connected are kept)");
        return;
    }
    if (!st.ok()) {
        c.failed(std::string("cannot open ") + ALIAS_FILE, st);
        return;
    }
    say(0, ALIAS_FILE);
    std::vector<std::string> lines;
    // A longer line is read in pieces, each taken as a line.
    constexpr size_t ALIAS_PIECE = 1023;
    // The text is cut at its line end or first NUL, so the later tests see no line-end characters;
    // a blank line becomes an empty string and keeps its place in the numbering.
    for (std::string text; f->read_line(&text, ALIAS_PIECE);)
        lines.push_back(text.substr(0, text.find_first_of(LINE_ENDS)));
    // A read error is recorded as a fault, yet the lines read before it are still reported.
    if (!f->error().ok())
        c.failed(std::string("cannot read ") + ALIAS_FILE, f->error());
    // Done before any line is judged: the mark would otherwise stand in front of the first line's
    // network number and spoil its parsing.
    if (!lines.empty() && skip_bom(&lines[0]))
        say(2, "(it begins with a byte-order mark, \\xEF\\xBB\\xBF, which some editors write: "
               "the programs skip it)");
    for (size_t i = 0; i < lines.size(); ++i)
        say_alias_line(c, lines, static_cast<int>(i) + 1);
}
