// The receiver's whole run over arbitrary packet-file bytes, with a host
// failure of the input's choosing, on the host held in memory.
//
// The input is a fault choice (fuzz_support.h: the first 4 bytes) and then
// the packet file. The BBS directory holds morvsnd.cfg (inbound directory
// "INBOUND", which the host holds as "inbound"), data/networks.dat, and the
// inbound directory with one earlier file and one temporary file of an
// interrupted run.
//
// A run that ends (whether or not the chosen failure came) with the packet
// file consumed must have left:
// - every byte of the input delivered or set aside: the stretches the log
//   names as set aside lie in order, and the set-aside file it names holds
//   exactly their bytes; what lies between them are packets back to back
//   whose names name a file, each one the bytes around it confirm (or
//   whose `size`, not its `length`, frames it);
// - by the target's own reading of the bytes (receiver_model.h): a packet
//   the walk reaches that the bytes confirm is delivered; damage ends at
//   the end of the file or where a packet is confirmed (or where the
//   `length` of its first packet frames it); inside it lies no confirmed
//   packet but inside the extent of a torn packet (the first, or one met on
//   the way), from where confirmed
//   packets do not run to the end of the file, and packets resumed inside
//   such an extent do run to it; every packet whole inside a set-aside
//   stretch is named in the log;
// - no delivered file that differs from its packet's payload: the inbound
//   directory holds exactly the earlier file and, for each name, the
//   payload of the last of those packets that carries it (names compared
//   as DOS does);
// - no packet delivered whose file record carries the checksum's tag and
//   whose checksum does not match, and one whose checksum matches never set
//   aside (nor left inside damage but in a torn packet's extent);
// - an input of such packets alone delivered whole, nothing set aside;
// - nothing created, changed or removed outside the inbound directory but
//   the run log and set-aside files (others, of a failed run before, empty
//   or holding those same bytes), and no temporary file left;
// - a log that ends with the run's closing line as a line of its own.
// A run the failure stopped keeps the packet file as it was, every inbound
// file holds what it held or a payload of its name, and nothing outside
// changed; a second run, the host failing nothing, must then end as above.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MORVRCV/morvrcv.h"
#include "fault_host.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "mem_host.h"
#include "receiver_model.h"

namespace {

const char PACKET_NAME[] = "P1.NET";
const char EARLIER_NAME[] = "OLD.TXT";
const char EARLIER_BYTES[] = "already here before the packet came\r\n";
const char STALE_TEMP[] = ".morvrcv-999999-7";
const char TEMP_PREFIX[] = ".morvrcv-";

// Held from one input to the next, emptied after each: libFuzzer counts
// what an input leaves allocated as a leak to look into. The power is
// never cut, so it keeps no durable state.
mh::MemHost g_host(mh::MemHost::Names::Exact, mh::MemHost::PowerCuts::Never);

// The bare name as a sysop would work it out: the name up to its first NUL
// (12 bytes at most), after the last drive or directory separator.
std::string expected_bare_name(const unsigned char *fn)
{
    std::string name;
    for (size_t i = 0; i < 12 && fn[i] != 0; ++i) {
        char c = static_cast<char>(fn[i]);
        if (c == '/' || c == '\\' || c == ':')
            name.clear();
        else
            name += c;
    }
    return name;
}

// A packet a set-aside stretch held, as the log names it.
struct Named {
    unsigned long long offset = 0;
    long long size = 0;
    bool whole = false;
};

struct Stretch {
    size_t offset = 0, bytes = 0;
    bool refused = false;     // a sound packet whose name names no file
    bool unread = false;      // the log says what it held could not be read
    std::vector<Named> named; // the "it held" lines after it
};

// The "  it held NAME, SIZE bytes, from U@S, at offset O (STATE)" line; the
// name may hold any text, so the fields are read from the end.
bool parse_named(const std::string &line, Named *n)
{
    size_t at = line.rfind(" at offset ");
    size_t bytes = line.rfind(" bytes, from ", at);
    size_t comma = bytes == std::string::npos ? bytes : line.rfind(", ", bytes);
    if (at == std::string::npos || comma == std::string::npos)
        return false;
    n->size = std::strtoll(line.c_str() + comma + 2, nullptr, 10);
    char *rest = nullptr;
    n->offset = std::strtoull(line.c_str() + at + 11, &rest, 10);
    std::string state(rest);
    n->whole = state == " (whole)" || state == " (whole, checksum matches)" ||
               state == " (checksum does not match)";
    return true;
}

// The stretches the run log says were set aside, in the order it says
// them, and the file it says they went into.
std::vector<Stretch> stretches_logged(const std::string &log, std::string *file)
{
    std::vector<Stretch> out;
    const std::string mark = std::string("\nSet aside ");
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        unsigned long long bytes = 0, offset = 0;
        int end = 0;
        std::string form =
            std::string("Set aside %llu bytes of ") + PACKET_NAME + " from offset %llu in %n";
        if (std::sscanf(log.c_str() + at + 1, form.c_str(), &bytes, &offset, &end) != 2 || end <= 0)
            continue;
        Stretch st;
        st.offset = static_cast<size_t>(offset);
        st.bytes = static_cast<size_t>(bytes);
        size_t line_start = at > 0 ? log.rfind('\n', at - 1) : std::string::npos;
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        st.refused =
            fz::ends_with(log.substr(line_start, at + 1 - line_start), "- packet set aside !\r\n");
        size_t from = at + 1 + static_cast<size_t>(end);
        size_t eol = log.find("\r\n", from);
        *file = log.substr(from, eol - from);
        for (size_t l = eol + 2; eol != std::string::npos && l < log.size(); l = eol + 2) {
            eol = log.find("\r\n", l);
            std::string line = log.substr(l, eol - l);
            Named n;
            if (line.compare(0, 10, "  it held ") == 0 && parse_named(line, &n))
                st.named.push_back(n);
            else if (line.compare(0, 31, "  (what it held could not be re") == 0)
                st.unread = true;
            else
                break;
        }
        out.push_back(st);
    }
    return out;
}

// Walks d[from, to) as packets back to back whose records agree, whose
// names name a file and whose checksum, when sealed, matches, noting each
// payload under its folded name (a later one replaces an earlier one).
// False when the bytes are not such packets.
bool whole_packets(const fz::PacketReading &r, const unsigned char *d, size_t from, size_t to,
                   std::map<std::string, std::string> &files)
{
    size_t pos = from;
    while (pos < to) {
        if (to - pos < 73)
            return false;
        uint32_t length = fz::le32(d + pos + 18);
        int32_t size = static_cast<int32_t>(fz::le32(d + pos + 24 + 13));
        if (size < 0 || static_cast<int64_t>(size) != static_cast<int64_t>(length) - 49 ||
            static_cast<size_t>(size) > to - pos - 73)
            return false;
        std::string name = expected_bare_name(d + pos + 24);
        if (fz::names_no_file(name) || (r.sealed(pos) && !r.seal_matches(pos)))
            return false;
        files[fz::folded(name)] =
            std::string(reinterpret_cast<const char *>(d + pos + 73), static_cast<size_t>(size));
        pos += 73 + static_cast<size_t>(size);
    }
    return true;
}

// A packet the receiver may deliver at `p`: one the bytes confirm, or one
// whose records disagree and whose `size`, not its `length`, ends it at a
// boundary. Never one whose checksum does not match.
bool deliverable(const fz::PacketReading &r, size_t p)
{
    if (r.agree(p))
        return r.confirmed(p);
    if (r.sealed(p))
        return r.by_size(p);
    return p + 73 <= r.size() && r.end_by_size(p) >= 0 && r.boundary(r.end_by_size(p)) &&
           !r.framed_by_length(p);
}

// Walks the delivered bytes d[from, to) packet by packet (each ends by its
// `size`), noting each payload under its folded name. False when they are
// not packets with names that lie inside; a packet the bytes do not
// confirm is a violation.
bool delivered_packets(const fz::PacketReading &r, const unsigned char *d, size_t from, size_t to,
                       std::map<std::string, std::string> &files)
{
    size_t pos = from;
    while (pos < to) {
        if (to - pos < 73 || r.end_by_size(pos) < 0 ||
            r.end_by_size(pos) > static_cast<int64_t>(to))
            return false;
        std::string name = expected_bare_name(d + pos + 24);
        if (fz::names_no_file(name))
            return false;
        fz::check(deliverable(r, pos),
                  "a packet was delivered that the bytes around it do not confirm");
        size_t end = static_cast<size_t>(r.end_by_size(pos));
        files[fz::folded(name)] =
            std::string(reinterpret_cast<const char *>(d + pos + 73), end - pos - 73);
        pos = end;
    }
    return true;
}

// The checks of a stretch set aside, against the model's reading.
void check_stretch(const fz::PacketReading &r, const unsigned char *d, const Stretch &st)
{
    const size_t s = st.offset, e = st.offset + st.bytes;
    if (st.refused) {
        fz::check(deliverable(r, s) && r.end_by_size(s) == static_cast<int64_t>(e) &&
                      fz::names_no_file(expected_bare_name(d + s + 24)),
                  "a packet set aside for its name is not a sound packet whose name names no file");
        return;
    }
    fz::check(!r.confirmed(s) && !r.by_size(s),
              "a packet the bytes confirm was set aside as damage");
    const bool by_length = r.framed_by_length(s) && r.end_by_length(s) == static_cast<int64_t>(e);
    fz::check(e == r.size() || r.framed(e) || r.confirmed(e) || by_length,
              "a stretch of damage ends where no packet is confirmed");
    if (!by_length) {
        // The extent grows with every torn packet met on the way.
        size_t extent = r.extent(s);
        for (size_t c = s + 1; c < e; ++c) {
            fz::check(!(r.framed(c) || r.confirmed(c)) || (c < extent && !r.runs_to_the_end(c)),
                      "a packet the bytes confirm was set aside inside a stretch of damage");
            if ((r.agree(c) && !r.framed(c)) || (!r.agree(c) && r.sender(c)))
                extent = std::max(extent, r.extent(c));
        }
        fz::check(
            e >= extent || r.runs_to_the_end(e),
            "packets resumed inside a torn packet's extent that do not run to the end of the file");
    }
    for (const Named &n : st.named)
        fz::check(n.offset >= s && n.offset < e, "the log names a packet outside its stretch");
    if (st.unread)
        return;
    for (const fz::PacketReading::Held &h : r.held_whole(s, e)) {
        bool named = false;
        for (const Named &n : st.named)
            named = named || (n.offset == h.pos && n.size == h.size && n.whole);
        fz::check(named, "a packet whole inside a set-aside stretch is not named in the log");
    }
}

// Every payload any packet of the input carries, by folded name: what an
// inbound file may hold after a run that did not end.
void every_payload(const unsigned char *d, size_t n,
                   std::map<std::string, std::set<std::string>> &out)
{
    for (size_t pos = 0; pos + 73 <= n; ++pos) {
        int32_t size = static_cast<int32_t>(fz::le32(d + pos + 24 + 13));
        if (size >= 0 && static_cast<size_t>(size) <= n - pos - 73)
            out[fz::folded(expected_bare_name(d + pos + 24))].insert(std::string(
                reinterpret_cast<const char *>(d + pos + 73), static_cast<size_t>(size)));
    }
}

void set_up(const uint8_t *packet, size_t size)
{
    g_host.put("morvsnd.cfg", "INBOUND\r\nspool\\\r\n");
    unsigned char rec[NET_RECORD_SIZE] = {0};
    std::memcpy(rec + 1, "FUZZNET", 7);
    g_host.put("data/networks.dat", std::string(reinterpret_cast<const char *>(rec), sizeof rec));
    g_host.put(std::string("inbound/") + EARLIER_NAME, EARLIER_BYTES);
    g_host.put(std::string("inbound/") + STALE_TEMP, "half a file");
    g_host.put(PACKET_NAME, std::string(reinterpret_cast<const char *>(packet), size));
}

RcvResult run(host::Host &h)
{
    char arg0[] = "morvrcv", arg1[sizeof PACKET_NAME], arg2[] = ".0";
    std::memcpy(arg1, PACKET_NAME, sizeof PACKET_NAME);
    char *argv[] = {arg0, arg1, arg2, nullptr};
    return morvrcv_run(h, 3, argv);
}

// What a run may leave of its own when the host failed it: its mark and
// the interrupted run's temporary file after one failure (a removal that
// failed, which the log says); its temporary files too while failures go
// on (every removal failing). The next run takes them.
enum class Leftovers { None, Marks, Temps };

bool may_stay(const std::string &name, Leftovers l)
{
    if (l == Leftovers::None || name.compare(0, sizeof TEMP_PREFIX - 1, TEMP_PREFIX) != 0)
        return false;
    return l == Leftovers::Temps || name == STALE_TEMP || fz::ends_with(name, ".lck");
}

bool is_aside_name(const std::string &name)
{
    return name.size() == 12 && name.compare(0, 4, "morv") == 0 && fz::ends_with(name, ".bad");
}

// What lies outside the inbound directory, but the run log, the packet
// file, set-aside files and what a failed run may leave.
std::map<std::string, std::string> outside(Leftovers left = Leftovers::None)
{
    std::map<std::string, std::string> t = g_host.tree();
    for (auto it = t.begin(); it != t.end();) {
        const std::string &p = it->first;
        bool theirs = p.compare(0, 8, "inbound/") == 0 || p == "morvrcv.log" || p == PACKET_NAME ||
                      is_aside_name(p) || may_stay(p, left);
        it = theirs ? t.erase(it) : std::next(it);
    }
    return t;
}

// The checks of a run that consumed the packet file; `log` is what it logged.
void check_consumed(const uint8_t *data, size_t size, RcvResult status, const std::string &log,
                    Leftovers left)
{
    const bool failed = left != Leftovers::None;
    // Once the packet file is gone, what may still fail is the log's closing
    // line and the removal's sync: the run says so, with all delivered.
    bool ended = status == RcvResult::Ok || status == RcvResult::SetAside;
    fz::check(ended || (failed && (status == RcvResult::NoLog || status == RcvResult::NoPacket)),
              "the packet file is gone, yet the run says it failed");
    std::string aside_file;
    std::vector<Stretch> aside = stretches_logged(log, &aside_file);
    std::string aside_bytes;
    std::map<std::string, std::string> want;
    want[fz::folded(EARLIER_NAME)] = EARLIER_BYTES;
    const fz::PacketReading reading(data, size);
    size_t pos = 0;
    for (const Stretch &st : aside) {
        fz::check(st.offset >= pos && st.bytes > 0 && st.bytes <= size - st.offset,
                  "set-aside stretches overlap, run backwards or leave the file");
        fz::check(delivered_packets(reading, data, pos, st.offset, want),
                  "bytes between set-aside stretches are not whole packets with names");
        check_stretch(reading, data, st);
        aside_bytes.append(reinterpret_cast<const char *>(data + st.offset), st.bytes);
        pos = st.offset + st.bytes;
    }
    fz::check(delivered_packets(reading, data, pos, size, want),
              "bytes after the last set-aside stretch are not whole packets with names");
    if (ended)
        fz::check((status == RcvResult::SetAside) == !aside.empty(),
                  "status and set-aside stretches disagree");
    std::map<std::string, std::string> clean;
    if (whole_packets(reading, data, 0, size, clean))
        fz::check(aside.empty(),
                  "a packet file of whole packets with names was not delivered whole");

    for (const std::string &name : g_host.names("")) {
        if (!is_aside_name(name))
            continue;
        std::string bytes = g_host.get(name);
        if (name == aside_file)
            fz::check(bytes == aside_bytes,
                      "the set-aside file does not hold exactly the stretches the log names");
        else
            fz::check(bytes.empty() || bytes == aside_bytes,
                      "a set-aside file holds other bytes than the packet file sets aside");
    }
    if (!aside.empty())
        fz::check(g_host.is_file(aside_file), "the set-aside file the log names is not there");

    std::map<std::string, std::string> got;
    for (const std::string &name : g_host.names("inbound")) {
        if (may_stay(name, left))
            continue;
        fz::check(name.compare(0, sizeof TEMP_PREFIX - 1, TEMP_PREFIX) != 0,
                  "temporary file left in the inbound directory");
        fz::check(g_host.is_file("inbound/" + name), "inbound entry is not an ordinary file");
        fz::check(got.count(fz::folded(name)) == 0, "two inbound files differ only in case");
        got[fz::folded(name)] = g_host.get("inbound/" + name);
    }
    fz::check(got == want, "inbound directory does not hold exactly the payloads delivered");

    // The closing line as a line of its own: a carried name may hold its text.
    if (!ended)
        return;
    if (status == RcvResult::Ok)
        fz::check(fz::ends_with(log, "\r\n** Done ! **\r\n\r\n"),
                  "log of a good run lacks the trailer");
    else
        fz::check(fz::ends_with(log, " set aside in " + aside_file + " ! **\r\n\r\n") &&
                      log.find("\n** Done ! **\r\n") == std::string::npos,
                  "log of a run that set bytes aside does not end with its closing line");
}

// The checks of a run that kept the packet file.
void check_kept(const uint8_t *data, size_t size)
{
    fz::check(g_host.get(PACKET_NAME) == std::string(reinterpret_cast<const char *>(data), size),
              "a run that did not end changed the packet file");
    std::map<std::string, std::set<std::string>> may;
    every_payload(data, size, may);
    may[fz::folded(EARLIER_NAME)].insert(EARLIER_BYTES);
    for (const std::string &name : g_host.names("inbound")) {
        if (name[0] == '.')
            continue; // a temporary file, taken by the next run
        const std::set<std::string> &allowed = may[fz::folded(name)];
        fz::check(allowed.count(g_host.get("inbound/" + name)) == 1,
                  "an inbound file holds bytes that no packet of its name carries");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    if (input_size < fz::FAULT_BYTES)
        return -1; // not an input of this target
    fz::FaultChoice fault = fz::fault_choice(input, input_size);
    const uint8_t *data = input + fz::FAULT_BYTES;
    size_t size = input_size - fz::FAULT_BYTES;

    fz::ShownRun shown(g_host, "morvrcv.log");
    set_up(data, size);
    const std::map<std::string, std::string> before = outside();
    RcvResult status;
    bool failed;
    {
        fh::FaultHost faulty(g_host, fault.plan, "", fz::follow());
        faulty.paths_from("/");
        g_host.set_process_id(4242);
        status = run(faulty);
        failed = fz::failed_any(faulty);
        shown.trace = faulty.take_trace();
    }
    const Leftovers left = !failed           ? Leftovers::None
                           : fault.plan.then ? Leftovers::Temps
                                             : Leftovers::Marks;
    fz::check(outside(left) == before, "something outside the inbound directory changed");
    std::string log = g_host.get("morvrcv.log");
    if (!g_host.exists(PACKET_NAME)) {
        check_consumed(data, size, status, log, left);
        return 0;
    }
    fz::check(failed, "the host failed no operation, yet the run did not consume the packet file");
    fz::check(status != RcvResult::Ok && status != RcvResult::SetAside,
              "the run kept the packet file, yet says it ended");
    check_kept(data, size);

    g_host.set_process_id(4243); // another process
    status = run(g_host);
    fz::check(!g_host.exists(PACKET_NAME),
              "a second run, failing nothing, did not consume the packet file");
    fz::check(outside() == before, "something outside the inbound directory changed");
    check_consumed(data, size, status, g_host.get("morvrcv.log").substr(log.size()),
                   Leftovers::None);
    return 0;
}
