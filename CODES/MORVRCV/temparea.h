// The receiver's temporary files in one directory — the inbound directory,
// and the packet file's directory, where the set-aside file is written — are
// `.morvrcv-PID-N`. Each run marks a directory, before its first temporary
// file there, with `.morvrcv-PID.lck`, which it holds locked while it lives.
// A run removes the temporary files of the runs whose mark nobody holds any
// more (they were stopped), and never those of a run still going.
#ifndef MORV_TEMPAREA_H
#define MORV_TEMPAREA_H

#include <string>

#include "platform.h"

#define RCV_TEMP_STEM "morvrcv-"

struct TempArea {
    std::string dir;           // directory prefix
    std::string mark_path;     // the run's mark, once made
    PlatFile *mark = nullptr;  // open and locked while the run lives
};

void temparea_begin(TempArea &a, const char *dir_prefix);

// Marks the directory for this run (once). PLAT_OK or the host's status.
int temparea_mark(TempArea &a);

// Creates a new temporary file in the directory, marking it first.
int temparea_create(TempArea &a, PlatFile **out, char *name_out, int size);

// Removes the temporary files and marks of runs that are over; returns how
// many temporary files there were.
int temparea_clean(const TempArea &a);

// Removes this run's mark (its temporary files are gone by then).
void temparea_end(TempArea &a);

#endif
