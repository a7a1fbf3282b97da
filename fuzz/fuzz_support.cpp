/*
 * Picks faults for a fuzz input, reports broken invariants, and judges file names and text by
 * DOS-like rules. A ShownRun registers itself in g_shown for its lifetime, and violation() reads
 * that pointer to print the run's log, files and trace before it traps. The name rules rest on
 * device() and control(); path_names_no_file() joins the test of the bare name with that of the
 * directories.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace fz {

namespace {

// Reads errno for its message, so it must be called straight after the call that failed.
[[noreturn]] void setup_failed(const char *what, const std::string &path)
{
    std::fprintf(stderr, "fuzz setup: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

} // namespace

// Null between runs. Two ShownRun objects must not overlap: the second would replace the first,
// and the end of either would clear the pointer.
static const ShownRun *g_shown = nullptr;

ShownRun::ShownRun(mh::MemHost &host, std::string log_name)
    : host_(host), log_name_(std::move(log_name))
{
    g_shown = this;
}

ShownRun::~ShownRun()
{
    g_shown = nullptr;
    host_.reset();
}

std::string ShownRun::text() const
{
    std::string text = log_name_ + ":\n" + host_.get(log_name_) + "\nthe files now:\n";
    for (const auto &e : host_.tree())
        text += "  " + e.first + " (" + std::to_string(e.second.size()) + " bytes)\n";
    text += "the run on the fault host:\n";
    for (const fh::Record &r : trace)
        text += fh::describe(r) + "\n";
    return text;
}

void violation(const char *what)
{
    std::fprintf(stderr, "\n==== invariant violated: %s\n", what);
    if (g_shown)
        std::fprintf(stderr, "%s\n", g_shown->text().c_str());
    std::fflush(stderr);
    __builtin_trap();
}

FaultChoice fault_choice(const unsigned char *d, size_t n)
{
    FaultChoice c;
    if (n < FAULT_BYTES || (d[0] == 0 && d[1] == 0))
        return c;
    static const host::Error errors[] = {host::Error::NoSpace, host::Error::Io,
                                         host::Error::TooBig};
    // Bytes 5, 0, 4, 1 make operation 5 fail with Io, as 4 % 3 is 1, and set short_write.
    c.plan = fh::Plan::fail(le16(d), errors[d[2] % 3]);
    c.plan.short_write = (d[3] & 1) != 0;
    if (d[3] & 2) {
        // The highest value picks the link of an unnamed file; the others
        // pick as they did before that kind was added, so that the stored
        // seeds keep their meaning.
        const int k = d[3] >> 2;
        c.plan.then =
            k == 63 ? fh::OpKind::Link
                    : static_cast<fh::OpKind>(k % (static_cast<int>(fh::OpKind::SyncAll) + 1));
    }
    return c;
}

fh::Follow follow()
{
    static const bool names = std::getenv("MORV_FUZZ_TRACE") != nullptr;
    return names ? fh::Follow::Names : fh::Follow::Counts;
}

bool failed_any(const fh::FaultHost &h)
{
    for (const fh::Record &r : h.trace())
        if (r.mark == fh::Mark::Failed || r.mark == fh::Mark::Short ||
            r.mark == fh::Mark::AfterShort || r.mark == fh::Mark::Then)
            return true;
    return false;
}

void silence_stdout()
{
    if (!std::freopen("/dev/null", "w", stdout))
        setup_failed("freopen", "/dev/null");
}

std::string folded(const std::string &name)
{
    std::string out(name);
    // Compares by range instead of calling toupper, so the locale plays no part and bytes above
    // 0x7F stay as they are.
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

uint16_t le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ends_with(const std::string &text, const std::string &tail)
{
    // The size test comes first, since a longer tail would make the subtraction wrap and compare
    // throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

namespace {

bool control(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast.
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F;
}

bool device(const std::string &name)
{
    std::string base = folded(name.substr(0, name.find('.')));
    // For a base of blanks only, the search gives npos, and npos + 1 is 0, so all of it is erased.
    base.erase(base.find_last_not_of(' ') + 1);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

} // namespace

bool names_no_file(const std::string &bare)
{
    if (bare.empty() || bare[0] == '.' || bare.back() == '.' || bare.back() == ' ')
        return true;
    for (char c : bare)
        if (control(c) || std::string("<>:\"|?*/\\").find(c) != std::string::npos)
            return true;
    return device(bare);
}

std::string directory_naming_none(const std::string &dirs)
{
    std::string rest = dirs;
    // The drive is dropped first because its ':' would otherwise count as a forbidden character.
    if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z'))
        rest = rest.substr(2);
    std::string component;
    // The added separator closes the last component, so that it is tested too. Empty components
    // pass, so an empty result can only mean that none was bad.
    rest += '/';
    for (char c : rest) {
        if (c != '/' && c != '\\') {
            component += c;
            continue;
        }
        bool bad = device(component);
        for (char d : component)
            bad = bad || control(d) || std::string("<>:\"|?*").find(d) != std::string::npos;
        if (bad)
            return component;
        component.clear();
    }
    return std::string();
}

bool path_names_no_file(const std::string &path)
{
    // The separator stays with the directories: C:CON.TXT splits into C: and CON.TXT, and the
    // drive then drops out.
    size_t cut = path.find_last_of("/\\:");
    size_t start = cut == std::string::npos ? 0 : cut + 1;
    return names_no_file(path.substr(start)) ||
           !directory_naming_none(path.substr(0, start)).empty();
}

std::vector<std::string> text_pieces(const unsigned char *d, size_t n)
{
    std::vector<std::string> pieces;
    std::string cur;
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(d[i]);
        if (c == '\r')
            continue;
        if (c == '\x1a')
            break;
        cur += c;
        // The newline counts towards the 59: 58 characters and a newline make one piece, 59 and a
        // newline make two, the second only the newline.
        if (c == '\n' || cur.size() == 59) {
            pieces.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        pieces.push_back(cur);
    return pieces;
}

} // namespace fz
