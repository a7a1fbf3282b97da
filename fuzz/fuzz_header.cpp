// The sender's whole run with an arbitrary stored-message header, with a
// host failure of the input's choosing, on the host held in memory.
//
// The input is a fault choice (fuzz_support.h: the first 4 bytes) and then
// the whole header file spool/A.MSG. The main directory holds
// morvsnd.cfg (spool directory "SPOOL", held as "spool"; network 1
// connected, network 2 not, network 3 without a directory, network 4
// connected), an alias list that routes some systems of network 2 through
// networks 1 and 4, and a directory "outside" with a file that headers may
// name but that no run may touch. The header lies next to a file of 600
// bytes and an empty one. The run goes on the fault host; when the chosen
// failure came, a second run on the same files fails nothing. Whatever the
// first run did, nothing outside the spool and network directories
// changed but the run log (and, after a failure, the run's scratch
// listing of the spool), and a spool file that a header left in the spool
// names is still there. After the last run:
// - it went to its end (SndResult::Ok, or HostError when the header names
//   a file the run cannot read; the closing log line);
// - no file was created outside the spool but a packet file of a connected
//   network, and every packet file walks header by header from its first
//   byte to its last, each packet as the sender writes them;
// - nothing is lost: either the header went into a packet (two, when the
//   failed run sent it and could not remove it: at least once), each with
//   the named file's bytes and bare name, and the spool directory was swept
//   clean; or no packet was written and the header is still there. A
//   subject that names no file on some system of the league (a device's
//   name, a character Windows refuses, ...) is never sent. A kept header
//   that is whole spares the spool files that its subject names, by bare
//   name (after the last '/', '\\' or ':', in any case) or as the same
//   file, and every other spool file was swept; one that is not whole
//   (short, or a subject without an end) leaves every spool file where it
//   was.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MORVSND/morvsnd.h"
#include "dos/fs.h"
#include "fault_host.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "mem_host.h"
#include "sender_model.h"

namespace {

const char CONFIG[] = "INBOUND\r\nSPOOL\r\nnet1/\r\nNET2\r\n\r\nnet4/\r\n";
const char ALIASES[] = "2/1,9/9,4/7\r\n"
                       "2/2,2/5,1/12\r\n"
                       "1/3,,4/3/1\r\n"
                       ",2/3, 3/3,-1/4,1\r\n";
const char *const PACKET_FILES[] = {"net1/p59.net", "net4/p59.net"};

struct Known {
    std::string path, name, bytes;
};

std::vector<Known> g_known; // files whose bytes a packet may carry
std::string g_keep_bytes;

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('A' + i % 23);
    return s;
}

// Held from one input to the next, emptied after each: libFuzzer counts
// what an input leaves allocated as a leak to look into. The power is
// never cut, so it keeps no durable state.
mh::MemHost g_host(mh::MemHost::Names::Exact, mh::MemHost::PowerCuts::Never);

void set_up(const uint8_t *data, size_t size)
{
    g_host.put("morvsnd.cfg", CONFIG);
    g_host.put("alias.net", ALIASES);
    for (const char *dir : {"spool", "net1", "net2", "net4", "outside"})
        g_host.make_dirs(dir);
    g_host.put("net1/callout.net", "");
    g_host.put("net4/CALLOUT.NET", "");
    g_host.put("outside/KEEP.DAT", g_keep_bytes);
    g_host.put("spool/A.MSG", std::string(reinterpret_cast<const char *>(data), size));
    g_host.put("spool/DATA.TXT", pattern(600));
    g_host.put("spool/ZERO.DAT", "");
}

std::set<std::string> listed(const char *dir)
{
    std::vector<std::string> v = g_host.names(dir);
    return std::set<std::string>(v.begin(), v.end());
}

// Whether `path`, looked up as DOS looks names up, names the file `a`.
bool same_file(dos::Fs &fs, const host::Identity &a, const char *path)
{
    host::Identity b;
    return fz::identity_of(fs, path, &b) && a == b;
}

// What the header asks for, worked out before any run.
struct Expected {
    fz::Subject subject;
    const Known *carried = nullptr; // the known file the subject names
    bool names_header = false;      // the subject names the header itself
};

Expected expected(const uint8_t *data, size_t size)
{
    Expected e;
    dos::Fs fs(g_host);
    e.subject = fz::subject_of(data, size, fs);
    for (const Known &k : g_known)
        if (e.subject.names_file && same_file(fs, e.subject.id, k.path.c_str()))
            e.carried = &k;
    e.names_header = e.subject.names_file && same_file(fs, e.subject.id, "spool/A.MSG");
    return e;
}

// What no run may change, whatever failed: the files outside the spool and
// network directories, but the run log (and, after a failure, the run's
// scratch listing of the spool, which the next run writes anew).
void check_untouched(bool failed)
{
    std::set<std::string> top = {"alias.net", "morvsnd.cfg", "morvsnd.log", "net1",
                                 "net2",      "net4",        "outside",     "spool"};
    std::set<std::string> now = listed("");
    if (failed) {
        now.erase(".morvsnd.lst");
        now.insert("morvsnd.log"); // a failure may have kept the log from being made
    }
    fz::check(now == top, "main directory holds other entries than expected");
    fz::check(listed("outside") == std::set<std::string>{"KEEP.DAT"} &&
                  g_host.get("outside/KEEP.DAT") == g_keep_bytes,
              "a file outside the spool directory changed");
    fz::check(g_host.get("morvsnd.cfg") == CONFIG && g_host.get("alias.net") == ALIASES,
              "configuration or alias list changed");
    fz::check(listed("net2").empty(), "something was written for the unconnected network");
}

// A header still in the spool keeps the file it names there.
void check_spared(const Expected &e)
{
    std::set<std::string> spool = listed("spool");
    if (spool.count("A.MSG") == 0 || !e.subject.whole)
        return;
    if (e.carried && e.carried->path.compare(0, 6, "spool/") == 0)
        fz::check(spool.count(e.carried->name) == 1, "a kept header's file was swept");
}

void check_last_run(const uint8_t *data, size_t size, const Expected &e, SndResult status,
                    bool failed_before)
{
    // A subject may name a host file the run cannot read (it then keeps the
    // header and ends with HostError); either way the run went to its end.
    fz::check(status == SndResult::Ok || status == SndResult::HostError,
              "run did not go to its end");
    fz::check(fz::ends_with(g_host.get("morvsnd.log"), "*********  Done ! ********\r\n\r\n"),
              "log lacks the closing line");
    check_untouched(false);
    std::map<std::string, std::set<std::string>> nets = {{"net1", listed("net1")},
                                                         {"net4", listed("net4")}};
    for (auto &net : nets) {
        net.second.erase("p59.net");
        // A failed run may leave its record of an append (as a stopped one does).
        std::string record = net.first + "/morvsnd.rec";
        if (!failed_before || !g_host.exists(record))
            continue;
        host::Info info;
        bool has = g_host.info(net.first + "/p59.net", true, &info).ok();
        // The one header, kept for the next run, may have its packet cut.
        bool kept = g_host.exists("spool/A.MSG");
        fz::check_record_left(g_host.get(record), has, info.id,
                              has ? g_host.get(net.first + "/p59.net") : "",
                              [kept](const fz::Packet &) { return kept; });
        net.second.erase("morvsnd.rec");
    }
    fz::check(nets["net1"] == std::set<std::string>{"callout.net"} &&
                  nets["net4"] == std::set<std::string>{"CALLOUT.NET"},
              "a network directory holds other entries than expected");

    std::vector<fz::Packet> packets;
    for (const char *p : PACKET_FILES)
        for (const fz::Packet &pk : fz::walk_packets(g_host.get(p)))
            packets.push_back(pk);
    fz::check(packets.size() <= (failed_before ? 2u : 1u), "more packets for one header than runs");
    for (const fz::Packet &p : packets)
        fz::check(p == packets[0], "the packets of one header differ");

    std::set<std::string> spool = listed("spool");
    bool kept = spool.count("A.MSG") == 1;
    fz::check(kept != !packets.empty(), "header neither sent nor kept (or both)");
    if (!kept) {
        // A failed run's sweep leaves what it could not delete to the next
        // sweep, which only a run that finds a header does.
        if (failed_before)
            spool.erase("DATA.TXT"), spool.erase("ZERO.DAT");
        fz::check(spool.empty(), "spool directory not swept after the header was sent");
        fz::check(size >= FIDOMSG_SIZE, "a short header was sent");
        fz::check(!fz::path_names_no_file(e.subject.text), "a subject that names no file was sent");
        const fz::Packet &p = packets[0];
        fz::check(p.fromsys == fz::le16(data + 168), "packet's sending system is not orgNode");
        if (e.carried)
            fz::check(p.payload == e.carried->bytes && p.fn == e.carried->name,
                      "packet does not carry the named file");
        if (e.names_header)
            fz::check(p.fn == "A.MSG" && p.payload.size() == size &&
                          std::memcmp(p.payload.data(), data, size) == 0,
                      "packet does not carry the header file it names");
    } else if (!e.subject.whole) {
        fz::check(spool == std::set<std::string>{"A.MSG", "DATA.TXT", "ZERO.DAT"},
                  "a file was swept although a header is not whole");
    } else {
        std::set<std::string> want = {"A.MSG"};
        if (e.carried && e.carried->path.compare(0, 6, "spool/") == 0)
            want.insert(e.carried->name);
        for (const char *name : {"DATA.TXT", "ZERO.DAT"})
            if (fz::folded(name) == fz::folded(e.subject.bare))
                want.insert(name);
        fz::check(spool == want, "a kept header's file was swept, or another file was not");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz::silence_stdout();
    g_keep_bytes = "a file outside the spool directory\r\n" + pattern(100);
    g_known = {{"spool/DATA.TXT", "DATA.TXT", pattern(600)},
               {"spool/ZERO.DAT", "ZERO.DAT", std::string()},
               {"outside/KEEP.DAT", "KEEP.DAT", g_keep_bytes},
               {"net1/callout.net", "callout.net", std::string()},
               {"alias.net", "alias.net", std::string(ALIASES)},
               {"morvsnd.cfg", "morvsnd.cfg", std::string(CONFIG)}};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size)
{
    if (input_size < fz::FAULT_BYTES)
        return -1; // not an input of this target
    fz::FaultChoice fault = fz::fault_choice(input, input_size);
    const uint8_t *data = input + fz::FAULT_BYTES;
    size_t size = input_size - fz::FAULT_BYTES;

    fz::ShownRun shown(g_host, "morvsnd.log");
    set_up(data, size);
    const Expected e = expected(data, size);

    SndResult status;
    bool failed;
    {
        fh::FaultHost faulty(g_host, fault.plan, "", fz::follow());
        faulty.paths_from("/");
        status = morvsnd_run(faulty);
        failed = fz::failed_any(faulty);
        shown.trace = faulty.take_trace();
    }
    if (failed) {
        check_untouched(true);
        check_spared(e);
        status = morvsnd_run(g_host);
    }
    check_last_run(data, size, e, status, failed);
    return 0;
}
