// The sweep: at the end of a run, the files that were in the spool directory
// when the scan began are deleted, as far as nothing may still need them.
// The game queues files while the sender runs, and rewrites them: a file is
// deleted only when no header now in the spool names it, and only in the
// version that was listed.
#include "MORVSND/morvsnd.h"

#include "dos/names.h"

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace {

using FileId = std::pair<uint64_t, uint64_t>;

FileId id_of(const dos::Stamp &stamp)
{
    return {stamp.id.a, stamp.id.b};
}

// A version of a file, as a key: equal keys are equal stamps.
using Version = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

Version version_of(const dos::Stamp &st)
{
    return Version{st.id.a, st.id.b, st.size, st.mtime_ns, st.ctime_ns};
}

std::set<Version> versions_of(const std::vector<dos::Stamp> &stamps)
{
    std::set<Version> out;
    for (const dos::Stamp &st : stamps)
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
    std::vector<dos::Entry> headers;
    host::Status st = s.fs.list(s.MORVPATH, "*.msg", &headers);
    if (!st.ok()) {
        s.log.printf("Unable to read the spool directory %s: %s - only the files sent are "
                     "swept\n",
                     s.MORVPATH.c_str(), s.text(st).c_str());
        return false;
    }
    bool known = true;
    for (const dos::Entry &entry : headers) {
        std::string cpath = dos::Fs::join(s.MORVPATH, entry.name);
        fidomsg header;
        size_t got = 0;
        dos::Stamp stamp;
        bool opened = false;
        host::Status read = read_header_file(s.fs, cpath, header, &got, &stamp, &opened);
        if (read.ok() && sent_headers.count(version_of(stamp)))
            continue;
        spares.names.insert(dos::folded(entry.name));
        if (!read.ok() || !whole_header(header, got)) {
            s.log.printf("%s is not a whole header - only the files sent are swept\n",
                         entry.name.c_str());
            known = false;
            continue;
        }
        spares.names.insert(dos::folded(dos::bare_name(header.subject)));
        dos::Stamp named;
        // A subject that names no file spares only the name it ends with.
        if (!s.fs.unresolvable_drive(header.subject) && !dos::path_names_no_file(header.subject)) {
            host::Status found = s.fs.stamp(header.subject, &named);
            if (found.ok())
                spares.files.insert(id_of(named));
            else if (!found.not_found())
                known = false; // what it names cannot be told
        }
    }
    return known;
}

} // namespace

void sweep(Sender &s, const SweepPlan &plan)
{
    Spares spares;
    bool known = find_spares(s, versions_of(plan.sent_headers), spares);
    std::set<Version> sent = versions_of(plan.sent_files);
    for (const dos::Entry &entry : plan.present) {
        std::string name = dos::folded(entry.name);
        if (plan.deleted.count(name) || spares.names.count(name))
            continue; // a header sent and deleted already, or needed
        std::string cpath = dos::Fs::join(s.MORVPATH, entry.name);
        dos::Stamp now;
        if (!s.fs.stamp(cpath, &now).ok() || spares.files.count(id_of(now)))
            continue; // gone (or not to be told), or needed under another name
        if (now != entry.stamp) {
            s.log.printf("%s changed during the run - not deleted\n", entry.name.c_str());
            continue;
        }
        if (!known && !sent.count(version_of(now)))
            continue;
        // Whether the deletion succeeds is not tested; only a file that is
        // gone, or is no ordinary file any more, was not there to delete.
        host::Status removed = s.fs.remove(cpath);
        if (removed.not_found() || removed.error == host::Error::NotFile)
            continue;
        std::printf("Deleting %s\n", entry.name.c_str());
    }
}
