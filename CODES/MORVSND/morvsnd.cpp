// The sender's run: every header file (*.msg) in the spool directory becomes
// one packet; then the spool directory is swept clean. A file that could not
// be sent is kept, with its header, for the next run.
#include "morvsnd.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dosname.h"

namespace {

const char LOG_FILE[] = "morvsnd.log";

// Header files are deleted in batches, each once the packets written for it
// are on stable storage: a batch of headers costs one sync.
enum { HEADER_BATCH = 512 };

struct Spool {
    std::vector<PlatEntry> present;           // files there when the scan began
    // Headers waiting for their sync, each with its subject.
    std::vector<std::pair<std::string, std::string>> sent;
    std::set<std::string> kept;               // headers kept, names folded
    std::set<std::string> deleted;            // headers deleted, names folded
    std::set<std::pair<uint64_t, uint64_t>> kept_files; // files they name
};

std::string folded(const char *name)
{
    std::string out(name);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void spool_path(const Sender &s, const char *name, char cpath[DIR_FIELD + 16])
{
    std::snprintf(cpath, DIR_FIELD + 16, "%s%s", s.MORVPATH, name);
}

void keep_header(Sender &s, Spool &spool, const char *name, const char *subject);

// Deletes the headers whose packets are written, once the packets are safe.
void delete_sent_headers(Sender &s, Spool &spool)
{
    if (spool.sent.empty())
        return;
    int st = sync_packets(s);
    if (st != PLAT_OK) {
        // The packets may not survive a power loss: keep the headers so the
        // files go again (the receiver takes a second copy in its stride).
        plat_printf(s.log, "Unable to make the packets safe on disk: %s - %zu header(s) kept\n",
                    plat_strerror(st), spool.sent.size());
        ++s.host_errors;
        for (const auto &header : spool.sent) // and out of the sweep's way
            keep_header(s, spool, header.first.c_str(), header.second.c_str());
        spool.sent.clear();
        return;
    }
    for (const auto &header : spool.sent) {
        const char *name = header.first.c_str();
        char cpath[DIR_FIELD + 16];
        spool_path(s, name, cpath);
        int removed = plat_remove(cpath);
        if (removed == PLAT_OK)
            spool.deleted.insert(folded(name));
        else
            plat_printf(s.log, "Unable to delete %s: %s\n", name, plat_strerror(removed));
    }
    spool.sent.clear();
}

// Remembers a header that is kept, and the file it names, so the sweep
// leaves both for the next run.
void keep_header(Sender &s, Spool &spool, const char *name, const char *subject)
{
    plat_printf(s.log, "%s kept for the next run\n", name);
    spool.kept.insert(folded(name));
    PlatIdentity id;
    if (subject && plat_identity(subject, &id))
        spool.kept_files.insert({id.a, id.b});
}

// Handles one listed header file. SND_OK to go on, SND_NO_HEADER to stop.
int handle_header(Sender &s, Spool &spool, const PlatEntry &entry)
{
    char cpath[DIR_FIELD + 16];
    spool_path(s, entry.name, cpath);
    plat_printf(s.log, "Processing %s\n", entry.name);
    PlatFile *f;
    if (plat_open(cpath, PM_READ_BIN, &f) != PLAT_OK) {
        plat_printf(s.log, "unable to open %s ! Terminating\n\n", entry.name);
        return SND_NO_HEADER;
    }
    unsigned char raw[FIDOMSG_SIZE] = {0};
    long got = plat_read(f, raw, sizeof raw);
    int read_error = got < 0 ? static_cast<int>(got) : plat_error(f);
    plat_close(f);
    if (read_error != PLAT_OK) {
        // Not a short header: the file it names is unknown, and the sweep
        // must not take it. The run stops as for a header it cannot open.
        plat_printf(s.log, "unable to read %s: %s ! Terminating\n\n", entry.name,
                    plat_strerror(read_error));
        return SND_NO_HEADER;
    }
    decode_fidomsg(raw, s.bar);
    if (got < FIDOMSG_SIZE) {
        plat_printf(s.log, "%s holds %ld bytes, not a whole header\n", entry.name,
                    got < 0 ? 0L : got);
        // What was read of the subject may still name the file: keep it too.
        // Only the subject field counts; text running on past it names nothing.
        long subject_bytes = got - 72;
        if (subject_bytes > static_cast<long>(sizeof s.bar.subject))
            subject_bytes = static_cast<long>(sizeof s.bar.subject);
        bool named = subject_bytes > 0 &&
                     std::memchr(s.bar.subject, '\0', static_cast<size_t>(subject_bytes)) != nullptr;
        keep_header(s, spool, entry.name, named ? s.bar.subject : nullptr);
        return SND_OK;
    }
    if (std::memchr(s.bar.subject, '\0', sizeof s.bar.subject) == nullptr) {
        plat_printf(s.log, "%s has a subject with no end\n", entry.name);
        keep_header(s, spool, entry.name, nullptr);
        return SND_OK;
    }
    char line[200];
    std::snprintf(line, sizeof line, "Sending %s to %d/%d\n", s.bar.subject, s.bar.destNet,
                  s.bar.destNode);
    plat_printf(s.log, "%s", line);
    std::printf("%s", line);
    if (morvout(s, s.bar.destNode, s.bar.destNet, s.bar.subject) != OUT_WRITTEN) {
        keep_header(s, spool, entry.name, s.bar.subject);
        return SND_OK;
    }
    spool.sent.push_back({entry.name, s.bar.subject});
    if (spool.sent.size() >= HEADER_BATCH)
        delete_sent_headers(s, spool);
    return SND_OK;
}

bool is_kept(const Spool &spool, const char *name, const char *cpath)
{
    if (spool.kept.count(folded(name)))
        return true;
    if (spool.kept_files.empty())
        return false;
    PlatIdentity id;
    return plat_identity(cpath, &id) && spool.kept_files.count({id.a, id.b});
}

// Deletes what is left of the files that were in the spool directory when
// the scan began; files added since, and kept ones, stay.
void sweep(Sender &s, const Spool &spool)
{
    for (const PlatEntry &entry : spool.present) {
        if (spool.deleted.count(folded(entry.name)))
            continue; // a header sent and deleted already: no need to ask the disk
        char cpath[DIR_FIELD + 16];
        spool_path(s, entry.name, cpath);
        if (is_kept(spool, entry.name, cpath))
            continue;
        // Whether the deletion succeeds is not tested; only a file that is
        // gone, or is no ordinary file any more, was not there to delete.
        int removed = plat_remove(cpath);
        if (removed == PLAT_ENOENT || removed == PLAT_EISDIR)
            continue;
        std::printf("Deleting %s\n", entry.name);
    }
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

void decode_fidomsg(const unsigned char in[FIDOMSG_SIZE], fidomsg &m)
{
    std::memcpy(m.fromUserName, in, 36);
    std::memcpy(m.toUserName, in + 36, 36);
    std::memcpy(m.subject, in + 72, 72);
    std::memcpy(m.dateTime, in + 144, 20);
    int16_t *numbers[] = {&m.timesRead, &m.destNode, &m.orgNode,   &m.cost,     &m.orgNet,
                          &m.destNet,   &m.destZone, &m.orgZone,   &m.destPoint, &m.orgPoint,
                          &m.replyTo,   &m.Attribute, &m.nextReply};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
        const unsigned char *p = in + 164 + 2 * i;
        *numbers[i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    }
}

void encode_fidomsg(const fidomsg &m, unsigned char out[FIDOMSG_SIZE])
{
    std::memcpy(out, m.fromUserName, 36);
    std::memcpy(out + 36, m.toUserName, 36);
    std::memcpy(out + 72, m.subject, 72);
    std::memcpy(out + 144, m.dateTime, 20);
    const int16_t numbers[] = {m.timesRead, m.destNode,  m.orgNode,   m.cost,     m.orgNet,
                               m.destNet,   m.destZone,  m.orgZone,   m.destPoint, m.orgPoint,
                               m.replyTo,   m.Attribute, m.nextReply};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
        uint16_t v = static_cast<uint16_t>(numbers[i]);
        out[164 + 2 * i] = static_cast<unsigned char>(v & 0xFF);
        out[165 + 2 * i] = static_cast<unsigned char>(v >> 8);
    }
}

int morvsnd_run(void)
{
    std::printf("Executing MORVND %s\n", MORV_VERSION);
    Sender s;
    if (plat_open(LOG_FILE, PM_APPEND_TEXT, &s.log) != PLAT_OK) {
        std::printf("Unable to open %s !  Terminating.\n", LOG_FILE);
        return SND_NO_LOG;
    }
    char bpath[BANNER_FIELD];
    format_banner(bpath, "** Executing MORVSND " MORV_VERSION " at %X on %x **\n", plat_now());
    plat_printf(s.log, "%s", bpath);

    int cfg = read_sender_config(s.MORVPATH, s.NETPATH, s.log);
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

    Spool spool;
    std::vector<PlatEntry> headers;
    int listed = list_all(s.MORVPATH, "*.*", spool.present);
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
            return finish(s, SND_NO_HEADER);
        }
    }
    delete_sent_headers(s, spool);
    sweep(s, spool);
    plat_printf(s.log, "*********  Done ! ********\n\n");
    return finish(s, s.host_errors > 0 ? SND_HOST_ERROR : SND_OK);
}
