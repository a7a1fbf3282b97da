// Both programs' reading of morvsnd.cfg over arbitrary file bytes.
//
// Every value the reads leave (the sender's spool directory and ten network
// directories, the receiver's inbound directory) is NUL-terminated within its
// 80-byte field, holds at most 60 characters (59 read and a separator added),
// ends with the separator when it is not empty, and holds no CR, LF or
// Ctrl-Z. The values, the sender's result and its one possible log line are
// also those that the file calls for, worked out here from the file as a
// sysop reads it: pieces of at most 59 characters, each ending at a line end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "morvnet.h"

namespace {

const char LOG_NAME[] = "cfg.log";

// A piece as a stored value: C text, its line end removed.
std::string text_of(const std::string &piece)
{
    std::string v = piece.substr(0, piece.find('\0'));
    if (!v.empty() && v.back() == '\n')
        v.pop_back();
    return v;
}

std::string as_prefix(std::string v)
{
    if (!v.empty() && v.back() != '/')
        v += '/';
    return v;
}

void check_value(const char field[DIR_FIELD], const std::string &want, const char *which)
{
    const void *end = std::memchr(field, '\0', DIR_FIELD);
    fz::check(end != nullptr, which);
    std::string v(field);
    fz::check(v.size() <= CFG_LINE, which);
    fz::check(v.empty() || v.back() == '/', which);
    fz::check(v.find_first_of("\r\n\x1a") == std::string::npos, which);
    fz::check(v == want, which);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz::silence_stdout();
    fz::make_scratch("cfg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::write_file(MORV_CONFIG_FILE, data, size);
    std::vector<std::string> pieces = fz::text_pieces(data, size);

    char MORVPATH[DIR_FIELD] = {0};
    char NETPATH[NET_COUNT][DIR_FIELD] = {};
    PlatFile *log;
    fz::check(plat_open(LOG_NAME, PM_WRITE_BIN, &log) == PLAT_OK, "cannot open the log");
    int result = read_sender_config(MORVPATH, NETPATH, log);
    plat_close(log);

    bool line2_ok = pieces.size() >= 2 && pieces[1].substr(0, pieces[1].find('\0')).size() >= 2;
    fz::check(result == (line2_ok ? CFG_READ : CFG_LINE2_INVALID), "sender's result differs");
    check_value(MORVPATH, line2_ok ? as_prefix(text_of(pieces[1])) : std::string(),
                "sender's spool directory");
    for (size_t n = 0; n < NET_COUNT; ++n) {
        size_t line = n + 2;
        std::string want = line2_ok && line < pieces.size() ? as_prefix(text_of(pieces[line])) : "";
        check_value(NETPATH[n], want, "a network directory");
    }
    std::string want_log;
    if (line2_ok && pieces.size() > NET_COUNT + 2)
        want_log = "Network number exceeded - " + text_of(pieces[NET_COUNT + 2]) + " ignored.\n";
    fz::check(fz::read_file(LOG_NAME) == want_log, "sender's log line differs");

    char inbound[DIR_FIELD] = {0};
    fz::check(read_receiver_config(inbound) == CFG_READ, "receiver's read failed");
    check_value(inbound, pieces.empty() ? std::string() : as_prefix(text_of(pieces[0])),
                "receiver's inbound directory");
    return 0;
}
