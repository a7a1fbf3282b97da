// The receiver's whole run over arbitrary packet-file bytes.
//
// A scratch BBS directory is made once: morvsnd.cfg (inbound directory
// "INBOUND", which the host holds as "inbound"), data/networks.dat, and the
// inbound directory. Each input becomes the packet file; before the run the
// inbound directory holds one earlier file and one temporary file of an
// interrupted run. After the run, whatever the bytes:
// - every byte of the input was delivered or set aside: the stretches the
//   log names as set aside lie in order, and morv0001.bad holds exactly
//   their bytes; what lies between them are packets back to back whose
//   records agree and whose names name a file;
// - no delivered file differs from its packet's payload: the inbound
//   directory holds exactly the earlier file and, for each name, the
//   payload of the last of those packets that carries it (names compared
//   as DOS does);
// - an input of such packets alone, from its first byte to its last, is
//   delivered whole, and nothing is set aside;
// - nothing was created, changed or removed outside the inbound directory
//   but the run log and the set-aside file, and the packet file is consumed;
// - no temporary file is left in the inbound directory.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "files.h"
#include "fuzz_support.h"
#include "MORVRCV/morvrcv.h"
#include "host/host.h"

namespace {

const char PACKET_NAME[] = "P1.NET";
const char EARLIER_NAME[] = "OLD.TXT";
const char EARLIER_BYTES[] = "already here before the packet came\r\n";
const char STALE_TEMP[] = ".morvrcv-999999-7";

std::string g_temp_prefix; // temporary names of this process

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

struct Stretch {
    size_t offset = 0, bytes = 0;
};

// The stretches the run log says were set aside, in the order it says them.
std::vector<Stretch> stretches_logged(const std::string &log)
{
    std::vector<Stretch> out;
    const std::string mark = std::string("\nSet aside ");
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        unsigned long long bytes = 0, offset = 0;
        std::string form = std::string("Set aside %llu bytes of ") + PACKET_NAME + " from offset %llu in ";
        if (std::sscanf(log.c_str() + at + 1, form.c_str(), &bytes, &offset) == 2)
            out.push_back({static_cast<size_t>(offset), static_cast<size_t>(bytes)});
    }
    return out;
}

// Walks d[from, to) as packets back to back whose records agree and whose
// names name a file, noting each payload under its folded name (a later
// one replaces an earlier one). False when the bytes are not such packets.
bool whole_packets(const unsigned char *d, size_t from, size_t to,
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
        if (fz::names_no_file(name))
            return false;
        files[fz::folded(name)] =
            std::string(reinterpret_cast<const char *>(d + pos + 73), static_cast<size_t>(size));
        pos += 73 + static_cast<size_t>(size);
    }
    return true;
}

void write_networks_dat()
{
    unsigned char rec[NET_RECORD_SIZE] = {0};
    std::memcpy(rec + 1, "FUZZNET", 7);
    th::write_file("data/networks.dat", std::string(reinterpret_cast<const char *>(rec), sizeof rec));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    host::prepare_process();
    fz::silence_stdout();
    fz::make_scratch("rcv");
    th::write_file("morvsnd.cfg", std::string("INBOUND\r\nspool\\\r\n"));
    th::make_dir("data");
    th::make_dir("inbound");
    write_networks_dat();
    g_temp_prefix = ".morvrcv-" + std::to_string(static_cast<long>(getpid())) + "-";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    th::empty_file("morvrcv.log");
    std::remove("morv0001.bad");
    th::empty_dir("inbound");
    th::write_file(std::string("inbound/") + EARLIER_NAME, std::string(EARLIER_BYTES));
    th::write_file(std::string("inbound/") + STALE_TEMP, std::string("half a file"));
    th::write_file(PACKET_NAME, std::string(reinterpret_cast<const char *>(data), size));

    char arg0[] = "morvrcv", arg1[sizeof PACKET_NAME], arg2[] = ".0";
    std::memcpy(arg1, PACKET_NAME, sizeof PACKET_NAME);
    char *argv[] = {arg0, arg1, arg2, nullptr};
    RcvResult status = morvrcv_run(host::system_host(), 3, argv);

    fz::check(status == RcvResult::Ok || status == RcvResult::SetAside,
              "the host failed no operation, yet the run did not consume the packet file");
    std::string log = th::read_file("morvrcv.log");

    // Every byte delivered or set aside.
    std::vector<Stretch> aside = stretches_logged(log);
    std::string aside_bytes;
    std::map<std::string, std::string> want;
    want[fz::folded(EARLIER_NAME)] = EARLIER_BYTES;
    size_t pos = 0;
    for (const Stretch &st : aside) {
        fz::check(st.offset >= pos && st.bytes > 0 && st.bytes <= size - st.offset,
                  "set-aside stretches overlap, run backwards or leave the file");
        fz::check(whole_packets(data, pos, st.offset, want),
                  "bytes between set-aside stretches are not whole packets with names");
        aside_bytes.append(reinterpret_cast<const char *>(data + st.offset), st.bytes);
        pos = st.offset + st.bytes;
    }
    fz::check(whole_packets(data, pos, size, want),
              "bytes after the last set-aside stretch are not whole packets with names");
    fz::check((status == RcvResult::SetAside) == !aside.empty(), "status and set-aside stretches disagree");
    std::map<std::string, std::string> clean;
    if (whole_packets(data, 0, size, clean))
        fz::check(aside.empty(), "a packet file of whole packets with names was not delivered whole");

    std::set<std::string> top = {"data", "inbound", "morvrcv.log", "morvsnd.cfg"};
    if (!aside.empty()) {
        top.insert("morv0001.bad");
        bool ok = false;
        fz::check(th::read_file("morv0001.bad", &ok) == aside_bytes && ok,
                  "the set-aside file does not hold exactly the stretches the log names");
    }
    std::vector<std::string> listed = th::list_dir(".");
    fz::check(std::set<std::string>(listed.begin(), listed.end()) == top,
              "scratch directory holds other entries than expected");
    fz::check(th::list_dir("data") == std::vector<std::string>{"networks.dat"},
              "data directory changed");

    std::map<std::string, std::string> got;
    for (const std::string &name : th::list_dir("inbound")) {
        fz::check(name.compare(0, g_temp_prefix.size(), g_temp_prefix) != 0,
                  "temporary file left in the inbound directory");
        fz::check(name != STALE_TEMP, "interrupted run's temporary file not removed");
        fz::check(th::is_regular("inbound/" + name), "inbound entry is not an ordinary file");
        fz::check(got.count(fz::folded(name)) == 0, "two inbound files differ only in case");
        got[fz::folded(name)] = th::read_file("inbound/" + name);
    }
    fz::check(got == want, "inbound directory does not hold exactly the payloads delivered");

    // The closing line as a line of its own: a carried name may hold its text.
    if (status == RcvResult::Ok)
        fz::check(fz::ends_with(log, "\r\n** Done ! **\r\n\r\n"), "log of a good run lacks the trailer");
    else
        fz::check(fz::ends_with(log, " set aside in morv0001.bad ! **\r\n\r\n") &&
                      log.find("\n** Done ! **\r\n") == std::string::npos,
                  "log of a run that set bytes aside does not end with its closing line");
    return 0;
}
