// The sender's run: every header file (*.msg) in the spool directory becomes
// one packet; then the spool directory is swept. A file that could not be
// sent is kept, with its header, for the next run.
#include "morvsnd.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char LOG_FILE[] = "morvsnd.log";

// Header files are deleted in batches, each once the packets written for it
// are on stable storage: a batch of headers costs one sync.
enum { HEADER_BATCH = 512 };

// A header whose packet is written, waiting for its sync.
struct SentHeader {
    std::string name, subject;
    PlatStamp header; // the version read
    PlatStamp file;   // the version of the carried file that the packet holds
};

struct Spool {
    SweepPlan plan;
    std::vector<SentHeader> sent;
};

void spool_path(const Sender &s, const char *name, char cpath[DIR_FIELD + 16])
{
    std::snprintf(cpath, DIR_FIELD + 16, "%s%s", s.MORVPATH, name);
}

// No byte of the text is a control character (below 0x20, or 0x7F).
bool printable(const char *text)
{
    for (const char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return false;
    return true;
}

void keep_header(Sender &s, const char *name)
{
    plat_printf(s.log, "%s kept for the next run\n", name);
}

// Deletes the headers whose packets are written, once the packets are safe,
// and only as the run read them: one that changed since is a new request.
void delete_sent_headers(Sender &s, Spool &spool)
{
    if (spool.sent.empty())
        return;
    int st = sync_packets(s);
    // The packets are durable: what a stopped run may cut back moves up.
    if (st == PLAT_OK)
        st = outbound_settle(s);
    if (st != PLAT_OK) {
        // The packets may not survive a power loss: keep the headers so the
        // files go again (the receiver takes a second copy in its stride).
        plat_printf(s.log, "Unable to make the packets safe on disk: %s - %zu header(s) kept\n",
                    plat_strerror(st), spool.sent.size());
        ++s.host_errors;
        for (const SentHeader &header : spool.sent)
            keep_header(s, header.name.c_str());
        spool.sent.clear();
        return;
    }
    for (const SentHeader &header : spool.sent) {
        spool.plan.sent_files.push_back(header.file);
        spool.plan.sent_headers.push_back(header.header);
        const char *name = header.name.c_str();
        char cpath[DIR_FIELD + 16];
        spool_path(s, name, cpath);
        PlatStamp now;
        if (plat_stamp(cpath, &now) && !plat_same_stamp(now, header.header)) {
            plat_printf(s.log, "%s changed during the run - kept for the next run\n", name);
            continue;
        }
        int removed = plat_remove(cpath);
        if (removed == PLAT_OK)
            spool.plan.deleted.insert(folded_name(name));
        else
            plat_printf(s.log, "Unable to delete %s: %s\n", name, plat_strerror(removed));
    }
    spool.sent.clear();
}

// Handles one listed header file. SND_OK to go on, SND_NO_HEADER to stop.
int handle_header(Sender &s, Spool &spool, const PlatEntry &entry)
{
    char cpath[DIR_FIELD + 16];
    spool_path(s, entry.name, cpath);
    plat_printf(s.log, "Processing %s\n", entry.name);
    long got = 0;
    PlatStamp stamp;
    int read = read_header_file(cpath, s.bar, &got, &stamp);
    if (read == HEADER_NOT_OPENED) {
        plat_printf(s.log, "unable to open %s ! Terminating\n\n", entry.name);
        return SND_NO_HEADER;
    }
    if (read != PLAT_OK) {
        // Not a short header: the file it names is unknown, and the sweep
        // must not take it. The run stops as for a header it cannot open.
        plat_printf(s.log, "unable to read %s: %s ! Terminating\n\n", entry.name,
                    plat_strerror(read));
        return SND_NO_HEADER;
    }
    if (got < FIDOMSG_SIZE) {
        plat_printf(s.log, "%s holds %ld bytes, not a whole header\n", entry.name, got);
        keep_header(s, entry.name);
        return SND_OK;
    }
    if (!whole_header(s.bar, got)) {
        plat_printf(s.log, "%s has a subject with no end\n", entry.name);
        keep_header(s, entry.name);
        return SND_OK;
    }
    if (!printable(s.bar.subject)) {
        // Quoted, it could end a log line and forge the next.
        plat_printf(s.log, "%s has a subject with a control character\n", entry.name);
        keep_header(s, entry.name);
        return SND_OK;
    }
    char line[200];
    std::snprintf(line, sizeof line, "Sending %s to %d/%d\n", s.bar.subject, s.bar.destNet,
                  s.bar.destNode);
    plat_printf(s.log, "%s", line);
    std::printf("%s", line);
    if (morvout(s, s.bar.destNode, s.bar.destNet, s.bar.subject) != OUT_WRITTEN) {
        keep_header(s, entry.name);
        return SND_OK;
    }
    spool.sent.push_back({entry.name, s.bar.subject, stamp, s.carried});
    if (spool.sent.size() >= HEADER_BATCH)
        delete_sent_headers(s, spool);
    return SND_OK;
}

int list_all(const char *dir, const char *pattern, std::vector<PlatEntry> &out)
{
    PlatList *list;
    int st = plat_list_open(dir, pattern, &list);
    if (st != PLAT_OK)
        return st;
    PlatEntry e;
    while (plat_list_next(list, &e))
        out.push_back(e);
    plat_list_close(list);
    return PLAT_OK;
}

// Closes the run log. A log that could not be written (a full disk shows
// only here, as the log is buffered) is said on the console and fails the run.
int finish(Sender &s, int result)
{
    int closed = plat_close(s.log);
    if (closed != PLAT_OK) {
        std::printf("Unable to write %s: %s !\n", LOG_FILE, plat_strerror(closed));
        if (result == SND_OK)
            result = SND_NO_LOG;
    }
    return result;
}

} // namespace

int morvsnd_run(void)
{
    std::printf("Executing MORVND %s\n", MORV_VERSION);
    Sender s;
    if (plat_open(LOG_FILE, PM_APPEND_TEXT, &s.log) != PLAT_OK) {
        std::printf("Unable to open %s !  Terminating.\n", LOG_FILE);
        return SND_NO_LOG;
    }
    // One sender at a time in a main directory: each holds its run log
    // locked from its start to its end.
    if (plat_try_lock(s.log) == PLAT_EBUSY) {
        std::printf("Another morvsnd is running here (it holds %s): nothing done.\n", LOG_FILE);
        plat_close(s.log);
        return SND_BUSY;
    }
    char bpath[BANNER_FIELD];
    format_banner(bpath, "** Executing MORVSND " MORV_VERSION " at %X on %x **\n", plat_now());
    plat_printf(s.log, "%s", bpath);

    char inbound[DIR_FIELD], why[CFG_WHY];
    int cfg = read_sender_config(s.MORVPATH, s.NETPATH, s.log, inbound, why);
    if (cfg == CFG_NOT_OPENED) {
        std::printf("Unable to open MORVSND.CFG !\n");
        plat_printf(s.log, "Unable to open MORVSND.CFG !  Terminating.\n\n");
        return finish(s, SND_NO_CONFIG);
    }
    if (cfg == CFG_LINE2_INVALID) {
        std::printf("I find your configuration file a tad confusing...\n");
        plat_printf(s.log, "invalid morvsnd.cfg ! Terminating !\n");
        return finish(s, SND_BAD_CONFIG);
    }
    // Before any file of the spool or network directories is looked at.
    if (cfg == CFG_REFUSED || !spool_is_own(s, inbound, why)) {
        std::printf("morvsnd.cfg refused: %s !\n", why);
        plat_printf(s.log, "morvsnd.cfg refused: %s ! Terminating !\n\n", why);
        return finish(s, SND_REFUSED);
    }

    Spool spool;
    std::vector<PlatEntry> headers;
    int listed = list_all(s.MORVPATH, "*.*", spool.plan.present);
    if (listed == PLAT_OK)
        listed = list_all(s.MORVPATH, "*.msg", headers);
    if (listed != PLAT_OK) {
        plat_printf(s.log, "Unable to read the spool directory %s: %s\n", s.MORVPATH,
                    plat_strerror(listed));
        ++s.host_errors;
    }
    for (const PlatEntry &entry : headers) {
        if (handle_header(s, spool, entry) != SND_OK) {
            delete_sent_headers(s, spool);
            outbound_end(s);
            return finish(s, SND_NO_HEADER);
        }
    }
    delete_sent_headers(s, spool);
    outbound_end(s);
    // A spool without a header is no queue of the game's: it is left alone.
    if (!headers.empty())
        sweep(s, spool.plan);
    plat_printf(s.log, "*********  Done ! ********\n\n");
    return finish(s, s.host_errors > 0 ? SND_HOST_ERROR : SND_OK);
}
