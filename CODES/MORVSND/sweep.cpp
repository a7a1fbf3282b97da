// The sweep: at the end of a run, the files that were in the spool directory
// when the scan began are deleted, as far as nothing may still need them.
// The game queues files while the sender runs, and rewrites them: a file is
// deleted only when no header now in the spool names it, and only in the
// version that was listed.
#include "MORVSND/sweep.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "MORVSND/bloomfilter.h"
#include "common/message_header.h"
#include "dos/names.h"

namespace {

// A version of a file, as a key: equal keys are equal stamps.
using Version = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

Version version_of(const dos::Stamp &st)
{
    return Version{st.id.a, st.id.b, st.size, st.mtime_ns, st.ctime_ns};
}

// The versions of `stamps` and `more`, sorted for a binary search.
std::vector<Version> versions_of(const std::vector<dos::Stamp> &stamps,
                                 const std::vector<dos::Stamp> &more = {})
{
    std::vector<Version> out;
    out.reserve(stamps.size() + more.size());
    for (const std::vector<dos::Stamp> *from : {&stamps, &more})
        for (const dos::Stamp &st : *from)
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

// Where a header's subject begins, and how long its field is.
constexpr size_t SUBJECT_OFFSET = 72;
constexpr size_t SUBJECT_FIELD = sizeof(fidomsg{}.subject);

// How far the subject of a header that is not whole (still being written)
// tells what it names. Its field is filled from the front: a subject that
// ends among the bytes there is the whole subject, and one that fills the
// field without an end names no file (the header is never sent). Any other
// may still grow into any name, and through "..", or another directory's
// name, into any file of the spool.
enum class Told { Whole, NoFile, Not };

Told told_by(const fidomsg &header, size_t got)
{
    size_t there = got > SUBJECT_OFFSET ? std::min(got - SUBJECT_OFFSET, SUBJECT_FIELD) : 0;
    if (std::memchr(header.subject, '\0', there))
        return Told::Whole;
    return there == SUBJECT_FIELD ? Told::NoFile : Told::Not;
}

// The headers now in the spool directory, read for what they may need.
class Spares {
  public:
    Spares(const SweepRun &run, const std::vector<Version> &undeleted_headers, uint64_t seed)
        : run_(run), undeleted_(undeleted_headers), filter_(seed)
    {
    }
    // Lists the headers anew; returns what the sweep may take.
    SweepScope gather(int *failures);
    bool may_need_name(const std::string &name) const { return filter_.may_hold(name_key(name)); }
    bool may_need_file(const host::Identity &id) const { return filter_.may_hold(file_key(id)); }

  private:
    SweepScope spare_header(const dos::Entry &entry, int *failures);
    SweepScope spare_subject(const char *header_name, const fidomsg &header, int *failures);
    const SweepRun &run_;
    const std::vector<Version> &undeleted_;
    BloomFilter filter_;
};

// Gathers what the headers may need: themselves and the files their
// subjects name, by bare name and by identity, as the packet writer looks
// the subject up. The filter is of fixed size, so it may answer "needed"
// for a file that is not: such a file stays for a later run.
SweepScope Spares::gather(int *failures)
{
    SweepScope scope = SweepScope::All;
    host::Status st =
        run_.fs.each_entry(run_.spool_dir, HEADER_PATTERN, [&](const dos::Entry &entry) {
            if (scope != SweepScope::Nothing)
                scope = std::max(scope, spare_header(entry, failures));
            return host::Status{};
        });
    if (!st.ok()) {
        run_.tell_both("Unable to read the spool directory " + run_.spool_dir + ": " +
                       run_.fs.describe(st) + " - nothing is swept\n");
        ++*failures;
        return SweepScope::Nothing;
    }
    return scope;
}

// One header: what it needs is spared. A header whose packet this run sent,
// in the version it sent, needs nothing (its deletion failed, and the sweep
// tries again). Returns what the sweep may still take: only the files sent
// while it is not whole, and nothing while what it names cannot be told.
SweepScope Spares::spare_header(const dos::Entry &entry, int *failures)
{
    const char *name = entry.name.c_str();
    HeaderRead in;
    host::Status read =
        read_message_header(run_.fs, dos::Fs::concat(run_.spool_dir, entry.name), &in);
    const fidomsg &header = in.header;
    const size_t got = in.got;
    if ((read.ok() && among(undeleted_, in.stamp)) || (!in.opened && read.not_found()))
        return SweepScope::All; // needs nothing, or is gone since it was listed
    filter_.add(name_key(entry.name));
    if (!read.ok()) {
        run_.tell_both(std::string("Unable to read ") + name + ": " + run_.fs.describe(read) +
                       " - nothing is swept\n");
        ++*failures;
        return SweepScope::Nothing;
    }
    Told told = told_by(header, got);
    SweepScope scope = SweepScope::All;
    if (!whole_header(header, got)) {
        if (told == Told::Not) {
            run_.log.printf("%s is not a whole header, and what it names is not known yet - "
                            "nothing is swept\n",
                            name);
            return SweepScope::Nothing;
        }
        run_.log.printf("%s is not a whole header - only the files sent are swept\n", name);
        scope = SweepScope::SentOnly;
    }
    if (told == Told::NoFile)
        return scope;
    return std::max(scope, spare_subject(name, header, failures));
}

// The file a whole subject names, by its bare name (also when it names no
// file) and by its identity.
SweepScope Spares::spare_subject(const char *header_name, const fidomsg &header, int *failures)
{
    Subject named;
    host::Status error;
    Named found = look_up_subject(run_.fs, header.subject, &named, &error);
    filter_.add(name_key(named.bare));
    if (found == Named::File)
        filter_.add(file_key(named.file.stamp.id));
    if (found != Named::Failed)
        return SweepScope::All;
    run_.tell_both(std::string("Unable to look up ") + header.subject + " (named by " +
                   header_name + "): " + run_.fs.describe(error) + " - nothing is swept\n");
    ++*failures;
    return SweepScope::Nothing;
}

// What is known of one listed file; it is looked at only when no header
// may name it, since then nothing else matters.
// *found is what the lookup found where the file lies (its host path
// empty when it was looked up through a link, or not at all).
ListedFile known_of(const SweepRun &run, const Spares &spares, const std::vector<Version> &sent,
                    const dos::Entry &entry, host::Status *looked, dos::Found *found)
{
    ListedFile file;
    file.named = spares.may_need_name(entry.name);
    if (file.named)
        return file;
    if (dos::match(HEADER_PATTERN, entry.name.c_str()) && !among(sent, entry.stamp)) {
        // The headers were listed anew, and this one was gone by then: one
        // of its name now is a later request, which stays. Only a header
        // sent in the version listed, whose deletion failed, is looked for.
        file.now = FileNow::Gone;
        return file;
    }
    const std::string path = dos::Fs::concat(run.spool_dir, entry.name);
    *looked = run.fs.stat(path, dos::Accept::OrdinaryFile, dos::Links::Stop, found);
    if (looked->not_found()) {
        // Perhaps a link, which the listing followed.
        *looked = run.fs.stat(path, dos::Accept::OrdinaryFile, dos::Links::Follow, found);
        found->host_path.clear();
    }
    if (!looked->ok()) {
        file.now = looked->not_found() ? FileNow::Gone : FileNow::Unknown;
        return file;
    }
    dos::Stamp now = dos::stamp_of(found->info);
    file.now = now == entry.stamp ? FileNow::AsListed : FileNow::Changed;
    file.named_as_other = spares.may_need_file(now.id);
    file.sent = among(sent, now);
    return file;
}

// Deletes one file; says so only once it is gone, and says why not when
// the host kept it. Returns the failures met (0 or 1).
int delete_listed(const SweepRun &run, const std::string &name, const dos::Found &found)
{
    std::string path = dos::Fs::concat(run.spool_dir, name);
    host::Status removed = found.host_path.empty() ? run.fs.remove(path) : run.fs.remove(found);
    if (removed.ok()) {
        run.progress("Deleting " + name + "\n");
        return 0;
    }
    if (removed.not_found() || removed.error == host::Error::NotFile)
        return 0; // gone, or no file: not there to delete
    dos::Found now;
    // DOS keeps a read-only file: so does the sweep, without a failure.
    if (removed.error == host::Error::Access &&
        run.fs.stat(path, dos::Accept::Anything, dos::Links::Stop, &now).ok() &&
        now.info.read_only) {
        run.tell_both(name + " is read-only - not deleted\n");
        return 0;
    }
    run.tell_both("Unable to delete " + name + ": " + run.fs.describe(removed) + "\n");
    return 1;
}

// Carries out the verdict on one listed file. Returns the failures met.
int settle_listed(const SweepRun &run, const dos::Entry &entry, SweepVerdict verdict,
                  const host::Status &looked, const dos::Found &found)
{
    switch (verdict) {
    case SweepVerdict::Delete:
        return delete_listed(run, entry.name, found);
    case SweepVerdict::KeepUnknown:
        run.tell_both("Unable to look at " + entry.name + ": " + run.fs.describe(looked) +
                      " - not deleted\n");
        return 1;
    case SweepVerdict::KeepChanged:
        run.log.printf("%s changed during the run - not deleted\n", entry.name.c_str());
        return 0;
    default:
        return 0; // needed, gone, or not for this sweep: nothing to say
    }
}

uint64_t run_seed(host::Host &h)
{
    return static_cast<uint64_t>(h.now()) * 0x9e3779b97f4a7c15ULL ^
           static_cast<uint64_t>(h.process_id());
}

} // namespace

SweepVerdict sweep_verdict(SweepScope scope, const ListedFile &file)
{
    if (scope == SweepScope::Nothing)
        return SweepVerdict::KeepAll;
    if (file.named)
        return SweepVerdict::KeepNamed;
    switch (file.now) {
    case FileNow::NotLooked:
    case FileNow::Unknown:
        return SweepVerdict::KeepUnknown;
    case FileNow::Gone:
        return SweepVerdict::KeepGone;
    case FileNow::AsListed:
    case FileNow::Changed:
        break;
    }
    if (file.named_as_other)
        return SweepVerdict::KeepNamed;
    if (file.now == FileNow::Changed)
        return SweepVerdict::KeepChanged;
    // A header is not whole: only what was sent goes, the headers sent
    // among it (their deletion failed) with their files.
    if (scope == SweepScope::SentOnly && !file.sent)
        return SweepVerdict::KeepUnsent;
    return SweepVerdict::Delete;
}

int sweep_spool(const SweepRun &run, const SweepPlan &plan)
{
    int failures = 0;
    const std::vector<Version> undeleted = versions_of(plan.undeleted_headers);
    Spares spares(run, undeleted, run_seed(run.fs.host()));
    const SweepScope scope = spares.gather(&failures);
    if (scope == SweepScope::Nothing)
        return failures;
    // The headers sent whose deletion failed go with the files sent.
    const std::vector<Version> sent = versions_of(plan.sent_files, plan.undeleted_headers);
    host::Status read = plan.listed.each([&](const dos::Entry &entry) {
        host::Status looked;
        dos::Found found;
        ListedFile file = known_of(run, spares, sent, entry, &looked, &found);
        failures += settle_listed(run, entry, sweep_verdict(scope, file), looked, found);
        return true; // every listed file is decided on
    });
    if (!read.ok()) {
        run.tell_both("Unable to read back the listing of the spool directory: " +
                      run.fs.describe(read) + " - the rest of it is not swept\n");
        ++failures;
    }
    return failures;
}
