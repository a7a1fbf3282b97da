// The sender's run: every header file (*.msg) in the spool directory becomes
// one packet; then the spool directory is swept. A file that could not be
// sent is kept, with its header, for the next run.
#include "MORVSND/morvsnd.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "dos/names.h"

namespace {

// Header files are deleted in batches, each once the packets written for it
// are on stable storage: a batch of headers costs one sync.
enum { HEADER_BATCH = 512 };

// A header whose packet is written, waiting for its sync.
struct SentHeader {
    std::string name;
    dos::Stamp header; // the version read
    dos::Stamp file;   // the version of the carried file that the packet holds
};

struct Spool {
    explicit Spool(dos::Fs &fs) : plan(fs) {}
    SweepPlan plan;
    std::vector<SentHeader> sent;
};

void recall(std::vector<dos::Stamp> &stamps, const dos::Stamp &stamp)
{
    if (stamps.size() < SweepPlan::SENT_RECALLED)
        stamps.push_back(stamp);
}

// No byte of the text is a control character (below 0x20, or 0x7F).
bool printable(const char *text)
{
    for (const char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// The log's line as it always was; the console says why too, as the
// reason may stand in the log only.
void keep_header(Sender &s, const std::string &name, const std::string &why)
{
    s.log.printf("%s kept for the next run\n", name.c_str());
    std::printf("%s kept for the next run: %s\n", name.c_str(), why.c_str());
    ++s.kept;
}

// Deletes the headers whose packets are written, once the packets are safe,
// and only as the run read them: one that changed since is a new request.
void delete_sent_headers(Sender &s, Spool &spool)
{
    if (spool.sent.empty())
        return;
    host::Status st = outbound_let_go(s);
    if (st.ok())
        st = sync_packets(s);
    // The packets are durable: what a stopped run may cut back moves up.
    if (st.ok())
        st = outbound_settle(s);
    if (!st.ok()) {
        // The packets may not survive a power loss: keep the headers so the
        // files go again (the receiver takes a second copy in its stride).
        s.tell_both("Unable to make the packets safe on disk: " + s.text(st) + " - " +
                    std::to_string(spool.sent.size()) + " header(s) kept\n");
        ++s.host_errors;
        for (const SentHeader &header : spool.sent)
            keep_header(s, header.name, "its packet may not survive a power loss");
        spool.sent.clear();
        return;
    }
    for (const SentHeader &header : spool.sent) {
        ++s.sent;
        recall(spool.plan.sent_files, header.file);
        const char *name = header.name.c_str();
        std::string cpath = dos::Fs::join(s.MORVPATH, name);
        dos::Stamp now;
        if (s.fs.stamp(cpath, &now).ok() && now != header.header) {
            s.log.printf("%s changed during the run - kept for the next run\n", name);
            std::printf("%s kept for the next run: it changed during the run\n", name);
            ++s.kept;
            continue;
        }
        host::Status removed = s.fs.remove(cpath);
        if (!removed.ok()) {
            // The sweep tries again; a header that stays is sent again.
            std::string line =
                std::string("Unable to delete ") + name + ": " + s.text(removed) + "\n";
            s.tell_both(line);
            ++s.host_errors;
            recall(spool.plan.undeleted_headers, header.header);
        }
    }
    spool.sent.clear();
}

// Handles one listed header file. Ok to go on, NoHeader to stop.
SndResult handle_header(Sender &s, Spool &spool, const dos::Entry &entry)
{
    std::string cpath = dos::Fs::join(s.MORVPATH, entry.name);
    s.log.printf("Processing %s\n", entry.name.c_str());
    size_t got = 0;
    dos::Stamp stamp;
    bool opened = false;
    host::Status read = read_header_file(s.fs, cpath, s.bar, &got, &stamp, &opened);
    if (!opened || !read.ok()) {
        // Not a short header: the file it names is unknown, and the sweep
        // must not take it. The run stops as for a header it cannot open.
        if (!opened)
            s.log.printf("unable to open %s ! Terminating\n\n", entry.name.c_str());
        else
            s.log.printf("unable to read %s: %s ! Terminating\n\n", entry.name.c_str(),
                         s.text(read).c_str());
        std::printf("%s kept for the next run: it cannot be %s (%s) - the run stops here\n",
                    entry.name.c_str(), opened ? "read" : "opened", s.text(read).c_str());
        return SndResult::NoHeader;
    }
    if (got < FIDOMSG_SIZE) {
        s.log.printf("%s holds %zu bytes, not a whole header\n", entry.name.c_str(), got);
        keep_header(s, entry.name,
                    "it holds " + std::to_string(got) + " bytes, not a whole header");
        return SndResult::Ok;
    }
    if (!whole_header(s.bar, got)) {
        s.log.printf("%s has a subject with no end\n", entry.name.c_str());
        keep_header(s, entry.name, "its subject has no end");
        return SndResult::Ok;
    }
    if (!printable(s.bar.subject)) {
        // Quoted, it could end a log line and forge the next.
        s.log.printf("%s has a subject with a control character\n", entry.name.c_str());
        keep_header(s, entry.name, "its subject holds a control character");
        return SndResult::Ok;
    }
    std::string line = std::string("Sending ") + s.bar.subject + " to " +
                       std::to_string(s.bar.destNet) + "/" + std::to_string(s.bar.destNode) + "\n";
    s.log.printf("%s", line.c_str());
    s.progress(line);
    s.why.clear();
    if (morvout(s, s.bar.destNode, s.bar.destNet, s.bar.subject) != Sent::Written) {
        keep_header(s, entry.name, s.why.empty() ? "its packet was not written" : s.why);
        return SndResult::Ok;
    }
    spool.sent.push_back({entry.name, stamp, s.carried});
    if (spool.sent.size() >= HEADER_BATCH)
        delete_sent_headers(s, spool);
    return SndResult::Ok;
}

// Whether the run can delete what it sends from the spool directory; when
// it cannot, it would send the same files at every run, so it says so and
// sends nothing.
bool deletes_in_spool(Sender &s)
{
    std::string step;
    host::Status st = spool_deletes(s, &step);
    if (st.ok())
        return true;
    std::string line = "Unable to delete in the spool directory " + s.MORVPATH + " (" + step +
                       " " SPOOL_PROBE_FILE ": " + s.text(st) + ") - nothing sent !";
    std::printf("%s\n", line.c_str());
    s.log.printf("%s Terminating !\n\n", line.c_str());
    return false;
}

// Closes the run log. A log that could not be written (a full disk shows
// only here, as the log is buffered) fails the run.
SndResult finish(Sender &s, SndResult result)
{
    if (!s.log.close() && result == SndResult::Ok)
        result = SndResult::NoLog;
    return result;
}

// Ends a run that got as far as the spool directory: the log closed, then
// the console's last line says what the run did. A quiet run that has
// nothing to look at says nothing, so that cron mails only when it has.
SndResult end_run(Sender &s, SndResult result)
{
    result = finish(s, result);
    if (s.quiet && !s.told && s.kept == 0 && s.moved_aside == 0 && result == SndResult::Ok)
        return result;
    std::printf("morvsnd: %d sent, %d kept for the next run, %d packet file(s) moved aside"
                " - see %s\n",
                s.sent, s.kept, s.moved_aside, SENDER_LOG_FILE);
    return result;
}

} // namespace

void Sender::tell_both(const std::string &line)
{
    std::printf("%s", line.c_str());
    log.printf("%s", line.c_str());
    told = true;
}

void Sender::progress(const std::string &line) const
{
    if (!quiet)
        std::printf("%s", line.c_str());
}

int exit_status(SndResult r)
{
    return static_cast<int>(r) & 0xFF;
}

SndResult morvsnd_run(host::Host &h, bool quiet)
{
    Sender s(h);
    s.quiet = quiet;
    s.progress("Executing MORVND " MORV_VERSION "\n");
    host::Status opened = s.log.open(s.fs);
    if (!opened.ok()) {
        std::printf("Unable to open %s !  Terminating.\n", SENDER_LOG_FILE);
        std::printf("%s", s.reason(opened).c_str());
        return SndResult::NoLog;
    }
    // One sender at a time in a main directory: each holds its run log
    // locked from its start to its end.
    if (s.log.lock().error == host::Error::Busy) {
        std::printf("Another morvsnd is running here (it holds %s): nothing done.\n",
                    SENDER_LOG_FILE);
        s.log.close();
        return SndResult::Busy;
    }
    s.log.banner("** Executing MORVSND " MORV_VERSION " at %X on %x **\n");

    SenderConfig cfg;
    std::string why;
    host::Status error;
    CfgRead read = read_sender_config(s.fs, &cfg, &why, &error);
    if (read == CfgRead::NotOpened) {
        std::string reason = reason_line(s.text(error)) + "\n";
        std::printf("Unable to open MORVSND.CFG !\n%s", reason.c_str());
        s.log.printf("Unable to open MORVSND.CFG !  Terminating.\n%s\n", reason.c_str());
        return finish(s, SndResult::NoConfig);
    }
    if (read == CfgRead::Line2Invalid) {
        std::printf("I find your configuration file a tad confusing...\n");
        std::printf("morvsnd.cfg: %s\n", why.c_str());
        s.log.printf("invalid morvsnd.cfg ! Terminating !\n");
        s.log.printf("morvsnd.cfg: %s\n", why.c_str());
        return finish(s, SndResult::BadConfig);
    }
    if (read == CfgRead::Read) {
        s.MORVPATH = cfg.spool;
        for (int n = 0; n < NET_COUNT; ++n)
            s.NETPATH[n] = cfg.nets[n];
        if (cfg.extra)
            s.log.printf("Network number exceeded - %s ignored.\n", cfg.extra_text.c_str());
    }
    // Before any file of the spool or network directories is looked at.
    if (read == CfgRead::Refused || !spool_is_own(s, cfg.inbound, &why)) {
        std::printf("morvsnd.cfg refused: %s !\n", why.c_str());
        s.log.printf("morvsnd.cfg refused: %s ! Terminating !\n\n", why.c_str());
        return finish(s, SndResult::Refused);
    }

    Spool spool(s.fs);
    bool scratch = false;
    host::Status listed = spool.plan.listed.take(s.MORVPATH, &scratch);
    if (!listed.ok()) {
        // Nothing is sent: the console says so too.
        std::string line =
            scratch ? "Unable to write the listing of the spool directory (" SPOOL_LIST_FILE
                      "): " + s.text(listed)
                    : "Unable to read the spool directory " + s.MORVPATH + ": " + s.text(listed);
        line += " - the headers not listed are kept for the next run\n";
        s.tell_both(line);
        ++s.host_errors;
    }
    const int listed_headers = static_cast<int>(spool.plan.listed.headers());
    if (listed_headers > 0 && !deletes_in_spool(s)) {
        s.kept = listed_headers;
        return end_run(s, SndResult::NoDelete);
    }
    SndResult result = SndResult::Ok;
    int handled = 0;
    host::Status reread = spool.plan.listed.each([&](const dos::Entry &entry) {
        if (dos::match(HEADER_PATTERN, entry.name.c_str())) {
            ++handled;
            result = handle_header(s, spool, entry);
        }
        return result == SndResult::Ok;
    });
    delete_sent_headers(s, spool);
    outbound_end(s);
    if (result != SndResult::Ok) {
        // The header that stopped the run, and those it did not reach.
        s.kept += listed_headers - handled + 1;
        return end_run(s, result);
    }
    if (!reread.ok()) {
        s.tell_both("Unable to read back the listing of the spool directory: " + s.text(reread) +
                    " - the headers not read are kept for the next run\n");
        ++s.host_errors;
    } else if (spool.plan.listed.headers() > 0) {
        // A spool without a header is no queue of the game's: it is left alone.
        sweep(s, spool.plan);
    }
    s.log.printf("*********  Done ! ********\n\n");
    return end_run(s, s.host_errors > 0 ? SndResult::HostError : SndResult::Ok);
}
