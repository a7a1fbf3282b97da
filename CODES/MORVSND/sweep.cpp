// The sweep: at the end of a run, the files that were in the spool directory
// when the scan began are deleted, as far as nothing may still need them.
// The game queues files while the sender runs, and rewrites them: a file is
// deleted only when no header now in the spool names it, and only in the
// version that was listed.
#include "MORVSND/morvsnd.h"

#include "dos/names.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "MORVSND/maybeset.h"

namespace {

// A version of a file, as a key: equal keys are equal stamps.
using Version = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

Version version_of(const dos::Stamp &st)
{
    return Version{st.id.a, st.id.b, st.size, st.mtime_ns, st.ctime_ns};
}

// The versions of `stamps`, sorted for a binary search.
std::vector<Version> versions_of(const std::vector<dos::Stamp> &stamps)
{
    std::vector<Version> out;
    for (const dos::Stamp &st : stamps)
        out.push_back(version_of(st));
    std::sort(out.begin(), out.end());
    return out;
}

bool among(const std::vector<Version> &versions, const dos::Stamp &st)
{
    return std::binary_search(versions.begin(), versions.end(), version_of(st));
}

std::string name_key(const std::string &name)
{
    return dos::folded(name);
}

// An identity as a key: it begins with a byte no name holds.
std::string file_key(const host::Identity &id)
{
    std::string key(1, '\0');
    for (uint64_t part : {id.a, id.b})
        for (int i = 0; i < 8; ++i)
            key += static_cast<char>((part >> (8 * i)) & 0xFF);
    return key;
}

// Lists the headers anew and gathers in `spares` what they may need:
// themselves and the files their subjects name, by bare name (as a DOS path
// may spell it) and by identity. The set is of fixed size, so it may answer
// "needed" for a file that is not: such a file stays for a later run. A
// header whose packet this run sent, in the version it sent, needs nothing
// (its deletion failed, and the sweep tries again). False when a header is not whole
// (still being written) or cannot be read, or the spool cannot be listed:
// what such a header names is unknown, so only the files sent are known
// to be free.
bool find_spares(Sender &s, const std::vector<Version> &undeleted, MaybeSet &spares)
{
    bool known = true;
    host::Status st = s.fs.each_entry(s.MORVPATH, HEADER_PATTERN, [&](const dos::Entry &entry) {
        std::string cpath = dos::Fs::join(s.MORVPATH, entry.name);
        fidomsg header;
        size_t got = 0;
        dos::Stamp stamp;
        bool opened = false;
        host::Status read = read_header_file(s.fs, cpath, header, &got, &stamp, &opened);
        if (read.ok() && among(undeleted, stamp))
            return host::Status{};
        spares.add(name_key(entry.name));
        if (!read.ok() || !whole_header(header, got)) {
            s.log.printf("%s is not a whole header - only the files sent are swept\n",
                         entry.name.c_str());
            known = false;
            return host::Status{};
        }
        spares.add(name_key(dos::bare_name(header.subject)));
        dos::Stamp named;
        // A subject that names no file spares only the name it ends with.
        if (!s.fs.unresolvable_drive(header.subject) && !dos::path_names_no_file(header.subject)) {
            host::Status found = s.fs.stamp(header.subject, &named);
            if (found.ok())
                spares.add(file_key(named.id));
            else if (!found.not_found())
                known = false; // what it names cannot be told
        }
        return host::Status{};
    });
    if (!st.ok()) {
        s.log.printf("Unable to read the spool directory %s: %s - only the files sent are "
                     "swept\n",
                     s.MORVPATH.c_str(), s.text(st).c_str());
        return false;
    }
    return known;
}

} // namespace

void sweep(Sender &s, const SweepPlan &plan)
{
    MaybeSet spares(static_cast<uint64_t>(s.fs.host().now()) * 0x9e3779b97f4a7c15ULL ^
                  static_cast<uint64_t>(s.fs.host().process_id()));
    const std::vector<Version> undeleted = versions_of(plan.undeleted_headers);
    bool known = find_spares(s, undeleted, spares);
    const std::vector<Version> sent = versions_of(plan.sent_files);
    host::Status read = plan.listed.each([&](const dos::Entry &entry) {
        if (spares.may_hold(name_key(entry.name)))
            return true; // perhaps needed (a header deleted already is gone)
        std::string cpath = dos::Fs::join(s.MORVPATH, entry.name);
        dos::Stamp now;
        if (!s.fs.stamp(cpath, &now).ok() || spares.may_hold(file_key(now.id)))
            return true; // gone (or not to be told), or perhaps needed under another name
        if (now != entry.stamp) {
            s.log.printf("%s changed during the run - not deleted\n", entry.name.c_str());
            return true;
        }
        // What headers need is not known: only what was sent goes, the
        // headers sent among it (their deletion failed) with their files.
        if (!known && !among(sent, now) && !among(undeleted, now))
            return true;
        // Whether the deletion succeeds is not tested; only a file that is
        // gone, or is no ordinary file any more, was not there to delete.
        host::Status removed = s.fs.remove(cpath);
        if (removed.not_found() || removed.error == host::Error::NotFile)
            return true;
        std::printf("Deleting %s\n", entry.name.c_str());
        return true;
    });
    if (!read.ok())
        s.log.printf("Unable to read back the listing of the spool directory: %s - the rest "
                     "of it is not swept\n",
                     s.text(read).c_str());
}
