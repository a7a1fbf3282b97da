// The receiver's temporary files in one directory — the inbound directory,
// and the packet file's directory, where the set-aside file is written — are
// `.morvrcv-PID-N`. Each run marks a directory, before its first temporary
// or unnamed file there, with `.morvrcv-PID.lck`, which it holds locked
// while it lives (a batch may come to hold every file the host would open).
// A run removes the temporary files of the runs whose mark nobody holds any
// more (they were stopped), and never those of a run still going.
#ifndef MORV_MORVRCV_TEMPAREA_H
#define MORV_MORVRCV_TEMPAREA_H

#include <memory>
#include <string>

#include "dos/file.h"
#include "dos/fs.h"

// What the names of this program's temporary files begin with, after a dot.
constexpr char RCV_TEMP_STEM[] = "morvrcv-";

class TempArea {
  public:
    TempArea(dos::Fs &fs, std::string dir_prefix) : fs_(fs), dir_(std::move(dir_prefix)) {}
    // A run that goes to its end ends the area itself and says a failure;
    // a mark left behind is cleaned by the next run.
    ~TempArea() { (void)end(); }
    TempArea(const TempArea &) = delete;
    TempArea &operator=(const TempArea &) = delete;

    const std::string &dir() const { return dir_; }
    // Marks the directory for this run (once).
    host::Status mark();
    // Creates a new temporary file in the directory, marking it first;
    // *name gets its name without the directory.
    host::Status create(std::unique_ptr<dos::File> *out, std::string *name);
    // A name for a temporary file of this run, not made (it may be taken:
    // the next call gives another). Mark the directory first.
    std::string next_temp_name();
    // Removes the temporary files and marks of runs that are over.
    struct Cleaned {
        int removed = 0;    // temporary files removed
        host::Status error; // the first failure; what it concerned is left
    };
    Cleaned clean();
    // Removes this run's mark (its temporary files are gone by then). A
    // mark that stays is harmless: nobody holds it, and the next run's
    // clean-up removes it.
    host::Status end();

  private:
    host::Status run_is_over(long pid, bool *over);

    dos::Fs &fs_;
    std::string dir_;
    std::string mark_path_;
    std::unique_ptr<dos::File> mark_; // held locked; a mark is empty: its close loses nothing
    long next_serial_ = 0;            // next_temp_name()'s
};

#endif
