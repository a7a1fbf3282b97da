/*
 * Fills a scratch directory with the sender's configuration, networks and spool, runs the sender
 * there, and compares its log and packet files byte for byte with what a test expects. The Bbs
 * methods must write their files before run() or run_with(), which return an Outcome: the result,
 * the clock on both sides of the run, and the text the run added to the log. log_is() and
 * packets_are() then judge that Outcome, taking its two clock readings as the limits for every
 * time the run stamped.
 */
#include "sender_bbs.h"

#include "inprocess.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "compat.h"

namespace fs = std::filesystem;

namespace sendtest {

const char START[] = "Executing MORVND 3.0\n";
const char DONE[] = "*********  Done ! ********\n\n";

std::string summary(int sent, int kept, int moved_aside)
{
    return "morvsnd: " + std::to_string(sent) + " sent, " + std::to_string(kept) +
           " kept for the next run, " + std::to_string(moved_aside) +
           " packet file(s) moved aside - see morvsnd.log\n";
}

namespace {

// The banner a run writes at time t.
std::string banner_at(time_t t)
{
    // Indexed by tm_wday, which counts from 0 for Sunday.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm = th::run_tm(t);
    char buf[100];
    // The time fields are padded to two digits but the day of the month is not, and tm_year counts
    // from 1900, so 123 prints as 2023.
    std::snprintf(buf, sizeof buf, "** Executing MORVSND 3.0 at %02d:%02d:%02d on %s %s %d, %d **",
                  tm.tm_hour, tm.tm_min, tm.tm_sec, days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday,
                  tm.tm_year + 1900);
    return buf;
}

// Reads from the highest byte down, so the bytes 78 56 34 12 give 0x12345678. The caller must have
// checked that four bytes exist at `at`.
uint32_t le32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

} // namespace

// The run's part of the log is its banner, stamped within the run, and then
// exactly `body` (written with \n, stored with CR LF).
::testing::AssertionResult log_is(const Outcome &o, const std::string &body)
{
    // The first CR LF ends the banner, so a log that does not open with the banner fails in one of
    // the next two checks.
    size_t eol = o.log.find("\r\n");
    if (eol == std::string::npos)
        return ::testing::AssertionFailure() << "no banner line in the log: " << o.log;
    std::string banner = o.log.substr(0, eol);
    // Checked apart from the time, so that a misspelt banner is not reported as one stamped at the
    // wrong moment.
    static const std::regex form(
        R"(\*\* Executing MORVSND 3\.0 at \d\d:\d\d:\d\d on (Sun|Mon|Tue|Wed|Thu|Fri|Sat) )"
        R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [1-9]\d?, \d{4} \*\*)");
    if (!std::regex_match(banner, form))
        return ::testing::AssertionFailure() << "banner of the wrong form: " << banner;
    bool in_run = false;
    // The banner shows whole seconds and the run may cross several, so each second is tried: with
    // t0 = 100 and t1 = 102, three banners are acceptable.
    for (time_t t = o.t0; t <= o.t1 && !in_run; ++t)
        in_run = banner == banner_at(t);
    if (!in_run)
        return ::testing::AssertionFailure() << "banner not stamped within the run: " << banner;
    std::string rest = o.log.substr(eol + 2);
    if (rest != th::crlf(body))
        return ::testing::AssertionFailure() << "log after the banner:\n"
                                             << rest << "\nexpected:\n"
                                             << th::crlf(body);
    return ::testing::AssertionSuccess();
}

// From byte `from` to its end, `file` holds exactly the packets `want`, in
// this order, each stamped (daten) within the run.
::testing::AssertionResult packets_are(const std::string &file, size_t from,
                                       const std::vector<Want> &want, const Outcome &o)
{
    size_t pos = from;
    for (size_t i = 0; i < want.size(); ++i) {
        // The 24 header bytes must be there before daten is read at offset 14; this also keeps the
        // substr() below within the file.
        if (file.size() < pos + 24)
            return ::testing::AssertionFailure()
                   << "packet " << i << " missing: the file ends at " << file.size();
        uint32_t daten = le32_at(file, pos + 14);
        if (daten < static_cast<uint32_t>(o.t0) || daten > static_cast<uint32_t>(o.t1))
            return ::testing::AssertionFailure()
                   << "packet " << i << ": daten " << daten << " outside " << o.t0 << ".." << o.t1;
        // The daten found goes into the expected packet: the range check above has judged it, and
        // the comparison below covers the other bytes exactly.
        th::NetHeader h;
        h.tosys = want[i].tosys;
        h.fromsys = want[i].fromsys;
        h.daten = daten;
        std::string expect = want[i].sealed ? th::sealed(want[i].fn, want[i].payload, h)
                                            : th::packet(want[i].fn, want[i].payload, h);
        // Near the end of the file this may be shorter than `expect`, which then counts as a
        // difference at the byte where the file stops.
        std::string got = file.substr(pos, expect.size());
        if (got != expect) {
            size_t at = 0;
            while (at < got.size() && at < expect.size() && got[at] == expect[at])
                ++at;
            return ::testing::AssertionFailure()
                   << "packet " << i << " (" << want[i].fn << ") differs at its byte " << at << " ("
                   << got.size() << " of " << expect.size() << " bytes there)";
        }
        pos += expect.size();
    }
    // An empty `want` comes straight here, and then the file must end at `from`.
    if (pos != file.size())
        return ::testing::AssertionFailure()
               << (file.size() - pos) << " bytes behind the last expected packet";
    return ::testing::AssertionSuccess();
}

// `names` in the order in which the directory `dir` holds them: the order
// of a listing.
Lines in_dir_order(const std::string &dir, Lines names)
{
    // Position of each entry in the listing. If the directory cannot be read, every name gets 0
    // and the stable sort returns the names in the order given.
    std::map<std::string, size_t> at;
    std::error_code ec;
    size_t i = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        at[it->path().filename().string()] = i++;
    std::stable_sort(names.begin(), names.end(),
                     [&](const std::string &a, const std::string &b) { return at[a] < at[b]; });
    return names;
}

// What a path holds: absent, a directory, a symbolic link, or a file's bytes.
std::string state(const std::string &path)
{
    std::error_code ec;
    // The link itself is examined, not its target, so a link that points nowhere is still reported
    // as a link and not as absent.
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st))
        return "<absent>";
    if (fs::is_directory(st))
        return "<directory>";
    if (fs::is_fifo(st))
        return "<named pipe>"; // reading it would wait for a writer
    if (fs::is_symlink(st))
        return "<link to " + fs::read_symlink(path, ec).string() + ">";
    return "file:" + th::read_file(path);
}

// Links to directories are listed but not entered, which is the iterator's default. An error ends
// the walk, and the entries found until then are returned.
std::map<std::string, std::string> tree(const std::string &root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string path = it->path().string();
        out[fs::relative(it->path(), root).generic_string()] = state(path);
    }
    return out;
}

void Bbs::put(const std::string &rel, const std::string &bytes) const
{
    th::write_file(at(rel), bytes);
}

// A relative `target` is stored as given and resolves from the link's own directory, not from the
// BBS root. A failed assertion leaves only this method; the calling test goes on.
void Bbs::link(const std::string &rel, const std::string &target) const
{
    std::error_code ec;
    fs::create_symlink(target, at(rel), ec);
    ASSERT_FALSE(ec) << rel << ": " << ec.message();
}

void Bbs::config(const Lines &nets, const std::string &spool) const
{
    std::string text = "inbound/\r\n" + spool + "\r\n";
    for (const std::string &n : nets)
        text += n + "\r\n";
    put("morvsnd.cfg", text);
    // Always spool/, whatever `spool` names: a test that configures another directory has to make
    // it itself if the run is to find one.
    th::make_dir(at("spool"));
}

void Bbs::network(int n, bool connected) const
{
    std::string d = "net" + std::to_string(n);
    th::make_dir(at(d));
    if (connected)
        put(d + "/callout.net", "");
}

// The length of `p59` is the offset at which an appended packet begins, the value packets_are()
// takes as `from`.
void Bbs::one_queued_beside(const std::string &p59) const
{
    config({"net1/"});
    network(1, true);
    put("net1/p59.net", p59);
    queue("a.msg", "spool/f.dat", 1, 5);
    put("spool/f.dat", "league");
}

// Writes only the header; the file that `subject` names has to be put there separately.
void Bbs::queue(const std::string &msg, const std::string &subject, int16_t net, int16_t node,
                int16_t org) const
{
    put("spool/" + msg, th::fido_header(subject, net, node, org) + "Game data for you.\r\n");
}

namespace {

// An outcome of `run`, with what it added to morvsnd.log in `dir`.
template <typename Run> Outcome outcome_of(const std::string &log, Run run)
{
    Outcome o;
    std::string before = th::read_file(log);
    // The clock is read directly around the run, so that the range in which its stamps are
    // accepted stays narrow.
    o.t0 = std::time(nullptr);
    o.r = run();
    o.t1 = std::time(nullptr);
    std::string after = th::read_file(log);
    // The old log must survive as a prefix: with 120 bytes before and 200 after, the last 80 are
    // the run's. Otherwise the marker put in front makes log_is() fail at the banner.
    if (after.compare(0, before.size(), before) == 0)
        o.log = after.substr(before.size());
    else
        o.log = "<earlier log entries changed>" + after;
    return o;
}

} // namespace

Outcome Bbs::run(int64_t fsize_limit, const std::vector<std::string> &args,
                 const std::vector<std::string> &env) const
{
    return outcome_of(at("morvsnd.log"), [&] {
        return th::run(th::morvsnd_exe(), args, dir.path(), env, fsize_limit);
    });
}

Outcome Bbs::run_with(const fh::Plan &plan, std::vector<fh::Record> *trace) const
{
    return outcome_of(at("morvsnd.log"), [&] {
        ip::Run run = ip::sender(dir.path(), plan);
        // Copied out here because outcome_of() keeps only the RunResult that the lambda returns.
        if (trace)
            *trace = run.trace;
        return run.r;
    });
}

Lines net_lines(int count)
{
    Lines nets;
    for (int n = 1; n <= count; ++n)
        nets.push_back("net" + std::to_string(n) + "/");
    return nets;
}

} // namespace sendtest
