// The sender's whole run with an arbitrary stored-message header.
//
// The scratch directory is a BBS main directory: morvsnd.cfg (spool
// directory "SPOOL", held as "spool"; network 1 connected, network 2 not,
// network 3 without a directory, network 4 connected), an alias list that
// routes some systems of network 2 through networks 1 and 4, and a directory
// "outside" with a file that headers may name but that no run may touch.
// Each input is the whole header file spool/A.MSG, next to a file of 600
// bytes and an empty one; the spool directory and the packet files are set
// up anew each time. After the run:
// - the run went to its end (SndResult::Ok, or HostError after a host
//   failure; the closing log line);
// - nothing outside the spool and network directories changed, no file was
//   created there but a packet file of a connected network, and every packet
//   file walks header by header from its first byte to its last, each packet
//   as the sender writes them;
// - nothing is lost: either the header went into exactly one packet (with
//   the named file's bytes and bare name) and the spool directory was swept
//   clean, or no packet was written and the header is still there; a
//   subject that names no file on some system of the league (a device's
//   name, a character Windows refuses, ...) is never sent. A kept
//   header that is whole spares the spool files that its subject names, by
//   bare name (after the last '/', '\\' or ':', in any case) or as the same
//   file, and every other spool file was swept; one that is not whole (short,
//   or a subject without an end) leaves every spool file where it was.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "fuzz_support.h"
#include "MORVSND/morvsnd.h"
#include "dos/fs.h"
#include "host/host.h"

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

void reset_spool(const uint8_t *data, size_t size)
{
    th::empty_dir("spool");
    th::write_file("spool/A.MSG", std::string(reinterpret_cast<const char *>(data), size));
    th::write_file("spool/DATA.TXT", pattern(600));
    th::write_file("spool/ZERO.DAT", std::string());
    for (const char *p : PACKET_FILES)
        th::remove_tree(p);
    th::empty_file("morvsnd.log");
}

struct Packet {
    uint16_t tosys, fromsys;
    std::string fn, payload;
};

// Walks a packet file; every packet must be whole and as the sender writes it.
std::vector<Packet> walk_packets(const std::string &path)
{
    std::vector<Packet> out;
    std::string f = th::read_file(path);
    const unsigned char *d = reinterpret_cast<const unsigned char *>(f.data());
    size_t pos = 0;
    while (pos < f.size()) {
        fz::check(f.size() - pos >= 73, "packet file ends inside a packet header or file record");
        const unsigned char *h = d + pos, *r = d + pos + 24;
        uint32_t length = fz::le32(h + 18);
        int32_t size = static_cast<int32_t>(fz::le32(r + 13));
        fz::check(size >= 0 && static_cast<int64_t>(length) == static_cast<int64_t>(size) + 49,
                  "packet length does not match its size");
        fz::check(f.size() - pos - 24 >= length, "packet file ends inside a payload");
        fz::check(fz::le16(h + 2) == 1 && fz::le16(h + 6) == 1 && fz::le16(h + 8) == 27 &&
                      fz::le16(h + 10) == 59 && fz::le16(h + 12) == 0 && fz::le16(h + 22) == 0,
                  "packet header fields are not the sender's");
        const void *nul = std::memchr(r, 0, 13);
        fz::check(nul != nullptr, "file record name has no NUL");
        size_t name_len = static_cast<size_t>(static_cast<const unsigned char *>(nul) - r);
        for (size_t i = name_len; i < 13; ++i)
            fz::check(r[i] == 0, "file record name not zero-padded");
        for (size_t i = 17; i < 49; ++i)
            fz::check(r[i] == 0, "file record reserved bytes not zero");
        Packet p;
        p.tosys = fz::le16(h);
        p.fromsys = fz::le16(h + 4);
        p.fn.assign(reinterpret_cast<const char *>(r), name_len);
        p.payload = f.substr(pos + 73, static_cast<size_t>(size));
        out.push_back(p);
        pos += 24 + length;
    }
    return out;
}

std::set<std::string> listed(const char *dir)
{
    std::vector<std::string> v = th::list_dir(dir);
    return std::set<std::string>(v.begin(), v.end());
}

// Whether `path`, looked up as DOS looks names up, names the file `a`.
bool same_file(dos::Fs &fs, const host::Identity &a, const char *path)
{
    host::Identity b;
    return fs.identity(path, &b).ok() && a == b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    host::prepare_process();
    fz::silence_stdout();
    fz::make_scratch("snd");
    th::write_file("morvsnd.cfg", std::string(CONFIG));
    th::write_file("alias.net", std::string(ALIASES));
    for (const char *dir : {"spool", "net1", "net2", "net4", "outside"})
        th::make_dir(dir);
    th::write_file("net1/callout.net", std::string());
    th::write_file("net4/CALLOUT.NET", std::string());
    g_keep_bytes = "a file outside the spool directory\r\n" + pattern(100);
    th::write_file("outside/KEEP.DAT", g_keep_bytes);
    g_known = {{"spool/DATA.TXT", "DATA.TXT", pattern(600)},
               {"spool/ZERO.DAT", "ZERO.DAT", std::string()},
               {"outside/KEEP.DAT", "KEEP.DAT", g_keep_bytes},
               {"net1/callout.net", "callout.net", std::string()},
               {"alias.net", "alias.net", std::string(ALIASES)},
               {"morvsnd.cfg", "morvsnd.cfg", std::string(CONFIG)}};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset_spool(data, size);

    // The file the subject names, as far as the header holds a whole subject.
    size_t subject_bytes = size > 72 ? (size - 72 < 72 ? size - 72 : 72) : 0;
    bool whole = size >= FIDOMSG_SIZE && std::memchr(data + 72, 0, 72) != nullptr;
    bool named = subject_bytes > 0 && std::memchr(data + 72, 0, subject_bytes) != nullptr;
    dos::Fs fs(host::system_host());
    host::Identity named_id;
    std::string subject;
    if (named) {
        subject = reinterpret_cast<const char *>(data + 72);
        // A drive names nothing on this host.
        bool drive = subject.size() > 1 && subject[1] == ':' &&
                     ((subject[0] >= 'A' && subject[0] <= 'Z') ||
                      (subject[0] >= 'a' && subject[0] <= 'z'));
        named = !drive && fs.identity(subject, &named_id).ok();
    }
    std::string bare = subject.substr(subject.find_last_of("/\\:") + 1);
    const Known *carried = nullptr;
    for (const Known &k : g_known)
        if (named && same_file(fs, named_id, k.path.c_str()))
            carried = &k;
    bool names_header = named && same_file(fs, named_id, "spool/A.MSG");

    SndResult status = morvsnd_run(host::system_host());

    // A subject may name a host file the run cannot read (it then keeps the
    // header and ends with HostError); either way the run went to its end.
    fz::check(status == SndResult::Ok || status == SndResult::HostError,
              "run did not go to its end");
    fz::check(fz::ends_with(th::read_file("morvsnd.log"), "*********  Done ! ********\r\n\r\n"),
              "log lacks the closing line");
    fz::check(listed(".") == std::set<std::string>{"alias.net", "morvsnd.cfg", "morvsnd.log", "net1",
                                                  "net2", "net4", "outside", "spool"},
              "main directory holds other entries than expected");
    fz::check(listed("outside") == std::set<std::string>{"KEEP.DAT"} &&
                  th::read_file("outside/KEEP.DAT") == g_keep_bytes,
              "a file outside the spool directory changed");
    fz::check(th::read_file("morvsnd.cfg") == CONFIG && th::read_file("alias.net") == ALIASES,
              "configuration or alias list changed");
    fz::check(listed("net2").empty(), "something was written for the unconnected network");
    std::set<std::string> net1 = listed("net1"), net4 = listed("net4");
    net1.erase("p59.net");
    net4.erase("p59.net");
    fz::check(net1 == std::set<std::string>{"callout.net"} &&
                  net4 == std::set<std::string>{"CALLOUT.NET"},
              "a network directory holds other entries than expected");

    std::vector<Packet> packets;
    for (const char *p : PACKET_FILES)
        for (const Packet &pk : walk_packets(p))
            packets.push_back(pk);
    fz::check(packets.size() <= 1, "more than one packet for one header");

    std::set<std::string> spool = listed("spool");
    bool kept = spool.count("A.MSG") == 1;
    fz::check(kept != (packets.size() == 1), "header neither sent nor kept (or both)");
    if (!kept) {
        fz::check(spool.empty(), "spool directory not swept after the header was sent");
        fz::check(size >= FIDOMSG_SIZE, "a short header was sent");
        fz::check(!fz::path_names_no_file(subject), "a subject that names no file was sent");
        const Packet &p = packets[0];
        fz::check(p.fromsys == fz::le16(data + 168), "packet's sending system is not orgNode");
        if (carried)
            fz::check(p.payload == carried->bytes && p.fn == carried->name,
                      "packet does not carry the named file");
        if (names_header)
            fz::check(p.fn == "A.MSG" && p.payload.size() == size &&
                          std::memcmp(p.payload.data(), data, size) == 0,
                      "packet does not carry the header file it names");
    } else if (!whole) {
        fz::check(spool == std::set<std::string>{"A.MSG", "DATA.TXT", "ZERO.DAT"},
                  "a file was swept although a header is not whole");
    } else {
        std::set<std::string> want = {"A.MSG"};
        if (carried && carried->path.compare(0, 6, "spool/") == 0)
            want.insert(carried->name);
        for (const char *name : {"DATA.TXT", "ZERO.DAT"})
            if (fz::folded(name) == fz::folded(bare))
                want.insert(name);
        fz::check(spool == want, "a kept header's file was swept, or another file was not");
    }
    return 0;
}
