// The sender's whole run over a whole setup of the input's making: its
// configuration, its alias list and a few headers, with a host failure of
// the input's choosing, on the host held in memory.
//
// The input is a fault choice (fuzz_support.h: the first 4 bytes), then
// pieces cut at each "=MORV=": morvsnd.cfg, alias.net (none without a
// second piece) and up to four headers, A.MSG, b.msg, C.MSG and D.Msg. The
// headers go into the directory the configuration names as the spool when
// it names one there is, else into "spool". Around them: spool/ with two
// data files, a stray file, a game's temporary file (a dot name) and a
// subdirectory; net1/ connected, with one packet already in its p59.net;
// NET2/ not connected; net4/ connected; outside/ with a file.
//
// The run goes on the fault host; when the chosen failure came, a second
// run on the same files fails nothing. After the last run, files are
// judged by where they lie, as the configuration names the directories:
// - removed: only files of the spool directory: headers sent, and others
//   but dot names, never a file a header left there names (by bare name in
//   any case, or as the same file, its subject opened as Windows opens it),
//   and, while a header there is not whole, nothing but the files that
//   sent headers carried, and nothing at all while a header's bytes do
//   not yet tell what it names (its subject has not ended);
// - changed or made: only the run log and p59.net of connected networks,
//   each packet file its old bytes and then whole packets as the sender
//   writes them; no scratch file is left (a failed run may leave its
//   listing, and the file it tries deletions in the spool with);
// - every packet of the run carries what a header that is gone named: its
//   bare name and bytes, from its orgNode; a header gone is one sent, a
//   header left was not (counted per file: once each, or up to twice and
//   once more for a header left, when a failed run came first: at least
//   once); no short header and no subject that names no file is sent;
// - a run without failure before it that sent or kept every header whole
//   swept every other file of the spool but dot names and directories.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MORVSND/morvsnd.h"
#include "builders.h"
#include "common/config.h"
#include "dos/fs.h"
#include "fault_host.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "mem_host.h"
#include "sender_model.h"

namespace {

const char SEPARATOR[] = "=MORV=";
const char *const HEADER_NAMES[] = {"A.MSG", "b.msg", "C.MSG", "D.Msg"};
const char GAME_TEMP[] = ".GAME.TMP";

// Held from one input to the next, emptied after each: libFuzzer counts
// what an input leaves allocated as a leak to look into. The power is
// never cut, so it keeps no durable state.
mh::MemHost g_host(mh::MemHost::Names::Exact, mh::MemHost::PowerCuts::Never);

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 19);
    return s;
}

// One packet as the network software would have it in a packet file, its
// checksum as the sender wrote it.
std::string old_packet()
{
    const std::string payload = "an earlier packet's file\r\n";
    std::string p(73, '\0');
    unsigned char *h = reinterpret_cast<unsigned char *>(&p[0]);
    auto put16 = [](unsigned char *at, uint16_t v) {
        at[0] = static_cast<unsigned char>(v);
        at[1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [](unsigned char *at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            at[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put16(h, 3);
    put16(h + 2, 1);
    put16(h + 4, 7);
    put16(h + 6, 1);
    put16(h + 8, 27);
    put16(h + 10, 59);
    put32(h + 18, static_cast<uint32_t>(payload.size() + 49));
    std::memcpy(h + 24, "OLD.DAT", 7);
    put32(h + 24 + 13, static_cast<uint32_t>(payload.size()));
    return th::sealed(p + payload);
}

std::vector<std::string> pieces_of(const uint8_t *d, size_t n)
{
    std::vector<std::string> out(1);
    const size_t sep = sizeof SEPARATOR - 1;
    for (size_t i = 0; i < n;) {
        if (n - i >= sep && std::memcmp(d + i, SEPARATOR, sep) == 0) {
            out.emplace_back();
            i += sep;
        } else {
            out.back() += static_cast<char>(d[i++]);
        }
    }
    return out;
}

struct Header {
    std::string path; // on the host
    std::string bytes;
    fz::Subject subject;
    std::string key; // what its packet carries: name, bytes and sender; empty when it names no file
};

struct Setup {
    bool configured = false; // the configuration reads
    bool has_spool = false;  // and names a directory there is as the spool
    host::Identity spool;
    std::set<std::pair<uint64_t, uint64_t>> connected; // network directories with callout.net
    std::vector<Header> headers;
    std::map<std::string, std::string> tree;   // before the runs
    std::map<std::string, host::Identity> ids; // of its files and directories
};

std::pair<uint64_t, uint64_t> key_of(const host::Identity &id)
{
    return {id.a, id.b};
}

std::string parent_of(const std::string &tree_path)
{
    std::string p = tree_path;
    if (!p.empty() && (p.back() == '/' || p.back() == '|'))
        p.pop_back();
    size_t cut = p.find_last_of('/');
    return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

std::string base_of(const std::string &tree_path)
{
    size_t cut = tree_path.find_last_of('/');
    return cut == std::string::npos ? tree_path : tree_path.substr(cut + 1);
}

host::Identity dir_id(const std::string &tree_path)
{
    host::Info info;
    if (!g_host.info("/" + parent_of(tree_path), true, &info).ok())
        return host::Identity(); // not reached: a name of the tree has its directory
    return info.id;
}

// The directory a configuration's prefix names, as DOS finds it; false
// when it names none.
bool directory(dos::Fs &fs, std::string prefix, host::Identity *id)
{
    while (!prefix.empty() && (prefix.back() == '/' || prefix.back() == '\\'))
        prefix.pop_back();
    if (prefix.empty())
        prefix = ".";
    dos::Found found;
    if (!fs.stat(prefix, dos::Accept::Anything, dos::Links::Stop, &found).ok() ||
        found.info.kind != host::Kind::Directory)
        return false; // a link to one is not taken for one
    *id = found.info.id;
    return true;
}

std::string packet_key(const std::string &name, const std::string &bytes, uint16_t fromsys)
{
    return name + '\0' + std::to_string(fromsys) + '\0' + bytes;
}

Setup set_up(const uint8_t *data, size_t size)
{
    Setup s;
    std::vector<std::string> pieces = pieces_of(data, size);
    g_host.put("morvsnd.cfg", pieces[0]);
    if (pieces.size() > 1)
        g_host.put("alias.net", pieces[1]);
    g_host.put("spool/DATA.TXT", pattern(600));
    g_host.put("spool/ZERO.DAT", "");
    g_host.put("spool/STRAY.BIN", "left by the game");
    g_host.put(std::string("spool/") + GAME_TEMP, "a file the game is writing");
    g_host.put("spool/sub/INNER.DAT", "in a directory of the spool");
    g_host.put("net1/callout.net", "");
    g_host.put("net1/p59.net", old_packet());
    g_host.make_dirs("NET2");
    g_host.put("net4/CALLOUT.NET", "");
    g_host.put("outside/KEEP.DAT", "a file outside the spool directory\r\n");

    dos::Fs fs(g_host);
    SenderConfig cfg;
    std::string why;
    host::Status error;
    std::string spool_host = "spool";
    s.configured = read_sender_config(fs, &cfg, &why, &error) == CfgRead::Read;
    if (s.configured) {
        for (const std::string &net : cfg.nets) {
            host::Identity id;
            if (!net.empty() && fz::identity_of(fs, dos::Fs::concat(net, "callout.net"), &id) &&
                directory(fs, net, &id))
                s.connected.insert(key_of(id));
        }
        s.has_spool = directory(fs, cfg.spool, &s.spool);
    }
    // The headers go where the run will look for them, when that is a
    // directory of the tree.
    std::map<std::string, std::string> t = g_host.tree();
    if (s.has_spool)
        for (const auto &e : t) {
            host::Info info;
            if (e.first.back() == '/' && g_host.info("/" + e.first, true, &info).ok() &&
                info.id == s.spool)
                spool_host = e.first.substr(0, e.first.size() - 1);
        }
    host::Info root;
    if (s.has_spool && g_host.info("/", true, &root).ok() && root.id == s.spool)
        spool_host = "";
    for (size_t i = 2; i < pieces.size() && i - 2 < 4; ++i) {
        Header h;
        h.path = (spool_host.empty() ? "" : spool_host + "/") + HEADER_NAMES[i - 2];
        h.bytes = pieces[i];
        g_host.put(h.path, h.bytes);
        s.headers.push_back(h);
    }

    s.tree = g_host.tree();
    std::map<std::pair<uint64_t, uint64_t>, std::string> by_id;
    for (const auto &e : s.tree) {
        host::Info info;
        std::string p = e.first;
        if (p.back() == '/' || p.back() == '|')
            p.pop_back();
        if (g_host.info("/" + p, true, &info).ok()) {
            s.ids[e.first] = info.id;
            if (info.kind == host::Kind::File)
                by_id[key_of(info.id)] = e.first;
        }
    }
    for (Header &h : s.headers) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(h.bytes.data());
        h.subject = fz::subject_of(b, h.bytes.size(), fs);
        auto it = h.subject.names_file ? by_id.find(key_of(h.subject.id)) : by_id.end();
        if (it != by_id.end() && h.bytes.size() >= FIDOMSG_SIZE)
            h.key = packet_key(base_of(it->second), s.tree[it->second], fz::le16(b + 168));
    }
    return s;
}

bool in_spool(const Setup &s, const std::string &tree_path)
{
    return s.has_spool && dir_id(tree_path) == s.spool;
}

bool is_packet_file(const Setup &s, const std::string &tree_path)
{
    return fz::folded(base_of(tree_path)) == "P59.NET" &&
           s.connected.count(key_of(dir_id(tree_path))) == 1;
}

// The files on the host after a run, by path.
using Tree = std::map<std::string, std::string>;

// The packets the runs appended to the files of `now`, by what they carry;
// every packet file walks whole from its first byte.
std::map<std::string, int> packets_sent(const Setup &s, const Tree &now)
{
    std::map<std::string, int> sent;
    for (const auto &e : now) {
        if (!is_packet_file(s, e.first))
            continue;
        auto before = s.tree.find(e.first);
        size_t from = before == s.tree.end() ? 0 : before->second.size();
        fz::walk_packets(e.second);
        for (const fz::Packet &p : fz::walk_packets(e.second.substr(from)))
            ++sent[packet_key(p.fn, p.payload, p.fromsys)];
    }
    return sent;
}

// What a header left in the spool spares: true when it spares `tree_path`.
// One whose bytes do not yet tell what it names may name any file.
bool spared_by(const Header &h, const Setup &s, const std::string &tree_path)
{
    if (!h.subject.told)
        return true;
    auto id = s.ids.find(tree_path);
    return fz::folded(base_of(tree_path)) == fz::folded(h.subject.bare) ||
           (h.subject.names_file && id != s.ids.end() && id->second == h.subject.id);
}

// What every run must leave, whatever failed: files removed only from the
// spool directory and as the headers left there allow, changed only where
// the run writes; `after` is what the host holds now.
void check_files(const Setup &s, bool failed, const Tree &after)
{
    // A header left that was sent (its deletion failed) needs nothing: the
    // sweep takes what it carried. Told by its packets: more of them than
    // headers of that file gone.
    std::map<std::string, int> sent = packets_sent(s, after);
    for (const Header &h : s.headers)
        if (!g_host.exists(h.path) && !h.key.empty())
            --sent[h.key];
    std::vector<const Header *> left, gone; // needing what they name; sent
    bool all_whole = true;
    for (const Header &h : s.headers) {
        if (!g_host.exists(h.path)) {
            gone.push_back(&h);
        } else if (!h.key.empty() && sent[h.key] > 0) {
            --sent[h.key];
            gone.push_back(&h);
        } else {
            left.push_back(&h);
            all_whole = all_whole && h.subject.whole;
        }
    }
    for (const auto &e : s.tree) {
        const std::string &p = e.first;
        auto now = after.find(p);
        if (now == after.end()) {
            fz::check(p.back() != '/' && p.back() != '|', "a directory or device was removed");
            fz::check(in_spool(s, p), "a file outside the spool directory was removed");
            bool header = false;
            for (const Header &h : s.headers)
                header = header || h.path == p;
            if (header)
                continue; // one sent (judged with the packets)
            fz::check(base_of(p)[0] != '.', "a dot name in the spool directory was removed");
            for (const Header *h : left)
                fz::check(!spared_by(*h, s, p), "a file a header still needs was removed");
            if (!all_whole) {
                bool carried = false;
                for (const Header *h : gone)
                    carried = carried || (h->subject.names_file && s.ids.at(p) == h->subject.id);
                fz::check(carried, "a file was swept while a header is not whole");
            }
        } else if (now->second != e.second) {
            fz::check(p == "morvsnd.log" || is_packet_file(s, p),
                      "a file the run does not write changed");
            if (p != "morvsnd.log")
                fz::check(now->second.compare(0, e.second.size(), e.second) == 0,
                          "a packet file lost bytes it held");
        }
    }
    for (const auto &e : after) {
        if (s.tree.count(e.first))
            continue;
        const std::string &p = e.first;
        bool record =
            fz::folded(base_of(p)) == "MORVSND.REC" && s.connected.count(key_of(dir_id(p))) == 1;
        bool probe = base_of(p) == ".morvsnd.tst" && in_spool(s, p);
        fz::check(p == "morvsnd.log" || is_packet_file(s, p) ||
                      (failed && (p == ".morvsnd.lst" || record || probe)),
                  "a file was made where the run does not write");
        if (record) {
            // A failed run may leave its record of an append (as a stopped one does).
            host::Info info;
            std::string packets = parent_of(p).empty() ? "p59.net" : parent_of(p) + "/p59.net";
            bool has = g_host.info("/" + packets, true, &info).ok();
            auto kept = [&s](const fz::Packet &pkt) {
                const std::string key = packet_key(pkt.fn, pkt.payload, pkt.fromsys);
                for (const Header &h : s.headers)
                    if (h.key == key && g_host.exists(h.path))
                        return true;
                return false;
            };
            fz::check_record_left(e.second, has, info.id, has ? g_host.get("/" + packets) : "",
                                  kept);
        }
    }
}

void check_last_run(const Setup &s, SndResult status, bool failed_before)
{
    const Tree now = g_host.tree(); // the checks below change nothing
    check_files(s, failed_before, now);
    fz::check(!g_host.exists(".morvsnd.lst"), "the run left its listing of the spool");
    for (const auto &e : now)
        fz::check(base_of(e.first) != ".morvsnd.tst",
                  "the run left the file it tried deletions with");
    bool ended = status == SndResult::Ok || status == SndResult::HostError;
    if (ended)
        fz::check(fz::ends_with(g_host.get("morvsnd.log"), "*********  Done ! ********\r\n\r\n"),
                  "log lacks the closing line");

    std::map<std::string, int> sent = packets_sent(s, now);
    std::map<std::string, int> gone, kept;
    for (const Header &h : s.headers) {
        bool left = g_host.exists(h.path);
        if (!left) {
            fz::check(ended, "a header was removed by a run that did not go through");
            fz::check(!h.key.empty(), "a header was removed that names no file to send");
            fz::check(!fz::path_names_no_file(h.subject.text),
                      "a subject that names no file was sent");
            ++gone[h.key];
        } else if (!h.key.empty()) {
            ++kept[h.key];
        }
    }
    for (const auto &p : sent) {
        int g = gone.count(p.first) ? gone[p.first] : 0,
            k = kept.count(p.first) ? kept[p.first] : 0;
        if (failed_before)
            fz::check(p.second >= g && p.second <= 2 * g + k,
                      "a file was sent more often than its headers allow");
        else
            fz::check(p.second == g, "a file was sent otherwise than once for each header gone");
    }
    for (const auto &g : gone)
        fz::check(sent.count(g.first) == 1, "a header is gone, and what it names was not sent");

    // The sweep, when it could take every file: all but what headers left
    // there need, dot names and directories.
    if (failed_before || !ended || !s.has_spool || s.headers.empty())
        return;
    for (const Header &h : s.headers)
        if (g_host.exists(h.path) && !h.subject.whole)
            return;
    for (const auto &e : now) {
        const std::string &p = e.first;
        if (p.back() == '/' || p.back() == '|' || !in_spool(s, p) || base_of(p)[0] == '.' ||
            !s.tree.count(p))
            continue;
        bool needed = false;
        for (const Header &h : s.headers)
            needed = needed || (g_host.exists(h.path) && (h.path == p || spared_by(h, s, p)));
        fz::check(needed, "the sweep left a file no header needs");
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
    fz::ShownRun shown(g_host, "morvsnd.log");
    const Setup s = set_up(input + fz::FAULT_BYTES, input_size - fz::FAULT_BYTES);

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
        check_files(s, true, g_host.tree());
        status = morvsnd_run(g_host);
    }
    check_last_run(s, status, failed);
    return 0;
}
