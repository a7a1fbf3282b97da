// Both programs' reading of morvsnd.cfg over arbitrary file bytes.
//
// Every value the reads leave (the sender's spool directory and ten network
// directories, the receiver's inbound directory) is NUL-terminated within its
// 80-byte field, holds at most 60 characters (59 read and a separator added),
// ends with a separator ('/' or '\\') when it is not empty, and holds no CR,
// LF or Ctrl-Z. The values, the sender's result, its reason for refusing a
// file and its one possible log line are also those that the file calls
// for, worked out here from the file as a sysop reads it: whole lines, of
// which the sender refuses one of lines 1-12 that is longer than 58
// characters (59 as the last line without a line end), begins with '#' or
// ';', or begins with a drive, and the receiver line 1 by the same rules;
// and pieces of at most 59 characters, each ending at a line end, for what
// the 13th line takes.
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
    if (!v.empty() && v.back() != '/' && v.back() != '\\')
        v += '/';
    return v;
}

// The file's lines as a text read gives them (CRs dropped, Ctrl-Z ends it),
// each whole, with its line end when it has one.
std::vector<std::string> text_lines(const unsigned char *d, size_t n)
{
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < n && d[i] != 0x1a; ++i) {
        if (d[i] == '\r')
            continue;
        cur += static_cast<char>(d[i]);
        if (d[i] == '\n') {
            lines.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        lines.push_back(cur);
    return lines;
}

// What the sender's read calls for.
struct SenderWants {
    int result = CFG_READ;
    std::string why, inbound, spool, log;
    std::vector<std::string> nets = std::vector<std::string>(NET_COUNT);
};

SenderWants sender_wants(const std::vector<std::string> &lines)
{
    SenderWants w;
    // Line i (from 0): 1 and its value when it may be meant, 0 when missing,
    // CFG_REFUSED with w.why set.
    auto line = [&](size_t i, std::string &value, size_t &raw) {
        if (i >= lines.size())
            return 0;
        const std::string &l = lines[i];
        bool end = l.back() == '\n';
        size_t length = l.size() - (end ? 1 : 0);
        int number = static_cast<int>(i + 1);
        if (length > 58 + (end ? 0 : 1)) {
            w.why = "line " + std::to_string(number) + " holds " + std::to_string(length) +
                    " characters; a line holds at most 58";
            raw = 59;
            return static_cast<int>(CFG_REFUSED);
        }
        std::string c = l.substr(0, l.find('\0'));
        raw = c.size();
        value = text_of(c);
        if (!value.empty() && (value[0] == '#' || value[0] == ';')) {
            w.why = "line " + std::to_string(number) + " begins with '" + value.substr(0, 1) +
                    "'; morvsnd.cfg holds no comments";
            return static_cast<int>(CFG_REFUSED);
        }
        char letter = value.empty() ? 0 : static_cast<char>(value[0] & ~0x20);
        if (letter >= 'A' && letter <= 'Z' && value.size() > 1 && value[1] == ':') {
            w.why = "line " + std::to_string(number) + " names the drive " + value.substr(0, 2) +
                    ", which this host does not have";
            return static_cast<int>(CFG_REFUSED);
        }
        return 1;
    };
    std::string value;
    size_t raw = 0;
    int l1 = line(0, value, raw);
    if (l1 == CFG_REFUSED) {
        w.result = CFG_REFUSED;
        return w;
    }
    w.inbound = as_prefix(value);
    int l2 = l1 == 1 ? line(1, value, raw) : 0;
    if (l2 == 0 || raw < 2) {
        w.result = CFG_LINE2_INVALID;
        return w;
    }
    if (l2 == CFG_REFUSED) {
        w.result = CFG_REFUSED;
        return w;
    }
    std::string spool = as_prefix(value);
    size_t n = 0;
    for (; n < NET_COUNT; ++n) {
        int got = line(n + 2, value, raw);
        if (got == CFG_REFUSED) {
            w.result = CFG_REFUSED;
            return w;
        }
        if (got == 0)
            break;
        w.nets[n] = as_prefix(value);
    }
    w.spool = spool; // left only by a read that is not refused
    if (n == NET_COUNT && lines.size() > NET_COUNT + 2)
        w.log = "Network number exceeded - " + text_of(lines[NET_COUNT + 2].substr(0, 59)) +
                " ignored.\n";
    return w;
}

void check_value(const char field[DIR_FIELD], const std::string &want, const char *which)
{
    const void *end = std::memchr(field, '\0', DIR_FIELD);
    fz::check(end != nullptr, which);
    std::string v(field);
    fz::check(v.size() <= CFG_LINE, which);
    fz::check(v.empty() || v.back() == '/' || v.back() == '\\', which);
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
    char line1[DIR_FIELD], why[CFG_WHY];
    PlatFile *log;
    fz::check(plat_open(LOG_NAME, PM_WRITE_BIN, &log) == PLAT_OK, "cannot open the log");
    int result = read_sender_config(MORVPATH, NETPATH, log, line1, why);
    plat_close(log);

    SenderWants w = sender_wants(text_lines(data, size));
    fz::check(result == w.result, "sender's result differs");
    check_value(MORVPATH, w.spool, "sender's spool directory");
    if (result == CFG_READ) {
        for (size_t n = 0; n < NET_COUNT; ++n)
            check_value(NETPATH[n], w.nets[n], "a network directory");
        check_value(line1, w.inbound, "sender's line 1");
    }
    if (result == CFG_REFUSED)
        fz::check(std::memchr(why, '\0', CFG_WHY) != nullptr && w.why == why,
                  "sender's reason for refusing differs");
    fz::check(fz::read_file(LOG_NAME) == w.log, "sender's log line differs");

    // The receiver reads line 1 alone, by the same rules.
    std::vector<std::string> lines = text_lines(data, size);
    SenderWants r = sender_wants(std::vector<std::string>(lines.begin(), lines.begin() + (lines.empty() ? 0 : 1)));
    char inbound[DIR_FIELD] = {0}, rwhy[CFG_WHY];
    int rresult = read_receiver_config(inbound, rwhy);
    fz::check(rresult == (r.result == CFG_REFUSED ? CFG_REFUSED : CFG_READ),
              "receiver's result differs");
    check_value(inbound, r.result == CFG_REFUSED ? std::string() : r.inbound,
                "receiver's inbound directory");
    if (rresult == CFG_REFUSED)
        fz::check(r.why == rwhy, "receiver's reason for refusing differs");
    return 0;
}
