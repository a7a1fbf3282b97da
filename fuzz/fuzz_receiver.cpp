// The receiver's whole run over arbitrary packet-file bytes.
//
// A scratch BBS directory is made once: morvsnd.cfg (inbound directory
// "INBOUND", which the host holds as "inbound"), data/networks.dat, and the
// inbound directory. Each input becomes the packet file; before the run the
// inbound directory holds one earlier file and one temporary file of an
// interrupted run. After the run:
// - the status is the one the packet file calls for, and the inbound
//   directory holds exactly the earlier file and the whole files that the
//   packets before the first bad one carry (a later file of a name replaces
//   an earlier one, names compared as DOS does);
// - nothing was created, changed or removed outside the inbound directory:
//   the scratch directory holds morvsnd.cfg, morvrcv.log, data/ and inbound/,
//   and the packet file only when the run failed;
// - no temporary file is left in the inbound directory.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <unistd.h>

#include "fuzz_support.h"
#include "morvrcv.h"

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

struct Outcome {
    int status = RCV_OK;
    std::map<std::string, std::string> files; // folded name -> content
};

// What a run over `d` must leave: packets are taken front to back; the first
// bad one ends the run, and every whole file before it is delivered.
Outcome expected_outcome(const unsigned char *d, size_t n)
{
    Outcome out;
    out.files[fz::folded(EARLIER_NAME)] = EARLIER_BYTES;
    size_t pos = 0;
    while (n - pos >= 24) {
        uint32_t length = fz::le32(d + pos + 18);
        pos += 24;
        if (n - pos < 49) {
            out.status = RCV_DAMAGED;
            break;
        }
        const unsigned char *rec = d + pos;
        int32_t size = static_cast<int32_t>(fz::le32(rec + 13));
        pos += 49;
        std::string name = expected_bare_name(rec);
        if (size < 0 || static_cast<int64_t>(size) != static_cast<int64_t>(length) - 49) {
            out.status = RCV_DAMAGED;
            break;
        }
        if (fz::names_no_file(name)) {
            out.status = RCV_NO_CREATE;
            break;
        }
        if (n - pos < static_cast<size_t>(size)) {
            out.status = RCV_DAMAGED;
            break;
        }
        out.files[fz::folded(name)] =
            std::string(reinterpret_cast<const char *>(d + pos), static_cast<size_t>(size));
        pos += static_cast<size_t>(size);
    }
    return out;
}

void write_networks_dat()
{
    unsigned char rec[NET_RECORD_SIZE] = {0};
    std::memcpy(rec + 1, "FUZZNET", 7);
    fz::write_file("data/networks.dat", rec, sizeof rec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz::silence_stdout();
    fz::make_scratch("rcv");
    fz::write_file("morvsnd.cfg", std::string("INBOUND\r\nspool\\\r\n"));
    fz::make_dir("data");
    fz::make_dir("inbound");
    write_networks_dat();
    g_temp_prefix = ".morvrcv-" + std::to_string(static_cast<long>(getpid())) + "-";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::truncate_file("morvrcv.log");
    fz::empty_dir("inbound");
    fz::write_file(std::string("inbound/") + EARLIER_NAME, std::string(EARLIER_BYTES));
    fz::write_file(std::string("inbound/") + STALE_TEMP, std::string("half a file"));
    fz::write_file(PACKET_NAME, data, size);

    char arg0[] = "morvrcv", arg1[sizeof PACKET_NAME], arg2[] = ".0";
    std::memcpy(arg1, PACKET_NAME, sizeof PACKET_NAME);
    char *argv[] = {arg0, arg1, arg2, nullptr};
    int status = morvrcv_run(3, argv);

    Outcome want = expected_outcome(data, size);
    fz::check(status == want.status, "run status differs from what the packet file calls for");

    std::set<std::string> top = {"data", "inbound", "morvrcv.log", "morvsnd.cfg"};
    if (status != RCV_OK)
        top.insert(PACKET_NAME);
    std::vector<std::string> listed = fz::list_dir(".");
    fz::check(std::set<std::string>(listed.begin(), listed.end()) == top,
              "scratch directory holds other entries than expected");
    fz::check(fz::list_dir("data") == std::vector<std::string>{"networks.dat"},
              "data directory changed");
    if (status != RCV_OK) {
        bool ok = false;
        std::string kept = fz::read_file(PACKET_NAME, &ok);
        fz::check(ok && kept.size() == size && std::memcmp(kept.data(), data, size) == 0,
                  "packet file changed by a failed run");
    }

    std::map<std::string, std::string> got;
    for (const std::string &name : fz::list_dir("inbound")) {
        fz::check(name.compare(0, g_temp_prefix.size(), g_temp_prefix) != 0,
                  "temporary file left in the inbound directory");
        fz::check(name != STALE_TEMP, "interrupted run's temporary file not removed");
        fz::check(fz::is_regular("inbound/" + name), "inbound entry is not an ordinary file");
        fz::check(got.count(fz::folded(name)) == 0, "two inbound files differ only in case");
        got[fz::folded(name)] = fz::read_file("inbound/" + name);
    }
    fz::check(got == want.files, "inbound directory does not hold exactly the whole files carried");

    std::string log = fz::read_file("morvrcv.log");
    if (status == RCV_OK)
        fz::check(fz::ends_with(log, "** Done ! **\r\n\r\n"), "log of a good run lacks the trailer");
    else
        // The trailer as a line of its own: a carried name may hold its text.
        fz::check(fz::ends_with(log, "Terminating !\r\n\r\n") &&
                      log.find("\n** Done ! **\r\n") == std::string::npos,
                  "log of a failed run does not end with its message");
    return 0;
}
