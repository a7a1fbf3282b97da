// The network software's list of networks and the sysop's alias list, as
// the programs read them.
#include "MORVUTIL/check.h"

#include <cinttypes>
#include <cstdio>

#include "MORVRCV/morvrcv.h"
#include "MORVUTIL/netrecords.h"
#include "dos/file.h"

namespace {

enum { ALIAS_LINE_MAX = 59 }; // morvsnd reads an alias line in pieces of this many

const char *network_type(uint8_t type)
{
    static const char *const names[] = {"wwivnet", "ftn", "internet", "news"};
    return type < 4 ? names[type] : "other";
}

// Where the sender sends a file for `dest` of network `net`, found as it
// finds it.
std::string route(Check &c, int16_t net, int16_t dest)
{
    std::string to = std::to_string(net) + "/" + std::to_string(dest);
    if (net < 1 || net > NET_COUNT || c.s.NETPATH[net - 1].empty())
        return to + ": network " + std::to_string(net) + " is not defined, its files are kept";
    std::string callout = dos::Fs::join(c.s.NETPATH[net - 1], CALLOUT_FILE);
    dos::Entry e;
    host::Status st = c.s.fs.find(callout, &e);
    if (st.ok())
        return to + " is sent directly (network " + std::to_string(net) + " is connected)";
    if (!st.not_found()) {
        c.failed("cannot look up " + callout, st);
        return to + ": cannot be told";
    }
    int16_t n = net, d = dest;
    int errors = c.s.host_errors;
    Alias a = findalias(c.s, d, n);
    if (a == Alias::Found)
        return to + " goes as " + std::to_string(n) + "/" + std::to_string(d);
    if (a == Alias::Failed || c.s.host_errors != errors) {
        c.failed("cannot read " ALIAS_FILE " or look up an alias's " CALLOUT_FILE,
                 host::Status::of(host::Error::Io));
        return to + ": cannot be told";
    }
    return to + " has no route now (no alias's network is connected): its files are kept";
}

} // namespace

void check_networks_dat(Check &c)
{
    dos::File *f = nullptr;
    host::Status st = c.s.fs.open(NETWORKS_FILE, dos::Mode::ReadBin, &f);
    if (st.not_found()) {
        say(0, NETWORKS_FILE ": none");
        c.fault("no " NETWORKS_FILE ": morvrcv cannot tell the network it is started for "
                "(the network software keeps this file in the BBS main directory)");
        return;
    }
    if (!st.ok()) {
        c.failed("cannot open " NETWORKS_FILE, st);
        return;
    }
    int64_t size = 0;
    st = f->size(&size);
    say(0, NETWORKS_FILE ": " + std::to_string(size / NET_RECORD_SIZE) + " record(s)");
    for (int n = 0; st.ok() && n <= MAX_NETNUM; ++n) {
        unsigned char raw[NET_RECORD_SIZE];
        size_t got = 0;
        st = f->read(raw, sizeof raw, &got);
        if (!st.ok() || got < sizeof raw)
            break;
        net_networks_rec rec;
        decode_networks(raw, rec);
        char line[200];
        std::snprintf(line, sizeof line, ".%-3d %-15s %-8s system %-5u ", n, record_name(rec).c_str(),
                      network_type(rec.type), rec.sysnum);
        std::string dir = record_dir(rec);
        host::Kind kind = host::Kind::Other;
        bool read_only = false;
        bool there = c.s.fs.kind(dir, &kind, &read_only).ok() && kind == host::Kind::Directory;
        say(2, line + dir + (there ? "" : "  (not there)"));
    }
    if (!st.ok())
        c.failed("cannot read " NETWORKS_FILE, st);
    else if (size % NET_RECORD_SIZE != 0)
        say(2, "(" + std::to_string(size % NET_RECORD_SIZE) + " bytes at the end are no whole record)");
    dos::File::close(f);
}

void check_aliases(Check &c)
{
    dos::File *f = nullptr;
    host::Status st = c.s.fs.open(ALIAS_FILE, dos::Mode::ReadText, &f);
    if (st.not_found()) {
        say(0, ALIAS_FILE ": none (files for a network that is not connected are kept)");
        return;
    }
    if (!st.ok()) {
        c.failed("cannot open " ALIAS_FILE, st);
        return;
    }
    say(0, ALIAS_FILE);
    char buf[1024];
    int line = 0;
    while (f->gets(buf, sizeof buf)) {
        ++line;
        std::string text(buf);
        text = text.substr(0, text.find_first_of("\r\n"));
        std::string head = text.substr(0, text.find(','));
        size_t slash = head.find('/');
        std::string what;
        if (text.empty())
            what = "(empty)";
        else if (slash == std::string::npos || text.find(',') == std::string::npos)
            what = "no NET/NODE,ALIAS,... line: morvsnd never finds an alias in it";
        else
            what = route(c, alias_number(head.substr(0, slash).c_str()),
                         alias_number(head.substr(slash + 1).c_str()));
        char label[24];
        std::snprintf(label, sizeof label, "line %-3d ", line);
        say(2, label + text);
        say(11, what);
        if (text.size() > ALIAS_LINE_MAX)
            say(11, "(longer than " + std::to_string(ALIAS_LINE_MAX) +
                        " characters: morvsnd reads it in pieces, and may take a piece for a line)");
    }
    if (!f->error().ok())
        c.failed("cannot read " ALIAS_FILE, f->error());
    dos::File::close(f);
}
