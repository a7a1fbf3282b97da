// What stops traffic though each file of the setup is there: bytes of
// morvsnd.cfg that cannot be seen, lines 1 and 2 swapped, a network no file
// can reach, what a failed run left behind, and the headers waiting in the
// spool with where each would go.
#include "MORVUTIL/check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file_names.h"
#include "common/message_header.h"
#include "common/routing.h"
#include "dos/file.h"
#include "dos/names.h"

// check_leftovers looks for this name in a network's directory and takes its presence as a morvrcv
// run that could not finish.
const std::string TEMP_PACKETS = "temp59.net";

namespace {

enum {
    // In seconds, to match the age check_leftovers works out.
    DAY = 24 * 60 * 60,
    CFG_BYTES_READ = 16384, // far more than 13 lines hold: the rest is never read
    ALIAS_LINE_MAX = 1023,  // of an alias.net line read at once: the rest reads as a line
    ROUTES_SHOWN = 10,      // groups of headers listed, the rest counted
    NAMES_SHOWN = 3,        // headers named in each group
    SHOWN_MAX = 120         // of a line of morvsnd.cfg shown escaped
};

// The lines of morvsnd.cfg as bytes, their line ends (LF, or CR LF) taken
// off; false when it cannot be read (read_config said why).
bool raw_lines(Check &c, std::vector<std::string> *lines)
{
    std::unique_ptr<dos::File> f; // only read: its close changes nothing
    if (!c.fs.open(CONFIG_FILE, dos::Mode::ReadBin, &f).ok())
        return false;
    std::string all;
    char buf[4096];
    size_t got = 0;
    // A failed read and the end of the file both end this loop, so the error is asked for below,
    // and nothing is split into lines after a failure. The size is tested before each read, so the
    // text can pass the limit by less than one buffer.
    while (all.size() < CFG_BYTES_READ && f->read(buf, sizeof buf, &got).ok() && got > 0)
        all.append(buf, got);
    bool ok = f->error().ok();
    // A line end that closes the file starts no further line: "a\nb\n" gives two lines, and an
    // empty file gives none.
    for (size_t start = 0; ok && start < all.size();) {
        size_t end = all.find('\n', start);
        std::string line =
            all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // One CR at most is taken off, so of "a\r\r\n" a CR stays in the line and is reported as a
        // byte that cannot be seen.
        if (!line.empty() && line.back() == '\r')
            line.pop_back(); // a line end, or the end of the file as text reads it
        lines->push_back(line);
        // Adding 1 to npos would wrap to 0 and read the lines again without end, so a last line
        // without LF moves to the end instead.
        start = end == std::string::npos ? all.size() : end + 1;
    }
    return ok;
}

bool is_blank(char ch)
{
    return ch == ' ' || ch == '\t';
}

// `line` with each byte the report cannot show as itself written \xHH: a
// control character, a byte outside ASCII, a blank or tab that ends the
// line or a name in it.
std::string report_escaped(const std::string &line)
{
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        // From a blank, this finds what follows the whole run of blanks, so each blank of a run is
        // judged alike. In "my dir /x " the first blank stands before d and stays as it is, while
        // the one before the slash and the last one are escaped.
        size_t next = line.find_first_not_of(" \t", i);
        bool ends_name =
            is_blank(line[i]) && (next == std::string::npos || dos::Fs::is_sep(line[next]));
        if (ends_name)
            out += hex_escape(static_cast<unsigned char>(line[i]));
        else
            out += escaped(&line[i], 1, Escapes::NonAscii);
    }
    return out;
}

// The UTF-8 byte-order mark: three bytes, which skip_bom compares and erases as one.
const char BOM[] = "\xEF\xBB\xBF";

// A fault in one line of morvsnd.cfg, said beside it and at the end.
void config_fault(Check &c, bool refused, int number, const std::string &what)
{
    // With `refused` set the text is said beside the line but no fault is added for it.
    say(4, what);
    if (!refused)
        c.fault(std::string(CONFIG_FILE) + " line " + std::to_string(number) + " " + what);
}

// How many files of `dir` match `pattern`; -1 when it cannot be listed.
long count_files(Check &c, const std::string &dir, const char *pattern)
{
    // A missing directory counts as 0 files, while any other failure gives -1, which each test in
    // check_line_order turns into silence rather than a warning.
    std::vector<dos::Entry> files;
    host::Status st = c.fs.list(dir, pattern, &files);
    if (st.not_found())
        return 0;
    return st.ok() ? static_cast<long>(files.size()) : -1;
}

// Headers waiting in the spool that share a route or a cause.
struct Group {
    bool goes = false;
    long count = 0;
    std::vector<std::string> names; // the first few
};

// Sorts the headers into groups by the text of their route or cause: header_fate yields the text,
// add files the name under it, and report_spool reads the groups. The text is the whole key, so
// two headers fall together exactly when their texts are equal, and wording that names a file
// would split a group.
struct Spooled {
    std::vector<std::pair<std::string, Group>> groups; // in the order met
    std::map<std::string, size_t> index;
    // Keyed by destination network and node. Besides saving lookups, this keeps a failure that
    // find_route reports from being reported again for each header to the same place.
    std::map<std::pair<int16_t, int16_t>, Route> routes; // found once each

    void add(const std::string &what, bool goes, const std::string &name)
    {
        auto at = index.find(what);
        if (at == index.end()) {
            // The size before the push is the position the new group is about to get. Positions
            // are kept, not pointers, because a growing vector moves its elements.
            at = index.emplace(what, groups.size()).first;
            groups.push_back({what, Group{}});
            groups.back().second.goes = goes;
        }
        // Taken after the push above, which could have left an earlier reference dangling.
        Group &g = groups[at->second].second;
        // Counts on after the names are full, so that names_of can tell how many it leaves out.
        ++g.count;
        if (g.names.size() < NAMES_SHOWN)
            g.names.push_back(name);
    }
};

std::string to_text(int16_t net, int16_t dest)
{
    return std::to_string(net) + "/" + std::to_string(dest);
}

// Why the header's route stops it, or empty when it goes; the route in *way.
std::string route_of(Check &c, Spooled &sp, const fidomsg &m, std::string *way)
{
    auto key = std::make_pair(m.destNet, m.destNode);
    auto known = sp.routes.find(key);
    if (known == sp.routes.end())
        known = sp.routes.emplace(key, find_route(c, m.destNet, m.destNode)).first;
    // A map entry does not move when others are added, so this reference holds.
    const Route &r = known->second;
    std::string to = to_text(m.destNet, m.destNode);
    // *way is written just for Direct and Alias; in the other cases the returned reason is what
    // the caller files the header under.
    switch (r.way) {
    case Way::Direct:
        *way = "to " + to + " directly";
        return "";
    // The destination as the header gives it, then the one the alias puts in its place, such as
    // "to 3/7 as 1/5".
    case Way::Alias:
        *way = "to " + to + " as " + to_text(r.net, r.dest);
        return "";
    case Way::Undefined:
        return "for " + to + ": network " + std::to_string(m.destNet) +
               " is not defined (define it in " + CONFIG_FILE + ")";
    case Way::NoRoute:
        break;
    case Way::Unknown:
        return "for " + to + ": its route cannot be told";
    }
    return "for " + to + ": no route (network " + std::to_string(m.destNet) +
           " is not connected and no alias of " + ALIAS_FILE + " leads to a connected network)";
}

// Why the header cannot go, or empty when it goes (its route in *way).
std::string header_fate(Check &c, Spooled &sp, const std::string &path, std::string *way)
{
    // The tests run from the header itself to its route and then its file, and the first that
    // fails gives the cause. A header with both no route and a missing file is thus counted under
    // its route.
    HeaderRead read;
    host::Status st = read_message_header(c.fs, path, &read);
    // The path goes into the failure, while the cause stays general, so that all unreadable
    // headers share one group.
    if (!st.ok()) {
        c.failed("cannot read " + path, st);
        return "cannot be read";
    }
    const fidomsg &m = read.header;
    // Must come before the subject is used as C text, which needs the end that this test asks for.
    if (!whole_header(m, read.got))
        return "not whole (a header holds " + std::to_string(FIDOMSG_SIZE) +
               " bytes and a subject with an end)";
    std::string subject = m.subject;
    if (has_control(subject))
        return "its subject holds a control character";
    // May fill *way even when a file test below then stops the header; check_spool uses it only if
    // the returned cause is empty.
    std::string stops = route_of(c, sp, m, way);
    if (!stops.empty())
        return stops;
    Subject named;
    host::Status looked;
    switch (look_up_subject(c.fs, m.subject, &named, &looked)) {
    case Named::File:
        break;
    case Named::Failed:
        c.failed("cannot look up " + subject, looked);
        return "its file cannot be looked up";
    default:
        return "the file it sends is missing";
    }
    if (named.file.name.empty())
        return "the file it sends has no DOS 8.3 name";
    // The limit leaves room for MORVPKT_SIZE, so that file and record together still fit a signed
    // 32-bit length. The subtraction is on the limit's side so that the sum is never formed.
    if (named.file.size > INT32_MAX - MORVPKT_SIZE)
        return "the file it sends is larger than a packet carries";
    return "";
}

// With 5 headers and 3 names kept, this gives "A, B, C and 2 more".
std::string names_of(const Group &g)
{
    std::string t;
    for (size_t i = 0; i < g.names.size(); ++i)
        t += (i == 0 ? "" : ", ") + g.names[i];
    if (g.count > static_cast<long>(g.names.size()))
        t += " and " + std::to_string(g.count - static_cast<long>(g.names.size())) + " more";
    return t;
}

void report_spool(Check &c, const Spooled &sp, long headers)
{
    say(0, "the spool " + c.cfg.spool + ": " + std::to_string(headers) + " header(s) waiting");
    size_t shown = 0;
    long cannot = 0, unlisted = 0, causes = 0;
    for (const auto &[what, g] : sp.groups) {
        // Counted before the limit is tested, so these totals also take in groups that are not
        // listed.
        if (!g.goes) {
            cannot += g.count;
            ++causes;
        }
        // Past the limit a group adds just its header count: of 12 groups, 10 are listed and the
        // last line speaks of 2 others.
        if (shown >= ROUTES_SHOWN) {
            unlisted += g.count;
            continue;
        }
        ++shown;
        say(2, std::to_string(g.count) + (g.goes ? " go " : " cannot go, ") + what + ": " +
                   names_of(g));
        if (!g.goes)
            c.fault("the spool " + c.cfg.spool + ": " + std::to_string(g.count) +
                    " header(s) cannot go, " + what + ": " + names_of(g) +
                    "; morvsnd keeps them at every run");
    }
    if (unlisted > 0) {
        say(2, "and " + std::to_string(unlisted) + " more in " +
                   std::to_string(sp.groups.size() - shown) + " other route(s) or cause(s)");
        // A stuck group that is not listed gets no fault of its own, so this one gives the total.
        // It includes the headers whose groups were already listed with a fault.
        if (cannot > 0)
            c.fault("the spool " + c.cfg.spool + ": " + std::to_string(cannot) +
                    " header(s) in all cannot go, for " + std::to_string(causes) +
                    " route(s) or cause(s)");
    }
}

} // namespace

bool skip_bom(std::string *text)
{
    // A text shorter than the mark compares unequal, so an empty line is fine here.
    if (text->compare(0, 3, BOM) != 0)
        return false;
    text->erase(0, 3);
    return true;
}

std::string shown_dir(const std::string &dir)
{
    return report_escaped(dir);
}

// Tries the network itself first and an alias only when its callout file is not found. A lookup
// that fails in another way is reported here and gives Unknown, so callers need not report it
// again and must not read it as a missing route.
Route find_route(Check &c, int16_t net, int16_t dest)
{
    // The range is tested first, as the index net - 1 is valid only for 1 to NET_COUNT. A network
    // whose line is empty counts as undefined too.
    if (net < 1 || net > NET_COUNT || c.cfg.nets[net - 1].empty())
        return {Way::Undefined, net, dest};
    std::string callout = dos::Fs::concat(c.cfg.nets[net - 1], CALLOUT_FILE);
    dos::Found found;
    host::Status st = c.fs.stat(callout, dos::Accept::DosFile, dos::Links::Follow, &found);
    if (st.ok())
        return {Way::Direct, net, dest};
    if (!st.not_found()) {
        c.failed("cannot look up " + callout, st);
        return {Way::Unknown, net, dest};
    }
    RunLog no_log(SENDER_LOG_FILE); // never opened: check writes no run log
    routing::AliasSearch alias = routing::find_alias(c.fs, c.cfg.nets, no_log, net, dest);
    if (alias.outcome == routing::Outcome::Found)
        return {Way::Alias, alias.net, alias.dest};
    if (alias.host_failed()) {
        c.failed("cannot read " + std::string(ALIAS_FILE) + " or look up an alias's " +
                     CALLOUT_FILE,
                 alias.error);
        return {Way::Unknown, net, dest};
    }
    return {Way::NoRoute, net, dest};
}

void check_config_bytes(Check &c, bool refused)
{
    std::vector<std::string> lines;
    if (!raw_lines(c, &lines))
        return;
    for (size_t i = 0; i < lines.size() && i < 2 + NET_COUNT; ++i) {
        std::string line = lines[i];
        int number = static_cast<int>(i) + 1;
        std::string shown = report_escaped(line);
        if (shown == line)
            continue;
        // The length is that of the escaped text, where one byte of the line may take several
        // characters.
        if (shown.size() > SHOWN_MAX)
            shown = shown.substr(0, SHOWN_MAX) + "...";
        say(2, "line " + std::to_string(number) + " as written: \"" + shown + "\"");
        // Takes the mark off this copy, so the tests below judge the rest of the line, while the
        // text shown above still has it. A line that held nothing else is now empty, hence the
        // test before back().
        if (number == 1 && skip_bom(&line))
            say(4, "begins with a byte-order mark (\\xEF\\xBB\\xBF, which some editors "
                   "write): the programs skip it");
        if (!line.empty() && is_blank(line.back()))
            config_fault(c, refused, number,
                         std::string("ends in a ") + (line.back() == ' ' ? "blank" : "tab") +
                             ": morvsnd refuses it (status 251; morvrcv 254 for line 1); "
                             "remove it");
        if (has_control(line))
            config_fault(c, refused, number,
                         "holds a control character (shown as \\xHH): no directory is named so; "
                         "write the line again in a plain text editor");
    }
}

bool config_is_line1_only(Check &c)
{
    std::vector<std::string> lines;
    if (!raw_lines(c, &lines) || lines.empty())
        return false;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty())
            return false;
    return true;
}

void check_line_order(Check &c)
{
    long in_line1 = count_files(c, c.cfg.inbound, HEADER_PATTERN);
    long in_line2 = count_files(c, c.cfg.spool, HEADER_PATTERN);
    long others2 = count_files(c, c.cfg.spool, "*.*");
    if (in_line1 <= 0 || in_line2 != 0 || others2 <= 0)
        return;
    say(4, "warning: lines 1 and 2 may be swapped: line 1 (" + c.cfg.inbound + ") holds " +
               std::to_string(in_line1) + " header file(s) (*.msg), as a spool does, and line 2 (" +
               c.cfg.spool + ") none but " + std::to_string(others2) +
               " other file(s), as an inbound directory does; line 1 is where morvrcv delivers, "
               "line 2 where the game queues");
}

void check_alias_route(Check &c, int n)
{
    std::string net = std::to_string(n);
    std::string what = "network " + net + " (line " + std::to_string(n + 2) + ", " +
                       c.cfg.nets[n - 1] + ") is not connected (no " + CALLOUT_FILE + ") and ";
    const std::string list = ALIAS_FILE;
    std::unique_ptr<dos::File> f; // only read: its close changes nothing
    host::Status st = c.fs.open(list, dos::Mode::ReadText, &f);
    if (!st.ok() && !st.not_found()) {
        c.failed("cannot open " + list, st);
        return;
    }
    // Each is a destination that an alias line replaces. The lines are gathered first and then
    // tried through find_route, which follows them as it would for a waiting header.
    std::vector<std::pair<int16_t, int16_t>> heads; // of this network's lines
    std::string piece;
    // Without an alias file the loop does not run and the list stays empty, which leads to the
    // fault below; st is left unchanged so that its wording can tell the two cases apart.
    for (bool first = true; st.ok() && f->read_line(&piece, ALIAS_LINE_MAX); first = false) {
        std::string text(piece.c_str()); // as C text: a NUL byte ends it
        if (first)
            skip_bom(&text);
        std::string head = text.substr(0, text.find(','));
        size_t slash = head.find('/');
        // Both the slash before the comma and the comma itself are needed. For network 3,
        // "3/7,1/5" has the head "3/7" and adds the pair 3 and 7; a line that begins with another
        // network is passed over.
        if (slash == std::string::npos || text.find(',') == std::string::npos ||
            alias_number(head.substr(0, slash).c_str()) != n)
            continue;
        heads.emplace_back(static_cast<int16_t>(n), alias_number(head.substr(slash + 1).c_str()));
    }
    for (const auto &[hn, hd] : heads) {
        Route r = find_route(c, hn, hd);
        // One usable alias is enough. Unknown also ends the search, since find_route has reported
        // the failure and "no route" would claim more than is known.
        if (r.way == Way::Alias || r.way == Way::Unknown)
            return;
    }
    std::string fix = ": morvsnd keeps every file for it; make it connected, or add to " + list +
                      " a line such as " + net +
                      "/NODE,M/NODE2 that sends through a connected "
                      "network M";
    say(4, "NO ROUTE: no alias leads to a connected network");
    c.fault(what +
            (st.not_found() ? "there is no " + list
                            : "no line of " + list + " leads to a connected network") +
            fix);
}

void check_leftovers(Check &c, int n, const std::string &dir, int record)
{
    std::string net = "network " + std::to_string(n) + ": ";
    std::string temp = dos::Fs::concat(dir, TEMP_PACKETS);
    dos::Found found;
    host::Status st = c.fs.stat(temp, dos::Accept::DosFile, dos::Links::Follow, &found);
    // Bound to `found`, which the second lookup below fills again: here it describes the leftover
    // file, but by the time the age is worked out it describes the packet file.
    const dos::Entry &e = found.entry;
    if (st.ok()) {
        // Without a network record there is no index to name, so the command is shown with N in
        // its place.
        std::string index = record >= 0 ? std::to_string(record) : std::string("N");
        say(4, TEMP_PACKETS + ": " + std::to_string(e.size) + " bytes, left by a morvrcv run");
        c.fault(net + temp + " is there (" + std::to_string(e.size) +
                " bytes): a morvrcv run kept it, as it could not finish (morvrcv.log says why); "
                "mend the cause, then run from the main directory: morvrcv " +
                temp + " ." + index);
    } else if (!st.not_found()) {
        c.failed("cannot look up " + temp, st);
    }
    std::string packets = dos::Fs::concat(dir, PACKET_FILE);
    st = c.fs.stat(packets, dos::Accept::DosFile, dos::Links::Follow, &found);
    if (!st.ok()) {
        if (!st.not_found())
            c.failed("cannot look up " + packets, st);
        // No packet file means that nothing waits to be collected.
        return;
    }
    // The file's time is in nanoseconds and is brought to seconds first. An age of 90000 is past
    // the limit of 86400 and is shown as 25 hours; a file dated in the future gives a negative age
    // and is passed over.
    int64_t age = c.fs.host().now() - e.stamp.mtime_ns / 1000000000;
    if (age <= DAY)
        return;
    std::string hours = std::to_string(age / 3600);
    say(4, std::string(PACKET_FILE) + ": last written " + hours + " hours ago");
    c.fault(net + packets + " was last written " + hours +
            " hours ago and the network software has not taken it: see that its outbound "
            "processor runs for this network (and that no stale network1.bsy stops it)");
}

void check_spool(Check &c)
{
    std::vector<dos::Entry> headers;
    host::Status st = c.fs.list(c.cfg.spool, HEADER_PATTERN, &headers);
    if (st.not_found() || (st.ok() && headers.empty()))
        return; // a missing spool was said with line 2
    if (!st.ok()) {
        c.failed("cannot list the spool " + c.cfg.spool, st);
        return;
    }
    // The groups keep the order in which they are met and show their first names, so sorting makes
    // the report independent of the order of the listing.
    std::sort(headers.begin(), headers.end(),
              [](const dos::Entry &a, const dos::Entry &b) { return a.name < b.name; });
    Spooled sp;
    for (const dos::Entry &h : headers) {
        std::string way;
        // An empty result means the header goes, and `way` then holds its route; otherwise the
        // result is the cause and `way` is ignored.
        std::string stops = header_fate(c, sp, dos::Fs::concat(c.cfg.spool, h.name), &way);
        if (stops.empty())
            sp.add(way, true, h.name);
        else
            sp.add(stops, false, h.name);
    }
    say_gap();
    report_spool(c, sp, static_cast<long>(headers.size()));
}
