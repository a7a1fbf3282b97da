// The sender's run: every message header (*.msg) in the spool directory
// becomes one packet; then the spool directory is swept. A file that could
// not be sent is kept, with its header, for the next run.
#include "MORVSND/morvsnd.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/version.h"
#include "dos/names.h"

namespace {

// Message headers are deleted in batches, each once the packets written for
// it are on stable storage: a batch of headers costs one sync.
const size_t HEADER_BATCH = 512;

// A message header whose packet is written, waiting for its sync.
struct SentHeader {
    std::string name;
    dos::Stamp header; // the version read
    dos::Stamp file;   // the version of the carried file that the packet holds
};

void recall(std::vector<dos::Stamp> *stamps, const dos::Stamp &stamp)
{
    if (stamps->size() < SweepPlan::SENT_RECALLED)
        stamps->push_back(stamp);
}

// No byte of the text is a control character (below 0x20, or 0x7F).
bool printable(const char *text)
{
    for (const char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// One run, from its log's open to the console's summary.
class Run {
  public:
    Run(host::Host &h, const SndOptions &o) : s_(h), plan_(s_.fs)
    {
        s_.quiet = o.quiet;
        s_.checksum = o.checksum;
    }
    SndResult go();

  private:
    SndResult open_log();
    SndResult configure();
    SndResult send_listed();
    SndResult handle_header(const dos::Entry &entry);
    bool header_readable(const dos::Entry &entry, HeaderRead *read);
    bool header_usable(const dos::Entry &entry, const HeaderRead &read);
    void delete_sent_headers();
    bool packets_made_safe();
    void delete_header(const SentHeader &header);
    void keep_header(const std::string &name, const std::string &why);
    bool deletes_in_spool();
    SndResult finish(SndResult result);
    SndResult end_run(SndResult result);
    void sweep_spool_of_run();

    Sender s_;
    SweepPlan plan_;
    // The host failed somewhere in the run: the run then does not end as a
    // success.
    bool host_failed_ = false;
    std::vector<SentHeader> sent_headers_;
    // For the summary: headers whose packets are safe, headers kept for the
    // next run.
    int sent_ = 0, kept_ = 0;
};

// The log's line as it always was; the console says why too, as the
// reason may stand in the log only.
void Run::keep_header(const std::string &name, const std::string &why)
{
    s_.log.printf("%s kept for the next run\n", name.c_str());
    std::printf("%s kept for the next run: %s\n", name.c_str(), why.c_str());
    ++kept_;
}

// Lets go of the packet files and makes the packets durable; when that
// fails, or a packet file was taken away meanwhile (said as it was found),
// keeps the headers so the files go again (the receiver takes a second
// copy in its stride).
bool Run::packets_made_safe()
{
    bool taken = false;
    host::Status st = s_.packet_files.let_go(&taken);
    if (st.ok())
        st = s_.unsynced.commit(s_.fs);
    // The packets are durable: what a stopped run may cut back moves up.
    if (st.ok())
        st = s_.packet_files.settle();
    if (st.ok())
        return true;
    const std::string kept = std::to_string(sent_headers_.size()) + " header(s) kept\n";
    s_.tell_both(taken ? "Packets may have gone with their packet file - " + kept
                       : "Unable to make the packets safe on disk: " + s_.text(st) + " - " + kept);
    host_failed_ = true;
    for (const SentHeader &header : sent_headers_)
        keep_header(header.name, taken ? "its packet may have gone with its packet file"
                                       : "its packet may not survive a power loss");
    return false;
}

// Deletes a header whose packet is safe, only as the run read it: one that
// changed since is a new request.
void Run::delete_header(const SentHeader &header)
{
    ++sent_;
    recall(&plan_.sent_files, header.file);
    const char *name = header.name.c_str();
    std::string header_path = dos::Fs::concat(s_.spool_dir, name);
    // Looked up where it lies, the header found is the one removed; only a
    // header that is a link is looked up through it.
    dos::Found now;
    bool here = s_.fs.stat(header_path, dos::Accept::OrdinaryFile, dos::Links::Stop, &now).ok();
    bool looked =
        here || s_.fs.stat(header_path, dos::Accept::OrdinaryFile, dos::Links::Follow, &now).ok();
    if (looked && dos::stamp_of(now.info) != header.header) {
        s_.log.printf("%s changed during the run - kept for the next run\n", name);
        std::printf("%s kept for the next run: it changed during the run\n", name);
        ++kept_;
        return;
    }
    host::Status removed = here ? s_.fs.remove(now) : s_.fs.remove(header_path);
    if (!removed.ok()) {
        // The sweep tries again; a header that stays is sent again.
        s_.tell_both(std::string("Unable to delete ") + name + ": " + s_.text(removed) + "\n");
        host_failed_ = true;
        recall(&plan_.undeleted_headers, header.header);
    }
}

void Run::delete_sent_headers()
{
    if (sent_headers_.empty())
        return;
    if (packets_made_safe())
        for (const SentHeader &header : sent_headers_)
            delete_header(header);
    sent_headers_.clear();
}

// Reads a listed header: false when it cannot be opened or read, which
// stops the run (the file it names is unknown, and the sweep must not take
// it).
bool Run::header_readable(const dos::Entry &entry, HeaderRead *header)
{
    std::string header_path = dos::Fs::concat(s_.spool_dir, entry.name);
    host::Status read = read_message_header(s_.fs, header_path, header, &entry.stamp);
    const bool opened = header->opened;
    if (opened && read.ok())
        return true;
    if (!opened)
        s_.log.printf("unable to open %s ! Terminating\n\n", entry.name.c_str());
    else
        s_.log.printf("unable to read %s: %s ! Terminating\n\n", entry.name.c_str(),
                      s_.text(read).c_str());
    std::printf("%s kept for the next run: it cannot be %s (%s) - the run stops here\n",
                entry.name.c_str(), opened ? "read" : "opened", s_.text(read).c_str());
    return false;
}

// Whether a header read whole asks for a packet; kept, and said, when not.
bool Run::header_usable(const dos::Entry &entry, const HeaderRead &read)
{
    const char *name = entry.name.c_str();
    const fidomsg &header = read.header;
    const size_t got = read.got;
    if (got < FIDOMSG_SIZE) {
        s_.log.printf("%s holds %zu bytes, not a whole header\n", name, got);
        keep_header(entry.name, "it holds " + std::to_string(got) + " bytes, not a whole header");
        return false;
    }
    if (!whole_header(header, got)) {
        s_.log.printf("%s has a subject with no end\n", name);
        keep_header(entry.name, "its subject has no end");
        return false;
    }
    if (!printable(header.subject)) {
        // Quoted, it could end a log line and forge the next.
        s_.log.printf("%s has a subject with a control character\n", name);
        keep_header(entry.name, "its subject holds a control character");
        return false;
    }
    return true;
}

// Handles one listed header. Ok to go on, NoHeader to stop.
SndResult Run::handle_header(const dos::Entry &entry)
{
    s_.log.printf("Processing %s\n", entry.name.c_str());
    HeaderRead read;
    if (!header_readable(entry, &read))
        return SndResult::NoHeader;
    if (!header_usable(entry, read))
        return SndResult::Ok;
    const fidomsg &header = read.header;
    std::string line = std::string("Sending ") + header.subject + " to " +
                       std::to_string(header.destNet) + "/" + std::to_string(header.destNode) +
                       "\n";
    s_.log.printf("%s", line.c_str());
    s_.progress(line);
    SendOutcome sent = morvout(s_, header);
    host_failed_ = host_failed_ || sent.host_failed;
    if (!sent.written) {
        keep_header(entry.name, sent.why.empty() ? "its packet was not written" : sent.why);
        return SndResult::Ok;
    }
    sent_headers_.push_back({entry.name, read.stamp, sent.carried});
    if (sent_headers_.size() >= HEADER_BATCH)
        delete_sent_headers();
    return SndResult::Ok;
}

// Whether the run can delete what it sends from the spool directory; when
// it cannot, it would send the same files at every run, so it says so and
// sends nothing.
bool Run::deletes_in_spool()
{
    std::string step;
    host::Status st = spool_deletes(s_.fs, s_.spool_dir, &step);
    if (st.ok())
        return true;
    std::string line = "Unable to delete in the spool directory " + s_.spool_dir + " (" + step +
                       " " + std::string(SPOOL_PROBE_FILE) + ": " + s_.text(st) +
                       ") - nothing sent !";
    std::printf("%s\n", line.c_str());
    s_.log.printf("%s Terminating !\n\n", line.c_str());
    return false;
}

// Closes the run log. A log that could not be written (a full disk shows
// only here, as the log is buffered) fails the run.
SndResult Run::finish(SndResult result)
{
    if (!s_.log.close() && result == SndResult::Ok)
        result = SndResult::NoLog;
    return result;
}

// Ends a run that got as far as the spool directory: the log closed, then
// the console's last line says what the run did. A quiet run that has
// nothing to look at says nothing, so that cron mails only when it has.
// The sweep of what the run listed; each failure of the host it met is said
// and makes the run fail.
void Run::sweep_spool_of_run()
{
    SweepRun run{s_.fs, s_.log, s_.spool_dir,
                 [this](const std::string &line) { s_.tell_both(line); },
                 [this](const std::string &line) { s_.progress(line); }};
    if (sweep_spool(run, plan_) > 0)
        host_failed_ = true;
}

SndResult Run::end_run(SndResult result)
{
    result = finish(result);
    const int moved_aside = s_.packet_files.moved_aside();
    if (s_.quiet && !s_.told && kept_ == 0 && moved_aside == 0 && result == SndResult::Ok)
        return result;
    std::printf("morvsnd: %d sent, %d kept for the next run, %d packet file(s) moved aside"
                " - see %s\n",
                sent_, kept_, moved_aside, SENDER_LOG_FILE);
    return result;
}

// The run log opened and locked. One sender at a time in a main directory:
// each holds its run log locked from its start to its end. Ok to go on.
SndResult Run::open_log()
{
    host::Status opened = s_.log.open(s_.fs);
    if (!opened.ok()) {
        std::printf("Unable to open %s !  Terminating.\n", SENDER_LOG_FILE);
        std::printf("%s", s_.reason(opened).c_str());
        return SndResult::NoLog;
    }
    host::Status locked = s_.log.lock();
    if (locked.error == host::Error::Busy) {
        std::printf("Another morvsnd is running here (it holds %s): nothing done.\n",
                    SENDER_LOG_FILE);
        return finish(SndResult::Busy);
    }
    s_.log.banner("** Executing MORVSND " MORV_VERSION " at %X on %x **\n");
    if (!locked.ok()) {
        // Without the lock a second sender could run beside this one, and
        // both send the same headers: the run does not go on unguarded.
        std::string line = std::string("Unable to lock ") + SENDER_LOG_FILE +
                           ", which keeps a second morvsnd out - nothing sent !\n" +
                           s_.reason(locked);
        std::printf("%s", line.c_str());
        s_.log.printf("%s\n", line.c_str());
        return finish(SndResult::NoLog);
    }
    return SndResult::Ok;
}

// morvsnd.cfg read, and the spool directory found to be the sender's own,
// before any file of the spool or network directories is looked at.
SndResult Run::configure()
{
    SenderConfig cfg;
    std::string why;
    host::Status error;
    CfgRead read = read_sender_config(s_.fs, &cfg, &why, &error);
    if (read == CfgRead::NotOpened) {
        std::string reason = reason_line(s_.text(error)) + "\n";
        std::printf("Unable to open MORVSND.CFG !\n%s", reason.c_str());
        s_.log.printf("Unable to open MORVSND.CFG !  Terminating.\n%s\n", reason.c_str());
        return finish(SndResult::NoConfig);
    }
    if (read == CfgRead::Line2Invalid) {
        // The old wording: sysops' scripts match the text.
        std::printf("I find your configuration file a tad confusing...\n");
        std::printf("morvsnd.cfg: %s\n", why.c_str());
        s_.log.printf("invalid morvsnd.cfg ! Terminating !\n");
        s_.log.printf("morvsnd.cfg: %s\n", why.c_str());
        return finish(SndResult::BadConfig);
    }
    if (read == CfgRead::Read) {
        s_.spool_dir = cfg.spool;
        for (int n = 0; n < NET_COUNT; ++n)
            s_.net_dirs[n] = cfg.nets[n];
        if (cfg.extra)
            s_.log.printf("Network number exceeded - %s ignored.\n", cfg.extra_text.c_str());
    }
    if (read == CfgRead::Refused ||
        !spool_is_own(s_.fs, s_.spool_dir, s_.net_dirs, cfg.inbound, &why)) {
        std::printf("morvsnd.cfg refused: %s !\n", why.c_str());
        s_.log.printf("morvsnd.cfg refused: %s ! Terminating !\n\n", why.c_str());
        return finish(SndResult::Refused);
    }
    return SndResult::Ok;
}

// The spool listed, each listed header sent, and the spool swept.
SndResult Run::send_listed()
{
    bool scratch = false;
    host::Status listed = plan_.listed.take(s_.spool_dir, &scratch);
    if (!listed.ok()) {
        // Nothing is sent: the console says so too.
        std::string line =
            scratch ? "Unable to write the listing of the spool directory (" +
                          std::string(SPOOL_LIST_FILE) + "): " + s_.text(listed)
                    : "Unable to read the spool directory " + s_.spool_dir + ": " + s_.text(listed);
        s_.tell_both(line + " - the headers not listed are kept for the next run\n");
        host_failed_ = true;
    }
    const int listed_headers = static_cast<int>(plan_.listed.headers());
    if (listed_headers > 0 && !deletes_in_spool()) {
        kept_ = listed_headers;
        return end_run(SndResult::NoDelete);
    }
    SndResult result = SndResult::Ok;
    int handled = 0;
    host::Status reread = plan_.listed.each([&](const dos::Entry &entry) {
        if (dos::match(HEADER_PATTERN, entry.name.c_str())) {
            ++handled;
            result = handle_header(entry);
        }
        return result == SndResult::Ok;
    });
    delete_sent_headers();
    s_.packet_files.end();
    if (result != SndResult::Ok) {
        // The header that stopped the run, and those it did not reach.
        kept_ += listed_headers - handled + 1;
        return end_run(result);
    }
    if (!reread.ok()) {
        s_.tell_both("Unable to read back the listing of the spool directory: " + s_.text(reread) +
                     " - the headers not read are kept for the next run\n");
        host_failed_ = true;
    } else if (plan_.listed.headers() > 0) {
        // A spool without a header is no queue of the game's: it is left alone.
        sweep_spool_of_run();
    }
    s_.log.printf("*********  Done ! ********\n\n");
    return end_run(host_failed_ ? SndResult::HostError : SndResult::Ok);
}

SndResult Run::go()
{
    // "MORVND": the old spelling, which sysops' scripts match.
    s_.progress("Executing MORVND " MORV_VERSION "\n");
    SndResult result = open_log();
    if (result == SndResult::Ok)
        result = configure();
    if (result == SndResult::Ok)
        result = send_listed();
    return result;
}

} // namespace

Sender::Sender(host::Host &h)
    : fs(h), log(SENDER_LOG_FILE),
      packet_files(fs, log, net_dirs, [this](const std::string &line) { tell_both(line); })
{
}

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
    SndOptions o;
    o.quiet = quiet;
    return morvsnd_run(h, o);
}

SndResult morvsnd_run(host::Host &h, const SndOptions &options)
{
    Run run(h, options);
    return run.go();
}
