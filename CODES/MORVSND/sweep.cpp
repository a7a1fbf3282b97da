// The sweep: at the end of a run, the files that were in the spool directory
// when the scan began are deleted, as far as nothing may still need them.
// The game queues files while the sender runs, and rewrites them: a file is
// deleted only when no header now in the spool names it, and only in the
// version that was listed.
#include "MORVSND/morvsnd.h"

#include "dos/names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// What the sweep may take of the files no header needs.
enum class Free {
    All,    // every one
    Sent,   // only those this run sent: a header is not whole yet
    Nothing // none: a header may name any of them, or cannot be read
};

// How far the subject of a header that is not whole (still being written)
// tells what it names. Its field is filled from the front: a subject that
// ends among the bytes there is the whole subject, and one that fills the
// field without an end names no file (the header is never sent). Any other
// may still grow into any name, and through "..", or another directory's
// name, into any file of the spool.
enum class Told { Whole, NoFile, Not };

Told told_by(const fidomsg &header, size_t got)
{
    size_t there = got > 72 ? std::min<size_t>(got - 72, sizeof header.subject) : 0;
    if (std::memchr(header.subject, '\0', there))
        return Told::Whole;
    return there == sizeof header.subject ? Told::NoFile : Told::Not;
}

// Lists the headers anew and gathers in `spares` what they may need:
// themselves and the files their subjects name, by bare name and by
// identity, as the packet writer looks the subject up. The set is of fixed
// size, so it may answer "needed" for a file that is not: such a file stays
// for a later run. A header whose packet this run sent, in the version it
// sent, needs nothing (its deletion failed, and the sweep tries again).
// Returns what else the sweep may take: only the files sent while a
// header is not whole (still being written), and nothing while what a
// header names cannot be told.
Free find_spares(Sender &s, const std::vector<Version> &undeleted, MaybeSet &spares)
{
    Free free = Free::All;
    host::Status st = s.fs.each_entry(s.MORVPATH, HEADER_PATTERN, [&](const dos::Entry &entry) {
        if (free == Free::Nothing)
            return host::Status{};
        const char *name = entry.name.c_str();
        std::string cpath = dos::Fs::join(s.MORVPATH, entry.name);
        fidomsg header;
        size_t got = 0;
        dos::Stamp stamp;
        bool opened = false;
        host::Status read = read_header_file(s.fs, cpath, header, &got, &stamp, &opened);
        if ((read.ok() && among(undeleted, stamp)) || (!opened && read.not_found()))
            return host::Status{}; // needs nothing, or is gone since it was listed
        spares.add(name_key(entry.name));
        if (!read.ok()) {
            s.tell_both(std::string("Unable to read ") + name + ": " + s.text(read) +
                             " - nothing is swept\n");
            ++s.host_errors;
            free = Free::Nothing;
            return host::Status{};
        }
        Told told = told_by(header, got);
        if (!whole_header(header, got)) {
            if (told == Told::Not) {
                s.log.printf("%s is not a whole header, and what it names is not known yet - "
                             "nothing is swept\n", name);
                free = Free::Nothing;
                return host::Status{};
            }
            s.log.printf("%s is not a whole header - only the files sent are swept\n", name);
            free = Free::Sent;
        }
        if (told == Told::NoFile)
            return host::Status{};
        Subject named;
        host::Status error;
        Named found = look_up_subject(s.fs, header.subject, &named, &error);
        spares.add(name_key(named.bare)); // also when it names no file
        if (found == Named::File)
            spares.add(file_key(named.file.stamp.id));
        if (found == Named::Failed) {
            s.tell_both(std::string("Unable to look up ") + header.subject + " (named by " + name +
                             "): " + s.text(error) + " - nothing is swept\n");
            ++s.host_errors;
            free = Free::Nothing;
        }
        return host::Status{};
    });
    if (!st.ok()) {
        s.tell_both("Unable to read the spool directory " + s.MORVPATH + ": " + s.text(st) +
                         " - nothing is swept\n");
        ++s.host_errors;
        return Free::Nothing;
    }
    return free;
}

// Says why a file of the sweep stays: kept as DOS keeps a read-only file,
// or the host failed.
void not_deleted(Sender &s, const std::string &cpath, const std::string &name,
                 const host::Status &removed)
{
    host::Kind kind;
    bool read_only = false;
    if (removed.error == host::Error::Access && s.fs.kind(cpath, &kind, &read_only).ok() &&
        read_only) {
        s.tell_both(name + " is read-only - not deleted\n");
        return;
    }
    s.tell_both("Unable to delete " + name + ": " + s.text(removed) + "\n");
    ++s.host_errors;
}

} // namespace

void sweep(Sender &s, const SweepPlan &plan)
{
    MaybeSet spares(static_cast<uint64_t>(s.fs.host().now()) * 0x9e3779b97f4a7c15ULL ^
                  static_cast<uint64_t>(s.fs.host().process_id()));
    const std::vector<Version> undeleted = versions_of(plan.undeleted_headers);
    Free free = find_spares(s, undeleted, spares);
    if (free == Free::Nothing)
        return;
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
        // A header is not whole: only what was sent goes, the headers sent
        // among it (their deletion failed) with their files.
        if (free == Free::Sent && !among(sent, now) && !among(undeleted, now))
            return true;
        host::Status removed = s.fs.remove(cpath);
        if (removed.ok())
            s.progress("Deleting " + entry.name + "\n");
        else if (!removed.not_found() && removed.error != host::Error::NotFile)
            not_deleted(s, cpath, entry.name, removed); // gone, or no file: not there to delete
        return true;
    });
    if (!read.ok())
        s.log.printf("Unable to read back the listing of the spool directory: %s - the rest "
                     "of it is not swept\n",
                     s.text(read).c_str());
}
