// The sweep: at the end of a run, the files that were in the spool directory
// when the scan began are deleted, as far as nothing may still need them.
// The game queues files while the sender runs, and rewrites them: a file is
// deleted only when no header now in the spool names it, and only in the
// version that was listed.
#include "morvsnd.h"

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace {

using FileId = std::pair<uint64_t, uint64_t>;

FileId id_of(const PlatStamp &stamp)
{
    return {stamp.id.a, stamp.id.b};
}

// A version of a file, as a key: equal keys are equal stamps.
using Version = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

Version version_of(const PlatStamp &st)
{
    return Version{st.id.a, st.id.b, st.size, st.mtime_ns, st.ctime_ns};
}

std::set<Version> versions_of(const std::vector<PlatStamp> &stamps)
{
    std::set<Version> out;
    for (const PlatStamp &st : stamps)
        out.insert(version_of(st));
    return out;
}

// What the headers in the spool now may need: themselves and the files their
// subjects name, by bare name (as a DOS path may spell it) and by identity.
struct Spares {
    std::set<std::string> names; // folded
    std::set<FileId> files;
};

// Lists the headers anew and gathers what they may need; a header whose
// packet this run sent, in the version it sent, needs nothing (its deletion
// failed, and the sweep tries again). False when a header is not whole
// (still being written) or cannot be read, or the spool cannot be listed:
// what such a header names is unknown, so only the files sent are known
// to be free.
bool find_spares(Sender &s, const std::set<Version> &sent_headers, Spares &spares)
{
    PlatList *list;
    int st = plat_list_open(s.MORVPATH, "*.msg", &list);
    if (st != PLAT_OK) {
        plat_printf(s.log, "Unable to read the spool directory %s: %s - only the files sent are "
                           "swept\n",
                    s.MORVPATH, plat_strerror(st));
        return false;
    }
    bool known = true;
    PlatEntry entry;
    while (plat_list_next(list, &entry)) {
        char cpath[DIR_FIELD + 16];
        std::snprintf(cpath, sizeof cpath, "%s%s", s.MORVPATH, entry.name);
        fidomsg header;
        long got = 0;
        PlatStamp stamp;
        int read = read_header_file(cpath, header, &got, &stamp);
        if (read == PLAT_OK && sent_headers.count(version_of(stamp)))
            continue;
        spares.names.insert(folded_name(entry.name));
        if (read != PLAT_OK || !whole_header(header, got)) {
            plat_printf(s.log, "%s is not a whole header - only the files sent are swept\n",
                        entry.name);
            known = false;
            continue;
        }
        spares.names.insert(folded_name(subject_bare_name(header.subject)));
        PlatStamp named;
        if (!unresolvable_drive(header.subject) && plat_stamp(header.subject, &named))
            spares.files.insert(id_of(named));
    }
    plat_list_close(list);
    return known;
}

} // namespace

void sweep(Sender &s, const SweepPlan &plan)
{
    Spares spares;
    bool known = find_spares(s, versions_of(plan.sent_headers), spares);
    std::set<Version> sent = versions_of(plan.sent_files);
    for (const PlatEntry &entry : plan.present) {
        std::string name = folded_name(entry.name);
        if (plan.deleted.count(name) || spares.names.count(name))
            continue; // a header sent and deleted already, or needed
        char cpath[DIR_FIELD + 16];
        std::snprintf(cpath, sizeof cpath, "%s%s", s.MORVPATH, entry.name);
        PlatStamp now;
        if (!plat_stamp(cpath, &now) || spares.files.count(id_of(now)))
            continue; // gone, or needed under another name
        if (!plat_same_stamp(now, entry.stamp)) {
            plat_printf(s.log, "%s changed during the run - not deleted\n", entry.name);
            continue;
        }
        if (!known && !sent.count(version_of(now)))
            continue;
        // Whether the deletion succeeds is not tested; only a file that is
        // gone, or is no ordinary file any more, was not there to delete.
        int removed = plat_remove(cpath);
        if (removed == PLAT_ENOENT || removed == PLAT_EISDIR)
            continue;
        std::printf("Deleting %s\n", entry.name);
    }
}
