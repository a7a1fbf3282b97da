// Both programs' reading of morvsnd.cfg over arbitrary file bytes.
//
// Every value the reads leave (the sender's spool directory and ten network
// directories, the receiver's inbound directory) is C text (no NUL), holds
// at most 60 characters (59 read and a separator added), ends with a
// separator ('/' or '\\') when it is not empty, and holds no CR, LF or
// Ctrl-Z. The values, the sender's result, its reason for refusing a file
// and the 13th line it reports (which the run logs as "Network number
// exceeded - X ignored.", so X must be one line of text) are also those that
// the file calls for, worked out here from the file as a sysop reads it:
// whole lines (a UTF-8 byte-order mark at the start skipped), of which the
// sender refuses one of lines 1-12 that is longer than 58 characters (59
// as the last line without a line end), ends with a blank or a tab, begins with
// '#' or ';', begins with a drive, or holds a directory that names no
// directory (a device's name, a control character, one of <>:"|?* but in a
// drive), and the receiver line 1 by the same rules; and one read of at most 59 characters, ending at a line end, for
// what the 13th line gives.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/logtext.h"
#include "dos/fs.h"
#include "fuzz_support.h"
#include "host/host.h"
#include "mem_host.h"

namespace {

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
    // A UTF-8 byte-order mark at the start of line 1 is no part of it.
    if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0)
        lines[0].erase(0, 3);
    return lines;
}

// What the sender's read calls for.
struct SenderWants {
    CfgRead result = CfgRead::Read;
    std::string why, inbound, spool;
    std::vector<std::string> nets = std::vector<std::string>(NET_COUNT);
    bool extra = false;
    std::string extra_text;
};

enum class Got { Missing, Meant, Refused };

SenderWants sender_wants(const std::vector<std::string> &lines)
{
    SenderWants w;
    // Line i (from 0): Meant and its value, Missing, or Refused with w.why
    // set. *raw: what one read of 59 characters gives of it, up to a NUL.
    auto line = [&](size_t i, std::string &value, size_t &raw) {
        if (i >= lines.size())
            return Got::Missing;
        const std::string &l = lines[i];
        bool end = !l.empty() && l.back() == '\n';
        size_t length = l.size() - (end ? 1 : 0);
        int number = static_cast<int>(i + 1);
        if (length > CFG_LINE_MAX + (end ? 0 : 1)) {
            w.why = "line " + std::to_string(number) + " holds " + std::to_string(length) +
                    " characters; a line holds at most 58";
            raw = 59;
            return Got::Refused;
        }
        std::string c = l.substr(0, l.find('\0'));
        raw = c.size();
        value = text_of(c);
        if (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            w.why = "line " + std::to_string(number) + " ends with " +
                    (value.back() == ' ' ? "a blank" : "a tab") + ": \"" + log_safe(value.c_str()) +
                    "\" (remove it)";
            return Got::Refused;
        }
        if (!value.empty() && (value[0] == '#' || value[0] == ';')) {
            w.why = "line " + std::to_string(number) + " begins with '" + value.substr(0, 1) +
                    "'; morvsnd.cfg holds no comments";
            return Got::Refused;
        }
        char letter = value.empty() ? 0 : static_cast<char>(value[0] & ~0x20);
        if (letter >= 'A' && letter <= 'Z' && value.size() > 1 && value[1] == ':') {
            w.why = "line " + std::to_string(number) + " names the drive " + value.substr(0, 2) +
                    ", which this host does not have";
            return Got::Refused;
        }
        std::string none = fz::directory_naming_none(value);
        if (!none.empty()) {
            w.why = "line " + std::to_string(number) + " holds " + log_safe(none.c_str()) +
                    ", which names no directory";
            return Got::Refused;
        }
        return Got::Meant;
    };
    std::string value;
    size_t raw = 0;
    Got l1 = line(0, value, raw);
    if (l1 == Got::Refused) {
        w.result = CfgRead::Refused;
        return w;
    }
    w.inbound = as_prefix(value);
    Got l2 = l1 == Got::Meant ? line(1, value, raw) : Got::Missing;
    if (l2 == Got::Missing || raw < 2) {
        w.result = CfgRead::Line2Invalid;
        return w;
    }
    if (l2 == Got::Refused) {
        w.result = CfgRead::Refused;
        return w;
    }
    w.spool = as_prefix(value);
    size_t n = 0;
    for (; n < NET_COUNT; ++n) {
        Got got = line(n + 2, value, raw);
        if (got == Got::Refused) {
            w.result = CfgRead::Refused;
            return w;
        }
        if (got == Got::Missing)
            break;
        w.nets[n] = as_prefix(value);
    }
    if (n == NET_COUNT && lines.size() > NET_COUNT + 2) {
        w.extra = true;
        w.extra_text = text_of(lines[NET_COUNT + 2].substr(0, 59));
    }
    return w;
}

// A value a read leaves: one line of C text, short enough; as a directory
// prefix (`prefix`), empty or ending with a separator.
void check_text(const std::string &v, const std::string &want, bool prefix, size_t most,
                const char *which)
{
    fz::check(v.find('\0') == std::string::npos, which);
    fz::check(v.size() <= most, which);
    fz::check(!prefix || v.empty() || v.back() == '/' || v.back() == '\\', which);
    fz::check(v.find_first_of("\r\n\x1a") == std::string::npos, which);
    fz::check(v == want, which);
}

void check_value(const std::string &v, const std::string &want, const char *which)
{
    check_text(v, want, true, CFG_LINE_MAX + 2, which);
}

// The main directory, on the host held in memory.
mh::MemHost g_host(mh::MemHost::Names::Exact, mh::MemHost::PowerCuts::Never); // never cut

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_host.put(CONFIG_FILE, std::string(reinterpret_cast<const char *>(data), size));
    dos::Fs fs(g_host);
    std::vector<std::string> lines = text_lines(data, size);

    SenderConfig cfg;
    std::string why;
    host::Status error;
    CfgRead result = read_sender_config(fs, &cfg, &why, &error);

    SenderWants w = sender_wants(lines);
    fz::check(result == w.result, "sender's result differs");
    // The run takes the values of a read that is not refused; one that
    // finds line 2 invalid leaves no spool directory.
    if (result != CfgRead::Refused)
        check_value(cfg.spool, w.spool, "sender's spool directory");
    if (result == CfgRead::Read) {
        for (size_t n = 0; n < NET_COUNT; ++n)
            check_value(cfg.nets[n], w.nets[n], "a network directory");
        check_value(cfg.inbound, w.inbound, "sender's line 1");
    }
    if (result == CfgRead::Refused)
        fz::check(w.why == why, "sender's reason for refusing differs");
    fz::check(cfg.extra == w.extra, "sender's report of a 13th line differs");
    check_text(cfg.extra_text, w.extra_text, false, CFG_LINE_MAX + 1, "sender's 13th line");

    // The receiver reads line 1 alone, by the same rules.
    SenderWants r = sender_wants(
        std::vector<std::string>(lines.begin(), lines.begin() + (lines.empty() ? 0 : 1)));
    std::string inbound = "left from before", rwhy;
    host::Status rerror;
    CfgRead rresult = read_receiver_config(fs, &inbound, &rwhy, &rerror);
    fz::check(rresult == (r.result == CfgRead::Refused ? CfgRead::Refused : CfgRead::Read),
              "receiver's result differs");
    check_value(inbound, r.result == CfgRead::Refused ? std::string() : r.inbound,
                "receiver's inbound directory");
    if (rresult == CfgRead::Refused)
        fz::check(r.why == rwhy, "receiver's reason for refusing differs");
    return 0;
}
