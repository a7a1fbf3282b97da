// Alias resolution over arbitrary alias lists and destinations.
//
// Input: 2 bytes network, 2 bytes node (little-endian, signed), then the
// bytes of alias.net. The main directory, on the host held in memory, gives
// the ten networks a mix of directories: connected ones (callout.net
// present, also under another case, read-only, or in the current directory
// for an empty entry) and ones that are not (no callout.net, a directory of
// that name, a missing directory).
// After each search:
// - the host failed nothing here, so the search never fails (routing::Outcome::Failed)
//   and counts no host error;
// - routing::Outcome::Found: the network lies in 1..10 and its callout.net is there, and
//   the run log's last line names the alias used;
// - routing::Outcome::None: network and node are unchanged;
// - either way the result is the one the alias list calls for, worked out
//   here from the list as a sysop reads it (a UTF-8 byte-order mark at its
//   start skipped, pieces of 59 characters, the
//   lines that contain "net/node", their aliases in order, the first one
//   whose network is connected).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MORVSND/morvsnd.h"
#include "common/routing.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "mem_host.h"

namespace {

const char *const DIRS[NET_COUNT] = {"n1/", "n2/",      "",    "n4/", "N5/",
                                     "n6/", "missing/", "n1/", "n2/", "n10/"};
// Where each network's callout.net lies on the host, when it is there as an
// ordinary file.
const char *const HOST_CALLOUT[NET_COUNT] = {
    "n1/callout.net", "n2/callout.net",      "callout.net",    "n4/callout.net", "n5/CALLOUT.NET",
    "n6/callout.net", "missing/callout.net", "n1/callout.net", "n2/callout.net", "n10/callout.net"};
bool CONNECTED[NET_COUNT + 1];
// The directories, on the host held in memory, and the sender whose run
// log the searches write, made once.
mh::MemHost g_host(mh::MemHost::Names::Exact, mh::MemHost::PowerCuts::Never); // never cut

Sender &sender()
{
    static Sender s(g_host);
    return s;
}

struct Route {
    routing::Outcome found;
    int16_t net, dest;
};

std::vector<std::string> split_runs(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

int16_t number_of(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::strchr(" \t\n\v\f\r", text[i]) && text[i] != '\0')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = (value * 10u + static_cast<uint32_t>(text[i] - '0')) & 0xFFFFu;
    if (negative)
        value = (0x10000u - value) & 0xFFFFu;
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// Where the list's text begins: past a UTF-8 byte-order mark that its first
// three characters as a text read gives them (CRs dropped) make.
size_t text_start(const unsigned char *list, size_t n)
{
    static const unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    size_t got = 0, i = 0;
    for (; i < n && got < 3 && list[i] != 0x1a; ++i) {
        if (list[i] == '\r')
            continue;
        if (list[i] != mark[got])
            return 0;
        ++got;
    }
    return got == 3 ? i : 0;
}

Route expected_route(int16_t net, int16_t dest, const unsigned char *list, size_t n)
{
    std::string matchline = std::to_string(net) + "/" + std::to_string(dest);
    size_t start = text_start(list, n);
    for (std::string piece : fz::text_pieces(list + start, n - start)) {
        piece = piece.substr(0, piece.find('\0')); // the piece is C text
        if (piece.find(matchline) == std::string::npos)
            continue;
        std::vector<std::string> fields = split_runs(piece, ',');
        for (size_t f = 1; f < fields.size(); ++f) {
            std::vector<std::string> parts = split_runs(fields[f], '/');
            int16_t a_net = number_of(parts.size() > 0 ? parts[0] : std::string());
            int16_t a_dest = number_of(parts.size() > 1 ? parts[1] : std::string());
            if (a_net >= 1 && a_net <= NET_COUNT && CONNECTED[a_net])
                return {routing::Outcome::Found, a_net, a_dest};
        }
    }
    return {routing::Outcome::None, net, dest};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz::silence_stdout();
    for (const char *dir : {"n1", "n2", "n4", "n5", "n6", "n10"})
        g_host.make_dirs(dir);
    g_host.put("n1/callout.net", "");
    g_host.put("callout.net", "");
    g_host.make_dirs("n4/callout.net");
    g_host.put("n5/CALLOUT.NET", "");
    g_host.put("n6/callout.net", "");
    g_host.set_read_only("n6/callout.net", true);
    g_host.put("n10/callout.net", "");
    for (int i = 0; i < NET_COUNT; ++i)
        sender().net_dirs[i] = DIRS[i];
    for (int n = 1; n <= NET_COUNT; ++n)
        CONNECTED[n] = g_host.is_file(HOST_CALLOUT[n - 1]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unsigned char head[4] = {0, 0, 0, 0};
    std::memcpy(head, data, size < 4 ? size : 4);
    int16_t net = static_cast<int16_t>(fz::le16(head));
    int16_t dest = static_cast<int16_t>(fz::le16(head + 2));
    const unsigned char *list = size > 4 ? data + 4 : data;
    size_t list_size = size > 4 ? size - 4 : 0;
    g_host.put(ALIAS_FILE, std::string(reinterpret_cast<const char *>(list), list_size));

    Sender &s = sender();
    g_host.put(SENDER_LOG_FILE, "");
    fz::check(s.log.open(s.fs).ok(), "cannot open the run log");
    routing::AliasSearch search = routing::find_alias(s.fs, s.net_dirs, s.log, net, dest);
    routing::Outcome found = search.outcome;
    const bool taken = found == routing::Outcome::Found;
    int16_t got_net = taken ? search.net : net, got_dest = taken ? search.dest : dest;
    fz::check(s.log.close(), "cannot write the run log");

    fz::check(found != routing::Outcome::Failed && !search.host_failed(),
              "the search failed, or counted a host error, although the host failed nothing");
    if (found == routing::Outcome::Found) {
        fz::check(got_net >= 1 && got_net <= NET_COUNT, "alias network outside 1..10");
        fz::check(g_host.is_file(HOST_CALLOUT[got_net - 1]), "alias network has no callout.net");
        std::string used =
            "Using alias " + std::to_string(got_net) + "/" + std::to_string(got_dest) + " \r\n";
        fz::check(fz::ends_with(g_host.get(SENDER_LOG_FILE), used),
                  "run log does not end with the alias used");
    } else {
        fz::check(got_net == net && got_dest == dest, "network or node changed without an alias");
    }
    Route want = expected_route(net, dest, list, list_size);
    fz::check(found == want.found && got_net == want.net && got_dest == want.dest,
              "alias found differs from what the alias list calls for");
    return 0;
}
