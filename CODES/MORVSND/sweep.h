// The sweep: at the end of a run, the files that were in the spool directory
// when the scan began are deleted, as far as nothing may still need them.
// Its memory does not grow with the spool: the listing is read back from
// its scratch file, what the headers need is held in a Bloom filter of
// fixed size (a mistake keeps a file), and the run recalls at most
// SENT_RECALLED versions of what it sent (past that, what it could have
// taken stays for a later run).
#ifndef MORV_MORVSND_SWEEP_H
#define MORV_MORVSND_SWEEP_H

#include <functional>
#include <string>
#include <vector>

#include "MORVSND/spoollist.h"
#include "common/runlog.h"
#include "dos/fs.h"

// What the sweep needs to know of the run.
struct SweepPlan {
    explicit SweepPlan(dos::Fs &fs) : listed(fs) {}
    SpoolList listed; // the spool's files as the scan began
    // The versions of the files this run sent, for a sweep that cannot tell
    // what the headers still need; of the headers it sent whose deletion
    // failed, which need nothing. At most SENT_RECALLED of each: past that
    // the sweep keeps what it could have taken.
    enum { SENT_RECALLED = 4096 };
    std::vector<dos::Stamp> sent_files;
    std::vector<dos::Stamp> undeleted_headers;
    void recall_sent_file(const dos::Stamp &st) { recall(sent_files, st); }
    void recall_undeleted_header(const dos::Stamp &st) { recall(undeleted_headers, st); }

  private:
    static void recall(std::vector<dos::Stamp> &stamps, const dos::Stamp &st)
    {
        if (stamps.size() < SENT_RECALLED)
            stamps.push_back(st);
    }
};

// What the sweep uses of the run: its file system and log, the spool
// directory, and the two ways to the console.
struct SweepRun {
    dos::Fs &fs;
    RunLog &log;
    const std::string &spool_dir;
    std::function<void(const std::string &)> tell_both; // console and log: what did not go
    std::function<void(const std::string &)> progress;  // console unless quiet: what went
};

// What the sweep may take of the files no header needs; in this order, the
// later the less (one header's narrowing holds for the whole sweep).
enum class SweepScope {
    All,      // every one
    SentOnly, // only those this run sent: a header is not whole yet
    Nothing   // none: a header may name any of them, or cannot be read
};

// What the sweep knows of one listed file when it decides: whether a
// header may name it, and only when none may, what it is now.
enum class FileNow {
    NotLooked, // no need: a header may name it
    Gone,      // not there any more
    Unknown,   // the host could not tell its version
    AsListed,  // there, in the version listed
    Changed    // there, in another version
};
struct ListedFile {
    bool named = false; // a header now in the spool may name it
    FileNow now = FileNow::NotLooked;
    bool named_as_other = false; // a header may name it under another name
    bool sent = false;           // this run sent it, in the version it has now
};

// The sweep's decision on one listed file.
enum class SweepVerdict {
    Delete,
    KeepNamed,   // a header may still need it
    KeepGone,    // nothing to delete
    KeepUnknown, // the host failed: said, and a failure of the run
    KeepChanged, // changed since it was listed: said in the log
    KeepUnsent,  // only what was sent goes, and this was not
    KeepAll      // nothing goes
};
SweepVerdict sweep_verdict(SweepScope scope, const ListedFile &file);

// Deletes the files that were in the spool directory when the scan began,
// as far as nothing may still need them (see sweep.cpp). Returns how many
// failures of the host it met (each said on the console and in the log).
int sweep_spool(const SweepRun &run, const SweepPlan &plan);

#endif
